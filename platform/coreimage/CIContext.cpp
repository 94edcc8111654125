// SPDX-License-Identifier: Apache-2.0
// Contexts, renders and the creation fault (see CIContext.h).
#include "coreimage/CIContext.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <immintrin.h>
#include <mutex>
#include <vector>

#include "coreimage/CIImage+Evaluate.h"
#include "metal/MTLCPUFeatures.h"
#include "metal/MTLCommandBuffer.h"
#include "metal/MTLDevice.h"
#include "metal/MTLTexture.h"

namespace ci {

namespace faults {
namespace {
std::mutex& mutex() {
    static std::mutex m;
    return m;
}
std::uint64_t g_countdown = 0;
std::uint64_t g_creations = 0;
}  // namespace

void failContextCreation(std::uint64_t nth) {
    std::lock_guard<std::mutex> lock(mutex());
    g_countdown = nth;
}
std::uint64_t contextCreations() {
    std::lock_guard<std::mutex> lock(mutex());
    return g_creations;
}
void reset() {
    std::lock_guard<std::mutex> lock(mutex());
    g_countdown = 0;
    g_creations = 0;
}
// True when this creation is the one armed to fail.
bool consumeCreation() {
    std::lock_guard<std::mutex> lock(mutex());
    ++g_creations;
    if (g_countdown == 0) return false;
    return --g_countdown == 0;
}
}  // namespace faults

namespace {

qx::Error renderError(const std::string& text) {
    return qx::Error(mtl::kCommandBufferErrorDomain, mtl::CommandBufferErrorInvalidResource, text);
}

bool validBounds(const Rect& bounds) { return !bounds.infinite && bounds.width > 0 && bounds.height > 0; }

// IEC 61966-2-1 encoding of a linear value held to 0..1.
float encodeSRGB(float v) {
    if (!(v > 0.0f)) return 0.0f;  // NaN as 0
    v = std::min(v, 1.0f);
    return v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
}

// A value held to 0..1, times 255, rounded to nearest with halves away from zero
// (lroundf's rounding): x - trunc(x) is exact below 2^23.
std::uint8_t byte(float v) {
    if (!(v >= 0.0f)) return 0;
    const float x = std::min(v, 1.0f) * 255.0f;
    const int whole = int(x);
    return std::uint8_t(whole + (x - float(whole) >= 0.5f ? 1 : 0));
}

// byte(encodeSRGB(v)) from a table, with the same result for every float v.
// Both steps are monotonic in v, so the byte steps up at 255 thresholds. Floats
// from 2^-14 to 1 fall into buckets of 2^15 neighbours (256 an octave); the
// encoded byte climbs at most about 0.44 across a bucket (255 x v e'(v) x 2^-8,
// with v e'(v) <= 1.055 / 2.4 on the curve and 0.04 on its linear foot), so each
// bucket holds at most one threshold, kept with the byte at its start. The table
// checks that as it is built; should a bucket fail, the table is not used and
// every value takes the exact steps. Below 2^-14 the byte is 0 (12.92 x 2^-14 x
// 255 < 0.5); from 1 on it is 255; NaN and what is not above 0 give 0.
class SRGBByteTable {
public:
    static constexpr std::uint32_t kLow = 0x3880'0000u;  // 2^-14
    static constexpr std::uint32_t kSpan = 0x3f80'0000u - kLow;
    static constexpr int kBucketBits = 15;
    static constexpr std::size_t kBuckets = kSpan >> kBucketBits;

    static const SRGBByteTable& shared() {
        static const SRGBByteTable table;
        return table;
    }

    bool usable() const { return m_usable; }
    // The bucket's first float of the byte after its first (past the bucket when
    // none), and the byte at its start.
    const std::int32_t* thresholds() const { return m_threshold.data(); }
    const std::int32_t* bases() const { return m_base.data(); }

    std::uint8_t operator()(float v) const {
        const std::uint32_t bits = std::bit_cast<std::uint32_t>(v);
        if (!m_usable) return byte(encodeSRGB(v));
        if (bits - kLow < kSpan) {  // 2^-14 <= v < 1 (negatives, NaN and infinities fall outside)
            const std::size_t i = (bits - kLow) >> kBucketBits;
            return std::uint8_t(m_base[i] + (std::int32_t(bits) >= m_threshold[i] ? 1 : 0));
        }
        return v >= 1.0f ? 255 : 0;
    }

private:
    static std::uint8_t exactByte(std::uint32_t bits) { return byte(encodeSRGB(std::bit_cast<float>(bits))); }

