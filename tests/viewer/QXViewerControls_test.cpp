// SPDX-License-Identifier: Apache-2.0
// The in-viewer tool rail: its layout at backing scales 1 to 3, hit tests that never
// reach outside the image, tool buttons that only request or toggle view state, the
// curve and lens panels it opens (one host undo group per drag, nothing written for a
// grip move, a stale frame or a playhead move), its goldens and its drawing on a
// host thread.
#include "viewer/QXViewerControls.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "effect/QXToolRemoval.h"
#include "foundation/NSNotificationCenter.h"
#include "QXInkContrast.h"
#include "ViewerRailFixture.h"

namespace {

using ns::Rect;
using ns::Time;
using qxtest::centre;
using qxtest::click;
using qxtest::drag;
using qxtest::expectRect;
using qxtest::railArea;

// Looks an area up by its part number and returns null when the layout has none. The pointer leads
// into the layout's own vector, so it is good only while that layout lives and is not rebuilt.
const QXViewerRailArea* byPart(const QXViewerRailLayout& layout, std::int64_t part) {
    for (const auto& a : layout.areas) {
        if (a.part == part) return &a;
    }
    return nullptr;
}

// Expected frames hang off the viewport's bottom right corner and scale with one unit v. At v = 1
// the strip starts 556 left of the right edge and is 436 wide, so it ends 120 short of it; the
// workspace button starts at 108, which leaves 12 between them. Both end 8 above the bottom edge.
TEST(QXViewerRailLayout, FramesAtBackingScalesOneToThree) {
    struct Case {
        const char* name;
        ns::Size canvas;
        double backing;
        // The unit is the smallest of the backing scale, height / 350 and width / 560 in these
        // cases. For 1280 x 720 at 3 that is min(3, 2.057, 2.286) = 2.057; for 300 x 200 at 1 it
        // is min(1, 0.571, 0.536) = 0.536.
        double unit;      // expected v
        Rect rail;        // expected strip
        Rect firstTool;   // part 20020
        Rect lastTool;    // part 20027
        Rect workspace;   // part 20001
    };
    const double v3 = 720.0 / 350;  // scale 3 is capped by the viewport height
    // Tools are 36 wide on a pitch of 40: the first starts 436 from the right edge and the eighth
    // at 436 - 7 * 40 = 156, ending where the strip ends. The 120 units to the left of the first
    // tool hold the three masks.
    const Case cases[] = {
        {"1280x720 @1", {1280, 720}, 1, 1, {724, 687, 436, 25}, {844, 687, 36, 25}, {1124, 687, 36, 25},
         {1172, 685, 100, 27}},
        {"1280x720 @2", {1280, 720}, 2, 2, {168, 654, 872, 50}, {408, 654, 72, 50}, {968, 654, 72, 50},
         {1064, 650, 200, 54}},
        {"1280x720 @3", {1280, 720}, 3, v3, {1280 - 556 * v3, 720 - 33 * v3, 436 * v3, 25 * v3},
         {1280 - 436 * v3, 720 - 33 * v3, 36 * v3, 25 * v3}, {1280 - 156 * v3, 720 - 33 * v3, 36 * v3, 25 * v3},
         {1280 - 108 * v3, 720 - 35 * v3, 100 * v3, 27 * v3}},
        {"3840x2160 @2", {3840, 2160}, 2, 2, {2728, 2094, 872, 50}, {2968, 2094, 72, 50}, {3528, 2094, 72, 50},
         {3624, 2090, 200, 54}},
        {"3840x2160 @3", {3840, 2160}, 3, 3, {2172, 2061, 1308, 75}, {2532, 2061, 108, 75}, {3372, 2061, 108, 75},
         {3516, 2055, 300, 81}},
        // Narrow: the rail's unit follows the width (v = w / 560) below the panels' scale.
        {"300x200 @1", {300, 200}, 1, 300.0 / 560, {300 - 556 * 300.0 / 560, 200 - 33 * 300.0 / 560, 436 * 300.0 / 560,
                                                    25 * 300.0 / 560},
         {300 - 436 * 300.0 / 560, 200 - 33 * 300.0 / 560, 36 * 300.0 / 560, 25 * 300.0 / 560},
         {300 - 156 * 300.0 / 560, 200 - 33 * 300.0 / 560, 36 * 300.0 / 560, 25 * 300.0 / 560},
         {300 - 108 * 300.0 / 560, 200 - 35 * 300.0 / 560, 100 * 300.0 / 560, 27 * 300.0 / 560}},
    };
    for (const Case& c : cases) {
        const QXViewerRailLayout layout = QXViewerRailLayoutFor(c.canvas, c.backing, nullptr, true, false);
        EXPECT_NEAR(layout.unit, c.unit, 1e-12) << c.name;
        expectRect(layout.rail, c.rail, c.name);
        ASSERT_EQ(layout.areas.size(), 12u) << c.name;  // 3 masks, 8 tools, the workspace
        // byPart may return null, and the dereference counts on the area count asserted just
        // before to stop the test when the layout came out empty.
        expectRect(byPart(layout, 20020)->rect, c.firstTool, std::string(c.name) + " first tool");
        expectRect(byPart(layout, 20027)->rect, c.lastTool, std::string(c.name) + " last tool");
        expectRect(byPart(layout, 20001)->rect, c.workspace, std::string(c.name) + " workspace");
        EXPECT_FALSE(ns::IntersectsRect(layout.rail, byPart(layout, 20001)->rect)) << c.name;
    }
}

TEST(QXViewerRailLayout, LevelOptionsLetterboxAndTooSmallViewports) {
    const Rect letterbox{40, 30, 1160, 650};
    // The letterbox spans x 40 to 1200 and y 30 to 680, so the rail has to hang off (1200, 680)
    // instead of the canvas corner at (1280, 720).
    const QXViewerRailLayout level = QXViewerRailLayoutFor({1280, 720}, 1, &letterbox, true, true);
    // Twelve resting buttons plus the four level options, which appear because the last argument
    // turns level mode on.
    ASSERT_EQ(level.areas.size(), 16u);
    expectRect(level.rail, {1200 - 556, 680 - 33, 436, 25}, "letterboxed rail");
    const char* titles[] = {"水平", "垂直", "重置", "仅测量"};
    for (int i = 0; i < 4; ++i) {
        const QXViewerRailArea* a = byPart(level, 20031 + i);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->title, titles[i]);
        // An option's index is its level mode, counted from 1, since mode 0 means that level mode
        // is off.
        EXPECT_EQ(a->index, i + 1);
        // Options are 62 wide on a pitch of 66, the first one 354 from the right edge. Their row
        // runs from 613 to 639, which keeps it 8 above the strip's top at 647.
        expectRect(a->rect, {1200 - (354 - 66.0 * i), 647 - 34, 62, 26}, titles[i]);
    }
    // The masks carry their mask kinds: rectangle 1, ellipse 0, pen 2.
    EXPECT_EQ(byPart(level, 20010)->index, 1);
    EXPECT_EQ(byPart(level, 20011)->index, 0);
    EXPECT_EQ(byPart(level, 20012)->index, 2);

