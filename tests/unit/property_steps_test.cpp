/*
 * Checks how one step of pan, tilt, zoom or exposure travels from the program to a scripted camera
 * and back to the status text. A step reads the control, moves it by the delta in the program's
 * own unit (degrees, zoom units or powers of two of a second), writes the result in camera units,
 * then reads again and shows that second reading. Written value and status are therefore checked
 * apart: a camera at its limit is asked for more but reports the limit. The table covers real
 * control ranges; the tests after it cover call order, absent controls, stubborn cameras, no open
 * camera and exceptions.
 */
#include "controls_fixture.h"

#include <opencv2/videoio.hpp>

#include <algorithm>

namespace varnolde::testing_support {
namespace {

    using Step = bool (*)(WebcamApp&, double);

    // These wrappers give the member functions one plain function pointer type, so a table row can
    // name its step. A positive delta lowers the zoom: 100 with delta 1 writes 99.
    bool zoom(WebcamApp& app, double delta) { return app._change_zoom(delta); }
    // The roll step drives the pan control, so its rows are paired with CAP_PROP_PAN and expect a
    // status starting with "Pan".
    bool roll(WebcamApp& app, double delta) { return app._change_roll(delta); }
    bool tilt(WebcamApp& app, double delta) { return app._change_tilt(delta); }
    bool exposure(WebcamApp& app, double delta) { return app._change_exposure(delta); }

    // A control's range as a V4L2 camera lists it.
    struct Range {
        int min;
        int max;
        // Must not be 0 for a control that a row steps, because uvc_keeps divides by it. A range
        // left as {} has step 0 and stands for a control the camera lacks.
        int step;
    };

    // The controls of real cameras (V4L2 units: arc-seconds, 100 µs).
    struct Camera {
        Range pan;
        Range tilt;
        Range zoom;
        Range exposure;
    };
    // Pan and tilt reach 10 degrees either way (36000 / 3600), and the longest exposure is 2047 *
    // 100 µs = 0.2047 s.
    constexpr Camera webcam_1080p { { -36000, 36000, 3600 }, { -36000, 36000, 3600 },
        { 100, 500, 1 }, { 3, 2047, 1 } };
    constexpr Camera ptz_camera { { -612000, 612000, 3600 }, { -108000, 324000, 3600 },
        { 0, 16384, 1 }, {} };
    // A step of 1 lets the camera hold fractions of a degree. With a step of 3600 a request for
    // 24800 would land on 25200 and show 7.0 instead of 6.9.
    constexpr Camera ptz_camera_step_1 { { -612000, 612000, 1 }, { -108000, 324000, 1 },
        { 0, 6368, 1 }, {} };
    constexpr Camera laptop_camera { {}, {}, {}, { 2, 1250, 1 } };
    constexpr Camera webcam_720p_wide_exposure { { -201600, 201600, 3600 },
        { -201600, 201600, 3600 }, { 0, 10, 1 }, { 5, 20000, 1 } };
    constexpr Camera cheap_webcam_exposure_1_to_10000 { { -57600, 57600, 3600 },
        { -43200, 43200, 3600 }, { 0, 3, 1 }, { 1, 10000, 1 } };

    // The UVC driver rounds a value to the step from the minimum, halves up, and clamps it.
    double uvc_keeps(const Range& range, double requested)
    {
        // The cast drops any fraction toward zero before the rounding to the step.
        const auto value = static_cast<long long>(requested);
        // Counting from the minimum matters when the minimum is not a multiple of the step.
        // Example: -39600 on -36000..36000 by 3600 gives (-3600 + 1800) / 3600, which truncates to
        // 0 steps, so the result is the minimum -36000.
        const long long steps = (value - range.min + range.step / 2) / range.step;
        return static_cast<double>(
            std::clamp<long long>(range.min + steps * range.step, range.min, range.max));
    }

    struct StepCase {
        // Becomes the test's name, so it must be unique and hold only letters, digits and
        // underscores.
        const char* name;
        // Points at one of the constants above, which live for the whole run, as the rows are kept
        // until the tests execute.
        const Camera* camera;
        Step step;
        int prop;
        double reading; // the camera's, before the step
        double delta;
        // What the program asks for, before the camera clamps it; it may lie outside the range,
        // such as 39600 on a control that ends at 36000.
        double written; // in the camera's units
        const char* status;
    };

    class PropertyStepTest : public ControlsTest, public testing::WithParamInterface<StepCase> { };

