#include "preview/yuyv_frames.h"

#include "preview/avx2_bytes.h"
#include "preview/focus_aids.h"
#include "preview/frame_pass.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace varnolde {

bool is_yuyv_frame(const cv::Mat& frame) { return frame.type() == CV_8UC2 && !frame.empty(); }

namespace {

    // OpenCV's BT.601 conversion of video-range YUV in 20-bit fixed point: for each pixel
    //     luma = max(0, Y - 16) * cy
    //     R = (luma + 2^19 + cvr (V - 128)) >> 20
    //     G = (luma + 2^19 + cvg (V - 128) + cug (U - 128)) >> 20
    //     B = (luma + 2^19 + cub (U - 128)) >> 20
    // each saturated to 0..255. The sums stay well inside 32 bits.
    constexpr int shift = 20;
    constexpr int half = 1 << (shift - 1);
    constexpr int cy = 1220542;
    constexpr int cub = 2116026;
    constexpr int cug = -409993;
    constexpr int cvg = -852492;
    constexpr int cvr = 1673527;

    // The chroma terms a pair of pixels shares, rounding included.
    struct Chroma {
        int r;
        int g;
        int b;
    };

    Chroma chroma_of(int u, int v)
    {
        u -= 128;
        v -= 128;
        return { half + cvr * v, half + cvg * v + cug * u, half + cub * u };
    }

    std::uint32_t channel(int value)
    {
        return static_cast<std::uint32_t>(std::clamp(value >> shift, 0, 255));
    }

    // Format_RGB32: 0xffRRGGBB.
    std::uint32_t pixel_of(int y, const Chroma& c)
    {
        const int luma = std::max(0, y - 16) * cy;
        return 0xff000000u | channel(luma + c.r) << 16 | channel(luma + c.g) << 8
            | channel(luma + c.b);
    }

    // Pixels `from`..`to` (both even) of a row; mirrored, source pixel x goes to width - 1 - x.
    void row_plain(
        const std::uint8_t* src, std::uint32_t* dst, int width, bool mirror, int from, int to)
    {
        for (int x = from; x < to; x += 2) {
            const std::uint8_t* pair = src + 2 * x;
            const Chroma c = chroma_of(pair[1], pair[3]);
            const std::uint32_t first = pixel_of(pair[0], c);
            const std::uint32_t second = pixel_of(pair[2], c);
            if (mirror) {
                dst[width - 1 - x] = first;
                dst[width - 2 - x] = second;
            } else {
                dst[x] = first;
                dst[x + 1] = second;
            }
        }
    }

#ifdef VARNOLDE_X86
    // The byte shuffles that spread 16 source bytes (four pairs, pixels 0..7) to eight 32-bit
    // values, pixels 0..3 in the low lane and 4..7 in the high one; mirrored, 7..4 and 3..0.
    // `offset` picks the byte of each pixel: 0 its Y, 1 its pair's U, 3 its pair's V.
    __attribute__((target("avx2"))) __m256i spread(bool mirror, int offset)
    {
        alignas(32) std::int8_t order[32];
        for (int i = 0; i < 8; ++i) {
            const int source = mirror ? 7 - i : i;
            const int byte = offset == 0 ? 2 * source : 4 * (source / 2) + offset;
            order[4 * i] = static_cast<std::int8_t>(byte);
            order[4 * i + 1] = order[4 * i + 2] = order[4 * i + 3] = -1;
        }
        return _mm256_load_si256(reinterpret_cast<const __m256i*>(order));
    }

    struct Spreads {
        __m256i y;
        __m256i u;
        __m256i v;
    };

    // Eight source pixels (16 bytes at `src`) to eight RGB32 pixels, in the order of `spreads`,
    // computed as the plain path does in 32-bit lanes and saturated by the packs.
    __attribute__((target("avx2"))) inline __m256i eight_pixels(
        const std::uint8_t* src, const Spreads& spreads)
    {
        const __m256i bytes
            = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
        // max(0, Y - 16) for the Y bytes, by a saturating subtraction.
        const __m256i lifted = _mm256_subs_epu8(bytes, _mm256_set1_epi8(16));
        const __m256i luma
            = _mm256_mullo_epi32(_mm256_shuffle_epi8(lifted, spreads.y), _mm256_set1_epi32(cy));
        const __m256i centre = _mm256_set1_epi32(128);
        const __m256i u = _mm256_sub_epi32(_mm256_shuffle_epi8(bytes, spreads.u), centre);
        const __m256i v = _mm256_sub_epi32(_mm256_shuffle_epi8(bytes, spreads.v), centre);
        const __m256i rounded = _mm256_add_epi32(luma, _mm256_set1_epi32(half));
        const __m256i r = _mm256_srai_epi32(
            _mm256_add_epi32(rounded, _mm256_mullo_epi32(v, _mm256_set1_epi32(cvr))), shift);
        const __m256i g
            = _mm256_srai_epi32(_mm256_add_epi32(rounded,
                                    _mm256_add_epi32(_mm256_mullo_epi32(v, _mm256_set1_epi32(cvg)),
                                        _mm256_mullo_epi32(u, _mm256_set1_epi32(cug)))),
                shift);
        const __m256i b = _mm256_srai_epi32(
            _mm256_add_epi32(rounded, _mm256_mullo_epi32(u, _mm256_set1_epi32(cub))), shift);
        // Per lane: B0..B3 G0..G3 R0..R3 255 x4 as bytes, saturated, then each pixel's four
        // bytes gathered.
        const __m256i packed = _mm256_packus_epi16(
            _mm256_packs_epi32(b, g), _mm256_packs_epi32(r, _mm256_set1_epi32(255)));
        const __m256i gather = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11,
            15, 0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
        return _mm256_shuffle_epi8(packed, gather);
    }

