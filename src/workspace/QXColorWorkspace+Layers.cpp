// SPDX-License-Identifier: Apache-2.0
// QXColorWorkspace: the layer list (built from the host on every model change), its
// cells and selection, the editor pane and the pages.
#include <algorithm>
#include <array>
#include <cmath>
#include <map>

#include "appkit/NSApplication.h"
#include "appkit/NSEvent.h"
#include "appkit/NSFont.h"
#include "appkit/NSGraphicsContext.h"
#include "appkit/NSImage.h"
#include "appkit/NSImageView.h"
#include "effect/QXCustomValues.h"
#include "effect/QXHostAction.h"
#include "effect/QXManagedColorState.h"
#include "effect/QXModel.h"
#include "effect/QXNotifications.h"
#include "effect/QXParameters.h"
#include "effect/QXToolManager.h"
#include "effect/QXToolRemoval.h"
#include "effect/QXToolState.h"
#include "foundation/NSDispatch.h"
#include "foundation/NSUserDefaults.h"
#include "inspector/QXInspector.h"
#include "inspector/QXToolLayerController.h"
#include "inspector/QXToolMaskPanel.h"
#include "workspace/QXColorWorkspace.h"

namespace {

// workspaceBaseVisible shows these base stages without looking at their values, but only after its
// removal check, so a removed one stays hidden.
constexpr std::array<const char*, 4> kAlwaysShown = {"primary", "spider", "base", "hsl"};

// Falls back to the raw type when there is no section for it or the section's title is empty.
std::string sectionTitle(std::string_view type) {
    const QXSection* section = QXToolSection(type);
    return section && !section->title.empty() ? section->title : std::string(type);
}

// A uniform's value by its descriptor's pid; nothing without a slot.
std::optional<double> uniformOfPID(const QXUniforms& uniforms, std::uint32_t pid) {
    const QXDescriptor* d = QXDescriptorForPID(pid);
    // A negative offset has to be turned away before the cast, which would make it a huge unsigned
    // position.
    if (!d || d->offset < 0) return std::nullopt;
    return QXUniformFloat(uniforms, static_cast<std::size_t>(d->offset));
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// White 0.87 reads on the dark list and on the selection; on the light list (white
// 0.88) it would vanish, so unselected rows take the light palette's text colour.
ns::Color rowTitleColour(bool selected) {
    return QXThemeIsLight() && !selected ? QXThemeColor("text") : ns::Color::colorWithWhite(0.87, 1);
}

// The layers top to bottom as they render: the unified order, or each base stage
// followed by the tools anchored on it and then those anchored on the tail.
std::vector<std::string> workspaceLayerOrder(const ns::Value& document, const QXAssetState& assets) {
    // readLayerRows walks the result from back to front, so its last entry becomes the top row of
    // the list.
    const std::vector<std::string> display = QXToolDisplayOrder(document);
    std::vector<std::string> order;
    std::map<std::string, std::string> roots;
    // Maps each tool to the anchor its chain ends at. A tool with no root anchor is left out of
    // the map and therefore gets no place in the base-stage order below; the unified order does
    // not use the map.
    for (const std::string& id : display)
        if (!startsWith(id, "base:"))
            if (const auto root = QXToolRootAnchor(document, id)) roots[id] = *root;
    if (QXUnifiedColorState(assets.colorManagement())) {
        order = QXUnifiedRenderOrder(document);
    } else {
        // Walks the display order each time, so tools on the same anchor keep their relative
        // order. With x, y and z displayed in that order, x and z rooted on "base:curve" and y on
        // "tail", the result has "base:curve", x, z together and y at the very end.
        const auto appendAnchored = [&](const std::string& anchor) {
            for (const std::string& id : display) {
                const auto it = roots.find(id);
                if (it != roots.end() && it->second == anchor) order.push_back(id);
            }
        };
        for (const std::string& type : QXWorkspaceBaseStageOrder()) {
            order.push_back("base:" + type);
            appendAnchored("base:" + type);
        }
        appendAnchored("tail");
    }
    return order;
}

// The output transform's row.
QXWorkspaceLayerRow outputLayerRow(const QXUniforms& uniforms) {
    QXWorkspaceLayerRow row;
    row.kind = QXWorkspaceLayerRow::Kind::Output;
    row.node = row.type = "output";
    row.title = "输出转换";
    row.enabled = uniforms.cm.outputEnabled > 0.5f;
    return row;
}

// Whether a layer of the type is on by its section switch in its own values; the base
// stage is on while either of its switches (its own and the colour section's) is.
// Nothing when the type's section has no switch slot.
std::optional<bool> layerSwitch(std::string_view type, const QXUniforms& own) {
    // `own` must be the values of the layer in question: toolLayerRow passes a tool's own uniforms
    // for a tool layer and the effect's for a base stage.
    const QXSection* section = QXToolSection(type);
    if (type == "base") {
        const QXSection* colorSection = QXSectionForKey("color");
        const auto a = section ? uniformOfPID(own, section->enabled) : std::nullopt;
        const auto b = colorSection ? uniformOfPID(own, colorSection->enabled) : std::nullopt;
        // A missing switch counts as 0, so the base type gets a definite answer here, while
        // another type without a slot returns nothing and its caller treats it as on.
        return a.value_or(0) > 0.5 || b.value_or(0) > 0.5;
    }
    if (const auto v = section ? uniformOfPID(own, section->enabled) : std::nullopt) return *v > 0.5;
    return std::nullopt;
}

// A tool's masks, indented under its row.
void appendToolMaskRows(const ns::Value& masks, const std::string& node, const ns::Time& time,
                        std::vector<QXWorkspaceLayerRow>& rows) {
    for (std::size_t m = 0; m < masks.count(); ++m) {
        const ns::Value& mask = masks[m];
        QXWorkspaceLayerRow maskRow;
        maskRow.kind = QXWorkspaceLayerRow::Kind::Mask;
        // The row carries the tool's node beside the mask id. A shared mask used by two tools has
        // a row under each, and the pair is what tells those rows apart when a selection is
        // restored.
        maskRow.node = node;
        maskRow.mask = mask["id"].string();
        maskRow.enabled = mask["enabled"].boolValue();
        const std::string label = mask["label"].isString() ? mask["label"].string() : "";
        // A label wins over the kind's name. The kind is read through QXMaskAtTime, at the same
        // time as the rest of the list.
        maskRow.title = "    ◩ " + (label.empty() ? QXWorkspaceMaskKindName(QXMaskAtTime(mask, time).kind) : label);
        rows.push_back(std::move(maskRow));
    }
}

// The shared masks no tool uses yet, after every layer.
void appendUnassignedSharedMaskRows(const ns::Value& document, const ns::Time& time,
                                    std::vector<QXWorkspaceLayerRow>& rows) {
    const ns::Value shared = QXSharedMasks(document);
    for (std::size_t m = 0; m < shared.count(); ++m) {
        const ns::Value& mask = shared[m];
        const std::string id = mask["id"].string();
        // A mask in use already has a row under each shown tool that uses it.
        if (!QXToolIDsForSharedMask(document, id).empty()) continue;
        QXWorkspaceLayerRow maskRow;
        maskRow.kind = QXWorkspaceLayerRow::Kind::Mask;
        // "shared" names no layer. The selection code uses it to mean a mask that belongs to the
        // shared list alone, and typeOfNode gives it an empty type, so no tool editor opens for
        // it.
        maskRow.node = "shared";
        maskRow.mask = id;
        maskRow.enabled = mask["enabled"].boolValue();
        const std::string label = mask["label"].isString() ? mask["label"].string() : "";
        // A stamp source is tested before the label, so such a mask keeps this title even when it
        // has a label.
        if (mask.contains("stampSource")) {
            maskRow.title = "◩ 仿制图章";
        } else if (!label.empty()) {
            maskRow.title = "◩ " + label;
        } else {
            maskRow.title = "◩ 未分配 · " + QXWorkspaceMaskKindName(QXMaskAtTime(mask, time).kind);
        }
        rows.push_back(std::move(maskRow));
    }
}

}  // namespace

// ---- names ------------------------------------------------------------------------------

const std::vector<std::string>& QXWorkspacePageNames() {
    // The position is the page number: the first three match m_editorMode 0, 1 and 2, which
    // showPage assigns directly. Reordering the names would open the wrong pane.
    static const std::vector<std::string> names = {"tools", "masks", "lut", "scopes"};
    return names;
}

// The order in which workspaceLayerOrder lists the base stages outside the unified state. As the
// rows are built in reverse, "lens" comes nearest the top of the list and "primary" nearest the
// bottom.
const std::vector<std::string>& QXWorkspaceBaseStageOrder() {
    static const std::vector<std::string> order = {"primary", "primaries", "curve",      "levels", "balance",
                                                   "hsl",     "grading",   "base",       "blackwhite", "look",
                                                   "skin",    "spider",    "mixer",      "film",   "lens"};
    return order;
}

std::string QXWorkspaceToolSymbol(const std::string& type) {
    static const std::map<std::string, std::string, std::less<>> symbols = {
        {"balance", "dial.low"},
        {"base", "sun.max"},
        {"blackwhite", "circle.righthalf.filled"},
        {"curve", "point.topleft.down.to.point.bottomright.curvepath"},
        {"film", "film"},
        {"grading", "circle.lefthalf.filled"},
        {"hsl", "paintpalette"},
        {"lens", "camera.aperture"},
        {"levels", "chart.bar"},
        {"look", "square.stack.3d.up"},
        {"mixer", "slider.vertical.3"},
        {"primaries", "circle.grid.2x2"},
        {"primary", "slider.horizontal.3"},
        {"skin", "person.crop.circle"},
        {"spider", "circle.hexagongrid"},
    };
    const auto it = symbols.find(type);
    // A type without an entry gets a plain square; the output row is one such case, since viewFor
    // passes its type "output" here.
    return it == symbols.end() ? "square" : it->second;
}

// Indexed by the same kind numbers as QXWorkspaceMaskMenuTitles, so the two lists must keep the
// same order. A kind outside 0 to 5 gives an empty name.
std::string QXWorkspaceMaskKindName(std::int64_t kind) {
    static const std::array<const char*, 6> names = {"椭圆", "矩形", "钢笔", "渐变", "HSL", "亮度"};
    return kind >= 0 && kind < 6 ? names[static_cast<std::size_t>(kind)] : "";
}

// ---- cells and rows ---------------------------------------------------------------------

void QXWorkspaceCell::resizeSubviewsWithOldSize(ns::Size) {
    // The old size is not used: the frames follow from the present width and from whether there is
    // a mask button, which mask and output rows do not have. viewFor also calls this once by hand
    // to place a new cell's parts.
    const QXWorkspaceCellFrames f = QXWorkspaceCellLayout(bounds().width(), m_maskButton != nullptr);
    if (m_title) m_title->setFrame(f.title);
    if (m_glyph) m_glyph->setFrame(f.glyph);
    if (m_maskButton) m_maskButton->setFrame(f.maskButton);
    if (m_bypass) m_bypass->setFrame(f.bypass);
}

void QXWorkspaceRow::drawSelectionInRect(const ns::Rect&) {
    ns::Color::colorWithSRGBRed(0.23, 0.28, 0.49, 1).setFill();
    // Fills the whole row and not just the rectangle passed in, so a partial redraw leaves no
    // unpainted strip.
    ns::RectFill(bounds());
}

void QXWorkspaceRow::drawSeparatorInRect(const ns::Rect&) {
    ns::Color::colorWithWhite(0.23, 1).setFill();
    const ns::Rect b = bounds();
    // A line half a point high along the maxY edge: in a row 28 high it covers 27.5 to 28.
    ns::RectFillUsingOperation({b.minX(), b.maxY() - 0.5, b.width(), 0.5}, ns::CompositingOperation::SourceOver);
}

// ---- building ---------------------------------------------------------------------------

void QXColorWorkspace::buildToolWorkspace() {
    // Builds the views once, top to bottom, and registers the observers last, so a notice can't
    // reach a half-built workspace. The frames come later from layoutToolWorkspace.
    ns::UserDefaults& defaults = ns::UserDefaults::standard();
    // Both column shares are read back with their limits and a default; didResizeSubviews is what
    // stores them, after the user drags a divider.
    m_splitFraction = QXWorkspaceStoredFraction(defaults.doubleForKey(QXWorkspaceLayerFractionKey),
                                                QXWorkspaceMinimumLayerFraction, QXWorkspaceMaximumLayerFraction,
                                                QXWorkspaceDefaultLayerFraction);
    m_scopeFraction = QXWorkspaceStoredFraction(defaults.doubleForKey(QXWorkspaceScopeFractionKey),
                                                QXWorkspaceMinimumScopeFraction, QXWorkspaceMaximumScopeFraction,
                                                QXWorkspaceDefaultScopeFraction);
    // Stays invalid until readLayerRows takes the host's current time.
    m_toolTime = ns::Time::invalid();
    // While this flag is up, didResizeSubviews stores nothing, so the sizes that arise as panes
    // are added do not replace the saved split. The earlier value is put back at the end, so a
    // caller that had already raised it keeps it raised.
    const bool sizing = m_sizingSplit;
    m_sizingSplit = true;
    const auto box = m_lifetime;
    // Wraps a member function as a control action. The action holds the lifetime box, so a control
    // that outlives the workspace calls nothing.
    const auto act = [box](void (QXColorWorkspace::*method)(ns::Control&)) {
        return [box, method](ns::Control& sender) {
            if (QXColorWorkspace* self = box->owner()) (self->*method)(sender);
        };
    };

    // The toolbar: one button per tool type.
    const auto types = QXToolTypes();
    m_toolbar = std::make_shared<QXWorkspaceList>(QXWorkspaceToolbarFrame(types.size()));
    for (std::size_t i = 0; i < types.size(); ++i) {
        const std::string type(types[i]);
        const std::string title = sectionTitle(type);
        auto button = QXWorkspaceButton(title, act(&QXColorWorkspace::addWorkspaceTool));
        // addWorkspaceTool takes the tool type from this identifier; the visible title is cleared
        // below and can't serve for that.
        button->setIdentifier(type);
        button->setToolTip("添加独立模块：" + title);
        button->setTitle("");
        button->setImage(ns::Image::imageWithSystemSymbolName(QXWorkspaceToolSymbol(type), title));
        button->setImagePosition(ns::ImagePosition::ImageOnly);
        button->setContentTintColor(QXThemeColor("text"));
        button->setFrame(QXWorkspaceToolbarButtonFrame(i));
        m_toolbar->addSubview(button);
        m_toolbarButtons.push_back(std::move(button));
    }
    m_toolbarScroll = std::make_shared<ns::ScrollView>();
    m_toolbarScroll->setHasHorizontalScroller(true);
    m_toolbarScroll->setAutohidesScrollers(true);
    m_toolbarScroll->setDrawsBackground(false);
    m_toolbarScroll->setDocumentView(m_toolbar);
    m_root->addSubview(m_toolbarScroll);

    // The split view with its three columns.
    m_split = std::make_shared<ns::SplitView>();
    m_split->setVertical(true);
    m_split->setDividerStyle(ns::SplitViewDividerStyle::Thin);
    m_split->setDelegate(this);
    m_split->setAccessibilityLabel("调整图层与参数宽度");
    m_toolPane = std::make_shared<QXWorkspaceList>();
    m_editorHost = std::make_shared<QXWorkspaceList>();
    m_editorHost->setClipsToBounds(true);
    // The scope pane already sits in another view, so it is taken out there before it joins the
    // split. The LUT pane and its explanation are moved the same way further down.
    m_scopePane->removeFromSuperview();
    // The order fixes the divider numbers: 0 lies between the list and the editor, 1 between the
    // editor and the scopes.
    m_split->addArrangedSubview(m_toolPane);
    m_split->addArrangedSubview(m_editorHost);
    m_split->addArrangedSubview(m_scopePane);
    m_root->addSubview(m_split);

    // The layer table.
    m_layerTable = std::make_shared<ns::TableView>();
    m_layerTable->setStyle(ns::TableViewStyle::Plain);
    m_layerTable->setIntercellSpacing({0, 0});
    // layoutToolWorkspace looks the column up by this same identifier to set its width.
    auto column = std::make_shared<ns::TableColumn>("layer");
    column->setTitle("模块与蒙版");
    m_layerTable->addTableColumn(column);
    m_layerTable->setHasHeaderView(false);
    m_layerTable->setRowHeight(QXWorkspaceRowHeight);
    m_layerTable->setDataSource(this);
    m_layerTable->setDelegate(this);
    // The click action is needed besides the selection callback, because clicking the row that is
    // already selected changes no selection.
    m_layerTable->setAction(act(&QXColorWorkspace::workspaceRowClicked));
    m_layerTable->setBackgroundColor(QXWorkspacePalette()["background"]);
    m_layerTable->setColumnAutoresizingStyle(ns::TableViewColumnAutoresizingStyle::LastColumnOnly);
    m_layerTable->setAccessibilityLabel("模块与共享蒙版");
    m_layerScroll = std::make_shared<ns::ScrollView>();
    m_layerScroll->setHasVerticalScroller(false);
    m_layerScroll->setScrollerStyle(ns::ScrollerStyle::Overlay);
    m_layerScroll->setAutohidesScrollers(true);
    m_layerScroll->setDrawsBackground(false);
    m_layerScroll->setDocumentView(m_layerTable);
    m_toolPane->addSubview(m_layerScroll);

    m_addMask = QXWorkspaceButton("＋ 蒙版", act(&QXColorWorkspace::addWorkspaceMask));
    m_deleteLayer = QXWorkspaceButton("删除", act(&QXColorWorkspace::deleteWorkspaceSelection));
    m_toolPane->addSubview(m_addMask);
    m_toolPane->addSubview(m_deleteLayer);

    // The editor pane: title, mask pane, LUT pane.
    m_selectionTitle = QXThemeLabel::labelWithString("");
    m_selectionTitle->setFont(ns::Font::systemFontOfSize(12, ns::FontWeightSemibold));
    m_selectionTitle->setTextColor(QXThemeColor("text"));
    m_editorHost->addSubview(m_selectionTitle);
    m_maskPane = std::make_shared<QXWorkspaceList>();
    m_maskPane->setClipsToBounds(true);
    // Hidden until pageChanged shows the pane that belongs to the current page.
    m_maskPane->setHidden(true);
    m_editorHost->addSubview(m_maskPane);
    m_maskScroll = std::make_shared<ns::ScrollView>();
    m_maskScroll->setHasHorizontalScroller(true);
    m_maskScroll->setScrollerStyle(ns::ScrollerStyle::Overlay);
    m_maskScroll->setDrawsBackground(false);
    m_assignmentScroll = std::make_shared<ns::ScrollView>();
    m_assignmentScroll->setHasHorizontalScroller(true);
    m_assignmentScroll->setScrollerStyle(ns::ScrollerStyle::Overlay);
    m_assignmentScroll->setDrawsBackground(false);
    m_assignmentScroll->setAccessibilityLabel("共享蒙版生效模块");
    m_maskPane->addSubview(m_maskScroll);
    m_maskPane->addSubview(m_assignmentScroll);
    m_lutPane->removeFromSuperview();
    m_editorHost->addSubview(m_lutPane);
    m_lutExplanation->removeFromSuperview();
    m_editorHost->addSubview(m_lutExplanation);

    // Observers of the root host.
    ns::NotificationCenter& center = ns::NotificationCenter::defaultCenter();
    // The observers are tied to this root host, so notices posted for another effect's host do not
    // reach this window.
    fx::APIManager* host = rootHost();
    m_observers.emplace_back(center, center.addObserver(QXModelChanged, host, [box](const ns::Notification& n) {
        if (auto* self = box->owner()) self->refreshToolWorkspace(&n);
    }));
    m_observers.emplace_back(center, center.addObserver(QXToolCanvasSelection, host, [box](const ns::Notification& n) {
        if (auto* self = box->owner()) self->workspaceCanvasSelection(n);
    }));
    m_observers.emplace_back(center,
                             center.addObserver(QXWorkspaceToolSelection, host, [box](const ns::Notification& n) {
                                 if (auto* self = box->owner()) self->externalWorkspaceToolSelection(n);
                             }));
    m_sizingSplit = sizing;
}

// ---- layout -----------------------------------------------------------------------------

void QXColorWorkspace::layoutToolWorkspace() {
    // During a build the split may have no size yet. Laying out then would give empty columns, so
    // the pass is skipped.
    if (m_sizingSplit && m_split->frame().isEmpty()) return;
    const bool sizing = m_sizingSplit;
    // Setting the pane frames can call didResizeSubviews. The raised flag keeps that call from
    // reading half-placed columns as a new split.
    m_sizingSplit = true;
    const ns::Rect split = m_split->bounds();
    const QXWorkspaceColumnFrames columns = QXWorkspaceColumnLayout(
        split.width(), split.height(), m_split->dividerThickness(), m_splitFraction, m_scopeFraction);
    m_toolPane->setFrame(columns.toolPane);
    m_editorHost->setFrame(columns.editorPane);
    m_scopePane->setFrame(columns.scopePane);

    const QXWorkspaceToolPaneFrames tool = QXWorkspaceToolPaneLayout(columns.toolPane.width(), split.height());
    m_layerScroll->setFrame(tool.layerScroll);
    const ns::Size content = m_layerScroll->contentSize();
    const double rowsHeight = QXWorkspaceRowHeight * static_cast<double>(m_layerRows.size());
    // The table is at least as tall as the visible area, so a short list still fills the pane, and
    // it grows with the rows beyond that.
    m_layerTable->setFrame({0, 0, content.width, std::max(content.height, rowsHeight)});
    if (auto* column = m_layerTable->tableColumnWithIdentifier("layer")) column->setWidth(content.width);
    m_addMask->setFrame(tool.addMask);
    m_deleteLayer->setFrame(tool.deleteLayer);

    const double E = columns.editorPane.width();
    const QXWorkspaceEditorPaneFrames editor = QXWorkspaceEditorPaneLayout(E, split.height());
    m_selectionTitle->setFrame(editor.selectionTitle);
    if (m_toolEditor) {
        // The editor exists only while the selected node has a type, so an empty or "shared"
        // selection leaves nothing to place here.
        m_toolEditor->setFrame(editor.content);
        m_toolEditor->layoutNow();
    }
    m_maskPane->setFrame(editor.content);

    const QXWorkspaceMaskPaneFrames mask = QXWorkspaceMaskPaneLayout(E, editor.content.height());
    m_assignmentScroll->setFrame(mask.assignmentScroll);
    m_maskScroll->setFrame(mask.maskScroll);
    if (m_maskEditorView && m_maskEditor) {
        // The mask editor is laid out twice. The first pass uses the minimum width so that
        // contentWidth can be asked for; the second uses the width found. With room for 300 and
        // content of 420 the view becomes 420 wide and scrolls; with content of 250 it stays at
        // 300.
        const ns::Size room = m_maskScroll->contentSize();
        // The editor keeps its controls clear of the edge the assignment column starts at.
        m_maskEditor->setShownWidth(room.width);
        m_maskEditorView->setFrame({0, 0, std::max(room.width, QXWorkspaceMaskEditorMinimumWidth), room.height});
        m_maskEditorView->layoutSubtreeIfNeeded();
        m_maskEditorView->setFrame({0, 0, std::max(room.width, m_maskEditor->contentWidth()), room.height});
        m_maskEditorView->layoutSubtreeIfNeeded();
    }
    // Comes after the assignment scroll view has its frame, since the list is sized from that
    // view's content size.
    layoutMaskAssignments();
    m_sizingSplit = sizing;
}

double QXColorWorkspace::constrainSplitPosition(ns::SplitView& splitView, double proposed,
                                                std::int64_t dividerIndex) {
    // The scope pane's left edge and the list pane's right edge are both passed, so either divider
    // can be limited against the column on its far side.
    return QXWorkspaceConstrainDivider(proposed, dividerIndex, splitView.bounds().width(), m_scopePane->frame().minX(),
                                       m_toolPane->frame().maxX());
}

bool QXColorWorkspace::resizeSubviewsWithOldSize(ns::SplitView&, ns::Size) {
    // The columns come from the saved fractions and not from the old size, so the panes keep their
    // shares when the window grows or shrinks.
    layoutToolWorkspace();
    return true;
}

void QXColorWorkspace::didResizeSubviews(ns::SplitView& splitView) {
    // Frames set by layoutToolWorkspace itself are not a choice of the user and must not be
    // stored.
    if (m_sizingSplit) return;
    // Only a divider the user drags changes the stored split; resizes of the window
    // keep it.
    const ns::Event* event = ns::Application::shared().currentEvent();
    if (!event || (event->type() != ns::EventType::LeftMouseDragged && event->type() != ns::EventType::LeftMouseUp))
        return;
    // Never below 1, so a split without width can't divide by zero. A list pane 250 wide in a
    // split of 1000 gives 0.25, which is then held within the limits.
    const double W = std::max(splitView.bounds().width(), 1.0);
    m_splitFraction = QXWorkspaceClampFraction(m_toolPane->frame().width() / W, QXWorkspaceMinimumLayerFraction,
                                               QXWorkspaceMaximumLayerFraction);
    m_scopeFraction = QXWorkspaceClampFraction(m_scopePane->frame().width() / W, QXWorkspaceMinimumScopeFraction,
                                               QXWorkspaceMaximumScopeFraction);
    ns::UserDefaults& defaults = ns::UserDefaults::standard();
    defaults.setDouble(m_splitFraction, QXWorkspaceLayerFractionKey);
    defaults.setDouble(m_scopeFraction, QXWorkspaceScopeFractionKey);
    // Lays out again from the fractions just stored, so the panes settle on the clamped split even
    // if the drag went past it.
    layoutWorkspace();
}

// ---- the rows ---------------------------------------------------------------------------

bool QXColorWorkspace::workspaceBaseVisible(const std::string& type, const ns::Value& document,
                                            const ns::Time& time) {
    // The tests run in order and the first that decides wins. Removal comes first, so a removed
    // stage stays hidden even when it is the starter tool, has masks or holds changed values.
    if (QXBaseToolRemoved(document, type)) return false;
    if (document["starterTool"].isString() && document["starterTool"].string() == type) return true;
    if (std::find(kAlwaysShown.begin(), kAlwaysShown.end(), type) != kAlwaysShown.end()) return true;
    fx::APIManager* host = rootHost();
    // The stages accepted above need no host; the remaining tests read from it.
    if (!host) return false;
    if (auto* retrieval = host->api<fx::ParameterRetrievalAPI_v6>()) {
        ns::Value stored;
        if (retrieval->getCustomParameterValue(&stored, QXInspectorParameterID, time)) {
            if (const auto token = QXInspectorToken::unarchive(stored)) {
                // The inspector's stored folds can mark a stage as shown, under keys such as
                // "visible:curve".
                if (token->folds()["visible:" + type].boolValue()) return true;
            }
        }
    }
    // A stage with masks stays listed even at default values, since its masks appear under its
    // row.
    if (QXMasksForTool(document, "base:" + type).count() > 0) return true;
    if (auto* retrieval = host->api<fx::ParameterRetrievalAPI_v6>()) {
        for (const QXDescriptor* d : QXBaseToolDescriptors(type)) {
            double value = NAN;
            // Any parameter away from its default shows the stage. The margin absorbs rounding:
            // with a default of 1, a value of 1.0000005 still counts as unchanged and 1.01 does
            // not. A failed read or a value that is not finite proves nothing and is passed over.
            if (retrieval->getFloatValue(&value, d->pid, time) && std::isfinite(value) &&
                std::fabs(value - d->defaultValue) > 1e-6)
                return true;
        }
    }
    // A loaded LUT is a path among the assets and not a number, so the parameter test above can't
    // see it. Any key that begins with "look", such as "look0", shows the stage.
    if (type == "look") {
        const QXAssetState assets = QXReadAssets(host, time);
        const ns::Value& paths = assets.paths();
        if (paths.isDictionary())
            for (const auto& [key, value] : paths.dictionary())
                if (startsWith(key, "look")) return true;
    }
    return false;
}

// Reads the host, replaces the rows if they differ, restores the selection and then rebuilds the
// editor. It runs on every model change and is also called directly after the selected node or
// mask has been set.
void QXColorWorkspace::refreshToolWorkspace(const ns::Notification* notification) {
    if (!visible()) return;
    if (!ns::isMainThread()) {
        refreshToolWorkspaceOnMainQueue(notification);
        return;
    }
    // Reloading the table and selecting a row can call back into this object. The flag ends such
    // nested calls early, here and in selectionDidChange.
    if (m_refreshingStack) return;
    fx::APIManager* host = rootHost();
    fx::CustomParameterActionAPI_v4* action = host ? host->api<fx::CustomParameterActionAPI_v4>() : nullptr;
    if (!action) return;
    m_refreshingStack = true;
    ns::Value document;
    std::vector<QXWorkspaceLayerRow> rows = readLayerRows(host, action, document);
    // Stored even when the rows are equal: a mask can change inside without changing its row, and
    // the editor and the checkboxes read this document.
    m_toolDocument = document;
    // Equal rows leave the table alone, so its cells are kept when just parameter values changed.
    if (rows != m_layerRows) {
        m_layerRows = std::move(rows);
        m_layerTable->reloadData();
        layoutToolWorkspace();
    }
    // A notice naming a tool selects that tool's row.
    if (notification && notification->userInfo["scrollToTool"].isString() &&
        !notification->userInfo["scrollToTool"].string().empty()) {
        // addWorkspaceTool sends this id. It counts as the user's choice, so a mask created next
        // is assigned to the new tool. The mask is cleared so that restoreSelection looks for the
        // tool's own row.
        m_hasUserSelection = true;
        m_selectedNode = notification->userInfo["scrollToTool"].string();
        m_selectedMask.reset();
    }
    // Runs while the flag is still up; otherwise selecting the row would pass through
    // selectionDidChange and mark a default row as the user's choice.
    restoreSelection();
    m_refreshingStack = false;
    rebuildWorkspaceEditor();
}

// A notice posted on another thread refreshes on the main queue, with its user info,
// while the workspace lives.
void QXColorWorkspace::refreshToolWorkspaceOnMainQueue(const ns::Notification* notification) {
    const auto box = m_lifetime;
    // The notification is valid only during this call, so its user info is copied before the work
    // is queued.
    const std::optional<ns::Value> info =
        notification ? std::optional<ns::Value>(notification->userInfo) : std::nullopt;
    ns::mainQueue().async([box, info] {
        // Asked on the main queue, when the block runs, because the workspace may be gone by then.
        QXColorWorkspace* self = box->owner();
        if (!self) return;
        if (info) {
            ns::Notification n{QXModelChanged, self->rootHost(), *info};
            self->refreshToolWorkspace(&n);
        } else {
            self->refreshToolWorkspace(nullptr);
        }
    });
}

// The layer rows top to bottom, read in one host action at the host's current time:
// the output row, each shown layer with its masks under it, then the shared masks no
// layer uses. `document` receives the tool document read.
std::vector<QXWorkspaceLayerRow> QXColorWorkspace::readLayerRows(fx::APIManager* host,
                                                                 fx::CustomParameterActionAPI_v4* action,
                                                                 ns::Value& document) {
    // One host action covers all the reads below, so the values, the document and the assets
    // belong to the same time.
    qx::QXHostActionScope scope(action, this);
    // Kept in the member because toolLayerRow reads at this time too, and the mask editor is later
    // refreshed with it.
    m_toolTime = action->currentTime();
    auto uniforms = std::make_unique<QXUniforms>();
    QXReadUniforms(host, m_toolTime, uniforms.get());
    document = QXReadTools(host, m_toolTime).document();
    const QXAssetState assets = QXReadAssets(host, m_toolTime);

    std::map<std::string, std::string, std::less<>> titles;
    // The stack may be missing, in which case the rows keep the titles that toolLayerRow gives
    // them.
    if (const auto stack = qx::QXToolLayerStack(document, [](std::string_view t) { return sectionTitle(t); }))
        for (const auto& entry : *stack) titles[entry.layerID] = entry.title;

    std::vector<QXWorkspaceLayerRow> rows;
    const std::vector<std::string> order = workspaceLayerOrder(document, assets);
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        const std::string& node = *it;
        // The base-stage order adds no such entry, so the output row appears when the unified
        // order supplies it.
        if (node == "output") {
            rows.push_back(outputLayerRow(*uniforms));
            continue;
        }
        std::optional<QXWorkspaceLayerRow> row = toolLayerRow(node, document, *uniforms);
        // Skipping a layer here also skips its masks, so no mask row stands without its layer.
        if (!row) continue;
        if (const auto t = titles.find(node); t != titles.end()) row->title = t->second;
        const ns::Value masks = QXMasksForTool(document, node);
        // viewFor picks the symbol and the tool tip of the mask button by this count.
        row->maskCount = static_cast<std::int64_t>(masks.count());
        rows.push_back(*row);
        appendToolMaskRows(masks, node, m_toolTime, rows);
    }
    appendUnassignedSharedMaskRows(document, m_toolTime, rows);
    return rows;
}

