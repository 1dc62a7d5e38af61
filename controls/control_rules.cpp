/*
 * Computes focus and zoom targets and builds the status texts that go with them. The functions
 * keep no state and do not touch the camera: readings and ranges come in as arguments, and a
 * number or text goes back. zoom_target takes its stride from zoom_step.
 */
#include "controls/control_rules.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>

namespace varnolde {

int clamp_focus_target(long long current, long long delta, int focus_min, int focus_max)
{
    // Adding in long long keeps int-sized operands from overflowing. The minimum is applied last,
    // so it wins over a smaller maximum.
    const long long target = current + delta;
    const long long capped = std::min<long long>(focus_max, target);
    return static_cast<int>(std::max<long long>(focus_min, capped));
}

std::optional<int> probe_ceiling(double largest_reading)
{
    // The negated test also refuses NaN, which fails every comparison.
    if (!(largest_reading > 0))
        return std::nullopt;
    // Converting a double beyond int's range is undefined, so such readings, infinity included,
    // stop here.
    if (largest_reading >= static_cast<double>(INT_MAX))
        return INT_MAX;
    return static_cast<int>(std::trunc(largest_reading));
}

QString reading_status(const QString& name, double reading)
{
    // to_chars rounds correctly and ignores the locale, as "%.1f" in the C locale would.
    char digits[400];
    // The largest double has 309 digits before the point, so sign, point and one decimal still
    // fit.
    const auto result
        = std::to_chars(digits, digits + sizeof digits, reading, std::chars_format::fixed, 1);
    return name + QLatin1Char(' ') + QString::fromLatin1(digits, result.ptr - digits);
}

QString autofocus_status(bool on)
{
    return on ? QStringLiteral("Autofocus enabled") : QStringLiteral("Autofocus disabled");
}

QString autofocus_toggle_status(bool on, bool accepted)
{
    return autofocus_status(on)
        + (accepted ? QStringLiteral(" (ok=True)") : QStringLiteral(" (ok=False)"));
}

QString focus_status(int value) { return QStringLiteral("Focus ") + QString::number(value); }

QString found_max_status(int ceiling)
{
    return QStringLiteral("Found max focus: ") + QString::number(ceiling);
}

QString fixed_focus_status() { return QStringLiteral("This camera has a fixed focus."); }

QString no_autofocus_status() { return QStringLiteral("This camera has no autofocus."); }

QString auto_exposure_only_status(bool fixed_focus, const QString& gesture)
{
    return (fixed_focus ? QStringLiteral("Auto exposure enabled; this camera has a fixed focus")
                        : QStringLiteral("Auto exposure enabled; this camera has no autofocus"))
        + gesture;
}

std::int64_t zoom_step(const ControlRange& range)
{
    const std::int64_t step = std::max<std::int64_t>(1, range.step);
    const double width = std::max(0.0, static_cast<double>(range.maximum) - range.minimum);
    // Rounds to whole device steps, at least one, so even a narrow range gives a nonzero stride.
    const auto steps = std::llround(width / zoom_steps_across_range / static_cast<double>(step));
    return std::max<std::int64_t>(1, steps) * step;
}

double zoom_target(double reading, double presses, const std::optional<ControlRange>& range)
{
    if (!range)
        return reading + presses;
    const double lo = static_cast<double>(range->minimum);
    // std::clamp requires lo <= hi; a maximum below the minimum collapses the range to the
    // minimum.
    const double hi = static_cast<double>(std::max(range->minimum, range->maximum));
    return std::clamp(reading + presses * static_cast<double>(zoom_step(*range)), lo, hi);
}

}
