// SPDX-License-Identifier: Apache-2.0
// Colours: one RGB space for sRGB, calibrated and device colours, HSB conversion,
// blending, system colours and dynamic colours resolved by appearance, identity.
#include "appkit/NSColor.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using ns::Color;

TEST(NSColor, HSBConvertsBothWays) {
    struct Case {
        double h, s, b;
        ns::RGBA rgb;
    };
    // Fourth case worked through: the largest component is the brightness 0.8, the smallest 0.8 *
    // (1 - 0.5) = 0.4, and a hue of half a turn is cyan, so green and blue take the larger value
    // and red the smaller.
    const Case cases[] = {
        {0, 1, 1, {1, 0, 0, 1}},          {1.0 / 3, 1, 1, {0, 1, 0, 1}}, {2.0 / 3, 1, 1, {0, 0, 1, 1}},
        {0.5, 0.5, 0.8, {0.4, 0.8, 0.8, 1}}, {0, 0, 0.25, {0.25, 0.25, 0.25, 1}},
    };
    for (const Case& c : cases) {
        const Color color = Color::colorWithCalibratedHue(c.h, c.s, c.b);
        EXPECT_NEAR(color.redComponent(), c.rgb.red, 1e-12);
        EXPECT_NEAR(color.greenComponent(), c.rgb.green, 1e-12);
        EXPECT_NEAR(color.blueComponent(), c.rgb.blue, 1e-12);
        // A grey has the same RGB for every hue, so its hue cannot be recovered and is not
        // compared.
        if (c.s > 0) {
            EXPECT_NEAR(color.hueComponent(), c.h, 1e-12);
        }
        EXPECT_NEAR(color.saturationComponent(), c.s, 1e-12);
        EXPECT_NEAR(color.brightnessComponent(), c.b, 1e-12);
    }
    // A hue of a whole turn and one below zero wrap.
    EXPECT_EQ(Color::colorWithHue(1.0, 1, 1).rgba(), Color::colorWithHue(0, 1, 1).rgba());
    EXPECT_NEAR(Color::colorWithHue(-0.25, 1, 1).hueComponent(), 0.75, 1e-12);
}

TEST(NSColor, RGBSpacesAreOneAndBlendingIsLinearPerComponent) {
    EXPECT_EQ(Color::colorWithSRGBRed(0.1, 0.2, 0.3, 0.4), Color::colorWithDeviceRed(0.1, 0.2, 0.3, 0.4));
    EXPECT_EQ(Color::colorWithCalibratedRed(0.1, 0.2, 0.3), Color::colorWithSRGBRed(0.1, 0.2, 0.3));
    // A white colour keeps its own kind, yet converts to RGB with its white value in the
    // components.
    const Color white = Color::colorWithWhite(0.45);
    EXPECT_EQ(white.kind(), Color::Kind::White);
    EXPECT_DOUBLE_EQ(white.whiteComponent(), 0.45);
    EXPECT_DOUBLE_EQ(white.colorUsingSRGB().greenComponent(), 0.45);

    const Color band = Color::colorWithCalibratedHue(0.61, 0.85, 1.0);
    // The fraction is the share of the other colour: 0.65 of white and 0.35 of the band. White's
    // components are 1, which leaves the bare 0.65 in the sums below.
    const Color light = band.blendedColorWithFraction(0.65, Color::whiteColor());
    EXPECT_NEAR(light.redComponent(), 0.35 * band.redComponent() + 0.65, 1e-15);
    EXPECT_NEAR(light.blueComponent(), 0.35 * band.blueComponent() + 0.65, 1e-15);
    // Alpha is blended like the other components: 0.5 * 0.2 + 0.5 * 1 = 0.6.
    EXPECT_DOUBLE_EQ(Color::blackColor().colorWithAlphaComponent(0.2).blendedColorWithFraction(0.5, Color::whiteColor())
                         .alphaComponent(),
                     0.6);
    // A default-constructed colour tests false and blending it gives another such colour, while
    // reading its components yields zeros.
    EXPECT_FALSE(Color().blendedColorWithFraction(0.5, Color::whiteColor()));
    EXPECT_EQ(Color().rgba(), (ns::RGBA{0, 0, 0, 0}));
}

TEST(NSColor, SystemAndDynamicColoursResolveByAppearance) {
    const Color red = Color::systemRedColor();
    EXPECT_EQ(red.colorName(), "systemRed");
    EXPECT_NE(red.rgbaForAppearance(ns::NSAppearanceNameAqua), red.rgbaForAppearance(ns::NSAppearanceNameDarkAqua));
    {
        // Until the closing brace, component reads that name no appearance resolve as dark;
        // afterwards the same object gives its light green value again.
        ns::ScopedDrawingAppearance dark(ns::NSAppearanceNameDarkAqua);
        EXPECT_DOUBLE_EQ(red.greenComponent(), 69.0 / 255);
        EXPECT_DOUBLE_EQ(red.colorWithAlphaComponent(0.3).alphaComponent(), 0.3);
    }
    EXPECT_DOUBLE_EQ(red.greenComponent(), 59.0 / 255);
    EXPECT_FALSE(Color::systemColorNamed("noSuchColour"));

    int calls = 0;
    std::string lastAppearance;
    // The provider captures the counter and the string by reference, so both are declared before
    // the colour and outlive it.
    const Color dynamic = Color::colorWithName("Quilo.text", [&](std::string_view appearance) {
        ++calls;
        lastAppearance = appearance;
        return ns::IsDarkAppearanceName(appearance) ? Color::whiteColor() : Color::blackColor();
    });
    EXPECT_EQ(dynamic.colorName(), "Quilo.text");
    EXPECT_DOUBLE_EQ(dynamic.rgbaForAppearance(ns::NSAppearanceNameDarkAqua).red, 1);
    EXPECT_EQ(lastAppearance, ns::NSAppearanceNameDarkAqua);
    // No appearance is set here, so the read resolves as light and gives black. It is the second
    // provider call, after the explicit dark one; creating the colour and reading its name made
    // none.
    EXPECT_DOUBLE_EQ(dynamic.redComponent(), 0);
    EXPECT_EQ(calls, 2);
    // Resolution happens at each use: a fixed copy keeps what it saw.
    const Color fixed = dynamic.colorUsingSRGB();
    EXPECT_EQ(fixed.kind(), Color::Kind::RGB);
    // Identity follows the underlying object: a copy shares it, while the converted colour is a
    // separate one.
    EXPECT_TRUE(sameObject(dynamic, Color(dynamic)));
    EXPECT_FALSE(sameObject(dynamic, fixed));
    // A provider answering with its own colour does not recurse.
    Color* self = nullptr;
    // The lambda captures the pointer by reference because the colour does not exist yet. The
    // pointer is null until the next statement, so nothing may resolve the colour before then.
    const Color loop = Color::colorWithName("loop", [&](std::string_view) { return *self; });
    self = const_cast<Color*>(&loop);
    // Resolving the colour through itself ends in a fully transparent result.
    EXPECT_EQ(loop.alphaComponent(), 0);
}

}  // namespace
