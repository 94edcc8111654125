// SPDX-License-Identifier: Apache-2.0
// The local-contrast planes of the base pass, built once per draw from the
// original reference before the fragment runs (see QXLocalPlanesMath.h for what
// the planes hold). The planes buffer holds two planes of width x height floats
// one after another (gain, veil); when dehaze is on, the sums buffer two planes
// of width x height floats for the haze estimate's sums along the rows of the
// dark values' steps and of their squares, and the models buffer two for those
// of the squares' a and b. Planes no
// active slider needs are left as they are; the blurs and ranges themselves
// never leave the band kernel's rows.
//   qxLocalContrastBands  texture 0 the original, buffer 0 the planes, bytes 1
//                         the setup; grid = 1 x (strips x steps a strip) of
//                         localStrips: each grid row one step of
//                         kLocalStepRows rows of one column strip. It writes
//                         the gain plane (when texture or clarity is on) and
//                         each pixel's dark value into the veil plane (when
//                         dehaze is on), reading each pixel of the original
//                         once for both: the horizontal sums and ranges stay in
//                         rows no wider than a strip that a thread keeps while
//                         it walks down it.
//   qxLocalContrastHazeSums  buffer 0 the sums, buffer 1 the planes, bytes 2
//                         the setup; grid = the original's width x (its height
//                         in groups of kHazeGroupRows rows). The sums of the
//                         dark values' steps and of their squares along the
//                         row over the square around each pixel.
//   qxLocalContrastHazeModel  buffer 0 the sums, buffer 1 the models, bytes 2
//                         the setup, the same grid: the sums down the rows,
//                         each square's model (a and b) and the sums of those
//                         along the row over the squares that cover each pixel.
//   qxLocalContrastHaze   buffer 0 the models, buffer 1 the planes, bytes 2
//                         the setup, the same grid: the sums of a and b down
//                         the rows, the estimate from their means and the
//                         pixel's own dark value (QXLocalPlanesMath.h), made
//                         the veil factor, into the veil plane.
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

// The rows a worker thread keeps while it walks down consecutive steps of one
// strip of one build: for each of the last `depth` rows of the original (row r
// in slot r % depth), its luminances under the strip, its channel range under
// the strip, the horizontal box sums of its luminances and the horizontal range
// of its channels around each position, with the exponent spread of each sum
// row, and its dark values under the strip; and the blurs and range of the row
// being written, which only its gain reads. A step that does not follow the
// last one (another build, another strip, a step further on) starts them
// afresh; a row's values never depend on which rows were kept, so every step
// comes out the same whichever thread runs it. Rows are as wide as a strip and
// its reach either side, whatever the frame's width.
struct BandRows {
    std::uint32_t generation = 0;
    const float* planes = nullptr;
    int x0 = 0, x1 = 0, depth = 0;
    int nextStep = -1;  // the grid row that continues the walk
    int filled = 0;     // rows [filled - depth, filled) are held
    int walkStart = 0;  // the first row the walk filled
    std::vector<float> line, lineLow, lineHigh, lineDark;  // the row being filled, across the reach
    std::vector<float> luma, ownLow, ownHigh, alongLow, alongHigh;
    std::vector<float> blurs[qx::base::kLocalBlurs];
    std::vector<double> wide;  // the row's luminances as doubles, for the horizontal sums
    std::vector<float> blurOut[qx::base::kLocalBlurs], nearLow, nearHigh;  // of the row being written
    std::vector<qx::base::ExponentSpread> spreads[qx::base::kLocalBlurs];
    // The range down the rows, 2 reach + 1 of them centred on each row, in
    // three steps a row whatever the reach: the rows in blocks of that many
    // from row 0 (the frame's last block may be shorter); `prefix` the range of
    // the horizontal ranges from the start of the last row's block (or of the
    // walk) down to that row; once a block's last row is filled, each of its
    // held rows' horizontal range becomes the range from that row to the
    // block's end, in place. A window then is one block's prefix and the next
    // one's suffix, or a single one of them.
    std::vector<float> prefixLow, prefixHigh;
    std::vector<const float*> lines;
    std::vector<float*> blockLow, blockHigh;
    // A blur's vertical window sums of the last row written, held while exact.
    struct Running {
        std::vector<double> sums;
        int row = -1;  // the row they belong to; -1: none held
    } runs[qx::base::kLocalBlurs];
    // Each held row's dark values under the strip (row r in slot r % depth).
    std::vector<float> darkRows;
};

