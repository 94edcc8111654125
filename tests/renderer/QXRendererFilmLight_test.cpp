// SPDX-License-Identifier: Apache-2.0
// The film's glows on the host's light, through the effect's own render on every
// path (unmanaged, the primary path of mode 4 and the unified path of mode 5): the
// bloom and the halation only add light, and the default bloom lifts a flat field
// alike wherever the film sees the same light, its threshold measured in light
// also where the unified path hands the film Rec.709 Gamma 2.4 code values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "colormanagement/QXPrimarySpaces.h"
#include "effect/QXColorTables.h"
#include "effect/QXManagedColorState.h"
#include "effect/QXToolState.h"
#include "effect/QXUniforms.h"
#include "metal/MTLDevice.h"
#include "metal/MTLTexture.h"
#include "metal/MTLThreadPool.h"
#include "renderer/QXExportTile.h"
#include "renderer/QXRenderer.h"

#include "QXManagedFrames.h"
#include "VNTestImages.h"

namespace qx_renderer_film_light_test {

// Straight RGBA floats, rows top first.
struct Frame {
    std::size_t w = 0, h = 0;
    std::vector<float> rgba;
};

// The portrait fixture decoded from sRGB to linear light, as a host hands it over.
Frame portraitLight() {
    const vntest::RGBA8 p = vntest::portrait();
    Frame f{p.width, p.height, std::vector<float>(p.bytes.size())};
    for (std::size_t i = 0; i < p.bytes.size(); ++i) {
        const double v = p.bytes[i] / 255.0;
        f.rgba[i] = i % 4 == 3 ? float(v) : float(v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4));
    }
    return f;
}

Frame flat(std::size_t w, std::size_t h, float v) {
    Frame f{w, h, std::vector<float>(w * h * 4, v)};
    for (std::size_t i = 3; i < f.rgba.size(); i += 4) f.rgba[i] = 1;
    return f;
}

// Saturated patches beside white and a 3 x 3 specular of 100 on 0.18 grey: where a
// glow raises one channel of a bright pixel most.
Frame patches() {
    Frame f = flat(48, 32, 0.18f);
    const float colours[][3] = {{1, 1, 1}, {0.9f, 0.05f, 0.02f}, {0.05f, 0.6f, 0.9f}, {0.8f, 0.5f, 0.6f}};
    for (std::size_t y = 0; y < f.h; ++y)
        for (std::size_t x = 0; x < f.w; ++x) {
            const float* c = colours[(x / 12 + y / 16) % 4];
            if (y >= 16 && x >= 22 && x < 25 && y < 19) c = nullptr;
            for (int k = 0; k < 3; ++k) f.rgba[(y * f.w + x) * 4 + std::size_t(k)] = c ? c[k] : 100.0f;
        }
    return f;
}

class QXRendererFilmLight : public ::testing::Test {
protected:
    void SetUp() override {
        QXColorTables::setBundleDirectory(QX_BUNDLE_DIR);
        m_renderer.setShaderLibraryPath(std::string(QX_BUNDLE_DIR) + "/Resources/default.metallib");
    }
    void TearDown() override {
        mtl::ThreadPool& pool = mtl::ThreadPool::shared();
        pool.setThreadCount(pool.capacity());
    }

    Frame render(const Frame& in, const QXUniforms& u, const ns::Value& state) {
        return Frame{in.w, in.h, qx::testing::renderStraightFrame(m_renderer, in.w, in.h, in.rgba, u, state)};
    }

    QXRenderer m_renderer;
};

struct Path {
    const char* name;
    ns::Value state;
    QXUniforms uniforms;
    std::int32_t display = 22;  // the gamut whose channels the display shows
};

// A frame's linear Rec.709 light in the channels of another gamut.
Frame inGamut(Frame f, std::int32_t gamut) {
    if (gamut == 22) return f;
    const cg::Matrix3 m = qxcm::primary::gamutConversion(22, gamut);
    for (std::size_t i = 0; i < f.rgba.size(); i += 4) {
        const double r = f.rgba[i], g = f.rgba[i + 1], b = f.rgba[i + 2];
        for (std::size_t k = 0; k < 3; ++k) f.rgba[i + k] = float(m[3 * k] * r + m[3 * k + 1] * g + m[3 * k + 2] * b);
    }
    return f;
}

