// SPDX-License-Identifier: Apache-2.0
// Row kernels: the form of every kernel on a hot path of the software GPU.
//
// A per-pixel kernel pays for its convenience at every pixel: the binding table
// is read, the texture format switched on, the position bounds-checked and the
// texel converted lane by lane. A row kernel is called once per row span
// instead; its bindings are fetched and its grid clipped once per chunk of rows,
// and it walks the span in blocks of 8 pixels held as 8 x float32, one register
// per channel (structure of arrays).
//
// How to write one:
//
//     #include "metal/MTLRowKernel.h"
//
//     void qxExampleRows(pixels<access::read> src, pixels<access::write> dst, texture3d<float> lut,
//                        const ExampleParams& params, RowSpan span) {
//         const rows::Lattice3D lattice(lut);
//         rows::forEachBlock(span, [&](uint x, uint n) {
//             rows::Pixels8 p = src.load(x, span.y, n);
//             rows::saturate(p.r);                   // 8-wide helpers work in place
//             p.r = p.r * params.gain + params.lift; // vector extensions: IEEE lane by lane
//             ...
//             dst.store(p, x, span.y, n);            // only the n valid pixels are written
//         });
//     }
//     QX_REGISTER_FUNCTION(qxExampleRows)
//
// - Parameters bind as for every kernel (MTLFunctionABI.h); `RowSpan` comes last
//   and makes the function a row kernel. `pixels<A>` is a 2D texture addressed
//   at the thread position (RGBA16Float or RGBA32Float, refused otherwise); the
//   span is already clipped to the grid and to every `pixels` texture, so the
//   kernel checks no bounds. Other textures (LUTs, curves) sample as usual.
// - The row's tail goes through the same block code: a load fills lanes past
//   `n` with zero and a store writes only the first `n` pixels. Every lane is
//   computed alone, so bits never depend on the split, the thread count or on
//   which instantiation runs.
// - The kernel is compiled twice: portable, and for AVX2, FMA and F16C (the
//   dispatcher picks the latter when the processor has them; see
//   MTLCPUFeatures.h). Both give the same bits: contraction stays off, so FMA is
//   used only where a kernel writes fma().
// - 8-wide values never pass by value through a function of their own: GCC
//   warns, rightly, that such a function's ABI differs with and without AVX.
//   Take them by reference; helpers here work in place or fill a Pixels8.
#pragma once

#include <algorithm>
#include <cstring>

#include "metal/MTLDrawState.h"
#include "metal/MTLTypes.h"

