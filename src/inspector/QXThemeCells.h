// SPDX-License-Identifier: Apache-2.0
// The inspector's themed cells: a slider cell whose track shows the colour meaning of
// its parameter, and a number-field cell drawn in a sunken well. Both draw flat inside
// the workspace window.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "appkit/NSSlider.h"
#include "appkit/NSTextField.h"

class QXBlueSliderCell : public ns::SliderCell {
public:
    // The parameter key the track colours follow, or none. Safe from any thread.
    std::optional<std::string> colorKey() const;
    void setColorKey(std::optional<std::string> key);

    // The track's colours left to right for the key, or empty (a plain track):
    // "temperature" and "tint" sweep between two colours, "vibrance" and "saturation"
    // from grey through the system yellow, green, blue and pink, and an HSL mixer key
    // "hsl<component>_<band>" shows its band's hue sweep, saturation ramp or luminance
    // ramp. Any other key, or a key that does not parse, gives none.
    std::vector<ns::Color> trackColors() const;
    static std::vector<ns::Color> trackColorsForKey(const std::optional<std::string>& key);

    // A 5-point track centred in the bar: flat in the workspace without track colours,
    // else a sunken well under the colour sweep or the plain gradient track with its
    // value part.
    void drawBarInside(const ns::Rect& rect, bool flipped) override;
    // Flat oval in the workspace; the soft control in light; an accent-rimmed oval in dark.
    void drawKnob(const ns::Rect& knobRect) override;

private:
    mutable std::mutex m_mutex;
    std::optional<std::string> m_colorKey;
};

class QXNumberFieldCell : public ns::TextFieldCell {
public:
    // The well (flat in the workspace, a sunken soft control otherwise), then the text
    // without shadow in the frame inset by 4 × 3.
    void drawWithFrame(const ns::Rect& frame, ns::View& view) override;
};
