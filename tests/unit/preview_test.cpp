// The live preview with scripted cameras: opening with fallback, what Start asks of the camera,
// the picture that reaches the window, start-up without the keypad picture, and the frame
// loop's threads under stress and with a stalled camera.
#include "app_harness.h"
#include "recording_files.h"

#include "camera/combo_text.h"
#include "preview/preview_label.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QLabel>

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace varnolde {
namespace {

    using testing_support::AppHarness;
    using testing_support::CameraScript;
    using testing_support::ScriptedCamera;

    // A keypad picture of its own in a temporary directory, for a harness to find.
    class KeypadPicture {
    public:
        KeypadPicture()
            : dir_(std::filesystem::temp_directory_path()
                / ("varnolde-keypad-" + std::to_string(::getpid()) + "-"
                    + std::to_string(reinterpret_cast<std::uintptr_t>(this))))
        {
            std::filesystem::create_directories(dir_);
            cv::imwrite(
                (dir_ / "numpad2.jpg").string(), cv::Mat(40, 30, CV_8UC3, cv::Scalar(9, 9, 9)));
        }
        ~KeypadPicture() { std::filesystem::remove_all(dir_); }

        std::function<std::string(const std::string&)> lookup() const
        {
            return [dir = dir_](const std::string& name) { return (dir / name).string(); };
        }

    private:
        std::filesystem::path dir_;
    };

    bool capture_opened(WebcamApp& app)
    {
        auto shared = app.cap;
        if (!shared)
            return false;
        std::scoped_lock guard(shared->lock);
        return shared->capture && shared->capture->isOpened();
    }

    int thread_count()
    {
        int count = 0;
        for ([[maybe_unused]] const auto& entry :
            std::filesystem::directory_iterator("/proc/self/task"))
            ++count;
        return count;
    }

    // ---- opening with back-end fallback ----

    struct OpenCase {
        const char* name;
        std::set<int> camera_apis; // back ends the camera opens with; empty: it never opens
        std::set<int> throwing_apis; // attempts whose construction throws (-1: the index alone)
        std::vector<std::optional<int>> attempts;
        bool opened;
        bool capture_kept; // an unopened capture stays in cap
        std::vector<testing_support::Box> errors;
    };

    class OpenerTest : public testing::TestWithParam<OpenCase> { };

    TEST_P(OpenerTest, TriesTheBackEndsInOrder)
    {
        const OpenCase& c = GetParam();
        AppHarness harness;
        harness.open_capture
            = [&c, &harness](int, std::optional<int> api) -> std::unique_ptr<cv::VideoCapture> {
            if (c.throwing_apis.count(api.value_or(-1)))
                throw cv::Exception(cv::Error::StsError, "no back end", "open", __FILE__, __LINE__);
            CameraScript script;
            script.opens = api && c.camera_apis.count(*api);
            return std::make_unique<ScriptedCamera>(script, harness.log);
        };
        harness.device_names = { "Cam A" };
        WebcamApp& app = harness.make();
        set_combo_text(app.cam_combo, "0: Cam A");
        app.fps = 12.5;
        app.record_fps = 12;
        harness.opens.clear();

        app.start();

        std::vector<std::optional<int>> attempts;
        for (const auto& attempt : harness.opens)
            attempts.push_back(attempt.api);
        EXPECT_EQ(attempts, c.attempts);
        EXPECT_EQ(app.running.load(), c.opened);
        EXPECT_EQ(capture_opened(app), c.opened);
        EXPECT_EQ(app.cap != nullptr, c.opened || c.capture_kept);
        EXPECT_EQ(harness.errors, c.errors);
        if (!c.opened) {
            EXPECT_EQ(app.fps, 12.5) << "a failed Start keeps the frame rates";
            EXPECT_EQ(app.record_fps, 12);
        }
    }

    const std::vector<testing_support::Box> open_failed { { "Camera", "Failed to open camera." } };

    INSTANTIATE_TEST_SUITE_P(Cameras, OpenerTest,
        testing::Values(
            OpenCase { "opens_with_v4l2", { cv::CAP_V4L2 }, {}, { cv::CAP_V4L2 }, true, true, {} },
            OpenCase { "opens_only_with_opencvs_choice", { cv::CAP_ANY }, {},
                { cv::CAP_V4L2, cv::CAP_ANY }, true, true, {} },
            OpenCase { "never_opens", {}, {}, { cv::CAP_V4L2, cv::CAP_ANY, std::nullopt }, false,
                true, open_failed },
            OpenCase { "v4l2_throws_then_opencvs_choice_opens", { cv::CAP_ANY }, { cv::CAP_V4L2 },
                { cv::CAP_V4L2, cv::CAP_ANY }, true, true, {} },
            OpenCase { "every_construction_throws", {}, { cv::CAP_V4L2, cv::CAP_ANY, -1 },
                { cv::CAP_V4L2, cv::CAP_ANY, std::nullopt }, false, false, {} }),
        [](const auto& info) { return std::string(info.param.name); });

    // ---- what Start asks of the camera ----

    TEST(Start, RequestsTheShownSizeFromTheSelectedIndex)
    {
        AppHarness harness;
        harness.device_names = { "A", "B", "C" };
        for (int i = 0; i < 3; ++i)
            harness.cameras[i] = CameraScript {};
        WebcamApp& app = harness.make();
        set_combo_text(app.cam_combo, "2: C");
        set_combo_text(app.res_combo, "1280x720");
        harness.opens.clear();
        harness.log->clear();

        app.start();

        ASSERT_FALSE(harness.opens.empty());
        EXPECT_EQ(harness.opens.front().index, 2);
        const auto sets = harness.log->sets();
        ASSERT_GE(sets.size(), 2u);
        EXPECT_EQ(sets[0], std::make_pair(int(cv::CAP_PROP_FRAME_WIDTH), 1280.0));
        EXPECT_EQ(sets[1], std::make_pair(int(cv::CAP_PROP_FRAME_HEIGHT), 720.0));
        EXPECT_EQ(harness.sleeps, std::vector<double> { 0.05 });
        EXPECT_EQ(app.status_text(), "Camera 2 started");
    }

    TEST(Start, AFailedSizeRequestSkipsThePauseAndStartsAnyway)
    {
        AppHarness harness;
        CameraScript script;
        script.throwing = { cv::CAP_PROP_FRAME_WIDTH };
        harness.cameras[0] = script;
        WebcamApp& app = harness.make();
        app.start();
        EXPECT_TRUE(harness.sleeps.empty());
        EXPECT_TRUE(harness.log->sets_of(cv::CAP_PROP_FRAME_HEIGHT).empty());
        EXPECT_EQ(app.status_text(), "Camera 0 started");
    }

    struct StartRateCase {
        const char* name;
        double reading;
        double fps;
        int record_fps;
    };

    class StartRateTest : public testing::TestWithParam<StartRateCase> { };

    TEST_P(StartRateTest, KeepsTheCamerasFrameRate)
    {
        AppHarness harness;
        CameraScript script;
        script.fps = GetParam().reading;
        harness.cameras[0] = script;
        WebcamApp& app = harness.make();
        app.start();
        ASSERT_TRUE(app.running);
        if (std::isnan(GetParam().fps))
            EXPECT_TRUE(std::isnan(app.fps));
        else
            EXPECT_EQ(app.fps, GetParam().fps);
        EXPECT_EQ(app.record_fps, GetParam().record_fps);
    }

    INSTANTIATE_TEST_SUITE_P(Readings, StartRateTest,
        testing::Values(StartRateCase { "zero", 0.0, 30.0, 30 },
            StartRateCase { "ntsc", 29.97, 29.97, 29 }, StartRateCase { "half", 0.5, 0.5, 30 },
            StartRateCase { "negative", -1.0, -1.0, 30 },
            StartRateCase { "not_a_number", std::numeric_limits<double>::quiet_NaN(),
                std::numeric_limits<double>::quiet_NaN(), 30 }),
        [](const auto& info) { return std::string(info.param.name); });

    // ---- frames from the driver's own buffers ----

    struct TakeOverCase {
        const char* name;
        std::uint32_t fourcc; // the format Start chooses
        bool handed_over; // the platform hands over a capture of its own
        bool throws; // the take-over fails with an exception
    };

    class TakeOverTest : public testing::TestWithParam<TakeOverCase> { };

    // Start hands the platform the capture once the mode is chosen and frames come unconverted;
    // the preview reads from what it hands back, or from the capture it had.
    TEST_P(TakeOverTest, ThePreviewReadsFromTheCaptureThePlatformLeaves)
    {
        const TakeOverCase& c = GetParam();
        AppHarness harness;
        CameraScript script;
        script.size = { 320, 240 };
        // YUYV at 30 frames per second, or only at 5 where MJPEG gives 30.
        const bool jpeg = c.fourcc == fourcc_of("MJPG");
        script.formats = { { fourcc_of("YUYV"), { { cv::Size(320, 240), { jpeg ? 5.0 : 30.0 } } } },
            { fourcc_of("MJPG"), { { cv::Size(320, 240), { 30.0 } } } } };
        harness.cameras[0] = script;
        auto direct_log = std::make_shared<testing_support::CameraLog>();
        int asked_index = -1;
        double asked_convert = -1, asked_fourcc = -1;
        harness.driver_capture
            = [&](int index, cv::VideoCapture& capture) -> std::unique_ptr<cv::VideoCapture> {
            asked_index = index;
            asked_convert = capture.get(cv::CAP_PROP_CONVERT_RGB);
            asked_fourcc = capture.get(cv::CAP_PROP_FOURCC);
            if (c.throws)
                throw cv::Exception(
                    cv::Error::StsError, "refused", "take-over", __FILE__, __LINE__);
            if (!c.handed_over)
                return nullptr;
            auto direct = std::make_unique<ScriptedCamera>(script, direct_log);
            direct->set(cv::CAP_PROP_CONVERT_RGB, 0);
            return direct;
        };
        WebcamApp& app = harness.make();
        set_combo_text(app.res_combo, "320x240");
        app.start();
        ASSERT_TRUE(app.running);
        EXPECT_EQ(asked_index, 0);
        EXPECT_EQ(asked_convert, 0.0) << "frames come unconverted before the take-over";
        EXPECT_EQ(asked_fourcc, double(c.fourcc));
        EXPECT_EQ(app.status_text(), "Camera 0 started");
        ASSERT_TRUE(AppHarness::wait_until([&] { return !app.video_label->image().isNull(); }));
        EXPECT_EQ(direct_log->reads() > 0, c.handed_over);
        EXPECT_EQ(harness.log->reads() > 0, !c.handed_over);
        app.stop();
        EXPECT_EQ(app.cap, nullptr);
    }

    INSTANTIATE_TEST_SUITE_P(Platforms, TakeOverTest,
        testing::Values(TakeOverCase { "yuyv_handed_over", fourcc_of("YUYV"), true, false },
            TakeOverCase { "jpeg_handed_over", fourcc_of("MJPG"), true, false },
            TakeOverCase { "kept", fourcc_of("YUYV"), false, false },
            TakeOverCase { "failed", fourcc_of("MJPG"), false, true }),
        [](const auto& info) { return std::string(info.param.name); });

    // ---- the picture in the window ----

    // The test camera's picture is grey with a blue left quarter; the focus text is pure green.
    class PictureTest : public testing::Test {
    protected:
        void SetUp() override
        {
            CameraScript script;
            script.size = { 320, 240 };
            harness.cameras[0] = script;
            harness.resource_path = keypad.lookup();
            harness.make();
            set_combo_text(app().res_combo, "320x240");
            // The picture is read pixel by pixel at the frame's own size, whatever room the
            // unshown window gives the preview.
            app().actual_size.set(true);
        }

        WebcamApp& app() { return harness.app(); }

        // The next picture the window shows after the settings changed.
        QImage next_picture()
        {
            AppHarness::pump(0.05);
            app().video_label->clear_image();
            EXPECT_TRUE(
                AppHarness::wait_until([this] { return !app().video_label->image().isNull(); }));
            return app().video_label->image();
        }

        static bool is_blue(QRgb pixel) { return pixel == qRgb(0, 0, 255); }

        // The horizontal extent of the green text, or nothing.
        static std::optional<std::pair<int, int>> text_extent(const QImage& image)
        {
            int left = image.width(), right = -1;
            for (int y = 0; y < 40; ++y)
                for (int x = 0; x < image.width(); ++x)
                    if (image.pixel(x, y) == qRgb(0, 255, 0)) {
                        left = std::min(left, x);
                        right = std::max(right, x);
                    }
            if (right < 0)
                return std::nullopt;
            return std::make_pair(left, right);
        }

        KeypadPicture keypad;
        AppHarness harness;
    };

    TEST_F(PictureTest, MirrorPutsTheBlueQuarterOnTheRightAndTheTextStaysLeft)
    {
        app().start();
        const QImage mirrored = next_picture();
        ASSERT_EQ(mirrored.format(), QImage::Format_RGB32);
        ASSERT_EQ(mirrored.size(), QSize(320, 240));
        const int bottom = 235;
        EXPECT_TRUE(is_blue(mirrored.pixel(315, bottom)));
        EXPECT_TRUE(is_blue(mirrored.pixel(245, bottom)));
        EXPECT_EQ(mirrored.pixel(5, bottom), qRgb(128, 128, 128));
        const auto text = text_extent(mirrored);
        ASSERT_TRUE(text);
        EXPECT_GE(text->first, 10);
        EXPECT_LT(text->first, 20) << "the text is drawn after the flip";

        app().mirror.set(false);
        const QImage plain = next_picture();
        EXPECT_TRUE(is_blue(plain.pixel(5, bottom)));
        EXPECT_EQ(plain.pixel(315, bottom), qRgb(128, 128, 128));
        EXPECT_EQ(text_extent(plain), text);
    }

    TEST_F(PictureTest, FocusTextFollowsAutofocusAndTheFocusBox)
    {
        app().start();
        const auto automatic = text_extent(next_picture()); // "Focus: Auto"
        app().af_var.set(false);
        const auto manual = text_extent(next_picture()); // "Focus: 200 (0-255)"
        ASSERT_TRUE(automatic && manual);
        EXPECT_GT(manual->second, automatic->second + 50);

        app().current_focus.set("abc"); // unreadable: "Focus: ? (0-255)", and frames go on
        const auto unreadable = text_extent(next_picture());
        ASSERT_TRUE(unreadable);
        EXPECT_LT(unreadable->second, manual->second);
        EXPECT_GT(unreadable->second, automatic->second);
        EXPECT_TRUE(app().running);
    }

    // Counts the paint events a widget gets.
    struct PaintCounter : QObject {
        int paints = 0;
        bool eventFilter(QObject*, QEvent* event) override
        {
            if (event->type() == QEvent::Paint)
                ++paints;
            return false;
        }
    };

    TEST_F(PictureTest, AFramePutsTheKeypadPictureBackWithoutRedoingIt)
    {
        ASSERT_TRUE(app().img_numpad);
        app().numpad_label->window()->show();
        app().numpad_label->clear();
        app().start();
        next_picture();
        ASSERT_FALSE(app().numpad_label->pixmap().isNull());
        EXPECT_EQ(app().numpad_label->pixmap().size(), app().img_numpad->size());
        // While the label keeps the picture, later frames leave it alone: setting it again would
        // convert and repaint it on every frame, for nothing. The window is fitted to the
        // started preview once, with a paint of its own, which the window system may deliver
        // late (a slow run shows it during the frames below): one paint is the window's, a paint
        // per frame would be ours.
        next_picture();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        const qint64 shown = app().numpad_label->pixmap().cacheKey();
        PaintCounter counter;
        app().numpad_label->installEventFilter(&counter);
        constexpr int frames = 4;
        for (int i = 0; i < frames; ++i)
            next_picture();
        EXPECT_EQ(app().numpad_label->pixmap().cacheKey(), shown) << "the picture was set again";
        EXPECT_LE(counter.paints, 1) << "repainted with the frames";
        EXPECT_FALSE(app().numpad_label->pixmap().isNull());
    }

    TEST(Keypad, StartUpWithoutThePictureSaysSoAndRunsOn)
    {
        AppHarness harness;
        harness.cameras[0] = CameraScript {};
        harness.resource_path = [](const std::string& name) { return "/nonexistent/" + name; };
        WebcamApp& app = harness.make();
        EXPECT_EQ(app.status_text(), "numpad2.jpg not found");
        EXPECT_FALSE(app.img_numpad);
        EXPECT_TRUE(app.numpad_label->pixmap().isNull());

        app.start();
        EXPECT_TRUE(AppHarness::wait_until([&] { return !app.video_label->image().isNull(); }));
        EXPECT_TRUE(app.numpad_label->pixmap().isNull());
    }

    TEST(Keypad, StartUpWithThePictureIsReady)
    {
        const KeypadPicture keypad;
        AppHarness harness;
        harness.resource_path = keypad.lookup();
        WebcamApp& app = harness.make();
        EXPECT_EQ(app.status_text(), "Ready");
        ASSERT_TRUE(app.img_numpad);
        EXPECT_EQ(app.img_numpad->size(), QSize(30, 40));
        EXPECT_EQ(app.numpad_label->pixmap().size(), QSize(30, 40));
    }

    // ---- threads ----

    // Counts reads begun on a capture that a later Start has replaced, and reads of a released
    // capture.
    struct ReadWatch {
        std::atomic<int> opened { 0 };
        std::atomic<int> stale { 0 };
        std::atomic<int> after_release { 0 };
    };

    class WatchedCamera : public ScriptedCamera {
    public:
        WatchedCamera(CameraScript script, std::shared_ptr<testing_support::CameraLog> log,
            std::shared_ptr<ReadWatch> watch)
            : ScriptedCamera(std::move(script), std::move(log))
            , watch_(std::move(watch))
            , serial_(++watch_->opened)
        {
        }

        bool read(cv::OutputArray image) override
        {
            if (serial_ != watch_->opened)
                ++watch_->stale;
            if (released_)
                ++watch_->after_release;
            return ScriptedCamera::read(image);
        }

        void release() override
        {
            released_ = true;
            ScriptedCamera::release();
        }

    private:
        std::shared_ptr<ReadWatch> watch_;
        int serial_;
        std::atomic<bool> released_ { false };
    };

    TEST(FrameLoopThreads, AThousandStartsAndStopsLeaveNothingBehind)
    {
        AppHarness harness;
        auto watch = std::make_shared<ReadWatch>();
        harness.open_capture = [&harness, watch](int, std::optional<int>) {
            CameraScript script;
            script.size = { 32, 24 };
            return std::make_unique<WatchedCamera>(script, harness.log, watch);
        };
        WebcamApp& app = harness.make();
        set_combo_text(app.res_combo, "32x24");
        app.start();
        ASSERT_TRUE(AppHarness::wait_until([&] { return !app.video_label->image().isNull(); }));
        app.stop();
        ASSERT_TRUE(AppHarness::wait_until([&] { return app.status_text() == "Camera stopped"; }));
        const int baseline = thread_count();
        const int opened_before = watch->opened;
        harness.log->clear();
        harness.statuses.clear();

        constexpr int rounds = 1000;
        for (int i = 0; i < rounds; ++i) {
            app.start(); // right after the previous Stop, with no event in between
            ASSERT_TRUE(app.running) << "round " << i;
            if (i % 100 == 0) {
                const int reads = harness.log->reads();
                ASSERT_TRUE(AppHarness::wait_until([&] { return harness.log->reads() > reads; }));
            } else if (i % 2 == 0)
                QCoreApplication::processEvents();
            app.stop();
        }

        EXPECT_TRUE(AppHarness::wait_until([&] { return thread_count() <= baseline; }, 20.0))
            << thread_count() << " threads, " << baseline << " before";
        AppHarness::pump(0.1);
        EXPECT_EQ(watch->stale, 0) << "a loop told to end read a later capture";
        EXPECT_EQ(watch->after_release, 0) << "a released capture was read";
        int releases = 0;
        for (const auto& call : harness.log->calls())
            releases += call.op == "release" ? 1 : 0;
        EXPECT_EQ(watch->opened - opened_before, rounds);
        EXPECT_EQ(releases, rounds) << "every capture is released once";
        EXPECT_EQ(std::count(harness.statuses.begin(), harness.statuses.end(), "Camera 0 started"),
            rounds);
        EXPECT_EQ(app.status_text(), "Camera stopped");
        EXPECT_TRUE(app.video_label->image().isNull()) << "no frame shows after the last Stop";
    }

    TEST(FrameLoopThreads, AThousandStartsAndStopsWhileTheUiThreadRunsNoEventAtAll)
    {
        AppHarness harness;
        CameraScript script;
        script.size = { 32, 24 };
        script.frame_interval = 0.001;
        harness.cameras[0] = script;
        WebcamApp& app = harness.make();
        set_combo_text(app.res_combo, "32x24");
        const int baseline = thread_count();
        harness.log->clear();
        harness.statuses.clear();

        // Start and Stop back to back on a UI thread that never gets round to its events: every
        // loop's frames and its closing text wait in the queue behind the last Stop.
        constexpr int rounds = 1000;
        for (int i = 0; i < rounds; ++i) {
            app.start();
            ASSERT_TRUE(app.running) << "round " << i;
            app.stop();
            ASSERT_FALSE(app.running) << "round " << i;
        }
        EXPECT_EQ(harness.statuses.back(), "Stopped");
        AppHarness::pump(0.3);

        EXPECT_EQ(app.cap, nullptr);
        EXPECT_EQ(app.status_text(), "Camera stopped")
            << "only the last loop's closing text shows, after its Stop";
        EXPECT_EQ(std::count(harness.statuses.begin(), harness.statuses.end(), "Camera stopped"), 1)
            << "the closing texts of the older loops are dropped";
        EXPECT_TRUE(app.video_label->image().isNull()) << "no queued frame shows after Stop";
        EXPECT_TRUE(harness.errors.empty());
        int releases = 0;
        for (const auto& call : harness.log->calls())
            releases += call.op == "release" ? 1 : 0;
        EXPECT_EQ(releases, rounds) << "every capture opened is released once";
        EXPECT_TRUE(AppHarness::wait_until([&] { return thread_count() <= baseline; }, 20.0))
            << thread_count() << " threads, " << baseline << " before";

        // The program still works afterwards.
        app.start();
        EXPECT_TRUE(AppHarness::wait_until([&] { return !app.video_label->image().isNull(); }));
        EXPECT_EQ(app.status_text(), "Camera 0 started");
        app.stop();
    }

    class StalledCameraTest : public testing::Test {
    protected:
        void SetUp() override
        {
            harness.device_names = { "Stalling", "Healthy" };
            CameraScript stalling;
            stalling.stall_after = 3;
            stalling.stall_timeout = stall_seconds;
            harness.cameras[0] = stalling;
            harness.cameras[1] = CameraScript {};
            harness.make();
            set_combo_text(app().res_combo, "64x48");
            app().start();
            ASSERT_TRUE(AppHarness::wait_until([this] { return frames() >= 3; }));
            AppHarness::pump(0.2); // the loop now waits in its fourth read
            harness.log->clear();
        }

        WebcamApp& app() { return harness.app(); }
        int frames()
        {
            int count = 0;
            for (const auto& call : harness.log->calls())
                count += call.op == "read" && call.ok ? 1 : 0;
            return count;
        }
        int releases()
        {
            int count = 0;
            for (const auto& call : harness.log->calls())
                count += call.op == "release" ? 1 : 0;
            return count;
        }

        // Stop, timed on the UI thread.
        double timed_stop()
        {
            const auto begin = std::chrono::steady_clock::now();
            app().stop();
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        }

        double stall_seconds = 3.0;
        AppHarness harness;
    };

    TEST_F(StalledCameraTest, StopReturnsAtOnceAndTheLoopReleasesTheCaptureLater)
    {
        EXPECT_LT(timed_stop(), 1.0) << "the read stalls for 3 s; stop waits at most 200 ms";
        EXPECT_EQ(app().status_text(), "Stopped");
        EXPECT_EQ(app().cap, nullptr);
        EXPECT_TRUE(app().video_label->image().isNull());
        EXPECT_EQ(releases(), 0) << "not while the loop is inside read";

        EXPECT_TRUE(AppHarness::wait_until([this] { return releases() == 1; }, 6.0));
        EXPECT_TRUE(
            AppHarness::wait_until([this] { return app().status_text() == "Camera stopped"; }));
    }

    TEST_F(StalledCameraTest, ANewPreviewStartsWhileTheOldLoopIsStillStuck)
    {
        EXPECT_LT(timed_stop(), 1.0);
        set_combo_text(app().cam_combo, "1: Healthy");
        app().start();
        EXPECT_EQ(app().status_text(), "Camera 1 started");

        ASSERT_TRUE(AppHarness::wait_until([this] { return releases() == 1; }, 6.0))
            << "the old capture is released once its read gives up";
        const int frames_then = frames();
        EXPECT_TRUE(AppHarness::wait_until([&] { return frames() > frames_then + 2; }))
            << "the new preview runs on";
        EXPECT_EQ(app().status_text(), "Camera 1 started")
            << "the old loop's late end does not claim the camera stopped";
        EXPECT_TRUE(app().running);
    }

    // The read stays stuck far longer than the test: a control that waited for it would reach the
    // camera once the read gave up, and its call would show in the camera's log.
    class StalledCameraControlsTest : public StalledCameraTest {
    protected:
        StalledCameraControlsTest() { stall_seconds = 10.0; }
    };

    struct StalledControl {
        const char* name;
        std::function<bool(WebcamApp&)> run;
    };

    TEST_F(StalledCameraControlsTest, ControlsFailAtOnceInsteadOfWaitingForTheRead)
    {
        const std::vector<StalledControl> controls {
            { "tilt step", [](WebcamApp& app) { return app._change_tilt(3600); } },
            { "exposure step", [](WebcamApp& app) { return app._change_exposure(10); } },
            { "focus step", [](WebcamApp& app) { return app._change_focus(5); } },
            { "find max", [](WebcamApp& app) { return app.find_max_focus(); } },
        };
        app().set_status("Camera 0 started");
        for (const auto& control : controls) {
            EXPECT_FALSE(control.run(app()))
                << control.name << " fails: the camera does not answer";
            EXPECT_TRUE(harness.log->calls().empty())
                << control.name << " reached the camera while its read was stuck";
        }
        EXPECT_EQ(app().status_text(), "Camera 0 started");
        EXPECT_TRUE(harness.warnings.empty());
        EXPECT_TRUE(app().running) << "the preview is not stopped by a control";
    }

    TEST_F(StalledCameraControlsTest, RecordFailsWithTheErrorInsteadOfWaitingForTheRead)
    {
        testing_support::RecordingDirectory dir;
        app().toggle_record();
        EXPECT_EQ(harness.errors,
            (std::vector<testing_support::Box> { { "Record", "Failed to start recording." } }));
        EXPECT_FALSE(app().is_recording);
        EXPECT_TRUE(dir.files().empty());
        EXPECT_TRUE(harness.log->calls().empty()) << "the size was asked while the read was stuck";
    }

    // A back end that gives up in the middle of a stream throws from `read`. The picture then no
    // longer changes: the status line says so, the preview ends as a Stop would end it (the last
    // frame left on show, an open recording completed), and Start opens the camera again.
    struct LoopFailureCase {
        const char* name;
        bool recording;
    };

    void PrintTo(const LoopFailureCase& c, std::ostream* os) { *os << c.name; }

    class FrameLoopFailureTest : public testing::TestWithParam<LoopFailureCase> { };

    TEST_P(FrameLoopFailureTest, AReadThatThrowsStopsThePreviewAndStartWorksAgain)
    {
        testing_support::RecordingDirectory dir;
        AppHarness harness;
        CameraScript failing;
        failing.frame_interval = 0.02;
        failing.throw_read_after = 25;
        harness.cameras[0] = failing;
        WebcamApp& app = harness.make();
        AppHarness::record_for_real(app);
        set_combo_text(app.res_combo, "64x48");
        harness.log->clear();
        app.start();
        ASSERT_TRUE(AppHarness::wait_until([&] { return !app.video_label->image().isNull(); }));
        if (GetParam().recording) {
            app.toggle_record();
            ASSERT_TRUE(app.is_recording);
        }

        ASSERT_TRUE(AppHarness::wait_until([&] { return app.status_text() == "Camera stopped"; }));
        EXPECT_FALSE(app.running) << "the preview no longer counts as running";
        EXPECT_EQ(app.cap, nullptr) << "the capture is released";
        EXPECT_FALSE(app.video_label->image().isNull()) << "the last frame stays";
        EXPECT_FALSE(app.is_recording);
        EXPECT_EQ(app.video_writer, nullptr);
        if (GetParam().recording) {
            const auto files = dir.files();
            ASSERT_EQ(files.size(), 1u);
            EXPECT_GE(testing_support::read_video(files.front()).frames, 1)
                << "the recording is a complete file";
        }
        int releases = 0;
        for (const auto& call : harness.log->calls())
            releases += call.op == "release" ? 1 : 0;
        EXPECT_EQ(releases, 1) << "the preview's capture, once";

        harness.cameras[0] = CameraScript {};
        harness.statuses.clear();
        app.start();
        EXPECT_TRUE(app.running);
        EXPECT_EQ(harness.statuses.back(), "Camera 0 started");
        const int reads = harness.log->reads();
        EXPECT_TRUE(AppHarness::wait_until([&] { return harness.log->reads() > reads + 2; }))
            << "frames come again";
        EXPECT_EQ(app.status_text(), "Camera 0 started");
        app.stop();
    }

    INSTANTIATE_TEST_SUITE_P(Reads, FrameLoopFailureTest,
        testing::Values(
            LoopFailureCase { "previewing", false }, LoopFailureCase { "while_recording", true }),
        [](const auto& info) { return std::string(info.param.name); });

}
}
