// SPDX-License-Identifier: Apache-2.0
// log2, exp2, pow (and log, log10, exp, exp10 built on them) of the software
// GPU as explicit polynomials, in scalar,
// 4-wide and 8-wide forms that give the same bits lane for lane: every form
// runs the same IEEE operations in the same order (contraction is off, and no
// fma() is written here), so a CPU reference model calling the scalar form
// agrees bit for bit with a kernel calling the vector form.
//
// Accuracy, against the exactly rounded value: relative error below 3e-6 for
// every float input whose result is a normal float (half precision needs
// 4.9e-4); results in the subnormal range are within 2^-149 absolute of it.
// Special values follow C's log2f, exp2f and powf.
//
// log2(x):  x = m * 2^e with m in [sqrt(1/2), sqrt(2)); s = (m - 1) / (m + 1);
//           log2(m) = 2 / ln 2 * atanh(s) = 2 / ln 2 * (s + s^3 / 3 + ... + s^9 / 9),
//           |s| <= 0.1716, so the series' remainder is below 3e-9 relative.
// exp2(x):  n = round(x), f = x - n in [-1/2, 1/2] (exact);
//           2^f = sum (f ln 2)^k / k! for k <= 7 (remainder below 6e-9);
//           2^n applied in two exact halves so that underflow rounds once.
// log, log10, exp, exp10: log2 and exp2 in double precision, scaled by the
//           base's constant in double and rounded once.
// pow(x,y): exp2(y * log2|x|) with log2 and exp2 in double precision: an
//           error d in y log2|x| becomes a relative error of d ln 2 in the
//           result, and y log2|x| reaches 149 before the result leaves the
//           float range, so single precision there would lose the bound.
//
// 8-wide values pass by reference (see MTLRowKernel.h on why they never pass
// by value).
#pragma once

#include <cstdint>
#include <type_traits>