    struct Small {
        ns::Size canvas;
        bool bridge;
        std::size_t areas;
    };
    // The smallest viewport with a rail is 100 x 80, both bounds included: 99.5 wide or 79 high
    // gives no areas. Without a bridge there are none at any size, here shown with 1280 x 720.
    for (const Small& c : {Small{{99.5, 200}, true, 0}, Small{{200, 79}, true, 0}, Small{{100, 80}, true, 12},
                           Small{{1280, 720}, false, 0}}) {
        EXPECT_EQ(QXViewerRailLayoutFor(c.canvas, 2, nullptr, c.bridge, false).areas.size(), c.areas)
            << c.canvas.width << "x" << c.canvas.height;
    }
    // A viewport reaching outside the canvas is clipped to it first.
    const Rect outside{-100, -100, 2000, 2000};
    expectRect(QXViewerRailLayoutFor({1280, 720}, 1, &outside, true, false).viewport, {0, 0, 1280, 720}, "clipped");
    // Non-finite backing scales count as 1.
    EXPECT_EQ(QXViewerRailScale(std::numeric_limits<double>::quiet_NaN(), {1280, 720}), 1);
    // The scale has a lower bound: a backing of 0.5 on the smallest viewport comes out as 0.6,
    // larger than both the backing and 80 / 350.
    EXPECT_EQ(QXViewerRailScale(0.5, {100, 80}), 0.6);
}

// Puts a rail on a fake host. Tests drive the rail with pointer events, let the host settle and
// then compare its values and undo counts with those taken at the start.
class Rail : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test works on a host
        // that was not created.
        ASSERT_TRUE(h.created);
        // The bridge has to be in place before the first preparation, because a rail without one
        // lays out no areas to click.
        rail.setBridge(&h.bridge);
        prepare();
        // Baselines for the tests that expect nothing to be written: parameter values and the
        // number of undo groups started so far.
        v0 = h.values();
        u0 = h.undoStarts();
    }
    void prepare(ns::Size size = {1280, 720}, double scale = 1) { rail.prepare(size, scale, h.now()); }
    // Finds the button in the current layout on each call, so it still hits after a resize or a
    // mode change has moved it. The ASSERT only leaves this helper; the calling test goes on after
    // a failure.
    void clickTool(const char* type) {
        const QXViewerRailArea* a = railArea(rail, "tool", type);
        ASSERT_TRUE(a) << type;
        click(rail, centre(a->rect), h.now());
    }
    std::shared_ptr<QXViewerParameterPanel> panel(const char* type) { return rail.panelOfType(type); }
    // Publishing comes first so that the preparation can pick up the new snapshot. Tests call this
    // after h.settle(), when the writes they want to see have reached the host.
    void republish() {
        h.publish();
        prepare();
    }

    // Declared before the rail, which holds a pointer to its bridge: members are destroyed in
    // reverse order, so the rail goes first.
    qxtest::RailHost h;
    QXViewerControls rail;
    std::map<fx::ParameterID, double> v0;
    std::int32_t u0 = 0;
};

TEST_F(Rail, RestingRailHasEightToolsInOneRowAndThreeMasks) {
    std::vector<std::string> tools;
    double lastX = -1;
    for (const QXViewerRailArea& a : rail.areas()) {
        if (a.kind != "tool") continue;
        tools.push_back(a.toolType);
        EXPECT_GT(a.rect.minX(), lastX);
        // Equal top edges prove a single row; the growing x checked before it proves the order and
        // rules out two tools in one place.
        EXPECT_EQ(a.rect.minY(), rail.rail().minY());
        lastX = a.rect.minX();
    }
    EXPECT_EQ(tools, (std::vector<std::string>{"curve", "lens", "skin", "look", "whiteBalance", "cloneStamp", "level",
                                               "mosaic"}));
    EXPECT_EQ(railArea(rail, "tool", "lens")->symbol, "pincushion-grid");
    EXPECT_TRUE(rail.panels().empty());
    // The 4K idle rail stays a small overlay.
    prepare({3840, 2160}, 2);
    const Rect b = rail.drawingBounds();
    EXPECT_GT(b.width() * b.height(), 0);
    // The strip and the workspace button together span 548 x 27 units, at v = 2 that is 1096 x 54
    // or about 0.7 % of the 4K canvas. The limit of 5 % leaves room for what is drawn around them.
    EXPECT_LT(b.width() * b.height() / (3840.0 * 2160), 0.05);
}

