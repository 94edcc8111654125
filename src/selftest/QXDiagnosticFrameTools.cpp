// SPDX-License-Identifier: Apache-2.0
#include "selftest/QXDiagnosticFrameTools.h"

#include <cmath>
#include <stdexcept>

#include "effect/QXModel.h"
#include "metal/MTLHalf.h"
#include "metal/MTLTexture.h"
#include "renderer/QXRenderer.h"
#include "selftest/QXDiagnosticRun.h"

namespace qx::diagnostics {

// Makes half-float RGBA frames, sends them through the renderer and measures the pixels that come
// back. A frame is a flat array of interleaved components, row after row, so the pixel comparisons
// all read through component with the frame's width. upload fills a tile, fullRender or
// dispatchRender renders a source into a destination and reads that back, and samePixel,
// pixelError and largestChange compare the results. setValue prepares the uniform record
// beforehand. The two renders put their outcome to the run's need, whereas exportCube hands a
// refusal back to its caller.
HalfReadback uniformFrame(std::size_t width, std::size_t height, const float rgba[4]) {
    HalfReadback pixels(width * height * 4);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = mtl::halfFromFloat(rgba[i % 4]);
    return pixels;
}

HalfReadback reversedRows(const HalfReadback& pixels, std::size_t width) {
    // The width must not be zero, since row divides the component count. For width 2 and 24
    // components, row is 8 and height 3, so output row 0 is copied from offset 16.
    const std::size_t row = width * 4, height = pixels.size() / row;
    HalfReadback reversed(pixels.size());
    for (std::size_t y = 0; y < height; ++y)
        std::copy_n(pixels.begin() + std::ptrdiff_t((height - 1 - y) * row), row, reversed.begin() + std::ptrdiff_t(y * row));
    return reversed;
}

void upload(const fx::testing::QXDiagnosticTile& tile, const HalfReadback& pixels) {
    const std::size_t width = tile.texture->width(), height = tile.texture->height();
    if (pixels.size() != width * height * 4) throw std::invalid_argument("upload: the frame does not fit the tile");
    // The size check above keeps this write from reading past the end of pixels.
    tile.texture->replaceRegion(mtl::Region::make2D(0, 0, width, height), 0, pixels.data(), width * 8);
}

TilePair newTiles(const std::shared_ptr<mtl::Device>& device, std::size_t width, std::size_t height) {
    TilePair pair{fx::testing::QXDiagnosticTile::create(device, width, height),
                  fx::testing::QXDiagnosticTile::create(device, width, height)};
    // Both tiles are tried before the test; if one is missing, the exception releases the other
    // through its unique_ptr.
    if (!pair.source || !pair.destination) throw DiagnosticException(kDiagnosticStop, "diagnostic tiles");
    return pair;
}

double component(const HalfReadback& pixels, std::size_t width, std::size_t x, std::size_t y, std::size_t channel) {
    // x must stay below width, because at() checks the whole array only: with width 4, pixel (4,
    // 0) reads pixel (0, 1).
    return mtl::floatFromHalf(pixels.at((y * width + x) * 4 + channel));
}

bool samePixel(const HalfReadback& a, std::size_t x, std::size_t y, const HalfReadback& b, std::size_t u,
               std::size_t v, std::size_t width) {
    // The comparison is by value, so +0 equals -0 and a NaN differs even from the same NaN.
    for (std::size_t c = 0; c < 4; ++c)
        if (component(a, width, x, y, c) != component(b, width, u, v, c)) return false;
    return true;
}

double pixelError(const HalfReadback& a, std::size_t x, std::size_t y, const HalfReadback& b, std::size_t u,
                  std::size_t v, std::size_t width) {
    double largest = 0;
    for (std::size_t c = 0; c < 4; ++c) {
        const double d = std::fabs(component(a, width, x, y, c) - component(b, width, u, v, c));
        if (!(d <= largest)) largest = d;  // a NaN makes the error NaN: never "within"
    }
    return largest;
}

double largestChange(const HalfReadback& a, const HalfReadback& b, std::size_t width, PixelRegion region) {
    // With inclusive bounds, x0 = x1 and y0 = y1 select a single pixel.
    double largest = 0;
    for (std::size_t y = region.y0; y <= region.y1; ++y)
        for (std::size_t x = region.x0; x <= region.x1; ++x)
            for (std::size_t c = 0; c < 3; ++c) {
                const double d = std::fabs(component(a, width, x, y, c) - component(b, width, x, y, c));
                if (!(d <= largest)) largest = d;
            }
    return largest;
}

std::string errorText(const qx::Error& error) {
    return error.localizedDescription.empty() ? std::string(kNoErrorDescription) : error.localizedDescription;
}

void setValue(QXUniforms& uniforms, std::string_view key, float value) {
    const QXDescriptor* descriptor = QXDescriptorForKey(key);
    // An unknown key gives a null descriptor, so that test comes first; both refusals throw before
    // the record changes.
    if (!descriptor || !descriptor->hasSlot()) throw std::invalid_argument("no uniform slot for " + std::string(key));
    QXSetUniformFloat(&uniforms, std::size_t(descriptor->offset), value);
}

HalfReadback fullRender(Run& run, QXRenderer& renderer, const fx::ImageTile& source, const fx::ImageTile& destination,
                        const mtl::Device& device, const QXUniforms& uniforms, const ns::Value& tools,
                        const std::string& name) {
    qx::Error error;
    const bool rendered =
        renderer.renderSource(source, destination, uniforms, ns::Value(ns::Dictionary{}), ns::Value(), tools, &error);
    run.need(name, rendered, ns::Dictionary{{"error", ns::Value(errorText(error))}});
    return read(destination, device);
}

HalfReadback dispatchRender(Run& run, QXRenderer& renderer, const fx::ImageTile& source,
                            const fx::ImageTile& destination, const mtl::Device& device, const QXUniforms& uniforms,
                            const ns::Value& tools, const std::string& name) {
    qx::Error error;
    // The null value and the 0 before the error select the longer overload; without them this
    // would call the same entry as fullRender.
    const bool rendered = renderer.renderSource(source, destination, uniforms, ns::Value(ns::Dictionary{}), ns::Value(),
                                                tools, ns::Value(), 0, &error);
    run.need(name, rendered, ns::Dictionary{{"error", ns::Value(errorText(error))}});
    return read(destination, device);
}

bool exportCube(QXRenderer& renderer, const std::string& runtimePath, const std::string& fileName,
                const QXUniforms& uniforms, const ns::Value& tools, qx::Error* error) {
    return renderer.exportLUT(runtimePath + "/" + fileName, uniforms, ns::Value(ns::Dictionary{}), ns::Value(), tools,
                              error);
}

}  // namespace qx::diagnostics
