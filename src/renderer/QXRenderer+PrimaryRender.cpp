// SPDX-License-Identifier: Apache-2.0
// Steps shared by the primary colour-space and unified paths (see QXRenderer+PrimaryRender.h).
#include "renderer/QXRenderer+PrimaryRender.h"

#include <cmath>

#include "colormanagement/QXColorProfile.h"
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
#include "renderer/QXExportTile.h"
#include "renderer/QXFilm.h"
#include "renderer/QXPrimaryBlend.h"
#include "renderer/QXToolMask.h"

namespace {

constexpr const char* kPrimaryNoSourceTexture = "一级 CST 输入纹理不可用。";
constexpr const char* kPrimaryOverBudget = "当前画面超过一级 CST 内存预算。";
constexpr const char* kNoBlendBuffer = "无法分配一级混合缓冲区。";
constexpr const char* kPrimaryNoFinishingBuffer = "无法分配 SDR 修饰缓冲区。";
constexpr const char* kNoDestinationSpace = "宿主未提供明确的目标颜色空间。";
constexpr const char* kPrimaryNoPrint = "印片资源不可用。";

// The layer with "values" → "filmPrintLook" = 0.
ns::Value withoutPrintLook(const ns::Value& layer) {
    // A layer with no "values" dictionary starts from an empty one, so the 0 is stored in either
    // case and the layer's other values stay as they were.
    ns::Dictionary values = layer["values"].isDictionary() ? layer["values"].mutableDictionary() : ns::Dictionary{};
    values["filmPrintLook"] = ns::Value(0);
    ns::Dictionary edited = layer.mutableDictionary();
    edited["values"] = ns::Value(std::move(values));
    return ns::Value(std::move(edited));
}

// A linear search that returns null when no descriptor has this offset; QXBaseToolValues tests for
// that before it uses the key.
const QXDescriptor* descriptorAt(std::int32_t offset) {
    for (const QXDescriptor& d : QXDescriptors())
        if (d.offset == offset) return &d;
    return nullptr;
}

}  // namespace

// Edits a mutable copy, so the caller's document keeps its layers for the steps before finishing.
// The primaries already graded are removed and film layers lose their print look, since the nested
// render would otherwise apply both a second time. A film layer itself stays, with its remaining
// values.
ns::Value QXManagedFinishingDocument(const ns::Value& tools, const std::vector<std::string>& appliedPrimaries) {
    ns::Value document = QXMutablePlist(tools);
    for (const std::string& id : appliedPrimaries) QXRemoveTool(document, id);
    // Without a layer array there is no film layer to edit, and the copy goes back with just the
    // removals made.
    if (!document["layers"].isArray()) return document;
    ns::Array layers = document["layers"].mutableArray();
    for (ns::Value& layer : layers)
        if (layer["type"].isString() && layer["type"].string() == "film") layer = withoutPrintLook(layer);
    ns::Dictionary edited = document.mutableDictionary();
    edited["layers"] = ns::Value(std::move(layers));
    return ns::Value(std::move(edited));
}

// Takes the uniforms by value and clears in that copy what must not run again after the managed
// steps, the primary section and the print look among them. The caller can go on using its own
// uniforms for the output transform.
QXUniforms QXManagedFinishingUniforms(QXUniforms u) {
    u.primarySectionEnabled = 0;
    u.cm.configured = -1;
    u.inputProfile = 0;
    u.preLUTStrength = 0;
    u.filmPrint.x = 0;
    return u;
}

bool QXRenderFinishing(QXRenderer& renderer, const fx::ImageTile& from, const fx::ImageTile& to,
                       const QXUniforms& uniforms, const ns::Value& paths, const ns::Value& spider,
                       const ns::Value& tools, qx::Error* error, QXRenderer::FinishingHandOff* handOff) {
    // The scope object lives until renderSource has returned, so the whole nested render runs
    // inside it, whether it succeeds or fails.
    QXFinishingScope finishing(renderer, handOff);
    return renderer.renderSource(from, to, uniforms, paths, spider, tools, error);
}