    // A suite cannot mix TEST_F and TEST_P, so the table runs under its own fixture class, derived
    // from ControlsTest.
    TEST_P(PropertyStepTest, StepsInTheProgramsUnitsAndTheCameraRoundsAndClamps)
    {
        const auto& c = GetParam();
        CameraScript script;
        script.props = { { c.prop, c.reading }, { cv::CAP_PROP_AUTO_EXPOSURE, 1 } };
        const Camera camera = *c.camera;
        // Maps a requested value to the one the camera then holds and reports. Auto exposure has
        // no range here and is kept as written.
        script.apply = [camera](int prop, double value) {
            switch (prop) {
            case cv::CAP_PROP_PAN:
                return uvc_keeps(camera.pan, value);
            case cv::CAP_PROP_TILT:
                return uvc_keeps(camera.tilt, value);
            case cv::CAP_PROP_ZOOM:
                return uvc_keeps(camera.zoom, value);
            case cv::CAP_PROP_EXPOSURE:
                return uvc_keeps(camera.exposure, value);
            }
            return value;
        };
        attach(script);

        // A step that hits the end of the range still counts as a success.
        EXPECT_TRUE(c.step(*app, c.delta));

        // Exactly one write of the stepped control is allowed. Filtering by control leaves out the
        // auto exposure write that comes with an exposure step.
        EXPECT_EQ(harness.log->sets_of(c.prop), (Writes { { c.prop, c.written } }));
        // The text comes from the value read back: 39600 is written at the right end, but the
        // camera holds 36000, so "Pan 10.0" is shown.
        EXPECT_EQ(status(), c.status);
    }

    // Exposure readings are rounded to a whole power of two before the step and again for the
    // status. 250 is 0.025 s, log2 is about -5.3, taken as -5; one up is 2^-4 s = 0.0625 s,
    // written as 625. 2047 is about -2.3, taken as -2; one up is 0.5 s, written as 5000, clamped
    // to 2047 and shown as -2.0. At the short end, 1 is taken as -13; one down is 2^-14 s, about
    // 0.6 units, and is written as 1, not 0. Pan and tilt keep their fraction: 21200 is 5.89
    // degrees and becomes 6.89.
    INSTANTIATE_TEST_SUITE_P(Cameras, PropertyStepTest,
        testing::Values(StepCase { "webcam_exposure_156_up_writes_312", &webcam_1080p, exposure,
                            cv::CAP_PROP_EXPOSURE, 156, 1, 312, "Exposure -5.0" },
            StepCase { "webcam_exposure_156_down_writes_78", &webcam_1080p, exposure,
                cv::CAP_PROP_EXPOSURE, 156, -1, 78, "Exposure -7.0" },
            StepCase { "webcam_exposure_default_250_up_doubles", &webcam_1080p, exposure,
                cv::CAP_PROP_EXPOSURE, 250, 1, 625, "Exposure -4.0" },
            StepCase { "webcam_exposure_longest_up_stays", &webcam_1080p, exposure,
                cv::CAP_PROP_EXPOSURE, 2047, 1, 5000, "Exposure -2.0" },
            StepCase { "webcam_exposure_longest_down", &webcam_1080p, exposure,
                cv::CAP_PROP_EXPOSURE, 2047, -1, 1250, "Exposure -3.0" },
            StepCase { "webcam_exposure_shortest_down_stays", &webcam_1080p, exposure,
                cv::CAP_PROP_EXPOSURE, 3, -1, 1, "Exposure -12.0" },
            StepCase { "webcam_exposure_shortest_up", &webcam_1080p, exposure,
                cv::CAP_PROP_EXPOSURE, 3, 1, 5, "Exposure -11.0" },
            StepCase { "webcam_pan_0_right_one_degree", &webcam_1080p, roll, cv::CAP_PROP_PAN, 0, 1,
                3600, "Pan 1.0" },
            StepCase { "webcam_pan_0_left_one_degree", &webcam_1080p, roll, cv::CAP_PROP_PAN, 0, -1,
                -3600, "Pan -1.0" },
            StepCase { "webcam_pan_right_end_stays", &webcam_1080p, roll, cv::CAP_PROP_PAN, 36000,
                1, 39600, "Pan 10.0" },
            StepCase { "webcam_pan_left_end_stays", &webcam_1080p, roll, cv::CAP_PROP_PAN, -36000,
                -1, -39600, "Pan -10.0" },
            StepCase { "webcam_tilt_up_one_degree", &webcam_1080p, tilt, cv::CAP_PROP_TILT, 0, 1,
                3600, "Tilt 1.0" },
            StepCase { "webcam_zoom_least_out_stays", &webcam_1080p, zoom, cv::CAP_PROP_ZOOM, 100,
                1, 99, "Zoom 100.0" },
            StepCase { "webcam_zoom_in_by_its_step", &webcam_1080p, zoom, cv::CAP_PROP_ZOOM, 100,
                -1, 101, "Zoom 101.0" },
            StepCase { "ptz_pan_right_end_stays", &ptz_camera, roll, cv::CAP_PROP_PAN, 612000, 1,
                615600, "Pan 170.0" },
            StepCase { "ptz_tilt_top_stays", &ptz_camera, tilt, cv::CAP_PROP_TILT, 324000, 1,
                327600, "Tilt 90.0" },
            StepCase { "ptz_tilt_bottom_stays", &ptz_camera, tilt, cv::CAP_PROP_TILT, -108000, -1,
                -111600, "Tilt -30.0" },
            StepCase { "ptz_zoom_most_in_stays", &ptz_camera, zoom, cv::CAP_PROP_ZOOM, 16384, -1,
                16385, "Zoom 16384.0" },
            StepCase { "ptz_step_1_pan_from_a_fraction_of_a_degree", &ptz_camera_step_1, roll,
                cv::CAP_PROP_PAN, 21200, 1, 24800, "Pan 6.9" },
            StepCase { "laptop_exposure_longest_up_stays", &laptop_camera, exposure,
                cv::CAP_PROP_EXPOSURE, 1250, 1, 2500, "Exposure -3.0" },
            StepCase { "laptop_exposure_shortest_down_stays", &laptop_camera, exposure,
                cv::CAP_PROP_EXPOSURE, 2, -1, 1, "Exposure -12.0" },
            StepCase { "wide_exposure_two_seconds_up_stays", &webcam_720p_wide_exposure, exposure,
                cv::CAP_PROP_EXPOSURE, 20000, 1, 40000, "Exposure 1.0" },
            StepCase { "wide_exposure_shortest_down_stays", &webcam_720p_wide_exposure, exposure,
                cv::CAP_PROP_EXPOSURE, 5, -1, 2, "Exposure -11.0" },
            StepCase { "wide_pan_right_end_stays", &webcam_720p_wide_exposure, roll,
                cv::CAP_PROP_PAN, 201600, 1, 205200, "Pan 56.0" },
            StepCase { "exposure_1_to_10000_longest_up_stays", &cheap_webcam_exposure_1_to_10000,
                exposure, cv::CAP_PROP_EXPOSURE, 10000, 1, 20000, "Exposure 0.0" },
            StepCase { "exposure_1_to_10000_longest_down", &cheap_webcam_exposure_1_to_10000,
                exposure, cv::CAP_PROP_EXPOSURE, 10000, -1, 5000, "Exposure -1.0" },
            StepCase { "exposure_1_to_10000_shortest_down_stays", &cheap_webcam_exposure_1_to_10000,
                exposure, cv::CAP_PROP_EXPOSURE, 1, -1, 1, "Exposure -13.0" },
            StepCase { "exposure_1_to_10000_shortest_up", &cheap_webcam_exposure_1_to_10000,
                exposure, cv::CAP_PROP_EXPOSURE, 1, 1, 2, "Exposure -12.0" },
            StepCase { "exposure_1_to_10000_tilt_bottom_stays", &cheap_webcam_exposure_1_to_10000,
                tilt, cv::CAP_PROP_TILT, -43200, -1, -46800, "Tilt -12.0" }),
        [](const auto& info) { return std::string(info.param.name); });

