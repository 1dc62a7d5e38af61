/*
 * Exercises the helpers that pick a free recording name, create the file, word a failure, convert
 * a reported frame size and fit a frame to the writer. The name search and the file creation take
 * callables, so a test can answer from a set of names, return a fixed result or use the real
 * functions from default_seams. Tables of named cases drive the pure functions through
 * parameterized tests. The link test works on relative names, so it needs RecordingDirectory to
 * change the working directory first.
 */
#include "recording/recording_file.h"

#include "app/webcam_app.h"
#include "camera/platform.h"
#include "recording_files.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <unistd.h>

namespace varnolde {
namespace {

    // The predicate reports the names in existing as taken; an expected nullopt means that the
    // search gave up.
    struct NameCase {
        const char* name;
        std::set<std::string> existing;
        std::optional<std::string> expected;
    };

    // GoogleTest finds this by argument-dependent lookup, so a failure prints the case's name
    // instead of the struct's raw bytes.
    void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

    class RecordingFileNameTest : public testing::TestWithParam<NameCase> { };

    TEST_P(RecordingFileNameTest, NeverNamesAFileThatExists)
    {
        const auto& c = GetParam();
        // The limit of 5 counts the plain name too: the candidates are the plain name, then _2 to
        // _5, which is why all_tries_taken lists five names.
        const auto name = recording_file_name(
            "20250307_210503", [&](const std::string& n) { return c.existing.count(n) > 0; }, 5);
        EXPECT_EQ(name, c.expected);
    }

    // The lambda's result becomes part of each test's name, so the case names must be unique and
    // hold only letters, digits and underscores.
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
        // With no limit passed, the default applies. A predicate that finds every name taken would
        // otherwise keep the search going forever; the count pins the bound at 10000 questions.
        const auto name = recording_file_name("20250307_210503", [&](const std::string&) {
            ++asked;
            return true;
        });
        EXPECT_EQ(name, std::nullopt);
        EXPECT_EQ(asked, 10000);
    }

