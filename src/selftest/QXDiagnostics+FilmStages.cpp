// SPDX-License-Identifier: Apache-2.0
// Self-test checks of the channel mixer and the five film stages on real frames:
// an active stage changes the picture, keeps every alpha and stays finite; a stage
// switched off or mixed at zero is bit-identical to the neutral render; grain is a
// pure function of the canonical pixel position and the frame key, whatever the
// texture's row order.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "effect/QXToolState.h"
#include "renderer/QXRenderer.h"
#include "selftest/QXDiagnosticFrames.h"
#include "selftest/QXDiagnosticGPU.h"
#include "selftest/QXDiagnosticRun.h"
#include "selftest/QXDiagnosticTools.h"

namespace qx::diagnostics {

namespace {

std::string named(const char* format, int stage) {
    char text[96];
    std::snprintf(text, sizeof text, format, stage);
    return text;
}

struct StageValue {
    const char* key;
    float value;
};

// The five stage blocks: each switches its own stage on over the mixer block.
const std::vector<std::vector<StageValue>>& stageValues() {
    static const std::vector<std::vector<StageValue>> stages = {
        {{"filmSubtractive", 1}, {"filmGammaCyan", 1.4f}, {"filmGammaYellow", 0.8f}, {"filmDensity", 0.35f}},
        {{"filmHalation", 1}, {"filmScatter", 4}, {"filmTransmission", 60}, {"filmBoost", 2}},
        {{"filmBloom", 1}, {"filmSensitivity", 1}, {"filmDiffusion", 3}, {"filmIntensity", 75}},
        {{"filmGrain", 1}, {"filmGrainAmount", 0.7f}, {"filmGrainSize", 3}, {"filmGrainColor", 0.35f}},
        {{"filmVignette", 1}, {"filmVignetteIntensity", 1}, {"filmVignetteRadius", 15}},
    };
    return stages;
}

}  // namespace

void QXDiagnosticsFilmStages(Context& context) {
    QXDiagnosticGPU& gpu = context.fixture<QXDiagnosticGPU>();
    FilmFixture& film = context.fixture<FilmFixture>();
    if (!film.renderer) film.renderer = std::make_unique<QXRenderer>();
    QXRenderer& renderer = *film.renderer;
    const ns::Value tools = emptyToolDocument();
    const HalfReadback pattern = diagnosticBasePattern();
    upload(*gpu.source, pattern);
    auto full = [&](const QXUniforms& uniforms, const std::string& name) {
        return fullRender(context.run(), renderer, *gpu.source, *gpu.destination, *gpu.device, uniforms, tools, name);
    };

    QXUniforms& mixer = film.mixer;
    mixer = QXToolUniforms(ns::Value(ns::Dictionary{{"type", ns::Value("mixer")}}));
    mixer.mixerSectionEnabled = 1.0f;
    {
        // The neutral frame every comparison of the film families is against.
        qx::Error error;
        const bool rendered = renderer.renderSource(*gpu.source, *gpu.destination, mixer, ns::Value(ns::Dictionary{}),
                                                    ns::Value(), tools, &error);
        if (!rendered)
            context.need("channel-mixer-production-render", false, {{"error", ns::Value(errorText(error))}});
        film.neutral = read(*gpu.destination, *gpu.device);
    }
    const HalfReadback& neutral = film.neutral;

    // Channel mixer: red row (0.8, 0.25, -0.05), blue row (0.1, 0, 0.9).
    QXUniforms channels = mixer;
    channels.mixerRed = {0.8f, 0.25f, -0.05f, channels.mixerRed.w};
    channels.mixerGreen = {0.0f, 1.0f, 0.0f, channels.mixerGreen.w};
    channels.mixerBlue = {0.1f, 0.0f, 0.9f, channels.mixerBlue.w};
    channels.mixerMix = 1.0f;
    {
        const Difference d = difference(neutral, full(channels, "channel-mixer-production-render"));
        context.record("channel-mixer-affects-real-frame", d.changedComponents >= 51 && d.nonfiniteComponents == 0,
                       measure(d));
    }
    {
        QXUniforms off = channels;
        off.mixerSectionEnabled = 0.0f;
        const Difference d = difference(neutral, full(off, "channel-mixer-eye-bypass-render"));
        context.record("channel-mixer-eye-exact-bypass", identical(d), measure(d));
    }
    {
        QXUniforms zero = channels;
        zero.mixerMix = 0.0f;
        const Difference d = difference(neutral, full(zero, "channel-mixer-zero-render"));
        context.record("channel-mixer-zero-exact-bypass", identical(d), measure(d));
    }

    // The five film stages.
    for (int stage = 0; stage < 5; ++stage) {
        QXUniforms block = mixer;
        block.film.enabled = 1.0f;
        for (const StageValue& value : stageValues()[std::size_t(stage)]) setUniform(block, value.key, value.value);
        if (stage == 3) block.filmFrameKey = 7;
        const HalfReadback active = full(block, named("film-stage-%d-production", stage));
        {
            const Difference d = difference(neutral, active);
            context.record(named("film-stage-%d-finite-active-alpha", stage),
                           d.changedComponents > 20 && d.nonfiniteComponents == 0 && sameAlpha(neutral, active),
                           measure(d));
        }
        if (stage == 3) {
            const HalfReadback again = full(block, "grain-random-access-repeat");
            const Difference repeat = difference(active, again);
            context.record("grain-identical-frozen-frame-is-bit-exact", identical(repeat), measure(repeat));
            block.filmFrameKey = 8;
            const HalfReadback next = full(block, "grain-next-frozen-frame");
            const Difference changed = difference(active, next);
            context.record("grain-frame-changes-noise", changed.changedComponents > 100, measure(changed));
        }
        QXUniforms zeroMix = block;
        zeroMix.film.mix = 0.0f;
        {
            const Difference d = difference(neutral, full(zeroMix, named("film-stage-%d-zero-mix", stage)));
            context.record(named("film-stage-%d-zero-is-exact", stage), identical(d), measure(d));
        }
        QXUniforms eyeOff = block;
        eyeOff.film.enabled = 0.0f;
        eyeOff.film.mix = 1.0f;
        {
            const Difference d = difference(neutral, full(eyeOff, named("film-stage-%d-eye-off", stage)));
            context.record(named("film-stage-%d-eye-preserves-old-frame", stage), identical(d), measure(d));
        }
    }

    // Grain follows the canonical pixel position, not the texture's row order.
    QXUniforms grain = mixer;
    grain.film.enabled = 1.0f;
    setUniform(grain, "filmGrain", 1);
    setUniform(grain, "filmGrainAmount", 0.7f);
    grain.filmFrameKey = 31;
    const HalfReadback top = full(grain, "grain-top-origin-render");
    upload(*gpu.source, reversedRows(pattern, QXDiagnosticGPU::kWidth));
    gpu.source->setDiagnosticImageOrigin(fx::kImageOriginBottomLeft);
    const HalfReadback bottom = full(grain, "grain-bottom-origin-render");
    gpu.source->setDiagnosticImageOrigin(fx::kImageOriginTopLeft);
    upload(*gpu.source, pattern);
    {
        const Difference d = difference(top, bottom);
        context.record("grain-canonical-coordinates-survive-texture-origin", identical(d), measure(d));
    }
}

}  // namespace qx::diagnostics
