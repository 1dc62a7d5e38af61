// Picking a camera: the preview stops, the picked camera is asked which common sizes it accepts,
// the resolution list is filled and the preview restarts; with scripted cameras that answer size
// requests the way real ones do.
#include "app/webcam_app.h"
#include "app_harness.h"
#include "camera/combo_text.h"

#include <QComboBox>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace varnolde {
namespace {

    using testing_support::AppHarness;
    using testing_support::Box;
    using testing_support::CameraCall;
    using testing_support::CameraLog;
    using testing_support::CameraScript;
    using testing_support::ScriptedCamera;

    using Answer = std::function<cv::Size(cv::Size requested)>;

    // A camera that answers each size request with the size it then delivers.
    class SizingCamera : public ScriptedCamera {
    public:
        // Until the first size request, both sizes are the script's own. The answer must not be
        // empty: set() calls it, and an empty std::function throws.
        SizingCamera(CameraScript script, std::shared_ptr<CameraLog> log, Answer answer)
            : ScriptedCamera(script, std::move(log))
            , answer_(std::move(answer))
            , requested_(script.size)
            , mode_(script.size)
        {
        }

        // Width and height come as two calls, and the answer is asked after each with the pair as
        // it then stands. A camera at 640x480 asked for 1920x1080 first answers 1920x480 and then
        // 1920x1080, so the size counts only after both writes.
        bool set(int prop, double value) override
        {
            // Goes first so that the call is logged even when the answer throws.
            const bool ok = ScriptedCamera::set(prop, value);
            if (prop == cv::CAP_PROP_FRAME_WIDTH)
                requested_.width = static_cast<int>(value);
            if (prop == cv::CAP_PROP_FRAME_HEIGHT)
                requested_.height = static_cast<int>(value);
            mode_ = answer_(requested_);
            return ok;
        }

        // Reports the delivered size and not the requested one, which is how the probe finds out
        // what it got. The base class is asked in any case, so size queries reach the log too, and
        // for a closed camera its value stands.
        double get(int prop) const override
        {
            const double value = ScriptedCamera::get(prop);
            if (!isOpened())
                return value;
            if (prop == cv::CAP_PROP_FRAME_WIDTH)
                return mode_.width;
            if (prop == cv::CAP_PROP_FRAME_HEIGHT)
                return mode_.height;
            return value;
        }

    private:
        Answer answer_;
        // Kept apart from the delivered size: the next single write must be paired with the side
        // last asked for, not with the side last granted.
        cv::Size requested_;
        cv::Size mode_;
    };

    Answer stays_at(cv::Size size)
    {
        // The size is copied into the function, which outlives this call.
        return [size](cv::Size) { return size; };
    }

    // Answers a request for 1920x1080 with `answer` and every other one with 640x480.
    Answer full_hd_as(cv::Size answer)
    {
        return [answer](cv::Size requested) {
            return requested == cv::Size(1920, 1080) ? answer : cv::Size(640, 480);
        };
    }

    // One camera behaviour and the resolution list it should lead to.
    struct ProbeCase {
        // Also becomes part of the test's name, so it has to be unique and made of letters, digits
        // and underscores.
        const char* name;
        Answer answer; // empty: the camera cannot be opened
        QStringList entries;
        QString shown;
        int waits = 5; // a size whose request throws is dropped before its wait
    };

    // GoogleTest finds this by the argument's type and prints the name in place of the raw bytes
    // of the struct.
    void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

    // The list expected when no capture opens. Its middle entry is the one then shown, not its
    // first.
    const QStringList fallback { "640x480", "1280x720", "1920x1080" };

    // Gives each capture the behaviour held in answer at the moment it is opened, so a test can
    // build the window on an obliging camera and change the behaviour afterwards. The plain test
    // further down shares this fixture and has no parameter to ask for.
    class CameraSwitchTest : public testing::TestWithParam<ProbeCase> {
    protected:
        void SetUp() override
        {
            h.cameras[0] = CameraScript {};
            h.open_capture = [this](int, std::optional<int>) -> std::unique_ptr<cv::VideoCapture> {
                CameraScript script;
                // An empty answer stands for a camera that does not open.
                script.opens = static_cast<bool>(answer);
                script.frame_interval = 0.004;
                // The 64x48 answer only fills the place of an empty function, which would throw as
                // soon as a size was set.
                return std::make_unique<SizingCamera>(
                    script, h.log, answer ? answer : stays_at({ 64, 48 }));
            };
        }

