#pragma once

#include <opencv2/core/types.hpp>

#include <atomic>
#include <cstdint>
#include <optional>

namespace varnolde {

// What the frame loop reads of the UI's state, once per pass.
struct LoopView {
    static constexpr std::int64_t unreadable_focus = INT64_MIN;
    std::atomic<bool> mirror { true };
    std::atomic<bool> autofocus { true };
    std::atomic<std::int64_t> focus { 200 }; // unreadable_focus when the text is not a number
    std::atomic<bool> fixed_focus { false }; // the running camera has no focus control
    // The focus aids of the preview, and the pointer over the picture for the magnifier: display
    // image pixels packed by pack_pointer, or no_pointer while it is elsewhere.
    static constexpr std::int64_t no_pointer = INT64_MIN;
    static std::int64_t pack_pointer(cv::Point at)
    {
        return (static_cast<std::int64_t>(at.x) << 32) | static_cast<std::uint32_t>(at.y);
    }
    static std::optional<cv::Point> unpack_pointer(std::int64_t packed)
    {
        if (packed == no_pointer)
            return std::nullopt;
        return cv::Point(static_cast<int>(packed >> 32), static_cast<int>(packed & 0xffffffff));
    }
    // The preview's area in device pixels, packed by pack_size (no_area until the UI knows it),
    // and whether frames are shown at their own size there rather than fitted to it.
    static constexpr std::int64_t no_area = -1;
    static std::int64_t pack_size(cv::Size size)
    {
        return (static_cast<std::int64_t>(size.width) << 32)
            | static_cast<std::uint32_t>(size.height);
    }
    static std::optional<cv::Size> unpack_size(std::int64_t packed)
    {
        if (packed == no_area)
            return std::nullopt;
        return cv::Size(static_cast<int>(packed >> 32), static_cast<int>(packed & 0xffffffff));
    }
    std::atomic<std::int64_t> preview_area { no_area };
    std::atomic<bool> actual_size { false };
    std::atomic<bool> peaking { false };
    std::atomic<bool> magnifier { false };
    std::atomic<std::int64_t> pointer { no_pointer };
};

}
