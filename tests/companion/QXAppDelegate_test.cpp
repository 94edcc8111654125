// SPDX-License-Identifier: Apache-2.0
// The companion application's shell: the window's layout at several widths, the main
// menu's key equivalents, the menu-bar item's menu, the update card driven by the
// updater against a local package, the registration card after a real registry run,
// and the finished-installation record at launch.
#include "companion/QXAppDelegate.h"

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "appkit/NSScrollView.h"
#include "appkit/testing/NSEventBuilders.h"
#include "appkit/testing/NSScriptedPresenters.h"

namespace qx_app_delegate_test {

using namespace qx::companion;
using qxtest::AppFixture;
namespace fs = std::filesystem;

namespace {

ns::Event commandKey(const char* key, std::int64_t windowNumber) {
    return ns::testing::keyDown(key, 0, ns::EventModifierFlagCommand, windowNumber);
}

// Starts from the view's own bounds and converts them to the document, so cards and labels nested
// at different depths can be compared. Their frames could not, as each is relative to its own
// superview.
ns::Rect inDocument(AppDelegate& app, const ns::View& view) {
    return view.convertRectToView(view.bounds(), app.documentView());
}

// Lays one window out at three widths in turn and compares the frames with figures worked out by
// hand and with each view's own heightForWidth. A change to an inset or gap in the layout has to
// be repeated in the numbers here.
TEST(QXAppShell, LaunchBuildsTheWindowAndItsCardsFollowTheStackArithmeticAtEveryWidth) {
    AppFixture f;
    AppDelegate& app = f.launch();
    ns::Window& window = *app.window();
    EXPECT_EQ(window.title(), "Quilo调色");
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(window.isKeyWindow());
    EXPECT_EQ(window.appearanceName(), ns::NSAppearanceNameDarkAqua);
    EXPECT_EQ(window.contentMinSize(), (ns::Size{760, 620}));
    const ns::Rect screen = ns::Screen::main().frame();
    // The window is centred on the main screen whatever its size: on 1920 × 1080 its origin would
    // be x (1920 − 920) / 2 = 500 and y (1080 − 850) / 2 = 115.
    EXPECT_EQ(window.frame(), (ns::Rect{(screen.size.width - 920) / 2, (screen.size.height - 850) / 2, 920, 850}));

    // Content width → card width and the right card's x, in the document: the stack is
    // pinned 30 points in, the two cards of a row share what the 14-point gap leaves.
    const struct {
        // At width 920 the row has 920 − 2 · 30 − 14 = 846 points, so a card gets 423 and the
        // right one starts at 30 + 423 + 14 = 467. Keep the widths in rising order, because the
        // host card's height is compared from one pass to the next.
        double width, card, rightX;
    } widths[] = {{760, 343, 387}, {920, 423, 467}, {1280, 603, 647}};
    // Higher than any real card, so the first and narrowest pass, which has nothing before it,
    // meets the comparison.
    double previousHostHeight = 1e9;
    for (const auto& w : widths) {
        SCOPED_TRACE(w.width);
        // The height stays at 850 in each pass; the lower bound on the document's height below
        // relies on that. The layout is forced right after, so that the frames read next belong to
        // the new width.
        window.setContentSize({w.width, 850});
        window.layoutIfNeeded();
        EXPECT_EQ(app.documentView()->frame().size.width, w.width);
        const ns::Rect reg = inDocument(app, *app.registrationCard());
        const ns::Rect host = inDocument(app, *app.hostCard());
        const ns::Rect update = inDocument(app, *app.updateCard());
        const ns::Rect diag = inDocument(app, *app.diagnosticsCard());
        EXPECT_EQ(reg.origin.x, 30);
        EXPECT_EQ(reg.size.width, w.card);
        EXPECT_EQ(host.origin.x, w.rightX);
        EXPECT_EQ(host.size.width, w.card);
        EXPECT_EQ(update.origin.x, 30);
        EXPECT_EQ(diag.origin.x, w.rightX);
        // Equal heights in a row; rows 18 points apart.
        EXPECT_EQ(reg.size.height, host.size.height);
        EXPECT_EQ(update.size.height, diag.size.height);
        EXPECT_EQ(reg.origin.y, host.origin.y);
        // y grows downward in the document, so the second row starts at the first row's bottom
        // edge plus the gap.
        EXPECT_EQ(update.origin.y, reg.maxY() + 18);
        // The taller card of a row is exactly what its content needs: 22 inside on
        // both ends of its stack.
        EXPECT_EQ(reg.size.height, std::max(app.registrationCard()->heightForWidth(w.card),
                                            app.hostCard()->heightForWidth(w.card)));
        // Wrapping labels get the height their lines need at their width; none spills
        // out of its card.
        for (ns::View* label : {static_cast<ns::View*>(app.statusDetail()), static_cast<ns::View*>(app.exitDetail())}) {
            // The label is asked again with the width it really got. A height computed for some
            // other width would clip the last line or leave a blank one.
            EXPECT_EQ(label->frame().size.height, label->heightForWidth(label->frame().size.width));
            const ns::Rect r = inDocument(app, *label);
            EXPECT_GE(r.origin.y, reg.origin.y + 22);
            EXPECT_LE(r.maxY(), reg.maxY() - 22);
            // 22 points are kept free on the left and right as well: a 423-point card leaves its
            // labels 423 − 44 = 379.
            EXPECT_EQ(r.size.width, w.card - 44);
        }
        EXPECT_GE(app.statusDetail()->frame().size.height, 42);
        // Narrower cards wrap the host card's CJK lines more.
        EXPECT_LE(host.size.height, previousHostHeight);
        previousHostHeight = host.size.height;
        // The document is at least as high as the scroll view and holds the whole stack.
        EXPECT_GE(app.documentView()->frame().size.height, 850);
        // The stack is measured at the width left between its 30-point side margins, then 30
        // points above and 30 below are added. A stack shorter than 790 points therefore still
        // gives a document 850 high.
        EXPECT_EQ(app.documentView()->frame().size.height,
                  std::max(850.0, app.mainStack()->heightForWidth(w.width - 60) + 60));
    }
}

TEST(QXAppShell, MainMenuKeysReachTheirActionsAndQuitAsksTheDelegate) {
    AppFixture f;
    AppDelegate& app = f.launch();
    // The application's menu hangs below the first item of the menu bar; the bar's item itself
    // carries no actions to test.
    ns::Menu* menu = app.mainMenu()->itemAtIndex(0)->submenu();
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->title(), "Quilo调色");
    std::vector<std::pair<std::string, std::string>> items;
    // Title and key are compared as pairs and in order, so a moved item fails as well as a renamed
    // one. An empty key means the item has no shortcut.
    for (const auto& item : menu->items()) items.emplace_back(item->title(), item->keyEquivalent());
    EXPECT_EQ(items, (std::vector<std::pair<std::string, std::string>>{{"关于Quilo调色", ""}, {"查看功能介绍", "i"},
                                                                       {"重新检查插件", "r"}, {"检查公测更新", "u"},
                                                                       {"访问发布地址", ""}, {"关闭窗口", "w"},
                                                                       {"退出Quilo调色", "q"}}));
    ns::Window& window = *app.window();
    auto& application = ns::Application::shared();

