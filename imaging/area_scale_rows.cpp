/*
 * Turns the sums or raw bytes of frame rows into shown RGB32 rows, each step in a plain form and,
 * on x86 builds, an AVX2 form meant to give the same values. The taps built from an axis carry the
 * weights across; the narrow and wide row makers apply them to 16-bit or 32-bit sums and divide by
 * the area in one rounding. Halves and two thirds skip the taps and go straight from two or three
 * frame rows to shown rows. Fine sums are accumulated one frame row at a time before a narrow row
 * is made of them, and marks are laid over a shown row after it is written.
 */
#include "imaging/area_scale_rows.h"

#include "imaging/avx2_bytes.h"
#include "imaging/focus_aids.h"

#include <algorithm>

namespace varnolde {

// Only the first column of each shown pixel is kept, so the axis must list a shown pixel's columns
// consecutively and give each at least one. Weights are narrowed to 16 bits with sign, so each
// must be at most 32767.
AreaScale::Taps::Taps(const Axis& axis, int shown)
{
    for (int o = 0; o < shown; ++o)
        taps = std::max(taps, axis.begins[std::size_t(o) + 1] - axis.begins[std::size_t(o)]);
    // The vector form consumes taps two at a time, so an odd maximum gets one more tap; three
    // columns at most give four taps. A pixel with fewer columns keeps weight 0 in its spare taps,
    // but the sums there are still read, so the row of sums must be readable past the frame's last
    // column.
    taps += taps % 2;
    const std::size_t pairs = (std::size_t(shown) + 1) / 2;
    // Sized to whole pairs, so that the vector form may read the start of pixel o + 1 even when o
    // is the last shown pixel of an odd width.
    starts.assign(2 * pairs, 0);
    weights.assign(pairs * std::size_t(taps / 2) * 16, 0);
    for (int o = 0; o < shown; ++o) {
        const int begin = axis.begins[std::size_t(o)];
        starts[std::size_t(o)] = axis.columns[std::size_t(begin)];
        for (int k = begin; k < axis.begins[std::size_t(o) + 1]; ++k) {
            const int t = k - begin;
            // The same place as weight(o, t) computes, and the two must change together. With 4
            // taps, pixel 3 and tap 2: pair 1 starts at step 2, the second tap pair makes it step
            // 3, the odd pixel takes the upper eight of that step's sixteen, so the index is (3 x
            // 2 + 1) x 8 + 0 = 56.
            const std::size_t at
                = ((std::size_t(o / 2) * std::size_t(taps / 2) + std::size_t(t / 2)) * 2
                      + std::size_t(o % 2))
                    * 8
                + std::size_t(t % 2);
            // Tap t's weight goes to every second slot and its partner's between them, giving w0
            // w1 four times: the order in which a multiply-add meets the interleaved channels.
            for (std::size_t c = 0; c < 4; ++c)
                weights[at + 2 * c] = std::int16_t(axis.weights[std::size_t(k)]);
        }
    }
    // An odd last pixel's partner in the pair reads where it does, by weights 0.
    if (shown % 2 != 0)
        starts[std::size_t(shown)] = starts[std::size_t(shown) - 1];
}

namespace area_rows {