// True when each texel of `from` belongs at the same index in `destination`: equal texture sizes,
// equal tile bounds and origins, and bounds that fill the target texture exactly. A target 1920
// texels wide with bounds 1900 wide fails the test, and QXDeliverManaged then uses copyTile.
bool QXTilesLineUp(const fx::ImageTile& from, const fx::ImageTile& destination, const mtl::Device& device) {
    const auto input = from.metalTextureForDevice(device);
    const auto target = destination.metalTextureForDevice(device);
    const fx::Rect bounds = from.tilePixelBounds();
    return input && target && target->textureType() == mtl::TextureType::Type2D && input->width() == target->width() &&
           input->height() == target->height() &&
           bounds == destination.tilePixelBounds() && bounds.width() == std::int64_t(target->width()) &&
           bounds.height() == std::int64_t(target->height()) && from.imageOrigin() == destination.imageOrigin() &&
           (target->usage() == mtl::TextureUsageUnknown || (target->usage() & mtl::TextureUsageShaderWrite));
}

bool QXDeliverManaged(QXRenderer& renderer, const fx::ImageTile& from, const fx::ImageTile& destination,
                      QXDeviceEntry& entry, qx::Error* error) {
    QXFinishingScope finishing(renderer);
    // Tiles that line up texel for texel take the plain row copy: the copy fragment
    // would take every texel exactly where it is, and the store rounds to the
    // destination's format as the draw's does.
    if (QXTilesLineUp(from, destination, *entry.device))
        return renderer.managedDispatch("qxManagedCopy",
                                        {from.metalTextureForDevice(*entry.device),
                                         destination.metalTextureForDevice(*entry.device)},
                                        nullptr, 0, nullptr, 0, entry, error);
    return renderer.copyTile(from, destination, entry, error);
}

// Textures are bound at their positions in the list, and the output must be the third: its size
// sets the dispatch grid, and at() throws on a shorter list. A fourth, the reference, is bound
// after it. The mask buffer, the header and the optional block take buffer slots 0, 1 and 2.
bool QXDispatchManagedBlend(QXDeviceEntry& entry, const std::shared_ptr<mtl::ComputePipelineState>& kernel,
                            const std::vector<std::shared_ptr<mtl::Texture>>& textures,
                            const std::shared_ptr<mtl::Buffer>& masks, const QXMaskHeader& header, const void* block,
                            std::size_t blockLength, qx::Error* error) {
    auto commands = entry.queue->commandBuffer();
    auto encoder = commands->computeCommandEncoder();
    encoder->setComputePipelineState(kernel);
    for (std::size_t i = 0; i < textures.size(); ++i) encoder->setTexture(textures[i], i);
    encoder->setBuffer(masks, 0, 0);
    encoder->setBytes(&header, sizeof header, 1);
    if (block) encoder->setBytes(block, blockLength, 2);
    const auto& output = textures.at(2);
    encoder->dispatchThreads(mtl::GridSize{output->width(), output->height(), 1}, mtl::GridSize{16, 16, 1});
    encoder->endEncoding();
    return QXFinishCommands(*commands, error);
}

// Reads a base tool's values back out of the uniforms, under the keys of its descriptors.
// Descriptors with a negative offset have no place in the uniforms and are skipped.
ns::Dictionary QXBaseToolValues(const QXUniforms& uniforms, std::string_view type, bool switches) {
    ns::Dictionary values;
    for (const QXDescriptor* d : QXBaseToolDescriptors(type))
        if (d->offset >= 0) values[d->key] = ns::Value(QXUniformFloat(uniforms, std::size_t(d->offset)));
    if (!switches) return values;
    // A switch below 0.5 is stored as exactly 0, replacing what the first loop may have put there:
    // 0.3 becomes 0. One at 0.5 or above is left as the first loop left it.
    for (const std::int32_t offset : QXBaseToolSwitchOffsets(type))
        if (const QXDescriptor* d = descriptorAt(offset))
            if (QXUniformFloat(uniforms, std::size_t(offset)) < 0.5f) values[d->key] = ns::Value(0.0);
    return values;
}

