#include "preview/frame_pass.h"

#include "imaging/avx2_bytes.h"
#include "imaging/avx512_bytes.h"
#include "imaging/focus_aids.h"
#include "imaging/jpeg_frames.h"
#include "imaging/shared_pixels.h"
#include "imaging/yuyv_frames.h"

#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace varnolde {

bool FrameMailbox::put(QImage image, FrameMeasure measure)
{
    std::scoped_lock guard(lock_);
    slot_ = DisplayFrame { std::move(image), measure };
    if (post_outstanding_)
        return false;
    post_outstanding_ = true;
    return true;
}

std::optional<DisplayFrame> FrameMailbox::take()
{
    std::scoped_lock guard(lock_);
    post_outstanding_ = false;
    std::optional<DisplayFrame> image = std::move(slot_);
    slot_.reset();
    return image;
}

namespace {

    // Rows start on a cache line (the buffer itself on a page), so that the sweep's 32-byte stores
    // never straddle two lines.
    constexpr std::size_t row_alignment = 64;

    std::size_t row_stride(int width)
    {
        const std::size_t bytes = 4 * static_cast<std::size_t>(width);
        return (bytes + row_alignment - 1) / row_alignment * row_alignment;
    }

    // More spare buffers than images alive at once (the label's, the mailbox's, the one being
    // filled) would only hold memory.
    constexpr std::size_t max_spare_buffers = 4;

}

struct DisplayImagePool::Store {
    struct Spares {
        QSize size;
        std::vector<SharedPixels> buffers;
    };
    // The sizes asked for last, the latest last: at most kept_sizes of them.
    static constexpr std::size_t kept_sizes = 2;
    std::mutex lock;
    std::vector<Spares> spare; // guarded by lock

    Spares* spares_of(QSize size)
    {
        for (Spares& spares : spare)
            if (spares.size == size)
                return &spares;
        return nullptr;
    }
};

namespace {

    // What a display image carries to Qt's cleanup call: its buffer and the way home.
    struct Loan {
        std::shared_ptr<DisplayImagePool::Store> store;
        SharedPixels pixels;
        QSize size;
    };

    // Qt calls this once the last copy of a pool image has gone, on the thread that dropped it.
    void give_back(void* info)
    {
        // Ownership of the loan passed to the image in acquire(); it ends here.
        const std::unique_ptr<Loan> loan(static_cast<Loan*>(info));
        DisplayImagePool::Store& store = *loan->store;
        std::scoped_lock guard(store.lock);
        auto* spares = store.spares_of(loan->size);
        if (spares && spares->buffers.size() < max_spare_buffers)
            spares->buffers.push_back(std::move(loan->pixels));
    }

}

DisplayImagePool::DisplayImagePool()
    : store_(std::make_shared<Store>())
{
}

QImage DisplayImagePool::acquire(QSize size)
{
    if (size.isEmpty())
        throw std::invalid_argument("a display image has pixels");
    auto loan = std::make_unique<Loan>(Loan { store_, {}, size });
    {
        std::scoped_lock guard(store_->lock);
        auto& spare = store_->spare;
        auto* spares = store_->spares_of(size);
        if (!spares) {
            if (spare.size() == Store::kept_sizes)
                spare.erase(spare.begin());
            spare.push_back({ size, {} });
        } else if (!spares->buffers.empty()) {
            loan->pixels = std::move(spares->buffers.back());
            spares->buffers.pop_back();
        }
        // The size asked for last goes last, so that the older one goes first.
        if (spares && spares != &spare.back())
            std::swap(*spares, spare.back());
    }
    const std::size_t stride = row_stride(size.width());
    if (!loan->pixels) {
        const std::size_t bytes = stride * static_cast<std::size_t>(size.height());
        loan->pixels = SharedPixels(bytes);
    }
    QImage image(loan->pixels.data(), size.width(), size.height(), static_cast<qsizetype>(stride),
        QImage::Format_RGB32, give_back, loan.get());
    if (image.isNull())
        throw std::bad_alloc();
    loan.release(); // the image owns it now: give_back ends it
    return image;
}

namespace {

    // Format_RGB32 holds 0xffRRGGBB in each 32-bit word: in memory on a little-endian machine the
    // bytes B, G, R, 255, the BGR pixel with an opaque fourth byte.
    static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "RGB32 pixels are stored as B, G, R, 255");

    void row_plain(
        const std::uint8_t* src, std::uint8_t* dst, int width, bool mirror, int from, int to)
    {
        for (int x = from; x < to; ++x) {
            const std::uint8_t* s = src + 3 * (mirror ? width - 1 - x : x);
            std::uint8_t* d = dst + 4 * x;
            d[0] = s[0];
            d[1] = s[1];
            d[2] = s[2];
            d[3] = 255;
        }
    }

