// SPDX-License-Identifier: Apache-2.0
// Self-test checks of the primary colour-space and unified render paths: the
// version-3 state and its working domains against the colour-management core's
// conversions of a camera source; the version-4 state, the place of its output
// node in the tool order, and a wide neutral chain, a scene exposure, an HSL stage
// and a zero-strength mask on a synthetic frame with negative and super-white code
// values; then where the output node stands in the render.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "colormanagement/QXCMReference.h"
#include "effect/QXCustomValues.h"
#include "effect/QXManagedColor.h"
#include "effect/QXManagedColorState.h"
#include "effect/QXModel.h"
#include "effect/QXParameters.h"
#include "effect/QXToolManager.h"
#include "effect/QXToolState.h"
#include "effect/QXUniforms.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSJSON.h"
#include "fxplug/testing/QXDiagnosticManager.h"
#include "metal/MTLHalf.h"
#include "metal/MTLTexture.h"
#include "renderer/QXRenderer.h"
#include "effect/QXLUTFile.h"
#include "selftest/QXDiagnosticChecks.h"
#include "selftest/QXDiagnosticFrames.h"
#include "selftest/QXDiagnosticGPU.h"
#include "selftest/QXDiagnosticRun.h"
#include "selftest/QXDiagnosticTools.h"
#include "selftest/QXFrameCompare.h"

namespace qx::diagnostics {

namespace {

using qxcm::reference::srgbDecode;

// Drives the renderer with stored colour-management states and checks the half-float read-backs
// against reference conversions, against each other, or for exact equality. The primary checks
// share one PrimaryFamily: primaryStateAndDomains fills its camera frame, main render and
// working-space render, and primaryGradeOrder and primaryOutputs then compare with them, so it
// must run first. They also share one source tile, so a step that writes another pattern puts the
// camera frame back. The unified checks use their own tiles, renderer and state.
// QXDiagnosticsPrimaryPathsWith runs both halves and restores the fixture's source between them.
constexpr std::size_t kPixels = QXDiagnosticGPU::kWidth * QXDiagnosticGPU::kHeight;

// One frame through the production entry with a colour-management state.
struct ManagedRender {
    // The members are references, so the renderer, tiles, device and state must outlive this
    // object. It is cheap to build for a single call, as PrimaryFamily::render does.
    QXRenderer& renderer;
    const fx::ImageTile& source;
    const fx::ImageTile& destination;
    const mtl::Device& device;
    const ns::Value& state;

    // The read-back, or empty with the error's text in `message` when the render fails.
    HalfReadback operator()(const QXUniforms& uniforms, const ns::Value& document, std::string* message = nullptr,
                            const ns::Value& paths = ns::Value(ns::Dictionary{})) const {
        qx::Error error;
        const bool ok = renderer.renderSource(source, destination, uniforms, paths, ns::Value::data(ns::Bytes{}),
                                              document, state, 0, &error);
        // The message is filled in on success too, with kNoErrorDescription standing in for an
        // empty text. Callers therefore detect failure by the empty frame, and a check that wants
        // a real explanation must also compare the message with that constant.
        if (message) *message = error.localizedDescription.empty() ? kNoErrorDescription : error.localizedDescription;
        return ok ? read(destination, device) : HalfReadback{};
    }
    // The render under the required check `name` (detail "error").
    HalfReadback need(Context& context, const std::string& name, const QXUniforms& uniforms,
                      const ns::Value& document) const {
        std::string message;
        HalfReadback result = (*this)(uniforms, document, &message);
        context.need(name, !result.empty(), {{"error", ns::Value(message)}});
        return result;
    }
};

float component(const HalfReadback& frame, std::size_t index) {
    // The index counts halves, not pixels: 4 * pixel + channel. An index past the end, as with the
    // empty frame of a failed render, gives NaN, and NaN fails every "less than" or "greater than"
    // test built on it.
    return index < frame.size() ? mtl::floatFromHalf(frame[index]) : NAN;
}

void write(const fx::ImageTile& tile, const mtl::Device& device, const HalfReadback& halves) {
    const auto texture = tile.metalTextureForDevice(device);
    // A row is width * 8 bytes because a pixel is four halves of two bytes each. The vector must
    // therefore hold width * height * 4 entries for the whole tile.
    texture->replaceRegion(mtl::Region::make2D(0, 0, texture->width(), texture->height()), 0, halves.data(),
                           texture->width() * 8);
}

// Straight colour of each pixel through `curve`, premultiplied again, as halves.
template <class Curve> HalfReadback curved(const std::vector<QXCompositeRGBA>& pixels, Curve curve) {
    HalfReadback out(pixels.size() * 4);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        const QXCompositeRGBA& p = pixels[i];
        const float v[3] = {p.r, p.g, p.b};
        // The curve is not linear, so it has to see the colour without its coverage. A stored 0.09
        // at alpha 0.5 goes in as 0.18, and the result is multiplied by 0.5 again. The division
        // needs a nonzero alpha, which scenePattern provides with 1 or 0.5.
        for (int c = 0; c < 3; ++c) out[4 * i + c] = mtl::halfFromFloat(curve(v[c] / p.a) * p.a);
        out[4 * i + 3] = mtl::halfFromFloat(p.a);
    }
    return out;
}

// Scene pattern in linear ACEScg: eight levels from 0.002 to 64, opaque every fifth
// pixel and half covered otherwise, grey every third and warm otherwise.
std::vector<QXCompositeRGBA> scenePattern(float scale) {
    constexpr float levels[8] = {0.002f, 0.018f, 0.18f, 1, 4, 16, 32, 64};
    std::vector<QXCompositeRGBA> pixels(kPixels);
    for (std::size_t i = 0; i < kPixels; ++i) {
        // Level, coverage and hue repeat every 8, 5 and 3 pixels. These periods share no factor,
        // so the combinations run through a cycle of 120 pixels instead of locking together. Pixel
        // 7 at scale 1, for example, has level 64, alpha 0.5 and the warm tint, which gives
        // premultiplied (32, 28.8, 19.2, 0.5).
        const float v = levels[i % 8] * scale, a = i % 5 == 0 ? 1.0f : 0.5f;
        pixels[i] = i % 3 == 0 ? QXCompositeRGBA{v * a, v * a, v * a, a}
                               : QXCompositeRGBA{v * a, 0.9f * v * a, 0.6f * v * a, a};
    }
    return pixels;
}

// The camera source in a working domain: its code values in that space, stored
// sRGB-decoded as the tile carries code values.
HalfReadback workingReference(const HalfReadback& camera, qxcm::Space space) {
    // The reference starts from the same half-precision camera frame that the renderer reads, so
    // rounding in the stored source is common to both sides of the comparison.
    return curved(qxcm::reference::decodeCameraSource(space, kPixels, camera), srgbDecode);
}

// Inserts a primary layer after the base primary tool, seeded with the workspace
// (DaVinci Intermediate / DaVinci Wide Gamut) as the editors add one; its id, or
// empty when it could not be inserted.
std::string insertSeededPrimary(ns::Value& document) {
    // The insertion changes the caller's document and returns the new layer. A nil result ends the
    // function before any seeding.
    const ns::Value layer = QXInsertTool(document, "primary", "base:primary");
    if (layer.isNil()) return {};
    ns::Dictionary edited = document.mutableDictionary();
    // The new layer is found by its ID instead of an assumed position. The seeding works on this
    // local array, so the array has to be put back into the document afterwards to take effect.
    ns::Array layers = document["layers"].mutableArray();
    for (ns::Value& l : layers)
        if (l["id"] == layer["id"]) QXSeedPrimaryWorkingSpace(l, 10, 16);
    edited["layers"] = ns::Value(std::move(layers));
    document = ns::Value(std::move(edited));
    return layer["id"].isString() ? layer["id"].string() : std::string();
}

ns::Value withPrimaryLayers(int count) {
    ns::Value document = QXMutablePlist(QXToolDocument().document());
    // Each pass inserts after the same base tool and seeds its own layer; a count of 0 gives the
    // default document unchanged.
    for (int i = 0; i < count; ++i) insertSeededPrimary(document);
    return document;
}

// The run's base block: catalogue defaults with a Rec.709 Gamma 2.4 input, no tone
// mapping, skin protection off.
QXUniforms baseBlock() {
    QXUniforms u;
    QXDefaultUniforms(&u);
    // These input codes are the starting point for blocks that do not choose an input.
    // PrimaryFamily, the unified block and the moved-output block replace them and set
    // cm.configured to 1.
    u.cm.inputTransfer = 1002, u.cm.inputGamut = 22, u.cm.toneMapping = 0;
    u.skinFaceOnly = 0;
    u.skinProtection.x = 0;
    return u;
}

// ---- Primary colour-space state and working domains ------------------------------------------

// The primary family's shared objects: its renderer and managed render on the run's
// tiles, the default tool document D2, the block UP, the camera source and the
// renders the later checks compare with.
struct PrimaryFamily {
    QXDiagnosticGPU& gpu;
    QXRenderer& renderer;
    ns::Value state = QXPrimaryColorDefaults();
    ns::Value document = QXToolDocument().document();
    QXUniforms up{};
    HalfReadback camera, main, working;

