// SPDX-License-Identifier: Apache-2.0
// The browser's content as event scripts: the folder sidebar and its stored choice,
// search, applying LUTs (the newest click wins, a double click closes), clearing,
// reloading with a cancel, and importing through the open panel, hostile `.cube`
// files refused with the library's own messages.
#include "workspace/QXLUTBrowser.h"

#include <gtest/gtest.h>

#include <deque>

#include "appkit/NSAlert.h"
#include "appkit/NSButton.h"
#include "appkit/NSPopover.h"
#include "appkit/NSSavePanel.h"
#include "appkit/NSScrollView.h"
#include "appkit/NSSearchField.h"
#include "appkit/NSTextField.h"
#include "appkit/NSWorkspace.h"
#include "appkit/testing/NSEventBuilders.h"
#include "appkit/testing/NSScriptedPresenters.h"
#include "foundation/NSProgress.h"
#include "foundation/NSUserDefaults.h"
#include "WorkspaceTestSupport.h"

namespace {

namespace t = ns::testing;
using qxtest::drainMain;
using qxtest::runMainUntil;

// Keeps the order of the entries, so the comparisons below check the sorting as well as the
// membership.
std::vector<std::string> relativePaths(const std::vector<QXLUTLibraryEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.relativePath);
    return out;
}

// Clicks a view through the window, as the user does.
void clickCentre(ns::View& view, std::int64_t clicks = 1) {
    // The point is half the bounds' size, in the view's own coordinates, which is the middle only
    // while the bounds start at zero. The click count passes straight through, so 2 makes a double
    // click.
    t::click(view, {view.bounds().size.width / 2, view.bounds().size.height / 2}, clicks);
}

// Holds one library, one window and at most one browser for each test. A test adds its files
// first, then calls show(), and reaches the controls through the returned reference or through
// m_browser.
class QXLUTBrowserContentTest : public ::testing::Test {
protected:
    // Closes before draining, so that blocks still queued on the main queue run while the window,
    // the library and m_closes exist.
    void TearDown() override {
        if (m_browser) m_browser->close();
        drainMain();
    }
    // Rescans first, so files added before the call are in the library when the browser is
    // created. It returns only after the browser's library task has ended or the wait has given
    // up. The reference stays good as long as m_browser holds that browser.
    QXLUTBrowser& show(QXLUTBrowser::Selection selection = nullptr, std::string selected = {}) {
        m_fixture.rescan();
        m_browser = QXLUTBrowser::create(m_fixture.library, std::nullopt, std::move(selected), {}, std::move(selection));
        // Counts closings instead of noting one, so a test can tell a single close from none or
        // from a repeated one.
        m_browser->showInRemoteParent(m_window.contentView(), [this] { ++m_closes; });
        // EXPECT rather than ASSERT, because GoogleTest's fatal assertions work only in functions
        // that return void.
        EXPECT_TRUE(runMainUntil([&] { return !m_browser->libraryTaskRunning(); }));
        return *m_browser;
    }
    // Finds a button by its folder key, not by its title. The sidebar has buttons only for rows
    // near the visible part, so a folder scrolled far away gives null, and callers here
    // dereference the result unchecked.
    QXBrowserFolderButton* folderButton(const std::string& key) {
        for (const auto& b : m_browser->folderButtons()) {
            if (b->identifier() == key) return b.get();
        }
        return nullptr;
    }
    std::vector<std::string> folderTitles() {
        std::vector<std::string> out;
        for (const auto& b : m_browser->folderButtons()) out.push_back(b->title());
        return out;
    }

    // Members are destroyed in reverse order: the browser reference goes first, then the window,
    // then the library fixture. Keep m_browser declared after both.
    qxtest::LibraryFixture m_fixture;
    ns::Window m_window{{0, 0, 900, 620}, ns::WindowStyleMaskBorderless};
    std::shared_ptr<QXLUTBrowser> m_browser;
    int m_closes = 0;
};

