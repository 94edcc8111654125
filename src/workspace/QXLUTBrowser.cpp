// SPDX-License-Identifier: Apache-2.0
// The LUT browser's window: construction, the four presentations and their geometry,
// the layout, the palette, closing and the geometry log. Content (folders, search,
// selection, import) is in QXLUTBrowser+Content.cpp; tiles and thumbnails in
// QXLUTBrowser+Thumbnails.cpp.
#include "workspace/QXLUTBrowser.h"

#include <cxxabi.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <typeinfo>

#include "appkit/NSApplication.h"
#include "appkit/NSButton.h"
#include "appkit/NSFont.h"
#include "appkit/NSPopUpButton.h"
#include "appkit/NSScrollView.h"
#include "appkit/NSSearchField.h"
#include "appkit/NSSlider.h"
#include "appkit/NSTextField.h"
#include "appkit/NSViewController.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSJSON.h"
#include "foundation/NSProgress.h"
#include "foundation/NSUserDefaults.h"

namespace {

// Shared by the controller's own panel and by a detached popover's window, which gains these bits
// in configurePresentationWindow.
constexpr ns::WindowStyleMask QXBrowserPanelStyle =
    ns::WindowStyleMaskTitled | ns::WindowStyleMaskClosable | ns::WindowStyleMaskResizable;

// Guards frames that come from stored text or from a host's geometry before they are applied to a
// window.
bool finite(const ns::Rect& r) {
    return std::isfinite(r.origin.x) && std::isfinite(r.origin.y) && std::isfinite(r.size.width) &&
           std::isfinite(r.size.height);
}

bool finite(ns::Point p) { return std::isfinite(p.x) && std::isfinite(p.y); }

std::shared_ptr<ns::TextField> label(std::string text, double size, double weight = ns::FontWeightRegular) {
    auto field = ns::TextField::labelWithString(std::move(text));
    field->setFont(ns::Font::systemFontOfSize(size, weight));
    return field;
}

// An empty accessibility text sets nothing, so the button keeps whatever label it has by itself.
std::shared_ptr<ns::Button> button(std::string title, std::string accessibility, ns::ControlAction action) {
    auto b = ns::Button::buttonWithTitle(std::move(title), std::move(action));
    if (!accessibility.empty()) b->setAccessibilityLabel(std::move(accessibility));
    return b;
}

}  // namespace

// ---------------------------------------------------------------------------- sizes

ns::Size QXLUTBrowser::preferredContentSize() {
    // No browser exists yet when this static method is asked, so it reads the frame stored for the
    // default library root.
    return QXLUTBrowserPreferredContentSize(ns::UserDefaults::standard().objectForKey(
        QXLUTBrowserDefaultsKey(QXLUTBrowserWindowFrameKey, QXLUTLibrary::defaultRootURL())));
}

// --------------------------------------------------------------------- construction

std::shared_ptr<QXLUTBrowser> QXLUTBrowser::create(std::shared_ptr<QXLUTLibrary> library,
                                                   std::optional<ns::Bytes> preview, std::string selectedPath,
                                                   QXBrowserPalette palette, Selection selection) {
    // The library is used without a test everywhere else, so a browser without one is never made.
    if (!library) return nullptr;
    auto browser = std::make_shared<QXLUTBrowser>(Token{}, std::move(library), std::move(preview),
                                                  std::move(selectedPath), std::move(palette), std::move(selection));
    // build needs weak_from_this, which is empty until a shared pointer owns the object. Hence the
    // two steps, and hence the Token that steers construction through this function.
    browser->build();
    return browser;
}

// Only takes over its arguments; the views do not exist until build runs. The preview goes into a
// shared constant object, so that thumbnail jobs can hold it independently of the browser.
QXLUTBrowser::QXLUTBrowser(Token, std::shared_ptr<QXLUTLibrary> library, std::optional<ns::Bytes> preview,
                           std::string selectedPath, QXBrowserPalette palette, Selection selection)
    : ns::WindowController(std::make_unique<ns::Panel>(ns::Rect{0, 0, 760, 560}, QXBrowserPanelStyle)),
      m_library(std::move(library)),
      m_preview(preview ? std::make_shared<const ns::Bytes>(std::move(*preview)) : nullptr),
      m_selectedPath(std::move(selectedPath)),
      m_palette(std::move(palette)),
      m_selection(std::move(selection)) {}

QXLUTBrowser::~QXLUTBrowser() {
    // Jobs still queued see a cancelled token; the queue drains before it goes.
    if (m_work) m_work->cancelled = true;
    // The completions hold only weak references, so they do nothing once the browser is gone;
    // cancelling stops the work itself.
    if (m_libraryTask) m_libraryTask->cancel();
    if (m_selectionTask) m_selectionTask->cancel();
    m_progressTimer.cancel();
    m_sizeRefresh.cancel();
    // The popover, the window and the split view hold this object as their delegate and may still
    // send messages while they are torn down.
    if (m_popover) m_popover->setDelegate(nullptr);
    if (window()) window()->setDelegate(nullptr);
    if (m_splitView) m_splitView->setDelegate(nullptr);
    // A host's view or a popover may still hold the root, so it is taken out explicitly.
    if (m_root) m_root->removeFromSuperview();
}

// Adds the library's root to the key, so that folder, layout, widths and window frame are
// remembered separately for each library.
std::string QXLUTBrowser::defaultsKey(const char* prefix) const {
    return QXLUTBrowserDefaultsKey(prefix, m_library->rootURL());
}

