// SPDX-License-Identifier: Apache-2.0
// Text on Pango: metrics of a table of strings held to 0.05 pt (with the fonts' own
// advances as outside values: ideographs one em, DejaVu Sans Mono 1233/2048 em),
// equal-width digits, a fallback glyph that leaves the baseline alone, no unknown
// glyphs among the symbols the views draw, truncation, wrapping to a line count,
// upright text in flipped and unflipped contexts, and identical bytes from a second
// thread.
#include "appkit/NSStringDrawing.h"
#include "appkit/NSFont+Private.h"

#include "AppKitTestSupport.h"

#include <gtest/gtest.h>

#include <fontconfig/fontconfig.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using ns::Font;
using ns::TextAttributes;

TextAttributes withFont(const Font& font, ns::Color color = {}) {
    TextAttributes a;
    a.font = font;
    a.foregroundColor = color;
    return a;
}

// Every symbol character the views draw in their strings.
constexpr const char* kSymbols = "·…↺“”→›◩−↔×⠿✓▸⌘↓↑‹—–°◒●○▾▦⌾⌄←＋";

TEST(NSStringDrawing, MetricsOfATableOfStringsAreStable) {
    struct Case {
        const char* text;
        double system11, semibold13, mono10;
    };
    // Widths in points; the line heights follow from the primary faces alone.
    const Case cases[] = {
        {"Hello, World", 62.9521, 78.9072, 72.2461},
        {"添加模块", 44.0, 52.0, 40.0},
        {"0123456789", 61.0547, 76.6992, 60.2051},
        {"Quilo调色", 49.6543, 60.4756, 50.1025},
        {"◩", 10.3936, 12.2832, 6.0205},
        {"⌾", 6.6230, 7.8271, 6.0205},
        {"⌄", 9.2168, 10.8926, 6.0205},
        {"▸", 5.5215, 6.5254, 6.0205},
        {kSymbols, 270.6123, 322.7236, 185.8984},
    };
    const TextAttributes system11 = withFont(Font::systemFontOfSize(11));
    const TextAttributes semibold13 = withFont(Font::systemFontOfSize(13, ns::FontWeightSemibold));
    const TextAttributes mono10 = withFont(Font::monospacedSystemFontOfSize(10));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const ns::Size s = ns::SizeWithAttributes(c.text, system11);
        EXPECT_NEAR(s.width, c.system11, 0.05);
        EXPECT_DOUBLE_EQ(s.height, Font::systemFontOfSize(11).lineHeight());
        EXPECT_NEAR(ns::SizeWithAttributes(c.text, semibold13).width, c.semibold13, 0.05);
        EXPECT_NEAR(ns::SizeWithAttributes(c.text, mono10).width, c.mono10, 0.05);
    }
    // Outside values: an ideograph is one em; DejaVu Sans Mono advances 1233/2048 em.
    EXPECT_NEAR(ns::SizeWithAttributes("调", withFont(Font::systemFontOfSize(17))).width, 17, 1e-3);
    EXPECT_NEAR(ns::SizeWithAttributes("m", mono10).width, 10 * 1233.0 / 2048, 1e-3);
    // Metrics scale with the size: nothing is hinted or rounded.
    const Font f11 = Font::systemFontOfSize(11), f22 = Font::systemFontOfSize(22);
    EXPECT_NEAR(f22.ascender(), 2 * f11.ascender(), 1e-3);
    EXPECT_NEAR(f22.lineHeight(), 2 * f11.lineHeight(), 1e-3);
    EXPECT_GT(f11.capHeight(), f11.xHeight());
    EXPECT_LT(f11.descender(), 0);
    // Medium sets as regular, semibold as bold.
    EXPECT_EQ(Font::systemFontOfSize(11, ns::FontWeightMedium).fontName(), "NotoSansCJKsc-Regular");
    EXPECT_EQ(Font::systemFontOfSize(11, ns::FontWeightSemibold).fontName(), "NotoSansCJKsc-Bold");
}

