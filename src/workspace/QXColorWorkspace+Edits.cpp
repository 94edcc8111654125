// SPDX-License-Identifier: Apache-2.0
// QXColorWorkspace: the edits. Each is one QXParameterEdit on the root host: one host
// action, one named undo group, one read of the tool document at the host's current
// time, one change to a mutable copy, one write, and QXModelChanged once the action has
// closed when something was written. The list then follows through its own observer.
#include <algorithm>
#include <cmath>

#include "appkit/NSFont.h"
#include "effect/QXManagedColor.h"
#include "effect/QXManagedColorState.h"
#include "effect/QXModel.h"
#include "effect/QXNotifications.h"
#include "effect/QXParameterEdit.h"
#include "effect/QXParameters.h"
#include "effect/QXToolManager.h"
#include "effect/QXToolState.h"
#include "inspector/QXInspector.h"
#include "workspace/QXColorWorkspace.h"

namespace {

// The four names other than kBypassUndo go to beginGroup just before the write, so an edit that
// stops earlier opens no group. kBypassUndo goes to the edit's constructor, because one toggle can
// write several parameters or a mask through different routes.
constexpr const char* kAddToolUndo = "添加调色模块";
constexpr const char* kCreateMaskUndo = "创建共享蒙版";
constexpr const char* kAssignUndo = "关联共享蒙版模块";
constexpr const char* kBypassUndo = "启用或旁路模块与蒙版";
constexpr const char* kDeleteMaskUndo = "删除蒙版对象";
// Reported when QXInsertTool returns nil, in which case nothing was written.
constexpr const char* kLayerLimitMessage = "模块达到上限，未添加";
// Reported when the assignment was applied to the copy and the write then returned false.
constexpr const char* kAssignmentNotSavedMessage = "宿主未保存蒙版关联，原设置已保留";

}  // namespace

// The position of a title is the mask kind: popAddMaskMenu stores it as the item's tag and
// createWorkspaceMask passes it to QXAddSharedMask. Reordering the titles would create the wrong
// mask, and a seventh title would do nothing, since createWorkspaceMask accepts 0 to 5.
const std::vector<std::string>& QXWorkspaceMaskMenuTitles() {
    static const std::vector<std::string> titles = {"椭圆", "矩形", "钢笔", "线性渐变", "HSL 选区", "亮度选区"};
    return titles;
}

// ---- layers -----------------------------------------------------------------------------

void QXColorWorkspace::addWorkspaceTool(ns::Control& sender) {
    // The identifier is the whole input: buildToolWorkspace sets it on the toolbar buttons, and
    // showPage passes a temporary button that carries nothing but "look".
    const std::string type = sender.identifier();
    // The lens tool's button adds nothing: the lens stage is one per picture.
    if (type == "lens" || !QXIsToolType(type)) return;
    fx::APIManager* host = rootHost();
    fx::CustomParameterActionAPI_v4* action = host ? host->api<fx::CustomParameterActionAPI_v4>() : nullptr;
    if (!action) return;
    // Carried out of the block below so that the message is reported after the edit has closed.
    bool refused = false;
    {
        qx::QXParameterEdit edit(host, this);
        const ns::Time now = edit.time();
        ns::Value document = QXMutablePlist(QXReadTools(host, now).document());
        // The new tool is anchored on the selection when that is a base stage or a tool still
        // present in the document just read. Otherwise it goes to its own type's base stage: with
        // type "curve" and the id of a tool that has since been deleted, the anchor is
        // "base:curve".
        const bool usable = m_selectedNode.rfind("base:", 0) == 0 ||
                            (!m_selectedNode.empty() && QXToolWithID(document, m_selectedNode).isDictionary());
        const std::string anchor = usable ? m_selectedNode : "base:" + type;
        ns::Value layer = QXInsertTool(document, type, anchor);
        if (layer.isNil()) {
            refused = true;
        } else {
            const QXAssetState assets = QXReadAssets(host, now);
            // Under primary colour management a new layer starts from the effect's current working
            // transfer and gamut. The layer is already in the document at this point, so the
            // seeded version has to be put back with QXReplaceToolLayer before the document is
            // written.
            if (QXPrimaryColorState(assets.colorManagement())) {
                auto uniforms = std::make_unique<QXUniforms>();
                QXReadUniforms(host, now, uniforms.get());
                QXSeedPrimaryWorkingSpace(layer, uniforms->cm.workingTransfer, uniforms->cm.workingGamut);
                QXReplaceToolLayer(document, layer);
            }
            edit.scope().beginGroup(host->api<fx::UndoAPI>(), kAddToolUndo);
            if (QXWriteTools(host, document, now)) {
                // The id in the notice is what refreshToolWorkspace reads as "scrollToTool" to
                // select the new row. When the write returns false, the page and the selection
                // stay as they were.
                m_editorMode = 0;
                edit.noticeChange(ns::Value(ns::Dictionary{{"scrollToTool", layer["id"]}}));
            }
        }
    }
    if (refused) reportError(std::string(kLayerLimitMessage));
}

