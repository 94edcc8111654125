// SPDX-License-Identifier: Apache-2.0
// ns::ProgressIndicator: a bar (or spinner) showing a value between a minimum and a
// maximum, or an indeterminate activity. Setting the value clamps it to the range.
// Animation is a flag (nothing moves in a headless model); the accessibility value is
// the value, nil while indeterminate.
#pragma once

#include "appkit/NSView.h"

namespace ns {

enum class ProgressIndicatorStyle { Bar = 0, Spinning = 1 };

class ProgressIndicator : public View {
public:
    explicit ProgressIndicator(Rect frame = {});

    ProgressIndicatorStyle style() const { return m_style; }
    void setStyle(ProgressIndicatorStyle style);
    double minValue() const { return m_min; }
    void setMinValue(double value);
    double maxValue() const { return m_max; }
    void setMaxValue(double value);
    double doubleValue() const { return m_value; }
    void setDoubleValue(double value);
    void incrementBy(double delta) { setDoubleValue(m_value + delta); }
    // Where the value lies in the range, 0 … 1 (0 for an empty range).
    double fraction() const;
    bool isIndeterminate() const { return m_indeterminate; }
    void setIndeterminate(bool on);
    void startAnimation() { m_animating = true; }
    void stopAnimation() { m_animating = false; }
    bool isAnimating() const { return m_animating; }
    bool isDisplayedWhenStopped() const { return m_displayedWhenStopped; }
    void setDisplayedWhenStopped(bool on) { m_displayedWhenStopped = on; }

    bool isFlipped() const override { return true; }
    void drawRect(const Rect& dirtyRect) override;
    Size intrinsicContentSize() const override;
    std::string accessibilityRole() const override { return "AXProgressIndicator"; }
    Value accessibilityValue() const override;

private:
    ProgressIndicatorStyle m_style = ProgressIndicatorStyle::Bar;
    double m_min = 0;
    double m_max = 100;
    double m_value = 0;
    bool m_indeterminate = true;
    bool m_animating = false;
    bool m_displayedWhenStopped = true;
};

}  // namespace ns
