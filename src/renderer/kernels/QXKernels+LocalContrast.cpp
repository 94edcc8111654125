// SPDX-License-Identifier: Apache-2.0
// The local-contrast planes of the base pass, built once per draw from the
// original reference before the fragment runs (see QXLocalPlanesMath.h for what
// the planes hold). The planes buffer holds three planes of width x height
// floats one after another (lift, haze factor, luma); the tiles buffer the haze
// tile means as doubles, rows first. Planes no active slider needs are left as
// they are; the blurs themselves never leave the band kernel's rows.
//   qxLocalContrastTiles  texture 0 the original, buffer 0 the tiles, buffer 1
//                         the planes (it writes the luma plane from the same
//                         reads when texture or clarity is active too), bytes 2
//                         the setup; grid = hazeTilesPerRun x
//                         (tile rows x hazeTileRuns): each grid row one run of
//                         tiles of one tile row, so that a frame of a few dozen
//                         tile rows shares out among the threads in many small
//                         pieces. It runs only when the haze estimate is on.
//   qxLocalContrastBands  texture 0 the original, buffer 0 the tiles, buffer 1
//                         the planes, bytes 2 the setup; grid = the original's
//                         width x its bands of kLocalBandRows rows. Each band's
//                         rows are written once: the horizontal sums stay in
//                         rows a thread keeps while it walks down the frame. It
//                         reads the original only where the tile kernel did not
//                         write the luma plane, else that plane.
#include <algorithm>
#include <cstring>
#include <vector>

#include "metal/MTLLibrary.h"
#include "metal/MTLRowKernel.h"
#include "renderer/QXBaseLanes.h"
#include "renderer/QXLocalPlanesMath.h"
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
    if (s.light) qx::base::lightToCodes(p.r, p.g, p.b);
    return p;
}

// The first n values of a block to out: a whole block as one fixed-size store
// rather than a copy of a length known only at run time.
inline void storeLanes(float* out, const rows::f32x8& v, uint n) {
    if (n == rows::kBlock) std::memcpy(out, &v, sizeof v);
    else std::memcpy(out, &v, n * sizeof(float));
}

