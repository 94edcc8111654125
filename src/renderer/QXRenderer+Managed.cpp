// SPDX-License-Identifier: Apache-2.0
// The colour-managed render of a version-2 state (modes 1 to 3) and the methods
// every colour-managed path shares: the conversion through the process-wide
// transform map and the shared GPU transform cache, the colour-profile stage, the
// managed preview capture and the finishing-tool selection.
//
// A render carries the frame in RGBA32Float with premultiplied alpha from its first
// stage (a copy of the host's source, or the carrier reading that source) to the
// final copy into the destination. Each stage writes a new texture (its storage
// comes back from the texture pool, so no stage faults fresh pages in once a frame
// has run; an unmasked print writes over its input) and its output becomes the
// current image;
// the stage's input goes as soon as nothing reads it, so at most the current image,
// the output and a masked blend's "before" are alive at once. The finishing render
// takes the current image over and hands back its own last work tile, so no texture
// of this path lives through the finishing tools; where that tile would only be
// copied into the destination as it stands, its last step writes the destination
// instead. The destination is written only by the last step, so a failure leaves
// it as it was.
#include <algorithm>
#include <exception>

#include "colormanagement/QXColorManagementGPU.h"
#include "colormanagement/QXColorProfile.h"
#include "colormanagement/QXColorProfileGPU.h"
#include "colorsync/CGColorSpace.h"
#include "effect/QXManagedColor.h"
#include "effect/QXModel.h"
#include "effect/QXToolRemoval.h"
#include "effect/QXToolState.h"
#include "metal/MTLBuffer.h"
#include "metal/MTLCommandBuffer.h"
#include "metal/MTLDevice.h"
#include "metal/MTLEncoder.h"
#include "metal/MTLTexture.h"
#include "renderer/QXBasePass.h"
#include "renderer/QXCMRender.h"
#include "renderer/QXExportTile.h"
#include "renderer/QXFilm.h"
#include "renderer/QXManagedTransforms.h"
#include "renderer/QXRenderer+PrimaryRender.h"
#include "renderer/QXRenderer.h"
#include "renderer/QXToolMask.h"

namespace {

constexpr std::uint64_t kPipelineBudget = 134217728;     // 128 MiB of transform tables
constexpr std::uint64_t kWorkspaceBudget = 2147483648u;  // 2 GiB
constexpr std::size_t kProfileCapacity = 15;             // converters kept before an insert empties

// Spaces of the path (qxcm::Space and qxcm::Output ids).
constexpr std::uint32_t kACEScg = 2;
constexpr std::uint32_t kACEScct = 4;
constexpr std::uint32_t kLinearRec709 = 10;
constexpr std::int64_t kOutputPQ = 6;
constexpr std::int64_t kOutputHLG = 7;

constexpr const char* kNoSourceTexture = "色彩管理输入纹理不可用。";
constexpr const char* kOverBudget = "当前画面超过色彩管理内存预算。";
constexpr const char* kNoHostSpace = "宿主未提供明确颜色空间，无法使用新版管理。可切回旧版兼容。";
constexpr const char* kNoInputLUT = "请选择输入 LUT，并指定 LUT 输出空间。";
constexpr const char* kNoPrint = "印片资源不可用。";
constexpr const char* kHDRFinishing =
    "HDR 输出或跟随 Rec.2020 宿主时，目前支持一级调色与印片。请关闭 SDR 修饰工具；需要这些工具时，请明确选择 SDR 输出。";
constexpr const char* kNoFinishingBuffer = "无法分配显示域修饰缓冲区。";
constexpr const char* kNoProfileBuffer = "无法分配颜色配置缓冲区。";
constexpr const char* kNoConversionBuffer = "无法分配色彩管理缓冲区。";
constexpr const char* kNoMaskBuffer = "无法分配工作空间蒙版缓冲区。";

using TextureRef = std::shared_ptr<mtl::Texture>;

bool commitAndWait(mtl::CommandBuffer& commands, qx::Error* error) {
    commands.commit();
    commands.waitUntilCompleted();
    if (commands.status() == mtl::CommandBufferStatus::Completed) return true;
    const qx::Error* failure = commands.error();
    return QXRenderFail(error, failure ? failure->localizedDescription : std::string());
}

// The primary stage grades in ACEScct on ACES AP1 whatever the layer's own spaces:
// transfer 1 is ACEScct, gamut 2 ACES AP1; no input or output transform runs.
void forceGradingDomain(QXUniforms& u) {
    u.cm.inputTransfer = 1;
    u.cm.inputGamut = 2;
    u.cm.workingTransfer = 1;
    u.cm.workingGamut = 2;
    u.cm.outputEnabled = 0;
    u.cm.outputTransfer = 1;
    u.cm.outputGamut = 2;
    u.cm.toneMapping = 0;
    u.inputSectionEnabled = 0;
}

// One render's working state: the device entry, the source tile and texture, the
// scratch textures and the current image.
class ManagedRender {
public:
    ManagedRender(QXRenderer& renderer, QXDeviceEntry& entry, const fx::ImageTile& source, TextureRef sourceTexture,
                  qx::Error* error)
        : m_renderer(renderer), m_entry(entry), m_source(source), m_sourceTexture(std::move(sourceTexture)),
          m_error(error) {}

