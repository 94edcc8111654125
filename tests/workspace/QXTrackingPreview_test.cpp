// SPDX-License-Identifier: Apache-2.0
// The tracking panel: its layout, the letterboxed source frame and the outlines of
// the tracked shapes, the progress bar, and the panel's answer to a tracker's
// statuses from the first frame to the end of a pass.
#include "workspace/QXTrackingPreview.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "appkit/NSBitmapImageRep.h"
#include "effect/QXToolState.h"
#include "WorkspaceTestSupport.h"

namespace {

using qxtest::cachedDisplay;

QXMaskParameters mask(std::uint32_t kind, float cx = 0.5f, float cy = 0.5f, float size = 0.3f, float angle = 0) {
    QXMaskParameters p{};
    p.version = 1;
    p.kind = kind;
    p.centerX = cx;
    p.centerY = cy;
    p.width = size;
    p.height = size;
    p.angle = angle;
    p.strength = 1;
    p.imageAspect = 1;
    return p;
}

// n pen nodes on a circle; curved ones have handles a tenth of a turn along it.
ns::Value penNodes(std::size_t n, bool curved) {
    std::vector<float> floats;
    for (std::size_t i = 0; i < n; ++i) {
        const double a = 2 * std::numbers::pi * double(i) / double(n);
        const float x = float(0.4 * std::cos(a)), y = float(0.4 * std::sin(a));
        const float d = curved ? 0.05f : 0.0f;
        floats.insert(floats.end(), {x, y, x + d, y - d, x - d, y + d});
    }
    return ns::Value::data(floats.data(), floats.size() * sizeof(float));
}

// width × height opaque pixels: the top half red, the bottom half blue.
ns::Value halves(int width, int height, std::uint8_t alpha = 255) {
    std::vector<std::uint8_t> bytes;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const bool top = y < height / 2;
            bytes.insert(bytes.end(), {std::uint8_t(top ? 255 : 0), 0, std::uint8_t(top ? 0 : 255), alpha});
        }
    }
    return ns::Value::data(std::move(bytes));
}

ns::Dictionary trackingFrame() {
    return {{"tracking", true},
            {"mask", "m1"},
            {"message", "正向 · 3 / 6 帧 · 50%"},
            {"shape", QXMaskParametersData(mask(QXMaskKindEllipse))},
            {"rgba", ns::Value::data(std::vector<std::uint8_t>{255, 0, 0, 255})},
            {"width", 1},
            {"height", 1},
            {"time", 0.08},
            {"aspect", 1},
            {"total", 6},
            {"completed", 3}};
}

