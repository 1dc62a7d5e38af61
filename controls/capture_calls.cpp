#include "app/webcam_app.h"

namespace varnolde {

// Calls on the capture from the UI thread. The frame loop may be inside `read` on the same
// capture; the capture's lock keeps a property call from overlapping it. An exception thrown by the
// call (OpenCV's way of reporting a back end that failed) is the failure of that call: the caller
// sees nothing back.

std::optional<double> WebcamApp::cap_get(int prop)
{
    const auto shared = cap;
    if (!shared)
        return std::nullopt;
    try {
        std::scoped_lock guard(shared->lock);
        if (!shared->capture)
            return std::nullopt;
        return shared->capture->get(prop);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<bool> WebcamApp::cap_set(int prop, double value)
{
    const auto shared = cap;
    if (!shared)
        return std::nullopt;
    try {
        std::scoped_lock guard(shared->lock);
        if (!shared->capture)
            return std::nullopt;
        return shared->capture->set(prop, value);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool WebcamApp::has_capture()
{
    const auto shared = cap;
    if (!shared)
        return false;
    std::scoped_lock guard(shared->lock);
    return shared->capture != nullptr;
}

}
