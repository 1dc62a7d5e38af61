/*
 * Feeds tables of inputs to the pure control rules and compares results with fixed answers: focus
 * steps, the focus ceiling taken from probed readings, status texts and zoom targets. No camera or
 * window is involved, so the tables share no state and run in any order. In the parameterised
 * suites the case's name becomes the test's name, so it must be unique within its table and hold
 * just letters, digits and underscores. The zoom tests look at one rule from two sides: a table of
 * exact targets, then a loop that checks the step size against the width of the range.
 */
#include "controls/control_rules.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace varnolde {
namespace {

    struct ClampCase {
        const char* name;
        long long current;
        long long delta;
        int focus_max;
        int expected;
    };

    class FocusClampTest : public testing::TestWithParam<ClampCase> { };

    TEST_P(FocusClampTest, StepLandsWithinTheRange)
    {
        const auto& c = GetParam();
        // The floor is 0 in all cases. The sum is clamped, not the starting value: 253 + 5 = 258
        // gives 255, and a typed 1000 - 5 = 995 gives 255 too, not 250.
        EXPECT_EQ(clamp_focus_target(c.current, c.delta, 0, c.focus_max), c.expected);
    }

    // The last two rows start at the ends of int, so the sum has to be formed in a wider type:
    // INT_MAX + 5 in int would be undefined behaviour.
    INSTANTIATE_TEST_SUITE_P(Steps, FocusClampTest,
        testing::Values(ClampCase { "from_200_up_5", 200, 5, 255, 205 },
            ClampCase { "from_253_up_5_capped", 253, 5, 255, 255 },
            ClampCase { "at_ceiling_up_5_stays", 255, 5, 255, 255 },
            ClampCase { "typed_1000_down_5_lands_on_ceiling", 1000, -5, 255, 255 },
            ClampCase { "typed_minus_20_up_5_lands_on_floor", -20, 5, 255, 0 },
            ClampCase { "from_3_down_5_floor", 3, -5, 255, 0 },
            ClampCase { "probed_ceiling_100", 100, 5, 100, 100 },
            ClampCase { "probed_ceiling_1023", 1000, 10, 1023, 1010 },
            ClampCase { "ceiling_0_after_half_reading", 200, 5, 0, 0 },
            ClampCase { "int_max_plus_step_no_overflow", INT_MAX, 5, 255, 255 },
            ClampCase { "int_min_minus_step_no_overflow", INT_MIN, -10, 255, 0 }),
        [](const auto& info) { return std::string(info.param.name); });

    struct CeilingCase {
        const char* name;
        double largest;
        // An empty value means the probe found no ceiling, which differs from a ceiling of 0: a
        // reading of 0.5 is above zero and truncates to 0, while 0.0 gives nothing.
        std::optional<int> expected;
    };

    class ProbeCeilingTest : public testing::TestWithParam<CeilingCase> { };

    TEST_P(ProbeCeilingTest, LargestReadingBecomesTheCeiling)
    {
        EXPECT_EQ(probe_ceiling(GetParam().largest), GetParam().expected);
    }

    // NaN compares false with everything, and converting a double beyond int's range is undefined,
    // so both need handling before the cast. 1e12 and infinity end at INT_MAX.
    INSTANTIATE_TEST_SUITE_P(Readings, ProbeCeilingTest,
        testing::Values(CeilingCase { "exact_1023", 1023.0, 1023 },
            CeilingCase { "fraction_truncated", 1023.9, 1023 },
            CeilingCase { "half_gives_zero_ceiling", 0.5, 0 },
            CeilingCase { "readings_below_255_lower_it", 100.0, 100 },
            CeilingCase { "zero_is_no_ceiling", 0.0, std::nullopt },
            CeilingCase { "negative_is_no_ceiling", -3.0, std::nullopt },
            CeilingCase { "nan_is_no_ceiling", std::nan(""), std::nullopt },
            CeilingCase { "beyond_int_saturates", 1e12, INT_MAX },
            CeilingCase { "infinity_saturates", std::numeric_limits<double>::infinity(), INT_MAX }),
        [](const auto& info) { return std::string(info.param.name); });

    struct ReadingCase {
        const char* name;
        const char* property;
        double reading;
        const char* expected;
    };

    class ReadingStatusTest : public testing::TestWithParam<ReadingCase> { };

    TEST_P(ReadingStatusTest, OneDigitAfterThePoint)
    {
        const auto& c = GetParam();
        EXPECT_EQ(
            reading_status(QString::fromLatin1(c.property), c.reading).toStdString(), c.expected);
    }

    // The digit is kept for whole numbers and rounded, not cut: 12.26 becomes 12.3, and 0.04
    // becomes 0.0.
    INSTANTIATE_TEST_SUITE_P(Readings, ReadingStatusTest,
        testing::Values(ReadingCase { "whole", "Tilt", 3.0, "Tilt 3.0" },
            ReadingCase { "negative_whole", "Pan", -1.0, "Pan -1.0" },
            ReadingCase { "exposure_minus_5", "Exposure", -5.0, "Exposure -5.0" },
            ReadingCase { "zoom_101", "Zoom", 101.0, "Zoom 101.0" },
            ReadingCase { "rounded_up", "Zoom", 12.26, "Zoom 12.3" },
            ReadingCase { "rounded_down", "Zoom", 12.24, "Zoom 12.2" },
            ReadingCase { "zero", "Tilt", 0.0, "Tilt 0.0" },
            ReadingCase { "large", "Exposure", 10000.0, "Exposure 10000.0" },
            ReadingCase { "small_fraction", "Pan", 0.04, "Pan 0.0" }),
        [](const auto& info) { return std::string(info.param.name); });

