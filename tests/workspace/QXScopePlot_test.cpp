// SPDX-License-Identifier: Apache-2.0
// The scope plot: its geometry, the pane's texts, the time it asks the renderer for,
// how a measurement becomes a raster, and what the plot paints.
#include "workspace/QXScopePlot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "appkit/NSBitmapImageRep.h"
#include "appkit/NSColor.h"
#include "WorkspaceTestSupport.h"

namespace {

using qxtest::cachedDisplay;

// A raster of width × 256 RGBA pixels: row 0 red, every other row green, all opaque.
ns::Value raster(int width, std::size_t trim = 0) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(width) * 256 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        const bool top = i < static_cast<std::size_t>(width) * 4;
        bytes[i] = top ? 255 : 0;
        bytes[i + 1] = top ? 0 : 255;
        bytes[i + 3] = 255;
    }
    bytes.resize(bytes.size() - trim);
    return ns::Value::data(std::move(bytes));
}

ns::Value histogram(const std::vector<std::pair<std::size_t, std::uint32_t>>& counts) {
    std::vector<std::uint32_t> all(1024, 0);
    for (const auto& [index, count] : counts) all[index] = count;
    return ns::Value::data(all.data(), all.size() * 4);
}

struct Pixel {
    int r, g, b;
};
Pixel at(const ns::BitmapImageRep& bitmap, int x, int y) {
    const std::uint8_t* p = bitmap.bitmapData() + static_cast<std::size_t>(y) * bitmap.bytesPerRow() + 4 * x;
    return {p[0], p[1], p[2]};
}