TEST(NSStringDrawing, DigitsHaveOneWidthAndSymbolsRealGlyphs) {
    for (const Font& font : {Font::monospacedDigitSystemFontOfSize(10.5, ns::FontWeightBold),
                             Font::systemFontOfSize(11), Font::monospacedSystemFontOfSize(8)}) {
        const double width = ns::SizeWithAttributes("0", withFont(font)).width;
        for (const char* digit : {"1", "2", "3", "4", "5", "6", "7", "8", "9"}) {
            EXPECT_NEAR(ns::SizeWithAttributes(digit, withFont(font)).width, width, 1e-9) << digit;
        }
    }
    for (const Font& font : {Font::systemFontOfSize(11), Font::boldSystemFontOfSize(16),
                             Font::monospacedSystemFontOfSize(10)}) {
        EXPECT_EQ(ns::UnknownGlyphCount(kSymbols, withFont(font)), 0);
        EXPECT_EQ(ns::UnknownGlyphCount("＋ 添加模块 关闭 蒙版，。、", withFont(font)), 0);
    }
    EXPECT_GT(ns::UnknownGlyphCount("\xF0\x9F\x80\x80", withFont(Font::systemFontOfSize(11))), 0);  // 🀀: no face has it
}

// Ink rows of the columns [x0, x1) of a bitmap.
std::vector<int> inkRows(const qxtest::BitmapCanvas& canvas, int x0, int x1) {
    std::vector<int> rows;
    for (int y = 0; y < canvas.bitmap->pixelsHigh(); ++y) {
        for (int x = x0; x < x1; ++x) {
            if (canvas.pixel(x, y)[3] > 0) {
                rows.push_back(y);
                break;
            }
        }
    }
    return rows;
}

TEST(NSStringDrawing, FallbackGlyphsLeaveTheBaselineWhereItWas) {
    const TextAttributes a = withFont(Font::systemFontOfSize(13), ns::Color::whiteColor());
    const double plainWidth = ns::SizeWithAttributes("Ag", a).width;
    for (const char* symbol : {"◩", "⌾"}) {
        qxtest::BitmapCanvas plain(80, 30, 0, true), mixed(80, 30, 0, true);
        ns::GraphicsContext::setCurrentContext(plain.context);
        ns::DrawAtPoint("Ag", {2, 3}, a);
        ns::GraphicsContext::setCurrentContext(mixed.context);
        ns::DrawAtPoint(std::string("Ag") + symbol, {2, 3}, a);
        EXPECT_DOUBLE_EQ(ns::SizeWithAttributes(std::string("Ag") + symbol, a).height,
                         ns::SizeWithAttributes("Ag", a).height);
        // The "Ag" columns are the same pixels with and without the symbol after them.
        const int end = static_cast<int>(2 + plainWidth) - 1;
        for (int y = 0; y < 30; ++y)
            for (int x = 0; x < end; ++x) ASSERT_EQ(plain.pixel(x, y), mixed.pixel(x, y)) << symbol << " " << x << "," << y;
        EXPECT_FALSE(inkRows(mixed, end + 2, 80).empty());
    }
}

TEST(NSStringDrawing, TextIsUprightInFlippedAndUnflippedContexts) {
    // "T": the bar is the topmost ink; drawn at the same place on screen both ways.
    const TextAttributes a = withFont(Font::systemFontOfSize(20), ns::Color::whiteColor());
    const double h = ns::SizeWithAttributes("T", a).height;
    qxtest::BitmapCanvas flipped(30, 40, 0, true), unflipped(30, 40);
    ns::GraphicsContext::setCurrentContext(flipped.context);
    ns::DrawAtPoint("T", {4, 5}, a);
    ns::GraphicsContext::setCurrentContext(unflipped.context);
    ns::DrawAtPoint("T", {4, 40 - 5 - h}, a);
    const std::vector<int> rows = inkRows(flipped, 0, 30);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows, inkRows(unflipped, 0, 30));
    EXPECT_EQ(flipped.bitmap->representationUsingPNG(), unflipped.bitmap->representationUsingPNG());
    // The bar is wider than the stem: the top ink row has more pixels than the bottom.
    auto width = [&](int y) {
        int n = 0;
        for (int x = 0; x < 30; ++x) n += flipped.pixel(x, y)[3] > 128;
        return n;
    };
    EXPECT_GT(width(rows.front() + 1), width(rows.back() - 1));
}