namespace mtl {

namespace rows {

// In a unit compiled without AVX, GCC aligns these types to 16 bytes only
// (alignas on the typedef would be dropped wherever one is a template
// argument), while a function compiled for AVX accesses them with aligned
// 32-byte moves. So the AVX helpers below that take them by reference read and
// write them as f32x8Unaligned, and Pixels8 states its alignment. A typed
// access, not memcpy: a byte copy may touch any object, so a flattened kernel
// would load its bindings again after every block it writes.
typedef float f32x8 __attribute__((vector_size(32)));
typedef float f32x8Unaligned __attribute__((vector_size(32), aligned(1)));
typedef int i32x8 __attribute__((vector_size(32)));

inline constexpr uint kBlock = 8;

// Eight pixels, one register per channel; lane i is pixel x + i of the block.
struct alignas(32) Pixels8 {
    f32x8 r, g, b, a;
};

// Runs body(x, n) for the blocks of a span: x the block's first pixel, n its
// valid pixels (8, or fewer at the row's end). Full blocks are called with a
// constant 8, so their loads and stores carry no tail test; the tail runs the
// same body.
template <class Body> inline void forEachBlock(const RowSpan& span, Body&& body) {
    if (span.x1 <= span.x0) return;
    const uint full = span.x0 + (span.x1 - span.x0) / kBlock * kBlock;
    uint x = span.x0;
    for (; x < full; x += kBlock) body(x, kBlock);
    if (x < span.x1) body(x, span.x1 - x);
}

// forEachBlock for a body split in two: prepare(x, n, state) for up to
// `Group` blocks, then finish(x, n, state) for the same blocks in turn. A body
// whose second half waits on a long chain of the first (a division, then a
// lattice load at the computed offset) keeps more blocks in flight that way:
// the next blocks' first halves are issued before the first block's loads
// return. Every block still runs alone, so bits do not change with the group.
template <uint Group, class State, class Prepare, class Finish>
inline void forEachBlockGrouped(const RowSpan& span, Prepare&& prepare, Finish&& finish) {
    static_assert(Group >= 1);
    uint x = span.x0;
    for (; span.x1 >= x && span.x1 - x >= Group * kBlock; x += Group * kBlock) {
        State state[Group];
        for (uint i = 0; i < Group; ++i) prepare(x + i * kBlock, kBlock, state[i]);
        for (uint i = 0; i < Group; ++i) finish(x + i * kBlock, kBlock, state[i]);
    }
    forEachBlock(RowSpan{x, span.x1, span.y, span.z}, [&](uint at, uint n) {
        State state;
        prepare(at, n, state);
        finish(at, n, state);
    });
}

// x held to [0, 1], NaN giving 0, exactly as saturate() of the kernel header.
inline void saturate(f32x8& x) {
    const f32x8 zero = {}, one = zero + 1.0f;
    const f32x8 a = x > zero ? x : zero;
    x = a < one ? a : one;
}
// saturate() in two instructions where AVX is there: max(x, 0) gives its
// second operand for NaN and for zeros of either sign, exactly the select
// x > 0 ? x : 0, and min(a, 1) is a < 1 ? a : 1 (the compiler keeps the
// selects as a compare and a blend each).
[[gnu::target("avx")]] inline void saturateAVX(f32x8& x) {
    const f32x8 zero = {}, one = zero + 1.0f;
    f32x8Unaligned& u = reinterpret_cast<f32x8Unaligned&>(x);  // in and out unaligned (see f32x8)
    u = __builtin_ia32_minps256(__builtin_ia32_maxps256(u, zero), one);
}

// floor() lane by lane, exact for every input: below 2^23 through a truncating
// conversion and a correction, above it the value is already an integer (NaN
// and infinities pass through as floorf gives them).
inline void floorInPlace(f32x8& x) {
    const f32x8 big = f32x8{} + 8388608.0f;
    const f32x8 magnitude = x < f32x8{} ? -x : x;
    const f32x8 t = __builtin_convertvector(__builtin_convertvector(magnitude < big ? x : f32x8{}, i32x8), f32x8);
    const f32x8 down = t > x ? t - 1.0f : t;
    x = magnitude < big ? down : x;
}

namespace detail {

// Four registers of two RGBA pixels each, pixel k in the low half of register k
// and pixel k + 4 in the high half, to one register per channel, and back. That
// pairing keeps the transpose inside each 128-bit half (unpack and move
// instructions, one each) instead of shuffles across halves.
// Alpha false: r, g and b only (p.a is left as it is).
template <bool Alpha = true>
inline void planar(const f32x8& v0, const f32x8& v1, const f32x8& v2, const f32x8& v3, Pixels8& p) {
    const f32x8 rg01 = __builtin_shufflevector(v0, v1, 0, 8, 1, 9, 4, 12, 5, 13);   // r0 r1 g0 g1 | r4 r5 g4 g5
    const f32x8 ba01 = __builtin_shufflevector(v0, v1, 2, 10, 3, 11, 6, 14, 7, 15);  // b0 b1 a0 a1 | b4 b5 a4 a5
    const f32x8 rg23 = __builtin_shufflevector(v2, v3, 0, 8, 1, 9, 4, 12, 5, 13);
    const f32x8 ba23 = __builtin_shufflevector(v2, v3, 2, 10, 3, 11, 6, 14, 7, 15);
    p.r = __builtin_shufflevector(rg01, rg23, 0, 1, 8, 9, 4, 5, 12, 13);
    p.g = __builtin_shufflevector(rg01, rg23, 2, 3, 10, 11, 6, 7, 14, 15);
    p.b = __builtin_shufflevector(ba01, ba23, 0, 1, 8, 9, 4, 5, 12, 13);
    if constexpr (Alpha) p.a = __builtin_shufflevector(ba01, ba23, 2, 3, 10, 11, 6, 7, 14, 15);
}
inline void interleaved(const Pixels8& p, f32x8& v0, f32x8& v1, f32x8& v2, f32x8& v3) {
    const f32x8 rg0 = __builtin_shufflevector(p.r, p.g, 0, 8, 1, 9, 4, 12, 5, 13);   // r0 g0 r1 g1 | r4 g4 r5 g5
    const f32x8 rg2 = __builtin_shufflevector(p.r, p.g, 2, 10, 3, 11, 6, 14, 7, 15);  // r2 g2 r3 g3 | r6 g6 r7 g7
    const f32x8 ba0 = __builtin_shufflevector(p.b, p.a, 0, 8, 1, 9, 4, 12, 5, 13);
    const f32x8 ba2 = __builtin_shufflevector(p.b, p.a, 2, 10, 3, 11, 6, 14, 7, 15);
    v0 = __builtin_shufflevector(rg0, ba0, 0, 1, 8, 9, 4, 5, 12, 13);
    v1 = __builtin_shufflevector(rg0, ba0, 2, 3, 10, 11, 6, 7, 14, 15);
    v2 = __builtin_shufflevector(rg2, ba2, 0, 1, 8, 9, 4, 5, 12, 13);
    v3 = __builtin_shufflevector(rg2, ba2, 2, 3, 10, 11, 6, 7, 14, 15);
}

// One RGBA pixel as four floats, from and to RGBA16Float (rounding to nearest
// even) or RGBA32Float.
inline mtl::detail::float4Native loadPixel(const TextureView& t, const unsigned char* at) {
    if (t.format == PixelFormat::RGBA16Float) return mtl::detail::halvesToFloats(at, t.f16c);
    mtl::detail::float4Native v;
    std::memcpy(&v, at, sizeof v);
    return v;
}
inline void storePixel(const TextureView& t, unsigned char* at, const mtl::detail::float4Native& v) {
    if (t.format == PixelFormat::RGBA16Float) mtl::detail::floatsToHalves(at, v, t.f16c);
    else std::memcpy(at, &v, sizeof v);
}

// Eight RGBA16Float pixels to the four registers `planar` takes (pixel k in
// the low half of register k, pixel k + 4 in the high half), and back, with
// F16C's eight-lane conversions: the pairing is done on the halves, a 64-bit
// unpack per register, so each register converts in one instruction. Compiled
// for F16C alone, so that a kernel's portable instantiation may name them too;
// they run only where the view's `f16c` says the processor has it. Immediate 0
// rounds to nearest even whatever MXCSR says, as the conversion without F16C does.
typedef long long i64x2 __attribute__((vector_size(16)));
typedef long long i64x2Unaligned __attribute__((vector_size(16), aligned(1)));
typedef short i16x8 __attribute__((vector_size(16)));

[[gnu::target("f16c")]] inline void halvesToPairs(const unsigned char* at, f32x8 (&v)[4]) {
    const i64x2Unaligned* q = reinterpret_cast<const i64x2Unaligned*>(at);  // pixels 0-1, 2-3, 4-5, 6-7
    const i64x2 p01 = q[0], p23 = q[1], p45 = q[2], p67 = q[3];
    const f32x8 pairs[4] = {__builtin_ia32_vcvtph2ps256(i16x8(__builtin_shufflevector(p01, p45, 0, 2))),
                            __builtin_ia32_vcvtph2ps256(i16x8(__builtin_shufflevector(p01, p45, 1, 3))),
                            __builtin_ia32_vcvtph2ps256(i16x8(__builtin_shufflevector(p23, p67, 0, 2))),
                            __builtin_ia32_vcvtph2ps256(i16x8(__builtin_shufflevector(p23, p67, 1, 3)))};
    for (int k = 0; k < 4; ++k) reinterpret_cast<f32x8Unaligned&>(v[k]) = pairs[k];  // unaligned (see f32x8)
}
// Stores through a typed pointer, never bytes (see floatsToHalves).
[[gnu::target("f16c")]] inline void pairsToHalves(const f32x8 (&v)[4], unsigned char* at) {
    f32x8 pairs[4];
    for (int k = 0; k < 4; ++k) pairs[k] = reinterpret_cast<const f32x8Unaligned&>(v[k]);  // unaligned (see f32x8)
    const i64x2 h0 = i64x2(__builtin_ia32_vcvtps2ph256(pairs[0], 0)), h1 = i64x2(__builtin_ia32_vcvtps2ph256(pairs[1], 0));
    const i64x2 h2 = i64x2(__builtin_ia32_vcvtps2ph256(pairs[2], 0)), h3 = i64x2(__builtin_ia32_vcvtps2ph256(pairs[3], 0));
    i64x2Unaligned* q = reinterpret_cast<i64x2Unaligned*>(at);
    q[0] = __builtin_shufflevector(h0, h1, 0, 2);
    q[1] = __builtin_shufflevector(h2, h3, 0, 2);
    q[2] = __builtin_shufflevector(h0, h1, 1, 3);
    q[3] = __builtin_shufflevector(h2, h3, 1, 3);
}

// Eight RGBA16Float pixels straight to planar floats, and back, where the
// instantiation is compiled for AVX2 (the view's `avx2`): the transpose runs on
// the halves, two 256-bit registers holding all 32, before the conversion (after
// it on the way out). Per block: a dword permute and a word shuffle per
// register, two quadword unpacks, four conversions; no float shuffles. The
// same conversions as above, so the same bits.
typedef int i32x8Unaligned __attribute__((vector_size(32), aligned(1)));
typedef short i16x16 __attribute__((vector_size(32)));
typedef long long i64x4 __attribute__((vector_size(32)));

[[gnu::target("avx2,f16c")]] inline void halvesToPlanar(const unsigned char* at, Pixels8& p) {
    const i32x8Unaligned* q = reinterpret_cast<const i32x8Unaligned*>(at);  // pixels 0-3, 4-7
    // Dwords rg0 ba0 rg1 ba1 | rg2 ba2 rg3 ba3 to rg0 rg1 rg2 rg3 | ba0 ba1 ba2 ba3.
    const i32x8 d0 = __builtin_shufflevector(q[0], q[0], 0, 2, 4, 6, 1, 3, 5, 7);
    const i32x8 d1 = __builtin_shufflevector(q[1], q[1], 0, 2, 4, 6, 1, 3, 5, 7);
    // In each 128-bit half, r g r g r g r g to r r r r g g g g (b and a alike).
    const i16x16 w0 = __builtin_shufflevector(i16x16(d0), i16x16(d0), 0, 2, 4, 6, 1, 3, 5, 7, 8, 10, 12, 14, 9, 11, 13, 15);
    const i16x16 w1 = __builtin_shufflevector(i16x16(d1), i16x16(d1), 0, 2, 4, 6, 1, 3, 5, 7, 8, 10, 12, 14, 9, 11, 13, 15);
    // Quadwords r0-3 g0-3 | b0-3 a0-3 and r4-7 g4-7 | b4-7 a4-7 to r | b and g | a.
    const i64x4 rb = __builtin_shufflevector(i64x4(w0), i64x4(w1), 0, 4, 2, 6);
    const i64x4 ga = __builtin_shufflevector(i64x4(w0), i64x4(w1), 1, 5, 3, 7);
    const f32x8 r = __builtin_ia32_vcvtph2ps256(i16x8(__builtin_shufflevector(rb, rb, 0, 1)));
    const f32x8 g = __builtin_ia32_vcvtph2ps256(i16x8(__builtin_shufflevector(ga, ga, 0, 1)));
    const f32x8 b = __builtin_ia32_vcvtph2ps256(i16x8(__builtin_shufflevector(rb, rb, 2, 3)));
    const f32x8 a = __builtin_ia32_vcvtph2ps256(i16x8(__builtin_shufflevector(ga, ga, 2, 3)));
    // Copied, not assigned: `p` is often the return slot of pixels::load, and
    // GCC 12 gives the temporary that receives such a return value, in a
    // caller compiled without AVX, only 16-byte alignment (see
    // tools/ReturnSlotAlignmentRepro.cpp); an assignment here is an aligned
    // 32-byte store. Each copy is one unaligned store, none once inlined.
    std::memcpy(&p.r, &r, sizeof r);
    std::memcpy(&p.g, &g, sizeof g);
    std::memcpy(&p.b, &b, sizeof b);
    std::memcpy(&p.a, &a, sizeof a);
}
[[gnu::target("avx2,f16c")]] inline void planarToHalves(const Pixels8& p, unsigned char* at) {
    f32x8 pr, pg, pb, pa;  // copied, not read in place: `p` may be such a temporary too
    std::memcpy(&pr, &p.r, sizeof pr);
    std::memcpy(&pg, &p.g, sizeof pg);
    std::memcpy(&pb, &p.b, sizeof pb);
    std::memcpy(&pa, &p.a, sizeof pa);
    const i64x2 r = i64x2(__builtin_ia32_vcvtps2ph256(pr, 0)), g = i64x2(__builtin_ia32_vcvtps2ph256(pg, 0));
    const i64x2 b = i64x2(__builtin_ia32_vcvtps2ph256(pb, 0)), a = i64x2(__builtin_ia32_vcvtps2ph256(pa, 0));
    // r | b and g | a: each pair of 128-bit values joined into one 256-bit value.
#if defined(__clang__)
    const i64x4 rb = __builtin_shufflevector(r, b, 0, 1, 2, 3);
    const i64x4 ga = __builtin_shufflevector(g, a, 0, 1, 2, 3);
#else
    // GCC joins with a shuffle that first clears both upper halves; one insert
    // into the widened lower value is all the join needs.
    typedef int i32x4 __attribute__((vector_size(16)));
    const i64x4 rb = i64x4(__builtin_ia32_insert128i256(i64x4(__builtin_ia32_si256_si(i32x4(r))), b, 1));
    const i64x4 ga = i64x4(__builtin_ia32_insert128i256(i64x4(__builtin_ia32_si256_si(i32x4(g))), a, 1));
#endif
    const i64x4 q0 = __builtin_shufflevector(rb, ga, 0, 4, 2, 6);  // r0-3 g0-3 | b0-3 a0-3
    const i64x4 q1 = __builtin_shufflevector(rb, ga, 1, 5, 3, 7);  // r4-7 g4-7 | b4-7 a4-7
    const i16x16 w0 = __builtin_shufflevector(i16x16(q0), i16x16(q0), 0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
    const i16x16 w1 = __builtin_shufflevector(i16x16(q1), i16x16(q1), 0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
    i32x8Unaligned* out = reinterpret_cast<i32x8Unaligned*>(at);
    out[0] = __builtin_shufflevector(i32x8(w0), i32x8(w0), 0, 4, 1, 5, 2, 6, 3, 7);
    out[1] = __builtin_shufflevector(i32x8(w1), i32x8(w1), 0, 4, 1, 5, 2, 6, 3, 7);
}

// Eight pixels as the four two-pixel registers `planar` takes, and back.
inline void loadPairsFull(const TextureView& t, const unsigned char* at, f32x8 (&v)[4]) {
    if (t.format == PixelFormat::RGBA16Float && t.f16c) {
        halvesToPairs(at, v);
        return;
    }
    const std::size_t bpp = t.format == PixelFormat::RGBA16Float ? 8 : 16;
    for (std::size_t k = 0; k < 4; ++k) {
        const mtl::detail::float4Native lo = loadPixel(t, at + k * bpp), hi = loadPixel(t, at + (k + 4) * bpp);
        v[k] = __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7);
    }
}
inline void storePairsFull(const TextureView& t, unsigned char* at, const f32x8 (&v)[4]) {
    if (t.format == PixelFormat::RGBA16Float && t.f16c) {
        pairsToHalves(v, at);
        return;
    }
    const std::size_t bpp = t.format == PixelFormat::RGBA16Float ? 8 : 16;
    for (std::size_t k = 0; k < 4; ++k) {
        storePixel(t, at + k * bpp, __builtin_shufflevector(v[k], v[k], 0, 1, 2, 3));
        storePixel(t, at + (k + 4) * bpp, __builtin_shufflevector(v[k], v[k], 4, 5, 6, 7));
    }
}

inline void loadFull(const TextureView& t, const unsigned char* at, Pixels8& p) {
    if (t.format == PixelFormat::RGBA16Float && t.avx2) {
        halvesToPlanar(at, p);
        return;
    }
    f32x8 v[4];
    loadPairsFull(t, at, v);
    planar(v[0], v[1], v[2], v[3], p);
}
inline void storeFull(const TextureView& t, unsigned char* at, const Pixels8& p) {
    if (t.format == PixelFormat::RGBA16Float && t.avx2) {
        planarToHalves(p, at);
        return;
    }
    f32x8 v[4];
    interleaved(p, v[0], v[1], v[2], v[3]);
    storePairsFull(t, at, v);
}

// Runs `full` on the n pixels at `at`, through a zeroed block-sized buffer when
// n is short of a block, so that a load never reads past the row.
template <class Full> inline void loadBlock(const unsigned char* at, std::size_t bpp, uint n, const Full& full) {
    if (n == kBlock) {
        full(at);
        return;
    }
    alignas(32) unsigned char tail[kBlock * 16] = {};
    std::memcpy(tail, at, n * bpp);
    full(tail);
}
// Runs `full` into a block-sized buffer when n is short of a block, of which
// only the first n pixels are copied to `at`.
template <class Full> inline void storeBlock(unsigned char* at, std::size_t bpp, uint n, const Full& full) {
    if (n == kBlock) {
        full(at);
        return;
    }
    alignas(32) unsigned char tail[kBlock * 16];
    full(tail);
    std::memcpy(at, tail, n * bpp);
}

}  // namespace detail

}  // namespace rows

// A 2D texture a row kernel reads or writes at the thread position. Its format
// is RGBA16Float or RGBA32Float (checked when the dispatch runs).
template <access A = access::read> struct pixels {
    static constexpr bool kRowTexture = true;
    static constexpr bool accepts(PixelFormat f) { return f == PixelFormat::RGBA16Float || f == PixelFormat::RGBA32Float; }
    TextureView view;

    uint get_width() const { return view.width; }
    uint get_height() const { return view.height; }

    // Pixels [x, x + n) of row y (1 <= n <= 8); lanes from n on are zero.
    rows::Pixels8 load(uint x, uint y, uint n) const {
        rows::Pixels8 p;
        rows::detail::loadBlock(at(x, y), bpp(), n, [&](const unsigned char* from) { rows::detail::loadFull(view, from, p); });
        return p;
    }
    // Writes the first n pixels of `p` to [x, x + n) of row y.
    void store(const rows::Pixels8& p, uint x, uint y, uint n) const {
        rows::detail::storeBlock(at(x, y), bpp(), n, [&](unsigned char* to) { rows::detail::storeFull(view, to, p); });
    }
    // As load and store, the pixels held as two RGBA pixels a register: pixel
    // k in the low half of v[k], pixel k + 4 in the high half (the layout
    // rows::Lattice3D::sampleHeldPairs gives). A kernel whose result is already
    // in that layout stores it without a transpose.
    void loadPairs(uint x, uint y, uint n, rows::f32x8 (&v)[4]) const {
        rows::detail::loadBlock(at(x, y), bpp(), n, [&](const unsigned char* from) { rows::detail::loadPairsFull(view, from, v); });
    }
    void storePairs(const rows::f32x8 (&v)[4], uint x, uint y, uint n) const {
        rows::detail::storeBlock(at(x, y), bpp(), n, [&](unsigned char* to) { rows::detail::storePairsFull(view, to, v); });
    }

private:
    std::size_t bpp() const { return view.format == PixelFormat::RGBA16Float ? 8 : 16; }
    unsigned char* at(uint x, uint y) const { return view.data + std::size_t(y) * view.rowBytes + std::size_t(x) * bpp(); }
};

// The span a fragment function in row form shades: pixels [x0, x1) of row y of
// the render target. Its interpolated texture coordinate at a pixel centre is
// u(x), v(x); it stores its blocks itself (only the valid pixels are written).
struct FragmentRow {
    static constexpr bool kFragmentRow = true;
    TextureView target;
    SpanSetup setup;
    uint x0, x1, y;

