// SPDX-License-Identifier: Apache-2.0
#include "selftest/QXTrackingFrames.h"

#include <cmath>

#include "metal/MTLHalf.h"
#include "metal/MTLTexture.h"

namespace qx::diagnostics {

namespace {

// Odd multipliers that spread neighbouring cell indices over 32 bits. Both frame generators share
// them, so a given cell has the same grey in either.
constexpr std::uint32_t kHashX = 73856093u;
constexpr std::uint32_t kHashY = 19349663u;

// The cell grey from the two hash products (each modulo 2^32).
float greyOfProducts(std::uint32_t hx, std::uint32_t hy) {
    std::uint32_t z = hx ^ hy;
    z ^= z >> 13;
    // Takes bits 8 to 15 of the product as a level from 0 to 255, which the return maps to greys
    // from 0.15 to 0.85.
    const std::uint32_t level = ((z * 40801u) >> 8) & 0xFFu;
    // Single precision, in this order: multiply, divide, add.
    return static_cast<float>(level) * 0.7f / 255.0f + 0.15f;
}

// The power segment of the sRGB decoding; the greys never reach the linear segment.
float linearLight(float grey) { return std::pow((grey + 0.055f) / 1.055f, 2.4f); }

// Writes a neutral pixel with alpha 1. x and y must lie within the frame, as the index is not
// checked.
void store(std::vector<std::uint16_t>& pixels, int x, int y, std::uint16_t value) {
    const std::size_t at = (static_cast<std::size_t>(y) * kTrackingFrameWidth + static_cast<std::size_t>(x)) * 4;
    pixels[at] = pixels[at + 1] = pixels[at + 2] = value;
    pixels[at + 3] = mtl::halfFromFloat(1.0f);
}

void upload(const fx::testing::QXDiagnosticTile& tile, const mtl::Device& device,
            const std::vector<std::uint16_t>& pixels) {
    const fx::TextureRef texture = tile.metalTextureForDevice(device);
    // A tile without a texture for this device is left as it is, and the caller gets no sign of
    // it.
    if (!texture) return;
    texture->replaceRegion(mtl::Region::make2D(0, 0, kTrackingFrameWidth, kTrackingFrameHeight), 0, pixels.data(),
                           kTrackingFrameWidth * 8);
}

// The motion of one half of the clone frame: centreX is the fixed column it scales about, shiftX
// and shiftY are pixels moved per frame, and rate is the change of scale per frame.
struct Region {
    float centreX;
    float shiftX;
    float shiftY;
    float rate;
};
// At frame 10 the source half has moved by (-15, 10) pixels at scale 0.75, and the target half by
// (20, -7.5) at scale 1.35, so a tracker has to follow the two separately.
constexpr Region kSource{80.0f, -1.5f, 1.0f, -0.025f};
constexpr Region kTarget{240.0f, 2.0f, -0.75f, 0.035f};

}  // namespace

// The products are formed unsigned so that negative cells and large indices wrap instead of
// overflowing a signed integer.
float trackingCellGrey(std::int32_t cx, std::int32_t cy) {
    return greyOfProducts(static_cast<std::uint32_t>(cx) * kHashX, static_cast<std::uint32_t>(cy) * kHashY);
}

// Each pixel looks up the pattern at (x - 2n, y - n), so the content moves two pixels right and
// one row down per frame.
std::vector<std::uint16_t> trackingFramePixels(std::int32_t frameIndex) {
    std::vector<std::uint16_t> pixels(static_cast<std::size_t>(kTrackingFrameWidth) * kTrackingFrameHeight * 4);
    for (int y = 0; y < kTrackingFrameHeight; ++y) {
        for (int x = 0; x < kTrackingFrameWidth; ++x) {
            // Wrapping arithmetic: indices far outside the suite's range stay defined.
            const auto X = static_cast<std::int32_t>(static_cast<std::uint32_t>(x) - 2u * static_cast<std::uint32_t>(frameIndex));
            const auto Y = static_cast<std::int32_t>(static_cast<std::uint32_t>(y) - static_cast<std::uint32_t>(frameIndex));
            // Truncating division: the cells holding 0 are five pixels wide.
            store(pixels, x, y, mtl::halfFromFloat(linearLight(trackingCellGrey(X / 3, Y / 3))));
        }
    }
    return pixels;
}

std::vector<std::uint16_t> cloneTrackingFramePixels(std::int32_t frameIndex, bool sourceLost) {
    std::vector<std::uint16_t> pixels(static_cast<std::size_t>(kTrackingFrameWidth) * kTrackingFrameHeight * 4);
    const float nf = static_cast<float>(frameIndex);
    for (int y = 0; y < kTrackingFrameHeight; ++y) {
        for (int x = 0; x < kTrackingFrameWidth; ++x) {
            const bool source = x < kTrackingFrameWidth / 2;
            // Losing the source replaces only the left half with one flat value; the target half
            // is still drawn and keeps moving.
            if (source && sourceLost) {
                store(pixels, x, y, kLostSourceHalf);
                continue;
            }
            const Region& r = source ? kSource : kTarget;
            const float scale = std::fma(r.rate, nf, 1.0f);
            // Runs the motion backwards, from output pixel to pattern position: undo the shift,
            // divide by the scale about the centre, then convert to cells four pixels wide. In the
            // source half at frame 10, x = 65 gives 65 - 80 + 15 = 0, so u = 20, the cell position
            // of the centre column.
            const float u = (r.centreX + std::fma(-r.shiftX, nf, static_cast<float>(x) - r.centreX) / scale) * 0.25f;
            const float v = (96.0f + std::fma(-r.shiftY, nf, static_cast<float>(y) - 96.0f) / scale) * 0.25f;
            const float fi = std::floor(u);
            const float fj = std::floor(v);
            const float fu = u - fi;
            const float fv = v - fj;
            // The floor goes through a signed integer first because converting a negative float
            // straight to unsigned is undefined.
            const std::uint32_t hx = static_cast<std::uint32_t>(static_cast<std::int32_t>(fi)) * kHashX;
            const std::uint32_t hy = static_cast<std::uint32_t>(static_cast<std::int32_t>(fj)) * kHashY;
            const float g00 = greyOfProducts(hx, hy);
            // Adding the multiplier once equals hashing the next cell index modulo 2^32, so the
            // four corners match trackingCellGrey of the neighbouring cells.
            const float g10 = greyOfProducts(hx + kHashX, hy);
            const float g01 = greyOfProducts(hx, hy + kHashY);
            const float g11 = greyOfProducts(hx + kHashX, hy + kHashY);
            // The blend is done on the encoded greys and decoded to linear light afterwards;
            // swapping the two would change each pixel between cell corners. It gives the pattern
            // smooth sub-pixel motion, unlike the hard-edged cells of trackingFramePixels.
            const float g = (1.0f - fv) * ((1.0f - fu) * g00 + fu * g10) + fv * ((1.0f - fu) * g01 + fu * g11);
            store(pixels, x, y, mtl::halfFromFloat(linearLight(g)));
        }
    }
    return pixels;
}

void writeTrackingFrame(const fx::testing::QXDiagnosticTile& tile, const mtl::Device& device, std::int32_t frameIndex) {
    upload(tile, device, trackingFramePixels(frameIndex));
}

void writeCloneTrackingFrame(const fx::testing::QXDiagnosticTile& tile, const mtl::Device& device,
                             std::int32_t frameIndex, bool sourceLost) {
    upload(tile, device, cloneTrackingFramePixels(frameIndex, sourceLost));
}

}  // namespace qx::diagnostics
