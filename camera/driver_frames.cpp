/*
 * Checks a driver frame's byte count against its format, size and buffer, and derives the matrix
 * shape that fits over it.
 */
#include "camera/driver_frames.h"

#include "camera/camera_modes.h"

#include <limits>

namespace varnolde {

bool driver_buffers_carry(std::uint32_t fourcc)
{
    return fourcc == fourcc_of("YUYV") || fourcc == fourcc_of("MJPG");
}

std::optional<DriverFrameShape> driver_frame_shape(
    std::uint32_t fourcc, cv::Size size, std::size_t bytesused, std::size_t length)
{
    // The smallest JPEG: its start and end markers.
    constexpr std::size_t shortest_jpeg = 4;
    if (bytesused > length || size.width <= 0 || size.height <= 0)
        return std::nullopt;
    if (fourcc == fourcc_of("YUYV")) {
        // Two bytes per pixel: 640 x 480 needs 614400 bytes. The factors are widened before
        // multiplying so that the product cannot overflow int.
        const auto needed = std::size_t(size.width) * std::size_t(size.height) * 2;
        if (bytesused < needed)
            return std::nullopt;
        return DriverFrameShape { size.height, size.width, CV_8UC2 };
    }
    if (fourcc == fourcc_of("MJPG")) {
        // The byte count becomes the column count, which is an int.
        if (bytesused < shortest_jpeg || bytesused > std::size_t(std::numeric_limits<int>::max()))
            return std::nullopt;
        return DriverFrameShape { 1, int(bytesused), CV_8UC1 };
    }
    return std::nullopt;
}

}
