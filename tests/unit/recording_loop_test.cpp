// Recording with the running frame loop and the scripted camera: what reaches the file, how every
// way of ending a recording completes it, and the pacing as the loop drives it. The clock is
// scripted (one step per pacing step), so the file's frame count is known exactly.
#include "app/webcam_app.h"
#include "app_harness.h"
#include "camera/combo_text.h"
#include "recording/pacing.h"
#include "recording_files.h"

#include <QComboBox>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <ostream>

namespace varnolde {
namespace {

    using testing_support::AppHarness;
    using testing_support::CameraScript;
    using testing_support::read_video;
    using testing_support::RecordingDirectory;
    using testing_support::ScriptedCamera;
    using testing_support::VideoFile;

    const std::string first_name = "recording_20250307_210503.mp4";
    const std::string second_name = "recording_20250307_210503_2.mp4";

    // The wall clock of the pacing step: each reading is one step later than the one before.
    struct SteppingClock {
        std::atomic<double> base { 1000.0 };
        std::atomic<double> step { 1.0 / 60.0 };
        std::atomic<int> calls { 0 };

        double read()
        {
            const int n = calls.fetch_add(1);
            return base.load() + n * step.load();
        }

        // Starts the count again from `at`, so one recording's steps are counted on their own.
        void restart(double at)
        {
            base = at;
            calls = 0;
        }

        // The frames the pacing writes for `steps` readings of this clock.
        int frames_for(int steps, int record_fps) const
        {
            PacingState state;
            int written = 0;
            for (int n = 0; n < steps; ++n)
                written += pacing_step(state, base.load() + n * step.load(), record_fps) ? 1 : 0;
            return written;
        }

        // The times of the readings at which the pacing writes, for `steps` readings.
        std::vector<double> written_times(int steps, int record_fps) const
        {
            PacingState state;
            std::vector<double> times;
            for (int n = 0; n < steps; ++n) {
                const double now = base.load() + n * step.load();
                if (pacing_step(state, now, record_fps))
                    times.push_back(now);
            }
            return times;
        }
    };

    // A camera that reports one size and delivers frames of another.
    class MisreportingCamera : public ScriptedCamera {
    public:
        using ScriptedCamera::ScriptedCamera;
        double get(int prop) const override
        {
            if (prop == cv::CAP_PROP_FRAME_WIDTH)
                return 320.0;
            if (prop == cv::CAP_PROP_FRAME_HEIGHT)
                return 240.0;
            return ScriptedCamera::get(prop);
        }
    };

    // Green pixels where the focus text is drawn, top left.
    int green_text_pixels(const cv::Mat& frame)
    {
        int count = 0;
        const cv::Mat area = frame(cv::Rect(10, 8, 140, 28));
        for (int y = 0; y < area.rows; ++y)
            for (int x = 0; x < area.cols; ++x) {
                const auto p = area.at<cv::Vec3b>(y, x);
                count += (p[1] > 180 && p[0] < 110 && p[2] < 110) ? 1 : 0;
            }
        return count;
    }

    bool is_blue(const cv::Vec3b& p) { return p[0] > 200 && p[1] < 60 && p[2] < 60; }

    class RecordingLoopTest : public testing::Test {
    protected:
        void SetUp() override
        {
            camera.size = { 320, 240 };
            camera.fps = 30.0;
            camera.frame_interval = 0.004;
            // Whatever size is asked for, the camera stays at 320x240.
            camera.apply = [](int prop, double requested) {
                if (prop == cv::CAP_PROP_FRAME_WIDTH)
                    return 320.0;
                if (prop == cv::CAP_PROP_FRAME_HEIGHT)
                    return 240.0;
                return requested;
            };
        }

        WebcamApp& make_and_start()
        {
            h.cameras[0] = camera;
            WebcamApp& app = h.make();
            app.seams.monotonic_clock = [this] { return clock.read(); };
            app.seams.file_exists
                = [](const std::string& path) { return std::filesystem::exists(path); };
            if (resolution)
                set_combo_text(app.res_combo, *resolution);
            app.start();
            EXPECT_TRUE(app.running);
            EXPECT_TRUE(AppHarness::wait_until([this] { return h.log->reads() >= 2; }));
            return app;
        }

