// SPDX-License-Identifier: Apache-2.0
// The tool-layer stack of the inspector and the edits of its cards' layer buttons.
#include "inspector/QXToolLayerController.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "effect/QXCustomValues.h"
#include "effect/QXHostEdit.h"
#include "effect/QXManagedColor.h"
#include "effect/QXManagedColorState.h"
#include "effect/QXModel.h"
#include "effect/QXNotifications.h"
#include "effect/QXParameterEdit.h"
#include "effect/QXParameters.h"
#include "effect/QXToolRemoval.h"
#include "effect/QXToolState.h"
#include "foundation/NSDispatch.h"
#include "foundation/NSNotificationCenter.h"
#include "fxplug/FxParameterAPI.h"
#include "inspector/QXInspectorValues.h"

namespace qx {

namespace {

// The viewer bridge's selection notice (the workspace and the viewer follow it).
constexpr std::string_view kBasePrefix = "base:";

// Keeps the inspector's list of tool layers in step with the project's tool document and carries
// out the edits asked of its cards. A synchronisation pass reads the document, builds numbered
// entries and reports which layers came and went since the last pass. The edits read a mutable
// copy of the document, change it and write it back inside a host action; they leave the cached
// list alone, so it catches up at the next synchronisation. A tool is addressed by its layer id,
// or by "base:" and its type for the base tool.
std::string catalogueTitle(std::string_view type) {
    const QXSection* section = QXToolSection(type);
    return section ? section->title : std::string(type);
}

std::string numbered(const std::string& title, std::int64_t number) {
    // The longest 64-bit number takes 20 characters with its sign, so with the space and the
    // terminator 32 bytes are enough.
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, " %lld", static_cast<long long>(number));
    return title + suffix;
}

// Seeds a new or reset layer with the project's working space when the project's
// colour management is a primary-transform state.
void seedWorkingSpace(fx::APIManager* host, ns::Value& layer, const ns::Time& time) {
    // Leaves the layer untouched unless a primary-transform state is in force. Only the value in
    // memory is changed, so the caller must put the layer back into the document before writing
    // it.
    if (!QXPrimaryColorState(QXReadAssets(host, time).colorManagement())) return;
    QXUniforms record{};
    QXReadUniforms(host, time, &record);
    QXSeedPrimaryWorkingSpace(layer, record.cm.workingTransfer, record.cm.workingGamut);
}

// The pids of a base tool's switches: each part section's own switch, and the
// primary tool's master switch.
std::vector<std::uint32_t> switchPIDs(std::string_view type) {
    std::vector<std::uint32_t> pids;
    if (type == "primary") {
        if (const QXDescriptor* master = QXDescriptorForKey("primaryMasterEnabled")) pids.push_back(master->pid);
    }
    for (std::string_view part : QXBaseToolParts(type)) {
        const QXSection* section = QXSectionForKey(part);
        // A section whose pid is 0 has no switch of its own. Parts that share a switch add it
        // once, so it is not set twice.
        if (section && section->enabled != 0 &&
            std::find(pids.begin(), pids.end(), section->enabled) == pids.end())
            pids.push_back(section->enabled);
    }
    return pids;
}

}  // namespace

std::string QXToolNodeID(std::string_view sectionKey, std::string_view layerID) {
    // A layer id is used as it stands; without one, "look" becomes "base:look".
    if (!layerID.empty()) return std::string(layerID);
    return std::string(kBasePrefix) + std::string(sectionKey);
}

std::optional<std::vector<QXToolLayerEntry>> QXToolLayerStack(
    const ns::Value& document, const std::function<std::string(std::string_view)>& title) {
    // No value means the document was refused, which callers can tell apart from a valid document
    // with no layers.
    if (!QXValidToolDocument(document)) return std::nullopt;
    std::vector<QXToolLayerEntry> entries;
    std::map<std::string, std::int64_t, std::less<>> counts;
    for (const std::string& id : QXToolDisplayOrder(document)) {
        const ns::Value layer = QXToolWithID(document, id);
        // An id in the display order for which the document yields no layer is left out and does
        // not use up a number.
        if (layer.isNil()) continue;
        QXToolLayerEntry entry;
        entry.layerID = id;
        entry.type = layer["type"].string();
        entry.root = QXToolRootAnchor(document, id).value_or("tail");
        auto [it, first] = counts.try_emplace(entry.type, 0);
        // The base tool counts as number 1 while it is present, so the first layer of its type is
        // 2 and the next 3. Once the base is removed, the layers count from 1.
        it->second = first ? (QXBaseToolRemoved(document, entry.type) ? 1 : 2) : it->second + 1;
        entry.number = it->second;
        // Without a title function the catalogue title is used, and for a type the catalogue does
        // not know, the type string itself.
        entry.title = numbered(title ? title(entry.type) : catalogueTitle(entry.type), entry.number);
        entry.removeLabel = entry.title + QXRemoveLayerLabelSuffix;
        entries.push_back(std::move(entry));
    }
    return entries;
}

