// SPDX-License-Identifier: Apache-2.0
// The LUT browser's content: folders and the sidebar, search and the grid's entries,
// applying and clearing a LUT, library reloads and imports, and revealing the
// library folder.
#include <unicode/unistr.h>

#include <algorithm>
#include <limits>

#include "appkit/NSButton.h"
#include "appkit/NSSavePanel.h"
#include "appkit/NSScrollView.h"
#include "appkit/NSSearchField.h"
#include "appkit/NSTextField.h"
#include "appkit/NSWorkspace.h"
#include "effect/QXLUTFile.h"
#include "foundation/NSProgress.h"
#include "foundation/NSUserDefaults.h"
#include "workspace/QXLUTBrowser.h"

// ---------------------------------------------------------------------- pure rules

bool QXLUTBrowserEntryInFolder(const QXLUTLibraryEntry& entry, const std::string& folder) {
    // Both pseudo-folders take each entry. For "@recent" rebuildGrid has already passed the recent
    // entries as the source, so membership needs no second test here.
    if (folder == "@recent" || folder == "*") return true;
    if (entry.relativeFolder == folder) return true;
    // The slash is added before the prefix test, so "Film" takes in "Film/Warm" but not "Filmic".
    // The empty key stands for entries with no folder and is served by the equality test above;
    // the guard keeps it from being tried as the prefix "/".
    return !folder.empty() && entry.relativeFolder.starts_with(folder + "/");
}

namespace {

// Unicode case folding makes the comparison ignore case beyond ASCII: "É" and "é" fold alike.
// Nothing is normalised, so a composed and a decomposed spelling of one letter still differ.
icu::UnicodeString folded(const std::string& text) {
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(text);
    s.foldCase();
    return s;
}

std::string trimmed(const std::string& text) {
    // White space and line breaks, ASCII and the ideographic space.
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(text);
    s.trim();
    while (s.length() > 0 && s.charAt(0) == 0x3000) s.remove(0, 1);
    while (s.length() > 0 && s.charAt(s.length() - 1) == 0x3000) s.truncate(s.length() - 1);
    // toUTF8String appends to its argument, so the string has to start empty.
    std::string out;
    s.toUTF8String(out);
    return out;
}

}  // namespace

// The query is matched as one literal piece of text, inner spaces included, so it should arrive
// already trimmed, as rebuildGrid does. An empty query matches each entry.
bool QXLUTBrowserEntryMatches(const QXLUTLibraryEntry& entry, const std::string& query) {
    if (query.empty()) return true;
    const icu::UnicodeString q = folded(query);
    // Either hit is enough, so text that occurs only in the relative path also finds an entry
    // whose display name lacks it.
    return folded(entry.name).indexOf(q) >= 0 || folded(entry.relativePath).indexOf(q) >= 0;
}

// Filters by folder and query, then orders the result: recently used entries first, in the order
// of recentPaths, then the others by localized relative path.
std::vector<QXLUTLibraryEntry> QXLUTBrowserGridEntries(const std::vector<QXLUTLibraryEntry>& source,
                                                       const std::string& folder, const std::string& query,
                                                       const std::vector<std::string>& recentPaths) {
    std::vector<QXLUTLibraryEntry> out;
    for (const QXLUTLibraryEntry& entry : source) {
        if (QXLUTBrowserEntryInFolder(entry, folder) && QXLUTBrowserEntryMatches(entry, query)) out.push_back(entry);
    }
    // The recent list keeps the order of its source. The path sort below must not touch it.
    if (folder == "@recent") return out;
    // The rank is the position in recentPaths, and an absent path gets the largest value. With
    // recentPaths {b, a} and entries a, b, c the ranks are 1, 0 and the maximum, so the grid shows
    // b, a, c. The list is searched on each comparison, so the cost of the sort grows with its
    // length.
    const auto rank = [&](const QXLUTLibraryEntry& e) {
        const auto it = std::find(recentPaths.begin(), recentPaths.end(), e.path);
        return it == recentPaths.end() ? std::numeric_limits<std::ptrdiff_t>::max() : it - recentPaths.begin();
    };
    std::stable_sort(out.begin(), out.end(), [&](const QXLUTLibraryEntry& a, const QXLUTLibraryEntry& b) {
        const auto ra = rank(a), rb = rank(b);
        // Ranks tie only for two entries that are both absent from recentPaths or that share a
        // path; those fall through to the path order.
        if (ra != rb) return ra < rb;
        return QXLUTLocalizedStandardLess(a.relativePath, b.relativePath);
    });
    return out;
}

