/*
 * Decides pass by pass, from the wall-clock time gone by, whether a frame is due.
 */
#include "recording/pacing.h"

#include <algorithm>

namespace varnolde {

double pacing_interval(int record_fps) { return 1.0 / std::max(1.0, double(record_fps)); }

bool pacing_step(PacingState& state, double now, int record_fps)
{
    if (!state.last_ts) {
        state.last_ts = now;
        state.accum = 0.0;
        return true;
    }
    const double interval = pacing_interval(record_fps);
    state.accum += now - *state.last_ts;
    state.last_ts = now;
    if (state.accum < interval)
        return false;
    // At 10 fps, 0.25 s accumulated leaves min(0.15, 0.1) = 0.1, already enough for the next pass.
    state.accum = std::min(state.accum - interval, interval);
    return true;
}

}
