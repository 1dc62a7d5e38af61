#pragma once

#include <opencv2/core/types.hpp>

namespace varnolde {

// How large the preview shows a frame: its size on screen in device pixels and the scale from
// the frame to it (shown width over frame width).
struct ShownSize {
    cv::Size size;
    double scale = 1.0;

    bool operator==(const ShownSize&) const = default;
};

// The size a frame is shown at in a preview area of `area` device pixels. At actual size, and
// whenever the frame fits the area, the frame is shown at its own size: a frame is never scaled
// up. A larger frame is scaled down to fit the area, keeping its aspect ratio (each side rounded
// to the nearest pixel, at least 1). An empty frame is shown as it is.
ShownSize shown_size(cv::Size frame, cv::Size area, bool actual_size);

// The scale as the window shows it beside the frame rate ("50%"), rounded to a whole percent and
// never shown as 100% (nor
// as 0%) while the frame is scaled.
int scale_percent(double scale);

}
