/*
 * Runs two background watchers, one for the value changes of a camera's controls and one for video
 * nodes coming and going in a directory. On Linux both have the same shape: start opens what is
 * watched and an eventfd, fills a State and launches a thread that polls the two descriptors. The
 * destructor writes to the eventfd, joins the thread and only then closes both. Callbacks run on
 * the watcher's own thread, so they must not destroy their watcher, which would make the thread
 * join itself. On Windows start returns null and nothing is watched.
 */
#include "camera/camera_watch.h"

#include "camera/device_calls.h"

#include <thread>

#ifndef _WIN32
#include <linux/videodev2.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace varnolde {

// Searching backwards from position 0 can match only at the start, so "video0" passes and
// "v4l-video0" does not.
bool is_video_node_name(const std::string& name) { return name.rfind("video", 0) == 0; }

#ifdef _WIN32
// The empty State completes the type, which the unique_ptr needs in order to delete it.
struct ControlEventWatcher::State { };
ControlEventWatcher::ControlEventWatcher(std::unique_ptr<State> state)
    : _state(std::move(state))
{
}
ControlEventWatcher::~ControlEventWatcher() = default;
std::unique_ptr<ControlEventWatcher> ControlEventWatcher::start(
    int, const std::vector<std::uint32_t>&, Changed, Gone)
{
    return nullptr;
}
struct DeviceWatcher::State { };
DeviceWatcher::DeviceWatcher(std::unique_ptr<State> state)
    : _state(std::move(state))
{
}
DeviceWatcher::~DeviceWatcher() = default;
std::unique_ptr<DeviceWatcher> DeviceWatcher::start(const std::string&, std::function<void()>)
{
    return nullptr;
}
#else
namespace {

    // Waits until `fd` shows `events` or the wake-up descriptor is written; false once woken
    // or on an error of the wait itself.
    bool wait_for(int fd, short events, int wake, short& revents)
    {
        std::array<pollfd, 2> fds { pollfd { fd, events, 0 }, pollfd { wake, POLLIN, 0 } };
        for (;;) {
            // Waits without a time limit, so only an event, the wake-up or an error ends it; a
            // signal just starts it again.
            const int ready = ::poll(fds.data(), fds.size(), -1);
            if (ready < 0 && errno == EINTR)
                continue;
            // The wake-up is looked at first, so a stop wins over events that are ready at the
            // same moment.
            if (ready < 0 || fds[1].revents != 0)
                return false;
            revents = fds[0].revents;
            return true;
        }
    }

    void wake_up(int wake)
    {
        // An eventfd takes exactly eight bytes. The count is never read back, so the descriptor
        // stays readable and a wake-up sent before the thread polls is not lost.
        const std::uint64_t one = 1;
        while (::write(wake, &one, sizeof one) < 0 && errno == EINTR) { }
    }

    // Wakes a watcher's thread, waits for it to end, and closes what it watched and its wake-up.
    template <class State> void stop_watching(State& state)
    {
        // The order matters: closing before the join could let the system reuse a descriptor
        // number that the thread is still polling.
        wake_up(state.wake);
        if (state.thread.joinable())
            state.thread.join();
        ::close(state.fd);
        ::close(state.wake);
    }

}

struct ControlEventWatcher::State {
    int fd = -1;
    int wake = -1;
    Changed changed;
    Gone gone;
    std::thread thread;

    void run()
    {
        for (;;) {
            short revents = 0;
            // V4L2 signals waiting events as POLLPRI, not as readable data.
            if (!wait_for(fd, POLLPRI, wake, revents))
                return;
            // poll reports these conditions without being asked. `gone` is called once, and the
            // thread ends with it.
            if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
                gone();
                return;
            }
            // Every event waiting, then back to the wait.
            for (;;) {
                v4l2_event event {};
                // The descriptor is non-blocking, so an empty queue makes this call fail instead
                // of wait, which ends the inner loop.
                if (retried_ioctl(fd, VIDIOC_DQEVENT, &event) != 0) {
                    if (errno == ENODEV) {
                        gone();
                        return;
                    }
                    break;
                }
                // Changes to a control's flags or range alone are passed over. The value sits in a
                // union, and the control's type tells which member holds it.
                if (event.type == V4L2_EVENT_CTRL
                    && (event.u.ctrl.changes & V4L2_EVENT_CTRL_CH_VALUE))
                    changed({ event.id,
                        event.u.ctrl.type == V4L2_CTRL_TYPE_INTEGER64 ? event.u.ctrl.value64
                                                                      : event.u.ctrl.value });
            }
        }
    }
};

