// SPDX-License-Identifier: Apache-2.0
// Spider warp reference, in single precision as the stage runs it.
#include "selftest/QXSpiderReference.h"

#include <algorithm>
#include <cmath>

namespace {

// 2 pi rounded to single precision, as the stage forms its angles.
constexpr float kTurn = 6.2831855f;

// HSV hue in turns [0, 1); 0 for a span at or below 1e-8. Where the largest value
// is held by two components, red wins over green and green over blue.
float hueOf(float r, float g, float b, float value, float span) {
    if (span <= 1e-8f) return 0.0f;
    float h;
    if (value == r)
        h = (g - b) / span;
    else if (value == g)
        h = (b - r) / span + 2.0f;
    else
        h = (r - g) / span + 4.0f;
    h /= 6.0f;
    return h < 0.0f ? h + 1.0f : h;
}

// The six-sector HSV rebuild; a sector outside 0..4 (only reachable through
// rounding or a non-finite hue) takes the last row.
std::array<float, 3> fromHSV(float hue, float saturation, float value) {
    const float h6 = (hue - std::floor(hue)) * 6.0f;
    const float sector = std::floor(h6);
    const float f = h6 - sector;
    const float p = value * (1.0f - saturation);
    const float q = value * (1.0f - saturation * f);
    const float t = value * (1.0f - saturation * (1.0f - f));
    if (sector == 0.0f) return {value, t, p};
    if (sector == 1.0f) return {q, value, p};
    if (sector == 2.0f) return {p, value, t};
    if (sector == 3.0f) return {p, q, value};
    if (sector == 4.0f) return {t, p, value};
    return {value, p, q};
}

}  // namespace

std::array<float, 3> qxVariableSpider(const std::array<float, 3>& colour, int hues, int rings,
                                      std::span<const float> samples) {
    const auto [r, g, b] = colour;
    const float value = std::max({r, g, b});
    const float span = value - std::min({r, g, b});
    const float hue = hueOf(r, g, b, value, span);
    if (value <= 1e-8f) return colour;

    // Above 1 only when a component is negative; such colours read the outer ring.
    const float saturation = span / value;
    const float o = hue * float(hues);
    // Written as comparisons so that a NaN saturation stays NaN and is caught below.
    const float clamped = saturation < 0.0f ? 0.0f : (saturation > 1.0f ? 1.0f : saturation);
    const float p = clamped * float(rings);
    if (!std::isfinite(o) || !std::isfinite(p)) return colour;

    // Bilinear blend of the four nodes of the polar cell, accumulated in the corner
    // order (spoke i0 ring k0, i0 + 1 k0, i0 k0 + 1, i0 + 1 k0 + 1).
    const float i0 = std::floor(o);
    const float fo = o - i0;
    const float k0 = std::floor(p);
    const float fr = p - k0;
    const int spoke0 = static_cast<int>(i0);
    const int ring0 = static_cast<int>(k0);
    const int centre = hues * rings;
    float u = 0.0f, v = 0.0f;
    for (int dr = 0; dr <= 1; ++dr)
        for (int dh = 0; dh <= 1; ++dh) {
            const int ring = ring0 + dr;
            // Ring positions count from the centre (position 0); spoke `hues` wraps to 0.
            const int node = ring < 1 ? centre : ((spoke0 + dh) % hues) * rings + std::min(ring, rings) - 1;
            const float weight = (dh == 1 ? fo : 1.0f - fo) * (dr == 1 ? fr : 1.0f - fr);
            u = std::fma(weight, samples[2 * static_cast<std::size_t>(node)], u);
            v = std::fma(weight, samples[2 * static_cast<std::size_t>(node) + 1], v);
        }
    if (u == 0.0f && v == 0.0f) return colour;

    const float angle = hue * kTurn;
    const float x = (saturation * std::cos(angle)) * 0.5f + u;
    const float y = (saturation * std::sin(angle)) * 0.5f + v;
    const float d = x * x + y * y;
    if (d < 1e-16f) return {value, value, value};

    float newHue = std::atan2(y, x) / kTurn;
    if (newHue < 0.0f) newHue += 1.0f;
    if (!std::isfinite(newHue)) return {newHue, newHue, newHue};
    return fromHSV(newHue, 2.0f * std::sqrt(d), value);
}
