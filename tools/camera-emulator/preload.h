#pragma once

// What the files of the LD_PRELOAD layer share: the emulator of the process, the next definition
// of a wrapped function, and the guard that lets the emulator's own calls through.

#include "camera_model.h"

#include <dlfcn.h>
#include <optional>

namespace camera_emulator::preload {

template <typename Function> Function real(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// The emulator, made at the first open of a camera or of its sysfs entries; nothing without
// CAMERA_EMULATOR_CONFIG.
Emulator* emulator();
// The emulator if it exists: descriptors of emulated cameras exist only after it was made.
Emulator* existing_emulator();

// True while this thread runs the emulator's own code, whose system calls (the timer descriptor's
// reads, closes, maps of its buffers) must reach the kernel and not come back to the emulator.
bool in_emulator();
class InEmulator {
public:
    InEmulator();
    ~InEmulator();
    InEmulator(const InEmulator&) = delete;
    InEmulator& operator=(const InEmulator&) = delete;

private:
    bool was_;
};

// The emulator when `fd` is one of its cameras' descriptors and the caller is not the emulator.
Emulator* emulator_of(int fd);
// The index N of "/dev/videoN" when the emulator answers for that path (every /dev/videoN, as a
// machine whose only cameras are the emulated ones), and the caller is not the emulator.
std::optional<int> emulated_device(const char* path);

// The path to use for `path`: its place in the sysfs copy, or `path` itself. `storage` keeps the
// redirected text alive.
const char* sysfs_path(const char* path, std::string& storage);

// A stat system call made through syscall() (SYS_newfstatat, SYS_statx, ...), answered as the libc
// function of the same name; nothing for other calls.
std::optional<long> stat_syscall(long number, const long* arguments);

}
