// SPDX-License-Identifier: Apache-2.0
// Kernels of the base-stage pass around its fragment functions:
//   qxUnpremultiply   texture 0 the source, texture 1 the working texture: colour
//                     divided by alpha where alpha is above 0 and not 1, a finite
//                     quotient held to the half range in a half-float working
//                     texture (row form; QXStraightColour.h)
//   qxInputAnalysis   texture 0 the working texture, texture 1 the input LUT,
//                     buffer 0 the 320 x 180 float RGBA preview, bytes 1 the
//                     input LUT's strength, bytes 2 (optional) where texture 0
//                     comes from (QXDrawSource): the texel under each preview
//                     pixel's centre in the draw's code values, through the
//                     input LUT
//   qxWhitesSceneStatistics  texture 0 the original, texture 1 the white-balance
//                     table, bytes 0 the uniforms, buffer 1 the statistic (holds
//                     0.5 on entry), bytes 2 (optional) where texture 0 comes
//                     from (QXDrawSource): the 99.5th-percentile code luminance of the
//                     original after the white-balance table, one group of 256
//                     threads (group form: the threads' counts come from one
//                     histogram of the sample grid; the one whose counts bracket
//                     the tail writes)
#include <cstring>
#include <vector>

#include "metal/MTLLibrary.h"
#include "metal/MTLRowKernel.h"
#include "renderer/QXBasePass.h"
#include "renderer/QXBaseLanes.h"
#include "renderer/QXWhitesStatistic.h"
#include "renderer/QXRenderer.h"
#include "renderer/kernels/QXStraightColour.h"

