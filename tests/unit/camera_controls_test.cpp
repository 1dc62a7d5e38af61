// The conversions between the program's units and V4L2's: pan and tilt in degrees against
// arc-seconds, exposure as log2 seconds against units of 100 µs, automatic modes as 1 and 0
// against the camera's menu entries.

#include "camera/camera_controls.h"
#include "camera/platform.h"

#include <opencv2/videoio.hpp>

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace varnolde {
namespace {

    // One row of a conversion table: the same quantity in V4L2's units and in the program's.
    // FromV4l2Test reads a row from v4l2 to program, ToV4l2Test the other way. Rounding makes some
    // rows valid in one direction only: 250 units read as -5, but -5 is written as 312.
    struct UnitCase {
        // Becomes the last part of the generated test's name, so it may hold only letters, digits
        // and underscores and must be unique within its suite.
        const char* name;
        ControlUnit unit;
        double v4l2;
        double program;
    };

    // Readings from V4L2 into the program's units.
    class FromV4l2Test : public testing::TestWithParam<UnitCase> { };

    TEST_P(FromV4l2Test, ReadingInTheProgramsUnits)
    {
        EXPECT_DOUBLE_EQ(from_v4l2(GetParam().unit, GetParam().v4l2), GetParam().program);
    }

    // Degrees are the reading divided by 3600. Exposure is log2(reading / 10000) rounded to the
    // nearest whole number: 250 is 0.025 s, log2 gives -5.32, so -5; 3 gives -11.7, so -12. A
    // reading of -1 means the control is missing and comes back unchanged in each unit, not as
    // -1/3600 degree. An exposure of 0 has no logarithm and passes through as 0, the same number
    // that a reading of one second gives.
    INSTANTIATE_TEST_SUITE_P(Readings, FromV4l2Test,
        testing::Values(UnitCase { "pan_one_degree", ControlUnit::degrees, 3600, 1.0 },
            UnitCase { "pan_left_end_of_a_webcam", ControlUnit::degrees, -36000, -10.0 },
            UnitCase {
                "tilt_of_a_ptz_camera_with_step_1", ControlUnit::degrees, 21200, 21200 / 3600.0 },
            UnitCase { "pan_missing_passes", ControlUnit::degrees, -1, -1 },
            UnitCase { "exposure_156_is_2_to_the_minus_6", ControlUnit::log2_seconds, 156, -6 },
            UnitCase { "exposure_312", ControlUnit::log2_seconds, 312, -5 },
            UnitCase { "exposure_78", ControlUnit::log2_seconds, 78, -7 },
            UnitCase { "exposure_250_rounds_to_minus_5", ControlUnit::log2_seconds, 250, -5 },
            UnitCase { "exposure_one_second", ControlUnit::log2_seconds, 10000, 0 },
            UnitCase { "exposure_two_seconds", ControlUnit::log2_seconds, 20000, 1 },
            UnitCase { "exposure_longest_of_a_webcam", ControlUnit::log2_seconds, 2047, -2 },
            UnitCase { "exposure_shortest_of_a_webcam", ControlUnit::log2_seconds, 3, -12 },
            UnitCase { "exposure_one_unit", ControlUnit::log2_seconds, 1, -13 },
            UnitCase { "exposure_missing_passes", ControlUnit::log2_seconds, -1, -1 },
            UnitCase { "exposure_of_an_unopened_capture_passes", ControlUnit::log2_seconds, 0, 0 },
            UnitCase { "zoom_is_the_cameras", ControlUnit::camera, 100, 100 },
            UnitCase { "zoom_missing_passes", ControlUnit::camera, -1, -1 }),
        [](const auto& info) { return std::string(info.param.name); });

    // Program values into what the V4L2 driver is given.
    class ToV4l2Test : public testing::TestWithParam<UnitCase> { };

    TEST_P(ToV4l2Test, ValueInV4l2Units)
    {
        EXPECT_DOUBLE_EQ(to_v4l2(GetParam().unit, GetParam().program), GetParam().v4l2);
    }

    // Exposure is 2^value * 10000, rounded to a whole number with halves going to the even one: -5
    // gives 312.5 and so 312, -9 gives 19.53 and so 20. Below one unit, -14 gives 0.61 and still
    // becomes 1, while -15 gives 0.31 and becomes 0. At 40 the result no longer fits 32 bits and
    // stops at INT_MAX. Degrees are multiplied by 3600 and must come out whole: 21200 / 3600.0 + 1
    // gives 24800.
    INSTANTIATE_TEST_SUITE_P(Writes, ToV4l2Test,
        testing::Values(UnitCase { "pan_one_degree", ControlUnit::degrees, 3600, 1.0 },
            UnitCase { "pan_minus_one_degree", ControlUnit::degrees, -3600, -1.0 },
            UnitCase { "drag_of_one_pixel", ControlUnit::degrees, 72, 0.02 },
            UnitCase { "step_from_a_fractional_degree_is_whole", ControlUnit::degrees, 24800,
                21200 / 3600.0 + 1 },
            UnitCase { "exposure_minus_5_half_to_even", ControlUnit::log2_seconds, 312, -5 },
            UnitCase { "exposure_minus_6", ControlUnit::log2_seconds, 156, -6 },
            UnitCase { "exposure_minus_7", ControlUnit::log2_seconds, 78, -7 },
            UnitCase { "exposure_minus_4", ControlUnit::log2_seconds, 625, -4 },
            UnitCase { "exposure_minus_9_to_nearest", ControlUnit::log2_seconds, 20, -9 },
            UnitCase { "exposure_one_second", ControlUnit::log2_seconds, 10000, 0 },
            UnitCase { "exposure_two_seconds", ControlUnit::log2_seconds, 20000, 1 },
            UnitCase { "exposure_below_one_unit", ControlUnit::log2_seconds, 1, -14 },
            UnitCase { "exposure_below_half_a_unit", ControlUnit::log2_seconds, 0, -15 },
            UnitCase { "exposure_beyond_a_32_bit_control", ControlUnit::log2_seconds, INT_MAX, 40 },
            UnitCase { "zoom_is_the_cameras", ControlUnit::camera, 101, 101 }),
        [](const auto& info) { return std::string(info.param.name); });

    // What is written reads back as the same program value, so a step's status shows the step.
    TEST(ControlUnits, EveryWholeExposureAndDragPositionReadsBackAsWritten)
    {
        // -13 is the lowest power that survives the round trip: it is written as 1 (from 1.22) and
        // 1 reads back as -13. -14 is written as 1 too, so it would also come back as -13.
        for (int power = -13; power <= 3; ++power)
            EXPECT_EQ(
                from_v4l2(ControlUnit::log2_seconds, to_v4l2(ControlUnit::log2_seconds, power)),
                power)
                << "2^" << power << " s";
        // Covers -180 to 180 degrees, sampling each seventh drag position. One pixel is 0.02
        // degree or 72 arc-seconds, so rounding to whole arc-seconds loses nothing, and no
        // position is written as -1, which would read back as a missing control. The tolerance
        // only absorbs floating-point error.
        for (int pixels = -9000; pixels <= 9000; pixels += 7) {
            const double degrees = pixels * 0.02;
            EXPECT_NEAR(from_v4l2(ControlUnit::degrees, to_v4l2(ControlUnit::degrees, degrees)),
                degrees, 1e-9);
        }
    }

    // Relies on the table having an automatic mode for this property: automatic_mode_of gives a
    // null pointer for a property without one, as it does for focus below.
    const AutomaticMode& exposure_mode() { return *automatic_mode_of(cv::CAP_PROP_AUTO_EXPOSURE); }

    // `offered` holds the menu entries the camera lists, and `automatic` the entry that must be
    // written to switch automatic exposure on.
    struct MenuCase {
        const char* name;
        std::vector<int> offered;
        int automatic;
    };

    class AutomaticExposureTest : public testing::TestWithParam<MenuCase> { };

    TEST_P(AutomaticExposureTest, TakesTheMostWantedModeTheMenuOffers)
    {
        EXPECT_EQ(automatic_value(exposure_mode(), GetParam().offered), GetParam().automatic);
    }

    // Together the rows fix the order of preference: 3 first, then 0, then 2. So { 0, 1, 2 } gives
    // 0, and 2 is taken only when neither 3 nor 0 is there. Entry 1 is manual and is never the
    // answer; a menu with nothing else, or an empty one from a camera that was not asked, falls
    // back to 3.
    INSTANTIATE_TEST_SUITE_P(Menus, AutomaticExposureTest,
        testing::Values(MenuCase { "webcam_manual_and_aperture_priority", { 1, 3 }, 3 },
            MenuCase { "every_mode", { 0, 1, 2, 3 }, 3 },
            MenuCase { "full_automatic_only", { 0, 1 }, 0 },
            MenuCase { "full_automatic_before_shutter_priority", { 0, 1, 2 }, 0 },
            MenuCase { "shutter_priority_only", { 1, 2 }, 2 },
            MenuCase { "manual_only_asks_aperture_priority", { 1 }, 3 },
            MenuCase { "camera_not_asked", {}, 3 }),
        [](const auto& info) { return std::string(info.param.name); });

    TEST(ControlUnits, TableNamesTheLocksOfFocusAndExposure)
    {
        const auto* focus = control_of(cv::CAP_PROP_FOCUS);
        // An ASSERT, because the next line dereferences both the row and its lock.
        ASSERT_TRUE(focus && focus->lock);
        EXPECT_EQ(focus->lock->property, cv::CAP_PROP_AUTOFOCUS);
        EXPECT_EQ(control_of(cv::CAP_PROP_EXPOSURE)->lock->property, cv::CAP_PROP_AUTO_EXPOSURE);
        EXPECT_FALSE(control_of(cv::CAP_PROP_PAN)->lock);
        EXPECT_EQ(control_of(cv::CAP_PROP_FRAME_WIDTH), nullptr);
        EXPECT_EQ(automatic_mode_of(cv::CAP_PROP_FOCUS), nullptr);
        // Compares addresses, not contents. control_of gives one row per property, so if two rows
        // shared a property, at least one of them would get the other's address back and fail
        // here. It also requires control_of to point into the very table that camera_controls()
        // hands out.
        for (const auto& row : camera_controls())
            EXPECT_EQ(control_of(row.property), &row) << row.name << " appears once";
    }

    // The control a capture on the driver's own buffers reads and writes for a property: the
    // one OpenCV's V4L2 back end maps it to.
    struct ControlIdCase {
        const char* name;
        int property;
        std::optional<std::uint32_t> v4l2_id;
    };

    class ControlIdTest : public testing::TestWithParam<ControlIdCase> { };

    TEST_P(ControlIdTest, PropertyMapsToOpenCVsControl)
    {
        EXPECT_EQ(v4l2_control_id(GetParam().property), GetParam().v4l2_id);
    }

    // The ids are spelled out as numbers, so the expectation does not depend on a Linux header and
    // this suite stays outside the _WIN32 guard further down. nullopt means the property has no
    // control id here, which holds for brightness as well as for the stream's width and rate.
    INSTANTIATE_TEST_SUITE_P(Properties, ControlIdTest,
        testing::Values(ControlIdCase { "focus", cv::CAP_PROP_FOCUS, 0x009a090a },
            ControlIdCase { "autofocus", cv::CAP_PROP_AUTOFOCUS, 0x009a090c },
            ControlIdCase { "exposure", cv::CAP_PROP_EXPOSURE, 0x009a0902 },
            ControlIdCase { "auto_exposure", cv::CAP_PROP_AUTO_EXPOSURE, 0x009a0901 },
            ControlIdCase { "pan", cv::CAP_PROP_PAN, 0x009a0908 },
            ControlIdCase { "tilt", cv::CAP_PROP_TILT, 0x009a0909 },
            ControlIdCase { "zoom", cv::CAP_PROP_ZOOM, 0x009a090d },
            ControlIdCase { "white_balance", cv::CAP_PROP_WB_TEMPERATURE, 0x0098091a },
            ControlIdCase { "auto_white_balance", cv::CAP_PROP_AUTO_WB, 0x0098090c },
            ControlIdCase { "frame_width", cv::CAP_PROP_FRAME_WIDTH, std::nullopt },
            ControlIdCase { "fps", cv::CAP_PROP_FPS, std::nullopt },
            ControlIdCase { "brightness", cv::CAP_PROP_BRIGHTNESS, std::nullopt }),
        [](const auto& info) { return std::string(info.param.name); });

    TEST(ControlValues, RoundedAsOpenCVRoundsThemIntoThirtyTwoBits)
    {
        // Halves go to the even neighbour: 312.5 becomes 312 but 313.5 becomes 314, where rounding
        // halves up would give 313 for the first. Values outside the 32-bit range stop at its
        // ends, since converting such a double directly to an integer is undefined in C++.
        const std::pair<double, std::int32_t> cases[] = { { 205.0, 205 }, { 204.6, 205 },
            { -3.4, -3 }, { 312.5, 312 }, { 313.5, 314 }, { 1e12, INT_MAX }, { -1e12, INT_MIN } };
        for (const auto& [value, written] : cases)
            EXPECT_EQ(v4l2_control_value(value), written) << value;
    }

#ifndef _WIN32
    // The platform layer: properties by their row, automatic modes through the camera's menu.
    TEST(V4l2Units, PropertiesConvertByTheirRow)
    {
        // Fails the test if the conversion asks for a menu. ADD_FAILURE lets the function go on,
        // so it still has to return something, and the return type is spelled out because `{}`
        // alone gives a lambda none.
        const MenuQuery no_menu = [](std::uint32_t) -> std::vector<int> {
            ADD_FAILURE() << "no menu question is needed";
            return {};
        };
        EXPECT_EQ(to_camera_units(cv::CAP_PROP_PAN, 1.0, no_menu), 3600);
        EXPECT_EQ(to_camera_units(cv::CAP_PROP_EXPOSURE, -5, no_menu), 312);
        EXPECT_EQ(to_camera_units(cv::CAP_PROP_FOCUS, 205, no_menu), 205);
        EXPECT_EQ(to_camera_units(cv::CAP_PROP_FRAME_WIDTH, 1920, no_menu), 1920);
        // Switching off needs no menu: the program's 0 is always manual, entry 1. Autofocus is 1
        // and 0 on both sides, so it needs no menu even when switched on.
        EXPECT_EQ(to_camera_units(cv::CAP_PROP_AUTO_EXPOSURE, 0, no_menu), 1) << "manual";
        EXPECT_EQ(to_camera_units(cv::CAP_PROP_AUTOFOCUS, 1, no_menu), 1);
        EXPECT_EQ(to_camera_units(cv::CAP_PROP_AUTOFOCUS, 0, no_menu), 0);

        EXPECT_EQ(from_camera_units(cv::CAP_PROP_TILT, -10800), -3);
        EXPECT_EQ(from_camera_units(cv::CAP_PROP_EXPOSURE, 156), -6);
        EXPECT_EQ(from_camera_units(cv::CAP_PROP_FPS, 30), 30);
        EXPECT_EQ(from_camera_units(cv::CAP_PROP_AUTO_EXPOSURE, 3), 1);
        EXPECT_EQ(from_camera_units(cv::CAP_PROP_AUTO_EXPOSURE, 1), 0);
        EXPECT_EQ(from_camera_units(cv::CAP_PROP_AUTO_EXPOSURE, -1), -1);
        EXPECT_EQ(from_camera_units(cv::CAP_PROP_AUTOFOCUS, 1), 1);
    }

    TEST(V4l2Units, AutomaticExposureAsksTheCamerasMenu)
    {
        std::vector<std::uint32_t> asked;
        const MenuQuery full_automatic_only = [&asked](std::uint32_t id) {
            asked.push_back(id);
            return std::vector<int> { 0, 1 };
        };
        EXPECT_EQ(to_camera_units(cv::CAP_PROP_AUTO_EXPOSURE, 1, full_automatic_only), 0);
        // Exactly one question, and about the exposure mode's own id. The menu { 0, 1 } lacks the
        // preferred 3, so the answer 0 above can only come from using the menu.
        EXPECT_EQ(asked, std::vector<std::uint32_t> { exposure_mode().v4l2_id });
    }
#endif

    TEST(OfferedControls, ACameraHasWhatItReportedAndEverythingWhenItWasNotAsked)
    {
        // Dereferences the optional, so it may be called only for properties that have a V4L2 id;
        // frame rate, for example, has none.
        const auto id = [](int property) { return *v4l2_control_id(property); };
        // The laptop camera: exposure and white balance, no focus, pan, tilt or zoom.
        const OfferedControls laptop { std::map<std::uint32_t, ControlRange> {
            { id(cv::CAP_PROP_AUTO_EXPOSURE), { 0, 3, 1 } },
            { id(cv::CAP_PROP_EXPOSURE), { 2, 1250, 1 } },
            { id(cv::CAP_PROP_WB_TEMPERATURE), { 2800, 6500, 10 } } } };
        const OfferedControls not_asked {};
        struct Row {
            int property;
            bool laptop_has;
        };
        for (const auto [property, laptop_has] :
            { Row { cv::CAP_PROP_FOCUS, false }, Row { cv::CAP_PROP_AUTOFOCUS, false },
                Row { cv::CAP_PROP_ZOOM, false }, Row { cv::CAP_PROP_PAN, false },
                Row { cv::CAP_PROP_EXPOSURE, true }, Row { cv::CAP_PROP_AUTO_EXPOSURE, true },
                Row { cv::CAP_PROP_WB_TEMPERATURE, true },
                // Not a control of the table: nothing to tell, so it counts as there.
                Row { cv::CAP_PROP_FPS, true } }) {
            EXPECT_EQ(has_control(laptop, property), laptop_has) << property;
            // A camera that was not asked counts as having the control, yet has no range for it.
            // Code that gets true from has_control must therefore still check what control_range
            // returns.
            EXPECT_TRUE(has_control(not_asked, property)) << property;
            EXPECT_FALSE(control_range(not_asked, property)) << property;
        }
        // The extra parentheses keep the preprocessor from taking the commas inside the braces as
        // further macro arguments.
        EXPECT_EQ(
            control_range(laptop, cv::CAP_PROP_WB_TEMPERATURE), (ControlRange { 2800, 6500, 10 }));
        EXPECT_FALSE(control_range(laptop, cv::CAP_PROP_FOCUS));
    }

}
}