// The row of a base stage or a tool layer, titled by its section (the layer stack's
// title, when it has one, is the caller's), on when its section switch is on; none
// for a base stage not shown or a layer the document does not hold.
std::optional<QXWorkspaceLayerRow> QXColorWorkspace::toolLayerRow(const std::string& node, const ns::Value& document,
                                                                  const QXUniforms& uniforms) {
    std::string type;
    ns::Value layer;
    if (startsWith(node, "base:")) {
        // Drops the five characters of "base:", so "base:curve" gives "curve".
        type = node.substr(5);
        if (!workspaceBaseVisible(type, document, m_toolTime)) return std::nullopt;
    } else {
        layer = QXToolWithID(document, node);
        if (!layer.isDictionary()) return std::nullopt;
        type = layer["type"].string();
    }
    // A layer without a type could be given neither a section nor a symbol, so it gets no row.
    if (type.empty()) return std::nullopt;
    QXWorkspaceLayerRow row;
    row.node = node;
    row.type = type;
    const bool cstStarter = document["starterTool"].isString() && document["starterTool"].string() == "cst";
    row.title = node == "base:primary" && cstStarter ? "CST 色彩空间转换" : sectionTitle(type);
    // A tool layer is judged by its own values and a base stage by the effect's. A type without a
    // switch slot counts as on.
    row.enabled = layerSwitch(type, layer.isDictionary() ? QXToolUniforms(layer) : uniforms).value_or(true);
    return row;
}