void QXLUTBrowser::build() {
    const std::weak_ptr<QXLUTBrowser> weak = weak_from_this();
    // Turns a member function into a control action. The browser owns its controls, so a strong
    // capture would keep both alive for good; the weak one makes a late action do nothing.
    const auto act = [weak](void (QXLUTBrowser::*method)()) {
        return [weak, method](ns::Control&) {
            if (const auto self = weak.lock()) ((*self).*method)();
        };
    };
    ns::UserDefaults& defaults = ns::UserDefaults::standard();

    // 1. The controller's own panel.
    ns::Panel* p = panel();
    p->setTitle("风格 LUT");
    p->setContentMinSize(QXLUTBrowserMinimumContentSize);
    p->setContentMaxSize(QXLUTBrowserMaximumContentSize);
    p->setHidesOnDeactivate(false);
    p->setDelegate(this);

    // 2. The folder.
    if (m_library->recentPaths().empty() && !m_selectedPath.empty()) m_library->recordUsedPath(m_selectedPath);
    // The library's own stored folder wins, then one stored without a library, then a default:
    // recent if anything has been used, else everything. The path recorded just above counts as
    // used. rebuildFolders corrects a folder that no longer exists.
    if (const auto stored = defaults.stringForKey(defaultsKey(QXLUTBrowserSelectedFolderKey))) {
        m_folder = *stored;
    } else if (const auto bare = defaults.stringForKey(QXLUTBrowserSelectedFolderKey)) {
        m_folder = *bare;
    } else {
        m_folder = m_library->recentPaths().empty() ? "*" : "@recent";
    }

    // 3. Work state.
    m_previewQueue = std::make_unique<ns::SerialQueue>("com.quilo.color.lut-thumbnails");

    // 4. The root.
    m_root = std::make_shared<QXBrowserCanvas>(ns::Rect{0, 0, 760, 560});
    m_root->setAccessibilityLabel("LUT 缩略图浏览库");
    p->setContentView(m_root);

    // 5. Labels.
    m_titleLabel = label("LUT 文件夹", 14, ns::FontWeightSemibold);
    m_countLabel = label("0 个 LUT", 11);
    m_statusLabel = label("单击缩略图应用 LUT", 11);
    m_sizeLabel = label("缩略图大小", 11);
    m_emptyLabel = ns::TextField::wrappingLabelWithString("此文件夹还没有 LUT。\n点“导入文件”或“导入文件夹”添加 .cube 文件。");
    m_emptyLabel->setFont(ns::Font::systemFontOfSize(13));
    m_emptyLabel->setMaximumNumberOfLines(3);
    m_emptyLabel->setAlignment(ns::TextAlignment::Center);

    // 6. Search.
    m_search = ns::SearchField::searchFieldWithPlaceholder("搜索 LUT");
    m_search->setAccessibilityLabel("搜索 LUT");
    m_search->setAction(act(&QXLUTBrowser::searchChanged));

    // 7. Buttons.
    m_importFiles = button("导入文件…", "导入 LUT 文件", act(&QXLUTBrowser::importFiles));
    m_importFolder = button("导入文件夹…", "导入 LUT 文件夹", act(&QXLUTBrowser::importFolder));
    m_reveal = button("打开文件夹", "", act(&QXLUTBrowser::revealLibrary));
    m_refresh = button("刷新", "", act(&QXLUTBrowser::reloadLibrary));
    m_none = button("无 LUT", "", act(&QXLUTBrowser::clearSelection));
    m_done = button("完成", "", act(&QXLUTBrowser::done));
    m_done->setKeyEquivalent("\r");

    // 8. Layout menu.
    m_layoutMenu = std::make_shared<ns::PopUpButton>();
    m_layoutMenu->addItemsWithTitles({"网格", "列表"});
    m_layoutMenu->setFont(ns::Font::systemFontOfSize(11));
    m_layoutMenu->setAction(act(&QXLUTBrowser::layoutChanged));
    m_layoutMenu->setAccessibilityLabel("LUT 浏览布局");
    // A missing or unexpected stored number gives the grid; only 1 selects the list.
    m_layoutMenu->selectItemAtIndex(defaults.integerForKey(defaultsKey(QXLUTBrowserLayoutKey)) == 1 ? 1 : 0);

    // 9. Sidebar width and size slider.
    m_sidebarWidth = QXLUTBrowserStoredSidebarWidth(defaults.objectForKey(defaultsKey(QXLUTBrowserSidebarWidthKey)));
    ns::Value storedSize = defaults.objectForKey(defaultsKey(QXLUTBrowserThumbnailSizeKey));
    // As with the folder, a size stored without a library serves until this library has its own.
    if (storedSize.isNil()) storedSize = defaults.objectForKey(QXLUTBrowserThumbnailSizeKey);
    m_sizeSlider = std::make_shared<ns::Slider>();
    m_sizeSlider->setMinValue(QXLUTBrowserMinimumTileWidth);
    m_sizeSlider->setMaxValue(QXLUTBrowserMaximumTileWidth);
    m_sizeSlider->setDoubleValue(QXLUTBrowserStoredTileWidth(storedSize));
    // Continuous sends sizeChanged throughout a drag, which is why that method puts off the
    // rendering.
    m_sizeSlider->setContinuous(true);
    m_sizeSlider->setAction(act(&QXLUTBrowser::sizeChanged));
    m_sizeSlider->setAccessibilityLabel("LUT 缩略图大小");

    // 10. Scroll views.
    const auto makeScroll = [](const char* name) {
        auto scroll = std::make_shared<ns::ScrollView>();
        scroll->setHasVerticalScroller(true);
        scroll->setAutohidesScrollers(true);
        scroll->setBorderType(ns::BorderType::NoBorder);
        scroll->setDrawsBackground(false);
        scroll->setAccessibilityLabel(name);
        return scroll;
    };
    m_folderScroll = makeScroll("LUT 文件夹列表");
    m_folderDocument = std::make_shared<QXBrowserCanvas>(ns::Rect{0, 0, 162, 425});
    m_folderDocument->setFillKey("card");
    m_folderDocument->setAccessibilityLabel("LUT 文件夹");
    m_folderScroll->setDocumentView(m_folderDocument);
    m_gridScroll = makeScroll("LUT 缩略图网格");
    m_gridDocument = std::make_shared<QXBrowserCanvas>(ns::Rect{0, 0, 573, 425});
    m_gridDocument->setAccessibilityLabel("LUT 缩略图");
    m_gridScroll->setDocumentView(m_gridDocument);
    ns::NotificationCenter& center = ns::NotificationCenter::defaultCenter();
    for (const auto& [scroll, folders] : {std::pair{m_folderScroll.get(), true}, std::pair{m_gridScroll.get(), false}}) {
        ns::ClipView* clip = scroll->contentView();
        // Clip views post their scrolling only when asked to. Without this neither list would make
        // new rows or tiles while it scrolls.
        clip->setPostsBoundsChangedNotifications(true);
        const bool isFolders = folders;
        // The returned registrations are kept in m_observers, so they last as long as the browser
        // and not just for this loop.
        m_observers.emplace_back(center, center.addObserver(ns::ViewBoundsDidChangeNotification, clip,
                                                            [weak, isFolders](const ns::Notification&) {
                                                                const auto self = weak.lock();
                                                                if (!self) return;
                                                                if (isFolders) {
                                                                    // The layout state is tested here for the folders,
                                                                    // as updateVisibleFolders does not test it;
                                                                    // updateVisibleTiles does so itself.
                                                                    if (!self->m_layingOut) self->updateVisibleFolders();
                                                                } else {
                                                                    self->updateVisibleTiles();
                                                                }
                                                            }));
    }

    // 11. Split view.
    m_splitView = std::make_shared<ns::SplitView>(ns::Rect{12, 80, 736, 425});
    m_splitView->setVertical(true);
    m_splitView->setDividerStyle(ns::SplitViewDividerStyle::Thin);
    m_splitView->setAccessibilityLabel("调整 LUT 文件夹与预览宽度");
    // As the delegate this object limits the divider and records the user's drags, in
    // constrainSplitPosition and didResizeSubviews.
    m_splitView->setDelegate(this);
    // Starting frames that fill the 736 points exactly: 162 for the folders, 1 for the divider,
    // 573 for the grid. layoutBrowser replaces them.
    m_folderScroll->setFrame({0, 0, 162, 425});
    m_gridScroll->setFrame({163, 0, 573, 425});
    m_splitView->addArrangedSubview(m_folderScroll);
    m_splitView->addArrangedSubview(m_gridScroll);

    // 12. Into the root.
    for (const std::shared_ptr<ns::View>& v :
         std::initializer_list<std::shared_ptr<ns::View>>{m_titleLabel, m_countLabel, m_statusLabel, m_sizeLabel, m_search,
                                                          m_importFiles, m_importFolder, m_reveal, m_refresh, m_none,
                                                          m_done, m_sizeSlider, m_layoutMenu, m_splitView}) {
        m_root->addSubview(v);
    }
    // The label lives in the grid's document and not in the root, so it sits where the tiles would
    // be. Rebuilding removes only tiles and leaves it in place.
    m_gridDocument->addSubview(m_emptyLabel);
    // The two observers below depend on these; through them the content follows any resize of the
    // root, whoever causes it.
    m_root->setPostsFrameChangedNotifications(true);
    m_root->setPostsBoundsChangedNotifications(true);
    const auto rootResized = [weak](const ns::Notification&) {
        if (const auto self = weak.lock(); self && !self->m_closed) self->layoutBrowser();
    };
    m_observers.emplace_back(center, center.addObserver(ns::ViewFrameDidChangeNotification, m_root.get(), rootResized));
    m_observers.emplace_back(center, center.addObserver(ns::ViewBoundsDidChangeNotification, m_root.get(), rootResized));

    // 13. Content, colours, layout.
    reloadLibrary();
    // The reload has only been started at this point. Its completion fills the folders and the
    // grid, so palette and layout are set up here without waiting for it.
    updatePalette(m_palette);
    layoutBrowser();
}

