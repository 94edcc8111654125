// SPDX-License-Identifier: Apache-2.0
// Textures and their pooled storage (see MTLTexture.h).
#include "metal/MTLTexture.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "foundation/NSDispatch.h"

namespace mtl {

namespace {

// Released storage kept for reuse. Reuse matters: the first touch of a fresh 4K
// RGBA16Float texture costs far more than a whole pass over a warm one, and a
// renderer allocates its working textures per pass.
//
// Large storage (a mebibyte and more) is mapped from the system and kept as free
// ranges of pages: a request takes the smallest free range that holds it, cut to
// its size, the rest staying free, and released storage joins the free ranges
// beside it. The sizes of one frame's passes peak at different moments (two float
// frames of the colour-management path early, four half-float frames and three
// float planes of the film late), so the pages one size used serve the next
// whatever its size. Small storage comes from the heap, rounded up to 64 bytes
// (aligned_alloc takes whole multiples of its alignment), and is kept by its size.
//
// How much is kept: once storage is released, live and free storage together
// stay within the most storage that was live at once lately and a quarter more,
// giving back the free storage released longest ago first (least recently used
// first). A request that no free storage holds takes fresh pages meanwhile, so
// the pool may pass that allowance inside a frame and comes back within it as the
// frame's storage is released. The quarter is room for heap blocks kept by their
// exact size and for free ranges cut to other sizes: a frame of the same work then
// finds all its storage again (with none, a 4K graded frame that pans faulted
// 22 MB in every frame), while a session whose frame sizes keep changing settles
// near its largest frame's need instead of keeping a block of every size it ever
// asked for.
//
// "Lately" is the current window of kWindowSeconds and the one before it: storage
// that no frame of the last 30 to 60 s needed goes back at the next release, so a
// session that met one large frame comes back down to what its frames now use.
// A trim gives back all free storage and starts the measure again from what is live.
constexpr std::size_t kHugePage = std::size_t(2) << 20;
constexpr std::size_t kMapThreshold = std::size_t(1) << 20;
constexpr std::size_t kPage = 4096;
constexpr std::size_t kHeapAlignment = 64;
constexpr std::size_t kSlackDivisor = 4;
constexpr double kWindowSeconds = 30.0;  // free storage no frame needed for 30 to 60 s goes back

struct Pool {
    std::mutex mutex;
    // Free storage. Heap blocks by size; mapped ranges by address (to join
    // neighbours) and by size (to find the smallest that fits): always the same
    // ranges. Every free block and range also sits in `byAge` under the release
    // count at which it was last given back, so that shedding finds the oldest at
    // once however many are free.
    using SmallFree = std::multimap<std::size_t, std::pair<unsigned char*, std::uint64_t>>;
    struct Free {
        std::size_t size;
        std::uint64_t released;
    };
    struct Aged {
        unsigned char* range;      // a mapped range, or null for a heap block:
        SmallFree::iterator block;  // the heap block
    };
    SmallFree smallFree;
    std::map<unsigned char*, Free> ranges;
    std::set<std::pair<std::size_t, unsigned char*>> rangesBySize;
    std::map<std::uint64_t, Aged> byAge;
    std::uint64_t releases = 0;
    std::size_t bytes = 0;  // free
    std::size_t held = 0;   // live, in whole blocks
    // The most held at once in the current window and in the one before it.
    std::size_t mostHeld = 0;
    std::size_t earlierMostHeld = 0;
    double windowStart = 0;
    // Accounting of the bytes asked for, under the same mutex.
    std::size_t live = 0;
    std::size_t peak = 0;  // since resetPeak()
    std::uint64_t fresh = 0;

    void take(std::size_t size, std::size_t block) {
        live += size;
        peak = std::max(peak, live);
        held += block;
        mostHeld = std::max(mostHeld, held);
    }
    void give(std::size_t size, std::size_t block) {
        live -= size;
        held -= block;
    }

