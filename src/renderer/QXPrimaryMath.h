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
// Display tone mapping: a hue-preserving shoulder on the largest channel m above
// the knee k = 0.8: m' = k + (1 - k) (m - k) / ((m - k) + (1 - k)), so scene values
// up to infinity land below display white; its inverse expands them back.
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

struct GradePlan {
    bool active = false;  // any term away from neutral
    bool exposure = false, balance = false, contrast = false, shadowContrast = false, hiContrast = false;
    bool zones = false, level = false, toe = false, shoulder = false, saturation = false;
    Curve<float> curve;
    float exposureGain = 1;
    float balanceGain[3] = {1, 1, 1};
    float pivot = 0.18f, contrastExponent = 1;
    float shadowPivot = 0.045f, shadowExponent = 1;
    float hiPivot = 0.72f, hiExponent = 1;
    float highlights = 0, midtones = 0, shadows = 0;
    float lift = 0, liftScale = 1, white = 1;
    float toeExponent = 1, shoulderExponent = 1;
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

// Everything qxPrimaryGrade and qxColorManagement apply, in order.
struct PipelinePlan {
    CSTPlan input, bridgeIn, output, bridgeOut, extra;
    GradePlan grade;
    bool useInput = false, useGrade = false, useBridge = false, useOutput = false;
    bool identity = true;
};
// The block's stages as its flag word selects them, then `extra`.
PipelinePlan makePipelinePlan(const QXCMRenderBlock& block, const CSTParams& extra);

// ---- Lane templates ---------------------------------------------------------------------------

template <class F> inline void maxOf(const F& a, const F& b, F& out) { out = a > b ? a : b; }

// Largest channel through the display shoulder (forward) or back (inverse).
template <class F> inline void toneMap(F& r, F& g, F& b, bool inverse) {
    constexpr float k = 0.8f, room = 1.0f - k;
    F m, t;
    maxOf(r, g, t);
    maxOf(t, b, m);
    F mapped;
    if (!inverse) {
        const F over = m - k;
        mapped = k + room * over / (over + room);
    } else {
        F u = (m - k) / room;
        u = u < 0.999f ? u : F{} + 0.999f;
        mapped = k + room * u / (1.0f - u);
    }
    const F scale = m > k ? mapped / m : F{} + 1.0f;
    r = r * scale;
    g = g * scale;
    b = b * scale;
}

template <class F> inline void applyCST(const CSTPlan& p, F& r, F& g, F& b) {
    if (p.identity) return;
    qxcm::primary::decode(p.decode, r);
    qxcm::primary::decode(p.decode, g);
    qxcm::primary::decode(p.decode, b);
    if (p.toneIn) toneMap(r, g, b, true);
    if (p.matrix) {
        const F x = p.m[0] * r + p.m[1] * g + p.m[2] * b;
        const F y = p.m[3] * r + p.m[4] * g + p.m[5] * b;
        const F z = p.m[6] * r + p.m[7] * g + p.m[8] * b;
        r = x, g = y, b = z;
    }
    if (p.toneOut) toneMap(r, g, b, false);
    qxcm::primary::encode(p.encode, r);
    qxcm::primary::encode(p.encode, g);
    qxcm::primary::encode(p.encode, b);
}

// pivot (v / pivot)^exponent on the side `above` (or below) the pivot, v elsewhere;
// `mirror` applies it to |v| with the sign kept (the main contrast).
template <class F> inline void powerAbout(F& v, float pivot, float exponent) {
    F magnitude = v < 0.0f ? -v : v;
    F q = magnitude / pivot;
    qxcm::primary::powInPlace(q, exponent);
    q = q * pivot;
    v = v < 0.0f ? -q : q;
}
template <class F> inline void powerBelow(F& v, float pivot, float exponent) {
    F q = v / pivot;
    qxcm::primary::powInPlace(q, exponent);
    q = q * pivot;
    v = v > 0.0f && v < pivot ? q : v;
}
template <class F> inline void powerAbove(F& v, float pivot, float exponent) {
    F q = v / pivot;
    qxcm::primary::powInPlace(q, exponent);
    q = q * pivot;
    v = v > pivot ? q : v;
}

// Contrast and tone on one value (a channel, or the luminance).
template <class F> inline void contrastAndTone(const GradePlan& p, F& v) {
    if (p.contrast) powerAbout(v, p.pivot, p.contrastExponent);
    if (p.shadowContrast) powerBelow(v, p.shadowPivot, p.shadowExponent);
    if (p.hiContrast) powerAbove(v, p.hiPivot, p.hiExponent);
    if (p.zones) {
        F magnitude = v < 0.0f ? -v : v;
        magnitude = magnitude > 9.5367432e-7f ? magnitude : F{} + 9.5367432e-7f;  // 2^-20
        F e = magnitude * (1.0f / 0.18f);
        qxcm::primary::log2InPlace(e);
        F wh = (e - 2.0f) * -2.0f, ws = (e + 2.0f) * 2.0f;
        qxcm::primary::exp2InPlace(wh);
        qxcm::primary::exp2InPlace(ws);
        wh = 1.0f / (1.0f + wh);
        ws = 1.0f / (1.0f + ws);
        const F wm = 1.0f - wh - ws;
        F gain = p.highlights * wh + p.midtones * wm + p.shadows * ws;
        qxcm::primary::exp2InPlace(gain);
        v = v * gain;
    }
    if (p.level) v = (v * p.liftScale + p.lift) * p.white;
    if (p.toe) powerBelow(v, 0.02f, p.toeExponent);
    if (p.shoulder) powerAbove(v, 1.0f, p.shoulderExponent);
}

template <class F> inline void applyGrade(const GradePlan& p, F& r, F& g, F& b) {
    if (!p.active) return;
    qxcm::primary::decode(p.curve, r);
    qxcm::primary::decode(p.curve, g);
    qxcm::primary::decode(p.curve, b);
    if (p.exposure) {
        r = r * p.exposureGain;
        g = g * p.exposureGain;
        b = b * p.exposureGain;
    }
    if (p.balance) {
        r = r * p.balanceGain[0];
        g = g * p.balanceGain[1];
        b = b * p.balanceGain[2];
    }
    if (p.contrast || p.shadowContrast || p.hiContrast || p.zones || p.level || p.toe || p.shoulder) {
        const F y = p.luminance[0] * r + p.luminance[1] * g + p.luminance[2] * b;
        F cr = r, cg = g, cb = b, fy = y;
        contrastAndTone(p, cr);
        contrastAndTone(p, cg);
        contrastAndTone(p, cb);
        contrastAndTone(p, fy);
        // Ratio-preserving result where the luminance is positive, else per channel.
        const F ratio = y > 1e-10f ? fy / y : F{} + 1.0f;
        const F rr = y > 1e-10f ? r * ratio : cr, rg = y > 1e-10f ? g * ratio : cg, rb = y > 1e-10f ? b * ratio : cb;
        r = cr + (rr - cr) * p.chromaMix;
        g = cg + (rg - cg) * p.chromaMix;
        b = cb + (rb - cb) * p.chromaMix;
    }
    if (p.saturation) {
        const F y = p.luminance[0] * r + p.luminance[1] * g + p.luminance[2] * b;
        r = y + (r - y) * p.saturationAmount;
        g = y + (g - y) * p.saturationAmount;
        b = y + (b - y) * p.saturationAmount;
    }
    qxcm::primary::encode(p.curve, r);
    qxcm::primary::encode(p.curve, g);
    qxcm::primary::encode(p.curve, b);
}

template <class F> inline void applyPipeline(const PipelinePlan& p, F& r, F& g, F& b) {
    if (p.useInput) applyCST(p.input, r, g, b);
    if (p.useGrade) {
        if (p.useBridge) applyCST(p.bridgeIn, r, g, b);
        applyGrade(p.grade, r, g, b);
        if (p.useBridge) applyCST(p.bridgeOut, r, g, b);
    }
    if (p.useOutput) applyCST(p.output, r, g, b);
    applyCST(p.extra, r, g, b);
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
void referencePrimaryGrade(const QXCMRenderBlock& block, const CSTParams& extra, float* rgba);
void referenceColorManagement(const QXCMRenderBlock& block, float mix, float* rgba);
void referenceManagedBasis(const QXCMGradeBlock& grade, float mix, float* rgba);

}  // namespace qx::primary
