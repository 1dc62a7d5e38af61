/*
 * Supplies the sizes to ask a camera for and turns its read-back into a size text or a refusal,
 * without touching the capture itself.
 */
#include "camera/resolution_probe.h"

#include "camera/truncated.h"

namespace varnolde {

const std::array<Resolution, 5>& common_resolutions()
{
    static const std::array<Resolution, 5> sizes { {
        { 1920, 1080 },
        { 1280, 720 },
        { 640, 480 },
        { 3840, 2160 },
        { 1024, 768 },
    } };
    return sizes;
}

std::optional<std::string> accepted_resolution(
    Resolution requested, double read_width, double read_height)
{
    const auto width = truncated(read_width);
    const auto height = truncated(read_height);
    if (!width || !height)
        return std::nullopt;
    // Only a shortfall is refused: for 1920x1080, a reading of 1904x1064 passes as "1904x1064",
    // 1903 wide fails, and larger sizes pass.
    if (*width < requested.width - resolution_tolerance
        || *height < requested.height - resolution_tolerance)
        return std::nullopt;
    return std::to_string(*width) + "x" + std::to_string(*height);
}

std::vector<std::string> fallback_resolutions() { return { "640x480", "1280x720", "1920x1080" }; }

}
