// The resolution box's text: any bytes a user or a probe list can put there.
#include "preview/resolution_text.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

bool blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// An independent reading of one side: blanks around it, at most one sign, then decimal digits
// that fit an int.
std::optional<int> side(std::string_view text)
{
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    long long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > 2147483648LL)
            return std::nullopt;
    }
    value = negative ? -value : value;
    if (value > 2147483647LL)
        return std::nullopt;
    return static_cast<int>(value);
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const cv::Size got = varnolde::requested_frame_size(text);
    int width = 1920;
    int height = 1080;
    const auto x = text.find('x');
    if (x != std::string_view::npos && text.find('x', x + 1) == std::string_view::npos) {
        const auto w = side(text.substr(0, x));
        const auto h = side(text.substr(x + 1));
        if (w && h) {
            width = *w;
            height = *h;
        }
    }
    if (got.width != width || got.height != height)
        std::abort();
    return 0;
}
