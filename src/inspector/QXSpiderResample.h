// SPDX-License-Identifier: Apache-2.0
// Mesh functions of the spider editor: resampling a mesh to another resolution while
// keeping its displacement field, and mirroring a mesh onto the fixed 16 x 5 grid of
// the legacy grade record. Pure value code, shared by the inspector's spider disc and
// the viewer's spider panel.
#pragma once

#include <cstdint>

#include "effect/QXSpiderMesh.h"

namespace qx {

inline constexpr int kLegacySpiderNodes = 81;  // 16 spokes x 5 rings + the centre

// The legacy grade record (1032 bytes). The spider editor writes only spiderX,
// spiderY and spiderEnabled; every other field passes through unchanged.
struct QXGrade {
    float exposure, contrast, saturation, temperature, tint, shadows, highlights, blackPoint, whitePoint, gamma;
    float lift[3], gain[3], midtone[3], curve[5];
    float spiderX[kLegacySpiderNodes], spiderY[kLegacySpiderNodes];
    float lutMix, mix, localExposure, localSaturation, maskX, maskY, maskW, maskH, maskAngle, feather, imageAspect;
    std::int32_t spiderEnabled, maskEnabled, maskInvert, maskView, bypass;
    float hslHue, hslSaturation, hslLightness;
    float vectorHue[7], vectorSaturation[7], vectorLightness[7], vectorWidth[7], skinHue;
    float rgbCurve[3][5], channelMixer[9];
};
static_assert(sizeof(QXGrade) == 1032);

// A grade whose spider lanes hold the neutral legacy positions; everything else zero.
QXGrade neutralLegacyGrade();

// The mesh resampled to `hues` spokes and `points` saturation points (points - 1
// rings). The same counts return the mesh unchanged. Each new node is placed at its
// new neutral position plus the old displacement field, bilinear in fractional spoke
// and ring level (level 0 is the centre), clamped to -4..4; a pin carries over only
// where a new node falls exactly on an old one. Counts that are not allowed, or a
// mesh that is not a valid one, give the neutral mesh of the requested (or default)
// counts without reading the old positions.
SpiderMesh resampleMesh(const SpiderMesh& mesh, int hues, int points);

// The grade with spiderX/spiderY mirroring the mesh on the legacy 16 x 5 grid: a
// copy for a 16 x 5 mesh, else the legacy neutral positions plus the mesh's
// displacement field sampled by the resampling rule. Other fields unchanged.
QXGrade meshLegacyGrade(const QXGrade& grade, const SpiderMesh& mesh);

}  // namespace qx
