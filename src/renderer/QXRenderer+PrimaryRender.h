// SPDX-License-Identifier: Apache-2.0
// The working state and steps the primary colour-space path and the unified path
// share: the device entry, the source tile and texture, the scratch textures with
// their protected set, the current image and the gamut and transfer it is in, and
// the steps that move the current image on (colour-space transforms, named
// kernels, the primary grade, the print, the blends, the finishing render, the
// destination profile and the final copy).
//
// Every step writes into a scratch texture that becomes the current image; the
// destination is written only by the final copy, so a failure leaves it as it was.
// Neither path uses OpenColorIO: every colour-space step is a primary transform
// between ids of the gamut and transfer lists, run by qxPrimaryCST.
//
// Part of the renderer: the paths it serves are the renderer's own
// (QXRenderer+Managed, +Primary, +Unified.cpp) and every step calls back into the
// renderer's managed helpers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "effect/QXUniforms.h"
#include "foundation/NSValue.h"
#include "foundation/QXError.h"
#include "fxplug/FxImageTile.h"
#include "renderer/QXCMRender.h"
#include "renderer/QXPrimaryScratch.h"
#include "renderer/QXRenderer.h"

class QXExportTile;

// Sets the renderer's finishing flag (and the hand-off, when given) for a scope and
// clears both on every way out, an exception included.
class QXFinishingScope {
public:
    explicit QXFinishingScope(QXRenderer& renderer, QXRenderer::FinishingHandOff* handOff = nullptr)
        : m_renderer(renderer) {
        m_renderer.setManagedFinishing(true);
        m_renderer.setFinishingHandOff(handOff);
    }
    ~QXFinishingScope() {
        m_renderer.setFinishingHandOff(nullptr);
        m_renderer.setManagedFinishing(false);
    }
    QXFinishingScope(const QXFinishingScope&) = delete;
    QXFinishingScope& operator=(const QXFinishingScope&) = delete;

private:
    QXRenderer& m_renderer;
};

// The document a finishing render gets after the managed grade: a copy without the
// primary layers already applied and with every film layer's print look off (both
// ran in the working space).
ns::Value QXManagedFinishingDocument(const ns::Value& tools, const std::vector<std::string>& appliedPrimaries);

// The record the finishing render of a managed path gets: the primary grade and the
// print already ran, so neither runs again (primary off, no input LUT or profile,
// print look 0, colour management unconfigured).
QXUniforms QXManagedFinishingUniforms(QXUniforms uniforms);

// The unmanaged render of `from` into `to` while the finishing flag is set. With a
// hand-off whose input is `from`, the result is left in the hand-off and `to` (a
// tile that may have no texture) is not written.
bool QXRenderFinishing(QXRenderer& renderer, const fx::ImageTile& from, const fx::ImageTile& to,
                       const QXUniforms& uniforms, const ns::Value& paths, const ns::Value& spider,
                       const ns::Value& tools, qx::Error* error, QXRenderer::FinishingHandOff* handOff = nullptr);
// Whether `destination` lines up texel for texel with `from` (one size, the same
// bounds and row order) and is a 2D texture a kernel can write: a pass computing
// `from`'s texels may then store them straight into it.
bool QXTilesLineUp(const fx::ImageTile& from, const fx::ImageTile& destination, const mtl::Device& device);
// The final copy of a managed path into the destination, with the finishing flag set.
bool QXDeliverManaged(QXRenderer& renderer, const fx::ImageTile& from, const fx::ImageTile& destination,
                      QXDeviceEntry& entry, qx::Error* error);
// One masked blend of a managed path: textures 0.. in order (before, after, output,
// ...), buffer 0 the mask entries, bytes 1 the 36-byte header, bytes 2 `block` when
// given; grid the output's size in 16 x 16 groups; committed and waited for.
bool QXDispatchManagedBlend(QXDeviceEntry& entry, const std::shared_ptr<mtl::ComputePipelineState>& kernel,
                            const std::vector<std::shared_ptr<mtl::Texture>>& textures,
                            const std::shared_ptr<mtl::Buffer>& masks, const QXMaskHeader& header, const void* block,
                            std::size_t blockLength, qx::Error* error);

