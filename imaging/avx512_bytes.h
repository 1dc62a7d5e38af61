#pragma once

// Small AVX-512 helpers shared by the peaking sweeps' sixteen-pixel steps. Callers check for
// AVX-512 at run time (avx2::has_avx512, has_avx512_vbmi) before calling the others.

#include "imaging/avx2_bytes.h"

#ifdef VARNOLDE_X86

#define VARNOLDE_AVX512_TARGET __attribute__((target("avx2,avx512f,avx512bw,avx512vl")))

namespace varnolde::avx512 {

// AVX-512 with the byte permutes (VBMI) as well.
inline bool has_avx512_vbmi()
{
    static const bool supported = __builtin_cpu_supports("avx512vbmi");
    return supported && avx2::has_avx512();
}

// Byte by byte, the largest of three less the smallest.
VARNOLDE_AVX512_TARGET inline __m512i range3(__m512i a, __m512i b, __m512i c)
{
    return _mm512_sub_epi8(
        _mm512_max_epu8(_mm512_max_epu8(a, b), c), _mm512_min_epu8(_mm512_min_epu8(a, b), c));
}

// The largest of the 64 bytes. (The zero-masked forms: GCC 12 warns of the plain forms' undefined
// starting vector.)
VARNOLDE_AVX512_TARGET inline int largest_byte(__m512i bytes)
{
    return avx2::largest_byte(_mm256_max_epu8(_mm512_maskz_extracti64x4_epi64(0xf, bytes, 0),
        _mm512_maskz_extracti64x4_epi64(0xf, bytes, 1)));
}

// The largest of the four bytes of 32-bit lane `lane` (0 to 15).
VARNOLDE_AVX512_TARGET inline int largest_byte_of_lane(__m512i bytes, int lane)
{
    const __m512i moved = _mm512_maskz_permutexvar_epi32(1, _mm512_set1_epi32(lane), bytes);
    return avx2::largest_byte_of_lane(_mm512_maskz_extracti64x4_epi64(0xf, moved, 0), 0);
}

// Focus peaking's gathering of one step's contrasts (pixels x..x+15 of a row of `width`) into
// `level` (a PeakingLevel), as avx2::gather_step does for eight: the largest of the current
// segment so far, the sampled pixel's when this step holds it (and the row does), and the
// segment's largest handed over at its end or the row's.
template <typename Level>
VARNOLDE_AVX512_TARGET inline void gather_step(Level& level, __m512i& segment, __m512i contrast,
    int x, int width, int segment_pixels, int sample_step, int sample_lane)
{
    segment = _mm512_max_epu8(segment, contrast);
    if (x % segment_pixels == sample_step && x + sample_lane < width)
        level.add_sample(largest_byte_of_lane(contrast, sample_lane));
    if ((x + 16) % segment_pixels == 0 || x + 16 >= width) {
        level.add_segment(largest_byte(segment));
        segment = _mm512_setzero_si512();
    }
}

}

#endif
