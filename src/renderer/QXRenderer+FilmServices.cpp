// SPDX-License-Identifier: Apache-2.0
// The film stage's calls into the tile-copy and mask services. Those services
// (the render-pipeline tile copy and the masked blend with its mask buffer) belong
// to the masks unit; these two functions are the only places the film stage
// reaches them, so connecting the film to them changes nothing else.
//
// - filmCopyTile copies the overlap of two tiles texel by texel, rows turned over
//   where the two tiles' row origins differ (the unrotated copy's result); rows of
//   one pixel format are copied byte for byte.
//   It runs on the CPU, so an inactive film commits no command buffer at all.
// - filmEncodeMaskBlend builds the tool's mask buffer and encodes the masked blend
//   into the film's own command buffer.
#include <algorithm>
#include <cstring>
#include <vector>

#include "metal/MTLDevice.h"
#include "metal/MTLTexelRows.h"
#include "metal/MTLTexture.h"
#include "metal/MTLThreadPool.h"
#include "renderer/QXRenderer.h"

namespace {

// Texture row of image row y (FxPlug rows count up from the bottom) in a tile.
std::int64_t textureRow(const fx::ImageTile& tile, std::int64_t y) {
    const fx::Rect b = tile.tilePixelBounds();
    return tile.imageOrigin() == fx::kImageOriginBottomLeft ? y - b.bottom : b.top - 1 - y;
}

// n bytes from `from` to `to` (not overlapping) in 32-byte steps: the C
// library's copy of a long row uses a string instruction whose cost grows with
// every byte where these loads and stores take one instruction per 32.
void copyBytes(unsigned char* to, const unsigned char* from, std::size_t n) {
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        unsigned char block[32];
        std::memcpy(block, from + i, 32);
        std::memcpy(to + i, block, 32);
    }
    std::memcpy(to + i, from + i, n - i);
}

}  // namespace

bool QXRenderer::filmCopyTile(const fx::ImageTile& from, const fx::ImageTile& to, QXDeviceEntry& entry, qx::Error* error) {
    auto source = from.metalTextureForDevice(*entry.device), destination = to.metalTextureForDevice(*entry.device);
    if (!source || !destination) return QXRenderFail(error, "宿主图像纹理不可用");
    const fx::Rect a = from.tilePixelBounds(), b = to.tilePixelBounds();
    const std::int64_t left = std::max(a.left, b.left), right = std::min(a.right, b.right);
    const std::int64_t bottom = std::max(a.bottom, b.bottom), top = std::min(a.top, b.top);
    if (right <= left || top <= bottom) return true;
    const mtl::TextureView in = source->view(), out = destination->view();
    const std::size_t n = std::size_t(right - left);
    const std::size_t xs = std::size_t(left - a.left), xd = std::size_t(left - b.left);
    if (xs + n > in.width || xd + n > out.width) return true;
    mtl::ThreadPool& pool = mtl::ThreadPool::shared();
    // Texels of one format are copied as they are: the same values as through
    // floats, and NaN payloads kept.
    const bool sameFormat = in.format == out.format && in.type == mtl::TextureType::Type2D &&
                            out.type == mtl::TextureType::Type2D && source != destination;
    const std::size_t texelBytes = mtl::bytesPerPixel(in.format);
    pool.parallelFor(std::size_t(top - bottom), pool.rowsPerChunk(), [&](std::size_t first, std::size_t last) {
        std::vector<float> row(sameFormat ? 0 : n * 4);
        for (std::size_t i = first; i < last; ++i) {
            const std::int64_t y = bottom + std::int64_t(i);
            const std::int64_t ys = textureRow(from, y), yd = textureRow(to, y);
            if (ys < 0 || yd < 0 || ys >= std::int64_t(in.height) || yd >= std::int64_t(out.height)) continue;
            if (sameFormat) {
                copyBytes(out.data + std::size_t(yd) * out.rowBytes + xd * texelBytes,
                          in.data + std::size_t(ys) * in.rowBytes + xs * texelBytes, n * texelBytes);
                continue;
            }
            mtl::readTexelRow(in, std::size_t(ys), xs, n, row.data());
            mtl::writeTexelRow(out, std::size_t(yd), xd, n, row.data());
        }
    });
    return true;
}

bool QXRenderer::filmEncodeMaskBlend(const std::string& type, const ns::Value& masks, const fx::ImageTile& tile,
                                     const std::shared_ptr<mtl::Texture>& before, const std::shared_ptr<mtl::Texture>& after,
                                     const std::shared_ptr<mtl::Texture>& output, QXDeviceEntry& entry,
                                     const std::shared_ptr<mtl::CommandBuffer>& commands, qx::Error* error) {
    QXMaskHeader header{};
    auto buffer = maskBuffer(ns::Value(ns::Dictionary{{type, masks}}), tile, *entry.device, &header);
    if (!buffer) return QXRenderFail(error, "无法分配胶片蒙版缓冲区");
    // Entries take part by type: the header names the film's own.
    header.type = QXToolTypeIndex(type);
    if (!encodeBlend(before, after, output, buffer, header, entry, *commands)) return QXRenderFail(error, "胶片蒙版混合失败");
    return true;
}
