/*
 * Checks which command a key runs, given its X11 name and the character it types. Each case builds
 * a KeyEvent from the two strings, passes it to command_for_key and compares the optional command
 * that comes back, where an empty result means that the key does nothing. The first tables leave
 * one of the strings empty to test each way of matching on its own; the later ones pair them as a
 * real keyboard would. A last test calls arrow_mapping directly, which turns the left and right
 * arrow names into keypad digit names.
 */
#include "input/key_table.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace varnolde {
namespace {

    using enum KeyCommand;

    // One key and the command it must run. Leaving keysym or character empty shows which of the
    // two a row depends on. For example, keysym "8" alone tilts up, while character "8" alone does
    // nothing, so the tilt hangs on the key's name.
    struct KeyCase {
        // Used as the test's name suffix: letters, digits and underscores only, and unique within
        // one table.
        const char* name;
        // Compared as a whole name, so "dead_grave" doesn't count as "d" and "Prior" doesn't count
        // as "p". Letter rows take both cases, as "d" and "D" show, but longer names must match
        // exactly: "escape" and "RETURN" run nothing.
        const char* keysym;
        // Some commands are reached by character, which covers keys whose names differ but which
        // type the same sign: "+" zooms in whether it comes from plus or KP_Add. It doesn't work
        // for every row: "D", "A", "8", "2" and "5" as characters alone match nothing.
        const char* character;
        // std::nullopt says that the key must run no command. That is a result to be checked like
        // the others, not a case left open.
        std::optional<KeyCommand> expected;
    };

    // Needs no setup or shared state: a case is fully described by its parameter, so the rows can
    // run in any order or alone.
    class KeyTableTest : public testing::TestWithParam<KeyCase> { };

    // The single body behind all the tables below. It checks in two stages, first whether there is
    // a command at all and then which one, so that neither optional is read while empty.
    TEST_P(KeyTableTest, KeyRunsItsRow)
    {
        const auto& c = GetParam();
        // The keysym goes first and the character second. Both are strings, so swapping them would
        // still compile, and the symptom would be odd: the "4" that must pan by its character
        // would be looked up as a name and match nothing.
        const auto command = command_for_key(KeyEvent { c.keysym, c.character });
        // Has to be an ASSERT: if a command came back where none was expected, going on would
        // dereference the empty c.expected below. The message quotes both strings so that an empty
        // one is still visible in the output.
        ASSERT_EQ(command.has_value(), c.expected.has_value())
            << "keysym \"" << c.keysym << "\" character \"" << c.character << "\"";
        // Both optionals agree by now, so testing one is enough. When both are empty the case has
        // passed and there is nothing left to compare.
        if (command) {
            // The casts make a mismatch print as two enumerator numbers, without needing a stream
            // operator for KeyCommand. To read a failure, count through the enum's declaration.
            EXPECT_EQ(static_cast<int>(*command), static_cast<int>(*c.expected))
                << "keysym \"" << c.keysym << "\" character \"" << c.character << "\"";
        }
    }

    // Passed to each table in place of GoogleTest's running index, so inserting a row in the
    // middle doesn't rename the tests after it.
    std::string case_name(const testing::TestParamInfo<KeyCase>& info) { return info.param.name; }