    // ⌘W closes the window; the application keeps running; ⌘I (with no window
    // open, through the application) brings it back.
    EXPECT_TRUE(application.sendEvent(commandKey("w", window.windowNumber())));
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(f.terminations, 0);
    EXPECT_TRUE(application.sendEvent(commandKey("i", 0)));
    EXPECT_TRUE(window.isVisible());

    // ⌘R starts a new registration check; ⌘U a new update check.
    ASSERT_EQ(app.registrationState(), QXPluginRegistration::Registered);
    EXPECT_TRUE(application.sendEvent(commandKey("r", window.windowNumber())));
    // Read before the run loop is stepped again, while the check is still under way; once it has
    // finished, the button has its usual title back.
    EXPECT_EQ(app.retryButton()->title(), "检查中…");
    EXPECT_FALSE(app.retryButton()->isEnabled());
    // Launching has already made a check of its own, so the test compares with the count so far
    // instead of a fixed number.
    const int checks = f.server->checks;
    EXPECT_TRUE(application.sendEvent(commandKey("u", window.windowNumber())));
    f.settle();
    EXPECT_EQ(f.server->checks, checks + 1);

    // ⌘Q with a delegate that refuses: nothing ends.
    struct Refusing : ns::ApplicationDelegate {
        int asked = 0;
        // The comma expression counts the question first and then answers false, which refuses to
        // quit.
        bool applicationShouldTerminate(ns::Application&) override { return ++asked, false; }
    } refusing;
    // The shared application outlives this local object, so the delegate must be set back to the
    // app before the test returns, as happens below.
    application.setDelegate(&refusing);
    EXPECT_TRUE(application.sendEvent(commandKey("q", window.windowNumber())));
    EXPECT_EQ(refusing.asked, 1);
    EXPECT_EQ(f.terminations, 0);
    EXPECT_FALSE(app.terminating());
    EXPECT_TRUE(app.statusItem());

