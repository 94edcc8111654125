// SPDX-License-Identifier: Apache-2.0
// The tracking panel, its source-frame view and its progress bar (see the header).
#include "workspace/QXTrackingPreview.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <optional>

#include "appkit/NSBezierPath.h"
#include "appkit/NSBitmapImageRep.h"
#include "appkit/NSColor.h"
#include "appkit/NSFont.h"
#include "appkit/NSGraphicsContext.h"
#include "appkit/NSStringDrawing.h"
#include "effect/QXToolState.h"
#include "workspace/QXWorkspaceButton.h"

namespace {

// One pen node is six 32-bit floats: the anchor's x and y, then the in-handle's, then the
// out-handle's.
constexpr std::size_t QXPenNodeBytes = 24;

// The format must hold exactly one floating-point conversion. The text is appended after
// formatting, so a percent sign in it is left alone.
std::string format3(const char* format, double value, const std::string& text) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer + text;
}

}  // namespace

QXTrackingPreviewFrames QXTrackingPreviewLayout(ns::Size size) {
    const double w = size.width, h = size.height;
    const double inner = std::max(w - 16, 1.0);
    // A 300 × 200 panel gives a title from 8 to 200 and a button from 202 to 294, then the bar at
    // 28, the status at 43, the picture from 80 to 174 and the detail line at 178. Below a height
    // of 102 the detail line stays at 80 and the picture shrinks to 1, so no size turns negative.
    return {{8, 6, std::max(w - 108, 1.0), 18},
            {std::max(w - 98, 0.0), 2, 92, 24},
            {8, 28, inner, 10},
            {8, 43, inner, 32},
            {8, 80, inner, std::max(h - 106, 1.0)},
            {8, std::max(h - 22, 80.0), inner, 18}};
}

ns::Rect QXTrackingImageRect(const ns::Rect& bounds, double aspect) {
    // Written as a negation so that a NaN aspect is refused along with zero and negative ones.
    if (bounds.isEmpty() || !(aspect > 0) || !std::isfinite(aspect)) return ns::ZeroRect;
    // The largest rectangle of that aspect that fits. In 400 × 200, an aspect of 1.5 gives 300 ×
    // 200 with 50 free on either side, and an aspect of 4 gives 400 × 100.
    const double width = std::min(bounds.width(), aspect * bounds.height());
    const double height = width / aspect;
    return {bounds.midX() - width / 2, bounds.midY() - height / 2, width, height};
}

std::vector<ns::Point> QXTrackingOutlinePoints(const ns::Value& shape, const ns::Value& nodes, const ns::Rect& rect) {
    const std::optional<QXMaskParameters> p = QXMaskParametersFromData(shape);
    // The empty test also protects the division by the height below.
    if (!p || rect.isEmpty()) return {};
    // Mask-local points are scaled by the mask's size and turned in a frame where x is
    // stretched by the image's aspect, so that a rotation keeps right angles on screen.
    const double g = rect.width() / rect.height();
    const double c = std::cos(p->angle), s = std::sin(p->angle);
    // Takes a mask-local point, where the mask spans −0.5 to 0.5, to view coordinates. In a 200 ×
    // 100 image g is 2; the point (0.5, 0) of a mask 0.2 wide lies 20 from the centre unturned,
    // and turned by 90° it has a = 0.2 and lies 0.2 × 100 = 20 below it, so the length is kept.
    const auto map = [&](double u, double v) {
        const double a = g * u * p->width, b = v * p->height;
        return ns::Point{((a * c - b * s) / g + p->centerX) * rect.width() + rect.minX(),
                         (b * c + a * s + p->centerY) * rect.height() + rect.minY()};
    };
    std::vector<ns::Point> points;
    if (p->kind == QXMaskKindRectangle) {
        // The corners go round the edge in order, because drawShape joins the points as they come.
        for (const auto& [u, v] : {std::pair{-0.5, -0.5}, {0.5, -0.5}, {0.5, 0.5}, {-0.5, 0.5}}) {
            points.push_back(map(u, v));
        }
        return points;
    }
    if (p->kind == QXMaskKindPen) {
        // The division drops an incomplete node at the end, and data of another type counts as no
        // nodes.
        const std::size_t n = nodes.isData() ? nodes.bytes().size() / QXPenNodeBytes : 0;
        if (n < 3 || n > 32) return {};
        std::vector<std::array<float, 6>> node(n);
        std::memcpy(node.data(), nodes.bytes().data(), n * QXPenNodeBytes);
        // Points per curved side, chosen so that n · k stays within 256: 8 nodes get 24 each, 192
        // in all, and 32 nodes get 8 each, exactly 256.
        const std::size_t k = std::min<std::size_t>(256 / n, 24);
        for (std::size_t i = 0; i < n; ++i) {
            const std::array<float, 6>& a = node[i];
            // The modulo leads the last node back to the first, which closes the outline.
            const std::array<float, 6>& b = node[(i + 1) % n];
            // From a's anchor through a's out-handle and b's in-handle to b's anchor.
            const double p0x = a[0], p0y = a[1], c1x = a[4], c1y = a[5], c2x = b[2], c2y = b[3], p3x = b[0],
                         p3y = b[1];
            // With both handles on their anchors the curve is a straight line, for which the
            // starting anchor is enough.
            const bool straight = c1x == p0x && c1y == p0y && c2x == p3x && c2y == p3y;
            const std::size_t segments = straight ? 1 : k;
            for (std::size_t j = 0; j < segments && points.size() < 256; ++j) {
                // t stops short of 1, because the end anchor is the first point of the next side
                // and would otherwise appear twice.
                const double t = double(j) / double(segments), r = 1 - t;
                // The cubic Bézier weights, which sum to 1; at t = 0.5 they are 1/8, 3/8, 3/8 and
                // 1/8.
                const double w0 = r * r * r, w1 = 3 * r * r * t, w2 = 3 * r * t * t, w3 = t * t * t;
                points.push_back(map(w0 * p0x + w1 * c1x + w2 * c2x + w3 * p3x, w0 * p0y + w1 * c1y + w2 * c2y + w3 * p3y));
            }
        }
        return points;
    }
    // Every kind other than rectangle and pen is drawn as an ellipse: 80 points in steps of 4.5°,
    // filling the same unit box as the rectangle. The last point stops one step before the first,
    // and closing the path joins them.
    for (int k = 0; k < 80; ++k) {
        const double phi = k * std::numbers::pi / 40;
        points.push_back(map(0.5 * std::cos(phi), 0.5 * std::sin(phi)));
    }
    return points;
}