// Gives the sidebar one key for each top-level folder, after the two fixed ones. From {"", "Film",
// "Film/Warm", "Mono/Soft"} come "@recent", "*", "", "Film", "Mono".
std::vector<std::string> QXLUTBrowserFolderKeys(const std::vector<std::string>& libraryFolders) {
    std::vector<std::string> keys{"@recent", "*"};
    for (const std::string& folder : libraryFolders) {
        // Without a slash find returns npos and substr takes the whole name. An empty folder stays
        // empty and becomes the key for unfiled entries.
        const std::string first = folder.substr(0, folder.find('/'));
        // Skipping keys already present merges subfolders into their parent and keeps the order of
        // first appearance.
        if (std::find(keys.begin(), keys.end(), first) == keys.end()) keys.push_back(first);
    }
    return keys;
}

std::string QXLUTBrowserFolderTitle(const std::string& key) {
    if (key == "@recent") return "最近使用";
    if (key == "*") return "全部 LUT";
    if (key.empty()) return "未分类";
    return "▸ " + key;
}

// -------------------------------------------------------------------------- status

void QXLUTBrowser::setStatus(const std::string& text) {
    m_statusLabel->setStringValue(text);
    // The tooltip carries the same text, so a message cut off by the label can still be read.
    // pollLibraryProgress replaces it afterwards with further detail.
    m_statusLabel->setToolTip(text);
}

// ------------------------------------------------------------------------- folders

void QXLUTBrowser::rebuildFolders() {
    m_folderPaths = QXLUTBrowserFolderKeys(m_library->folders());
    // The chosen folder may have vanished from the library, or have been stored as a nested path
    // that is not a key. The choice then falls back to everything, and the stored preference is
    // left as it was.
    if (std::find(m_folderPaths.begin(), m_folderPaths.end(), m_folder) == m_folderPaths.end()) m_folder = "*";
    // The height of the folder document depends on the number of keys, so a full layout is needed;
    // it ends by refreshing the visible folder buttons.
    layoutBrowser();
}

// Keeps buttons only for the rows that the clip view's range covers. Buttons are reused by key,
// new ones are made for rows that came into range, and the rest are removed, so this can run on
// each scroll step.
void QXLUTBrowser::updateVisibleFolders() {
    if (m_closed) return;
    const ns::Rect clip = m_folderScroll->contentView()->bounds();
    const QXLUTBrowserIndexRange range =
        QXLUTBrowserVisibleFolders(clip.origin.y, clip.origin.y + clip.size.height, m_folderPaths.size());
    const double width = m_folderScroll->contentSize().width;
    std::vector<std::shared_ptr<QXBrowserFolderButton>> kept;
    const std::weak_ptr<QXLUTBrowser> weak = weak_from_this();
    for (std::size_t i = range.first; i < range.end; ++i) {
        const std::string& key = m_folderPaths[i];
        std::shared_ptr<QXBrowserFolderButton> b;
        // The lookup goes by key and not by row, so a button survives when folders are inserted
        // before it.
        for (const auto& existing : m_folderButtons) {
            if (existing->identifier() == key) b = existing;
        }
        if (!b) {
            b = std::make_shared<QXBrowserFolderButton>();
            b->setIdentifier(key);
            b->setTitle(QXLUTBrowserFolderTitle(key));
            b->setToolTip(key.empty() ? m_library->rootURL() : key);
            b->setPalette(m_palette);
            b->setAccessibilityLabel("LUT 文件夹：" + QXLUTBrowserFolderTitle(key));
            // The action belongs to the button, so capturing the shared pointer would make the
            // button own itself. The raw pointer is enough, as the action runs from the button.
            QXBrowserFolderButton* raw = b.get();
            b->setAction([weak, raw](ns::Control&) {
                if (const auto self = weak.lock()) self->folderClicked(*raw);
            });
            m_folderDocument->addSubview(b);
        }
        // State and frame are set on reused buttons too: the choice, the row index or the sidebar
        // width may have changed since they were made.
        b->setChosen(key == m_folder);
        b->setFrame(QXLUTBrowserFolderButtonFrame(i, width));
        kept.push_back(b);
    }
    // Old buttons leave the view only once the whole new set is known; those carried over are
    // never detached.
    for (const auto& old : m_folderButtons) {
        if (std::find(kept.begin(), kept.end(), old) == kept.end()) old->removeFromSuperview();
    }
    m_folderButtons = std::move(kept);
}