// ---- shared masks -----------------------------------------------------------------------

void QXColorWorkspace::addWorkspaceMask(ns::Control& sender) { popAddMaskMenu(sender); }

// Builds a new menu on each call and keeps it in m_addMaskMenu, so it outlives this function while
// it is open. It serves both the mask button below the list and the mask button of a row that has
// no masks yet.
void QXColorWorkspace::popAddMaskMenu(ns::View& anchor) {
    m_addMaskMenu = std::make_shared<ns::Menu>("添加共享蒙版");
    const auto box = m_lifetime;
    const auto& titles = QXWorkspaceMaskMenuTitles();
    for (std::size_t kind = 0; kind < titles.size(); ++kind) {
        // The item holds the lifetime box instead of the workspace: owner() gives null once the
        // workspace is gone, and a late pick then does nothing.
        auto item = std::make_shared<ns::MenuItem>(titles[kind], [box](ns::MenuItem& sender) {
            if (auto* self = box->owner()) self->addWorkspaceMaskKind(sender);
        });
        item->setTag(static_cast<std::int64_t>(kind));
        m_addMaskMenu->addItem(item);
    }
    m_addMaskMenu->popUpMenuPositioningItem(nullptr, {0, anchor.bounds().height()}, &anchor);
}

void QXColorWorkspace::addWorkspaceMaskKind(ns::MenuItem& item) { createWorkspaceMask(item.tag()); }

// Adds a shared mask, assigns it to the selected layer when the user chose one, selects it and
// then tells the canvas. The menu and showPage both end up here.
void QXColorWorkspace::createWorkspaceMask(std::int64_t kind) {
    fx::APIManager* host = rootHost();
    fx::CustomParameterActionAPI_v4* action = host ? host->api<fx::CustomParameterActionAPI_v4>() : nullptr;
    // The range is checked before the cast to an unsigned number further down, where a kind of -1
    // would become 4294967295.
    if (!action || kind < 0 || kind > 5) return;
    // Stays empty unless the write succeeds, so it also decides whether the canvas is told
    // anything.
    std::optional<std::string> created;
    {
        qx::QXParameterEdit edit(host, this);
        const ns::Time now = edit.time();
        ns::Value document = QXMutablePlist(QXReadTools(host, now).document());
        const ns::Value mask = QXAddSharedMask(document, static_cast<std::uint32_t>(kind));
        // Leaving here closes the edit with no undo group begun and nothing written.
        if (mask.isNil()) return;
        const std::string id = mask["id"].string();
        // A row that restoreSelection picked by default does not count as a choice, so the mask
        // then stays unassigned. The result of the assignment is not checked: the mask is created
        // even when the assignment is refused.
        if (m_hasUserSelection && !m_selectedNode.empty() && m_selectedNode != "shared" && m_selectedNode != "output")
            QXSetSharedMaskAssigned(document, id, m_selectedNode, true);
        edit.scope().beginGroup(host->api<fx::UndoAPI>(), kCreateMaskUndo);
        if (QXWriteTools(host, document, now)) {
            created = id;
            // The selection is set before the edit closes and posts its notice, so the refresh
            // that follows finds the new mask's row. If the user's node is "output", the mask has
            // no row under it, and restoreSelection moves the node to the row that does carry the
            // mask.
            m_selectedMask = created;
            if (!(m_hasUserSelection && !m_selectedNode.empty())) m_selectedNode = "shared";
            m_editorMode = 1;
            edit.noticeChange();
        }
    }
    if (!created) return;
    // The canvas draws a pen mask and places an ellipse or a rectangle.
    const ns::Value document = m_toolDocument.isDictionary() ? m_toolDocument : ns::Value(ns::Dictionary{});
    // Kind 2 sends draw true, kinds 0 and 1 send drawShape true, and kinds 3 to 5 send both false.
    // This workspace observes the same notification; workspaceCanvasSelection stops early there
    // when the mask is already the selected one.
    ns::NotificationCenter::defaultCenter().post(
        QXToolCanvasSelection, host,
        ns::Value(ns::Dictionary{{"node", ns::Value("shared")},
                                 {"mask", ns::Value(*created)},
                                 {"document", document},
                                 {"draw", ns::Value(kind == 2)},
                                 {"drawShape", ns::Value(kind < 2)}}));
}

