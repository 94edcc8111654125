// SPDX-License-Identifier: Apache-2.0
// The inspector's small views, factories and themed cells, scripted as a user would
// use them (events through the window) and probed in their pixels.
#include "inspector/QXInspectorViews.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "appkit/NSCursor.h"
#include "appkit/NSGraphicsContext.h"
#include "appkit/NSWindow.h"
#include "appkit/testing/NSEventBuilders.h"
#include "inspector/QXTheme.h"
#include "inspector/QXThemeCells.h"

#include "AppKitTestSupport.h"
#include "InspectorTestSupport.h"

namespace {

using ns::Rect;
using qxtest::ScopedTheme;

// Copies the pixels out, so the result stays valid after a temporary bitmap is gone. Two drawings
// compared this way must agree in each byte, not just look alike.
std::vector<std::uint8_t> bytesOf(const ns::BitmapImageRep& bitmap) {
    return {bitmap.bitmapData(), bitmap.bitmapData() + bitmap.dataLength()};
}

// Converts to sRGB first, so colours defined in different colour spaces can be compared by
// component.
ns::RGBA rgbaOf(const ns::Color& c) { return c.colorUsingSRGB().rgba(); }

// Alpha is not compared. The tolerance leaves room for floating-point rounding and nothing more.
void expectColour(const ns::Color& actual, double r, double g, double b) {
    const ns::RGBA v = rgbaOf(actual);
    EXPECT_NEAR(v.red, r, 1e-9);
    EXPECT_NEAR(v.green, g, 1e-9);
    EXPECT_NEAR(v.blue, b, 1e-9);
}

}  // namespace

// The weight follows from the size: medium at 11 points, regular at 12. A missing text becomes an
// empty string. Colours are checked by name, so the test needs no particular theme.
TEST(QXInspectorViews, LabelFactoryUsesMediumWeightOnlyAtElevenPoints) {
    const auto empty = QXLabel(std::nullopt, 11);
    EXPECT_EQ(empty->stringValue(), "");
    EXPECT_EQ(empty->font().pointSize(), 11);
    EXPECT_EQ(empty->font().weight(), ns::FontWeightMedium);
    EXPECT_EQ(empty->lineBreakMode(), ns::LineBreakMode::TruncatingTail);
    EXPECT_EQ(empty->textColor().colorName(), "Quilo.slot15");
    EXPECT_FALSE(empty->isEditable());
    const auto twelve = QXLabel(std::string("色温"), 12);
    EXPECT_EQ(twelve->font().weight(), ns::FontWeightRegular);
    EXPECT_EQ(twelve->stringValue(), "色温");

    int clicks = 0;
    const auto button = QXButton("复位", [&](ns::Control&) { ++clicks; });
    EXPECT_EQ(button->font().pointSize(), 11);
    EXPECT_EQ(button->bezelStyle(), ns::BezelStyle::Rounded);
    EXPECT_EQ(button->contentTintColor().colorName(), "Quilo.accent");
    // The cast yields null for a plain button cell, so this pins the themed cell that the factory
    // installs.
    EXPECT_NE(dynamic_cast<QXThemeButtonCell*>(button->buttonCell()), nullptr);
    button->performClick();
    EXPECT_EQ(clicks, 1);
}