TEST(QXTrackingPreview, LayoutFramesAtSeveralSizes) {
    struct Case {
        ns::Size size;
        QXTrackingPreviewFrames frames;
    };
    const Case cases[] = {
        {{300, 400},
         {{8, 6, 192, 18}, {202, 2, 92, 24}, {8, 28, 284, 10}, {8, 43, 284, 32}, {8, 80, 284, 294}, {8, 378, 284, 18}}},
        // Narrow and short: widths stop at 1, the button at 0, the detail below the
        // preview's top.
        {{50, 60}, {{8, 6, 1, 18}, {0, 2, 92, 24}, {8, 28, 34, 10}, {8, 43, 34, 32}, {8, 80, 34, 1}, {8, 80, 34, 18}}},
        {{0, 0}, {{8, 6, 1, 18}, {0, 2, 92, 24}, {8, 28, 1, 10}, {8, 43, 1, 32}, {8, 80, 1, 1}, {8, 80, 1, 18}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size.width);
        EXPECT_EQ(QXTrackingPreviewLayout(c.size), c.frames);
    }
    const auto panel = QXTrackingPreview::create([](ns::Control&) {});
    panel->setFrame({0, 0, 300, 400});
    panel->layoutSubtreeIfNeeded();
    EXPECT_EQ(panel->preview()->frame(), cases[0].frames.preview);
    EXPECT_EQ(panel->actionButton()->frame(), cases[0].frames.action);
}

TEST(QXTrackingPreview, ImageRectangleIsTheLargestOfItsAspectCentred) {
    const ns::Rect bounds{0, 0, 200, 100};
    EXPECT_EQ(QXTrackingImageRect(bounds, 1), (ns::Rect{50, 0, 100, 100}));
    EXPECT_EQ(QXTrackingImageRect(bounds, 4), (ns::Rect{0, 25, 200, 50}));
    for (const double bad : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) EXPECT_EQ(QXTrackingImageRect(bounds, bad), ns::ZeroRect);
    EXPECT_EQ(QXTrackingImageRect({0, 0, 0, 100}, 1), ns::ZeroRect);
}

TEST(QXTrackingPreview, OutlinesOfEachKindKeepTheirShapeOnScreen) {
    const ns::Rect rect{10, 20, 200, 100};
    const ns::Value ellipse = QXMaskParametersData(mask(QXMaskKindEllipse));
    const std::vector<ns::Point> points = QXTrackingOutlinePoints(ellipse, ns::Value(), rect);
    ASSERT_EQ(points.size(), 80u);
    // Width 0.3 of the image: the right-most point is 0.15 × 200 right of the centre.
    EXPECT_NEAR(points[0].x, 10 + 0.65 * 200, 1e-4);
    EXPECT_NEAR(points[0].y, 20 + 0.5 * 100, 1e-4);
    // A quarter turn moves that point straight down by the same on-screen distance,
    // although the image is twice as wide as high.
    const ns::Value turned = QXMaskParametersData(mask(QXMaskKindEllipse, 0.5f, 0.5f, 0.3f, float(std::numbers::pi / 2)));
    const ns::Point down = QXTrackingOutlinePoints(turned, ns::Value(), rect)[0];
    EXPECT_NEAR(down.x, 110, 1e-4);
    EXPECT_NEAR(down.y, 100, 1e-4);  // 30 points below the centre (70)
    // Kinds other than rectangle and pen are drawn as an ellipse.
    EXPECT_EQ(QXTrackingOutlinePoints(QXMaskParametersData(mask(QXMaskKindLuminance)), ns::Value(), rect).size(), 80u);

    const std::vector<ns::Point> corners =
        QXTrackingOutlinePoints(QXMaskParametersData(mask(QXMaskKindRectangle)), ns::Value(), rect);
    ASSERT_EQ(corners.size(), 4u);
    EXPECT_NEAR(corners[0].x, 10 + 0.35 * 200, 1e-4);
    EXPECT_NEAR(corners[0].y, 20 + 0.35 * 100, 1e-4);
    EXPECT_NEAR(corners[2].x, 10 + 0.65 * 200, 1e-4);
    EXPECT_NEAR(corners[2].y, 20 + 0.65 * 100, 1e-4);

    const ns::Value pen = QXMaskParametersData(mask(QXMaskKindPen));
    struct Case {
        std::size_t nodes;
        bool curved;
        std::size_t points;
    };
    const Case cases[] = {{11, true, 11 * 23}, {3, false, 3}, {32, true, 32 * 8}, {2, true, 0}, {33, true, 0}, {10, true, 240}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nodes);
        EXPECT_EQ(QXTrackingOutlinePoints(pen, penNodes(c.nodes, c.curved), rect).size(), c.points);
    }
    // The first point of a pen outline is its first node.
    const ns::Point first = QXTrackingOutlinePoints(pen, penNodes(4, true), rect)[0];
    EXPECT_NEAR(first.x, 10 + (0.5 + 0.4 * 0.3) * 200, 1e-4);
    EXPECT_NEAR(first.y, 70, 1e-4);

    // Shape data of any other length draws nothing.
    std::vector<std::uint8_t> wrong(127);
    EXPECT_TRUE(QXTrackingOutlinePoints(ns::Value::data(wrong), ns::Value(), rect).empty());
    EXPECT_TRUE(QXTrackingOutlinePoints(ns::Value(), ns::Value(), rect).empty());
}

