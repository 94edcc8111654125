// SPDX-License-Identifier: Apache-2.0
// Texel rows as floats (see MTLTexelRows.h).
#include "metal/MTLTexelRows.h"

#include <cstdint>
#include <cstring>

#include "metal/MTLHalf.h"
#include "metal/MTLTypes.h"

namespace mtl {

// Reading and writing mirror each other: find the first texel from the row pitch and texel size,
// then choose a conversion by format. Neither checks bounds or a null data pointer, so the caller
// keeps y and x0 + n inside the view. Rows count from v.data; imageBytes plays no part.
void readTexelRow(const TextureView& v, std::size_t y, std::size_t x0, std::size_t n, float* out) {
    const std::size_t bpp = bytesPerPixel(v.format);
    const unsigned char* p = v.data + y * v.rowBytes + x0 * bpp;
    if (v.format == PixelFormat::RGBA16Float) {
        convertHalfToFloat(reinterpret_cast<const std::uint16_t*>(p), out, n * 4);
    } else if (v.format == PixelFormat::RGBA32Float) {
        std::memcpy(out, p, n * 16);
    } else {
        detail::withFormat(v.format, [&]<PixelFormat F>() {
            for (std::size_t i = 0; i < n; ++i) std::memcpy(out + 4 * i, detail::loadTexel<F>(p + i * bpp, v.f16c).v, 16);
        });
    }
}

void writeTexelRow(const TextureView& v, std::size_t y, std::size_t x0, std::size_t n, const float* in) {
    const std::size_t bpp = bytesPerPixel(v.format);
    // With rowBytes 4096, y 2, x0 3 and 8-byte texels, this is byte 8192 + 24 = 8216.
    unsigned char* p = v.data + y * v.rowBytes + x0 * bpp;
    if (v.format == PixelFormat::RGBA16Float) {
        convertFloatToHalf(in, reinterpret_cast<std::uint16_t*>(p), n * 4);
    } else if (v.format == PixelFormat::RGBA32Float) {
        // Four floats take 16 bytes; the two ranges must not overlap.
        std::memcpy(p, in, n * 16);
    } else {
        // The format becomes a template argument outside the loop, so it is chosen once per row.
        detail::withFormat(v.format, [&]<PixelFormat F>() {
            for (std::size_t i = 0; i < n; ++i) {
                float4 c;
                std::memcpy(c.v, in + 4 * i, 16);
                detail::storeTexel<F>(p + i * bpp, c, v.f16c);
            }
        });
    }
}

}  // namespace mtl