    float u(uint x) const { return float(setup.u[0] + setup.u[1] * (double(x) + 0.5) + setup.u[2] * (double(y) + 0.5)); }
    float v(uint x) const { return float(setup.v[0] + setup.v[1] * (double(x) + 0.5) + setup.v[2] * (double(y) + 0.5)); }
    RowSpan span() const { return RowSpan{x0, x1, y, 0}; }
    void store(const rows::Pixels8& p, uint x, uint n) const { pixels<access::write>{target}.store(p, x, y, n); }
};

namespace rows {

// The lattice lookup of every LUT and colour-table stage: trilinear filtering in
// a 3D texture, bit for bit what texture3d::sample gives with a linear,
// normalised, clamp-to-edge sampler. Taps are computed 8-wide; each pixel then
// loads its eight corners as one float4 each (gathers measured slower here) and
// blends them along x, then y, then z.
class Lattice3D {
    using float4Native = mtl::detail::float4Native;

public:
    explicit Lattice3D(const texture3d<float>& t)
        : m_view(t.view),
          m_size{f32x8{} + float(t.view.width), f32x8{} + float(t.view.height), f32x8{} + float(t.view.depth)},
          m_last{f32x8{} + float(t.view.width - 1), f32x8{} + float(t.view.height - 1), f32x8{} + float(t.view.depth - 1)},
          m_lastIndex{i32x8{} + int(t.view.width - 1), i32x8{} + int(t.view.height - 1), i32x8{} + int(t.view.depth - 1)},
          m_lowerLast{i32x8{} + std::max(int(t.view.width) - 2, 0), i32x8{} + std::max(int(t.view.height) - 2, 0),
                      i32x8{} + std::max(int(t.view.depth) - 2, 0)},
          m_strides{int(bytesPerPixel(t.view.format)), int(t.view.rowBytes), int(t.view.imageBytes)},
          m_strides8{i32x8{} + m_strides[0], i32x8{} + m_strides[1], i32x8{} + m_strides[2]},
          m_narrow((t.view.format == PixelFormat::RGBA32Float || t.view.format == PixelFormat::RGBA16Float) &&
                   std::uint64_t(t.view.imageBytes) * t.view.depth <= 0x7fffffffu),
          m_unitFixed(m_narrow && t.view.format == PixelFormat::RGBA32Float && t.view.width >= 2 &&
                      t.view.height >= 2 && t.view.depth >= 2) {}