// The record's defaults on every path: camera input, working space and a Rec.709
// Gamma 2.4 output with display tone mapping on; in mode 5 also that output in
// the Display P3 gamut (the tone mapping then measures the film's light in it).
std::vector<Path> defaultPaths() {
    QXUniforms plain;
    QXDefaultUniforms(&plain);
    plain.cm.configured = -1.0f;
    QXUniforms managed;
    QXDefaultUniforms(&managed);
    managed.primarySectionEnabled = 1;
    QXUniforms untoned = managed;
    untoned.cm.toneMapping = 0;
    QXUniforms p3 = managed;
    p3.cm.outputGamut = 20;
    return {{"unmanaged", ns::Value(), plain},
            {"mode 4", QXPrimaryColorDefaults(), managed},
            {"mode 5", QXUnifiedColorDefaults(), managed},
            {"mode 5, Display P3 output", QXUnifiedColorDefaults(), p3, 20},
            {"mode 5, tone mapping off", QXUnifiedColorDefaults(), untoned}};
}

// A glow at the part's defaults (a halation needs a scatter and a strength to be
// on), at full strength, or switched on and neutral.
enum class Strength { Default, Full, Neutral };
QXUniforms withGlow(QXUniforms u, bool bloom, Strength strength = Strength::Default) {
    u.film.enabled = 1;
    if (bloom) {
        u.film.bloomEnabled = 1;
        if (strength == Strength::Full) u.film.intensity = 100, u.film.sensitivity = 100;
        if (strength == Strength::Neutral) u.film.intensity = 0;
    } else {
        u.film.halationEnabled = 1, u.film.scatter = 20, u.film.boost = 2, u.film.dyeTransmission = 50;
        if (strength == Strength::Full) u.film.boost = 5, u.film.dyeTransmission = 100;
        if (strength == Strength::Neutral) u.film.boost = 0, u.film.dyeTransmission = 0;
    }
    return u;
}

// Bloom and halation raise every channel or leave it, on every path, at their
// defaults and at full strength: a channel may fall by no more than the rounding
// of the film's half-float stages (in Gamma 2.4 codes, 2.4 x 2^-11 of the light).
// In mode 5 the output transform's display tone mapping follows the film and
// scales every channel by one factor of the largest: without the film's floor
// the default bloom lowered 5.1 % of the portrait's components by more than 0.01
// (6.0 % at full strength; by up to 0.36 and 0.44), the halation 3.5 % (2.2 %; up
// to 0.38), and with it no component falls by more than 0.0021. With a Display P3 output the
// channels are measured in P3, which the display shows (the host's own Rec.709
// light: GlowsLowerNoHostComponentOnAnyOutputGamut). Switched on but neutral, either leaves the frame as it is, bit for
// bit.
TEST_F(QXRendererFilmLight, BloomAndHalationOnlyAddLightOnEveryPath) {
    const Frame pictures[] = {portraitLight(), patches()};
    for (const Path& path : defaultPaths())
        for (const bool bloom : {true, false})
            for (const Frame& picture : pictures) {
                auto shown = [&](const QXUniforms& u) { return inGamut(render(picture, u, path.state), path.display); };
                const Frame off = shown(path.uniforms);
                EXPECT_EQ(shown(withGlow(path.uniforms, bloom, Strength::Neutral)).rgba, off.rgba)
                    << path.name << (bloom ? ", bloom" : ", halation");
                for (const Strength strength : {Strength::Default, Strength::Full}) {
                    SCOPED_TRACE(testing::Message() << path.name << (bloom ? ", bloom" : ", halation")
                                                    << (strength == Strength::Full ? " at full strength" : "") << ", "
                                                    << picture.w << " x " << picture.h);
                    const Frame on = shown(withGlow(path.uniforms, bloom, strength));
                    std::size_t fell = 0, raised = 0;
                    for (std::size_t i = 0; i < off.rgba.size(); ++i) {
                        if (i % 4 == 3) continue;
                        const float before = off.rgba[i], after = on.rgba[i];
                        raised += after > before;
                        if (after < before - (3e-3f * std::fabs(before) + 2e-4f) && ++fell <= 3)
                            ADD_FAILURE() << "pixel " << i / 4 << " channel " << i % 4 << ": " << before << " -> " << after;
                    }
                    EXPECT_EQ(fell, 0u);
                    EXPECT_GT(raised, off.rgba.size() / 100);
                }
            }
}

// Saturated patches of 0..1 as a host hands them over: an orange beside a pale
// purple over the top three quarters (the bloom of the orange raises the
// purple's red most), and below them the primaries, the secondaries, white and
// a sky blue in strips of 8.
Frame saturatedPatches() {
    Frame f = flat(64, 64, 0.0f);
    const float strips[][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0},
                               {0, 1, 1}, {1, 0, 1}, {1, 1, 1}, {0.05f, 0.6f, 0.9f}};
    for (std::size_t y = 0; y < f.h; ++y)
        for (std::size_t x = 0; x < f.w; ++x) {
            const float orange[3] = {0.95f, 0.45f, 0.05f}, purple[3] = {0.376f, 0.337f, 0.376f};
            const float* c = y >= 48 ? strips[x / 8] : x < 32 ? orange : purple;
            for (std::size_t k = 0; k < 3; ++k) f.rgba[(y * f.w + x) * 4 + k] = c[k];
        }
    return f;
}

