// SPDX-License-Identifier: Apache-2.0
// Contexts, renders and the creation fault (see CIContext.h).
#include "coreimage/CIContext.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "coreimage/CIImage+Evaluate.h"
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

std::uint8_t byte(float v) {
    if (!(v >= 0.0f)) return 0;
    return std::uint8_t(std::lround(std::min(v, 1.0f) * 255.0f));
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
    const bool reduced = m_options.reducedResolutionBlurs;
    commandBuffer->addHostCommand([image, texture, bounds, device, reduced](qx::Error* failure) {
        return detail::renderInto(image, bounds, texture, *device, failure, reduced);
    });
    return true;
}

std::optional<std::vector<std::uint8_t>> Context::renderSRGBRaster(const Image& image, const Rect& bounds, qx::Error* error) const {
    if (!image || !validBounds(bounds)) {
        qx::fail(error, renderError("Core Image: nothing to render"));
        return std::nullopt;
    }
    const auto values = detail::renderFloats(image, bounds, *m_device, error, m_options.reducedResolutionBlurs);
    if (!values) return std::nullopt;
    std::vector<std::uint8_t> raster(values->size());
    for (std::size_t i = 0; i < values->size(); i += 4) {
        for (int c = 0; c < 3; ++c) raster[i + c] = byte(encodeSRGB((*values)[i + c]));
        raster[i + 3] = byte((*values)[i + 3]);
    }
    return raster;
}

cg::ImageRef Context::createCGImage(const Image& image, const Rect& bounds, qx::Error* error) const {
    auto raster = renderSRGBRaster(image, bounds, error);
    if (!raster) return nullptr;
    auto result = std::make_shared<cg::Image>();
    result->width = std::size_t(bounds.width);
    result->height = std::size_t(bounds.height);
    result->bytesPerRow = result->width * 4;
    result->data.resize(raster->size());
    for (std::size_t row = 0; row < result->height; ++row)
        std::copy_n(raster->data() + (result->height - 1 - row) * result->bytesPerRow, result->bytesPerRow,
                    result->data.data() + row * result->bytesPerRow);
    return result;
}

}  // namespace ci
