#pragma once

// The emulated cameras as the JSON config describes them (see README.md beside this file).

#include "json.h"

#include <array>
#include <cstdint>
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
    zoom_absolute,
    white_balance_auto,
    white_balance_temperature,
    exposure_dynamic_framerate
};
constexpr int control_count = 10;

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
    // The value after plug-in where it is not the default (webcams report
    // exposure_dynamic_framerate 0 as its default and read 1).
    std::optional<int> value;
};

enum class SizePolicy { nearest, fixed };

// How a damaged MJPEG frame arrives: a header byte garbled (decoders stop with an error), cut
// short within its scan (libjpeg decodes it with a warning, the rest grey), or without its first
// packet (no start marker); `mixed` takes the three in turn. `size`: a bit of the frame's size in
// its header (SOF) flipped, so that the header claims a size the camera never sent.
enum class JpegDamage { garbled, truncated, start_lost, mixed, size };

// What a camera's firmware does to its control values when a stream starts, without a word to the
// driver (no control event; the driver still reports what it wrote last on a real one): nothing
// (`kept`); forget every value written since the last stream stopped, for the values it held
// then, or at plug-in (`idle_writes_lost`, as a C920-type webcam without the kernel's quirk); or
// go back to its power-up values (`defaults`, as a camera that resets at every stream start).
enum class StreamStartControls { kept, idle_writes_lost, defaults };

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

// A frame size of a pixel format and its frame intervals in units of 100 ns (a UVC camera's own
// unit: 333333 is 30 frames per second), fastest first as cameras list them; the first is the
// size's default.
struct FrameSize {
    Size size;
    std::vector<std::uint32_t> intervals;
};

// A pixel format the camera offers, with its sizes in the camera's enumeration order.
struct PixelFormat {
    std::uint32_t fourcc = 0;
    std::vector<FrameSize> sizes;

    const FrameSize* find(Size size) const;
};

// The pixel formats the emulator can produce frames of.
constexpr std::uint32_t fourcc(char a, char b, char c, char d)
{
    return static_cast<std::uint32_t>(a) | (static_cast<std::uint32_t>(b) << 8)
        | (static_cast<std::uint32_t>(c) << 16) | (static_cast<std::uint32_t>(d) << 24);
}
constexpr std::uint32_t fourcc_yuyv = fourcc('Y', 'U', 'Y', 'V');
constexpr std::uint32_t fourcc_mjpg = fourcc('M', 'J', 'P', 'G');
constexpr std::uint32_t fourcc_h264 = fourcc('H', '2', '6', '4');
constexpr std::uint32_t fourcc_nv12 = fourcc('N', 'V', '1', '2');
std::string fourcc_text(std::uint32_t fourcc);

// The camera's interval for a frame rate: 10^7 / fps truncated, as cameras store 1/30 s as 333333.
std::uint32_t interval_of_fps(double fps);

struct DeviceConfig {
    int index = 0;
    std::string name = "Emulated Camera";
    // In the order ENUM_FMT lists them; the first is the default (after plug-in, and for a FourCC
    // the camera lacks).
    std::vector<PixelFormat> formats { { fourcc_yuyv, { { { 640, 480 }, { 333333 } } } } };
    SizePolicy size_policy = SizePolicy::nearest;
    bool metadata_node = false; // the second node of a UVC camera: it opens but cannot capture
    bool refuse_open = false; // open() fails with EACCES
    int open_delay_ms
        = 0; // an open of the camera while nobody holds it takes this long, as on real ones
    bool auto_locks_manual = true; // manual focus/exposure writes give EACCES while auto is on
    int unplug_after_frames = -1; // after N frames DQBUF gives ENODEV (per open); -1: never
    int stall_after_frames = -1; // after N frames no frame comes any more (per open); -1: never
    int corrupt_jpeg_every = 0; // every Nth MJPEG frame of an open arrives damaged; 0: none
    JpegDamage corrupt_jpeg = JpegDamage::garbled;
    // Every Nth frame of an open (any format) comes in a buffer flagged V4L2_BUF_FLAG_ERROR, its
    // contents garbled: the part of the frame that lost packets would have carried reads zeros.
    int error_buffer_every = 0;
    StreamStartControls controls_at_stream_start = StreamStartControls::kept;
    int focus_peak = 0; // the focus value at which the picture is sharp
    double blur_per_unit = 0.1; // blur radius in pixels per unit of focus distance
    // The right half of the scene is sharp at this focus value instead (an object nearer or
    // farther than the rest); none: the whole scene is sharp at focus_peak.
    std::optional<int> focus_peak_right;
    double light = 1.0; // the scene's light: 1 daylight, 0.2 a dim room
    // Below this light, a camera whose automatic exposure may lower the frame rate
    // (exposure_dynamic_framerate on, exposure_auto not manual) exposes each frame for
    // dim_frame_interval and delivers frames no faster than that, whatever rate was negotiated.
    static constexpr double dim_light = 0.5;
    static constexpr std::uint32_t dim_frame_interval = 666666; // 1/15 s
    std::array<ControlConfig, control_count> controls;
    // Plugged in when the run directory is first set up (false: only a plug command brings it).
    bool plugged = true;
    // The USB device's identity, as its descriptors give it and sysfs and udev show it: vendor
    // and product ids, the manufacturer string (empty: none, udev then names the vendor by its
    // id) and the serial (empty: the camera has none).
    unsigned usb_vendor = 0x1d6b;
    unsigned usb_product = 0x0102;
    std::string manufacturer;
    std::string serial;

    const ControlConfig& control(Control c) const { return controls[static_cast<size_t>(c)]; }
    // The format of a FourCC, or nothing when the camera lacks it.
    const PixelFormat* format(std::uint32_t fourcc) const;
};

struct Config {
    std::string log; // empty: no log
    // Seconds between the "frames" lines a streaming open writes to the log; 0: none.
    double frames_log_interval = 0.0;
    std::vector<DeviceConfig> devices;
    // The folder where the processes that run with this config share their cameras (state,
    // locks, the emulated /dev and sysfs); empty: $CAMERA_EMULATOR_RUN_DIR, else a folder of the
    // process's own.
    std::string run_dir;
    const DeviceConfig* device(int index) const;
};

// The defaults of a typical UVC webcam's controls.
std::array<ControlConfig, control_count> default_controls();

// The folder of the camera profiles a device names with "profile": $CAMERA_EMULATOR_PROFILES,
// else the repository's tools/camera-emulator/profiles.
std::string profiles_dir();

// The whole file, read with plain system calls (inside the preloaded library the libc functions
// lead back to the emulator); JsonError when it cannot be read.
std::string read_text_file(const std::string& path);

// Throws JsonError with a readable message when the config (or a profile it names) is wrong.
Config parse_config(const Json& json);
Config parse_config_text(const std::string& text);

}
