#pragma once

#include <QString>

#include <optional>

namespace varnolde {

// Floor division, toward negative infinity (-60 by 120 is -1), for a positive divisor.
long long floor_div(long long value, long long divisor);

// The focus step of a right-button drag moved `dx` pixels since the origin: dx × 0.2 truncated
// toward zero; nothing when that is 0; otherwise floored to a multiple of 5, and 5 where that
// floor gives 0 (a step of 1 to 4). So 5 to 49 pixels right give +5, 5 to 29 left give -5.
std::optional<int> right_drag_focus_step(int dx);

// The pan value a left-button drag writes: the reading moved by 0.02 per pixel, to the right
// raising pan while the picture is mirrored and lowering it otherwise.
double dragged_pan(double pan, int dx, bool mirror);

// The tilt value a left-button drag writes: the reading moved by 0.02 per pixel, down raising it.
double dragged_tilt(double tilt, int dy);

// The zoom notches of a wheel delta (120 per notch, positive away from the user), floored.
int wheel_notches(int delta);

// "Mirror: ON" or "Mirror: OFF".
QString mirror_status(bool on);

}
