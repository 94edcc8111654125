// SPDX-License-Identifier: Apache-2.0
// Sliders: value range, knob geometry and mouse tracking. Drawing is in
// NSSlider+Drawing.cpp.
#include "appkit/NSSlider.h"

#include <algorithm>
#include <cmath>

namespace ns {

// Converts pointer positions into a value and the value back into knob and bar rectangles. The
// cell holds the range and does the geometry and clamping, while the control holds the state of
// the current press. A press records where it began and the value at that moment, and later events
// derive the new value from that record or from the place on the bar. Range changes store the
// value again so that it is clamped anew.
SliderCell::SliderCell() {
    setContinuous(true);
    Cell::setObjectValue(Value(0.0));
}

void SliderCell::setObjectValue(Value value) {
    double v = value.isString() ? std::strtod(value.string().c_str(), nullptr) : value.doubleValue();
    // NaN would pass through the min and max below, since its comparisons are false, so it becomes
    // the minimum first.
    if (std::isnan(v)) v = m_min;
    // An inverted range collapses to its minimum: with min 10 and max 5, each value becomes 10.
    v = std::min(std::max(v, m_min), std::max(m_min, m_max));
    Cell::setObjectValue(Value(v));
}

double SliderCell::fraction() const {
    const double range = m_max - m_min;
    if (!(range > 0)) return 0;
    // The clamp matters because the cell's own range setters leave the stored value alone, so it
    // can lie outside the range for a while.
    return std::clamp((doubleValue() - m_min) / range, 0.0, 1.0);
}

Rect SliderCell::frame() const { return controlView() ? controlView()->bounds() : Rect{}; }

double SliderCell::knobThickness() const { return std::max(std::min(frame().size.height, 20.0), 0.0); }

Rect SliderCell::barRectFlipped(bool /*flipped*/) const {
    const Rect f = frame();
    const double k = knobThickness();
    // Half a knob is cut from each end. A 96 by 21 frame has a 20 point knob, so the bar starts at
    // 10 and is 76 wide.
    return {f.origin.x + k / 2, f.origin.y, std::max(f.size.width - k, 0.0), f.size.height};
}

Rect SliderCell::knobRectFlipped(bool /*flipped*/) const {
    const Rect f = frame();
    const double k = knobThickness();
    const double travel = std::max(f.size.width - k, 0.0);
    return {f.origin.x + fraction() * travel, f.origin.y + (f.size.height - k) / 2, k, k};
}

double SliderCell::valueAtX(double x) const {
    const Rect bar = barRectFlipped(isFlipped());
    const double f = bar.size.width > 0 ? std::clamp((x - bar.origin.x) / bar.size.width, 0.0, 1.0) : 0.0;
    return m_min + f * (m_max - m_min);
}

Slider::Slider(Rect frame) : Control(frame) {
    setCell(std::make_unique<SliderCell>());
    setAccessibilityRole("AXSlider");
}

Value Slider::accessibilityValue() const {
    Value set = View::accessibilityValue();
    return set.isNil() ? Value(doubleValue()) : set;
}

std::shared_ptr<Slider> Slider::sliderWithValue(double value, double minValue, double maxValue,
                                                ControlAction action) {
    auto slider = std::make_shared<Slider>(Rect{0, 0, 96, 21});
    // The range goes in before the value, because storing clamps to the range of that moment: 50
    // would be cut to 1 under the default 0 to 1.
    slider->setMinValue(minValue);
    slider->setMaxValue(maxValue);
    slider->setDoubleValue(value);
    slider->setAction(std::move(action));
    return slider;
}

void Slider::setSliderCell(std::unique_ptr<SliderCell> cell) {
    if (!cell) return;
    const SliderCell* old = sliderCell();
    cell->setMinValue(old->minValue());
    cell->setMaxValue(old->maxValue());
    cell->setObjectValue(old->objectValue());
    cell->setEnabled(old->isEnabled());
    cell->setContinuous(old->isContinuous());
    cell->setTag(old->tag());
    // Installed last, since old points at the cell being replaced.
    setCell(std::move(cell));
}

void Slider::setMinValue(double value) {
    sliderCell()->setMinValue(value);
    sliderCell()->setObjectValue(objectValue());
    setNeedsDisplay(true);
}

void Slider::setMaxValue(double value) {
    sliderCell()->setMaxValue(value);
    sliderCell()->setObjectValue(objectValue());
    setNeedsDisplay(true);
}

double Slider::trackedValue(double x) const {
    const SliderCell* cell = sliderCell();
    if (!m_grabbedKnob) return cell->valueAtX(x);
    // Measured from the press, not from the knob's centre: a press and release on the
    // spot leaves the value exactly as it was, wherever on the knob it landed.
    const double travel = cell->barRectFlipped(isFlipped()).size.width;
    if (!(travel > 0) || x == m_pressX) return m_pressValue;
    // With 76 points of travel and a range of 0 to 1, a press at 40 on value 0.5 dragged to 59
    // gives 0.5 + 19/76 = 0.75.
    const double v = m_pressValue + (x - m_pressX) / travel * (cell->maxValue() - cell->minValue());
    return std::clamp(v, cell->minValue(), std::max(cell->minValue(), cell->maxValue()));
}

void Slider::track(const Event& event) {
    const Point p = convertPointFromView(event.locationInWindow(), nullptr);
    setDoubleValue(trackedValue(p.x));
    if (isContinuous()) sendAction();
}

void Slider::mouseDown(const Event& event) {
    if (!isEnabled()) return;
    m_tracking = true;
    const Point p = convertPointFromView(event.locationInWindow(), nullptr);
    m_grabbedKnob = MouseInRect(p, sliderCell()->knobRectFlipped(isFlipped()), isFlipped());
    // The press state must be complete before track runs, because trackedValue reads it.
    m_pressX = p.x;
    m_pressValue = doubleValue();
    setHighlighted(true);
    track(event);
}

void Slider::mouseDragged(const Event& event) {
    if (m_tracking) track(event);
}

void Slider::mouseUp(const Event& event) {
    if (!m_tracking) return;
    m_tracking = false;
    setHighlighted(false);
    if (!isContinuous()) {
        const Point p = convertPointFromView(event.locationInWindow(), nullptr);
        setDoubleValue(trackedValue(p.x));
        sendAction();
    }
    // Cleared only now, because trackedValue above still needs it to choose its branch.
    m_grabbedKnob = false;
}

}  // namespace ns
