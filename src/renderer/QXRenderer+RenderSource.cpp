// SPDX-License-Identifier: Apache-2.0
// The renderer's top frame entry in its final shape with the least body: until the
// dispatcher and the base-stage pass are written, a frame is the source copied
// unchanged into the destination (the overlapping rows and columns, same pixel
// format). The effect, the LUT export and the self-test already call it; replacing
// this file with the real entry changes no caller.
#include <algorithm>
#include <cstring>
#include <vector>

#include "metal/MTLDevice.h"
#include "metal/MTLTexture.h"
#include "renderer/QXRenderer.h"

namespace {

constexpr const char* kNoTexture = "宿主的 Metal 设备不可用";
constexpr const char* kFormatMismatch = "画面格式不受支持";

}  // namespace

bool QXRenderer::renderSource(const fx::ImageTile& source, const fx::ImageTile& destination, QXUniforms /*uniforms*/,
                              const ns::Value& /*paths*/, const ns::Value& /*spider*/, const ns::Value& /*tools*/,
                              const ns::Value& /*colorManagement*/, std::int64_t /*hostPrimaries*/,
                              qx::Error* error) {
    std::lock_guard<std::recursive_mutex> hold(renderLock());
    QXDeviceEntryRef entry = device(destination.deviceRegistryID(), error);
    if (!entry) return false;
    const fx::TextureRef from = source.metalTextureForDevice(*entry->device);
    const fx::TextureRef to = destination.metalTextureForDevice(*entry->device);
    if (!from || !to) return QXRenderFail(error, kNoTexture);
    if (from->pixelFormat() != to->pixelFormat()) return QXRenderFail(error, kFormatMismatch);
    const std::size_t width = std::min(from->width(), to->width());
    const std::size_t height = std::min(from->height(), to->height());
    const std::size_t pixelBytes = mtl::bytesPerPixel(from->pixelFormat());
    if (width == 0 || height == 0 || pixelBytes == 0) return QXRenderFail(error, kFormatMismatch);
    std::vector<unsigned char> rows(width * height * pixelBytes);
    const mtl::Region region = mtl::Region::make2D(0, 0, width, height);
    from->getBytes(rows.data(), width * pixelBytes, region, 0);
    to->replaceRegion(region, 0, rows.data(), width * pixelBytes);
    return true;
}