// The badge lies partly over the mask button: on a 288-point card with the buttons at y 38 they
// share x 177 to 194 and y 38 to 47. Its hit test therefore returns null even while it shows a
// count, or it would swallow clicks meant for the button.
TEST(QXInspectorViews, MaskBadgeHidesAtZeroAndLetsClicksThrough) {
    QXMaskCountBadge badge({0, 0, 30, 18});
    EXPECT_TRUE(badge.isHidden());
    // The blank drawing at count zero is kept as the baseline that the drawing at count 3 must
    // differ from.
    const auto nothing = bytesOf(*qxtest::drawViewDirectly(badge));
    EXPECT_TRUE(std::all_of(nothing.begin(), nothing.end(), [](std::uint8_t v) { return v == 0; }));
    badge.setCount(3);
    EXPECT_FALSE(badge.isHidden());
    EXPECT_TRUE(badge.isAccessibilityElement());
    EXPECT_EQ(badge.accessibilityValue(), ns::Value("3 个蒙版"));
    EXPECT_EQ(badge.accessibilityRole(), "AXStaticText");
    EXPECT_NE(bytesOf(*qxtest::drawViewDirectly(badge)), nothing);
    EXPECT_EQ(badge.hitTest({10, 10}), nullptr);
    badge.setCount(0);
    EXPECT_TRUE(badge.isHidden());
}

// Keys of the form hsl, kind, underscore, band build their colours from the band's hue: kind 0
// gives three for the hue sweep, kind 1 two, kind 2 three for luminance. Other keys have a fixed
// set or none, and an empty list means no track colours.
TEST(QXInspectorViews, SliderTrackColoursFollowTheParameterKey) {
    QXBlueSliderCell cell;
    EXPECT_TRUE(cell.trackColors().empty());
    cell.setColorKey("temperature");
    ASSERT_EQ(cell.trackColors().size(), 2u);
    expectColour(cell.trackColors()[0], 0.21, 0.45, 1.0);
    cell.setColorKey("saturation");
    ASSERT_EQ(cell.trackColors().size(), 5u);
    EXPECT_EQ(cell.trackColors()[4].colorName(), "systemPink");

    // Luminance of the blue band: black, the band colour (hue 0.61), and that colour
    // blended 0.65 toward white.
    cell.setColorKey("hsl2_5");
    const auto luminance = cell.trackColors();
    ASSERT_EQ(luminance.size(), 3u);
    expectColour(luminance[0], 0, 0, 0);
    // HSB (0.61, 0.85, 1) is RGB (0.15, 0.439, 1). Moving 0.65 of the way to white gives red 0.15
    // + 0.65 × 0.85 = 0.7025 and green about 0.804, while blue stays 1.
    const ns::RGBA band = ns::RGBFromHSB(0.61, 0.85, 1.0);
    expectColour(luminance[1], band.red, band.green, band.blue);
    expectColour(luminance[2], band.red + 0.65 * (1 - band.red), band.green + 0.65 * (1 - band.green),
                 band.blue + 0.65 * (1 - band.blue));

    // A band past the last clamps to magenta (0.9); the hue sweep wraps to 0.8 and 0.0.
    cell.setColorKey("hsl0_9");
    const auto hue = cell.trackColors();
    ASSERT_EQ(hue.size(), 3u);
    // The sweep runs 0.1 to either side of the band: 0.9 − 0.1 = 0.8, and 0.9 + 0.1 = 1.0, which
    // is hue 0.0 again.
    const ns::RGBA low = ns::RGBFromHSB(0.8, 0.9, 1.0), high = ns::RGBFromHSB(0.0, 0.9, 1.0);
    expectColour(hue[0], low.red, low.green, low.blue);
    expectColour(hue[2], high.red, high.green, high.blue);

    cell.setColorKey("hsl1_0");
    EXPECT_EQ(cell.trackColors().size(), 2u);
    // Malformed keys have a missing, empty, non-numeric or extra part, or another prefix. The cell
    // still holds the colours of hsl1_0 when the loop starts, so the first bad key also shows that
    // old colours are cleared.
    for (const char* bad : {"hsl", "hslx_1", "hsl1_", "hsl1_2_3", "hsl1", "hs1_2", "exposure"}) {
        cell.setColorKey(bad);
        EXPECT_TRUE(cell.trackColors().empty()) << bad;
    }
}