// Five files in nested folders, one at the root, with two traps: "Films" begins with the same
// letters as "Film", and "KODAK" occurs only as a folder name.
TEST_F(QXLUTBrowserContentTest, FoldersSidebarAndSearch) {
    m_fixture.add("Film/Kodak/Kodak 2383.cube");
    m_fixture.add("Film/Fuji 3513.cube");
    m_fixture.add("Films/Other.cube");
    m_fixture.add("Grade/KODAK/look.cube");
    m_fixture.add("Neutral.cube");
    QXLUTBrowser& browser = show();
    EXPECT_EQ(browser.folder(), "*");
    // Three fixed keys lead: recently used, everything, and the empty key for files at the root.
    // After them only top-level folders get a row, so "Film/Kodak" has none of its own.
    EXPECT_EQ(browser.folderPaths(), (std::vector<std::string>{"@recent", "*", "", "Film", "Films", "Grade"}));
    EXPECT_EQ(folderTitles(), (std::vector<std::string>{"最近使用", "全部 LUT", "未分类", "▸ Film", "▸ Films", "▸ Grade"}));
    // The empty key stands for the library root itself, hence the root path as its tooltip.
    EXPECT_EQ(folderButton("")->toolTip(), m_fixture.root());
    EXPECT_EQ(folderButton("Film")->accessibilityLabel(), "LUT 文件夹：▸ Film");
    EXPECT_TRUE(folderButton("*")->chosen());
    EXPECT_EQ(browser.countLabel()->stringValue(), "5 个 LUT");

    clickCentre(*folderButton("Film"));
    EXPECT_EQ(browser.folder(), "Film");
    EXPECT_TRUE(folderButton("Film")->chosen());
    EXPECT_FALSE(folderButton("*")->chosen());
    // A folder includes its subfolders, so the Kodak file two levels down is listed.
    // "Films/Other.cube" is not, which shows that the match ends at a whole folder name.
    EXPECT_EQ(relativePaths(browser.visibleEntries()),
              (std::vector<std::string>{"Film/Fuji 3513.cube", "Film/Kodak/Kodak 2383.cube"}));
    // The key is built from the setting's name and the library root, so libraries at different
    // places remember their folders separately.
    EXPECT_EQ(ns::UserDefaults::standard().stringForKey(
                  QXLUTBrowserDefaultsKey(QXLUTBrowserSelectedFolderKey, m_fixture.root())),
              std::optional<std::string>("Film"));
    // The root row does not take in subfolders as "Film" does; otherwise all five files would show
    // here.
    clickCentre(*folderButton(""));
    EXPECT_EQ(relativePaths(browser.visibleEntries()), (std::vector<std::string>{"Neutral.cube"}));

    // Search across every folder: the name or the relative path, any case.
    clickCentre(*folderButton("*"));
    ns::SearchField& search = *browser.search();
    // The click comes before the typing to give the field the focus, as a user would.
    t::click(search, {5, 5});
    t::typeText(search, " kodak ");
    // The spaces around the typed word do not count. The first file matches by its name, the
    // second only through its folder, as its own name is "look".
    EXPECT_EQ(relativePaths(browser.visibleEntries()),
              (std::vector<std::string>{"Film/Kodak/Kodak 2383.cube", "Grade/KODAK/look.cube"}));
    EXPECT_EQ(browser.countLabel()->stringValue(), "2 个 LUT");
    // No path contains "zzz", so the list is empty whether the text is added to the earlier search
    // or replaces it.
    t::typeText(search, "zzz");
    EXPECT_TRUE(browser.visibleEntries().empty());
    EXPECT_FALSE(browser.emptyLabel()->isHidden());
    EXPECT_EQ(browser.emptyLabel()->stringValue(), "此文件夹还没有 LUT。\n点“导入文件”或“导入文件夹”添加 .cube 文件。");
    search.cancelSearch();
    EXPECT_EQ(browser.visibleEntries().size(), 5u);
    EXPECT_TRUE(browser.emptyLabel()->isHidden());

    // A new browser on the same library opens on the stored folder.
    browser.close();
    clickCentre(*folderButton("Film"));  // a closed browser ignores clicks
    auto again = QXLUTBrowser::create(m_fixture.library, std::nullopt, {}, {}, nullptr);
    // The last choice made while the browser was open was "*". Had the click after close() been
    // handled, "Film" would be stored and would come back here.
    EXPECT_EQ(again->folder(), "*");
    // TearDown closes only m_browser, so this second browser has to be closed by the test.
    again->close();
}

