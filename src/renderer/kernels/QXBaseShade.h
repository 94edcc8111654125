// SPDX-License-Identifier: Apache-2.0
// The body shared by the base-stage pass's fragment functions
// (QXKernels+BaseFragments.cpp; its vertices go through the copy kernels'
// qxVertex). Only the base pass's kernel files include it. One draw applies
// every stage of a segment in one walk over the frame: the fragments are in row
// form (eight pixels at a time, bindings fetched once per span and the stage
// plan made once per draw: see DrawGrade; blocks graded two at a time where the
// draw allows: see gradePair), and
// each stage the plan leaves out costs one branch per block. The table and
// LUT stages are lattice lookups here; the arithmetic stages (tone and local
// contrast, curves, levels, balance, saturation and vibrance, black and white,
// skin protection) run the stage maths' 8-wide templates between them.
// Masked and segment draws limit each base tool's stages by that tool's masks
// (StageMasks below).
//
// Bindings (fragment): texture 0 the prepared input; 1..9 the LUT list (input,
// look0..look4, HSL, white balance, grading); 10 and 11 (segment passes) the
// skin reference and the original; buffer 0 the uniforms, 1 the whites
// statistic, 2 the black-and-white record, 3 the uniforms without black and
// white, 4 the spider samples, 5 their counts, 6 and 7 (masked and segment) the
// mask buffer and header, 8 (segment) the stage range, 9 and 10 (when a
// local-contrast slider is active) the planes built before the draw, 12 (with
// the spider) the warp's record of the samples (QXSpiderWarp).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>
#include <xmmintrin.h>

#include "metal/MTLFastMath.h"
#include "metal/MTLLibrary.h"
#include "metal/MTLRowKernel.h"
#include "renderer/QXBasePass.h"
#include "renderer/QXBaseStageMath.h"
#include "renderer/QXLocalContrastPlanes.h"
#include "renderer/QXToolMask.h"
#include "renderer/kernels/QXMaskWeights.h"
#include "renderer/kernels/QXStraightColour.h"

namespace qx::baseshade {

using namespace mtl;
namespace weights = qx::maskweights;
using rows::f32x8;
using rows::Pixels8;
using Stage = QXBaseStage;
using Slot = QXBaseLUT;

// A table stage and its LUT slot, both fixed at compile time from the stage
// alone (QXStageLUT), so that no stage can be given another stage's table.
template <Stage S> struct TableStage {
    static constexpr Stage stage = S;
    static constexpr Slot slot = QXStageLUT(S);
};

inline int texelIndex(float c, int size) {
    const float f = std::floor(c * float(size));
    return f != f || f < 0.0f ? 0 : (f >= float(size) ? size - 1 : int(f));
}

// Where a span reads its source: when the texture coordinate steps one texel per
// pixel along the row (every draw of the pass: the destination is the source or
// a window of it), the span reads one run of neighbours from (x, y) on.
struct SourceRun {
    bool straight = false;
    int x = 0, y = 0;
};

inline SourceRun sourceRun(const FragmentRow& row, const pixels<access::read>& src) {
    const int w = int(src.get_width()), h = int(src.get_height());
    const SpanSetup& s = row.setup;
    SourceRun run;
    if (s.u[2] != 0.0 || s.v[1] != 0.0 || std::fabs(s.u[1] * double(w) - 1.0) > 1e-9) return run;
    run.x = texelIndex(row.u(row.x0), w);
    run.y = texelIndex(row.v(row.x0), h);
    const int last = texelIndex(row.u(row.x1 - 1), w);
    run.straight = last - run.x == int(row.x1 - 1 - row.x0) && last < w;
    return run;
}

// The source pixels under [x, x + n) of the row: one block load on a straight
// run, else the texel under each pixel's texture coordinate (clamped to the
// texture), gathered pixel by pixel.
inline void loadSource(const FragmentRow& row, const pixels<access::read>& src, const SourceRun& run, uint x, uint n,
                Pixels8& p) {
    if (run.straight) {
        p = src.load(uint(run.x) + (x - row.x0), uint(run.y), n);
        return;
    }
    const int w = int(src.get_width()), h = int(src.get_height());
    p = Pixels8{};
    for (uint i = 0; i < n; ++i) {
        const Pixels8 one = src.load(uint(texelIndex(row.u(x + i), w)), uint(texelIndex(row.v(x + i), h)), 1);
        p.r[i] = one.r[0];
        p.g[i] = one.g[0];
        p.b[i] = one.b[0];
        p.a[i] = one.a[0];
    }
}

// A LUT or colour table as the blocks of a draw look it up (set up once per draw).
struct Table {
    rows::Lattice3D lattice;
    explicit Table(const texture3d<float>& lut) : lattice(lut) {}
};

// The lattice lookups of `count` tables in turn on the colour of K blocks:
// each holds the colour to 0..1 (the lattice's first and last points at 0 and
// 1) and mixes its lookup with the colour by its strength; strength 1 takes the
// lookup, written straight over the blocks' colour (their alpha untouched). A
// run of table stages with nothing between them costs one call, not one a
// table.
// Every block's lattice taps are made before the first block's lattice loads,
// so the next block's chain runs while those loads wait on their offsets. Each
// block's operations are the same whatever K and however the tables are
// grouped into calls: the same bits. AVX: the instantiation is compiled for it
// (the hold in two instructions, rows::saturateAVX).
template <int K, bool AVX>
inline void lookupBlocks(const Table* const* tables, const float* strengths, int count, Pixels8* const (&p)[K]) {
    // The colour runs from table to table in values of its own: nothing the
    // lattice loads read can alias it, so it need not go through the blocks'
    // memory between two tables.
    f32x8 colour[K][3];
    for (int j = 0; j < K; ++j) colour[j][0] = p[j]->r, colour[j][1] = p[j]->g, colour[j][2] = p[j]->b;
    for (int t = 0; t < count; ++t) {
        f32x8 held[K][3];
        for (int j = 0; j < K; ++j)
            for (int c = 0; c < 3; ++c) {
                held[j][c] = colour[j][c];
                if constexpr (AVX) rows::saturateAVX(held[j][c]);
                else rows::saturate(held[j][c]);
            }
        const float strength = strengths[t];
        const bool whole = strength == 1.0f;
        // Each block's lookup goes over its colour (or is mixed into it) as soon
        // as it is blended; the taps of every block were made from `held` before.
        tables[t]->lattice.sampleUnitEach(held, [&](int j, const f32x8& r, const f32x8& g, const f32x8& b) {
            f32x8(&q)[3] = colour[j];
            if (whole) {
                q[0] = r, q[1] = g, q[2] = b;
                return;
            }
            q[0] = q[0] + (r - q[0]) * strength;
            q[1] = q[1] + (g - q[1]) * strength;
            q[2] = q[2] + (b - q[2]) * strength;
        });
    }
    for (int j = 0; j < K; ++j) p[j]->r = colour[j][0], p[j]->g = colour[j][1], p[j]->b = colour[j][2];
}

// A run of lookups on K blocks (lookupBlocks) that, when `colour` is given,
// hands out each block's colour after the run's first `handOut` lookups
// (0 < handOut < count): the skin stage's reference taken inside a run that goes
// on past it, so that the run is still one call.
template <int K, bool AVX>
inline void lookupChain(const Table* const* tables, const float* strengths, int count, Pixels8* const (&p)[K],
                        int handOut, f32x8 (*colour)[3]) {
    // A run of one lookup (a table alone, or the white balance before the
    // reference: the commonest) is compiled apart, without the loop's bookkeeping.
    auto run = [&](int from, int n) {
        if (n == 1) lookupBlocks<K, AVX>(tables + from, strengths + from, 1, p);
        else lookupBlocks<K, AVX>(tables + from, strengths + from, n, p);
    };
    int from = 0;
    if (colour) {
        run(0, handOut);
        for (int j = 0; j < K; ++j) colour[j][0] = p[j]->r, colour[j][1] = p[j]->g, colour[j][2] = p[j]->b;
        from = handOut;
    }
    run(from, count - from);
}

// The lookup of one block, and a run of lookups on two blocks (lookupChain<2>),
// each compiled once per instruction set (QXKernels+BaseStages*.cpp) and called
// wherever a table stage runs: inlined at every such place, the lookups alone
// would fill the instruction cache. `colour` (null: none) and `handOut` as in
// lookupChain, colour[0] for a and colour[1] for b.
void lookupPortable(const Table& table, Pixels8& p, float strength);
[[gnu::target("avx2,fma,f16c")]] void lookupFast(const Table& table, Pixels8& p, float strength);
void lookupChainPairPortable(const Table* const* tables, const float* strengths, int count, Pixels8& a, Pixels8& b,
                             int handOut, f32x8 (*colour)[3]);
[[gnu::target("avx2,fma,f16c")]] void lookupChainPairFast(const Table* const* tables, const float* strengths, int count,
                                                          Pixels8& a, Pixels8& b, int handOut, f32x8 (*colour)[3]);
// The same run on four full blocks at once (lookupChain<4>), colour[j] for p[j].
void lookupChainFourPortable(const Table* const* tables, const float* strengths, int count, Pixels8* const (&p)[4],
                             int handOut, f32x8 (*colour)[3]);
[[gnu::target("avx2,fma,f16c")]] void lookupChainFourFast(const Table* const* tables, const float* strengths,
                                                          int count, Pixels8* const (&p)[4], int handOut,
                                                          f32x8 (*colour)[3]);

inline void primaries(const QXUniforms& u, Pixels8& p) {
    const QXFloat4 &m0 = u.primariesM0, &m1 = u.primariesM1, &m2 = u.primariesM2;
    const f32x8 r = p.r, g = p.g, b = p.b;
    p.r = m0.x * r + m1.x * g + m2.x * b;
    p.g = m0.y * r + m1.y * g + m2.y * b;
    p.b = m0.z * r + m1.z * g + m2.z * b;
}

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
[[gnu::target("avx")]] inline void loadHalvesAVX(const char* low, const char* high, f32x8& both) {
    f32x4 l, h;
    std::memcpy(&l, low, sizeof l);
    std::memcpy(&h, high, sizeof h);
#if defined(__clang__)
    // clang (the fuzz preset) has no builtin for the widening cast; a shuffle whose
    // upper lanes are left undefined is the same cast there.
    both = __builtin_ia32_vinsertf128_ps256(__builtin_shufflevector(l, l, 0, 1, 2, 3, -1, -1, -1, -1), h, 1);
#else
    both = __builtin_ia32_vinsertf128_ps256(__builtin_ia32_ps256_ps(l), h, 1);
#endif
}
// The square root of every lane: one 8-lane instruction in the AVX form, two
// 4-lane ones in the portable form (stageSqrt); both round each lane exactly.
[[gnu::target("avx")]] inline void sqrtAVX(f32x8& x) { x = __builtin_ia32_sqrtps256(x); }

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

using LUTList = const texture3d<float>* const[QXBaseLUTCount];

// Whether arithmetic stage s changes a colour under the plan (`local`: the
// local-contrast planes are bound); the others pass every colour through.
inline bool arithmeticActive(const qx::base::BaseStagePlan& m, int s, bool local, bool visualizeSkin) {
    switch (Stage(s)) {
        case Stage::tone: return !m.tone.neutral || local;
        case Stage::curves: return !m.curves.neutral;
        case Stage::levels: return !m.levels.neutral;
        case Stage::balance: return !m.balance.neutral;
        case Stage::chroma: return !m.chroma.neutral;
        case Stage::blackWhite: return !m.blackWhite.neutral;
        case Stage::skin: return !m.skin.neutral || visualizeSkin;
        default: return false;
    }
}

// The texel of `src` under pixel x of a row that is not one straight run (what
// loadSource reads there; a straight run's texels follow its first).
inline void texelAt(const FragmentRow& row, const pixels<access::read>& src, uint x, int& tx, int& ty) {
    tx = texelIndex(row.u(x), int(src.get_width()));
    ty = texelIndex(row.v(x), int(src.get_height()));
}

// The local-contrast planes the pass built for the draw from the original
// reference (buffer 9, their setup bytes buffer 10; see QXLocalContrastPlanes.h),
// read at the texel under each pixel and held to the planes' extent: the lift
// plane when a blur was built (texture or clarity), the haze plane when the haze
// estimate was (a plane the build left out is not read). A draw without them (or
// with buffers too short for their setup) has no local contrast.
class LocalPlanesView {
public:
    static std::optional<LocalPlanesView> of(const ArgumentTable& t) {
        const BoundBuffer &planes = t.buffers[QXLocalPlanesBuffer], &setup = t.buffers[QXLocalPlanesSetupBuffer];
        if (!planes.bytes || !setup.bytes || setup.length < sizeof(qx::base::LocalPlanesSetup)) return std::nullopt;
        LocalPlanesView v;
        std::memcpy(&v.m_s, setup.bytes, sizeof v.m_s);
        v.m_count = std::size_t(v.m_s.width) * std::size_t(v.m_s.height);
        if (v.m_count == 0 || planes.length / sizeof(float) / qx::base::kLocalPlanes < v.m_count) return std::nullopt;
        const float* all = static_cast<const float*>(planes.bytes);
        v.m_lift = v.m_s.small || v.m_s.middle ? all + qx::base::kLiftPlane * v.m_count : nullptr;
        v.m_haze = v.m_s.dark ? all + qx::base::kHazePlane * v.m_count : nullptr;
        return v;
    }

