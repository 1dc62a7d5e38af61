#pragma once

#include <opencv2/videoio.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace varnolde {

// A capture shared by the UI thread and the frame loop. `lock` serialises every call on
// `capture` (read, set, get, release); `capture` is null once released.
struct SharedCapture {
    // How long a call from the UI thread waits for `lock`, which the frame loop holds while it
    // waits in `read`. A healthy camera delivers well within it (a frame at 5 frames per second
    // takes 200 ms); a stalled one holds `read` for up to V4L2's 10 s select timeout, and the
    // window must not freeze that long: the call fails instead, as one the camera refused.
    static constexpr std::chrono::milliseconds ui_wait { 500 };

    // Takes `lock` within ui_wait; the guard owns nothing when the wait ran out. It polls
    // try_lock: GCC 12's ThreadSanitizer does not see a timed lock (pthread_mutex_clocklock), and
    // would report every later unlock of the capture. While it waits, the frame loop stands back
    // before its next read (loop_call), so the call gets the lock as soon as the read under way
    // returns, however late a busy machine wakes the polling thread.
    std::unique_lock<std::mutex> lock_for_ui()
    {
        const auto deadline = std::chrono::steady_clock::now() + ui_wait;
        std::unique_lock guard(lock, std::try_to_lock);
        if (guard.owns_lock())
            return guard;
        ui_waiting.fetch_add(1);
        while (!guard.owns_lock() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            guard.try_lock();
        }
        ui_waiting.fetch_sub(1);
        return guard;
    }

    // The frame loop's call on the capture (its read): `call(capture)` under `lock`, with the
    // capture null once released. While a call from the UI thread waits for the lock, the loop
    // first waits for that call to be served (ui_wait at most), instead of racing it for the lock
    // and holding it through another read.
    template <typename Call> auto loop_call(Call call)
    {
        const auto deadline = std::chrono::steady_clock::now() + ui_wait;
        while (ui_waiting.load() > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::scoped_lock guard(lock);
        return call(capture.get());
    }

    // Releases the capture under `lock`; nothing when it was released already.
    void release()
    {
        std::scoped_lock guard(lock);
        if (!capture)
            return;
        capture->release();
        capture.reset();
    }

    std::mutex lock;
    std::unique_ptr<cv::VideoCapture> capture;
    // Calls from the UI thread waiting in lock_for_ui.
    std::atomic<int> ui_waiting { 0 };

    // The capture index it was opened with, for questions the capture cannot answer (which
    // automatic modes the camera's menus offer); -1: unknown.
    int index = -1;
    // The camera's answers to those questions, by V4L2 control, asked once. UI thread only.
    std::map<std::uint32_t, std::vector<int>> menus;
};

}
