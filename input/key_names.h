#pragma once

#include "input/input_events.h"

class QKeyEvent;

namespace varnolde {

// The X11 keysym name and the character of a Qt key press. On X11 and Wayland the native
// virtual key is the keysym; elsewhere the Qt key (with the keypad modifier) is mapped onto the
// same names. The character is the event's text when it is one printable character.
KeyEvent key_event_from_qt(const QKeyEvent& event);

}