        // Records until the pacing step has run `steps` times.
        void record_steps(int steps)
        {
            clock.restart(clock.base.load());
            h.app().toggle_record();
            ASSERT_TRUE(h.app().is_recording);
            ASSERT_TRUE(AppHarness::wait_until([&] { return clock.calls.load() >= steps; }));
        }

        RecordingDirectory dir;
        AppHarness h;
        CameraScript camera;
        SteppingClock clock;
        std::optional<QString> resolution; // the size Start asks for, where not the window's
    };

    struct RateCase {
        const char* name;
        double camera_fps;
        int record_fps;
    };

    void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

    class RecordingRateTest : public RecordingLoopTest,
                              public testing::WithParamInterface<RateCase> { };

    TEST_P(RecordingRateTest, TheFileHoldsThePacedAnnotatedMirroredFrames)
    {
        camera.fps = GetParam().camera_fps;
        WebcamApp& app = make_and_start();
        ASSERT_EQ(app.record_fps, GetParam().record_fps);
        record_steps(41);
        app.toggle_record();
        const int steps = clock.calls.load();

        const VideoFile file = read_video(first_name);
        ASSERT_TRUE(file.opened);
        EXPECT_EQ(file.fourcc, "mp4v");
        EXPECT_EQ(file.size, cv::Size(320, 240));
        EXPECT_EQ(file.frames, clock.frames_for(steps, GetParam().record_fps))
            << steps << " pacing steps";
        // Each frame is shown at the time of the pass that wrote it, to the nearest frame
        // interval that no frame before it took (passes half an interval apart, as this clock's,
        // put one a whole interval late), so the file plays in real time (a reader's estimate of
        // the rate from the first few of its 21 frames is no longer the record rate itself).
        const std::vector<double> written = clock.written_times(steps, GetParam().record_fps);
        ASSERT_EQ(file.times_ms.size(), written.size());
        for (std::size_t k = 0; k < written.size(); ++k)
            EXPECT_NEAR(file.times_ms[k], (written[k] - written.front()) * 1000.0,
                1000.0 / GetParam().record_fps + 0.5)
                << "frame " << k;
        ASSERT_FALSE(file.first_frame.empty());
        EXPECT_TRUE(is_blue(file.first_frame.at<cv::Vec3b>(200, 300)))
            << "the camera's blue left quarter is on the right: mirrored";
        EXPECT_FALSE(is_blue(file.first_frame.at<cv::Vec3b>(200, 20)));
        EXPECT_GT(green_text_pixels(file.first_frame), 150) << "the focus text is drawn";
    }

    INSTANTIATE_TEST_SUITE_P(Rates, RecordingRateTest,
        testing::Values(RateCase { "camera_30fps", 30.0, 30 },
            RateCase { "camera_29_97fps_records_at_29", 29.97, 29 },
            RateCase { "camera_15fps", 15.0, 15 }),
        [](const auto& info) { return std::string(info.param.name); });

    struct EndCase {
        const char* name;
        std::function<void(AppHarness&)> end;
        QString final_status;
    };

    void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

    class RecordingEndTest : public RecordingLoopTest,
                             public testing::WithParamInterface<EndCase> { };

    TEST_P(RecordingEndTest, EveryWayOfEndingCompletesTheFile)
    {
        WebcamApp& app = make_and_start();
        record_steps(20);
        GetParam().end(h);
        const int steps = clock.calls.load();
        EXPECT_FALSE(app.is_recording);
        EXPECT_EQ(app.video_writer, nullptr);
        ASSERT_TRUE(
            AppHarness::wait_until([&] { return app.status_text() == GetParam().final_status; }));

        const VideoFile file = read_video(first_name);
        ASSERT_TRUE(file.opened);
        EXPECT_EQ(file.frames, clock.frames_for(steps, 30));
        AppHarness::pump(0.05);
        EXPECT_EQ(clock.calls.load(), steps) << "no pacing step after the end";
    }

    INSTANTIATE_TEST_SUITE_P(Ends, RecordingEndTest,
        testing::Values(EndCase { "record_again", [](AppHarness& h) { h.app().toggle_record(); },
                            "Recording stopped" },
            EndCase { "stop", [](AppHarness& h) { h.app().stop(); }, "Camera stopped" },
            EndCase {
                "camera_switch", [](AppHarness& h) { h.pick_camera(0); }, "Camera 0 started" }),
        [](const auto& info) { return std::string(info.param.name); });

