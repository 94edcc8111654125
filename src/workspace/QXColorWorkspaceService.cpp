// SPDX-License-Identifier: Apache-2.0
// The service's wiring of inspectors to their workspace windows.
#include "workspace/QXColorWorkspaceService.h"

#include <map>
#include <optional>
#include <string>

#include "appkit/NSView.h"
#include "effect/QXLUTLibrary.h"
#include "effect/QXNotifications.h"
#include "foundation/NSNotificationCenter.h"
#include "inspector/QXInspector.h"
#include "workspace/QXColorWorkspace.h"

namespace {

struct Entry {
    std::weak_ptr<ns::View> inspector;
    std::shared_ptr<QXColorWorkspace> workspace;
    // The renderer the inspector was made with; not owned, may be null.
    QXRenderer* renderer = nullptr;
    ns::ScopedObserver requests;
    ns::ScopedObserver closes;
};

std::map<fx::APIManager*, Entry>& entries() {
    static auto* map = new std::map<fx::APIManager*, Entry>();
    return *map;
}

// Entries whose inspector has gone are closed, so no window outlives its editor.
void prune() {
    auto& map = entries();
    for (auto it = map.begin(); it != map.end();) {
        if (it->second.inspector.expired()) {
            it->second.workspace->close();
            it = map.erase(it);
        } else {
            ++it;
        }
    }
}

// The title the inspector gives its workspace: the window edits the clip in hand.
constexpr const char* kWorkspaceTitle = "Quilo调色 · 当前片段";

// A page request comes from the viewer or the tracking pass; the "控制面板" button asks
// for no page.
void open(fx::APIManager* manager, const std::optional<std::string>& page, std::optional<std::int64_t> maskKind) {
    prune();
    const auto it = entries().find(manager);
    if (it == entries().end()) return;
    const std::shared_ptr<ns::View> inspector = it->second.inspector.lock();
    const std::shared_ptr<QXColorWorkspace> workspace = it->second.workspace;
    // An inspector the user cannot see (its panel closed) opens nothing: a window it
    // brought up would stay until the inspector goes. Nor does one without a renderer,
    // whose window would have no scopes, previews or LUT preparation.
    if (!inspector || !inspector->window() || !it->second.renderer) return;
    // The tracking pass only brings the window up: a shown window keeps its page.
    const bool tracking = page == "tracking";
    if (tracking && workspace->visible()) return;
    auto* editor = dynamic_cast<qx::QXInspector*>(inspector.get());
    // One LUT chooser on screen: the inspector's LUT browser closes first.
    if (editor) editor->assetRows().closeBrowser();
    // The window opens on the node last selected there or by a card: its own handler
    // selects it and, while shown, turns to the tool page. The tracking pass only
    // brings the window up as it was. So do the button and a request for the masks or
    // the scopes page while the window's own selection is a row of shared masks (an
    // unassigned mask, a stamp, the faces just imported): the window announces no such
    // row, so the node the inspector remembers is older than it (a card clicked since
    // would have replaced it), and these pages show the selection as it is. The tools
    // page and a new mask still take the remembered node: a shared row has no tool.
    // A row whose mask has gone since (its creation undone, a reset, a preset without
    // it) is no selection to keep: every request, the tracking pass's too, opens on
    // the remembered node, which the window would otherwise trade for its first row.
    const bool sharedRow = workspace->selectedNode() == "shared" && workspace->selectedMask();
    const bool heldRow = sharedRow && workspace->selectsHeldSharedMask();
    const bool keepsSelection = !maskKind && (!page || page == "masks" || page == "scopes");
    const bool announce = tracking ? sharedRow && !heldRow : !(heldRow && keepsSelection);
    if (editor && announce && !editor->workspaceSelectedNode().empty())
        ns::NotificationCenter::defaultCenter().post(
            QXWorkspaceToolSelection, manager,
            ns::Value(ns::Dictionary{{"node", ns::Value(editor->workspaceSelectedNode())},
                                     {"source", ns::Value("inspector")}}));
    // A shown window only changes page; asking the host again would make a second one.
    if (!workspace->visible()) workspace->showRelativeToView(inspector.get());
    if (page && !tracking) workspace->showPage(*page, maskKind);
}

}  // namespace

QXInspectorViewMaker QXWorkspaceInspectorViewFactory(QXInspectorViewMaker base) {
    return [base = std::move(base)](fx::APIManager* manager, QXRenderer* renderer) -> std::shared_ptr<ns::View> {
        std::shared_ptr<ns::View> view = base ? base(manager, renderer) : nullptr;
        if (!view || !manager) return view;
        prune();
        Entry& entry = entries()[manager];
        if (entry.workspace) entry.workspace->close();
        entry.inspector = view;
        entry.renderer = renderer;
        entry.workspace = QXColorWorkspace::create(manager, renderer, QXLUTLibrary::create(), kWorkspaceTitle);
        ns::NotificationCenter& center = ns::NotificationCenter::defaultCenter();
        entry.requests = ns::ScopedObserver(
            center, center.addObserver(QXColorWorkspaceRequested, manager, [manager](const ns::Notification& n) {
                const ns::Value& info = n.userInfo;
                const std::string page = info["page"].isString() ? info["page"].string() : "tools";
                std::optional<std::int64_t> kind;
                if (info["maskKind"].isNumber()) kind = info["maskKind"].integerValue();
                open(manager, page, kind);
            }));
        entry.closes = ns::ScopedObserver(
            center, center.addObserver(QXColorWorkspaceCloseRequested, manager, [manager](const ns::Notification&) {
                if (const std::shared_ptr<QXColorWorkspace> workspace = QXWorkspaceForManager(manager))
                    workspace->close();
            }));
        if (auto* inspector = dynamic_cast<qx::QXInspector*>(view.get())) {
            if (QXThemeButton* button = inspector->workspaceButton())
                button->setAction([manager](ns::Control&) { open(manager, std::nullopt, std::nullopt); });
            // The window closes when its inspector leaves its window or goes; the
            // entry itself is dropped at the next look-up.
            inspector->setWorkspaceClose([weak = std::weak_ptr<QXColorWorkspace>(entry.workspace)] {
                if (const std::shared_ptr<QXColorWorkspace> workspace = weak.lock()) workspace->close();
            });
        }
        return view;
    };
}

std::shared_ptr<QXColorWorkspace> QXWorkspaceForManager(fx::APIManager* manager) {
    prune();
    const auto it = entries().find(manager);
    return it == entries().end() ? nullptr : it->second.workspace;
}
