#include "controls_fixture.h"

#include "camera/platform.h"

#include <opencv2/videoio.hpp>

namespace varnolde::testing_support {
namespace {

    using Step = bool (*)(WebcamApp&, double);

    bool zoom(WebcamApp& app, double delta) { return app._change_zoom(delta); }
    bool roll(WebcamApp& app, double delta) { return app._change_roll(delta); }
    bool tilt(WebcamApp& app, double delta) { return app._change_tilt(delta); }
    bool exposure(WebcamApp& app, double delta) { return app._change_exposure(delta); }

    struct StepCase {
        const char* name;
        Step step;
        int prop;
        double reading;
        double delta;
        double written;
        const char* status;
    };

    class PropertyStepTest : public ControlsTest, public testing::WithParamInterface<StepCase> { };

    TEST_P(PropertyStepTest, ReadsWritesTheMovedReadingAndShowsTheNewReading)
    {
        const auto& c = GetParam();
        attach_camera({ { c.prop, c.reading } });

        EXPECT_TRUE(c.step(*app, c.delta));

        std::vector<std::tuple<std::string, int, double>> expected { { "get", c.prop, c.reading } };
        if (c.prop == cv::CAP_PROP_EXPOSURE && automatic_modes_block_manual_writes())
            expected.emplace_back("set", cv::CAP_PROP_AUTO_EXPOSURE, auto_exposure_manual_value());
        expected.emplace_back("set", c.prop, c.written);
        expected.emplace_back("get", c.prop, c.written);
        EXPECT_EQ(calls(), expected);
        EXPECT_EQ(status(), c.status);
    }

    INSTANTIATE_TEST_SUITE_P(Steps, PropertyStepTest,
        testing::Values(StepCase { "zoom_key_plus_raises_zoom", zoom, cv::CAP_PROP_ZOOM, 100, -1,
                            101, "Zoom 101.0" },
            StepCase {
                "zoom_key_minus_lowers_zoom", zoom, cv::CAP_PROP_ZOOM, 100, 1, 99, "Zoom 99.0" },
            StepCase { "zoom_step_0_rewrites_the_reading", zoom, cv::CAP_PROP_ZOOM, 100, 0, 100,
                "Zoom 100.0" },
            StepCase { "roll_moves_pan", roll, cv::CAP_PROP_PAN, 0, -1, -1, "Pan -1.0" },
            StepCase { "roll_right", roll, cv::CAP_PROP_PAN, 2.5, 1, 3.5, "Pan 3.5" },
            StepCase { "tilt_up", tilt, cv::CAP_PROP_TILT, 3, 1, 4, "Tilt 4.0" },
            StepCase { "tilt_down", tilt, cv::CAP_PROP_TILT, 3, -1, 2, "Tilt 2.0" },
            StepCase { "exposure_up_from_minus_6", exposure, cv::CAP_PROP_EXPOSURE, -6, 1, -5,
                "Exposure -5.0" },
            StepCase {
                "exposure_down", exposure, cv::CAP_PROP_EXPOSURE, 157, -1, 156, "Exposure 156.0" }),
        [](const auto& info) { return std::string(info.param.name); });

    TEST_F(ControlsTest, StatusShowsWhereTheCameraSaysItIs)
    {
        CameraScript script;
        script.props = { { cv::CAP_PROP_TILT, 3 }, { cv::CAP_PROP_ZOOM, 100 } };
        script.apply = [](int prop, double value) {
            if (prop == cv::CAP_PROP_TILT)
                return 3.0; // ignores tilt writes
            return prop == cv::CAP_PROP_ZOOM ? std::min(value, 100.0) : value;
        };
        attach(script);

        app->_change_tilt(1);
        EXPECT_EQ(status(), "Tilt 3.0");
        app->_change_tilt(1);
        EXPECT_EQ(status(), "Tilt 3.0");
        EXPECT_EQ(harness.log->sets_of(cv::CAP_PROP_TILT),
            (Writes { { cv::CAP_PROP_TILT, 4 }, { cv::CAP_PROP_TILT, 4 } }));

        app->_change_zoom(-1);
        EXPECT_EQ(harness.log->sets_of(cv::CAP_PROP_ZOOM), (Writes { { cv::CAP_PROP_ZOOM, 101 } }));
        EXPECT_EQ(status(), "Zoom 100.0");
    }

    TEST_F(ControlsTest, StepsWithoutCaptureDoNothing)
    {
        EXPECT_TRUE(app->_change_tilt(1));
        EXPECT_TRUE(app->_change_zoom(1));
        EXPECT_TRUE(app->_change_roll(1));
        EXPECT_TRUE(app->_change_exposure(1));
        EXPECT_EQ(status(), initial_status);
        EXPECT_TRUE(harness.statuses.empty());
    }

    TEST_F(ControlsTest, StepsOnAnUnopenedCaptureShowZero)
    {
        attach_unopened();
        app->_change_tilt(1);
        EXPECT_EQ(status(), "Tilt 0.0");
        app->_change_zoom(-1);
        EXPECT_EQ(status(), "Zoom 0.0");
        app->_change_roll(-1);
        EXPECT_EQ(status(), "Pan 0.0");
        app->_change_exposure(1);
        EXPECT_EQ(status(), "Exposure 0.0");
    }

    TEST_F(ControlsTest, ThrowingPropertyCallFailsTheStepWithoutStatus)
    {
        CameraScript script;
        script.throwing = { cv::CAP_PROP_ZOOM, cv::CAP_PROP_EXPOSURE };
        attach(script);
        EXPECT_FALSE(app->_change_zoom(1));
        EXPECT_FALSE(app->_change_exposure(1));
        EXPECT_TRUE(harness.statuses.empty());
    }

}
}
