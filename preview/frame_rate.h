#pragma once

namespace varnolde {

// The frame rate Start keeps from the camera's reading: exactly 0 means the camera does not say,
// taken as 30; any other reading, a negative one included, is kept as it is.
double fps_from_reading(double reading);

// The recording rate for a frame rate: truncated toward zero when that gives a whole number above
// 0; otherwise (0.5, negative, not finite) 30.
int record_fps_from(double fps);

}
