// The run directory the processes of one config share their cameras through (see
// shared_state.h). Plain system calls only where the preloaded library's own wrappers would see
// them; the emulator calls these with its guard set, so the libc calls reach the kernel.
#include "shared_state.h"
#include "sysfs_tree.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace camera_emulator {

namespace {

    // The index here is the config's, not the number in /dev/videoN, so the file names hold when a
    // camera comes back as another node. Run directory "/tmp/r", index 0 and "state" give
    // "/tmp/r/video0.state".
    std::string device_file(const std::string& run_dir, int index, const std::string& what)
    {
        return run_dir + "/video" + std::to_string(index) + "." + what;
    }

    // Returns -1 with errno set when the open fails. The mode 0600 counts just when O_CREAT makes
    // the file, and O_CLOEXEC keeps the descriptor out of programs the process execs.
    int open_file(const std::string& path, int flags)
    {
        return static_cast<int>(
            syscall(SYS_openat, AT_FDCWD, path.c_str(), flags | O_CLOEXEC, 0600));
    }

    // Any process watching the camera's events file with inotify wakes up.
    void touch_events(const std::string& run_dir, int index)
    {
        const int fd = open_file(events_path(run_dir, index), O_WRONLY | O_CREAT);
        if (fd < 0)
            return;
        // The write itself is the signal and its content means nothing. Writing at offset 0 keeps
        // the file one byte long however often it is touched.
        [[maybe_unused]] const auto written = pwrite(fd, "!", 1, 0);
        syscall(SYS_close, fd);
    }

}

std::string state_path(const std::string& run_dir, int index)
{
    return device_file(run_dir, index, "state");
}

std::string events_path(const std::string& run_dir, int index)
{
    return device_file(run_dir, index, "events");
}

// With the generation in the name each plug-in gets its own lock file: a process still holding
// generation 1's lock does not block the stream of generation 2.
std::string stream_lock_path(const std::string& run_dir, int index, std::uint32_t generation)
{
    return device_file(run_dir, index, "stream." + std::to_string(generation));
}

FileLock::FileLock(int fd)
    : fd_(fd)
{
    // A signal that interrupts the wait starts it again. A negative descriptor skips the loop, and
    // the destructor then skips the unlock.
    while (fd_ >= 0 && flock(fd_, LOCK_EX) != 0 && errno == EINTR) { }
}

FileLock::~FileLock()
{
    // Unlocks without closing: the descriptor stays the caller's, who must keep it open until this
    // object is gone.
    if (fd_ >= 0)
        flock(fd_, LOCK_UN);
}

int open_run_lock(const std::string& run_dir)
{
    return open_file(run_dir + "/lock", O_RDWR | O_CREAT);
}

void reset_to_defaults(SharedDevice& shared, const DeviceConfig& device)
{
    for (int i = 0; i < control_count; ++i) {
        // A `value` set in the config wins over the control's default; both `values` and `held`
        // start from it.
        shared.values[i] = device.controls[static_cast<size_t>(i)].value.value_or(
            device.controls[static_cast<size_t>(i)].def);
        shared.held[i] = shared.values[i];
    }
    shared.streaming = 0;
    // Takes the first format, its first size and that size's first interval, so each of these
    // lists must hold an entry.
    const PixelFormat& format = device.formats.front();
    shared.fourcc = format.fourcc;
    shared.width = format.sizes.front().size.width;
    shared.height = format.sizes.front().size.height;
    shared.interval = format.sizes.front().intervals.front();
}

void prepare_run_dir(const std::string& run_dir, const Config& config)
{
    std::error_code error;
    // The error code is not read here: a directory that cannot be used shows at the open of the
    // lock file just below.
    std::filesystem::create_directories(run_dir, error);
    const int lock_fd = open_run_lock(run_dir);
    if (lock_fd < 0)
        throw std::runtime_error(
            "cannot use the run directory " + run_dir + ": " + std::strerror(errno));
    {
        const FileLock held(lock_fd);
        std::filesystem::create_directories(run_dir + "/dev", error);
        std::filesystem::create_directories(run_dir + "/sys/class/video4linux", error);
        for (const DeviceConfig& device : config.devices) {
            const std::string path = state_path(run_dir, device.index);
            struct stat st { };
            // A state file of the right size is kept, with the values earlier processes left in
            // it; one of another size is rewritten from the config.
            if (stat(path.c_str(), &st) == 0 && st.st_size == sizeof(SharedDevice))
                continue;
            SharedDevice shared;
            shared.magic = shared_magic;
            shared.plugged = device.plugged ? 1 : 0;
            shared.generation = 1;
            shared.node = device.index;
            reset_to_defaults(shared, device);
            // Written beside its place and then renamed over it, so a process that opens the state
            // path finds a complete file, not a half-written one.
            const std::string made = path + ".new";
            const int fd = open_file(made, O_WRONLY | O_CREAT | O_TRUNC);
            const bool written = fd >= 0
                && write(fd, &shared, sizeof shared) == static_cast<ssize_t>(sizeof shared);
            if (fd >= 0)
                syscall(SYS_close, fd);
            if (!written || rename(made.c_str(), path.c_str()) != 0)
                throw std::runtime_error("cannot write " + path);
            if (device.plugged)
                write_device_entries(run_dir, config, device, device.index);
            touch_events(run_dir, device.index);
        }
    }
    syscall(SYS_close, lock_fd);
}

