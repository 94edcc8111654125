// SPDX-License-Identifier: Apache-2.0
// The two texels and the weight of the upper one that a bilinear read takes along
// one axis, edges repeated. A coordinate within 1/1024 of a texel centre takes
// that texel alone: interpolated coordinates carry rounding of that order, and an
// untouched texel must come through bit for bit.
#pragma once

#include <cmath>

#include "metal/MTLTypes.h"

namespace qx::kernels {

struct Taps {
    mtl::uint i0, i1;
    float f;
};

// `p` in texel units along an axis of `size` texels.
inline Taps taps(float p, mtl::uint size) {
    float x = p - 0.5f;
    const float nearest = std::rint(x);
    if (std::fabs(x - nearest) <= 1.0f / 1024.0f) x = nearest;
    const float last = float(size - 1);
    const float fl = std::floor(x);
    const float f = x - fl;
    // NaN coordinates clamp to the first texel.
    const float lo = fl > 0.0f ? (fl < last ? fl : last) : 0.0f;
    const float hi = fl + 1.0f > 0.0f ? (fl + 1.0f < last ? fl + 1.0f : last) : 0.0f;
    return Taps{mtl::uint(lo), mtl::uint(hi), f == f ? f : 0.0f};
}

}  // namespace qx::kernels
