#include "input/key_names.h"

#include <QKeyEvent>

#include <xkbcommon/xkbcommon.h>

#include <array>
#include <utility>

namespace varnolde {

namespace {

    // Keys that Qt flags with the keypad modifier, and their keypad keysyms. With NumLock off,
    // the keypad's digit keys arrive as cursor keys, and its 5 as Clear.
    constexpr std::array<std::pair<int, xkb_keysym_t>, 29> keypad_keys { {
        { Qt::Key_0, XKB_KEY_KP_0 },
        { Qt::Key_1, XKB_KEY_KP_1 },
        { Qt::Key_2, XKB_KEY_KP_2 },
        { Qt::Key_3, XKB_KEY_KP_3 },
        { Qt::Key_4, XKB_KEY_KP_4 },
        { Qt::Key_5, XKB_KEY_KP_5 },
        { Qt::Key_6, XKB_KEY_KP_6 },
        { Qt::Key_7, XKB_KEY_KP_7 },
        { Qt::Key_8, XKB_KEY_KP_8 },
        { Qt::Key_9, XKB_KEY_KP_9 },
        { Qt::Key_Period, XKB_KEY_KP_Decimal },
        { Qt::Key_Comma, XKB_KEY_KP_Separator },
        { Qt::Key_Plus, XKB_KEY_KP_Add },
        { Qt::Key_Minus, XKB_KEY_KP_Subtract },
        { Qt::Key_Asterisk, XKB_KEY_KP_Multiply },
        { Qt::Key_Slash, XKB_KEY_KP_Divide },
        { Qt::Key_Equal, XKB_KEY_KP_Equal },
        { Qt::Key_Enter, XKB_KEY_KP_Enter },
        { Qt::Key_Insert, XKB_KEY_KP_Insert },
        { Qt::Key_Delete, XKB_KEY_KP_Delete },
        { Qt::Key_End, XKB_KEY_KP_End },
        { Qt::Key_Down, XKB_KEY_KP_Down },
        { Qt::Key_PageDown, XKB_KEY_KP_Next },
        { Qt::Key_Left, XKB_KEY_KP_Left },
        { Qt::Key_Clear, XKB_KEY_KP_Begin },
        { Qt::Key_Right, XKB_KEY_KP_Right },
        { Qt::Key_Home, XKB_KEY_KP_Home },
        { Qt::Key_Up, XKB_KEY_KP_Up },
        { Qt::Key_PageUp, XKB_KEY_KP_Prior },
    } };

    // Keys outside Latin-1 without the keypad modifier. PageUp is X11's Prior.
    constexpr std::array<std::pair<int, xkb_keysym_t>, 23> special_keys { {
        { Qt::Key_Escape, XKB_KEY_Escape },
        { Qt::Key_Tab, XKB_KEY_Tab },
        { Qt::Key_Backtab, XKB_KEY_ISO_Left_Tab },
        { Qt::Key_Backspace, XKB_KEY_BackSpace },
        { Qt::Key_Return, XKB_KEY_Return },
        { Qt::Key_Enter, XKB_KEY_KP_Enter },
        { Qt::Key_Insert, XKB_KEY_Insert },
        { Qt::Key_Delete, XKB_KEY_Delete },
        { Qt::Key_Pause, XKB_KEY_Pause },
        { Qt::Key_Print, XKB_KEY_Print },
        { Qt::Key_Clear, XKB_KEY_Clear },
        { Qt::Key_Home, XKB_KEY_Home },
        { Qt::Key_End, XKB_KEY_End },
        { Qt::Key_Left, XKB_KEY_Left },
        { Qt::Key_Up, XKB_KEY_Up },
        { Qt::Key_Right, XKB_KEY_Right },
        { Qt::Key_Down, XKB_KEY_Down },
        { Qt::Key_PageUp, XKB_KEY_Prior },
        { Qt::Key_PageDown, XKB_KEY_Next },
        { Qt::Key_Shift, XKB_KEY_Shift_L },
        { Qt::Key_Control, XKB_KEY_Control_L },
        { Qt::Key_Alt, XKB_KEY_Alt_L },
        { Qt::Key_CapsLock, XKB_KEY_Caps_Lock },
    } };

    xkb_keysym_t find(const auto& table, int key)
    {
        for (const auto& [qt_key, keysym] : table)
            if (qt_key == key)
                return keysym;
        return XKB_KEY_NoSymbol;
    }

    // The keysym X11 would report for a Qt key, where the native one is unknown.
    xkb_keysym_t keysym_from_qt(const QKeyEvent& event)
    {
        const int key = event.key();
        if (event.modifiers() & Qt::KeypadModifier) {
            if (const auto keysym = find(keypad_keys, key); keysym != XKB_KEY_NoSymbol)
                return keysym;
        }
        if (const auto keysym = find(special_keys, key); keysym != XKB_KEY_NoSymbol)
            return keysym;
        if (key >= Qt::Key_F1 && key <= Qt::Key_F35)
            return XKB_KEY_F1 + static_cast<xkb_keysym_t>(key - Qt::Key_F1);
        if (key == Qt::Key_NumLock)
            return XKB_KEY_Num_Lock;
        if (key >= Qt::Key_A && key <= Qt::Key_Z) {
            // Qt names letters in upper case; X11's keysym follows what the key typed.
            const QString text = event.text();
            const bool upper = text.size() == 1 && text[0].isLetter()
                ? text[0].isUpper()
                : bool(event.modifiers() & Qt::ShiftModifier);
            return static_cast<xkb_keysym_t>(upper ? key : key - Qt::Key_A + 'a');
        }
        // Latin-1 and other characters: Qt's key code is the character's code point, which
        // xkbcommon turns into its keysym ("asterisk", "period", "0").
        if (key >= Qt::Key_Space && key < Qt::Key_Escape)
            return xkb_utf32_to_keysym(static_cast<uint32_t>(key));
        return XKB_KEY_NoSymbol;
    }

    std::string keysym_name(xkb_keysym_t keysym)
    {
        if (keysym == XKB_KEY_NoSymbol)
            return {};
        std::array<char, 64> name {};
        const int length = xkb_keysym_get_name(keysym, name.data(), name.size());
        if (length <= 0)
            return {};
        return std::string(name.data());
    }

    // The event's text when it is exactly one printable character, else empty.
    std::string character_of(const QKeyEvent& event)
    {
        const QList<uint> code_points = event.text().toUcs4();
        if (code_points.size() != 1 || !QChar::isPrint(code_points.front()))
            return {};
        return event.text().toStdString();
    }

}

KeyEvent key_event_from_qt(const QKeyEvent& event)
{
    const xkb_keysym_t native = event.nativeVirtualKey();
    const xkb_keysym_t keysym = native != 0 ? native : keysym_from_qt(event);
    return KeyEvent { keysym_name(keysym), character_of(event) };
}

}