    const TextureRef& current() const { return m_current; }

    // A new working texture of the frame's size (null when it cannot be made).
    TextureRef scratch() const {
        mtl::TextureDescriptor d = mtl::TextureDescriptor::texture2D(mtl::PixelFormat::RGBA32Float,
                                                                     m_sourceTexture->width(), m_sourceTexture->height());
        d.storageMode = mtl::StorageMode::Private;
        d.usage = mtl::TextureUsageShaderRead | mtl::TextureUsageShaderWrite | mtl::TextureUsageRenderTarget;
        return m_entry.device->newTexture(d);
    }

    // A tile over one of the render's textures, placed like the source tile.
    std::shared_ptr<QXExportTile> tile(TextureRef texture) const {
        auto t = std::make_shared<QXExportTile>(std::move(texture), m_entry.device->registryID());
        t->setBounds(m_source.tilePixelBounds(), m_source.imageOrigin());
        t->setPixelAspect(m_source.pixelAspect());
        return t;
    }

    bool copy() {
        TextureRef out = scratch();
        if (!out) return QXRenderFail(m_error, "");
        if (!m_renderer.managedDispatch("qxManagedCopy", {m_sourceTexture, out}, nullptr, 0, nullptr, 0, m_entry, m_error))
            return false;
        m_current = out;
        return true;
    }

    // The carrier of the current image, or of the host's frame before any stage.
    bool carrier(const TextureRef& lut, std::uint32_t applyLUT) {
        TextureRef out = scratch();
        if (!out) return QXRenderFail(m_error, "");
        const TextureRef& in = m_current ? m_current : m_sourceTexture;
        if (!m_renderer.managedDispatch("qxManagedCarrier", {in, out, lut}, &applyLUT, sizeof applyLUT, nullptr, 0,
                                        m_entry, m_error))
            return false;
        m_current = out;
        return true;
    }

    bool profile(const std::shared_ptr<QXColorProfile>& profile) {
        if (!profile) return false;  // its initialiser set the error
        // Between equal spaces the converter would only copy the frame.
        if (profile->identity()) return true;
        TextureRef out = scratch();
        if (!out) return QXRenderFail(m_error, kNoProfileBuffer);
        if (!m_renderer.managedProfile(profile, m_current, out, m_entry, m_error)) return false;
        m_current = out;
        return true;
    }

    bool convert(std::uint32_t from, std::uint32_t to, std::int64_t display = 0, bool gamut = false,
                 double light = 0.0) {
        TextureRef out = scratch();
        if (!out) return QXRenderFail(m_error, kNoConversionBuffer);
        if (!m_renderer.managedConvert(from, to, display, gamut, light, m_current, out, m_entry, m_error))
            return false;
        m_current = out;
        return true;
    }

    bool primary(QXUniforms u, const ns::Value& masks) {
        forceGradingDomain(u);
        if (u.primarySectionEnabled < 0.5f || u.cm.basisEnabled < 0.5f || identityCM(u) || u.cm.mix <= 0.0f) return true;
        TextureRef out = scratch();
        const QXCMRenderBlock block = QXCMRender(u.cm);
        if (!out) return QXRenderFail(m_error, "");
        const TextureRef input = m_current;
        const float mix = u.cm.mix;
        if (!m_renderer.managedDispatch("qxManagedBasis", {m_current, out}, &block.grade, sizeof block.grade, &mix,
                                        sizeof mix, m_entry, m_error))
            return false;
        m_current = out;
        return blend(input, masks, "primary");
    }

