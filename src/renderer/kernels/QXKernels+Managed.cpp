// SPDX-License-Identifier: Apache-2.0
// Kernels of the colour-managed render path. Every image between its stages is
// RGBA32Float with premultiplied alpha; the host's source may also be RGBA16Float.
// All but the preview are row kernels (grid: the source size, 16 x 16 groups).
//
//   qxManagedCopy     textures 0 host source, 1 output: the source pixels unchanged;
//                     into half floats a finite value beyond the half range is
//                     held to it (the store would make it infinite), infinities
//                     and NaN pass as they are. It delivers the managed paths'
//                     float frames into the host's.
//   qxManagedCarrier  textures 0 current, 1 output, 2 3D LUT; bytes 0: uint32, 1 =
//                     apply the LUT. The host carries a camera's code values as
//                     sRGB-decoded linear light; the kernel takes them back to code
//                     values (sRGB encoding on straight colour, alpha kept) and, when
//                     asked, sends them through the input LUT (trilinear, inputs held
//                     to 0..1). The output is premultiplied again.
//   qxManagedBasis    textures 0 current (ACEScct), 1 output; bytes 0: the 80-byte
//                     grade part of the QXCMRender block, bytes 1: float mix. The
//                     primary grade on ACEScct / AP1 (QXPrimaryMath.h), mixed with the
//                     input by `mix`; what the grade makes of a finite code held to
//                     the codes of light within the half range, NaN as 0
//                     (holdGradedACEScct).
//   qxManagedPrint    textures 0 current (ACEScct), 1 print 3D LUT, 2 output; bytes
//                     0: float strength (held to 0..1). The print LUT's lattice spans
//                     ACEScct 0..1. Where alpha is above 0 the straight colour x is
//                     looked up tetrahedrally (y) and each channel mixed in linear
//                     light, (1 - strength) lin(x) + strength lin(y), encoded back and
//                     premultiplied again; non-finite results to 0 and held to the
//                     half range. Transparent pixels pass unchanged. The output
//                     may be the current image itself (each pixel is read before
//                     it is written).
//   qxManagedPreview  texture 0 the display-domain image, buffer 0 320 x 180 float
//                     RGBA: the texel under each preview pixel's centre (a cold path
//                     in per-pixel form, grid 320 x 180).
// The masked blend qxManagedBlend shares the mask machinery of qxToolBlend and lives
// beside it (QXKernels+Blend.cpp).
#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "metal/MTLFastMath.h"
#include "metal/MTLLibrary.h"
#include "metal/MTLRowKernel.h"
#include "metal/MTLWideLanes.h"
#include "renderer/QXPrimaryMath.h"
#include "renderer/QXRenderer.h"
#include "renderer/kernels/QXStraightColour.h"

