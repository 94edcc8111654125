// SPDX-License-Identifier: Apache-2.0
// ci::Image: an image as Core Image treats it, a recipe evaluated only when a
// context renders it. Only these recipes exist: an image over a texture, a
// vertical flip, a uniform box-filter downscale (the renderer's analysis
// rasters) or Lanczos one, clamping to the extent, the Gaussian blur, a crop and
// the vignette effect.
//
// Coordinates. x is the texture column and y the texture row: Core Image reads a
// texture with row 0 at y = 0 and renders into one the same way, so a texture
// read and rendered back keeps its rows. Pixel (x, y) covers [x, x + 1) x
// [y, y + 1); its centre is (x + 0.5, y + 0.5).
//
// Colour. Images carry no colour space (the renderer asks for none): values pass
// through every recipe as they are, in 32-bit float.
//
// Outside its extent an image is zero (transparent black), except an image
// clamped to its extent, whose edge pixels repeat without end.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace mtl {
class Texture;
}

namespace ci {

struct Rect {
    std::int64_t x = 0, y = 0, width = 0, height = 0;
    bool infinite = false;

    static Rect make(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h) { return Rect{x, y, w, h, false}; }
    static Rect infiniteRect() { return Rect{0, 0, 0, 0, true}; }
    bool isEmpty() const { return !infinite && (width <= 0 || height <= 0); }
    std::int64_t right() const { return x + width; }
    std::int64_t top() const { return y + height; }
    bool contains(const Rect& r) const {
        return infinite || (!r.infinite && r.x >= x && r.y >= y && r.right() <= right() && r.top() <= top());
    }
    Rect intersection(const Rect& r) const;
    Rect unionWith(const Rect& r) const;  // the bounding box
    bool operator==(const Rect& o) const {
        return infinite == o.infinite && (infinite || (x == o.x && y == o.y && width == o.width && height == o.height));
    }
};

struct Node;

class Image {
public:
    // The empty image (what Core Image returns as nil).
    Image() = default;
    // An image over the whole texture (extent 0, 0, width, height), colour space
    // none; empty for a null texture or one that is not 2D.
    static Image imageWithMTLTexture(std::shared_ptr<mtl::Texture> texture);

    // imageWithBitmapData:bytesPerRow:size:format:colorSpace: with the format RGBA8
    // (premultiplied, as bitmaps hold it) and no colour space: each byte becomes
    // byte / 255 unconverted. The data's first row is the image's top, as in a
    // bitmap, so row r of the data is y = height - 1 - r (Core Image's y grows
    // upwards within an image). Extent (0, 0, width, height). Empty for a size that
    // is not positive, rows shorter than width x 4 bytes or too little data.
    static Image imageWithBitmapData(std::vector<std::uint8_t> data, std::size_t bytesPerRow, std::int64_t width,
                                     std::int64_t height);

    explicit operator bool() const { return m_node != nullptr; }
    Rect extent() const;

    // Rows mirrored within the extent: y becomes extent.y + extent.top - 1 - y.
    Image imageByFlippingVertically() const;
    // The edge pixels repeated without end (an infinite extent).
    Image imageByClampingToExtent() const;
    // imageByApplyingTransform: with a translation by whole pixels (the only kind
    // the viewer's overlay needs): pixel (x, y) moves to (x + dx, y + dy).
    Image imageByTranslating(std::int64_t dx, std::int64_t dy) const;
    // Zero outside `rect`; the extent becomes its intersection with `rect`.
    Image imageByCroppingToRect(const Rect& rect) const;

    const std::shared_ptr<const Node>& node() const { return m_node; }
    explicit Image(std::shared_ptr<const Node> node) : m_node(std::move(node)) {}

private:
    std::shared_ptr<const Node> m_node;
};

// The filters, named after the Core Image filters they stand in for. Each
// returns the empty image for an empty input or a parameter that is not finite.

// CIGaussianBlur with `inputRadius` = radius. Core Image does not publish how the
// radius maps to the Gaussian's sigma; here sigma = radius. A finite input grows
// by ceil(3 sigma) on every side (zero beyond its extent blurs in); a clamped one
// stays infinite. Radius 0 passes the image through.
Image gaussianBlur(const Image& image, double radius);

// CILanczosScaleTransform with `inputScale` = scale and aspect ratio 1: the
// extent (from the origin) becomes round(width x scale) x round(height x scale)
// and the image is resampled onto it with the Lanczos-3 filter. Needs a finite
// extent and 0 < scale <= 1.
Image lanczosScale(const Image& image, double scale);

// A box-filter downscale, for analyses that read a small copy of a large frame:
// the extent (from the origin) becomes round(width x scale) x round(height x
// scale), the input's extent is divided evenly over the output pixels along each
// axis, and each output pixel is the mean of the input over its footprint, every
// input pixel weighted by the part of it the footprint covers. It reads each
// input pixel about once, where the Lanczos filter reads six rows and columns
// around each output pixel's footprint. Needs a finite extent and 0 < scale <= 1.
Image areaScale(const Image& image, double scale);

// CIVignetteEffect. With d the distance of a pixel centre from (centerX, centerY),
// r = radius and f = falloff held to 0..1, the darkening weight is
//     v = smoothstep(r (1 - f), r (1 + f), d)      (for f = 0: 1 beyond r, else 0)
// with smoothstep(a, b, t) = s^2 (3 - 2 s), s = (t - a) / (b - a) held to 0..1, and
// each colour channel is multiplied by max(0, 1 - intensity x v); alpha is kept.
// Inside r (1 - f) nothing changes; intensity 1 blacks out everything past
// r (1 + f); a negative intensity brightens. The extent is the input's.
Image vignetteEffect(const Image& image, double centerX, double centerY, double intensity, double radius,
                     double falloff);

}  // namespace ci