    // The view under pixels tx, ty (n of them; `straight`: one run along a row).
    void read(const int (&tx)[8], const int (&ty)[8], uint n, bool straight, qx::base::LocalSample<f32x8>& s) const {
        const int w = int(m_s.width), h = int(m_s.height);
        // A full straight block inside the planes: eight neighbours of one plane row,
        // read whole.
        if (straight && n == rows::kBlock && tx[0] >= 0 && tx[0] + 8 <= w && ty[0] >= 0 && ty[0] < h) {
            const std::size_t at = std::size_t(ty[0]) * m_s.width + std::size_t(tx[0]);
            if (m_lift) std::memcpy(&s.lift, m_lift + at, sizeof(f32x8));
            if (m_haze) std::memcpy(&s.haze, m_haze + at, sizeof(f32x8));
            return;
        }
        for (uint i = 0; i < n; ++i) {
            const std::size_t at =
                std::size_t(std::clamp(ty[i], 0, h - 1)) * m_s.width + std::size_t(std::clamp(tx[i], 0, w - 1));
            if (m_lift) s.lift[i] = m_lift[at];
            if (m_haze) s.haze[i] = m_haze[at];
        }
    }

private:
    qx::base::LocalPlanesSetup m_s;
    std::size_t m_count = 0;
    const float* m_lift = nullptr;
    const float* m_haze = nullptr;
};

// The masks of a masked or segment draw. Each base tool's masks (entries whose
// type is the tool's index) limit that tool's stages: the colour after such a
// stage is the mix of its colour before and after by the masks' weight, as the
// masked blend mixes a tool's before and after images (sRGB encoding; weights
// 0 and 1 keep either side exactly; a colour the stage left unchanged stays
// bit for bit). Colour qualifiers read the stage's input (source stage 0), the
// original reference (1) or the stage's output (2). The face entries give the
// skin stage its face weight while header word 6 admits them.
class StageMasks {
public:
    static constexpr std::size_t kMaxEntries = 256;

    StageMasks(const QXToolMaskEntry* entries, std::size_t capacity, const QXMaskHeader& header, uint width,
               uint height)
        : m_entries(entries), m_header(header), m_width(float(width)), m_height(float(height)) {
        m_count = std::min<std::size_t>({header.count, capacity, kMaxEntries});
        const bool faces = header.faces == 1;
        for (std::size_t k = 0; k < m_count; ++k) {
            const std::int32_t type = entries[k].type;
            if (QXIsFaceType(type)) {
                if (!faces) continue;
                m_faces = true;
            } else if (type >= 0 && type < 32) {
                m_tools |= 1u << type;
            } else {
                continue;
            }
            m_frames[k] = weights::frameOf(entries[k]);
        }
    }

    bool limits(int tool) const { return tool >= 0 && (m_tools >> tool & 1u) != 0; }
    bool hasFaces() const { return m_faces; }
    // Whether any entry limits a stage at all (a draw whose masks limit nothing
    // runs as an unmasked one).
    bool limitsAny() const { return m_tools != 0 || m_faces; }

