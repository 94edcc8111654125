// SPDX-License-Identifier: Apache-2.0
// Progress indicators.
#include "appkit/NSProgressIndicator.h"

#include <algorithm>
#include <cmath>

#include "appkit/NSBezierPath.h"

namespace ns {

// Holds a value within two limits and draws it as a bar or a ring. Changing either limit passes
// the current value through setDoubleValue again, which clamps it and asks for a redraw. The bar
// takes its filled length from fraction, while the ring ignores the value.
ProgressIndicator::ProgressIndicator(Rect frame) : View(frame) { setAccessibilityElement(true); }

void ProgressIndicator::setStyle(ProgressIndicatorStyle style) {
    m_style = style;
    setNeedsDisplay(true);
}

void ProgressIndicator::setMinValue(double value) {
    m_min = value;
    // Fits the value to the new limit: 30 becomes 50 when the minimum rises to 50, and lowering
    // the minimum later does not bring 30 back.
    setDoubleValue(m_value);
}

void ProgressIndicator::setMaxValue(double value) {
    m_max = value;
    setDoubleValue(m_value);
}

void ProgressIndicator::setDoubleValue(double value) {
    if (std::isnan(value)) return;
    // std::clamp needs its bounds in order, and the limits may be crossed while they are set one
    // by one. With the minimum at 200 and the maximum still 100, values clamp to 100 … 200.
    m_value = std::clamp(value, std::min(m_min, m_max), std::max(m_min, m_max));
    setNeedsDisplay(true);
}

double ProgressIndicator::fraction() const {
    const double span = m_max - m_min;
    // An empty or crossed range gives 0 instead of dividing by zero or a negative span. In 50 …
    // 150, a value of 75 gives 0.25.
    return span > 0 ? (m_value - m_min) / span : 0;
}

void ProgressIndicator::setIndeterminate(bool on) {
    m_indeterminate = on;
    setNeedsDisplay(true);
}

Size ProgressIndicator::intrinsicContentSize() const {
    return m_style == ProgressIndicatorStyle::Bar ? Size{ViewNoIntrinsicMetric, 20} : Size{32, 32};
}

Value ProgressIndicator::accessibilityValue() const { return m_indeterminate ? Value() : Value(m_value); }

void ProgressIndicator::drawRect(const Rect& /*dirtyRect*/) {
    if (!m_animating && !m_displayedWhenStopped) return;
    const Rect b = bounds();
    if (m_style == ProgressIndicatorStyle::Spinning) {
        // A ring in place of the platform's animated spokes.
        const double r = std::min(b.size.width, b.size.height) / 2 - 2;
        // The 2-point inset leaves room for the stroke, half of which lies outside the radius. A
        // 32-point square gives a radius of 14; at 4 points or less nothing is drawn.
        if (r <= 0) return;
        BezierPath ring = BezierPath::bezierPathWithOvalInRect(
            {b.origin.x + b.size.width / 2 - r, b.origin.y + b.size.height / 2 - r, 2 * r, 2 * r});
        ring.setLineWidth(3);
        Color::tertiaryLabelColor().setStroke();
        ring.stroke();
        return;
    }
    // The track: a 6-point capsule centred vertically; the fill from the left edge.
    const Rect track{b.origin.x, b.origin.y + b.size.height / 2 - 3, b.size.width, 6};
    Color::separatorColor().setFill();
    BezierPath::bezierPathWithRoundedRect(track, 3, 3).fill();
    // An indeterminate bar fills the whole track in the dimmer colour. Otherwise a 200-point track
    // at 0.25 gets a 50-point fill.
    const double share = m_indeterminate ? 1 : fraction();
    if (share <= 0) return;
    (m_indeterminate ? Color::tertiaryLabelColor() : Color::controlAccentColor()).setFill();
    BezierPath::bezierPathWithRoundedRect({track.origin.x, track.origin.y, track.size.width * share, 6}, 3, 3).fill();
}

}  // namespace ns
