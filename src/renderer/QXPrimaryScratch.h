// SPDX-License-Identifier: Apache-2.0
// Scratch textures of the primary colour-space and unified paths. Every stage
// writes into a scratch texture and its output becomes the current image, as in
// the version-2 managed path; these paths also keep earlier images alive across
// stages (the input of a masked blend, a tool's bridged input and reference, the
// unified path's reference image), and a texture so protected is never handed
// out again until it is released. The primary path protects with a set; the
// unified path counts, because one texture can be protected twice (the same
// image as a stage input and as the reference) and stays protected until it has
// been released as often.
#pragma once

#include <cstddef>
#include <memory>
#include <unordered_map>
#include <vector>

#include "metal/MTLDevice.h"
#include "metal/MTLTexture.h"

class QXProtectedTextures {
public:
    enum class Kind { Set, Counted };
    explicit QXProtectedTextures(Kind kind) : m_kind(kind) {}

    void protect(const std::shared_ptr<mtl::Texture>& texture);
    // With a set, one release ends the protection; counted, the last one does.
    // Releasing a texture that is not protected does nothing.
    void unprotect(const std::shared_ptr<mtl::Texture>& texture);
    bool contains(const mtl::Texture* texture) const;

private:
    struct Held {
        std::shared_ptr<mtl::Texture> texture;
        std::size_t count;
    };
    Kind m_kind;
    std::unordered_map<const mtl::Texture*, Held> m_held;
};

class QXScratchTextures {
public:
    // Scratch textures of `width` x `height` on `device`.
    QXScratchTextures(std::shared_ptr<mtl::Device> device, std::size_t width, std::size_t height)
        : m_device(std::move(device)), m_width(width), m_height(height) {}

    // The first texture of the list that is neither `current`, nor `excluded`, nor
    // protected; when there is none, a new one (RGBA 32-bit float, private, shader
    // read and write and render target) is appended. Null when it cannot be made.
    std::shared_ptr<mtl::Texture> take(const mtl::Texture* current, const mtl::Texture* excluded,
                                       const QXProtectedTextures& protectedTextures);
    std::size_t count() const { return m_textures.size(); }

private:
    std::shared_ptr<mtl::Device> m_device;
    std::size_t m_width, m_height;
    std::vector<std::shared_ptr<mtl::Texture>> m_textures;
};
