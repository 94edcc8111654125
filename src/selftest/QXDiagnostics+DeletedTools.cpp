// SPDX-License-Identifier: Apache-2.0
// Self-test checks of base-module deletion: a parameter reset that cannot query
// keyframes leaves the author's values alone; the document's list of removed base
// modules refuses duplicates and unknown names; a removed module renders as absent
// whatever stale values, LUT paths or film grain the host still holds, and does not
// block the LUT export; and new mixer, film and lens tools start neutral.
#include "effect/QXParameters.h"
#include "effect/QXToolRemoval.h"
#include "effect/QXToolState.h"
#include "foundation/NSValuePath.h"
#include "foundation/NSFileManager.h"
#include "fxplug/testing/QXDiagnosticManager.h"
#include "selftest/QXDiagnosticFrames.h"
#include "selftest/QXDiagnosticRun.h"

namespace qx::diagnostics {

namespace {

ns::Value layerWith(const char* type, ns::Dictionary values = {}) {
    return ns::Value(ns::Dictionary{{"type", ns::Value(type)}, {"values", ns::Value(std::move(values))}});
}

ns::Value withRemoved(std::initializer_list<std::string_view> types) {
    ns::Value document = QXMutablePlist(QXInitialToolDocument());
    for (std::string_view type : types) QXSetBaseToolRemoved(document, type, true);
    return document;
}

// Below 0.0001 everywhere, and nothing non-finite on either side.
bool unchanged(const HalfReadback& a, const HalfReadback& b) {
    const Difference d = difference(a, b);
    return d.nonfiniteComponents == 0 && d.maxAbsoluteError < 0.0001;
}

// The film tools a new effect starts with change nothing: each switched-on film
// effect must have no strength.
bool filmNeutral(const QXUniforms& u) {
    const auto on = [&](const char* key) { return uniformValue(u, key) > 0.5f; };
    const auto value = [&](const char* key) { return uniformValue(u, key); };
    if (!(on("filmEnabled") && value("filmMix") > 0)) return true;
    if (on("filmSubtractive") && (value("filmGammaAll") != 1 || value("filmGammaCyan") != 1 ||
                                  value("filmGammaMagenta") != 1 || value("filmGammaYellow") != 1 ||
                                  value("filmDensity") != 0))
        return false;
    if (on("filmHalation") && value("filmScatter") > 0 && (value("filmBoost") > 0 || value("filmTransmission") > 0))
        return false;
    if (on("filmBloom") && value("filmIntensity") > 0) return false;
    if (on("filmGrain") && value("filmGrainAmount") > 0 && value("filmGrainSize") > 0) return false;
    if (on("filmVignette") && value("filmVignetteIntensity") != 0) return false;
    return true;
}

}  // namespace

void QXDiagnosticsDeletedTools(Context& context) {
    const ns::Time zero = ns::Time::zero();
    {
        fx::testing::QXDiagnosticManager host;
        QXCreateParameters(&host, nullptr);
        host.keyframeQueryFailure = true;
        auto* setting = host.api<fx::ParameterSettingAPI_v6>();
        auto* retrieval = host.api<fx::ParameterRetrievalAPI_v6>();
        setting->setFloatValue(2, QXFirstUniformParameterID, zero);
        qx::Error error;
        const bool reset = QXResetToolParameters(&host, QXBaseToolDescriptors("base"), zero, &error);
        const bool errorGiven = !error.domain.empty();
        double exposure = 0;
        const bool read = retrieval->getFloatValue(&exposure, QXFirstUniformParameterID, zero);
        context.record("keyframe-query-failure-leaves-author-parameters-unchanged",
                       !reset && errorGiven && read && exposure == 2);
    }
    const ns::Value initial = QXInitialToolDocument();
    context.record("removed-base-document-rejects-duplicates",
                   !QXValidToolDocument(ns::replacingValue(
                       initial, {"removedBase"}, ns::Value(ns::Array{ns::Value("hsl"), ns::Value("hsl")}))));
    context.record("removed-base-document-rejects-unknown-modules",
                   !QXValidToolDocument(
                       ns::replacingValue(initial, {"removedBase"}, ns::Value(ns::Array{ns::Value("unknown")}))));

    QXDiagnosticFrames& frames = diagnosticFrames(context);
    frames.uploadPattern();
    Run& run = context.run();
    const ns::Value none(ns::Dictionary{});

    const HalfReadback neutral =
        frames.fullRender(run, "delete-neutral-render-reference", QXToolUniforms(layerWith("hsl")), initial);
    {
        QXUniforms skin = QXToolUniforms(layerWith("hsl", {{"hsl0_0", ns::Value(70)}, {"hsl1_0", ns::Value(55)}}));
        setSection(skin, "skin", true);
        setUniform(skin, "skinStrength", 90);
        const HalfReadback before = frames.fullRender(run, "delete-basic-skin-reference", skin, initial);
        const HalfReadback after = frames.fullRender(run, "delete-basic-keeps-skin-render", skin, withRemoved({"base"}));
        context.record("deleting-basic-adjustment-preserves-separate-skin-rendering", unchanged(before, after));
    }
    {
        const QXUniforms active = QXToolUniforms(layerWith("hsl", {{"hsl0_0", ns::Value(75)}, {"hsl1_1", ns::Value(60)}}));
        const HalfReadback live = frames.fullRender(run, "delete-active-hsl-reference", active, initial);
        const HalfReadback stale = frames.fullRender(run, "delete-stale-hsl-render", active, withRemoved({"hsl"}));
        context.record("deleted-base-is-neutral-even-with-stale-nonzero-host-values",
                       difference(live, neutral).changedComponents >= 21 && unchanged(stale, neutral));
    }
    {
        const ns::Value paths(ns::Dictionary{{"look0", ns::Value("/missing/deleted-look.cube")}});
        const HalfReadback look =
            frames.fullRender(run, "deleted-look-does-not-load-stale-file", QXToolUniforms(layerWith("look")),
                              withRemoved({"look"}), paths);
        context.record("deleted-lut-does-not-load-or-inherit-stale-file-reference", unchanged(look, neutral));
    }
    {
        QXUniforms film = QXToolUniforms(layerWith("film"));
        setUniform(film, "filmGrain", 1);
        setUniform(film, "filmGrainAmount", 0.8f);
        setSection(film, "hsl", true);
        setUniform(film, "hsl0_0", 80);
        ns::Value everything = QXMutablePlist(QXInitialToolDocument());
        for (std::string_view type : QXToolTypes()) QXSetBaseToolRemoved(everything, type, true);
        const ns::Value stalePaths(ns::Dictionary{{"input", ns::Value("/missing/input.cube")},
                                                  {"look0", ns::Value("/missing/look.cube")}});
        const HalfReadback removed =
            frames.fullRender(run, "all-deleted-base-modules-render", film, everything, stalePaths);
        context.record("all-modules-can-be-removed-without-hidden-render-adjustments", unchanged(removed, neutral));

        const std::string path = ns::appendPathComponent(context.runtimePath(), "deleted-film-export.cube");
        qx::Error error;
        const bool exported =
            frames.renderer->exportLUT(path, film, none, ns::Value::data(ns::Bytes()), everything, &error);
        context.record("deleted-spatial-film-does-not-block-lut-export", exported,
                       {{"error", ns::Value(errorText(error))}});
    }
    {
        QXUniforms mixer = QXToolUniforms(layerWith("mixer"));
        setSection(mixer, "mixer", true);
        const HalfReadback mixed =
            frames.fullRender(run, "film-neutral-production-render", mixer, QXToolDocument().document());
        const bool mixerIdentity =
            !(mixer.mixerSectionEnabled > 0.5f && mixer.mixerMix > 0) ||
            (mixer.mixerRed.x == 1 && mixer.mixerRed.y == 0 && mixer.mixerRed.z == 0 && mixer.mixerGreen.x == 0 &&
             mixer.mixerGreen.y == 1 && mixer.mixerGreen.z == 0 && mixer.mixerBlue.x == 0 &&
             mixer.mixerBlue.y == 0 && mixer.mixerBlue.z == 1);
        context.record("new-tools-default-to-neutral",
                       mixerIdentity && filmNeutral(frames.defaults) && QXToolTypes().size() == 15 &&
                           QXToolIsNeutral(QXNewTool("lens")) && QXToolIsNeutral(QXNewTool("film")) &&
                           QXToolIsNeutral(QXNewTool("mixer")));
        context.record("new-neutral-tools-preserve-existing-alpha", sameAlpha(mixed, frames.pattern));
    }
}

}  // namespace qx::diagnostics
