// SPDX-License-Identifier: Apache-2.0
// The curve editor: slot keys, active points, plot rectangles and the display curve
// as tables; editing scripted through the window against the fake host (add, drag,
// delete by double click, Option, right click and the Delete key; all slots full),
// each gesture one named undo group; histogram states; bad and refused values.
#include "inspector/QXCurvePanel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>

#include "appkit/NSApplication.h"
#include "appkit/NSBitmapImageRep.h"
#include "appkit/NSWindow.h"
#include "appkit/testing/NSEventBuilders.h"
#include "QXEditorTestHost.h"

namespace {

namespace nt = ns::testing;
using qx::QXCurvePanel;
using qx::QXCurvePoint;

// The master curve has four slots of its own and four extra ones; red has two and four. The curveY
// numbers run on across the channels: master takes 0 to 3, red starts at 4, and blue's second slot
// is 4 + 2 * 2 + 1 = 9.
TEST(QXCurveSlots, KeysOfEveryChannel) {
    const auto master = qx::QXCurveSlots(0);
    ASSERT_EQ(master.size(), 8u);
    EXPECT_EQ(master[0].xKey, "masterX0");
    EXPECT_EQ(master[3].yKey, "curveY3");
    EXPECT_EQ(master[4].xKey, "curve0ExtraX0");
    EXPECT_EQ(master[7].yKey, "curve0Extra3");
    const auto red = qx::QXCurveSlots(1);
    ASSERT_EQ(red.size(), 6u);
    EXPECT_EQ(red[0].xKey, "channel0X0");
    EXPECT_EQ(red[0].yKey, "curveY4");
    EXPECT_EQ(red[1].yKey, "curveY5");
    EXPECT_EQ(red[2].xKey, "curve1ExtraX0");
    const auto blue = qx::QXCurveSlots(3);
    EXPECT_EQ(blue[0].xKey, "channel2X0");
    EXPECT_EQ(blue[1].yKey, "curveY9");
    EXPECT_EQ(blue[5].yKey, "curve3Extra3");
    // Every key is a parameter of the catalogue.
    for (std::int64_t c = 0; c < 4; ++c)
        for (const auto& slot : qx::QXCurveSlots(c)) {
            // A misspelt key would have no descriptor, and the fake host would then read it as
            // NAN, which looks like a free slot.
            EXPECT_NE(QXDescriptorForKey(slot.xKey), nullptr) << slot.xKey;
            EXPECT_NE(QXDescriptorForKey(slot.yKey), nullptr) << slot.yKey;
        }
    EXPECT_TRUE(qx::QXCurveSlots(4).empty());
}

TEST(QXCurvePoints, ActiveSortedAndLimited) {
    // A slot stores x and an offset from the diagonal in hundredths, so y = x + offset / 100,
    // limited to 0..1: 0.7 + 10 / 100 = 0.8, and 0.2 - 50 / 100 falls below 0. A negative x marks
    // a free slot.
    const qx::QXGraphicValues values{
        {"masterX0", 0.7}, {"curveY0", 10},        // y = 0.8
        {"masterX1", -1}, {"curveY1", 50},         // free
        {"masterX2", 0.2}, {"curveY2", -50},       // y clamped to 0
        {"curve0ExtraX0", 0.2}, {"curve0Extra0", 0},  // tie with slot 2: slot order
        {"curve0ExtraX1", NAN}, {"curve0Extra1", 0},  // not finite: free
        {"curve0ExtraX2", 7}, {"curve0Extra2", NAN},  // limited to 1, offset 0
        {"curveY4", 30},                            // red slot, not shown on master
    };
    const auto points = qx::QXCurveActivePoints(values, 0);
    // Four of the eight master slots remain. Besides the two marked free, masterX3 and
    // curve0ExtraX3 are absent from the values and count as free too.
    ASSERT_EQ(points.size(), 4u);
    EXPECT_EQ(points[0].xKey, "masterX2");
    EXPECT_EQ(points[0].y, 0);
    EXPECT_EQ(points[1].xKey, "curve0ExtraX0");
    EXPECT_EQ(points[2].xKey, "masterX0");
    EXPECT_NEAR(points[2].y, 0.8, 1e-12);
    EXPECT_EQ(points[3].xKey, "curve0ExtraX2");
    EXPECT_EQ(points[3].x, 1);
    EXPECT_EQ(points[3].y, 1);
}

TEST(QXCurveGeometry, PlotRectangles) {
    // The normal layout takes 32 off the width and 76 off the height. At 60 by 90 that would leave
    // 28 by 14, so both sides are held at the minimum of 50.
    EXPECT_EQ(qx::QXCurvePlotRect({320, 240}, false), (ns::Rect{16, 37, 288, 164}));
    EXPECT_EQ(qx::QXCurvePlotRect({60, 90}, false), (ns::Rect{16, 37, 50, 50}));
    EXPECT_EQ(qx::QXCurvePlotRect({200, 300}, true), (ns::Rect{8, 41, 184, 184}));
    // The workspace layout is a square of the smaller of width - 16 and height - 42, here 158,
    // centred across at (300 - 158) / 2 = 71. In the 20 by 20 case the minimum of 50 still holds,
    // so x becomes negative.
    EXPECT_EQ(qx::QXCurvePlotRect({300, 200}, true), (ns::Rect{71, 8, 158, 158}));
    EXPECT_EQ(qx::QXCurvePlotRect({20, 20}, true), (ns::Rect{-15, 8, 50, 50}));
}

TEST(QXCurveDisplay, DiagonalKnotsMonotoneAndTies) {
    // Sample i stands for x = i / 256. Without points the curve is the plain diagonal.
    const auto diagonal = qx::QXCurveDisplaySamples({});
    for (int i = 0; i < qx::kCurveSamples; ++i) EXPECT_NEAR(diagonal[std::size_t(i)], i / 256.0, 1e-12);

    // The curve passes through its points and stays monotone through a steep step.
    const std::vector<QXCurvePoint> step{{"a", "", 0.25, 0.05}, {"b", "", 0.5, 0.1}, {"c", "", 0.625, 0.95}};
    const auto s = qx::QXCurveDisplaySamples(step);
    EXPECT_NEAR(s[64], 0.05, 1e-12);
    EXPECT_NEAR(s[128], 0.1, 1e-12);
    EXPECT_NEAR(s[160], 0.95, 1e-12);
    for (int i = 1; i < qx::kCurveSamples; ++i) EXPECT_GE(s[std::size_t(i)], s[std::size_t(i - 1)]) << i;
    // Although the last point is at 0.95, the curve still ends at 1 for x = 1.
    EXPECT_EQ(s[256], 1);

    // A flat segment stays flat (no overshoot) and a falling curve falls.
    const auto flat = qx::QXCurveDisplaySamples({{"a", "", 0.25, 0.5}, {"b", "", 0.75, 0.5}});
    for (int i = 64; i <= 192; ++i) EXPECT_NEAR(flat[std::size_t(i)], 0.5, 1e-12) << i;
    const auto inverted = qx::QXCurveDisplaySamples({{"a", "", 0.01, 1}, {"b", "", 0.99, 0}});
    // The knots lie at samples 2.56 and 253.44, so the loop stays between them; the short ends
    // outside are not part of the falling stretch.
    for (int i = 4; i < 253; ++i) EXPECT_LE(inverted[std::size_t(i + 1)], inverted[std::size_t(i)]) << i;

    // Two points at one x: the second is moved right by 0.0001 (a vertical jump).
    const auto jump = qx::QXCurveDisplaySamples({{"a", "", 0.5, 0.2}, {"b", "", 0.5, 0.8}});
    // Sample 128 is exactly x = 0.5 and takes the first point. Sample 129, at about 0.5039, is
    // already past the moved second point at 0.5001.
    EXPECT_NEAR(jump[128], 0.2, 1e-9);
    EXPECT_GT(jump[129], 0.79);
}

TEST(QXCurveDrag, EdgesAndNeighbours) {
    // The plot of a 320 by 240 panel. Its middle height is 37 + 82, which means y = 0.5, and x =
    // 0.25 lies at 16 + 72.
    const ns::Rect plot{16, 37, 288, 164};
    const std::vector<QXCurvePoint> others{{"masterX1", "curveY1", 0.5, 0.5}};
    // The expected offset is (y - x) * 100, the inverse of how the active points are read, so a
    // drag with constant y still changes the offset as x moves.
    struct Case {
        ns::Point p;
        double x, offset;
    } cases[] = {
        {{0, 37 + 82}, 0.001, (0.5 - 0.001) * 100},          // left edge
        {{400, 37 + 82}, 0.999, (0.5 - 0.999) * 100},        // right edge
        {{16 + 72, 0}, 0.25, (1 - 0.25) * 100},              // top: (1 - x) * 100
        {{16 + 72, 500}, 0.25, -25},                         // bottom
        {{16 + 288 * 0.4996, 37 + 82}, 0.499, 0.1},          // from the left: stops short
        {{16 + 288 * 0.5004, 37 + 82}, 0.501, -0.1},         // from the right
    };
    for (const Case& c : cases) {
        // The last argument names the dragged slot, so masterX1 at 0.5 is a neighbour and keeps a
        // gap of 0.001. The pointer's side decides the result: 0.4996 gives 0.499 and 0.5004 gives
        // 0.501.
        const qx::QXCurveDragValue v = qx::QXCurveDragAt(c.p, plot, others, "masterX0");
        EXPECT_NEAR(v.x, c.x, 1e-12) << c.p.x;
        EXPECT_NEAR(v.offset, c.offset, 1e-9) << c.p.x;
    }
    // The dragged slot itself is not a neighbour.
    EXPECT_NEAR(qx::QXCurveDragAt({16 + 144, 100}, plot, others, "masterX1").x, 0.5, 1e-12);
}

// Collects the x and y keys of the four channels, so that a refresh gives the panel complete
// values whichever channel is selected.
std::vector<std::string> curveKeys() {
    std::vector<std::string> keys;
    for (std::int64_t c = 0; c < 4; ++c)
        for (const auto& slot : qx::QXCurveSlots(c)) {
            keys.push_back(slot.xKey);
            keys.push_back(slot.yKey);
        }
    return keys;
}

// Runs the panel in a window against the fake host. A gesture writes through the writer, the
// change notice calls the refresh, and the panel then reads its points back from the host's
// values.
class QXCurvePanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        panel = std::make_shared<QXCurvePanel>(ns::Rect{0, 0, 320, 240});
        window.setContentView(panel);
        panel->layoutSubtreeIfNeeded();
        panel->setDelegate(&fixture.writer);
        fixture.refresh = [this] {
            qx::QXGraphicValues values;
            for (const std::string& key : curveKeys()) values[key] = fixture.host.value(key);
            panel->setValues(values);
        };
        // Nothing has been written yet, so no notice has run the refresh; this call gives the
        // panel the host's starting values, in which the slots are free.
        fixture.refresh();
    }

    // The view position of a value point (x, y in 0..1).
    ns::Point at(double x, double y) {
        const ns::Rect plot = panel->plotRect();
        // The view's y runs downwards, so y = 1 is the top edge. With the plot {16, 37, 288, 164},
        // at(0.5, 0.75) is {160, 78}.
        return {plot.origin.x + x * plot.size.width, plot.origin.y + (1 - y) * plot.size.height};
    }

    qx::testing::EditorHost fixture;
    ns::Window window{{0, 0, 320, 240}, ns::WindowStyleMaskBorderless};
    std::shared_ptr<QXCurvePanel> panel;
};

