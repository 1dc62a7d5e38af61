/*
 * Reads, sets and follows a camera's controls by V4L2 ioctls on a descriptor that nothing here
 * closes. The ioctls share one helper that turns a failure into a positive errno; the functions
 * built on it either pass that on or leave the control out. To follow changes, a caller subscribes
 * first, then drains the events and reads the ids they name.
 */
#include "keep/camera_port.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace varnolde {

namespace {

    // Gives 0 or a positive errno, and repeats a call that a signal cut short, so callers never
    // see EINTR.
    int control_ioctl(int fd, unsigned long request, void* argument)
    {
        int result;
        do
            result = ::ioctl(fd, request, argument);
        while (result < 0 && errno == EINTR);
        return result < 0 ? errno : 0;
    }

    int query(int fd, std::uint32_t id, ControlRange& range)
    {
        v4l2_queryctrl query {};
        query.id = id;
        if (const int error = control_ioctl(fd, VIDIOC_QUERYCTRL, &query))
            return error;
        // A disabled control gives the same EINVAL as an id the camera does not know, so callers
        // have one case for both.
        if (query.flags & V4L2_CTRL_FLAG_DISABLED)
            return EINVAL;
        range = { query.minimum, query.maximum, query.step };
        return 0;
    }

    int read_one(int fd, std::uint32_t id, std::int32_t& value)
    {
        v4l2_control control {};
        control.id = id;
        const int error = control_ioctl(fd, VIDIOC_G_CTRL, &control);
        if (error == 0)
            value = control.value;
        return error;
    }

}

int open_camera_controls(const std::string& node)
{
    const std::string path = "/dev/" + node;
    // Without O_NONBLOCK, VIDIOC_DQEVENT would wait on an empty queue and take_control_events
    // would not return.
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    return fd < 0 ? -errno : fd;
}

ControlPort camera_control_port(int fd, std::function<void(double seconds)> sleep)
{
    // The lambdas hold the bare descriptor number, so `fd` must stay open as long as the port is
    // in use.
    return ControlPort {
        [fd](std::uint32_t id, ControlRange& range) { return query(fd, id, range); },
        [fd](std::uint32_t id, std::int32_t& value) { return read_one(fd, id, value); },
        [fd](std::uint32_t id, std::int32_t value) {
            v4l2_control control {};
            control.id = id;
            control.value = value;
            return control_ioctl(fd, VIDIOC_S_CTRL, &control);
        },
        std::move(sleep),
    };
}

std::optional<KeptSet> read_kept_controls(int fd)
{
    std::vector<std::uint32_t> ids;
    for (const KeptControl& control : kept_controls())
        ids.push_back(control.v4l2_id);
    KeptSet values = read_controls(fd, ids);
    if (values.empty())
        return std::nullopt;
    return values;
}

KeptSet read_controls(int fd, const std::vector<std::uint32_t>& ids)
{
    KeptSet values;
    for (const std::uint32_t id : ids) {
        ControlRange range;
        std::int32_t value = 0;
        // The query leaves out disabled controls. An id that fails either call is skipped, so the
        // result can be smaller than `ids`, or empty.
        if (query(fd, id, range) == 0 && read_one(fd, id, value) == 0)
            values[id] = value;
    }
    return values;
}

int subscribe_kept_controls(int fd)
{
    for (const KeptControl& control : kept_controls()) {
        v4l2_event_subscription subscription {};
        subscription.type = V4L2_EVENT_CTRL;
        subscription.id = control.v4l2_id;
        const int error = control_ioctl(fd, VIDIOC_SUBSCRIBE_EVENT, &subscription);
        // A control the camera lacks cannot be followed; nothing else is wrong.
        if (error != 0 && error != EINVAL)
            return error;
    }
    return 0;
}

// Ends at the first error, which is EAGAIN once the queue is empty. `gone` is never cleared here,
// so the caller starts it at false; an id may be listed more than once.
std::vector<std::uint32_t> take_control_events(int fd, bool& gone)
{
    std::vector<std::uint32_t> changed;
    for (;;) {
        v4l2_event event {};
        const int error = control_ioctl(fd, VIDIOC_DQEVENT, &event);
        if (error == ENODEV)
            gone = true;
        if (error != 0)
            break;
        if (event.type == V4L2_EVENT_CTRL && (event.u.ctrl.changes & V4L2_EVENT_CTRL_CH_VALUE))
            changed.push_back(event.id);
    }
    return changed;
}

}
