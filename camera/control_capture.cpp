/*
 * Reads and writes a camera's controls with V4L2 ioctls on a descriptor that never streams,
 * presented as a cv::VideoCapture. open_controls_only opens the node and hands the descriptor to a
 * ControlsOnlyCapture, whose get and set pass it on to read_camera_control and
 * write_camera_control. Those two never close the descriptor, so they serve one owned elsewhere
 * just as well. On Windows all three functions are stubs that report failure.
 */
#include "camera/control_capture.h"

#include "camera/camera_controls.h"

#include <opencv2/videoio.hpp>

#ifndef _WIN32
#include <linux/videodev2.h>

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace varnolde {

#ifdef _WIN32
std::unique_ptr<cv::VideoCapture> open_controls_only(int) { return nullptr; }
double read_camera_control(int, int) { return missing_reading; }
bool write_camera_control(int, int, double) { return false; }
#else
namespace {

    bool query(int fd, unsigned long request, void* argument)
    {
        int result = 0;
        do
            result = ::ioctl(fd, request, argument);
        while (result < 0 && errno == EINTR);
        return result == 0;
    }

    class ControlsOnlyCapture final : public cv::VideoCapture {
    public:
        // Takes over the descriptor: release closes it, so the caller must not.
        explicit ControlsOnlyCapture(int fd)
            : _fd(fd)
        {
        }
        ~ControlsOnlyCapture() override { release(); }
        ControlsOnlyCapture(const ControlsOnlyCapture&) = delete;
        ControlsOnlyCapture& operator=(const ControlsOnlyCapture&) = delete;

        bool isOpened() const override { return _fd >= 0; }
        void release() override
        {
            if (_fd >= 0)
                ::close(_fd);
            // Marks the capture closed, so that a second release, the destructor's included, does
            // not close a number the process has since reused for another file.
            _fd = -1;
        }
        bool grab() override { return false; }
        bool retrieve(cv::OutputArray image, int = 0) override
        {
            // Emptied so that a caller who ignores the result cannot take an earlier frame for a
            // new one.
            image.release();
            return false;
        }
        bool read(cv::OutputArray image) override
        {
            image.release();
            return false;
        }
        double get(int property) const override
        {
            // Needs no descriptor, so it is answered even after release.
            if (property == cv::CAP_PROP_BACKEND)
                return double(cv::CAP_V4L2);
            return _fd < 0 ? missing_reading : read_camera_control(_fd, property);
        }
        bool set(int property, double value) override
        {
            return _fd >= 0 && write_camera_control(_fd, property, value);
        }

    private:
        int _fd = -1;
    };

}

double read_camera_control(int fd, int property)
{
    const auto id = v4l2_control_id(property);
    if (!id)
        return missing_reading;
    v4l2_queryctrl info {};
    v4l2_control control {};
    info.id = control.id = *id;
    if (!query(fd, VIDIOC_QUERYCTRL, &info) || !query(fd, VIDIOC_G_CTRL, &control))
        return missing_reading;
    return control.value;
}

bool write_camera_control(int fd, int property, double value)
{
    const auto id = v4l2_control_id(property);
    // NaN and the infinities have no integer counterpart, so they are refused before the
    // conversion to the driver's integer value.
    if (!id || !std::isfinite(value))
        return false;
    v4l2_queryctrl info {};
    info.id = *id;
    v4l2_control control {};
    control.id = *id;
    control.value = v4l2_control_value(value);
    // The write is sent only once the driver has confirmed that it knows the control.
    return query(fd, VIDIOC_QUERYCTRL, &info) && query(fd, VIDIOC_S_CTRL, &control);
}

std::unique_ptr<cv::VideoCapture> open_controls_only(int cam_index)
{
    if (cam_index < 0)
        return nullptr;
    const std::string path = "/dev/video" + std::to_string(cam_index);
    int fd = -1;
    do
        fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return nullptr;
    v4l2_capability capability {};
    // A node that does not answer this is no V4L2 device. No capture owns the descriptor yet, so
    // it is closed by hand.
    if (!query(fd, VIDIOC_QUERYCAP, &capability)) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<ControlsOnlyCapture>(fd);
}
#endif

}
