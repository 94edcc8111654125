// SPDX-License-Identifier: Apache-2.0
// The constant blocks of the colour-managed blends and of the unified path's host
// codes (see QXPrimaryBlend.h).
#include "renderer/QXPrimaryBlend.h"

// Fills the parameter blocks that carry an image into a linear working light and back. The primary
// block pairs a transform with its mirror, source and target swapped; the unified block reuses
// that pair and adds one for the reference image. The host-code way chains up to two transforms in
// each direction.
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

QXUnifiedHostCodesWay QXUnifiedHostCodes(std::int32_t gamut, std::int32_t transfer, std::int32_t tonedGamut) {
    constexpr std::int32_t rec709 = QXCMGamutRec709, linear = QXCMTransferLinear, codes = QXCMTransferGamma24;
    if (tonedGamut < 0) {
        // Source and target are the same here, so this fills the second slot without changing the
        // image.
        const CSTParams none{rec709, codes, rec709, codes, 0};
        return {{CSTParams{gamut, transfer, rec709, codes, 0}, none},
                {CSTParams{rec709, codes, gamut, transfer, 0}, none}};
    }
    // The way back undoes the steps in reverse order: codes to the toned gamut's linear light
    // first, then to the image's space. The last field is 1 for the tone mapping going in and 2
    // for its inverse coming back; the two code steps carry 0.
    return {{CSTParams{gamut, transfer, tonedGamut, linear, 1}, CSTParams{tonedGamut, linear, rec709, codes, 0}},
            {CSTParams{rec709, codes, tonedGamut, linear, 0}, CSTParams{tonedGamut, linear, gamut, transfer, 2}}};
}
