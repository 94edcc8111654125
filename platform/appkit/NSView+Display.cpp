// SPDX-License-Identifier: Apache-2.0
// The display pass: a view and its visible subviews rendered into the current
// graphics context or into a bitmap.
//
// For each view, in its own coordinates: the context takes the view's flippedness and
// appearance; a view with alpha below 1 draws into a transparency layer composited at
// that alpha (so overlapping children do not show through each other); a view that
// clips (or whose layer masks to bounds) clips to its bounds; the layer's background
// is filled; drawRect runs with the dirty rectangle (request ∩ bounds when the view
// clips, else the request as it stands); then each visible subview, last on top.
// Nothing clips by default, so drawing outside a view's frame reaches the bitmap.
#include <algorithm>
#include <cmath>
#include <vector>

#include "appkit/NSBezierPath.h"
#include "appkit/NSBitmapImageRep.h"
#include "appkit/NSGraphicsContext.h"
#include "appkit/NSView.h"
#include "appkit/NSWindow.h"

namespace ns {

std::shared_ptr<BitmapImageRep> View::bitmapImageRepForCachingDisplayInRect(const Rect& rect) const {
    const double scale = m_window ? m_window->backingScaleFactor() : 1.0;
    const double w = std::ceil(rect.size.width * scale);
    const double h = std::ceil(rect.size.height * scale);
    if (!(w >= 1) || !(h >= 1) || w > 1e5 || h > 1e5) return nullptr;
    auto bitmap = BitmapImageRep::create(static_cast<int>(w), static_cast<int>(h));
    if (bitmap) bitmap->setSize(rect.size);
    return bitmap;
}

void View::cacheDisplayInRect(const Rect& rect, BitmapImageRep& bitmap) {
    if (rect.isEmpty()) return;
    const std::shared_ptr<GraphicsContext> context = GraphicsContext::graphicsContextWithBitmapImageRep(bitmap);
    if (!context) return;
    GraphicsContext::saveCurrentGraphicsState();
    GraphicsContext::setCurrentContext(context);
    // rect fills the bitmap: its top edge on the top row in either orientation.
    const double sx = bitmap.pixelsWide() / rect.size.width;
    const double sy = bitmap.pixelsHigh() / rect.size.height;
    if (isFlipped()) {
        context->translate(0, bitmap.pixelsHigh());
        context->scale(sx, -sy);
    } else {
        context->scale(sx, sy);
    }
    context->translate(-rect.origin.x, -rect.origin.y);
    displayInCurrentContext(rect);
    context->flushGraphics();
    GraphicsContext::restoreCurrentGraphicsState();
}

void View::displayRectIgnoringOpacity(const Rect& rect) {
    GraphicsContext* context = GraphicsContext::currentContext();
    if (!context || rect.isEmpty()) return;
    // rect lands upright at the origin of the context's user space, size for size.
    context->saveGraphicsState();
    if (isFlipped()) {
        context->translate(0, rect.size.height);
        context->scale(1, -1);
    }
    context->translate(-rect.origin.x, -rect.origin.y);
    displayInCurrentContext(rect);
    context->restoreGraphicsState();
}

void View::displayInCurrentContext(const Rect& dirtyRect) {
    if (m_hidden) return;
    GraphicsContext* context = GraphicsContext::currentContext();
    if (!context) return;
    const std::shared_ptr<View> keep = weak_from_this().lock();
    const bool wasFlipped = context->isFlipped();
    const ScopedDrawingAppearance appearance(effectiveAppearanceName());
    context->saveGraphicsState();
    context->setFlipped(isFlipped());
    const bool group = m_alpha < 1;
    if (group) context->beginTransparencyLayer();

    const bool clips = m_clipsToBounds || (m_layer && m_layer->masksToBounds);
    const Rect dirty = clips ? IntersectionRect(dirtyRect, m_bounds) : dirtyRect;
    const double radius = m_layer ? m_layer->cornerRadius : 0;
    const BezierPath layerShape = radius > 0 ? BezierPath::bezierPathWithRoundedRect(m_bounds, radius, radius)
                                             : BezierPath::bezierPathWithRect(m_bounds);
    if (m_layer && m_layer->masksToBounds) {
        layerShape.addClip();
    } else if (clips) {
        context->clipToRect(m_bounds);
    }
    if (m_layer && m_layer->backgroundColor) {
        m_layer->backgroundColor.setFill();
        layerShape.fill();
    }
    if (!(clips && dirty.isEmpty())) drawRect(dirty);
    m_needsDisplay = false;

    for (const std::shared_ptr<View>& sub : std::vector<std::shared_ptr<View>>(m_subviews)) {
        if (sub->m_hidden) continue;
        context->saveGraphicsState();
        context->concat(sub->transformToSuperview());
        sub->displayInCurrentContext(sub->convertRectFromView(dirty, this));
        context->restoreGraphicsState();
        context->setFlipped(isFlipped());
    }

    // The layer's border lies on top of the content and the subviews, inside the bounds.
    if (m_layer && m_layer->borderWidth > 0 && m_layer->borderColor) {
        const double w = m_layer->borderWidth;
        const double inner = std::max(radius - w / 2, 0.0);
        BezierPath border = BezierPath::bezierPathWithRoundedRect(InsetRect(m_bounds, w / 2, w / 2), inner, inner);
        border.setLineWidth(w);
        m_layer->borderColor.setStroke();
        border.stroke();
    }
    if (group) context->endTransparencyLayer(m_alpha);
    context->restoreGraphicsState();
    context->setFlipped(wasFlipped);
}

}  // namespace ns