namespace {

using namespace mtl;
using rows::f32x8;
using rows::i32x8;
using rows::Pixels8;
namespace primary = qx::primary;

const f32x8 kZero = {};

// NaN to 0, then held to the half-float range.
inline void finite(f32x8& v) {
    v = v == v ? v : kZero;
    v = v < -65504.0f ? kZero - 65504.0f : v;
    v = v > 65504.0f ? kZero + 65504.0f : v;
}
// The same where the instantiation is built for AVX2: NaN cleared by a mask, the
// holds as max and min (without NaN, v < c ? c : v is max(v, c) and v > c ? c : v
// is min(v, c), equal values being equal bits), one instruction each in place of
// a compare and a blend.
[[gnu::target("avx")]] inline void finiteAVX(f32x8& v) {
    rows::f32x8Unaligned& u = reinterpret_cast<rows::f32x8Unaligned&>(v);  // in and out unaligned (see f32x8)
    const f32x8 number = __builtin_bit_cast(f32x8, __builtin_bit_cast(i32x8, f32x8(u)) & (u == u));
    u = __builtin_ia32_minps256(__builtin_ia32_maxps256(number, kZero - 65504.0f), kZero + 65504.0f);
}
inline void finite(bool avx2, f32x8& v) {
    if (avx2) finiteAVX(v);
    else finite(v);
}

// a > b ? a : b and a < b ? a : b, for every a and b (NaN and zeros included): x86's
// max and min are defined as exactly those selects, one instruction each where the
// instantiation is built for AVX2.
[[gnu::target("avx")]] inline void largerAVX(const f32x8& a, const f32x8& b, f32x8& out) {
    using U = rows::f32x8Unaligned;  // in and out unaligned (see f32x8)
    reinterpret_cast<U&>(out) = __builtin_ia32_maxps256(reinterpret_cast<const U&>(a), reinterpret_cast<const U&>(b));
}
[[gnu::target("avx")]] inline void smallerAVX(const f32x8& a, const f32x8& b, f32x8& out) {
    using U = rows::f32x8Unaligned;
    reinterpret_cast<U&>(out) = __builtin_ia32_minps256(reinterpret_cast<const U&>(a), reinterpret_cast<const U&>(b));
}
inline void larger(bool avx2, const f32x8& a, const f32x8& b, f32x8& out) {
    if (avx2) largerAVX(a, b, out);
    else out = a > b ? a : b;
}
inline void smaller(bool avx2, const f32x8& a, const f32x8& b, f32x8& out) {
    if (avx2) smallerAVX(a, b, out);
    else out = a < b ? a : b;
}

// Whether every lane of a comparison's mask is set: one instruction where the
// instantiation is built for AVX2 (this file is not built for AVX, so the
// header's test would go lane by lane).
[[gnu::target("avx")]] inline bool everyAVX(const i32x8& mask) {
    return __builtin_ia32_movmskps256(__builtin_bit_cast(f32x8, mask)) == 0xff;
}
inline bool every(bool avx2, const i32x8& mask) { return avx2 ? everyAVX(mask) : wide::every(wide::b1{mask}); }

// sRGB encoding, 12.92 v up to the knee (negatives included), 1.055 v^(1/2.4) -
// 0.055 above it. Above the knee the curve comes from a table of cubic segments
// (wide::ChannelTable, indexed by the float's bits from 2^-20 to 2^20) built once
// from the curve in double precision; what the table leaves out (infinity, NaN,
// and any segment it could not bound) takes 2^(log2(v) / 2.4) in single precision
// (the fast maths header's log2 and exp2; above the knee v is positive, so none of
// pow's rules for signs and zeros apply, and infinity and NaN pass through log2
// and exp2 as they are). The table is within 1.2e-7 relative of the curve in
// double for every v from the knee to the half range, the exact steps within
// 2e-6 (a test holds both against double precision).
const wide::ChannelTable& srgbTable() {
    static const wide::ChannelTable table([](float v) {
        const float e = float(1.055 * __builtin_pow(double(v), 1.0 / 2.4) - 0.055);
        return float4(e, e, e, e);
    });
    return table;
}

// The four coefficients of each lane's segment of channel 0 as four registers:
// gathered where the instantiation is built for AVX2, else loaded as one float4
// a lane (a segment holds its coefficients side by side) and turned into four
// registers as pixels are. The same values either way.
// The gather goes through the Intel intrinsic, which GCC and clang both know
// (their builtins underneath are spelt differently).
// The base goes through an empty statement so that the four gathers read from
// one register at offsets 0, 4, 8 and 12 bytes (see wide::ChannelTable::lookup).
[[gnu::target("avx2")]] inline void gatherSegments(const float* segments, const i32x8& index, Pixels8& a) {
    asm volatile("" : "+r"(segments));
    const __m256i at = __builtin_bit_cast(__m256i, index * 4);
    a.r = __builtin_bit_cast(f32x8, _mm256_i32gather_ps(segments + 0, at, 4));
    a.g = __builtin_bit_cast(f32x8, _mm256_i32gather_ps(segments + 1, at, 4));
    a.b = __builtin_bit_cast(f32x8, _mm256_i32gather_ps(segments + 2, at, 4));
    a.a = __builtin_bit_cast(f32x8, _mm256_i32gather_ps(segments + 3, at, 4));
}
inline void loadSegments(const float* segments, const i32x8& index, Pixels8& a) {
    alignas(32) int at[rows::kBlock];
    std::memcpy(at, &index, sizeof at);
    f32x8 pairs[4];
    for (int k = 0; k < 4; ++k) {
        mtl::detail::float4Native lo, hi;
        std::memcpy(&lo, segments + 4 * at[k], sizeof lo);
        std::memcpy(&hi, segments + 4 * at[k + 4], sizeof hi);
        pairs[k] = __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7);
    }
    rows::detail::planar(pairs[0], pairs[1], pairs[2], pairs[3], a);
}

