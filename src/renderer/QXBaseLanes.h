// SPDX-License-Identifier: Apache-2.0
// The lane maths of the base stages: log2, exp2, powers, roots, the display
// decoding and encoding and OKLab, as templates on F = float or an 8-wide float
// vector (mtl::fast::f32x8) that give the same bits on either, and double lanes
// for the plans. In: lane values; out: lane values, in place or through `out`
// (8-wide values never return by value). Used by the stage templates
// (QXBaseStages.h) and the plans made from the uniforms (QXBaseStagePlans.h).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "metal/MTLFastMath.h"

namespace qx::base {

using f32x8 = mtl::fast::f32x8;

// ---- Lane helpers --------------------------------------------------------------------------

// 8-wide values never return by value (their ABI differs with and without AVX):
// helpers work in place or write through `out`.
template <class F> inline void clamp01(F& x) {
    const F a = x > 0.0f ? x : F{};
    x = a < 1.0f ? a : F{} + 1.0f;
}
template <class F> inline void clamped01(const F& x, F& out) {
    out = x;
    clamp01(out);
}
// log2 and exp2 at the precision the stages need, lane templates giving the
// same bits scalar and 8-wide (double lanes, used only by plans, call the C
// library). They drop what a general log2/exp2 must handle and the stages never
// need, and stop the series where half precision cannot see the rest:
//   stageLog2(x), x >= 0, +inf or NaN (callers pass magnitudes): x = m 2^e with m in [sqrt(1/2), sqrt(2)),
//     s = (m - 1) / (m + 1), log2 m = 2 / ln 2 (s + s^3/3 + s^5/5 + s^7/7)
//     (the series in s^2 summed as two pairs, Estrin's scheme);
//     remainder below 4e-8 (|s| <= 0.1716). 0 gives -inf, +inf and NaN pass
//     through.
//   stageExp2(x): n = round(x) held to -127..128, t = (x - n) ln 2,
//     2^t = 1 + t + t^2/2 + ... + t^5/120 (remainder below 2.5e-6 relative;
//     summed in pairs of terms, Estrin's scheme),
//     times 2^n; results below 2^-126.5 are 0 (no subnormals: far below any
//     code value a stage keeps), from 2^127.5 on +inf; NaN passes through.
//   stageCbrt(v): the mirrored cube root, sign(v) |v|^(1/3), through the
//     inverse root y = x^(-1/3) of x = |v| with no division and no log: a seed
//     from the bit pattern, bits(y) = K - bits(x) / 3 (relative error below
//     3.5 %), then three Newton steps y <- y (4/3 - (x/3) y^3), each of which
//     takes an error e to about 2 e^2 (below 1e-9 after the third), and
//     x^(1/3) = x y^2: within 5e-7 of the true root for every float, subnormals
//     (scaled by 2^24 first, the root by 2^-8 after) included. 0 stays 0 (-0
//     gives +0), infinities and NaN pass through.
//   toLinear(v), toCode(v): the display decoding sign(v) |v|^2.4 and its
//     encoding sign(v) |v|^(5/12) from roots alone, without log2 and exp2.
//     Decoding: |v|^2.4 = (x y)^3 with y = x^(-1/5) of x = |v|, found as the
//     cube root's inverse root is (seed bits(y) = K5 - bits(x) / 5, relative
//     error below 3.2 %; three Newton steps y <- y (6/5 - (x/5) y^5), each
//     taking an error e to about 3 e^2): within 8e-7 of the true power; inputs
//     below 2^-52.5 (the floor is the float just above it), whose power is
//     below float's normal range, give 0. Encoding: |v|^(5/12) = c c^(1/4)
//     with c the cube root above and c^(1/4) two correctly rounded square
//     roots: within 7e-7. Both are more than five times closer than the power
//     through log2 and exp2, in fewer steps. 0 gives +0, infinities pass
//     through, NaN stays NaN.
// Their constants, one struct per lane type with the same values: the scalar
// one a compile-time constant, the 8-wide one defined out of line as full
// vectors, so that a kernel reads each as a memory operand instead of
// broadcasting it into a register first (the fused stages run out of registers,
// and every broadcast was an instruction of its own).
template <class F, class I> struct StagePowConstants {
    F subnormal, subnormalScale, one, log2c7, log2c5, log2c3, log2c1, minusInf;
    F low, high, roundShift, ln2, exp2c5, exp2c4, exp2c3, exp2c2;
    F minusThird, fourThirds, cbrtScale, cbrtUnscale, minusFifth, sixFifths, decodeFloor, infinity;
    I lowMantissaBits, exponentField, subnormalShift, bias, magnitude, cbrtSeed, fifthRootSeed;
};
using StagePowConstants1 = StagePowConstants<float, std::int32_t>;
using StagePowConstants8 = StagePowConstants<f32x8, mtl::fast::i32x8>;
inline constexpr StagePowConstants1 kStagePow1 = {
    .subnormal = 1.17549435e-38f,   // the smallest normal float
    .subnormalScale = 8388608.0f,  // 2^23
    .one = 1.0f,
    .log2c7 = 0.412198583f,  // 2 / (7 ln 2)
    .log2c5 = 0.577078016f,  // 2 / (5 ln 2)
    .log2c3 = 0.961796694f,  // 2 / (3 ln 2)
    .log2c1 = 2.88539008f,   // 2 / ln 2
    .minusInf = -__builtin_inff(),
    .low = -127.0f,
    .high = 128.0f,
    .roundShift = 12582912.0f,  // 1.5 x 2^23
    .ln2 = 0.693147181f,
    .exp2c5 = 8.33333333e-3f,  // 1 / 5!
    .exp2c4 = 4.16666667e-2f,  // 1 / 4!
    .exp2c3 = 0.166666667f,    // 1 / 3!
    .exp2c2 = 0.5f,            // 1 / 2!
    .minusThird = -1.0f / 3.0f,
    .fourThirds = 4.0f / 3.0f,
    .cbrtScale = 16777216.0f,  // 2^24
    .cbrtUnscale = 0.00390625f,  // 2^-8
    .minusFifth = -0.2f,
    .sixFifths = 1.2f,
    .decodeFloor = 1.57009256e-16f,  // the float just above 2^-52.5
    .infinity = __builtin_inff(),
    .lowMantissaBits = 0x3f3504f4,   // the float just above sqrt(1/2)
    .exponentField = std::int32_t(0xff800000u),
    .subnormalShift = 23,
    .bias = 127,
    .magnitude = 0x7fffffff,
    .cbrtSeed = 0x54a232a0,
    .fifthRootSeed = 0x4c2bac71,
};
extern const StagePowConstants8 kStagePow8;  // kStagePow1's values in every lane
template <class F> struct StageLanes {
    using I = mtl::fast::i32x8;
    // Each use reads its constants afresh as memory operands: the address is
    // hidden from the compiler, which would otherwise load every constant into
    // a register once for a whole stage and then spill it to the stack.
    static const StagePowConstants8& k() {
        const StagePowConstants8* constants = &kStagePow8;
        asm("" : "+r"(constants));
        return *constants;
    }
};
template <> struct StageLanes<float> {
    using I = std::int32_t;
    static constexpr const StagePowConstants1& k() { return kStagePow1; }
};
inline void stageLog2(double& x) { x = std::log2(x); }
inline void stageExp2(double& x) { x = std::exp2(x); }
// Integer lanes that wrap: the arithmetic goes through unsigned lanes (signed
// overflow is undefined, for a vector's lanes as for a scalar). Written through
// `out`, as the 8-wide helpers are.
template <class I> struct UnsignedLanes {
    using type = std::uint32_t;
};
template <> struct UnsignedLanes<mtl::fast::i32x8> {
    typedef unsigned type __attribute__((vector_size(32)));
};
template <class I> inline void wrapSub(const I& a, const I& b, I& out) {
    using U = typename UnsignedLanes<I>::type;
    out = I(U(a) - U(b));
}
template <class I> inline void wrapAddShift23(const I& a, const I& b, I& out) {
    using U = typename UnsignedLanes<I>::type;
    out = I((U(a) + U(b)) << 23);
}
// The finite steps of stageLog2 on x = m 2^e, into `out`. With `Subnormals`,
// subnormal lanes are scaled into the normal range first; without, 0 and
// subnormals give values in [-127, -126), and normal lanes the same bits.
// +inf, NaN and negative lanes give values of no meaning.
template <bool Subnormals, class F> inline void stageLog2Steps(const F& x, F& out) {
    using I = typename StageLanes<F>::I;
    const auto& k = StageLanes<F>::k();
    I bits;
    [[maybe_unused]] I shift{};
    if constexpr (Subnormals) {
        const auto subnormal = x < k.subnormal;
        bits = __builtin_bit_cast(I, subnormal ? x * k.subnormalScale : x);
        shift = subnormal ? k.subnormalShift : I{};  // the scale's 23 binades
    } else {
        bits = __builtin_bit_cast(I, x);
    }
    // m in (sqrt(1/2), sqrt(2)) and e from one subtraction: the bits less those
    // of the float just above sqrt(1/2) hold e in their exponent field (a
    // mantissa below that float's borrows one from it, and m then starts at 1),
    // and taking that field off the bits leaves m. x > 0: no sign bit above the
    // exponent.
    I above, mBits;
    wrapSub(bits, k.lowMantissaBits, above);
    I e = above >> 23;
    if constexpr (Subnormals) e = e - shift;
    wrapSub(bits, I(above & k.exponentField), mBits);
    const F m = __builtin_bit_cast(F, mBits);
    const F s = (m - k.one) / (m + k.one), s2 = s * s, s4 = s2 * s2;
    // The two halves side by side, then joined: a shorter chain than term after term.
    const F p57 = s2 * k.log2c7 + k.log2c5;  // 2 / (7 ln 2), 2 / (5 ln 2)
    const F p13 = s2 * k.log2c3 + k.log2c1;  // 2 / (3 ln 2), 2 / ln 2
    const F p = p13 + s4 * p57;
    F ef;
    if constexpr (std::is_same_v<F, float>) ef = float(e);
    else ef = __builtin_convertvector(e, F);
    out = ef + s * p;
}
// log2 x for x > 0 and +inf (the finite steps of stageLog2 with its pass-through
// of +inf and NaN); 0 and negative lanes give values of no meaning, for callers
// that keep only the lanes above 0.
template <class F> inline void stageLog2Positive(F& x) {
    F r;
    stageLog2Steps<true>(x, r);
    x = x - x == F{} ? r : x;  // +inf and NaN pass through
}
// log2 x for a normal x > 0 (the same bits as stageLog2Positive), for callers
// that keep only lanes whose log2 is far above -126: 0 and subnormals give
// values in [-127, -126), +inf and NaN give NaN (x - x is +0 for every finite x,
// and the sum is never -0, so a finite lane keeps its bits).
template <class F> inline void stageLog2Normal(F& x) {
    F r;
    stageLog2Steps<false>(x, r);
    x = r + (x - x);
}
template <class F> inline void stageLog2(F& x) {
    const F zero = F{};
    F finite = x;
    stageLog2Positive(finite);
    x = x == zero ? StageLanes<F>::k().minusInf : finite;
}
// 2^x for x not NaN: stageExp2 without its pass-through of NaN. A NaN lane is
// held to the top of the range and gives +inf.
template <class F> inline void stageExp2Ordered(const F& x, F& out) {
    using I = typename StageLanes<F>::I;
    const auto& k = StageLanes<F>::k();
    const F hi = x < k.high ? x : k.high;  // NaN: high
    const F c = hi > k.low ? hi : k.low;
    const F shifted = c + k.roundShift;  // round to nearest even, |c| <= 128
    const F n = shifted - k.roundShift;
    const F t = (c - n) * k.ln2, t2 = t * t;
    // (1 + t) + t^2 ((1/2! + t/3!) + t^2 (1/4! + t/5!)): the pairs side by side.
    const F p01 = t + k.one, p23 = t * k.exp2c3 + k.exp2c2, p45 = t * k.exp2c5 + k.exp2c4;
    const F p = p01 + t2 * (p23 + t2 * p45);
    // 2^n for n in -127..128 is one bit pattern, (n + 127) << 23: 0 at -127,
    // infinity at 128. The rounding sum's bits are those of 1.5 x 2^23 plus n
    // (its last place is 1 there), and 1.5 x 2^23's bits shifted by 23 leave
    // nothing in 32 bits: its bits serve as n without a conversion.
    I scale;
    wrapAddShift23(__builtin_bit_cast(I, shifted), k.bias, scale);
    out = p * __builtin_bit_cast(F, scale);
}
template <class F> inline void stageExp2(F& x) {
    F r;
    stageExp2Ordered(x, r);
    x = x != x ? x : r;
}

// y = x^(-1/N) (N = 3 or 5) for a normal x > 0: a seed from the bit pattern,
// bits(y) = K - bits(x) / N, then three Newton steps y <- y ((N+1)/N - (x/N) y^N).
// Both differences are taken as sums with the subtrahend's negation, formed
// from -1/N (a product's rounding is symmetric, so every negated value is
// exactly the negation; a - b is a + (-b), and the sum commutes): the
// constants K and (N+1)/N then serve as memory operands, not operands that
// must be loaded into a register first. The same bits as the differences.
template <int N, class F> inline void inverseRoot(const F& x, F& y) {
    static_assert(N == 3 || N == 5);
    using I = typename StageLanes<F>::I;
    const auto& k = StageLanes<F>::k();
    const F& minusOverN = N == 3 ? k.minusThird : k.minusFifth;
    // bits / N through float: the seed needs no more than float's 24 bits
    // (truncated toward zero, so the negated quotient truncates to the negated seed).
    F scaled;
    if constexpr (std::is_same_v<F, float>) scaled = float(__builtin_bit_cast(I, x));
    else scaled = __builtin_convertvector(__builtin_bit_cast(I, x), F);
    scaled = scaled * minusOverN;
    I minusSeed;
    if constexpr (std::is_same_v<F, float>) minusSeed = I(scaled);
    else minusSeed = __builtin_convertvector(scaled, I);
    y = __builtin_bit_cast(F, minusSeed + (N == 3 ? k.cbrtSeed : k.fifthRootSeed));
    const F minusXn = x * minusOverN;
    for (int step = 0; step < 3; ++step) {
        if constexpr (N == 3) {
            const F minusCube = (minusXn * y) * (y * y);
            y = y * (minusCube + k.fourThirds);
        } else {
            const F y2 = y * y;
            const F minusPower = (minusXn * y) * (y2 * y2);
            y = y * (minusPower + k.sixFifths);
        }
    }
}

// The cube root of a magnitude x (x >= 0, +inf or NaN) into r: stageCbrt before
// its sign is put back.
template <class F> inline void cbrtOfMagnitude(const F& x, F& r) {
    using I = typename StageLanes<F>::I;
    const auto& k = StageLanes<F>::k();
    const I subnormal = x < k.subnormal;
    const F xs = subnormal ? x * k.cbrtScale : x;
    F y;
    inverseRoot<3>(xs, y);
    r = (xs * y) * y;
    r = subnormal ? r * k.cbrtUnscale : r;
    r = x < k.infinity ? r : x;  // infinities and NaN pass through (x is a magnitude)
}
template <class F> inline void stageCbrt(F& v) {
    using I = typename StageLanes<F>::I;
    const F x = __builtin_bit_cast(F, __builtin_bit_cast(I, v) & StageLanes<F>::k().magnitude);
    F r;
    cbrtOfMagnitude(x, r);
    v = v < 0.0f ? -r : r;
}

// The correctly rounded square root, lane by lane (the same bits as std::sqrt).
// The stage kernels' files build without errno for maths calls, where the
// compiler makes the lane loop the packed instruction of the target: one for
// all eight lanes with AVX, two halves without. Elsewhere the loop would keep a
// call per lane for errno, so it is written as the two four-lane halves (which
// stay two even with AVX, and cost the halves' shuffles besides).
inline void stageSqrt(float& x) { x = std::sqrt(x); }
inline void stageSqrt(f32x8& x) {
#if defined(__SSE__) && !defined(__NO_MATH_ERRNO__)
    typedef float f32x4 __attribute__((vector_size(16)));
    const f32x4 lo = __builtin_ia32_sqrtps(__builtin_shufflevector(x, x, 0, 1, 2, 3));
    const f32x4 hi = __builtin_ia32_sqrtps(__builtin_shufflevector(x, x, 4, 5, 6, 7));
    x = __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7);
#else
    for (int i = 0; i < 8; ++i) x[i] = std::sqrt(x[i]);
#endif
}

