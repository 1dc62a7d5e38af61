// The focus assistant as the user meets it: the sharpness label, "Best Focus (B)" and its plot,
// on a camera whose picture is sharpest at one focus value.
#include "app_harness.h"

#include "app/focus_spin_box.h"
#include "controls/sweep_plot.h"
#include "preview/preview_label.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <string>

namespace varnolde {
namespace {

    using testing_support::AppHarness;
    using testing_support::Box;
    using testing_support::CameraLog;
    using testing_support::CameraScript;
    using testing_support::ScriptedCamera;

    // A camera with a lens: its picture is sharpest with the focus at `peak` and blurs with the
    // distance from it. Each frame shows the lens as it stood `lag` frames before it was read,
    // as frames queued in a capture's buffers do.
    class LensCamera : public ScriptedCamera {
    public:
        // `lag` has to be zero or more, because the cast would turn a negative one into a huge
        // queue length. The log is shared, so a test can still read it from the harness while the
        // app owns the camera.
        LensCamera(CameraScript script, std::shared_ptr<CameraLog> log, int peak, int lag)
            : ScriptedCamera(std::move(script), std::move(log))
            , peak_(peak)
            , lag_(static_cast<std::size_t>(lag))
        {
            // Rows come first here, so this is the same 192 by 144 picture that SetUp() asks for
            // width first in `script.size`.
            scene_ = cv::Mat(144, 192, CV_8UC3);
            // The fixed seed gives every camera the same scene, so sharpness figures can be
            // compared between two cameras. The upper bound of uniform() is exclusive, so the
            // blocks take greys from 0 to 255.
            cv::RNG random(11);
            for (int y = 0; y < scene_.rows; y += 4)
                for (int x = 0; x < scene_.cols; x += 4)
                    scene_(cv::Rect(x, y, 4, 4)).setTo(cv::Scalar::all(random.uniform(0, 256)));
        }

        bool set(int prop, double value) override
        {
            // The base class decides first whether the write is accepted. A refused focus value
            // must not move the lens, or the picture would change with a setting the camera turned
            // down.
            const bool ok = ScriptedCamera::set(prop, value);
            if (ok && prop == cv::CAP_PROP_FOCUS)
                lens_ = value;
            return ok;
        }

        bool read(cv::OutputArray image) override
        {
            // A failed read returns before the lens history is touched, so the lag counts
            // delivered frames and not attempts.
            if (!ScriptedCamera::read(image))
                return false;
            // The queue holds at most `lag_` + 1 positions and its front is the one shown. With a
            // lag of 2 and the lens moved from 200 to 0, the next two frames still show 200 and
            // the third shows 0. While the queue is still filling, the front is the first position
            // read.
            shown_.push_back(lens_);
            while (shown_.size() > lag_ + 1)
                shown_.pop_front();
            // Blur in steps of a quarter pixel, each made once.
            const double distance = std::abs(shown_.front() - peak_);
            // A distance below 4 gives level 1, a blur of 0.25 pixel; a distance of 40 gives level
            // 11, or 2.75 pixels; from 188 on the level stays at 48, or 12 pixels. The picture is
            // therefore the same just around the peak and also everywhere far from it.
            const int level = static_cast<int>(std::min(48.0, 1.0 + distance / 4.0));
            // The reference points into the map, so the blur below fills the stored entry itself.
            // A level not met before starts as an empty matrix, and there can be no more than 48
            // of them.
            cv::Mat& frame = blurred_[level];
            if (frame.empty())
                cv::GaussianBlur(scene_, frame, cv::Size(), level * 0.25);
            // The caller gets its own pixels. Handing out the stored matrix would let drawing on a
            // frame spoil later frames of the same level.
            frame.copyTo(image);
            return true;
        }

    private:
        int peak_;
        std::size_t lag_;
        // The lens stands here until a focus value is accepted. The cancel tests expect the focus
        // box to show the same 200 when it goes back to its value from before the sweep.
        double lens_ = 200.0;
        std::deque<double> shown_;
        cv::Mat scene_;
        std::map<int, cv::Mat> blurred_;
    };

    class FocusAssistantTest : public testing::Test {
    protected:
        void SetUp() override
        {
            harness.device_names = { "Cam A" };
            harness.cameras[0] = CameraScript {};
            // The factory reads `script`, `peak` and `opens` each time a camera is opened, so a
            // test changes them before start() and a running camera keeps what it was given. An
            // index other than 0 gets a camera that does not open.
            harness.open_capture = [this](int index, std::optional<int>) {
                CameraScript camera = script;
                camera.opens = index == 0 && opens;
                return std::make_unique<LensCamera>(camera, harness.log, peak, 2);
            };
            script.size = { 192, 144 };
            script.frame_interval = 0.003;
        }

