/*
 * Checks how kept camera settings are turned into text and back, where their file lives, and what
 * a store does when something unusable already sits at that path. The parser tests work on strings
 * alone and pin which texts are refused. The disk tests share a fixture that gives each one an
 * empty starting place; they store through update_keep_file and then look at the result with
 * read_keep_file or the raw bytes. The damaged-file tests put the bad entry in place first, store
 * one camera, and expect the old entry under a set-aside name and a sentence saying so.
 */
#include "keep/keep_file.h"

#include <gtest/gtest.h>

#include <linux/videodev2.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace varnolde {
namespace {

    // A refused text expects a camera count of 0 even where a camera line came before the fault:
    // "camera_twice" has already read one [a] when the second makes it corrupt, and nothing of it
    // may come out.
    struct ParseCase {
        const char* name;
        const char* text;
        KeepFileProblem problem;
        std::size_t cameras;
    };

    class KeepFileParseTest : public testing::TestWithParam<ParseCase> { };

    TEST_P(KeepFileParseTest, TextIsReadOrRefused)
    {
        const auto read = parse_keep_file(GetParam().text);
        EXPECT_EQ(read.problem, GetParam().problem);
        EXPECT_EQ(read.cameras.size(), GetParam().cameras);
    }

    // The first line decides before the rest is judged: "later_format" holds the unknown control
    // lens, yet is reported as later and not as corrupt. A missing last line end is accepted when
    // the line itself is whole, so "no_line_end" passes while "cut_off_half_way" does not.
    // 4294967296 is 2 to the power 32, one more than 32 bits can hold.
    INSTANTIATE_TEST_SUITE_P(Texts, KeepFileParseTest,
        testing::Values(ParseCase { "one_camera",
                            "varnolde-kept-settings 1\n\n[046d:0825 serial A]\n"
                            "focus_auto=0\nfocus_absolute=150\n",
                            KeepFileProblem::none, 1 },
            ParseCase { "no_cameras", "varnolde-kept-settings 1\n", KeepFileProblem::none, 0 },
            ParseCase { "no_line_end", "varnolde-kept-settings 1\n[a]\nzoom_absolute=100",
                KeepFileProblem::none, 1 },
            ParseCase { "later_format", "varnolde-kept-settings 2\n[a]\nlens=3\n",
                KeepFileProblem::later_format, 0 },
            ParseCase { "empty_file", "", KeepFileProblem::corrupt, 0 },
            ParseCase { "other_file", "[General]\nfoo=1\n", KeepFileProblem::corrupt, 0 },
            ParseCase { "format_zero", "varnolde-kept-settings 0\n", KeepFileProblem::corrupt, 0 },
            ParseCase { "value_before_camera", "varnolde-kept-settings 1\nfocus_absolute=1\n",
                KeepFileProblem::corrupt, 0 },
            ParseCase { "unknown_control", "varnolde-kept-settings 1\n[a]\nbrightness=1\n",
                KeepFileProblem::corrupt, 0 },
            ParseCase { "value_not_a_number", "varnolde-kept-settings 1\n[a]\nfocus_absolute=x\n",
                KeepFileProblem::corrupt, 0 },
            ParseCase { "value_beyond_32_bits",
                "varnolde-kept-settings 1\n[a]\nfocus_absolute=4294967296\n",
                KeepFileProblem::corrupt, 0 },
            ParseCase { "control_twice",
                "varnolde-kept-settings 1\n[a]\nfocus_absolute=1\nfocus_absolute=2\n",
                KeepFileProblem::corrupt, 0 },
            ParseCase { "camera_twice", "varnolde-kept-settings 1\n[a]\n[a]\n",
                KeepFileProblem::corrupt, 0 },
            ParseCase {
                "unclosed_camera", "varnolde-kept-settings 1\n[a\n", KeepFileProblem::corrupt, 0 },
            ParseCase { "control_character_in_name", "varnolde-kept-settings 1\n[a\tb]\n",
                KeepFileProblem::corrupt, 0 },
            ParseCase { "cut_off_half_way", "varnolde-kept-settings 1\n[a]\nfocus_abs",
                KeepFileProblem::corrupt, 0 }),
        [](const auto& info) { return std::string(info.param.name); });

    TEST(KeepFileText, WhatIsWrittenIsReadBack)
    {
        // The names contain spaces, colons, a dash and a dot, and one value is negative, so the
        // round trip also covers what a plain word and a positive number would miss.
        const KeptCameras cameras {
            { "046d:0825 serial A",
                { { V4L2_CID_FOCUS_AUTO, 0 }, { V4L2_CID_FOCUS_ABSOLUTE, 150 } } },
            { "1bcf:2284 port 1-3.1", { { V4L2_CID_PAN_ABSOLUTE, -3600 } } },
        };
        const auto read = parse_keep_file(format_keep_file(cameras));
        EXPECT_EQ(read.problem, KeepFileProblem::none);
        EXPECT_EQ(read.cameras, cameras);
    }

