#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace varnolde {

struct Resolution {
    int width;
    int height;
};

// The sizes the probe asks a camera for, in the order of the probe and of its result.
const std::array<Resolution, 5>& common_resolutions();

// A read-back size is accepted when it reaches the requested one within this many pixels.
inline constexpr int resolution_tolerance = 16;

// The resolution text ("1920x1080") of a probe's read-back, when it meets the request within the
// tolerance in both dimensions. The readings are truncated toward zero; nothing when the size is
// refused or a reading is not a finite number that fits an int.
std::optional<std::string> accepted_resolution(
    Resolution requested, double read_width, double read_height);

// The resolution list when the probe finds nothing, and the entry shown with it.
std::vector<std::string> fallback_resolutions();
inline constexpr const char* fallback_resolution = "1280x720";

}
