// SPDX-License-Identifier: Apache-2.0
// What the base-stage pass and its fragment functions share: the small binding
// records and the per-frame stage plan (which stages run; neutral ones are
// skipped so that identity never rests on arithmetic).
//
// Stages 0 to 11 in the order the fragments apply them. The stages planned here
// are table, lattice and matrix lookups, each in the pass's working encoding (the
// arithmetic stages between them are planned by the stage maths):
//   0  input LUT, mixed with the input by preLUTStrength
//   1  primaries matrix (M0 x r + M1 x g + M2 x b)
//   2  white-balance table (first, before the rest of the stage)
//   6  HSL table
//   7  grading table
//   10 look LUTs 0..4, each mixed by its strength
// then, in whole passes, the spider warp mixed by spiderMix.
//
// Where a new stage is placed, everywhere it must be named:
//   - QXBaseStage (and QXBaseStageCount): its place in the order, which every
//     stage range, stage mask and segment binding counts in;
//   - QXBaseSteps: its step; an arithmetic stage also in
//     qx::base::kStagesTogetherOrder, with its plan in qx::base::BaseStagePlan
//     and its arm in applyStagesTogether and arithmeticActive;
//   - a stage with a table: QXBaseLUT (and QXBaseLUTCount), QXStageLUT and
//     QXLUTStage, QXBaseTablePlan with its runs and strength, and tablePlan;
//   - the base tool whose masks limit it (qx::base::kStageTools);
//   - a colour stage runs on the stages' code values: between the draw's entry
//     into them (blockToCodes, before the input LUT) and its return to the host's
//     light (blockToLight, after the last stage, each black-and-white branch
//     before the two are mixed, and before the spider warp), and it counts among
//     the colour stages that make a draw take that pair and keep it from being
//     idle (prepareGrade and routeOf).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "effect/QXUniforms.h"

inline constexpr int QXBaseStageCount = 12;
inline constexpr int QXBaseLUTCount = 9;  // input, look0..look4, HSL, white balance, grading

// The stages by name, valued by their place in the order above (stage ranges,
// bit masks and the segment binding's first and last count in these values).
enum class QXBaseStage : int {
    inputLUT = 0,
    primaries = 1,
    tone = 2,  // white-balance table, local contrast, tone
    curves = 3,
    levels = 4,
    balance = 5,
    hsl = 6,
    grading = 7,
    chroma = 8,  // saturation and vibrance
    blackWhite = 9,
    looks = 10,
    skin = 11,
};
inline constexpr int QXStageIndex(QXBaseStage s) { return int(s); }
// Bit s of a stage mask for each stage of the range [from, to], by index.
inline constexpr std::uint32_t QXStageBits(int from, int to) { return (2u << to) - (1u << from); }

// The LUT slots (fragment texture 1 + slot).
enum class QXBaseLUT : int {
    input = 0,
    look0 = 1,  // look0..look4 in turn
    hsl = 6,
    whiteBalance = 7,
    grading = 8,
};
inline constexpr int QXLUTIndex(QXBaseLUT slot) { return int(slot); }
// Look LUT i (0..4).
inline constexpr QXBaseLUT QXLookLUT(int i) { return QXBaseLUT(int(QXBaseLUT::look0) + i); }
// The slot a table stage reads: its one table, for stage 2 the white-balance
// table that opens it, for the looks stage look LUT `look`. Stages without a
// table have no slot: asked at compile time, they do not compile.
inline constexpr QXBaseLUT QXStageLUT(QXBaseStage s, int look = 0) {
    switch (s) {
        case QXBaseStage::inputLUT: return QXBaseLUT::input;
        case QXBaseStage::tone: return QXBaseLUT::whiteBalance;
        case QXBaseStage::hsl: return QXBaseLUT::hsl;
        case QXBaseStage::grading: return QXBaseLUT::grading;
        case QXBaseStage::looks: return QXLookLUT(look);
        default: std::abort();
    }
}
// The stage each slot serves.
inline constexpr QXBaseStage QXLUTStage(QXBaseLUT slot) {
    switch (slot) {
        case QXBaseLUT::input: return QXBaseStage::inputLUT;
        case QXBaseLUT::whiteBalance: return QXBaseStage::tone;
        case QXBaseLUT::hsl: return QXBaseStage::hsl;
        case QXBaseLUT::grading: return QXBaseStage::grading;
        default: return QXBaseStage::looks;
    }
}
static_assert([] {
    for (int i = 0; i < QXBaseLUTCount; ++i) {
        const QXBaseStage s = QXLUTStage(QXBaseLUT(i));
        if (QXStageLUT(s, s == QXBaseStage::looks ? i - QXLUTIndex(QXBaseLUT::look0) : 0) != QXBaseLUT(i)) return false;
    }
    return true;
}());