// Calls the filter and sort functions directly on hand-made entries, with no window, files or
// stored settings involved.
TEST(QXLUTBrowserContentRules, FolderSearchAndOrder) {
    // The name is the last path part without its extension: "Film/Kodak/c.cube" gives "c.cube",
    // then "c". Without a slash rfind returns npos, and npos + 1 wraps to 0, so "a10.cube" is
    // taken whole and gives "a10".
    const auto entry = [](std::string relativePath, std::string folder) {
        QXLUTLibraryEntry e;
        e.path = "/lib/" + relativePath;
        e.relativePath = relativePath;
        e.relativeFolder = std::move(folder);
        e.name = relativePath.substr(relativePath.rfind('/') + 1);
        e.name = e.name.substr(0, e.name.rfind('.'));
        return e;
    };
    // "a10" stands before "a9" on purpose: a function that merely kept the input order would fail
    // the sorting checks below.
    const std::vector<QXLUTLibraryEntry> all{entry("a10.cube", ""), entry("a9.cube", ""),
                                             entry("Film/b.cube", "Film"), entry("Film/Kodak/c.cube", "Film/Kodak"),
                                             entry("Films/d.cube", "Films"), entry("Ärger/É.cube", "Ärger")};
    EXPECT_EQ(relativePaths(QXLUTBrowserGridEntries(all, "Film", "", {})),
              (std::vector<std::string>{"Film/b.cube", "Film/Kodak/c.cube"}));
    // Finder order (digits by value), recently used first in recent order.
    EXPECT_EQ(relativePaths(QXLUTBrowserGridEntries(all, "", "", {"/lib/a10.cube"})),
              (std::vector<std::string>{"a10.cube", "a9.cube"}));
    // With no history the numbers decide, 9 before 10. A plain character comparison would put
    // "a10" first, since '1' sorts before '9'.
    EXPECT_EQ(relativePaths(QXLUTBrowserGridEntries(all, "", "", {})), (std::vector<std::string>{"a9.cube", "a10.cube"}));
    // History outranks the folder order: "Films/d.cube" is the more recent of the two, so it leads
    // although "a9.cube" lies at the root.
    EXPECT_EQ(relativePaths(QXLUTBrowserGridEntries(all, "*", "", {"/lib/Films/d.cube", "/lib/a9.cube"})).front(),
              "Films/d.cube");
    // "@recent" keeps the library's order.
    EXPECT_EQ(relativePaths(QXLUTBrowserGridEntries({all[1], all[0]}, "@recent", "", {})),
              (std::vector<std::string>{"a9.cube", "a10.cube"}));
    // Case folding beyond ASCII.
    EXPECT_EQ(relativePaths(QXLUTBrowserGridEntries(all, "*", "äRGER", {})), (std::vector<std::string>{"Ärger/É.cube"}));
    EXPECT_EQ(relativePaths(QXLUTBrowserGridEntries(all, "*", "é", {})), (std::vector<std::string>{"Ärger/É.cube"}));
    // "Film/Kodak" folds into "Film", and the empty folder in the input does not add a second row
    // beside the fixed one.
    EXPECT_EQ(QXLUTBrowserFolderKeys({"", "Film", "Film/Kodak", "Films"}),
              (std::vector<std::string>{"@recent", "*", "", "Film", "Films"}));
}

// A selection block the test answers by hand, in any order.
struct ScriptedSelection {
    // One request as the browser made it, kept until the test calls its completion. An empty path
    // asks for no LUT.
    struct Pending {
        std::string path;
        // A null error means success; otherwise the browser shows the error's text.
        QXLUTBrowser::SelectionCompletion completion;
        // The same object the browser received, so a test can see whether the browser cancelled
        // the request.
        std::shared_ptr<ns::Progress> progress;
    };
    // In order of arrival. Adding to the end of a deque leaves references to its elements valid,
    // so a completion called in place is not moved by a further request.
    std::deque<Pending> pending;
    // The block captures a bare this, so the browser must not call it once this object has gone
    // out of scope.
    QXLUTBrowser::Selection block() {
        return [this](const std::string& path, QXLUTBrowser::SelectionCompletion completion) {
            auto progress = std::make_shared<ns::Progress>(1);
            pending.push_back({path, std::move(completion), progress});
            return progress;
        };
    }
};