    TEST_F(ControlsTest, ExposureStepSwitchesToManualAfterReadingAndBeforeWriting)
    {
        // The camera starts in V4L2 mode 3, aperture priority, where it picks the exposure itself;
        // mode 1 is manual.
        attach_camera({ { cv::CAP_PROP_EXPOSURE, 156 }, { cv::CAP_PROP_AUTO_EXPOSURE, 3 } });
        EXPECT_TRUE(app->_change_exposure(1));
        // The whole call log is compared, so an extra call fails too: the step sets manual mode
        // without asking for the current one. 2^-5 s is 312.5 units and is expected as 312. The
        // last read supplies the status.
        EXPECT_EQ(calls(),
            (std::vector<std::tuple<std::string, int, double>> {
                { "get", cv::CAP_PROP_EXPOSURE, 156 }, { "set", cv::CAP_PROP_AUTO_EXPOSURE, 1 },
                { "set", cv::CAP_PROP_EXPOSURE, 312 }, { "get", cv::CAP_PROP_EXPOSURE, 312 } }));
        EXPECT_EQ(status(), "Exposure -5.0");
    }

    // OpenCV reads -1 for a control the camera lacks: that reading is taken as it is, in any unit.
    TEST_F(ControlsTest, MissingControlsReadMinusOneAndAreShownAsSuch)
    {
        CameraScript script;
        script.props = { { cv::CAP_PROP_PAN, -1 }, { cv::CAP_PROP_TILT, -1 },
            { cv::CAP_PROP_ZOOM, -1 }, { cv::CAP_PROP_EXPOSURE, -1 } };
        // Refused writes still show up in the log, and they neither fail the step nor stop the
        // ones after them: exposure is written although the switch to manual was refused.
        script.refused = { cv::CAP_PROP_PAN, cv::CAP_PROP_TILT, cv::CAP_PROP_ZOOM,
            cv::CAP_PROP_EXPOSURE, cv::CAP_PROP_AUTO_EXPOSURE };
        attach(script);

        // Converting -1 as arc-seconds would show about 0.0, and as an exposure time it has no
        // logarithm, so the raw -1 must bypass both conversions.
        EXPECT_TRUE(app->_change_roll(1));
        EXPECT_EQ(status(), "Pan -1.0");
        EXPECT_TRUE(app->_change_tilt(-1));
        EXPECT_EQ(status(), "Tilt -1.0");
        EXPECT_TRUE(app->_change_zoom(-1));
        EXPECT_EQ(status(), "Zoom -1.0");
        EXPECT_TRUE(app->_change_exposure(1));
        EXPECT_EQ(status(), "Exposure -1.0");
        // -1 moved by the step, then in the camera's units: 0°, -2°, zoom 0, 2^0 s.
        EXPECT_EQ(harness.log->sets(),
            (Writes { { cv::CAP_PROP_PAN, 0 }, { cv::CAP_PROP_TILT, -7200 },
                { cv::CAP_PROP_ZOOM, 0 }, { cv::CAP_PROP_AUTO_EXPOSURE, 1 },
                { cv::CAP_PROP_EXPOSURE, 10000 } }));
    }

