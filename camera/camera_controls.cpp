/*
 * Answers questions about a camera control from one constant table, searched row by row. A
 * property number leads to a row or to the lock inside a row, that gives the V4L2 id, and the id
 * is the key into the map the camera reported. The unit conversions and the choice of an automatic
 * value stand apart from that lookup and work on their arguments alone. The table has static
 * storage, so the pointers and the span handed out stay valid while the program runs.
 */
#include "camera/camera_controls.h"

#include <opencv2/videoio.hpp>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>

#include "camera/v4l2_ids.h"

namespace varnolde {

namespace {

    // A plain on/off switch: 1 is on.
    constexpr std::array<int, 1> switched_on { 1 };
    // V4L2's exposure menu: aperture priority (3) keeps the frame rate and is what webcams offer;
    // a camera without it gets full automatic (0), else shutter priority (2). Manual is 1.
    constexpr std::array<int, 3> exposure_automatic { 3, 0, 2 };

    constexpr AutomaticMode autofocus { cv::CAP_PROP_AUTOFOCUS, V4L2_CID_FOCUS_AUTO, 0,
        switched_on };
    constexpr AutomaticMode auto_exposure { cv::CAP_PROP_AUTO_EXPOSURE, V4L2_CID_EXPOSURE_AUTO, 1,
        exposure_automatic };
    constexpr AutomaticMode auto_white_balance { cv::CAP_PROP_AUTO_WB, V4L2_CID_AUTO_WHITE_BALANCE,
        0, switched_on };

    constexpr std::array table {
        CameraControl {
            cv::CAP_PROP_FOCUS, V4L2_CID_FOCUS_ABSOLUTE, ControlUnit::camera, "Focus", autofocus },
        CameraControl {
            cv::CAP_PROP_PAN, V4L2_CID_PAN_ABSOLUTE, ControlUnit::degrees, "Pan", std::nullopt },
        CameraControl {
            cv::CAP_PROP_TILT, V4L2_CID_TILT_ABSOLUTE, ControlUnit::degrees, "Tilt", std::nullopt },
        CameraControl {
            cv::CAP_PROP_ZOOM, V4L2_CID_ZOOM_ABSOLUTE, ControlUnit::camera, "Zoom", std::nullopt },
        CameraControl { cv::CAP_PROP_EXPOSURE, V4L2_CID_EXPOSURE_ABSOLUTE,
            ControlUnit::log2_seconds, "Exposure", auto_exposure },
        // In kelvin, on V4L2 and DirectShow alike.
        CameraControl { cv::CAP_PROP_WB_TEMPERATURE, V4L2_CID_WHITE_BALANCE_TEMPERATURE,
            ControlUnit::camera, "White balance", auto_white_balance },
    };

    constexpr double arc_seconds_per_degree = 3600.0;
    constexpr double units_per_second = 10000.0; // V4L2's exposure unit is 100 µs

}

std::optional<std::uint32_t> v4l2_control_id(int property)
{
    if (const auto* control = control_of(property))
        return control->v4l2_id;
    if (const auto* mode = automatic_mode_of(property))
        return mode->v4l2_id;
    return std::nullopt;
}

// V4L2 controls are 32-bit integers; OpenCV rounds what it is given into one.
std::int32_t v4l2_control_value(double value)
{
    // Rounds and clamps before the cast, because converting a double outside the int range is
    // undefined. Both limits are exact in a double, so 1e12 becomes 2147483647.
    return static_cast<std::int32_t>(std::clamp(
        std::nearbyint(value), static_cast<double>(INT_MIN), static_cast<double>(INT_MAX)));
}

std::span<const CameraControl> camera_controls() { return table; }

const CameraControl* control_of(int property)
{
    const auto found = std::find_if(table.begin(), table.end(),
        [property](const CameraControl& row) { return row.property == property; });
    return found == table.end() ? nullptr : &*found;
}

const AutomaticMode* automatic_mode_of(int property)
{
    // Rows without a lock, such as Pan, are passed over before the lock is read. The result points
    // into the table's own row, not into a copy.
    const auto found = std::find_if(table.begin(), table.end(),
        [property](const auto& row) { return row.lock && row.lock->property == property; });
    return found == table.end() ? nullptr : &*found->lock;
}

double from_v4l2(ControlUnit unit, double reading)
{
    // Tested before any conversion: divided by 3600, -1 would no longer compare equal to
    // missing_reading.
    if (reading == missing_reading)
        return reading;
    switch (unit) {
    case ControlUnit::camera:
        return reading;
    case ControlUnit::degrees:
        return reading / arc_seconds_per_degree;
    case ControlUnit::log2_seconds:
        // The logarithm needs a positive reading. 156 units are 0.0156 s, whose log2 is about
        // -6.002, rounded to -6.
        return reading > 0 ? std::round(std::log2(reading / units_per_second)) : reading;
    }
    return reading;
}

double to_v4l2(ControlUnit unit, double value)
{
    switch (unit) {
    case ControlUnit::camera:
        return value;
    case ControlUnit::degrees:
        return v4l2_control_value(value * arc_seconds_per_degree);
    case ControlUnit::log2_seconds:
        // For -6 this gives 156.25, cut to 156, which from_v4l2 reads back as -6.
        return v4l2_control_value(std::exp2(value) * units_per_second);
    }
    return value;
}

bool has_control(const OfferedControls& offered, int property)
{
    const auto id = v4l2_control_id(property);
    // An absent map or an unknown property answers true before either optional is read.
    return !offered.by_id || !id || offered.by_id->count(*id) > 0;
}

std::optional<ControlRange> control_range(const OfferedControls& offered, int property)
{
    const auto id = v4l2_control_id(property);
    if (!offered.by_id || !id)
        return std::nullopt;
    const auto found = offered.by_id->find(*id);
    if (found == offered.by_id->end())
        return std::nullopt;
    return found->second;
}

int automatic_value(const AutomaticMode& mode, const std::vector<int>& offered)
{
    // The mode's order decides, not the camera's: with exposure_automatic and a menu of 1 and 2,
    // the values 3 and 0 are missed and 2 is taken.
    for (const int wanted : mode.automatic)
        if (std::find(offered.begin(), offered.end(), wanted) != offered.end())
            return wanted;
    return mode.automatic.front();
}

}
