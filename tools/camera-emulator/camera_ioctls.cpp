// The V4L2 calls of an emulated camera: controls, formats, buffers and streaming.
#include "camera_model.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

namespace camera_emulator {

namespace {

    // Enters the kernel directly, so libc's close() is not involved; REQBUFS creates the
    // descriptor by raw system call in the same way.
    int sys_close(int fd) { return static_cast<int>(syscall(SYS_close, fd)); }

    // Intervals are counted in units of 100 ns, so 400000 is 40 ms and gives 25.0 frames per
    // second. A zero interval gives 0.0 instead of a division by zero.
    double fps_of(std::uint32_t interval) { return interval ? 1e7 / interval : 0.0; }

    std::string fps_text(std::uint32_t interval)
    {
        // Three decimals hide the rounding of whole 100 ns units: 333333 is logged as 30.000.
        char text[32];
        std::snprintf(text, sizeof text, "%.3f", fps_of(interval));
        return text;
    }

    // The V4L2 core's name of a format, as ENUM_FMT gives it.
    const char* format_description(std::uint32_t fourcc)
    {
        // YUYV is the fallback, so a new format needs a case of its own here or it will be listed
        // under YUYV's name.
        switch (fourcc) {
        case fourcc_mjpg:
            return "Motion-JPEG";
        case fourcc_h264:
            return "H.264";
        case fourcc_nv12:
            return "Y/UV 4:2:0";
        default:
            return "YUYV 4:2:2";
        }
    }

    bool compressed(std::uint32_t fourcc) { return fourcc == fourcc_mjpg || fourcc == fourcc_h264; }

    bool capture_type(std::uint32_t type) { return type == V4L2_BUF_TYPE_VIDEO_CAPTURE; }

    void fill_format(v4l2_format& format, std::uint32_t fourcc, Size size)
    {
        // Only the pix member is cleared; the buffer type beside it stays as the caller set it.
        // The requested size and FourCC are lost here, so S_FMT copies them before it calls this.
        std::memset(&format.fmt.pix, 0, sizeof format.fmt.pix);
        format.fmt.pix.width = static_cast<std::uint32_t>(size.width);
        format.fmt.pix.height = static_cast<std::uint32_t>(size.height);
        format.fmt.pix.pixelformat = fourcc;
        format.fmt.pix.field = V4L2_FIELD_NONE;
        format.fmt.pix.bytesperline = bytes_per_line_of(fourcc, size);
        format.fmt.pix.sizeimage = image_size_of(fourcc, size);
        format.fmt.pix.colorspace = V4L2_COLORSPACE_SRGB;
    }

