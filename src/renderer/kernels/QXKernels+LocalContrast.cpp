// SPDX-License-Identifier: Apache-2.0
// The local-contrast planes of the base pass, built once per draw from the
// original reference before the fragment runs (see QXBaseStageMath.h for what
// the planes hold). The planes buffer holds four planes of width x height floats
// one after another (luma, small blur, middle blur, haze); the row sums buffer
// two (the horizontal sums of the small and middle blurs); the tiles buffer the
// haze tile means as doubles, rows first. Planes no active slider reads are
// left as they are.
//   qxLocalContrastTiles  texture 0 the original, buffer 0 the tiles, bytes 1 the
//                         setup; grid = tile columns x tile rows
//   qxLocalContrastRows   texture 0 the original, buffer 0 the planes, buffer 1
//                         the row sums, bytes 2 the setup; grid = the original's size
//   qxLocalContrastColumns  buffer 0 the row sums, buffer 1 the tiles, buffer 2
//                         the planes, bytes 3 the setup; grid = the original's size
#include <algorithm>
#include <cstring>
#include <vector>

#include "metal/MTLLibrary.h"
#include "metal/MTLRowKernel.h"
#include "renderer/QXBaseStageMath.h"
#include "renderer/kernels/QXStraightColour.h"

namespace {

using namespace mtl;
using qx::base::LocalPlanesSetup;

std::size_t planeSize(const LocalPlanesSetup& s) { return std::size_t(s.width) * std::size_t(s.height); }

// Pixels [x, x + n) of row y of the original, straight.
rows::Pixels8 loadStraight(const pixels<access::read>& original, const LocalPlanesSetup& s, uint x, uint y, uint n) {
    rows::Pixels8 p = original.load(x, y, n);
    if (s.unpremultiply)
        qx::kernels::divideByAlpha(p, original.view.format == PixelFormat::RGBA16Float, original.view.f16c);
    return p;
}

void qxLocalContrastTiles(pixels<access::read> original, double* tiles, const LocalPlanesSetup& s, RowSpan span) {
    const int w = int(s.width), h = int(s.height);
    // The tiles [span.x0, span.x1) of tile row span.y, summed as hazeTileMean sums
    // each (its pixels rows first, one running sum per tile), a pixel row of the
    // whole band at a time with its dark values eight at a time.
    const int x0 = int(span.x0) * qx::base::kHazeTile, x1 = std::min(int(span.x1) * qx::base::kHazeTile, w);
    const int y0 = int(span.y) * qx::base::kHazeTile, y1 = std::min(y0 + qx::base::kHazeTile, h);
    if (x0 >= x1 || y0 >= y1) return;
    thread_local std::vector<float> dark;
    thread_local std::vector<double> sums;
    dark.resize(std::size_t(x1 - x0) + rows::kBlock);
    sums.assign(span.x1 - span.x0, 0.0);
    for (int y = y0; y < y1; ++y) {
        rows::forEachBlock(RowSpan{uint(x0), uint(x1), uint(y), span.z}, [&](uint x, uint count) {
            const rows::Pixels8 p = loadStraight(original, s, x, uint(y), count);
            rows::f32x8 d;
            qx::base::planeDark(p.r, p.g, p.b, d);
            std::memcpy(&dark[x - uint(x0)], &d, sizeof d);
        });
        for (uint i = span.x0; i < span.x1; ++i) {
            const int a = int(i) * qx::base::kHazeTile - x0, b = std::min(a + qx::base::kHazeTile, x1 - x0);
            double sum = sums[i - span.x0];
            for (int k = a; k < b; ++k) sum += double(dark[std::size_t(k)]);
            sums[i - span.x0] = sum;
        }
    }
    for (uint i = span.x0; i < span.x1; ++i) {
        const int tileX0 = int(i) * qx::base::kHazeTile, columns = std::min(tileX0 + qx::base::kHazeTile, w) - tileX0;
        const int pixels = columns * (y1 - y0);
        tiles[std::size_t(span.y) * s.tileColumns + i] = sums[i - span.x0] / (pixels > 1 ? pixels : 1);
    }
}

void qxLocalContrastRows(pixels<access::read> original, float* planes, float* rowSums, const LocalPlanesSetup& s,
                         RowSpan span) {
    const int w = int(s.width), x0 = int(span.x0), x1 = int(span.x1);
    const std::size_t row = std::size_t(span.y) * s.width, n = planeSize(s);
    // The row's luminances under the span and as far on either side as the widest blur reads.
    const int reach = s.middle ? qx::base::kClarityRadius : (s.small ? qx::base::kTextureRadius : 0);
    const int lo = std::max(x0 - reach, 0), hi = std::min(x1 + reach, w);
    thread_local std::vector<float> luma;
    luma.resize(std::size_t(w));
    rows::forEachBlock(RowSpan{uint(lo), uint(hi), span.y, span.z}, [&](uint x, uint count) {
        const rows::Pixels8 p = loadStraight(original, s, x, span.y, count);
        rows::f32x8 l;
        qx::base::planeLuma(p.r, p.g, p.b, l);
        std::memcpy(&luma[x], &l, count * sizeof(float));
    });
    std::copy(luma.begin() + x0, luma.begin() + x1, planes + row + std::size_t(x0));
    if (s.small) qx::base::boxAlong(luma.data(), w, x0, x1, qx::base::kTextureRadius, rowSums + row + std::size_t(x0));
    if (s.middle)
        qx::base::boxAlong(luma.data(), w, x0, x1, qx::base::kClarityRadius, rowSums + n + row + std::size_t(x0));
}

void qxLocalContrastColumns(const float* rowSums, const double* tiles, float* planes, const LocalPlanesSetup& s,
                            RowSpan span) {
    const int h = int(s.height), y = int(span.y), x0 = int(span.x0), x1 = int(span.x1);
    const std::size_t row = std::size_t(span.y) * s.width, n = planeSize(s);
    if (s.small)
        qx::base::boxAcross(rowSums, s.width, h, y, x0, x1, qx::base::kTextureRadius, planes + n + row + std::size_t(x0));
    if (s.middle)
        qx::base::boxAcross(rowSums + n, s.width, h, y, x0, x1, qx::base::kClarityRadius,
                            planes + 2 * n + row + std::size_t(x0));
    if (s.dark)
        qx::base::hazeRow(tiles, int(s.tileColumns), int(s.tileRows), y, x0, x1, planes + 3 * n + row + std::size_t(x0));
}

}  // namespace

QX_REGISTER_FUNCTION(qxLocalContrastTiles)
QX_REGISTER_FUNCTION(qxLocalContrastRows)
QX_REGISTER_FUNCTION(qxLocalContrastColumns)
