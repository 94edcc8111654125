// SPDX-License-Identifier: Apache-2.0
// Runs of RGBA texels of one row as 32-bit floats, in and out of any texture
// format: the conversion the host-side filters and copies share (bulk half
// conversion for RGBA16Float, a plain copy for RGBA32Float, texel by texel for
// the others, each channel as the kernel header reads and writes it).
#pragma once

#include <cstddef>

#include "metal/MTLPixelFormat.h"

namespace mtl {

// Texels [x0, x0 + n) of row y into n x 4 floats.
void readTexelRow(const TextureView& v, std::size_t y, std::size_t x0, std::size_t n, float* out);
// n x 4 floats into texels [x0, x0 + n) of row y.
void writeTexelRow(const TextureView& v, std::size_t y, std::size_t x0, std::size_t n, const float* in);

}  // namespace mtl
