// The size the preview shows a frame at: fit by default, never scaled up, actual size on demand.
#include "preview/shown_size.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace varnolde {
namespace {

    struct ShownCase {
        const char* name;
        cv::Size frame;
        cv::Size area;
        bool actual_size;
        cv::Size shown;
        // Shown width over frame width, taken after the width is rounded to whole pixels:
        // 3840x2160 in 1100x600 fits at 600 / 2160, which makes the width 1066.67, rounded to
        // 1067, and the scale 1067 / 3840. An empty frame has a scale of 1.
        double scale;
    };

    class ShownSizeTest : public testing::TestWithParam<ShownCase> { };

    TEST_P(ShownSizeTest, FitsTheAreaWithoutScalingUp)
    {
        const ShownCase& c = GetParam();
        const ShownSize shown = shown_size(c.frame, c.area, c.actual_size);
        EXPECT_EQ(shown.size, c.shown);
        EXPECT_NEAR(shown.scale, c.scale, 1e-9);
        // A larger area leaves the scale at 1: 1280x720 in 1600x900 has room to grow by 1.25 but
        // stays as it is.
        EXPECT_LE(shown.scale, 1.0);
        // A frame keeps at least a pixel on each side; an empty frame stays empty.
        if (!c.frame.empty()) {
            EXPECT_GE(shown.size.width, 1);
            EXPECT_GE(shown.size.height, 1);
        }
        // Only a fitted frame in a real area is bound by it: actual size shows 3840x2160 in an
        // area of 960x540, and an area of 0x0 still gets a picture of 1x1.
        if (!c.actual_size && c.area.width > 0 && c.area.height > 0) {
            EXPECT_LE(shown.size.width, std::max(c.area.width, 1));
            EXPECT_LE(shown.size.height, std::max(c.area.height, 1));
        }
        // The aspect ratio is kept to within the rounding of a side.
        if (shown.size.width > 1 && shown.size.height > 1) {
            // The scale comes from the rounded width, so the height it predicts can miss the
            // whole-pixel height: 2160 * 1067 / 3840 is 600.19 against 600.
            EXPECT_NEAR(shown.size.height, c.frame.height * shown.scale, 1.0);
        }
    }

    // The names become part of the test names, so they must be unique and hold only letters,
    // digits and underscores. In the sliver case the height limits the fit to 1 / 1080, which
    // gives a width of 1.78, rounded to 2, and so a scale of 2 / 1920.
    INSTANTIATE_TEST_SUITE_P(Sizes, ShownSizeTest,
        testing::Values(ShownCase { "a_frame_that_fits_is_shown_as_it_is", { 1280, 720 },
                            { 1600, 900 }, false, { 1280, 720 }, 1.0 },
            ShownCase { "a_frame_exactly_the_area", { 1280, 720 }, { 1280, 720 }, false,
                { 1280, 720 }, 1.0 },
            ShownCase {
                "1080p_in_half_its_size", { 1920, 1080 }, { 960, 540 }, false, { 960, 540 }, 0.5 },
            ShownCase { "a_wide_area_fits_the_height", { 1920, 1080 }, { 1600, 540 }, false,
                { 960, 540 }, 0.5 },
            ShownCase { "a_tall_area_fits_the_width", { 1920, 1080 }, { 960, 1000 }, false,
                { 960, 540 }, 0.5 },
            ShownCase { "4k_on_a_laptop_area", { 3840, 2160 }, { 1100, 600 }, false, { 1067, 600 },
                1067.0 / 3840 },
            ShownCase { "one_pixel_too_wide", { 1280, 720 }, { 1279, 720 }, false, { 1279, 719 },
                1279.0 / 1280 },
            ShownCase { "a_portrait_frame", { 720, 1280 }, { 800, 640 }, false, { 360, 640 }, 0.5 },
            ShownCase { "actual_size_ignores_the_area", { 3840, 2160 }, { 960, 540 }, true,
                { 3840, 2160 }, 1.0 },
            ShownCase { "actual_size_never_scales_up", { 640, 480 }, { 1920, 1080 }, true,
                { 640, 480 }, 1.0 },
            ShownCase { "no_area_yet_still_shows_a_pixel", { 1920, 1080 }, { 0, 0 }, false,
                { 1, 1 }, 1.0 / 1920 },
            ShownCase { "a_sliver_of_area_keeps_a_pixel", { 1920, 1080 }, { 1000, 1 }, false,
                { 2, 1 }, 2.0 / 1920 },
            ShownCase { "a_negative_area_is_no_area", { 640, 480 }, { -5, -5 }, false, { 1, 1 },
                1.0 / 640 },
            ShownCase {
                "an_empty_frame_is_left_alone", { 0, 0 }, { 960, 540 }, false, { 0, 0 }, 1.0 }),
        [](const auto& info) { return std::string(info.param.name); });

    struct PercentCase {
        const char* name;
        double scale;
        int percent;
    };

    class ScalePercentTest : public testing::TestWithParam<PercentCase> { };

    // Ordinary rounding gives way at both ends: 0.999 gives 99, where 99.9 would round to 100, and
    // 0.001 gives 1, where 0.1 would round to 0.
    TEST_P(ScalePercentTest, RoundsToAWholePercent)
    {
        EXPECT_EQ(scale_percent(GetParam().scale), GetParam().percent);
    }

    INSTANTIATE_TEST_SUITE_P(Scales, ScalePercentTest,
        testing::Values(PercentCase { "half", 0.5, 50 }, PercentCase { "a_third", 1.0 / 3, 33 },
            PercentCase { "rounds_up", 0.6667, 67 },
            PercentCase { "just_below_one_is_not_100", 0.999, 99 }, PercentCase { "one", 1.0, 100 },
            PercentCase { "a_tiny_scale_shows_1", 0.001, 1 }),
        [](const auto& info) { return std::string(info.param.name); });

}
}
