// The LD_PRELOAD layer's file-system side: /dev/videoN looks like the character device of a
// video4linux node (major 81, minor N) to the stat family, access, realpath and readlink, and a
// listing of /dev shows it; sysfs paths of the emulated cameras lead to their copy (see
// sysfs_tree.cpp) for fopen, opendir, stat, readlink and realpath.

#include "preload.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace camera_emulator::preload {

namespace {

    constexpr unsigned video_major = 81;
    constexpr gid_t video_group = 44; // Debian's "video" group owns the nodes (mode 0660)
    constexpr unsigned devtmpfs_minor = 5;

    // The moment the nodes appeared: the emulator's first look at them.
    const timespec& node_time()
    {
        static const timespec made = [] {
            timespec now {};
            clock_gettime(CLOCK_REALTIME, &now);
            return now;
        }();
        return made;
    }

    void fill_stat(int index, struct stat* st)
    {
        std::memset(st, 0, sizeof *st);
        st->st_dev = makedev(0, devtmpfs_minor);
        st->st_ino = 1000 + static_cast<ino_t>(index);
        st->st_mode = S_IFCHR | 0660;
        st->st_nlink = 1;
        st->st_gid = video_group;
        st->st_rdev = makedev(video_major, static_cast<unsigned>(index));
        st->st_blksize = 4096;
        st->st_atim = st->st_mtim = st->st_ctim = node_time();
    }

    void fill_statx(int index, struct statx* st)
    {
        std::memset(st, 0, sizeof *st);
        st->stx_mask = STATX_BASIC_STATS;
        st->stx_blksize = 4096;
        st->stx_nlink = 1;
        st->stx_gid = video_group;
        st->stx_mode = S_IFCHR | 0660;
        st->stx_ino = 1000 + static_cast<unsigned>(index);
        const statx_timestamp made { node_time().tv_sec, static_cast<__u32>(node_time().tv_nsec),
            0 };
        st->stx_atime = st->stx_btime = st->stx_ctime = st->stx_mtime = made;
        st->stx_rdev_major = video_major;
        st->stx_rdev_minor = static_cast<unsigned>(index);
        st->stx_dev_major = 0;
        st->stx_dev_minor = devtmpfs_minor;
    }

    bool configured(int node) { return emulator()->device_at_node(node) != nullptr; }

    // The device a stat-like call is about: the node at `path` (absolute), or the descriptor `fd`
    // itself when the path is empty and `empty_path` allows that. -1 with ENOENT for a node the
    // emulator lacks; nothing when the call is not about an emulated camera.
    // The node a link of udev's (/dev/v4l/...) leads to, or nothing.
    std::optional<int> linked_node(const char* path)
    {
        if (path == nullptr || in_emulator() || std::strncmp(path, "/dev/v4l/", 9) != 0
            || emulator() == nullptr)
            return std::nullopt;
        std::string storage;
        const char* redirected = sysfs_path(path, storage);
        const InEmulator own_calls;
        char target[PATH_MAX];
        const std::string nodes = emulator()->run_dir() + "/dev/video";
        if (redirected == path || ::realpath(redirected, target) == nullptr
            || std::strncmp(target, nodes.c_str(), nodes.size()) != 0)
            return std::nullopt;
        return Emulator::device_index(std::string("/dev/video") + (target + nodes.size()));
    }

    std::optional<int> stat_target(int fd, const char* path, bool empty_path, bool follow = true)
    {
        if (follow)
            if (const auto node = linked_node(path))
                return configured(*node) ? *node : -1;
        if (path != nullptr && *path == '\0' && empty_path) {
            if (Emulator* e = emulator_of(fd))
                return e->device_of(fd);
            return std::nullopt;
        }
        const auto index = emulated_device(path);
        if (index && !configured(*index))
            return -1;
        return index;
    }

    template <typename Buffer, typename Fill> int answer(int index, Buffer* buffer, Fill fill)
    {
        if (index < 0) {
            errno = ENOENT;
            return -1;
        }
        fill(index, buffer);
        return 0;
    }