    bool print(const QXUniforms& u, const ns::Value& masks) {
        if (!QXFilmPrintActive(u)) return true;
        const std::string path = QXFilmPrintLookPath(QXFilmPrintLookIndex(u));
        TextureRef look;
        if (!path.empty()) look = m_renderer.lut(path, m_entry, nullptr);
        if (!look) return QXRenderFail(m_error, kNoPrint);
        // Unmasked, the print writes over its input: each pixel is read before the
        // same pixel is written, and the lines it writes are those it has just
        // read, so none is fetched from memory only to be overwritten.
        TextureRef out = masks.count() == 0 ? m_current : scratch();
        if (!out) return QXRenderFail(m_error, "");
        const TextureRef input = m_current;
        const float strength = u.filmPrint.y * u.film.mix;
        if (!m_renderer.managedDispatch("qxManagedPrint", {m_current, look, out}, &strength, sizeof strength, nullptr, 0,
                                        m_entry, m_error))
            return false;
        m_current = out;
        return blend(input, masks, "film");
    }

    // The stage's output mixed back over its input `before` by the masks' coverage.
    bool blend(const TextureRef& before, const ns::Value& masks, const char* type) {
        if (masks.count() == 0) return true;
        TextureRef out = scratch();
        if (!out) return QXRenderFail(m_error, kNoMaskBuffer);
        QXMaskHeader header{};
        auto buffer = m_renderer.maskBuffer(ns::Value(ns::Dictionary{{type, masks}}), m_source, *m_entry.device, &header);
        header.type = QXToolTypeIndex(type);
        auto kernel = m_renderer.managedKernel("qxManagedBlend", m_entry, m_error);
        if (!kernel) return false;
        if (!buffer) return QXRenderFail(m_error, "");
        if (!QXDispatchManagedBlend(m_entry, kernel, {before, m_current, out}, buffer, header, nullptr, 0, m_error))
            return false;
        m_current = out;
        return true;
    }

    // The finishing tools in the display domain through the unmanaged render.
    // The current image goes to the finishing render (which lets it go once it has
    // read it) and its result comes back as the current image; the destination tile
    // it is given has no texture and is never written. `destination`, when given,
    // is where the render's last image belongs as it stands (nothing converts it
    // on the way): if it holds half floats and lines up with the frame, the last
    // step of the finishing render may write it there itself, and delivered() says
    // so; otherwise the image comes back as the current image.
    bool finish(const QXUniforms& u, const ns::Value& paths, const ns::Value& spider, const ns::Value& tools,
                const fx::ImageTile* destination) {
        QXRenderer::FinishingHandOff handOff{tile(std::move(m_current)), nullptr};
        if (destination) {
            const TextureRef target = destination->metalTextureForDevice(*m_entry.device);
            if (target && target->pixelFormat() == mtl::PixelFormat::RGBA16Float &&
                QXTilesLineUp(*handOff.input, *destination, *m_entry.device))
                handOff.destination = destination;
        }
        const std::shared_ptr<QXExportTile> unused = tile(nullptr);
        if (!QXRenderFinishing(m_renderer, *handOff.input, *unused, u, paths, spider, tools, m_error, &handOff))
            return false;
        m_delivered = handOff.delivered;
        if (m_delivered) return true;
        m_current = handOff.result ? handOff.result->metalTextureForDevice(*m_entry.device) : nullptr;
        if (!m_current) return QXRenderFail(m_error, kNoFinishingBuffer);
        return true;
    }

    bool deliver(const fx::ImageTile& destination) {
        return QXDeliverManaged(m_renderer, *tile(m_current), destination, m_entry, m_error);
    }

