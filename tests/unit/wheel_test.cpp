/*
 * Feeds runs of wheel deltas to an accumulator and checks what it hands on after each: whole
 * multiples of 120, or 0 while a notch is still being gathered.
 */
#include "input/wheel.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace varnolde {
namespace {

    struct WheelRun {
        const char* name;
        std::vector<int> raw; // angle deltas as Qt reports them, in order
        std::vector<int> handed_on; // what reaches the zoom gesture for each
    };

    class WheelAccumulatorTest : public testing::TestWithParam<WheelRun> { };

    TEST_P(WheelAccumulatorTest, GathersWholeNotches)
    {
        // One accumulator serves the whole run, since what is left of one delta counts towards the
        // next.
        WheelAccumulator wheel;
        std::vector<int> handed_on;
        for (const int raw : GetParam().raw)
            handed_on.push_back(wheel.add(raw));
        EXPECT_EQ(handed_on, GetParam().handed_on);
    }

    // Turning back: 100 is dropped at -30, and -90 then completes -120; kept, it would leave -20
    // and no notch. Carrying over: 150 hands on 120 and keeps 30, which 90 completes. The huge
    // delta hands on 2147483640, the largest multiple of 120 an int holds.
    INSTANTIATE_TEST_SUITE_P(Runs, WheelAccumulatorTest,
        testing::Values(
            WheelRun { "mouse_notches_pass_at_once", { 120, -120, 240 }, { 120, -120, 240 } },
            WheelRun { "touchpad_away_makes_a_notch_at_120", { 40, 40, 40, 40 }, { 0, 0, 120, 0 } },
            WheelRun { "touchpad_toward_as_even", { -40, -40, -40 }, { 0, 0, -120 } },
            WheelRun { "half_notches_pair_up", { 60, 60, -60, -60 }, { 0, 120, 0, -120 } },
            WheelRun { "turning_back_drops_the_gathered_part", { 100, -30, -90 }, { 0, 0, -120 } },
            WheelRun { "remainder_carries_over", { 150, 90 }, { 120, 120 } },
            WheelRun { "horizontal_only_scroll_is_nothing", { 0, 0 }, { 0, 0 } },
            WheelRun {
                "huge_delta_does_not_overflow", { 119, INT_MAX }, { 0, INT_MAX / 120 * 120 } }),
        [](const auto& info) { return std::string(info.param.name); });

}
}
