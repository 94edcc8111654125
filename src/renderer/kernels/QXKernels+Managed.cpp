// SPDX-License-Identifier: Apache-2.0
// Kernels of the colour-managed render path. Every image between its stages is
// RGBA32Float with premultiplied alpha; the host's source may also be RGBA16Float.
// All but the preview are row kernels (grid: the source size, 16 x 16 groups).
//
//   qxManagedCopy     textures 0 host source, 1 output: the source pixels unchanged.
//   qxManagedCarrier  textures 0 current, 1 output, 2 3D LUT; bytes 0: uint32, 1 =
//                     apply the LUT. The host carries a camera's code values as
//                     sRGB-decoded linear light; the kernel takes them back to code
//                     values (sRGB encoding on straight colour, alpha kept) and, when
//                     asked, sends them through the input LUT (trilinear, inputs held
//                     to 0..1). The output is premultiplied again.
//   qxManagedBasis    textures 0 current (ACEScct), 1 output; bytes 0: the 80-byte
//                     grade part of the QXCMRender block, bytes 1: float mix. The
//                     primary grade on ACEScct / AP1 (QXPrimaryMath.h), mixed with the
//                     input by `mix`.
//   qxManagedPrint    textures 0 current (ACEScct), 1 print 3D LUT, 2 output; bytes
//                     0: float strength (held to 0..1). The print LUT's lattice spans
//                     ACEScct 0..1; out = in + strength (LUT(in) - in), non-finite
//                     results to 0 and held to the half range.
//   qxManagedPreview  texture 0 the display-domain image, buffer 0 320 x 180 float
//                     RGBA: the texel under each preview pixel's centre (a cold path
//                     in per-pixel form, grid 320 x 180).
// The masked blend qxManagedBlend shares the mask machinery of qxToolBlend and lives
// beside it (QXKernels+Blend.cpp).
#include <cstdint>

#include "metal/MTLFastMath.h"
#include "metal/MTLLibrary.h"
#include "metal/MTLRowKernel.h"
#include "renderer/QXPrimaryMath.h"
#include "renderer/QXRenderer.h"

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

// sRGB encoding, 12.92 v up to the knee (negatives included, so pow only sees
// positive bases), 1.055 v^(1/2.4) - 0.055 above it.
inline void srgbEncode(f32x8& v) {
    f32x8 p;
    fast::pow(v, kZero + 1.0f / 2.4f, p);
    v = v <= 0.0031308f ? v * 12.92f : 1.055f * p - 0.055f;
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

void qxManagedCopy(pixels<access::read> source, pixels<access::write> output, RowSpan span) {
    rows::forEachBlock(span, [&](uint x, uint n) { output.store(source.load(x, span.y, n), x, span.y, n); });
}

void qxManagedCarrier(pixels<access::read> current, pixels<access::write> output, texture3d<float> lut,
                      const std::uint32_t& applyLUT, RowSpan span) {
    const rows::Lattice3D lattice(lut);
    const float side = float(lut.get_width());
    const bool apply = applyLUT == 1;
    rows::forEachBlock(span, [&](uint x, uint n) {
        const Pixels8 in = current.load(x, span.y, n);
        // Straight colour where alpha is positive; transparent pixels carry none.
        const i32x8 covered = in.a > 0.0f;
        const f32x8 divisor = covered ? in.a : kZero + 1.0f;
        Pixels8 p{in.r / divisor, in.g / divisor, in.b / divisor, in.a};
        srgbEncode(p.r);
        srgbEncode(p.g);
        srgbEncode(p.b);
        if (apply) {
            Pixels8 looked;
            lookUp(lattice, side, p, looked);
            p.r = looked.r, p.g = looked.g, p.b = looked.b;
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
        primary::mixInto(before.r, p.r, mix);
        primary::mixInto(before.g, p.g, mix);
        primary::mixInto(before.b, p.b, mix);
        dst.store(p, x, span.y, n);
    });
}

void qxManagedPrint(pixels<access::read> current, texture3d<float> look, pixels<access::write> output,
                    const float& strengthIn, RowSpan span) {
    const rows::Lattice3D lattice(look);
    const float side = float(look.get_width());
    const float strength = strengthIn < 1.0f ? (strengthIn > 0.0f ? strengthIn : 0.0f) : 1.0f;
    rows::forEachBlock(span, [&](uint x, uint n) {
        const Pixels8 in = current.load(x, span.y, n);
        Pixels8 p;
        lookUp(lattice, side, in, p);
        Pixels8 out{in.r + strength * (p.r - in.r), in.g + strength * (p.g - in.g), in.b + strength * (p.b - in.b), in.a};
        finite(out.r);
        finite(out.g);
        finite(out.b);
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
