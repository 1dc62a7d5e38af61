/*
 * Turns the emulator's JSON configuration into checked Config and DeviceConfig values, and holds
 * the table that ties each Control to its name and V4L2 id. parse_config reads the top-level keys
 * and hands each device entry to parse_device, which first lays it over the profile it names, then
 * reads formats, faults and controls from the merged result. The violations found here are thrown
 * as JsonError, so a caller gets either a whole configuration or none. Controls start from
 * default_controls and are changed field by field, so a configuration states only what differs.
 * The lookups at the end return null or nothing when there is no match.
 */
#include "config.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace camera_emulator {

namespace {

    // One row of the control table: the key used in the configuration and the V4L2 control id that
    // programs use.
    struct ControlInfo {
        const char* name;
        unsigned id;
    };

    // Rows stand in the order of the Control enum, because the lookups below index the table by
    // the enum value, and a row's position also picks the entry in DeviceConfig::controls. A new
    // control needs its row at the matching place and a range in default_controls. A missing row
    // still compiles: it leaves a null name at the end, which the name search in parse_device must
    // not compare with.
    constexpr std::array<ControlInfo, control_count> control_info { {
        { "focus_absolute", V4L2_CID_FOCUS_ABSOLUTE },
        { "focus_auto", V4L2_CID_FOCUS_AUTO },
        { "exposure_auto", V4L2_CID_EXPOSURE_AUTO },
        { "exposure_absolute", V4L2_CID_EXPOSURE_ABSOLUTE },
        { "pan_absolute", V4L2_CID_PAN_ABSOLUTE },
        { "tilt_absolute", V4L2_CID_TILT_ABSOLUTE },
        { "zoom_absolute", V4L2_CID_ZOOM_ABSOLUTE },
        { "white_balance_temperature_auto", V4L2_CID_AUTO_WHITE_BALANCE },
        { "white_balance_temperature", V4L2_CID_WHITE_BALANCE_TEMPERATURE },
        { "exposure_dynamic_framerate", V4L2_CID_EXPOSURE_AUTO_PRIORITY },
    } };

    // The name older kernels give a control (the same id), accepted for cameras listed with it.
    std::string current_control_name(const std::string& name)
    {
        return name == "exposure_auto_priority" ? "exposure_dynamic_framerate" : name;
    }

    // Lays one entry of "controls" over `control`, which arrives with the range known so far, and
    // returns the result. Keys that are absent keep the incoming value; `name` serves only the
    // error messages.
    ControlConfig parse_control(const Json& json, ControlConfig control, const std::string& name)
    {
        // A plain true or false switches the control and keeps its range:
        // "white_balance_temperature": true gives 2000 to 6500 with default 4000, although that
        // control is absent by default.
        if (json.is_bool()) { // "pan_absolute": false
            control.present = json.as_bool();
            return control;
        }
        // Giving an object is enough to make a control present, even one that default_controls
        // leaves out; "present": false inside it turns the control off again.
        control.present = json.bool_or("present", true);
        control.min = json.int_or("min", control.min);
        control.max = json.int_or("max", control.max);
        control.step = json.int_or("step", control.step);
        control.def = json.int_or("default", control.def);
        if (json.has("value"))
            control.value = json.int_or("value", 0);
        control.writable = json.bool_or("writable", control.writable);
        control.ignore_writes = json.bool_or("ignore_writes", control.ignore_writes);
        // A given menu replaces the earlier one as a whole; the modes are not merged.
        if (json.has("menu")) {
            control.menu.clear();
            for (const auto& mode : json.at("menu").as_array())
                control.menu.push_back(mode.as_int());
        }
        // The check runs on the combined range, so narrowing a range may require a new default
        // too: exposure_absolute with only "max": 200 fails, because its default is still 250. A
        // step below 1 is refused, as it could not count up through the range.
        if (control.min > control.max || control.step < 1 || control.def < control.min
            || control.def > control.max)
            throw JsonError("control " + name + ": needs min <= default <= max and step >= 1");
        // The start value is optional and is compared only when set; without it the default alone
        // must fit the range.
        if (control.value && (*control.value < control.min || *control.value > control.max))
            throw JsonError("control " + name + ": needs min <= value <= max");
        return control;
    }

