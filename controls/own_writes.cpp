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

bool OwnWrites::is_own(std::uint32_t v4l2_id, std::int64_t value, double now)
{
    forget_before(now);
    return std::any_of(_writes.begin(), _writes.end(),
        [&](const Write& write) { return write.v4l2_id == v4l2_id && write.value == value; });
}

}
