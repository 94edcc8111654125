// SPDX-License-Identifier: Apache-2.0
// The maths of the base stages that the fused base pass applies: tone (exposure,
// contrast, highlights, shadows, whites, blacks), curves, levels, balance,
// saturation and vibrance, black-and-white, the local-contrast stages (texture,
// clarity, dehaze), skin protection and the whites statistic.
//
// Every stage is a plan (made once per pass from the uniforms, with a `neutral`
// flag so that the pass skips the stage and its output is the input bit for bit)
// and a lane template on F = float or an 8-wide float vector. Row kernels call the
// templates on 8 pixels at a time; the CPU reference calls them on scalar floats.
// The two run the same IEEE operations in the same order (contraction is off and
// the fast-math header gives lane-exact log2, exp2 and pow), so they agree bit
// for bit.
//
// A row kernel holds a block as rows::Pixels8 and calls applyStages (or one
// stage's template) on its r, g and b registers; the block's alpha is never
// touched. The spatial stages read the original reference (the prepared input of
// the first segment), never the segment's own input, so a render split into
// segments by tool layers matches the whole render.
//
// Values between the stages are in the grade's working encoding (display-referred
// code values, about 0 to 1 with headroom kept); stages that need light decode
// them with a mirrored 2.4 power, the display encoding the input transforms
// produce, and encode again at their end.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "colormanagement/QXPrimarySpaces.h"
#include "effect/QXUniforms.h"
#include "renderer/QXBasePass.h"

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
    F third, fourThirds, cbrtScale, cbrtUnscale, fifth, sixFifths, decodeFloor;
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
    .third = 1.0f / 3.0f,
    .fourThirds = 4.0f / 3.0f,
    .cbrtScale = 16777216.0f,  // 2^24
    .cbrtUnscale = 0.00390625f,  // 2^-8
    .fifth = 0.2f,
    .sixFifths = 1.2f,
    .decodeFloor = 1.57009256e-16f,  // the float just above 2^-52.5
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
template <int N, class F> inline void inverseRoot(const F& x, F& y) {
    static_assert(N == 3 || N == 5);
    using I = typename StageLanes<F>::I;
    const auto& k = StageLanes<F>::k();
    const F& overN = N == 3 ? k.third : k.fifth;
    // bits / N through float: the seed needs no more than float's 24 bits.
    F scaled;
    if constexpr (std::is_same_v<F, float>) scaled = float(__builtin_bit_cast(I, x));
    else scaled = __builtin_convertvector(__builtin_bit_cast(I, x), F);
    scaled = scaled * overN;
    I seed;
    if constexpr (std::is_same_v<F, float>) seed = I(scaled);
    else seed = __builtin_convertvector(scaled, I);
    y = __builtin_bit_cast(F, (N == 3 ? k.cbrtSeed : k.fifthRootSeed) - seed);
    const F xn = x * overN;
    for (int step = 0; step < 3; ++step) {
        if constexpr (N == 3) {
            const F cube = (xn * y) * (y * y);
            y = y * (k.fourThirds - cube);
        } else {
            const F y2 = y * y;
            const F fifth = (xn * y) * (y2 * y2);
            y = y * (k.sixFifths - fifth);
        }
    }
}

