// SPDX-License-Identifier: Apache-2.0
// Image views: placement by scaling mode, clipping and tinting.
#include "appkit/NSImageView.h"

#include <algorithm>

#include "appkit/NSBezierPath.h"
#include "appkit/NSGraphicsContext.h"
#include "appkit/NSImage.h"

namespace ns {

// Shows one image inside the view's bounds. The setters store their value and ask for a redraw;
// nothing about placement is cached. When the view draws, imageRect works out the destination from
// the current bounds, image size and scaling mode, and drawRect clips to the bounds and hands that
// rectangle to the image, tinted or plain. An empty rectangle is the signal that there is nothing
// to draw.
ImageView::ImageView(Rect frame) : View(frame) { setAccessibilityElement(true); }

std::shared_ptr<ImageView> ImageView::imageViewWithImage(std::shared_ptr<Image> image) {
    auto view = std::make_shared<ImageView>();
    view->setImage(std::move(image));
    view->setFrameSize(view->intrinsicContentSize());
    return view;
}

void ImageView::setImage(std::shared_ptr<Image> image) {
    m_image = std::move(image);
    // The intrinsic size is the image's own size, so it changes here but not with the scaling mode
    // or the tint.
    invalidateIntrinsicContentSize();
    setNeedsDisplay(true);
}

void ImageView::setImageScaling(ImageScaling scaling) {
    m_scaling = scaling;
    setNeedsDisplay(true);
}

void ImageView::setContentTintColor(Color tint) {
    m_tint = std::move(tint);
    setNeedsDisplay(true);
}

Size ImageView::intrinsicContentSize() const {
    return m_image ? m_image->size() : Size{ViewNoIntrinsicMetric, ViewNoIntrinsicMetric};
}

Rect ImageView::imageRect() const {
    const Rect b = bounds();
    if (!m_image) return {};
    const Size image = m_image->size();
    if (!(image.width > 0 && image.height > 0)) return {};
    if (m_scaling == ImageScaling::AxesIndependently) return b;
    double scale = 1;
    // The larger scale at which both sides still fit: an image of 200 by 100 in a view of 100 by
    // 100 gives min(0.5, 1) = 0.5, drawn 100 by 50 at y 25.
    const double fit = std::min(b.size.width / image.width, b.size.height / image.height);
    if (m_scaling == ImageScaling::ProportionallyUpOrDown) scale = fit;
    // Capped at 1, so a small image keeps its natural size. The None mode matches neither test and
    // stays at 1.
    if (m_scaling == ImageScaling::ProportionallyDown) scale = std::min(fit, 1.0);
    const Size drawn{image.width * scale, image.height * scale};
    // The offsets go negative when the image is larger: 200 points wide in a view of 100 starts at
    // x -50.
    return {b.origin.x + (b.size.width - drawn.width) / 2, b.origin.y + (b.size.height - drawn.height) / 2,
            drawn.width, drawn.height};
}

void ImageView::drawRect(const Rect& /*dirtyRect*/) {
    const Rect r = imageRect();
    // imageRect is empty when there is no image, so m_image can be dereferenced below.
    if (r.isEmpty()) return;
    GraphicsContext* context = GraphicsContext::currentContext();
    if (!context) return;
    // An unscaled image larger than the view shows only its middle.
    context->saveGraphicsState();
    BezierPath::clipRect(bounds());
    // A set tint alone selects tinted drawing; the image's template flag is not consulted.
    if (m_tint) {
        m_image->drawTintedInRect(r, m_tint, 1, true);
    } else {
        m_image->drawInRect(r);
    }
    context->restoreGraphicsState();
}

}  // namespace ns
