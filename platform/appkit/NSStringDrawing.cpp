// SPDX-License-Identifier: Apache-2.0
// Attributed strings and their layout with Pango: lines broken or truncated as the
// paragraph style says, placed by our own line metrics (the primary fonts' ascender
// and line height, never a fallback face's), drawn upright in flipped and unflipped
// contexts through the graphics context's single drawing entry.
#include "appkit/NSStringDrawing.h"

#include "appkit/NSGraphicsContext+Private.h"
#include "appkit/NSFont+Private.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace ns {

// ---- UTF-8 and UTF-16 -----------------------------------------------------------------

namespace {

// Valid UTF-8 (invalid bytes become U+FFFD) and, for every UTF-16 index, the byte
// offset where its character starts (one past the end included).
struct TextIndex {
    std::string utf8;
    std::vector<std::size_t> byteOfUnit;
};

// Decodes one character at a time and records offsets into the repaired text, not the input. For
// "a😀b" byteOfUnit is {0, 1, 5, 5, 6}: the emoji's second unit holds the offset just after its
// four bytes, so a run boundary between the two halves leaves the whole character in the earlier
// run.
TextIndex indexText(std::string_view text) {
    TextIndex out;
    out.utf8.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The lead byte's high bits give the sequence length. A stray continuation byte, or a byte
        // from 0xF8 up, gives 0 and is treated as invalid.
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        // The bounds test comes before the loop reads any continuation byte, so a sequence cut off
        // by the end of the text is rejected without reading past it.
        bool ok = n != 0 && i + n <= text.size();
        for (std::size_t k = 1; ok && k < n; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            ok = (cc & 0xC0) == 0x80;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are invalid too.
        static constexpr std::uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
        // kMin is indexed by sequence length. The bytes C0 80 decode to 0, below the two-byte
        // minimum of 0x80, and are rejected.
        ok = ok && cp >= kMin[n] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        out.byteOfUnit.push_back(out.utf8.size());
        if (ok) {
            out.utf8.append(text.substr(i, n));
            if (cp >= 0x10000) out.byteOfUnit.push_back(out.utf8.size());  // second surrogate: same character
            i += n;
        } else {
            // Only one byte is consumed, so the bytes after it are decoded afresh. E2 82 followed
            // by "a" becomes two replacement characters and then "a", each counting as one UTF-16
            // unit.
            out.utf8.append("\xEF\xBF\xBD");
            i += 1;
        }
    }
    // This closing entry lets a run's end be looked up like its start. It is also there for empty
    // text, which keeps the subtraction in utf16Length from wrapping.
    out.byteOfUnit.push_back(out.utf8.size());
    return out;
}

std::size_t utf16Length(std::string_view text) { return indexText(text).byteOfUnit.size() - 1; }

// The static object outlives every caller, so attributesAtIndex can return a reference to it.
const TextAttributes& defaultAttributes() {
    static const TextAttributes defaults;
    return defaults;
}

Font fontOf(const TextAttributes& a) { return a.font.value_or(Font()); }
ParagraphStyle paragraphOf(const TextAttributes& a) { return a.paragraphStyle.value_or(ParagraphStyle()); }

}  // namespace

// ---- Attributed strings -------------------------------------------------------------

AttributedString::AttributedString(std::string text, TextAttributes attributes) : m_text(std::move(text)) {
    // The length counts units of the repaired text while m_text keeps the bytes as given. layOut
    // repairs them again in the same way, so run ranges and byte offsets agree.
    m_length = utf16Length(m_text);
    // Empty text gets no run, so its attributes are dropped and layOut uses the defaults.
    if (m_length > 0) m_runs.push_back({{0, m_length}, std::move(attributes)});
}

// The reference may point into m_runs, so it must not be kept across an edit or an append.
const TextAttributes& AttributedString::attributesAtIndex(std::size_t index) const {
    for (const Run& run : m_runs) {
        if (index >= run.range.location && index < run.range.location + run.range.length) return run.attributes;
    }
    return defaultAttributes();
}

