// SPDX-License-Identifier: Apache-2.0
// The constant blocks of the colour-managed blends (see QXPrimaryBlend.h).
#include "renderer/QXPrimaryBlend.h"

QXPrimaryBlendBlock QXPrimaryBlend(std::int32_t gamut, std::int32_t transfer, float mix) {
    return QXPrimaryBlendBlock{CSTParams{gamut, transfer, QXCMGamutAP1, QXCMTransferLinear, 0},
                               CSTParams{QXCMGamutAP1, QXCMTransferLinear, gamut, transfer, 0}, mix};
}

QXUnifiedBlendBlock QXUnifiedBlend(std::int32_t gamut, std::int32_t transfer, std::int32_t workingGamut,
                                   std::int32_t workingTransfer, float mix) {
    const QXPrimaryBlendBlock blend = QXPrimaryBlend(gamut, transfer, mix);
    return QXUnifiedBlendBlock{blend.toLinear, blend.fromLinear,
                               CSTParams{workingGamut, workingTransfer, QXCMGamutRec709, QXCMTransferLinear, 0}, mix};
}
