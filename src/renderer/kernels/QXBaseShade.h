// SPDX-License-Identifier: Apache-2.0
// The base pass's row loop, the body its fragment functions share
// (QXKernels+BaseFragments.cpp; its vertices go through the copy kernels'
// qxVertex): one span at a time, blocks of eight pixels graded one, two or four
// at a time, every stage of a segment in one walk over the frame in the pass's
// order (QXBaseSteps in QXBasePass.h). In: a span (FragmentRow), the draw's
// bindings (Draw) and the grade prepared once per draw (DrawGrade,
// QXBaseDraw.h); out: the span's pixels, premultiplied, in the target. Each stage
// the plan leaves out costs one branch per block. The table and LUT stages are
// lattice lookups (QXBaseLookups.h); the arithmetic stages (tone and local
// contrast, curves, levels, balance, saturation and vibrance, black and white,
// skin protection) run the stage maths' 8-wide templates (QXBaseStages.h)
// between them. Masked and segment draws limit each base tool's stages by that
// tool's masks (StageMasks). Only the base pass's kernel files include it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "metal/MTLLibrary.h"
#include "metal/MTLRowKernel.h"
#include "renderer/QXBasePass.h"
#include "renderer/kernels/QXBaseDraw.h"
#include "renderer/kernels/QXStraightColour.h"

