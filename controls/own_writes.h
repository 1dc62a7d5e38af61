#pragma once

// The control values the program wrote lately. The camera reports every change to the other
// descriptors, the program's own event watcher included: a report of a value the program wrote
// is its own write coming back (perhaps late, after newer writes), never another program's.

#include <cstdint>
#include <optional>
#include <vector>

namespace varnolde {

// The clock the application's OwnWrites runs on: seconds that only go forward.
double own_writes_clock();

class OwnWrites {
public:
    // How long a write is remembered: far longer than the camera takes to report it.
    static constexpr double remembered_seconds = 2.0;

    // The program wrote `value` (the driver's units) into control `v4l2_id` at `now` (seconds).
    void wrote(std::uint32_t v4l2_id, std::int64_t value, double now);
    // The program switched the automatic mode that drives control `v4l2_id` at `now`: the next
    // report of it, whatever its value (the lens autofocus moved, the exposure the automatic mode
    // chose), comes from that write too. The camera queues that report with the switch itself, so
    // any later one is another program's.
    void moved(std::uint32_t v4l2_id, double now);
    // Whether a report of `value` for `v4l2_id` at `now` is one of the program's own writes.
    bool is_own(std::uint32_t v4l2_id, std::int64_t value, double now);
    void clear() { _writes.clear(); }

private:
    struct Write {
        std::uint32_t v4l2_id;
        std::optional<std::int64_t> value; // nothing: any value
        double at;
    };
    void forget_before(double now);
    std::vector<Write> _writes;
};

}