    TEST_F(RecordingLoopTest, FramesTheEncoderCannotTakeAreCountedOnTheStatusLine)
    {
        WebcamApp& app = make_and_start();
        // An encoder held up behind a queue of two, as one that cannot keep pace would be.
        std::mutex hold;
        std::unique_lock held(hold);
        app.seams.recording_writer = { 2, [&hold] { std::scoped_lock wait(hold); }, {} };
        record_steps(40);
        const QRegularExpression running(QStringLiteral(
            "Recording recording_20250307_210503\\.mp4: (\\d+) frames dropped \\(the encoder fell "
            "behind\\)"));
        int shown = 0;
        ASSERT_TRUE(AppHarness::wait_until([&] {
            for (const QString& text : h.statuses)
                if (const auto match = running.match(text); match.hasMatch())
                    shown = match.captured(1).toInt();
            return shown > 0;
        })) << "the drops are shown while the recording runs";
        held.unlock();
        app.toggle_record();
        const int steps = clock.calls.load();

        const VideoFile file = read_video(first_name);
        ASSERT_TRUE(file.opened);
        const int dropped = clock.frames_for(steps, 30) - file.frames;
        EXPECT_GE(dropped, shown);
        EXPECT_EQ(app.status_text(),
            QStringLiteral("Recording stopped (%1 frames dropped: the encoder fell behind)")
                .arg(dropped));
    }

    TEST_F(RecordingLoopTest, ThreePressesInOneSecondLeaveTwoCompleteFiles)
    {
        WebcamApp& app = make_and_start();
        record_steps(10);
        app.toggle_record();
        const int first_steps = clock.calls.load();
        record_steps(10);
        EXPECT_EQ(app.status_text(), QString::fromStdString("Recording " + second_name));
        app.stop();
        const int second_steps = clock.calls.load();

        EXPECT_EQ(dir.files(), (std::vector<std::string> { first_name, second_name }));
        EXPECT_EQ(read_video(first_name).frames, clock.frames_for(first_steps, 30));
        EXPECT_EQ(read_video(second_name).frames, clock.frames_for(second_steps, 30));
    }

    TEST_F(RecordingLoopTest, TheFirstPassWritesAtOnceAndANewRecordingStartsItsOwnClock)
    {
        WebcamApp& app = make_and_start();
        // A clock that stands still: only the first pass of a recording can write.
        clock.step = 0.0;
        record_steps(15);
        app.stop(); // leaves the pacing fields as they are
        EXPECT_EQ(read_video(first_name).frames, 1);

        // After a new Start, the next recording's clock reads a minute earlier: paced with the
        // previous recording's time, its first pass would wait for that minute to pass.
        app.start();
        ASSERT_TRUE(app.running);
        clock.base = 940.0;
        record_steps(15);
        app.toggle_record();
        EXPECT_EQ(read_video(second_name).frames, 1);
    }

    // NTP, a suspend and resume or a time-zone fix step the wall clock; the recording follows the
    // time that passed, as the monotonic clock tells it.
    TEST_F(RecordingLoopTest, AWallClockSteppedBackOrForwardChangesNoFrameCount)
    {
        WebcamApp& app = make_and_start();
        std::atomic<int> wall_reads { 0 };
        app.seams.wall_clock = [&wall_reads] {
            // An hour back, then a day forward, then back again, from read to read.
            const int n = wall_reads.fetch_add(1);
            return 1.7e9 + (n % 3 == 0 ? -3600.0 : n % 3 == 1 ? 86400.0 : 0.0) + n / 60.0;
        };
        record_steps(60);
        app.toggle_record();
        const int steps = clock.calls.load();
        EXPECT_EQ(read_video(first_name).frames, clock.frames_for(steps, 30))
            << "paced by " << steps << " monotonic readings 1/60 s apart";
        EXPECT_GE(clock.frames_for(steps, 30), steps / 2 - 1);
    }