TEST_F(QXCurvePanelTest, ClickAddsTheFirstFreeSlotAndDragMovesIt) {
    EXPECT_TRUE(panel->activePoints().empty());
    // The press on an empty spot adds a point, and the same gesture goes on to drag it. It ends at
    // (0.5, 0.75), so the stored offset is (0.75 - 0.5) * 100 = 25.
    nt::drag(*panel, at(0.25, 0.5), at(0.5, 0.75), 2);
    EXPECT_NEAR(fixture.host.value("masterX0"), 0.5, 1e-12);
    EXPECT_NEAR(fixture.host.value("curveY0"), 25, 1e-9);
    // Adding and moving belong to one gesture and so to one undo group.
    fixture.expectGroups(1);
    EXPECT_EQ(fixture.host.undoTitles.back(), "调整曲线");
    EXPECT_TRUE(panel->dragXKey().empty());

    // A press on the point drags it; the next click fills the next slot.
    nt::drag(*panel, at(0.5, 0.75), at(0.75, 0.75));
    EXPECT_NEAR(fixture.host.value("masterX0"), 0.75, 1e-12);
    nt::click(*panel, at(0.25, 0.25));
    EXPECT_NEAR(fixture.host.value("masterX1"), 0.25, 1e-12);
    // A point on the diagonal has offset 0, so x alone tells a used slot from a free one.
    EXPECT_NEAR(fixture.host.value("curveY1"), 0, 1e-9);
    fixture.expectGroups(3);

    // Round trip: the host's values give back the points as placed.
    const auto points = panel->activePoints();
    ASSERT_EQ(points.size(), 2u);
    // Points are ordered by x and not by slot: masterX1 at 0.25 comes before masterX0 at 0.75.
    EXPECT_EQ(points[0].xKey, "masterX1");
    EXPECT_NEAR(points[1].y, 0.75, 1e-12);
}