    // With the application's own delegate ⌘Q ends it: the menu-bar item goes, the
    // updater's late states are ignored.
    application.setDelegate(&app);
    EXPECT_TRUE(application.sendEvent(commandKey("q", window.windowNumber())));
    // The fixture counts the termination and the process lives on, which is what lets the state
    // after quitting be examined here.
    EXPECT_EQ(f.terminations, 1);
    EXPECT_TRUE(app.terminating());
    EXPECT_FALSE(app.statusItem());
    EXPECT_TRUE(ns::StatusBar::systemStatusBar().items().empty());
    // Before quitting, an "available" state would put its message into this title, as the update
    // card's test shows. An unchanged title thus proves that the state was dropped.
    const std::string title = app.updateTitle()->stringValue();
    app.updateChanged({{"phase", "available"}, {"message", "发现公测版 0.9（9）"}, {"version", "0.9"}});
    EXPECT_EQ(app.updateTitle()->stringValue(), title);
}

TEST(QXAppShell, TheMenuBarItemKeepsItsMenuWhenTheWindowClosesAndQuitsFromIt) {
    AppFixture f;
    AppDelegate& app = f.launch();
    // The pointer is kept to show further down that closing the window leaves this very item in
    // place, not a new one made in its stead.
    ns::StatusItem* item = app.statusItem();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->length(), ns::VariableStatusItemLength);
    ASSERT_TRUE(item->button()->image());
    EXPECT_EQ(item->button()->image()->symbolName(), "slider.horizontal.3");
    EXPECT_EQ(item->button()->image()->accessibilityDescription(), "Quilo调色后台诊断");
    EXPECT_EQ(item->button()->toolTip(), "Quilo调色 · 后台运行");
    ns::Menu* menu = item->menu();
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->title(), "Quilo调色");
    std::vector<std::string> titles;
    for (const auto& entry : menu->items()) {
        // Separators have no title worth comparing, so a dash marks their place and the order of
        // the whole menu is still checked.
        titles.push_back(entry->isSeparatorItem() ? "-" : entry->title());
        EXPECT_TRUE(entry->keyEquivalent().empty()) << entry->title();
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"打开Quilo调色", "发送诊断摘要", "-", "退出Quilo调色"}));

    app.closeWindow();
    EXPECT_FALSE(app.window()->isVisible());
    EXPECT_EQ(app.statusItem(), item);
    // The argument says that no window is visible, as when the user opens the application again
    // after closing its window.
    EXPECT_TRUE(app.applicationShouldHandleReopen(false));
    EXPECT_TRUE(app.window()->isVisible());
    // Closed once more, so that the window seen after choosing the menu's first item can come from
    // that item alone.
    app.closeWindow();

    ns::testing::ScriptedMenuPresenter presenter;
    // The scripted presenter picks the item named by chooseTitle, so each choice has to be set
    // before its pop-up. It is a local object and is taken out again before the test ends.
    ns::Menu::setPresenter(&presenter);
    presenter.chooseTitle("打开Quilo调色");
    EXPECT_TRUE(menu->popUpMenuPositioningItem(nullptr, {}, nullptr));
    EXPECT_TRUE(app.window()->isVisible());
    presenter.chooseTitle("发送诊断摘要");
    EXPECT_TRUE(menu->popUpMenuPositioningItem(nullptr, {}, nullptr));
    // Checked straight after the choice: the text speaks of queueing, and the delivery that brings
    // a time comes later.
    EXPECT_EQ(app.diagnosticDetail()->stringValue(), "已加入后台发送队列，送达后会显示时间。");
    presenter.chooseTitle("退出Quilo调色");
    EXPECT_TRUE(menu->popUpMenuPositioningItem(nullptr, {}, nullptr));
    ns::Menu::setPresenter(nullptr);
    EXPECT_EQ(f.terminations, 1);
    EXPECT_TRUE(app.terminating());
}