    // Samples at normalised coordinates (u, v, w) in 0..1 across the lattice.
    void sample(const f32x8& u, const f32x8& v, const f32x8& w, Pixels8& out) const {
        const f32x8 texels[3] = {u * m_size[0], v * m_size[1], w * m_size[2]};
        f32x8 pairs[4];
        sampleTexels(texels, pairs);
        mtl::rows::detail::planar(pairs[0], pairs[1], pairs[2], pairs[3], out);
    }
    // The same bits as sample() for coordinates already held to [0, 1] (no NaN),
    // as every LUT stage gives them after saturating the colour. The texel
    // coordinate x = p - 0.5 then lies in [-0.5, size - 0.5], where truncation
    // is the lower neighbour held to the lattice and one compare finds floor(x)
    // below 0: no clamps and no NaN test per axis.
    void sampleHeld(const f32x8& u, const f32x8& v, const f32x8& w, Pixels8& out) const {
        f32x8 pairs[4];
        sampleHeldPairs(u, v, w, pairs);
        mtl::rows::detail::planar(pairs[0], pairs[1], pairs[2], pairs[3], out);
    }
    // sampleHeld's result as the lookup computes it, two RGBA pixels a
    // register: pixel k in the low half of pairs[k], pixel k + 4 in the high
    // half (pixels<>::storePairs writes that layout as it stands).
    void sampleHeldPairs(const f32x8& u, const f32x8& v, const f32x8& w, f32x8 (&pairs)[4]) const {
        const f32x8 texels[3] = {u * m_size[0], v * m_size[1], w * m_size[2]};
        if (m_narrow) sampleNarrow<true>(texels, pairs);
        else sampleTexels(texels, pairs);
    }
    // The lookup of K blocks whose colours are held to [0, 1] (no NaN) with the
    // lattice's first and last points at 0 and 1: channel c lies at texel
    // position x = c (size - 1) along its axis. The point sampleHeld() reaches
    // through the sampler's coordinate (c (size - 1) + 0.5) / size, taken
    // straight: no division, no half-texel steps and no neighbour below the
    // first. The lower neighbour is trunc(x) held below the last texel, so the
    // upper one is always the next (c = 1 takes the last texel at weight 1):
    // on an RGBA32Float lattice every step is one texel, row and image. The
    // weights differ from the sampler's by rounding only (an ulp or so).
    // colour[j] holds block j's red, green and blue; the lookup goes to r, g
    // and b of *out[j] (its alpha is left as it is). The colours come in as
    // values: every block's taps are made from them before the first result is
    // written, so no store can touch what the taps read.
    template <int K> void sampleUnitBlocks(const f32x8 (&colour)[K][3], Pixels8* const (&out)[K]) const {
        sampleUnitEach(colour, [&](int j, const f32x8& r, const f32x8& g, const f32x8& b) {
            out[j]->r = r, out[j]->g = g, out[j]->b = b;
        });
    }
    // sampleUnitBlocks handing each block's looked-up r, g and b to
    // put(j, r, g, b) as soon as the block is blended, so that the caller's use
    // of block j (a store, a mix) runs before block j + 1's loads and no result
    // waits in memory for the others.
    template <int K, class Put> void sampleUnitEach(const f32x8 (&colour)[K][3], const Put& put) const {
        f32x8 pairs[4];
        auto deliver = [&](int j) {
            Pixels8 q;
            mtl::rows::detail::planar<false>(pairs[0], pairs[1], pairs[2], pairs[3], q);
            put(j, q.r, q.g, q.b);
        };
        if (!m_narrow) {
            f32x8 texels[K][3];
            for (int j = 0; j < K; ++j)
                for (int a = 0; a < 3; ++a) texels[j][a] = colour[j][a] * m_last[a] + 0.5f;
            for (int j = 0; j < K; ++j) {
                sampleTexels(texels[j], pairs);
                deliver(j);
            }
            return;
        }
        if (m_unitFixed) {
            // Every block's taps first, stored whole once: the blend reads the
            // offsets back lane by lane and broadcasts the y and z weights straight
            // from memory, so no tap is held in a register across the loads.
            UnitTaps<K> k;
            for (int j = 0; j < K; ++j) {
                i32x8 offset;
                for (int a = 0; a < 3; ++a) {
                    i32x8 lower;
                    unitTaps(colour[j][a], a, k.f[j][a], lower);
                    offset = a == 0 ? lower * m_strides8[0] : offset + lower * m_strides8[a];
                }
                k.offset[j] = offset;
            }
            asm("" : "+m"(k));
            // Unrolled, each block's result is handed on in values of its own
            // (a block index left to run time puts the caller's colour in memory).
#pragma GCC unroll 4
            for (int j = 0; j < K; ++j) {
                blendFixed(k.offset[j], k.f[j], pairs);
                deliver(j);
            }
            return;
        }
        NarrowBlock taps[K];
        for (int j = 0; j < K; ++j) {
            NarrowBlock& t = taps[j];
            t.base = i32x8{};
            t.offStep = i32x8{};
            for (int a = 0; a < 3; ++a) {
                i32x8 lower;
                unitTaps(colour[j][a], a, t.f[a], lower);
                t.base += lower * m_strides[a];
                // A lattice one texel wide along this axis holds both neighbours there.
                const i32x8 upper = lower + 1 < m_lastIndex[a] ? lower + 1 : m_lastIndex[a];
                t.step[a] = (upper - lower) * m_strides[a];
                t.offStep |= t.step[a] ^ m_strides[a];
            }
        }
        for (int j = 0; j < K; ++j) {
            blendNarrow(taps[j], pairs);
            deliver(j);
        }
    }

private:
    // A block's taps on a narrow lattice: the lower corner's offset, the steps to
    // the upper neighbour along each axis and the weights, 8-wide; offStep is
    // non-zero in the lanes where some step is not one texel, row or image on
    // (a neighbour held at a face of the lattice).
    struct NarrowBlock {
        i32x8 base, step[3], offStep;
        f32x8 f[3];
    };
    // The taps of K blocks on a lattice whose steps are fixed (m_unitFixed):
    // each block's lower-corner offsets and weights along x, y and z.
    template <int K> struct UnitTaps {
        i32x8 offset[K];
        f32x8 f[K][3];
    };
    // Offsets of the lower neighbour and steps to the upper one, per axis and pixel.
    struct Taps {
        alignas(32) std::ptrdiff_t base[kBlock];
        alignas(32) std::ptrdiff_t step[3][kBlock];
        alignas(32) float f[3][kBlock];
    };