// At −1 the filled share of the track is 0; at 0 it is (0 + 1) / 2, half the width. The sample at
// x 40 of 160 lies inside the filled half in the second drawing and outside it in the first.
TEST(QXInspectorViews, SliderDrawsNoValuePartAtItsMinimumAndSurvivesAnEmptyRange) {
    ScopedTheme dark(QXThemeDarkIndex);
    auto slider = std::make_shared<ns::Slider>(Rect{0, 0, 160, 20});
    slider->setSliderCell(std::make_unique<QXBlueSliderCell>());
    slider->setMinValue(-1);
    slider->setMaxValue(1);
    slider->setDoubleValue(-1);
    const auto atMinimum = qxtest::drawViewDirectly(*slider);
    slider->setDoubleValue(0);
    const auto half = qxtest::drawViewDirectly(*slider);
    // Left of the knob the track shows the value part at 0 (the middle) only.
    const ns::Color before = atMinimum->colorAt(40, 10), after = half->colorAt(40, 10);
    EXPECT_GT(std::fabs(before.redComponent() - after.redComponent()) +
                  std::fabs(before.blueComponent() - after.blueComponent()),
              0.2);
    // An empty range draws without dividing by zero.
    slider->setMinValue(0.5);
    slider->setMaxValue(0.5);
    EXPECT_TRUE(qxtest::drawViewDirectly(*slider));
}

// The document is 500 wide in a view of 200, so the origin can run from 0 to 300. A negative delta
// moves it right: −120 gives 120.
TEST(QXInspectorViews, ScrollViewScrollsSidewaysWithinTheDocumentOrPassesTheWheelOn) {
    auto scroll = std::make_shared<QXInspectorScrollView>(Rect{0, 0, 200, 100});
    auto document = std::make_shared<QXFlippedView>(Rect{0, 0, 500, 100});
    scroll->setDocumentView(document);
    scroll->setHasHorizontalScroller(true);
    ns::testing::deliver(*scroll, ns::testing::scrollWheel(*scroll, {50, 50}, -120, 10));
    EXPECT_DOUBLE_EQ(scroll->contentView()->bounds().origin.x, 120);
    // The larger delta wins; y counts when it is the larger.
    ns::testing::deliver(*scroll, ns::testing::scrollWheel(*scroll, {50, 50}, 0, -500));
    EXPECT_DOUBLE_EQ(scroll->contentView()->bounds().origin.x, 300);  // stops at the right edge
    ns::testing::deliver(*scroll, ns::testing::scrollWheel(*scroll, {50, 50}, 1000, 0));
    EXPECT_DOUBLE_EQ(scroll->contentView()->bounds().origin.x, 0);  // and at 0

    // Without scrollers the event reaches the next responder.
    struct Catcher : ns::View {
        int wheels = 0;
        void scrollWheel(const ns::Event&) override { ++wheels; }
    };
    auto parent = std::make_shared<Catcher>();
    auto bare = std::make_shared<QXInspectorScrollView>(Rect{0, 0, 200, 100});
    // As a subview, the bare scroll view has the catcher as its next responder, which is where an
    // unhandled wheel event goes.
    parent->addSubview(bare);
    bare->setHasHorizontalScroller(false);
    bare->setHasVerticalScroller(false);
    bare->scrollWheel(ns::testing::scrollWheel(*bare, {10, 10}, 0, 5));
    EXPECT_EQ(parent->wheels, 1);

    EXPECT_EQ(scroll->accessibilityRole(), "AXScrollArea");
    // The scroller that is switched on is listed after the document. The vertical one is absent
    // here and its own accessor returns null.
    const auto children = scroll->accessibilityChildren();
    ASSERT_EQ(children.size(), 2u);
    EXPECT_EQ(children[0], document.get());
    EXPECT_EQ(children[1], scroll->horizontalScroller());
    EXPECT_EQ(scroll->accessibilityVerticalScrollBar(), nullptr);
}

