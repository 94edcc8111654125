// SPDX-License-Identifier: Apache-2.0
// The LUT rows: the menu, the file panel, background preparation and the commit.
#include "inspector/QXLUTAssetRow.h"

#include <algorithm>
#include <cmath>

#include "appkit/NSAlert.h"
#include "appkit/NSFont.h"
#include "appkit/NSImage.h"
#include "appkit/NSMenu.h"
#include "appkit/NSSavePanel.h"
#include "appkit/NSWorkspace.h"
#include "effect/QXCustomValues.h"
#include "effect/QXHostAction.h"
#include "effect/QXLUTFile.h"
#include "effect/QXLUTLibrary.h"
#include "effect/QXModel.h"
#include "effect/QXNotifications.h"
#include "effect/QXParameterEdit.h"
#include "effect/QXParameters.h"
#include "foundation/NSDispatch.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSNotificationCenter.h"
#include "fxplug/FxHostServices.h"
#include "fxplug/FxParameterAPI.h"
#include "inspector/QXInspectorViews.h"
#include "inspector/QXLUTLoadRegistry.h"
#include "inspector/QXTheme.h"
#include "renderer/QXRendererViews.h"

namespace qx {

namespace {

// The factory is a function-local static, built on first use, so registration works however early
// it happens. Setter and getter share this one object. It stays empty until something is
// registered, and browseAsset then opens no browser.
QXAssetBrowserFactory& assetBrowserFactory() {
    static QXAssetBrowserFactory factory;
    return factory;
}

// With 130 library entries the menu lists the first 100 and ends with an item that opens the
// browser. With exactly 100 that extra item is not added.
constexpr std::size_t kMenuEntries = 100;

qx::Error assetError(const char* message) { return qx::Error("com.quilo.color", 1, message); }

// The number after "look" for look1..look4, else 0.
int lookNumber(std::string_view key) {
    // The length test comes first, so key[4] is never read past the end. "look3" gives '3' - '0' =
    // 3, while "look0" and "input" give 0 and so get no on/off switch.
    if (key.size() != 5 || key.substr(0, 4) != "look" || key[4] < '1' || key[4] > '4') return 0;
    return key[4] - '0';
}

std::string nameWithoutExtension(const std::string& path) {
    std::string name = ns::lastPathComponent(path);
    const std::string extension = ns::pathExtension(name);
    // The extra 1 drops the dot, which the extension does not include: "Film.cube" has 9
    // characters, 9 - 4 - 1 = 4, leaving "Film". A name without an extension is kept whole.
    if (!extension.empty()) name.resize(name.size() - extension.size() - 1);
    return name;
}

}  // namespace

void QXShowError(const std::optional<std::string>& message) {
    ns::Alert alert;
    alert.setMessageText("Quilo调色");
    // Only a missing message gets the fallback text; an empty string is shown as it is.
    alert.setInformativeText(message ? *message : std::string("操作未完成"));
    alert.addButtonWithTitle("好");
    alert.runModal();
}

// The left part has fixed positions, the folder and remove buttons hang off the right edge, and
// the choose button takes what is left. At width 300 it spans 97 to 245, the folder starts at 249
// and remove at 277. Below width 217 the choose button stops shrinking and stays 65 wide.
void QXLayoutAssetRow(const QXAssetRowViews& views, double width) {
    const bool eye = views.eye != nullptr;
    if (eye) views.eye->setFrame({0, 5, 18, 20});
    views.browse->setFrame({eye ? 20.0 : 0.0, 4, 20, 24});
    // Both variants end at x = 94 (43 + 51 and 25 + 69), so the choose buttons line up whether or
    // not a row has an eye.
    views.label->setFrame(eye ? ns::Rect{43, 7, 51, 18} : ns::Rect{25, 7, 69, 18});
    views.choose->setFrame({97, 3, std::max(width - 152, 65.0), 26});
    views.folder->setFrame({width - 51, 4, 24, 24});
    views.remove->setFrame({width - 23, 4, 22, 24});
}

QXLUTAssetRows::QXLUTAssetRows(Context context) : m_context(std::move(context)) {}

QXLUTAssetRows::~QXLUTAssetRows() {
    // Both calls need the members intact, so they run in the destructor body. m_lifetime is
    // declared last and therefore destroyed first, after which late callbacks see it expired and
    // leave the rows alone.
    cancelAssetLoads();
    closeBrowser();
}

// The views are shared between the returned row and m_rows, so later refreshes change the controls
// on screen. A second call for the same key replaces the kept views. The handlers hold a plain
// `this`, so the controller has to outlive the use of its buttons.
std::shared_ptr<ns::View> QXLUTAssetRows::assetRow(const std::string& key, const std::string& title) {
    QXAssetRowViews views;
    auto row = std::make_shared<QXFlippedView>();
    row->setIdentifier("asset:" + key);
    views.row = row;
    views.label = QXLabel(title, 11);

    const auto button = [&](std::string text, void (QXLUTAssetRows::*action)(ns::Button&)) {
        std::shared_ptr<QXThemeButton> b = QXButton(std::move(text), [this, action](ns::Control& sender) {
            (this->*action)(static_cast<ns::Button&>(sender));
        });
        // The identifier is how an action learns its slot. One method serves the buttons of every
        // row because it reads the key back from its sender.
        b->setIdentifier(key);
        return b;
    };
    views.browse = button("▦", &QXLUTAssetRows::browseAsset);
    views.browse->setBordered(false);
    views.browse->setFont(ns::Font::systemFontOfSize(19));
    views.browse->setAccessibilityLabel(title + "缩略图浏览库");
    views.choose = button(QXAssetNoneTitle, &QXLUTAssetRows::chooseAsset);
    views.choose->setAlignment(ns::TextAlignment::Left);
    views.choose->setAccessibilityLabel(title);
    views.remove = button("×", &QXLUTAssetRows::removeAsset);
    views.remove->setToolTip("移除此 LUT");
    views.remove->setAccessibilityLabel(title + "移除");
    views.folder = button("", &QXLUTAssetRows::openLibraryFolder);
    views.folder->setBordered(false);
    views.folder->setImage(ns::Image::imageWithSystemSymbolName("folder", "LUT文件夹"));
    views.folder->setAccessibilityLabel(title + "文件夹");
    if (lookNumber(key) > 0) {
        views.eye = button("", &QXLUTAssetRows::lookEnabled);
        views.eye->setBordered(false);
        views.eye->setButtonType(ns::ButtonType::PushOnPushOff);
        views.eye->setAccessibilityLabel(title + "启用");
    }
    // The eye is null for input and look0, hence the test before adding.
    for (const std::shared_ptr<ns::View>& view : std::initializer_list<std::shared_ptr<ns::View>>{
             views.eye, views.browse, views.label, views.choose, views.folder, views.remove})
        if (view) row->addSubview(view);
    m_rows[key] = views;
    return row;
}

// m_rows compares with std::less<>, so a string_view is looked up without building a string. The
// returned pointer stays valid while the entry exists, as map nodes do not move. An unknown key
// gives null, which callers must test.
const QXAssetRowViews* QXLUTAssetRows::rowViews(std::string_view key) const {
    const auto it = m_rows.find(key);
    return it == m_rows.end() ? nullptr : &it->second;
}

void QXLUTAssetRows::setChooseTitle(const std::string& key, const std::string& title) {
    if (const QXAssetRowViews* views = rowViews(key)) views->choose->setTitle(title);
}

// ---- The LUT menu ------------------------------------------------------------------

void QXLUTAssetRows::chooseAsset(ns::Button& sender) {
    const std::string key = sender.identifier();
    // Clears any earlier choice, so closing this menu without choosing performs nothing.
    m_pendingAssetMenuCommand = {};
    // At most one scan started here runs at a time. The menu does not wait for it but is built
    // from the entries the library holds now. The flag is cleared whether the scan succeeds or
    // fails, so a failed scan does not block the next one.
    if (m_context.library && !m_menuScanRunning) {
        m_menuScanRunning = true;
        std::weak_ptr<char> alive = m_lifetime;
        m_context.library->reloadAsync([this, alive](const qx::Error*) {
            if (!alive.expired()) m_menuScanRunning = false;
        });
    }

    ns::Menu menu("LUT");
    // `kind` is captured as a bare pointer, so pass string literals only. Choosing an item merely
    // queues its command; the work starts once the menu is closed.
    const auto item = [&](ns::Menu& into, const std::string& title, const char* kind, ns::Value payload) {
        ns::MenuItem* added = into.addItemWithTitle(title, [this, kind](ns::MenuItem& chosen) {
            queueAssetMenuCommand(kind, chosen.representedObject());
        });
        added->setRepresentedObject(std::move(payload));
    };
    const auto payload = [&](const std::string& path) {
        return ns::Value(ns::Dictionary{{"key", ns::Value(key)}, {"path", ns::Value(path)}});
    };
    // Profile 0 matters only for the input slot, where this item also resets inputProfile. For the
    // looks performAssetMenuCommand ignores it.
    item(menu, QXAssetNoneTitle, "item",
         ns::Value(ns::Dictionary{{"key", ns::Value(key)}, {"path", ns::Value("")}, {"profile", ns::Value(0)}}));
    if (key == "input") {
        const QXDescriptor* profiles = QXDescriptorForKey("inputProfile");
        // Starts at 1 because the item above already covers option 0. The empty path means that
        // picking a profile also removes the input slot's LUT. Without a descriptor the loop adds
        // nothing.
        for (std::size_t i = 1; profiles && i < profiles->options.size(); ++i)
            item(menu, profiles->options[i], "item",
                 ns::Value(ns::Dictionary{{"key", ns::Value("input")},
                                          {"profile", ns::Value(static_cast<int>(i))},
                                          {"path", ns::Value("")}}));
    }
    menu.addItem(ns::MenuItem::separatorItem());
    item(menu, "缩略图浏览库…", "browse", ns::Value(key));
    item(menu, "载入 LUT 文件…", "file", ns::Value(key));
    const std::vector<QXLUTLibraryEntry> entries =
        m_context.library ? m_context.library->entries() : std::vector<QXLUTLibraryEntry>{};
    std::map<std::string, ns::Menu*> folders;
    for (std::size_t i = 0; i < entries.size() && i < kMenuEntries; ++i) {
        const QXLUTLibraryEntry& entry = entries[i];
        ns::Menu* into = &menu;
        if (!entry.relativeFolder.empty()) {
            // The submenu is made when the folder's first entry turns up and reused for later
            // ones. The whole relativeFolder string is key and title, so "a/b" becomes one submenu
            // of that name, not two nested ones. The raw pointer is good as long as `menu`, which
            // holds the submenu through its item.
            auto& folder = folders[entry.relativeFolder];
            if (!folder) {
                ns::MenuItem* holder = menu.addItemWithTitle(entry.relativeFolder);
                holder->setSubmenu(std::make_shared<ns::Menu>(entry.relativeFolder));
                folder = holder->submenu();
            }
            into = folder;
        }
        item(*into, entry.name, "item", payload(entry.path));
    }
    if (entries.size() > kMenuEntries) item(menu, "更多 LUT，请打开缩略图浏览库…", "browse", ns::Value(key));

    // The choice is read right after this call, which therefore has to return only once the menu
    // is closed and the item's action has run.
    menu.popUpMenuPositioningItem(nullptr, {0, sender.frame().size.height}, &sender);

    // The choice is performed after the menu has closed, on a later turn, and only
    // while the inspector is still shown.
    ns::Value command = m_pendingAssetMenuCommand;
    m_pendingAssetMenuCommand = {};
    // Empty when the menu was dismissed without a choice.
    if (!command) return;
    std::weak_ptr<char> alive = m_lifetime;
    ns::mainQueue().async([this, alive, command] {
        // The lifetime test has to come first, since inWindow() already reads members.
        if (!alive.expired() && inWindow()) performAssetMenuCommand(command);
    });
}

void QXLUTAssetRows::queueAssetMenuCommand(const std::string& kind, const ns::Value& payload) {
    // The payload is the plain slot key for "browse" and "file", and a dictionary with "key",
    // "path" and sometimes "profile" for "item". performAssetMenuCommand depends on these shapes.
    m_pendingAssetMenuCommand = ns::Value(ns::Dictionary{{"kind", ns::Value(kind)}, {"payload", payload}});
}

void QXLUTAssetRows::performAssetMenuCommand(const ns::Value& command) {
    const std::string& kind = command["kind"].string();
    const ns::Value& payload = command["payload"];
    if (kind == "browse") {
        const QXAssetRowViews* views = rowViews(payload.string());
        if (views) browseAsset(*views->browse);
    } else if (kind == "file") {
        chooseFileForKey(payload.string());
    } else if (kind == "item") {
        const std::string key = payload["key"].string();
        // The key arrives as menu data, so anything outside the known slots is dropped before it
        // can reach the asset state.
        if (std::find(QXAssetKeys.begin(), QXAssetKeys.end(), key) == QXAssetKeys.end()) return;
        setAssetPath(payload["path"].string(), key);
        // Library entries carry no "profile", so choosing a LUT file leaves inputProfile alone.
        // Choosing profile 2 first commits the empty path for "input", then writes 2.0 to
        // inputProfile in a second edit of its own.
        if (key == "input" && payload.contains("profile")) {
            if (!m_context.manager || !m_context.manager->api<fx::ParameterSettingAPI_v6>()) return;
            QXParameterEdit edit(m_context.manager, this);
            if (!edit.isOpen()) return;
            edit.write("inputProfile", payload["profile"].doubleValue());
            edit.noticeChange();
        }
    }
}

void QXLUTAssetRows::chooseFileForKey(const std::string& key) {
    ns::OpenPanel panel;
    panel.setAllowedContentTypes({"cube"});
    panel.setAllowsMultipleSelection(false);
    panel.setCanChooseDirectories(false);
    panel.setMessage("选择 .cube 立体 LUT");
    // inWindow() is asked after the panel returns, because the inspector can go away while the
    // panel is up. Cancelling leaves the slot and any load in flight untouched.
    if (panel.runModal() != ns::ModalResponseOK || panel.URL().empty() || !inWindow()) return;
    setAssetPath(panel.URL(), key);
}

// ---- Row buttons ---------------------------------------------------------------------

QXAssetBrowserRequest QXLUTAssetRows::browserRequest(const std::string& key, const std::string& selectedPath) {
    std::weak_ptr<char> alive = m_lifetime;
    QXAssetBrowserRequest request;
    request.library = m_context.library;
    request.preview = m_context.renderer ? m_context.renderer->lookLUTPreview() : nullptr;
    request.selectedPath = selectedPath;
    request.palette = QXThemePalette();
    // The browser may outlive the rows, so the selection checks the lifetime before touching
    // `this`. In that case it still returns a progress, already cancelled, and completes on a
    // later main-queue turn rather than inside the caller's own call.
    request.selection = [this, alive, key](const std::string& path, QXAssetBrowser::SelectionCompletion completion)
        -> std::shared_ptr<ns::Progress> {
        if (!alive.expired()) return setAssetPath(path, key, std::move(completion));
        // The rows have gone with their inspector: nothing is committed.
        auto progress = std::make_shared<ns::Progress>(1);
        progress->cancel();
        if (completion)
            ns::mainQueue().async([completion] {
                const qx::Error cancelled = QXLUTLoadCancelledError();
                completion(&cancelled);
            });
        return progress;
    };
    return request;
}

void QXLUTAssetRows::browseAsset(ns::Button& sender) {
    // When set, this callback takes over completely: no browser is closed, created or remembered
    // here.
    if (m_context.browse) {
        m_context.browse(sender.identifier(), sender);
        return;
    }
    // One chooser at a time: the effect's workspace window closes, and a new browser
    // replaces (and closes) the one open.
    fx::APIManager* manager = m_context.manager;
    if (manager) ns::NotificationCenter::defaultCenter().post(QXColorWorkspaceCloseRequested, manager);
    closeBrowser();
    auto* action = manager ? manager->api<fx::CustomParameterActionAPI_v4>() : nullptr;
    const QXAssetBrowserFactory& factory = QXRegisteredAssetBrowserFactory();
    // By now the previous browser is closed, even if no new one can be opened.
    if (!action || !factory) return;
    const std::string key = sender.identifier();
    std::string current;
    {
        // The inner block ends this host action before the browser is created; the window request
        // below opens its own.
        QXHostActionScope scope(action, this);
        const ns::Value path = QXReadAssets(manager, action->currentTime()).paths()[key];
        // A slot without a LUT has no entry in the paths, so `current` stays empty and nothing is
        // preselected.
        if (path.isString()) current = path.string();
    }
    std::weak_ptr<char> alive = m_lifetime;
    std::shared_ptr<QXAssetBrowser> browser = factory(browserRequest(key, current));
    if (!browser) return;
    // Must be stored before the host is asked, because the reply shows a browser only if it is
    // still m_browser.
    m_browser = browser;

    // The host's window for it, or a popover at the row's browse button.
    std::weak_ptr<QXAssetBrowser> weakBrowser = browser;
    auto* v3 = manager->api<fx::RemoteWindowAPI_v3>();
    // The reply holds the browser weakly, so an unanswered request does not keep a closed one
    // alive. A null parent means the host gave no window, and the popover is used instead.
    const auto reply = [this, alive, weakBrowser, key, manager, v3](ns::View* parent, const qx::Error*) {
        const auto show = [=, this] {
            std::shared_ptr<QXAssetBrowser> shown = weakBrowser.lock();
            // A browser replaced (or closed) before the host answered is not shown.
            if (alive.expired() || !shown || shown != m_browser) return;
            if (!parent) {
                const QXAssetRowViews* views = rowViews(key);
                if (views && views->browse) shown->showRelativeToView(*views->browse);
                return;
            }
            shown->showInRemoteParent(*parent, [manager, v3] {
                // v3 is null when the window came through one of the older interfaces; there is
                // then no close request to send.
                if (!v3) return;
                QXHostActionScope scope(manager->api<fx::CustomParameterActionAPI_v4>(), v3);
                v3->closeRemoteWindow();
            });
        };
        // The host may answer on another thread, while showing touches views and m_browser. The
        // lifetime and replacement checks sit inside `show`, so they too run on the main thread.
        if (ns::isMainThread())
            show();
        else
            ns::mainQueue().async(show);
    };
    const auto size = [](ns::Size s) { return fx::Size{s.width, s.height}; };
    const fx::Size minimum = size(browser->minimumContentSize()), maximum = size(browser->maximumContentSize());
    QXHostActionScope scope(action, this);
    // The newest interface the host offers wins. v3 and v2 take a size range, the oldest a single
    // size, hence the preferred one. With none of them the popover opens directly at the sender.
    if (v3) {
        v3->remoteWindowWithMinimumSize(minimum, maximum, reply);
    } else if (auto* v2 = manager->api<fx::RemoteWindowAPI_v2>()) {
        v2->remoteWindowWithMinimumSize(minimum, maximum, reply);
    } else if (auto* v1 = manager->api<fx::RemoteWindowAPI>()) {
        v1->remoteWindowOfSize(size(browser->preferredContentSize()), reply);
    } else {
        browser->showRelativeToView(sender);
    }
}

// Does nothing when no browser is open, so the destructor and browseAsset call it without
// checking.
void QXLUTAssetRows::closeBrowser() {
    // Forgotten first: closing may call back into the rows.
    if (std::shared_ptr<QXAssetBrowser> open = std::exchange(m_browser, nullptr)) open->close();
}

void QXSetAssetBrowserFactory(QXAssetBrowserFactory factory) { assetBrowserFactory() = std::move(factory); }

const QXAssetBrowserFactory& QXRegisteredAssetBrowserFactory() { return assetBrowserFactory(); }

void QXLUTAssetRows::removeAsset(ns::Button& sender) { setAssetPath("", sender.identifier()); }

void QXLUTAssetRows::openLibraryFolder(ns::Button&) {
    const std::string root = m_context.library ? m_context.library->rootURL() : QXLUTLibrary::defaultRootURL();
    qx::Error error;
    // The folder is created first, with its parents, so there is something to open. If creation
    // fails the open is skipped, and the alert shows the error of the step that failed.
    if (!ns::createDirectory(root, true, &error) || !ns::Workspace::shared().openURL(root, &error))
        QXShowError(error.localizedDescription);
}

void QXLUTAssetRows::lookEnabled(ns::Button& sender) {
    const int n = lookNumber(sender.identifier());
    if (n == 0 || !m_context.writer) return;
    // The parameter number is one above the slot's: the eye of "look1" writes "look2Enabled".
    // refreshRows uses the same offset, and the two must change together.
    m_context.writer->writeGraphicValues(
        {{"look" + std::to_string(n + 1) + "Enabled", sender.state() == ns::ControlStateValueOn ? 1.0 : 0.0}});
}

// ---- Loading and committing ---------------------------------------------------------

std::shared_ptr<ns::Progress> QXLUTAssetRows::setAssetPath(const std::string& path, const std::string& key,
                                                           QXAssetCompletion completion) {
    // A new choice or a removal voids the slot's earlier load. Cancelling alone is not enough,
    // since its result may already be on the way; without its ID that result is turned down when
    // it arrives.
    if (const auto it = m_assetLoads.find(key); it != m_assetLoads.end()) {
        it->second->cancel();
        m_assetLoads.erase(it);
    }
    m_assetLoadIDs.erase(key);

    std::weak_ptr<char> alive = m_lifetime;
    // Removal needs no preparation, so it commits before returning. The progress is complete even
    // if the commit failed; only the completion tells the outcome, and it runs on a later
    // main-queue turn.
    if (path.empty()) {
        qx::Error error;
        const bool committed = commitAssetPath("", key, &error);
        auto progress = std::make_shared<ns::Progress>(1);
        progress->setCompletedUnitCount(1);
        if (completion)
            ns::mainQueue().async([completion, committed, error] { completion(committed ? nullptr : &error); });
        return progress;
    }

    // IDs only count up, so a stale result cannot match a newer choice. If file A got 1 and file B
    // then got 2 for the same slot, A's late result finds 2 and ends as cancelled.
    const std::uint64_t loadID = ++m_nextAssetLoadID;
    m_assetLoadIDs[key] = loadID;
    // Registered for the process, so that a reset of the slot in any view voids it.
    auto load = std::make_shared<QXLUTLoad>(QXLUTLoadSlotFor(m_context.manager, key));
    // Runs when the preparation ends. It checks that the rows still live, that this is the slot's
    // latest choice with the inspector showing, and that no reset voided the load. Only then does
    // it commit. It holds `load` itself, which keeps that object alive until the result lands.
    auto finished = [this, alive, path, key, loadID, completion, load](const qx::Error* prepared) {
        const auto late = [&] {
            const qx::Error cancelled = QXLUTLoadCancelledError();
            if (completion) completion(&cancelled);
        };
        if (alive.expired()) return late();
        const auto it = m_assetLoadIDs.find(key);
        if (it == m_assetLoadIDs.end() || it->second != loadID || !inWindow()) return late();
        // Forgotten before the commit and refresh, otherwise loading(key) would still be true and
        // refreshRows would put the loading title back.
        m_assetLoads.erase(key);
        m_assetLoadIDs.erase(key);
        std::optional<qx::Error> error;
        if (!load->current())
            // A reset in another view came first; what it reset stays as it left it.
            error = QXLUTLoadCancelledError();
        else if (prepared)
            error = *prepared;
        if (!error) {
            qx::Error commitError;
            if (!commitAssetPath(path, key, load.get(), &commitError)) error = commitError;
        }
        // The order matters: the refresh rewrites title and tooltip from the stored path, so
        // marking the row as failed first would be undone at once. The stored path is unchanged,
        // and the next refresh shows it again.
        if (error) {
            if (m_context.refresh) m_context.refresh();
            if (const QXAssetRowViews* views = rowViews(key)) {
                views->choose->setTitle(QXAssetFailedTitle);
                views->choose->setToolTip(error->localizedDescription);
            }
        }
        // The error is a local, so the pointer is good only during the call; a receiver that needs
        // it later must copy it.
        if (completion) completion(error ? &*error : nullptr);
    };
    // `finished` must not run before this call returns: the progress is recorded and the loading
    // title set only below, and would otherwise outlast the load.
    std::shared_ptr<ns::Progress> progress = m_context.renderer
                                                 ? m_context.renderer->prepareLUTPath(path, std::move(finished))
                                                 : QXLUTPrepareAsync(path, std::move(finished));
    if (progress) m_assetLoads[key] = progress;
    load->track(progress);
    setChooseTitle(key, QXAssetLoadingTitle);
    return progress;
}

bool QXLUTAssetRows::commitAssetPath(const std::string& path, const std::string& key, qx::Error* error) {
    // No landing load means no check that the slot's tool is still present. Removals come this
    // way.
    return commitAssetPath(path, key, nullptr, error);
}

bool QXLUTAssetRows::commitAssetPath(const std::string& path, const std::string& key, const QXLUTLoad* landing,
                                     qx::Error* error) {
    auto* action = m_context.manager ? m_context.manager->api<fx::CustomParameterActionAPI_v4>() : nullptr;
    if (!action) return qx::fail(error, assetError(QXAssetNoActionMessage));
    bool written = false;
    try {
        // The notice follows the recently used list, which the rows it refreshes show.
        QXParameterEdit edit(m_context.manager, this);
        const ns::Time time = edit.time();
        // An undo, a redo or a preset took the slot's tool away while the LUT was
        // prepared: written now, the LUT would wait in the project for the tool's return.
        if (landing && !QXLUTLoadSlotPresent(landing->slot(), time)) return qx::fail(error, QXLUTLoadCancelledError());
        // The whole asset state is read, changed for one key and written back, so the other slots
        // keep their LUTs. Reading inside the edit takes the state as it is now, not as it was
        // when the load began.
        QXAssetState assets = QXReadAssets(m_context.manager, time);
        ns::Dictionary paths = assets.paths().mutableDictionary();
        if (path.empty())
            paths.erase(key);
        else
            paths[key] = ns::Value(path);
        assets.setPaths(ns::Value(std::move(paths)));
        written = QXWriteAssets(m_context.manager, assets, time);
        edit.close();
        if (written) {
            // Tests for the prefix "look", so look0 to look4 enter the recently used list, while
            // the input LUT and removals do not.
            if (!path.empty() && key.rfind("look", 0) == 0 && m_context.library)
                m_context.library->recordUsedPath(path);
            edit.noticeChange();
        }
    } catch (...) {
        // Anything thrown above turns into the ordinary rejected error, so callers have only the
        // bool and `error` to handle.
        written = false;
    }
    return written || qx::fail(error, assetError(QXAssetRejectedMessage));
}

void QXLUTAssetRows::cancelAssetLoads() {
    // No null test is needed, as setAssetPath stores only non-null progresses. Clearing the IDs as
    // well makes results already under way end as cancelled.
    for (auto& [key, progress] : m_assetLoads) progress->cancel();
    m_assetLoads.clear();
    m_assetLoadIDs.clear();
}

void QXLUTAssetRows::refreshRows(const ns::Value& paths) {
    auto* retrieval = m_context.manager ? m_context.manager->api<fx::ParameterRetrievalAPI_v6>() : nullptr;
    auto* action = m_context.manager ? m_context.manager->api<fx::CustomParameterActionAPI_v4>() : nullptr;
    const ns::Time time = action ? action->currentTime() : ns::Time::zero();
    for (const auto& [key, views] : m_rows) {
        const ns::Value& stored = paths[key];
        const std::string path = stored.isString() ? stored.string() : std::string();
        // Loading wins over the stored path, and an empty path over a name: "/LUTs/Film.cube"
        // shows as "Film". Tooltip and remove button follow the stored path even during a load,
        // since that LUT is still in effect until the commit.
        views.choose->setTitle(loading(key) ? QXAssetLoadingTitle
                               : path.empty() ? QXAssetNoneTitle
                                              : nameWithoutExtension(path));
        views.choose->setToolTip(path.empty() ? QXAssetEmptyToolTip : path);
        views.remove->setEnabled(!path.empty());
        if (views.eye) {
            const int n = lookNumber(key);
            // Without the retrieval interface the eye shows the look as on. Stored values count as
            // on from 0.5 upwards.
            double enabled = 1;
            const std::uint32_t pid = QXParameterIDForKey("look" + std::to_string(n + 1) + "Enabled");
            if (retrieval) retrieval->getFloatValue(&enabled, pid, time);
            const bool on = enabled >= 0.5;
            views.eye->setState(on ? ns::ControlStateValueOn : ns::ControlStateValueOff);
            views.eye->setImage(ns::Image::imageWithSystemSymbolName(on ? "eye" : "eye.slash", on ? "启用" : "旁路"));
        }
    }
}

}  // namespace qx
