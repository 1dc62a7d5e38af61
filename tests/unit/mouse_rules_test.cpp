#include "input/mouse_rules.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>

namespace varnolde {
namespace {

    struct DragCase {
        const char* name;
        int dx;
        std::optional<int> step;
    };

    class RightDragStepTest : public testing::TestWithParam<DragCase> { };

    TEST_P(RightDragStepTest, HorizontalMoveGivesTheFocusStep)
    {
        EXPECT_EQ(right_drag_focus_step(GetParam().dx), GetParam().step) << "dx " << GetParam().dx;
    }

    INSTANTIATE_TEST_SUITE_P(WorkedExamples, RightDragStepTest,
        testing::Values(DragCase { "right_4_not_called", 4, std::nullopt },
            DragCase { "left_4_not_called", -4, std::nullopt },
            DragCase { "no_move_not_called", 0, std::nullopt },
            DragCase { "right_10_floor_0_becomes_5", 10, 5 },
            DragCase { "left_10_floors_to_minus_5", -10, -5 }, DragCase { "right_25", 25, 5 },
            DragCase { "left_25", -25, -5 }, DragCase { "right_30", 30, 5 },
            DragCase { "left_30_floors_to_minus_10", -30, -10 }, DragCase { "right_50", 50, 10 },
            DragCase { "left_50", -50, -10 }),
        [](const auto& info) { return std::string(info.param.name); });

    INSTANTIATE_TEST_SUITE_P(RangeEdges, RightDragStepTest,
        testing::Values(DragCase { "right_5_smallest_step", 5, 5 },
            DragCase { "left_5_smallest_step", -5, -5 }, DragCase { "right_49", 49, 5 },
            DragCase { "left_29", -29, -5 }, DragCase { "right_74", 74, 10 },
            DragCase { "right_75", 75, 15 }, DragCase { "left_54", -54, -10 },
            DragCase { "left_55", -55, -15 },
            DragCase { "int_min_no_overflow", INT_MIN, (INT_MIN / 5 / 5 - 1) * 5 }),
        [](const auto& info) { return std::string(info.param.name); });

    struct WheelCase {
        const char* name;
        int delta;
        int notches;
    };

    class WheelNotchTest : public testing::TestWithParam<WheelCase> { };

    TEST_P(WheelNotchTest, DeltaFlooredByANotch)
    {
        EXPECT_EQ(wheel_notches(GetParam().delta), GetParam().notches);
    }

    INSTANTIATE_TEST_SUITE_P(Deltas, WheelNotchTest,
        testing::Values(WheelCase { "two_notches_away", 240, 2 },
            WheelCase { "two_notches_toward", -240, -2 }, WheelCase { "half_notch_away", 60, 0 },
            WheelCase { "half_notch_toward", -60, -1 },
            WheelCase { "just_over_a_notch_toward", -121, -2 },
            WheelCase { "one_notch_away", 120, 1 }, WheelCase { "one_notch_toward", -120, -1 },
            WheelCase { "zero", 0, 0 }),
        [](const auto& info) { return std::string(info.param.name); });

    struct PanTiltCase {
        const char* name;
        int dx;
        int dy;
        bool mirror;
        double pan;
        double tilt;
    };

    class LeftDragArithmeticTest : public testing::TestWithParam<PanTiltCase> { };

    TEST_P(LeftDragArithmeticTest, MovesPanAndTiltByTwoHundredthsAPixel)
    {
        const auto& c = GetParam();
        EXPECT_DOUBLE_EQ(dragged_pan(10.0, c.dx, c.mirror), c.pan);
        EXPECT_DOUBLE_EQ(dragged_tilt(-3.0, c.dy), c.tilt);
    }

    INSTANTIATE_TEST_SUITE_P(Moves, LeftDragArithmeticTest,
        testing::Values(PanTiltCase { "right_50_mirrored_raises_pan", 50, 0, true, 11.0, -3.0 },
            PanTiltCase { "right_50_unmirrored_lowers_pan", 50, 0, false, 9.0, -3.0 },
            PanTiltCase { "left_50_mirrored_lowers_pan", -50, 0, true, 9.0, -3.0 },
            PanTiltCase { "down_10_raises_tilt", 0, 10, true, 10.0, -2.8 },
            PanTiltCase { "up_25_lowers_tilt", 0, -25, false, 10.0, -3.5 },
            PanTiltCase { "one_pixel_each_way", 1, 1, true, 10.02, -2.98 }),
        [](const auto& info) { return std::string(info.param.name); });

}
}
