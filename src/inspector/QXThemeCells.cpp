// SPDX-License-Identifier: Apache-2.0
// The themed slider and number-field cells.
#include "inspector/QXThemeCells.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "appkit/NSBezierPath.h"
#include "appkit/NSGradient.h"
#include "appkit/NSGraphicsContext.h"
#include "inspector/QXTheme.h"

namespace {

// Draws a slider's bar and knob and a number field's well, picking the look at draw time from the
// workspace test and the light or dark theme. The slider's colour key sits behind a mutex; a
// static lookup turns a copy of it into gradient colours, and drawBarInside asks for them on each
// pass, reading an empty list as the plain track. The drawing methods give up when there is no
// current graphics context and put their state changes between a save and a restore.
ns::BezierPath rounded(const ns::Rect& rect, double radius) {
    return ns::BezierPath::bezierPathWithRoundedRect(rect, radius, radius);
}

bool inWorkspace(const ns::Cell& cell) { return QXThemeWorkspaceContext(cell.controlView()); }

// Reads "<int>_<int>" exactly; nothing else.
bool parseTwoIntegers(std::string_view text, long* first, long* second) {
    // from_chars skips no spaces and takes no plus sign, but it does accept a minus. "1_3" gives 1
    // and 3, while "1_3x" fails because parsing stops before the end. The first output may already
    // be set when the result is false.
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    auto r = std::from_chars(begin, end, *first);
    // The end test must come before the dereference: for "12" the parse stops at the end, where
    // there is no character to read.
    if (r.ec != std::errc() || r.ptr == end || *r.ptr != '_') return false;
    r = std::from_chars(r.ptr + 1, end, *second);
    return r.ec == std::errc() && r.ptr == end;
}

// Wraps a hue into the range from 0 up to 1, so 1.06 becomes 0.06.
double fractionalPart(double x) { return x - std::floor(x); }

}  // namespace

std::optional<std::string> QXBlueSliderCell::colorKey() const {
    // Returns a copy, so the caller never holds a reference to the guarded string after the lock
    // is released.
    std::lock_guard lock(m_mutex);
    return m_colorKey;
}

void QXBlueSliderCell::setColorKey(std::optional<std::string> key) {
    std::lock_guard lock(m_mutex);
    m_colorKey = std::move(key);
}

std::vector<ns::Color> QXBlueSliderCell::trackColors() const { return trackColorsForKey(colorKey()); }

std::vector<ns::Color> QXBlueSliderCell::trackColorsForKey(const std::optional<std::string>& key) {
    if (!key) return {};
    if (*key == "temperature") {
        return {ns::Color::colorWithSRGBRed(0.21, 0.45, 1.0), ns::Color::colorWithSRGBRed(1.0, 0.78, 0.27)};
    }
    if (*key == "tint") {
        return {ns::Color::colorWithSRGBRed(0.2, 0.85, 0.36), ns::Color::colorWithSRGBRed(0.95, 0.23, 0.88)};
    }
    if (*key == "vibrance" || *key == "saturation") {
        return {ns::Color::colorWithWhite(0.45), ns::Color::systemYellowColor(), ns::Color::systemGreenColor(),
                ns::Color::systemBlueColor(), ns::Color::systemPinkColor()};
    }
    constexpr std::string_view prefix = "hsl";
    // A bare "hsl" is not longer than the prefix, so it falls through to the empty result at the
    // end.
    if (key->size() > prefix.size() && std::string_view(*key).substr(0, prefix.size()) == prefix) {
        long component = 0, band = 0;
        if (!parseTwoIntegers(std::string_view(*key).substr(prefix.size()), &component, &band)) return {};
        // Red, orange, yellow, green, cyan, blue, purple, magenta.
        constexpr double kBandHues[8] = {0.0, 0.08, 0.16, 0.33, 0.5, 0.61, 0.76, 0.9};
        // The clamp keeps the index inside the table: band 9 uses the last hue, 0.9, and band -1
        // the first, 0.0.
        const double hue = kBandHues[std::clamp(band, 0L, 7L)];
        const ns::Color bandColor = ns::Color::colorWithCalibratedHue(hue, 0.85, 1.0);
        // Adding 0.9 and wrapping equals stepping back by 0.1 without going negative. Band 0
        // sweeps through 0.9, 0.0 and 0.1; band 4 through 0.4, 0.5 and 0.6.
        if (component == 0) {
            return {ns::Color::colorWithCalibratedHue(fractionalPart(hue + 0.9), 0.9, 1.0), bandColor,
                    ns::Color::colorWithCalibratedHue(fractionalPart(hue + 0.1), 0.9, 1.0)};
        }
        if (component == 1) return {ns::Color::colorWithWhite(0.45), bandColor};
        // Takes every component other than 0 and 1, not just 2.
        return {ns::Color::blackColor(), bandColor, bandColor.blendedColorWithFraction(0.65, ns::Color::whiteColor())};
    }
    return {};
}

