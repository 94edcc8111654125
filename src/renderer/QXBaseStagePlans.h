// SPDX-License-Identifier: Apache-2.0
// The plans of the base stages: what each arithmetic stage of the base pass
// does in one draw, made once per pass from the uniforms (QXBaseStageMath.cpp),
// each with a `neutral` flag so that the pass skips the stage and its output is
// the input bit for bit. In: the uniforms (and the whites statistic, the
// black-and-white mix); out: BaseStagePlan, read by the stage templates
// (QXBaseStages.h) and the base pass.
#pragma once

#include <cstdint>
#include <span>

#include "effect/QXUniforms.h"
#include "renderer/QXBaseLanes.h"

namespace qx::base {

using f32x8 = mtl::fast::f32x8;

// ---- Plans ----------------------------------------------------------------------------------

// Tone: exposure as a 2^EV gain on linear light (what a stop means on a camera);
// contrast, highlights and shadows in log2 stops about 18 % grey, where equal
// slider steps look equal across the range: contrast scales the distance from
// the pivot (grey stays put), highlights and shadows shift stops under smoothstep
// windows above +0.5 and below -0.5 stops (so mid grey is untouched and each
// slider moves its own region only); whites and blacks then move the end points
// of the code values, the whites amount scaled by the scene's white statistic so
// that a dim scene gets the larger lift.
// Which of contrast, highlights and shadows move in a draw: a slider at rest is
// skipped, since e x 1 is e and adding a zero shift keeps the sum (the windows
// are finite, 0 for NaN, and the sum is never -0: e is -0 only for a stop offset
// of -0, and that one is not).
struct ToneTerms {
    bool contrast = true, highlights = true, shadows = true;
};
// The plan's numbers as a lane type holds them: the row kernels read each from
// the plan as a full vector (a memory operand), instead of broadcasting it again
// for every channel of every block.
template <class F> struct ToneValues {
    F codeGain, stopOffset, contrastSlope, highlightStops, shadowStops, whiteAmount, blackAmount, lowGain;
};
struct TonePlan {
    bool neutral = true;
    bool exposure = false, logShape = false, whites = false, blacks = false;
    ToneTerms terms{false, false, false};
    bool everyTerm = false;  // all three terms move (decided once per draw, not per block)
    float codeGain = 1;    // 2^(EV / 2.4): the exposure on code values
    // The gain on code values below 2^-20 in light, where the shaping gives way to
    // a plain gain: the shaped code at that limit over the code there, so that the
    // tone stays continuous (and rising) through it. codeGain with no shaping.
    float lowGain = 1;
    float stopOffset = 0;  // EV - log2 0.18
    float contrastSlope = 1, highlightStops = 0, shadowStops = 0;
    float whiteAmount = 0, blackAmount = 0;
    ToneValues<f32x8> wide{};  // the numbers above in every lane (makeTonePlan fills it)
};

// Curves: a monotone cubic (Fritsch-Carlson) through (0, 0), the active points and
// (1, 1), so that no point can make the curve fold back. Below 0 a straight line
// with the first tangent continues it. Above 1 the curve moves every code by its
// top end's move, a line of slope 1 through the last knot: the end tangent there
// would turn a curve that leaves white where it is but bends below it (a point
// lowered at 0.75 steepens the end, one raised at 0.5 flattens it) into a
// brightening or a darkening of every super-white; slope 1 keeps the headroom
// and is continuous and monotone at 1.
struct CurvePlan {
    bool neutral = true;
    int spans = 0;         // polynomial spans: a line below 0, the cubic segments, a line above 1
    float x[12] = {};      // start of span k (span 0 reaches down to -infinity); NaN past the last
    float y[12] = {};      // value at x[k]
    float m[12] = {};      // slope of span k at x[k] (the line above 1: 1)
    float c2[12] = {}, c3[12] = {};
    float endTangent = 0;  // the last cubic segment's slope at x = 1
};
struct CurvesPlan {
    bool neutral = true;
    CurvePlan master, channel[3];
};

// Levels: the classic input black/white, gamma and output black/white on 0..255
// numbers, the RGB row first and then each channel's own.
// A side at rest is decided once per draw: v - (+0) and v * 1 give v back bit for
// bit, and the last add stays where t can be -0 (0 + -0 is +0, so that step is
// t + 0 rather than t). It cannot when the input side moves with a black point
// other than +0 and a scale of at least 1: v - black is then never -0 (x - y is
// -0 only for x = -0, y = +0), a non-zero difference times the scale does not
// round to 0, and the power's lanes are positive.
template <class F> struct LevelsValues {
    F inBlack, inScale, inverseGamma, outBlack, outRange;
};
struct LevelsLane {
    bool neutral = true;
    bool inputAtRest = true, outputAtRest = true;  // input black +0 and scale 1; output black +0 and range 1
    bool gamma = false;                            // the inverse gamma is not 1
    bool signedZero = true;                        // with the output at rest: t may be -0 (the add stays)
    float inBlack = 0, inScale = 1, inverseGamma = 1, outBlack = 0, outRange = 1;
    LevelsValues<f32x8> wide{};  // the numbers above in every lane (makeLevelsPlan fills it)
};
struct LevelsPlan {
    bool neutral = true;
    LevelsLane master, channel[3];
};

// Balance: colour offsets per tonal region (shadows, midtones, highlights with
// weights (1-Y)^2, 2Y(1-Y), Y^2 of the code luminance), optionally with the
// luminance change taken back out so that only colour moves.
// A region whose three offsets are all zero is left out for the whole draw. Its
// weight is finite and never negative, so the term it would add is exactly a
// zero of its offset's sign. Zeros in a sum change nothing but the sign of a
// zero result, which is -0 only when every term is -0; so the zeros left out
// of a channel's sum act as one, +0 when any of them is +0 (else -0), added
// once wherever it stands.
template <class F> struct BalanceValues {
    F offsets[3][3];  // shadows, midtones, highlights
    F rest[3];
};
struct BalancePlan {
    bool neutral = true;
    bool preserveLuma = false;
    bool moves[3] = {true, true, true};  // shadows, midtones, highlights: left in (at least one is)
    bool restored = false;               // some channel leaves out a +0 offset
    float rest[3] = {-0.0f, -0.0f, -0.0f};  // per channel, the zeros left out as one
    float shadows[3] = {}, midtones[3] = {}, highlights[3] = {};
    BalanceValues<f32x8> wide{};  // the offsets and rests in every lane (makeBalancePlan fills it)
};

// Saturation and vibrance in OKLab: saturation scales chroma alike; vibrance
// scales low chroma most and spares skin hues, so colours already rich and faces
// are held while dull colours come up. The change is then held inside the gamut
// (see holdChromaInGamut).
template <class F> struct ChromaValues {
    F saturation, vibrance;
};
struct ChromaPlan {
    bool neutral = true;
    float saturation = 1;  // chroma factor
    float vibrance = 0;    // -1 .. 1
    ChromaValues<f32x8> wide{};  // the numbers above in every lane (makeChromaPlan fills it)
};

// The black-and-white mixture commutes with skin protection (which is affine in
// the graded colour), so a split render may defer it until after the skin stage.
//
// Black-and-white: the photographic channel mixer on the sorted channels
// (grey = min + (mid - min) * secondary + (max - mid) * primary, with the
// primary weight of the largest channel's colour and the secondary weight of the
// two largest channels' mixture), then an optional tint, mixed with the colour by
// the black-and-white mix.
// The weights and tint as a lane type holds them (the weights as the stage
// takes them, 0 + w: -0 read as +0). The mix stays a number of its own: a draw
// may set it after the plan is made.
template <class F> struct BlackWhiteValues {
    F weights[6], tint[3];
};
struct BlackWhitePlan {
    bool neutral = true;
    float weights[6] = {};  // red, yellow, green, cyan, blue, magenta (fractions)
    float tint[3] = {};     // offset added to the grey
    float mix = 0;
    BlackWhiteValues<f32x8> wide{};  // weights and tint in every lane (makeBlackWhitePlan fills it)
};

// Local contrast from the original reference: texture and clarity scale the
// luminance's detail in stops against its blur at a small and a middle radius
// (clarity weighted to midtones), dehaze removes (or adds) a haze veil estimated
// from the dark channel (the smallest channel, which haze lifts) around the pixel.
struct LocalContrastPlan {
    bool neutral = true;
    float texture = 0, clarity = 0, dehaze = 0;
};
// The radii of one picture: a blur is the box of radius n mixed with the box of
// radius n + 1 by f (n whole, 0 <= f < 1), n and f taken so that its variance
// follows the square of the picture's size (localRadii): the blur grows smoothly
// and in proportion with the picture. `hold` is the reach of the range that holds
// the gain: the wider box of the widest active tool.
struct LocalRadii {
    std::uint32_t texture = 0, clarity = 0, hold = 0;  // n of each tool
    float textureFraction = 0, clarityFraction = 0;    // f of each tool
};
// The blurs the gain reads, in this order: texture's boxes of radius n and n + 1,
// clarity's of radius n and n + 1 (a tool that is off has none).
inline constexpr int kLocalBlurs = 4;

// Skin: an ellipse in the OKLab a-b plane around the skin tone line (long along
// the skin hue, narrow across it), so that protection follows skin colours
// whatever their lightness; limited to face regions when face entries exist.
template <class F> struct SkinValues {
    F strength, axis[2], centre, inverseAlong, inverseAcross;
};
struct SkinPlan {
    bool neutral = true;
    bool faceOnly = false;
    float strength = 0;
    float axis[2] = {1, 0};  // unit direction of the skin hue in a-b
    float centre = 0.08f;    // chroma of the ellipse centre along the axis
    float alongRadius = 0.07f, acrossRadius = 0.03f;
    float inverseAlong = 1.0f / 0.07f, inverseAcross = 1.0f / 0.03f;  // 1 / the radii, as makeSkinPlan rounds them
    SkinValues<f32x8> wide{};  // strength, axis, centre and inverse radii in every lane (makeSkinPlan fills it)
};

struct BaseStagePlan {
    TonePlan tone;
    CurvesPlan curves;
    LevelsPlan levels;
    BalancePlan balance;
    ChromaPlan chroma;
    BlackWhitePlan blackWhite;
    LocalContrastPlan local;
    SkinPlan skin;
};

// The plans of a uniform block; `whitesStatistic` is the statistic kernel's value
// (0.5 when it did not run).
TonePlan makeTonePlan(const QXUniforms& u, float whitesStatistic);
CurvesPlan makeCurvesPlan(const QXUniforms& u);
LevelsPlan makeLevelsPlan(const QXUniforms& u);
BalancePlan makeBalancePlan(const QXUniforms& u);
ChromaPlan makeChromaPlan(const QXUniforms& u);
BlackWhitePlan makeBlackWhitePlan(const QXUniforms& u, float blackWhiteMix);
LocalContrastPlan makeLocalContrastPlan(const QXUniforms& u);
SkinPlan makeSkinPlan(const QXUniforms& u);
BaseStagePlan makeBaseStagePlan(const QXUniforms& u, float whitesStatistic);
// One curve from its (x, offset-percent) points; x < 0 marks a free slot.
CurvePlan makeCurvePlan(std::span<const float> xs, std::span<const float> offsets);

}  // namespace qx::base
