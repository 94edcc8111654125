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
    rows::forEachBlock(span, [&](uint x, uint count) {
        rows::Pixels8 p = source.load(x, span.y, count);
        const rows::f32x8 alpha = p.a;
        coordinate(p.r);
        coordinate(p.g);
        coordinate(p.b);
        // Saturated and mapped inside the lattice: the lookup for held coordinates.
        lattice.sampleHeld(p.r, p.g, p.b, p);
        p.a = alpha;
        destination.store(p, x, span.y, count);
    });
}

}  // namespace

QX_REGISTER_KERNEL(qxLUTExportKernel, qxLUTExportKernel)
