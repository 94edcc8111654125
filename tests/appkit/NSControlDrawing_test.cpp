// SPDX-License-Identifier: Apache-2.0
// The plain look of the controls: a dark pull-down's caption is bright where the
// inspector's probe looks for it, looks follow the appearance and the state, and
// labels measure their text (one line, or wrapped to a width and a line count).
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "appkit/NSBitmapImageRep.h"
#include "appkit/NSButton.h"
#include "appkit/NSImage.h"
#include "appkit/NSPopUpButton.h"
#include "appkit/NSSearchField.h"
#include "appkit/NSSlider.h"
#include "appkit/NSTextField.h"
#include "appkit/testing/NSViewProbes.h"
#include "AppKitTestSupport.h"

namespace {

using qxtest::bytesOf;
using ns::Rect;

using ns::testing::drawViewDirectly;

// Pixels with x in 9..89 and y in 6..22 whose red is above 0.55 and green above 0.35.
int brightCaptionPixels(const ns::BitmapImageRep& bitmap) {
    int count = 0;
    for (int x = 9; x <= 89; ++x) {
        for (int y = 6; y <= 22; ++y) {
            const ns::Color c = bitmap.colorAt(x, y);
            if (c && c.redComponent() > 0.55 && c.greenComponent() > 0.35) ++count;
        }
    }
    return count;
}

TEST(NSControlDrawing, DarkPullDownDrawsABrightReadableCaption) {
    auto pull = std::make_shared<ns::PopUpButton>(Rect{0, 0, 240, 28}, true);
    pull->addItemWithTitle("＋ 添加模块");
    pull->setFont(ns::Font::systemFontOfSize(11));
    pull->setAppearanceName(ns::NSAppearanceNameDarkAqua);
    const auto dark = drawViewDirectly(*pull);
    const int bright = brightCaptionPixels(*dark);
    EXPECT_GT(bright, 30);
    RecordProperty("brightCaptionPixels", bright);
    // The bright pixels are the caption's: without a title the dark face has none.
    pull->itemAtIndex(0)->setTitle("");
    EXPECT_EQ(brightCaptionPixels(*drawViewDirectly(*pull)), 0);
    // The light look draws the caption too (dark ink on a light face).
    pull->setAppearanceName(ns::NSAppearanceNameAqua);
    const auto lightEmpty = bytesOf(*drawViewDirectly(*pull));
    pull->itemAtIndex(0)->setTitle("＋ 添加模块");
    EXPECT_NE(bytesOf(*drawViewDirectly(*pull)), lightEmpty);
}

TEST(NSControlDrawing, LooksFollowAppearanceStateAndValue) {
    auto button = ns::Button::buttonWithTitle("好", {});
    button->setFrame({0, 0, 80, 24});
    const auto light = bytesOf(*drawViewDirectly(*button));
    button->setAppearanceName(ns::NSAppearanceNameDarkAqua);
    const auto dark = bytesOf(*drawViewDirectly(*button));
    EXPECT_NE(light, dark);
    button->setEnabled(false);
    EXPECT_NE(bytesOf(*drawViewDirectly(*button)), dark);

    auto box = ns::Button::checkboxWithTitle("直方图", {});
    box->setFrame({0, 0, 100, 20});
    const auto off = bytesOf(*drawViewDirectly(*box));
    box->setState(ns::ControlStateValueOn);
    EXPECT_NE(bytesOf(*drawViewDirectly(*box)), off);

    auto slider = std::make_shared<ns::Slider>(Rect{0, 0, 120, 20});
    const auto atMin = bytesOf(*drawViewDirectly(*slider));
    slider->setDoubleValue(0.5);
    EXPECT_NE(bytesOf(*drawViewDirectly(*slider)), atMin);

    auto field = ns::TextField::textFieldWithString("");
    field->setPlaceholderString("搜索");
    const auto placeholder = bytesOf(*drawViewDirectly(*field));
    field->setPlaceholderString("");
    const auto blank = bytesOf(*drawViewDirectly(*field));
    EXPECT_NE(placeholder, blank);
    // An edit in progress is what the field shows.
    field->beginEditing();
    field->currentEditor()->insertText("12");
    EXPECT_NE(bytesOf(*drawViewDirectly(*field)), blank);
}

TEST(NSControlDrawing, LabelsMeasureOneLineOrWrapToAWidthAndLineCount) {
    auto label = ns::TextField::labelWithString("色温");
    const ns::Size one = label->intrinsicContentSize();
    EXPECT_GT(one.width, 0);
    EXPECT_GT(one.height, 0);
    EXPECT_EQ(label->frame().size, one);  // the constructor sizes the label to fit
    label->setStringValue("色温与色调");
    EXPECT_GT(label->intrinsicContentSize().width, one.width);

    auto wrapping = ns::TextField::wrappingLabelWithString(
        "把参考线拖到画面中水平或垂直的边缘上，插件会据此计算旋转角度并自动应用到当前片段。");
    wrapping->setPreferredMaxLayoutWidth(120);
    const ns::Size wrapped = wrapping->intrinsicContentSize();
    EXPECT_LE(wrapped.width, 120);
    EXPECT_GT(wrapped.height, 2 * one.height);
    wrapping->setMaximumNumberOfLines(2);
    const ns::Size capped = wrapping->intrinsicContentSize();
    EXPECT_LT(capped.height, wrapped.height);
    EXPECT_GT(capped.height, one.height);
    // An editable field has no width of its own.
    EXPECT_EQ(ns::TextField::textFieldWithString("1")->intrinsicContentSize().width, ns::ViewNoIntrinsicMetric);
}

}  // namespace