// ---- assignments ------------------------------------------------------------------------

void QXColorWorkspace::rebuildMaskAssignments() {
    // Rebuilds the column of checkboxes from m_layerRows and m_toolDocument.
    // rebuildWorkspaceEditor calls it after those are current, and maskAssignmentChanged calls it
    // to undo a tick the host did not store.
    const auto box = m_lifetime;
    const ns::Value shared = m_selectedMask ? QXSharedMaskWithID(m_toolDocument, *m_selectedMask) : ns::Value();
    const bool stamp = shared.isDictionary() && shared.contains("stampSource");
    m_assignmentList = std::make_shared<QXWorkspaceList>();
    // The boxes are cleared together with the list they sit in, since layoutMaskAssignments places
    // the boxes by index inside the current list.
    m_assignmentBoxes.clear();
    m_assignmentHeading =
        QXThemeLabel::labelWithString(stamp ? "仿制图章" : m_selectedMask ? "应用到模块" : "选择或绘制蒙版");
    m_assignmentHeading->setFont(ns::Font::systemFontOfSize(11, ns::FontWeightSemibold));
    m_assignmentList->addSubview(m_assignmentHeading);
    // A mask with a stamp source shows its heading alone and offers no assignment.
    if (!stamp) {
        // Without a selected mask this is empty, so the boxes are all off, and they are also
        // disabled below.
        const std::vector<std::string> users =
            m_selectedMask ? QXToolIDsForSharedMask(m_toolDocument, *m_selectedMask) : std::vector<std::string>();
        // Mask rows and the output row are skipped, and a base stage that is not shown has no row,
        // so it has no box either.
        for (const QXWorkspaceLayerRow& row : m_layerRows) {
            if (row.kind != QXWorkspaceLayerRow::Kind::Tool) continue;
            auto checkbox = ns::Button::checkboxWithTitle(row.title, [box](ns::Control& sender) {
                if (auto* self = box->owner()) self->maskAssignmentChanged(sender);
            });
            // maskAssignmentChanged reads the node back from this identifier, so it needs no row
            // index that a refresh could shift.
            checkbox->setIdentifier(row.node);
            checkbox->setFont(ns::Font::systemFontOfSize(11));
            checkbox->setAccessibilityLabel("蒙版应用到 " + row.title);
            const bool on = std::find(users.begin(), users.end(), row.node) != users.end();
            checkbox->setState(on ? ns::ControlStateValueOn : ns::ControlStateValueOff);
            checkbox->setEnabled(m_selectedMask.has_value());
            m_assignmentList->addSubview(checkbox);
            m_assignmentBoxes.push_back(std::move(checkbox));
        }
    }
    m_assignmentScroll->setDocumentView(m_assignmentList);
    layoutMaskAssignments();
}

void QXColorWorkspace::layoutMaskAssignments() {
    // layoutToolWorkspace can get here before the first rebuildMaskAssignments, when there is no
    // list or heading to place.
    if (!m_assignmentList) return;
    const ns::Size content = m_assignmentScroll->contentSize();
    const QXWorkspaceAssignmentFrames f =
        QXWorkspaceAssignmentLayout(content.width, content.height, m_assignmentBoxes.size());
    m_assignmentHeading->setFrame(f.heading);
    for (std::size_t k = 0; k < m_assignmentBoxes.size(); ++k) m_assignmentBoxes[k]->setFrame(f.boxes[k]);
    m_assignmentList->setFrame({0, 0, f.list.width, f.list.height});
}