    // Normalised image positions of the block's pixels from their source texels.
    void positions(const int (&tx)[8], const int (&ty)[8], uint n, f32x8& px, f32x8& py) const {
        px = f32x8{}, py = f32x8{};
        for (uint i = 0; i < n; ++i) {
            px[i] = m_header.originU + (float(tx[i]) + 0.5f) / m_width * m_header.extentU;
            py[i] = m_header.originV + (float(ty[i]) + 0.5f) / m_height * m_header.extentV;
        }
    }

    // The combined weight of one tool's masks (1 when it has none).
    void weight(int tool, const f32x8& px, const f32x8& py, weights::StageColours& colours, f32x8& out) const {
        weights::Combiner combined;
        for (std::size_t k = 0; k < m_count; ++k) {
            if (m_entries[k].type != tool) continue;
            f32x8 w;
            weights::entryWeight(m_entries[k], m_frames[k], px, py, colours, w);
            combined.add(w, m_entries[k].combine);
        }
        out = combined.any ? combined.weight : weights::kOne;
        rows::saturate(out);
    }

    // The skin stage's face weight: each face code's coverage is the largest of
    // its entries; 1 when the frame has no face entries.
    void faceWeight(const f32x8& px, const f32x8& py, weights::StageColours& colours, f32x8& out) const {
        if (!m_faces) {
            out = weights::kOne;
            return;
        }
        f32x8 ellipse{}, contour{}, features{};
        for (std::size_t k = 0; k < m_count; ++k) {
            const std::int32_t type = m_entries[k].type;
            f32x8* slot = type == QXFaceEllipseType ? &ellipse
                          : type == QXFaceContourType ? &contour
                          : type == QXFaceFeatureType ? &features
                                                      : nullptr;
            if (!slot) continue;
            f32x8 w;
            weights::entryWeight(m_entries[k], m_frames[k], px, py, colours, w);
            weights::raise(*slot, w);
        }
        qx::base::faceWeight(ellipse, contour, features, out);
    }

private:
    const QXToolMaskEntry* m_entries;
    QXMaskHeader m_header;
    float m_width, m_height;
    std::size_t m_count = 0;
    std::uint32_t m_tools = 0;
    bool m_faces = false;
    weights::EntryFrame m_frames[kMaxEntries];
};

// The tool-type index of each stage's base tool, and of the spider's.
struct StageTools {
    int stage[QXBaseStageCount];
    int spider;
    int of(Stage s) const { return stage[QXStageIndex(s)]; }
};
inline const StageTools& stageTools() {
    static const StageTools tools = [] {
        const char* names[QXBaseStageCount] = {"primary", "primaries", "base", "curve", "levels", "balance",
                                               "hsl",     "grading",   "base", "blackwhite", "look", "skin"};
        StageTools t{};
        for (int i = 0; i < QXBaseStageCount; ++i) t.stage[i] = QXToolTypeIndex(names[i]);
        t.spider = QXToolTypeIndex("spider");
        return t;
    }();
    return tools;
}

// What one draw grades with, made once per draw (see DrawGrade).
struct LimitCall;
struct StagesCall;

// The instruction-set forms of everything the blocks call out of line: each is
// compiled once portable and once for AVX2 with FMA and F16C
// (QXKernels+BaseStages*.cpp, QXKernels+BaseShade*.cpp). One of the two tables
// is chosen once per draw, where its grade is prepared (prepareGrade, by the
// form of the fragment the CPU-feature dispatch picked for the draw), and every
// block of the draw calls through it. Both forms give the same bits.
struct Forms {
    void (*stages)(const StagesCall& c);
    void (*stagesPair)(const StagesCall& a, const StagesCall& b);
    void (*limit)(const LimitCall& c);
    void (*lookup)(const Table& table, Pixels8& p, float strength);
    void (*lookupChainPair)(const Table* const* tables, const float* strengths, int count, Pixels8& a, Pixels8& b,
                            int handOut, f32x8 (*colour)[3]);
    void (*lookupChainFour)(const Table* const* tables, const float* strengths, int count, Pixels8* const (&p)[4],
                            int handOut, f32x8 (*colour)[3]);
    void (*spider)(Pixels8& p, uint n, const SpiderMesh& mesh, float mix);
    void (*spiderPair)(Pixels8& p0, uint n0, Pixels8& p1, uint n1, const SpiderMesh& mesh, float mix);
    void (*spiderFour)(Pixels8* const (&p)[4], const SpiderMesh& mesh, float mix);
};

struct Grade {
    QXBaseTablePlan tables;       // the LUT, matrix and table stages
    const Table* lookups[QXBaseLUTCount] = {};  // the tables `tables` uses, by LUT slot (see table, look)
    // The draw's lattice lookups in the order gradePair runs them, with their
    // strengths, grouped into runs (see lookupRuns): by LUT index, runAt is where
    // a lookup stands in runTables, and runLength how many lookups from there its
    // call runs (0: an earlier call of its run does it).
    const Table* runTables[QXBaseLUTCount] = {};
    float runStrengths[QXBaseLUTCount] = {};
    std::uint8_t runAt[QXBaseLUTCount] = {};
    std::uint8_t runLength[QXBaseLUTCount] = {};
    // The run whose call hands out the skin stage's reference, by the LUT index
    // of its first lookup (-1: none; the pair's grade copies the colour between
    // its steps), and after how many of its lookups (see lookupRuns).
    int skinRun = -1;
    int skinAfter = 0;
    bool anyLook = false;
    std::uint32_t looks = 0;         // bit i: look LUT i runs
    std::uint32_t activeStages = 0;  // bit s: active[s]
    std::uint32_t splitStages = 0;   // bit s: active[s] and its tool's masks limit it
    qx::base::BaseStagePlan math;  // the arithmetic stages
    bool active[QXBaseStageCount] = {};  // arithmetic stages that change a colour (see arithmeticActive)
    bool texels = false;           // blocks need their source texels (local planes, masks, skin reference)
    bool readsSkinReference = false;
    bool divide = false, halfWorking = false;  // the draw un-premultiplies its source (QXDrawSource)
    int first = 0, last = QXBaseStageCount - 1;
    bool visualizeSkin = false;
    bool skinWithoutFaces = false;  // skin protection limited to faces in a draw without face entries
    const LocalPlanesView* local = nullptr;               // the local-contrast planes, when active
    bool straight = false;                                 // the span reads one run of its source row
    const pixels<access::read>* skinReference = nullptr;  // the colour after stage 5, when it starts before this run
    const StageMasks* masks = nullptr;                    // masked and segment draws
    SpiderMesh spider;                                    // the mesh as the warp reads it
    const pixels<access::read>* original = nullptr;       // what qualifiers on the original read (null: the input)
    const Forms* forms = nullptr;                         // the instruction-set form of the draw (see Forms)
    // Above 0: the black-and-white mix, formed from two branches (see gradeBlock);
    // the stage plan then holds black and white at full strength.
    float blackWhiteBranches = 0.0f;
    // The spider warp is left to the caller, which runs it on two blocks at once
    // (see spiderPair); not when the spider tool's masks limit it.
    bool pairedSpider = false;
    // Blocks go through the grade two at a time (gradePair): a draw without
    // face entries, skin preview, skin reference or black-and-white branches.
    bool pairs = false;
    // The paired grade is its lattice lookups alone, then at most the skin step of
    // face-only protection without faces: no primaries, no arithmetic stage, no
    // masks. Four blocks then go through it at once (gradeFourLookups).
    bool lookupsOnly = false;
    // No stage runs: no table stage, no arithmetic stage that changes a colour,
    // and not the skin stage's last step for face-only protection without faces
    // (which turns -0 into +0 and infinities into NaN, so it is not a
    // pass-through). The draw hands its blocks on as it read them.
    bool idle = false;

