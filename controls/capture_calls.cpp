#include "app/webcam_app.h"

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
    return on_capture(cap, [prop](cv::VideoCapture& capture) { return capture.get(prop); });
}

std::optional<bool> WebcamApp::cap_set(int prop, double value)
{
    return on_capture(
        cap, [prop, value](cv::VideoCapture& capture) { return capture.set(prop, value); });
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