QXToolLayerController::QXToolLayerController(fx::APIManager* host) : m_host(host) {}

void QXToolLayerController::showError(const std::string& message) {
    if (m_showError) m_showError(message);
}

// The pointer refers into the cached stack, which synchronizeTools replaces, so it must not be
// kept across a synchronisation.
const QXToolLayerEntry* QXToolLayerController::entry(std::string_view layerID) const {
    for (const QXToolLayerEntry& e : m_stack)
        if (e.layerID == layerID) return &e;
    return nullptr;
}

QXToolLayerSync QXToolLayerController::synchronizeTools() {
    QXToolLayerSync sync;
    auto* action = m_host ? m_host->api<fx::CustomParameterActionAPI_v4>() : nullptr;
    ns::Value document;
    {
        // The block ends the host action as soon as the document has been read; the comparison
        // below needs no host access.
        QXHostEdit scope(action, this);
        const ns::Time now = action ? action->currentTime() : ns::Time::make(0, 1);
        // A stored value the validators refuse is reported as such; reading it through
        // QXReadTools alone would show the initial document as if it were the project's.
        ns::Value stored;
        auto* retrieval = m_host ? m_host->api<fx::ParameterRetrievalAPI_v6>() : nullptr;
        // Only a value that was read, is not nil and fails to unarchive counts as invalid. A
        // failed read or a nil value goes on to QXReadTools.
        if (retrieval && retrieval->getCustomParameterValue(&stored, QXToolsParameterID, now) && !stored.isNil() &&
            !QXToolDocument::unarchive(stored)) {
            sync.documentValid = false;
        } else {
            document = QXReadTools(m_host, now).document();
        }
    }
    std::optional<std::vector<QXToolLayerEntry>> entries;
    if (sync.documentValid) entries = QXToolLayerStack(document, m_sectionTitle);
    // Catches both a refused stored value and a document the stack builder rejects. The list is
    // then empty, so every layer of the previous pass is reported as removed.
    if (!entries) {
        sync.documentValid = false;
        entries.emplace();
    }

    // Taken from the last pass before the members are overwritten. If the order was a, b and is
    // now b, c, then c is added and a removed; a mere reordering reports neither.
    std::set<std::string, std::less<>> before(m_stackOrder.begin(), m_stackOrder.end());
    std::set<std::string, std::less<>> after;
    std::vector<std::string> order;
    std::map<std::string, std::string> roots;
    for (const QXToolLayerEntry& e : *entries) {
        order.push_back(e.layerID);
        roots[e.layerID] = e.root;
        after.insert(e.layerID);
        if (!before.contains(e.layerID)) sync.added.push_back(e.layerID);
    }
    for (const std::string& id : m_stackOrder)
        if (!after.contains(id)) sync.removed.push_back(id);
    m_stackOrder = std::move(order);
    m_stackRoots = std::move(roots);
    // The copy must come before the move on the next line, which empties the local list.
    m_stack = *entries;
    sync.entries = std::move(*entries);
    return sync;
}