// ---- The render's state ---------------------------------------------------------------------

std::unique_ptr<QXPrimaryRender> QXPrimaryRender::begin(QXRenderer& renderer, const fx::ImageTile& source,
                                                        const fx::ImageTile& destination,
                                                        QXProtectedTextures::Kind kind, qx::Error* error) {
    // The destination decides the device, and the source's texture is then requested for that same
    // device, so that one entry serves the whole chain of passes.
    QXDeviceEntryRef entry = renderer.device(destination.deviceRegistryID(), error);
    if (!entry) return nullptr;
    TextureRef texture = source.metalTextureForDevice(*entry->device);
    if (!texture) {
        QXRenderFail(error, kPrimaryNoSourceTexture);
        return nullptr;
    }
    // One factor is widened first so that the product is formed in 64 bits; 65536 by 65536 would
    // wrap to 0 in 32. The budget is tested before the render object, with its scratch pool, is
    // made.
    const std::uint64_t pixels = std::uint64_t(texture->width()) * texture->height();
    if (!QXColorBudgetAllows(pixels, entry->device->recommendedMaxWorkingSetSize())) {
        QXRenderFail(error, kPrimaryOverBudget);
        return nullptr;
    }
    return std::make_unique<QXPrimaryRender>(renderer, std::move(entry), source, std::move(texture), kind, error);
}

// The scratch pool is built from m_entry and m_sourceTexture, so the class must declare those two
// before it: members are initialised in declaration order. The chain starts with the source
// texture as the current image.
QXPrimaryRender::QXPrimaryRender(QXRenderer& renderer, QXDeviceEntryRef entry, const fx::ImageTile& source,
                                 TextureRef sourceTexture, QXProtectedTextures::Kind kind, qx::Error* error)
    : m_renderer(renderer), m_entry(std::move(entry)), m_source(source), m_sourceTexture(std::move(sourceTexture)),
      m_error(error), m_protected(kind),
      m_scratch(m_entry->device, m_sourceTexture->width(), m_sourceTexture->height()), m_current(m_sourceTexture) {}

// The pool is told of the current texture and the protected ones because the next pass reads
// m_current while it writes the texture returned here. m_current itself does not move; each step
// advances it after its dispatch has succeeded.
QXPrimaryRender::TextureRef QXPrimaryRender::scratch(std::string_view message) {
    TextureRef texture = m_scratch.take(m_current.get(), nullptr, m_protected);
    if (!texture) QXRenderFail(m_error, message);
    return texture;
}

// Gives a bare texture the source's bounds, origin and pixel aspect, so that code working on tiles
// places it where the source frame lies.
std::shared_ptr<QXExportTile> QXPrimaryRender::tile(const TextureRef& texture) const {
    auto t = std::make_shared<QXExportTile>(texture, m_entry->device->registryID());
    t->setBounds(m_source.tilePixelBounds(), m_source.imageOrigin());
    t->setPixelAspect(m_source.pixelAspect());
    return t;
}

// ---- Steps ------------------------------------------------------------------------------------

bool QXPrimaryRender::cst(const CSTParams& transform) {
    // An identity transform costs no pass and leaves m_current as it is, so callers may ask for a
    // conversion without comparing the spaces first.
    if (CSTParamsIsIdentity(transform)) return true;
    return named("qxPrimaryCST", &transform, sizeof transform);
}

// Runs the kernel of cst() with a second constant, `hold`, set to 1. named() passes no second
// constant, hence the separate dispatch.
bool QXPrimaryRender::inputCST(const CSTParams& transform) {
    if (CSTParamsIsIdentity(transform)) return true;
    TextureRef out = scratch(kNoCSTBuffer);
    if (!out) return false;
    const std::uint32_t hold = 1;
    if (!m_renderer.managedDispatch("qxPrimaryCST", {m_current, out}, &transform, sizeof transform, &hold, sizeof hold,
                                    *m_entry, m_error))
        return false;
    m_current = out;
    return true;
}