    // Such a file would have no video stream and open in no player: it is not left behind.
    TEST_F(RecordingLoopTest, ARecordingEndedBeforeTheNextPassGetsNoFrameAndLeavesNoFile)
    {
        camera.frame_interval = 0.4;
        WebcamApp& app = make_and_start();
        // Just after a frame: the loop finishes its pass and waits 0.4 s for the next one.
        const int reads = h.log->reads();
        ASSERT_TRUE(AppHarness::wait_until([&] { return h.log->reads() > reads; }));
        AppHarness::pump(0.05);
        clock.restart(1000.0);
        app.toggle_record();
        app.toggle_record();
        ASSERT_EQ(clock.calls.load(), 0) << "no pass ran in between";
        EXPECT_TRUE(dir.files().empty());
        EXPECT_EQ(app.status_text(), "Recording stopped");

        // The next recording writes its first frame and keeps its file.
        app.toggle_record();
        ASSERT_TRUE(AppHarness::wait_until([&] { return clock.calls.load() > 0; }));
        app.toggle_record();
        EXPECT_EQ(dir.files().size(), 1u);
        EXPECT_GE(read_video(dir.files().front()).frames, 1);
    }

    TEST_F(RecordingLoopTest, FramesOfAnotherSizeThanReportedAreScaledNotDropped)
    {
        h.open_capture = [this](int, std::optional<int>) {
            CameraScript script = camera;
            script.size = { 160, 120 };
            script.apply = nullptr;
            return std::make_unique<MisreportingCamera>(script, h.log);
        };
        // Asked for the size it delivers, the camera still reports 320x240.
        resolution = QStringLiteral("160x120");
        WebcamApp& app = make_and_start();
        record_steps(12);
        app.toggle_record();
        const VideoFile file = read_video(first_name);
        ASSERT_TRUE(file.opened);
        EXPECT_EQ(file.size, cv::Size(320, 240));
        EXPECT_EQ(file.frames, clock.frames_for(clock.calls.load(), 30));
        EXPECT_TRUE(is_blue(file.first_frame.at<cv::Vec3b>(200, 300)));
    }

    struct SizeMismatch {
        const char* name;
        cv::Size reported;
        cv::Size delivered;
        cv::Size in_file; // the writer keeps an MPEG-4 picture's sides even
    };

    void PrintTo(const SizeMismatch& c, std::ostream* os) { *os << c.name; }

    class RecordingSizeMismatchTest : public RecordingLoopTest,
                                      public testing::WithParamInterface<SizeMismatch> { };

    // The writer is made at the reported size, and every frame is scaled to it: the file holds
    // all the paced frames, at the reported size, with the picture where the camera put it.
    TEST_P(RecordingSizeMismatchTest, TheFileHoldsEveryPacedFrameAtTheReportedSize)
    {
        const SizeMismatch mismatch = GetParam();
        camera.frame_size = mismatch.delivered;
        camera.apply = [mismatch](int prop, double requested) {
            if (prop == cv::CAP_PROP_FRAME_WIDTH)
                return static_cast<double>(mismatch.reported.width);
            if (prop == cv::CAP_PROP_FRAME_HEIGHT)
                return static_cast<double>(mismatch.reported.height);
            return requested;
        };
        WebcamApp& app = make_and_start();
        record_steps(12);
        app.toggle_record();
        EXPECT_TRUE(h.errors.empty());

        const VideoFile file = read_video(first_name);
        ASSERT_TRUE(file.opened);
        EXPECT_EQ(file.size, mismatch.in_file);
        EXPECT_EQ(file.frames, clock.frames_for(clock.calls.load(), 30)) << "no frame dropped";
        // The blue left quarter, mirrored, is the right quarter of every frame.
        const cv::Mat& first = file.first_frame;
        EXPECT_TRUE(is_blue(first.at<cv::Vec3b>(first.rows * 3 / 4, first.cols - 4)));
        EXPECT_FALSE(is_blue(first.at<cv::Vec3b>(first.rows * 3 / 4, first.cols / 2)));
    }

    INSTANTIATE_TEST_SUITE_P(Cameras, RecordingSizeMismatchTest,
        testing::Values(SizeMismatch { "frames_smaller_than_reported", { 320, 240 }, { 160, 120 },
                            { 320, 240 } },
            SizeMismatch {
                "frames_larger_than_reported", { 160, 120 }, { 320, 240 }, { 160, 120 } },
            SizeMismatch { "frames_of_another_shape", { 320, 240 }, { 320, 180 }, { 320, 240 } },
            SizeMismatch { "odd_reported_height", { 322, 241 }, { 320, 240 }, { 322, 240 } }),
        [](const auto& info) { return std::string(info.param.name); });

}
}
