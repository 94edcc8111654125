// SPDX-License-Identifier: Apache-2.0
// ns::Image: a picture of a size in points, backed by a bitmap or drawn on demand.
//
// Bitmap images draw their pixels scaled into the destination, sampling the nearest
// pixel when the context's interpolation is None and linearly otherwise. Images made
// with a drawing handler (and the symbol images, which are ours: vector icons drawn
// with strokes of at least 1.2 points at their natural size) run the handler with the
// image's rectangle mapped onto the destination. Drawn "respecting flipped" in a
// flipped context, an image stays upright; otherwise it follows the context.
// Template images (symbols are templates) are drawn as masks by controls: their ink
// takes the tint colour.
#pragma once

#include "appkit/NSBitmapImageRep.h"
#include "appkit/NSGeometry.h"
#include "appkit/NSGraphicsContext.h"
#include "foundation/QXError.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace ns {

class Image {
public:
    // Draws the image's content into `rect` (the image's own rectangle, origin zero);
    // false means nothing was drawn.
    using DrawingHandler = std::function<bool(const Rect& rect)>;

    static std::shared_ptr<Image> imageWithBitmap(std::shared_ptr<BitmapImageRep> bitmap);
    // A PNG file; null with an error when it cannot be read.
    static std::shared_ptr<Image> imageWithContentsOfFile(const std::string& path, qx::Error* error = nullptr);
    // `flipped`: the handler draws with y growing downward.
    static std::shared_ptr<Image> imageWithSize(Size size, bool flipped, DrawingHandler handler);
    // "<name>.png" (or the name as given when it has an extension) from the bundle's
    // Resources folder, loaded once and shared; null when missing or unreadable. Names
    // with a path separator or a leading dot are refused.
    static std::shared_ptr<Image> imageNamed(std::string_view name);
    // The folder imageNamed reads (default: Resources beside the running executable).
    static void setResourcesDirectory(std::string directory);
    // One of our symbol images, or null for a name we do not draw.
    static std::shared_ptr<Image> imageWithSystemSymbolName(std::string_view name,
                                                            std::string_view accessibilityDescription = {});

    Size size() const { return m_size; }
    void setSize(Size size) { m_size = size; }
    bool isTemplate() const { return m_template; }
    void setTemplate(bool isTemplate) { m_template = isTemplate; }
    const std::string& accessibilityDescription() const { return m_accessibilityDescription; }
    void setAccessibilityDescription(std::string description) { m_accessibilityDescription = std::move(description); }
    // The symbol's name for symbol images, else empty.
    const std::string& symbolName() const { return m_symbolName; }
    // The bitmap behind a bitmap image (null for drawn images).
    const std::shared_ptr<BitmapImageRep>& bitmap() const { return m_bitmap; }

    // `fromRect` in the image's points (the zero rectangle: the whole image); `fraction`
    // scales the alpha.
    void drawInRect(const Rect& rect, const Rect& fromRect, CompositingOperation op, double fraction,
                    bool respectFlipped) const;
    // The whole image, source-over, opaque, respecting flipped.
    void drawInRect(const Rect& rect) const { drawInRect(rect, ZeroRect, CompositingOperation::SourceOver, 1, true); }
    void drawAtPoint(Point point, const Rect& fromRect, CompositingOperation op, double fraction) const;
    // The image's ink in `tint` (its alpha kept), as controls show template images.
    void drawTintedInRect(const Rect& rect, const Color& tint, double fraction, bool respectFlipped) const;

    // A bitmap of the image rendered at `scale` pixels per point.
    std::shared_ptr<BitmapImageRep> bitmapAtScale(double scale) const;

private:
    Image() = default;
    void drawContent(const Rect& rect, const Rect& fromRect, double fraction, bool respectFlipped) const;

    Size m_size;
    std::shared_ptr<BitmapImageRep> m_bitmap;
    DrawingHandler m_handler;
    bool m_handlerFlipped = false;
    bool m_template = false;
    std::string m_accessibilityDescription;
    std::string m_symbolName;
};

// The names imageWithSystemSymbolName draws.
const std::vector<std::string>& SystemSymbolNames();

}  // namespace ns
