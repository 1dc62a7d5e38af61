#include "app/webcam_app.h"

#include "camera/camera_controls.h"
#include "camera/platform.h"

#include <cmath>

#include <exception>
#include <utility>

namespace varnolde {

// Calls on the capture from the UI thread. The frame loop may be inside `read` on the same
// capture; the capture's lock keeps a property call from overlapping it. A call waits for that
// lock for SharedCapture::ui_wait at most: a camera that holds `read` longer has stalled, and the
// call fails rather than freeze the window until the read gives up. An exception thrown by the
// call (OpenCV's way of reporting a back end that failed) is the failure of that call too: the
// caller sees nothing back.

namespace {

    // Runs `call` on the shared capture under its lock; nothing when there is no capture, the
    // wait runs out or the call throws.
    template <typename Call>
    auto on_capture(const std::shared_ptr<SharedCapture>& shared, Call call)
        -> std::optional<decltype(call(std::declval<cv::VideoCapture&>()))>
    {
        if (!shared)
            return std::nullopt;
        try {
            auto guard = shared->lock_for_ui();
            if (!guard.owns_lock() || !shared->capture)
                return std::nullopt;
            return call(*shared->capture);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

}

std::optional<double> WebcamApp::cap_get(int prop)
{
    const auto reading
        = on_capture(cap, [prop](cv::VideoCapture& capture) { return capture.get(prop); });
    if (!reading)
        return std::nullopt;
    return from_camera_units(prop, *reading);
}

std::optional<bool> WebcamApp::cap_set(int prop, double value)
{
    const auto shared = cap;
    // The camera's menus are asked at the first write that needs them, outside the capture's lock:
    // the question opens the device on its own.
    const auto menu = [this, &shared](std::uint32_t v4l2_id) {
        if (!shared || !seams.camera_menu)
            return std::vector<int> {};
        auto known = shared->menus.find(v4l2_id);
        if (known == shared->menus.end())
            known = shared->menus.emplace(v4l2_id, seams.camera_menu(shared->index, v4l2_id)).first;
        return known->second;
    };
    const double camera_value = to_camera_units(prop, value, menu);
    // The camera reports the change to the program's control watcher too: it is not another
    // program's.
    const double now = own_writes_clock();
    if (const auto id = v4l2_control_id(prop); id && std::isfinite(camera_value))
        _own_writes.wrote(*id, v4l2_control_value(camera_value), now);
    const auto accepted = on_capture(shared, [prop, camera_value](cv::VideoCapture& capture) {
        return capture.set(prop, camera_value);
    });
    // A switch of an automatic mode that reached the camera moves the controls it drives: the
    // camera reports them too, as a result of this write. The watcher's reports are handled on
    // this thread, after this call.
    if (accepted.value_or(false) && automatic_mode_of(prop))
        for (const CameraControl& row : camera_controls())
            if (row.lock && row.lock->property == prop)
                _own_writes.moved(row.v4l2_id, now);
    if (accepted)
        _keep_note_change(prop);
    return accepted;
}

bool WebcamApp::has_capture()
{
    const auto shared = cap;
    if (!shared)
        return false;
    // A capture that the frame loop is reading from is there: no need to wait for it.
    std::unique_lock guard(shared->lock, std::try_to_lock);
    return !guard.owns_lock() || shared->capture != nullptr;
}

}