TEST_F(Rail, ViewStateButtonsWriteNothing) {
    clickTool("cloneStamp");
    EXPECT_TRUE(rail.stampArmed());
    clickTool("cloneStamp");
    EXPECT_FALSE(rail.stampArmed());
    clickTool("level");
    EXPECT_EQ(rail.levelMode(), 1);
    ASSERT_TRUE(railArea(rail, "levelOption"));
    // Relies on the order of the areas: the level options follow the resting buttons, so index 12
    // is the horizontal one.
    click(rail, centre(rail.areas()[12].rect), h.now());  // the first option after the 12 resting buttons
    const QXViewerRailArea* vertical = nullptr;
    for (const auto& a : rail.areas())
        if (a.part == 20032) vertical = &a;
    ASSERT_TRUE(vertical);
    // The vertical option was looked up again after the click before it, since a click may rebuild
    // the areas and leave older pointers dangling.
    click(rail, centre(vertical->rect), h.now());
    EXPECT_EQ(rail.levelMode(), 2);
    EXPECT_TRUE(rail.levelDirectionRequested());
    clickTool("level");
    EXPECT_EQ(rail.levelMode(), 0);
    // Pressing a button and releasing elsewhere does nothing.
    const QXViewerRailArea* stamp = railArea(rail, "tool", "cloneStamp");
    rail.event(QXViewerEvent::MouseDown, centre(stamp->rect), h.now());
    EXPECT_TRUE(rail.capturing());
    // The drag is consumed although (10, 10) is far from any button: once a press is captured, the
    // moves belong to the rail wherever the pointer goes.
    EXPECT_TRUE(rail.event(QXViewerEvent::MouseDragged, {10, 10}, h.now()));
    rail.event(QXViewerEvent::MouseUp, {10, 10}, h.now());
    EXPECT_FALSE(rail.stampArmed());
    EXPECT_FALSE(rail.capturing());
    // Settling before the comparison gives a write that is still pending the chance to show up;
    // without it the test could pass too early.
    h.settle();
    EXPECT_EQ(h.values(), v0);
    EXPECT_EQ(h.undoStarts(), u0);
}

// Level mode on the low 640 x 400 viewer at 1x and 2x: the tooltip of the level
// button, still under the pointer, stands clear of the option row; the selected
// option's title reads at least 4.5 : 1 on its plate.
TEST_F(Rail, LevelOptionsStayClearOfTheTooltipAndTheChosenOneReads) {
    const ns::Size canvas{640, 400};
    for (const double scale : {1.0, 2.0}) {
        SCOPED_TRACE(scale);
        // The first pass leaves level mode on, and the click below toggles it. Without this reset
        // the second pass would switch the mode off and find no options.
        rail.setLevelMode(0);
        prepare(canvas, scale);
        const QXViewerRailArea* level = railArea(rail, "tool", "level");
        ASSERT_TRUE(level);
        const ns::Point pointer = centre(level->rect);
        rail.mouseMoved(pointer);
        click(rail, pointer, h.now());
        // The click adds the option row to the layout. Preparing and moving the pointer again
        // makes the tooltip belong to the new layout, not to the one before the click.
        prepare(canvas, scale);
        rail.mouseMoved(pointer);
        ASSERT_EQ(rail.levelMode(), 1);
        const Rect tooltip = rail.tooltipRect();
        ASSERT_FALSE(tooltip.isEmpty());
        const auto bitmap = rail.drawIntoBitmap(canvas, scale);
        ASSERT_TRUE(bitmap);
        // Two different factors: u is the layout unit and sizes the insets, scale turns canvas
        // coordinates into bitmap pixels. At 2x they differ, because the viewport caps u at 400 /
        // 350 = 1.14.
        const double u = QXViewerRailScale(scale, canvas);
        for (const QXViewerRailArea& a : rail.areas()) {
            EXPECT_FALSE(ns::IntersectsRect(tooltip, a.rect)) << a.title;
            // The tooltip check above covers all areas; the contrast is measured for index 1
            // alone, the option that level mode 1 selects.
            if (a.kind != "levelOption" || a.index != 1) continue;
            // Pixels of the title (clear of the tick at the left edge) against the plate
            // beside it.
            const Rect title{(a.rect.minX() + 6 * u) * scale, a.rect.minY() * scale, (a.rect.width() - 12 * u) * scale,
                             a.rect.height() * scale};
            EXPECT_GE(qxtest::inkContrast(*bitmap, title, {(a.rect.maxX() - 3 * u) * scale, a.rect.midY() * scale}), 4.5);
        }
    }
}

