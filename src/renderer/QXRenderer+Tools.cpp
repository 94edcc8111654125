// SPDX-License-Identifier: Apache-2.0
// The tool layer stack: the base stages cut into segments around the stages that
// anchor layers, the black-and-white mix as two branches when layers sit inside
// it, the spider pass, the finishing tools (channel mixer, film, lens repair) and
// the tail layers, each layer rendered into a work tile of its own.
//
// Work tiles are half-float textures of the source's size. Each result replaces
// the current tile at once, so that a frame holds only the tiles still needed (the
// current one, the skin and original references, and a kept tile while the
// black-and-white branches run); nothing is written to the destination before
// the final copy.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>

#include "effect/QXToolRemoval.h"
#include "effect/QXToolState.h"
#include "metal/MTLBuffer.h"
#include "metal/MTLCommandBuffer.h"
#include "metal/MTLDevice.h"
#include "metal/MTLEncoder.h"
#include "metal/MTLTexture.h"
#include "renderer/QXExportTile.h"
#include "renderer/QXFilm.h"
#include "renderer/QXRenderError.h"
#include "renderer/QXRenderer.h"
#include "renderer/QXToolMask.h"
#include "renderer/QXToolStack.h"

namespace {

constexpr const char* kBadDocument = "工具或蒙版数据损坏，未更改原工程";
constexpr const char* kNoHostTexture = "宿主图像纹理不可用";
constexpr const char* kNoStackTile = "无法分配工具图层缓冲区";
constexpr const char* kNoSegmentTile = "无法分配原生工具分段缓冲区";
constexpr const char* kNoBranchTile = "无法分配黑白混合分支缓冲区";
constexpr const char* kNoMixTile = "无法分配黑白混合缓冲区";
constexpr const char* kNoMixWeight = "无法分配黑白混合权重";
constexpr const char* kNoSpiderTile = "无法分配蜘蛛盘缓冲区";
constexpr const char* kNoFinishingTile = "无法分配胶片工具缓冲区";
constexpr const char* kNoLayerTile = "无法分配新增工具缓冲区";
constexpr const char* kNoSkinMask = "无法分配新增工具蒙版缓冲区";

constexpr const char* kStageKeys[12] = {"base:primary", "base:primaries", "",          "base:curve",
                                        "base:levels",  "base:balance",   "base:hsl",  "base:grading",
                                        "base:base",    "base:blackwhite", "base:look", "base:skin"};
constexpr const char* kFinishingTools[3] = {"mixer", "film", "lens"};

std::shared_ptr<mtl::Texture> workTexture(mtl::Device& device, std::size_t width, std::size_t height,
                                          mtl::PixelFormat format) {
    mtl::TextureDescriptor d = mtl::TextureDescriptor::texture2D(format, width, height);
    d.storageMode = mtl::StorageMode::Private;
    d.usage = mtl::TextureUsageShaderRead | mtl::TextureUsageShaderWrite | mtl::TextureUsageRenderTarget;
    return device.newTexture(d);
}

ns::Value emptyDocument() {
    return ns::Value(ns::Dictionary{{"schema", ns::Value(1)},
                                    {"layers", ns::Value(ns::Array{})},
                                    {"baseMasks", ns::Value(ns::Dictionary{})}});
}

ns::Value arrayOrEmpty(const ns::Value& value) { return value.isArray() ? value : ns::Value(ns::Array{}); }

// The one mask of the black-and-white mix: a rectangle far larger than the frame,
// so its weight is the strength everywhere.
QXToolMaskEntry blackWhiteMixEntry(float mix) {
    QXToolMaskEntry e{};
    QXMaskParameters& p = e.parameters;
    p.version = 1;
    p.kind = QXMaskKindRectangle;
    p.centerX = 0.5f;
    p.centerY = 0.5f;
    p.width = 4000.0f;
    p.height = 4000.0f;
    p.strength = mix;
    p.gradientWidth = 0.3f;
    p.imageAspect = 1.0f;
    p.hueCoreHalfWidth = 1.0f / 12.0f;
    p.hueSoftWidth = 1.0f / 24.0f;
    p.neutralChromaLow = 0.002f;
    p.neutralChromaHigh = 0.02f;
    p.saturationRange = QXMaskRange{0.0f, 1.0f, 0.0f, 0.0f};
    p.lightnessRange = QXMaskRange{0.0f, 1.0f, 0.0f, 0.0f};
    p.inputBlack = 0.0f;
    p.inputWhite = 1.0f;
    p.inputGamma = 1.0f;
    p.outputBlack = 1.0f;
    p.outputWhite = 1.0f;
    return e;
}

}  // namespace