TEST_F(QXLUTBrowserContentTest, TheNewestClickWinsAndADoubleClickAppliesAndCloses) {
    const std::string a = m_fixture.add("A.cube");
    const std::string b = m_fixture.add("B.cube");
    ScriptedSelection selection;
    QXLUTBrowser& browser = show(selection.block());
    // The tiles are dereferenced below, so a missing one must end the test here.
    ASSERT_TRUE(browser.tileForPath(a) && browser.tileForPath(b));

    clickCentre(*browser.tileForPath(a));
    EXPECT_EQ(browser.statusLabel()->stringValue(), "正在载入 A");
    clickCentre(*browser.tileForPath(b));
    ASSERT_EQ(selection.pending.size(), 2u);
    // A new click cancels the request still running before it. Cancelling alone does not stop a
    // late answer, hence the out-of-order completions that follow.
    EXPECT_TRUE(selection.pending[0].progress->isCancelled());
    EXPECT_EQ(selection.pending[1].path, b);
    // The second finishes first; the first's late answer is stale.
    selection.pending[1].completion(nullptr);
    // A success for A after B has already won. If the browser took it, the selected path, the
    // chosen tile and the history would all turn to A.
    selection.pending[0].completion(nullptr);
    EXPECT_EQ(browser.selectedPath(), b);
    EXPECT_EQ(browser.statusLabel()->stringValue(), "已选择 B");
    EXPECT_TRUE(browser.tileForPath(b)->chosen());
    EXPECT_FALSE(browser.tileForPath(a)->chosen());
    // Exactly one path: the stale answer must not reach the history either.
    EXPECT_EQ(m_fixture.library->recentPaths(), std::vector<std::string>{b});
    // Recently used comes first in every folder.
    EXPECT_EQ(browser.visibleEntries().front().path, b);

    // An error shows its text and changes nothing else.
    selection.pending.clear();
    clickCentre(*browser.tileForPath(a));
    // Passed by address below, and alive until the test ends.
    qx::Error failure("com.quilo.color.LUTLibrary", 1, "无法读取 A");
    selection.pending[0].completion(&failure);
    EXPECT_EQ(browser.statusLabel()->stringValue(), "无法读取 A");
    EXPECT_EQ(browser.selectedPath(), b);

    // "无 LUT": the block is asked for no LUT.
    selection.pending.clear();
    clickCentre(*browser.noneButton());
    EXPECT_EQ(browser.statusLabel()->stringValue(), "正在移除 LUT…");
    ASSERT_EQ(selection.pending.size(), 1u);
    EXPECT_EQ(selection.pending[0].path, "");
    selection.pending[0].completion(nullptr);
    EXPECT_EQ(browser.statusLabel()->stringValue(), "已移除 LUT");
    EXPECT_EQ(browser.selectedPath(), "");
    EXPECT_FALSE(browser.tileForPath(b)->chosen());

    // A double click applies and closes.
    selection.pending.clear();
    t::click(*browser.tileForPath(a), {10, 10}, 2);
    // Both clicks of the pair together make a single request, and the browser stays open until
    // that request is answered.
    ASSERT_EQ(selection.pending.size(), 1u);
    EXPECT_EQ(m_closes, 0);
    selection.pending[0].completion(nullptr);
    EXPECT_EQ(m_closes, 1);
    EXPECT_TRUE(browser.closed());
}

TEST_F(QXLUTBrowserContentTest, ADoubleClickInTheCompactStripAppliesWithoutClosing) {
    const std::string a = m_fixture.add("A.cube");
    const std::string b = m_fixture.add("B.cube");
    m_fixture.rescan();
    // The order of these two calls matters: B becomes the most recent, so A can lead the strip at
    // the end only if applying it updates the history.
    m_fixture.library->recordUsedPath(a);
    m_fixture.library->recordUsedPath(b);
    ScriptedSelection selection;
    m_browser = QXLUTBrowser::create(m_fixture.library, std::nullopt, a, {}, selection.block());
    ns::Window window({0, 0, 424, 150}, ns::WindowStyleMaskBorderless);
    m_browser->embedRecentInView(window.contentView());
    QXBrowserTile* tile = m_browser->tileForPath(a);
    ASSERT_TRUE(tile);
    EXPECT_EQ(tile->accessibilityHelp(), "点击将此 LUT 应用到当前风格图层");
    t::click(*tile, {10, 10}, 2);
    ASSERT_EQ(selection.pending.size(), 1u);
    selection.pending[0].completion(nullptr);
    EXPECT_FALSE(m_browser->closed());
    EXPECT_EQ(m_browser->selectedPath(), a);
    // The strip follows the history: the applied LUT comes first.
    EXPECT_EQ(m_browser->visibleEntries().front().path, a);
    EXPECT_TRUE(m_browser->tileForPath(a)->chosen());
}