    // Along axis `a` at texel coordinate p, as linearTaps: x = p - 0.5,
    // neighbours floor(x) and floor(x) + 1 held to the lattice, weight
    // x - floor(x) (NaN weight 0).
    void axisTaps(const f32x8& p, int a, f32x8& f, i32x8& i0, i32x8& i1) const {
        const f32x8 x = p - 0.5f;
        f32x8 fl = x;
        floorInPlace(fl);
        f = x - fl;
        f = f == f ? f : f32x8{};
        const f32x8 zero = {};
        const f32x8 lo0 = fl > zero ? fl : zero, hi0 = fl + 1.0f > zero ? fl + 1.0f : zero;
        const f32x8 c0 = lo0 < m_last[a] ? lo0 : m_last[a], c1 = hi0 < m_last[a] ? hi0 : m_last[a];
        i0 = __builtin_convertvector(c0, i32x8);
        i1 = __builtin_convertvector(c1, i32x8);
    }

    // axisTaps for x in [-0.5, size - 0.5]: floor(x) is trunc(x), less 1 below 0;
    // the lower neighbour trunc(x) needs no clamp there, the upper one only the
    // clamp at the last texel.
    void heldTaps(const f32x8& p, int a, f32x8& f, i32x8& i0, i32x8& i1) const {
        const f32x8 x = p - 0.5f;
        i0 = __builtin_convertvector(x, i32x8);
        const f32x8 t = __builtin_convertvector(i0, f32x8);
        const i32x8 below = t > x;  // all ones where x < 0
        const f32x8 fl = below ? t - 1.0f : t;
        f = x - fl;
        i1 = i0 + 1 + below;
        i1 = i1 < m_lastIndex[a] ? i1 : m_lastIndex[a];
    }