    // The first argument is the configuration directory and wins only when it is an absolute path;
    // a null or relative one falls back to .config under the home directory. With neither there is
    // no path, and the result is empty.
    TEST(KeepFileText, PathFollowsXdg)
    {
        EXPECT_EQ(keep_file_path("/x/cfg", "/home/u"), "/x/cfg/varnolde/kept-settings");
        EXPECT_EQ(keep_file_path(nullptr, "/home/u"), "/home/u/.config/varnolde/kept-settings");
        EXPECT_EQ(keep_file_path("relative", "/home/u"), "/home/u/.config/varnolde/kept-settings");
        EXPECT_EQ(keep_file_path(nullptr, nullptr), "");
    }

    class KeepFileOnDisk : public testing::Test {
    protected:
        void SetUp() override
        {
            // The process id keeps test processes running side by side apart. The directory is
            // cleared but not made, so a test starts without it and the first store has to create
            // it.
            dir = testing::TempDir() + "keep-file-" + std::to_string(::getpid());
            std::filesystem::remove_all(dir);
            path = dir + "/varnolde/kept-settings";
        }
        // The mode is restored first because one test takes away the right to write in the
        // directory, and without that right its entries could not be removed. Where the directory
        // was never made, chmod fails and its result is ignored.
        void TearDown() override
        {
            ::chmod((dir + "/varnolde").c_str(), 0700);
            std::filesystem::remove_all(dir);
        }
        void put(const std::string& text)
        {
            std::filesystem::create_directories(dir + "/varnolde");
            // The stream is a temporary, so it is flushed and closed at the end of this statement
            // and the text is on disk before the test goes on.
            std::ofstream(path) << text;
        }
        // A file that cannot be opened gives an empty string, just as an empty file does.
        static std::string contents(const std::string& file)
        {
            std::ifstream in(file);
            std::stringstream text;
            text << in.rdbuf();
            return text.str();
        }
        std::string dir;
        std::string path;
    };

    const KeptSet focus_150 { { V4L2_CID_FOCUS_AUTO, 0 }, { V4L2_CID_FOCUS_ABSOLUTE, 150 } };

