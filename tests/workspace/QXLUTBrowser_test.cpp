// SPDX-License-Identifier: Apache-2.0
// The browser's window and presentations: attached to a host's window it sizes itself
// only to the host's view, follows that view's size and bounds origin, repairs a
// displaced content view, never stores the host's frame and closes exactly once; the
// compact strip shows only the grid; a detached popover brings a far-off saved frame
// back on screen; Return in the search field and on "完成".
#include "workspace/QXLUTBrowser.h"

#include <gtest/gtest.h>

#include "appkit/NSButton.h"
#include "appkit/NSScrollView.h"
#include "appkit/NSSearchField.h"
#include "appkit/NSSlider.h"
#include "appkit/NSTextField.h"
#include "appkit/testing/NSEventBuilders.h"
#include "foundation/NSUserDefaults.h"
#include "WorkspaceTestSupport.h"

namespace {

namespace t = ns::testing;
using qxtest::runMainUntil;

// The origin is far off any screen used here. The height is the largest content height, 1200, plus
// the 28 points of a title bar. One test checks that this string stays in the defaults untouched,
// another that a detached popover repairs it.
constexpr const char* kFarFrame = "{{-9000, 8000}, {1800, 1228}}";
constexpr ns::WindowStyleMask kTitled = ns::WindowStyleMaskTitled | ns::WindowStyleMaskClosable | ns::WindowStyleMaskResizable;

std::string frameKey(const QXLUTLibrary& library) {
    return QXLUTBrowserDefaultsKey(QXLUTBrowserWindowFrameKey, library.rootURL());
}

// Returns a browser whose library has finished loading but which is not shown anywhere yet, so
// each test picks its own presentation. A frame or folder that should be read back must be in the
// defaults before this call.
std::shared_ptr<QXLUTBrowser> makeBrowser(const std::shared_ptr<QXLUTLibrary>& library, std::string selected = {}) {
    auto browser = QXLUTBrowser::create(library, std::nullopt, std::move(selected), {}, nullptr);
    EXPECT_TRUE(browser);
    EXPECT_TRUE(runMainUntil([&] { return !browser->libraryTaskRunning(); }));
    return browser;
}

TEST(QXLUTBrowser, RemoteParentFollowsTheHostViewAndLeavesTheHostWindowAlone) {
    qxtest::LibraryFixture fixture;
    ns::UserDefaults& defaults = ns::UserDefaults::standard();
    defaults.setObject(ns::Value(kFarFrame), frameKey(*fixture.library));

    ns::Panel panelA({80, 100, 900, 620}, kTitled);
    auto container = std::make_shared<ns::View>(panelA.contentView()->bounds());
    // With autoresizing off, the container will not resize the browser's root for it, so the root
    // can follow the size changes below only by the browser's own doing. The flag is checked again
    // after attaching, to show that the browser did not turn it on.
    container->setAutoresizesSubviews(false);
    panelA.contentView()->addSubview(container);
    // Taken before the browser is attached, so the comparisons below would show a change to the
    // host's frame or to its content size limits.
    const ns::Rect frameA = panelA.frame();
    const ns::Size minA = panelA.contentMinSize(), maxA = panelA.contentMaxSize();

    auto browser = makeBrowser(fixture.library);
    int closes = 0;
    browser->showInRemoteParent(container.get(), [&] { ++closes; });
    EXPECT_TRUE(browser->visible());
    // The host window may be noted only after the main queue has run, so the test waits for it
    // before it looks at the window.
    ASSERT_TRUE(runMainUntil([&] { return browser->presentationWindow() == &panelA; }, 2));

    EXPECT_EQ(panelA.frame(), frameA);
    EXPECT_EQ(panelA.contentMinSize(), minA);
    EXPECT_EQ(panelA.contentMaxSize(), maxA);
    EXPECT_FALSE(container->autoresizesSubviews());

    container->setFrameSize({576, 336});
    EXPECT_EQ(browser->root()->frame(), container->bounds());
    EXPECT_TRUE(ns::ContainsRect(browser->root()->bounds(), browser->doneButton()->frame()));
    EXPECT_TRUE(ns::ContainsRect(browser->root()->bounds(), browser->splitView()->frame()));

    // Moving the bounds origin shifts the container's coordinates without changing its size. The
    // root's frame is given in those coordinates, so it has to start at {17, 23} to go on covering
    // the same 576 × 336 area.
    container->setBoundsOrigin({17, 23});
    EXPECT_EQ(browser->root()->frame(), (ns::Rect{17, 23, 576, 336}));
    EXPECT_EQ(browser->root()->frame(), container->bounds());

    // A move of the browser's own window would be stored. This window belongs to the host, so the
    // far-off string must still be there afterwards.
    panelA.setFrame({140, 160, 1000, 700});
    EXPECT_EQ(defaults.stringForKey(frameKey(*fixture.library)), std::optional<std::string>(kFarFrame));

    browser->close();
    // The second call must change nothing: the block has run once and the root has already left
    // the container.
    browser->close();
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(browser->visible());
    EXPECT_FALSE(panelA.isVisible());
    EXPECT_EQ(browser->root()->superview(), nullptr);
}

TEST(QXLUTBrowser, DisplacedHostContentViewIsMovedBackToTheContentRectangle) {
    qxtest::LibraryFixture fixture;
    ns::Panel panelB({60, 100, 1800, 1200}, ns::WindowStyleMaskBorderless);
    ns::View* content = panelB.contentView();
    // The content view is displaced before the browser is attached, so attaching alone has to
    // repair it. The two later moves come before and after the wait for the presentation window,
    // and each must be repaired at once.
    content->setFrameOrigin({789, 521});
    auto browser = makeBrowser(fixture.library);
    browser->showInRemoteParent(content, nullptr);
    // The expected rectangle is worked out from the window's frame and not from the content view,
    // so a displaced content view cannot agree with itself. Converting to a null view gives window
    // coordinates, the same space as the other side.
    const auto aligned = [&] {
        const ns::Rect contentInWindow = panelB.convertRectFromScreen(panelB.contentRectForFrameRect(panelB.frame()));
        return browser->root()->convertRectToView(browser->root()->bounds(), nullptr) == contentInWindow;
    };
    EXPECT_TRUE(aligned());
    const ns::Rect frameB = panelB.frame();
    content->setFrameOrigin({123, 77});
    EXPECT_TRUE(aligned());
    ASSERT_TRUE(runMainUntil([&] { return browser->presentationWindow() == &panelB; }, 2));
    content->setFrameOrigin({5, 6});
    EXPECT_TRUE(aligned());
    // The repair moves the view inside the window; the window itself keeps its frame and is not
    // brought on screen.
    EXPECT_EQ(panelB.frame(), frameB);
    EXPECT_FALSE(panelB.isVisible());
    browser->close();
}

TEST(QXLUTBrowser, ClosingTheHostWindowRunsTheCloseBlockOnce) {
    qxtest::LibraryFixture fixture;
    ns::Panel host({0, 0, 800, 600}, kTitled);
    auto browser = makeBrowser(fixture.library);
    int closes = 0;
    browser->showInRemoteParent(host.contentView(), [&] { ++closes; });
    ASSERT_TRUE(runMainUntil([&] { return browser->presentationWindow() == &host; }, 2));
    // Here the close starts from the host. The browser has to notice it, run the block and count
    // as closed, so that the later closes, from either side, add nothing.
    host.close();
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(browser->closed());
    browser->close();
    host.close();
    EXPECT_EQ(closes, 1);
    // A closed browser is shown no more.
    ns::Panel other({0, 0, 800, 600}, kTitled);
    // The block is passed again, but a closed browser must not attach: it stays invisible and the
    // new content view gets no subview.
    browser->showInRemoteParent(other.contentView(), [&] { ++closes; });
    EXPECT_FALSE(browser->visible());
    EXPECT_TRUE(other.contentView()->subviews().empty());
}

TEST(QXLUTBrowser, CompactRecentStripShowsOnlyTheGridOfRecentLUTs) {
    qxtest::LibraryFixture fixture;
    const std::string first = fixture.add("first.cube");
    const std::string second = fixture.add("second.cube");
    fixture.add("third.cube");
    fixture.rescan();
    fixture.library->recordUsedPath(first);
    // The history lists the latest use first, so the second LUT leads the strip. The third is
    // never recorded and must not appear.
    fixture.library->recordUsedPath(second);
    ns::UserDefaults& defaults = ns::UserDefaults::standard();
    const std::string folderKey = QXLUTBrowserDefaultsKey(QXLUTBrowserSelectedFolderKey, fixture.root());
    // The strip shows recent LUTs whatever this preference says. Storing "*" first lets the end of
    // the test prove that the strip did not write its own folder over it.
    defaults.setObject(ns::Value("*"), folderKey);

    ns::Window window({0, 0, 424, 150}, ns::WindowStyleMaskBorderless);
    auto host = std::make_shared<ns::View>(ns::Rect{0, 0, 424, 150});
    window.contentView()->addSubview(host);
    // The selected path is already in the history, and selecting it does not move it to the front:
    // the second LUT still comes first below, while this one is marked as chosen.
    auto browser = makeBrowser(fixture.library, first);
    browser->embedRecentInView(host.get());
    EXPECT_TRUE(browser->visible());
    // The grid's scroll view sits directly in the root here, which is why the split view can be
    // hidden without hiding the grid.
    EXPECT_EQ(browser->gridScroll()->superview(), browser->root());
    EXPECT_TRUE(ns::ContainsRect(browser->root()->bounds(), browser->gridScroll()->frame()));
    EXPECT_FALSE(browser->gridScroll()->hasHorizontalScroller());
    EXPECT_TRUE(browser->splitView()->isHidden());
    EXPECT_TRUE(browser->search()->isHidden());
    EXPECT_TRUE(browser->doneButton()->isHidden());
    EXPECT_FALSE(browser->statusLabel()->isHidden());
    EXPECT_EQ(browser->titleLabel()->stringValue(), "最近使用");
    ASSERT_EQ(browser->visibleEntries().size(), 2u);
    EXPECT_EQ(browser->visibleEntries()[0].path, second);
    ASSERT_TRUE(browser->tileForPath(first));
    EXPECT_TRUE(browser->tileForPath(first)->chosen());
    EXPECT_TRUE(browser->tileForPath(first)->shortcut());

    // The owner applied first.cube elsewhere: the strip follows the history and the
    // browser's own folder preference stays as the user left it.
    fixture.library->recordUsedPath(first);
    // The use is recorded before the refresh, because the refresh takes its order from the
    // history. The first LUT now leads, and there are still two entries, since using a path again
    // does not add it twice.
    browser->refreshRecentSelection(first);
    ASSERT_EQ(browser->visibleEntries().size(), 2u);
    EXPECT_EQ(browser->visibleEntries()[0].path, first);
    EXPECT_EQ(defaults.stringForKey(folderKey), std::optional<std::string>("*"));
    browser->close();
}

TEST(QXLUTBrowser, EmbeddedBrowserHidesControlsByWidthAndReadsReturnToAdjust) {
    qxtest::LibraryFixture fixture;
    // The three widths bracket two thresholds. The reveal button appears somewhere above 610 and
    // by 640, the size controls and the status line above 640 and by 660, so the widest case shows
    // them all.
    for (const auto& [width, revealShown, sizeShown] :
         {std::tuple{640.0, true, false}, std::tuple{610.0, false, false}, std::tuple{660.0, true, true}}) {
        SCOPED_TRACE(width);
        ns::Window window({0, 0, width, 500}, ns::WindowStyleMaskBorderless);
        auto browser = makeBrowser(fixture.library);
        browser->embedInView(window.contentView(), nullptr);
        EXPECT_EQ(browser->doneButton()->title(), "返回调整");
        EXPECT_EQ(!browser->revealButton()->isHidden(), revealShown);
        EXPECT_EQ(!browser->sizeSlider()->isHidden(), sizeShown);
        EXPECT_EQ(!browser->sizeLabel()->isHidden(), sizeShown);
        EXPECT_EQ(!browser->statusLabel()->isHidden(), sizeShown);
        // The split view keeps 8 points free on each side, so a 640 wide host gives it 624.
        // Vertically it takes 392 of the 500 points from 68 on, which leaves 40 beyond it.
        EXPECT_EQ(browser->splitView()->frame(), (ns::Rect{8, 68, width - 16, 392}));
        browser->close();
    }
}

TEST(QXLUTBrowser, DetachedPopoverBringsAFarOffSavedFrameBackOnScreen) {
    qxtest::LibraryFixture fixture;
    ns::UserDefaults& defaults = ns::UserDefaults::standard();
    defaults.setObject(ns::Value(kFarFrame), frameKey(*fixture.library));
    ns::Window inspector({100, 100, 300, 600}, kTitled);
    auto anchor = std::make_shared<ns::View>(ns::Rect{10, 10, 100, 30});
    inspector.contentView()->addSubview(anchor);
    auto browser = makeBrowser(fixture.library);
    browser->showRelativeToView(anchor.get());
    ASSERT_TRUE(browser->visible());
    // The popover has a window of its own only once detached, and it is then that the saved frame
    // is applied and corrected.
    ASSERT_TRUE(browser->popover()->detach());
    ns::Window* detached = browser->popover()->window();
    ASSERT_EQ(browser->presentationWindow(), detached);
    EXPECT_EQ(detached->title(), "风格 LUT");
    // One 1920 × 1080 screen: the content is held to the screen's room and the frame
    // pulled inside it.
    EXPECT_EQ(detached->frame(), (ns::Rect{0, 0, 1800, 1080}));
    EXPECT_TRUE(ns::ContainsRect(ns::Screen::main().visibleFrame(), detached->frame()));
    // The title bar takes 28 of the screen's 1080 points, so the content height falls from 1200 to
    // 1052. The width of 1800 fits in 1920 and stays.
    EXPECT_EQ(browser->root()->frame().size, (ns::Size{1800, 1052}));
    // The detached window is the browser's own: its moves are stored.
    detached->setFrame({100, 50, 1000, 700});
    EXPECT_EQ(defaults.stringForKey(frameKey(*fixture.library)),
              std::optional<std::string>(ns::StringFromRect({100, 50, 1000, 700})));
    browser->close();
    EXPECT_TRUE(browser->closed());
    EXPECT_FALSE(browser->popover()->isShown());
}

// The window's pixels outside the search field, drawn with the subviews.
std::vector<std::uint8_t> lutBrowserPixelsOutsideSearch(ns::Window& window, ns::View& search) {
    ns::View& content = *window.contentView();
    auto bitmap = content.bitmapImageRepForCachingDisplayInRect(content.bounds());
    content.cacheDisplayInRect(content.bounds(), *bitmap);
    ns::Rect hole = search.convertRectToView(search.bounds(), &content);
    // Bitmap rows count from the top, while a view that is not flipped counts from the bottom, so
    // the hole is mirrored. In a view 620 high, a field from 580 to 604 becomes rows 16 to 40. The
    // right side is worked out before the origin changes, so it still uses the old upper edge.
    if (!content.isFlipped()) hole.origin.y = content.bounds().size.height - hole.maxY();
    std::vector<std::uint8_t> out;
    const std::uint8_t* bytes = bitmap->bitmapData();
    for (int y = 0; y < bitmap->pixelsHigh(); ++y)
        for (int x = 0; x < bitmap->pixelsWide(); ++x) {
            // Pixel indices are compared with points directly, which relies on one pixel per
            // point. The lower edges belong to the hole and the upper ones do not, so a field 24
            // high removes 24 rows.
            if (x >= hole.minX() && x < hole.maxX() && y >= hole.minY() && y < hole.maxY()) continue;
            // Rows are stepped by bytesPerRow and not by four times the width, because a bitmap's
            // rows may end in padding. Each pixel is four bytes, and all four are compared.
            const std::uint8_t* p = bytes + y * bitmap->bytesPerRow() + 4 * x;
            out.insert(out.end(), p, p + 4);
        }
    return out;
}

TEST(QXLUTBrowser, ALongSearchStaysInsideTheSearchField) {
    qxtest::LibraryFixture fixture;
    fixture.add("Kodak 2383.cube");
    fixture.rescan();
    ns::Window window({0, 0, 900, 620}, ns::WindowStyleMaskBorderless);
    auto browser = makeBrowser(fixture.library);
    browser->showInRemoteParent(window.contentView(), [] {});
    ns::SearchField& search = *browser->search();
    // The click starts the edit; without it the typed text would have no field to go to.
    t::click(search, {5, 5});
    // Both texts find nothing, so only the field's own drawing may differ.
    t::typeText(search, "q");
    ASSERT_TRUE(browser->visibleEntries().empty());
    const auto shortText = lutBrowserPixelsOutsideSearch(window, search);
    // A run this long is meant to be wider than the field, so text drawn past the field's edges
    // would change pixels outside the hole.
    t::typeText(search, std::string(160, 'q'));
    // The second picture has to be taken during the edit, like the first, so that the two differ
    // in nothing but the text.
    ASSERT_TRUE(search.isEditing());
    EXPECT_EQ(lutBrowserPixelsOutsideSearch(window, search), shortText);
}

TEST(QXLUTBrowser, ReturnWhileSearchingFiltersAndReturnAfterwardsIsDone) {
    qxtest::LibraryFixture fixture;
    fixture.add("Kodak 2383.cube");
    fixture.add("Fuji.cube");
    fixture.rescan();
    ns::Window window({0, 0, 900, 620}, ns::WindowStyleMaskBorderless);
    auto browser = makeBrowser(fixture.library);
    int closes = 0;
    browser->showInRemoteParent(window.contentView(), [&] { ++closes; });
    ns::SearchField& search = *browser->search();
    t::click(search, {5, 5});
    t::typeText(search, "kod");
    // The key goes through the window so that the window itself chooses between the field being
    // edited and the default button. Calling either action directly would skip the choice under
    // test.
    window.sendEvent(t::returnKey(window.windowNumber()));
    // The field has an action: Return ends the edit there and "完成" is not pressed.
    EXPECT_FALSE(search.isEditing());
    EXPECT_EQ(closes, 0);
    // The filter ignores case: "kod" finds "Kodak 2383" and leaves out "Fuji".
    EXPECT_EQ(browser->visibleEntries().size(), 1u);
    // With no edit in progress Return is "完成".
    window.sendEvent(t::returnKey(window.windowNumber()));
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(browser->closed());
}

}  // namespace

