// SPDX-License-Identifier: Apache-2.0
// The colour wheels: the shared picture's published pixels, the disc geometry and
// value mapping as tables, the panel layouts, and mouse scripts through the window
// against the fake host (a write per step, no undo group, double click neutral,
// presses outside the disc ignored, limited and refused values).
#include "inspector/QXColorWheel.h"

#include <gtest/gtest.h>

#include <cmath>

#include "appkit/NSWindow.h"
#include "appkit/testing/NSEventBuilders.h"
#include "QXEditorTestHost.h"
#include "QXTestSupport.h"

namespace {

namespace nt = ns::testing;
using qx::QXColorWheel;
using qx::QXWheelPanel;

// Published reference pixels pin the picture at fixed places, so a change of centre, hue direction
// or rounding shows up here without the Python script that the full comparison needs.
TEST(QXColorWheelImage, PublishedPixels) {
    using Pixel = std::array<std::uint8_t, 4>;
    // The arguments are row, then column. Row 95, column 190 lies at the right end of the middle
    // row, where hue 0 gives red.
    EXPECT_EQ(qx::QXWheelImagePixel(95, 190), (Pixel{255, 3, 1, 255}));
    EXPECT_EQ(qx::QXWheelImagePixel(95, 95), (Pixel{253, 255, 254, 255}));
    // Just the alpha is compared, because the colour bytes of a fully transparent pixel don't
    // affect the picture.
    EXPECT_EQ(qx::QXWheelImagePixel(0, 96)[3], 0);
    // The shared image holds the same bytes (premultiplied: opaque pixels as they are).
    const auto& image = qx::QXWheelImage();
    ASSERT_NE(image, nullptr);
    // Two calls must return the same object; a picture built anew per call would fail here.
    EXPECT_EQ(image.get(), qx::QXWheelImage().get());
    const ns::BitmapImageRep& bitmap = *image->bitmap();
    EXPECT_EQ(bitmap.pixelsWide(), 192);
    EXPECT_EQ(bitmap.bytesPerRow(), 768u);
    // Row 95 starts at byte 95 * 768 = 72960, and column 190 adds 190 * 4 = 760.
    const std::uint8_t* p = bitmap.bitmapData() + 95 * 768 + 190 * 4;
    EXPECT_EQ((Pixel{p[0], p[1], p[2], p[3]}), (Pixel{255, 3, 1, 255}));
}

TEST(QXColorWheelGeometry, DiscAndValueMapping) {
    const ns::Size size{200, 200};
    // The disc is 26 shorter than the view is high and is centred across: 200 - 26 = 174, with
    // (200 - 174) / 2 = 13 on the left. For 300 by 120 the same sums give 94 and 103.
    EXPECT_EQ(qx::QXWheelRect(size), (ns::Rect{13, 22, 174, 174}));
    EXPECT_EQ(qx::QXWheelRect({300, 120}), (ns::Rect{103, 22, 94, 94}));
    // Centre and radius of the 200 by 200 disc above: 13 + 87 = 100, 22 + 87 = 109, and 174 / 2 =
    // 87.
    const double cx = 100, cy = 109, r = 87;
    struct Case {
        ns::Point point;
        double hue, saturation;
    } cases[] = {
        {{cx, cy}, 0, 0},                 // the centre
        {{cx + r, cy}, 0, 100},           // right
        {{cx, cy - r / 2}, 90, 50},       // straight up (flipped view)
        {{cx - r, cy}, 180, 100},         // left
        {{cx, cy + r / 4}, 270, 25},      // down
        {{cx + 1000, cy - 1000}, 45, 100}  // beyond the rim: direction kept, 100
    };
    for (const Case& c : cases) {
        const qx::QXHueSaturation v = qx::QXWheelValueAt(size, c.point);
        EXPECT_NEAR(v.hue, c.hue, 1e-9) << c.point.x << "," << c.point.y;
        EXPECT_NEAR(v.saturation, c.saturation, 1e-9);
        // The way back is checked strictly inside the disc. At the centre the hue is lost, and a
        // point beyond the rim has been limited to saturation 100, so neither case can be relied
        // on to return its starting point.
        if (c.saturation > 0 && c.saturation < 100) {
            const ns::Point back = qx::QXWheelPuckPoint(size, v.hue, v.saturation);
            EXPECT_NEAR(back.x, c.point.x, 1e-9);
            EXPECT_NEAR(back.y, c.point.y, 1e-9);
        }
    }
    // Wheels are numbered from 0, so 1 is the midtones. In the keys the number after "grade" is
    // the wheel, and the suffix is _0 for hue and _1 for saturation.
    EXPECT_EQ(qx::QXWheelName(1), "中间调");
    EXPECT_EQ(qx::QXWheelHueKey(2), "grade2_0");
    EXPECT_EQ(qx::QXWheelSaturationKey(3), "grade3_1");
}

TEST(QXWheelPanel, GridAndRowLayouts) {
    auto shared = std::make_shared<QXWheelPanel>(ns::Rect{0, 0, 400, 300});
    QXWheelPanel& panel = *shared;
    panel.layoutSubtreeIfNeeded();
    // Two columns and two rows share 400 by 300, so a cell is 200 by 150, filled left to right and
    // then down.
    EXPECT_EQ(panel.wheels()[0]->frame(), (ns::Rect{0, 0, 200, 150}));
    EXPECT_EQ(panel.wheels()[1]->frame(), (ns::Rect{200, 0, 200, 150}));
    EXPECT_EQ(panel.wheels()[2]->frame(), (ns::Rect{0, 150, 200, 150}));
    EXPECT_EQ(panel.wheels()[3]->frame(), (ns::Rect{200, 150, 200, 150}));
    panel.setHorizontalLayout(true);
    panel.layoutSubtreeIfNeeded();
    // In one row the four wheels split the width, 400 / 4 = 100, and take the full height, so the
    // last starts at x = 300.
    EXPECT_EQ(panel.wheels()[3]->frame(), (ns::Rect{300, 0, 100, 300}));
    EXPECT_EQ(panel.wheels()[2]->accessibilityLabel(), "高光色轮");
}

// Connects a real panel in a window to the fake host. Mouse events go in at the wheel, writes pass
// through the writer, and the host's change notice runs the refresh that brings the stored values
// back to the panel.
class QXColorWheelTest : public ::testing::Test {
protected:
    void SetUp() override {
        panel = std::make_shared<QXWheelPanel>(ns::Rect{0, 0, 400, 400});
        window.setContentView(panel);
        panel->layoutSubtreeIfNeeded();
        panel->setDelegate(&fixture.writer);
        // EditorHost calls this on a change notice. It hands over the values of all four wheels,
        // since a key left out would be shown as 0.
        fixture.refresh = [this] {
            panel->setValues(fixture.values({"grade0_0", "grade0_1", "grade1_0", "grade1_1", "grade2_0",
                                             "grade2_1", "grade3_0", "grade3_1"}));
        };
        wheel = panel->wheels()[1];  // midtones, frame (200, 0, 200, 200)
    }

