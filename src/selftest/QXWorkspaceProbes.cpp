// SPDX-License-Identifier: Apache-2.0
// The workspace's raster probes (see the header).
#include "selftest/QXWorkspaceProbes.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "appkit/NSGraphicsContext.h"

namespace qx::diagnostics {

namespace {

std::vector<std::uint8_t> bytesOf(const ns::BitmapImageRep& bitmap) {
    const std::uint8_t* data = bitmap.bitmapData();
    return std::vector<std::uint8_t>(data, data + bitmap.dataLength());
}

}  // namespace

std::size_t QXWorkspaceHeaderInk(const ns::BitmapImageRep* bitmap, const ns::View& root, const ns::View& view) {
    if (!bitmap || bitmap->pixelsWide() == 0 || bitmap->pixelsHigh() == 0) return 0;
    const ns::Color reference = bitmap->colorAt(0, 0).colorUsingDeviceRGB();
    if (!reference) return 0;
    const ns::RGBA r0 = reference.rgba();
    const double scale = double(bitmap->pixelsWide()) / root.bounds().width();
    const ns::Rect span = view.convertRectToView(view.bounds(), &root);
    const double first = std::max(std::floor(scale * span.minX()), 0.0);
    const double end = std::min(std::ceil(scale * span.maxX()), double(bitmap->pixelsWide()));
    if (!(first < end)) return 0;
    std::size_t ink = 0;
    for (int y = 0; y < bitmap->pixelsHigh(); ++y) {
        for (int x = static_cast<int>(first); x < static_cast<int>(end); ++x) {
            const ns::Color pixel = bitmap->colorAt(x, y).colorUsingDeviceRGB();
            if (!pixel) continue;
            const ns::RGBA c = pixel.rgba();
            if (std::abs(c.red - r0.red) + std::abs(c.green - r0.green) + std::abs(c.blue - r0.blue) > 0.12) ++ink;
        }
    }
    return ink;
}

bool QXWorkspaceLargeDirtyPreservesHeader(ns::BitmapImageRep* bitmap, const ns::View& root, ns::View& view) {
    if (!bitmap) return false;
    const std::vector<std::uint8_t> before = bytesOf(*bitmap);
    const double scale = double(bitmap->pixelsWide()) / root.bounds().width();
    const ns::Point origin = view.convertRectToView(view.bounds(), &root).origin;
    ns::GraphicsContext::saveCurrentGraphicsState();
    if (auto context = ns::GraphicsContext::graphicsContextWithBitmapImageRep(*bitmap)) {
        ns::GraphicsContext::setCurrentContext(context);
        // The root's strip from y 0 (the bitmap's top row) to y 36 covers the bitmap;
        // the view draws at its place in the root.
        context->translate(0, bitmap->pixelsHigh());
        context->scale(scale, -double(bitmap->pixelsHigh()) / 36);
        context->translate(origin.x, origin.y);
        view.drawRect(ns::InsetRect(view.bounds(), -200, -200));
        context->flushGraphics();
    }
    ns::GraphicsContext::restoreCurrentGraphicsState();
    return bytesOf(*bitmap) == before;
}

}  // namespace qx::diagnostics
