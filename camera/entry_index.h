#pragma once

#include <QString>

#include <optional>

namespace varnolde {

// The capture index of a camera combo entry ("{index}: {name}"): the decimal integer before the
// first ":", or the whole text when it has none. Nothing when that part is not a decimal integer
// (blanks around it and a sign are allowed, as for any typed integer).
std::optional<int> camera_entry_index(const QString& text);

}