// show() passes a null selection block, so nothing here answers the request. The browser finishes
// on its own and later, which is why the test runs the main loop until the path changes.
TEST_F(QXLUTBrowserContentTest, WithoutASelectionBlockTheBrowserPreparesTheLUTItself) {
    const std::string a = m_fixture.add("A.cube");
    m_fixture.add("broken.cube", "LUT_3D_SIZE 1000\n");
    QXLUTBrowser& browser = show();
    clickCentre(*browser.tileForPath(a));
    ASSERT_TRUE(runMainUntil([&] { return browser.selectedPath() == a; }));
    EXPECT_EQ(browser.statusLabel()->stringValue(), "已选择 A");
}

TEST_F(QXLUTBrowserContentTest, RefreshDuringAReloadCancelsItAndRestoresTheButtons) {
    m_fixture.add("A.cube");
    QXLUTBrowser& browser = show();
    // The checks up to the click run without turning the main loop, so they see the controls as
    // they are while the task is still under way.
    browser.reloadLibrary();
    EXPECT_EQ(browser.refreshButton()->title(), "取消");
    EXPECT_EQ(browser.doneButton()->title(), "停止并关闭");
    EXPECT_EQ(browser.doneButton()->toolTip(), "关闭将取消本次加载，原有 LUT 保留");
    EXPECT_FALSE(browser.importFilesButton()->isEnabled());
    // The refresh button doubles as the cancel button during a task, so this click cancels and
    // does not start a second reload.
    clickCentre(*browser.refreshButton());
    // Cancelling is only a request: the status changes at once, but the task counts as running
    // until the loop below sees it end.
    EXPECT_EQ(browser.statusLabel()->stringValue(), "正在取消…");
    ASSERT_TRUE(runMainUntil([&] { return !browser.libraryTaskRunning(); }));
    EXPECT_EQ(browser.refreshButton()->title(), "刷新");
    EXPECT_EQ(browser.doneButton()->title(), "完成");
    EXPECT_EQ(browser.doneButton()->toolTip(), "");
    EXPECT_TRUE(browser.importFilesButton()->isEnabled());
    EXPECT_TRUE(browser.importFolderButton()->isEnabled());
}

