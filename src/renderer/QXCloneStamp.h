// SPDX-License-Identifier: Apache-2.0
// The 56-byte record of one clone stamp as the renderer hands it to qxCloneStamps:
// all fields 32-bit little-endian, positions and sizes in normalised image
// coordinates (v running down the image).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/NSValue.h"

struct QXCloneStamp {
    float targetX, targetY;        // centre of the stamp's mask
    float sourceX, sourceY;        // centre of the region copied from
    float scaleX, scaleY;          // sampling scale, (1, 1) when the stamp has none
    float inverseHalfW, inverseHalfH;  // 2 / width, 2 / height of the mask
    float feather;
    float strength;
    float inputBlack, inputWhite, inputGamma;
    std::uint32_t hasSamplingScale;  // 1 when the stamp carries a sampling scale
};
static_assert(sizeof(QXCloneStamp) == 56);
static_assert(offsetof(QXCloneStamp, feather) == 32);
static_assert(offsetof(QXCloneStamp, hasSamplingScale) == 52);

// The records of the enabled stamps among `sharedMasks` (masks with a
// "stampSource"), in their order; a stamp whose strength at an invalid time (its
// own record, no keyframes) is not above 0 is left out. The source point is the
// first two numbers of "stampSource" (its centre).
std::vector<QXCloneStamp> QXCloneStampRecords(const ns::Value& sharedMasks);