    // Whether the finishing render wrote the destination itself.
    bool delivered() const { return m_delivered; }

private:
    QXRenderer& m_renderer;
    QXDeviceEntry& m_entry;
    const fx::ImageTile& m_source;
    TextureRef m_sourceTexture;
    qx::Error* m_error;
    TextureRef m_current;
    bool m_delivered = false;
};

bool renderManaged(QXRenderer& renderer, const fx::ImageTile& source, const fx::ImageTile& destination,
                   QXUniforms uniforms, const ns::Value& paths, const ns::Value& spider, const ns::Value& tools,
                   const ns::Value& colorManagement, std::int64_t hostPrimaries, qx::Error* error) {
    // 1-3. Device entry, source texture, budget.
    QXDeviceEntryRef entry = renderer.device(destination.deviceRegistryID(), error);
    if (!entry) return false;
    TextureRef sourceTexture = source.metalTextureForDevice(*entry->device);
    if (!sourceTexture) return QXRenderFail(error, kNoSourceTexture);
    const std::uint64_t pixels = std::uint64_t(sourceTexture->width()) * sourceTexture->height();
    if (!QXColorBudgetAllows(pixels, entry->device->recommendedMaxWorkingSetSize()))
        return QXRenderFail(error, kOverBudget);

    // 4-5. The four colour spaces of the render.
    const std::int64_t mode = colorManagement["mode"].integerValue();
    const cg::ColorSpaceRef sourceSpace = QXManagedTileSpace(&source, hostPrimaries);
    const cg::ColorSpaceRef destinationSpace = QXManagedTileSpace(&destination, hostPrimaries);
    const cg::ColorSpaceRef acescg = cg::CGColorSpaceCreateWithName(cg::kCGColorSpaceACESCGLinear);
    const cg::ColorSpaceRef displayLinear = cg::CGColorSpaceCreateWithName(cg::kCGColorSpaceExtendedLinearSRGB);
    if (!destinationSpace || (!sourceSpace && mode == 1)) return QXRenderFail(error, kNoHostSpace);

    ManagedRender render(renderer, *entry, source, sourceTexture, error);
    // 6-7. Input into ACEScct. Mode 1 starts from a float copy of the host's frame;
    // the carrier of modes 2 and 3 reads the host's frame itself (the copy would
    // only widen its texels to floats, which the carrier's loads do as exactly).
    const auto input = static_cast<std::uint32_t>(colorManagement["input"].integerValue());
    const std::int64_t output = colorManagement["output"].integerValue();
    const bool gamut = colorManagement["gamutCompression"].boolValue();
    if (mode == 1) {
        if (!render.copy()) return false;
        if (!render.profile(QXColorProfile::initWithSource(sourceSpace, acescg, error))) return false;
        if (!render.convert(kACEScg, kACEScct)) return false;
    } else {
        TextureRef lut = entry->identity;
        if (mode == 3) {
            const ns::Value& path = paths["input"];
            if (!path.isString() || path.string().empty()) return QXRenderFail(error, kNoInputLUT);
            lut = renderer.lut(path.string(), *entry, error);
            if (!lut) return false;
        }
        if (!render.carrier(lut, mode == 3 ? 1u : 0u)) return false;
        if (!render.convert(input, kACEScct)) return false;
    }

    // 8-11. Primary grade and print in ACEScct: base tools first, then the layers.
    QXApplyRemovedBaseTools(&uniforms, tools);
    const ns::Value& baseMasks = tools["baseMasks"];
    if (!render.primary(uniforms, baseMasks["primary"])) return false;
    const std::vector<std::string> order = QXToolDisplayOrder(tools);
    std::vector<std::string> appliedPrimaries;
    for (const std::string& id : order) {
        const ns::Value layer = QXToolWithID(tools, id);
        if (layer["type"] != ns::Value("primary")) continue;
        if (!render.primary(QXToolUniforms(layer), layer["masks"])) return false;
        appliedPrimaries.push_back(id);
    }
    if (!render.print(uniforms, baseMasks["film"])) return false;
    for (const std::string& id : order) {
        const ns::Value layer = QXToolWithID(tools, id);
        if (layer["type"] != ns::Value("film")) continue;
        if (!render.print(QXToolUniforms(layer), layer["masks"])) return false;
    }

    // 12-13. What the finishing render gets: neither the grade nor the print again.
    const ns::Value finishingTools = QXManagedFinishingDocument(tools, appliedPrimaries);
    const QXUniforms finishing = QXManagedFinishingUniforms(uniforms);

    // 14. Into the display domain (extended linear sRGB).
    if (mode == 1) {
        if (!render.convert(kACEScct, kLinearRec709)) return false;
    } else if (const double power = QXCMSOutputLinearSRGBPower(static_cast<qxcm::Output>(output)); power > 0.0) {
        // The output's codes are that power of extended linear sRGB's light: the
        // transform stops at the light, where encoding the codes and decoding them
        // again would only round.
        if (!render.convert(kACEScct, kACEScct, output, gamut, power)) return false;
    } else {
        if (!render.convert(kACEScct, kACEScct, output, gamut)) return false;
        if (!render.profile(QXColorProfile::initWithDisplayOutput(std::uint32_t(output), displayLinear, error)))
            return false;
    }

    // 15-16. Finishing tools, refused with HDR outputs and Rec.2020 hosts.
    const ns::Value visiblePaths = QXVisibleBaseToolPaths(paths, finishingTools);
    const std::vector<std::string> active = QXManagedActiveFinishing(finishing, visiblePaths, spider, finishingTools);
    const bool hdr = (mode == 1 && hostPrimaries == 1) || (mode != 1 && (output == kOutputPQ || output == kOutputHLG));
    if (!active.empty() && hdr) return QXRenderFail(error, kHDRFinishing);

    // 17-18. Preview, then the finishing render. Where the destination's space is
    // the display domain itself, the finishing render's last step may write the
    // destination (the one write of it, as the delivery below would be).
    const std::shared_ptr<QXColorProfile> delivery = QXColorProfile::initWithSource(displayLinear, destinationSpace, error);
    if (!delivery) return false;
    renderer.managedPreview(render.current(), source.imageOrigin(), *entry);
    if (!active.empty() &&
        !render.finish(finishing, visiblePaths, spider, finishingTools, delivery->identity() ? &destination : nullptr))
        return false;
    if (render.delivered()) return true;

    // 19-20. Into the destination's space, then the one write of the destination.
    if (!render.profile(delivery)) return false;
    return render.deliver(destination);
}

bool hasPath(const ns::Value& paths, const std::string& key) {
    const ns::Value& path = paths[key];
    return path.isString() && !path.string().empty();
}

// The input and look LUT strengths of LUTs the base pass would not bind set to 0.
void clearAbsentLUTStrengths(QXUniforms& u, const ns::Value& paths) {
    const bool input = u.inputSectionEnabled > 0.5f && u.inputProfile < 0.5f && hasPath(paths, "input");
    if (!input && u.inputProfile < 0.5f) u.preLUTStrength = 0.0f;
    float* strengths[5] = {&u.postLUTStrength, &u.extraPostLUTStrengths.x, &u.extraPostLUTStrengths.y,
                           &u.extraPostLUTStrengths.z, &u.extraPostLUTStrengths.w};
    const float enabled[4] = {u.extraLookSectionEnableds.x, u.extraLookSectionEnableds.y,
                              u.extraLookSectionEnableds.z, u.extraLookSectionEnableds.w};
    for (int i = 0; i < 5; ++i) {
        const bool bound = u.lookSectionEnabled > 0.5f && (i == 0 || enabled[i - 1] > 0.5f) &&
                           hasPath(paths, "look" + std::to_string(i));
        if (!bound) *strengths[i] = 0.0f;
    }
}

// The descriptor of the switch at a uniform offset.
const QXDescriptor* switchDescriptor(std::int32_t offset) {
    for (const QXDescriptor& d : QXDescriptors())
        if (d.offset == offset) return &d;
    return nullptr;
}

}  // namespace

