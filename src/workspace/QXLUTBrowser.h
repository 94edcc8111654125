// SPDX-License-Identifier: Apache-2.0
// QXLUTBrowser: the LUT browser window. It shows the user's LUT library as a grid or
// list of thumbnails (the owner's preview picture seen through every `.cube` file)
// with a folder sidebar, a search field, import buttons and a size slider, in one of
// four presentations: a popover beside a view (which the user may drag off into its
// own window), a view of a window the host made for the plug-in ("remote parent"),
// a view of the workspace's LUT page ("embedded"), or only the recently used LUTs in
// a small view ("compact recent strip").
//
// The controller owns its own panel ("风格 LUT", 760 × 560) and a root view that it
// moves into whichever view presents it. It is shown once: after `close` every entry
// point does nothing, and owners make a new browser for the next showing.
//
// Geometry in a host's window: the browser sizes its root only to the view the host
// hands over and follows that view's frame and bounds (the host's view keeps its own
// resizing policy); it never changes the host window's frame or limits and never
// stores the host window's frame as its own saved frame. When the host hands over its
// window's content view displaced from the content rectangle, the browser moves that
// view back to the content rectangle's origin, also after later displacements.
//
// Stored settings (standard user defaults, each key "<prefix>|<library root>"): the
// detached window's frame, the folder, the thumbnail width, the layout and the
// sidebar width (QXLUTBrowserGeometry.h).
//
// Threads: main thread only, but for the thumbnail queue "com.quilo.color.lut-thumbnails",
// whose jobs carry the work token they were started with and are dropped on the
// main queue when that token was cancelled or its browser is gone. Delays (the 0.22 s
// size debounce, the 0.1 s library-progress poll) run on ns::clock(), so tests drive
// them with a manual clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "appkit/NSPopover.h"
#include "appkit/NSSplitView.h"
#include "appkit/NSWindow.h"
#include "appkit/NSWindowController.h"
#include "effect/QXLUTLibrary.h"
#include "foundation/NSDispatch.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSValue.h"
#include "workspace/QXLUTBrowserGeometry.h"
#include "workspace/QXLUTBrowserViews.h"

namespace ns {
class Button;
class PopUpButton;
class Progress;
class ScrollView;
class SearchField;
class SerialQueue;
class Slider;
class TextField;
class View;
}  // namespace ns

class QXLUTBrowser;

// The current thumbnail work: jobs started under a token are void once it is
// cancelled or its browser has gone.
struct QXBrowserWork {
    std::atomic<bool> cancelled{false};
    std::weak_ptr<QXLUTBrowser> owner;
};

// The preview picture: 320 × 180 float RGBA, exactly 921,600 bytes.
inline constexpr std::size_t QXLUTBrowserPreviewLength = 320 * 180 * 4 * sizeof(float);

