#pragma once

#include <cstdint>

namespace varnolde {

// How a JPEG's two chroma planes are sampled against its luma: each chroma sample covers one
// pixel (4:4:4), two pixels side by side (4:2:2, as webcams send), or two by two (4:2:0).
enum class ChromaSampling { h1v1, h2v1, h2v2 };

// The planes' rows that make one row of pixels. Chroma rows hold `(width + 1) / 2` samples when
// sampled two across (`width` otherwise), and one more readable sample on each side, a copy of the
// sample at that edge. For 4:2:0, `cb`/`cr` are the chroma rows nearest the pixel row and
// `cb_far`/`cr_far` the next nearest (the row above for an even pixel row, below for an odd
// one; the nearest itself at the picture's top and bottom edge).
struct PlaneRows {
    const std::uint8_t* y;
    const std::uint8_t* cb;
    const std::uint8_t* cr;
    const std::uint8_t* cb_far = nullptr;
    const std::uint8_t* cr_far = nullptr;
};

// Writes one row of `width` Format_RGB32 pixels from the planes, mirrored left to right when
// asked: the chroma upsampled with libjpeg-turbo's "fancy" filters (3/4 of the nearer sample and
// 1/4 of the next, in each direction, with its rounding) and converted with its fixed-point
// YCbCr tables, so the pixels are exactly those libjpeg-turbo gives for the frame. With `stream`
// the row is written past the caches (`dst` 32-byte aligned, `width` a multiple of 8); the caller
// fences before handing the image over. AVX2 where the machine has it.
void jpeg_row_to_rgb32(const PlaneRows& rows, ChromaSampling sampling, std::uint32_t* dst,
    int width, bool mirror, bool stream);

}