// Views are added out of reading order, so the expected list can only come from sorting by
// position. The one at y 400 is below the 200-point container: it counts as a child but not as a
// visible one.
TEST(QXInspectorViews, ContainerChildrenRunTopToBottomThenLeftToRightWithoutHiddenViews) {
    QXFlippedView container({0, 0, 300, 200});
    EXPECT_TRUE(container.clipsToBounds());
    auto make = [&](Rect frame) {
        auto v = std::make_shared<QXFlippedView>(frame);
        container.addSubview(v);
        return v;
    };
    const auto lowerRight = make({150, 100, 20, 20});
    const auto top = make({200, 10, 20, 20});
    const auto lowerLeft = make({10, 100, 20, 20});
    const auto hidden = make({0, 0, 20, 20});
    hidden->setHidden(true);
    const auto outside = make({10, 400, 20, 20});
    // A plain view is not an element: its own children stand in for it.
    auto group = std::make_shared<ns::View>(Rect{0, 50, 100, 20});
    container.addSubview(group);
    auto grouped = std::make_shared<QXFlippedView>(Rect{0, 0, 10, 10});
    // The grouped view sits at y 0 in its group but at y 50 in the container. It comes after the
    // view at y 10, so sorting has to use the container's coordinates.
    group->addSubview(grouped);

    const std::vector<ns::View*> all = container.accessibilityChildren();
    EXPECT_EQ(all, (std::vector<ns::View*>{top.get(), grouped.get(), lowerLeft.get(), lowerRight.get(), outside.get()}));
    EXPECT_EQ(container.accessibilityVisibleChildren(),
              (std::vector<ns::View*>{top.get(), grouped.get(), lowerLeft.get(), lowerRight.get()}));
    EXPECT_EQ(container.accessibilityRole(), "AXGroup");
}

// A double click arrives as two clicks, with counts 1 and 2. The first runs the ordinary action
// and toggles the button; the second runs the double-click action instead. Had the second toggled
// as well, the state would be back to off.
TEST(QXInspectorViews, HeaderDoubleClickSendsItsActionOnceAfterTheSingleClickToggled) {
    ns::Window window({0, 0, 300, 100}, ns::WindowStyleMaskBorderless);
    auto root = std::make_shared<QXFlippedView>(Rect{0, 0, 300, 100});
    window.setContentView(root);
    auto header = std::make_shared<QXHeader>(Rect{10, 10, 200, 30});
    header->setButtonType(ns::ButtonType::PushOnPushOff);
    header->setTitle("一级校色");
    root->addSubview(header);
    int clicks = 0, doubleClicks = 0;
    ns::Control* sender = nullptr;
    header->setAction([&](ns::Control&) { ++clicks; });
    header->setDoubleClickAction([&](ns::Control& s) {
        ++doubleClicks;
        sender = &s;
    });
    ns::testing::click(*header, {50, 15}, 1);
    ns::testing::click(*header, {50, 15}, 2);
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(doubleClicks, 1);
    EXPECT_EQ(sender, header.get());
    EXPECT_EQ(header->state(), ns::ControlStateValueOn);  // the first click toggled it
}