        // Gives a test an app whose preview already has a picture, with the focus range set to 0
        // to 1023 before the start. Changes to the script have to be made before this call.
        WebcamApp& start_preview()
        {
            WebcamApp& app = harness.make();
            app.focus_max = 1023;
            app.start();
            // An ASSERT would not compile here, since it returns without a value and this method
            // returns a reference. After a timeout the test therefore goes on with the failure
            // recorded.
            EXPECT_TRUE(
                AppHarness::wait_until([&] { return !app.video_label->image().isNull(); }, 30.0));
            // Writes and statuses from the start are dropped, so the tests can count from the
            // first thing they do themselves.
            harness.log->clear();
            harness.statuses.clear();
            return app;
        }

        // Gives the focus values in the order they were sent, whoever sent them: the sweep, the
        // focus box or a key.
        std::vector<double> focus_writes() const
        {
            std::vector<double> values;
            for (const auto& [prop, value] : harness.log->sets_of(cv::CAP_PROP_FOCUS))
                values.push_back(value);
            return values;
        }

        // Looks through all statuses since the last clearing for the exact text, so a message that
        // a later one has replaced still counts.
        bool saw_status(const QString& text) const
        {
            return std::find(harness.statuses.begin(), harness.statuses.end(), text)
                != harness.statuses.end();
        }

        // The best reading among the meter's raw figures, or -1 while there is none.
        double best_shown()
        {
            // The figures are read back from the text for assistive technology, since the visible
            // label gives a percentage and not the raw reading. Callers test for a value above 0,
            // which rules out the -1 of a text without a match.
            static const QRegularExpression best(QStringLiteral("best ([0-9.]+) at focus"));
            const auto match = best.match(harness.app().sharpness_bar->accessibleDescription());
            return match.hasMatch() ? match.captured(1).toDouble() : -1.0;
        }

        AppHarness harness;
        CameraScript script;
        int peak = 600;
        bool opens = true;
    };

    TEST_F(FocusAssistantTest, WithoutARunningCameraAsksForOne)
    {
        WebcamApp& app = harness.make();
        // The first warning comes from an app that was never started, the second from one whose
        // camera failed to open.
        app.best_focus();
        opens = false;
        app.start();
        ASSERT_EQ(harness.errors.size(), 1u);
        // Clearing after the failed start leaves the log to show whether the key press itself sent
        // anything to a camera.
        harness.log->clear();
        app._on_key({ "B", "B" });
        const Box start_first { "Camera", "Start camera first." };
        EXPECT_EQ(harness.warnings, (std::vector<Box> { start_first, start_first }));
        EXPECT_TRUE(harness.log->sets().empty());
        EXPECT_FALSE(app.sweep_running());
    }

