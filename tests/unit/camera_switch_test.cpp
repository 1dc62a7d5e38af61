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
        SizingCamera(CameraScript script, std::shared_ptr<CameraLog> log, Answer answer)
            : ScriptedCamera(script, std::move(log))
            , answer_(std::move(answer))
            , requested_(script.size)
            , mode_(script.size)
        {
        }

        bool set(int prop, double value) override
        {
            const bool ok = ScriptedCamera::set(prop, value);
            if (prop == cv::CAP_PROP_FRAME_WIDTH)
                requested_.width = static_cast<int>(value);
            if (prop == cv::CAP_PROP_FRAME_HEIGHT)
                requested_.height = static_cast<int>(value);
            mode_ = answer_(requested_);
            return ok;
        }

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
        cv::Size requested_;
        cv::Size mode_;
    };

    Answer stays_at(cv::Size size)
    {
        return [size](cv::Size) { return size; };
    }

    // Answers a request for 1920x1080 with `answer` and every other one with 640x480.
    Answer full_hd_as(cv::Size answer)
    {
        return [answer](cv::Size requested) {
            return requested == cv::Size(1920, 1080) ? answer : cv::Size(640, 480);
        };
    }

    struct ProbeCase {
        const char* name;
        Answer answer; // empty: the camera cannot be opened
        QStringList entries;
        QString shown;
        int waits = 5; // a size whose request throws is dropped before its wait
    };

    void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

    const QStringList fallback { "640x480", "1280x720", "1920x1080" };

    class CameraSwitchTest : public testing::TestWithParam<ProbeCase> {
    protected:
        void SetUp() override
        {
            h.cameras[0] = CameraScript {};
            h.open_capture = [this](int, std::optional<int>) -> std::unique_ptr<cv::VideoCapture> {
                CameraScript script;
                script.opens = static_cast<bool>(answer);
                script.frame_interval = 0.004;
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
        answer = GetParam().answer;
        h.sleeps.clear();
        h.pick_camera(0);

        EXPECT_EQ(h.statuses.back(), "Camera changed -> restarting: 0: Cam A");
        EXPECT_EQ(h.sleeps, std::vector<double>(GetParam().waits, 0.12))
            << "one settling wait per size";
        QStringList entries;
        for (int i = 0; i < app.res_combo->count(); ++i)
            entries << app.res_combo->itemText(i);
        EXPECT_EQ(entries, GetParam().entries);
        EXPECT_EQ(combo_text(app.res_combo), GetParam().shown);
        EXPECT_FALSE(app.running) << "the restart is posted, not run inside the handler";

        AppHarness::pump(0.05);
        if (GetParam().answer) {
            EXPECT_TRUE(app.running);
            EXPECT_EQ(app.status_text(), "Camera 0 started");
        } else {
            EXPECT_EQ(h.errors, (std::vector<Box> { { "Camera", "Failed to open camera." } }));
        }
    }

    INSTANTIATE_TEST_SUITE_P(Cameras, CameraSwitchTest,
        testing::Values(
            ProbeCase { "honours_all_sizes", [](cv::Size r) { return r; },
                { "1920x1080", "1280x720", "640x480", "3840x2160", "1024x768" }, "1920x1080" },
            ProbeCase {
                "stays_at_1920x1080", stays_at({ 1920, 1080 }), { "1920x1080" }, "1920x1080" },
            ProbeCase { "stays_at_640x480", stays_at({ 640, 480 }), { "640x480" }, "640x480" },
            ProbeCase { "largest_1280x720",
                [](cv::Size r) {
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
        std::vector<std::shared_ptr<CameraLog>> logs;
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
            preview = logs.size() - 1;
        }
        h.sleeps.clear();
        h.pick_camera(0);
        AppHarness::pump(0.05);
        ASSERT_TRUE(app.running);

        std::scoped_lock guard(lock);
        ASSERT_EQ(logs.size(), preview + 3) << "the preview's, the probe's, the restart's";
        EXPECT_TRUE(AppHarness::wait_until([&] {
            const auto calls = calls_of(*logs[preview]);
            return !calls.empty() && calls.back() == "release -1 0";
        })) << "the preview's capture is released";
        constexpr int w = cv::CAP_PROP_FRAME_WIDTH;
        constexpr int hh = cv::CAP_PROP_FRAME_HEIGHT;
        auto call = [](const char* op, int prop, int value) {
            return std::string(op) + " " + std::to_string(prop) + " " + std::to_string(value);
        };
        std::vector<std::string> probe;
        for (auto [width, height] : std::vector<std::pair<int, int>> {
                 { 1920, 1080 }, { 1280, 720 }, { 640, 480 }, { 3840, 2160 }, { 1024, 768 } }) {
            probe.push_back(call("set", w, width));
            probe.push_back(call("set", hh, height));
            probe.push_back(call("get", w, width));
            probe.push_back(call("get", hh, height));
        }
        probe.push_back(call("release", -1, 0));
        EXPECT_EQ(calls_of(*logs[preview + 1]), probe);
        const auto restart = calls_of(*logs[preview + 2]);
        ASSERT_GE(restart.size(), 2u);
        EXPECT_EQ(restart[0], call("set", w, 1920));
        EXPECT_EQ(restart[1], call("set", hh, 1080));
        EXPECT_EQ(h.sleeps, (std::vector<double> { 0.05, 0.12, 0.12, 0.12, 0.12, 0.12, 0.05 }))
            << "stop's pause, the five settling waits, start's pause";
    }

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
        set_combo_items(app.res_combo, { "800x600", "1280x720" });
        set_combo_text(app.res_combo, "1280x720");
        set_combo_items(app.cam_combo, { GetParam().entry });
        const auto opens_before = h.opens.size();
        h.statuses.clear();

        h.pick_camera(0);
        EXPECT_TRUE(AppHarness::wait_until(
            [&] { return h.statuses.size() >= GetParam().statuses.size(); }));
        AppHarness::pump(0.05);

        EXPECT_FALSE(app.running) << "the running preview is stopped all the same";
        EXPECT_EQ(h.opens.size(), opens_before) << "no probe, and the restart opens nothing";
        EXPECT_EQ(app.res_combo->count(), 2);
        EXPECT_EQ(combo_text(app.res_combo), "1280x720");
        EXPECT_EQ(h.statuses, GetParam().statuses);
    }

    INSTANTIATE_TEST_SUITE_P(Selections, SelectionTest,
        testing::Values(
            SelectionCase { "not_an_integer", "Cam X: USB",
                { "Stopped", "Camera changed -> restarting: Cam X: USB", "Camera stopped" } },
            SelectionCase { "empty", "", { "Stopped", "Camera stopped" } }),
        [](const auto& info) { return std::string(info.param.name); });

}
}
