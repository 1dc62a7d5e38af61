#include "camera/platform.h"

#include "camera/camera_controls.h"

#include <opencv2/videoio.hpp>

#ifndef _WIN32
#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#endif

namespace varnolde {

#ifdef _WIN32
int native_capture_api() { return cv::CAP_DSHOW; }
std::vector<int> capture_attempt_apis() { return { cv::CAP_DSHOW, cv::CAP_MSMF, cv::CAP_ANY }; }
bool automatic_modes_block_manual_writes() { return false; }
// DirectShow picks the camera's format by itself.
std::vector<OfferedFormat> offered_formats(int) { return {}; }
bool take_yuyv_frames_raw(cv::VideoCapture&, std::uint32_t) { return false; }
std::vector<int> camera_menu_entries(int, std::uint32_t) { return {}; }
// DirectShow gives pan and tilt in degrees, exposure in log2 seconds, and takes 1 and 0 for
// automatic and manual exposure.
double to_camera_units(int, double value, const MenuQuery&) { return value; }
double from_camera_units(int, double reading) { return reading; }
// CREATE_NEW semantics: an existing entry, a link included, fails with EEXIST.
int create_new_file(const std::string& path)
{
    int fd = -1;
    const errno_t error = _sopen_s(&fd, path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY,
        _SH_DENYWR, _S_IREAD | _S_IWRITE);
    return error ? -error : fd;
}
std::int64_t write_file(int fd, const void* data, std::size_t size)
{
    // _write takes an unsigned int count.
    const auto count = static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30));
    const int n = _write(fd, data, count);
    return n < 0 ? -errno : n;
}
std::int64_t seek_file(int fd, std::int64_t offset, int whence)
{
    const __int64 at = _lseeki64(fd, offset, whence);
    return at < 0 ? -errno : at;
}
std::int64_t file_size(int fd)
{
    struct _stat64 info { };
    return _fstat64(fd, &info) == 0 ? info.st_size : -errno;
}
int truncate_file(int fd, std::int64_t length)
{
    const errno_t error = _chsize_s(fd, length);
    return error ? -error : 0;
}
// _commit flushes the file's buffers to the disk (FlushFileBuffers).
int sync_file_data(int fd) { return _commit(fd) == 0 ? 0 : -errno; }
void close_file(int fd) { _close(fd); }
#else
int native_capture_api() { return cv::CAP_V4L2; }
// Without V4L2 first, OpenCV's own choice is GStreamer, which opens the camera without its focus,
// pan, tilt, zoom and exposure controls.
std::vector<int> capture_attempt_apis() { return { cv::CAP_V4L2, cv::CAP_ANY }; }
bool automatic_modes_block_manual_writes() { return true; }

namespace {

    // Bounds on what one device lists, against a driver that never ends a list.
    constexpr __u32 max_entries = 256;

    bool query(int fd, unsigned long request, void* argument)
    {
        int result = 0;
        do
            result = ::ioctl(fd, request, argument);
        while (result < 0 && errno == EINTR);
        return result == 0;
    }

    double rate_of(const v4l2_fract& interval)
    {
        return interval.numerator == 0 ? 0.0 : double(interval.denominator) / interval.numerator;
    }

    // The frame rates of one size, fastest first. A stepwise or continuous range gives its two
    // ends.
    std::vector<double> frame_rates(int fd, __u32 fourcc, __u32 width, __u32 height)
    {
        std::vector<double> rates;
        for (__u32 index = 0; index < max_entries; ++index) {
            v4l2_frmivalenum interval {};
            interval.index = index;
            interval.pixel_format = fourcc;
            interval.width = width;
            interval.height = height;
            if (!query(fd, VIDIOC_ENUM_FRAMEINTERVALS, &interval))
                break;
            if (interval.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
                rates.push_back(rate_of(interval.discrete));
                continue;
            }
            rates.push_back(rate_of(interval.stepwise.min));
            rates.push_back(rate_of(interval.stepwise.max));
            break;
        }
        std::sort(rates.begin(), rates.end(), std::greater<>());
        return rates;
    }

