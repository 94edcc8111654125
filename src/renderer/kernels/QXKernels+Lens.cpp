// SPDX-License-Identifier: Apache-2.0
// qxLensRepair: undoes radial lens distortion.
//
// Texture 0 the source (sampled), texture 1 the destination (RGBA16Float or
// RGBA32Float, written); bytes 0 the QXUniforms block, bytes 1 one float: the
// source's pixel aspect x width / height. Grid: the destination size.
//
// The model is Brown-Conrady's radial term. Every output pixel at offset d from the
// optical centre (lensCenterX, lensCenterY, in texture coordinates; the host turns
// the centre over for bottom-up tiles), measured in square pixels and in units of
// the frame's half diagonal, is first scaled by 1 / lensScale (the zoom that hides
// the edges the repair pulls in), then read from the source at
// d' = d (1 + k1 |d|^2) with k1 = lensStrength / 100, the control's -100..100
// reaching a full unit of k1 at the corners. Filtering is bilinear with the edges
// repeated. With lensStrength 0 and lensScale 1 the pass is an exact copy: no
// arithmetic touches the texels. A lensScale that is not a positive number counts
// as 1.
#include <cmath>
#include <cstring>

#include "effect/QXUniforms.h"
#include "metal/MTLLibrary.h"
#include "metal/MTLRowKernel.h"

namespace {

using namespace mtl;
using rows::f32x8;

void qxLensRepair(texture2d<float> source, pixels<access::write> destination, const QXUniforms& uniforms,
                  const float& sourceAspect, RowSpan span) {
    const uint width = destination.get_width(), height = destination.get_height();
    const float v = (float(span.y) + 0.5f) / float(height);
    f32x8 lane;
    for (uint i = 0; i < rows::kBlock; ++i) lane[i] = float(i) + 0.5f;

    const float k1 = uniforms.lensStrength / 100.0f;
    const float scale = std::isfinite(uniforms.lensScale) && uniforms.lensScale > 0.0f ? uniforms.lensScale : 1.0f;
    const bool neutral = uniforms.lensStrength == 0.0f && scale == 1.0f;
    const float aspect = std::isfinite(sourceAspect) && sourceAspect > 0.0f ? sourceAspect : 1.0f;
    const float cx = uniforms.lensCenterX, cy = uniforms.lensCenterY;
    // Half diagonal of the frame in image heights.
    const float radius = 0.5f * std::sqrt(aspect * aspect + 1.0f);

    constexpr sampler linear(filter::linear, coord::normalized);
    constexpr sampler nearest(filter::nearest, coord::normalized);
    rows::forEachBlock(span, [&](uint x, uint n) {
        const f32x8 u = (float(x) + lane) / float(width);
        f32x8 su = u, sv = f32x8{} + v;
        if (!neutral) {
            const f32x8 dx = (u - cx) * aspect / (radius * scale);
            const float dy = (v - cy) / (radius * scale);
            const f32x8 f = 1.0f + k1 * (dx * dx + dy * dy);
            su = cx + dx * f * radius / aspect;
            sv = cy + dy * f * radius;
        }
        alignas(32) float texels[4][rows::kBlock] = {};
        for (uint i = 0; i < n; ++i) {
            const float4 c = source.sample(neutral ? nearest : linear, float2(su[i], sv[i]));
            for (int k = 0; k < 4; ++k) texels[k][i] = c[k];
        }
        rows::Pixels8 p;
        std::memcpy(&p.r, texels[0], sizeof p.r);
        std::memcpy(&p.g, texels[1], sizeof p.g);
        std::memcpy(&p.b, texels[2], sizeof p.b);
        std::memcpy(&p.a, texels[3], sizeof p.a);
        destination.store(p, x, span.y, n);
    });
}

}  // namespace

QX_REGISTER_KERNEL(qxLensRepair, qxLensRepair)
