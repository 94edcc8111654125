// SPDX-License-Identifier: Apache-2.0
// QXPrimaryBalanceWheel: the primary white-balance puck. A white dot over the
// balance-wheel picture whose direction from the centre sets cmbalanceAngle
// (degrees, 0..360) and whose distance sets cmbalanceStrength (0..1). Drags are
// fine-grained (the puck moves a fifth of the mouse movement); each drag, key nudge
// and reset is one undo group, through the delegate. Not flipped: y grows upward.
//
// Geometry (W x H the bounds size): centre (mid-x, mid-y + 10); the largest distance
// D = max(min(W, H - 28)/2 - 12, 1); offset = D * strength * (cos(angle + 104 deg),
// sin(angle + 104 deg)), so angle 0 points up and slightly left.
#pragma once

#include <memory>
#include <string>

#include "appkit/NSButton.h"
#include "appkit/NSImage.h"
#include "appkit/NSView.h"
#include "inspector/QXGraphicDelegate.h"

namespace qx {

inline constexpr double kBalanceReferenceDegrees = 104;

struct QXBalanceGeometry {
    ns::Point center;
    double maxDistance;
};

QXBalanceGeometry QXBalanceGeometryForSize(ns::Size bounds);
// The puck offset for an angle (degrees) and strength.
ns::Point QXBalanceOffset(double angle, double strength, double maxDistance);
// Angle and strength of an offset, in single precision: strength = |offset| / D,
// angle = (atan2 in degrees + 360 - 104) mod 360 (256 for a zero offset).
void QXBalanceValues(ns::Point offset, double maxDistance, float* angle, float* strength);
// The offset scaled back onto the circle of radius D when longer.
ns::Point QXBalanceLimitedOffset(ns::Point offset, double maxDistance);

class QXPrimaryBalanceWheel : public ns::View {
public:
    static constexpr const char* kAdjustTitle = "调整一级白平衡";
    static constexpr const char* kResetTitle = "复位一级白平衡";

    explicit QXPrimaryBalanceWheel(ns::Rect frame = {});
    ~QXPrimaryBalanceWheel() override;

    // Shows the values (limited to their ranges; never writes).
    void setValues(const QXGraphicValues& values);
    void pushValue();
    void resetBalance();
    void finishGesture();

    ns::Point center() const { return QXBalanceGeometryForSize(bounds().size).center; }
    double maxDistance() const { return QXBalanceGeometryForSize(bounds().size).maxDistance; }
    QXGraphicDelegate* delegate() const { return m_delegate; }
    void setDelegate(QXGraphicDelegate* delegate) { m_delegate = delegate; }

    ns::Point offset() const { return m_offset; }
    float angle() const { return m_angle; }
    float strength() const { return m_strength; }
    bool isDragging() const { return m_dragging; }
    const std::shared_ptr<ns::Image>& wheel() const { return m_wheel; }
    const std::shared_ptr<ns::Button>& reset() const { return m_reset; }

    void layout() override;
    void drawRect(const ns::Rect& dirtyRect) override;
    void mouseDown(const ns::Event& event) override;
    void mouseDragged(const ns::Event& event) override;
    void mouseUp(const ns::Event& event) override;
    void keyDown(const ns::Event& event) override;
    bool acceptsFirstResponder() const override { return true; }
    void viewWillMoveToWindow(ns::Window* window) override;
    ns::Value accessibilityValue() const override;
    // Accessibility press: the view becomes first responder.
    bool accessibilityPerformPress();

private:
    void dragTo(ns::Point mouse);
    void setOffset(ns::Point offset);

    ns::Point m_offset;
    ns::Point m_dragStartMouse;
    ns::Point m_dragStartOffset;
    bool m_dragging = false;
    bool m_gestureActive = false;
    std::shared_ptr<ns::Image> m_wheel;
    std::shared_ptr<ns::Button> m_reset;
    float m_angle = 0;
    float m_strength = 0;
    QXGraphicDelegate* m_delegate = nullptr;
};

}  // namespace qx