    // A point of the midtones wheel at a hue and saturation.
    ns::Point at(double hue, double saturation) { return qx::QXWheelPuckPoint(wheel->bounds().size, hue, saturation); }

    // Members are destroyed in reverse order, so the writer inside this one outlives the panel
    // that has it as delegate.
    qx::testing::EditorHost fixture;
    ns::Window window{{0, 0, 400, 400}, ns::WindowStyleMaskBorderless};
    std::shared_ptr<QXWheelPanel> panel;
    std::shared_ptr<QXColorWheel> wheel;
};

TEST_F(QXColorWheelTest, DragWritesEveryStepWithoutAnUndoGroup) {
    nt::deliver(*wheel, nt::mouseDown(*wheel, at(30, 20)));
    nt::deliver(*wheel, nt::mouseDragged(*wheel, at(90, 50)));
    nt::deliver(*wheel, nt::mouseUp(*wheel, at(200, 70)));
    // The release point wins over the last drag point. The tolerance covers the trip from hue and
    // saturation to a view point and back.
    EXPECT_NEAR(fixture.host.value("grade1_0"), 200, 1e-9);
    EXPECT_NEAR(fixture.host.value("grade1_1"), 70, 1e-9);
    EXPECT_EQ(fixture.host.value("grade0_0"), 0);  // other wheels untouched
    EXPECT_EQ(fixture.host.actionStarts, 3);      // down, drag, up: one action each
    EXPECT_EQ(fixture.host.actionEnds, 3);
    EXPECT_EQ(fixture.host.undoStarts, 0);
    EXPECT_EQ(fixture.host.writesOutsideActions, 0);
    EXPECT_NEAR(wheel->hue(), 200, 1e-9);
}

TEST_F(QXColorWheelTest, DoubleClickWritesNeutralOnceAndStartsNoDrag) {
    // Values other than neutral make the reset visible. set() stores directly in the fake host
    // without a notice, so the refresh below is called by hand.
    fixture.host.set("grade1_0", 120);
    fixture.host.set("grade1_1", 60);
    fixture.refresh();
    nt::deliver(*wheel, nt::mouseDown(*wheel, at(10, 10), 2));
    EXPECT_FALSE(wheel->isDragging());
    nt::deliver(*wheel, nt::mouseDragged(*wheel, at(100, 50)));
    nt::deliver(*wheel, nt::mouseUp(*wheel, at(100, 50)));
    EXPECT_EQ(fixture.host.value("grade1_0"), 0);
    EXPECT_EQ(fixture.host.value("grade1_1"), 0);
    // Hue and saturation are reset inside one host action, and the later drag and release add
    // none.
    EXPECT_EQ(fixture.host.actionStarts, 1);
}

TEST_F(QXColorWheelTest, PressOutsideTheDiscIsIgnoredEvenWhenTheDragEntersIt) {
    const ns::Rect disc = wheel->wheelRect();
    // A corner of the disc's bounding square: 85 from the centre on both axes is about 120 away,
    // beyond the radius of 87.
    nt::deliver(*wheel, nt::mouseDown(*wheel, {disc.minX() + 2, disc.minY() + 2}));
    // This point is the centre of the disc. The press alone decides whether a drag begins, so
    // entering the disc later must not write.
    nt::deliver(*wheel, nt::mouseDragged(*wheel, at(0, 0)));
    nt::deliver(*wheel, nt::mouseUp(*wheel, at(0, 0)));
    EXPECT_EQ(fixture.host.actionStarts, 0);
    EXPECT_EQ(fixture.host.floatWrites, 0);
}

TEST_F(QXColorWheelTest, BadHostValuesAreShownLimitedAndRefusedWritesShowTheHost) {
    // Finite values are limited, not wrapped: 250 becomes 100 and -40 becomes 0, not 320. Values
    // that are not finite become 0, so INFINITY does not end up at the upper limit.
    panel->setValues({{"grade1_0", NAN}, {"grade1_1", 250}, {"grade2_0", -40}, {"grade2_1", INFINITY}});
    EXPECT_EQ(wheel->hue(), 0);
    EXPECT_EQ(wheel->saturation(), 100);
    EXPECT_EQ(panel->wheels()[2]->hue(), 0);
    EXPECT_EQ(panel->wheels()[2]->saturation(), 0);
    EXPECT_EQ(panel->wheels()[0]->saturation(), 0);  // missing keys read as 0
    EXPECT_EQ(fixture.host.actionStarts, 0);

    fixture.host.set("grade1_0", 45);
    fixture.host.set("grade1_1", 30);
    fixture.refresh();
    // The fake host returns false for these keys and keeps 45 and 30, so after the click the wheel
    // must show those again and not the clicked 300 and 80.
    fixture.host.refuse("grade1_0");
    fixture.host.refuse("grade1_1");
    nt::click(*wheel, at(300, 80));
    EXPECT_EQ(wheel->hue(), 45);
    EXPECT_EQ(wheel->saturation(), 30);
}

}  // namespace

