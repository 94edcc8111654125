// SPDX-License-Identifier: Apache-2.0
// Stack layout as the companion window uses it: a column of rows pinned inside a
// document view, a row of two equal-width, equal-height cards 14 points apart, each
// with a column pinned inside it at 22 points, whose heights come from a wrapping CJK
// label measured for its width.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "AppKitTestSupport.h"
#include "appkit/NSFont.h"
#include "appkit/NSStackView.h"
#include "appkit/NSStringDrawing.h"
#include "appkit/NSTextField.h"

namespace {

using ns::Rect;
using qxtest::FlippedView;

const std::string kHostText =
    "Final Cut Pro：效果 → Quilo调色\n将效果应用到片段，确认画面与调节正常。\n打开宿主检查会保留本窗口，等待你确认。";

std::shared_ptr<ns::TextField> label(const std::string& text, double size) {
    auto field = ns::TextField::wrappingLabelWithString(text);
    field->setFont(ns::Font::systemFontOfSize(size));
    return field;
}

std::shared_ptr<ns::StackView> column(double spacing) {
    auto stack = std::make_shared<ns::StackView>();
    stack->setOrientation(ns::UserInterfaceLayoutOrientation::Vertical);
    stack->setAlignment(ns::LayoutAttribute::Width);  // every row as wide as the stack
    stack->setSpacing(spacing);
    return stack;
}

// A card: a surface with a column pinned inside at 22 points.
std::shared_ptr<FlippedView> card(const std::shared_ptr<ns::StackView>& content) {
    auto surface = std::make_shared<FlippedView>();
    ns::Pin(content, *surface, 22);
    return surface;
}

// The height a plain label's text takes at a width (its cell insets the text by 2
// points on each side and not at all vertically).
double textHeight(const std::string& text, double size, double width) {
    ns::TextAttributes attributes;
    attributes.font = ns::Font::systemFontOfSize(size);
    return ns::SizeInWidth(text, width - 4, attributes).height;
}

TEST(NSStackView, ARowOfEqualHeightCardsLaysOutFromAWrappingLabelsMeasuredHeight) {
    auto hostText = label(kHostText, 13);
    auto hostColumn = column(13);
    hostColumn->addArrangedSubview(label("调色，留在时间线里。", 22));
    hostColumn->addArrangedSubview(hostText);
    auto hidden = label("取消下载", 13);
    hidden->setHidden(true);  // hidden rows take no room
    hostColumn->addArrangedSubview(hidden);
    auto registrationColumn = column(13);
    registrationColumn->addArrangedSubview(label("正在检查插件…", 22));

    auto row = std::make_shared<ns::StackView>();
    row->setSpacing(14);
    row->setDistribution(ns::StackViewDistribution::FillEqually);
    row->setAlignment(ns::LayoutAttribute::Height);  // equal heights
    auto registration = card(registrationColumn);
    auto host = card(hostColumn);
    row->addArrangedSubview(registration);
    row->addArrangedSubview(host);

    auto page = column(18);
    page->addArrangedSubview(label("Quilo调色", 42));
    page->addArrangedSubview(row);
    auto document = std::make_shared<FlippedView>(Rect{0, 0, 920, 900});
    ns::Pin(page, *document, 30);
    document->layoutSubtreeIfNeeded();

    // 860 points between the insets: two cards of 423 with 14 between them.
    EXPECT_EQ(page->frame(), (Rect{30, 30, 860, 840}));
    EXPECT_EQ(row->frame().size.width, 860);
    EXPECT_EQ(registration->frame().origin.x, 0);
    EXPECT_EQ(registration->frame().size.width, 423);
    EXPECT_EQ(host->frame().origin.x, 437);
    EXPECT_EQ(host->frame().size.width, 423);

    // The wrapping label takes the column's width and its text's height there.
    const double width = 423 - 44;
    EXPECT_EQ(hostText->frame().size.width, width);
    const double textH = textHeight(kHostText, 13, width);
    EXPECT_EQ(hostText->frame().size.height, textH);
    EXPECT_EQ(textH, textHeight(kHostText, 13, 10000));  // its three lines fit at this width
    const double titleH = textHeight("调色，留在时间线里。", 22, width);
    const double hostNeeds = 22 + titleH + 13 + textH + 22;
    EXPECT_DOUBLE_EQ(host->frame().size.height, hostNeeds);
    // The other card is as tall though its own content is shorter.
    EXPECT_EQ(registration->frame().size.height, host->frame().size.height);
    EXPECT_LT(registrationColumn->heightForWidth(width) + 44, hostNeeds);
    EXPECT_EQ(row->frame().origin.y, page->arrangedSubviews()[0]->frame().maxY() + 18);

    // Narrower, the label wraps into more lines and every height follows.
    document->setFrameSize({640, 900});
    document->layoutSubtreeIfNeeded();
    const double narrow = (640 - 60 - 14) / 2.0 - 44;
    EXPECT_EQ(hostText->frame().size, (ns::Size{narrow, textHeight(kHostText, 13, narrow)}));
    EXPECT_GT(hostText->frame().size.height, textH);
    EXPECT_EQ(registration->frame().size.height, host->frame().size.height);
    EXPECT_DOUBLE_EQ(page->heightForWidth(580),
                     page->arrangedSubviews()[0]->frame().size.height + 18 + host->frame().size.height);
}

// A view with a size of its own, whatever frame it is given.
class Box : public FlippedView {
public:
    explicit Box(ns::Size size) : m_size(size) {}
    ns::Size intrinsicContentSize() const override { return m_size; }

private:
    ns::Size m_size;
};

TEST(NSStackView, AlignmentAndDistributionPlaceViewsOfTheirOwnSize) {
    const auto box = [](double w, double h) { return std::make_shared<Box>(ns::Size{w, h}); };
    auto a = box(40, 10);
    auto b = box(60, 30);
    auto rowView = std::make_shared<ns::StackView>(Rect{0, 0, 200, 50});
    ns::StackView& row = *rowView;
    row.setSpacing(10);
    row.setEdgeInsets({5, 5, 5, 5});
    row.addArrangedSubview(a);
    row.addArrangedSubview(b);
    struct Case {
        ns::LayoutAttribute alignment;
        ns::StackViewDistribution distribution;
        Rect a, b;
    };
    for (const Case& c : {
             Case{ns::LayoutAttribute::Top, ns::StackViewDistribution::Fill, {5, 5, 40, 10}, {55, 5, 60, 30}},
             Case{ns::LayoutAttribute::CenterY, ns::StackViewDistribution::Fill, {5, 20, 40, 10}, {55, 10, 60, 30}},
             Case{ns::LayoutAttribute::Bottom, ns::StackViewDistribution::FillEqually, {5, 35, 90, 10},
                  {105, 15, 90, 30}},
         }) {
        row.setAlignment(c.alignment);
        row.setDistribution(c.distribution);
        row.layoutSubtreeIfNeeded();
        EXPECT_EQ(a->frame(), c.a);
        EXPECT_EQ(b->frame(), c.b);
    }
    EXPECT_EQ(row.fittingSize(), (ns::Size{120, 40}));
    // A column centres or trails its views across.
    auto colView = std::make_shared<ns::StackView>(Rect{0, 0, 100, 100});
    ns::StackView& col = *colView;
    col.setOrientation(ns::UserInterfaceLayoutOrientation::Vertical);
    col.setAlignment(ns::LayoutAttribute::Trailing);
    col.addArrangedSubview(a);
    col.layoutSubtreeIfNeeded();
    EXPECT_EQ(a->frame(), (Rect{60, 0, 40, 10}));
    // Removing a view from the stack takes it out of the arrangement.
    a->removeFromSuperview();
    EXPECT_TRUE(col.arrangedSubviews().empty());
}

}  // namespace
