// SPDX-License-Identifier: Apache-2.0
// Self-test checks of the LUT browser in a window the host made for the plug-in: it
// attaches without touching the host window's frame or limits, sizes itself only to
// the host's view and follows that view's size and bounds origin, never stores the
// host window's frame as its own, closes exactly once, and keeps its content on the
// window's content rectangle when the host displaces the content view. Then the
// compact strip of recently used LUTs: only the grid, and a refresh that follows the
// library's history without touching the browser's stored folder. No window is ever
// ordered in. Every default the group writes under its library root goes at the end.
#include <fstream>

#include "appkit/NSApplication.h"
#include "appkit/NSButton.h"
#include "appkit/NSScrollView.h"
#include "appkit/NSSearchField.h"
#include "appkit/NSSplitView.h"
#include "appkit/NSWindow.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSUserDefaults.h"
#include "selftest/QXDiagnosticRun.h"
#include "workspace/QXLUTBrowser.h"

namespace qx::diagnostics {

namespace {

// Panel A carries a title bar, so its frame is larger than the 900 by 620 content rectangle it is
// created with; the checks therefore compare against a frame read back from the panel.
constexpr ns::WindowStyleMask kTitledPanel =
    ns::WindowStyleMaskTitled | ns::WindowStyleMaskClosable | ns::WindowStyleMaskResizable;

// Removes every standard default whose key holds the library root, however the group
// ends.
class BrowserDefaultsCleanup {
public:
    // The root must not be empty, since an empty string is found in every key and the destructor
    // would then remove every standard default.
    explicit BrowserDefaultsCleanup(std::string root) : m_root(std::move(root)) {}
    ~BrowserDefaultsCleanup() {
        ns::UserDefaults& defaults = ns::UserDefaults::standard();
        for (const auto& [key, value] : defaults.dictionaryRepresentation()) {
            // The root may stand anywhere in a key, so this is a search and not a prefix test.
            if (key.find(m_root) != std::string::npos) defaults.removeObject(key);
        }
    }
    // A copy would run the same removal when it ended, possibly while the group still needs its
    // defaults.
    BrowserDefaultsCleanup(const BrowserDefaultsCleanup&) = delete;
    BrowserDefaultsCleanup& operator=(const BrowserDefaultsCleanup&) = delete;

private:
    std::string m_root;
};

// Writes the eight rows of a 2-point identity cube, with red changing fastest. The bits of i are
// the three channels: i = 5 gives 5 & 1 = 1, (5 >> 1) & 1 = 0 and 5 >> 2 = 1, the row "1 0 1".
// Blue needs no mask because i stays below 8.
void writeIdentityCube(const std::string& path) {
    // The stream closes when the function returns, so the text has left its buffer before the
    // library reloads.
    std::ofstream out(path, std::ios::binary);
    out << "LUT_3D_SIZE 2\n";
    for (int i = 0; i < 8; ++i) out << (i & 1) << ' ' << ((i >> 1) & 1) << ' ' << (i >> 2) << '\n';
}

// Both rectangles must be in one coordinate system, which is why the callers pair the root's
// bounds with the frame of a view inside it.
bool rectContains(const ns::Rect& outer, const ns::Rect& inner) { return ns::ContainsRect(outer, inner); }

}  // namespace

// Runs three browsers on one library, one after the other, and closes each before the next is
// created. The first two are shown in a host's view, the third as the compact strip. The planted
// defaults are shared by the stages, so the values compared later must be the ones set here.
void QXDiagnosticsLUTBrowser(Context& context) {
    ns::Application::shared();
    const std::string folder = ns::appendPathComponent(context.runtimePath(), "browser-geometry");
    ns::createDirectory(folder, true, nullptr, 0700);
    const std::shared_ptr<QXLUTLibrary> library = QXLUTLibrary::create(folder);
    // Without a library the group reports a failure under the name of its first check and ends. No
    // default has been written yet, so there is nothing to remove.
    if (!library) {
        context.need("browser-remote-presentation-attached", false, {{"error", ns::Value("no library")}});
        return;
    }
    const std::string root = library->rootURL();
    // Declared before the first default is written and before the panels and browsers. Locals are
    // destroyed in reverse order, so the removal runs after those objects are gone and also
    // catches what they may write while ending.
    BrowserDefaultsCleanup cleanup(root);
    ns::UserDefaults& defaults = ns::UserDefaults::standard();
    const std::string frameKey = QXLUTBrowserDefaultsKey(QXLUTBrowserWindowFrameKey, root);
    // A frame far from any that the panels take here, so if the browser saved the host's frame
    // under this key the stored string would change.
    const std::string plantedFrame = ns::StringFromRect({-9000, 8000, 1800, 1228});
    defaults.setObject(ns::Value(plantedFrame), frameKey);

    // Panel A and the host's view in it.
    ns::Panel panelA({80, 100, 900, 620}, kTitledPanel, ns::BackingStoreType::Buffered, false);
    auto container = std::make_shared<ns::View>(panelA.contentView()->bounds());
    // With autoresizing off, AppKit does not resize the subviews when the container changes size.
    // A root that still fits must have been resized by the browser, and the flag itself must stay
    // off.
    container->setAutoresizesSubviews(false);
    panelA.contentView()->addSubview(container);
    // The baseline has to be read before the browser is attached, or a change made while attaching
    // would go unnoticed.
    const ns::Rect frameA = panelA.frame();
    const ns::Size minA = panelA.contentMinSize(), maxA = panelA.contentMaxSize();

    const auto browser1 = QXLUTBrowser::create(library, std::nullopt, {}, {}, nullptr);
    int closes = 0;
    browser1->showInRemoteParent(container.get(), [&closes] { ++closes; });

    {
        Comparisons compared;
        // Attaching may need turns of the run loop, so the condition is polled for up to 2
        // seconds.
        const bool held = compared.holds("Context::waitUntil([&] { return browser1->presentationWindow() == &panelA; }, 2, 0.005)",
                                         Context::waitUntil([&] { return browser1->presentationWindow() == &panelA; }, 2, 0.005));
        context.need("browser-remote-presentation-attached", held, compared.details());
    }
    context.record("browser-remote-preserves-host-window-geometry",
                   panelA.frame() == frameA && panelA.contentMinSize() == minA && panelA.contentMaxSize() == maxA,
                   {{"frame", ns::Value(ns::StringFromRect(panelA.frame()))}});
    context.record("browser-remote-preserves-bridge-resize-policy", !container->autoresizesSubviews());
    // The root is compared straight after the resize, with no wait, so it has to follow within
    // this call.
    container->setFrameSize({576, 336});
    context.record("browser-remote-fills-host-capped-bounds", browser1->root()->frame() == container->bounds(),
                   {{"root", ns::Value(ns::StringFromRect(browser1->root()->frame()))}});
    {
        Comparisons compared;
        // The && stops at the first comparison that fails, so the split view is not compared when
        // the button already lies outside.
        const bool held = compared.holds("rectContains(browser1->root()->bounds(), browser1->doneButton()->frame())",
                                         rectContains(browser1->root()->bounds(), browser1->doneButton()->frame())) &&
                          compared.holds("rectContains(browser1->root()->bounds(), browser1->splitView()->frame())",
                                         rectContains(browser1->root()->bounds(), browser1->splitView()->frame()));
        context.record("browser-remote-footer-and-grid-fit-capped-bounds", held, compared.details());
    }
    // Moving the bounds origin shifts the container's coordinates but not its place in the window.
    // To go on covering the 576 by 336 view, the root's frame must become {17, 23, 576, 336}.
    container->setBoundsOrigin({17, 23});
    context.record("browser-remote-tracks-bounds-origin", browser1->root()->frame() == container->bounds(),
                   {{"root", ns::Value(ns::StringFromRect(browser1->root()->frame()))}});
    // The host moves and resizes its own window, the moment at which a browser that tracked its
    // window would overwrite the planted frame.
    panelA.setFrame({140, 160, 1000, 700}, false);
    {
        Comparisons compared;
        const bool held = compared.same("defaults.stringForKey(frameKey) == std::optional<std::string>(plantedFrame)",
                                        defaults.stringForKey(frameKey), std::optional<std::string>(plantedFrame));
        context.record("browser-remote-keeps-local-history-isolated", held, compared.details());
    }
    // The second call is deliberate: closing again must not run the callback again, so the count
    // has to stay at 1.
    browser1->close();
    browser1->close();
    context.record("browser-remote-close-once-without-visible-test-window", closes == 1 && !panelA.isVisible(),
                   {{"closes", ns::Value(static_cast<long long>(closes))}});

    // Panel B: the host displaced its content view.
    ns::Panel panelB({60, 100, 1800, 1200}, ns::WindowStyleMaskBorderless, ns::BackingStoreType::Buffered, false);
    ns::View* content = panelB.contentView();
    // A borderless window's content view normally starts at the window's origin. This displacement
    // comes before attaching, the one further down after it, so both the first layout and the
    // later tracking are tested.
    content->setFrameOrigin({789, 521});
    const ns::Rect frameB = panelB.frame();
    const auto browser2 = QXLUTBrowser::create(library, std::nullopt, {}, {}, nullptr);
    browser2->showInRemoteParent(content, nullptr);
    // Compares in window coordinates. The expected rectangle comes from the window's frame and not
    // from the displaced content view; for this borderless panel it is {0, 0, 1800, 1200}.
    // Converting the root's bounds to a null view gives window coordinates too.
    const auto aligned = [&] {
        const ns::Rect contentRect = panelB.convertRectFromScreen(panelB.contentRectForFrameRect(panelB.frame()));
        return browser2->root()->convertRectToView(browser2->root()->bounds(), nullptr) == contentRect;
    };
    context.record("browser-remote-displaced-content-aligns-with-window", aligned());
    content->setFrameOrigin({123, 77});
    context.record("browser-remote-later-content-origin-is-repaired", aligned());
    {
        Comparisons compared;
        const bool held = compared.same("panelB.frame() == frameB", panelB.frame(), frameB) &&
                          compared.holds("!panelB.isVisible()", !panelB.isVisible());
        context.record("browser-remote-origin-repair-keeps-host-frame-and-hidden-fixture", held, compared.details());
    }
    browser2->close();

    // The compact strip of recently used LUTs.
    const std::string first = ns::appendPathComponent(root, "first.cube");
    const std::string second = ns::appendPathComponent(root, "second.cube");
    writeIdentityCube(first);
    writeIdentityCube(second);
    library->reload(nullptr);
    // The order of these two calls matters: second is now the more recent, so the later use of
    // first has a change of order to show.
    library->recordUsedPath(first);
    library->recordUsedPath(second);
    const std::string folderKey = QXLUTBrowserDefaultsKey(QXLUTBrowserSelectedFolderKey, root);
    defaults.setObject(ns::Value("*"), folderKey);
    // The value is read back here and compared after the refresh, so the check asks for an
    // unchanged preference and not for a particular text.
    const std::optional<std::string> acknowledged = defaults.stringForKey(folderKey);
    ns::Window hostWindow({0, 0, 424, 150}, ns::WindowStyleMaskBorderless);
    auto host = std::make_shared<ns::View>(ns::Rect{0, 0, 424, 150});
    hostWindow.contentView()->addSubview(host);
    const auto browser3 = QXLUTBrowser::create(library, std::nullopt, first, {}, nullptr);
    browser3->embedRecentInView(host.get());
    {
        Comparisons compared;
        // The grid must be a direct child of the root, because a hidden split view would hide a
        // grid left inside it.
        const bool held = compared.holds("browser3->visible()", browser3->visible()) &&
                          compared.same("browser3->gridScroll()->superview() == browser3->root()",
                                        browser3->gridScroll()->superview(), browser3->root()) &&
                          compared.holds("rectContains(browser3->root()->bounds(), browser3->gridScroll()->frame())",
                                         rectContains(browser3->root()->bounds(), browser3->gridScroll()->frame())) &&
                          compared.holds("!browser3->gridScroll()->hasHorizontalScroller()",
                                         !browser3->gridScroll()->hasHorizontalScroller()) &&
                          compared.holds("browser3->splitView()->isHidden()", browser3->splitView()->isHidden()) &&
                          compared.holds("browser3->search()->isHidden()", browser3->search()->isHidden());
        context.record("recent-lut-shortcuts-reuse-adaptive-grid-without-browser-chrome", held, compared.details());
    }

    // Using first again must move it to the front without listing it twice: the order second,
    // first becomes first, second, still two entries.
    library->recordUsedPath(first);
    browser3->refreshRecentSelection(first);
    // This is a reference to the browser's own list, so it is taken after the refresh and read
    // before the browser closes.
    const auto& entries = browser3->visibleEntries();
    context.record("recent-lut-refresh-follows-acknowledged-history-and-preserves-browser-preference",
                   entries.size() == 2 && entries[0].path == first && defaults.stringForKey(folderKey) == acknowledged,
                   {{"entries", ns::Value(static_cast<long long>(entries.size()))}});
    browser3->close();
}

}  // namespace qx::diagnostics
