#include "input/key_table.h"

#include <array>

namespace varnolde {

namespace {

    // Up to three names; the empty ones are unused slots and match nothing.
    using Names = std::array<std::string_view, 3>;

    // One row of the key table. A test with no names never holds.
    struct KeyRow {
        KeyCommand command;
        Names keysyms; // compared exactly
        Names folded_keysyms; // compared with the keysym name folded to lower case
        std::string_view arrow; // compared with the arrow mapping; empty: not tested
        Names characters; // compared exactly
        Names folded_characters; // compared with the character folded to lower case
    };

    // The rows in order; the first that holds wins.
    const std::array<KeyRow, 22> key_rows { {
        { KeyCommand::stop, { "Escape" }, {}, {}, {}, {} },
        { KeyCommand::toggle_mirror, { "Return", "KP_Enter" }, {}, {}, {}, {} },
        { KeyCommand::focus_up, { "KP_Decimal" }, { "d" }, {}, { "." }, {} },
        { KeyCommand::focus_down, { "KP_0" }, { "a" }, {}, { "0" }, {} },
        { KeyCommand::tilt_up, { "8", "KP_8", "KP_Up" }, {}, {}, {}, {} },
        { KeyCommand::tilt_down, { "2", "KP_2", "KP_Down" }, {}, {}, {}, {} },
        { KeyCommand::zoom_in, { "plus" }, {}, {}, { "+" }, {} },
        { KeyCommand::zoom_out, { "minus" }, {}, {}, { "-" }, {} },
        { KeyCommand::auto_focus_and_exposure, { "5", "KP_5" }, { "f" }, {}, {}, { "f" } },
        { KeyCommand::pan_left, {}, {}, "KP_4", { "4" }, {} },
        { KeyCommand::pan_right, {}, {}, "KP_6", { "6" }, {} },
        { KeyCommand::exposure_up, { "asterisk" }, {}, {}, { "*" }, {} },
        { KeyCommand::exposure_down, { "slash" }, {}, {}, { "/" }, {} },
        { KeyCommand::find_max_focus, {}, { "m" }, {}, {}, { "m" } },
        { KeyCommand::toggle_record, {}, { "r" }, {}, {}, { "r" } },
        // Added after the last row, on letters no earlier row tests: every key that matched a
        // row before still matches the same one.
        { KeyCommand::best_focus, {}, { "b" }, {}, {}, { "b" } },
        { KeyCommand::toggle_peaking, {}, { "p" }, {}, {}, { "p" } },
        { KeyCommand::toggle_magnifier, {}, { "l" }, {}, {}, { "l" } },
        { KeyCommand::white_balance_up, {}, { "w" }, {}, {}, { "w" } },
        { KeyCommand::white_balance_down, {}, { "q" }, {}, {}, { "q" } },
        { KeyCommand::toggle_keep, {}, { "k" }, {}, {}, { "k" } },
        { KeyCommand::toggle_actual_size, {}, { "s" }, {}, {}, { "s" } },
    } };

    // Keysym names are ASCII; a character is one UTF-8 encoded character, of which only ASCII
    // letters fold onto the letters the table compares with.
    std::string fold(std::string_view text)
    {
        std::string folded(text);
        for (char& c : folded)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        return folded;
    }

    bool any_of(const Names& names, std::string_view value)
    {
        for (const auto name : names)
            if (!name.empty() && name == value)
                return true;
        return false;
    }

}

std::string_view arrow_mapping(std::string_view keysym)
{
    if (keysym == "Left" || keysym == "KP_Left" || keysym == "KP_4")
        return "KP_4";
    if (keysym == "Right" || keysym == "KP_Right" || keysym == "KP_6")
        return "KP_6";
    return {};
}

std::optional<KeyCommand> command_for_key(const KeyEvent& key)
{
    const std::string_view arrow = arrow_mapping(key.keysym);
    const std::string folded_keysym = fold(key.keysym);
    const std::string folded_character = fold(key.character);
    for (const auto& row : key_rows) {
        const bool keysym_holds = any_of(row.keysyms, key.keysym)
            || any_of(row.folded_keysyms, folded_keysym)
            || (!row.arrow.empty() && row.arrow == arrow);
        const bool character_holds = any_of(row.characters, key.character)
            || any_of(row.folded_characters, folded_character);
        if (keysym_holds || character_holds)
            return row.command;
    }
    return std::nullopt;
}

}