    // Reads [width, height]. The width must be even because packed YUYV shares one pair of colour
    // samples between two neighbouring pixels, which also makes 2 the least width. The pair's
    // length is tested first, so the element accesses after it stay in range.
    Size parse_size(const Json& json)
    {
        const auto& pair = json.as_array();
        if (pair.size() != 2 || pair[0].as_int() < 2 || pair[1].as_int() < 1 || pair[0].as_int() % 2
            || pair[0].as_int() > 8192 || pair[1].as_int() > 8192)
            throw JsonError("each size is [width, height] with an even width, at most 8192");
        return { pair[0].as_int(), pair[1].as_int() };
    }

    // Reads one frame rate and returns it as an interval in 100 ns units. The limits give
    // intervals from 10000 (1000 per second) to 100000000 (0.1 per second), which fit 32 bits.
    std::uint32_t parse_fps(const Json& json)
    {
        const double fps = json.as_number();
        // Written as a negated range so that NaN, for which both comparisons are false, is refused
        // too.
        if (!(fps >= 0.1 && fps <= 1000.0))
            throw JsonError("frame rates are 0.1 to 1000 per second");
        return interval_of_fps(fps);
    }

    // "formats": [{"fourcc": "MJPG", "frames": [{"sizes": [[w, h], ...], "fps": [30, 15]}, ...]}]
    std::vector<PixelFormat> parse_formats(const Json& json)
    {
        std::vector<PixelFormat> formats;
        for (const auto& entry : json.as_array()) {
            PixelFormat format;
            const std::string code = entry.at("fourcc").as_string();
            // The length is tested before the four characters are indexed.
            if (code.size() != 4)
                throw JsonError("a fourcc has four characters");
            format.fourcc = fourcc(code[0], code[1], code[2], code[3]);
            if (format.fourcc != fourcc_yuyv && format.fourcc != fourcc_mjpg
                && format.fourcc != fourcc_h264 && format.fourcc != fourcc_nv12)
                throw JsonError("the formats are YUYV, MJPG, H264 and NV12, not " + code);
            for (const auto& other : formats) {
                if (other.fourcc == format.fourcc)
                    throw JsonError("the format " + code + " is listed twice");
            }
            for (const auto& frames : entry.at("frames").as_array()) {
                // One list of rates serves all sizes of its group: "sizes" [[640, 480], [320,
                // 240]] with "fps" [30, 15] makes two entries, each with its own copy of the
                // intervals 333333 and 666666.
                std::vector<std::uint32_t> intervals;
                for (const auto& fps : frames.at("fps").as_array()) {
                    intervals.push_back(parse_fps(fps));
                    // Faster rates have shorter intervals, so the list must rise strictly.
                    // Comparing intervals and not rates also refuses two rates that round to the
                    // same one: 1000 and 999.95 both become 10000.
                    if (intervals.size() > 1 && intervals.back() <= intervals[intervals.size() - 2])
                        throw JsonError("a size's frame rates are listed fastest first, each once");
                }
                if (intervals.empty())
                    throw JsonError("each size has at least one frame rate");
                for (const auto& size_json : frames.at("sizes").as_array()) {
                    const Size size = parse_size(size_json);
                    // The search covers the whole format, including sizes just added from this
                    // group, so a size cannot appear in two groups with different rates.
                    if (format.find(size) != nullptr)
                        throw JsonError("a size is listed twice under " + code);
                    format.sizes.push_back({ size, intervals });
                }
            }
            if (format.sizes.empty())
                throw JsonError("the format " + code + " has no sizes");
            formats.push_back(std::move(format));
        }
        if (formats.empty())
            throw JsonError("a device needs at least one format");
        return formats;
    }

