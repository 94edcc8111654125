// SPDX-License-Identifier: Apache-2.0
// The primary balance puck: its geometry and angle/strength relation as exact
// values, and the user's gestures scripted through the window against the fake host
// (one undo group per drag, key press and reset; every write inside a host action;
// limited values; refused writes).
#include "inspector/QXPrimaryBalanceWheel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "appkit/NSWindow.h"
#include "appkit/testing/NSEventBuilders.h"
#include "QXEditorTestHost.h"

namespace {

using qx::QXPrimaryBalanceWheel;
namespace nt = ns::testing;

// Checks the balance puck at two levels. The geometry tests call the free functions directly: size
// to centre and radius, angle and strength to offset and back, and the limit at the rim. The
// fixture tests put a real view in a window, feed it mouse and key events, and read the result
// from both the puck and the fake host. Values travel from the host to the view through setValues
// and from the view to the host through the writer delegate, so a test that changes the host
// directly has to refresh before its gesture. kDeg multiplies radians into degrees and divides
// degrees into radians.
constexpr double kDeg = 180.0 / std::numbers::pi;

// The centre is at half the width and half the height plus 10, so a height of 232 gives 126. The
// 28 points taken off the height explain the 204 below; for 100 x 50 the formula gives 22/2 - 12 =
// -1, which is raised to 1 so that dividing by the distance stays possible.
TEST(QXPrimaryBalanceWheelGeometry, CentreAndLargestDistance) {
    struct Case {
        ns::Size size;
        ns::Point center;
        double d;
    } cases[] = {
        {{310, 232}, {155, 126}, 90},   // the inspector's size: min(310, 204)/2 - 12
        {{400, 500}, {200, 260}, 188},  // width-limited
        {{100, 50}, {50, 35}, 1},       // too small: never below 1
        {{0, 0}, {0, 10}, 1},
    };
    for (const Case& c : cases) {
        const qx::QXBalanceGeometry g = qx::QXBalanceGeometryForSize(c.size);
        EXPECT_EQ(g.center.x, c.center.x);
        EXPECT_EQ(g.center.y, c.center.y);
        EXPECT_EQ(g.maxDistance, c.d);
    }
}

TEST(QXPrimaryBalanceWheelGeometry, AngleStrengthRelation) {
    // Angle 0 at full strength points 104 degrees from the right: up, slightly left.
    const ns::Point p = qx::QXBalanceOffset(0, 1, 90);
    EXPECT_NEAR(p.x, 90 * std::cos(104 / kDeg), 1e-12);
    EXPECT_NEAR(p.y, 90 * std::sin(104 / kDeg), 1e-12);
    EXPECT_LT(p.x, 0);
    EXPECT_GT(p.y, 0);

    float angle = -1, strength = -1;
    qx::QXBalanceValues({0, 0}, 90, &angle, &strength);
    EXPECT_EQ(strength, 0.0f);
    // With atan2(0, 0) = 0 the angle is 0 + 360 - 104 = 256, so a centred puck reads the same
    // angle as one straight to the right.
    EXPECT_EQ(angle, 256.0f);  // the relation's value for a zero offset

    // Straight right of the centre is not 0 degrees: the reference subtracts 104.
    qx::QXBalanceValues({45, 0}, 90, &angle, &strength);
    EXPECT_EQ(strength, 0.5f);
    EXPECT_EQ(angle, 256.0f);

    // Round trip through the relation for a table of angles.
    for (double a : {0.0, 1.0, 45.0, 103.9, 180.0, 255.9, 256.1, 300.0, 359.5}) {
        // The table has values on both sides of 256, where the direction crosses from just below
        // 360 to 0 degrees, and 359.5, just before the stored angle itself wraps.
        qx::QXBalanceValues(qx::QXBalanceOffset(a, 0.75, 90), 90, &angle, &strength);
        EXPECT_NEAR(angle, a, 2e-4) << a;
        EXPECT_NEAR(strength, 0.75, 1e-6) << a;
    }

    // Length 500 is scaled by 90/500 = 0.18, which keeps the direction; an offset already inside
    // the radius must come back unchanged.
    const ns::Point limited = qx::QXBalanceLimitedOffset({300, 400}, 90);
    EXPECT_DOUBLE_EQ(limited.x, 54);
    EXPECT_DOUBLE_EQ(limited.y, 72);
    const ns::Point inside = qx::QXBalanceLimitedOffset({3, 4}, 90);
    EXPECT_EQ(inside.x, 3);
    EXPECT_EQ(inside.y, 4);
}

class QXPrimaryBalanceWheelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to precede the puck's construction, because the wheel picture is looked up from this
        // directory then.
        ns::Image::setResourcesDirectory(QX_RESOURCES_DIR);
        content = std::make_shared<ns::View>(ns::Rect{0, 0, 400, 780});
        window.setContentView(content);
        puck = std::make_shared<QXPrimaryBalanceWheel>(ns::Rect{0, 0, 310, 232});
        content->addSubview(puck);
        puck->layoutSubtreeIfNeeded();
        puck->setDelegate(&fixture.writer);
        // Set ahead of any gesture, so the drag test can demand that only the two balance values
        // change.
        fixture.host.set("cmConfigured", 1);
        fixture.refresh = [this] { puck->setValues(fixture.values({"cmbalanceAngle", "cmbalanceStrength"})); };
        fixture.refresh();
    }

    // Both undo counters rose by exactly one and no group is open.
    void expectOneGroup(int startsBefore, int endsBefore) {
        // The arguments are the totals before the gesture, so they climb through a test with
        // several gestures: 0, then 1, then 2.
        EXPECT_EQ(fixture.host.undoEnds, endsBefore + 1);
        fixture.expectGroups(startsBefore + 1);
    }

    // Declared first and so destroyed last: the puck is given a pointer to this object's writer.
    qx::testing::EditorHost fixture;
    ns::Window window{{0, 0, 400, 780}, ns::WindowStyleMaskBorderless};
    std::shared_ptr<ns::View> content;
    std::shared_ptr<QXPrimaryBalanceWheel> puck;
};

