#pragma once

#include <QMargins>
#include <QPoint>
#include <QRect>
#include <QSize>

namespace varnolde {

// Where a window goes: the top-left corner of its frame (the window manager's decorations
// included) and the size of its contents.
struct WindowPlacement {
    QPoint frame_origin;
    QSize size;

    bool operator==(const WindowPlacement&) const = default;
};

// A window fitted to the available area of its screen (the screen without panels and docks):
// the size it asks for, cut down so that the frame fits the area, but never below its minimum;
// the frame moved only as far as it must to lie inside the area, its top-left corner kept inside
// where even the minimum does not fit. `frame` is the window's frame now, `margins` the frame's
// decorations around the contents.
WindowPlacement fit_window(const QRect& available, const QRect& frame, const QMargins& margins,
    QSize wanted, QSize minimum);

}