bool QXRenderer::renderManagedSource(const fx::ImageTile& source, const fx::ImageTile& destination, QXUniforms uniforms,
                                     const ns::Value& paths, const ns::Value& spider, const ns::Value& tools,
                                     const ns::Value& colorManagement, std::int64_t hostPrimaries, qx::Error* error) {
    try {
        return renderManaged(*this, source, destination, uniforms, paths, spider, tools, colorManagement, hostPrimaries,
                             error);
    } catch (const std::exception& e) {
        return QXRenderFail(error, e.what());
    }
}

bool QXRenderer::managedConvert(std::uint32_t from, std::uint32_t to, std::int64_t display, bool gamut, double light,
                                const std::shared_ptr<mtl::Texture>& input, const std::shared_ptr<mtl::Texture>& output,
                                QXDeviceEntry& entry, qx::Error* error) {
    QXManagedTransformRef transform;
    try {
        transform = QXManagedTransformMap::shared().conversion(from, to, display, gamut, light);
    } catch (const std::exception& e) {
        return QXRenderFail(error, e.what());
    }
    auto pipeline = QXColorManagementGPUCache::sharedCache().pipelineWithDevice(entry.device, *transform,
                                                                                kPipelineBudget, error);
    if (!pipeline) return false;
    auto commands = entry.queue->commandBuffer();
    if (!pipeline->encodeInput(input, output, qxcm::Alpha::Premultiplied, commands, kWorkspaceBudget, error))
        return false;
    return commitAndWait(*commands, error);
}

