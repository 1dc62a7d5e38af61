// Reads frames from a V4L2 camera in its own format and reports the CPU time that took, for
// tools/perf/capture-read-cost.py:
//
//     capture_read_cost WAY INDEX FOURCC WIDTH HEIGHT FPS WARMUP FRAMES
//
// WAY is how the frames are taken:
//   opencv  cv::VideoCapture (V4L2 back end) with conversion off, `read` into one Mat;
//   mmap    plain V4L2 streaming on the driver's mapped buffers: DQBUF, read the frame, QBUF;
//   varnolde  the program's capture on the driver's buffers (capture_from_driver_buffers), taken
//           over from an OpenCV capture set up as for `opencv`.
// Every frame is read once whole (a sum of its 64-bit words) as a consumer would, so the ways
// differ only in how the frame reaches that read. After WARMUP frames, FRAMES more are read and
// one line is printed: {"way": ..., "frames": N, "cpu_s": process CPU seconds over them,
// "begin": CLOCK_MONOTONIC seconds, "end": ..., "bytes": bytes of the last frame}.
// The process CPU includes the emulated camera's rendering when it runs under the emulator; the
// script takes that off with the emulator's counters over [begin, end].
#include "camera/platform.h"

#include <opencv2/videoio.hpp>

#include <linux/videodev2.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