void QXColorWorkspace::restoreSelection() {
    // Looks for the selected row in three steps: the exact node and mask, then the mask under any
    // node, then the first row. The members are changed to match what was found, so the selection
    // always names an existing row or is empty.
    std::int64_t found = -1;
    for (std::size_t i = 0; i < m_layerRows.size() && found < 0; ++i) {
        const QXWorkspaceLayerRow& row = m_layerRows[i];
        if (row.node != m_selectedNode) continue;
        // Mask rows share their layer's node, so without a selected mask only a row whose mask is
        // empty matches; otherwise a layer and its masks would be confused.
        if (m_selectedMask ? row.mask == *m_selectedMask : row.mask.empty()) found = static_cast<std::int64_t>(i);
    }
    // The mask can have moved: one selected under "shared" that was just assigned to a tool now
    // has its row under that tool, and the node follows it there.
    if (found < 0 && m_selectedMask) {
        for (std::size_t i = 0; i < m_layerRows.size() && found < 0; ++i) {
            if (m_layerRows[i].mask == *m_selectedMask) {
                found = static_cast<std::int64_t>(i);
                m_selectedNode = m_layerRows[i].node;
            }
        }
    }
    // m_hasUserSelection is not set here, which is how createWorkspaceMask tells this fallback
    // from a row the user chose.
    if (found < 0 && !m_layerRows.empty()) {
        found = 0;
        m_selectedNode = m_layerRows[0].node;
        m_selectedMask = m_layerRows[0].mask.empty() ? std::nullopt : std::optional<std::string>(m_layerRows[0].mask);
    }
    if (found < 0) {
        m_selectedNode.clear();
        m_selectedMask.reset();
        m_layerTable->deselectAll();
        return;
    }
    selectRow(found);
}

