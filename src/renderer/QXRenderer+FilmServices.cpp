// SPDX-License-Identifier: Apache-2.0
// The film stage's calls into the tile-copy and mask services. Those services
// (the render-pipeline tile copy and the masked blend with its mask buffer) belong
// to the masks unit; these two functions are the only places the film stage
// reaches them, so connecting the film to them changes nothing else.
//
// - filmCopyTile copies the overlap of two tiles texel by texel, rows turned over
//   where the two tiles' row origins differ (the unrotated copy's result).
// - filmEncodeMaskBlend refuses until the masked blend is connected: a masked film
//   must not silently render unmasked.
#include <cstring>
#include <vector>

#include "metal/MTLDevice.h"
#include "metal/MTLHalf.h"
#include "metal/MTLTexture.h"
#include "metal/MTLThreadPool.h"
#include "metal/MTLTypes.h"
#include "renderer/QXRenderer.h"

namespace {

// Texture row of image row y (FxPlug rows count up from the bottom) in a tile.
std::int64_t textureRow(const fx::ImageTile& tile, std::int64_t y) {
    const fx::Rect b = tile.tilePixelBounds();
    return tile.imageOrigin() == fx::kImageOriginBottomLeft ? y - b.bottom : b.top - 1 - y;
}

void readRow(const mtl::TextureView& v, std::size_t y, std::size_t x0, std::size_t n, float* out) {
    const std::size_t bpp = mtl::bytesPerPixel(v.format);
    const unsigned char* p = v.data + y * v.rowBytes + x0 * bpp;
    if (v.format == mtl::PixelFormat::RGBA16Float) return mtl::convertHalfToFloat(reinterpret_cast<const std::uint16_t*>(p), out, n * 4);
    if (v.format == mtl::PixelFormat::RGBA32Float) return void(std::memcpy(out, p, n * 16));
    for (std::size_t i = 0; i < n; ++i) std::memcpy(out + 4 * i, mtl::detail::loadAny(v, p + i * bpp).v, 16);
}

void writeRow(const mtl::TextureView& v, std::size_t y, std::size_t x0, std::size_t n, const float* in) {
    const std::size_t bpp = mtl::bytesPerPixel(v.format);
    unsigned char* p = v.data + y * v.rowBytes + x0 * bpp;
    if (v.format == mtl::PixelFormat::RGBA16Float) return mtl::convertFloatToHalf(in, reinterpret_cast<std::uint16_t*>(p), n * 4);
    if (v.format == mtl::PixelFormat::RGBA32Float) return void(std::memcpy(p, in, n * 16));
    for (std::size_t i = 0; i < n; ++i) {
        mtl::float4 c;
        std::memcpy(c.v, in + 4 * i, 16);
        mtl::detail::storeAny(v, p + i * bpp, c);
    }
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
    pool.parallelFor(std::size_t(top - bottom), pool.rowsPerChunk(), [&](std::size_t first, std::size_t last) {
        std::vector<float> row(n * 4);
        for (std::size_t i = first; i < last; ++i) {
            const std::int64_t y = bottom + std::int64_t(i);
            const std::int64_t ys = textureRow(from, y), yd = textureRow(to, y);
            if (ys < 0 || yd < 0 || ys >= std::int64_t(in.height) || yd >= std::int64_t(out.height)) continue;
            readRow(in, std::size_t(ys), xs, n, row.data());
            writeRow(out, std::size_t(yd), xd, n, row.data());
        }
    });
    return true;
}

bool QXRenderer::filmEncodeMaskBlend(const std::string&, const ns::Value&, const fx::ImageTile&,
                                     const std::shared_ptr<mtl::Texture>&, const std::shared_ptr<mtl::Texture>&,
                                     const std::shared_ptr<mtl::Texture>&, QXDeviceEntry&,
                                     const std::shared_ptr<mtl::CommandBuffer>&, qx::Error* error) {
    return QXRenderFail(error, "胶片蒙版混合尚未接入");
}
