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

#include "metal/MTLTypes.h"

namespace mtl {

namespace rows {

typedef float f32x8 __attribute__((vector_size(32)));
typedef int i32x8 __attribute__((vector_size(32)));

inline constexpr uint kBlock = 8;

// Eight pixels, one register per channel; lane i is pixel x + i of the block.
struct Pixels8 {
    f32x8 r, g, b, a;
};

// Runs body(x, n) for the blocks of a span: x the block's first pixel, n its
// valid pixels (8, or fewer at the row's end).
template <class Body> inline void forEachBlock(const RowSpan& span, Body&& body) {
    for (uint x = span.x0; x < span.x1; x += kBlock) body(x, span.x1 - x < kBlock ? span.x1 - x : kBlock);
}

// x held to [0, 1], NaN giving 0, exactly as saturate() of the kernel header.
inline void saturate(f32x8& x) {
    const f32x8 zero = {}, one = zero + 1.0f;
    const f32x8 a = x > zero ? x : zero;
    x = a < one ? a : one;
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

// Four interleaved registers of two RGBA pixels each (pixels 0-1, 2-3, 4-5, 6-7)
// to one register per channel, and back.
inline void planar(const f32x8& v0, const f32x8& v1, const f32x8& v2, const f32x8& v3, Pixels8& p) {
    const f32x8 rg01 = __builtin_shufflevector(v0, v1, 0, 4, 8, 12, 1, 5, 9, 13);   // r0..r3 g0..g3
    const f32x8 ba01 = __builtin_shufflevector(v0, v1, 2, 6, 10, 14, 3, 7, 11, 15);  // b0..b3 a0..a3
    const f32x8 rg23 = __builtin_shufflevector(v2, v3, 0, 4, 8, 12, 1, 5, 9, 13);
    const f32x8 ba23 = __builtin_shufflevector(v2, v3, 2, 6, 10, 14, 3, 7, 11, 15);
    p.r = __builtin_shufflevector(rg01, rg23, 0, 1, 2, 3, 8, 9, 10, 11);
    p.g = __builtin_shufflevector(rg01, rg23, 4, 5, 6, 7, 12, 13, 14, 15);
    p.b = __builtin_shufflevector(ba01, ba23, 0, 1, 2, 3, 8, 9, 10, 11);
    p.a = __builtin_shufflevector(ba01, ba23, 4, 5, 6, 7, 12, 13, 14, 15);
}
inline void interleaved(const Pixels8& p, f32x8& v0, f32x8& v1, f32x8& v2, f32x8& v3) {
    const f32x8 rg01 = __builtin_shufflevector(p.r, p.g, 0, 1, 2, 3, 8, 9, 10, 11);
    const f32x8 rg23 = __builtin_shufflevector(p.r, p.g, 4, 5, 6, 7, 12, 13, 14, 15);
    const f32x8 ba01 = __builtin_shufflevector(p.b, p.a, 0, 1, 2, 3, 8, 9, 10, 11);
    const f32x8 ba23 = __builtin_shufflevector(p.b, p.a, 4, 5, 6, 7, 12, 13, 14, 15);
    v0 = __builtin_shufflevector(rg01, ba01, 0, 4, 8, 12, 1, 5, 9, 13);
    v1 = __builtin_shufflevector(rg01, ba01, 2, 6, 10, 14, 3, 7, 11, 15);
    v2 = __builtin_shufflevector(rg23, ba23, 0, 4, 8, 12, 1, 5, 9, 13);
    v3 = __builtin_shufflevector(rg23, ba23, 2, 6, 10, 14, 3, 7, 11, 15);
}

// Eight halves (two RGBA16Float pixels) to float and back, rounding to nearest
// even, four lanes per conversion as the kernel header does them (a kernel's
// own function is compiled for the portable target too, where only the 16-byte
// form of VCVTPH2PS can be written; the AVX2 instantiation joins the halves).
inline void halvesToFloats8(const unsigned char* p, f32x8& out, bool f16c) {
    const mtl::detail::float4Native lo = mtl::detail::halvesToFloats(p, f16c), hi = mtl::detail::halvesToFloats(p + 8, f16c);
    out = __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7);
}
inline void floatsToHalves8(unsigned char* p, const f32x8& v, bool f16c) {
    mtl::detail::floatsToHalves(p, __builtin_shufflevector(v, v, 0, 1, 2, 3), f16c);
    mtl::detail::floatsToHalves(p + 8, __builtin_shufflevector(v, v, 4, 5, 6, 7), f16c);
}

inline void loadFull(const TextureView& t, const unsigned char* at, Pixels8& p) {
    f32x8 v[4];
    if (t.format == PixelFormat::RGBA16Float) {
        for (int i = 0; i < 4; ++i) halvesToFloats8(at + 16 * i, v[i], t.f16c);
    } else {
        std::memcpy(v, at, sizeof v);
    }
    planar(v[0], v[1], v[2], v[3], p);
}
inline void storeFull(const TextureView& t, unsigned char* at, const Pixels8& p) {
    f32x8 v[4];
    interleaved(p, v[0], v[1], v[2], v[3]);
    if (t.format == PixelFormat::RGBA16Float) {
        for (int i = 0; i < 4; ++i) floatsToHalves8(at + 16 * i, v[i], t.f16c);
    } else {
        std::memcpy(at, v, sizeof v);
    }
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
        const std::size_t bpp = view.format == PixelFormat::RGBA16Float ? 8 : 16;
        const unsigned char* at = view.data + std::size_t(y) * view.rowBytes + std::size_t(x) * bpp;
        rows::Pixels8 p;
        if (n == rows::kBlock) {
            rows::detail::loadFull(view, at, p);
        } else {
            alignas(32) unsigned char tail[rows::kBlock * 16] = {};
            std::memcpy(tail, at, n * bpp);
            rows::detail::loadFull(view, tail, p);
        }
        return p;
    }
    // Writes the first n pixels of `p` to [x, x + n) of row y.
    void store(const rows::Pixels8& p, uint x, uint y, uint n) const {
        const std::size_t bpp = view.format == PixelFormat::RGBA16Float ? 8 : 16;
        unsigned char* at = view.data + std::size_t(y) * view.rowBytes + std::size_t(x) * bpp;
        if (n == rows::kBlock) {
            rows::detail::storeFull(view, at, p);
        } else {
            alignas(32) unsigned char tail[rows::kBlock * 16];
            rows::detail::storeFull(view, tail, p);
            std::memcpy(at, tail, n * bpp);
        }
    }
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
          m_last{f32x8{} + float(t.view.width - 1), f32x8{} + float(t.view.height - 1), f32x8{} + float(t.view.depth - 1)} {}