// --------------------------------------------------------------------- progress bar

QXTrackingProgressBar::QXTrackingProgressBar(ns::Rect frame) : ns::View(frame) {
    setAccessibilityElement(true);
    setAccessibilityRole("AXProgressIndicator");
}

void QXTrackingProgressBar::setDoubleValue(double value) {
    // NaN is caught first, since comparisons with it are false and clamp would pass it on to the
    // drawing.
    m_doubleValue = std::isnan(value) ? 0 : std::clamp(value, 0.0, 1.0);
    setNeedsDisplay(true);
}

void QXTrackingProgressBar::drawRect(const ns::Rect&) {
    const ns::Rect bar = ns::InsetRect(bounds(), 0, 2);
    if (bar.isEmpty()) return;
    // Half the height makes the ends semicircles: a frame 10 high leaves a bar of 6 and a radius
    // of 3.
    const double radius = bar.height() / 2;
    const ns::BezierPath track = ns::BezierPath::bezierPathWithRoundedRect(bar, radius, radius);
    ns::Color::labelColor().colorWithAlphaComponent(0.18).setFill();
    track.fill();
    if (m_doubleValue > 0) {
        ns::GraphicsContext::saveCurrentGraphicsState();
        // The filled part is a plain rectangle cut to the track's shape, so even a very small
        // value keeps within the rounded end.
        track.addClip();
        ns::Color::controlAccentColor().setFill();
        ns::BezierPath::fillRect({bar.minX(), bar.minY(), m_doubleValue * bar.width(), bar.height()});
        ns::GraphicsContext::restoreCurrentGraphicsState();
    }
}

// -------------------------------------------------------------------- preview image

QXTrackingPreviewImage::QXTrackingPreviewImage(ns::Rect frame) : ns::View(frame) {
    setClipsToBounds(true);
    setAccessibilityElement(true);
    setAccessibilityRole("AXImage");
    // Showing a nil frame sets the waiting label from the start.
    showFrame(ns::Value());
}

