/*
 * Runs QKeyEvents through key_event_from_qt and checks the two strings that come back: the
 * X11-style key name and the typed character. One parameterised test body serves three tables of
 * cases. The first gives a native keysym, the second leaves it at 0 so that the Qt key and
 * modifiers must lead to the same names, and the third varies the event text to pin down what
 * counts as a character. Name and character are judged separately, so a key can have a name and
 * yet type nothing.
 */
#include "input/key_names.h"

#include <QKeyEvent>

#include <xkbcommon/xkbcommon-keysyms.h>

#include <gtest/gtest.h>

#include <string>

namespace varnolde {
namespace {

    // One key press and what it must turn into: the first five fields describe the event, the last
    // two the expected result. The tables fill it by position, and the text, keysym and character
    // are all plain strings, so swapping two of them still compiles.
    struct KeyNameCase {
        // Becomes the last part of the test's name, so it may hold only letters, digits and
        // underscores and must be unique within its table. The same name may recur in another
        // table, as kp_decimal does, because the table's prefix keeps them apart.
        const char* name;
        // Qt gives the keypad and the cursor block the same key code: Qt::Key_Left stands for both
        // Left and KP_Left, and only the modifiers or the native keysym tell them apart.
        int qt_key;
        // Also decides the case of a letter when there is no keysym: Qt::Key_D is one code for
        // both cases, and with Control held the text is a control character. So "\x12" gives "r"
        // with Control alone but "R" with Control and Shift.
        Qt::KeyboardModifiers modifiers;
        quint32 native_keysym; // 0: not known, as on the offscreen platform
        const char* text; // UTF-8
        // Expected key name. When a native keysym is given it wins over the Qt key: the keypad's
        // decimal key stays KP_Decimal even where it arrives as Qt::Key_Comma and types a comma.
        // An unknown key without a keysym has an empty name.
        const char* keysym;
        // Expected character, empty for control characters such as "\r" and "\x04" and for text
        // longer than one character, such as "ab". A space counts as printable and is kept.
        const char* character;
    };

    class KeyNameTest : public testing::TestWithParam<KeyNameCase> { };

    // Runs once for each row of the three tables below. A new key needs only a new row there, not
    // a new test body.
    TEST_P(KeyNameTest, NamesTheKeyAsX11Does)
    {
        const auto& c = GetParam();
        // The zeros on either side of the native keysym are the scan code and the native
        // modifiers. All three are integers of the same type, so a keysym put in the wrong place
        // would compile and simply go unseen. The text is decoded as UTF-8, which makes the two
        // bytes of "é" one character; read byte by byte it would fail the one-character rule.
        const QKeyEvent event(QEvent::KeyPress, c.qt_key, c.modifiers, 0, c.native_keysym, 0,
            QString::fromUtf8(c.text));
        const KeyEvent key = key_event_from_qt(event);
        // Both checks are EXPECT, so a wrong name doesn't hide a wrong character in the same row.
        EXPECT_EQ(key.keysym, c.keysym);
        EXPECT_EQ(key.character, c.character);
    }

    // Replaces the index that GoogleTest would otherwise append, so a failure names the key. The
    // unnamed namespace keeps it from clashing with a function of the same name in another test.
    std::string case_name(const testing::TestParamInfo<KeyNameCase>& info)
    {
        return info.param.name;
    }

    constexpr auto none = Qt::NoModifier;
    // Qt's mark for a keypad key. In the rows without a keysym it is what separates KP_0 from a
    // main keyboard digit, and KP_Prior from Prior.
    constexpr auto keypad = Qt::KeypadModifier;