// Rebuilds the run list, splitting each run where the range begins and ends and applying the
// change to the middle piece only. Editing {3, 4} in a single run of 10 units leaves runs at 0–3,
// 3–7 and 7–10. Neighbours that end up with equal attributes are not merged.
template <typename Apply>
void AttributedString::editRange(TextRange range, Apply apply) {
    const std::size_t begin = std::min(range.location, m_length);
    // The length is limited to what remains before it is added, so a huge length meaning "to the
    // end" cannot overflow the sum.
    const std::size_t end = std::min(m_length, begin + std::min(range.length, m_length - begin));
    if (begin >= end) return;
    std::vector<Run> runs;
    for (const Run& run : m_runs) {
        const std::size_t r0 = run.range.location, r1 = r0 + run.range.length;
        // Clamping makes the middle piece empty for a run outside the range. With an edit of 5–8,
        // a run at 0–3 gives cuts {0, 3, 3, 3} and is copied whole and unchanged.
        const std::size_t cuts[4] = {r0, std::clamp(begin, r0, r1), std::clamp(end, r0, r1), r1};
        for (int k = 0; k < 3; ++k) {
            // Skipping empty pieces keeps the rule that no run is empty.
            if (cuts[k + 1] <= cuts[k]) continue;
            Run piece{{cuts[k], cuts[k + 1] - cuts[k]}, run.attributes};
            if (k == 1) apply(piece.attributes);
            runs.push_back(std::move(piece));
        }
    }
    m_runs = std::move(runs);
}

void AttributedString::setAttributes(const TextAttributes& attributes, TextRange range) {
    editRange(range, [&](TextAttributes& a) { a = attributes; });
}
void AttributedString::setFont(const Font& font, TextRange range) {
    editRange(range, [&](TextAttributes& a) { a.font = font; });
}
void AttributedString::setForegroundColor(const Color& color, TextRange range) {
    editRange(range, [&](TextAttributes& a) { a.foregroundColor = color; });
}
void AttributedString::setParagraphStyle(const ParagraphStyle& style, TextRange range) {
    editRange(range, [&](TextAttributes& a) { a.paragraphStyle = style; });
}

void AttributedString::append(const AttributedString& other) {
    for (const Run& run : other.m_runs) {
        // The shift uses the length from before the append, so m_length may grow only after this
        // loop. A run {0, 3} appended to five units becomes {5, 3}.
        m_runs.push_back({{run.range.location + m_length, run.range.length}, run.attributes});
    }
    m_text += other.m_text;
    m_length += other.m_length;
}

// ---- Layout -----------------------------------------------------------------------

namespace {

struct LaidLine {
    // Borrowed from the PangoLayout and valid only while that layout lives unchanged.
    PangoLayoutLine* line = nullptr;
    double width = 0;
};

struct Layout {
    PangoLayout* layout = nullptr;
    std::vector<LaidLine> lines;
    double ascender = 0;
    double lineHeight = 0;
    double lineSpacing = 0;
    double width = 0;  // widest line
    TextAlignment alignment = TextAlignment::Natural;
    std::optional<TextShadow> shadow;

