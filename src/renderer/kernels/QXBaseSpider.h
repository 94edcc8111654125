// SPDX-License-Identifier: Apache-2.0
// The base pass's spider warp: the colour's HSV hue and saturation placed on a
// disc, moved by the bilinear blend of the spider mesh's node offsets and mixed
// with the colour, on one, two or four blocks at once; and the mesh as the warp
// reads it (the warp's record, QXSpiderWarp in QXBasePass.h). In: the blocks
// (rows::Pixels8, n valid pixels each), the mesh and the mix; out: the blocks'
// r, g and b in place. Compiled once per instruction set (QXKernels+BaseStages*.cpp).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "metal/MTLFastMath.h"
#include "metal/MTLLibrary.h"
#include "metal/MTLRowKernel.h"
#include "renderer/QXBasePass.h"
#include "renderer/kernels/QXStraightColour.h"

namespace qx::base {

using namespace mtl;
using f32x8 = mtl::rows::f32x8;
using rows::Pixels8;

// sin and cos of 2 pi t for turns t in [0, 1]: t is reduced to the nearest
// quarter turn, the remainder (at most 1/8 turn, pi / 4) goes through Taylor
// polynomials to degree 7 and 8 (error below 4e-7), and the quarter rotates:
// an odd quarter swaps sine and cosine, quarters 2 and 3 flip the sine's sign
// and quarters 1 and 2 the cosine's (a sign flip is negation, bit for bit).
inline void sinCosTurns(const f32x8& t, f32x8& sine, f32x8& cosine) {
    using rows::i32x8;
    const i32x8 whole = __builtin_convertvector(t * 4.0f + 0.5f, i32x8);  // positive: truncation is the floor
    const f32x8 q = __builtin_convertvector(whole, f32x8);
    const f32x8 a = (t - q * 0.25f) * 6.2831855f;
    const f32x8 a2 = a * a;
    const f32x8 s = a * (1.0f + a2 * (-1.0f / 6.0f + a2 * (1.0f / 120.0f + a2 * (-1.0f / 5040.0f))));
    const f32x8 c = 1.0f + a2 * (-0.5f + a2 * (1.0f / 24.0f + a2 * (-1.0f / 720.0f + a2 * (1.0f / 40320.0f))));
    const i32x8 odd = (whole & 1) != 0;
    const i32x8 sineSign = (whole & 2) << 30, cosineSign = ((whole + 1) & 2) << 30;
    sine = reinterpret_cast<f32x8>(reinterpret_cast<i32x8>(odd ? c : s) ^ sineSign);
    cosine = reinterpret_cast<f32x8>(reinterpret_cast<i32x8>(odd ? s : c) ^ cosineSign);
}

// atan2(y, x) in turns, in [0, 1), for points off the origin, of K blocks at
// once: the octant's ratio z (shorter leg over longer) is reduced below
// tan(pi / 8) through atan z = pi / 4 + atan((z - 1) / (z + 1)) and goes through a
// minimax polynomial (error below 2e-7 rad); the octant then places the angle.
// The reduced ratio is formed straight from the legs, (a - b) / (a + b), so that
// a lane divides once. Each step runs on every block before the next one starts,
// so that the blocks' chains are in flight together (see spiderBlocks).
template <int K> inline void atan2Turns(const f32x8 (&y)[K], const f32x8 (&x)[K], f32x8 (&turns)[K]) {
    f32x8 t[K], a[K];
    rows::i32x8 steep[K], upper[K];
    for (int j = 0; j < K; ++j) {
        const f32x8 ax = x[j] < 0.0f ? -x[j] : x[j], ay = y[j] < 0.0f ? -y[j] : y[j];
        steep[j] = ay > ax;
        const f32x8 shorter = steep[j] ? ax : ay, longer = steep[j] ? ay : ax;
        upper[j] = shorter > 0.41421356f * longer;
        t[j] = (upper[j] ? shorter - longer : shorter) / (upper[j] ? shorter + longer : longer);
    }
    for (int j = 0; j < K; ++j) {
        const f32x8 t2 = t[j] * t[j];
        const f32x8 poly =
            ((8.05374449538e-2f * t2 - 1.38776856032e-1f) * t2 + 1.99777106478e-1f) * t2 - 3.33329491539e-1f;
        a[j] = t[j] + t[j] * t2 * poly;
    }
    for (int j = 0; j < K; ++j) {
        a[j] = upper[j] ? a[j] + 0.78539816f : a[j];
        a[j] = steep[j] ? 1.57079633f - a[j] : a[j];
        a[j] = x[j] < 0.0f ? 3.14159265f - a[j] : a[j];
        a[j] = y[j] < 0.0f ? -a[j] : a[j];
        turns[j] = a[j] * (1.0f / 6.2831855f);
        turns[j] = turns[j] < 0.0f ? turns[j] + 1.0f : turns[j];
        turns[j] = turns[j] >= 1.0f ? turns[j] - 1.0f : turns[j];
    }
}

typedef float f32x4 __attribute__((vector_size(16)));

// Two 16-byte loads as the halves of one register. The AVX form takes the high
// half straight from memory into the insertion (one instruction where the
// portable shuffle needs a load and an insertion).
inline void loadHalves(const char* low, const char* high, f32x8& both) {
    f32x4 l, h;
    std::memcpy(&l, low, sizeof l);
    std::memcpy(&h, high, sizeof h);
    both = __builtin_shufflevector(l, h, 0, 1, 2, 3, 4, 5, 6, 7);
}
// `both` is written with an unaligned move, as the row kernels' AVX helpers
// write theirs (rows::f32x8 in MTLRowKernel.h): GCC 12 may hand an AVX function
// a 16-byte aligned 8-wide value from a unit compiled without AVX.
[[gnu::target("avx")]] inline void loadHalvesAVX(const char* low, const char* high, f32x8& both) {
    f32x4 l, h;
    std::memcpy(&l, low, sizeof l);
    std::memcpy(&h, high, sizeof h);
#if defined(__clang__)
    // clang (the fuzz preset) has no builtin for the widening cast; a shuffle whose
    // upper lanes are left undefined is the same cast there.
    const f32x8 v = __builtin_ia32_vinsertf128_ps256(__builtin_shufflevector(l, l, 0, 1, 2, 3, -1, -1, -1, -1), h, 1);
#else
    const f32x8 v = __builtin_ia32_vinsertf128_ps256(__builtin_ia32_ps256_ps(l), h, 1);
#endif
    std::memcpy(&both, &v, sizeof v);
}
// The square root of every lane: one 8-lane instruction in the AVX form, two
// 4-lane ones in the portable form (stageSqrt); both round each lane exactly.
// In and out unaligned (see loadHalvesAVX).
[[gnu::target("avx")]] inline void sqrtAVX(f32x8& x) {
    f32x8 v;
    std::memcpy(&v, &x, sizeof v);
    v = __builtin_ia32_sqrtps256(v);
    std::memcpy(&x, &v, sizeof v);
}

// The offset pairs of ring positions k and k + 1 on one spoke for eight pixels
// (one per lane, given as byte offsets of the first pair in the warp's record:
// unsigned, each lane's address is one load and one add), each lane's two pairs
// in one 16-byte load: lanes i and i + 4 share one 8-lane register, and a 4 x 4
// transpose within each 128-bit half takes the four values apart. AVX: the
// caller runs the AVX form (see spiderBlocks).
template <bool AVX>
inline void spokeOffsets(const float* pairs, const std::uint32_t (&at)[rows::kBlock], f32x8& u0, f32x8& v0, f32x8& u1,
                         f32x8& v1) {
    const char* base = reinterpret_cast<const char*>(pairs);
    auto lanes = [&](int i, f32x8& both) {  // u0 v0 u1 v1 of lane i | of lane i + 4
        if constexpr (AVX) loadHalvesAVX(base + at[i], base + at[i + 4], both);
        else loadHalves(base + at[i], base + at[i + 4], both);
    };
    f32x8 a, b, c, d;
    lanes(0, a), lanes(1, b), lanes(2, c), lanes(3, d);
    const f32x8 ab0 = __builtin_shufflevector(a, b, 0, 8, 1, 9, 4, 12, 5, 13);   // u0 of lanes 0 1, v0 of 0 1 | 4 5
    const f32x8 ab1 = __builtin_shufflevector(a, b, 2, 10, 3, 11, 6, 14, 7, 15);  // u1 of lanes 0 1, v1 of 0 1 | 4 5
    const f32x8 cd0 = __builtin_shufflevector(c, d, 0, 8, 1, 9, 4, 12, 5, 13);
    const f32x8 cd1 = __builtin_shufflevector(c, d, 2, 10, 3, 11, 6, 14, 7, 15);
    u0 = __builtin_shufflevector(ab0, cd0, 0, 1, 8, 9, 4, 5, 12, 13);
    v0 = __builtin_shufflevector(ab0, cd0, 2, 3, 10, 11, 6, 7, 14, 15);
    u1 = __builtin_shufflevector(ab1, cd1, 0, 1, 8, 9, 4, 5, 12, 13);
    v1 = __builtin_shufflevector(ab1, cd1, 2, 3, 10, 11, 6, 7, 14, 15);
}

// The selects of the six HSV sectors (0..5; 6 and 7 as 5), one entry per
// sector: bit 31 - i tells whether the sector is in set i of kSectorSets. The
// sets, in order: the odd sectors (they use Q where the even ones use T; call
// that value X), and those where red is P, red is X, green is v, green is X,
// blue is v, blue is X.
inline constexpr std::uint32_t kSectorSets[7] = {0b101010, 0b001100, 0b010010, 0b000110, 0b001001, 0b011000, 0b100100};
constexpr std::uint32_t sectorSelects(int sector) {
    std::uint32_t bits = 0;
    for (int i = 0; i < 7; ++i) bits |= ((kSectorSets[i] >> sector) & 1u) << (31 - i);
    return bits;
}
typedef std::uint32_t u32x8 __attribute__((vector_size(32)));
inline constexpr u32x8 kSectorSelects = {sectorSelects(0), sectorSelects(1), sectorSelects(2), sectorSelects(3),
                                         sectorSelects(4), sectorSelects(5), sectorSelects(5), sectorSelects(5)};

// The largest warp record: the largest mesh, 24 spokes by 23 rings.
inline constexpr std::size_t kMaxSpiderWarpBytes = 16 + 24 * 25 * 2 * sizeof(float);

// The draw's warp record (buffer 12) when it was made for the counts of buffer
// 5, else one made here in `scratch` from the samples (null for counts beyond
// the largest mesh, which no valid mesh has).
inline const unsigned char* spiderWarp(const ArgumentTable& table, const float* samples, const QXSpiderCounts& counts,
                                       unsigned char (&scratch)[kMaxSpiderWarpBytes]) {
    const BoundBuffer& bound = table.buffers[QXSpiderWarpBuffer];
    if (bound.bytes && bound.length >= sizeof(QXSpiderWarp)) {
        QXSpiderWarp w;
        std::memcpy(&w, bound.bytes, sizeof w);
        if (w.hues == counts.hues && w.rings == counts.rings &&
            bound.length >= QXSpiderWarpBytes(counts.hues, counts.rings))
            return static_cast<const unsigned char*>(bound.bytes);
    }
    if (counts.hues > 24 || counts.rings > 23) return nullptr;
    QXSpiderWarpWrite(samples, counts.hues, counts.rings, scratch);
    return scratch;
}

// The warp's record as the warp reads it.
struct SpiderMesh {
    QXSpiderWarp cells;
    const float* pairs = nullptr;
};
inline SpiderMesh spiderMesh(const unsigned char* record) {
    SpiderMesh m;
    std::memcpy(&m.cells, record, sizeof m.cells);
    m.pairs = reinterpret_cast<const float*>(record + sizeof m.cells);
    return m;
}

// The spider warp of K blocks (p[j] with n[j] valid pixels) through the mesh
// offsets (the warp's record of them, QXSpiderWarp), mixed with the colour by `mix`:
// the colour's HSV hue and saturation place it on the disc (angle 2 pi h, radius
// S / 2), the bilinear blend of the four nodes around (h x hues, clamp(S) x
// rings) moves it, and the moved point's angle and twice its radius are the new
// hue and (unclamped) saturation at the same value V. Left as they came: V <=
// 1e-8, a non-finite disc position, a zero offset; a point moved onto the centre
// gives grey.
// The warp is a long chain of dependent steps; with two or four blocks, each step
// runs on all of them before the next, so that the processor has independent
// chains to work on where one would wait on each step's latency. Each lane's operations are the
// same whatever K: the same bits. When every pixel of the K blocks lies in a cell
// that cannot move it (QXSpiderWarp), the blocks are left as they came once their
// cells are known; otherwise all K go through every step, one that moves nothing
// included (its pixels keep their colour), without a further branch: the steps
// then stay in the order written here, so that the colour's own point on the disc
// is on its way while the node loads are, and the blocks' chains side by side.
// AVX: the caller is compiled for AVX2 (spiderFast, spiderPairFast,
// spiderFourFast); the two forms give the same bits.
template <int K, bool AVX>
inline void spiderBlocks(Pixels8* const (&p)[K], const uint (&n)[K], const SpiderMesh& mesh, float mix) {
    using rows::i32x8;
    struct Lane {
        f32x8 r, g, b, v, s, h, hc, hs;
        i32x8 keep;
    } w[K];
    const QXSpiderWarp& cells = mesh.cells;
    const int hues = cells.hues, stride = 2 + cells.rings;
    for (int j = 0; j < K; ++j) {
        Lane& l = w[j];
        const f32x8 r = l.r = p[j]->r, g = l.g = p[j]->g, b = l.b = p[j]->b;
        f32x8 v = g > r ? g : r;
        v = b > v ? b : v;
        f32x8 low = g < r ? g : r;
        low = b < low ? b : low;
        const f32x8 c = v - low;
        // The sector's numerator is chosen before the one division (each lane's
        // quotient is the one its sector divides out).
        const i32x8 atRed = v == r, atGreen = v == g;
        const f32x8 q = (atRed ? g - b : (atGreen ? b - r : r - g)) / c;
        f32x8 h = atRed ? q : q + (atGreen ? f32x8{} + 2.0f : f32x8{} + 4.0f);
        h = h * (1.0f / 6.0f);
        h = h < 0.0f ? h + 1.0f : h;
        l.h = c > 1e-8f ? h : f32x8{};
        l.v = v;
        l.s = c / v;
    }
    // Each block's nodes and weights.
    alignas(32) std::uint32_t nodes[K][2][rows::kBlock];
    f32x8 weights[K][4];
    bool reached = false;
    for (int j = 0; j < K; ++j) {
        Lane& l = w[j];
        const f32x8 o = l.h * float(cells.hues);
        f32x8 ring = l.s < 0.0f ? f32x8{} : (l.s > 1.0f ? f32x8{} + 1.0f : l.s);
        ring = ring * float(cells.rings);
        const i32x8 finite = (o - o) == f32x8{} && (ring - ring) == f32x8{};
        const i32x8 lane = {0, 1, 2, 3, 4, 5, 6, 7};
        l.keep = lane >= int(n[j]) || !(l.v > 1e-8f) || !finite;

        // The offsets: the bilinear blend of four nodes per pixel, 8-wide but for the
        // node loads (lane by lane). Lanes left as they came look at the centre and
        // spokes 0 and 1's innermost nodes, valid whatever their colour, and keep a
        // zero offset.
        // 0 <= o <= hues and 0 <= ring <= rings: the spokes wrap by one subtraction.
        // Both are finite and at least +0 here: truncation is their floor.
        const f32x8 at = l.keep ? f32x8{} : o, across = l.keep ? f32x8{} : ring;
        const i32x8 o0 = __builtin_convertvector(at, i32x8), k0 = __builtin_convertvector(across, i32x8);
        const f32x8 fo = at - __builtin_convertvector(o0, f32x8), fr = across - __builtin_convertvector(k0, f32x8);
        i32x8 spokes[2] = {o0, o0 + 1};
        for (i32x8& spoke : spokes) spoke = spoke >= hues ? spoke - hues : spoke;
        // 0 <= spoke < hues and 0 <= k0 <= rings: both shifts stay inside the masks.
        const u32x8 cell = ((u32x8{} + cells.spokeCells) >> reinterpret_cast<u32x8>(spokes[0])) &
                           ((u32x8{} + cells.ringCells) >> reinterpret_cast<u32x8>(k0));
        reached = reached || qx::kernels::anySet(~l.keep & reinterpret_cast<i32x8>(cell & 1u), AVX);
        // Corner 2 dh + dr: spoke dh, ring position k0 + dr, both ring positions
        // of a spoke in one pair of pairs of the record.
        for (int dh = 0; dh < 2; ++dh) {
            const i32x8 offset = (spokes[dh] * stride + k0) * int(2 * sizeof(float));
            std::memcpy(nodes[j][dh], &offset, sizeof offset);
            for (int dr = 0; dr < 2; ++dr) weights[j][2 * dh + dr] = (dh ? fo : 1.0f - fo) * (dr ? fr : 1.0f - fr);
        }
    }
    if (!reached) return;
    // The lanes' byte offsets go through memory and come back as scalar loads,
    // three a cycle, where the compiler would take each out of its vector by an
    // extraction that queues on one port with the rest of the shuffles.
    asm volatile("" : : "r"(nodes) : "memory");
    // The colour's own point on the disc (a lane left as it came discards it):
    // it does not wait on the nodes. Written after the branch, so that it is not
    // moved past the node loads to where it is used.
    for (int j = 0; j < K; ++j) {
        Lane& l = w[j];
        f32x8 sine, cosine;
        sinCosTurns(l.h, sine, cosine);
        const f32x8 half = l.s * 0.5f;
        l.hc = half * cosine, l.hs = half * sine;
    }
    // Every node load of all K blocks, then each block's blend: the loads of one
    // block wait on their indices while the next block's are already on their way.
    f32x8 nu[K][4], nv[K][4];
    for (int j = 0; j < K; ++j)
        for (int dh = 0; dh < 2; ++dh)
            spokeOffsets<AVX>(mesh.pairs, nodes[j][dh], nu[j][2 * dh], nv[j][2 * dh], nu[j][2 * dh + 1],
                         nv[j][2 * dh + 1]);
    // The moved points, then each step of their new hue and saturation on all K
    // blocks before the next.
    f32x8 x[K], y[K], d[K], hue[K], root[K];
    i32x8 grey[K];
    for (int j = 0; j < K; ++j) {
        Lane& l = w[j];
        f32x8 du{}, dv{};
        for (int corner = 0; corner < 4; ++corner) {
            du = du + weights[j][corner] * nu[j][corner];
            dv = dv + weights[j][corner] * nv[j][corner];
        }
        du = l.keep ? f32x8{} : du;
        dv = l.keep ? f32x8{} : dv;
        l.keep = l.keep || (du == 0.0f && dv == 0.0f);
        // A point on the centre has no angle (this atan2 gives NaN at the origin):
        // a grey lane's hue is set to 0 after atan2, so that atan2 need not wait
        // on the squared radius that tells grey.
        x[j] = l.hc + du, y[j] = l.hs + dv;
        d[j] = x[j] * x[j] + y[j] * y[j];
        grey[j] = d[j] < 1e-16f;
        root[j] = d[j];
        if constexpr (AVX) sqrtAVX(root[j]);
        else qx::base::stageSqrt(root[j]);
    }
    atan2Turns<K>(y, x, hue);
    for (int j = 0; j < K; ++j) {
        const Lane& l = w[j];
        const f32x8 v = l.v;
        // A grey lane takes saturation 0 and hue 0: P, Q and T are then v times
        // exactly 1, so every sector gives (v, v, v).
        const f32x8 sat = grey[j] ? f32x8{} : 2.0f * root[j];
        // Six-sector HSV with value v and saturation sat. The hue is at least -0 and
        // below 1, or NaN: truncation is the floor, and a NaN's sector (the
        // conversion's INT_MIN) counts as sector 5 with f NaN, as would its floor.
        const f32x8 sector6 = (grey[j] ? f32x8{} : hue[j]) * 6.0f;
        const i32x8 k = __builtin_convertvector(sector6, i32x8);
        const f32x8 f = sector6 - __builtin_convertvector(k, f32x8);
        const f32x8 P = v * (1.0f - sat), Q = v * (1.0f - sat * f), T = v * (1.0f - sat * (1.0f - f));
        // Each sector's colour is (v, X, P) in some order, X being Q in odd sectors
        // and T in even ones: one permute looks up each lane's sector in
        // kSectorSelects, and each select is one bit of it. Entries 6 and 7 hold
        // sector 5's selects, so the index needs only an unsigned minimum with 7
        // (one instruction) to take every sector beyond 0..5 to 5's selects.
        const u32x8 sector = reinterpret_cast<u32x8>(k) > 7u ? u32x8{} + 7u : reinterpret_cast<u32x8>(k);
        f32x8 looked;
        mtl::fast::permute(reinterpret_cast<f32x8>(kSectorSelects), reinterpret_cast<i32x8>(sector), looked);
        const i32x8 selects = reinterpret_cast<i32x8>(looked);
        const i32x8 odd = selects < 0, rP = selects << 1 < 0, rX = selects << 2 < 0, gV = selects << 3 < 0,
                    gX = selects << 4 < 0, bV = selects << 5 < 0, bX = selects << 6 < 0;
        const f32x8 X = odd ? Q : T;
        f32x8 nr = rP ? P : (rX ? X : v);
        f32x8 ng = gV ? v : (gX ? X : P);
        f32x8 nb = bV ? v : (bX ? X : P);
        if (mix < 1.0f) {
            nr = l.r + (nr - l.r) * mix;
            ng = l.g + (ng - l.g) * mix;
            nb = l.b + (nb - l.b) * mix;
        }
        p[j]->r = l.keep ? l.r : nr;
        p[j]->g = l.keep ? l.g : ng;
        p[j]->b = l.keep ? l.b : nb;
    }
}

// The spider warp of one block's first n pixels, of two blocks at once, and of
// four full blocks at once, each compiled once per instruction set
// (QXKernels+BaseStages*.cpp) and called per block, pair or four (the call costs
// nothing beside the warp) rather than inlined at every place it runs.
void spiderPortable(Pixels8& p, uint n, const SpiderMesh& mesh, float mix);
[[gnu::target("avx2,fma,f16c")]] void spiderFast(Pixels8& p, uint n, const SpiderMesh& mesh, float mix);
void spiderPairPortable(Pixels8& p0, uint n0, Pixels8& p1, uint n1, const SpiderMesh& mesh, float mix);
[[gnu::target("avx2,fma,f16c")]] void spiderPairFast(Pixels8& p0, uint n0, Pixels8& p1, uint n1,
                                                     const SpiderMesh& mesh, float mix);
void spiderFourPortable(Pixels8* const (&p)[4], const SpiderMesh& mesh, float mix);
[[gnu::target("avx2,fma,f16c")]] void spiderFourFast(Pixels8* const (&p)[4], const SpiderMesh& mesh, float mix);

}  // namespace qx::base