    // On X11 the native virtual key is the keysym; its name comes from xkbcommon.
    INSTANTIATE_TEST_SUITE_P(NativeKeysym, KeyNameTest,
        testing::Values(KeyNameCase { "kp_decimal", Qt::Key_Period, keypad, XKB_KEY_KP_Decimal, ".",
                            "KP_Decimal", "." },
            KeyNameCase { "kp_decimal_typing_a_comma", Qt::Key_Comma, keypad, XKB_KEY_KP_Decimal,
                ",", "KP_Decimal", "," },
            KeyNameCase {
                "kp_enter", Qt::Key_Enter, keypad, XKB_KEY_KP_Enter, "\r", "KP_Enter", "" },
            KeyNameCase {
                "kp_left_numlock_off", Qt::Key_Left, keypad, XKB_KEY_KP_Left, "", "KP_Left", "" },
            KeyNameCase { "kp_begin_numlock_off", Qt::Key_Clear, keypad, XKB_KEY_KP_Begin, "",
                "KP_Begin", "" },
            KeyNameCase { "kp_prior_numlock_off", Qt::Key_PageUp, keypad, XKB_KEY_KP_Prior, "",
                "KP_Prior", "" },
            KeyNameCase { "kp_next_numlock_off", Qt::Key_PageDown, keypad, XKB_KEY_KP_Next, "",
                "KP_Next", "" },
            KeyNameCase { "kp_insert_numlock_off", Qt::Key_Insert, keypad, XKB_KEY_KP_Insert, "",
                "KP_Insert", "" },
            KeyNameCase { "kp_0_numlock_on", Qt::Key_0, keypad, XKB_KEY_KP_0, "0", "KP_0", "0" },
            KeyNameCase { "shift_8_asterisk", Qt::Key_Asterisk, Qt::ShiftModifier, XKB_KEY_asterisk,
                "*", "asterisk", "*" },
            KeyNameCase { "control_d", Qt::Key_D, Qt::ControlModifier, XKB_KEY_d, "\x04", "d", "" },
            KeyNameCase { "shift_d", Qt::Key_D, Qt::ShiftModifier, XKB_KEY_D, "D", "D", "D" },
            KeyNameCase { "escape", Qt::Key_Escape, none, XKB_KEY_Escape, "\x1b", "Escape", "" },
            KeyNameCase { "period", Qt::Key_Period, none, XKB_KEY_period, ".", "period", "." },
            KeyNameCase { "shift_alone", Qt::Key_Shift, Qt::ShiftModifier, XKB_KEY_Shift_L, "",
                "Shift_L", "" }),
        case_name);

