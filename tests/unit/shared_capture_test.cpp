#include "preview/shared_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace varnolde {
namespace {

    // A camera whose every read waits the frame interval, as a real one waits for its next frame.
    class SlowCamera : public cv::VideoCapture {
    public:
        bool read(cv::OutputArray image) override
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            image.create(2, 2, CV_8UC3);
            return true;
        }
        bool isOpened() const override { return true; }
        bool set(int, double) override { return true; }
    };

    // The worst case for the UI thread: a loop that reads again at once, with no pause between
    // its reads. Without the hand-over the loop takes the lock back before the polling UI thread
    // wakes, and a control write fails as if the camera had stalled.
    TEST(SharedCaptureTest, CallsFromTheUiThreadAreServedBetweenTheLoopsReads)
    {
        SharedCapture shared;
        shared.capture = std::make_unique<SlowCamera>();
        std::atomic<bool> stop { false };
        std::atomic<int> reads { 0 };
        std::thread loop([&] {
            cv::Mat frame;
            while (!stop.load()) {
                shared.loop_call([&](cv::VideoCapture* capture) {
                    return capture && capture->read(frame);
                });
                ++reads;
            }
        });
        while (reads.load() == 0)
            std::this_thread::yield();

        int served = 0;
        for (int i = 0; i < 20; ++i) {
            auto guard = shared.lock_for_ui();
            if (guard.owns_lock() && shared.capture->set(cv::CAP_PROP_FOCUS, i))
                ++served;
        }
        stop = true;
        loop.join();
        EXPECT_EQ(served, 20);
        EXPECT_EQ(shared.ui_waiting.load(), 0);
        EXPECT_GT(reads.load(), 1) << "the loop went on reading between the calls";
    }

    // A loop that stands back waits for the call only as long as the call itself may wait: a
    // caller that never takes the lock cannot hold the loop up for longer.
    TEST(SharedCaptureTest, TheLoopStandsBackNoLongerThanTheUiWait)
    {
        SharedCapture shared;
        shared.capture = std::make_unique<SlowCamera>();
        shared.ui_waiting = 1; // a waiting call that never comes for the lock
        const auto before = std::chrono::steady_clock::now();
        cv::Mat frame;
        EXPECT_TRUE(shared.loop_call(
            [&](cv::VideoCapture* capture) { return capture && capture->read(frame); }));
        const auto waited = std::chrono::steady_clock::now() - before;
        EXPECT_GE(waited, SharedCapture::ui_wait);
        EXPECT_LT(waited, SharedCapture::ui_wait * 20) << "bounded, not a hang";
    }

}
}
