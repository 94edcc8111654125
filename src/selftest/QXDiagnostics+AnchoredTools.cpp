// SPDX-License-Identifier: Apache-2.0
// Self-test checks of tool layers anchored after a base tool: the renderer cuts the
// fused base stages at the anchor, runs the layer there and goes on with the rest.
// A layer's pixels equal a chain of separate renders in the anchor's order, that
// order matters, a historical tail layer differs from an anchored one, cutting the
// base grade at any anchor with a layer that does nothing leaves the frame as it
// was, and the .cube export of an anchored stack agrees with the production render.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "effect/QXSpiderMesh.h"
#include "effect/QXToolState.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSValuePath.h"
#include "fxplug/testing/QXDiagnosticManager.h"
#include "metal/MTLHalf.h"
#include "selftest/QXDiagnosticFrames.h"
#include "selftest/QXDiagnosticRun.h"
#include "selftest/QXDiagnosticTools.h"
#include "selftest/QXSegmentReference.h"

namespace qx::diagnostics {

namespace {

// The checks that compare a render cut at an anchor with the uncut render or with
// a chain of whole renders.
constexpr bool kCutComparisonsInRun = true;

ns::Value layerWith(const char* type, ns::Dictionary values = {}) {
    return ns::Value(ns::Dictionary{{"type", ns::Value(type)}, {"values", ns::Value(std::move(values))}});
}

// Inserts a layer of `type` after `anchor` with `values`; returns its id.
std::string insertWith(ns::Value& document, const char* type, const char* anchor, const ns::Dictionary& values) {
    const std::string id = QXInsertTool(document, type, anchor)["id"].string();
    for (const auto& [key, value] : values) document = withLayerValue(document, id, key, value);
    return id;
}

std::vector<float> floats(const HalfReadback& halves) {
    std::vector<float> values(halves.size());
    for (std::size_t i = 0; i < halves.size(); ++i) values[i] = mtl::floatFromHalf(halves[i]);
    return values;
}

// Mesh M: the default 6-hue, 5-ring mesh displaced by (0.04, -0.02) as a whole,
// outer ring and centre pinned.
ns::Value displacedMesh() {
    SpiderMesh mesh{};
    mesh.hues = 6;
    mesh.rings = 5;
    for (int i = 0; i < 30; ++i) {
        const int h = i / 5, r = i % 5;
        const double angle = 2 * std::numbers::pi * h / 6, radius = (r + 1) / 10.0;
        mesh.x[i] = float(0.5 + radius * std::cos(angle) + 0.04);
        mesh.y[i] = float(0.5 + radius * std::sin(angle) - 0.02);
        mesh.pins[i] = r == 4 ? 1 : 0;
    }
    mesh.x[30] = 0.54f;
    mesh.y[30] = 0.48f;
    mesh.pins[30] = 1;
    return ns::Value::data(meshData(mesh));
}

// The block with the spider warp on at a mix of 0.8.
QXUniforms withSpider(QXUniforms uniforms) {
    setSection(uniforms, "spider", true);
    setUniform(uniforms, "spiderMix", 0.8f);
    return uniforms;
}

float srgbDecode(float v) { return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f); }

// The rows of a .cube file that read as three numbers.
std::vector<std::array<float, 3>> cubeRows(const std::string& path, bool* read) {
    std::vector<std::array<float, 3>> rows;
    std::ifstream file(path);
    *read = file.good();
    std::string line;
    while (std::getline(file, line)) {
        std::array<float, 3> row{};
        if (std::sscanf(line.c_str(), "%f %f %f", &row[0], &row[1], &row[2]) == 3) rows.push_back(row);
    }
    return rows;
}

// Renders the base document and the same document with an inert HSL layer (red
// hue +32, its only mask a rectangle of zero strength) after `anchor`, and records
// whether the cut left the frame as it was.
struct InertAnchoredTool {
    Context& context;
    QXDiagnosticFrames& frames;
    ns::Value base;