    // Without a native keysym (offscreen, other platforms) the Qt key and the keypad modifier
    // give the same names.
    INSTANTIATE_TEST_SUITE_P(QtKeyTable, KeyNameTest,
        testing::Values(KeyNameCase { "kp_0", Qt::Key_0, keypad, 0, "0", "KP_0", "0" },
            KeyNameCase { "kp_5", Qt::Key_5, keypad, 0, "5", "KP_5", "5" },
            KeyNameCase { "kp_9", Qt::Key_9, keypad, 0, "9", "KP_9", "9" },
            KeyNameCase { "kp_decimal", Qt::Key_Period, keypad, 0, ".", "KP_Decimal", "." },
            KeyNameCase { "kp_add", Qt::Key_Plus, keypad, 0, "+", "KP_Add", "+" },
            KeyNameCase { "kp_subtract", Qt::Key_Minus, keypad, 0, "-", "KP_Subtract", "-" },
            KeyNameCase { "kp_multiply", Qt::Key_Asterisk, keypad, 0, "*", "KP_Multiply", "*" },
            KeyNameCase { "kp_divide", Qt::Key_Slash, keypad, 0, "/", "KP_Divide", "/" },
            KeyNameCase { "kp_enter", Qt::Key_Enter, keypad, 0, "\r", "KP_Enter", "" },
            KeyNameCase { "kp_insert", Qt::Key_Insert, keypad, 0, "", "KP_Insert", "" },
            KeyNameCase { "kp_delete", Qt::Key_Delete, keypad, 0, "", "KP_Delete", "" },
            KeyNameCase { "kp_end", Qt::Key_End, keypad, 0, "", "KP_End", "" },
            KeyNameCase { "kp_down", Qt::Key_Down, keypad, 0, "", "KP_Down", "" },
            KeyNameCase { "kp_next", Qt::Key_PageDown, keypad, 0, "", "KP_Next", "" },
            KeyNameCase { "kp_left", Qt::Key_Left, keypad, 0, "", "KP_Left", "" },
            KeyNameCase { "kp_begin", Qt::Key_Clear, keypad, 0, "", "KP_Begin", "" },
            KeyNameCase { "kp_right", Qt::Key_Right, keypad, 0, "", "KP_Right", "" },
            KeyNameCase { "kp_home", Qt::Key_Home, keypad, 0, "", "KP_Home", "" },
            KeyNameCase { "kp_up", Qt::Key_Up, keypad, 0, "", "KP_Up", "" },
            KeyNameCase { "kp_prior", Qt::Key_PageUp, keypad, 0, "", "KP_Prior", "" },
            KeyNameCase { "return", Qt::Key_Return, none, 0, "\r", "Return", "" },
            KeyNameCase { "escape", Qt::Key_Escape, none, 0, "\x1b", "Escape", "" },
            KeyNameCase { "cursor_left", Qt::Key_Left, none, 0, "", "Left", "" },
            KeyNameCase { "cursor_up", Qt::Key_Up, none, 0, "", "Up", "" },
            KeyNameCase { "page_up", Qt::Key_PageUp, none, 0, "", "Prior", "" },
            KeyNameCase { "digit_8", Qt::Key_8, none, 0, "8", "8", "8" },
            KeyNameCase {
                "shift_8_asterisk", Qt::Key_Asterisk, Qt::ShiftModifier, 0, "*", "asterisk", "*" },
            KeyNameCase { "period", Qt::Key_Period, none, 0, ".", "period", "." },
            KeyNameCase { "plus", Qt::Key_Plus, none, 0, "+", "plus", "+" },
            KeyNameCase { "minus", Qt::Key_Minus, none, 0, "-", "minus", "-" },
            KeyNameCase { "slash", Qt::Key_Slash, none, 0, "/", "slash", "/" },
            KeyNameCase { "letter_d", Qt::Key_D, none, 0, "d", "d", "d" },
            KeyNameCase { "shift_d", Qt::Key_D, Qt::ShiftModifier, 0, "D", "D", "D" },
            KeyNameCase { "control_d", Qt::Key_D, Qt::ControlModifier, 0, "\x04", "d", "" },
            KeyNameCase { "control_r", Qt::Key_R, Qt::ControlModifier, 0, "\x12", "r", "" },
            KeyNameCase { "control_shift_r", Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier, 0,
                "\x12", "R", "" },
            KeyNameCase { "f1", Qt::Key_F1, none, 0, "", "F1", "" },
            KeyNameCase { "shift_alone", Qt::Key_Shift, Qt::ShiftModifier, 0, "", "Shift_L", "" },
            KeyNameCase { "unknown_key", Qt::Key_unknown, none, 0, "", "", "" }),
        case_name);

    // The character is the event's text when it is exactly one printable character.
    INSTANTIATE_TEST_SUITE_P(Character, KeyNameTest,
        testing::Values(KeyNameCase { "accented_letter", Qt::Key_Eacute, none, XKB_KEY_eacute, "é",
                            "eacute", "é" },
            KeyNameCase { "two_characters", Qt::Key_A, none, XKB_KEY_a, "ab", "a", "" },
            KeyNameCase { "tab_is_not_printable", Qt::Key_Tab, none, XKB_KEY_Tab, "\t", "Tab", "" },
            KeyNameCase {
                "space_is_printable", Qt::Key_Space, none, XKB_KEY_space, " ", "space", " " }),
        case_name);

}
}
