// The kept settings file: whatever bytes a damaged disk, another program or a hand edit leaves.
#include "keep/keep_file.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto read = varnolde::parse_keep_file(text);
    if (read.problem != varnolde::KeepFileProblem::none) {
        if (!read.cameras.empty())
            std::abort(); // a refused file keeps nothing
        return 0;
    }
    // What was accepted is written back as the same cameras and settings.
    const auto again = varnolde::parse_keep_file(varnolde::format_keep_file(read.cameras));
    if (again.problem != varnolde::KeepFileProblem::none || again.cameras != read.cameras)
        std::abort();
    return 0;
}
