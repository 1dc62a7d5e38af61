// The focus assistant as the user meets it: the sharpness label, "Best Focus (B)" and its plot,
// on a camera whose picture is sharpest at one focus value.
#include "app_harness.h"

#include "app/focus_spin_box.h"
#include "app/sweep_plot.h"
#include "preview/preview_label.h"

#include <QCheckBox>
#include <QLabel>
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
        LensCamera(CameraScript script, std::shared_ptr<CameraLog> log, int peak, int lag)
            : ScriptedCamera(std::move(script), std::move(log))
            , peak_(peak)
            , lag_(static_cast<std::size_t>(lag))
        {
            scene_ = cv::Mat(144, 192, CV_8UC3);
            cv::RNG random(11);
            for (int y = 0; y < scene_.rows; y += 4)
                for (int x = 0; x < scene_.cols; x += 4)
                    scene_(cv::Rect(x, y, 4, 4)).setTo(cv::Scalar::all(random.uniform(0, 256)));
        }

        bool set(int prop, double value) override
        {
            const bool ok = ScriptedCamera::set(prop, value);
            if (ok && prop == cv::CAP_PROP_FOCUS)
                lens_ = value;
            return ok;
        }

        bool read(cv::OutputArray image) override
        {
            if (!ScriptedCamera::read(image))
                return false;
            shown_.push_back(lens_);
            while (shown_.size() > lag_ + 1)
                shown_.pop_front();
            // Blur in steps of a quarter pixel, each made once.
            const double distance = std::abs(shown_.front() - peak_);
            const int level = static_cast<int>(std::min(48.0, 1.0 + distance / 4.0));
            cv::Mat& frame = blurred_[level];
            if (frame.empty())
                cv::GaussianBlur(scene_, frame, cv::Size(), level * 0.25);
            frame.copyTo(image);
            return true;
        }

    private:
        int peak_;
        std::size_t lag_;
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
            harness.open_capture = [this](int index, std::optional<int>) {
                CameraScript camera = script;
                camera.opens = index == 0 && opens;
                return std::make_unique<LensCamera>(camera, harness.log, peak, 2);
            };
            script.size = { 192, 144 };
            script.frame_interval = 0.003;
        }

        WebcamApp& start_preview()
        {
            WebcamApp& app = harness.make();
            app.focus_max = 1023;
            app.start();
            EXPECT_TRUE(
                AppHarness::wait_until([&] { return !app.video_label->image().isNull(); }, 30.0));
            harness.log->clear();
            harness.statuses.clear();
            return app;
        }

        std::vector<double> focus_writes() const
        {
            std::vector<double> values;
            for (const auto& [prop, value] : harness.log->sets_of(cv::CAP_PROP_FOCUS))
                values.push_back(value);
            return values;
        }

        bool saw_status(const QString& text) const
        {
            return std::find(harness.statuses.begin(), harness.statuses.end(), text)
                != harness.statuses.end();
        }

        // The best reading that the sharpness label shows, or -1 while it shows none.
        double best_shown()
        {
            static const QRegularExpression best(QStringLiteral("best ([0-9.]+) at focus"));
            const auto match = best.match(harness.app().sharpness_label->text());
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
        app.best_focus();
        opens = false;
        app.start();
        ASSERT_EQ(harness.errors.size(), 1u);
        harness.log->clear();
        app.best_focus();
        const Box start_first { "Camera", "Start camera first." };
        EXPECT_EQ(harness.warnings, (std::vector<Box> { start_first, start_first }));
        EXPECT_TRUE(harness.log->sets().empty());
        EXPECT_FALSE(app.sweep_running());
    }

    TEST_F(FocusAssistantTest, BestFocusButtonEndsTheButtonRowAndThePlotWaitsForASweep)
    {
        WebcamApp& app = harness.make();
        app.root->show();
        AppHarness::pump(0.05);
        QStringList texts;
        // Buttons of the row in their order on screen, left to right.
        QList<QPushButton*> buttons;
        for (auto* button : app.root->findChildren<QPushButton*>())
            if (button->text() != QStringLiteral("Refresh"))
                buttons.append(button);
        std::sort(buttons.begin(), buttons.end(),
            [](QPushButton* a, QPushButton* b) { return a->x() < b->x(); });
        for (auto* button : buttons)
            texts.append(button->text());
        EXPECT_EQ(texts,
            (QStringList { "Start", "Stop", "Find Max (M)", "Record (R)", "Best Focus (B)" }));
        EXPECT_FALSE(app.sweep_plot->isVisible());
        EXPECT_FALSE(app.sharpness_label->isVisible()) << "no reading before the first frame";
    }

    TEST_F(FocusAssistantTest, MeterShowsEveryFrameAndStartsAfreshWithTheNextCamera)
    {
        peak = 200; // the lens starts there: sharp
        WebcamApp& app = start_preview();
        EXPECT_TRUE(app.sharpness_label->isVisibleTo(app.root));
        ASSERT_TRUE(AppHarness::wait_until([&] { return best_shown() > 0; }, 30.0));
        EXPECT_TRUE(app.sharpness_label->text().endsWith(QStringLiteral(" at focus Auto")));
        const double sharp = best_shown();

        app.stop();
        peak = 1000; // the next camera is far out of focus at 200
        app.start();
        ASSERT_TRUE(AppHarness::wait_until(
            [&] { return best_shown() > 0 && best_shown() < sharp / 4; }, 30.0))
            << "still showing " << app.sharpness_label->text().toStdString();
    }

}
}
