// SPDX-License-Identifier: Apache-2.0
// The self-test's prediction of a mask's weight, shared by the tests of every
// blend that honours masks.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>

#include "renderer/QXToolMask.h"
#include "selftest/QXMaskReference.h"

namespace qxtest {

inline double srgbEncode(double v) { return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055; }
inline double srgbDecode(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

// The raw reference value at normalised image point (u, v), or of the sRGB-encoded
// colour a qualifier reads, then levels, invert, strength and the clamp.
inline float predictedMaskWeight(const QXMaskParameters& p, const QXMaskPath& path, float u, float v,
                                 const std::array<float, 3>& encoded) {
    if ((p.version != 1 && p.version != 2) || p.kind > 5) return 0.0f;
    float raw;
    if (p.kind == QXMaskKindHSL) {
        raw = qxMaskHSLWeight(encoded, p);
    } else if (p.kind == QXMaskKindLuminance) {
        auto clean = [](float c) { return std::isfinite(c) ? std::clamp(c, -65504.0f, 65504.0f) : 0.0f; };
        raw = 0.2126f * clean(encoded[0]) + 0.7152f * clean(encoded[1]) + 0.0722f * clean(encoded[2]);
    } else {
        raw = qxMaskShapeWeight(u, v, p, path);
    }
    float t = std::clamp((raw - p.inputBlack) / (p.inputWhite - p.inputBlack), 0.0f, 1.0f);
    if (p.inputGamma != 1.0f && t > 0.0f && t < 1.0f) t = std::pow(t, 1.0f / p.inputGamma);
    float level = p.outputBlack + t * (p.outputWhite - p.outputBlack);
    if (p.flags & 1u) level = 1.0f - level;
    return std::clamp(p.strength * level, 0.0f, 1.0f);
}

}  // namespace qxtest
