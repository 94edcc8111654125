// SPDX-License-Identifier: Apache-2.0
// The renderer's intermediate image tile (see QXExportTile.h).
#include "renderer/QXExportTile.h"

#include "colorsync/CGColorSpace.h"
#include "metal/MTLDevice.h"
#include "metal/MTLTexture.h"

// The bounds are read from m_tex because the parameter has already been moved from when the body
// runs.
QXExportTile::QXExportTile(fx::TextureRef texture, std::uint64_t registry)
    : m_tex(std::move(texture)), m_registry(registry) {
    if (m_tex) m_bounds = fx::Rect{0, 0, std::int32_t(m_tex->width()), std::int32_t(m_tex->height())};
}

QXExportTile::~QXExportTile() = default;

// Image and tile bounds both report this one rectangle, and nothing here checks it against the
// texture's size.
void QXExportTile::setBounds(fx::Rect bounds, fx::ImageOrigin origin) {
    m_bounds = bounds;
    m_origin = origin;
}

void QXExportTile::setPixelAspect(double aspect) { m_pixelAspect = aspect > 0.0 ? aspect : 1.0; }

// The flag, not the pointer, records the choice, so an inherited null is reported as null and does
// not fall back to the default space.
void QXExportTile::inheritColorSpace(fx::ColorSpaceRef space) {
    m_tileSpace = std::move(space);
    m_hasTileSpace = true;
}

fx::ColorSpaceRef QXExportTile::colorSpace() const {
    if (m_hasTileSpace) return m_tileSpace;
    // Created on the first call that needs it, then shared by the tiles without a space of their
    // own.
    static const fx::ColorSpaceRef extendedLinear = cg::CGColorSpaceCreateWithName(cg::kCGColorSpaceExtendedLinearSRGB);
    return extendedLinear;
}

fx::TextureRef QXExportTile::metalTextureForDevice(const mtl::Device& device) const {
    return device.registryID() == m_registry ? m_tex : nullptr;
}
