// SPDX-License-Identifier: Apache-2.0
// The host's premultiplied colour made straight as the base pass's working
// texture holds it: divided by alpha where alpha is above 0 and not 1, then
// rounded to half floats when the working texture has them. A finite quotient is
// held to the half range first: under an alpha below 1 the straight colour of a
// value near the largest half lies beyond it, and the store would make it
// infinite (the host's own infinities pass). Kernels that read the host's source
// directly (instead of the working texture) divide with these, so every reader
// sees the same bits.
#pragma once

#include <cstdint>
#include <cstring>

#include "metal/MTLTypes.h"
#include "metal/MTLRowKernel.h"

namespace qx::kernels {

inline constexpr float kLargestHalf = 65504.0f;

// A finite x held to +-65504; infinities and NaN as they are.
inline void holdToHalf(mtl::rows::f32x8& x) {
    const mtl::rows::f32x8 zero = {};
    const mtl::rows::i32x8 finite = x - x == zero;
    const mtl::rows::f32x8 held = x > kLargestHalf ? zero + kLargestHalf : (x < -kLargestHalf ? zero - kLargestHalf : x);
    x = finite ? held : x;
}
inline float holdToHalf(float x) {
    return x - x == 0.0f ? (x > kLargestHalf ? kLargestHalf : (x < -kLargestHalf ? -kLargestHalf : x)) : x;
}

// x rounded to half precision, as a store to a half-float texture and a load
// back give it.
inline void roundToHalf(mtl::rows::f32x8& x, bool f16c) {
    alignas(16) unsigned char halves[16];
    mtl::detail::floatsToHalves(halves, __builtin_shufflevector(x, x, 0, 1, 2, 3), f16c);
    mtl::detail::floatsToHalves(halves + 8, __builtin_shufflevector(x, x, 4, 5, 6, 7), f16c);
    const mtl::detail::float4Native lo = mtl::detail::halvesToFloats(halves, f16c);
    const mtl::detail::float4Native hi = mtl::detail::halvesToFloats(halves + 8, f16c);
    x = __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7);
}

// Whether any lane of a mask is set: one test of the whole register with AVX
// (called only where the processor has it: a processor with F16C has AVX), else
// the OR of its four quarters.
typedef long long i64x4Mask __attribute__((vector_size(32)));
// The mask is read with an unaligned move (see rows::f32x8 in MTLRowKernel.h):
// GCC 12 may hand an AVX function a 16-byte aligned 8-wide value from a unit
// compiled without AVX.
[[gnu::target("avx")]] inline bool anyLaneAVX(const mtl::rows::i32x8& mask) {
    i64x4Mask m;
    std::memcpy(&m, &mask, sizeof m);
    return !__builtin_ia32_ptestz256(m, m);
}
inline bool anySet(const mtl::rows::i32x8& mask, bool avx) {
    if (avx) return anyLaneAVX(mask);
    std::uint64_t lanes[4];
    std::memcpy(lanes, &mask, sizeof lanes);
    return (lanes[0] | lanes[1] | lanes[2] | lanes[3]) != 0;
}

// A block of the host's premultiplied source as the un-premultiply kernel leaves
// it in the working texture (`halfWorking`: a half-float working texture).
inline void divideByAlpha(mtl::rows::Pixels8& p, bool halfWorking, bool f16c) {
    using mtl::rows::f32x8;
    const f32x8 zero = {}, one = zero + 1.0f;
    const mtl::rows::i32x8 divide = p.a > zero && p.a != one;
    if (!anySet(divide, f16c)) return;
    const f32x8 a = divide ? p.a : one;
    p.r = divide ? p.r / a : p.r;
    p.g = divide ? p.g / a : p.g;
    p.b = divide ? p.b / a : p.b;
    if (!halfWorking) return;
    holdToHalf(p.r);
    holdToHalf(p.g);
    holdToHalf(p.b);
    roundToHalf(p.r, f16c);
    roundToHalf(p.g, f16c);
    roundToHalf(p.b, f16c);
}

}  // namespace qx::kernels
