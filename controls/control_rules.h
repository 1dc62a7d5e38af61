#pragma once

#include "camera/camera_controls.h"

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

// What a focus key, gesture or command says on a camera without a focus control, and what the
// disabled focus controls say in their tooltips: "This camera has a fixed focus.".
QString fixed_focus_status();

// The same of automatic focus on a camera whose focus has no automatic mode: "This camera has no
// autofocus.".
QString no_autofocus_status();

// The automatic focus and exposure command's text on a camera without automatic focus: the
// exposure part only, with the reason ("Auto exposure enabled; this camera has a fixed focus").
// `gesture` is appended as it is (" (L+R+M)" for the three-button chord).
QString auto_exposure_only_status(bool fixed_focus, const QString& gesture);

// The zoom keys and the wheel move the zoom by this share of the camera's range per press or
// notch.
inline constexpr int zoom_steps_across_range = 32;

// The size of one zoom press on a camera whose zoom reports `range`: 1/32 of the range, rounded
// to a whole number of the camera's steps (halves away from zero), never less than one step.
std::int64_t zoom_step(const ControlRange& range);

// The zoom value that `presses` presses (negative: towards the minimum) from `reading` ask for:
// on a camera that reports its zoom range, whole zoom steps clamped to the range; on one that
// does not (or that lacks zoom and reads -1), one unit of the camera per press, unclamped, as
// the camera's reading is all there is to go on.
double zoom_target(double reading, double presses, const std::optional<ControlRange>& range);

}
