// SPDX-License-Identifier: Apache-2.0
// Colours: fixed RGB and grey values, the system colour table, dynamic colours,
// HSB conversion and blending.
#include "appkit/NSColor.h"

#include "appkit/NSGraphicsContext.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <utility>

namespace ns {

// ---- Current drawing appearance ---------------------------------------------------

namespace {

// Describes colours as handles to a shared Impl and turns them into RGBA when asked. RGB and White
// colours carry fixed numbers, System colours a light and a dark value, and Dynamic colours a
// provider that is called with the appearance name; rgbaForAppearance chooses among them.
// Operations such as colorWithAlphaComponent build a new Impl and leave the shared one untouched.
// A handle without an Impl is the nil colour, which resolves to transparent black. The current
// appearance name is kept per thread, so a change made on one thread is not seen by another.
std::string& currentAppearanceSlot() {
    thread_local std::string name = NSAppearanceNameAqua;
    return name;
}

}  // namespace

// The reference is to the calling thread's own slot, so its text changes with the next Set call;
// copy it to keep the old name.
const std::string& CurrentDrawingAppearanceName() { return currentAppearanceSlot(); }
void SetCurrentDrawingAppearanceName(std::string_view name) { currentAppearanceSlot() = std::string(name); }

// Looks for a part of the name, case-sensitively: "NSAppearanceNameDarkAqua" is dark, while
// "NSAppearanceNameAqua" and an empty name are light.
bool IsDarkAppearanceName(std::string_view name) { return name.find("DarkAqua") != std::string_view::npos; }

// The old name is saved before the body sets the new one. Nested scopes have to end in reverse
// order, on the thread that opened them, for the names to come back correctly.
ScopedDrawingAppearance::ScopedDrawingAppearance(std::string_view name) : m_previous(CurrentDrawingAppearanceName()) {
    SetCurrentDrawingAppearanceName(name);
}
ScopedDrawingAppearance::~ScopedDrawingAppearance() { SetCurrentDrawingAppearanceName(m_previous); }

// ---- HSB ----------------------------------------------------------------------------

RGBA RGBFromHSB(double h, double s, double b, double a) {
    h = h - std::floor(h);  // hue is a turn: 1.0 and -0.25 wrap
    const double sector = h * 6;
    // A tiny negative hue such as -1e-20 rounds to exactly 1.0 after the wrap, which would give
    // sector 6. The limit keeps it at 5 with f = 1, and the result is still red.
    const int i = std::min(static_cast<int>(sector), 5);
    const double f = sector - i;
    // p is the lowest channel, q the one falling across the sector and t the one rising. Hue 0.25
    // at full saturation and brightness gives sector 1.5, so i = 1, f = 0.5, q = 0.5 and the
    // colour {0.5, 1, 0}.
    const double p = b * (1 - s), q = b * (1 - s * f), t = b * (1 - s * (1 - f));
    switch (i) {
    case 0: return {b, t, p, a};
    case 1: return {q, b, p, a};
    case 2: return {p, b, t, a};
    case 3: return {p, q, b, a};
    case 4: return {t, p, b, a};
    default: return {b, p, q, a};
    }
}

// Each output pointer may be null when the caller does not want that value. For {1, 0.5, 0} delta
// is 1, the hue 0.5 / 6 = 0.083, and saturation and brightness are both 1.
void HSBFromRGB(const RGBA& c, double* h, double* s, double* b) {
    const double mx = std::max({c.red, c.green, c.blue});
    const double mn = std::min({c.red, c.green, c.blue});
    const double delta = mx - mn;
    double hue = 0;
    // Greys have no spread between channels; they keep hue 0 and avoid a division by zero.
    if (delta > 0) {
        if (mx == c.red) hue = (c.green - c.blue) / delta;
        else if (mx == c.green) hue = 2 + (c.blue - c.red) / delta;
        else hue = 4 + (c.red - c.green) / delta;
        hue /= 6;
        // Happens when red is highest and blue exceeds green: {1, 0, 0.5} gives -0.083, which
        // becomes 0.917.
        if (hue < 0) hue += 1;
    }
    if (h) *h = hue;
    if (s) *s = mx > 0 ? delta / mx : 0;
    if (b) *b = mx;
}

// ---- The colour object -------------------------------------------------------------

struct Color::Impl {
    // Decides which of the fields below carry meaning; the others stay at their defaults.
    Kind kind = Kind::RGB;
    RGBA components;  // RGB and White (white level in red, green and blue)
    std::string name;  // System and Dynamic
    RGBA light, dark;  // System
    // Called again on each resolve and its answer is not stored, so the colour can follow the
    // appearance.
    ColorProvider provider;  // Dynamic
    // A dynamic or system colour with its alpha replaced (colorWithAlphaComponent).
    std::optional<double> alphaOverride;
};

namespace {

// Published light and dark values of the platform's named colours (sRGB, 0-255, alpha).
// Views that ask for a system colour by name, with no value of their own, draw with
// these.
struct SystemColorEntry {
    const char* name;
    // Red, green and blue are on a 0 to 255 scale, but alpha is already 0 to 1.
    std::array<double, 4> light, dark;
};
constexpr SystemColorEntry kSystemColors[] = {
    {"systemRed", {255, 59, 48, 1}, {255, 69, 58, 1}},
    {"systemOrange", {255, 149, 0, 1}, {255, 159, 10, 1}},
    {"systemYellow", {255, 204, 0, 1}, {255, 214, 10, 1}},
    {"systemGreen", {40, 205, 65, 1}, {50, 215, 75, 1}},
    {"systemTeal", {89, 173, 196, 1}, {106, 196, 220, 1}},
    {"systemCyan", {85, 190, 240, 1}, {90, 200, 245, 1}},
    {"systemBlue", {0, 122, 255, 1}, {10, 132, 255, 1}},
    {"systemIndigo", {88, 86, 214, 1}, {94, 92, 230, 1}},
    {"systemPurple", {175, 82, 222, 1}, {191, 90, 242, 1}},
    {"systemPink", {255, 45, 85, 1}, {255, 55, 95, 1}},
    {"systemBrown", {162, 132, 94, 1}, {172, 142, 104, 1}},
    {"systemGray", {142, 142, 147, 1}, {152, 152, 157, 1}},
    {"labelColor", {0, 0, 0, 0.85}, {255, 255, 255, 0.85}},
    {"secondaryLabelColor", {0, 0, 0, 0.5}, {255, 255, 255, 0.55}},
    {"tertiaryLabelColor", {0, 0, 0, 0.26}, {255, 255, 255, 0.25}},
    {"textColor", {0, 0, 0, 1}, {255, 255, 255, 1}},
    {"controlTextColor", {0, 0, 0, 0.85}, {255, 255, 255, 0.85}},
    {"disabledControlTextColor", {0, 0, 0, 0.25}, {255, 255, 255, 0.25}},
    {"placeholderTextColor", {0, 0, 0, 0.25}, {255, 255, 255, 0.25}},
    {"controlColor", {255, 255, 255, 1}, {255, 255, 255, 0.25}},
    {"controlBackgroundColor", {255, 255, 255, 1}, {30, 30, 30, 1}},
    {"textBackgroundColor", {255, 255, 255, 1}, {30, 30, 30, 1}},
    {"windowBackgroundColor", {236, 236, 236, 1}, {50, 50, 50, 1}},
    {"separatorColor", {0, 0, 0, 0.1}, {255, 255, 255, 0.1}},
    {"gridColor", {230, 230, 230, 1}, {26, 26, 26, 1}},
    {"controlAccentColor", {0, 122, 255, 1}, {10, 132, 255, 1}},
    {"selectedContentBackgroundColor", {0, 99, 225, 1}, {0, 88, 208, 1}},
    {"selectedTextBackgroundColor", {179, 215, 255, 1}, {63, 99, 139, 1}},
    {"keyboardFocusIndicatorColor", {0, 103, 244, 0.5}, {26, 169, 255, 0.5}},
    {"linkColor", {0, 104, 218, 1}, {65, 156, 255, 1}},
};

// Alpha is passed through undivided: {255, 149, 0, 1} becomes {1, 0.584, 0, 1}.
RGBA fromTable(const std::array<double, 4>& v) { return {v[0] / 255, v[1] / 255, v[2] / 255, v[3]}; }

}  // namespace

Color Color::colorWithSRGBRed(double r, double g, double b, double a) {
    auto impl = std::make_shared<Impl>();
    impl->components = {r, g, b, a};
    return Color(std::move(impl));
}
// No conversion takes place: calibrated and device values are taken as sRGB, so equal numbers make
// equal colours.
Color Color::colorWithCalibratedRed(double r, double g, double b, double a) { return colorWithSRGBRed(r, g, b, a); }
Color Color::colorWithDeviceRed(double r, double g, double b, double a) { return colorWithSRGBRed(r, g, b, a); }

Color Color::colorWithWhite(double white, double a) {
    auto impl = std::make_shared<Impl>();
    impl->kind = Kind::White;
    // The level fills all three channels, so the value can be returned as RGBA without a special
    // case. The kind still differs, so white 1 does not compare equal to sRGB 1 1 1.
    impl->components = {white, white, white, a};
    return Color(std::move(impl));
}
Color Color::colorWithCalibratedWhite(double white, double a) { return colorWithWhite(white, a); }

Color Color::colorWithHue(double h, double s, double b, double a) {
    // The result is a plain RGB colour and the given hue is not kept: a hue of 1.0 reads back as
    // 0.
    const RGBA c = RGBFromHSB(h, s, b, a);
    return colorWithSRGBRed(c.red, c.green, c.blue, c.alpha);
}

Color Color::colorWithName(std::string name, ColorProvider provider) {
    // Refusing an empty provider here is what lets rgbaForAppearance call it without a check.
    if (!provider) return {};
    auto impl = std::make_shared<Impl>();
    impl->kind = Kind::Dynamic;
    impl->name = std::move(name);
    impl->provider = std::move(provider);
    return Color(std::move(impl));
}

// The name must match a table entry exactly; otherwise the nil colour is returned. Both values are
// copied, so the choice between light and dark waits until the colour is resolved.
Color Color::systemColorNamed(std::string_view name) {
    for (const SystemColorEntry& e : kSystemColors) {
        if (name != e.name) continue;
        auto impl = std::make_shared<Impl>();
        impl->kind = Kind::System;
        impl->name = e.name;
        impl->light = fromTable(e.light);
        impl->dark = fromTable(e.dark);
        return Color(std::move(impl));
    }
    return {};
}

Color Color::blackColor() { return colorWithWhite(0); }
Color Color::whiteColor() { return colorWithWhite(1); }
// This is a real colour with alpha 0, not the nil colour: it has kind White and is described as
// "white 0 0".
Color Color::clearColor() { return colorWithWhite(0, 0); }
Color Color::grayColor() { return colorWithWhite(0.5); }
Color Color::lightGrayColor() { return colorWithWhite(2.0 / 3); }
Color Color::darkGrayColor() { return colorWithWhite(1.0 / 3); }
Color Color::redColor() { return colorWithSRGBRed(1, 0, 0); }
Color Color::greenColor() { return colorWithSRGBRed(0, 1, 0); }
Color Color::blueColor() { return colorWithSRGBRed(0, 0, 1); }
Color Color::yellowColor() { return colorWithSRGBRed(1, 1, 0); }
Color Color::cyanColor() { return colorWithSRGBRed(0, 1, 1); }
Color Color::magentaColor() { return colorWithSRGBRed(1, 0, 1); }
Color Color::orangeColor() { return colorWithSRGBRed(1, 0.5, 0); }
Color Color::purpleColor() { return colorWithSRGBRed(0.5, 0, 0.5); }
Color Color::brownColor() { return colorWithSRGBRed(0.6, 0.4, 0.2); }

// The nil colour answers RGB too, so the kind alone does not tell whether there is a colour.
Color::Kind Color::kind() const { return m_impl ? m_impl->kind : Kind::RGB; }

const std::string& Color::colorName() const {
    // Gives the nil colour something lasting to return a reference to.
    static const std::string empty;
    return m_impl ? m_impl->name : empty;
}

RGBA Color::rgbaForAppearance(std::string_view appearanceName) const {
    if (!m_impl) return {0, 0, 0, 0};
    RGBA c;
    switch (m_impl->kind) {
    case Kind::RGB:
    // Returns before the alpha override is looked at, because colorWithAlphaComponent writes the
    // alpha of these kinds straight into the components.
    case Kind::White: return m_impl->components;
    case Kind::System: c = IsDarkAppearanceName(appearanceName) ? m_impl->dark : m_impl->light; break;
    case Kind::Dynamic: {
        const Color resolved = m_impl->provider(appearanceName);
        // A provider that answers with another dynamic colour is resolved once more
        // against the same appearance; one answering with itself would recurse, so a
        // dynamic answer of the same object resolves to clear.
        c = sameObject(resolved, *this) ? RGBA{0, 0, 0, 0} : resolved.rgbaForAppearance(appearanceName);
        break;
    }
    }
    // The override replaces the alpha and does not multiply it: labelColor has 0.85, and with an
    // override of 0.5 it resolves to 0.5.
    if (m_impl->alphaOverride) c.alpha = *m_impl->alphaOverride;
    return c;
}

double Color::whiteComponent() const {
    if (kind() == Kind::White) return m_impl->components.red;
    const RGBA c = rgba();
    // The weights add up to 1, so a grey RGB colour returns its own level, while pure green gives
    // 0.7152.
    return 0.2126 * c.red + 0.7152 * c.green + 0.0722 * c.blue;
}

double Color::hueComponent() const {
    double h = 0;
    HSBFromRGB(rgba(), &h, nullptr, nullptr);
    return h;
}
double Color::saturationComponent() const {
    double s = 0;
    HSBFromRGB(rgba(), nullptr, &s, nullptr);
    return s;
}
double Color::brightnessComponent() const {
    double b = 0;
    HSBFromRGB(rgba(), nullptr, nullptr, &b);
    return b;
}

Color Color::colorUsingSRGB() const {
    if (!m_impl) return {};
    if (m_impl->kind == Kind::RGB) return *this;
    // Fixes a System or Dynamic colour at its value of this moment; the result no longer follows
    // the appearance.
    const RGBA c = rgba();
    return colorWithSRGBRed(c.red, c.green, c.blue, c.alpha);
}

Color Color::colorWithAlphaComponent(double alpha) const {
    if (!m_impl) return {};
    // Copied because other handles may share this Impl. The copy keeps the name and provider, so a
    // System or Dynamic colour still follows the appearance with its new alpha.
    auto impl = std::make_shared<Impl>(*m_impl);
    if (impl->kind == Kind::RGB || impl->kind == Kind::White) impl->components.alpha = alpha;
    else impl->alphaOverride = alpha;
    return Color(std::move(impl));
}

Color Color::blendedColorWithFraction(double fraction, const Color& other) const {
    if (!m_impl || !other.m_impl) return {};
    const RGBA a = rgba(), b = other.rgba();
    // The fraction is the share of the other colour: 0.25 from black towards white gives 0.25 in
    // each channel. It is not clamped, so values outside 0 to 1 go beyond the two colours.
    const double f = fraction, g = 1 - fraction;
    return colorWithSRGBRed(g * a.red + f * b.red, g * a.green + f * b.green, g * a.blue + f * b.blue,
                            g * a.alpha + f * b.alpha);
}

void Color::set() const {
    // Without a current graphics context the call does nothing; the colour is not remembered for
    // later.
    if (GraphicsContext* ctx = GraphicsContext::currentContext()) {
        ctx->setFillColor(*this);
        ctx->setStrokeColor(*this);
    }
}
void Color::setFill() const {
    if (GraphicsContext* ctx = GraphicsContext::currentContext()) ctx->setFillColor(*this);
}
void Color::setStroke() const {
    if (GraphicsContext* ctx = GraphicsContext::currentContext()) ctx->setStrokeColor(*this);
}

bool operator==(const Color& a, const Color& b) {
    // Covers two nil colours, and is the one way for Dynamic colours to be equal.
    if (a.m_impl == b.m_impl) return true;
    if (!a.m_impl || !b.m_impl || a.m_impl->kind != b.m_impl->kind) return false;
    const Color::Impl& x = *a.m_impl;
    const Color::Impl& y = *b.m_impl;
    switch (x.kind) {
    case Color::Kind::RGB:
    case Color::Kind::White: return x.components == y.components;
    // Light and dark need no comparing, since both come from the table entry of that name.
    case Color::Kind::System: return x.name == y.name && x.alphaOverride == y.alphaOverride;
    case Color::Kind::Dynamic: return false;  // providers have no equality: identity only
    }
    return false;
}

std::string Color::description() const {
    if (!m_impl) return "nil";
    char buffer[96];
    const RGBA c = m_impl->kind == Kind::RGB || m_impl->kind == Kind::White ? m_impl->components : rgba();
    switch (m_impl->kind) {
    case Kind::White: std::snprintf(buffer, sizeof buffer, "white %g %g", c.red, c.alpha); return buffer;
    case Kind::RGB:
        std::snprintf(buffer, sizeof buffer, "sRGB %g %g %g %g", c.red, c.green, c.blue, c.alpha);
        return buffer;
    // System and Dynamic colours give their name alone, so a replaced alpha does not show in the
    // text.
    default: return m_impl->name;
    }
}

}  // namespace ns