    // sampleUnitBlocks along axis `a` for a channel c in [0, 1]: x = c (size - 1),
    // the lower neighbour trunc(x) (the floor, x >= 0) held below the last texel,
    // weight x - lower.
    void unitTaps(const f32x8& c, int a, f32x8& f, i32x8& lower) const {
        const f32x8 x = c * m_last[a];
        lower = __builtin_convertvector(x, i32x8);
        lower = lower < m_lowerLast[a] ? lower : m_lowerLast[a];
        f = x - __builtin_convertvector(lower, f32x8);
    }

    void sampleTexels(const f32x8 (&p)[3], f32x8 (&out)[4]) const {
        if (m_narrow) {
            sampleNarrow<false>(p, out);
            return;
        }
        Taps k;
        const std::size_t strides[3] = {bytesPerPixel(m_view.format), m_view.rowBytes, m_view.imageBytes};
        for (int a = 0; a < 3; ++a) {
            f32x8 f;
            i32x8 i0, i1;
            axisTaps(p[a], a, f, i0, i1);
            for (uint i = 0; i < kBlock; ++i) {
                const std::ptrdiff_t o0 = std::ptrdiff_t(i0[i]) * std::ptrdiff_t(strides[a]);
                k.base[i] = a == 0 ? o0 : k.base[i] + o0;
                k.step[a][i] = std::ptrdiff_t(i1[i] - i0[i]) * std::ptrdiff_t(strides[a]);
                k.f[a][i] = f[i];
            }
        }
        alignas(32) float blended[kBlock * 4];
        blendAny(k, blended);
        std::memcpy(out, blended, sizeof out);
    }