#ifdef VARNOLDE_X86
    __attribute__((target("avx2"))) inline __m128i load16(const std::uint8_t* p)
    {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    }

    // Spreads the pixels by `order`, sets the fourth bytes and stores eight RGB32 pixels; with
    // `Stream`, past the caches (dst 32-byte aligned).
    template <bool Stream>
    __attribute__((target("avx2"))) inline void store8(
        std::uint8_t* dst, __m256i pixels, __m256i order, __m256i opaque)
    {
        const __m256i out = _mm256_or_si256(_mm256_shuffle_epi8(pixels, order), opaque);
        if constexpr (Stream)
            _mm256_stream_si256(reinterpret_cast<__m256i*>(dst), out);
        else
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), out);
    }

    // Eight pixels a step, one 32-byte store: each 128-bit lane loads 16 bytes that hold four BGR
    // pixels and spreads them to 4 bytes with one byte shuffle, in reverse order when mirrored.
    // The loads are placed so that they never leave the row: of output pixels x..x+7, the four
    // at the row's far end come from a load 4 bytes before them, so the shuffle indices of those
    // start at 4.
    template <bool Stream>
    __attribute__((target("avx2"))) void row_avx2(
        const std::uint8_t* src, std::uint8_t* dst, int width, bool mirror)
    {
        // Forward: lane 0 from src + 3x (pixels x..x+3 at 0, 3, 6, 9), lane 1 from src + 3x + 8
        // (pixels x+4..x+7 at 4, 7, 10, 13).
        const __m256i forward = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11,
            -1, 4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1);
        // Mirrored, with x = width - 8 - b: output x..x+3 are source b+7..b+4, loaded from
        // src + 3b + 8 (at 13, 10, 7, 4); output x+4..x+7 are source b+3..b, loaded from src + 3b.
        const __m256i backward = _mm256_setr_epi8(13, 14, 15, -1, 10, 11, 12, -1, 7, 8, 9, -1, 4, 5,
            6, -1, 9, 10, 11, -1, 6, 7, 8, -1, 3, 4, 5, -1, 0, 1, 2, -1);
        const __m256i opaque = _mm256_set1_epi32(static_cast<int>(0xff000000u));
        if (mirror) {
            // The source is read from the row's start, the way the hardware prefetcher follows
            // best, and the output is written from its end: source pixels b..b+7 become output
            // pixels width-8-b..width-1-b. What is left is output 0..width%8, done plainly.
            for (int b = 0; b + 8 <= width; b += 8) {
                const std::uint8_t* s = src + 3 * b;
                store8<Stream>(dst + 4 * (width - 8 - b),
                    _mm256_setr_m128i(load16(s + 8), load16(s)), backward, opaque);
            }
            row_plain(src, dst, width, true, 0, width % 8);
            return;
        }
        int x = 0;
        for (; x + 8 <= width; x += 8) {
            const std::uint8_t* s = src + 3 * x;
            store8<Stream>(
                dst + 4 * x, _mm256_setr_m128i(load16(s), load16(s + 8)), forward, opaque);
        }
        row_plain(src, dst, width, false, x, width);
    }

    using avx2::has_avx2;

    // One step of the peaking sweep: output pixels x..x+7 of both rows from their values (fourth
    // bytes still 0) and the upper row's right neighbours; returns their contrasts.
    template <bool Stream>
    __attribute__((target("avx2"))) inline __m256i peaking_step(std::uint8_t* dst,
        std::uint8_t* dst_below, int x, __m256i here, __m256i right, __m256i under,
        __m256i below_threshold)
    {
        const __m256i opaque = _mm256_set1_epi32(static_cast<int>(0xff000000u));
        const __m256i colour = _mm256_set1_epi32(static_cast<int>(peaking_colour));
        const __m256i contrast = avx2::range3(here, right, under);
        const __m256i unpainted = _mm256_cmpeq_epi32(
            _mm256_subs_epu8(contrast, below_threshold), _mm256_setzero_si256());
        const __m256i out = _mm256_blendv_epi8(colour, _mm256_or_si256(here, opaque), unpainted);
        const __m256i out_below
            = _mm256_blendv_epi8(colour, _mm256_or_si256(under, opaque), unpainted);
        if constexpr (Stream) {
            _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + 4 * x), out);
            _mm256_stream_si256(reinterpret_cast<__m256i*>(dst_below + 4 * x), out_below);
        } else {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 4 * x), out);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst_below + 4 * x), out_below);
        }
        return contrast;
    }

    // The last eight output pixels of a row whose width is a multiple of 8, from `s` (the source
    // of output pixels width-8..width-1), loaded and shuffled as row_avx2 does, fourth bytes 0.
    __attribute__((target("avx2"))) inline __m256i last_eight(const std::uint8_t* s, bool mirror)
    {
        const __m256i forward = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11,
            -1, 4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1);
        const __m256i backward = _mm256_setr_epi8(13, 14, 15, -1, 10, 11, 12, -1, 7, 8, 9, -1, 4, 5,
            6, -1, 9, 10, 11, -1, 6, 7, 8, -1, 3, 4, 5, -1, 0, 1, 2, -1);
        return mirror ? _mm256_shuffle_epi8(_mm256_setr_m128i(load16(s + 8), load16(s)), backward)
                      : _mm256_shuffle_epi8(_mm256_setr_m128i(load16(s), load16(s + 8)), forward);
    }

    // A pair of rows filled and painted with peaking in one sweep, eight pixels of each row a
    // step: the upper row's source is shuffled twice, into its pixels and into their right
    // neighbours, so that the contrasts come from the source and the display rows are only
    // written. The output is taken from its start in either direction; mirrored, output x..x+7
    // are source b+7..b with b = width-8-x, and their right neighbours source b+6..b-1. The
    // loads stay in the rows while x + 10 <= width. When the width is a multiple of 8, the last
    // eight pixels are a step of their own, loaded as the plain fill loads them, whose right
    // neighbours are its own pixels moved by one (the last pixel its own neighbour); otherwise
    // the rest of the pair is filled and painted plainly. With `gather`, the largest contrast
    // of each segment goes to it. `next` is the source of the next pair's upper row (the
    // pair's own for the last pair), which the sweep asks for ahead.
    // The sweep takes over at output pixel `from` (a multiple of 8) from a wider one, which
    // passes on `carried`, the largest contrast of the segment under way (0 from the row's start).
    template <bool Stream>
    __attribute__((target("avx2"))) void peaking_pair_avx2(const std::uint8_t* src,
        const std::uint8_t* src_below, const std::uint8_t* next, std::uint8_t* dst,
        std::uint8_t* dst_below, int width, bool mirror, int threshold, PeakingLevel* gather,
        int from = 0, int carried = 0)
    {
        // Forward: lane 0 from src + 3x (pixels x..x+4), lane 1 from src + 3x + 12 (x+4..x+8).
        const __m256i forward_here = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10,
            11, -1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
        const __m256i forward_right = _mm256_setr_epi8(3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 12,
            13, 14, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 12, 13, 14, -1);
        // Mirrored: lane 0 from src + 3b + 8 (source b+3..b+7), lane 1 from src + 3b - 4
        // (b-1..b+3).
        const __m256i backward_here = _mm256_setr_epi8(13, 14, 15, -1, 10, 11, 12, -1, 7, 8, 9, -1,
            4, 5, 6, -1, 13, 14, 15, -1, 10, 11, 12, -1, 7, 8, 9, -1, 4, 5, 6, -1);
        const __m256i backward_right = _mm256_setr_epi8(10, 11, 12, -1, 7, 8, 9, -1, 4, 5, 6, -1, 1,
            2, 3, -1, 10, 11, 12, -1, 7, 8, 9, -1, 4, 5, 6, -1, 1, 2, 3, -1);
        const __m256i here_order = mirror ? backward_here : forward_here;
        const __m256i right_order = mirror ? backward_right : forward_right;
        const __m256i below_threshold = _mm256_set1_epi8(static_cast<char>(threshold - 1));
        // Only the segment's largest byte counts, so the carried contrast may fill it.
        __m256i segment = _mm256_set1_epi8(static_cast<char>(carried));
        // The step that holds the sampled pixel of each segment, and its place in the step.
        const int sample_step = gather ? gather->sample_offset() & ~7 : -1;
        const int sample_lane = gather ? gather->sample_offset() & 7 : 0;
        const std::ptrdiff_t stride = src_below - src;
        int x = from;
        for (; x + 10 <= width; x += 8) {
            const int first = mirror ? 3 * (width - 8 - x) + 8 : 3 * x;
            const int second = mirror ? first - 12 : first + 12;
            // The next pair's source at the same place is asked for now: the sweep reads two
            // rows side by side, and left to the hardware it waited on the lower row's loads for
            // most of its time.
            _mm_prefetch(reinterpret_cast<const char*>(next + first), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(next + stride + first), _MM_HINT_T0);
            const __m256i upper = _mm256_setr_m128i(load16(src + first), load16(src + second));
            const __m256i lower
                = _mm256_setr_m128i(load16(src_below + first), load16(src_below + second));
            const __m256i contrast = peaking_step<Stream>(dst, dst_below, x,
                _mm256_shuffle_epi8(upper, here_order), _mm256_shuffle_epi8(upper, right_order),
                _mm256_shuffle_epi8(lower, here_order), below_threshold);
            if (gather)
                avx2::gather_step(*gather, segment, contrast, x, peaking_segment_pixels,
                    sample_step, sample_lane);
        }
        if (width % 8 == 0 && x == width - 8) {
            const int at = mirror ? 0 : 3 * x;
            const __m256i here = last_eight(src + at, mirror);
            const __m256i contrast = peaking_step<Stream>(dst, dst_below, x, here,
                avx2::right_neighbours(here), last_eight(src_below + at, mirror), below_threshold);
            if (gather)
                avx2::gather_step(*gather, segment, contrast, x, peaking_segment_pixels,
                    sample_step, sample_lane);
            x = width;
        }
        row_plain(src, dst, width, mirror, x, width);
        row_plain(src_below, dst_below, width, mirror, x, width);
        paint_peaking_rows_from(reinterpret_cast<std::uint32_t*>(dst),
            reinterpret_cast<std::uint32_t*>(dst_below), width, threshold, x, gather,
            gather ? avx2::largest_byte(segment) : 0);
    }

    // The byte permutes of the wide peaking steps, over 64 source bytes: output pixel i's bytes
    // B, G, R (the fourth is set apart), and those of its right neighbour. Forward, the bytes are
    // loaded from the output's first pixel on (pixel j at 3j); mirrored, with b the source of the
    // step's last output pixel, from 16 bytes before pixel b (pixel b+j at 16 + 3j), so that
    // output pixel i is source b+15-i and its right neighbour b+14-i (b-1 for the last).
    struct WideOrders {
        alignas(64) std::uint8_t here[64];
        alignas(64) std::uint8_t right[64];
    };

    constexpr WideOrders wide_orders(bool mirror)
    {
        WideOrders orders {};
        for (int i = 0; i < 16; ++i) {
            for (int c = 0; c < 4; ++c) {
                const int channel = c < 3 ? c : 0; // the fourth byte is taken from elsewhere
                const int here = mirror ? 16 + 3 * (15 - i) : 3 * i;
                const int right = mirror ? 16 + 3 * (14 - i) : 3 * (i + 1);
                orders.here[4 * i + c] = static_cast<std::uint8_t>(here + channel);
                orders.right[4 * i + c] = static_cast<std::uint8_t>(right + channel);
            }
        }
        return orders;
    }

    constexpr WideOrders forward_wide = wide_orders(false);
    constexpr WideOrders mirrored_wide = wide_orders(true);

    // The first steps of a pair of rows painted with peaking, sixteen pixels of each row a step,
    // as peaking_pair_avx2 takes them eight at a time: one 64-byte load per source row, spread
    // into the pixels and their right neighbours with one byte permute each, the paint a mask of
    // pixels. The loads stay in the rows while x + 22 <= width (mirrored, they start 16 bytes
    // before the step's last source pixel). Returns the output pixel where the narrower sweep
    // takes over, with `carried` the largest contrast of the segment under way there.
    template <bool Stream>
    __attribute__((target("avx2,avx512f,avx512bw,avx512vl,avx512vbmi"))) int peaking_pair_avx512(
        const std::uint8_t* src, const std::uint8_t* src_below, const std::uint8_t* next,
        std::uint8_t* dst, std::uint8_t* dst_below, int width, bool mirror, int threshold,
        PeakingLevel* gather, int& carried)
    {
        const WideOrders& orders = mirror ? mirrored_wide : forward_wide;
        const __m512i here_order = _mm512_load_si512(orders.here);
        const __m512i right_order = _mm512_load_si512(orders.right);
        // The permutes write the first three bytes of each pixel and keep the fourth of this.
        constexpr __mmask64 colour_bytes = 0x7777777777777777ull;
        const __m512i opaque = _mm512_set1_epi32(static_cast<int>(0xff000000u));
        const __m512i colour = _mm512_set1_epi32(static_cast<int>(peaking_colour));
        const __m512i below_threshold = _mm512_set1_epi8(static_cast<char>(threshold - 1));
        __m512i segment = _mm512_setzero_si512();
        const int sample_step = gather ? gather->sample_offset() & ~15 : -1;
        const int sample_lane = gather ? gather->sample_offset() & 15 : 0;
        const std::ptrdiff_t stride = src_below - src;
        int x = 0;
        for (; x + 22 <= width; x += 16) {
            const int at = mirror ? 3 * (width - 16 - x) - 16 : 3 * x;
            // The next pair's source at the same place, as the narrower sweep asks for it.
            _mm_prefetch(reinterpret_cast<const char*>(next + at), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(next + stride + at), _MM_HINT_T0);
            const __m512i upper = _mm512_loadu_si512(src + at);
            const __m512i lower = _mm512_loadu_si512(src_below + at);
            const __m512i here
                = _mm512_mask_permutexvar_epi8(opaque, colour_bytes, here_order, upper);
            const __m512i right
                = _mm512_mask_permutexvar_epi8(opaque, colour_bytes, right_order, upper);
            const __m512i under
                = _mm512_mask_permutexvar_epi8(opaque, colour_bytes, here_order, lower);
            // The fourth bytes are 255 in all three: their spread is 0.
            const __m512i contrast = avx512::range3(here, right, under);
            const __mmask16 painted = _mm512_test_epi32_mask(
                _mm512_subs_epu8(contrast, below_threshold), _mm512_set1_epi8(-1));
            const __m512i out = _mm512_mask_mov_epi32(here, painted, colour);
            const __m512i out_below = _mm512_mask_mov_epi32(under, painted, colour);
            if constexpr (Stream) {
                _mm512_stream_si512(reinterpret_cast<__m512i*>(dst + 4 * x), out);
                _mm512_stream_si512(reinterpret_cast<__m512i*>(dst_below + 4 * x), out_below);
            } else {
                _mm512_storeu_si512(dst + 4 * x, out);
                _mm512_storeu_si512(dst_below + 4 * x, out_below);
            }
            if (gather)
                avx512::gather_step(*gather, segment, contrast, x, width, peaking_segment_pixels,
                    sample_step, sample_lane);
        }
        carried = gather ? avx512::largest_byte(segment) : 0;
        return x;
    }
