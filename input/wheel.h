#pragma once

namespace varnolde {

// Turns the wheel's raw angle deltas into whole notches of 120. A mouse wheel sends 120 per
// notch; a touchpad or high-resolution wheel sends small deltas, which are gathered until they
// make a whole notch, so that zoom moves evenly in both directions (the floor division of the
// zoom gesture would otherwise turn every small delta toward the user into a full notch, and
// every small delta away from the user into none). Returns the delta to hand on (a multiple of
// 120, possibly 0 when nothing is complete yet) and keeps the rest. A turn the other way drops
// what was gathered in the first direction.
class WheelAccumulator {
public:
    int add(int raw_delta);

private:
    long long remainder_ = 0;
};

}
