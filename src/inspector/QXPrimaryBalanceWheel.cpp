// SPDX-License-Identifier: Apache-2.0
// The primary white-balance puck: geometry, drawing, mouse and keys.
#include "inspector/QXPrimaryBalanceWheel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "appkit/NSBezierPath.h"
#include "appkit/NSStringDrawing.h"
#include "appkit/NSWindow.h"
#include "effect/QXFormat.h"
#include "inspector/QXEditorEvents.h"
#include "inspector/QXTheme.h"
#include "inspector/QXGraphicWriter.h"
#include "inspector/QXInspectorViews.h"

namespace qx {

namespace {

constexpr const char* kAngleKey = "cmbalanceAngle";
constexpr const char* kStrengthKey = "cmbalanceStrength";
constexpr double kDegreesPerRadian = 180.0 / std::numbers::pi;

// A key missing from the map counts as 0.0, and that zero still goes through QXGraphicShownValue
// like a stored value.
double shown(const QXGraphicValues& values, const char* key) {
    const auto it = values.find(key);
    return QXGraphicShownValue(key, it == values.end() ? 0.0 : it->second);
}

}  // namespace

// Takes 28 points off the height, halves the shorter side and leaves a 12-point margin: a 200 by
// 228 view gives radius 88 around (100, 124). The floor of 1 keeps the radius usable as a divisor
// in QXBalanceValues when the view is tiny or still empty.
QXBalanceGeometry QXBalanceGeometryForSize(ns::Size bounds) {
    const double d = std::max(std::min(bounds.width, bounds.height - 28) / 2 - 12, 1.0);
    return {{bounds.width / 2, bounds.height / 2 + 10}, d};
}

// Inverse of QXBalanceValues: strength is a fraction of the radius, so 1 lands on the rim. Nothing
// is clamped here.
ns::Point QXBalanceOffset(double angle, double strength, double maxDistance) {
    const double radians = (angle + kBalanceReferenceDegrees) / kDegreesPerRadian;
    return {maxDistance * strength * std::cos(radians), maxDistance * strength * std::sin(radians)};
}

// atan2 yields -180 to 180 degrees and fmod keeps its dividend's sign, so 360 is added before
// wrapping. A zero offset gives strength 0, but its angle is 360 minus the reference, wrapped, and
// not simply 0.
void QXBalanceValues(ns::Point offset, double maxDistance, float* angle, float* strength) {
    const float x = static_cast<float>(offset.x);
    const float y = static_cast<float>(offset.y);
    // Single precision throughout, the radian-to-degree step in double.
    const float degrees = static_cast<float>(double(std::atan2(y, x)) * kDegreesPerRadian);
    *strength = std::hypot(x, y) / static_cast<float>(maxDistance);
    *angle = std::fmod(degrees + 360.0f - static_cast<float>(kBalanceReferenceDegrees), 360.0f);
}

// Shortens the vector without turning it: (30, 40) with a limit of 10 becomes (6, 8). The second
// test also returns a NaN length unscaled.
ns::Point QXBalanceLimitedOffset(ns::Point offset, double maxDistance) {
    const double length = std::hypot(offset.x, offset.y);
    if (length <= maxDistance || !(length > 0)) return offset;
    return {offset.x / length * maxDistance, offset.y / length * maxDistance};
}

QXPrimaryBalanceWheel::QXPrimaryBalanceWheel(ns::Rect frame) : ns::View(frame) {
    m_wheel = ns::Image::imageNamed("Basis_balanceWheel.png");
    setAccessibilityElement(true);
    setAccessibilityRole("AXButton");
    setAccessibilityLabel("一级白平衡色轮");
    setToolTip("拖动调整一级白平衡（精细移动）；双击复位。方向键微调。");
    setAccessibilityHelp(toolTip());
    m_reset = QXButton("复位", [this](ns::Control&) { resetBalance(); });
    m_reset->setAccessibilityLabel("复位一级白平衡");
    m_reset->setToolTip("仅复位一级白平衡的方向和强度");
    addSubview(m_reset);
    setNeedsLayout(true);
}

// Gives the delegate the end of a gesture that is still open when the view goes away.
QXPrimaryBalanceWheel::~QXPrimaryBalanceWheel() { finishGesture(); }

// Only updates the view; nothing is written back to the delegate.
void QXPrimaryBalanceWheel::setValues(const QXGraphicValues& values) {
    m_angle = static_cast<float>(shown(values, kAngleKey));
    m_strength = static_cast<float>(shown(values, kStrengthKey));
    m_offset = QXBalanceOffset(m_angle, m_strength, maxDistance());
    setNeedsDisplay(true);
}

// Derives both values from m_offset, so callers set and limit the offset first. They also open the
// gesture around this write.
void QXPrimaryBalanceWheel::pushValue() {
    QXBalanceValues(m_offset, maxDistance(), &m_angle, &m_strength);
    if (m_delegate) m_delegate->writeGraphicValues({{kAngleKey, m_angle}, {kStrengthKey, m_strength}});
    setNeedsDisplay(true);
}

// Ends a running adjustment first, so the reset gets its own begin and end pair. Clearing
// m_dragging makes the mouse-up of a double click do nothing. The zeros are written directly
// because pushValue would derive the angle from the reference direction.
void QXPrimaryBalanceWheel::resetBalance() {
    finishGesture();
    m_dragging = false;
    if (m_delegate) m_delegate->graphicGesture(true, kResetTitle);
    m_offset = {};
    m_angle = 0;
    m_strength = 0;
    if (m_delegate) m_delegate->writeGraphicValues({{kAngleKey, 0.0}, {kStrengthKey, 0.0}});
    if (m_delegate) m_delegate->graphicGesture(false, kResetTitle);
    setNeedsDisplay(true);
}

void QXPrimaryBalanceWheel::finishGesture() {
    if (!m_gestureActive) return;
    // Cleared before the delegate is called, so a repeated or nested call sends no second end.
    m_gestureActive = false;
    if (m_delegate) m_delegate->graphicGesture(false, kAdjustTitle);
}

void QXPrimaryBalanceWheel::viewWillMoveToWindow(ns::Window* window) {
    if (!window) finishGesture();
}

void QXPrimaryBalanceWheel::layout() {
    const ns::Size size = bounds().size;
    // Keeps a 2-point gap on the right (width 200 puts the button at x 138) and stops at the left
    // edge in narrow views.
    m_reset->setFrame({std::max(size.width - 62, 0.0), 0, 60, 24});
}

void QXPrimaryBalanceWheel::drawRect(const ns::Rect&) {
    const QXBalanceGeometry g = QXBalanceGeometryForSize(bounds().size);
    const double d = g.maxDistance;
    if (m_wheel) {
        m_wheel->drawInRect({g.center.x - d, g.center.y - d, 2 * d, 2 * d}, ns::ZeroRect,
                            ns::CompositingOperation::SourceOver, 1, true);
    }
    ns::Color::whiteColor().setFill();
    ns::BezierPath::bezierPathWithOvalInRect({g.center.x + m_offset.x - 4, g.center.y + m_offset.y - 4, 8, 8}).fill();
    ns::TextAttributes attributes;
    attributes.font = ns::Font::systemFontOfSize(10);
    attributes.foregroundColor = QXThemeColor("text");
    ns::DrawAtPoint(QXFormat("一级白平衡  %.1f°  ·  %.1f%%", m_angle, double(m_strength) * 100), {8, 3}, attributes);
}

void QXPrimaryBalanceWheel::mouseDown(const ns::Event& event) {
    if (ns::Window* w = window()) w->makeFirstResponder(this);
    if (event.clickCount() == 2) {
        resetBalance();
        return;
    }
    const ns::Point p = QXLocalPoint(*this, event);
    const ns::Point c = center();
    const double distance = std::hypot(p.x - (c.x + m_offset.x), p.y - (c.y + m_offset.y));
    // Distance is measured from the puck, not the wheel's centre, and anything closer than the
    // wheel's radius grabs it, so the small dot need not be hit exactly.
    if (!(distance < maxDistance())) return;
    m_dragging = true;
    m_dragStartMouse = p;
    m_dragStartOffset = m_offset;
}

void QXPrimaryBalanceWheel::dragTo(ns::Point mouse) {
    // The gesture opens on the first movement or on mouse-up, not on the press.
    if (!m_gestureActive) {
        m_gestureActive = true;
        if (m_delegate) m_delegate->graphicGesture(true, kAdjustTitle);
    }
    // The puck moves a fifth of the mouse's travel: 50 points give 10. Working from the start
    // positions avoids accumulating error and the limiting of earlier steps.
    const ns::Point moved{m_dragStartOffset.x + (mouse.x - m_dragStartMouse.x) / 5,
                          m_dragStartOffset.y + (mouse.y - m_dragStartMouse.y) / 5};
    m_offset = QXBalanceLimitedOffset(moved, maxDistance());
    pushValue();
}

void QXPrimaryBalanceWheel::mouseDragged(const ns::Event& event) {
    if (m_dragging) dragTo(QXLocalPoint(*this, event));
}

void QXPrimaryBalanceWheel::mouseUp(const ns::Event& event) {
    // Applies the final position before finishGesture closes the gesture, so the last write falls
    // inside it.
    if (m_dragging) dragTo(QXLocalPoint(*this, event));
    m_dragging = false;
    finishGesture();
}

void QXPrimaryBalanceWheel::keyDown(const ns::Event& event) {
    const double d = maxDistance();
    const bool shift = (event.modifierFlags() & ns::EventModifierFlagShift) != 0;
    // A step is 0.5% of the radius, or 2% with Shift: at radius 88, 0.44 or 1.76 points.
    const float step = static_cast<float>(d) * (shift ? 0.02f : 0.005f);
    ns::Point next = m_offset;
    switch (QXKeyCharacter(event)) {
        case kUpArrowCharacter: next.y += step; break;
        case kDownArrowCharacter: next.y -= step; break;
        case kLeftArrowCharacter: next.x -= step; break;
        case kRightArrowCharacter: next.x += step; break;
        // ASCII backspace and delete move the puck to the centre.
        case 8:
        case 127: next = {}; break;
        // Returns before a gesture opens, so unhandled keys write nothing.
        default: ns::View::keyDown(event); return;
    }
    next = QXBalanceLimitedOffset(next, d);
    // Each key press is a complete gesture, opened and closed here without m_gestureActive.
    if (m_delegate) m_delegate->graphicGesture(true, kAdjustTitle);
    m_offset = next;
    pushValue();
    if (m_delegate) m_delegate->graphicGesture(false, kAdjustTitle);
}

ns::Value QXPrimaryBalanceWheel::accessibilityValue() const {
    return ns::Value(QXFormat("方向 %.1f 度，强度 %.1f%%", m_angle, double(m_strength) * 100));
}

// Pressing only takes keyboard focus, so that the arrow keys work; no value changes.
bool QXPrimaryBalanceWheel::accessibilityPerformPress() {
    if (ns::Window* w = window()) w->makeFirstResponder(this);
    return true;
}

}  // namespace qx