namespace qx::base {

// The lane types and the stage and slot names are QXBaseDraw.h's.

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
// only": the bound skin reference and the skin preview (a draw with either
// does not grade pairs, BlockPath::single).
// `input` is the block as the draw read it. True when the block still needs the
// spider warp (BlockRoute::pairedSpider).
inline bool gradeBlock(const Grade& g, const QXUniforms& u, Pixels8& p, const Pixels8& input, uint n,
                const int (&tx)[8], const int (&ty)[8]) {
    const QXBaseTablePlan& plan = g.tables;
    const f32x8 noFace = f32x8{} + 1.0f;
    const StageMasks* masks = g.masks;
    const StageTools& tools = stageTools();
    auto covered = [&](Stage s) { return g.covers(s); };
    BlockPlace at(input);  // the qualifiers' original: the host's values as read
    LightEntry entry;
    blockToCodes(g, p, entry);
    // When no table stage runs between them, the chroma stage's input is the skin
    // stage's reference: the skin stage takes its OKLab form (and skin weight)
    // from the chroma stage instead of working them out again.
    qx::base::SkinShare<f32x8> skinShare;
    qx::base::SkinShare<f32x8>* share = g.route.readsSkinReference || plan.hsl || plan.grading ? nullptr : &skinShare;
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
        g.local->read(tx, ty, n, g.route.straight, localBlock);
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
    const bool toneWithTable =
        plan.whiteBalance && covered(Stage::tone) && masks && masks->limits(tools.of(Stage::tone));
    // The skin stage's reference (see the skinReference step).
    f32x8 skin[3];
    bool preview = false;  // the block holds the skin preview: no spider warp
    bool warp = false;     // the block still needs the spider warp
    auto step = [&]<int At>() __attribute__((always_inline)) {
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
            if (g.route.readsSkinReference) {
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
                if (g.encode) qx::base::lightToCodes(skin[0], skin[1], skin[2]);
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
            if (g.route.pairedSpider) warp = true;
            else stage(tools.spider, [&] { g.forms->spider(p, n, g.spider, plan.spiderMix); });
        }
    };

    constexpr int chroma = QXBaseStepAt(QXBaseStepKind::arithmetic, Stage::chroma);
    constexpr int spider = QXBaseStepOf(QXBaseStepKind::spider);
    static_assert(QXBaseSteps[chroma].last == Stage::blackWhite && chroma < spider);
    QXWalkBaseSteps<0, chroma>(step);
    if (g.blackWhiteBranches > 0.0f) {
        // The black-and-white branches (gradePair forms them alike). A look LUT does not
        // commute with the black-and-white mix: a black-and-white branch (the stage
        // at full strength) and a colour branch each run the steps after it (looks
        // and skin) and are mixed linearly after them, before the spider, as the
        // tool stack mixes the two branches of a render cut inside the mix.
        arithmetic(Stage::chroma, Stage::chroma, skin, noFace);
        const Pixels8 colour = p;
        arithmetic(Stage::blackWhite, Stage::blackWhite, skin, noFace);
        QXWalkBaseSteps<chroma + 1, spider>(step);
        blockToLight(g, p, entry);
        const Pixels8 blackWhite = p;
        p = colour;
        QXWalkBaseSteps<chroma + 1, spider>(step);
        blockToLight(g, p, entry);
        const float w = g.blackWhiteBranches;
        p.r = p.r + w * (blackWhite.r - p.r);
        p.g = p.g + w * (blackWhite.g - p.g);
        p.b = p.b + w * (blackWhite.b - p.b);
        // (no preview here: the branches are not formed for a draw ending in it)
    } else {
        // Saturation and vibrance, black and white (its linear mix commutes with skin
        // protection, which is affine in the graded colour), then the rest.
        QXWalkBaseSteps<chroma, spider>(step);
        // The skin preview is a weight, not a colour: it leaves as the stage made it.
        if (!preview) blockToLight(g, p, entry);
    }
    QXWalkBaseSteps<spider>(step);
    return warp;
}

// A block as a span reads it: its colour, where it lies and the source texels
// under its pixels. The texels are filled only when the grade reads them
// (BlockRoute::texels), and then no further than it reads: every lane of a straight
// run, the first n of any other block.
struct Block {
    Pixels8 p;
    uint x, n;
    int tx[8], ty[8];
};

// The grade of two blocks at once, for a draw whose route is paired
// (BlockRoute::paired): the steps of gradeBlock in the same order, each on block a and then on block b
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
// together with another pair's (only where BlockRoute::pairedSpider holds).
// Branches: the draw forms the black-and-white branches (Grade::blackWhiteBranches
// above 0); a form of its own, so that the form without them carries none of
// their code.
template <bool Masked, bool Warp = true, bool Branches = false>
inline void gradePair(const Grade& g, const QXUniforms& u, Block& a, Block& b) {
    const QXBaseTablePlan& plan = g.tables;
    Block* const blocks[2] = {&a, &b};
    auto covered = [&](Stage s) { return g.covers(s); };
    const f32x8 noFace = f32x8{} + 1.0f;
    const StageMasks* masks = Masked ? g.masks : nullptr;
    std::conditional_t<Masked, PairPlaces, NoPlaces> places(a.p, b.p);
    LightEntry entries[2];
    blockToCodes(g, a.p, entries[0]);
    blockToCodes(g, b.p, entries[1]);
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
        for (int j = 0; j < 2; ++j)
            g.local->read(blocks[j]->tx, blocks[j]->ty, blocks[j]->n, g.route.straight, local[j]);
    f32x8 skin[2][3];
    // The stages on colours p0 and p1 of blocks a and b (their own, or a branch's
    // copy); `afterChroma` (null: none) receives each block's chroma output.
    auto stagesOn = [&](int first, int last, bool skinRef, Pixels8& p0, Pixels8& p1,
                        f32x8 (*afterChroma)[3] = nullptr) {
        auto block = [&](int j, Pixels8& p) {
            return qx::base::StageBlock<f32x8>{p.r,
                                               p.g,
                                               p.b,
                                               readsLocal ? &local[j] : nullptr,
                                               skinRef ? skin[j] : nullptr,
                                               noFace,
                                               share ? &shares[j] : nullptr,
                                               afterChroma ? afterChroma[j] : nullptr};
        };
        g.forms->stagesPair(StagesPairCall{g, first, last, {block(0, p0), block(1, p1)}});
    };
    auto stagesOnBoth = [&](int first, int last, bool skinRef) { stagesOn(first, last, skinRef, a.p, b.p); };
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

    auto step = [&]<int At>() __attribute__((always_inline)) {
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
    };

    constexpr int chroma = QXBaseStepAt(QXBaseStepKind::arithmetic, Stage::chroma);
    constexpr int spider = QXBaseStepOf(QXBaseStepKind::spider);
    QXWalkBaseSteps<0, chroma>(step);
    if constexpr (Branches) {
        // The black-and-white branches as gradeBlock forms them, each on both
        // blocks: the branch at full strength and the colour branch each run the
        // looks and skin steps, then every block mixes its own two.
        // Where the chroma stage runs, masks limit neither stage and the draw
        // covers both, the colour branch is handed out by the call that runs them
        // both: one call, not two.
        constexpr int chromaStage = QXStageIndex(Stage::chroma), blackWhiteStage = QXStageIndex(Stage::blackWhite);
        Pixels8 colour[2];
        if (g.active[chromaStage] && g.first <= chromaStage && blackWhiteStage <= g.last &&
            !(g.splitStages & QXStageBits(chromaStage, blackWhiteStage))) {
            f32x8 afterChroma[2][3];
            stagesOn(chromaStage, blackWhiteStage, true, a.p, b.p, afterChroma);
            for (int j = 0; j < 2; ++j) {
                colour[j].r = afterChroma[j][0], colour[j].g = afterChroma[j][1], colour[j].b = afterChroma[j][2];
                colour[j].a = blocks[j]->p.a;
            }
        } else {
            arithmetic(Stage::chroma, Stage::chroma, true);
            colour[0] = a.p, colour[1] = b.p;
            arithmetic(Stage::blackWhite, Stage::blackWhite, true);
        }
        // Each block's colour is then the mix of its two branches.
        const float w = g.blackWhiteBranches;
        auto mix = [&](const Pixels8& blackWhite, const Pixels8& colourBranch, Pixels8& out) {
            out.r = colourBranch.r + w * (blackWhite.r - colourBranch.r);
            out.g = colourBranch.g + w * (blackWhite.g - colourBranch.g);
            out.b = colourBranch.b + w * (blackWhite.b - colourBranch.b);
        };
        if constexpr (!Masked) {
            // This form writes out the steps between the black-and-white stage and
            // the spider: the looks, then the skin stage.
            static_assert(spider - chroma == 3 && QXBaseSteps[chroma + 1].kind == QXBaseStepKind::looks &&
                              QXBaseSteps[chroma + 2].kind == QXBaseStepKind::arithmetic &&
                              QXBaseSteps[chroma + 2].first == Stage::skin && QXBaseSteps[chroma + 2].last == Stage::skin,
                          "the unmasked branch form runs the looks and the skin stage by hand");
            // Unmasked: the look runs of both branches of both blocks in one call
            // each (four chains of lattice loads in flight), the black-and-white
            // branch in the blocks and the colour branch in `colour`, then each
            // branch's skin step. No look run hands out the skin reference: the
            // black-and-white stage lies between it and every look.
            Pixels8* const four[4] = {&a.p, &b.p, &colour[0], &colour[1]};
            for (std::uint32_t m = g.looks; m != 0; m &= m - 1) {
                const int i = QXLUTIndex(QXLookLUT(__builtin_ctz(m)));
                if (const int n = g.runLength[i])
                    g.forms->lookupChainFour(&g.runTables[g.runAt[i]], &g.runStrengths[g.runAt[i]], n, four, 0,
                                             nullptr);
            }
            constexpr int skinStage = QXStageIndex(Stage::skin);
            auto skinStep = [&](Pixels8& p0, Pixels8& p1) {
                if (g.skinWithoutFaces) {
                    if (covered(Stage::skin)) skinWithoutFaces(p0, skin[0]), skinWithoutFaces(p1, skin[1]);
                } else if (covered(Stage::skin) && g.active[skinStage]) {
                    stagesOn(skinStage, skinStage, true, p0, p1);
                }
            };
            skinStep(a.p, b.p);
            skinStep(colour[0], colour[1]);
            blockToLight(g, a.p, entries[0]);
            blockToLight(g, b.p, entries[1]);
            blockToLight(g, colour[0], entries[0]);
            blockToLight(g, colour[1], entries[1]);
            mix(a.p, colour[0], a.p);
            mix(b.p, colour[1], b.p);
        } else {
            QXWalkBaseSteps<chroma + 1, spider>(step);
            blockToLight(g, a.p, entries[0]);
            blockToLight(g, b.p, entries[1]);
            const Pixels8 blackWhite[2] = {a.p, b.p};
            a.p = colour[0], b.p = colour[1];
            QXWalkBaseSteps<chroma + 1, spider>(step);
            blockToLight(g, a.p, entries[0]);
            blockToLight(g, b.p, entries[1]);
            mix(blackWhite[0], a.p, a.p);
            mix(blackWhite[1], b.p, b.p);
        }
    } else {
        QXWalkBaseSteps<chroma, spider>(step);
        blockToLight(g, a.p, entries[0]);
        blockToLight(g, b.p, entries[1]);
    }
    QXWalkBaseSteps<spider>(step);
}

// The forms of gradePair that form the black-and-white branches, out of line:
// inlined into the row loop they cost the forms without branches (every other
// draw) about two instructions a pixel in the loop's code. One per instruction
// set, as the row loops that call them (Fast: shadeFast's).
template <bool Masked, bool Warp>
[[gnu::noinline]] void gradePairBranchesPortable(const Grade& g, const QXUniforms& u, Block& a, Block& b) {
    gradePair<Masked, Warp, true>(g, u, a, b);
}
template <bool Masked, bool Warp>
[[gnu::target("avx2,fma,f16c"), gnu::noinline, MTL_FLATTEN]] void gradePairBranchesFast(const Grade& g,
                                                                                        const QXUniforms& u,
                                                                                        Block& a, Block& b) {
    gradePair<Masked, Warp, true>(g, u, a, b);
}

// Four full blocks of a draw whose grade is its lookups alone (BlockPath::lookups)
// through gradePair's steps, each run of lookups on all four in one call
// (lookupChainFour): four independent chains of lattice loads in flight where a
// pair has two, and one call where two pairs make two. The spider warp is left to
// the caller. Each block sees the operations it would see in a pair: the same bits.
// Such a grade has no primaries and no arithmetic stage that changes a colour, at
// most the skin step of face-only protection without faces.
inline void gradeFourLookups(const Grade& g, Pixels8* const (&p)[4]) {
    LightEntry entries[4];
    for (int j = 0; j < 4; ++j) blockToCodes(g, *p[j], entries[j]);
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
    QXWalkBaseSteps([&]<int At>() __attribute__((always_inline)) {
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
        // No primaries, no other arithmetic (see BlockPath::lookups); the spider is the caller's.
    });
    for (int j = 0; j < 4; ++j) blockToLight(g, *p[j], entries[j]);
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
    Grade g = run.straight ? shared.straight : shared.grade;
    const float largest =
        g.halfLight || row.target.format == PixelFormat::RGBA16Float ? 65504.0f : 3.40282347e38f;
    g.lightTop = f32x8{} + largest, g.lightBottom = f32x8{} - largest;
    // The stages work on straight colour; the pass hands premultiplied colour on,
    // as it received it (a transparent pixel leaves as four zeros). The target's
    // view is taken once per span, not once per block.
    pixels<access::write> target{row.target};
    target.view.f16c = target.view.avx2 = Fast;
    // A finite colour's premultiplied value is held to the target's range again
    // (the host's own infinities pass) where it may lie beyond it: from a float
    // source into half floats (a colour-managed frame's light, which no stage
    // needs to have moved), and under an alpha above 1 (hosts hand such over),
    // where a straight colour within the held range premultiplies past it. Other
    // blocks, the rule, take one test.
    const bool narrowing = row.target.format == PixelFormat::RGBA16Float && src.view.format != PixelFormat::RGBA16Float;
    auto finish = [&](Pixels8& p, uint x, uint n) {
        if (narrowing || qx::kernels::anySet(p.a > 1.0f, Fast)) [[unlikely]] {
            const rows::i32x8 r = p.r - p.r == f32x8{}, gg = p.g - p.g == f32x8{}, b = p.b - p.b == f32x8{};
            p.r = p.r * p.a;
            p.g = p.g * p.a;
            p.b = p.b * p.a;
            auto hold = [&](f32x8& v, const rows::i32x8& finite) {
                const f32x8 held = v > g.lightTop ? g.lightTop : (v < g.lightBottom ? g.lightBottom : v);
                v = finite ? held : v;
            };
            hold(p.r, r), hold(p.g, gg), hold(p.b, b);
        } else {
            p.r = p.r * p.a;
            p.g = p.g * p.a;
            p.b = p.b * p.a;
        }
        target.store(p, x, row.y, n);
    };
    const float mix = g.tables.spiderMix;
    auto read = [&](Block& b, uint x, uint n) {
        b.x = x, b.n = n;
        loadSource(row, src, run, x, n, b.p);
        if (g.divide) qx::kernels::divideByAlpha(b.p, g.halfWorking, Fast);
        if (!g.route.texels) return;
        if (run.straight) {
            // One run along a source row: the block's texels follow its first (every
            // lane, so the fill is one vector add; lanes past n go unread).
            const rows::i32x8 along = rows::i32x8{0, 1, 2, 3, 4, 5, 6, 7} + (run.x + int(x - row.x0));
            const rows::i32x8 across = rows::i32x8{} + run.y;
            std::memcpy(b.tx, &along, sizeof along);
            std::memcpy(b.ty, &across, sizeof across);
        } else {
            for (uint i = 0; i < n; ++i) texelAt(row, src, x + i, b.tx[i], b.ty[i]);
        }
    };
    // Two blocks through gradePair in the draw's form; Warp as there.
    auto pair = [&]<bool Warp>(Block& a, Block& b) {
        if (g.blackWhiteBranches > 0.0f) {
            if constexpr (Fast) {
                if (g.masks) gradePairBranchesFast<true, Warp>(g, u, a, b);
                else gradePairBranchesFast<false, Warp>(g, u, a, b);
            } else {
                if (g.masks) gradePairBranchesPortable<true, Warp>(g, u, a, b);
                else gradePairBranchesPortable<false, Warp>(g, u, a, b);
            }
        } else {
            if (g.masks) gradePair<true, Warp>(g, u, a, b);
            else gradePair<false, Warp>(g, u, a, b);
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
        if (g.route.path == BlockPath::idle) {
            // handed on as read
        } else if (g.route.paired()) {
            pair.template operator()<true>(a, b);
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
        if (g.route.path != BlockPath::idle && grade(a)) g.forms->spider(a.p, a.n, g.spider, mix);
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
        if (g.route.path == BlockPath::lookups) {
            gradeFourLookups(g, {&a.p, &b.p, &c.p, &e.p});
        } else {
            pair.template operator()<false>(a, b);
            pair.template operator()<false>(c, e);
        }
        if (g.route.pairedSpider) g.forms->spiderFour({&a.p, &b.p, &c.p, &e.p}, g.spider, mix);
        // Full blocks: the width is known here, so the stores carry no tail test.
        finish(a.p, x, rows::kBlock);
        finish(b.p, x + rows::kBlock, rows::kBlock);
        finish(c.p, x + 2 * rows::kBlock, rows::kBlock);
        finish(e.p, x + 3 * rows::kBlock, rows::kBlock);
    };
    if (row.x1 <= row.x0) return;
    uint x = row.x0;
    if (g.route.fours()) {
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

}  // namespace qx::base