void QXColorWorkspace::selectRow(std::int64_t row) {
    m_layerTable->selectRowIndexes({row}, false);
    // The title colour depends on the selection in the light theme, so it is set again after the
    // row changes.
    updateRowTitles();
}

void QXColorWorkspace::updateRowTitles() {
    for (std::int64_t row = 0; row < m_layerTable->numberOfRows(); ++row) {
        // With false, no cell is created just to be coloured. Rows without a cell are skipped, and
        // viewFor picks the colour when it makes one.
        auto* cell = dynamic_cast<QXWorkspaceCell*>(m_layerTable->viewAtColumn(0, row, false));
        if (cell && cell->title()) {
            cell->title()->setTextColor(rowTitleColour(m_layerTable->isRowSelected(row)));
            cell->title()->setNeedsDisplay(true);
        }
    }
}

// ---- table ------------------------------------------------------------------------------

std::int64_t QXColorWorkspace::numberOfRowsInTableView(ns::TableView&) {
    return static_cast<std::int64_t>(m_layerRows.size());
}

std::shared_ptr<ns::TableRowView> QXColorWorkspace::rowViewFor(ns::TableView&, std::int64_t) {
    return std::make_shared<QXWorkspaceRow>();
}

std::shared_ptr<ns::View> QXColorWorkspace::viewFor(ns::TableView& tableView, ns::TableColumn* column,
                                                    std::int64_t index) {
    // The table may ask for a row that the current list no longer has.
    if (index < 0 || index >= static_cast<std::int64_t>(m_layerRows.size())) return nullptr;
    const QXWorkspaceLayerRow& row = m_layerRows[static_cast<std::size_t>(index)];
    const double width = column ? column->width() : tableView.bounds().width();
    auto cell = std::make_shared<QXWorkspaceCell>(ns::Rect{0, 0, width, tableView.rowHeight()});
    const auto box = m_lifetime;
    const auto act = [box](void (QXColorWorkspace::*method)(ns::Control&)) {
        return [box, method](ns::Control& sender) {
            if (QXColorWorkspace* self = box->owner()) (self->*method)(sender);
        };
    };

    auto title = QXThemeLabel::labelWithString(row.title);
    title->setFont(ns::Font::systemFontOfSize(11));
    title->setTextColor(rowTitleColour(tableView.isRowSelected(index)));
    title->setLineBreakMode(ns::LineBreakMode::TruncatingTail);
    cell->addSubview(title);
    cell->setTextField(title.get());
    cell->setTitle(title);

    const bool isMask = row.kind == QXWorkspaceLayerRow::Kind::Mask;
    auto glyph = std::make_shared<ns::ImageView>();
    glyph->setImage(
        ns::Image::imageWithSystemSymbolName(isMask ? "circle.lefthalf.filled" : QXWorkspaceToolSymbol(row.type),
                                             row.title));
    glyph->setContentTintColor(ns::Color::colorWithWhite(0.65, 1));
    cell->addSubview(glyph);
    cell->setImageView(glyph.get());
    cell->setGlyph(glyph);

    // Mask rows and the output row carry no mask button, as neither takes masks of its own.
    if (row.kind == QXWorkspaceLayerRow::Kind::Tool) {
        auto mask = QXWorkspaceButton("", act(&QXColorWorkspace::editWorkspaceRowMask));
        mask->setBezelStyle(ns::BezelStyle::RegularSquare);
        mask->setImage(ns::Image::imageWithSystemSymbolName(row.maskCount > 0 ? "circle.lefthalf.filled" : "circle.dashed",
                                                            "蒙版"));
        mask->setImagePosition(ns::ImagePosition::ImageOnly);
        // The index stays right because refreshToolWorkspace reloads the table whenever the rows
        // differ. The bypass button below relies on the same.
        mask->setTag(index);
        mask->setToolTip(row.maskCount > 0 ? "编辑此图层蒙版" : "添加蒙版");
        mask->setAccessibilityLabel(row.title + "蒙版");
        mask->setContentTintColor(ns::Color::colorWithWhite(0.78, 1));
        cell->addSubview(mask);
        cell->setMaskButton(mask);
    }
    auto bypass = QXWorkspaceButton("", act(&QXColorWorkspace::toggleWorkspaceRow));
    bypass->setBezelStyle(ns::BezelStyle::RegularSquare);
    bypass->setImage(ns::Image::imageWithSystemSymbolName(row.enabled ? "eye" : "eye.slash", "启用或旁路"));
    bypass->setImagePosition(ns::ImagePosition::ImageOnly);
    bypass->setTag(index);
    bypass->setAccessibilityLabel(row.title + "启用或旁路");
    bypass->setContentTintColor(ns::Color::colorWithWhite(0.78, 1));
    cell->addSubview(bypass);
    cell->setBypass(bypass);
    cell->resizeSubviewsWithOldSize(cell->bounds().size);
    return cell;
}