namespace {

using namespace mtl;
using rows::f32x8;

void qxUnpremultiply(pixels<access::read> src, pixels<access::write> dst, RowSpan span) {
    const bool half = dst.view.format == PixelFormat::RGBA16Float;
    rows::forEachBlock(span, [&](uint x, uint n) {
        rows::Pixels8 p = src.load(x, span.y, n);
        const f32x8 zero = {}, one = zero + 1.0f;
        const auto divide = p.a > zero && p.a != one;
        const f32x8 a = divide ? p.a : one;
        p.r = divide ? p.r / a : p.r;
        p.g = divide ? p.g / a : p.g;
        p.b = divide ? p.b / a : p.b;
        if (half) {
            f32x8 r = p.r, g = p.g, b = p.b;
            qx::kernels::holdToHalf(r), qx::kernels::holdToHalf(g), qx::kernels::holdToHalf(b);
            p.r = divide ? r : p.r, p.g = divide ? g : p.g, p.b = divide ? b : p.b;
        }
        dst.store(p, x, span.y, n);
    });
}

// Where a kernel's texture comes from (bytes at `index`, optional): whether it is
// the host's premultiplied source, read straight as the working texture holds it.
QXDrawSource drawSourceOf(const ArgumentTable& table, int index) {
    QXDrawSource source;
    const BoundBuffer& from = table.buffers[index];
    if (from.bytes && from.length >= sizeof(QXDrawSource)) std::memcpy(&source, from.bytes, sizeof source);
    return source;
}

// A texel of the host's premultiplied source as the working texture holds it
// (qxUnpremultiply's division, then the working texture's rounding).
float4 dividedByAlpha(float4 c, bool halfWorking) {
    const bool divide = c.w > 0.0f && c.w != 1.0f;
    if (!divide) return c;
    mtl::detail::float4Native v = {c.x / c.w, c.y / c.w, c.z / c.w, c.w};
    if (halfWorking) {
        for (int i = 0; i < 3; ++i) v[i] = qx::kernels::holdToHalf(v[i]);
        alignas(8) unsigned char halves[8];
        mtl::detail::floatsToHalves(halves, v, false);
        v = mtl::detail::halvesToFloats(halves, false);
    }
    return float4(v[0], v[1], v[2], v[3]);
}

void qxInputAnalysis(texture2d<float> src, texture3d<float, access::sample> lut, float* preview, const float& strength,
                     const ArgumentTable& table, uint2 gid) {
    if (gid[0] >= QXPreviewWidth || gid[1] >= QXPreviewHeight) return;
    const uint w = src.get_width(), h = src.get_height();
    const uint sx = uint((double(gid[0]) + 0.5) / double(QXPreviewWidth) * double(w));
    const uint sy = uint((double(gid[1]) + 0.5) / double(QXPreviewHeight) * double(h));
    float4 c = src.read(uint2(sx < w ? sx : w - 1, sy < h ? sy : h - 1));
    const QXDrawSource source = drawSourceOf(table, 2);
    if (source.unpremultiply == 1) c = dividedByAlpha(c, source.halfWorking != 0);
    // The input as the draw's first stage takes it (QXDrawSource::light).
    if (source.light == 1) {
        float r = c.x, g = c.y, b = c.z;
        if (strength != 0.0f) {
            qx::base::toSRGBCode(r), qx::base::toSRGBCode(g), qx::base::toSRGBCode(b);
        } else {
            qx::base::lightToCodes(r, g, b);
        }
        c = float4(r, g, b, c.w);
    }
    if (strength != 0.0f) {
        const float n = float(lut.get_width());
        const float3 t = (saturate(float3(c.x, c.y, c.z)) * (n - 1.0f) + 0.5f) / n;
        constexpr sampler linear(filter::linear);
        const float4 l = lut.sample(linear, t);
        const float k = strength;
        c = float4(c.x + (l.x - c.x) * k, c.y + (l.y - c.y) * k, c.z + (l.z - c.z) * k, c.w);
    }
    float* out = preview + (std::size_t(gid[1]) * QXPreviewWidth + gid[0]) * 4;
    out[0] = c.x, out[1] = c.y, out[2] = c.z, out[3] = c.w;
}

void qxWhitesSceneStatistics(texture2d<float> original, texture3d<float, access::sample> whiteBalance,
                             const QXUniforms& u, float* statistic, const ArgumentTable& table,
                             threadgroup_position group) {
    if (group.group[0] != 0 || group.group[1] != 0 || group.group[2] != 0) return;
    const int w = int(original.get_width()), h = int(original.get_height());
    // The table as the fragments apply it: only when the white balance moves.
    const bool balanced = qx::base::tablePlan(u, 2, 2, false).whiteBalance;
    const float n = float(whiteBalance.get_width());
    constexpr sampler linear(filter::linear);
    const QXDrawSource source = drawSourceOf(table, 2);
    auto luma = [&](int x, int y) {
        float4 c = original.read(uint2(uint(x), uint(y)));
        if (source.unpremultiply == 1) c = dividedByAlpha(c, source.halfWorking != 0);
        if (source.light == 1) {
            float r = c.x, g = c.y, b = c.z;
            qx::base::lightToCodes(r, g, b);
            c = float4(r, g, b, c.w);
        }
        if (balanced) {
            const float3 t = (saturate(float3(c.x, c.y, c.z)) * (n - 1.0f) + 0.5f) / n;
            c = whiteBalance.sample(linear, t);
        }
        float l;
        qx::base::luma(c.x, c.y, c.z, l);
        return l;
    };
    const uint threads = group.threadsPerThreadgroup[0] * group.threadsPerThreadgroup[1] * group.threadsPerThreadgroup[2];
    // Every thread counts the same samples: they are read through the table once,
    // and one histogram of them gives every thread's counts.
    std::vector<float> lumas;
    qx::base::whitesSampleLumas(w, h, luma, lumas);
    const float r = qx::base::whitesGroupOver(lumas, int(threads));
    if (r >= 0.0f) *statistic = r;
}

}  // namespace

QX_REGISTER_FUNCTION(qxUnpremultiply)
QX_REGISTER_FUNCTION(qxInputAnalysis)
QX_REGISTER_FUNCTION(qxWhitesSceneStatistics)
