// The controls of an emulated camera as the UVC driver shows them (uvc_ctrl.c, uvc_v4l2.c):
// QUERYCTRL, QUERY_EXT_CTRL and QUERYMENU with a class control before each class's controls,
// G/S_CTRL, and G/S/TRY_EXT_CTRLS with the V4L2 core's checks and error_idx rules.
#include "camera_model.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <time.h>
#include <vector>

namespace camera_emulator {

namespace {

    // These are the names QUERYCTRL reports, kept apart from control_name(), which the log lines
    // use.
    const char* kernel_control_name(Control c)
    {
        switch (c) {
        case Control::focus_absolute:
            return "Focus, Absolute";
        case Control::focus_auto:
            return "Focus, Automatic Continuous";
        case Control::exposure_auto:
            return "Auto Exposure";
        case Control::exposure_absolute:
            return "Exposure Time, Absolute";
        case Control::pan_absolute:
            return "Pan, Absolute";
        case Control::tilt_absolute:
            return "Tilt, Absolute";
        case Control::zoom_absolute:
            return "Zoom, Absolute";
        case Control::white_balance_auto:
            return "White Balance, Automatic";
        case Control::white_balance_temperature:
            return "White Balance Temperature";
        case Control::exposure_dynamic_framerate:
            return "Exposure, Dynamic Framerate";
        }
        // Reached when c holds a number outside the enumerators. The result stays a valid C
        // string, since the query code passes it straight to strncpy.
        return "";
    }

    const char* class_name(unsigned class_id)
    {
        return class_id == V4L2_CID_CAMERA_CLASS ? "Camera Controls" : "User Controls";
    }

    // The id of the class control that heads a control's class. The macro keeps the class bits and
    // the low bit is set: V4L2_CID_FOCUS_AUTO, 0x009a090c, gives 0x009a0001, which is
    // V4L2_CID_CAMERA_CLASS.
    unsigned class_of(unsigned id) { return V4L2_CTRL_ID2CLASS(id) | 1; }

    // Which automatic mode locks a manual control, and the value that unlocks it.
    std::optional<std::pair<Control, int>> master_of(Control c)
    {
        if (c == Control::focus_absolute)
            return std::pair { Control::focus_auto, 0 };
        if (c == Control::exposure_absolute)
            return std::pair { Control::exposure_auto, V4L2_EXPOSURE_MANUAL };
        if (c == Control::white_balance_temperature)
            return std::pair { Control::white_balance_auto, 0 };
        // The remaining controls, the automatic modes among them, have no master, so
        // locked_by_master() is false for them.
        return std::nullopt;
    }

    // What QUERYCTRL tells of a control or a control class.
    struct Description {
        // Holds the full id, without the NEXT flags a query may carry, so a caller can hand it
        // back to continue a walk.
        unsigned id = 0;
        std::uint32_t type = 0;
        const char* name = "";
        int min = 0;
        int max = 0;
        int step = 0;
        int def = 0;
        std::uint32_t flags = 0;
    };

    std::uint32_t type_of(Control c)
    {
        return c == Control::focus_auto || c == Control::white_balance_auto
                || c == Control::exposure_dynamic_framerate
            ? V4L2_CTRL_TYPE_BOOLEAN
            : c == Control::exposure_auto ? V4L2_CTRL_TYPE_MENU
                                          : V4L2_CTRL_TYPE_INTEGER;
    }

    // Locked means that the master is present and its stored value differs from the unlocking one.
    // With exposure_auto at 3 (aperture priority) exposure_absolute is locked; at
    // V4L2_EXPOSURE_MANUAL, 1, it is free. A camera without the master leaves the manual control
    // free.
    bool locked_by_master(const DeviceState& device, Control c)
    {
        const auto master = master_of(c);
        return master && device.config.control(master->first).present
            && device.value(master->first) != master->second;
    }

