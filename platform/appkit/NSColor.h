// SPDX-License-Identifier: Apache-2.0
// ns::Color: the colours views draw with.
//
// sRGB, calibrated RGB and device RGB are one space here (the views draw into 8-bit
// sRGB bitmaps and no view tells them apart); grey colours keep their white level and
// HSB colours are stored as the RGB they name. Components are not clamped, so an
// extended value survives until it is drawn.
//
// A colour is a shared immutable object: copying shares it and `sameObject` tells
// identity, for palettes whose named roles must be the very same colour as a slot.
// Named system colours come from one table of ours with a light and a dark value;
// they and dynamic colours (a name plus a provider) resolve against an appearance
// name each time they are used, by default the thread's current drawing appearance.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ns {

inline constexpr const char* NSAppearanceNameAqua = "NSAppearanceNameAqua";
inline constexpr const char* NSAppearanceNameDarkAqua = "NSAppearanceNameDarkAqua";

// The appearance that colours resolve against while drawing on this thread (Aqua unless
// set). The view layer sets it around each view's drawing.
const std::string& CurrentDrawingAppearanceName();
void SetCurrentDrawingAppearanceName(std::string_view name);
// True for the dark appearance names (DarkAqua and its high-contrast/vibrant variants).
bool IsDarkAppearanceName(std::string_view name);

class ScopedDrawingAppearance {
public:
    explicit ScopedDrawingAppearance(std::string_view name);
    ~ScopedDrawingAppearance();
    ScopedDrawingAppearance(const ScopedDrawingAppearance&) = delete;
    ScopedDrawingAppearance& operator=(const ScopedDrawingAppearance&) = delete;

private:
    std::string m_previous;
};

// Straight (not premultiplied) components.
struct RGBA {
    double red = 0, green = 0, blue = 0, alpha = 1;
    friend constexpr bool operator==(const RGBA&, const RGBA&) = default;
};

class Color;
using ColorProvider = std::function<Color(std::string_view appearanceName)>;

class Color {
public:
    enum class Kind { RGB, White, System, Dynamic };

    // nil: draws nothing and resolves to clear.
    Color() = default;

    static Color colorWithSRGBRed(double r, double g, double b, double a = 1);
    static Color colorWithCalibratedRed(double r, double g, double b, double a = 1);
    static Color colorWithDeviceRed(double r, double g, double b, double a = 1);
    static Color colorWithWhite(double white, double a = 1);
    static Color colorWithCalibratedWhite(double white, double a = 1);
    // Hue in [0, 1] turns (1 wraps to 0); saturation and brightness in [0, 1].
    static Color colorWithHue(double h, double s, double b, double a = 1);
    static Color colorWithCalibratedHue(double h, double s, double b, double a = 1) {
        return colorWithHue(h, s, b, a);
    }
    // A colour resolved by `provider` at each use; `name` is its colour name.
    static Color colorWithName(std::string name, ColorProvider provider);
    // A named colour of the system table ("systemRed", "labelColor", ...), or nil.
    static Color systemColorNamed(std::string_view name);