TEST_F(QXPrimaryBalanceWheelTest, FineDragIsOneUndoGroupWithTheReferenceAngle) {
    ASSERT_NE(puck->wheel(), nullptr);
    EXPECT_EQ(puck->maxDistance(), 90);
    // A copy, not a reference, since the gesture changes the host's own map.
    const auto before = fixture.host.values;
    nt::deliver(*puck, nt::mouseDown(*puck, {155, 126}));
    nt::deliver(*puck, nt::mouseDragged(*puck, {180, 136}));
    nt::deliver(*puck, nt::mouseUp(*puck, {205, 146}));

    // 50 x 20 points of mouse move the puck by (10, 4).
    const float strength = std::hypot(10.0f, 4.0f) / 90.0f;
    // atan2(4, 10) is 21.80 degrees, and 21.80 + 360 - 104 = 277.80; adding 360 before fmod keeps
    // the result from going negative.
    const float angle = std::fmod(float(double(std::atan2(4.0f, 10.0f)) * kDeg) + 360.0f - 104.0f, 360.0f);
    EXPECT_NEAR(fixture.host.value("cmbalanceStrength"), strength, 1e-5);
    EXPECT_NEAR(fixture.host.value("cmbalanceAngle"), angle, 1e-4);
    EXPECT_NEAR(angle, 277.80, 0.01);
    EXPECT_NEAR(puck->offset().x, 10, 1e-4);
    EXPECT_NEAR(puck->offset().y, 4, 1e-4);
    expectOneGroup(0, 0);
    ASSERT_EQ(fixture.host.undoTitles.size(), 1u);
    EXPECT_EQ(fixture.host.undoTitles[0], "调整一级白平衡");
    // Two drag steps, each its own host action, plus the gesture's begin and end.
    EXPECT_EQ(fixture.host.actionStarts, 4);
    // Nothing else changed but the two values (the cm marker was already set).
    for (const auto& [pid, value] : before) {
        const QXDescriptor* d = QXDescriptorForPID(pid);
        if (d && (d->key == "cmbalanceAngle" || d->key == "cmbalanceStrength")) continue;
        EXPECT_EQ(fixture.host.values[pid], value) << pid;
    }
}

