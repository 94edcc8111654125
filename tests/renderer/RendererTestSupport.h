// SPDX-License-Identifier: Apache-2.0
// What the renderer's tests share: the bundle's kernel library, the fixtures folder,
// the default uniforms, a parameter block's bytes and a tile of a larger picture.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "effect/QXUniforms.h"
#include "fxplug/FxImageTile.h"
#include "renderer/QXExportTile.h"

namespace qxtest {

inline const std::string kLibrary = std::string(QX_BUNDLE_DIR) + "/Resources/default.metallib";
inline const std::string kFixtures = std::string(QX_TEST_FIXTURES) + "/";

// The uniforms of a new instance of the effect.
inline QXUniforms defaults() {
    QXUniforms u;
    QXDefaultUniforms(&u);
    return u;
}

// A parameter block's bytes as the kernel receives them.
template <class Block>
std::vector<unsigned char> blockBytes(const Block& block) {
    std::vector<unsigned char> bytes(sizeof block);
    std::memcpy(bytes.data(), &block, sizeof block);
    return bytes;
}

// A tile of a larger picture: `tile` as it is, reporting `image` for the
// picture's bounds, as a host's tile of a frame does.
class PictureTile final : public fx::ImageTile {
public:
    PictureTile(std::shared_ptr<QXExportTile> tile, fx::Rect image) : m_tile(std::move(tile)), m_image(image) {}
    fx::Rect imagePixelBounds() const override { return m_image; }
    fx::Rect tilePixelBounds() const override { return m_tile->tilePixelBounds(); }
    fx::ImageOrigin imageOrigin() const override { return m_tile->imageOrigin(); }
    double pixelAspect() const override { return m_tile->pixelAspect(); }
    fx::ColorSpaceRef colorSpace() const override { return m_tile->colorSpace(); }
    fx::SurfaceRef ioSurface() const override { return nullptr; }
    fx::TextureRef metalTextureForDevice(const mtl::Device& device) const override {
        return m_tile->metalTextureForDevice(device);
    }
    std::uint64_t deviceRegistryID() const override { return m_tile->deviceRegistryID(); }

private:
    std::shared_ptr<QXExportTile> m_tile;
    fx::Rect m_image;
};

}  // namespace qxtest