    // The device's controls and their classes in id order, as NEXT_CTRL walks them.
    std::vector<Description> descriptions(const DeviceState& device)
    {
        // Built anew on each call, because the INACTIVE flag depends on the present value of the
        // master control. A list kept from before a mode switch would report old flags.
        std::vector<Description> all;
        for (int i = 0; i < control_count; ++i) {
            const auto c = static_cast<Control>(i);
            const ControlConfig& cc = device.config.control(c);
            if (!cc.present)
                continue;
            Description d { control_v4l2_id(c), type_of(c), kernel_control_name(c), cc.min, cc.max,
                cc.step, cc.def, 0 };
            if (!cc.writable)
                d.flags |= V4L2_CTRL_FLAG_READ_ONLY;
            if (locked_by_master(device, c))
                d.flags |= V4L2_CTRL_FLAG_INACTIVE;
            // A class control is added with the first present control of its class, so a class
            // with no present control is not listed.
            const unsigned class_id = class_of(d.id);
            if (std::none_of(
                    all.begin(), all.end(), [&](const Description& o) { return o.id == class_id; }))
                all.push_back({ class_id, V4L2_CTRL_TYPE_CTRL_CLASS, class_name(class_id), 0, 0, 0,
                    0, V4L2_CTRL_FLAG_READ_ONLY | V4L2_CTRL_FLAG_WRITE_ONLY });
            all.push_back(d);
        }
        // Enum order is not id order, and find_description() relies on ascending ids for
        // NEXT_CTRL. Sorting also puts a class control ahead of its members: 0x009a0001 comes
        // before 0x009a090c.
        std::sort(all.begin(), all.end(),
            [](const Description& a, const Description& b) { return a.id < b.id; });
        return all;
    }

    // The control QUERYCTRL's id asks for: that id, or with NEXT_CTRL the first one after it.
    // NEXT_COMPOUND is ignored: the camera has no compound controls (as uvcvideo, which masks it).
    std::optional<Description> find_description(const DeviceState& device, unsigned query_id)
    {
        // With the flag set, the first larger id in the sorted list is the answer. A walk starts
        // from id 0 with the flag, gets a class control first, passes each returned id back with
        // the flag, and ends when nothing larger is left, which control_ioctl() turns into EINVAL.
        const bool next = (query_id & V4L2_CTRL_FLAG_NEXT_CTRL) != 0;
        const unsigned id = query_id & V4L2_CTRL_ID_MASK;
        for (const Description& d : descriptions(device))
            if (next ? d.id > id : d.id == id)
                return d;
        return std::nullopt;
    }

    // The value a write of `requested` gives (uvc_ctrl_set), or an errno value.
    int checked_value(const ControlConfig& cc, Control c, int requested, int* value)
    {
        // The menu may have gaps, so the range is tested before membership. With min 1, max 3 and
        // menu {1, 3}, a request of 4 gives ERANGE, 2 gives EINVAL and 3 is accepted. On an error
        // *value is left as it was.
        if (c == Control::exposure_auto) {
            if (requested < cc.min || requested > cc.max)
                return ERANGE;
            if (std::find(cc.menu.begin(), cc.menu.end(), requested) == cc.menu.end())
                return EINVAL;
            *value = requested;
        } else if (c == Control::focus_auto || c == Control::white_balance_auto
            || c == Control::exposure_dynamic_framerate) {
            *value = requested != 0 ? 1 : 0;
        } else {
            *value = round_and_clamp(cc, requested);
        }
        // Integer and boolean requests do not fail: an integer is rounded and clamped into the
        // configured range, and a boolean request of 5 becomes 1.
        return 0;
    }