ControlEventWatcher::ControlEventWatcher(std::unique_ptr<State> state)
    : _state(std::move(state))
{
}

ControlEventWatcher::~ControlEventWatcher() { stop_watching(*_state); }

std::unique_ptr<ControlEventWatcher> ControlEventWatcher::start(
    int cam_index, const std::vector<std::uint32_t>& ids, Changed changed, Gone gone)
{
    if (cam_index < 0)
        return nullptr;
    const std::string path = "/dev/video" + std::to_string(cam_index);
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    bool subscribed = false;
    for (const std::uint32_t id : ids) {
        v4l2_event_subscription subscription {};
        subscription.type = V4L2_EVENT_CTRL;
        subscription.id = id;
        // The call stands left of the ||, so an earlier success does not skip the remaining ids.
        // One accepted id is enough to start.
        subscribed = retried_ioctl(fd, VIDIOC_SUBSCRIBE_EVENT, &subscription) == 0 || subscribed;
    }
    // No accepted subscription and a failed eventfd share the value -1 and so one way out, which
    // closes the camera.
    const int wake = subscribed ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
    if (wake < 0) {
        ::close(fd);
        return nullptr;
    }
    auto state = std::make_unique<State>();
    state->fd = fd;
    state->wake = wake;
    state->changed = std::move(changed);
    state->gone = std::move(gone);
    // The State's heap address stays the same when the unique_ptr moves, so the thread can hold
    // this plain pointer. The fields are filled before the thread starts.
    State* running = state.get();
    state->thread = std::thread([running] { running->run(); });
    return std::unique_ptr<ControlEventWatcher>(new ControlEventWatcher(std::move(state)));
}

struct DeviceWatcher::State {
    int fd = -1;
    int wake = -1;
    std::function<void()> changed;
    std::thread thread;

    void run()
    {
        // Room for 16 events with the longest names, aligned because the events are read in place
        // as structs.
        alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
        for (;;) {
            short revents = 0;
            if (!wait_for(fd, POLLIN, wake, revents))
                return;
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (got <= 0)
                return;
            // However many matching events one read brings, `changed` is called once for them.
            bool video = false;
            for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // A lost queue may have hidden a camera's event: it counts as one.
                if ((event->mask & IN_Q_OVERFLOW)
                    || (event->len > 0 && is_video_node_name(event->name)))
                    video = true;
                // Records vary in length: `len` counts the name bytes that follow the fixed part,
                // and it is 0 when there is no name.
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
            if (video)
                changed();
        }
    }
};

DeviceWatcher::DeviceWatcher(std::unique_ptr<State> state)
    : _state(std::move(state))
{
}

DeviceWatcher::~DeviceWatcher() { stop_watching(*_state); }

std::unique_ptr<DeviceWatcher> DeviceWatcher::start(
    const std::string& dir, std::function<void()> changed)
{
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0)
        return nullptr;
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // IN_ATTRIB is watched too, since a new node may become accessible only when its owner and
    // mode are set after its creation.
    if (wake < 0
        || ::inotify_add_watch(
               fd, dir.c_str(), IN_CREATE | IN_DELETE | IN_ATTRIB | IN_MOVED_TO | IN_MOVED_FROM)
            < 0) {
        // Either step may have failed, so the eventfd is closed only if it was opened.
        if (wake >= 0)
            ::close(wake);
        ::close(fd);
        return nullptr;
    }
    auto state = std::make_unique<State>();
    state->fd = fd;
    state->wake = wake;
    state->changed = std::move(changed);
    State* running = state.get();
    state->thread = std::thread([running] { running->run(); });
    return std::unique_ptr<DeviceWatcher>(new DeviceWatcher(std::move(state)));
}
#endif

}