template <class F> inline void stageCbrt(F& v) {
    using I = typename StageLanes<F>::I;
    const auto& k = StageLanes<F>::k();
    const F x = __builtin_bit_cast(F, __builtin_bit_cast(I, v) & k.magnitude);
    const I subnormal = x < k.subnormal;
    const F xs = subnormal ? x * k.cbrtScale : x;
    F y;
    inverseRoot<3>(xs, y);
    F r = (xs * y) * y;
    r = subnormal ? r * k.cbrtUnscale : r;
    r = x - x == F{} ? r : x;  // infinities and NaN pass through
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
    r = x - x == F{} ? r : x;  // infinities and NaN pass through
    v = v < 0.0f ? -r : r;
}
template <class F> inline void toCode(F& v) {
    stageCbrt(v);
    using I = typename StageLanes<F>::I;
    F quarter = __builtin_bit_cast(F, __builtin_bit_cast(I, v) & StageLanes<F>::k().magnitude);
    stageSqrt(quarter);
    stageSqrt(quarter);
    v = v * quarter;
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
    F codeGain, stopOffset, contrastSlope, highlightStops, shadowStops, whiteAmount, blackAmount;
};
struct TonePlan {
    bool neutral = true;
    bool exposure = false, logShape = false, whites = false, blacks = false;
    ToneTerms terms{false, false, false};
    bool everyTerm = false;  // all three terms move (decided once per draw, not per block)
    float codeGain = 1;    // 2^(EV / 2.4): the exposure on code values
    float stopOffset = 0;  // EV - log2 0.18
    float contrastSlope = 1, highlightStops = 0, shadowStops = 0;
    float whiteAmount = 0, blackAmount = 0;
    ToneValues<f32x8> wide{};  // the numbers above in every lane (makeTonePlan fills it)
};

