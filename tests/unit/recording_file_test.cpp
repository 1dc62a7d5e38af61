#include "recording/recording_file.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <limits>
#include <set>
#include <string>

namespace varnolde {
namespace {

    struct NameCase {
        const char* name;
        std::set<std::string> existing;
        std::optional<std::string> expected;
    };

    void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

    class RecordingFileNameTest : public testing::TestWithParam<NameCase> { };

    TEST_P(RecordingFileNameTest, NeverNamesAFileThatExists)
    {
        const auto& c = GetParam();
        const auto name = recording_file_name(
            "20250307_210503", [&](const std::string& n) { return c.existing.count(n) > 0; }, 5);
        EXPECT_EQ(name, c.expected);
    }

    INSTANTIATE_TEST_SUITE_P(Names, RecordingFileNameTest,
        testing::Values(NameCase { "free", {}, "recording_20250307_210503.mp4" },
            NameCase { "taken_gets_2", { "recording_20250307_210503.mp4" },
                "recording_20250307_210503_2.mp4" },
            NameCase { "two_taken_gets_3",
                { "recording_20250307_210503.mp4", "recording_20250307_210503_2.mp4" },
                "recording_20250307_210503_3.mp4" },
            NameCase { "a_gap_is_filled",
                { "recording_20250307_210503.mp4", "recording_20250307_210503_3.mp4" },
                "recording_20250307_210503_2.mp4" },
            NameCase { "other_seconds_do_not_matter", { "recording_20250307_210502.mp4" },
                "recording_20250307_210503.mp4" },
            NameCase { "all_tries_taken",
                { "recording_20250307_210503.mp4", "recording_20250307_210503_2.mp4",
                    "recording_20250307_210503_3.mp4", "recording_20250307_210503_4.mp4",
                    "recording_20250307_210503_5.mp4" },
                std::nullopt }),
        [](const auto& info) { return std::string(info.param.name); });

    TEST(RecordingFileName, ADirectoryThatCannotBeExaminedEndsTheSearch)
    {
        int asked = 0;
        const auto name = recording_file_name("20250307_210503", [&](const std::string&) {
            ++asked;
            return true;
        });
        EXPECT_EQ(name, std::nullopt);
        EXPECT_EQ(asked, 10000);
    }

    struct SizeCase {
        const char* name;
        double width;
        double height;
        std::optional<cv::Size> expected;
    };

    void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

    class ReportedSizeTest : public testing::TestWithParam<SizeCase> { };

    TEST_P(ReportedSizeTest, TruncatesTowardZero)
    {
        EXPECT_EQ(reported_frame_size(GetParam().width, GetParam().height), GetParam().expected);
    }

    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();

    INSTANTIATE_TEST_SUITE_P(Sizes, ReportedSizeTest,
        testing::Values(SizeCase { "whole", 1920.0, 1080.0, cv::Size(1920, 1080) },
            SizeCase { "fractions_truncated", 1279.9, 720.5, cv::Size(1279, 720) },
            SizeCase { "zero_kept", 0.0, 0.0, cv::Size(0, 0) },
            SizeCase { "negative_toward_zero", -0.5, 480.0, cv::Size(0, 480) },
            SizeCase { "not_a_number", nan, 480.0, std::nullopt },
            SizeCase { "infinite", 640.0, inf, std::nullopt },
            SizeCase { "beyond_int", 1e12, 480.0, std::nullopt }),
        [](const auto& info) { return std::string(info.param.name); });

    TEST(FrameForWriter, PassesFramesOfTheWritersSizeUntouched)
    {
        cv::Mat frame(48, 64, CV_8UC3, cv::Scalar(10, 20, 30));
        const cv::Mat out = frame_for_writer(frame, cv::Size(64, 48));
        EXPECT_EQ(out.data, frame.data) << "no copy, no scaling";
    }

    TEST(FrameForWriter, ScalesAFrameOfAnotherSizeToTheWritersSize)
    {
        cv::Mat frame(96, 128, CV_8UC3, cv::Scalar(10, 20, 30));
        frame(cv::Rect(0, 0, 64, 96)).setTo(cv::Scalar(255, 0, 0));
        const cv::Mat out = frame_for_writer(frame, cv::Size(64, 48));
        ASSERT_EQ(out.size(), cv::Size(64, 48));
        ASSERT_EQ(out.type(), CV_8UC3);
        EXPECT_EQ(out.at<cv::Vec3b>(24, 10), cv::Vec3b(255, 0, 0)) << "left half stays left";
        EXPECT_EQ(out.at<cv::Vec3b>(24, 50), cv::Vec3b(10, 20, 30));
    }

}
}
