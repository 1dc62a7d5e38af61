#pragma once

#include <QSize>
#include <QString>

#include <cstdint>
#include <deque>

namespace varnolde {

// Whether a failed read ends the preview. A camera that sends a damaged frame (a JPEG that does
// not decode, as a flaky USB link delivers them) fails one read about a frame interval after the
// last good one, and the next frame is good again: that read is skipped. Frames have stopped for
// real when reads have failed without a good frame for `failure_span` seconds, a second or three
// frame intervals, whichever is longer: an unplugged camera fails every read at once, and a
// stalled one fails a read only once it has waited out the driver's timeout (10 s on V4L2).
// `seconds_without_frame` counts from the last good frame, or from the start of the preview
// before the first one.
bool failed_read_ends_preview(double seconds_without_frame, double frame_interval);
double failure_span(double frame_interval);

// The rate at which frames arrive, from the arrival times of numbered frames (the number counts
// every frame read, so frames the window did not show count too).
class ArrivalRate {
public:
    // How far back arrivals count.
    static constexpr double window = 2.0;

    void frame(std::uint64_t number, double arrived);
    void reset() { arrivals_.clear(); }
    // Frames per second over the arrivals of the last `window` seconds before `now`; 0 with
    // fewer than two. Once frames are late (more than two of their usual intervals), the time
    // waited for the next one counts too, so a camera that stops shows its rate falling to 0.
    double rate(double now) const;

private:
    struct Arrival {
        std::uint64_t number;
        double time;
    };
    std::deque<Arrival> arrivals_;
};

// The frame rate as the window shows it, after the frames' size once it is known:
// "1920x1080, 30.0 fps", with ", 3 damaged frames skipped" once there are any.
QString frame_rate_text(QSize frame, double rate, std::uint64_t skipped);

}