    // Opened listings of /dev, with the emulated nodes still to add after the real entries.
    struct DevListing {
        std::vector<std::string> names;
        size_t next = 0;
        dirent64 entry {};
    };
    std::mutex listings_lock;
    std::map<DIR*, DevListing>& listings()
    {
        static auto* open_listings = new std::map<DIR*, DevListing>; // outlives exit handlers
        return *open_listings;
    }

    bool is_dev(const char* path)
    {
        return path != nullptr
            && (std::strcmp(path, "/dev") == 0 || std::strcmp(path, "/dev/") == 0);
    }

    template <typename Entry, typename Next> Entry* read_entry(DIR* dir, Next next)
    {
        static_assert(sizeof(Entry) == sizeof(dirent64));
        Entry* entry = next(dir);
        const std::scoped_lock guard(listings_lock);
        const auto found = listings().find(dir);
        if (found == listings().end())
            return entry;
        DevListing& listing = found->second;
        if (entry != nullptr) { // a real node of the same name shadows the emulated one
            std::erase(listing.names, std::string(entry->d_name));
            return entry;
        }
        if (listing.next >= listing.names.size())
            return nullptr;
        const std::string& name = listing.names[listing.next++];
        listing.entry = {};
        listing.entry.d_ino = 1000 + listing.next;
        listing.entry.d_type = DT_CHR;
        listing.entry.d_reclen = sizeof listing.entry;
        std::strncpy(listing.entry.d_name, name.c_str(), sizeof listing.entry.d_name - 1);
        return reinterpret_cast<Entry*>(&listing.entry);
    }

    // realpath's answer inside the sysfs copy, given back as the sysfs path it stands for.
    char* sysfs_real_path(const char* path, const char* redirected, char* resolved)
    {
        const size_t root = std::strlen(redirected) - std::strlen(path);
        if (resolved != nullptr && std::strncmp(resolved, redirected, root) == 0)
            std::memmove(resolved, resolved + root, std::strlen(resolved + root) + 1);
        return resolved;
    }

}

}

using camera_emulator::Emulator;
using namespace camera_emulator::preload;