#endif

    void fill_row(const cv::Mat& bgr, std::uint8_t* row, int y, bool mirror,
        [[maybe_unused]] bool avx2, [[maybe_unused]] bool stream)
    {
#ifdef VARNOLDE_X86
        if (avx2) {
            if (stream)
                row_avx2<true>(bgr.ptr<std::uint8_t>(y), row, bgr.cols, mirror);
            else
                row_avx2<false>(bgr.ptr<std::uint8_t>(y), row, bgr.cols, mirror);
            return;
        }
#endif
        row_plain(bgr.ptr<std::uint8_t>(y), row, bgr.cols, mirror, 0, bgr.cols);
    }

    // With peaking (a threshold above 0), each pair of rows is painted as it is filled: in one
    // sweep with AVX2, else once both rows have been filled, while they are still in the caches
    // (and the rows are then never streamed past them). Every eighth pair's contrasts go to
    // `gather` (when there is one).
    void fill_rows(const cv::Mat& bgr, std::uint8_t* bits, std::size_t stride, bool mirror,
        int peaking, PeakingLevel* gather)
    {
        bool avx2 = false;
        bool stream = false;
#ifdef VARNOLDE_X86
        avx2 = has_avx2();
        // The mirrored stores are counted from the row's end, so they are aligned as well.
        stream = avx2 && (peaking == 0 || bgr.rows % 2 == 0)
            && stream_display_rows(bits, stride, bgr.cols, bgr.rows);
#endif
        auto row_at = [&](int y) { return bits + stride * static_cast<std::size_t>(y); };
        auto pixels_at = [&](int y) { return reinterpret_cast<std::uint32_t*>(row_at(y)); };
        auto gather_at = [&](int y) { return y % peaking_sample_row_step == 0 ? gather : nullptr; };
        if (gather)
            gather->begin(cv::Size(bgr.cols, bgr.rows));
        int y = 0;
#ifdef VARNOLDE_X86
        if (peaking > 0 && avx2) {
            // The wide steps' streamed stores are 64 bytes, aligned when the rows are.
            const bool wide = avx512::has_avx512_vbmi()
                && (!stream
                    || (reinterpret_cast<std::uintptr_t>(bits) % 64 == 0 && stride % 64 == 0));
            for (; y + 1 < bgr.rows; y += 2) {
                const std::uint8_t* src = bgr.ptr<std::uint8_t>(y);
                const std::uint8_t* src_below = bgr.ptr<std::uint8_t>(y + 1);
                const std::uint8_t* next = y + 3 < bgr.rows ? bgr.ptr<std::uint8_t>(y + 2) : src;
                int from = 0;
                int carried = 0;
                if (wide && stream)
                    from = peaking_pair_avx512<true>(src, src_below, next, row_at(y), row_at(y + 1),
                        bgr.cols, mirror, peaking, gather_at(y), carried);
                else if (wide)
                    from = peaking_pair_avx512<false>(src, src_below, next, row_at(y),
                        row_at(y + 1), bgr.cols, mirror, peaking, gather_at(y), carried);
                if (stream)
                    peaking_pair_avx2<true>(src, src_below, next, row_at(y), row_at(y + 1),
                        bgr.cols, mirror, peaking, gather_at(y), from, carried);
                else
                    peaking_pair_avx2<false>(src, src_below, next, row_at(y), row_at(y + 1),
                        bgr.cols, mirror, peaking, gather_at(y), from, carried);
            }
        }
#endif
        for (; y < bgr.rows; ++y) {
            fill_row(bgr, row_at(y), y, mirror, avx2, stream);
            if (peaking > 0 && y % 2 == 1)
                paint_peaking_rows(
                    pixels_at(y - 1), pixels_at(y), bgr.cols, peaking, gather_at(y - 1));
        }
        if (peaking > 0 && bgr.rows % 2 == 1)
            paint_peaking_rows(
                pixels_at(bgr.rows - 1), nullptr, bgr.cols, peaking, gather_at(bgr.rows - 1));
        if (gather)
            gather->end();
#ifdef VARNOLDE_X86
        if (stream)
            _mm_sfence(); // the streamed pixels are visible before the image is handed over
#endif
    }

    cv::Mat pixels_of(QImage& image)
    {
        return cv::Mat(image.height(), image.width(), CV_8UC4, image.bits(),
            static_cast<size_t>(image.bytesPerLine()));
    }

    void check_frame(const cv::Mat& bgr)
    {
        if (bgr.empty() || bgr.type() != CV_8UC3)
            throw std::invalid_argument("a frame has 8-bit pixels in 3 channels");
    }

}