TEST_F(QXLUTBrowserContentTest, ImportThroughThePanelAndHostileFilesRefusedWithTheLibrarysMessages) {
    QXLUTBrowser& browser = show();
    // Answers the open panels from a script. Each choose() or cancel() must come before the click
    // that opens the panel.
    ns::testing::ScriptedPanelPresenter panels;
    qxtest::TemporaryFolder outside("qx-import");
    std::vector<std::string> good;
    for (const char* name : {"one.cube", "two.cube", "three.cube"}) {
        good.push_back(outside / name);
        qxtest::writeFile(good.back(), qxtest::identityCube());
    }
    // The bytes are a std::string because one case holds a NUL, which would cut a C string short.
    struct Hostile {
        const char* name;
        std::string bytes;
    };
    // Each case breaks one thing. "short.cube" has two of the 2 × 2 × 2 = 8 rows it needs;
    // "nan.cube" has all eight, so only the value is wrong. The explicit length 11 (four raw bytes
    // plus seven letters) keeps what follows the leading NUL in "binary.cube".
    const Hostile hostile[] = {
        {"size-zero.cube", "LUT_3D_SIZE 0\n"},
        {"size-huge.cube", "LUT_3D_SIZE 129\n0 0 0\n"},
        {"short.cube", "LUT_3D_SIZE 2\n0 0 0\n1 0 0\n"},
        {"nan.cube", "LUT_3D_SIZE 2\n" + std::string(7 * 6, ' ') + "nan 0 0\n0 0 0\n0 0 0\n0 0 0\n0 0 0\n0 0 0\n0 0 0\n0 0 0\n"},
        {"binary.cube", std::string("\x00\xff\xfe\x01garbage", 11)},
        {"empty.cube", ""},
    };
    for (const Hostile& h : hostile) {
        SCOPED_TRACE(h.name);
        const std::string path = outside / h.name;
        qxtest::writeFile(path, h.bytes);
        panels.choose({path});
        clickCentre(*browser.importFilesButton());
        ASSERT_TRUE(runMainUntil([&] { return !browser.libraryTaskRunning(); }));
        // The library's refusal, naming the file; nothing was imported.
        EXPECT_NE(browser.statusLabel()->stringValue().find(h.name), std::string::npos)
            << browser.statusLabel()->stringValue();
        // Checked after each file, so a partial import is pinned to the file that caused it.
        EXPECT_TRUE(m_fixture.library->entries().empty());
    }
    // A mixed choice is refused as a whole (the library imports all or nothing) and
    // names the offending file; then the good files import.
    panels.choose({good[0], outside / "short.cube", good[1]});
    // The bad file sits between two good ones, so the refusal must also cover a file listed ahead
    // of it.
    clickCentre(*browser.importFilesButton());
    ASSERT_TRUE(runMainUntil([&] { return !browser.libraryTaskRunning(); }));
    EXPECT_NE(browser.statusLabel()->stringValue().find("short.cube"), std::string::npos);
    EXPECT_TRUE(m_fixture.library->entries().empty());

    // Two of these were in the refused choice, so their import now also shows that the refusal
    // left nothing behind to get in their way.
    panels.choose(good);
    clickCentre(*browser.importFilesButton());
    ASSERT_TRUE(runMainUntil([&] { return !browser.libraryTaskRunning(); }));
    EXPECT_EQ(browser.statusLabel()->stringValue(), "已导入 3 个 LUT");
    EXPECT_EQ(browser.visibleEntries().size(), 3u);
    EXPECT_EQ(browser.countLabel()->stringValue(), "3 个 LUT");

    // The panels the browser opened.
    ASSERT_FALSE(panels.panels().empty());
    // The newest record, so it must be read before the folder button opens another panel.
    const ns::PanelRecord& files = panels.panels().back();
    EXPECT_EQ(files.title, "导入 LUT 文件");
    EXPECT_EQ(files.message, "选择要复制到Quilo调色 LUT 库的 .cube 文件。");
    EXPECT_EQ(files.allowedContentTypes, std::vector<std::string>{"cube"});
    EXPECT_TRUE(files.allowsMultipleSelection);
    EXPECT_TRUE(files.canChooseFiles);
    EXPECT_FALSE(files.canChooseDirectories);

    // A folder import keeps the folder's layout and shows its folder in the sidebar.
    qxtest::writeFile(outside / "Pack/Sub/x.cube", qxtest::identityCube());
    panels.choose({outside / "Pack"});
    clickCentre(*browser.importFolderButton());
    // The panel is answered within the click itself, so its record can be checked before the
    // import has finished.
    EXPECT_EQ(panels.panels().back().title, "导入 LUT 文件夹");
    EXPECT_TRUE(panels.panels().back().canChooseDirectories);
    ASSERT_TRUE(runMainUntil([&] { return !browser.libraryTaskRunning(); }));
    EXPECT_EQ(browser.statusLabel()->stringValue(), "已导入 1 个 LUT");
    // The file lies in "Pack/Sub", but the sidebar lists top-level folders, so "Pack" is the key
    // to look for.
    EXPECT_NE(std::find(browser.folderPaths().begin(), browser.folderPaths().end(), "Pack"), browser.folderPaths().end());

    // A cancelled panel does nothing.
    panels.cancel();
    const std::string status = browser.statusLabel()->stringValue();
    clickCentre(*browser.importFilesButton());
    // Lets anything queued by mistake run first, so the two checks after it do not pass merely by
    // being early.
    drainMain();
    EXPECT_EQ(browser.statusLabel()->stringValue(), status);
    EXPECT_FALSE(browser.libraryTaskRunning());
}

// A panel presenter that tries to close the popover while the panel is up.
class ClosingPresenter final : public ns::PanelPresenter {
public:
    // Registers itself for all panels, and the destructor clears that registration, so its scope
    // must enclose the panel call and no second presenter may overlap it.
    explicit ClosingPresenter(ns::Popover& popover) : m_popover(popover) { ns::SavePanel::setPresenter(this); }
    ~ClosingPresenter() override { ns::SavePanel::setPresenter(nullptr); }
    // Runs while the panel counts as open: it asks the popover to close, notes whether it is still
    // shown, and then cancels, so no file is imported.
    ns::ModalResponse present(const ns::SavePanel&, std::vector<std::string>&) override {
        m_popover.performClose();
        shownDuringPanel = m_popover.isShown();
        return ns::ModalResponseCancel;
    }
    // Starts false, so the test also fails if no panel was ever presented.
    bool shownDuringPanel = false;

private:
    ns::Popover& m_popover;
};

