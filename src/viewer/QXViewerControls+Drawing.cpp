// SPDX-License-Identifier: Apache-2.0
// Drawing of the in-viewer tool rail: the panels below it, the soft buttons, the
// three icons the rail draws itself (pincushion grid, clone stamp, level) and the
// tooltip of the hovered icon button. Everything is drawn in drawing space (y down)
// into the current graphics context, which the caller has flipped.
#include <algorithm>
#include <cmath>

#include "appkit/NSBezierPath.h"
#include "appkit/NSColor.h"
#include "appkit/NSFont.h"
#include "appkit/NSGraphicsContext.h"
#include "appkit/NSImage.h"
#include "appkit/NSStringDrawing.h"
#include "inspector/QXTheme.h"
#include "viewer/QXViewerControls.h"
#include "viewer/QXViewerParameterPanel.h"

namespace {

// The grid icon of the lens tool: three horizontal and three vertical lines bowed
// outward like a pincushion-distorted grid.
void drawPincushionGrid(const ns::Rect& square) {
    const ns::Rect r = ns::InsetRect(square, 1, 1);
    const double side = r.width();
    const ns::Point c{r.midX(), r.midY()};
    ns::BezierPath path;
    for (int n = -1; n <= 1; ++n) {
        for (int vertical = 0; vertical < 2; ++vertical) {
            for (int k = 0; k <= 12; ++k) {
                const double t = -1 + k / 6.0;
                const double f = side * (0.34 + 0.075 * (double(n * n) + t * t));
                const ns::Point p = vertical ? ns::Point{c.x + f * n, c.y + f * t} : ns::Point{c.x + f * t, c.y + f * n};
                if (k == 0)
                    path.moveToPoint(p);
                else
                    path.lineToPoint(p);
            }
        }
    }
    path.setLineWidth(std::max(0.067 * side, 0.75));
    path.stroke();
}

void drawCloneStamp(const ns::Rect& square) {
    const double f = square.width();
    const auto at = [&](double x, double y) { return ns::Point{square.minX() + x * f, square.minY() + y * f}; };
    ns::BezierPath::bezierPathWithRoundedRect({at(0.31, 0.05), {0.38 * f, 0.43 * f}}, 0.16 * f, 0.16 * f).fill();
    const ns::Point body[] = {at(0.39, 0.31), at(0.61, 0.31), at(0.72, 0.55), at(0.88, 0.55),
                              at(0.91, 0.78), at(0.09, 0.78), at(0.12, 0.55), at(0.28, 0.55)};
    ns::BezierPath polygon;
    polygon.appendBezierPathWithPoints(body, std::size(body));
    polygon.closePath();
    polygon.fill();
    ns::BezierPath::bezierPathWithRoundedRect({at(0.1, 0.86), {0.8 * f, 0.09 * f}}, 0.045 * f, 0.045 * f).fill();
}

void drawLevel(const ns::Rect& square) {
    const double f = square.width();
    const auto at = [&](double x, double y) { return ns::Point{square.minX() + x * f, square.minY() + y * f}; };
    ns::BezierPath path;
    path.moveToPoint(at(0.12, 0.75));
    path.lineToPoint(at(0.88, 0.75));
    path.moveToPoint(at(0.19, 0.56));
    path.lineToPoint(at(0.81, 0.22));
    path.setLineWidth(std::max(0.085 * f, 1.0));
    path.setLineCapStyle(ns::LineCapStyle::Round);
    path.stroke();
}

ns::TextShadow railShadow() { return {{0, -1}, 2, ns::Color::colorWithWhite(0, 0.95)}; }

}  // namespace

// The soft control's glows and drop shadows are blurred over the whole clip; clipped
// to the control's neighbourhood (wider than their reach) they cost a button's area,
// not the viewport's.
void QXViewerSoftControl(bool selected, bool primary, bool pressed, const ns::Rect& rect, double radius) {
    ns::GraphicsContext::saveCurrentGraphicsState();
    ns::BezierPath::clipRect(ns::InsetRect(rect, -12, -12));
    QXDrawSoftControl(selected, primary, pressed, rect, radius);
    ns::GraphicsContext::restoreCurrentGraphicsState();
}

bool QXViewerControls::buttonActive(const QXViewerRailArea& a) const {
    if (a.kind == "tool") {
        if (a.toolType == "skin" && skinPreviewEnabled()) return true;
        if (a.toolType == "cloneStamp" && m_stampArmed) return true;
        if (a.toolType == "level" && m_levelMode != 0) return true;
        if (m_levelMode == 0 && panelOfType(a.toolType)) return true;
        return false;
    }
    if (a.kind == "levelOption") return a.index == m_levelMode || (a.index == 4 && m_levelMeasureOnly);
    return false;
}

