/*
 * Works out the writes that bring a camera back to its kept values and carries them out. A
 * constant table drives the work: apply_kept asks the port for the range of each kept control,
 * apply_plan walks the table to clamp and order the writes, and each planned write is then
 * checked, made and read back. The camera is reached only through ControlPort, and the one state
 * that outlives a call is the caller's ApplyPace. Results come back in ApplyOutcome, from which
 * not_held_text makes its sentence.
 */
#include "keep/kept_settings.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>

#include "camera/v4l2_ids.h"

namespace varnolde {

namespace {

    // Row order is write order within each group of apply_plan. A mode named in locked_by needs a
    // row of its own here, because apply_plan looks that row up and uses its manual value at once.
    // In V4L2's exposure_auto menu 1 is manual, while the two switches are manual at 0.
    constexpr std::array table {
        KeptControl { V4L2_CID_FOCUS_AUTO, "focus_auto", std::nullopt, 0 },
        KeptControl { V4L2_CID_EXPOSURE_AUTO, "exposure_auto", std::nullopt, 1 },
        KeptControl {
            V4L2_CID_AUTO_WHITE_BALANCE, "white_balance_temperature_auto", std::nullopt, 0 },
        KeptControl { V4L2_CID_FOCUS_ABSOLUTE, "focus_absolute", V4L2_CID_FOCUS_AUTO },
        KeptControl { V4L2_CID_EXPOSURE_ABSOLUTE, "exposure_absolute", V4L2_CID_EXPOSURE_AUTO },
        KeptControl { V4L2_CID_WHITE_BALANCE_TEMPERATURE, "white_balance_temperature",
            V4L2_CID_AUTO_WHITE_BALANCE },
        KeptControl { V4L2_CID_ZOOM_ABSOLUTE, "zoom_absolute", std::nullopt },
        KeptControl { V4L2_CID_PAN_ABSOLUTE, "pan_absolute", std::nullopt },
        KeptControl { V4L2_CID_TILT_ABSOLUTE, "tilt_absolute", std::nullopt },
    };