    TEST_F(KeepFileOnDisk, FirstKeepMakesThePrivateDirectoryAndTheFile)
    {
        const auto load = update_keep_file(path, "cam", focus_150);
        EXPECT_FALSE(load.sentence);
        EXPECT_EQ(read_keep_file(path).cameras, (KeptCameras { { "cam", focus_150 } }));
        struct stat status;
        ASSERT_EQ(::stat((dir + "/varnolde").c_str(), &status), 0);
        // st_mode carries the file type as well; the mask leaves the nine permission bits, and
        // 0700 gives them to the owner alone.
        EXPECT_EQ(status.st_mode & 0777, 0700u);
        // No temporary file is left beside it.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir + "/varnolde"),
                      std::filesystem::directory_iterator()),
            1);
    }

    TEST_F(KeepFileOnDisk, OtherCamerasAreKeptAndTheLastOneRemovesTheFile)
    {
        update_keep_file(path, "one", focus_150);
        update_keep_file(path, "two", KeptSet { { V4L2_CID_ZOOM_ABSOLUTE, 200 } });
        // An empty optional forgets that camera and must leave the other's entry as it was.
        update_keep_file(path, "one", std::nullopt);
        EXPECT_EQ(read_keep_file(path).cameras.count("two"), 1u);
        EXPECT_EQ(read_keep_file(path).cameras.count("one"), 0u);
        update_keep_file(path, "two", std::nullopt);
        // With no camera left the file itself has to go: one holding only its first line would
        // read as none, not as missing.
        EXPECT_EQ(read_keep_file(path).problem, KeepFileProblem::missing);
    }

    struct BadFileCase {
        const char* name;
        const char* says;
        // Runs when the varnolde directory exists but nothing is at path yet, and leaves the
        // unusable entry there.
        std::function<void(const std::string& dir, const std::string& path)> make;
    };

    // Takes the parameter from WithParamInterface because KeepFileOnDisk already derives from
    // testing::Test; TestWithParam would bring in that base a second time.
    class KeepFileBadTest : public KeepFileOnDisk,
                            public testing::WithParamInterface<BadFileCase> { };

    TEST_P(KeepFileBadTest, IsSetAsideWithOneSentenceAndNeverOverwritten)
    {
        std::filesystem::create_directories(dir + "/varnolde");
        GetParam().make(dir, path);
        // Root can read a file of mode 0, so there the case would not be unreadable at all.
        if (std::string(GetParam().name) == "unreadable" && ::access(path.c_str(), R_OK) == 0)
            GTEST_SKIP() << "running with rights that ignore permissions";
        // Read before the store, which moves the entry away. For the symbolic link, this read and
        // the later one both follow the link to its target.
        const std::string before = contents(path);

        const auto load = update_keep_file(path, "cam", focus_150);

        ASSERT_TRUE(load.sentence);
        EXPECT_NE(load.sentence->find(GetParam().says), std::string::npos) << *load.sentence;
        EXPECT_NE(load.sentence->find("set aside as " + path + ".set-aside"), std::string::npos)
            << *load.sentence;
        // The old file is there, unchanged, under its new name; the new one holds this camera.
        EXPECT_EQ(contents(path + ".set-aside"), before);
        EXPECT_EQ(read_keep_file(path).cameras, (KeptCameras { { "cam", focus_150 } }));
    }

    INSTANTIATE_TEST_SUITE_P(Files, KeepFileBadTest,
        testing::Values(BadFileCase { "corrupt", "is damaged",
                            [](const std::string&, const std::string& path) {
                                std::ofstream(path)
                                    << "varnolde-kept-settings 1\n[cam]\nfocus_absolute=\x01\n";
                            } },
            BadFileCase { "later_format", "was written by a later Varnolde",
                [](const std::string&, const std::string& path) {
                    std::ofstream(path) << "varnolde-kept-settings 7\n[cam]\nlens=1\n";
                } },
            BadFileCase { "symbolic_link", "is a symbolic link",
                [](const std::string& dir, const std::string& path) {
                    // The target is a valid file without cameras, so the refusal comes from the
                    // link and not from the text.
                    std::ofstream(dir + "/elsewhere") << "varnolde-kept-settings 1\n";
                    std::filesystem::create_symlink(dir + "/elsewhere", path);
                } },
            BadFileCase { "unreadable", "cannot be read",
                [](const std::string&, const std::string& path) {
                    // Valid text again: only the missing permission makes this file unusable.
                    std::ofstream(path) << "varnolde-kept-settings 1\n";
                    ::chmod(path.c_str(), 0);
                } },
            BadFileCase { "directory", "is not a plain file",
                [](const std::string&, const std::string& path) {
                    std::filesystem::create_directories(path);
                } }),
        [](const auto& info) { return std::string(info.param.name); });

    // Setting the link aside must move the link itself, and the new file must not be written
    // through it into the target.
    TEST_F(KeepFileOnDisk, ASymbolicLinksTargetIsNeverWritten)
    {
        std::filesystem::create_directories(dir + "/varnolde");
        std::ofstream(dir + "/target") << "not ours\n";
        std::filesystem::create_symlink(dir + "/target", path);
        update_keep_file(path, "cam", focus_150);
        EXPECT_EQ(contents(dir + "/target"), "not ours\n");
    }

    TEST_F(KeepFileOnDisk, AFileThatCannotBeSetAsideIsLeftAlone)
    {
        put("garbage\n");
        ::chmod((dir + "/varnolde").c_str(), 0500); // no renames in the directory
        // Root can write despite mode 0500, so the rename would succeed and there would be nothing
        // to test.
        if (::access((dir + "/varnolde").c_str(), W_OK) == 0)
            GTEST_SKIP() << "running with rights that ignore permissions";
        const auto load = update_keep_file(path, "cam", focus_150);
        ASSERT_TRUE(load.sentence);
        EXPECT_NE(load.sentence->find("could not be set aside"), std::string::npos);
        // The caller learns that the old file still holds the path; the new settings are not
        // stored over it.
        EXPECT_TRUE(load.left_in_place);
        EXPECT_EQ(contents(path), "garbage\n");
    }

    TEST_F(KeepFileOnDisk, ASecondSetAsideTakesTheNextName)
    {
        put("garbage\n");
        // Loading alone sets a bad file aside, with no store needed. That frees the path for the
        // second bad file, which then finds the first name taken and gets the suffix -2.
        load_keep_file(path);
        put("more garbage\n");
        const auto load = load_keep_file(path);
        ASSERT_TRUE(load.sentence);
        EXPECT_EQ(contents(path + ".set-aside"), "garbage\n");
        EXPECT_EQ(contents(path + ".set-aside-2"), "more garbage\n");
    }

}
}