        AppHarness h;
        Answer answer = [](cv::Size requested) { return requested; };
    };

    TEST_P(CameraSwitchTest, FillsTheResolutionListWithWhatTheCameraAccepts)
    {
        WebcamApp& app = h.make();
        // Swapped in after the window was made, so the case shapes the probe and the restart but
        // not the first camera list. The waits are cleared for the same reason.
        answer = GetParam().answer;
        h.sleeps.clear();
        h.pick_camera(0);

        EXPECT_EQ(h.statuses.back(), "Camera changed -> restarting: 0: Cam A");
        // Five sizes give five waits of 0.12, also for the camera that does not open. The case
        // that throws expects four.
        EXPECT_EQ(h.sleeps, std::vector<double>(GetParam().waits, 0.12))
            << "one settling wait per size";
        QStringList entries;
        for (int i = 0; i < app.res_combo->count(); ++i)
            entries << app.res_combo->itemText(i);
        EXPECT_EQ(entries, GetParam().entries);
        EXPECT_EQ(combo_text(app.res_combo), GetParam().shown);
        EXPECT_FALSE(app.running) << "the restart is posted, not run inside the handler";

        // Runs the posted restart, which either reports the started camera or shows the error box.
        AppHarness::pump(0.05);
        if (GetParam().answer) {
            EXPECT_TRUE(app.running);
            EXPECT_EQ(app.status_text(), "Camera 0 started");
        } else {
            EXPECT_EQ(h.errors, (std::vector<Box> { { "Camera", "Failed to open camera." } }));
        }
    }

    // A size counts when the camera falls at most 16 short of it on either side: 1064 for 1080
    // passes and 1063 does not, likewise 1904 and 1903 for 1920. More than asked is accepted, as
    // 1280x960 for 1280x720 shows. The entry is the delivered size, and one delivered twice is
    // listed once, so a camera fixed at 1920x1080 gets a single entry.
    INSTANTIATE_TEST_SUITE_P(Cameras, CameraSwitchTest,
        testing::Values(
            ProbeCase { "honours_all_sizes", [](cv::Size r) { return r; },
                { "1920x1080", "1280x720", "640x480", "3840x2160", "1024x768" }, "1920x1080" },
            ProbeCase {
                "stays_at_1920x1080", stays_at({ 1920, 1080 }), { "1920x1080" }, "1920x1080" },
            ProbeCase { "stays_at_640x480", stays_at({ 640, 480 }), { "640x480" }, "640x480" },
            ProbeCase { "largest_1280x720",
                [](cv::Size r) {
                    // 1024x768 is too high for this camera and is answered with 1280x720, 48 short
                    // in height. 1920x1080 and 3840x2160 fall short too, which leaves two entries.
                    return r.width <= 1280 && r.height <= 720 ? r : cv::Size(1280, 720);
                },
                { "1280x720", "640x480" }, "1280x720" },
            ProbeCase { "delivers_1920x1072",
                [](cv::Size r) { return r == cv::Size(1920, 1080) ? cv::Size(1920, 1072) : r; },
                { "1920x1072", "1280x720", "640x480", "3840x2160", "1024x768" }, "1920x1072" },
            ProbeCase { "answers_720p_with_1280x960",
                [](cv::Size r) { return r == cv::Size(1280, 720) ? cv::Size(1280, 960) : r; },
                { "1920x1080", "1280x960", "640x480", "3840x2160", "1024x768" }, "1920x1080" },
            ProbeCase { "height_1064_accepted", full_hd_as({ 1920, 1064 }),
                { "1920x1064", "640x480" }, "1920x1064" },
            ProbeCase {
                "height_1063_refused", full_hd_as({ 1920, 1063 }), { "640x480" }, "640x480" },
            ProbeCase { "width_1904_accepted", full_hd_as({ 1904, 1080 }),
                { "1904x1080", "640x480" }, "1904x1080" },
            ProbeCase {
                "width_1903_refused", full_hd_as({ 1903, 1080 }), { "640x480" }, "640x480" },
            ProbeCase { "throws_on_one_size",
                [](cv::Size r) {
                    // The width write passes as 1280x1080; the height write completes 1280x720 and
                    // throws out of set(). The probe has to drop this one size and go on with the
                    // next, which leaves four entries and four waits.
                    if (r == cv::Size(1280, 720))
                        throw cv::Exception(cv::Error::StsError, "busy", "set", __FILE__, __LINE__);
                    return r;
                },
                { "1920x1080", "640x480", "3840x2160", "1024x768" }, "1920x1080", 4 },
            ProbeCase { "cannot_be_opened", nullptr, fallback, "1280x720" }),
        [](const auto& info) { return std::string(info.param.name); });

