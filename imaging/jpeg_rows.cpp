#include "imaging/jpeg_rows.h"

#include "imaging/avx2_bytes.h"

#include <algorithm>
#include <array>

namespace varnolde {

namespace {

    // libjpeg-turbo's YCbCr to RGB tables, in 16-bit fixed point: for a chroma sample c, with
    // x = c - 128,
    //     R = Y + ((91881 x + 2^15) >> 16)
    //     G = Y + ((-22554 x_b + 2^15 - 46802 x_r) >> 16)
    //     B = Y + ((116130 x + 2^15) >> 16)
    // each limited to 0..255 (91881 is 1.402 in 16-bit fixed point, 22554 0.34414, 46802 0.71414,
    // 116130 1.772, each rounded).
    constexpr int one_half = 1 << 15;
    constexpr int fix_1_402 = 91881;
    constexpr int fix_0_34414 = 22554;
    constexpr int fix_0_71414 = 46802;
    constexpr int fix_1_772 = 116130;

    struct Tables {
        std::array<int, 256> cr_r;
        std::array<int, 256> cb_b;
        std::array<int, 256> cr_g;
        std::array<int, 256> cb_g;
    };

    constexpr Tables make_tables()
    {
        Tables t {};
        for (int i = 0; i < 256; ++i) {
            const int x = i - 128;
            t.cr_r[i] = (fix_1_402 * x + one_half) >> 16;
            t.cb_b[i] = (fix_1_772 * x + one_half) >> 16;
            t.cr_g[i] = -fix_0_71414 * x;
            t.cb_g[i] = -fix_0_34414 * x + one_half;
        }
        return t;
    }

    constexpr Tables tables = make_tables();

    std::uint32_t channel(int value)
    {
        return static_cast<std::uint32_t>(std::clamp(value, 0, 255));
    }

    // Format_RGB32: 0xffRRGGBB.
    std::uint32_t pixel_of(int y, int cb, int cr)
    {
        return 0xff000000u | channel(y + tables.cr_r[cr]) << 16
            | channel(y + ((tables.cb_g[cb] + tables.cr_g[cr]) >> 16)) << 8
            | channel(y + tables.cb_b[cb]);
    }

    // The chroma of pixel x from a plane's row(s).
    //   4:2:2: 3/4 of the sample the pixel lies in and 1/4 of its neighbour on the pixel's side,
    //          (3 c[i] + c[i-1] + 1) >> 2 for an even pixel, (3 c[i] + c[i+1] + 2) >> 2 for an odd;
    //   4:2:0: the same across the columns' sums 3 near + far, with (.. + 8) >> 4 and (.. + 7)
    //   >> 4.
    // The edge samples' copies make the first and last pixels take their own sample.
    int chroma_at(const std::uint8_t* near, const std::uint8_t* far, ChromaSampling sampling, int x)
    {
        if (sampling == ChromaSampling::h1v1)
            return near[x];
        const int i = x >> 1;
        const int side = x % 2 == 0 ? -1 : 1;
        if (sampling == ChromaSampling::h2v1)
            return (3 * near[i] + near[i + side] + (x % 2 == 0 ? 1 : 2)) >> 2;
        const int here = 3 * near[i] + far[i];
        const int next = 3 * near[i + side] + far[i + side];
        return (3 * here + next + (x % 2 == 0 ? 8 : 7)) >> 4;
    }

    // Pixels `from`..`to` of a row; mirrored, source pixel x goes to width - 1 - x.
    void row_plain(const PlaneRows& rows, ChromaSampling sampling, std::uint32_t* dst, int width,
        bool mirror, int from, int to)
    {
        for (int x = from; x < to; ++x) {
            const std::uint32_t pixel
                = pixel_of(rows.y[x], chroma_at(rows.cb, rows.cb_far, sampling, x),
                    chroma_at(rows.cr, rows.cr_far, sampling, x));
            dst[mirror ? width - 1 - x : x] = pixel;
        }
    }

#ifdef VARNOLDE_X86
    // Values of 32 pixels in 16-bit lanes, in two halves as the in-lane unpacks leave them:
    // `a` holds pixels 0..7 and 16..23, `b` pixels 8..15 and 24..31.
    struct Halves {
        __m256i a;
        __m256i b;
    };

    __attribute__((target("avx2"))) inline __m256i widen16(const std::uint8_t* p)
    {
        return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    }

    __attribute__((target("avx2"))) inline Halves bytes_to_halves(__m256i bytes)
    {
        const __m256i zero = _mm256_setzero_si256();
        return { _mm256_unpacklo_epi8(bytes, zero), _mm256_unpackhi_epi8(bytes, zero) };
    }

