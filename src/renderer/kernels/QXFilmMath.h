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

// ---- ACEScct (S-2016-001), the print looks' domain ---------------------------------

// A local copy of the published curve: the print kernel runs it per pixel in
// 8-wide form, where the colour-management library's scalar transforms do not reach.
inline constexpr float kACEScctBreakLinear = 0.0078125f;
inline constexpr float kACEScctBreakCode = 0.155251141552511f;
inline constexpr float kACEScctSlope = 10.5402377416545f;
inline constexpr float kACEScctOffset = 0.0729055341958355f;

// Linear AP1 to ACEScct.
inline void linearToACEScct(f32x8& x) {
    f32x8 l;
    mtl::fast::log2(x, l);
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
// mix32(x + mix32(y + mix32(key ^ golden))). Draw k of the pixel is
// mix32(counter + k x golden).
template <class U> inline void noiseCounter(const U& x, const U& y, std::uint32_t key, U& counter) {
    std::uint32_t seed = key ^ kGolden;
    mix32(seed);
    U t = y + seed;
    mix32(t);
    counter = x + t;
    mix32(counter);
}

// A uniform value in (0, 1]: the top 24 bits, plus one, over 2^24 (never 0, so
// the logarithm below stays finite).
inline void uniform(const u32x8& bits, f32x8& out) {
    const i32x8 top = __builtin_convertvector(bits >> 8, i32x8) + 1;
    out = __builtin_convertvector(top, f32x8) * (1.0f / 16777216.0f);
}

// sin and cos of 2 pi t for t in (0, 1]: the octant from t, then Taylor series on
// at most pi / 8 either side of the octant's centre (remainder below 1e-9).
inline void sinCosTurn(const f32x8& t, f32x8& s, f32x8& c) {
    f32x8 octant = t * 8.0f;
    mtl::rows::floorInPlace(octant);
    const f32x8 f = t * 8.0f - octant - 0.5f;         // -0.5 .. 0.5
    const f32x8 phi = f * 0.785398163397448f;         // pi / 4
    const f32x8 p2 = phi * phi;
    const f32x8 sp = phi * (1.0f - p2 * (1.0f / 6.0f) * (1.0f - p2 * (1.0f / 20.0f) * (1.0f - p2 * (1.0f / 42.0f))));
    const f32x8 cp = 1.0f - p2 * 0.5f * (1.0f - p2 * (1.0f / 12.0f) * (1.0f - p2 * (1.0f / 30.0f)));
    // sin and cos of the octant centres (k + 1/2) pi / 4, k = 0 .. 7 (8 wraps to 0,
    // whose low three bits it shares), are +-a or +-b with a = sin(pi / 8) and
    // b = cos(pi / 8): sin is b where bit 0 differs from bit 1, and negative where
    // bit 2 is set; cos is the other one, negative where bit 1 differs from bit 2.
    const f32x8 a = f32x8{} + 0.382683432f, b = f32x8{} + 0.923879533f;
    const i32x8 k = __builtin_convertvector(octant, i32x8);
    const i32x8 swap = ((k ^ (k >> 1)) & 1) != 0;
    const i32x8 sinNegative = (k & 4) != 0;
    const i32x8 cosNegative = (((k >> 1) ^ (k >> 2)) & 1) != 0;
    f32x8 sc = swap ? b : a, cc = swap ? a : b;
    sc = sinNegative ? -sc : sc;
    cc = cosNegative ? -cc : cc;
    s = sc * cp + cc * sp;
    c = cc * cp - sc * sp;
}

// Four standard normal values of a pixel by Box and Muller from its four draws:
// r = sqrt(-2 ln u0), (r cos 2 pi u1, r sin 2 pi u1), and the same from u2, u3.
inline void gaussians(const u32x8& counter, f32x8 (&out)[4]) {
    for (int pair = 0; pair < 2; ++pair) {
        f32x8 u0, u1;
        u32x8 d0 = counter + kGolden * std::uint32_t(2 * pair + 1), d1 = counter + kGolden * std::uint32_t(2 * pair + 2);
        mix32(d0);
        mix32(d1);
        uniform(d0, u0);
        uniform(d1, u1);
        // u0 lies in (0, 1]: none of log2's special cases applies.
        f32x8 l;
        mtl::fast::detail::log2Core(u0, l);
        const f32x8 r2 = l * -1.38629436f;  // -2 ln u0 = -2 ln 2 log2 u0
        f32x8 r = {};
        for (int i = 0; i < 8; ++i) r[i] = __builtin_sqrtf(r2[i]);
        f32x8 s, c;
        sinCosTurn(u1, s, c);
        out[2 * pair] = r * c;
        out[2 * pair + 1] = r * s;
    }
}

}  // namespace qxfilm
