// The timing records of a build with the measuring option (see preview/timing.h). Every call but
// frame_dequeued_ns is made on the UI thread.
#include "preview/timing.h"

#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <QWindow>

#include <opencv2/videoio.hpp>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <time.h>
#include <vector>

namespace varnolde::timing {

namespace {

    struct Frame {
        std::int64_t dequeued_ns;
        std::int64_t painted_ns;
        std::uint64_t frames_read;
    };

    struct Records {
        std::mutex lock;
        std::string path; // empty: nothing is recorded
        std::int64_t started_ns = 0;
        std::int64_t exposed_ns = 0;
        std::vector<std::int64_t> start_presses;
        std::vector<Frame> frames;
        bool image_waiting = false; // an image was set and has not been painted yet
        Frame waiting {};
    };

    Records& records()
    {
        static Records instance;
        return instance;
    }

    std::int64_t monotonic_ns()
    {
        timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    }

    void window_exposed()
    {
        const std::int64_t now = monotonic_ns();
        Records& r = records();
        std::scoped_lock guard(r.lock);
        if (!r.path.empty() && r.exposed_ns == 0)
            r.exposed_ns = now;
    }

    // Notes the expose event that first makes the main window visible.
    class ExposeFilter : public QObject {
    protected:
        bool eventFilter(QObject* watched, QEvent* event) override
        {
            if (event->type() == QEvent::Expose && static_cast<QWindow*>(watched)->isExposed())
                window_exposed();
            return QObject::eventFilter(watched, event);
        }
    };

    // Made while the application runs, gone before it ends.
    std::optional<ExposeFilter> expose_filter;
    QPointer<QWindow> watched_window;

    void write_records()
    {
        Records& r = records();
        std::scoped_lock guard(r.lock);
        if (r.path.empty())
            return;
        std::FILE* file = std::fopen(r.path.c_str(), "w");
        if (file == nullptr)
            return;
        std::fprintf(file, "started %lld\n", static_cast<long long>(r.started_ns));
        if (r.exposed_ns != 0)
            std::fprintf(file, "window_exposed %lld\n", static_cast<long long>(r.exposed_ns));
        for (const std::int64_t press : r.start_presses)
            std::fprintf(file, "start_pressed %lld\n", static_cast<long long>(press));
        for (const Frame& frame : r.frames)
            std::fprintf(file, "frame %lld %lld %llu\n", static_cast<long long>(frame.dequeued_ns),
                static_cast<long long>(frame.painted_ns),
                static_cast<unsigned long long>(frame.frames_read));
        std::fclose(file);
    }

}

void program_started()
{
    const std::int64_t now = monotonic_ns();
    Records& r = records();
    std::scoped_lock guard(r.lock);
    const char* path = std::getenv("VARNOLDE_MEASURE_LOG");
    if (path == nullptr || *path == '\0')
        return;
    r.path = path;
    r.started_ns = now;
    // Hours of frames at 60 per second fit without a reallocation during a run.
    r.frames.reserve(1 << 18);
}

void watch_window(QWidget& window)
{
    window.winId(); // makes the native window, to watch its expose events from the first
    watched_window = window.windowHandle();
    watched_window->installEventFilter(&expose_filter.emplace());
}

void program_ending()
{
    if (watched_window && expose_filter)
        watched_window->removeEventFilter(&*expose_filter);
    expose_filter.reset();
    write_records();
}

void start_pressed()
{
    const std::int64_t now = monotonic_ns();
    Records& r = records();
    std::scoped_lock guard(r.lock);
    if (!r.path.empty())
        r.start_presses.push_back(now);
}

void preview_image_set(std::int64_t dequeued_ns, std::uint64_t frames_read)
{
    Records& r = records();
    std::scoped_lock guard(r.lock);
    if (r.path.empty())
        return;
    r.image_waiting = true;
    r.waiting = Frame { dequeued_ns, 0, frames_read };
}

void preview_painted()
{
    const std::int64_t now = monotonic_ns();
    Records& r = records();
    std::scoped_lock guard(r.lock);
    if (r.path.empty() || !r.image_waiting)
        return;
    r.image_waiting = false;
    r.waiting.painted_ns = now;
    r.frames.push_back(r.waiting);
}

std::int64_t frame_dequeued_ns(cv::VideoCapture& capture)
{
    // OpenCV's V4L2 back end gives the buffer's timestamp (CLOCK_MONOTONIC at DQBUF) in ms.
    return static_cast<std::int64_t>(capture.get(cv::CAP_PROP_POS_MSEC) * 1e6);
}

}