extern "C" {

FILE* fopen(const char* path, const char* mode)
{
    static const auto next = real<FILE* (*)(const char*, const char*)>("fopen");
    if (emulated_device(path)) {
        errno = EINVAL; // cameras are opened with open(), not stdio
        return nullptr;
    }
    std::string storage;
    return next(sysfs_path(path, storage), mode);
}

FILE* fopen64(const char* path, const char* mode)
{
    static const auto next = real<FILE* (*)(const char*, const char*)>("fopen64");
    if (emulated_device(path)) {
        errno = EINVAL;
        return nullptr;
    }
    std::string storage;
    return next(sysfs_path(path, storage), mode);
}

DIR* opendir(const char* path)
{
    static const auto next = real<DIR* (*)(const char*)>("opendir");
    std::string storage;
    DIR* dir = next(sysfs_path(path, storage));
    if (dir != nullptr && !in_emulator() && is_dev(path) && emulator() != nullptr) {
        DevListing listing;
        for (const int node : emulator()->plugged_nodes())
            listing.names.push_back("video" + std::to_string(node));
        const std::scoped_lock guard(listings_lock);
        listings()[dir] = std::move(listing);
    }
    return dir;
}

struct dirent* readdir(DIR* dir)
{
    static const auto next = real<struct dirent* (*)(DIR*)>("readdir");
    return read_entry<struct dirent>(dir, next);
}

struct dirent64* readdir64(DIR* dir)
{
    static const auto next = real<struct dirent64* (*)(DIR*)>("readdir64");
    return read_entry<struct dirent64>(dir, next);
}

void rewinddir(DIR* dir)
{
    static const auto next = real<void (*)(DIR*)>("rewinddir");
    {
        const std::scoped_lock guard(listings_lock);
        if (const auto found = listings().find(dir); found != listings().end())
            found->second.next = 0;
    }
    next(dir);
}

int closedir(DIR* dir)
{
    static const auto next = real<int (*)(DIR*)>("closedir");
    {
        const std::scoped_lock guard(listings_lock);
        listings().erase(dir);
    }
    return next(dir);
}

// The stat family: glibc 2.33 and later export stat, lstat, fstat and fstatat (and their 64
// forms), older programs call the __xstat forms, and statx stands apart.
int stat(const char* path, struct stat* buffer)
{
    if (const auto index = stat_target(-1, path, false))
        return answer(*index, buffer, fill_stat);
    static const auto next = real<int (*)(const char*, struct stat*)>("stat");
    std::string storage;
    return next(sysfs_path(path, storage), buffer);
}

int stat64(const char* path, struct stat64* buffer)
{
    return stat(path, reinterpret_cast<struct stat*>(buffer));
}

int lstat(const char* path, struct stat* buffer)
{
    if (const auto index = stat_target(-1, path, false, false))
        return answer(*index, buffer, fill_stat);
    static const auto next = real<int (*)(const char*, struct stat*)>("lstat");
    std::string storage;
    return next(sysfs_path(path, storage), buffer);
}

int lstat64(const char* path, struct stat64* buffer)
{
    return lstat(path, reinterpret_cast<struct stat*>(buffer));
}

int fstat(int fd, struct stat* buffer)
{
    if (Emulator* e = emulator_of(fd))
        return answer(*e->device_of(fd), buffer, fill_stat);
    static const auto next = real<int (*)(int, struct stat*)>("fstat");
    return next(fd, buffer);
}

int fstat64(int fd, struct stat64* buffer)
{
    return fstat(fd, reinterpret_cast<struct stat*>(buffer));
}

int fstatat(int dir, const char* path, struct stat* buffer, int flags)
{
    if (const auto index
        = stat_target(dir, path, (flags & AT_EMPTY_PATH) != 0, (flags & AT_SYMLINK_NOFOLLOW) == 0))
        return answer(*index, buffer, fill_stat);
    static const auto next = real<int (*)(int, const char*, struct stat*, int)>("fstatat");
    std::string storage;
    return next(dir, sysfs_path(path, storage), buffer, flags);
}

int fstatat64(int dir, const char* path, struct stat64* buffer, int flags)
{
    return fstatat(dir, path, reinterpret_cast<struct stat*>(buffer), flags);
}

int __xstat(int, const char* path, struct stat* buffer) { return stat(path, buffer); }
int __xstat64(int, const char* path, struct stat64* buffer) { return stat64(path, buffer); }
int __lxstat(int, const char* path, struct stat* buffer) { return lstat(path, buffer); }
int __lxstat64(int, const char* path, struct stat64* buffer) { return lstat64(path, buffer); }
int __fxstat(int, int fd, struct stat* buffer) { return fstat(fd, buffer); }
int __fxstat64(int, int fd, struct stat64* buffer) { return fstat64(fd, buffer); }
int __fxstatat(int, int dir, const char* path, struct stat* buffer, int flags)
{
    return fstatat(dir, path, buffer, flags);
}
int __fxstatat64(int, int dir, const char* path, struct stat64* buffer, int flags)
{
    return fstatat64(dir, path, buffer, flags);
}

int statx(int dir, const char* path, int flags, unsigned mask, struct statx* buffer)
{
    if (const auto index
        = stat_target(dir, path, (flags & AT_EMPTY_PATH) != 0, (flags & AT_SYMLINK_NOFOLLOW) == 0))
        return answer(*index, buffer, fill_statx);
    static const auto next = real<int (*)(int, const char*, int, unsigned, struct statx*)>("statx");
    std::string storage;
    return next(dir, sysfs_path(path, storage), flags, mask, buffer);
}

namespace {

    // access() of a node: there for the ones the emulator has, refused for reading and writing
    // where the camera refuses to open.
    int device_access(int index, int mode)
    {
        const camera_emulator::DeviceState* device
            = index < 0 ? nullptr : emulator()->device_at_node(index);
        if (device == nullptr || (mode != F_OK && device->config.refuse_open)) {
            errno = device == nullptr ? ENOENT : EACCES;
            return -1;
        }
        return 0;
    }

}

int access(const char* path, int mode)
{
    if (const auto index = stat_target(-1, path, false))
        return device_access(*index, mode);
    static const auto next = real<int (*)(const char*, int)>("access");
    std::string storage;
    return next(sysfs_path(path, storage), mode);
}

int faccessat(int dir, const char* path, int mode, int flags)
{
    if (const auto index = stat_target(-1, path, false))
        return device_access(*index, mode);
    static const auto next = real<int (*)(int, const char*, int, int)>("faccessat");
    std::string storage;
    return next(dir, sysfs_path(path, storage), mode, flags);
}

char* realpath(const char* path, char* resolved)
{
    // udev's links resolve in their stand-in, given back as /dev/videoN.
    if (const auto index = stat_target(-1, path, false, false)) {
        if (*index < 0) {
            errno = ENOENT;
            return nullptr;
        }
        if (resolved == nullptr)
            return strdup(path);
        return std::strcpy(resolved, path);
    }
    static const auto next = real<char* (*)(const char*, char*)>("realpath");
    std::string storage;
    const char* redirected = sysfs_path(path, storage);
    char* result = next(redirected, resolved);
    return redirected == path ? result : sysfs_real_path(path, redirected, result);
}

char* __realpath_chk(const char* path, char* resolved, size_t) { return realpath(path, resolved); }

ssize_t readlink(const char* path, char* target, size_t size)
{
    if (const auto index = stat_target(-1, path, false, false)) {
        errno = *index < 0 ? ENOENT : EINVAL; // a node, not a link
        return -1;
    }
    static const auto next = real<ssize_t (*)(const char*, char*, size_t)>("readlink");
    std::string storage;
    return next(sysfs_path(path, storage), target, size);
}

ssize_t readlinkat(int dir, const char* path, char* target, size_t size)
{
    if (const auto index = stat_target(-1, path, false, false)) {
        errno = *index < 0 ? ENOENT : EINVAL;
        return -1;
    }
    static const auto next = real<ssize_t (*)(int, const char*, char*, size_t)>("readlinkat");
    std::string storage;
    return next(dir, sysfs_path(path, storage), target, size);
}
}

