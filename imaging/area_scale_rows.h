#pragma once

// The shown rows of AreaScale made from the sums of the frame rows under them, by the taps across:
// a plain form and AVX2 forms that give the same pixels.

#include "imaging/area_scale.h"

#include <cstddef>
#include <cstdint>

namespace varnolde::area_rows {

// The rounded division of a shown pixel's sums by its area: by a multiplication and a shift
// where `factor` is set, else in doubles.
struct Division {
    std::uint32_t rounding;
    std::uint32_t factor;
    double reciprocal;
};

void narrow_row_plain(const std::uint16_t* sums, const AreaScale::Taps& by, std::uint32_t* out,
    int width, Division d);

#if defined(__x86_64__) || defined(__i386__)
// Callers check avx2::has_avx2() first. `sums` reach `by.taps` pixels past the frame's width.
void narrow_row_avx2(const std::uint16_t* sums, const AreaScale::Taps& by, std::uint32_t* out,
    int width, Division d);
// The sums and the rounding fit in signed 32 bits.
void wide_row_avx2(const std::uint32_t* sums, const AreaScale::Taps& by, std::uint32_t* out,
    int width, Division d);
#endif

// A shown row at half the frame's size each way: each shown pixel the rounded mean of the 2 by 2
// frame pixels under it, from the frame's two rows `upper` and `lower` (RGB32 bytes); the fourth
// bytes 255.
void half_row_plain(
    const std::uint8_t* upper, const std::uint8_t* lower, std::uint32_t* out, int width);

// Two shown rows at two thirds of the frame's size each way, from the frame's three rows under
// them: the shown pixels take the frame pixels under them by weights 2 and 1 each way (the first
// shown row of a pair rows 2 1 0 and columns 2 1 0, the second 0 1 2), rounded and divided by 9.
// `width` is the shown width, an even number.
void thirds_rows_plain(
    const std::uint8_t* const rows[3], std::uint32_t* upper, std::uint32_t* lower, int width);

// The same, by the AVX2 forms where the machine has them.
void half_row(const std::uint8_t* upper, const std::uint8_t* lower, std::uint32_t* out, int width);
void thirds_rows(
    const std::uint8_t* const rows[3], std::uint32_t* upper, std::uint32_t* lower, int width);

// One frame row into the sums of a shown row in 1/128 of a level, its weight in 1/32768 of the
// shown row: each sum gains the rounded (byte << 7) weight / 32768 (the first row sets them).
void add_fine_plain(std::int16_t* sums, const std::uint8_t* bytes, std::size_t count,
    std::int16_t weight, bool first);

#if defined(__x86_64__) || defined(__i386__)
void half_row_avx2(
    const std::uint8_t* upper, const std::uint8_t* lower, std::uint32_t* out, int width);
void add_fine_avx2(std::int16_t* sums, const std::uint8_t* bytes, std::size_t count,
    std::int16_t weight, bool first);
void thirds_rows_avx2(
    const std::uint8_t* const rows[3], std::uint32_t* upper, std::uint32_t* lower, int width);
#endif

// Shown pixels under which any frame pixel is marked take the marks' colour.
void keep_marked(
    const std::uint8_t* marks, const AreaScale::Axis& across, std::uint32_t* out, int width);

}
