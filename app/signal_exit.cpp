/*
 * Turns process signals into an ordinary callback on the Qt event loop. The constructor of the
 * object builds the path from its reading end backwards: pipe, notifier, published write
 * descriptor, then handlers. A plain C handler receives no object pointer, so it finds the pipe
 * through a file-level atomic. The destructor takes the path down from the handlers first.
 */
#include "app/signal_exit.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace varnolde {

namespace {

    constexpr std::array<int, 3> exit_signal_numbers { SIGINT, SIGTERM, SIGHUP };

    // The write end of the pipe, for the handler; -1 while none is installed.
    std::atomic<int> signal_pipe_write { -1 };
    // An atomic that used a lock could deadlock when the signal interrupts the thread holding it.
    static_assert(std::atomic<int>::is_always_lock_free);

    extern "C" void note_exit_signal(int number)
    {
        // The signal may land between a failed call and its errno check, which the write here
        // would otherwise spoil.
        const int saved_errno = errno;
        const int fd = signal_pipe_write.load();
        if (fd >= 0) {
            const auto byte = static_cast<unsigned char>(number);
            [[maybe_unused]] const auto written = ::write(fd, &byte, 1);
        }
        errno = saved_errno;
    }

    class ExitSignals : public QObject {
    public:
        explicit ExitSignals(std::function<void()> on_exit)
            : on_exit_(std::move(on_exit))
        {
            // Non-blocking at both ends: a full pipe cannot hang the handler, and the drain in
            // `deliver` ends once the pipe is empty. On failure no handler is installed.
            if (::pipe2(fds_.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
                fds_ = { -1, -1 };
                return;
            }
            auto* notifier = new QSocketNotifier(fds_[0], QSocketNotifier::Read, this);
            connect(notifier, &QSocketNotifier::activated, this, [this] { deliver(); });
            signal_pipe_write.store(fds_[1]);
            struct sigaction action { };
            action.sa_handler = note_exit_signal;
            sigemptyset(&action.sa_mask);
            action.sa_flags = SA_RESTART;
            for (std::size_t i = 0; i < exit_signal_numbers.size(); ++i)
                installed_[i] = ::sigaction(exit_signal_numbers[i], &action, &previous_[i]) == 0;
        }

        ~ExitSignals() override
        {
            // Handlers go back before the descriptors close, or a signal could write to a closed
            // or reused number.
            for (std::size_t i = 0; i < exit_signal_numbers.size(); ++i)
                if (installed_[i])
                    ::sigaction(exit_signal_numbers[i], &previous_[i], nullptr);
            signal_pipe_write.store(-1);
            for (int fd : fds_)
                if (fd >= 0)
                    ::close(fd);
        }

        ExitSignals(const ExitSignals&) = delete;
        ExitSignals& operator=(const ExitSignals&) = delete;

    private:
        void deliver()
        {
            unsigned char bytes[16];
            // SIGINT and SIGTERM arriving together leave two bytes; one pass takes both, so the
            // callback runs once.
            while (::read(fds_[0], bytes, sizeof bytes) > 0) { }
            if (on_exit_)
                on_exit_();
        }

        std::function<void()> on_exit_;
        std::array<int, 2> fds_ { -1, -1 };
        std::array<struct sigaction, 3> previous_ {};
        std::array<bool, 3> installed_ {};
    };

}

std::unique_ptr<QObject> install_exit_signals(std::function<void()> on_exit)
{
    return std::make_unique<ExitSignals>(std::move(on_exit));
}

std::unique_ptr<QObject> close_on_exit_signals(QWidget* window)
{
    // The QPointer turns null if the window is destroyed first; the exit still follows.
    return install_exit_signals([window = QPointer<QWidget>(window)] {
        if (window)
            window->close();
        QCoreApplication::exit(0);
    });
}

}