    // Where the peak lies makes no difference to the wiring; the search itself is tested for
    // peaks all over the range without a window.
    TEST_F(FocusAssistantTest, BestFocusFindsTheSharpestFocusAndLeavesItThere)
    {
        peak = 600;
        WebcamApp& app = start_preview();
        app._on_key(KeyEvent { "b", "b" });
        // A bound on a hang, not a speed check: the sweep takes seconds, minutes under TSan on a
        // busy machine.
        ASSERT_TRUE(AppHarness::wait_until([&] { return !app.sweep_running(); }, 240.0));

        // Without a focus value this becomes -1, which is 601 away from the peak and fails the
        // next check.
        const int best = app.focus_value().value_or(-1);
        // Two percent of the range is 20.46, so with the peak at 600 any choice from 580 to 620
        // passes.
        EXPECT_LE(std::abs(best - peak), 0.02 * 1023) << "chose " << best;
        EXPECT_EQ(app.status_text(), QStringLiteral("Best focus %1").arg(best));
        EXPECT_EQ(app.focus_spin->text_value(), QString::number(best));
        EXPECT_EQ(app.loop_view.focus.load(), best) << "the picture's focus text";
        EXPECT_FALSE(app.af_check->isChecked());

        // Autofocus off first; the sweep's writes; the chosen value last (by the focus box).
        const auto writes = harness.log->sets();
        ASSERT_FALSE(writes.empty());
        EXPECT_EQ(writes.front(), std::make_pair(int(cv::CAP_PROP_AUTOFOCUS), 0.0));
        const auto focus = focus_writes();
        ASSERT_GT(focus.size(), 20u);
        EXPECT_EQ(focus.front(), 0.0);
        EXPECT_EQ(focus.back(), best);
        EXPECT_TRUE(saw_status(QStringLiteral("Finding best focus...")));

        // The window is not shown in this test, so isVisible() would be false whatever the plot's
        // state. isVisibleTo() asks whether the plot would appear if the root were shown.
        ASSERT_TRUE(app.sweep_plot->isVisibleTo(app.root));
        EXPECT_EQ(app.sweep_plot->chosen(), best);
        // Each focus value written by the sweep gives one sample. The last write sets the chosen
        // value and is not measured for the plot, hence one less.
        EXPECT_EQ(app.sweep_plot->samples().size(), focus.size() - 1);
        EXPECT_TRUE(app.sweep_plot->summary().contains(QStringLiteral(" frames")));
        // The meter: the lens left at the best focus reads close to the best, which the sweep
        // found at that focus.
        const QString raw = app.sharpness_bar->accessibleDescription();
        EXPECT_TRUE(raw.startsWith(QStringLiteral("Sharpness "))) << raw.toStdString();
        EXPECT_TRUE(raw.contains(QStringLiteral(" at focus "))) << raw.toStdString();
        const QRegularExpression readable(
            QStringLiteral("^Sharpness (\\d+)% of best \\(focus (\\d+)\\)$"));
        const auto match = readable.match(app.sharpness_label->text());
        ASSERT_TRUE(match.hasMatch()) << app.sharpness_label->text().toStdString();
        // The label names the focus of the best reading, which has to lie as close to the peak as
        // the chosen value does.
        EXPECT_LE(std::abs(match.captured(2).toInt() - peak), 0.02 * 1023);
        EXPECT_EQ(app.sharpness_bar->value(), match.captured(1).toInt());
    }

    TEST_F(FocusAssistantTest, BAndItsCapitalStartOneSweepAtATime)
    {
        WebcamApp& app = start_preview();
        app._on_key({ "B", "B" });
        EXPECT_TRUE(app.sweep_running());
        EXPECT_EQ(app.status_text(), QStringLiteral("Finding best focus..."));
        app._on_key({ "b", "b" }); // a second press while it runs changes nothing
        EXPECT_TRUE(app.sweep_running());
        // The counts are taken without pumping the event loop, so they hold what the first press
        // sent at once: autofocus off and the first focus value. A second sweep would have doubled
        // them.
        EXPECT_EQ(harness.log->sets_of(cv::CAP_PROP_AUTOFOCUS).size(), 1u);
        EXPECT_EQ(focus_writes().size(), 1u);
    }

    struct CancelCase {
        const char* name;
        // Called with the sweep running; it has to end the sweep before it returns, as the test
        // checks that straight afterwards.
        std::function<void(WebcamApp&)> act;
        // What the focus box holds afterwards, given the value the sweep wrote last; empty: the
        // value from before the sweep.
        std::function<QString(int last)> focus_box;
    };

    // The fixture is already a testing::Test, so the parameter comes from WithParamInterface.
    // TestWithParam would bring in a second Test base.
    class BestFocusCancel : public FocusAssistantTest,
                            public testing::WithParamInterface<CancelCase> { };

    TEST_P(BestFocusCancel, StopsTheSweepAndLeavesTheLensWhereItWasLastSent)
    {
        WebcamApp& app = start_preview();
        app.best_focus();
        ASSERT_TRUE(app.sweep_running());
        // Four writes put the sweep well under way, past the first value it sends at the start.
        ASSERT_TRUE(AppHarness::wait_until([&] { return focus_writes().size() >= 4; }, 60.0));
        // Taken before the action, because some actions send focus values of their own and the
        // expected text is worked out from the sweep's last one.
        const int last = static_cast<int>(focus_writes().back());

        GetParam().act(app);
        EXPECT_FALSE(app.sweep_running());
        EXPECT_TRUE(saw_status(QStringLiteral("Best focus cancelled")));
        EXPECT_FALSE(app.sweep_plot->isVisibleTo(app.root));
        // A case with nullptr makes an empty function, which tests false here and selects the 200
        // from before the sweep.
        const QString expected
            = GetParam().focus_box ? GetParam().focus_box(last) : QStringLiteral("200");
        EXPECT_EQ(app.focus_spin->text_value(), expected) << "last sweep value " << last;

        // Nothing more comes from the sweep.
        const std::size_t writes = focus_writes().size();
        AppHarness::pump(0.3);
        EXPECT_EQ(focus_writes().size(), writes);
        EXPECT_FALSE(saw_status(QStringLiteral("Best focus %1").arg(app.focus_spin->text_value())));
    }

