// SPDX-License-Identifier: Apache-2.0
// ci::Context: renders ci::Image recipes for one device. A render into a texture
// is a host command of a command buffer, so it runs in order with the kernels
// encoded around it; the 8-bit raster renders at once.
//
// Creation can be made to fail (ci::faults) so that callers' failure paths can be
// tested; the platform gives no reason, and neither does this layer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "colorsync/CGImage.h"
#include "coreimage/CIImage.h"
#include "foundation/QXError.h"

namespace mtl {
class CommandBuffer;
class Device;
class Texture;
}  // namespace mtl

namespace ci {

// The options the renderer passes: no working or output colour space (values
// pass unconverted) and no cached intermediates. Kept for what callers read back.
struct ContextOptions {
    bool workingColorSpaceNone = true;
    bool outputColorSpaceNone = true;
    bool cacheIntermediates = false;
};

class Context {
public:
    // Null when creation fails (an injected fault) or the device is null.
    static std::shared_ptr<Context> contextWithMTLDevice(std::shared_ptr<mtl::Device> device, const ContextOptions& options);

    const std::shared_ptr<mtl::Device>& device() const { return m_device; }
    const ContextOptions& options() const { return m_options; }

    // Encodes the render of `image` over `bounds` into `texture` (texel (i, j)
    // receives image pixel (bounds.x + i, bounds.y + j)) as a host command of the
    // command buffer; texels outside the bounds keep their values. Fails (and
    // encodes nothing) for an empty image, a null or non-2D texture or command
    // buffer, or bounds that are not finite, empty or larger than the texture. A
    // failure while the command runs fails the command buffer with its error.
    bool render(const Image& image, const std::shared_ptr<mtl::Texture>& texture,
                const std::shared_ptr<mtl::CommandBuffer>& commandBuffer, const Rect& bounds, qx::Error* error) const;

    // Renders at once into 8-bit RGBA with the sRGB transfer function (IEC
    // 61966-2-1) applied to colour and alpha kept linear: each value held to 0..1,
    // times 255, rounded to nearest. Rows of bounds.width x 4 bytes, the row of
    // y = bounds.y first. Null with the error on failure.
    std::optional<std::vector<std::uint8_t>> renderSRGBRaster(const Image& image, const Rect& bounds, qx::Error* error) const;

    // createCGImage:fromRect:format:colorSpace: with the format RGBA8 and the sRGB
    // colour space: the raster above as a bitmap image, whose rows run top first as
    // Core Graphics keeps them, so the row of the largest y (bounds.top() - 1)
    // comes first. An image read from a texture of rows bottom up (or flipped from
    // one of rows top down) therefore comes out upright. Null with the error on
    // failure.
    cg::ImageRef createCGImage(const Image& image, const Rect& bounds, qx::Error* error) const;

    Context(std::shared_ptr<mtl::Device> device, const ContextOptions& options)
        : m_device(std::move(device)), m_options(options) {}

private:
    std::shared_ptr<mtl::Device> m_device;
    ContextOptions m_options;
};

namespace faults {
// The Nth context creation from now (1 = the next) fails.
void failContextCreation(std::uint64_t nth);
// Context creations so far (successful or not).
std::uint64_t contextCreations();
void reset();
}  // namespace faults

}  // namespace ci