TEST(NSStringDrawing, TruncationAndWrapping) {
    const std::string long_ = "仅测量 Quilo调色 蜘蛛盘与白平衡 Lens correction";
    for (ns::LineBreakMode mode : {ns::LineBreakMode::TruncatingTail, ns::LineBreakMode::TruncatingMiddle,
                                   ns::LineBreakMode::TruncatingHead}) {
        TextAttributes a = withFont(Font::systemFontOfSize(11));
        a.paragraphStyle = ns::ParagraphStyle{ns::TextAlignment::Left, mode, 0};
        const ns::Size cut = ns::SizeInWidth(long_, 80, a);
        EXPECT_LE(cut.width, 80);
        EXPECT_GT(cut.width, 60);
        EXPECT_DOUBLE_EQ(cut.height, Font::systemFontOfSize(11).lineHeight());
        // Short text is left alone.
        EXPECT_DOUBLE_EQ(ns::SizeInWidth("添加", 80, a).width, 22);
    }
    TextAttributes wrap = withFont(Font::systemFontOfSize(11));
    const double line = Font::systemFontOfSize(11).lineHeight();
    const ns::Size free = ns::SizeInWidth(long_, 80, wrap);
    EXPECT_LE(free.width, 80);
    EXPECT_GE(free.height, 3 * line);
    const ns::Size two = ns::SizeInWidth(long_, 80, wrap, 2);
    EXPECT_DOUBLE_EQ(two.height, 2 * line);
    EXPECT_DOUBLE_EQ(ns::SizeInWidth("a\nb\nc", 0, wrap).height, 3 * line);
    // Clipping sets the whole line, whatever the width.
    wrap.paragraphStyle = ns::ParagraphStyle{ns::TextAlignment::Left, ns::LineBreakMode::Clipping, 0};
    EXPECT_NEAR(ns::SizeInWidth(long_, 80, wrap).width, ns::SizeWithAttributes(long_, wrap).width, 1e-9);
}

// Truncated text keeps its alignment: the "…" counts at its own advance, so a cut line
// is as wide as what it shows and right- or centre-aligned text lands where it should.
// Ink is measured in the bitmap as the span of columns any glyph touches; the box sits
// on whole points, as the views lay out labels, so that only the fonts' own side
// bearings (about 1 px for the full-width "…" at 11 pt) part ink from the box's edge.
TEST(NSStringDrawing, TruncatedTextKeepsItsAlignment) {
    struct Text {
        const char* name;
        const char* text;
    };
    const Text texts[] = {{"CJK", "独立工具层、逐层蒙版与画面控件的颜色校正"},
                          {"Latin", "Independent tool layers with per-layer masks"}};
    const ns::Rect box{10, 4, 130, 18};
    for (const Text& t : texts) {
        for (ns::LineBreakMode mode : {ns::LineBreakMode::TruncatingTail, ns::LineBreakMode::TruncatingMiddle,
                                       ns::LineBreakMode::TruncatingHead}) {
            for (ns::TextAlignment alignment :
                 {ns::TextAlignment::Left, ns::TextAlignment::Center, ns::TextAlignment::Right}) {
                SCOPED_TRACE(std::string(t.name) + " mode " + std::to_string(static_cast<int>(mode)) +
                             " alignment " + std::to_string(static_cast<int>(alignment)));
                TextAttributes a = withFont(Font::systemFontOfSize(11), ns::Color::whiteColor());
                a.paragraphStyle = ns::ParagraphStyle{alignment, mode, 0};
                // The line is cut and measures less than the box: it is what it shows.
                const double full = ns::SizeWithAttributes(t.text, a).width;
                const double cut = ns::SizeInWidth(t.text, box.size.width, a).width;
                ASSERT_GT(full, box.size.width);
                EXPECT_LT(cut, box.size.width);
                EXPECT_GT(cut, box.size.width - 12);
                for (bool flipped : {true, false}) {
                    qxtest::BitmapCanvas canvas(150, 26, 0, flipped);
                    const ns::Rect r = flipped ? box : ns::Rect{box.origin.x, 26 - box.maxY(), box.size.width, box.size.height};
                    ns::DrawInRect(t.text, r, a);
                    int first = -1, last = -1;
                    for (int x = 0; x < 150; ++x) {
                        for (int y = 0; y < 26; ++y) {
                            if (canvas.pixel(x, y)[3] > 0) {
                                if (first < 0) first = x;
                                last = x;
                                break;
                            }
                        }
                    }
                    ASSERT_GE(first, 0);
                    // Ink spans [first, last + 1) in pixel edges.
                    const double inkLeft = first, inkRight = last + 1.0;
                    switch (alignment) {
                    case ns::TextAlignment::Left: EXPECT_NEAR(inkLeft, box.minX(), 1); break;
                    case ns::TextAlignment::Right: EXPECT_NEAR(inkRight, box.maxX(), 1); break;
                    default: EXPECT_NEAR((inkLeft + inkRight) / 2, box.midX(), 1); break;
                    }
                    EXPECT_LE(inkRight, box.maxX() + 1);
                    EXPECT_GE(inkLeft, box.minX() - 1);
                }
            }
        }
    }
}