// Channel 0 of `table` at the eight values v, as ChannelTable::lookup indexes it.
inline void segmentLookup(const wide::ChannelTable& table, bool avx2, const f32x8& v, f32x8& out, i32x8& inside) {
    i32x8 segment, in;
    f32x8 t;
    table.locate(v, segment, t, in);  // `in` false for negatives, NaN and infinities
    Pixels8 a;
    if (avx2) gatherSegments(&table.coefficients[0][0][0], segment, a);
    else loadSegments(&table.coefficients[0][0][0], segment, a);
    const f32x8 r = a.r + t * (a.g + t * (a.b + t * a.a));
    inside = in & (r == r);  // a left-out segment's coefficients are NaN
    out = r;
}

inline void srgbEncode(const wide::ChannelTable& table, bool avx2, f32x8& v) {
    const i32x8 linear = v <= 0.0031308f;
    f32x8 curve;
    i32x8 inside;
    segmentLookup(table, avx2, v, curve, inside);
    const i32x8 answered = linear | inside;
    if (!every(avx2, answered)) {
        f32x8 l, p;
        fast::single::log2(v, l);
        fast::single::exp2(l * (1.0f / 2.4f), p);
        curve = inside ? curve : 1.055f * p - 0.055f;
    }
    v = linear ? v * 12.92f : curve;
}

// The LUT at the colour held to 0..1, from the first lattice point to the last.
inline void lookUp(const rows::Lattice3D& lattice, float side, const Pixels8& in, Pixels8& out) {
    const float scale = (side - 1.0f) / side, offset = 0.5f / side;
    f32x8 r = in.r, g = in.g, b = in.b;
    rows::saturate(r);
    rows::saturate(g);
    rows::saturate(b);
    lattice.sample(r * scale + offset, g * scale + offset, b * scale + offset, out);
}

// Asks for the line 2 KiB ahead of block x in row y (to be written, for an
// output). The frames these kernels stream are far larger than the caches, and
// the processor's own prefetcher stops at every 4 KiB page (a 4K row of halves
// spans eight): without the hint the first accesses of each page wait on
// memory. Past the row's end it reaches into the next row, which the same
// thread usually takes next; a prefetch never faults, and the address is formed
// as an integer so that it may lie past the texture.
template <mtl::access A> inline void prefetchAhead(const pixels<A>& p, uint x, uint y) {
    const std::size_t bpp = p.view.format == PixelFormat::RGBA16Float ? 8 : 16;
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p.view.data) + std::size_t(y) * p.view.rowBytes +
                              std::size_t(x) * bpp + 2048;
    __builtin_prefetch(reinterpret_cast<const void*>(at), A == mtl::access::write ? 1 : 0);
}

void qxManagedCopy(pixels<access::read> source, pixels<access::write> output, RowSpan span) {
    const bool half = output.view.format == PixelFormat::RGBA16Float && source.view.format != PixelFormat::RGBA16Float;
    rows::forEachBlock(span, [&](uint x, uint n) {
        prefetchAhead(source, x, span.y);
        prefetchAhead(output, x, span.y);
        Pixels8 p = source.load(x, span.y, n);
        if (half) qx::kernels::holdToHalf(p.r), qx::kernels::holdToHalf(p.g), qx::kernels::holdToHalf(p.b);
        output.store(p, x, span.y, n);
    });
}

