// SPDX-License-Identifier: Apache-2.0
// The constant blocks of the colour-managed blends. A graded image is mixed back
// into the image it was graded from in scene-linear light, so a soft mask edge
// or a partial mix never bends a log or gamma encoding: the block carries the
// transform from the image's space into linear ACES AP1 (gamut 2, "Linear" 20)
// and back. The unified blend adds the transform that puts the reference image
// into linear Rec.709 (gamut 22), where its mask qualifiers measure it.
// Beside them, the block of the unified path's host codes: the way of an image
// into Gamma 2.4 codes of the linear Rec.709 light the host receives, and back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "renderer/QXCMRender.h"

// Gamut and transfer ids the colour-managed paths name.
inline constexpr std::int32_t QXCMGamutAP1 = 2;          // "ACES AP1"
inline constexpr std::int32_t QXCMGamutRec709 = 22;      // "Rec.709 / BT.709"
inline constexpr std::int32_t QXCMTransferACEScct = 1;   // "ACEScct"
inline constexpr std::int32_t QXCMTransferLinear = 20;   // "Linear"
inline constexpr std::int32_t QXCMTransferGamma24 = 1002;  // "Gamma 2.4"

// Bytes 2 of qxPrimaryBlend (44 bytes).
struct QXPrimaryBlendBlock {
    CSTParams toLinear;    // image space -> linear AP1
    CSTParams fromLinear;  // linear AP1 -> image space
    float mix;             // multiplies the masks' coverage
};
static_assert(sizeof(QXPrimaryBlendBlock) == 44 && alignof(QXPrimaryBlendBlock) == 4);
static_assert(offsetof(QXPrimaryBlendBlock, fromLinear) == 20 && offsetof(QXPrimaryBlendBlock, mix) == 40);

// Bytes 2 of qxUnifiedBlend (64 bytes).
struct QXUnifiedBlendBlock {
    CSTParams toLinear;    // current space -> linear AP1
    CSTParams fromLinear;  // linear AP1 -> current space
    CSTParams reference;   // working space -> linear Rec.709 (the reference image)
    float mix;
};
static_assert(sizeof(QXUnifiedBlendBlock) == 64 && alignof(QXUnifiedBlendBlock) == 4);
static_assert(offsetof(QXUnifiedBlendBlock, reference) == 40 && offsetof(QXUnifiedBlendBlock, mix) == 60);

// The primary path's blend of an image in (gamut, transfer).
QXPrimaryBlendBlock QXPrimaryBlend(std::int32_t gamut, std::int32_t transfer, float mix);
// The unified path's blend of an image in the current space (gamut, transfer),
// whose reference image stays in the working space.
QXUnifiedBlendBlock QXUnifiedBlend(std::int32_t gamut, std::int32_t transfer, std::int32_t workingGamut,
                                   std::int32_t workingTransfer, float mix);

// Bytes 0 of qxUnifiedHostCodes and qxUnifiedHostCodesBack (40 bytes): two
// transforms applied in turn (either may be an identity).
struct QXUnifiedCodesBlock {
    CSTParams first;
    CSTParams second;
};
static_assert(sizeof(QXUnifiedCodesBlock) == 40 && alignof(QXUnifiedCodesBlock) == 4);
static_assert(offsetof(QXUnifiedCodesBlock, second) == 20);

// The way of an image in (gamut, transfer) into Gamma 2.4 codes of the linear
// Rec.709 light the host receives of it (`in`), and back (`back`). With
// `tonedGamut` >= 0 the output's display tone mapping into that gamut lies between:
// the image goes through it into that gamut's linear light, then into Rec.709; the
// way back takes the tone scale's inverse. Otherwise the light goes straight into
// Rec.709.
struct QXUnifiedHostCodesWay {
    QXUnifiedCodesBlock in, back;
};
QXUnifiedHostCodesWay QXUnifiedHostCodes(std::int32_t gamut, std::int32_t transfer, std::int32_t tonedGamut);
