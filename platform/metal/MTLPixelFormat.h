// SPDX-License-Identifier: Apache-2.0
// Pixel formats, texture types and the texel view shared by the host objects and
// the kernel header. Values are Metal's own, so that keys built from a pixel
// format ("115-0-0") read the same as on the GPU.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mtl {

enum class PixelFormat : unsigned long {
    Invalid = 0,
    R8Unorm = 10,
    R16Float = 25,
    R32Float = 55,
    RGBA8Unorm = 70,
    RGBA16Float = 115,
    RGBA32Float = 125,
};

enum class TextureType : unsigned long {
    Type1D = 0,
    Type2D = 2,
    Type3D = 7,
};

// Bytes per texel of a format (0 for Invalid).
constexpr std::size_t bytesPerPixel(PixelFormat format) {
    switch (format) {
    case PixelFormat::R8Unorm: return 1;
    case PixelFormat::R16Float: return 2;
    case PixelFormat::R32Float: return 4;
    case PixelFormat::RGBA8Unorm: return 4;
    case PixelFormat::RGBA16Float: return 8;
    case PixelFormat::RGBA32Float: return 16;
    case PixelFormat::Invalid: return 0;
    }
    return 0;
}

// Where a kernel finds a texture's texels: level 0 only, rows of `rowBytes`,
// slices of `imageBytes`. A null `data` means "nothing bound".
struct TextureView {
    unsigned char* data = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t depth = 0;
    std::size_t rowBytes = 0;
    std::size_t imageBytes = 0;
    PixelFormat format = PixelFormat::Invalid;
    TextureType type = TextureType::Type2D;
    // Set only on the views a kernel instantiation compiled for processors with
    // F16C receives: half texels then convert four lanes per instruction.
    bool f16c = false;
    // Set only on the row-addressed views (`pixels`) of a row-kernel
    // instantiation compiled for AVX2: blocks of half pixels then change between
    // interleaved and planar order with 256-bit integer shuffles.
    bool avx2 = false;
};

}  // namespace mtl