TEST_F(QXCurvePanelTest, DeleteByDoubleClickOptionRightClickAndKey) {
    // The four clicks on the diagonal fill masterX0 to masterX3 in order, so the deletions below
    // can be checked by slot.
    for (double x : {0.2, 0.4, 0.6, 0.8}) nt::click(*panel, at(x, x));
    fixture.expectGroups(4);
    nt::deliver(*panel, nt::mouseDown(*panel, at(0.2, 0.2), 2));
    nt::deliver(*panel, nt::mouseUp(*panel, at(0.2, 0.2)));
    // Deleting writes -1 to x, which frees the slot, and also sets its offset back to 0.
    EXPECT_EQ(fixture.host.value("masterX0"), -1);
    EXPECT_EQ(fixture.host.value("curveY0"), 0);
    fixture.expectGroups(5);
    EXPECT_EQ(fixture.host.undoTitles.back(), "删除曲线点");

    nt::click(*panel, at(0.4, 0.4), 1, ns::EventModifierFlagOption);
    EXPECT_EQ(fixture.host.value("masterX1"), -1);
    // No right release is sent, so the undo group has to be closed by the press itself for the
    // count of 7 to hold.
    nt::deliver(*panel, nt::rightMouseDown(*panel, at(0.6, 0.6)));
    EXPECT_EQ(fixture.host.value("masterX2"), -1);
    fixture.expectGroups(7);

    // Delete while dragging frees the dragged slot.
    nt::deliver(*panel, nt::mouseDown(*panel, at(0.8, 0.8)));
    // The key goes through the window, not straight to the panel, so this also needs the press to
    // have given the panel the keyboard focus.
    window.sendEvent(nt::deleteKey());
    EXPECT_EQ(fixture.host.value("masterX3"), -1);
    nt::deliver(*panel, nt::mouseUp(*panel, at(0.8, 0.8)));
    EXPECT_EQ(fixture.host.value("masterX3"), -1);  // the release does not put it back
    // The press, the deletion by key and the release share one group, which makes 7 + 1.
    fixture.expectGroups(8);
    // The freed first slot takes the next point.
    nt::click(*panel, at(0.5, 0.5));
    EXPECT_NEAR(fixture.host.value("masterX0"), 0.5, 1e-12);
}