// Drives the real updater through download, validation, a running host, the installer and a new
// check, and takes a picture of the card at each state. The pictures are compared at the end,
// since the short-lived states are gone once the run loop has settled.
TEST(QXAppShell, TheUpdateCardShowsEveryStateOfTheUpdaterAgainstALocalPackage) {
    AppFixture f;
    f.servePackage();
    AppDelegate& app = f.launch();
    // The launch check found the build; the offer brings the window forward.
    ASSERT_EQ(app.updater()->phase(), "available");
    // Title and detail both show the updater's message while a build is on offer.
    EXPECT_EQ(app.updateTitle()->stringValue(), "发现公测版 0.9（9）");
    EXPECT_EQ(app.updateDetail()->stringValue(), "发现公测版 0.9（9）");
    EXPECT_TRUE(app.updateInstallButton()->isEnabled());
    EXPECT_EQ(app.updateInstallButton()->title(), "下载更新");
    EXPECT_TRUE(app.updateCheckButton()->isEnabled());
    EXPECT_TRUE(app.updateCancelButton()->isHidden());
    EXPECT_EQ(app.updateProgress()->doubleValue(), 0);

    // Every state the card passes through, as it is shown.
    struct Seen {
        std::string phase, title, install;
        bool installEnabled, checkEnabled, cancelVisible, indeterminate, timer;
        double progress;
    };
    std::vector<Seen> seen;
    // This takes the place of the updater's callback, so it must pass the state on to the card
    // itself. It does so before recording; the other way round each entry would show the card of
    // the previous state.
    app.updater()->changed = [&](const ns::Dictionary& state) {
        app.updateChanged(state);
        // The values are matched to the fields of Seen by position. Most are plain booleans, so a
        // swapped pair would compile and be compared under the wrong name.
        seen.push_back({state.at("phase").string(), app.updateTitle()->stringValue(), app.updateInstallButton()->title(),
                        app.updateInstallButton()->isEnabled(), app.updateCheckButton()->isEnabled(),
                        !app.updateCancelButton()->isHidden(), app.updateProgress()->isIndeterminate(),
                        app.updateProgressTimerRunning(), app.updateProgress()->doubleValue()});
    };
    // One click leads through three states: downloading, validating and ready.
    ns::testing::click(*app.updateInstallButton(), {62, 21});
    f.settle();
    ASSERT_EQ(app.updater()->phase(), "ready");
    // With a host reported as running, installing stops at host_wait and only asks the user to
    // quit it. Clearing the flag lets the same call go on to the installer.
    f.hostRunning->store(true);
    app.installUpdate();
    EXPECT_EQ(app.updateDetail()->stringValue(), "请先保存并正常退出 FCP / Motion，再点击安装更新。不会强制退出宿主。");
    f.hostRunning->store(false);
    app.installUpdate();
    app.checkUpdate();
    f.settle();
    // Three states from the click, one from each of the two install calls and two from the check
    // make 7. It is an assertion that ends the test, because the loop below indexes the expected
    // rows by the number seen.
    ASSERT_EQ(seen.size(), 7u);
    // The columns follow the fields of Seen. Cancel and the timer appear only while downloading,
    // the moving bar while validating or checking, and a full bar stays from ready until the next
    // check.
    const Seen expected[] = {
        {"downloading", "公测更新", "安装更新", false, false, true, false, true, 0},
        {"validating", "公测更新", "安装更新", false, false, false, true, false, 0},
        {"ready", "公测更新", "安装更新", true, true, false, false, false, 1},
        {"host_wait", "公测更新", "安装更新", true, true, false, false, false, 1},
        {"installer", "公测更新", "安装更新", true, true, false, false, false, 1},
        {"checking", "公测更新", "安装更新", false, false, false, true, false, 0},
        {"available", "发现公测版 0.9（9）", "下载更新", true, true, false, false, false, 0},
    };
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(expected[i].phase);
        EXPECT_EQ(seen[i].phase, expected[i].phase);
        EXPECT_EQ(seen[i].title, expected[i].title);
        EXPECT_EQ(seen[i].install, expected[i].install);
        EXPECT_EQ(seen[i].installEnabled, expected[i].installEnabled);
        EXPECT_EQ(seen[i].checkEnabled, expected[i].checkEnabled);
        EXPECT_EQ(seen[i].cancelVisible, expected[i].cancelVisible);
        EXPECT_EQ(seen[i].indeterminate, expected[i].indeterminate);
        EXPECT_EQ(seen[i].timer, expected[i].timer);
        EXPECT_EQ(seen[i].progress, expected[i].progress);
    }
    // Handing the package to the installer left its build number behind, and the check that
    // followed did not remove it. The next launch compares it with its own build.
    EXPECT_EQ(ns::UserDefaults("com.quilo.color").integerForKey(kPendingUpdateBuildKey), 9);
}