TEST_F(QXPrimaryBalanceWheelTest, DoubleClickAndResetButtonWriteNeutralInOneGroup) {
    fixture.host.set("cmbalanceAngle", 120);
    fixture.host.set("cmbalanceStrength", 0.4);
    fixture.refresh();
    // Strength 0.4 puts the puck 36 points from the centre, yet a double click at the centre still
    // resets it.
    nt::deliver(*puck, nt::mouseDown(*puck, {155, 126}, 2));
    nt::deliver(*puck, nt::mouseUp(*puck, {155, 126}));
    // Reset writes a plain 0 for the angle, unlike the Delete key, which leaves 256.
    EXPECT_EQ(fixture.host.value("cmbalanceAngle"), 0);
    EXPECT_EQ(fixture.host.value("cmbalanceStrength"), 0);
    expectOneGroup(0, 0);
    EXPECT_EQ(fixture.host.undoTitles.back(), "复位一级白平衡");
    EXPECT_FALSE(puck->isDragging());

    fixture.host.set("cmbalanceAngle", 33);
    fixture.host.set("cmbalanceStrength", 0.2);
    fixture.refresh();
    EXPECT_EQ(puck->reset()->title(), "复位");
    EXPECT_EQ(puck->reset()->accessibilityLabel(), "复位一级白平衡");
    EXPECT_EQ(puck->reset()->frame(), (ns::Rect{248, 0, 60, 24}));
    puck->reset()->performClick();
    EXPECT_EQ(fixture.host.value("cmbalanceAngle"), 0);
    EXPECT_EQ(fixture.host.value("cmbalanceStrength"), 0);
    expectOneGroup(1, 1);
    EXPECT_EQ(fixture.host.undoTitles.back(), "复位一级白平衡");
}

TEST_F(QXPrimaryBalanceWheelTest, PressAwayFromThePuckStartsNothingAndFarDragStopsAtTheRim) {
    nt::deliver(*puck, nt::mouseDown(*puck, {155 + 91, 126}));
    nt::deliver(*puck, nt::mouseDragged(*puck, {300, 200}));
    nt::deliver(*puck, nt::mouseUp(*puck, {300, 200}));
    EXPECT_EQ(fixture.host.floatWrites, 0);
    EXPECT_EQ(fixture.host.undoStarts, 0);

    // Far to the right: the puck stays on the rim in the drag's direction.
    nt::drag(*puck, {155, 126}, {155 + 5000, 126}, 3);
    // At one fifth of the mouse travel, 5000 points would be 1000, which the limit cuts to 90, or
    // strength 1.
    EXPECT_NEAR(fixture.host.value("cmbalanceStrength"), 1, 1e-6);
    EXPECT_NEAR(fixture.host.value("cmbalanceAngle"), 256, 1e-4);
    expectOneGroup(0, 0);
}

TEST_F(QXPrimaryBalanceWheelTest, KeysNudgeAndDeleteEachOneGroup) {
    window.makeFirstResponder(puck.get());
    window.sendEvent(nt::keyDown("\xEF\x9C\x80", 126));  // up arrow
    // One arrow press is 0.005 of the radius, 0.005 * 90 = 0.45 points; with Shift it is four
    // times that, 1.8.
    EXPECT_NEAR(puck->offset().y, 0.45, 1e-6);
    EXPECT_NEAR(fixture.host.value("cmbalanceStrength"), 0.005, 1e-7);
    EXPECT_NEAR(fixture.host.value("cmbalanceAngle"), 90 - 104 + 360, 1e-4);
    expectOneGroup(0, 0);
    window.sendEvent(nt::keyDown("\xEF\x9C\x83", 124, ns::EventModifierFlagShift));  // shift right arrow
    EXPECT_NEAR(puck->offset().x, 1.8, 1e-6);
    expectOneGroup(1, 1);
    window.sendEvent(nt::deleteKey());
    EXPECT_EQ(fixture.host.value("cmbalanceStrength"), 0);
    // Delete centres the puck through the angle relation, hence 256 and the adjust title rather
    // than the reset one.
    EXPECT_EQ(fixture.host.value("cmbalanceAngle"), 256);
    expectOneGroup(2, 2);
    EXPECT_EQ(fixture.host.undoTitles.back(), "调整一级白平衡");
}

