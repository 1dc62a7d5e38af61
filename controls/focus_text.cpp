/*
 * Reads a number by narrowing a view from both ends past blanks, taking one sign, then walking the
 * digits and fraction once. The text counts only if that walk reaches its end.
 */
#include "controls/focus_text.h"

#include <climits>
#include <cstdint>

namespace varnolde {

namespace {

    bool is_blank(char c)
    {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    }
    bool is_digit(char c) { return c >= '0' && c <= '9'; }

}

std::optional<int> parse_focus_text(std::string_view text)
{
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);

    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }

    std::size_t i = 0;
    std::int64_t magnitude = 0;
    std::size_t whole_digits = 0;
    for (; i < text.size() && is_digit(text[i]); ++i, ++whole_digits) {
        magnitude = magnitude * 10 + (text[i] - '0');
        // Checked at each digit so that long input cannot overflow the sum. One above INT_MAX
        // passes here because "-2147483648" is valid; the range check below refuses it without the
        // minus.
        if (magnitude > static_cast<std::int64_t>(INT_MAX) + 1)
            return std::nullopt;
    }
    std::size_t fraction_digits = 0;
    if (i < text.size() && text[i] == '.') {
        // Fraction digits are counted but not used, which truncates toward zero.
        for (++i; i < text.size() && is_digit(text[i]); ++i)
            ++fraction_digits;
    }
    if (i != text.size() || whole_digits + fraction_digits == 0)
        return std::nullopt;

    const std::int64_t value = negative ? -magnitude : magnitude;
    if (value > INT_MAX || value < INT_MIN)
        return std::nullopt;
    return static_cast<int>(value);
}

}