TEST_F(QXCurvePanelTest, FullChannelBeepsAndWritesNothing) {
    panel->channels()->setSelectedSegment(1);
    // The test calls the handler itself after setting the segment, so that the panel switches to
    // red.
    panel->channelChanged();
    // The clicks run from x = 0.1 to 0.75 in steps of 0.13, far enough apart that a click adds a
    // point and doesn't grab the one before. They use up red's six slots.
    for (int i = 0; i < 6; ++i) nt::click(*panel, at(0.1 + 0.13 * i, 0.5));
    EXPECT_EQ(panel->activePoints().size(), 6u);
    EXPECT_NEAR(fixture.host.value("channel0X0"), 0.1, 1e-9);
    EXPECT_EQ(fixture.host.value("masterX0"), -1);
    const int writes = fixture.host.floatWrites;
    // The count may include earlier beeps, so the difference is compared.
    const std::uint64_t beeps = ns::BeepCount();
    nt::click(*panel, at(0.95, 0.1));
    EXPECT_EQ(ns::BeepCount(), beeps + 1);
    EXPECT_EQ(fixture.host.floatWrites, writes);
    fixture.expectGroups(7);  // the refused add opened and closed its own empty group
}

TEST_F(QXCurvePanelTest, ClicksOutsideThePlotDoNothing) {
    // The plot spans x from 16 and y up to 37 + 164 = 201, so this point is outside it on both
    // axes.
    nt::click(*panel, {4, 230});
    EXPECT_EQ(fixture.host.actionStarts, 0);
}

