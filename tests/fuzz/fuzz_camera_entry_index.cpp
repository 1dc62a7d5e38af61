// A camera combo entry's text ("{index}: {name}"): the device names come from the system and the
// box's text from the user, so any UTF-8 (or broken UTF-8) can reach the index reader.
#include "camera/entry_index.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

namespace {

// An independent reading: the part before the first ':' with white space trimmed, at most one
// sign, then ASCII digits that fit an int.
std::optional<int> reference(const QString& text)
{
    const qsizetype colon = text.indexOf(QLatin1Char(':'));
    const QString head = (colon < 0 ? text : text.left(colon)).trimmed();
    qsizetype i = 0;
    bool negative = false;
    if (i < head.size() && (head[i] == QLatin1Char('+') || head[i] == QLatin1Char('-')))
        negative = head[i++] == QLatin1Char('-');
    if (i == head.size())
        return std::nullopt;
    long long value = 0;
    for (; i < head.size(); ++i) {
        const char16_t c = head[i].unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        value = value * 10 + (c - u'0');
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
    const QString text
        = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    if (varnolde::camera_entry_index(text) != reference(text))
        std::abort();
    return 0;
}
