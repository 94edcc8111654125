// SPDX-License-Identifier: Apache-2.0
// The primary colour-space transform block: the colour-management rows of the
// grade (the nested `cm` settings) as the one constant block the primary kernels
// read, the primary colour-space transform record `CSTParams`, and `identityCM`,
// which tells whether those rows change an image at all.
//
// Gamut and transfer ids are those of the catalogue's option lists: gamuts, scene
// transfers, and display gammas above 1000. Transfer 10 is "DaVinci Intermediate";
// a working transfer the grade has no curve for is graded through it (the bridge).
#pragma once

#include <cstddef>
#include <cstdint>

#include "effect/QXUniforms.h"

// One primary colour-space transform between a gamut and a transfer function.
struct CSTParams {
    std::int32_t sourceGamut;
    std::int32_t sourceTransfer;
    std::int32_t targetGamut;
    std::int32_t targetTransfer;
    // 2: the source transfer is a display gamma (id above 1000); 1: the target is.
    // 0 with tone mapping off (the output transform then carries the rounded
    // tone-mapping value instead, held at 0 and above).
    std::int32_t displayFlags;
};
static_assert(sizeof(CSTParams) == 20 && alignof(CSTParams) == 4);

// An identity transform is never dispatched.
inline bool CSTParamsIsIdentity(const CSTParams& p) {
    return p.sourceTransfer == p.targetTransfer && p.sourceGamut == p.targetGamut && p.displayFlags == 0;
}

// Bit of QXCMRenderBlock::flags.
enum : std::uint32_t {
    QXCMRenderInputEnabled = 1u << 0,
    QXCMRenderBasisEnabled = 1u << 1,
    QXCMRenderOutputEnabled = 1u << 2,
};
// The bridge word when the grade runs through transfer 10.
inline constexpr std::uint32_t QXCMRenderBridge = 8;
inline constexpr std::int32_t QXCMBridgeTransfer = 10;

// The grade part of the block (its bytes 40 to 119): what the grade-only kernel
// reads. Floats are the terms the kernels use, not the slider values.
struct QXCMGradeBlock {
    std::int32_t gradeTransfer;  // the grade's curve code for the working transfer
    float exposureGain;          // 2^exposure
    float balanceAngle;
    float balanceTerm;           // 4 * balanceStrength^2
    float contrastGain;          // 2^contrast
    float pivotGain;             // 2^pivot
    float highlights;
    float midtones;              // 0.333 * midtones
    float shadows;               // 1.5 * shadows
    float black;                 // 1 - 0.5 * black
    float white;
    float toe;                   // 1 + 15 * toe
    float shoulder;              // 1 + 7 * shoulder
    float shadowContrast;        // -1.3 * shadowContrast
    float shadowPivot;           // 2^(0.2 * shadowPivot)
    float hiContrast;            // 2 * hiContrast
    float hiPivot;               // 2^(-0.2 * hiPivot)
    float chromaMix;
    std::uint8_t bypassBalance;  // 0 or 1
    std::uint8_t bypassTone;
    std::uint8_t bypassExposure;
    std::uint8_t bypassContrast;
    float saturation;
};
static_assert(sizeof(QXCMGradeBlock) == 80 && alignof(QXCMGradeBlock) == 4);
static_assert(offsetof(QXCMGradeBlock, chromaMix) == 68 && offsetof(QXCMGradeBlock, saturation) == 76);

// The 176-byte constant block of the primary colour-space kernels.
struct QXCMRenderBlock {
    CSTParams input;             // input gamut and transfer -> working
    CSTParams output;            // working -> output gamut and transfer
    QXCMGradeBlock grade;
    std::uint32_t flags;         // QXCMRenderInputEnabled | ...
    std::uint32_t reserved[2];   // zero
    std::uint32_t bridge;        // QXCMRenderBridge or 0
    CSTParams bridgeIn;          // working -> transfer 10 (zero without the bridge)
    CSTParams bridgeOut;         // transfer 10 -> working (zero without the bridge)
};
static_assert(sizeof(QXCMRenderBlock) == 176 && alignof(QXCMRenderBlock) == 4);
static_assert(offsetof(QXCMRenderBlock, grade) == 40);
static_assert(offsetof(QXCMRenderBlock, flags) == 120);
static_assert(offsetof(QXCMRenderBlock, bridge) == 132);
static_assert(offsetof(QXCMRenderBlock, bridgeIn) == 136);
static_assert(offsetof(QXCMRenderBlock, bridgeOut) == 156);

// A setting's float as an id: nearest integer, halves away from zero. A value that
// is not finite reads as 0 and one beyond the 32-bit range is held at its end.
std::int32_t QXCMRoundedID(float value);

// The grade's curve code for a working transfer id, or -1 when the grade has no
// curve for it and runs through the bridge.
std::int32_t QXCMGradeTransferCode(std::int32_t workingTransfer);

// The managed paths grade a Linear working transfer (20) through transfer 10 too:
// for such a block, sets the bridge word, grade code 10 and both bridge transforms
// (working gamut, 20 -> 10 and back); any other block is left as it is.
void QXCMRenderUseLinearBridge(QXCMRenderBlock& block);

// Builds the block from the colour-management rows. The float terms are computed
// in double and rounded once to float.
QXCMRenderBlock QXCMRender(const QXCMSettings& cm);

// True when the colour-management rows leave every image unchanged: the input and
// output transforms are both off or cancel out, and the grade is off or neutral
// (exact float comparison).
bool identityCM(const QXUniforms& uniforms);
