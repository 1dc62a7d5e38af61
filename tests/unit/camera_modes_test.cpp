// Which format and frame rate Start asks for after its size request: the choice as a table, and
// what Start asks of a scripted camera that offers several formats.
#include "app_harness.h"

#include "camera/camera_modes.h"
#include "camera/combo_text.h"

#include <QComboBox>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace varnolde {
namespace {

    using testing_support::AppHarness;
    using testing_support::CameraScript;

    // These constants and the sizes and rates below are copied into the offers that follow.
    // Namespace-scope variables in one source file are initialised from top to bottom, so they
    // must stay above the offers.
    const std::uint32_t yuyv = fourcc_of("YUYV");
    const std::uint32_t mjpg = fourcc_of("MJPG");
    const std::uint32_t h264 = fourcc_of("H264");
    const std::uint32_t nv12 = fourcc_of("NV12");

    const cv::Size vga(640, 480);
    const cv::Size hd(1280, 720);
    const cv::Size full_hd(1920, 1080);
    const cv::Size uhd(3840, 2160);

    const std::vector<double> thirty_to_five { 30, 24, 20, 15, 10, 7.5, 5 };

    // The common USB 2.0 1080p webcam: YUYV slows down as the size grows, H.264 and MJPEG give
    // 30 frames per second at every size.
    const OfferedFormat webcam_yuyv { yuyv,
        { { vga, thirty_to_five }, { hd, { 10, 7.5, 5 } }, { full_hd, { 5 } } } };
    // H.264 matches MJPEG's rate at each size, so a choice made by rate alone could land on it.
    // The rows that use it show that it is passed over because of its format.
    const OfferedFormat webcam_h264 { h264,
        { { vga, thirty_to_five }, { hd, thirty_to_five }, { full_hd, thirty_to_five } } };
    const OfferedFormat webcam_mjpg { mjpg,
        { { vga, thirty_to_five }, { hd, thirty_to_five }, { full_hd, thirty_to_five } } };
    // A USB 3 4K webcam: YUYV up to 1920x1080 at 30, MJPEG up to 4K, faster at some sizes.
    const OfferedFormat uhd_yuyv { yuyv, { { vga, thirty_to_five }, { full_hd, thirty_to_five } } };
    // The only offer here with 3840x2160, and at 640x480 the only one above 30 frames per second,
    // which lets a case ask for a faster rate without changing the format.
    const OfferedFormat uhd_mjpg { mjpg,
        { { vga, { 120, 90, 60, 30 } }, { full_hd, { 60, 30, 24 } }, { uhd, { 30, 24 } } } };
    const OfferedFormat uhd_nv12 { nv12, { { full_hd, thirty_to_five } } };

    // `taken` is the mode the camera is in after the size request, which may differ from
    // `requested` in size. An empty `expected` means that best_camera_mode has nothing better and
    // the camera is left as it is.
    struct ChoiceCase {
        const char* name;
        std::vector<OfferedFormat> offers;
        cv::Size requested;
        CameraMode taken;
        std::optional<CameraMode> expected;
    };

    // GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
    // ChoiceCase. Without it a failure would print the struct as raw bytes.
    void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

    class CameraModeChoice : public testing::TestWithParam<ChoiceCase> { };

    TEST_P(CameraModeChoice, AsksForTheFastestDecodableFormatAtTheSize)
    {
        const ChoiceCase& c = GetParam();
        const auto chosen = best_camera_mode(c.offers, c.requested, c.taken);
        // An ASSERT, since the comparisons below dereference both optionals. After it either both
        // hold a mode or neither does.
        ASSERT_EQ(chosen.has_value(), c.expected.has_value());
        if (!chosen)
            return;
        // Compared as text so that a failure shows the letters of the format and not two large
        // integers.
        EXPECT_EQ(fourcc_text(chosen->fourcc), fourcc_text(c.expected->fourcc));
        EXPECT_EQ(chosen->size, c.expected->size);
        EXPECT_DOUBLE_EQ(chosen->fps, c.expected->fps);
    }