// Ticking or clearing a box adds or removes the selected mask on that box's node. The change is
// made on a copy of the document, and m_selectedMask changes only once the write has succeeded.
void QXColorWorkspace::maskAssignmentChanged(ns::Control& sender) {
    fx::APIManager* host = rootHost();
    fx::CustomParameterActionAPI_v4* action = host ? host->api<fx::CustomParameterActionAPI_v4>() : nullptr;
    if (!m_selectedMask || !action) return;
    const std::string node = sender.identifier();
    const bool on = sender.cell() && sender.cell()->state() == ns::ControlStateValueOn;
    // A copy, because sharing a node's own mask can give it another id, which must not become the
    // selection if the write fails.
    std::string maskID = *m_selectedMask;
    // Two flags separate an edit that had nothing to write, which ends silently, from one the host
    // did not store, which is reported.
    bool attempted = false;
    bool written = false;
    {
        qx::QXParameterEdit edit(host, this);
        const ns::Time now = edit.time();
        ns::Value document = QXMutablePlist(QXReadTools(host, now).document());
        // A node's own mask becomes a shared one first; the node keeps a reference.
        if (QXSharedMaskWithID(document, maskID).isNil()) {
            const ns::Value shared = QXShareToolMask(document, m_selectedNode, maskID);
            if (shared.isNil()) return;
            maskID = shared["id"].string();
        }
        if (!QXSetSharedMaskAssigned(document, maskID, node, on)) return;
        attempted = true;
        edit.scope().beginGroup(host->api<fx::UndoAPI>(), kAssignUndo);
        written = QXWriteTools(host, document, now);
        if (written) {
            m_selectedMask = maskID;
            edit.noticeChange();
        }
    }
    // m_toolDocument still holds the old assignment here, so rebuilding the boxes puts the tick
    // back to what the host has.
    if (attempted && !written) {
        reportError(std::string(kAssignmentNotSavedMessage));
        rebuildMaskAssignments();
    }
}

// ---- enable or bypass -------------------------------------------------------------------

void QXColorWorkspace::toggleWorkspaceRow(ns::Control& sender) {
    // viewFor stores the row index as the button's tag.
    const std::int64_t index = sender.tag();
    if (index < 0 || index >= static_cast<std::int64_t>(m_layerRows.size())) return;
    // A copy rather than a reference, so the row stays valid even if a refresh replaces
    // m_layerRows.
    const QXWorkspaceLayerRow row = m_layerRows[static_cast<std::size_t>(index)];
    fx::APIManager* host = rootHost();
    fx::CustomParameterActionAPI_v4* action = host ? host->api<fx::CustomParameterActionAPI_v4>() : nullptr;
    if (!action) return;
    {
        qx::QXParameterEdit edit(host, this, kBypassUndo);
        const ns::Time now = edit.time();
        ns::Value document = QXMutablePlist(QXReadTools(host, now).document());
        if (row.kind == QXWorkspaceLayerRow::Kind::Mask) {
            const ns::Value masks = QXMasksForTool(document, row.node);
            ns::Value found;
            // The mask is looked up again in the fresh document. If it is gone since the row was
            // drawn, nothing is found and nothing is written.
            for (std::size_t i = 0; i < masks.count(); ++i)
                if (masks[i]["id"].isString() && masks[i]["id"].string() == row.mask) found = masks[i];
            if (found.isDictionary()) {
                ns::Dictionary mask = found.mutableDictionary();
                // Flips the stored value and not row.enabled, so a row that is out of date still
                // toggles what the host holds.
                mask["enabled"] = ns::Value(!found["enabled"].boolValue());
                // A shared mask changes in the shared list, so every layer that uses
                // it keeps its assignment and sees the same switch.
                const bool shared = QXSharedMaskWithID(document, row.mask).isDictionary();
                if (QXReplaceToolMask(document, shared ? "shared" : row.node, row.mask, ns::Value(std::move(mask))) &&
                    QXWriteTools(host, document, now))
                    edit.noticeChange();
            }
        } else {
            const std::string type = row.kind == QXWorkspaceLayerRow::Kind::Output ? "output" : row.type;
            const QXSection* section = type == "output" ? QXSectionForKey("output") : QXToolSection(type);
            std::optional<std::uint32_t> primarySwitch;
            std::optional<std::uint32_t> second;
            std::vector<std::uint32_t> following;
            // The base stage has two switches and its row shows as on while either is. Both
            // receive the same new value below, so one click is enough to turn the row off.
            if (type == "base") {
                if (const QXSection* color = QXSectionForKey("color")) second = color->enabled;
            }
            // For the primary tool the master parameter takes the place of the section's own
            // switch. Outside the unified colour state the input, primary and output section
            // switches are set to the same value; in the unified state they are left alone.
            if (type == "primary") {
                if (const QXDescriptor* master = QXDescriptorForKey("primaryMasterEnabled"))
                    primarySwitch = master->pid;
                if (!QXUnifiedColorState(QXReadAssets(host, now).colorManagement()))
                    for (const char* key : {"input", "primary", "output"})
                        if (const QXSection* s = QXSectionForKey(key)) following.push_back(s->enabled);
            }
            const std::optional<std::uint32_t> mainSwitch =
                primarySwitch ? primarySwitch : section ? std::optional<std::uint32_t>(section->enabled) : std::nullopt;
            if (mainSwitch) {
                // Declared before the nested edit so that it is destroyed after it: `parameters`
                // may be a plain pointer into this manager, and the nested edit still uses it when
                // it ends.
                std::shared_ptr<QXToolManager> tool;
                fx::APIManager* parameters = host;
                if (row.kind == QXWorkspaceLayerRow::Kind::Tool) {
                    // With a layer of this id in the document, reads and writes go through that
                    // layer's manager. Otherwise `parameters` stays the root host and the effect's
                    // own values change.
                    const ns::Value layer = QXToolWithID(document, row.node);
                    if (layer.isDictionary()) {
                        tool = std::make_shared<QXToolManager>(host, layer);
                        parameters = tool.get();
                    }
                }
                auto* retrieval = parameters->api<fx::ParameterRetrievalAPI_v6>();
                // The layer's manager stores its layer when this inner action ends,
                // still inside the root host's action; the root edit posts the notice.
                qx::QXParameterEdit nested(parameters, this, edit);
                const ns::Time at = nested.isOpen() ? nested.time() : now;
                // A missing interface, a failed read or a value that is not finite counts as 0,
                // which is off, so the click then turns the switch on.
                const auto read = [&](std::uint32_t pid) {
                    double v = 0;
                    if (!retrieval || !retrieval->getFloatValue(&v, pid, at) || !std::isfinite(v)) v = 0;
                    return v;
                };
                // With a main switch at 0 and a second at 1 the maximum is 1, so both are written
                // as 0; the next click finds 0 and 0 and writes 1 to both.
                const double current = std::max(read(*mainSwitch), second ? read(*second) : 0.0);
                const double value = current >= 0.5 ? 0 : 1;
                nested.writeParameter(*mainSwitch, value);
                if (second) nested.writeParameter(*second, value);
                for (std::uint32_t pid : following) nested.writeParameter(pid, value);
            }
        }
    }
}