// The pass's steps in the order it applies them, written once: every grouping
// of blocks (one, two or four at a time) and the grouping of lookups into runs
// go through this list (QXWalkBaseSteps) rather than writing the order out
// again; the arithmetic stages' own order (qx::base::kStagesTogetherOrder) is
// checked against it at compile time.
//   lookup          the table of stage `first` (its slot by QXStageLUT); the
//                   white-balance table opens stage 2, before its arithmetic
//   primaries       the primaries matrix
//   arithmetic      the arithmetic stages first..last, one call where nothing
//                   lies between them
//   skinReference   the colour after stage 5 taken as skin protection's reference
//   looks           the look LUTs 0..4 in turn
//   spider          the spider warp (whole passes only)
enum class QXBaseStepKind : int { lookup, primaries, arithmetic, skinReference, looks, spider };
struct QXBaseStep {
    QXBaseStepKind kind;
    QXBaseStage first, last;
};
inline constexpr QXBaseStep QXBaseSteps[] = {
    {QXBaseStepKind::lookup, QXBaseStage::inputLUT, QXBaseStage::inputLUT},
    {QXBaseStepKind::primaries, QXBaseStage::primaries, QXBaseStage::primaries},
    {QXBaseStepKind::lookup, QXBaseStage::tone, QXBaseStage::tone},
    {QXBaseStepKind::arithmetic, QXBaseStage::tone, QXBaseStage::balance},
    {QXBaseStepKind::skinReference, QXBaseStage::balance, QXBaseStage::balance},
    {QXBaseStepKind::lookup, QXBaseStage::hsl, QXBaseStage::hsl},
    {QXBaseStepKind::lookup, QXBaseStage::grading, QXBaseStage::grading},
    {QXBaseStepKind::arithmetic, QXBaseStage::chroma, QXBaseStage::blackWhite},
    {QXBaseStepKind::looks, QXBaseStage::looks, QXBaseStage::looks},
    {QXBaseStepKind::arithmetic, QXBaseStage::skin, QXBaseStage::skin},
    {QXBaseStepKind::spider, QXBaseStage::skin, QXBaseStage::skin},  // after every stage
};
inline constexpr int QXBaseStepCount = int(sizeof QXBaseSteps / sizeof QXBaseSteps[0]);
// The place in the list of the step of `kind` that covers stage s.
inline constexpr int QXBaseStepAt(QXBaseStepKind kind, QXBaseStage s) {
    for (int i = 0; i < QXBaseStepCount; ++i)
        if (QXBaseSteps[i].kind == kind && QXBaseSteps[i].first <= s && s <= QXBaseSteps[i].last) return i;
    std::abort();
}
// The place of the only step of `kind` (skinReference, looks, spider).
inline constexpr int QXBaseStepOf(QXBaseStepKind kind) {
    for (int i = 0; i < QXBaseStepCount; ++i)
        if (QXBaseSteps[i].kind == kind) return i;
    std::abort();
}
// Every stage 0..11 has exactly one step, in stage order, and every lookup
// names a stage with a table.
static_assert([] {
    int next = 0;
    for (const QXBaseStep& step : QXBaseSteps) {
        if (step.kind == QXBaseStepKind::skinReference || step.kind == QXBaseStepKind::spider) continue;
        if (step.kind == QXBaseStepKind::lookup && step.first == QXBaseStage::tone) {
            if (QXStageLUT(step.first) != QXBaseLUT::whiteBalance) return false;
            continue;  // opens stage 2: its arithmetic step follows
        }
        if (QXStageIndex(step.first) != next || step.last < step.first) return false;
        if (step.kind == QXBaseStepKind::lookup) (void)QXStageLUT(step.first);
        next = QXStageIndex(step.last) + 1;
    }
    return next == QXBaseStageCount;
}());

