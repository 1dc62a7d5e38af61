/*
 * Emulates V4L2 cameras for programs that open /dev/video nodes. Each configured device has a
 * DeviceState backed by memory mapped from the run directory, so several processes see the same
 * plug state, format, interval and control values. An open yields a timerfd, and a Handle filed
 * under that number carries the per-open state; ioctl looks the handle up, checks that the camera
 * is still there and passes the request on by area. DeviceGuard brackets work on the shared state:
 * it loads on entry and stores on exit. Where a handle's lock and its device's lock are both
 * needed, the handle's comes first.
 */
#include "camera_model.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <random>
#include <stdexcept>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace camera_emulator {

namespace {

    // Raw system calls: inside the preloaded library the libc names lead back to the emulator.
    int sys_close(int fd) { return static_cast<int>(syscall(SYS_close, fd)); }
    void* sys_mmap(void* address, size_t length, int prot, int flags, int fd, off_t offset)
    {
        return reinterpret_cast<void*>(syscall(SYS_mmap, address, length, prot, flags, fd, offset));
    }
    int sys_open(const char* path, int flags, mode_t mode)
    {
        return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
    }

    // Names only the errors listed; others read "error" in the log, where result_fields still puts
    // the number beside them.
    const char* errno_name(int error)
    {
        switch (error) {
        case EACCES:
            return "EACCES";
        case EBUSY:
            return "EBUSY";
        case EINVAL:
            return "EINVAL";
        case ERANGE:
            return "ERANGE";
        case ENODEV:
            return "ENODEV";
        case ENOENT:
            return "ENOENT";
        case EAGAIN:
            return "EAGAIN";
        default:
            return "error";
        }
    }

    // Zeroes the whole field, then copies at most size - 1 bytes, so the text always ends in a
    // zero byte: a 32-byte field keeps 31 bytes of a longer name. size must be at least 1, or size
    // - 1 wraps around.
    void copy_name(std::uint8_t* target, size_t size, const std::string& text)
    {
        std::memset(target, 0, size);
        std::memcpy(target, text.data(), std::min(size - 1, text.size()));
    }

}

