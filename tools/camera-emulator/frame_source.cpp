#include "frame_source.h"

#include "camera_model.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio> // before jpeglib.h, which uses FILE
#include <cstring>
#include <jpeglib.h>
#include <numeric>
#include <time.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace camera_emulator {

namespace {

    // A camera writes its frame into the reader's buffer by DMA: no CPU of the reader's copies it,
    // and the frame is in memory, not in the reader's caches, when DQBUF hands it out. The copy
    // that stands for the DMA therefore writes past the caches (non-temporal stores), so that a
    // reader finds the frame as cold as a real camera leaves it, and its time is the camera's.
    void dma_copy(std::uint8_t* to, const std::uint8_t* from, size_t size)
    {
#if defined(__SSE2__)
        while (size > 0 && reinterpret_cast<std::uintptr_t>(to) % 16 != 0) {
            *to++ = *from++;
            --size;
        }
        for (; size >= 64; size -= 64, from += 64, to += 64) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 32));
            const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 48));
            _mm_stream_si128(reinterpret_cast<__m128i*>(to), a);
            _mm_stream_si128(reinterpret_cast<__m128i*>(to + 16), b);
            _mm_stream_si128(reinterpret_cast<__m128i*>(to + 32), c);
            _mm_stream_si128(reinterpret_cast<__m128i*>(to + 48), d);
        }
        _mm_sfence();
#endif
        std::memcpy(to, from, size);
    }

    // Webcams encode at a fixed, middling quality with a fast integer transform.
    constexpr int jpeg_quality = 80;

    // libjpeg's output into a vector that grows as needed.
    struct VectorDestination {
        jpeg_destination_mgr manager;
        std::vector<std::uint8_t>* out;
    };

    VectorDestination& destination_of(j_compress_ptr compressor)
    {
        return *reinterpret_cast<VectorDestination*>(compressor->dest);
    }

    void start_output(j_compress_ptr compressor)
    {
        VectorDestination& d = destination_of(compressor);
        d.out->resize(std::max<size_t>(d.out->size(), 1 << 16));
        d.manager.next_output_byte = d.out->data();
        d.manager.free_in_buffer = d.out->size();
    }

    boolean grow_output(j_compress_ptr compressor)
    {
        VectorDestination& d = destination_of(compressor);
        const size_t used = d.out->size();
        d.out->resize(used * 2);
        d.manager.next_output_byte = d.out->data() + used;
        d.manager.free_in_buffer = d.out->size() - used;
        return TRUE;
    }

    void end_output(j_compress_ptr compressor)
    {
        VectorDestination& d = destination_of(compressor);
        d.out->resize(d.out->size() - d.manager.free_in_buffer);
    }

    struct ErrorExit {
        jpeg_error_mgr manager;
        std::jmp_buf jump;
    };

    [[noreturn]] void jump_out(j_common_ptr compressor)
    {
        std::longjmp(reinterpret_cast<ErrorExit*>(compressor->err)->jump, 1);
    }

    // Encodes 4:2:2 planes of `width` x `height` as a baseline JPEG, with a restart marker after
    // every row of blocks when `restart_every_row`. False when libjpeg fails.
    bool encode_422(const Planes& planes, int width, int height, bool restart_every_row,
        std::vector<std::uint8_t>& out)
    {
        jpeg_compress_struct compressor {};
        ErrorExit error {};
        compressor.err = jpeg_std_error(&error.manager);
        error.manager.error_exit = jump_out;
        if (setjmp(error.jump) != 0) {
            jpeg_destroy_compress(&compressor);
            return false;
        }
        jpeg_create_compress(&compressor);
        VectorDestination destination { {}, &out };
        destination.manager.init_destination = start_output;
        destination.manager.empty_output_buffer = grow_output;
        destination.manager.term_destination = end_output;
        compressor.dest = &destination.manager;
        compressor.image_width = static_cast<JDIMENSION>(width);
        compressor.image_height = static_cast<JDIMENSION>(height);
        compressor.input_components = 3;
        compressor.in_color_space = JCS_YCbCr;
        jpeg_set_defaults(&compressor);
        jpeg_set_quality(&compressor, jpeg_quality, TRUE);
        compressor.dct_method = JDCT_IFAST;
        compressor.raw_data_in = TRUE;
        compressor.comp_info[0].h_samp_factor = 2;
        compressor.comp_info[0].v_samp_factor = 1;
        for (int c = 1; c < 3; ++c) {
            compressor.comp_info[c].h_samp_factor = 1;
            compressor.comp_info[c].v_samp_factor = 1;
        }
        if (restart_every_row)
            compressor.restart_in_rows = 1;
        jpeg_start_compress(&compressor, TRUE);
        JSAMPROW y_rows[DCTSIZE];
        JSAMPROW u_rows[DCTSIZE];
        JSAMPROW v_rows[DCTSIZE];
        JSAMPARRAY rows[3] = { y_rows, u_rows, v_rows };
        while (compressor.next_scanline < compressor.image_height) {
            for (int i = 0; i < DCTSIZE; ++i) {
                // Rows past the bottom repeat the last one.
                const int y = std::min(static_cast<int>(compressor.next_scanline) + i, height - 1);
                y_rows[i]
                    = planes.y + static_cast<size_t>(y) * static_cast<size_t>(planes.y_stride);
                u_rows[i]
                    = planes.u + static_cast<size_t>(y) * static_cast<size_t>(planes.chroma_stride);
                v_rows[i]
                    = planes.v + static_cast<size_t>(y) * static_cast<size_t>(planes.chroma_stride);
            }
            jpeg_write_raw_data(&compressor, rows, DCTSIZE);
        }
        jpeg_finish_compress(&compressor);
        jpeg_destroy_compress(&compressor);
        return true;
    }

    // A JPEG of `height` rows from one of `strip_rows` rows made with a restart marker after
    // every row of blocks, whose rows repeat down the picture: its header with the full height,
    // then its rows' entropy-coded segments over and over, each a whole restart interval (its
    // own byte run, the DC predictions starting afresh), with the restart markers numbered on.
    // False when the strip is not laid out so.
    bool repeat_rows(const std::vector<std::uint8_t>& strip, int strip_rows, int height,
        std::vector<std::uint8_t>& out)
    {
        const size_t size = strip.size();
        size_t frame_header = 0;
        size_t scan_header = 0;
        for (size_t i = 2; i + 3 < size && scan_header == 0;) {
            if (strip[i] != 0xFF)
                return false;
            const std::uint8_t marker = strip[i + 1];
            if (marker == 0xC0)
                frame_header = i;
            const size_t length = (static_cast<size_t>(strip[i + 2]) << 8) | strip[i + 3];
            if (marker == 0xDA)
                scan_header = i;
            i += 2 + length;
            if (marker == 0xDA)
                scan_header = i; // the entropy-coded data starts here
        }
        if (frame_header == 0 || scan_header == 0)
            return false;
        std::vector<std::pair<size_t, size_t>> segments;
        size_t begin = scan_header;
        for (size_t i = scan_header; i + 1 < size; ++i) {
            if (strip[i] != 0xFF || strip[i + 1] == 0x00)
                continue;
            segments.emplace_back(begin, i);
            if (strip[i + 1] == 0xD9)
                break;
            begin = i + 2;
            ++i;
        }
        const int blocks_per_strip = strip_rows / DCTSIZE;
        if (static_cast<int>(segments.size()) != blocks_per_strip)
            return false;
        const int block_rows = height / DCTSIZE;
        out.clear();
        out.insert(out.end(), strip.begin(), strip.begin() + static_cast<long>(scan_header));
        out[frame_header + 5] = static_cast<std::uint8_t>(height >> 8);
        out[frame_header + 6] = static_cast<std::uint8_t>(height & 0xFF);
        for (int row = 0; row < block_rows; ++row) {
            const auto& [first, last] = segments[static_cast<size_t>(row % blocks_per_strip)];
            out.insert(out.end(), strip.begin() + static_cast<long>(first),
                strip.begin() + static_cast<long>(last));
            out.push_back(0xFF);
            out.push_back(row + 1 < block_rows ? static_cast<std::uint8_t>(0xD0 + row % 8) : 0xD9);
        }
        return true;
    }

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
}

