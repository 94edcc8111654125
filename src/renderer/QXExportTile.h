// SPDX-License-Identifier: Apache-2.0
// QXExportTile: an image tile over one texture that the renderer owns. Every
// intermediate image between render stages is one; none leaves the renderer.
//
// A new tile covers its whole texture (bounds 0, 0, width, height), has rows top
// first (origin 2), square pixels and no colour space of its own: it then reports
// the process-wide extended linear sRGB space.
#pragma once

#include <cstdint>
#include <memory>

#include "fxplug/FxImageTile.h"

class QXExportTile final : public fx::ImageTile {
public:
    QXExportTile(fx::TextureRef texture, std::uint64_t registry);
    ~QXExportTile() override;

    void setBounds(fx::Rect bounds, fx::ImageOrigin origin);
    // Keeps a positive aspect; zero, negative or NaN store 1.0.
    void setPixelAspect(double aspect);
    // Takes `space` (which may be null) as the tile's own colour space.
    void inheritColorSpace(fx::ColorSpaceRef space);

    fx::Rect imagePixelBounds() const override { return m_bounds; }
    fx::Rect tilePixelBounds() const override { return m_bounds; }
    fx::ImageOrigin imageOrigin() const override { return m_origin; }
    double pixelAspect() const override { return m_pixelAspect; }
    fx::ColorSpaceRef colorSpace() const override;
    fx::SurfaceRef ioSurface() const override { return nullptr; }
    // The texture when `device` has the tile's registry id, else null.
    fx::TextureRef metalTextureForDevice(const mtl::Device& device) const override;
    std::uint64_t deviceRegistryID() const override { return m_registry; }

    // The texture itself, for the stage that made the tile.
    const fx::TextureRef& texture() const { return m_tex; }
    // Drops the tile's reference to its texture (the storage goes back to the pool
    // when it was the last); the tile keeps its bounds and reports no texture after.
    void releaseTexture() { m_tex.reset(); }

private:
    fx::TextureRef m_tex;
    std::uint64_t m_registry;
    fx::Rect m_bounds;
    fx::ImageOrigin m_origin = fx::kImageOriginTopLeft;
    double m_pixelAspect = 1.0;
    fx::ColorSpaceRef m_tileSpace;
    bool m_hasTileSpace = false;
};