    // Every row by its keysym test and by its character test alone.
    INSTANTIATE_TEST_SUITE_P(Rows, KeyTableTest,
        testing::Values(KeyCase { "escape_stops", "Escape", "", stop },
            KeyCase { "return_mirrors", "Return", "", toggle_mirror },
            KeyCase { "kp_enter_mirrors", "KP_Enter", "", toggle_mirror },
            KeyCase { "d_focus_up", "d", "", focus_up },
            KeyCase { "upper_d_keysym_focus_up", "D", "", focus_up },
            KeyCase { "kp_decimal_focus_up_whatever_it_types", "KP_Decimal", ",", focus_up },
            KeyCase { "dot_character_focus_up", "", ".", focus_up },
            KeyCase { "a_focus_down", "a", "", focus_down },
            KeyCase { "upper_a_keysym_focus_down", "A", "", focus_down },
            KeyCase { "kp_0_focus_down", "KP_0", "", focus_down },
            KeyCase { "zero_character_focus_down", "", "0", focus_down },
            KeyCase { "eight_keysym_tilts_up", "8", "", tilt_up },
            KeyCase { "kp_8_tilts_up", "KP_8", "", tilt_up },
            KeyCase { "kp_up_tilts_up", "KP_Up", "", tilt_up },
            KeyCase { "two_keysym_tilts_down", "2", "", tilt_down },
            KeyCase { "kp_2_tilts_down", "KP_2", "", tilt_down },
            KeyCase { "kp_down_tilts_down", "KP_Down", "", tilt_down },
            KeyCase { "plus_keysym_zooms_in", "plus", "", zoom_in },
            KeyCase { "plus_character_zooms_in", "", "+", zoom_in },
            KeyCase { "minus_keysym_zooms_out", "minus", "", zoom_out },
            KeyCase { "minus_character_zooms_out", "", "-", zoom_out },
            KeyCase { "five_keysym_automatic", "5", "", auto_focus_and_exposure },
            KeyCase { "kp_5_automatic", "KP_5", "", auto_focus_and_exposure },
            KeyCase { "f_keysym_automatic", "f", "", auto_focus_and_exposure },
            KeyCase { "upper_f_keysym_automatic", "F", "", auto_focus_and_exposure },
            KeyCase { "upper_f_character_automatic", "", "F", auto_focus_and_exposure },
            KeyCase { "left_pans_left", "Left", "", pan_left },
            KeyCase { "kp_left_pans_left", "KP_Left", "", pan_left },
            KeyCase { "kp_4_pans_left", "KP_4", "", pan_left },
            KeyCase { "four_character_pans_left", "", "4", pan_left },
            KeyCase { "right_pans_right", "Right", "", pan_right },
            KeyCase { "kp_right_pans_right", "KP_Right", "", pan_right },
            KeyCase { "kp_6_pans_right", "KP_6", "", pan_right },
            KeyCase { "six_character_pans_right", "", "6", pan_right },
            KeyCase { "asterisk_keysym_exposure_up", "asterisk", "", exposure_up },
            KeyCase { "asterisk_character_exposure_up", "", "*", exposure_up },
            KeyCase { "slash_keysym_exposure_down", "slash", "", exposure_down },
            KeyCase { "slash_character_exposure_down", "", "/", exposure_down },
            KeyCase { "m_keysym_find_max", "m", "", find_max_focus },
            KeyCase { "upper_m_character_find_max", "", "M", find_max_focus },
            KeyCase { "r_keysym_records", "r", "", toggle_record },
            KeyCase { "upper_r_character_records", "", "R", toggle_record },
            KeyCase { "b_keysym_best_focus", "b", "", best_focus },
            KeyCase { "upper_b_keysym_best_focus", "B", "", best_focus },
            KeyCase { "upper_b_character_best_focus", "", "B", best_focus },
            KeyCase { "p_keysym_peaking", "p", "", toggle_peaking },
            KeyCase { "upper_p_keysym_peaking", "P", "", toggle_peaking },
            KeyCase { "upper_p_character_peaking", "", "P", toggle_peaking },
            KeyCase { "l_keysym_magnifier", "l", "", toggle_magnifier },
            KeyCase { "upper_l_keysym_magnifier", "L", "", toggle_magnifier },
            KeyCase { "upper_l_character_magnifier", "", "L", toggle_magnifier },
            KeyCase { "w_keysym_white_balance_up", "w", "", white_balance_up },
            KeyCase { "upper_w_character_white_balance_up", "", "W", white_balance_up },
            KeyCase { "upper_q_keysym_white_balance_down", "Q", "", white_balance_down },
            KeyCase { "q_character_white_balance_down", "", "q", white_balance_down },
            KeyCase { "s_keysym_actual_size", "s", "", toggle_actual_size },
            KeyCase { "upper_s_keysym_actual_size", "S", "", toggle_actual_size },
            KeyCase { "upper_s_character_actual_size", "", "S", toggle_actual_size },
            // The cursor keys' names start with the letters of no row but are not single letters.
            KeyCase { "left_is_not_l", "Left", "", pan_left },
            KeyCase { "prior_is_not_p", "Prior", "", std::nullopt },
            KeyCase { "kp_prior_is_not_p", "KP_Prior", "", std::nullopt }),
        case_name);