// Steps [From, To) of QXBaseSteps in order: visit.template operator()<i>() for
// each place i, a compile-time constant (the step is QXBaseSteps[i]), so that
// each grouping's visitor compiles to straight code without a loop or a test
// of the step's kind. The walk is always inlined, and so are the visitors
// (always_inline on each): left to the inliner's budget, a walk can be called
// out of line, and what it calls then loses its inlining.
template <int From = 0, int To = QXBaseStepCount, class Visit>
[[gnu::always_inline]] inline void QXWalkBaseSteps(Visit&& visit) {
    [&]<int... I>(std::integer_sequence<int, I...>) __attribute__((always_inline)) {
        (visit.template operator()<From + I>(), ...);
    }(std::make_integer_sequence<int, To - From>{});
}

// Bypass of neutral sections: the curve, HSL, grading, primaries, levels and
// balance sections whose every row with a slot holds exactly its default are
// switched off, so that they cost nothing and identity never rests on arithmetic.
void QXBypassNeutralSections(QXUniforms* u);
// Bypass of idle skin protection: skin protection only guards other grading, so
// with nothing else grading (and no visualisation) its section is switched off.
void QXBypassIdleSkin(QXUniforms* u);

// The fragment's buffers 0 to 8 (9 and 10 are the local-contrast planes', 11
// the draw source's, 12 the spider warp's). The masks and their header are bound
// for masked and segment draws, the segment binding for segment draws.
inline constexpr int QXBaseUniformsBuffer = 0;
inline constexpr int QXWhitesBuffer = 1;             // the whites statistic, one float
inline constexpr int QXBlackWhiteBuffer = 2;         // QXBlackWhiteBinding
inline constexpr int QXWithoutBlackWhiteBuffer = 3;  // the uniforms with black and white off
inline constexpr int QXSpiderSamplesBuffer = 4;
inline constexpr int QXSpiderCountsBuffer = 5;  // QXSpiderCounts
inline constexpr int QXMaskEntriesBuffer = 6;
inline constexpr int QXMaskHeaderBuffer = 7;
inline constexpr int QXSegmentBuffer = 8;  // QXSegmentBinding

// Fragment buffer 2.
struct QXBlackWhiteBinding {
    std::uint32_t one = 1;
    float mix = 0.0f;
    std::uint32_t zero[2] = {0, 0};
};
static_assert(sizeof(QXBlackWhiteBinding) == 16);

// Fragment buffer 5.
struct QXSpiderCounts {
    std::int32_t hues = 0;
    std::int32_t rings = 0;
};
static_assert(sizeof(QXSpiderCounts) == 8);

// Fragment buffer 12: the spider mesh as the warp reads it, made from the
// samples of buffer 4 once per mesh (QXSpiderWarpWrite; the renderer keeps it in
// the spider buffer behind the samples) rather than once per span. When it is
// unbound, or made for other counts than those of buffer 5, the fragment makes
// it from buffer 4 itself. A QXSpiderWarp, then from byte 16 each spoke's
// pairs by ring position: rings + 2 pairs a spoke, position 0 the centre, k in
// 1..rings the spoke's node of ring k - 1, rings + 1 its outermost node again.
// The two pairs of ring positions k and k + 1 (the warp's ring step: the
// centre below position 1, the outermost node beyond position rings) are then
// 16 bytes in a row, one load, for every k from 0 to rings.
//
// The cells of the mesh that can move a colour: bit s of `spokeCells` for the
// cells between spokes s and s + 1 (mod hues), bit k of `ringCells` for those
// whose inner edge is ring position k. A cell off either set reads four zero
// offsets, so its pixels keep their colour and the warp can skip the node loads
// of a block whose pixels all lie in such cells. A node counts as moved when
// either of its values is not zero (NaN included); counts beyond the masks'
// width skip nothing.
struct QXSpiderWarp {
    std::int32_t hues = 0;
    std::int32_t rings = 0;
    std::uint32_t spokeCells = ~0u;
    std::uint32_t ringCells = ~0u;
};
static_assert(sizeof(QXSpiderWarp) == 16);
inline constexpr int QXSpiderWarpBuffer = 12;

