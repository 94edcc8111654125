// SPDX-License-Identifier: Apache-2.0
// The curve editor: slots and points, the display curve, layout, drawing (histogram,
// grid, curve, points, labels) and editing.
#include "inspector/QXCurvePanel.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "appkit/NSApplication.h"
#include "appkit/NSBezierPath.h"
#include "appkit/NSGraphicsContext.h"
#include "appkit/NSStringDrawing.h"
#include "appkit/NSWindow.h"
#include "inspector/QXEditorEvents.h"
#include "inspector/QXTheme.h"
#include "inspector/QXGraphicWriter.h"

namespace qx {

namespace {

constexpr const char* kChannelLabels[4] = {"RGB", "红", "绿", "蓝"};
constexpr const char* kFixedCaptions[4] = {"主控", "红色", "绿色", "蓝色"};

// A key that is absent gives `missing` as it stands; only a stored value goes through
// QXGraphicShownValue. That lets callers pass -1, a free slot's x, as the fallback.
double shownValue(const QXGraphicValues& values, const std::string& key, double missing) {
    const auto it = values.find(key);
    return it == values.end() ? missing : QXGraphicShownValue(key, it->second);
}

// The 1025 counts of a histogram that is exactly 4100 bytes with a valid count.
std::optional<std::array<std::uint32_t, 1025>> counts(const std::optional<ns::Bytes>& data) {
    // The size must match exactly before the copy below, which always reads all 4100 bytes (1025 ×
    // 4).
    if (!data || data->size() != kCurveHistogramBytes) return std::nullopt;
    std::array<std::uint32_t, 1025> c{};
    std::memcpy(c.data(), data->data(), kCurveHistogramBytes);
    // The last count is the number of valid samples, which setHistogram reads out. Zero means
    // there is nothing to plot, so callers get the same empty result as for absent data.
    if (c[1024] == 0) return std::nullopt;
    return c;
}

}  // namespace

// The order of the list matters: mouseDown fills the first free slot, so the fixed slots are used
// up before the extra ones, and points with equal x keep this order. Master has 8 slots, each
// colour 6. A channel outside 0..3 has none.
std::vector<QXCurveSlot> QXCurveSlots(std::int64_t channel) {
    std::vector<QXCurveSlot> slots;
    if (channel < 0 || channel > 3) return slots;
    const std::string c = std::to_string(channel);
    if (channel == 0) {
        for (int i = 0; i < 4; ++i) slots.push_back({"masterX" + std::to_string(i), "curveY" + std::to_string(i)});
    } else {
        for (std::int64_t i = 0; i < 2; ++i)
            slots.push_back({"channel" + std::to_string(channel - 1) + "X" + std::to_string(i),
                             "curveY" + std::to_string(i + 2 * channel + 2)});
    }
    for (int i = 0; i < 4; ++i)
        slots.push_back({"curve" + c + "ExtraX" + std::to_string(i), "curve" + c + "Extra" + std::to_string(i)});
    return slots;
}

std::vector<QXCurvePoint> QXCurveActivePoints(const QXGraphicValues& values, std::int64_t channel) {
    std::vector<QXCurvePoint> points;
    for (const QXCurveSlot& slot : QXCurveSlots(channel)) {
        // An absent x reads as -1 and so counts as a free slot, just like a stored negative one.
        const double x = shownValue(values, slot.xKey, -1);
        if (x < 0) continue;
        const double offset = shownValue(values, slot.yKey, 0);
        // The offset is in percent from the diagonal: x 0.25 with offset 30 gives y 0.55. An
        // absent offset leaves the point on the diagonal.
        points.push_back({slot.xKey, slot.yKey, x, std::clamp(x + offset * 0.01, 0.0, 1.0)});
    }
    std::stable_sort(points.begin(), points.end(),
                     [](const QXCurvePoint& a, const QXCurvePoint& b) { return a.x < b.x; });
    return points;
}

// The floor of 50 keeps both sides positive in a tiny panel, so QXCurveDragAt never divides by
// zero. In the fixed layout the plot is a square with room kept below for the scale and caption:
// 300 × 200 gives side min(284, 158) = 158 at x 71, and y 8, because the centred value 4 is under
// the minimum.
ns::Rect QXCurvePlotRect(ns::Size size, bool fixed) {
    if (!fixed) return {16, 37, std::max(size.width - 32, 50.0), std::max(size.height - 76, 50.0)};
    const double side = std::max(std::min(size.width - 16, size.height - 42), 50.0);
    return {(size.width - side) / 2, std::max((size.height - side - 34) / 2, 8.0), side, side};
}

// The end knots (0, 0) and (1, 1) are added here, so even an empty list has one segment and draws
// the diagonal. The points must arrive sorted by x, as QXCurveActivePoints returns them.
std::array<double, kCurveSamples> QXCurveDisplaySamples(const std::vector<QXCurvePoint>& points) {
    std::vector<double> x{0}, y{0};
    for (const QXCurvePoint& p : points) {
        x.push_back(p.x);
        y.push_back(p.y);
    }
    x.push_back(1);
    y.push_back(1);
    const std::size_t n = x.size();
    // Knots must increase strictly: points sharing an x are spread 0.0001 apart, and a point at x
    // 0 moves to 0.0001.
    for (std::size_t k = 1; k < n; ++k) x[k] = std::max(x[k], x[k - 1] + 0.0001);
    // A point at x 1 would have pushed the end knot to 1.0001. Putting it back can leave a last
    // gap of zero, which is why the gaps below are floored at 0.0001 before dividing.
    x[n - 1] = 1;

    std::vector<double> d(n - 1), t(n);
    for (std::size_t k = 0; k + 1 < n; ++k) d[k] = (y[k + 1] - y[k]) / std::max(x[k + 1] - x[k], 0.0001);
    t[0] = d[0];
    t[n - 1] = d[n - 2];
    // An inner tangent is the mean of the two neighbouring slopes, or zero where they differ in
    // sign or one is flat, so a peak or dip stays at its point instead of overshooting.
    for (std::size_t k = 1; k + 1 < n; ++k) t[k] = d[k - 1] * d[k] > 0 ? (d[k - 1] + d[k]) / 2 : 0;
    // Fritsch-Carlson: flat segments get flat tangents; tangents whose ratio to the
    // secant leaves the circle of radius 3 are pulled back onto it (monotone).
    for (std::size_t k = 0; k + 1 < n; ++k) {
        // This also keeps the divisions by d[k] below away from zero.
        if (std::fabs(d[k]) < 0.00001) {
            t[k] = t[k + 1] = 0;
            continue;
        }
        const double a = t[k] / d[k];
        const double b = t[k + 1] / d[k];
        const double r = std::hypot(a, b);
        if (r > 3) {
            // With ratios 3 and 4, r is 5 and the tangents become 1.8 and 2.4 times the slope,
            // back on radius 3. Tangents only shrink here, so a segment handled earlier stays
            // within its limit when its shared tangent changes.
            t[k] = 3 * t[k] / r;
            t[k + 1] = 3 * t[k + 1] / r;
        }
    }

    std::array<double, kCurveSamples> samples{};
    for (int i = 0; i < kCurveSamples; ++i) {
        // Dividing by 256 with 257 samples makes the first u exactly 0 and the last exactly 1.
        // drawRect uses the same step to place them.
        const double u = i / 256.0;
        std::size_t k = 0;
        while (k < n - 2 && !(u <= x[k + 1])) ++k;
        const double h = std::max(x[k + 1] - x[k], 0.0001);
        // s is the position within the segment, 0..1. The tangents are slopes per unit of x, so
        // the cubic below multiplies them by h.
        const double s = std::clamp((u - x[k]) / h, 0.0, 1.0);
        const double s2 = s * s, s3 = s2 * s;
        const double v = (2 * s3 - 3 * s2 + 1) * y[k] + (s3 - 2 * s2 + s) * h * t[k] + (-2 * s3 + 3 * s2) * y[k + 1] +
                         (s3 - s2) * h * t[k + 1];
        samples[std::size_t(i)] = std::clamp(v, 0.0, 1.0);
    }
    return samples;
}

QXCurveDragValue QXCurveDragAt(ns::Point position, const ns::Rect& plot, const std::vector<QXCurvePoint>& points,
                               const std::string& xKey) {
    // View y grows downwards, so it is inverted: the top of the plot is 1, the bottom 0. A pointer
    // outside the plot is held at the edge.
    const double yv = std::clamp(1 - (position.y - plot.origin.y) / plot.size.height, 0.0, 1.0);
    double xv = std::clamp((position.x - plot.origin.x) / plot.size.width, 0.001, 0.999);
    for (const QXCurvePoint& p : points) {
        // The dragged slot is skipped, as otherwise the point would be pushed away from its own
        // previous position. With another point at 0.5, a drag to 0.4995 lands on 0.499 and one to
        // 0.5004 on 0.501.
        if (p.xKey == xKey || !(std::fabs(p.x - xv) < 0.001)) continue;
        xv = xv < p.x ? p.x - 0.001 : p.x + 0.001;
    }
    xv = std::clamp(xv, 0.001, 0.999);
    // The offset is taken from the adjusted x, so the point's height still follows the pointer
    // when x was clamped or pushed aside.
    return {xv, (yv - xv) * 100};
}

QXCurvePanel::QXCurvePanel(ns::Rect frame) : QXFlippedView(frame) {
    m_channels = ns::SegmentedControl::segmentedControlWithLabels(
        {kChannelLabels[0], kChannelLabels[1], kChannelLabels[2], kChannelLabels[3]},
        ns::SegmentSwitchTracking::SelectOne, [this](ns::Control&) { channelChanged(); });
    m_channels->setControlSize(ns::ControlSize::Small);
    m_channels->setSelectedSegment(0);
    addSubview(m_channels);
    m_histogramToggle = ns::Button::checkboxWithTitle("直方图", [this](ns::Control&) { histogramToggled(); });
    m_histogramToggle->setFont(ns::Font::systemFontOfSize(10));
    m_histogramToggle->setState(ns::ControlStateValueOn);
    m_histogramToggle->setAccessibilityLabel("显示曲线直方图叠层");
    m_histogramToggle->setToolTip("亮度与 RGB，256 档、320×180 采样。来自当前效果的输出，曲线调整后随画面刷新。");
    addSubview(m_histogramToggle);
    setNeedsLayout(true);
    setAccessibilityLabel("曲线点编辑器");
    setToolTip("点击添加点；拖动调整；双击、右键或按住 Option 点击已有点可删除");
}

// Replaces the panel's copy without telling the delegate. The drag keys are kept, so a drag under
// way goes on with the new values.
void QXCurvePanel::setValues(const QXGraphicValues& values) {
    m_values = values;
    setNeedsDisplay(true);
}

// An unchanged histogram returns early and causes no redraw. Data that counts() rejects is still
// stored, but is announced and drawn as waiting for a picture.
void QXCurvePanel::setHistogram(std::optional<ns::Bytes> histogram) {
    if (histogram == m_histogram) return;
    m_histogram = std::move(histogram);
    const auto c = counts(m_histogram);
    m_histogramToggle->setAccessibilityValue(
        c ? ns::Value("效果输出，" + std::to_string((*c)[1024]) + " 个有效采样") : ns::Value("等待画面；请移动播放头"));
    setNeedsDisplay(true);
}

// The clamp matters because drawRect indexes the four captions with m_channel. Nothing in this
// class sets m_fixed back, so the panel stays on its channel layout.
void QXCurvePanel::setFixedWorkspaceChannel(std::int64_t channel) {
    m_channel = std::clamp<std::int64_t>(channel, 0, 3);
    m_fixed = true;
    m_channels->setHidden(true);
    // Only the checkbox is hidden. drawRect still reads its state, which starts as on, so a fixed
    // panel shows the histogram too.
    m_histogramToggle->setHidden(true);
    setNeedsLayout(true);
    setNeedsDisplay(true);
}

void QXCurvePanel::channelChanged() {
    m_channel = std::clamp<std::int64_t>(m_channels->selectedSegment(), 0, 3);
    setNeedsDisplay(true);
}

// There is no state to store, as drawRect asks the checkbox itself.
void QXCurvePanel::histogramToggled() { setNeedsDisplay(true); }

ns::Point QXCurvePanel::positionOfPoint(const QXCurvePoint& point) const {
    const ns::Rect plot = plotRect();
    return {plot.origin.x + point.x * plot.size.width, plot.origin.y + (1 - point.y) * plot.size.height};
}

std::optional<QXCurvePoint> QXCurvePanel::pointNear(ns::Point position) const {
    std::optional<QXCurvePoint> best;
    // A hit must be closer than 13 view units, well beyond the drawn dot's radius of 4. The strict
    // comparison below means that at equal distance the earlier point in x order wins.
    double bestDistance = 13;
    for (const QXCurvePoint& p : activePoints()) {
        const ns::Point q = positionOfPoint(p);
        const double d = std::hypot(q.x - position.x, q.y - position.y);
        if (d < bestDistance) {
            bestDistance = d;
            best = p;
        }
    }
    return best;
}

// The local copy is updated before the delegate is told, so the next drag step already works on
// the new points. The delegate receives just the changed keys; without one the edit stays in the
// panel.
void QXCurvePanel::sendValues(const QXGraphicValues& changes) {
    for (const auto& [key, value] : changes) m_values[key] = value;
    setNeedsDisplay(true);
    if (m_delegate) m_delegate->writeGraphicValues(changes);
}

// A negative x frees the slot for reuse, and the offset goes back to zero with it.
void QXCurvePanel::removePoint(const QXCurvePoint& point) { sendValues({{point.xKey, -1.0}, {point.yKey, 0.0}}); }

void QXCurvePanel::gesture(bool begin, const std::string& title) {
    if (m_delegate) m_delegate->graphicGesture(begin, title);
}

void QXCurvePanel::updateDragAt(ns::Point position) {
    // An empty key means no drag is under way, for instance after keyDown deleted the point, so
    // further mouse moves write nothing.
    if (m_dragXKey.empty()) return;
    const QXCurveDragValue v = QXCurveDragAt(position, plotRect(), activePoints(), m_dragXKey);
    sendValues({{m_dragXKey, v.x}, {m_dragYKey, v.offset}});
}

void QXCurvePanel::mouseDown(const ns::Event& event) {
    const ns::Point p = QXLocalPoint(*this, event);
    if (!ns::MouseInRect(p, plotRect(), true)) return;
    if (ns::Window* w = window()) w->makeFirstResponder(this);
    if (const auto point = pointNear(p)) {
        // Deletion is a complete gesture of its own. The drag keys stay empty, so the release that
        // follows does not write the point back.
        if (event.clickCount() == 2 || (event.modifierFlags() & ns::EventModifierFlagOption)) {
            gesture(true, kDeleteTitle);
            removePoint(*point);
            gesture(false, "");
            return;
        }
        // Pressing on a point writes no values yet; the first drag event or the release does. The
        // gesture stays open until mouseUp.
        gesture(true, kAdjustTitle);
        m_dragXKey = point->xKey;
        m_dragYKey = point->yKey;
        return;
    }
    gesture(true, kAdjustTitle);
    for (const QXCurveSlot& slot : slots()) {
        const auto it = m_values.find(slot.xKey);
        // The negated test also treats a stored NaN as free. The new point is written at once, and
        // its keys stay set so that the same press can go on dragging it.
        if (it == m_values.end() || !(it->second >= 0)) {
            m_dragXKey = slot.xKey;
            m_dragYKey = slot.yKey;
            updateDragAt(p);
            return;
        }
    }
    // Every slot is taken, so the gesture opened above is closed without a change.
    gesture(false, "");
    ns::Beep();
}

void QXCurvePanel::mouseDragged(const ns::Event& event) { updateDragAt(QXLocalPoint(*this, event)); }

void QXCurvePanel::mouseUp(const ns::Event& event) {
    // The release position must be written before the keys are cleared, since updateDragAt does
    // nothing without them.
    if (!m_dragXKey.empty()) updateDragAt(QXLocalPoint(*this, event));
    m_dragXKey.clear();
    m_dragYKey.clear();
    gesture(false, "");
}

void QXCurvePanel::rightMouseDown(const ns::Event& event) {
    // Unlike mouseDown, this has no plot test, so a point on the border can also be hit from just
    // outside.
    const auto point = pointNear(QXLocalPoint(*this, event));
    if (!point) return;
    gesture(true, kDeleteTitle);
    removePoint(*point);
    gesture(false, "");
}

void QXCurvePanel::keyDown(const ns::Event& event) {
    // Delete works only while a point is held with the mouse, when the keys are set; in other
    // cases the key goes to the base view. The press has already opened a gesture, so none is
    // begun here.
    if (event.keyCode() == ns::KeyCodeDelete && !m_dragXKey.empty()) {
        sendValues({{m_dragXKey, -1.0}, {m_dragYKey, 0.0}});
        // The deleted point is no longer dragged: the release must not put it back.
        // The gesture still ends at mouse up.
        m_dragXKey.clear();
        m_dragYKey.clear();
        return;
    }
    ns::View::keyDown(event);
}

void QXCurvePanel::layout() {
    const double w = bounds().size.width;
    // In a panel 300 wide the segments span 12 to 200 and the checkbox 212 to 292.
    m_channels->setFrame({12, 4, std::max(w - 112, 100.0), 24});
    m_histogramToggle->setFrame({w - 88, 5, 80, 22});
}

void QXCurvePanel::drawHistogram(const ns::Rect& plot, bool light) {
    const auto c = counts(m_histogram);
    if (!c) {
        ns::TextAttributes attributes;
        attributes.font = ns::Font::systemFontOfSize(10);
        attributes.foregroundColor = QXThemeColor("secondary");
        ns::DrawAtPoint("等待画面 · 请移动播放头", {plot.origin.x + 8, plot.maxY() - 20}, attributes);
        return;
    }
    // Blocks: 0 luma, 1 red, 2 green, 3 blue.
    std::uint32_t m = 1;
    for (int block = 0; block < 4; ++block) {
        // Channel numbers match block numbers. Master measures all four blocks against one shared
        // peak, so their heights compare; a single colour is scaled to its own peak.
        if (m_channel != 0 && block != m_channel) continue;
        for (int k = 0; k < 256; ++k) m = std::max(m, (*c)[std::size_t(block * 256 + k)]);
    }
    const ns::Color colours[4] = {
        light ? QXThemeColor("text") : ns::Color::whiteColor(),
        light ? ns::Color::colorWithSRGBRed(0.78, 0.2, 0.32) : ns::Color::colorWithSRGBRed(1.0, 0.23, 0.37),
        light ? ns::Color::colorWithSRGBRed(0.13, 0.5, 0.31) : ns::Color::colorWithSRGBRed(0.23, 0.94, 0.5),
        light ? ns::Color::colorWithSRGBRed(0.18, 0.39, 0.83) : ns::Color::colorWithSRGBRed(0.19, 0.51, 1.0),
    };
    ns::GraphicsContext* context = ns::GraphicsContext::currentContext();
    // The saved state confines the clip to the histogram; the grid, curve and labels drawn later
    // may reach beyond the plot.
    context->saveGraphicsState();
    ns::BezierPath::clipRect(plot);
    const double bottom = plot.maxY();
    // Luma is drawn last and so lies on top of the colours.
    for (int block : {3, 2, 1, 0}) {
        if (m_channel != 0 && block != m_channel) continue;
        ns::BezierPath area;
        // The outline is a separate open path, so the stroke leaves out the sides and base of the
        // filled area.
        ns::BezierPath top;
        area.moveToPoint({plot.origin.x, bottom});
        for (int k = 0; k < 256; ++k) {
            const double count = (*c)[std::size_t(block * 256 + k)];
            // The square root lifts small counts: a quarter of the peak draws at half the peak's
            // height, 0.43 of the plot, while the peak itself reaches 0.86.
            const ns::Point q{plot.origin.x + k / 255.0 * plot.size.width,
                              bottom - 0.86 * plot.size.height * std::sqrt(count / m)};
            area.lineToPoint(q);
            if (k == 0) top.moveToPoint(q);
            else top.lineToPoint(q);
        }
        area.lineToPoint({plot.maxX(), bottom});
        area.closePath();
        const bool luma = block == 0;
        colours[block].colorWithAlphaComponent(luma ? 0.08 : 0.19).setFill();
        area.fill();
        top.setLineWidth(0.8);
        colours[block].colorWithAlphaComponent(luma ? 0.65 : 0.62).setStroke();
        top.stroke();
    }
    context->restoreGraphicsState();
}

// The order of drawing is the stacking order: background, histogram, grid, curve, dots, text. The
// whole panel is redrawn whatever rectangle is asked for.
void QXCurvePanel::drawRect(const ns::Rect&) {
    const bool light = QXThemeIsLight();
    const ns::Rect plot = plotRect();
    if (m_fixed) {
        ns::Color::colorWithCalibratedWhite(light ? 0.81 : 0.17).setFill();
        ns::BezierPath::fillRect(plot);
        ns::BezierPath frame = ns::BezierPath::bezierPathWithRect(plot);
        frame.setLineWidth(0.5);
        ns::Color::colorWithCalibratedWhite(light ? 0.54 : 0.36).setStroke();
        frame.stroke();
    } else {
        QXDrawSoftControl(true, false, false, plot, 5);
    }
    if (m_histogramToggle->state() == ns::ControlStateValueOn) drawHistogram(plot, light);

    ns::BezierPath grid;
    for (int i = 0; i <= 4; ++i) {
        const double fx = plot.origin.x + plot.size.width * i / 4;
        const double fy = plot.origin.y + plot.size.height * i / 4;
        grid.moveToPoint({fx, plot.origin.y});
        grid.lineToPoint({fx, plot.maxY()});
        grid.moveToPoint({plot.origin.x, fy});
        grid.lineToPoint({plot.maxX(), fy});
    }
    grid.setLineWidth(0.5);
    (light ? QXThemeColor("text").colorWithAlphaComponent(0.18) : ns::Color::colorWithCalibratedWhite(1, 0.1))
        .setStroke();
    grid.stroke();

    ns::Color curveColour;
    switch (m_channel) {
        case 1: curveColour = ns::Color::systemRedColor(); break;
        case 2: curveColour = ns::Color::systemGreenColor(); break;
        case 3: curveColour = ns::Color::systemBlueColor(); break;
        default:
            curveColour = light ? QXThemeColor("text")
                                : (m_fixed ? ns::Color::colorWithCalibratedWhite(0.9) : QXThemeColor("accent"));
    }
    // The curve and the dots share this one sorted list, so both show the same state.
    const std::vector<QXCurvePoint> points = activePoints();
    const auto samples = QXCurveDisplaySamples(points);
    ns::BezierPath curve;
    for (int i = 0; i < kCurveSamples; ++i) {
        const ns::Point q{plot.origin.x + i / 256.0 * plot.size.width,
                          plot.origin.y + (1 - samples[std::size_t(i)]) * plot.size.height};
        if (i == 0) curve.moveToPoint(q);
        else curve.lineToPoint(q);
    }
    curve.setLineWidth(1.8);
    curveColour.setStroke();
    curve.stroke();

    for (const QXCurvePoint& p : points) {
        const ns::Point q = positionOfPoint(p);
        ns::BezierPath dot = ns::BezierPath::bezierPathWithOvalInRect({q.x - 4, q.y - 4, 8, 8});
        curveColour.setFill();
        dot.fill();
        QXThemeColor("text").setStroke();
        dot.stroke();
    }

    ns::TextAttributes small;
    small.font = ns::Font::monospacedDigitSystemFontOfSize(8);
    small.foregroundColor = QXThemeColor("secondary");
    ns::DrawAtPoint("0", {plot.origin.x, plot.maxY() + 2}, small);
    ns::DrawAtPoint("128", {plot.midX() - 7, plot.maxY() + 2}, small);
    ns::DrawAtPoint("255", {plot.maxX() - 14, plot.maxY() + 2}, small);
    ns::TextAttributes caption;
    caption.font = ns::Font::systemFontOfSize(10);
    caption.foregroundColor = QXThemeColor("secondary");
    if (m_fixed) {
        ns::DrawAtPoint(kFixedCaptions[m_channel], {plot.midX() - 12, plot.maxY() + 18}, caption);
    } else {
        ns::DrawAtPoint("点击添加 · 拖动调整 · 双击删除", {16, bounds().size.height - 16}, caption);
    }
}

// Panels are placed in subview order, each a quarter of the width: at 800 they start at 0, 200,
// 400 and 600. With fewer than four, the space on the right stays empty.
void QXWorkspaceCurveStrip::layout() {
    const double w = bounds().size.width / 4;
    const double h = bounds().size.height;
    double x = 0;
    for (const auto& view : subviews()) {
        view->setFrame({x, 0, w, h});
        x += w;
    }
}

}  // namespace qx