void QXLUTBrowser::folderClicked(QXBrowserFolderButton& button) {
    if (m_closed) return;
    m_folder = button.identifier();
    // The choice is stored under a key that includes the library's root, so each library remembers
    // its own folder.
    ns::UserDefaults::standard().setObject(ns::Value(m_folder), defaultsKey(QXLUTBrowserSelectedFolderKey));
    // Only buttons that exist now are updated here. Those made later by scrolling compare their
    // key with m_folder in updateVisibleFolders.
    for (const auto& b : m_folderButtons) b->setChosen(b->identifier() == m_folder);
    rebuildGrid();
}

void QXLUTBrowser::searchChanged() {
    if (!m_closed) rebuildGrid();
}

// ---------------------------------------------------------------------------- grid

void QXLUTBrowser::rebuildGrid() {
    if (m_closed) return;
    // Pending jobs belong to the old set of tiles. Cancelling them first also empties the queued
    // keys, so the new tiles can ask for the same pictures again.
    resetThumbnailWork();
    for (const auto& [path, tile] : m_tiles) tile->removeFromSuperview();
    // No tile is reused across a rebuild. layoutBrowser below ends in updateVisibleTiles, which
    // makes the new ones.
    m_tiles.clear();
    const std::string query = trimmed(m_search->stringValue());
    const bool recent = m_folder == "@recent";
    // The two library lists differ in order as well as content: QXLUTBrowserGridEntries leaves the
    // recent list as it comes and sorts the other.
    m_visibleEntries = QXLUTBrowserGridEntries(recent ? m_library->recentEntries() : m_library->entries(), m_folder,
                                               query, m_library->recentPaths());
    m_emptyLabel->setStringValue(recent ? "尚未使用 LUT。成功应用后会在这里按最近使用排序。"
                                        : "此文件夹还没有 LUT。\n点“导入文件”或“导入文件夹”添加 .cube 文件。");
    m_emptyLabel->setHidden(!m_visibleEntries.empty());
    m_countLabel->setStringValue(std::to_string(m_visibleEntries.size()) + " 个 LUT");
    // The visible range is computed from the clip view's origin, so the scroll position goes back
    // to the top before the layout creates tiles.
    m_gridScroll->contentView()->scrollToPoint({0, 0});
    m_gridScroll->reflectScrolledClipView(*m_gridScroll->contentView());
    layoutBrowser();
    ns::AccessibilityPostNotification(m_gridDocument.get(), "AXLayoutChanged");
}

void QXLUTBrowser::markChosen(const std::string& path) {
    // An empty path clears the mark everywhere. Only existing tiles are touched; later ones
    // compare their path with m_selectedPath, so callers must keep that field in step.
    for (const auto& [tilePath, tile] : m_tiles) tile->setChosen(!path.empty() && tilePath == path);
}

// ------------------------------------------------------------------------ applying

void QXLUTBrowser::thumbnailClicked(QXBrowserTile& tile) {
    // A tile whose thumbnail failed, or that is disabled, cannot be applied.
    if (m_closed || !tile.isEnabled() || !tile.failure().empty()) return;
    if (m_selectionTask) m_selectionTask->cancel();
    m_selectionTask.reset();
    // Each selection or removal takes a new number, and a completion counts only while its number
    // is current. If A is clicked as 1 and B as 2, a late answer for A finds 2 and is dropped,
    // even if cancelling came too late.
    const std::uint64_t generation = ++m_selectionGeneration;
    // Path and name are copied because the tile may be gone when the completion runs; the rebuild
    // there discards all tiles.
    const std::string path = tile.identifier();
    const std::string name = tile.displayName();
    const bool closeAfter = tile.doubleClicked() && !m_compactRecent;
    setStatus("正在载入 " + name);
    const std::weak_ptr<QXLUTBrowser> weak = weak_from_this();
    auto completion = [weak, generation, path, name, closeAfter](const qx::Error* error) {
        const auto self = weak.lock();
        if (!self || self->m_closed || generation != self->m_selectionGeneration) return;
        self->m_selectionTask.reset();
        if (error) {
            self->setStatus(error->localizedDescription);
            return;
        }
        self->m_selectedPath = path;
        // The use is recorded before the grid is rebuilt, since the rebuild reads the recent paths
        // for its order.
        self->m_library->recordUsedPath(path);
        self->rebuildGrid();
        self->markChosen(path);
        self->setStatus("已选择 " + name);
        // Closing comes last because it tears down the state the lines above use; self keeps the
        // browser alive through it.
        if (closeAfter) self->close();
    };
    // With a selection handler the handler does the applying and reports back. Without one the LUT
    // is only prepared, and success still selects it.
    m_selectionTask = m_selection ? m_selection(path, std::move(completion)) : QXLUTPrepareAsync(path, std::move(completion));
}

