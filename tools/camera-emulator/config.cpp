#include "config.h"

#include <linux/videodev2.h>

#include <algorithm>

namespace camera_emulator {

namespace {

    struct ControlInfo {
        const char* name;
        unsigned id;
    };

    constexpr std::array<ControlInfo, control_count> control_info { {
        { "focus_absolute", V4L2_CID_FOCUS_ABSOLUTE },
        { "focus_auto", V4L2_CID_FOCUS_AUTO },
        { "exposure_auto", V4L2_CID_EXPOSURE_AUTO },
        { "exposure_absolute", V4L2_CID_EXPOSURE_ABSOLUTE },
        { "pan_absolute", V4L2_CID_PAN_ABSOLUTE },
        { "tilt_absolute", V4L2_CID_TILT_ABSOLUTE },
        { "zoom_absolute", V4L2_CID_ZOOM_ABSOLUTE },
    } };

    ControlConfig parse_control(const Json& json, ControlConfig control, const std::string& name)
    {
        if (json.is_bool()) { // "pan_absolute": false
            control.present = json.as_bool();
            return control;
        }
        control.present = json.bool_or("present", true);
        control.min = json.int_or("min", control.min);
        control.max = json.int_or("max", control.max);
        control.step = json.int_or("step", control.step);
        control.def = json.int_or("default", control.def);
        control.writable = json.bool_or("writable", control.writable);
        control.ignore_writes = json.bool_or("ignore_writes", control.ignore_writes);
        if (json.has("menu")) {
            control.menu.clear();
            for (const auto& mode : json.at("menu").as_array())
                control.menu.push_back(mode.as_int());
        }
        if (control.min > control.max || control.step < 1 || control.def < control.min
            || control.def > control.max)
            throw JsonError("control " + name + ": needs min <= default <= max and step >= 1");
        return control;
    }

    DeviceConfig parse_device(const Json& json)
    {
        DeviceConfig device;
        device.index = json.at("index").as_int();
        if (device.index < 0 || device.index > 63)
            throw JsonError("device index must be 0 to 63");
        device.name = json.string_or("name", device.name);
        if (json.has("sizes")) {
            device.sizes.clear();
            for (const auto& size : json.at("sizes").as_array()) {
                const auto& pair = size.as_array();
                if (pair.size() != 2 || pair[0].as_int() < 2 || pair[1].as_int() < 1
                    || pair[0].as_int() % 2)
                    throw JsonError("each size is [width, height] with an even width");
                device.sizes.push_back({ pair[0].as_int(), pair[1].as_int() });
            }
            if (device.sizes.empty())
                throw JsonError("a device needs at least one size");
        }
        device.fps = json.number_or("fps", device.fps);
        if (!(device.fps > 0.0 && device.fps <= 1000.0))
            throw JsonError("fps must be above 0");
        const std::string policy = json.string_or("unsupported_size", "nearest");
        if (policy != "nearest" && policy != "fixed")
            throw JsonError("unsupported_size must be \"nearest\" or \"fixed\"");
        device.size_policy = policy == "nearest" ? SizePolicy::nearest : SizePolicy::fixed;
        device.metadata_node = json.bool_or("metadata_node", false);
        device.refuse_open = json.bool_or("refuse_open", false);
        device.open_delay_ms = std::max(0, json.int_or("open_delay_ms", 0));
        device.auto_locks_manual = json.bool_or("auto_locks_manual", true);
        device.unplug_after_frames = json.int_or("unplug_after_frames", -1);
        device.stall_after_frames = json.int_or("stall_after_frames", -1);
        device.controls = default_controls();
        if (json.has("controls")) {
            for (const auto& [name, value] : json.at("controls").as_object()) {
                // clang before 16 cannot capture a structured binding in a lambda.
                const auto found = std::find_if(control_info.begin(), control_info.end(),
                    [&key = name](const ControlInfo& info) { return key == info.name; });
                if (found == control_info.end())
                    throw JsonError("unknown control " + name);
                auto& control = device.controls[static_cast<size_t>(found - control_info.begin())];
                control = parse_control(value, control, name);
            }
        }
        device.focus_peak = json.int_or("focus_peak", device.control(Control::focus_absolute).def);
        device.blur_per_unit = json.number_or("blur_per_unit", device.blur_per_unit);
        return device;
    }

}

const char* control_name(Control control)
{
    return control_info[static_cast<size_t>(control)].name;
}

unsigned control_v4l2_id(Control control) { return control_info[static_cast<size_t>(control)].id; }

std::optional<Control> control_from_v4l2_id(unsigned id)
{
    for (size_t i = 0; i < control_info.size(); ++i) {
        if (control_info[i].id == id)
            return static_cast<Control>(i);
    }
    return std::nullopt;
}

std::array<ControlConfig, control_count> default_controls()
{
    std::array<ControlConfig, control_count> controls;
    auto set = [&](Control c, int min, int max, int step, int def) {
        auto& control = controls[static_cast<size_t>(c)];
        control.min = min;
        control.max = max;
        control.step = step;
        control.def = def;
    };
    set(Control::focus_absolute, 0, 250, 5, 0);
    set(Control::focus_auto, 0, 1, 1, 1);
    set(Control::exposure_auto, 0, 3, 1, 3);
    controls[static_cast<size_t>(Control::exposure_auto)].menu = { 1, 3 };
    set(Control::exposure_absolute, 3, 2047, 1, 250);
    set(Control::pan_absolute, -36000, 36000, 3600, 0);
    set(Control::tilt_absolute, -36000, 36000, 3600, 0);
    set(Control::zoom_absolute, 100, 500, 1, 100);
    return controls;
}

const DeviceConfig* Config::device(int index) const
{
    for (const auto& device : devices) {
        if (device.index == index)
            return &device;
    }
    return nullptr;
}

Config parse_config(const Json& json)
{
    Config config;
    config.log = json.string_or("log", "");
    config.frames_log_interval = json.number_or("frames_log_interval", 0.0);
    if (config.frames_log_interval < 0.0)
        throw JsonError("frames_log_interval must not be negative");
    for (const auto& device : json.at("devices").as_array()) {
        config.devices.push_back(parse_device(device));
        const int index = config.devices.back().index;
        if (std::count_if(config.devices.begin(), config.devices.end(),
                [&](const DeviceConfig& d) { return d.index == index; })
            > 1)
            throw JsonError("two devices with the index " + std::to_string(index));
    }
    return config;
}

Config parse_config_text(const std::string& text) { return parse_config(Json::parse(text)); }

}