    QString kept(int last) { return QString::number(last); }

    INSTANTIATE_TEST_SUITE_P(Actions, BestFocusCancel,
        testing::Values(CancelCase { "escape",
                            [](WebcamApp& app) {
                                app._on_key({ "Escape", "" });
                            },
                            kept },
            CancelCase { "stop_button", [](WebcamApp& app) { app.stop(); }, kept },
            CancelCase { "focus_up_key_steps_from_the_last_sweep_value",
                [](WebcamApp& app) {
                    // The step starts from the sweep's last value and not from the old 200: after
                    // a last value of 40 the box shows 45. The cap covers a sweep stopped near the
                    // end of the range.
                    app._on_key({ "d", "d" });
                },
                [](int last) { return QString::number(std::min(last + 5, 1023)); } },
            CancelCase { "focus_down_key",
                [](WebcamApp& app) {
                    // The sweep starts at 0, so a stop early on can leave less than a full step
                    // below; a last value of 3 gives 0 and not -2.
                    app._on_key({ "KP_0", "0" });
                },
                [](int last) { return QString::number(std::max(last - 5, 0)); } },
            CancelCase { "right_drag",
                [](WebcamApp& app) {
                    // A drag of 30 pixels to the right counts as one step up, so the result is the
                    // same as for the key.
                    app._on_right_down({ 100, 50 });
                    app._on_right_drag({ 130, 50 });
                },
                [](int last) { return QString::number(std::min(last + 5, 1023)); } },
            CancelCase { "typed_focus_value_wins",
                [](WebcamApp& app) {
                    // Setting the text on the inner line edit stands for typing. The typed number
                    // replaces the sweep's value altogether, so the expected text ignores `last`.
                    app.focus_spin->findChild<QLineEdit*>()->setText(QStringLiteral("300"));
                },
                [](int) { return QStringLiteral("300"); } },
            // The scripted camera takes every test value and reads back the largest, 4095.
            CancelCase { "find_max_key",
                [](WebcamApp& app) {
                    app._on_key({ "m", "m" });
                },
                [](int) { return QStringLiteral("4095"); } },
            CancelCase { "automatic_focus_key",
                [](WebcamApp& app) {
                    app._on_key({ "f", "f" });
                },
                nullptr },
            CancelCase {
                "autofocus_check_box", [](WebcamApp& app) { app.af_check->click(); }, nullptr },
            CancelCase { "three_button_chord",
                [](WebcamApp& app) {
                    // No button is released between the presses, so all three are down together at
                    // the third. The box then shows the value from before the sweep, as with the
                    // other two ways to autofocus.
                    for (int button : { 1, 3, 2 })
                        app._on_button_press(button, { 10, 10 });
                },
                nullptr }),
        [](const auto& info) { return std::string(info.param.name); });

    // Steps that touch neither the focus nor autofocus leave the sweep running.
    TEST_F(FocusAssistantTest, OtherKeysLeaveTheSweepRunning)
    {
        WebcamApp& app = start_preview();
        app.best_focus();
        for (const KeyEvent& key : { KeyEvent { "Return", "" }, KeyEvent { "KP_8", "8" },
                 KeyEvent { "KP_4", "4" }, KeyEvent { "1", "1" } })
            app._on_key(key);
        EXPECT_TRUE(app.sweep_running());
        EXPECT_FALSE(saw_status(QStringLiteral("Best focus cancelled")));
    }

    TEST_F(FocusAssistantTest, ACameraThatRefusesFocusEndsTheSweepAtOnce)
    {
        // Set before the preview starts, because the camera gets its copy of the script when it is
        // opened.
        script.refused = { cv::CAP_PROP_FOCUS };
        WebcamApp& app = start_preview();
        app.best_focus();
        // No waiting is needed: the first focus write happens inside best_focus(), so its refusal
        // has ended the sweep by the time the call returns. That first value is 0, which the
        // message names.
        EXPECT_FALSE(app.sweep_running());
        EXPECT_EQ(
            app.status_text(), QStringLiteral("Best focus cancelled: the camera refused focus 0"));
    }