    TEST_F(ControlsTest, StatusShowsWhereTheCameraSaysItIs)
    {
        CameraScript script;
        script.props = { { cv::CAP_PROP_TILT, 10800 }, { cv::CAP_PROP_ZOOM, 100 } };
        // The lambda's return type is deduced, so both returns have to be double; a plain 10800
        // would not compile.
        script.apply = [](int prop, double value) {
            if (prop == cv::CAP_PROP_TILT)
                return 10800.0; // ignores tilt writes: stays at 3°
            return prop == cv::CAP_PROP_ZOOM ? std::min(value, 100.0) : value;
        };
        attach(script);

        app->_change_tilt(1);
        EXPECT_EQ(status(), "Tilt 3.0");
        // The second step starts from the camera's reading, not from the last value asked for, so
        // it writes 4 degrees (14400) again rather than 5 (18000).
        app->_change_tilt(1);
        EXPECT_EQ(status(), "Tilt 3.0");
        EXPECT_EQ(harness.log->sets_of(cv::CAP_PROP_TILT),
            (Writes { { cv::CAP_PROP_TILT, 14400 }, { cv::CAP_PROP_TILT, 14400 } }));

        // Zooming in asks for 101, the camera caps it at 100, and the status follows the camera.
        app->_change_zoom(-1);
        EXPECT_EQ(harness.log->sets_of(cv::CAP_PROP_ZOOM), (Writes { { cv::CAP_PROP_ZOOM, 101 } }));
        EXPECT_EQ(status(), "Zoom 100.0");
    }

    TEST_F(ControlsTest, StepsWithoutCaptureDoNothing)
    {
        // Having no capture is not a failure: the steps return true.
        EXPECT_TRUE(app->_change_tilt(1));
        EXPECT_TRUE(app->_change_zoom(1));
        EXPECT_TRUE(app->_change_roll(1));
        EXPECT_TRUE(app->_change_exposure(1));
        EXPECT_EQ(status(), initial_status);
        // Checked besides the text, so that setting the same status again would also be caught.
        EXPECT_TRUE(harness.statuses.empty());
    }

    TEST_F(ControlsTest, StepsOnAnUnopenedCaptureShowZero)
    {
        // A capture that is not open reads 0 for its properties, and the status shows that
        // reading, not the value the step aimed at. Tilt would otherwise show 1.0.
        attach_unopened();
        app->_change_tilt(1);
        EXPECT_EQ(status(), "Tilt 0.0");
        app->_change_zoom(-1);
        EXPECT_EQ(status(), "Zoom 0.0");
        app->_change_roll(-1);
        EXPECT_EQ(status(), "Pan 0.0");
        // Zero has no logarithm, so it is shown as it is instead of as minus infinity.
        app->_change_exposure(1);
        EXPECT_EQ(status(), "Exposure 0.0");
    }

    TEST_F(ControlsTest, ThrowingPropertyCallFailsTheStepWithoutStatus)
    {
        CameraScript script;
        script.throwing = { cv::CAP_PROP_ZOOM, cv::CAP_PROP_EXPOSURE };
        attach(script);
        // The exception must not leave the step; it becomes a false result, which sets it apart
        // from the steps without a capture, which return true.
        EXPECT_FALSE(app->_change_zoom(1));
        EXPECT_FALSE(app->_change_exposure(1));
        EXPECT_TRUE(harness.statuses.empty());
    }

}
}