    // At 1920x1080 YUYV gives 5 and MJPEG 30, so MJPEG is asked for; at 640x480 both give 30 and
    // the taken format stays. A requested size that some decodable format offers wins over the
    // taken one, as with 3840x2160. If none offers it, the taken size is used: for 1024x768 with
    // 1280x720 taken, MJPEG's 30 beats YUYV's 10. A taken format that is not among the offers
    // changes nothing. Rates are compared with some tolerance, so 29.9997 counts as 30.
    INSTANTIATE_TEST_SUITE_P(Cameras, CameraModeChoice,
        testing::Values(ChoiceCase { "webcam_1080p_yuyv_at_5_goes_to_mjpeg_at_30",
                            { webcam_yuyv, webcam_h264, webcam_mjpg }, full_hd,
                            { yuyv, full_hd, 5 }, CameraMode { mjpg, full_hd, 30 } },
            ChoiceCase { "webcam_720p_yuyv_at_10_goes_to_mjpeg_at_30", { webcam_yuyv, webcam_mjpg },
                hd, { yuyv, hd, 10 }, CameraMode { mjpg, hd, 30 } },
            ChoiceCase { "same_rate_in_both_keeps_the_uncompressed_one",
                { webcam_yuyv, webcam_mjpg }, vga, { yuyv, vga, 30 }, std::nullopt },
            ChoiceCase { "only_h264_would_be_faster_so_yuyv_stays", { webcam_yuyv, webcam_h264 },
                full_hd, { yuyv, full_hd, 5 }, std::nullopt },
            ChoiceCase { "one_format_behaves_as_before", { webcam_yuyv }, full_hd,
                { yuyv, full_hd, 5 }, std::nullopt },
            ChoiceCase { "one_format_beside_h264_behaves_as_before", { webcam_mjpg, webcam_h264 },
                full_hd, { mjpg, full_hd, 30 }, std::nullopt },
            ChoiceCase {
                "nothing_offered_keeps_the_mode", {}, full_hd, { yuyv, full_hd, 5 }, std::nullopt },
            ChoiceCase { "a_format_not_among_the_offers_keeps_the_mode",
                { webcam_yuyv, webcam_mjpg }, full_hd, { fourcc_of("BGR3"), full_hd, 30 },
                std::nullopt },
            ChoiceCase { "mjpeg_already_taken_at_its_best_rate_stays", { webcam_yuyv, webcam_mjpg },
                full_hd, { mjpg, full_hd, 30 }, std::nullopt },
            ChoiceCase { "a_faster_rate_of_the_taken_format_is_asked_for", { uhd_yuyv, uhd_mjpg },
                vga, { mjpg, vga, 30 }, CameraMode { mjpg, vga, 120 } },
            ChoiceCase { "uhd_camera_at_1080p_takes_mjpeg_at_60", { uhd_yuyv, uhd_mjpg, uhd_nv12 },
                full_hd, { yuyv, full_hd, 30 }, CameraMode { mjpg, full_hd, 60 } },
            ChoiceCase { "a_size_only_mjpeg_offers_is_asked_for_in_mjpeg", { uhd_yuyv, uhd_mjpg },
                uhd, { yuyv, full_hd, 30 }, CameraMode { mjpg, uhd, 30 } },
            ChoiceCase { "a_size_nobody_offers_stays_at_the_taken_size",
                { webcam_yuyv, webcam_mjpg }, cv::Size(1024, 768), { yuyv, hd, 10 },
                CameraMode { mjpg, hd, 30 } },
            ChoiceCase { "two_uncompressed_at_the_same_rate_keep_the_taken_one",
                { uhd_nv12, uhd_yuyv }, full_hd, { yuyv, full_hd, 30 }, std::nullopt },
            ChoiceCase { "a_reading_a_hair_below_the_best_rate_is_no_reason_to_switch",
                { webcam_yuyv, webcam_mjpg }, vga, { yuyv, vga, 29.9997 }, std::nullopt }),
        [](const auto& info) { return std::string(info.param.name); });