    // The older keys: YUYV in the sizes given, each at the one rate.
    std::vector<PixelFormat> parse_sizes_and_fps(const Json& json)
    {
        const double fps = json.number_or("fps", 30.0);
        if (!(fps >= 0.1 && fps <= 1000.0))
            throw JsonError("fps must be 0.1 to 1000");
        PixelFormat format { fourcc_yuyv, {} };
        // A missing "sizes" key means 640x480, while an empty list is an error further down.
        if (!json.has("sizes"))
            format.sizes.push_back({ { 640, 480 }, {} });
        else {
            for (const auto& size_json : json.at("sizes").as_array()) {
                const Size size = parse_size(size_json);
                // A repeated size is dropped here and not refused as in parse_formats: with one
                // rate for all sizes, the repeat could not say anything different.
                if (format.find(size) == nullptr)
                    format.sizes.push_back({ size, {} });
            }
        }
        if (format.sizes.empty())
            throw JsonError("a device needs at least one size");
        // The rate is filled in last, once the list of sizes is complete, so each size ends up
        // with exactly one interval.
        for (auto& size : format.sizes)
            size.intervals = { interval_of_fps(fps) };
        return { format };
    }

    // The name becomes part of a path in with_profile. Without '/' and '.' it cannot lead out of
    // the profiles directory, and the explicit ASCII ranges keep the result independent of the
    // locale.
    bool safe_profile_name(const std::string& name)
    {
        return !name.empty() && name.size() <= 64
            && std::all_of(name.begin(), name.end(), [](char c) {
                   return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
                       || c == '-' || c == '_';
               });
    }

    // The device entry laid over the profile it names: its keys replace the profile's, and under
    // "controls" its fields replace the profile's per control.
    Json with_profile(const Json& device)
    {
        if (!device.has("profile"))
            return device;
        const std::string name = device.at("profile").as_string();
        if (!safe_profile_name(name))
            throw JsonError("a profile name has only letters, digits, - and _");
        const std::string path = profiles_dir() + "/" + name + ".json";
        Json profile;
        // A file that cannot be read and one that cannot be parsed both arrive as JsonError, since
        // read_text_file throws that type as well; either way the message gains the profile's
        // name.
        try {
            profile = Json::parse(read_text_file(path));
        } catch (const JsonError& error) {
            throw JsonError("profile " + name + ": " + error.what());
        }
        Json::Object merged = profile.as_object();
        // The index must come from the device entry, as one profile may serve several devices.
        // Refusing "profile" keeps profiles one level deep, so they cannot form a chain or a loop.
        if (merged.count("index") || merged.count("profile"))
            throw JsonError("profile " + name + ": a profile names no index and no profile");
        // Dropped before the device's keys are laid over, so a "source" in the device entry itself
        // still gets through.
        merged.erase("source");
        for (const auto& [key, value] : device.as_object()) {
            if (key == "profile")
                continue;
            const auto base = merged.find(key);
            // Only "controls" is merged deeper, and only when both sides are objects. Any other
            // key is replaced whole: a device's "formats" list discards the profile's list.
            if (key != "controls" || base == merged.end() || !base->second.is_object()
                || !value.is_object()) {
                merged[key] = value;
                continue;
            }
            Json::Object controls = base->second.as_object();
            for (const auto& [control, fields] : value.as_object()) {
                const auto old = controls.find(control);
                // A true or false on either side cannot be merged by field, so the device's entry
                // takes the place of the profile's.
                if (old == controls.end() || !old->second.is_object() || !fields.is_object()) {
                    controls[control] = fields;
                    continue;
                }
                // Both sides are objects: a profile's {"min": 0, "max": 10} under a device's
                // {"max": 20} gives {"min": 0, "max": 20}.
                Json::Object combined = old->second.as_object();
                for (const auto& [field, field_value] : fields.as_object())
                    combined[field] = field_value;
                controls[control] = Json(std::move(combined));
            }
            merged[key] = Json(std::move(controls));
        }
        return Json(std::move(merged));
    }

