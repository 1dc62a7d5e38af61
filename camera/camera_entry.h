#pragma once

#include <optional>
#include <string>

namespace varnolde {

// The capture index of a camera combo entry "{index}: {name}": the decimal integer before the
// first ":" (the whole text when it has none). Nothing when that part is not such an integer.
std::optional<int> camera_entry_index(const std::string& text);

}