    void operator()(const std::string& name, const QXUniforms& uniforms, const char* anchor,
                    const ns::Value& spider = ns::Value::data(ns::Bytes()),
                    const ns::Value& baseMasks = ns::Value()) const {
        ns::Value withTool = QXMutablePlist(base);
        ns::Value plain = QXMutablePlist(base);
        if (!baseMasks.isNil()) {
            withTool = ns::replacingValue(withTool, {"baseMasks"}, QXMutablePlist(baseMasks));
            plain = ns::replacingValue(plain, {"baseMasks"}, QXMutablePlist(baseMasks));
        }
        const std::string id = insertWith(withTool, "hsl", anchor, {{"hsl0_0", ns::Value(32)}});
        ns::Value mask = QXMutablePlist(QXNewMask(QXMaskKindRectangle));
        mask = withMaskParameters(mask, maskParametersAtZero(mask, [](QXMaskParameters& p) { p.strength = 0; }));
        withTool = ns::replacingValue(withTool, {"layers", layerIndex(withTool, id), "masks"},
                                      ns::Value(ns::Array{mask}));

        const fx::ImageTile& source = *frames.gpu->source;
        const fx::ImageTile& destination = *frames.gpu->destination;
        const ns::Value paths(ns::Dictionary{});
        qx::Error ignored;
        const bool wholeRendered =
            frames.renderer->renderSource(source, destination, uniforms, paths, spider, plain, &ignored);
        const HalfReadback whole = read(destination, *frames.gpu->device);
        const bool splitRendered =
            frames.renderer->renderSource(source, destination, uniforms, paths, spider, withTool, &ignored);
        const HalfReadback split = read(destination, *frames.gpu->device);
        const std::vector<float> a = floats(whole), b = floats(split);
        const selftest::InertSplitVerdict verdict = selftest::judgeInertSplit(wholeRendered, splitRendered, a, b);
        context.record(name, verdict.pass, measure(difference(whole, split)));
    }
};

// The ten inert splits: the base grade cut at an anchor by a layer that changes
// nothing, at different anchors and grades.
void recordInertSplits(Context& context, QXDiagnosticFrames& frames, const ns::Value& base, const QXUniforms& u0,
                       const QXUniforms& uh) {
    const InertAnchoredTool inert{context, frames, base};
    const ns::Value mesh = displacedMesh();
    {
        QXUniforms primary = frames.defaults;
        setUniform(primary, "cmConfigured", 1);
        setUniform(primary, "cmexposure", -0.6f);
        inert("anchored-primary-cst-runs-once-before-native-stages", primary, "base:primary");
    }
    QXUniforms skin = u0;
    setSection(skin, "skin", true);
    setUniform(skin, "skinStrength", 85);
    setUniform(skin, "skinHue", 28);
    inert("anchored-split-retains-native-pre-hsl-skin-reference", skin, "base:hsl");

    QXUniforms b3 = QXToolUniforms(layerWith("base"));
    setUniform(b3, "whites", 48);
    setUniform(b3, "texture", 35);
    setUniform(b3, "clarity", 25);
    setUniform(b3, "dehaze", 15);
    setSection(b3, "primaries", true);
    setUniform(b3, "primary0_0", 20);
    setUniform(b3, "primary0_1", 15);
    inert("anchored-prefix-preserves-whites-statistics-and-spatial-base-input", b3, "base:primaries");
    {
        QXUniforms legacyLUT = b3;
        setUniform(legacyLUT, "inputProfile", 17);  // the input LUT "sony_hlg_bt2020_to_rec709"
        setUniform(legacyLUT, "preLUTStrength", 1);
        setSection(legacyLUT, "input", true);
        setUniform(legacyLUT, "cmConfigured", -1);
        setSection(legacyLUT, "primary", true);
        inert("anchored-legacy-input-lut-remains-available-to-spatial-neighbors", legacyLUT, "base:primaries");
    }
    {
        // A luminance selection on the base tool reads the source after the
        // colour-space conversion, also when the stages are cut after it.
        ns::Value selection = QXMutablePlist(QXNewMask(QXMaskKindLuminance));
        selection = withMaskParameters(selection, maskParametersAtZero(selection, [](QXMaskParameters& p) {
                                           p.inputBlack = 0.25f;
                                           p.inputWhite = 0.8f;
                                       }));
        inert("anchored-original-color-mask-keeps-post-cst-source-reference", b3, "base:primaries",
              ns::Value::data(ns::Bytes()), ns::Value(ns::Dictionary{{"base", ns::Value(ns::Array{selection})}}));
    }
    {
        QXUniforms chroma = u0;
        setSection(chroma, "base", true);
        setSection(chroma, "color", true);
        setUniform(chroma, "saturation", 45);
        setUniform(chroma, "vibrance", 20);
        inert("anchored-split-preserves-second-base-chroma-stage", chroma, "base:hsl");
    }
    inert("anchored-spider-remains-after-native-color-stages", withSpider(u0), "base:spider", mesh);
    QXUniforms blackWhite = skin;
    setSection(blackWhite, "blackwhite", true);
    setUniform(blackWhite, "blackWhiteMix", 0.45f);
    inert("anchored-bw-suffix-defers-color-mixture-until-after-native-skin", blackWhite, "base:blackwhite");
    inert("anchored-look-suffix-keeps-bw-mixture-before-single-spider", withSpider(blackWhite), "base:look", mesh);
    {
        // Colours above 1 and below 0: each pixel's alpha times (1.35, 0.4, -0.06).
        HalfReadback hdr = frames.pattern;
        const float colour[3] = {1.35f, 0.4f, -0.06f};
        for (std::size_t i = 0; i < hdr.size(); i += 4) {
            const float a = mtl::floatFromHalf(hdr[i + 3]);
            for (int c = 0; c < 3; ++c) hdr[i + std::size_t(c)] = mtl::halfFromFloat(a * colour[c]);
        }
        upload(*frames.gpu->source, hdr);
        inert("zero-strength-extra-mask-preserves-hdr-and-negative-colors", uh, "base:primary");
        frames.uploadPattern();
    }
}

}  // namespace