    // A USB id as lsusb prints it: four hex digits ("046d").
    unsigned usb_id(const Json& json, const char* key, unsigned fallback)
    {
        if (!json.has(key))
            return fallback;
        const std::string text = json.at(key).as_string();
        // The cast matters because isxdigit is undefined for negative values, which a plain char
        // may hold. After this test the conversion cannot fail or exceed 0xFFFF, and a "0x" prefix
        // has already been refused by its 'x'.
        if (text.size() != 4 || !std::all_of(text.begin(), text.end(), [](char c) {
                return std::isxdigit(static_cast<unsigned char>(c)) != 0;
            }))
            throw JsonError(std::string(key) + " takes four hex digits");
        return static_cast<unsigned>(std::stoul(text, nullptr, 16));
    }

    // Text that may become a file name in sysfs and udev's links.
    bool printable(const std::string& text)
    {
        // Empty text passes, which the defaults of serial and manufacturer rely on. Bytes of 128
        // and above fail whether char is signed or not: they are either negative or not below 127.
        return std::all_of(
            text.begin(), text.end(), [](char c) { return c >= 32 && c < 127 && c != '/'; });
    }

    // Builds one device from its entry. All reads after the first line use the merged JSON, so the
    // checks apply equally to keys from the profile and from the device.
    DeviceConfig parse_device(const Json& entry)
    {
        const Json json = with_profile(entry);
        DeviceConfig device;
        device.index = json.at("index").as_int();
        if (device.index < 0 || device.index > 63)
            throw JsonError("device index must be 0 to 63");
        device.name = json.string_or("name", device.name);
        if (json.has("formats")) {
            // Because this sees the merged keys, a device that names a profile with "formats"
            // cannot override it with "sizes" or "fps"; it has to give "formats" itself.
            if (json.has("sizes") || json.has("fps"))
                throw JsonError("a device with formats takes no sizes or fps");
            device.formats = parse_formats(json.at("formats"));
        } else {
            device.formats = parse_sizes_and_fps(json);
        }
        const std::string policy = json.string_or("unsupported_size", "nearest");
        if (policy != "nearest" && policy != "fixed")
            throw JsonError("unsupported_size must be \"nearest\" or \"fixed\"");
        device.size_policy = policy == "nearest" ? SizePolicy::nearest : SizePolicy::fixed;
        device.metadata_node = json.bool_or("metadata_node", false);
        device.refuse_open = json.bool_or("refuse_open", false);
        // A negative delay becomes 0 here, unlike the negative counts below, which are errors.
        device.open_delay_ms = std::max(0, json.int_or("open_delay_ms", 0));
        device.auto_locks_manual = json.bool_or("auto_locks_manual", true);
        device.unplug_after_frames = json.int_or("unplug_after_frames", -1);
        device.stall_after_frames = json.int_or("stall_after_frames", -1);
        device.corrupt_jpeg_every = json.int_or("corrupt_jpeg_every", 0);
        if (device.corrupt_jpeg_every < 0)
            throw JsonError("corrupt_jpeg_every must not be negative");
        // The kind of damage is checked even when corrupt_jpeg_every is 0, so a misspelt value is
        // reported in any case.
        const std::string damage = json.string_or("corrupt_jpeg", "garbled");
        if (damage == "garbled")
            device.corrupt_jpeg = JpegDamage::garbled;
        else if (damage == "truncated")
            device.corrupt_jpeg = JpegDamage::truncated;
        else if (damage == "start_lost")
            device.corrupt_jpeg = JpegDamage::start_lost;
        else if (damage == "mixed")
            device.corrupt_jpeg = JpegDamage::mixed;
        else if (damage == "size")
            device.corrupt_jpeg = JpegDamage::size;
        else
            throw JsonError("corrupt_jpeg must be garbled, truncated, start_lost, mixed or size");
        const std::string at_stream_start = json.string_or("controls_at_stream_start", "kept");
        if (at_stream_start == "kept")
            device.controls_at_stream_start = StreamStartControls::kept;
        else if (at_stream_start == "idle_writes_lost")
            device.controls_at_stream_start = StreamStartControls::idle_writes_lost;
        else if (at_stream_start == "defaults")
            device.controls_at_stream_start = StreamStartControls::defaults;
        else
            throw JsonError("controls_at_stream_start must be kept, idle_writes_lost or defaults");
        device.error_buffer_every = json.int_or("error_buffer_every", 0);
        if (device.error_buffer_every < 0)
            throw JsonError("error_buffer_every must not be negative");
        // The full set of defaults comes first, since each entry under "controls" changes only the
        // fields it gives.
        device.controls = default_controls();
        if (json.has("controls")) {
            for (const auto& [name, value] : json.at("controls").as_object()) {
                // clang before 16 cannot capture a structured binding in a lambda.
                const auto found = std::find_if(control_info.begin(), control_info.end(),
                    [key = current_control_name(name)](
                        const ControlInfo& info) { return key == info.name; });
                if (found == control_info.end())
                    throw JsonError("unknown control " + name);
                // The row's offset in control_info equals the control's enum value, so it picks
                // the matching entry. That entry goes into parse_control as the starting point and
                // is replaced by the result.
                auto& control = device.controls[static_cast<size_t>(found - control_info.begin())];
                control = parse_control(value, control, name);
            }
        }
        // Has to follow the controls: without its own key the peak is the focus default just
        // parsed, so "focus_absolute": {"default": 30} also puts the peak at 30.
        device.focus_peak = json.int_or("focus_peak", device.control(Control::focus_absolute).def);
        device.blur_per_unit = json.number_or("blur_per_unit", device.blur_per_unit);
        if (json.has("focus_peak_right"))
            device.focus_peak_right = json.int_or("focus_peak_right", 0);
        device.plugged = json.bool_or("plugged", true);
        device.usb_vendor = usb_id(json, "usb_vendor", device.usb_vendor);
        device.usb_product = usb_id(json, "usb_product", device.usb_product);
        device.manufacturer = json.string_or("manufacturer", "");
        device.serial = json.string_or("serial", "");
        if (!printable(device.serial) || !printable(device.manufacturer))
            throw JsonError("serial and manufacturer take printable ASCII without / only");
        device.light = json.number_or("light", device.light);
        // The negated form refuses NaN along with 0, negative values and values above 8.
        if (!(device.light > 0.0 && device.light <= 8.0))
            throw JsonError("light: needs a value above 0 and at most 8");
        return device;
    }

}

