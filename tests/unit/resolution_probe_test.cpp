/*
 * Checks three pieces of camera code with plain values and no device: which read-back sizes count
 * as an answer to a resolution request, the order of the size lists, and how an index is read from
 * a camera entry. Two tables of cases feed parameterised tests, and std::nullopt in a row stands
 * for a refusal. The lists are compared with one exact sequence, so a reordering fails as surely
 * as a missing entry.
 */
#include "camera/entry_index.h"
#include "camera/resolution_probe.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <ostream>
#include <string>

namespace varnolde {
namespace {

    struct AcceptCase {
        const char* name;
        Resolution requested;
        double read_width;
        double read_height;
        std::optional<std::string> expected;
    };

    // GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
    // the type; a failure then shows the case name.
    void PrintTo(const AcceptCase& c, std::ostream* os) { *os << c.name; }

    class AcceptedResolutionTest : public testing::TestWithParam<AcceptCase> { };

    TEST_P(AcceptedResolutionTest, NamesTheSizeReadBackWhenItIsCloseEnough)
    {
        const auto& c = GetParam();
        EXPECT_EQ(accepted_resolution(c.requested, c.read_width, c.read_height), c.expected);
    }

    constexpr double nan = std::numeric_limits<double>::quiet_NaN();

    // A side may fall short by up to 16: 1080 - 1064 = 16 passes and 1080 - 1063 = 17 does not,
    // with the same limit for the width. The names become part of the test names, so they must be
    // unique and hold only letters, digits and underscores.
    INSTANTIATE_TEST_SUITE_P(ReadBacks, AcceptedResolutionTest,
        testing::Values(AcceptCase { "honoured", { 1920, 1080 }, 1920.0, 1080.0, "1920x1080" },
            AcceptCase { "height_1064_accepted", { 1920, 1080 }, 1920.0, 1064.0, "1920x1064" },
            AcceptCase { "height_1063_refused", { 1920, 1080 }, 1920.0, 1063.0, std::nullopt },
            AcceptCase { "width_1904_accepted", { 1920, 1080 }, 1904.0, 1080.0, "1904x1080" },
            AcceptCase { "width_1903_refused", { 1920, 1080 }, 1903.0, 1080.0, std::nullopt },
            AcceptCase { "delivers_1920x1072", { 1920, 1080 }, 1920.0, 1072.0, "1920x1072" },
            AcceptCase {
                "larger_than_asked_names_what_was_read", { 1280, 720 }, 1280.0, 960.0, "1280x960" },
            AcceptCase { "stays_smaller", { 1280, 720 }, 640.0, 480.0, std::nullopt },
            AcceptCase {
                "1024x768_answered_with_1280x720", { 1024, 768 }, 1280.0, 720.0, std::nullopt },
            AcceptCase { "fraction_truncated", { 640, 480 }, 640.9, 480.2, "640x480" },
            AcceptCase { "unopened_reads_zero", { 640, 480 }, 0.0, 0.0, std::nullopt },
            AcceptCase { "not_a_number", { 640, 480 }, nan, 480.0, std::nullopt },
            AcceptCase { "beyond_int", { 640, 480 }, 1e12, 480.0, std::nullopt }),
        [](const auto& info) { return std::string(info.param.name); });

    TEST(CommonResolutions, AreProbedInTheirFixedOrder)
    {
        std::vector<std::string> order;
        for (const auto& size : common_resolutions())
            order.push_back(std::to_string(size.width) + "x" + std::to_string(size.height));
        EXPECT_EQ(order,
            (std::vector<std::string> {
                "1920x1080", "1280x720", "640x480", "3840x2160", "1024x768" }));
        // This list runs from small to large, unlike the probe order above, and the single
        // fallback is its middle entry.
        EXPECT_EQ(fallback_resolutions(),
            (std::vector<std::string> { "640x480", "1280x720", "1920x1080" }));
        EXPECT_EQ(std::string(fallback_resolution), "1280x720");
    }

    struct EntryCase {
        const char* name;
        std::string text;
        std::optional<int> expected;
    };

    void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

    class CameraEntryTest : public testing::TestWithParam<EntryCase> { };

    TEST_P(CameraEntryTest, ReadsTheIndexBeforeTheFirstColon)
    {
        EXPECT_EQ(camera_entry_index(QString::fromStdString(GetParam().text)), GetParam().expected);
    }

    // Blanks around the number are dropped, but the rest has to be a whole int: 99999999999
    // exceeds 2147483647 and gives no index. An entry with no colon is read whole.
    INSTANTIATE_TEST_SUITE_P(Entries, CameraEntryTest,
        testing::Values(EntryCase { "named", "2: Cam B", 2 },
            EntryCase { "default", "0: Default", 0 },
            EntryCase { "name_with_colons", "3: USB: Cam: HD", 3 },
            EntryCase { "no_colon", "7", 7 }, EntryCase { "blanks_around", " 4 : Cam", 4 },
            EntryCase { "not_a_number", "abc: Cam", std::nullopt },
            EntryCase { "empty_before_colon", ": Cam", std::nullopt },
            EntryCase { "fraction", "1.5: Cam", std::nullopt },
            EntryCase { "digits_then_letters", "12abc: Cam", std::nullopt },
            EntryCase { "beyond_int", "99999999999: Cam", std::nullopt }),
        [](const auto& info) { return std::string(info.param.name); });

}
}
