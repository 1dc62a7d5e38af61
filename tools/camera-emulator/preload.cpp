// The LD_PRELOAD layer: routes the process's open, ioctl, mmap, read and close of /dev/videoN to
// the emulated cameras, whether they come through libc's functions (OpenCV, v4l2-ctl) or through
// libc's syscall() (libv4l2, which qv4l2 and guvcview use), and its reads of the cameras' sysfs
// entries to a copy that lists them. Stat, directory and path calls are in preload_files.cpp.
// Everything else goes to libc unchanged. Without CAMERA_EMULATOR_CONFIG it passes every call
// through.

#include "preload.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace camera_emulator::preload {

namespace {

    [[noreturn]] void fail(const std::string& message)
    {
        const std::string line = "camera-emulator: " + message + "\n";
        [[maybe_unused]] const auto written = syscall(SYS_write, 2, line.data(), line.size());
        _exit(70);
    }

    std::atomic<Emulator*> instance { nullptr }; // never destroyed: threads may call in during exit

    thread_local bool inside [[gnu::tls_model("initial-exec")]] = false;

    // A child made by fork() shares the parent's descriptors but not its camera: its closes and
    // calls on them are a plain process's, so a child that closes what it inherited (as a spawn
    // does before exec) leaves the parent's stream running, as a real camera's driver does.
    std::atomic<bool> forked_child { false };

}

InEmulator::InEmulator()
    : was_(inside)
{
    inside = true;
}

InEmulator::~InEmulator() { inside = was_; }

bool in_emulator() { return inside; }

// Made at the first open of a camera or of the sysfs list, not earlier: a sanitizer runtime calls
// close() before the environment can be read.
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
    const InEmulator own_calls;
    try {
        instance.store(
            new Emulator(parse_config_text(read_text_file(path))), std::memory_order_release);
    } catch (const std::exception& error) {
        fail(std::string("bad config ") + path + ": " + error.what());
    }
    pthread_atfork(nullptr, nullptr, [] { forked_child.store(true, std::memory_order_relaxed); });
    std::atexit([] {
        if (forked_child.load(std::memory_order_relaxed))
            return;
        const InEmulator own_calls;
        instance.load()->remove_sysfs_tree();
    });
    return instance.load();
}

Emulator* existing_emulator() { return instance.load(std::memory_order_acquire); }

Emulator* emulator_of(int fd)
{
    if (fd < 0 || inside || forked_child.load(std::memory_order_relaxed))
        return nullptr;
    Emulator* e = existing_emulator();
    return e != nullptr && e->owns(fd) ? e : nullptr;
}

std::optional<int> emulated_device(const char* path)
{
    if (path == nullptr || inside || std::strncmp(path, "/dev/video", 10) != 0)
        return std::nullopt;
    const auto index = Emulator::device_index(path);
    if (!index || emulator() == nullptr)
        return std::nullopt;
    return index;
}

const char* sysfs_path(const char* path, std::string& storage)
{
    if (path == nullptr || inside
        || (std::strncmp(path, "/sys/", 5) != 0 && std::strncmp(path, "/dev/v4l", 8) != 0))
        return path;
    Emulator* e = emulator();
    if (e == nullptr)
        return path;
    const InEmulator own_calls;
    const auto redirected = path[1] == 's' ? e->redirect_sysfs(path) : e->redirect_dev(path);
    if (!redirected)
        return path;
    storage = *redirected;
    return storage.c_str();
}

namespace {

