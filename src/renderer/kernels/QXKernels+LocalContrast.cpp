// SPDX-License-Identifier: Apache-2.0
// The local-contrast planes of the base pass, built once per draw from the
// original reference before the fragment runs (see QXLocalPlanesMath.h for what
// the planes hold). The planes buffer holds two planes of width x height floats
// one after another (gain, veil); the tiles buffer the haze tile levels as
// doubles, rows first. Planes no active slider needs are left as they are; the
// blurs and ranges themselves never leave the band kernel's rows.
//   qxLocalContrastTiles  texture 0 the original, buffer 0 the tiles, buffer 1
//                         the planes, bytes 2 the setup; grid = hazeTilesPerRun x
//                         (tile rows x hazeTileRuns): each grid row one run of
//                         tiles of one tile row, so that a frame of a few dozen
//                         tile rows shares out among the threads in many small
//                         pieces. It runs only when the haze estimate is on.
//   qxLocalContrastBands  texture 0 the original, buffer 0 the tiles, buffer 1
//                         the planes, bytes 2 the setup; grid = the original's
//                         width x its bands of kLocalBandRows rows. Each band's
//                         rows are written once: the horizontal sums and ranges
//                         stay in rows a thread keeps while it walks down the
//                         frame.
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

void qxLocalContrastTiles(pixels<access::read> original, double* tiles, float* /*planes*/, const LocalPlanesSetup& s,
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
    thread_local std::vector<float> dark;
    thread_local std::vector<float> levels;
    dark.resize(std::size_t(x1 - x0) + rows::kBlock);
    levels.assign(t1 - t0, 1.0f);  // dark values lie in 0..1
    // The row's storage found once: a thread-local object named inside the block
    // loop is looked up again for every block, a call that costs the block's
    // registers.
    float* const darkRow = dark.data();
    float* const tileLevels = levels.data();
    // A run is a few hundred pixels of each of the tile's rows: too short a
    // stretch for the processor's own prefetch to get ahead of the reads before
    // the next row starts, so each block asks for the block below it a row early.
    const std::size_t pixelBytes = original.view.format == PixelFormat::RGBA16Float ? 8 : 16;
    for (int y = y0; y < y1; ++y) {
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
        });
        // Each tile's level takes the smallest of the row's values under it (in
        // any order: the smallest is exact).
        const std::size_t count = t1 - t0;
        for (std::size_t t = 0; t < count; ++t) {
            const int a = int(t) * qx::base::kHazeTile, b = std::min(a + qx::base::kHazeTile, x1 - x0);
            float level = tileLevels[t];
            for (int k = a; k < b; ++k) level = darkRow[k] < level ? darkRow[k] : level;
            tileLevels[t] = level;
        }
    }
    for (uint i = t0; i < t1; ++i) tiles[std::size_t(tileRow) * s.tileColumns + i] = tileLevels[i - t0];
}

