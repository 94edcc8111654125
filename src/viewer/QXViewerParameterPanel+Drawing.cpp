// SPDX-License-Identifier: Apache-2.0
// Drawing of the in-viewer parameter panel: the curve graph with its live histogram,
// the lens grid and handles (white on the image, with a dark shadow, no background),
// and the parameter card (theme background, soft buttons and sliders) with its HSL,
// spider and colour-wheel pages. Drawing space is y down; the caller's context is
// flipped.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "appkit/NSBezierPath.h"
#include "appkit/NSColor.h"
#include "appkit/NSFont.h"
#include "appkit/NSGraphicsContext.h"
#include "appkit/NSImage.h"
#include "appkit/NSShadow.h"
#include "appkit/NSWorkspace.h"
#include "effect/QXSpiderMesh.h"
#include "inspector/QXColorWheel.h"
#include "inspector/QXCurvePanel.h"
#include "inspector/QXFieldNumbers.h"
#include "inspector/QXTheme.h"
#include "plugin/QXViewerParameterBridge.h"
#include "viewer/QXViewerParameterPanel.h"

namespace {

// All drawing starts in draw(), which returns early without areas and otherwise takes one of two
// routes, chosen by this test on m_toolType. For "curve" and "lens" it puts graphics and shadowed
// labels straight on the image; for other tools it paints the card first, then its areas, then a
// hint line if the panel is open. On both routes areas pass through graphicKind: graphics go to
// drawGraphic, which picks a plot by kind, the rest become labels or controls. The functions are
// const and read the panel's members, with lengths scaled by m_scale. Clips, shadows and layers
// live in the shared graphics context, so each change is scoped by a Save.
bool overlayTool(const std::string& type) { return type == "curve" || type == "lens"; }

// The shadow stays in the current graphics context after this returns and affects everything drawn
// later, so callers open a Save first and let its end remove the shadow.
void setShadow(double alpha, double blur = 2) {
    ns::Shadow shadow;
    shadow.setShadowColor(ns::Color::colorWithWhite(0, alpha));
    shadow.setShadowBlurRadius(blur);
    shadow.set();
}

// Channels 1 to 3 match the red, green and blue blocks of the histogram. Any other value,
// including 0 for the combined curve, gives cyan, which is why the histogram picks its own colour
// for block 0.
ns::Color channelColor(std::int64_t channel) {
    switch (channel) {
    case 1:
        return ns::Color::systemRedColor();
    case 2:
        return ns::Color::systemGreenColor();
    case 3:
        return ns::Color::systemBlueColor();
    default:
        return ns::Color::systemCyanColor();
    }
}

// Pairs a save of the graphics state with its restore at the end of the scope, early returns
// included. It can't be copied, since a second destructor would restore a state too many.
// Instances must be named locals: an unnamed temporary would restore at once.
struct Save {
    Save() { ns::GraphicsContext::saveCurrentGraphicsState(); }
    ~Save() { ns::GraphicsContext::restoreCurrentGraphicsState(); }
    Save(const Save&) = delete;
    Save& operator=(const Save&) = delete;
};

}  // namespace

// The size is in unscaled units and is multiplied by m_scale here, while the rect must already be
// scaled. Text too long for the rect ends in an ellipsis.
void QXViewerParameterPanel::drawText(const std::string& text, const ns::Rect& rect, double size,
                                      const ns::Color& color, ns::TextAlignment alignment, bool shadow) const {
    ns::TextAttributes attributes;
    attributes.font = ns::Font::systemFontOfSize(size * m_scale, ns::FontWeightMedium);
    attributes.foregroundColor = color;
    attributes.paragraphStyle = ns::ParagraphStyle{alignment, ns::LineBreakMode::TruncatingTail, 0};
    if (shadow) attributes.shadow = ns::TextShadow{{0, 0}, 2, ns::Color::colorWithWhite(0, 0.95)};
    ns::DrawInRect(text, rect, attributes, 1);
}

