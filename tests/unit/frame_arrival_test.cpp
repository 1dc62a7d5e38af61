// Frames as they arrive: when a failed read is a damaged frame to skip and when the camera has
// stopped, the frame rate the window shows, and a preview and a recording that go on through
// damaged frames.
#include "app_harness.h"
#include "recording_files.h"

#include "camera/combo_text.h"
#include "preview/frame_arrival.h"

#include <QLabel>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>

namespace varnolde {
namespace {

    using testing_support::AppHarness;
    using testing_support::CameraScript;
    using testing_support::read_video;
    using testing_support::RecordingDirectory;

    struct FailedReadCase {
        const char* name;
        double seconds_without_frame;
        double frame_interval;
        bool ends;
    };

    void PrintTo(const FailedReadCase& c, std::ostream* os) { *os << c.name; }

    class FailedRead : public testing::TestWithParam<FailedReadCase> { };

    TEST_P(FailedRead, SkipsDamagedFramesAndEndsWhenFramesStop)
    {
        const FailedReadCase& c = GetParam();
        EXPECT_EQ(failed_read_ends_preview(c.seconds_without_frame, c.frame_interval), c.ends);
    }

    INSTANTIATE_TEST_SUITE_P(Rule, FailedRead,
        testing::Values(FailedReadCase { "one_damaged_frame_at_30fps", 0.067, 1 / 30.0, false },
            FailedReadCase { "a_run_of_damaged_frames_at_30fps", 0.9, 1 / 30.0, false },
            FailedReadCase { "one_damaged_frame_at_5fps", 0.4, 0.2, false },
            FailedReadCase { "one_damaged_frame_at_half_a_frame_per_second", 4.0, 2.0, false },
            FailedReadCase { "unplugged_reads_failing_for_a_second", 1.0, 1 / 30.0, true },
            FailedReadCase { "a_read_that_waited_out_the_select_timeout", 10.0, 1 / 30.0, true },
            FailedReadCase { "stalled_slow_camera", 10.0, 2.0, true },
            FailedReadCase { "the_first_read_fails_soon_after_start", 0.3, 1 / 30.0, false },
            FailedReadCase { "no_rate_known_counts_a_second", 1.2, 0.0, true },
            FailedReadCase { "not_a_number_ends", std::nan(""), 1 / 30.0, true }),
        [](const auto& info) { return std::string(info.param.name); });

    // Frames numbered 1, 2, ... at `fps` from `start`, `count` of them.
    ArrivalRate steady(double fps, int count, double start = 100.0, std::uint64_t first = 1)
    {
        ArrivalRate rate;
        for (int i = 0; i < count; ++i)
            rate.frame(first + std::uint64_t(i), start + i / fps);
        return rate;
    }

    TEST(ArrivalRateTest, MeasuresTheRateOfArrivingFrames)
    {
        // 30 frames per second for 3 s; asked just after the last frame.
        EXPECT_NEAR(steady(30, 90).rate(100.0 + 89 / 30.0 + 0.01), 30.0, 0.05);
        EXPECT_NEAR(steady(5, 20).rate(100.0 + 19 / 5.0 + 0.1), 5.0, 0.01);
        EXPECT_NEAR(steady(2, 8).rate(100.0 + 7 / 2.0 + 0.4), 2.0, 0.01);
    }

    TEST(ArrivalRateTest, FramesTheWindowDidNotShowCountByTheirNumbers)
    {
        ArrivalRate rate;
        // Every third frame reached the window; the camera sent 30 per second.
        for (int i = 0; i < 30; ++i)
            rate.frame(std::uint64_t(1 + 3 * i), 100.0 + i * 0.1);
        EXPECT_NEAR(rate.rate(102.95), 30.0, 0.05);
    }

    TEST(ArrivalRateTest, FallsToZeroWhenFramesStop)
    {
        const ArrivalRate rate = steady(30, 90);
        const double last = 100.0 + 89 / 30.0;
        const double at_half = rate.rate(last + 0.5);
        const double at_one = rate.rate(last + 1.0);
        EXPECT_LT(at_half, 30.0);
        EXPECT_LT(at_one, at_half);
        EXPECT_EQ(rate.rate(last + ArrivalRate::window + 0.01), 0.0);
        EXPECT_EQ(ArrivalRate().rate(5.0), 0.0) << "no frames";
        EXPECT_EQ(steady(30, 1).rate(100.01), 0.0) << "one frame gives no rate";
    }

    TEST(ArrivalRateTest, ANewPreviewCountsAfresh)
    {
        ArrivalRate rate = steady(5, 10);
        // A new preview numbers its frames from 1 again, at another rate.
        for (int i = 0; i < 10; ++i)
            rate.frame(std::uint64_t(1 + i), 110.0 + i / 30.0);
        EXPECT_NEAR(rate.rate(110.0 + 9 / 30.0 + 0.01), 30.0, 0.05);
    }