void QXTrackingPreviewImage::showFrame(const ns::Value& frame) {
    // The whole frame is kept because drawRect later reads its aspect, flip and shapes.
    m_frame = frame;
    m_image.reset();
    const ns::Value& rgba = frame["rgba"];
    const std::int64_t width = frame["width"].integerValue(), height = frame["height"].integerValue();
    // The size is checked before it is multiplied, so that no product can wrap.
    if (width > 0 && height > 0 && width <= 65536 && height <= 65536 && rgba.isData() &&
        rgba.bytes().size() == static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 4) {
        if (auto bitmap = ns::BitmapImageRep::create(static_cast<int>(width), static_cast<int>(height))) {
            const std::uint8_t* in = rgba.bytes().data();
            for (std::int64_t y = 0; y < height; ++y) {
                // The row start is computed from the bitmap's own stride, which may exceed width ×
                // 4.
                std::uint8_t* out = bitmap->mutableBitmapData() + static_cast<std::size_t>(y) * bitmap->bytesPerRow();
                const std::uint8_t* row = in + static_cast<std::size_t>(y * width * 4);
                std::memcpy(out, row, static_cast<std::size_t>(width) * 4);
                // The frame is shown opaque: alpha is not part of the picture.
                for (std::int64_t x = 0; x < width; ++x) out[x * 4 + 3] = 255;
            }
            m_image = ns::Image::imageWithBitmap(std::move(bitmap));
        }
    }
    // Tests the image and not the input, so a frame whose pixels were refused is announced as
    // waiting.
    if (m_image) {
        setAccessibilityLabel(format3("同步预览 · 源帧 %.3f 秒 · ", frame["time"].doubleValue(),
                                      frame.contains("sourceShape") ? "取样与覆盖区域" : "蒙版轮廓"));
    } else {
        setAccessibilityLabel("等待源帧");
    }
    setNeedsDisplay(true);
}

void QXTrackingPreviewImage::drawRect(const ns::Rect&) {
    const ns::Rect b = bounds();
    // Black covers the whole view and remains visible as the bars beside or above a picture of
    // another aspect.
    ns::Color::blackColor().setFill();
    ns::BezierPath::fillRect(b);
    if (!m_image || b.isEmpty()) return;
    const double given = m_frame["aspect"].doubleValue();
    const ns::Size size = m_image->size();
    // A missing, non-positive or non-finite aspect falls back to the image's own proportions.
    const double aspect = m_frame["aspect"].isNumber() && given > 0 && std::isfinite(given)
                              ? given
                              : size.width / size.height;
    const ns::Rect rect = QXTrackingImageRect(b, aspect);
    if (rect.isEmpty()) return;
    ns::GraphicsContext* context = ns::GraphicsContext::currentContext();
    ns::GraphicsContext::saveCurrentGraphicsState();
    // Keeps outlines that reach beyond the picture from being drawn over the bars.
    ns::BezierPath::clipRect(rect);
    if (context) context->setImageInterpolation(ns::ImageInterpolation::Default);
    if (m_frame["flip"].boolValue() && context) {
        // Mirrored about the rectangle's horizontal centre line.
        context->saveGraphicsState();
        // The three steps together send y to 2 · midY − y, so with midY at 100 a row at 30 moves
        // to 170. The state is restored before the outlines are drawn, so the flip mirrors the
        // picture alone.
        context->translate(0, rect.midY());
        context->scale(1, -1);
        context->translate(0, -rect.midY());
        m_image->drawInRect(rect, ns::ZeroRect, ns::CompositingOperation::SourceOver, 1, true);
        context->restoreGraphicsState();
    } else {
        m_image->drawInRect(rect, ns::ZeroRect, ns::CompositingOperation::SourceOver, 1, true);
    }
    drawShape(m_frame["shape"], m_frame["nodes"], rect, false);
    // The source goes on top of the covered shape. It is passed no nodes, so a source of the pen
    // kind yields no outline.
    drawShape(m_frame["sourceShape"], ns::Value(), rect, true);
    ns::GraphicsContext::restoreCurrentGraphicsState();
}

void QXTrackingPreviewImage::drawShape(const ns::Value& shape, const ns::Value& nodes, const ns::Rect& rect,
                                       bool source) const {
    const std::vector<ns::Point> points = QXTrackingOutlinePoints(shape, nodes, rect);
    if (points.empty()) return;
    ns::BezierPath path;
    path.appendBezierPathWithPoints(points.data(), points.size());
    path.closePath();
    // A wide black line goes under the coloured one and leaves an edge of 0.95 on either side, so
    // that the outline shows on bright pictures.
    path.setLineWidth(3.5);
    ns::Color::blackColor().setStroke();
    path.stroke();
    path.setLineWidth(1.6);
    if (source) {
        const double dash[] = {4, 3};
        // Set after the black pass, which therefore stays solid and shows through the gaps between
        // the cyan dashes.
        path.setLineDash(dash, 2, 0);
        ns::Color::systemCyanColor().setStroke();
    } else {
        ns::Color::systemYellowColor().setStroke();
    }
    path.stroke();
}