    // The comparisons that are exact, and keys that match no row.
    INSTANTIATE_TEST_SUITE_P(ExactAndUnmatched, KeyTableTest,
        testing::Values(KeyCase { "escape_is_case_sensitive", "escape", "", std::nullopt },
            KeyCase { "return_is_case_sensitive", "RETURN", "", std::nullopt },
            KeyCase { "kp_decimal_is_case_sensitive", "kp_decimal", "", std::nullopt },
            KeyCase { "upper_d_character_alone_is_not_focus", "", "D", std::nullopt },
            KeyCase { "upper_a_character_alone_is_not_focus", "", "A", std::nullopt },
            KeyCase { "kp_up_lower_case_is_nothing", "kp_up", "", std::nullopt },
            KeyCase { "up_does_nothing", "Up", "", std::nullopt },
            KeyCase { "down_does_nothing", "Down", "", std::nullopt },
            KeyCase { "one_does_nothing", "1", "1", std::nullopt },
            KeyCase { "f1_does_nothing", "F1", "", std::nullopt },
            KeyCase { "shift_alone_does_nothing", "Shift_L", "", std::nullopt },
            KeyCase { "nothing_at_all", "", "", std::nullopt },
            KeyCase { "kp_home_does_nothing", "KP_Home", "", std::nullopt },
            KeyCase { "kp_begin_does_nothing", "KP_Begin", "", std::nullopt },
            KeyCase { "eight_character_alone_is_not_tilt", "", "8", std::nullopt },
            KeyCase { "two_character_alone_is_not_tilt", "", "2", std::nullopt },
            KeyCase { "five_character_alone_is_not_automatic", "", "5", std::nullopt },
            KeyCase { "keysym_4_is_not_in_the_arrow_mapping", "4", "", std::nullopt },
            KeyCase { "keysym_6_is_not_in_the_arrow_mapping", "6", "", std::nullopt },
            KeyCase { "longer_keysym_starting_with_d", "dead_grave", "", std::nullopt }),
        case_name);

    // What the real keys of a keyboard send, as X11 reports them.
    INSTANTIATE_TEST_SUITE_P(KeypadNumLockOn, KeyTableTest,
        testing::Values(KeyCase { "kp_0", "KP_0", "0", focus_down },
            KeyCase { "kp_decimal", "KP_Decimal", ".", focus_up },
            KeyCase { "kp_2", "KP_2", "2", tilt_down }, KeyCase { "kp_8", "KP_8", "8", tilt_up },
            KeyCase { "kp_4", "KP_4", "4", pan_left }, KeyCase { "kp_6", "KP_6", "6", pan_right },
            KeyCase { "kp_5", "KP_5", "5", auto_focus_and_exposure },
            KeyCase { "kp_add", "KP_Add", "+", zoom_in },
            KeyCase { "kp_subtract", "KP_Subtract", "-", zoom_out },
            KeyCase { "kp_multiply", "KP_Multiply", "*", exposure_up },
            KeyCase { "kp_divide", "KP_Divide", "/", exposure_down },
            KeyCase { "kp_enter", "KP_Enter", "", toggle_mirror },
            KeyCase { "kp_1", "KP_1", "1", std::nullopt },
            KeyCase { "kp_3", "KP_3", "3", std::nullopt },
            KeyCase { "kp_7", "KP_7", "7", std::nullopt },
            KeyCase { "kp_9", "KP_9", "9", std::nullopt }),
        case_name);

    // The same physical keys with NumLock off, when they report navigation names and type no
    // character. The four arrows keep the command of their digit: KP_Up tilts up as KP_8 does, and
    // KP_Left pans left as KP_4 does. The others lose theirs: KP_Insert no longer steps the focus
    // down as KP_0 does, KP_Delete no longer steps it up as KP_Decimal does, and KP_Begin no
    // longer starts the automatic mode of KP_5. The sign keys and KP_Enter send the same strings
    // in both states and so keep their commands.
    INSTANTIATE_TEST_SUITE_P(KeypadNumLockOff, KeyTableTest,
        testing::Values(KeyCase { "kp_up", "KP_Up", "", tilt_up },
            KeyCase { "kp_down", "KP_Down", "", tilt_down },
            KeyCase { "kp_left", "KP_Left", "", pan_left },
            KeyCase { "kp_right", "KP_Right", "", pan_right },
            KeyCase { "kp_insert", "KP_Insert", "", std::nullopt },
            KeyCase { "kp_delete", "KP_Delete", "", std::nullopt },
            KeyCase { "kp_end", "KP_End", "", std::nullopt },
            KeyCase { "kp_next", "KP_Next", "", std::nullopt },
            KeyCase { "kp_begin", "KP_Begin", "", std::nullopt },
            KeyCase { "kp_home", "KP_Home", "", std::nullopt },
            KeyCase { "kp_prior", "KP_Prior", "", std::nullopt },
            KeyCase { "kp_add", "KP_Add", "+", zoom_in },
            KeyCase { "kp_subtract", "KP_Subtract", "-", zoom_out },
            KeyCase { "kp_multiply", "KP_Multiply", "*", exposure_up },
            KeyCase { "kp_divide", "KP_Divide", "/", exposure_down },
            KeyCase { "kp_enter", "KP_Enter", "", toggle_mirror }),
        case_name);

