/*
 * Checks where the program looks for a picture file, against small folder trees built on disk.
 * Each case gets a fresh temporary root, fills it with the folders and files of its row, asks for
 * the picture from the program's folder and compares the path. A last test calls the variant that
 * takes no folder and checks only the form of its result.
 */
#include "app/resource_path.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace varnolde {
namespace {

    namespace fs = std::filesystem;

    struct ResourceCase {
        const char* name;
        std::string program_dir; // relative to a fresh temporary folder
        std::vector<std::string> files; // files that exist, relative to the same folder
        std::vector<std::string> folders; // folders that exist there
        std::string expected; // relative to the same folder
    };

    class ResourcePathTest : public testing::TestWithParam<ResourceCase> {
    protected:
        void SetUp() override
        {
            // The case name and the process id keep test processes that run at the same time out
            // of each other's folders; remove_all then clears what an earlier run with the same id
            // may have left.
            root_ = fs::temp_directory_path()
                / ("varnolde_resource_" + std::string(GetParam().name) + "_"
                    + std::to_string(::getpid()));
            fs::remove_all(root_);
            fs::create_directories(root_ / GetParam().program_dir);
        }
        void TearDown() override { fs::remove_all(root_); }

        fs::path root_;
    };

    TEST_P(ResourcePathTest, FindsThePictureWhereTheProgramKeepsIt)
    {
        const auto& c = GetParam();
        for (const auto& folder : c.folders)
            fs::create_directories(root_ / folder);
        for (const auto& file : c.files) {
            fs::create_directories((root_ / file).parent_path());
            // The temporary stream closes at the end of this statement, so the file is complete on
            // disk before the lookup.
            std::ofstream(root_ / file) << "picture";
        }
        // Paths compare by their text, element by element, so the result has to come back without
        // "..": usr/bin/../share/varnolde/numpad2.jpg would not equal
        // usr/share/varnolde/numpad2.jpg.
        EXPECT_EQ(resource_path_in(root_ / c.program_dir, "numpad2.jpg"),
            (root_ / c.expected).lexically_normal());
    }

    // The share folder is found relative to the program, so opt/v/bin leads to opt/v/share even
    // when usr/share holds the picture too.
    INSTANTIATE_TEST_SUITE_P(Layouts, ResourcePathTest,
        testing::Values(ResourceCase { "build_tree_beside_the_program", "build",
                            { "build/numpad2.jpg" }, {}, "build/numpad2.jpg" },
            ResourceCase { "installed_under_share", "usr/bin", { "usr/share/varnolde/numpad2.jpg" },
                {}, "usr/share/varnolde/numpad2.jpg" },
            ResourceCase { "installed_to_another_prefix", "opt/v/bin",
                { "opt/v/share/varnolde/numpad2.jpg", "usr/share/varnolde/numpad2.jpg" }, {},
                "opt/v/share/varnolde/numpad2.jpg" },
            ResourceCase { "beside_the_program_wins_over_share", "usr/bin",
                { "usr/bin/numpad2.jpg", "usr/share/varnolde/numpad2.jpg" }, {},
                "usr/bin/numpad2.jpg" },
            ResourceCase { "missing_everywhere_names_the_place_beside_the_program", "usr/bin", {},
                {}, "usr/bin/numpad2.jpg" },
            ResourceCase { "a_folder_of_that_name_is_no_picture", "usr/bin",
                { "usr/share/varnolde/numpad2.jpg" }, { "usr/bin/numpad2.jpg" },
                "usr/share/varnolde/numpad2.jpg" },
            ResourceCase { "other_programs_share_folder_is_not_ours", "usr/bin",
                { "usr/share/numpad2.jpg", "usr/share/other/numpad2.jpg" }, {},
                "usr/bin/numpad2.jpg" }),
        [](const testing::TestParamInfo<ResourceCase>& info) {
            return std::string(info.param.name);
        });

    TEST(ResourcePath, JoinsTheNameOntoAnAbsoluteFolder)
    {
        const fs::path path = _resource_path("numpad2.jpg");
        EXPECT_TRUE(path.is_absolute()) << path;
        EXPECT_EQ(path.filename(), "numpad2.jpg");
    }

}
}
