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
        EXPECT_EQ(clamp_focus_target(c.current, c.delta, 0, c.focus_max), c.expected);
    }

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
        std::optional<int> expected;
    };

    class ProbeCeilingTest : public testing::TestWithParam<CeilingCase> { };

    TEST_P(ProbeCeilingTest, LargestReadingBecomesTheCeiling)
    {
        EXPECT_EQ(probe_ceiling(GetParam().largest), GetParam().expected);
    }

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

}
}