TEST_F(QXCurvePanelTest, HistogramStatesAndPresentationWritesNothing) {
    EXPECT_EQ(panel->histogramToggle()->state(), ns::ControlStateValueOn);
    // The counts below take 1025 * 4 = 4100 bytes. A block of 4096 has no room for the last one,
    // the sample count, and must be treated as no histogram yet.
    panel->setHistogram(ns::Bytes(4096, 1));
    EXPECT_EQ(panel->histogramToggle()->accessibilityValue().string(), "等待画面；请移动播放头");
    ns::Bytes data(qx::kCurveHistogramBytes, 0);
    // Four blocks of 256 bins, for luma, red, green and blue, are followed by the number of
    // samples at index 1024. The bins of a block add up to 6 here, to agree with that number.
    std::uint32_t counts[1025] = {};
    // Distinct shapes per block: luma low, red mid, green high, blue spread.
    counts[10] = 5, counts[20] = 1;
    counts[256 + 128] = 6;
    counts[512 + 250] = 6;
    for (int k = 0; k < 6; ++k) counts[768 + 40 * k] = 1;
    std::memcpy(data.data(), counts, sizeof counts);
    // The bins are filled but the sample count is still 0, so the panel must go on waiting.
    panel->setHistogram(data);
    EXPECT_EQ(panel->histogramToggle()->accessibilityValue().string(), "等待画面；请移动播放头");  // count 0
    counts[1024] = 6;
    std::memcpy(data.data(), counts, sizeof counts);
    panel->setHistogram(data);
    EXPECT_EQ(panel->histogramToggle()->accessibilityValue().string(), "效果输出，6 个有效采样");

    std::set<std::string> drawings;
    for (std::int64_t c = 0; c < 4; ++c) {
        panel->channels()->setSelectedSegment(c);
        panel->channelChanged();
        auto bitmap = panel->bitmapImageRepForCachingDisplayInRect(panel->bounds());
        panel->cacheDisplayInRect(panel->bounds(), *bitmap);
        // The set merges equal pictures, so a size of 4 at the end proves that no two channels
        // were drawn alike.
        drawings.insert(std::string(reinterpret_cast<const char*>(bitmap->bitmapData()), bitmap->dataLength()));
    }
    EXPECT_EQ(drawings.size(), 4u);
    // Two clicks turn the histogram off and on again. This is display state, so it must reach
    // neither the host's values nor its undo list.
    panel->histogramToggle()->performClick();
    panel->histogramToggle()->performClick();
    EXPECT_EQ(fixture.host.actionStarts, 0);
    EXPECT_EQ(fixture.host.undoStarts, 0);
}

TEST_F(QXCurvePanelTest, RefusedWritesShowTheHostValues) {
    nt::click(*panel, at(0.3, 0.6));
    // Refusal starts after the click, so the host already holds x = 0.3 and offset 30. The drag's
    // writes then fail, and the point must return to those values.
    fixture.host.refuse("masterX0");
    fixture.host.refuse("curveY0");
    nt::drag(*panel, at(0.3, 0.6), at(0.7, 0.2), 3);
    const auto points = panel->activePoints();
    ASSERT_EQ(points.size(), 1u);
    EXPECT_NEAR(points[0].x, 0.3, 1e-12);
    EXPECT_NEAR(points[0].y, 0.6, 1e-9);
    // The refused drag still opens and closes its own group, next to that of the first click.
    fixture.expectGroups(2);
}

TEST(QXWorkspaceCurveStrip, FourFixedPanelsSideBySide) {
    auto strip = std::make_shared<qx::QXWorkspaceCurveStrip>(ns::Rect{0, 0, 800, 220});
    for (std::int64_t c = 0; c < 4; ++c) {
        auto panel = std::make_shared<QXCurvePanel>();
        // A fixed channel hides the channel selector and the histogram switch, as checked below,
        // and puts the panel into the square workspace layout.
        panel->setFixedWorkspaceChannel(c);
        strip->addSubview(panel);
    }
    strip->layoutSubtreeIfNeeded();
    for (std::size_t i = 0; i < 4; ++i) {
        auto* panel = static_cast<QXCurvePanel*>(strip->subviews()[i].get());
        // The strip splits its width evenly in the order the panels were added: 800 / 4 = 200.
        EXPECT_EQ(panel->frame(), (ns::Rect{200.0 * double(i), 0, 200, 220}));
        EXPECT_EQ(panel->channel(), std::int64_t(i));
        EXPECT_TRUE(panel->channels()->isHidden());
        EXPECT_TRUE(panel->histogramToggle()->isHidden());
        const ns::Rect plot = panel->plotRect();
        EXPECT_EQ(plot.size.width, plot.size.height);
        // The height decides here: 220 - 42 = 178 is less than 200 - 16 = 184, and (200 - 178) / 2
        // = 11 centres the square.
        EXPECT_EQ(plot, (ns::Rect{11, 8, 178, 178}));
    }
}

}  // namespace