std::string_view QXStageAnchorKey(int stage) { return stage >= 0 && stage < 12 ? kStageKeys[stage] : ""; }

bool QXLensActive(const QXUniforms& u) {
    return u.lensSectionEnabled > 0.5f && (u.lensStrength != 0.0f || u.lensScale != 1.0f);
}

std::vector<QXToolStackStep> QXToolStackPlan(const std::function<bool(std::string_view)>& hasLayers, bool split) {
    using Kind = QXToolStackStep::Kind;
    auto has = [&](int stage) {
        const std::string_view key = QXStageAnchorKey(stage);
        return !key.empty() && hasLayers(key);
    };
    std::vector<QXToolStackStep> steps;
    auto segment = [&](int first, int last, int branch) { steps.push_back({Kind::Segment, first, last, branch, {}}); };
    auto layers = [&](int stage, int branch) {
        if (has(stage)) steps.push_back({Kind::Layers, 0, 0, branch, std::string(QXStageAnchorKey(stage))});
    };
    const int lastStage = split ? 8 : 11;
    for (int i = 0, u = 0; i <= lastStage; ++i) {
        if (i != 5 && i != lastStage && !has(i)) continue;
        segment(u, i, 0);
        layers(i, 0);
        u = i + 1;
    }
    if (!split) return steps;
    for (int branch : {1, 2}) {
        steps.push_back({Kind::BeginBranch, 0, 0, branch, {}});
        for (int j = 9, u = 9; j <= 11; ++j) {
            if (j != 11 && !has(j)) continue;
            segment(u, j, branch);
            if (j != 11) layers(j, branch);
            u = j + 1;
        }
    }
    steps.push_back({Kind::Mix, 0, 0, 0, {}});
    layers(11, 0);
    return steps;
}

// ---- The stack --------------------------------------------------------------------------

