// Start, Stop and the frame loop as the user sees them: states, status texts and boxes.
#include "app_harness.h"

#include "camera/combo_text.h"
#include "preview/preview_label.h"

#include <QComboBox>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace varnolde {
namespace {

    using testing_support::AppHarness;
    using testing_support::Box;
    using testing_support::CameraScript;
    using testing_support::ScriptedCamera;

    // A scripted camera that can be unplugged while it runs: from then on every read fails.
    class PluggableCamera : public ScriptedCamera {
    public:
        PluggableCamera(CameraScript script, std::shared_ptr<testing_support::CameraLog> log,
            std::shared_ptr<std::atomic<bool>> unplugged)
            : ScriptedCamera(std::move(script), std::move(log))
            , unplugged_(std::move(unplugged))
        {
        }

        bool read(cv::OutputArray image) override
        {
            if (*unplugged_) {
                image.release();
                return false;
            }
            return ScriptedCamera::read(image);
        }

    private:
        std::shared_ptr<std::atomic<bool>> unplugged_;
    };

    enum class State { idle, open_failed, running, loop_ended };
    enum class Action { start, stop, unplug };

    struct Transition {
        const char* name;
        State from;
        Action action;
        State to;
        std::vector<QString> statuses; // in order, from the action until all is quiet
        std::optional<Box> warning = std::nullopt;
        std::optional<Box> error = std::nullopt;
        bool camera_opens = true;
        bool selected = true;
    };

    const Box select_camera { "Select Camera", "Please select a camera first." };
    const Box failed_to_open { "Camera", "Failed to open camera." };

    class PreviewStateTest : public testing::TestWithParam<Transition> {
    protected:
        void SetUp() override
        {
            harness.device_names = { "Cam A" };
            harness.cameras[0] = CameraScript {};
            harness.open_capture = [this](int, std::optional<int>) {
                CameraScript script;
                script.opens = opens;
                script.size = { 160, 120 };
                return std::make_unique<PluggableCamera>(script, harness.log, unplugged);
            };
        }

        WebcamApp& app() { return harness.app(); }

        bool frame_shown() { return !app().video_label->image().isNull(); }

        bool capture_opened()
        {
            auto shared = app().cap;
            if (!shared)
                return false;
            std::scoped_lock guard(shared->lock);
            return shared->capture && shared->capture->isOpened();
        }

        void enter(State state)
        {
            harness.make();
            set_combo_text(app().res_combo, "160x120");
            switch (state) {
            case State::idle:
                break;
            case State::open_failed:
                opens = false;
                app().start();
                ASSERT_EQ(harness.errors.size(), 1u);
                break;
            case State::running:
                app().start();
                ASSERT_TRUE(AppHarness::wait_until([this] { return frame_shown(); }));
                break;
            case State::loop_ended:
                app().start();
                ASSERT_TRUE(AppHarness::wait_until([this] { return frame_shown(); }));
                *unplugged = true;
                ASSERT_TRUE(AppHarness::wait_until(
                    [this] { return app().status_text() == "Camera stopped"; }));
                break;
            }
            harness.statuses.clear();
            harness.warnings.clear();
            harness.errors.clear();
        }

        void expect_state(State state)
        {
            switch (state) {
            case State::idle:
                EXPECT_FALSE(app().running);
                EXPECT_EQ(app().cap, nullptr);
                EXPECT_TRUE(app().video_label->image().isNull()) << "the preview is cleared";
                break;
            case State::open_failed:
                EXPECT_FALSE(app().running);
                ASSERT_NE(app().cap, nullptr) << "the unopened capture stays";
                EXPECT_FALSE(capture_opened());
                EXPECT_TRUE(app().video_label->image().isNull());
                break;
            case State::running: {
                EXPECT_TRUE(app().running);
                EXPECT_TRUE(capture_opened());
                const int reads = harness.log->reads();
                EXPECT_TRUE(AppHarness::wait_until([&] {
                    return harness.log->reads() > reads + 2;
                })) << "frames keep coming";
                break;
            }
            case State::loop_ended: {
                EXPECT_TRUE(app().running);
                EXPECT_TRUE(capture_opened()) << "the capture stays open until Stop";
                EXPECT_TRUE(frame_shown()) << "the last frame stays";
                const int reads = harness.log->reads();
                AppHarness::pump(0.1);
                EXPECT_EQ(harness.log->reads(), reads) << "no loop reads any more";
                break;
            }
            }
        }

        AppHarness harness;
        bool opens = true;
        std::shared_ptr<std::atomic<bool>> unplugged = std::make_shared<std::atomic<bool>>(false);
    };

    TEST_P(PreviewStateTest, MovesToItsStateWithItsTexts)
    {
        const Transition& t = GetParam();
        ASSERT_NO_FATAL_FAILURE(enter(t.from));
        opens = t.camera_opens;
        if (!t.selected)
            set_combo_text(app().cam_combo, QString());

        switch (t.action) {
        case Action::start:
            app().start();
            break;
        case Action::stop:
            app().stop();
            break;
        case Action::unplug:
            *unplugged = true;
            break;
        }
        AppHarness::wait_until([&] { return harness.statuses.size() >= t.statuses.size(); });
        AppHarness::pump(0.1); // anything late would show now

        EXPECT_EQ(harness.statuses, t.statuses);
        if (!t.statuses.empty()) {
            EXPECT_EQ(app().status_text(), t.statuses.back());
        }
        EXPECT_EQ(harness.warnings, t.warning ? std::vector { *t.warning } : std::vector<Box> {});
        EXPECT_EQ(harness.errors, t.error ? std::vector { *t.error } : std::vector<Box> {});
        expect_state(t.to);
    }

    INSTANTIATE_TEST_SUITE_P(Transitions, PreviewStateTest,
        testing::Values(Transition { "idle_start_opens_the_camera", State::idle, Action::start,
                            State::running, { "Autofocus enabled", "Camera 0 started" } },
            Transition { "idle_start_with_nothing_selected_asks_for_a_camera", State::idle,
                Action::start, State::idle, {}, select_camera, std::nullopt, true, false },
            Transition { "idle_start_camera_does_not_open", State::idle, Action::start,
                State::open_failed, {}, std::nullopt, failed_to_open, false },
            Transition { "idle_stop_does_nothing", State::idle, Action::stop, State::idle, {} },
            Transition {
                "running_start_does_nothing", State::running, Action::start, State::running, {} },
            Transition { "running_stop_ends_at_camera_stopped", State::running, Action::stop,
                State::idle, { "Stopped", "Camera stopped" } },
            Transition { "running_camera_unplugged", State::running, Action::unplug,
                State::loop_ended, { "Camera stopped" } },
            Transition { "loop_ended_start_does_nothing", State::loop_ended, Action::start,
                State::loop_ended, {} },
            Transition { "loop_ended_stop_ends_at_stopped", State::loop_ended, Action::stop,
                State::idle, { "Stopped" } },
            Transition { "open_failed_stop_does_nothing", State::open_failed, Action::stop,
                State::open_failed, {} },
            Transition { "open_failed_start_opens_now", State::open_failed, Action::start,
                State::running, { "Autofocus enabled", "Camera 0 started" } },
            Transition { "open_failed_start_fails_again", State::open_failed, Action::start,
                State::open_failed, {}, std::nullopt, failed_to_open, false }),
        [](const auto& info) { return std::string(info.param.name); });

}
}