    std::string contents(const std::filesystem::path& path)
    {
        // Binary mode keeps the bytes as they are on disk. A file that can't be opened reads as an
        // empty string.
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // The program's own seams on a real directory: a link named like the next recording, pointing
    // nowhere or at a file of the user's, takes that name; nothing is written through it.
    TEST(RecordingFileCreation, LinksTakeTheirNameAndAreNeverFollowed)
    {
        testing_support::RecordingDirectory dir;
        std::filesystem::create_directory("elsewhere");
        {
            // The temporary stream is destroyed at the end of the statement, so the text is
            // flushed and the file closed before anything reads it.
            std::ofstream("elsewhere/notes.txt") << "keep me";
        }
        // This link dangles: a check that follows links would find no target and call the name
        // free.
        std::filesystem::create_symlink("elsewhere/nothing.mp4", "recording_20250307_210503.mp4");
        std::filesystem::create_symlink("elsewhere/notes.txt", "recording_20250307_210503_2.mp4");
        const AppSeams seams = default_seams();

        const auto file
            = create_recording_file("20250307_210503", seams.file_exists, seams.create_file);
        ASSERT_TRUE(file);
        EXPECT_EQ(file->name, "recording_20250307_210503_3.mp4");
        // Writing one byte shows that the descriptor is open for writing, not merely valid.
        ASSERT_EQ(::write(file->fd, "x", 1), 1);
        ::close(file->fd);
        // symlink_status looks at the entry itself; plain status would follow a link and accept
        // one that leads to a regular file.
        EXPECT_TRUE(std::filesystem::is_regular_file(
            std::filesystem::symlink_status("recording_20250307_210503_3.mp4")));
        // Creating through the dangling link would have made its target appear here.
        EXPECT_FALSE(std::filesystem::exists("elsewhere/nothing.mp4"));
        EXPECT_EQ(contents("elsewhere/notes.txt"), "keep me");

        // Even when the name check misses a link (it came after the check), the exclusive create
        // refuses it and the next name is taken.
        std::filesystem::create_symlink("elsewhere/nothing.mp4", "recording_20250307_210504.mp4");
        // The check calls every name free, so only the create can turn the link down; its -EEXIST
        // moves the search on to _2.
        const auto blind = create_recording_file(
            "20250307_210504", [](const std::string&) { return false; }, seams.create_file);
        ASSERT_TRUE(blind);
        EXPECT_EQ(blind->name, "recording_20250307_210504_2.mp4");
        ::close(blind->fd);
        EXPECT_FALSE(std::filesystem::exists("elsewhere/nothing.mp4"));
        EXPECT_EQ(create_new_file("recording_20250307_210504.mp4"), -EEXIST);
    }

    TEST(RecordingFileCreation, ACreateThatFailsOtherwiseGivesNoFile)
    {
        int tries = 0;
        // Only a name already taken is worth another try. -EACCES ends the search after one call,
        // since a different name would not help.
        const auto file = create_recording_file(
            "20250307_210503", [](const std::string&) { return false; },
            [&](const std::string&) {
                ++tries;
                return -EACCES;
            });
        EXPECT_EQ(file, std::nullopt);
        EXPECT_EQ(tries, 1);
    }

    // error is a positive errno value; the encoder case carries 0 there and is told apart by the
    // flag alone.
    struct FailureCase {
        const char* name;
        int error;
        bool encoder;
        std::string expected;
    };

    void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

    class RecordingFailureTextTest : public testing::TestWithParam<FailureCase> { };

    TEST_P(RecordingFailureTextTest, SaysWhyInWordsAUserUnderstands)
    {
        EXPECT_EQ(
            recording_failure_text(GetParam().error, GetParam().encoder), GetParam().expected);
    }

    // A full disk and an exhausted quota share one text. EPERM has no wording of its own, so the
    // system's message follows in parentheses.
    INSTANTIATE_TEST_SUITE_P(Failures, RecordingFailureTextTest,
        testing::Values(FailureCase { "disk_full", ENOSPC, false, "Recording stopped: disk full" },
            FailureCase { "quota_reached", EDQUOT, false, "Recording stopped: disk full" },
            FailureCase { "file_size_limit", EFBIG, false,
                "Recording stopped: the file reached the size limit" },
            FailureCase {
                "disk_error", EIO, false, "Recording stopped: the disk reported an error" },
            FailureCase { "other_error_named", EPERM, false,
                "Recording stopped: the file could not be written (Operation not permitted)" },
            FailureCase { "encoder", 0, true, "Recording stopped: the video encoder failed" }),
        [](const auto& info) { return std::string(info.param.name); });

    // Sizes come in as doubles, the type in which OpenCV reports capture properties; nullopt
    // stands for a pair that doesn't fit in ints.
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

    // Truncation turns -0.5 into 0, where rounding down would give -1. NaN, infinity and 1e12 must
    // be refused before the cast, because converting a double outside int's range is undefined in
    // C++.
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
        // Mat takes rows first and Size takes width first, so 48 by 64 here matches Size(64, 48).
        cv::Mat frame(48, 64, CV_8UC3, cv::Scalar(10, 20, 30));
        const cv::Mat out = frame_for_writer(frame, cv::Size(64, 48));
        EXPECT_EQ(out.data, frame.data) << "no copy, no scaling";
    }

    TEST(FrameForWriter, ScalesAFrameOfAnotherSizeToTheWritersSize)
    {
        cv::Mat frame(96, 128, CV_8UC3, cv::Scalar(10, 20, 30));
        // Colours are in BGR order, so the left 64 of 128 columns become blue.
        frame(cv::Rect(0, 0, 64, 96)).setTo(cv::Scalar(255, 0, 0));
        const cv::Mat out = frame_for_writer(frame, cv::Size(64, 48));
        ASSERT_EQ(out.size(), cv::Size(64, 48));
        ASSERT_EQ(out.type(), CV_8UC3);
        // Halving the width moves the colour edge from column 64 to column 32; columns 10 and 50
        // lie well away from it, so interpolation can't blend the two colours there.
        EXPECT_EQ(out.at<cv::Vec3b>(24, 10), cv::Vec3b(255, 0, 0)) << "left half stays left";
        EXPECT_EQ(out.at<cv::Vec3b>(24, 50), cv::Vec3b(10, 20, 30));
    }

}
}
