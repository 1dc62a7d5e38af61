#pragma once

#include <opencv2/videoio.hpp>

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
    // would report every later unlock of the capture.
    std::unique_lock<std::mutex> lock_for_ui()
    {
        const auto deadline = std::chrono::steady_clock::now() + ui_wait;
        std::unique_lock guard(lock, std::try_to_lock);
        while (!guard.owns_lock() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            guard.try_lock();
        }
        return guard;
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

    // The capture index it was opened with, for questions the capture cannot answer (which
    // automatic modes the camera's menus offer); -1: unknown.
    int index = -1;
    // The camera's answers to those questions, by V4L2 control, asked once. UI thread only.
    std::map<std::uint32_t, std::vector<int>> menus;
};

}