// m^e for m >= 0 as 2^(e log2 m) at stage precision (0 gives 0 for e > 0,
// infinity infinity, NaN stays NaN). The stages' powers are encodings and gammas
// of code values whose exponent stays within +-50, where the relative error stays
// below 2e-4, well inside half precision's step.
template <class F> inline void powNonNegative(F& m, float e) {
    stageLog2(m);
    m = m * e;
    stageExp2(m);
}
// m^e (e > 0 finite) where only lanes with m > 0 are kept, +inf included: the
// same bits there as powNonNegative, without its steps for 0 and NaN (a
// positive m never meets them: its log2 is finite or +inf, and so is the
// product). +inf takes no select of its own: its log2 is made NaN (the finite
// steps plus inf - inf; a finite m adds +0 to a sum that is never -0, keeping
// its bits), which stageExp2Ordered turns into +inf, the power of +inf. Other
// lanes give values of no meaning.
template <class F, class E> inline void powPositive(F& m, const E& e) {
    F l;
    stageLog2Steps<true>(m, l);
    l = (l + (m - m)) * e;
    stageExp2Ordered(l, m);
}
// sign(v) |v|^e (0 stays 0).
template <class F> inline void signedPow(F& v, float e) {
    F m = v < 0.0f ? -v : v;
    powNonNegative(m, e);
    v = v < 0.0f ? -m : m;
}
// Plans (double lanes) keep the power 1/3 through the C library.
inline void stageCbrt(double& v) { signedPow(v, 1.0f / 3.0f); }
// Hermite smoothstep of x between e0 and e1 (e0 < e1): 0 below, 1 above.
template <class F> inline void smoothstep(const F& x, float e0, float e1, F& out) {
    F t = (x - e0) * (1.0f / (e1 - e0));
    clamp01(t);
    out = t * t * (3.0f - 2.0f * t);
}

