/*
 * Extracts the leading integer of a combo text, checking its characters before Qt converts them.
 */
#include "camera/entry_index.h"

namespace varnolde {

std::optional<int> camera_entry_index(const QString& text)
{
    const QString head = text.section(QLatin1Char(':'), 0, 0).trimmed();
    if (head.isEmpty())
        return std::nullopt;
    // 1 when a sign leads, else 0: the position of the first digit.
    const int digits_from = (head.front() == QLatin1Char('+') || head.front() == QLatin1Char('-'));
    if (head.size() == digits_from)
        return std::nullopt;
    for (qsizetype i = digits_from; i < head.size(); ++i)
        if (head[i] < QLatin1Char('0') || head[i] > QLatin1Char('9'))
            return std::nullopt;
    bool ok = false;
    const int index = head.toInt(&ok, 10);
    // Only digits are left here, so this means a number outside int's range.
    if (!ok)
        return std::nullopt;
    return index;
}

}