// Centres one line vertically by measuring the font's line height and passing drawText a rect of
// that height. The font here must stay the same as in drawText, or the measured height no longer
// fits the text.
void QXViewerParameterPanel::drawLabel(const std::string& text, const ns::Rect& box, double size,
                                       const ns::Color& color, bool shadow) const {
    ns::TextAttributes attributes;
    attributes.font = ns::Font::systemFontOfSize(size * m_scale, ns::FontWeightMedium);
    // An empty string is measured as a space, so the line height comes from the font even when
    // there is nothing to draw.
    const double line = ns::SizeWithAttributes(text.empty() ? std::string_view(" ") : text, attributes).height;
    drawText(text, QXViewerCentredLineRect(box, line), size, color, ns::TextAlignment::Center, shadow);
}

void QXViewerParameterPanel::draw() const {
    if (m_areas.empty()) return;
    const Save save;
    // The clip set here holds for the rest of the call; inner Save scopes can only narrow it and
    // return to it.
    ns::BezierPath::clipRect(ns::IntersectionRect(drawingBounds(), {0, 0, m_size.width, m_size.height}));
    const double s = m_scale;
    if (overlayTool(m_toolType)) {
        const ns::Color text = ns::Color::whiteColor();
        const ns::Color accent = ns::Color::systemCyanColor();
        for (const QXViewerPanelArea& a : m_areas) {
            if (graphicKind(a.kind)) {
                drawGraphic(a);
                continue;
            }
            // Channel buttons are compared by index as well, so the chosen channel stays lit when
            // the pointer is elsewhere.
            const bool lit = m_hover == a.part || m_pressed == a.part || (a.kind == "channel" && a.index == m_channel);
            // Shadows are blurred over the clip: keep each to its own area.
            const Save area;
            // The negative inset grows the clip by 4 units on each side, which leaves room for the
            // 2-unit text shadow around the label.
            ns::BezierPath::clipRect(ns::InsetRect(a.rect, -4 * s, -4 * s));
            drawLabel(a.title, ns::InsetRect(a.rect, 5 * s, 0), 11, lit ? accent : text, true);
        }
        // Overlay tools end here, so they get neither a card background nor a hint.
        return;
    }
    // The parameter card.
    const ns::Color text = QXThemeColor("text");
    {
        const Save card;
        // With the system's reduced transparency setting on, the card is filled fully opaque
        // instead of at 66 percent.
        const bool opaque = ns::Workspace::shared().accessibilityDisplayShouldReduceTransparency();
        ns::BezierPath background = ns::BezierPath::bezierPathWithRoundedRect(m_panel, 9 * s, 9 * s);
        QXThemeColor("background").colorWithAlphaComponent(opaque ? 1 : 0.66).setFill();
        background.fill();
        text.colorWithAlphaComponent(0.32).setStroke();
        background.setLineWidth(s);
        background.stroke();
    }
    // Areas are painted in list order, so a later one covers an earlier one where they overlap.
    for (const QXViewerPanelArea& a : m_areas) {
        if (graphicKind(a.kind))
            drawGraphic(a);
        else
            drawCardArea(a);
    }
    if (!m_open) return;
    std::string hint = "拖动调节 · ↺ 还原";
    // The first match wins: hovering over or dragging the header beats the catalog, which beats
    // the graph pages. A graph page of a tool not named below keeps the default hint.
    if (m_hover == QXPanelPart::Header || m_movingPanel) {
        hint = "拖动标题移动 · 单击折叠";
    } else if (m_catalog) {
        hint = "选择当前工具的图层";
    } else if (m_graphMode && m_toolType == "grading") {
        hint = "拖动色轮 · 参数查看亮度";
    } else if (m_graphMode && m_toolType == "hsl") {
        hint = "拖动色点 · 参数精调";
    } else if (m_graphMode && m_toolType == "spider") {
        hint = "拖点联动 · 固定与还原选中点";
    }
    // The button's rect goes into the hint layout so that it can take the button into account; the
    // pointer is null when the panel has no such area.
    const QXViewerPanelArea* button = areaForPart(QXPanelPart::GraphMode);
    drawLabel(hint, QXViewerCardHintRect(m_panel, s, button ? &button->rect : nullptr), 9, text, false);
}

