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
#include <vector>

#include "metal/MTLLibrary.h"
#include "metal/MTLRowKernel.h"
#include "renderer/QXBaseStageMath.h"

namespace {

using namespace mtl;
using qx::base::LocalPlanesSetup;

std::size_t planeSize(const LocalPlanesSetup& s) { return std::size_t(s.width) * std::size_t(s.height); }

void qxLocalContrastTiles(pixels<access::read> original, double* tiles, const LocalPlanesSetup& s, RowSpan span) {
    const int w = int(s.width), h = int(s.height);
    for (uint i = span.x0; i < span.x1; ++i) {
        // The tile's pixels rows first, a block of eight at a time, summed in pixel order.
        rows::Pixels8 block{};
        int blockX = -1, blockY = -1;
        tiles[std::size_t(span.y) * s.tileColumns + i] =
            qx::base::hazeTileMean(int(i), int(span.y), w, h, [&](int x, int y) {
                if (y != blockY || x >= blockX + int(rows::kBlock)) {
                    blockX = x, blockY = y;
                    const int x1 = std::min(int(i + 1) * qx::base::kHazeTile, w);
                    block = original.load(uint(x), uint(y), uint(std::min(int(rows::kBlock), x1 - x)));
                }
                const int k = x - blockX;
                return double(qx::base::planeDark(block.r[k], block.g[k], block.b[k]));
            });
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
        const rows::Pixels8 p = original.load(x, span.y, count);
        for (uint k = 0; k < count; ++k) luma[x + k] = qx::base::planeLuma(p.r[k], p.g[k], p.b[k]);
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