TEST_F(QXLUTBrowserContentTest, APopoverStaysOpenWhileAnImportPanelIsUp) {
    m_fixture.rescan();
    ns::Window inspector({0, 0, 300, 600}, ns::WindowStyleMaskTitled);
    auto anchor = std::make_shared<ns::View>(ns::Rect{10, 10, 100, 30});
    inspector.contentView()->addSubview(anchor);
    m_browser = QXLUTBrowser::create(m_fixture.library, std::nullopt, {}, {}, nullptr);
    ASSERT_TRUE(runMainUntil([&] { return !m_browser->libraryTaskRunning(); }));
    m_browser->showRelativeToView(anchor.get());
    ASSERT_TRUE(m_browser->visible());
    {
        // The inner block ends the presenter's registration before the popover is closed for good.
        ClosingPresenter presenter(*m_browser->popover());
        m_browser->importFiles();
        EXPECT_TRUE(presenter.shownDuringPanel);
    }
    m_browser->popover()->performClose();  // afterwards it may close
    EXPECT_TRUE(m_browser->closed());
}

TEST_F(QXLUTBrowserContentTest, TheSidebarKeepsButtonsOnlyNearItsVisibleRows) {
    // Forty folders, F100 to F139. Equal digit counts keep name order and number order the same.
    // With the three fixed rows that makes 43.
    for (int i = 100; i < 140; ++i) m_fixture.add(std::string("F") + std::to_string(i) + "/x.cube");
    QXLUTBrowser& browser = show();
    ASSERT_EQ(browser.folderPaths().size(), 43u);
    const std::size_t shown = browser.folderButtons().size();
    // Far fewer buttons than the 43 rows: they are made for the visible part and a little slack,
    // not for the whole list.
    EXPECT_LT(shown, 20u);
    EXPECT_EQ(browser.folderButtons().front()->identifier(), "@recent");
    ns::ClipView& clip = *browser.folderScroll()->contentView();
    clip.scrollToPoint({0, 35 * 30});
    // Read back rather than assumed, because the scroll view may limit the requested 1050 points
    // to the end of the document.
    const double top = clip.bounds().origin.y;
    ASSERT_GT(top, 35 * 20);
    // Rows are 35 points apart and the cast drops the fraction: a top of 1050 gives 1015 / 35 =
    // 29, one row above row 30. The assertion above keeps the value positive before it becomes
    // unsigned.
    const auto first = static_cast<std::size_t>((top - 35) / 35);  // one row of slack above
    EXPECT_EQ(browser.folderButtons().front()->identifier(), browser.folderPaths()[first]);
    EXPECT_EQ(browser.folderButtons().front()->frame(),
              QXLUTBrowserFolderButtonFrame(first, browser.folderScroll()->contentSize().width));
    EXPECT_EQ(browser.folderButtons().back()->identifier(), browser.folderPaths().back());
    for (const auto& button : browser.folderButtons()) EXPECT_EQ(button->superview(), browser.folderDocument());
    // Equal counts mean that the buttons of rows scrolled away have left the document and are not
    // merely missing from the list.
    EXPECT_EQ(browser.folderDocument()->subviews().size(), browser.folderButtons().size());
}

TEST_F(QXLUTBrowserContentTest, RevealOpensTheLibraryFolder) {
    QXLUTBrowser& browser = show();
    std::vector<std::string> opened;
    // Takes the place of the real opener on the shared workspace, recording the target and
    // reporting failure, so no folder window opens and the error status can be checked.
    ns::Workspace::shared().setOpener([&](const std::string& target, qx::Error*) {
        opened.push_back(target);
        return false;
    });
    clickCentre(*browser.revealButton());
    // Must be reset before the test ends, since the opener refers to the local vector and the
    // workspace outlives it.
    ns::Workspace::shared().setOpener(nullptr);
    EXPECT_EQ(opened, std::vector<std::string>{m_fixture.root()});
    EXPECT_EQ(browser.statusLabel()->stringValue(), "无法打开 LUT 文件夹");
}

}  // namespace