// Binds the current image first, the output second and the textures of `more` from the third place
// on. A kernel that expects another order, such as the print's, cannot go through here.
bool QXPrimaryRender::named(const char* kernel, const void* data, std::size_t length,
                            const std::vector<TextureRef>& more, std::string_view message) {
    TextureRef out = scratch(message);
    if (!out) return false;
    std::vector<TextureRef> textures{m_current, out};
    textures.insert(textures.end(), more.begin(), more.end());
    if (!m_renderer.managedDispatch(kernel, textures, data, length, nullptr, 0, *m_entry, m_error)) return false;
    m_current = out;
    return true;
}

// Starts the chain afresh from the source texture, dropping the result of any earlier step. The
// pass runs even with the LUT switched off, and the identity texture fills the kernel's third
// texture slot.
bool QXPrimaryRender::carrier() {
    const std::uint32_t applyLUT = 0;
    m_current = m_sourceTexture;
    return named("qxManagedCarrier", &applyLUT, sizeof applyLUT, {m_entry->identity}, "");
}

// Neither protects nor blends: a caller that wants to mix with the ungraded image must protect it
// before this call, as primaryGrade does, or a later pass could be given its texture to write to.
bool QXPrimaryRender::grade(const QXCMRenderBlock& block, const CSTParams& extra) {
    TextureRef out = scratch(kNoCSTBuffer);
    if (!out) return false;
    if (!m_renderer.managedDispatch("qxPrimaryGrade", {m_current, out}, &block, sizeof block, &extra, sizeof extra,
                                    *m_entry, m_error))
        return false;
    m_current = out;
    return true;
}

// Converts the current image to AP1/ACEScct, applies the print look, converts back and blends
// under the masks. An inactive print succeeds without a pass, while an active one whose look has
// no path or does not load fails the render.
bool QXPrimaryRender::print(const QXUniforms& u, const ns::Value& masks, const TextureRef* reference) {
    if (!QXFilmPrintActive(u)) return true;
    const std::string path = QXFilmPrintLookPath(QXFilmPrintLookIndex(u));
    TextureRef look;
    if (!path.empty()) look = m_renderer.lut(path, *m_entry, nullptr);
    if (!look) return QXRenderFail(m_error, kPrimaryNoPrint);

    const TextureRef input = m_current;
    // Several passes take scratch textures before blend() reads `input`, so it is held back from
    // reuse until then.
    m_protected.protect(input);
    const std::int32_t g = gamut, t = transfer;
    // The film mix is folded into the strength, for example 0.8 * 0.5 = 0.4, which is why blend()
    // below gets a mix of 1; passing the mix there too would count it twice.
    const float strength = u.filmPrint.y * u.film.mix;
    // The steps sit in a lambda so that each early return still reaches the unprotect call below.
    const bool printed = [&] {
        if (!cst(CSTParams{g, t, QXCMGamutAP1, QXCMTransferACEScct, 0})) return false;
        TextureRef out = scratch("");
        if (!out) return false;
        if (!m_renderer.managedDispatch("qxManagedPrint", {m_current, look, out}, &strength, sizeof strength, nullptr, 0,
                                        *m_entry, m_error))
            return false;
        m_current = out;
        // The result must be back in the space of `input` before the two are blended, since
        // blend() describes both with the one gamut and transfer.
        return cst(CSTParams{QXCMGamutAP1, QXCMTransferACEScct, g, t, 0}) &&
               blend(input, masks, 1.0f, "film", reference);
    }();
    m_protected.unprotect(input);
    return printed;
}