void QXViewerParameterPanel::drawCardArea(const QXViewerPanelArea& a) const {
    const double s = m_scale;
    const ns::Color text = QXThemeColor("text");
    const ns::Color accent = QXThemeColor("accent");
    const bool hovered = m_hover == a.part;
    const bool pressed = m_pressed == a.part;
    // A slider area without a descriptor skips this branch and is drawn as a plain button with its
    // title.
    if (a.kind == "slider" && a.descriptor) {
        const QXDescriptor* d = a.descriptor;
        const double v = valueForDescriptor(d);
        const double range = d->max - d->min;
        // Position of the value along the track, from 0 to 1. With a range of -100 to 100, a value
        // of 50 gives 150 / 200 = 0.75. An empty range gives 0 instead of dividing by zero, and
        // values outside the range stop at the ends.
        const double f = range > 0 ? std::clamp((v - d->min) / range, 0.0, 1.0) : 0;
        const ns::Rect& r = a.rect;
        const ns::Rect track = trackForArea(r);
        drawText(a.title, {r.minX(), r.minY(), r.width() - 68 * s, 18 * s}, 11, text, ns::TextAlignment::Left, false);
        // The right 68 units of the row are reserved for the value, and the title's rect ends
        // where they begin, so the two texts can't overlap.
        drawText(valueText(d, v), {r.maxX() - 68 * s, r.minY(), 68 * s, 18 * s}, 11,
                 hovered || pressed ? accent : text, ns::TextAlignment::Right, false);
        QXViewerSoftControl(true, false, false, ns::InsetRect(track, -2 * s, -3 * s), 5 * s);
        accent.setFill();
        // The filled part is at least 2 units wide, so a slider at its minimum still shows a trace
        // of accent colour.
        ns::BezierPath::bezierPathWithRoundedRect({track.origin, {std::max(2 * s, f * track.width()), track.height()}},
                                                  2 * s, 2 * s)
            .fill();
        // The tick marks the default value, using the same mapping as f: in a range of -100 to 100
        // a default of 0 lands at 0.5, the middle of the track.
        const double df = range > 0 ? std::clamp((d->defaultValue - d->min) / range, 0.0, 1.0) : 0;
        ns::BezierPath tick;
        tick.moveToPoint({track.minX() + df * track.width(), track.midY() - 5 * s});
        tick.lineToPoint({track.minX() + df * track.width(), track.midY() + 5 * s});
        tick.setLineWidth(0.7 * s);
        text.setStroke();
        tick.stroke();
        // The knob is drawn last so that it covers the fill and the tick. It is centred on the
        // value, so at either end half of its 12 units extends past the track.
        QXViewerSoftControl(false, hovered || pressed, pressed,
                          {track.minX() + f * track.width() - 6 * s, track.midY() - 6 * s, 12 * s, 12 * s}, 6 * s);
        return;
    }
    // Active means chosen in the panel's state: the shown channel, the HSL axis being edited, or
    // the module whose node is current. It looks the same as hovering.
    const bool active = (a.kind == "channel" && a.index == m_channel) || (a.kind == "hslAxis" && a.index == m_hslAxis) ||
                        (a.kind == "module" && a.nodeID == m_nodeID);
    const bool switchable = a.kind == "bool" || a.kind == "headerBool";
    // Switch values are numbers, so anything above 0.5 counts as on.
    const bool on = switchable && a.descriptor && valueForDescriptor(a.descriptor) > 0.5;
    QXViewerSoftControl(false, hovered || active || on, pressed, a.rect, 5 * s);
    std::string label = a.title;
    // A header switch with no title shows its state as a dot; one with a title shows only the
    // title, and its state appears through the highlight.
    if (a.kind == "headerBool" && label.empty()) {
        label = on ? "●" : "○";
    } else if ((a.kind == "bool" || a.kind == "choice") && a.descriptor) {
        label = a.title + "  " + valueText(a.descriptor, valueForDescriptor(a.descriptor)) +
                (a.kind == "choice" ? " ›" : "");
    }
    drawLabel(label, ns::InsetRect(a.rect, 5 * s, 0), a.kind == "open" ? 12 : 11, text, false);
}

