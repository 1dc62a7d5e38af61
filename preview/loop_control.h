#pragma once

#include "preview/frame_pass.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace varnolde {

class WebcamApp;

// The way from frame-loop threads to the UI thread. Calls wait in a queue under the gate's own
// mutex; Qt only carries a wake-up event without content to `target`, a QObject of the UI thread
// that lives as long as the application object and runs the queue when the event arrives. So
// everything a frame loop hands over is passed under a lock of ours, never through Qt's
// internal locking alone. Once closed, when the application goes, posts are dropped.
class PostGate {
public:
    // The wake-up's event type; `target` runs `run_posted` when one reaches it.
    static constexpr QEvent::Type wake_event = QEvent::User;

    explicit PostGate(QObject* target)
        : target_(target)
    {
    }

    // Queues `call` for the UI thread; returns false when the gate is closed.
    bool post(std::function<void()> call)
    {
        std::scoped_lock guard(lock_);
        if (!target_)
            return false;
        calls_.push_back(std::move(call));
        if (!wake_pending_) {
            wake_pending_ = true;
            QCoreApplication::postEvent(target_, new QEvent(wake_event));
        }
        return true;
    }

    // UI thread: runs the calls queued so far, in the order they were posted.
    void run_posted()
    {
        std::deque<std::function<void()>> calls;
        {
            std::scoped_lock guard(lock_);
            calls.swap(calls_);
            wake_pending_ = false;
        }
        for (auto& call : calls)
            call();
    }

    void close()
    {
        std::deque<std::function<void()>> dropped;
        std::scoped_lock guard(lock_);
        target_ = nullptr;
        dropped.swap(calls_);
    }

private:
    std::mutex lock_;
    QObject* target_;
    std::deque<std::function<void()>> calls_; // guarded by lock_
    bool wake_pending_ = false; // guarded by lock_: a wake-up is on its way to target_
};

// The UI thread's end of a PostGate: runs the gate's queue when a wake-up arrives.
class PostTarget : public QObject {
public:
    PostGate* gate = nullptr;

protected:
    // Only wake-ups are sent to this object, so the event is not looked at: it was made on a
    // frame-loop thread and reaches us through Qt's event queue alone.
    void customEvent(QEvent*) override
    {
        if (gate)
            gate->run_posted();
    }
};

// One frame loop's state, shared by its thread and the UI thread.
//
// The loop touches `app` only inside a pass, and a pass runs with `lock` held and only while
// `stop` is false, tested under that lock. `stop` on the UI thread sets `stop` and then takes
// `lock`: from then on the loop never touches the application again. The loop does not hold
// `lock` while it waits in `read`; it marks that wait with `in_read` so that `stop` can tell
// whether the capture is free to release, or must hand its release to the loop.
struct LoopControl {
    LoopControl(WebcamApp* application, std::shared_ptr<PostGate> post_gate, std::uint64_t number,
        double seconds_per_frame)
        : app(application)
        , gate(std::move(post_gate))
        , serial(number)
        , frame_interval(seconds_per_frame)
    {
    }

    WebcamApp* const app;
    const std::shared_ptr<PostGate> gate;
    const std::uint64_t serial; // which Start began this loop
    const double frame_interval; // seconds, at the rate Start read from the camera

    std::atomic<bool> stop { false };
    std::mutex lock;
    std::condition_variable read_done;
    bool in_read = false; // guarded by lock
    bool release_capture = false; // guarded by lock: stop left the capture's release to the loop

    FrameMailbox mailbox;
    // Frames read so far; the best-focus sweep notes it with each focus write, to tell the frames
    // read after the write from those already on their way.
    std::atomic<std::uint64_t> frames_read { 0 };
    // Damaged frames skipped so far: failed reads that a good frame followed.
    std::atomic<std::uint64_t> frames_skipped { 0 };
};

}