// Bloom and halation lower no component the host receives by more than 0.002
// (beyond 1, where the record's camera input gives light above 1, by 0.2 % of
// it: the rounding of the film's half-float codes), in modes 4 and 5, for an
// output in Rec.709, Display P3, Rec.2020 and S-Gamut3.Cine, with display tone
// mapping on and off, at default and full strength. Mode 5's film runs before the output's tone mapping, which scales
// the pixel by a factor of its largest channel in the output gamut: there the
// host's Rec.709 light mixes that gamut's channels, so a floor per channel in
// the output gamut let the host's green under an orange bloom fall from 0.3744
// to 0.3376 with a Rec.2020 output.
TEST_F(QXRendererFilmLight, GlowsLowerNoHostComponentOnAnyOutputGamut) {
    const Frame picture = saturatedPatches();
    QXUniforms record;
    QXDefaultUniforms(&record);
    record.primarySectionEnabled = 1;
    for (const ns::Value& state : {QXPrimaryColorDefaults(), QXUnifiedColorDefaults()})
        for (const std::int32_t gamut : {22, 20, 23, 27})
            for (const bool toned : {true, false})
                for (const bool neutral : {true, false}) {
                    // The colour-management rows neutral (a linear AP1 working space),
                    // or the record's (a camera input, DaVinci Wide Gamut Intermediate).
                    QXUniforms u = neutral ? qx::testing::neutralPrimaryUniforms() : record;
                    u.cm.outputEnabled = 1, u.cm.toneMapping = toned ? 1.0f : 0.0f;
                    u.cm.outputGamut = float(gamut), u.cm.outputTransfer = 1002;
                    const Frame off = render(picture, u, state);
                    for (const bool bloom : {true, false})
                        for (const Strength strength : {Strength::Default, Strength::Full}) {
                            SCOPED_TRACE(testing::Message()
                                         << "mode " << state["mode"].integerValue() << ", gamut " << gamut
                                         << (toned ? ", tone mapped" : "") << (neutral ? "" : ", record")
                                         << (bloom ? ", bloom" : ", halation")
                                         << (strength == Strength::Full ? " at full strength" : ""));
                            const Frame on = render(picture, withGlow(u, bloom, strength), state);
                            std::size_t fell = 0, raised = 0;
                            for (std::size_t i = 0; i < off.rgba.size(); ++i) {
                                if (i % 4 == 3) continue;
                                const float before = off.rgba[i], after = on.rgba[i];
                                raised += after > before;
                                if (after < before - 0.002f * std::max(1.0f, std::fabs(before)) && ++fell <= 3)
                                    ADD_FAILURE() << "pixel (" << i / 4 % picture.w << ", " << i / 4 / picture.w
                                                  << ") channel " << i % 4 << ": " << before << " -> " << after;
                            }
                            EXPECT_EQ(fell, 0u);
                            EXPECT_GT(raised, off.rgba.size() / 20);
                        }
                }
}

// The floor adds only what the tone mapping takes away, so in mode 5 the glows
// keep their colour: around a white specular on a grey in the tone mapping's
// shoulder, the halation adds red and some green (summed over the frame's output,
// 13.5, 3.8 and 0.09; a floor of the pixel's own colour, every channel raised by
// the largest one's share, made it a grey 13.5 for each), and the bloom of the
// white light adds grey.
TEST_F(QXRendererFilmLight, UnifiedGlowsKeepTheirColour) {
    QXUniforms u = qx::testing::neutralPrimaryUniforms();
    u.cm.outputEnabled = 1, u.cm.toneMapping = 1;
    u.cm.outputGamut = 22, u.cm.outputTransfer = 1002;
    Frame picture = flat(48, 32, 0.5f);
    for (std::size_t y = 15; y < 18; ++y)
        for (std::size_t x = 22; x < 25; ++x)
            for (std::size_t k = 0; k < 3; ++k) picture.rgba[(y * picture.w + x) * 4 + k] = 100.0f;
    const Frame off = render(picture, u, QXUnifiedColorDefaults());
    for (const bool bloom : {true, false}) {
        const Frame on = render(picture, withGlow(u, bloom), QXUnifiedColorDefaults());
        double added[3] = {};
        for (std::size_t i = 0; i < off.rgba.size(); ++i)
            if (i % 4 != 3) added[i % 4] += std::max(0.0f, on.rgba[i] - off.rgba[i]);
        SCOPED_TRACE(testing::Message() << (bloom ? "bloom" : "halation") << ": " << added[0] << ", " << added[1] << ", "
                                        << added[2]);
        if (bloom) {
            EXPECT_LT(std::max({added[0], added[1], added[2]}) / std::min({added[0], added[1], added[2]}), 1.01);
        } else {
            EXPECT_GT(added[0], 2 * added[1]);
            EXPECT_GT(added[1], 3 * added[2]);
        }
    }
}

