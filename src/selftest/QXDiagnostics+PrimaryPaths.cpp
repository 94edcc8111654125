// SPDX-License-Identifier: Apache-2.0
// Self-test checks of the primary colour-space and unified render paths: the
// version-3 state and its working domains against the colour-management core's
// conversions of a camera source; the version-4 state, the place of its output
// node in the tool order, and a wide neutral chain, a scene exposure, an HSL stage
// and a zero-strength mask on a synthetic frame with negative and super-white code
// values; then where the output node stands in the render.
#include <algorithm>
#include <cmath>

#include "colormanagement/QXCMReference.h"
#include "effect/QXCustomValues.h"
#include "effect/QXManagedColor.h"
#include "effect/QXManagedColorState.h"
#include "effect/QXToolState.h"
#include "effect/QXUniforms.h"
#include "metal/MTLHalf.h"
#include "metal/MTLTexture.h"
#include "renderer/QXRenderer.h"
#include "selftest/QXDiagnosticGPU.h"
#include "selftest/QXDiagnosticRun.h"
#include "selftest/QXDiagnosticTools.h"
#include "selftest/QXFrameCompare.h"

namespace qx::diagnostics {

namespace {

using qxcm::reference::srgbDecode;

constexpr std::size_t kPixels = QXDiagnosticGPU::kWidth * QXDiagnosticGPU::kHeight;

// One frame through the production entry with a colour-management state.
struct ManagedRender {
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

void write(const fx::ImageTile& tile, const mtl::Device& device, const HalfReadback& halves) {
    const auto texture = tile.metalTextureForDevice(device);
    texture->replaceRegion(mtl::Region::make2D(0, 0, texture->width(), texture->height()), 0, halves.data(),
                           texture->width() * 8);
}

// Straight colour of each pixel through `curve`, premultiplied again, as halves.
template <class Curve> HalfReadback curved(const std::vector<QXCompositeRGBA>& pixels, Curve curve) {
    HalfReadback out(pixels.size() * 4);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        const QXCompositeRGBA& p = pixels[i];
        const float v[3] = {p.r, p.g, p.b};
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
        const float v = levels[i % 8] * scale, a = i % 5 == 0 ? 1.0f : 0.5f;
        pixels[i] = i % 3 == 0 ? QXCompositeRGBA{v * a, v * a, v * a, a}
                               : QXCompositeRGBA{v * a, 0.9f * v * a, 0.6f * v * a, a};
    }
    return pixels;
}

// The camera source in a working domain: its code values in that space, stored
// sRGB-decoded as the tile carries code values.
HalfReadback workingReference(const HalfReadback& camera, qxcm::Space space) {
    return curved(qxcm::reference::decodeCameraSource(space, kPixels, camera), srgbDecode);
}

ns::Value withPrimaryLayers(int count) {
    ns::Value document = QXMutablePlist(QXToolDocument().document());
    for (int i = 0; i < count; ++i) {
        const ns::Value layer = QXInsertTool(document, "primary", "base:primary");
        if (layer.isNil()) continue;
        ns::Dictionary edited = document.mutableDictionary();
        ns::Array layers = document["layers"].mutableArray();
        for (ns::Value& l : layers)
            if (l["id"] == layer["id"]) QXSeedPrimaryWorkingSpace(l, 10, 16);
        edited["layers"] = ns::Value(std::move(layers));
        document = ns::Value(std::move(edited));
    }
    return document;
}

// The run's base block: catalogue defaults with a Rec.709 Gamma 2.4 input, no tone
// mapping, skin protection off.
QXUniforms baseBlock() {
    QXUniforms u;
    QXDefaultUniforms(&u);
    u.cm.inputTransfer = 1002, u.cm.inputGamut = 22, u.cm.toneMapping = 0;
    u.skinFaceOnly = 0;
    u.skinProtection.x = 0;
    return u;
}

// ---- Primary colour-space state and working domains ------------------------------------------

void primaryStateAndDomains(Context& context, QXDiagnosticGPU& gpu) {
    const ns::Value state = QXPrimaryColorDefaults();
    context.need("primary-v3-independent-state-valid", QXManagedColorValid(state, nullptr) && QXPrimaryColorState(state));
    ns::Dictionary conflicting = state.mutableDictionary();
    conflicting["input"] = ns::Value(109);
    context.record("primary-v3-rejects-conflicting-global-input",
                   !QXManagedColorValid(ns::Value(std::move(conflicting)), nullptr));
    QXAssetState asset;
    asset.setColorManagement(state);
    const std::optional<QXAssetState> decoded = QXAssetState::unarchive(asset.archive());
    context.record("primary-v3-secure-state-roundtrip", decoded && *decoded == asset);

    QXRenderer renderer;
    const ns::Value document = QXToolDocument().document();
    const ManagedRender render{renderer, *gpu.source, *gpu.destination, *gpu.device, state};
    QXUniforms up = baseBlock();
    up.cm.configured = 1;
    up.cm.inputTransfer = 28, up.cm.inputGamut = 27;
    up.cm.workingTransfer = 10, up.cm.workingGamut = 16;
    up.cm.outputTransfer = 1002, up.cm.outputGamut = 22, up.cm.toneMapping = 1;

    const HalfReadback standard = read(*gpu.source, *gpu.device);
    const HalfReadback camera = qxcm::reference::encodeCameraSource(scenePattern(1));
    write(*gpu.source, *gpu.device, camera);
    const HalfReadback main = render.need(context, "primary-main-input-grade-output-render", up, document);

    QXUniforms domain = up;
    domain.cm.outputEnabled = 0, domain.cm.toneMapping = 0;
    const HalfReadback w = render.need(context, "primary-DWG-intermediate-without-display-output", domain, document);
    const Difference dwg = difference(workingReference(camera, qxcm::Space::DaVinciIntermediateWideGamut), w);
    context.record("primary-input-goes-directly-to-DWG-DI-not-709",
                   dwg.maxAbsoluteError < 0.003 && dwg.nonfiniteComponents == 0, measure(dwg));
    domain.cm.workingTransfer = 1, domain.cm.workingGamut = 2;
    const HalfReadback acescct = render.need(context, "primary-ACEScct-without-display-output", domain, document);
    const Difference aces = difference(workingReference(camera, qxcm::Space::ACEScct), acescct);
    context.record("primary-ACEScct-is-selectable-not-forced",
                   aces.maxAbsoluteError < 0.003 && aces.nonfiniteComponents == 0, measure(aces));

    const HalfReadback layered = render.need(context, "primary-four-inherited-neutral-layers", up, withPrimaryLayers(4));
    const Difference inherited = difference(main, layered);
    context.record("primary-new-layer-inherits-workspace-no-remap",
                   inherited.maxAbsoluteError == 0 && inherited.nonfiniteComponents == 0, measure(inherited));
    write(*gpu.source, *gpu.device, standard);
}

// ---- Unified output chain ---------------------------------------------------------------------

ns::Value withOutputAfter(const ns::Value& document, const ns::Value& anchor) {
    ns::Dictionary edited = document.mutableDictionary();
    edited["outputAfter"] = anchor;
    return ns::Value(std::move(edited));
}

void unifiedDocumentOrder(Context& context) {
    const ns::Value state = QXUnifiedColorDefaults();
    context.need("unified-v4-valid-and-distinct-from-v3", QXManagedColorValid(state, nullptr) &&
                                                              QXUnifiedColorState(state) &&
                                                              state != QXPrimaryColorDefaults());
    ns::Value document = QXMutablePlist(QXInitialToolDocument());
    const std::vector<std::string> order = QXUnifiedRenderOrder(document);
    context.record("unified-default-output-is-last", !order.empty() && order.back() == "output");

    const ns::Value curve = QXInsertTool(document, "curve", "base:hsl");
    const std::string id = curve["id"].isString() ? curve["id"].string() : std::string();
    document = withOutputAfter(document, ns::Value(id));
    const std::vector<std::string> moved = QXUnifiedRenderOrder(document);
    const auto at = [&](const std::string& node) { return std::find(moved.begin(), moved.end(), node) - moved.begin(); };
    context.record("unified-output-follows-stable-uuid",
                   !id.empty() && at("output") == at(id) + 1 && QXValidToolDocument(document));
    const bool removed = QXRemoveTool(document, id);
    context.record("unified-deleting-anchor-keeps-valid-output-order",
                   removed && QXValidToolDocument(document) && document["outputAfter"] == ns::Value("base:hsl"));
    context.record("unified-rejects-unknown-output-anchor",
                   !QXValidToolDocument(withOutputAfter(document, ns::Value("unknown"))));
}

// Code values of each column: red -0.04, green 0.18 + c / 100, blue 4.0, opaque,
// stored sRGB-decoded.
HalfReadback unifiedPattern() {
    HalfReadback halves(kPixels * 4);
    for (std::size_t i = 0; i < kPixels; ++i) {
        halves[4 * i + 0] = 0x9A57;  // -0.0030956
        halves[4 * i + 1] = mtl::halfFromFloat(srgbDecode(0.18f + float(i % QXDiagnosticGPU::kWidth) / 100.0f));
        halves[4 * i + 2] = 0x4E54;  // 25.3125
        halves[4 * i + 3] = mtl::halfFromFloat(1.0f);
    }
    return halves;
}

float component(const HalfReadback& frame, std::size_t index) {
    return index < frame.size() ? mtl::floatFromHalf(frame[index]) : NAN;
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
    if (masks.isNil()) baseMasks.erase(type);
    else baseMasks[type] = masks;
    edited["baseMasks"] = ns::Value(std::move(baseMasks));
    return ns::Value(std::move(edited));
}

void unifiedChain(Context& context, QXDiagnosticGPU& gpu) {
    auto source = fx::testing::QXDiagnosticTile::create(gpu.device, QXDiagnosticGPU::kWidth, QXDiagnosticGPU::kHeight);
    auto destination =
        fx::testing::QXDiagnosticTile::create(gpu.device, QXDiagnosticGPU::kWidth, QXDiagnosticGPU::kHeight);
    if (!source || !destination) throw DiagnosticException(kDiagnosticStop, "unified-tiles-not-made");
    write(*source, *gpu.device, unifiedPattern());
    QXRenderer renderer;
    const ns::Value state = QXUnifiedColorDefaults();
    const ManagedRender render{renderer, *source, *destination, *gpu.device, state};
    ns::Value document = QXMutablePlist(QXInitialToolDocument());

    QXUniforms uu = baseBlock();
    uu.cm.configured = 1;
    uu.cm.inputTransfer = 20, uu.cm.inputGamut = 22;
    uu.cm.workingTransfer = 20, uu.cm.workingGamut = 22;
    uu.cm.outputTransfer = 20, uu.cm.outputGamut = 22, uu.cm.toneMapping = 0;

    const HalfReadback neutral = render.need(context, "unified-neutral-wide-chain-renders", uu, document);
    context.record("unified-neutral-preserves-negative-and-superwhite",
                   std::fabs(component(neutral, 0) + 0.04f) < 0.002f && std::fabs(component(neutral, 2) - 4.0f) < 0.01f &&
                       difference(neutral, neutral).nonfiniteComponents == 0);

    QXUniforms exposure = uu;
    exposure.exposure = 1;
    const HalfReadback exposed = render.need(context, "unified-scene-exposure", exposure, document);
    context.record("unified-scene-exposure-doubles-negative-and-superwhite",
                   std::fabs(component(exposed, 0) + 0.08f) < 0.003f && std::fabs(component(exposed, 2) - 8.0f) < 0.03f,
                   {{"red", ns::Value(double(component(exposed, 0)))},
                    {"blue", ns::Value(double(component(exposed, 2)))}});

    QXUniforms hsl = uu;
    hsl.hslHueA.x = 20, hsl.hslHueB.x = 20;
    render.need(context, "unified-HSL-before-output-accepts-linear-domain", hsl, document);

    document = withBaseMasks(document, "hsl", ns::Value(ns::Array{zeroMask()}));
    const HalfReadback masked = render.need(context, "unified-zero-mask", hsl, document);
    const Difference zero = difference(masked, neutral);
    context.record("unified-zero-mask-is-exact-neutral", zero.maxAbsoluteError == 0 && zero.nonfiniteComponents == 0,
                   measure(zero));
    document = withBaseMasks(document, "hsl", ns::Value());

    // Where the output node stands: at the end, or right after the base primary
    // stage (before the HSL stage, which then meets the display output's domain).
    QXUniforms moved = baseBlock();
    moved.hslHueA.x = 20, moved.hslHueB.x = 20, moved.hslSatA.x = 40;
    moved.cm.configured = 1;
    moved.cm.inputTransfer = 20, moved.cm.inputGamut = 22;
    moved.cm.workingTransfer = 20, moved.cm.workingGamut = 22;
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
    QXDiagnosticGPU& gpu = context.fixture<QXDiagnosticGPU>();
    if (!gpu.device || !gpu.source || !gpu.destination)
        throw DiagnosticException(kDiagnosticStop, "primary-paths-without-gpu-fixture");
    primaryStateAndDomains(context, gpu);
    unifiedDocumentOrder(context);
    unifiedChain(context, gpu);
}

}  // namespace qx::diagnostics