    // A shown row from the 16-bit sums of the frame rows under it, by the taps across: the
    // plain form, which the vector form below gives the same values as.
    void narrow_row_plain(const std::uint16_t* sums, const AreaScale::Taps& by, std::uint32_t* out,
        int width, Division d)
    {
        // All taps are walked for each shown pixel, the padded ones included; they add nothing
        // because their weight is 0.
        for (int o = 0; o < width; ++o) {
            std::uint32_t pixel[4] = {};
            const std::uint16_t* s = sums + 4 * std::size_t(by.starts[std::size_t(o)]);
            for (int t = 0; t < by.taps; ++t) {
                const auto w = std::uint32_t(by.weight(o, t));
                for (int c = 0; c < 4; ++c)
                    pixel[c] += w * s[4 * t + c];
            }
            std::uint32_t value = 0xff000000u;
            // The rounding term is added once, before the only division, and both ways then
            // truncate. The factor stands for 2^24 over the area: with a sum that averages at most
            // 255 the product stays below 2^32, where a larger one would wrap. A factor of 0
            // selects the multiplication in doubles, for areas whose product would not be exact
            // enough or would not fit.
            for (int c = 0; c < 3; ++c)
                value |= (d.factor ? (pixel[c] + d.rounding) * d.factor >> 24
                                   : std::uint32_t(double(pixel[c] + d.rounding) * d.reciprocal))
                    << (8 * c);
            out[o] = value;
        }
    }

#ifdef VARNOLDE_X86
    namespace {

        // Constants of one row, spread over whole vectors once so that the pixel loops don't
        // rebuild them.
        struct NarrowVectors {
            __m256i interleave;
            __m256i rounding;
            __m256i factor;
            __m256d reciprocal;
        };