QXLUTBrowserMode QXLUTBrowser::mode() const {
    // Tested first because embedRecentInView sets both flags, and the compact layout has to win.
    if (m_compactRecent) return QXLUTBrowserMode::CompactRecent;
    return m_embedded ? QXLUTBrowserMode::Embedded : QXLUTBrowserMode::Standard;
}

// --------------------------------------------------------------------- presentations

bool QXLUTBrowser::visible() const {
    // In a host's view or a detached window the popover cannot tell, so the flag set on showing
    // counts. Otherwise the popover is asked directly.
    if (m_closed) return false;
    if (m_remoteMode || m_detached) return m_visible;
    return m_popover && m_popover->isShown();
}

void QXLUTBrowser::showRelativeToView(ns::View* view) {
    if (m_closed || m_remoteMode || !view || !view->window() || (m_popover && m_popover->isShown())) return;
    // The root is about to move into the popover, so the controller's panel gives it up and gets a
    // tiny empty view instead.
    panel()->setContentView(std::make_shared<ns::View>(ns::Rect{0, 0, 1, 1}));
    const ns::Size size = preferredContentSize();
    // The root takes its final size first, as layoutBrowser reads its bounds and the content
    // should be in place when the popover appears.
    m_root->setFrame({{0, 0}, size});
    m_root->setAutoresizingMask(ns::ViewWidthSizable | ns::ViewHeightSizable);
    m_popover = std::make_unique<ns::Popover>();
    m_popover->setBehavior(ns::PopoverBehavior::Semitransient);
    m_popover->setAnimates(true);
    m_popover->setDelegate(this);
    m_popover->setContentSize(size);
    auto controller = std::make_shared<ns::ViewController>();
    controller->setTitle("风格 LUT");
    controller->setView(m_root);
    m_popover->setContentViewController(controller);
    layoutBrowser();
    m_popover->showRelativeToRect(view->bounds(), view, ns::RectEdge::MaxX);
    // Read back instead of assumed, since showing may not have succeeded.
    m_visible = m_popover->isShown();
}