void QXBlueSliderCell::drawBarInside(const ns::Rect& rect, bool /*flipped*/) {
    ns::GraphicsContext* ctx = ns::GraphicsContext::currentContext();
    if (!ctx) return;
    const bool light = QXThemeIsLight();
    const ns::Rect track{rect.origin.x, rect.origin.y + rect.size.height / 2 - 2.5, rect.size.width, 5};
    // The tiny floor avoids dividing by zero when minimum and maximum are equal. With a range of
    // -100 to 100, a value of 50 gives 150 / 200 = 0.75; the clamp keeps the value part within the
    // track.
    const double fraction =
        std::clamp((doubleValue() - minValue()) / std::max(maxValue() - minValue(), 0.000001), 0.0, 1.0);
    const ns::Rect valuePart{track.origin.x, track.origin.y, track.size.width * fraction, track.size.height};
    const std::vector<ns::Color> colors = trackColors();
    ctx->saveGraphicsState();
    // Both conditions matter: a slider with track colours takes the other branch even in the
    // workspace, so its sweep is still shown.
    if (inWorkspace(*this) && colors.empty()) {
        ns::Color::colorWithCalibratedWhite(light ? 0.64 : 0.29, 1).setFill();
        rounded(track, 2.5).fill();
        if (fraction > 0) {
            ns::Color::colorWithCalibratedWhite(light ? 0.36 : 0.69, 1).setFill();
            rounded(valuePart, 2.5).fill();
        }
    } else {
        // Negative insets enlarge the rect, so the well is 7 points high and shows as a rim around
        // the 5-point track drawn over it.
        QXDrawSoftControl(true, false, false, ns::InsetRect(track, -0.5, -1), 3.5);
        if (!colors.empty()) {
            // No value part is drawn over a colour sweep; it would cover the colours, and the knob
            // alone shows the value.
            ns::Gradient(colors).drawInBezierPath(rounded(track, 2.5), 0);
        } else {
            const ns::BezierPath path = rounded(track, 2.5);
            ns::Gradient(QXThemeColor("track"), QXThemeColor("slot9")).drawInBezierPath(path, 90);
            ns::BezierPath outline = path;
            outline.setLineWidth(0.6);
            (light ? QXThemeColor("accent").colorWithAlphaComponent(0.2) : ns::Color::colorWithWhite(0, 0.28))
                .setStroke();
            outline.stroke();
            if (fraction > 0) {
                ns::Gradient(QXThemeColor("activeTop"), QXThemeColor("activeBottom"))
                    .drawInBezierPath(rounded(valuePart, 2), 0);
            }
        }
    }
    ctx->restoreGraphicsState();
}

void QXBlueSliderCell::drawKnob(const ns::Rect& knobRect) {
    ns::GraphicsContext* ctx = ns::GraphicsContext::currentContext();
    if (!ctx) return;
    const ns::Rect r = ns::InsetRect(knobRect, 1, 1);
    const bool light = QXThemeIsLight();
    ctx->saveGraphicsState();
    if (inWorkspace(*this)) {
        ns::Color::colorWithCalibratedWhite(light ? 0.94 : 0.87, 1).setFill();
        ns::BezierPath::bezierPathWithOvalInRect(r).fill();
    } else if (light) {
        // Half the shorter side as radius turns a square knob rect into a circle. This is the one
        // look that responds to highlighting.
        QXDrawSoftControl(false, false, isHighlighted(), r, std::min(r.size.width, r.size.height) / 2);
    } else {
        ns::BezierPath oval = ns::BezierPath::bezierPathWithOvalInRect(r);
        QXThemeColor("knob").setFill();
        oval.fill();
        QXThemeColor("accent").setStroke();
        oval.setLineWidth(0.7);
        oval.stroke();
    }
    ctx->restoreGraphicsState();
}

void QXNumberFieldCell::drawWithFrame(const ns::Rect& frame, ns::View& view) {
    ns::GraphicsContext* ctx = ns::GraphicsContext::currentContext();
    if (!ctx) return;
    const bool light = QXThemeIsLight();
    ctx->saveGraphicsState();
    if (inWorkspace(*this)) {
        // The stroke is centred on its path and reaches 0.25 points outward, so the half-point
        // inset keeps it inside the frame.
        ns::BezierPath well = rounded(ns::InsetRect(frame, 0.5, 0.5), 2.5);
        ns::Color::colorWithCalibratedWhite(light ? 0.82 : 0.19, 1).setFill();
        well.fill();
        ns::Color::colorWithCalibratedWhite(light ? 0.55 : 0.34, 1).setStroke();
        well.setLineWidth(0.5);
        well.stroke();
    } else {
        QXDrawSoftControl(true, false, false, ns::InsetRect(frame, 1, 2), 5);
    }
    ctx->restoreGraphicsState();
    // The theme's text shadow is none: the text draws as the plain cell sets it.
    ctx->saveGraphicsState();
    // Runs in its own saved state, after the well's fill and stroke settings have been restored,
    // so neither drawing step affects the other's state or what is drawn later.
    drawInteriorWithFrame(ns::InsetRect(frame, 4, 3), view);
    ctx->restoreGraphicsState();
}