bool stream_display_rows(const std::uint8_t* bits, std::size_t stride, int width, int rows)
{
    constexpr std::size_t stream_above_bytes = std::size_t(16) << 20;
    return reinterpret_cast<std::uintptr_t>(bits) % 32 == 0 && stride % 32 == 0 && width % 8 == 0
        && stride * static_cast<std::size_t>(rows) > stream_above_bytes;
}

void fill_display_image(const cv::Mat& bgr, bool mirror, QImage& image)
{
    check_frame(bgr);
    if (image.format() != QImage::Format_RGB32 || image.width() != bgr.cols
        || image.height() != bgr.rows)
        throw std::invalid_argument("the display image is RGB32 at the frame's size");
    fill_rows(
        bgr, image.bits(), static_cast<std::size_t>(image.bytesPerLine()), mirror, 0, nullptr);
}

void fill_scaled_display_image(
    const cv::Mat& bgr, bool mirror, QImage& image, const ScaledSweepAids& aids)
{
    check_frame(bgr);
    if (image.format() != QImage::Format_RGB32)
        throw std::invalid_argument("the display image is RGB32");
    cv::Mat shown = pixels_of(image);
    sweep_scaled(
        bgr.size(),
        [&](int y, cv::Mat& rows) {
            fill_rows(bgr.rowRange(y, y + rows.rows), rows.data, rows.step, mirror, 0, nullptr);
        },
        shown, aids);
}

