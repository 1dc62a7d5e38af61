// The window fitted to the available area of its screen: the size it asks for cut to the area,
// never below its minimum, and moved only as far as it must.
#include "app/window_fit.h"

#include <gtest/gtest.h>

#include <string>

namespace varnolde {
namespace {

    struct FitCase {
        const char* name;
        QRect available;
        QRect frame;
        QMargins margins;
        QSize wanted;
        QSize minimum;
        WindowPlacement placed;
    };

    class WindowFitTest : public testing::TestWithParam<FitCase> { };

    TEST_P(WindowFitTest, KeepsTheFrameInsideTheAvailableArea)
    {
        const FitCase& c = GetParam();
        const WindowPlacement placed
            = fit_window(c.available, c.frame, c.margins, c.wanted, c.minimum);
        EXPECT_EQ(placed.frame_origin, c.placed.frame_origin);
        EXPECT_EQ(placed.size, c.placed.size);
    }

    // A 1366x768 laptop screen with a 30-pixel panel at the bottom, a title bar of 24 and
    // borders of 2.
    const QRect laptop(0, 0, 1366, 738);
    const QMargins decorations(2, 24, 2, 2);

    INSTANTIATE_TEST_SUITE_P(Screens, WindowFitTest,
        testing::Values(
            FitCase { "a_small_window_keeps_its_size_and_place", laptop, { 100, 50, 804, 526 },
                decorations, { 800, 500 }, { 700, 450 }, { { 100, 50 }, { 800, 500 } } },
            FitCase { "a_1080p_window_is_cut_to_the_laptop", laptop, { 0, 0, 2278, 1227 },
                decorations, { 2274, 1201 }, { 780, 560 }, { { 0, 0 }, { 1362, 712 } } },
            FitCase { "a_window_past_the_right_edge_moves_left", laptop, { 900, 100, 804, 526 },
                decorations, { 800, 500 }, { 700, 450 }, { { 562, 100 }, { 800, 500 } } },
            FitCase { "a_window_under_the_panel_moves_up", laptop, { 10, 400, 804, 526 },
                decorations, { 800, 500 }, { 700, 450 }, { { 10, 212 }, { 800, 500 } } },
            FitCase { "a_window_above_the_area_moves_down", { 0, 32, 1920, 1048 },
                { 50, 0, 804, 526 }, decorations, { 800, 500 }, { 700, 450 },
                { { 50, 32 }, { 800, 500 } } },
            FitCase { "the_minimum_wins_over_a_tiny_screen", { 0, 0, 640, 480 },
                { 30, 30, 804, 526 }, decorations, { 1280, 900 }, { 700, 450 },
                { { 0, 0 }, { 700, 454 } } },
            FitCase { "a_second_screen_to_the_right", { 1920, 0, 1366, 738 },
                { 1800, 0, 2278, 1227 }, decorations, { 2274, 1201 }, { 780, 560 },
                { { 1920, 0 }, { 1362, 712 } } },
            FitCase { "no_decorations_known_yet", laptop, { 0, 0, 2274, 1201 }, {}, { 2274, 1201 },
                { 780, 560 }, { { 0, 0 }, { 1366, 738 } } }),
        [](const auto& info) { return std::string(info.param.name); });

}
}