        // Shown pixels o and o + 1, one per 128-bit half, each channel's weighted sum divided by
        // the area. Two taps per step: a tap pair's two frame pixels (eight 16-bit sums side by
        // side) are interleaved channel by channel, so that one multiply-add gives each channel's
        // sum of both.
        template <int Steps>
        __attribute__((target("avx2"), always_inline)) inline __m256i narrow_pair(
            const std::uint16_t* sums, const AreaScale::Taps& by, int o, const NarrowVectors& v,
            bool multiply)
        {
            // A step count known at compile time lets the loop below be unrolled; 0 takes it from
            // the taps. A nonzero count must equal half of by.taps, since the weights' offset is
            // computed from it too.
            const int steps = Steps > 0 ? Steps : by.taps / 2;
            const std::uint16_t* a = sums + 4 * std::size_t(by.starts[std::size_t(o)]);
            const std::uint16_t* b = sums + 4 * std::size_t(by.starts[std::size_t(o) + 1]);
            const std::int16_t* weights
                = by.weights.data() + std::size_t(o / 2) * 16 * std::size_t(steps);
            // Starting from the rounding term saves an addition after the loop.
            __m256i sum = v.rounding;
            for (int j = 0; j < steps; ++j) {
                const __m256i pair = _mm256_inserti128_si256(
                    _mm256_castsi128_si256(
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 8 * j))),
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 8 * j)), 1);
                // The multiply-add reads both sides as signed 16-bit numbers, so a sum above 32767
                // would count as negative; this is why narrow sums must stay within 15 bits.
                sum = _mm256_add_epi32(sum,
                    _mm256_madd_epi16(_mm256_shuffle_epi8(pair, v.interleave),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights + 16 * j))));
            }
            // The low 32 bits of the product are kept, just as in the plain form's unsigned
            // multiplication.
            if (multiply)
                return _mm256_srli_epi32(_mm256_mullo_epi32(sum, v.factor), 24);
            // Four 32-bit sums fill a vector of doubles, so each half is converted on its own. The
            // conversion in is signed, which needs sums below 2^31; the one out truncates like the
            // plain form's cast.
            const __m128i low = _mm256_cvttpd_epi32(
                _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(sum)), v.reciprocal));
            const __m128i high = _mm256_cvttpd_epi32(
                _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(sum, 1)), v.reciprocal));
            return _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
        }

        // Shown pixels o to o + 3 as RGB32: the two pairs' halves hold pixels 0 and 2, then 1
        // and 3.
        template <int Steps>
        __attribute__((target("avx2"), always_inline)) inline __m128i narrow_four(
            const std::uint16_t* sums, const AreaScale::Taps& by, int o, int width,
            const NarrowVectors& v, bool multiply)
        {
            const __m256i first = narrow_pair<Steps>(sums, by, o, v, multiply);
            // With one or two pixels left there is no second pair in the taps, so zeros stand in
            // rather than reading starts and weights past their end.
            const __m256i second = o + 2 < width ? narrow_pair<Steps>(sums, by, o + 2, v, multiply)
                                                 : _mm256_setzero_si256();
            // Packing works within each 128-bit half and leaves pixels 0 2 in the low half and 1 3
            // in the high one, as 32-bit elements 0, 1 and 4, 5.
            const __m256i bytes
                = _mm256_packus_epi16(_mm256_packus_epi32(first, second), _mm256_setzero_si256());
            // Taking elements 0, 4, 1, 5 puts the pixels in order 0 1 2 3; the alpha byte is then
            // set whatever the sums gave for it.
            return _mm_or_si128(_mm256_castsi256_si128(_mm256_permutevar8x32_epi32(
                                    bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 3, 6, 7))),
                _mm_set1_epi32(int(0xff000000u)));
        }

        // Built for one or two steps, the scales a little below 1 and down to a third, and any.
        template <int Steps>
        __attribute__((target("avx2"))) void narrow_row_steps(const std::uint16_t* sums,
            const AreaScale::Taps& by, std::uint32_t* out, int width, Division d)
        {
            const NarrowVectors v { _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7,
                                        14, 15, 0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14,
                                        15),
                _mm256_set1_epi32(int(d.rounding)), _mm256_set1_epi32(int(d.factor)),
                _mm256_set1_pd(d.reciprocal) };
            const bool multiply = d.factor != 0;
            int o = 0;
            for (; o + 4 <= width; o += 4)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o),
                    narrow_four<Steps>(sums, by, o, width, v, multiply));
            // The last one to three pixels go through a buffer, so that nothing is written past
            // the shown row's end: a width of 10 takes two full steps and copies two pixels from
            // here.
            if (o < width) {
                alignas(16) std::uint32_t last[4];
                _mm_store_si128(reinterpret_cast<__m128i*>(last),
                    narrow_four<Steps>(sums, by, o, width, v, multiply));
                std::copy(last, last + (width - o), out + o);
            }
        }

        // The same from 32-bit sums, one tap at a time: each 128-bit half one shown pixel's four
        // channels, its weight taken from the 16-bit pairs of the taps' layout.
        __attribute__((target("avx2"), always_inline)) inline __m256i wide_pair(
            const std::uint32_t* sums, const AreaScale::Taps& by, int o, const NarrowVectors& v,
            bool multiply)
        {
            const int steps = by.taps / 2;
            const std::uint32_t* a = sums + 4 * std::size_t(by.starts[std::size_t(o)]);
            const std::uint32_t* b = sums + 4 * std::size_t(by.starts[std::size_t(o) + 1]);
            const std::int16_t* weights
                = by.weights.data() + std::size_t(o / 2) * 16 * std::size_t(steps);
            const __m256i low_word = _mm256_set1_epi32(0xffff);
            __m256i sum = v.rounding;
            for (int t = 0; t < by.taps; ++t) {
                const __m256i pixels = _mm256_inserti128_si256(
                    _mm256_castsi128_si256(
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 4 * t))),
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 4 * t)), 1);
                // Two successive taps share the same sixteen weights: the even tap's are the low
                // 16 bits of each 32-bit element and the odd tap's the high 16, so one load serves
                // both by a mask or a shift.
                const __m256i pairs
                    = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights + 16 * (t / 2)));
                const __m256i w
                    = t % 2 ? _mm256_srli_epi32(pairs, 16) : _mm256_and_si256(pairs, low_word);
                // These sums may exceed 16 bits, which rules out the multiply-add of the narrow
                // form; the full 32-bit multiplication keeps the low half of each product, so the
                // weighted total must still fit in 32 bits, and below 2^31 where it is divided in
                // doubles.
                sum = _mm256_add_epi32(sum, _mm256_mullo_epi32(pixels, w));
            }
            if (multiply)
                return _mm256_srli_epi32(_mm256_mullo_epi32(sum, v.factor), 24);
            const __m128i low = _mm256_cvttpd_epi32(
                _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(sum)), v.reciprocal));
            const __m128i high = _mm256_cvttpd_epi32(
                _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(sum, 1)), v.reciprocal));
            return _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
        }

    }

    __attribute__((target("avx2"))) void wide_row_avx2(const std::uint32_t* sums,
        const AreaScale::Taps& by, std::uint32_t* out, int width, Division d)
    {
        // The interleaving pattern is left at zero because wide_pair takes one tap at a time and
        // doesn't shuffle.
        const NarrowVectors v { _mm256_setzero_si256(), _mm256_set1_epi32(int(d.rounding)),
            _mm256_set1_epi32(int(d.factor)), _mm256_set1_pd(d.reciprocal) };
        const bool multiply = d.factor != 0;
        for (int o = 0; o < width; o += 4) {
            const __m256i first = wide_pair(sums, by, o, v, multiply);
            const __m256i second
                = o + 2 < width ? wide_pair(sums, by, o + 2, v, multiply) : _mm256_setzero_si256();
            const __m256i bytes
                = _mm256_packus_epi16(_mm256_packus_epi32(first, second), _mm256_setzero_si256());
            // Every step goes through the buffer, so full and partial steps share one path and the
            // last copies only the pixels that remain.
            alignas(16) std::uint32_t four[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(four),
                _mm_or_si128(_mm256_castsi256_si128(_mm256_permutevar8x32_epi32(
                                 bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 3, 6, 7))),
                    _mm_set1_epi32(int(0xff000000u))));
            std::copy(four, four + std::min(4, width - o), out + o);
        }
    }

    void narrow_row_avx2(const std::uint16_t* sums, const AreaScale::Taps& by, std::uint32_t* out,
        int width, Division d)
    {
        // Two taps are one step and four are two; other counts use the form that reads its step
        // count at run time. The processor isn't checked here, so the caller must know that AVX2
        // is there.
        if (by.taps == 2)
            narrow_row_steps<1>(sums, by, out, width, d);
        else if (by.taps == 4)
            narrow_row_steps<2>(sums, by, out, width, d);
        else
            narrow_row_steps<0>(sums, by, out, width, d);
    }