void qxLocalContrastBands(pixels<access::read> original, float* planes, const LocalPlanesSetup& s, RowSpan span) {
    const int w = int(s.width), h = int(s.height);
    const qx::base::LocalStrips strips = qx::base::localStrips(s.width, s.height);
    if (strips.steps == 0) return;
    const int strip = int(span.y / strips.steps), step = int(span.y % strips.steps);
    const int x0 = strip * int(strips.width), x1 = std::min(x0 + int(strips.width), w), width = x1 - x0;
    const int y0 = step * qx::base::kLocalStepRows, y1 = std::min(y0 + qx::base::kLocalStepRows, h);
    if (y0 >= y1 || x0 >= x1) return;
    const std::size_t n = planeSize(s);
    const bool gain = s.small || s.middle, dark = s.dark != 0;
    // The blurs the plan uses and their radii (kLocalBlurs order).
    const int radii[qx::base::kLocalBlurs] = {int(s.radii.texture), int(s.radii.texture) + 1, int(s.radii.clarity),
                                              int(s.radii.clarity) + 1};
    bool used[qx::base::kLocalBlurs] = {s.small != 0, s.small != 0, s.middle != 0, s.middle != 0};
    // The reach of the widest blur and of the range: the rows and columns around
    // the strip each row reads (the range's reach is the widest blur's).
    const int reach = gain ? int(s.radii.hold) : 0;
    thread_local BandRows kept;
    BandRows& b = kept;
    // The range is taken over the reach either side of each row (qx::base::rangeRows).
    const int rangeLines = 2 * reach + 1;
    // Row r's values are read over columns [lo, hi): the strip and the reach
    // either side of it within the frame, held from position 0 of the line rows.
    const int lo = std::max(x0 - reach, 0), hi = std::min(x1 + reach, w), span0 = x0 - lo;
    if (b.generation != s.generation || b.planes != planes || b.x0 != x0 || b.x1 != x1 ||
        b.nextStep != int(span.y) || b.depth != rangeLines + 1) {
        // One row more than the widest window, so that the row leaving a running
        // sum is still held when the row entering it is filled.
        b.generation = s.generation, b.planes = planes, b.x0 = x0, b.x1 = x1, b.depth = rangeLines + 1;
        b.filled = b.walkStart = std::max(y0 - reach, 0);
        const std::size_t slots = std::size_t(b.depth) * std::size_t(width), across = std::size_t(hi - lo);
        b.line.resize(across), b.lineLow.resize(across), b.lineHigh.resize(across);
        if (gain) {
            b.wide.resize(across);
            for (auto* rows : {&b.luma, &b.ownLow, &b.ownHigh, &b.alongLow, &b.alongHigh}) rows->resize(slots);
            b.nearLow.resize(std::size_t(width)), b.nearHigh.resize(std::size_t(width));
            for (int k = 0; k < qx::base::kLocalBlurs; ++k)
                if (used[k]) {
                    b.blurs[k].resize(slots), b.spreads[k].resize(std::size_t(b.depth));
                    b.blurOut[k].resize(std::size_t(width));
                }
            b.lines.resize(std::size_t(2 * reach + 1));
            b.prefixLow.resize(std::size_t(width)), b.prefixHigh.resize(std::size_t(width));
            b.blockLow.resize(std::size_t(rangeLines)), b.blockHigh.resize(std::size_t(rangeLines));
        }
        for (auto& run : b.runs) run.row = -1;
        if (dark) b.lineDark.resize(across), b.darkRows.resize(slots);
    }
    b.nextStep = int(span.y) + 1;
    auto slot = [&](std::vector<float>& rows, int r) {
        return rows.data() + std::size_t(r % b.depth) * std::size_t(width);
    };
    // Row r's luminances and channel range under the strip and as far on either
    // side as the reach, their horizontal sums and horizontal range; its dark
    // values under the strip.
    auto fill = [&](int r) {
        float* const line = b.line.data();
        float* const lineLow = b.lineLow.data();
        float* const lineHigh = b.lineHigh.data();
        float* const lineDark = b.lineDark.data();
        rows::forEachBlock(RowSpan{uint(lo), uint(hi), uint(r), span.z}, [&](uint x, uint count) {
            const rows::Pixels8 p = loadStraight(original, s, x, uint(r), count);
            const uint at = x - uint(lo);
            if (gain) {
                rows::f32x8 l, low, high;
                qx::base::planeLuma(p.r, p.g, p.b, l);
                qx::base::planeRange(p.r, p.g, p.b, low, high);
                storeLanes(line + at, l, count);
                storeLanes(lineLow + at, low, count);
                storeLanes(lineHigh + at, high, count);
            }
            if (dark) {
                rows::f32x8 d;
                qx::base::planeDark(p.r, p.g, p.b, d);
                storeLanes(lineDark + at, d, count);
            }
        });
        if (dark) qx::base::copyFloats(lineDark + span0, width, slot(b.darkRows, r));
        if (!gain) return;
        qx::base::copyFloats(line + span0, width, slot(b.luma, r));
        qx::base::copyFloats(lineLow + span0, width, slot(b.ownLow, r));
        qx::base::copyFloats(lineHigh + span0, width, slot(b.ownHigh, r));
        qx::base::rangeAlong(lineLow, lineHigh, hi - lo, span0, span0 + width, reach, slot(b.alongLow, r),
                             slot(b.alongHigh, r));
        float* const alongLow = slot(b.alongLow, r);
        float* const alongHigh = slot(b.alongHigh, r);
        if (r % rangeLines == 0 || r == b.walkStart) {
            qx::base::copyFloats(alongLow, width, b.prefixLow.data());
            qx::base::copyFloats(alongHigh, width, b.prefixHigh.data());
        } else {
            qx::base::rangeOfTwoLines(b.prefixLow.data(), b.prefixHigh.data(), alongLow, alongHigh, width,
                                      b.prefixLow.data(), b.prefixHigh.data());
        }
        if (r % rangeLines == rangeLines - 1 || r == h - 1) {
            // The held rows of the block, from its start (or the walk's) to r.
            const int first = std::max(r - r % rangeLines, b.walkStart);
            int count = 0;
            for (int row = first; row <= r; ++row, ++count) {
                b.blockLow[std::size_t(count)] = slot(b.alongLow, row);
                b.blockHigh[std::size_t(count)] = slot(b.alongHigh, row);
            }
            qx::base::rangeToLastLines(b.blockLow.data(), b.blockHigh.data(), count, width);
        }
        // Converted once here rather than once for each window a value falls in.
        std::copy(line, line + (hi - lo), b.wide.begin());
        // Where no window sum of the row rounds, they need not be taken in order.
        const qx::base::ExponentSpread spread = qx::base::exponentSpread(line, hi - lo);
        int wanted[qx::base::kLocalBlurs], count = 0, widest = 0;
        float* outs[qx::base::kLocalBlurs];
        for (int k = 0; k < qx::base::kLocalBlurs; ++k)
            if (used[k]) wanted[count] = radii[k], outs[count++] = slot(b.blurs[k], r), widest = std::max(widest, radii[k]);
        // The line holds the strip and the reach either side, or the frame's end:
        // a window clamped at the line's end is clamped at the frame's. Sums
        // carried from window to window where their every step is exact, else
        // by pairs where the windows are, else in order.
        if (qx::base::sumsAreExact(spread, 2 * widest + 9))
            qx::base::boxAlongCarried(b.wide.data(), hi - lo, span0, span0 + width, count, wanted, outs);
        else if (qx::base::sumsAreExact(spread, 2 * widest + 1))
            qx::base::boxAlongExact(b.wide.data(), hi - lo, span0, span0 + width, count, wanted, outs);
        else
            for (int k = 0; k < count; ++k)
                qx::base::boxAlong(b.wide.data(), hi - lo, span0, span0 + width, wanted[k], outs[k]);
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
        const qx::base::RangeRows range = qx::base::rangeRows(y, h, reach);
        for (const int last = gain ? range.last : y; b.filled <= last; ++b.filled)
            fill(b.filled);
        if (gain) {
            qx::base::GainRowInputs in{};
            in.luma = slot(b.luma, y);
            for (int k = 0; k < qx::base::kLocalBlurs; ++k) {
                // A blur the plan does not use is not read: the luminances stand in.
                in.blurs[k] = in.luma;
                if (!used[k]) continue;
                across(b.blurs[k], b.spreads[k], b.runs[k], y, radii[k], b.blurOut[k].data());
                in.blurs[k] = b.blurOut[k].data();
            }
            in.ownLow = slot(b.ownLow, y), in.ownHigh = slot(b.ownHigh, y);
            // The rows filled last reach range.last, whose block's prefix is
            // held. A window inside one block starts at the block's start (the
            // prefix) or ends at its end or the frame's (the first row's
            // suffix); else it is the first row's suffix and the prefix.
            const int first = range.first, last = range.last;
            if (first / rangeLines == last / rangeLines && first % rangeLines == 0) {
                in.nearLow = b.prefixLow.data(), in.nearHigh = b.prefixHigh.data();
            } else if (first / rangeLines == last / rangeLines) {
                in.nearLow = slot(b.alongLow, first), in.nearHigh = slot(b.alongHigh, first);
            } else {
                qx::base::rangeOfTwoLines(slot(b.alongLow, first), slot(b.alongHigh, first), b.prefixLow.data(),
                                          b.prefixHigh.data(), width, b.nearLow.data(), b.nearHigh.data());
                in.nearLow = b.nearLow.data(), in.nearHigh = b.nearHigh.data();
            }
            qx::base::gainRow(s.plan, s.radii, in, width, planes + qx::base::kGainPlane * n + at);
        }
        // Written for this step's own rows only: a row filled ahead belongs to
        // the next step, which may run on another thread.
        if (dark) qx::base::copyFloats(slot(b.darkRows, y), width, planes + qx::base::kHazePlane * n + at);
    }
}