    // `before` is the mode ahead of the switch and `after` the one read back from the camera,
    // which need not be what was asked for. `kept` false means going back to `before`.
    struct KeepCase {
        const char* name;
        CameraMode before;
        CameraMode after;
        cv::Size requested;
        bool kept;
    };

    void PrintTo(const KeepCase& c, std::ostream* os) { *os << c.name; }

    class CameraModeKeep : public testing::TestWithParam<KeepCase> { };

    TEST_P(CameraModeKeep, KeepsOnlyADecodableModeNoWorseThanBefore)
    {
        const KeepCase& c = GetParam();
        EXPECT_EQ(keep_camera_mode(c.before, c.after, c.requested), c.kept);
    }

    // An equal rate is enough to keep the new mode, a lower one is not: 2 after 5 goes back. A
    // higher rate does not make up for losing the requested size, so 1280x720 at 30 loses to
    // 1920x1080 at 5. H.264 is turned down even at the right size and six times the rate.
    INSTANTIATE_TEST_SUITE_P(ReadBack, CameraModeKeep,
        testing::Values(KeepCase { "mjpeg_at_30_where_yuyv_gave_5", { yuyv, full_hd, 5 },
                            { mjpg, full_hd, 30 }, full_hd, true },
            KeepCase { "the_driver_kept_yuyv_at_the_same_rate", { yuyv, full_hd, 5 },
                { yuyv, full_hd, 5 }, full_hd, true },
            KeepCase {
                "h264_is_never_kept", { yuyv, full_hd, 5 }, { h264, full_hd, 30 }, full_hd, false },
            KeepCase { "a_slower_rate_goes_back", { yuyv, full_hd, 5 }, { mjpg, full_hd, 2 },
                full_hd, false },
            KeepCase { "a_smaller_size_goes_back", { yuyv, full_hd, 5 }, { mjpg, hd, 30 }, full_hd,
                false },
            KeepCase { "the_requested_size_where_before_missed_it", { yuyv, full_hd, 30 },
                { mjpg, uhd, 30 }, uhd, true }),
        [](const auto& info) { return std::string(info.param.name); });

    // ---- Start on cameras that offer several formats ----

    class StartModeTest : public testing::Test {
    protected:
        // Starts the preview of a camera offering `formats` at `resolution`; `quirk` changes the
        // camera's script first.
        WebcamApp& start(std::vector<OfferedFormat> formats, const char* resolution,
            const std::function<void(CameraScript&)>& quirk = {})
        {
            CameraScript camera;
            camera.formats = std::move(formats);
            camera.frame_interval = 0.01;
            // The default is an empty std::function, and calling that would throw. The quirk runs
            // after the formats and the interval are set, so it can override them too.
            if (quirk)
                quirk(camera);
            // The camera's script and the resolution text must both be in place before
            // app.start(), which opens the camera and chooses the mode from them.
            h.cameras[0] = camera;
            WebcamApp& app = h.make();
            set_combo_text(app.res_combo, QString::fromLatin1(resolution));
            app.start();
            // EXPECT and not ASSERT, because an ASSERT returns without a value and so does not
            // compile in a function that returns a reference.
            EXPECT_TRUE(app.running);
            return app;
        }

        // The values of the recorded format writes; an empty result shows that Start never asked
        // for a format.
        std::vector<double> fourcc_writes() const
        {
            std::vector<double> values;
            for (const auto& [prop, value] : h.log->sets_of(cv::CAP_PROP_FOURCC))
                values.push_back(value);
            return values;
        }

        // Takes the capture's lock because the running preview reads frames from the same capture.
        // Call it only after start(), which makes the app.
        double reading(int prop)
        {
            std::scoped_lock guard(h.app().cap->lock);
            return h.app().cap->capture->get(prop);
        }

        // GoogleTest builds a new fixture for each test, so cameras, app and log do not carry over
        // from one to the next.
        AppHarness h;
    };

