// SPDX-License-Identifier: Apache-2.0
// The transfer functions and gamuts of the primary colour-space lists: every scene
// transfer (ids 1-30 and 99), the three display gammas (1001-1003) and every gamut
// (1-28 and 99), as published by the camera makers and the standards.
//
// One implementation serves three callers: the software GPU's row kernels (8 lanes
// of float), the CPU reference models (scalar float: the same operations in the
// same order, so both agree bit for bit) and the colour-management configuration
// (double, where it samples a curve into a table). Curves use the fast log2 / exp2
// of the software GPU for float lanes and the C library for double.
//
// A transfer is encoded here as scene-linear to code value (the camera's OETF) and
// decoded as its inverse. Id 99 (the system's default entry) and 20 ("Linear") are
// the identity; a gamut id 99 means "no gamut change".
//
// Ids whose maker publishes no formula are mapped to the nearest documented curve
// or gamut; the source table (QXPrimaryTransferSource / QXPrimaryGamutSource)
// names each one "approximation of <id>".
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

#include "colorsync/CGColorMath.h"
#include "metal/MTLFastMath.h"

namespace qxcm::primary {

// ---- Lane arithmetic ----------------------------------------------------------------------
// F is float, double or an 8-wide float vector; every helper works in place.

using f32x8 = mtl::fast::f32x8;

template <class F> struct ScalarOf {
    using type = float;
};
template <> struct ScalarOf<double> {
    using type = double;
};

inline void log2InPlace(float& x) { x = mtl::fast::log2(x); }
inline void log2InPlace(double& x) { x = std::log2(x); }
inline void log2InPlace(f32x8& x) { mtl::fast::log2(x, x); }
inline void exp2InPlace(float& x) { x = mtl::fast::exp2(x); }
inline void exp2InPlace(double& x) { x = std::exp2(x); }
inline void exp2InPlace(f32x8& x) { mtl::fast::exp2(x, x); }
// x^y for x >= 0 (or NaN) as exp2(y log2 x): single precision for float lanes.
// log2 of a float is within an ulp or two of its value and exp2 within a few,
// so for |y log2 x| up to 16 the result keeps about 1e-6 relative, at a third
// of powf's cost here; 0 and infinity come out as pow gives them for y > 0.
inline void powPositiveInPlace(double& x, double y) { x = std::pow(x, y); }
template <class F, class S> inline void powPositiveInPlace(F& x, S y) {
    log2InPlace(x);
    x = x * y;
    exp2InPlace(x);
}

// Correctly rounded (sqrt) or one library call per lane (cbrt): the same bits lane
// by lane as the scalar call.
inline void sqrtInPlace(float& x) { x = std::sqrt(x); }
inline void sqrtInPlace(double& x) { x = std::sqrt(x); }
inline void sqrtInPlace(f32x8& x) {
    for (int i = 0; i < 8; ++i) x[i] = std::sqrt(x[i]);
}
inline void cbrtInPlace(float& x) { x = std::cbrt(x); }
inline void cbrtInPlace(double& x) { x = std::cbrt(x); }
inline void cbrtInPlace(f32x8& x) {
    for (int i = 0; i < 8; ++i) x[i] = std::cbrt(x[i]);
}

// ---- Curves -------------------------------------------------------------------------------

enum class CurveKind : std::int32_t {
    Identity,   // Linear, and the default entry 99
    LogCamera,  // k log2(linSlope x + linOffset) + logOffset from linBreak up, else linearSlope x + linearOffset
    Canon,      // mirrored logs about a linear middle (Canon Log, Log 2, Log 3)
    NLog,       // cube root below the cut, natural log above (Nikon)
    AppleLog,   // square law below the cut, log above (Apple)
    Gamma,      // display power law, mirrored for negative values
};

// One curve's constants in the precision S of the lanes that use it. Fields are
// read by kind; unused ones are zero.
template <class S> struct Curve {
    CurveKind kind = CurveKind::Identity;
    // LogCamera and AppleLog (k multiplies log2; logBreak is the code value at linBreak).
    S k{}, linSlope{}, linOffset{}, logOffset{}, linBreak{}, linearSlope{}, linearOffset{}, logBreak{};
    // Canon: y = hiOffset + k log2(s x + 1) above cut, loOffset - k log2(1 - s x) below -cut,
    // linearSlope x + linearOffset between; codeHi / codeLo are the codes at +cut / -cut.
    S s{}, cut{}, hiOffset{}, loOffset{}, codeHi{}, codeLo{};
    // NLog: a cbrt(x + b) below cut, c ln x + d above (c already divided by log2 e).
    // Gamma: exponent in `s`.
    S a{}, b{}, c{}, d{};

    template <class T> Curve<T> as() const {
        Curve<T> r;
        r.kind = kind;
        r.k = T(k), r.linSlope = T(linSlope), r.linOffset = T(linOffset), r.logOffset = T(logOffset);
        r.linBreak = T(linBreak), r.linearSlope = T(linearSlope), r.linearOffset = T(linearOffset), r.logBreak = T(logBreak);
        r.s = T(s), r.cut = T(cut), r.hiOffset = T(hiOffset), r.loOffset = T(loOffset), r.codeHi = T(codeHi), r.codeLo = T(codeLo);
        r.a = T(a), r.b = T(b), r.c = T(c), r.d = T(d);
        return r;
    }
};

// Scene-linear to code value.
template <class F, class S> inline void encode(const Curve<S>& p, F& x) {
    switch (p.kind) {
    case CurveKind::Identity: return;
    case CurveKind::LogCamera: {
        F t = x * p.linSlope + p.linOffset;
        log2InPlace(t);
        const F logValue = t * p.k + p.logOffset;
        const F linearValue = x * p.linearSlope + p.linearOffset;
        x = x >= p.linBreak ? logValue : linearValue;
        return;
    }
    case CurveKind::Canon: {
        F hi = x * p.s + S(1);
        log2InPlace(hi);
        hi = hi * p.k + p.hiOffset;
        F lo = S(1) - x * p.s;
        log2InPlace(lo);
        lo = p.loOffset - lo * p.k;
        const F mid = x * p.linearSlope + p.linearOffset;
        x = x > p.cut ? hi : (x < -p.cut ? lo : mid);
        return;
    }
    case CurveKind::NLog: {
        F low = x + p.b;
        const F magnitude = low < S(0) ? -low : low;
        F root = magnitude;
        cbrtInPlace(root);
        root = (low < S(0) ? -root : root) * p.a;
        F high = x;
        log2InPlace(high);
        high = high * p.c + p.d;
        x = x < p.cut ? root : high;
        return;
    }
    case CurveKind::AppleLog: {
        F t = x + p.linOffset;
        log2InPlace(t);
        const F logValue = t * p.k + p.logOffset;
        const F r = x - p.a;
        const F square = r * r * p.c;
        x = x >= p.linBreak ? logValue : (x >= p.a ? square : x - x);
        return;
    }
    case CurveKind::Gamma: {
        F magnitude = x < S(0) ? -x : x;
        powPositiveInPlace(magnitude, S(1) / p.s);
        x = x < S(0) ? -magnitude : magnitude;
        return;
    }
    }
}

// Code value to scene-linear: the exact inverse of encode() within each segment.
template <class F, class S> inline void decode(const Curve<S>& p, F& x) {
    switch (p.kind) {
    case CurveKind::Identity: return;
    case CurveKind::LogCamera: {
        F t = (x - p.logOffset) / p.k;
        exp2InPlace(t);
        const F logValue = (t - p.linOffset) / p.linSlope;
        const F linearValue = (x - p.linearOffset) / p.linearSlope;
        x = x >= p.logBreak ? logValue : linearValue;
        return;
    }
    case CurveKind::Canon: {
        F hi = (x - p.hiOffset) / p.k;
        exp2InPlace(hi);
        hi = (hi - S(1)) / p.s;
        F lo = (p.loOffset - x) / p.k;
        exp2InPlace(lo);
        lo = (S(1) - lo) / p.s;
        const F mid = (x - p.linearOffset) / p.linearSlope;
        x = x > p.codeHi ? hi : (x < p.codeLo ? lo : mid);
        return;
    }
    case CurveKind::NLog: {
        const F q = x / p.a;
        const F cube = q * q * q - p.b;
        F high = (x - p.d) / p.c;
        exp2InPlace(high);
        x = x < p.logBreak ? cube : high;
        return;
    }
    case CurveKind::AppleLog: {
        F t = (x - p.logOffset) / p.k;
        exp2InPlace(t);
        const F logValue = t - p.linOffset;
        const F positive = x > S(0) ? x : x - x;
        F root = positive / p.c;
        sqrtInPlace(root);
        root = root + p.a;
        x = x >= p.logBreak ? logValue : (x >= S(0) ? root : (x - x) + p.a);
        return;
    }
    case CurveKind::Gamma: {
        F magnitude = x < S(0) ? -x : x;
        powPositiveInPlace(magnitude, p.s);
        x = x < S(0) ? -magnitude : magnitude;
        return;
    }
    }
}

// ---- Ids ----------------------------------------------------------------------------------

inline constexpr std::int32_t kDefaultID = 99;      // the system's own default entry: pass-through
inline constexpr std::int32_t kLinearTransfer = 20;  // "Linear"

// True for every id of the transfer lists (scene spaces and display gammas).
bool isTransferID(std::int32_t id) noexcept;
// True for every id of the gamut list.
bool isGamutID(std::int32_t id) noexcept;

// The curve of a transfer id in double precision; ids outside the lists are the
// identity. A curve without a formula of its own is that of the id it approximates.
const Curve<double>& transferCurve(std::int32_t id) noexcept;

// Where each id's maths comes from: "published: <document>" or "approximation of
// <id>" (the id whose published curve or gamut stands in), "pass-through" for 99 and
// "identity" for Linear; empty for ids outside the lists.
std::string transferSource(std::int32_t id);
std::string gamutSource(std::int32_t id);
// The id whose curve or gamut an id uses: itself, or the id it approximates.
std::int32_t transferStandIn(std::int32_t id) noexcept;
std::int32_t gamutStandIn(std::int32_t id) noexcept;

// Chromaticities and white of a gamut id (after the stand-in rule); false for 99 and
// ids outside the list.
bool gamutPrimaries(std::int32_t id, cg::Primaries& primaries, cg::Chromaticity& white) noexcept;

// RGB of a gamut to CIE XYZ with a D65 white: SMPTE RP 177 from the chromaticities,
// then Bradford from the gamut's white to D65 when it differs. Identity for 99 and
// unknown ids.
const cg::Matrix3& gamutToXYZD65(std::int32_t id) noexcept;

// RGB of one gamut to RGB of another through XYZ (D65); the identity when either is
// 99 (or unknown) or both are the same gamut after the stand-in rule.
cg::Matrix3 gamutConversion(std::int32_t from, std::int32_t to) noexcept;
bool gamutConversionIsIdentity(std::int32_t from, std::int32_t to) noexcept;

// The published curve constants that the colour-management configuration also
// builds its OpenColorIO transforms from (the decode direction of a LogCamera
// transform), so that each curve has one set of constants in the project.
struct LogCameraConstants {
    double base, logSideSlope, logSideOffset, linSideSlope, linSideOffset, linSideBreak, linearSlope;
};
const LogCameraConstants& arriLogC4Constants() noexcept;
const LogCameraConstants& blackmagicFilmGen5Constants() noexcept;
const LogCameraConstants& davinciIntermediateConstants() noexcept;

}  // namespace qxcm::primary