    SRGBByteTable() : m_threshold(kBuckets), m_base(kBuckets) {
        m_usable = exactByte(kLow - 1) == 0;
        for (std::size_t i = 0; i < kBuckets && m_usable; ++i) {
            const std::uint32_t first = kLow + (std::uint32_t(i) << kBucketBits), last = first + (1u << kBucketBits) - 1;
            const std::uint8_t base = exactByte(first), top = exactByte(last);
            m_base[i] = base;
            m_threshold[i] = std::int32_t(last + 1);
            if (top == base) continue;
            m_usable = top == base + 1;
            std::uint32_t lo = first, hi = last;  // exactByte(lo) == base, exactByte(hi) == base + 1
            while (hi - lo > 1) {
                const std::uint32_t mid = lo + (hi - lo) / 2;
                (exactByte(mid) == base ? lo : hi) = mid;
            }
            m_threshold[i] = std::int32_t(hi);
        }
    }

    std::vector<std::int32_t> m_threshold, m_base;
    bool m_usable = false;
};

void encodeRowPortable(const SRGBByteTable& encode, const float* rgba, std::uint8_t* out, std::size_t n) {
    for (std::size_t i = 0; i < n * 4; i += 4) {
        for (std::size_t c = 0; c < 3; ++c) out[i + c] = encode(rgba[i + c]);
        out[i + 3] = byte(rgba[i + 3]);
    }
}

typedef float f32x8 __attribute__((vector_size(32)));
typedef int i32x8 __attribute__((vector_size(32)));
typedef unsigned u32x8 __attribute__((vector_size(32)));
typedef char c8x32 __attribute__((vector_size(32)));
typedef char c8x8 __attribute__((vector_size(8)));

// Eight table entries by index, through the intrinsic both GCC and clang know.
[[gnu::target("avx2")]] inline i32x8 gather(const std::int32_t* table, i32x8 index) {
    return __builtin_bit_cast(i32x8, _mm256_i32gather_epi32(reinterpret_cast<const int*>(table),
                                                            __builtin_bit_cast(__m256i, index), 4));
}

// Eight values (two pixels) as their bytes, one a lane: the table's lookups for
// every lane through gathers, byte() for every lane, alpha's lanes taken from the
// second.
[[gnu::target("avx2")]] inline i32x8 encodeEight(const std::int32_t* thresholds, const std::int32_t* bases, const float* at) {
    const i32x8 alpha = {0, 0, 0, -1, 0, 0, 0, -1};
    f32x8 v;
    std::memcpy(&v, at, sizeof v);
    const u32x8 bits = __builtin_bit_cast(u32x8, v), rel = bits - SRGBByteTable::kLow;
    const i32x8 inside = rel < SRGBByteTable::kSpan;
    const i32x8 index = inside & __builtin_bit_cast(i32x8, rel >> SRGBByteTable::kBucketBits);
    const i32x8 threshold = gather(thresholds, index);
    const i32x8 base = gather(bases, index);
    const i32x8 colour = inside ? base - (__builtin_bit_cast(i32x8, bits) >= threshold) : ((v >= 1.0f) & 255);
    // byte(): NaN and negatives 0, else min(v, 1) x 255 rounded half away from zero.
    const f32x8 x = (v >= 0.0f ? (v < 1.0f ? v : 1.0f) : f32x8{}) * 255.0f;
    const i32x8 whole = __builtin_convertvector(x, i32x8);
    const i32x8 linear = whole - ((x - __builtin_convertvector(whole, f32x8)) >= 0.5f);
    return alpha ? linear : colour;
}

// Four pixels a turn, then two, then the portable form for the last one. The
// tables' addresses are taken once: stores of bytes may alias anything, so read
// through `encode` they would be loaded again at every turn.
[[gnu::target("avx2")]] void encodeRowAVX2(const SRGBByteTable& encode, const float* rgba, std::uint8_t* out,
                                           std::size_t n) {
    const std::int32_t* const thresholds = encode.thresholds();
    const std::int32_t* const bases = encode.bases();
    const std::size_t values = n * 4;
    std::size_t i = 0;
    // Every lane holds 0..255, so the saturating packs to words and then to bytes
    // keep each value as it is. They pack within each 128-bit half: the dword
    // permute puts the four runs of four bytes back in order.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 0, 4, 1, 5);
    for (; i + 16 <= values; i += 16) {
        const __m256i lo = __builtin_bit_cast(__m256i, encodeEight(thresholds, bases, rgba + i));
        const __m256i hi = __builtin_bit_cast(__m256i, encodeEight(thresholds, bases, rgba + i + 8));
        const __m256i words = _mm256_packus_epi32(lo, hi);
        const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(words, words), order);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm256_castsi256_si128(bytes));
    }
    if (i + 8 <= values) {
        const c8x32 bytes = __builtin_bit_cast(c8x32, encodeEight(thresholds, bases, rgba + i));
        const c8x8 packed = __builtin_shufflevector(bytes, bytes, 0, 4, 8, 12, 16, 20, 24, 28);
        std::memcpy(out + i, &packed, sizeof packed);
        i += 8;
    }
    encodeRowPortable(encode, rgba + i, out + i, (values - i) / 4);
}