namespace mtl::fast {

typedef float f32x4 __attribute__((vector_size(16)));
typedef int i32x4 __attribute__((vector_size(16)));
typedef double f64x4 __attribute__((vector_size(32)));
typedef long long i64x4 __attribute__((vector_size(32)));
typedef float f32x8 __attribute__((vector_size(32)));
typedef int i32x8 __attribute__((vector_size(32)));
typedef double f64x8 __attribute__((vector_size(64)));
typedef long long i64x8 __attribute__((vector_size(64)));

// Lane i of out is t[k[i] & 7]: one register permute.
inline void permute(const f32x8& t, const i32x8& k, f32x8& out) {
#if defined(__clang__)
    // Clang has no variable-index shuffle builtin: lane by lane there.
    for (int i = 0; i < 8; ++i) out[i] = t[k[i] & 7];
#else
    out = __builtin_shuffle(t, k);  // indices are taken modulo 8
#endif
}

namespace detail {

// Lane types of one width: F float, I int32, D double, L int64. Comparisons give
// I masks (0 / -1 in vectors, 0 / 1 for scalars): they are only ever selected on.
template <class F> struct lanes;
template <> struct lanes<float> {
    using I = std::int32_t;
    using D = double;
    using L = std::int64_t;
};
template <> struct lanes<f32x4> {
    using I = i32x4;
    using D = f64x4;
    using L = i64x4;
};
template <> struct lanes<f32x8> {
    using I = i32x8;
    using D = f64x8;
    using L = i64x8;
};

template <class To, class From> inline void convert(const From& x, To& out) {
    if constexpr (std::is_arithmetic_v<From>) out = static_cast<To>(x);
    else out = __builtin_convertvector(x, To);
}

// The integer constants of split and expCore in every lane of I. The 8-wide
// form reads them as operands in memory: written as constants, GCC builds each
// again from an immediate for every use (a move to a general register, one to a
// vector register and a broadcast), where a memory operand costs nothing extra.
template <class I> struct IntConstants {
    I exponentField, bias, subnormalShift, mantissa, oneBits, sqrtTwoBits, halfStep, one;
};
#define MTL_FAST_EIGHT(v) {v, v, v, v, v, v, v, v}
inline constexpr IntConstants<i32x8> kIntConstants8 = {
    MTL_FAST_EIGHT(0xff),       MTL_FAST_EIGHT(127),        MTL_FAST_EIGHT(23),         MTL_FAST_EIGHT(0x007fffff),
    MTL_FAST_EIGHT(0x3f800000), MTL_FAST_EIGHT(0x3fb504f3), MTL_FAST_EIGHT(0x00800000), MTL_FAST_EIGHT(1)};
#undef MTL_FAST_EIGHT
template <class I> inline decltype(auto) intConstants() {
    if constexpr (std::is_same_v<I, i32x8>) {
        const IntConstants<i32x8>* constants = &kIntConstants8;
        asm("" : "+r"(constants));  // the pointer's value is unknown here: its members stay loads
        return static_cast<const IntConstants<i32x8>&>(*constants);
    } else {
        return IntConstants<I>{I{} + 0xff,       I{} + 127,        I{} + 23,         I{} + 0x007fffff,
                               I{} + 0x3f800000, I{} + 0x3fb504f3, I{} + 0x00800000, I{} + 1};
    }
}

// |x| (finite, positive or zero) as m * 2^e with m in [sqrt(1/2), sqrt(2)).
template <class F> inline void split(const F& x, F& m, typename lanes<F>::I& e) {
    using I = typename lanes<F>::I;
    const auto& k = intConstants<I>();
    const I subnormal = x < 1.17549435e-38f;  // scaled into the normal range first
    const F xs = subnormal ? x * 8388608.0f : x;
    const I bits = __builtin_bit_cast(I, xs);
    e = ((bits >> 23) & k.exponentField) - k.bias;
    e = subnormal ? e - k.subnormalShift : e;
    I mBits = (bits & k.mantissa) | k.oneBits;
    const I high = mBits > k.sqrtTwoBits;  // above sqrt(2): halve m exactly
    mBits = high ? mBits - k.halfStep : mBits;
    e = high ? e + k.one : e;
    m = __builtin_bit_cast(F, mBits);
}

// Every function below writes its result through `out`.

// log2 of a finite, positive x; 0 and infinity give finite values that the
// callers replace. `Tree` sums the polynomial as a tree (Estrin's scheme)
// instead of term after term: the same terms, rounded differently, and a
// shorter chain of dependent operations (see the single-precision family).
template <bool Tree = false, class F> inline void log2Core(const F& x, F& out) {
    using I = typename lanes<F>::I;
    const F zero = F{} + 0.0f;
    F m;
    I e;
    split(x, m, e);
    const F s = (m - 1.0f) / (m + 1.0f);
    const F s2 = s * s;
    F p;
    if constexpr (Tree) {
        const F s4 = s2 * s2;
        const F low = s2 * 0.961796694f + 2.88539008f;    // 2 / (3 ln 2), 2 / ln 2
        const F high = s2 * 0.412198583f + 0.577078016f;  // 2 / (7 ln 2), 2 / (5 ln 2)
        p = low + s4 * (high + s4 * 0.320598898f);         // 2 / (9 ln 2)
    } else {
        p = zero + 0.320598898f;    // 2 / (9 ln 2)
        p = p * s2 + 0.412198583f;  // 2 / (7 ln 2)
        p = p * s2 + 0.577078016f;  // 2 / (5 ln 2)
        p = p * s2 + 0.961796694f;  // 2 / (3 ln 2)
        p = p * s2 + 2.88539008f;   // 2 / ln 2
    }
    F ef;
    convert(e, ef);
    out = ef + s * p;
}

template <bool Tree = false, class F> inline void log2Lanes(const F& x, F& out) {
    const F zero = F{} + 0.0f, inf = zero + __builtin_inff();
    F r;
    log2Core<Tree>(x, r);
    // log2(+-0) = -inf, log2(+inf) = +inf, log2(negative or NaN) = NaN.
    r = x == zero ? zero - inf : r;
    r = x == inf ? inf : r;
    r = x < zero || x != x ? zero + __builtin_nanf("") : r;
    out = r;
}

// e^g * 2^n for |g| <= 0.36 and an integer-valued n in [-256, 256]: e^g by
// its series to g^7 / 7! (remainder below 1e-8 relative), 2^n as two powers of
// two within the normal range: the first product is exact, the second rounds
// once (to infinity, or into the subnormals). `Tree` as for log2Core.
template <bool Tree = false, class F> inline void expCore(const F& g, const F& n, F& out) {
    using I = typename lanes<F>::I;
    const F zero = F{} + 0.0f;
    F p;
    if constexpr (Tree) {
        // e^g - 1 first, so that the last operation, adding 1, rounds once
        // the value that matters (the subnormal results depend on it).
        const F g2 = g * g, g4 = g2 * g2;
        const F p23 = g * 0.166666667f + 0.5f;              // 1 / 3!, 1 / 2!
        const F p45 = g * 8.33333333e-3f + 4.16666667e-2f;  // 1 / 5!, 1 / 4!
        const F p67 = g * 1.98412698e-4f + 1.38888889e-3f;  // 1 / 7!, 1 / 6!
        p = ((g + g2 * p23) + g4 * (p45 + g2 * p67)) + 1.0f;
    } else {
        p = zero + 1.98412698e-4f;  // 1 / 7!
        p = p * g + 1.38888889e-3f;  // 1 / 6!
        p = p * g + 8.33333333e-3f;  // 1 / 5!
        p = p * g + 4.16666667e-2f;  // 1 / 4!
        p = p * g + 0.166666667f;    // 1 / 3!
        p = p * g + 0.5f;
        p = p * g + 1.0f;
        p = p * g + 1.0f;
    }
    I ni;
    convert(n, ni);
    const auto& k = intConstants<I>();
    const I n1 = ni >> 1, n2 = ni - n1;
    const F r = p * __builtin_bit_cast(F, (n1 + k.bias) << 23);
    out = r * __builtin_bit_cast(F, (n2 + k.bias) << 23);
}

template <bool Tree = false, class F> inline void exp2Lanes(const F& x, F& out) {
    const F zero = F{} + 0.0f;
    // Past +-200 the result is infinite or zero whatever happens below.
    const F lo = x > -200.0f ? x : zero - 200.0f;
    const F c = lo < 200.0f ? lo : zero + 200.0f;
    // Round to nearest even by the 1.5 * 2^23 shift (|c| <= 200).
    const F n = (c + 12582912.0f) - 12582912.0f;
    F r;
    expCore<Tree>((c - n) * 0.693147181f, n, r);  // ln 2
    out = x != x ? x : r;
}

// b^x = 2^n * e^g with n = round(x log2 b) and g = (x - n log_b 2) ln b, the
// product n log_b 2 taken in two parts (Cody and Waite): `stepHi` has at most 16
// significant bits, so n * stepHi is exact for |n| <= 256 and x - n * stepHi is
// exact by Sterbenz's lemma; only the small `stepLo` part and the scaling to
// natural units round. `limit` holds |x| to where the result is surely 0 or
// infinite.
struct ExpBase {
    float limit, toLog2, stepHi, stepLo, toNatural;
};
inline constexpr ExpBase kBaseE = {150.0f, 1.44269502f, 0.693145751953125f, 1.42860677e-06f, 1.0f};
inline constexpr ExpBase kBase10 = {50.0f, 3.32192802f, 0.30103302001953125f, -3.02435546e-06f, 2.30258512f};

template <class F> inline void expBaseLanes(const F& x, const ExpBase& b, F& out) {
    const F zero = F{} + 0.0f;
    const F lo = x > -b.limit ? x : zero - b.limit;
    const F c = lo < b.limit ? lo : zero + b.limit;
    const F n = (c * b.toLog2 + 12582912.0f) - 12582912.0f;
    const F g = ((c - n * b.stepHi) - n * b.stepLo) * b.toNatural;
    F r;
    expCore<true>(g, n, r);
    out = x != x ? x : r;
}

// log2|x| in double for a finite, non-zero |x|: the series of log2Lanes to
// s^11 (remainder below 6e-11 relative, |s| <= 0.1716), its six terms summed
// as a tree in s^2 rather than one after another, which halves the chain of
// dependent operations.
template <class F> inline void log2Double(const F& ax, typename lanes<F>::D& out) {
    using I = typename lanes<F>::I;
    using D = typename lanes<F>::D;
    F m;
    I e;
    split(ax, m, e);
    D md, ed;
    convert(m, md);
    convert(e, ed);
    const D s = (md - 1.0) / (md + 1.0);
    const D u = s * s, u2 = u * u;
    const D a = u * 0.96179669392597570 + 2.88539008177792680;  // 2 / (3 ln 2), 2 / ln 2
    const D b = u * 0.41219858311113244 + 0.57707801635558536;  // 2 / (7 ln 2), 2 / (5 ln 2)
    const D c = u * 0.26230818925253880 + 0.32059889797532520;  // 2 / (11 ln 2), 2 / (9 ln 2)
    out = ed + s * (a + u2 * (b + u2 * c));
}

// 2^t for t in double (a number), rounded once to float: t is held to +-400
// (beyond, the result is 0 or infinite anyway), n = round(t), g = (t - n) ln 2,
// e^g by its series to g^7 / 7! (remainder below 6e-9 relative, |g| <= 0.347),
// summed as a tree in g^2, and 2^n applied exactly.
template <class F> inline void exp2Double(const typename lanes<F>::D& in, F& out) {
    using D = typename lanes<F>::D;
    using L = typename lanes<F>::L;
    D t = in > -400.0 ? in : D{} - 400.0;
    t = t < 400.0 ? t : D{} + 400.0;
    const D n = (t + 6755399441055744.0) - 6755399441055744.0;  // rounded: 1.5 * 2^52 shift
    const D g = (t - n) * 0.69314718055994531;                  // ln 2
    const D g2 = g * g, g4 = g2 * g2;
    const D p01 = g + 1.0;
    const D p23 = g * 0.16666666666666667 + 0.5;                     // 1 / 3!, 1 / 2!
    const D p45 = g * 8.3333333333333333e-3 + 4.1666666666666667e-2;  // 1 / 5!, 1 / 4!
    const D p67 = g * 1.9841269841269841e-4 + 1.3888888888888889e-3;  // 1 / 7!, 1 / 6!
    const D q = (p01 + g2 * p23) + g4 * (p45 + g2 * p67);
    L ni;
    convert(n, ni);
    const D scaled = q * __builtin_bit_cast(D, (ni + 1023) << 52);  // exact: |n| <= 400
    convert(scaled, out);
}

inline constexpr double kLn2 = 0.69314718055994531;       // ln 2: log_e x = log2 x * ln 2
inline constexpr double kLog10Of2 = 0.30102999566398120;  // log10 2
inline constexpr double kLog2E = 1.4426950408889634;      // log2 e: e^x = 2^(x log2 e)
inline constexpr double kLog2Of10 = 3.3219280948873622;   // log2 10

// log_b x = log2 x * (1 / log2 b) in double, one rounding to float; the special
// values of log2Lanes.
template <class F> inline void logScaledLanes(const F& x, double scale, F& out) {
    using D = typename lanes<F>::D;
    const F zero = F{} + 0.0f, inf = zero + __builtin_inff();
    const F finite = x > zero && x < inf ? x : zero + 1.0f;
    D l;
    log2Double(finite, l);
    l = l * scale;
    F r;
    convert(l, r);
    r = x == zero ? zero - inf : r;
    r = x == inf ? inf : r;
    r = x < zero || x != x ? zero + __builtin_nanf("") : r;
    out = r;
}

// b^x = 2^(x log2 b), the product in double; NaN passes through.
template <class F> inline void expScaledLanes(const F& x, double log2Base, F& out) {
    using D = typename lanes<F>::D;
    D t;
    convert(x, t);
    F r;
    exp2Double(t * log2Base, r);
    out = x != x ? x : r;
}

// x^y: `magnitude(|x|, y, r)` gives 2^(y log2|x|) for ordinary operands, and
// C's rules for zeros, infinities, NaN, signs and exact 1 are applied here.
template <class F, class Magnitude> inline void powWith(const F& x, const F& y, Magnitude magnitude, F& out) {
    using I = typename lanes<F>::I;
    const F zero = F{} + 0.0f, one = zero + 1.0f, inf = zero + __builtin_inff(), nan = zero + __builtin_nanf("");
    const F ax = x < zero ? zero - x : x;
    F r;
    magnitude(ax, y, r);
    const F ay = y < zero ? zero - y : y;
    // One lane: ordinary operands, a positive finite x and a finite y, skip the
    // rules below behind one well-predicted branch. The rules keep r for them,
    // and for x = 1 or y = 0 they give 1, which r already is: log2 1 is 0 and
    // 2^(+-0) is 1, exactly, in both precisions.
    if constexpr (std::is_arithmetic_v<F>) {
        if (x > zero && x < inf && ay < inf) {
            out = r;
            return;
        }
    }
    // The same for lanes, where one instruction tells that every lane is
    // ordinary: four lanes with SSE, eight where the unit is built for AVX (the
    // run-time programs are; the library's kernels, built for AVX per function,
    // go on to the rules).
#if defined(__SSE__)
    if constexpr (std::is_same_v<F, f32x4>) {
        const I ordinary = (x > zero) & (x < inf) & (ay < inf);
        if (__builtin_ia32_movmskps(__builtin_bit_cast(F, ordinary)) == 0xf) {
            out = r;
            return;
        }
    }
#endif
#if defined(__AVX__)
    if constexpr (std::is_same_v<F, f32x8>) {
        const I ordinary = (x > zero) & (x < inf) & (ay < inf);
        if (__builtin_ia32_movmskps256(__builtin_bit_cast(F, ordinary)) == 0xff) {
            out = r;
            return;
        }
    }
#endif
    // The rules depend on x and y alone: they are worked out beside the
    // magnitude and meet it in two selects at the end, off its chain.
    // |x| = 0 or infinite: t is +-infinite in truth (y = 0 is answered below).
    const I xZero = ax == zero, xInf = ax == inf, yPositive = y > zero;
    F special = xZero ? (yPositive ? zero : inf) : (yPositive ? inf : zero);
    // |y| infinite: 0 or infinity by |x| against 1; |x| = 1 gives 1.
    const I yInf = ay == inf, xBelowOne = ax < one;
    special = yInf ? ((xBelowOne == yPositive) ? zero : inf) : special;
    special = yInf && ax == one ? one : special;
    // The sign: negative x with an odd integer y; NaN for a negative finite x
    // and a y that is not an integer (every float from 2^24 on is an even one).
    const I yBig = ay >= 16777216.0f;
    I yi;
    convert(yBig ? zero : y, yi);
    F yf;
    convert(yi, yf);
    const I yInteger = yBig || yf == y;
    const I yOdd = !yBig && yf == y && (yi & 1) != 0;
    const I negate = __builtin_bit_cast(I, x) < 0 && yOdd;
    special = negate ? -special : special;
    // NaN operands give NaN, and x = 1 or y = 0 give 1 whatever the other is.
    const I unit = x == one || y == zero;
    const I fixed = unit || (x < zero && !xInf && !yInteger) || x != x || y != y;
    special = fixed ? (unit ? one : nan) : special;
    r = fixed || xZero || xInf || yInf ? special : (negate ? -r : r);
    out = r;
}

// log2 and exp2 in double precision: within 3e-6 on the whole domain.
template <class F> inline void powLanes(const F& x, const F& y, F& out) {
    powWith(x, y, [](const F& ax, const F& b, F& r) {
        typename lanes<F>::D l, yd;
        log2Double(ax, l);
        convert(b, yd);
        exp2Double(yd * l, r);
    }, out);
}

// log2 and exp2 in single precision: the error grows with |y log2|x||.
template <class F> inline void powSingleLanes(const F& x, const F& y, F& out) {
    powWith(x, y, [](const F& ax, const F& b, F& r) {
        F l;
        log2Core<true>(ax, l);
        exp2Lanes<true>(b * l, r);
    }, out);
}

// log_b x = log2 x * log_b 2, rounded once more; the special values of log2Lanes.
template <class F> inline void logSingleLanes(const F& x, float scale, F& out) {
    F l;
    log2Lanes<true>(x, l);
    out = l * scale;
}

// atan2(y, x) in single precision. a = min(|x|, |y|) / max(|x|, |y|)
// in [0, 1]; above tan(pi / 12) it is moved near zero by
// atan a = pi / 6 + atan((a sqrt 3 - 1) / (a + sqrt 3)), leaving |t| <= 0.268,
// where atan t = t - t^3 / 3 + ... - t^11 / 11 + t^13 / 13 leaves a remainder
// below 2e-9 relative; then pi / 2 - r when |y| > |x|, pi - r for a negative x
// (sign bit, so -0 counts), and y's sign. 0 / 0 and inf / inf, the two ratios
// that are NaN without a NaN operand, take C's values: 0 or pi, pi / 4 or 3 pi / 4.
// Written once for a scalar or a vector of lanes: the same operations on every
// lane, the branches as selects, so the forms agree bit for bit.
template <class F> inline void atan2Lanes(const F& y, const F& x, F& out) {
    using I = typename lanes<F>::I;
    const I signBit = I() + std::int32_t(0x80000000u);
    const I xb = __builtin_bit_cast(I, x), yb = __builtin_bit_cast(I, y);
    const F ax = __builtin_bit_cast(F, I(xb & ~signBit)), ay = __builtin_bit_cast(F, I(yb & ~signBit));
    const F big = ax > ay ? ax : ay, small = ax > ay ? ay : ax;
    const F a = small / big;
    const I reduce = a > 0.267949194f;  // tan(pi / 12)
    const F t = reduce ? F((a * 1.73205081f - 1.0f) / (a + 1.73205081f)) : a;
    const F s = t * t;
    F p = s * 0.0769230769f - 0.0909090909f;  // 1 / 13, 1 / 11
    p = p * s + 0.111111111f;                // 1 / 9
    p = p * s - 0.142857143f;                // 1 / 7
    p = p * s + 0.2f;
    p = p * s - 0.333333333f;
    F r = t + t * (s * p);
    r = reduce ? F(r + 0.523598776f) : r;  // pi / 6
    r = ay > ax ? F(1.57079633f - r) : r;  // pi / 2
    const I negative = xb < 0;
    r = negative ? F(3.14159265f - r) : r;  // pi
    const I zeros = (ax == ay) & (ax == 0.0f), infinities = (ax == ay) & (ax == __builtin_inff());
    const F zero = F();
    const F zeroAngle = negative ? F(zero + 3.14159265f) : zero;
    const F infAngle = negative ? F(zero + 2.35619449f) : F(zero + 0.785398163f);
    r = zeros ? zeroAngle : r;
    r = infinities ? infAngle : r;
    out = __builtin_bit_cast(F, I((__builtin_bit_cast(I, r) & ~signBit) | (yb & signBit)));
}

inline float atan2Single(float y, float x) {
    float r;
    atan2Lanes(y, x, r);
    return r;
}

}  // namespace detail

// Scalar forms: the reference models' functions.
inline float log2(float x) {
    float r;
    detail::log2Lanes(x, r);
    return r;
}
inline float exp2(float x) {
    float r;
    detail::exp2Lanes(x, r);
    return r;
}
inline float pow(float x, float y) {
    float r;
    detail::powLanes(x, y, r);
    return r;
}
inline float log(float x) { float r; detail::logScaledLanes(x, detail::kLn2, r); return r; }
inline float log10(float x) { float r; detail::logScaledLanes(x, detail::kLog10Of2, r); return r; }
inline float exp(float x) { float r; detail::expScaledLanes(x, detail::kLog2E, r); return r; }
inline float exp10(float x) { float r; detail::expScaledLanes(x, detail::kLog2Of10, r); return r; }

// 4-wide forms (the kernel header's float3 and float4).
inline f32x4 log2(const f32x4& x) {
    f32x4 r;
    detail::log2Lanes(x, r);
    return r;
}
inline f32x4 exp2(const f32x4& x) {
    f32x4 r;
    detail::exp2Lanes(x, r);
    return r;
}
inline f32x4 pow(const f32x4& x, const f32x4& y) {
    f32x4 r;
    detail::powLanes(x, y, r);
    return r;
}
inline f32x4 log(const f32x4& x) { f32x4 r; detail::logScaledLanes(x, detail::kLn2, r); return r; }
inline f32x4 log10(const f32x4& x) { f32x4 r; detail::logScaledLanes(x, detail::kLog10Of2, r); return r; }
inline f32x4 exp(const f32x4& x) { f32x4 r; detail::expScaledLanes(x, detail::kLog2E, r); return r; }
inline f32x4 exp10(const f32x4& x) { f32x4 r; detail::expScaledLanes(x, detail::kLog2Of10, r); return r; }

// 8-wide forms (row kernels).
inline void log2(const f32x8& x, f32x8& out) { detail::log2Lanes(x, out); }
inline void exp2(const f32x8& x, f32x8& out) { detail::exp2Lanes(x, out); }
inline void pow(const f32x8& x, const f32x8& y, f32x8& out) { detail::powLanes(x, y, out); }
inline void log(const f32x8& x, f32x8& out) { detail::logScaledLanes(x, detail::kLn2, out); }
inline void log10(const f32x8& x, f32x8& out) { detail::logScaledLanes(x, detail::kLog10Of2, out); }
inline void exp(const f32x8& x, f32x8& out) { detail::expScaledLanes(x, detail::kLog2E, out); }
inline void exp10(const f32x8& x, f32x8& out) { detail::expScaledLanes(x, detail::kLog2Of10, out); }

// Single precision throughout: the functions of programs compiled at run time.
// A program runs one pixel at a time, so its speed is the length of the chain
// of dependent operations through it: these sum their polynomials as trees
// (see log2Core), and pow stays in single precision (the double-precision pow
// above costs about as much per value as the C library's powf at four lanes).
// Relative error against the exactly rounded value, for results in the normal
// range, as tested against long double (an ulp is 6e-8 to 1.2e-7 relative);
// results in the subnormal range are within 2^-149 absolute, but pow's:
//   log2, log    below 3e-7 (5 ulp; measured 2.4e-7 and 2.6e-7);
//   log10        below 4e-7 (7 ulp; measured 3.1e-7);
//   exp2, exp, exp10  below 2e-7 (4 ulp; measured 1.2e-7) on every float;
//   pow(x, y)    below 2e-7 + 1.8e-7 |y log2|x|| (3 + 3 |y log2|x|| ulp; for
//                subnormal results the same relative to 2^-126): the error of
//                log2 in single precision is multiplied by y. So within 3e-6
//                while |y log2|x|| <= 15, that is for a result between 2^-15
//                and 2^15, which covers display encodings and camera curves,
//                and within 2.3e-5 at the edge of the float range, far inside
//                half precision's 4.9e-4. Special values as C's.
//   atan2(y, x)  below 4e-7 (measured 3.0e-7); special values as C's.
namespace single {
inline float log2(float x) { float r; detail::log2Lanes<true>(x, r); return r; }
inline float exp2(float x) { float r; detail::exp2Lanes<true>(x, r); return r; }
inline f32x4 log2(const f32x4& x) { f32x4 r; detail::log2Lanes<true>(x, r); return r; }
inline f32x4 exp2(const f32x4& x) { f32x4 r; detail::exp2Lanes<true>(x, r); return r; }
inline void log2(const f32x8& x, f32x8& out) { detail::log2Lanes<true>(x, out); }
inline void exp2(const f32x8& x, f32x8& out) { detail::exp2Lanes<true>(x, out); }
inline float pow(float x, float y) { float r; detail::powSingleLanes(x, y, r); return r; }
inline float atan2(float y, float x) { return detail::atan2Single(y, x); }
inline void atan2(const f32x8& y, const f32x8& x, f32x8& out) { detail::atan2Lanes(y, x, out); }
inline float log(float x) { float r; detail::logSingleLanes(x, 0.693147181f, r); return r; }
inline float log10(float x) { float r; detail::logSingleLanes(x, 0.301030010f, r); return r; }
inline float exp(float x) { float r; detail::expBaseLanes(x, detail::kBaseE, r); return r; }
inline float exp10(float x) { float r; detail::expBaseLanes(x, detail::kBase10, r); return r; }
inline f32x4 pow(const f32x4& x, const f32x4& y) { f32x4 r; detail::powSingleLanes(x, y, r); return r; }
inline f32x4 log(const f32x4& x) { f32x4 r; detail::logSingleLanes(x, 0.693147181f, r); return r; }
inline f32x4 log10(const f32x4& x) { f32x4 r; detail::logSingleLanes(x, 0.301030010f, r); return r; }
inline f32x4 exp(const f32x4& x) { f32x4 r; detail::expBaseLanes(x, detail::kBaseE, r); return r; }
inline f32x4 exp10(const f32x4& x) { f32x4 r; detail::expBaseLanes(x, detail::kBase10, r); return r; }
inline void pow(const f32x8& x, const f32x8& y, f32x8& out) { detail::powSingleLanes(x, y, out); }
inline void log(const f32x8& x, f32x8& out) { detail::logSingleLanes(x, 0.693147181f, out); }
inline void log10(const f32x8& x, f32x8& out) { detail::logSingleLanes(x, 0.301030010f, out); }
inline void exp(const f32x8& x, f32x8& out) { detail::expBaseLanes(x, detail::kBaseE, out); }
inline void exp10(const f32x8& x, f32x8& out) { detail::expBaseLanes(x, detail::kBase10, out); }
}  // namespace single

}  // namespace mtl::fast