    struct ZoomCase {
        const char* name;
        double reading;
        double presses;
        std::optional<ControlRange> range;
        double expected;
    };

    class ZoomTargetTest : public testing::TestWithParam<ZoomCase> { };

    TEST_P(ZoomTargetTest, APressIsAShareOfTheRangeThatTheEyeSees)
    {
        const auto& c = GetParam();
        // The comparison of doubles is exact, which holds because all expected targets are whole
        // numbers.
        EXPECT_EQ(zoom_target(c.reading, c.presses, c.range), c.expected);
    }

    // The values are minimum, maximum and step. 16384 / 32 gives a press of 512, a whole number of
    // steps, while the webcam's 400 / 32 needs rounding.
    constexpr ControlRange pan_tilt_zoom { 0, 16384, 1 };
    constexpr ControlRange webcam_zoom { 100, 500, 1 };

    // The target is the reading plus presses times the step, clamped to the range. With steps of
    // 10, 1000 / 32 = 31.25 is rounded to 30; with a range of 10 and steps of 2, 10 / 32 is less
    // than a step, so one whole step of 2 is taken.
    INSTANTIATE_TEST_SUITE_P(Presses, ZoomTargetTest,
        testing::Values(ZoomCase { "pan_tilt_camera_in_512", 0, 1, pan_tilt_zoom, 512 },
            ZoomCase { "pan_tilt_camera_out_at_least_stays", 0, -1, pan_tilt_zoom, 0 },
            ZoomCase { "pan_tilt_camera_near_the_top_clamped", 16000, 1, pan_tilt_zoom, 16384 },
            ZoomCase { "pan_tilt_camera_three_notches", 512, 3, pan_tilt_zoom, 2048 },
            // 400 / 32 is 12.5: 13 of the camera's steps.
            ZoomCase { "webcam_in_13", 100, 1, webcam_zoom, 113 },
            ZoomCase { "webcam_out_clamped_to_its_least", 110, -1, webcam_zoom, 100 },
            ZoomCase { "webcam_in_at_most_stays", 500, 1, webcam_zoom, 500 },
            // A reading off the camera's grid (another program set it) moves by whole steps.
            ZoomCase { "webcam_from_a_value_another_program_set", 105, 1, webcam_zoom, 118 },
            ZoomCase { "steps_of_10_rounded_to_the_step", 0, 1, ControlRange { 0, 1000, 10 }, 30 },
            ZoomCase {
                "range_narrower_than_32_steps_moves_one_step", 0, 1, ControlRange { 0, 10, 2 }, 2 },
            ZoomCase { "one_value_range", 5, 1, ControlRange { 5, 5, 1 }, 5 },
            // No range reported: one unit of the camera, as the reading is all there is.
            ZoomCase { "no_range_one_unit", 100, 1, std::nullopt, 101 },
            ZoomCase { "missing_zoom_reads_minus_1", -1, 1, std::nullopt, 0 }),
        [](const auto& info) { return std::string(info.param.name); });

    TEST(ZoomStep, CrossesEachCamerasRangeInAbout32Presses)
    {
        // The ranges cover a step of 1, a range too narrow for 32 steps, steps that don't divide
        // the width evenly and a negative minimum.
        for (const ControlRange range : { pan_tilt_zoom, webcam_zoom, ControlRange { 1, 10, 1 },
                 ControlRange { 0, 60000, 7 }, ControlRange { -500, 500, 3 } }) {
            const auto step = zoom_step(range);
            EXPECT_EQ(step % range.step, 0) << range.maximum;
            // Rounds up, so a last partial press counts: a width of 400 with a step of 13 takes 31
            // presses.
            const auto presses = (range.maximum - range.minimum + step - 1) / step;
            const double width = static_cast<double>(range.maximum - range.minimum);
            // For -500 to 500 by 3, 1000 / 32 = 31.25 rounds to 30, off by 1.25 and within half a
            // step, 1.5.
            if (width >= 32.0 * static_cast<double>(range.step)) {
                // The nearest whole number of the camera's steps to 1/32 of the range.
                EXPECT_LE(std::abs(static_cast<double>(step) - width / 32.0),
                    static_cast<double>(range.step) / 2.0)
                    << range.maximum;
                // These bounds fit the ranges listed above, not any range: a width of 47 in steps
                // of 1 rounds 1.47 down to 1 and would take 47 presses.
                EXPECT_GE(presses, 28) << range.maximum;
                EXPECT_LE(presses, 36) << range.maximum;
            } else {
                EXPECT_EQ(step, range.step) << range.maximum;
            }
        }
    }

    TEST(FocusTexts, SayWhatTheCameraLacks)
    {
        EXPECT_EQ(fixed_focus_status().toStdString(), "This camera has a fixed focus.");
        EXPECT_EQ(no_autofocus_status().toStdString(), "This camera has no autofocus.");
        // The flag picks the ending, and the second argument is appended as it is, so the caller
        // supplies the leading space of " (L+R+M)".
        EXPECT_EQ(auto_exposure_only_status(true, QString()).toStdString(),
            "Auto exposure enabled; this camera has a fixed focus");
        EXPECT_EQ(auto_exposure_only_status(false, QStringLiteral(" (L+R+M)")).toStdString(),
            "Auto exposure enabled; this camera has no autofocus (L+R+M)");
    }

}
}
