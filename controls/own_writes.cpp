#include "controls/own_writes.h"

#include <algorithm>
#include <chrono>

namespace varnolde {

// The steady clock itself, not the application's clock seam, whose every call the recording's
// pacing tests count as theirs.
double own_writes_clock()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void OwnWrites::forget_before(double now)
{
    std::erase_if(_writes, [now](const Write& write) {
        return now - write.at > remembered_seconds || now < write.at;
    });
}

void OwnWrites::wrote(std::uint32_t v4l2_id, std::int64_t value, double now)
{
    forget_before(now);
    _writes.push_back({ v4l2_id, value, now });
}

void OwnWrites::moved(std::uint32_t v4l2_id, double now)
{
    forget_before(now);
    // Switched twice before the camera reported it: still one report to come.
    std::erase_if(_writes,
        [v4l2_id](const Write& write) { return write.v4l2_id == v4l2_id && !write.value; });
    _writes.push_back({ v4l2_id, std::nullopt, now });
}

bool OwnWrites::is_own(std::uint32_t v4l2_id, std::int64_t value, double now)
{
    forget_before(now);
    if (std::any_of(_writes.begin(), _writes.end(),
            [&](const Write& write) { return write.v4l2_id == v4l2_id && write.value == value; }))
        return true;
    // The report a mode switch was waiting for: taken, so that the next is another program's.
    const auto moved = std::find_if(_writes.begin(), _writes.end(),
        [&](const Write& write) { return write.v4l2_id == v4l2_id && !write.value; });
    if (moved == _writes.end())
        return false;
    _writes.erase(moved);
    return true;
}

}