    // A row is a mode when some row names it in locked_by, so a new mode needs no flag of its own.
    bool is_mode(const KeptControl& control)
    {
        return std::any_of(table.begin(), table.end(),
            [&](const KeptControl& row) { return row.locked_by == control.v4l2_id; });
    }

}

std::span<const KeptControl> kept_controls() { return table; }

const KeptControl* kept_control(std::uint32_t v4l2_id)
{
    const auto found = std::find_if(
        table.begin(), table.end(), [&](const auto& row) { return row.v4l2_id == v4l2_id; });
    return found == table.end() ? nullptr : &*found;
}

const KeptControl* kept_control(std::string_view key)
{
    const auto found
        = std::find_if(table.begin(), table.end(), [&](const auto& row) { return row.key == key; });
    return found == table.end() ? nullptr : &*found;
}

std::int32_t clamp_to_range(std::int64_t value, const ControlRange& range)
{
    // The sums run in 64 bits because maximum minus minimum can exceed 32. An inverted range
    // collapses to its minimum and a step below 1 counts as 1, which keeps the bounds in order and
    // the divisor above zero.
    const std::int64_t low = range.minimum;
    const std::int64_t high = std::max<std::int64_t>(range.maximum, low);
    const std::int64_t step = std::max<std::int64_t>(range.step, 1);
    const std::int64_t within = std::clamp(value, low, high);
    // With range 0 to 10 and step 4, a value of 5 gives (5 + 2) / 4 * 4 = 4 and 6 gives 8; 10
    // gives 12, which is past the maximum and goes back to 8.
    std::int64_t snapped = low + (within - low + step / 2) / step * step;
    if (snapped > high)
        snapped -= step;
    return static_cast<std::int32_t>(std::max(snapped, low));
}

std::vector<PlannedWrite> apply_plan(
    const KeptSet& kept, const std::map<std::uint32_t, ControlRange>& ranges)
{
    std::vector<PlannedWrite> modes_off;
    std::vector<PlannedWrite> values;
    std::vector<PlannedWrite> modes_on;
    const auto kept_manual = [&](std::uint32_t mode) {
        const auto value = kept.find(mode);
        const auto range = ranges.find(mode);
        // A mode the camera lacks locks nothing; one not kept is left as the camera has it,
        // and the value it may lock is still worth a try.
        return value == kept.end() || range == ranges.end()
            || value->second == kept_control(mode)->manual;
    };
    // On a camera with both controls, kept exposure_auto 3 and exposure_absolute 200 plan the mode
    // alone: 3 is not the manual 1, so the value is dropped. With exposure_auto 1 both are
    // written, the mode first.
    for (const KeptControl& control : table) {
        const auto value = kept.find(control.v4l2_id);
        const auto range = ranges.find(control.v4l2_id);
        if (value == kept.end() || range == ranges.end())
            continue;
        const PlannedWrite write { control.v4l2_id, clamp_to_range(value->second, range->second) };
        if (is_mode(control))
            (value->second == control.manual ? modes_off : modes_on).push_back(write);
        else if (!control.locked_by || kept_manual(*control.locked_by))
            values.push_back(write);
    }
    std::vector<PlannedWrite> plan = std::move(modes_off);
    plan.insert(plan.end(), values.begin(), values.end());
    plan.insert(plan.end(), modes_on.begin(), modes_on.end());
    return plan;
}

bool ApplyPace::may_apply(std::uint32_t v4l2_id, double now) const
{
    const auto found = _applies.find(v4l2_id);
    if (found == _applies.end())
        return true;
    // Expired times are passed over, not removed, as the method is const. After applies at 0, 10,
    // 20 and 30 s, a fifth is refused at 59 s and allowed at 60 s.
    const auto recent = std::count_if(
        found->second.begin(), found->second.end(), [&](double at) { return now - at < window; });
    return recent < limit;
}

void ApplyPace::applied(std::uint32_t v4l2_id, double now)
{
    auto& times = _applies[v4l2_id];
    times.push_back(now);
    // Popping from the front relies on callers passing times that never go backwards.
    while (!times.empty() && now - times.front() >= window)
        times.pop_front();
}

double retry_pause(int attempt) { return 0.1 * std::exp2(std::max(attempt - 1, 0)); }

ApplyOutcome apply_kept(
    const KeptSet& kept, const ControlPort& port, ApplyPace& pace, double now, bool force)
{
    ApplyOutcome outcome;
    std::map<std::uint32_t, ControlRange> ranges;
    for (const auto& [id, value] : kept) {
        ControlRange range;
        const int error = port.query(id, range);
        if (error == ENODEV) {
            outcome.gone = true;
            return outcome;
        }
        if (error == 0)
            ranges[id] = range;
    }

    for (const PlannedWrite& planned : apply_plan(kept, ranges)) {
        std::int32_t reading = 0;
        int error = port.read(planned.v4l2_id, reading);
        if (error == ENODEV) {
            outcome.gone = true;
            return outcome;
        }
        // A control that cannot be read is not skipped: it goes on to be written.
        if (error == 0 && reading == planned.value && !force)
            continue;
        // A forced apply answers an open or a resume, never another program's change, and comes
        // no more often than those: only the answers to changes are paced.
        if (!force) {
            if (!pace.may_apply(planned.v4l2_id, now)) {
                outcome.paced.push_back(planned.v4l2_id);
                continue;
            }
            // Counted once per control and before the writes, however many attempts follow and
            // whether or not they hold.
            pace.applied(planned.v4l2_id, now);
        }
        bool held = false;
        for (int attempt = 0; attempt < write_attempts && !held; ++attempt) {
            if (attempt > 0)
                port.sleep(retry_pause(attempt));
            error = port.write(planned.v4l2_id, planned.value);
            if (error == 0)
                error = port.read(planned.v4l2_id, reading);
            if (error == ENODEV) {
                outcome.gone = true;
                return outcome;
            }
            // A refused write skips the read-back and leaves an older reading in place, so the
            // error must be checked too.
            held = error == 0 && reading == planned.value;
        }
        (held ? outcome.written : outcome.not_held).push_back(planned.v4l2_id);
    }
    return outcome;
}

std::string not_held_text(const ApplyOutcome& outcome, const std::string& camera)
{
    std::string names;
    for (const std::uint32_t id : outcome.not_held) {
        if (!names.empty())
            names += ", ";
        const KeptControl* control = kept_control(id);
        names += control ? control->key : std::to_string(id);
    }
    return "Keep: the camera " + camera + " did not hold " + names + " after "
        + std::to_string(write_attempts) + " writes";
}

}
