// SPDX-License-Identifier: Apache-2.0
// qxScopeSample: reduces the final output to the 320 x 180 grid the scopes measure.
//
// Texture 0: the destination tile's texture (any float format, read); buffer 0: the
// sample, 320 x 180 float4 (RGBA32, premultiplied as the texture holds it), rows top
// first; bytes 1: an unsigned 32-bit flag, 1 when the texture's rows run bottom up.
// Grid: 320 x 180.
//
// Each grid cell takes the one texel nearest its centre, cell (x, y) of a W x H
// texture reading texel (floor((2x + 1) W / 640), floor((2y + 1) H / 360)), in integer
// arithmetic. Point sampling rather than averaging keeps every sample a real output
// pixel: a histogram of the grid is an unbiased subsample of the frame's values, and
// one NaN or transparent pixel counts as one such pixel instead of spoiling or
// diluting a whole box. A texture smaller than the grid repeats texels.
#include "metal/MTLLibrary.h"

namespace {

using namespace mtl;

constexpr uint kGridWidth = 320;
constexpr uint kGridHeight = 180;

void qxScopeSample(texture2d<float, access::read> source, float4* sample, const uint& flip, uint2 gid) {
    if (gid[0] >= kGridWidth || gid[1] >= kGridHeight) return;
    const std::uint64_t width = source.get_width(), height = source.get_height();
    const uint x = uint((2 * std::uint64_t(gid[0]) + 1) * width / (2 * kGridWidth));
    uint y = uint((2 * std::uint64_t(gid[1]) + 1) * height / (2 * kGridHeight));
    if (flip != 0) y = uint(height) - 1 - y;
    sample[std::size_t(gid[1]) * kGridWidth + gid[0]] = source.read(uint2(x, y));
}

}  // namespace

QX_REGISTER_KERNEL(qxScopeSample, qxScopeSample)
