#include "camera/platform.h"

#include <opencv2/videoio.hpp>

#ifndef _WIN32
#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace varnolde {

#ifdef _WIN32
int native_capture_api() { return cv::CAP_DSHOW; }
std::vector<int> capture_attempt_apis() { return { cv::CAP_DSHOW, cv::CAP_MSMF, cv::CAP_ANY }; }
double auto_exposure_on_value() { return 1.0; }
double auto_exposure_manual_value() { return 0.0; }
bool automatic_modes_block_manual_writes() { return false; }
// DirectShow picks the camera's format by itself.
std::vector<OfferedFormat> offered_formats(int) { return {}; }
#else
int native_capture_api() { return cv::CAP_V4L2; }
// Without V4L2 first, OpenCV's own choice is GStreamer, which opens the camera without its focus,
// pan, tilt, zoom and exposure controls.
std::vector<int> capture_attempt_apis() { return { cv::CAP_V4L2, cv::CAP_ANY }; }
double auto_exposure_on_value() { return 3.0; }
double auto_exposure_manual_value() { return 1.0; }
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
#endif

}
