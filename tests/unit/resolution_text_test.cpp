/*
 * Checks how the text of a resolution box becomes a frame size, with one table row for each text
 * and the width and height it must give. Text that does not parse gives the fallback as a whole: a
 * valid side is not kept when the other one is bad.
 */
#include "preview/resolution_text.h"

#include <gtest/gtest.h>

#include <string>

namespace varnolde {
namespace {

    struct SizeCase {
        const char* name;
        std::string text;
        int width;
        int height;
    };

    // The text of the resolution box: the size it asks the camera for, or the fallback 1920x1080.
    class ResolutionText : public testing::TestWithParam<SizeCase> { };

    TEST_P(ResolutionText, RequestsTheSizeOrTheFallback)
    {
        const cv::Size size = requested_frame_size(GetParam().text);
        // The message puts the text in quotes, so that leading and trailing blanks show in a
        // failure.
        EXPECT_EQ(size, cv::Size(GetParam().width, GetParam().height))
            << "text: \"" << GetParam().text << "\"";
    }

    // Only a small x separates, and it has to occur exactly once. Each side may carry blanks and
    // one sign, and a negative number passes through unchanged, as -480 does. 2147483648 is one
    // more than a 32-bit int holds, so that row gives 1920x1080.
    INSTANTIATE_TEST_SUITE_P(Texts, ResolutionText,
        testing::Values(SizeCase { "full_hd", "1920x1080", 1920, 1080 },
            SizeCase { "hd", "1280x720", 1280, 720 }, SizeCase { "vga", "640x480", 640, 480 },
            SizeCase { "blanks_around_numbers", " 800 x 600 ", 800, 600 },
            SizeCase { "no_x_is_the_default", "1280*720", 1920, 1080 },
            SizeCase { "empty_is_the_default", "", 1920, 1080 },
            SizeCase { "capital_x_is_no_separator", "1280X720", 1920, 1080 },
            SizeCase { "three_pieces", "1280x720x3", 1920, 1080 },
            SizeCase { "empty_width", "x720", 1920, 1080 },
            SizeCase { "empty_height", "1280x", 1920, 1080 },
            SizeCase { "letters", "widexhigh", 1920, 1080 },
            SizeCase { "fraction", "1280.5x720", 1920, 1080 },
            SizeCase { "beyond_int", "99999999999x720", 1920, 1080 },
            SizeCase { "plain", "1280x720", 1280, 720 },
            SizeCase { "blanks_and_signs", " +640 x -480\t", 640, -480 },
            SizeCase { "no_x", "1280*720", 1920, 1080 }, SizeCase { "two_x", "1x2x3", 1920, 1080 },
            SizeCase { "empty_side", "x720", 1920, 1080 },
            SizeCase { "plus_then_minus", "+-820x720", 1920, 1080 },
            SizeCase { "two_pluses", "640x++480", 1920, 1080 },
            SizeCase { "sign_only", "640x-", 1920, 1080 },
            SizeCase { "too_big", "2147483648x1", 1920, 1080 }),
        [](const auto& info) { return std::string(info.param.name); });

}
}
