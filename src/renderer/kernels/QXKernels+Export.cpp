// SPDX-License-Identifier: Apache-2.0
// qxLUTExportKernel: applies a 3D LUT to an image. Every device entry builds it;
// the LUT export renders its lattice through the normal render entry instead, so
// no render path dispatches it.
//
// Texture 0: source (any float format, read); texture 1: the LUT, N x N x N
// RGBA32Float, red fastest; texture 2: destination (written). Grid: the source
// size. Each of r, g, b is clamped to 0..1 (NaN as 0) and looked up trilinearly
// between lattice points; alpha passes through.
#include "metal/MTLLibrary.h"

namespace {

using namespace mtl;

void qxLUTExportKernel(texture2d<float, access::read> source, texture3d<float, access::sample> lut,
                       texture2d<float, access::write> destination, uint2 gid) {
    constexpr sampler linear(filter::linear, coord::normalized);
    const float4 c = source.read(gid);
    const float n = float(lut.get_width());
    float3 uvw;
    for (int i = 0; i < 3; ++i) {
        const float v = c[i] > 0.0f ? (c[i] < 1.0f ? c[i] : 1.0f) : 0.0f;
        uvw[i] = (v * (n - 1.0f) + 0.5f) / n;  // lattice point k sits at the centre of texel k
    }
    const float4 mapped = lut.sample(linear, uvw);
    destination.write(float4(mapped[0], mapped[1], mapped[2], c[3]), gid);
}

}  // namespace

QX_REGISTER_KERNEL(qxLUTExportKernel, qxLUTExportKernel)
