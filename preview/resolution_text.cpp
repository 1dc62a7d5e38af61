/*
 * Cuts the text at its single "x" and parses each side strictly into an int; if either side fails,
 * both are dropped for the fallback size.
 */
#include "preview/resolution_text.h"

#include <charconv>
#include <optional>

namespace varnolde {

namespace {

    const cv::Size fallback_size { 1920, 1080 };

    // A fixed set, so the locale plays no part and negative char values are harmless, unlike with
    // std::isspace.
    bool is_blank(char c)
    {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    }

    std::optional<int> decimal_integer(std::string_view text)
    {
        while (!text.empty() && is_blank(text.front()))
            text.remove_prefix(1);
        while (!text.empty() && is_blank(text.back()))
            text.remove_suffix(1);
        // One sign at most: from_chars takes a '-' itself, so a '+' must not precede one.
        const bool plus = !text.empty() && text.front() == '+';
        if (plus)
            text.remove_prefix(1);
        if (text.empty() || text.front() == '+' || (plus && text.front() == '-'))
            return std::nullopt;
        int value = 0;
        const char* last = text.data() + text.size();
        const auto [end, error] = std::from_chars(text.data(), last, value);
        // A number too large for int sets the error, and leftover characters, as in "12a", leave
        // end short of last: both are refused.
        if (error != std::errc() || end != last)
            return std::nullopt;
        return value;
    }

}

cv::Size requested_frame_size(std::string_view text)
{
    const auto x = text.find('x');
    if (x == std::string_view::npos || text.find('x', x + 1) != std::string_view::npos)
        return fallback_size;
    const auto width = decimal_integer(text.substr(0, x));
    const auto height = decimal_integer(text.substr(x + 1));
    if (!width || !height)
        return fallback_size;
    // The range is not checked here: "-5x0" comes back as -5 by 0.
    return { *width, *height };
}

}
