// SPDX-License-Identifier: Apache-2.0
// Self-test checks of the level rotation in the renderer: the image turns about its
// centre with exactly the zoom that keeps every corner covered, a lens repair after
// it still acts, measure-only leaves the pixels alone, and a level rotation refuses
// a static `.cube` export.
#include <algorithm>
#include <cmath>
#include <string>

#include "effect/QXToolState.h"
#include "foundation/NSValuePath.h"
#include "renderer/QXRenderer.h"
#include "selftest/QXDiagnosticChecks.h"
#include "selftest/QXDiagnosticFrames.h"
#include "selftest/QXDiagnosticGPU.h"
#include "selftest/QXDiagnosticRun.h"

namespace qx::diagnostics {

namespace {

constexpr std::size_t kLevelRotationWidth = 64, kLevelRotationHeight = 36;

struct RotationError {
    double largest = 0;           // over the finite pixels
    double smallestAlpha = 1;     // over the finite pixels
    std::size_t nonfinite = 0;    // pixels with a component that is not finite
};

// The largest error of a -30 degree level render against the source position that
// the inverse turn and the cover zoom give, and the smallest alpha. A pixel with a
// component that is not finite has no error or alpha to measure; it is counted
// instead, and fails the check on its own.
RotationError rotationError(const HalfReadback& pixels) {
    constexpr double a = 16.0 / 9.0, c = 0.8660254037844387, s = 0.49999999999999994, k = 1.7549142926733274;
    RotationError result;
    for (std::size_t y = 0; y < kLevelRotationHeight; ++y) {
        for (std::size_t x = 0; x < kLevelRotationWidth; ++x) {
            const double r = component(pixels, kLevelRotationWidth, x, y, 0), g = component(pixels, kLevelRotationWidth, x, y, 1);
            const double b = component(pixels, kLevelRotationWidth, x, y, 2), alpha = component(pixels, kLevelRotationWidth, x, y, 3);
            if (!std::isfinite(r) || !std::isfinite(g) || !std::isfinite(b) || !std::isfinite(alpha)) {
                ++result.nonfinite;
                continue;
            }
            const double px = ((double(x) + 0.5) / 64.0 - 0.5) / k, py = ((double(y) + 0.5) / 36.0 - 0.5) / k;
            const double red = std::clamp(0.5 + c * px - s * py / a, 1.0 / 128.0, 127.0 / 128.0);
            const double green = std::clamp(0.5 + c * py + s * a * px, 1.0 / 72.0, 71.0 / 72.0);
            result.largest = std::max({result.largest, std::fabs(r - red), std::fabs(g - green)});
            result.smallestAlpha = std::min(result.smallestAlpha, alpha);
        }
    }
    return result;
}

}  // namespace

void QXDiagnosticsLevelRotation(Context& context) {
    QXRenderer renderer;
    QXDiagnosticsLevelRotationWith(context, renderer);
}

void QXDiagnosticsLevelRotationWith(Context& context, QXRenderer& renderer) {
    QXDiagnosticGPU& gpu = context.fixture<QXDiagnosticGPU>();
    const TilePair tiles = newTiles(gpu.device, kLevelRotationWidth, kLevelRotationHeight);
    const HalfReadback pattern = makeFrame(kLevelRotationWidth, kLevelRotationHeight, [](std::size_t x, std::size_t y) {
        return std::array<float, 4>{(float(x) + 0.5f) / 64.0f, (float(y) + 0.5f) / 36.0f, 0.1f, 1.0f};
    });
    upload(*tiles.source, pattern);
    QXUniforms uniforms = QXToolUniforms(ns::Value(ns::Dictionary{{"type", ns::Value("lens")}}));
    ns::Value level = ns::replacingValue(QXMutablePlist(QXInitialToolDocument()), {"levelRotation"},
                                         ns::Value(-0.5235987755982988));
    qx::Error error;
    // Every check here is recorded: a failed render fails its check and the run goes on.
    auto render = [&](const ns::Value& tools, bool* rendered) {
        *rendered = renderer.renderSource(*tiles.source, *tiles.destination, uniforms, ns::Value(ns::Dictionary{}),
                                          ns::Value(), tools, ns::Value(), 0, &error);
        return read(*tiles.destination, *gpu.device);
    };

    bool turned = false;
    const HalfReadback rotated = render(QXToolRenderSnapshot(level, ns::Time::zero()), &turned);
    {
        const RotationError e = rotationError(rotated);
        context.record("level-metal-inverse-rotation-and-full-corner-coverage",
                       turned && e.nonfinite == 0 && e.largest < 0.002 && e.smallestAlpha == 1.0,
                       {{"error", ns::Value(errorText(error))},
                        {"maximumError", ns::Value(e.largest)},
                        {"minimumAlpha", ns::Value(e.smallestAlpha)},
                        {"nonfinitePixels", ns::Value(static_cast<unsigned long long>(e.nonfinite))}});
    }
    {
        bool positive = false, negative = false;
        uniforms.lensStrength = 80;
        const HalfReadback lp = render(level, &positive);
        uniforms.lensStrength = -80;
        const HalfReadback ln = render(level, &negative);
        const double fromLevel = difference(lp, rotated).maxAbsoluteError;
        const double betweenLenses = difference(lp, ln).maxAbsoluteError;
        Comparisons c;
        c.holds("rendered", positive && negative);
        c.compare("lensAgainstLevelOnly", fromLevel > 0.01,
                  {{"actual", ns::Value(fromLevel)}, {"above", ns::Value(0.01)}});
        c.compare("positiveAgainstNegativeLens", betweenLenses > 0.01,
                  {{"actual", ns::Value(betweenLenses)}, {"above", ns::Value(0.01)}});
        context.record("level-then-lens-keeps-both-spatial-operations-active", c);
    }
    uniforms.lensStrength = 0;
    {
        bool rendered = false;
        const HalfReadback measured =
            render(ns::replacingValue(level, {"levelMeasureOnly"}, ns::Value(true)), &rendered);
        const Difference d = difference(pattern, measured);
        Comparisons c;
        c.holds("rendered", rendered);
        c.compare("maximumError", d.maxAbsoluteError < 0.002,
                  {{"actual", ns::Value(d.maxAbsoluteError)}, {"below", ns::Value(0.002)}});
        c.equal("nonfiniteComponents", static_cast<long long>(d.nonfiniteComponents), 0LL);
        context.record("level-measure-only-preserves-source-pixels", c);
    }
    {
        qx::Error refusal;
        const bool exported = exportCube(renderer, context.runtimePath(), "unsupported-level.cube", uniforms, level,
                                         &refusal);
        context.record("level-spatial-transform-is-refused-by-cube-export", !exported && !refusal.domain.empty(),
                       {{"exported", ns::Value(exported)}, {"error", ns::Value(errorText(refusal))}});
    }
}

}  // namespace qx::diagnostics
