/*
 * Keeps the newest sharpness reading and the best one with its focus, and words both for display.
 * A frame can raise the best only past a gate, counts_after_, which a change of setting or a lens
 * movement pushes forward. Sweep samples skip that gate, and show touches the current reading
 * alone. The text methods only read this state.
 */
#include "controls/sharpness_meter.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace varnolde {

namespace {

    // One digit after the point, rounded as printf's "%.1f" rounds (both are exact), without
    // printf's cost: the meter writes two readings a frame.
    std::string reading_text(double value)
    {
        char text[400]; // the longest double in fixed notation
        // The buffer cannot run out: a double has at most 309 digits before the point, so 312
        // characters with sign, point and decimal.
        const auto end
            = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 1);
        return std::string(text, end.ptr);
    }

}

SharpnessMeter::SharpnessMeter(int settle_frames)
    : settle_frames_(settle_frames < 0 ? 0 : settle_frames)
{
}

void SharpnessMeter::reset() { *this = SharpnessMeter(settle_frames_); }

void SharpnessMeter::frame(
    std::uint64_t number, double sharpness, const Setting& setting, std::uint64_t newest_read)
{
    current_ = sharpness;
    // An empty setting_ differs from every setting, so the first frame after a start or reset also
    // begins a settling time.
    if (setting_ != setting) {
        setting_ = setting;
        lens_moved(newest_read);
    }
    const bool fixed = setting.fixed && !setting.autofocus;
    if (!setting.autofocus && !setting.focus && !fixed)
        return;
    if (number > counts_after_ && (!best_ || sharpness > *best_)) {
        best_ = sharpness;
        best_focus_ = setting.autofocus || fixed ? std::nullopt : setting.focus;
        best_fixed_ = fixed;
    }
}

void SharpnessMeter::show(double sharpness) { current_ = sharpness; }

void SharpnessMeter::sample(double sharpness, int focus)
{
    if (!best_ || sharpness > *best_) {
        best_ = sharpness;
        best_focus_ = focus;
        best_fixed_ = false;
    }
}

void SharpnessMeter::lens_moved(std::uint64_t newest_read)
{
    // With newest_read 100 and 3 settle frames, frames 101 to 103 are passed over and 104 is the
    // first that can raise the best.
    counts_after_ = newest_read + static_cast<std::uint64_t>(settle_frames_);
}

std::string SharpnessMeter::text() const
{
    if (!current_)
        return {};
    std::string text = "Sharpness " + reading_text(*current_);
    if (best_)
        text += "   best " + reading_text(*best_) + " at focus "
            + (best_focus_        ? std::to_string(*best_focus_)
                    : best_fixed_ ? std::string("fixed")
                                  : std::string("Auto"));
    return text;
}

std::optional<int> SharpnessMeter::percent() const
{
    // The negated comparison turns away a NaN best as well as 0.
    if (!current_ || !best_ || !(*best_ > 0.0))
        return std::nullopt;
    return static_cast<int>(std::lround(std::min(100.0, 100.0 * *current_ / *best_)));
}

std::string SharpnessMeter::summary() const
{
    if (!current_)
        return {};
    const auto share = percent();
    if (!share)
        return "Sharpness: no best yet";
    return "Sharpness " + std::to_string(*share) + "% of best ("
        + (best_focus_        ? "focus " + std::to_string(*best_focus_)
                : best_fixed_ ? std::string("fixed focus")
                              : std::string("autofocus"))
        + ")";
}

}