// Rows [y0, y1) of the frame's groups of kHazeGroupRows rows: a grid row's.
struct HazeGroup {
    int y0, y1;
};
HazeGroup hazeGroup(const LocalPlanesSetup& s, uint y) {
    const int y0 = int(y) * qx::base::kHazeGroupRows;
    return {y0, std::min(y0 + qx::base::kHazeGroupRows, int(s.height))};
}

void qxLocalContrastHazeSums(float* sums, const float* planes, const LocalPlanesSetup& s, RowSpan span) {
    const HazeGroup g = hazeGroup(s, span.y);
    if (g.y0 >= g.y1 || span.x0 >= span.x1) return;
    const std::size_t n = planeSize(s);
    const float* const dark = planes + qx::base::kHazePlane * n;
    for (int y = g.y0; y < g.y1; ++y) {
        const std::size_t at = std::size_t(y) * s.width + span.x0;
        qx::base::hazeSumsAlong(dark + std::size_t(y) * s.width, int(s.width), int(span.x0), int(span.x1),
                                int(s.hazeRadius), sums + at, sums + n + at);
    }
}

void qxLocalContrastHazeModel(const float* sums, float* models, const LocalPlanesSetup& s, RowSpan span) {
    const HazeGroup g = hazeGroup(s, span.y);
    if (g.y0 >= g.y1 || span.x0 >= span.x1) return;
    const std::size_t n = planeSize(s);
    qx::base::hazeModelRows(sums, sums + n, s.width, int(s.height), int(s.width), g.y0, g.y1, int(span.x0),
                            int(span.x1), int(s.hazeRadius), models, models + n);
}

void qxLocalContrastHaze(const float* models, float* planes, const LocalPlanesSetup& s, RowSpan span) {
    const HazeGroup g = hazeGroup(s, span.y);
    if (g.y0 >= g.y1 || span.x0 >= span.x1) return;
    const std::size_t n = planeSize(s);
    float* const haze = planes + qx::base::kHazePlane * n + std::size_t(g.y0) * s.width + span.x0;
    qx::base::hazeEstimateRows(models, models + n, s.width, int(s.height), g.y0, g.y1, int(span.x0),
                               int(span.x1), int(s.hazeRadius), haze);
    for (int y = g.y0; y < g.y1; ++y)
        qx::base::hazeFactors(s.plan, haze + std::size_t(y - g.y0) * s.width, int(span.x1 - span.x0));
}

}  // namespace

QX_REGISTER_FUNCTION(qxLocalContrastBands)
QX_REGISTER_FUNCTION(qxLocalContrastHazeSums)
QX_REGISTER_FUNCTION(qxLocalContrastHazeModel)
QX_REGISTER_FUNCTION(qxLocalContrastHaze)