void QXViewerControls::drawButton(const QXViewerRailArea& a) const {
    const double u = m_scale;
    const bool active = buttonActive(a);
    const bool highlighted = m_hover == a.part || active;
    QXViewerSoftControl(false, highlighted, m_pressed == a.part, a.rect, 4 * u);
    const ns::Color ink = highlighted ? ns::Color::systemCyanColor() : ns::Color::whiteColor();
    if (!a.symbol.empty()) {
        const double side = std::min(17 * u, 0.7 * a.rect.height());
        const ns::Rect square{a.rect.midX() - side / 2, a.rect.midY() - side / 2, side, side};
        ns::GraphicsContext::saveCurrentGraphicsState();
        ink.setFill();
        ink.setStroke();
        if (a.symbol == "pincushion-grid") {
            drawPincushionGrid(square);
        } else if (a.symbol == "clone-stamp") {
            drawCloneStamp(square);
        } else if (a.symbol == "level") {
            drawLevel(square);
        } else if (const auto image = ns::Image::imageWithSystemSymbolName(a.symbol, a.title)) {
            image->drawTintedInRect(square, ink, 1, true);
        }
        ns::GraphicsContext::restoreCurrentGraphicsState();
        return;
    }
    const double font = std::min(11 * u, 0.44 * a.rect.height());
    ns::TextAttributes attributes;
    attributes.font = ns::Font::systemFontOfSize(font, highlighted ? ns::FontWeightBold : ns::FontWeightMedium);
    // A title on the lit plate: the cyan of the icons reads only about 3.2 : 1 on it,
    // a pale cyan well over 4.5 : 1.
    attributes.foregroundColor = highlighted ? ns::Color::colorWithSRGBRed(0.62, 0.91, 1.0) : ink;
    attributes.paragraphStyle = ns::ParagraphStyle{ns::TextAlignment::Center, ns::LineBreakMode::TruncatingTail, 0};
    attributes.shadow = railShadow();
    // The shadow is blurred over the clip: keep it to the button's neighbourhood, not
    // the whole viewport.
    ns::GraphicsContext::saveCurrentGraphicsState();
    ns::BezierPath::clipRect(ns::InsetRect(a.rect, -4 * u, -4 * u));
    ns::DrawInRect(a.title, ns::InsetRect(a.rect, 1, std::max((a.rect.height() - font - 3) / 2, 1.0)), attributes, 1);
    ns::GraphicsContext::restoreCurrentGraphicsState();
    if (active) {
        ns::GraphicsContext::saveCurrentGraphicsState();
        ns::Color::systemCyanColor().setStroke();
        ns::BezierPath tick;
        tick.moveToPoint({a.rect.minX(), a.rect.midY() - 3 * u});
        tick.lineToPoint({a.rect.minX(), a.rect.midY() + 3 * u});
        tick.setLineWidth(2 * u);
        tick.stroke();
        ns::GraphicsContext::restoreCurrentGraphicsState();
    }
}

void QXViewerControls::draw() const {
    if (m_areas.empty()) return;
    // Panels clip themselves (a lens handle at the image's edge is drawn whole).
    if (m_levelMode == 0) {
        for (const auto& panel : m_panels) panel->draw();
    }
    ns::GraphicsContext::saveCurrentGraphicsState();
    ns::BezierPath::clipRect(m_viewport);
    for (const QXViewerRailArea& a : m_areas) drawButton(a);
    const double u = m_scale;
    for (const QXViewerRailArea& a : m_areas) {
        if (a.part != m_hover || a.symbol.empty()) continue;
        const ns::Rect box = tooltipRect();
        QXViewerSoftControl(false, false, false, box, 4 * u);
        ns::TextAttributes attributes;
        attributes.font = ns::Font::systemFontOfSize(10 * u);
        attributes.foregroundColor = ns::Color::whiteColor();
        attributes.paragraphStyle = ns::ParagraphStyle{ns::TextAlignment::Center, ns::LineBreakMode::TruncatingTail, 0};
        ns::DrawInRect(a.title, ns::InsetRect(box, 5 * u, 5 * u), attributes, 1);
    }
    ns::GraphicsContext::restoreCurrentGraphicsState();
}

std::shared_ptr<ns::BitmapImageRep> QXViewerControls::drawIntoBitmap(ns::Size size, double backingScale) const {
    return QXViewerDrawIntoBitmap(size, backingScale, [this] { draw(); });
}
