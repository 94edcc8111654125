// SPDX-License-Identifier: Apache-2.0
// ns::Font: the fonts text is set in, as a small value (design, weight, size).
//
// The system font is Noto Sans CJK SC, with DejaVu Sans and then DejaVu Sans Mono for
// the symbols it lacks; the monospaced font is DejaVu Sans Mono. Two weights exist:
// up to medium is regular, semibold and above is bold. The monospaced-digit system
// font is the system font with tabular figures, so every digit has one width.
// Sizes are points at 72 dpi, unhinted: a font's metrics scale exactly with its size.
#pragma once

#include <string>

namespace ns {

// The platform's weight scale.
inline constexpr double FontWeightUltraLight = -0.8;
inline constexpr double FontWeightThin = -0.6;
inline constexpr double FontWeightLight = -0.4;
inline constexpr double FontWeightRegular = 0;
inline constexpr double FontWeightMedium = 0.23;
inline constexpr double FontWeightSemibold = 0.3;
inline constexpr double FontWeightBold = 0.4;
inline constexpr double FontWeightHeavy = 0.56;
inline constexpr double FontWeightBlack = 0.62;

class Font {
public:
    enum class Design { System, MonospacedDigit, Monospaced };

    // The system font of 12 points. The factories give the standard size (13 points)
    // for a size of zero, as the platform does, and for sizes that cannot be set
    // (negative, not finite, 4096 points or more).
    Font() = default;
    static Font systemFontOfSize(double size, double weight = FontWeightRegular);
    static Font boldSystemFontOfSize(double size) { return systemFontOfSize(size, FontWeightBold); }
    static Font monospacedDigitSystemFontOfSize(double size, double weight = FontWeightRegular);
    static Font monospacedSystemFontOfSize(double size, double weight = FontWeightRegular);
    static double systemFontSize() { return 13; }
    static double smallSystemFontSize() { return 11; }
    static double labelFontSize() { return 10; }

    Design design() const { return m_design; }
    double pointSize() const { return m_size; }
    double weight() const { return m_weight; }
    // Semibold and heavier draw bold.
    bool isBold() const { return m_weight >= FontWeightSemibold; }
    Font fontWithSize(double size) const;
    // "NotoSansCJKsc-Regular", "NotoSansCJKsc-Bold", "DejaVuSansMono", ...
    std::string fontName() const;
    std::string familyName() const;

    // Metrics of the primary face at this size (points; descender is negative).
    double ascender() const;
    double descender() const;
    double leading() const;
    double capHeight() const;
    double xHeight() const;
    // ascender − descender + leading: the height of one line of text.
    double lineHeight() const;

    friend bool operator==(const Font&, const Font&) = default;

private:
    Font(Design design, double size, double weight) : m_design(design), m_size(size), m_weight(weight) {}
    Design m_design = Design::System;
    double m_size = 12;
    double m_weight = FontWeightRegular;
};

}  // namespace ns