    TEST_F(StartModeTest, WebcamAt1080pRunsInMjpegAtThirtyAndRecordsAtThirty)
    {
        WebcamApp& app = start({ webcam_yuyv, webcam_h264, webcam_mjpg }, "1920x1080");
        EXPECT_EQ(fourcc_writes(), std::vector<double> { double(mjpg) });
        // The rate is written once, along with the one format change, so no second attempt and no
        // way back was needed.
        EXPECT_EQ(h.log->sets_of(cv::CAP_PROP_FPS).size(), 1u);
        EXPECT_EQ(reading(cv::CAP_PROP_FOURCC), double(mjpg));
        EXPECT_EQ(reading(cv::CAP_PROP_FRAME_WIDTH), 1920.0);
        EXPECT_DOUBLE_EQ(app.fps, 30.0);
        EXPECT_EQ(app.record_fps, 30);
        // Start does not wait for frames, so the reads are polled for. They show that the preview
        // really runs in the new mode.
        EXPECT_TRUE(AppHarness::wait_until([&] { return h.log->reads() >= 3; }));
    }

    TEST_F(StartModeTest, WebcamAt640x480StaysInYuyv)
    {
        WebcamApp& app = start({ webcam_yuyv, webcam_h264, webcam_mjpg }, "640x480");
        // YUYV and MJPEG both reach 30 at this size, so there is nothing to gain and neither
        // format nor rate is written.
        EXPECT_TRUE(fourcc_writes().empty());
        EXPECT_TRUE(h.log->sets_of(cv::CAP_PROP_FPS).empty());
        EXPECT_EQ(reading(cv::CAP_PROP_FOURCC), double(yuyv));
        EXPECT_DOUBLE_EQ(app.fps, 30.0);
    }

    TEST_F(StartModeTest, YuyvOnlyCameraIsAskedNothingMore)
    {
        WebcamApp& app = start({ webcam_yuyv }, "1920x1080");
        EXPECT_TRUE(fourcc_writes().empty());
        EXPECT_TRUE(h.log->sets_of(cv::CAP_PROP_FPS).empty());
        EXPECT_DOUBLE_EQ(app.fps, 5.0);
        EXPECT_EQ(app.record_fps, 5);
    }

    TEST_F(StartModeTest, H264IsNeverAskedFor)
    {
        // H.264 lists 30 here against YUYV's 5, so only its format keeps it from being chosen.
        WebcamApp& app = start({ webcam_yuyv, webcam_h264 }, "1920x1080");
        EXPECT_TRUE(fourcc_writes().empty());
        EXPECT_EQ(reading(cv::CAP_PROP_FOURCC), double(yuyv));
        EXPECT_DOUBLE_EQ(app.fps, 5.0);
    }

    TEST_F(StartModeTest, AFormatTheCameraDoesNotTakeIsUndone)
    {
        // The camera lists MJPEG but keeps YUYV when asked for it, at 5 frames per second.
        WebcamApp& app = start({ webcam_yuyv, webcam_mjpg }, "1920x1080",
            [](CameraScript& camera) { camera.refused = { cv::CAP_PROP_FOURCC }; });
        // One write, the refused request itself. The camera still reads back YUYV at 5, which is
        // no worse than before, so no second format write follows.
        EXPECT_EQ(fourcc_writes().size(), 1u);
        EXPECT_EQ(reading(cv::CAP_PROP_FOURCC), double(yuyv));
        EXPECT_DOUBLE_EQ(app.fps, 5.0);
        EXPECT_EQ(app.record_fps, 5);
    }

    TEST_F(StartModeTest, AFailingCameraCallLeavesTheModeAndStartsThePreview)
    {
        // Unlike a refused property, a throwing one raises an exception out of the camera call.
        // Start has to absorb it, keep the 5 frames per second it had and end with its usual
        // status text.
        WebcamApp& app = start({ webcam_yuyv, webcam_mjpg }, "1920x1080",
            [](CameraScript& camera) { camera.throwing = { cv::CAP_PROP_FOURCC }; });
        EXPECT_DOUBLE_EQ(app.fps, 5.0);
        EXPECT_EQ(app.status_text(), QStringLiteral("Camera 0 started"));
    }

}
}