    // Samples at normalised coordinates (u, v, w) in 0..1 across the lattice.
    void sample(const f32x8& u, const f32x8& v, const f32x8& w, Pixels8& out) const {
        const f32x8 texels[3] = {u * m_size[0], v * m_size[1], w * m_size[2]};
        sampleTexels(texels, out);
    }

private:
    // Offsets of the lower neighbour and steps to the upper one, per axis and pixel.
    struct Taps {
        alignas(32) std::ptrdiff_t base[kBlock];
        alignas(32) std::ptrdiff_t step[3][kBlock];
        alignas(32) float f[3][kBlock];
    };

    void sampleTexels(const f32x8 (&p)[3], Pixels8& out) const {
        Taps k;
        const std::size_t strides[3] = {bytesPerPixel(m_view.format), m_view.rowBytes, m_view.imageBytes};
        for (int a = 0; a < 3; ++a) {
            // As linearTaps: x = p - 0.5, neighbours floor(x) and floor(x) + 1
            // held to the lattice, weight x - floor(x) (NaN weight 0).
            const f32x8 x = p[a] - 0.5f;
            f32x8 fl = x;
            floorInPlace(fl);
            f32x8 f = x - fl;
            f = f == f ? f : f32x8{};
            const f32x8 zero = {};
            const f32x8 lo0 = fl > zero ? fl : zero, hi0 = fl + 1.0f > zero ? fl + 1.0f : zero;
            const f32x8 c0 = lo0 < m_last[a] ? lo0 : m_last[a], c1 = hi0 < m_last[a] ? hi0 : m_last[a];
            const i32x8 i0 = __builtin_convertvector(c0, i32x8), i1 = __builtin_convertvector(c1, i32x8);
            for (uint i = 0; i < kBlock; ++i) {
                const std::ptrdiff_t o0 = std::ptrdiff_t(i0[i]) * std::ptrdiff_t(strides[a]);
                k.base[i] = a == 0 ? o0 : k.base[i] + o0;
                k.step[a][i] = std::ptrdiff_t(i1[i] - i0[i]) * std::ptrdiff_t(strides[a]);
                k.f[a][i] = f[i];
            }
        }
        alignas(32) float blended[kBlock * 4];
        if (m_view.format == PixelFormat::RGBA32Float) blend<PixelFormat::RGBA32Float>(k, blended);
        else if (m_view.format == PixelFormat::RGBA16Float) blend<PixelFormat::RGBA16Float>(k, blended);
        else blendAny(k, blended);
        f32x8 v[4];
        std::memcpy(v, blended, sizeof v);
        mtl::rows::detail::planar(v[0], v[1], v[2], v[3], out);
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

    template <PixelFormat F> void blend(const Taps& k, float* out) const {
        for (uint i = 0; i < kBlock; ++i) {
            const unsigned char* z0 = m_view.data + k.base[i];
            const unsigned char* z1 = z0 + k.step[2][i];
            const std::ptrdiff_t dx = k.step[0][i], dy = k.step[1][i];
            const float fx = k.f[0][i], fy = k.f[1][i], fz = k.f[2][i];
            const bool h = m_view.f16c;
            const float4Native p0 = lerp(lerp(corner<F>(z0, h), corner<F>(z0 + dx, h), fx),
                                         lerp(corner<F>(z0 + dy, h), corner<F>(z0 + dy + dx, h), fx), fy);
            const float4Native p1 = lerp(lerp(corner<F>(z1, h), corner<F>(z1 + dx, h), fx),
                                         lerp(corner<F>(z1 + dy, h), corner<F>(z1 + dy + dx, h), fx), fy);
            const float4Native c = lerp(p0, p1, fz);
            std::memcpy(out + 4 * i, &c, sizeof c);
        }
    }
    // Other formats: the kernel header's texel load, one corner at a time.
    void blendAny(const Taps& k, float* out) const {
        for (uint i = 0; i < kBlock; ++i) {
            auto at = [&](std::ptrdiff_t offset) { return mtl::detail::native(mtl::detail::loadAny(m_view, m_view.data + offset)); };
            const std::ptrdiff_t z0 = k.base[i], z1 = z0 + k.step[2][i], dx = k.step[0][i], dy = k.step[1][i];
            const float fx = k.f[0][i], fy = k.f[1][i], fz = k.f[2][i];
            const float4Native p0 = lerp(lerp(at(z0), at(z0 + dx), fx), lerp(at(z0 + dy), at(z0 + dy + dx), fx), fy);
            const float4Native p1 = lerp(lerp(at(z1), at(z1 + dx), fx), lerp(at(z1 + dy), at(z1 + dy + dx), fx), fy);
            const float4Native c = lerp(p0, p1, fz);
            std::memcpy(out + 4 * i, &c, sizeof c);
        }
    }

    TextureView m_view;
    f32x8 m_size[3];
    f32x8 m_last[3];
};

}  // namespace rows

}  // namespace mtl
