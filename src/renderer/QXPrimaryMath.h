// SPDX-License-Identifier: Apache-2.0
// The maths of the primary colour-space kernels (qxPrimaryCST, qxPrimaryGrade,
// qxManagedBasis and the base pass's qxColorManagement): colour-space transforms
// between the gamuts and transfers of the primary lists, the display tone mapping,
// and the primary grade per grade transfer code.
//
// A kernel turns its constant blocks into plans once per dispatch (ids resolved to
// curves, matrices and the set of active grade terms) and runs the lane templates
// below 8 pixels at a time; the CPU reference runs the same templates on scalar
// floats, so the two agree bit for bit.
//
// CST (source gamut gs, transfer ts -> target gamut gt, transfer tt, display flags f):
//   1. decode ts to linear (99 and Linear: no curve);
//   2. f & 2: inverse display tone mapping (the source was tone mapped for display);
//   3. RGB(gs) -> XYZ(D65) -> RGB(gt) (no change when either gamut is 99);
//   4. f & 1: display tone mapping;
//   5. encode tt.
// Display tone mapping: the published 100-nit SDR tone scale of ACES 2.0 on the
// largest channel m, the other channels scaled by the same factor (hue and ratios
// kept). With contrast g = 1.15, flare t = 0.04 and the 100-nit constants
// s = 0.91985825, p = 1.04710376 derived from mid grey 0.18 -> 10 nits and scene 128
// -> 100 nits:
//   f = p (m / (m + s))^g,   m' = f^2 / (f + t),
// so 0.18 -> 0.1, 1 -> 0.458, 128 -> 1.0 and infinity -> 1.0086, with the usual
// mid-tone contrast of a display rendering and a toe and a shoulder. Below m = 2^-10
// (7.5 stops under mid grey, display 4e-6) the factor is held at its value there, so
// non-positive pixels are scaled linearly and the map stays one to one. The inverse
// solves both steps exactly (f = (m' + sqrt(m'^2 + 4 t m')) / 2, then
// m = s q / (1 - q) with q = (f / p)^(1 / g)) and returns at most 65504, the largest
// half float, for display values at or above the curve's limit.
//
// Grade (on values in the working encoding given by the grade transfer code):
//   decode -> exposure -> balance -> contrast and tone -> saturation -> encode,
// every step skipped when its terms are neutral, so neutral terms are an exact
// identity. In linear light v:
//   exposure     v * exposureGain (2^EV);
//   balance      channel c (hue phi_c = 0, 120, 240 degrees) times
//                2^(balanceTerm / 4 * cos(balanceAngle - phi_c));
//   contrast     about the pivot P = 0.18 * pivotGain: P (v / P)^contrastGain,
//                mirrored for negative v;
//   shadow contrast  below Ps = 0.045 * shadowPivot: Ps (v / Ps)^(2^-shadowContrast);
//   highlight contrast above Ph = 0.72 * hiPivot: Ph (v / Ph)^(2^(hiContrast / 2));
//   zones        v * 2^(highlights wh + midtones wm + shadows ws) with logistic
//                weights of e = log2(|v| / 0.18): wh = 1 / (1 + 2^(-2 (e - 2))),
//                ws = 1 / (1 + 2^(2 (e + 2))), wm = 1 - wh - ws;
//   black, white white (lambda + v (1 - lambda)) with lambda = 0.05 (1 - black);
//   toe          below 0.02: 0.02 (v / 0.02)^(2^((toe - 8.5) / 7.5));
//   shoulder     above 1: (v)^(2^(-(shoulder - 4.5) / 3.5));
//   chroma mix   contrast and tone act per channel (C) and on the luminance Y with
//                the ratios kept (R = v f(Y) / Y); result C + (R - C) chromaMix;
//   saturation   Y + saturation (v - Y), Y with the working gamut's luminance row.
// The bypass bytes switch off exposure, balance, contrast (all three contrasts)
// and tone (zones, black, white, toe, shoulder).
#pragma once

#include <cstdint>

#include "colormanagement/QXPrimarySpaces.h"
#include "renderer/QXCMRender.h"