// Lines with paragraph spacing: the spacing lies between lines, never after the
// last, in the size, in the lines drawn at a point (each line where a one-line
// string of it is drawn, flipped or not) and in how many lines fit a rectangle.
TEST(NSStringDrawing, ParagraphSpacingLiesBetweenLinesOnly) {
    TextAttributes a = withFont(Font::systemFontOfSize(12), ns::Color::whiteColor());
    const TextAttributes single = a;
    const double spacing = 5;
    a.paragraphStyle = ns::ParagraphStyle{ns::TextAlignment::Left, ns::LineBreakMode::WordWrapping, spacing};
    const double line = Font::systemFontOfSize(12).lineHeight();
    const double height = 3 * line + 2 * spacing;
    const char* lines[] = {"Ag", "调色", "Wy"};
    const std::string text = std::string(lines[0]) + "\n" + lines[1] + "\n" + lines[2];
    EXPECT_DOUBLE_EQ(ns::SizeWithAttributes(text, a).height, height);
    EXPECT_DOUBLE_EQ(ns::SizeInWidth(text, 200, a).height, height);
    EXPECT_DOUBLE_EQ(ns::SizeWithAttributes(lines[0], a).height, line);

    for (bool flipped : {true, false}) {
        SCOPED_TRACE(flipped ? "flipped" : "unflipped");
        const int w = 60, h = 80;
        qxtest::BitmapCanvas whole(w, h, 0, flipped), apart(w, h, 0, flipped);
        ns::GraphicsContext::setCurrentContext(whole.context);
        ns::DrawAtPoint(text, {2, 3}, a);
        ns::GraphicsContext::setCurrentContext(apart.context);
        for (int i = 0; i < 3; ++i) {
            // The top of line i lies i x (line + spacing) below the text's top.
            const double down = i * (line + spacing);
            ns::DrawAtPoint(lines[i], {2, flipped ? 3 + down : 3 + height - down - line}, single);
        }
        EXPECT_FALSE(inkRows(whole, 0, w).empty());
        EXPECT_EQ(whole.bitmap->representationUsingPNG(), apart.bitmap->representationUsingPNG());
    }

    // A rectangle just tall enough for three lines draws three; a hair less, two.
    auto drawnLines = [&](double rectHeight) {
        qxtest::BitmapCanvas canvas(60, 80, 0, true);
        ns::DrawInRect(text, {2, 3, 56, rectHeight}, a);
        const std::vector<int> rows = inkRows(canvas, 0, 60);
        return rows.empty() ? 0 : rows.back() > 3 + 2 * (line + spacing) ? 3 : rows.back() > 3 + line + spacing ? 2 : 1;
    };
    EXPECT_EQ(drawnLines(height), 3);
    EXPECT_EQ(drawnLines(height - 0.25), 2);
    EXPECT_EQ(drawnLines(2 * line + spacing), 2);
}

