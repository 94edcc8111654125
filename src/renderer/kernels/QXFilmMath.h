// SPDX-License-Identifier: Apache-2.0
// Arithmetic the film kernels share with the host and the tests: the print
// looks' ACEScct domain, the grain's counter-based Gaussian noise and the noise
// blur's strength. Scalar and 8-wide forms run the same operations in the same
// order, so they agree bit for bit.
#pragma once

#include <cstdint>

#include "metal/MTLFastMath.h"
#include "metal/MTLRowKernel.h"

namespace qxfilm {

using mtl::rows::f32x8;
using i32x8 = mtl::rows::i32x8;
typedef unsigned u32x8 __attribute__((vector_size(32)));

// ---- Logarithm ------------------------------------------------------------------

// log2 of a positive normal value (2^-126 and above; the noise's draws lie in
// [2^-24, 1], the print's in [2^-7, +inf]): u = 2^e m with m in [sqrt(1/2),
// sqrt(2)), then log2 m = 2 / ln 2 (s + s^3 / 3 + s^5 / 5 + ...) for s = (m - 1)
// / (m + 1) to s^9 (|s| <= 0.172: remainder below 3e-9): the fast-maths
// logarithm's operations, so its bits, without its scaling of subnormal inputs.
// +inf gives 128, which callers replace.
inline void log2Normal(const f32x8& u, f32x8& out) {
    const u32x8 bits = (u32x8)u;
    const u32x8 mantissa = (bits & 0x007fffffu) | 0x3f800000u;  // 1 .. 2
    f32x8 m = (f32x8)mantissa;
    const i32x8 high = m > 1.41421356f;
    m = high ? m * 0.5f : m;
    const i32x8 e = __builtin_convertvector(bits >> 23, i32x8) - 127 - high;  // high is -1 where set
    const f32x8 s = (m - 1.0f) / (m + 1.0f), s2 = s * s;
    const f32x8 p = (((0.320598898f * s2 + 0.412198583f) * s2 + 0.577078016f) * s2 + 0.961796694f) * s2 + 2.88539008f;
    out = __builtin_convertvector(e, f32x8) + s * p;
}

// ---- ACEScct (S-2016-001), the print looks' domain ---------------------------------

// A local copy of the published curve: the print kernel runs it per pixel in
// 8-wide form, where the colour-management library's scalar transforms do not reach.
inline constexpr float kACEScctBreakLinear = 0.0078125f;
inline constexpr float kACEScctBreakCode = 0.155251141552511f;
inline constexpr float kACEScctSlope = 10.5402377416545f;
inline constexpr float kACEScctOffset = 0.0729055341958355f;

// Linear AP1 to ACEScct. The logarithm counts only above the break (2^-7),
// where x is a normal value, +inf or (failing x <= break) NaN: taken of x held
// to at least the break, with +inf and NaN put back as the fast maths' log2
// gives them, it has that log2's bits where it counts, without its handling of
// zero, negative and subnormal values, which never get there.
inline void linearToACEScct(f32x8& x) {
    const f32x8 inf = f32x8{} + __builtin_inff();
    f32x8 l;
    log2Normal(x > kACEScctBreakLinear ? x : f32x8{} + kACEScctBreakLinear, l);
    l = x == inf ? inf : l;
    l = x != x ? f32x8{} + __builtin_nanf("") : l;
    const f32x8 logPart = (l + 9.72f) / 17.52f;
    const f32x8 linearPart = x * kACEScctSlope + kACEScctOffset;
    x = x <= kACEScctBreakLinear ? linearPart : logPart;
}
// ACEScct to linear AP1, held to the half-float maximum as the decoder of the
// colour-management library holds it.
inline void acescctToLinear(f32x8& v) {
    f32x8 e = v * 17.52f - 9.72f;
    f32x8 p;
    mtl::fast::exp2(e, p);
    p = p < 65504.0f ? p : f32x8{} + 65504.0f;
    const f32x8 linearPart = (v - kACEScctOffset) / kACEScctSlope;
    v = v <= kACEScctBreakCode ? linearPart : p;
}

// Linear Rec.709 (D65) to linear AP1 (D60) and back: the primaries' matrices with
// the Bradford adaptation from D65 to the ACES white (0.32168, 0.33767).
inline constexpr float kRec709ToAP1[3][3] = {{0.6130974024f, 0.3395231462f, 0.0473794514f},
                                             {0.0701937225f, 0.9163538791f, 0.0134523985f},
                                             {0.0206155929f, 0.1095697729f, 0.8698146342f}};
inline constexpr float kAP1ToRec709[3][3] = {{1.7050509927f, -0.6217921207f, -0.0832588720f},
                                             {-0.1302564175f, 1.1408047366f, -0.0105483191f},
                                             {-0.0240033568f, -0.1289689761f, 1.1529723329f}};

inline void multiply(const float (&m)[3][3], f32x8& r, f32x8& g, f32x8& b) {
    const f32x8 x = m[0][0] * r + m[0][1] * g + m[0][2] * b;
    const f32x8 y = m[1][0] * r + m[1][1] * g + m[1][2] * b;
    const f32x8 z = m[2][0] * r + m[2][1] * g + m[2][2] * b;
    r = x;
    g = y;
    b = z;
}

// ---- Grain noise ------------------------------------------------------------------

// A 32-bit integer mixer with full avalanche (the "lowbias32" constants published
// by C. Wellons, 2018).
// Works in place (8-wide values never come back from a function).
template <class U> inline void mix32(U& v) {
    v ^= v >> 16;
    v *= 0x7feb352du;
    v ^= v >> 15;
    v *= 0x846ca68bu;
    v ^= v >> 16;
}

inline constexpr std::uint32_t kGolden = 0x9e3779b9u;

// The counter of pixel (x, y) (image orientation) in frame `key`:
// x + mix32(y + mix32(key ^ golden)); draw k of the pixel is mix32(counter + k x
// golden). Each row's counters are its own hash plus x; the draws' inputs of two
// pixels of a row never meet, as k x golden (k = 1, 2, 3) and its differences
// are more than 16384 away from 0 modulo 2^32 and rows are at most 16384 wide.
// The row's part is the same for a whole row: rowSeed makes it once.
inline std::uint32_t rowSeed(std::uint32_t y, std::uint32_t key) {
    std::uint32_t seed = key ^ kGolden;
    mix32(seed);
    std::uint32_t t = y + seed;
    mix32(t);
    return t;
}
inline void rowCounter(const u32x8& x, std::uint32_t row, u32x8& counter) { counter = x + row; }
template <class U> inline void noiseCounter(const U& x, const U& y, std::uint32_t key, U& counter) {
    std::uint32_t seed = key ^ kGolden;
    mix32(seed);
    U t = y + seed;
    mix32(t);
    counter = x + t;
}

// A uniform value in (0, 1]: the top 24 bits, plus one, over 2^24 (never 0, so
// the logarithm below stays finite).
inline void uniform(const u32x8& bits, f32x8& out) {
    const i32x8 top = __builtin_convertvector(bits >> 8, i32x8) + 1;
    out = __builtin_convertvector(top, f32x8) * (1.0f / 16777216.0f);
}

// sin and cos of 2 pi k / 65536 for 16-bit turns k (0 .. 65535). The quadrant
// q nearest k (k + 8192 over 16384) leaves an angle phi of at most pi / 4 either
// side, all in integers, so phi is exact to float rounding; Taylor series to
// phi^7 (sin) and phi^8 (cos) there (remainders below 3.2e-7 and 2.5e-8); then the
// quadrant's turn by q pi / 2: q odd swaps sin and cos, sin is negative in
// quadrants 2 and 3, cos in quadrants 1 and 2.
inline void sinCosTurn16(const u32x8& k, f32x8& s, f32x8& c) {
    const u32x8 q = (k + 8192u) >> 14;  // 0 .. 4, 4 the same as 0 (low two bits)
    const i32x8 offset = __builtin_convertvector(k, i32x8) - __builtin_convertvector(q << 14, i32x8);  // -8192 .. 8191
    const f32x8 phi = __builtin_convertvector(offset, f32x8) * 9.58737992e-5f;  // 2 pi / 65536
    const f32x8 p2 = phi * phi;
    const f32x8 sp = phi + phi * p2 * ((-1.98412698e-4f * p2 + 8.33333333e-3f) * p2 - 0.166666667f);
    const f32x8 cp = (((2.48015873e-5f * p2 - 1.38888889e-3f) * p2 + 4.16666667e-2f) * p2 - 0.5f) * p2 + 1.0f;
    const i32x8 odd = __builtin_convertvector(q & 1u, i32x8) != 0;
    const u32x8 sinSign = (q & 2u) << 30;               // quadrants 2 and 3
    const u32x8 cosSign = ((q ^ (q >> 1)) & 1u) << 31;  // quadrants 1 and 2
    const f32x8 sq = odd ? cp : sp, cq = odd ? sp : cp;
    s = (f32x8)((u32x8)sq ^ sinSign);
    c = (f32x8)((u32x8)cq ^ cosSign);
}

// Four standard normal values of a pixel by Box and Muller, from three draws:
// the radii r = sqrt(-2 ln u) of the top 24 bits of draws 1 and 2 (24 bits keep
// the tails to 5.8 sigma), the angles 2 pi t of the two 16-bit halves of draw 3;
// (r cos, r sin) for each pair.
inline void gaussians(const u32x8& counter, f32x8 (&out)[4]) {
    u32x8 d[3] = {counter + kGolden, counter + kGolden * 2u, counter + kGolden * 3u};
    mix32(d[0]);
    mix32(d[1]);
    mix32(d[2]);
    const u32x8 turns[2] = {d[2] >> 16, d[2] & 0xffffu};
    for (int pair = 0; pair < 2; ++pair) {
        f32x8 u;
        uniform(d[pair], u);
        f32x8 l;
        log2Normal(u, l);
        f32x8 r2 = l * -1.38629436f;  // -2 ln u = -2 ln 2 log2 u
        r2 = r2 > 0.0f ? r2 : f32x8{};  // log2 1 may round below 0
        f32x8 r = {};
        for (int i = 0; i < 8; ++i) r[i] = __builtin_sqrtf(r2[i]);
        f32x8 s, c;
        sinCosTurn16(turns[pair], s, c);
        out[2 * pair] = r * c;
        out[2 * pair + 1] = r * s;
    }
}

}  // namespace qxfilm
