// SPDX-License-Identifier: Apache-2.0
// What the base-stage pass and its fragment functions share: the small binding
// records, the per-frame stage plan (which stages run; neutral ones are skipped
// so that identity never rests on arithmetic) and the spider warp.
//
// Stages 0 to 11 in the order the fragments apply them. The stages planned here
// are table, lattice and matrix lookups, each in the pass's working encoding (the
// arithmetic stages between them are planned by the stage maths):
//   0  input LUT, mixed with the input by preLUTStrength
//   1  primaries matrix (M0 x r + M1 x g + M2 x b)
//   2  white-balance table (first, before the rest of the stage)
//   6  HSL table
//   7  grading table
//   10 look LUTs 0..4, each mixed by its strength
// then, in whole passes, the spider warp mixed by spiderMix.
#pragma once

#include <cmath>
#include <cstdint>

#include "effect/QXUniforms.h"

inline constexpr int QXBaseStageCount = 12;

// The pass's preparation of the uniforms, shared with the colour-managed paths:
// sections ("curve", "hsl", "grading", "primaries", "levels", "balance") whose every
// row holds its default are switched off; skin protection is switched off when
// nothing else grades and the skin is not visualised.
void QXBypassNeutralSections(QXUniforms* uniforms);
void QXBypassIdleSkin(QXUniforms* uniforms);
inline constexpr int QXBaseLUTCount = 9;  // input, look0..look4, HSL, white balance, grading

// Fragment buffer 2.
struct QXBlackWhiteBinding {
    std::uint32_t one = 1;
    float mix = 0.0f;
    std::uint32_t zero[2] = {0, 0};
};
static_assert(sizeof(QXBlackWhiteBinding) == 16);

// Fragment buffer 5.
struct QXSpiderCounts {
    std::int32_t hues = 0;
    std::int32_t rings = 0;
};
static_assert(sizeof(QXSpiderCounts) == 8);

// Fragment buffer 8.
struct QXSegmentBinding {
    std::int32_t stageFirst = -1;
    std::int32_t stageLast = -1;
    std::uint32_t suppressBlackWhite = 0;
};
static_assert(sizeof(QXSegmentBinding) == 12);

// Fragment vertex buffer 0: one vertex.
struct QXPassVertex {
    float x, y, u, v;
};

// The stages one draw runs, from the uniforms as the pass prepared them.
struct QXBaseStagePlan {
    bool inputLUT = false;
    float inputStrength = 0.0f;
    bool primaries = false;
    bool whiteBalance = false;
    bool hsl = false;
    bool grading = false;
    bool look[5] = {};
    float lookStrength[5] = {};
    bool spider = false;
    float spiderMix = 0.0f;
};