    // The calls on one capture, reads left out.
    std::vector<std::string> calls_of(const CameraLog& log)
    {
        // Each call becomes its name, property and value, such as "set 3 1920" for the width.
        // Reads are skipped because their number depends on timing and would spoil an exact
        // comparison.
        std::vector<std::string> calls;
        for (const CameraCall& call : log.calls())
            if (call.op != "read")
                calls.push_back(call.op + " " + std::to_string(call.prop) + " "
                    + std::to_string(static_cast<int>(call.value)));
        return calls;
    }

    TEST_F(CameraSwitchTest, TheProbeAsksEachSizeInTurnThenTheRestartOpensTheFirstFound)
    {
        // Each capture logs on its own, so the probe's calls can be told from the preview's.
        std::mutex lock;
        // In the order of opening, which is what lets the test tell the captures apart by
        // position.
        std::vector<std::shared_ptr<CameraLog>> logs;
        // Replaces the fixture's hook before the window is made, so captures opened while it is
        // built are recorded as well.
        h.open_capture = [&](int, std::optional<int>) -> std::unique_ptr<cv::VideoCapture> {
            auto log = std::make_shared<CameraLog>();
            {
                std::scoped_lock guard(lock);
                logs.push_back(log);
            }
            CameraScript script;
            script.frame_interval = 0.004;
            return std::make_unique<SizingCamera>(script, log, answer);
        };
        WebcamApp& app = h.make();
        app.start();
        ASSERT_TRUE(app.running);
        std::size_t preview;
        {
            std::scoped_lock guard(lock);
            // The newest log after the start is the preview's. Its position is looked up and not
            // assumed, because the window may open captures before it. The lock ends with this
            // block, as the hook takes it again during the pick.
            preview = logs.size() - 1;
        }
        h.sleeps.clear();
        h.pick_camera(0);
        AppHarness::pump(0.05);
        ASSERT_TRUE(app.running);

        // Held to the end of the test. The hook locks the same mutex, so nothing below may open a
        // capture.
        std::scoped_lock guard(lock);
        ASSERT_EQ(logs.size(), preview + 3) << "the preview's, the probe's, the restart's";
        // Waited for, since the release need not be logged yet when the restart has begun. It must
        // be the last call, with no use of the capture after it.
        EXPECT_TRUE(AppHarness::wait_until([&] {
            const auto calls = calls_of(*logs[preview]);
            return !calls.empty() && calls.back() == "release -1 0";
        })) << "the preview's capture is released";
        constexpr int w = cv::CAP_PROP_FRAME_WIDTH;
        // Named hh because h is the harness.
        constexpr int hh = cv::CAP_PROP_FRAME_HEIGHT;
        // Has to build the same text as calls_of, or the comparisons below cannot match.
        auto call = [](const char* op, int prop, int value) {
            return std::string(op) + " " + std::to_string(prop) + " " + std::to_string(value);
        };
        std::vector<std::string> probe;
        // The order is the probe's, not one by size. As the list keeps it, 1920x1080 comes first
        // and is the size the restart asks for.
        for (auto [width, height] : std::vector<std::pair<int, int>> {
                 { 1920, 1080 }, { 1280, 720 }, { 640, 480 }, { 3840, 2160 }, { 1024, 768 } }) {
            probe.push_back(call("set", w, width));
            probe.push_back(call("set", hh, height));
            probe.push_back(call("get", w, width));
            probe.push_back(call("get", hh, height));
        }
        // Closes the list at 5 times 4 calls plus this one, 21 in all. The exact comparison also
        // rules out any further request, such as one for another pixel format.
        probe.push_back(call("release", -1, 0));
        EXPECT_EQ(calls_of(*logs[preview + 1]), probe);
        const auto restart = calls_of(*logs[preview + 2]);
        // Guards the two lookups below. What the restart does after setting the size is left open.
        ASSERT_GE(restart.size(), 2u);
        EXPECT_EQ(restart[0], call("set", w, 1920));
        EXPECT_EQ(restart[1], call("set", hh, 1080));
        EXPECT_EQ(h.sleeps, (std::vector<double> { 0.05, 0.12, 0.12, 0.12, 0.12, 0.12, 0.05 }))
            << "stop's pause, the five settling waits, start's pause";
    }

