#include "camera/platform.h"

#include <opencv2/videoio.hpp>

namespace varnolde {

#ifdef _WIN32
int native_capture_api() { return cv::CAP_DSHOW; }
std::vector<int> capture_attempt_apis() { return { cv::CAP_DSHOW, cv::CAP_MSMF, cv::CAP_ANY }; }
double auto_exposure_on_value() { return 1.0; }
double auto_exposure_manual_value() { return 0.0; }
bool automatic_modes_block_manual_writes() { return false; }
#else
int native_capture_api() { return cv::CAP_V4L2; }
// Without V4L2 first, OpenCV's own choice is GStreamer, which opens the camera without its focus,
// pan, tilt, zoom and exposure controls.
std::vector<int> capture_attempt_apis() { return { cv::CAP_V4L2, cv::CAP_ANY }; }
double auto_exposure_on_value() { return 3.0; }
double auto_exposure_manual_value() { return 1.0; }
bool automatic_modes_block_manual_writes() { return true; }
#endif

}