namespace {

    const cv::Point text_origin(10, 30);
    constexpr int text_font = cv::FONT_HERSHEY_SIMPLEX;
    constexpr double text_scale = 0.8;
    constexpr int text_thickness = 2;

    // True when a set pixel of the canvas lies on an edge where the canvas ends before the image
    // does: the text may go on past it.
    bool reaches_cut_edge(const cv::Mat& canvas, cv::Size image)
    {
        if (canvas.cols < image.width && cv::countNonZero(canvas.col(canvas.cols - 1)) > 0)
            return true;
        return canvas.rows < image.height && cv::countNonZero(canvas.row(canvas.rows - 1)) > 0;
    }

}

FocusTextStamp::Trace FocusTextStamp::trace(cv::Size size, const std::string& focus_text)
{
    Trace traced { size, {} };
    int baseline = 0;
    const cv::Size extent
        = cv::getTextSize(focus_text, text_font, text_scale, text_thickness, &baseline);
    // The text is drawn on a canvas that shares the image's top-left corner and ends at the
    // image's own edges or well past the text's extent, so it is cut exactly where the image
    // cuts it. Should a stroke reach the canvas's end anyway, a larger canvas is taken.
    for (int margin = 32;; margin *= 2) {
        const cv::Size canvas_size(std::min(size.width, text_origin.x + extent.width + margin),
            std::min(size.height, text_origin.y + baseline + margin));
        cv::Mat canvas = cv::Mat::zeros(canvas_size, CV_8UC1);
        cv::putText(canvas, focus_text, text_origin, text_font, text_scale, cv::Scalar(255),
            text_thickness);
        if (reaches_cut_edge(canvas, size))
            continue;
        for (int y = 0; y < canvas.rows; ++y) {
            const std::uint8_t* row = canvas.ptr<std::uint8_t>(y);
            for (int x = 0; x < canvas.cols;) {
                if (!row[x]) {
                    ++x;
                    continue;
                }
                const int start = x;
                while (x < canvas.cols && row[x])
                    ++x;
                traced.runs.push_back({ y, start, x - start });
            }
        }
        return traced;
    }
}

