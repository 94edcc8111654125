// SPDX-License-Identifier: Apache-2.0
// The local-contrast planes: the original reference's view that texture,
// clarity and dehaze read, built once per frame (or segment) before the draw,
// and the helpers both the plane kernels and the CPU lanes build it from (box
// blurs summed in double, channel ranges, the haze estimate's exact window
// sums), so that the two agree bit for bit. In: a LocalContrastPlan, the picture's size and
// the original's luminance, channel range and dark channel; out: the gain and
// haze planes (LocalPlanesSetup says which).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "metal/MTLCPUFeatures.h"
#include "renderer/QXBaseStagePlans.h"

namespace qx::base {

using f32x8 = mtl::fast::f32x8;

// ---- Local-contrast planes -------------------------------------------------------------------
// The original reference's view that the local-contrast stages read is built once
// per frame (or segment) as planes, before the draw: the gain of texture and
// clarity (from the luminance, its box blurs at the tools' radii and the range
// of the channels around the pixel) and the veil dehaze removes (from the haze
// estimate from the clamped dark channel, see hazeRadius). Box blurs
// are separable, clamp-to-edge, each direction summed in double in the order
// -radius..radius and rounded once to float. The plane kernels and the CPU
// reference both build them from the helpers below, so they agree bit for bit.
// The tools' radii in pixels on a picture whose longer side is
// kRadiusReferenceSide; other pictures scale them with their longer side (their
// blurs' variance with its square), so a proxy or reduced render shows the
// effect a full one does.
inline constexpr float kTextureRadius = 2.0f, kClarityRadius = 12.0f, kRadiusReferenceSide = 1920.0f;
// The radii for a picture of imageWidth x imageHeight (the whole image, not the tile).
LocalRadii localRadii(const LocalContrastPlan& p, int imageWidth, int imageHeight);
// The haze estimate: the veil a pixel shows, read from the dark channel around
// it. A veil lifts every dark value of a neighbourhood, so the floor of a
// neighbourhood measures it; but what stands in front of the veil (a wire, a
// tower, a bright car) has a level of its own, and a neighbourhood's floor must
// not be lent across its edges. So the estimate is the guided filter's, guided
// by the dark channel itself, over squares of 2 r + 1 pixels. Each square
// fits a line to its dark values: with m their mean, s their deviation and
// a = s^2 / (s^2 + kHazeSpread), the square's model of a pixel of dark value d
// is f + a (d - f) = a d + b with b = (1 - a) f, where f is the square's floor.
// Where the square holds little detail (s^2 well below the spread, a near 0)
// the floor lies a deviation under the mean, f = m - s, and every pixel takes
// the floor its texture sits on, so the contrast under the veil comes back;
// across an edge (s^2 well above the spread, a near 1) a pixel keeps its own
// level, so a dark object lends no floor to the sky round it and sky seen
// between wires keeps the sky's. Between the two the floor comes up to the
// mean with the model's own weight, f = m - s (1 - a)^(3/2): a deviation that
// comes from an edge, a lamp or a lit line in the square (a few values far from
// the rest) says nothing of the floor under the rest, and taking a whole
// deviation off their mean there lowered the veil of the ground round a small
// lamp by up to 0.13 stop at +100 (0.033 with this power; the square,
// (1 - a)^2, gave 0.020 but brought back less of a veiled portrait's
// contrast).
// A pixel's estimate is then the mean of the models of every square that
// covers it, A d + B with A and B the means of a and b over the squares
// centred within r of it (the guided filter's second averaging): what a lamp
// does to the squares that hold it fades out over the next r pixels instead of
// ending in a step where the squares stop holding it. The estimate is the
// smaller of that and d: it never exceeds the pixel's own dark value, and dark
// detail keeps its own. Mean, deviation and the models change continuously as
// what the squares hold grows, moves or turns, so the estimate does too, with
// no size at which it jumps. The radius follows the picture's longer side as
// the tools' radii do (32 pixels at the reference side, at least 1).
//
// Every sum is exact, so that it comes out the same in any order (a frame cut
// into tiles, moved, stored bottom-up or shared out among threads gives the
// same bits): the dark values are taken in whole steps of 1 / kDarkSteps and
// each square's a and b in whole steps of 1 / kHazeCoefficientSteps, integers
// whose sums along a row fit a float and down the rows a double.
inline constexpr float kHazeRadius = 32.0f;
inline constexpr float kHazeSpread = 0.0025f;  // a (0.05)^2 spread of dark values weighs half
inline constexpr float kDarkSteps = 32768.0f;  // a step's square within 2^30
inline constexpr float kHazeCoefficientSteps = 32768.0f;
int hazeRadius(int imageWidth, int imageHeight);

// What the plane kernels are told (buffer bytes): the original's size, the haze
// estimate's radius, which planes the active sliders read (0 or 1 each), and whether the
// original is the host's premultiplied source, to be made straight as it is read
// (1) or already straight (0).
// `generation` tells one build of the planes from the next (the band kernel's
// rolling rows never outlive it); `plan` is the plan whose gain and veil the
// planes hold, `radii` the radii its blurs use.
struct LocalPlanesSetup {
    std::uint32_t width = 0, height = 0, hazeRadius = 0;
    std::uint32_t small = 0, middle = 0, dark = 0, unpremultiply = 0;
    std::uint32_t generation = 0;
    std::uint32_t light = 0;  // the original holds the host's light: read as the draw's code values
    LocalRadii radii;
    LocalContrastPlan plan;
};
// Rows of the planes whose dark values are taken together (a band).
inline constexpr int kLocalBandRows = 4;
// The rows whose range holds row y's gain: `reach` rows either side of it,
// within the h rows of the frame, so that the window is centred on its pixel
// down the rows as it is along them and follows the picture, not the frame's
// grid (the same content a row lower gives its result a row lower, a frame
// stored bottom-up the result stored top-down).
struct RangeRows {
    int first = 0, last = 0;
};
inline RangeRows rangeRows(int y, int h, int reach) {
    const int first = y - reach, last = y + reach;
    return {first > 0 ? first : 0, last < h - 1 ? last : h - 1};
}
// The band kernel's grid: the frame in column strips of about kLocalStripWidth
// columns (a multiple of kLocalStripAlign), each strip
// in steps of kLocalStepRows rows; one grid row a step, the steps of a strip top
// to bottom and the strips one after another, so that a thread taking grid rows
// in order walks down one strip and keeps rows no wider than a strip. A grid
// never has more rows than the frame it reads: a frame too low for that has
// fewer, wider strips.
inline constexpr int kLocalStripWidth = 1024, kLocalStripAlign = 32;
inline constexpr int kLocalStepRows = 2 * kLocalBandRows;
struct LocalStrips {
    std::uint32_t count = 1, width = 0, steps = 0;  // strips, columns a strip, steps a strip
};
inline LocalStrips localStrips(std::uint32_t width, std::uint32_t height) {
    LocalStrips g;
    g.steps = (height + kLocalStepRows - 1) / kLocalStepRows;
    const std::uint32_t wanted = (width + kLocalStripWidth - 1) / kLocalStripWidth;
    const std::uint32_t room = g.steps > 0 ? height / g.steps : 1;
    const std::uint32_t count = std::max<std::uint32_t>(1, std::min(wanted, room));
    g.width = ((width + count - 1) / count + kLocalStripAlign - 1) / kLocalStripAlign * kLocalStripAlign;
    g.count = g.width > 0 ? (width + g.width - 1) / g.width : 1;
    return g;
}
// The setup of a width x height original of a picture of imageWidth x
// imageHeight (0: the original's own size).
LocalPlanesSetup makeLocalPlanesSetup(const LocalContrastPlan& p, int width, int height, int imageWidth = 0,
                                      int imageHeight = 0);
// Floats per pixel in the planes buffer: the gain and the veil the draw reads.
inline constexpr int kLocalPlanes = 2;
inline constexpr int kGainPlane = 0, kHazePlane = 1;

// The code luminance and the clamped dark channel the planes are built from
// (non-finite values read as 0), lane by lane (v - v is 0 exactly for finite v).
template <class F> inline void planeLuma(const F& r, const F& g, const F& b, F& out) {
    F l;
    luma(r, g, b, l);
    out = l - l == 0.0f ? l : F{};
}
template <class F> inline void planeDark(const F& r, const F& g, const F& b, F& out) {
    const F m0 = r < g ? r : g, m = m0 < b ? m0 : b;
    const F held = m < 0.0f ? F{} : (m > 1.0f ? F{} + 1.0f : m);
    out = m - m == 0.0f ? held + 0.0f : F{};  // + 0: no -0, so that smallest and largest are free of order
}
// The smallest and largest channel (non-finite values read as 0): the range
// that holds the gain.
template <class F> inline void planeRange(const F& r, const F& g, const F& b, F& low, F& high) {
    const F r0 = r - r == 0.0f ? r : F{}, g0 = g - g == 0.0f ? g : F{}, b0 = b - b == 0.0f ? b : F{};
    const F lo = r0 < g0 ? r0 : g0, hi = r0 > g0 ? r0 : g0;
    low = lo < b0 ? lo : b0;
    high = hi > b0 ? hi : b0;
}
inline float planeLuma(float r, float g, float b) {
    float l;
    planeLuma(r, g, b, l);
    return l;
}
inline float planeDark(float r, float g, float b) {
    float d;
    planeDark(r, g, b, d);
    return d;
}
// n floats from `from` to `to` (not overlapping), eight at a time: the planes'
// rows are copied in pieces of a few thousand, which the library's copy takes
// as a string move, slower to start than a row of register copies.
inline void copyFloats(const float* from, int n, float* to) {
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        f32x8 v;
        std::memcpy(&v, from + i, sizeof v);
        std::memcpy(to + i, &v, sizeof v);
    }
    for (; i < n; ++i) to[i] = from[i];
}
// Box sums of `radius` (clamp-to-edge) rounded once to float, float(sum * norm),
// each sum running -radius..radius in order, so a line split into pieces gives
// the same bits. boxAlong: positions [i0, i1) of the n values of `line`, into
// out[0 ..]; boxAcross: row y of a plane of `rows` rows `stride` apart, columns
// [x0, x1), into out[0 ..]. Runs of eight positions are summed four doubles to a
// register, in AVX2 where the processor has it (the same sums in the same order
// either way, so the same bits).
void boxAlong(const float* line, int n, int i0, int i1, int radius, float* out);
// boxAlong over a line held as doubles (each exactly a float): the same bits
// without converting each value once for every window it falls in.
void boxAlong(const double* line, int n, int i0, int i1, int radius, float* out);
void boxAcross(const float* plane, std::size_t stride, int rows, int y, int x0, int x1, int radius, float* out);
// boxAcross over 2 radius + 1 lines already picked (lines[0] the one at -radius),
// positions [0, n) of each.
void boxAcrossLines(const float* const* lines, int n, int radius, float* out);
// Sums that come out the same in any order. Finite floats whose non-zero values
// have exponent fields in [low, high] (a subnormal counting as 1, the weight of
// its last bit) are all multiples of 2^(low - 150) below 2^(high - 126); a sum or
// difference of at most 2^c of them is a multiple of that step below
// 2^(c + high - 126), which a double holds exactly while c + high - low <= 29.
// Then no add rounds, and a running sum (add the entering value, take off the
// leaving one) or sums of pairs of pairs give the in-order sum's bits.
struct ExponentSpread {
    int low = 255, high = 0;  // as made: no non-zero value
    void include(const ExponentSpread& other) {
        low = other.low < low ? other.low : low;
        high = other.high > high ? other.high : high;
    }
};
ExponentSpread exponentSpread(const float* values, int n);
// Whether every sum of at most `terms` values of the spread is exact in double.
bool sumsAreExact(const ExponentSpread& spread, int terms);
// boxAlong where every window sum of the values it reads (positions
// [i0 - radius, i1 + radius) clamped to the line) is exact in double: the inner
// windows summed as pairs, pairs of pairs and so on, the same bits as boxAlong.
void boxAlongExact(const double* line, int n, int i0, int i1, int radius, float* out);
// boxAlongExact for `count` radii of one line at once (radii[k] into outs[k]):
// the pairs, pairs of pairs and so on are summed once for all of them.
void boxAlongExact(const double* line, int n, int i0, int i1, int count, const int* radii, float* const* outs);
// boxAlongExact where every signed sum of at most 2 radius + 9 of the values it
// reads is exact in double (sumsAreExact for the widest radius): each window's
// sum carried on from the window four positions before it, the same bits.
void boxAlongCarried(const double* line, int n, int i0, int i1, int count, const int* radii, float* const* outs);
// A row's vertical window sums carried from the row above's: for x in [0, n),
// sums[x] = (sums[x] + entering[x]) - leaving[x] in double, and out[x] =
// float(sums[x] * norm); four at a time in AVX2 where the processor has it (the
// same operations in the same order on each position: the same bits).
void carryAcross(double* sums, const float* entering, const float* leaving, int n, double norm, float* out);
namespace detail {
// A helper's form for this call: AVX2 where the CPU-feature dispatch offers it
// (a test's FeatureLimit may hide it), else the portable one. Asked on every
// call and never kept, so all the helpers here follow the dispatch's one choice.
template <class F> F form(F avx2, F portable) { return mtl::cpu::has(mtl::cpu::AVX2) ? avx2 : portable; }

// `blocks` runs of eight sums: out[j] = float(norm * (terms[0][offset + j] + ...
// + terms[count - 1][offset + j])) for j < 8 * blocks, added in term order from
// 0; the terms are floats, or doubles each holding a float exactly (the same
// bits). The portable form and four runs at a time in AVX2.
template <class T>
using Runs = void (*)(const T* const* terms, int count, std::size_t offset, std::size_t blocks, double norm,
                      float* out);
using BoxRuns = Runs<float>;
using WideRuns = Runs<double>;
template <class T>
void boxRunsPortable(const T* const* terms, int count, std::size_t offset, std::size_t blocks, double norm,
                     float* out);
template <class T>
[[gnu::target("avx2")]] void boxRunsAVX2(const T* const* terms, int count, std::size_t offset, std::size_t blocks,
                                         double norm, float* out);
// The processor's forms, for the box sums and their tests.
BoxRuns boxRuns();
WideRuns wideRuns();
}  // namespace detail
// The range of the channels around each pixel: the smallest of `low` and the
// largest of `high` over positions [x - radius, x + radius] of a line of n
// (clamp-to-edge: the positions inside it), for x in [x0, x1), into
// outLow[0 ..] and outHigh[0 ..]; and the same down 2 radius + 1 lines already
// picked (positions [0, n) of each). Exact in any order.
void rangeAlong(const float* low, const float* high, int n, int x0, int x1, int radius, float* outLow,
                float* outHigh);
