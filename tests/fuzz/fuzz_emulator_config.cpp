// The emulated camera's JSON config: a test's hand-written file, read before any frame flows, with
// the camera profiles it names. Any text either gives a config whose devices keep the rules the
// reader promises, or a JsonError; never a crash, another exception or a hang.
#include "config.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    camera_emulator::Config config;
    try {
        config = camera_emulator::parse_config_text(text);
    } catch (const camera_emulator::JsonError&) {
        return 0;
    }
    std::set<int> indices;
    for (const auto& device : config.devices) {
        if (device.index < 0 || device.index > 63 || !indices.insert(device.index).second)
            std::abort();
        // Every format has sizes, no size twice, and per size its intervals fastest first.
        if (device.formats.empty() || device.corrupt_jpeg_every < 0)
            std::abort();
        for (const auto& format : device.formats) {
            if (format.sizes.empty())
                std::abort();
            for (const auto& frame : format.sizes) {
                const auto& s = frame.size;
                if (s.width < 2 || s.height < 1 || s.width % 2 || s.width > 8192 || s.height > 8192
                    || format.find(s) != &frame || frame.intervals.empty())
                    std::abort();
                for (size_t i = 0; i < frame.intervals.size(); ++i)
                    if (frame.intervals[i] < 10000
                        || (i > 0 && frame.intervals[i] <= frame.intervals[i - 1]))
                        std::abort();
            }
        }
        for (const auto& control : device.controls)
            if (control.min > control.max || control.step < 1 || control.def < control.min
                || control.def > control.max)
                std::abort();
    }
    return 0;
}
