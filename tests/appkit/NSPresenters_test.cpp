// SPDX-License-Identifier: Apache-2.0
// What the platform shows modally, behind presenters: alerts and file panels answered in order with
// their texts recorded, sheet completions that wait for the run loop, the colour
// sampler holding its handler, the workspace opener (xdg-open started without a
// shell) and accessibility options, and the status item model.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QXTestSupport.h"
#include "appkit/NSAlert.h"
#include "appkit/NSColorSampler.h"
#include "appkit/NSSavePanel.h"
#include "appkit/NSStatusItem.h"
#include "appkit/NSWindow.h"
#include "appkit/NSWorkspace.h"
#include "appkit/testing/NSScriptedPresenters.h"
#include "foundation/NSRunLoop.h"

namespace {

namespace t = ns::testing;
namespace fs = std::filesystem;

// The deadline is the current uptime, so the loop is given no time to wait: it gets one chance to
// deliver completions that are already queued.
void stepRunLoop() { ns::RunLoop::main().runUntil(ns::uptime()); }

TEST(NSAlert, PresentersAnswerInOrderRecordTextsAndSheetsCompleteOnlyWhenTheRunLoopSteps) {
    // The default presenter answers the first button; an alert without buttons gets "好".
    ns::Alert::clearRecordedAlerts();
    ns::Alert error;
    error.setMessageText("Quilo调色");
    error.setInformativeText("操作未完成");
    EXPECT_EQ(error.runModal(), ns::AlertFirstButtonReturn);
    // ASSERT rather than EXPECT, because the next lines index the list and would read past its end
    // if nothing had been recorded.
    ASSERT_EQ(ns::Alert::recordedAlerts().size(), 1u);
    EXPECT_EQ(ns::Alert::recordedAlerts()[0].buttonTitles, std::vector<std::string>{"好"});
    EXPECT_EQ(ns::Alert::recordedAlerts()[0].informativeText, "操作未完成");

    // Constructing the presenter is enough to put it in charge; there is no install call. Alerts
    // run above this line went to the default presenter, so the order of the two halves matters.
    t::ScriptedAlertPresenter presenter;
    ns::Alert confirm;
    confirm.setMessageText("删除模块");
    confirm.addButtonWithTitle("删除");
    confirm.addButtonWithTitle("取消");
    // The index counts from zero, so 1 presses "取消". The three answers queue up and each runModal
    // below takes one: second button, first button, then the unknown title falling back to the
    // first.
    presenter.pressButton(1);
    presenter.pressButtonTitled("删除");
    presenter.pressButtonTitled("不存在");  // not a button: the default answers
    EXPECT_EQ(confirm.runModal(), ns::AlertSecondButtonReturn);
    EXPECT_EQ(confirm.runModal(), ns::AlertFirstButtonReturn);
    EXPECT_EQ(confirm.runModal(), ns::AlertFirstButtonReturn);
    EXPECT_EQ(confirm.runModal(), ns::AlertFirstButtonReturn);  // queue empty

    // A sheet on the main window: decided now, completed on a later run-loop step.
    ns::Window window({0, 0, 920, 850}, ns::WindowStyleMaskTitled);
    ns::Alert sheet;
    sheet.setMessageText("未找到 Final Cut Pro");
    sheet.setInformativeText("请先安装宿主应用，再从效果或滤镜中使用Quilo调色。");
    sheet.addButtonWithTitle("好");
    std::vector<ns::ModalResponse> completed;
    // The handler holds a reference to the local vector and runs only after this call has
    // returned, so the vector has to outlive the run-loop step.
    sheet.beginSheetModalForWindow(&window, [&](ns::ModalResponse r) { completed.push_back(r); });
    EXPECT_TRUE(completed.empty());
    stepRunLoop();
    EXPECT_EQ(completed, std::vector<ns::ModalResponse>{ns::AlertFirstButtonReturn});

    // Four runModal calls and one sheet make five records, with the sheet at index 4.
    ASSERT_EQ(presenter.alerts().size(), 5u);
    EXPECT_EQ(presenter.alerts()[0].buttonTitles, (std::vector<std::string>{"删除", "取消"}));
    EXPECT_FALSE(presenter.alerts()[0].sheet);
    EXPECT_EQ(presenter.alerts()[4].messageText, "未找到 Final Cut Pro");
    EXPECT_TRUE(presenter.alerts()[4].sheet);
    EXPECT_EQ(ns::Alert::recordedAlerts().size(), 1u);  // the default presenter was not asked
}

TEST(NSSavePanel, ScriptedAnswersAreHeldToWhatThePanelAllows) {
    const qxtest::TemporaryFolder temporary{"qx-presenters"};
    const fs::path dir = temporary.path();
    fs::create_directories(dir / "Film");
    // A directory that really exists: the file panel has to refuse this path and the folder panel
    // further down has to accept the same one.
    const std::string folder = (dir / "Film").string();
    t::ScriptedPanelPresenter presenter;

    ns::OpenPanel files;
    files.setAllowedContentTypes({"cube"});
    files.setAllowsMultipleSelection(true);
    files.setTitle("导入 LUT 文件");
    files.setMessage("选择要复制到Quilo调色 LUT 库的 .cube 文件。");
    // An answer of nullopt stands for pressing Cancel; response is what runModal must then return.
    struct Case {
        std::optional<std::vector<std::string>> answer;
        ns::ModalResponse response;
    };
    // The extension is compared without regard to case, so "Kodak 2383.CUBE" passes for "cube".
    // One bad item refuses the whole selection: "/a/b.cube" is fine in the first case but is lost
    // with "/a/notes.txt" in the second.
    const std::vector<Case> cases = {
        {std::vector<std::string>{"/a/Kodak 2383.CUBE", "/a/b.cube"}, ns::ModalResponseOK},
        {std::vector<std::string>{"/a/b.cube", "/a/notes.txt"}, ns::ModalResponseCancel},  // one of the wrong type
        {std::vector<std::string>{folder}, ns::ModalResponseCancel},                       // folders not allowed
        {std::vector<std::string>{"relative.cube"}, ns::ModalResponseCancel},
        {std::nullopt, ns::ModalResponseCancel},
    };
    // All five answers are queued before any panel runs, so the loop after this one also shows
    // that they are used in the order given.
    for (const Case& c : cases) {
        if (c.answer) presenter.choose(*c.answer);
        else presenter.cancel();
    }
    for (const Case& c : cases) {
        EXPECT_EQ(files.runModal(), c.response);
        // The same panel is reused, so this also checks that a refused run drops earlier results:
        // the first case leaves two URLs, the second must leave none.
        EXPECT_EQ(files.URLs().empty(), c.response != ns::ModalResponseOK);
    }
    EXPECT_EQ(files.runModal(), ns::ModalResponseCancel);  // queue empty

    // One folder only: a second item needs multiple selection.
    ns::OpenPanel folders;
    folders.setCanChooseFiles(false);
    folders.setCanChooseDirectories(true);
    presenter.choose({folder});
    // The same folder twice still counts as two items, and this panel never turned multiple
    // selection on.
    presenter.choose({folder, folder});
    EXPECT_EQ(folders.runModal(), ns::ModalResponseOK);
    EXPECT_EQ(folders.URL(), folder);
    EXPECT_EQ(folders.runModal(), ns::ModalResponseCancel);

    // A save panel adds the allowed extension to a bare name.
    ns::SavePanel save;
    save.setAllowedContentTypes({"json"});
    save.setNameFieldStringValue("Quilo调色预设.json");
    // The chosen path decides the result, not the name field set above. "预设" has no extension and
    // gains ".json"; "预设.JSON" already matches apart from case and is kept as typed.
    presenter.choose({"/exports/预设"});
    presenter.choose({"/exports/预设.JSON"});
    EXPECT_EQ(save.runModal(), ns::ModalResponseOK);
    EXPECT_EQ(save.URL(), "/exports/预设.json");
    EXPECT_EQ(save.runModal(), ns::ModalResponseOK);
    EXPECT_EQ(save.URL(), "/exports/预设.JSON");

    // Six runs of the file panel (0 to 5), two of the folder panel (6 and 7) and two of the save
    // panel (8 and 9). Refused runs and the one with an empty queue are recorded too.
    ASSERT_EQ(presenter.panels().size(), 10u);
    EXPECT_TRUE(presenter.panels()[0].openPanel);
    EXPECT_EQ(presenter.panels()[0].title, "导入 LUT 文件");
    EXPECT_EQ(presenter.panels()[0].allowedContentTypes, std::vector<std::string>{"cube"});
    EXPECT_TRUE(presenter.panels()[6].canChooseDirectories);
    EXPECT_EQ(presenter.panels()[8].nameFieldStringValue, "Quilo调色预设.json");
}

TEST(NSSavePanel, TheDefaultPresenterCancelsAndSheetsCompleteOnTheMainQueue) {
    // The record is static and shared by the whole process, so panels from earlier tests must go
    // before the count below can be exactly one.
    ns::SavePanel::clearRecordedPanels();
    ns::OpenPanel panel;
    panel.setAllowedContentTypes({"json"});
    std::vector<ns::ModalResponse> completed;
    // A null window is accepted as the sheet's parent, and the completion is still deferred.
    panel.beginSheetModalForWindow(nullptr, [&](ns::ModalResponse r) { completed.push_back(r); });
    EXPECT_TRUE(completed.empty());
    stepRunLoop();
    EXPECT_EQ(completed, std::vector<ns::ModalResponse>{ns::ModalResponseCancel});
    ASSERT_EQ(ns::SavePanel::recordedPanels().size(), 1u);
    EXPECT_EQ(ns::SavePanel::recordedPanels()[0].allowedContentTypes, std::vector<std::string>{"json"});
}

TEST(NSColorSampler, TheScriptedPresenterHoldsHandlersUntilATestDelivers) {
    std::vector<std::string> log;
    const auto handler = [&](const ns::Color& c) {
        // An empty colour tests false and is logged as "nil". Otherwise the red share is logged as
        // a whole percentage, cut off rather than rounded: 0.5 gives "50".
        log.push_back(c ? std::to_string(static_cast<int>(c.redComponent() * 100)) : "nil");
    };
    // Without a screen the default cancels, later, on the main queue.
    ns::ColorSampler().showSamplerWithSelectionHandler(handler);
    EXPECT_TRUE(log.empty());
    stepRunLoop();
    EXPECT_EQ(log, std::vector<std::string>{"nil"});

    log.clear();
    t::ScriptedColorSamplerPresenter presenter;
    // Each sampler is a temporary that is gone at the end of its statement, so the pending handler
    // cannot depend on the sampler object staying alive.
    ns::ColorSampler().showSamplerWithSelectionHandler(handler);
    ns::ColorSampler().showSamplerWithSelectionHandler(handler);
    // The default presenter answered on such a step; the scripted one must stay silent until
    // deliver is called.
    stepRunLoop();
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(presenter.pendingSamplers(), 2u);
    // Each deliver uses up one pending handler and calls it before returning, since the log is
    // checked without another run-loop step. The third call finds none left and returns false.
    EXPECT_TRUE(presenter.deliver(ns::Color::colorWithSRGBRed(0.5, 0.25, 0.125)));
    EXPECT_TRUE(presenter.deliver(ns::Color()));
    EXPECT_FALSE(presenter.deliver(ns::Color()));
    EXPECT_EQ(log, (std::vector<std::string>{"50", "nil"}));
}

TEST(NSWorkspace, OpenerRefusesUnsafeTargetsAndAccessibilityChangesPostOnce) {
    // The workspace is shared by the whole process, so the test takes back what it sets: the
    // registered application, the opener and the accessibility options.
    ns::Workspace& workspace = ns::Workspace::shared();
    std::vector<std::string> opened;
    workspace.setOpener([&](const std::string& target, qx::Error*) {
        opened.push_back(target);
        return true;
    });
    // In turn: something that reads as a command-line option, a relative path, another scheme, two
    // web addresses without a host, a path with a line break, and nothing at all.
    for (const char* bad : {"-e", "relative/folder", "javascript:alert(1)", "https://", "http://", "/tmp/a\nb", ""}) {
        qx::Error error;
        EXPECT_FALSE(workspace.openURL(bad, &error)) << bad;
        EXPECT_FALSE(error.localizedDescription.empty());
    }
    EXPECT_TRUE(workspace.openURL("https://example.com/quilo"));
    EXPECT_TRUE(workspace.openURL("http://x"));
    opened.pop_back();
    EXPECT_TRUE(workspace.openURL("/home/user/.local/share/Quilo调色/LUTs"));
    EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/quilo", "/home/user/.local/share/Quilo调色/LUTs"}));

    // No bundle registry: hosts are found only when registered.
    EXPECT_FALSE(workspace.URLForApplicationWithBundleIdentifier("com.apple.FinalCut"));
    workspace.registerApplication("com.apple.FinalCut", "/opt/host/host");
    std::vector<bool> results;
    workspace.openApplicationAtURL(*workspace.URLForApplicationWithBundleIdentifier("com.apple.FinalCut"),
                                   [&](const qx::Error* error) { results.push_back(error == nullptr); });
    EXPECT_TRUE(results.empty());
    stepRunLoop();
    EXPECT_EQ(results, std::vector<bool>{true});
    workspace.unregisterApplication("com.apple.FinalCut");
    // The opener refers to the local vector, so it must be removed before the vector goes out of
    // scope.
    workspace.setOpener(nullptr);

    int changes = 0;
    // Declared after the counter and so destroyed before it, which keeps the callback's reference
    // valid for the observer's lifetime.
    const ns::ScopedObserver observer(
        workspace.notificationCenter(),
        workspace.notificationCenter().addObserver(ns::WorkspaceAccessibilityDisplayOptionsDidChangeNotification,
                                                   nullptr, [&](const ns::Notification&) { ++changes; }));
    workspace.setAccessibilityDisplayOptions(ns::AccessibilityDisplayIncreaseContrast);
    workspace.setAccessibilityDisplayOptions(ns::AccessibilityDisplayIncreaseContrast);
    EXPECT_TRUE(workspace.accessibilityDisplayShouldIncreaseContrast());
    EXPECT_FALSE(workspace.accessibilityDisplayShouldReduceMotion());
    workspace.setAccessibilityDisplayOptions(0);
    // Turning contrast on counts once, repeating the same value not at all, and clearing it once
    // more.
    EXPECT_EQ(changes, 2);
}

// Sets PATH for the length of a test.
struct PathOverride {
    std::string saved;
    // The value is copied because setenv may invalidate the pointer from getenv. An unset PATH
    // gives a null pointer, which std::string must not be built from, hence the empty fallback.
    explicit PathOverride(const std::string& path) : saved(std::getenv("PATH") ? std::getenv("PATH") : "") {
        setenv("PATH", path.c_str(), 1);
    }
    ~PathOverride() { setenv("PATH", saved.c_str(), 1); }
};

TEST(NSWorkspace, TheDefaultOpenerStartsXdgOpenWithOneArgumentAndNoShell) {
    const qxtest::TemporaryFolder temporary{"qx-presenters"};
    const fs::path dir = temporary.path();
    const fs::path fifo = dir / "arguments";
    // A pipe instead of a plain file spares the test any polling: a plain file could be read
    // before the child had written to it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A stand-in xdg-open that reports its arguments through the pipe.
    const fs::path script = dir / "xdg-open";
    {
        // The inner block closes the stream before the script is started. Until then the text may
        // be unflushed, and Linux refuses to execute a file that is open for writing.
        std::ofstream out(script);
        out << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" << fifo.string() << "'\n";
    }
    fs::permissions(script, fs::perms::owner_all);
    // A space, a semicolon, a command substitution and both kinds of quote: a shell would split
    // this or run the touch, while a direct start passes it on as one argument.
    const std::string target = (dir / "a b;$(touch pwned)'\"").string();
    {
        const PathOverride path(dir.string());
        qx::Error error;
        ASSERT_TRUE(ns::OpenWithXDGOpen(target, &error)) << error.localizedDescription;
    }
    // Reading blocks until the child has written and closed the pipe.
    std::string received;
    {
        std::ifstream in(fifo);
        received.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The script prints its argument count and then the first argument, so "1" proves that the
    // target was not split.
    EXPECT_EQ(received, "1\n" + target + "\n");
    // A relative touch would write to the child's working directory, so both likely places are
    // checked.
    EXPECT_FALSE(fs::exists(dir / "pwned"));
    EXPECT_FALSE(fs::exists("pwned"));

    // Without xdg-open on the path the opener fails with an error.
    const PathOverride empty(dir.string() + "/missing");
    qx::Error error;
    EXPECT_FALSE(ns::OpenWithXDGOpen("/tmp", &error));
    // The system error sits in the underlying error, which must exist before its code is read. The
    // folder on PATH was never created, so the lookup ends in ENOENT.
    ASSERT_TRUE(error.underlying);
    EXPECT_EQ(error.underlying->code, ENOENT);
}

TEST(NSStatusItem, IsAModelWithAButtonAndAMenu) {
    ns::StatusBar& bar = ns::StatusBar::systemStatusBar();
    // The status bar is shared, so counts are compared with the starting size rather than with
    // zero.
    const std::size_t before = bar.items().size();
    ns::StatusItem* item = bar.statusItemWithLength(ns::VariableStatusItemLength);
    item->button()->setToolTip("Quilo调色 · 后台运行");
    auto menu = std::make_shared<ns::Menu>("Quilo调色");
    int quits = 0;
    menu->addItemWithTitle("打开Quilo调色");
    menu->addItem(ns::MenuItem::separatorItem());
    menu->addItemWithTitle("退出Quilo调色", [&](ns::MenuItem&) { ++quits; });
    item->setMenu(menu);
    EXPECT_EQ(bar.items().size(), before + 1);
    EXPECT_EQ(item->length(), ns::VariableStatusItemLength);
    // Separators take up an index: 0 opens, 1 is the separator, 2 quits.
    EXPECT_TRUE(item->menu()->performActionForItemAtIndex(2));
    EXPECT_EQ(quits, 1);
    // The bar hands out a plain pointer and the test never deletes it; after this call the item is
    // not touched again.
    bar.removeStatusItem(item);
    EXPECT_EQ(bar.items().size(), before);
}

}  // namespace
