// SPDX-License-Identifier: Apache-2.0
// Text: attributes, attributed strings, and measuring and drawing them at a point or
// in a rectangle with Pango.
//
// Lines are a fixed distance apart: the line height of the largest font set in the
// text (its primary face's ascender − descender + leading), and each baseline lies
// that font's ascender below the line's top. A glyph taken from a fallback face (◩, ⌾,
// ⌄ and ▸ come from DejaVu) therefore moves neither the baseline nor the line height.
// Layout is fractional: widths, line positions and alignment offsets are never
// rounded. Drawing is not: Cairo's image backend puts each glyph's origin on a whole
// pixel, so ink may sit up to half a pixel from where the layout placed it (the same
// text at x and at x + 0.25 can give the same pixels). Text is drawn upright whichever
// way the context is flipped: at a point, the point is the top-left corner of the text
// in a flipped context and its bottom-left corner otherwise; in a rectangle, lines
// start at the rectangle's top edge.
//
// Truncating and clipping line-break modes set each paragraph on one line (cut with
// "…" at the tail, middle or head, or not at all). A cut line measures what it shows,
// the "…" at its own advance, so right- and centre-aligned truncated text stays in
// place (Pango alone stretches the "…" over whatever room the cut left, so every cut
// line would measure the whole box). Word and character wrapping break lines at the
// width. A maximum number of lines drops the lines after it, truncating the last kept
// line at its tail when more text followed. In a rectangle, the first line is always
// drawn and later lines only while they fit in its height.
#pragma once

#include "appkit/NSColor.h"
#include "appkit/NSFont.h"
#include "appkit/NSGeometry.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ns {

// The platform's numbering on this system.
enum class TextAlignment { Left = 0, Right = 1, Center = 2, Justified = 3, Natural = 4 };
enum class LineBreakMode {
    WordWrapping = 0,
    CharWrapping = 1,
    Clipping = 2,
    TruncatingHead = 3,
    TruncatingTail = 4,
    TruncatingMiddle = 5,
};

struct ParagraphStyle {
    TextAlignment alignment = TextAlignment::Natural;
    LineBreakMode lineBreakMode = LineBreakMode::WordWrapping;
    // Extra space after each line.
    double lineSpacing = 0;
    friend bool operator==(const ParagraphStyle&, const ParagraphStyle&) = default;
};

struct TextShadow {
    Size offset;
    double blurRadius = 0;
    Color color;
};

// Missing attributes take the defaults: the system font of 12 points, black, a natural
// word-wrapping paragraph, no shadow.
struct TextAttributes {
    std::optional<Font> font;
    Color foregroundColor;
    std::optional<ParagraphStyle> paragraphStyle;
    std::optional<TextShadow> shadow;
};

// Ranges count UTF-16 code units, as the platform's strings do.
struct TextRange {
    std::size_t location = 0;
    std::size_t length = 0;
};

class AttributedString {
public:
    struct Run {
        TextRange range;
        TextAttributes attributes;
    };

    AttributedString() = default;
    explicit AttributedString(std::string text, TextAttributes attributes = {});

    const std::string& string() const { return m_text; }
    // Length in UTF-16 code units.
    std::size_t length() const { return m_length; }
    const std::vector<Run>& runs() const { return m_runs; }
    // Attributes at a UTF-16 index (the defaults past the end).
    const TextAttributes& attributesAtIndex(std::size_t index) const;

    // Replaces the attributes over the range (clamped to the string).
    void setAttributes(const TextAttributes& attributes, TextRange range);
    // Sets only the given attributes over the range, keeping the others.
    void setFont(const Font& font, TextRange range);
    void setForegroundColor(const Color& color, TextRange range);
    void setParagraphStyle(const ParagraphStyle& style, TextRange range);
    void append(const AttributedString& other);

    Size size() const;
    void drawAtPoint(Point point) const;
    void drawInRect(const Rect& rect, int maximumNumberOfLines = 0) const;
    // The size the text takes when set in `size.width` (0: unlimited) with at most
    // `maximumNumberOfLines` lines (0: any number).
    Size sizeInWidth(double width, int maximumNumberOfLines = 0) const;

private:
    template <typename Apply>
    void editRange(TextRange range, Apply apply);
    std::string m_text;
    std::size_t m_length = 0;
    std::vector<Run> m_runs;  // cover [0, length) in order, none empty
};

// The plain-string forms with one set of attributes.
Size SizeWithAttributes(std::string_view text, const TextAttributes& attributes);
void DrawAtPoint(std::string_view text, Point point, const TextAttributes& attributes);
void DrawInRect(std::string_view text, const Rect& rect, const TextAttributes& attributes,
                int maximumNumberOfLines = 0);
// Size of the text set in `width` (0: unlimited), as drawInRect lays it out.
Size SizeInWidth(std::string_view text, double width, const TextAttributes& attributes,
                 int maximumNumberOfLines = 0);

// Number of characters that the text's fonts could not show (drawn as boxes). Zero
// for every symbol the views draw.
int UnknownGlyphCount(std::string_view text, const TextAttributes& attributes);

}  // namespace ns
