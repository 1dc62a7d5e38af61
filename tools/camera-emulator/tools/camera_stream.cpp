// camera-stream: a stand-in for the programs that hold a camera's stream (a video call, a
// streaming tool). It opens a V4L2 camera, optionally resets its controls first as a browser's
// capture does on every open, takes the stream and reads frames until SIGTERM or SIGINT, or
// until its standard input, when that is a pipe, closes.
//
//     camera-stream [-d /dev/video0] [--reset-controls] [--format MJPG] [--size 1280x720]
//                   [--fps 30]
//
// It prints "streaming WxH FOURCC" once the first frame has come, and "frames N" at the end.
// Exit status 0 when told to stop, 1 when a call failed (the call and its error on stderr),
// 2 for bad arguments. One thread: the main loop owns the descriptor and the buffers.
#include <linux/videodev2.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

volatile std::sig_atomic_t stop = 0;

void on_signal(int) { stop = 1; }

int xioctl(int fd, unsigned long request, void* arg)
{
    int result = 0;
    do
        result = ioctl(fd, request, arg);
    while (result < 0 && errno == EINTR);
    return result;
}

[[noreturn]] void fail(const char* call)
{
    std::fprintf(stderr, "camera-stream: %s: %s\n", call, std::strerror(errno));
    std::exit(1);
}

// Every control of the class that a write can change (not read-only, not a class or a button).
std::vector<v4l2_query_ext_ctrl> writable_controls(int fd, unsigned control_class)
{
    std::vector<v4l2_query_ext_ctrl> found;
    v4l2_query_ext_ctrl query {};
    query.id = control_class | V4L2_CTRL_FLAG_NEXT_CTRL;
    while (xioctl(fd, VIDIOC_QUERY_EXT_CTRL, &query) == 0
        && V4L2_CTRL_ID2CLASS(query.id) == control_class) {
        const bool skip = (query.flags & (V4L2_CTRL_FLAG_READ_ONLY | V4L2_CTRL_FLAG_DISABLED))
            || query.type == V4L2_CTRL_TYPE_CTRL_CLASS || query.type == V4L2_CTRL_TYPE_BUTTON
            || query.type >= V4L2_CTRL_COMPOUND_TYPES;
        if (!skip)
            found.push_back(query);
        query.id |= V4L2_CTRL_FLAG_NEXT_CTRL;
    }
    return found;
}

bool set_controls(int fd, unsigned control_class, std::vector<v4l2_ext_control>& controls)
{
    if (controls.empty())
        return true;
    v4l2_ext_controls all {};
    all.which = control_class;
    all.count = static_cast<unsigned>(controls.size());
    all.controls = controls.data();
    return xioctl(fd, VIDIOC_S_EXT_CTRLS, &all) == 0;
}

// Every user-class and camera-class control back to its default: the automatic modes first
// (autofocus, auto exposure, automatic white balance), then the rest of each class in one
// write, and where the camera refuses that write (a manual control its automatic mode now
// locks), each control alone. A refusal is reported and skipped.
void reset_controls(int fd)
{
    static const unsigned automatic[]
        = { V4L2_CID_FOCUS_AUTO, V4L2_CID_EXPOSURE_AUTO, V4L2_CID_AUTO_WHITE_BALANCE };
    for (const unsigned control_class : { V4L2_CTRL_CLASS_USER, V4L2_CTRL_CLASS_CAMERA }) {
        std::vector<v4l2_ext_control> modes;
        std::vector<v4l2_ext_control> rest;
        for (const auto& query : writable_controls(fd, control_class)) {
            v4l2_ext_control control {};
            control.id = query.id;
            control.value = static_cast<int>(query.default_value);
            bool is_mode = false;
            for (const unsigned id : automatic)
                is_mode = is_mode || id == query.id;
            (is_mode ? modes : rest).push_back(control);
        }
        for (auto& mode : modes) {
            std::vector<v4l2_ext_control> one { mode };
            if (!set_controls(fd, control_class, one))
                std::fprintf(stderr, "camera-stream: reset of control 0x%08x: %s\n", mode.id,
                    std::strerror(errno));
        }
        if (set_controls(fd, control_class, rest))
            continue;
        for (auto& control : rest) {
            std::vector<v4l2_ext_control> one { control };
            if (!set_controls(fd, control_class, one))
                std::fprintf(stderr, "camera-stream: reset of control 0x%08x: %s\n", control.id,
                    std::strerror(errno));
        }
    }
}

std::string fourcc_text(std::uint32_t code)
{
    std::string text;
    for (int i = 0; i < 4; ++i)
        text += static_cast<char>((code >> (8 * i)) & 0xFF);
    return text;
}

}