#endif

    void half_row_plain(
        const std::uint8_t* upper, const std::uint8_t* lower, std::uint32_t* out, int width)
    {
        // Each shown pixel reads two neighbouring pixels of both rows, so each row must hold 2 x
        // width pixels. Adding 2 before the shift rounds to nearest with ties upwards: 10, 10, 11
        // and 11 sum to 42, and 44 >> 2 is 11.
        for (int o = 0; o < width; ++o) {
            const std::uint8_t* a = upper + 8 * std::size_t(o);
            const std::uint8_t* b = lower + 8 * std::size_t(o);
            std::uint32_t value = 0xff000000u;
            for (int c = 0; c < 3; ++c)
                value |= std::uint32_t((a[c] + a[c + 4] + b[c] + b[c + 4] + 2) >> 2) << (8 * c);
            out[o] = value;
        }
    }

    void thirds_rows_plain(
        const std::uint8_t* const rows[3], std::uint32_t* upper, std::uint32_t* lower, int width)
    {
        // Three frame columns make two shown pixels and both are written at each step, so the
        // width must be even.
        for (int o = 0; o < width; o += 2) {
            const std::size_t at = 4 * std::size_t(o / 2) * 3;
            std::uint32_t first[2] = { 0xff000000u, 0xff000000u };
            std::uint32_t second[2] = { 0xff000000u, 0xff000000u };
            for (int c = 0; c < 3; ++c) {
                // The frame's three columns, each the sum of its rows by 2 1 0 and by 0 1 2.
                int top[3];
                int bottom[3];
                for (int x = 0; x < 3; ++x) {
                    const std::size_t i = at + 4 * std::size_t(x) + std::size_t(c);
                    // A shown pixel covers one and a half frame pixels each way, hence weights 2
                    // and 1 with the middle row and column shared between neighbours, and an area
                    // of 3 x 3 = 9.
                    top[x] = 2 * rows[0][i] + rows[1][i];
                    bottom[x] = rows[1][i] + 2 * rows[2][i];
                }
                // Adding 4 before dividing by 9 rounds to the nearest value, and no ties can occur
                // because 9 is odd. With 100 all along the first row and 130 along the second,
                // each column's top is 330 and the result (660 + 330 + 4) / 9 is 110.
                first[0] |= std::uint32_t((2 * top[0] + top[1] + 4) / 9) << (8 * c);
                first[1] |= std::uint32_t((top[1] + 2 * top[2] + 4) / 9) << (8 * c);
                second[0] |= std::uint32_t((2 * bottom[0] + bottom[1] + 4) / 9) << (8 * c);
                second[1] |= std::uint32_t((bottom[1] + 2 * bottom[2] + 4) / 9) << (8 * c);
            }
            upper[o] = first[0];
            upper[o + 1] = first[1];
            lower[o] = second[0];
            lower[o + 1] = second[1];
        }
    }

    void add_fine_plain(std::int16_t* sums, const std::uint8_t* bytes, std::size_t count,
        std::int16_t weight, bool first)
    {
        // The first row of a shown row overwrites the sums, so they needn't be cleared beforehand;
        // later rows add to them.
        for (std::size_t i = 0; i < count; ++i) {
            // A level is 128 units and the weight is in 1/32768, rounded to the nearest unit: byte
            // 200 at weight 16384 gives (25600 x 16384 + 16384) >> 15 = 12800, which is 100
            // levels. A full 255 is 32640, so weights that total one shown row leave 127 units
            // below the 16-bit limit for the rows' rounding.
            const auto part = std::int16_t(((std::int32_t(bytes[i]) << 7) * weight + 0x4000) >> 15);
            sums[i] = first ? part : std::int16_t(sums[i] + part);
        }
    }