const FocusTextStamp::Trace& FocusTextStamp::trace_for(cv::Size size, const std::string& focus_text)
{
    constexpr std::size_t kept_sizes = 2;
    if (focus_text != text_) {
        traces_.clear();
        text_ = focus_text;
    }
    for (std::size_t i = 0; i < traces_.size(); ++i) {
        if (traces_[i].size != size)
            continue;
        if (i + 1 != traces_.size())
            std::swap(traces_[i], traces_.back());
        return traces_.back();
    }
    if (traces_.size() == kept_sizes)
        traces_.erase(traces_.begin());
    traces_.push_back(trace(size, focus_text));
    return traces_.back();
}

void FocusTextStamp::draw(cv::Mat& pixels, const std::string& focus_text)
{
    if (pixels.depth() != CV_8U || (pixels.channels() != 3 && pixels.channels() != 4))
        throw std::invalid_argument("the focus text goes on 8-bit BGR or RGB32 pixels");
    const Trace& traced = trace_for(pixels.size(), focus_text);
    // Green, with an opaque fourth byte for RGB32.
    static constexpr std::uint8_t green[4] = { 0, 255, 0, 255 };
    const int channels = pixels.channels();
    for (const Run& run : traced.runs) {
        std::uint8_t* pixel = pixels.ptr<std::uint8_t>(run.y) + channels * run.x;
        for (int i = 0; i < run.length; ++i, pixel += channels)
            std::memcpy(pixel, green, static_cast<std::size_t>(channels));
    }
}