    // An id that names no known control and a known control this camera lacks both give nullopt,
    // so callers answer EINVAL for either.
    std::optional<Control> present_control(const DeviceConfig& config, unsigned id)
    {
        const auto c = control_from_v4l2_id(id);
        return c && config.control(*c).present ? c : std::nullopt;
    }

}

// Returns 0 or a positive errno value; results go back through arg. A request that matches none of
// the tests below is handled as VIDIOC_G_CTRL, so a new request needs its own branch before the
// end.
int Emulator::control_ioctl(Handle& h, unsigned long request, void* arg)
{
    if (h.unplugged)
        return ENODEV;
    DeviceState& device = *h.device;
    const DeviceConfig& config = device.config;
    // Writes, events and the extended calls branch off before the guard below, because
    // set_control(), event_ioctl() and ext_controls_ioctl() each take a DeviceGuard themselves.
    if (request == VIDIOC_S_CTRL) {
        auto* control = static_cast<v4l2_control*>(arg);
        if (!may_change(h))
            return EBUSY;
        int applied = 0;
        const int error = set_control(h, control->id, control->value, &applied);
        // The caller gets back the value the device now stores, which may differ from the request
        // after rounding or when the camera ignores the write. On an error the caller's value is
        // left alone.
        if (error == 0)
            control->value = applied;
        return error;
    }
    if (request == VIDIOC_SUBSCRIBE_EVENT || request == VIDIOC_UNSUBSCRIBE_EVENT
        || request == VIDIOC_DQEVENT)
        return event_ioctl(h, request, arg);
    if (request == VIDIOC_G_EXT_CTRLS || request == VIDIOC_S_EXT_CTRLS
        || request == VIDIOC_TRY_EXT_CTRLS)
        return ext_controls_ioctl(h, request, static_cast<v4l2_ext_controls*>(arg));
    const DeviceGuard guard(*this, device);
    if (request == VIDIOC_QUERYCTRL || request == VIDIOC_QUERY_EXT_CTRL) {
        // The id is read out first because the memset further down clears the whole structure, the
        // id included.
        const unsigned query_id = request == VIDIOC_QUERYCTRL
            ? static_cast<v4l2_queryctrl*>(arg)->id
            : static_cast<v4l2_query_ext_ctrl*>(arg)->id;
        const auto d = find_description(device, query_id);
        if (!d)
            return EINVAL;
        if (request == VIDIOC_QUERYCTRL) {
            auto* query = static_cast<v4l2_queryctrl*>(arg);
            std::memset(query, 0, sizeof *query);
            query->id = d->id;
            query->type = d->type;
            // Copying one byte less than the array into zeroed memory keeps the name terminated
            // even if it has to be cut.
            std::strncpy(reinterpret_cast<char*>(query->name), d->name, sizeof query->name - 1);
            query->minimum = d->min;
            query->maximum = d->max;
            query->step = d->step;
            query->default_value = d->def;
            query->flags = d->flags;
        } else {
            auto* query = static_cast<v4l2_query_ext_ctrl*>(arg);
            std::memset(query, 0, sizeof *query);
            query->id = d->id;
            query->type = d->type;
            std::strncpy(query->name, d->name, sizeof query->name - 1);
            query->minimum = d->min;
            query->maximum = d->max;
            query->step = static_cast<std::uint64_t>(d->step);
            query->default_value = d->def;
            query->flags = d->flags;
            query->elem_size = 4; // uvcvideo's, for every control
            query->elems = 1;
        }
        return 0;
    }
    if (request == VIDIOC_QUERYMENU) {
        auto* menu = static_cast<v4l2_querymenu*>(arg);
        const ControlConfig& cc = config.control(Control::exposure_auto);
        // The index must be one of the configured menu values, not a position in the list. With
        // menu {1, 3} the indexes 1 and 3 succeed while 0 and 2 give EINVAL, so a program has to
        // skip the gaps between minimum and maximum.
        if (menu->id != V4L2_CID_EXPOSURE_AUTO || !cc.present
            || std::find(cc.menu.begin(), cc.menu.end(), static_cast<int>(menu->index))
                == cc.menu.end())
            return EINVAL;
        static const char* names[]
            = { "Auto Mode", "Manual Mode", "Shutter Priority Mode", "Aperture Priority Mode" };
        const std::uint32_t index = menu->index;
        std::memset(menu->name, 0, sizeof menu->name);
        menu->reserved = 0;
        // Keeps the lookup inside the four names; a configured menu value of 4 or more succeeds
        // with an empty name.
        if (index < 4)
            std::strncpy(reinterpret_cast<char*>(menu->name), names[index], sizeof menu->name - 1);
        return 0;
    }
    // VIDIOC_G_CTRL
    auto* control = static_cast<v4l2_control*>(arg);
    const auto c = present_control(config, control->id);
    if (!c)
        return EINVAL;
    control->value = current_value(device, *c);
    return 0;
}

// The value a program reads, as opposed to device.value(), which is the stored one. They can
// differ for focus_absolute while autofocus is on, so code that reports or compares readings has
// to come through here.
int Emulator::current_value(const DeviceState& device, Control c)
{
    const DeviceConfig& config = device.config;
    // While autofocus runs, the lens sits where the picture is sharp.
    if (c == Control::focus_absolute && config.control(Control::focus_auto).present
        && device.value(Control::focus_auto) != 0)
        return round_and_clamp(config.control(c), config.focus_peak);
    return device.value(c);
}

// Works in passes over the array: the core's checks, access to each control, the values, and the
// writes last. A call refused in an earlier pass has therefore changed no control. On a refused
// entry, TRY puts its index in error_idx, while G and S put count there, which tells the program
// that nothing was applied.
int Emulator::ext_controls_ioctl(Handle& h, unsigned long request, v4l2_ext_controls* controls)
{
    DeviceState& device = *h.device;
    const DeviceConfig& config = device.config;
    const bool getting = request == VIDIOC_G_EXT_CTRLS;
    const bool trying = request == VIDIOC_TRY_EXT_CTRLS;
    if (controls->count > 0 && controls->controls == nullptr)
        return EFAULT;
    // The V4L2 core's checks (check_ext_ctrls) come first.
    controls->reserved[0] = 0;
    for (std::uint32_t i = 0; i < controls->count; ++i)
        controls->controls[i].reserved2[0] = 0;
    const std::uint32_t which = controls->which;
    // Default values can be read but not written or tried, and request values are refused for all
    // three calls.
    if (which == V4L2_CTRL_WHICH_REQUEST_VAL || (which == V4L2_CTRL_WHICH_DEF_VAL && !getting)) {
        controls->error_idx = controls->count;
        return EINVAL;
    }
    // Any other which value names a control class, and each id must belong to it. With which
    // 0x009a0000 and a user control 0x00980900 second of two entries, TRY reports index 1 and the
    // other calls report 2.
    if (which != V4L2_CTRL_WHICH_CUR_VAL && which != V4L2_CTRL_WHICH_DEF_VAL) {
        for (std::uint32_t i = 0; i < controls->count; ++i) {
            if (V4L2_CTRL_ID2WHICH(controls->controls[i].id) != which) {
                controls->error_idx = trying ? i : controls->count;
                return EINVAL;
            }
        }
    }
    if (controls->count == 0)
        return 0;
    if (!getting && !trying && !may_change(h))
        return EBUSY;

    const DeviceGuard guard(*this, device);
    // The driver's access check of every control (uvc_ctrl_check_access): a write to a manual
    // control locked by its automatic mode passes when the same call switches that mode to manual.
    std::vector<std::optional<Control>> found;
    // Needed to tell a class control, refused with EACCES, from an unknown id, refused with
    // EINVAL: present_control() finds neither.
    const auto classes = descriptions(device);
    for (std::uint32_t i = 0; i < controls->count; ++i) {
        const v4l2_ext_control& control = controls->controls[i];
        const auto c = present_control(config, control.id);
        // A class control can be neither read nor written (flagged read-only and write-only).
        const bool is_class
            = !c && std::any_of(classes.begin(), classes.end(), [&](const Description& d) {
                  return d.id == control.id && d.type == V4L2_CTRL_TYPE_CTRL_CLASS;
              });
        int error = c ? 0 : is_class ? EACCES : EINVAL;
        // A read-only control can still be read; both S and TRY are refused.
        if (c && !getting && !config.control(*c).writable)
            error = EACCES;
        // The lock is tested for S alone, so TRY accepts a value for a manual control whose
        // automatic mode is on.
        if (c && !getting && !trying && config.auto_locks_manual && locked_by_master(device, *c)) {
            const auto master = master_of(*c);
            const unsigned master_id = control_v4l2_id(master->first);
            // The whole array is searched, so the mode switch may stand before or after the manual
            // control as far as this check goes. With exposure_auto at 3, the pair
            // exposure_absolute = 200 and exposure_auto = 1 passes, while exposure_absolute on its
            // own gives EACCES.
            const bool unlocked = std::any_of(controls->controls,
                controls->controls + controls->count, [&](const v4l2_ext_control& other) {
                    return other.id == master_id && other.value == master->second;
                });
            if (!unlocked)
                error = EACCES;
        }
        if (error != 0) {
            controls->error_idx = trying ? i : controls->count;
            return error;
        }
        // Reached only when the entry has a control, since a missing one has set an error above.
        // So found[i] matches controls[i] and can be dereferenced in the passes below.
        found.push_back(c);
    }
    if (getting) {
        for (std::uint32_t i = 0; i < controls->count; ++i)
            controls->controls[i].value = which == V4L2_CTRL_WHICH_DEF_VAL
                ? config.control(*found[i]).def
                : current_value(device, *found[i]);
        controls->error_idx = 0;
        return 0;
    }
    // Checked values are collected here before any is stored. If the second entry fails with
    // ERANGE, the first has not been written either.
    std::vector<int> values(found.size());
    for (std::uint32_t i = 0; i < controls->count; ++i) {
        if (!found[i])
            continue;
        const int error = checked_value(
            config.control(*found[i]), *found[i], controls->controls[i].value, &values[i]);
        if (error != 0) {
            controls->error_idx = trying ? i : controls->count;
            return error;
        }
    }
    for (std::uint32_t i = 0; i < controls->count; ++i) {
        if (!found[i])
            continue;
        if (!trying)
            store_control(h, *found[i], values[i], controls->controls[i].value);
        // TRY answers with the value a write would be given after rounding. S answers with what
        // the device reads now, so a camera that ignores writes shows its old value there although
        // the call succeeds.
        controls->controls[i].value = trying ? values[i] : current_value(device, *found[i]);
    }
    controls->error_idx = 0;
    return 0;
}

// The single-control write. Refusals are logged here and successes in store_control(), so one call
// leaves one log line. *applied is set only on success.
int Emulator::set_control(Handle& h, unsigned id, int requested, int* applied)
{
    DeviceState& device = *h.device;
    const DeviceConfig& config = device.config;
    const auto c = present_control(config, id);
    if (!c) {
        // Logs the bare id because there is no Control whose name could be given.
        log_.write(config.index,
            "\"op\": \"set\", \"control_id\": " + std::to_string(id)
                + ", \"requested\": " + std::to_string(requested) + ", " + result_fields(EINVAL));
        return EINVAL;
    }
    const ControlConfig& cc = config.control(*c);
    int error = 0;
    int value = 0;
    const DeviceGuard guard(*this, device);
    // Access is decided before the value: an out-of-range request to a locked control gives
    // EACCES, not ERANGE.
    if (!cc.writable || (config.auto_locks_manual && locked_by_master(device, *c)))
        error = EACCES;
    else
        error = checked_value(cc, *c, requested, &value);
    if (error == 0) {
        store_control(h, *c, value, requested);
        *applied = device.value(*c);
        return 0;
    }
    log_.write(config.index,
        "\"op\": \"set\", \"control\": \"" + std::string(control_name(*c))
            + "\", \"requested\": " + std::to_string(requested) + ", " + result_fields(error));
    return error;
}

// Stores a value, logs it and tells the subscribers. The caller must hold the DeviceGuard and pass
// a value that went through checked_value(), since nothing is checked again here; requested is
// used for the log alone.
void Emulator::store_control(const Handle& from, Control c, int value, int requested)
{
    DeviceState& device = *from.device;
    const DeviceConfig& config = device.config;
    // Taken through current_value() before the write, so events follow the reading and not the
    // stored number. If autofocus holds the lens at 120 and focus_absolute is written as 40, the
    // reading is 120 before and after, and no event is sent.
    const int before = current_value(device, c);
    // A camera that ignores writes still reports success: the log shows the old value as applied,
    // and with no change in the reading the function returns before the event part.
    if (!config.control(c).ignore_writes) {
        // Autofocus switched off leaves the lens where autofocus had put it.
        if (c == Control::focus_auto && value == 0 && device.value(Control::focus_auto) != 0
            && config.control(Control::focus_absolute).present)
            device.values[static_cast<size_t>(Control::focus_absolute)]
                = round_and_clamp(config.control(Control::focus_absolute), config.focus_peak);
        // Has to come after the lens position is saved, because that test looks at the old
        // focus_auto value to see whether autofocus was really running.
        device.values[static_cast<size_t>(c)] = value;
        // A camera that forgets idle writes at a stream start keeps those made while streaming.
        if (config.controls_at_stream_start == StreamStartControls::idle_writes_lost
            && stream_running(device, from))
            for (int i = 0; i < control_count; ++i)
                device.shared->held[i] = device.values[static_cast<size_t>(i)];
    }
    log_.write(config.index,
        "\"op\": \"set\", \"control\": \"" + std::string(control_name(c))
            + "\", \"requested\": " + std::to_string(requested)
            + ", \"applied\": " + std::to_string(device.value(c)) + ", " + result_fields(0));

    // The events: the control's new value to the other opens; a mode switch changes its manual
    // control's flags (and a lens's reading) for everyone, the writer included (uvc_ctrl.c).
    std::vector<std::pair<unsigned, std::uint32_t>> changes;
    // An example of the list built here: exposure_auto going from 3 to 1 gives a value change for
    // exposure_auto and a flags and value change for exposure_absolute. Writing the same mode
    // again gives an empty list.
    if (current_value(device, c) != before)
        changes.push_back({ control_v4l2_id(c), V4L2_EVENT_CTRL_CH_VALUE });
    for (int i = 0; i < control_count && current_value(device, c) != before; ++i) {
        const auto manual = static_cast<Control>(i);
        const auto master = master_of(manual);
        if (!master || master->first != c || !config.control(manual).present)
            continue;
        changes.push_back(
            { control_v4l2_id(manual), V4L2_EVENT_CTRL_CH_FLAGS | V4L2_EVENT_CTRL_CH_VALUE });
    }
    if (changes.empty())
        return;
    // The other processes' opens learn of the change from the shared ring, and wake up.
    SharedDevice& shared = *device.shared;
    // One time is taken for the whole batch, so a mode switch and its manual control's change
    // carry the same stamp in the ring.
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    for (const auto& [id, change] : changes) {
        // Sequence numbers go up by one and pick the slot by remainder, so a new event overwrites
        // the one shared_event_slots earlier. In a ring of 8, number 9 would land on number 1.
        const std::uint64_t sequence = ++shared.event_sequence;
        // The description is found for each id in the list: c came from present_control() in both
        // callers, and the manual controls were tested for presence above.
        const auto d = find_description(device, id);
        SharedEvent& slot = shared.events[sequence % shared_event_slots];
        slot.sequence = sequence;
        slot.id = id;
        slot.changes = change;
        slot.value = current_value(device, *control_from_v4l2_id(id));
        slot.flags = d->flags;
        // Marks the event as this process's own, so that catch_up() here passes over it while
        // other processes deliver it.
        slot.origin = origin_;
        slot.seconds = now.tv_sec;
        slot.nanoseconds = now.tv_nsec;
    }
    // Our own opens are served directly below, so these events count as seen; otherwise catch_up()
    // would walk over them again.
    device.seen_events = shared.event_sequence;
    // The byte carries no data, as the change itself is in the ring. Writing at offset 0 means
    // repeated writes do not make the file grow, and the result is dropped on purpose.
    if (device.events_fd >= 0) [[maybe_unused]]
        const auto written = pwrite(device.events_fd, "!", 1, 0);
    if (!events_subscribed())
        return;
    // Taken while the caller's DeviceGuard is held. Code that needs both must keep this order,
    // device first, or two threads could wait for each other.
    const std::scoped_lock guard(handles_lock_);
    for (const auto& [fd, other] : handles_) {
        if (other->device != &device)
            continue;
        for (const auto& [id, change] : changes) {
            const auto subscribed = other->subscriptions.find(id);
            if (subscribed == other->subscriptions.end())
                continue;
            // The writer hears of its own value change only if it subscribed with ALLOW_FEEDBACK,
            // but a flags change reaches it regardless. After switching exposure_auto it gets the
            // exposure_absolute event, if subscribed to it, and not the exposure_auto one.
            const bool feedback = (subscribed->second & V4L2_EVENT_SUB_FL_ALLOW_FEEDBACK) != 0;
            if (other.get() != &from || feedback || (change & V4L2_EVENT_CTRL_CH_FLAGS))
                queue_event(*other, id, change);
        }
    }
}

// Describes the control as it is at this moment, so it must be called after the new value is
// stored. The id has to be one find_description() knows, since the result is used unchecked.
void Emulator::queue_event(Handle& to, unsigned id, std::uint32_t changes)
{
    const DeviceState& device = *to.device;
    const auto d = find_description(device, id);
    ControlEvent event;
    event.id = id;
    event.changes = changes;
    // A class control has no value and no matching Control to look up, hence the 0.
    event.value = d->type == V4L2_CTRL_TYPE_CTRL_CLASS
        ? 0
        : current_value(device, *control_from_v4l2_id(id));
    event.flags = d->flags;
    clock_gettime(CLOCK_MONOTONIC, &event.when);
    queue_event(to, event);
}

void Emulator::queue_event(Handle& to, const ControlEvent& event)
{
    const unsigned id = event.id;
    // Each subscription holds two events, as uvcvideo's: a third folds the oldest into the next.
    const auto same = [&](const ControlEvent& e) { return e.id == id; };
    // With two events of this id waiting, the older is removed and its change bits are added to
    // the remaining one, then the new event goes to the back. A value change followed by a flags
    // change and a third event leaves two, the first of them carrying both bits. Events of other
    // ids keep their places.
    if (std::count_if(to.events.begin(), to.events.end(), same) >= 2) {
        const auto oldest = std::find_if(to.events.begin(), to.events.end(), same);
        const std::uint32_t folded = oldest->changes;
        to.events.erase(oldest);
        // Searched for again because erasing invalidates the iterator; what is now the first match
        // is the former second event.
        std::find_if(to.events.begin(), to.events.end(), same)->changes |= folded;
    }
    to.events.push_back(event);
    // Counts events queued to this open, including those folded away later; event_ioctl() derives
    // the sequence numbers from it.
    ++to.event_sequence;
}

int Emulator::event_ioctl(Handle& h, unsigned long request, void* arg)
{
    DeviceState& device = *h.device;
    const DeviceGuard guard(*this, device);
    // Remembered so that the end of the function can tell whether this open gained its first
    // subscription or lost its last.
    const bool had_subscriptions = !h.subscriptions.empty();
    int error = 0;
    if (request == VIDIOC_DQEVENT) {
        // An empty queue is answered at once; this function does not wait for an event.
        if (h.events.empty())
            return ENOENT;
        const ControlEvent event = h.events.front();
        h.events.pop_front();
        // The range, step and default come from the description as it is now, while value and
        // flags are those saved when the event was queued.
        const auto d = find_description(device, event.id);
        auto* out = static_cast<v4l2_event*>(arg);
        std::memset(out, 0, sizeof *out);
        out->type = V4L2_EVENT_CTRL;
        out->id = event.id;
        out->u.ctrl.changes = event.changes;
        out->u.ctrl.type = d->type;
        out->u.ctrl.value = event.value;
        out->u.ctrl.flags = event.flags;
        out->u.ctrl.minimum = d->min;
        out->u.ctrl.maximum = d->max;
        out->u.ctrl.step = d->step;
        out->u.ctrl.default_value = d->def;
        out->pending = static_cast<std::uint32_t>(h.events.size());
        // Computed from the count, since the events do not store a number. With three queued and
        // none folded, the first one taken leaves two, giving 3 - 1 - 2 = 0, then 1 and 2. If one
        // of the three was folded away, the numbers are 1 and 2, and the gap shows the loss.
        out->sequence = h.event_sequence - 1 - static_cast<std::uint32_t>(h.events.size());
        out->timestamp = event.when;
        return 0;
    }
    auto* subscription = static_cast<v4l2_event_subscription*>(arg);
    if (request == VIDIOC_UNSUBSCRIBE_EVENT) {
        // Leaving a subscription also discards its waiting events, so none arrives afterwards.
        // Unsubscribing from something not subscribed to succeeds and changes nothing.
        if (subscription->type == V4L2_EVENT_ALL) {
            h.subscriptions.clear();
            h.events.clear();
        } else if (subscription->type == V4L2_EVENT_CTRL) {
            h.subscriptions.erase(subscription->id);
            std::erase_if(
                h.events, [&](const ControlEvent& e) { return e.id == subscription->id; });
        }
    } else if (subscription->type != V4L2_EVENT_CTRL) {
        error = EINVAL; // the UVC driver sends control events only
    } else if (const auto d = find_description(device, subscription->id & V4L2_CTRL_ID_MASK);
               !d || d->id != subscription->id) {
        // The lookup uses the masked id, so comparing with the full one refuses an id that carries
        // NEXT_CTRL or other flag bits. An absent control is refused too.
        error = EINVAL;
    } else if (h.subscriptions.emplace(d->id, subscription->flags).second
        && (subscription->flags & V4L2_EVENT_SUB_FL_SEND_INITIAL)
        && d->type != V4L2_CTRL_TYPE_CTRL_CLASS) {
        // Sent for a new subscription only. Subscribing again to the same id keeps the first
        // flags, as emplace() does not replace an entry, and queues no second initial event.
        queue_event(h, d->id, V4L2_EVENT_CTRL_CH_VALUE | V4L2_EVENT_CTRL_CH_FLAGS);
    }
    // subscribers_ counts opens with at least one subscription, not the subscriptions. A second
    // subscription on the same open leaves it alone, and removing the last one takes 1 off.
    if (had_subscriptions != !h.subscriptions.empty())
        subscribers_.fetch_add(h.subscriptions.empty() ? -1 : 1, std::memory_order_relaxed);
    return error;
}

// An fd that is not one of the emulator's opens has nothing pending. The queue is looked at under
// the DeviceGuard because event_ioctl() changes it under the same guard.
bool Emulator::event_pending(int fd)
{
    const auto h = handle(fd);
    if (!h)
        return false;
    const DeviceGuard guard(*this, *h->device);
    return !h->events.empty();
}

// Brings changes made by other processes from the shared ring into the queues of this process's
// opens, starting after the last sequence number seen.
void Emulator::catch_up(DeviceState& device)
{
    const std::uint64_t latest = device.shared->event_sequence;
    if (latest == device.seen_events)
        return;
    std::uint64_t from = device.seen_events;
    // Skips to the oldest event still in the ring. With 8 slots, 5 seen and 20 the latest, 15 are
    // new but 8 remain, so from becomes 12 and the loop reads 13 to 20.
    if (latest - from > shared_event_slots)
        from = latest - shared_event_slots; // older changes were overwritten: lost, as in a queue
    // Moved forward even when nobody is subscribed, so that a later subscriber is not handed
    // changes made before it subscribed.
    device.seen_events = latest;
    if (!events_subscribed())
        return;
    const std::scoped_lock guard(handles_lock_);
    for (std::uint64_t s = from + 1; s <= latest; ++s) {
        const SharedEvent& change = device.shared->events[s % shared_event_slots];
        if (change.origin == origin_)
            continue; // this process's own opens had theirs when it was made
        ControlEvent event;
        event.id = change.id;
        event.changes = change.changes;
        event.value = change.value;
        event.flags = change.flags;
        // The time the other process made the change is kept, not the time it was noticed here.
        event.when.tv_sec = static_cast<time_t>(change.seconds);
        event.when.tv_nsec = static_cast<long>(change.nanoseconds);
        // No feedback test is needed as in store_control(): the writer is in another process, so
        // none of these opens made the change.
        for (const auto& [fd, other] : handles_)
            if (other->device == &device && other->subscriptions.count(change.id) != 0)
                queue_event(*other, event);
    }
}

}
