#pragma once

// The emulated UVC cameras: what the kernel's UVC driver answers to the V4L2 calls that OpenCV's
// V4L2 back end makes, without any kernel module. The LD_PRELOAD layer (preload.cpp) routes the
// process's open, ioctl, mmap and close of /dev/videoN here; tests call it directly.
//
// Each open gets a real file descriptor (a timerfd, paced at the frame interval while streaming)
// that select and poll see readable exactly when a frame is ready, and a memfd that holds its
// buffers. Controls and the format belong to the device and are shared by all its opens, in this
// process and in every other that runs the same config with the same run directory (see
// shared_state.h); the first open that sets the format or the input, requests buffers or streams
// owns the device until it closes or frees its buffers, and other opens then get EBUSY for those
// calls, as with the UVC driver.

#include "config.h"
#include "frame_source.h"
#include "shared_state.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <time.h>
#include <vector>

struct v4l2_ext_controls;

namespace camera_emulator {

// The time on `clock` in nanoseconds, and CLOCK_MONOTONIC in seconds.
std::uint64_t clock_nanoseconds(clockid_t clock);
double monotonic_seconds();

// The log fields of a call's outcome: "\"ok\": true", or its errno value and name.
std::string result_fields(int error);

// Appends one JSON object per line to the log file (if any).
class EventLog {
public:
    explicit EventLog(const std::string& path);
    ~EventLog();
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    // `fields` is the inside of a JSON object ("\"op\": \"open\", ..."); "t" is put first.
    void write(int device, const std::string& fields);

private:
    int fd_ = -1;
    std::mutex lock_;
    double start_ = 0.0;
};

// A camera as this process sees it. The fields from `values` to `interval` are a copy of the
// shared state, loaded and stored back by a DeviceGuard (which holds `lock` and the state file's
// flock); the rest is this process's own.
struct DeviceState {
    explicit DeviceState(const DeviceConfig& config);
    ~DeviceState();
    DeviceState(const DeviceState&) = delete;
    DeviceState& operator=(const DeviceState&) = delete;
    const DeviceConfig& config;
    std::mutex lock;
    SharedDevice* shared = nullptr; // the mapped state file
    int state_fd = -1;
    int events_fd = -1; // written to wake the processes watching this camera's events
    int wake_fd = -1; // this process's inotify watch of the events file (made at first need)
    std::uint64_t seen_events = 0; // the shared changes already handed to this process's opens
    std::array<int, control_count> values {};
    // The format, size and frame interval (100 ns units) set last, by any open.
    const PixelFormat* format = nullptr;
    Size size;
    std::uint32_t interval = 0;
    std::uint64_t owner = 0; // the open of this process that holds the stream (0: none here)
    // Opens held or under way, and when the device is awake: a camera is slow to open only when
    // nobody holds it (uvcvideo resumes it and starts its status pipe at the first open), and a
    // later open waits at most until the first one's wake-up has ended.
    int opens = 0;
    std::chrono::steady_clock::time_point awake_at {};

    int value(Control c) const { return values[static_cast<size_t>(c)]; }
    // Whether the camera is plugged in now (read without the lock: a plug or pull may follow at
    // any moment anyway), and whether an open of plug-in `generation` still reaches it.
    bool plugged() const;
    bool alive(std::uint32_t generation) const;
};

// A control event waiting for DQEVENT: what changed, and the control as it was then.
struct ControlEvent {
    unsigned id = 0;
    std::uint32_t changes = 0; // V4L2_EVENT_CTRL_CH_*
    int value = 0;
    std::uint32_t flags = 0;
    timespec when {};
};

struct Handle {
    std::uint64_t id = 0;
    int fd = -1; // the timerfd handed to the program
    std::uint32_t generation = 0; // the plug-in it was opened on: later ones find it dead
    int stream_fd = -1; // the stream lock, held (flock) while this open owns the stream
    int node_file = -1; // the node's stand-in, open while this open is (see node_stand_in)
    bool nonblocking = false;
    std::uint32_t priority = 2; // V4L2_PRIORITY_DEFAULT, as every open starts
    DeviceState* device = nullptr;
    std::mutex lock;
    // Control events: the subscribed controls and their V4L2_EVENT_SUB_FL_* flags, the events
    // not yet dequeued and the count of all queued. With the device's lock held.
    std::map<unsigned, std::uint32_t> subscriptions;
    std::deque<ControlEvent> events;
    std::uint32_t event_sequence = 0;

