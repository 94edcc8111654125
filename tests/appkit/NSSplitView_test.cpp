// SPDX-License-Identifier: Apache-2.0
// The three-column split view of the workspace: a delegate that keeps the columns
// usable clamps scripted divider drags, tells the user's drags from positions set by
// code through the current event, and lays the columns out itself on resize.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "AppKitTestSupport.h"
#include "appkit/NSApplication.h"
#include "appkit/NSSplitView.h"
#include "appkit/NSWindow.h"
#include "appkit/testing/NSEventBuilders.h"

namespace {

using ns::Rect;
using qxtest::FlippedView;
namespace t = ns::testing;

struct Columns : ns::SplitViewDelegate {
    double constrainSplitPosition(ns::SplitView& split, double p, std::int64_t index) override {
        const auto& panes = split.subviews();
        if (index == 0) return std::max(std::min(p, panes[2]->frame().minX() - 320), 174.0);
        return std::max(std::min(p, split.bounds().size.width - 240), panes[0]->frame().maxX() + 320);
    }
    bool resizeSubviewsWithOldSize(ns::SplitView& split, ns::Size oldSize) override {
        oldSizes.push_back(oldSize);
        // Fixed side columns, the editor in the middle takes the rest.
        const double w = split.bounds().size.width;
        const double h = split.bounds().size.height;
        const auto& panes = split.subviews();
        panes[0]->setFrame({0, 0, 174, h});
        panes[1]->setFrame({175, 0, std::max(w - 174 - 240 - 2, 1.0), h});
        panes[2]->setFrame({w - 240, 0, 240, h});
        return true;
    }
    void didResizeSubviews(ns::SplitView&) override {
        const ns::Event* event = ns::Application::shared().currentEvent();
        events.push_back(event ? std::optional(event->type()) : std::nullopt);
    }
    std::vector<ns::Size> oldSizes;
    std::vector<std::optional<ns::EventType>> events;
};

struct Workspace {
    ns::Window window{{0, 0, 840, 300}, ns::WindowStyleMaskBorderless};
    std::shared_ptr<FlippedView> root = std::make_shared<FlippedView>();
    std::shared_ptr<ns::SplitView> split = std::make_shared<ns::SplitView>(Rect{0, 36, 840, 264});
    Columns columns;
    Workspace() {
        window.setContentView(root);
        root->addSubview(split);
        split->setVertical(true);
        split->setDividerStyle(ns::SplitViewDividerStyle::Thin);
        for (const double x : {0.0, 175.0, 600.0}) {
            split->addArrangedSubview(std::make_shared<FlippedView>(Rect{x, 0, x == 175 ? 424.0 : 174.0, 264}));
        }
        split->subviews()[2]->setFrame({600, 0, 240, 264});
        split->setDelegate(&columns);
    }
};

TEST(NSSplitView, TheDelegateClampsAScriptedDividerDragAndSeesTheDragAsCurrentEvent) {
    Workspace w;
    ns::SplitView& split = *w.split;
    EXPECT_EQ(split.dividerThickness(), 1);
    EXPECT_EQ(split.positionOfDividerAtIndex(0), 174);
    EXPECT_EQ(split.dividerRect(1), (Rect{599, 0, 1, 264}));

    // Dragging the first divider far right stops 320 points before the scope pane;
    // the press lands 2 points off the thin divider and still takes it.
    t::drag(split, {176, 100}, {700, 100}, 3);
    EXPECT_EQ(split.subviews()[0]->frame(), (Rect{0, 0, 280, 264}));
    EXPECT_EQ(split.subviews()[1]->frame(), (Rect{281, 0, 318, 264}));
    EXPECT_EQ(split.subviews()[2]->frame(), (Rect{600, 0, 240, 264}));
    ASSERT_EQ(w.columns.events.size(), 4u);
    EXPECT_EQ(w.columns.events[0], ns::EventType::LeftMouseDragged);
    EXPECT_EQ(w.columns.events[3], ns::EventType::LeftMouseUp);

    // Far left stops at the list's minimum; the second divider keeps the scope pane's
    // minimum width.
    w.columns.events.clear();
    t::drag(split, {280, 100}, {5, 100});
    EXPECT_EQ(split.positionOfDividerAtIndex(0), 174);
    t::drag(split, {599.5, 100}, {800, 100});
    EXPECT_EQ(split.positionOfDividerAtIndex(1), 600);
    EXPECT_EQ(split.subviews()[2]->frame(), (Rect{601, 0, 239, 264}));

    // From code there is no current event, so the delegate knows it was not the user.
    w.columns.events.clear();
    split.setPosition(500, 1);
    EXPECT_EQ(split.positionOfDividerAtIndex(1), 500);
    EXPECT_EQ(split.subviews()[1]->frame(), (Rect{175, 0, 325, 264}));
    EXPECT_EQ(w.columns.events, std::vector<std::optional<ns::EventType>>{std::nullopt});
    // A press inside a pane is the pane's, not a drag.
    t::drag(split, {300, 100}, {400, 100});
    EXPECT_EQ(split.positionOfDividerAtIndex(0), 174);
}

TEST(NSSplitView, ResizingCallsResizeWithOldSizeOrSharesProportionally) {
    Workspace w;
    w.split->setFrameSize({1120, 324});
    ASSERT_EQ(w.columns.oldSizes.size(), 1u);
    EXPECT_EQ(w.columns.oldSizes[0], (ns::Size{840, 264}));
    EXPECT_EQ(w.split->subviews()[1]->frame(), (Rect{175, 0, 704, 324}));
    EXPECT_EQ(w.columns.events.size(), 1u);

    // Without a delegate that lays out, lengths are shared in proportion and the last
    // pane ends exactly at the far edge.
    w.split->setDelegate(nullptr);
    w.split->subviews()[0]->setFrame({0, 0, 100, 324});
    w.split->subviews()[1]->setFrame({101, 0, 200, 324});
    w.split->subviews()[2]->setFrame({302, 0, 100, 324});
    w.split->setFrameSize({802, 100});
    EXPECT_EQ(w.split->subviews()[0]->frame(), (Rect{0, 0, 200, 100}));
    EXPECT_EQ(w.split->subviews()[1]->frame(), (Rect{201, 0, 400, 100}));
    EXPECT_EQ(w.split->subviews()[2]->frame(), (Rect{602, 0, 200, 100}));
}

}  // namespace
