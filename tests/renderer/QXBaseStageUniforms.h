// SPDX-License-Identifier: Apache-2.0
// A uniform record with every arithmetic base stage away from neutral (tone,
// local contrast, curves, levels, balance, saturation and vibrance, black and
// white, skin protection), shared by the stage maths' tests and the base pass's.
// The table and LUT stages are left as `u` has them.
#pragma once

#include "effect/QXUniforms.h"

namespace qxtest {

inline QXUniforms activeBaseStages(QXUniforms u) {
    u.baseSectionEnabled = u.colorSectionEnabled = 1;
    u.curveSectionEnabled = u.levelsSectionEnabled = u.colorBalanceSectionEnabled = u.blackWhiteSectionEnabled = 1;
    u.exposure = 0.7f, u.contrast = 35, u.highlights = -60, u.shadows = 45, u.whites = 30, u.blacks = -25;
    u.saturation = 20, u.vibrance = 40, u.texture = 30, u.clarity = 50, u.dehaze = 25;
    u.curveX = {0.25f, 0.5f, 0.75f, -1}, u.curveShadows = 8, u.curveDarks = -5, u.curveLights = 6;
    u.redCurveX = {0.3f, -1}, u.redCurveShadows = 10;
    u.levelsInputBlack = {10, 0, 5, 0}, u.levelsGamma = {1.2f, 1, 1, 0.9f}, u.levelsOutputWhite = {250, 255, 255, 255};
    u.colorBalanceMidtones = {20, -10, 15, 0};
    u.cm.blackWhiteMix = 0.4f, u.blackWhiteTint = {30, 20};
    u.skinProtection = {1, 60, 28, 0};
    return u;
}

}  // namespace qxtest