    // Eight pixels a step; mirrored, source pixels b..b+7 become output pixels width-8-b ..
    // width-1-b. The rest of the row (fewer than eight pixels, whole pairs) is done plainly.
    template <bool Stream>
    __attribute__((target("avx2"))) void row_avx2(
        const std::uint8_t* src, std::uint32_t* dst, int width, bool mirror, const Spreads& spreads)
    {
        int b = 0;
        for (; b + 8 <= width; b += 8) {
            const __m256i out = eight_pixels(src + 2 * b, spreads);
            auto* to = reinterpret_cast<__m256i*>(dst + (mirror ? width - 8 - b : b));
            if constexpr (Stream)
                _mm256_stream_si256(to, out);
            else
                _mm256_storeu_si256(to, out);
        }
        row_plain(src, dst, width, mirror, b, width);
    }

    // Every row, eight pixels a step; peaking follows each pair of rows.
    template <bool Stream>
    __attribute__((target("avx2"))) void rows_avx2(const cv::Mat& yuyv, std::uint8_t* bits,
        std::size_t stride, bool mirror, PeakingSweep& peaking)
    {
        const Spreads spreads { spread(mirror, 0), spread(mirror, 1), spread(mirror, 3) };
        for (int y = 0; y < yuyv.rows; ++y) {
            row_avx2<Stream>(yuyv.ptr<std::uint8_t>(y),
                reinterpret_cast<std::uint32_t*>(bits + stride * std::size_t(y)), yuyv.cols, mirror,
                spreads);
            if (y % 2 == 1)
                peaking.filled(y + 1);
        }
        if constexpr (Stream)
            _mm_sfence(); // the streamed pixels are visible before the image is handed over
    }
#endif

}

void fill_display_image_yuyv(const cv::Mat& yuyv, bool mirror, QImage& image, PeakingSweep* peaking)
{
    if (!is_yuyv_frame(yuyv) || yuyv.cols % 2 != 0)
        throw std::invalid_argument("a YUYV frame has whole pairs of 2-channel 8-bit pixels");
    if (image.format() != QImage::Format_RGB32 || image.width() != yuyv.cols
        || image.height() != yuyv.rows)
        throw std::invalid_argument("the display image is RGB32 at the frame's size");
    const int width = yuyv.cols;
    std::uint8_t* bits = image.bits();
    const auto stride = static_cast<std::size_t>(image.bytesPerLine());
    PeakingSweep none;
    PeakingSweep& sweep = peaking ? *peaking : none;
    // The sharpness is measured on the frame's luma (yuyv_sharpness), so the paint needs to keep
    // nothing of the picture.
    sweep.start(cv::Mat(yuyv.rows, width, CV_8UC4, bits, stride));
#ifdef VARNOLDE_X86
    // Rows that peaking paints after them are kept in the caches, never streamed past them.
    if (avx2::has_avx2()) {
        if (!sweep.active() && stream_display_rows(bits, stride, width, yuyv.rows))
            rows_avx2<true>(yuyv, bits, stride, mirror, sweep);
        else
            rows_avx2<false>(yuyv, bits, stride, mirror, sweep);
        sweep.finish();
        return;
    }
#endif
    for (int y = 0; y < yuyv.rows; ++y) {
        row_plain(yuyv.ptr<std::uint8_t>(y),
            reinterpret_cast<std::uint32_t*>(bits + stride * std::size_t(y)), width, mirror, 0,
            width);
        if (y % 2 == 1)
            sweep.filled(y + 1);
    }
    sweep.finish();
}

QImage yuyv_display_image(
    const cv::Mat& yuyv, bool mirror, DisplayImagePool& pool, PeakingSweep* peaking)
{
    QImage image = pool.acquire(QSize(yuyv.cols, yuyv.rows));
    fill_display_image_yuyv(yuyv, mirror, image, peaking);
    return image;
}

}
