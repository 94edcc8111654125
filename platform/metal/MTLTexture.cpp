// SPDX-License-Identifier: Apache-2.0
// Textures and their pooled storage (see MTLTexture.h).
#include "metal/MTLTexture.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

namespace mtl {

namespace {

// Released storage kept for reuse, keyed by size. Reuse matters: the first touch
// of a fresh 4K RGBA16Float texture costs far more than a whole pass over a warm
// one, and a renderer allocates its working textures per pass.
//
// The pool keeps released blocks up to its cap, and past the cap up to the
// frame's own need: for every size, as many blocks as were once live together
// (the sum of those "working sets" over the sizes since the last trim). A frame
// that needs more than the cap (a 4K graded frame about 1.3 GB of blocks) then
// finds every block again on the next frame instead of faulting fresh pages in,
// while storage that was never needed at one time is not kept.
//
// A large request with no free block of its own size takes the smallest free
// block up to twice its size: the sizes of one frame's passes peak at different
// moments, and a block kept for one size would otherwise sit idle while another
// size is mapped fresh. The accounting (live, peak, working sets) counts the
// bytes asked for; the pool's own total counts whole blocks.
constexpr std::size_t kDefaultPoolCap = std::size_t(1) << 30;
constexpr std::size_t kHugePage = std::size_t(2) << 20;
constexpr std::size_t kMapThreshold = std::size_t(1) << 20;

struct Pool {
    std::mutex mutex;
    std::multimap<std::size_t, unsigned char*> free;
    std::size_t bytes = 0;
    // Accounting, under the same mutex.
    std::size_t live = 0;
    std::size_t peak = 0;       // since resetPeak()
    std::size_t cap = kDefaultPoolCap;
    std::uint64_t fresh = 0;
    // Per block size: blocks live now and the most live at once since the last
    // trim; `workingSet` sums size x most-live over the sizes.
    struct Count {
        std::size_t live = 0, most = 0;
    };
    std::map<std::size_t, Count> counts;
    std::size_t workingSet = 0;
    void take(std::size_t size) {
        live += size;
        peak = std::max(peak, live);
        Count& c = counts[size];
        if (++c.live > c.most) {
            ++c.most;
            workingSet += size;
        }
    }
    void give(std::size_t size) {
        live -= size;
        --counts[size].live;
    }
};
Pool& pool() {
    static Pool* p = new Pool;  // outlives textures released during exit
    return *p;
}

unsigned char* mapBlock(std::size_t size) {
    if (size < kMapThreshold) {
        void* p = std::aligned_alloc(64, size);
        return static_cast<unsigned char*>(p);
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    if (size >= kHugePage) madvise(p, size, MADV_HUGEPAGE);
    return static_cast<unsigned char*>(p);
}

void unmapBlock(unsigned char* data, std::size_t size) {
    if (size < kMapThreshold) std::free(data);
    else munmap(data, size);
}

}  // namespace

std::unique_ptr<TextureStorage> TextureStorage::allocate(std::size_t bytes) {
    {
        Pool& p = pool();
        std::lock_guard<std::mutex> lock(p.mutex);
        auto it = p.free.find(bytes);
        if (it == p.free.end() && bytes >= kMapThreshold) {
            it = p.free.lower_bound(bytes);
            if (it != p.free.end() && it->first / 2 > bytes) it = p.free.end();
        }
        if (it != p.free.end()) {
            const std::size_t block = it->first;
            unsigned char* data = it->second;
            p.free.erase(it);
            p.bytes -= block;
            p.take(bytes);
            return std::make_unique<TextureStorage>(data, bytes, block);
        }
    }
    unsigned char* data = mapBlock(bytes);
    if (!data) return nullptr;
    {
        Pool& p = pool();
        std::lock_guard<std::mutex> lock(p.mutex);
        p.take(bytes);
        p.fresh += bytes;
    }
    return std::make_unique<TextureStorage>(data, bytes, bytes);
}

TextureStorage::~TextureStorage() {
    Pool& p = pool();
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        p.give(m_size);
        if (p.bytes + m_block <= std::max(p.cap, p.workingSet)) {
            p.free.emplace(m_block, m_data);
            p.bytes += m_block;
            return;
        }
    }
    unmapBlock(m_data, m_block);
}

std::size_t TextureStorage::pooledBytes() {
    std::lock_guard<std::mutex> lock(pool().mutex);
    return pool().bytes;
}

std::size_t TextureStorage::liveBytes() {
    std::lock_guard<std::mutex> lock(pool().mutex);
    return pool().live;
}

std::size_t TextureStorage::peakLiveBytes() {
    std::lock_guard<std::mutex> lock(pool().mutex);
    return pool().peak;
}

void TextureStorage::resetPeak() {
    std::lock_guard<std::mutex> lock(pool().mutex);
    pool().peak = pool().live;
}

std::size_t TextureStorage::setPoolCap(std::size_t bytes) {
    std::lock_guard<std::mutex> lock(pool().mutex);
    return std::exchange(pool().cap, bytes);
}

std::uint64_t TextureStorage::freshBytes() {
    std::lock_guard<std::mutex> lock(pool().mutex);
    return pool().fresh;
}

void TextureStorage::trimPool() {
    std::multimap<std::size_t, unsigned char*> blocks;
    {
        std::lock_guard<std::mutex> lock(pool().mutex);
        blocks.swap(pool().free);
        pool().bytes = 0;
        Pool& p = pool();
        p.workingSet = 0;
        for (auto& [size, count] : p.counts) {
            count.most = count.live;
            p.workingSet += size * count.live;
        }
    }
    for (const auto& [size, data] : blocks) unmapBlock(data, size);
}

Texture::Texture(std::shared_ptr<Device> device, const TextureDescriptor& descriptor, std::unique_ptr<TextureStorage> storage,
                 std::size_t rowBytes)
    : m_device(std::move(device)), m_descriptor(descriptor), m_storage(std::move(storage)), m_rowBytes(rowBytes) {}

Texture::~Texture() = default;

std::size_t Texture::allocatedSize() const { return m_storage->size(); }

TextureView Texture::view() const {
    TextureView v;
    v.data = m_storage->data();
    v.width = std::uint32_t(m_descriptor.width);
    v.height = std::uint32_t(m_descriptor.height);
    v.depth = std::uint32_t(m_descriptor.depth);
    v.rowBytes = m_rowBytes;
    v.imageBytes = m_rowBytes * m_descriptor.height;
    v.format = m_descriptor.pixelFormat;
    v.type = m_descriptor.textureType;
    return v;
}

bool Texture::validRegion(const Region& r, std::size_t level, std::size_t bytesPerRow, std::size_t bytesPerImage) const {
    if (isFramebufferOnly()) return false;
    if (level != 0 || r.size.width == 0 || r.size.height == 0 || r.size.depth == 0) return false;
    if (r.origin.x + r.size.width > width() || r.origin.y + r.size.height > height() || r.origin.z + r.size.depth > depth())
        return false;
    const std::size_t rowLength = r.size.width * bytesPerPixel(pixelFormat());
    // A 1D texture takes a pitch of 0, as Metal allows.
    if (bytesPerRow < rowLength && !(textureType() == TextureType::Type1D && bytesPerRow == 0)) return false;
    if (r.size.depth > 1 && bytesPerImage < std::max(bytesPerRow, rowLength) * r.size.height) return false;
    return true;
}

// Copies between the texels of `r` and caller memory laid out with the given
// pitches; `in` copies into the texture.
void Texture::copyRegion(const Region& r, unsigned char* memory, std::size_t bytesPerRow, std::size_t bytesPerImage,
                         bool in) const {
    const std::size_t bpp = bytesPerPixel(pixelFormat());
    const std::size_t rowLength = r.size.width * bpp;
    const std::size_t pitch = bytesPerRow ? bytesPerRow : rowLength;
    const std::size_t image = bytesPerImage ? bytesPerImage : pitch * r.size.height;
    const TextureView v = view();
    for (std::size_t z = 0; z < r.size.depth; ++z) {
        for (std::size_t y = 0; y < r.size.height; ++y) {
            unsigned char* texels = v.data + (r.origin.z + z) * v.imageBytes + (r.origin.y + y) * v.rowBytes + r.origin.x * bpp;
            unsigned char* outside = memory + z * image + y * pitch;
            if (in) std::memcpy(texels, outside, rowLength);
            else std::memcpy(outside, texels, rowLength);
        }
    }
}

void Texture::replaceRegion(const Region& r, std::size_t level, const void* bytes, std::size_t bytesPerRow,
                            std::size_t bytesPerImage) {
    if (!bytes || !validRegion(r, level, bytesPerRow, bytesPerImage)) return;
    copyRegion(r, static_cast<unsigned char*>(const_cast<void*>(bytes)), bytesPerRow, bytesPerImage, true);
}

void Texture::getBytes(void* bytes, std::size_t bytesPerRow, std::size_t bytesPerImage, const Region& r,
                       std::size_t level) const {
    if (!bytes || !validRegion(r, level, bytesPerRow, bytesPerImage)) return;
    copyRegion(r, static_cast<unsigned char*>(bytes), bytesPerRow, bytesPerImage, false);
}

}  // namespace mtl