TEST(QXScopePlot, PlotRectanglesLeaveRoomForTitleAndLabelsAndSquareTheVectorscope) {
    struct Case {
        std::int64_t mode;
        ns::Size size;
        ns::Rect plot;
    };
    const Case cases[] = {
        {QXScopeModeWaveform, {200, 150}, {23, 22, 169, 116}},
        {QXScopeModeParade, {200, 150}, {23, 22, 169, 116}},
        {QXScopeModeHistogram, {200, 150}, {8, 22, 184, 116}},
        // w 184, h 116: a 116 square centred horizontally.
        {QXScopeModeVectorscope, {200, 150}, {42, 22, 116, 116}},
        // Taller than wide: the square is centred vertically.
        {QXScopeModeVectorscope, {100, 300}, {8, 22 + 133 - 42, 84, 84}},
        // Too small for anything: one point each way, never negative.
        {QXScopeModeWaveform, {10, 10}, {23, 22, 1, 1}},
        {QXScopeModeVectorscope, {0, 0}, {8, 22, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        EXPECT_EQ(QXScopePlotRect(c.mode, c.size), c.plot);
    }
    const ns::Rect plot{23, 22, 100, 120};
    EXPECT_DOUBLE_EQ(QXScopeLevelY(-10, plot), 142);
    EXPECT_DOUBLE_EQ(QXScopeLevelY(110, plot), 22);
    EXPECT_DOUBLE_EQ(QXScopeLevelY(50, plot), 82);
}

TEST(QXScopePlot, HistogramCurvesAreLogarithmicOverTheLargestOfAllChannels) {
    const ns::Rect plot{8, 22, 255, 100};
    // The largest count (99) is in the blue channel; a luma bin of 9 sits at half
    // height since ln(1 + 9) / ln(1 + 99) = 1/2.
    const ns::Value counts = histogram({{0, 9}, {3 * 256 + 200, 99}});
    const std::vector<ns::Point> luma = QXHistogramCurve(counts, 0, plot);
    ASSERT_EQ(luma.size(), 256u);
    EXPECT_DOUBLE_EQ(luma[0].x, 8);
    EXPECT_DOUBLE_EQ(luma[0].y, 72);
    EXPECT_DOUBLE_EQ(luma[255].x, 263);
    EXPECT_DOUBLE_EQ(luma[255].y, 122);
    EXPECT_DOUBLE_EQ(QXHistogramCurve(counts, 3, plot)[200].y, 22);

    // All zero: m is 1, every point on the bottom line.
    for (int channel = 0; channel < 4; ++channel) {
        for (const ns::Point& p : QXHistogramCurve(histogram({}), channel, plot)) ASSERT_EQ(p.y, 122);
    }
    std::vector<std::uint8_t> shortData(4095);
    EXPECT_TRUE(QXHistogramCurve(ns::Value::data(shortData), 0, plot).empty());
    EXPECT_TRUE(QXHistogramCurve(ns::Value(), 0, plot).empty());
}

TEST(QXScopePlot, VectorscopeTargetsSitWhereRec709PutsTheSaturatedColours) {
    const ns::Rect square{0, 0, 240, 240};
    const auto targets = QXVectorscopeTargets(square);
    const double s = 240, c = 120;
    // Red: R − Y′ = 0.7874, its full range, so half the (1.2-reduced) radius up.
    EXPECT_STREQ(targets[0].name, "R");
    EXPECT_NEAR(targets[0].position.y, c - s * 0.5 / 1.2, 1e-9);
    EXPECT_NEAR(targets[0].position.x, c - s * 0.2126 / 1.8556 / 1.2, 1e-9);
    // Blue: B − Y′ = 0.9278, the full range to the right.
    EXPECT_STREQ(targets[2].name, "B");
    EXPECT_NEAR(targets[2].position.x, c + s * 0.5 / 1.2, 1e-9);
    // Complementary colours lie opposite each other; all lie inside the circle.
    const std::pair<int, int> opposite[] = {{0, 3}, {1, 4}, {2, 5}};
    for (const auto& [a, b] : opposite) {
        EXPECT_NEAR(targets[a].position.x + targets[b].position.x, 2 * c, 1e-9);
        EXPECT_NEAR(targets[a].position.y + targets[b].position.y, 2 * c, 1e-9);
    }
    for (const auto& t : targets) EXPECT_LT(std::hypot(t.position.x - c, t.position.y - c), s / 2);
    // The skin-tone line points up and to the left, 0.49 of the side long.
    const ns::Point skin = QXSkinToneLineEnd(square);
    EXPECT_NEAR(std::hypot(skin.x - c, skin.y - c), 0.49 * s, 1e-9);
    EXPECT_LT(skin.x, c);
    EXPECT_LT(skin.y, c);
}

TEST(QXScopePlot, PaneTextsWithAndWithoutAMeasurement) {
    EXPECT_EQ(QXScopeDescriptionText(ns::Value()), "示波器 · 显示参考");
    EXPECT_EQ(QXScopeDescriptionToolTip(ns::Value()), "");
    EXPECT_EQ(QXScopePlotToolTip(ns::Value()), "当前效果最终输出 · 显示参考");
    EXPECT_EQ(QXScopeStatusText(ns::Value()),
              "示波器采集当前效果的最终输出。播放、移动时间线或调整颜色后更新；透明像素不计入。");
    EXPECT_EQ(QXScopeAccessibilityLabel(QXScopeModeWaveform, ns::Value()), "亮度波形 · 等待画面 · 有效取样 0");

    ns::Dictionary m{{"domain", "sRGB 显示参考"},
                     {"source", "Rec. 709"},
                     {"note", "已换算"},
                     {"converted", true},
                     {"time", 0.5},
                     {"valid", 57600ULL},
                     {"transparent", 3ULL},
                     {"nonfinite", 0ULL},
                     {"below", 1ULL},
                     {"above", 2ULL}};
    const ns::Value measured(m);
    EXPECT_EQ(QXScopeDescriptionText(measured), "sRGB 显示参考");
    EXPECT_EQ(QXScopeDescriptionToolTip(measured), "宿主输出配置：Rec. 709\n已换算");
    EXPECT_EQ(QXScopePlotToolTip(measured), "已换算");
    EXPECT_EQ(QXScopeStatusText(measured),
              "最终画面 · sRGB 显示参考；非 HDR / IRE 精密测量\n0.500 秒 · 有效 57600 · 透明 3 · 非有限 0 · "
              "超出 −10%/110% 1/2");
    EXPECT_EQ(QXScopeAccessibilityLabel(QXScopeModeVectorscope, measured),
              "矢量图（含肤色指示线） · sRGB 显示参考 · 有效取样 57600");

    // A still (no finite time) and an unconverted measurement.
    m["converted"] = false;
    m["time"] = std::nan("");
    EXPECT_TRUE(QXScopeStatusText(ns::Value(m)).starts_with("空间未知：显示宿主 RGB 数值参考；不用于 HDR / IRE 测量\n静帧 · "));
    m.erase("time");
    EXPECT_NE(QXScopeStatusText(ns::Value(m)).find("\n静帧 · "), std::string::npos);
}

TEST(QXScopePlot, DisplayTimeStepsBackOnlyFromTheInputsEndBoundary) {
    const ns::Time start = ns::Time::zero(), duration = ns::Time::make(240, 24), frame = ns::Time::make(1, 24);
    // On the end of a 10-second input at 24 frames per second: its last frame.
    EXPECT_EQ(QXWorkspaceScopeDisplayTime(ns::Time::make(10, 1), start, duration, frame), ns::Time::make(239, 24));
    // Anywhere else, the playhead itself.
    for (const ns::Time t : {ns::Time::make(0, 1), ns::Time::make(239, 24), ns::Time::make(241, 24)}) {
        EXPECT_EQ(QXWorkspaceScopeDisplayTime(t, start, duration, frame), t);
    }
    // An input shorter than a frame shows its start.
    EXPECT_EQ(QXWorkspaceScopeDisplayTime(ns::Time::make(5, 2), ns::Time::make(2, 1), ns::Time::make(1, 2),
                                 ns::Time::make(1, 1)),
              ns::Time::make(2, 1));
    // Invalid, empty or foreign-epoch host answers measure the playhead.
    const ns::Time end = ns::Time::make(10, 1);
    EXPECT_EQ(QXWorkspaceScopeDisplayTime(end, ns::Time::invalid(), duration, frame), end);
    EXPECT_EQ(QXWorkspaceScopeDisplayTime(end, start, duration, ns::Time::invalid()), end);
    EXPECT_EQ(QXWorkspaceScopeDisplayTime(end, start, duration, ns::Time::zero()), end);
    EXPECT_EQ(QXWorkspaceScopeDisplayTime(end, start, duration, ns::Time::makeWithEpoch(1, 24, 1)), end);
    EXPECT_FALSE(QXWorkspaceScopeDisplayTime(ns::Time::invalid(), start, duration, frame).isValid());
}

TEST(QXScopePlot, RasterIsMadeOnlyFromDataOfTheExactSize) {
    QXScopePlot plot({0, 0, 200, 150}, QXScopeModeWaveform);
    EXPECT_TRUE(plot.isAccessibilityElement());
    EXPECT_EQ(plot.accessibilityLabel(), "");
    plot.setMetadata(ns::Value(ns::Dictionary{{"waveform", raster(320)}, {"domain", "sRGB 显示参考"}, {"valid", 7}}));
    ASSERT_TRUE(plot.raster());
    EXPECT_EQ(plot.raster()->bitmap()->pixelsWide(), 320);
    EXPECT_EQ(plot.raster()->bitmap()->pixelsHigh(), 256);
    EXPECT_EQ(plot.accessibilityLabel(), "亮度波形 · sRGB 显示参考 · 有效取样 7");

    plot.setMetadata(ns::Value(ns::Dictionary{{"waveform", raster(320, 1)}}));  // 327,679 bytes
    EXPECT_FALSE(plot.raster());
    EXPECT_EQ(plot.accessibilityLabel(), "亮度波形 · 等待画面 · 有效取样 0");

    // Each mode reads its own key at its own width.
    const ns::Value all(ns::Dictionary{{"waveform", raster(320)}, {"parade", raster(960)}, {"vectorscope", raster(256)},
                                       {"histogram", histogram({})}});
    for (const std::int64_t mode : {QXScopeModeParade, QXScopeModeVectorscope}) {
        QXScopePlot other({}, mode);
        other.setMetadata(all);
        ASSERT_TRUE(other.raster());
        EXPECT_EQ(other.raster()->bitmap()->pixelsWide(), QXScopeRasterWidth(mode));
    }
    QXScopePlot histogramPlot({}, QXScopeModeHistogram);
    histogramPlot.setMetadata(all);
    EXPECT_FALSE(histogramPlot.raster());
    QXScopePlot parade({}, QXScopeModeParade);
    parade.setMetadata(ns::Value(ns::Dictionary{{"parade", raster(320)}}));  // the waveform's size
    EXPECT_FALSE(parade.raster());

    // The very same measurement again is not processed twice; an equal copy is.
    plot.setMetadata(all);
    plot.setAccessibilityLabel("kept");
    plot.setMetadata(all);
    EXPECT_EQ(plot.accessibilityLabel(), "kept");
    plot.setMetadata(ns::Value(all.mutableDictionary()));
    EXPECT_EQ(plot.accessibilityLabel(), "亮度波形 · 等待画面 · 有效取样 0");
}

TEST(QXScopePlot, RasterIsDrawnUprightWithNearestPixels) {
    // A plot whose rectangle is the raster at twice its size: each raster pixel covers
    // 2 × 2 device pixels, so a blended edge would show between rows 0 and 1.
    QXScopePlot plot({0, 0, 640 + 31, 512 + 34}, QXScopeModeWaveform);
    plot.setMetadata(ns::Value(ns::Dictionary{{"waveform", raster(320)}}));
    const auto bitmap = cachedDisplay(plot);
    const Pixel top = at(*bitmap, 300, 23), below = at(*bitmap, 300, 24);
    EXPECT_EQ(top.r, 255);
    EXPECT_EQ(top.g, 0);
    EXPECT_EQ(below.r, 0);
    EXPECT_EQ(below.g, 255);
    // Outside the plot rectangle only the background.
    const Pixel outside = at(*bitmap, 300, 15);
    EXPECT_EQ(outside.g, outside.r);
}

TEST(QXScopePlot, DataOfAnotherLengthDrawsTextsAndGuidesButNoPicture) {
    const auto draw = [](std::int64_t mode, const ns::Value& metadata) {
        QXScopePlot plot({0, 0, 240, 160}, mode);
        plot.setMetadata(metadata);
        return cachedDisplay(plot);
    };
    const auto same = [](const ns::BitmapImageRep& a, const ns::BitmapImageRep& b) {
        return std::memcmp(a.bitmapData(), b.bitmapData(), a.dataLength()) == 0;
    };
    const ns::Value bare(ns::Dictionary{{"domain", "x"}});
    const auto waveformShort = draw(QXScopeModeWaveform, ns::Value(ns::Dictionary{{"domain", "x"}, {"waveform", raster(320, 1)}}));
    EXPECT_TRUE(same(*waveformShort, *draw(QXScopeModeWaveform, bare)));
    EXPECT_FALSE(same(*waveformShort, *draw(QXScopeModeWaveform, ns::Value(ns::Dictionary{{"domain", "x"}, {"waveform", raster(320)}}))));
    // Guides and labels are there: the plot is not a plain background.
    const auto plain = [&](const ns::BitmapImageRep& b) {
        const Pixel p0 = at(b, 120, 100);
        for (int y = 22; y < 150; ++y) {
            const Pixel p = at(b, 120, y);
            if (p.r != p0.r) return false;
        }
        return true;
    };
    EXPECT_FALSE(plain(*waveformShort));
    std::vector<std::uint8_t> shortCounts(4092);
    EXPECT_TRUE(same(*draw(QXScopeModeHistogram, ns::Value(ns::Dictionary{{"domain", "x"}, {"histogram", ns::Value::data(shortCounts)}})),
                     *draw(QXScopeModeHistogram, bare)));
}

TEST(QXScopePlot, EmptyHistogramDrawsFlatCurvesOnTheBottomLine) {
    QXScopePlot plot({0, 0, 240, 160}, QXScopeModeHistogram);
    plot.setMetadata(ns::Value(ns::Dictionary{{"histogram", histogram({})}}));
    const auto bitmap = cachedDisplay(plot);
    const ns::Rect rect = QXScopePlotRect(QXScopeModeHistogram, {240, 160});
    const int bottom = static_cast<int>(rect.maxY());
    // The blue curve, drawn last, lies across the bottom line; a few points above it
    // is only the background.
    const Pixel line = at(*bitmap, 120, bottom - 1), above = at(*bitmap, 120, bottom - 6);
    EXPECT_GT(line.b, line.r + 40);
    EXPECT_EQ(above.r, above.b);
    EXPECT_LT(above.r, 40);
}

}  // namespace