    std::string caller_of(const void* address)
    {
        Dl_info info {};
        if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr)
            return "unknown";
        const char* slash = std::strrchr(info.dli_fname, '/');
        return slash ? slash + 1 : info.dli_fname;
    }

    // What an open of `path` becomes: a file descriptor of an emulated camera (or -1 with errno),
    // or another path to open instead (the sysfs copy), or the path itself.
    struct Route {
        bool done = false;
        int result = -1;
        std::string storage;
        const char* path = nullptr;
    };

    Route route(const char* path, int flags, const void* caller)
    {
        Route r;
        if (const auto index = emulated_device(path)) {
            const InEmulator own_calls;
            r.done = true;
            r.result = emulator()->open_device(*index, flags, caller_of(caller));
            if (r.result < 0) {
                errno = -r.result;
                r.result = -1;
            }
            return r;
        }
        r.path = sysfs_path(path, r.storage);
        // udev's links lead to a node: open that one.
        if (r.path != path && std::strncmp(path, "/dev/v4l/", 9) == 0) {
            const InEmulator own_calls;
            char target[PATH_MAX];
            const std::string nodes = emulator()->run_dir() + "/dev/video";
            if (::realpath(r.path, target) != nullptr
                && std::strncmp(target, nodes.c_str(), nodes.size()) == 0) {
                const std::string node = std::string("/dev/video") + (target + nodes.size());
                if (const auto index = Emulator::device_index(node)) {
                    r.done = true;
                    r.result = emulator()->open_device(*index, flags, caller_of(caller));
                    if (r.result < 0) {
                        errno = -r.result;
                        r.result = -1;
                    }
                }
            }
        }
        return r;
    }

    int open_mode(int flags, va_list& args)
    {
        return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, int) : 0;
    }

    int device_ioctl(Emulator* e, int fd, unsigned long request, void* arg)
    {
        const InEmulator own_calls;
        const int error = e->ioctl(fd, request, arg);
        if (error != 0) {
            errno = error;
            return -1;
        }
        return 0;
    }

    void* device_mmap(
        Emulator* e, void* address, size_t length, int prot, int flags, int fd, off_t offset)
    {
        const InEmulator own_calls;
        int error = 0;
        void* mapped = e->map_buffer(address, length, prot, flags, fd, offset, &error);
        if (mapped == MAP_FAILED)
            errno = error;
        return mapped;
    }

    bool device_close(int fd)
    {
        Emulator* e = emulator_of(fd);
        const InEmulator own_calls;
        return e != nullptr && e->close_device(fd);
    }

    // The same for select()'s exceptional conditions.
    std::vector<int> with_events(int count, const fd_set* exceptional)
    {
        std::vector<int> found;
        Emulator* e = existing_emulator();
        if (exceptional == nullptr || e == nullptr || in_emulator() || !e->events_subscribed())
            return found;
        for (int fd = 0; fd < count && fd < FD_SETSIZE; ++fd)
            if (FD_ISSET(fd, exceptional) && emulator_of(fd) && e->event_pending(fd))
                found.push_back(fd);
        return found;
    }

    // poll() over cameras: their control events show as POLLPRI, a pulled-out camera as
    // POLLERR | POLLHUP (and POLLPRI: the V4L2 core's answer for an unregistered node). While
    // none is there yet, the wait includes each camera's wake descriptor, which any process's
    // control change, plug or pull makes readable; a wake that brings nothing for the caller
    // waits again for the rest of the time. `poll_for(fds, count, milliseconds)` is the real
    // poll (-1: no limit). -2: no camera among the descriptors.
    template <typename Poll> int poll_cameras(pollfd* fds, nfds_t count, int timeout, Poll poll_for)
    {
        Emulator* e = existing_emulator();
        if (e == nullptr || in_emulator() || fds == nullptr)
            return -2;
        std::vector<nfds_t> cameras;
        for (nfds_t i = 0; i < count; ++i)
            if (emulator_of(fds[i].fd) != nullptr)
                cameras.push_back(i);
        if (cameras.empty())
            return -2;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
        while (true) {
            std::vector<pollfd> all(fds, fds + count);
            std::vector<int> wakes;
            int answered = 0;
            {
                const InEmulator own_calls;
                for (const nfds_t i : cameras) {
                    const bool now = e->gone(fds[i].fd)
                        || ((fds[i].events & POLLPRI) && e->event_pending(fds[i].fd));
                    answered += now ? 1 : 0;
                    const int wake = e->wake_fd(fds[i].fd);
                    if (wake >= 0 && std::find(wakes.begin(), wakes.end(), wake) == wakes.end())
                        wakes.push_back(wake);
                }
            }
            for (const int wake : wakes)
                all.push_back({ wake, POLLIN, 0 });
            int wait = timeout;
            if (answered > 0)
                wait = 0;
            else if (timeout > 0)
                wait = static_cast<int>(std::max<long long>(0,
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count()));
            const int ready = poll_for(all.data(), static_cast<nfds_t>(all.size()), wait);
            if (ready < 0)
                return ready;
            int result = 0;
            {
                const InEmulator own_calls;
                for (size_t w = count; w < all.size(); ++w)
                    if (all[w].revents != 0)
                        Emulator::drain_wake(all[w].fd);
                for (nfds_t i = 0; i < count; ++i)
                    fds[i].revents = all[i].revents;
                for (const nfds_t i : cameras) {
                    if (e->gone(fds[i].fd))
                        fds[i].revents |= POLLERR | POLLHUP | (fds[i].events & POLLPRI);
                    else if ((fds[i].events & POLLPRI) && e->event_pending(fds[i].fd))
                        fds[i].revents |= POLLPRI;
                }
            }
            for (nfds_t i = 0; i < count; ++i)
                result += fds[i].revents != 0 ? 1 : 0;
            if (result > 0 || wait == 0)
                return result;
        }
    }

    template <typename Select>
    int select_with_events(
        int count, fd_set* readable, fd_set* writable, fd_set* exceptional, Select select_now)
    {
        const auto waiting = with_events(count, exceptional);
        if (waiting.empty())
            return -2;
        fd_set others = *exceptional;
        for (const int fd : waiting)
            FD_CLR(fd, &others);
        int ready = select_now(readable, writable, &others);
        if (ready < 0)
            return ready;
        *exceptional = others;
        for (const int fd : waiting)
            FD_SET(fd, exceptional);
        return ready + static_cast<int>(waiting.size());
    }

    // fcntl's status flags of a camera: O_NONBLOCK is the program's, kept by the emulator (its
    // timer descriptor stays non-blocking).
    int device_fcntl(Emulator* e, int fd, int command, long arg, int real_flags)
    {
        if (command == F_GETFL)
            return (real_flags & ~O_NONBLOCK) | (e->nonblocking(fd) ? O_NONBLOCK : 0);
        e->set_nonblocking(fd, (arg & O_NONBLOCK) != 0);
        return 0;
    }

}

}