TEST(QXInspectorViews, DarkPullDownDrawsAReadableCaptionAndAnEmptyTitleWithItsChevron) {
    ScopedTheme dark(QXThemeDarkIndex);
    auto pull = std::make_shared<QXThemePopUpButton>(Rect{0, 0, 240, 28}, true);
    pull->addItemWithTitle("＋ 添加模块");
    pull->setFont(ns::Font::systemFontOfSize(11));
    // Counts bright pixels in the caption's area, x 9 to 89 and y 6 to 22, and leaves out the
    // chevron near the right edge. The thresholds separate light text from the dark face.
    const auto brightPixels = [](const ns::BitmapImageRep& bitmap) {
        int count = 0;
        for (int x = 9; x <= 89; ++x) {
            for (int y = 6; y <= 22; ++y) {
                const ns::Color c = bitmap.colorAt(x, y);
                if (c && c.redComponent() > 0.55 && c.greenComponent() > 0.35) ++count;
            }
        }
        return count;
    };
    EXPECT_GT(brightPixels(*qxtest::drawViewDirectly(*pull)), 30);

    // A pop-up with nothing selected draws no title, but still the chevron.
    auto popUp = std::make_shared<QXThemePopUpButton>(Rect{0, 0, 240, 28}, false);
    popUp->addItemWithTitle("深色");
    // Index −1 clears the selection, leaving the button with an item but no title to draw.
    popUp->selectItemAtIndex(-1);
    const auto drawn = qxtest::drawViewDirectly(*popUp);
    EXPECT_EQ(brightPixels(*drawn), 0);
    int chevron = 0;
    for (int x = 220; x < 233; ++x) {
        // Each comparison adds 0 or 1. A few bright pixels are enough, so the check does not
        // depend on the chevron's exact shape.
        for (int y = 4; y < 24; ++y) chevron += drawn->colorAt(x, y).redComponent() > 0.4;
    }
    EXPECT_GE(chevron, 3);
}

TEST(QXInspectorViews, LinkShowsAPointingHandAndSwatchesRingTheChosenTab) {
    QXWebsiteLink link({0, 0, 80, 20});
    EXPECT_EQ(link.cursorAtPoint({40, 10}), ns::Cursor::pointingHand());
    EXPECT_EQ(link.accessibilityRole(), "AXLink");

    QXSwatchButton swatch({0, 0, 30, 30});
    swatch.setSwatch(ns::Color::colorWithCalibratedRed(1, 0, 0));
    const auto off = bytesOf(*qxtest::drawViewDirectly(swatch));
    swatch.setState(ns::ControlStateValueOn);
    EXPECT_NE(bytesOf(*qxtest::drawViewDirectly(swatch)), off);
    swatch.setIdentifier(QXCustomColorSwatchIdentifier);
    // Switched off again before comparing, so the difference comes from the custom swatch's
    // identifier and not from the ring of the chosen state.
    swatch.setState(ns::ControlStateValueOff);
    EXPECT_NE(bytesOf(*qxtest::drawViewDirectly(swatch)), off);
}

// The style is looked up from the surroundings at drawing time: the same button changes its look
// when its parent gets the workspace identifier, without being told itself.
TEST(QXInspectorViews, ThemedButtonsDrawFlatInTheWorkspaceAndSoftElsewhere) {
    ScopedTheme light(QXThemeLightIndex);
    auto workspace = std::make_shared<QXFlippedView>(Rect{0, 0, 200, 60});
    auto button = QXButton("应用", {});
    button->setFrame({0, 0, 120, 32});
    workspace->addSubview(button);
    const auto soft = bytesOf(*qxtest::drawViewDirectly(*button));
    workspace->setIdentifier(QXColorWorkspaceIdentifier);
    const auto flat = qxtest::drawViewDirectly(*button);
    EXPECT_NE(bytesOf(*flat), soft);
    // The flat bezel's face is white level 0.81 in light.
    EXPECT_NEAR(flat->colorAt(10, 16).redComponent(), 0.81, 0.01);
    // The parent's identifier has to go first; otherwise the flat workspace style would already
    // explain a difference from the soft drawing.
    workspace->setIdentifier("");
    button->setIdentifier(QXPrimaryActionIdentifier);
    EXPECT_NE(bytesOf(*qxtest::drawViewDirectly(*button)), soft);
}

