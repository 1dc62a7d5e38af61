// Run under tools/run-with-camera with preload_check.json: the preloaded emulator answers a
// camera's device node, its sysfs entries and its device calls whichever way a program reaches
// them: libc's functions, libc's syscall() (as libv4l2 does), the stat family, a listing of /dev,
// and libv4l2 itself with its format conversion.
#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Returns the first line without its newline, so a sysfs attribute compares directly with a plain
// string. A file that cannot be opened gives an empty string, which then fails the caller's
// comparison rather than raising an error here.
std::string first_line(const std::string& path)
{
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

// Used for the multi-line uevent files, where first_line() would see only the first key. An
// unreadable file gives an empty string, so a find() on it reports npos.
std::string whole_file(const std::string& path)
{
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

std::string link_of(const std::string& path)
{
    // readlink() does not terminate what it writes, so the string is built from the returned
    // length. A failure such as a path that is no link gives an empty string.
    char target[PATH_MAX] {};
    const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
    return length < 0 ? std::string() : std::string(target, static_cast<size_t>(length));
}

std::string real_path(const std::string& path)
{
    char resolved[PATH_MAX] {};
    // Follows each link on the way, where link_of() reads one link as it is stored. A path that
    // does not resolve gives an empty string.
    return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// How a test reaches the device: libc's functions, syscall() or libv4l2's.
struct DeviceCalls {
    // The same streaming steps run through each of these routes, so start_streaming() takes the
    // route as a parameter and never names a particular ioctl or mmap itself.
    std::function<int(int, unsigned long, void*)> ioctl;
    std::function<void*(size_t, int, off_t)> mmap; // a shared read-only map
};

const DeviceCalls libc_calls { [](int fd, unsigned long request, void* arg) {
                                  return ioctl(fd, request, arg);
                              },
    [](size_t length, int fd, off_t offset) {
        return mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, offset);
    } };

// syscall() returns a long, so the result is narrowed to int for ioctl and turned back into a
// pointer for mmap. A failed map comes back as -1, which as a pointer equals MAP_FAILED, so
// callers test both routes alike.
const DeviceCalls syscall_calls { [](int fd, unsigned long request, void* arg) {
                                     return static_cast<int>(syscall(SYS_ioctl, fd, request, arg));
                                 },
    [](size_t length, int fd, off_t offset) {
        return reinterpret_cast<void*>(
            syscall(SYS_mmap, nullptr, length, PROT_READ, MAP_SHARED, fd, offset));
    } };

// Requests `count` buffers, maps them (if `mapped`) and queues them all, then starts streaming.
void start_streaming(
    const DeviceCalls& calls, int fd, unsigned count, std::vector<std::pair<void*, size_t>>* mapped)
{
    // The ASSERT macros leave only this function, not the test that called it. Callers therefore
    // check HasFatalFailure() straight afterwards, before they wait for frames that would not
    // come.
    v4l2_requestbuffers req {};
    req.count = count;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    ASSERT_EQ(calls.ioctl(fd, VIDIOC_REQBUFS, &req), 0);
    // VIDIOC_REQBUFS writes the number of buffers granted back into req.count, so the loop runs to
    // that number and not to the count asked for.
    for (unsigned i = 0; i < req.count; ++i) {
        v4l2_buffer buf {};
        buf.index = i;
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        ASSERT_EQ(calls.ioctl(fd, VIDIOC_QUERYBUF, &buf), 0);
        if (mapped) {
            // VIDIOC_QUERYBUF has filled in the buffer's length and the offset that names this
            // buffer to mmap. Entries are appended in index order, so a dequeued buffer's index
            // later finds its address in the vector.
            void* address = calls.mmap(buf.length, fd, buf.m.offset);
            ASSERT_NE(address, MAP_FAILED);
            mapped->emplace_back(address, buf.length);
        }
        ASSERT_EQ(calls.ioctl(fd, VIDIOC_QBUF, &buf), 0);
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(calls.ioctl(fd, VIDIOC_STREAMON, &type), 0);
}

// --- the device nodes ---

TEST(DeviceNode, EveryStatCallSeesAVideoCharacterDevice)
{
    using OldStat = int (*)(int, const char*, struct stat*);
    // Looked up at run time, since current headers no longer declare it. RTLD_DEFAULT searches in
    // the normal load order, so a preloaded definition is found before libc's.
    const auto old_stat = reinterpret_cast<OldStat>(dlsym(RTLD_DEFAULT, "__xstat"));
    ASSERT_NE(old_stat, nullptr) << "glibc's __xstat, which programs built before 2.33 call";
    struct Case {
        const char* how;
        std::function<int(const char*, struct stat*)> call;
    };
    // Each entry adapts one call to the same signature, returning 0 or -1 with errno set, so the
    // loop below can hold them all to the same expectations.
    const std::vector<Case> cases {
        { "stat", [](const char* p, struct stat* s) { return stat(p, s); } },
        { "lstat", [](const char* p, struct stat* s) { return lstat(p, s); } },
        { "fstatat", [](const char* p, struct stat* s) { return fstatat(AT_FDCWD, p, s, 0); } },
        { "stat64",
            [](const char* p, struct stat* s) {
                // The cast relies on struct stat and struct stat64 having the same layout, as they
                // do on 64-bit Linux.
                return stat64(p, reinterpret_cast<struct stat64*>(s));
            } },
        { "__xstat", [&](const char* p, struct stat* s) { return old_stat(1, p, s); } },
        { "syscall(SYS_newfstatat)",
            [](const char* p, struct stat* s) {
                return static_cast<int>(syscall(SYS_newfstatat, AT_FDCWD, p, s, 0));
            } },
        { "statx",
            [](const char* p, struct stat* s) {
                struct statx x { };
                const int result = statx(AT_FDCWD, p, 0, STATX_BASIC_STATS, &x);
                // statx() fills a structure of its own, and only the mode and device number are
                // carried over because the checks read nothing else. After a failure these lines
                // leave errno alone, so the caller still sees the call's own error.
                s->st_mode = x.stx_mode;
                s->st_rdev = makedev(x.stx_rdev_major, x.stx_rdev_minor);
                return result;
            } },
    };
    for (const Case& c : cases) {
        // The loop variable can share its name with minor() below: that one is a function-like
        // macro, expanded only where a parenthesis follows the name.
        for (const unsigned minor : { 0U, 2U }) {
            const std::string path = "/dev/video" + std::to_string(minor);
            struct stat st { };
            ASSERT_EQ(c.call(path.c_str(), &st), 0) << c.how << " " << path;
            EXPECT_TRUE(S_ISCHR(st.st_mode)) << c.how;
            EXPECT_EQ(major(st.st_rdev), 81U) << c.how;
            EXPECT_EQ(minor(st.st_rdev), minor) << c.how;
        }
        struct stat st { };
        // Cleared first, so that an ENOENT seen afterwards must come from this call and not from
        // an earlier one.
        errno = 0;
        EXPECT_EQ(c.call("/dev/video7", &st), -1) << c.how << ": a camera the machine lacks";
        EXPECT_EQ(errno, ENOENT) << c.how;
    }
}

TEST(DeviceNode, AnOpenDescriptorStatsAsItsNode)
{
    const int fd = open("/dev/video2", O_RDWR);
    ASSERT_GE(fd, 0);
    struct stat st { };
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(81, 2));
    struct stat by_path { };
    // With AT_EMPTY_PATH and an empty path, fstatat() describes the descriptor itself instead of
    // looking up a name below it.
    ASSERT_EQ(fstatat(fd, "", &by_path, AT_EMPTY_PATH), 0);
    EXPECT_EQ(by_path.st_rdev, makedev(81, 2));
    struct stat by_syscall { };
    ASSERT_EQ(syscall(SYS_fstat, fd, &by_syscall), 0);
    EXPECT_EQ(by_syscall.st_rdev, makedev(81, 2));
    close(fd);
}

TEST(DeviceNode, PathCallsTreatItAsANodeNotALink)
{
    EXPECT_EQ(access("/dev/video0", R_OK | W_OK), 0);
    EXPECT_EQ(access("/dev/video7", F_OK), -1);
    EXPECT_EQ(real_path("/dev/video0"), "/dev/video0");
    char target[64];
    errno = 0;
    EXPECT_EQ(readlink("/dev/video0", target, sizeof target), -1);
    EXPECT_EQ(errno, EINVAL); // not a symbolic link
}

TEST(DeviceNode, TheDevListingShowsEachCameraOnceEvenWhenRewound)
{
    DIR* dev = opendir("/dev");
    ASSERT_NE(dev, nullptr);
    // The second pass reads the same DIR after rewinddir(), so a listing that adds its entries
    // only once, or adds them again on top, fails on pass 1.
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<std::string> videos;
        bool others = false;
        while (const dirent* entry = readdir(dev)) {
            const std::string name = entry->d_name;
            // rfind() with position 0 can match only at the start, which makes this a prefix test.
            if (name.rfind("video", 0) == 0) {
                videos.push_back(name);
                EXPECT_EQ(entry->d_type, DT_CHR) << name;
            } else if (name != "." && name != "..") {
                others = true;
            }
        }
        // readdir() promises no order, so the names are sorted before the comparison. Duplicates
        // are kept on purpose: video0 listed twice would give five names and fail.
        std::sort(videos.begin(), videos.end());
        EXPECT_EQ(videos, (std::vector<std::string> { "video0", "video1", "video2", "video4" }))
            << "pass " << pass;
        EXPECT_TRUE(others) << "the real entries of /dev stay";
        rewinddir(dev);
    }
    closedir(dev);
}

// --- sysfs ---

TEST(Sysfs, TheNodesDescribeAUvcCameraOnItsUsbPort)
{
    const std::string node = "/sys/class/video4linux/video0";
    EXPECT_EQ(first_line(node + "/dev"), "81:0");
    EXPECT_EQ(first_line(node + "/name"), "Check Camera");
    EXPECT_EQ(first_line(node + "/index"), "0");
    EXPECT_EQ(first_line("/sys/class/video4linux/video1/index"), "1") << "the metadata node";
    // The three keys are searched as one string, so they must stand on consecutive lines in this
    // order.
    EXPECT_NE(whole_file(node + "/uevent").find("MAJOR=81\nMINOR=0\nDEVNAME=video0\n"),
        std::string::npos);
    // Only the beginning of the modalias is fixed; what follows may vary. Its vendor and product,
    // 1D6B and 0102, are the values idVendor and idProduct give below, there in lower case.
    EXPECT_EQ(
        first_line(node + "/device/modalias").rfind("usb:v1D6Bp0102d0100dcEFdsc02dp01ic0E", 0), 0U);
    EXPECT_NE(whole_file(node + "/device/uevent").find("DRIVER=uvcvideo\n"), std::string::npos);
    // The device entry is a link to the USB interface directory, and ".." is applied after the
    // link is followed. The path thus ends at the USB device that owns the interface, not back at
    // video0.
    EXPECT_EQ(first_line(node + "/device/../idVendor"), "1d6b");
    EXPECT_EQ(first_line(node + "/device/../idProduct"), "0102");
    EXPECT_EQ(first_line(node + "/device/../speed"), "480");
    EXPECT_EQ(first_line(node + "/device/../product"), "Check Camera");
}

TEST(Sysfs, LinksLeadWhereTheKernelsDo)
{
    const std::string usb = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1";
    // substr(4) drops "/sys", and "../.." from /sys/class/video4linux is /sys again, so the
    // expected link reads "../../devices/pci0000:00/" and so on.
    EXPECT_EQ(link_of("/sys/class/video4linux/video0"),
        "../.." + usb.substr(4) + "/1-1:1.0/video4linux/video0");
    EXPECT_EQ(real_path("/sys/class/video4linux/video0"), usb + "/1-1:1.0/video4linux/video0");
    // Three steps up from the video0 directory pass video4linux and 1-1:1.0 and reach 1-1, from
    // which the link goes down into 1-1:1.0 again.
    EXPECT_EQ(link_of("/sys/class/video4linux/video0/device"), "../../../1-1:1.0");
    // A camera's capture and metadata nodes hang under one USB interface; another camera has its
    // own port.
    EXPECT_EQ(real_path("/sys/class/video4linux/video1/device"), usb + "/1-1:1.0");
    EXPECT_EQ(real_path("/sys/class/video4linux/video2/device"),
        "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0");
    // The resolved paths are readable too, as are the device-number links.
    EXPECT_EQ(first_line(usb + "/1-1:1.0/video4linux/video0/name"), "Check Camera");
    EXPECT_EQ(first_line("/sys/dev/char/81:2/name"), "Plain Camera");
    // The port number agrees with the directory name: this camera sits at 1-2, port 2 of bus 1.
    EXPECT_EQ(first_line("/sys/dev/char/81:2/device/../devpath"), "2");
    struct stat st { };
    EXPECT_EQ(stat("/sys/dev/char/81:3", &st), -1) << "no camera has that number";
}

TEST(Sysfs, ACameraBeyondUsb2BandwidthSitsOnTheSuperSpeedHub)
{
    // 1920x1080 YUYV at 30 frames per second is 124 MB/s; USB 2 carries 24.6 MB/s isochronous.
    EXPECT_EQ(first_line("/sys/class/video4linux/video4/device/../speed"), "5000");
    EXPECT_EQ(real_path("/sys/dev/char/81:4/device"),
        "/sys/devices/pci0000:00/0000:00:14.0/usb2/2-3/2-3:1.0");
}

// --- device calls through syscall(), as libv4l2 makes them ---

TEST(Syscall, OpensStreamsMapsAndClosesACamera)
{
    const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, "/dev/video0", O_RDWR, 0));
    ASSERT_GE(fd, 0);
    v4l2_capability cap {};
    ASSERT_EQ(syscall(SYS_ioctl, fd, VIDIOC_QUERYCAP, &cap), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(cap.driver), "uvcvideo");
    std::vector<std::pair<void*, size_t>> maps;
    start_streaming(syscall_calls, fd, 2, &maps);
    // A failed assertion inside start_streaming() returns only from there, so the test has to stop
    // itself.
    if (HasFatalFailure())
        return;
    v4l2_buffer buf {};
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    ASSERT_EQ(syscall(SYS_ioctl, fd, VIDIOC_DQBUF, &buf), 0) << "a blocking open waits for a frame";
    // Two bytes for each pixel: 640 x 480 x 2 = 614400.
    EXPECT_EQ(buf.bytesused, 640U * 480 * 2);
    const auto* frame = static_cast<const unsigned char*>(maps[buf.index].first);
    // Counts the zero bytes; the check fails only if the whole frame is zero.
    EXPECT_NE(std::count(frame, frame + buf.bytesused, 0), static_cast<long>(buf.bytesused))
        << "the frame holds a picture";
    char byte[16];
    errno = 0;
    EXPECT_EQ(syscall(SYS_read, fd, byte, sizeof byte), -1) << "the UVC driver has no read()";
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(read(fd, byte, sizeof byte), -1);
    for (const auto& [address, length] : maps)
        EXPECT_EQ(syscall(SYS_munmap, address, length), 0);
    EXPECT_EQ(syscall(SYS_close, fd), 0);
    errno = 0;
    // Nothing has been opened since the close, so the number cannot have been reused and must be
    // reported as a bad descriptor.
    EXPECT_EQ(syscall(SYS_ioctl, fd, VIDIOC_QUERYCAP, &cap), -1) << "the descriptor is gone";
    EXPECT_EQ(errno, EBADF);
}

