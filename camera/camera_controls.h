#pragma once

// The camera controls the program steps, as one table: the property, the V4L2 control behind it,
// how the program counts it against the V4L2 driver's units, and the automatic mode that locks
// its manual values. The steps, the platform layer and the tests all read it, so a new control is
// a new row.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace varnolde {

// How the program counts a control. The steps move pan and tilt in degrees and exposure in powers
// of two of the exposure time, the units DirectShow gives; the V4L2 driver gives arc-seconds and
// units of 100 µs instead, and the platform layer converts between the two.
enum class ControlUnit {
    camera, // the camera's own units everywhere (focus, zoom)
    degrees, // V4L2: arc-seconds, 3600 to the degree
    log2_seconds, // V4L2: units of 100 µs; the program: log2 of the time in seconds (-6: 1/64 s)
};

// An automatic mode that locks a control's manual values while it is on. The program writes its
// property as 1 for automatic and 0 for manual, whatever the camera calls them.
struct AutomaticMode {
    int property; // cv::CAP_PROP_...
    std::uint32_t v4l2_id;
    int manual; // the V4L2 value for manual
    // The V4L2 values for automatic, the most wanted first: a menu control takes the first one
    // its camera offers, a plain on/off switch has only one.
    std::span<const int> automatic;
};

struct CameraControl {
    int property; // cv::CAP_PROP_...
    std::uint32_t v4l2_id; // the control OpenCV's V4L2 back end maps the property to
    ControlUnit unit;
    const char* name; // the word of its status text: "Pan" in "Pan 1.0"
    std::optional<AutomaticMode> lock;
};

// What OpenCV reads for a control the camera lacks.
inline constexpr double missing_reading = -1.0;

// Every control of the table.
std::span<const CameraControl> camera_controls();

// A control's range as the camera reports it, in the camera's units (V4L2: QUERYCTRL's minimum,
// maximum and step).
struct ControlRange {
    std::int64_t minimum = 0;
    std::int64_t maximum = 0;
    std::int64_t step = 1;
    bool operator==(const ControlRange&) const = default;
};

// Which controls of the table, and which of their automatic modes, a camera has, read when its
// preview starts. `by_id` holds the V4L2 id of each control the camera has, with its range;
// nothing when the camera could not be asked (another platform, a device that did not answer):
// every control then counts as there, with no range known, and the program behaves as it would
// without the question.
struct OfferedControls {
    std::optional<std::map<std::uint32_t, ControlRange>> by_id;
    bool operator==(const OfferedControls&) const = default;
};

// Whether the camera has the control or automatic mode of `property`: true where it could not be
// asked, and for any property outside the table.
bool has_control(const OfferedControls& offered, int property);

// The range of the control or automatic mode of `property`, where the camera reported one.
std::optional<ControlRange> control_range(const OfferedControls& offered, int property);

// The row of `property`; null for a property not in the table.
const CameraControl* control_of(int property);

// The automatic mode whose property is `property`; null when no row is locked by it.
const AutomaticMode* automatic_mode_of(int property);

// The V4L2 control OpenCV's V4L2 back end reads and writes for `property`: a control's of the
// table, or its automatic mode's; none for any other property.
std::optional<std::uint32_t> v4l2_control_id(int property);

// A value as OpenCV's V4L2 back end writes it into a control: the nearest integer (halves to
// even), cut to the control's 32 bits.
std::int32_t v4l2_control_value(double value);

// A V4L2 reading in the program's units. missing_reading passes unchanged, and so does an exposure
// reading of 0 or below, which no exposure time is (a capture that failed to open reads 0).
// Exposure is rounded to a whole power of two.
double from_v4l2(ControlUnit unit, double reading);

// The V4L2 value for the program's `value`: whole arc-seconds for degrees; 2^value seconds in
// whole units of 100 µs for exposure, halves to even as OpenCV would round them (2^-5 s is 312.5
// units: 312). Values beyond the range of a V4L2 control are cut to it.
double to_v4l2(ControlUnit unit, double value);

// The V4L2 value that switches `mode` on for a camera whose menu offers `offered`: the first of
// the mode's automatic values offered, or its first when none is (or the camera was not asked).
int automatic_value(const AutomaticMode& mode, const std::vector<int>& offered);

}
