// SPDX-License-Identifier: Apache-2.0
// The primary colour-space transform block and the identity test (see QXCMRender.h).
#include "renderer/QXCMRender.h"

#include <cmath>
#include <limits>

// Turns the float colour-management settings into the constant block the kernels read, and tests
// whether those settings leave an image as it is. QXCMRender rounds the gamut and transfer ids,
// chains input to working to output, then picks either a direct grade curve or the bridge through
// transfer 10. QXCMRenderUseLinearBridge amends a block that is already built, so it has to run
// after QXCMRender. identityCM reads the raw uniforms and needs no block.
std::int32_t QXCMRoundedID(float value) {
    // NaN would fail both range checks below and reach the integer cast, which is undefined for
    // it. Infinities also give 0 here rather than a range end.
    if (!std::isfinite(value)) return 0;
    // Double holds both 32-bit limits exactly, while float would round 2147483647 up to
    // 2147483648. For example, -2.5 becomes -3.
    const double rounded = std::round(double(value));  // halves away from zero
    if (rounded <= double(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
    if (rounded >= double(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
    return std::int32_t(rounded);
}

std::int32_t QXCMGradeTransferCode(std::int32_t t) {
    if (t == 99) return 0;
    if (t >= 1 && t <= 11) return t;
    // The ids have gaps but the codes run on without any, from 14 -> 12 up to 28 -> 21.
    switch (t) {
    case 14: return 12;
    case 15: return 13;
    case 16: return 14;
    case 19: return 15;
    case 20: return 16;
    case 21: return 17;
    case 22: return 18;
    case 25: return 19;
    case 27: return 20;
    case 28: return 21;
    default: return -1;
    }
}

namespace {

float term(double value) { return float(value); }

// The display flags of a transform from transfer `from` to `to` with tone mapping on.
std::int32_t displayFlags(std::int32_t from, std::int32_t to) { return (from > 1000 ? 2 : 0) + (to > 1000 ? 1 : 0); }

std::uint8_t flag(float value) { return value > 0.5f ? 1 : 0; }

}  // namespace

QXCMRenderBlock QXCMRender(const QXCMSettings& cm) {
    // Value-initialisation keeps the reserved words zero, and the bridge fields too when no bridge
    // is set.
    QXCMRenderBlock b{};
    const std::int32_t inGamut = QXCMRoundedID(cm.inputGamut), inTransfer = QXCMRoundedID(cm.inputTransfer);
    const std::int32_t workGamut = QXCMRoundedID(cm.workingGamut), workTransfer = QXCMRoundedID(cm.workingTransfer);
    const std::int32_t outGamut = QXCMRoundedID(cm.outputGamut), outTransfer = QXCMRoundedID(cm.outputTransfer);
    const bool toneMapping = cm.toneMapping > 0.5f;

    // Flags add up: a display gamma on the source side alone gives 2, on both sides 3.
    b.input = CSTParams{inGamut, inTransfer, workGamut, workTransfer, toneMapping ? displayFlags(inTransfer, workTransfer) : 0};
    // With tone mapping off the output transform carries the rounded setting; a
    // negative one would read as every flag bit set (tone mapping both ways), so
    // it is held at 0.
    const std::int32_t offFlags = QXCMRoundedID(cm.toneMapping) < 0 ? 0 : QXCMRoundedID(cm.toneMapping);
    b.output = CSTParams{workGamut, workTransfer, outGamut, outTransfer,
                         toneMapping ? displayFlags(workTransfer, outTransfer) : offFlags};

    const std::int32_t code = QXCMGradeTransferCode(workTransfer);
    // Transfer 10 is its own curve code, so the same constant serves here as a code and below as a
    // transfer id.
    b.grade.gradeTransfer = code >= 0 ? code : QXCMBridgeTransfer;
    if (code < 0) {
        b.bridge = QXCMRenderBridge;
        // The gamut is the same on both sides, so the bridge changes just the transfer curve.
        b.bridgeIn = CSTParams{workGamut, workTransfer, workGamut, QXCMBridgeTransfer, 0};
        b.bridgeOut = CSTParams{workGamut, QXCMBridgeTransfer, workGamut, workTransfer, 0};
    }

    const double balanceStrength = cm.balanceStrength;
    b.grade.exposureGain = term(std::exp2(double(cm.exposure)));
    b.grade.balanceAngle = cm.balanceAngle;
    // Squaring drops the sign: a strength of 0.5 or -0.5 gives 1.
    b.grade.balanceTerm = term(4.0 * balanceStrength * balanceStrength);
    b.grade.contrastGain = term(std::exp2(double(cm.contrast)));
    b.grade.pivotGain = term(std::exp2(double(cm.pivot)));
    b.grade.highlights = cm.highlights;
    b.grade.midtones = term(0.333 * double(cm.midtones));
    b.grade.shadows = term(1.5 * double(cm.shadows));
    b.grade.black = term(1.0 - 0.5 * double(cm.black));
    b.grade.white = cm.white;
    // The neutral setting 0.5 gives 8.5 here and 4.5 for the shoulder.
    b.grade.toe = term(1.0 + 15.0 * double(cm.toe));
    b.grade.shoulder = term(1.0 + 7.0 * double(cm.shoulder));
    b.grade.shadowContrast = term(-1.3 * double(cm.shadowContrast));
    b.grade.shadowPivot = term(std::exp2(0.2 * double(cm.shadowPivot)));
    b.grade.hiContrast = term(2.0 * double(cm.hiContrast));
    b.grade.hiPivot = term(std::exp2(-0.2 * double(cm.hiPivot)));
    b.grade.chromaMix = cm.chromaMix;
    b.grade.bypassBalance = flag(cm.bypassBalance);
    b.grade.bypassTone = flag(cm.bypassTone);
    b.grade.bypassExposure = flag(cm.bypassExposure);
    b.grade.bypassContrast = flag(cm.bypassContrast);
    b.grade.saturation = cm.saturation;
    b.flags = (cm.inputEnabled > 0.5f ? QXCMRenderInputEnabled : 0u) | (cm.basisEnabled > 0.5f ? QXCMRenderBasisEnabled : 0u) |
              (cm.outputEnabled > 0.5f ? QXCMRenderOutputEnabled : 0u);
    return b;
}

void QXCMRenderUseLinearBridge(QXCMRenderBlock& b) {
    constexpr std::int32_t linear = 20;
    // The input transform's target is the working space, so this tests the working transfer.
    if (b.input.targetTransfer != linear) return;
    const std::int32_t workGamut = b.input.targetGamut;
    b.bridge |= QXCMRenderBridge;
    // Replaces code 16, the direct curve QXCMRender picks for transfer 20. The tested field is not
    // changed, so a second call gives the same block.
    b.grade.gradeTransfer = QXCMBridgeTransfer;
    b.bridgeIn = CSTParams{workGamut, linear, workGamut, QXCMBridgeTransfer, 0};
    b.bridgeOut = CSTParams{workGamut, QXCMBridgeTransfer, workGamut, linear, 0};
}

bool identityCM(const QXUniforms& u) {
    const QXCMSettings& cm = u.cm;
    // The thresholds are as the rows are read elsewhere: "on" is above 0.5 and
    // "off" below it, so a value of exactly 0.5 is neither.
    if ((u.inputSectionEnabled > 0.5f) != (cm.outputEnabled > 0.5f)) return false;
    // The round trip must end in the gamut and transfer it began with, without tone mapping. The
    // negated test also sends 0.5 and NaN through this check.
    if (!(u.inputSectionEnabled < 0.5f) && !(cm.inputGamut == cm.outputGamut && cm.inputTransfer == cm.outputTransfer && cm.toneMapping < 0.5f))
        return false;
    if (cm.basisEnabled < 0.5f) return true;
    // Neutral is not zero throughout: saturation and white rest at 1, toe, shoulder and chromaMix
    // at 0.5. The balance angle, the pivots and the bypass switches are not compared, so changing
    // them alone still counts as identity.
    return cm.exposure == 0.0f && cm.balanceStrength == 0.0f && cm.saturation == 1.0f && cm.contrast == 0.0f &&
           cm.hiContrast == 0.0f && cm.shadowContrast == 0.0f && cm.white == 1.0f && cm.highlights == 0.0f &&
           cm.midtones == 0.0f && cm.shadows == 0.0f && cm.black == 0.0f && cm.toe == 0.5f && cm.shoulder == 0.5f &&
           cm.chromaMix == 0.5f;
}
