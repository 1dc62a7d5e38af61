#pragma once

#include <QObject>
#include <QWidget>

#include <functional>
#include <memory>

namespace varnolde {

// Routes SIGINT, SIGTERM and SIGHUP to `on_exit`, run on the UI thread by its event loop. The
// signal handler itself only writes the signal's number into a pipe, which a socket notifier
// watches. The former handling of the three signals comes back when the returned object goes.
// One such object at a time.
std::unique_ptr<QObject> install_exit_signals(std::function<void()> on_exit);

// The program's use of it: the three signals end the program the way closing `window` does. The
// window is closed (its close handler stops the preview, which completes an open recording) and
// the event loops are told to end, a message box's included.
std::unique_ptr<QObject> close_on_exit_signals(QWidget* window);

}