    const std::uint32_t yuyv = fourcc_of("YUYV");
    const std::uint32_t mjpg = fourcc_of("MJPG");
    const std::uint32_t h264 = fourcc_of("H264");

    // Builds a format that offers each size at one and the same rate, which is all that the cases
    // need to set formats apart.
    OfferedFormat listing(std::uint32_t fourcc, std::vector<cv::Size> sizes, double rate)
    {
        OfferedFormat format { fourcc, {} };
        for (const cv::Size size : sizes)
            format.sizes.push_back({ size, { rate } });
        return format;
    }

    const cv::Size vga(640, 480);
    const cv::Size xga(1024, 768);
    const cv::Size hd(1280, 720);
    const cv::Size full_hd(1920, 1080);
    const cv::Size uhd(3840, 2160);

    // Uncompressed up to 1280x720, as a USB 2 webcam that sends 1920x1080 only as MJPEG.
    const OfferedFormat yuyv_to_hd = listing(yuyv, { vga, hd }, 10);
    // 1024x768 is missing here and in the uncompressed list above, so the probe can reach it in
    // neither.
    const OfferedFormat mjpg_to_uhd = listing(mjpg, { vga, hd, full_hd, uhd }, 30);

    // One camera described by the formats it lists, what it really does, and what the probe should
    // find and ask.
    struct FormatCase {
        const char* name;
        // What the camera lists; empty `camera`: it also switches to each of them.
        std::vector<OfferedFormat> listed;
        // Set when the capture can do less than the list promises; the listed formats then still
        // go to the harness, and the capture gets these.
        std::vector<OfferedFormat> camera;
        // Properties whose writes the camera turns down.
        std::set<int> refused;
        QStringList entries;
        // Five for the common sizes, plus one for each size that is asked again after the format
        // has changed.
        int waits;
        std::vector<std::string> formats_asked; // FourCC writes of the probe, refused ones too
    };

    void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

    class FormatProbeTest : public testing::TestWithParam<FormatCase> {
    protected:
        AppHarness h;
    };

    TEST_P(FormatProbeTest, ListsTheSizesTheCameraReachesInAFormatOpenCVDecodes)
    {
        const FormatCase& c = GetParam();
        CameraScript script;
        script.formats = c.listed;
        script.refused = c.refused;
        script.frame_interval = 0.004;
        h.cameras[0] = script;
        if (!c.camera.empty()) {
            // The list of formats stays with h.cameras while the opened capture follows c.camera,
            // so the probe meets a camera that does not keep its word. The case is copied into the
            // hook, which outlives this function's reference.
            h.open_capture
                = [this, c](int, std::optional<int>) -> std::unique_ptr<cv::VideoCapture> {
                CameraScript own = h.cameras[0];
                own.formats = c.camera;
                return std::make_unique<ScriptedCamera>(own, h.log);
            };
        }
        WebcamApp& app = h.make();
        // Building the window may already have used the camera, so the records start again here.
        h.log->clear();
        h.sleeps.clear();
        h.pick_camera(0);

        QStringList entries;
        for (int i = 0; i < app.res_combo->count(); ++i)
            entries << app.res_combo->itemText(i);
        EXPECT_EQ(entries, c.entries);
        EXPECT_EQ(combo_text(app.res_combo), c.entries.front());
        EXPECT_EQ(h.sleeps, std::vector<double>(c.waits, 0.12))
            << "one wait per size, and one more for each size asked again in another format";
        std::vector<std::string> asked;
        // The restart has not run yet at this point, so these are the probe's requests alone.
        for (const auto& [prop, value] : h.log->sets_of(cv::CAP_PROP_FOURCC))
            asked.push_back(fourcc_text(static_cast<std::uint32_t>(value)));
        EXPECT_EQ(asked, c.formats_asked);
        // Taken before the event loop runs, while the probe's release is still the last entry.
        const auto calls = h.log->calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().op, "release") << "the probe lets go of the camera before Start";

