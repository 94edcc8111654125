// SPDX-License-Identifier: Apache-2.0
// qxLUTExportKernel: applies a 3D LUT to an image. Every device entry builds it;
// the LUT export renders its lattice through the normal render entry instead, so
// no render path dispatches it.
//
// Texture 0: source (RGBA16Float or RGBA32Float, read); texture 1: the LUT,
// N x N x N, red fastest; texture 2: destination (RGBA16Float or RGBA32Float,
// written). Grid: the source size, clipped to both images. Each of r, g, b is
// held to 0..1 (NaN as 0) and looked up trilinearly between lattice points;
// alpha passes through.
//
// A row kernel: eight pixels at a time, the lattice read through the shared
// lattice lookup. Every lane is computed alone, so the bits do not depend on how
// rows are split between threads.
#include "metal/MTLLibrary.h"
#include "metal/MTLRowKernel.h"

namespace {

using namespace mtl;

void qxLUTExportKernel(pixels<access::read> source, texture3d<float, access::sample> lut,
                       pixels<access::write> destination, RowSpan span) {
    const rows::Lattice3D lattice(lut);
    const float n = float(lut.get_width());
    // Lattice point k sits at the centre of texel k: (v (n - 1) + 0.5) / n.
    auto coordinate = [n](rows::f32x8& v) {
        rows::saturate(v);
        v = (v * (n - 1.0f) + 0.5f) / n;
    };
    // A block's pixels stay in the lookup's layout, two a register, from load
    // to store: only the coordinates are made planar, and each result takes its
    // alpha from the source register of the same two pixels.
    struct Block {
        rows::f32x8 in[4];
        rows::Pixels8 p;
    };
    auto prepare = [&](uint x, uint count, Block& b) {
        source.loadPairs(x, span.y, count, b.in);
        rows::detail::planar(b.in[0], b.in[1], b.in[2], b.in[3], b.p);
        coordinate(b.p.r);
        coordinate(b.p.g);
        coordinate(b.p.b);
    };
    auto finish = [&](uint x, uint count, const Block& b) {
        rows::f32x8 out[4];
        // Saturated and mapped inside the lattice: the lookup for held coordinates.
        lattice.sampleHeldPairs(b.p.r, b.p.g, b.p.b, out);
        for (int k = 0; k < 4; ++k) out[k] = __builtin_shufflevector(out[k], b.in[k], 0, 1, 2, 11, 4, 5, 6, 15);
        destination.storePairs(out, x, span.y, count);
    };
    // Four blocks' coordinates before their lookups: the next blocks'
    // divisions run while a block's lattice loads wait on its offsets.
    rows::forEachBlockGrouped<4, Block>(span, prepare, finish);
}

}  // namespace

QX_REGISTER_KERNEL(qxLUTExportKernel, qxLUTExportKernel)
