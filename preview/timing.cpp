// The timing records of a build without the measuring option: none.
#include "preview/timing.h"

namespace varnolde::timing {

void program_started() { }
void watch_window(QWidget&) { }
void program_ending() { }
void start_pressed() { }
std::int64_t frame_dequeued_ns(cv::VideoCapture&) { return 0; }
void preview_image_set(std::int64_t, std::uint64_t) { }
void preview_painted() { }

}
