#include "app/webcam_app.h"

#include "camera/platform.h"
#include "controls/control_rules.h"

namespace varnolde {

// Every step starts from what the camera reports now, so a step the camera ignored is not
// remembered, and the status line shows where the camera says it is after the write.
bool WebcamApp::_step_property(int prop, double change, const QString& name)
{
    if (!has_capture())
        return true;
    const auto before = cap_get(prop);
    if (!before)
        return false;
    if (!cap_set(prop, *before + change))
        return false;
    const auto after = cap_get(prop);
    if (!after)
        return false;
    set_status(reading_status(name, *after));
    return true;
}

bool WebcamApp::_change_tilt(double delta)
{
    return _step_property(cv::CAP_PROP_TILT, delta, QStringLiteral("Tilt"));
}

// The zoom property falls by `delta`: a caller that wants a larger zoom value passes -1.
bool WebcamApp::_change_zoom(double delta)
{
    return _step_property(cv::CAP_PROP_ZOOM, -delta, QStringLiteral("Zoom"));
}

// The horizontal step moves the pan property.
bool WebcamApp::_change_roll(double delta)
{
    return _step_property(cv::CAP_PROP_PAN, delta, QStringLiteral("Pan"));
}

bool WebcamApp::_change_exposure(double delta)
{
    if (!has_capture())
        return true;
    const auto before = cap_get(cv::CAP_PROP_EXPOSURE);
    if (!before)
        return false;
    // A UVC camera ignores exposure writes while automatic exposure is on: switch it to manual
    // first, starting from the exposure the camera reported.
    if (automatic_modes_block_manual_writes()
        && !cap_set(cv::CAP_PROP_AUTO_EXPOSURE, auto_exposure_manual_value()))
        return false;
    if (!cap_set(cv::CAP_PROP_EXPOSURE, *before + delta))
        return false;
    const auto after = cap_get(cv::CAP_PROP_EXPOSURE);
    if (!after)
        return false;
    set_status(reading_status(QStringLiteral("Exposure"), *after));
    return true;
}

}