    TEST(FrameRateText, ReadsAsTheWindowShowsIt)
    {
        EXPECT_EQ(frame_rate_text({}, 29.96, 0), QStringLiteral("30.0 fps"));
        EXPECT_EQ(frame_rate_text({}, 5.0, 1), QStringLiteral("5.0 fps, 1 damaged frame skipped"));
        EXPECT_EQ(
            frame_rate_text({}, 0.0, 12), QStringLiteral("0.0 fps, 12 damaged frames skipped"));
        EXPECT_EQ(frame_rate_text({ 1920, 1080 }, 30.0, 0), QStringLiteral("1920x1080, 30.0 fps"));
        EXPECT_EQ(frame_rate_text({ 3840, 2160 }, 29.96, 2),
            QStringLiteral("3840x2160, 30.0 fps, 2 damaged frames skipped"));
    }

    // ---- the preview through damaged frames ----

    class DamagedFramesTest : public testing::Test {
    protected:
        WebcamApp& start(CameraScript camera)
        {
            h.cameras[0] = camera;
            WebcamApp& app = h.make();
            // Opened at the camera's own size: the frames stay small, as the test means them.
            set_combo_text(app.res_combo,
                QStringLiteral("%1x%2").arg(camera.size.width).arg(camera.size.height));
            app.start();
            EXPECT_TRUE(app.running);
            return app;
        }

        bool status_seen(const QString& text) const
        {
            return std::find(h.statuses.begin(), h.statuses.end(), text) != h.statuses.end();
        }

        RecordingDirectory dir;
        AppHarness h;
    };

    TEST_F(DamagedFramesTest, DamagedFramesAreSkippedAndThePreviewAndRecordingGoOn)
    {
        CameraScript camera;
        camera.size = { 160, 120 };
        camera.frame_interval = 0.005;
        camera.damaged_every = 7;
        WebcamApp& app = start(camera);
        AppHarness::record_for_real(app);
        app.toggle_record();
        ASSERT_TRUE(app.is_recording);
        // Far more reads than the first damaged frame would allow, were it not skipped.
        ASSERT_TRUE(AppHarness::wait_until([&] { return h.log->reads() >= 60; }, 20.0));
        EXPECT_FALSE(status_seen(QStringLiteral("Camera stopped")));
        EXPECT_TRUE(app.running);
        ASSERT_TRUE(AppHarness::wait_until([&] {
            return app.fps_label->text().contains(QStringLiteral("damaged frames skipped"));
        })) << app.fps_label->text().toStdString();
        EXPECT_TRUE(app.fps_label->isVisibleTo(app.root));
        EXPECT_TRUE(app.fps_label->text().contains(QStringLiteral(" fps")));

        app.toggle_record();
        const auto files = dir.files();
        ASSERT_EQ(files.size(), 1u);
        const auto video = read_video(files.front());
        EXPECT_TRUE(video.opened);
        EXPECT_GT(video.frames, 10);

        app.stop();
        EXPECT_FALSE(app.fps_label->isVisibleTo(app.root)) << "no rate once stopped";
    }

    TEST_F(DamagedFramesTest, AnUnplugStillStopsThePreviewAfterAboutASecond)
    {
        CameraScript camera;
        camera.frame_interval = 0.005;
        camera.damaged_every = 7;
        camera.fail_read_after = 40;
        WebcamApp& app = start(camera);
        ASSERT_TRUE(AppHarness::wait_until(
            [&] { return app.status_text() == QStringLiteral("Camera stopped"); }, 20.0));
        EXPECT_GE(h.log->reads(), 50) << "failed reads went on for a while before the end";
    }

    TEST_F(DamagedFramesTest, TheWindowShowsTheRateFramesArriveAt)
    {
        CameraScript camera;
        camera.frame_interval = 0.02;
        WebcamApp& app = start(camera);
        // The loop pauses 5 ms after each frame: at most 40 frames per second arrive, fewer on a
        // busy machine, so the text is held against the rate the camera saw in the same while.
        ASSERT_TRUE(AppHarness::wait_until([&] { return h.log->reads() >= 20; }, 20.0));
        const auto started = std::chrono::steady_clock::now();
        const auto reads_before = h.log->reads();
        AppHarness::pump(2.0);
        const double seconds
            = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const double arrived = static_cast<double>(h.log->reads() - reads_before) / seconds;
        const QString text = app.fps_label->text();
        ASSERT_TRUE(text.endsWith(QStringLiteral(" fps"))) << text.toStdString();
        // "1920x1080, 29.6 fps": the rate is the word before "fps".
        const double shown = text.section(' ', -2, -2).toDouble();
        EXPECT_GT(shown, 0.5 * arrived) << text.toStdString() << " against " << arrived;
        EXPECT_LT(shown, 1.5 * arrived + 1.0) << text.toStdString() << " against " << arrived;
        EXPECT_LT(shown, 50.0) << text.toStdString();
    }

}
}