using camera_emulator::Emulator;
using namespace camera_emulator::preload;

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
    return next(r.path, flags, mode);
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
    return next(r.path, flags, mode);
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
    return next(dir, r.path, flags, mode);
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
    return next(dir, r.path, flags, mode);
}

// The checked forms that _FORTIFY_SOURCE builds call.
int __open_2(const char* path, int flags)
{
    const Route r = route(path, flags, __builtin_return_address(0));
    if (r.done)
        return r.result;
    static const auto next = real<int (*)(const char*, int)>("__open_2");
    return next(r.path, flags);
}

int __open64_2(const char* path, int flags)
{
    const Route r = route(path, flags, __builtin_return_address(0));
    if (r.done)
        return r.result;
    static const auto next = real<int (*)(const char*, int)>("__open64_2");
    return next(r.path, flags);
}

int __openat_2(int dir, const char* path, int flags)
{
    const Route r = route(path, flags, __builtin_return_address(0));
    if (r.done)
        return r.result;
    static const auto next = real<int (*)(int, const char*, int)>("__openat_2");
    return next(dir, r.path, flags);
}

int __openat64_2(int dir, const char* path, int flags)
{
    const Route r = route(path, flags, __builtin_return_address(0));
    if (r.done)
        return r.result;
    static const auto next = real<int (*)(int, const char*, int)>("__openat64_2");
    return next(dir, r.path, flags);
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    if (Emulator* e = emulator_of(fd))
        return device_ioctl(e, fd, request, arg);
    static const auto next = real<int (*)(int, unsigned long, ...)>("ioctl");
    return next(fd, request, arg);
}

void* mmap(void* address, size_t length, int prot, int flags, int fd, off_t offset)
{
    if (Emulator* e = emulator_of(fd))
        return device_mmap(e, address, length, prot, flags, fd, offset);
    static const auto next = real<void* (*)(void*, size_t, int, int, int, off_t)>("mmap");
    return next(address, length, prot, flags, fd, offset);
}

void* mmap64(void* address, size_t length, int prot, int flags, int fd, off_t offset)
{
    return mmap(address, length, prot, flags, fd, offset);
}

// The UVC driver has no read(): it answers EINVAL.
ssize_t read(int fd, void* buffer, size_t count)
{
    if (emulator_of(fd) != nullptr) {
        errno = EINVAL;
        return -1;
    }
    static const auto next = real<ssize_t (*)(int, void*, size_t)>("read");
    return next(fd, buffer, count);
}

int close(int fd)
{
    if (device_close(fd))
        return 0;
    static const auto next = real<int (*)(int)>("close");
    return next(fd);
}

int fcntl(int fd, int command, ...)
{
    va_list args;
    va_start(args, command);
    const long arg = va_arg(args, long);
    va_end(args);
    static const auto next = real<int (*)(int, int, ...)>("fcntl");
    if (Emulator* e = emulator_of(fd); e != nullptr && (command == F_GETFL || command == F_SETFL))
        return device_fcntl(e, fd, command, arg, next(fd, F_GETFL));
    return next(fd, command, arg);
}

int fcntl64(int fd, int command, ...)
{
    va_list args;
    va_start(args, command);
    const long arg = va_arg(args, long);
    va_end(args);
    static const auto next = real<int (*)(int, int, ...)>("fcntl64");
    if (Emulator* e = emulator_of(fd); e != nullptr && (command == F_GETFL || command == F_SETFL))
        return device_fcntl(e, fd, command, arg, next(fd, F_GETFL));
    return next(fd, command, arg);
}

// Control events: a camera's descriptor shows one waiting as POLLPRI, or an exceptional condition
// to select(). A poll() or ppoll() waiting is woken by a new one, from any process; a select()
// waiting is not (the next frame ends it while streaming).
int poll(pollfd* fds, nfds_t count, int timeout)
{
    static const auto next = real<int (*)(pollfd*, nfds_t, int)>("poll");
    const int answered = poll_cameras(fds, count, timeout,
        [&](pollfd* all, nfds_t n, int milliseconds) { return next(all, n, milliseconds); });
    return answered != -2 ? answered : next(fds, count, timeout);
}

