/*
 * Substitutes 30 for a zero camera rate and derives a positive whole recording rate.
 */
#include "preview/frame_rate.h"

#include <cmath>
#include <limits>

namespace varnolde {

double fps_from_reading(double reading) { return reading == 0.0 ? 30.0 : reading; }

int record_fps_from(double fps)
{
    constexpr int fallback = 30;
    if (!std::isfinite(fps))
        return fallback;
    const double whole = std::trunc(fps);
    // Checked before the cast, because converting a double beyond int's range is undefined
    // behaviour.
    if (whole <= 0.0 || whole > std::numeric_limits<int>::max())
        return fallback;
    return static_cast<int>(whole);
}

}