    // Lattices of RGBA32Float or RGBA16Float whose bytes 32-bit offsets reach
    // (every LUT and colour table): taps 8-wide in integers, and each lerp run
    // on two pixels at once, one pixel per half of an 8-lane register, so the
    // blended pairs are already the interleaved layout of two RGBA pixels. The
    // same operations in the same order as `blendAny`, lane by lane (pixels I and
    // I + 4 share a register, the pairing of `planar`).
    template <bool Held> void sampleNarrow(const f32x8 (&p)[3], f32x8 (&v)[4]) const {
        NarrowBlock t;
        narrowTaps<Held>(p, t);
        blendNarrow(t, v);
    }
    template <bool Held> void narrowTaps(const f32x8 (&p)[3], NarrowBlock& t) const {
        // The strides from their 8-wide copies: a multiply or compare then reads
        // its operand from memory instead of broadcasting a scalar again in
        // every block.
        i32x8 lower[3], upper[3];
        t.base = i32x8{};
        for (int a = 0; a < 3; ++a) {
            if (Held) heldTaps(p[a], a, t.f[a], lower[a], upper[a]);
            else axisTaps(p[a], a, t.f[a], lower[a], upper[a]);
            t.base += lower[a] * m_strides8[a];
        }
        t.offStep = i32x8{};
        for (int a = 0; a < 3; ++a) {
            t.step[a] = (upper[a] - lower[a]) * m_strides8[a];
            t.offStep |= t.step[a] ^ m_strides8[a];
        }
    }
    void blendNarrow(const NarrowBlock& t, f32x8 (&v)[4]) const {
        const i32x8& base = t.base;
        const i32x8(&step)[3] = t.step;
        const f32x8(&f)[3] = t.f;
        if (m_view.format == PixelFormat::RGBA32Float) {
            // Where every pixel's upper x-neighbour is the next texel of the row (no
            // clamp at either end), both x-neighbours come in one 32-byte load that
            // stays inside the row; a block with a clamped lane takes the corner path.
            // Where, besides, every upper y- and z-neighbour is a whole row and
            // image on (no clamp at the top faces), the four rows of a pixel sit
            // at fixed distances from its base: one offset per pixel, not four.
            if (none(t.offStep)) {
                blendFixed(t, v);
                return;
            }
            const i32x8 alongX = step[0] ^ m_strides[0];
            if (none(alongX)) {
                RowTaps k;
                const i32x8 rows[4] = {base, base + step[1], base + step[2], base + step[1] + step[2]};
                std::memcpy(k.row, rows, sizeof rows);
                asm("" : "+m"(k));
                blendRows(f, v, [&](int i, int r) { return std::ptrdiff_t(k.row[r][i]); });
                return;
            }
        }
        // The eight corners' offsets, corner c = 4 z + 2 y + x, 8-wide.
        i32x8 corners[8];
        corners[0] = base;
        corners[1] = base + step[0];
        corners[2] = base + step[1];
        corners[3] = corners[2] + step[0];
        for (int c = 0; c < 4; ++c) corners[c + 4] = corners[c] + step[2];
        // Stored whole and read back lane by lane: left to itself the compiler
        // extracts every lane to memory one instruction at a time.
        NarrowTaps k;
        std::memcpy(k.corner, corners, sizeof corners);
        asm("" : "+m"(k));
        // The half conversion is chosen once per block, not at each of its 64 corner loads.
        if (m_view.format == PixelFormat::RGBA32Float) blendPairs<PixelFormat::RGBA32Float, false>(k, f, v);
        else if (m_view.f16c) blendPairs<PixelFormat::RGBA16Float, true>(k, f, v);
        else blendPairs<PixelFormat::RGBA16Float, false>(k, f, v);
    }

    // The blend of an RGBA32Float block whose every step is one texel, row and
    // image on (offStep all zero; see blendNarrow).
    void blendFixed(const NarrowBlock& t, f32x8 (&v)[4]) const {
        i32x8 offsets = t.base;
        asm("" : "+m"(offsets));
        blendFixed(offsets, t.f, v);
    }
    // The same from the lower corners' offsets (in memory, read lane by lane).
    // Each pixel's four (y, z) rows are addressed from four origins (the
    // lattice's first texel, one row, one image and both on) plus the pixel's
    // offset: one register per pixel, no add per row.
    void blendFixed(const i32x8& offsets, const f32x8 (&f)[3], f32x8 (&v)[4]) const {
        const unsigned char* const origins[4] = {m_view.data, m_view.data + m_strides[1], m_view.data + m_strides[2],
                                                 m_view.data + (std::ptrdiff_t(m_strides[1]) + m_strides[2])};
        const f32x8 g = 1.0f - f[0];
        const f32x8 gf[2] = {__builtin_shufflevector(g, f[0], 0, 1, 2, 3, 8, 9, 10, 11),
                             __builtin_shufflevector(g, f[0], 4, 5, 6, 7, 12, 13, 14, 15)};
        blendFixedPair<0>(offsets, origins, gf, f, v[0]);
        blendFixedPair<1>(offsets, origins, gf, f, v[1]);
        blendFixedPair<2>(offsets, origins, gf, f, v[2]);
        blendFixedPair<3>(offsets, origins, gf, f, v[3]);
    }

    struct NarrowTaps {
        alignas(32) int corner[8][kBlock];
    };

    // Offsets of the lower x-neighbour in the four (y, z) rows of each pixel,
    // [row][pixel], made 8-wide and read back one by one.
    struct RowTaps {
        alignas(32) int row[4][kBlock];
    };
    // Both x-neighbours of pixels I and I + 4 from one 32-byte load each at `lo`
    // and `hi`: the lower neighbours in one pair, the upper in the other.
    static void rowPairAt(const unsigned char* lo, const unsigned char* hi, f32x8& lower, f32x8& upper) {
        f32x8 a, b;
        std::memcpy(&a, lo, sizeof a);
        std::memcpy(&b, hi, sizeof b);
        lower = __builtin_shufflevector(a, b, 0, 1, 2, 3, 8, 9, 10, 11);
        upper = __builtin_shufflevector(a, b, 4, 5, 6, 7, 12, 13, 14, 15);
    }
    // The block from its (y, z) rows of corners: rowAt(i, r) is the offset of
    // pixel i's lower x-neighbour in row r = 2 z + y.
    template <class RowAt> void blendRows(const f32x8 (&f)[3], f32x8 (&v)[4], const RowAt& rowAt) const {
        blendRowPair<0>(f, rowAt, v[0]);
        blendRowPair<1>(f, rowAt, v[1]);
        blendRowPair<2>(f, rowAt, v[2]);
        blendRowPair<3>(f, rowAt, v[3]);
    }
    template <int I, class RowAt> void blendRowPair(const f32x8 (&f)[3], const RowAt& rowAt, f32x8& out) const {
        blendLerps<I>(f, [&](int y, int z, f32x8& lower, f32x8& upper) {
            rowPairAt(m_view.data + rowAt(I, 2 * z + y), m_view.data + rowAt(I + 4, 2 * z + y), lower, upper);
        }, out);
    }
    // As blendRowPair, with row r of pixel i at origins[r] plus the pixel's offset,
    // and each 32-byte load multiplied at once by its pixel's x weights (1 - fx
    // on the lower neighbour, fx on the upper; `gf` holds them for pixels 0-3
    // and 4-7): the two halves of the products then sum to the lerp along x,
    // the same products and the same sum as lerp8.
    template <int I>
    void blendFixedPair(const i32x8& offsets, const unsigned char* const (&origins)[4], const f32x8 (&gf)[2],
                        const f32x8 (&f)[3], f32x8& out) const {
        const std::ptrdiff_t lo = offsets[I], hi = offsets[I + 4];
        const f32x8 wLo = __builtin_shufflevector(gf[0], gf[0], I, I, I, I, I + 4, I + 4, I + 4, I + 4);
        const f32x8 wHi = __builtin_shufflevector(gf[1], gf[1], I, I, I, I, I + 4, I + 4, I + 4, I + 4);
        blendAlongYZ<I>(
            f,
            [&](int y, int z, f32x8& alongX) {
                f32x8 a, b;
                std::memcpy(&a, origins[2 * z + y] + lo, sizeof a);
                std::memcpy(&b, origins[2 * z + y] + hi, sizeof b);
                a *= wLo;
                b *= wHi;
                alongX = __builtin_shufflevector(a, b, 0, 1, 2, 3, 8, 9, 10, 11) +
                         __builtin_shufflevector(a, b, 4, 5, 6, 7, 12, 13, 14, 15);
            },
            out);
    }
    // Whether every lane of x is zero.
    static bool none(const i32x8& lanes) {
        i32x8 x = lanes;
        x |= __builtin_shufflevector(x, x, 4, 5, 6, 7, 0, 1, 2, 3);
        x |= __builtin_shufflevector(x, x, 2, 3, 0, 1, 6, 7, 4, 5);
        x |= __builtin_shufflevector(x, x, 1, 0, 3, 2, 5, 4, 7, 6);
        return x[0] == 0;
    }
    // The lerps of pixels I and I + 4: along x in each (y, z) row of corners
    // (`row` gives the row's lower and upper x-neighbour), then along y, then z.
    template <int I, class Row> static void blendLerps(const f32x8 (&f)[3], const Row& row, f32x8& out) {
        const f32x8 fx = __builtin_shufflevector(f[0], f[0], I, I, I, I, I + 4, I + 4, I + 4, I + 4);
        blendAlongYZ<I>(
            f,
            [&](int y, int z, f32x8& alongX) {
                f32x8 lower, upper;
                row(y, z, lower, upper);
                lerp8(lower, upper, fx, alongX);
            },
            out);
    }
    // The lerps along y, then z, of the rows `alongX` gives already blended along x.
    template <int I, class AlongX> static void blendAlongYZ(const f32x8 (&f)[3], const AlongX& alongX, f32x8& out) {
        const f32x8 fy = __builtin_shufflevector(f[1], f[1], I, I, I, I, I + 4, I + 4, I + 4, I + 4);
        const f32x8 fz = __builtin_shufflevector(f[2], f[2], I, I, I, I, I + 4, I + 4, I + 4, I + 4);
        f32x8 plane[2];
        for (int z = 0; z < 2; ++z) {
            f32x8 row0, row1;
            alongX(0, z, row0);
            alongX(1, z, row1);
            lerp8(row0, row1, fy, plane[z]);
        }
        lerp8(plane[0], plane[1], fz, out);
    }

