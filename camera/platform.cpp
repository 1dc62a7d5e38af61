#include "camera/platform.h"

#include "camera/camera_controls.h"
#include "camera/control_capture.h"
#include "camera/driver_frames.h"
#include "camera/truncated.h"

#include <opencv2/videoio.hpp>

#ifndef _WIN32
#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#else
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#endif

namespace varnolde {

namespace {

    struct SizeReading {
        double width = 0.0;
        double height = 0.0;
    };

    // One size request of the resolution probe: width, then height, the wait, the read-back.
    SizeReading request_size(
        cv::VideoCapture& capture, Resolution size, const std::function<void()>& settle)
    {
        capture.set(cv::CAP_PROP_FRAME_WIDTH, size.width);
        capture.set(cv::CAP_PROP_FRAME_HEIGHT, size.height);
        settle();
        SizeReading reading;
        reading.width = capture.get(cv::CAP_PROP_FRAME_WIDTH);
        reading.height = capture.get(cv::CAP_PROP_FRAME_HEIGHT);
        return reading;
    }

}

#ifdef _WIN32
int native_capture_api() { return cv::CAP_DSHOW; }
std::vector<int> capture_attempt_apis() { return { cv::CAP_DSHOW, cv::CAP_MSMF, cv::CAP_ANY }; }
bool automatic_modes_block_manual_writes() { return false; }
// DirectShow picks the camera's format by itself.
std::vector<OfferedFormat> offered_formats(int) { return {}; }
std::optional<std::string> probe_resolution(cv::VideoCapture& capture, Resolution size,
    const std::vector<OfferedFormat>&, const std::function<void()>& settle)
{
    const SizeReading reading = request_size(capture, size, settle);
    return accepted_resolution(size, reading.width, reading.height);
}
bool take_yuyv_frames_raw(cv::VideoCapture&, std::uint32_t) { return false; }
// DirectShow and Media Foundation hand over frames of their own.
std::unique_ptr<cv::VideoCapture> capture_from_driver_buffers(int, cv::VideoCapture&)
{
    return nullptr;
}
std::vector<int> camera_menu_entries(int, std::uint32_t) { return {}; }
// DirectShow's property calls answer for every control: nothing to ask beforehand.
OfferedControls offered_controls(int) { return {}; }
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

std::optional<std::string> probe_resolution(cv::VideoCapture& capture, Resolution size,
    const std::vector<OfferedFormat>& offers, const std::function<void()>& settle)
{
    const SizeReading first = request_size(capture, size, settle);
    if (auto text = accepted_resolution(size, first.width, first.height))
        return text;
    const auto width = truncated(first.width);
    const auto height = truncated(first.height);
    if (offers.empty() || !width || !height)
        return std::nullopt;
    const CameraMode taken { fourcc_of_reading(capture.get(cv::CAP_PROP_FOURCC)),
        cv::Size(*width, *height), 0.0 };
    const cv::Size requested(size.width, size.height);
    // The format Start takes for the size; none when no other format OpenCV decodes lists it.
    const auto wanted = best_camera_mode(offers, requested, taken);
    if (!wanted || wanted->size != requested || wanted->fourcc == taken.fourcc)
        return std::nullopt;
    // OpenCV's format request succeeds even where the driver kept the format it had, and a
    // camera that keeps it would only answer the size as before.
    if (!capture.set(cv::CAP_PROP_FOURCC, wanted->fourcc)
        || capture.get(cv::CAP_PROP_FOURCC) != double(wanted->fourcc))
        return std::nullopt;
    const SizeReading second = request_size(capture, size, settle);
    return accepted_resolution(size, second.width, second.height);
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

OfferedControls offered_controls(int index)
{
    if (index < 0)
        return {};
    // Controls may be asked on a second descriptor while another one streams.
    const std::string path = "/dev/video" + std::to_string(index);
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::map<std::uint32_t, ControlRange> found;
    const auto ask = [fd, &found](std::uint32_t id) {
        v4l2_queryctrl control {};
        control.id = id;
        if (query(fd, VIDIOC_QUERYCTRL, &control) && !(control.flags & V4L2_CTRL_FLAG_DISABLED))
            found[id]
                = { control.minimum, control.maximum, std::max<std::int64_t>(1, control.step) };
    };
    for (const auto& control : camera_controls()) {
        ask(control.v4l2_id);
        if (control.lock)
            ask(control.lock->v4l2_id);
    }
    ::close(fd);
    return { std::move(found) };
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

namespace {

    // How long a read waits for a frame before it fails: OpenCV's select timeout.
    constexpr int frame_wait_seconds = 10;

    struct MappedBuffer {
        const unsigned char* start = nullptr;
        std::size_t length = 0;
    };

    v4l2_buffer mmap_buffer(__u32 index = 0)
    {
        v4l2_buffer buffer {};
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        buffer.index = index;
        return buffer;
    }

    // Gives the driver's buffers back and closes the descriptor.
    void free_driver_buffers(int fd, std::vector<MappedBuffer>& buffers)
    {
        for (const MappedBuffer& buffer : buffers)
            ::munmap(const_cast<unsigned char*>(buffer.start), buffer.length);
        buffers.clear();
        v4l2_requestbuffers none {};
        none.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        none.memory = V4L2_MEMORY_MMAP;
        query(fd, VIDIOC_REQBUFS, &none);
        ::close(fd);
    }

    // A capture on the driver's own buffers (see capture_from_driver_buffers). It streams from
    // the first read on.
    class DriverBufferCapture final : public cv::VideoCapture {
    public:
        DriverBufferCapture(
            int fd, std::uint32_t fourcc, cv::Size size, std::vector<MappedBuffer> buffers)
            : _fd(fd)
            , _fourcc(fourcc)
            , _size(size)
            , _buffers(std::move(buffers))
        {
        }
        ~DriverBufferCapture() override { release(); }
        DriverBufferCapture(const DriverBufferCapture&) = delete;
        DriverBufferCapture& operator=(const DriverBufferCapture&) = delete;

        bool isOpened() const override { return _fd >= 0; }

        void release() override
        {
            if (_fd < 0)
                return;
            if (_streaming) {
                int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
                query(_fd, VIDIOC_STREAMOFF, &type);
            }
            free_driver_buffers(_fd, _buffers);
            _fd = -1;
            _held.reset();
            _streaming = false;
        }

        bool grab() override
        {
            if (_fd < 0 || !give_back())
                return false;
            if (!_streaming) {
                if (!start_stream())
                    return false;
                // The first frame of a stream is often bad: it is dropped.
                if (!dequeue() || !give_back())
                    return false;
            }
            // A frame the driver flagged (packets of it were lost on the link) is a damaged
            // frame: the read fails, and the buffer goes back to the driver at the next one.
            return dequeue() && !(_held->flags & V4L2_BUF_FLAG_ERROR)
                && driver_frame_shape(
                    _fourcc, _size, _held->bytesused, _buffers[_held->index].length);
        }

        bool retrieve(cv::OutputArray image, int = 0) override
        {
            const auto shape = _held ? driver_frame_shape(
                                   _fourcc, _size, _held->bytesused, _buffers[_held->index].length)
                                     : std::nullopt;
            if (!shape) {
                image.release();
                return false;
            }
            // The buffer is mapped read-only; the header's users only read it.
            const cv::Mat frame(shape->rows, shape->cols, shape->type,
                const_cast<unsigned char*>(_buffers[_held->index].start));
            if (image.kind() == cv::_InputArray::MAT)
                image.getMatRef() = frame;
            else
                frame.copyTo(image);
            return true;
        }

        bool read(cv::OutputArray image) override
        {
            if (grab())
                return retrieve(image);
            image.release();
            return false;
        }

        double get(int property) const override
        {
            switch (property) {
            case cv::CAP_PROP_FOURCC:
                return _fourcc;
            case cv::CAP_PROP_FRAME_WIDTH:
                return _size.width;
            case cv::CAP_PROP_FRAME_HEIGHT:
                return _size.height;
            case cv::CAP_PROP_CONVERT_RGB:
                return 0.0;
            case cv::CAP_PROP_BUFFERSIZE:
                return double(_buffers.size());
            case cv::CAP_PROP_BACKEND:
                return double(cv::CAP_V4L2);
            case cv::CAP_PROP_POS_MSEC:
                // The moment the driver took the frame, CLOCK_MONOTONIC; 0 before the first.
                return _stamped ? double(_stamp.tv_sec) * 1e3 + double(_stamp.tv_usec) * 1e-3 : 0.0;
            case cv::CAP_PROP_FPS: {
                v4l2_streamparm parm {};
                parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
                if (_fd < 0 || !query(_fd, VIDIOC_G_PARM, &parm))
                    return missing_reading;
                return rate_of(parm.parm.capture.timeperframe);
            }
            default:
                break;
            }
            return _fd < 0 ? missing_reading : read_camera_control(_fd, property);
        }

        bool set(int property, double value) override
        {
            if (property == cv::CAP_PROP_CONVERT_RGB)
                return value == 0.0;
            return _fd >= 0 && write_camera_control(_fd, property, value);
        }

    private:
        bool start_stream()
        {
            for (__u32 index = 0; index < _buffers.size(); ++index) {
                v4l2_buffer buffer = mmap_buffer(index);
                if (!query(_fd, VIDIOC_QBUF, &buffer))
                    return false;
            }
            int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            _streaming = query(_fd, VIDIOC_STREAMON, &type);
            return _streaming;
        }

        // Takes the next frame the driver filled, waiting for one at most frame_wait_seconds.
        bool dequeue()
        {
            const auto deadline
                = std::chrono::steady_clock::now() + std::chrono::seconds(frame_wait_seconds);
            for (;;) {
                v4l2_buffer buffer = mmap_buffer();
                if (::ioctl(_fd, VIDIOC_DQBUF, &buffer) == 0) {
                    if (buffer.index >= _buffers.size())
                        return false;
                    _held = buffer;
                    _stamp = buffer.timestamp;
                    _stamped = true;
                    return true;
                }
                if (errno == EINTR)
                    continue;
                if (errno != EAGAIN)
                    return false;
                const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0)
                    return false;
                fd_set readable;
                FD_ZERO(&readable);
                FD_SET(_fd, &readable);
                timeval timeout { time_t(left.count() / 1000000),
                    suseconds_t(left.count() % 1000000) };
                const int ready = ::select(_fd + 1, &readable, nullptr, nullptr, &timeout);
                if (ready == 0 || (ready < 0 && errno != EINTR))
                    return false;
            }
        }

        // Hands the frame given out last back to the driver; its header is invalid from here.
        bool give_back()
        {
            if (!_held)
                return true;
            v4l2_buffer buffer = *std::exchange(_held, std::nullopt);
            return query(_fd, VIDIOC_QBUF, &buffer);
        }

        int _fd = -1;
        std::uint32_t _fourcc = 0;
        cv::Size _size;
        std::vector<MappedBuffer> _buffers;
        bool _streaming = false;
        // The buffer in the program's hands, dequeued and not yet given back.
        std::optional<v4l2_buffer> _held;
        timeval _stamp {};
        bool _stamped = false;
    };

    // The mode of the device's descriptor `fd` when it is the one `capture` reports: the
    // interval (G_PARM's, whole) comes from the driver, as OpenCV keeps only its denominator.
    std::optional<v4l2_fract> interval_of_mode(int fd, std::uint32_t fourcc, cv::Size size)
    {
        v4l2_capability capability {};
        if (!query(fd, VIDIOC_QUERYCAP, &capability))
            return std::nullopt;
        const __u32 caps = (capability.capabilities & V4L2_CAP_DEVICE_CAPS)
            ? capability.device_caps
            : capability.capabilities;
        if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING))
            return std::nullopt;
        v4l2_format format {};
        format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (!query(fd, VIDIOC_G_FMT, &format) || format.fmt.pix.pixelformat != fourcc
            || int(format.fmt.pix.width) != size.width || int(format.fmt.pix.height) != size.height)
            return std::nullopt;
        v4l2_streamparm parm {};
        parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (!query(fd, VIDIOC_G_PARM, &parm))
            return std::nullopt;
        return parm.parm.capture.timeperframe;
    }