TEST(QXAppShell, RegistrationCardHostButtonsAndTheFinishedInstallationAtLaunch) {
    AppFixture f;
    // An installation of build 8 was handed over before; this launch is build 8.
    ns::UserDefaults("com.quilo.color").setInteger(8, kPendingUpdateBuildKey);
    AppDelegate& app = f.launch();
    // The running build equals the recorded one, so the installation counts as finished and the
    // key is removed; reading a missing key gives an empty value.
    EXPECT_EQ(ns::UserDefaults("com.quilo.color").objectForKey(kPendingUpdateBuildKey), ns::Value());

    ASSERT_EQ(app.registrationState(), QXPluginRegistration::Registered);
    EXPECT_EQ(app.statusTitle()->stringValue(), "✓ 插件注册成功");
    EXPECT_EQ(app.registrationCard()->tint().rgba(), (ns::RGBA{0.26, 0.86, 0.53, 1}));
    EXPECT_EQ(app.retryButton()->title(), "重新检查");
    EXPECT_TRUE(app.confirmationButton()->isEnabled());
    EXPECT_FALSE(app.progress()->isIndeterminate());
    EXPECT_EQ(app.progress()->doubleValue(), 100);
    const auto log = ns::AccessibilityNotificationLog();
    // Counts the matches instead of looking for one, so an announcement repeated to a screen
    // reader would fail too.
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [&](const ns::AccessibilityNotification& n) {
                                return n.element == app.window() && n.name == "AXAnnouncementRequested:✓ 插件注册成功";
                            }),
              1);

    // No host installed: the alert names Final Cut Pro.
    ns::testing::ScriptedAlertPresenter alerts;
    // Records the alerts instead of showing them, so nothing waits for a user. Like the menu
    // presenter, it is local and has to be removed before it goes out of scope.
    ns::Alert::setPresenter(&alerts);
    ns::testing::click(*app.openFinalCutButton(), {40, 21});
    // The deadline is the present moment: work that is already due runs, without waiting for more.
    ns::RunLoop::main().runUntil(ns::uptime());
    ASSERT_EQ(alerts.alerts().size(), 1u);
    EXPECT_EQ(alerts.alerts()[0].messageText, "未找到 Final Cut Pro");
    EXPECT_EQ(alerts.alerts()[0].informativeText, "请先安装宿主应用，再从效果或滤镜中使用Quilo调色。");
    EXPECT_EQ(alerts.alerts()[0].buttonTitles, std::vector<std::string>{"好"});
    EXPECT_TRUE(alerts.alerts()[0].sheet);
    ns::Alert::setPresenter(nullptr);

    // The link opens the release address.
    app.openWebsite();
    // The fixture collects the addresses instead of opening a browser, and comparing the whole
    // list also rules out a second opening.
    EXPECT_EQ(f.opened, std::vector<std::string>{kQXReleaseAddress});

    // Confirming hides the window and records the user's word.
    ns::testing::click(*app.confirmationButton(), {40, 21});
    EXPECT_FALSE(app.window()->isVisible());
    // Reads the record back from its file, so the check covers what a later launch would find and
    // not just the state in memory.
    const auto record = ns::jsonToValue(*ns::readTextFile(app.registration().recordPath(), nullptr), nullptr);
    EXPECT_EQ((*record)["hostVerification"], ns::Value("user-confirmed"));
}

TEST(QXAppShell, DiagnosticsSwitchedOffDisableTheSummary) {
    AppFixture f;
    AppDelegate& app = f.launch();
    // Diagnostics are on after a first launch, so this click turns them off and the same click
    // further down turns them on again.
    ns::testing::click(*app.diagnosticToggle(), {8, 8});
    EXPECT_EQ(app.diagnosticToggle()->state(), ns::ControlStateValueOff);
    EXPECT_FALSE(app.sendSummaryButton()->isEnabled());
    EXPECT_EQ(app.diagnosticDetail()->stringValue(), "诊断已关闭。不会继续上传，待发送摘要已清除。");
    // The toggle also rewrites this text on the registration card, so the two cards must change
    // together in both directions.
    EXPECT_EQ(app.exitDetail()->stringValue(), "诊断已关闭。应用保持运行，可从菜单栏退出。");
    ns::testing::click(*app.diagnosticToggle(), {8, 8});
    EXPECT_TRUE(app.sendSummaryButton()->isEnabled());
    EXPECT_EQ(app.exitDetail()->stringValue(), "后台诊断已开启。关闭窗口后继续运行，可从菜单栏重新打开或退出。");
}

}  // namespace

}  // namespace qx_app_delegate_test
