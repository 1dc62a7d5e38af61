#pragma once

#include <opencv2/core.hpp>

#include <cstdint>

namespace varnolde {

// The widest row of the central third that is measured on every row; wider regions are measured
// on every second, third, ... row.
inline constexpr int sharpness_row_width = 640;

// How sharp a frame looks: the variance of the Laplacian of a grey copy of the frame's central
// third. The Laplacian is taken at the frame's own resolution, so that the reading does not
// depend on where fine detail falls on the pixel grid (a picture reduced by averaging blocks of
// pixels reads up to five times sharper when a pattern's edges meet the blocks' edges than when
// they fall inside them, and a scene that moves by one pixel would swing between the two); a
// 1080p frame's centre is measured on every row, a 4K frame's on every second row. Larger is
// sharper; a flat picture gives 0. Only the relative size of two readings of the same scene
// means anything. Takes 8-bit BGR, BGRA or grey frames; an empty frame gives 0.
double frame_sharpness(const cv::Mat& frame);

// The part of a frame of `size` that frame_sharpness measures: its central third, or the whole
// frame when that is too small.
cv::Rect sharpness_region(cv::Size size);

// frame_sharpness of a frame from its measured part alone (`region`, as sharpness_region places
// it), for a caller that holds that part already, such as a decoder's copy of the luma there.
// A frame's reading does not change when it is mirrored left to right and its part is taken from
// the mirrored place.
double region_sharpness(const cv::Mat& region);

// frame_sharpness of the display image of a YUYV frame (Y U Y V, 2-channel 8-bit pixels, as the
// camera sent it), mirrored left to right when `mirror` is set, read from the frame's own luma:
// the Y bytes of the measured part are taken to the grey the display image shows for them, with no
// colour conversion. Equal to the display image's reading where the colours are neutral, and
// within the conversion's rounding elsewhere. Not a YUYV frame, or narrower or lower than 3
// pixels: 0.
double yuyv_sharpness(const cv::Mat& yuyv, bool mirror);

// The sharpness of one frame of the preview, handed to the window with its display image.
struct FrameMeasure {
    std::uint64_t number = 0; // frames read by this preview's loop, this one included
    double sharpness = 0.0;
    // Builds with VARNOLDE_MEASURE: when the frame was dequeued (CLOCK_MONOTONIC ns); else 0.
    std::int64_t dequeued_ns = 0;
    // When `read` gave the frame: seconds on the steady clock.
    double arrived = 0.0;
    // The frame's own size, as the camera delivered it (the preview may show it smaller).
    int width = 0;
    int height = 0;
};

}