TEST_F(QXPrimaryBalanceWheelTest, BadHostValuesAreShownLimitedAndNeverWrittenBack) {
    puck->setValues({{"cmbalanceAngle", NAN}, {"cmbalanceStrength", 7}});
    EXPECT_EQ(puck->angle(), 0);
    EXPECT_EQ(puck->strength(), 1);
    EXPECT_NEAR(std::hypot(puck->offset().x, puck->offset().y), 90, 1e-9);
    puck->setValues({{"cmbalanceAngle", 1e9}, {"cmbalanceStrength", -INFINITY}});
    // An angle that is too large is clamped to 360, not wrapped; wrapping 1e9 would give 280.
    EXPECT_EQ(puck->angle(), 360);
    EXPECT_EQ(puck->strength(), 0);
    EXPECT_EQ(fixture.host.floatWrites, 0);
    EXPECT_EQ(fixture.host.actionStarts, 0);
}

TEST_F(QXPrimaryBalanceWheelTest, RefusedWriteLeavesTheHostValueShown) {
    fixture.host.set("cmbalanceStrength", 0.25);
    fixture.host.set("cmbalanceAngle", 40);
    fixture.refresh();
    fixture.host.refuse("cmbalanceStrength");
    fixture.host.refuse("cmbalanceAngle");
    // The press has to follow the puck: strength 0.25 at angle 40 lies 22.5 points out in
    // direction 144, about (-18.2, 13.2) from the centre.
    const ns::Point start{155 + puck->offset().x, 126 + puck->offset().y};
    nt::drag(*puck, start, {start.x + 50, start.y + 50}, 2);
    EXPECT_NEAR(puck->strength(), 0.25, 1e-6);
    EXPECT_NEAR(puck->angle(), 40, 1e-5);
    EXPECT_EQ(fixture.host.value("cmbalanceStrength"), 0.25);
    // The group opens and closes once even though the host took neither value.
    expectOneGroup(0, 0);
}

TEST_F(QXPrimaryBalanceWheelTest, MissingPictureLeavesThePuckUsable) {
    ns::Image::setResourcesDirectory(QX_INSPECTOR_TEST_DIR "/no-such-folder");
    auto bare = std::make_shared<QXPrimaryBalanceWheel>(ns::Rect{0, 0, 310, 232});
    EXPECT_EQ(bare->wheel(), nullptr);
    auto bitmap = bare->bitmapImageRepForCachingDisplayInRect(bare->bounds());
    bare->cacheDisplayInRect(bare->bounds(), *bitmap);
    // View y runs upwards and bitmap rows run downwards, so the centre's y of 126 is row 232 - 126
    // = 106.
    EXPECT_EQ(bitmap->colorAt(155, 232 - 126).alphaComponent(), 1.0);  // the white puck
    // The directory is a static setting that outlives this test, so it is put back for whatever
    // runs next.
    ns::Image::setResourcesDirectory(QX_RESOURCES_DIR);
}

TEST_F(QXPrimaryBalanceWheelTest, LeavingTheWindowEndsAnOpenDrag) {
    nt::deliver(*puck, nt::mouseDown(*puck, {155, 126}));
    nt::deliver(*puck, nt::mouseDragged(*puck, {165, 126}));
    EXPECT_TRUE(fixture.host.undoActive);
    // No mouse up was sent, so removal alone has to close the group; otherwise the host would be
    // left with an undo group open.
    puck->removeFromSuperview();
    EXPECT_FALSE(fixture.host.undoActive);
    expectOneGroup(0, 0);
}

}  // namespace