// The field is empty for the colour samples, so no digit covers the centre pixel at (32, 11). In
// the soft well red runs from 0.79 to 0.91, which gives 0.85 halfway down.
TEST(QXInspectorViews, NumberFieldsSitInASunkenWellOrAFlatOneInTheWorkspace) {
    ScopedTheme light(QXThemeLightIndex);
    auto root = std::make_shared<QXFlippedView>(Rect{0, 0, 100, 40});
    auto field = ns::TextField::textFieldWithString("");
    field->setTextFieldCell(std::make_unique<QXNumberFieldCell>());
    field->setFrame({0, 0, 64, 22});
    root->addSubview(field);
    const auto soft = qxtest::drawViewDirectly(*field);
    // The sunken soft well: the light palette's active face, 0.79 0.87 0.93 → 0.91 0.96 0.99.
    EXPECT_NEAR(soft->colorAt(32, 11).redComponent(), 0.85, 0.03);
    root->setIdentifier(QXColorWorkspaceIdentifier);
    const auto flat = qxtest::drawViewDirectly(*field);
    EXPECT_NEAR(flat->colorAt(32, 11).redComponent(), 0.82, 0.01);
    // With a text set, the flat well must draw differently, which shows that the cell draws its
    // text over the well.
    field->setStringValue("0.25");
    EXPECT_NE(bytesOf(*qxtest::drawViewDirectly(*field)), bytesOf(*flat));
}

TEST(QXInspectorViews, ThemeTogglesBoldenWhenOnAndFocusedPopUpsGetAnAccentRing) {
    ScopedTheme dark(QXThemeDarkIndex);
    auto toggle = QXButton("深色", {});
    toggle->setButtonType(ns::ButtonType::PushOnPushOff);
    toggle->setFrame({0, 0, 80, 30});
    // The lambda runs at once, so this holds the bytes of the switched-on button before it gets
    // the toggle identifier. The state stays on for the next drawing, leaving the identifier as
    // the one change between the two.
    const auto plainOn = [&] {
        toggle->setState(ns::ControlStateValueOn);
        return bytesOf(*qxtest::drawViewDirectly(*toggle));
    }();
    toggle->setIdentifier(QXAppearanceToggleIdentifier);
    EXPECT_NE(bytesOf(*qxtest::drawViewDirectly(*toggle)), plainOn);  // sunken face and bold title
    toggle->setState(ns::ControlStateValueOff);
    // Taken again with the button off, so that the disabled drawing below differs from it in the
    // enabled flag alone.
    const auto off = bytesOf(*qxtest::drawViewDirectly(*toggle));
    toggle->setEnabled(false);
    EXPECT_NE(bytesOf(*qxtest::drawViewDirectly(*toggle)), off);  // the title at alpha 0.45

    ns::Window window({0, 0, 300, 100}, ns::WindowStyleMaskBorderless);
    auto root = std::make_shared<QXFlippedView>(Rect{0, 0, 300, 100});
    window.setContentView(root);
    auto popUp = std::make_shared<QXThemePopUpButton>(Rect{10, 10, 160, 28}, false);
    popUp->addItemsWithTitles({"浅色", "深色"});
    root->addSubview(popUp);
    const auto unfocused = qxtest::drawViewDirectly(*popUp);
    // Focus needs a window, which is why the pop-up sits in one. Without focus both drawings would
    // show the same state, so a refusal ends the test here.
    ASSERT_TRUE(window.makeFirstResponder(popUp.get()));
    const auto focused = qxtest::drawViewDirectly(*popUp);
    // The ring runs along the frame path (inset 2 × 3): its left edge at x 2 carries
    // the accent 0.62 0.8 0.88.
    const ns::RGBA ring = focused->colorAt(2, 14).rgba(), before = unfocused->colorAt(2, 14).rgba();
    EXPECT_NEAR(ring.red, 0.62, 0.01);
    EXPECT_NEAR(ring.green, 0.8, 0.01);
    EXPECT_NEAR(ring.blue, 0.88, 0.01);
    // The same pixel without focus must be clearly away from the accent, summed over the three
    // components; otherwise the checks above could pass with no ring drawn.
    EXPECT_GT(std::fabs(before.red - 0.62) + std::fabs(before.green - 0.8) + std::fabs(before.blue - 0.88), 0.05);
}