    PrimaryFamily(QXDiagnosticGPU& g, QXRenderer& r) : gpu(g), renderer(r) {
        up = baseBlock();
        // The main chain runs from the camera input through a DaVinci Intermediate / DaVinci Wide
        // Gamut working space (10, 16) to a Rec.709 Gamma 2.4 output (1002, 22) with tone mapping
        // on. Later checks copy this block and change a few fields, so a difference from the main
        // render can be traced to those fields.
        up.cm.configured = 1;
        up.cm.inputTransfer = 28, up.cm.inputGamut = 27;
        up.cm.workingTransfer = 10, up.cm.workingGamut = 16;
        up.cm.outputTransfer = 1002, up.cm.outputGamut = 22, up.cm.toneMapping = 1;
    }
    // The returned object refers to this family's state and tiles, so it must not be kept beyond
    // the family's lifetime.
    ManagedRender render() { return ManagedRender{renderer, *gpu.source, *gpu.destination, *gpu.device, state}; }
    HalfReadback need(Context& context, const std::string& name, const QXUniforms& uniforms) {
        return render().need(context, name, uniforms, document);
    }
    HalfReadback need(Context& context, const std::string& name, const QXUniforms& uniforms, const ns::Value& tools) {
        return render().need(context, name, uniforms, tools);
    }
    // The pixels stay in the shared tile until the next write, and each later render reads them. A
    // caller that leaves a special pattern here changes the input of the checks that follow.
    void source(const HalfReadback& pixels) { write(*gpu.source, *gpu.device, pixels); }
};

// A comparison that passes below `bound` with nothing non-finite; details `measure`.
void recordWithin(Context& context, const std::string& name, const Difference& d, double bound) {
    context.record(name, d.maxAbsoluteError < bound && d.nonfiniteComponents == 0, measure(d));
}
// A comparison that passes when the frames are identical; details `measure`.
void recordIdentical(Context& context, const std::string& name, const Difference& d) {
    context.record(name, identical(d), measure(d));
}

void primaryStateAndDomains(Context& context, PrimaryFamily& family) {
    const ns::Value& state = family.state;
    {
        Comparisons compared;
        const bool held = compared.holds("QXManagedColorValid(state, nullptr)", QXManagedColorValid(state, nullptr)) &&
                          compared.holds("QXPrimaryColorState(state)", QXPrimaryColorState(state));
        context.need("primary-v3-independent-state-valid", held, compared.details());
    }
    // The copy is the valid version-3 state with just its "input" entry changed to 109, so a
    // rejection can be put down to that entry.
    ns::Dictionary conflicting = state.mutableDictionary();
    conflicting["input"] = ns::Value(109);
    context.record("primary-v3-rejects-conflicting-global-input",
                   !QXManagedColorValid(ns::Value(std::move(conflicting)), nullptr));
    QXAssetState asset;
    asset.setColorManagement(state);
    const std::optional<QXAssetState> decoded = QXAssetState::unarchive(asset.archive());
    {
        Comparisons compared;
        // The && keeps *decoded from being read when unarchive returned nothing; the first
        // comparison then records the failure.
        const bool held = compared.holds("decoded", decoded) &&
                          compared.same("*decoded == asset", *decoded, asset);
        context.record("primary-v3-secure-state-roundtrip", held, compared.details());
    }

    const QXUniforms& up = family.up;
    // The camera frame must be encoded and written before the main render. Both are kept in the
    // family because the grade and output checks render from this frame and compare with this
    // result.
    family.camera = qxcm::reference::encodeCameraSource(scenePattern(1));
    family.source(family.camera);
    family.main = family.need(context, "primary-main-input-grade-output-render", up);

    QXUniforms domain = up;
    // With the output stage and tone mapping off, the read-back stays in the working space and can
    // be held against workingReference. The frame is kept because primaryOutputs later expects the
    // same pixels when the working space is declared as the output.
    domain.cm.outputEnabled = 0, domain.cm.toneMapping = 0;
    family.working = family.need(context, "primary-DWG-intermediate-without-display-output", domain);
    recordWithin(context, "primary-input-goes-directly-to-DWG-DI-not-709",
                 difference(workingReference(family.camera, qxcm::Space::DaVinciIntermediateWideGamut), family.working),
                 0.003);
    // The block still has its output off, so only the working space changes, to ACEScct. Matching
    // the ACEScct reference shows that the selection reaches the pixels.
    domain.cm.workingTransfer = 1, domain.cm.workingGamut = 2;
    const HalfReadback acescct = family.need(context, "primary-ACEScct-without-display-output", domain);
    recordWithin(context, "primary-ACEScct-is-selectable-not-forced",
                 difference(workingReference(family.camera, qxcm::Space::ACEScct), acescct), 0.003);

    QXUniforms arri = up;
    // The pixels in the source tile stay the same and only their declared encoding changes. If the
    // input selection were ignored, this render would equal the main one.
    arri.cm.inputTransfer = 4, arri.cm.inputGamut = 4;
    const HalfReadback other = family.need(context, "primary-input-selection-ARRI", arri);
    {
        Comparisons compared;
        const bool held = compared.ordered("difference(family.main, other).maxAbsoluteError > 0.05",
                                           difference(family.main, other).maxAbsoluteError, ">", 0.05);
        context.record("primary-input-selection-is-effective", held, compared.details());
    }

    // The layers carry the seeded workspace and no grade, so even four of them must leave every
    // component identical. A needless conversion into and out of a layer's space would show as
    // rounding differences.
    const HalfReadback layered = family.need(context, "primary-four-inherited-neutral-layers", up, withPrimaryLayers(4));
    recordIdentical(context, "primary-new-layer-inherits-workspace-no-remap", difference(family.main, layered));
}

// ---- Primary grade order, local domains, masks and mix ----------------------------------------

// The value of channel `c` of pixel `i`, divided by `alpha`.
double straightValue(const HalfReadback& frame, std::size_t i, int c, double alpha) {
    // The bounds test covers the whole pixel, so a short or empty frame gives NaN instead of a
    // read past its end.
    return 4 * i + 3 < frame.size() ? mtl::floatFromHalf(frame[4 * i + c]) / alpha : NAN;
}

// The chart of eight patches a reviewer reads the four-stop pull by: each patch's
// camera code values and the root -4 render's straight linear Rec.709 values.
void writeHostChart(const std::string& folder, const HalfReadback& camera, const HalfReadback& minus4) {
    ns::Array patches;
    for (std::size_t k = 0; k < 8; ++k) {
        // Multiples of 5 are the opaque pixels of scenePattern. Indices 0, 5, 10, 15, 20, 25, 30
        // and 35 have remainders 0, 5, 2, 7, 4, 1, 6 and 3 by 8, so the eight patches show each
        // scene level once.
        const std::size_t i = 5 * k;
        const double alpha = 4 * i + 3 < camera.size() ? mtl::floatFromHalf(camera[4 * i + 3]) : NAN;
        ns::Array code, expected;
        for (int c = 0; c < 3; ++c) {
            // The tile holds code values sRGB-decoded, so encoding them again gives back the
            // camera code. The expected values below are written as they stand because the chart
            // wants them linear. Both use the camera frame's alpha.
            code.push_back(ns::Value(double(qxcm::reference::srgbEncode(float(straightValue(camera, i, c, alpha))))));
            expected.push_back(ns::Value(straightValue(minus4, i, c, alpha)));
        }
        patches.push_back(ns::Value(ns::Dictionary{{"index", ns::Value(std::int64_t(i))},
                                                   {"code", ns::Value(std::move(code))},
                                                   {"expectedMinus4Linear709", ns::Value(std::move(expected))}}));
    }
    const ns::Value chart(ns::Dictionary{{"patches", ns::Value(std::move(patches))},
                                         {"input", ns::Value("Sony S-Log3 / S-Gamut3.Cine code carrier")},
                                         {"exposure", ns::Value(std::int64_t(-4))}});
    const std::optional<std::string> text = ns::valueToJSON(chart, ns::JSONWriteOptions{false, true}, nullptr);
    // The chart is written for a reader and no check depends on it: the function records nothing,
    // whether or not the text or the file could be made.
    if (text) ns::writeFileAtomically(ns::appendPathComponent(folder, "primary-host-chart.json"), *text, nullptr);
}

// A zero-strength mask of kind 1.
ns::Value zeroMask() {
    const ns::Value mask = QXNewMask(1);
    return withMaskParameters(mask, maskParametersAtZero(mask, [](QXMaskParameters& p) { p.strength = 0; }));
}

ns::Value withBaseMasks(const ns::Value& document, const char* type, const ns::Value& masks) {
    ns::Dictionary edited = document.mutableDictionary();
    ns::Dictionary baseMasks =
        document["baseMasks"].isDictionary() ? document["baseMasks"].mutableDictionary() : ns::Dictionary{};
    // Nil masks remove the tool's entry, which is how unifiedChain takes its zero mask away again.
    // Otherwise the list replaces the one stored for that tool. A document without a "baseMasks"
    // dictionary starts from an empty one, and other tools' masks are kept.
    if (masks.isNil()) baseMasks.erase(type);
    else baseMasks[type] = masks;
    edited["baseMasks"] = ns::Value(std::move(baseMasks));
    return ns::Value(std::move(edited));
}

void primaryGradeOrder(Context& context, PrimaryFamily& family) {
    const QXUniforms& up = family.up;
    QXUniforms rootPull = up;
    // Four stops down is a factor of 2^-4 = 1/16. This render is the reference both for the same
    // pull made in a layer and for a scene that was darker from the start.
    rootPull.cm.exposure = -4;
    const HalfReadback r4 = family.need(context, "primary-four-stop-root-before-output", rootPull);

    ns::Value layered = QXMutablePlist(family.document);
    const std::string id = insertSeededPrimary(layered);
    // Each call rebuilds the same document, so the settings add up through this function. A value
    // that should no longer act has to be set back explicitly.
    const auto setLayer = [&](const char* key, double value) {
        layered = withLayerValue(layered, id, key, ns::Value(value));
    };
    setLayer("cmexposure", -4);
    const HalfReadback e4 = family.need(context, "primary-four-stop-extra-before-output", up, layered);
    // The root exposure is 0 in this render and the layer holds the -4. Agreement with the root
    // pull means the layer works on scene values before the output's tone mapping; a pull made
    // after it could not give the same highlights.
    recordWithin(context, "primary-independent-grade-before-main-output", difference(r4, e4), 0.002);

    // Here the scene itself is scaled by 0.0625 = 2^-4 before the camera encoding, and the grade
    // is neutral. The level 64 enters as 4, which is what a -4 stop exposure must turn it into if
    // no highlight was lost on the way.
    family.source(qxcm::reference::encodeCameraSource(scenePattern(0.0625f)));
    const HalfReadback rs = family.need(context, "primary-independent-OCIO-reduced-scene-input", up);
    {
        const Difference d = difference(r4, rs);
        // Index 4 * 7 is the red of pixel 7, whose scene level is 64, the brightest in the
        // pattern. The two logged values are premultiplied by that pixel's alpha of 0.5.
        context.record("primary-highlights-recovered-before-mapping-reference",
                       d.maxAbsoluteError < 0.008 && d.nonfiniteComponents == 0,
                       {{"maxDifference", ns::Value(d.maxAbsoluteError)},
                        {"scene64afterMinus4", ns::Value(double(component(r4, 4 * 7)))},
                        {"independentReference", ns::Value(double(component(rs, 4 * 7)))}});
    }
    // The reduced scene must leave the tile before the next renders, since they are compared with
    // each other and with the main render on the full camera frame.
    family.source(family.camera);
    writeHostChart(context.runtimePath(), family.camera, r4);

    // The exposure goes back to 0 so that the contrast of 0.3 is the layer's only grade. Contrast
    // depends on the space it is applied in, so changing the layer's working space alone must move
    // the result by more than 0.001.
    setLayer("cmexposure", 0);
    setLayer("cmcontrast", 0.3);
    const HalfReadback ld = family.need(context, "primary-local-DI-contrast", up, layered);
    setLayer("cmworkingTransfer", 1);
    setLayer("cmworkingGamut", 2);
    const HalfReadback la = family.need(context, "primary-local-ACES-contrast", up, layered);
    {
        Comparisons compared;
        const bool held = compared.ordered("difference(ld, la).maxAbsoluteError > 0.001",
                                           difference(ld, la).maxAbsoluteError, ">", 0.001);
        context.record("primary-local-working-selection-is-effective", held, compared.details());
    }
    // Contrast and working space stay as they were, and the layer's input changes from the seeded
    // DaVinci pair to the ACEScct pair. If the workspace overrode the layer's own input, this
    // render would equal the previous one.
    setLayer("cminputTransfer", 1);
    setLayer("cminputGamut", 2);
    const HalfReadback li = family.need(context, "primary-local-input-CST-selection", up, layered);
    {
        Comparisons compared;
        const bool held = compared.ordered("difference(li, la).maxAbsoluteError > 0.01",
                                           difference(li, la).maxAbsoluteError, ">", 0.01);
        context.record("primary-local-input-CST-is-not-overridden", held, compared.details());
    }

    // The block still carries the -4 stop exposure, so any share of the grade that got past the
    // mask would darken the frame. The result must equal the main render exactly, which also
    // requires the input and output conversions to run.
    const HalfReadback zm = family.need(context, "primary-zero-mask", rootPull,
                                        withBaseMasks(QXMutablePlist(family.document), "primary",
                                                      ns::Value(ns::Array{zeroMask()})));
    QXUniforms zeroMix = rootPull;
    // The same pull is switched off here by the mix instead of the mask, and it has to meet the
    // same exact equality.
    zeroMix.cm.mix = 0;
    const HalfReadback zx = family.need(context, "primary-zero-grade-mix", zeroMix);
    {
        const Difference masked = difference(zm, family.main), mixed = difference(zx, family.main);
        context.record("primary-zero-mask-and-mix-retain-CST-boundaries",
                       masked.maxAbsoluteError == 0 && mixed.maxAbsoluteError == 0,
                       {{"mask", ns::Value(measure(masked))}, {"mix", ns::Value(measure(mixed))}});
    }

    QXUniforms half = up, full = up;
    // One stop doubles the light, and half of that mixed with half of the original gives 0.5 * 2 +
    // 0.5 * 1 = 1.5 times. Since log2(1.5) = 0.5849625, a full-strength exposure of that size is
    // the reference. Mixing log-encoded values instead would give a different factor.
    half.cm.exposure = 1, half.cm.mix = 0.5f;
    full.cm.exposure = 0.5849625f, full.cm.mix = 1;
    const HalfReadback h = family.need(context, "primary-linear-light-half-mix", half);
    const HalfReadback f = family.need(context, "primary-linear-light-mix-reference", full);
    {
        const Difference d = difference(h, f);
        context.record("primary-mix-in-linear-AP1", d.maxAbsoluteError < 0.003, measure(d));
    }

    QXUniforms print = up;
    // The same print setting is rendered in both working spaces, which must agree within 0.005.
    // The count of more than 20 components changed from the main render guards against agreement
    // that comes from the print doing nothing.
    print.filmPrint.x = 1, print.filmPrint.y = 0.6f;
    const HalfReadback pd = family.need(context, "primary-print-DWG-before-output", print);
    print.cm.workingTransfer = 1, print.cm.workingGamut = 2;
    const HalfReadback pa = family.need(context, "primary-print-ACES-before-output", print);
    {
        const Difference d = difference(pd, pa);
        context.record("primary-print-domain-adapts-to-selected-working-space",
                       d.maxAbsoluteError < 0.005 && difference(pd, family.main).changedComponents > 20, measure(d));
    }
}

// ---- Primary layers following the workspace ---------------------------------------------------

// A number of the last layer's values (NaN when absent).
double lastLayerValue(const ns::Value& document, const char* key) {
    const ns::Value& layers = document["layers"];
    const std::size_t count = layers.isArray() ? layers.array().size() : 0;
    // A missing layer, a missing key or a value that is not a number ends as NaN, which equals no
    // expected number, so the comparisons fail instead of passing on a default.
    const ns::Value& value = count ? layers[count - 1]["values"][key] : ns::Value();
    return value.isNumber() ? value.doubleValue() : NAN;
}

// A project in the primary state whose document holds a primary layer added as the
// editors add one (inserted after the base primary tool and seeded with the
// workspace, DaVinci Intermediate / DaVinci Wide Gamut); a workspace change moves
// every followed slot, and a slot set by hand through the layer's manager keeps its
// value and stops following.
void primaryLayerDomains(Context& context, const ns::Value& state) {
    const ns::Time zero = ns::Time::zero();
    fx::testing::QXDiagnosticManager m3;
    qx::Error error;
    QXAssetState asset;
    asset.setColorManagement(state);
    // The parameters must be created before the assets are written to the host. Without this
    // project the later comparisons would have nothing to read, so a failure stops here with an
    // exception.
    if (!QXCreateParameters(&m3, &error) || !QXWriteAssets(&m3, asset, zero))
        throw DiagnosticException(kDiagnosticStop, "primary-layer-project-not-made");
    QXWriteTools(&m3, withPrimaryLayers(1), zero);

    ns::Value followed = QXMutablePlist(QXReadTools(&m3, zero).document());
    // The layer was seeded with 10 and 16. After the workspace moves to 1 and 2, the checked
    // input, working and output slots must hold the new codes.
    QXFollowPrimaryWorkingSpace(followed, 1, 2);
    {
        Comparisons compared;
        const bool held = compared.same("lastLayerValue(followed, 'cminputTransfer') == 1",
                                        lastLayerValue(followed, "cminputTransfer"), 1) &&
                          compared.same("lastLayerValue(followed, 'cmworkingGamut') == 2",
                                        lastLayerValue(followed, "cmworkingGamut"), 2) &&
                          compared.same("lastLayerValue(followed, 'cmoutputTransfer') == 1",
                                        lastLayerValue(followed, "cmoutputTransfer"), 1);
        context.record("primary-workspace-change-updates-inherited-domains", held, compared.details());
    }

    // The followed document goes back to the host first, because the manager below edits the layer
    // through that host.
    QXWriteTools(&m3, followed, zero);
    const ns::Value& layers = followed["layers"];
    const std::size_t count = layers.isArray() ? layers.array().size() : 0;
    bool set = false;
    if (count > 0) {
        QXToolManager manager(&m3, layers[count - 1]);
        // The parameter is looked up by its key, so the check does not depend on the number of its
        // pid. If the key is not found, "set" stays false and the final check fails.
        for (const QXDescriptor& descriptor : QXDescriptors())
            if (descriptor.key == "cmworkingTransfer") {
                manager.startAction(&manager);
                // The slot holds 1 after the workspace change above, so 10 is a real edit and not
                // a repeat of the current value. The edit is made between startAction and
                // endAction.
                set = manager.setFloatValue(10, descriptor.pid, zero);
                manager.endAction(&manager);
            }
    }
    ns::Value manual = QXMutablePlist(QXReadTools(&m3, zero).document());
    // The document is read again so that it includes the hand edit, and the workspace then moves
    // to 4 and 4. The working transfer must stay at 10, while the input transfer and the output
    // gamut move to 4.
    QXFollowPrimaryWorkingSpace(manual, 4, 4);
    const ns::Value& manualLayers = manual["layers"];
    const std::size_t manualCount = manualLayers.isArray() ? manualLayers.array().size() : 0;
    const ns::Value follow = manualCount ? manualLayers[manualCount - 1]["primaryFollow"] : ns::Value();
    {
        Comparisons compared;
        const bool held = compared.holds("set", set) &&
                          compared.same("lastLayerValue(manual, 'cmworkingTransfer') == 10",
                                        lastLayerValue(manual, "cmworkingTransfer"), 10) &&
                          compared.same("lastLayerValue(manual, 'cminputTransfer') == 4",
                                        lastLayerValue(manual, "cminputTransfer"), 4) &&
                          compared.same("lastLayerValue(manual, 'cmoutputGamut') == 4",
                                        lastLayerValue(manual, "cmoutputGamut"), 4) &&
                          compared.holds("follow.isNumber()", follow.isNumber()) &&
                          compared.same("follow.integerValue() == 5", follow.integerValue(), 5);
        context.record("primary-manual-local-space-retains-choice-and-follows-boundaries", held, compared.details());
    }
}

// ---- Primary outputs, extended values and export ----------------------------------------------

// The float-domain frame: every fourth pixel transparent with a colour hidden under
// it (one component negative), the others a quarter covered with a negative and a
// super-white component.
HalfReadback floatDomainPattern() {
    HalfReadback halves(kPixels * 4);
    for (std::size_t i = 0; i < kPixels; ++i) {
        // The values are given as raw half bit patterns, so the source is exact and no rounding
        // happens in the test itself. The fourth entry is alpha: 0 for the hidden pixel and 0.25
        // for the covered one.
        static constexpr std::uint16_t hidden[4] = {0x2C7B, 0xA51F, 0x3800, 0x0000};
        static constexpr std::uint16_t covered[4] = {0x90C1, 0x1EF7, 0x4654, 0x3400};
        const std::uint16_t* pixel = i % 4 == 0 ? hidden : covered;
        for (int c = 0; c < 4; ++c) halves[4 * i + c] = pixel[c];
    }
    return halves;
}

// The block with input, working and output all linear ACES AP1, no tone mapping.
QXUniforms linearAP1(QXUniforms u) {
    u.cm.inputTransfer = 20, u.cm.inputGamut = 2;
    u.cm.workingTransfer = 20, u.cm.workingGamut = 2;
    // With the same pair at input, working and output, the conversions should cancel out, and
    // whatever changes the frame comes from the grade set on top.
    u.cm.outputTransfer = 20, u.cm.outputGamut = 2, u.cm.toneMapping = 0;
    return u;
}

struct ExportedCube {
    bool written = false;
    std::vector<float> values;
    // The size stays 0 until a cube has been read, and goes back to 0 when reading fails, so the
    // checks for 65 also catch a file that cannot be parsed.
    std::uint32_t dimension = 0;
    std::string text;
    qx::Error error;
};

ExportedCube exportPrimaryCube(PrimaryFamily& family, const std::string& path, const QXUniforms& uniforms) {
    ExportedCube cube;
    cube.written = family.renderer.exportLUT(path, uniforms, ns::Value(ns::Dictionary{}), ns::Value(), family.document,
                                             family.state, &cube.error);
    if (!cube.written) return cube;
    if (!QXLUTReadCube(path, cube.values, cube.dimension, nullptr)) cube.dimension = 0;
    // The file is read a second time as plain text because the parsed values do not include the
    // header, where a check looks for a marker.
    if (std::optional<ns::Bytes> bytes = ns::readFile(path, nullptr)) cube.text.assign(bytes->begin(), bytes->end());
    return cube;
}

// Red of the lattice entry (i, i, i) of a read cube (RGBA entries, red index fastest).
double latticeRed(const ExportedCube& cube, std::size_t i) {
    // Red runs fastest, so entry (r, g, b) is number r + n * g + n * n * b, with four floats each.
    // For n = 65 and i = 32 that is 32 + 2080 + 135200 = 137312, and its red is at 549248. The
    // test n > i rejects an unread cube before the index is used.
    const std::size_t n = cube.dimension, at = 4 * (i + n * i + n * n * i);
    return n > i && at < cube.values.size() ? cube.values[at] : NAN;
}

void primaryOutputs(Context& context, PrimaryFamily& family) {
    const QXUniforms& up = family.up;
    QXUniforms declared = up;
    // The output is declared as the working space itself, without tone mapping. It must therefore
    // match, component for component, the earlier render with the output stage off, and it must
    // differ clearly from the Rec.709 main render.
    declared.cm.outputTransfer = 10, declared.cm.outputGamut = 16, declared.cm.toneMapping = 0;
    const HalfReadback dl = family.need(context, "primary-declared-Log-output", declared);
    {
        const Difference same = difference(family.working, dl), moved = difference(dl, family.main);
        context.record("primary-declared-output-controls-restored",
                       identical(same) && moved.maxAbsoluteError > 0.05,
                       {{"working", ns::Value(measure(same))}, {"main", ns::Value(measure(moved))}});
    }
    QXUniforms untoned = up;
    // Only tone mapping changes from the main block, so a difference above 0.05 shows that the
    // switch acts. The pattern's levels up to 64 give it highlights to compress.
    untoned.cm.toneMapping = 0;
    const HalfReadback nt = family.need(context, "primary-no-output-tone-map", untoned);
    {
        Comparisons compared;
        const bool held = compared.ordered("difference(nt, family.main).maxAbsoluteError > 0.05",
                                           difference(nt, family.main).maxAbsoluteError, ">", 0.05);
        context.record("primary-tone-mapping-switch-restored", held, compared.details());
    }

    {
        QXUniforms logData = up;
        // An active HSL hue is combined with a log working space and no display output, and the
        // renderer is expected to refuse. An empty frame alone is not enough: the message must
        // also hold a text other than the "no error" constant.
        logData.hslHueA.x = 20;
        logData.cm.workingTransfer = 1, logData.cm.workingGamut = 2;
        logData.cm.outputEnabled = 0, logData.cm.toneMapping = 0;
        std::string message;
        const HalfReadback refused = family.render()(logData, family.document, &message);
        context.record("primary-Log-data-output-rejects-SDR-finishing",
                       refused.empty() && !message.empty() && message != kNoErrorDescription,
                       {{"error", ns::Value(message)}});
    }
    {
        QXUniforms eye = up;
        eye.hslHueA.x = 20;
        // The primary section is off while the HSL hue stays active. The managed render must then
        // equal an unmanaged one with the same block, so neither the input nor the output
        // conversion may run, but the hue change must.
        eye.primarySectionEnabled = 0;
        const HalfReadback ey = family.need(context, "primary-main-eye-keeps-other-tools", eye);
        const HalfReadback plain = render(context.run(), family.renderer, *family.gpu.source, *family.gpu.destination,
                                          *family.gpu.device, eye, ns::Value(ns::Dictionary{}),
                                          "primary-eye-unmanaged-reference");
        recordIdentical(context, "primary-main-eye-bypasses-whole-CST-retains-tools", difference(ey, plain));
    }

    const HalfReadback p4 = floatDomainPattern();
    // This pattern replaces the camera frame for the identity and exposure checks and has to be
    // replaced again after them.
    family.source(p4);
    const HalfReadback identity =
        family.need(context, "primary-negative-superwhite-hidden-RGB", linearAP1(up));
    recordWithin(context, "primary-float-domain-identity-retains-extended-values", difference(p4, identity), 0.002);
    {
        QXUniforms stop = linearAP1(up);
        stop.cm.exposure = 1;
        const HalfReadback e = family.need(context, "primary-linear-exposure-extended-values", stop);
        using qxcm::reference::srgbEncode;
        // Starting from the size comparison makes an empty render fail at once, since the loop
        // then does not run.
        bool linear = e.size() == p4.size();
        for (std::size_t i = 1; linear && i < kPixels; ++i) {
            const float a = mtl::floatFromHalf(p4[4 * i + 3]);
            if (!(a > 0)) continue;
            // The stop must double the covered pixel's code values, from 0.18 to 0.36 in green and
            // from -0.03 to -0.06 in red. The read-back is divided by alpha and sRGB-encoded to
            // get back to those code values. Transparent pixels are skipped above because they
            // have no alpha to divide by.
            linear = std::fabs(srgbEncode(component(e, 4 * i + 1) / a) - 0.36f) < 0.002f &&
                     std::fabs(srgbEncode(component(e, 4 * i) / a) + 0.06f) < 0.002f;
        }
        // The logged values come from pixel 1, the first covered one: halves 4 and 5 are its red
        // and green, and the factor 4 undoes its alpha of 0.25.
        context.record("primary-one-stop-exposure-is-linear-light-with-negative-values", linear,
                       {{"negative", ns::Value(double(srgbEncode(4 * component(e, 4))))},
                        {"grey", ns::Value(double(srgbEncode(4 * component(e, 5))))}});
    }
    // The camera frame must be back before the next block, whose result is compared with the
    // declared-output render made from it.
    family.source(family.camera);

    {
        QXUniforms disabled = declared;
        // Each control has either a strength with its section off or a strength of 0, so none may
        // act. The two LUT paths name files that do not exist, which would expose an attempt to
        // load them. The frame must equal the declared-output render exactly.
        disabled.texture = 25, disabled.textureEnabled = 0;
        disabled.postLUTStrength = 0;
        disabled.extraPostLUTStrengths.x = 0.8f, disabled.extraLookSectionEnableds.x = 0;
        const ns::Value paths(ns::Dictionary{{"look0", ns::Value("/nonexistent/disabled.cube")},
                                             {"look1", ns::Value("/nonexistent/disabled2.cube")}});
        std::string message;
        const HalfReadback result = family.render()(disabled, family.document, &message, paths);
        const Difference d = difference(result, dl);
        context.record("primary-data-output-ignores-disabled-SDR-and-LUT-controls",
                       !result.empty() && identical(d),
                       {{"error", ns::Value(message)}});
    }

    // The inspector's primary card and its added layer, then the layers' domains and
    // the stored preset of the chain.
    QXDiagnosticsPrimaryInspector(context);
    primaryLayerDomains(context, family.state);
    QXDiagnosticsPrimaryPreset(context);

    {
        const ExportedCube cube =
            exportPrimaryCube(family, ns::appendPathComponent(context.runtimePath(), "primary-v3.cube"), declared);
        context.record("primary-v3-Cube65-declared-encoding",
                       cube.written && cube.dimension == 65 && cube.text.find("V3 input") != std::string::npos,
                       {{"error", ns::Value(errorText(cube.error))}});
    }
    {
        // Starting from NaN makes the comparison fail for a cube that gives no value.
        double red[2] = {NAN, NAN};
        bool read = true;
        const int gammas[2] = {1001, 1003};
        for (int k = 0; k < 2; ++k) {
            QXUniforms gamma = linearAP1(up);
            gamma.cm.outputTransfer = float(gammas[k]), gamma.cm.outputGamut = 22;
            gamma.cm.exposure = 0;
            const std::string name = "primary-gamma-" + std::to_string(gammas[k]) + ".cube";
            const ExportedCube cube =
                exportPrimaryCube(family, ns::appendPathComponent(context.runtimePath(), name), gamma);
            read = read && cube.written && cube.dimension == 65;
            // Entry 32 of 65 is the middle of the axis, 32 / 64 = 0.5, on the grey diagonal. With
            // linear input and no grade only the output curve acts on it: 0.5^(1/2.2) = 0.72974
            // and 0.5^(1/2.6) = 0.76598, the two numbers expected below.
            red[k] = latticeRed(cube, 32);
        }
        context.record("primary-Cube-restores-output-gamma-selection",
                       read && std::fabs(red[0] - 0.7297401) < 0.001 && std::fabs(red[1] - 0.7659832) < 0.001,
                       {{"Gamma22", ns::Value(red[0])}, {"Gamma26", ns::Value(red[1])}});
    }
}

// ---- Unified output chain ---------------------------------------------------------------------

ns::Value withOutputAfter(const ns::Value& document, const ns::Value& anchor) {
    ns::Dictionary edited = document.mutableDictionary();
    // The anchor is stored as given, without a check that such a node exists. This lets the caller
    // build the document with an unknown anchor that validation must reject.
    edited["outputAfter"] = anchor;
    return ns::Value(std::move(edited));
}

void unifiedDocumentOrder(Context& context) {
    const ns::Value state = QXUnifiedColorDefaults();
    {
        Comparisons compared;
        // The comparisons stop at the first failure, so the details end with the one that failed.
        // The last one makes sure that the unified defaults are not the version-3 defaults under
        // another name.
        const bool held = compared.holds("QXManagedColorValid(state, nullptr)", QXManagedColorValid(state, nullptr)) &&
                          compared.holds("QXUnifiedColorState(state)", QXUnifiedColorState(state)) &&
                          compared.differ("state != QXPrimaryColorDefaults()", state, QXPrimaryColorDefaults());
        context.need("unified-v4-valid-and-distinct-from-v3", held, compared.details());
    }
    ns::Value document = QXMutablePlist(QXInitialToolDocument());
    const std::vector<std::string> order = QXUnifiedRenderOrder(document);
    {
        Comparisons compared;
        const bool held = compared.holds("!order.empty()", !order.empty()) &&
                          compared.same("order.back() == 'output'", order.back(), "output");
        context.record("unified-default-output-is-last", held, compared.details());
    }

    const ns::Value curve = QXInsertTool(document, "curve", "base:hsl");
    const std::string id = curve["id"].isString() ? curve["id"].string() : std::string();
    // The output node is tied to the new curve by its ID, not by a position in the list, so it
    // must come directly after that curve wherever the order places it.
    document = withOutputAfter(document, ns::Value(id));
    const std::vector<std::string> moved = QXUnifiedRenderOrder(document);
    const auto at = [&](const std::string& node) { return std::find(moved.begin(), moved.end(), node) - moved.begin(); };
    {
        Comparisons compared;
        const bool held = compared.holds("!id.empty()", !id.empty()) &&
                          compared.same("at('output') == at(id) + 1", at("output"), at(id) + 1) &&
                          compared.holds("QXValidToolDocument(document)", QXValidToolDocument(document));
        context.record("unified-output-follows-stable-uuid", held, compared.details());
    }
    // Removing the curve takes away the node that the output refers to. The reference must fall
    // back to "base:hsl", the tool the curve had been inserted after, and the document must stay
    // valid.
    const bool removed = QXRemoveTool(document, id);
    {
        Comparisons compared;
        const bool held = compared.holds("removed", removed) &&
                          compared.holds("QXValidToolDocument(document)", QXValidToolDocument(document)) &&
                          compared.same("document['outputAfter'] == ns::Value('base:hsl')",
                                        document["outputAfter"], ns::Value("base:hsl"));
        context.record("unified-deleting-anchor-keeps-valid-output-order", held, compared.details());
    }
    context.record("unified-rejects-unknown-output-anchor",
                   !QXValidToolDocument(withOutputAfter(document, ns::Value("unknown"))));
}

// Code values of each column: red -0.04, green 0.18 + c / 100, blue 4.0, opaque,
// stored sRGB-decoded.
HalfReadback unifiedPattern() {
    HalfReadback halves(kPixels * 4);
    for (std::size_t i = 0; i < kPixels; ++i) {
        halves[4 * i + 0] = 0x9A57;  // -0.0030956
        // Green rises by 0.01 for each column, so column 10 holds code 0.28. Red and blue are
        // constant, which lets the checks read any pixel for the negative and the super-white
        // value.
        halves[4 * i + 1] = mtl::halfFromFloat(srgbDecode(0.18f + float(i % QXDiagnosticGPU::kWidth) / 100.0f));
        halves[4 * i + 2] = 0x4E54;  // 25.3125
        halves[4 * i + 3] = mtl::halfFromFloat(1.0f);
    }
    return halves;
}

void unifiedChain(Context& context, QXDiagnosticGPU& gpu) {
    // These tiles are separate from the fixture's, so the unified pattern does not disturb the
    // frame that other checks render from.
    auto source = fx::testing::QXDiagnosticTile::create(gpu.device, QXDiagnosticGPU::kWidth, QXDiagnosticGPU::kHeight);
    auto destination =
        fx::testing::QXDiagnosticTile::create(gpu.device, QXDiagnosticGPU::kWidth, QXDiagnosticGPU::kHeight);
    if (!source || !destination) throw DiagnosticException(kDiagnosticStop, "unified-tiles-not-made");
    write(*source, *gpu.device, unifiedPattern());
    QXRenderer renderer;
    // ManagedRender keeps a reference to this state, so it needs a named variable that lives as
    // long as the render object.
    const ns::Value state = QXUnifiedColorDefaults();
    const ManagedRender render{renderer, *source, *destination, *gpu.device, state};
    ns::Value document = QXMutablePlist(QXInitialToolDocument());

    QXUniforms uu = baseBlock();
    uu.cm.configured = 1;
    // Input, working and output are the same linear pair with Rec.709 primaries and no tone
    // mapping, which makes this block the neutral reference for the checks below.
    uu.cm.inputTransfer = 20, uu.cm.inputGamut = 22;
    uu.cm.workingTransfer = 20, uu.cm.workingGamut = 22;
    uu.cm.outputTransfer = 20, uu.cm.outputGamut = 22, uu.cm.toneMapping = 0;

    const HalfReadback neutral = render.need(context, "unified-neutral-wide-chain-renders", uu, document);
    {
        Comparisons compared;
        // The expected values are the code values -0.04 and 4.0 themselves, not the sRGB-decoded
        // numbers that the source tile stores. Comparing the frame with itself in the last test
        // serves to count its non-finite components.
        const bool held = compared.ordered("std::fabs(component(neutral, 0) + 0.04f) < 0.002f",
                                           std::fabs(component(neutral, 0) + 0.04f), "<", 0.002f) &&
                          compared.ordered("std::fabs(component(neutral, 2) - 4.0f) < 0.01f",
                                           std::fabs(component(neutral, 2) - 4.0f), "<", 0.01f) &&
                          compared.same("difference(neutral, neutral).nonfiniteComponents == 0",
                                        difference(neutral, neutral).nonfiniteComponents, 0);
        context.record("unified-neutral-preserves-negative-and-superwhite", held, compared.details());
    }

    QXUniforms exposure = uu;
    // This is the block's own exposure, not cm.exposure. One stop must double both extremes, from
    // -0.04 to -0.08 and from 4.0 to 8.0; a clamp to the range 0 to 1 anywhere in the chain would
    // break both.
    exposure.exposure = 1;
    const HalfReadback exposed = render.need(context, "unified-scene-exposure", exposure, document);
    context.record("unified-scene-exposure-doubles-negative-and-superwhite",
                   std::fabs(component(exposed, 0) + 0.08f) < 0.003f && std::fabs(component(exposed, 2) - 8.0f) < 0.03f,
                   {{"red", ns::Value(double(component(exposed, 0)))},
                    {"blue", ns::Value(double(component(exposed, 2)))}});

    QXUniforms hsl = uu;
    // The HSL stage is now active on a blue of 4.0. The result must stay above 2.9, so the part
    // above 1 has to be carried past the stage and not cut off by it.
    hsl.hslHueA.x = 20, hsl.hslHueB.x = 20;
    const HalfReadback hslFrame = render.need(context, "unified-HSL-before-output-accepts-linear-domain", hsl, document);
    context.record("unified-active-bounded-tool-carries-superwhite-residual",
                   component(hslFrame, 2) > 2.9f && difference(neutral, hslFrame).nonfiniteComponents == 0,
                   {{"blue", ns::Value(double(component(hslFrame, 2)))}});


    // The HSL block is reused with a mask of strength 0, so the stage is present but selects
    // nothing. The frame must be identical to the neutral one, including the negative and
    // super-white values.
    document = withBaseMasks(document, "hsl", ns::Value(ns::Array{zeroMask()}));
    const HalfReadback masked = render.need(context, "unified-zero-mask", hsl, document);
    const Difference zero = difference(masked, neutral);
    context.record("unified-zero-mask-is-exact-neutral", identical(zero),
                   measure(zero));
    // The mask has to go, or the HSL stage would have no effect in the two renders below and
    // moving the output node could not change them.
    document = withBaseMasks(document, "hsl", ns::Value());

    // Where the output node stands: at the end, or right after the base primary
    // stage (before the HSL stage, which then meets the display output's domain).
    QXUniforms moved = baseBlock();
    moved.hslHueA.x = 20, moved.hslHueB.x = 20, moved.hslSatA.x = 40;
    moved.cm.configured = 1;
    moved.cm.inputTransfer = 20, moved.cm.inputGamut = 22;
    moved.cm.workingTransfer = 20, moved.cm.workingGamut = 22;
    // Unlike the neutral block, this one has a display output with tone mapping, so it matters
    // whether the HSL stage sees scene values or display values.
    moved.cm.outputTransfer = 1002, moved.cm.outputGamut = 22, moved.cm.toneMapping = 1;
    const HalfReadback last = render.need(context, "unified-last-output", moved, document);
    const HalfReadback middle =
        render.need(context, "unified-middle-output", moved, withOutputAfter(document, ns::Value("base:primary")));
    const double moves = difference(last, middle).maxAbsoluteError;
    context.record("unified-moving-output-changes-actual-domain-order", moves > 0.001,
                   {{"difference", ns::Value(moves)}});
}

}  // namespace

