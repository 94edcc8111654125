// SPDX-License-Identifier: Apache-2.0
// The arithmetic stages of the base pass as lane templates: tone, curves,
// levels, balance, saturation and vibrance, black and white, the local-contrast
// stages and skin protection, one template each on F = float or an 8-wide float
// vector, and applyStages / applyStagesTogether, which run stages first..last in
// the pass's order (QXBasePass.h, QXBaseSteps) on one block or K blocks at once.
// In: a plan (QXBaseStagePlans.h), the blocks' r, g and b (their alpha is never
// touched) and what each block brings of its own (the original reference's
// local sample, the skin reference, the face weight); out: r, g and b in place.
// Row kernels run them on 8 pixels at a time, the CPU lanes on scalar floats:
// the same IEEE operations in the same order, the same bits.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "colormanagement/QXPrimarySpaces.h"
#include "renderer/QXBaseLanes.h"
#include "renderer/QXBasePass.h"
#include "renderer/QXBaseStagePlans.h"

namespace qx::base {

using f32x8 = mtl::fast::f32x8;

// ---- Lane templates ------------------------------------------------------------------------

inline constexpr float kLog2Grey = -2.47393118f;             // log2 0.18
inline constexpr float kLowStops = -20.0f + 2.47393118f;    // 2^-20 in light, in stops from grey
// The tone chain's constants, held as StagePowConstants are (a full vector each
// on the 8-wide side, read afresh as memory operands) so that a block does not
// broadcast them again for every channel. The windows are smoothstep's over
// 0.5 .. 2.5 and -3 .. -0.5 stops, their scales 1 / (e1 - e0) as it rounds them.
template <class F> struct ToneConstants {
    F gamma, inverseGamma, log2Grey, lowStops, topStart, topScale, bottomStart, bottomScale, three, minusTwo, one, zero;
    typename StageLanes<F>::I sign;
};
inline constexpr ToneConstants<float> kTone1 = {
    kDisplayGamma, 1.0f / kDisplayGamma, kLog2Grey, kLowStops, 0.5f, 1.0f / (2.5f - 0.5f), -3.0f,
    1.0f / (-0.5f - -3.0f), 3.0f, -2.0f, 1.0f, 0.0f, std::int32_t(0x80000000u)};
extern const ToneConstants<f32x8> kTone8;  // kTone1's values in every lane
template <class F> inline const ToneConstants<F>& toneConstants() {
    if constexpr (std::is_same_v<F, float>) {
        return kTone1;
    } else {
        const ToneConstants<f32x8>* constants = &kTone8;
        asm("" : "+r"(constants));  // see StageLanes::k
        return *constants;
    }
}
// The plan's numbers for lane type F: the scalar ones gathered, the 8-wide ones as the plan holds them.
template <class F> inline decltype(auto) toneValues(const TonePlan& p) {
    if constexpr (std::is_same_v<F, float>) {
        return ToneValues<float>{p.codeGain,    p.stopOffset,  p.contrastSlope, p.highlightStops,
                                 p.shadowStops, p.whiteAmount, p.blackAmount, p.lowGain};
    } else {
        return static_cast<const ToneValues<f32x8>&>(p.wide);
    }
}
// clamped01 with its bounds from ToneConstants (the same steps): a min and a max
// on memory operands.
template <class F> inline void toneClamp01(const F& x, const ToneConstants<F>& k, F& out) {
    const F a = x > k.zero ? x : k.zero;
    out = a < k.one ? a : k.one;
}
// smoothstep(x, e0, e1) with its start and scale from ToneConstants: the same
// steps, 3 - 2t taken as (-2) t + 3 (a - b is a + (-b), and a product's rounding
// is symmetric: the same bits), so that both constants serve as memory operands.
template <class F>
inline void toneWindow(const F& x, const F& start, const F& scale, const ToneConstants<F>& k, F& out) {
    F t;
    toneClamp01((x - start) * scale, k, t);
    out = t * t * (t * k.minusTwo + k.three);
}
// The tone chain on any number of channels (of one block or of several) with
// one plan: each step's test is made once for all of them, and each channel
// then sees the same operations as alone (no step reads another channel).
template <class F, class... V> inline void toneChannels(const TonePlan& p, const ToneTerms& t, V&... vs) {
    const auto& w = toneValues<F>(p);
    const ToneConstants<F>& k = toneConstants<F>();
    if (p.logShape) {
        // Stops from grey straight from the code value (the encoding is a pure
        // power): e = 2.4 log2|v| + EV - log2 0.18, and back in one exp2.
        auto shape = [&](F& v) {
            using I = typename StageLanes<F>::I;
            const I sign = __builtin_bit_cast(I, v) & k.sign;
            // Only lanes with e above the low limit keep the shaped value, and those
            // are finite v of normal magnitude. The others take the low gain alone: 0
            // and subnormals (whose log2 here is at most -126), NaN and infinities
            // (NaN here), where v x gain is also what a full log2 gives (an infinite
            // v stays infinite).
            F e = __builtin_bit_cast(F, __builtin_bit_cast(I, v) ^ sign);  // |v|
            stageLog2Normal(e);
            e = e * k.gamma + w.stopOffset;
            F shaped = e;
            if (t.contrast) shaped = e * w.contrastSlope;
            if (t.highlights) {
                F top;
                toneWindow(e, k.topStart, k.topScale, k, top);
                shaped = shaped + w.highlightStops * top;
            }
            if (t.shadows) {
                F bottom;
                toneWindow(e, k.bottomStart, k.bottomScale, k, bottom);
                shaped = shaped + w.shadowStops * (k.one - bottom);
            }
            shaped = (shaped + k.log2Grey) * k.inverseGamma;
            F up;
            stageExp2Ordered(shaped, up);  // finite where kept
            const F kept = __builtin_bit_cast(F, __builtin_bit_cast(I, up) ^ sign);  // 2^x > 0: sign(v) 2^x
            // Below 2^-20 in light (and for NaN) a plain gain: no stops to move there,
            // and the gain that meets the shaped value at the limit.
            v = e > k.lowStops ? kept : v * w.lowGain;
        };
        (shape(vs), ...);
    } else if (p.exposure) {
        ((vs = vs * w.codeGain), ...);  // 2^EV in light is 2^(EV / 2.4) in code
    }
    if (p.whites) {
        auto whites = [&](F& v) {
            F c;
            toneClamp01(v, k, c);
            v = v + w.whiteAmount * v * c * c;
        };
        (whites(vs), ...);
    }
    if (p.blacks) {
        // (1 - d)^2 taken as (d - 1)^2: the two signs cancel in the products, exactly.
        auto blacks = [&](F& v) {
            F d;
            toneClamp01(v, k, d);
            d = d - k.one;
            v = v + w.blackAmount * d * d;
        };
        (blacks(vs), ...);
    }
}
template <class F, class... V> inline void applyToneChannels(const TonePlan& p, V&... vs) {
    if (p.neutral) return;
    if (p.everyTerm) {
        // All three move: a form with no test between the steps.
        constexpr ToneTerms all;
        toneChannels<F>(p, all, vs...);
        return;
    }
    toneChannels<F>(p, p.terms, vs...);
}
template <class F> inline void applyTone(const TonePlan& p, F& r, F& g, F& b) { applyToneChannels<F>(p, r, g, b); }

// Lane i of out = table[k[i]] for k[i] in 0..7.
inline void pickLanes(const float* table, const mtl::fast::i32x8& k, f32x8& out) {
    f32x8 t;
    std::memcpy(&t, table, sizeof t);
    mtl::fast::permute(t, k, out);
}
// The curve's polynomial on span coefficients picked for each lane.
template <class F>
inline void curvePolynomial(const F& x0, const F& y0, const F& m, const F& c2, const F& c3, F& v) {
    const F d = v - x0;
    const F out = y0 + d * (m + d * (c2 + d * c3));
    v = v == v ? out : v;  // NaN passes through
}
// A curve of at most eight spans on 8 lanes whose span indices are `k`: one
// permute per coefficient.
inline void curveOfSpans(const CurvePlan& p, const mtl::fast::i32x8& k, f32x8& v) {
    f32x8 x0, y0, m, c2, c3;
    pickLanes(p.x, k, x0);
    pickLanes(p.y, k, y0);
    pickLanes(p.m, k, m);
    pickLanes(p.c2, k, c2);
    pickLanes(p.c3, k, c3);
    curvePolynomial(x0, y0, m, c2, c3, v);
}
// A lane's span among at most eight is the count of the span starts after the
// first at or below it. `vs` are the channels one curve applies to, each start
// broadcast once for all of them. Only the curve's own starts are counted, their
// number fixed at compile time so that the count stays straight code (the
// starts past the last span are NaN, which no lane is at or above: counting
// them would add nothing).
template <int N, int Spans>
inline void curveSpansOf(const CurvePlan& p, const f32x8* const (&vs)[N], mtl::fast::i32x8 (&k)[N]) {
    for (int c = 0; c < N; ++c) k[c] = mtl::fast::i32x8{};
    for (int j = 1; j < Spans; ++j) {
        const f32x8 start = p.x[j] - f32x8{};  // s - 0 is s itself: a plain broadcast
        for (int c = 0; c < N; ++c) k[c] = k[c] - (*vs[c] >= start);
    }
}
template <int N> inline void curveSpans(const CurvePlan& p, const f32x8* const (&vs)[N], mtl::fast::i32x8 (&k)[N]) {
    switch (p.spans) {
    case 3: curveSpansOf<N, 3>(p, vs, k); return;
    case 4: curveSpansOf<N, 4>(p, vs, k); return;
    case 5: curveSpansOf<N, 5>(p, vs, k); return;
    case 6: curveSpansOf<N, 6>(p, vs, k); return;
    case 7: curveSpansOf<N, 7>(p, vs, k); return;
    default: curveSpansOf<N, 8>(p, vs, k); return;
    }
}
template <class F> inline void applyCurve(const CurvePlan& p, F& v) {
    if (p.neutral) return;
    if constexpr (!std::is_same_v<F, float>) {
        if (p.spans <= 8) {
            mtl::fast::i32x8 k[1];
            curveSpans<1>(p, {&v}, k);
            curveOfSpans(p, k[0], v);
            return;
        }
    }
    // Each lane takes the coefficients of the last span starting at or below it
    // (s - 0 is s itself, -0 included: a plain broadcast).
    F x0 = p.x[0] - F{}, y0 = p.y[0] - F{}, m = p.m[0] - F{}, c2 = p.c2[0] - F{}, c3 = p.c3[0] - F{};
    for (int k = 1; k < p.spans; ++k) {
        const auto in = v >= p.x[k];
        x0 = in ? p.x[k] : x0;
        y0 = in ? p.y[k] : y0;
        m = in ? p.m[k] : m;
        c2 = in ? p.c2[k] : c2;
        c3 = in ? p.c3[k] : c3;
    }
    curvePolynomial(x0, y0, m, c2, c3, v);
}
template <class F> inline void applyCurves(const CurvesPlan& p, F& r, F& g, F& b) {
    if (p.neutral) return;
    bool masterDone = false;
    if constexpr (!std::is_same_v<F, float>) {
        if (!p.master.neutral && p.master.spans <= 8) {
            // The master curve's spans of all three channels in one pass over the starts.
            mtl::fast::i32x8 k[3];
            curveSpans<3>(p.master, {&r, &g, &b}, k);
            curveOfSpans(p.master, k[0], r);
            curveOfSpans(p.master, k[1], g);
            curveOfSpans(p.master, k[2], b);
            masterDone = true;
        }
    }
    if (!masterDone) {
        applyCurve(p.master, r);
        applyCurve(p.master, g);
        applyCurve(p.master, b);
    }
    applyCurve(p.channel[0], r);
    applyCurve(p.channel[1], g);
    applyCurve(p.channel[2], b);
}

// The lane's numbers for lane type F: the scalar ones gathered, the 8-wide ones as the plan holds them.
template <class F> inline decltype(auto) levelsValues(const LevelsLane& p) {
    if constexpr (std::is_same_v<F, float>) {
        return LevelsValues<float>{p.inBlack, p.inScale, p.inverseGamma, p.outBlack, p.outRange};
    } else {
        return static_cast<const LevelsValues<f32x8>&>(p.wide);
    }
}
// One lane's levels on any number of channels, each step's test made once for
// all of them (each channel sees the same operations as alone).
template <class F, class... V> inline void applyLevelsLane(const LevelsLane& p, V&... vs) {
    if (p.neutral) return;
    const auto& w = levelsValues<F>(p);
    if (!p.inputAtRest) ((vs = (vs - w.inBlack) * w.inScale), ...);
    if (p.gamma) {
        // The power is kept only above the black point, so it need not hold 0 or NaN.
        auto gamma = [&](F& t) {
            F g = t;
            powPositive(g, w.inverseGamma);
            t = t > 0.0f ? g : t;  // linear below the black point: continuous, keeps negatives
        };
        (gamma(vs), ...);
    }
    if (!p.outputAtRest) ((vs = w.outBlack + vs * w.outRange), ...);
    else if (p.signedZero) ((vs = vs + F{}), ...);
}
template <class F> inline void applyLevels(const LevelsPlan& p, F& r, F& g, F& b) {
    if (p.neutral) return;
    applyLevelsLane<F>(p.master, r, g, b);
    applyLevelsLane<F>(p.channel[0], r);
    applyLevelsLane<F>(p.channel[1], g);
    applyLevelsLane<F>(p.channel[2], b);
}

// A plan's numbers for lane type F: the floats gathered for scalar lanes (float,
// and the plans' double), the 8-wide ones as the plan holds them (read as memory
// operands, not broadcast again for every block).
template <class F> inline decltype(auto) balanceValues(const BalancePlan& p) {
    if constexpr (!std::is_same_v<F, f32x8>) {
        BalanceValues<float> v;
        for (int c = 0; c < 3; ++c) {
            v.offsets[0][c] = p.shadows[c], v.offsets[1][c] = p.midtones[c], v.offsets[2][c] = p.highlights[c];
            v.rest[c] = p.rest[c];
        }
        return v;
    } else {
        return static_cast<const BalanceValues<f32x8>&>(p.wide);
    }
}
template <class F> inline decltype(auto) blackWhiteValues(const BlackWhitePlan& p) {
    if constexpr (!std::is_same_v<F, f32x8>) {
        BlackWhiteValues<float> v;
        for (int i = 0; i < 6; ++i) v.weights[i] = 0.0f + p.weights[i];
        for (int c = 0; c < 3; ++c) v.tint[c] = p.tint[c];
        return v;
    } else {
        return static_cast<const BlackWhiteValues<f32x8>&>(p.wide);
    }
}
template <class F> inline decltype(auto) chromaValues(const ChromaPlan& p) {
    if constexpr (!std::is_same_v<F, f32x8>) return ChromaValues<float>{p.saturation, p.vibrance};
    else return static_cast<const ChromaValues<f32x8>&>(p.wide);
}
template <class F> inline decltype(auto) skinValues(const SkinPlan& p) {
    if constexpr (!std::is_same_v<F, f32x8>) {
        return SkinValues<float>{p.strength, {p.axis[0], p.axis[1]}, p.centre, p.inverseAlong, p.inverseAcross};
    } else {
        return static_cast<const SkinValues<f32x8>&>(p.wide);
    }
}
// The 8-wide values are handed out by reference, never by value: a value of
// 8-wide floats returned from a function compiled for AVX into one compiled
// without it may land in a slot aligned to 16 bytes only, where the AVX side's
// aligned stores fault (GCC 12; see rows::f32x8 in MTLRowKernel.h).
static_assert(std::is_reference_v<decltype(toneValues<f32x8>(std::declval<const TonePlan&>()))>);
static_assert(std::is_reference_v<decltype(levelsValues<f32x8>(std::declval<const LevelsLane&>()))>);
static_assert(std::is_reference_v<decltype(balanceValues<f32x8>(std::declval<const BalancePlan&>()))>);
static_assert(std::is_reference_v<decltype(blackWhiteValues<f32x8>(std::declval<const BlackWhitePlan&>()))>);
static_assert(std::is_reference_v<decltype(chromaValues<f32x8>(std::declval<const ChromaPlan&>()))>);
static_assert(std::is_reference_v<decltype(skinValues<f32x8>(std::declval<const SkinPlan&>()))>);

template <class F> inline void applyBalance(const BalancePlan& p, F& r, F& g, F& b) {
    if (p.neutral) return;
    const auto& v = balanceValues<F>(p);
    F y;
    luma(r, g, b, y);
    clamp01(y);
    // d = ws shadows + wm midtones + wh highlights, summed in that order, with
    // ws = (1-y)^2, wm = 2y(1-y), wh = y^2; regions at rest left out, their
    // zeros folded into one added last (see BalancePlan).
    const F down = 1.0f - y;
    F d0{}, d1{}, d2{};
    auto add = [&](const F& w, const F (&o)[3], bool first) {
        if (first) {
            d0 = w * o[0], d1 = w * o[1], d2 = w * o[2];
        } else {
            d0 = d0 + w * o[0], d1 = d1 + w * o[1], d2 = d2 + w * o[2];
        }
    };
    if (p.moves[0]) add(down * down, v.offsets[0], true);
    if (p.moves[1]) add(2.0f * y * down, v.offsets[1], !p.moves[0]);
    if (p.moves[2]) add(y * y, v.offsets[2], !p.moves[0] && !p.moves[1]);
    if (p.restored) d0 = d0 + v.rest[0], d1 = d1 + v.rest[1], d2 = d2 + v.rest[2];
    F d[3] = {d0, d1, d2};
    if (p.preserveLuma) {
        F shift;
        luma(d[0], d[1], d[2], shift);
        for (F& dc : d) dc = dc - shift;
    }
    r = r + d[0];
    g = g + d[1];
    b = b + d[2];
}

// The skin weight of a colour given in OKLab a, b and L: 1 on the skin tone line's
// centre, falling smoothly to 0 at the ellipse's edge and in deep shadows.
template <class F> inline void skinWeight(const SkinPlan& p, const F& L, const F& a, const F& b, F& out) {
    const auto& v = skinValues<F>(p);
    const F along = (a * v.axis[0] + b * v.axis[1] - v.centre) * v.inverseAlong;
    const F across = (b * v.axis[0] - a * v.axis[1]) * v.inverseAcross;
    F w = 1.0f - (along * along + across * across);
    clamp01(w);
    F lit;
    smoothstep(L, 0.12f, 0.3f, lit);
    out = w * w * lit;
}

// What skin protection reuses of the chroma stage when the chroma stage's input
// is the skin reference: that colour in OKLab and, when vibrance computed it, its
// skin weight (the same functions on the same values: the same bits).
template <class F> struct SkinShare {
    bool lab = false, weight = false;  // which parts the chroma stage filled
    F L, A, B, w;
};

// A chroma change held inside the gamut's lower boundary. Where the chroma grows
// (factor above 1), the colour moves from `in` toward `out` (both linear light)
// only so far that a channel that falls ends above 0, or not at all when it is
// below 0 already. Each channel allows the fraction
//   q = (room + 4 rise) / (drop + spread)
// of the way, with room = max(in, 0), drop and rise the channel's fall
// (in - out) where positive and its rise where the fall is negative, and spread
// a quarter of the largest channel move: a falling channel allows about
// room / drop, never past its floor; a channel at the floor allows nothing while
// it stays there, more as it rises or has room. q is continuous in the colour
// and the slider, also where a channel at 0 turns from falling to rising (the
// face of the gamut: a bare room / drop there would freeze the colour on one
// side and let it move whole on the other). With reach the least q (at most 2),
// the colour moves the fraction s = reach (1 - reach / 4) of the way when reach
// is below 2, else the whole way: a knee that leaves every colour whose channels
// keep ample room untouched (the same bits), joins it with equal slope at reach 2
// and eases toward the boundary below, never reaching it (s < reach), so a
// colour inside the gamut stays inside. The move is along the straight line in
// linear light between two colours of the same OKLab hue and lightness, so hue
// and lightness hold closely while the chroma comes back toward the input's.
// Where the chroma shrinks the colour moves toward its grey, inside the gamut but
// for the curvature of the way back from OKLab: a channel that would end below
// its floor (0, or the input when below 0) is held on it, as are the rounding
// steps of the eased move.
// Why here and not in the encoding: the stages' display encoding has an infinite
// slope at 0 (a linear -0.0008 is a code of -0.05), so a chroma scale that drives
// a channel of an in-gamut colour past zero moves its code far; a finite slope
// there would only shrink that excursion, change every stage that decodes, and
// still leave negative channels.
template <class F> inline void holdChromaInGamut(const F& factor, const F (&in)[3], F& r, F& g, F& b) {
    using I = typename StageLanes<F>::I;
    F* const out[3] = {&r, &g, &b};
    F fall[3], move[3], size = F{};
    for (int c = 0; c < 3; ++c) {
        fall[c] = in[c] - *out[c];
        // |fall| by its bits: only -0 and NaN lose a sign bit here, and neither
        // is ever the largest move nor a rise.
        move[c] = __builtin_bit_cast(F, __builtin_bit_cast(I, fall[c]) & StageLanes<F>::k().magnitude);
        size = move[c] > size ? move[c] : size;
    }
    const F spread = 0.25f * size;
    // Without a move q is 0 / 0 or room / 0 (NaN or infinite) and holds nothing.
    F reach = F{} + 2.0f;
    for (int c = 0; c < 3; ++c) {
        const F room = in[c] > 0.0f ? in[c] : F{};
        const F drop = fall[c] > 0.0f ? fall[c] : F{};
        const F rise = fall[c] < 0.0f ? move[c] : F{};
        const F allowed = (room + 4.0f * rise) / (drop + spread);
        reach = allowed < reach ? allowed : reach;
    }
    F s = reach * (1.0f - 0.25f * reach);  // exactly 1 at reach 2
    s = factor > 1.0f ? s : F{} + 1.0f;
    for (int c = 0; c < 3; ++c) {
        const F floor = in[c] < 0.0f ? in[c] : F{};
        F held = s < 1.0f ? in[c] - s * fall[c] : *out[c];
        *out[c] = held < floor ? floor : held;
    }
}

// Saturation and vibrance on K colours (blocks) at once: each step runs on every
// colour before the next starts, so that the long chains of the roots (three
// decodings, three cube roots and three encodings per colour) of all K colours
// stand side by side for the processor to overlap. Each colour sees the
// operations it would see alone: the same bits whatever K. `shares[j]`, when
// not null, receives colour j's input in OKLab and its skin weight.
template <int K, class F>
inline void applyChromaTogether(const ChromaPlan& p, const SkinPlan& skinHue, F (&rgb)[K][3],
                                SkinShare<F>* const (&shares)[K]) {
    if (p.neutral) return;
    // A colour whose factor is exactly 1 (vibrance on a colour of ample chroma)
    // leaves as it came: the way through OKLab and back would only add rounding,
    // which the display power's steep start near 0 makes visible in codes.
    F codes[K][3], factors[K];
    for (int j = 0; j < K; ++j)
        for (int c = 0; c < 3; ++c) codes[j][c] = rgb[j][c];
    for (int j = 0; j < K; ++j)
        for (F& v : rgb[j]) toLinear(v);
    F linear[K][3];  // the input in linear light, for the gamut hold
    for (int j = 0; j < K; ++j)
        for (int c = 0; c < 3; ++c) linear[j][c] = rgb[j][c];
    F lms[K][3];
    for (int j = 0; j < K; ++j) linearToLMS(rgb[j][0], rgb[j][1], rgb[j][2], lms[j]);
    for (int j = 0; j < K; ++j)
        for (F& c : lms[j]) stageCbrt(c);
    for (int j = 0; j < K; ++j) {
        F& r = rgb[j][0];
        F& g = rgb[j][1];
        F& b = rgb[j][2];
        rootsToOKLab(lms[j], r, g, b);  // r, g, b now hold L, a, b
        SkinShare<F>* share = shares[j];
        if (share) share->L = r, share->A = g, share->B = b, share->lab = true;
        const auto& v = chromaValues<F>(p);
        F factor = v.saturation;  // s - 0 would be s itself: the plan's lanes serve
        if (p.vibrance != 0.0f) {
            F chroma = g * g + b * b;
            stageSqrt(chroma);
            F dull = 1.0f - chroma * (1.0f / 0.2f);
            clamp01(dull);
            F spare;
            skinWeight(skinHue, r, g, b, spare);
            if (share) share->w = spare, share->weight = true;
            spare = 1.0f - 0.8f * spare;
            factor = factor * (1.0f + v.vibrance * dull * spare);
        }
        g = g * factor;
        b = b * factor;
        okLabToLinear(r, g, b);
        holdChromaInGamut(factor, linear[j], r, g, b);
        // A non-finite channel (the host's inf or NaN) would reach every channel
        // through OKLab's matrices: such a colour leaves as it came, each of its
        // channels in its own place (x - x is 0 only for a finite x).
        const F finite = (codes[j][0] - codes[j][0]) + (codes[j][1] - codes[j][1]) + (codes[j][2] - codes[j][2]);
        factors[j] = finite == 0.0f ? factor : F{} + 1.0f;
    }
    for (int j = 0; j < K; ++j)
        for (F& v : rgb[j]) toCode(v);
    for (int j = 0; j < K; ++j)
        for (int c = 0; c < 3; ++c) rgb[j][c] = factors[j] == 1.0f ? codes[j][c] : rgb[j][c];
}
// `share`, when given, receives the input colour in OKLab and its skin weight.
template <class F>
inline void applyChroma(const ChromaPlan& p, const SkinPlan& skinHue, F& r, F& g, F& b, SkinShare<F>* share = nullptr) {
    F rgb[1][3] = {{r, g, b}};
    applyChromaTogether<1, F>(p, skinHue, rgb, {share});
    r = rgb[0][0], g = rgb[0][1], b = rgb[0][2];
}

template <class F> inline void applyBlackWhite(const BlackWhitePlan& p, F& r, F& g, F& b) {
    if (p.neutral) return;
    const auto& v = blackWhiteValues<F>(p);
    const auto& w = v.weights;  // 0 + each weight
    // Sort the channels; the largest picks the primary weight, the largest two the
    // secondary (red+green yellow, green+blue cyan, blue+red magenta).
    const auto rTop = r >= g && r >= b, gTop = !rTop && g >= b;
    const F hi = rTop ? r : (gTop ? g : b);
    const F lo0 = r < g ? r : g, lo = lo0 < b ? lo0 : b;
    const F mid = r + g + b - hi - lo;
    const F primary = rTop ? w[0] : (gTop ? w[2] : w[4]);
    // The second channel of the pair: for red on top it is green (yellow) when g >= b.
    const auto gSecond = rTop ? (g >= b) : decltype(rTop){};
    const auto rSecondOfG = gTop ? (r >= b) : decltype(rTop){};
    const auto gSecondOfB = !rTop && !gTop ? (g >= r) : decltype(rTop){};
    F secondary = rTop ? (gSecond ? w[1] : w[5]) : w[5];
    secondary = gTop ? (rSecondOfG ? w[1] : w[3]) : secondary;
    secondary = !rTop && !gTop ? (gSecondOfB ? w[3] : w[5]) : secondary;
    const F grey = lo + (mid - lo) * secondary + (hi - mid) * primary;
    const F tr = grey + v.tint[0], tg = grey + v.tint[1], tb = grey + v.tint[2];
    r = r + (tr - r) * p.mix;
    g = g + (tg - g) * p.mix;
    b = b + (tb - b) * p.mix;
}

// One pixel's view of the original reference for the local-contrast stages, as
// far as it depends on the original and the plan alone: the gain texture and
// clarity give every channel, and what dehaze reads (above 0: the veil it may
// remove; below 0: the weight of the veil it adds). Worked out once per pixel
// when the planes are built, so the draw reads two values and scales or mixes.
template <class F> struct LocalSample {
    F gain;  // read only when texture or clarity is active
    F haze;  // read only when dehaze is active
};
inline constexpr float kAirlight = 1.0f;  // code value of the haze veil (white haze)
// The share of the local dark level d (a code) that dehaze +100 takes for a
// veil. A flat field is its own dark level and cannot be told from a veil: at a
// share k of its code c it keeps c / (1 + k (1 - c)), 2.4 log2(1 + k (1 - c))
// stops less light, most on dark fields. Below the dark level where it binds the
// share is kDehazeDarkVeil / (1 - d), so that at +50 a flat field of any level
// keeps within a third of a stop (2.4 log2(1 + 0.5 x 0.19) = 0.314); brighter
// veils take kDehazeVeil.
inline constexpr float kDehazeVeil = 0.38f;
inline constexpr float kDehazeDarkVeil = 0.19f;
// Luminances below this are read as it when their detail is taken in stops.
inline constexpr float kGainFloor = 1.0f / 1048576.0f;  // 2^-20
// The detail in stops is held to +-16 before it is scaled.
inline constexpr float kDetailStops = 16.0f;
// How far inside the range around a pixel its gain keeps a channel (relative).
inline constexpr float kHoldInside = 1.0f - 1.0f / 65536.0f;

template <class F> inline void heldDetail(F& stops) {
    stops = stops < kDetailStops ? stops : F{} + kDetailStops;  // NaN and +inf give the bound
    stops = stops > -kDetailStops ? stops : F{} - kDetailStops;
}
// The detail in stops of a luminance (finite, at least kGainFloor) against its
// blur (held to at least kGainFloor): their ratio is never NaN, and wherever it
// is not a normal float (0, subnormal, +inf) its log2 lies far past the hold, so
// the log2 of normal floats serves: every lane holds to the same stops.
template <class F> inline void detailStops(const F& l, const F& blur, const F& floor, F& stops) {
    stops = l / (blur > kGainFloor ? blur : floor);
    stageLog2Normal(stops);
    heldDetail(stops);
}
// Texture and clarity as a gain on every channel: the luminance moved in stops
// away from (or, below 0, toward) its blur at the tool's radius, clarity's
// weighted to midtones, so the detail works on log luminance and never turns
// light negative. The blur of a radius n + f mixes the boxes of n and n + 1 by
// f (`blurs` in kLocalBlurs order). The gain is then held so that no channel
// passes the range of the channels around the pixel (`nearLow` the smallest,
// `nearHigh` the largest over the hold's reach): a lamp darkens no ring around
// it, a smoothing lifts no thin colour past its surroundings. A pixel with a
// negative channel keeps its colour.
template <class F>
inline void localGain(const LocalContrastPlan& p, const LocalRadii& radii, const F& luma, const F (&blurs)[kLocalBlurs],
                      const F& ownLow, const F& ownHigh, const F& nearLow, const F& nearHigh, F& out) {
    const F floor = F{} + kGainFloor;
    const F l = luma > kGainFloor ? luma : floor;
    F stops = F{};
    if (p.texture != 0.0f) {
        const F blur = blurs[0] + (blurs[1] - blurs[0]) * radii.textureFraction;
        F detail;
        detailStops(l, blur, floor, detail);
        stops = stops + p.texture * detail;
    }
    if (p.clarity != 0.0f) {
        const F blur = blurs[2] + (blurs[3] - blurs[2]) * radii.clarityFraction;
        F detail, c;
        detailStops(l, blur, floor, detail);
        clamped01(luma, c);
        stops = stops + p.clarity * 4.0f * c * (1.0f - c) * detail;
    }
    F gain;
    stageExp2Ordered(stops, gain);  // the stops are held: never NaN
    // The bounds a hair inside the range (never past 1), so that the rounding of
    // the product and of the way back into light cannot carry a channel past it.
    const F one = F{} + 1.0f;
    const F up0 = nearHigh / ownHigh * kHoldInside, up1 = up0 > 1.0f ? up0 : one;
    const F up = ownHigh > 0.0f ? up1 : one;
    gain = gain > up ? up : gain;
    const F down0 = nearLow / ownLow * (2.0f - kHoldInside), down1 = down0 < 1.0f ? down0 : one;
    const F down = ownLow > 0.0f ? down1 : F{};
    gain = gain < down ? down : gain;
    out = ownLow < 0.0f ? one : gain;
}
// What dehaze reads from the haze estimate around the pixel (its dark level):
// above 0 the veil it may remove, a share of that level; below 0 the weight of
// the white veil it adds, less where the picture is hazy already.
template <class F> inline void localHaze(const LocalContrastPlan& p, const F& dark, F& out) {
    F d;
    clamped01(dark, d);
    if (p.dehaze > 0.0f) {
        const F bound = (F{} + kDehazeDarkVeil) / (1.0f - d);  // +inf at d = 1
        const F share = bound < kDehazeVeil ? bound : F{} + kDehazeVeil;
        out = d * (p.dehaze * share);
    } else {
        out = -p.dehaze * 0.5f * (1.0f - d);
    }
}
// Dehaze takes from each channel the veil the pixel shows, v m / (m + v) with
// v the veil around it and m its smallest channel (below both, so no channel
// goes to 0 or below), and stretches what is left so that the airlight (code
// 1) stays where it is: the contrast under the veil comes back. Channels above
// the airlight keep their value, so a highlight never grows.
// The gain is skipped when the plan has none, and dehaze alone leaves a colour
// it does not touch with its bits.
template <class F> inline void applyLocalContrast(const LocalContrastPlan& p, const LocalSample<F>& s, F& r, F& g, F& b) {
    if (p.neutral) return;
    if (p.texture != 0.0f || p.clarity != 0.0f) {
        r = r * s.gain;
        g = g * s.gain;
        b = b * s.gain;
    }
    if (p.dehaze > 0.0f) {
        const F low0 = r < g ? r : g, m = low0 < b ? low0 : b, v = s.haze;
        const F seen = v * m / (m + v);
        // A colour with a channel that is no finite number sheds nothing.
        const auto finite = r - r == 0.0f && g - g == 0.0f && b - b == 0.0f;
        const F shed = finite && m > 0.0f && v > 0.0f ? seen : F{};
        const F stretch = 1.0f / (1.0f - shed);
        r = r < kAirlight ? (r - shed) * stretch : r;
        g = g < kAirlight ? (g - shed) * stretch : g;
        b = b < kAirlight ? (b - shed) * stretch : b;
    } else if (p.dehaze < 0.0f) {
        r = r + (kAirlight - r) * s.haze;
        g = g + (kAirlight - g) * s.haze;
        b = b + (kAirlight - b) * s.haze;
    }
}

// The face weight of a pixel from the coverages of the three face-entry codes:
// the face ellipse (-102) and the face contour region (-100) mark skin, the
// facial features (-101: eyes, lips, brows) are taken out. Each coverage is the
// largest of that code's entries at the pixel, as the mask stage computes it.
template <class F> inline void faceWeight(const F& ellipse, const F& contour, const F& features, F& out) {
    F face = ellipse > contour ? ellipse : contour, cut;
    clamp01(face);
    clamped01(features, cut);
    out = face * (1.0f - cut);
}

// Skin protection (and the skin tool of the tool layers): the graded colour is
// pulled back toward the reference colour (the image before the colour stages)
// by strength x skin weight of the reference x face weight (1 when not limited to
// faces). With `visualize`, the weight itself is shown instead, as grey (0 where
// nothing is protected), whatever the strength.
// `share` holds the reference in OKLab (and perhaps its weight) when already at
// hand (else null).
template <class F>
inline void applySkin(const SkinPlan& p, const F& refR, const F& refG, const F& refB, const SkinShare<F>* share,
                      const F& face, bool visualize, F& r, F& g, F& b) {
    if (p.neutral && !visualize) return;
    F w;
    if (share && share->weight) {
        w = share->w;
    } else {
        F L = refR, A = refG, B = refB;
        if (share && share->lab) {
            L = share->L, A = share->A, B = share->B;
        } else {
            toLinear(L);
            toLinear(A);
            toLinear(B);
            linearToOKLab(L, A, B);
        }
        skinWeight(p, L, A, B, w);
    }
    if (p.faceOnly) w = w * face;
    if (visualize) {
        r = w, g = w, b = w;
        return;
    }
    const F k = w * skinValues<F>(p).strength;
    r = r + (refR - r) * k;
    g = g + (refG - g) * k;
    b = b + (refB - b) * k;
}

// One pixel or block as the stages below see it: its colour and what each
// block brings of its own (see applyStages).
template <class F> struct StageBlock {
    F &r, &g, &b;
    const LocalSample<F>* local;
    const F* skinRef;
    const F& face;
    SkinShare<F>* share;
    // When given, receives the chroma stage's output (r, g, b) when the call
    // runs that stage: the colour branch of a draw that mixes the black-and-white
    // stage's output with it, taken in the same call as that stage.
    F* afterChroma = nullptr;
};

// The order of the stages and of the skin reference in applyStagesTogether, as
// the pass's list has them (QXBaseSteps): written out there rather than walked,
// since a walk through nested visitors cost the stage templates their inlining
// in the row kernels (three times the instructions a pixel); the check below
// keeps the two one order.
inline constexpr QXBaseStage kStagesTogetherOrder[] = {
    QXBaseStage::tone,  QXBaseStage::curves,     QXBaseStage::levels, QXBaseStage::balance,
    QXBaseStage(-1),  // the skin reference: the colour after stage 5
    QXBaseStage::chroma, QXBaseStage::blackWhite, QXBaseStage::skin,
};
static_assert([] {
    int at = 0;
    for (const QXBaseStep& step : QXBaseSteps) {
        if (step.kind == QXBaseStepKind::skinReference) {
            if (kStagesTogetherOrder[at++] != QXBaseStage(-1)) return false;
        } else if (step.kind == QXBaseStepKind::arithmetic) {
            for (int s = QXStageIndex(step.first); s <= QXStageIndex(step.last); ++s)
                if (kStagesTogetherOrder[at++] != QXBaseStage(s)) return false;
        }
    }
    return at == int(sizeof kStagesTogetherOrder / sizeof kStagesTogetherOrder[0]);
}());

// The stages first..last of K blocks at once, in the pass's order
// (kStagesTogetherOrder): each stage runs on every block
// before the next stage starts, so that a processor can overlap the blocks'
// independent chains of dependent steps where one block would wait on each
// step's latency. Each block sees the same operations in the same order as
// alone: the same bits whatever K.
template <int K, class F>
inline void applyStagesTogether(const BaseStagePlan& p, int first, int last, bool visualizeSkin,
                                const StageBlock<F> (&blocks)[K]) {
    auto covers = [&](QXBaseStage stage) { return first <= QXStageIndex(stage) && QXStageIndex(stage) <= last; };
    auto each = [&](auto&& stage) {
        for (int j = 0; j < K; ++j) stage(blocks[j]);
    };
    // f on the r, g and b of every block at once (block 0's first).
    auto channels = [&](auto&& f) {
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            f(I % 3 == 0 ? blocks[I / 3].r : I % 3 == 1 ? blocks[I / 3].g : blocks[I / 3].b...);
        }(std::make_index_sequence<3 * K>{});
    };
    using Block = const StageBlock<F>&;
    if (covers(QXBaseStage::tone)) {
        if (!p.local.neutral)
            each([&](Block s) {
                if (s.local) applyLocalContrast(p.local, *s.local, s.r, s.g, s.b);
            });
        // Tone and the levels' RGB lane take every block's channels at once, so
        // that their steps' tests are made once for all blocks.
        channels([&](auto&... v) { applyToneChannels<F>(p.tone, v...); });
    }
    if (covers(QXBaseStage::curves)) each([&](Block s) { applyCurves(p.curves, s.r, s.g, s.b); });
    if (covers(QXBaseStage::levels) && !p.levels.neutral) {
        channels([&](auto&... v) { applyLevelsLane<F>(p.levels.master, v...); });
        each([&](Block s) {
            applyLevelsLane<F>(p.levels.channel[0], s.r);
            applyLevelsLane<F>(p.levels.channel[1], s.g);
            applyLevelsLane<F>(p.levels.channel[2], s.b);
        });
    }
    if (covers(QXBaseStage::balance)) each([&](Block s) { applyBalance(p.balance, s.r, s.g, s.b); });
    // The skin stage's reference and what the chroma stage hands it, prepared
    // only in a call that runs either stage: a range without them (the pass's
    // first arithmetic step, or black and white alone) reads neither.
    const bool chromaRuns = covers(QXBaseStage::chroma) && !p.chroma.neutral;
    const bool skinRuns = covers(QXBaseStage::skin);
    F ref[K][3];
    SkinShare<F> own[K];
    SkinShare<F>* carry[K] = {};
    if (chromaRuns || skinRuns)
        for (int j = 0; j < K; ++j) {
            const StageBlock<F>& s = blocks[j];
            const F* skinRef = s.skinRef;
            if (skinRuns) {
                ref[j][0] = skinRef ? skinRef[0] : s.r, ref[j][1] = skinRef ? skinRef[1] : s.g;
                ref[j][2] = skinRef ? skinRef[2] : s.b;
            }
            // Without a separate reference the skin stage's reference is the chroma
            // stage's input: its OKLab form is computed once for both.
            const bool shareLab = !skinRef && chromaRuns && skinRuns && (!p.skin.neutral || visualizeSkin);
            carry[j] = s.share ? s.share : (shareLab ? &own[j] : nullptr);
        }
    if (chromaRuns) {
        // The colours as values of their own (no store through the blocks' references
        // can reach them), back into the blocks after.
        F rgb[K][3];
        for (int j = 0; j < K; ++j) rgb[j][0] = blocks[j].r, rgb[j][1] = blocks[j].g, rgb[j][2] = blocks[j].b;
        applyChromaTogether<K, F>(p.chroma, p.skin, rgb, carry);
        for (int j = 0; j < K; ++j) {
            blocks[j].r = rgb[j][0], blocks[j].g = rgb[j][1], blocks[j].b = rgb[j][2];
            if (F* out = blocks[j].afterChroma) out[0] = rgb[j][0], out[1] = rgb[j][1], out[2] = rgb[j][2];
        }
    }
    if (covers(QXBaseStage::blackWhite)) each([&](Block s) { applyBlackWhite(p.blackWhite, s.r, s.g, s.b); });
    if (skinRuns)
        for (int j = 0; j < K; ++j) {
            Block s = blocks[j];
            applySkin(p.skin, ref[j][0], ref[j][1], ref[j][2], carry[j], s.face, visualizeSkin, s.r, s.g, s.b);
        }
}

// The stages first..last (0..11) of one pixel or block, in the fused order;
// stages whose maths lives elsewhere (the LUT and table stages 0, 1, 6, 7, 10)
// pass through. `local` is the original reference's view (needed when the
// local-contrast plan is active), `skinRef` the colour after stage 5 (null: the
// colour reaching stage 6 in this run), `face` the face weight (0 when the frame
// has no face entries; read only when the protection is limited to faces).
// `share`, when given, carries the chroma stage's view of its input to the skin
// stage across calls: its caller passes it only when that input is `skinRef`.
template <class F>
inline void applyStages(const BaseStagePlan& p, int first, int last, const LocalSample<F>* local, const F* skinRef,
                        const F& face, bool visualizeSkin, F& r, F& g, F& b, SkinShare<F>* share = nullptr) {
    applyStagesTogether<1, F>(p, first, last, visualizeSkin, {StageBlock<F>{r, g, b, local, skinRef, face, share}});
}

}  // namespace qx::base
