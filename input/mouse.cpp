#include "app/webcam_app.h"

#include "input/mouse_rules.h"

namespace varnolde {

// The drags return false when a call on the capture, or the focus step, failed; the origin then
// stays where it was, so the next motion is measured from the older origin. Without a capture
// they do nothing and return true.

// A press of either drag button, and every completed drag step, sets the origin that the next
// motion is measured from.
void WebcamApp::_set_drag_origin(const MouseEvent& ev)
{
    _last_x = ev.x;
    _last_y = ev.y;
}

void WebcamApp::_on_left_down(const MouseEvent& ev) { _set_drag_origin(ev); }

void WebcamApp::_on_left_up(const MouseEvent&) { }

bool WebcamApp::_on_left_drag(const MouseEvent& ev)
{
    if (!has_capture())
        return true;
    const int dx = ev.x - _last_x;
    const int dy = ev.y - _last_y;
    const auto pan = cap_get(cv::CAP_PROP_PAN);
    if (!pan || !cap_set(cv::CAP_PROP_PAN, dragged_pan(*pan, dx, mirror.get())))
        return false;
    const auto tilt = cap_get(cv::CAP_PROP_TILT);
    if (!tilt || !cap_set(cv::CAP_PROP_TILT, dragged_tilt(*tilt, dy)))
        return false;
    _set_drag_origin(ev);
    return true;
}

void WebcamApp::_on_right_down(const MouseEvent& ev) { _set_drag_origin(ev); }

void WebcamApp::_on_right_up(const MouseEvent&) { }

bool WebcamApp::_on_right_drag(const MouseEvent& ev)
{
    if (!has_capture())
        return true;
    const auto step = right_drag_focus_step(ev.x - _last_x);
    if (step && !_change_focus(*step))
        return false;
    _set_drag_origin(ev);
    return true;
}

void WebcamApp::_on_middle_click(const MouseEvent&) { _toggle_mirror(); }

bool WebcamApp::_on_wheel(const WheelEvent& ev) { return _change_zoom(wheel_notches(ev.delta)); }

// The three-button chord fires on the press that completes it, once per completion.
void WebcamApp::_on_button_press(int button, const MouseEvent&)
{
    _mouse_buttons.insert(button);
    if (!(_mouse_buttons.count(1) && _mouse_buttons.count(2) && _mouse_buttons.count(3)))
        return;
    _auto_focus_and_exposure(QStringLiteral(" (L+R+M)"));
}

void WebcamApp::_on_button_release(int button, const MouseEvent&) { _mouse_buttons.erase(button); }

}
