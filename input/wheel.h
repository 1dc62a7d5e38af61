#pragma once

namespace varnolde {

// Turns the wheel's raw angle deltas into whole notches of 120. A mouse wheel sends 120 per
// notch; a touchpad or high-resolution wheel sends small deltas, which are gathered until they
// make a whole notch, so that zoom moves evenly in both directions. Returns the delta to hand on
// (a multiple of 120, possibly 0 when nothing is complete yet) and keeps the rest.
class WheelAccumulator {
public:
    int add(int raw_delta);

private:
    int remainder_ = 0;
};

}