// Picks the drawing by the area's kind; a kind not listed here draws nothing.
void QXViewerParameterPanel::drawGraphic(const QXViewerPanelArea& a) const {
    const double s = m_scale;
    const ns::Color accent = overlayTool(m_toolType) ? ns::Color::systemCyanColor() : QXThemeColor("accent");
    if (a.kind == "curvePlot") {
        drawCurvePlot(a.rect);
    } else if (a.kind == "hslPlot") {
        drawHSLPlot(a.rect);
    } else if (a.kind == "spiderPlot") {
        drawSpiderPlot(a.rect);
    } else if (a.kind == "wheel") {
        drawWheel(a);
    } else if (a.kind == "lensFrame") {
        const Save save;
        setShadow(0.9);
        ns::BezierPath grid;
        // Seven lines each way split the frame into eighths. The outer edges are left out.
        for (int i = 1; i < 8; ++i) {
            const double x = a.rect.minX() + a.rect.width() * i / 8;
            const double y = a.rect.minY() + a.rect.height() * i / 8;
            grid.moveToPoint({x, a.rect.minY()});
            grid.lineToPoint({x, a.rect.maxY()});
            grid.moveToPoint({a.rect.minX(), y});
            grid.lineToPoint({a.rect.maxX(), y});
        }
        grid.setLineWidth(0.6 * s);
        ns::Color::colorWithWhite(1, 0.3).setStroke();
        grid.stroke();
    } else if (a.kind == "lensCenter" || a.kind == "lensStrength") {
        const Save save;
        // Keeps the blurred shadow near the handle. The hover label below is drawn under the same
        // clip, reaching 50 units to each side and 30 units below the centre, so moving or
        // enlarging it may need a larger reach.
        ns::BezierPath::clipRect(QXViewerLensHandleReach(a.rect, s));
        setShadow(0.9);
        const double cx = a.rect.midX();
        const double cy = a.rect.midY();
        ns::BezierPath path;
        if (a.kind == "lensCenter") {
            path.moveToPoint({cx - 7 * s, cy});
            path.lineToPoint({cx + 7 * s, cy});
            path.moveToPoint({cx, cy - 7 * s});
            path.lineToPoint({cx, cy + 7 * s});
        } else {
            path.moveToPoint({cx - 7 * s, cy});
            path.lineToPoint({cx + 7 * s, cy});
            // Draws an arrowhead at each end of the bar. The barbs start 4 units back towards the
            // centre: for the tip at -7 they begin at -3, for the tip at 7 they begin at 3.
            for (const double tip : {-7.0, 7.0}) {
                const double back = tip < 0 ? 4 : -4;
                path.moveToPoint({cx + (tip + back) * s, cy - 4 * s});
                path.lineToPoint({cx + tip * s, cy});
                path.lineToPoint({cx + (tip + back) * s, cy + 4 * s});
            }
        }
        path.setLineWidth(1.4 * s);
        accent.setStroke();
        path.stroke();
        if (m_hover == a.part || m_pressed == a.part) {
            const std::string label = a.kind == "lensCenter"
                                          ? std::string("光学中心")
                                          : "畸变 " + qx::QXFieldNumberText("%.1f", graphicValue("lensStrength"));
            drawText(label, {cx - 50 * s, cy + 12 * s, 100 * s, 18 * s}, 10, ns::Color::whiteColor(),
                     ns::TextAlignment::Center, true);
        }
    }
}