// The list's rows stop before the overlay scroller that shows when they overflow, in
// the browser's own panel and in the workspace's LUT page; rows that fit keep the
// full width (the scroller hides).
TEST(QXLUTBrowser, ListRowsEndBeforeTheOverlayScroller) {
    struct Case {
        bool embedded;
        int luts;
        bool overflows;
    };
    // A list row is 70 points high, so two rows take about 140 and fit, while nine need at least
    // 630, more than the window's 460. The overflowing count is tried in both presentations, since
    // each lays out its own surroundings.
    const Case cases[] = {{false, 2, false}, {false, 9, true}, {true, 9, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.embedded ? "embedded " : "panel ") << c.luts);
        qxtest::LibraryFixture fixture;
        for (int i = 0; i < c.luts; ++i) fixture.add("LUT " + std::to_string(i) + ".cube");
        fixture.rescan();
        ns::Window window({0, 0, 760, 460}, ns::WindowStyleMaskBorderless);
        auto browser = makeBrowser(fixture.library);
        if (c.embedded) {
            browser->embedInView(window.contentView(), nullptr);
        } else {
            browser->showInRemoteParent(window.contentView(), nullptr);
        }
        browser->layoutMenu()->selectItemAtIndex(1);
        // Called by hand because, as in AppKit, choosing a menu item from code does not send the
        // menu's action.
        browser->layoutChanged();
        ASSERT_EQ(browser->visibleEntries().size(), static_cast<std::size_t>(c.luts));
        ns::ScrollView& scroll = *browser->gridScroll();
        // An overlay scroller lies on top of the content and takes nothing from this width, so the
        // rows have to leave room for it themselves.
        const double content = scroll.contentSize().width;
        ASSERT_NE(scroll.verticalScroller(), nullptr);
        EXPECT_EQ(!scroll.verticalScroller()->isHidden(), c.overflows);
        // The scroller's left edge in the document (the grid never scrolls sideways).
        const double scroller = scroll.verticalScroller()->frame().minX() - scroll.contentView()->frame().minX();
        for (const QXLUTLibraryEntry& entry : browser->visibleEntries()) {
            const QXBrowserTile* tile = browser->tileForPath(entry.path);
            // Tiles exist only near the visible part, so an entry further down may have none and
            // is passed over.
            if (!tile) continue;
            if (c.overflows) {
                // Seven points is the grid's side margin, kept here in front of the scroller and
                // not in front of the content's edge.
                EXPECT_LE(tile->frame().maxX(), scroller - 7) << entry.path;
            } else {
                // With the scroller hidden the row must reach the margin exactly: a content width
                // of 560 would end it at 553. An upper bound alone would let rows stay narrowed
                // for no reason.
                EXPECT_EQ(tile->frame().maxX(), content - 7) << entry.path;
            }
        }
        browser->close();
    }
}