void qxManagedCarrier(pixels<access::read> current, pixels<access::write> output, texture3d<float> lut,
                      const std::uint32_t& applyLUT, RowSpan span) {
    const rows::Lattice3D lattice(lut);
    const float side = float(lut.get_width());
    const bool apply = applyLUT == 1;
    const wide::ChannelTable& table = srgbTable();
    const bool avx2 = current.view.avx2;
    rows::forEachBlock(span, [&](uint x, uint n) {
        prefetchAhead(current, x, span.y);
        const Pixels8 in = current.load(x, span.y, n);
        // Straight colour where alpha is positive; transparent pixels carry none.
        // Eight opaque pixels (the common frame) need neither the division nor the
        // product: by 1 they change nothing.
        const bool opaque = every(avx2, in.a == 1.0f);
        const i32x8 covered = in.a > 0.0f;
        const f32x8 divisor = covered ? in.a : kZero + 1.0f;
        Pixels8 p = opaque ? in : Pixels8{in.r / divisor, in.g / divisor, in.b / divisor, in.a};
        srgbEncode(table, avx2, p.r);
        srgbEncode(table, avx2, p.g);
        srgbEncode(table, avx2, p.b);
        if (apply) {
            Pixels8 looked;
            lookUp(lattice, side, p, looked);
            p.r = looked.r, p.g = looked.g, p.b = looked.b;
        }
        if (opaque) {
            output.store(p, x, span.y, n);
            return;
        }
        const f32x8 alpha = covered ? in.a : kZero;
        output.store(Pixels8{p.r * alpha, p.g * alpha, p.b * alpha, in.a}, x, span.y, n);
    });
}

void qxManagedBasis(pixels<access::read> src, pixels<access::write> dst, const QXCMGradeBlock& grade, const float& mix,
                    RowSpan span) {
    const primary::GradePlan plan = primary::makeGradePlan(grade, 2);  // ACES AP1
    rows::forEachBlock(span, [&](uint x, uint n) {
        const Pixels8 before = src.load(x, span.y, n);
        Pixels8 p = before;
        primary::applyGrade(plan, p.r, p.g, p.b);
        primary::holdGradedACEScct(before.r, p.r);
        primary::holdGradedACEScct(before.g, p.g);
        primary::holdGradedACEScct(before.b, p.b);
        primary::mixInto(before.r, p.r, mix);
        primary::mixInto(before.g, p.g, mix);
        primary::mixInto(before.b, p.b, mix);
        dst.store(p, x, span.y, n);
    });
}

// Tetrahedral interpolation of the LUT at a code held to 0..1: the cell's corner,
// then the corners reached by stepping the axes in order of descending fraction
// (ties in the order red, green, blue), weighted 1 - f0, f0 - f1, f1 - f2 and f2,
// and summed in that order. The tetrahedra share the cell's main diagonal, so
// neutral codes interpolate between neutral lattice points only.
//
// Eight codes at once on the lattices the renderer makes (RGBA32Float cubes of
// side 2 or more whose byte offsets fit 32 bits): cells, fractions, the order of
// the axes, the four corners' offsets and the weights 8-wide; then each pixel's
// four corners load as one float4 each, two pixels to a register (pixels k and
// k + 4, the layout rows::detail::planar takes), weighted and summed there.
// Other lattices take the same arithmetic one pixel at a time through
// texture3d::read: the same values (a sum of zeros may differ in its sign).
class Tetrahedral {
public:
    Tetrahedral(const texture3d<float>& lut, bool avx2)
        : m_lut(lut),
          m_avx2(avx2),
          m_data(lut.view.data),
          m_last(f32x8{} + (float(lut.get_width()) - 1.0f)),
          m_lowerLast(i32x8{} + (int(lut.get_width()) - 2)),
          m_strides{i32x8{} + 16, i32x8{} + int(lut.view.rowBytes), i32x8{} + int(lut.view.imageBytes)},
          m_diagonal(m_strides[0] + m_strides[1] + m_strides[2]),
          m_rows(lut.view.format == PixelFormat::RGBA32Float && lut.view.width >= 2 &&
                 lut.view.height == lut.view.width && lut.view.depth == lut.view.width &&
                 std::uint64_t(lut.view.imageBytes) * lut.view.depth <= 0x7fffffffu) {}

