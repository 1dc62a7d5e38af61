#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace varnolde {

// What the frame loop knows of the focus settings in one pass.
struct FocusReading {
    bool autofocus = true;
    std::optional<std::int64_t> value; // nothing when the focus box's text is not a number
    int min = 0;
    int max = 255;
    bool fixed = false; // the camera has no focus control
};

// The focus text drawn on every frame: "Focus: Auto" under autofocus, "Focus: fixed" on a camera
// without a focus control, else "Focus: {value} ({min}-{max})". When the focus box holds text that
// is not a number the value reads "?" ("Focus: ? (0-255)") and the preview goes on. Writes into
// `out`, reusing its storage.
void compose_focus_text(std::string& out, const FocusReading& reading);

std::string focus_overlay_text(const FocusReading& reading);

}
