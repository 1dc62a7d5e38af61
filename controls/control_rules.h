#pragma once

#include <QString>

#include <array>
#include <optional>

namespace varnolde {

// The focus values the ceiling probe writes, in order.
inline constexpr std::array<int, 6> focus_probe_values { 255, 500, 1000, 1023, 2047, 4095 };

// A relative focus step's target, clamped to focus_min..focus_max: first the smaller of the
// ceiling and the target, then the greater of the floor and that. The target is computed wide so
// that a typed value near the limits of int cannot overflow.
int clamp_focus_target(long long current, long long delta, int focus_min, int focus_max);

// The ceiling a probe found from its largest reading: the reading truncated toward zero when it
// is above 0 (0.5 gives 0), nothing otherwise. A reading beyond the range of int gives INT_MAX.
std::optional<int> probe_ceiling(double largest_reading);

// A property reading on the status line: the name, a blank and the reading with exactly one
// digit after the decimal point ("Tilt 3.0", "Pan -1.0", "Zoom 12.3"), whatever the locale.
QString reading_status(const QString& name, double reading);

// "Autofocus enabled" or "Autofocus disabled".
QString autofocus_status(bool on);

// "Autofocus enabled (ok=True)" and the like: the check box's command reports the camera's answer.
QString autofocus_toggle_status(bool on, bool accepted);

// "Focus 205", "Focus -15".
QString focus_status(int value);

// "Found max focus: 1023".
QString found_max_status(int ceiling);

}
