#pragma once

#include <optional>

namespace varnolde {

// Which passes of the frame loop write their frame into the open recording, so that the file
// receives record_fps frames for each second of real time whenever the loop runs at least that
// fast, and every frame when it runs slower. Each written frame keeps its own time in the file,
// so a slow stretch (a camera that lowers its rate in a dim room) plays in real time with fewer
// frames, and is never made up afterwards: the remainder carried from pass to pass is at most one
// interval, which only keeps a rate just above record_fps (29.97 recorded at 29) from losing
// frames.
struct PacingState {
    std::optional<double> last_ts; // wall-clock time of the previous step; none before the first
    double accum = 0.0; // recorded time, in seconds, not yet matched by a written frame
};

// Seconds between written frames: 1 / record_fps, with record_fps taken as at least 1.
double pacing_interval(int record_fps);

// One step at wall-clock time `now` (seconds): advances `state` and says whether this pass writes
// its frame. The first step of a recording always writes. A wall clock set back makes `accum`
// negative, and no frame is written until the passes have made up the difference.
bool pacing_step(PacingState& state, double now, int record_fps);

}
