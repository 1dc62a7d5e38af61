#pragma once

#include <opencv2/core.hpp>

#include <cstdint>

namespace varnolde {

// The widest the central third is measured at; wider frames are first reduced by a whole factor.
inline constexpr int sharpness_measure_width = 320;

// How sharp a frame looks: the variance of the Laplacian of a grey copy of the frame's central
// third, reduced by a whole factor to at most sharpness_measure_width pixels across so that a
// 1080p frame costs little. Larger is sharper; a flat picture gives 0. Only the relative size of
// two readings of the same scene means anything. Takes 8-bit BGR, BGRA or grey frames; an empty
// frame gives 0.
double frame_sharpness(const cv::Mat& frame);

// The sharpness of one frame of the preview, handed to the window with its display image.
struct FrameMeasure {
    std::uint64_t number = 0; // frames read by this preview's loop, this one included
    double sharpness = 0.0;
    // Builds with VARNOLDE_MEASURE: when the frame was dequeued (CLOCK_MONOTONIC ns); else 0.
    std::int64_t dequeued_ns = 0;
    // When `read` gave the frame: seconds on the steady clock.
    double arrived = 0.0;
};

}
