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

    class ResolutionText : public testing::TestWithParam<SizeCase> { };

    TEST_P(ResolutionText, RequestsTheSizeOrTheFallback)
    {
        const cv::Size size = requested_frame_size(GetParam().text);
        EXPECT_EQ(size.width, GetParam().width);
        EXPECT_EQ(size.height, GetParam().height);
    }

    INSTANTIATE_TEST_SUITE_P(Texts, ResolutionText,
        testing::Values(SizeCase { "plain", "1280x720", 1280, 720 },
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