int ppoll(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask)
{
    static const auto next
        = real<int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*)>("ppoll");
    const long long limit = timeout == nullptr
        ? -1
        : std::min<long long>(INT_MAX,
            static_cast<long long>(timeout->tv_sec) * 1000 + (timeout->tv_nsec + 999999) / 1000000);
    const int answered = poll_cameras(
        fds, count, static_cast<int>(limit), [&](pollfd* all, nfds_t n, int milliseconds) {
            if (milliseconds < 0)
                return next(all, n, nullptr, mask);
            const timespec wait { milliseconds / 1000, (milliseconds % 1000) * 1000000L };
            return next(all, n, &wait, mask);
        });
    return answered != -2 ? answered : next(fds, count, timeout, mask);
}

int select(int count, fd_set* readable, fd_set* writable, fd_set* exceptional, timeval* timeout)
{
    static const auto next = real<int (*)(int, fd_set*, fd_set*, fd_set*, timeval*)>("select");
    const int answered = select_with_events(
        count, readable, writable, exceptional, [&](fd_set* r, fd_set* w, fd_set* x) {
            timeval now {};
            return next(count, r, w, x, &now);
        });
    return answered != -2 ? answered : next(count, readable, writable, exceptional, timeout);
}

int pselect(int count, fd_set* readable, fd_set* writable, fd_set* exceptional,
    const timespec* timeout, const sigset_t* mask)
{
    static const auto next
        = real<int (*)(int, fd_set*, fd_set*, fd_set*, const timespec*, const sigset_t*)>(
            "pselect");
    const int answered = select_with_events(
        count, readable, writable, exceptional, [&](fd_set* r, fd_set* w, fd_set* x) {
            const timespec now {};
            return next(count, r, w, x, &now, mask);
        });
    return answered != -2 ? answered : next(count, readable, writable, exceptional, timeout, mask);
}

// libc's syscall(), through which libv4l2 and libv4lconvert make their device calls. Its
// arguments are six machine words at most; reading all six, as libc's own syscall() does, passes
// any call through with its arguments as they came. A caller that passes fewer leaves the last
// words to be read from its own frame, memory that is always there but that AddressSanitizer
// would take for an overflow: the words are read unchecked.
__attribute__((no_sanitize("address"))) long syscall(long number, ...)
{
    va_list args;
    va_start(args, number);
    long a[6];
    for (long& word : a)
        word = va_arg(args, long);
    va_end(args);
    static const auto next = real<long (*)(long, ...)>("syscall");
    const auto pass = [&] { return next(number, a[0], a[1], a[2], a[3], a[4], a[5]); };
    if (in_emulator())
        return pass();
    if (const auto answered = stat_syscall(number, a))
        return *answered;
    switch (number) {
#ifdef SYS_open
    case SYS_open:
#endif
    case SYS_openat: {
        const bool at = number == SYS_openat;
        const auto* path = reinterpret_cast<const char*>(a[at ? 1 : 0]);
        const int flags = static_cast<int>(a[at ? 2 : 1]);
        const Route r = route(path, flags, __builtin_return_address(0));
        if (r.done)
            return r.result;
        a[at ? 1 : 0] = reinterpret_cast<long>(r.path);
        return pass();
    }
    case SYS_ioctl:
        if (Emulator* e = emulator_of(static_cast<int>(a[0])))
            return device_ioctl(e, static_cast<int>(a[0]), static_cast<unsigned long>(a[1]),
                reinterpret_cast<void*>(a[2]));
        return pass();
    case SYS_mmap:
        if (Emulator* e = emulator_of(static_cast<int>(a[4])))
            return reinterpret_cast<long>(device_mmap(e, reinterpret_cast<void*>(a[0]),
                static_cast<size_t>(a[1]), static_cast<int>(a[2]), static_cast<int>(a[3]),
                static_cast<int>(a[4]), static_cast<off_t>(a[5])));
        return pass();
    case SYS_read:
        if (emulator_of(static_cast<int>(a[0])) != nullptr) {
            errno = EINVAL;
            return -1;
        }
        return pass();
    case SYS_close:
        return device_close(static_cast<int>(a[0])) ? 0 : pass();
    case SYS_fcntl:
        if (Emulator* e = emulator_of(static_cast<int>(a[0]));
            e != nullptr && (a[1] == F_GETFL || a[1] == F_SETFL))
            return device_fcntl(e, static_cast<int>(a[0]), static_cast<int>(a[1]), a[2],
                static_cast<int>(next(SYS_fcntl, a[0], F_GETFL)));
        return pass();
    default: // munmap among them: the buffers are plain shared mappings
        return pass();
    }
}
}