namespace {

TEST(NSControlDrawing, ImageOnlyButtonShowsItsSymbolInTheTint) {
    auto symbol = ns::Image::imageWithSystemSymbolName("xmark", "关闭");
    ASSERT_TRUE(symbol);
    auto button = ns::Button::buttonWithImage(symbol, {});
    button->setFrame({0, 0, 26, 27});
    EXPECT_EQ(button->imagePosition(), ns::ImagePosition::ImageOnly);
    button->setContentTintColor(ns::Color::redColor());
    const auto bitmap = drawViewDirectly(*button);
    int red = 0;
    for (int y = 0; y < bitmap->pixelsHigh(); ++y) {
        for (int x = 0; x < bitmap->pixelsWide(); ++x) {
            const ns::Color c = bitmap->colorAt(x, y);
            if (c.alphaComponent() > 0.5 && c.redComponent() > 0.8 && c.greenComponent() < 0.3) ++red;
        }
    }
    EXPECT_GT(red, 10);
}


// The pixels of a container drawn with its subviews, outside `hole` and inside it
// (the hole is placed symmetrically, so its rows are the same whichever way y runs).
struct FieldSpillPixels {
    std::vector<std::uint32_t> outside;
    std::vector<std::uint32_t> inside;
};
FieldSpillPixels fieldSpillPixels(ns::View& container, const Rect& hole) {
    auto bitmap = container.bitmapImageRepForCachingDisplayInRect(container.bounds());
    container.cacheDisplayInRect(container.bounds(), *bitmap);
    FieldSpillPixels out;
    for (int y = 0; y < bitmap->pixelsHigh(); ++y)
        for (int x = 0; x < bitmap->pixelsWide(); ++x) {
            const ns::Color c = bitmap->colorAt(x, y);
            const std::uint32_t v = c ? static_cast<std::uint32_t>(c.alphaComponent() * 255) << 24 |
                                            static_cast<std::uint32_t>(c.redComponent() * 255) << 16 |
                                            static_cast<std::uint32_t>(c.greenComponent() * 255) << 8 |
                                            static_cast<std::uint32_t>(c.blueComponent() * 255)
                                      : 0;
            const bool in = x >= hole.minX() && x < hole.maxX() && y >= hole.minY() && y < hole.maxY();
            (in ? out.inside : out.outside).push_back(v);
        }
    return out;
}

TEST(NSControlDrawing, EditedTextStaysInsideItsFieldAndShowsItsEnd) {
    // A number field's plain text (right aligned) and a search field's bezel (left).
    for (ns::TextAlignment alignment : {ns::TextAlignment::Right, ns::TextAlignment::Left}) {
        SCOPED_TRACE(static_cast<int>(alignment));
        const bool bezeled = alignment == ns::TextAlignment::Left;
        auto container = std::make_shared<ns::View>(Rect{0, 0, 240, 40});
        std::shared_ptr<ns::TextField> field = bezeled ? ns::SearchField::searchFieldWithPlaceholder("搜索 LUT")
                                                       : ns::TextField::textFieldWithString("0.50");
        field->setBezeled(bezeled);
        field->setDrawsBackground(bezeled);
        field->setAlignment(alignment);
        field->setFrame({90, 8, 60, 24});
        container->addSubview(field);
        const FieldSpillPixels shown = fieldSpillPixels(*container, field->frame());

        ASSERT_TRUE(field->beginEditing());
        const std::string typed(40, '7');
        field->currentEditor()->setString(typed);
        const FieldSpillPixels editing = fieldSpillPixels(*container, field->frame());
        // Nothing drawn outside the field; the edit shows inside it.
        EXPECT_EQ(editing.outside, shown.outside);
        EXPECT_NE(editing.inside, shown.inside);
        // A character typed at the end of an overflowing text comes into view.
        field->currentEditor()->setString(typed + "1");
        EXPECT_NE(fieldSpillPixels(*container, field->frame()).inside, editing.inside);
        // Ending the edit keeps the long text inside the field too.
        field->commitEditing();
        EXPECT_EQ(fieldSpillPixels(*container, field->frame()).outside, shown.outside);
    }
}

}  // namespace
