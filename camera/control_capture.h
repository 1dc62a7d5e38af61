#pragma once

// The camera opened for its controls only: what is left to the program while another program
// streams the camera (the driver keeps the stream to one open, never the controls).

#include <memory>

namespace cv {
class VideoCapture;
}

namespace varnolde {

// A capture of the camera at capture index `cam_index` that reads and writes the controls of the
// table (camera/camera_controls.h) in the driver's units, as OpenCV's V4L2 back end does, and
// gives no frames: `read` and `grab` fail at once. It never asks for a format, a rate or buffers.
// Null where it cannot be opened, and on platforms other than Linux.
std::unique_ptr<cv::VideoCapture> open_controls_only(int cam_index);

// On a V4L2 descriptor: the value of the table's control behind `property` in the driver's
// units (missing_reading when the camera lacks it or cannot be asked), and a write of one.
double read_camera_control(int fd, int property);
bool write_camera_control(int fd, int property, double value);

}
