#pragma once

// Timing records for the end-to-end performance script (tools/perf). A build with the measuring
// option (VARNOLDE_MEASURE) keeps them, from bench/measure/; in every other build, the shipped
// program's included, each of these does nothing. With the option on, records are kept only when
// the environment variable VARNOLDE_MEASURE_LOG names a file, and are written there when the
// program ends. Times are CLOCK_MONOTONIC nanoseconds.

#include <cstdint>

class QWidget;
namespace cv {
class VideoCapture;
}

namespace varnolde::timing {

// At the start of the program.
void program_started();
// Notes the expose event that first makes `window`, the main window, visible.
void watch_window(QWidget& window);
// Before the program ends: stops watching the window and writes the records.
void program_ending();
// Each press of Start (or the key that starts the preview).
void start_pressed();
// On the frame loop, right after `capture` read a frame: when the driver dequeued it; 0 when
// nothing is measured.
std::int64_t frame_dequeued_ns(cv::VideoCapture& capture);
// A display image handed to the preview: the dequeue time of its frame and the frames the loop
// had read by then. It is noted with the time of the paint that shows it, if one does.
void preview_image_set(std::int64_t dequeued_ns, std::uint64_t frames_read);
// The end of a paint of the preview that showed an image.
void preview_painted();

}