void QXLUTBrowser::showInRemoteParent(ns::View* parent, CloseAction close) {
    if (!parent || m_closed || visible()) return;
    // The mode is set before anything else, because fitRemoteParent returns at once without it.
    m_remoteMode = m_visible = true;
    m_closeAction = std::move(close);
    m_remoteParent = parent;
    panel()->setContentView(std::make_shared<ns::View>(ns::Rect{0, 0, 1, 1}));
    m_root->setFrame(parent->bounds());
    m_root->setAutoresizingMask(ns::ViewWidthSizable | ns::ViewHeightSizable);
    m_root->setHidden(false);
    // The host resizes its view without telling the browser, so its frame and bounds changes have
    // to be posted for the observers below.
    parent->setPostsFrameChangedNotifications(true);
    parent->setPostsBoundsChangedNotifications(true);
    const std::weak_ptr<QXLUTBrowser> weak = weak_from_this();
    ns::NotificationCenter& center = ns::NotificationCenter::defaultCenter();
    for (const char* name : {ns::ViewFrameDidChangeNotification, ns::ViewBoundsDidChangeNotification}) {
        m_parentObservers.emplace_back(center, center.addObserver(name, parent, [weak](const ns::Notification& n) {
            if (const auto self = weak.lock()) self->remoteParentGeometryChanged(n);
        }));
    }
    // Attached before the fit, since fitRemoteParent finds the host through the root's superview.
    parent->addSubview(m_root);

    geometrySample(m_root.get(), "before-content-origin-alignment");
    fitRemoteParent();
    geometrySample(m_root.get(), "attached-before-sdk-reply");
    // The host finishes setting up its window after this call returns.
    ns::mainQueue().async([weak] {
        const auto self = weak.lock();
        if (!self || self->m_closed) return;
        // The window is looked up only now, when the host has had its turn. For an embedded
        // browser this call does nothing.
        self->configurePresentationWindow();
        self->geometrySample(self->m_root.get(), "after-sdk-reply");
        if (ns::UserDefaults::standard().boolForKey(QXLUTBrowserGeometryDiagnosticsKey)) {
            // A further sample a second later records where the geometry came to rest. It is
            // scheduled only when diagnostics are switched on.
            ns::mainQueue().asyncAfter(1, [weak] {
                const auto later = weak.lock();
                if (later && !later->m_closed) later->geometrySample(later->m_root.get(), "settled");
            });
        }
    });
    ns::AccessibilityPostNotification(parent, "AXLayoutChanged");
}

void QXLUTBrowser::remoteParentGeometryChanged(const ns::Notification& notification) {
    if (m_closed) return;
    // Only changes of the view that holds the root now call for a fit. The sample is taken either
    // way, with the notification's name as its phase.
    if (m_root && notification.object == m_root->superview()) fitRemoteParent();
    geometrySample(m_root.get(), notification.name);
}

void QXLUTBrowser::fitRemoteParent() {
    // Moving the host posts a frame change that leads straight back here, and m_fitting stops that
    // recursion.
    if (!m_remoteMode || m_closed || m_fitting || !m_root) return;
    ns::View* host = m_root->superview();
    if (!host) return;
    m_fitting = true;
    ns::Window* w = host->window();
    // A host view that is its window's content view belongs at the content
    // rectangle's origin; a host that displaced it would leave the browser's content
    // out of line with the window. (Here the content view is the root of the window's
    // hierarchy, so its frame is already in the window's base coordinates.)
    if (!m_embedded && w && w->contentView() == host) {
        // The window's content rectangle in screen coordinates, brought back to the window's own:
        // the place where a content view should begin.
        const ns::Point origin = w->convertRectFromScreen(w->contentRectForFrameRect(w->frame())).origin;
        // A frame origin is expressed in the superview's coordinates, so the point is converted
        // when the host has one.
        const ns::Point target = host->superview() ? host->superview()->convertPointFromView(origin, nullptr) : origin;
        // An origin already right is not set again, which avoids a needless round of
        // notifications. A value that is not finite is never applied.
        if (finite(target) && !(target == host->frame().origin)) host->setFrameOrigin(target);
    }
    if (!(m_root->frame() == host->bounds())) m_root->setFrame(host->bounds());
    // Cleared before the layout, which runs even if no frame changed, because the mode or content
    // may have.
    m_fitting = false;
    layoutBrowser();
    m_root->setNeedsDisplay(true);
}

void QXLUTBrowser::configurePresentationWindow() {
    if (m_embedded || !m_root) return;
    ns::Window* w = m_root->window();
    // The controller's own panel was set up in build and reports through the window delegate, so
    // it is left alone here.
    if (!w || w == window()) return;
    // Called again for the same window this keeps the observers; a new window replaces them, so
    // the old one no longer saves its frame or closes the browser.
    if (w != m_presentationWindow) {
        m_presentationWindow = w;
        m_windowObservers.clear();
        const std::weak_ptr<QXLUTBrowser> weak = weak_from_this();
        ns::NotificationCenter& center = ns::NotificationCenter::defaultCenter();
        for (const char* name : {ns::WindowDidMoveNotification, ns::WindowDidResizeNotification}) {
            m_windowObservers.emplace_back(center, center.addObserver(name, w, [weak](const ns::Notification&) {
                if (const auto self = weak.lock()) self->presentationGeometryChanged();
            }));
        }
        // The browser is not this window's delegate, so it learns of the close by notification and
        // runs the same shutdown as on the other routes.
        m_windowObservers.emplace_back(
            center, center.addObserver(ns::WindowWillCloseNotification, w, [weak](const ns::Notification&) {
                if (const auto self = weak.lock()) self->finishClosing();
            }));
    }
    // The window belongs to the host: its title, size limits and position are not changed, only
    // the browser's view inside it.
    if (m_remoteMode) {
        fitRemoteParent();
        return;
    }
    w->setTitle("风格 LUT");
    w->setContentMinSize(QXLUTBrowserMinimumContentSize);
    w->setContentMaxSize(QXLUTBrowserMaximumContentSize);
    // Bits are added to those the popover's window already has, which makes it titled, closable
    // and resizable.
    if (m_detached) w->setStyleMask(w->styleMask() | QXBrowserPanelStyle);
    // Runs with the observers already in place, so the frame it sets is reported to
    // presentationGeometryChanged like a move by the user.
    applyStoredFrame(*w);
    layoutBrowser();
}