TEST_F(Rail, EntriesRequestTheirPagesAndPickWithoutWriting) {
    std::vector<std::string> pages;
    std::vector<std::int64_t> kinds;
    int picks = 0;
    ns::Value pickTime;
    ns::NotificationCenter& center = ns::NotificationCenter::defaultCenter();
    // Declared after the locals that its handler captures by reference, so the observer leaves
    // scope before they do.
    const ns::ScopedObserver workspace(
        center, center.addObserver(QXColorWorkspaceRequested, &h.probe, [&](const ns::Notification& n) {
            pages.push_back(n.userInfo["page"].string());
            // A request without a mask kind is recorded as -1, because 0 is a real kind, the
            // ellipse.
            kinds.push_back(n.userInfo.contains("maskKind") ? n.userInfo["maskKind"].integerValue() : -1);
        }));
    const ns::ScopedObserver pick(
        center, center.addObserver(QXViewerWhiteBalanceRequested, &h.probe, [&](const ns::Notification& n) {
            ++picks;
            pickTime = n.userInfo["time"];
        }));
    clickTool("look");
    click(rail, centre(railArea(rail, "workspace")->rect), h.now());
    // Walks over a copy, because each click may rebuild the rail's own vector in the middle of the
    // loop.
    for (const QXViewerRailArea& a : std::vector<QXViewerRailArea>(rail.areas()))
        if (a.kind == "mask") click(rail, centre(a.rect), h.now());
    clickTool("whiteBalance");
    h.settle();
    // The order follows the clicks: the look tool asks for "lut", the workspace button for
    // "tools", and each mask for "masks" with its kind in rail order, rectangle 1, ellipse 0, pen
    // 2.
    EXPECT_EQ(pages, (std::vector<std::string>{"lut", "tools", "masks", "masks", "masks"}));
    EXPECT_EQ(kinds, (std::vector<std::int64_t>{-1, -1, 1, 0, 2}));
    EXPECT_EQ(picks, 1);
    const auto picked = ns::Time::fromDictionary(pickTime);
    ASSERT_TRUE(picked);
    // The request carries the frame time as a dictionary, which has to convert back to exactly the
    // time of the click.
    EXPECT_EQ(*picked, h.now());
    EXPECT_TRUE(rail.panels().empty());
    EXPECT_EQ(h.values(), v0);
    EXPECT_EQ(h.undoStarts(), u0);
}

TEST_F(Rail, SkinButtonTogglesThePreviewInOneUndoGroupEach) {
    clickTool("skin");
    h.settle();
    republish();
    EXPECT_EQ(h.value("skinVisualize"), 1);
    EXPECT_TRUE(rail.skinPreviewEnabled());
    EXPECT_EQ(h.undoStarts(), u0 + 1);
    // Equal counts show that the group was closed again; a group left open would swallow the
    // user's next edits.
    EXPECT_EQ(h.undoEnds(), h.undoStarts());
    clickTool("skin");
    h.settle();
    // The second click toggled from the published value 1, which is why the state was republished
    // before it and is again before the next check.
    republish();
    EXPECT_EQ(h.value("skinVisualize"), 0);
    EXPECT_EQ(h.undoStarts(), u0 + 2);
    EXPECT_TRUE(rail.panels().empty());
}

TEST_F(Rail, SkinWithoutASkinToolRequestsItAndPreviewsOnceItExists) {
    ns::Value doc = QXMutablePlist(h.document());
    // Takes the skin tool out of a mutable copy of the document and writes that back, so the rail
    // meets a document where the button has nothing to switch on.
    ASSERT_TRUE(QXSetBaseToolRemoved(doc, "skin", true));
    ASSERT_TRUE(QXWriteTools(&h.probe, doc, h.now()));
    republish();
    std::vector<std::string> requested;
    ns::NotificationCenter& center = ns::NotificationCenter::defaultCenter();
    const ns::ScopedObserver observer(
        center, center.addObserver(QXViewerToolRequested, &h.probe, [&](const ns::Notification& n) {
            requested.push_back(n.userInfo["type"].string());
        }));
    clickTool("skin");
    h.settle();
    EXPECT_EQ(requested, std::vector<std::string>{"skin"});
    // Nothing was started by the click: without the tool the rail posts a request and remembers it
    // instead of writing skinVisualize.
    EXPECT_EQ(h.undoStarts(), u0);
    // The tool appears (as the inspector would add it): the next preparation that
    // finds it switches the preview on, once.
    ASSERT_TRUE(QXSetBaseToolRemoved(doc, "skin", false));
    ASSERT_TRUE(QXWriteTools(&h.probe, doc, h.now()));
    // This preparation finds the tool and issues the remembered write; settling lets it land and
    // the second republish shows it to the rail.
    republish();
    h.settle();
    republish();
    EXPECT_EQ(h.value("skinVisualize"), 1);
    EXPECT_EQ(h.undoStarts(), u0 + 1);
    // One more preparation must not write again. If the pending request were not cleared when it
    // is served, each frame would open another undo group.
    prepare();
    h.settle();
    EXPECT_EQ(h.undoStarts(), u0 + 1);
}