bool QXRenderer::renderToolsSource(const fx::ImageTile& source, const fx::ImageTile& destination, QXUniforms uniforms,
                                   const ns::Value& paths, const ns::Value& spider, const ns::Value& tools,
                                   qx::Error* error) {
    std::lock_guard<std::recursive_mutex> hold(renderLock());
    QXRenderClearError(error);
    // A managed path's hand-off belongs to this render of its input only: renders
    // this one starts (a layer's, a segment's) never see it.
    FinishingHandOff* const handOff =
        m_finishingHandOff && m_finishingHandOff->input.get() == &source ? m_finishingHandOff : nullptr;
    m_finishingHandOff = nullptr;
    return QXRenderGuarded(error, [&]() -> bool {
        // 1-2. The document, the removed base tools and what they hide.
        ns::Value document = tools.isNil() ? emptyDocument() : tools;
        if (!QXValidToolDocument(document)) return QXRenderFail(error, kBadDocument);
        if (document.contains("sharedMasks")) document = QXResolvedToolDocument(document);
        QXApplyRemovedBaseTools(&uniforms, document);
        const ns::Value visible = QXVisibleBaseToolPaths(paths, document);
        const ns::Value blob = QXBaseToolRemoved(document, "spider") ? ns::Value::data(ns::Bytes()) : spider;
        const ns::Value& baseMasks = document["baseMasks"];

        // 3-4. Layers that count; without any, and without finishing tools, one pass.
        bool counted = false, anchored = false;
        for (const ns::Value& layer : document["layers"].array()) {
            if (QXToolIsNeutral(layer)) continue;
            counted = true;
            const ns::Value& id = layer["id"];
            const auto root = id.isString() ? QXToolRootAnchor(document, id.string()) : std::nullopt;
            if (root && *root != "tail") anchored = true;
        }
        const bool active[3] = {QXMixerActive(uniforms), QXFilmActive(uniforms), QXLensActive(uniforms)};
        // Handed off, the one pass writes a float work tile (as the destination would
        // have held it) and the stack hands that back.
        const bool onePass = !counted && !active[0] && !active[1] && !active[2];
        if (onePass && !handOff) return renderLegacy(source, destination, uniforms, visible, blob, baseMasks, error);

        // 5. Device, source texture, anchor table.
        QXDeviceEntryRef entry = device(destination.deviceRegistryID(), error);
        if (!entry) return false;
        fx::TextureRef sourceTexture = source.metalTextureForDevice(*entry->device);
        if (!sourceTexture) return QXRenderFail(error, kNoHostTexture);
        const std::size_t width = sourceTexture->width(), height = sourceTexture->height();
        std::map<std::string, std::vector<ns::Value>, std::less<>> table;
        for (const std::string& id : QXToolDisplayOrder(document)) {
            const ns::Value layer = QXToolWithID(document, id);
            if (layer.isNil() || QXToolIsNeutral(layer)) continue;
            if (const auto root = QXToolRootAnchor(document, id)) table[*root].push_back(layer);
        }
        auto hasLayers = [&](std::string_view key) { return table.find(key) != table.end(); };

        // Work tiles are half floats, except those that carry the base stages from one
        // segment to the next and the layers between them: those keep 32-bit floats,
        // so that cutting the stages at a layer leaves the image as the whole pass
        // grades it (the stages after a cut are ill-conditioned for strongly graded
        // colours near zero: OKLab's cube roots under a strong saturation).
        auto workTile = [&](const char* message,
                            mtl::PixelFormat format = mtl::PixelFormat::RGBA16Float) -> std::shared_ptr<fx::ImageTile> {
            auto texture = workTexture(*entry->device, width, height, format);
            if (!texture) {
                QXRenderFail(error, message);
                return nullptr;
            }
            auto tile = std::make_shared<QXExportTile>(texture, entry->device->registryID());
            tile->setBounds(source.tilePixelBounds(), source.imageOrigin());
            tile->setPixelAspect(source.pixelAspect());
            return tile;
        };
        // A tile that a base-stage pass draws whole is handed to it Empty: the pass
        // takes its storage just before its draw (after the local-contrast planes).
        auto drawnTile = [&](const char* message, mtl::PixelFormat format) -> std::shared_ptr<fx::ImageTile> {
            auto tile = workTile(message, format);
            if (tile) tile->metalTextureForDevice(*entry->device)->setPurgeableState(mtl::PurgeableState::Empty);
            return tile;
        };
        std::shared_ptr<fx::ImageTile> current;  // null: the source itself
        auto now = [&]() -> const fx::ImageTile& { return current ? *current : source; };
        auto applyLayers = [&](std::string_view key) {
            const auto it = table.find(key);
            if (it == table.end()) return true;
            for (const ns::Value& layer : it->second) {
                QXRenderClearError(error);
                // A layer keeps the precision of the image it grades.
                const fx::TextureRef input = now().metalTextureForDevice(*entry->device);
                const bool wide = input && input->pixelFormat() == mtl::PixelFormat::RGBA32Float;
                std::shared_ptr<fx::ImageTile> next =
                    workTile(kNoLayerTile, wide ? mtl::PixelFormat::RGBA32Float : mtl::PixelFormat::RGBA16Float);
                if (!next || !renderExtraTool(layer, now(), source, *next, *entry, error)) return false;
                current = std::move(next);
            }
            return true;
        };

        if (!anchored) {
            // 6. One whole pass (the spider included), then the finishing tools.
            std::shared_ptr<fx::ImageTile> next =
                drawnTile(kNoStackTile, onePass ? mtl::PixelFormat::RGBA32Float : mtl::PixelFormat::RGBA16Float);
            if (!next || !renderLegacy(source, *next, uniforms, visible, blob, baseMasks, error)) return false;
            current = std::move(next);
        } else {
            // 7-8. Segments, with the black-and-white branches when layers sit inside the mix.
            const float mix = std::isnan(uniforms.cm.blackWhiteMix) ? 0.0f
                                                                    : std::clamp(uniforms.cm.blackWhiteMix, 0.0f, 1.0f);
            const bool split = uniforms.blackWhiteSectionEnabled > 0.5f && mix > 0.0f && mix < 1.0f &&
                               (hasLayers("base:blackwhite") || hasLayers("base:look"));
            QXUniforms blackWhite = uniforms;
            blackWhite.cm.blackWhiteMix = 1.0f;
            const ns::Value noSpider = ns::Value::data(ns::Bytes());
            std::shared_ptr<fx::ImageTile> skinReference, originalReference, kept, blackWhiteBranch;
            for (const QXToolStackStep& step : QXToolStackPlan(hasLayers, split)) {
                switch (step.kind) {
                    case QXToolStackStep::Kind::Segment: {
                        std::shared_ptr<fx::ImageTile> next =
                            drawnTile(step.branch ? kNoBranchTile : kNoSegmentTile, mtl::PixelFormat::RGBA32Float);
                        if (!next) return false;
                        if (!renderLegacy(now(), *next, step.branch == 1 ? blackWhite : uniforms, visible, noSpider,
                                          baseMasks, step.first, step.last, skinReference.get(),
                                          originalReference.get(), step.first == 0 ? &originalReference : nullptr,
                                          step.branch == 2, error))
                            return false;
                        current = std::move(next);
                        // The skin reference is the image after stage 5 and its layers.
                        if (step.last == 5 && !hasLayers(QXStageAnchorKey(5))) skinReference = current;
                        break;
                    }
                    case QXToolStackStep::Kind::Layers:
                        if (!applyLayers(step.key)) return false;
                        if (step.key == QXStageAnchorKey(5)) skinReference = current;
                        break;
                    case QXToolStackStep::Kind::BeginBranch:
                        if (step.branch == 1) {
                            kept = current;
                        } else {
                            blackWhiteBranch = std::move(current);
                            current = std::move(kept);
                        }
                        break;
                    case QXToolStackStep::Kind::Mix: {
                        std::shared_ptr<fx::ImageTile> next = workTile(kNoMixTile, mtl::PixelFormat::RGBA32Float);
                        if (!next) return false;
                        const QXToolMaskEntry weight = blackWhiteMixEntry(mix);
                        auto buffer = entry->device->newBuffer(&weight, sizeof weight);
                        if (!buffer) return QXRenderFail(error, kNoMixWeight);
                        QXMaskHeader header{};
                        header.count = 1;
                        header.extentU = 1.0f;
                        header.extentV = 1.0f;
                        header.faces = 1;
                        // The branches mix linearly, as the whole pass mixes black and white
                        // (a mix of 0.5 lies halfway between 0 and 1): the masked blend
                        // would mix sRGB-encoded values and move the frame by up to 0.3
                        // wherever a layer cuts the mix. The linear blend reads the same
                        // mask record and header.
                        auto kernel = managedKernel("qxManagedBlend", *entry, error);
                        if (!kernel) return false;
                        auto commands = entry->queue->commandBuffer();
                        auto encoder = commands ? commands->computeCommandEncoder() : nullptr;
                        auto output = next->metalTextureForDevice(*entry->device);
                        if (!encoder || !output) return QXRenderFail(error, "");
                        encoder->setComputePipelineState(kernel);
                        encoder->setTexture(now().metalTextureForDevice(*entry->device), 0);
                        encoder->setTexture(blackWhiteBranch->metalTextureForDevice(*entry->device), 1);
                        encoder->setTexture(output, 2);
                        encoder->setBuffer(buffer, 0, 0);
                        encoder->setBytes(&header, sizeof header, 1);
                        encoder->dispatchThreads(mtl::GridSize{output->width(), output->height(), 1},
                                                 mtl::GridSize{16, 16, 1});
                        encoder->endEncoding();
                        if (!QXFinishCommands(*commands, error)) return false;
                        current = std::move(next);
                        blackWhiteBranch.reset();
                        break;
                    }
                }
            }

            // 9. The spider as a pass of its own, then its layers.
            if (uniforms.spiderSectionEnabled > 0.5f && uniforms.spiderMix > 0.0f && !blob.bytes().empty()) {
                QXUniforms own = QXToolUniforms(ns::Value(ns::Dictionary{{"type", ns::Value("spider")}}));
                own.spiderSectionEnabled = uniforms.spiderSectionEnabled;
                own.spiderMix = uniforms.spiderMix;
                const ns::Value masks(ns::Dictionary{{"spider", arrayOrEmpty(baseMasks["spider"])}});
                std::shared_ptr<fx::ImageTile> next = workTile(kNoSpiderTile);
                if (!next || !renderLegacy(now(), *next, own, ns::Value(ns::Dictionary{}), blob, masks, error))
                    return false;
                current = std::move(next);
            }
            if (!applyLayers("base:spider")) return false;
        }

        // From here on the source is read only as the original of a layer: without
        // such layers a handed-off input goes now, before the finishing tools make
        // their own textures.
        if (handOff && current &&
            std::none_of(std::begin(kFinishingTools), std::end(kFinishingTools),
                         [&](const char* type) { return hasLayers(std::string("base:") + type); }) &&
            !hasLayers("tail")) {
            sourceTexture.reset();
            handOff->input->releaseTexture();
        }

        // 10. Finishing tools, each followed by its layers. A handed-off render whose
        // last step is the mixer or the film, with no layer after it, has that step
        // write the hand-off's destination (the lens writes its output while it
        // reads, so a failure would leave that destination half written).
        int lastActive = -1;
        for (int i = 0; i < 3; ++i)
            if (active[i]) lastActive = i;
        bool layersAfterLast = hasLayers("tail");
        for (int i = std::max(lastActive, 0); i < 3; ++i)
            layersAfterLast = layersAfterLast || hasLayers(std::string("base:") + kFinishingTools[i]);
        const bool deliverLast = handOff && handOff->destination && lastActive >= 0 &&
                                 std::string_view(kFinishingTools[lastActive]) != "lens" && !layersAfterLast;
        for (int i = 0; i < 3; ++i) {
            const std::string type = kFinishingTools[i];
            if (deliverLast && i == lastActive) {
                if (!renderFilmTool(type, now(), *handOff->destination, uniforms, arrayOrEmpty(baseMasks[type]), *entry,
                                    error))
                    return false;
                handOff->delivered = true;
                return true;
            }
            if (active[i]) {
                // The mixer and the film read their input only while their one command
                // buffer runs and write their destination after it: a half-float work
                // tile that nothing else holds (no skin reference, no branch) takes
                // their result in place, rather than a new tile beside the film's own
                // stage textures (66 MB at 4K). Same texels, same format. The lens
                // writes its destination while it reads: a new tile.
                bool inPlace = false;
                if (type != "lens" && current && current.use_count() == 1) {
                    const fx::TextureRef input = current->metalTextureForDevice(*entry->device);
                    inPlace = input && input->pixelFormat() == mtl::PixelFormat::RGBA16Float &&
                              input->width() == width && input->height() == height;
                }
                std::shared_ptr<fx::ImageTile> next = inPlace ? current : workTile(kNoFinishingTile);
                if (!next) return false;
                const QXUniforms own = uniforms;
                const ns::Value masks = arrayOrEmpty(baseMasks[type]);
                const bool done = type == "lens" ? renderLens(now(), *next, own, masks, *entry, error)
                                                 : renderFilmTool(type, now(), *next, own, masks, *entry, error);
                if (!done) return false;
                current = std::move(next);
            }
            if (!applyLayers("base:" + type)) return false;
        }

        // 11-12. Tail layers, then the copy out.
        if (!applyLayers("tail")) return false;
        if (handOff) {
            handOff->result = current ? std::move(current) : handOff->input;
            return true;
        }
        return copyTile(now(), destination, *entry, error);
    });
}