    Layout() = default;
    // The destructor drops the one reference held on the PangoLayout; a copy would drop it a
    // second time.
    Layout(const Layout&) = delete;
    Layout& operator=(const Layout&) = delete;
    ~Layout() {
        if (layout) g_object_unref(layout);
    }
    // Spacing counts only between lines: three lines of 14 with spacing 2 make 46.
    double height() const {
        const double n = static_cast<double>(lines.size());
        return n > 0 ? n * lineHeight + (n - 1) * lineSpacing : 0;
    }
};

guint16 channel16(double v) { return static_cast<guint16>(std::lround(std::clamp(v, 0.0, 1.0) * 65535)); }

// Pango widens the "…" of a truncated line by whatever room the cut left, so the line
// always measures the full box and alignment has nothing to place. The ellipsis gets
// its natural advance back here (the glyphs after it move left with it), and the
// amount taken off, in Pango units, is returned for the line's width.
int shrinkEllipsis(PangoLayoutLine* line) {
    int removed = 0;
    for (GSList* r = line->runs; r; r = r->next) {
        auto* run = static_cast<PangoGlyphItem*>(r->data);
        if (!run || !(run->item->analysis.flags & PANGO_ANALYSIS_FLAG_IS_ELLIPSIS)) continue;
        for (int i = 0; i < run->glyphs->num_glyphs; ++i) {
            PangoGlyphInfo& glyph = run->glyphs->glyphs[i];
            PangoRectangle natural;
            pango_font_get_glyph_extents(run->item->analysis.font, glyph.glyph, nullptr, &natural);
            // Advances are only ever reduced to the natural one, so a second pass over the same
            // line would remove nothing and return 0.
            if (natural.width >= 0 && natural.width < glyph.geometry.width) {
                removed += glyph.geometry.width - natural.width;
                glyph.geometry.width = natural.width;
            }
        }
    }
    return removed;
}

// Builds the layout used for both measuring and drawing, so the two agree. Text, attributes,
// width, wrapping and truncation must all be set before the lines are fetched, since Pango breaks
// lines from those settings. A width of 0 or less means unlimited.
std::unique_ptr<Layout> layOut(const AttributedString& text, double width, int maximumLines) {
    auto out = std::make_unique<Layout>();
    const TextIndex index = indexText(text.string());
    // Alignment, line breaking, spacing and shadow come from the first run and hold for the whole
    // text; only font and colour vary by run.
    const TextAttributes& first = text.runs().empty() ? defaultAttributes() : text.runs().front().attributes;
    const ParagraphStyle paragraph = paragraphOf(first);
    out->alignment = paragraph.alignment;
    out->lineSpacing = paragraph.lineSpacing;
    out->shadow = first.shadow;

    // Line metrics from the primary faces of every font set in the text (the default
    // font when the text is empty, so that an empty line still has a height).
    double ascender = 0, descender = 0, leading = 0;
    auto addFont = [&](const Font& font) {
        ascender = std::max(ascender, font.ascender());
        // Descenders are negative, hence the minimum. The three extremes are taken separately and
        // may come from different fonts: ascender 12, descender -3 and leading 1 give a line
        // height of 16.
        descender = std::min(descender, font.descender());
        leading = std::max(leading, font.leading());
    };
    if (text.runs().empty()) addFont(fontOf(first));
    for (const AttributedString::Run& run : text.runs()) addFont(fontOf(run.attributes));
    out->ascender = ascender;
    out->lineHeight = ascender - descender + leading;

    out->layout = pango_layout_new(ThreadPangoContext());
    pango_layout_set_text(out->layout, index.utf8.data(), static_cast<int>(index.utf8.size()));
    PangoAttrList* attrs = pango_attr_list_new();
    for (const AttributedString::Run& run : text.runs()) {
        const guint start = static_cast<guint>(index.byteOfUnit[run.range.location]);
        const guint end = static_cast<guint>(index.byteOfUnit[run.range.location + run.range.length]);
        const Font font = fontOf(run.attributes);
        PangoFontDescription* desc = CreateFontDescription(font);
        // The byte range is set before insertion because the list orders attributes by start
        // index. The list then owns the attribute.
        auto add = [&](PangoAttribute* a) {
            a->start_index = start;
            a->end_index = end;
            pango_attr_list_insert(attrs, a);
        };
        add(pango_attr_font_desc_new(desc));
        pango_font_description_free(desc);
        if (*FontFeatures(font)) add(pango_attr_font_features_new(FontFeatures(font)));
        const Color color = run.attributes.foregroundColor ? run.attributes.foregroundColor : Color::blackColor();
        const RGBA c = color.rgba();
        add(pango_attr_foreground_new(channel16(c.red), channel16(c.green), channel16(c.blue)));
        // Pango takes a foreground alpha of 0 as "not set" and would draw fully transparent text
        // opaque, so the lowest value passed is 1.
        add(pango_attr_foreground_alpha_new(std::max<guint16>(1, channel16(c.alpha))));
    }
    pango_layout_set_attributes(out->layout, attrs);
    pango_attr_list_unref(attrs);

    const bool wraps = paragraph.lineBreakMode == LineBreakMode::WordWrapping ||
                       paragraph.lineBreakMode == LineBreakMode::CharWrapping;
    // Without a width Pango neither wraps nor truncates, so clipped text keeps its natural length
    // on one line per paragraph. Pango units are 1/1024, so 100.3 becomes 102707.
    if (width > 0 && paragraph.lineBreakMode != LineBreakMode::Clipping) {
        pango_layout_set_width(out->layout, static_cast<int>(std::floor(width * PANGO_SCALE)));
    }
    if (wraps) {
        pango_layout_set_wrap(out->layout, paragraph.lineBreakMode == LineBreakMode::CharWrapping
                                               ? PANGO_WRAP_CHAR
                                               : PANGO_WRAP_WORD_CHAR);
        if (maximumLines > 0 && width > 0) {
            // The last kept line ends in "…" when text was cut after it.
            pango_layout_set_ellipsize(out->layout, PANGO_ELLIPSIZE_END);
            // A negative height is a line limit for each paragraph, not for the whole text, so the
            // loop below has to cap the total. With a maximum of 2, two paragraphs of three lines
            // come back as four lines and the first two are kept.
            pango_layout_set_height(out->layout, -maximumLines);
        }
    } else if (width > 0) {
        switch (paragraph.lineBreakMode) {
        case LineBreakMode::TruncatingHead: pango_layout_set_ellipsize(out->layout, PANGO_ELLIPSIZE_START); break;
        case LineBreakMode::TruncatingTail: pango_layout_set_ellipsize(out->layout, PANGO_ELLIPSIZE_END); break;
        case LineBreakMode::TruncatingMiddle: pango_layout_set_ellipsize(out->layout, PANGO_ELLIPSIZE_MIDDLE); break;
        default: break;
        }
    }

    // Lines are taken writable: an ellipsis run's advance is set back to its own.
    for (GSList* l = pango_layout_get_lines(out->layout); l; l = l->next) {
        if (maximumLines > 0 && static_cast<int>(out->lines.size()) >= maximumLines) break;
        auto* line = static_cast<PangoLayoutLine*>(l->data);
        PangoRectangle logical;
        pango_layout_line_get_extents(line, nullptr, &logical);
        // The extents are read before shrinkEllipsis narrows the glyphs, so the removed amount is
        // subtracted exactly once.
        const double w = static_cast<double>(logical.width - shrinkEllipsis(line)) / PANGO_SCALE;
        out->lines.push_back({line, w});
        out->width = std::max(out->width, w);
    }
    return out;
}

// Justified, left and natural text all start at the left edge. A line wider than the box gets a
// negative offset: 120 in a box of 100 starts at -10 when centred and at -20 when right-aligned.
double alignedX(const Layout& layout, const LaidLine& line, double boxWidth) {
    switch (layout.alignment) {
    case TextAlignment::Center: return (boxWidth - line.width) / 2;
    case TextAlignment::Right: return boxWidth - line.width;
    default: return 0;
    }
}

// Draws the lines with the first line's top at `top` (user space) and the box's
// left edge at `left`; `lineCount` lines at most.
void drawLayout(const Layout& layout, double left, double top, double boxWidth, std::size_t lineCount) {
    GraphicsContext* ctx = GraphicsContext::currentContext();
    if (!ctx || layout.lines.empty() || !std::isfinite(left) || !std::isfinite(top) || !std::isfinite(boxWidth)) return;
    const bool flipped = ctx->isFlipped();
    GraphicsContext::Backend& b = ctx->backend();
    // Saved so that the text's own shadow does not outlast this call. Text without a shadow is
    // drawn with whatever shadow the context already has.
    const std::optional<ShadowState> savedShadow = b.state.shadow;
    if (layout.shadow) {
        // As a set shadow: the height points down the screen in a flipped context.
        const Size offset{layout.shadow->offset.width, flipped ? -layout.shadow->offset.height : layout.shadow->offset.height};
        b.state.shadow = ShadowState{offset, layout.shadow->blurRadius, layout.shadow->color};
    }
    b.draw([&](cairo_t* cr) {
        cairo_font_options_t* options = cairo_font_options_create();
        cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
        cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
        cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
        cairo_set_font_options(cr, options);
        cairo_font_options_destroy(options);
        // Only a starting colour: layOut gives every run a foreground and an alpha, which Pango
        // applies over it.
        cairo_set_source_rgba(cr, 0, 0, 0, 1);
        for (std::size_t i = 0; i < std::min(lineCount, layout.lines.size()); ++i) {
            const LaidLine& line = layout.lines[i];
            const double step = static_cast<double>(i) * (layout.lineHeight + layout.lineSpacing);
            const double x = left + alignedX(layout, line, boxWidth);
            // Saved and restored for each line, so that neither the offset nor the mirroring
            // carries over to the next.
            cairo_save(cr);
            if (flipped) {
                // The origin is moved to the line's baseline. With ascender 12, line height 16 and
                // spacing 2, the second line's baseline is 30 below the top, which is added here
                // and subtracted in an unflipped context.
                cairo_translate(cr, x, top + step + layout.ascender);
            } else {
                cairo_translate(cr, x, top - step - layout.ascender);
                // In an unflipped context y grows upwards and glyphs would come out upside down;
                // mirroring about the baseline sets them upright.
                cairo_scale(cr, 1, -1);
            }
            cairo_move_to(cr, 0, 0);
            pango_cairo_show_layout_line(cr, line.line);
            cairo_restore(cr);
        }
    });
    b.state.shadow = savedShadow;
}

}  // namespace

