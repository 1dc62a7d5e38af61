#pragma once

#include "imaging/avx2_bytes.h"

namespace varnolde {

// The vector widths the sweeps have, in bits: plain code, AVX2 and AVX-512. A machine without the
// wider ones runs the narrower form in their place.
inline constexpr int vector_widths[] = { 0, 256, 512 };

// Keeps the sweeps to vectors no wider than `bits` while it lives.
class VectorWidthLimit {
public:
    explicit VectorWidthLimit(int bits)
        : previous_(simd::widest_allowed().exchange(bits))
    {
    }
    ~VectorWidthLimit() { simd::widest_allowed().store(previous_); }
    VectorWidthLimit(const VectorWidthLimit&) = delete;
    VectorWidthLimit& operator=(const VectorWidthLimit&) = delete;

private:
    int previous_;
};

}
