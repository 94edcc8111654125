// SPDX-License-Identifier: Apache-2.0
// qxLUTExportKernel's pass written one pixel at a time, through the kernel
// header's sampler: the reference its row form is held to bit for bit (tests)
// and measured against (bench). Not registered here; whoever uses it registers
// it under a name of its own.
#pragma once

#include "metal/MTLTypes.h"

inline void qxLUTExportPixels(mtl::texture2d<float, mtl::access::read> source,
                              mtl::texture3d<float, mtl::access::sample> lut,
                              mtl::texture2d<float, mtl::access::write> destination, mtl::uint2 gid) {
    using namespace mtl;
    constexpr sampler linear(filter::linear, coord::normalized);
    const float4 c = source.read(gid);
    const float n = float(lut.get_width());
    float3 uvw;
    for (int i = 0; i < 3; ++i) uvw[i] = (saturate(c[i]) * (n - 1.0f) + 0.5f) / n;
    const float4 mapped = lut.sample(linear, uvw);
    destination.write(float4(mapped[0], mapped[1], mapped[2], c[3]), gid);
}
