// SPDX-License-Identifier: Apache-2.0
// The local mosaic: a pre-pass of the dispatcher that pixelates, before any
// grading, either the regions of the document's chosen masks or the faces found
// in the whole source frame (qxLocalMosaic), into a new tile of the renderer.
//
// Document keys read: "mosaic" {"enabled", "source" ("face" for faces, anything
// else for masks), "maskIDs", "maskID", "size"}, "mosaicRenderMasks",
// "mosaicRenderMask" and "renderTime". Blocks are "size" pixels at a frame height
// of 1080 and scale with the frame's height, never smaller than 2 pixels.
#include <cmath>
#include <limits>
#include <utility>

#include "effect/QXToolState.h"
#include "metal/MTLBuffer.h"
#include "metal/MTLCommandBuffer.h"
#include "metal/MTLDevice.h"
#include "metal/MTLEncoder.h"
#include "metal/MTLTexture.h"
#include "renderer/QXExportTile.h"
#include "renderer/QXRenderer.h"

namespace {

constexpr const char* kPartialSource = "局部马赛克需要完整源画面。";
constexpr const char* kFaceDetectionFailed = "当前帧人脸识别失败，请重试或改用跟踪蒙版。";
constexpr const char* kNoMosaicResources = "局部马赛克缓冲区不可用。";

// A pointer to `tile` that does not own it: "the source, unchanged".
std::shared_ptr<fx::ImageTile> unchanged(const fx::ImageTile& tile) {
    return std::shared_ptr<fx::ImageTile>(std::shared_ptr<fx::ImageTile>(), const_cast<fx::ImageTile*>(&tile));
}

// The masks the mosaic may use: the document's render masks when it has them,
// else the shared masks it names ("maskIDs", or "maskID" without them), which a
// single render mask replaces.
ns::Array candidateMasks(const ns::Value& tools, const ns::Value& mosaic) {
    if (tools["mosaicRenderMasks"].isArray()) return tools["mosaicRenderMasks"].array();
    ns::Array ids;
    if (mosaic.contains("maskIDs")) {
        if (mosaic["maskIDs"].isArray()) ids = mosaic["maskIDs"].array();
    } else if (mosaic.contains("maskID")) {
        ids.push_back(mosaic["maskID"]);
    }
    ns::Array masks;
    for (const ns::Value& id : ids) {
        if (!id.isString()) continue;
        ns::Value mask = QXSharedMaskWithID(tools, id.string());
        if (!mask.isNil()) masks.push_back(std::move(mask));
    }
    if (tools["mosaicRenderMask"].isDictionary()) masks = ns::Array{tools["mosaicRenderMask"]};
    return masks;
}

// Enabled masks that are no clone-stamp source, each set to add to the others.
ns::Array activeMasks(const ns::Array& candidates) {
    ns::Array active;
    for (const ns::Value& mask : candidates) {
        if (!mask.isDictionary() || mask.contains("stampSource") || !mask["enabled"].boolValue()) continue;
        ns::Dictionary copy = mask.mutableDictionary();
        copy["combine"] = ns::Value(0);
        active.push_back(ns::Value(std::move(copy)));
    }
    return active;
}

}  // namespace

std::uint32_t QXMosaicBlockSize(double size, double height) {
    // The nearest integer, halves away from zero; NaN and anything below 2 give 2.
    const double pixels = std::round(size * height / 1080.0);
    if (!(pixels >= 2.0)) return 2;
    if (pixels >= double(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
    return std::uint32_t(pixels);
}

std::shared_ptr<fx::ImageTile> QXRenderer::sourceByApplyingMosaic(const ns::Value& tools, const fx::ImageTile& source,
                                                                  std::uint64_t registryID, qx::Error* error) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    const ns::Value& mosaic = tools["mosaic"];
    if (!mosaic["enabled"].boolValue()) return unchanged(source);
    if (source.tilePixelBounds() != source.imagePixelBounds()) {
        QXRenderFail(error, kPartialSource);
        return nullptr;
    }
    const bool faceMode = mosaic["source"].isString() && mosaic["source"].string() == "face";

    QXDeviceEntryRef entry;
    std::vector<QXToolMaskEntry> faces;
    ns::Array active;
    if (faceMode) {
        entry = device(registryID, error);
        if (!entry) return nullptr;
        auto found = mosaicFaces(source, tools["renderTime"], error);
        if (!found) {
            QXRenderFail(error, kFaceDetectionFailed);
            return nullptr;
        }
        faces = std::move(*found);
    } else {
        active = activeMasks(candidateMasks(tools, mosaic));
        if (active.empty()) return unchanged(source);
        entry = device(registryID, error);
        if (!entry) return nullptr;
    }

    // The face entries stand in for the render's own while the buffer is built: in
    // face mode they are the whole buffer, in mask mode there are none.
    QXMaskHeader header{};
    std::vector<QXToolMaskEntry> renderFaces = std::exchange(m_faceEntries, std::move(faces));
    const ns::Value masks = faceMode ? ns::Value(ns::Dictionary{}) : ns::Value(ns::Dictionary{{"primary", ns::Value(active)}});
    auto buffer = maskBuffer(masks, source, *entry->device, &header);
    m_faceEntries = std::move(renderFaces);
    // Face mode pixelates the face boxes; mask mode the masks, entries of the
    // "primary" type.
    header.type = faceMode ? QXFaceEllipseType : QXToolTypeIndex("primary");

    auto input = source.metalTextureForDevice(*entry->device);
    std::shared_ptr<mtl::Texture> output;
    if (input) {
        mtl::TextureDescriptor d = mtl::TextureDescriptor::texture2D(mtl::PixelFormat::RGBA32Float, input->width(), input->height());
        d.storageMode = mtl::StorageMode::Private;
        d.usage = mtl::TextureUsageShaderRead | mtl::TextureUsageShaderWrite;
        output = entry->device->newTexture(d);
    }
    auto kernel = managedKernel("qxLocalMosaic", *entry, nullptr);
    if (!input || !buffer || !output || !kernel) {
        QXRenderFail(error, kNoMosaicResources);
        return nullptr;
    }

    const std::uint32_t block = QXMosaicBlockSize(mosaic["size"].doubleValue(), double(input->height()));
    auto commands = entry->queue->commandBuffer();
    auto encoder = commands->computeCommandEncoder();
    if (!encoder) {
        QXRenderFail(error, kNoMosaicResources);
        return nullptr;
    }
    encoder->setComputePipelineState(kernel);
    encoder->setTexture(input, 0);
    encoder->setTexture(output, 1);
    encoder->setBuffer(buffer, 0, 0);
    encoder->setBytes(&header, sizeof header, 1);
    encoder->setBytes(&block, sizeof block, 2);
    encoder->dispatchThreads(mtl::GridSize{input->width(), input->height(), 1}, mtl::GridSize{16, 16, 1});
    encoder->endEncoding();
    commands->commit();
    commands->waitUntilCompleted();
    if (commands->status() != mtl::CommandBufferStatus::Completed) {
        const qx::Error* failure = commands->error();
        QXRenderFail(error, failure ? failure->localizedDescription : std::string());
        return nullptr;
    }

    // The new tile lives on the entry's device: its registry id, not a requested 0.
    auto tile = std::make_shared<QXExportTile>(output, entry->device->registryID());
    tile->setBounds(source.tilePixelBounds(), source.imageOrigin());
    tile->setPixelAspect(source.pixelAspect());
    tile->inheritColorSpace(source.colorSpace());
    return tile;
}
