// SPDX-License-Identifier: Apache-2.0
// Plans of the primary colour-space kernels and the scalar reference (see QXPrimaryMath.h).
#include "renderer/QXPrimaryMath.h"

#include <cmath>

namespace qx::primary {

namespace spaces = qxcm::primary;

namespace {

bool sameCurve(std::int32_t a, std::int32_t b) {
    const Curve<double>& ca = spaces::transferCurve(a);
    const Curve<double>& cb = spaces::transferCurve(b);
    if (ca.kind == spaces::CurveKind::Identity && cb.kind == spaces::CurveKind::Identity) return true;
    return spaces::transferStandIn(a) == spaces::transferStandIn(b);
}

}  // namespace

CSTPlan makeCSTPlan(const CSTParams& k) {
    CSTPlan p;
    p.toneIn = (k.displayFlags & 2) != 0;
    p.toneOut = (k.displayFlags & 1) != 0;
    p.matrix = !spaces::gamutConversionIsIdentity(k.sourceGamut, k.targetGamut);
    // Either tone flag alone keeps the transform: with flags 3 and equal gamuts and curves the
    // pixel still goes through the inverse and the forward scale.
    p.identity = !p.matrix && !p.toneIn && !p.toneOut && sameCurve(k.sourceTransfer, k.targetTransfer);
    // Curves and matrix stay at their defaults here, which holds because applyCST returns on
    // identity before reading them.
    if (p.identity) return p;
    p.decode = spaces::transferCurve(k.sourceTransfer).as<float>();
    p.encode = spaces::transferCurve(k.targetTransfer).as<float>();
    if (p.matrix) {
        const cg::Matrix3 m = spaces::gamutConversion(k.sourceGamut, k.targetGamut);
        // Row-major, as applyCST reads it: m[0] to m[2] give the new red. Worked out in double,
        // narrowed once.
        for (int i = 0; i < 9; ++i) p.m[i] = float(m[std::size_t(i)]);
    }
    return p;
}

std::int32_t gradeCodeTransfer(std::int32_t code) noexcept {
    if (code >= 1 && code <= 11) return code;
    static constexpr std::int32_t kLater[] = {14, 15, 16, 19, 20, 21, 22, 25, 27, 28};  // codes 12 to 21
    // Code 12 gives 14, code 14 gives 15 and code 21 gives 28. The table needs one entry per code
    // in this range.
    if (code >= 12 && code <= 21) return kLater[code - 12];
    return spaces::kDefaultID;
}

// Each term is compared exactly with its neutral value and switched on only when it differs, so a
// neutral block leaves the plan inactive and applyGrade returns before even the decode and encode.
GradePlan makeGradePlan(const QXCMGradeBlock& g, std::int32_t workingGamut) {
    GradePlan p;
    p.curve = spaces::transferCurve(gradeCodeTransfer(g.gradeTransfer)).as<float>();
    if (!g.bypassExposure && g.exposureGain != 1.0f) {
        p.exposure = true;
        p.exposureGain = g.exposureGain;
    }
    if (!g.bypassBalance && g.balanceTerm != 0.0f) {
        p.balance = true;
        const double angle = double(g.balanceAngle) * M_PI / 180.0;
        // The three cosines sum to zero, so the gains multiply to 1. Angle 0 with term 4 gives red
        // 2^1 = 2, and green and blue 2^-0.5 = 0.707 each.
        for (int c = 0; c < 3; ++c)
            p.balanceGain[c] = float(std::exp2(double(g.balanceTerm) / 4.0 * std::cos(angle - c * 2.0 * M_PI / 3.0)));
    }
    auto step = [&p](ToneStep::Kind kind, double pivot, double exponent) {
        // Zones and Level pass pivot 0, which they never read; the test keeps log2 away from it.
        // At most three contrast and four tone steps are added, exactly filling steps[7], so
        // another step needs a larger array. contrastAndTone runs them in the order added here.
        p.steps[p.stepCount++] = ToneStep{kind, pivot > 0.0 ? float(std::log2(pivot)) : 0.0f, float(exponent)};
    };
    if (!g.bypassContrast) {
        if (g.contrastGain != 1.0f) step(ToneStep::PowerAbout, 0.18 * double(g.pivotGain), g.contrastGain);
        // Shadow contrast 1 gives exponent 0.5: a value at a quarter of the pivot rises to half of
        // it.
        if (g.shadowContrast != 0.0f)
            step(ToneStep::PowerBelow, 0.045 * double(g.shadowPivot), std::exp2(-double(g.shadowContrast)));
        // Highlight contrast 2 gives exponent 2: a value at twice the pivot goes to four times it.
        if (g.hiContrast != 0.0f) step(ToneStep::PowerAbove, 0.72 * double(g.hiPivot), std::exp2(0.5 * double(g.hiContrast)));
    }
    if (!g.bypassTone) {
        if (g.highlights != 0.0f || g.midtones != 0.0f || g.shadows != 0.0f) {
            step(ToneStep::Zones, 0, 0);
            p.highlights = g.highlights;
            p.midtones = g.midtones;
            p.shadows = g.shadows;
        }
        if (g.black != 1.0f || g.white != 1.0f) {
            step(ToneStep::Level, 0, 0);
            // Black 0 gives lift 0.05 and scale 0.95, so before the white gain 0 becomes 0.05 and
            // 1 stays 1.
            const double lift = 0.05 * (1.0 - double(g.black));
            p.lift = float(lift);
            p.liftScale = float(1.0 - lift);
            p.white = g.white;
        }
        // Toe 16 gives exponent 2, taking 0.01 to 0.005; shoulder 8 below gives exponent 0.5,
        // taking 4 to 2.
        if (g.toe != 8.5f) step(ToneStep::PowerBelow, 0.02, std::exp2((double(g.toe) - 8.5) / 7.5));
        if (g.shoulder != 4.5f) step(ToneStep::PowerAbove, 1.0, std::exp2(-(double(g.shoulder) - 4.5) / 3.5));
    }
    if (g.saturation != 1.0f) {
        p.saturation = true;
        p.saturationAmount = g.saturation;
    }
    // Only read when there are steps, so it does not count towards active.
    p.chromaMix = g.chromaMix;
    const cg::Matrix3& toXYZ = spaces::gamutToXYZD65(spaces::gamutStandIn(workingGamut) == spaces::kDefaultID ? 22 : workingGamut);
    // Entries 3 to 5 are the matrix's Y row.
    for (int c = 0; c < 3; ++c) p.luminance[c] = float(toXYZ[std::size_t(3 + c)]);
    p.active = p.exposure || p.balance || p.stepCount > 0 || p.saturation;
    return p;
}

PipelinePlan makePipelinePlan(const QXCMRenderBlock& block, const CSTParams& extra) {
    PipelinePlan p;
    auto add = [](CSTPlan* list, int& count, const CSTParams& params) {
        const CSTPlan plan = makeCSTPlan(params);
        // Counting only kept plans lets an empty pipeline show as identity. The lists have room
        // for two transforms before the grade and three after it, the most the calls below can
        // add.
        if (!plan.identity) list[count++] = plan;
    };
    if (block.flags & QXCMRenderInputEnabled) add(p.pre, p.preCount, block.input);
    if (block.flags & QXCMRenderBasisEnabled) {
        // The luminance weights follow the input's target gamut even when the input transform is
        // switched off.
        p.grade = makeGradePlan(block.grade, block.input.targetGamut);
        p.useGrade = p.grade.active;
    }
    // The grade runs through the bridge only when it changes anything.
    const bool bridge = p.useGrade && (block.bridge & QXCMRenderBridge) != 0;
    // List order is run order: bridge in follows the input transform, and bridge out precedes the
    // output.
    if (bridge) add(p.pre, p.preCount, block.bridgeIn);
    if (bridge) add(p.post, p.postCount, block.bridgeOut);
    if (block.flags & QXCMRenderOutputEnabled) add(p.post, p.postCount, block.output);
    add(p.post, p.postCount, extra);
    p.identity = p.preCount == 0 && !p.useGrade && p.postCount == 0;
    return p;
}

void referenceCST(const CSTParams& params, float* rgba) {
    const CSTPlan p = makeCSTPlan(params);
    applyCST(p, rgba[0], rgba[1], rgba[2]);
}

void referenceInputCST(const CSTParams& params, float* rgba) {
    const CSTPlan p = makeCSTPlan(params);
    applyCST<true>(p, rgba[0], rgba[1], rgba[2]);
}

void referencePrimaryGrade(const QXCMRenderBlock& block, const CSTParams& extra, float* rgba) {
    const PipelinePlan p = makePipelinePlan(block, extra);
    applyPipeline(p, rgba[0], rgba[1], rgba[2]);
}

void referenceColorManagement(const QXCMRenderBlock& block, float mix, float* rgba) {
    const PipelinePlan p = makePipelinePlan(block, CSTParams{});
    // The pipeline overwrites rgba in place, so the blend needs this copy. Both sides are linear
    // by then, since applyPipelineToCodes decodes its result.
    const float before[3] = {rgba[0], rgba[1], rgba[2]};
    applyPipelineToCodes(p, rgba[0], rgba[1], rgba[2]);
    for (int c = 0; c < 3; ++c) mixInto(before[c], rgba[c], mix);
}

void referenceManagedBasis(const QXCMGradeBlock& grade, float mix, float* rgba) {
    // The managed path grades in ACEScct on AP1.
    const GradePlan p = makeGradePlan(grade, 2);
    const float before[3] = {rgba[0], rgba[1], rgba[2]};
    applyGrade(p, rgba[0], rgba[1], rgba[2]);
    for (int c = 0; c < 3; ++c) {
        // Held before the blend, so that a NaN or an overflow from the grade cannot spread into a
        // partial mix.
        holdGradedACEScct(before[c], rgba[c]);
        mixInto(before[c], rgba[c], mix);
    }
}

}  // namespace qx::primary