void qxLocalContrastTiles(pixels<access::read> original, double* tiles, float* planes, const LocalPlanesSetup& s,
                          RowSpan span) {
    const int w = int(s.width), h = int(s.height);
    // Grid row u is run u % runs of tile row u / runs; grid column i its tile i.
    const uint runs = qx::base::hazeTileRuns(s), across = qx::base::hazeTilesPerRun(s);
    const uint tileRow = span.y / runs, first = (span.y % runs) * across;
    const uint t0 = first + span.x0, t1 = std::min({first + span.x1, first + across, s.tileColumns});
    // The tiles [t0, t1) of the tile row, summed as hazeTileMean sums each (its
    // pixels rows first, one running sum per tile), a pixel row of them at a
    // time with its dark values eight at a time.
    const int x0 = int(t0) * qx::base::kHazeTile, x1 = std::min(int(t1) * qx::base::kHazeTile, w);
    const int y0 = int(tileRow) * qx::base::kHazeTile, y1 = std::min(y0 + qx::base::kHazeTile, h);
    if (x0 >= x1 || y0 >= y1) return;
    // The luma plane only for the blurs: dehaze alone reads no luminance.
    float* const lumaPlane = s.small || s.middle ? planes + qx::base::kLumaPlane * planeSize(s) : nullptr;
    thread_local std::vector<float> dark;
    thread_local std::vector<double> sums;
    dark.resize(std::size_t(x1 - x0) + rows::kBlock);
    sums.assign(t1 - t0, 0.0);
    // The row's storage found once: a thread-local object named inside the block
    // loop is looked up again for every block, a call that costs the block's
    // registers.
    float* const darkRow = dark.data();
    double* const tileSums = sums.data();
    // A run is a few hundred pixels of each of the tile's rows: too short a
    // stretch for the processor's own prefetch to get ahead of the reads before
    // the next row starts, so each block asks for the block below it a row early.
    const std::size_t pixelBytes = original.view.format == PixelFormat::RGBA16Float ? 8 : 16;
    for (int y = y0; y < y1; ++y) {
        float* const lumaRow = lumaPlane ? lumaPlane + std::size_t(y) * s.width : nullptr;
        const unsigned char* const below =
            y + 1 < y1 ? original.view.data + std::size_t(y + 1) * original.view.rowBytes : nullptr;
        rows::forEachBlock(RowSpan{uint(x0), uint(x1), uint(y), span.z}, [&](uint x, uint count) {
            if (below) {
                // Two lines: a block of floats (of halves, the first line alone).
                const unsigned char* const next = below + x * pixelBytes;
                __builtin_prefetch(next);
                __builtin_prefetch(next + 64);
            }
            const rows::Pixels8 p = loadStraight(original, s, x, uint(y), count);
            rows::f32x8 d;
            qx::base::planeDark(p.r, p.g, p.b, d);
            std::memcpy(darkRow + (x - uint(x0)), &d, sizeof d);
            // The luma plane from the same read of the original: the band kernel
            // that follows takes it from here.
            if (lumaRow) {
                rows::f32x8 l;
                qx::base::planeLuma(p.r, p.g, p.b, l);
                storeLanes(lumaRow + x, l, count);
            }
        });
        // Each tile's sum adds the row's values left to right, as hazeTileMean
        // does; eight whole tiles are summed side by side, so that their adds do
        // not wait on one another (one tile alone is a chain of dependent adds).
        const std::size_t count = t1 - t0, whole = std::size_t(x1 - x0) / qx::base::kHazeTile;
        std::size_t t = 0;
        for (; t + 8 <= whole; t += 8) {
            const float* at = darkRow + t * qx::base::kHazeTile;
            double run[8];
            for (int j = 0; j < 8; ++j) run[j] = tileSums[t + std::size_t(j)];
            for (int k = 0; k < qx::base::kHazeTile; ++k)
                for (int j = 0; j < 8; ++j) run[j] += double(at[j * qx::base::kHazeTile + k]);
            for (int j = 0; j < 8; ++j) tileSums[t + std::size_t(j)] = run[j];
        }
        for (; t < count; ++t) {
            const int a = int(t) * qx::base::kHazeTile, b = std::min(a + qx::base::kHazeTile, x1 - x0);
            double sum = tileSums[t];
            for (int k = a; k < b; ++k) sum += double(darkRow[k]);
            tileSums[t] = sum;
        }
    }
    for (uint i = t0; i < t1; ++i) {
        const int tileX0 = int(i) * qx::base::kHazeTile, columns = std::min(tileX0 + qx::base::kHazeTile, w) - tileX0;
        const int pixels = columns * (y1 - y0);
        tiles[std::size_t(tileRow) * s.tileColumns + i] = tileSums[i - t0] / (pixels > 1 ? pixels : 1);
    }
}

// The rows a worker thread keeps while it walks down consecutive bands of one
// build: for each of the last `depth` rows of the original (row r in slot
// r % depth), its luminances and their horizontal box sums under the span, with
// the exponent spread of each sum row; and the blurs of the row being written,
// which only its lift reads. A band that does not follow the last one
// (another build, another span, a band further on) starts them afresh; a row's
// values never depend on which rows were kept, so every band comes out the same
// whichever thread runs it.
struct BandRows {
    std::uint32_t generation = 0;
    const float* planes = nullptr;
    int x0 = 0, x1 = 0, depth = 0;
    int nextBand = -1;  // the band that continues the walk
    int filled = 0;     // rows [filled - depth, filled) are held
    std::vector<float> line, luma, small, middle;  // line, luma: only where the band kernel reads the original
    std::vector<double> wide;  // the row's luminances as doubles, for the horizontal sums
    std::vector<float> smallOut, middleOut;  // the blurs of the row being written
    std::vector<qx::base::ExponentSpread> smallSpread, middleSpread;
    // A blur's vertical window sums of the last row written, held while exact.
    struct Running {
        std::vector<double> sums;
        int row = -1;  // the row they belong to; -1: none held
    } smallRun, middleRun;
    // The haze blends along the two tile rows the last row written lies between
    // (hazeAlong under the span), held while the rows walk from one tile centre
    // to the next; the tile row each holds, -1: none.
    std::vector<double> hazeAbove, hazeBelow;
    int hazeAboveRow = -1, hazeBelowRow = -1;
};

