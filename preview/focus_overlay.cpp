#include "preview/focus_overlay.h"

#include <charconv>

namespace varnolde {

namespace {

    void append_number(std::string& out, std::int64_t value)
    {
        char digits[24];
        const auto result = std::to_chars(digits, digits + sizeof digits, value);
        out.append(digits, result.ptr);
    }

}

void compose_focus_text(std::string& out, const FocusReading& reading)
{
    out.assign("Focus: ");
    if (reading.autofocus) {
        out.append("Auto");
        return;
    }
    if (reading.fixed) {
        out.append("fixed");
        return;
    }
    if (reading.value)
        append_number(out, *reading.value);
    else
        out.push_back('?');
    out.append(" (");
    append_number(out, reading.min);
    out.push_back('-');
    append_number(out, reading.max);
    out.push_back(')');
}

std::string focus_overlay_text(const FocusReading& reading)
{
    std::string text;
    compose_focus_text(text, reading);
    return text;
}

}