void rangeAcrossLines(const float* const* lows, const float* const* highs, int lines, int n, float* outLow,
                      float* outHigh);
// In place, each of `lines` lines (positions [0, n)) becomes the range from it
// to the last line: lows[k][x] the smallest of lows[k .. lines - 1][x],
// highs[k][x] the largest of highs[k .. lines - 1][x].
void rangeToLastLines(float* const* lows, float* const* highs, int lines, int n);
// The range of two lines (positions [0, n)): the smaller of lowA and lowB and
// the larger of highA and highB at each position; the outputs may be line A.
void rangeOfTwoLines(const float* lowA, const float* highA, const float* lowB, const float* highB, int n,
                     float* outLow, float* outHigh);
// The planes' values of a row of n pixels, eight at a time, the same bits as
// localGain and localHaze on each: gainRow from the luminances, their blurs
// (kLocalBlurs rows in their order; a blur the plan does not use is not read,
// and may be any row), the pixels' own channel range and the range around them;
// hazeFactors in place over the haze estimates.
struct GainRowInputs {
    const float* luma;
    const float* blurs[kLocalBlurs];
    const float *ownLow, *ownHigh, *nearLow, *nearHigh;
};
void gainRow(const LocalContrastPlan& p, const LocalRadii& radii, const GainRowInputs& in, int n, float* out);
void hazeFactors(const LocalContrastPlan& p, float* values, int n);
// A dark value (0..1) in whole steps of 1 / kDarkSteps, the nearest one (half up).
inline std::int32_t darkSteps(float d) { return std::int32_t(d * kDarkSteps + 0.5f); }
// The haze estimate's three steps. hazeSumsAlong: for x in [x0, x1) of a line
// of n dark values, the sum of darkSteps and of its square over positions
// [x - radius, x + radius] (clamp-to-edge: a position past an end reads the
// end's value), each the exact integer rounded once to float, into sums[0 ..]
// and squares[0 ..]. hazeModelRows: for rows [y0, y1) and columns [x0, x1) of
// planes of `rows` rows and `columns` columns, `stride` apart, holding those
// sums, each square's sums down rows [y - radius, y + radius] (clamp-to-edge),
// its model's a and b in whole steps (hazeModel), and their sums along the
// row over the squares centred within radius of the pixel, as hazeSumsAlong
// takes them, into aSums and bSums (the same layout as the sums, rows y0 ..
// y1 - 1 written). hazeEstimateRows: from those, the sums of a and b down the
// rows, their means and the pixel's own dark value (in `dark`, rows `stride`
// apart from column x0), the estimate, written over the dark value.
void hazeSumsAlong(const float* line, int n, int x0, int x1, int radius, float* sums, float* squares);
void hazeModelRows(const float* sums, const float* squares, std::size_t stride, int rows, int columns, int y0,
                   int y1, int x0, int x1, int radius, float* aSums, float* bSums);