    // Keys outside the keypad, with name and character together. The digits reach their commands
    // by different ways: "2", "5" and "8" match by name, while "0", "4" and "6" match by
    // character, since keysym "4" or "6" alone runs nothing. The cursor keys are uneven too: Left
    // and Right pan, but Up and Down do nothing, unlike KP_Up and KP_Down, so tilting from this
    // part of the keyboard takes 8 and 2. Shifted letters must run the same command as plain ones,
    // though their name and character both change.
    INSTANTIATE_TEST_SUITE_P(MainKeyboard, KeyTableTest,
        testing::Values(KeyCase { "digit_0", "0", "0", focus_down },
            KeyCase { "digit_1", "1", "1", std::nullopt },
            KeyCase { "digit_2", "2", "2", tilt_down },
            KeyCase { "digit_3", "3", "3", std::nullopt },
            KeyCase { "digit_4_by_its_character", "4", "4", pan_left },
            KeyCase { "digit_5", "5", "5", auto_focus_and_exposure },
            KeyCase { "digit_6_by_its_character", "6", "6", pan_right },
            KeyCase { "digit_7", "7", "7", std::nullopt }, KeyCase { "digit_8", "8", "8", tilt_up },
            KeyCase { "digit_9", "9", "9", std::nullopt },
            KeyCase { "period", "period", ".", focus_up }, KeyCase { "plus", "plus", "+", zoom_in },
            KeyCase { "minus", "minus", "-", zoom_out },
            KeyCase { "asterisk", "asterisk", "*", exposure_up },
            KeyCase { "slash", "slash", "/", exposure_down }, KeyCase { "d", "d", "d", focus_up },
            KeyCase { "shift_d", "D", "D", focus_up }, KeyCase { "a", "a", "a", focus_down },
            KeyCase { "shift_a", "A", "A", focus_down },
            KeyCase { "f", "f", "f", auto_focus_and_exposure },
            KeyCase { "shift_f", "F", "F", auto_focus_and_exposure },
            KeyCase { "m", "m", "m", find_max_focus },
            KeyCase { "shift_m", "M", "M", find_max_focus },
            KeyCase { "r", "r", "r", toggle_record },
            KeyCase { "shift_r", "R", "R", toggle_record }, KeyCase { "b", "b", "b", best_focus },
            KeyCase { "shift_b", "B", "B", best_focus },
            KeyCase { "return", "Return", "", toggle_mirror },
            KeyCase { "escape", "Escape", "", stop },
            KeyCase { "cursor_left", "Left", "", pan_left },
            KeyCase { "cursor_right", "Right", "", pan_right },
            KeyCase { "cursor_up", "Up", "", std::nullopt },
            KeyCase { "cursor_down", "Down", "", std::nullopt }),
        case_name);

    // Modifiers are not tested: a combination runs the row its keysym name or character matches.
    INSTANTIATE_TEST_SUITE_P(Modifiers, KeyTableTest,
        testing::Values(
            KeyCase { "shift_8_asterisk_is_exposure_not_tilt", "asterisk", "*", exposure_up },
            KeyCase { "control_d_steps_focus", "d", "", focus_up },
            KeyCase { "control_r_records", "r", "", toggle_record },
            KeyCase { "control_b_best_focus", "b", "\x02", best_focus },
            KeyCase { "control_p_peaking", "p", "\x10", toggle_peaking },
            KeyCase { "caps_lock_l_magnifier", "L", "L", toggle_magnifier },
            KeyCase { "caps_lock_d", "D", "D", focus_up },
            KeyCase { "shift_period_on_a_layout_giving_greater", "greater", ">", std::nullopt }),
        case_name);

    // Three names for each direction come down to one, so a single comparison with KP_4 or KP_6
    // can cover the cursor key and the keypad key in both NumLock states. A name outside the
    // mapping gives an empty string, which a caller must not take for a key name.
    TEST(ArrowMapping, CursorAndKeypadArrowsMapOntoTheKeypadDigits)
    {
        EXPECT_EQ(arrow_mapping("Left"), "KP_4");
        EXPECT_EQ(arrow_mapping("KP_Left"), "KP_4");
        // A name that is already a keypad digit comes back unchanged, so mapping a result a second
        // time does no harm.
        EXPECT_EQ(arrow_mapping("KP_4"), "KP_4");
        EXPECT_EQ(arrow_mapping("Right"), "KP_6");
        EXPECT_EQ(arrow_mapping("KP_Right"), "KP_6");
        EXPECT_EQ(arrow_mapping("KP_6"), "KP_6");
        // The main keyboard's digit isn't an arrow. That key still pans left in the tables above,
        // but through its character "4" and not through its name.
        EXPECT_EQ(arrow_mapping("4"), "");
        // Only left and right are mapped. This agrees with the Up key running no command, while
        // KP_Up reaches the tilt under its own name.
        EXPECT_EQ(arrow_mapping("Up"), "");
        // The match is case sensitive, as it is for the other names longer than one letter.
        EXPECT_EQ(arrow_mapping("left"), "");
    }

}
}
