#pragma once

#include <optional>
#include <string_view>

namespace varnolde {

// Reads the focus box's text as an integer. Accepted: an optional sign, digits, and an optional
// decimal fraction truncated toward zero ("12.7" gives 12, "-3.5" gives -3, ".5" gives 0), with
// leading zeros and surrounding blanks allowed. Everything else (empty text, a lone sign,
// letters, exponents, several dots, a number outside the range of int) cannot be read.
std::optional<int> parse_focus_text(std::string_view text);

}
