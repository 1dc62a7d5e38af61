#pragma once

#include "input/input_events.h"

#include <optional>
#include <string>
#include <string_view>

namespace varnolde {

// What a key press asks for. Each command is one row of the key table.
enum class KeyCommand {
    stop,
    toggle_mirror,
    focus_up,
    focus_down,
    tilt_up,
    tilt_down,
    zoom_in,
    zoom_out,
    auto_focus_and_exposure,
    pan_left,
    pan_right,
    exposure_up,
    exposure_down,
    find_max_focus,
    toggle_record,
    best_focus,
    toggle_peaking,
    toggle_magnifier,
    white_balance_up,
    white_balance_down,
    toggle_keep,
    toggle_actual_size,
};

// The arrow mapping: "KP_4" for "Left", "KP_Left" and "KP_4"; "KP_6" for "Right", "KP_Right"
// and "KP_6"; empty for every other keysym name. Only the pan rows consult it, so it matters
// only for keys that no earlier row takes.
std::string_view arrow_mapping(std::string_view keysym);

// The command of the first row of the key table that the key matches, or nothing. A row holds
// when its keysym test or its character test holds. Letter rows compare the keysym name (and
// for F, M, R, B, P, L, W, Q, K and S the character) folded to lower case, so Shift, Caps Lock and
// Control make no difference to them; every other comparison is exact.
std::optional<KeyCommand> command_for_key(const KeyEvent& key);

}