#ifdef VARNOLDE_X86
    namespace {

        // Eight frame pixels' channels added pixel pair by pixel pair: within each 128-bit half,
        // the bytes of neighbouring pixels' channels side by side, added by a multiply-add by ones.
        __attribute__((target("avx2"), always_inline)) inline __m256i pairs(const std::uint8_t* row)
        {
            const __m256i together = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14,
                11, 15, 0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
            return _mm256_maddubs_epi16(
                _mm256_shuffle_epi8(avx2::load32(row), together), _mm256_set1_epi8(1));
        }

    }

    // Eight shown pixels a step from sixteen frame pixels of each row: the rows' pixel pairs
    // added, rounded and divided by 4.
    __attribute__((target("avx2"))) void half_row_avx2(
        const std::uint8_t* upper, const std::uint8_t* lower, std::uint32_t* out, int width)
    {
        // Four bytes and the rounding reach at most 1022, so 16-bit elements hold every sum here.
        const __m256i two = _mm256_set1_epi16(2);
        const __m256i alpha = _mm256_set1_epi32(int(0xff000000u));
        int o = 0;
        for (; o + 8 <= width; o += 8) {
            const std::uint8_t* a = upper + 8 * std::size_t(o);
            const std::uint8_t* b = lower + 8 * std::size_t(o);
            // Shown pixels 0 1 | 2 3, then 4 5 | 6 7.
            const __m256i first
                = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(pairs(a), pairs(b)), two), 2);
            const __m256i second = _mm256_srli_epi16(
                _mm256_add_epi16(_mm256_add_epi16(pairs(a + 32), pairs(b + 32)), two), 2);
            // The pack works by halves and leaves pixels 0 1 4 5 | 2 3 6 7; swapping the two
            // middle 64-bit quarters restores their order.
            const __m256i bytes = _mm256_permute4x64_epi64(
                _mm256_packus_epi16(first, second), _MM_SHUFFLE(3, 1, 2, 0));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + o), _mm256_or_si256(bytes, alpha));
        }
        // The remaining zero to seven pixels are made by the plain form, which does nothing for a
        // width of 0.
        half_row_plain(upper + 8 * std::size_t(o), lower + 8 * std::size_t(o), out + o, width - o);
    }

    namespace {

        // Four shown pixels' sums across (2 1 0 and 0 1 2 of each three frame pixels) from six
        // frame pixels of a row: three to each 128-bit half, their channels' bytes paired by
        // shown pixel and weighed by one multiply-add. Reads 16 bytes from each half's start.
        __attribute__((target("avx2"), always_inline)) inline __m256i across_four(
            const std::uint8_t* row)
        {
            // The second load starts at byte 12, the fourth pixel, so each half begins with its
            // own three pixels and the fourth pixel in it is ignored.
            const __m256i pixels = _mm256_inserti128_si256(
                _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row))),
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 12)), 1);
            // The middle pixel of each three is used twice: paired with the first for weights 2 1,
            // and with the third for 1 2.
            const __m256i paired = _mm256_shuffle_epi8(pixels,
                _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 4, 8, 5, 9, 6, 10, 7, 11, 0, 4, 1, 5, 2, 6,
                    3, 7, 4, 8, 5, 9, 6, 10, 7, 11));
            return _mm256_maddubs_epi16(paired,
                _mm256_setr_epi8(2, 1, 2, 1, 2, 1, 2, 1, 1, 2, 1, 2, 1, 2, 1, 2, 2, 1, 2, 1, 2, 1,
                    2, 1, 1, 2, 1, 2, 1, 2, 1, 2));
        }

        // 2 outer + middle, rounded and divided by 9 as (s + 4) 7282 >> 16, exact for sums up to
        // 9 x 255.
        __attribute__((target("avx2"), always_inline)) inline __m256i ninths(
            __m256i outer, __m256i middle)
        {
            // 7282 x 9 is 65538, a little over 2^16, so the quotient comes out too large by less
            // than 0.008 for sums up to 2299, far less than the 1/9 that could push it to the next
            // whole number. The top case gives 2299 x 7282 >> 16 = 255.
            return _mm256_mulhi_epu16(
                _mm256_add_epi16(
                    _mm256_add_epi16(_mm256_slli_epi16(outer, 1), middle), _mm256_set1_epi16(4)),
                _mm256_set1_epi16(7282));
        }

        // Eight shown pixels as bytes from the two fours' divided sums (pixels 0 1 | 2 3 and
        // 4 5 | 6 7): the pack leaves them 0 1 4 5 | 2 3 6 7.
        __attribute__((target("avx2"), always_inline)) inline void put_eight(
            std::uint32_t* out, __m256i low, __m256i high)
        {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                _mm256_or_si256(_mm256_permute4x64_epi64(_mm256_packus_epi16(low, high), 0xd8),
                    _mm256_set1_epi32(int(0xff000000u))));
        }

    }

    // Eight shown pixels of both rows a step, from twelve frame pixels of each of the three rows:
    // the sums across first, then down. A step reads 4 bytes past its twelve pixels, so the last
    // step is left to the plain form.
    __attribute__((target("avx2"))) void thirds_rows_avx2(
        const std::uint8_t* const rows[3], std::uint32_t* upper, std::uint32_t* lower, int width)
    {
        int o = 0;
        // The strict comparison always leaves some pixels over: at a width of 16 one step runs and
        // the plain form makes the other eight. Since the width is even, at least three frame
        // pixels follow a step, which covers the 4 bytes it reads beyond its own.
        for (; o + 8 < width; o += 8) {
            const std::size_t at = 4 * std::size_t(o / 2) * 3;
            const __m256i first_low = across_four(rows[0] + at);
            const __m256i first_high = across_four(rows[0] + at + 24);
            // The middle row's sums across serve both shown rows, so they are computed once.
            const __m256i middle_low = across_four(rows[1] + at);
            const __m256i middle_high = across_four(rows[1] + at + 24);
            const __m256i last_low = across_four(rows[2] + at);
            const __m256i last_high = across_four(rows[2] + at + 24);
            // Nothing is rounded until this division by 9, so summing across before down gives the
            // same values as the plain form's opposite order.
            put_eight(upper + o, ninths(first_low, middle_low), ninths(first_high, middle_high));
            put_eight(lower + o, ninths(last_low, middle_low), ninths(last_high, middle_high));
        }
        // Six bytes per shown pixel, as three 4-byte frame pixels make two of them; o is a
        // multiple of 8, so the rest starts on a whole group of three.
        const std::size_t at = 4 * std::size_t(o / 2) * 3;
        const std::uint8_t* const rest[3] = { rows[0] + at, rows[1] + at, rows[2] + at };
        thirds_rows_plain(rest, upper + o, lower + o, width - o);
    }

    __attribute__((target("avx2"))) void add_fine_avx2(std::int16_t* sums,
        const std::uint8_t* bytes, std::size_t count, std::int16_t weight, bool first)
    {
        const __m256i w = _mm256_set1_epi16(weight);
        std::size_t i = 0;
        for (; i + 16 <= count; i += 16) {
            // A byte shifted by 7 is at most 32640 and stays positive as a signed 16-bit number.
            // The rounding high multiplication computes (a x b + 0x4000) >> 15, the same as the
            // plain form.
            const __m256i part = _mm256_mulhrs_epi16(
                _mm256_slli_epi16(_mm256_cvtepu8_epi16(
                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i))),
                    7),
                w);
            auto* at = reinterpret_cast<__m256i*>(sums + i);
            _mm256_storeu_si256(at, first ? part : _mm256_add_epi16(_mm256_loadu_si256(at), part));
        }
        // The count is in bytes, not pixels; up to 15 are left, and they take the same `first` so
        // that they are overwritten or added to like the others.
        add_fine_plain(sums + i, bytes + i, count - i, weight, first);
    }