void QXLUTBrowser::applyStoredFrame(ns::Window& w) {
    ns::Rect frame;
    if (const auto stored = QXLUTBrowserUsableFrame(ns::UserDefaults::standard().objectForKey(
            defaultsKey(QXLUTBrowserWindowFrameKey)))) {
        frame = *stored;
    } else {
        // With no usable stored frame the window stays where it is and takes the preferred content
        // size. The conversion may shift the origin to make room for the borders, so the origin is
        // put back.
        frame = w.frameRectForContentRect({w.frame().origin, preferredContentSize()});
        frame.origin = w.frame().origin;
    }
    // Anything that is not finite or is too small leaves the window exactly as it is.
    if (!finite(frame) || frame.size.width < QXLUTBrowserMinimumContentSize.width ||
        frame.size.height < QXLUTBrowserMinimumContentSize.height) {
        return;
    }
    // One screen here; a frame left far off it (a display that is gone) is brought
    // back inside its visible frame.
    const ns::Rect visibleFrame = w.screen().visibleFrame();
    // The largest content a window can have on this screen once its borders are taken off.
    const ns::Size room = w.contentRectForFrameRect(visibleFrame).size;
    // Both limits are capped by that room. On a screen smaller than the usual minimum the minimum
    // shrinks with it, so the window can still fit.
    const ns::Size minimum{std::min(QXLUTBrowserMinimumContentSize.width, room.width),
                           std::min(QXLUTBrowserMinimumContentSize.height, room.height)};
    const ns::Size maximum{std::min(QXLUTBrowserMaximumContentSize.width, room.width),
                           std::min(QXLUTBrowserMaximumContentSize.height, room.height)};
    // The limits go in before the frame, so that the frame is judged by the new ones.
    w.setContentMinSize(minimum);
    w.setContentMaxSize(maximum);
    // The limits apply to the content and the stored value is a whole frame, so it is converted to
    // content, clamped, and converted back below.
    const ns::Size wanted = w.contentRectForFrameRect(frame).size;
    const ns::Size content{std::clamp(wanted.width, minimum.width, maximum.width),
                           std::clamp(wanted.height, minimum.height, maximum.height)};
    ns::Rect placed = w.frameRectForContentRect({frame.origin, content});
    // Keeps the right edge on the screen, then the left. With a visible area from 0 to 1440 and a
    // window 800 wide, a stored x of 2000 becomes 640 and one of -300 becomes 0. If both edges
    // cannot fit, the lower coordinate wins.
    placed.origin.x = std::max(visibleFrame.origin.x,
                               std::min(frame.origin.x, visibleFrame.origin.x + visibleFrame.size.width - placed.size.width));
    placed.origin.y = std::max(visibleFrame.origin.y, std::min(frame.origin.y, visibleFrame.origin.y +
                                                                                   visibleFrame.size.height -
                                                                                   placed.size.height));
    w.setFrame(placed, true);
}

void QXLUTBrowser::presentationGeometryChanged() {
    if (m_closed) return;
    // In a host's window only the fit is needed; its frame is not the browser's to store.
    if (m_remoteMode) {
        fitRemoteParent();
        return;
    }
    if (m_presentationWindow) {
        const ns::Rect frame = m_presentationWindow->frame();
        // The same test as on reading, so a passing degenerate frame never replaces a good stored
        // one.
        if (finite(frame) && frame.size.width >= QXLUTBrowserMinimumContentSize.width &&
            frame.size.height >= QXLUTBrowserMinimumContentSize.height) {
            ns::UserDefaults::standard().setObject(ns::Value(ns::StringFromRect(frame)),
                                                   defaultsKey(QXLUTBrowserWindowFrameKey));
        }
    }
    layoutBrowser();
}

void QXLUTBrowser::embedInView(ns::View* view, CloseAction close) {
    // Visibility is tested here as well as in showInRemoteParent, because the flags set below
    // would already have changed the mode of a browser that is on show.
    if (!view || m_closed || visible()) return;
    // Set before the view is attached: mode, fitting and window set-up all depend on it from the
    // first layout on.
    m_embedded = true;
    for (ns::ScrollView* scroll : {m_folderScroll.get(), m_gridScroll.get()}) scroll->setHasVerticalScroller(true);
    m_gridScroll->setHasHorizontalScroller(false);
    m_gridScroll->setScrollerStyle(ns::ScrollerStyle::Overlay);
    showInRemoteParent(view, std::move(close));
    m_done->setTitle("返回调整");
}

void QXLUTBrowser::embedRecentInView(ns::View* view) {
    if (!view || m_closed || visible()) return;
    m_compactRecent = m_embedded = true;
    // Only the field is set. The folder stored for the full browser stays as the user left it.
    m_folder = "@recent";
    m_root->setAccessibilityLabel("最近使用 LUT 快捷入口");
    m_titleLabel->setStringValue("最近使用");
    m_titleLabel->setFont(ns::Font::systemFontOfSize(11, ns::FontWeightSemibold));
    // The menu and the slider are hidden below but still steer layoutBrowser, so they are put to
    // the grid and the default width instead of the stored values.
    m_layoutMenu->selectItemAtIndex(0);
    m_sizeSlider->setDoubleValue(QXLUTBrowserDefaultTileWidth);
    for (ns::View* v : std::initializer_list<ns::View*>{m_search.get(), m_importFiles.get(), m_importFolder.get(),
                                                        m_reveal.get(), m_refresh.get(), m_none.get(), m_done.get(),
                                                        m_sizeLabel.get(), m_sizeSlider.get(), m_layoutMenu.get(),
                                                        m_splitView.get()}) {
        v->setHidden(true);
    }
    // The split view is now hidden and would hide the grid with it, so the grid's scroll view
    // moves up into the root.
    m_root->addSubview(m_gridScroll);
    m_gridScroll->setHasHorizontalScroller(false);
    m_gridScroll->setScrollerStyle(ns::ScrollerStyle::Overlay);
    rebuildGrid();
    // No close action: the shortcut strip has no button for closing, and its host takes it away.
    showInRemoteParent(view, nullptr);
    // Takes the first snapshot of the recent paths, with which later calls decide whether a
    // rebuild is needed.
    refreshRecentSelection(m_selectedPath);
}