inline constexpr float kDisplayGamma = 2.4f;
// The display decoding and encoding (described with the stage powers above).
template <class F> inline void toLinear(F& v) {
    using I = typename StageLanes<F>::I;
    const auto& k = StageLanes<F>::k();
    const F x = __builtin_bit_cast(F, __builtin_bit_cast(I, v) & k.magnitude);
    F y;
    inverseRoot<5>(x, y);
    const F q = x * y;  // x^(4/5)
    F r = (q * q) * q;
    r = x < k.decodeFloor ? F{} : r;
    r = x < k.infinity ? r : x;  // infinities and NaN pass through (x is a magnitude)
    v = v < 0.0f ? -r : r;
}
// toCode takes c c^(1/4) on the magnitude and puts the sign back after: the
// same bits as the signed root times its magnitude's fourth root (a product's
// rounding is symmetric), without taking that magnitude again.
template <class F> inline void toCode(F& v) {
    using I = typename StageLanes<F>::I;
    const F x = __builtin_bit_cast(F, __builtin_bit_cast(I, v) & StageLanes<F>::k().magnitude);
    F c;
    cbrtOfMagnitude(x, c);
    F quarter = c;
    stageSqrt(quarter);
    stageSqrt(quarter);
    const F m = c * quarter;
    v = v < 0.0f ? -m : m;
}

