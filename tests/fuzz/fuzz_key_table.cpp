// The key table given any key press: an arbitrary native keysym, Qt key, modifiers and text go
// through the keysym naming, and arbitrary keysym names and characters through the table.
#include "input/key_names.h"
#include "input/key_table.h"

#include <QKeyEvent>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace {

// Rows are matched in order, so "no command" ranks after every command.
int rank(std::optional<varnolde::KeyCommand> command)
{
    return command ? static_cast<int>(*command) : 1000;
}

std::uint32_t take32(const std::uint8_t*& data, std::size_t& size)
{
    std::uint32_t value = 0;
    const std::size_t n = size < 4 ? size : 4;
    std::memcpy(&value, data, n);
    data += n;
    size -= n;
    return value;
}

// A row holds when its keysym test or its character test holds and the first row that holds
// wins: the command for both is the earlier of the command for each alone.
void check_table(const varnolde::KeyEvent& key)
{
    const auto both = varnolde::command_for_key(key);
    const auto by_keysym = varnolde::command_for_key({ key.keysym, {} });
    const auto by_character = varnolde::command_for_key({ {}, key.character });
    if (rank(both) != std::min(rank(by_keysym), rank(by_character)))
        std::abort();
    if (key.keysym == "Escape" && both != varnolde::KeyCommand::stop)
        std::abort();
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The table alone: the bytes up to the first NUL are the keysym name, the rest the character.
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const auto nul = all.find('\0');
    check_table({ std::string(all.substr(0, nul)),
        nul == std::string_view::npos ? std::string() : std::string(all.substr(nul + 1)) });

    // A whole key press: native keysym, Qt key, modifiers, then the text as UTF-8.
    const std::uint32_t native = take32(data, size);
    const std::uint32_t qt_key = take32(data, size);
    const std::uint32_t modifiers = take32(data, size) & 0xfe000000u;
    const QString text
        = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QKeyEvent event(QEvent::KeyPress, static_cast<int>(qt_key & 0x7fffffffu),
        Qt::KeyboardModifiers::fromInt(static_cast<int>(modifiers)), 0, native, 0, text);
    const varnolde::KeyEvent key = varnolde::key_event_from_qt(event);
    if (key.keysym.size() >= 64 || key.keysym.find('\0') != std::string::npos)
        std::abort();
    // The character is empty or exactly one printable character, as typed.
    if (!key.character.empty() && QString::fromStdString(key.character).toUcs4().size() != 1)
        std::abort();
    check_table(key);
    return 0;
}