void hazeEstimateRows(const float* aSums, const float* bSums, std::size_t stride, int rows, int y0, int y1, int x0,
                      int x1, int radius, float* dark);
// The mean (in the values' own units) of a square of 2 radius + 1 pixels whose
// whole steps of 1 / steps add up to `sum` (an exact integer in double),
// rounded once to float.
inline float squareMean(double sum, int radius, float steps) {
    const double count = double(2 * radius + 1) * double(2 * radius + 1);
    return float(sum / (count * double(steps)));
}
// The mean and the mean square (in dark values) of a square whose darkSteps
// add up to `sum` and their squares to `squares`.
inline void hazeMoments(double sum, double squares, int radius, float& mean, float& meanSquare) {
    mean = squareMean(sum, radius, kDarkSteps);
    meanSquare = squareMean(squares, radius, kDarkSteps * kDarkSteps);
}
// Lane by lane, the whole number nearest to v >= 0 (half up), as a float.
inline void wholeSteps(float v, float& out) { out = float(std::int32_t(v + 0.5f)); }
inline void wholeSteps(const f32x8& v, f32x8& out) {
    typedef std::int32_t i32x8 __attribute__((vector_size(32)));
    out = __builtin_convertvector(__builtin_convertvector(v + 0.5f, i32x8), f32x8);
}
// A square's model from its mean and mean square, lane by lane: a and b (see
// above) in whole steps of 1 / kHazeCoefficientSteps.
template <class F> inline void hazeModel(const F& mean, const F& meanSquare, F& aSteps, F& bSteps) {
    const F spread0 = meanSquare - mean * mean, spread = spread0 > 0.0f ? spread0 : F{};
    const F a = spread / (spread + kHazeSpread), rest = 1.0f - a;
    F deviation = spread;
    stageSqrt(deviation);
    F root = rest;
    stageSqrt(root);
    const F floor0 = mean - deviation * (rest * root), floor = floor0 > 0.0f ? floor0 : F{};
    wholeSteps(a * kHazeCoefficientSteps, aSteps);
    wholeSteps(rest * floor * kHazeCoefficientSteps, bSteps);
}
// The estimate from the means of a and b over the squares that cover a pixel
// and its own dark value, lane by lane: min(d, A d + B).
template <class F> inline void hazeEstimate(const F& aMean, const F& bMean, const F& dark, F& out) {
    const F q = aMean * dark + bMean;
    out = dark < q ? dark : q;
}
// Rows of the haze estimate's passes that go together (a grid row of their
// kernels): the sums down the rows start once for each group.
inline constexpr int kHazeGroupRows = 64;

}  // namespace qx::base