// ---- One layer --------------------------------------------------------------------------

bool QXRenderer::renderExtraTool(const ns::Value& layer, const fx::ImageTile& source, const fx::ImageTile& original,
                                 const fx::ImageTile& destination, QXDeviceEntry& entry, qx::Error* error) {
    // 1. Whether the enabled masks can let anything through at all.
    bool any = false;
    double cover = 0.0;
    for (const ns::Value& mask : layer["masks"].array()) {
        if (!mask["enabled"].boolValue()) continue;
        const double f = QXMaskAtTime(mask, ns::Time::invalid()).strength != 0.0f ? 1.0 : 0.0;
        const std::int64_t combine = mask["combine"].integerValue();
        if (!any) cover = combine == QXMaskCombineSubtract ? 1.0 : f;
        else if (combine == QXMaskCombineIntersect) cover *= f;
        else if (combine != QXMaskCombineSubtract) cover = 1.0 - (1.0 - cover) * (1.0 - f);
        any = true;
    }
    if (any && cover == 0.0) return copyTile(source, destination, entry, error);

    // 2-3. The layer's own record, by type.
    QXUniforms uniforms = QXToolUniforms(layer);
    const std::string type = layer["type"].isString() ? layer["type"].string() : std::string();
    const ns::Value masks = arrayOrEmpty(layer["masks"]);
    if (type == "lens") return renderLens(source, destination, uniforms, masks, entry, error);
    if (type == "mixer" || type == "film") {
        uniforms.filmFrameKey = std::uint32_t(layer["filmFrameKey"].unsignedValue());
        return renderFilmTool(type, source, destination, uniforms, masks, entry, error);
    }
    // A layer without masks passes no mask list at all: the same empty mask buffer,
    // and the pass need not build one.
    if (type != "skin")
        return renderLegacy(source, destination, uniforms, layer["paths"], layer["spider"],
                            ns::Value(masks.count() ? ns::Dictionary{{type, masks}} : ns::Dictionary{}), error);

    // The skin layer: the skin kernel, then its masks and faces through the blend.
    auto input = source.metalTextureForDevice(*entry.device);
    auto reference = original.metalTextureForDevice(*entry.device);
    auto output = destination.metalTextureForDevice(*entry.device);
    if (!input || !reference || !output) return QXRenderFail(error, kNoHostTexture);
    {
        auto commands = entry.queue->commandBuffer();
        auto encoder = commands ? commands->computeCommandEncoder() : nullptr;
        if (!encoder) return QXRenderFail(error, "");
        encoder->setComputePipelineState(entry.kernel("qxToolSkin"));
        encoder->setTexture(input, 0);
        encoder->setTexture(reference, 1);
        encoder->setTexture(output, 2);
        encoder->setBytes(&uniforms, sizeof uniforms, 0);
        encoder->dispatchThreads(mtl::GridSize{output->width(), output->height(), 1}, mtl::GridSize{16, 16, 1});
        encoder->endEncoding();
        if (!QXFinishCommands(*commands, error)) return false;
    }
    if (masks.count() == 0 && uniforms.skinFaceOnly <= 0.5f && uniforms.skinVisualize <= 0.5f) return true;

    // The destination's own format: a 32-bit destination (the managed paths' scratch)
    // would otherwise come back rounded to halves where no mask or face touched it.
    auto blended = workTexture(*entry.device, output->width(), output->height(), output->pixelFormat());
    if (!blended) return QXRenderFail(error, kNoSkinMask);
    QXMaskHeader header{};
    auto buffer = maskBuffer(ns::Value(ns::Dictionary{{"skin", masks}}), source, *entry.device, &header);
    if (!buffer) return QXRenderFail(error, kNoSkinMask);
    header.type = QXToolTypeIndex("skin");
    header.faceRegion = uniforms.skinFaceOnly > 0.5f ? 1u : 0u;
    header.visualize = uniforms.skinVisualize > 0.5f && uniforms.skinProtection.x > 0.5f ? 1u : 0u;
    {
        auto commands = entry.queue->commandBuffer();
        if (!commands || !encodeBlend(input, output, blended, buffer, header, entry, *commands))
            return QXRenderFail(error, "");
        if (!QXFinishCommands(*commands, error)) return false;
    }
    QXExportTile work(blended, entry.device->registryID());
    work.setBounds(source.tilePixelBounds(), source.imageOrigin());
    work.setPixelAspect(source.pixelAspect());
    return copyTile(work, destination, entry, error);
}
