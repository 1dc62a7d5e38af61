#pragma once

// The emulated cameras as the JSON config describes them (see README.md beside this file).

#include "json.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace camera_emulator {

enum class Control {
    focus_absolute,
    focus_auto,
    exposure_auto,
    exposure_absolute,
    pan_absolute,
    tilt_absolute,
    zoom_absolute
};
constexpr int control_count = 7;

// The control's name in the config and the log ("focus_absolute"), and its V4L2 id.
const char* control_name(Control control);
unsigned control_v4l2_id(Control control);
std::optional<Control> control_from_v4l2_id(unsigned id);

struct ControlConfig {
    bool present = true; // the camera has the control at all
    int min = 0;
    int max = 0;
    int step = 1;
    int def = 0;
    bool writable = true; // false: every write is refused with EACCES
    bool ignore_writes = false; // writes are accepted but the value stays
    std::vector<int> menu; // exposure_auto: the modes the camera offers
};

enum class SizePolicy { nearest, fixed };

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

struct DeviceConfig {
    int index = 0;
    std::string name = "Emulated Camera";
    std::vector<Size> sizes { { 640, 480 } };
    double fps = 30.0;
    SizePolicy size_policy = SizePolicy::nearest;
    bool metadata_node = false; // the second node of a UVC camera: it opens but cannot capture
    bool refuse_open = false; // open() fails with EACCES
    int open_delay_ms = 0; // open() takes this long, as a real camera's first open often does
    bool auto_locks_manual = true; // manual focus/exposure writes give EACCES while auto is on
    int unplug_after_frames = -1; // after N frames DQBUF gives ENODEV (per open); -1: never
    int stall_after_frames = -1; // after N frames no frame comes any more (per open); -1: never
    int focus_peak = 0; // the focus value at which the picture is sharp
    double blur_per_unit = 0.1; // blur radius in pixels per unit of focus distance
    std::array<ControlConfig, control_count> controls;

    const ControlConfig& control(Control c) const { return controls[static_cast<size_t>(c)]; }
};

struct Config {
    std::string log; // empty: no log
    // Seconds between the "frames" lines a streaming open writes to the log; 0: none.
    double frames_log_interval = 0.0;
    std::vector<DeviceConfig> devices;
    const DeviceConfig* device(int index) const;
};

// The defaults of a typical UVC webcam's controls.
std::array<ControlConfig, control_count> default_controls();

// Throws JsonError with a readable message when the config is wrong.
Config parse_config(const Json& json);
Config parse_config_text(const std::string& text);

}