// The bytes of the warp's record of `hues` x `rings` samples.
inline std::size_t QXSpiderWarpBytes(int hues, int rings) {
    return sizeof(QXSpiderWarp) + std::size_t(hues) * std::size_t(rings + 2) * 2 * sizeof(float);
}

// The warp's record of `hues` x `rings` samples laid out as qx::meshSamples,
// written to `out` (QXSpiderWarpBytes of them).
inline void QXSpiderWarpWrite(const float* samples, int hues, int rings, unsigned char* out) {
    QXSpiderWarp w;
    w.hues = hues, w.rings = rings;
    auto moved = [&](int node) { return samples[2 * node] != 0.0f || samples[2 * node + 1] != 0.0f; };
    if (hues <= 32 && rings <= 30) {
        w.spokeCells = w.ringCells = 0;
        for (int spoke = 0; spoke < hues; ++spoke)
            for (int ring = 0; ring < rings; ++ring) {
                if (!moved(spoke * rings + ring)) continue;
                w.spokeCells |= 1u << spoke | 1u << (spoke == 0 ? hues - 1 : spoke - 1);
                w.ringCells |= 3u << ring;
            }
        if (moved(hues * rings)) {
            w.spokeCells = hues == 32 ? ~0u : (1u << hues) - 1;
            w.ringCells |= 1u;
        }
    }
    std::memcpy(out, &w, sizeof w);
    unsigned char* pairs = out + sizeof w;
    for (int spoke = 0; spoke < hues; ++spoke)
        for (int k = 0; k <= rings + 1; ++k) {
            const int node = k == 0 ? hues * rings : spoke * rings + std::min(k, rings) - 1;
            std::memcpy(pairs, samples + 2 * node, 2 * sizeof(float));
            pairs += 2 * sizeof(float);
        }
}

// Fragment buffer 8.
struct QXSegmentBinding {
    std::int32_t stageFirst = -1;
    std::int32_t stageLast = -1;
    std::uint32_t suppressBlackWhite = 0;
};
static_assert(sizeof(QXSegmentBinding) == 12);

// Fragment buffer 11 (bytes 2 of the preview capture): where texture 0 comes
// from. With `unpremultiply` 0 it is the working texture, already divided by
// alpha. With 1 it is the host's premultiplied source and the draw divides it by
// alpha itself, exactly as qxUnpremultiply writes the working texture: colour
// divided where alpha is above 0 and not 1, the quotient rounded to half floats
// when `halfWorking` (the working texture of a half-float source). With `light`
// 1 texture 0 holds the host's linear light: the draw takes it into the stages'
// code values (qx::base::lightToCodes) before its first colour stage and back
// into light (qx::base::codesToLight) after its last, before the
// black-and-white mix and the spider warp, which act on the host's values; a
// draw whose colour stages are all neutral leaves the pair out, so that its
// identity stays exact. The readers of the original (the whites statistic, the
// local-contrast planes) and the preview capture take the same code values.
// With 0 the pass is handed code values already (the unified path's tool space).
// With `halfLight` 1 the light a graded colour comes back with is held to the
// half-float range whatever the target holds (a colour-managed path's finishing,
// whose float work tiles go on through further conversions into the host's
// frame); with 0 to the target's own finite range.
// Unbound: 0, 1, 0, 0.
struct QXDrawSource {
    std::uint32_t unpremultiply = 0;
    std::uint32_t halfWorking = 1;
    std::uint32_t light = 0;
    std::uint32_t halfLight = 0;
};
static_assert(sizeof(QXDrawSource) == 16);
inline constexpr int QXDrawSourceBuffer = 11;

// Fragment vertex buffer 0: one vertex.
struct QXPassVertex {
    float x, y, u, v;
};