    int memfd = -1;
    std::uint8_t* mapping = nullptr;
    size_t mapping_size = 0;
    std::uint32_t count = 0;
    std::uint32_t image_size = 0;
    std::uint32_t buffer_stride = 0; // page-aligned distance between buffers
    // The format the buffers were made for, and the interval streaming runs at.
    std::uint32_t fourcc = 0;
    Size size;
    std::uint32_t interval = 0;
    // The interval the frames really come at: the negotiated one, or longer while automatic
    // exposure lowers the rate in dim light.
    std::uint32_t delivery_interval = 0;
    std::deque<std::uint32_t> queued;
    bool streaming = false;
    std::uint64_t delivered = 0; // frames handed out since this open
    std::uint64_t sequence = 0;
    // The camera's own work, so that a reader's CPU time can be told from it: the frame periods
    // that passed while streaming (read or not), and (in `frames`) the CPU time the frames took
    // to make, on the reader's thread or the camera's. Since this open.
    std::uint64_t produced = 0;
    double frames_logged_at = 0.0; // CLOCK_MONOTONIC seconds of the last "frames" line
    std::atomic<bool> unplugged { false };
    FrameSource frames;
};

class Emulator {
public:
    // Sets up or joins the run directory (the config's, else $CAMERA_EMULATOR_RUN_DIR, else a
    // temporary one of this process's own, removed at exit); throws std::runtime_error.
    explicit Emulator(Config config);
    ~Emulator();
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    const Config& config() const { return config_; }

    // open("/dev/videoN"): the new file descriptor, or -errno. `caller` names the library that
    // called open (logged, so tests can tell the V4L2 back end from another).
    int open_device(int index, int flags, const std::string& caller);
    bool owns(int fd) const;
    // The node number N (/dev/videoN) of an emulated camera's descriptor, or nothing.
    std::optional<int> device_of(int fd) const;
    // The descriptor's O_NONBLOCK as the program set it (open, fcntl): the descriptor itself is
    // always non-blocking inside. False for descriptors that are not emulated ones.
    bool nonblocking(int fd) const;
    void set_nonblocking(int fd, bool on);
    // Whether a control event waits on the descriptor (poll's POLLPRI, select's exceptional
    // condition: the timer descriptor has none of its own), and whether any open subscribed to
    // events at all (else there is nothing to look for).
    bool event_pending(int fd);
    // The descriptor a poll() waits on besides the camera's to learn of control events, plugs
    // and pulls from any process (readable then; drained by drain_wake), or -1.
    int wake_fd(int fd);
    static void drain_wake(int wake);
    // Whether the descriptor's camera was pulled out since it was opened (every call: ENODEV).
    bool gone(int fd) const;
    // The numbers N of the /dev/videoN plugged in now.
    std::vector<int> plugged_nodes() const;
    // The device shown as /dev/videoN now, or nothing.
    DeviceState* device_at_node(int node) const;
    const std::string& run_dir() const { return run_dir_; }
    bool events_subscribed() const { return subscribers_.load(std::memory_order_relaxed) > 0; }
    // Frees the open's state and closes its descriptor; false when the fd is not an emulated one.
    bool close_device(int fd);
    // 0 or an errno value.
    int ioctl(int fd, unsigned long request, void* arg);
    // mmap of a buffer: the address, or MAP_FAILED with *error set.
    void* map_buffer(
        void* address, size_t length, int prot, int flags, int fd, off_t offset, int* error);

    // The path to open instead of a sysfs path of the emulated devices (a copy of their part of
    // sysfs, see sysfs_tree.cpp), or nothing when the path lies elsewhere.
    std::optional<std::string> redirect_sysfs(const std::string& path) const;
    // The device index of "/dev/videoN", or nothing.
    static std::optional<int> device_index(const std::string& path);
    // The path to use instead of a path under /dev of the emulated nodes and udev's links
    // (/dev/videoN, /dev/v4l/...): its stand-in in the run directory, or nothing.
    std::optional<std::string> redirect_dev(const std::string& path) const;
    // The stand-in file of a plugged camera's node "/dev/videoN" in the run directory, or nothing.
    // Each open of the camera opens it too, and each close closes it, so that a watch of the node
    // (inotify) sees IN_OPEN and IN_CLOSE_WRITE or IN_CLOSE_NOWRITE as on a real device node.
    std::optional<std::string> node_stand_in(const std::string& path) const;
    // Removes a run directory of the process's own (at exit; opens of it fail afterwards).
    void remove_sysfs_tree();

    // Holds a camera for a change or a look: its lock in this process and its state file's
    // flock, with the shared state loaded (and the other processes' control changes handed to
    // this process's subscribed opens) and stored back at the end.
    class DeviceGuard {
    public:
        DeviceGuard(Emulator& emulator, DeviceState& device);
        ~DeviceGuard();
        DeviceGuard(const DeviceGuard&) = delete;
        DeviceGuard& operator=(const DeviceGuard&) = delete;

