#pragma once

// Two watchers, each a thread of its own that waits on the kernel and never polls on a timer:
// one for the control changes of an open camera, one for cameras plugged in and pulled out.
//
// Who owns what: the watcher object owns its thread, its descriptors and a wake-up descriptor.
// Its destructor writes the wake-up, joins the thread and closes the descriptors, so once it has
// returned no callback runs. The thread touches nothing but those descriptors and its callbacks;
// the callbacks run on the watcher's thread and must only hand their news over (the application
// posts it to the UI thread through its PostGate, as the frame loop does).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace varnolde {

// A control's new value, as the driver reported it (its own units).
struct ControlChange {
    std::uint32_t v4l2_id = 0;
    std::int64_t value = 0;
    bool operator==(const ControlChange&) const = default;
};

class ControlEventWatcher {
public:
    using Changed = std::function<void(ControlChange)>;
    using Gone = std::function<void()>;

    // Subscribes on a descriptor of its own to the value changes of `ids` on the camera at
    // capture index `cam_index` (V4L2_EVENT_CTRL) and calls `changed` with each one that another
    // descriptor made, in order; `gone` once, should the camera go away. Null when the camera
    // cannot be opened or takes none of the subscriptions (and on platforms other than Linux).
    static std::unique_ptr<ControlEventWatcher> start(
        int cam_index, const std::vector<std::uint32_t>& ids, Changed changed, Gone gone);
    ~ControlEventWatcher();
    ControlEventWatcher(const ControlEventWatcher&) = delete;
    ControlEventWatcher& operator=(const ControlEventWatcher&) = delete;

private:
    struct State;
    explicit ControlEventWatcher(std::unique_ptr<State> state);
    std::unique_ptr<State> _state;
};

class DeviceWatcher {
public:
    // Watches the directory `dir` (/dev) with inotify and calls `changed` whenever an entry named
    // video* is created, removed or has its attributes changed (udev sets a new node's owner and
    // mode just after it appears). Null when the directory cannot be watched.
    static std::unique_ptr<DeviceWatcher> start(
        const std::string& dir, std::function<void()> changed);
    ~DeviceWatcher();
    DeviceWatcher(const DeviceWatcher&) = delete;
    DeviceWatcher& operator=(const DeviceWatcher&) = delete;

private:
    struct State;
    explicit DeviceWatcher(std::unique_ptr<State> state);
    std::unique_ptr<State> _state;
};

// Whether an entry of /dev named `name` is a video node the camera list cares about.
bool is_video_node_name(const std::string& name);

}