// --------------------------------------------------------------------------- layout

void QXLUTBrowser::layoutBrowser() {
    // Setting frames triggers the split view's delegate and the observers, which call back into
    // this method. The flag turns those inner calls away.
    if (m_layingOut || !m_root) return;
    m_layingOut = true;
    const ns::Size size = m_root->bounds().size;
    const QXLUTBrowserLayoutFrames f = QXLUTBrowserLayout(size.width, size.height, mode());
    m_titleLabel->setFrame(f.title);
    m_countLabel->setFrame(f.count);
    m_statusLabel->setFrame(f.status);
    if (m_compactRecent) {
        // A layout in another mode may have hidden the label along with the size controls, as the
        // loop below does.
        m_statusLabel->setHidden(false);
        m_gridScroll->setFrame(f.gridScroll);
    } else {
        m_search->setFrame(f.search);
        m_importFiles->setFrame(f.importFiles);
        m_importFolder->setFrame(f.importFolder);
        m_refresh->setFrame(f.refresh);
        m_splitView->setFrame(f.splitView);
        m_reveal->setFrame(f.reveal);
        m_reveal->setHidden(f.revealHidden);
        m_none->setFrame(f.none);
        m_layoutMenu->setFrame(f.layoutMenu);
        m_sizeLabel->setFrame(f.sizeLabel);
        m_sizeSlider->setFrame(f.slider);
        m_done->setFrame(f.done);
        for (ns::View* v : std::initializer_list<ns::View*>{m_sizeLabel.get(), m_sizeSlider.get(), m_statusLabel.get()}) {
            v->setHidden(f.sizeControlsHidden);
        }
        // In the browser's own presentations the sidebar returns to the stored width. The limits
        // only affect what is shown: if 300 is stored and 250 is the most allowed, the divider
        // goes to 250 and back to 300 when there is room. The minimum is applied last and wins in
        // a narrow view.
        if (!m_embedded) {
            const double split = m_splitView->frame().size.width;
            m_splitView->setPosition(
                std::max(std::min(m_sidebarWidth, QXLUTBrowserMaximumSidebarWidth(split)), QXLUTBrowserMinimumSidebarWidth),
                0);
        } else {
            // Embedded, the sidebar keeps its present width within the limits, and the stored
            // width plays no part.
            m_splitView->setPosition(QXLUTBrowserConstrainedSidebarWidth(m_folderScroll->frame().size.width,
                                                                         m_splitView->frame().size.width),
                                     0);
        }
        const ns::Size folderContent = m_folderScroll->contentSize();
        // The document is never smaller than the visible area, so its fill covers the sidebar even
        // with few folders.
        m_folderDocument->setFrameSize(
            {std::max(folderContent.width, 100.0),
             std::max(folderContent.height, QXLUTBrowserFolderRowHeight * static_cast<double>(m_folderPaths.size()) + 4)});
    }
    // The grid.
    const ns::Size content = m_gridScroll->contentSize();
    const bool list = m_layoutMenu->indexOfSelectedItem() == 1;
    // Read after the divider has been placed, since that decides the width left for the grid.
    m_grid = QXLUTBrowserGridGeometry(content.width, m_sizeSlider->doubleValue(), list);
    // An overlay scroller floats over the right edge of the content whenever the tiles
    // overflow; the tiles then end before it instead of under it (a legacy scroller
    // already takes its strip from the content).
    if (m_gridScroll->hasVerticalScroller() && m_gridScroll->scrollerStyle() == ns::ScrollerStyle::Overlay &&
        QXLUTBrowserGridDocumentHeight(m_grid, m_visibleEntries.size(), content.height) > content.height) {
        // The geometry is computed a second time because the need for a scroller is known only
        // from the height the first one gives.
        m_grid = QXLUTBrowserGridGeometry(content.width, m_sizeSlider->doubleValue(), list,
                                          ns::Scroller::scrollerWidth());
    }
    m_gridDocument->setFrameSize(
        {m_grid.contentWidth, QXLUTBrowserGridDocumentHeight(m_grid, m_visibleEntries.size(), content.height)});
    // Centred a little above the middle, with lower bounds for small views: a height of 425 gives
    // y = 167.5, while 100 would give 5 and is raised to 36.
    m_emptyLabel->setFrame({20, std::max(content.height / 2 - 45, 36.0), std::max(m_grid.contentWidth - 40, 50.0), 90});
    // Cleared before the two updates, because updateVisibleTiles returns at once while it is set.
    m_layingOut = false;
    // The compact strip does not show the sidebar, so no folder buttons are made for it.
    if (!m_compactRecent) updateVisibleFolders();
    updateVisibleTiles();
}

void QXLUTBrowser::layoutChanged() {
    ns::UserDefaults::standard().setInteger(m_layoutMenu->indexOfSelectedItem(), defaultsKey(QXLUTBrowserLayoutKey));
    layoutBrowser();
}

void QXLUTBrowser::windowDidResize(ns::Window&) { layoutBrowser(); }