Size AttributedString::size() const {
    const auto layout = layOut(*this, 0, 0);
    return {layout->width, layout->height()};
}

Size AttributedString::sizeInWidth(double width, int maximumNumberOfLines) const {
    const auto layout = layOut(*this, width, maximumNumberOfLines);
    return {layout->width, layout->height()};
}

void AttributedString::drawAtPoint(Point point) const {
    const auto layout = layOut(*this, 0, 0);
    GraphicsContext* ctx = GraphicsContext::currentContext();
    if (!ctx) return;
    // drawLayout wants the top edge. In an unflipped context the point is the bottom, so text 30
    // high drawn at y = 10 has its top at 40.
    const double top = ctx->isFlipped() ? point.y : point.y + layout->height();
    // The box is as wide as the widest line, so centred or right-aligned lines are placed relative
    // to that line.
    drawLayout(*layout, point.x, top, layout->width, layout->lines.size());
}

void AttributedString::drawInRect(const Rect& rect, int maximumNumberOfLines) const {
    GraphicsContext* ctx = GraphicsContext::currentContext();
    if (!ctx) return;
    const auto layout = layOut(*this, rect.width(), maximumNumberOfLines);
    // The first line always; later lines while they fit inside the rectangle.
    std::size_t count = layout->lines.empty() ? 0 : 1;
    while (count < layout->lines.size()) {
        // Bottom edge of the next line, by the same sum as Layout::height. With line height 16 and
        // spacing 2, a rectangle 50 high takes two lines (34) but not a third (52). Lines left out
        // here add no "…", which layOut decides from the maximum line count alone.
        const double bottom = static_cast<double>(count + 1) * layout->lineHeight +
                              static_cast<double>(count) * layout->lineSpacing;
        // The small tolerance keeps rounding from dropping the last line of a rectangle sized to
        // the measured height.
        if (bottom > rect.height() + 1e-9) break;
        ++count;
    }
    const double top = ctx->isFlipped() ? rect.minY() : rect.maxY();
    drawLayout(*layout, rect.minX(), top, rect.width(), count);
}