// The "values" of a tool of `type` made from a uniform record: each descriptor of
// the base tool that has a slot, by key. With `switches`, the tool's section
// switches that are off go along as 0, so that a tool whose section is off counts
// as neutral (a tool's own record otherwise takes its sections as on).
ns::Dictionary QXBaseToolValues(const QXUniforms& uniforms, std::string_view type, bool switches);

class QXPrimaryRender {
public:
    using TextureRef = std::shared_ptr<mtl::Texture>;

    // Device entry, source texture and colour budget of a render; null with the
    // error when one of them fails.
    static std::unique_ptr<QXPrimaryRender> begin(QXRenderer& renderer, const fx::ImageTile& source,
                                                  const fx::ImageTile& destination, QXProtectedTextures::Kind kind,
                                                  qx::Error* error);

    QXPrimaryRender(QXRenderer& renderer, QXDeviceEntryRef entry, const fx::ImageTile& source, TextureRef sourceTexture,
                    QXProtectedTextures::Kind kind, qx::Error* error);

    const TextureRef& current() const { return m_current; }
    void setCurrent(TextureRef texture) { m_current = std::move(texture); }
    const TextureRef& sourceTexture() const { return m_sourceTexture; }
    QXDeviceEntry& entry() const { return *m_entry; }
    QXProtectedTextures& protectedTextures() { return m_protected; }
    std::size_t scratchCount() const { return m_scratch.count(); }

    // The space of the current image and the working space.
    std::int32_t gamut = 0, transfer = 0;
    std::int32_t workingGamut = 0, workingTransfer = 0;

    // A scratch texture that is neither the current image nor protected; null after
    // failing with `message` (empty: the renderer's default message).
    TextureRef scratch(std::string_view message);
    // A tile over one of the render's textures, placed like the source tile.
    std::shared_ptr<QXExportTile> tile(const TextureRef& texture) const;

    // The transform of the current image; nothing for an identity.
    bool cst(const CSTParams& transform);
    // The input transform of the host's frame into the working space: a transform
    // whose light and result are held to the half range, NaN as 0 (qxPrimaryCST's
    // hold), as the base pass's pre-pass hands its stages.
    bool inputCST(const CSTParams& transform);
    // The kernel from the current image (texture 0) into a scratch texture (texture
    // 1), with `more` textures after them and the constant blocks when given.
    bool named(const char* kernel, const void* data = nullptr, std::size_t length = 0,
               const std::vector<TextureRef>& more = {}, std::string_view message = kNoCSTBuffer);
    // The carrier pass of the host's source texture (the identity LUT, not applied).
    bool carrier();
    // qxPrimaryGrade of the current image with the block and the extra transform.
    bool grade(const QXCMRenderBlock& block, const CSTParams& extra);
    // The print of the uniforms' look in ACEScct and back into the current space,
    // mixed over its input by the masks. `reference` picks the unified blend.
    bool print(const QXUniforms& uniforms, const ns::Value& masks, const TextureRef* reference);
    // The current image mixed over `before` by the masks' coverage x mix in linear
    // AP1: the primary blend (no reference) or the unified blend.
    bool blend(const TextureRef& before, const ns::Value& masks, float mix, const std::string& type,
               const TextureRef* reference);
    // The unmanaged render of the current image with the finishing tools.
    bool finish(const QXUniforms& uniforms, const ns::Value& paths, const ns::Value& spider, const ns::Value& tools);
    // Extended linear sRGB into the destination tile's space.
    bool destinationProfile(const fx::ImageTile& destination, std::int64_t hostPrimaries);
    void preview();
    // The one write of the destination.
    bool deliver(const fx::ImageTile& destination);

    static constexpr const char* kNoCSTBuffer = "无法分配一级 CST 缓冲区。";

private:
    QXRenderer& m_renderer;
    QXDeviceEntryRef m_entry;
    const fx::ImageTile& m_source;
    TextureRef m_sourceTexture;
    qx::Error* m_error;
    QXProtectedTextures m_protected;
    QXScratchTextures m_scratch;
    TextureRef m_current;
};
