// SPDX-License-Identifier: Apache-2.0
// QXColorWorkspace: the controller of the auxiliary workspace, the wide strip (or,
// expanded, large panel) beside the host's viewer. The service never makes a window
// for it: it asks the host for a remote window and puts its root view into the view
// the host hands over. Under a header row (tool-type toolbar, size toggle, close) a
// split view holds three columns: the layer list (the whole grading stack in render
// order, last-applied stage on top, each tool followed by its masks), the editor pane
// (an inspector in workspace mode for the selected tool, the mask editor with the
// shared-mask assignments, or the LUT page) and the scope pane (four scope plots of
// the final output and the tracking preview).
//
// Lifetime: one object is shown and closed repeatedly. Every request to the host
// carries a session number; every block that outlives a call (host replies,
// main-queue hops, LUT-browser callbacks) holds the QXWorkspaceLifetime box and the
// counters it depends on, never the workspace, so a reply or result that arrives
// after `close` or after a newer request does nothing.
//
// Edits: every change to the project (add a layer, create, link or delete a mask,
// enable or bypass a row) is one host action on the root host, one named undo group,
// one read of the tool document at the host's current time, one write, and a
// QXModelChanged notice when something was written. The list itself holds no state
// beyond the selection: it is rebuilt from the host on every QXModelChanged.
//
// The class is split by topic: QXColorWorkspace.cpp (construction, presentation,
// lifetime, header layout, errors, palette), +Layers (the layer list, its cells,
// selection, the editor pane and pages), +Edits (the edits), +Scopes (the scope pane
// and the tracking preview's wiring), +LUTPage (the LUT page's target, selection
// context and commit). The pure arithmetic of the layout is QXWorkspaceLayout.h.
// Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appkit/NSButton.h"
#include "appkit/NSMenu.h"
#include "appkit/NSScrollView.h"
#include "appkit/NSSplitView.h"
#include "appkit/NSTableView.h"
#include "appkit/NSView.h"
#include "effect/QXLUTLibrary.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSTime.h"
#include "foundation/NSValue.h"
#include "foundation/QXError.h"
#include "fxplug/FxAPIManager.h"
#include "fxplug/FxParameterAPI.h"
#include "inspector/QXTheme.h"
#include "inspector/QXThemeControls.h"
#include "workspace/QXLUTBrowserViews.h"
#include "workspace/QXWorkspaceButton.h"
#include "workspace/QXWorkspaceLayout.h"

namespace ns {
class ImageView;
class Progress;
class Window;
}  // namespace ns

namespace qx {
class QXInspector;
class QXWorkspaceMaskEditing;
}  // namespace qx

class QXColorWorkspace;
class QXLUTBrowser;
class QXRenderer;
class QXRendererViews;
class QXScopePlot;
class QXToolManager;
class QXTrackingPreview;
struct QXUniforms;

// ---- names ------------------------------------------------------------------------------

// Posted (object: the workspace) with {"message": text} for every reported error.
inline constexpr const char* QXColorWorkspaceError = "QXColorWorkspaceError";
inline constexpr const char* QXColorWorkspaceDefaultTitle = "Quilo调色";
inline constexpr const char* QXColorWorkspaceAccessibilityLabel = "Quilo调色控制面板";

// User defaults of the split (standard domain of the service).
inline constexpr const char* QXWorkspaceLayerFractionKey = "com.quilo.color.workspace.layerFraction.v3";
inline constexpr const char* QXWorkspaceScopeFractionKey = "com.quilo.color.workspace.scopeFraction.v1";

// The pages, in index order: "tools", "masks", "lut", "scopes".
const std::vector<std::string>& QXWorkspacePageNames();
// The native render order of the base stages, as the list shows them.
const std::vector<std::string>& QXWorkspaceBaseStageOrder();
// The system symbol of a tool type's toolbar button and row glyph ("square" for a
// type without one).
std::string QXWorkspaceToolSymbol(const std::string& type);
// Row title of a mask kind 0..5 ("椭圆" … "亮度"); empty outside.
std::string QXWorkspaceMaskKindName(std::int64_t kind);
// The add-mask menu's item titles by kind 0..5 ("椭圆", "矩形", "钢笔", "线性渐变",
// "HSL 选区", "亮度选区").
const std::vector<std::string>& QXWorkspaceMaskMenuTitles();