namespace qxbase {

inline float limited(float x) {
    if (!std::isfinite(x)) return 0.0f;
    return x < -100.0f ? -100.0f : (x > 100.0f ? 100.0f : x);
}

// stageFirst < 0: every stage. `spiderNodes`: sample pairs bound (0 when inactive).
inline QXBaseStagePlan plan(const QXUniforms& u, int stageFirst, int stageLast, bool spiderBound) {
    QXBaseStagePlan p;
    auto covers = [&](int stage) { return stageFirst < 0 || (stage >= stageFirst && stage <= stageLast); };
    if (covers(0) && u.inputSectionEnabled > 0.5f && u.preLUTStrength != 0.0f) {
        p.inputLUT = true;
        p.inputStrength = u.preLUTStrength;
    }
    p.primaries = covers(1) && u.primariesSectionEnabled > 0.5f;
    if (covers(2) && u.colorSectionEnabled > 0.5f) {
        const float t = u.temperatureEnabled > 0.5f ? limited(u.temperature) : 0.0f;
        const float n = u.tintEnabled > 0.5f ? limited(u.tint) : 0.0f;
        p.whiteBalance = std::fabs(t) + std::fabs(n) > 1e-6f;
    }
    p.hsl = covers(6) && u.hslSectionEnabled > 0.5f;
    p.grading = covers(7) && u.colorGradingSectionEnabled > 0.5f;
    if (covers(10) && u.lookSectionEnabled > 0.5f) {
        const float strengths[5] = {u.postLUTStrength, u.extraPostLUTStrengths.x, u.extraPostLUTStrengths.y,
                                    u.extraPostLUTStrengths.z, u.extraPostLUTStrengths.w};
        const float enabled[5] = {1.0f, u.extraLookSectionEnableds.x, u.extraLookSectionEnableds.y,
                                  u.extraLookSectionEnableds.z, u.extraLookSectionEnableds.w};
        for (int i = 0; i < 5; ++i) {
            p.look[i] = enabled[i] > 0.5f && strengths[i] != 0.0f;
            p.lookStrength[i] = strengths[i];
        }
    }
    p.spider = stageFirst < 0 && spiderBound && u.spiderSectionEnabled > 0.5f && u.spiderMix > 0.0f;
    p.spiderMix = u.spiderMix < 1.0f ? u.spiderMix : 1.0f;
    return p;
}

// The spider warp of one colour through the mesh offsets (pairs in node order,
// centre last). Colours it leaves unchanged are returned as they came.
inline void spiderWarp(float rgb[3], const float* samples, int hues, int rings) {
    const float r = rgb[0], g = rgb[1], b = rgb[2];
    const float v = std::fmax(r, std::fmax(g, b));
    const float c = v - std::fmin(r, std::fmin(g, b));
    if (!(v > 1e-8f)) return;
    float h = 0.0f;
    if (c > 1e-8f) {
        if (v == r) h = (g - b) / c;
        else if (v == g) h = 2.0f + (b - r) / c;
        else h = 4.0f + (r - g) / c;
        h /= 6.0f;
        if (h < 0.0f) h += 1.0f;
    }
    const float s = c / v;
    const float o = h * float(hues);
    const float ringPos = (s < 0.0f ? 0.0f : (s > 1.0f ? 1.0f : s)) * float(rings);
    if (!std::isfinite(o) || !std::isfinite(ringPos)) return;
    const float o0 = std::floor(o), fo = o - o0, r0 = std::floor(ringPos), fr = ringPos - r0;
    const int centre = hues * rings;
    float uo = 0.0f, vo = 0.0f;
    for (int dh = 0; dh < 2; ++dh) {
        for (int dr = 0; dr < 2; ++dr) {
            const int k = int(r0) + dr;
            int node = centre;
            if (k >= 1) {
                const int spoke = ((int(o0) + dh) % hues + hues) % hues;
                node = spoke * rings + (k < rings ? k : rings) - 1;
            }
            const float w = (dh ? fo : 1.0f - fo) * (dr ? fr : 1.0f - fr);
            uo += w * samples[2 * node];
            vo += w * samples[2 * node + 1];
        }
    }
    if (uo == 0.0f && vo == 0.0f) return;
    constexpr float twoPi = 6.28318530717958647692f;
    const float x = 0.5f * s * std::cos(twoPi * h) + uo;
    const float y = 0.5f * s * std::sin(twoPi * h) + vo;
    if (x * x + y * y < 1e-16f) {
        rgb[0] = rgb[1] = rgb[2] = v;
        return;
    }
    float nh = std::atan2(y, x) / twoPi;
    if (nh < 0.0f) nh += 1.0f;
    if (nh >= 1.0f) nh -= 1.0f;
    const float ns = 2.0f * std::sqrt(x * x + y * y);
    // Six-sector HSV with value v and saturation ns.
    const float sector = nh * 6.0f;
    const float si = std::floor(sector);
    const float f = sector - si;
    const float pch = v * (1.0f - ns), q = v * (1.0f - ns * f), t = v * (1.0f - ns * (1.0f - f));
    switch (int(si) % 6) {
        case 0: rgb[0] = v, rgb[1] = t, rgb[2] = pch; break;
        case 1: rgb[0] = q, rgb[1] = v, rgb[2] = pch; break;
        case 2: rgb[0] = pch, rgb[1] = v, rgb[2] = t; break;
        case 3: rgb[0] = pch, rgb[1] = q, rgb[2] = v; break;
        case 4: rgb[0] = t, rgb[1] = pch, rgb[2] = v; break;
        default: rgb[0] = v, rgb[1] = pch, rgb[2] = q; break;
    }
}

}  // namespace qxbase