    private:
        DeviceState& device_;
    };

private:
    std::shared_ptr<Handle> handle(int fd) const;
    int control_ioctl(Handle& h, unsigned long request, void* arg);
    int ext_controls_ioctl(Handle& h, unsigned long request, v4l2_ext_controls* controls);
    // A control's value as G_CTRL reads it; with the device's lock held.
    static int current_value(const DeviceState& device, Control c);
    // Writes a checked value, logs it and sends the control events of the change to the opens
    // that subscribed (the writer `from` only if it asked for feedback); with the device's lock
    // held.
    void store_control(const Handle& from, Control c, int value, int requested);
    int event_ioctl(Handle& h, unsigned long request, void* arg);
    void queue_event(Handle& to, unsigned id, std::uint32_t changes);
    static void queue_event(Handle& to, const ControlEvent& event);
    // Hands the control changes other processes made since the last look to the subscribed
    // opens of this process; with the device held.
    void catch_up(DeviceState& device);
    // Takes the stream for an open, as the UVC driver does on format, input, rate and buffer
    // calls: false when another open, of any process, holds it. And gives it back.
    bool acquire(DeviceState& device, Handle& h);
    void release(DeviceState& device, Handle& h);
    // Whether the camera streams now, in any process; with the device held.
    bool stream_running(DeviceState& device, const Handle& h);
    // A stream starts on a camera that forgets or resets its values then: the firmware's change,
    // which sends no control event; with the device held.
    void stream_starting(DeviceState& device);
    // The V4L2 core's priority check: an open below the device's highest priority may not
    // change the device (EBUSY).
    bool may_change(const Handle& h) const;
    int priority_ioctl(Handle& h, unsigned long request, void* arg);
    int format_ioctl(Handle& h, unsigned long request, void* arg);
    int stream_ioctl(Handle& h, unsigned long request, void* arg);
    int dequeue(Handle& h, void* arg);
    int set_control(Handle& h, unsigned id, int requested, int* applied);
    void free_buffers(Handle& h);
    void arm_timer(Handle& h, bool on);
    // The interval frames come at now; with the open's lock held.
    std::uint32_t delivery_interval(const Handle& h);
    // Puts the next frame into buffer `index`: the bytes used.
    size_t render(Handle& h, std::uint32_t index);
    // Stops the frame timer, counting the periods that passed unread as produced.
    void stop_timer(Handle& h);
    // The log fields of the open's frame accounting ("produced", "delivered", "render_cpu_s");
    // with h.lock held.
    static std::string frame_fields(const Handle& h);

    Config config_;
    EventLog log_;
    std::map<int, std::unique_ptr<DeviceState>> devices_;
    mutable std::mutex handles_lock_;
    std::map<int, std::shared_ptr<Handle>> handles_;
    std::uint64_t next_id_ = 1;
    std::atomic<int> subscribers_ { 0 }; // opens with at least one event subscription
    // A bit per descriptor below 65536 that is an emulated camera's (set and cleared with
    // handles_lock_ held).
    std::array<std::atomic<std::uint64_t>, 1024> owned_bits_ {};
    void mark_owned(int fd, bool owned);
    std::string run_dir_;
    bool own_run_dir_ = false; // made for this process alone: removed at exit
    std::uint32_t origin_ = 0; // tells this emulator's changes in the shared ring from the others'
};

// UVC's rounding of an integer control: to the nearest step from the minimum, then clamped.
int round_and_clamp(const ControlConfig& control, int value);
// UVC's choice among a format's sizes for a requested size (the least area of difference, the
// first of equals).
const FrameSize& nearest_size(const PixelFormat& format, Size requested);

// The frame interval (100 ns units) of a V4L2 time per frame, saturating, as the UVC driver
// converts it (uvc_fraction_to_interval).
std::uint32_t interval_of_fraction(std::uint32_t numerator, std::uint32_t denominator);
// The offered interval the UVC driver takes for a requested one (uvc_try_frame_interval: the
// nearest, walking the list fastest first).
std::uint32_t nearest_interval(const FrameSize& frame, std::uint32_t interval);
// An interval as the UVC driver reports it: interval / 10^7 simplified by a continued fraction of
// at most 8 terms, stopping at a term of 333 or more (uvc_simplify_fraction): 333333 is 1/30,
// 1333333 is 2/15.
struct Fraction {
    std::uint32_t numerator = 0;
    std::uint32_t denominator = 0;
};
Fraction reported_interval(std::uint32_t interval);

// The buffer size and line length the UVC driver gives for a format at a size: packed YUYV two
// bytes a pixel, NV12 one luma byte a pixel per line; compressed formats report no line length
// and the camera's largest frame, two bytes a pixel.
std::uint32_t image_size_of(std::uint32_t fourcc, Size size);
std::uint32_t bytes_per_line_of(std::uint32_t fourcc, Size size);

}
