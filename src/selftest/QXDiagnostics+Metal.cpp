// SPDX-License-Identifier: Apache-2.0
// Self-test checks of the software GPU the renderer runs on: the device and the
// shared-memory tiles the suite renders with, the fixture every render check shares
// (base pattern, main renderer, default output), a neutral grade that keeps
// premultiplied transparency, the primary colour-space transform against a CPU
// statement written from the published curves and matrices, the black-and-white mix and the spider warp against CPU
// references, and half-float conversion, whose bits every frame passes through.
#include <algorithm>
#include <array>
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
#include "renderer/QXCMRender.h"
#include "renderer/QXRenderer.h"
#include "selftest/QXCSTReference.h"
#include "selftest/QXDiagnosticFrames.h"
#include "selftest/QXDiagnosticGPU.h"
#include "selftest/QXDiagnosticRun.h"
#include "selftest/QXFrameCompare.h"
#include "selftest/QXSpiderReference.h"

namespace qx::diagnostics {

namespace {

// IEEE 754 binary16 encodings, as published for the format, including the two
// ties that round-to-nearest-even must resolve toward the even neighbour.
struct HalfCase {
    float value;
    std::uint16_t bits;
};
// Compared as bits, so the two zeros count as different values. As an example, 0x3040 has exponent
// field 12 and mantissa 64, which is (1 + 64/1024) * 2^-3 = 0.1328125.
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

// Input transfer, input gamut and working transfer of the colour-space cases.
struct CSTCase {
    int inputTransfer, inputGamut, workingTransfer;
};
// The first seventeen rows vary the input side with the working transfer held at 10; the last four
// hold the input and vary the working transfer. A row's position becomes the case number in the
// recorded names and also picks the balance angle, so inserting a row changes the cases after it.
constexpr CSTCase kCSTCases[] = {
    {28, 27, 10}, {2, 23, 10},  {4, 4, 10},   {5, 5, 10},   {6, 6, 10},   {8, 7, 10},   {9, 7, 10},
    {11, 10, 10}, {12, 28, 10}, {15, 23, 10}, {16, 17, 10}, {21, 23, 10}, {22, 21, 10}, {25, 24, 10},
    {27, 25, 10}, {30, 23, 10}, {29, 23, 10}, {28, 27, 1},  {28, 27, 20}, {28, 27, 30}, {28, 27, 1002},
};

// Rounds to the nearest half and widens again, to reproduce the precision lost when an
// intermediate result is stored as a half.
float half(float v) { return mtl::floatFromHalf(mtl::halfFromFloat(v)); }
// The index counts components, not pixels: channel c of pixel p is at p * 4 + c.
float value(const HalfReadback& frame, std::size_t i) { return mtl::floatFromHalf(frame[i]); }

// The straight colour of a premultiplied pixel as the GPU stores it: each channel
// divided by alpha in half precision, 0 where alpha is 0.
std::array<float, 3> unpremultiplied(const HalfReadback& frame, std::size_t pixel) {
    const float a = value(frame, pixel * 4 + 3);
    std::array<float, 3> colour{};
    // For example, a stored 0.25 with alpha 0.5 gives 0.5. The test on alpha avoids dividing by
    // zero and leaves the colour at its initial 0.
    if (a > 0.0f)
        for (int c = 0; c < 3; ++c) colour[c] = half(value(frame, pixel * 4 + c) / a);
    return colour;
}

// The colour-space transform and grade of `uniforms` applied by the CPU statement
// written from the published curves and matrices (QXCSTReference, which shares no
// code with the kernels) to straight colour, as a read-back of the tile.
HalfReadback cstReference(const HalfReadback& source, const QXUniforms& uniforms) {
    QXCMRenderBlock block = QXCMRender(uniforms.cm);
    // The pass applies the input transform only while its section is on.
    block.flags = (block.flags & ~QXCMRenderInputEnabled) |
                  (uniforms.inputSectionEnabled > 0.5f ? QXCMRenderInputEnabled : 0u);
    HalfReadback out(source.size());
    for (std::size_t p = 0; p < source.size() / 4; ++p) {
        const float a = value(source, p * 4 + 3);
        const std::array<float, 3> straight = unpremultiplied(source, p);
        const qx::reference::RGB graded =
            qx::reference::colourManagementPrePass(block, uniforms.cm.mix, {straight[0], straight[1], straight[2]});
        for (int c = 0; c < 3; ++c) {
            // Two roundings take place, one on the straight colour here and one after the
            // multiplication by alpha below. Leaving out the first could move the result by a step
            // of half precision.
            const float decoded = half(float(graded[std::size_t(c)]));
            out[p * 4 + c] = mtl::halfFromFloat(a > 0.0f ? decoded * a : 0.0f);
        }
        // Alpha is copied as bits, since the grade applies to colour alone.
        out[p * 4 + 3] = source[p * 4 + 3];
    }
    return out;
}

// The spider warp of the CPU model over a premultiplied read-back.
HalfReadback spiderReference(const HalfReadback& source, const qx::SpiderMesh& mesh) {
    // Computed once per mesh and then shared by all pixels.
    const std::vector<float> table = spiderDisplacements(mesh);
    HalfReadback out(source.size());
    for (std::size_t p = 0; p < source.size() / 4; ++p) {
        const float a = value(source, p * 4 + 3);
        const std::array<float, 3> warped = qxVariableSpider(unpremultiplied(source, p), mesh.hues, mesh.rings, table);
        for (int c = 0; c < 3; ++c) {
            // A value that is not finite becomes 0, and the rest is held to the largest finite
            // half. Without the clamp, half() would turn anything from 65520 upward into infinity.
            const float held = std::isfinite(warped[c]) ? std::clamp(warped[c], -65504.0f, 65504.0f) : 0.0f;
            out[p * 4 + c] = mtl::halfFromFloat(a > 0.0f ? half(held) * a : 0.0f);
        }
        out[p * 4 + 3] = source[p * 4 + 3];
    }
    return out;
}

// Holds the outcome of one attempt. The pixels are filled in even after a failed render, so a
// reader has to look at the rendered flag before trusting them.
struct SpiderFrame {
    bool rendered = false;
    std::string error;
    HalfReadback pixels;
};

// Takes the mesh as serialised data next to the uniforms. A failure is returned as text instead of
// being recorded here, so the caller can report it under its own check name.
SpiderFrame renderSpider(QXDiagnosticGPU& gpu, QXUniforms uniforms, const qx::SpiderMesh& mesh) {
    qx::Error error;
    SpiderFrame frame;
    frame.rendered = gpu.renderer->renderSource(*gpu.source, *gpu.destination, uniforms, ns::Value(ns::Dictionary{}),
                                                ns::Value::data(qx::meshData(mesh)), ns::Value(), &error);
    if (!frame.rendered) frame.error = errorText(error);
    // Read without regard to the render's success; after a failure the tile may still hold an
    // earlier image.
    frame.pixels = read(*gpu.destination, *gpu.device);
    return frame;
}

// Renders each row of the case table and compares it with the CPU statement, component by
// component. It expects gpu.source to hold gpu.pattern, because the reference is computed from the
// pattern and not from the tile.
void checkColourSpaceCases(Context& context, QXDiagnosticGPU& gpu) {
    const ns::Value noPaths(ns::Dictionary{});
    for (unsigned n = 0; n < std::size(kCSTCases); ++n) {
        char name[64];
        QXUniforms u = gpu.uniforms;
        QXUniforms defaults{};
        QXDefaultUniforms(&defaults);
        // The shared uniforms carry the input settings of the default pass, so the colour block
        // restarts from the defaults; all other settings are kept.
        u.cm = defaults.cm;
        u.cm.configured = 1;
        u.cm.inputTransfer = static_cast<float>(kCSTCases[n].inputTransfer);
        u.cm.inputGamut = static_cast<float>(kCSTCases[n].inputGamut);
        u.cm.workingTransfer = static_cast<float>(kCSTCases[n].workingTransfer);
        u.cm.toneMapping = 1;
        u.cm.exposure = 0.35f;
        // Steps through the four quadrants, a little off each axis: case 5 gives 1 * 90 + 0.12 =
        // 90.12 degrees.
        u.cm.balanceAngle = static_cast<float>(n % 4) * 90.0f + 0.12f;
        u.cm.balanceStrength = 0.03f;
        u.cm.saturation = 1.1f;
        u.cm.contrast = 0.15f;
        // The buffer is used again for the check name once the render has returned.
        std::snprintf(name, sizeof name, "cst-case-%02u-render", n);
        const HalfReadback production = render(context.run(), *gpu.renderer, *gpu.source, *gpu.destination,
                                               *gpu.device, u, noPaths, name);
        const HalfReadback reference = cstReference(gpu.pattern, u);

        bool pass = reference.size() == production.size();
        bool nonfinite = false;
        double maximumError = 0.0, referenceValue = 0.0, actualValue = 0.0;
        // Because pass is part of the condition, the loop ends at the first component out of
        // tolerance. The reported maximum then covers the components up to that one, not the whole
        // frame.
        for (std::size_t i = 0; pass && i < reference.size(); ++i) {
            const double r = value(reference, i), c = value(production, i);
            // Tested before the tolerance, since an error of NaN compares false with any limit and
            // would slip through as a match.
            if (!std::isfinite(r) || !std::isfinite(c)) {
                nonfinite = true;
                pass = false;
                referenceValue = r;
                actualValue = c;
                break;
            }
            const double error = std::fabs(r - c);
            maximumError = std::max(maximumError, error);
            // Both sides see the same half-float input and round once to half:
            // a step or two of half precision apart at most.
            if (error > 0.0002 + 0.001 * std::fabs(r)) {
                // At a reference of 1 the limit is 0.0012, a little more than the half-precision
                // step of 1/1024 just above 1; near 0 it comes down to 0.0002. The offending pair
                // is kept for the report.
                pass = false;
                referenceValue = r;
                actualValue = c;
            }
        }
        // Rebuilt only to report which curves and gamut the uniforms resolved to.
        const QXCMRenderBlock block = QXCMRender(u.cm);
        std::snprintf(name, sizeof name, "cst-case-%02u-independent-pixels", n);
        context.record(name, pass,
                       {{"inputCurve", ns::Value(static_cast<long long>(block.input.sourceTransfer))},
                        {"inputGamut", ns::Value(static_cast<long long>(block.input.sourceGamut))},
                        {"workingCurve", ns::Value(static_cast<long long>(block.input.targetTransfer))},
                        {"maximumError", ns::Value(maximumError)},
                        {"referenceValue", ns::Value(referenceValue)},
                        {"actualValue", ns::Value(actualValue)},
                        {"nonfinite", ns::Value(static_cast<long long>(nonfinite ? 1 : 0))},
                        {"components", ns::Value(static_cast<unsigned long long>(production.size()))}});
    }
}

// Compares a full, a half and a switched-off mix with the default output, which therefore has to
// be rendered beforehand.
void checkBlackWhite(Context& context, QXDiagnosticGPU& gpu) {
    const ns::Value noPaths(ns::Dictionary{});
    auto renderMix = [&](float mix, bool section, const char* name) {
        // Each call starts from a fresh copy, so neither the mix nor the disabled section carries
        // over to the next render.
        QXUniforms u = gpu.uniforms;
        u.cm.blackWhiteMix = mix;
        if (!section) u.blackWhiteSectionEnabled = 0;
        return render(context.run(), *gpu.renderer, *gpu.source, *gpu.destination, *gpu.device, u, noPaths, name);
    };
    const HalfReadback& d = gpu.defaultOutput;
    const HalfReadback full = renderMix(1.0f, true, "blackwhite-full-render");
    // A minimum of changed components guards against a mix that is accepted but has no effect,
    // which the midpoint test alone would let pass.
    const Difference fullDifference = difference(d, full);
    context.record("blackwhite-mix-100-affects-frame",
                   fullDifference.changedComponents > 100 && fullDifference.nonfiniteComponents == 0,
                   measure(fullDifference));

    const HalfReadback halfMix = renderMix(0.5f, true, "blackwhite-half-render");
    bool continuous = halfMix.size() == d.size() && full.size() == d.size();
    for (std::size_t i = 0; continuous && i < d.size(); ++i) {
        // The half mix must lie midway between the default and the full result: 0.2 and 0.6 call
        // for 0.4, within 0.001.
        const float midpoint = 0.5f * (value(d, i) + value(full, i));
        // A NaN fails this comparison, so no separate finiteness test is needed. The first miss
        // ends the loop.
        continuous = std::fabs(value(halfMix, i) - midpoint) < 0.001f;
    }
    context.record("blackwhite-half-mix-is-continuous", continuous, measure(difference(d, halfMix)));

    // The mix stays at 0.5 while its section is off, so matching the default output shows that the
    // switch wins over the stored value.
    const Difference eyeOff = difference(d, renderMix(0.5f, false, "blackwhite-eye-off-render"));
    context.record("blackwhite-eye-bypasses-retained-mix", identical(eyeOff), measure(eyeOff));
}

// Covers nine mesh sizes, three hue counts by three saturation counts, each with a parity check
// and a bypass check.
void checkSpider(Context& context, QXDiagnosticGPU& gpu) {
    const HalfReadback& d = gpu.defaultOutput;
    for (const int hues : {6, 12, 24}) {
        for (const int saturation : {6, 8, 24}) {
            qx::SpiderSelection node2;
            node2.set(2);
            // One node of an otherwise neutral mesh is moved, so the warp has something to show
            // while the rest of the mesh keeps its neutral positions.
            const qx::SpiderMesh mesh = qx::moveMesh(qx::neutralMesh(hues, saturation), node2, -0.035, 0.04);
            const SpiderFrame frame = renderSpider(gpu, gpu.uniforms, mesh);
            // Computed from the pattern, not from the default output. This works because the
            // default pass is neutral, which the caller checks separately to within 0.001.
            const HalfReadback reference = spiderReference(gpu.pattern, mesh);

            bool pass = frame.rendered && frame.pixels.size() == reference.size() && d.size() == reference.size();
            double maximumError = 0.0;
            long long affected = 0;
            for (std::size_t i = 0; pass && i < reference.size(); ++i) {
                // Index 3 of each pixel is alpha, which the warp model copies unchanged.
                if (i % 4 == 3) continue;
                const double g = value(frame.pixels, i);
                if (!std::isfinite(g)) {
                    pass = false;
                    break;
                }
                maximumError = std::max(maximumError, std::fabs(value(reference, i) - g));
                // Counts components that differ from the unwarped output. Parity alone could pass
                // if the warp did nothing on either side, so at least one has to move.
                if (std::fabs(g - value(d, i)) > 0.001) ++affected;
            }
            pass = pass && maximumError < 0.003 && affected > 0;
            char name[64];
            std::snprintf(name, sizeof name, "spider-production-cpu-parity-%d-%d", hues, saturation);
            context.record(name, pass,
                           {{"maximumError", ns::Value(maximumError)},
                            {"affectedComponents", ns::Value(affected)},
                            {"error", ns::Value(frame.rendered ? std::string(kNoErrorDescription) : frame.error)}});

            QXUniforms off = gpu.uniforms;
            // The mesh is still handed over and only the section flag changes, so the output has
            // to fall back to the default.
            off.spiderSectionEnabled = 0;
            const SpiderFrame bypassed = renderSpider(gpu, off, mesh);
            const Difference eye = difference(d, bypassed.pixels);
            std::snprintf(name, sizeof name, "spider-eye-retains-but-bypasses-%d-%d", hues, saturation);
            ns::Dictionary details = measure(eye);
            details["error"] = ns::Value(bypassed.rendered ? std::string(kNoErrorDescription) : bypassed.error);
            // A matching image is not enough, since the pixels of a failed render prove nothing.
            context.record(name, bypassed.rendered && identical(eye), std::move(details));
        }
    }
}

}  // namespace

// Fills the fixture step by step, each step needing the one before: device, tiles, pattern,
// renderer, then the default output. The colour, black-and-white and spider checks read all of
// these, so they come after.
void QXDiagnosticsMetal(Context& context) {
    QXDiagnosticGPU& gpu = context.fixture<QXDiagnosticGPU>();
    gpu.device = mtl::CreateSystemDefaultDevice();
    {
        Comparisons compared;
        const bool held = compared.differ("gpu.device != nullptr", gpu.device, nullptr);
        // Placed before the first use of the device, which the next statement dereferences.
        context.need("metal-device", held, compared.details());
    }
    context.setGPUName(gpu.device->name());
    QXDefaultUniforms(&gpu.uniforms);
    // Set on the shared uniforms, so the copies made by the later checks inherit it.
    gpu.uniforms.skinFaceOnly = 0;

    gpu.source = fx::testing::QXDiagnosticTile::create(gpu.device, QXDiagnosticGPU::kWidth, QXDiagnosticGPU::kHeight);
    gpu.destination =
        fx::testing::QXDiagnosticTile::create(gpu.device, QXDiagnosticGPU::kWidth, QXDiagnosticGPU::kHeight);
    {
        Comparisons compared;
        // The tiles are tested before their surfaces, and the short circuit keeps a missing tile
        // from being dereferenced.
        const bool held = compared.holds("gpu.source", gpu.source) &&
                          compared.holds("gpu.destination", gpu.destination) &&
                          compared.holds("gpu.source->ioSurface()", gpu.source->ioSurface()) &&
                          compared.holds("gpu.destination->ioSurface()", gpu.destination->ioSurface());
        context.need("real-iosurface-image-tiles", held, compared.details());
    }
    gpu.pattern = diagnosticBasePattern();
    // Uploaded once for all the checks below, which draw from this tile and compute their
    // references from gpu.pattern; the two must stay the same image.
    upload(*gpu.source, gpu.pattern);
    // Together these settings have to make the default pass leave the pattern unchanged, as the
    // neutral check below demands.
    gpu.uniforms.cm.inputTransfer = 1002;
    gpu.uniforms.cm.inputGamut = 22;
    gpu.uniforms.cm.toneMapping = 0;
    gpu.renderer = std::make_shared<QXRenderer>();
    // Serves as the baseline for the black-and-white and spider checks, so a change to the
    // uniforms above shifts what those compare against.
    gpu.defaultOutput = render(context.run(), *gpu.renderer, *gpu.source, *gpu.destination, *gpu.device,
                               gpu.uniforms, ns::Value(ns::Dictionary{}), "renderer-default-pass");
    {
        const Difference neutral = difference(gpu.pattern, gpu.defaultOutput);
        context.record("transparent-premultiplied-neutral",
                       neutral.maxAbsoluteError <= 0.001 && neutral.nonfiniteComponents == 0, measure(neutral));
    }
    checkColourSpaceCases(context, gpu);
    checkBlackWhite(context, gpu);
    checkSpider(context, gpu);

    {
        long long mismatches = 0;
        // -1 stands for no mismatch; it cannot be confused with an encoding, since those run from
        // 0 to 65535.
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
        // The index itself is the bit pattern, so 65536 entries cover all halves, with both zeros,
        // the subnormals, the infinities and the NaNs.
        for (std::size_t i = 0; i < halves.size(); ++i) halves[i] = static_cast<std::uint16_t>(i);
        std::vector<float> floats(halves.size());
        mtl::convertHalfToFloat(halves.data(), floats.data(), halves.size());
        std::vector<std::uint16_t> back(halves.size());
        mtl::convertFloatToHalf(floats.data(), back.data(), floats.size());
        long long changed = 0;
        long long scalarDisagreements = 0;
        for (std::size_t i = 0; i < halves.size(); ++i) {
            // An exponent of all ones is a NaN only with a non-zero mantissa: 0x7C00 is infinity,
            // 0x7C01 a NaN.
            const bool isNaN = (halves[i] & 0x7C00) == 0x7C00 && (halves[i] & 0x03FF) != 0;
            // For a NaN only the exponent and the top mantissa bit must be set on return, so
            // 0x7C01 may come back as 0x7E01. Any other pattern has to return bit for bit,
            // including the sign of zero.
            if (isNaN ? !std::isnan(floats[i]) || (back[i] & 0x7E00) != 0x7E00 : back[i] != halves[i]) ++changed;
            // Compares the two paths on the same floats, NaNs included, so they must also agree on
            // the payload bits that the round trip leaves open.
            if (mtl::halfFromFloat(floats[i]) != back[i]) ++scalarDisagreements;
        }
        context.record("half-float-round-trip-every-pattern", changed == 0 && scalarDisagreements == 0,
                       {{"changed", ns::Value(changed)}, {"bulkScalarDisagreements", ns::Value(scalarDisagreements)}});
    }
}

}  // namespace qx::diagnostics
