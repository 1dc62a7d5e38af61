#pragma once

// What the processes that run one config share about their cameras, in the run directory:
//
//   lock                    held while the directory is set up and while a camera is plugged
//                           in or pulled out
//   videoI.state            camera I's state (SharedDevice, mapped by every process), locked
//                           with flock while a process reads or changes it
//   videoI.stream.G         the stream lock of camera I's plug-in G: the open that owns the
//                           stream holds it (flock), and the kernel lets it go when that
//                           process dies
//   videoI.events           written after each control change and each plug or pull: every
//                           process watches it with inotify, which wakes a poll() for events
//   dev/, sys/              the nodes, udev's links and sysfs as the plugged cameras show them
//
// I is the device's index in the config; while plugged it shows as /dev/videoN, N its `node`.

#include "config.h"

#include <cstdint>
#include <optional>
#include <string>

namespace camera_emulator {

// A control change in the shared ring of a camera's recent changes.
struct SharedEvent {
    std::uint64_t sequence = 0;
    std::uint32_t id = 0;
    std::uint32_t changes = 0;
    std::int32_t value = 0;
    std::uint32_t flags = 0;
    std::uint32_t origin = 0; // the writing emulator (one per process)
    std::int32_t unused = 0;
    std::int64_t seconds = 0; // CLOCK_MONOTONIC
    std::int64_t nanoseconds = 0;
};

constexpr std::uint32_t shared_magic = 0x56454332; // a layout version
constexpr int shared_event_slots = 64;

struct SharedDevice {
    std::uint32_t magic = 0;
    std::uint32_t plugged = 0;
    std::uint32_t generation = 0; // counts plug-ins: the descriptors of an older one are dead
    std::int32_t node = 0;
    std::int32_t values[control_count] {};
    // The values the camera's firmware keeps through a stream start when it forgets the values
    // written while it was idle (StreamStartControls::idle_writes_lost): those of plug-in, and of
    // every write made while it streamed.
    std::int32_t held[control_count] {};
    // A stream runs (set at STREAMON, cleared at STREAMOFF and at the owner's close; one the
    // owner's death left set counts only while the stream lock is held).
    std::uint32_t streaming = 0;
    std::uint32_t fourcc = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint32_t interval = 0;
    std::uint64_t event_sequence = 0; // changes so far; the last shared_event_slots are kept
    SharedEvent events[shared_event_slots];
};

std::string state_path(const std::string& run_dir, int index);
std::string events_path(const std::string& run_dir, int index);
std::string stream_lock_path(const std::string& run_dir, int index, std::uint32_t generation);

// Holds an flock on a descriptor for its lifetime.
class FileLock {
public:
    explicit FileLock(int fd);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_;
};

// Opens the run directory's lock (made if missing): a descriptor to hold a FileLock on.
int open_run_lock(const std::string& run_dir);

// Makes the run directory and, the first time, each camera's state at its defaults and the
// entries of the cameras plugged in from the start. Throws std::runtime_error when it cannot.
void prepare_run_dir(const std::string& run_dir, const Config& config);

// Maps a camera's state (read and written under a FileLock on *fd).
SharedDevice* map_shared_device(const std::string& run_dir, int index, int* fd);

// A camera's state as a fresh plug-in leaves it: controls and format at their defaults.
void reset_to_defaults(SharedDevice& shared, const DeviceConfig& device);

// Plugs camera `index` in (as /dev/video`node`, else its index) or pulls it out, with the other
// node of the same USB device (its metadata node). Wakes every process watching. An error text,
// or nothing.
std::optional<std::string> plug_camera(const std::string& run_dir, const Config& config, int index,
    bool plug, std::optional<int> node);

}