Size SizeWithAttributes(std::string_view text, const TextAttributes& attributes) {
    return AttributedString(std::string(text), attributes).size();
}
void DrawAtPoint(std::string_view text, Point point, const TextAttributes& attributes) {
    AttributedString(std::string(text), attributes).drawAtPoint(point);
}
void DrawInRect(std::string_view text, const Rect& rect, const TextAttributes& attributes, int maximumNumberOfLines) {
    AttributedString(std::string(text), attributes).drawInRect(rect, maximumNumberOfLines);
}
Size SizeInWidth(std::string_view text, double width, const TextAttributes& attributes, int maximumNumberOfLines) {
    return AttributedString(std::string(text), attributes).sizeInWidth(width, maximumNumberOfLines);
}

int UnknownGlyphCount(std::string_view text, const TextAttributes& attributes) {
    const auto layout = layOut(AttributedString(std::string(text), attributes), 0, 0);
    int unknown = 0;
    PangoLayoutIter* iter = pango_layout_get_iter(layout->layout);
    do {
        PangoLayoutRun* run = pango_layout_iter_get_run_readonly(iter);
        // Pango reports a null run at the end of each line. In a do-while loop, continue still
        // evaluates the condition, so the iterator moves on.
        if (!run) continue;
        for (int i = 0; i < run->glyphs->num_glyphs; ++i) {
            // Pango flags a glyph this way when no font, fallbacks included, has the character.
            if (run->glyphs->glyphs[i].glyph & PANGO_GLYPH_UNKNOWN_FLAG) ++unknown;
        }
    } while (pango_layout_iter_next_run(iter));
    pango_layout_iter_free(iter);
    return unknown;
}

}  // namespace ns
