#pragma once

#include <QApplication>

#include <functional>

class QKeyEvent;

namespace varnolde {

// The application object. Every key press in the main window first goes to the control that has
// the keyboard focus; once that dispatch has returned, `on_key_press` runs for the same key, so a
// digit typed into the focus box both edits it and runs its command.
class VarnoldeApplication : public QApplication {
public:
    VarnoldeApplication(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;

    // The window whose key presses are commands; keys in message boxes and popups are not.
    QWidget* command_window = nullptr;
    std::function<void(const QKeyEvent&)> on_key_press;

private:
    int key_depth_ = 0;
};

}