// ---------------------------------------------------------------------------- panel

std::shared_ptr<QXTrackingPreview> QXTrackingPreview::create(ns::ControlAction action) {
    // The subviews are made in build and not in the constructor; layout, applyUpdate and reset use
    // them unchecked, so a panel has to come from create.
    auto panel = std::make_shared<QXTrackingPreview>();
    panel->build(std::move(action));
    return panel;
}

void QXTrackingPreview::build(ns::ControlAction action) {
    setIdentifier("QXTrackingPreview");
    m_title = QXThemeLabel::labelWithString("跟踪预览");
    m_title->setFont(ns::Font::systemFontOfSize(12, ns::FontWeightSemibold));
    m_detail = QXThemeLabel::labelWithString("");
    m_detail->setFont(ns::Font::monospacedDigitSystemFontOfSize(10));
    m_status = QXThemeLabel::labelWithString("");
    m_status->setFont(ns::Font::systemFontOfSize(11));
    m_status->setMaximumNumberOfLines(2);
    m_status->setLineBreakMode(ns::LineBreakMode::WordWrapping);
    // The action is set once here. applyUpdate later changes the title alone, so the same action
    // runs for both stopping and returning.
    m_action = QXWorkspaceButton("停止跟踪", std::move(action));
    m_progress = std::make_shared<QXTrackingProgressBar>();
    m_progress->setAccessibilityLabel("跟踪进度");
    m_preview = std::make_shared<QXTrackingPreviewImage>();
    for (const std::shared_ptr<ns::View>& view : std::initializer_list<std::shared_ptr<ns::View>>{
             m_title, m_action, m_progress, m_status, m_preview, m_detail}) {
        addSubview(view);
    }
    // The panel starts hidden and applyUpdate does not show it; its owner has to.
    setHidden(true);
    setNeedsLayout(true);
}

void QXTrackingPreview::layout() {
    const QXTrackingPreviewFrames frames = QXTrackingPreviewLayout(bounds().size);
    m_title->setFrame(frames.title);
    m_action->setFrame(frames.action);
    m_progress->setFrame(frames.progress);
    m_status->setFrame(frames.status);
    m_preview->setFrame(frames.preview);
    m_detail->setFrame(frames.detail);
}

void QXTrackingPreview::setButtonTitle(std::string title) {
    // The label is set before the title is moved from.
    m_action->setAccessibilityLabel(title);
    m_action->setTitle(std::move(title));
}

void QXTrackingPreview::applyUpdate(const ns::Value& update) {
    // An update without a mask string keeps the mask already known.
    if (const ns::Value& mask = update["mask"]; mask.isString() && mask.string() != m_maskID) m_maskID = mask.string();
    const bool tracking = update["tracking"].boolValue();
    // There are three cases: a shape brings a new picture; tracking without a shape clears the
    // picture back to waiting; an update with neither leaves the last picture and title standing,
    // for example beside a closing message.
    if (update.contains("shape")) {
        const bool stamp = update.contains("sourceShape");
        m_title->setStringValue(stamp ? "图章跟踪预览" : "蒙版跟踪预览");
        m_preview->showFrame(update);
        m_detail->setStringValue(
            format3("%.3fs  ", update["time"].doubleValue(), stamp ? "青色取样 · 黄色覆盖" : "黄色轮廓"));
    } else if (tracking) {
        m_preview->showFrame(ns::Value());
        m_detail->setStringValue("");
        m_title->setStringValue("跟踪预览");
    }
    if (tracking) {
        const double total = update["total"].doubleValue();
        // A total of zero gives no progress instead of a division by zero; 30 of 120 gives 0.25.
        // Once tracking ends, the bar keeps its last value until reset.
        m_progress->setDoubleValue(total != 0 ? update["completed"].doubleValue() / total : 0);
        setButtonTitle("停止跟踪");
    } else {
        setButtonTitle("返回示波器");
    }
    m_running = tracking;
    const ns::Value& message = update["message"];
    const std::string text = message.isString() ? message.string() : std::string();
    m_status->setStringValue(text);
    // The tool tip carries the full message, since the label is limited to two lines. An update
    // without a message clears both.
    m_status->setToolTip(text);
}

void QXTrackingPreview::reset() {
    m_progress->setDoubleValue(0);
    m_preview->showFrame(ns::Value());
    // Cleared here because applyUpdate never empties the mask for want of a new one. The title,
    // detail, status and button texts are left as they are in the hidden panel.
    m_maskID.clear();
    m_running = false;
    setHidden(true);
}
