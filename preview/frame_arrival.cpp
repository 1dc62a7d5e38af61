#include "preview/frame_arrival.h"

#include <algorithm>
#include <cmath>

namespace varnolde {

double failure_span(double frame_interval)
{
    constexpr double least = 1.0;
    constexpr double intervals = 3.0;
    if (!std::isfinite(frame_interval) || frame_interval <= 0.0)
        return least;
    return std::max(least, intervals * frame_interval);
}

bool failed_read_ends_preview(double seconds_without_frame, double frame_interval)
{
    return !(seconds_without_frame < failure_span(frame_interval));
}

void ArrivalRate::frame(std::uint64_t number, double arrived)
{
    if (!arrivals_.empty() && number <= arrivals_.back().number)
        arrivals_.clear(); // a new preview counts from 1 again
    arrivals_.push_back({ number, arrived });
    while (arrivals_.size() > 2 && arrivals_.front().time < arrived - window)
        arrivals_.pop_front();
}

double ArrivalRate::rate(double now) const
{
    const auto first = std::find_if(arrivals_.begin(), arrivals_.end(),
        [now](const Arrival& arrival) { return arrival.time >= now - window; });
    if (first == arrivals_.end() || first == arrivals_.end() - 1)
        return 0.0;
    const Arrival& last = arrivals_.back();
    const double frames = double(last.number - first->number);
    const double span = last.time - first->time;
    if (frames <= 0.0 || span <= 0.0)
        return 0.0;
    const double usual = span / frames;
    const double end = std::max(last.time, now - 2.0 * usual);
    return frames / (end - first->time);
}

QString frame_rate_text(QSize frame, double rate, std::uint64_t skipped)
{
    QString text = QStringLiteral("%1 fps").arg(rate, 0, 'f', 1);
    if (!frame.isEmpty())
        text = QStringLiteral("%1x%2, ").arg(frame.width()).arg(frame.height()) + text;
    if (skipped == 1)
        text += QStringLiteral(", 1 damaged frame skipped");
    else if (skipped > 1)
        text += QStringLiteral(", %1 damaged frames skipped").arg(skipped);
    return text;
}

}