double QXLUTBrowser::constrainSplitPosition(ns::SplitView& split, double proposed, std::int64_t) {
    // Asked while the divider is dragged, and uses the same rule as the embedded layout.
    return QXLUTBrowserConstrainedSidebarWidth(proposed, split.frame().size.width);
}

void QXLUTBrowser::didResizeSubviews(ns::SplitView&) {
    // Only the user's drags (a current event) move the stored width; the layout's own
    // divider moves do not.
    if (m_layingOut || m_compactRecent || m_closed || !ns::Application::shared().currentEvent()) return;
    // The dragged width becomes the wanted one; the layout that follows reads it and gives the
    // grid its new column count.
    m_sidebarWidth = m_folderScroll->frame().size.width;
    ns::UserDefaults::standard().setDouble(m_sidebarWidth, defaultsKey(QXLUTBrowserSidebarWidthKey));
    layoutBrowser();
}

// -------------------------------------------------------------------------- palette

void QXLUTBrowser::updatePalette(const QXBrowserPalette& palette) {
    m_palette = palette;
    // Converted to sRGB first, so that the components can be compared with fixed thresholds
    // whatever colour space the palette uses.
    const ns::RGBA background = QXBrowserColor(m_palette, "background").colorUsingSRGB().rgba();
    // Red and green must both exceed 0.7, and blue is not looked at: a grey of 0.9 counts as light
    // and one of 0.2 as dark.
    const bool light = background.red > 0.7 && background.green > 0.7;
    m_root->setPalette(m_palette);
    m_folderDocument->setPalette(m_palette);
    m_gridDocument->setPalette(m_palette);
    const char* appearance = light ? ns::NSAppearanceNameAqua : ns::NSAppearanceNameDarkAqua;
    // Only the controller's own panel is changed. In a host's or a popover's window the appearance
    // is set on the root alone, which leaves the rest of that window as it is.
    if (ns::Window* w = m_root->window()) {
        if (w == window()) w->setAppearanceName(appearance);
    }
    m_root->setAppearanceName(appearance);
    m_titleLabel->setTextColor(QXBrowserColor(m_palette, "text"));
    for (ns::TextField* l : {m_countLabel.get(), m_statusLabel.get(), m_sizeLabel.get(), m_emptyLabel.get()}) {
        l->setTextColor(QXBrowserColor(m_palette, "secondary"));
    }
    for (ns::Button* b : {m_importFiles.get(), m_importFolder.get(), m_reveal.get(), m_refresh.get(), m_none.get(),
                          m_done.get()}) {
        b->setContentTintColor(QXBrowserColor(m_palette, "accent"));
    }
    m_search->setTextColor(QXBrowserColor(m_palette, "text"));
    m_search->setBackgroundColor(QXBrowserColor(m_palette, "field"));
    // The plain placeholder is too faint on the palette's field (1.9 : 1): it takes the
    // secondary text colour, as the browser's other quiet labels.
    ns::TextAttributes placeholder;
    placeholder.foregroundColor = QXBrowserColor(m_palette, "secondary");
    m_search->setPlaceholderAttributedString(ns::AttributedString("搜索 LUT", placeholder));
    // Only the buttons and tiles that exist now; later ones take m_palette when they are made.
    for (const auto& folderButton : m_folderButtons) folderButton->setPalette(m_palette);
    for (const auto& [path, tile] : m_tiles) tile->setPalette(m_palette);
    m_root->setNeedsDisplay(true);
}

// -------------------------------------------------------------------------- closing

void QXLUTBrowser::close() {
    if (m_closed) return;
    // A detached popover lives in a window, so it is closed the way its close button would do it.
    // The attached one closes through the popover.
    if (m_detached && m_popover && m_popover->window()) {
        m_popover->window()->performClose();
    } else if (m_popover && m_popover->isShown()) {
        m_popover->close();
    } else {
        finishClosing();
    }
    // Whichever way was taken, the browser is closed when this returns. If a notification has
    // already run finishClosing, the flag prevents a second pass.
    if (!m_closed) finishClosing();
}

void QXLUTBrowser::windowWillClose(ns::Window&) { finishClosing(); }

void QXLUTBrowser::finishClosing() {
    // Several routes lead here: close, the window delegate, the popover delegate and the window
    // observer. One close can set off more than one of them, and only the first does the work.
    if (m_closed) return;
    // The close block may drop the owner's last reference.
    const std::shared_ptr<QXLUTBrowser> keep = shared_from_this();
    m_sizeRefresh.cancel();
    // Set before anything is torn down, so that callbacks caused by the steps below find the
    // browser closed and return.
    m_closed = true;
    m_visible = false;
    if (m_work) {
        // Queued thumbnail jobs see the flag and stop, and with the owner reset they can no longer
        // reach the browser.
        m_work->cancelled = true;
        m_work->owner.reset();
    }
    if (m_libraryTask) m_libraryTask->cancel();
    m_libraryTask.reset();
    if (m_selectionTask) m_selectionTask->cancel();
    m_selectionTask.reset();
    m_progressTimer.cancel();
    if (m_popover) {
        // The delegate goes first, so that closing the popover does not report back.
        m_popover->setDelegate(nullptr);
        m_popover->close();
    }
    if (m_remoteMode) m_parentObservers.clear();
    m_windowObservers.clear();
    m_root->removeFromSuperview();
    m_queuedPaths.clear();
    m_thumbnailCache.removeAllObjects();
    // The handler may hold references to its owner, so it is let go now and not only with the
    // browser.
    m_selection = nullptr;
    // Moved to a local and cleared, so that it runs at most once. It is called last, when the
    // state is settled, since it may do anything to the browser.
    CloseAction action = std::move(m_closeAction);
    m_closeAction = nullptr;
    if (action) action();
}

// ---------------------------------------------------------------------- popover

bool QXLUTBrowser::popoverShouldDetach(ns::Popover&) { return true; }