void QXDiagnosticsAnchoredTools(Context& context) {
    QXDiagnosticFrames& frames = diagnosticFrames(context);
    Run& run = context.run();
    frames.uploadPattern();
    const ns::Value base = emptyToolDocument();
    const ns::Value none(ns::Dictionary{});
    const QXUniforms u0 = insertionUniforms();
    const QXUniforms uh = QXToolUniforms(layerWith("hsl"));

    // D1: one HSL layer after the base HSL stage, its blue lightness at 55.
    ns::Value d1 = base;
    const std::string d1Layer = insertWith(d1, "hsl", "base:hsl", {{"hsl1_2", ns::Value(55)}});
    {
        QXUniforms hslOnly = u0;
        setSection(hslOnly, "grading", false);
        const HalfReadback baseHSL = frames.render(run, hslOnly, none, "insertion-base-hsl-reference");
        const HalfReadback extra = frames.renderFrom(run, baseHSL, QXToolUniforms(QXToolWithID(d1, d1Layer)),
                                                     "insertion-extra-hsl-reference");
        QXUniforms grading = QXToolUniforms(layerWith("grading"));
        setInsertionGrading(grading);
        const HalfReadback reference =
            frames.renderFrom(run, extra, grading, "insertion-later-native-grading-reference");
        const HalfReadback anchored = frames.fullRender(run, "anchored-hsl-before-grading-render", u0, d1);
        if (kCutComparisonsInRun) {
            const Difference d = difference(reference, anchored);
            context.record("anchored-hsl-executes-before-later-native-grading",
                           d.nonfiniteComponents == 0 && d.maxAbsoluteError < 0.004, measure(d));
        }

        ns::Value tail = ns::replacingValue(d1, {"schema"}, ns::Value(1));
        ns::Dictionary layer = tail["layers"][0].mutableDictionary();
        layer.erase("after");
        tail = ns::replacingValue(tail, {"layers", std::size_t(0)}, ns::Value(std::move(layer)));
        const HalfReadback historical = frames.fullRender(run, "historical-tail-hsl-render", u0, tail);
        const Difference moved = difference(anchored, historical);
        context.record("anchored-hsl-is-not-only-a-visual-move-from-tail", moved.changedComponents > 20,
                       measure(moved));
    }

    // T: an HSL layer after the base HSL stage and a curve layer after the base curves.
    ns::Value t = base;
    const std::string hslLayer = insertWith(t, "hsl", "base:hsl", {{"hsl0_0", ns::Value(35)}});
    const std::string curveLayer =
        insertWith(t, "curve", "base:curve",
                   {{"curveY4", ns::Value(32)}, {"curveY5", ns::Value(-24)}, {"channel0X0", ns::Value(0.25)},
                    {"channel0X1", ns::Value(0.75)}});
    const QXUniforms hslBlock = QXToolUniforms(QXToolWithID(t, hslLayer));
    const QXUniforms curveBlock = QXToolUniforms(QXToolWithID(t, curveLayer));
    {
        const HalfReadback curve = frames.render(run, curveBlock, none, "anchored-curve-first-reference");
        const Difference adjusted = difference(curve, frames.pattern);
        context.record("curve-anchor-reference-materially-adjusts-red-channel",
                       adjusted.changedComponents >= 21 && adjusted.maxAbsoluteError > 0.01, measure(adjusted));
        const HalfReadback second = frames.renderFrom(run, curve, hslBlock, "anchored-hsl-second-reference");
        const HalfReadback production = frames.fullRender(run, "two-native-anchor-render", uh, t);
        if (kCutComparisonsInRun) {
            const Difference d = difference(second, production);
            context.record("two-anchors-preserve-native-curve-before-hsl-operation-order",
                           d.nonfiniteComponents == 0 && d.maxAbsoluteError < 0.004, measure(d));
        }
        const HalfReadback hslFirst = frames.render(run, hslBlock, none, "wrong-hsl-before-curve-reference");
        const HalfReadback wrong = frames.renderFrom(run, hslFirst, curveBlock, "wrong-curve-after-hsl-reference");
        const Difference order = difference(second, wrong);
        context.record("anchor-reference-operations-are-noncommuting",
                       order.changedComponents >= 21 && order.maxAbsoluteError > 0.005, measure(order));
    }

    if (kCutComparisonsInRun) recordInertSplits(context, frames, base, u0, uh);

    {
        // One colour everywhere: the lattice colour (0.5, 0.25, 0.75) decoded from sRGB.
        const float lattice[3] = {0.5f, 0.25f, 0.75f};
        HalfReadback flat(frames.pattern.size());
        for (std::size_t i = 0; i < flat.size(); i += 4) {
            for (int c = 0; c < 3; ++c) flat[i + std::size_t(c)] = mtl::halfFromFloat(srgbDecode(lattice[c]));
            flat[i + 3] = mtl::halfFromFloat(1.0f);
        }
        upload(*frames.gpu->source, flat);
        const std::string path = ns::appendPathComponent(context.runtimePath(), "inserted-tool-stack.cube");
        qx::Error error;
        const bool exported = frames.renderer->exportLUT(path, uh, none, ns::Value::data(ns::Bytes()), t, &error);
        bool readable = false;
        const std::vector<std::array<float, 3>> rows = exported ? cubeRows(path, &readable) : decltype(rows){};
        if (exported && !readable && error.localizedDescription.empty())
            error.localizedDescription = "无法读取导出的 LUT 文件";
        const HalfReadback production = frames.fullRender(run, "inserted-cube-production-sample", uh, t);
        bool agrees = exported && rows.size() == 35937 && production.size() >= 4;
        if (agrees) {
            const std::array<float, 3>& row = rows[16 + 33 * 8 + 1089 * 24];
            for (int c = 0; c < 3; ++c)
                agrees = agrees && std::fabs(srgbDecode(row[std::size_t(c)]) -
                                             mtl::floatFromHalf(production[std::size_t(c)])) < 0.004f;
        }
        context.record("cube-export-follows-identical-anchored-tool-order", agrees,
                       {{"error", ns::Value(error.localizedDescription.empty() ? std::string(kNoErrorDescription)
                                                                               : error.localizedDescription)}});
    }

    frames.uploadPattern();
    QXWriteTools(&context.fixture<fx::testing::QXDiagnosticManager>(), base, ns::Time::zero());
}

}  // namespace qx::diagnostics