TEST(QXTrackingPreview, ProgressBarClampsAndReportsItsValue) {
    QXTrackingProgressBar bar({0, 0, 100, 10});
    EXPECT_EQ(bar.accessibilityRole(), "AXProgressIndicator");
    const std::pair<double, double> cases[] = {{0.5, 0.5}, {-1, 0}, {2, 1}, {std::nan(""), 0}, {1, 1}};
    for (const auto& [given, kept] : cases) {
        bar.setDoubleValue(given);
        EXPECT_EQ(bar.doubleValue(), kept);
        EXPECT_EQ(bar.accessibilityValue().doubleValue(), kept);
    }
    // The filled part grows with the value: at 0.25 the accent ends near x = 25.
    bar.setDoubleValue(0.25);
    const auto bitmap = cachedDisplay(bar);
    const auto alpha = [&](int x) { return bitmap->bitmapData()[5 * bitmap->bytesPerRow() + 4 * x + 3]; };
    EXPECT_EQ(alpha(15), 255);
    EXPECT_LT(alpha(40), 128);
}

TEST(QXTrackingPreview, FrameBecomesAPictureOnlyWhenItsBytesMatchItsSize) {
    QXTrackingPreviewImage image({0, 0, 200, 100});
    EXPECT_TRUE(image.clipsToBounds());
    EXPECT_EQ(image.accessibilityLabel(), "等待源帧");
    ns::Dictionary frame = trackingFrame();
    image.showFrame(ns::Value(frame));
    ASSERT_TRUE(image.image());
    EXPECT_EQ(image.accessibilityLabel(), "同步预览 · 源帧 0.080 秒 · 蒙版轮廓");
    frame["sourceShape"] = QXMaskParametersData(mask(QXMaskKindEllipse));
    image.showFrame(ns::Value(frame));
    EXPECT_EQ(image.accessibilityLabel(), "同步预览 · 源帧 0.080 秒 · 取样与覆盖区域");

    struct Bad {
        const char* what;
        ns::Value rgba;
        int width, height;
    };
    const Bad bad[] = {{"one byte short", ns::Value::data(std::vector<std::uint8_t>(3)), 1, 1},
                       {"one byte long", ns::Value::data(std::vector<std::uint8_t>(5)), 1, 1},
                       {"zero width", ns::Value::data(std::vector<std::uint8_t>()), 0, 1},
                       {"negative size", ns::Value::data(std::vector<std::uint8_t>(4)), -1, -1},
                       {"not data", ns::Value("rgba"), 1, 1}};
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        frame["rgba"] = b.rgba;
        frame["width"] = b.width;
        frame["height"] = b.height;
        image.showFrame(ns::Value(frame));
        EXPECT_FALSE(image.image());
        EXPECT_EQ(image.accessibilityLabel(), "等待源帧");
    }
}

TEST(QXTrackingPreview, PictureIsLetterboxedOpaqueAndMirroredWhenAsked) {
    QXTrackingPreviewImage image({0, 0, 200, 100});
    // A transparent source frame (alpha 0) still shows its colours.
    image.showFrame(ns::Value(ns::Dictionary{{"rgba", halves(4, 4, 0)}, {"width", 4}, {"height", 4}, {"aspect", 1}}));
    auto bitmap = cachedDisplay(image);
    const auto rgb = [&](int x, int y) {
        const std::uint8_t* p = bitmap->bitmapData() + y * bitmap->bytesPerRow() + 4 * x;
        return std::array<int, 4>{p[0], p[1], p[2], p[3]};
    };
    EXPECT_EQ(rgb(100, 10), (std::array<int, 4>{255, 0, 0, 255}));
    EXPECT_EQ(rgb(100, 90), (std::array<int, 4>{0, 0, 255, 255}));
    // Black bars beside the square picture.
    EXPECT_EQ(rgb(20, 50), (std::array<int, 4>{0, 0, 0, 255}));

    // Mirrored: blue on top. The image's own aspect when the given one is unusable: a
    // 4 × 2 frame fills the 200 × 100 bounds.
    image.showFrame(ns::Value(ns::Dictionary{{"rgba", halves(4, 2)}, {"width", 4}, {"height", 2}, {"aspect", -3}, {"flip", true}}));
    bitmap = cachedDisplay(image);
    EXPECT_EQ(rgb(100, 10), (std::array<int, 4>{0, 0, 255, 255}));
    EXPECT_EQ(rgb(100, 90), (std::array<int, 4>{255, 0, 0, 255}));
    EXPECT_EQ(rgb(5, 10), (std::array<int, 4>{0, 0, 255, 255}));
}

