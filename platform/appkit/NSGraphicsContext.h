// SPDX-License-Identifier: Apache-2.0
// ns::GraphicsContext: where drawing goes.
//
// A context draws into a bitmap (NSBitmapImageRep). Its base coordinate space is the
// bitmap's pixels with the origin at the bottom-left corner and y up; the drawing
// transform maps user space to base space and starts as the identity, so a caller that
// wants points at another scale composes a scale onto it. A flipped wrapper shares the
// surface and the graphics state of the context it wraps and differs only in
// `isFlipped`, which text, images drawn respecting flipped, and shadows consult.
//
// Each thread has its own current context and its own stack of saved states, since
// on-screen controls draw on the host's threads while views draw on the main thread.
// The graphics state holds the transform, the clip, the fill and stroke colours, the
// shadow, the compositing operation, antialiasing and the image interpolation.
#pragma once

#include "appkit/NSColor.h"
#include "appkit/NSGeometry.h"

#include <memory>
#include <optional>

namespace ns {

class BitmapImageRep;
class Shadow;

// The platform's numbering.
enum class CompositingOperation {
    Clear = 0,
    Copy = 1,
    SourceOver = 2,
    SourceIn = 3,
    SourceOut = 4,
    SourceAtop = 5,
    DestinationOver = 6,
    DestinationIn = 7,
    DestinationOut = 8,
    DestinationAtop = 9,
    XOR = 10,
    PlusLighter = 13,
    Multiply = 14,
    Screen = 15,
    Overlay = 16,
    Darken = 17,
    Lighten = 18,
    ColorDodge = 19,
    ColorBurn = 20,
    SoftLight = 21,
    HardLight = 22,
    Difference = 23,
    Exclusion = 24,
    Hue = 25,
    Saturation = 26,
    Color = 27,
    Luminosity = 28,
};

// None samples the nearest pixel; every other setting interpolates linearly.
enum class ImageInterpolation { Default = 0, None = 1, Low = 2, High = 3, Medium = 4 };

// The shadow that fills, strokes, images and text cast while it is set: offset (y up)
// and blur radius in base-space points (pixels × the backing scale factor), whatever
// the drawing transform.
struct ShadowState {
    Size offset;
    double blurRadius = 0;
    Color color;
};

class GraphicsContext {
public:
    // A context on the bitmap (null when the bitmap has no pixels). Drawing reaches the
    // bitmap's bytes by the time they are read.
    static std::shared_ptr<GraphicsContext> graphicsContextWithBitmapImageRep(BitmapImageRep& bitmap);
    // A context over the same surface and graphics state with its own flipped flag.
    static std::shared_ptr<GraphicsContext> graphicsContextWithGraphicsContext(const GraphicsContext& context,
                                                                               bool flipped);

    // The thread's current context (null when none).
    static GraphicsContext* currentContext();
    static std::shared_ptr<GraphicsContext> currentContextShared();
    static void setCurrentContext(std::shared_ptr<GraphicsContext> context);
    // The class-level save and restore: remembers the current context together with its
    // graphics state; restoring makes that context current again and restores its state.
    static void saveCurrentGraphicsState();
    static void restoreCurrentGraphicsState();

    ~GraphicsContext();
    GraphicsContext(const GraphicsContext&) = delete;
    GraphicsContext& operator=(const GraphicsContext&) = delete;

    // The instance-level save and restore of this context's graphics state. A restore
    // without a matching save does nothing.
    void saveGraphicsState();
    void restoreGraphicsState();

    bool isFlipped() const { return m_flipped; }
    // The view layer sets it while a view draws, as the platform's focus does.
    void setFlipped(bool flipped) { m_flipped = flipped; }
    bool isDrawingToScreen() const { return false; }
    // Pixel size of the surface.
    int pixelsWide() const;
    int pixelsHigh() const;
    // Pixels per point of the drawing that goes into this context (default 1). The
    // transform is the caller's to scale; shadows, whose offsets and blur radii are in
    // points whatever the transform, are cast this many times larger. Shared by
    // flipped wrappers.
    double backingScaleFactor() const;
    void setBackingScaleFactor(double scale);

    // Drawing transform, user space to base space.
    AffineTransform currentTransform() const;
    void setTransform(const AffineTransform& transform);
    // Applies `transform` to user space before the current transform (the platform's
    // concat: later drawing goes through `transform` first).
    void concat(const AffineTransform& transform);
    void translate(double tx, double ty) { concat(AffineTransform::translation(tx, ty)); }
    void scale(double sx, double sy) { concat(AffineTransform::scaling(sx, sy)); }

    // Intersects the clip with the rectangle (user space).
    void clipToRect(const Rect& rect);
    // The clip's bounding box in user space (the whole surface when nothing clips).
    Rect clipBoundingBox() const;

    void setFillColor(const Color& color);
    void setStrokeColor(const Color& color);
    const Color& fillColor() const;
    const Color& strokeColor() const;
    void setShadow(std::optional<ShadowState> shadow);
    const std::optional<ShadowState>& shadow() const;
    void setCompositingOperation(CompositingOperation op);
    CompositingOperation compositingOperation() const;
    void setShouldAntialias(bool antialias);
    bool shouldAntialias() const;
    void setImageInterpolation(ImageInterpolation interpolation);
    ImageInterpolation imageInterpolation() const;

    // Fills the rectangle with the fill colour using `op` (NSRectFill uses Copy).
    void fillRect(const Rect& rect, CompositingOperation op);

    // Later drawing goes into a transparent layer, composited with `alpha` (and the
    // shadow set at the beginning) when the layer ends. Layers nest.
    void beginTransparencyLayer();
    void endTransparencyLayer(double alpha = 1);

    // Makes pending drawing visible in the bitmap's bytes.
    void flushGraphics();

    struct Backend;
    Backend& backend() const { return *m_backend; }

private:
    GraphicsContext(std::shared_ptr<Backend> backend, bool flipped);
    std::shared_ptr<Backend> m_backend;
    bool m_flipped = false;
};

// Fills with the current fill colour, replacing what is there (Copy), as the platform's
// NSRectFill does; NSRectFillUsingOperation with another operation.
void RectFill(const Rect& rect);
void RectFillUsingOperation(const Rect& rect, CompositingOperation op);
// Intersects the current clip with the rectangle.
void RectClip(const Rect& rect);
// Strokes the rectangle's inside edge with a one-unit frame in the fill colour.
void FrameRect(const Rect& rect);

}  // namespace ns