    TEST_F(FocusAssistantTest, FramesThatStopComingEndTheSweep)
    {
        // The limit has to leave at least the one frame that start_preview() waits for, and the
        // sweep has to begin before the reads run out.
        script.fail_read_after = 25;
        WebcamApp& app = start_preview();
        app.best_focus();
        ASSERT_TRUE(app.sweep_running());
        // A bound on a hang, not a speed check: the sweep takes seconds, minutes under TSan on a
        // busy machine.
        ASSERT_TRUE(AppHarness::wait_until([&] { return !app.sweep_running(); }, 240.0));
        EXPECT_TRUE(saw_status(QStringLiteral("Best focus cancelled: no frames from the camera")));
    }

    TEST_F(FocusAssistantTest, BestFocusButtonEndsTheButtonRowAndThePlotWaitsForASweep)
    {
        WebcamApp& app = harness.make();
        // The window is really shown here, because the order on screen needs laid out positions
        // and isVisible() is false for children of a hidden window.
        app.root->show();
        AppHarness::pump(0.05);
        QStringList texts;
        // Buttons of the row in their order on screen, left to right.
        QList<QPushButton*> buttons;
        // findChildren() does not return the buttons in screen order and also finds those outside
        // the row, so Refresh is left out by its text and the rest are sorted.
        for (auto* button : app.root->findChildren<QPushButton*>())
            if (button->text() != QStringLiteral("Refresh"))
                buttons.append(button);
        // x() is relative to a button's parent, so the comparison holds for buttons that share
        // one.
        std::sort(buttons.begin(), buttons.end(),
            [](QPushButton* a, QPushButton* b) { return a->x() < b->x(); });
        for (auto* button : buttons)
            texts.append(button->text());
        EXPECT_EQ(texts,
            (QStringList { "Start", "Stop", "Find Max (M)", "Record (R)", "Best Focus (B)" }));
        EXPECT_FALSE(app.sweep_plot->isVisible());
        EXPECT_FALSE(app.sharpness_label->isVisible()) << "no reading before the first frame";
        EXPECT_FALSE(app.sharpness_bar->isVisible());
    }

    TEST_F(FocusAssistantTest, MeterWritesItsRawFiguresOnlyWhileAssistiveTechnologyListens)
    {
        bool listening = false;
        WebcamApp& app = harness.make();
        // The hook has to be in place before the first frame is metered, so the test makes and
        // starts the app itself instead of calling start_preview().
        app.seams.assistive_listening = [&] { return listening; };
        app.focus_max = 1023;
        app.start();
        // Waiting for the visible label first proves that readings arrive; otherwise an empty
        // description could just mean that no frame had been measured yet.
        ASSERT_TRUE(AppHarness::wait_until(
            [&] { return app.sharpness_label->text().startsWith(QStringLiteral("Sharpness")); },
            30.0));
        AppHarness::pump(0.3);
        EXPECT_TRUE(app.sharpness_bar->accessibleDescription().isEmpty())
            << app.sharpness_bar->accessibleDescription().toStdString();

        listening = true; // a screen reader starts: the next frame carries the figures
        ASSERT_TRUE(AppHarness::wait_until(
            [&] {
                return app.sharpness_bar->accessibleDescription().startsWith(
                    QStringLiteral("Sharpness "));
            },
            30.0));
    }

    TEST_F(FocusAssistantTest, MeterShowsEveryFrameAndStartsAfreshWithTheNextCamera)
    {
        peak = 200; // the lens starts there: sharp
        WebcamApp& app = start_preview();
        EXPECT_TRUE(app.sharpness_label->isVisibleTo(app.root));
        ASSERT_TRUE(AppHarness::wait_until([&] { return best_shown() > 0; }, 30.0));
        EXPECT_TRUE(app.sharpness_bar->isVisibleTo(app.root));
        // No test step has turned autofocus off, so both texts name it in place of a focus number.
        EXPECT_TRUE(
            app.sharpness_bar->accessibleDescription().endsWith(QStringLiteral(" at focus Auto")));
        EXPECT_TRUE(app.sharpness_label->text().endsWith(QStringLiteral("% of best (autofocus)")))
            << app.sharpness_label->text().toStdString();
        const double sharp = best_shown();

        // The new peak takes effect because the camera is opened again; changing `peak` alone
        // would leave the running camera as it was.
        app.stop();
        peak = 1000; // the next camera is far out of focus at 200
        app.start();
        // At a distance of 800 the blur is at its largest, so the new camera's best stays far
        // below the old one. A best carried over from the first camera would never drop under a
        // quarter of `sharp`, and the wait would time out.
        ASSERT_TRUE(AppHarness::wait_until(
            [&] { return best_shown() > 0 && best_shown() < sharp / 4; }, 30.0))
            << "still showing " << app.sharpness_bar->accessibleDescription().toStdString();
    }

}
}