// The host's linear light and the stages' code values: the pass takes the host's
// values into codes with toCode before its colour stages and back with toLinear
// after them, the exact inverse of the decoding the stages use for light, so that
// exposure, contrast's pivot and saturation act on the host's light as their
// names say.
template <class F> inline void lightToCodes(F& r, F& g, F& b) { toCode(r), toCode(g), toCode(b); }
template <class F> inline void codesToLight(F& r, F& g, F& b) { toLinear(r), toLinear(g), toLinear(b); }
// The camera input LUT reads the file's own code values, which the host made
// linear with the sRGB curve (as the managed carrier reads them): sign(v) times
// 12.92 |v| up to 0.0031308, else 1.055 |v|^(1/2.4) - 0.055; infinities and NaN
// pass through. Its output is display code values like every later stage's.
template <class F> inline void toSRGBCode(F& v) {
    using I = typename StageLanes<F>::I;
    const auto& k = StageLanes<F>::k();
    const F x = __builtin_bit_cast(F, __builtin_bit_cast(I, v) & k.magnitude);
    F c = x;
    toCode(c);
    c = 1.055f * c - 0.055f;
    c = x <= 0.0031308f ? 12.92f * x : c;
    c = x < k.infinity ? c : x;
    v = v < 0.0f ? -c : c;
}

