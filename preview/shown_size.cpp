/*
 * Picks one scale for both sides, rounds each side within its room, and reports the scale that the
 * rounded width really gives.
 */
#include "preview/shown_size.h"

#include <algorithm>
#include <cmath>

namespace varnolde {

ShownSize shown_size(cv::Size frame, cv::Size area, bool actual_size)
{
    if (frame.width <= 0 || frame.height <= 0 || actual_size
        || (frame.width <= area.width && frame.height <= area.height))
        return { frame, 1.0 };
    // The tighter side decides: 1920x1080 in 960x600 gives 0.5 and 0.556, so 960x540.
    const double scale = std::max(0.0,
        std::min(static_cast<double>(area.width) / frame.width,
            static_cast<double>(area.height) / frame.height));
    auto side = [&](int length, int room) {
        const int rounded = static_cast<int>(std::lround(length * scale));
        // Without room the upper bound is still 1, since std::clamp needs low <= high.
        return std::clamp(rounded, 1, std::max(1, std::min(length, room)));
    };
    const cv::Size size(side(frame.width, area.width), side(frame.height, area.height));
    return { size, static_cast<double>(size.width) / frame.width };
}

int scale_percent(double scale)
{
    const int percent = static_cast<int>(std::lround(scale * 100.0));
    // A scale of 0.998 rounds to 100 and is held at 99.
    return scale < 1.0 ? std::clamp(percent, 1, 99) : percent;
}

}