// The default bloom on a flat field lifts it alike on every path where the film
// sees the same light: unmanaged on a 0.18 field (by 5.73 % at its centre), and
// in modes 4 and 5 with the colour-management rows neutral and a Rec.709 Gamma
// 2.4 output (the carrier takes the host's values as sRGB-decoded code values, so
// a field of sRGB-decoded 0.18 shows the film 0.18; 5.73 % and 5.75 %), where the
// unified path hands the film Gamma 2.4 code values and its threshold measures
// their light. With the record's defaults, whose camera input and display tone
// mapping show the film other light on each path, the lift stays within a factor
// of three of the unmanaged one: 5.04 % in mode 4, whose film sees the tone-mapped
// display light, and 13.4 % in mode 5 (also with a Display P3 output), whose film
// runs before the output transform and sees the light before its tone mapping.
TEST_F(QXRendererFilmLight, DefaultBloomLiftsAFlatFieldAlikeOnEveryPath) {
    const std::size_t w = 320, h = 240, centre = (h / 2 * w + w / 2) * 4 + 1;
    auto lift = [&](const Frame& field, const QXUniforms& u, const ns::Value& state) {
        return double(render(field, withGlow(u, true), state).rgba[centre]) / render(field, u, state).rgba[centre] - 1.0;
    };
    QXUniforms plain;
    QXDefaultUniforms(&plain);
    plain.cm.configured = -1.0f;
    const double unmanaged = lift(flat(w, h, 0.18f), plain, ns::Value());
    EXPECT_GT(unmanaged, 0.02);

    QXUniforms neutral = qx::testing::neutralPrimaryUniforms();
    neutral.cm.outputEnabled = 1;
    neutral.cm.outputGamut = 22, neutral.cm.outputTransfer = 1002;
    const Frame decoded = flat(w, h, float(std::pow((0.18 + 0.055) / 1.055, 2.4)));
    for (const ns::Value& state : {QXPrimaryColorDefaults(), QXUnifiedColorDefaults()})
        EXPECT_NEAR(lift(decoded, neutral, state), unmanaged, 0.1 * unmanaged) << "mode " << state["mode"].integerValue();

    for (const Path& path : defaultPaths()) {
        if (!path.state.isDictionary() || path.uniforms.cm.toneMapping < 0.5f || path.uniforms.inputSectionEnabled < 0.5f)
            continue;
        const double managed = lift(flat(w, h, 0.18f), path.uniforms, path.state);
        EXPECT_GT(managed, unmanaged / 3) << path.name;
        EXPECT_LT(managed, unmanaged * 3) << path.name;
    }
}

// In mode 5 the glows and a diffused grain give the same bits on 1, 3 and 8
// threads, on a frame whose width is no multiple of the row kernels' blocks.
TEST_F(QXRendererFilmLight, UnifiedFilmIsTheSameOnAnyThreadCount) {
    QXUniforms u;
    QXDefaultUniforms(&u);
    u.primarySectionEnabled = 1;
    u = withGlow(withGlow(u, true), false);
    u.film.grainEnabled = 1, u.film.grainAmount = 0.4f, u.film.grainSize = 6, u.filmFrameKey = 3;
    Frame picture = patches();
    picture.w -= 3;
    picture.rgba.clear();
    const Frame full = patches();
    for (std::size_t y = 0; y < full.h; ++y)
        picture.rgba.insert(picture.rgba.end(), full.rgba.begin() + std::ptrdiff_t(y * full.w * 4),
                            full.rgba.begin() + std::ptrdiff_t((y * full.w + picture.w) * 4));
    mtl::ThreadPool& pool = mtl::ThreadPool::shared();
    std::vector<float> reference;
    for (const unsigned threads : {1u, 3u, 8u}) {
        pool.setThreadCount(std::min(threads, pool.capacity()));
        const Frame out = render(picture, u, QXUnifiedColorDefaults());
        if (reference.empty()) reference = out.rgba;
        EXPECT_EQ(out.rgba, reference) << threads << " threads";
    }
}

}  // namespace qx_renderer_film_light_test
