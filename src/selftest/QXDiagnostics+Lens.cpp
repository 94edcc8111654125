// SPDX-License-Identifier: Apache-2.0
// Self-test checks of the lens repair stage: an identity at its neutral settings,
// opposite strengths move the source in opposite directions, the warped border stays
// finite and fades through alpha, the result matches a CPU model of the inverse
// radial mapping, and a lens correction refuses a static `.cube` export.
#include <algorithm>
#include <cmath>
#include <string>

#include "effect/QXToolState.h"
#include "metal/MTLHalf.h"
#include "renderer/QXRenderer.h"
#include "selftest/QXDiagnosticChecks.h"
#include "selftest/QXDiagnosticFrames.h"
#include "selftest/QXDiagnosticGPU.h"
#include "selftest/QXDiagnosticRun.h"
#include "selftest/QXDiagnosticTools.h"

namespace qx::diagnostics {

namespace {

// Renders one small position-coded frame through the lens stage at strengths 0, 80 and -80, then
// judges the read-backs against the pattern, against each other and against a radial model
// computed on the CPU. The renders share one tile pair and one uniforms object, so each result is
// read back before the next render starts. The cube export check comes last and relies on the
// strength that the last render left behind. The frame size is repeated as literals (63, 47, 64,
// 48 and 25/36) in the pattern and the model, so the two must change together.
constexpr std::size_t kLensWidth = 64, kLensHeight = 48;

// Red and green encode the source position: 0.5 x / 63 and 0.5 y / 47.
HalfReadback positionPattern() {
    return makeFrame(kLensWidth, kLensHeight, [](std::size_t x, std::size_t y) {
        // Both ramps are linear, so a sample interpolated between pixels still reads as its
        // fractional source position. Alpha is 1 throughout, so a lower alpha in a result comes
        // from the render.
        return std::array<float, 4>{0.5f * float(x) / 63.0f, 0.5f * float(y) / 47.0f, 0.1f, 1.0f};
    });
}

// The largest error of the read-back against the inverse radial model with
// coefficient k (f = 1 + k rho^2, rho 1 at the corners of the 4:3 frame).
double radialError(const HalfReadback& pixels, double k) {
    double largest = 0;
    // With k = -0.2, f stays between 0.8 and 1, so these pixels read from inside the frame and the
    // border fade does not enter the comparison.
    for (int x : {4, 11, 18, 25, 32, 39, 46, 53}) {
        for (int y : {4, 9, 14, 19, 24, 29, 34, 39}) {
            const double u = (x + 0.5) / 64.0 - 0.5, v = (y + 0.5) / 48.0 - 0.5;
            // Scaling u by 4/3 puts both axes in units of the frame height. A corner gives (2/3)^2
            // + (1/2)^2 = 25/36, which the division turns into 1.
            const double rho2 = ((4.0 / 3.0 * u) * (4.0 / 3.0 * u) + v * v) / (25.0 / 36.0);
            const double f = 1.0 + k * rho2;
            // Subtracting 0.5 turns a pixel centre back into an index. For x = y = 4 and k = -0.2,
            // rho2 is about 0.710 and f about 0.858, so sx is about 7.91 and the expected red
            // 0.063, against 0.032 for an unmoved pixel.
            const double sx = 64.0 * (u * f + 0.5) - 0.5, sy = 48.0 * (v * f + 0.5) - 0.5;
            const double red = component(pixels, kLensWidth, std::size_t(x), std::size_t(y), 0);
            const double green = component(pixels, kLensWidth, std::size_t(x), std::size_t(y), 1);
            const double error = std::max(std::fabs(red - 0.5 * sx / 63.0), std::fabs(green - 0.5 * sy / 47.0));
            if (!(error <= largest)) largest = error;
        }
    }
    return largest;
}

}  // namespace

void QXDiagnosticsLens(Context& context) {
    QXRenderer renderer;
    QXDiagnosticsLensWith(context, renderer);
}

void QXDiagnosticsLensWith(Context& context, QXRenderer& renderer) {
    QXDiagnosticGPU& gpu = context.fixture<QXDiagnosticGPU>();
    const TilePair tiles = newTiles(gpu.device, kLensWidth, kLensHeight);
    const HalfReadback pattern = positionPattern();
    upload(*tiles.source, pattern);
    QXUniforms uniforms = QXToolUniforms(ns::Value(ns::Dictionary{{"type", ns::Value("lens")}}));
    auto renderAt = [&](float strength, const std::string& name) {
        // Written to the captured uniforms, not to a copy, so the value outlives the call.
        uniforms.lensStrength = strength;
        return render(context.run(), renderer, *tiles.source, *tiles.destination, *gpu.device, uniforms,
                      ns::Value(ns::Dictionary{}), name);
    };

    const HalfReadback neutral = renderAt(0, "lens-neutral-production-render");
    {
        const Difference d = difference(pattern, neutral);
        Comparisons c;
        // One pixel of shift changes red by 0.5/63, about 0.008, so 0.002 allows roughly a quarter
        // of a pixel.
        c.compare("maximumError", d.maxAbsoluteError < 0.002,
                  {{"actual", ns::Value(d.maxAbsoluteError)}, {"below", ns::Value(0.002)}});
        c.equal("nonfiniteComponents", static_cast<long long>(d.nonfiniteComponents), 0LL);
        context.record("lens-neutral-is-identity-with-existing-prefix", c);
    }

    const HalfReadback positive = renderAt(80, "lens-positive-production-render");
    const HalfReadback negative = renderAt(-80, "lens-negative-production-render");
    {
        // Pixel (48, 24) lies right of the centre, where red grows outward. Reading further out
        // raises it above the neutral 0.381, and reading closer in lowers it.
        const double n = component(neutral, kLensWidth, 48, 24, 0);
        const double p = component(positive, kLensWidth, 48, 24, 0), q = component(negative, kLensWidth, 48, 24, 0);
        const double apart = difference(positive, negative).maxAbsoluteError;
        Comparisons c;
        c.compare("positiveRedAboveNeutral", p > n, {{"actual", ns::Value(p)}, {"neutral", ns::Value(n)}});
        c.compare("negativeRedBelowNeutral", q < n, {{"actual", ns::Value(q)}, {"neutral", ns::Value(n)}});
        c.compare("positiveAgainstNegative", apart > 0.01, {{"actual", ns::Value(apart)}, {"above", ns::Value(0.01)}});
        context.record("lens-directions-move-source-in-opposite-directions", c);
    }
    {
        bool finite = true;
        for (std::size_t i = 0; i < positive.size(); ++i) {
            const double p = mtl::floatFromHalf(positive[i]), q = mtl::floatFromHalf(negative[i]);
            finite = finite && std::isfinite(p) && !std::isinf(q);
            if (i % 4 == 3) finite = finite && p >= 0.0 && p <= 1.0;
        }
        Comparisons c;
        c.holds("finiteWithAlphaInRange", finite);
        // The positive strength makes the corner read from beyond the frame edge, so its alpha has
        // to drop below the pattern's 1.
        const double corner = component(positive, kLensWidth, 0, 0, 3);
        c.compare("cornerAlpha", corner < 1.0, {{"actual", ns::Value(corner)}, {"below", ns::Value(1.0)}});
        context.record("lens-keeps-finite-premultiplied-border-alpha", c);
    }
    {
        const double error = radialError(negative, -0.2);
        context.record("lens-gpu-matches-independent-inverse-radial-oracle", error < 0.003,
                       {{"maximumError", ns::Value(error)}});
    }
    {
        qx::Error error;
        // Strength is still -80 here. A cube maps colour to colour and cannot hold a displacement,
        // so the export must fail and also fill in the error.
        const bool exported =
            exportCube(renderer, context.runtimePath(), "unsupported-lens.cube", uniforms, emptyToolDocument(), &error);
        context.record("lens-spatial-correction-is-refused-by-cube-export", !exported && !error.domain.empty(),
                       {{"exported", ns::Value(exported)}, {"error", ns::Value(errorText(error))}});
    }
}

}  // namespace qx::diagnostics