// Rec.709 luminance weights of the working primaries.
template <class F> inline void luma(const F& r, const F& g, const F& b, F& out) {
    out = 0.2126f * r + 0.7152f * g + 0.0722f * b;
}

// OKLab from linear Rec.709 and back (the colour tables' perceptual space), with
// the published matrices; the cube root is mirrored (stageCbrt). Their weights
// are held as the stage powers' constants are (a full vector each on the 8-wide
// side, read as memory operands), rows first: linear to LMS, cube-rooted LMS to
// Lab, Lab's a and b to cube-rooted LMS (L's weight is 1), LMS to linear. A term
// written with a minus keeps its weight's magnitude here; a row's first weight
// keeps its sign.
template <class F> struct OKLabConstants {
    F toLMS[9], toLab[9], fromLab[6], toLinear[9];
};
inline constexpr OKLabConstants<float> kOKLab1 = {
    {0.4122214708f, 0.5363325363f, 0.0514459929f, 0.2119034982f, 0.6806995451f, 0.1073969566f, 0.0883024619f,
     0.2817188376f, 0.6299787005f},
    {0.2104542553f, 0.7936177850f, 0.0040720468f, 1.9779984951f, 2.4285922050f, 0.4505937099f, 0.0259040371f,
     0.7827717662f, 0.8086757660f},
    {0.3963377774f, 0.2158037573f, 0.1055613458f, 0.0638541728f, 0.0894841775f, 1.2914855480f},
    {4.0767416621f, 3.3077115913f, 0.2309699292f, -1.2684380046f, 2.6097574011f, 0.3413193965f, -0.0041960863f,
     0.7034186147f, 1.7076147010f}};