// Spells a code from its lowest byte up, as V4L2 packs it: 0x56595559 gives "YUYV". The result has
// four characters for any code. Quotes, backslashes and unprintable bytes become '?', so the text
// can stand inside a JSON string without escaping.
std::string fourcc_text(std::uint32_t code)
{
    std::string text;
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((code >> (8 * i)) & 0xFF);
        text += (c >= 32 && c < 127 && c != '"' && c != '\\') ? c : '?';
    }
    return text;
}

// Rounds down to whole 100 ns units: 30 per second gives 333333 and 15 gives 666666. The small
// addend keeps a quotient that floating point leaves just below a whole number from losing a unit.
// The rate must be above 0; the parsers check this before they call.
std::uint32_t interval_of_fps(double fps)
{
    return static_cast<std::uint32_t>(std::floor(1e7 / fps + 1e-6));
}

// Matches the size exactly and returns null otherwise. The pointer leads into `sizes`, so it holds
// only as long as that list is not changed.
const FrameSize* PixelFormat::find(Size size) const
{
    for (const auto& frame : sizes) {
        if (frame.size == size)
            return &frame;
    }
    return nullptr;
}

// Null when the camera does not have the format. The pointer leads into `formats` and becomes
// invalid if that list changes.
const PixelFormat* DeviceConfig::format(std::uint32_t code) const
{
    for (const auto& f : formats) {
        if (f.fourcc == code)
            return &f;
    }
    return nullptr;
}

// The environment variable wins over the directory set at build time, and is read anew at each
// call.
std::string profiles_dir()
{
    // A variable set to nothing counts as unset; otherwise the path would begin at the root
    // directory.
    if (const char* dir = std::getenv("CAMERA_EMULATOR_PROFILES"); dir != nullptr && *dir != '\0')
        return dir;
#ifdef CAMERA_EMULATOR_PROFILES_DIR
    return CAMERA_EMULATOR_PROFILES_DIR;
#else
    // A relative path, so it depends on the process's working directory at the time of reading.
    return "profiles";
#endif
}