// ---- delete -----------------------------------------------------------------------------

void QXColorWorkspace::deleteWorkspaceSelection(ns::Control&) {
    if (!m_selectedMask) {
        // The tool's own editor removes it: it confirms, writes and reports itself,
        // and refuses the output transform.
        if (m_toolEditor && m_selectedNode != "output") m_toolEditor->removeTool(0);
        return;
    }
    fx::APIManager* host = rootHost();
    fx::CustomParameterActionAPI_v4* action = host ? host->api<fx::CustomParameterActionAPI_v4>() : nullptr;
    if (!action) return;
    const std::string maskID = *m_selectedMask;
    {
        qx::QXParameterEdit edit(host, this);
        const ns::Time now = edit.time();
        // Kept for the comparison at the end: a deletion that changed nothing opens no undo group
        // and writes nothing.
        const ns::Value original = QXMutablePlist(QXReadTools(host, now).document());
        ns::Value document = original;
        // A shared mask is removed from the shared list itself, even when it was selected under
        // one tool's row; it is not merely detached from that tool.
        if (QXSharedMaskWithID(document, maskID).isDictionary()) {
            QXRemoveSharedMask(document, maskID);
        } else {
            const ns::Value masks = QXMasksForTool(document, m_selectedNode);
            ns::Array kept;
            bool references = false;
            for (std::size_t i = 0; i < masks.count(); ++i) {
                const ns::Value& mask = masks[i];
                if (mask["id"].isString() && QXSharedMaskWithID(document, mask["id"].string()).isDictionary())
                    references = true;
                if (!(mask["id"].isString() && mask["id"].string() == maskID)) kept.push_back(mask);
            }
            // Equal sizes mean no mask of the node has this id, and the document is left as it
            // was.
            if (kept.size() != masks.count()) {
                if (!references) {
                    QXSetToolMasks(document, m_selectedNode, ns::Value(std::move(kept)));
                } else {
                    // The list also references shared masks: storing the resolved list
                    // would turn those references into copies. Sharing the mask and
                    // removing the shared one removes it alone.
                    const ns::Value shared = QXShareToolMask(document, m_selectedNode, maskID);
                    if (shared.isDictionary()) QXRemoveSharedMask(document, shared["id"].string());
                }
            }
        }
        if (!(document == original)) {
            edit.scope().beginGroup(host->api<fx::UndoAPI>(), kDeleteMaskUndo);
            if (QXWriteTools(host, document, now)) {
                // The node stays selected, so the refresh lands on the layer's own row. For a mask
                // that stood under "shared" there is no such row, and restoreSelection falls back
                // to the first one.
                m_selectedMask.reset();
                edit.noticeChange();
            }
        }
    }
}