void QXDiagnosticsPrimaryPaths(Context& context) {
    // This entry makes a renderer for the run; the other one lets a caller supply its own.
    QXRenderer renderer;
    QXDiagnosticsPrimaryPathsWith(context, renderer);
}

// The caller's renderer serves the primary checks, while the unified chain makes its own. The
// fixture is tested for its device and both tiles before anything dereferences them.
void QXDiagnosticsPrimaryPathsWith(Context& context, QXRenderer& primaryRenderer) {
    QXDiagnosticGPU& gpu = context.fixture<QXDiagnosticGPU>();
    if (!gpu.device || !gpu.source || !gpu.destination)
        throw DiagnosticException(kDiagnosticStop, "primary-paths-without-gpu-fixture");
    {
        // The fixture's source frame is read back before the primary checks write their patterns
        // over it, and is written back once they are done, so later users of the fixture find the
        // frame they expect.
        const HalfReadback standard = read(*gpu.source, *gpu.device);
        PrimaryFamily family(gpu, primaryRenderer);
        primaryStateAndDomains(context, family);
        primaryGradeOrder(context, family);
        primaryOutputs(context, family);
        family.source(standard);
    }
    // The document checks need no tiles or renderer. They run before the chain that renders with
    // the same version-4 state.
    unifiedDocumentOrder(context);
    unifiedChain(context, gpu);
    // The inspector's output card closes the unified family.
    QXDiagnosticsUnifiedInspector(context);
}

}  // namespace qx::diagnostics
