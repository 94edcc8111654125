// SPDX-License-Identifier: Apache-2.0
// The base pass's lattice lookups: a LUT or colour table as the blocks of a draw
// read it (Table), and a run of lookups on one, two or four blocks at once, each
// held to 0..1 (a colour table putting back what the hold took off) and mixed
// with the colour by its strength. In: the tables, their
// strengths and the blocks (rows::Pixels8); out: the blocks' r, g and b (alpha
// untouched) and, when asked, the colour part-way through the run (the skin
// stage's reference). Compiled once per instruction set (QXKernels+BaseStages*.cpp).
#pragma once

#include <cstring>

#include "metal/MTLLibrary.h"
#include "metal/MTLRowKernel.h"

namespace qx::base {

using namespace mtl;
using f32x8 = mtl::rows::f32x8;
using rows::Pixels8;

// A LUT or colour table as the blocks of a draw look it up (set up once per draw).
// `keepsLight`: the colour tables (white balance, HSL, grading), whose lattice
// spans only the codes 0..1 of a grade that carries light beyond them. A code
// outside 0..1 takes the table's change at the nearest edge as an offset:
// out = table(held) + (code - held). Continuous at 0 and 1, exact inside (the
// offset there is +0), a super-white stays above the edge's own result and a
// negative below it, and a non-finite channel stays in its own channel. An
// offset rather than a ratio: a ratio has no meaning at the black edge, would
// scale a super-white's code by however far a wheel pulls white down (a
// highlights wheel that takes white's blue to 0.6 would take 8.0 to 2.4), and
// the stages already move codes by offsets (lift, balance). The LUTs (input,
// looks) hold the code to their domain as a LUT file's lattice does.
struct Table {
    rows::Lattice3D lattice;
    bool keepsLight = false;
    explicit Table(const texture3d<float>& lut, bool keepsLight = false) : lattice(lut), keepsLight(keepsLight) {}
};

// The lattice lookups of `count` tables in turn on the colour of K blocks:
// each holds the colour to 0..1 (the lattice's first and last points at 0 and
// 1), puts back what the hold took off when it keeps light (a colour table),
// and mixes its lookup with the colour by its strength; strength 1 takes the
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
        const bool keepsLight = tables[t]->keepsLight;
        // Each block's lookup goes over its colour (or is mixed into it) as soon
        // as it is blended; the taps of every block were made from `held` before.
        tables[t]->lattice.sampleUnitEach(held, [&](int j, const f32x8& r, const f32x8& g, const f32x8& b) {
            f32x8(&q)[3] = colour[j];
            f32x8 looked[3] = {r, g, b};
            // What the hold took off goes back on (see Table::keepsLight).
            if (keepsLight)
                for (int c = 0; c < 3; ++c) looked[c] = looked[c] + (q[c] - held[j][c]);
            if (whole) {
                q[0] = looked[0], q[1] = looked[1], q[2] = looked[2];
                return;
            }
            q[0] = q[0] + (looked[0] - q[0]) * strength;
            q[1] = q[1] + (looked[1] - q[1]) * strength;
            q[2] = q[2] + (looked[2] - q[2]) * strength;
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
        // Written with unaligned moves: the AVX form may be handed a caller's 8-wide
        // values at 16-byte alignment (see rows::f32x8 in MTLRowKernel.h).
        for (int j = 0; j < K; ++j) {
            std::memcpy(&colour[j][0], &p[j]->r, sizeof(f32x8));
            std::memcpy(&colour[j][1], &p[j]->g, sizeof(f32x8));
            std::memcpy(&colour[j][2], &p[j]->b, sizeof(f32x8));
        }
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

}  // namespace qx::base