size_t FrameSource::encode_jpeg(const SceneView& view, std::vector<std::uint8_t>& out)
{
    // The picture repeats down the frame every lcm(tile, 8) rows: a frame much taller than that
    // is encoded as one such strip, whose rows of blocks the frame then repeats.
    const int repeat = std::lcm(Scene::period(view.zoom), DCTSIZE);
    const bool strip = view.height % DCTSIZE == 0 && view.height >= 2 * repeat;
    SceneView part = view;
    if (strip)
        part.height = repeat;
    const int width = part.width;
    const size_t luma = static_cast<size_t>(width) * static_cast<size_t>(part.height);
    planes_.resize(luma * 2);
    Planes planes;
    planes.y = planes_.data();
    planes.y_stride = width;
    planes.u = planes_.data() + luma;
    planes.v = planes_.data() + luma + luma / 2;
    planes.chroma_stride = width / 2;
    scene_.render(part, planes);
    if (!strip)
        return encode_422(planes, width, part.height, false, out) ? out.size() : 0;
    if (!encode_422(planes, width, part.height, true, strip_)
        || !repeat_rows(strip_, part.height, view.height, out))
        return 0;
    return out.size();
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
    } else {
        // Nothing prepared: the first frame of a stream. The worker is idle, so the scene and
        // the encoder are free to use here.
        size = std::min(make({ fourcc, view }, prepared_), capacity);
    }
    const std::uint64_t began = clock_nanoseconds(CLOCK_THREAD_CPUTIME_ID);
    dma_copy(buffer, prepared_.data(), size);
    cpu_ns_.fetch_add(
        clock_nanoseconds(CLOCK_THREAD_CPUTIME_ID) - began, std::memory_order_relaxed);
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
    if (kind == JpegDamage::size) {
        // The baseline frame header (FF C0, length, precision, then height and width, 16 bits
        // each): a high bit of the height, or of the width, flipped.
        for (size_t i = 2; i + 9 < size; ++i) {
            if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
                jpeg[i + (seed % 2 ? 7 : 5)] ^= 0x40;
                break;
            }
        }
        return size;
    }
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