namespace qx::primary {

using qxcm::primary::Curve;
using qxcm::primary::f32x8;

// ---- Plans ----------------------------------------------------------------------------------

struct CSTPlan {
    bool identity = true;
    bool matrix = false;
    bool toneIn = false;   // inverse tone mapping after the decode
    bool toneOut = false;  // tone mapping before the encode
    Curve<float> decode, encode;
    float m[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
};

// One step of the grade's contrast and tone curve, applied in this order.
struct ToneStep {
    enum Kind : std::int32_t {
        PowerAbout,  // pivot (|v| / pivot)^exponent with the sign kept (main contrast)
        PowerBelow,  // the same for 0 < v < pivot only (shadow contrast, toe)
        PowerAbove,  // the same for v > pivot only (highlight contrast, shoulder)
        Zones,       // highlights, midtones and shadows gains
        Level,       // black lift and white gain
    } kind;
    float logPivot, exponent;  // log2 of the pivot
};

struct GradePlan {
    bool active = false;  // any term away from neutral
    bool exposure = false, balance = false, saturation = false;
    Curve<float> curve;
    float exposureGain = 1;
    float balanceGain[3] = {1, 1, 1};
    ToneStep steps[7] = {};
    int stepCount = 0;
    float highlights = 0, midtones = 0, shadows = 0;
    float lift = 0, liftScale = 1, white = 1;
    float chromaMix = 0.5f;
    float saturationAmount = 1;
    float luminance[3] = {0.2126f, 0.7152f, 0.0722f};
};

// The colour-space transform of a CSTParams record.
CSTPlan makeCSTPlan(const CSTParams& params);
// The working transfer id of a grade transfer code (99 for 0 and unknown codes).
std::int32_t gradeCodeTransfer(std::int32_t code) noexcept;
// The grade of a block's grade part; `workingGamut` gives the luminance weights
// (Rec.709's for 99 and unknown gamuts).
GradePlan makeGradePlan(const QXCMGradeBlock& grade, std::int32_t workingGamut);

// Everything qxPrimaryGrade and qxColorManagement apply, in order: the transforms
// before the grade (input, bridge in), the grade, the transforms after it (bridge
// out, output, extra). Identity transforms are left out of the lists.
struct PipelinePlan {
    CSTPlan pre[2], post[3];
    int preCount = 0, postCount = 0;
    GradePlan grade;
    bool useGrade = false;
    bool identity = true;
};
// The block's stages as its flag word selects them, then `extra`.
PipelinePlan makePipelinePlan(const QXCMRenderBlock& block, const CSTParams& extra);

// ---- Lane templates ---------------------------------------------------------------------------

template <class F> inline void maxOf(const F& a, const F& b, F& out) { out = a > b ? a : b; }

// Constants of the display tone scale (see the header comment).
namespace tone {
inline constexpr float kContrast = 1.15f;
inline constexpr float kScale = 0.919858254f;
inline constexpr float kPeak = 1.04710376f;
inline constexpr float kFlare = 0.04f;
inline constexpr float kFloor = 0x1p-10f;                // the factor is constant below it
inline constexpr float kFloorMapped = 3.91126355e-06f;   // the curve at kFloor
inline constexpr float kFloorFactor = 0.00400513388f;    // kFloorMapped / kFloor
inline constexpr float kCeiling = 65504.0f;              // the inverse's largest result
}  // namespace tone

// The forward tone scale's factor for a pixel whose largest channel is m: every
// channel is multiplied by it. m times it, the mapped largest channel, rises with
// m; the factor itself rises through the toe and falls through the shoulder.
template <class F> inline void toneScale(const F& m, F& scale) {
    using namespace tone;
    F q = m / (m + kScale);
    qxcm::primary::powPositiveInPlace(q, kContrast);
    const F f = q * kPeak;
    scale = m > kFloor ? f * f / ((f + kFlare) * m) : F{} + kFloorFactor;
}

// The inverse's factor for a pixel whose mapped largest channel is m: every
// channel multiplied by it gives the scene pixel the forward scale maps to it.
template <class F> inline void inverseToneScale(const F& m, F& scale) {
    using namespace tone;
    F f = m * m + m * (4.0f * kFlare);
    qxcm::primary::sqrtInPlace(f);
    F q = (m + f) * (0.5f / kPeak);
    qxcm::primary::powPositiveInPlace(q, 1.0f / kContrast);
    // At or above the curve's limit q reaches 1: the ceiling stands in.
    const F rest = 1.0f - q;
    const F scene = rest > q * (kScale / kCeiling) ? kScale * q / rest : F{} + kCeiling;
    scale = m > kFloorMapped ? scene / m : F{} + 1.0f / kFloorFactor;
}

// Largest channel through the display tone scale (forward) or back (inverse).
template <class F> inline void toneMap(F& r, F& g, F& b, bool inverse) {
    F m, t;
    maxOf(r, g, t);
    maxOf(t, b, m);
    F scale;
    if (!inverse) toneScale(m, scale);
    else inverseToneScale(m, scale);
    r = r * scale;
    g = g * scale;
    b = b * scale;
}

// NaN to 0, the rest held to +-65504: what the grade and the native stages take.
template <class F> inline void holdToHalfRange(F& v) {
    v = v == v ? v : F{};
    v = v > 65504.0f ? F{} + 65504.0f : v;
    v = v < -65504.0f ? F{} - 65504.0f : v;
}

// The channels go through one loop (not three calls) so that each curve is
// inlined once per kernel: row kernels are flattened, and every inlined copy of a
// curve switch costs compile time and code size.
// The light the source curve decodes is held to the half range, NaN as 0: a
// curve's exponential on codes far above its range (a camera's, or a grade's
// working encoding) runs past any float, and the gamut matrix would then mix
// infinities of both signs into NaN. Values within the range are untouched.
// Hold: the input transform of the primary and unified paths, whose result is
// held too, as the base pass's pre-pass holds its own.
template <bool Hold = false, class F> inline void applyCST(const CSTPlan& p, F& r, F& g, F& b) {
    if (p.identity) return;
    F* const channels[3] = {&r, &g, &b};
    for (F* c : channels) {
        qxcm::primary::decode(p.decode, *c);
        holdToHalfRange(*c);
    }
    if (p.toneIn) toneMap(r, g, b, true);
    if (p.matrix) {
        const F x = p.m[0] * r + p.m[1] * g + p.m[2] * b;
        const F y = p.m[3] * r + p.m[4] * g + p.m[5] * b;
        const F z = p.m[6] * r + p.m[7] * g + p.m[8] * b;
        r = x, g = y, b = z;
    }
    if (p.toneOut) toneMap(r, g, b, false);
    for (F* c : channels) qxcm::primary::encode(p.encode, *c);
    if constexpr (Hold)
        for (F* c : channels) holdToHalfRange(*c);
}

// The contrast and tone steps on one value (a channel, or the luminance). Every
// step but Level is a move of log2|v|, so a run of them costs one log2 going in
// and one exp2 coming out: the powers become pivot + exponent (L - pivot) in the
// log domain and the zone gains additions. Level is affine in linear light and
// ends a run.
template <class F> inline void contrastAndTone(const GradePlan& p, F& v) {
    constexpr float log2Grey = -2.47393119f;  // log2 0.18
    int i = 0;
    while (i < p.stepCount) {
        if (p.steps[i].kind == ToneStep::Level) {
            v = (v * p.liftScale + p.lift) * p.white;
            ++i;
            continue;
        }
        F L = v < 0.0f ? -v : v;
        qxcm::primary::log2InPlace(L);
        for (; i < p.stepCount && p.steps[i].kind != ToneStep::Level; ++i) {
            const ToneStep& step = p.steps[i];
            if (step.kind == ToneStep::Zones) {
                // Weights of e = log2(|v| / 0.18), |v| held to 2^-20 and above.
                const F e = (L > -20.0f ? L : F{} - 20.0f) - log2Grey;
                F wh = (e - 2.0f) * -2.0f, ws = (e + 2.0f) * 2.0f;
                qxcm::primary::exp2InPlace(wh);
                qxcm::primary::exp2InPlace(ws);
                wh = 1.0f / (1.0f + wh);
                ws = 1.0f / (1.0f + ws);
                const F wm = 1.0f - wh - ws;
                L = L + (p.highlights * wh + p.midtones * wm + p.shadows * ws);
            } else {
                const F moved = step.logPivot + (L - step.logPivot) * step.exponent;
                if (step.kind == ToneStep::PowerAbout) L = moved;
                else if (step.kind == ToneStep::PowerBelow) L = v > 0.0f && L < step.logPivot ? moved : L;
                else L = v > 0.0f && L > step.logPivot ? moved : L;
            }
        }
        qxcm::primary::exp2InPlace(L);
        v = v < 0.0f ? -L : L;
    }
}

template <class F> inline void applyGrade(const GradePlan& p, F& r, F& g, F& b) {
    if (!p.active) return;
    F* const channels[3] = {&r, &g, &b};
    for (F* c : channels) qxcm::primary::decode(p.curve, *c);
    if (p.exposure)
        for (F* c : channels) *c = *c * p.exposureGain;
    if (p.balance)
        for (int c = 0; c < 3; ++c) *channels[c] = *channels[c] * p.balanceGain[c];
    if (p.stepCount > 0) {
        const F y = p.luminance[0] * r + p.luminance[1] * g + p.luminance[2] * b;
        // Per channel (0 to 2) and on the luminance (3).
        F curved[4] = {r, g, b, y};
        for (F& v : curved) contrastAndTone(p, v);
        // Ratio-preserving result where the luminance is positive, else per channel.
        const F ratio = y > 1e-10f ? curved[3] / y : F{} + 1.0f;
        for (int c = 0; c < 3; ++c) {
            const F kept = y > 1e-10f ? *channels[c] * ratio : curved[c];
            *channels[c] = curved[c] + (kept - curved[c]) * p.chromaMix;
        }
    }
    if (p.saturation) {
        const F y = p.luminance[0] * r + p.luminance[1] * g + p.luminance[2] * b;
        for (F* c : channels) *c = y + (*c - y) * p.saturationAmount;
    }
    for (F* c : channels) qxcm::primary::encode(p.curve, *c);
}

template <class F> inline void applyPipeline(const PipelinePlan& p, F& r, F& g, F& b) {
    for (int i = 0; i < p.preCount; ++i) applyCST(p.pre[i], r, g, b);
    if (p.useGrade) applyGrade(p.grade, r, g, b);
    for (int i = 0; i < p.postCount; ++i) applyCST(p.post[i], r, g, b);
}

// The sRGB curves of the base pass's colour-space pre-pass, which reads the tile's
// linear values as the code values a host shows for them (a camera clip's log
// values arrive sRGB-decoded). The linear segment takes every value at or below
// its knee, negatives included; the power's lanes it discards never matter.
template <class F> inline void srgbEncodeInPlace(F& v) {
    F p = v;
    qxcm::primary::powPositiveInPlace(p, 1.0f / 2.4f);
    v = v <= 0.0031308f ? v * 12.92f : 1.055f * p - 0.055f;
}
template <class F> inline void srgbDecodeInPlace(F& v) {
    F p = (v + 0.055f) / 1.055f;
    qxcm::primary::powPositiveInPlace(p, 2.4f);
    v = v <= 0.04045f ? v / 12.92f : p;
}

// The pre-pass: the pipeline applied to the sRGB code values of linear colour.
// Its result is the native stages' input, which takes finite values within the
// half-float range (as the unified path's bridge hands its tools): a camera
// curve's exponential on codes far above the camera's range overflows the
// grade's powers, so the result is held to +-65504 and NaN becomes 0.
template <class F> inline void applyPipelineToCodes(const PipelinePlan& p, F& r, F& g, F& b) {
    F* const channels[3] = {&r, &g, &b};
    for (F* c : channels) srgbEncodeInPlace(*c);
    applyPipeline(p, r, g, b);
    for (F* c : channels) {
        srgbDecodeInPlace(*c);
        holdToHalfRange(*c);
    }
}


// The ACEScct code `after` a grade made from the finite code `before`, held to the
// codes of light within +-65504, NaN as 0: the managed path's grade hands the
// display conversion and the finishing tools light they can carry (a gain there
// would take light past any float). Codes of light within the range, and what the
// grade left as it was, are untouched.
template <class F> inline void holdGradedACEScct(const F& before, F& after) {
    constexpr float kTop = 1.46799631f;    // (log2(65504) + 9.72) / 17.52
    constexpr float kBottom = -690427.6f;  // 10.540237 x -65504 + 0.072905533
    const F held = after > kTop ? F{} + kTop : (after < kBottom ? F{} + kBottom : (after == after ? after : F{}));
    after = before - before == F{} && !(after == before) ? held : after;
}

// a + (b - a) * mix, or b exactly when mix >= 1 (and a when mix <= 0).
template <class F> inline void mixInto(const F& before, F& after, float mix) {
    if (mix >= 1.0f) return;
    if (!(mix > 0.0f)) {
        after = before;
        return;
    }
    after = before + (after - before) * mix;
}

// ---- CPU reference --------------------------------------------------------------------------
// One pixel (RGBA, alpha untouched) through each kernel's maths in scalar floats.

void referenceCST(const CSTParams& params, float* rgba);
// The input transform: the CST with its result held too (applyCST's Hold).
void referenceInputCST(const CSTParams& params, float* rgba);
void referencePrimaryGrade(const QXCMRenderBlock& block, const CSTParams& extra, float* rgba);
void referenceColorManagement(const QXCMRenderBlock& block, float mix, float* rgba);
void referenceManagedBasis(const QXCMGradeBlock& grade, float mix, float* rgba);

}  // namespace qx::primary