void QXViewerParameterPanel::drawCurvePlot(const ns::Rect& r) const {
    const double s = m_scale;
    const Save save;
    ns::BezierPath::clipRect(r);
    // One shadow for the whole graph: drawn in a layer that casts it once.
    setShadow(0.9);
    // Must be matched by endTransparencyLayer at the end of the function, so don't add a return in
    // between.
    ns::GraphicsContext::currentContext()->beginTransparencyLayer();
    const ns::Color text = ns::Color::whiteColor();
    const double x = r.minX();
    const double y = r.minY();
    const double w = r.width();
    const double h = r.height();

    // The live histogram of the graded output: 1025 little-endian counts (luma, red,
    // green and blue blocks of 256, then the sample count).
    const ns::Value histogram = m_bridge ? m_bridge->canvasHistogramAtTime(m_time) : ns::Value();
    // The exact size is checked before the copy, which reads all 1025 counts. Missing or
    // differently sized data just leaves the histogram out; the rest of the graph is still drawn.
    if (histogram.isData() && histogram.bytes().size() == qx::kCurveHistogramBytes) {
        std::uint32_t counts[1025];
        std::memcpy(counts, histogram.bytes().data(), sizeof counts);
        if (counts[1024] != 0) {
            // Starting at 1 keeps the division below valid when all the counts looked at are zero.
            std::uint32_t peak = 1;
            for (int block = 0; block < 4; ++block) {
                // Channel 0 takes in all four blocks; another channel uses only its own, so its
                // histogram is scaled to its own peak and not to that of a hidden block.
                if (m_channel != 0 && block != m_channel) continue;
                for (int k = 0; k < 256; ++k) peak = std::max(peak, counts[block * 256 + k]);
            }
            // Goes from blue to luma, so the faint luma area is painted last, over the colours.
            for (int block = 3; block >= 0; --block) {
                if (m_channel != 0 && block != m_channel) continue;
                ns::BezierPath area;
                area.moveToPoint({x, y + h});
                // The square root lifts small counts so they remain visible. A bin at the peak
                // reaches 86 percent of the height; one with a quarter of the peak reaches half of
                // that, 43 percent.
                for (int k = 0; k < 256; ++k)
                    area.lineToPoint(
                        {x + k / 255.0 * w, y + h - 0.86 * h * std::sqrt(double(counts[block * 256 + k]) / peak)});
                area.lineToPoint({x + w, y + h});
                area.closePath();
                (block == 0 ? text.colorWithAlphaComponent(0.08) : channelColor(block).colorWithAlphaComponent(0.2))
                    .setFill();
                area.fill();
            }
        }
    }
    ns::BezierPath grid;
    for (int i = 1; i < 4; ++i) {
        grid.moveToPoint({x + w * i / 4, y});
        grid.lineToPoint({x + w * i / 4, y + h});
        grid.moveToPoint({x, y + h * i / 4});
        grid.lineToPoint({x + w, y + h * i / 4});
    }
    grid.setLineWidth(0.5 * s);
    text.colorWithAlphaComponent(0.16).setStroke();
    grid.stroke();
    ns::BezierPath diagonal;
    // The straight line from bottom left to top right is where output equals input, a reference
    // for judging the curve.
    diagonal.moveToPoint({x, y + h});
    diagonal.lineToPoint({x + w, y});
    text.colorWithAlphaComponent(0.2).setStroke();
    diagonal.stroke();

    const std::vector<CurvePoint> points = curvePoints();
    std::vector<qx::QXCurvePoint> knots;
    // The knots carry the parameter keys along with the positions, in the form the sampling
    // function takes.
    for (const CurvePoint& p : points) knots.push_back({p.xKey, p.yKey, p.x, p.y});
    const auto samples = qx::QXCurveDisplaySamples(knots);
    ns::BezierPath curve;
    for (int i = 0; i < qx::kCurveSamples; ++i) {
        // Dividing by one less than the sample count puts the last sample exactly on the right
        // edge. Samples are clamped to 0 to 1, and y is inverted because the drawing space runs
        // downwards.
        const ns::Point p{x + double(i) / (qx::kCurveSamples - 1) * w, y + (1 - std::clamp(samples[i], 0.0, 1.0)) * h};
        if (i == 0)
            curve.moveToPoint(p);
        else
            curve.lineToPoint(p);
    }
    const ns::Color ink = channelColor(m_channel);
    curve.setLineWidth(1.8 * s);
    ink.setStroke();
    curve.stroke();
    for (const CurvePoint& p : points) {
        const ns::Point at{x + p.x * w, y + (1 - p.y) * h};
        ns::BezierPath dot = ns::BezierPath::bezierPathWithOvalInRect({at.x - 4 * s, at.y - 4 * s, 8 * s, 8 * s});
        ink.setFill();
        dot.fill();
        // Selection is matched by the point's x parameter key, not by its position, so it holds
        // while the point is dragged.
        const bool selected = p.xKey == m_selectedX;
        dot.setLineWidth(selected ? 2 * s : s);
        (selected ? ns::Color::whiteColor() : text).setStroke();
        dot.stroke();
    }
    ns::GraphicsContext::currentContext()->endTransparencyLayer();
}