extern "C" {

// A watch of /dev (or of /dev/v4l/...) watches the run directory's stand-in for it, where the
// emulator's plug and pull commands create and remove the nodes: the watcher gets the real
// IN_CREATE, IN_ATTRIB and IN_DELETE of entries named videoN, as udev's would give. A watch of a
// plugged camera's node watches its stand-in file, which every open of the camera, in any
// process, opens and closes with it: IN_OPEN and IN_CLOSE_*, as the kernel gives for a device
// node (and nothing for the ioctls).
int inotify_add_watch(int fd, const char* path, uint32_t mask)
{
    static const auto next = real<int (*)(int, const char*, uint32_t)>("inotify_add_watch");
    std::string storage;
    const char* watched = path;
    if (path != nullptr && !in_emulator() && std::strncmp(path, "/dev", 4) == 0) {
        if (Emulator* e = emulator()) {
            const InEmulator own_calls;
            if (auto redirected = e->redirect_dev(path)) {
                storage = *redirected;
                watched = storage.c_str();
            } else if (auto node = e->node_stand_in(path)) {
                storage = *node;
                watched = storage.c_str();
            }
        }
    }
    return next(fd, watched, mask);
}
}

// The stat system calls made through syscall(), answered like their libc functions.
namespace camera_emulator::preload {

std::optional<long> stat_syscall(long number, const long* a)
{
    switch (number) {
#ifdef SYS_stat
    case SYS_stat:
        return stat(reinterpret_cast<const char*>(a[0]), reinterpret_cast<struct stat*>(a[1]));
    case SYS_lstat:
        return lstat(reinterpret_cast<const char*>(a[0]), reinterpret_cast<struct stat*>(a[1]));
#endif
    case SYS_fstat:
        return fstat(static_cast<int>(a[0]), reinterpret_cast<struct stat*>(a[1]));
    case SYS_newfstatat:
        return fstatat(static_cast<int>(a[0]), reinterpret_cast<const char*>(a[1]),
            reinterpret_cast<struct stat*>(a[2]), static_cast<int>(a[3]));
    case SYS_statx:
        return statx(static_cast<int>(a[0]), reinterpret_cast<const char*>(a[1]),
            static_cast<int>(a[2]), static_cast<unsigned>(a[3]),
            reinterpret_cast<struct statx*>(a[4]));
    default:
        return std::nullopt;
    }
}

}