// The rows a worker thread keeps while it walks down consecutive bands of one
// build: for each of the last `depth` rows of the original (row r in slot
// r % depth), its luminances under the span, its channel range under the span,
// the horizontal box sums of its luminances and the horizontal range of its
// channels around each position, with the exponent spread of each sum row; and
// the blurs and range of the row being written, which only its gain reads. A
// band that does not follow the last one (another build, another span, a band
// further on) starts them afresh; a row's values never depend on which rows were
// kept, so every band comes out the same whichever thread runs it.
struct BandRows {
    std::uint32_t generation = 0;
    const float* planes = nullptr;
    int x0 = 0, x1 = 0, depth = 0;
    int nextBand = -1;  // the band that continues the walk
    int filled = 0;     // rows [filled - depth, filled) are held
    int walkStart = 0;  // the first row the walk filled
    std::vector<float> line, lineLow, lineHigh;  // the row being filled, across the reach
    std::vector<float> luma, ownLow, ownHigh, alongLow, alongHigh;
    std::vector<float> blurs[qx::base::kLocalBlurs];
    std::vector<double> wide;  // the row's luminances as doubles, for the horizontal sums
    std::vector<float> blurOut[qx::base::kLocalBlurs], nearLow, nearHigh;  // of the row being written
    std::vector<qx::base::ExponentSpread> spreads[qx::base::kLocalBlurs];
    // The range down each group of kLocalBandRows rows from a multiple of
    // kLocalBandRows (the frame's last group may be shorter) of the horizontal
    // ranges, group g in slot g % groupDepth, for the groups the walk filled
    // whole: a band's range down the rows takes the groups inside its rows and
    // the rows either side of them, a few lines rather than one a row.
    std::vector<float> groupLow, groupHigh;
    int groupDepth = 0;
    std::vector<const float*> lines, lowLines, highLines;
    // A blur's vertical window sums of the last row written, held while exact.
    struct Running {
        std::vector<double> sums;
        int row = -1;  // the row they belong to; -1: none held
    } runs[qx::base::kLocalBlurs];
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
    const bool gain = s.small || s.middle;
    // The blurs the plan uses and their radii (kLocalBlurs order).
    const int radii[qx::base::kLocalBlurs] = {int(s.radii.texture), int(s.radii.texture) + 1, int(s.radii.clarity),
                                              int(s.radii.clarity) + 1};
    bool used[qx::base::kLocalBlurs] = {s.small != 0, s.small != 0, s.middle != 0, s.middle != 0};
    // The reach of the widest blur and of the range: the rows and columns around
    // the band each row reads (the range's reach is the widest blur's).
    const int reach = gain ? int(s.radii.hold) : 0;
    thread_local BandRows kept;
    BandRows& b = kept;
    // The range is taken once a band, over the band's rows and the reach either
    // side of them (qx::base::rangeRows).
    const int rangeLines = 2 * reach + qx::base::kLocalBandRows;
    if (b.generation != s.generation || b.planes != planes || b.x0 != x0 || b.x1 != x1 ||
        b.nextBand != int(span.y) || b.depth != rangeLines + 1) {
        // One row more than the widest window, so that the row leaving a running
        // sum is still held when the row entering it is filled.
        b.generation = s.generation, b.planes = planes, b.x0 = x0, b.x1 = x1, b.depth = rangeLines + 1;
        b.filled = b.walkStart = std::max(y0 - reach, 0);
        b.groupDepth = rangeLines / qx::base::kLocalBandRows + 3;
        const std::size_t slots = std::size_t(b.depth) * std::size_t(width);
        if (gain) {
            b.line.resize(std::size_t(w)), b.lineLow.resize(std::size_t(w)), b.lineHigh.resize(std::size_t(w));
            b.wide.resize(std::size_t(w));
            for (auto* rows : {&b.luma, &b.ownLow, &b.ownHigh, &b.alongLow, &b.alongHigh}) rows->resize(slots);
            b.nearLow.resize(std::size_t(width)), b.nearHigh.resize(std::size_t(width));
            for (int k = 0; k < qx::base::kLocalBlurs; ++k)
                if (used[k]) {
                    b.blurs[k].resize(slots), b.spreads[k].resize(std::size_t(b.depth));
                    b.blurOut[k].resize(std::size_t(width));
                }
            b.lines.resize(std::size_t(2 * reach + 1));
            b.lowLines.resize(std::size_t(rangeLines)), b.highLines.resize(std::size_t(rangeLines));
            b.groupLow.resize(std::size_t(b.groupDepth) * std::size_t(width));
            b.groupHigh.resize(std::size_t(b.groupDepth) * std::size_t(width));
        }
        for (auto& run : b.runs) run.row = -1;
        if (s.dark) b.hazeAbove.resize(std::size_t(width)), b.hazeBelow.resize(std::size_t(width));
        b.hazeAboveRow = b.hazeBelowRow = -1;
    }
    b.nextBand = int(span.y) + 1;
    auto slot = [&](std::vector<float>& rows, int r) {
        return rows.data() + std::size_t(r % b.depth) * std::size_t(width);
    };
    constexpr int group = qx::base::kLocalBandRows;
    auto groupSlot = [&](std::vector<float>& rows, int g) {
        return rows.data() + std::size_t(g % b.groupDepth) * std::size_t(width);
    };
    // Row r's luminances and channel range under the span and as far on either
    // side as the reach, their horizontal sums and horizontal range.
    const int lo = std::max(x0 - reach, 0), hi = std::min(x1 + reach, w);
    auto fill = [&](int r) {
        rows::forEachBlock(RowSpan{uint(lo), uint(hi), uint(r), span.z}, [&](uint x, uint count) {
            const rows::Pixels8 p = loadStraight(original, s, x, uint(r), count);
            rows::f32x8 l, low, high;
            qx::base::planeLuma(p.r, p.g, p.b, l);
            qx::base::planeRange(p.r, p.g, p.b, low, high);
            storeLanes(&b.line[x], l, count);
            storeLanes(&b.lineLow[x], low, count);
            storeLanes(&b.lineHigh[x], high, count);
        });
        const float* line = b.line.data();
        qx::base::copyFloats(line + x0, width, slot(b.luma, r));
        qx::base::copyFloats(b.lineLow.data() + x0, width, slot(b.ownLow, r));
        qx::base::copyFloats(b.lineHigh.data() + x0, width, slot(b.ownHigh, r));
        qx::base::rangeAlong(b.lineLow.data(), b.lineHigh.data(), w, x0, x1, reach, slot(b.alongLow, r),
                             slot(b.alongHigh, r));
        if ((r % group == group - 1 || r == h - 1) && r - r % group >= b.walkStart) {
            const float *lows[group], *highs[group];
            int count = 0;
            for (int row = r - r % group; row <= r; ++row, ++count)
                lows[count] = slot(b.alongLow, row), highs[count] = slot(b.alongHigh, row);
            qx::base::rangeAcrossLines(lows, highs, count, width, groupSlot(b.groupLow, r / group),
                                       groupSlot(b.groupHigh, r / group));
        }
        // Converted once here rather than once for each window a value falls in.
        std::copy(line + lo, line + hi, b.wide.begin() + lo);
        // Where no window sum of the row rounds, they need not be taken in order.
        const qx::base::ExponentSpread spread = qx::base::exponentSpread(line + lo, hi - lo);
        int wanted[qx::base::kLocalBlurs], count = 0, widest = 0;
        float* outs[qx::base::kLocalBlurs];
        for (int k = 0; k < qx::base::kLocalBlurs; ++k)
            if (used[k]) wanted[count] = radii[k], outs[count++] = slot(b.blurs[k], r), widest = std::max(widest, radii[k]);
        if (qx::base::sumsAreExact(spread, 2 * widest + 1))
            qx::base::boxAlongExact(b.wide.data(), w, x0, x1, count, wanted, outs);
        else
            for (int k = 0; k < count; ++k) qx::base::boxAlong(b.wide.data(), w, x0, x1, wanted[k], outs[k]);
        for (int k = 0; k < qx::base::kLocalBlurs; ++k)
            if (used[k]) b.spreads[k][std::size_t(r % b.depth)] = qx::base::exponentSpread(slot(b.blurs[k], r), width);
    };
    // Row y of a blur from the horizontal sums of the rows around it. While no sum
    // rounds, the window sums of the row above carry on (add the entering row,
    // take off the leaving one) with the in-order sums' bits; else they are
    // taken in order, as a row with nothing held is.
    auto across = [&](std::vector<float>& rows, const std::vector<qx::base::ExponentSpread>& spreads,
                      BandRows::Running& run, int y, int radius, float* out) {
        const double norm = 1.0 / (2 * radius + 1);
        const float** lines = b.lines.data();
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
            qx::base::carryAcross(sums, lines[2 * radius], slot(rows, leaving), width, norm, out);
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
        if (gain) {
            const qx::base::RangeRows range = qx::base::rangeRows(y, h, reach);
            for (const int last = std::max(y + reach, range.last); b.filled <= std::min(last, h - 1); ++b.filled)
                fill(b.filled);
            qx::base::GainRowInputs in{};
            in.luma = slot(b.luma, y);
            for (int k = 0; k < qx::base::kLocalBlurs; ++k) {
                // A blur the plan does not use is not read: the luminances stand in.
                in.blurs[k] = in.luma;
                if (!used[k]) continue;
                across(b.blurs[k], b.spreads[k], b.runs[k], y, radii[k], b.blurOut[k].data());
                in.blurs[k] = b.blurOut[k].data();
            }
            if (y == y0) {
                // Whole groups where they lie inside the rows (the walk filled
                // them, as it filled every row from the first band's first),
                // single rows elsewhere.
                int lines = 0;
                for (int row = range.first; row <= range.last; ++lines) {
                    const int groupEnd = std::min(row + group - 1, h - 1);
                    if (row % group == 0 && groupEnd <= range.last) {
                        b.lowLines[std::size_t(lines)] = groupSlot(b.groupLow, row / group);
                        b.highLines[std::size_t(lines)] = groupSlot(b.groupHigh, row / group);
                        row = groupEnd + 1;
                    } else {
                        b.lowLines[std::size_t(lines)] = slot(b.alongLow, row);
                        b.highLines[std::size_t(lines)] = slot(b.alongHigh, row);
                        ++row;
                    }
                }
                qx::base::rangeAcrossLines(b.lowLines.data(), b.highLines.data(), lines, width, b.nearLow.data(),
                                           b.nearHigh.data());
            }
            in.ownLow = slot(b.ownLow, y), in.ownHigh = slot(b.ownHigh, y);
            in.nearLow = b.nearLow.data(), in.nearHigh = b.nearHigh.data();
            qx::base::gainRow(s.plan, s.radii, in, width, planes + qx::base::kGainPlane * n + at);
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