QXWorkspaceCell* QXColorWorkspace::cellForRow(std::int64_t row) const {
    if (!m_layerTable || row < 0 || row >= m_layerTable->numberOfRows()) return nullptr;
    // Unlike updateRowTitles this passes true, so a cell that is not yet on screen is created.
    return dynamic_cast<QXWorkspaceCell*>(m_layerTable->viewAtColumn(0, row, true));
}

// ---- selection --------------------------------------------------------------------------

void QXColorWorkspace::selectionDidChange(ns::TableView& tableView) {
    // The colours are updated even during a refresh; what follows is for a choice made by the
    // user.
    updateRowTitles();
    if (m_refreshingStack) return;
    const std::int64_t index = tableView.selectedRow();
    if (index < 0 || index >= static_cast<std::int64_t>(m_layerRows.size())) return;
    const QXWorkspaceLayerRow& row = m_layerRows[static_cast<std::size_t>(index)];
    m_hasUserSelection = true;
    m_selectedNode = row.node;
    m_selectedMask = row.mask.empty() ? std::nullopt : std::optional<std::string>(row.mask);
    // A mask row opens the mask page, a look layer the LUT page and any other row the parameter
    // page.
    m_editorMode = row.kind == QXWorkspaceLayerRow::Kind::Mask ? 1 : row.type == "look" ? 2 : 0;
    rebuildWorkspaceEditor();
    pageChanged(nullptr);
}