    // The discrete sizes of one format; a stepwise or continuous range (not a webcam's way of
    // listing) gives none, and the format then plays no part in the choice.
    std::vector<OfferedSize> frame_sizes(int fd, __u32 fourcc)
    {
        std::vector<OfferedSize> sizes;
        for (__u32 index = 0; index < max_entries; ++index) {
            v4l2_frmsizeenum size {};
            size.index = index;
            size.pixel_format = fourcc;
            if (!query(fd, VIDIOC_ENUM_FRAMESIZES, &size)
                || size.type != V4L2_FRMSIZE_TYPE_DISCRETE)
                break;
            const __u32 width = size.discrete.width;
            const __u32 height = size.discrete.height;
            sizes.push_back(
                { cv::Size(int(width), int(height)), frame_rates(fd, fourcc, width, height) });
        }
        return sizes;
    }

}

bool take_yuyv_frames_raw(cv::VideoCapture& capture, std::uint32_t fourcc)
{
    return fourcc == fourcc_of("YUYV") && capture.set(cv::CAP_PROP_CONVERT_RGB, 0);
}

std::vector<OfferedFormat> offered_formats(int cam_index)
{
    if (cam_index < 0)
        return {};
    const std::string path = "/dev/video" + std::to_string(cam_index);
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::vector<OfferedFormat> formats;
    for (__u32 index = 0; index < max_entries; ++index) {
        v4l2_fmtdesc format {};
        format.index = index;
        format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (!query(fd, VIDIOC_ENUM_FMT, &format))
            break;
        formats.push_back({ format.pixelformat, frame_sizes(fd, format.pixelformat) });
    }
    ::close(fd);
    return formats;
}

std::vector<int> camera_menu_entries(int index, std::uint32_t v4l2_id)
{
    if (index < 0)
        return {};
    // Controls may be asked on a second descriptor while another one streams.
    const std::string path = "/dev/video" + std::to_string(index);
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::vector<int> entries;
    v4l2_queryctrl control {};
    control.id = v4l2_id;
    if (query(fd, VIDIOC_QUERYCTRL, &control) && control.type == V4L2_CTRL_TYPE_MENU
        && control.minimum <= control.maximum
        && __u32(control.maximum - control.minimum) < max_entries) {
        for (int entry = control.minimum; entry <= control.maximum; ++entry) {
            v4l2_querymenu item {};
            item.id = v4l2_id;
            item.index = static_cast<__u32>(entry);
            if (query(fd, VIDIOC_QUERYMENU, &item))
                entries.push_back(entry);
        }
    }
    ::close(fd);
    return entries;
}

double to_camera_units(int property, double value, const MenuQuery& menu)
{
    if (const auto* mode = automatic_mode_of(property)) {
        if (value == 0)
            return mode->manual;
        return mode->automatic.size() == 1 ? mode->automatic.front()
                                           : automatic_value(*mode, menu(mode->v4l2_id));
    }
    const auto* control = control_of(property);
    return control ? to_v4l2(control->unit, value) : value;
}

double from_camera_units(int property, double reading)
{
    if (const auto* mode = automatic_mode_of(property))
        return reading == missing_reading ? reading : (reading == mode->manual ? 0.0 : 1.0);
    const auto* control = control_of(property);
    return control ? from_v4l2(control->unit, reading) : reading;
}

int create_new_file(const std::string& path)
{
    // O_EXCL refuses any existing entry, a dangling link included; O_NOFOLLOW says the same of a
    // link for systems that would otherwise follow it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    return fd >= 0 ? fd : -errno;
}

std::int64_t write_file(int fd, const void* data, std::size_t size)
{
    ssize_t n = 0;
    do
        n = ::write(fd, data, size);
    while (n < 0 && errno == EINTR);
    return n < 0 ? -errno : n;
}

std::int64_t seek_file(int fd, std::int64_t offset, int whence)
{
    const off_t at = ::lseek(fd, offset, whence);
    return at < 0 ? -errno : at;
}

std::int64_t file_size(int fd)
{
    struct stat info { };
    return ::fstat(fd, &info) == 0 ? info.st_size : -errno;
}

int truncate_file(int fd, std::int64_t length)
{
    int result = 0;
    do
        result = ::ftruncate(fd, length);
    while (result < 0 && errno == EINTR);
    return result == 0 ? 0 : -errno;
}

int sync_file_data(int fd)
{
    int result = 0;
    do
        result = ::fdatasync(fd);
    while (result < 0 && errno == EINTR);
    return result == 0 ? 0 : -errno;
}

void close_file(int fd) { ::close(fd); }
#endif

}
