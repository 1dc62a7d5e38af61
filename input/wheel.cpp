#include "input/wheel.h"

namespace varnolde {

int WheelAccumulator::add(int raw_delta)
{
    // A turn the other way drops what was gathered in the first direction.
    if ((raw_delta > 0 && remainder_ < 0) || (raw_delta < 0 && remainder_ > 0))
        remainder_ = 0;
    remainder_ += raw_delta;
    const int whole = remainder_ / 120 * 120;
    remainder_ -= whole;
    return whole;
}

}