bool QXRenderer::managedProfile(const std::shared_ptr<QXColorProfile>& profile,
                                const std::shared_ptr<mtl::Texture>& input, const std::shared_ptr<mtl::Texture>& output,
                                QXDeviceEntry& entry, qx::Error* error) {
    if (!profile) return false;
    std::shared_ptr<QXColorProfileGPU> converter;
    if (const auto it = entry.managedProfiles.find(profile->key()); it != entry.managedProfiles.end()) {
        converter = it->second;
    } else {
        converter = QXColorProfileGPU::initWithDevice(entry.device, profile, error);
        if (!converter) return false;
        if (entry.managedProfiles.size() > kProfileCapacity) entry.managedProfiles.clear();
        entry.managedProfiles.emplace(profile->key(), converter);
    }
    return converter->renderInput(input, output, 1, kWorkspaceBudget, nullptr, error);
}

void QXRenderer::managedPreview(const std::shared_ptr<mtl::Texture>& image, fx::ImageOrigin origin,
                                QXDeviceEntry& entry) {
    if (!image || !previewCaptureDue()) return;
    auto kernel = managedKernel("qxManagedPreview", entry, nullptr);
    if (!kernel) return;
    auto buffer = entry.device->newBuffer(QXPreviewBytes);
    if (!buffer) return;
    auto commands = entry.queue->commandBuffer();
    auto encoder = commands->computeCommandEncoder();
    encoder->setComputePipelineState(kernel);
    encoder->setTexture(image, 0);
    encoder->setBuffer(buffer, 0, 0);
    encoder->dispatchThreads(mtl::GridSize{QXPreviewWidth, QXPreviewHeight, 1}, mtl::GridSize{8, 8, 1});
    encoder->endEncoding();
    commands->commit();
    commands->waitUntilCompleted();
    if (commands->status() != mtl::CommandBufferStatus::Completed) return;
    const auto* bytes = static_cast<const std::uint8_t*>(buffer->contents());
    storePreview(ns::Bytes(bytes, bytes + QXPreviewBytes), origin);
}

std::vector<std::string> QXManagedActiveFinishing(QXUniforms uniforms, const ns::Value& paths, const ns::Value& spider,
                                                  const ns::Value& tools) {
    // As the base pass prepares them: black and white at mix 0 is off before skin
    // protection asks whether anything else grades.
    // Skin protection is idle as the base pass finds it: with the strengths of
    // LUTs that are not there at 0 (otherwise it would never be idle). Only its
    // switch is taken over; the strengths stay as stored.
    QXBypassNeutralSections(&uniforms);
    if (uniforms.cm.blackWhiteMix <= 0.0f) uniforms.blackWhiteSectionEnabled = 0;
    QXUniforms probe = uniforms;
    clearAbsentLUTStrengths(probe, paths);
    QXBypassIdleSkin(&probe);
    uniforms.skinProtection.x = probe.skinProtection.x;

    std::vector<std::string> active;
    for (const std::string_view type : QXToolTypes()) {
        if (type == "primary") continue;
        ns::Dictionary values;
        for (const QXDescriptor* d : QXBaseToolDescriptors(type))
            if (d->offset >= 0) values[d->key] = ns::Value(QXUniformFloat(uniforms, std::size_t(d->offset)));
        // The tool's section switches go along: a layer's own section is otherwise
        // taken as on, and a base tool switched off (removed, bypassed as neutral or
        // idle, like skin protection with nothing else grading) would still count.
        for (const std::int32_t offset : QXBaseToolSwitchOffsets(type))
            if (const QXDescriptor* d = switchDescriptor(offset))
                values[d->key] = ns::Value(QXUniformFloat(uniforms, std::size_t(offset)));
        ns::Dictionary lookPaths;
        if (type == "look" && uniforms.lookSectionEnabled > 0.5f && paths.isDictionary())
            for (const auto& [key, path] : paths.dictionary())
                if (key.rfind("look", 0) == 0) lookPaths.emplace(key, path);
        ns::Dictionary layer{{"type", ns::Value(type)},
                             {"values", ns::Value(std::move(values))},
                             {"paths", ns::Value(std::move(lookPaths))}};
        if (type == "spider" && !spider.isNil()) layer["spider"] = spider;
        if (!QXToolIsNeutral(ns::Value(std::move(layer)))) active.emplace_back(type);
    }
    if (tools["layers"].isArray())
        for (const ns::Value& layer : tools["layers"].array())
            if (!QXToolIsNeutral(layer)) active.push_back(layer["type"].isString() ? layer["type"].string() : "");
    return active;
}
