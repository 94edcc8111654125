// SPDX-License-Identifier: Apache-2.0
// Self-test checks of the renderer's own passes on the shared GPU fixture: the
// primary master switch, the alpha contract, the analysis preview and the automatic
// grade, the LUT browser's preview and its row order, preview invalidation, the
// exported cube against the render and the spider model; then the colour-table
// stages on real frames, section bypasses that restore the default output bit for
// bit, the seventeen camera input profiles and the analysis preview that follows the
// selected profile.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "colormanagement/QXCMReference.h"
#include "effect/QXAutoGrade.h"
#include "effect/QXSpiderMesh.h"
#include "foundation/NSFileManager.h"
#include "metal/MTLHalf.h"
#include "renderer/QXRenderer.h"
#include "selftest/QXDiagnosticFrames.h"
#include "selftest/QXDiagnosticGPU.h"
#include "selftest/QXDiagnosticRun.h"
#include "selftest/QXFrameCompare.h"
#include "selftest/QXSpiderReference.h"

namespace qx::diagnostics {

namespace {

// Byte offset of the bottom preview row. Rows run from 0 to 179, so this addresses its leftmost
// pixel.
constexpr std::size_t kRow179 = 179 * QXPreviewRowBytes;

// Opaque rows 0-23 red above blue, rows 24-47 blue above red, green a ramp along
// the row; with `reversed` the same rows in the opposite order.
HalfReadback twoBandPattern(bool reversed) {
    // Dimensions come from the fixture, since the readback must fill its source texture exactly,
    // with four half components per pixel.
    constexpr std::size_t width = QXDiagnosticGPU::kWidth, height = QXDiagnosticGPU::kHeight;
    HalfReadback pixels(width * height * 4);
    for (std::size_t i = 0; i < height; ++i) {
        // Only the band choice uses the mirrored index. With 48 rows and reversed set, row 0 takes
        // band 47 and becomes blue above red, while row 47 takes band 0.
        const std::size_t band = reversed ? height - 1 - i : i;
        for (std::size_t j = 0; j < width; ++j) {
            std::uint16_t* p = &pixels[(i * width + j) * 4];
            // Components are raw half-float bits: red is about 0.8 in the first band and 0.03 in
            // the second, against blue at about 0.02 and 0.7. The wide gaps keep the red/blue
            // order easy to tell after scaling down to the preview.
            p[0] = band < 24 ? 0x3A66 : 0x27AE;
            // Green rises from 0.04 at the left to 0.14 at column 63, which makes the columns of a
            // row differ.
            p[1] = mtl::halfFromFloat(0.04f + 0.1f * static_cast<float>(j) / 63.0f);
            p[2] = band < 24 ? 0x251F : 0x399A;
            p[3] = 0x3C00;
        }
    }
    return pixels;
}

// The offset counts bytes, not components, and is not range-checked, so callers confirm the
// preview's size or contents first. Copying the bytes avoids an aliased or misaligned float read.
float previewFloat(const ns::Bytes& preview, std::size_t byte) {
    float v = 0;
    std::memcpy(&v, preview.data() + byte, sizeof v);
    return v;
}
// Red above blue in the pixel starting at `byte`.
bool redAboveBlue(const ns::Bytes& p, std::size_t byte) { return previewFloat(p, byte) > previewFloat(p, byte + 8); }
// A pixel is four 32-bit floats, so blue lies 8 bytes after red. This is not the negation of
// redAboveBlue: equal or NaN components make both false, so a flat or broken preview satisfies
// neither.
bool blueAboveRed(const ns::Bytes& p, std::size_t byte) { return previewFloat(p, byte + 8) > previewFloat(p, byte); }

// An empty buffer counts as finite, so the size has to be tested separately.
bool allFinite(const ns::Bytes& preview) {
    for (std::size_t i = 0; i + 4 <= preview.size(); i += 4)
        if (!std::isfinite(previewFloat(preview, i))) return false;
    return true;
}

// A read failure turns into empty text. The cube checks still catch it, because they demand an
// exact count of numbers.
std::string readText(const std::string& path) {
    qx::Error ignored;
    return ns::readTextFile(path, &ignored).value_or(std::string());
}

// The threshold means a handful of differing components is not taken as an effect: 100 fails, 101
// passes. Non-finite output fails however much of the frame changed.
bool changedFrame(const Difference& d) { return d.changedComponents > 100 && d.nonfiniteComponents == 0; }

// The primary master, alpha, previews and exported cubes. Returns the main
// renderer's analysis preview as check 3 took it.
QXPreviewData primaryAndPreviews(Context& context, QXDiagnosticGPU& gpu) {
    const ns::Value noPaths(ns::Dictionary{});
    // Renders whatever gpu.source holds at the time of the call, so results compare with
    // gpu.defaultOutput only while the fixture pattern is uploaded.
    auto renderMain = [&](const QXUniforms& u, const std::string& name) {
        return render(context.run(), *gpu.renderer, *gpu.source, *gpu.destination, *gpu.device, u, noPaths, name);
    };
    // These uniforms are used again for the cube export below, where the exposure has to show up
    // in the exported numbers.
    QXUniforms primary = gpu.uniforms;
    primary.cm.configured = 1;
    primary.cm.exposure = 0.7f;
    {
        const Difference active = difference(gpu.defaultOutput, renderMain(primary, "primary-master-active-render"));
        QXUniforms inactive = primary;
        // Exposure and the configured flag stay set, so only the master switch can account for the
        // frame returning to the default output with zero error.
        inactive.primarySectionEnabled = 0;
        const Difference off = difference(gpu.defaultOutput, renderMain(inactive, "primary-master-inactive-render"));
        context.record("primary-master-controls-complete-cst-pipeline",
                       active.changedComponents > 100 && off.maxAbsoluteError == 0.0 && off.nonfiniteComponents == 0,
                       {{"activeChangedComponents", ns::Value(static_cast<unsigned long long>(active.changedComponents))},
                        {"inactiveMaxAbsoluteError", ns::Value(off.maxAbsoluteError)}});
    }
    {
        // Two rules are tested: alpha passes through unchanged, and a source pixel with zero alpha
        // must come out with zero colour. A size mismatch sets the count up front, which also
        // keeps the loop from indexing a shorter output.
        long long invalid = 0;
        const HalfReadback& source = gpu.pattern;
        const HalfReadback& output = gpu.defaultOutput;
        if (output.size() != source.size()) invalid = static_cast<long long>(source.size());
        // The walk stops after the first bad pixel, so apart from a size mismatch the reported
        // count is at most 4: three colour components and alpha.
        for (std::size_t p = 0; invalid == 0 && p < source.size() / 4; ++p) {
            const std::uint16_t* s = &source[p * 4];
            const std::uint16_t* o = &output[p * 4];
            if (mtl::floatFromHalf(s[3]) == 0.0f)
                for (int c = 0; c < 3; ++c) invalid += mtl::floatFromHalf(o[c]) != 0.0f;
            invalid += mtl::floatFromHalf(o[3]) != mtl::floatFromHalf(s[3]);
        }
        context.record("renderer-alpha-contract", invalid == 0, {{"invalidComponents", ns::Value(invalid)}});
    }
    // Taken here because the last render on this renderer had the primary master off. The later
    // grey render would replace the baseline that colourTables compares against.
    const QXPreviewData mainPreview = gpu.renderer->preview();
    {
        const std::size_t bytes = mainPreview ? mainPreview->size() : 0;
        context.record("renderer-analysis-320x180", bytes == QXPreviewBytes && allFinite(*mainPreview),
                       {{"bytes", ns::Value(static_cast<unsigned long long>(bytes))}});
        // A missing preview leaves the grade as an empty value, which fails the dictionary test
        // below instead of being dereferenced.
        const ns::Value grade = mainPreview ? QXAutoGrade(*mainPreview) : ns::Value();
        context.record("renderer-auto-grade-integration", grade.isDictionary() && grade.count() == 10,
                       grade.isDictionary() ? grade.dictionary() : ns::Dictionary{});
    }

    {
        // A separate renderer keeps these previews apart from the main one's, but the source
        // texture is shared, so its origin and pixels must be put back at the end of the block.
        QXRenderer second;
        qx::Error error;
        upload(*gpu.source, twoBandPattern(false));
        bool ok = second.renderSource(*gpu.source, *gpu.destination, gpu.uniforms, noPaths, ns::Value::data(ns::Bytes()),
                                      ns::Value(), &error);
        // With a top-left origin both previews must match byte for byte. The red top row and blue
        // bottom row also prove that the shared order is the uploaded one, not a flip common to
        // both.
        QXPreviewData analysis = second.preview(), browser = second.lookLUTPreview();
        const std::size_t browserBytes = browser ? browser->size() : 0;
        context.record("look-preview-top-left-is-original-analysis",
                       ok && browserBytes == QXPreviewBytes && analysis && *analysis == *browser &&
                           redAboveBlue(*analysis, 0) && blueAboveRed(*analysis, kRow179),
                       {{"error", ns::Value(ok ? std::string() : errorText(error))},
                        {"bytes", ns::Value(static_cast<unsigned long long>(browserBytes))}});

        // Drops both previews so that those read below cannot be left over from the top-left
        // render.
        second.invalidatePreview();
        gpu.source->setDiagnosticImageOrigin(fx::kImageOriginBottomLeft);
        // The reversed rows put blue first in memory. Read from the bottom left, the picture still
        // has red at the top, so the analysis should start with blue and the browser with red.
        upload(*gpu.source, twoBandPattern(true));
        error = qx::Error();
        ok = second.renderSource(*gpu.source, *gpu.destination, gpu.uniforms, noPaths, ns::Value::data(ns::Bytes()),
                                 ns::Value(), &error);
        analysis = second.preview();
        browser = second.lookLUTPreview();
        // Later tests dereference both previews, so this must come first. When it is false, the
        // short-circuits and the loop condition skip those reads.
        const bool sized = analysis && browser && analysis->size() == QXPreviewBytes && browser->size() == QXPreviewBytes;
        const bool physical = sized && blueAboveRed(*analysis, 0) && redAboveBlue(*analysis, kRow179);
        bool rows = sized && redAboveBlue(*browser, 0) && blueAboveRed(*browser, kRow179);
        // The band tests look at one pixel per edge row; this compares whole rows. Browser row 0
        // must equal analysis row 179, row 1 must equal row 178, and so on. Comparing bytes in
        // column order also rules out a left-right mirror.
        for (std::size_t r = 0; rows && r < QXPreviewHeight; ++r) {
            rows = std::memcmp(browser->data() + r * QXPreviewRowBytes,
                               analysis->data() + (QXPreviewHeight - 1 - r) * QXPreviewRowBytes, QXPreviewRowBytes) == 0;
        }
        const bool pass = ok && physical && rows;
        context.record("look-preview-bottom-left-flips-only-browser-rows", pass,
                       {{"error", ns::Value(ok ? std::string() : errorText(error))},
                        {"analysisKeepsPhysicalRowOrder", ns::Value(pass)},
                        {"all180RowsCompared", ns::Value(pass)}});

        second.invalidatePreview();
        {
            // Both pointers must be null after invalidation. The second comparison is skipped if
            // the first fails, so the details may then hold only one.
            Comparisons compared;
            const bool held = compared.holds("!second.preview()", !second.preview()) &&
                              compared.holds("!second.lookLUTPreview()", !second.lookLUTPreview());
            context.record("preview-invalidation-clears-analysis-and-browser", held, compared.details());
        }
        // Restores the shared source; later checks compare with output rendered from this pattern.
        gpu.source->setDiagnosticImageOrigin(fx::kImageOriginTopLeft);
        upload(*gpu.source, gpu.pattern);
    }

    {
        // The export's domain is sRGB-encoded: its mid-grey row decoded must match a
        // render of linear mid-grey.
        const std::string path = context.runtimePath() + "/cst-export.cube";
        qx::Error error;
        const bool exported = gpu.renderer->exportLUT(path, primary, noPaths, &error);
        // A failed export leaves the list empty, so the count test fails before any element is
        // indexed.
        const std::vector<float> numbers = exported ? cubeNumbers(readText(path)) : std::vector<float>();
        HalfReadback grey(QXDiagnosticGPU::kWidth * QXDiagnosticGPU::kHeight * 4);
        // Fills each colour component with about 0.214, the linear value of sRGB 0.5, and sets
        // alpha to 1. The frame is uniform, so its first pixel can stand for the whole render.
        for (std::size_t i = 0; i < grey.size(); ++i) grey[i] = i % 4 == 3 ? 0x3C00 : 0x32D9;
        upload(*gpu.source, grey);
        const HalfReadback sample = renderMain(primary, "cst-export-production-sample");
        // A 33-point cube has 33 x 33 x 33 = 35937 rows of three numbers, which gives 107811.
        bool pass = exported && numbers.size() == 107811 && sample.size() >= 4;
        for (int c = 0; pass && c < 3; ++c) {
            // The centre row has index 16 on each axis: 16 + 16 x 33 + 16 x 1089 = 17968. Its
            // input is 16/32 = 0.5. The first test below rejects a cube that left grey untouched;
            // the second compares in linear light.
            const float e = numbers[17968 * 3 + c];
            pass = std::fabs(e - 0.5f) > 0.01f &&
                   std::fabs(qxcm::reference::srgbDecode(e) - mtl::floatFromHalf(sample[c])) < 0.002f;
        }
        context.record("cube-export-includes-cst-primary-and-matches-production", pass,
                       {{"error", ns::Value(exported ? std::string(kNoErrorDescription) : errorText(error))},
                        {"triples", ns::Value(static_cast<unsigned long long>(numbers.size() / 3))}});
    }
    {
        // Replaces the grey frame, since the colour-table checks that follow need the fixture
        // pattern.
        upload(*gpu.source, gpu.pattern);
        qx::SpiderMesh mesh = qx::neutralMesh(6, 6);
        // The centre index is included, so it moves by the same offset as the indices before it.
        for (int i = 0; i <= mesh.centre(); ++i) {
            mesh.x[i] += 0.02f;
            mesh.y[i] -= 0.01f;
        }
        const std::string path = context.runtimePath() + "/spider-export.cube";
        qx::Error error;
        const bool exported =
            gpu.renderer->exportLUT(path, gpu.uniforms, noPaths, ns::Value::data(qx::meshData(mesh)), &error);
        const std::vector<float> numbers = exported ? cubeNumbers(readText(path)) : std::vector<float>();
        std::array<float, 3> linear{};
        // Each input sits exactly on the 33-point grid, at steps 16, 8 and 24 of 32, so the cube
        // can be read without interpolation.
        const float input[3] = {0.5f, 0.25f, 0.75f};
        // Decodes sRGB to linear, giving roughly 0.214, 0.051 and 0.523. The power branch is
        // enough because these inputs lie above the curve's linear toe. The trip through half
        // rounds the reference input to half precision.
        for (int c = 0; c < 3; ++c)
            linear[c] = mtl::floatFromHalf(mtl::halfFromFloat(std::pow((input[c] + 0.055f) / 1.055f, 2.4f)));
        const std::array<float, 3> warped = qxVariableSpider(linear, 6, 5, spiderDisplacements(mesh));
        bool pass = numbers.size() == 107811;
        for (int c = 0; pass && c < 3; ++c) {
            // A non-finite model result is expected as 0, and others are limited to 65504, the
            // largest finite half.
            const float reference = std::isfinite(warped[c]) ? std::clamp(warped[c], -65504.0f, 65504.0f) : 0.0f;
            // Red varies fastest in the cube, so the row is 16 + 8 x 33 + 24 x 1089 = 26416. The
            // export is sRGB-encoded and is decoded before comparison with the linear reference.
            pass = std::fabs(qxcm::reference::srgbDecode(numbers[26416 * 3 + c]) - reference) < 0.002f;
        }
        context.record("cube-export-includes-spider-warp", pass,
                       {{"triples", ns::Value(static_cast<unsigned long long>(numbers.size() / 3))},
                        {"error", ns::Value(exported ? std::string(kNoErrorDescription) : errorText(error))}});
    }
    return mainPreview;
}

// Needs the fixture pattern in gpu.source, because its frame checks are measured against
// gpu.defaultOutput. The main preview may be null; that fails the last check rather than being
// read.
void colourTables(Context& context, QXDiagnosticGPU& gpu, const QXPreviewData& mainPreview) {
    const ns::Value noPaths(ns::Dictionary{});
    const BypassBinding bound{context.run(), *gpu.renderer, *gpu.source, *gpu.destination, *gpu.device,
                              gpu.defaultOutput};
    // The flag picks the expectation: true demands a frame identical to the default, false demands
    // a clear and finite change.
    auto pass = [&](const QXUniforms& u, const char* renderName, const char* checkName, bool bypass) {
        const Difference d = difference(
            gpu.defaultOutput, render(context.run(), *gpu.renderer, *gpu.source, *gpu.destination, *gpu.device, u,
                                      noPaths, renderName));
        context.record(checkName, bypass ? identical(d) : changedFrame(d), measure(d));
    };

    QXUniforms u = gpu.uniforms;
    u.exposure = 0.8f;
    pass(u, "renderer-exposure-pass", "exposure-affects-actual-frame", false);
    // The exposure from the previous render is kept on purpose. Resetting it would make the bypass
    // check pass without the switch doing anything.
    u.baseSectionEnabled = 0;
    pass(u, "renderer-base-bypass-pass", "base-group-bypass", true);

    // Starting again from the fixture uniforms keeps the last group's adjustments and its cleared
    // switch out of this one.
    u = gpu.uniforms;
    u.temperature = 35;
    u.tint = -20;
    pass(u, "renderer-white-balance-pass", "white-balance-real-table-frame", false);
    u.colorSectionEnabled = 0;
    pass(u, "renderer-color-bypass-pass", "color-group-bypass", true);

    u = gpu.uniforms;
    // The section is switched on explicitly, whereas the base and colour groups above use the
    // switches as the fixture has them.
    u.hslSectionEnabled = 1;
    u.hslHueA.x = 28;
    u.hslSatA.y = 45;
    u.hslLumB.z = -18;
    pass(u, "renderer-hsl-pass", "hsl-real-table-frame", false);
    // The switch is named by its byte offset in the uniforms, so one helper can serve different
    // sections. The adjustments in u are still set when it is called.
    recordBypassParity(bound, u, offsetof(QXUniforms, hslSectionEnabled), noPaths,
                       "disabled-hsl-bypasses-retained-adjustments");

    u = gpu.uniforms;
    u.colorGradingSectionEnabled = 1;
    u.colorGradingHueSatA.x = 210;
    u.colorGradingHueSatA.y = 42;
    u.colorGradingLuma.x = 18;
    pass(u, "renderer-grading-pass", "grading-real-table-frame", false);
    recordBypassParity(bound, u, offsetof(QXUniforms, colorGradingSectionEnabled), noPaths,
                       "disabled-grading-bypasses-retained-adjustments");

    u = gpu.uniforms;
    u.inputSectionEnabled = 1;
    for (int n = 1; n <= 17; ++n) {
        // The uniform holds the profile number as a float, which represents 1 to 17 exactly.
        u.inputProfile = static_cast<float>(n);
        char renderName[64], checkName[64];
        std::snprintf(renderName, sizeof renderName, "input-profile-%02d-load-render", n);
        std::snprintf(checkName, sizeof checkName, "input-profile-%02d-finite-nonzero", n);
        // Each profile must visibly change the default frame, so one that loads but leaves the
        // image alone fails too.
        pass(u, renderName, checkName, false);
    }
    // After the loop u still selects profile 17, so that is the profile retained for the bypass
    // test.
    recordBypassParity(bound, u, offsetof(QXUniforms, inputSectionEnabled), noPaths,
                       "disabled-input-bypasses-retained-profile");

    {
        // A renderer of its own keeps this profile's preview separate from the main renderer's.
        QXRenderer analysisRenderer;
        QXUniforms profiled = gpu.uniforms;
        profiled.inputProfile = 1;
        profiled.inputSectionEnabled = 1;
        render(context.run(), analysisRenderer, *gpu.source, *gpu.destination, *gpu.device, profiled, noPaths,
               "renderer-input-analysis-pass");
        const QXPreviewData own = analysisRenderer.preview();
        bool comparable = own && mainPreview && own->size() == QXPreviewBytes && mainPreview->size() == QXPreviewBytes;
        unsigned long long changed = 0;
        double largest = 0.0;
        // Counts single floats, not pixels. A size mismatch or missing preview makes comparable
        // false, and the loop body does not run.
        for (std::size_t i = 0; comparable && i < QXPreviewBytes / 4; ++i) {
            const float a = previewFloat(*mainPreview, i * 4), b = previewFloat(*own, i * 4);
            if (!std::isfinite(a) || !std::isfinite(b)) {
                comparable = false;
                break;
            }
            // Alpha is left out of the difference count, but only after the finite test above, so
            // a NaN in alpha still fails the check.
            if (i % 4 == 3) continue;
            const double delta = std::fabs(static_cast<double>(a) - b);
            largest = std::max(largest, delta);
            // Differences up to 1e-5 are treated as noise. The largest one is reported but does
            // not decide the result.
            if (delta > 1e-5) ++changed;
        }
        context.record("analysis-applies-selected-input-LUT", comparable && changed > 100,
                       {{"changedComponents", ns::Value(changed)}, {"maxAbsoluteError", ns::Value(largest)}});
    }
}

}  // namespace

// The order matters: the first stage yields the baseline preview and leaves the fixture pattern
// and top-left origin in the shared source for the second.
void QXDiagnosticsRendererPasses(Context& context) {
    QXDiagnosticGPU& gpu = context.fixture<QXDiagnosticGPU>();
    // Both stages dereference the renderer, so without one the run stops here under the name of
    // the default render.
    if (!gpu.renderer) throw DiagnosticException(kDiagnosticStop, "renderer-default-pass");
    const QXPreviewData mainPreview = primaryAndPreviews(context, gpu);
    colourTables(context, gpu, mainPreview);
}

}  // namespace qx::diagnostics