TEST_F(Rail, CurvePointDragIsOneUndoGroupAndAStillPressWritesNothing) {
    clickTool("curve");
    const auto q = panel("curve");
    ASSERT_TRUE(q);
    EXPECT_FALSE(q->areaOfKind("open"));
    EXPECT_FALSE(q->areaOfKind("slider"));
    const Rect plot = q->areaOfKind("curvePlot")->rect;
    // 1024 is 80 % of the canvas width, so the panel opens at the right side, and the next check
    // keeps it above the workspace button.
    EXPECT_GT(plot.midX(), 1024);
    EXPECT_LT(plot.maxY(), railArea(rail, "workspace")->rect.minY());

    // The grip moves the panel and writes nothing.
    const Rect grip = q->areaOfKind("curveGrip")->rect;
    drag(rail, centre(grip), {grip.midX() - 70, grip.midY() - 52}, h.now());
    h.settle();
    const Rect moved = q->areaOfKind("curvePlot")->rect;
    EXPECT_NEAR(moved.minX() - plot.minX(), -70, 1e-9);
    EXPECT_NEAR(moved.minY() - plot.minY(), -52, 1e-9);
    EXPECT_EQ(h.undoStarts(), u0);

    // Maps fractions of the plot to canvas points, with fy growing downwards. It uses the rect
    // from after the grip move; the old one would be off by (-70, -52).
    const auto at = [&](double fx, double fy) { return ns::Point{moved.minX() + fx * moved.width(), moved.minY() + fy * moved.height()}; };
    rail.event(QXViewerEvent::MouseDown, at(0.43, 0.18), h.now());
    // The press picks a curve slot, and the two keys name the parameters that hold its x and y.
    // They are noted now because the checks after the release still need them.
    const std::string xKey = q->captured().xKey;
    const std::string yKey = q->captured().yKey;
    ASSERT_FALSE(xKey.empty());
    h.settle();
    rail.event(QXViewerEvent::MouseDragged, at(0.54, 0.23), h.now());
    h.settle();
    EXPECT_NEAR(h.value(xKey.c_str()), 0.54, 1e-5);
    // The y parameter is the height above the diagonal in percent, not the height itself. At
    // (0.54, 0.23) the output is 1 - 0.23 = 0.77, and (0.77 - 0.54) * 100 = 23.
    EXPECT_NEAR(h.value(yKey.c_str()), 23, 1e-4);
    EXPECT_EQ(h.undoStarts(), u0 + 1);
    // The group stays open while the button is down: one start, no end yet. This is how any number
    // of moves becomes a single undo step.
    EXPECT_EQ(h.undoEnds(), u0);
    // The release is at a new position, so it has to write as well; if it only closed the group,
    // the point would stay at 0.54.
    rail.event(QXViewerEvent::MouseUp, at(0.61, 0.30), h.now());
    // The released point shows at once and after the host caught up.
    const auto shown = [&] {
        for (const auto& p : q->curvePoints())
            if (p.xKey == xKey) return p.x;
        return -1.0;
    };
    EXPECT_NEAR(shown(), 0.61, 1e-5);
    h.settle();
    // Prepares without publishing, so the snapshot still dates from before the drag. The panel has
    // to keep showing the released 0.61 and must not jump back until the host's state catches up.
    prepare();
    EXPECT_NEAR(shown(), 0.61, 1e-5);
    republish();
    EXPECT_NEAR(h.value(xKey.c_str()), 0.61, 1e-5);
    // Same rule as above for the release point: (1 - 0.30 - 0.61) * 100 = 9.
    EXPECT_NEAR(h.value(yKey.c_str()), 9, 1e-4);
    EXPECT_EQ(h.undoStarts(), u0 + 1);
    EXPECT_EQ(h.undoEnds(), u0 + 1);

    // Pressing the point and letting go without moving selects it and writes nothing.
    const auto values = h.values();
    click(rail, at(0.61, 0.30), h.now());
    h.settle();
    EXPECT_EQ(q->selectedX(), xKey);
    EXPECT_EQ(h.values(), values);
    EXPECT_EQ(h.undoStarts(), u0 + 1);

    // Channels are view state; the delete button deactivates the slot in one group.
    ASSERT_TRUE(q->areaOfKind("deletePoint"));
    click(rail, centre(q->areaOfKind("deletePoint")->rect), h.now());
    h.settle();
    republish();
    // An x of -1 marks an unused slot, and y goes back to 0. Both writes share one group, so a
    // single undo brings the point back.
    EXPECT_EQ(h.value(xKey.c_str()), -1);
    EXPECT_EQ(h.value(yKey.c_str()), 0);
    EXPECT_EQ(h.undoStarts(), u0 + 2);
    click(rail, centre(q->areaForPart(22011)->rect), h.now());
    EXPECT_EQ(q->channel(), 1);
    EXPECT_EQ(h.undoStarts(), u0 + 2);
}

TEST_F(Rail, PlayheadMoveOrStaleSnapshotRefusesTheDrag) {
    clickTool("curve");
    const auto q = panel("curve");
    ASSERT_TRUE(q);
    const Rect plot = q->areaOfKind("curvePlot")->rect;
    // The host shows another frame while the panel still shows frame zero.
    rail.event(QXViewerEvent::MouseDown, centre(plot), h.now());
    // The host moves on to 1/24 while the events below still carry time zero, the frame that the
    // panel shows. Writing now would put the edit on a frame the user is not looking at.
    h.probe.time = Time::make(1, 24);
    rail.event(QXViewerEvent::MouseDragged, {plot.midX() + 30, plot.midY() - 20}, Time::zero());
    rail.event(QXViewerEvent::MouseUp, {plot.midX() + 30, plot.midY() - 20}, Time::zero());
    h.settle();
    // Sets the host back to frame zero, so that the values are read there and the next gesture is
    // not refused for its time.
    h.probe.time = Time::zero();
    EXPECT_EQ(h.values(), v0);
    EXPECT_EQ(h.undoStarts(), u0);

    // Somebody else changed the point's values after the frame was published: the
    // panel's begin values are stale and the gesture writes nothing.
    rail.event(QXViewerEvent::MouseDown, centre(plot), h.now());
    const std::string xKey = q->captured().xKey;
    ASSERT_FALSE(xKey.empty());
    rail.finishCapture();
    h.settle();
    const auto before = h.values();
    const std::int32_t starts = h.undoStarts();
    // Edits the parameter on the host directly and does not republish, so the panel goes on
    // holding the old value. The drag has to notice the difference; otherwise it would overwrite
    // the other edit.
    ASSERT_TRUE(h.host.setFloatValue(0.2, QXDescriptorForKey(xKey)->pid, h.now()));
    const auto edited = h.values();
    drag(rail, centre(plot), {plot.midX() + 30, plot.midY() - 20}, h.now());
    h.settle();
    EXPECT_EQ(h.values(), edited);
    EXPECT_EQ(h.undoStarts(), starts);
    (void)before;

    // A move of the playhead at the panel ends the capture.
    h.publish();
    prepare();
    rail.event(QXViewerEvent::MouseDown, centre(plot), h.now());
    EXPECT_TRUE(rail.capturing());
    rail.prepare({1280, 720}, 1, Time::make(1, 24));
    EXPECT_FALSE(rail.capturing());
    EXPECT_FALSE(q->areaOfKind("curvePlot"));  // no snapshot for that frame yet
}