namespace {

// Python's colorsys (HSV at full value) is the outside oracle for every pixel.
TEST(QXColorWheelImage, EveryPixelMatchesColorsys) {
    const std::string hex =
        qxtest::runCommand(qxtest::python() + " '" QX_INSPECTOR_TEST_DIR "/wheel_image_reference.py'");
    // Two hex digits per byte. The length is asserted first because substr and stoi below would
    // throw on short or empty script output.
    ASSERT_EQ(hex.size(), 192u * 192u * 4u * 2u);
    const ns::BitmapImageRep& bitmap = *qx::QXWheelImage()->bitmap();
    int worst = 0, differing = 0;
    for (int row = 0; row < 192; ++row)
        for (int column = 0; column < 192 * 4; ++column) {
            // The reference has no row padding, so row 1 starts at character 768 * 2 = 1536, while
            // the bitmap is stepped by its own bytesPerRow.
            const std::size_t at = (std::size_t(row) * 192 * 4 + std::size_t(column)) * 2;
            const int expected = std::stoi(hex.substr(at, 2), nullptr, 16);
            const int actual = bitmap.bitmapData()[std::size_t(row) * bitmap.bytesPerRow() + std::size_t(column)];
            // The largest difference and the number of differing bytes are both kept, so a failure
            // tells a rounding slip in many pixels from a gross error in a few.
            worst = std::max(worst, std::abs(expected - actual));
            differing += expected != actual;
        }
    EXPECT_EQ(worst, 0);
    EXPECT_EQ(differing, 0);
}

}  // namespace
