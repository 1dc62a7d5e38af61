// The LD_PRELOAD layer: routes the process's open, ioctl, mmap and close of /dev/videoN to the
// emulated cameras, and its reads of /sys/class/video4linux to a copy that lists them. Everything
// else goes to libc unchanged. Without CAMERA_EMULATOR_CONFIG it passes every call through.

#include "camera_model.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using camera_emulator::Emulator;

namespace {

template <typename Function> Function real(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

[[noreturn]] void fail(const std::string& message)
{
    const std::string line = "camera-emulator: " + message + "\n";
    [[maybe_unused]] const auto written = syscall(SYS_write, 2, line.data(), line.size());
    _exit(70);
}

std::string read_file(const char* path)
{
    const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC, 0));
    if (fd < 0)
        fail(std::string("cannot read the config ") + path + ": " + std::strerror(errno));
    std::string text;
    char chunk[4096];
    long got = 0;
    while ((got = syscall(SYS_read, fd, chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<size_t>(got));
    syscall(SYS_close, fd);
    return text;
}

std::atomic<Emulator*> instance { nullptr }; // never destroyed: threads may call in during exit

// The emulator, made at the first open of a camera or of the sysfs list. Not earlier: a sanitizer
// runtime calls close() before the environment can be read.
Emulator* emulator()
{
    if (Emulator* e = instance.load(std::memory_order_acquire))
        return e;
    static std::mutex making;
    const std::scoped_lock guard(making);
    if (Emulator* e = instance.load(std::memory_order_acquire))
        return e;
    const char* path = std::getenv("CAMERA_EMULATOR_CONFIG");
    if (path == nullptr || *path == '\0')
        return nullptr;
    try {
        instance.store(new Emulator(camera_emulator::parse_config_text(read_file(path))),
            std::memory_order_release);
    } catch (const std::exception& error) {
        fail(std::string("bad config ") + path + ": " + error.what());
    }
    std::atexit([] { instance.load()->remove_sysfs_tree(); });
    return instance.load();
}

// The emulator if it exists: descriptors of emulated cameras exist only after it was made.
Emulator* existing_emulator() { return instance.load(std::memory_order_acquire); }

bool may_be_ours(const char* path)
{
    return path != nullptr
        && (std::strncmp(path, "/dev/video", 10) == 0
            || std::strncmp(path, "/sys/class/video4linux", 22) == 0);
}

std::string caller_of(const void* address)
{
    Dl_info info {};
    if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr)
        return "unknown";
    const char* slash = std::strrchr(info.dli_fname, '/');
    return slash ? slash + 1 : info.dli_fname;
}

// What an open of `path` becomes: a file descriptor of an emulated camera (or -1 with errno), or
// another path to open instead (the sysfs copy), or the path itself.
struct Route {
    bool done = false;
    int result = -1;
    std::string path;
};

Route route(const char* path, int flags, const void* caller)
{
    Route r;
    if (!may_be_ours(path))
        return r;
    Emulator* e = emulator();
    if (e == nullptr)
        return r;
    if (const auto index = Emulator::device_index(path)) {
        r.done = true;
        r.result = e->open_device(*index, flags, caller_of(caller));
        if (r.result < 0) {
            errno = -r.result;
            r.result = -1;
        }
        return r;
    }
    if (const auto redirected = e->redirect_sysfs(path))
        r.path = *redirected;
    return r;
}

const char* path_of(const Route& r, const char* path)
{
    return r.path.empty() ? path : r.path.c_str();
}

int open_mode(int flags, va_list& args)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, int) : 0;
}

}