TEST_F(Rail, RefusedSecondWriteRollsTheCurvePointBack) {
    clickTool("curve");
    const auto q = panel("curve");
    ASSERT_TRUE(q);
    const Rect plot = q->areaOfKind("curvePlot")->rect;
    rail.event(QXViewerEvent::MouseDown, {plot.minX() + 0.3 * plot.width(), plot.minY() + 0.2 * plot.height()},
               h.now());
    const std::string xKey = q->captured().xKey;
    const std::string yKey = q->captured().yKey;
    ASSERT_FALSE(yKey.empty());
    // Makes the host refuse the y parameter alone. The x write before it succeeds, which leaves
    // the gesture half done unless x is put back.
    h.host.refused.insert(QXDescriptorForKey(yKey.c_str())->pid);
    rail.event(QXViewerEvent::MouseDragged, {plot.minX() + 0.5 * plot.width(), plot.minY() + 0.3 * plot.height()},
               h.now());
    rail.event(QXViewerEvent::MouseUp, {plot.minX() + 0.5 * plot.width(), plot.minY() + 0.3 * plot.height()},
               h.now());
    h.settle();
    EXPECT_EQ(h.value(xKey.c_str()), v0.at(QXDescriptorForKey(xKey)->pid));
    EXPECT_EQ(h.values(), v0);
    // A refused gesture may open a group, but it has to close it too.
    EXPECT_EQ(h.undoEnds(), h.undoStarts());
}

TEST_F(Rail, LensHandlesLevelModeAndRepeatedEntries) {
    clickTool("curve");
    clickTool("lens");
    const auto lens = panel("lens");
    ASSERT_TRUE(lens);
    EXPECT_FALSE(lens->areaOfKind("open"));
    // The lens overlay answers only at its handles; a point elsewhere on the image gives 0 and
    // stays free for the viewer.
    EXPECT_EQ(rail.partAtPoint({900, 600}), 0);

    const Rect c = lens->areaOfKind("lensCenter")->rect;
    // Moves are fractions of the image: 128 / 1280 = 0.1 and 57.6 / 720 = 0.08, added to a centre
    // at 0.5.
    drag(rail, centre(c), {c.midX() + 128, c.midY() + 57.6}, h.now());
    h.settle();
    republish();
    EXPECT_NEAR(h.value("lensCenterX"), 0.6, 1e-5);
    EXPECT_NEAR(h.value("lensCenterY"), 0.58, 1e-5);
    EXPECT_EQ(h.undoStarts(), u0 + 1);
    // The strength handle shows the value: three quarters across at 0, and after a
    // drag it stays where the pointer let go.
    const Rect rest = lens->areaOfKind("lensStrength")->rect;
    EXPECT_EQ(rest.midX(), 0.75 * 1280);
    drag(rail, centre(rest), {rest.midX() + 160, rest.midY()}, h.now());
    h.settle();
    republish();
    // Strength 0 sits at 0.75 of the width and 100 at the right edge, 320 further on. A drag of
    // 160 is half of that, hence 50.
    EXPECT_NEAR(h.value("lensStrength"), 50, 1e-5);
    EXPECT_EQ(h.undoStarts(), u0 + 2);
    EXPECT_EQ(h.undoEnds(), u0 + 2);
    const Rect s = lens->areaOfKind("lensStrength")->rect;
    EXPECT_NEAR(s.midX(), rest.midX() + 160, 1e-9);

    clickTool("level");
    // Level mode takes the open panels out of the hit test without closing them.
    EXPECT_EQ(rail.partAtPoint(centre(s)), 0);
    clickTool("lens");  // leaves level mode and keeps the open overlay
    EXPECT_EQ(panel("lens"), lens);
    // Panel parts start at 20000 and are raised by at least 90000, so a number above 100000 is a
    // panel's part and not one of the rail's own.
    EXPECT_GT(rail.partAtPoint(centre(s)), 100000);
    clickTool("lens");
    EXPECT_FALSE(panel("lens"));
    EXPECT_TRUE(panel("curve"));
}