// Mixes the current image with `before` by the masks and `mix`. A null `reference` selects the
// primary kernel; a non-null one selects the unified kernel, and if it points to an empty texture,
// `before` takes its place.
bool QXPrimaryRender::blend(const TextureRef& before, const ns::Value& masks, float mix, const std::string& type,
                            const TextureRef* reference) {
    // Without masks at full mix the current image already is the result. A mix of 0.5 still needs
    // the pass, masks or not.
    if (masks.count() == 0 && mix >= 1.0f) return true;
    // `before` is named as well as the current texture, because the blend reads both while it
    // writes the third.
    TextureRef out = m_scratch.take(m_current.get(), before.get(), m_protected);
    if (!out) return QXRenderFail(m_error, kNoBlendBuffer);
    QXMaskHeader header{};
    // Anything but an array, such as a missing entry, becomes an empty list, so the mix applies
    // without masks.
    const ns::Value list = masks.isArray() ? masks : ns::Value(ns::Array{});
    auto buffer = m_renderer.maskBuffer(ns::Value(ns::Dictionary{{type, list}}), m_source, *m_entry->device, &header);
    // Set after maskBuffer, which is given the header to fill. It has to be the index of the same
    // type the list was stored under.
    header.type = std::uint32_t(QXToolTypeIndex(type));
    auto kernel = m_renderer.managedKernel(reference ? "qxUnifiedBlend" : "qxPrimaryBlend", *m_entry, m_error);
    if (!kernel) return false;
    if (!buffer) return QXRenderFail(m_error, "");
    bool dispatched;
    if (reference) {
        const QXUnifiedBlendBlock block = QXUnifiedBlend(gamut, transfer, workingGamut, workingTransfer, mix);
        dispatched = QXDispatchManagedBlend(*m_entry, kernel, {before, m_current, out, *reference ? *reference : before},
                                            buffer, header, &block, sizeof block, m_error);
    } else {
        const QXPrimaryBlendBlock block = QXPrimaryBlend(gamut, transfer, mix);
        dispatched = QXDispatchManagedBlend(*m_entry, kernel, {before, m_current, out}, buffer, header, &block,
                                            sizeof block, m_error);
    }
    if (!dispatched) return false;
    m_current = out;
    return true;
}

// Runs the ordinary render from the current image into a scratch texture, both wrapped as tiles of
// the source's geometry. The image has to be in the space the tools work in; renderPrimary
// converts it to linear Rec.709 first.
bool QXPrimaryRender::finish(const QXUniforms& uniforms, const ns::Value& paths, const ns::Value& spider,
                             const ns::Value& tools) {
    TextureRef out = scratch(kPrimaryNoFinishingBuffer);
    if (!out) return false;
    if (!QXRenderFinishing(m_renderer, *tile(m_current), *tile(out), uniforms, paths, spider, tools, m_error))
        return false;
    m_current = out;
    return true;
}

// Treats the current image as extended linear sRGB, whose primaries are those of Rec.709, so it
// must be called while the image is linear Rec.709. A destination without a colour space is an
// error and not a guess.
bool QXPrimaryRender::destinationProfile(const fx::ImageTile& destination, std::int64_t hostPrimaries) {
    const cg::ColorSpaceRef space = QXManagedTileSpace(&destination, hostPrimaries);
    if (!space) return QXRenderFail(m_error, kNoDestinationSpace);
    const cg::ColorSpaceRef linear = cg::CGColorSpaceCreateWithName(cg::kCGColorSpaceExtendedLinearSRGB);
    const auto profile = QXColorProfile::initWithSource(linear, space, m_error);
    if (!profile) return false;
    TextureRef out = scratch("");
    if (!out) return false;
    // Between equal spaces the converter would only copy the frame.
    if (profile->identity()) return true;
    if (!m_renderer.managedProfile(profile, m_current, out, *m_entry, m_error)) return false;
    m_current = out;
    return true;
}

// Passes on whatever image is current at the moment of the call, so its place in the order
// matters: renderPrimary calls it ahead of finish(), and the finishing tools are not in what it
// hands over.
void QXPrimaryRender::preview() { m_renderer.managedPreview(m_current, m_source.imageOrigin(), *m_entry); }

// The last step. It works equally when the current image is the source texture itself, as for a
// neutral frame, because tile() gives any texture the source's bounds.
bool QXPrimaryRender::deliver(const fx::ImageTile& destination) {
    return QXDeliverManaged(m_renderer, *tile(m_current), destination, *m_entry, m_error);
}
