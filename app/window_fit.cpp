/*
 * Settles the size of the contents first, since the frame's position depends on the resulting
 * outer size.
 */
#include "app/window_fit.h"

#include <algorithm>

namespace varnolde {

WindowPlacement fit_window(const QRect& available, const QRect& frame, const QMargins& margins,
    QSize wanted, QSize minimum)
{
    const QSize decorations(margins.left() + margins.right(), margins.top() + margins.bottom());
    const QSize room = (available.size() - decorations).expandedTo(QSize(0, 0));
    // The minimum comes last so that it wins over the room.
    const QSize size = wanted.boundedTo(room).expandedTo(minimum);
    const QSize outer = size + decorations;
    // Moved in as far as the frame must, and no further than the area's top-left corner.
    auto place = [](int at, int extent, int first, int room_extent) {
        // With an area 0 to 1920, a 400 wide frame at 1800 moves to 1520; one 2000 wide gets -80,
        // raised to 0.
        return std::max(first, std::min(at, first + room_extent - extent));
    };
    const QPoint origin(place(frame.x(), outer.width(), available.x(), available.width()),
        place(frame.y(), outer.height(), available.y(), available.height()));
    return { origin, size };
}

}
