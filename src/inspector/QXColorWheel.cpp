// SPDX-License-Identifier: Apache-2.0
// The colour wheels: the shared hue/saturation picture, the wheel's geometry,
// drawing and mouse handling, and the panel of four.
#include "inspector/QXColorWheel.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>

#include "appkit/NSBezierPath.h"
#include "appkit/NSStringDrawing.h"
#include "inspector/QXEditorEvents.h"
#include "inspector/QXTheme.h"
#include "inspector/QXGraphicWriter.h"

namespace qx {

namespace {

constexpr const char* kWheelNames[4] = {"阴影", "中间调", "高光", "全局"};
constexpr double kDegreesPerRadian = 180.0 / std::numbers::pi;

double shownValue(const QXGraphicValues& values, const std::string& key) {
    const auto it = values.find(key);
    return QXGraphicShownValue(key, it == values.end() ? 0.0 : it->second);
}

}  // namespace

// An index outside 0..3 gives an empty name instead of reading past the table.
std::string QXWheelName(std::int64_t index) { return index >= 0 && index < 4 ? kWheelNames[index] : ""; }
std::string QXWheelHueKey(std::int64_t index) { return "grade" + std::to_string(index) + "_0"; }
std::string QXWheelSaturationKey(std::int64_t index) { return "grade" + std::to_string(index) + "_1"; }

// Samples at pixel centres, with a disc radius of 95 around the picture's middle at 96. Column 190
// on the middle rows lies at about 0.995 and is inside; column 191 lies at about 1.005 and is
// transparent, so the disc never touches the picture's edge.
std::array<std::uint8_t, 4> QXWheelImagePixel(int row, int column) {
    const double x = (column + 0.5 - 96) / 95;
    const double y = (96 - row - 0.5) / 95;
    const double rho = std::hypot(x, y);
    double h = std::atan2(y, x) / (2 * std::numbers::pi);
    if (h < 0) h += 1;
    h *= 6;
    // Corner pixels have rho above 1; without this limit 1 - s + v could go negative before the
    // conversion to a byte.
    const double s = std::min(rho, 1.0);
    // The second-strongest channel: it climbs from 0 to s over one sixth of the circle and falls
    // back over the next. At 60 degrees h is 1 and c equals s, so red and green are level and the
    // rim is yellow.
    const double c = (1 - std::fabs(std::fmod(h, 2.0) - 1)) * s;
    double r = 0, g = 0, b = 0;
    if (h < 1) { r = s; g = c; }
    else if (h < 2) { r = c; g = s; }
    else if (h < 3) { g = s; b = c; }
    else if (h < 4) { g = c; b = s; }
    else if (h < 5) { r = c; b = s; }
    else { r = s; b = c; }
    // Full brightness: white at the centre, the pure hue at the rim. Halves round
    // to even (the default rounding mode).
    const auto channel = [s](double v) { return static_cast<std::uint8_t>(std::nearbyint((1 - s + v) * 255)); };
    return {channel(r), channel(g), channel(b), static_cast<std::uint8_t>(rho <= 1 ? 255 : 0)};
}

const std::shared_ptr<ns::Image>& QXWheelImage() {
    static std::once_flag once;
    static std::shared_ptr<ns::Image> image;
    // Callers that arrive together wait here until the picture is complete; afterwards it is only
    // read.
    std::call_once(once, [] {
        auto bitmap = ns::BitmapImageRep::create(kWheelImageSide, kWheelImageSide);
        std::uint8_t* data = bitmap->mutableBitmapData();
        for (int row = 0; row < kWheelImageSide; ++row)
            for (int column = 0; column < kWheelImageSide; ++column) {
                const auto p = QXWheelImagePixel(row, column);
                // Rows are stepped by the bitmap's own stride, which need not equal 192 * 4. Alpha
                // is either 0 or 255, so premultiplying comes down to zeroing or copying the
                // colour.
                std::uint8_t* out = data + std::size_t(row) * bitmap->bytesPerRow() + std::size_t(column) * 4;
                // The bitmap is premultiplied: a transparent pixel holds zeros.
                for (int k = 0; k < 4; ++k) out[k] = p[3] ? p[k] : 0;
            }
        bitmap->setSize({kWheelImageSide, kWheelImageSide});
        image = ns::Image::imageWithBitmap(std::move(bitmap));
    });
    return image;
}

// Leaves 6 points at each side when the width limits the disc, 22 above for the name and at least
// 4 below. A 120 x 130 view gives a side of min(108, 104) = 104 at (8, 22).
ns::Rect QXWheelRect(ns::Size bounds) {
    const double a = std::min(bounds.width - 12, bounds.height - 26);
    return {(bounds.width - a) / 2, 22, a, a};
}

// In a 120 x 130 view the centre is (60, 74) and the radius 52, so the point (60, 48) gives hue 90
// and saturation 50. The exact centre gives 0 for both.
QXHueSaturation QXWheelValueAt(ns::Size bounds, ns::Point point) {
    const ns::Rect r = QXWheelRect(bounds);
    const double dx = point.x - r.midX();
    const double dy = r.midY() - point.y;
    double hue = std::atan2(dy, dx) * kDegreesPerRadian;
    if (hue < 0) hue += 360;
    const double saturation = std::min(std::hypot(dx, dy) / (r.size.width / 2) * 100, 100.0);
    return {hue, saturation};
}

// Inverse of QXWheelValueAt for points on the disc: hue 90 and saturation 50 in a 120 x 130 view
// lead back to (60, 48). Saturation isn't limited here, so a value above 100 would land outside
// the rim.
ns::Point QXWheelPuckPoint(ns::Size bounds, double hue, double saturation) {
    const ns::Rect r = QXWheelRect(bounds);
    const double radius = r.size.width / 2 * saturation / 100;
    const double radians = hue / kDegreesPerRadian;
    return {r.midX() + std::cos(radians) * radius, r.midY() - std::sin(radians) * radius};
}

QXColorWheel::QXColorWheel(std::int64_t index) : QXFlippedView(ns::Rect{}), m_index(index) {
    setAccessibilityLabel(QXWheelName(index) + "色轮");
    setToolTip("拖动调整色相和饱和度；双击还原");
}

// Stores and redraws without touching the delegate, so values shown from outside can't come back
// as edits.
void QXColorWheel::setHue(double hue, double saturation) {
    m_hue = hue;
    m_saturation = saturation;
    setNeedsDisplay(true);
}

// The puck moves even when no delegate is set. Both keys travel in one call, so the receiver never
// gets a new hue with the old saturation.
void QXColorWheel::sendHue(double hue, double saturation) {
    setHue(hue, saturation);
    if (m_delegate)
        m_delegate->writeGraphicValues({{QXWheelHueKey(m_index), hue}, {QXWheelSaturationKey(m_index), saturation}});
}

void QXColorWheel::updateAt(ns::Point point) {
    const QXHueSaturation v = QXWheelValueAt(bounds().size, point);
    sendHue(v.hue, v.saturation);
}

void QXColorWheel::drawRect(const ns::Rect&) {
    const ns::Rect bounds = this->bounds();
    ns::TextAttributes attributes;
    attributes.font = ns::Font::systemFontOfSize(10);
    attributes.foregroundColor = QXThemeColor("text");
    const std::string name = QXWheelName(m_index);
    const ns::Size nameSize = ns::SizeWithAttributes(name, attributes);
    ns::DrawAtPoint(name, {(bounds.size.width - nameSize.width) / 2, 3}, attributes);

    const ns::Rect disc = wheelRect();
    QXWheelImage()->drawInRect(disc, ns::ZeroRect, ns::CompositingOperation::SourceOver, 0.85, true);
    ns::BezierPath outline = ns::BezierPath::bezierPathWithOvalInRect(disc);
    ns::Color::colorWithCalibratedWhite(0, 0.35).setStroke();
    outline.stroke();

    // The puck is placed from the stored values, not from the mouse, so a drag past the rim shows
    // it on the rim.
    const ns::Point puck = QXWheelPuckPoint(bounds.size, m_hue, m_saturation);
    // This dark dot has radius 5 and the white ring's stroke reaches 4.8, so a thin dark edge
    // keeps the ring visible over the pale middle of the disc.
    ns::Color::colorWithCalibratedWhite(0, 0.7).setFill();
    ns::BezierPath::bezierPathWithOvalInRect({puck.x - 5, puck.y - 5, 10, 10}).fill();
    ns::BezierPath ring = ns::BezierPath::bezierPathWithOvalInRect({puck.x - 4, puck.y - 4, 8, 8});
    ring.setLineWidth(1.6);
    ns::Color::whiteColor().setStroke();
    ring.stroke();

    // Marks the point of zero saturation; drawn last, it stays visible over a puck resting there.
    ns::BezierPath cross;
    cross.moveToPoint({disc.midX() - 3, disc.midY()});
    cross.lineToPoint({disc.midX() + 3, disc.midY()});
    cross.moveToPoint({disc.midX(), disc.midY() - 3});
    cross.lineToPoint({disc.midX(), disc.midY() + 3});
    cross.setLineWidth(0.5);
    ns::Color::colorWithCalibratedWhite(1, 0.45).setStroke();
    cross.stroke();
}

void QXColorWheel::mouseDown(const ns::Event& event) {
    // Cleared before the early returns, so a press outside the disc or a double-click leaves the
    // following drag and release without effect.
    m_dragging = false;
    const ns::Point p = QXLocalPoint(*this, event);
    const ns::Rect disc = wheelRect();
    if (std::hypot(p.x - disc.midX(), p.y - disc.midY()) > disc.size.width / 2) return;
    // The first click of the pair has already written its own position; the second replaces it
    // with 0, 0.
    if (event.clickCount() == 2) {
        sendHue(0, 0);
        return;
    }
    m_dragging = true;
    updateAt(p);
}

void QXColorWheel::mouseDragged(const ns::Event& event) {
    // There is no disc test here: once begun, a drag may leave the disc, where the angle still
    // sets the hue and saturation stays at 100.
    if (m_dragging) updateAt(QXLocalPoint(*this, event));
}

void QXColorWheel::mouseUp(const ns::Event& event) {
    // Writes the release point too, so a plain click inside the disc writes on press and again on
    // release. This must run before the flag is cleared.
    if (m_dragging) updateAt(QXLocalPoint(*this, event));
    m_dragging = false;
}

QXWheelPanel::QXWheelPanel(ns::Rect frame) : QXFlippedView(frame) {
    for (std::int64_t i = 0; i < 4; ++i) {
        m_wheels[std::size_t(i)] = std::make_shared<QXColorWheel>(i);
        addSubview(m_wheels[std::size_t(i)]);
    }
    setNeedsLayout(true);
}

// Goes through setHue rather than sendHue, so refreshing the panel causes no writes. A wheel in
// mid-drag is updated like the others.
void QXWheelPanel::setValues(const QXGraphicValues& values) {
    for (const auto& wheel : m_wheels)
        wheel->setHue(shownValue(values, QXWheelHueKey(wheel->index())),
                      shownValue(values, QXWheelSaturationKey(wheel->index())));
}

void QXWheelPanel::setHorizontalLayout(bool horizontal) {
    m_horizontal = horizontal;
    setNeedsLayout(true);
}

// The panel and its wheels keep plain pointers, so the delegate must outlive them or be reset to
// null through this call.
void QXWheelPanel::setDelegate(QXGraphicDelegate* delegate) {
    m_delegate = delegate;
    for (const auto& wheel : m_wheels) wheel->setDelegate(delegate);
}

void QXWheelPanel::layout() {
    const double w = bounds().size.width;
    const double h = bounds().size.height;
    for (std::size_t i = 0; i < 4; ++i) {
        // In a 400 x 300 panel, wheel 3 sits at (300, 0) with size 100 x 300 in the row. In the
        // grid, i % 2 picks the column and i / 2 the row, which puts it at (200, 150) with size
        // 200 x 150.
        const ns::Rect frame = m_horizontal ? ns::Rect{double(i) * w / 4, 0, w / 4, h}
                                            : ns::Rect{double(i % 2) * w / 2, double(i / 2) * h / 2, w / 2, h / 2};
        m_wheels[i]->setFrame(frame);
    }
}

}  // namespace qx