    // Sets the mode on `fd` and maps the driver's buffers read-only; none when a step fails.
    std::optional<std::vector<MappedBuffer>> map_driver_buffers(
        int fd, std::uint32_t fourcc, cv::Size size, v4l2_fract interval)
    {
        v4l2_format format {};
        format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        format.fmt.pix.pixelformat = fourcc;
        format.fmt.pix.width = __u32(size.width);
        format.fmt.pix.height = __u32(size.height);
        format.fmt.pix.field = V4L2_FIELD_ANY;
        if (!query(fd, VIDIOC_S_FMT, &format) || format.fmt.pix.pixelformat != fourcc
            || int(format.fmt.pix.width) != size.width || int(format.fmt.pix.height) != size.height)
            return std::nullopt;
        if (interval.numerator != 0) {
            v4l2_streamparm parm {};
            parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            parm.parm.capture.timeperframe = interval;
            if (!query(fd, VIDIOC_S_PARM, &parm))
                return std::nullopt;
        }
        v4l2_requestbuffers request {};
        request.count = driver_buffers_asked;
        request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        request.memory = V4L2_MEMORY_MMAP;
        if (!query(fd, VIDIOC_REQBUFS, &request) || request.count < driver_buffers_needed)
            return std::nullopt;
        std::vector<MappedBuffer> buffers;
        for (__u32 index = 0; index < request.count; ++index) {
            v4l2_buffer buffer = mmap_buffer(index);
            void* start = MAP_FAILED;
            if (query(fd, VIDIOC_QUERYBUF, &buffer))
                start = ::mmap(
                    nullptr, buffer.length, PROT_READ, MAP_SHARED, fd, off_t(buffer.m.offset));
            if (start == MAP_FAILED) {
                for (const MappedBuffer& mapped : buffers)
                    ::munmap(const_cast<unsigned char*>(mapped.start), mapped.length);
                return std::nullopt;
            }
            buffers.push_back({ static_cast<const unsigned char*>(start), buffer.length });
        }
        return buffers;
    }

}

