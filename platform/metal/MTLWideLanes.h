// SPDX-License-Identifier: Apache-2.0
// Eight pixels in one value, for programs compiled at run time: wide::f1 holds
// one float of eight pixels, wide::f3 and wide::f4 hold a float3 and a float4 of
// eight pixels as structures of arrays (.r of all eight, then .g, ...), i1 and b1
// an int and a comparison's outcome. A program step written for one pixel's
// float, float3, float4 and int runs on eight pixels when those names are read
// as these types: every operation is the one-pixel operation lane by lane, in
// the same order (contraction is off), and the maths functions are the
// fast-math header's 8-wide forms, whose bits equal the one-lane forms'. The
// one difference: a number written with a decimal point (a double in C++) meets
// a wide value as a float, where one pixel's arithmetic would be done in double.
//
// Only the operations and functions that the transform steps use are here; a
// step that needs anything else stays in its one-pixel form (see the program
// writer). 8-wide values pass by reference (see MTLRowKernel.h).
#pragma once

#include <cstdint>

#include "metal/MTLFastMath.h"
#include "metal/MTLTypes.h"

namespace mtl::wide {

using F8 = fast::f32x8;
using I8 = fast::i32x8;

struct b1 {
    I8 m;  // -1 where true, 0 where false
};
inline b1 operator!(const b1& a) { return {~a.m}; }
inline b1 operator&(const b1& a, const b1& b) { return {a.m & b.m}; }
// Whether any of the eight lanes is true: a masked block of a step (see the
// program writer) whose mask is false in every lane changes nothing, so it is
// skipped whole.
inline bool any(const b1& b) {
#if defined(__AVX__)
    return __builtin_ia32_movmskps256(__builtin_bit_cast(F8, b.m)) != 0;
#else
    for (int i = 0; i < 8; ++i)
        if (b.m[i]) return true;
    return false;
#endif
}
// Whether all eight lanes are true.
inline bool every(const b1& b) {
#if defined(__AVX__)
    return __builtin_ia32_movmskps256(__builtin_bit_cast(F8, b.m)) == 0xff;
#else
    for (int i = 0; i < 8; ++i)
        if (!b.m[i]) return false;
    return true;
#endif
}

struct i1;

struct f1 {
    F8 v;
    f1() = default;
    f1(const F8& x) : v(x) {}
    // s in every lane as it is: 0 + s would turn -0 into +0.
    f1(float s) : v(F8{s, s, s, s, s, s, s, s}) {}
    f1(double s) : f1(float(s)) {}
    f1(int s) : f1(float(s)) {}
    explicit f1(const b1& b) : v(b.m ? F8{} + 1.0f : F8{}) {}
    explicit f1(const i1& i);
};
// Free functions (not hidden friends), so that f3's and f4's lanes, which read
// as an f1, find them too.
inline f1 operator+(const f1& a, const f1& b) { return a.v + b.v; }
inline f1 operator-(const f1& a, const f1& b) { return a.v - b.v; }
inline f1 operator*(const f1& a, const f1& b) { return a.v * b.v; }
inline f1 operator/(const f1& a, const f1& b) { return a.v / b.v; }
inline f1 operator-(const f1& a) { return -a.v; }
inline b1 operator<(const f1& a, const f1& b) { return {a.v < b.v}; }
inline b1 operator>(const f1& a, const f1& b) { return {a.v > b.v}; }
inline b1 operator<=(const f1& a, const f1& b) { return {a.v <= b.v}; }
inline b1 operator>=(const f1& a, const f1& b) { return {a.v >= b.v}; }
inline b1 operator==(const f1& a, const f1& b) { return {a.v == b.v}; }
inline b1 operator!=(const f1& a, const f1& b) { return {a.v != b.v}; }

// int(x) truncates toward zero, as a one-pixel int(x) does.
struct i1 {
    I8 v;
    i1() = default;
    i1(const I8& x) : v(x) {}
    i1(int s) : v(I8{} + s) {}
    explicit i1(const f1& x) : v(__builtin_convertvector(x.v, I8)) {}
    friend i1 operator+(const i1& a, const i1& b) { return a.v + b.v; }
    friend i1 operator-(const i1& a, const i1& b) { return a.v - b.v; }
    friend i1 operator*(const i1& a, const i1& b) { return a.v * b.v; }
    friend b1 operator<(const i1& a, const i1& b) { return {a.v < b.v}; }
    friend b1 operator>(const i1& a, const i1& b) { return {a.v > b.v}; }
    friend b1 operator<=(const i1& a, const i1& b) { return {a.v <= b.v}; }
    friend b1 operator>=(const i1& a, const i1& b) { return {a.v >= b.v}; }
    friend b1 operator==(const i1& a, const i1& b) { return {a.v == b.v}; }
    friend b1 operator!=(const i1& a, const i1& b) { return {a.v != b.v}; }
};
inline f1::f1(const i1& i) : v(__builtin_convertvector(i.v, F8)) {}

struct b3 {
    b1 x, y, z;
};

// Lane I of S wide floats, so that `p.r` and `p.rgb.g` read and write as in the
// shading language; it reads as an f1.
template <int S, int I> struct lane {
    F8 v[S];
    operator f1() const { return v[I]; }
    lane& operator=(const f1& x) {
        v[I] = x.v;
        return *this;
    }
    lane& operator=(const lane& o) {
        v[I] = o.v[I];
        return *this;
    }
};

// The first three of S wide floats: f3 itself (S = 3) and f4's .rgb (S = 4).
template <int S> struct v3 {
    union {
        F8 v[S];
        lane<S, 0> x, r;
        lane<S, 1> y, g;
        lane<S, 2> z, b;
    };
    v3() {}
    v3(const f1& a, const f1& b_, const f1& c) { set(a, b_, c); }
    explicit v3(const f1& s) { set(s, s, s); }
    template <int T> v3(const v3<T>& o) { set(o[0], o[1], o[2]); }
    v3(const v3& o) { set(o[0], o[1], o[2]); }
    template <int T> v3& operator=(const v3<T>& o) { return set(o[0], o[1], o[2]); }
    v3& operator=(const v3& o) { return set(o[0], o[1], o[2]); }
    f1 operator[](int i) const { return v[i]; }
    v3& set(const f1& a, const f1& b_, const f1& c) {
        v[0] = a.v, v[1] = b_.v, v[2] = c.v;
        return *this;
    }
};
using f3 = v3<3>;

struct f4 {
    union {
        F8 v[4];
        lane<4, 0> x, r;
        lane<4, 1> y, g;
        lane<4, 2> z, b;
        lane<4, 3> w, a;
        v3<4> rgb;
    };
    f4() {}
    f4(const f1& a_, const f1& b_, const f1& c, const f1& d) { set(a_, b_, c, d); }
    f4(const f3& t, const f1& d) { set(t[0], t[1], t[2], d); }
    explicit f4(const f1& s) { set(s, s, s, s); }
    f4(const f4& o) { set(o[0], o[1], o[2], o[3]); }
    f4& operator=(const f4& o) { return set(o[0], o[1], o[2], o[3]); }
    f1 operator[](int i) const { return v[i]; }
    f4& set(const f1& a_, const f1& b_, const f1& c, const f1& d) {
        v[0] = a_.v, v[1] = b_.v, v[2] = c.v, v[3] = d.v;
        return *this;
    }
};

// Lane-wise arithmetic of f3 and f4, with each other or with an f1.
#define QX_WIDE_OPERATOR(op)                                                                        \
    inline f3 operator op(const f3& a, const f3& b) { return {a.x op b.x, a.y op b.y, a.z op b.z}; } \
    inline f3 operator op(const f3& a, const f1& s) { return {a.x op s, a.y op s, a.z op s}; }       \
    inline f3 operator op(const f1& s, const f3& b) { return {s op b.x, s op b.y, s op b.z}; }       \
    inline f4 operator op(const f4& a, const f4& b) { return {a.x op b.x, a.y op b.y, a.z op b.z, a.w op b.w}; } \
    inline f4 operator op(const f4& a, const f1& s) { return {a.x op s, a.y op s, a.z op s, a.w op s}; }         \
    inline f4 operator op(const f1& s, const f4& b) { return {s op b.x, s op b.y, s op b.z, s op b.w}; }
QX_WIDE_OPERATOR(+)
QX_WIDE_OPERATOR(-)
QX_WIDE_OPERATOR(*)
QX_WIDE_OPERATOR(/)
#undef QX_WIDE_OPERATOR
inline f3 operator-(const f3& a) { return {-a[0], -a[1], -a[2]}; }
inline f4 operator-(const f4& a) { return {-a[0], -a[1], -a[2], -a[3]}; }
inline b3 operator<(const f3& a, const f3& b) { return {a.x < b.x, a.y < b.y, a.z < b.z}; }
inline b3 operator>(const f3& a, const f3& b) { return {a.x > b.x, a.y > b.y, a.z > b.z}; }

// A column-major matrix of numbers (one for all pixels) times a column:
// column 0 times v[0], plus column 1 times v[1], ..., as for one pixel.
inline f4 operator*(const float4x4& m, const f4& v) {
    f4 r;
    for (int i = 0; i < 4; ++i) {
        f1 s = f1(m[0][i]) * v[0];
        for (int c = 1; c < 4; ++c) s = s + f1(m[c][i]) * v[c];
        r.v[i] = s.v;
    }
    return r;
}

// One-argument and two-argument functions of f1, lane-wise over f3 and f4.
#define QX_WIDE_FN1(name)                                                                      \
    inline f3 name(const f3& a) { return {name(a.x), name(a.y), name(a.z)}; }                  \
    inline f4 name(const f4& a) { return {name(a.x), name(a.y), name(a.z), name(a.w)}; }
#define QX_WIDE_FN2(name)                                                                                      \
    inline f3 name(const f3& a, const f3& b) { return {name(a.x, b.x), name(a.y, b.y), name(a.z, b.z)}; }     \
    inline f4 name(const f4& a, const f4& b) { return {name(a.x, b.x), name(a.y, b.y), name(a.z, b.z), name(a.w, b.w)}; }

// min and max return the other operand when one is NaN (fminNumber, fmaxNumber).
// Where the unit is built for AVX (the run-time programs are), the processor's
// minimum and maximum give b < a ? b : a and b > a ? b : a in one instruction
// (a when either is NaN, and a for two zeros, as here), and only a NaN a is
// left to replace by b: a test that folds away when a is a number written in the
// program, as most of the programs' bounds are. The same bits as the selects.
inline f1 min(const f1& a, const f1& b) {
#if defined(__AVX__)
    const F8 m = __builtin_ia32_minps256(b.v, a.v);
    return a.v != a.v ? b.v : m;
#else
    return ((b.v < a.v) | (a.v != a.v)) ? b.v : a.v;
#endif
}
inline f1 max(const f1& a, const f1& b) {
#if defined(__AVX__)
    const F8 m = __builtin_ia32_maxps256(b.v, a.v);
    return a.v != a.v ? b.v : m;
#else
    return ((b.v > a.v) | (a.v != a.v)) ? b.v : a.v;
#endif
}
inline f1 clamp(const f1& x, const f1& lo, const f1& hi) { return min(max(x, lo), hi); }
inline f1 abs(const f1& a) { return __builtin_bit_cast(F8, __builtin_bit_cast(I8, a.v) & (I8{} + 0x7fffffff)); }
inline f1 sqrt(const f1& a) {
#if defined(__AVX__)
    // Where the unit is built for AVX (the run-time programs are), one instruction
    // for the eight lanes: the square root is correctly rounded either way, so the
    // bits are sqrtf's, without its errno branch per lane.
    return F8(__builtin_ia32_sqrtps256(a.v));
#else
    F8 r;
    for (int i = 0; i < 8; ++i) r[i] = __builtin_sqrtf(a.v[i]);
    return r;
#endif
}
inline f1 sign(const f1& x) {
    const F8 zero{}, one = zero + 1.0f;
    return x.v > zero ? one : (x.v < zero ? -one : (x.v == x.v ? x.v : zero));
}
inline f1 mix(const f1& x, const f1& y, const f1& a) { return x + (y - x) * a; }
inline f1 select(const f1& a, const f1& b, const b1& c) { return c.m ? b.v : a.v; }
// A base of 2 in every lane (a log curve's, written as a constant) is 2^y:
// exp2 gives the general form's bits, whose log2 of 2 is exactly 1 and whose
// rules, for a base of 2, give exp2's results but for a NaN exponent, which they
// turn into the default NaN. Without the logarithm and the rules, then; always
// inlined, so that a constant base folds the test away.
__attribute__((always_inline)) inline f1 pow(const f1& x, const f1& y) {
    F8 r;
    if (every(x == f1(2.0f))) {
        fast::single::exp2(y.v, r);
        r = y.v != y.v ? F8{} + __builtin_nanf("") : r;
    } else {
        fast::single::pow(x.v, y.v, r);
    }
    return r;
}
inline f1 atan2(const f1& y, const f1& x) {
    F8 r;
    fast::single::atan2(y.v, x.v, r);
    return r;
}
#define QX_WIDE_FAST(name)                 \
    inline f1 name(const f1& x) {          \
        F8 r;                              \
        fast::single::name(x.v, r);        \
        return r;                          \
    }                                      \
    QX_WIDE_FN1(name)
QX_WIDE_FAST(log)
QX_WIDE_FAST(log2)
QX_WIDE_FAST(log10)
QX_WIDE_FAST(exp)
QX_WIDE_FAST(exp2)
QX_WIDE_FAST(exp10)
#undef QX_WIDE_FAST
QX_WIDE_FN1(abs)
QX_WIDE_FN1(sqrt)
QX_WIDE_FN1(sign)
QX_WIDE_FN2(min)
QX_WIDE_FN2(max)
__attribute__((always_inline)) inline f3 pow(const f3& a, const f3& b) {
    return {pow(a.x, b.x), pow(a.y, b.y), pow(a.z, b.z)};
}
__attribute__((always_inline)) inline f4 pow(const f4& a, const f4& b) {
    return {pow(a.x, b.x), pow(a.y, b.y), pow(a.z, b.z), pow(a.w, b.w)};
}
#undef QX_WIDE_FN1
#undef QX_WIDE_FN2
inline f3 clamp(const f3& x, const f3& lo, const f3& hi) { return min(max(x, lo), hi); }
inline f3 mix(const f3& x, const f3& y, const f1& a) { return {mix(x.x, y.x, a), mix(x.y, y.y, a), mix(x.z, y.z, a)}; }
inline f4 mix(const f4& x, const f4& y, const f1& a) {
    return {mix(x.x, y.x, a), mix(x.y, y.y, a), mix(x.z, y.z, a), mix(x.w, y.w, a)};
}
inline f3 select(const f3& a, const f3& b, const b1& c) { return {select(a[0], b[0], c), select(a[1], b[1], c), select(a[2], b[2], c)}; }
inline f4 select(const f4& a, const f4& b, const b1& c) {
    return {select(a[0], b[0], c), select(a[1], b[1], c), select(a[2], b[2], c), select(a[3], b[3], c)};
}
inline f3 select(const f3& a, const f3& b, const b3& c) {
    return {select(a.x, b.x, c.x), select(a.y, b.y, c.y), select(a.z, b.z, c.z)};
}
// Summed left to right, as for one pixel.
inline f1 dot(const f3& a, const f3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline f1 dot(const f4& a, const f4& b) { return a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w; }

// table[index] in each lane, for indices in [0, count). Tables of up to 16
// values are held in two registers and picked from by lane (a permute each), not
// read lane by lane.
// Always inlined, as quadraticCurve: with a curve's tables known where it is
// called, the registers are built once, not on every call.
__attribute__((always_inline)) inline void lookup(const float* table, int count, const I8& index, F8& out) {
    if (count <= 16) {
        F8 low, high;
        for (int j = 0; j < 8; ++j) {
            low[j] = j < count ? table[j] : 0.0f;
            high[j] = j + 8 < count ? table[j + 8] : 0.0f;
        }
        const I8 lane = index & 7;
        F8 fromLow, fromHigh;
        fast::permute(low, lane, fromLow);
        fast::permute(high, lane, fromHigh);
        out = index < 8 ? fromLow : fromHigh;
        return;
    }
    for (int k = 0; k < 8; ++k) out[k] = table[index[k]];
}

// A curve of quadratic segments, as the transform library's grading curves
// evaluate it for one value: curve `curve` has the knots
// knots[knotsOffsets[2c] ...] (knotsOffsets[2c + 1] of them, rising) and three
// rows of coefficients A, B, C, one per segment, in coefs from
// coefsOffsets[2c] (coefsOffsets[2c + 1] in all). Below the first knot and above
// the last the curve goes on along its tangent; between them segment i, the one
// whose upper knot is the first above x (the last for NaN), gives
// (A t + B) t + C with t = x - knot i. Without coefficients it is the identity.
//
// Always inlined: a program calls it with its curve's constant tables and index,
// so the knot count, the segment search and the coefficient registers fold into
// straight code for that one curve; a call would rebuild them every time.
__attribute__((always_inline)) inline f1 quadraticCurve(const int* knotsOffsets, const float* knots,
                                                        const int* coefsOffsets, const float* coefs, int curve,
                                                        const f1& x) {
    const int knotsOffs = knotsOffsets[curve * 2], knotsCnt = knotsOffsets[curve * 2 + 1];
    const int coefsOffs = coefsOffsets[curve * 2], coefsSets = coefsOffsets[curve * 2 + 1] / 3;
    if (coefsSets == 0) return x;
    const float knStart = knots[knotsOffs], knEnd = knots[knotsOffs + knotsCnt - 1];
    const f1 below = (x - knStart) * coefs[coefsOffs + coefsSets] + coefs[coefsOffs + coefsSets * 2];

    const float lastA = coefs[coefsOffs + coefsSets - 1], lastB = coefs[coefsOffs + coefsSets * 2 - 1];
    const float lastC = coefs[coefsOffs + coefsSets * 3 - 1];
    const float lastT = knEnd - knots[knotsOffs + knotsCnt - 2];
    const float slope = 2.f * lastA * lastT + lastB;
    const float offs = (lastA * lastT + lastB) * lastT + lastC;
    const f1 above = (x - knEnd) * slope + offs;

    // The segment: the count of inner knots that x is not below.
    I8 segment{};
    for (int j = 0; j < knotsCnt - 2; ++j) segment -= ~(x.v < knots[knotsOffs + j + 1]);
    F8 a, b, c, kn;
    lookup(coefs + coefsOffs, coefsSets, segment, a);
    lookup(coefs + coefsOffs + coefsSets, coefsSets, segment, b);
    lookup(coefs + coefsOffs + coefsSets * 2, coefsSets, segment, c);
    lookup(knots + knotsOffs, knotsCnt - 1, segment, kn);
    const f1 t = x - f1(kn);
    const f1 inside = (f1(a) * t + f1(b)) * t + f1(c);
    return select(select(inside, above, x >= knEnd), below, x <= knStart);
}

// A run of a program's steps that treat each channel alike and alone (a tone
// curve between logarithms, a camera encoding, a power), as a table of the
// run's own results: f(v) is the run applied to the pixel (v, v, v, v), cut into
// segments 1/64 of an octave long from 2^-20 to 2^20, which the float's bits
// index directly (the exponent and the top six bits of the mantissa name the
// segment, the other seventeen bits are the position t in it). On each segment
// f is the cubic through f at t = 0, 1/3, 2/3 and 1 (worked out in double from
// the run's values there), and +0 has f(+0). A segment whose cubic misses f by
// more than 2^-19 of the segment's largest value at any of t = 1/16, 3/16, ...,
// 15/16 (a break or clamp of the curve inside it), or whose coefficients are
// not finite, is left out (its coefficients are NaN), as is any value outside
// the segments (negative, below 2^-20 but not +0, at or above 2^20, not a
// number): those lanes take the run's exact steps. The interpolation error of
// a smooth f is about (h/3)^4 / 24 of its fourth derivative on a segment of
// length h, far below a float's precision for the transforms' curves; the
// tests hold the measured bound.
struct ChannelTable {
    static constexpr int kLowExponent = -20;
    static constexpr int kOctaves = 40;
    static constexpr int kStepBits = 6;  // 64 segments an octave
    static constexpr int kFractionBits = 23 - kStepBits;
    static constexpr int kSegments = kOctaves << kStepBits;
    static constexpr unsigned kLowBits = unsigned(127 + kLowExponent) << 23;  // 2^-20
    static constexpr unsigned kSpan = unsigned(kOctaves) << 23;
    static constexpr int kChecks = 8;  // points a segment's cubic is checked at

    float zero[4];
    float coefficients[4][kSegments][4];  // channel, segment, c0 + t (c1 + t (c2 + t c3))
    // Alpha at 1, where a segment starts (its value there is c0, exactly), and
    // whether the table answers it (-1) or not (0): the alpha that the programs
    // carry through their stages is 1 in every lane, and apply() takes these two
    // as they stand rather than working them out again for every eight pixels.
    float alphaAtOne;
    std::int32_t alphaAtOneAnswered;
    // The numbers locate() works with, in every lane: written as constants, the
    // compiler builds each again from an immediate for every lookup (three
    // instructions apiece), where a member of the table is an operand in memory.
    typedef unsigned U8 __attribute__((vector_size(32)));
    U8 lowBitsLanes = U8{} + kLowBits, lastInsideLanes = U8{} + (kSpan - 1),
       fractionLanes = U8{} + ((1u << kFractionBits) - 1);

    static float at(int segment, double t) {
        const double x0 = double(__builtin_bit_cast(float, kLowBits + (unsigned(segment) << kFractionBits)));
        const double x1 = double(__builtin_bit_cast(float, kLowBits + (unsigned(segment + 1) << kFractionBits)));
        return float(x0 + t * (x1 - x0));
    }

    // `run(v)` is the steps applied to one pixel of four equal channels v.
    template <class Run> explicit ChannelTable(Run run) {
        const float4 z = run(0.0f);
        for (int c = 0; c < 4; ++c) zero[c] = z[c];
        float4 y0 = run(at(0, 0.0));
        for (int i = 0; i < kSegments; ++i) {
            // The nodes as the floats they are, in units of the segment.
            const double x0 = double(at(i, 0.0)), h = double(at(i, 1.0)) - x0;
            double t[4] = {0.0, (double(at(i, 1.0 / 3.0)) - x0) / h, (double(at(i, 2.0 / 3.0)) - x0) / h, 1.0};
            const float4 y1 = run(at(i, 1.0 / 3.0)), y2 = run(at(i, 2.0 / 3.0)), y3 = run(at(i, 1.0));
            float4 checks[kChecks];
            double checkT[kChecks];
            for (int k = 0; k < kChecks; ++k) {
                const float x = at(i, (2.0 * k + 1.0) / (2.0 * kChecks));
                checks[k] = run(x);
                checkT[k] = (double(x) - x0) / h;
            }
            for (int c = 0; c < 4; ++c) {
                // Newton's divided differences, then the monomial form.
                double d[4] = {y0[c], y1[c], y2[c], y3[c]};
                for (int k = 1; k < 4; ++k)
                    for (int m = 3; m >= k; --m) d[m] = (d[m] - d[m - 1]) / (t[m] - t[m - k]);
                // p(t) = d0 + (t - t0)(d1 + (t - t1)(d2 + (t - t2) d3)), t0 = 0.
                const double a3 = d[3], a2 = d[2] - d[3] * (t[1] + t[2]),
                             a1 = d[1] - d[2] * t[1] + d[3] * t[1] * t[2], a0 = d[0];
                float* out = coefficients[c][i];
                out[0] = float(a0), out[1] = float(a1), out[2] = float(a2), out[3] = float(a3);
                double scale = __builtin_fabs(double(y0[c])) > __builtin_fabs(double(y3[c])) ? __builtin_fabs(double(y0[c]))
                                                                                     : __builtin_fabs(double(y3[c]));
                bool usable = true;
                for (int k = 0; k < kChecks; ++k) {
                    const double u = checkT[k], p = a0 + u * (a1 + u * (a2 + u * a3)), f = double(checks[k][c]);
                    scale = __builtin_fabs(f) > scale ? __builtin_fabs(f) : scale;
                    usable = usable && __builtin_fabs(p - f) <= 0x1p-19 * scale;
                }
                // Coefficients this small cannot sum past the float range.
                for (int k = 0; k < 4; ++k) usable = usable && __builtin_fabs(double(out[k])) <= 1.0e37;
                if (!usable) out[0] = out[1] = out[2] = out[3] = __builtin_nanf("");
            }
            y0 = y3;
        }
        alphaAtOne = coefficients[3][-kLowExponent << kStepBits][0];
        alphaAtOneAnswered = alphaAtOne == alphaAtOne ? -1 : 0;
    }

    // The segment of each of the eight values x (0 where x lies outside the
    // table), the position t in it, and whether x lies inside.
    void locate(const F8& x, I8& segment, F8& t, I8& in) const {
        const U8 rel = __builtin_bit_cast(U8, x) - lowBitsLanes;
        in = rel <= lastInsideLanes;  // false for negatives, NaN and infinities too
        segment = in ? __builtin_bit_cast(I8, rel >> kFractionBits) : I8{};
        t = __builtin_convertvector(__builtin_bit_cast(I8, rel & fractionLanes), F8) * (1.0f / float(1 << kFractionBits));
    }

    // Channel c of the run for the eight values x: `out` where `inside` is true;
    // +0 is left out here (see lookupWithZero and apply).
    void lookup(int c, const F8& x, F8& out, I8& inside) const {
        I8 segment, in;
        F8 t;
        locate(x, segment, t, in);
        const I8 index = segment * 4;
        F8 a[4];
        const float* table = &coefficients[c][0][0];
#if defined(__AVX2__)
        // The four gathers read from one base register at offsets 0, 4, 8 and 12
        // bytes. Left alone, the compiler keeps table + k as four loop invariants,
        // spilled for want of registers and loaded again for every gather; the
        // empty statement makes the base a value of this call.
        asm volatile("" : "+r"(table));
        // The builtin beneath the gather intrinsic, as each compiler spells it
        // (the intrinsics' header would bring the C library's abs into programs
        // that define their own).
        const F8 all = __builtin_bit_cast(F8, I8{} - 1);
#if defined(__clang__)
        for (int k = 0; k < 4; ++k) a[k] = __builtin_ia32_gatherd_ps256(F8{}, table + k, index, all, 4);
#else
        for (int k = 0; k < 4; ++k) a[k] = __builtin_ia32_gathersiv8sf(F8{}, table + k, index, all, 4);
#endif
#else
        for (int k = 0; k < 4; ++k)
            for (int l = 0; l < 8; ++l) a[k][l] = table[index[l] + k];
#endif
        const F8 r = a[0] + t * (a[1] + t * (a[2] + t * a[3]));
        inside = in & (r == r);  // a left-out segment's coefficients are NaN
        out = r;
    }

    // Lookup of channel c with +0 answered too (f(+0)); lookup() leaves it out.
    void lookupWithZero(int c, const F8& x, F8& out, I8& inside) const {
        lookup(c, x, out, inside);
        const I8 isZero = __builtin_bit_cast(I8, x) == 0;  // +0 only
        out = isZero ? f1(zero[c]).v : out;
        inside |= isZero;
    }

    // p through the run: from the table where it answers, else by `exact`, a
    // function that applies the run's steps to an f4 in place.
    template <class Exact> void apply(f4& p, Exact exact) const {
        f4 table;
        I8 inside[4];
        for (int c = 0; c < 3; ++c) lookup(c, p.v[c], table.v[c], inside[c]);
        if (every(b1{p.v[3] == 1.0f})) {
            table.v[3] = f1(alphaAtOne).v;
            inside[3] = i1(alphaAtOneAnswered).v;
        } else {
            lookup(3, p.v[3], table.v[3], inside[3]);
        }
        if (every(b1{inside[0] & inside[1] & inside[2] & inside[3]})) {
            p = table;
            return;
        }
        // Black (+0) is answered here, off the common path.
        for (int c = 0; c < 4; ++c) {
            const I8 isZero = __builtin_bit_cast(I8, p.v[c]) == 0;
            table.v[c] = isZero ? f1(zero[c]).v : table.v[c];
            inside[c] |= isZero;
        }
        if (every(b1{inside[0] & inside[1] & inside[2] & inside[3]})) {
            p = table;
            return;
        }
        f4 e = p;
        exact(e);
        for (int c = 0; c < 4; ++c) p.v[c] = inside[c] ? table.v[c] : e.v[c];
    }
};

// select(float4(0), p, isfinite(p)): NaN and infinities become 0.
inline f4 finite(const f4& p) {
    f4 r;
    for (int c = 0; c < 4; ++c) {
        const F8 v = p.v[c];
        r.v[c] = __builtin_bit_cast(F8, __builtin_bit_cast(I8, v) & (I8{} + 0x7fffffff)) <= 3.40282347e38f ? v : F8{};
    }
    return r;
}

// Eight pixels' float4 into one f4 and back.
inline void load(const float4* p, f4& out) {
    for (int c = 0; c < 4; ++c)
        for (int k = 0; k < 8; ++k) out.v[c][k] = p[k][c];
}
inline void store(const f4& in, float4* p) {
    for (int k = 0; k < 8; ++k)
        for (int c = 0; c < 4; ++c) p[k][c] = in.v[c][k];
}

}  // namespace mtl::wide
