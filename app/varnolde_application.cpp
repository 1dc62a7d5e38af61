#include "app/varnolde_application.h"

#include <QKeyEvent>
#include <QWidget>
#include <QWindow>

namespace varnolde {

VarnoldeApplication::VarnoldeApplication(int& argc, char** argv)
    : QApplication(argc, argv)
{
}

bool VarnoldeApplication::notify(QObject* receiver, QEvent* event)
{
    if (event->type() != QEvent::KeyPress)
        return QApplication::notify(receiver, event);

    // Copy the event first: the dispatch may change its accepted state.
    const auto* key = static_cast<QKeyEvent*>(event);
    QKeyEvent copy(key->type(), key->key(), key->modifiers(), key->nativeScanCode(),
        key->nativeVirtualKey(), key->nativeModifiers(), key->text(), key->isAutoRepeat(),
        key->count());
    ++key_depth_;
    const bool handled = QApplication::notify(receiver, event);
    --key_depth_;

    if (key_depth_ == 0 && on_key_press && command_window) {
        // The outermost dispatch goes to the top-level QWindow on a real display, to a widget
        // when the event is sent directly.
        bool ours = false;
        if (auto* widget = qobject_cast<QWidget*>(receiver))
            ours = widget->window() == command_window;
        else if (auto* window = qobject_cast<QWindow*>(receiver))
            ours = window == command_window->windowHandle();
        if (ours)
            on_key_press(copy);
    }
    return handled;
}

}
