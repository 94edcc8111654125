// SPDX-License-Identifier: Apache-2.0
// Menus popped up from views through the presenters, submenus, and key equivalents
// routed through windows and the main menu to the application's terminate hook.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "AppKitTestSupport.h"
#include "appkit/NSApplication.h"
#include "appkit/NSButton.h"
#include "appkit/NSMenu.h"
#include "appkit/NSWindow.h"
#include "appkit/testing/NSEventBuilders.h"
#include "appkit/testing/NSScriptedPresenters.h"
#include "foundation/NSNotificationCenter.h"

namespace {

using ns::Point;
using ns::Rect;
using qxtest::FlippedView;
namespace t = ns::testing;

// The mosaic menu's shape: a marked item, a disabled note, separators, a submenu and
// the block sizes whose items carry their size as represented object.
std::shared_ptr<ns::Menu> mosaicMenu(std::vector<std::string>& log) {
    auto menu = std::make_shared<ns::Menu>("局部马赛克");
    const auto record = [&log](ns::MenuItem& item) {
        log.push_back(item.title() + "=" + std::to_string(item.representedObject().integerValue()));
    };
    menu->addItemWithTitle("全部人脸 · 快速逐帧识别", record)->setState(ns::ControlStateValueOn);
    menu->addItemWithTitle("本帧未识别到人脸", record)->setEnabled(false);
    menu->addItem(ns::MenuItem::separatorItem());
    auto masks = std::make_shared<ns::Menu>("蒙版");
    masks->addItemWithTitle("蒙版 1 · 椭圆 · 静态", record)->setTag(41);
    menu->addItemWithTitle("蒙版")->setSubmenu(masks);
    menu->addItem(ns::MenuItem::separatorItem());
    for (const int size : {8, 16, 32, 64, 96, 128}) {
        ns::MenuItem* item = menu->addItemWithTitle("方块大小：" + std::to_string(size), record);
        item->setRepresentedObject(ns::Value(size));
        item->setTag(size);
    }
    return menu;
}

TEST(NSMenu, PopUpFromAButtonSendsTheChosenItemBeforeReturningAndNeverADisabledOne) {
    ns::Window window({0, 0, 400, 300}, ns::WindowStyleMaskBorderless);
    auto root = std::make_shared<FlippedView>();
    window.setContentView(root);
    std::vector<std::string> log;
    const std::shared_ptr<ns::Menu> menu = mosaicMenu(log);
    auto button = ns::Button::buttonWithTitle("局部马赛克", {});
    button->setFrame({20, 10, 90, 26});
    root->addSubview(button);
    // The caller pops the menu from the button at (0, maxY), as the mosaic card does.
    bool returned = false;
    button->setAction([&](ns::Control& sender) {
        const bool chosen = menu->popUpMenuPositioningItem(nullptr, {0, sender.bounds().maxY()}, &sender);
        log.push_back(chosen ? "returned:chosen" : "returned:none");
        returned = true;
    });

    // The default presenter records the menu and sends nothing.
    ns::Menu::clearRecordedPopUps();
    t::click(*button, {5, 5});
    EXPECT_TRUE(returned);
    EXPECT_EQ(log, std::vector<std::string>{"returned:none"});
    ASSERT_EQ(ns::Menu::recordedPopUps().size(), 1u);
    EXPECT_EQ(ns::Menu::recordedPopUps()[0], menu.get());

    log.clear();
    t::ScriptedMenuPresenter presenter;
    presenter.chooseTitle("方块大小：32");
    presenter.chooseTitle("本帧未识别到人脸");  // disabled
    presenter.chooseIndex(2);                  // a separator
    presenter.chooseTitle("蒙版");             // opens a submenu: nothing to send
    presenter.chooseTag(41);                   // inside the submenu
    presenter.chooseTag(7);                    // no such item
    for (int i = 0; i < 6; ++i) t::click(*button, {5, 5});
    EXPECT_EQ(log, (std::vector<std::string>{"方块大小：32=32", "returned:chosen", "returned:none", "returned:none",
                                             "returned:none", "蒙版 1 · 椭圆 · 静态=0", "returned:chosen",
                                             "returned:none"}));
    ASSERT_EQ(presenter.presentations().size(), 6u);
    const auto& first = presenter.presentations()[0];
    EXPECT_EQ(first.view, button.get());
    EXPECT_EQ(first.location, (Point{0, 26}));
    EXPECT_EQ(first.chosen, 7);
    EXPECT_EQ(first.chosenTitle, "方块大小：32");
    EXPECT_EQ(first.titles.size(), 11u);
    EXPECT_EQ(presenter.presentations()[1].chosen, -1);
    EXPECT_EQ(presenter.presentations()[4].chosen, -1);  // not an item of the top menu
    EXPECT_EQ(presenter.presentations()[4].chosenTitle, "蒙版 1 · 椭圆 · 静态");
    EXPECT_EQ(presenter.pendingChoices(), 0u);

    // "At the mouse": the screen location of the last mouse event a window dispatched.
    window.setFrameOrigin({100, 50});
    t::click(*button, {5, 5});
    EXPECT_EQ(ns::Event::mouseLocation(), (Point{100 + 25, 50 + 300 - 15}));
}

// Records terminate requests instead of stopping the run loop.
struct TerminateRecorder : ns::ApplicationDelegate {
    bool applicationShouldTerminate(ns::Application&) override {
        ++asked;
        return allow;
    }
    void applicationWillTerminate(ns::Application&) override { ++will; }
    int asked = 0;
    int will = 0;
    bool allow = true;
};

TEST(NSMenu, KeyEquivalentsReachButtonsTheMainMenuAndTheTerminateHook) {
    ns::Application& app = ns::Application::shared();
    std::vector<std::string> log;
    const auto record = [&log](ns::MenuItem& item) { log.push_back(item.keyEquivalent()); };
    // The application menu as a submenu of the main menu, as the companion builds it.
    auto appMenu = std::make_shared<ns::Menu>("Quilo调色");
    appMenu->addItemWithTitle("关于Quilo调色", record);
    appMenu->addItemWithTitle("查看功能介绍", record, "i");
    appMenu->addItemWithTitle("重新检查插件", record, "r");
    appMenu->addItemWithTitle("检查公测更新", record, "u")->setEnabled(false);
    appMenu->addItemWithTitle("关闭窗口", record, "w");
    appMenu->addItemWithTitle("退出Quilo调色", [&](ns::MenuItem&) { app.terminate(); }, "q");
    auto mainMenu = std::make_shared<ns::Menu>();
    mainMenu->addItemWithTitle("Quilo调色")->setSubmenu(appMenu);
    EXPECT_EQ(appMenu->supermenu(), mainMenu.get());
    app.setMainMenu(mainMenu);
    TerminateRecorder delegate;
    app.setDelegate(&delegate);
    int hooks = 0;
    app.setTerminateHook([&] { ++hooks; });
    int notes = 0;
    const ns::ScopedObserver observer(
        ns::NotificationCenter::defaultCenter(),
        ns::NotificationCenter::defaultCenter().addObserver(ns::ApplicationWillTerminateNotification, &app,
                                                           [&](const ns::Notification&) { ++notes; }));

    {
        ns::Window window({0, 0, 400, 300}, ns::WindowStyleMaskTitled);
        int done = 0;
        auto button = ns::Button::buttonWithTitle("完成", [&](ns::Control&) { ++done; });
        button->setKeyEquivalent("\r");
        window.contentView()->addSubview(button);
        const std::int64_t number = window.windowNumber();
        app.sendEvent(t::returnKey(number));
        EXPECT_EQ(done, 1);
        for (const char* key : {"i", "r", "u", "w"}) {
            app.sendEvent(t::keyDown(key, 0, ns::EventModifierFlagCommand, number));
        }
        // Without Command the letters are typing, not equivalents; with Shift added
        // the modifiers no longer match.
        app.sendEvent(t::keyDown("i", 34, 0, number));
        app.sendEvent(t::keyDown("i", 34, ns::EventModifierFlagCommand | ns::EventModifierFlagShift, number));
        EXPECT_EQ(log, (std::vector<std::string>{"i", "r", "w"}));  // ⌘U is disabled
        app.sendEvent(t::keyDown("q", 12, ns::EventModifierFlagCommand, number));
        EXPECT_EQ(hooks, 1);
    }
    // With every window closed the application still takes ⌘Q from the main menu;
    // a delegate that refuses keeps it running.
    delegate.allow = false;
    EXPECT_TRUE(app.sendEvent(t::keyDown("q", 12, ns::EventModifierFlagCommand)));
    EXPECT_EQ(hooks, 1);
    delegate.allow = true;
    app.sendEvent(t::keyDown("q", 12, ns::EventModifierFlagCommand));
    EXPECT_EQ(hooks, 2);
    EXPECT_EQ(delegate.asked, 3);
    EXPECT_EQ(delegate.will, 2);
    EXPECT_EQ(notes, 2);
    EXPECT_FALSE(app.sendEvent(t::keyDown("x", 7, ns::EventModifierFlagCommand)));

    app.setTerminateHook(nullptr);
    app.setDelegate(nullptr);
    app.setMainMenu(nullptr);
}

}  // namespace