TEST_F(Rail, ALensCentreAtTheImageCornerIsGrabbableWhereverItIsDrawn) {
    rail.setViewport({100, 60, 1000, 560});
    prepare();
    clickTool("lens");
    const auto lens = panel("lens");
    ASSERT_TRUE(lens);
    Rect c = lens->areaOfKind("lensCenter")->rect;
    // Far beyond the image on purpose: both values have to stop at 1. With this viewport the
    // corner is at (1100, 620), so the 22 x 22 handle starts at (1089, 609).
    drag(rail, centre(c), {c.midX() + 5000, c.midY() + 5000}, h.now());
    h.settle();
    republish();
    EXPECT_EQ(h.value("lensCenterX"), 1);
    EXPECT_EQ(h.value("lensCenterY"), 1);
    c = lens->areaOfKind("lensCenter")->rect;
    expectRect(c, {1089, 609, 22, 22}, "handle on the image's corner");
    // Every pixel of the handle answers, the three quarters beyond the image too, but
    // for the corner the workspace button is drawn over.
    const Rect workspace = railArea(rail, "workspace")->rect;
    int answering = 0, covered = 0;
    for (int i = 0; i < 22; ++i) {
        for (int j = 0; j < 22; ++j) {
            const ns::Point p{c.minX() + i + 0.5, c.minY() + j + 0.5};
            const std::int64_t part = rail.partAtPoint(p);
            // The lens is the only open panel, so its index is 0 and its centre handle's own part
            // 22401 is raised by 90000.
            answering += part == 90000 + 22401;
            covered += ns::PointInRect(p, workspace) && part == QXRailPart::Workspace;
        }
    }
    EXPECT_EQ(answering + covered, 484);
    // The workspace button spans x 992 to 1092 and y 585 to 612 and overlaps the handle in 3 x 3 =
    // 9 pixels, where the rail's button wins. The other 475 belong to the handle.
    EXPECT_LT(covered, 10);
    // The cross is drawn whole: its arms beyond the image carry ink.
    const auto bitmap = rail.drawIntoBitmap({1280, 720}, 1);
    ASSERT_TRUE(bitmap);
    // Reads the fourth byte of a four-byte pixel, its alpha. The row offset uses bytesPerRow,
    // since rows may be padded.
    const auto alpha = [&](int x, int y) { return bitmap->bitmapData()[y * bitmap->bytesPerRow() + 4 * x + 3]; };
    EXPECT_GT(alpha(1105, 620), 0);
    EXPECT_GT(alpha(1100, 625), 0);
    // Grabbed back from beyond the corner, in one undo group.
    const std::int32_t u = h.undoStarts();
    // The grab is 8 off the handle's centre, and that offset is kept during the drag: only the
    // movement counts, -500 / 1000 and -280 / 560, so both values land on 0.5. Jumping to the
    // pointer would give 0.508 for x.
    drag(rail, {c.midX() + 8, c.midY() + 8}, {c.midX() + 8 - 500, c.midY() + 8 - 280}, h.now());
    h.settle();
    republish();
    EXPECT_NEAR(h.value("lensCenterX"), 0.5, 1e-9);
    EXPECT_NEAR(h.value("lensCenterY"), 0.5, 1e-9);
    EXPECT_EQ(h.undoStarts(), u + 1);
    EXPECT_EQ(h.undoEnds(), u + 1);
    // The rail's own buttons still end at the image: nothing answers below it.
    EXPECT_EQ(rail.partAtPoint({700, 700}), 0);
}

TEST_F(Rail, PanelPartsAreRenumberedAndAPressedPanelComesToTheTop) {
    clickTool("curve");
    clickTool("lens");
    ASSERT_EQ(rail.panels().size(), 2u);
    const auto curve = panel("curve");
    const ns::Point grip = centre(curve->areaOfKind("curveGrip")->rect);
    // A panel's part is 90000 + 10000 * its index + its own part number. The index is the stacking
    // order, so two panels with equal part numbers stay apart.
    EXPECT_EQ(rail.partAtPoint(grip), 90000 + 20000);  // the curve panel is at index 0
    EXPECT_TRUE(rail.headerAtPoint(grip));
    EXPECT_FALSE(rail.headerAtPoint(centre(curve->areaOfKind("curvePlot")->rect)));
    EXPECT_FALSE(rail.headerAtPoint(centre(rail.rail())));
    EXPECT_TRUE(rail.mouseMoved(grip));
    // The rail reports the raised number, the panel keeps its own: 110000 here is 20000 there.
    EXPECT_EQ(rail.hover(), 110000);
    EXPECT_EQ(curve->hover(), 20000);
    EXPECT_TRUE(rail.mouseExited());
    EXPECT_EQ(curve->hover(), 0);
    rail.event(QXViewerEvent::MouseDown, grip, h.now());
    // The last panel in the list is the topmost. Pressing the grip moves the curve panel from
    // index 0 to 1, so the same point then answers 120000: part numbers must not be kept across a
    // press.
    EXPECT_EQ(rail.panels().back(), curve);
    EXPECT_TRUE(rail.capturing());
    rail.event(QXViewerEvent::MouseUp, grip, h.now());
    EXPECT_FALSE(rail.capturing());
    EXPECT_EQ(rail.partAtPoint(grip), 90000 + 10000 + 20000);
    clickTool("level");
    EXPECT_FALSE(rail.headerAtPoint(grip));
    EXPECT_EQ(rail.partAtPoint(grip), 0);
    // A new bridge closes every panel and clears the view state.
    rail.setBridge(nullptr);
    EXPECT_TRUE(rail.panels().empty());
    EXPECT_EQ(rail.levelMode(), 0);
    prepare();
    EXPECT_TRUE(rail.areas().empty());
    EXPECT_TRUE(rail.drawingBounds().isEmpty());
    EXPECT_EQ(rail.partAtPoint(grip), 0);
}