    // The fixed colours.
    static Color blackColor();
    static Color whiteColor();
    static Color clearColor();
    static Color grayColor();
    static Color lightGrayColor();
    static Color darkGrayColor();
    static Color redColor();
    static Color greenColor();
    static Color blueColor();
    static Color yellowColor();
    static Color cyanColor();
    static Color magentaColor();
    static Color orangeColor();
    static Color purpleColor();
    static Color brownColor();
    // The system colours that follow the appearance.
    static Color systemRedColor() { return systemColorNamed("systemRed"); }
    static Color systemOrangeColor() { return systemColorNamed("systemOrange"); }
    static Color systemYellowColor() { return systemColorNamed("systemYellow"); }
    static Color systemGreenColor() { return systemColorNamed("systemGreen"); }
    static Color systemTealColor() { return systemColorNamed("systemTeal"); }
    static Color systemCyanColor() { return systemColorNamed("systemCyan"); }
    static Color systemBlueColor() { return systemColorNamed("systemBlue"); }
    static Color systemIndigoColor() { return systemColorNamed("systemIndigo"); }
    static Color systemPurpleColor() { return systemColorNamed("systemPurple"); }
    static Color systemPinkColor() { return systemColorNamed("systemPink"); }
    static Color systemBrownColor() { return systemColorNamed("systemBrown"); }
    static Color systemGrayColor() { return systemColorNamed("systemGray"); }
    static Color labelColor() { return systemColorNamed("labelColor"); }
    static Color secondaryLabelColor() { return systemColorNamed("secondaryLabelColor"); }
    static Color tertiaryLabelColor() { return systemColorNamed("tertiaryLabelColor"); }
    static Color textColor() { return systemColorNamed("textColor"); }
    static Color controlTextColor() { return systemColorNamed("controlTextColor"); }
    static Color disabledControlTextColor() { return systemColorNamed("disabledControlTextColor"); }
    static Color placeholderTextColor() { return systemColorNamed("placeholderTextColor"); }
    static Color controlColor() { return systemColorNamed("controlColor"); }
    static Color controlBackgroundColor() { return systemColorNamed("controlBackgroundColor"); }
    static Color textBackgroundColor() { return systemColorNamed("textBackgroundColor"); }
    static Color windowBackgroundColor() { return systemColorNamed("windowBackgroundColor"); }
    static Color separatorColor() { return systemColorNamed("separatorColor"); }
    static Color gridColor() { return systemColorNamed("gridColor"); }
    static Color controlAccentColor() { return systemColorNamed("controlAccentColor"); }
    static Color selectedContentBackgroundColor() { return systemColorNamed("selectedContentBackgroundColor"); }
    static Color selectedTextBackgroundColor() { return systemColorNamed("selectedTextBackgroundColor"); }
    static Color keyboardFocusIndicatorColor() { return systemColorNamed("keyboardFocusIndicatorColor"); }
    static Color linkColor() { return systemColorNamed("linkColor"); }

    explicit operator bool() const { return m_impl != nullptr; }
    Kind kind() const;
    // The colour name of a system or dynamic colour; empty otherwise.
    const std::string& colorName() const;
    bool isDynamic() const { return kind() == Kind::System || kind() == Kind::Dynamic; }

    // Components after resolving against the thread's current drawing appearance.
    RGBA rgba() const { return rgbaForAppearance(CurrentDrawingAppearanceName()); }
    RGBA rgbaForAppearance(std::string_view appearanceName) const;
    double redComponent() const { return rgba().red; }
    double greenComponent() const { return rgba().green; }
    double blueComponent() const { return rgba().blue; }
    double alphaComponent() const { return rgba().alpha; }
    // The white level of a grey colour; for an RGB colour the Rec. 709 luma of its
    // components (what a conversion to a grey space gives).
    double whiteComponent() const;
    double hueComponent() const;
    double saturationComponent() const;
    double brightnessComponent() const;

    // A fixed RGB colour with the components resolved now (the conversions to sRGB,
    // calibrated and device RGB). Nil for nil.
    Color colorUsingSRGB() const;
    Color colorUsingDeviceRGB() const { return colorUsingSRGB(); }
    Color colorUsingCalibratedRGB() const { return colorUsingSRGB(); }
    // Same colour with another alpha; a dynamic colour stays dynamic.
    Color colorWithAlphaComponent(double alpha) const;
    // (1 − fraction) × this + fraction × other per component, alpha included; the
    // result is a fixed RGB colour. Nil when either is nil.
    Color blendedColorWithFraction(double fraction, const Color& other) const;

    // Makes this the fill and stroke colour of the current graphics context.
    void set() const;
    void setFill() const;
    void setStroke() const;

    // Same kind and components (and provider identity for dynamic colours).
    friend bool operator==(const Color& a, const Color& b);
    friend bool sameObject(const Color& a, const Color& b) { return a.m_impl == b.m_impl; }

    std::string description() const;

private:
    struct Impl;
    explicit Color(std::shared_ptr<const Impl> impl) : m_impl(std::move(impl)) {}
    std::shared_ptr<const Impl> m_impl;
};

// HSB (hue in turns) to RGB and back, as the colour constructors and accessors use.
RGBA RGBFromHSB(double h, double s, double b, double a = 1);
void HSBFromRGB(const RGBA& c, double* h, double* s, double* b);

}  // namespace ns