void QXLUTBrowser::clearSelection() {
    if (m_closed) return;
    // Taking a new number also makes the completion of a load still under way harmless.
    const std::uint64_t generation = ++m_selectionGeneration;
    if (m_selectionTask) m_selectionTask->cancel();
    m_selectionTask.reset();
    setStatus("正在移除 LUT…");
    const std::weak_ptr<QXLUTBrowser> weak = weak_from_this();
    auto completion = [weak, generation](const qx::Error* error) {
        const auto self = weak.lock();
        if (!self || self->m_closed || generation != self->m_selectionGeneration) return;
        self->m_selectionTask.reset();
        if (error) {
            self->setStatus(error->localizedDescription);
            return;
        }
        self->m_selectedPath.clear();
        self->markChosen({});
        self->setStatus("已移除 LUT");
    };
    if (m_selection) {
        // An empty path tells the handler to remove the LUT. With no handler there is nothing to
        // wait for, so the completion is called at once.
        m_selectionTask = m_selection({}, std::move(completion));
    } else {
        completion(nullptr);
    }
}

void QXLUTBrowser::refreshRecentSelection(const std::string& path) {
    if (!m_compactRecent || m_closed) return;
    // The path is stored before any rebuild, because tiles made by the rebuild read m_selectedPath
    // for their mark.
    m_selectedPath = path;
    std::vector<std::string> recent = m_library->recentPaths();
    // A rebuild throws away the tiles and scrolls to the top, so it happens only when the recent
    // list has really changed.
    if (recent != m_recentSnapshot) {
        m_recentSnapshot = std::move(recent);
        rebuildGrid();
    }
    markChosen(path);
}

// --------------------------------------------------------------------- library work

void QXLUTBrowser::beginLibraryTask(std::shared_ptr<ns::Progress> progress) {
    // While m_libraryTask is set the library counts as busy: imports are refused, and
    // reloadLibrary cancels instead of starting. That is why the refresh button is retitled below.
    m_libraryTask = std::move(progress);
    m_importFiles->setEnabled(false);
    m_importFolder->setEnabled(false);
    m_refresh->setTitle("取消");
    m_done->setTitle("停止并关闭");
    m_done->setToolTip("关闭将取消本次加载，原有 LUT 保留");
    m_progressTimer.cancel();
    const std::weak_ptr<QXLUTBrowser> weak = weak_from_this();
    m_progressTimer = ns::mainQueue().scheduleTimer(0.1, 0.1, [weak] {
        if (const auto self = weak.lock()) self->pollLibraryProgress();
    });
    // The first poll runs at once, so the status does not wait for the first tenth of a second.
    pollLibraryProgress();
}

void QXLUTBrowser::pollLibraryProgress() {
    if (!m_libraryTask || m_closed) return;
    setStatus(m_libraryTask->localizedDescription());
    const std::string more = m_libraryTask->localizedAdditionalDescription();
    // setStatus has just made the tooltip equal to the text; the additional description takes its
    // place when there is one.
    m_statusLabel->setToolTip(more.empty() ? m_statusLabel->stringValue() : more);
}

void QXLUTBrowser::endLibraryTask() {
    m_libraryTask.reset();
    m_progressTimer.cancel();
    m_progressTimer = {};
    m_importFiles->setEnabled(true);
    m_importFolder->setEnabled(true);
    m_refresh->setTitle("刷新");
    // The title depends on the mode, as beginLibraryTask overwrote whatever embedInView had set.
    m_done->setTitle(m_embedded ? "返回调整" : "完成");
    m_done->setToolTip("");
}