    // The column sums 3 near + far of 16 chroma samples from `at` on, at most 1020.
    __attribute__((target("avx2"))) inline __m256i column_sums(
        const std::uint8_t* near, const std::uint8_t* far, int at)
    {
        const __m256i n = widen16(near + at);
        return _mm256_add_epi16(_mm256_add_epi16(n, _mm256_add_epi16(n, n)), widen16(far + at));
    }

    // The chroma of pixels x..x+31 (x even), as chroma_at gives it.
    template <ChromaSampling Sampling>
    __attribute__((target("avx2"))) inline Halves chroma32(
        const std::uint8_t* near, const std::uint8_t* far, int x)
    {
        if constexpr (Sampling == ChromaSampling::h1v1) {
            return bytes_to_halves(avx2::load32(near + x));
        } else {
            const int i = x / 2;
            __m256i here;
            __m256i before;
            __m256i after;
            __m256i round_even;
            __m256i round_odd;
            int shift;
            if constexpr (Sampling == ChromaSampling::h2v1) {
                here = widen16(near + i);
                before = widen16(near + i - 1);
                after = widen16(near + i + 1);
                round_even = _mm256_set1_epi16(1);
                round_odd = _mm256_set1_epi16(2);
                shift = 2;
            } else {
                here = column_sums(near, far, i);
                before = column_sums(near, far, i - 1);
                after = column_sums(near, far, i + 1);
                round_even = _mm256_set1_epi16(8);
                round_odd = _mm256_set1_epi16(7);
                shift = 4;
            }
            const __m256i three = _mm256_add_epi16(here, _mm256_add_epi16(here, here));
            const __m256i even = _mm256_srli_epi16(
                _mm256_add_epi16(_mm256_add_epi16(three, before), round_even), shift);
            const __m256i odd = _mm256_srli_epi16(
                _mm256_add_epi16(_mm256_add_epi16(three, after), round_odd), shift);
            // Lane by lane: even 0..7 with odd 0..7 are pixels 0..15, the high lane 16..31.
            return { _mm256_unpacklo_epi16(even, odd), _mm256_unpackhi_epi16(even, odd) };
        }
    }

    struct Channels {
        __m256i b;
        __m256i g;
        __m256i r;
    };

