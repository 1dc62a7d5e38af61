#pragma once

#include "preview/frame_pass.h"

#include <QObject>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

namespace varnolde {

class WebcamApp;

// The way from frame-loop threads to the UI thread: posts go to a QObject that lives as long as
// the application object. Once closed, when the application goes, posts are dropped.
class PostGate {
public:
    explicit PostGate(QObject* target)
        : target_(target)
    {
    }

    // Queues `call` for the UI thread; returns false when the gate is closed.
    template <typename Call> bool post(Call&& call)
    {
        std::scoped_lock guard(lock_);
        if (!target_)
            return false;
        return QMetaObject::invokeMethod(target_, std::forward<Call>(call), Qt::QueuedConnection);
    }

    void close()
    {
        std::scoped_lock guard(lock_);
        target_ = nullptr;
    }

private:
    std::mutex lock_;
    QObject* target_;
};

// One frame loop's state, shared by its thread and the UI thread.
//
// The loop touches `app` only inside a pass, and a pass runs with `lock` held and only while
// `stop` is false, tested under that lock. `stop` on the UI thread sets `stop` and then takes
// `lock`: from then on the loop never touches the application again. The loop does not hold
// `lock` while it waits in `read`; it marks that wait with `in_read` so that `stop` can tell
// whether the capture is free to release, or must hand its release to the loop.
struct LoopControl {
    LoopControl(WebcamApp* application, std::shared_ptr<PostGate> post_gate, std::uint64_t number)
        : app(application)
        , gate(std::move(post_gate))
        , serial(number)
    {
    }

    WebcamApp* const app;
    const std::shared_ptr<PostGate> gate;
    const std::uint64_t serial; // which Start began this loop

    std::atomic<bool> stop { false };
    std::mutex lock;
    std::condition_variable read_done;
    bool in_read = false; // guarded by lock
    bool release_capture = false; // guarded by lock: stop left the capture's release to the loop

    FrameMailbox mailbox;
    // Frames read so far; the best-focus sweep notes it with each focus write, to tell the frames
    // read after the write from those already on their way.
    std::atomic<std::uint64_t> frames_read { 0 };
};

}