void qxLocalContrastBands(pixels<access::read> original, const double* tiles, float* planes,
                          const LocalPlanesSetup& s, RowSpan span) {
    const int w = int(s.width), h = int(s.height), x0 = int(span.x0), x1 = int(span.x1), width = x1 - x0;
    const int y0 = int(span.y) * qx::base::kLocalBandRows, y1 = std::min(y0 + qx::base::kLocalBandRows, h);
    if (y0 >= y1 || x0 >= x1) return;
    const std::size_t n = planeSize(s);
    // The widest blur's reach: the rows and columns around the band each row reads.
    const int reach = s.middle ? qx::base::kClarityRadius : (s.small ? qx::base::kTextureRadius : 0);
    // Only the lift reads the luminance. With the haze estimate on too, the tile
    // kernel has run before and written the luma plane whole; else the luminances
    // are read here.
    const bool lift = s.small || s.middle, lumaWritten = lift && s.dark != 0;
    float* const lumaPlane = planes + qx::base::kLumaPlane * n;
    thread_local BandRows kept;
    BandRows& b = kept;
    if (b.generation != s.generation || b.planes != planes || b.x0 != x0 || b.x1 != x1 ||
        b.nextBand != int(span.y) || b.depth != 2 * reach + 2) {
        // One row more than the widest window, so that the row leaving a running
        // sum is still held when the row entering it is filled.
        b.generation = s.generation, b.planes = planes, b.x0 = x0, b.x1 = x1, b.depth = 2 * reach + 2;
        b.filled = std::max(y0 - reach, 0);
        const std::size_t slots = std::size_t(b.depth) * std::size_t(width);
        if (lift && !lumaWritten) b.line.resize(std::size_t(w)), b.luma.resize(slots);
        if (reach > 0) b.wide.resize(std::size_t(w));
        if (s.small) b.small.resize(slots), b.smallSpread.resize(std::size_t(b.depth));
        if (s.middle) b.middle.resize(slots), b.middleSpread.resize(std::size_t(b.depth));
        if (s.small) b.smallOut.resize(std::size_t(width));
        if (s.middle) b.middleOut.resize(std::size_t(width));
        b.smallRun.row = b.middleRun.row = -1;
        if (s.dark) b.hazeAbove.resize(std::size_t(width)), b.hazeBelow.resize(std::size_t(width));
        b.hazeAboveRow = b.hazeBelowRow = -1;
    }
    b.nextBand = int(span.y) + 1;
    auto slot = [&](std::vector<float>& rows, int r) {
        return rows.data() + std::size_t(r % b.depth) * std::size_t(width);
    };
    // Row r's luminances under the span and as far on either side as the widest
    // blur reads, and their horizontal sums.
    const int lo = std::max(x0 - reach, 0), hi = std::min(x1 + reach, w);
    auto fill = [&](int r) {
        const float* line = lumaPlane + std::size_t(r) * s.width;
        if (!lumaWritten) {
            rows::forEachBlock(RowSpan{uint(lo), uint(hi), uint(r), span.z}, [&](uint x, uint count) {
                const rows::Pixels8 p = loadStraight(original, s, x, uint(r), count);
                rows::f32x8 l;
                qx::base::planeLuma(p.r, p.g, p.b, l);
                storeLanes(&b.line[x], l, count);
            });
            line = b.line.data();
            std::copy(line + x0, line + x1, slot(b.luma, r));
        }
        if (reach == 0) return;
        // Converted once here rather than once for each window a value falls in.
        std::copy(line + lo, line + hi, b.wide.begin() + lo);
        // Where no window sum of the row rounds, they need not be taken in order.
        const qx::base::ExponentSpread spread = qx::base::exponentSpread(line + lo, hi - lo);
        int radii[2], count = 0;
        float* outs[2];
        if (s.small) radii[count] = qx::base::kTextureRadius, outs[count++] = slot(b.small, r);
        if (s.middle) radii[count] = qx::base::kClarityRadius, outs[count++] = slot(b.middle, r);
        if (qx::base::sumsAreExact(spread, 2 * reach + 1))
            qx::base::boxAlongExact(b.wide.data(), w, x0, x1, count, radii, outs);
        else
            for (int k = 0; k < count; ++k) qx::base::boxAlong(b.wide.data(), w, x0, x1, radii[k], outs[k]);
        if (s.small) b.smallSpread[std::size_t(r % b.depth)] = qx::base::exponentSpread(slot(b.small, r), width);
        if (s.middle) b.middleSpread[std::size_t(r % b.depth)] = qx::base::exponentSpread(slot(b.middle, r), width);
    };
    // Row y of a blur from the horizontal sums of the rows around it. While no sum
    // rounds, the window sums of the row above carry on (add the entering row,
    // take off the leaving one) with the in-order sums' bits; else they are
    // taken in order, as a row with nothing held is.
    const float* lines[2 * qx::base::kClarityRadius + 1];
    auto across = [&](std::vector<float>& rows, const std::vector<qx::base::ExponentSpread>& spreads,
                      BandRows::Running& run, int y, int radius, float* out) {
        const double norm = 1.0 / (2 * radius + 1);
        qx::base::ExponentSpread spread;
        for (int k = -radius; k <= radius; ++k) {
            const int row = std::clamp(y + k, 0, h - 1);
            lines[k + radius] = slot(rows, row);
            spread.include(spreads[std::size_t(row % b.depth)]);
        }
        const int leaving = std::clamp(y - radius - 1, 0, h - 1);
        const bool carried = run.row >= 0 && run.row == y - 1;
        if (carried) spread.include(spreads[std::size_t(leaving % b.depth)]);
        if (!qx::base::sumsAreExact(spread, 2 * radius + 2)) {
            qx::base::boxAcrossLines(lines, width, radius, out);
            run.row = -1;
            return;
        }
        run.sums.resize(std::size_t(width));
        double* sums = run.sums.data();
        if (carried) {
            // The carried sums and the row written from them in one walk.
            const float *entering = lines[2 * radius], *left = slot(rows, leaving);
            for (int x = 0; x < width; ++x) {
                const double sum = sums[x] + double(entering[x]) - double(left[x]);
                sums[x] = sum;
                out[x] = float(sum * norm);
            }
        } else {
            for (int x = 0; x < width; ++x) sums[x] = 0;
            for (int k = 0; k <= 2 * radius; ++k)
                for (int x = 0; x < width; ++x) sums[x] += double(lines[k][x]);
            for (int x = 0; x < width; ++x) out[x] = float(sums[x] * norm);
        }
        run.row = y;
    };
    for (int y = y0; y < y1; ++y) {
        const std::size_t at = std::size_t(y) * s.width + std::size_t(x0);
        if (lift) {
            for (const int last = std::min(y + reach, h - 1); b.filled <= last; ++b.filled) fill(b.filled);
            const float* luma = lumaWritten ? lumaPlane + at : slot(b.luma, y);
            // A blur the plan does not use is not read: the luminances stand in.
            const float* small = s.small ? b.smallOut.data() : luma;
            const float* middle = s.middle ? b.middleOut.data() : luma;
            if (s.small) across(b.small, b.smallSpread, b.smallRun, y, qx::base::kTextureRadius, b.smallOut.data());
            if (s.middle) across(b.middle, b.middleSpread, b.middleRun, y, qx::base::kClarityRadius, b.middleOut.data());
            qx::base::liftRow(s.plan, luma, small, middle, width, planes + qx::base::kLiftPlane * n + at);
        }
        if (s.dark) {
            const qx::base::HazeRowShare share = qx::base::hazeRowShare(int(s.tileRows), y);
            if (b.hazeAboveRow != share.j0) {
                // Walking down, the row below becomes the row above.
                if (b.hazeBelowRow == share.j0) std::swap(b.hazeAbove, b.hazeBelow), std::swap(b.hazeAboveRow, b.hazeBelowRow);
                else qx::base::hazeAlong(tiles, int(s.tileColumns), b.hazeAboveRow = share.j0, x0, x1, b.hazeAbove.data());
            }
            if (b.hazeBelowRow != share.j1)
                qx::base::hazeAlong(tiles, int(s.tileColumns), b.hazeBelowRow = share.j1, x0, x1, b.hazeBelow.data());
            float* const haze = planes + qx::base::kHazePlane * n + at;
            qx::base::hazeBetween(b.hazeAbove.data(), b.hazeBelow.data(), share.ay, width, haze);
            qx::base::hazeFactors(s.plan, haze, width);
        }
    }
}

}  // namespace

QX_REGISTER_FUNCTION(qxLocalContrastTiles)
QX_REGISTER_FUNCTION(qxLocalContrastBands)
