#pragma once

// How a frame in one of the driver's buffers is handed out without a copy: the shape of the
// cv::Mat header laid over it, the same shape OpenCV's V4L2 back end gives a frame it does not
// convert, so that the frame loop tells the formats apart as it does for OpenCV's frames.

#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace varnolde {

struct DriverFrameShape {
    int rows = 0;
    int cols = 0;
    int type = 0; // CV_8UC2, CV_8UC1
};

// Whether frames of `fourcc` can be taken from the driver's buffers: YUYV and MJPEG, the formats
// the frame loop reads as the camera sent them.
bool driver_buffers_carry(std::uint32_t fourcc);

// The header for a frame of `bytesused` bytes in a buffer of `length` bytes at `size`: YUYV
// rows x cols of two bytes, MJPEG one row of the JPEG's bytes. None for a frame that cannot be
// shown (a YUYV frame shorter than its size, an MJPEG frame too short to be a JPEG, one that
// claims more bytes than its buffer holds) or a format not carried: the read fails, as a damaged
// frame's does.
std::optional<DriverFrameShape> driver_frame_shape(
    std::uint32_t fourcc, cv::Size size, std::size_t bytesused, std::size_t length);

// The buffers asked of the driver (OpenCV's V4L2 back end asks for as many), and the fewest a
// stream runs on: one in the program's hands while the driver fills another.
inline constexpr unsigned driver_buffers_asked = 4;
inline constexpr unsigned driver_buffers_needed = 2;

}