// The table, LUT and matrix stages one draw runs (and the spider warp), from the
// uniforms as the pass prepared them; the arithmetic stages between them have
// their plan in the stage maths (qx::base::BaseStagePlan).
struct QXBaseTablePlan {
    bool inputLUT = false;
    float inputStrength = 0.0f;
    bool primaries = false;
    bool whiteBalance = false;
    bool hsl = false;
    bool grading = false;
    bool look[5] = {};
    float lookStrength[5] = {};
    bool spider = false;
    float spiderMix = 0.0f;

    // Whether the plan runs the table in `slot`, and the strength its lookup is
    // mixed with the colour by (1: the lookup taken whole).
    bool runs(QXBaseLUT slot) const {
        switch (slot) {
            case QXBaseLUT::input: return inputLUT;
            case QXBaseLUT::whiteBalance: return whiteBalance;
            case QXBaseLUT::hsl: return hsl;
            case QXBaseLUT::grading: return grading;
            default: return look[int(slot) - int(QXBaseLUT::look0)];
        }
    }
    float strength(QXBaseLUT slot) const {
        switch (slot) {
            case QXBaseLUT::input: return inputStrength;
            case QXBaseLUT::whiteBalance:
            case QXBaseLUT::hsl:
            case QXBaseLUT::grading: return 1.0f;
            default: return lookStrength[int(slot) - int(QXBaseLUT::look0)];
        }
    }
};

namespace qx::base {

// A white-balance slider as the table reads it: held to -100..100, 0 when not finite.
inline float limitedSlider(float x) {
    if (!std::isfinite(x)) return 0.0f;
    return x < -100.0f ? -100.0f : (x > 100.0f ? 100.0f : x);
}

// stageFirst < 0: every stage. `spiderBound`: the draw binds spider samples (a mesh of
// hues and rings; false when the spider is inactive).
inline QXBaseTablePlan tablePlan(const QXUniforms& u, int stageFirst, int stageLast, bool spiderBound) {
    QXBaseTablePlan p;
    auto covers = [&](QXBaseStage s) {
        return stageFirst < 0 || (QXStageIndex(s) >= stageFirst && QXStageIndex(s) <= stageLast);
    };
    if (covers(QXBaseStage::inputLUT) && u.inputSectionEnabled > 0.5f && u.preLUTStrength != 0.0f) {
        p.inputLUT = true;
        p.inputStrength = u.preLUTStrength;
    }
    p.primaries = covers(QXBaseStage::primaries) && u.primariesSectionEnabled > 0.5f;
    if (covers(QXBaseStage::tone) && u.colorSectionEnabled > 0.5f) {
        const float t = u.temperatureEnabled > 0.5f ? limitedSlider(u.temperature) : 0.0f;
        const float n = u.tintEnabled > 0.5f ? limitedSlider(u.tint) : 0.0f;
        p.whiteBalance = std::fabs(t) + std::fabs(n) > 1e-6f;
    }
    p.hsl = covers(QXBaseStage::hsl) && u.hslSectionEnabled > 0.5f;
    p.grading = covers(QXBaseStage::grading) && u.colorGradingSectionEnabled > 0.5f;
    if (covers(QXBaseStage::looks) && u.lookSectionEnabled > 0.5f) {
        const float strengths[5] = {u.postLUTStrength, u.extraPostLUTStrengths.x, u.extraPostLUTStrengths.y,
                                    u.extraPostLUTStrengths.z, u.extraPostLUTStrengths.w};
        const float enabled[5] = {1.0f, u.extraLookSectionEnableds.x, u.extraLookSectionEnableds.y,
                                  u.extraLookSectionEnableds.z, u.extraLookSectionEnableds.w};
        for (int i = 0; i < 5; ++i) {
            p.look[i] = enabled[i] > 0.5f && strengths[i] != 0.0f;
            p.lookStrength[i] = strengths[i];
        }
    }
    p.spider = stageFirst < 0 && spiderBound && u.spiderSectionEnabled > 0.5f && u.spiderMix > 0.0f;
    p.spiderMix = u.spiderMix < 1.0f ? u.spiderMix : 1.0f;
    return p;
}

}  // namespace qx::base
