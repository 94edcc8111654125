// SPDX-License-Identifier: Apache-2.0
// Textures of the software GPU: 1D, 2D and 3D, one mip level, in the formats of
// MTLPixelFormat.h. Texel storage comes from a pool so that a pass's working
// textures reuse warm memory instead of faulting fresh pages in every frame.
//
// Allocated size (what `allocatedSize` reports and budgets count): rows padded
// to 64 bytes, times height and depth, rounded up to a 4 KiB page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "metal/MTLDevice.h"

namespace mtl {

class TextureStorage;

// Metal's purgeable states (MTLPurgeableState), with its values.
enum class PurgeableState : unsigned long { KeepCurrent = 1, NonVolatile = 2, Volatile = 3, Empty = 4 };

class Texture {
public:
    Texture(std::shared_ptr<Device> device, const TextureDescriptor& descriptor, std::unique_ptr<TextureStorage> storage,
            std::size_t rowBytes);
    ~Texture();
    Texture(const Texture&) = delete;
    Texture& operator=(const Texture&) = delete;

    const std::shared_ptr<Device>& device() const { return m_device; }
    std::size_t width() const { return m_descriptor.width; }
    std::size_t height() const { return m_descriptor.height; }
    std::size_t depth() const { return m_descriptor.depth; }
    PixelFormat pixelFormat() const { return m_descriptor.pixelFormat; }
    TextureType textureType() const { return m_descriptor.textureType; }
    unsigned long usage() const { return m_descriptor.usage; }
    StorageMode storageMode() const { return m_descriptor.storageMode; }
    std::size_t mipmapLevelCount() const { return 1; }
    std::size_t sampleCount() const { return 1; }
    bool isFramebufferOnly() const { return m_descriptor.framebufferOnly; }
    std::size_t allocatedSize() const;

    // Copies texels in (or out) as they are stored: no conversion. A region
    // outside the texture, a level other than 0, a pitch smaller than a row or a
    // framebuffer-only texture does nothing (Metal's validation would stop there).
    void replaceRegion(const Region& region, std::size_t level, const void* bytes, std::size_t bytesPerRow,
                       std::size_t bytesPerImage = 0);
    void getBytes(void* bytes, std::size_t bytesPerRow, std::size_t bytesPerImage, const Region& region,
                  std::size_t level) const;
    void getBytes(void* bytes, std::size_t bytesPerRow, const Region& region, std::size_t level) const {
        getBytes(bytes, bytesPerRow, 0, region, level);
    }

    // Where kernels find the texels (a null `data` while the texture is Empty).
    // Dispatches and draws take it when they run, not when they are encoded.
    TextureView view() const;

    // Purgeable state as far as the software GPU needs it. Empty gives the texel
    // storage back to the pool at once, the contents lost; NonVolatile takes
    // storage again from the pool (contents undefined) and leaves the texture
    // Empty when the pool cannot give it; Volatile is taken as NonVolatile (nothing
    // here purges on its own); KeepCurrent only asks. Returns the state before the
    // call. While Empty, a dispatch or draw that binds the texture fails and
    // copies in and out do nothing. Never while a command that uses the texture
    // runs: inside a command buffer, as a host command between its users, so that
    // a pass's dead texture lends its storage to what later commands take from
    // the pool (the commands of a buffer run one after the other).
    PurgeableState setPurgeableState(PurgeableState state);

    // A name for debugging and captures, as Metal's label: no effect on rendering.
    const std::string& label() const { return m_label; }
    void setLabel(std::string label) { m_label = std::move(label); }

private:
    bool validRegion(const Region& region, std::size_t level, std::size_t bytesPerRow, std::size_t bytesPerImage) const;
    void copyRegion(const Region& region, unsigned char* memory, std::size_t bytesPerRow, std::size_t bytesPerImage,
                    bool in) const;

    std::shared_ptr<Device> m_device;
    TextureDescriptor m_descriptor;
    std::unique_ptr<TextureStorage> m_storage;  // null while Empty
    std::size_t m_bytes;                        // what the storage holds
    std::size_t m_rowBytes;
    std::string m_label;
};

// Pooled texel storage. Memory returned by released textures is kept for reuse
// (MTLTexture.cpp says how much and how it is shared between sizes); large
// storage is backed by transparent huge pages where the kernel offers them.
class TextureStorage {
public:
    static std::unique_ptr<TextureStorage> allocate(std::size_t bytes);
    ~TextureStorage();
    TextureStorage(const TextureStorage&) = delete;
    TextureStorage& operator=(const TextureStorage&) = delete;
    unsigned char* data() const { return m_data; }
    std::size_t size() const { return m_size; }

    // Bytes kept in the pool, and giving them all back (tests, memory pressure);
    // a trim also lets the pool's measure of the most storage live at once start
    // again from what is live.
    static std::size_t pooledBytes();
    static void trimPool();

    // Accounting of texel storage (and of the filters' float planes and the base
    // pass's local-contrast planes, which take it from the same pool), for tests
    // and benchmarks of memory: the bytes held by live storage now, the most held
    // at once since the last resetPeak(), and the bytes taken from the system
    // instead of the pool since the process started (fresh pages, each faulted in
    // on first touch).
    static std::size_t liveBytes();
    static std::size_t peakLiveBytes();
    static void resetPeak();
    static std::uint64_t freshBytes();

    // `block`: the bytes the storage holds in the pool (its size, rounded up to
    // whole pages when it is mapped, to 64 bytes when it comes from the heap).
    TextureStorage(unsigned char* data, std::size_t size, std::size_t block) : m_data(data), m_size(size), m_block(block) {}

private:
    unsigned char* m_data;
    std::size_t m_size;
    std::size_t m_block;
};

}  // namespace mtl
