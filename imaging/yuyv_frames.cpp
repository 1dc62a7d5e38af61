#include "imaging/yuyv_frames.h"

#include "imaging/area_scale.h"
#include "imaging/avx2_bytes.h"
#include "imaging/focus_aids.h"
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
    // t with t cy = 2^19 modulo 2^32 and its low byte 0: cy is twice an odd number, so t is 2^18
    // times that number's inverse modulo 2^13.
    constexpr std::uint32_t rounding_factor = [] {
        const std::uint32_t odd = cy / 2;
        std::uint32_t inverse = 1;
        for (int i = 0; i < 5; ++i)
            inverse *= 2 - odd * inverse; // Newton's step doubles the bits that are right
        return (inverse & 0x1fffu) << 18;
    }();
    static_assert(rounding_factor * std::uint32_t(cy) == std::uint32_t(half));
    static_assert((rounding_factor & 0xffu) == 0 && rounding_factor < 0x80000000u);

    // One channel of a pair's two pixels, the first in the low 16 bits of each lane and the
    // second in the high 16: bits 20.. of each sum, which fit in 16 bits (-258 to 534).
    __attribute__((target("avx2"), always_inline)) inline __m256i channel_of(
        __m256i first_luma, __m256i second_luma, __m256i chroma)
    {
        return _mm256_blend_epi16(_mm256_srai_epi32(_mm256_add_epi32(first_luma, chroma), shift),
            _mm256_srai_epi32(_mm256_add_epi32(second_luma, chroma), shift - 16), 0xaa);
    }

    // Sixteen source pixels (32 bytes at `src`, eight pairs) to sixteen RGB32 pixels, `first`
    // the eight that go first in the display row and `second` the eight after them; mirrored,
    // the sixteen in reverse order. Computed as the plain path does, in 32-bit lanes: each pair's
    // chroma terms once, each pixel's luma with the rounding in one multiplication, and each pair's
    // two pixels of a channel brought together in one lane before the packs. The pairs are taken
    // in the order that leaves the packs and unpacks (each within its 128-bit half) with the
    // pixels in row order, so nothing is moved across the halves after the load.
    template <bool Mirror>
    __attribute__((target("avx2"), always_inline)) inline void sixteen_pixels(
        const std::uint8_t* src, __m256i& first, __m256i& second)
    {
        // Lane j holds the pair that lands in output pair (0, 1, 4, 5, 2, 3, 6, 7)[j].
        const __m256i order = Mirror ? _mm256_setr_epi32(7, 6, 3, 2, 5, 4, 1, 0)
                                     : _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
        const __m256i pairs = _mm256_permutevar8x32_epi32(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src)), order);

        // max(0, Y - 16) by a saturating subtraction on the Y bytes alone.
        const __m256i lifted = _mm256_subs_epu8(pairs, _mm256_set1_epi32(0x00100010));

        // Each pair's chroma terms in 32-bit lanes, from its U - 128 and V - 128 (the U and V
        // bytes with their top bit flipped, sign-extended).
        const __m256i centred = _mm256_xor_si256(lifted, _mm256_set1_epi32(0x80008000u));
        const __m256i u = _mm256_srai_epi32(_mm256_slli_epi32(centred, 16), 24);
        const __m256i v = _mm256_srai_epi32(centred, 24);
        const __m256i b = _mm256_mullo_epi32(u, _mm256_set1_epi32(cub));
        const __m256i g = _mm256_add_epi32(_mm256_mullo_epi32(u, _mm256_set1_epi32(cug)),
            _mm256_mullo_epi32(v, _mm256_set1_epi32(cvg)));
        const __m256i r = _mm256_mullo_epi32(v, _mm256_set1_epi32(cvr));

        // Each pixel's luma with the rounding: (Y + t) cy = Y cy + 2^19 modulo 2^32 (the lanes'
        // own arithmetic) for the `rounding_factor` t, whose low byte is 0, so Y + t is the Y byte
        // blended into t.
        const __m256i rounded_y = _mm256_set1_epi32(rounding_factor);
        const __m256i low_byte = _mm256_set1_epi32(0xff);
        const __m256i luma_scale = _mm256_set1_epi32(cy);
        const __m256i even
            = _mm256_mullo_epi32(_mm256_blendv_epi8(rounded_y, lifted, low_byte), luma_scale);
        const __m256i odd = _mm256_mullo_epi32(
            _mm256_blendv_epi8(rounded_y, _mm256_srli_epi32(lifted, 16), low_byte), luma_scale);
        // Mirrored, each pair's second pixel goes first.
        const __m256i lead = Mirror ? odd : even;
        const __m256i follow = Mirror ? even : odd;

        // Per 128-bit half, pixels q0..q7 in row order: B q0..q7 R q0..q7 and G q0..q7 twice,
        // saturated, then B G pairs and R 255 pairs, then whole pixels.
        const __m256i blue_red
            = _mm256_packus_epi16(channel_of(lead, follow, b), channel_of(lead, follow, r));
        const __m256i green = channel_of(lead, follow, g);
        const __m256i greens = _mm256_packus_epi16(green, green);
        const __m256i bg = _mm256_unpacklo_epi8(blue_red, greens);
        const __m256i ra = _mm256_unpackhi_epi8(blue_red, _mm256_set1_epi8(-1));
        first = _mm256_unpacklo_epi16(bg, ra);
        second = _mm256_unpackhi_epi16(bg, ra);
    }

    template <bool Stream>
    __attribute__((target("avx2"), always_inline)) inline void put(
        std::uint32_t* to, __m256i first, __m256i second)
    {
        auto* out = reinterpret_cast<__m256i*>(to);
        if constexpr (Stream) {
            _mm256_stream_si256(out, first);
            _mm256_stream_si256(out + 1, second);
        } else {
            _mm256_storeu_si256(out, first);
            _mm256_storeu_si256(out + 1, second);
        }
    }

    // Sixteen pixels a step; mirrored, source pixels b..b+15 become output pixels width-16-b ..
    // width-1-b. The rest of a row at least sixteen pixels wide is a step over its last sixteen,
    // overlapping the one before (when the row is not streamed); a narrower row is done plainly.
    template <bool Stream, bool Mirror>
    __attribute__((target("avx2"))) void row_avx2(
        const std::uint8_t* src, std::uint32_t* dst, int width)
    {
        if (width < 16) {
            row_plain(src, dst, width, Mirror, 0, width);
            return;
        }
        __m256i first;
        __m256i second;
        int b = 0;
        for (; b + 16 <= width; b += 16) {
            sixteen_pixels<Mirror>(src + 2 * b, first, second);
            put<Stream>(dst + (Mirror ? width - 16 - b : b), first, second);
        }
        if (b == width)
            return;
        if constexpr (Stream) {
            // A plain store over pixels just streamed is not ordered after them for a reader:
            // the rest is done plainly, without overlap.
            row_plain(src, dst, width, Mirror, b, width);
        } else {
            sixteen_pixels<Mirror>(src + 2 * (width - 16), first, second);
            put<false>(dst + (Mirror ? 0 : width - 16), first, second);
        }
    }

    // Every row, sixteen pixels a step; peaking follows each pair of rows.
    template <bool Stream, bool Mirror>
    __attribute__((target("avx2"))) void rows_avx2(
        const cv::Mat& yuyv, std::uint8_t* bits, std::size_t stride, PeakingSweep& peaking)
    {
        for (int y = 0; y < yuyv.rows; ++y) {
            row_avx2<Stream, Mirror>(yuyv.ptr<std::uint8_t>(y),
                reinterpret_cast<std::uint32_t*>(bits + stride * std::size_t(y)), yuyv.cols);
            if (y % 2 == 1)
                peaking.filled(y + 1);
        }
        if constexpr (Stream)
            _mm_sfence(); // the streamed pixels are visible before the image is handed over
    }

    template <bool Stream>
    void rows_avx2(const cv::Mat& yuyv, std::uint8_t* bits, std::size_t stride, bool mirror,
        PeakingSweep& peaking)
    {
        if (mirror)
            rows_avx2<Stream, true>(yuyv, bits, stride, peaking);
        else
            rows_avx2<Stream, false>(yuyv, bits, stride, peaking);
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

void fill_scaled_display_image_yuyv(
    const cv::Mat& yuyv, bool mirror, QImage& image, const ScaledSweepAids& aids)
{
    if (!is_yuyv_frame(yuyv) || yuyv.cols % 2 != 0)
        throw std::invalid_argument("a YUYV frame has whole pairs of 2-channel 8-bit pixels");
    if (image.format() != QImage::Format_RGB32)
        throw std::invalid_argument("the display image is RGB32");
    cv::Mat shown(image.height(), image.width(), CV_8UC4, image.bits(),
        static_cast<std::size_t>(image.bytesPerLine()));
    sweep_scaled(
        yuyv.size(),
        [&](int y, cv::Mat& rows) {
            QImage strip(rows.data, rows.cols, rows.rows, static_cast<qsizetype>(rows.step),
                QImage::Format_RGB32);
            fill_display_image_yuyv(yuyv.rowRange(y, y + rows.rows), mirror, strip);
        },
        shown, aids);
}

QImage yuyv_display_image(
    const cv::Mat& yuyv, bool mirror, DisplayImagePool& pool, PeakingSweep* peaking)
{
    QImage image = pool.acquire(QSize(yuyv.cols, yuyv.rows));
    fill_display_image_yuyv(yuyv, mirror, image, peaking);
    return image;
}

}
