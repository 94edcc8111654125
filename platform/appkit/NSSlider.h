// SPDX-License-Identifier: Apache-2.0
// ns::Slider and ns::SliderCell: a horizontal linear slider with a double value
// between a minimum and a maximum.
//
// Geometry (cell frame = the slider's bounds, width W, height H): the knob is a
// square of side k = min(H, 20); its centre travels along the bar from k/2 to W − k/2,
// so the bar rectangle handed to drawBarInside is (k/2, 0, W − k, H) and the knob
// rectangle is (f·(W − k), (H − k)/2, k, k) for the value's fraction f. A press on the
// track (off the knob), and a drag that began there, at x sets f = (x − k/2) / (W − k),
// clamped to 0…1: x along the track minus the knob. A press on the knob grabs it where
// it is: the value stays, and a drag moves it by the drag's distance from the press
// ((x − press x) / (W − k) of the range, clamped), so the knob keeps its offset under
// the pointer. A continuous slider sends its action on the press and on every drag
// event; a non-continuous one sends it once on release.
#pragma once

#include "appkit/NSControl.h"

namespace ns {

class SliderCell : public Cell {
public:
    SliderCell();

    double minValue() const { return m_min; }
    void setMinValue(double value) { m_min = value; }
    double maxValue() const { return m_max; }
    void setMaxValue(double value) { m_max = value; }
    // The value is kept inside [min, max].
    void setObjectValue(Value value) override;
    // (value − min) / (max − min), clamped; 0 when the range is empty.
    double fraction() const;

    double knobThickness() const;
    Rect barRectFlipped(bool flipped) const;
    Rect knobRectFlipped(bool flipped) const;
    // The value a press or drag at x (in the control's coordinates) gives.
    double valueAtX(double x) const;

    void drawWithFrame(const Rect& frame, View& view) override;
    // The track, in the bar rectangle; the base draws a plain rounded track with the
    // filled part before the knob.
    virtual void drawBarInside(const Rect& rect, bool flipped);
    // The knob in its rectangle; the base draws a plain circle.
    virtual void drawKnob(const Rect& knobRect);
    void drawKnob() { drawKnob(knobRectFlipped(isFlipped())); }
    Size cellSize() const override { return {ViewNoIntrinsicMetric, 21}; }

private:
    Rect frame() const;
    bool isFlipped() const { return controlView() && controlView()->isFlipped(); }

    double m_min = 0;
    double m_max = 1;
};

class Slider : public Control {
public:
    explicit Slider(Rect frame = {});
    static std::shared_ptr<Slider> sliderWithValue(double value, double minValue, double maxValue,
                                                   ControlAction action);

    SliderCell* sliderCell() const { return static_cast<SliderCell*>(cell()); }
    // Installs a SliderCell subclass; range, value and state are carried over.
    void setSliderCell(std::unique_ptr<SliderCell> cell);

    double minValue() const { return sliderCell()->minValue(); }
    void setMinValue(double value);
    double maxValue() const { return sliderCell()->maxValue(); }
    void setMaxValue(double value);

    void mouseDown(const Event& event) override;
    void mouseDragged(const Event& event) override;
    void mouseUp(const Event& event) override;
    // The value unless one was set.
    Value accessibilityValue() const override;

private:
    // The value for the pointer at x (the slider's coordinates) during this press.
    double trackedValue(double x) const;
    void track(const Event& event);
    bool m_tracking = false;
    // Set while a press that began on the knob is tracked, with where it began.
    bool m_grabbedKnob = false;
    double m_pressX = 0;
    double m_pressValue = 0;
};

}  // namespace ns