std::uint64_t clock_nanoseconds(clockid_t clock)
{
    timespec now {};
    clock_gettime(clock, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000U
        + static_cast<std::uint64_t>(now.tv_nsec);
}

// Returns JSON members without braces, to be joined to others and handed to EventLog::write, which
// adds the braces. ENOENT gives "ok": false, "errno": 2, "error": "ENOENT".
std::string result_fields(int error)
{
    if (error == 0)
        return "\"ok\": true";
    return "\"ok\": false, \"errno\": " + std::to_string(error) + ", \"error\": \""
        + errno_name(error) + "\"";
}

double monotonic_seconds() { return static_cast<double>(clock_nanoseconds(CLOCK_MONOTONIC)) / 1e9; }

// --- the log ---

EventLog::EventLog(const std::string& path)
    : start_(monotonic_seconds())
{
    // An empty path opens nothing, and a failed open is not reported: in both cases write sees a
    // negative descriptor and drops its lines.
    if (!path.empty())
        fd_ = sys_open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

EventLog::~EventLog()
{
    if (fd_ >= 0)
        sys_close(fd_);
}

// fields must already be valid JSON members, as nothing is escaped here. "t" counts from the
// creation of this log, while "clock" is the raw monotonic time, which allows lines of different
// processes to be put in order.
void EventLog::write(int device, const std::string& fields)
{
    if (fd_ < 0)
        return;
    char head[96];
    const double now = monotonic_seconds();
    std::snprintf(head, sizeof head, "{\"t\": %.6f, \"clock\": %.6f, \"device\": %d, ",
        now - start_, now, device);
    const std::string line = head + fields + "}\n";
    const std::scoped_lock guard(lock_);
    // One write per line, so lines of concurrent writers never mix (O_APPEND).
    [[maybe_unused]] const auto written = ::syscall(SYS_write, fd_, line.data(), line.size());
}

// --- rules of the UVC driver ---

int round_and_clamp(const ControlConfig& control, int value)
{
    // Rounds to the nearest step counted from min, not from 0; step must not be 0. With min 0 and
    // step 5, 12 gives (12 + 2) / 5 = 2 steps, so 10, and 13 gives 15. The 64-bit type keeps value
    // - min from overflowing.
    const long long offset = static_cast<long long>(value) - control.min;
    const long long steps = offset >= 0 ? (offset + control.step / 2) / control.step
                                        : -((-offset + control.step / 2) / control.step);
    const long long rounded = control.min + steps * control.step;
    // Clamping comes after rounding, so a max off the step grid can still be reached: with min 0,
    // max 10 and step 4, a value of 10 rounds to 12 and comes back as 10.
    return static_cast<int>(std::clamp<long long>(rounded, control.min, control.max));
}

namespace {

    // The area covered by just one of the two rectangles when they share a corner. For 640x480
    // against 800x600 the overlap is 307200, so the result is 307200 + 480000 - 614400 = 172800.
    long long size_difference(Size size, Size requested)
    {
        const long long overlap = static_cast<long long>(std::min(size.width, requested.width))
            * std::min(size.height, requested.height);
        return static_cast<long long>(size.width) * size.height
            + static_cast<long long>(requested.width) * requested.height - 2 * overlap;
    }

}

// Needs at least one size in the format. On a tie the size listed first wins, because only a
// strictly smaller difference replaces the best. The reference points into the format and lives as
// long as it does.
const FrameSize& nearest_size(const PixelFormat& format, Size requested)
{
    const FrameSize* best = &format.sizes.front();
    long long best_difference = -1;
    for (const FrameSize& frame : format.sizes) {
        const long long difference = size_difference(frame.size, requested);
        if (best_difference < 0 || difference < best_difference) {
            best = &frame;
            best_difference = difference;
        }
    }
    return *best;
}

// Turns a fraction of a second into units of 100 ns, so 1/30 gives 10000000 / 30 = 333333. A zero
// denominator, or a quotient of 429 seconds or more, gives the largest 32-bit value.
std::uint32_t interval_of_fraction(std::uint32_t numerator, std::uint32_t denominator)
{
    constexpr std::uint32_t most = 0xFFFFFFFFU;
    if (denominator == 0 || numerator / denominator >= most / 10000000U)
        return most;
    std::uint32_t multiplier = 10000000U;
    // Halves both factors until the product fits 32 bits, at the price of some precision. For
    // 1001/30000 two rounds leave 2500000 and 7500, and 1001 * 2500000 / 7500 = 333666. Halving
    // can bring a small denominator down to 0, which the return line tests before dividing.
    while (numerator > most / multiplier) {
        multiplier /= 2;
        denominator /= 2;
    }
    return denominator ? numerator * multiplier / denominator : 0;
}

// Relies on intervals being sorted and not empty: it stops as soon as the distance grows and takes
// the entry before. For 450000 among 333333, 400000 and 666666 the distances are 116667, 50000 and
// 216666, so 400000 is returned. Equal distances go on to the later entry.
std::uint32_t nearest_interval(const FrameSize& frame, std::uint32_t interval)
{
    std::uint32_t best = 0xFFFFFFFFU;
    size_t i = 0;
    for (; i < frame.intervals.size(); ++i) {
        const std::uint32_t offered = frame.intervals[i];
        const std::uint32_t distance = interval > offered ? interval - offered : offered - interval;
        if (distance > best)
            break;
        best = distance;
    }
    return frame.intervals[i - 1];
}

// Reduces interval / 10000000 to a short fraction through its continued fraction, cut at the first
// large term. 333333 yields the terms 0, 30 and 33333; the last is dropped, and 0 and 30 rebuild
// to 1/30 instead of 333333/10000000.
Fraction reported_interval(std::uint32_t interval)
{
    constexpr unsigned terms = 8;
    constexpr std::uint32_t threshold = 333;
    std::uint32_t an[terms] {};
    std::uint32_t x = interval;
    std::uint32_t y = 10000000U;
    unsigned n = 0;
    for (; n < terms && y != 0; ++n) {
        an[n] = x / y;
        if (an[n] >= threshold) {
            // A large term among the first two is kept, since the value itself would be lost
            // without it: 10000 yields 0 and 1000, which must become 1/1000 and not 0.
            if (n < 2)
                ++n;
            break;
        }
        const std::uint32_t r = x - an[n] * y;
        x = y;
        y = r;
    }
    // Folds the terms from the last to the first, with y as numerator and x as denominator at the
    // end. For 0 and 30, y/x goes from 1/0 to 30/1 and then to 1/30.
    x = 0;
    y = 1;
    for (unsigned i = n; i > 0; --i) {
        const std::uint32_t r = y;
        y = an[i - 1] * y + x;
        x = r;
    }
    return { y, x };
}

// NV12 takes one and a half bytes per pixel, so 640x480 needs 460800 bytes. Every other format
// gets two bytes per pixel, 614400 for that size.
std::uint32_t image_size_of(std::uint32_t fourcc, Size size)
{
    const auto pixels
        = static_cast<std::uint32_t>(size.width) * static_cast<std::uint32_t>(size.height);
    return fourcc == fourcc_nv12 ? pixels * 3 / 2 : pixels * 2;
}

// For NV12 this is the line of the luma plane, one byte per pixel. Formats other than YUYV and
// NV12 report 0.
std::uint32_t bytes_per_line_of(std::uint32_t fourcc, Size size)
{
    const auto width = static_cast<std::uint32_t>(size.width);
    if (fourcc == fourcc_yuyv)
        return width * 2;
    return fourcc == fourcc_nv12 ? width : 0;
}

DeviceState::~DeviceState()
{
    // The mapping can be missing here: the Emulator constructor throws when it fails, and the
    // half-built state is then destroyed.
    if (shared != nullptr)
        syscall(SYS_munmap, shared, sizeof(SharedDevice));
    for (const int fd : { state_fd, events_fd, wake_fd })
        if (fd >= 0)
            sys_close(fd);
}

bool DeviceState::plugged() const
{
    return __atomic_load_n(&shared->plugged, __ATOMIC_ACQUIRE) != 0;
}

// A handle keeps the generation it read when it was opened. Comparing it as well as the plug state
// keeps an old handle dead after the camera has come back under a new generation.
bool DeviceState::alive(std::uint32_t generation) const
{
    return plugged() && __atomic_load_n(&shared->generation, __ATOMIC_ACQUIRE) == generation;
}

// Starts from the first format, its first size and that size's first interval, so none of these
// lists may be empty. format points into device_config, which must therefore outlive this object.
DeviceState::DeviceState(const DeviceConfig& device_config)
    : config(device_config)
    , format(&device_config.formats.front())
    , size(format->sizes.front().size)
    , interval(format->sizes.front().intervals.front())
{
    // A value set in the configuration wins over the control's default. These are this process's
    // copies; DeviceGuard replaces them with the shared ones.
    for (int i = 0; i < control_count; ++i)
        values[static_cast<size_t>(i)] = config.controls[static_cast<size_t>(i)].value.value_or(
            config.controls[static_cast<size_t>(i)].def);
}

// --- the emulator ---

Emulator::Emulator(Config config)
    : config_(std::move(config))
    , log_(config_.log)
{
    origin_ = std::random_device()() | 1; // never 0, the mark of an empty slot
    run_dir_ = config_.run_dir;
    // The run directory comes from the configuration, else from the environment, else a fresh one
    // is made. Processes must use the same directory to share their cameras.
    if (run_dir_.empty())
        if (const char* dir = std::getenv("CAMERA_EMULATOR_RUN_DIR"); dir != nullptr)
            run_dir_ = dir;
    if (run_dir_.empty()) {
        // mkdtemp writes the final name into this array, so it must be writable and not a string
        // literal.
        char pattern[] = "/tmp/camera-emulator-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            throw std::runtime_error("cannot make a run directory in /tmp");
        run_dir_ = pattern;
        own_run_dir_ = true;
    }
    // The directory has to be prepared before the loop, which opens the state and event files
    // inside it.
    prepare_run_dir(run_dir_, config_);
    for (const auto& device : config_.devices) {
        auto state = std::make_unique<DeviceState>(device);
        state->shared = map_shared_device(run_dir_, device.index, &state->state_fd);
        if (state->shared == nullptr)
            throw std::runtime_error("cannot map " + state_path(run_dir_, device.index)
                + " (a run directory of another config or version?)");
        // O_CREAT makes sure the file exists by the time wake_fd puts an inotify watch on it.
        state->events_fd = sys_open(
            events_path(run_dir_, device.index).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        // Starting at the current sequence number leaves out events from before this process
        // joined.
        state->seen_events = state->shared->event_sequence;
        devices_[device.index] = std::move(state);
    }
}

// Reads the node numbers from shared memory, as they need not equal the indexes that key devices_.
// That is also why the result is sorted here.
std::vector<int> Emulator::plugged_nodes() const
{
    std::vector<int> nodes;
    for (const auto& [index, device] : devices_)
        if (device->plugged())
            nodes.push_back(__atomic_load_n(&device->shared->node, __ATOMIC_ACQUIRE));
    std::sort(nodes.begin(), nodes.end());
    return nodes;
}

// Redirects the listing of /dev and the /dev/v4l tree into the run directory. The character after
// the prefix is tested so that /dev/v4l/by-id is redirected while /dev/v4l2 is not. Paths of
// single video nodes go through node_stand_in instead.
std::optional<std::string> Emulator::redirect_dev(const std::string& path) const
{
    if (path == "/dev" || path == "/dev/")
        return run_dir_ + "/dev";
    if (path.compare(0, 8, "/dev/v4l") == 0 && (path.size() == 8 || path[8] == '/'))
        return run_dir_ + path;
    return std::nullopt;
}

std::optional<std::string> Emulator::node_stand_in(const std::string& path) const
{
    const auto node = device_index(path);
    if (!node || device_at_node(*node) == nullptr)
        return std::nullopt;
    return run_dir_ + "/dev/video" + std::to_string(*node);
}

// --- the state shared between processes ---

Emulator::DeviceGuard::DeviceGuard(Emulator& emulator, DeviceState& device)
    : device_(device)
{
    // The thread lock comes first because flock belongs to the open file: threads of this process
    // share state_fd and would not shut each other out with flock alone.
    device.lock.lock();
    while (flock(device.state_fd, LOCK_EX) != 0 && errno == EINTR) { }
    const SharedDevice& shared = *device.shared;
    for (int i = 0; i < control_count; ++i)
        device.values[static_cast<size_t>(i)] = shared.values[i];
    // The shared format and size are taken over only if this configuration offers them both.
    // Otherwise the process keeps its own format, size and interval.
    const PixelFormat* format = device.config.format(shared.fourcc);
    const Size size { shared.width, shared.height };
    if (format != nullptr && format->find(size) != nullptr) {
        device.format = format;
        device.size = size;
        device.interval = shared.interval;
    }
    emulator.catch_up(device);
}

// Code under the guard must change device.values, format, size and interval, not their shared
// twins, which are overwritten here. The store comes before the unlock, since the next process
// loads the state as soon as it gets the flock.
Emulator::DeviceGuard::~DeviceGuard()
{
    SharedDevice& shared = *device_.shared;
    for (int i = 0; i < control_count; ++i)
        shared.values[i] = device_.values[static_cast<size_t>(i)];
    shared.fourcc = device_.format->fourcc;
    shared.width = device_.size.width;
    shared.height = device_.size.height;
    shared.interval = device_.interval;
    flock(device_.state_fd, LOCK_UN);
    device_.lock.unlock();
}

// Makes the handle the only streamer of its device, and succeeds again if it already is. owner
// settles it among the handles of this process, with 0 for nobody; the file lock settles it
// between processes. The caller must hold the device's lock, as owner is read and written without
// one here.
bool Emulator::acquire(DeviceState& device, Handle& h)
{
    if (device.owner == h.id && h.stream_fd >= 0)
        return true;
    if (device.owner != 0)
        return false;
    // Another process's open holds the stream while it holds the lock of this plug-in's stream.
    const int fd = sys_open(stream_lock_path(run_dir_, device.config.index, h.generation).c_str(),
        O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // LOCK_NB makes a taken stream an immediate refusal rather than a wait. The lock lasts only
    // while this descriptor is open, so it is kept in the handle until release.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        sys_close(fd);
        return false;
    }
    h.stream_fd = fd;
    device.owner = h.id;
    return true;
}

bool Emulator::stream_running(DeviceState& device, const Handle& h)
{
    if (__atomic_load_n(&device.shared->streaming, __ATOMIC_ACQUIRE) == 0)
        return false;
    if (device.owner != 0)
        return true;
    // Streaming in another process, or set by one that died streaming: then nobody holds the
    // stream lock any more.
    const int fd = sys_open(stream_lock_path(run_dir_, device.config.index, h.generation).c_str(),
        O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // Failing to get a shared lock means that somebody holds the exclusive one from acquire. A
    // shared lock is used so that two processes asking at once do not take each other for a
    // stream. Closing the descriptor drops it again.
    const bool held = flock(fd, LOCK_SH | LOCK_NB) != 0;
    sys_close(fd);
    return held;
}

// Must run under a DeviceGuard, whose destructor carries the new values to the other processes. In
// the "defaults" case the controls return to their configured values; in the other they return to
// held. If held is 100 and 150 was written since, the stream starts with 100.
void Emulator::stream_starting(DeviceState& device)
{
    SharedDevice& shared = *device.shared;
    const DeviceConfig& config = device.config;
    if (config.controls_at_stream_start == StreamStartControls::kept)
        return;
    for (int i = 0; i < control_count; ++i) {
        const ControlConfig& control = config.controls[static_cast<size_t>(i)];
        device.values[static_cast<size_t>(i)]
            = config.controls_at_stream_start == StreamStartControls::defaults
            ? control.value.value_or(control.def)
            : shared.held[i];
        shared.held[i] = device.values[static_cast<size_t>(i)];
    }
    log_.write(config.index,
        std::string("\"op\": \"controls_at_stream_start\", \"kind\": \"")
            + (config.controls_at_stream_start == StreamStartControls::defaults
                    ? "defaults"
                    : "idle_writes_lost")
            + "\"");
}

// Also works for a handle that never streamed: owner is cleared only if it is this handle's, and a
// negative descriptor is left alone. Needs the device's lock, like acquire.
void Emulator::release(DeviceState& device, Handle& h)
{
    if (device.owner == h.id)
        device.owner = 0;
    if (h.stream_fd >= 0)
        sys_close(h.stream_fd); // the flock goes with its last descriptor
    h.stream_fd = -1;
}

// False for a descriptor that is not ours, so a caller cannot tell that case from a live camera.
bool Emulator::gone(int fd) const
{
    const auto h = handle(fd);
    return h && (h->unplugged || !h->device->alive(h->generation));
}

DeviceState* Emulator::device_at_node(int node) const
{
    for (const auto& [index, device] : devices_)
        if (device->plugged() && __atomic_load_n(&device->shared->node, __ATOMIC_ACQUIRE) == node)
            return device.get();
    return nullptr;
}

// Returns one inotify descriptor per device, made at the first request and shared by its handles.
// The caller must not close it; DeviceState does. The device's lock keeps two threads from making
// one each.
int Emulator::wake_fd(int fd)
{
    const auto h = handle(fd);
    if (!h)
        return -1;
    DeviceState& device = *h->device;
    const std::scoped_lock guard(device.lock);
    if (device.wake_fd < 0) {
        const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (watch < 0)
            return -1;
        if (syscall(SYS_inotify_add_watch, watch,
                events_path(run_dir_, device.config.index).c_str(), IN_MODIFY | IN_ATTRIB)
            < 0) {
            sys_close(watch);
            return -1;
        }
        device.wake_fd = watch;
    }
    return device.wake_fd;
}

void Emulator::drain_wake(int wake)
{
    alignas(inotify_event) char events[4096];
    // Stops when the read fails because nothing is left, which needs the descriptor to be
    // non-blocking, as wake_fd makes it. What the events say is discarded.
    while (syscall(SYS_read, wake, events, sizeof events) > 0) { }
}

// Takes no lock, so no other thread may be using the emulator by now.
Emulator::~Emulator()
{
    for (auto& [fd, h] : handles_) {
        free_buffers(*h);
        if (h->node_file >= 0)
            sys_close(h->node_file);
        sys_close(fd);
    }
    remove_sysfs_tree();
}

// Accepts one to three decimal digits after the prefix: /dev/video12 gives 1 * 10 + 2 = 12, while
// /dev/video and /dev/video1234 give nothing. The length limit also keeps index from overflowing.
std::optional<int> Emulator::device_index(const std::string& path)
{
    static const std::string prefix = "/dev/video";
    if (path.compare(0, prefix.size(), prefix) != 0 || path.size() == prefix.size()
        || path.size() > prefix.size() + 3)
        return std::nullopt;
    int index = 0;
    for (size_t i = prefix.size(); i < path.size(); ++i) {
        if (path[i] < '0' || path[i] > '9')
            return std::nullopt;
        index = index * 10 + (path[i] - '0');
    }
    return index;
}

// Returns the new descriptor or a negated errno, whereas ioctl returns errno values as positive
// numbers. Refused opens are logged too, under the node number when no camera is there.
int Emulator::open_device(int node, int flags, const std::string& caller)
{
    DeviceState* plugged = device_at_node(node);
    const int index = plugged ? plugged->config.index : node;
    const std::string where = "\"op\": \"open\", \"caller\": \"" + caller + "\", ";
    // A node the camera list lacks, or whose camera was pulled out, is not there.
    if (plugged == nullptr) {
        log_.write(index, where + result_fields(ENOENT));
        return -ENOENT;
    }
    if (plugged->config.refuse_open) {
        log_.write(index, where + result_fields(EACCES));
        return -EACCES;
    }
    DeviceState& device = *plugged;
    // Read before the wait below: if the camera is replugged meanwhile, the handle carries the old
    // generation and counts as gone.
    const std::uint32_t generation = __atomic_load_n(&device.shared->generation, __ATOMIC_ACQUIRE);
    std::chrono::steady_clock::time_point awake;
    {
        const std::scoped_lock guard(device.lock);
        // Only the first open starts the delay, and later ones wait for what remains: with 300 ms,
        // an open that comes 100 ms later sleeps 200 ms. Once all opens are closed, the next one
        // pays the full delay again.
        if (device.opens++ == 0)
            device.awake_at = std::chrono::steady_clock::now()
                + std::chrono::milliseconds(device.config.open_delay_ms);
        awake = device.awake_at;
    }
    // Only the calling thread waits: opens of other devices, or from other threads, go on.
    std::this_thread::sleep_until(awake);
    // A timerfd gives the program a real descriptor number that poll accepts. It is always
    // non-blocking itself; what the caller asked for is kept in the handle.
    const int fd
        = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | ((flags & O_CLOEXEC) ? TFD_CLOEXEC : 0));
    if (fd < 0) {
        // Saved at once, because locking and logging may change errno.
        const int error = errno;
        {
            const std::scoped_lock guard(device.lock);
            --device.opens;
        }
        log_.write(index, where + result_fields(error));
        return -error;
    }
    auto h = std::make_shared<Handle>();
    h->fd = fd;
    // Only the access mode is taken from the caller's flags. A failure is tolerated: it leaves a
    // negative value, which the closing code skips.
    h->node_file = sys_open((run_dir_ + "/dev/video" + std::to_string(node)).c_str(),
        (flags & O_ACCMODE) | O_CLOEXEC | O_NOCTTY, 0);
    h->nonblocking = (flags & O_NONBLOCK) != 0;
    h->device = &device;
    h->generation = generation;
    {
        const std::scoped_lock guard(handles_lock_);
        h->id = next_id_++;
        handles_[fd] = h;
        // Set under the same lock as the map entry, so that the bit and the map change together.
        mark_owned(fd, true);
    }
    log_.write(index, where + "\"fd\": " + std::to_string(fd) + ", " + result_fields(0));
    return fd;
}

// The returned shared pointer keeps the Handle alive even if another thread closes the descriptor
// meanwhile.
std::shared_ptr<Handle> Emulator::handle(int fd) const
{
    const std::scoped_lock guard(handles_lock_);
    const auto found = handles_.find(fd);
    return found == handles_.end() ? nullptr : found->second;
}

// The preloaded wrappers ask this of every descriptor a read, close, ioctl or poll names: a bit per
// descriptor answers "no" without taking the lock.
bool Emulator::owns(int fd) const
{
    if (fd < 0)
        return false;
    // Descriptor 70 is bit 6 of word 1. Numbers beyond the table have no bit and always go to the
    // map, which also has the last word when the bit is set.
    if (static_cast<size_t>(fd) < owned_bits_.size() * 64
        && (owned_bits_[static_cast<size_t>(fd) / 64].load(std::memory_order_acquire)
               & (std::uint64_t { 1 } << (fd % 64)))
            == 0)
        return false;
    return handle(fd) != nullptr;
}

// The words are atomic because owns reads them without the lock; fetch_or and fetch_and leave the
// other 63 descriptors of the word untouched.
void Emulator::mark_owned(int fd, bool owned)
{
    if (fd < 0 || static_cast<size_t>(fd) >= owned_bits_.size() * 64)
        return;
    const std::uint64_t bit = std::uint64_t { 1 } << (fd % 64);
    auto& word = owned_bits_[static_cast<size_t>(fd) / 64];
    if (owned)
        word.fetch_or(bit, std::memory_order_release);
    else
        word.fetch_and(~bit, std::memory_order_release);
}

// Gives the node number the camera has now, not its index in the configuration.
std::optional<int> Emulator::device_of(int fd) const
{
    const auto h = handle(fd);
    return h ? std::optional<int>(__atomic_load_n(&h->device->shared->node, __ATOMIC_ACQUIRE))
             : std::nullopt;
}

bool Emulator::nonblocking(int fd) const
{
    const auto h = handle(fd);
    if (!h)
        return false;
    const std::scoped_lock guard(h->lock);
    return h->nonblocking;
}

void Emulator::set_nonblocking(int fd, bool on)
{
    if (const auto h = handle(fd)) {
        const std::scoped_lock guard(h->lock);
        h->nonblocking = on;
    }
}

// The map entry goes first, so of two closes of one descriptor just one does the work and the
// other returns false. The descriptor itself is closed last: the kernel may hand its number to a
// new open at once, whose handle would then collide with the old entry.
bool Emulator::close_device(int fd)
{
    std::shared_ptr<Handle> h;
    std::string frames;
    {
        const std::scoped_lock guard(handles_lock_);
        const auto found = handles_.find(fd);
        if (found == handles_.end())
            return false;
        h = found->second;
        handles_.erase(found);
        mark_owned(fd, false);
    }
    {
        const std::scoped_lock guard(h->lock);
        if (h->streaming) {
            stop_timer(*h);
            log_.write(h->device->config.index,
                "\"op\": \"streamoff\", \"reason\": \"close\", " + frame_fields(*h) + ", "
                    + result_fields(0));
        }
        const bool was_streaming = h->streaming;
        h->streaming = false;
        free_buffers(*h);
        if (h->node_file >= 0)
            sys_close(h->node_file);
        h->node_file = -1;
        const std::scoped_lock device_guard(h->device->lock);
        // Only the owner may clear the shared flag, and it must do so before release gives up the
        // stream lock. Otherwise another process could start streaming in between and have its
        // flag wiped.
        if (was_streaming && h->device->owner == h->id)
            __atomic_store_n(&h->device->shared->streaming, 0, __ATOMIC_RELEASE);
        --h->device->opens;
        // subscribers_ counts handles with at least one subscription, not the subscriptions
        // themselves.
        if (!h->subscriptions.empty())
            subscribers_.fetch_sub(1, std::memory_order_relaxed);
        release(*h->device, *h);
        frames = frame_fields(*h);
    }
    log_.write(h->device->config.index,
        "\"op\": \"close\", \"fd\": " + std::to_string(fd) + ", " + frames + ", "
            + result_fields(0));
    sys_close(fd);
    return true;
}

void* Emulator::map_buffer(
    void* address, size_t length, int prot, int flags, int fd, off_t offset, int* error)
{
    const auto h = handle(fd);
    if (!h) {
        *error = EBADF;
        return MAP_FAILED;
    }
    const std::scoped_lock guard(h->lock);
    // All buffers lie in one memory file, each at a multiple of buffer_stride: with a stride of
    // 614400, offset 614400 is the second buffer and 1000 is refused. The memfd test comes first
    // so that the stride is used only once buffers exist, and the sign test precedes the unsigned
    // conversion.
    if (h->memfd < 0 || offset < 0 || static_cast<size_t>(offset) + length > h->mapping_size
        || offset % h->buffer_stride != 0) {
        *error = EINVAL;
        return MAP_FAILED;
    }
    void* mapped = sys_mmap(address, length, prot, flags, h->memfd, offset);
    const long result = reinterpret_cast<long>(mapped);
    if (result < 0 && result > -4096) {
        *error = static_cast<int>(-result);
        return MAP_FAILED;
    }
    return mapped;
}

namespace {

    enum class Area { none, capability, priority, controls, formats, buffers, dequeue };

    // Which part of the driver answers a request; none for requests the UVC driver does not know
    // (ENOTTY, whatever their argument).
    Area area_of(unsigned long request)
    {
        switch (request) {
        case VIDIOC_QUERYCAP:
            return Area::capability;
        case VIDIOC_G_PRIORITY:
        case VIDIOC_S_PRIORITY:
            return Area::priority;
        case VIDIOC_QUERYCTRL:
        case VIDIOC_QUERY_EXT_CTRL:
        case VIDIOC_QUERYMENU:
        case VIDIOC_G_CTRL:
        case VIDIOC_S_CTRL:
        case VIDIOC_G_EXT_CTRLS:
        case VIDIOC_S_EXT_CTRLS:
        case VIDIOC_TRY_EXT_CTRLS:
        case VIDIOC_SUBSCRIBE_EVENT:
        case VIDIOC_UNSUBSCRIBE_EVENT:
        case VIDIOC_DQEVENT:
            return Area::controls;
        case VIDIOC_ENUM_FMT:
        case VIDIOC_G_FMT:
        case VIDIOC_S_FMT:
        case VIDIOC_TRY_FMT:
        case VIDIOC_ENUM_FRAMESIZES:
        case VIDIOC_ENUM_FRAMEINTERVALS:
        case VIDIOC_G_PARM:
        case VIDIOC_S_PARM:
        case VIDIOC_G_INPUT:
        case VIDIOC_S_INPUT:
        case VIDIOC_ENUMINPUT:
            return Area::formats;
        case VIDIOC_REQBUFS:
        case VIDIOC_QUERYBUF:
        case VIDIOC_QBUF:
        case VIDIOC_STREAMON:
        case VIDIOC_STREAMOFF:
            return Area::buffers;
        case VIDIOC_DQBUF:
            return Area::dequeue;
        default:
            return Area::none;
        }
    }

    // The calls that change the device, which the V4L2 core refuses to an open below the highest
    // priority (INFO_FL_PRIO).
    bool needs_priority(unsigned long request)
    {
        return request == VIDIOC_S_FMT || request == VIDIOC_S_PARM || request == VIDIOC_S_INPUT
            || request == VIDIOC_REQBUFS || request == VIDIOC_STREAMON
            || request == VIDIOC_STREAMOFF;
    }

}

// Returns 0 or an errno value. The order of the checks decides which error a caller sees: an
// unknown request gives ENOTTY even with a null argument or an unplugged camera, and ENODEV comes
// before EBUSY.
int Emulator::ioctl(int fd, unsigned long request, void* arg)
{
    const auto h = handle(fd);
    if (!h)
        return ENOTTY;
    const Area area = area_of(request);
    if (area == Area::none)
        return ENOTTY;
    if (arg == nullptr)
        return EFAULT;
    const DeviceConfig& config = h->device->config;
    // A camera pulled out answers nothing any more (uvcvideo's disconnect).
    if (h->unplugged || !h->device->alive(h->generation))
        return ENODEV;
    if (needs_priority(request) && !may_change(*h))
        return EBUSY;
    switch (area) {
    case Area::capability: {
        auto* cap = static_cast<v4l2_capability*>(arg);
        std::memset(cap, 0, sizeof *cap);
        copy_name(cap->driver, sizeof cap->driver, "uvcvideo");
        copy_name(cap->card, sizeof cap->card, config.name);
        // Two neighbouring indexes share one bus address: 0 and 1 both end in 1, 2 and 3 both end
        // in 2. Their nodes thus look like parts of the same USB device.
        copy_name(cap->bus_info, sizeof cap->bus_info,
            "usb-0000:00:14.0-" + std::to_string(config.index / 2 + 1));
        cap->version = 0x060100;
        // device_caps describes this node alone, capabilities the whole device, which is why the
        // latter lists both video and metadata capture.
        cap->device_caps = (config.metadata_node ? V4L2_CAP_META_CAPTURE : V4L2_CAP_VIDEO_CAPTURE)
            | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT;
        cap->capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING
            | V4L2_CAP_EXT_PIX_FORMAT | V4L2_CAP_DEVICE_CAPS;
        return 0;
    }
    case Area::priority:
        return priority_ioctl(*h, request, arg);
    case Area::controls:
        // The metadata node has no controls.
        if (config.metadata_node)
            return ENOTTY;
        return control_ioctl(*h, request, arg);
    case Area::formats:
        return format_ioctl(*h, request, arg);
    case Area::buffers:
        return stream_ioctl(*h, request, arg);
    default:
        return dequeue(*h, arg);
    }
}

// --- priorities (v4l2-prio: every open has one, the device's is the highest of its opens) ---

bool Emulator::may_change(const Handle& h) const
{
    const std::scoped_lock guard(handles_lock_);
    for (const auto& [fd, other] : handles_)
        if (other->device == h.device && other->priority > h.priority)
            return false;
    return true;
}

int Emulator::priority_ioctl(Handle& h, unsigned long request, void* arg)
{
    auto* priority = static_cast<std::uint32_t*>(arg);
    if (request == VIDIOC_G_PRIORITY) {
        const std::scoped_lock guard(handles_lock_);
        std::uint32_t highest = V4L2_PRIORITY_UNSET;
        for (const auto& [fd, other] : handles_)
            if (other->device == h.device)
                highest = std::max(highest, other->priority);
        *priority = highest;
        return 0;
    }
    // Rejects V4L2_PRIORITY_UNSET as well as values above the highest one.
    if (*priority < V4L2_PRIORITY_BACKGROUND || *priority > V4L2_PRIORITY_RECORD)
        return EINVAL;
    // A handle below another cannot raise itself past it: while one open has V4L2_PRIORITY_RECORD,
    // an interactive one gets EBUSY. The lock is taken only afterwards, because may_change needs
    // it too.
    if (!may_change(h))
        return EBUSY;
    const std::scoped_lock guard(handles_lock_);
    h.priority = *priority;
    return 0;
}

}