extern const OKLabConstants<f32x8> kOKLab8;  // kOKLab1's values in every lane
// The weights for lane type F: the floats for scalar lanes (float, and the plans' double).
template <class F> inline decltype(auto) okLabConstants() {
    if constexpr (std::is_same_v<F, f32x8>) {
        const OKLabConstants<f32x8>* constants = &kOKLab8;
        asm("" : "+r"(constants));  // see StageLanes::k
        return static_cast<const OKLabConstants<f32x8>&>(*constants);
    } else {
        return static_cast<const OKLabConstants<float>&>(kOKLab1);
    }
}
// linearToOKLab in its three steps, for callers that take the roots of several
// colours side by side: the cone responses, their cube roots, Lab.
template <class F> inline void linearToLMS(const F& r, const F& g, const F& b, F (&lms)[3]) {
    const auto& k = okLabConstants<F>().toLMS;
    lms[0] = k[0] * r + k[1] * g + k[2] * b;
    lms[1] = k[3] * r + k[4] * g + k[5] * b;
    lms[2] = k[6] * r + k[7] * g + k[8] * b;
}
template <class F> inline void rootsToOKLab(const F (&lms)[3], F& r, F& g, F& b) {
    const auto& w = okLabConstants<F>().toLab;
    r = w[0] * lms[0] + w[1] * lms[1] - w[2] * lms[2];
    g = w[3] * lms[0] - w[4] * lms[1] + w[5] * lms[2];
    b = w[6] * lms[0] + w[7] * lms[1] - w[8] * lms[2];
}
template <class F> inline void linearToOKLab(F& r, F& g, F& b) {
    F lms[3];
    linearToLMS(r, g, b, lms);
    for (F& c : lms) stageCbrt(c);
    rootsToOKLab(lms, r, g, b);
}
template <class F> inline void okLabToLinear(F& L, F& a, F& bb) {
    const auto& k = okLabConstants<F>().fromLab;
    F l = L + k[0] * a + k[1] * bb;
    F m = L - k[2] * a - k[3] * bb;
    F s = L - k[4] * a - k[5] * bb;
    l = l * l * l;
    m = m * m * m;
    s = s * s * s;
    const auto& w = okLabConstants<F>().toLinear;
    L = w[0] * l - w[1] * m + w[2] * s;
    a = w[3] * l + w[4] * m - w[5] * s;
    bb = w[6] * l - w[7] * m + w[8] * s;
}

}  // namespace qx::base