void QXColorWorkspace::workspaceRowClicked(ns::Control&) {
    // A click below the last row has no clicked row and is ignored. A click on the selected row
    // runs the same code as a new selection, which brings that row's page back after another page
    // was shown.
    if (m_layerTable->clickedRow() >= 0) selectionDidChange(*m_layerTable);
}

void QXColorWorkspace::editWorkspaceRowMask(ns::Control& sender) {
    const std::int64_t index = sender.tag();
    if (index < 0 || index >= static_cast<std::int64_t>(m_layerRows.size())) return;
    // Copied, because the refresh at the end may replace the rows.
    const std::string node = m_layerRows[static_cast<std::size_t>(index)].node;
    // Set before the menu opens: createWorkspaceMask assigns a new mask to the selected node only
    // when the user chose it, so picking a kind puts the mask on this row.
    m_hasUserSelection = true;
    m_selectedNode = node;
    m_selectedMask.reset();
    const ns::Value masks = QXMasksForTool(m_toolDocument, node);
    if (masks.count() == 0) {
        popAddMaskMenu(sender);
        return;
    }
    // The first of the layer's masks is opened; the refresh below then moves the table's selection
    // to that mask's row.
    m_selectedMask = masks[0]["id"].string();
    m_editorMode = 1;
    refreshToolWorkspace(nullptr);
}