    // Moves the window on at `now`: after one window the current measure becomes
    // the earlier one; after two or more nothing of before counts. A clock that
    // went back (a test's clock put in place) starts a window.
    void age(double now) {
        if (now < windowStart) windowStart = now;
        if (now - windowStart < kWindowSeconds) return;
        earlierMostHeld = now - windowStart < 2 * kWindowSeconds ? mostHeld : held;
        mostHeld = held;
        windowStart = now;
    }
    // What live and free storage may hold together.
    std::size_t allowance() const {
        const std::size_t most = std::max(mostHeld, earlierMostHeld);
        return most + most / kSlackDivisor;
    }

    void putBlock(unsigned char* data, std::size_t size) {
        const auto block = smallFree.emplace(size, std::pair{data, ++releases});
        byAge.emplace(releases, Aged{nullptr, block});
        bytes += size;
    }
    // A free heap block of exactly `size` bytes; null when none is.
    unsigned char* takeBlock(std::size_t size) {
        const auto it = smallFree.find(size);
        if (it == smallFree.end()) return nullptr;
        unsigned char* data = it->second.first;
        byAge.erase(it->second.second);
        smallFree.erase(it);
        bytes -= size;
        return data;
    }

    // The first `size` bytes of the smallest free range that holds them; null
    // when none does.
    unsigned char* takeRange(std::size_t size) {
        const auto fit = rangesBySize.lower_bound({size, nullptr});
        if (fit == rangesBySize.end()) return nullptr;
        const auto [length, data] = *fit;
        const std::uint64_t released = removeRange(data).released;
        if (length > size) addRange(data + size, length - size, released);
        bytes -= size;
        return data;
    }
    // Frees [data, data + size), joined with the free ranges that touch it.
    void putRange(unsigned char* data, std::size_t size) {
        bytes += size;
        if (const auto next = ranges.find(data + size); next != ranges.end()) size += removeRange(next->first).size;
        if (const auto next = ranges.lower_bound(data); next != ranges.begin()) {
            const auto before = std::prev(next);
            if (before->first + before->second.size == data) {
                unsigned char* start = before->first;
                size += removeRange(start).size;
                data = start;
            }
        }
        addRange(data, size, ++releases);
    }
    void addRange(unsigned char* data, std::size_t size, std::uint64_t released) {
        ranges.emplace(data, Free{size, released});
        rangesBySize.emplace(size, data);
        byAge.emplace(released, Aged{data, {}});
    }
    // Takes the free range at `data` out of every index; returns what it was.
    Free removeRange(unsigned char* data) {
        const auto it = ranges.find(data);
        const Free free = it->second;
        rangesBySize.erase({free.size, data});
        byAge.erase(free.released);
        ranges.erase(it);
        return free;
    }

