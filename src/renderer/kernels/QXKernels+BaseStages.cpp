// SPDX-License-Identifier: Apache-2.0
// The base pass's arithmetic stages, lattice lookups and spider warp in portable
// form (see QXBaseLookups.h, QXBaseSpider.h and QXBaseDraw.h).
#include "renderer/kernels/QXBaseDraw.h"

namespace qx::base {

// Plain entry points over the shared templates, with no target attribute, so they are built for
// the file's default target. The stages take no build flag; the lookups and the spider warp pass
// false as their second template argument, where the AVX2 forms pass true.
void stagesPortable(const StagesCall& c) { runStages(c); }
void stagesPairPortable(const StagesPairCall& c) { runStagesPair(c); }

void lookupPortable(const Table& table, Pixels8& p, float strength) {
    // lookupBlocks takes lists, so a one-entry table array, the address of strength and a count of
    // 1 describe the single lookup.
    const Table* const tables[1] = {&table};
    lookupBlocks<1, false>(tables, &strength, 1, {&p});
}
void lookupChainPairPortable(const Table* const* tables, const float* strengths, int count, Pixels8& a, Pixels8& b,
                             int handOut, f32x8 (*colour)[3]) {
    lookupChain<2, false>(tables, strengths, count, {&a, &b}, handOut, colour);
}
void lookupChainFourPortable(const Table* const* tables, const float* strengths, int count, Pixels8* const (&p)[4],
                             int handOut, f32x8 (*colour)[3]) {
    lookupChain<4, false>(tables, strengths, count, p, handOut, colour);
}

void spiderPortable(Pixels8& p, uint n, const SpiderMesh& mesh, float mix) {
    spiderBlocks<1, false>({&p}, {n}, mesh, mix);
}
void spiderPairPortable(Pixels8& p0, uint n0, Pixels8& p1, uint n1, const SpiderMesh& mesh, float mix) {
    spiderBlocks<2, false>({&p0, &p1}, {n0, n1}, mesh, mix);
}

void spiderFourPortable(Pixels8* const (&p)[4], const SpiderMesh& mesh, float mix) {
    // The counts are fixed at kBlock: a short block at a row's end needs a form that takes n.
    spiderBlocks<4, false>(p, {rows::kBlock, rows::kBlock, rows::kBlock, rows::kBlock}, mesh, mix);
}

}  // namespace qx::base