void QXViewerParameterPanel::drawHSLPlot(const ns::Rect& r) const {
    const double s = m_scale;
    const ns::Color text = QXThemeColor("text");
    const ns::Color accent = QXThemeColor("accent");
    {
        const Save save;
        ns::BezierPath::clipRect(r);
        ns::BezierPath centre;
        centre.moveToPoint({r.minX(), r.midY()});
        centre.lineToPoint({r.maxX(), r.midY()});
        text.colorWithAlphaComponent(0.18).setStroke();
        centre.stroke();
        ns::Point points[8];
        double values[8];
        for (int i = 0; i < 8; ++i) {
            // The key joins axis and colour band, for example "hsl1_3" for band 3 on axis 1.
            // Changing m_hslAxis therefore switches all eight points at once.
            values[i] = graphicValue("hsl" + std::to_string(m_hslAxis) + "_" + std::to_string(i));
            // Each point sits in the middle of its eighth of the width, the first at 1/16. Zero
            // lies on the centre line, 100 reaches the top edge and -100 the bottom edge.
            points[i] = {r.minX() + r.width() * (i + 0.5) / 8, r.midY() - values[i] / 200 * r.height()};
        }
        ns::BezierPath line;
        line.appendBezierPathWithPoints(points, 8);
        line.setLineWidth(1.5 * s);
        accent.setStroke();
        line.stroke();
        for (int i = 0; i < 8; ++i) {
            ns::Color::colorWithHue(i / 8.0, 0.7, 0.95, 0.9).setFill();
            ns::BezierPath::bezierPathWithOvalInRect({points[i].x - 5 * s, points[i].y - 5 * s, 10 * s, 10 * s}).fill();
            // The number goes below its dot, but its rect is held inside the plot's bottom edge,
            // as the clip would cut it off for low values.
            drawText(qx::QXFieldNumberText("%.0f", values[i]), {points[i].x - 15 * s, std::min(r.maxY() - 15 * s, points[i].y + 7 * s), 30 * s, 15 * s}, 8,
                     text, ns::TextAlignment::Center, false);
        }
    }
    // Drawn after the Save scope has ended, because this row lies below the plot and the clip
    // would hide it.
    drawText("红    橙    黄    绿    青    蓝    紫    洋红", {r.minX(), r.maxY() + 3 * s, r.width(), 15 * s}, 9, text,
             ns::TextAlignment::Center, false);
}

