#include "app/webcam_app.h"

#include "controls/control_rules.h"
#include "input/key_table.h"
#include "input/mouse_rules.h"

namespace varnolde {

namespace {

    // Kelvin per key press: a step the eye sees; cameras take the temperature in steps of 1 or 10.
    constexpr double white_balance_step = 100.0;

}

// The results of the operations are not looked at: a failure ends the operation and, with it,
// the key's handling, except in the automatic focus and exposure row, which has steps after its
// operation.
void WebcamApp::_on_key(const KeyEvent& event)
{
    const auto command = command_for_key(event);
    if (!command)
        return;
    switch (*command) {
    case KeyCommand::stop:
        stop();
        break;
    case KeyCommand::toggle_mirror:
        _toggle_mirror();
        break;
    case KeyCommand::focus_up:
        _change_focus(5);
        break;
    case KeyCommand::focus_down:
        _change_focus(-5);
        break;
    case KeyCommand::tilt_up:
        _change_tilt(1);
        break;
    case KeyCommand::tilt_down:
        _change_tilt(-1);
        break;
    case KeyCommand::zoom_in:
        _change_zoom(-1);
        break;
    case KeyCommand::zoom_out:
        _change_zoom(1);
        break;
    case KeyCommand::auto_focus_and_exposure:
        _auto_focus_and_exposure(QString());
        break;
    case KeyCommand::pan_left:
        _change_roll(-1);
        break;
    case KeyCommand::pan_right:
        _change_roll(1);
        break;
    case KeyCommand::exposure_up:
        _change_exposure(1);
        break;
    case KeyCommand::exposure_down:
        _change_exposure(-1);
        break;
    case KeyCommand::find_max_focus:
        find_max_focus();
        break;
    case KeyCommand::toggle_record:
        toggle_record();
        break;
    case KeyCommand::best_focus:
        best_focus();
        break;
    case KeyCommand::toggle_peaking:
        _toggle_peaking();
        break;
    case KeyCommand::toggle_magnifier:
        _toggle_magnifier();
        break;
    case KeyCommand::toggle_keep:
        _toggle_keep();
        break;
    case KeyCommand::white_balance_up:
        _step_property(cv::CAP_PROP_WB_TEMPERATURE, white_balance_step);
        break;
    case KeyCommand::white_balance_down:
        _step_property(cv::CAP_PROP_WB_TEMPERATURE, -white_balance_step);
        break;
    case KeyCommand::toggle_actual_size:
        _toggle_actual_size();
        break;
    }
}

// Automatic focus, then automatic exposure, then the text; a failure ends it where it happens.
// The exposure write's answer is not looked at: the text shows even when the camera refused it.
// A camera without autofocus gets automatic exposure alone, and the text says why.
void WebcamApp::_auto_focus_and_exposure(const QString& gesture)
{
    if (!_set_autofocus(true) || !has_capture())
        return;
    if (!cap_set(cv::CAP_PROP_AUTO_EXPOSURE, 1.0))
        return;
    set_status(has_control(_offered, cv::CAP_PROP_AUTOFOCUS)
            ? QStringLiteral("Auto focus + auto exposure enabled") + gesture
            : auto_exposure_only_status(fixed_focus(), gesture));
}

void WebcamApp::_toggle_mirror()
{
    mirror.set(!mirror.get());
    set_status(mirror_status(mirror.get()));
}

namespace {

    // Flips a focus aid and says so: "Peaking: ON".
    QString toggled(Observable<bool>& aid, const char* name)
    {
        aid.set(!aid.get());
        return QStringLiteral("%1: %2").arg(QLatin1String(name), aid.get() ? "ON" : "OFF");
    }

}

void WebcamApp::_toggle_peaking()
{
    if (!_needs_preview(QStringLiteral("Peaking")))
        set_status(toggled(peaking, "Peaking"));
}

void WebcamApp::_toggle_magnifier()
{
    if (!_needs_preview(QStringLiteral("Magnifier")))
        set_status(toggled(magnifier, "Magnifier"));
}

void WebcamApp::_toggle_actual_size() { set_status(toggled(actual_size, "Actual size")); }

}
