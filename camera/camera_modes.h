#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varnolde {

// A frame size a camera offers in one pixel format, with its frame rates fastest first.
struct OfferedSize {
    cv::Size size;
    std::vector<double> rates;
};

// A pixel format a camera offers (its FourCC) with its sizes in the camera's order.
struct OfferedFormat {
    std::uint32_t fourcc = 0;
    std::vector<OfferedSize> sizes;
};

// A camera's format, frame size and frame rate, as the capture reports them.
struct CameraMode {
    std::uint32_t fourcc = 0;
    cv::Size size;
    double fps = 0.0;
};

// The FourCC of four characters, as V4L2 and OpenCV write it ("MJPG").
constexpr std::uint32_t fourcc_of(const char (&code)[5])
{
    return std::uint32_t(std::uint8_t(code[0])) | std::uint32_t(std::uint8_t(code[1])) << 8
        | std::uint32_t(std::uint8_t(code[2])) << 16 | std::uint32_t(std::uint8_t(code[3])) << 24;
}

// The FourCC that a capture's CAP_PROP_FOURCC reading stands for; 0 for a reading that is none
// (negative, not a number, or past 32 bits).
std::uint32_t fourcc_of_reading(double reading);

// "MJPG" for the FourCC of MJPEG.
std::string fourcc_text(std::uint32_t fourcc);

// Whether OpenCV 4.6's V4L2 back end turns frames of this format into BGR pixels: the formats it
// tries on its own. H.264 and other streams it cannot decode are not among them.
bool opencv_decodes(std::uint32_t fourcc);

// Whether frames of this format arrive compressed (each frame a JPEG).
bool compressed_format(std::uint32_t fourcc);

// The mode to ask for after Start's size request, so that the preview runs at the highest frame
// rate the camera offers at the requested size, or nothing when the mode OpenCV took stays.
//
// The size is the requested one when a format OpenCV can decode offers it as it is, else the size
// OpenCV took. Of the decodable formats offering that size, the one with the highest rate wins;
// at equal rates an uncompressed format before a compressed one, then the format OpenCV took. A
// camera with one decodable format keeps what OpenCV took, as does one whose taken format is not
// among the offers (a back end that does not report the V4L2 FourCC).
std::optional<CameraMode> best_camera_mode(
    const std::vector<OfferedFormat>& offers, cv::Size requested, const CameraMode& taken);

// Whether the mode read back after asking for another one is kept, or the camera goes back to
// `before`: it is kept when OpenCV decodes its format and it is no worse, that is it reaches the
// requested size where `before` did not, or it has the same size and at least the same rate.
bool keep_camera_mode(const CameraMode& before, const CameraMode& after, cv::Size requested);

}