    // The table of table stage S (its slot by QXStageLUT), and look LUT i.
    template <Stage S> const Table& table() const { return *lookups[QXLUTIndex(TableStage<S>::slot)]; }
    const Table& look(int i) const { return *lookups[QXLUTIndex(QXLookLUT(i))]; }
    bool covers(Stage s) const { return first <= QXStageIndex(s) && QXStageIndex(s) <= last; }
};

// Where the masks of a block are read: the pixels' image positions and the
// original's colours, filled the first time some mask needs them.
struct BlockPlace {
    explicit BlockPlace(const Pixels8& block) : input(block) {}
    const Pixels8& input;  // the block as the draw read it: the original of a whole pass
    bool placed = false;
    f32x8 px, py;        // set by placeBlock
    Pixels8 original;
};

inline void placeBlock(const Grade& g, const int (&tx)[8], const int (&ty)[8], uint n, BlockPlace& at) {
    if (at.placed) return;
    at.placed = true;
    at.original = at.input;
    g.masks->positions(tx, ty, n, at.px, at.py);
    const pixels<access::read>* ref = g.original;
    if (ref && ref->get_width() > 0 && ref->get_height() > 0) {
        const int w = int(ref->get_width()), h = int(ref->get_height());
        for (uint i = 0; i < n; ++i) {
            const Pixels8 one = ref->load(uint(std::clamp(tx[i], 0, w - 1)), uint(std::clamp(ty[i], 0, h - 1)), 1);
            at.original.r[i] = one.r[0], at.original.g[i] = one.g[0], at.original.b[i] = one.b[0],
            at.original.a[i] = one.a[0];
        }
    }
}

// One limited stage's colour: the mix of its input `before` and its output p by
// the tool's mask weight; lanes the stage left unchanged stay bit for bit.
struct LimitCall {
    const Grade& g;
    int tool;
    const Pixels8& before;
    Pixels8& p;
    uint n;
    const int (&tx)[8];
    const int (&ty)[8];
    BlockPlace& at;
};

inline void limitStage(const LimitCall& c) {
    Pixels8& p = c.p;
    const Pixels8& before = c.before;
    const rows::i32x8 same = before.r == p.r && before.g == p.g && before.b == p.b;
    bool changed = false;
    for (uint i = 0; i < c.n; ++i) changed |= same[i] == 0;
    if (!changed) return;
    placeBlock(c.g, c.tx, c.ty, c.n, c.at);
    weights::StageColours colours{{&before, &c.at.original, &p}, {}};
    f32x8 w;
    c.g.masks->weight(c.tool, c.at.px, c.at.py, colours, w);
    Pixels8 mixed;
    weights::mixByWeight<true>(before, p, w, mixed);
    p.r = same ? before.r : mixed.r;
    p.g = same ? before.g : mixed.g;
    p.b = same ? before.b : mixed.b;
}

// A range of arithmetic stages on one block.
struct StagesCall {
    const Grade& g;
    int first, last;
    const qx::base::LocalSample<f32x8>* local;
    const f32x8* skinRef;
    const f32x8& face;
    Pixels8& p;
    qx::base::SkinShare<f32x8>* share;
};

inline void runStages(const StagesCall& c) {
    qx::base::applyStages<f32x8>(c.g.math, c.first, c.last, c.local, c.skinRef, c.face, c.g.visualizeSkin, c.p.r,
                                 c.p.g, c.p.b, c.share);
}

// The same range on two blocks at once (the grade, range and flags are a's).
inline void runStagesPair(const StagesCall& a, const StagesCall& b) {
    auto block = [](const StagesCall& c) {
        return qx::base::StageBlock<f32x8>{c.p.r, c.p.g, c.p.b, c.local, c.skinRef, c.face, c.share};
    };
    qx::base::applyStagesTogether<2, f32x8>(a.g.math, a.first, a.last, a.g.visualizeSkin, {block(a), block(b)});
}

// The stage maths and the mask limit are each compiled once per instruction set,
// each in a file of its own (QXKernels+BaseStages*.cpp, QXKernels+BaseShade*.cpp),
// and called from wherever the block needs them (a call per block costs nothing
// beside them), rather than inlined at every place a stage can run.
void limitPortable(const LimitCall& c);
[[gnu::target("avx2,fma,f16c")]] void limitFast(const LimitCall& c);
void stagesPortable(const StagesCall& c);
[[gnu::target("avx2,fma,f16c")]] void stagesFast(const StagesCall& c);
void stagesPairPortable(const StagesCall& a, const StagesCall& b);
[[gnu::target("avx2,fma,f16c")]] void stagesPairFast(const StagesCall& a, const StagesCall& b);

inline constexpr Forms kPortableForms{&stagesPortable,          &stagesPairPortable,      &limitPortable,
                                      &lookupPortable,          &lookupChainPairPortable, &lookupChainFourPortable,
                                      &spiderPortable,          &spiderPairPortable,      &spiderFourPortable};
inline constexpr Forms kFastForms{&stagesFast,          &stagesPairFast,      &limitFast,
                                  &lookupFast,          &lookupChainPairFast, &lookupChainFourFast,
                                  &spiderFast,          &spiderPairFast,      &spiderFourFast};
// `fast`: the AVX2 form.
inline const Forms& formsFor(bool fast) { return fast ? kFastForms : kPortableForms; }

// Skin protection limited to faces in a draw without any: the stage's pull is
// exactly +0 (its skin weight and strength are held to 0..1 and the face weight
// is 0), so only its last step is left to do, without the OKLab weight.
inline void skinWithoutFaces(Pixels8& p, const f32x8 (&skin)[3]) {
    const f32x8 none{};
    p.r = p.r + (skin[0] - p.r) * none;
    p.g = p.g + (skin[1] - p.g) * none;
    p.b = p.b + (skin[2] - p.b) * none;
}

// The stages of the draw on one block, in the pass's order (QXBaseSteps): the
// table stages here, the arithmetic ones through the stage maths at their places
// between them. What only a block graded alone has is marked "Single block
// only": the bound skin reference, the skin preview and the black-and-white
// branches (a draw with any of them does not grade pairs, Grade::pairs).
// `input` is the block as the draw read it. True when the block still needs the
// spider warp (Grade::pairedSpider).
inline bool gradeBlock(const Grade& g, const QXUniforms& u, Pixels8& p, const Pixels8& input, uint n,
                const int (&tx)[8], const int (&ty)[8]) {
    const QXBaseTablePlan& plan = g.tables;
    const f32x8 noFace = f32x8{} + 1.0f;
    const StageMasks* masks = g.masks;
    const StageTools& tools = stageTools();
    auto covered = [&](Stage s) { return g.covers(s); };
    BlockPlace at(input);
    // When no table stage runs between them, the chroma stage's input is the skin
    // stage's reference: the skin stage takes its OKLab form (and skin weight)
    // from the chroma stage instead of working them out again.
    qx::base::SkinShare<f32x8> skinShare;
    qx::base::SkinShare<f32x8>* share = g.readsSkinReference || plan.hsl || plan.grading ? nullptr : &skinShare;
    auto stages = [&](Stage first, Stage last, const qx::base::LocalSample<f32x8>* local, const f32x8* skinRef,
                      const f32x8& face) {
        const StagesCall call{g, QXStageIndex(first), QXStageIndex(last), local, skinRef, face, p, share};
        g.forms->stages(call);
    };
    // Runs one stage of `tool`, limited by that tool's masks when it has any.
    auto stage = [&](int tool, auto&& run) {
        if (!masks || !masks->limits(tool)) {
            run();
            return;
        }
        const Pixels8 before = p;
        run();
        const LimitCall call{g, tool, before, p, n, tx, ty, at};
        g.forms->limit(call);
    };
    // The local-contrast stages' view of the original under the block.
    qx::base::LocalSample<f32x8> localBlock;
    const qx::base::LocalSample<f32x8>* local = nullptr;
    if (g.local && covered(Stage::tone)) {
        g.local->read(tx, ty, n, g.straight, localBlock);
        local = &localBlock;
    }
    // Stages with nothing to do are not called: they would give the colour back as it is.
    auto arithmetic = [&](Stage from, Stage to, const f32x8* skinRef, const f32x8& face) {
        const int a = std::max(g.first, QXStageIndex(from)), b = std::min(g.last, QXStageIndex(to));
        if (a > b) return;
        const std::uint32_t range = QXStageBits(a, b);
        if (!(g.activeStages & range)) return;
        if (!(g.splitStages & range)) {
            stages(Stage(a), Stage(b), local, skinRef, face);
            return;
        }
        for (int s = a; s <= b; ++s)
            if (g.active[s]) stage(tools.stage[s], [&] { stages(Stage(s), Stage(s), local, skinRef, face); });
    };
    // A table stage: its own table, limited by its tool's masks.
    auto tableStage = [&]<Stage S>(TableStage<S>, float strength) {
        stage(tools.of(S), [&] { g.forms->lookup(g.table<S>(), p, strength); });
    };
    // The white-balance table is the first part of stage 2: under the tone tool's
    // masks, one limit for both.
    const bool toneWithTable = plan.whiteBalance && covered(Stage::tone) && masks && masks->limits(tools.of(Stage::tone));
    // The skin stage's reference (see the skinReference step).
    f32x8 skin[3];
    bool preview = false;  // the block holds the skin preview: no spider warp
    bool warp = false;     // the block still needs the spider warp
    auto step = [&]<int At>() {
        constexpr QXBaseStep S = QXBaseSteps[At];
        constexpr bool afterReference = At > QXBaseStepOf(QXBaseStepKind::skinReference);
        if constexpr (S.kind == QXBaseStepKind::lookup && S.first == Stage::tone) {
            if (toneWithTable) {
                stage(tools.of(Stage::tone), [&] {
                    g.forms->lookup(g.table<Stage::tone>(), p, 1.0f);
                    if (g.active[QXStageIndex(Stage::tone)]) stages(Stage::tone, Stage::tone, local, nullptr, noFace);
                });
            } else if (plan.whiteBalance) {
                g.forms->lookup(g.table<Stage::tone>(), p, 1.0f);
            }
        } else if constexpr (S.kind == QXBaseStepKind::lookup) {
            constexpr Slot slot = TableStage<S.first>::slot;
            if (plan.runs(slot)) tableStage(TableStage<S.first>{}, plan.strength(slot));
        } else if constexpr (S.kind == QXBaseStepKind::primaries) {
            if (plan.primaries) stage(tools.of(Stage::primaries), [&] { primaries(u, p); });
        } else if constexpr (S.kind == QXBaseStepKind::arithmetic && S.first == Stage::skin) {
            // Skin protection, limited to the faces when asked. A frame without face
            // entries has no face to protect: face-only protection then changes
            // nothing (and its preview shows nothing) rather than reaching the whole
            // frame.
            f32x8 face = noFace;
            if (g.math.skin.faceOnly && covered(Stage::skin) && (!g.math.skin.neutral || g.visualizeSkin)) {
                face = f32x8{};
                if (masks && masks->hasFaces()) {
                    placeBlock(g, tx, ty, n, at);
                    weights::StageColours colours{{&p, &at.original, &p}, {}};
                    masks->faceWeight(at.px, at.py, colours, face);
                }
            }
            if (g.visualizeSkin && covered(Stage::skin)) {
                // ---- Single block only: the skin preview. The preview is the weight
                // the grade uses, not a colour: the skin tool's masks scale it rather
                // than blend it with the graded colour beneath, and the spider warp
                // leaves it alone.
                const Pixels8 before = p;
                stages(Stage::skin, Stage::skin, local, skin, face);
                if (masks && masks->limits(tools.of(Stage::skin))) {
                    placeBlock(g, tx, ty, n, at);
                    weights::StageColours colours{{&before, &at.original, &before}, {}};
                    f32x8 limit;
                    masks->weight(tools.of(Stage::skin), at.px, at.py, colours, limit);
                    p.r = p.r * limit;
                    p.g = p.g * limit;
                    p.b = p.b * limit;
                }
                preview = true;
            } else if (g.skinWithoutFaces) {
                if (covered(Stage::skin)) stage(tools.of(Stage::skin), [&] { skinWithoutFaces(p, skin); });
            } else {
                arithmetic(Stage::skin, Stage::skin, skin, face);
            }
        } else if constexpr (S.kind == QXBaseStepKind::arithmetic) {
            const Stage from = S.first == Stage::tone && toneWithTable ? Stage::curves : S.first;
            arithmetic(from, S.last, afterReference ? skin : nullptr, noFace);
        } else if constexpr (S.kind == QXBaseStepKind::skinReference) {
            // This run's colour after stage 5, or the bound reference when the run
            // starts after it.
            skin[0] = p.r, skin[1] = p.g, skin[2] = p.b;
            if (g.readsSkinReference) {
                // ---- Single block only: the bound reference, held to its extent (a
                // reference of another size is read at its edge). It is a pass's
                // output, premultiplied; the stage compares straight colour, divided
                // as the pass's input is.
                const pixels<access::read>* ref = g.skinReference;
                const int w = int(ref->get_width()), h = int(ref->get_height());
                for (uint i = 0; i < n; ++i) {
                    const Pixels8 one =
                        ref->load(uint(std::clamp(tx[i], 0, w - 1)), uint(std::clamp(ty[i], 0, h - 1)), 1);
                    const float a = one.a[0];
                    const bool divide = a > 0.0f && a != 1.0f;
                    skin[0][i] = divide ? one.r[0] / a : one.r[0];
                    skin[1][i] = divide ? one.g[0] / a : one.g[0];
                    skin[2][i] = divide ? one.b[0] / a : one.b[0];
                }
            }
        } else if constexpr (S.kind == QXBaseStepKind::looks) {
            if (g.anyLook)
                stage(tools.of(Stage::looks), [&] {
                    for (std::uint32_t m = g.looks; m != 0; m &= m - 1) {
                        const int i = __builtin_ctz(m);
                        g.forms->lookup(g.look(i), p, plan.lookStrength[i]);
                    }
                });
        } else if constexpr (S.kind == QXBaseStepKind::spider) {
            if (preview || !plan.spider) return;
            if (g.pairedSpider) warp = true;
            else stage(tools.spider, [&] { g.forms->spider(p, n, g.spider, plan.spiderMix); });
        }
    };

    constexpr int chroma = QXBaseStepAt(QXBaseStepKind::arithmetic, Stage::chroma);
    constexpr int spider = QXBaseStepOf(QXBaseStepKind::spider);
    static_assert(QXBaseSteps[chroma].last == Stage::blackWhite && chroma < spider);
    QXWalkBaseSteps<0, chroma>(step);
    if (g.blackWhiteBranches > 0.0f) {
        // ---- Single block only: the black-and-white branches. A look LUT does not
        // commute with the black-and-white mix: a black-and-white branch (the stage
        // at full strength) and a colour branch each run the steps after it (looks
        // and skin) and are mixed linearly after them, before the spider, as the
        // tool stack mixes the two branches of a render cut inside the mix.
        arithmetic(Stage::chroma, Stage::chroma, skin, noFace);
        const Pixels8 colour = p;
        arithmetic(Stage::blackWhite, Stage::blackWhite, skin, noFace);
        QXWalkBaseSteps<chroma + 1, spider>(step);
        const Pixels8 blackWhite = p;
        p = colour;
        QXWalkBaseSteps<chroma + 1, spider>(step);
        const float w = g.blackWhiteBranches;
        p.r = p.r + w * (blackWhite.r - p.r);
        p.g = p.g + w * (blackWhite.g - p.g);
        p.b = p.b + w * (blackWhite.b - p.b);
        // (no preview here: the branches are not formed for a draw ending in it)
    } else {
        // Saturation and vibrance, black and white (its linear mix commutes with skin
        // protection, which is affine in the graded colour), then the rest.
        QXWalkBaseSteps<chroma, spider>(step);
    }
    QXWalkBaseSteps<spider>(step);
    return warp;
}

// A block as a span reads it: its colour, where it lies and the source texels
// under its pixels. The texels are filled only when the grade reads them
// (Grade::texels), and then no further than it reads: every lane of a straight
// run, the first n of any other block.
struct Block {
    Pixels8 p;
    uint x, n;
    int tx[8], ty[8];
};

// The grade of two blocks at once, for a draw whose Grade::pairs is set: the
// steps of gradeBlock in the same order, each on block a and then on block b
// before the next step starts. Each block's chain of dependent steps is long and
// the other's is independent of it: run side by side, the processor overlaps
// them where one block alone would wait on each step's latency. Each block sees
// the operations it would see alone: the same bits. In a masked draw each
// limited stage runs on both blocks before either is mixed by its own masks.
// Masked: the draw has masks (the unmasked form carries none of their tests).
// A masked pair's blocks as read, and where their masks are read (as in gradeBlock).
struct PairPlaces {
    Pixels8 inputs[2];
    BlockPlace at[2] = {BlockPlace(inputs[0]), BlockPlace(inputs[1])};
    PairPlaces(const Pixels8& a, const Pixels8& b) : inputs{a, b} {}
};
// An unmasked pair has none: nothing is filled or copied for it.
struct NoPlaces {
    NoPlaces(const Pixels8&, const Pixels8&) {}
};
// Where gradePair's stage() names the spider tool rather than a stage's.
inline constexpr Stage kSpiderStage = Stage(-1);

// Warp: the pair takes the spider warp here; false when the caller warps it
// together with another pair's (only where Grade::pairedSpider holds).
template <bool Masked, bool Warp = true> inline void gradePair(const Grade& g, const QXUniforms& u, Block& a, Block& b) {
    const QXBaseTablePlan& plan = g.tables;
    Block* const blocks[2] = {&a, &b};
    auto covered = [&](Stage s) { return g.covers(s); };
    const f32x8 noFace = f32x8{} + 1.0f;
    const StageMasks* masks = Masked ? g.masks : nullptr;
    std::conditional_t<Masked, PairPlaces, NoPlaces> places(a.p, b.p);
    // Runs stage s (kSpiderStage: the spider warp) on both blocks, each then limited
    // by its tool's masks when it has any: each block sees gradeBlock's operations.
    // Only a masked draw looks the tool up.
    auto stage = [&](Stage s, auto&& run) {
        if constexpr (Masked) {
            const StageTools& tools = stageTools();
            const int tool = s == kSpiderStage ? tools.spider : tools.of(s);
            if (masks->limits(tool)) {
                const Pixels8 before[2] = {a.p, b.p};
                run();
                for (int j = 0; j < 2; ++j) {
                    const LimitCall call{g,           tool,        before[j], blocks[j]->p, blocks[j]->n,
                                         blocks[j]->tx, blocks[j]->ty, places.at[j]};
                    g.forms->limit(call);
                }
                return;
            }
        }
        run();
    };
    // As in gradeBlock: the skin stage reuses the chroma stage's OKLab form when
    // no table stage runs between them.
    qx::base::SkinShare<f32x8> shares[2];
    const bool share = !(plan.hsl || plan.grading);
    qx::base::LocalSample<f32x8> local[2];
    const bool readsLocal = g.local && covered(Stage::tone);
    if (readsLocal)
        for (int j = 0; j < 2; ++j) g.local->read(blocks[j]->tx, blocks[j]->ty, blocks[j]->n, g.straight, local[j]);
    f32x8 skin[2][3];
    auto stagesOnBoth = [&](int first, int last, bool skinRef) {
        auto call = [&](int j) {
            return StagesCall{g, first, last, readsLocal ? &local[j] : nullptr, skinRef ? skin[j] : nullptr, noFace,
                              blocks[j]->p, share ? &shares[j] : nullptr};
        };
        g.forms->stagesPair(call(0), call(1));
    };
    auto arithmetic = [&](Stage from, Stage to, bool skinRef) {
        const int first = std::max(g.first, QXStageIndex(from)), last = std::min(g.last, QXStageIndex(to));
        if (first > last) return;
        const std::uint32_t range = QXStageBits(first, last);
        if (!(g.activeStages & range)) return;
        if (!(g.splitStages & range)) {
            stagesOnBoth(first, last, skinRef);
            return;
        }
        for (int s = first; s <= last; ++s)
            if (g.active[s]) stage(Stage(s), [&] { stagesOnBoth(s, s, skinRef); });
    };

    // The lookup of LUT index i: with the rest of its run when it opens one; nothing
    // when an earlier lookup's call ran it (nothing lay between them). The run
    // that goes on past the skin reference hands it out.
    auto tables = [&](Slot slot) {
        const int i = QXLUTIndex(slot);
        if (const int n = g.runLength[i]) {
            const bool handsOut = i == g.skinRun;
            g.forms->lookupChainPair(&g.runTables[g.runAt[i]], &g.runStrengths[g.runAt[i]], n, a.p, b.p,
                            handsOut ? g.skinAfter : 0, handsOut ? skin : nullptr);
        }
    };
    // A table stage: its own table's run, limited by its tool's masks.
    auto tableStage = [&]<Stage S>(TableStage<S> t) { stage(S, [&] { tables(t.slot); }); };
    constexpr int tone = QXStageIndex(Stage::tone);
    // As in gradeBlock: the white-balance table and stage 2 under one limit.
    const bool toneWithTable =
        Masked && plan.whiteBalance && covered(Stage::tone) && masks && masks->limits(stageTools().of(Stage::tone));

    QXWalkBaseSteps([&]<int At>() {
        constexpr QXBaseStep S = QXBaseSteps[At];
        if constexpr (S.kind == QXBaseStepKind::lookup && S.first == Stage::tone) {
            if (toneWithTable) {
                stage(Stage::tone, [&] {
                    tables(TableStage<Stage::tone>::slot);
                    if (g.active[tone]) stagesOnBoth(tone, tone, false);
                });
            } else if (plan.whiteBalance) {
                tables(TableStage<Stage::tone>::slot);
            }
        } else if constexpr (S.kind == QXBaseStepKind::lookup) {
            if (plan.runs(TableStage<S.first>::slot)) tableStage(TableStage<S.first>{});
        } else if constexpr (S.kind == QXBaseStepKind::primaries) {
            if (plan.primaries) stage(Stage::primaries, [&] { primaries(u, a.p), primaries(u, b.p); });
        } else if constexpr (S.kind == QXBaseStepKind::arithmetic && S.first == Stage::skin) {
            if (g.skinWithoutFaces) {
                if (covered(Stage::skin))
                    stage(Stage::skin, [&] {
                        for (int j = 0; j < 2; ++j) skinWithoutFaces(blocks[j]->p, skin[j]);
                    });
            } else {
                arithmetic(Stage::skin, Stage::skin, true);
            }
        } else if constexpr (S.kind == QXBaseStepKind::arithmetic) {
            const Stage from = S.first == Stage::tone && toneWithTable ? Stage::curves : S.first;
            arithmetic(from, S.last, At > QXBaseStepOf(QXBaseStepKind::skinReference));
        } else if constexpr (S.kind == QXBaseStepKind::skinReference) {
            // Handed out by the run that goes on past it (Grade::skinRun), else taken here.
            if (g.skinRun < 0)
                for (int j = 0; j < 2; ++j) {
                    const Pixels8& p = blocks[j]->p;
                    skin[j][0] = p.r, skin[j][1] = p.g, skin[j][2] = p.b;
                }
        } else if constexpr (S.kind == QXBaseStepKind::looks) {
            if (g.anyLook)
                stage(Stage::looks, [&] {
                    for (std::uint32_t m = g.looks; m != 0; m &= m - 1) tables(QXLookLUT(__builtin_ctz(m)));
                });
        } else if constexpr (S.kind == QXBaseStepKind::spider) {
            if (Warp && plan.spider)
                stage(kSpiderStage, [&] { g.forms->spiderPair(a.p, a.n, b.p, b.n, g.spider, plan.spiderMix); });
        }
    });
}

// Four full blocks of a draw whose grade is its lookups alone (Grade::lookupsOnly)
// through gradePair's steps, each run of lookups on all four in one call
// (lookupChainFour): four independent chains of lattice loads in flight where a
// pair has two, and one call where two pairs make two. The spider warp is left to
// the caller. Each block sees the operations it would see in a pair: the same bits.
// Such a grade has no primaries and no arithmetic stage that changes a colour, at
// most the skin step of face-only protection without faces.
inline void gradeFourLookups(const Grade& g, Pixels8* const (&p)[4]) {
    f32x8 skin[4][3];
    auto tables = [&](Slot slot) {
        const int i = QXLUTIndex(slot);
        if (const int n = g.runLength[i]) {
            const bool handsOut = i == g.skinRun;
            g.forms->lookupChainFour(&g.runTables[g.runAt[i]], &g.runStrengths[g.runAt[i]], n, p,
                            handsOut ? g.skinAfter : 0, handsOut ? skin : nullptr);
        }
    };
    const bool skinStep = g.skinWithoutFaces && g.covers(Stage::skin);
    QXWalkBaseSteps([&]<int At>() {
        constexpr QXBaseStep S = QXBaseSteps[At];
        if constexpr (S.kind == QXBaseStepKind::lookup) {
            tables(TableStage<S.first>::slot);
        } else if constexpr (S.kind == QXBaseStepKind::skinReference) {
            if (skinStep && g.skinRun < 0)
                for (int j = 0; j < 4; ++j) skin[j][0] = p[j]->r, skin[j][1] = p[j]->g, skin[j][2] = p[j]->b;
        } else if constexpr (S.kind == QXBaseStepKind::looks) {
            for (std::uint32_t m = g.looks; m != 0; m &= m - 1) tables(QXLookLUT(__builtin_ctz(m)));
        } else if constexpr (S.kind == QXBaseStepKind::arithmetic && S.first == Stage::skin) {
            if (skinStep)
                for (int j = 0; j < 4; ++j) skinWithoutFaces(*p[j], skin[j]);
        }
        // No primaries, no other arithmetic (see Grade::lookupsOnly); the spider is the caller's.
    });
}

// What a fragment hands the shared body: its draw's bindings, the same for every
// span of the draw. `first` < 0: every stage. `original` and `skinReference` as
// in Grade (the original null: the draw's own source); `masks` null for an
// unmasked draw, else buffer 6's entries under `header`.
struct Draw {
    const pixels<access::read>& src;
    LUTList& luts;
    const QXUniforms& u;
    float whites, blackWhiteMix;
    int first, last;
    const pixels<access::read>* original;
    const pixels<access::read>* skinReference;
    const float* samples;
    const QXSpiderCounts& counts;
    const ArgumentTable& table;
    const QXToolMaskEntry* masks;
    const QXMaskHeader* header;
};

// What every span of one draw grades with, made once per draw (prepareGrade) and
// read by all of them: the grade, for a span that reads one straight run of its
// source and for one that does not, and what it points at.
struct DrawGrade {
    Grade grade, straight;
    std::optional<Table> tables[QXBaseLUTCount];
    std::optional<LocalPlanesView> local;
    std::optional<StageMasks> masks;
    std::optional<pixels<access::read>> original, skinReference;
    alignas(16) unsigned char madeHere[kMaxSpiderWarpBytes];  // the mesh, when the draw binds no record of it
};

// Groups the draw's lattice lookups into runs for gradePair (Grade::runTables):
// lookups that follow each other with nothing between them (no primaries, no
// arithmetic stage that changes a colour) and that one mask limit covers alike
// (no tool's masks limit them, or all are looks under the look tool's) run in
// one call. When the skin reference is read, a run that goes on past the point
// where it is taken hands it out from its call (Grade::skinRun): such a run is
// never limited, as no tool limits lookups on both sides of that point.
inline void lookupRuns(Grade& g) {
    const QXBaseTablePlan& plan = g.tables;
    const StageTools& tools = stageTools();
    auto limited = [&](Stage stage) { return g.masks && g.masks->limits(tools.of(stage)); };
    // Whether arithmetic(from, to) of gradePair changes a colour.
    auto busy = [&](Stage from, Stage to) {
        const int first = std::max(g.first, QXStageIndex(from)), last = std::min(g.last, QXStageIndex(to));
        return first <= last && (g.activeStages & QXStageBits(first, last)) != 0;
    };
    const bool skinRead = busy(Stage::chroma, Stage::blackWhite) || busy(Stage::skin, Stage::skin) ||
                          (g.skinWithoutFaces && g.covers(Stage::skin));
    int count = 0, open = -1, openUnit = 0;  // open: the LUT index of the run's first lookup
    bool between = false;                    // something ran since the last lookup
    bool skinHere = false;                   // the skin reference is taken after the open run's last lookup
    // The lookup of `slot`, under its own stage's tool.
    auto lookupAt = [&](Slot slot, bool runs, float strength) {
        if (!runs) return;
        const int i = QXLUTIndex(slot);
        const Stage stage = QXLUTStage(slot);
        const int unit = limited(stage) ? QXStageIndex(stage) : -1;
        g.runAt[i] = std::uint8_t(count);
        g.runTables[count] = g.lookups[i];
        g.runStrengths[count] = strength;
        ++count;
        if (open >= 0 && !between && unit == openUnit) {
            if (skinHere) g.skinRun = open, g.skinAfter = g.runLength[open];
            ++g.runLength[open];
        } else {
            open = i, openUnit = unit;
            g.runLength[i] = 1;
        }
        between = false;
        skinHere = false;
    };
    auto gap = [&](bool runs) { between = between || runs; };
    QXWalkBaseSteps([&]<int At>() {
        constexpr QXBaseStep S = QXBaseSteps[At];
        if constexpr (S.kind == QXBaseStepKind::lookup) {
            constexpr Slot slot = TableStage<S.first>::slot;
            lookupAt(slot, plan.runs(slot), plan.strength(slot));
        } else if constexpr (S.kind == QXBaseStepKind::primaries) {
            gap(plan.primaries);
        } else if constexpr (S.kind == QXBaseStepKind::arithmetic) {
            gap(busy(S.first, S.last));
        } else if constexpr (S.kind == QXBaseStepKind::skinReference) {
            skinHere = skinRead && open >= 0 && !between;
        } else if constexpr (S.kind == QXBaseStepKind::looks) {
            for (int i = 0; i < 5; ++i) lookupAt(QXLookLUT(i), (g.looks >> i) & 1u, plan.lookStrength[i]);
        }
    });
}

// Fills `out` from the draw's bindings; `fast`: the AVX2 form shades the draw.
inline void prepareGrade(const Draw& d, bool fast, DrawGrade& out) {
    const QXUniforms& u = d.u;
    const int first = d.first, last = d.last;
    const float* samples = d.samples;
    const QXSpiderCounts& counts = d.counts;
    LUTList& luts = d.luts;
    const bool spiderBound = counts.hues > 0 && counts.rings > 0 && samples;
    Grade& g = out.grade;
    g.tables = qx::base::tablePlan(u, first, last, spiderBound);
    g.math = qx::base::makeBaseStagePlan(u, d.whites);
    g.math.blackWhite = qx::base::makeBlackWhitePlan(u, d.blackWhiteMix);
    if (first >= 0) g.first = first, g.last = last;
    g.visualizeSkin = u.skinVisualize > 0.5f;
    // A partial black-and-white mix followed by a look LUT in this draw runs as two
    // branches (not when the draw ends in the skin preview, which the black-and-white
    // stage does not change).
    for (int i = 0; i < 5; ++i) g.looks |= g.tables.look[i] ? 1u << i : 0u;
    g.anyLook = g.looks != 0;
    const qx::base::BlackWhitePlan& blackWhite = g.math.blackWhite;
    if (!blackWhite.neutral && blackWhite.mix < 1.0f && g.covers(Stage::blackWhite) && g.anyLook &&
        !(g.visualizeSkin && g.last >= QXStageIndex(Stage::skin))) {
        g.blackWhiteBranches = blackWhite.mix;
        g.math.blackWhite.mix = 1.0f;
    }
    if (d.skinReference) g.skinReference = &out.skinReference.emplace(*d.skinReference);
    if (d.masks) {
        // Never read past buffer 6's length, whatever the header says; placed over
        // the draw's source.
        const StageMasks& masks =
            out.masks.emplace(d.masks, d.table.buffers[6].length / sizeof(QXToolMaskEntry), *d.header,
                              d.src.get_width(), d.src.get_height());
        g.masks = masks.limitsAny() ? &masks : nullptr;
    }
    if (d.original) g.original = &out.original.emplace(*d.original);
    g.skinWithoutFaces =
        g.math.skin.faceOnly && !g.math.skin.neutral && !g.visualizeSkin && !(g.masks && g.masks->hasFaces());
    if (g.covers(Stage::tone) && !g.math.local.neutral && (out.local = LocalPlanesView::of(d.table)))
        g.local = &*out.local;
    g.forms = &formsFor(fast);
    for (int i = 0; i < QXBaseLUTCount; ++i)
        if (g.tables.runs(Slot(i))) g.lookups[i] = &out.tables[i].emplace(*luts[i]);
    for (int s = 0; s < QXBaseStageCount; ++s) {
        g.active[s] = arithmeticActive(g.math, s, g.local != nullptr, g.visualizeSkin);
        g.activeStages |= g.active[s] ? 1u << s : 0u;
        g.splitStages |= g.active[s] && g.masks && g.masks->limits(stageTools().stage[s]) ? 1u << s : 0u;
    }
    const pixels<access::read>* ref = g.skinReference;
    // The reference is the colour after stage 5 (balance): bound when this run starts after it.
    g.readsSkinReference = ref && g.first > QXStageIndex(Stage::balance) && g.covers(Stage::skin) &&
                           ref->get_width() > 0 && ref->get_height() > 0;
    g.texels = g.local || g.masks || g.readsSkinReference;
    const BoundBuffer& from = d.table.buffers[QXDrawSourceBuffer];
    if (from.bytes && from.length >= sizeof(QXDrawSource)) {
        QXDrawSource source;
        std::memcpy(&source, from.bytes, sizeof source);
        g.divide = source.unpremultiply == 1;
        g.halfWorking = source.halfWorking != 0;
    }
    // The mesh as the warp reads it (made here only when the draw binds no record
    // for it); counts beyond the largest mesh leave the spider out.
    if (g.tables.spider) {
        const unsigned char* record = spiderWarp(d.table, samples, counts, out.madeHere);
        if (record) g.spider = spiderMesh(record);
        else g.tables.spider = false;
    }
    g.pairedSpider = g.tables.spider && !(g.masks && g.masks->limits(stageTools().spider));
    g.pairs = !(g.masks && g.masks->hasFaces()) && g.blackWhiteBranches == 0.0f &&
              !(g.visualizeSkin && g.covers(Stage::skin)) && !g.readsSkinReference;
    const QXBaseTablePlan& plan = g.tables;
    g.idle = !(plan.inputLUT || plan.primaries || plan.whiteBalance || plan.hsl || plan.grading || g.anyLook ||
               plan.spider) &&
             g.activeStages == 0 && !g.skinWithoutFaces;
    g.texels = g.texels && !g.idle;  // an idle draw reads no texels
    lookupRuns(g);
    // Stage 11's bit stands for the skin step alone when protection has no faces.
    const std::uint32_t covered = QXStageBits(g.first, g.last);
    const std::uint32_t skinBit = 1u << QXStageIndex(Stage::skin);
    const std::uint32_t arithmetic = g.activeStages & covered & (g.skinWithoutFaces ? ~skinBit : ~0u);
    g.lookupsOnly = g.pairs && !g.idle && !g.masks && !plan.primaries && arithmetic == 0;
    out.straight = g;
    out.straight.straight = true;
}

// One span of the draw `shared` was prepared for. Fast: the AVX2 form (shadeFast),
// whose views convert halves with F16C and whose blocks go through the AVX2
// transposes; saying so here, where it is known when the form is compiled,
// leaves those tests out of every block's load, divide and store (the views'
// flags say the same at run time, and both conversions give the same bits).
template <bool Fast> inline void shadeRow(const FragmentRow& row, const Draw& d, const DrawGrade& shared) {
    pixels<access::read> src = d.src;
    src.view.f16c = src.view.avx2 = Fast;
    const QXUniforms& u = d.u;
    const SourceRun run = sourceRun(row, src);
    // Copied onto the span's stack: read through a reference to the shared one,
    // the blocks' code reloads the grade's fields after its stores (about one
    // instruction a pixel, measured); the copy costs a few hundred a span.
    const Grade g = run.straight ? shared.straight : shared.grade;
    // The stages work on straight colour; the pass hands premultiplied colour on,
    // as it received it (a transparent pixel leaves as four zeros). The target's
    // view is taken once per span, not once per block.
    pixels<access::write> target{row.target};
    target.view.f16c = target.view.avx2 = Fast;
    auto finish = [&](Pixels8& p, uint x, uint n) {
        p.r = p.r * p.a;
        p.g = p.g * p.a;
        p.b = p.b * p.a;
        target.store(p, x, row.y, n);
    };
    const float mix = g.tables.spiderMix;
    auto read = [&](Block& b, uint x, uint n) {
        b.x = x, b.n = n;
        loadSource(row, src, run, x, n, b.p);
        if (g.divide) qx::kernels::divideByAlpha(b.p, g.halfWorking, Fast);
        if (!g.texels) return;
        if (run.straight) {
            // One run along a source row: the block's texels follow its first (every
            // lane, so the fill is one vector add; lanes past n go unread).
            const int tx0 = run.x + int(x - row.x0);
            for (uint i = 0; i < rows::kBlock; ++i) b.tx[i] = tx0 + int(i), b.ty[i] = run.y;
        } else {
            for (uint i = 0; i < n; ++i) texelAt(row, src, x + i, b.tx[i], b.ty[i]);
        }
    };
    // One block through gradeBlock; true when it still needs the spider warp.
    auto grade = [&](Block& b) {
        const Pixels8 input = b.p;
        return gradeBlock(g, u, b.p, input, b.n, b.tx, b.ty);
    };
    // Blocks go two at a time: through gradePair, or each through gradeBlock and
    // the spider warp (when left to this loop) on both at once.
    auto two = [&](uint x, uint n0, uint n1) {
        Block a, b;
        read(a, x, n0);
        read(b, x + rows::kBlock, n1);
        if (g.idle) {
            // handed on as read
        } else if (g.pairs) {
            if (g.masks) gradePair<true>(g, u, a, b);
            else gradePair<false>(g, u, a, b);
        } else {
            const bool warpA = grade(a), warpB = grade(b);
            if (warpA && warpB) g.forms->spiderPair(a.p, a.n, b.p, b.n, g.spider, mix);
            else if (warpA) g.forms->spider(a.p, a.n, g.spider, mix);
            else if (warpB) g.forms->spider(b.p, b.n, g.spider, mix);
        }
        finish(a.p, a.x, a.n);
        finish(b.p, b.x, b.n);
    };
    // A span's last block when it has no partner.
    auto one = [&](uint x, uint n) {
        Block a;
        read(a, x, n);
        if (!g.idle && grade(a)) g.forms->spider(a.p, a.n, g.spider, mix);
        finish(a.p, a.x, a.n);
    };
    // Four full blocks: their lookups four at a time when the grade is lookups
    // alone, else two pairs through gradePair; then the spider warp of all four at
    // once, for a draw whose pairs leave the warp to this loop: the warp's chains
    // are long, and four of them side by side keep the processor busier than two.
    // Each block sees the operations it would see in a pair.
    auto four = [&](uint x) {
        Block a, b, c, e;
        read(a, x, rows::kBlock);
        read(b, x + rows::kBlock, rows::kBlock);
        read(c, x + 2 * rows::kBlock, rows::kBlock);
        read(e, x + 3 * rows::kBlock, rows::kBlock);
        if (g.lookupsOnly) {
            gradeFourLookups(g, {&a.p, &b.p, &c.p, &e.p});
        } else if (g.masks) {
            gradePair<true, false>(g, u, a, b);
            gradePair<true, false>(g, u, c, e);
        } else {
            gradePair<false, false>(g, u, a, b);
            gradePair<false, false>(g, u, c, e);
        }
        if (g.pairedSpider) g.forms->spiderFour({&a.p, &b.p, &c.p, &e.p}, g.spider, mix);
        // Full blocks: the width is known here, so the stores carry no tail test.
        finish(a.p, x, rows::kBlock);
        finish(b.p, x + rows::kBlock, rows::kBlock);
        finish(c.p, x + 2 * rows::kBlock, rows::kBlock);
        finish(e.p, x + 3 * rows::kBlock, rows::kBlock);
    };
    if (row.x1 <= row.x0) return;
    uint x = row.x0;
    if (g.lookupsOnly || (!g.idle && g.pairs && g.pairedSpider)) {
        const uint fours = (row.x1 - row.x0) / (4 * rows::kBlock);
        for (uint i = 0; i < fours; ++i, x += 4 * rows::kBlock) four(x);
    }
    // Full pairs with a constant width (their loads and stores carry no tail test).
    const uint pairs = (row.x1 - x) / (2 * rows::kBlock);
    for (uint i = 0; i < pairs; ++i, x += 2 * rows::kBlock) two(x, rows::kBlock, rows::kBlock);
    const uint left = row.x1 - x;
    if (left > rows::kBlock) two(x, rows::kBlock, left - rows::kBlock);
    else if (left > 0) one(x, left);
}

// The three fragments share one body per instruction set, compiled once for the
// portable form and once for AVX2 (the fast form of a fragment is the one whose
// texture views convert halves with F16C), each in its own file, rather than
// flattened into each fragment's fast form: the stage maths is then compiled
// twice in all, not six times. One call per span.
// The draw's grade is prepared by the same form that shades it.
void shadePortable(const FragmentRow& row, const Draw& d, DrawState& draw);
[[gnu::target("avx2,fma,f16c")]] void shadeFast(const FragmentRow& row, const Draw& d, DrawState& draw);

}  // namespace qx::baseshade
