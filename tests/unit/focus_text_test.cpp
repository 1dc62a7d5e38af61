/*
 * Runs parse_focus_text over a table of typed texts and compares each result with the integer
 * expected, or with no value where the text must be refused. Fractions are cut toward zero, so
 * "-3.5" gives -3 where rounding down would give -4.
 */
#include "controls/focus_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace varnolde {
namespace {

    struct FocusTextCase {
        // Becomes the last part of the test's name, so it must be unique in the table and hold
        // only letters, digits and underscores, as GoogleTest requires.
        const char* name;
        std::string text;
        // Empty means the text is refused, which differs from a parsed 0: "-0.5" expects 0, "-"
        // expects nullopt.
        std::optional<int> expected;
    };

    class FocusTextTest : public testing::TestWithParam<FocusTextCase> { };

    TEST_P(FocusTextTest, ReadsTheBoxAsTheUserMeantIt)
    {
        EXPECT_EQ(parse_focus_text(GetParam().text), GetParam().expected)
            << "text: \"" << GetParam().text << "\"";
    }

    // int_min is written -2147483647 - 1 because 2147483648 does not fit a 32-bit int, so negating
    // that literal would give a wider type.
    INSTANTIATE_TEST_SUITE_P(Texts, FocusTextTest,
        testing::Values(FocusTextCase { "whole_number", "200", 200 },
            FocusTextCase { "negative", "-20", -20 },
            FocusTextCase { "fraction_truncated", "12.7", 12 },
            FocusTextCase { "negative_fraction_toward_zero", "-3.5", -3 },
            FocusTextCase { "small_negative_fraction_is_zero", "-0.5", 0 },
            FocusTextCase { "leading_dot", ".5", 0 }, FocusTextCase { "trailing_dot", "12.", 12 },
            FocusTextCase { "leading_zeros", "007", 7 }, FocusTextCase { "plus_sign", "+15", 15 },
            FocusTextCase { "surrounding_blanks", "  42 ", 42 },
            FocusTextCase { "int_max", "2147483647", 2147483647 },
            FocusTextCase { "int_min", "-2147483648", -2147483647 - 1 },
            FocusTextCase { "too_large", "2147483648", std::nullopt },
            FocusTextCase { "far_too_large", "99999999999999999999999", std::nullopt },
            FocusTextCase { "empty", "", std::nullopt },
            FocusTextCase { "lone_minus", "-", std::nullopt },
            FocusTextCase { "lone_dot", ".", std::nullopt },
            FocusTextCase { "letters", "abc", std::nullopt },
            FocusTextCase { "exponent", "1e3", std::nullopt },
            FocusTextCase { "two_dots", "1.2.3", std::nullopt },
            FocusTextCase { "inner_blank", "1 2", std::nullopt },
            FocusTextCase { "trailing_letters", "12px", std::nullopt },
            FocusTextCase { "hex", "0x10", std::nullopt }),
        [](const auto& info) { return std::string(info.param.name); });

}
}