void QXColorWorkspace::workspaceCanvasSelection(const ns::Notification& notification) {
    if (m_refreshingStack) return;
    const ns::Value& info = notification.userInfo;
    if (!info["mask"].isString() || info["mask"].string().empty()) return;
    const std::string mask = info["mask"].string();
    if (!m_visible) {
        // A closed window follows nothing and announces nothing. A mask of the shared
        // list selected on the canvas (the faces just imported) is kept, silently, as the
        // row it opens on: no one else can tell the window of it, since the window
        // announces no shared row.
        if (info["node"].isString() && info["node"].string() == "shared") {
            m_selectedNode = "shared";
            m_selectedMask = mask;
        }
        return;
    }
    // A finished tracking panel that shows another mask gives way to the scopes.
    trackingSelectionChanged(mask);
    // Ends here for a mask that is already selected, such as the one createWorkspaceMask has just
    // announced, so the editor is not rebuilt for it.
    if (m_selectedMask && *m_selectedMask == mask) return;
    m_selectedMask = mask;
    // "shared" does not replace the node, because the mask may be in use by the layer now
    // selected, and the editor should stay on that layer.
    if (info["node"].isString() && info["node"].string() != "shared") m_selectedNode = info["node"].string();
    m_editorMode = 1;
    rebuildWorkspaceEditor();
}

void QXColorWorkspace::externalWorkspaceToolSelection(const ns::Notification& notification) {
    const ns::Value& info = notification.userInfo;
    // rebuildWorkspaceEditor posts this same notification without a source, so its own posts stop
    // here and can't start a loop.
    if (!(info["source"].isString() && info["source"].string() == "inspector")) return;
    if (!info["node"].isString() || info["node"].string().empty()) return;
    m_hasUserSelection = true;
    m_selectedNode = info["node"].string();
    m_selectedMask.reset();
    // A closed window just remembers the node and mask state, and shows that row when it next
    // refreshes.
    if (visible()) {
        m_editorMode = 0;
        refreshToolWorkspace(nullptr);
    }
}

bool QXColorWorkspace::selectsHeldSharedMask() {
    if (m_selectedNode != "shared" || !m_selectedMask) return false;
    fx::APIManager* host = rootHost();
    fx::CustomParameterActionAPI_v4* action = host ? host->api<fx::CustomParameterActionAPI_v4>() : nullptr;
    if (!action) return false;
    // Reads the host afresh and not m_toolDocument, because a window that is not visible skips its
    // refreshes and its document may be old.
    qx::QXHostActionScope scope(action, this);
    return QXSharedMaskWithID(QXReadTools(host, action->currentTime()).document(), *m_selectedMask).isDictionary();
}

// ---- editor pane ------------------------------------------------------------------------

std::string QXColorWorkspace::typeOfNode(const std::string& node) const {
    // "output" gives "output", "base:look" gives "look", and a tool id gives the type stored in
    // its layer. "shared", an empty node or an unknown id gives an empty string.
    if (node == "output") return "output";
    if (startsWith(node, "base:")) return node.substr(5);
    const ns::Value layer = layerForNode(node);
    return layer.isDictionary() && layer["type"].isString() ? layer["type"].string() : std::string();
}

ns::Value QXColorWorkspace::layerForNode(const std::string& node) const {
    // These names never stand for a stored tool layer, so the document is not searched for them
    // and the result is nil.
    if (node.empty() || node == "shared" || node == "output" || startsWith(node, "base:")) return {};
    return QXToolWithID(m_toolDocument, node);
}

bool QXColorWorkspace::isLayer(const std::string& node) const { return layerForNode(node).isDictionary(); }