TEST(NSStringDrawing, AlignmentPlacesLinesInTheRectangle) {
    TextAttributes a = withFont(Font::systemFontOfSize(12), ns::Color::whiteColor());
    const double w = ns::SizeWithAttributes("88", a).width;
    for (auto [alignment, left] : {std::pair{ns::TextAlignment::Left, 10.0}, std::pair{ns::TextAlignment::Center, 10 + (60 - w) / 2},
                                   std::pair{ns::TextAlignment::Right, 70 - w}}) {
        a.paragraphStyle = ns::ParagraphStyle{alignment, ns::LineBreakMode::Clipping, 0};
        qxtest::BitmapCanvas canvas(80, 20, 0, true);
        ns::DrawInRect("88", {10, 2, 60, 16}, a);
        int first = -1;
        for (int x = 0; x < 80 && first < 0; ++x)
            if (!inkRows(canvas, x, x + 1).empty()) first = x;
        EXPECT_NEAR(first, left, 2) << static_cast<int>(alignment);
    }
}

TEST(NSStringDrawing, AttributedRunsCountUTF16AndKeepTheirAttributes) {
    ns::AttributedString s("调色😀A", withFont(Font::systemFontOfSize(11)));
    EXPECT_EQ(s.length(), 5u);  // two ideographs, a surrogate pair, one letter
    s.setFont(Font::boldSystemFontOfSize(20), {2, 2});
    s.setForegroundColor(ns::Color::redColor(), {4, 10});
    ASSERT_EQ(s.runs().size(), 3u);
    EXPECT_EQ(s.attributesAtIndex(3).font, Font::boldSystemFontOfSize(20));
    EXPECT_EQ(s.attributesAtIndex(4).foregroundColor, ns::Color::redColor());
    EXPECT_EQ(s.attributesAtIndex(0).font, Font::systemFontOfSize(11));
    // The largest font sets the line.
    EXPECT_DOUBLE_EQ(s.size().height, Font::boldSystemFontOfSize(20).lineHeight());
    ns::AttributedString t("x");
    t.append(s);
    EXPECT_EQ(t.length(), 6u);
    EXPECT_EQ(t.attributesAtIndex(5).foregroundColor, ns::Color::redColor());
    // Invalid UTF-8 is set as replacement characters, not dropped.
    EXPECT_GT(ns::SizeWithAttributes("a\xFF" "b", withFont(Font::systemFontOfSize(11))).width,
              ns::SizeWithAttributes("ab", withFont(Font::systemFontOfSize(11))).width);
}

// Draws a label and a truncated CJK string into a flipped bitmap and returns its bytes.
std::vector<std::uint8_t> drawSample() {
    qxtest::BitmapCanvas canvas(160, 40, 0, true);
    TextAttributes a = withFont(Font::systemFontOfSize(11), ns::Color::colorWithSRGBRed(0.12, 0.28, 0.34));
    a.paragraphStyle = ns::ParagraphStyle{ns::TextAlignment::Center, ns::LineBreakMode::TruncatingMiddle, 0};
    ns::DrawInRect("＋ 添加模块 · 蜘蛛盘与白平衡 ◩ ⌾", {3.25, 2.5, 150, 18}, a);
    ns::DrawAtPoint("0123456789 Quilo调色", {1.5, 21.75}, withFont(Font::monospacedDigitSystemFontOfSize(10.5, ns::FontWeightBold)));
    const std::uint8_t* p = canvas.bitmap->bitmapData();
    return {p, p + canvas.bitmap->dataLength()};
}

TEST(NSStringDrawing, ASecondThreadDrawsTheSameBytes) {
    const std::vector<std::uint8_t> reference = drawSample();
    std::vector<std::uint8_t> fromThread, fromMain;
    std::thread worker([&] {
        for (int i = 0; i < 5; ++i) fromThread = drawSample();
    });
    for (int i = 0; i < 5; ++i) fromMain = drawSample();
    worker.join();
    EXPECT_EQ(fromThread, reference);
    EXPECT_EQ(fromMain, reference);
}

TEST(NSStringDrawing, AMissingFontFileIsNamed) {
    std::vector<std::string> files = ns::TextFontFiles();
    files.push_back("/nonexistent/NoSuchFont.ttf");
    std::vector<std::string> missing;
    EXPECT_EQ(ns::BuildFontConfiguration(files, &missing), nullptr);
    EXPECT_EQ(missing, std::vector<std::string>{"/nonexistent/NoSuchFont.ttf"});
    FcConfig* complete = ns::BuildFontConfiguration(ns::TextFontFiles(), nullptr);
    ASSERT_NE(complete, nullptr);
    FcConfigDestroy(complete);
}

}  // namespace