    // r, g and b of `out` from the codes in.r, in.g, in.b (its alpha is left as it is).
    void lookUp(const Pixels8& in, Pixels8& out) const {
        if (!m_rows) {
            perPixel(in, out);
            return;
        }
        const f32x8 code[3] = {in.r, in.g, in.b};
        f32x8 f[3];
        i32x8 offset = {};
        for (int a = 0; a < 3; ++a) {
            f32x8 c = code[a];
            if (m_avx2) rows::saturateAVX(c);  // NaN to 0
            else rows::saturate(c);
            const f32x8 x = c * m_last;
            i32x8 lower = __builtin_convertvector(x, i32x8);  // x >= 0: the floor
            lower = lower < m_lowerLast ? lower : m_lowerLast;
            f[a] = x - __builtin_convertvector(lower, f32x8);
            offset += lower * m_strides[a];
        }
        // The fractions in descending order (each a selection, so exact), and the
        // axes that step first and last: among equal fractions red steps before
        // green and green before blue, as a stable sort orders them.
        f32x8 high, low, first, last, highOrBlue, middle;
        larger(m_avx2, f[0], f[1], high);
        smaller(m_avx2, f[0], f[1], low);
        larger(m_avx2, high, f[2], first);
        smaller(m_avx2, low, f[2], last);
        smaller(m_avx2, high, f[2], highOrBlue);
        larger(m_avx2, low, highOrBlue, middle);
        const i32x8 stepFirst = f[0] == first ? m_strides[0] : (f[1] == first ? m_strides[1] : m_strides[2]);
        const i32x8 stepLast = f[2] == last ? m_strides[2] : (f[1] == last ? m_strides[1] : m_strides[0]);
        // Stored whole and read back lane by lane (left to itself the compiler
        // extracts every lane one instruction at a time).
        Corners k;
        const i32x8 corners[4] = {offset, offset + stepFirst, offset + (m_diagonal - stepLast), offset + m_diagonal};
        std::memcpy(k.offset, corners, sizeof corners);
        asm("" : "+m"(k));
        const f32x8 w[4] = {1.0f - first, first - middle, middle - last, last};
        f32x8 pairs[4];
        pair<0>(k, w, pairs[0]);
        pair<1>(k, w, pairs[1]);
        pair<2>(k, w, pairs[2]);
        pair<3>(k, w, pairs[3]);
        rows::detail::planar<false>(pairs[0], pairs[1], pairs[2], pairs[3], out);
    }

private:
    struct Corners {
        alignas(32) int offset[4][rows::kBlock];
    };

    // Pixels I and I + 4: each corner's float4 times its weight, summed corner
    // after corner (the first sum starts from the first product, as 0 + p does
    // but for the sign of a zero, which the decoding that follows maps alike).
    template <int I> void pair(const Corners& k, const f32x8 (&w)[4], f32x8& out) const {
        const auto product = [&](int c, f32x8& p) {
            float4Native lo, hi;
            std::memcpy(&lo, m_data + k.offset[c][I], sizeof lo);
            std::memcpy(&hi, m_data + k.offset[c][I + 4], sizeof hi);
            const f32x8 v = __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7);
            const f32x8 weight = __builtin_shufflevector(w[c], w[c], I, I, I, I, I + 4, I + 4, I + 4, I + 4);
            p = weight * v;
        };
        f32x8 sum;
        product(0, sum);
        for (int c = 1; c < 4; ++c) {
            f32x8 p;
            product(c, p);
            sum = sum + p;
        }
        out = sum;
    }

    void perPixel(const Pixels8& in, Pixels8& out) const {
        const int last = int(m_lut.get_width()) - 1;
        for (uint i = 0; i < rows::kBlock; ++i) {
            const float code[3] = {in.r[i], in.g[i], in.b[i]};
            int cell[3];
            float f[3];
            for (int a = 0; a < 3; ++a) {
                const float c = code[a] > 0.0f ? (code[a] < 1.0f ? code[a] : 1.0f) : 0.0f;  // NaN to 0
                const float x = c * float(last);
                const int base = int(x) < last - 1 ? int(x) : last - 1;
                cell[a] = base < 0 ? 0 : base;  // a lattice of one point
                f[a] = x - float(base);
            }
            int axes[3] = {0, 1, 2};
            if (f[axes[0]] < f[axes[1]]) std::swap(axes[0], axes[1]);
            if (f[axes[1]] < f[axes[2]]) std::swap(axes[1], axes[2]);
            if (f[axes[0]] < f[axes[1]]) std::swap(axes[0], axes[1]);
            const float weights[4] = {1.0f - f[axes[0]], f[axes[0]] - f[axes[1]], f[axes[1]] - f[axes[2]], f[axes[2]]};
            float sum[3] = {0.0f, 0.0f, 0.0f};
            for (int step = 0; step < 4; ++step) {
                if (step > 0 && cell[axes[step - 1]] < last) ++cell[axes[step - 1]];
                const float4 v = m_lut.read(uint3(uint(cell[0]), uint(cell[1]), uint(cell[2])));
                sum[0] += weights[step] * v.x;
                sum[1] += weights[step] * v.y;
                sum[2] += weights[step] * v.z;
            }
            out.r[i] = sum[0], out.g[i] = sum[1], out.b[i] = sum[2];
        }
    }

    using float4Native = mtl::detail::float4Native;
    const texture3d<float>& m_lut;
    bool m_avx2;  // the instantiation is built for AVX2
    const unsigned char* m_data;
    f32x8 m_last;       // the last lattice index, in every lane
    i32x8 m_lowerLast;  // the last lower corner of a cell
    i32x8 m_strides[3];  // bytes per step along r, g and b
    i32x8 m_diagonal;    // their sum: the cell's far corner
    bool m_rows;
};

