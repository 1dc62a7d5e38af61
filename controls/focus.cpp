#include "app/webcam_app.h"

#include "app/focus_spin_box.h"
#include "camera/platform.h"
#include "controls/control_rules.h"

#include <QCheckBox>
#include <QPushButton>

#include <array>
#include <utility>

namespace varnolde {

// Updating the Autofocus check box from code cannot fail here (af_var has no write handlers), so
// the guarded check box steps need no guard of their own.

bool WebcamApp::fixed_focus() const { return !has_control(_offered, cv::CAP_PROP_FOCUS); }

bool WebcamApp::_set_autofocus(bool on)
{
    // Handing the focus back to the camera ends a sweep; switching autofocus off is the sweep's
    // own first step and every manual focus write's.
    if (on)
        _cancel_best_focus(false);
    if (!has_capture())
        return true;
    // A camera without autofocus has nothing to switch: the check box shows it off, and the
    // caller says what it did instead.
    if (!has_control(_offered, cv::CAP_PROP_AUTOFOCUS)) {
        af_var.set(false);
        return true;
    }
    if (!cap_set(cv::CAP_PROP_AUTOFOCUS, on ? 1.0 : 0.0))
        return false;
    af_var.set(on);
    set_status(autofocus_status(on));
    return true;
}

void WebcamApp::_on_focus_var_change()
{
    // The box showing the camera's own value (another program set it) writes nothing back.
    if (_showing_camera_value)
        return;
    // A value typed or stepped in the box during a sweep wins over the sweep.
    _cancel_best_focus(false);
    if (!has_capture())
        return;
    if (fixed_focus()) {
        set_status(fixed_focus_status());
        return;
    }
    const auto value = focus_value();
    if (!value)
        return;
    af_var.set(false);
    if (!_set_autofocus(false))
        return;
    const auto accepted = cap_set(cv::CAP_PROP_FOCUS, *value);
    if (accepted.value_or(false))
        set_status(focus_status(*value));
}

bool WebcamApp::_change_focus(int delta)
{
    // A step during a sweep starts from where the sweep left the lens.
    _cancel_best_focus(true);
    if (has_capture() && fixed_focus()) {
        set_status(fixed_focus_status());
        return true;
    }
    af_var.set(false);
    if (!_set_autofocus(false))
        return false;
    const auto current = focus_value();
    if (!current)
        return false;
    const int target = clamp_focus_target(*current, delta, focus_min.load(), focus_max.load());
    if (!has_capture())
        return false;
    const auto accepted = cap_set(cv::CAP_PROP_FOCUS, target);
    if (!accepted)
        return false;
    if (!*accepted)
        return true;
    // The write handler runs inside this write and sends the target a second time.
    current_focus.set(QString::number(target));
    set_status(focus_status(target));
    return true;
}

bool WebcamApp::find_max_focus()
{
    _cancel_best_focus(false);
    if (!has_capture()) {
        seams.warning_box(QStringLiteral("Camera"), QStringLiteral("Start camera first."));
        return true;
    }
    if (fixed_focus()) {
        set_status(fixed_focus_status());
        return true;
    }
    // A UVC camera refuses manual focus positions while its autofocus runs.
    if (automatic_modes_block_manual_writes() && has_control(_offered, cv::CAP_PROP_AUTOFOCUS)) {
        if (!cap_set(cv::CAP_PROP_AUTOFOCUS, 0.0))
            return false;
        af_var.set(false);
    }
    double largest = 0.0;
    for (const int test_value : focus_probe_values) {
        const auto accepted = cap_set(cv::CAP_PROP_FOCUS, test_value);
        if (!accepted)
            return false;
        if (!*accepted)
            continue;
        const auto reading = cap_get(cv::CAP_PROP_FOCUS);
        if (!reading)
            return false;
        if (*reading > largest)
            largest = *reading;
    }
    const auto ceiling = probe_ceiling(largest);
    if (!ceiling) {
        set_status(QStringLiteral("Unable to detect max focus"));
        return true;
    }
    focus_max.store(*ceiling);
    current_focus.set(QString::number(*ceiling));
    set_status(found_max_status(*ceiling));
    return true;
}

void WebcamApp::_on_autofocus_toggle()
{
    _cancel_best_focus(false);
    if (!has_capture()) {
        seams.warning_box(QStringLiteral("Camera"), QStringLiteral("Start camera first."));
        af_var.set(false);
        return;
    }
    if (!has_control(_offered, cv::CAP_PROP_AUTOFOCUS)) {
        af_var.set(false);
        set_status(fixed_focus() ? fixed_focus_status() : no_autofocus_status());
        return;
    }
    const bool wanted = af_var.get();
    const auto accepted = cap_set(cv::CAP_PROP_AUTOFOCUS, wanted ? 1.0 : 0.0);
    if (!accepted)
        return;
    set_status(autofocus_toggle_status(wanted, *accepted));
}

void WebcamApp::_take_offered_controls(OfferedControls offered)
{
    _offered = std::move(offered);
    const bool focus = !fixed_focus();
    const bool autofocus = has_control(_offered, cv::CAP_PROP_AUTOFOCUS);
    const QString no_focus = focus ? QString() : fixed_focus_status();
    const std::array<QWidget*, 3> focus_controls { focus_spin, find_max_button, best_focus_button };
    for (QWidget* control : focus_controls) {
        if (!control)
            continue;
        control->setEnabled(focus);
        control->setToolTip(no_focus);
    }
    if (af_check) {
        af_check->setEnabled(autofocus);
        af_check->setToolTip(autofocus ? QString()
                : focus                ? no_autofocus_status()
                                       : fixed_focus_status());
    }
    if (!autofocus) {
        if (!_autofocus_before_fixed)
            _autofocus_before_fixed = af_var.get();
        af_var.set(false);
    } else if (_autofocus_before_fixed) {
        af_var.set(*std::exchange(_autofocus_before_fixed, std::nullopt));
    }
    loop_view.fixed_focus.store(!focus);
}

}