extern "C" {

int open(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const int mode = open_mode(flags, args);
    va_end(args);
    const Route r = route(path, flags, __builtin_return_address(0));
    if (r.done)
        return r.result;
    static const auto next = real<int (*)(const char*, int, ...)>("open");
    return next(path_of(r, path), flags, mode);
}

int open64(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const int mode = open_mode(flags, args);
    va_end(args);
    const Route r = route(path, flags, __builtin_return_address(0));
    if (r.done)
        return r.result;
    static const auto next = real<int (*)(const char*, int, ...)>("open64");
    return next(path_of(r, path), flags, mode);
}

int openat(int dir, const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const int mode = open_mode(flags, args);
    va_end(args);
    const Route r = route(path, flags, __builtin_return_address(0));
    if (r.done)
        return r.result;
    static const auto next = real<int (*)(int, const char*, int, ...)>("openat");
    return next(dir, path_of(r, path), flags, mode);
}

int openat64(int dir, const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const int mode = open_mode(flags, args);
    va_end(args);
    const Route r = route(path, flags, __builtin_return_address(0));
    if (r.done)
        return r.result;
    static const auto next = real<int (*)(int, const char*, int, ...)>("openat64");
    return next(dir, path_of(r, path), flags, mode);
}

// The checked forms that _FORTIFY_SOURCE builds call.
int __open_2(const char* path, int flags)
{
    const Route r = route(path, flags, __builtin_return_address(0));
    if (r.done)
        return r.result;
    static const auto next = real<int (*)(const char*, int)>("__open_2");
    return next(path_of(r, path), flags);
}

int __open64_2(const char* path, int flags)
{
    const Route r = route(path, flags, __builtin_return_address(0));
    if (r.done)
        return r.result;
    static const auto next = real<int (*)(const char*, int)>("__open64_2");
    return next(path_of(r, path), flags);
}

int __openat_2(int dir, const char* path, int flags)
{
    const Route r = route(path, flags, __builtin_return_address(0));
    if (r.done)
        return r.result;
    static const auto next = real<int (*)(int, const char*, int)>("__openat_2");
    return next(dir, path_of(r, path), flags);
}

int __openat64_2(int dir, const char* path, int flags)
{
    const Route r = route(path, flags, __builtin_return_address(0));
    if (r.done)
        return r.result;
    static const auto next = real<int (*)(int, const char*, int)>("__openat64_2");
    return next(dir, path_of(r, path), flags);
}

FILE* fopen(const char* path, const char* mode)
{
    static const auto next = real<FILE* (*)(const char*, const char*)>("fopen");
    if (Emulator::device_index(path ? path : "") && emulator() != nullptr) {
        errno = EINVAL; // cameras are opened with open(), not stdio
        return nullptr;
    }
    const Route r = route(path, 0, nullptr);
    return next(path_of(r, path), mode);
}

FILE* fopen64(const char* path, const char* mode)
{
    static const auto next = real<FILE* (*)(const char*, const char*)>("fopen64");
    if (Emulator::device_index(path ? path : "") && emulator() != nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    const Route r = route(path, 0, nullptr);
    return next(path_of(r, path), mode);
}

DIR* opendir(const char* path)
{
    static const auto next = real<DIR* (*)(const char*)>("opendir");
    const Route r
        = may_be_ours(path) && !Emulator::device_index(path) ? route(path, 0, nullptr) : Route {};
    return next(path_of(r, path));
}

int stat(const char* path, struct stat* buffer)
{
    static const auto next = real<int (*)(const char*, struct stat*)>("stat");
    const Route r
        = may_be_ours(path) && !Emulator::device_index(path) ? route(path, 0, nullptr) : Route {};
    return next(path_of(r, path), buffer);
}

int access(const char* path, int mode)
{
    static const auto next = real<int (*)(const char*, int)>("access");
    const Route r
        = may_be_ours(path) && !Emulator::device_index(path) ? route(path, 0, nullptr) : Route {};
    return next(path_of(r, path), mode);
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    if (Emulator* e = existing_emulator(); e != nullptr && e->owns(fd)) {
        const int error = e->ioctl(fd, request, arg);
        if (error != 0) {
            errno = error;
            return -1;
        }
        return 0;
    }
    static const auto next = real<int (*)(int, unsigned long, ...)>("ioctl");
    return next(fd, request, arg);
}

void* mmap(void* address, size_t length, int prot, int flags, int fd, off_t offset)
{
    if (Emulator* e = existing_emulator(); fd >= 0 && e != nullptr && e->owns(fd)) {
        int error = 0;
        void* mapped = e->map_buffer(address, length, prot, flags, fd, offset, &error);
        if (mapped == MAP_FAILED)
            errno = error;
        return mapped;
    }
    static const auto next = real<void* (*)(void*, size_t, int, int, int, off_t)>("mmap");
    return next(address, length, prot, flags, fd, offset);
}

void* mmap64(void* address, size_t length, int prot, int flags, int fd, off_t offset)
{
    return mmap(address, length, prot, flags, fd, offset);
}

int close(int fd)
{
    if (Emulator* e = existing_emulator(); e != nullptr && e->close_device(fd))
        return 0;
    static const auto next = real<int (*)(int)>("close");
    return next(fd);
}
}
