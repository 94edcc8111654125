// SPDX-License-Identifier: Apache-2.0
// The window controller owns its window across a close, and Return in an edited field
// reaches a default button only when the field sent no action of its own.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "AppKitTestSupport.h"
#include "appkit/NSButton.h"
#include "appkit/NSSearchField.h"
#include "appkit/NSWindow.h"
#include "appkit/NSWindowController.h"
#include "appkit/testing/NSEventBuilders.h"
#include "foundation/NSNotificationCenter.h"

namespace {

namespace t = ns::testing;

TEST(NSWindowController, OwnsItsWindowAcrossCloseAndNeverShowsItInTests) {
    // Ownership passes to the controller here; the raw pointer taken below is merely borrowed and
    // stays valid as long as the controller keeps the window.
    ns::WindowController controller(std::make_unique<ns::Panel>(ns::Rect{0, 0, 760, 560},
                                                                ns::WindowStyleMaskTitled | ns::WindowStyleMaskClosable));
    ASSERT_TRUE(controller.isWindowLoaded());
    ns::Window* window = controller.window();
    int closes = 0;
    ns::NotificationCenter& center = ns::NotificationCenter::defaultCenter();
    ns::ScopedObserver observer(center, center.addObserver(ns::WindowWillCloseNotification, window,
                                                           [&](const ns::Notification&) { ++closes; }));
    EXPECT_FALSE(window->isVisible());
    controller.close();
    // Read straight after close(), so the notification must be delivered before that call returns.
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(controller.window(), window);  // not released when closed
    EXPECT_FALSE(window->isVisible());
    ns::WindowController empty;
    empty.close();  // no window: nothing happens
    EXPECT_FALSE(empty.isWindowLoaded());
}

// The expected counts after the first Return. The 2 field actions cover the click, the one typed
// character and the Return together, not the Return alone.
struct ReturnCase {
    const char* name;
    bool fieldHasAction;
    int fieldActions;
    int buttonClicks;
};

TEST(NSWindowController, ReturnInAnEditedFieldReachesTheDefaultButtonOnlyWithoutAFieldAction) {
    for (const ReturnCase& c : {ReturnCase{"field with action", true, 2, 0},
                                ReturnCase{"field without action", false, 0, 1}}) {
        SCOPED_TRACE(c.name);
        ns::Window window({0, 0, 400, 100}, ns::WindowStyleMaskBorderless);
        auto root = std::make_shared<qxtest::FlippedView>();
        window.setContentView(root);
        auto search = ns::SearchField::searchFieldWithPlaceholder("搜索 LUT");
        root->addSubview(search);
        int fieldActions = 0, clicks = 0;
        if (c.fieldHasAction) search->setAction([&](ns::Control&) { ++fieldActions; });
        auto done = ns::Button::buttonWithTitle("完成", [&](ns::Control&) { ++clicks; });
        // The carriage return as key equivalent is what makes this the default button.
        done->setKeyEquivalent("\r");
        done->setFrame({300, 10, 78, 27});
        root->addSubview(done);

        // The click comes before the typing so that the field is being edited when Return arrives.
        t::click(*search, {5, 5});
        t::typeText(*search, "k");
        // The event goes through the window and not straight to the field, as the choice between
        // field and button is made on that path.
        window.sendEvent(t::returnKey(window.windowNumber()));
        EXPECT_EQ(search->stringValue(), "k");
        // In both rows Return keeps the typed text and ends the edit. The rows differ in who gets
        // the action.
        EXPECT_FALSE(search->isEditing());
        EXPECT_EQ(fieldActions, c.fieldActions);
        EXPECT_EQ(clicks, c.buttonClicks);
        // A second Return, with no edit in progress, goes to the default button.
        window.sendEvent(t::returnKey(window.windowNumber()));
        // Relative to the row's first count: the totals end at 1 for the field with an action and
        // 2 for the one without.
        EXPECT_EQ(clicks, c.buttonClicks + 1);
    }
}

}  // namespace