SharedDevice* map_shared_device(const std::string& run_dir, int index, int* fd)
{
    *fd = open_file(state_path(run_dir, index), O_RDWR);
    if (*fd < 0)
        return nullptr;
    void* mapped = reinterpret_cast<void*>(syscall(
        SYS_mmap, nullptr, sizeof(SharedDevice), PROT_READ | PROT_WRITE, MAP_SHARED, *fd, 0));
    // A failed syscall() yields -1, which lies in the range tested (-4095 to -1).
    if (reinterpret_cast<long>(mapped) < 0 && reinterpret_cast<long>(mapped) > -4096) {
        syscall(SYS_close, *fd);
        *fd = -1;
        return nullptr;
    }
    auto* shared = static_cast<SharedDevice*>(mapped);
    // Catches a file of the right size with another layout. The caller gets a null pointer and -1
    // in *fd, so it has nothing to unmap or close.
    if (shared->magic != shared_magic) {
        syscall(SYS_munmap, mapped, sizeof(SharedDevice));
        syscall(SYS_close, *fd);
        *fd = -1;
        return nullptr;
    }
    return shared;
}

std::optional<std::string> plug_camera(
    const std::string& run_dir, const Config& config, int index, bool plug, std::optional<int> node)
{
    const DeviceConfig* camera = config.device(index);
    if (camera == nullptr)
        return "no device " + std::to_string(index) + " in the config";
    if (node && (*node < 0 || *node > 63))
        return std::string("a node number is 0 to 63");
    try {
        // Must come before the lock below is taken: it locks the same file through a descriptor of
        // its own, and flock would make it wait for this function's lock forever.
        prepare_run_dir(run_dir, config);
    } catch (const std::exception& failure) {
        return std::string(failure.what());
    }
    const int lock_fd = open_run_lock(run_dir);
    if (lock_fd < 0)
        return "cannot lock " + run_dir;
    std::optional<std::string> failure;
    {
        const FileLock held(lock_fd);
        const UsbPlace place = usb_place(config, *camera);
        for (const DeviceConfig& device : config.devices) {
            // Nodes with one USB name are pulled or plugged together: indices 0 and 1 both sit on
            // port 1, index 2 on port 2.
            if (usb_place(config, device).name != place.name)
                continue;
            int fd = -1;
            SharedDevice* shared = map_shared_device(run_dir, device.index, &fd);
            if (shared == nullptr) {
                failure = "cannot read " + state_path(run_dir, device.index);
                break;
            }
            {
                const FileLock device_lock(fd);
                if (shared->plugged && !plug) {
                    remove_device_entries(run_dir, config, device, shared->node);
                    shared->plugged = 0;
                    // Counted up at the pull, so descriptors opened before it are already out of
                    // date when the camera returns.
                    ++shared->generation;
                } else if (!shared->plugged && plug) {
                    // A camera comes back as it powers up: every control at its default.
                    reset_to_defaults(*shared, device);
                    // Keeps the nodes' distance: with camera index 0 and node 6, device 0 becomes
                    // video6 and device 1 becomes video7.
                    shared->node = node ? *node + (device.index - camera->index) : device.index;
                    write_device_entries(run_dir, config, device, shared->node);
                    shared->plugged = 1;
                }
            }
            // Comes after the block above, whose lock still uses the descriptor and whose code
            // writes through the mapping.
            syscall(SYS_munmap, shared, sizeof(SharedDevice));
            syscall(SYS_close, fd);
            touch_events(run_dir, device.index);
        }
    }
    syscall(SYS_close, lock_fd);
    return failure;
}

}
