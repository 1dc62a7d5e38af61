/*
 * Narrows a view of the text to the part before the colon, without blanks and without one leading
 * plus sign, which from_chars does not accept, then requires the number to fill all that is left.
 */
#include "camera/camera_entry.h"

#include <charconv>

namespace varnolde {

std::optional<int> camera_entry_index(const std::string& text)
{
    std::string_view part(text);
    part = part.substr(0, part.find(':'));
    const auto first = part.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return std::nullopt;
    part = part.substr(first, part.find_last_not_of(" \t") - first + 1);
    if (!part.empty() && part.front() == '+')
        part.remove_prefix(1);
    int value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (error != std::errc() || end != part.data() + part.size() || part.empty())
        return std::nullopt;
    return value;
}

}
