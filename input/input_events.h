#pragma once

// The input events of the window, as the key table and the mouse gestures read them.

#include <string>

namespace varnolde {

// Pointer events on the preview, in pixels relative to its top-left corner.
struct MouseEvent {
    int x = 0;
    int y = 0;
};

// A wheel turn: 120 per notch, positive away from the user.
struct WheelEvent {
    int x = 0;
    int y = 0;
    int delta = 0;
};

// A key press as X11 names it: the keysym name and the character it produces (empty or one).
struct KeyEvent {
    std::string keysym;
    std::string character;
};

}