TEST(Fork, AChildClosingWhatItInheritedLeavesTheParentsStreamRunning)
{
    // A spawn (D-Bus autolaunch in guvcview, for one) forks and closes every descriptor before
    // its exec; the camera's stream belongs to the open file, which the parent still holds.
    const int fd = open("/dev/video0", O_RDWR);
    ASSERT_GE(fd, 0);
    std::vector<std::pair<void*, size_t>> maps;
    start_streaming(libc_calls, fd, 2, &maps);
    if (HasFatalFailure())
        return;
    // Waits at most two seconds, so a stopped stream fails the test instead of hanging it. The
    // buffer is queued again at once, because with two buffers the stream would soon have none
    // left to fill.
    const auto next_frame = [fd] {
        pollfd ready { fd, POLLIN, 0 };
        if (poll(&ready, 1, 2000) != 1)
            return false;
        v4l2_buffer buf {};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        return ioctl(fd, VIDIOC_DQBUF, &buf) == 0 && ioctl(fd, VIDIOC_QBUF, &buf) == 0;
    };
    // Shows that frames flow before the fork, so a failure after it can be put down to the child's
    // close.
    ASSERT_TRUE(next_frame());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit(), which runs no exit handlers and flushes no stdio buffers,
    // so the test's output is not written twice. Its exit status carries the result of close() to
    // the parent.
    if (child == 0)
        _exit(close(fd) == 0 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's close succeeds";
    // Both buffers may have been filled before the child closed its copy, so two frames would
    // prove nothing; the third has to be captured afterwards.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(next_frame()) << "frame " << i << " after the child closed its copy";
    for (const auto& [address, length] : maps)
        munmap(address, length);
    EXPECT_EQ(close(fd), 0);
}

TEST(Syscall, OtherCallsPassThroughWithAllTheirArguments)
{
    EXPECT_EQ(syscall(SYS_getpid), getpid());
    // Six arguments, the last on the stack.
    void* anonymous = reinterpret_cast<void*>(syscall(
        SYS_mmap, nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(anonymous, MAP_FAILED);
    // Writing the last of the 8192 bytes shows that both the length and the write permission
    // reached the kernel.
    static_cast<char*>(anonymous)[8191] = 1;
    EXPECT_EQ(syscall(SYS_munmap, anonymous, 8192), 0);
    // openat's mode, the fourth.
    char path[] = "/tmp/camera-emulator-check-XXXXXX";
    // mkstemp() serves only to find an unused name. The file is removed again because the O_EXCL
    // open below fails if it exists.
    const int made = mkstemp(path);
    ASSERT_GE(made, 0);
    close(made);
    unlink(path);
    const int fd = static_cast<int>(
        syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0604));
    ASSERT_GE(fd, 0);
    struct stat st { };
    ASSERT_EQ(syscall(SYS_fstat, fd, &st), 0);
    // umask() returns the mask that was in force when the file was created. With 022 the mode
    // stays 0604, with 077 it becomes 0600; a lost mode argument would show here.
    EXPECT_EQ(st.st_mode & 0777, 0604 & ~static_cast<unsigned>(umask(022)));
    EXPECT_EQ(syscall(SYS_close, fd), 0);
    unlink(path);
    errno = 0;
    // A failure must follow syscall()'s convention, -1 with the reason in errno, not the negative
    // error number the kernel itself returns.
    EXPECT_EQ(syscall(SYS_openat, AT_FDCWD, "/nonexistent/x", O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(Fcntl, NonBlockingIsTheProgramsChoice)
{
    const int fd = open("/dev/video2", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "opened blocking";
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);
    // F_SETFL replaces the status flags as a whole, so the current ones are read and O_NONBLOCK is
    // added to them.
    ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    // No maps are requested, since this test looks only at when a frame can be dequeued and not at
    // its contents.
    start_streaming(libc_calls, fd, 2, nullptr);
    if (HasFatalFailure())
        return;
    v4l2_buffer buf {};
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    errno = 0;
    EXPECT_EQ(ioctl(fd, VIDIOC_DQBUF, &buf), -1) << "no frame yet at 1 frame per second";
    EXPECT_EQ(errno, EAGAIN);
    // Writing 0 clears O_NONBLOCK; F_SETFL ignores the access mode, so the descriptor stays open
    // for reading and writing. Going through syscall() also shows that both routes act on the same
    // flags.
    ASSERT_EQ(syscall(SYS_fcntl, fd, F_SETFL, 0), 0);
    EXPECT_EQ(syscall(SYS_fcntl, fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(ioctl(fd, VIDIOC_DQBUF, &buf), 0) << "blocking again, it waits for the frame";
    close(fd);
}

TEST(Events, AWaitingControlEventShowsToPollAndSelect)
{
    const int fd = open("/dev/video0", O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    // V4L2 reports waiting events as POLLPRI, apart from POLLIN for frames, so no stream has to be
    // started here.
    pollfd watch { fd, POLLPRI, 0 };
    EXPECT_EQ(poll(&watch, 1, 0), 0) << "nothing yet";
    v4l2_event_subscription sub {};
    sub.type = V4L2_EVENT_CTRL;
    sub.id = V4L2_CID_ZOOM_ABSOLUTE;
    // Asks for an event with the control's present value on subscribing, so one is waiting without
    // any control being changed.
    sub.flags = V4L2_EVENT_SUB_FL_SEND_INITIAL;
    ASSERT_EQ(ioctl(fd, VIDIOC_SUBSCRIBE_EVENT, &sub), 0);
    EXPECT_EQ(poll(&watch, 1, 1000), 1);
    EXPECT_EQ(watch.revents, POLLPRI);
    fd_set exceptional;
    FD_ZERO(&exceptional);
    FD_SET(fd, &exceptional);
    // A zero timeout makes select() report the present state and return at once. Its exception set
    // is the counterpart of POLLPRI.
    timeval no_wait {};
    EXPECT_EQ(select(fd + 1, nullptr, nullptr, &exceptional, &no_wait), 1);
    EXPECT_TRUE(FD_ISSET(fd, &exceptional));
    v4l2_event event {};
    ASSERT_EQ(ioctl(fd, VIDIOC_DQEVENT, &event), 0);
    watch.revents = 0;
    EXPECT_EQ(poll(&watch, 1, 0), 0) << "dequeued";
    close(fd);
}

// --- libv4l2 ---

TEST(Libv4l2, OpensTheCameraAndConvertsItsFramesToRgb)
{
    // Loaded at run time, so the test program needs no link to the library and its absence appears
    // as a failed assertion with the loader's message.
    void* library = dlopen("libv4l2.so.0", RTLD_NOW);
    ASSERT_NE(library, nullptr) << "libv4l2 (Debian package libv4l-0): " << dlerror();
    const auto v4l2_open
        = reinterpret_cast<int (*)(const char*, int, ...)>(dlsym(library, "v4l2_open"));
    // The pointer type keeps the "..." of the real function, because calling a variadic function
    // through a pointer of another type is undefined.
    const auto v4l2_ioctl
        = reinterpret_cast<int (*)(int, unsigned long, ...)>(dlsym(library, "v4l2_ioctl"));
    const auto v4l2_mmap = reinterpret_cast<void* (*)(void*, size_t, int, int, int, int64_t)>(
        dlsym(library, "v4l2_mmap"));
    const auto v4l2_munmap
        = reinterpret_cast<int (*)(void*, size_t)>(dlsym(library, "v4l2_munmap"));
    const auto v4l2_close = reinterpret_cast<int (*)(int)>(dlsym(library, "v4l2_close"));
    ASSERT_TRUE(v4l2_open && v4l2_ioctl && v4l2_mmap && v4l2_munmap && v4l2_close);

    const int fd = v4l2_open("/dev/video0", O_RDWR);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    v4l2_format format {};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    format.fmt.pix.width = 1280;
    format.fmt.pix.height = 720;
    format.fmt.pix.pixelformat = V4L2_PIX_FMT_RGB24;
    ASSERT_EQ(v4l2_ioctl(fd, VIDIOC_S_FMT, &format), 0);
    // VIDIOC_S_FMT succeeds even when it settles on something else and writes the accepted format
    // back, so the result has to be read from the structure.
    EXPECT_EQ(format.fmt.pix.pixelformat, V4L2_PIX_FMT_RGB24) << "libv4lconvert makes RGB";
    EXPECT_EQ(format.fmt.pix.width, 1280U);
    const DeviceCalls libv4l2_calls { [&](int device, unsigned long request, void* arg) {
                                         return v4l2_ioctl(device, request, arg);
                                     },
        [&](size_t length, int device, off_t offset) {
            return v4l2_mmap(nullptr, length, PROT_READ, MAP_SHARED, device, offset);
        } };
    std::vector<std::pair<void*, size_t>> maps;
    start_streaming(libv4l2_calls, fd, 2, &maps);
    if (HasFatalFailure())
        return;
    for (int frame = 0; frame < 3; ++frame) {
        v4l2_buffer buf {};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        ASSERT_EQ(v4l2_ioctl(fd, VIDIOC_DQBUF, &buf), 0) << std::strerror(errno);
        // Three bytes for each RGB pixel: 1280 x 720 x 3 = 2764800.
        EXPECT_EQ(buf.bytesused, 1280U * 720 * 3);
        const auto* rgb = static_cast<const unsigned char*>(maps[buf.index].first);
        // The scene has saturated colours: some pixel's channels differ widely.
        bool coloured = false;
        // Each step is 291 bytes, or 97 whole pixels, so i stays on a pixel's first channel. As 97
        // does not divide the width of 1280, the samples fall in different columns from row to
        // row. The loop ends at the first coloured pixel.
        for (size_t i = 0; i + 2 < buf.bytesused && !coloured; i += 3 * 97)
            coloured = std::abs(rgb[i] - rgb[i + 1]) > 60 || std::abs(rgb[i + 1] - rgb[i + 2]) > 60;
        EXPECT_TRUE(coloured) << "frame " << frame;
        // Queued again only after the pixels have been read, as a queued buffer may be overwritten
        // by the next frame.
        ASSERT_EQ(v4l2_ioctl(fd, VIDIOC_QBUF, &buf), 0);
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(v4l2_ioctl(fd, VIDIOC_STREAMOFF, &type), 0);
    // Released with the library's own v4l2_munmap(), the partner of the v4l2_mmap() that supplied
    // these addresses.
    for (const auto& [address, length] : maps)
        EXPECT_EQ(v4l2_munmap(address, length), 0);
    EXPECT_EQ(v4l2_close(fd), 0);
}

}
