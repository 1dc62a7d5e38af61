/*
 * Works out what a mouse gesture asks of the camera by arithmetic alone. Nothing is remembered
 * between calls: the caller passes the distance from its drag origin and the present reading.
 */
#include "input/mouse_rules.h"

namespace varnolde {

long long floor_div(long long value, long long divisor)
{
    // C++ division truncates toward zero, so a negative value with a remainder needs one less;
    // -120 by 120 divides evenly and stays -1.
    const long long quotient = value / divisor;
    return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
}

std::optional<int> right_drag_focus_step(int dx)
{
    // For whole pixels, dx × 0.2 truncated is dx / 5 in integer division.
    const long long step = static_cast<long long>(dx) / 5;
    if (step == 0)
        return std::nullopt;
    // 30 pixels left make step -6, floored to -10.
    const long long floored = floor_div(step, 5) * 5;
    return static_cast<int>(floored == 0 ? 5 : floored);
}

double dragged_pan(double pan, int dx, bool mirror)
{
    const double sign = mirror ? 1.0 : -1.0;
    return pan + dx * 0.02 * sign;
}

double dragged_tilt(double tilt, int dy) { return tilt + dy * 0.02; }

int wheel_notches(int delta) { return static_cast<int>(floor_div(delta, 120)); }

QString mirror_status(bool on)
{
    return on ? QStringLiteral("Mirror: ON") : QStringLiteral("Mirror: OFF");
}

}