void QXLUTBrowser::popoverDidDetach(ns::Popover&) {
    // Set first: visible then relies on the flag instead of the popover, and
    // configurePresentationWindow needs m_detached to add the style bits.
    m_detached = m_visible = true;
    configurePresentationWindow();
}

// The import panel takes the focus, which could otherwise dismiss a semitransient popover while
// the user is choosing files.
bool QXLUTBrowser::popoverShouldClose(ns::Popover&) { return !m_importing; }

void QXLUTBrowser::popoverDidClose(ns::Popover&) { finishClosing(); }

// ------------------------------------------------------------------- geometry log

std::string QXBrowserGeometryLogPath() {
    // The process number keeps programs running side by side from writing into one file. The file
    // holds one JSON record per line.
    return ns::userStateDirectory() + "/Logs/Quilo调色/BrowserGeometry-" + std::to_string(getpid()) + ".jsonl";
}

namespace {

template <typename T>
std::string className(const T& object) {
    int status = 0;
    // Gives the readable class name. The buffer comes from malloc, so it is freed after the copy,
    // and freeing null is allowed when the call fails.
    char* name = abi::__cxa_demangle(typeid(object).name(), nullptr, nullptr, &status);
    // typeid on a reference to a polymorphic object names its actual class, not T. If it cannot be
    // demangled the raw name is used.
    std::string out = status == 0 && name ? name : typeid(object).name();
    std::free(name);
    return out;
}

}  // namespace

// Appends one record of the view, its ancestors, its window and the main screen to the log. It is
// a diagnostic aid, so each failure on the way just ends it without a report.
void QXBrowserGeometrySample(ns::View* view, const std::string& phase) {
    // Switched off unless the setting is on, and tested first so that ordinary use costs only this
    // lookup.
    if (!view || !ns::UserDefaults::standard().boolForKey(QXLUTBrowserGeometryDiagnosticsKey)) return;
    const std::string path = QXBrowserGeometryLogPath();
    if (!ns::createDirectory(ns::deletingLastPathComponent(path), true, nullptr, 0700)) return;
    // No more is added once the file has reached 1 MiB. The size is tested before writing, so the
    // last record may carry it somewhat beyond.
    if (const auto info = ns::fileInfo(path, nullptr); info && info->size >= 1048576) return;

    ns::Dictionary record;
    record["phase"] = ns::Value(phase);
    // Seconds since 1 January 2001, the platform's reference date.
    const double unix = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // 978,307,200 is the number of seconds from the start of 1970 to the start of 2001, so a Unix
    // time of 978,307,260 is written as 60.
    record["time"] = ns::Value(unix - 978307200.0);
    ns::Array views;
    ns::View* v = view;
    // Walks from the view outward through its superviews, and records eight levels at the most.
    for (int depth = 0; v && depth < 8; ++depth, v = v->superview()) {
        ns::Dictionary d;
        d["class"] = ns::Value(className(*v));
        d["frame"] = ns::Value(ns::StringFromRect(v->frame()));
        d["bounds"] = ns::Value(ns::StringFromRect(v->bounds()));
        d["visibleRect"] = ns::Value(ns::StringFromRect(v->visibleRect()));
        // Converting to a null view gives window coordinates, which makes the levels comparable
        // with one another.
        d["windowRect"] = ns::Value(ns::StringFromRect(v->convertRectToView(v->bounds(), nullptr)));
        d["flipped"] = ns::Value(v->isFlipped());
        d["autoresizesSubviews"] = ns::Value(v->autoresizesSubviews());
        d["autoresizingMask"] = ns::Value(static_cast<long long>(v->autoresizingMask()));
        // The two rotations are written as fixed zeros and are not read from the view.
        d["frameRotation"] = ns::Value(0.0);
        d["boundsRotation"] = ns::Value(0.0);
        d["wantsLayer"] = ns::Value(v->wantsLayer());
        views.push_back(ns::Value(std::move(d)));
    }
    record["views"] = ns::Value(std::move(views));
    if (ns::Window* w = view->window()) {
        ns::Dictionary d;
        d["class"] = ns::Value(className(*w));
        d["frame"] = ns::Value(ns::StringFromRect(w->frame()));
        d["contentFrame"] = ns::Value(ns::StringFromRect(w->contentRectForFrameRect(w->frame())));
        // A window without a content view is recorded with an empty rectangle.
        const ns::Rect contentBounds = w->contentView() ? w->contentView()->bounds() : ns::ZeroRect;
        d["contentBounds"] = ns::Value(ns::StringFromRect(contentBounds));
        d["contentLayoutRect"] = ns::Value(ns::StringFromRect(contentBounds));
        d["backingScaleFactor"] = ns::Value(w->backingScaleFactor());
        // Goes through the window's coordinates to the screen's, so it shows where the sampled
        // view really lies.
        d["screenRect"] = ns::Value(ns::StringFromRect(w->convertRectToScreen(view->convertRectToView(view->bounds(), nullptr))));
        record["window"] = ns::Value(std::move(d));
    }
    ns::Dictionary screen;
    screen["frame"] = ns::Value(ns::StringFromRect(ns::Screen::main().frame()));
    screen["visibleFrame"] = ns::Value(ns::StringFromRect(ns::Screen::main().visibleFrame()));
    screen["backingScaleFactor"] = ns::Value(ns::Screen::main().backingScaleFactor());
    // A list with a single element: only the main screen is described.
    record["screens"] = ns::Value(ns::Array{ns::Value(std::move(screen))});
    const auto json = ns::valueToJSON(ns::Value(std::move(record)), {}, nullptr);
    if (!json) return;
    // Opened for appending and closed again with each record, so the lines already written survive
    // if the program ends abruptly.
    std::ofstream out(path, std::ios::app | std::ios::binary);
    if (out) out << *json << '\n';
}

void QXLUTBrowser::geometrySample(ns::View* view, const std::string& phase) const { QXBrowserGeometrySample(view, phase); }