std::unique_ptr<cv::VideoCapture> capture_from_driver_buffers(
    int cam_index, cv::VideoCapture& capture)
{
    if (cam_index < 0 || !capture.isOpened()
        || capture.get(cv::CAP_PROP_BACKEND) != double(cv::CAP_V4L2)
        || capture.get(cv::CAP_PROP_CONVERT_RGB) != 0.0)
        return nullptr;
    const std::uint32_t fourcc = fourcc_of_reading(capture.get(cv::CAP_PROP_FOURCC));
    const cv::Size size(
        int(capture.get(cv::CAP_PROP_FRAME_WIDTH)), int(capture.get(cv::CAP_PROP_FRAME_HEIGHT)));
    if (!driver_buffers_carry(fourcc))
        return nullptr;
    // A descriptor of its own, opened while OpenCV's still holds the device, so that the camera
    // is not woken up again.
    const std::string path = "/dev/video" + std::to_string(cam_index);
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    const auto interval = interval_of_mode(fd, fourcc, size);
    if (!interval) {
        ::close(fd);
        return nullptr;
    }
    // OpenCV's descriptor holds the device with its buffers: it lets go of it here.
    capture.release();
    if (auto buffers = map_driver_buffers(fd, fourcc, size, *interval))
        return std::make_unique<DriverBufferCapture>(fd, fourcc, size, std::move(*buffers));
    std::vector<MappedBuffer> none;
    free_driver_buffers(fd, none);
    // The device refused: OpenCV's capture again, in the same mode, as Start asked for it.
    if (capture.open(cam_index, cv::CAP_V4L2)) {
        capture.set(cv::CAP_PROP_FOURCC, fourcc);
        capture.set(cv::CAP_PROP_FRAME_WIDTH, size.width);
        capture.set(cv::CAP_PROP_FRAME_HEIGHT, size.height);
        if (interval->numerator != 0)
            capture.set(cv::CAP_PROP_FPS, rate_of(*interval));
        capture.set(cv::CAP_PROP_CONVERT_RGB, 0);
    }
    return nullptr;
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