// One channel of the print: the straight code x and its lookup y mixed in linear
// light, h = lin(x) + strength (lin(y) - lin(x)), encoded back, premultiplied by
// alpha; non-finite results to 0 and held to the half range. Where nothing covers
// the pixel, its premultiplied value passes unchanged.
// ACEScct (ACES S-2016-001): lin(v) = (v - 0.072905533) / 10.540237 up to the
// break 0.155251145, 2^(17.52 v - 9.72) above it; enc(h) = 10.540237 h +
// 0.072905533 up to 2^-7 = lin(break), (log2 h + 9.72) / 17.52 above it.
// One power and one logarithm a lane: where x and y both lie above the break, h
// lies above 2^-7 too (between lin(x) and lin(y)), and
//     enc(h) = x + log2((1 - strength) + strength 2^(17.52 (y - x))) / 17.52,
// the power of their difference in place of one for each; elsewhere at most one
// of them needs the power, and the mix is encoded as it stands.
// Opaque: every alpha of the block is 1, where the product with it and the
// choice of the original change nothing.
template <bool Opaque>
inline void printChannel(bool avx2, const f32x8& x, const f32x8& y, const f32x8& alpha, const i32x8& covered,
                         const f32x8& original, float strength, f32x8& out) {
    constexpr float kBreak = 0.155251145f, kToeScale = 10.540237f, kToeOffset = 0.072905533f;
    constexpr float kSlope = 17.52f, kLogOffset = 9.72f, kLinearBreak = 0.0078125f;
    const float keep = 1.0f - strength;
    const i32x8 xLog = x > kBreak, yLog = y > kBreak, bothLog = xLog & yLog;  // NaN: the toe
    f32x8 encoded;
    if (every(avx2, bothLog)) {
        // The common block, every lane above the break on both sides: the steps
        // below take these values there, without the toe's. Where every power lies
        // within +-200 (so none is NaN), exp2's holds and NaN pass leave it as it
        // is, and where every ratio is positive and finite none of log2's special
        // values applies: their cores alone give the same bits, without the
        // selects (other blocks take the whole functions).
        const f32x8 power = kSlope * (y - x);
        f32x8 e, l;
        if (every(avx2, (power > -200.0f) & (power < 200.0f))) {
            const f32x8 n = (power + 12582912.0f) - 12582912.0f;  // rounded: the 1.5 x 2^23 shift
            fast::detail::expCore((power - n) * 0.693147181f, n, e);
        } else {
            fast::exp2(power, e);
        }
        const f32x8 ratio = keep + strength * e;
        if (every(avx2, (ratio > 0.0f) & (ratio < __builtin_inff()))) fast::detail::log2Core(ratio, l);
        else fast::log2(ratio, l);
        encoded = x + l / kSlope;
    } else {
        const f32x8 power = bothLog ? kSlope * (y - x) : (xLog ? kSlope * x - kLogOffset : kSlope * y - kLogOffset);
        f32x8 e;
        fast::exp2(power, e);
        const f32x8 from = xLog ? e : (x - kToeOffset) / kToeScale;
        const f32x8 to = yLog ? e : (y - kToeOffset) / kToeScale;
        // Weighted sums rather than from + strength (to - from): a bright colour mixed
        // wholly into a dark lookup would lose the lookup to the difference's rounding.
        const f32x8 mixed = keep * from + strength * to;
        const f32x8 ratio = keep + strength * e;
        f32x8 l;
        fast::log2(bothLog ? ratio : (mixed > kLinearBreak ? mixed : kZero + 1.0f), l);  // positive values only
        const f32x8 scaled = (bothLog ? l : l + kLogOffset) / kSlope;
        encoded = bothLog ? x + scaled : (mixed <= kLinearBreak ? mixed * kToeScale + kToeOffset : scaled);
    }
    if constexpr (Opaque) {
        out = encoded;
        finite(avx2, out);
    } else {
        f32x8 result = encoded * alpha;
        finite(avx2, result);
        out = covered ? result : original;
    }
}