class QXLUTBrowser : public ns::WindowController,
                     public ns::WindowDelegate,
                     public ns::PopoverDelegate,
                     public ns::SplitViewDelegate,
                     public std::enable_shared_from_this<QXLUTBrowser> {
public:
    // The owner's selection: starts applying the path (empty: no LUT) and calls the
    // completion on the main queue with null or the error; returns the progress.
    using SelectionCompletion = std::function<void(const qx::Error* error)>;
    using Selection =
        std::function<std::shared_ptr<ns::Progress>(const std::string& path, SelectionCompletion completion)>;
    using CloseAction = std::function<void()>;

    // initWithLibrary:preview:selectedPath:palette:selection:. The preview may be
    // null (thumbnails of the built-in chart); the selection may be empty (the
    // browser prepares the LUT itself).
    static std::shared_ptr<QXLUTBrowser> create(std::shared_ptr<QXLUTLibrary> library,
                                                std::optional<ns::Bytes> preview, std::string selectedPath,
                                                QXBrowserPalette palette, Selection selection);
    ~QXLUTBrowser() override;

    static ns::Size minimumContentSize() { return QXLUTBrowserMinimumContentSize; }
    static ns::Size maximumContentSize() { return QXLUTBrowserMaximumContentSize; }
    // The frame stored for the default library root, as a content size.
    static ns::Size preferredContentSize();

    // --- presentations
    void showRelativeToView(ns::View* view);
    void showInRemoteParent(ns::View* parent, CloseAction close);
    void embedInView(ns::View* view, CloseAction close);
    void embedRecentInView(ns::View* view);
    bool visible() const;
    void close() override;
    bool closed() const { return m_closed; }

    void updatePalette(const QXBrowserPalette& palette);
    void updatePreview(const std::optional<ns::Bytes>& preview);
    void refreshRecentSelection(const std::string& path);

    // --- actions (what the controls send)
    void reloadLibrary();
    void folderClicked(QXBrowserFolderButton& button);
    void searchChanged();
    void thumbnailClicked(QXBrowserTile& tile);
    void clearSelection();
    void importFiles();
    void importFolder();
    void importSelectedURLs(const std::vector<std::string>& urls);
    void revealLibrary();
    void sizeChanged();
    void layoutChanged();
    void done() { close(); }

    // --- layout and content
    void layoutBrowser();
    void rebuildFolders();
    void rebuildGrid();
    void updateVisibleFolders();
    void updateVisibleTiles();
    void resetThumbnailWork();
    void generateVisibleThumbnails();
    void refreshThumbnailSize();

    // --- state the owners, the self-test and the tests read
    ns::Panel* panel() const { return static_cast<ns::Panel*>(window()); }
    ns::Window* presentationWindow() const { return m_presentationWindow; }
    ns::Popover* popover() const { return m_popover.get(); }
    QXBrowserCanvas* root() const { return m_root.get(); }
    ns::SplitView* splitView() const { return m_splitView.get(); }
    ns::ScrollView* folderScroll() const { return m_folderScroll.get(); }
    ns::ScrollView* gridScroll() const { return m_gridScroll.get(); }
    QXBrowserCanvas* folderDocument() const { return m_folderDocument.get(); }
    QXBrowserCanvas* gridDocument() const { return m_gridDocument.get(); }
    ns::SearchField* search() const { return m_search.get(); }
    ns::Button* doneButton() const { return m_done.get(); }
    ns::Button* noneButton() const { return m_none.get(); }
    ns::Button* refreshButton() const { return m_refresh.get(); }
    ns::Button* revealButton() const { return m_reveal.get(); }
    ns::Button* importFilesButton() const { return m_importFiles.get(); }
    ns::Button* importFolderButton() const { return m_importFolder.get(); }
    ns::Slider* sizeSlider() const { return m_sizeSlider.get(); }
    ns::PopUpButton* layoutMenu() const { return m_layoutMenu.get(); }
    ns::TextField* titleLabel() const { return m_titleLabel.get(); }
    ns::TextField* countLabel() const { return m_countLabel.get(); }
    ns::TextField* statusLabel() const { return m_statusLabel.get(); }
    ns::TextField* sizeLabel() const { return m_sizeLabel.get(); }
    ns::TextField* emptyLabel() const { return m_emptyLabel.get(); }
    const std::vector<QXLUTLibraryEntry>& visibleEntries() const { return m_visibleEntries; }
    const std::vector<std::string>& folderPaths() const { return m_folderPaths; }
    const std::vector<std::shared_ptr<QXBrowserFolderButton>>& folderButtons() const { return m_folderButtons; }
    // The tile of a path, when it exists now.
    QXBrowserTile* tileForPath(const std::string& path) const;
    std::size_t tileCount() const { return m_tiles.size(); }
    const std::string& folder() const { return m_folder; }
    const std::string& selectedPath() const { return m_selectedPath; }
    const QXLUTBrowserGrid& grid() const { return m_grid; }
    double sidebarWidth() const { return m_sidebarWidth; }
    const QXBrowserThumbnailCache& thumbnailCache() const { return m_thumbnailCache; }
    const std::set<std::string>& queuedPaths() const { return m_queuedPaths; }
    bool libraryTaskRunning() const { return m_libraryTask != nullptr; }
    bool sizing() const { return m_sizing; }
    // Thumbnail jobs submitted to the queue, in total (what tests count).
    std::uint64_t thumbnailJobsSubmitted() const { return m_jobsSubmitted; }
    const std::shared_ptr<QXBrowserWork>& work() const { return m_work; }

    // --- window, popover and split-view delegates
    void windowWillClose(ns::Window& window) override;
    void windowDidResize(ns::Window& window) override;
    bool popoverShouldDetach(ns::Popover& popover) override;
    void popoverDidDetach(ns::Popover& popover) override;
    bool popoverShouldClose(ns::Popover& popover) override;
    void popoverDidClose(ns::Popover& popover) override;
    double constrainSplitPosition(ns::SplitView& splitView, double proposed, std::int64_t dividerIndex) override;
    void didResizeSubviews(ns::SplitView& splitView) override;

    // Construction only; use create().
    struct Token {};
    QXLUTBrowser(Token, std::shared_ptr<QXLUTLibrary> library, std::optional<ns::Bytes> preview,
                 std::string selectedPath, QXBrowserPalette palette, Selection selection);

private:
    void build();
    QXLUTBrowserMode mode() const;
    std::string defaultsKey(const char* prefix) const;
    void setStatus(const std::string& text);
    void fitRemoteParent();
    void configurePresentationWindow();
    void presentationGeometryChanged();
    void remoteParentGeometryChanged(const ns::Notification& notification);
    void finishClosing();
    void applyStoredFrame(ns::Window& window);
    void importPanelForFolders(bool folders);
    void showImportError(const qx::Error* error);
    void beginLibraryTask(std::shared_ptr<ns::Progress> progress);
    void pollLibraryProgress();
    void endLibraryTask();
    void applyThumbnail(QXBrowserTile& tile, const QXBrowserThumbnailEntry& entry);
    void markChosen(const std::string& path);
    bool tileIsVisible(const QXBrowserTile& tile) const;
    void geometrySample(ns::View* view, const std::string& phase) const;

    std::shared_ptr<QXLUTLibrary> m_library;
    std::shared_ptr<const ns::Bytes> m_preview;  // shared with the thumbnail jobs
    std::string m_selectedPath;
    std::string m_folder;
    QXBrowserPalette m_palette;
    Selection m_selection;
    CloseAction m_closeAction;
    std::unique_ptr<ns::Popover> m_popover;
    ns::Window* m_presentationWindow = nullptr;
    std::shared_ptr<ns::SplitView> m_splitView;
    std::shared_ptr<ns::PopUpButton> m_layoutMenu;
    std::shared_ptr<QXBrowserCanvas> m_root;
    std::shared_ptr<QXBrowserCanvas> m_folderDocument;
    std::shared_ptr<QXBrowserCanvas> m_gridDocument;
    std::shared_ptr<ns::ScrollView> m_folderScroll;
    std::shared_ptr<ns::ScrollView> m_gridScroll;
    std::shared_ptr<ns::TextField> m_titleLabel, m_countLabel, m_statusLabel, m_sizeLabel, m_emptyLabel;
    std::shared_ptr<ns::SearchField> m_search;
    std::shared_ptr<ns::Button> m_importFiles, m_importFolder, m_reveal, m_refresh, m_none, m_done;
    std::shared_ptr<ns::Slider> m_sizeSlider;
    std::vector<std::shared_ptr<QXBrowserFolderButton>> m_folderButtons;
    std::unordered_map<std::string, std::shared_ptr<QXBrowserTile>> m_tiles;
    std::vector<QXLUTLibraryEntry> m_visibleEntries;
    std::vector<std::string> m_folderPaths;
    std::set<std::string> m_queuedPaths;
    QXBrowserThumbnailCache m_thumbnailCache{600, 67108864};
    std::unique_ptr<ns::SerialQueue> m_previewQueue;
    std::shared_ptr<QXBrowserWork> m_work;
    bool m_closed = false;
    bool m_sizing = false;
    bool m_visible = false;
    bool m_remoteMode = false;
    bool m_importing = false;
    bool m_layingOut = false;
    bool m_detached = false;
    bool m_embedded = false;
    bool m_compactRecent = false;
    bool m_fitting = false;
    std::vector<std::string> m_recentSnapshot;
    std::shared_ptr<ns::Progress> m_libraryTask;
    std::shared_ptr<ns::Progress> m_selectionTask;
    ns::Timer m_progressTimer;
    ns::Timer m_sizeRefresh;
    std::uint64_t m_libraryGeneration = 0;
    std::uint64_t m_selectionGeneration = 0;
    QXLUTBrowserGrid m_grid;
    double m_sidebarWidth = 162;
    std::uint64_t m_jobsSubmitted = 0;
    ns::View* m_remoteParent = nullptr;
    std::vector<ns::ScopedObserver> m_parentObservers;
    std::vector<ns::ScopedObserver> m_windowObservers;
    std::vector<ns::ScopedObserver> m_observers;
};