QImage display_image(const cv::Mat& bgr)
{
    check_frame(bgr);
    QImage image(bgr.cols, bgr.rows, QImage::Format_RGB32);
    if (image.isNull())
        throw std::bad_alloc();
    fill_display_image(bgr, false, image);
    return image;
}

namespace {

    // The threshold of a frame's peaking (0: off). Off, the loop's statistics are forgotten, so
    // that peaking turned on again measures its first frame.
    int peaking_threshold_for(const cv::Mat& pixels, const FocusAids& aids)
    {
        if (!aids.peaking) {
            if (aids.level)
                aids.level->forget();
            return 0;
        }
        return aids.level ? aids.level->threshold(pixels) : peaking_threshold(pixels);
    }

}

QImage reduce_to_shown_size(const QImage& image, cv::Size shown, DisplayImagePool* pool)
{
    if (shown.empty() || (shown.width == image.width() && shown.height == image.height()))
        return image;
    if (shown.width > image.width() || shown.height > image.height())
        throw std::invalid_argument("the preview never shows a frame larger than it is");
    QImage reduced = pool ? pool->acquire(QSize(shown.width, shown.height))
                          : QImage(shown.width, shown.height, QImage::Format_RGB32);
    if (reduced.isNull())
        throw std::bad_alloc();
    const cv::Mat full(image.height(), image.width(), CV_8UC4,
        const_cast<uchar*>(image.constBits()), static_cast<size_t>(image.bytesPerLine()));
    cv::Mat pixels = pixels_of(reduced);
    cv::resize(full, pixels, shown, 0, 0, cv::INTER_AREA);
    return reduced;
}

bool frame_pass(cv::Mat& frame, bool mirror, const std::string& focus_text, bool recording,
    DisplayImagePool& pool, FocusTextStamp& stamp, FrameMailbox& mailbox,
    const FrameMeasure& measure, const FocusAids& aids, cv::Size shown)
{
    check_frame(frame);
    if (!shown.empty() && shown != frame.size()) {
        ScaledExtras extras;
        QImage image = scaled_display_image(frame, mirror, QSize(shown.width, shown.height),
            recording, aids, nullptr, pool, extras);
        return scaled_frame_pass(std::move(image), frame, focus_text, recording, stamp, stamp,
            mailbox, measure, aids, extras);
    }
    QImage image = pool.acquire(QSize(frame.cols, frame.rows));
    // The display image is filled before any text is drawn, so that peaking never marks the
    // text's edges; the recorded frame gets its text on its own.
    if (recording && mirror)
        cv::flip(frame, frame, 1);
    const int peaking = peaking_threshold_for(frame, aids);
    fill_rows(frame, image.bits(), static_cast<std::size_t>(image.bytesPerLine()),
        mirror && !recording, peaking, aids.peaking ? aids.level : nullptr);
    if (recording)
        stamp.draw(frame, focus_text);
    cv::Mat pixels = pixels_of(image);
    stamp.draw(pixels, focus_text);
    if (aids.magnifier)
        draw_magnifier(pixels, aids.pointer);
    return mailbox.put(std::move(image), measure);
}

cv::Mat display_pixels(QImage& image) { return pixels_of(image); }