// Brings the right-hand side in line with m_selectedNode and m_selectedMask: buttons, page, title,
// tool editor, mask editor, checkboxes and last the panes. It relies on m_layerRows and
// m_toolDocument, so a refresh updates those first.
void QXColorWorkspace::rebuildWorkspaceEditor() {
    // A copy, so the rest of this function works on one node even if an observer of the post below
    // changes the selection.
    const std::string node = m_selectedNode;
    const std::string type = typeOfNode(node);
    m_addMask->setEnabled(node != "output");
    m_deleteLayer->setEnabled(node != "output");

    // A selected mask forces the mask page. Without one, a new node or leaving the mask page picks
    // the default page, 2 for a look layer and 0 for others. With the same node the page is kept,
    // so a model change does not throw the user off the LUT page.
    if (m_selectedMask) {
        m_editorMode = 1;
    } else if (node != m_editorNode || m_editorMode == 1) {
        m_editorMode = type == "look" ? 2 : 0;
    }

    const ns::Value sharedMask = m_selectedMask ? QXSharedMaskWithID(m_toolDocument, *m_selectedMask) : ns::Value();
    if (m_selectedMask) {
        m_selectionTitle->setStringValue(sharedMask.isDictionary() && sharedMask.contains("stampSource")
                                             ? "仿制图章 · 编辑与跟踪"
                                             : "蒙版 · 编辑与跟踪");
    } else {
        std::string title;
        // The layer's own row supplies the title, so the heading matches the list; mask rows with
        // the same node are passed over.
        for (const auto& row : m_layerRows)
            if (row.node == node && row.kind != QXWorkspaceLayerRow::Kind::Mask) {
                title = row.title;
                break;
            }
        if (title.empty() && !type.empty()) title = sectionTitle(type);
        m_selectionTitle->setStringValue(title.empty() ? "从上方添加模块" : title);
    }

    // A new editor is made when the node changes. For the same node the existing one is refreshed,
    // so its controls stay in place while values change.
    if (node != m_editorNode) {
        if (m_toolEditor) m_toolEditor->removeFromSuperview();
        m_toolEditor.reset();
        m_editorNode = node;
        fx::APIManager* host = rootHost();
        if (!type.empty() && host) {
            std::shared_ptr<QXToolManager> owned;
            // A layer's editor works through a manager made for that layer, and a base stage's
            // through the root host. The manager is handed to the inspector, which keeps the plain
            // pointer passed beside it valid.
            fx::APIManager* manager = host;
            if (const ns::Value layer = layerForNode(node); layer.isDictionary()) {
                owned = std::make_shared<QXToolManager>(host, layer);
                manager = owned.get();
            }
            m_toolEditor = qx::QXInspector::make(manager, m_renderer, type, std::move(owned));
            // Below the mask pane, so the mask page covers it.
            m_editorHost->addSubview(m_toolEditor, ns::WindowOrderingMode::Below, m_maskPane.get());
            m_toolEditor->setFrame(QXWorkspaceEditorPaneLayout(m_editorHost->bounds().width(),
                                                               m_editorHost->bounds().height())
                                       .content);
        }
    }
    if (m_toolEditor) m_toolEditor->refresh();
    // Tells observers such as the inspector which node is shown. A shared mask names no layer, so
    // it is not announced.
    if (!node.empty() && node != "shared") {
        ns::NotificationCenter::defaultCenter().post(QXWorkspaceToolSelection, rootHost(),
                                                     ns::Value(ns::Dictionary{{"node", ns::Value(node)}}));
    }

    if (m_selectedMask) {
        // A shared mask is edited under the key "shared" whichever layer it was selected on, so
        // moving between two shared masks reuses one editor.
        const std::string key = sharedMask.isDictionary() ? "shared" : node;
        if (key != m_maskNode || !m_maskEditor) {
            auto editor = qx::QXCreateWorkspaceMaskEditor(rootHost(), key);
            // m_maskEditor is a plain pointer and m_maskEditorView holds the ownership, so both
            // must be set and cleared together.
            m_maskEditor = editor.get();
            m_maskEditorView = editor;
            m_maskScroll->setDocumentView(editor);
            m_maskNode = key;
        }
        // The document goes in before the id is selected, so a mask that was just created is
        // already in the editor's document.
        m_maskEditor->refreshWithDocument(m_toolDocument, m_toolTime);
        m_maskEditor->selectMaskID(*m_selectedMask);
    } else {
        if (m_maskScroll->documentView() == m_maskEditorView.get()) m_maskScroll->setDocumentView(nullptr);
        m_maskEditorView.reset();
        m_maskEditor = nullptr;
        m_maskNode.clear();
    }
    // Depends on the selected mask, the rows and the document, all settled by now. pageChanged
    // then shows the right pane and lays everything out.
    rebuildMaskAssignments();
    pageChanged(nullptr);
}

// ---- pages ------------------------------------------------------------------------------

void QXColorWorkspace::showPage(const std::string& page, std::optional<std::int64_t> maskKind) {
    // A mask kind takes precedence over the page name: the mask is created, and its own notice
    // leads to the mask page.
    if (maskKind) {
        createWorkspaceMask(*maskKind);
        return;
    }
    const auto& names = QXWorkspacePageNames();
    const auto it = std::find(names.begin(), names.end(), page);
    // An unknown name counts as page 0, the tools.
    const std::int64_t index = it == names.end() ? 0 : static_cast<std::int64_t>(it - names.begin());
    if (page == "lut") {
        const std::string type = typeOfNode(m_selectedNode);
        const bool lookLayer = isLayer(m_selectedNode) && type == "look";
        // The LUT page needs a look layer as its target. A selected look layer or the base look is
        // kept; otherwise the first look row from the top is selected.
        if (!lookLayer && m_selectedNode != "base:look") {
            const auto row = std::find_if(m_layerRows.begin(), m_layerRows.end(), [](const QXWorkspaceLayerRow& r) {
                return r.kind == QXWorkspaceLayerRow::Kind::Tool && r.type == "look";
            });
            if (row == m_layerRows.end()) {
                // With no look row at all, one is added through the toolbar's own path, which
                // needs nothing from the button but its identifier. No page is set here: the
                // notice selects the new layer, and rebuildWorkspaceEditor opens the LUT page for
                // its type.
                ns::Button look;
                look.setIdentifier("look");
                addWorkspaceTool(look);
                return;
            }
            m_hasUserSelection = true;
            m_selectedNode = row->node;
            m_selectedMask.reset();
        }
        m_editorMode = 2;
        refreshToolWorkspace(nullptr);
        bindLUTTarget();
    }
    // The page is set again because the refresh above switches to the mask page when a mask is
    // still selected. "scopes" has index 3 and leaves the page as it is.
    if (index <= 2) m_editorMode = index;
    pageChanged(nullptr);
}

void QXColorWorkspace::pageChanged(const ns::Notification*) {
    // Comes before ensureBrowser, because a changed target closes the browser of the old one;
    // ensureBrowser then opens one that shows the new target's LUT.
    if (m_editorMode == 2) bindLUTTarget();
    m_scopePane->setHidden(false);
    // m_editorMode selects which of the LUT, tool and mask panes is visible; the other two are
    // hidden. The title is hidden on the LUT page as well.
    m_lutPane->setHidden(m_editorMode != 2);
    if (m_toolEditor) m_toolEditor->setHidden(m_editorMode != 0);
    m_maskPane->setHidden(m_editorMode != 1);
    m_selectionTitle->setHidden(m_editorMode == 2);
    m_lutExplanation->setHidden(true);
    updateScopeSampling();
    // Done after the LUT pane is shown, and only for that page, so no browser is created for a
    // window that never opens it.
    if (m_editorMode == 2) ensureBrowser();
    scopeChanged(nullptr);
    layoutWorkspace();
}