namespace {

double clock_seconds(clockid_t clock)
{
    timespec now {};
    clock_gettime(clock, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// Reads every byte of the frame once.
std::uint64_t sweep(const unsigned char* data, std::size_t size)
{
    std::uint64_t sum = 0;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, data + i, 8);
        sum += word;
    }
    for (; i < size; ++i)
        sum += data[i];
    return sum;
}

struct Window {
    double begin = 0, end = 0, cpu_begin = 0, cpu_end = 0;
    std::size_t bytes = 0;
    std::uint64_t sum = 0;
};

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "capture_read_cost: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

Window read_capture(cv::VideoCapture& capture, int warmup, int frames)
{
    cv::Mat frame;
    Window window;
    for (int n = 0; n < warmup + frames; ++n) {
        if (n == warmup) {
            window.begin = clock_seconds(CLOCK_MONOTONIC);
            window.cpu_begin = clock_seconds(CLOCK_PROCESS_CPUTIME_ID);
        }
        if (!capture.read(frame))
            fail("read failed");
        window.bytes = frame.total() * frame.elemSize();
        window.sum += sweep(frame.data, window.bytes);
    }
    window.end = clock_seconds(CLOCK_MONOTONIC);
    window.cpu_end = clock_seconds(CLOCK_PROCESS_CPUTIME_ID);
    return window;
}

Window read_opencv(int index, std::uint32_t fourcc, int width, int height, double fps, int warmup,
    int frames, bool take_over)
{
    cv::VideoCapture capture(index, cv::CAP_V4L2);
    if (!capture.isOpened())
        fail("VideoCapture did not open");
    capture.set(cv::CAP_PROP_FOURCC, fourcc);
    capture.set(cv::CAP_PROP_FRAME_WIDTH, width);
    capture.set(cv::CAP_PROP_FRAME_HEIGHT, height);
    capture.set(cv::CAP_PROP_FPS, fps);
    capture.set(cv::CAP_PROP_CONVERT_RGB, 0);
    if (!take_over)
        return read_capture(capture, warmup, frames);
    const auto direct = varnolde::capture_from_driver_buffers(index, capture);
    if (!direct) {
        errno = 0;
        fail("the capture was not taken over");
    }
    return read_capture(*direct, warmup, frames);
}

void xioctl(int fd, unsigned long request, void* argument, const char* what)
{
    int result = 0;
    do
        result = ::ioctl(fd, request, argument);
    while (result < 0 && errno == EINTR);
    if (result < 0)
        fail(what);
}

Window read_mmap(
    int index, std::uint32_t fourcc, int width, int height, double fps, int warmup, int frames)
{
    const std::string path = "/dev/video" + std::to_string(index);
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        fail("open");
    v4l2_format format {};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    format.fmt.pix.pixelformat = fourcc;
    format.fmt.pix.width = __u32(width);
    format.fmt.pix.height = __u32(height);
    format.fmt.pix.field = V4L2_FIELD_ANY;
    xioctl(fd, VIDIOC_S_FMT, &format, "VIDIOC_S_FMT");
    v4l2_streamparm parm {};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    parm.parm.capture.timeperframe = { 1000, __u32(fps * 1000) };
    xioctl(fd, VIDIOC_S_PARM, &parm, "VIDIOC_S_PARM");
    v4l2_requestbuffers request {};
    request.count = 4;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    xioctl(fd, VIDIOC_REQBUFS, &request, "VIDIOC_REQBUFS");
    std::array<void*, 4> starts {};
    std::array<std::size_t, 4> lengths {};
    for (__u32 i = 0; i < request.count && i < 4; ++i) {
        v4l2_buffer buffer {};
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        buffer.index = i;
        xioctl(fd, VIDIOC_QUERYBUF, &buffer, "VIDIOC_QUERYBUF");
        lengths[i] = buffer.length;
        starts[i] = ::mmap(nullptr, buffer.length, PROT_READ, MAP_SHARED, fd, buffer.m.offset);
        if (starts[i] == MAP_FAILED)
            fail("mmap");
        xioctl(fd, VIDIOC_QBUF, &buffer, "VIDIOC_QBUF");
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    xioctl(fd, VIDIOC_STREAMON, &type, "VIDIOC_STREAMON");
    Window window;
    for (int n = 0; n < warmup + frames; ++n) {
        if (n == warmup) {
            window.begin = clock_seconds(CLOCK_MONOTONIC);
            window.cpu_begin = clock_seconds(CLOCK_PROCESS_CPUTIME_ID);
        }
        v4l2_buffer buffer {};
        for (;;) {
            buffer = {};
            buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buffer.memory = V4L2_MEMORY_MMAP;
            if (::ioctl(fd, VIDIOC_DQBUF, &buffer) == 0)
                break;
            if (errno != EAGAIN && errno != EINTR)
                fail("VIDIOC_DQBUF");
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(fd, &readable);
            timeval timeout { 10, 0 };
            if (::select(fd + 1, &readable, nullptr, nullptr, &timeout) == 0) {
                errno = ETIMEDOUT;
                fail("select");
            }
        }
        window.bytes = buffer.bytesused;
        window.sum
            += sweep(static_cast<const unsigned char*>(starts[buffer.index]), buffer.bytesused);
        xioctl(fd, VIDIOC_QBUF, &buffer, "VIDIOC_QBUF");
    }
    window.end = clock_seconds(CLOCK_MONOTONIC);
    window.cpu_end = clock_seconds(CLOCK_PROCESS_CPUTIME_ID);
    xioctl(fd, VIDIOC_STREAMOFF, &type, "VIDIOC_STREAMOFF");
    for (std::size_t i = 0; i < 4; ++i)
        if (starts[i])
            ::munmap(starts[i], lengths[i]);
    ::close(fd);
    return window;
}

}

int main(int argc, char** argv)
{
    if (argc != 9 || std::strlen(argv[3]) != 4) {
        std::fprintf(stderr,
            "usage: capture_read_cost opencv|mmap|varnolde INDEX FOURCC WIDTH HEIGHT FPS WARMUP "
            "FRAMES\n");
        return 2;
    }
    const std::string way = argv[1];
    const int index = std::atoi(argv[2]);
    const char* f = argv[3];
    const std::uint32_t fourcc = v4l2_fourcc(f[0], f[1], f[2], f[3]);
    const int width = std::atoi(argv[4]);
    const int height = std::atoi(argv[5]);
    const double fps = std::atof(argv[6]);
    const int warmup = std::atoi(argv[7]);
    const int frames = std::atoi(argv[8]);
    Window window;
    if (way == "opencv" || way == "varnolde")
        window = read_opencv(index, fourcc, width, height, fps, warmup, frames, way == "varnolde");
    else if (way == "mmap")
        window = read_mmap(index, fourcc, width, height, fps, warmup, frames);
    else
        return 2;
    std::printf("{\"way\": \"%s\", \"frames\": %d, \"cpu_s\": %.6f, \"begin\": %.6f, \"end\": "
                "%.6f, \"bytes\": %zu, \"sum\": %llu}\n",
        way.c_str(), frames, window.cpu_end - window.cpu_begin, window.begin, window.end,
        window.bytes, static_cast<unsigned long long>(window.sum));
    return 0;
}