// n RGBA float pixels to 8-bit: colour sRGB-encoded, alpha kept linear.
void encodeRow(const float* rgba, std::uint8_t* out, std::size_t n) {
    const SRGBByteTable& encode = SRGBByteTable::shared();
    static const bool wide = mtl::cpu::has(mtl::cpu::AVX2);
    if (wide && encode.usable()) encodeRowAVX2(encode, rgba, out, n);
    else encodeRowPortable(encode, rgba, out, n);
}

}  // namespace

std::shared_ptr<Context> Context::contextWithMTLDevice(std::shared_ptr<mtl::Device> device, const ContextOptions& options) {
    if (faults::consumeCreation() || !device) return nullptr;
    return std::make_shared<Context>(std::move(device), options);
}

bool Context::render(const Image& image, const std::shared_ptr<mtl::Texture>& texture,
                     const std::shared_ptr<mtl::CommandBuffer>& commandBuffer, const Rect& bounds, qx::Error* error) const {
    if (!image) return qx::fail(error, renderError("Core Image: nothing to render"));
    if (!texture || texture->textureType() != mtl::TextureType::Type2D || !commandBuffer)
        return qx::fail(error, renderError("Core Image: a render needs a 2D texture and a command buffer"));
    if (!validBounds(bounds) || std::size_t(bounds.width) > texture->width() || std::size_t(bounds.height) > texture->height())
        return qx::fail(error, renderError("Core Image: the render bounds do not fit the texture"));
    auto device = m_device;
    commandBuffer->addHostCommand([image, texture, bounds, device](qx::Error* failure) {
        return detail::renderInto(image, bounds, texture, *device, failure);
    });
    return true;
}

std::optional<std::vector<std::uint8_t>> Context::renderSRGBRaster(const Image& image, const Rect& bounds, qx::Error* error) const {
    if (!image || !validBounds(bounds)) {
        qx::fail(error, renderError("Core Image: nothing to render"));
        return std::nullopt;
    }
    const std::size_t width = std::size_t(bounds.width);
    std::vector<std::uint8_t> raster(width * std::size_t(bounds.height) * 4);
    if (!detail::renderRows(image, bounds, *m_device, error,
                            [&](std::size_t j, const float* rgba) { encodeRow(rgba, raster.data() + j * width * 4, width); }))
        return std::nullopt;
    return raster;
}

cg::ImageRef Context::createCGImage(const Image& image, const Rect& bounds, qx::Error* error) const {
    if (!image || !validBounds(bounds)) {
        qx::fail(error, renderError("Core Image: nothing to render"));
        return nullptr;
    }
    auto result = std::make_shared<cg::Image>();
    result->width = std::size_t(bounds.width);
    result->height = std::size_t(bounds.height);
    result->bytesPerRow = result->width * 4;
    result->data.resize(result->bytesPerRow * result->height);
    // Encoded straight into place: the row of the largest y first.
    const auto row = [&](std::size_t j, const float* rgba) {
        encodeRow(rgba, result->data.data() + (result->height - 1 - j) * result->bytesPerRow, result->width);
    };
    if (!detail::renderRows(image, bounds, *m_device, error, row)) return nullptr;
    return result;
}

}  // namespace ci
