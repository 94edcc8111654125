// SPDX-License-Identifier: Apache-2.0
// Where a host frame enters the renderer: the top entry (with the horizon-level
// rotation wrapped around a render), the dispatcher that records the host colour
// context, runs the local-mosaic and clone-stamp pre-passes and picks a render
// path, and the unmanaged entry that prepares face support before the tool stack.
//
// Every entry takes the recursive renderer lock again, so one whole frame,
// pre-passes and re-entries included, runs under one hold and frames of one
// effect never interleave.
#include <mutex>
#include <string>

#include "effect/QXManagedColor.h"
#include "effect/QXManagedColorState.h"
#include "effect/QXToolState.h"
#include "metal/MTLDevice.h"
#include "metal/MTLTexture.h"
#include "renderer/QXBasePass.h"
#include "renderer/QXExportTile.h"
#include "renderer/QXRenderError.h"
#include "renderer/QXRenderer.h"

namespace {

constexpr const char* kBadColorState = "色彩管理状态无效。";
constexpr const char* kBadMosaic = "局部马赛克设置无效。";
constexpr const char* kBadToolData = "调色层或蒙版数据无效。";
constexpr const char* kBadLevel = "水平校正数据无效";
constexpr const char* kBadSize = "画面尺寸无效";
constexpr const char* kNoLevelBuffer = "无法分配水平校正缓冲区";

// A pre-pass re-enters the dispatcher with a document that no longer asks for it,
// so two re-entries are all a frame needs; the bound stops a document that would
// ask again (a stamp document the resolver leaves as it is) from recursing.
constexpr int kMaxDispatchDepth = 4;
thread_local int t_dispatchDepth = 0;

struct DepthGuard {
    DepthGuard() { ++t_dispatchDepth; }
    ~DepthGuard() { --t_dispatchDepth; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
};

ns::Value without(const ns::Value& dictionary, std::initializer_list<const char*> keys) {
    ns::Dictionary copy = dictionary.mutableDictionary();
    for (const char* key : keys) copy.erase(key);
    return ns::Value(std::move(copy));
}

ns::Value emptyDocument(int schema) {
    return ns::Value(ns::Dictionary{{"schema", ns::Value(schema)},
                                    {"layers", ns::Value(ns::Array{})},
                                    {"baseMasks", ns::Value(ns::Dictionary{})}});
}

}  // namespace

// ---- Top entry --------------------------------------------------------------------------

bool QXRenderer::renderSource(const fx::ImageTile& source, const fx::ImageTile& destination, QXUniforms uniforms,
                              const ns::Value& paths, const ns::Value& spider, const ns::Value& tools,
                              const ns::Value& colorManagement, std::int64_t hostPrimaries, qx::Error* error) {
    if (tools["starterTool"].isString() && tools["starterTool"].string() == "cst") uniforms.cm.basisEnabled = 0.0f;
    const double rotation = tools["levelRotation"].doubleValue();
    if (tools["levelMeasureOnly"].boolValue() || rotation == 0.0)
        return renderColorSource(source, destination, uniforms, paths, spider, tools, colorManagement, hostPrimaries,
                                 error);

    std::lock_guard<std::recursive_mutex> hold(renderLock());
    QXRenderClearError(error);
    return QXRenderGuarded(error, [&]() -> bool {
        if (!QXValidToolDocument(tools)) return QXRenderFail(error, kBadLevel);
        QXDeviceEntryRef entry = device(destination.deviceRegistryID(), error);
        if (!entry) return false;
        const fx::Rect image = source.imagePixelBounds();
        const std::int64_t width = std::int64_t(image.right) - image.left;
        const std::int64_t height = std::int64_t(image.top) - image.bottom;
        if (width < 1 || height < 1) return QXRenderFail(error, kBadSize);

        // The intermediate spans the whole image even when the host tile is only a
        // part of it; the rotated copy samples it with clamped reads.
        mtl::TextureDescriptor d =
            mtl::TextureDescriptor::texture2D(mtl::PixelFormat::RGBA32Float, std::size_t(width), std::size_t(height));
        d.storageMode = mtl::StorageMode::Private;
        d.usage = mtl::TextureUsageShaderRead | mtl::TextureUsageShaderWrite | mtl::TextureUsageRenderTarget;
        auto texture = entry->device->newTexture(d);
        if (!texture) return QXRenderFail(error, kNoLevelBuffer);
        QXExportTile level(texture, entry->device->registryID());
        level.setBounds(image, destination.imageOrigin());
        level.setPixelAspect(source.pixelAspect());
        level.inheritColorSpace(destination.colorSpace());

        if (!renderColorSource(source, level, uniforms, paths, spider, tools, colorManagement, hostPrimaries, error))
            return false;
        return copyTile(level, destination, rotation, *entry, error);
    });
}

// ---- Dispatcher -------------------------------------------------------------------------

bool QXRenderer::renderColorSource(const fx::ImageTile& source, const fx::ImageTile& destination, QXUniforms uniforms,
                                   const ns::Value& paths, const ns::Value& spider, const ns::Value& tools,
                                   const ns::Value& colorManagement, std::int64_t hostPrimaries, qx::Error* error) {
    std::lock_guard<std::recursive_mutex> hold(renderLock());
    QXRenderClearError(error);
    DepthGuard depth;
    return QXRenderGuarded(error, [&]() -> bool {
        if (t_dispatchDepth > kMaxDispatchDepth) return QXRenderFail(error, kBadToolData);
        if (!colorManagement.isNil() && !colorManagement.isDictionary()) return QXRenderFail(error, kBadColorState);
        storeColorContext(QXHostColorContext(&source, &destination, hostPrimaries));

        // Local mosaic, then the re-entry without it.
        if (tools["mosaic"]["enabled"].boolValue()) {
            if (!QXValidToolDocument(tools)) return QXRenderFail(error, kBadMosaic);
            std::shared_ptr<fx::ImageTile> mosaic =
                sourceByApplyingMosaic(tools, source, destination.deviceRegistryID(), error);
            if (!mosaic) return false;
            const ns::Value rest = without(tools, {"mosaic", "mosaicRenderMask", "mosaicRenderMasks"});
            return renderColorSource(*mosaic, destination, uniforms, paths, spider, rest, colorManagement,
                                     hostPrimaries, error);
        }

        // Clone stamps over the shared masks, then the re-entry on the resolved
        // document. The resolved document must not ask for the pre-pass again.
        if (tools.contains("sharedMasks")) {
            if (!QXValidToolDocument(tools)) return QXRenderFail(error, kBadToolData);
            std::shared_ptr<fx::ImageTile> stamped =
                sourceByApplyingStamps(QXSharedMasks(tools), source, destination.deviceRegistryID(), error);
            if (!stamped) return false;
            const ns::Value resolved = without(QXResolvedToolDocument(tools), {"sharedMasks"});
            return renderColorSource(*stamped, destination, uniforms, paths, spider, resolved, colorManagement,
                                     hostPrimaries, error);
        }

        if (colorManagement.isNil() || colorManagement.count() == 0)
            return renderSource(source, destination, uniforms, paths, spider, tools, error);

        if (!QXManagedColorValid(colorManagement, error)) return false;
        ns::Value document = tools.isNil() ? emptyDocument(2) : tools;
        if (!QXValidToolDocument(document)) return QXRenderFail(error, kBadToolData);
        if (document.contains("sharedMasks")) document = QXResolvedToolDocument(document);
        if (QXUnifiedColorState(colorManagement))
            return renderUnifiedSource(source, destination, uniforms, paths, spider, document, hostPrimaries, error);
        if (QXPrimaryColorState(colorManagement))
            return renderPrimarySource(source, destination, uniforms, paths, spider, document, hostPrimaries, error);
        return renderManagedSource(source, destination, uniforms, paths, spider, document, colorManagement,
                                   hostPrimaries, error);
    });
}

// ---- Unmanaged entry --------------------------------------------------------------------

bool QXRenderer::renderSource(const fx::ImageTile& source, const fx::ImageTile& destination, QXUniforms uniforms,
                              const ns::Value& paths, const ns::Value& spider, const ns::Value& tools,
                              qx::Error* error) {
    std::lock_guard<std::recursive_mutex> hold(renderLock());
    // Face support is decided on the record as the base pass will see it, but the
    // stack gets the caller's record.
    QXUniforms decided = uniforms;
    QXBypassNeutralSections(&decided);
    QXBypassIdleSkin(&decided);
    bool faces = decided.skinProtection.x > 0.5f && (uniforms.skinFaceOnly > 0.5f || uniforms.skinVisualize > 0.5f);
    for (const ns::Value& layer : tools["layers"].array()) {
        if (faces) break;
        if (!(layer["type"].isString() && layer["type"].string() == "skin")) continue;
        const QXUniforms own = QXToolUniforms(layer);
        faces = own.skinProtection.x > 0.5f && own.skinFaceOnly > 0.5f;
    }
    if (faces && !isExporting()) prepareFaceSupport(source);
    else setFaceEntries({});
    return renderToolsSource(source, destination, uniforms, paths, spider, tools, error);
}
