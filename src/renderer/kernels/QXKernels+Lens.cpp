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
// d' = d (1 + k1 |d|^2) with k1 = lensStrength / 400, so that the control's
// -100..100 moves a corner by at most a quarter of its distance from the centre.
// Filtering is bilinear over premultiplied texels, and a tap outside the source
// contributes nothing: where the repair pulls in area beyond the frame the picture
// fades through alpha instead of repeating its edge. With lensStrength 0 and
// lensScale 1 the pass is an exact copy: no arithmetic touches the texels. A
// lensScale that is not a positive number counts as 1.
#include <cmath>
#include <cstring>

#include "effect/QXUniforms.h"
#include "metal/MTLLibrary.h"
#include "metal/MTLRowKernel.h"

namespace {

using namespace mtl;
using rows::f32x8;

// The bilinear read at normalised (u, v) with every tap outside the texture taken
// as transparent black. A coordinate that is not a number reads nothing.
float4 fadingSample(const texture2d<float>& source, float u, float v) {
    const int width = int(source.get_width()), height = int(source.get_height());
    const float x = u * float(width) - 0.5f, y = v * float(height) - 0.5f;
    if (!(std::fabs(x) < 1e6f && std::fabs(y) < 1e6f)) return float4(0.0f);
    const float x0 = std::floor(x), y0 = std::floor(y);
    const float fx = x - x0, fy = y - y0;
    const int ix = int(x0), iy = int(y0);
    float4 sum(0.0f);
    const float weights[2][2] = {{(1.0f - fx) * (1.0f - fy), fx * (1.0f - fy)}, {(1.0f - fx) * fy, fx * fy}};
    for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx) {
            const int tx = ix + dx, ty = iy + dy;
            if (tx < 0 || ty < 0 || tx >= width || ty >= height || weights[dy][dx] == 0.0f) continue;
            sum += weights[dy][dx] * source.read(uint2(uint(tx), uint(ty)));
        }
    return sum;
}

void qxLensRepair(texture2d<float> source, pixels<access::write> destination, const QXUniforms& uniforms,
                  const float& sourceAspect, RowSpan span) {
    const uint width = destination.get_width(), height = destination.get_height();
    const float v = (float(span.y) + 0.5f) / float(height);
    f32x8 lane;
    for (uint i = 0; i < rows::kBlock; ++i) lane[i] = float(i) + 0.5f;

    const float k1 = uniforms.lensStrength / 400.0f;
    const float scale = std::isfinite(uniforms.lensScale) && uniforms.lensScale > 0.0f ? uniforms.lensScale : 1.0f;
    const bool neutral = uniforms.lensStrength == 0.0f && scale == 1.0f;
    const float aspect = std::isfinite(sourceAspect) && sourceAspect > 0.0f ? sourceAspect : 1.0f;
    const float cx = uniforms.lensCenterX, cy = uniforms.lensCenterY;
    // Half diagonal of the frame in image heights.
    const float radius = 0.5f * std::sqrt(aspect * aspect + 1.0f);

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
            const float4 c = neutral ? source.sample(nearest, float2(su[i], sv[i])) : fadingSample(source, su[i], sv[i]);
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