void QXLUTBrowser::reloadLibrary() {
    if (m_closed) return;
    // A second press cancels and returns. m_libraryTask stays set until the completion calls
    // endLibraryTask, so no new task can start in between.
    if (m_libraryTask) {
        m_libraryTask->cancel();
        setStatus("正在取消…");
        return;
    }
    // Cached pictures are keyed by width and path, and a file may have changed under the same
    // path.
    m_thumbnailCache.removeAllObjects();
    const std::uint64_t generation = ++m_libraryGeneration;
    const std::weak_ptr<QXLUTBrowser> weak = weak_from_this();
    beginLibraryTask(m_library->reloadAsync([weak, generation](const qx::Error* error) {
        const auto self = weak.lock();
        if (!self || self->m_closed || generation != self->m_libraryGeneration) return;
        // The busy state ends on failure too, otherwise the imports would stay disabled. Folders
        // come before the grid because rebuildFolders may change the folder the grid filters by,
        // and the final message comes last.
        self->endLibraryTask();
        self->rebuildFolders();
        self->rebuildGrid();
        self->setStatus(error ? error->localizedDescription : "单击缩略图应用 LUT");
    }));
}

// -------------------------------------------------------------------------- import

void QXLUTBrowser::importFiles() { importPanelForFolders(false); }
void QXLUTBrowser::importFolder() { importPanelForFolders(true); }

void QXLUTBrowser::importPanelForFolders(bool folders) {
    if (m_libraryTask || m_importing || m_closed) return;
    // runModal handles events while it waits, so the browser could be closed and released under
    // it. This reference keeps it alive until the method returns.
    const std::shared_ptr<QXLUTBrowser> keep = shared_from_this();
    ns::OpenPanel panel;
    panel.setAllowsMultipleSelection(true);
    if (folders) {
        panel.setCanChooseFiles(false);
        panel.setCanChooseDirectories(true);
        panel.setTitle("导入 LUT 文件夹");
        panel.setMessage("所选文件夹中的 .cube 文件会按目录复制到Quilo调色 LUT 库。");
    } else {
        panel.setCanChooseFiles(true);
        panel.setCanChooseDirectories(false);
        panel.setAllowedContentTypes({"cube"});
        panel.setTitle("导入 LUT 文件");
        panel.setMessage("选择要复制到Quilo调色 LUT 库的 .cube 文件。");
    }
    // While the flag is set popoverShouldClose refuses, so the popover stays open behind the
    // panel, and a second import panel cannot be opened.
    m_importing = true;
    const ns::ModalResponse response = panel.runModal();
    m_importing = false;
    // The browser may have been closed while the panel was up, so the flag is tested again.
    if (response == ns::ModalResponseOK && !m_closed) importSelectedURLs(panel.URLs());
}

void QXLUTBrowser::importSelectedURLs(const std::vector<std::string>& urls) {
    // Tested again because a library task can have started since the panel was opened.
    if (m_closed || m_libraryTask) return;
    const std::uint64_t generation = ++m_libraryGeneration;
    const std::weak_ptr<QXLUTBrowser> weak = weak_from_this();
    beginLibraryTask(m_library->importURLsAsync(
        urls, [weak, generation](const std::optional<std::vector<QXLUTLibraryEntry>>& entries, const qx::Error* error) {
            const auto self = weak.lock();
            if (!self || self->m_closed || generation != self->m_libraryGeneration) return;
            self->endLibraryTask();
            // A missing list means failure. An empty list is a success and reports 0 imported
            // LUTs.
            if (!entries) {
                self->showImportError(error);
                return;
            }
            // An import can put new content at a path whose picture is already cached.
            self->m_thumbnailCache.removeAllObjects();
            self->rebuildFolders();
            self->rebuildGrid();
            self->setStatus("已导入 " + std::to_string(entries->size()) + " 个 LUT");
        }));
}

void QXLUTBrowser::showImportError(const qx::Error* error) {
    // With no error to show, the status keeps its last text.
    if (error && !m_closed) setStatus(error->localizedDescription);
}

// -------------------------------------------------------------------------- reveal

void QXLUTBrowser::revealLibrary() {
    if (m_closed) return;
    qx::Error error;
    // The folder is made sure of first, so that there is something to open; a failure here is
    // reported in the status and nothing is opened.
    if (!QXLUTEnsureDirectory(m_library->rootURL(), m_library->rootURL(), &error)) {
        setStatus(error.localizedDescription);
        return;
    }
    if (!ns::Workspace::shared().openURL(m_library->rootURL(), nullptr)) setStatus("无法打开 LUT 文件夹");
}