    // The table arithmetic in 16-bit lanes, exactly: with s = 2 x,
    //   (116130 x + 2^15) >> 16 = 2x + ((mulhi(s, -14942) + 1) >> 1)
    //   (91881 x + 2^15) >> 16 = x + ((mulhi(s, 26345) + 1) >> 1)
    // as floor((floor(2t) + 1) / 2) = floor(t + 1/2); and the green term, with -46802 as
    // 18734 - 65536, = ((-22554 x_b + 18734 x_r + 2^15) >> 16) - x_r.
    __attribute__((target("avx2"))) inline Channels colour16(__m256i y, __m256i cb, __m256i cr)
    {
        const __m256i centre = _mm256_set1_epi16(128);
        const __m256i one = _mm256_set1_epi16(1);
        const __m256i xb = _mm256_sub_epi16(cb, centre);
        const __m256i xr = _mm256_sub_epi16(cr, centre);
        const __m256i xb2 = _mm256_add_epi16(xb, xb);
        const __m256i xr2 = _mm256_add_epi16(xr, xr);
        const __m256i b_term = _mm256_add_epi16(xb2,
            _mm256_srai_epi16(
                _mm256_add_epi16(_mm256_mulhi_epi16(xb2,
                                     _mm256_set1_epi16(static_cast<short>(fix_1_772 - 2 * 65536))),
                    one),
                1));
        const __m256i r_term = _mm256_add_epi16(xr,
            _mm256_srai_epi16(
                _mm256_add_epi16(_mm256_mulhi_epi16(
                                     xr2, _mm256_set1_epi16(static_cast<short>(fix_1_402 - 65536))),
                    one),
                1));
        const __m256i weights
            = _mm256_set1_epi32(static_cast<int>(static_cast<unsigned>(65536 - fix_0_71414) << 16
                | static_cast<std::uint16_t>(-fix_0_34414)));
        const __m256i half = _mm256_set1_epi32(one_half);
        const __m256i low = _mm256_srai_epi32(
            _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(xb, xr), weights), half), 16);
        const __m256i high = _mm256_srai_epi32(
            _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(xb, xr), weights), half), 16);
        const __m256i g_term = _mm256_sub_epi16(_mm256_packs_epi32(low, high), xr);
        return { _mm256_add_epi16(y, b_term), _mm256_add_epi16(y, g_term),
            _mm256_add_epi16(y, r_term) };
    }

    template <bool Stream>
    __attribute__((target("avx2"))) inline void store(std::uint32_t* dst, __m256i pixels)
    {
        auto* to = reinterpret_cast<__m256i*>(dst);
        if constexpr (Stream)
            _mm256_stream_si256(to, pixels);
        else
            _mm256_storeu_si256(to, pixels);
    }

    // Pixels 0..31 of the row from x on; the rest of the row (fewer than 32 pixels) is done
    // plainly. Mirrored, source pixels x..x+7 become output pixels width-8-x..width-1-x, reversed.
    template <ChromaSampling Sampling, bool Stream>
    __attribute__((target("avx2"))) void row_avx2(
        const PlaneRows& rows, std::uint32_t* dst, int width, bool mirror)
    {
        const __m256i opaque = _mm256_set1_epi8(static_cast<char>(0xff));
        int x = 0;
        for (; x + 32 <= width; x += 32) {
            const Halves y = bytes_to_halves(avx2::load32(rows.y + x));
            const Halves cb = chroma32<Sampling>(rows.cb, rows.cb_far, x);
            const Halves cr = chroma32<Sampling>(rows.cr, rows.cr_far, x);
            const Channels a = colour16(y.a, cb.a, cr.a);
            const Channels b = colour16(y.b, cb.b, cr.b);
            // Saturated to bytes, back in pixel order 0..31.
            const __m256i blue = _mm256_packus_epi16(a.b, b.b);
            const __m256i green = _mm256_packus_epi16(a.g, b.g);
            const __m256i red = _mm256_packus_epi16(a.r, b.r);
            const __m256i bg_low = _mm256_unpacklo_epi8(blue, green); // 0..7 | 16..23
            const __m256i bg_high = _mm256_unpackhi_epi8(blue, green); // 8..15 | 24..31
            const __m256i ra_low = _mm256_unpacklo_epi8(red, opaque);
            const __m256i ra_high = _mm256_unpackhi_epi8(red, opaque);
            const __m256i p0 = _mm256_unpacklo_epi16(bg_low, ra_low); // 0..3 | 16..19
            const __m256i p1 = _mm256_unpackhi_epi16(bg_low, ra_low); // 4..7 | 20..23
            const __m256i p2 = _mm256_unpacklo_epi16(bg_high, ra_high); // 8..11 | 24..27
            const __m256i p3 = _mm256_unpackhi_epi16(bg_high, ra_high); // 12..15 | 28..31
            if (mirror) {
                // Pixels x..x+7 reversed are 7..4 then 3..0: the lanes swapped, each reversed.
                constexpr int reversed = _MM_SHUFFLE(0, 1, 2, 3);
                std::uint32_t* const end = dst + width - x;
                store<Stream>(end - 8,
                    _mm256_shuffle_epi32(_mm256_permute2x128_si256(p1, p0, 0x20), reversed));
                store<Stream>(end - 16,
                    _mm256_shuffle_epi32(_mm256_permute2x128_si256(p3, p2, 0x20), reversed));
                store<Stream>(end - 24,
                    _mm256_shuffle_epi32(_mm256_permute2x128_si256(p1, p0, 0x31), reversed));
                store<Stream>(end - 32,
                    _mm256_shuffle_epi32(_mm256_permute2x128_si256(p3, p2, 0x31), reversed));
            } else {
                store<Stream>(dst + x, _mm256_permute2x128_si256(p0, p1, 0x20));
                store<Stream>(dst + x + 8, _mm256_permute2x128_si256(p2, p3, 0x20));
                store<Stream>(dst + x + 16, _mm256_permute2x128_si256(p0, p1, 0x31));
                store<Stream>(dst + x + 24, _mm256_permute2x128_si256(p2, p3, 0x31));
            }
        }
        row_plain(rows, Sampling, dst, width, mirror, x, width);
    }

    template <ChromaSampling Sampling>
    void row_avx2_of(const PlaneRows& rows, std::uint32_t* dst, int width, bool mirror, bool stream)
    {
        if (stream)
            row_avx2<Sampling, true>(rows, dst, width, mirror);
        else
            row_avx2<Sampling, false>(rows, dst, width, mirror);
    }
#endif

}

void jpeg_row_to_rgb32(const PlaneRows& rows, ChromaSampling sampling, std::uint32_t* dst,
    int width, bool mirror, bool stream)
{
#ifdef VARNOLDE_X86
    if (avx2::has_avx2()) {
        switch (sampling) {
        case ChromaSampling::h1v1:
            row_avx2_of<ChromaSampling::h1v1>(rows, dst, width, mirror, stream);
            return;
        case ChromaSampling::h2v1:
            row_avx2_of<ChromaSampling::h2v1>(rows, dst, width, mirror, stream);
            return;
        case ChromaSampling::h2v2:
            row_avx2_of<ChromaSampling::h2v2>(rows, dst, width, mirror, stream);
            return;
        }
    }
#endif
    (void)stream;
    row_plain(rows, sampling, dst, width, mirror, 0, width);
}

}
