// SPDX-License-Identifier: Apache-2.0
// Self-test checks of the software GPU the renderer runs on: the device and the
// shared-memory tiles the suite renders with, the fixture every render check shares
// (base pattern, main renderer, default output), the black-and-white mix and the
// section switches of black-and-white and the spider warp, and half-float
// conversion, whose bits every frame passes through.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "effect/QXSpiderMesh.h"
#include "effect/QXUniforms.h"
#include "metal/MTLDevice.h"
#include "metal/MTLHalf.h"
#include "renderer/QXRenderer.h"
#include "selftest/QXDiagnosticGPU.h"
#include "selftest/QXDiagnosticRun.h"
#include "selftest/QXFrameCompare.h"

namespace qx::diagnostics {

namespace {

// IEEE 754 binary16 encodings, as published for the format, including the two
// ties that round-to-nearest-even must resolve toward the even neighbour.
struct HalfCase {
    float value;
    std::uint16_t bits;
};
constexpr HalfCase kHalfCases[] = {
    {0.0f, 0x0000},
    {-0.0f, 0x8000},
    {1.0f, 0x3C00},
    {-2.0f, 0xC000},
    {0.1328125f, 0x3040},
    {0.333251953125f, 0x3555},
    {65504.0f, 0x7BFF},        // largest finite half
    {65520.0f, 0x7C00},        // halfway past it: rounds to infinity
    {5.9604644775390625e-8f, 0x0001},  // smallest subnormal, 2^-24
    {6.103515625e-5f, 0x0400},         // smallest normal, 2^-14
    {2049.0f, 0x6800},         // tie between 2048 and 2050: even mantissa, 2048
    {2051.0f, 0x6802},         // tie between 2050 and 2052: even mantissa, 2052
    {std::numeric_limits<float>::infinity(), 0x7C00},
    {-std::numeric_limits<float>::infinity(), 0xFC00},
};

float value(const HalfReadback& frame, std::size_t i) { return mtl::floatFromHalf(frame[i]); }

struct SpiderFrame {
    bool rendered = false;
    std::string error;
    HalfReadback pixels;
};

SpiderFrame renderSpider(QXDiagnosticGPU& gpu, QXUniforms uniforms, const qx::SpiderMesh& mesh) {
    qx::Error error;
    SpiderFrame frame;
    frame.rendered = gpu.renderer->renderSource(*gpu.source, *gpu.destination, uniforms, ns::Value(ns::Dictionary{}),
                                                ns::Value::data(qx::meshData(mesh)), ns::Value(), &error);
    if (!frame.rendered)
        frame.error = error.localizedDescription.empty() ? kNoErrorDescription : error.localizedDescription;
    frame.pixels = read(*gpu.destination, *gpu.device);
    return frame;
}

bool identical(const Difference& d) { return d.maxAbsoluteError == 0.0 && d.nonfiniteComponents == 0; }

void checkBlackWhite(Context& context, QXDiagnosticGPU& gpu) {
    const ns::Value noPaths(ns::Dictionary{});
    auto renderMix = [&](float mix, bool section, const char* name) {
        QXUniforms u = gpu.uniforms;
        u.cm.blackWhiteMix = mix;
        if (!section) u.blackWhiteSectionEnabled = 0;
        return render(context.run(), *gpu.renderer, *gpu.source, *gpu.destination, *gpu.device, u, noPaths, name);
    };
    const HalfReadback& d = gpu.defaultOutput;
    const HalfReadback full = renderMix(1.0f, true, "blackwhite-full-render");
    const Difference fullDifference = difference(d, full);
    context.record("blackwhite-mix-100-affects-frame",
                   fullDifference.changedComponents > 100 && fullDifference.nonfiniteComponents == 0,
                   measure(fullDifference));

    const HalfReadback halfMix = renderMix(0.5f, true, "blackwhite-half-render");
    bool continuous = halfMix.size() == d.size() && full.size() == d.size();
    for (std::size_t i = 0; continuous && i < d.size(); ++i) {
        const float midpoint = 0.5f * (value(d, i) + value(full, i));
        continuous = std::fabs(value(halfMix, i) - midpoint) < 0.001f;
    }
    context.record("blackwhite-half-mix-is-continuous", continuous, measure(difference(d, halfMix)));

    const Difference eyeOff = difference(d, renderMix(0.5f, false, "blackwhite-eye-off-render"));
    context.record("blackwhite-eye-bypasses-retained-mix", identical(eyeOff), measure(eyeOff));
}

void checkSpider(Context& context, QXDiagnosticGPU& gpu) {
    const HalfReadback& d = gpu.defaultOutput;
    for (const int hues : {6, 12, 24}) {
        for (const int saturation : {6, 8, 24}) {
            qx::SpiderSelection node2;
            node2.set(2);
            const qx::SpiderMesh mesh = qx::moveMesh(qx::neutralMesh(hues, saturation), node2, -0.035, 0.04);
            QXUniforms off = gpu.uniforms;
            off.spiderSectionEnabled = 0;
            const SpiderFrame bypassed = renderSpider(gpu, off, mesh);
            const Difference eye = difference(d, bypassed.pixels);
            char name[64];
            std::snprintf(name, sizeof name, "spider-eye-retains-but-bypasses-%d-%d", hues, saturation);
            ns::Dictionary details = measure(eye);
            details["error"] = ns::Value(bypassed.rendered ? std::string(kNoErrorDescription) : bypassed.error);
            context.record(name, bypassed.rendered && identical(eye), std::move(details));
        }
    }
}

}  // namespace

void QXDiagnosticsMetal(Context& context) {
    QXDiagnosticGPU& gpu = context.fixture<QXDiagnosticGPU>();
    gpu.device = mtl::CreateSystemDefaultDevice();
    context.need("metal-device", gpu.device != nullptr);
    context.setGPUName(gpu.device->name());
    QXDefaultUniforms(&gpu.uniforms);
    gpu.uniforms.skinFaceOnly = 0;

    gpu.source = fx::testing::QXDiagnosticTile::create(gpu.device, QXDiagnosticGPU::kWidth, QXDiagnosticGPU::kHeight);
    gpu.destination =
        fx::testing::QXDiagnosticTile::create(gpu.device, QXDiagnosticGPU::kWidth, QXDiagnosticGPU::kHeight);
    context.need("real-iosurface-image-tiles",
                 gpu.source && gpu.destination && gpu.source->ioSurface() && gpu.destination->ioSurface());
    gpu.pattern = diagnosticBasePattern();
    uploadPixels(*gpu.source, gpu.pattern);
    gpu.uniforms.cm.inputTransfer = 1002;
    gpu.uniforms.cm.inputGamut = 22;
    gpu.uniforms.cm.toneMapping = 0;
    gpu.renderer = std::make_shared<QXRenderer>();
    gpu.defaultOutput = render(context.run(), *gpu.renderer, *gpu.source, *gpu.destination, *gpu.device,
                               gpu.uniforms, ns::Value(ns::Dictionary{}), "renderer-default-pass");
    checkBlackWhite(context, gpu);
    checkSpider(context, gpu);

    {
        long long mismatches = 0;
        long long firstValueBits = -1;
        for (const HalfCase& c : kHalfCases) {
            if (mtl::halfFromFloat(c.value) != c.bits) {
                ++mismatches;
                if (firstValueBits < 0) firstValueBits = c.bits;
            }
        }
        context.record("half-float-published-encodings", mismatches == 0,
                       {{"mismatches", ns::Value(mismatches)}, {"firstExpectedBits", ns::Value(firstValueBits)}});
    }

    {
        // Every half survives half → float → half unchanged (NaNs stay NaN and quiet),
        // and the bulk path the kernels use gives the bits of the scalar path.
        std::vector<std::uint16_t> halves(65536);
        for (std::size_t i = 0; i < halves.size(); ++i) halves[i] = static_cast<std::uint16_t>(i);
        std::vector<float> floats(halves.size());
        mtl::convertHalfToFloat(halves.data(), floats.data(), halves.size());
        std::vector<std::uint16_t> back(halves.size());
        mtl::convertFloatToHalf(floats.data(), back.data(), floats.size());
        long long changed = 0;
        long long scalarDisagreements = 0;
        for (std::size_t i = 0; i < halves.size(); ++i) {
            const bool isNaN = (halves[i] & 0x7C00) == 0x7C00 && (halves[i] & 0x03FF) != 0;
            if (isNaN ? !std::isnan(floats[i]) || (back[i] & 0x7E00) != 0x7E00 : back[i] != halves[i]) ++changed;
            if (mtl::halfFromFloat(floats[i]) != back[i]) ++scalarDisagreements;
        }
        context.record("half-float-round-trip-every-pattern", changed == 0 && scalarDisagreements == 0,
                       {{"changed", ns::Value(changed)}, {"bulkScalarDisagreements", ns::Value(scalarDisagreements)}});
    }
}

}  // namespace qx::diagnostics