int main(int argc, char** argv)
{
    std::string device = "/dev/video0";
    bool reset = false;
    std::string fourcc;
    unsigned width = 0;
    unsigned height = 0;
    unsigned fps = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "-d" && has_value)
            device = argv[++i];
        else if (arg == "--reset-controls")
            reset = true;
        else if (arg == "--format" && has_value && std::strlen(argv[i + 1]) == 4)
            fourcc = argv[++i];
        else if (arg == "--size" && has_value
            && std::sscanf(argv[i + 1], "%ux%u", &width, &height) == 2)
            ++i;
        else if (arg == "--fps" && has_value && std::sscanf(argv[i + 1], "%u", &fps) == 1)
            ++i;
        else {
            std::fprintf(stderr,
                "usage: camera-stream [-d DEVICE] [--reset-controls] [--format FOURCC] "
                "[--size WxH] [--fps N]\n");
            return 2;
        }
    }
    struct sigaction action { };
    action.sa_handler = on_signal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    const int fd = open(device.c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0)
        fail(("open " + device).c_str());
    if (reset)
        reset_controls(fd);

    v4l2_format format {};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd, VIDIOC_G_FMT, &format) != 0)
        fail("VIDIOC_G_FMT");
    if (!fourcc.empty() || width > 0) {
        if (!fourcc.empty())
            format.fmt.pix.pixelformat = v4l2_fourcc(fourcc[0], fourcc[1], fourcc[2], fourcc[3]);
        if (width > 0) {
            format.fmt.pix.width = width;
            format.fmt.pix.height = height;
        }
        if (xioctl(fd, VIDIOC_S_FMT, &format) != 0)
            fail("VIDIOC_S_FMT");
    }
    if (fps > 0) {
        v4l2_streamparm parm {};
        parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        parm.parm.capture.timeperframe = { 1, fps };
        if (xioctl(fd, VIDIOC_S_PARM, &parm) != 0)
            fail("VIDIOC_S_PARM");
    }

    v4l2_requestbuffers request {};
    request.count = 4;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd, VIDIOC_REQBUFS, &request) != 0)
        fail("VIDIOC_REQBUFS");
    std::vector<std::pair<void*, size_t>> buffers;
    for (unsigned i = 0; i < request.count; ++i) {
        v4l2_buffer buffer {};
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        buffer.index = i;
        if (xioctl(fd, VIDIOC_QUERYBUF, &buffer) != 0)
            fail("VIDIOC_QUERYBUF");
        void* mapped = mmap(nullptr, buffer.length, PROT_READ, MAP_SHARED, fd, buffer.m.offset);
        if (mapped == MAP_FAILED)
            fail("mmap");
        buffers.emplace_back(mapped, buffer.length);
        if (xioctl(fd, VIDIOC_QBUF, &buffer) != 0)
            fail("VIDIOC_QBUF");
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd, VIDIOC_STREAMON, &type) != 0)
        fail("VIDIOC_STREAMON");

    // Standard input is watched only when it is a pipe: its end is the signal to stop.
    struct stat input { };
    const bool watch_input = fstat(0, &input) == 0 && S_ISFIFO(input.st_mode);
    unsigned long long frames = 0;
    while (!stop) {
        pollfd waits[2] = { { fd, POLLIN, 0 }, { 0, POLLIN, 0 } };
        const int ready = poll(waits, watch_input ? 2 : 1, 1000);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            fail("poll");
        if (watch_input && waits[1].revents != 0) {
            char chunk[256];
            if (read(0, chunk, sizeof chunk) <= 0)
                break;
        }
        if (waits[0].revents & (POLLERR | POLLHUP)) {
            errno = ENODEV;
            fail("poll");
        }
        if (!(waits[0].revents & POLLIN))
            continue;
        v4l2_buffer buffer {};
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        if (xioctl(fd, VIDIOC_DQBUF, &buffer) != 0) {
            if (errno == EAGAIN)
                continue;
            fail("VIDIOC_DQBUF");
        }
        if (frames++ == 0) {
            std::printf("streaming %ux%u %s\n", format.fmt.pix.width, format.fmt.pix.height,
                fourcc_text(format.fmt.pix.pixelformat).c_str());
            std::fflush(stdout);
        }
        if (xioctl(fd, VIDIOC_QBUF, &buffer) != 0)
            fail("VIDIOC_QBUF");
    }
    xioctl(fd, VIDIOC_STREAMOFF, &type);
    for (const auto& [address, length] : buffers)
        munmap(address, length);
    close(fd);
    std::printf("frames %llu\n", frames);
    return 0;
}