std::optional<std::string> QXToolLayerController::repeatTool(std::string_view type, std::string_view anchor) {
    if (!m_host || !m_host->api<fx::CustomParameterActionAPI_v4>()) return std::nullopt;
    std::optional<std::string> added;
    {
        QXParameterEdit change(m_host, this);
        const ns::Time now = change.time();
        ns::Value document = QXMutablePlist(QXReadTools(m_host, now).document());
        // Checked before anything is inserted, so reaching the limit leaves the project unwritten
        // and opens no undo group.
        if (document["layers"].count() >= QXMaxToolLayers) {
            showError(QXToolLayerLimitMessage);
            return std::nullopt;
        }
        ns::Value layer = QXInsertTool(document, type, anchor);
        if (layer.isNil()) return std::nullopt;
        // The inserted layer is a separate value here, so the seeded version has to replace the
        // one in the document before the write.
        seedWorkingSpace(m_host, layer, now);
        QXReplaceToolLayer(document, layer);
        // Opened only when there is a layer to write, so an insertion that fails leaves no empty
        // undo step.
        change.scope().beginGroup(m_host->api<fx::UndoAPI>(), QXRepeatToolUndoTitle);
        if (QXWriteTools(m_host, document, now)) {
            // The id is returned, and the change announced, only after a successful write. The
            // notice carries the id so that the new card can be scrolled to.
            added = layer["id"].string();
            change.noticeChange(ns::Value(ns::Dictionary{{"scrollToTool", ns::Value(*added)}}));
        }
    }
    return added;
}

bool QXToolLayerController::removeTool(std::string_view node) {
    auto* action = m_host ? m_host->api<fx::CustomParameterActionAPI_v4>() : nullptr;
    if (!action) return false;
    bool attempted = false;
    bool written = false;
    std::optional<qx::Error> resetError;
    {
        QXHostEdit scope(action, this, m_host->api<fx::UndoAPI>(), QXRemoveToolUndoTitle);
        const ns::Time now = action->currentTime();
        ns::Value document = QXMutablePlist(QXReadTools(m_host, now).document());
        // A node without the "base:" prefix is a layer id and needs only the document edit.
        // Removing a base tool must also reset its parameters, assets and switches.
        if (!node.starts_with(kBasePrefix)) {
            // An unknown id does not count as an attempt, so the method returns false without an
            // error message. The same goes for a base tool that is already removed, which skips
            // the branch below.
            attempted = !QXToolWithID(document, node).isNil();
            if (QXRemoveTool(document, node)) written = QXWriteTools(m_host, document, now);
        } else if (const std::string type(node.substr(kBasePrefix.size())); !QXBaseToolRemoved(document, type)) {
            // In this order, stopping at the first failure; what was done stays inside
            // the undo group so one undo takes it back.
            attempted = true;
            qx::Error error;
            bool ok = QXResetToolParameters(m_host, QXBaseToolDescriptors(type), now, &error);
            if (!ok) resetError = error;
            if (ok) {
                QXAssetState assets = QXReadAssets(m_host, now);
                // Only the paths that belong to the removed tool are erased; those of other tools
                // are written back unchanged.
                ns::Dictionary paths = assets.paths().mutableDictionary();
                if (type == "primary") paths.erase("input");
                if (type == "look")
                    for (const char* slot : {"look0", "look1", "look2", "look3", "look4"}) paths.erase(slot);
                assets.setPaths(ns::Value(std::move(paths)));
                if (type == "spider") {
                    assets.setSpiderMesh({});
                    assets.setSpiderLinked(true);
                }
                ok = QXWriteAssets(m_host, assets, now);
                // Called only once the cleared assets are stored, and while the undo group is
                // still open.
                if (ok && type == "look" && m_lookRowsReset) m_lookRowsReset();
            }
            if (ok) {
                auto* setting = m_host->api<fx::ParameterSettingAPI_v6>();
                // Turns the tool's switches off one by one, stopping at the first failure. A
                // missing setting API counts as a failure too, provided there is a switch to set.
                for (std::uint32_t pid : switchPIDs(type)) {
                    if (!ok) break;
                    ok = setting && setting->setFloatValue(0, pid, now);
                }
            }
            // The tool is marked as removed last, so a failure in any earlier step leaves it in
            // the document as present.
            if (ok && QXSetBaseToolRemoved(document, type, true)) written = QXWriteTools(m_host, document, now);
        }
    }
    std::optional<std::string> message;
    // A failed parameter reset has its own description, which is preferred; any later failure gets
    // the general removal message.
    if (resetError) {
        message = resetError->localizedDescription;
    } else if (attempted && !written) {
        message = QXToolRemovalErrorMessage;
    }
    // After the host action has closed: the change notice and any alert on the next
    // turn of the main queue.
    fx::APIManager* host = m_host;
    // The callback is copied so that the queued block does not use this controller, which may be
    // gone by the time it runs. The change notice is posted even when nothing was written, since a
    // partly completed removal has already altered parameters.
    auto present = m_showError;
    ns::mainQueue().async([host, present, message] {
        ns::NotificationCenter::defaultCenter().post(QXModelChanged, host);
        if (message && present) present(*message);
    });
    return written;
}