        AppHarness::pump(0.05);
        EXPECT_TRUE(app.running);
        EXPECT_EQ(app.status_text(), "Camera 0 started");
    }

    // In the first case 1920x1080 exists only as MJPEG, so the format is changed and the size
    // asked again: five waits plus one. The format then stays, and 3840x2160 needs no second
    // request. Where the change has no effect, both large sizes ask for it in vain, giving two
    // requests and still five waits. H264 is never asked for, even at 60 against MJPEG's 30, so in
    // the last case 3840x2160 is missing although H264 offers it.
    INSTANTIATE_TEST_SUITE_P(Cameras, FormatProbeTest,
        testing::Values(
            FormatCase { "full_hd_and_4k_only_as_mjpeg", { yuyv_to_hd, mjpg_to_uhd }, {}, {},
                { "1920x1080", "1280x720", "640x480", "3840x2160" }, 6, { "MJPG" } },
            FormatCase { "every_size_uncompressed_keeps_its_format",
                { listing(yuyv, { vga, xga, hd, full_hd, uhd }, 5), mjpg_to_uhd }, {}, {},
                { "1920x1080", "1280x720", "640x480", "3840x2160", "1024x768" }, 5, {} },
            FormatCase { "refuses_format_changes", { yuyv_to_hd, mjpg_to_uhd }, {},
                { cv::CAP_PROP_FOURCC }, { "1280x720", "640x480" }, 5, { "MJPG", "MJPG" } },
            FormatCase { "keeps_its_format_though_the_request_succeeds",
                { yuyv_to_hd, mjpg_to_uhd }, { yuyv_to_hd }, {}, { "1280x720", "640x480" }, 5,
                { "MJPG", "MJPG" } },
            FormatCase { "h264_alone_beyond_720p_is_not_used",
                { yuyv_to_hd, listing(h264, { vga, hd, full_hd, uhd }, 30) }, {}, {},
                { "1280x720", "640x480" }, 5, {} },
            FormatCase { "h264_faster_than_mjpeg_is_passed_over",
                { yuyv_to_hd, listing(h264, { vga, hd, full_hd, uhd }, 60),
                    listing(mjpg, { vga, hd, full_hd }, 30) },
                {}, {}, { "1920x1080", "1280x720", "640x480" }, 6, { "MJPG" } }),
        [](const auto& info) { return std::string(info.param.name); });

    // A camera entry with no number in front, and the messages that picking it should produce, in
    // order.
    struct SelectionCase {
        const char* name;
        QString entry;
        std::vector<QString> statuses;
    };

    void PrintTo(const SelectionCase& c, std::ostream* os) { *os << c.name; }

    class SelectionTest : public testing::TestWithParam<SelectionCase> {
    protected:
        AppHarness h;
    };

    TEST_P(SelectionTest, ASelectionWithoutAnIndexLeavesTheResolutionListAlone)
    {
        h.cameras[0] = CameraScript {};
        WebcamApp& app = h.make();
        app.start();
        ASSERT_TRUE(app.running);
        // 800x600 is not among the sizes the probe asks for, so a refilled list could not pass for
        // this one.
        set_combo_items(app.res_combo, { "800x600", "1280x720" });
        set_combo_text(app.res_combo, "1280x720");
        // Replaces the whole camera list, which makes the odd entry the one at row 0 that is
        // picked below.
        set_combo_items(app.cam_combo, { GetParam().entry });
        // Counted after the start, so an unchanged number means that neither a probe nor the
        // restart opened a capture.
        const auto opens_before = h.opens.size();
        h.statuses.clear();

        h.pick_camera(0);
        // Waits for the expected number of messages and then runs the loop a little longer, so
        // that a surplus message would break the exact comparison at the end.
        EXPECT_TRUE(AppHarness::wait_until(
            [&] { return h.statuses.size() >= GetParam().statuses.size(); }));
        AppHarness::pump(0.05);

        EXPECT_FALSE(app.running) << "the running preview is stopped all the same";
        EXPECT_EQ(h.opens.size(), opens_before) << "no probe, and the restart opens nothing";
        EXPECT_EQ(app.res_combo->count(), 2);
        EXPECT_EQ(combo_text(app.res_combo), "1280x720");
        EXPECT_EQ(h.statuses, GetParam().statuses);
    }

    // Both entries stop the preview and end in "Camera stopped" from the restart. The empty one
    // skips the message about the change, as there is no camera to name.
    INSTANTIATE_TEST_SUITE_P(Selections, SelectionTest,
        testing::Values(
            SelectionCase { "not_an_integer", "Cam X: USB",
                { "Stopped", "Camera changed -> restarting: Cam X: USB", "Camera stopped" } },
            SelectionCase { "empty", "", { "Stopped", "Camera stopped" } }),
        [](const auto& info) { return std::string(info.param.name); });

}
}
