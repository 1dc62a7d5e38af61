// camera-emulator-plug: plugs an emulated camera in or pulls it out while programs run on it,
// through the run directory their config names (or $CAMERA_EMULATOR_RUN_DIR):
//
//     camera-emulator-plug CONFIG.json plug INDEX [--node N]
//     camera-emulator-plug CONFIG.json pull INDEX
//
// tools/run-with-camera --plug / --pull run it. See the emulator's README.md.
#include "config.h"
#include "shared_state.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

int main(int argc, char** argv)
{
    using namespace camera_emulator;
    const auto usage = [&] {
        std::fprintf(stderr, "usage: %s CONFIG.json plug|pull INDEX [--node N]\n", argv[0]);
        return 2;
    };
    if (argc != 4 && argc != 6)
        return usage();
    const std::string action = argv[2];
    if (action != "plug" && action != "pull")
        return usage();
    std::optional<int> node;
    if (argc == 6) {
        if (std::string(argv[4]) != "--node" || action != "plug")
            return usage();
        node = std::atoi(argv[5]);
    }
    try {
        const Config config = parse_config_text(read_text_file(argv[1]));
        std::string run_dir = config.run_dir;
        if (run_dir.empty())
            if (const char* dir = std::getenv("CAMERA_EMULATOR_RUN_DIR"); dir != nullptr)
                run_dir = dir;
        if (run_dir.empty()) {
            std::fprintf(stderr,
                "%s: the config names no run_dir and CAMERA_EMULATOR_RUN_DIR is not set\n",
                argv[0]);
            return 2;
        }
        if (const auto error
            = plug_camera(run_dir, config, std::atoi(argv[3]), action == "plug", node)) {
            std::fprintf(stderr, "%s: %s\n", argv[0], error->c_str());
            return 1;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s: %s\n", argv[0], argv[1], error.what());
        return 2;
    }
    return 0;
}
