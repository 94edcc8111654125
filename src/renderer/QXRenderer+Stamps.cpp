// SPDX-License-Identifier: Apache-2.0
// The clone-stamp pre-pass: every enabled stamp among the document's shared masks
// becomes one QXCloneStamp record, and one qxCloneStamps pass over the whole
// source frame makes the new source the render continues on. Stamps need the
// whole frame, since a stamp may sample outside the host's tile.
#include <cstring>

#include "effect/QXToolState.h"
#include "metal/MTLCommandBuffer.h"
#include "metal/MTLDevice.h"
#include "metal/MTLEncoder.h"
#include "metal/MTLTexture.h"
#include "renderer/QXCloneStamp.h"
#include "renderer/QXExportTile.h"
#include "renderer/QXRenderer.h"

namespace {

constexpr const char* kPartialSource = "仿制图章需要宿主提供完整的源画面。";
constexpr const char* kUnreadableSource = "仿制图章无法读取源画面。";
constexpr const char* kNoStampBuffer = "无法分配仿制图章缓冲区。";

}  // namespace

// Turns the masks into kernel records in list order, reading each mask's parameters through
// QXMaskAtTime with an invalid time. An empty result is how sourceByApplyingStamps learns that no
// pass is needed.
std::vector<QXCloneStamp> QXCloneStampRecords(const ns::Value& sharedMasks) {
    std::vector<QXCloneStamp> records;
    for (const ns::Value& mask : sharedMasks.array()) {
        if (!mask.contains("stampSource") || !mask["enabled"].boolValue()) continue;
        const QXMaskParameters p = QXMaskAtTime(mask, ns::Time::invalid());
        // Written as a negated comparison so that a NaN strength is skipped along with zero and
        // negative ones.
        if (!(p.strength > 0.0f)) continue;
        const ns::Value& from = mask["stampSource"];
        const ns::Value& scale = mask["stampSamplingScale"];
        const bool scaled = mask.contains("stampSamplingScale");
        QXCloneStamp s{};
        s.targetX = p.centerX;
        s.targetY = p.centerY;
        s.sourceX = from[0].floatValue();
        s.sourceY = from[1].floatValue();
        s.scaleX = scaled ? scale[0].floatValue() : 1.0f;
        s.scaleY = scaled ? scale[1].floatValue() : 1.0f;
        // The reciprocal of half the size turns an offset from the centre into units of the half
        // extent by one multiplication: a width of 0.5 gives 4, so an offset of 0.25 comes out as
        // 1, the edge.
        s.inverseHalfW = 2.0f / p.width;
        s.inverseHalfH = 2.0f / p.height;
        s.feather = p.feather;
        s.strength = p.strength;
        s.inputBlack = p.inputBlack;
        s.inputWhite = p.inputWhite;
        s.inputGamma = p.inputGamma;
        // Tells a mask that carries a scale of 1 by 1 from one that has no scale, since scaleX and
        // scaleY are the same for both.
        s.hasSamplingScale = scaled ? 1u : 0u;
        records.push_back(s);
    }
    return records;
}

// Has three outcomes: the source itself when there is nothing to stamp, a new tile holding the
// stamped frame, or null with the error filled in. A caller must therefore read null as failure,
// not as "no stamps".
std::shared_ptr<fx::ImageTile> QXRenderer::sourceByApplyingStamps(const ns::Value& sharedMasks,
                                                                  const fx::ImageTile& source,
                                                                  std::uint64_t registryID, qx::Error* error) {
    // The caller keeps the source alive for the render; an unchanged source is
    // handed back without owning it.
    const std::shared_ptr<fx::ImageTile> unchanged(std::shared_ptr<fx::ImageTile>(), const_cast<fx::ImageTile*>(&source));
    const fx::Rect image = source.imagePixelBounds();
    // Bounds have top above bottom, so an empty or inverted image leaves here before any mask is
    // read.
    if (image.left >= image.right || image.bottom >= image.top) return unchanged;
    const std::vector<QXCloneStamp> records = QXCloneStampRecords(sharedMasks);
    if (records.empty()) return unchanged;
    // Tested only once a stamp is known to count, so a host that delivers partial tiles still
    // renders documents without active stamps. With an image 3840 wide and a tile 1920 wide, one
    // active stamp is enough to fail.
    if (!(source.tilePixelBounds() == image)) {
        QXRenderFail(error, kPartialSource);
        return nullptr;
    }

    QXDeviceEntryRef entry = device(registryID, error);
    if (!entry) return nullptr;
    const fx::TextureRef input = source.metalTextureForDevice(*entry->device);
    // Metal does not let a compute kernel read a framebuffer-only texture.
    if (!input || input->isFramebufferOnly()) {
        QXRenderFail(error, kUnreadableSource);
        return nullptr;
    }
    mtl::TextureDescriptor d = mtl::TextureDescriptor::texture2D(mtl::PixelFormat::RGBA32Float, input->width(), input->height());
    d.storageMode = mtl::StorageMode::Private;
    d.usage = mtl::TextureUsageShaderRead | mtl::TextureUsageShaderWrite;
    auto output = entry->device->newTexture(d);
    // A failed step leaves null for the next, so the one encoder check below covers the texture,
    // the command buffer and the encoder.
    auto commands = output ? entry->queue->commandBuffer() : nullptr;
    auto encoder = commands ? commands->computeCommandEncoder() : nullptr;
    if (!encoder) {
        QXRenderFail(error, kNoStampBuffer);
        return nullptr;
    }
    const std::uint32_t count = std::uint32_t(records.size());
    const std::uint32_t flip = source.imageOrigin() == fx::kImageOriginBottomLeft ? 1u : 0u;
    encoder->setComputePipelineState(entry->kernel("qxCloneStamps"));
    encoder->setTexture(input, 0);
    encoder->setTexture(output, 1);
    encoder->setBytes(records.data(), records.size() * sizeof(QXCloneStamp), 0);
    encoder->setBytes(&count, sizeof count, 1);
    encoder->setBytes(&flip, sizeof flip, 2);
    encoder->dispatchThreads(mtl::GridSize{output->width(), output->height(), 1}, mtl::GridSize{16, 16, 1});
    encoder->endEncoding();
    // The output is wrapped in a tile only after the commands succeed, so a failed pass never
    // hands on its texture.
    if (!QXFinishCommands(*commands, error)) return nullptr;

    auto tile = std::make_shared<QXExportTile>(output, entry->device->registryID());
    // Bounds, origin, pixel aspect and colour space all come from the source, so the tile can
    // stand in for it in the rest of the render.
    tile->setBounds(source.tilePixelBounds(), source.imageOrigin());
    tile->setPixelAspect(source.pixelAspect());
    tile->inheritColorSpace(source.colorSpace());
    return tile;
}