#endif

    void half_row(
        const std::uint8_t* upper, const std::uint8_t* lower, std::uint32_t* out, int width)
    {
#ifdef VARNOLDE_X86
        // The processor is asked at run time, so one x86 build serves machines with and without
        // AVX2; other builds go straight to the plain form.
        if (avx2::has_avx2()) {
            half_row_avx2(upper, lower, out, width);
            return;
        }
#endif
        half_row_plain(upper, lower, out, width);
    }

    void thirds_rows(
        const std::uint8_t* const rows[3], std::uint32_t* upper, std::uint32_t* lower, int width)
    {
#ifdef VARNOLDE_X86
        if (avx2::has_avx2()) {
            thirds_rows_avx2(rows, upper, lower, width);
            return;
        }
#endif
        thirds_rows_plain(rows, upper, lower, width);
    }

    // Shown pixels under which any frame pixel is marked take the marks' colour.
    void keep_marked(
        const std::uint8_t* marks, const AreaScale::Axis& across, std::uint32_t* out, int width)
    {
        // Must run after the shown row is written, since it replaces finished pixels. A marked
        // frame column that lies in two shown pixels is listed under both and colours both,
        // however small its weight.
        for (int o = 0; o < width; ++o) {
            for (int k = across.begins[std::size_t(o)]; k < across.begins[std::size_t(o) + 1];
                 ++k) {
                if (marks[across.columns[std::size_t(k)]]) {
                    out[o] = peaking_colour;
                    // One mark is enough, so the pixel's other columns needn't be looked at.
                    break;
                }
            }
        }
    }

}

}
