// SPDX-License-Identifier: Apache-2.0
// Inside the drawing layer: the Cairo surface behind a graphics context, the pixel
// storage of bitmaps and how the two stay in step, and the single entry through
// which every drawing primitive paints (so that shadows, compositing and the bitmap's
// bytes are handled in one place). Only the layer's own sources include it.
#pragma once

#include "appkit/NSBezierPath.h"
#include "appkit/NSGraphicsContext.h"

#include <cairo.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace ns {

// The bytes of a bitmap, RGBA premultiplied, top row first, shared between the bitmap
// and the contexts drawing on it.
struct BitmapStorage {
    int width = 0;
    int height = 0;
    std::size_t bytesPerRow = 0;
    std::vector<std::uint8_t> bytes;
    // Bumped whenever the bytes may have been changed from outside a context.
    std::uint64_t generation = 0;
    std::vector<GraphicsContext::Backend*> attached;

    // Writes what attached contexts have drawn into `bytes`.
    void bringInDrawing();
    // Before the bytes are handed out for writing.
    void willChangeBytes();
};

struct DrawState {
    Color fill = Color::blackColor();
    Color stroke = Color::blackColor();
    std::optional<ShadowState> shadow;
    CompositingOperation op = CompositingOperation::SourceOver;
    ImageInterpolation interpolation = ImageInterpolation::Default;
    bool antialias = true;
    // Set by a transform that cannot be inverted or is not finite: nothing draws or
    // clips until the state is restored (Cairo would refuse such a transform and
    // stop drawing altogether).
    bool degenerate = false;
};

struct GraphicsContext::Backend {
    Backend(std::shared_ptr<BitmapStorage> storage);
    ~Backend();
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    std::shared_ptr<BitmapStorage> storage;
    cairo_surface_t* surface = nullptr;  // ARGB32, device space: pixels, y down
    cairo_t* cr = nullptr;
    DrawState state;
    std::vector<DrawState> saved;
    struct Layer {
        std::optional<ShadowState> shadow;
        std::size_t savedDepth = 0;
    };
    std::vector<Layer> layers;
    std::uint64_t loadedGeneration = 0;
    double backingScale = 1;
    bool dirty = false;

    // Reloads the surface when the bitmap's bytes changed since it was loaded.
    void prepare();
    void writeBack();

    // The one way drawing reaches the surface: `paint` draws with the cairo context
    // as it stands (transform, clip, source to be set by `paint` itself). The current
    // shadow is cast first, then the drawing is composited with the current operation.
    // Nothing draws in a degenerate state.
    void draw(const std::function<void(cairo_t*)>& paint);
    // Applies a user-space matrix change unless it leaves the transform singular or
    // not finite, in which case the state turns degenerate instead.
    void setMatrixChecked(const cairo_matrix_t& m);
    // Replaces a Cairo context that has gone into an error state.
    void recover();
};

cairo_operator_t CairoOperator(CompositingOperation op);
void CairoSetSourceColor(cairo_t* cr, const Color& color);
// Replaces the cairo context's path by `path` (user space).
void CairoAppendPath(cairo_t* cr, const BezierPath& path);
// Cairo matrix from user space to device pixels for a user-to-base transform.
cairo_matrix_t CairoMatrixFromBase(const AffineTransform& userToBase, int pixelsHigh);

// Blurs an 8-bit alpha plane in place with three integer box passes that approximate a
// Gaussian of standard deviation blurRadius / 2 (rows then columns each pass; pixels
// outside count as 0). `stride` is the distance between rows in bytes.
void BoxBlurAlpha(std::uint8_t* alpha, int width, int height, std::size_t stride, double blurRadius);

}  // namespace ns
