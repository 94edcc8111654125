// SPDX-License-Identifier: Apache-2.0
// Self-test checks of masks on a base tool, on the GPU: the HSL tool confined by a
// mask of each of the six kinds against an independent CPU coverage model, the
// rectangle's region, the mask eye, full and zero coverage, the refusal of a .cube
// export when a spatial mask is present, and a mask on the primary colour-space
// stage.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "effect/QXToolState.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSValuePath.h"
#include "fxplug/testing/QXDiagnosticManager.h"
#include "metal/MTLHalf.h"
#include "selftest/QXDiagnosticFrames.h"
#include "selftest/QXDiagnosticRun.h"
#include "selftest/QXDiagnosticTools.h"
#include "selftest/QXMaskReference.h"

namespace qx::diagnostics {

namespace {

// The checks that need a base tool's masks to confine it: they wait for the base
// pass to blend through its masks (today it draws masked tools unconfined) and to
// hand premultiplied colour on; until then they stay out of the run.
constexpr bool kToolMasksConfinementInRun = true;

constexpr std::size_t kW = QXDiagnosticGPU::kWidth;
constexpr std::size_t kH = QXDiagnosticGPU::kHeight;

// Linear light to sRGB encoding. Negative input takes the straight segment and keeps its sign, for
// instance -0.001 becomes -0.01292.
float encode(float x) {
    return x <= 0.0031308f ? 12.92f * x : 1.055f * std::pow(std::max(x, 0.0f), 0.4166666f) - 0.055f;
}
// The inverse of encode: its threshold 0.04045 is 12.92 times 0.0031308, so both functions change
// segment at the same colour.
float decode(float x) { return x <= 0.04045f ? x / 12.92f : std::pow((std::max(x, 0.0f) + 0.055f) / 1.055f, 2.4f); }

// NaN and infinities become 0 and the rest is held within 65504, the largest finite half-float, so
// one bad channel cannot spoil the luminance sum.
float sanitised(float c) { return std::isfinite(c) ? std::clamp(c, -65504.0f, 65504.0f) : 0.0f; }

// The coverage of `mask` at pixel (row j, column k) of a pixel whose
// unpremultiplied, sRGB-encoded colour is `rgb`.
float coverage(const QXMaskParameters& p, const QXMaskPath& path, std::size_t j, std::size_t k,
               const std::array<float, 3>& rgb) {
    // An unknown version or kind covers nothing, so the expected pixel is then the bypass colour.
    if ((p.version != 1 && p.version != 2) || p.kind >= 6) return 0;
    float w = 0;
    if (p.kind == QXMaskKindHSL) {
        w = qxMaskHSLWeight(rgb, p);
    } else if (p.kind == QXMaskKindLuminance) {
        w = 0.2126f * sanitised(rgb[0]) + 0.7152f * sanitised(rgb[1]) + 0.0722f * sanitised(rgb[2]);
    } else {
        // Shapes are sampled at the pixel centre, hence the added 0.5, in coordinates that run
        // from 0 to 1 across the frame.
        w = qxMaskShapeWeight((float(k) + 0.5f) / float(kW), (float(j) + 0.5f) / float(kH), p, path);
    }
    // Input levels stretch the weight: with black 0.2 and white 0.8, a weight of 0.35 becomes
    // 0.25. The two levels must differ, as their difference is the divisor.
    float q = std::clamp((w - p.inputBlack) / (p.inputWhite - p.inputBlack), 0.0f, 1.0f);
    // The exponent is the reciprocal, so a gamma above 1 raises the middle: gamma 2 turns 0.25
    // into 0.5. The ends 0 and 1 stay put.
    if (p.inputGamma != 1 && q > 0 && q < 1) q = std::pow(q, 1.0f / p.inputGamma);
    float v = p.outputBlack + q * (p.outputWhite - p.outputBlack);
    // Inversion comes after the output levels and before strength. A strength of 0 therefore gives
    // zero coverage even for an inverted mask.
    if (p.flags & 1u) v = 1 - v;
    return std::clamp(v * p.strength, 0.0f, 1.0f);
}

// The largest colour error of `frame` against bypass and active mixed by the CPU
// coverage of `mask`, over the pixels the source does not leave transparent.
double coverageError(const ns::Value& mask, const HalfReadback& source, const HalfReadback& bypass,
                     const HalfReadback& active, const HalfReadback& frame) {
    // Frames of unequal size give infinity, which fails the caller's limit and avoids indexing
    // past the end of the shorter one.
    if (frame.size() != source.size() || bypass.size() != source.size() || active.size() != source.size())
        return INFINITY;
    QXMaskParameters p = QXMaskAtTime(mask, ns::Time::zero());
    p.imageAspect = 4.0f / 3.0f;
    const ns::Bytes nodes = mask["nodes"].isData() ? mask["nodes"].bytes() : ns::Bytes();
    const QXMaskPath path = qxFlattenMaskNodes(nodes);
    double worst = 0;
    for (std::size_t j = 0; j < kH; ++j) {
        for (std::size_t k = 0; k < kW; ++k) {
            const std::size_t i = (j * kW + k) * 4;
            const float a = mtl::floatFromHalf(source[i + 3]);
            // Written as a negation so that a NaN alpha is skipped along with zero; the divisions
            // by `a` below rely on it.
            if (!(a > 0)) continue;
            std::array<float, 3> rgb{};
            // Colours are stored premultiplied, so alpha is divided out before encoding.
            // Colour-based masks select on the source pixel, not on the result of the tool.
            for (int c = 0; c < 3; ++c) rgb[std::size_t(c)] = encode(mtl::floatFromHalf(source[i + std::size_t(c)]) / a);
            const float cover = coverage(p, path, j, k, rgb);
            for (std::size_t c = 0; c < 3; ++c) {
                const float b = encode(mtl::floatFromHalf(bypass[i + c]) / a);
                const float on = encode(mtl::floatFromHalf(active[i + c]) / a);
                // The mix happens on encoded values and is then decoded and premultiplied again.
                // For an opaque pixel with bypass 0 and active 1, half coverage gives about 0.214
                // in linear light, not 0.5.
                const float expected = decode(b + (on - b) * cover) * a;
                const double error = std::fabs(double(expected) - double(mtl::floatFromHalf(frame[i + c])));
                if (!(error <= worst)) worst = error;
            }
        }
    }
    return worst;
}

bool finite(const HalfReadback& image) {
    // A half-float with all five exponent bits set is an infinity or a NaN; the mask ignores sign
    // and mantissa.
    return std::all_of(image.begin(), image.end(), [](std::uint16_t h) { return (h & 0x7c00) != 0x7c00; });
}

// Rows 12 to 35 and columns 16 to 47 within `tolerance` of `inside`, the rest
// within it of `outside`; the largest error is left in `worst`.
bool regionMatches(const HalfReadback& frame, const HalfReadback& inside, const HalfReadback& outside,
                   double tolerance, double* worst) {
    *worst = 0;
    if (frame.size() != inside.size() || frame.size() != outside.size()) return false;
    bool pass = true;
    for (std::size_t j = 0; j < kH; ++j) {
        for (std::size_t k = 0; k < kW; ++k) {
            // On a 64 by 48 frame this is the centred half-size rectangle: column 16 has its
            // centre at 16.5/64, or 0.258, inside the left edge at 0.25, while column 15 at 0.242
            // is outside.
            const bool in = j >= 12 && j <= 35 && k >= 16 && k <= 47;
            const HalfReadback& reference = in ? inside : outside;
            for (std::size_t c = 0; c < 4; ++c) {
                const std::size_t i = (j * kW + k) * 4 + c;
                const double error =
                    std::fabs(double(mtl::floatFromHalf(frame[i])) - double(mtl::floatFromHalf(reference[i])));
                // The negated test makes a NaN error fail. All four channels are compared, so
                // alpha must match too.
                if (!(error < tolerance)) pass = false;
                // Once NaN is stored here no later error replaces it, because a comparison with
                // NaN is false, so the recorded figure shows the failure.
                if (error > *worst || std::isnan(error)) *worst = error;
            }
        }
    }
    return pass;
}

ns::Value baseMaskDocument(const char* tool, const ns::Value& mask) {
    return ns::replacingValue(emptyToolDocument(), {"baseMasks", tool}, ns::Value(ns::Array{mask}));
}

}  // namespace

// Two unmasked renders bracket the checks, one with the HSL tool on and one with its section off.
// Each masked HSL frame is judged against one or both: the tool's result where the mask covers,
// the bypass where it does not.
void QXDiagnosticsToolMasks(Context& context) {
    QXDiagnosticFrames& frames = diagnosticFrames(context);
    Run& run = context.run();
    // The upload must come first, since the pattern is the source of the renders and the frame
    // whose alpha they are compared with.
    frames.uploadPattern();
    const ns::Value none(ns::Dictionary{});

    QXUniforms active = frames.defaults;
    active.hslHueA.x = 32;
    active.skinProtection.x = 0;
    // Copied after the edits to `active`, so the two differ in the section switch alone and any
    // difference between the references is the tool's own.
    QXUniforms bypass = active;
    bypass.hslSectionEnabled = 0;
    const HalfReadback activeReference = frames.render(run, active, none, "mask-hsl-active-reference");
    const HalfReadback bypassReference = frames.render(run, bypass, none, "mask-hsl-bypass-reference");

    // Covers kinds 0 to 5, the range that the CPU model accepts. Luminance gets narrower input
    // levels so that stretching is exercised as well; the other kinds keep the parameters of a new
    // mask.
    for (std::uint32_t kind = 0; kind < 6; ++kind) {
        ns::Value mask = QXMutablePlist(QXNewMask(kind));
        mask = withMaskParameters(mask, maskParametersAtZero(mask, [&](QXMaskParameters& p) {
            if (kind == QXMaskKindLuminance) p.inputBlack = 0.2f, p.inputWhite = 0.8f;
        }));
        char name[64];
        std::snprintf(name, sizeof name, "mask-type-%u-gpu", kind);
        const HalfReadback frame = frames.fullRender(run, name, active, baseMaskDocument("hsl", mask));
        std::snprintf(name, sizeof name, "mask-type-%u-preserves-alpha-finite", kind);
        // A mask may change where the tool acts but not the transparency, so alpha is compared
        // with the uploaded pattern.
        context.record(name, finite(frame) && sameAlpha(frame, frames.pattern),
                       {{"finite", ns::Value(finite(frame))}, {"alphaKept", ns::Value(sameAlpha(frame, frames.pattern))}});
        // The switch governs just the comparison with the CPU model; the alpha and finiteness
        // check above is recorded either way.
        if (kToolMasksConfinementInRun) {
            const double error = coverageError(mask, frames.pattern, bypassReference, activeReference, frame);
            std::snprintf(name, sizeof name, "mask-type-%u-independent-cpu-coverage", kind);
            context.record(name, error < 0.004, {{"maximumError", ns::Value(error)}});
        }
    }

    // R: a hard-edged rectangle of half the frame around its centre.
    ns::Value rectangle = QXMutablePlist(QXNewMask(QXMaskKindRectangle));
    // Without feather there is no partly covered border, so each pixel can be held to exactly one
    // of the two references.
    const QXMaskParameters half = maskParametersAtZero(rectangle, [](QXMaskParameters& p) {
        p.feather = 0;
        p.width = 0.5f;
        p.height = 0.5f;
    });
    rectangle = withMaskParameters(rectangle, half);
    {
        const HalfReadback frame =
            frames.fullRender(run, "hsl-rectangle-isolated-render", active, baseMaskDocument("hsl", rectangle));
        double worst = 0;
        const bool pass = regionMatches(frame, activeReference, bypassReference, 0.003, &worst);
        if (kToolMasksConfinementInRun)
            context.record("per-tool-mask-affects-only-own-region", pass, {{"maximumError", ns::Value(worst)}});
    }
    {
        const ns::Value off = ns::replacingValue(rectangle, {"enabled"}, ns::Value(false));
        const HalfReadback frame = frames.fullRender(run, "mask-eye-disabled-render", active, baseMaskDocument("hsl", off));
        // A disabled mask means the tool acts on the whole frame, as if it had no mask. The
        // comparison is exact, with no tolerance.
        context.record("disabled-mask-restores-unmasked-tool", sameImage(activeReference, frame),
                       measure(difference(activeReference, frame)));
    }
    // Four frame widths around the same centre reach well beyond every edge, so each pixel is
    // fully covered.
    QXMaskParameters whole = half;
    whole.width = 4;
    whole.height = 4;
    ns::Value covering = withMaskParameters(ns::replacingValue(rectangle, {"enabled"}, ns::Value(true)), whole);
    {
        const HalfReadback frame =
            frames.fullRender(run, "all-one-mask-render", active, baseMaskDocument("hsl", covering));
        const Difference d = difference(activeReference, frame);
        context.record("all-one-mask-preserves-native-operation", d.nonfiniteComponents == 0 && d.maxAbsoluteError < 0.001,
                       measure(d));
    }
    // Strength multiplies the coverage last, so 0 removes the tool everywhere even though the
    // shape covers the frame. This is the opposite of a disabled mask, which leaves the tool on
    // everywhere.
    QXMaskParameters none0 = whole;
    none0.strength = 0;
    const ns::Value zero = withMaskParameters(covering, none0);
    {
        const HalfReadback frame = frames.fullRender(run, "all-zero-mask-render", active, baseMaskDocument("hsl", zero));
        const Difference d = difference(bypassReference, frame);
        if (kToolMasksConfinementInRun)
            context.record("all-zero-mask-bypasses-only-own-tool",
                           d.nonfiniteComponents == 0 && d.maxAbsoluteError < 0.003, measure(d));
    }
    {
        // A .cube table maps colour to colour and has no notion of position. The export must be
        // refused because a spatial mask is present, even one with zero strength, and must leave
        // no file behind.
        const std::string path = ns::appendPathComponent(context.runtimePath(), "masked-export-must-not-exist.cube");
        qx::Error error;
        const bool exported =
            frames.renderer->exportLUT(path, active, none, ns::Value::data(ns::Bytes()), baseMaskDocument("hsl", zero), &error);
        context.record("cube-export-refuses-spatial-mask-with-clear-error",
                       !exported && !error.localizedDescription.empty() && !ns::fileExists(path),
                       {{"error", ns::Value(errorText(error))}});
    }
    {
        // Starts again from the defaults, so the hue shift of the HSL checks plays no part and the
        // references differ only in the primary section.
        QXUniforms full = frames.defaults;
        full.cm.exposure = 0.6f;
        QXUniforms primaryOff = full;
        primaryOff.primarySectionEnabled = 0;
        const HalfReadback fullReference = frames.render(run, full, none, "primary-mask-full-reference");
        const HalfReadback primaryBypass = frames.render(run, primaryOff, none, "primary-mask-bypass-reference");
        // The same rectangle now hangs on the primary tool, so the region test can be reused with
        // the exposure change inside and the bypass outside.
        const HalfReadback frame =
            frames.fullRender(run, "primary-cst-mask-render", full, baseMaskDocument("primary", rectangle));
        double worst = 0;
        const bool pass = regionMatches(frame, fullReference, primaryBypass, 0.003, &worst);
        if (kToolMasksConfinementInRun)
            context.record("primary-mask-blends-cst-only-in-selected-region", pass,
                           {{"maximumError", ns::Value(worst)}});
    }
    // The renders above take their documents as arguments, but the tool document checks write
    // layers to a host fixture of this type, so it is left with an empty document.
    QXWriteTools(&context.fixture<fx::testing::QXDiagnosticManager>(), emptyToolDocument(), ns::Time::zero());
}

}  // namespace qx::diagnostics