void qxManagedPrint(pixels<access::read> current, texture3d<float> look, pixels<access::write> output,
                    const float& strengthIn, RowSpan span) {
    const float strength = strengthIn < 1.0f ? (strengthIn > 0.0f ? strengthIn : 0.0f) : 1.0f;
    const bool avx2 = current.view.avx2;
    const Tetrahedral lattice(look, avx2);
    rows::forEachBlock(span, [&](uint x, uint n) {
        prefetchAhead(current, x, span.y);
        const Pixels8 in = current.load(x, span.y, n);
        Pixels8 printed, out;
        out.a = in.a;
        if (every(avx2, in.a == 1.0f)) {
            // Eight opaque pixels: their straight colour is the pixels themselves.
            lattice.lookUp(in, printed);
            const i32x8 all = i32x8{} - 1;
            printChannel<true>(avx2, in.r, printed.r, in.a, all, in.r, strength, out.r);
            printChannel<true>(avx2, in.g, printed.g, in.a, all, in.g, strength, out.g);
            printChannel<true>(avx2, in.b, printed.b, in.a, all, in.b, strength, out.b);
        } else {
            const i32x8 covered = in.a > 0.0f;
            const f32x8 divisor = covered ? in.a : kZero + 1.0f;
            Pixels8 straight;
            straight.r = in.r / divisor, straight.g = in.g / divisor, straight.b = in.b / divisor;
            lattice.lookUp(straight, printed);
            printChannel<false>(avx2, straight.r, printed.r, in.a, covered, in.r, strength, out.r);
            printChannel<false>(avx2, straight.g, printed.g, in.a, covered, in.g, strength, out.g);
            printChannel<false>(avx2, straight.b, printed.b, in.a, covered, in.b, strength, out.b);
        }
        output.store(out, x, span.y, n);
    });
}

void qxManagedPreview(texture2d<float> image, float* preview, uint2 gid) {
    if (gid[0] >= QXPreviewWidth || gid[1] >= QXPreviewHeight) return;
    const uint w = image.get_width(), h = image.get_height();
    const uint sx = uint((double(gid[0]) + 0.5) / double(QXPreviewWidth) * double(w));
    const uint sy = uint((double(gid[1]) + 0.5) / double(QXPreviewHeight) * double(h));
    const float4 c = image.read(uint2(sx < w ? sx : w - 1, sy < h ? sy : h - 1));
    float* out = preview + (std::size_t(gid[1]) * QXPreviewWidth + gid[0]) * 4;
    out[0] = c.x, out[1] = c.y, out[2] = c.z, out[3] = c.w;
}

}  // namespace

QX_REGISTER_FUNCTION(qxManagedCopy)
QX_REGISTER_FUNCTION(qxManagedCarrier)
QX_REGISTER_FUNCTION(qxManagedBasis)
QX_REGISTER_FUNCTION(qxManagedPrint)
QX_REGISTER_FUNCTION(qxManagedPreview)
