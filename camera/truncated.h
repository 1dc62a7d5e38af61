#pragma once

#include <cmath>
#include <limits>
#include <optional>

namespace varnolde {

// A reading of the capture as a whole number, truncated toward zero (1280.9 gives 1280); nothing
// when it is not finite or lies beyond an int.
inline std::optional<int> truncated(double reading)
{
    if (!std::isfinite(reading))
        return std::nullopt;
    const double whole = std::trunc(reading);
    if (whole < std::numeric_limits<int>::min() || whole > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(whole);
}

}
