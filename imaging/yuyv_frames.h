#pragma once

#include <QImage>

#include <opencv2/core.hpp>

namespace varnolde {

class DisplayImagePool;
class PeakingSweep;
struct ScaledSweepAids;

// Whether a frame holds a camera's YUYV pixels as they came: once its own conversion is switched
// off, OpenCV's V4L2 back end hands a YUYV frame over as rows x cols 2-channel pixels (Y U, Y V,
// ...), each pair of pixels sharing its U and V.
bool is_yuyv_frame(const cv::Mat& frame);

// Fills `image` (Format_RGB32, the frame's size) with the YUYV frame, mirrored left to right when
// `mirror` is set, in one sweep. The pixels are exactly OpenCV's (COLOR_YUV2BGR_YUYV, BT.601 in
// 20-bit fixed point with the same rounding), so the picture is the one a converted frame gives.
// The width is even: a row holds whole pairs. With an active `peaking`, each pair of rows is
// painted right after it is filled.
void fill_display_image_yuyv(
    const cv::Mat& yuyv, bool mirror, QImage& image, PeakingSweep* peaking = nullptr);

// Fills `image` (Format_RGB32, no larger than the frame either way) with the YUYV frame scaled
// down to the image's size: the frame's rows are made as fill_display_image_yuyv makes them, a
// few at a time while they are in the caches, and reduced as they come (sweep_scaled, which also
// paints peaking at full resolution and keeps what `aids` asks for).
void fill_scaled_display_image_yuyv(
    const cv::Mat& yuyv, bool mirror, QImage& image, const ScaledSweepAids& aids);

// The display image of a YUYV frame, from `pool`, mirrored when asked, painted by `peaking`.
QImage yuyv_display_image(
    const cv::Mat& yuyv, bool mirror, DisplayImagePool& pool, PeakingSweep* peaking = nullptr);

}
