// SPDX-License-Identifier: Apache-2.0
// The vertex function of every full-frame render pass, and the fragment functions
// of the tile copy.
//
// qxVertex: vertex buffer 0 holds four vertices of (x, y, u, v) 32-bit floats, x and
// y in pixels from the target's centre (y up); vertex buffer 1 the target's width and
// height (two unsigned 32-bit). Positions map to clip space, texture coordinates pass
// through.
//
// qxToolCopyFragment: fragment texture 0 the source; the texel under the coordinate
// (nearest), so a copy between aligned tiles moves texels unchanged.
// qxManagedCopyFragment: fragment texture 0 the source, fragment buffer 0 (float)
// the target's largest finite value; bilinear between the four nearest texels,
// edges repeated. A coordinate within 1/1024 of a texel centre along an axis takes
// that texel's column or row exactly: interpolated coordinates carry rounding of
// that order, and an untouched frame must come through bit for bit. A finite
// result is held within the target's range (the managed paths' float frames go
// into the host's half floats, where the store would make it infinite);
// infinities and NaN pass as they are, as in qxManagedCopy.
#include <cmath>

#include "metal/MTLLibrary.h"
#include "renderer/kernels/QXTexelTaps.h"

namespace {

using namespace mtl;

struct QXVertexIn {
    float2 position;
    float2 texCoord;
};

RasterizerData qxVertex(uint vid, const QXVertexIn* vertices, const uint2& size) {
    RasterizerData out;
    const float2 half = float2(float(size[0]), float(size[1])) * 0.5f;
    out.position = float4(vertices[vid].position[0] / half[0], vertices[vid].position[1] / half[1], 0.0f, 1.0f);
    out.texCoord = vertices[vid].texCoord;
    return out;
}

float4 qxToolCopyFragment(RasterizerData in, texture2d<float> source) {
    constexpr sampler nearest(filter::nearest, coord::normalized);
    return source.sample(nearest, in.texCoord);
}

using qx::kernels::taps;
using qx::kernels::Taps;

float4 qxManagedCopyFragment(RasterizerData in, texture2d<float> source, const float& largest) {
    const Taps tx = taps(in.texCoord[0] * float(source.get_width()), source.get_width());
    const Taps ty = taps(in.texCoord[1] * float(source.get_height()), source.get_height());
    // A zero weight leaves the neighbour out entirely (0 x infinity would be NaN).
    auto along = [&](uint y) {
        const float4 a = source.read(uint2(tx.i0, y));
        return tx.f == 0.0f ? a : a * (1.0f - tx.f) + source.read(uint2(tx.i1, y)) * tx.f;
    };
    const float4 top = along(ty.i0);
    float4 c = ty.f == 0.0f ? top : top * (1.0f - ty.f) + along(ty.i1) * ty.f;
    for (int k = 0; k < 3; ++k)
        if (c[k] - c[k] == 0.0f) c[k] = c[k] > largest ? largest : (c[k] < -largest ? -largest : c[k]);
    return c;
}

}  // namespace

QX_REGISTER_FUNCTION(qxVertex)
QX_REGISTER_FUNCTION(qxToolCopyFragment)
QX_REGISTER_FUNCTION(qxManagedCopyFragment)
