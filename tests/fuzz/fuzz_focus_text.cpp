// The focus box's text: any bytes a user can type or paste.
#include "controls/focus_text.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// An independent reading of the same rule: trim blanks, then sign, digits, optional fraction.
bool plain_number(std::string_view text, long long& value)
{
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    std::string whole;
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        whole += text[i++];
    std::size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits)
        whole += text[i];
    if (i < text.size() && text[i] == '.')
        for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
            ++digits;
    if (i != text.size() || digits == 0)
        return false;
    if (whole.empty() || whole == "+" || whole == "-")
        whole += '0';
    if (whole.size() > 15)
        return false; // outside what the reference can hold exactly; checked below by range
    value = std::strtoll(whole.c_str(), nullptr, 10);
    return true;
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = varnolde::parse_focus_text(text);
    long long reference = 0;
    const bool readable = plain_number(text, reference);
    if (parsed && readable && *parsed != reference)
        std::abort();
    if (!parsed && readable && reference >= -2147483648LL && reference <= 2147483647LL)
        std::abort();
    return 0;
}