TEST(QXTrackingPreview, StatusesFromFirstFrameToTheEndOfAPass) {
    int clicks = 0;
    const auto shared = QXTrackingPreview::create([&](ns::Control&) { ++clicks; });
    QXTrackingPreview& panel = *shared;
    EXPECT_TRUE(panel.isHidden());
    EXPECT_EQ(panel.identifier(), "QXTrackingPreview");
    EXPECT_EQ(panel.progress()->accessibilityLabel(), "跟踪进度");

    panel.applyUpdate(ns::Value(trackingFrame()));
    EXPECT_TRUE(panel.running());
    EXPECT_EQ(panel.maskID(), "m1");
    EXPECT_EQ(panel.progress()->doubleValue(), 0.5);
    EXPECT_EQ(panel.title()->stringValue(), "蒙版跟踪预览");
    EXPECT_EQ(panel.detail()->stringValue(), "0.080s  黄色轮廓");
    EXPECT_EQ(panel.status()->stringValue(), "正向 · 3 / 6 帧 · 50%");
    EXPECT_EQ(panel.status()->toolTip(), "正向 · 3 / 6 帧 · 50%");
    EXPECT_EQ(panel.actionButton()->title(), "停止跟踪");
    EXPECT_NE(panel.preview()->accessibilityLabel().find("0.080"), std::string::npos);
    panel.actionButton()->performClick();
    EXPECT_EQ(clicks, 1);

    // A stamp's frame: its own title and legend.
    ns::Dictionary stamp = trackingFrame();
    stamp["sourceShape"] = QXMaskParametersData(mask(QXMaskKindEllipse, 0.2f));
    stamp["completed"] = 9;  // more than the total: the bar stays full
    panel.applyUpdate(ns::Value(stamp));
    EXPECT_EQ(panel.title()->stringValue(), "图章跟踪预览");
    EXPECT_EQ(panel.detail()->stringValue(), "0.080s  青色取样 · 黄色覆盖");
    EXPECT_EQ(panel.progress()->doubleValue(), 1);

    // Tracking without a frame clears the picture; a total of 0 gives no progress.
    panel.applyUpdate(ns::Value(ns::Dictionary{{"tracking", true}, {"message", "准备"}, {"total", 0}, {"completed", 2}}));
    EXPECT_EQ(panel.title()->stringValue(), "跟踪预览");
    EXPECT_EQ(panel.detail()->stringValue(), "");
    EXPECT_EQ(panel.preview()->accessibilityLabel(), "等待源帧");
    EXPECT_EQ(panel.progress()->doubleValue(), 0);
    EXPECT_EQ(panel.maskID(), "m1");

    // The end of the pass keeps the last frame and offers the way back.
    panel.applyUpdate(ns::Value(trackingFrame()));
    panel.applyUpdate(ns::Value(ns::Dictionary{{"message", "已取消；保留最后连续可信轨迹"}, {"tracking", false}}));
    EXPECT_FALSE(panel.running());
    EXPECT_EQ(panel.actionButton()->title(), "返回示波器");
    EXPECT_EQ(panel.actionButton()->accessibilityLabel(), "返回示波器");
    EXPECT_NE(panel.preview()->accessibilityLabel().find("0.080"), std::string::npos);
    EXPECT_EQ(panel.status()->stringValue(), "已取消；保留最后连续可信轨迹");

    panel.setHidden(false);
    panel.reset();
    EXPECT_TRUE(panel.isHidden());
    EXPECT_FALSE(panel.running());
    EXPECT_EQ(panel.maskID(), "");
    EXPECT_EQ(panel.progress()->doubleValue(), 0);
    EXPECT_FALSE(panel.preview()->image());
}

}  // namespace
