#pragma once

#include "camera/camera_modes.h"

#include <optional>
#include <vector>

namespace varnolde {

// The platform's native capture back end: V4L2 on Linux, DirectShow on Windows. The camera
// enumeration probes with it alone.
int native_capture_api();

// The back ends the capture opener tries in turn before the index alone: the native one first
// (DirectShow, then Media Foundation on Windows; V4L2 on Linux), then OpenCV's own choice.
std::vector<int> capture_attempt_apis();

// The auto-exposure value that switches automatic exposure on: 3 (aperture priority) on V4L2,
// where 1 means manual; 1 on DirectShow.
double auto_exposure_on_value();

// The auto-exposure value that switches exposure to manual: 1 on V4L2.
double auto_exposure_manual_value();

// Whether the camera refuses or ignores a manual focus or exposure write while the matching
// automatic mode is on (V4L2 with the UVC driver); DirectShow switches to manual by itself.
bool automatic_modes_block_manual_writes();

// The pixel formats the camera at capture index `cam_index` offers, each with its frame sizes and
// their frame rates, as the device lists them (on V4L2: ENUM_FMT, ENUM_FRAMESIZES and
// ENUM_FRAMEINTERVALS on a descriptor of its own). Empty where the platform cannot tell, on
// Windows always, and when the device cannot be opened or lists nothing.
std::vector<OfferedFormat> offered_formats(int cam_index);

}
