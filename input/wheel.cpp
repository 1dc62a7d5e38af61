#include "input/wheel.h"

#include <algorithm>
#include <climits>

namespace varnolde {

int WheelAccumulator::add(int raw_delta)
{
    if ((raw_delta > 0 && remainder_ < 0) || (raw_delta < 0 && remainder_ > 0))
        remainder_ = 0;
    remainder_ += raw_delta;
    // The gathered turns have one sign, so truncating division keeps whole notches only.
    constexpr long long largest = INT_MAX / 120 * 120;
    const long long whole = std::clamp(remainder_ / 120 * 120, -largest, largest);
    remainder_ -= whole;
    return static_cast<int>(whole);
}

}
