#pragma once

// Small AVX2 helpers shared by the display image's sweep, focus peaking and the JPEG decoder's
// mirrored rows. Callers check for AVX2 at run time (has_avx2) before calling the others, and for
// AVX-512 (has_avx512) before the wider forms some sweeps have.

#include <atomic>

namespace varnolde::simd {

// The widest vectors the sweeps may use, in bits (0: plain code only), below what the machine
// runs: tests lower it to check the narrower forms on a machine that has the wider ones.
inline std::atomic<int>& widest_allowed()
{
    static std::atomic<int> bits { 512 };
    return bits;
}

}

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include <algorithm>
#define VARNOLDE_X86 1

namespace varnolde::avx2 {

inline bool has_avx2()
{
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported && simd::widest_allowed().load(std::memory_order_relaxed) >= 256;
}

// AVX-512 with byte and word operations and the 256-bit forms (AVX-512BW and VL), with AVX2.
inline bool has_avx512()
{
    static const bool supported = __builtin_cpu_supports("avx2")
        && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")
        && __builtin_cpu_supports("avx512vl");
    return supported && simd::widest_allowed().load(std::memory_order_relaxed) >= 512;
}

__attribute__((target("avx2"))) inline __m256i load32(const void* p)
{
    return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}

// Byte by byte, the largest of three less the smallest.
__attribute__((target("avx2"))) inline __m256i range3(__m256i a, __m256i b, __m256i c)
{
    return _mm256_sub_epi8(
        _mm256_max_epu8(_mm256_max_epu8(a, b), c), _mm256_min_epu8(_mm256_min_epu8(a, b), c));
}

// The largest of the 32 bytes.
__attribute__((target("avx2"))) inline int largest_byte(__m256i bytes)
{
    __m128i m = _mm_max_epu8(_mm256_castsi256_si128(bytes), _mm256_extracti128_si256(bytes, 1));
    m = _mm_max_epu8(m, _mm_srli_si128(m, 8));
    m = _mm_max_epu8(m, _mm_srli_si128(m, 4));
    m = _mm_max_epu8(m, _mm_srli_si128(m, 2));
    m = _mm_max_epu8(m, _mm_srli_si128(m, 1));
    return _mm_cvtsi128_si32(m) & 0xff;
}

// The largest of the four bytes of 32-bit lane `lane` (0 to 7).
__attribute__((target("avx2"))) inline int largest_byte_of_lane(__m256i bytes, int lane)
{
    const auto word = static_cast<unsigned>(
        _mm256_cvtsi256_si32(_mm256_permutevar8x32_epi32(bytes, _mm256_set1_epi32(lane))));
    const unsigned low = std::max(word & 0xffu, (word >> 8) & 0xffu);
    const unsigned high = std::max((word >> 16) & 0xffu, word >> 24);
    return static_cast<int>(std::max(low, high));
}

// Each of eight 32-bit pixels' right neighbour among them, the last pixel its own (the end of a
// row).
__attribute__((target("avx2"))) inline __m256i right_neighbours(__m256i pixels)
{
    return _mm256_permutevar8x32_epi32(pixels, _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 7));
}

// Focus peaking's gathering of one step's contrasts (pixels x..x+7 of a row) into `level` (a
// PeakingLevel): the largest of the current segment so far, the sampled pixel's when this step
// holds it (`sample_step`, at `sample_lane`), and the segment's largest handed over at its end.
template <typename Level>
__attribute__((target("avx2"))) inline void gather_step(Level& level, __m256i& segment,
    __m256i contrast, int x, int segment_pixels, int sample_step, int sample_lane)
{
    segment = _mm256_max_epu8(segment, contrast);
    if (x % segment_pixels == sample_step)
        level.add_sample(largest_byte_of_lane(contrast, sample_lane));
    if ((x + 8) % segment_pixels == 0) {
        level.add_segment(largest_byte(segment));
        segment = _mm256_setzero_si256();
    }
}

}
#endif
