// SPDX-License-Identifier: Apache-2.0
// The base pass's arithmetic stages, lattice lookups and spider warp for AVX2
// with FMA and F16C (see QXBaseDraw.h): the maths is inlined into them for that
// target.
#include "renderer/kernels/QXBaseDraw.h"

namespace qx::base {

// Needs a processor with AVX2, FMA and F16C; elsewhere the call can stop on an illegal
// instruction, so the choice must be made before it. The target attribute covers this function
// alone and runStages carries no flag, so only inlining gives its arithmetic these instructions: a
// call left out of line would run code built for the file's default target.
[[gnu::target("avx2,fma,f16c"), MTL_FLATTEN]] void stagesFast(const StagesCall& c) { runStages(c); }
[[gnu::target("avx2,fma,f16c"), MTL_FLATTEN]] void stagesPairFast(const StagesPairCall& c) { runStagesPair(c); }

[[gnu::target("avx2,fma,f16c"), MTL_FLATTEN]] void lookupFast(const Table& table, Pixels8& p, float strength) {
    const Table* const tables[1] = {&table};
    // true makes this a different instantiation from the portable one, so the two never share an
    // out-of-line body.
    lookupBlocks<1, true>(tables, &strength, 1, {&p});
}
[[gnu::target("avx2,fma,f16c"), MTL_FLATTEN]] void lookupChainPairFast(const Table* const* tables,
                                                                       const float* strengths, int count, Pixels8& a,
                                                                       Pixels8& b, int handOut, f32x8 (*colour)[3]) {
    lookupChain<2, true>(tables, strengths, count, {&a, &b}, handOut, colour);
}
[[gnu::target("avx2,fma,f16c"), MTL_FLATTEN]] void lookupChainFourFast(const Table* const* tables,
                                                                       const float* strengths, int count,
                                                                       Pixels8* const (&p)[4], int handOut,
                                                                       f32x8 (*colour)[3]) {
    // p already is an array of four block pointers and goes through as it is; the pair form builds
    // its list from two references.
    lookupChain<4, true>(tables, strengths, count, p, handOut, colour);
}

[[gnu::target("avx2,fma,f16c"), MTL_FLATTEN]] void spiderFast(Pixels8& p, uint n, const SpiderMesh& mesh,
                                                              float mix) {
    spiderBlocks<1, true>({&p}, {n}, mesh, mix);
}
[[gnu::target("avx2,fma,f16c"), MTL_FLATTEN]] void spiderPairFast(Pixels8& p0, uint n0, Pixels8& p1, uint n1,
                                                                  const SpiderMesh& mesh, float mix) {
    spiderBlocks<2, true>({&p0, &p1}, {n0, n1}, mesh, mix);
}

[[gnu::target("avx2,fma,f16c"), MTL_FLATTEN]] void spiderFourFast(Pixels8* const (&p)[4], const SpiderMesh& mesh, float mix) {
    // All four blocks must be full, as no count comes in from the caller.
    spiderBlocks<4, true>(p, {rows::kBlock, rows::kBlock, rows::kBlock, rows::kBlock}, mesh, mix);
}

}  // namespace qx::base
