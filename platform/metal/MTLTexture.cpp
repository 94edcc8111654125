// SPDX-License-Identifier: Apache-2.0
// Textures and their pooled storage (see MTLTexture.h).
#include "metal/MTLTexture.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace mtl {

namespace {

// Released storage kept for reuse. Reuse matters: the first touch of a fresh 4K
// RGBA16Float texture costs far more than a whole pass over a warm one, and a
// renderer allocates its working textures per pass.
//
// The pool keeps released storage up to its cap, and past the cap up to the
// frame's own need: for every size, as many blocks as were once live together
// (the sum of those "working sets" over the sizes since the last trim). A frame
// that needs more than the cap then finds its storage again on the next frame
// instead of faulting fresh pages in, while storage that was never needed at one
// time is not kept.
//
// Large storage (a mebibyte and more) is mapped from the system and kept as free
// ranges of pages: a request takes the smallest free range that holds it, cut to
// its size, the rest staying free, and released storage joins the free ranges
// beside it. The sizes of one frame's passes peak at different moments (two float
// frames of the colour-management path early, four half-float frames and three
// float planes of the film late), so the pages one size used serve the next
// whatever its size, and the pool holds about what the frame had live at once
// rather than a block of every size it ever asked for. Small storage comes from
// the heap and is kept by its exact size.
constexpr std::size_t kDefaultPoolCap = std::size_t(1) << 30;
constexpr std::size_t kHugePage = std::size_t(2) << 20;
constexpr std::size_t kMapThreshold = std::size_t(1) << 20;
constexpr std::size_t kPage = 4096;

struct Pool {
    std::mutex mutex;
    std::multimap<std::size_t, unsigned char*> smallFree;  // heap blocks by size
    // The free mapped ranges, by address (to join neighbours) and by size (to find
    // the smallest that fits); always the same ranges.
    std::map<unsigned char*, std::size_t> ranges;
    std::set<std::pair<std::size_t, unsigned char*>> rangesBySize;
    std::size_t bytes = 0;
    // Accounting, under the same mutex.
    std::size_t live = 0;
    std::size_t peak = 0;       // since resetPeak()
    std::size_t cap = kDefaultPoolCap;
    std::uint64_t fresh = 0;
    // Per size asked for: storage live now and the most live at once since the
    // last trim; `workingSet` sums size x most-live over the sizes.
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

    // The first `size` bytes of the smallest free range that holds them; null
    // when none does.
    unsigned char* takeRange(std::size_t size) {
        const auto fit = rangesBySize.lower_bound({size, nullptr});
        if (fit == rangesBySize.end()) return nullptr;
        const auto [length, data] = *fit;
        rangesBySize.erase(fit);
        ranges.erase(data);
        if (length > size) addRange(data + size, length - size);
        bytes -= size;
        return data;
    }
    // Frees [data, data + size), joined with the free ranges that touch it.
    void putRange(unsigned char* data, std::size_t size) {
        bytes += size;
        auto next = ranges.lower_bound(data);
        if (next != ranges.end() && next->first == data + size) {
            size += next->second;
            rangesBySize.erase({next->second, next->first});
            next = ranges.erase(next);
        }
        if (next != ranges.begin()) {
            const auto before = std::prev(next);
            if (before->first + before->second == data) {
                data = before->first;
                size += before->second;
                rangesBySize.erase({before->second, before->first});
                ranges.erase(before);
            }
        }
        addRange(data, size);
    }
    void addRange(unsigned char* data, std::size_t size) {
        ranges.emplace(data, size);
        rangesBySize.emplace(size, data);
    }
};
Pool& pool() {
    static Pool* p = new Pool;  // outlives textures released during exit
    return *p;
}

// The bytes a request holds in the pool: mapped storage is whole pages.
std::size_t blockSize(std::size_t bytes) { return bytes < kMapThreshold ? bytes : (bytes + kPage - 1) / kPage * kPage; }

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
    const std::size_t block = blockSize(bytes);
    {
        Pool& p = pool();
        std::lock_guard<std::mutex> lock(p.mutex);
        unsigned char* data = nullptr;
        if (block >= kMapThreshold) {
            data = p.takeRange(block);
        } else if (const auto it = p.smallFree.find(block); it != p.smallFree.end()) {
            data = it->second;
            p.smallFree.erase(it);
            p.bytes -= block;
        }
        if (data) {
            p.take(bytes);
            return std::make_unique<TextureStorage>(data, bytes, block);
        }
    }
    unsigned char* data = mapBlock(block);
    if (!data) return nullptr;
    {
        Pool& p = pool();
        std::lock_guard<std::mutex> lock(p.mutex);
        p.take(bytes);
        p.fresh += bytes;
    }
    return std::make_unique<TextureStorage>(data, bytes, block);
}

TextureStorage::~TextureStorage() {
    Pool& p = pool();
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        p.give(m_size);
        if (p.bytes + m_block <= std::max(p.cap, p.workingSet)) {
            if (m_block >= kMapThreshold) {
                p.putRange(m_data, m_block);
            } else {
                p.smallFree.emplace(m_block, m_data);
                p.bytes += m_block;
            }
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
    std::map<unsigned char*, std::size_t> ranges;
    {
        std::lock_guard<std::mutex> lock(pool().mutex);
        Pool& p = pool();
        blocks.swap(p.smallFree);
        ranges.swap(p.ranges);
        p.rangesBySize.clear();
        p.bytes = 0;
        p.workingSet = 0;
        for (auto& [size, count] : p.counts) {
            count.most = count.live;
            p.workingSet += size * count.live;
        }
    }
    for (const auto& [size, data] : blocks) unmapBlock(data, size);
    // Free ranges are mapped pages whatever their length: a cut can leave less
    // than a mebibyte, which unmapBlock would take for a heap block.
    for (const auto& [data, size] : ranges) munmap(data, size);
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
