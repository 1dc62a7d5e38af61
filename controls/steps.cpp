#include "app/webcam_app.h"

#include "camera/camera_controls.h"
#include "camera/platform.h"
#include "controls/control_rules.h"

namespace varnolde {

// Every step starts from what the camera reports now, so a step the camera ignored is not
// remembered, and the status line shows where the camera says it is after the write. A control
// with an automatic mode that would lock the write is switched to manual first, starting from the
// value the camera reported.
bool WebcamApp::_step_property(int prop, double change)
{
    return _step_property(prop, [change](double reading) { return reading + change; });
}

bool WebcamApp::_step_property(int prop, const std::function<double(double)>& target)
{
    if (!has_capture())
        return true;
    const auto* control = control_of(prop);
    const auto before = cap_get(prop);
    if (!before)
        return false;
    if (control->lock && automatic_modes_block_manual_writes()
        && !cap_set(control->lock->property, 0.0))
        return false;
    if (!cap_set(prop, target(*before)))
        return false;
    const auto after = cap_get(prop);
    if (!after)
        return false;
    set_status(reading_status(QString::fromLatin1(control->name), *after));
    return true;
}

bool WebcamApp::_change_tilt(double delta) { return _step_property(cv::CAP_PROP_TILT, delta); }

// The zoom property falls by `delta` presses: a caller that wants a larger zoom value passes -1.
// A press is a share of the camera's zoom range that the eye sees (zoom_step).
bool WebcamApp::_change_zoom(double delta)
{
    const auto range = control_range(_offered, cv::CAP_PROP_ZOOM);
    return _step_property(cv::CAP_PROP_ZOOM,
        [delta, &range](double reading) { return zoom_target(reading, -delta, range); });
}

// The horizontal step moves the pan property.
bool WebcamApp::_change_roll(double delta) { return _step_property(cv::CAP_PROP_PAN, delta); }

bool WebcamApp::_change_exposure(double delta)
{
    return _step_property(cv::CAP_PROP_EXPOSURE, delta);
}

}