// Curves: a monotone cubic (Fritsch-Carlson) through (0, 0), the active points and
// (1, 1), so that no point can make the curve fold back; straight lines with the
// end tangents continue it outside 0..1 to keep headroom.
struct CurvePlan {
    bool neutral = true;
    int spans = 0;         // polynomial spans: a line below 0, the cubic segments, a line above 1
    float x[12] = {};      // start of span k (span 0 reaches down to -infinity); NaN past the last
    float y[12] = {};      // value at x[k]
    float m[12] = {};      // slope at x[k]
    float c2[12] = {}, c3[12] = {};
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

// Local contrast from the original reference: texture and clarity add the luma
// detail between the original and its blur at a small and a middle radius
// (clarity weighted to midtones), dehaze removes (or adds) a haze veil estimated
// per tile by the dark channel (the smallest channel, which haze lifts).
struct LocalContrastPlan {
    bool neutral = true;
    float texture = 0, clarity = 0, dehaze = 0;
};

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

// ---- Lane templates ------------------------------------------------------------------------

inline constexpr float kLog2Grey = -2.47393118f;             // log2 0.18
inline constexpr float kLowStops = -20.0f + 2.47393118f;    // 2^-20 in light, in stops from grey
// The tone chain's constants, held as StagePowConstants are (a full vector each
// on the 8-wide side, read afresh as memory operands) so that a block does not
// broadcast them again for every channel. The windows are smoothstep's over
// 0.5 .. 2.5 and -3 .. -0.5 stops, their scales 1 / (e1 - e0) as it rounds them.
template <class F> struct ToneConstants {
    F gamma, inverseGamma, log2Grey, lowStops, topStart, topScale, bottomStart, bottomScale, three, two, one, zero;
    typename StageLanes<F>::I sign;
};
inline constexpr ToneConstants<float> kTone1 = {
    kDisplayGamma, 1.0f / kDisplayGamma, kLog2Grey, kLowStops, 0.5f, 1.0f / (2.5f - 0.5f), -3.0f,
    1.0f / (-0.5f - -3.0f), 3.0f, 2.0f, 1.0f, 0.0f, std::int32_t(0x80000000u)};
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
                                 p.shadowStops, p.whiteAmount, p.blackAmount};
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
// smoothstep(x, e0, e1) with its start and scale from ToneConstants: the same steps.
template <class F>
inline void toneWindow(const F& x, const F& start, const F& scale, const ToneConstants<F>& k, F& out) {
    F t;
    toneClamp01((x - start) * scale, k, t);
    out = t * t * (k.three - k.two * t);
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
            // are finite v of normal magnitude. The others take the exposure alone: 0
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
            // Below 2^-20 in light (and for NaN) only the exposure applies: no stops to move there.
            v = e > k.lowStops ? kept : v * w.codeGain;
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
        auto blacks = [&](F& v) {
            F d;
            toneClamp01(v, k, d);
            d = k.one - d;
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
// below 0 already. With reach the fraction of the way at which the first falling
// channel would meet that floor,
//   reach = min over falling channels of max(in, 0) / (in - out),
// the colour moves the fraction s = reach (1 - reach / 4) of the way when reach
// is below 2, else the whole way: a knee that leaves every colour whose channels
// keep at least half their light untouched (the same bits), joins it with equal
// slope at reach 2 and eases toward the boundary below, never reaching it
// (s < reach), so the result is continuous in the input and the slider, and a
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
    F* const out[3] = {&r, &g, &b};
    F reach = F{} + 2.0f;
    F fall[3];
    for (int c = 0; c < 3; ++c) {
        fall[c] = in[c] - *out[c];
        const F room = in[c] > 0.0f ? in[c] : F{};
        const F ratio = room / fall[c];  // used only where the channel falls
        reach = fall[c] > 0.0f && ratio < reach ? ratio : reach;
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
    }
    for (int j = 0; j < K; ++j)
        for (F& v : rgb[j]) toCode(v);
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
// far as it depends on the original and the plan alone: what texture and clarity
// add to every channel, and the haze factor (dehaze above 0: the inverse
// transmission; below 0: the veil's weight). Worked out once per pixel when the
// planes are built, so the draw reads two values and adds, scales or mixes.
template <class F> struct LocalSample {
    F lift;  // read only when texture or clarity is active
    F haze;  // read only when dehaze is active
};
inline constexpr float kAirlight = 1.0f;  // code value of the haze veil (white haze)
// The lift from the original's code luminance and its blurs at the texture and
// clarity radii (a blur the plan does not use is not read): the detail between
// the luminance and each blur, clarity's weighted to midtones.
template <class F>
inline void localLift(const LocalContrastPlan& p, const F& luma, const F& lumaSmall, const F& lumaMiddle, F& out) {
    F lift = F{};
    if (p.texture != 0.0f) lift = lift + p.texture * (luma - lumaSmall);
    if (p.clarity != 0.0f) {
        F c;
        clamped01(luma, c);
        lift = lift + p.clarity * 4.0f * c * (1.0f - c) * (luma - lumaMiddle);
    }
    out = lift;
}
// The haze factor from the dark channel of the haze estimate around the pixel.
template <class F> inline void localHaze(const LocalContrastPlan& p, const F& dark, F& out) {
    if (p.dehaze > 0.0f) {
        // Transmission t = 1 - w * dark / A, held above 0.25 so noise is not blown up.
        F t;
        clamped01(dark, t);
        t = 1.0f - p.dehaze * 0.9f * t * (1.0f / kAirlight);
        t = t > 0.25f ? t : F{} + 0.25f;
        out = 1.0f / t;
    } else {
        F veil;
        clamped01(dark, veil);
        out = -p.dehaze * 0.5f * (1.0f - veil);
    }
}
// The lift is skipped when the plan has none: dehaze alone gives -0 and +0 the
// same result, so adding a zero lift would change no bit.
template <class F> inline void applyLocalContrast(const LocalContrastPlan& p, const LocalSample<F>& s, F& r, F& g, F& b) {
    if (p.neutral) return;
    if (p.texture != 0.0f || p.clarity != 0.0f) {
        r = r + s.lift;
        g = g + s.lift;
        b = b + s.lift;
    }
    if (p.dehaze > 0.0f) {
        r = (r - kAirlight) * s.haze + kAirlight;
        g = (g - kAirlight) * s.haze + kAirlight;
        b = (b - kAirlight) * s.haze + kAirlight;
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
};

// The stages first..last of K blocks at once, in the pass's order (the
// arithmetic steps of QXBaseSteps, stage by stage): each stage runs on every block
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
    F ref[K][3];
    SkinShare<F> own[K];
    SkinShare<F>* carry[K];
    // One arithmetic stage on every block.
    auto stage = [&]<QXBaseStage S>() {
        if constexpr (S == QXBaseStage::tone) {
            if (!covers(S)) return;
            if (!p.local.neutral)
                each([&](Block s) {
                    if (s.local) applyLocalContrast(p.local, *s.local, s.r, s.g, s.b);
                });
            // Tone and the levels' RGB lane take every block's channels at once, so
            // that their steps' tests are made once for all blocks.
            channels([&](auto&... v) { applyToneChannels<F>(p.tone, v...); });
        } else if constexpr (S == QXBaseStage::curves) {
            if (covers(S)) each([&](Block s) { applyCurves(p.curves, s.r, s.g, s.b); });
        } else if constexpr (S == QXBaseStage::levels) {
            if (!covers(S) || p.levels.neutral) return;
            channels([&](auto&... v) { applyLevelsLane<F>(p.levels.master, v...); });
            each([&](Block s) {
                applyLevelsLane<F>(p.levels.channel[0], s.r);
                applyLevelsLane<F>(p.levels.channel[1], s.g);
                applyLevelsLane<F>(p.levels.channel[2], s.b);
            });
        } else if constexpr (S == QXBaseStage::balance) {
            if (covers(S)) each([&](Block s) { applyBalance(p.balance, s.r, s.g, s.b); });
        } else if constexpr (S == QXBaseStage::chroma) {
            if (!covers(S) || p.chroma.neutral) return;
            // The colours as values of their own (no store through the blocks' references
            // can reach them), back into the blocks after.
            F rgb[K][3];
            for (int j = 0; j < K; ++j) rgb[j][0] = blocks[j].r, rgb[j][1] = blocks[j].g, rgb[j][2] = blocks[j].b;
            applyChromaTogether<K, F>(p.chroma, p.skin, rgb, carry);
            for (int j = 0; j < K; ++j) blocks[j].r = rgb[j][0], blocks[j].g = rgb[j][1], blocks[j].b = rgb[j][2];
        } else if constexpr (S == QXBaseStage::blackWhite) {
            if (covers(S)) each([&](Block s) { applyBlackWhite(p.blackWhite, s.r, s.g, s.b); });
        } else if constexpr (S == QXBaseStage::skin) {
            if (!covers(S)) return;
            for (int j = 0; j < K; ++j) {
                Block s = blocks[j];
                applySkin(p.skin, ref[j][0], ref[j][1], ref[j][2], carry[j], s.face, visualizeSkin, s.r, s.g, s.b);
            }
        } else {
            static_assert(S != S, "not an arithmetic stage");
        }
    };
    QXWalkBaseSteps([&]<int At>() {
        constexpr QXBaseStep Step = QXBaseSteps[At];
        if constexpr (Step.kind == QXBaseStepKind::arithmetic) {
            [&]<int... I>(std::integer_sequence<int, I...>) {
                (stage.template operator()<QXBaseStage(QXStageIndex(Step.first) + I)>(), ...);
            }(std::make_integer_sequence<int, QXStageIndex(Step.last) - QXStageIndex(Step.first) + 1>{});
        } else if constexpr (Step.kind == QXBaseStepKind::skinReference) {
            for (int j = 0; j < K; ++j) {
                const StageBlock<F>& s = blocks[j];
                const F* skinRef = s.skinRef;
                ref[j][0] = skinRef ? skinRef[0] : s.r, ref[j][1] = skinRef ? skinRef[1] : s.g;
                ref[j][2] = skinRef ? skinRef[2] : s.b;
                // Without a separate reference the skin stage's reference is the chroma
                // stage's input: its OKLab form is computed once for both.
                const bool shareLab = !skinRef && covers(QXBaseStage::chroma) && covers(QXBaseStage::skin) &&
                                      !p.chroma.neutral && (!p.skin.neutral || visualizeSkin);
                carry[j] = s.share ? s.share : (shareLab ? &own[j] : nullptr);
            }
        }
        // The table, matrix and lookup steps are the pass's, not the stage maths'.
    });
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

// ---- Whites statistic ----------------------------------------------------------------------
// The 99.5th-percentile code luminance of the original after the white-balance
// table, in 256 steps, without shared memory: thread i of the 256 counts on its
// own the sampled pixels at or above threshold i / 256 and at or above (i + 1) /
// 256; the one thread whose first count reaches the 0.5 % tail and whose second
// does not writes (i + 1) / 256. Empty or unreadable frames leave 0.5.
inline constexpr int kWhitesThreads = 256;
inline constexpr int kWhitesSamples = 64;  // sample grid per side
inline constexpr float kWhitesTail = 0.005f;
// Sample index (sx, sy) of a kWhitesSamples grid over a w x h frame.
inline void whitesSamplePosition(int sx, int sy, int w, int h, int& x, int& y) {
    x = int((std::int64_t(2 * sx + 1) * w) / (2 * kWhitesSamples));
    y = int((std::int64_t(2 * sy + 1) * h) / (2 * kWhitesSamples));
}
// Thread i's verdict from its two counts over n finite samples: the value to write or < 0.
inline float whitesThreadResult(int i, int atOrAbove, int atOrAboveNext, int n) {
    const float tail = float(n) * kWhitesTail;
    const float need = tail > 1.0f ? tail : 1.0f;
    if (n == 0) return -1;
    if (i == 0 && float(atOrAbove) < need) return -1;
    if (float(atOrAbove) >= need && (i == kWhitesThreads - 1 || float(atOrAboveNext) < need))
        return float(i + 1) / float(kWhitesThreads);
    return -1;
}
// The sample grid of a w x h frame in reading order (rows first): `luma(x, y)`
// is the code luminance of the original's pixel after the white-balance table.
// A caller running many threads over one frame reads each luminance once here.
template <class Luma> inline void whitesSampleLumas(int w, int h, Luma&& luma, std::vector<float>& out) {
    out.clear();
    if (w <= 0 || h <= 0) return;
    out.reserve(std::size_t(kWhitesSamples) * kWhitesSamples);
    for (int sy = 0; sy < kWhitesSamples; ++sy)
        for (int sx = 0; sx < kWhitesSamples; ++sx) {
            int x, y;
            whitesSamplePosition(sx, sy, w, h, x, y);
            out.push_back(luma(x, y));
        }
}
// Thread i's counts over the sampled luminances: the value it writes, or < 0
// when it writes nothing. No shared memory, no ordering between threads, one
// writer.
inline float whitesThreadOver(int i, std::span<const float> lumas) {
    const float t0 = float(i) / float(kWhitesThreads), t1 = float(i + 1) / float(kWhitesThreads);
    int above = 0, next = 0, n = 0;
    for (const float l : lumas) {
        if (!(l == l) || l - l != 0.0f) continue;  // NaN and infinities are not measured
        ++n;
        above += l >= t0 ? 1 : 0;
        next += l >= t1 ? 1 : 0;
    }
    return whitesThreadResult(i, above, next, n);
}
// What the group's first `threads` threads (at most kWhitesThreads) leave in the
// statistic over the sampled luminances: the value of the last one that writes,
// or < 0 when none does. Every thread's two counts come from one pass: a
// finite l reaches the thresholds i / 256 for i = 0 .. k - 1, k = floor(256 l) + 1
// held to 0 .. 257 (256 l is exact, a power-of-two scale), so a histogram of k
// summed from the top gives each thread's counts as whitesThreadOver takes them.
inline float whitesGroupOver(std::span<const float> lumas, int threads) {
    int reached[kWhitesThreads + 2] = {};  // [k]: samples reaching exactly k thresholds
    int n = 0;
    for (const float l : lumas) {
        if (!(l == l) || l - l != 0.0f) continue;  // NaN and infinities are not measured
        ++n;
        const float s = l * float(kWhitesThreads);
        const int k = !(s >= 0.0f) ? 0 : s >= float(kWhitesThreads) ? kWhitesThreads + 1 : int(s) + 1;
        ++reached[k];
    }
    // above[i] = samples at or above i / 256: those reaching more than i thresholds.
    int above[kWhitesThreads + 2] = {};
    for (int i = kWhitesThreads; i >= 0; --i) above[i] = above[i + 1] + reached[i + 1];
    float result = -1;
    const int count = threads < kWhitesThreads ? threads : kWhitesThreads;
    for (int i = 0; i < count; ++i) {
        const float r = whitesThreadResult(i, above[i], above[i + 1], n);
        if (r >= 0.0f) result = r;
    }
    return result;
}
// Thread i's pass over the sample grid of a w x h frame on its own.
template <class Luma> inline float whitesThread(int i, int w, int h, Luma&& luma) {
    std::vector<float> lumas;
    whitesSampleLumas(w, h, luma, lumas);
    return whitesThreadOver(i, lumas);
}
// All 256 threads in turn (the CPU reference): 0.5 when none writes.
template <class Luma> inline float whitesStatisticOfFrame(int w, int h, Luma&& luma) {
    float result = 0.5f;
    for (int i = 0; i < kWhitesThreads; ++i) {
        const float r = whitesThread(i, w, h, luma);
        if (r >= 0) result = r;
    }
    return result;
}
// The statistic over a list of luminances already through the white-balance table.
float whitesStatistic(std::span<const float> lumas);

// ---- Local-contrast planes -------------------------------------------------------------------
// The original reference's view that the local-contrast stages read is built once
// per frame (or segment) as planes, before the draw, from the luminance, its box
// blurs at the texture and clarity radii (separable, clamp-to-edge, each
// direction summed in double in the order -radius..radius and rounded once to
// float) and the haze estimate (the mean clamped dark channel of each 32 x 32
// tile, spread bilinearly between tile centres): the lift and haze factor of
// LocalSample. The plane kernels and the CPU reference both build them from the
// helpers below, so they agree bit for bit.
inline constexpr int kTextureRadius = 2, kClarityRadius = 12, kHazeTile = 32;

// What the plane kernels are told (buffer bytes): the original's size, its tile
// grid, which planes the active sliders read (0 or 1 each), and whether the
// original is the host's premultiplied source, to be made straight as it is read
// (1) or already straight (0).
// `generation` tells one build of the planes from the next (the band kernel's
// rolling rows never outlive it); `plan` is the plan whose lift and haze factor
// the planes hold.
struct LocalPlanesSetup {
    std::uint32_t width = 0, height = 0, tileColumns = 0, tileRows = 0;
    std::uint32_t small = 0, middle = 0, dark = 0, unpremultiply = 0;
    std::uint32_t generation = 0;
    LocalContrastPlan plan;
};
// Rows of the planes a band of the band kernel writes.
inline constexpr int kLocalBandRows = 4;
// The tile kernel's grid: each tile row in hazeTileRuns runs of hazeTilesPerRun
// tiles, one run a grid row, so that the rows share out among threads in small
// pieces; runs of kHazeTileRun tiles where the frame has rows enough for them
// (a grid never has more rows than the frame it reads).
inline constexpr std::uint32_t kHazeTileRun = 8;
inline std::uint32_t hazeTileRuns(const LocalPlanesSetup& s) {
    const std::uint32_t wanted = (s.tileColumns + kHazeTileRun - 1) / kHazeTileRun;
    const std::uint32_t room = s.tileRows > 0 ? s.height / s.tileRows : 1;
    return std::max<std::uint32_t>(1, std::min(wanted, room));
}
inline std::uint32_t hazeTilesPerRun(const LocalPlanesSetup& s) {
    const std::uint32_t runs = hazeTileRuns(s);
    return (s.tileColumns + runs - 1) / runs;
}
LocalPlanesSetup makeLocalPlanesSetup(const LocalContrastPlan& p, int width, int height);
// Floats per pixel in the planes buffer: the lift and the haze factor the draw
// reads, and the luminance the haze tile kernel hands on to the band kernel (the
// blurs read it there when both run).
inline constexpr int kLocalPlanes = 3;
inline constexpr int kLiftPlane = 0, kHazePlane = 1, kLumaPlane = 2;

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
    out = m - m == 0.0f ? held : F{};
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
namespace detail {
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
// The haze estimate at pixel (x, y) from the tile means (tileColumns x tileRows, rows first).
float hazeAt(const double* tiles, int tileColumns, int tileRows, int x, int y);
// hazeAt for a row in two steps, so that rows sharing their two tile rows (the 32
// rows from one tile centre to the next) share the first: the blend along tile
// row j at pixels [x0, x1) in double, and a row's blend of two of those (its tile
// rows j0 above and j1 below, weight ay of the lower), into out[0 ..]. hazeAt is
// these steps for one pixel.
struct HazeRowShare {
    int j0 = 0, j1 = 0;
    double ay = 0;
};
HazeRowShare hazeRowShare(int tileRows, int y);
void hazeAlong(const double* tiles, int tileColumns, int j, int x0, int x1, double* out);
void hazeBetween(const double* above, const double* below, double ay, int n, float* out);
// The planes' values of a row of n pixels, eight at a time, the same bits as
// localLift and localHaze on each: liftRow from the luminances and blurs (a blur
// the plan does not use is not read, and may be any row), hazeFactors in place
// over the haze estimates.
void liftRow(const LocalContrastPlan& p, const float* luma, const float* lumaSmall, const float* lumaMiddle, int n,
             float* out);
void hazeFactors(const LocalContrastPlan& p, float* values, int n);
namespace detail {
// hazeAlong's forms: the portable one and four pixels at a time in AVX2 (the
// same operations in the same order on each pixel: the same bits).
using HazeAlong = void (*)(const double* tiles, int tileColumns, int j, int x0, int x1, double* out);
void hazeAlongPortable(const double* tiles, int tileColumns, int j, int x0, int x1, double* out);
void hazeAlongAVX2(const double* tiles, int tileColumns, int j, int x0, int x1, double* out);
// The processor's form, for hazeAlong and its tests.
HazeAlong hazeAlongs();
}  // namespace detail
// The mean of tile (i, j) of a w x h frame, its dark values read as dark(x, y), rows first.
template <class Dark> inline double hazeTileMean(int i, int j, int w, int h, Dark&& dark) {
    const int x0 = i * kHazeTile, y0 = j * kHazeTile;
    const int x1 = x0 + kHazeTile < w ? x0 + kHazeTile : w, y1 = y0 + kHazeTile < h ? y0 + kHazeTile : h;
    double sum = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) sum += dark(x, y);
    const int count = (x1 - x0) * (y1 - y0);
    return sum / (count > 1 ? count : 1);
}

// ---- The stages on scalar lanes ---------------------------------------------------------------
// The lane templates above run on scalar floats over a whole frame: the same
// operations as the row kernels, so the pass's output must match them bit for
// bit. It checks that the row form, its groupings and its instruction sets keep
// the lanes' bits; it is no independent statement of the stages (that is the
// self-test's plain reference, qx::reference in QXBaseStageReference.h).

// The original reference's spatial view for the local-contrast stages.
struct LocalReference {
    int width = 0, height = 0;
    std::vector<float> luma, lumaSmall, lumaMiddle, dark;
};
// Built from an RGBA float image (the original reference), clamp-to-edge.
LocalReference makeLocalReference(std::span<const float> rgba, int width, int height);

// Pixels through the stages first..last (0..11; stages without maths here pass
// through) of one whole frame, on scalar float lanes. `skinReference` is the frame
// after stage 5 when a split render supplies it (else the frame after stage 5 of
// this run); `face` is the face weight per pixel (empty = no face entries, so
// protection limited to faces protects nothing).
struct ReferenceInputs {
    std::span<const float> original;       // RGBA, the pass's original reference
    std::span<const float> skinReference;  // RGBA or empty
    std::span<const float> face;           // one per pixel or empty
    bool visualizeSkin = false;
};
void baseStagesOnScalarLanes(const BaseStagePlan& plan, int first, int last, const ReferenceInputs& in, int width,
                         int height, std::span<float> rgba);

}  // namespace qx::base