    // Takes free storage out of the pool, least recently released first, until at
    // most `keep` bytes stay free; a range is cut from its end where less than
    // the whole of it has to go. Appends what was taken to `out` (heap blocks
    // apart from mapped pages) for the caller to give back outside the lock.
    struct Shed {
        std::vector<std::pair<unsigned char*, std::size_t>> heap, mapped;
    };
    void shed(std::size_t keep, Shed& out) {
        while (bytes > keep) {
            const Aged oldest = byAge.begin()->second;
            if (!oldest.range) {
                out.heap.emplace_back(oldest.block->second.first, oldest.block->first);
                bytes -= oldest.block->first;
                byAge.erase(byAge.begin());
                smallFree.erase(oldest.block);
                continue;
            }
            const Free free = removeRange(oldest.range);
            const std::size_t cut = std::min(free.size, (bytes - keep + kPage - 1) / kPage * kPage);
            if (cut < free.size) addRange(oldest.range, free.size - cut, free.released);
            out.mapped.emplace_back(oldest.range + free.size - cut, cut);
            bytes -= cut;
        }
    }
};

Pool& pool() {
    static Pool* p = new Pool;  // outlives textures released during exit
    return *p;
}

// The bytes a request holds in the pool: heap blocks are whole multiples of their
// alignment, mapped storage whole pages.
std::size_t blockSize(std::size_t bytes) {
    return bytes < kMapThreshold ? (bytes + kHeapAlignment - 1) / kHeapAlignment * kHeapAlignment
                                 : (bytes + kPage - 1) / kPage * kPage;
}

unsigned char* mapBlock(std::size_t size) {
    if (size < kMapThreshold) {
        void* p = std::aligned_alloc(kHeapAlignment, size);
        return static_cast<unsigned char*>(p);
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    if (size >= kHugePage) madvise(p, size, MADV_HUGEPAGE);
    return static_cast<unsigned char*>(p);
}

void giveBack(const Pool::Shed& shed) {
    for (const auto& [data, size] : shed.heap) std::free(data);
    // Free ranges are mapped pages whatever their length: a cut can leave less
    // than a mebibyte, which unmapBlock would take for a heap block.
    for (const auto& [data, size] : shed.mapped) munmap(data, size);
}

}  // namespace

std::unique_ptr<TextureStorage> TextureStorage::allocate(std::size_t bytes) {
    // No storage holds so much; rounded up to whole pages the size would wrap
    // round to a block of a few bytes reported as the size asked for.
    if (bytes > SIZE_MAX - (kPage - 1)) return nullptr;
    const std::size_t block = blockSize(bytes);
    const double now = ns::uptime();
    {
        Pool& p = pool();
        std::lock_guard<std::mutex> lock(p.mutex);
        p.age(now);
        if (unsigned char* data = block >= kMapThreshold ? p.takeRange(block) : p.takeBlock(block)) {
            p.take(bytes, block);
            return std::make_unique<TextureStorage>(data, bytes, block);
        }
    }
    unsigned char* data = mapBlock(block);
    if (!data) return nullptr;
    {
        Pool& p = pool();
        std::lock_guard<std::mutex> lock(p.mutex);
        p.take(bytes, block);
        p.fresh += bytes;
    }
    return std::make_unique<TextureStorage>(data, bytes, block);
}

TextureStorage::~TextureStorage() {
    Pool& p = pool();
    Pool::Shed shed;
    const double now = ns::uptime();
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        p.age(now);  // while this storage still counts as live
        p.give(m_size, m_block);
        if (m_block >= kMapThreshold) p.putRange(m_data, m_block);
        else p.putBlock(m_data, m_block);
        // Past the allowance (fresh pages taken while free storage did not fit, or
        // storage that no frame needed lately), the storage released longest ago
        // goes back; this block last.
        const std::size_t allowance = p.allowance();
        if (p.held + p.bytes > allowance) p.shed(allowance > p.held ? allowance - p.held : 0, shed);
    }
    giveBack(shed);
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

std::uint64_t TextureStorage::freshBytes() {
    std::lock_guard<std::mutex> lock(pool().mutex);
    return pool().fresh;
}

void TextureStorage::trimPool() {
    Pool::Shed shed;
    {
        std::lock_guard<std::mutex> lock(pool().mutex);
        Pool& p = pool();
        p.shed(0, shed);
        p.mostHeld = p.earlierMostHeld = p.held;
    }
    giveBack(shed);
}

Texture::Texture(std::shared_ptr<Device> device, const TextureDescriptor& descriptor, std::unique_ptr<TextureStorage> storage,
                 std::size_t rowBytes)
    : m_device(std::move(device)),
      m_descriptor(descriptor),
      m_storage(std::move(storage)),
      m_bytes(m_storage->size()),
      m_rowBytes(rowBytes) {}

Texture::~Texture() = default;

std::size_t Texture::allocatedSize() const { return m_bytes; }

PurgeableState Texture::setPurgeableState(PurgeableState state) {
    const PurgeableState before = m_storage ? PurgeableState::NonVolatile : PurgeableState::Empty;
    if (state == PurgeableState::Empty) m_storage.reset();
    else if (state != PurgeableState::KeepCurrent && !m_storage) m_storage = TextureStorage::allocate(m_bytes);
    return before;
}

TextureView Texture::view() const {
    TextureView v;
    v.data = m_storage ? m_storage->data() : nullptr;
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
    if (isFramebufferOnly() || !m_storage) return false;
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
