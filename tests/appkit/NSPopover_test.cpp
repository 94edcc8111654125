// SPDX-License-Identifier: Apache-2.0
// Popovers as the LUT browser uses them: the child panel made by showing, a scripted
// detach into a titled panel, the delegate's detach and close callbacks (did-close
// exactly once) and the transient behaviours driven by mouse downs.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "AppKitTestSupport.h"
#include "appkit/NSPopover.h"
#include "appkit/NSViewController.h"
#include "appkit/NSWindow.h"
#include "appkit/testing/NSEventBuilders.h"

namespace {

using ns::Rect;
using qxtest::FlippedView;
namespace t = ns::testing;

struct Recorder : ns::PopoverDelegate {
    bool popoverShouldDetach(ns::Popover&) override {
        log.push_back("should-detach");
        return allowDetach;
    }
    void popoverDidDetach(ns::Popover&) override { log.push_back("did-detach"); }
    bool popoverShouldClose(ns::Popover&) override {
        log.push_back("should-close");
        return allowClose;
    }
    void popoverDidClose(ns::Popover&) override { log.push_back("did-close"); }
    std::vector<std::string> log;
    bool allowDetach = true;
    bool allowClose = true;
};

struct Inspector {
    ns::Window window{{100, 200, 360, 400}, ns::WindowStyleMaskTitled};
    std::shared_ptr<FlippedView> root = std::make_shared<FlippedView>();
    std::shared_ptr<FlippedView> row = std::make_shared<FlippedView>(Rect{10, 20, 300, 28});
    std::shared_ptr<ns::ViewController> controller = std::make_shared<ns::ViewController>();
    ns::Popover popover;
    Recorder delegate;
    Inspector() {
        window.setContentView(root);
        root->addSubview(row);
        controller->setTitle("风格 LUT");
        controller->setView(std::make_shared<FlippedView>(Rect{0, 0, 1, 1}));
        popover.setContentViewController(controller);
        popover.setContentSize({900, 620});
        popover.setBehavior(ns::PopoverBehavior::Semitransient);
        popover.setDelegate(&delegate);
    }
    void show() { popover.showRelativeToRect(row->bounds(), row.get(), ns::RectEdge::MaxX); }
};

TEST(NSPopover, ShowMakesAChildPanelAndADetachMakesItATitledWindowClosedOnce) {
    Inspector f;
    // A view outside any window cannot anchor a popover.
    FlippedView loose({0, 0, 10, 10});
    f.popover.showRelativeToRect(loose.bounds(), &loose, ns::RectEdge::MaxX);
    EXPECT_FALSE(f.popover.isShown());

    f.show();
    ASSERT_TRUE(f.popover.isShown());
    ns::Panel* panel = f.popover.window();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->parentWindow(), &f.window);
    EXPECT_EQ(f.window.childWindows(), std::vector<ns::Window*>{panel});
    EXPECT_EQ(panel->styleMask(), ns::WindowStyleMaskBorderless);
    EXPECT_FALSE(panel->isVisible());
    EXPECT_EQ(panel->contentView(), f.controller->view());
    // Beside the row's right edge (x 310 in the window, 410 on the screen), centred on
    // it: the row's centre is 34 points below the content's top edge at y 600.
    EXPECT_EQ(panel->frame(), (Rect{410, 600 - 34 - 310, 900, 620}));

    f.popover.detach();
    EXPECT_EQ(f.delegate.log, (std::vector<std::string>{"should-detach", "did-detach"}));
    EXPECT_TRUE(f.popover.isShown());
    EXPECT_TRUE(f.popover.isDetached());
    EXPECT_EQ(panel->styleMask(),
              ns::WindowStyleMaskTitled | ns::WindowStyleMaskClosable | ns::WindowStyleMaskResizable);
    EXPECT_EQ(panel->parentWindow(), nullptr);
    EXPECT_EQ(ns::Window::contentRectForFrameRect(panel->frame(), panel->styleMask()).size, (ns::Size{900, 620}));
    EXPECT_FALSE(f.popover.detach());  // already detached: asks nothing
    // A mouse down in the inspector's window leaves a detached popover alone.
    t::click(*f.row, {5, 5});
    EXPECT_TRUE(f.popover.isShown());

    // Closing the detached window closes the popover once; closing again does nothing.
    f.delegate.log.clear();
    panel->performClose();
    f.popover.close();
    f.popover.performClose();
    EXPECT_EQ(f.delegate.log, std::vector<std::string>{"did-close"});
    EXPECT_FALSE(f.popover.isShown());
    EXPECT_FALSE(f.popover.isDetached());

    // A refused detach leaves the popover attached.
    f.delegate.allowDetach = false;
    f.show();
    EXPECT_FALSE(f.popover.detach());
    EXPECT_EQ(f.popover.window()->parentWindow(), &f.window);
    f.popover.close();
    EXPECT_TRUE(f.window.childWindows().empty());

    // A child window that goes away unlinks itself from its parent.
    {
        ns::Panel child({0, 0, 10, 10}, ns::WindowStyleMaskBorderless);
        f.window.addChildWindow(&child);
        f.window.addChildWindow(&child);
        EXPECT_EQ(f.window.childWindows().size(), 1u);
    }
    EXPECT_TRUE(f.window.childWindows().empty());
}

TEST(NSPopover, TransientBehavioursCloseOnMouseDownsAndAskTheDelegate) {
    Inspector f;
    ns::Window other({0, 0, 100, 100}, ns::WindowStyleMaskBorderless);
    auto otherView = std::make_shared<FlippedView>();
    other.setContentView(otherView);

    // Semi-transient: a press in another window keeps it, one in its own window closes it.
    f.show();
    t::click(*otherView, {5, 5});
    EXPECT_TRUE(f.popover.isShown());
    f.delegate.allowClose = false;
    t::click(*f.row, {5, 5});
    EXPECT_TRUE(f.popover.isShown());
    f.delegate.allowClose = true;
    t::click(*f.row, {5, 5});
    EXPECT_FALSE(f.popover.isShown());
    EXPECT_EQ(f.delegate.log, (std::vector<std::string>{"should-close", "should-close", "did-close"}));

    // Transient: any other window closes it, but not a press inside the popover.
    f.delegate.log.clear();
    f.popover.setBehavior(ns::PopoverBehavior::Transient);
    f.show();
    t::click(*f.controller->view(), {0.5, 0.5});
    EXPECT_TRUE(f.popover.isShown());
    t::click(*otherView, {5, 5});
    EXPECT_FALSE(f.popover.isShown());
    // Application-defined: only when told; `close` does not ask.
    f.popover.setBehavior(ns::PopoverBehavior::ApplicationDefined);
    f.show();
    t::click(*otherView, {5, 5});
    t::click(*f.row, {5, 5});
    EXPECT_TRUE(f.popover.isShown());
    f.delegate.log.clear();
    f.delegate.allowClose = false;
    f.popover.close();
    EXPECT_EQ(f.delegate.log, std::vector<std::string>{"did-close"});
}

}  // namespace