QImage scaled_display_image(cv::Mat& frame, bool mirror, QSize shown, bool recording,
    const FocusAids& aids, JpegFrameDecoder* decoder, DisplayImagePool& pool, ScaledExtras& extras)
{
    const bool jpeg = is_jpeg_bytes(frame);
    if (jpeg && !decoder)
        throw std::invalid_argument("a JPEG frame needs a decoder");
    const bool yuyv = !jpeg && is_yuyv_frame(frame);
    if (!jpeg && !yuyv)
        check_frame(frame);
    const cv::Size size = jpeg ? decoder->frame_size(frame) : frame.size();
    if (size.empty())
        return {};
    extras.magnifier = {};
    // A size meant for a larger frame than this one: the frame at its own size.
    shown = shown.boundedTo(QSize(size.width, size.height));
    ScaledSweepAids sweep;
    if (aids.peaking) {
        // A BGR frame's threshold can be measured before it is swept; a YUYV or JPEG frame
        // without gathered statistics is swept without paint, gathering them for the next one.
        if (!jpeg && !yuyv)
            sweep.peaking = aids.level ? aids.level->threshold(frame) : peaking_threshold(frame);
        else
            sweep.peaking = aids.level ? aids.level->gathered(size).value_or(256) : 256;
        sweep.gather = aids.level;
    } else if (aids.level) {
        aids.level->forget();
    }
    if (aids.magnifier) {
        extras.magnifier
            = scaled_magnifier_place(cv::Size(shown.width(), shown.height()), size, aids.pointer);
        sweep.keep = extras.magnifier.source;
        sweep.kept = &extras.kept;
    }
    if (recording && (jpeg || yuyv)) {
        extras.recorded.create(size, CV_8UC3);
        sweep.recorded = &extras.recorded;
    }
    if (jpeg)
        return decoder->decode_scaled(frame, mirror, shown, pool, sweep);
    QImage image = pool.acquire(shown);
    if (yuyv) {
        fill_scaled_display_image_yuyv(frame, mirror, image, sweep);
        return image;
    }
    if (recording && mirror)
        cv::flip(frame, frame, 1);
    fill_scaled_display_image(frame, mirror && !recording, image, sweep);
    return image;
}

bool scaled_frame_pass(QImage image, cv::Mat& recorded, const std::string& focus_text,
    bool recording, FocusTextStamp& stamp, FocusTextStamp& recorded_stamp, FrameMailbox& mailbox,
    const FrameMeasure& measure, const FocusAids& aids, const ScaledExtras& extras)
{
    if (recording)
        recorded_stamp.draw(recorded, focus_text);
    cv::Mat pixels = pixels_of(image);
    stamp.draw(pixels, focus_text);
    if (aids.magnifier && !extras.magnifier.inset.empty()
        && extras.kept.size() == extras.magnifier.source.size()
        && extras.magnifier.inset.br().x <= pixels.cols
        && extras.magnifier.inset.br().y <= pixels.rows)
        draw_magnifier(pixels, extras.magnifier, extras.kept);
    return mailbox.put(std::move(image), measure);
}

bool decoded_frame_pass(QImage image, cv::Mat& frame, const std::string& focus_text, bool recording,
    FocusTextStamp& stamp, FrameMailbox& mailbox, const FrameMeasure& measure,
    const FocusAids& aids, bool painted, cv::Size shown, DisplayImagePool* pool)
{
    if (painted && recording)
        throw std::invalid_argument("the recorded frame is taken before peaking paints");
    const bool scaled
        = !shown.empty() && (shown.width != image.width() || shown.height != image.height());
    cv::Mat pixels = pixels_of(image);
    // The recorded frame is taken before the aids paint the image. With peaking on, or with the
    // preview scaled, it is taken before the text too, and each gets the text on its own: peaking
    // never marks the text's edges, as in the sweep over a BGR frame, and the preview's text keeps
    // its size in pixels at every scale.
    const bool text_apart = aids.peaking || scaled;
    if (recording && text_apart) {
        cv::cvtColor(pixels, frame, cv::COLOR_BGRA2BGR);
        stamp.draw(frame, focus_text);
    } else if (recording) {
        stamp.draw(pixels, focus_text);
        cv::cvtColor(pixels, frame, cv::COLOR_BGRA2BGR);
    }
    // Unless the sweep that filled the image painted it, peaking is one more pass over it.
    if (const int threshold = painted ? 0 : peaking_threshold_for(pixels, aids); threshold > 0) {
        PeakingSweep sweep = PeakingSweep::over_filled(threshold, aids.level);
        sweep.start(pixels);
        sweep.finish();
    }
    if (scaled) {
        image = reduce_to_shown_size(image, shown, pool);
        pixels = pixels_of(image);
    }
    if (!recording || text_apart)
        stamp.draw(pixels, focus_text);
    if (aids.magnifier)
        draw_magnifier(pixels, aids.pointer);
    return mailbox.put(std::move(image), measure);
}

}