// Appends one JSON record of a view's geometry to "BrowserGeometry-<pid>.jsonl" in
// the state folder's "Logs/Quilo调色", when "QXBrowserGeometryDiagnostics" is on and a
// view is given; nothing once the file holds 1 MiB. Failures are silent.
void QXBrowserGeometrySample(ns::View* view, const std::string& phase);
// Where the records go (for tests).
std::string QXBrowserGeometryLogPath();

// The content rules of the grid, as pure functions: whether an entry lies in a folder
// key ("@recent" and "*" hold every entry; a name holds its folder and everything
// below it; "" holds the root's files), whether it matches a search (already
// trimmed; case-insensitive in the name or the relative path), and the order
// (recently used first in recent order, then by relative path in the Finder's order).
bool QXLUTBrowserEntryInFolder(const QXLUTLibraryEntry& entry, const std::string& folder);
bool QXLUTBrowserEntryMatches(const QXLUTLibraryEntry& entry, const std::string& query);
std::vector<QXLUTLibraryEntry> QXLUTBrowserGridEntries(const std::vector<QXLUTLibraryEntry>& source,
                                                       const std::string& folder, const std::string& query,
                                                       const std::vector<std::string>& recentPaths);
// The sidebar's folder keys for the library's folders, and a key's title.
std::vector<std::string> QXLUTBrowserFolderKeys(const std::vector<std::string>& libraryFolders);
std::string QXLUTBrowserFolderTitle(const std::string& key);