// The theme palette with the workspace's four colours ("background", "card", "field",
// "border"), light or dark as the theme is now.
QXBrowserPalette QXWorkspacePalette();

// ---- small classes ----------------------------------------------------------------------

// The box through which blocks reach a live workspace. The owner is not retained: the
// workspace sets it at construction and at every show, and clears it in teardown.
class QXWorkspaceLifetime {
public:
    QXColorWorkspace* owner() const { return m_owner; }
    void setOwner(QXColorWorkspace* owner) { m_owner = owner; }

private:
    QXColorWorkspace* m_owner = nullptr;
};

// The root view put into the host's view, and the scope pane: flipped, opaque,
// clipping; fills what it redraws with the workspace background (white 0.88 light,
// 0.145 dark) and asks its owner to lay out after a resize.
class QXWorkspaceRoot : public ns::View {
public:
    using View::View;
    bool isFlipped() const override { return true; }
    bool isOpaque() const override { return true; }
    void drawRect(const ns::Rect& dirtyRect) override;
    void resizeSubviewsWithOldSize(ns::Size oldSize) override;
    QXColorWorkspace* owner() const { return m_owner; }
    void setOwner(QXColorWorkspace* owner) { m_owner = owner; }

private:
    QXColorWorkspace* m_owner = nullptr;
};

// A plain flipped container (tool pane, editor pane, toolbar, mask pane, assignments).
class QXWorkspaceList : public ns::View {
public:
    using View::View;
    bool isFlipped() const override { return true; }
};

// A layer row's cell: title, glyph, the mask button of a tool row and the bypass
// button of every row.
class QXWorkspaceCell : public ns::TableCellView {
public:
    using TableCellView::TableCellView;
    void resizeSubviewsWithOldSize(ns::Size oldSize) override;
    ns::Button* bypass() const { return m_bypass.get(); }
    void setBypass(std::shared_ptr<ns::Button> button) { m_bypass = std::move(button); }
    ns::Button* maskButton() const { return m_maskButton.get(); }
    void setMaskButton(std::shared_ptr<ns::Button> button) { m_maskButton = std::move(button); }
    ns::ImageView* glyph() const { return m_glyph.get(); }
    void setGlyph(std::shared_ptr<ns::ImageView> glyph) { m_glyph = std::move(glyph); }
    QXThemeLabel* title() const { return m_title.get(); }
    void setTitle(std::shared_ptr<QXThemeLabel> title) { m_title = std::move(title); }

private:
    std::shared_ptr<ns::Button> m_bypass;
    std::shared_ptr<ns::Button> m_maskButton;
    std::shared_ptr<ns::ImageView> m_glyph;
    std::shared_ptr<QXThemeLabel> m_title;
};

// A layer row: selection filled with (0.23, 0.28, 0.49), a 0.5-high separator of white
// 0.23 at the bottom edge.
class QXWorkspaceRow : public ns::TableRowView {
public:
    using TableRowView::TableRowView;
    void drawSelectionInRect(const ns::Rect& dirtyRect) override;
    void drawSeparatorInRect(const ns::Rect& dirtyRect) override;
};

// One row of the layer list (what `_layerRows` holds, top row first).
struct QXWorkspaceLayerRow {
    enum class Kind { Tool, Output, Mask };
    Kind kind = Kind::Tool;
    std::string node;   // node id; "shared" for a mask no layer uses
    std::string type;   // tool type, "output"; empty for a mask row
    std::string mask;   // mask id of a mask row
    std::string title;
    bool enabled = true;
    std::int64_t maskCount = 0;  // tool rows
    bool operator==(const QXWorkspaceLayerRow&) const = default;
};

// ---- the workspace ----------------------------------------------------------------------