TEST_F(Rail, CurveFollowsTheSelectedLayerAndFallsBackWhenItIsDeleted) {
    clickTool("curve");
    const auto q = panel("curve");
    ASSERT_TRUE(q);
    const std::string n1 = h.insertLayer("curve", "base:curve");
    // Selects the new layer the way the workspace does, by a notification with the node's ID, so
    // the curve panel retargets from the base tool to n1.
    ns::NotificationCenter::defaultCenter().post(QXWorkspaceToolSelection, &h.probe,
                                                 ns::Value(ns::Dictionary{{"node", ns::Value(n1)}}));
    h.settle();
    republish();
    EXPECT_EQ(q->nodeID(), n1);
    const auto base = h.values();
    const Rect plot = q->areaOfKind("curvePlot")->rect;
    drag(rail, centre(plot), {plot.minX() + 0.42 * plot.width(), plot.minY() + 0.65 * plot.height()}, h.now());
    const std::string xKey = q->captured().xKey.empty() ? std::string() : q->captured().xKey;
    h.settle();
    republish();
    EXPECT_EQ(h.values(), base);  // the layer's values live in its document, not in the base parameters
    const ns::Value layer = QXToolWithID(h.document(), n1);
    bool found = false;
    for (const auto& [key, value] : layer["values"].dictionary()) {
        // Looks for the new x by its value, since the slot that the drag used is not fixed here;
        // 0.42 is the fraction of the plot width where the drag ended.
        if (std::fabs(value.doubleValue() - 0.42) < 1e-5) found = true;
    }
    EXPECT_TRUE(found);

    // The layer disappears in the middle of a drag: the gesture ends without a write.
    rail.event(QXViewerEvent::MouseDown, centre(plot), h.now());
    h.removeLayer(n1);
    // Taken after the removal and used as the baseline, so the rest of the drag must neither write
    // to the document nor bring the layer back.
    const ns::Value documentAfter = h.document();
    rail.event(QXViewerEvent::MouseDragged, {plot.midX() + 20, plot.midY() - 20}, h.now());
    rail.event(QXViewerEvent::MouseUp, {plot.midX() + 20, plot.midY() - 20}, h.now());
    h.settle();
    EXPECT_EQ(h.document(), documentAfter);
    EXPECT_FALSE(QXToolWithID(h.document(), n1).isDictionary());
    republish();
    EXPECT_EQ(q->nodeID(), "base:curve");
}

TEST_F(Rail, HitsStayInsideTheImageOnSmallRetinaAndLetterboxedCanvases) {
    clickTool("curve");
    for (const ns::Size size : {ns::Size{120, 80}, ns::Size{180, 200}, ns::Size{320, 240}, ns::Size{1000, 462},
                                ns::Size{1280, 720}}) {
        for (const double scale : {1.0, 2.0}) {
            // The viewport is set along with each canvas size; one kept from the previous size
            // would not match the bounds tested below.
            rail.setViewport({0, 0, size.width, size.height});
            rail.prepare(size, scale, h.now());
            const Rect vp{0, 0, size.width, size.height};
            for (const auto& a : rail.areas()) EXPECT_TRUE(ns::ContainsRect(vp, a.rect)) << size.width << " " << scale;
            for (const auto& p : rail.panels())
                for (const auto& a : p->areas()) EXPECT_TRUE(ns::ContainsRect(vp, a.rect)) << a.kind;
            EXPECT_EQ(rail.partAtPoint({-1, 20}), 0);
            EXPECT_EQ(rail.partAtPoint({size.width + 1, 20}), 0);
            EXPECT_EQ(rail.partAtPoint({30, size.height + 1}), 0);
            // NaN compares false with everything, so a check of the form "x < left or x > right"
            // would take it for a point inside. It has to be turned away like any other miss.
            EXPECT_EQ(rail.partAtPoint({std::numeric_limits<double>::quiet_NaN(), 20}), 0);
        }
    }
    rail.setViewport({40, 30, 1160, 650});
    prepare();
    EXPECT_TRUE(ns::ContainsRect({40, 30, 1160, 650}, rail.rail()));
    // Inside the canvas but above the letterbox, whose top is at 30: the black bar does not
    // answer.
    EXPECT_EQ(rail.partAtPoint({rail.rail().midX(), 20}), 0);
    EXPECT_FALSE(rail.event(QXViewerEvent::MouseDown, {std::numeric_limits<double>::infinity(), 3}, h.now()));
}

TEST_F(Rail, SecondThreadDrawsTheSameBytesAndGoldens) {
    clickTool("curve");
    rail.mouseMoved(centre(railArea(rail, "tool", "lens")->rect));
    const ns::Size canvas{640, 400};
    for (const double scale : {1.0, 2.0}) {
        prepare(canvas, scale);
        const auto main = rail.drawIntoBitmap(canvas, scale);
        ASSERT_TRUE(main);
        std::shared_ptr<ns::BitmapImageRep> other;
        // The thread is joined at once, so the two drawings never overlap. What is tested is that
        // the result does not depend on the thread, not that drawing may run in parallel.
        std::thread([&] { other = rail.drawIntoBitmap(canvas, scale); }).join();
        ASSERT_TRUE(other);
        // Has to hold before the memcmp, which reads main's length from both buffers.
        ASSERT_EQ(main->dataLength(), other->dataLength());
        EXPECT_EQ(std::memcmp(main->bitmapData(), other->bitmapData(), main->dataLength()), 0);
        // The middle of the image stays clear.
        EXPECT_EQ(main->bitmapData()[std::size_t(150 * scale) * main->bytesPerRow() + std::size_t(300 * scale) * 4 + 3], 0);
        qxtest::expectMatchesGolden(*main, "rail-curve-" + std::to_string(int(scale)) + "x");
    }
}

}  // namespace
