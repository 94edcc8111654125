// SPDX-License-Identifier: Apache-2.0
// Scratch textures of the primary colour-space and unified paths (see QXPrimaryScratch.h).
#include "renderer/QXPrimaryScratch.h"

void QXProtectedTextures::protect(const std::shared_ptr<mtl::Texture>& texture) {
    if (!texture) return;
    // A new entry starts with count 0, so the first protection gives 1 for both kinds; a second
    // gives 2 only when counted. The shared pointer keeps the texture alive, so its address stays
    // valid as the key.
    Held& held = m_held[texture.get()];
    held.texture = texture;
    held.count = m_kind == Kind::Counted ? held.count + 1 : 1;
}

void QXProtectedTextures::unprotect(const std::shared_ptr<mtl::Texture>& texture) {
    const auto it = texture ? m_held.find(texture.get()) : m_held.end();
    if (it == m_held.end()) return;
    if (--it->second.count == 0) m_held.erase(it);
}

bool QXProtectedTextures::contains(const mtl::Texture* texture) const { return m_held.count(texture) != 0; }

// The result is not marked as in use: a second call with the same arguments returns the same
// texture, so the caller must protect it or pass it as current or excluded.
std::shared_ptr<mtl::Texture> QXScratchTextures::take(const mtl::Texture* current, const mtl::Texture* excluded,
                                                      const QXProtectedTextures& protectedTextures) {
    for (const auto& texture : m_textures)
        if (texture.get() != current && texture.get() != excluded && !protectedTextures.contains(texture.get()))
            return texture;
    mtl::TextureDescriptor d = mtl::TextureDescriptor::texture2D(mtl::PixelFormat::RGBA32Float, m_width, m_height);
    d.storageMode = mtl::StorageMode::Private;
    d.usage = mtl::TextureUsageShaderRead | mtl::TextureUsageShaderWrite | mtl::TextureUsageRenderTarget;
    auto texture = m_device->newTexture(d);
    // A failed allocation is not stored, so the list holds no null and a later call tries again.
    if (texture) m_textures.push_back(texture);
    return texture;
}