class QXColorWorkspace : public ns::SplitViewDelegate,
                         public ns::TableViewDataSource,
                         public ns::TableViewDelegate,
                         public std::enable_shared_from_this<QXColorWorkspace> {
public:
    // initWithManager:renderer:library:title:. The manager is the effect's host API
    // manager, or a QXToolManager when an inspector edits a tool layer (kept alive by
    // `ownedManager`); the renderer may be null. Builds every view and shows nothing.
    static std::shared_ptr<QXColorWorkspace> create(fx::APIManager* manager, QXRenderer* renderer,
                                                    std::shared_ptr<QXLUTLibrary> library,
                                                    const std::string& title = {},
                                                    std::shared_ptr<QXToolManager> ownedManager = nullptr);
    ~QXColorWorkspace() override;
    QXColorWorkspace(const QXColorWorkspace&) = delete;
    QXColorWorkspace& operator=(const QXColorWorkspace&) = delete;

    // --- presentation and lifetime
    // Asks the host for a window; the view is not used for placement.
    void showRelativeToView(ns::View* view);
    // Tears down and asks the host (version 3 only) to close its window.
    void close();
    bool visible() const { return m_visible || m_opening; }
    const std::string& lastError() const { return m_lastError; }
    fx::CustomParameterActionAPI_v4* actionAPI() const;
    // The manager's host when the manager is a QXToolManager, else the manager.
    fx::APIManager* rootHost() const;
    // The LUT page's target when set, else the manager.
    fx::APIManager* lutManager() const;
    void reportError(const std::optional<std::string>& message);
    void attachToParent(ns::View* parent);
    void parentChanged(const ns::Notification* notification);
    void remoteClosed(const ns::Notification* notification);
    void closePressed(ns::Control& sender);
    void toggleWorkspaceSize(ns::Control& sender);
    void layoutWorkspace();
    void updatePalette();
    void themeChanged(const ns::Notification* notification);

    // --- layer list, editor pane and pages
    void buildToolWorkspace();
    void layoutToolWorkspace();
    double constrainSplitPosition(ns::SplitView& splitView, double proposed, std::int64_t dividerIndex) override;
    bool resizeSubviewsWithOldSize(ns::SplitView& splitView, ns::Size oldSize) override;
    void didResizeSubviews(ns::SplitView& splitView) override;
    bool workspaceBaseVisible(const std::string& type, const ns::Value& document, const ns::Time& time);
    void refreshToolWorkspace(const ns::Notification* notification);
    std::int64_t numberOfRowsInTableView(ns::TableView& tableView) override;
    std::shared_ptr<ns::TableRowView> rowViewFor(ns::TableView& tableView, std::int64_t row) override;
    std::shared_ptr<ns::View> viewFor(ns::TableView& tableView, ns::TableColumn* column, std::int64_t row) override;
    void selectionDidChange(ns::TableView& tableView) override;  // tableViewSelectionDidChange:
    void workspaceRowClicked(ns::Control& sender);
    void editWorkspaceRowMask(ns::Control& sender);
    // The canvas's selection of a mask: a shown window turns to it; a closed one keeps
    // only a shared mask's row, as the row it opens on.
    void workspaceCanvasSelection(const ns::Notification& notification);
    void externalWorkspaceToolSelection(const ns::Notification& notification);
    // Whether the selection is a row of shared masks whose mask the host's tool
    // document still holds at its current time (read in a host action of its own): a
    // closed window hears of no undo, reset or preset that took the mask away.
    bool selectsHeldSharedMask();
    void rebuildWorkspaceEditor();
    // A page request ("tools", "masks", "lut", "scopes"); with a kind, creates a
    // shared mask of that kind instead.
    void showPage(const std::string& page, std::optional<std::int64_t> maskKind = std::nullopt);
    void pageChanged(const ns::Notification* notification);

    // --- edits
    void addWorkspaceTool(ns::Control& sender);
    void addWorkspaceMask(ns::Control& sender);
    void addWorkspaceMaskKind(ns::MenuItem& item);
    void createWorkspaceMask(std::int64_t kind);
    void rebuildMaskAssignments();
    void layoutMaskAssignments();
    void maskAssignmentChanged(ns::Control& sender);
    void toggleWorkspaceRow(ns::Control& sender);
    void deleteWorkspaceSelection(ns::Control& sender);
    // The add-mask menu last popped up (tests pick its items).
    ns::Menu* addMaskMenu() const { return m_addMaskMenu.get(); }

    // --- scope pane and tracking preview (QXColorWorkspace+Scopes.cpp)
    void scopeChanged(const ns::Notification* notification);
    void toggleHostScopes(ns::Control& sender);
    void setTrackingPreviewVisible(bool visible);
    void trackingPreviewChanged(const ns::Notification& notification);
    void trackingPreviewAction(ns::Control& sender);

    // --- LUT page (QXColorWorkspace+LUTPage.cpp)
    void bindLUTTarget();
    void ensureBrowser();
    void previewChanged(const ns::Notification* notification);
    // The selection context at a time (the caller holds a host action of the target).
    ns::Value selectionContextAtTime(const ns::Time& time);
    // The context at the target's current time inside one host action of the target;
    // nothing without the target's action interface.
    std::optional<ns::Value> selectionContext();
    using LUTCompletion = std::function<void(const qx::Error* error)>;
    std::shared_ptr<ns::Progress> selectLUT(const std::string& path, LUTCompletion completion);
    bool commitLUT(const std::string& path, qx::Error* error);
    bool commitLUT(const std::string& path, const ns::Value& expected, qx::Error* error);

    // --- state the owner, the self-test and the tests read
    const std::shared_ptr<QXWorkspaceLifetime>& lifetime() const { return m_lifetime; }
    fx::APIManager* manager() const { return m_manager; }
    QXRendererViews* renderer() const { return m_renderer; }
    QXLUTBrowser* browser() const { return m_browser.get(); }
    QXWorkspaceRoot* root() const { return m_root.get(); }
    QXWorkspaceRoot* scopePane() const { return m_scopePane.get(); }
    ns::View* lutPane() const { return m_lutPane.get(); }
    QXScopePlot* plot() const { return m_plot.get(); }
    const std::vector<std::shared_ptr<QXScopePlot>>& scopePlots() const { return m_scopePlots; }
    QXTrackingPreview* trackingPreview() const { return m_trackingPreview.get(); }
    QXThemeLabel* heading() const { return m_heading.get(); }
    QXThemeLabel* descriptionLabel() const { return m_description.get(); }
    QXThemeLabel* statusLabel() const { return m_status.get(); }
    QXThemeLabel* lutExplanation() const { return m_lutExplanation.get(); }
    ns::Button* closeButton() const { return m_close.get(); }
    ns::Button* hostScopesButton() const { return m_hostScopes.get(); }
    ns::Button* sizeModeButton() const { return m_sizeMode.get(); }
    ns::Progress* selectionTask() const { return m_selectionTask.get(); }
    ns::View* remoteParent() const { return m_remoteParent; }
    ns::Window* presentationWindow() const { return m_presentationWindow; }
    const std::string& title() const { return m_title; }
    bool closed() const { return m_closed; }
    bool opening() const { return m_opening; }
    bool expanded() const { return m_expanded; }
    std::uint64_t session() const { return m_session; }
    std::uint64_t selectionID() const { return m_selectionID; }
    std::int64_t editorMode() const { return m_editorMode; }
    // Sets the page mode as a key-value write would (the self-test), without a page change.
    void setEditorMode(std::int64_t mode) { m_editorMode = mode; }

    QXWorkspaceList* toolPane() const { return m_toolPane.get(); }
    QXWorkspaceList* editorHost() const { return m_editorHost.get(); }
    QXWorkspaceList* toolbar() const { return m_toolbar.get(); }
    QXWorkspaceList* maskPane() const { return m_maskPane.get(); }
    ns::ScrollView* toolbarScroll() const { return m_toolbarScroll.get(); }
    ns::ScrollView* layerScroll() const { return m_layerScroll.get(); }
    ns::ScrollView* maskScroll() const { return m_maskScroll.get(); }
    ns::ScrollView* assignmentScroll() const { return m_assignmentScroll.get(); }
    ns::SplitView* splitView() const { return m_split.get(); }
    ns::TableView* layerTable() const { return m_layerTable.get(); }
    qx::QXInspector* toolEditor() const { return m_toolEditor.get(); }
    qx::QXWorkspaceMaskEditing* maskEditor() const { return m_maskEditor; }
    ns::View* maskEditorView() const { return m_maskEditorView.get(); }
    QXThemeLabel* selectionTitle() const { return m_selectionTitle.get(); }
    ns::Button* addMaskButton() const { return m_addMask.get(); }
    ns::Button* deleteLayerButton() const { return m_deleteLayer.get(); }
    QXWorkspaceList* assignmentList() const { return m_assignmentList.get(); }
    const std::vector<std::shared_ptr<ns::Button>>& assignmentBoxes() const { return m_assignmentBoxes; }
    const std::vector<std::shared_ptr<ns::Button>>& toolbarButtons() const { return m_toolbarButtons; }
    const std::vector<QXWorkspaceLayerRow>& layerRows() const { return m_layerRows; }
    const ns::Value& toolDocument() const { return m_toolDocument; }
    const std::string& selectedNode() const { return m_selectedNode; }
    const std::optional<std::string>& selectedMask() const { return m_selectedMask; }
    const std::string& maskNode() const { return m_maskNode; }
    const std::string& editorNode() const { return m_editorNode; }
    fx::APIManager* lutTarget() const { return m_lutTarget.get(); }
    const ns::Time& toolTime() const { return m_toolTime; }
    bool hasUserSelection() const { return m_hasUserSelection; }
    double splitFraction() const { return m_splitFraction; }
    double scopeFraction() const { return m_scopeFraction; }
    // The cell of a row when the table has made it.
    QXWorkspaceCell* cellForRow(std::int64_t row) const;

    // Construction only; use create().
    struct Token {};
    QXColorWorkspace(Token, fx::APIManager* manager, QXRenderer* renderer, std::shared_ptr<QXLUTLibrary> library,
                     const std::string& title, std::shared_ptr<QXToolManager> ownedManager);

private:
    void build();
    // Sends the remote-window request of one host action; false when no interface.
    void requestRemoteWindow(std::uint64_t session);
    void observeParent(ns::View* parent);
    void observeWindow(ns::Window* window);
    // The type of a node: a layer's type, the part after "base:", "output", or empty.
    std::string typeOfNode(const std::string& node) const;
    // The layer dictionary of an id in the last document read, or nil.
    ns::Value layerForNode(const std::string& node) const;
    bool isLayer(const std::string& node) const;
    // The steps of `refreshToolWorkspace`.
    void refreshToolWorkspaceOnMainQueue(const ns::Notification* notification);
    std::vector<QXWorkspaceLayerRow> readLayerRows(fx::APIManager* host, fx::CustomParameterActionAPI_v4* action,
                                                   ns::Value& document);
    std::optional<QXWorkspaceLayerRow> toolLayerRow(const std::string& node, const ns::Value& document,
                                                    const QXUniforms& uniforms);
    // Finds the row to select after a refresh and selects it in the table.
    void restoreSelection();
    void selectRow(std::int64_t row);
    // Row titles in the colour that reads on their row (selected or not).
    void updateRowTitles();
    // The add-mask menu popped up from a view.
    void popAddMaskMenu(ns::View& anchor);
    // The scope pane's part of construction, of `layoutWorkspace`, of `close` and of
    // `pageChanged:` (QXColorWorkspace+Scopes.cpp).
    void buildScopePane();
    void layoutScopePane();
    void closeScopes();
    void updateScopeSampling();
    // The tracking panel's part of a canvas selection: a finished panel that shows
    // another mask gives way to the scopes.
    void trackingSelectionChanged(const std::string& maskID);
    // The LUT page's part of `close` (QXColorWorkspace+LUTPage.cpp): cancels the
    // preparation and closes the browser.
    void closeLUTPage();

    // In the order the controller's state is described.
    fx::APIManager* m_manager = nullptr;
    std::shared_ptr<QXToolManager> m_ownedManager;
    QXRendererViews* m_renderer = nullptr;
    std::shared_ptr<QXLUTLibrary> m_library;
    std::shared_ptr<QXLUTBrowser> m_browser;
    std::shared_ptr<QXWorkspaceRoot> m_root;
    std::shared_ptr<QXWorkspaceRoot> m_scopePane;
    std::shared_ptr<ns::View> m_lutPane;
    std::shared_ptr<QXScopePlot> m_plot;
    std::vector<std::shared_ptr<QXScopePlot>> m_scopePlots;
    std::int64_t m_editorMode = 0;
    std::shared_ptr<QXTrackingPreview> m_trackingPreview;
    std::shared_ptr<QXThemeLabel> m_heading;
    std::shared_ptr<QXThemeLabel> m_description;
    std::shared_ptr<QXThemeLabel> m_status;
    std::shared_ptr<QXThemeLabel> m_lutExplanation;
    std::shared_ptr<ns::Button> m_close;
    std::shared_ptr<ns::Button> m_hostScopes;
    std::shared_ptr<ns::Button> m_sizeMode;
    std::shared_ptr<QXWorkspaceLifetime> m_lifetime;
    std::shared_ptr<ns::Progress> m_selectionTask;
    ns::View* m_remoteParent = nullptr;
    ns::Window* m_presentationWindow = nullptr;
    std::string m_title;
    std::string m_lastError;
    bool m_visible = false;
    bool m_opening = false;
    bool m_closed = false;
    bool m_closing = false;
    bool m_expanded = false;
    std::uint64_t m_session = 0;
    std::uint64_t m_selectionID = 0;

    std::shared_ptr<QXWorkspaceList> m_toolPane;
    std::shared_ptr<QXWorkspaceList> m_editorHost;
    std::shared_ptr<QXWorkspaceList> m_toolbar;
    std::shared_ptr<QXWorkspaceList> m_maskPane;
    std::shared_ptr<ns::ScrollView> m_toolbarScroll;
    std::shared_ptr<ns::ScrollView> m_layerScroll;
    std::shared_ptr<ns::ScrollView> m_maskScroll;
    std::shared_ptr<ns::ScrollView> m_assignmentScroll;
    std::shared_ptr<ns::SplitView> m_split;
    std::shared_ptr<ns::TableView> m_layerTable;
    std::shared_ptr<qx::QXInspector> m_toolEditor;
    // The mask editor as a view and through its editing interface (the same object).
    std::shared_ptr<ns::View> m_maskEditorView;
    qx::QXWorkspaceMaskEditing* m_maskEditor = nullptr;
    std::shared_ptr<QXThemeLabel> m_selectionTitle;
    std::shared_ptr<ns::Button> m_addMask;
    std::shared_ptr<ns::Button> m_deleteLayer;
    std::vector<QXWorkspaceLayerRow> m_layerRows;
    ns::Value m_toolDocument;
    std::string m_selectedNode;
    std::optional<std::string> m_selectedMask;
    std::string m_maskNode;
    std::string m_editorNode;
    std::shared_ptr<fx::APIManager> m_lutTarget;
    ns::Time m_toolTime = ns::Time::invalid();
    bool m_refreshingStack = false;
    bool m_sizingSplit = false;
    bool m_hasUserSelection = false;
    double m_splitFraction = QXWorkspaceDefaultLayerFraction;
    double m_scopeFraction = QXWorkspaceDefaultScopeFraction;

    std::vector<std::shared_ptr<ns::Button>> m_toolbarButtons;
    std::shared_ptr<QXWorkspaceList> m_assignmentList;
    std::shared_ptr<QXThemeLabel> m_assignmentHeading;
    std::vector<std::shared_ptr<ns::Button>> m_assignmentBoxes;
    std::shared_ptr<ns::Menu> m_addMaskMenu;
    std::vector<ns::ScopedObserver> m_observers;
    std::vector<ns::ScopedObserver> m_parentObservers;
    ns::ScopedObserver m_windowObserver;
    // Observers of the scope pane and the tracking preview (+Scopes).
    std::vector<ns::ScopedObserver> m_scopeObservers;
};
