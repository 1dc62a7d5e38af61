#include "frame_source.h"

#include "camera_model.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <time.h>

namespace camera_emulator {

namespace {

    // Webcams encode at a fixed, middling quality with a fast integer transform.
    constexpr int jpeg_quality = 80;

    bool same_stream(
        std::uint32_t fourcc, const SceneView& a, std::uint32_t other_fourcc, const SceneView& b)
    {
        return fourcc == other_fourcc && a.width == b.width && a.height == b.height;
    }

    // Stand-in H.264: an access unit's start code and IDR slice header, then bytes that vary
    // with the frame. Nothing decodes them; a program must not pick this format.
    size_t fake_h264(const SceneView& view, std::vector<std::uint8_t>& out)
    {
        const size_t size = static_cast<size_t>(view.width) * static_cast<size_t>(view.height) / 16
            + (view.sequence % 64) * 16 + 64;
        out.resize(size);
        static constexpr std::uint8_t head[] = { 0, 0, 0, 1, 0x65, 0x88, 0x84 };
        std::memcpy(out.data(), head, sizeof head);
        std::uint64_t state = view.sequence * 0x9E3779B97F4A7C15ULL + 1;
        for (size_t i = sizeof head; i < size; ++i) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            out[i] = static_cast<std::uint8_t>(state) | 1; // no start codes inside
        }
        return size;
    }

}

FrameSource::~FrameSource()
{
    {
        const std::scoped_lock guard(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable())
        worker_.join();
    if (compressor_ != nullptr)
        tjDestroy(static_cast<tjhandle>(compressor_));
}

size_t FrameSource::encode_jpeg(const SceneView& view, std::vector<std::uint8_t>& out)
{
    const int width = view.width;
    const int height = view.height;
    const size_t luma = static_cast<size_t>(width) * static_cast<size_t>(height);
    planes_.resize(luma * 2);
    Planes planes;
    planes.y = planes_.data();
    planes.y_stride = width;
    planes.u = planes_.data() + luma;
    planes.v = planes_.data() + luma + luma / 2;
    planes.chroma_stride = width / 2;
    scene_.render(view, planes);

    if (compressor_ == nullptr)
        compressor_ = tjInitCompress();
    const unsigned long most = tjBufSize(width, height, TJSAMP_422);
    if (compressor_ == nullptr || most == static_cast<unsigned long>(-1))
        return 0;
    out.resize(most);
    const unsigned char* sources[3] = { planes.y, planes.u, planes.v };
    const int strides[3] = { width, width / 2, width / 2 };
    unsigned char* target = out.data();
    unsigned long size = most;
    if (tjCompressFromYUVPlanes(static_cast<tjhandle>(compressor_), sources, width, strides, height,
            TJSAMP_422, &target, &size, jpeg_quality, TJFLAG_NOREALLOC | TJFLAG_FASTDCT)
        != 0)
        return 0;
    return size;
}

size_t FrameSource::make(const Job& job, std::vector<std::uint8_t>& out)
{
    const std::uint64_t began = clock_nanoseconds(CLOCK_THREAD_CPUTIME_ID);
    size_t size = 0;
    const Size frame { job.view.width, job.view.height };
    if (job.fourcc == fourcc_mjpg) {
        size = encode_jpeg(job.view, out);
    } else if (job.fourcc == fourcc_h264) {
        size = fake_h264(job.view, out);
    } else if (job.fourcc == fourcc_nv12) {
        size = image_size_of(job.fourcc, frame);
        out.resize(size);
        const size_t luma = static_cast<size_t>(frame.width) * static_cast<size_t>(frame.height);
        Planes planes;
        planes.y = out.data();
        planes.y_stride = frame.width;
        planes.u = out.data() + luma;
        planes.v = out.data() + luma + 1;
        planes.chroma_stride = frame.width;
        planes.chroma_step = 2;
        planes.chroma_every_second_row = true;
        scene_.render(job.view, planes);
    } else {
        size = image_size_of(job.fourcc, frame);
        out.resize(size);
        scene_.render(job.view, out.data());
    }
    cpu_ns_.fetch_add(
        clock_nanoseconds(CLOCK_THREAD_CPUTIME_ID) - began, std::memory_order_relaxed);
    return size;
}

void FrameSource::wait_idle(std::unique_lock<std::mutex>& guard)
{
    changed_.wait(guard, [&] { return !job_.has_value(); });
}

size_t FrameSource::deliver(std::uint32_t fourcc, const SceneView& view, const SceneView& next,
    std::uint8_t* buffer, size_t capacity)
{
    std::unique_lock guard(lock_);
    wait_idle(guard);
    size_t size = 0;
    if (prepared_job_ && same_stream(fourcc, view, prepared_job_->fourcc, prepared_job_->view)) {
        size = std::min(prepared_size_, capacity);
        std::memcpy(buffer, prepared_.data(), size);
    } else {
        // Nothing prepared: the first frame of a stream. The worker is idle, so the scene and
        // the encoder are free to use here.
        size = std::min(make({ fourcc, view }, prepared_), capacity);
        std::memcpy(buffer, prepared_.data(), size);
    }
    prepared_job_.reset();
    job_ = Job { fourcc, next };
    if (!worker_.joinable())
        worker_ = std::thread([this] { run(); });
    guard.unlock();
    changed_.notify_all();
    return size;
}

void FrameSource::reset()
{
    std::unique_lock guard(lock_);
    wait_idle(guard);
    prepared_job_.reset();
}

void FrameSource::run()
{
    std::unique_lock guard(lock_);
    while (true) {
        changed_.wait(guard, [&] { return stopping_ || job_.has_value(); });
        if (stopping_)
            return;
        const Job job = *job_;
        guard.unlock();
        // Only this thread touches prepared_ while a job is pending.
        const size_t size = make(job, prepared_);
        guard.lock();
        prepared_size_ = size;
        prepared_job_ = job;
        job_.reset();
        changed_.notify_all();
    }
}

size_t damage_jpeg(std::uint8_t* jpeg, size_t size, JpegDamage kind, std::uint64_t seed)
{
    // The start of scan marker and its length (FF DA, then a 16-bit length).
    size_t scan = 0;
    for (size_t i = 2; i + 3 < size; ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) {
            scan = i;
            break;
        }
    }
    if (scan == 0)
        return size;
    const size_t data = scan + 2 + (static_cast<size_t>(jpeg[scan + 2]) << 8) + jpeg[scan + 3];
    switch (kind) {
    case JpegDamage::garbled:
        // The first component's Huffman table selectors name tables the frame never defined.
        jpeg[scan + 6] = 0x33;
        return size;
    case JpegDamage::truncated:
        if (data + 2 >= size)
            return size;
        return data + 1 + static_cast<size_t>(seed % (size - data - 1));
    default: {
        // A high-speed isochronous packet carries up to 3072 bytes, 12 of them its header.
        const size_t lost = std::min<size_t>(size - 1, 3060);
        std::memmove(jpeg, jpeg + lost, size - lost);
        return size - lost;
    }
    }
}

}