bool QXToolLayerController::resetRepeatedTool(std::string_view layerID) {
    if (!m_host || !m_host->api<fx::CustomParameterActionAPI_v4>()) return false;
    bool written = false;
    {
        QXParameterEdit change(m_host, this);
        const ns::Time now = change.time();
        ns::Value document = QXMutablePlist(QXReadTools(m_host, now).document());
        ns::Value layer = QXToolWithID(document, layerID);
        if (!layer.isNil()) {
            // Only the values are taken from the new tool; the layer keeps its id and type, and so
            // its place in the stack.
            const ns::Value fresh = QXNewTool(layer["type"].string());
            layer = inspector::withKey(layer, "values", fresh["values"]);
            // Must follow the replacement of the values, so that the seeding applies to the fresh
            // ones.
            seedWorkingSpace(m_host, layer, now);
            layer = inspector::withKey(layer, "paths", ns::Value(ns::Dictionary{}));
            ns::Dictionary d = layer.mutableDictionary();
            d.erase("spider");
            d["spiderLinked"] = ns::Value(true);
            layer = ns::Value(std::move(d));
            QXReplaceToolLayer(document, layer);
            // Reached only for a layer that was found, so an unknown id adds nothing to the undo
            // history.
            change.scope().beginGroup(m_host->api<fx::UndoAPI>(), QXResetRepeatedToolUndoTitle);
            written = QXWriteTools(m_host, document, now);
            if (written) change.noticeChange();
        }
    }
    return written;
}

void QXToolLayerController::toolMask(std::string_view node) {
    // Changes no document; it only tells observers which node was chosen and that the choice came
    // from the inspector.
    ns::NotificationCenter::defaultCenter().post(
        QXWorkspaceToolSelection, m_host,
        ns::Value(ns::Dictionary{{"node", ns::Value(std::string(node))}, {"source", ns::Value("inspector")}}));
}

bool QXToolLayerController::revealViewerTool(const ns::Value& userInfo) {
    const ns::Value& typeValue = userInfo["type"];
    // A missing, non-string or unknown type is turned away before the host is touched.
    if (!typeValue.isString() || !QXIsToolType(typeValue.string())) return false;
    const std::string type = typeValue.string();
    auto* action = m_host ? m_host->api<fx::CustomParameterActionAPI_v4>() : nullptr;
    if (!action) return false;
    bool added = false;
    {
        QXHostEdit scope(action, this);
        const ns::Time now = action->currentTime();
        auto* retrieval = m_host->api<fx::ParameterRetrievalAPI_v6>();
        auto* setting = m_host->api<fx::ParameterSettingAPI_v6>();
        // Stays at its default when nothing is stored or the stored value does not unarchive.
        QXInspectorToken token;
        ns::Value archive;
        if (retrieval && retrieval->getCustomParameterValue(&archive, QXInspectorParameterID, now))
            if (std::optional<QXInspectorToken> stored = QXInspectorToken::unarchive(archive)) token = *stored;
        const std::string fold = "visible:" + type;
        // For "look" the key is "visible:look". The token is written only if the flag is not yet
        // set, which spares a parameter write on each reveal, and before any undo group is opened
        // here.
        if (!token.folds()[fold].boolValue()) {
            token.setFolds(inspector::withKey(token.folds(), fold.c_str(), ns::Value(true)));
            if (setting) setting->setCustomParameterValue(token.archive(), QXInspectorParameterID, now);
        }
        ns::Value document = QXMutablePlist(QXReadTools(m_host, now).document());
        bool layerExists = false;
        for (const ns::Value& layer : document["layers"].array())
            if (layer["type"].string() == type) layerExists = true;
        // A layer is added only if the type has no presence at all: the base is removed and no
        // layer of that type exists.
        if (QXBaseToolRemoved(document, type) && !layerExists) {
            // Nothing is inserted unless the undo group opens. The anchor is the base node, such
            // as "base:look", because the layer id passed is empty.
            if (scope.beginGroup(m_host->api<fx::UndoAPI>(), QXRevealViewerToolUndoTitle))
                if (!QXInsertTool(document, type, QXToolNodeID(type, {})).isNil())
                    added = QXWriteTools(m_host, document, now);
        }
    }
    // False says only that no layer was added; the visibility flag may still have been changed.
    return added;
}

}  // namespace qx
