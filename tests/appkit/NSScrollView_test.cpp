// SPDX-License-Identifier: Apache-2.0
// Scroll views: the scroller flag, tiling with overlay and legacy scrollers, the clamp
// when the clip view is reflected, scrollPoint, and the wheel that scrolls or goes to
// the next responder.
#include "appkit/NSScrollView.h"

#include <gtest/gtest.h>

#include <memory>

#include "appkit/NSWindow.h"
#include "appkit/testing/NSEventBuilders.h"
#include "AppKitTestSupport.h"

namespace {

using qxtest::FlippedView;
using ns::Point;
using ns::Rect;
using ns::Size;
namespace t = ns::testing;

class WheelCatcher : public FlippedView {
public:
    using FlippedView::FlippedView;
    void scrollWheel(const ns::Event&) override { ++wheels; }
    int wheels = 0;
};

struct ScrollWindow {
    ns::Window window{{0, 0, 400, 600}, ns::WindowStyleMaskBorderless};
    std::shared_ptr<WheelCatcher> root = std::make_shared<WheelCatcher>();
    std::shared_ptr<ns::ScrollView> scroll = std::make_shared<ns::ScrollView>(Rect{0, 100, 300, 200});
    std::shared_ptr<FlippedView> document = std::make_shared<FlippedView>(Rect{0, 0, 300, 800});
    ScrollWindow() {
        window.setContentView(root);
        root->addSubview(scroll);
        scroll->setDocumentView(document);
    }
};

TEST(NSScrollView, OverlayTilingAndTheScrollerFlag) {
    ScrollWindow f;
    EXPECT_FALSE(f.scroll->hasVerticalScroller());
    EXPECT_EQ(f.scroll->verticalScroller(), nullptr);
    EXPECT_EQ(f.scroll->contentSize(), (Size{300, 200}));
    f.scroll->setHasVerticalScroller(true);
    ASSERT_NE(f.scroll->verticalScroller(), nullptr);
    // Overlay scrollers float over the content: the content size stays the frame size.
    EXPECT_EQ(f.scroll->contentSize(), (Size{300, 200}));
    EXPECT_EQ(f.scroll->verticalScroller()->frame(), (Rect{285, 0, 15, 200}));
    EXPECT_DOUBLE_EQ(f.scroll->verticalScroller()->knobProportion(), 0.25);
    // Legacy scrollers take their strip; a border takes a point on every side.
    f.scroll->setScrollerStyle(ns::ScrollerStyle::Legacy);
    EXPECT_EQ(f.scroll->contentSize(), (Size{285, 200}));
    f.scroll->setBorderType(ns::BorderType::LineBorder);
    EXPECT_EQ(f.scroll->contentView()->frame(), (Rect{1, 1, 283, 198}));
    EXPECT_EQ(ns::ScrollView::contentSizeForFrameSize({300, 200}, ns::BorderType::BezelBorder), (Size{298, 198}));
    // The clip view is flipped like its document and clips.
    EXPECT_TRUE(f.scroll->contentView()->isFlipped());
    EXPECT_TRUE(f.scroll->contentView()->clipsToBounds());
}

TEST(NSScrollView, ReflectClampsTheOffsetToTheDocument) {
    ScrollWindow f;
    f.scroll->setHasVerticalScroller(true);
    ns::ClipView* clip = f.scroll->contentView();
    // scrollPoint to the document's bottom stops at document height − content height.
    f.document->scrollPoint({0, 800});
    EXPECT_EQ(clip->bounds().origin, (Point{0, 600}));
    EXPECT_DOUBLE_EQ(f.scroll->verticalScroller()->doubleValue(), 1);
    EXPECT_EQ(f.scroll->documentVisibleRect(), (Rect{0, 600, 300, 200}));
    // The document shrinks below the content: the offset is clamped back to 0 at once.
    f.document->setFrameSize({300, 150});
    EXPECT_EQ(clip->bounds().origin, (Point{0, 0}));
    EXPECT_FALSE(f.scroll->canScrollVertically());
    // An offset planted out of range is clamped by reflect.
    f.document->setFrameSize({300, 500});
    clip->setBoundsOrigin({-20, 410});
    f.scroll->reflectScrolledClipView(*clip);
    EXPECT_EQ(clip->bounds().origin, (Point{0, 300}));
    EXPECT_DOUBLE_EQ(f.scroll->verticalScroller()->doubleValue(), 1);
    // Scrolling a rectangle into view moves the least.
    f.document->scrollRectToVisible({0, 10, 10, 20});
    EXPECT_EQ(clip->bounds().origin, (Point{0, 10}));
    // Autohiding hides a scroller with nothing to scroll.
    f.scroll->setAutohidesScrollers(true);
    f.document->setFrameSize({300, 100});
    EXPECT_TRUE(f.scroll->verticalScroller()->isHidden());
}

TEST(NSScrollView, WheelScrollsWithAScrollerOrGoesToTheNextResponder) {
    ScrollWindow f;
    // Without a scroller the wheel is handed on.
    t::deliver(*f.document, t::scrollWheel(*f.document, {10, 10}, 0, -30));
    EXPECT_EQ(f.root->wheels, 1);
    EXPECT_EQ(f.scroll->contentView()->bounds().origin, (Point{0, 0}));
    f.scroll->setHasVerticalScroller(true);
    t::deliver(*f.document, t::scrollWheel(*f.document, {10, 10}, 0, -30));
    EXPECT_EQ(f.root->wheels, 1);
    EXPECT_EQ(f.scroll->contentView()->bounds().origin, (Point{0, 30}));
    // Scrolling past the top stops at 0.
    t::deliver(*f.document, t::scrollWheel(*f.document, {10, 40}, 0, 100));
    EXPECT_EQ(f.scroll->contentView()->bounds().origin, (Point{0, 0}));
    // A horizontal gesture with no horizontal scroller goes on.
    t::deliver(*f.document, t::scrollWheel(*f.document, {10, 10}, -40, 0));
    EXPECT_EQ(f.root->wheels, 2);
    // The hit view under the wheel moves with the offset: content at the same window point changes.
    f.document->scrollPoint({0, 100});
    const Point inWindow = f.document->convertPointToView({10, 150}, nullptr);
    EXPECT_EQ(f.root->hitTest(inWindow), f.document.get());
    EXPECT_EQ(f.document->convertPointFromView(inWindow, nullptr), (Point{10, 150}));
}

}  // namespace