    void set_fraction(v4l2_fract& target, std::uint32_t interval)
    {
        const Fraction reported = reported_interval(interval);
        target.numerator = reported.numerator;
        target.denominator = reported.denominator;
    }

}

// --- formats, rates and inputs ---

int Emulator::format_ioctl(Handle& h, unsigned long request, void* arg)
{
    // Results are positive errno values, with 0 for success. dequeue() sets this flag when the
    // configured frame count is reached.
    if (h.unplugged)
        return ENODEV;
    // Lock order is the open's lock first and the device's second, here as in stream_ioctl() and
    // dequeue(). Taking them the other way round could deadlock two threads.
    const std::scoped_lock guard(h.lock);
    DeviceState& device = *h.device;
    const DeviceConfig& config = device.config;
    // These input requests are answered before the metadata check below, so a metadata node
    // replies to them like a capture node.
    switch (request) {
    case VIDIOC_G_INPUT:
        *static_cast<int*>(arg) = 0;
        return 0;
    case VIDIOC_S_INPUT: {
        // uvcvideo takes the stream for this open first, whatever the input.
        const DeviceGuard device_guard(*this, device);
        // acquire() is called with the device guard held, here and at the other call sites. A
        // false result means that this open cannot have the stream, which callers report as EBUSY.
        if (!acquire(device, h))
            return EBUSY;
        return *static_cast<int*>(arg) == 0 ? 0 : EINVAL;
    }
    case VIDIOC_ENUMINPUT: {
        auto* input = static_cast<v4l2_input*>(arg);
        if (input->index != 0)
            return EINVAL;
        // The index needs no saving before the clear, because only index 0 gets this far.
        std::memset(input, 0, sizeof *input);
        std::strncpy(reinterpret_cast<char*>(input->name), "Camera 1", sizeof input->name - 1);
        input->type = V4L2_INPUT_TYPE_CAMERA;
        return 0;
    }
    default:
        break;
    }
    if (config.metadata_node) {
        // The metadata node knows only its own buffer type.
        return request == VIDIOC_ENUM_FRAMESIZES || request == VIDIOC_ENUM_FRAMEINTERVALS ? ENOTTY
                                                                                          : EINVAL;
    }
    // Held to the end of the call, so that format, size and interval are read and changed as one
    // consistent set.
    const DeviceGuard device_guard(*this, device);
    switch (request) {
    case VIDIOC_ENUM_FMT: {
        auto* description = static_cast<v4l2_fmtdesc*>(arg);
        // An index past the last format gives EINVAL, which is how an enumerating program learns
        // that the list has ended.
        if (!capture_type(description->type) || description->index >= config.formats.size())
            return EINVAL;
        // The structure is both question and answer, so the two input fields are saved before it
        // is cleared and then put back.
        const auto type = description->type;
        const auto index = description->index;
        const std::uint32_t code = config.formats[index].fourcc;
        std::memset(description, 0, sizeof *description);
        description->index = index;
        description->type = type;
        description->pixelformat = code;
        description->flags = compressed(code) ? V4L2_FMT_FLAG_COMPRESSED : 0;
        std::strncpy(reinterpret_cast<char*>(description->description), format_description(code),
            sizeof description->description - 1);
        return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
        auto* sizes = static_cast<v4l2_frmsizeenum*>(arg);
        const PixelFormat* format = config.format(sizes->pixel_format);
        if (format == nullptr || sizes->index >= format->sizes.size())
            return EINVAL;
        const Size size = format->sizes[sizes->index].size;
        // The V4L2 core clears everything after the asked format (INFO_FL_CLEAR).
        std::memset(&sizes->discrete, 0, sizeof sizes->stepwise);
        std::memset(sizes->reserved, 0, sizeof sizes->reserved);
        sizes->type = V4L2_FRMSIZE_TYPE_DISCRETE;
        sizes->discrete.width = static_cast<std::uint32_t>(size.width);
        sizes->discrete.height = static_cast<std::uint32_t>(size.height);
        return 0;
    }
    case VIDIOC_ENUM_FRAMEINTERVALS: {
        auto* intervals = static_cast<v4l2_frmivalenum*>(arg);
        const PixelFormat* format = config.format(intervals->pixel_format);
        // The size has to match one in the list exactly; unlike S_FMT, an enumeration never falls
        // back to another size. An unknown format leaves frame null, which the next check turns
        // into EINVAL.
        const FrameSize* frame = format == nullptr
            ? nullptr
            : format->find(
                { static_cast<int>(intervals->width), static_cast<int>(intervals->height) });
        if (frame == nullptr || intervals->index >= frame->intervals.size())
            return EINVAL;
        // Discrete and stepwise share a union. Clearing through stepwise, the larger one, leaves
        // none of the caller's bytes behind the single fraction written below.
        std::memset(&intervals->stepwise, 0, sizeof intervals->stepwise);
        std::memset(intervals->reserved, 0, sizeof intervals->reserved);
        intervals->type = V4L2_FRMIVAL_TYPE_DISCRETE;
        set_fraction(intervals->discrete, frame->intervals[intervals->index]);
        return 0;
    }
    case VIDIOC_G_PARM:
    case VIDIOC_S_PARM: {
        auto* parm = static_cast<v4l2_streamparm*>(arg);
        if (!capture_type(parm->type))
            return EINVAL;
        // S_PARM does its work first and then runs on into the G_PARM answer, so the caller reads
        // back the interval that was really applied.
        if (request == VIDIOC_S_PARM) {
            const auto asked = parm->parm.capture.timeperframe;
            int error = 0;
            // While this open streams the rate is fixed, and acquire() is not even tried.
            if (h.streaming)
                error = EBUSY;
            else if (!acquire(device, h))
                error = EBUSY;
            const std::uint32_t wanted = interval_of_fraction(asked.numerator, asked.denominator);
            if (error == 0) {
                // The lookup result is used without a null check. This relies on S_FMT setting
                // device.format and device.size together, with the size taken from that format's
                // own list.
                const FrameSize* frame = device.format->find(device.size);
                device.interval = nearest_interval(*frame, wanted);
            }
            // Refused requests are logged too, but without an applied rate.
            log_.write(config.index,
                "\"op\": \"fps\", \"requested\": " + fps_text(wanted)
                    + (error ? "" : ", \"applied\": " + fps_text(device.interval)) + ", "
                    + result_fields(error));
            if (error)
                return error;
        }
        // Clears the whole union, including the caller's requested fraction, which was copied to
        // asked beforehand. The type field lies outside the union and survives.
        std::memset(&parm->parm, 0, sizeof parm->parm);
        parm->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
        set_fraction(parm->parm.capture.timeperframe, device.interval);
        parm->parm.capture.readbuffers = 0;
        return 0;
    }
    case VIDIOC_G_FMT: {
        auto* format = static_cast<v4l2_format*>(arg);
        if (!capture_type(format->type))
            return EINVAL;
        fill_format(*format, device.format->fourcc, device.size);
        return 0;
    }
    default: { // VIDIOC_S_FMT, VIDIOC_TRY_FMT
        auto* format = static_cast<v4l2_format*>(arg);
        if (!capture_type(format->type))
            return EINVAL;
        // Copied now because fill_format() overwrites these fields, while the log entry below
        // still needs the original request.
        const Size requested { static_cast<int>(format->fmt.pix.width),
            static_cast<int>(format->fmt.pix.height) };
        const std::uint32_t requested_fourcc = format->fmt.pix.pixelformat;
        // A FourCC the camera lacks gets its default format; a size it lacks, the nearest (or
        // the first); the size's default frame interval comes with it.
        const PixelFormat* chosen = config.format(requested_fourcc);
        if (chosen == nullptr)
            chosen = &config.formats.front();
        const FrameSize* frame = chosen->find(requested);
        if (frame == nullptr)
            frame = config.size_policy == SizePolicy::nearest ? &nearest_size(*chosen, requested)
                                                              : &chosen->sizes.front();
        // TRY_FMT leaves before acquire(), so it changes no device state, writes no log entry and
        // also works while another open has the stream.
        if (request == VIDIOC_TRY_FMT) {
            fill_format(*format, chosen->fourcc, frame->size);
            return 0;
        }
        int error = 0;
        // Existing buffers were sized for the current format, so it cannot change until REQBUFS(0)
        // frees them. The order of the tests matters: acquire() runs only if this open has neither
        // buffers nor a running stream.
        if (h.count > 0 || h.streaming || !acquire(device, h))
            error = EBUSY;
        std::string fields = "\"op\": \"format\", \"requested\": ["
            + std::to_string(requested.width) + ", " + std::to_string(requested.height)
            + "], \"requested_fourcc\": \"" + fourcc_text(requested_fourcc) + "\"";
        if (error == 0) {
            // The pointer refers to an element of config.formats, so that vector must not be
            // resized or replaced while the device is in use. On failure the device and the
            // caller's structure both stay as they were.
            device.format = chosen;
            device.size = frame->size;
            device.interval = frame->intervals.front();
            fill_format(*format, chosen->fourcc, frame->size);
            fields += ", \"applied\": [" + std::to_string(frame->size.width) + ", "
                + std::to_string(frame->size.height) + "], \"fourcc\": \""
                + fourcc_text(chosen->fourcc) + "\", \"fps\": " + fps_text(device.interval);
        }
        log_.write(config.index, fields + ", " + result_fields(error));
        return error;
    }
    }
}

// --- buffers and streaming ---

void Emulator::free_buffers(Handle& h)
{
    // Works from any partly built state, since a null mapping and a descriptor of -1 are skipped;
    // the failure paths of REQBUFS depend on that. The memory itself lives on until its last
    // mapping is gone, so a program's own mapping of it stays valid.
    if (h.mapping != nullptr)
        munmap(h.mapping, h.mapping_size);
    if (h.memfd >= 0)
        sys_close(h.memfd);
    h.mapping = nullptr;
    h.mapping_size = 0;
    h.memfd = -1;
    h.count = 0;
    h.queued.clear();
}

void Emulator::arm_timer(Handle& h, bool on)
{
    // An all-zero setting disarms the timer, so the stop case needs no further fields.
    itimerspec spec {};
    if (on) {
        // Converts 100 ns units to seconds and splits them: 15000000 is 1.5 s, which becomes 1 s
        // and 500000000 ns.
        const double interval = static_cast<double>(h.delivery_interval) / 1e7;
        spec.it_interval.tv_sec = static_cast<time_t>(interval);
        spec.it_interval.tv_nsec = static_cast<long>((interval - std::floor(interval)) * 1e9);
        // The first expiry comes one full period after arming. A zero it_value would disarm the
        // timer instead of firing at once.
        spec.it_value = spec.it_interval;
    }
    timerfd_settime(h.fd, 0, &spec, nullptr);
    if (!on) {
        // Throws away expiries that nobody has read, so that they cannot count towards a later
        // stream. The descriptor must be non-blocking, or this read would wait for ever on a timer
        // that has just been stopped.
        std::uint64_t expirations = 0;
        [[maybe_unused]] const auto drained = read(h.fd, &expirations, sizeof expirations);
    }
}

std::uint32_t Emulator::delivery_interval(const Handle& h)
{
    const DeviceState& device = *h.device;
    const DeviceConfig& config = device.config;
    // Takes the device lock itself. STREAMON therefore closes its own device guard before it calls
    // this.
    const std::scoped_lock guard(h.device->lock);
    // The rate may drop only if the camera has both controls, the dynamic frame rate is switched
    // on and exposure is not manual. Presence is tested before each value is read.
    const bool may_slow_down = config.control(Control::exposure_dynamic_framerate).present
        && device.value(Control::exposure_dynamic_framerate) != 0
        && config.control(Control::exposure_auto).present
        && device.value(Control::exposure_auto) != V4L2_EXPOSURE_MANUAL;
    // The longer interval wins, so dim light can only slow a stream down; one that is already
    // slower than the dim rate keeps its own interval.
    if (may_slow_down && config.light < DeviceConfig::dim_light)
        return std::max(h.interval, DeviceConfig::dim_frame_interval);
    return h.interval;
}

void Emulator::stop_timer(Handle& h)
{
    // The pending count has to be read before arm_timer() discards it, so that periods since the
    // last dequeue still count as produced. If none has expired the read fails and the total stays
    // unchanged.
    std::uint64_t expirations = 0;
    if (read(h.fd, &expirations, sizeof expirations) == sizeof expirations)
        h.produced += expirations;
    arm_timer(h, false);
}

std::string Emulator::frame_fields(const Handle& h)
{
    // Gives JSON members without braces, for the caller to join with others. The buffer has room
    // for two 20-digit counters beside the fixed text.
    char text[128];
    std::snprintf(text, sizeof text,
        "\"produced\": %llu, \"delivered\": %llu, \"render_cpu_s\": %.6f",
        static_cast<unsigned long long>(h.produced), static_cast<unsigned long long>(h.delivered),
        static_cast<double>(h.frames.cpu_ns()) / 1e9);
    return text;
}

int Emulator::stream_ioctl(Handle& h, unsigned long request, void* arg)
{
    if (h.unplugged)
        return ENODEV;
    const std::scoped_lock guard(h.lock);
    DeviceState& device = *h.device;
    const DeviceConfig& config = device.config;
    if (request == VIDIOC_STREAMON || request == VIDIOC_STREAMOFF) {
        // For these two requests the argument points to a plain int holding the buffer type, not
        // to a structure.
        const auto type = *static_cast<int*>(arg);
        if (config.metadata_node || !capture_type(static_cast<std::uint32_t>(type)))
            return EINVAL;
        if (request == VIDIOC_STREAMON) {
            int error = 0;
            {
                const DeviceGuard device_guard(*this, device);
                if (!acquire(device, h))
                    error = EBUSY;
            }
            // Tested after acquire(), so a busy device answers EBUSY even when this open has no
            // buffers either.
            if (error == 0 && h.count == 0)
                error = EINVAL;
            // STREAMON on a running stream succeeds and is logged, but restarts neither the timer
            // nor the counters.
            if (error == 0 && !h.streaming) {
                {
                    const DeviceGuard device_guard(*this, device);
                    // The open keeps its own copy of the negotiated interval, on which
                    // delivery_interval() bases the rate for as long as the stream runs.
                    h.interval = device.interval;
                    stream_starting(device);
                    // The release order makes the writes before it visible to a reader that sees
                    // the flag through an acquire load.
                    __atomic_store_n(&device.shared->streaming, 1, __ATOMIC_RELEASE);
                }
                // This has to be set before arm_timer(), which takes the timer period from it.
                h.delivery_interval = delivery_interval(h);
                h.streaming = true;
                arm_timer(h, true);
            }
            log_.write(config.index,
                "\"op\": \"streamon\", \"size\": [" + std::to_string(h.size.width) + ", "
                    + std::to_string(h.size.height) + "], \"fourcc\": \"" + fourcc_text(h.fourcc)
                    + "\", \"fps\": " + fps_text(h.interval) + ", " + result_fields(error));
            return error;
        }
        // Streaming or not, STREAMOFF hands every queued buffer back (vb2's queue cancel).
        h.queued.clear();
        if (h.streaming) {
            h.streaming = false;
            {
                // The flag belongs to the device, not to this open. Without the owner test, a late
                // STREAMOFF could clear it under another open that has since started to stream.
                const std::scoped_lock device_guard(device.lock);
                if (device.owner == h.id)
                    __atomic_store_n(&device.shared->streaming, 0, __ATOMIC_RELEASE);
            }
            // Comes before the log entry so that the produced count includes the last unread
            // periods. The buffers stay allocated, so a new STREAMON needs no new REQBUFS, only
            // buffers queued again.
            stop_timer(h);
            h.frames.reset();
            log_.write(config.index,
                "\"op\": \"streamoff\", " + frame_fields(h) + ", " + result_fields(0));
        }
        return 0;
    }
    if (config.metadata_node)
        return EINVAL;
    if (request == VIDIOC_REQBUFS) {
        auto* req = static_cast<v4l2_requestbuffers*>(arg);
        if (!capture_type(req->type) || req->memory != V4L2_MEMORY_MMAP)
            return EINVAL;
        {
            const DeviceGuard device_guard(*this, device);
            if (h.streaming || !acquire(device, h))
                return EBUSY;
            // vb2's answer: what the queue offers (MMAP only here; REQBUFS(0) works while
            // buffers are still mapped), no cache hints.
            req->capabilities = V4L2_BUF_CAP_SUPPORTS_MMAP | V4L2_BUF_CAP_SUPPORTS_ORPHANED_BUFS;
            req->flags = 0;
            std::memset(req->reserved, 0, sizeof req->reserved);
            // Asking for no buffers gives the device up as well as the memory. STREAMOFF does
            // neither.
            if (req->count == 0) {
                free_buffers(h);
                release(device, h);
                return 0;
            }
            // Size and FourCC are copied so that buffers, rendering and log entries agree for this
            // open, whatever the device state becomes later.
            h.size = device.size;
            h.fourcc = device.format->fourcc;
        }
        free_buffers(h);
        // Zero has already been handled, so the clamp matters for large requests: 100 becomes 32,
        // and the caller finds the granted number in req->count.
        const std::uint32_t count = std::clamp<std::uint32_t>(req->count, 1, 32);
        const auto page = static_cast<std::uint32_t>(sysconf(_SC_PAGESIZE));
        h.image_size = image_size_of(h.fourcc, h.size);
        // Rounds up to whole pages, because a buffer's offset is also its mmap offset and must be
        // page-aligned. With 4096-byte pages, 614400 stays 614400 and 614401 becomes 618496.
        h.buffer_stride = (h.image_size + page - 1) / page * page;
        h.mapping_size = static_cast<size_t>(h.buffer_stride) * count;
        // One memory file holds all buffers back to back, each starting at its index times the
        // stride.
        h.memfd = static_cast<int>(
            syscall(SYS_memfd_create, "camera-emulator-buffers", 1U /* MFD_CLOEXEC */));
        if (h.memfd < 0 || ftruncate(h.memfd, static_cast<off_t>(h.mapping_size)) != 0) {
            free_buffers(h);
            return ENOMEM;
        }
        void* mapped = reinterpret_cast<void*>(syscall(
            SYS_mmap, nullptr, h.mapping_size, PROT_READ | PROT_WRITE, MAP_SHARED, h.memfd, 0));
        // The result comes from a raw system call, so failure shows as a value from -4095 to -1, a
        // range that no valid mapping address falls in.
        if (reinterpret_cast<long>(mapped) < 0 && reinterpret_cast<long>(mapped) > -4096) {
            h.mapping = nullptr;
            free_buffers(h);
            return ENOMEM;
        }
        h.mapping = static_cast<std::uint8_t*>(mapped);
        // Set last, once everything has succeeded. After a failure the count is still 0, so
        // STREAMON and all buffer indexes are refused.
        h.count = count;
        req->count = count;
        return 0;
    }
    auto* buf = static_cast<v4l2_buffer*>(arg);
    // The index test also covers an open without buffers, since no index is below a count of 0.
    if (!capture_type(buf->type) || buf->index >= h.count)
        return EINVAL;
    // Taken before QBUF adds the index, so it tells whether the buffer was queued already.
    // Queueing it twice is refused, because dequeue() would then hand out the same memory twice.
    const bool queued = std::find(h.queued.begin(), h.queued.end(), buf->index) != h.queued.end();
    if (request == VIDIOC_QBUF) {
        if (buf->memory != V4L2_MEMORY_MMAP || queued)
            return EINVAL;
        h.queued.push_back(buf->index);
    }
    // Saved across the clear, as the rest of the answer is built from it. Requests other than QBUF
    // only describe the buffer and leave the queue alone.
    const std::uint32_t index = buf->index;
    std::memset(buf, 0, sizeof *buf);
    buf->index = index;
    buf->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf->memory = V4L2_MEMORY_MMAP;
    buf->length = h.image_size;
    buf->m.offset = index * h.buffer_stride;
    buf->field = V4L2_FIELD_NONE;
    // The earlier lookup does not know of a buffer that this very call has queued, hence the extra
    // test for QBUF.
    buf->flags = V4L2_BUF_FLAG_MAPPED | V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC
        | ((queued || request == VIDIOC_QBUF) ? V4L2_BUF_FLAG_QUEUED : 0);
    return 0;
}

int Emulator::dequeue(Handle& h, void* arg)
{
    auto* buf = static_cast<v4l2_buffer*>(arg);
    const DeviceConfig& config = h.device->config;
    while (true) {
        {
            // Held for one pass of the loop only. All conditions are checked anew on each pass, as
            // another thread may stop the stream or change controls during the wait.
            const std::scoped_lock guard(h.lock);
            if (h.unplugged || !h.device->alive(h.generation))
                return ENODEV;
            if (!capture_type(buf->type) || buf->memory != V4L2_MEMORY_MMAP || !h.streaming
                || config.metadata_node)
                return EINVAL;
            // With a limit of 30, thirty frames are delivered and the next call reports ENODEV. A
            // negative limit switches this off. The log entry appears once, because later calls
            // return at the check above.
            if (config.unplug_after_frames >= 0
                && h.delivered >= static_cast<std::uint64_t>(config.unplug_after_frames)) {
                h.unplugged = true;
                log_.write(config.index,
                    "\"op\": \"unplug\", \"frames\": " + std::to_string(h.delivered) + ", "
                        + result_fields(ENODEV));
                return ENODEV;
            }
            // Automatic exposure lowers the rate in dim light, and raises it again, as the
            // controls change; G_PARM keeps reporting the negotiated rate meanwhile.
            const bool stall_due = config.stall_after_frames >= 0
                && h.delivered >= static_cast<std::uint64_t>(config.stall_after_frames);
            if (const std::uint32_t now_at = delivery_interval(h);
                now_at != h.delivery_interval && !stall_due) {
                // Rearming starts a fresh full period at the new rate. It is skipped once a stall
                // is due, since it would restart the timer that the stall has stopped.
                h.delivery_interval = now_at;
                arm_timer(h, true);
                log_.write(config.index,
                    "\"op\": \"rate\", \"fps\": " + fps_text(now_at) + ", \"ok\": true");
            }
            // The timer yields the number of periods since the last read, not just one, so a slow
            // reader may get 3 here.
            std::uint64_t expirations = 0;
            const bool stalled = config.stall_after_frames >= 0
                && h.delivered >= static_cast<std::uint64_t>(config.stall_after_frames);
            const bool expired
                = !stalled && read(h.fd, &expirations, sizeof expirations) == sizeof expirations;
            // Periods read while no buffer is queued pass unread, as frames a camera drops.
            if (expired)
                h.produced += expirations;
            if (expired && expirations > 0 && !h.queued.empty()) {
                // Buffers are filled in the order in which they were queued.
                const std::uint32_t index = h.queued.front();
                h.queued.pop_front();
                // A reader slower than the camera gets the newest frame; the skipped ones show
                // as gaps in the sequence numbers.
                h.sequence += expirations;
                const size_t used = render(h, index);
                // Raised only after render(), which works out the number of the current frame as
                // delivered + 1.
                ++h.delivered;
                // With a setting of 5, frames 5, 10 and 15 are flagged; 0 flags none.
                const auto error_every = static_cast<std::uint64_t>(config.error_buffer_every);
                const bool flagged = error_every > 0 && h.delivered % error_every == 0;
                if (flagged) {
                    // Packets of the frame were lost: uvcvideo flags the buffer, and the part of
                    // the frame they carried is missing (here zeros, in the middle third).
                    std::uint8_t* bytes = h.mapping + static_cast<size_t>(index) * h.buffer_stride;
                    // For 300000 bytes used, bytes 100000 to 199999 become zero; bytesused still
                    // reports the full length.
                    std::memset(bytes + used / 3, 0, used / 3);
                    log_.write(config.index,
                        "\"op\": \"damage\", \"kind\": \"flagged\", \"sequence\": "
                            + std::to_string(h.sequence - 1) + ", \"ok\": true");
                }
                // An interval of zero or less turns these entries off. The time is checked only
                // when a frame is delivered, so an idle stream logs nothing here.
                if (config_.frames_log_interval > 0.0) {
                    const double now = monotonic_seconds();
                    if (now - h.frames_logged_at >= config_.frames_log_interval) {
                        h.frames_logged_at = now;
                        log_.write(config.index, "\"op\": \"frames\", " + frame_fields(h));
                    }
                }
                // The frame that reaches the limit is still handed over. Later calls find the
                // stall and get no more frames: EAGAIN on a non-blocking open, further waiting on
                // a blocking one.
                if (config.stall_after_frames >= 0
                    && h.delivered == static_cast<std::uint64_t>(config.stall_after_frames)) {
                    stop_timer(h);
                    log_.write(config.index,
                        "\"op\": \"stall\", \"frames\": " + std::to_string(h.delivered)
                            + ", \"ok\": true");
                }
                // The caller's structure is cleared only on success, because every pass of the
                // loop checks its type and memory fields again.
                std::memset(buf, 0, sizeof *buf);
                buf->index = index;
                buf->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
                buf->memory = V4L2_MEMORY_MMAP;
                buf->bytesused = static_cast<std::uint32_t>(used);
                buf->length = h.image_size;
                buf->m.offset = index * h.buffer_stride;
                buf->field = V4L2_FIELD_NONE;
                // Dequeued, the buffer is no longer DONE (vb2 reports DONE only while queued).
                buf->flags = V4L2_BUF_FLAG_MAPPED | V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC
                    | (flagged ? V4L2_BUF_FLAG_ERROR : 0);
                // The counter is already one past this frame. If it stood at 5 and three periods
                // passed, it is now 8 and the frame is number 7; the one before was 4, so 5 and 6
                // show as the gap.
                buf->sequence = static_cast<std::uint32_t>(h.sequence - 1);
                timespec now {};
                // Read after rendering, from the clock that the MONOTONIC flag promises;
                // nanoseconds are cut to whole microseconds.
                clock_gettime(CLOCK_MONOTONIC, &now);
                buf->timestamp.tv_sec = now.tv_sec;
                buf->timestamp.tv_usec = now.tv_nsec / 1000;
                return 0;
            }
            if (h.nonblocking)
                return EAGAIN;
        }
        // A blocking open waits for the next frame without holding the open's lock.
        pollfd waiting { h.fd, POLLIN, 0 };
        // The wait is limited to 100 ms so that an unplug, a STREAMOFF or a changed rate is
        // noticed even when the timer never fires, as after a stall.
        poll(&waiting, 1, 100);
    }
}

size_t Emulator::render(Handle& h, std::uint32_t index)
{
    DeviceState& device = *h.device;
    const DeviceConfig& config = device.config;
    SceneView view;
    view.width = h.size.width;
    view.height = h.size.height;
    view.sequence = h.sequence;
    {
        // Covers only the reading of the controls. Drawing and damaging the frame happen after it
        // is released, so other opens are not held up meanwhile.
        const DeviceGuard guard(*this, device);
        auto present = [&](Control c) { return config.control(c).present; };
        const bool autofocus
            = present(Control::focus_auto) && device.value(Control::focus_auto) != 0;
        // With autofocus on, or without a focus control, both blur radii keep their defaults.
        if (present(Control::focus_absolute) && !autofocus) {
            // Blur grows with the distance from the sharpest setting: at 40 with a peak of 50 and
            // 0.25 per unit, 2.5 rounds to 3.
            const auto blur_for = [&](int peak) {
                return static_cast<int>(std::lround(
                    std::abs(device.value(Control::focus_absolute) - peak) * config.blur_per_unit));
            };
            view.blur_radius = blur_for(config.focus_peak);
            // A second peak gives the right side its own sharpness, so one focus setting can be
            // sharp on one side and blurred on the other.
            if (config.focus_peak_right)
                view.right_blur_radius = blur_for(*config.focus_peak_right);
        }
        // Manual exposure scales brightness relative to the default: 500 against a default of 250
        // gives a gain of 2.0. A default of zero is ruled out because it is the divisor.
        const auto& exposure = config.control(Control::exposure_absolute);
        if (present(Control::exposure_absolute) && present(Control::exposure_auto)
            && device.value(Control::exposure_auto) == V4L2_EXPOSURE_MANUAL && exposure.def > 0)
            view.gain = std::clamp(
                static_cast<double>(device.value(Control::exposure_absolute)) / exposure.def, 0.05,
                8.0);
        // Applied after the clamp and in every exposure mode, so the final gain may lie outside
        // 0.05 to 8.
        view.gain *= config.light;
        const auto& zoom = config.control(Control::zoom_absolute);
        // Maps the control's range linearly to 1 to 4 times: in a range of 100 to 500, a value of
        // 300 gives 2.5. An empty range is skipped, as it would divide by zero.
        if (present(Control::zoom_absolute) && zoom.max > zoom.min)
            view.zoom = 1.0
                + 3.0 * (device.value(Control::zoom_absolute) - zoom.min) / (zoom.max - zoom.min);
        const auto& pan = config.control(Control::pan_absolute);
        // Each step away from the default moves the picture by 8: two steps up give 16. Tilt below
        // works the same way with the sign reversed.
        if (present(Control::pan_absolute))
            view.shift_x = (device.value(Control::pan_absolute) - pan.def) / pan.step * 8;
        const auto& tilt = config.control(Control::tilt_absolute);
        if (present(Control::tilt_absolute))
            view.shift_y = -(device.value(Control::tilt_absolute) - tilt.def) / tilt.step * 8;
    }
    // Differs from this frame's view only in its sequence number, so it assumes that the controls
    // stay as they are.
    SceneView next = view;
    ++next.sequence;
    std::uint8_t* buffer = h.mapping + static_cast<size_t>(index) * h.buffer_stride;
    size_t used = h.frames.deliver(h.fourcc, view, next, buffer, h.image_size);
    const auto every = static_cast<std::uint64_t>(config.corrupt_jpeg_every);
    // This frame is not yet in h.delivered, hence the + 1. Only MJPEG streams are damaged, and 0
    // turns it off.
    if (h.fourcc == fourcc_mjpg && every > 0 && (h.delivered + 1) % every == 0) {
        // Counts the damaged frames from zero. With every tenth frame damaged, frame 30 gives 30 /
        // 10 - 1 = 2, which picks start_lost in mixed mode; frame 40 begins again with garbled.
        const std::uint64_t damaged = (h.delivered + 1) / every - 1;
        static constexpr JpegDamage in_turn[]
            = { JpegDamage::garbled, JpegDamage::truncated, JpegDamage::start_lost };
        const JpegDamage kind
            = config.corrupt_jpeg == JpegDamage::mixed ? in_turn[damaged % 3] : config.corrupt_jpeg;
        // The length is taken back from the call because damage can change it; dequeue() reports
        // it as bytesused.
        used = damage_jpeg(buffer, used, kind, h.sequence * 7919);
        // Indexed by the numeric value of JpegDamage, so the names must stay in the order of that
        // enumeration.
        static constexpr const char* names[]
            = { "garbled", "truncated", "start_lost", "mixed", "size" };
        log_.write(config.index,
            "\"op\": \"damage\", \"kind\": \"" + std::string(names[static_cast<int>(kind)])
                + "\", \"sequence\": " + std::to_string(h.sequence - 1)
                + ", \"bytes\": " + std::to_string(used) + ", \"ok\": true");
    }
    return used;
}

}