// Reads through raw system calls, which do not pass through the C library's open, read and close.
// The preload layer replaces some of those functions in the same process, so the configuration can
// be read without entering it.
std::string read_text_file(const std::string& path)
{
    const int fd
        = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC, 0));
    if (fd < 0)
        throw JsonError("cannot read " + path + ": " + std::strerror(errno));
    std::string text;
    char chunk[4096];
    long got = 0;
    // A read may return less than a full chunk, so the loop runs until 0 (end of file) or a
    // negative result (failure).
    while ((got = syscall(SYS_read, fd, chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<size_t>(got));
    // Closed before the failure test, so the descriptor is released on that path as well.
    syscall(SYS_close, fd);
    if (got < 0)
        throw JsonError("cannot read " + path);
    return text;
}

const char* control_name(Control control)
{
    return control_info[static_cast<size_t>(control)].name;
}

unsigned control_v4l2_id(Control control) { return control_info[static_cast<size_t>(control)].id; }

// Searches the table for the id and turns the row's position back into the enum. It knows nothing
// of a particular camera: a control the device lacks is still found, so `present` has to be
// checked separately.
std::optional<Control> control_from_v4l2_id(unsigned id)
{
    for (size_t i = 0; i < control_info.size(); ++i) {
        if (control_info[i].id == id)
            return static_cast<Control>(i);
    }
    return std::nullopt;
}

// The ranges a device has before its configuration is applied. Each default lies within its
// limits, as parse_control demands again after every change.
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
    // The menu is narrower than the range: 0 and 2 lie between the limits but are not among the
    // modes.
    controls[static_cast<size_t>(Control::exposure_auto)].menu = { 1, 3 };
    set(Control::exposure_absolute, 3, 2047, 1, 250);
    set(Control::pan_absolute, -36000, 36000, 3600, 0);
    set(Control::tilt_absolute, -36000, 36000, 3600, 0);
    set(Control::zoom_absolute, 100, 500, 1, 100);
    // White balance only where a profile or the config gives it: the ranges a control given as
    // an object starts from.
    set(Control::white_balance_auto, 0, 1, 1, 1);
    set(Control::white_balance_temperature, 2000, 6500, 1, 4000);
    controls[static_cast<size_t>(Control::white_balance_auto)].present = false;
    controls[static_cast<size_t>(Control::white_balance_temperature)].present = false;
    set(Control::exposure_dynamic_framerate, 0, 1, 1, 0);
    // Absent unless configured, like the two white balance controls; the range set above is what
    // "exposure_dynamic_framerate": true brings in.
    controls[static_cast<size_t>(Control::exposure_dynamic_framerate)].present = false;
    return controls;
}

// Looks up by the configured index, not by position in the list, as indexes may have gaps and
// stand in any order.
const DeviceConfig* Config::device(int index) const
{
    for (const auto& device : devices) {
        if (device.index == index)
            return &device;
    }
    return nullptr;
}

// Builds the whole configuration, stopping at the first error. An empty "devices" list is
// accepted.
Config parse_config(const Json& json)
{
    Config config;
    config.log = json.string_or("log", "");
    config.frames_log_interval = json.number_or("frames_log_interval", 0.0);
    config.run_dir = json.string_or("run_dir", "");
    if (config.frames_log_interval < 0.0)
        throw JsonError("frames_log_interval must not be negative");
    for (const auto& device : json.at("devices").as_array()) {
        config.devices.push_back(parse_device(device));
        const int index = config.devices.back().index;
        // The new device is already in the list and counts itself, so a clash shows as a count
        // above 1.
        if (std::count_if(config.devices.begin(), config.devices.end(),
                [&](const DeviceConfig& d) { return d.index == index; })
            > 1)
            throw JsonError("two devices with the index " + std::to_string(index));
    }
    return config;
}

Config parse_config_text(const std::string& text) { return parse_config(Json::parse(text)); }

}
