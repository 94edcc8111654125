// SPDX-License-Identifier: Apache-2.0
// Helpers shared by the AppKit stand-in's tests: a bitmap with a current context on it
// for the length of a test, and pixel reads by row from the top.
#pragma once

#include "appkit/NSBitmapImageRep.h"
#include "appkit/NSGraphicsContext.h"
#include "appkit/NSView.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace qxtest {

// Makes a context on a new bitmap current (flipped: y down from the top-left corner); the previous context returns at the end.
class BitmapCanvas {
public:
    BitmapCanvas(int width, int height, std::size_t bytesPerRow = 0, bool flipped = false)
        : m_previous(ns::GraphicsContext::currentContextShared()) {
        bitmap = ns::BitmapImageRep::create(width, height, bytesPerRow);
        context = ns::GraphicsContext::graphicsContextWithBitmapImageRep(*bitmap);
        if (flipped) {
            // A flipped context over a flipped transform: user y grows down from the top.
            context = ns::GraphicsContext::graphicsContextWithGraphicsContext(*context, true);
            context->translate(0, height);
            context->scale(1, -1);
        }
        ns::GraphicsContext::setCurrentContext(context);
    }
    ~BitmapCanvas() { ns::GraphicsContext::setCurrentContext(m_previous); }
    BitmapCanvas(const BitmapCanvas&) = delete;
    BitmapCanvas& operator=(const BitmapCanvas&) = delete;

    // Premultiplied RGBA bytes of the pixel at column x, row y from the top.
    std::array<std::uint8_t, 4> pixel(int x, int y) const {
        const std::uint8_t* p = bitmap->bitmapData() + static_cast<std::size_t>(y) * bitmap->bytesPerRow() + 4 * x;
        return {p[0], p[1], p[2], p[3]};
    }

    std::shared_ptr<ns::BitmapImageRep> bitmap;
    std::shared_ptr<ns::GraphicsContext> context;

private:
    std::shared_ptr<ns::GraphicsContext> m_previous;
};

using RGBA8 = std::array<std::uint8_t, 4>;

inline constexpr RGBA8 kRed{255, 0, 0, 255};

// A bitmap's bytes as they stand, rows and padding included.
inline std::vector<std::uint8_t> bytesOf(const ns::BitmapImageRep& bitmap) {
    return {bitmap.bitmapData(), bitmap.bitmapData() + bitmap.dataLength()};
}

// A plain view with y growing downward, as most containers here are.
class FlippedView : public ns::View {
public:
    using View::View;
    bool isFlipped() const override { return true; }
};

}  // namespace qxtest