    template <PixelFormat F, bool H> void blendPairs(const NarrowTaps& k, const f32x8 (&f)[3], f32x8 (&v)[4]) const {
        blendPair<F, H, 0>(k, f, v[0]);
        blendPair<F, H, 1>(k, f, v[1]);
        blendPair<F, H, 2>(k, f, v[2]);
        blendPair<F, H, 3>(k, f, v[3]);
    }
    // a * (1 - f) + b * f lane by lane, as lerp4 of the kernel header.
    static void lerp8(const f32x8& a, const f32x8& b, const f32x8& f, f32x8& out) { out = a * (1.0f - f) + b * f; }
    // Corner c of pixels I and I + 4 (H: halves convert with F16C).
    template <PixelFormat F, bool H, int I> void cornerPair(const NarrowTaps& k, int c, f32x8& out) const {
        const float4Native lo = corner<F>(m_view.data + k.corner[c][I], H);
        const float4Native hi = corner<F>(m_view.data + k.corner[c][I + 4], H);
        out = __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7);
    }
    template <PixelFormat F, bool H, int I> void blendPair(const NarrowTaps& k, const f32x8 (&f)[3], f32x8& out) const {
        blendLerps<I>(
            f,
            [&](int y, int z, f32x8& lower, f32x8& upper) {
                cornerPair<F, H, I>(k, 4 * z + 2 * y, lower);
                cornerPair<F, H, I>(k, 4 * z + 2 * y + 1, upper);
            },
            out);
    }

    template <PixelFormat F> static float4Native corner(const unsigned char* at, bool f16c) {
        if constexpr (F == PixelFormat::RGBA32Float) {
            float4Native c;
            std::memcpy(&c, at, sizeof c);
            return c;
        } else {
            return mtl::detail::halvesToFloats(at, f16c);
        }
    }
    // a * (1 - f) + b * f, as lerp4 of the kernel header.
    static float4Native lerp(const float4Native& a, const float4Native& b, float f) { return a * (1.0f - f) + b * f; }

    // Where pixel i goes among the four pairs `planar` reads: pair i % 4, half i / 4.
    static uint slot(uint i) { return (i % 4) * 2 + i / 4; }
    // Other formats, and lattices past 32-bit offsets: 64-bit taps and the kernel
    // header's texel load, one corner at a time.
    void blendAny(const Taps& k, float* out) const {
        for (uint i = 0; i < kBlock; ++i) {
            auto at = [&](std::ptrdiff_t offset) { return mtl::detail::native(mtl::detail::loadAny(m_view, m_view.data + offset)); };
            const std::ptrdiff_t z0 = k.base[i], z1 = z0 + k.step[2][i], dx = k.step[0][i], dy = k.step[1][i];
            const float fx = k.f[0][i], fy = k.f[1][i], fz = k.f[2][i];
            const float4Native p0 = lerp(lerp(at(z0), at(z0 + dx), fx), lerp(at(z0 + dy), at(z0 + dy + dx), fx), fy);
            const float4Native p1 = lerp(lerp(at(z1), at(z1 + dx), fx), lerp(at(z1 + dy), at(z1 + dy + dx), fx), fy);
            const float4Native c = lerp(p0, p1, fz);
            std::memcpy(out + 4 * slot(i), &c, sizeof c);
        }
    }

    TextureView m_view;
    f32x8 m_size[3];
    f32x8 m_last[3];
    i32x8 m_lastIndex[3];
    i32x8 m_lowerLast[3];  // the last lower neighbour of sampleUnitBlocks: size - 2, or 0
    int m_strides[3];  // bytes per step along x, y, z (meaningful when m_narrow)
    i32x8 m_strides8[3];  // the same in every lane: the taps multiply by them from memory
    bool m_narrow;
    bool m_unitFixed;  // sampleUnitBlocks' steps are always one texel, row and image (blendFixed)
};

}  // namespace rows

}  // namespace mtl