void QXViewerParameterPanel::drawSpiderPlot(const ns::Rect& r) const {
    const double s = m_scale;
    const ns::Color text = QXThemeColor("text");
    const ns::Color accent = QXThemeColor("accent");
    const qx::SpiderMesh mesh = QXSpiderMesh(spiderData());
    const ns::Point c{r.midX(), r.midY()};
    // Paints the hue disc as 64 slices of 5.625 degrees each. The radius comes from the width
    // alone, so the disc fits only a square rect.
    for (int j = 0; j < 64; ++j) {
        ns::BezierPath wedge;
        wedge.moveToPoint(c);
        wedge.appendBezierPathWithArcWithCenter(c, r.width() / 2, j * 360.0 / 64, (j + 1) * 360.0 / 64);
        wedge.closePath();
        ns::Color::colorWithHue(j / 64.0, 0.8, 0.8, 0.24).setFill();
        wedge.fill();
    }
    // Mesh coordinates are fractions of the plot rect with y running down, so they scale without
    // inversion.
    const auto at = [&](int k) { return ns::Point{r.minX() + mesh.x[k] * r.width(), r.minY() + mesh.y[k] * r.height()}; };
    const int hues = mesh.hues;
    const int rings = mesh.rings;
    ns::BezierPath lines;
    for (int ring = 0; ring < rings; ++ring) {
        // Runs one step past the last hue, and the modulo brings it back to hue 0, which closes
        // the ring. Vertices are stored hue by hue: with 3 rings, hue 2 on ring 1 has index 7.
        for (int hue = 0; hue <= hues; ++hue) {
            const ns::Point p = at((hue % hues) * rings + ring);
            if (hue == 0)
                lines.moveToPoint(p);
            else
                lines.lineToPoint(p);
        }
    }
    // Spokes run from the centre vertex outwards through the rings of one hue.
    for (int hue = 0; hue < hues; ++hue) {
        lines.moveToPoint(at(mesh.centre()));
        for (int ring = 0; ring < rings; ++ring) lines.lineToPoint(at(hue * rings + ring));
    }
    lines.setLineWidth(0.6 * s);
    text.colorWithAlphaComponent(0.5).setStroke();
    lines.stroke();
    // The centre vertex has the last index, hence the inclusive bound. Dots are drawn after the
    // lines so that they stay on top.
    for (int k = 0; k <= mesh.centre(); ++k) {
        const ns::Point p = at(k);
        const bool selected = k == m_selectedSpider;
        const double radius = selected ? 4 * s : 2 * s;
        (selected ? accent : text).setFill();
        ns::BezierPath::bezierPathWithOvalInRect({p.x - radius, p.y - radius, 2 * radius, 2 * radius}).fill();
        // A pinned vertex gets a small black square over its dot, so pinned and selected can be
        // seen together.
        if (mesh.pins[k]) {
            ns::Color::blackColor().setFill();
            ns::BezierPath::fillRect({p.x - s, p.y - s, 2 * s, 2 * s});
        }
    }
}

void QXViewerParameterPanel::drawWheel(const QXViewerPanelArea& a) const {
    const double s = m_scale;
    const ns::Rect& r = a.rect;
    const double m = r.width();
    // The title is placed above the area's rect, so the layout must leave about 19 units free
    // there.
    drawText(a.title, {r.minX(), r.minY() - 19 * s, m, 17 * s}, 10, QXThemeColor("text"), ns::TextAlignment::Center,
             false);
    qx::QXWheelImage()->drawInRect(r, ns::ZeroRect, ns::CompositingOperation::SourceOver, 0.8, true);
    const std::string i = std::to_string(a.index);
    const double angle = graphicValue("grade" + i + "_0") * std::numbers::pi / 180;
    const double amount = graphicValue("grade" + i + "_1");
    // Turns angle and amount into a point: amount is a percentage of the radius, so 100 lies on
    // the rim. The sine is subtracted because y runs down, which makes angles grow
    // counterclockwise on screen. At 90 degrees and amount 50 the marker sits a quarter of the
    // width straight above the centre.
    const ns::Point c{r.midX() + std::cos(angle) * m / 2 * amount / 100, r.midY() - std::sin(angle) * m / 2 * amount / 100};
    ns::BezierPath marker = ns::BezierPath::bezierPathWithOvalInRect({c.x - 5 * s, c.y - 5 * s, 10 * s, 10 * s});
    // The same circle is stroked twice, wide in black and then narrow in white. About 0.8 units of
    // black remain on either side, so the marker shows on both light and dark colours.
    marker.setLineWidth(3 * s);
    ns::Color::blackColor().setStroke();
    marker.stroke();
    marker.setLineWidth(1.4 * s);
    ns::Color::whiteColor().setStroke();
    marker.stroke();
}

// Uses the same draw() as the screen, so the bitmap shows the current hover, press and selection
// state too. Layout and clip still come from m_size and m_scale; the size given here doesn't lay
// the panel out again.
std::shared_ptr<ns::BitmapImageRep> QXViewerParameterPanel::drawIntoBitmap(ns::Size size, double backingScale) const {
    return QXViewerDrawIntoBitmap(size, backingScale, [this] { draw(); });
}
