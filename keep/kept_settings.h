#pragma once

// The settings Keep holds for a camera and the way they are put back: which controls, in which
// order, how often, and what counts as held. Values are the driver's (V4L2 units), as read from
// and written to the camera, so that the keeper needs no conversions of its own.

#include "camera/camera_controls.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varnolde {

// A control Keep holds. Automatic modes come first in the table: they are switched off before
// the values they lock are written.
struct KeptControl {
    std::uint32_t v4l2_id;
    const char* key; // its name in the kept settings file, as v4l2-ctl names it
    std::optional<std::uint32_t> locked_by; // the automatic mode that locks its manual value
    int manual = 0; // for an automatic mode: the value that means manual
};

std::span<const KeptControl> kept_controls();
const KeptControl* kept_control(std::uint32_t v4l2_id);
const KeptControl* kept_control(std::string_view key);

// V4L2 id -> value: the kept settings of one camera.
using KeptSet = std::map<std::uint32_t, std::int32_t>;
// Camera key (keep/camera_identity.h) -> its kept settings.
using KeptCameras = std::map<std::string, KeptSet>;

// `value` within the range and on its grid of steps from the minimum (the nearest step, halves
// up; never above the maximum).
std::int32_t clamp_to_range(std::int64_t value, const ControlRange& range);

struct PlannedWrite {
    std::uint32_t v4l2_id;
    std::int32_t value;
};

// The writes that put `kept` back on a camera that has the controls `ranges` lists: automatic
// modes kept manual first, then the values they no longer lock (clamped), then automatic modes
// kept on. A value whose automatic mode is kept on is not written (the camera would refuse it),
// nor a control the camera lacks.
std::vector<PlannedWrite> apply_plan(
    const KeptSet& kept, const std::map<std::uint32_t, ControlRange>& ranges);

// How often a control may be put back: at most `limit` applies within any `window` seconds, so
// that Keep never fights another program without end.
class ApplyPace {
public:
    static constexpr int limit = 4;
    static constexpr double window = 60.0;
    bool may_apply(std::uint32_t v4l2_id, double now) const;
    void applied(std::uint32_t v4l2_id, double now);

private:
    std::map<std::uint32_t, std::deque<double>> _applies;
};

// How often a write that did not hold is tried again, and the pause before each new try
// (growing: 0.1 s, 0.2 s, 0.4 s).
inline constexpr int write_attempts = 4;
double retry_pause(int attempt);

// A camera's controls, as the apply reaches them. Each returns 0 or an errno.
struct ControlPort {
    std::function<int(std::uint32_t id, ControlRange& range)> query;
    std::function<int(std::uint32_t id, std::int32_t& value)> read;
    std::function<int(std::uint32_t id, std::int32_t value)> write;
    std::function<void(double seconds)> sleep;
};

struct ApplyOutcome {
    std::vector<std::uint32_t> written; // written and read back as wanted
    std::vector<std::uint32_t> not_held; // still other after every attempt, or refused
    std::vector<std::uint32_t> paced; // left alone: put back too often of late
    bool gone = false; // the camera went away (ENODEV) part way
};

// Puts `kept` back on the camera behind `port`. A control already at its kept value is left alone
// unless `force` (a camera that forgets its values without saying so reads back what the driver
// last wrote). Each write is read back; one that did not hold is written again after
// retry_pause, up to write_attempts in all. `pace` is asked and told of each control put back at
// `now`, unless `force`: a forced apply follows another program's open of the camera or a resume,
// not a change another program made, so it fights nobody and is not paced. The apply stops at the
// first ENODEV.
ApplyOutcome apply_kept(
    const KeptSet& kept, const ControlPort& port, ApplyPace& pace, double now, bool force = false);

// The one sentence a log or status line gives for an apply that left values not held.
std::string not_held_text(const ApplyOutcome& outcome, const std::string& camera);

}
