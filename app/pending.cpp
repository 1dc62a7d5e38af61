// Placeholders that keep the program linking while its subsystems are written. Each subsystem's
// owner deletes its block here when the real definitions land; this file goes when it is empty.
#include "app/webcam_app.h"
#include "camera/device_names.h"
#include "input/key_names.h"

#include <QKeyEvent>

namespace varnolde {

// --- controls and input ---
void WebcamApp::_on_key(const KeyEvent&) { }
KeyEvent key_event_from_qt(const QKeyEvent&) { return {}; }
bool WebcamApp::_change_focus(int) { return false; }
bool WebcamApp::_change_tilt(double) { return false; }
bool WebcamApp::_change_zoom(double) { return false; }
bool WebcamApp::_change_roll(double) { return false; }
bool WebcamApp::_change_exposure(double) { return false; }
bool WebcamApp::_set_autofocus(bool) { return false; }
void WebcamApp::_on_focus_var_change() { }
bool WebcamApp::find_max_focus() { return false; }
void WebcamApp::_on_autofocus_toggle() { }
void WebcamApp::_on_left_down(const MouseEvent&) { }
void WebcamApp::_on_left_up(const MouseEvent&) { }
bool WebcamApp::_on_left_drag(const MouseEvent&) { return false; }
void WebcamApp::_on_right_down(const MouseEvent&) { }
void WebcamApp::_on_right_up(const MouseEvent&) { }
bool WebcamApp::_on_right_drag(const MouseEvent&) { return false; }
void WebcamApp::_on_middle_click(const MouseEvent&) { }
bool WebcamApp::_on_wheel(const WheelEvent&) { return false; }
void WebcamApp::_on_button_press(int, const MouseEvent&) { }
void WebcamApp::_on_button_release(int, const MouseEvent&) { }
std::optional<double> WebcamApp::cap_get(int) { return std::nullopt; }
std::optional<bool> WebcamApp::cap_set(int, double) { return std::nullopt; }
// --- end controls and input ---

}
