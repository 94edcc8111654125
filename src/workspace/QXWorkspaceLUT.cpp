// SPDX-License-Identifier: Apache-2.0
// The LUT page's target node, selection context and commit.
#include "workspace/QXWorkspaceLUT.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "effect/QXCustomValues.h"
#include "effect/QXHostEdit.h"
#include "effect/QXLUTLibrary.h"
#include "effect/QXModel.h"
#include "effect/QXParameters.h"
#include "effect/QXToolManager.h"
#include "effect/QXToolRemoval.h"
#include "effect/QXToolState.h"
#include "effect/QXUniforms.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSNotificationCenter.h"
#include "fxplug/FxParameterAPI.h"

namespace {

// Takes a snapshot of what a LUT choice depends on, and later writes the choice only if a fresh
// snapshot still equals it. The caller keeps the snapshot between the two calls. Target and root
// host are told apart throughout: the look path belongs to the target, while colour management and
// the uniforms are read from the root. A commit compares time and state, checks that the node is
// still there, writes the changed paths and, for a layer, reads the tool document back before it
// reports success.
constexpr std::size_t kTimeLength = 24;

qx::Error workspaceError(const char* message) {
    return qx::Error(QXWorkspaceErrorDomain, QXWorkspaceErrorCode, message);
}

// The colour parameters a LUT choice depends on: everything of colour management
// ("cm…") and the camera input section.
bool isContextParameter(std::string_view key) {
    return key.starts_with("cm") || key == "inputProfile" || key == "inputSectionEnabled";
}

// An unset path becomes nil rather than an empty string, so a state has one form for "no file"
// when two are compared.
ns::Value stringOrNil(const std::string& text) { return text.empty() ? ns::Value() : ns::Value(text); }

// Packs the fields at offsets 0, 8, 12 and 16 (8 + 4 + 4 + 8 = 24 bytes). QXWorkspaceContextTime
// unpacks the same offsets, so the two must change together.
ns::Value timeData(const ns::Time& time) {
    std::uint8_t bytes[kTimeLength];
    std::memcpy(bytes, &time.value, 8);
    std::memcpy(bytes + 8, &time.timescale, 4);
    std::memcpy(bytes + 12, &time.flags, 4);
    std::memcpy(bytes + 16, &time.epoch, 8);
    return ns::Value::data(bytes, kTimeLength);
}

// The layer's "paths" as the tool document holds them; absent reads as empty.
ns::Value layerPaths(const ns::Value& layer) {
    const ns::Value& paths = layer["paths"];
    // An empty dictionary instead of nil lets a layer stored without paths equal the expected
    // paths after its last one was removed.
    return paths.isDictionary() ? paths : ns::Value(ns::Dictionary{});
}

}  // namespace

std::string QXWorkspaceLUTTargetNode(fx::APIManager* target) {
    if (!target) return {};
    if (auto* layer = dynamic_cast<QXToolManager*>(target)) return layer->nodeID();
    return QXWorkspaceBaseLookNode;
}

fx::APIManager* QXWorkspaceLUTRootHost(fx::APIManager* target) {
    if (auto* layer = dynamic_cast<QXToolManager*>(target)) return layer->host();
    return target;
}

bool QXWorkspaceLUTPathAcceptable(std::string_view path) {
    if (path.empty()) return true;
    if (path.front() != '/') return false;
    std::string extension = ns::pathExtension(path);
    // Folds ASCII letters only, so the locale has no influence: "/a/Film.CUBE" passes, "film.cube"
    // has already failed for its missing slash. Whether the file exists is not checked.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return extension == "cube";
}

ns::Value QXWorkspaceSelectionContextAtTime(fx::APIManager* target, const ns::Time& time) {
    fx::APIManager* root = QXWorkspaceLUTRootHost(target);
    // For a base target both reads go to the same host; for a layer only the look path is taken
    // from the first.
    const QXAssetState targetAssets = QXReadAssets(target, time);
    const QXAssetState rootAssets = QXReadAssets(root, time);
    QXUniforms uniforms{};
    QXReadUniforms(root, time, &uniforms);

    ns::Dictionary parameters;
    // A negative offset means that the parameter has no slot in the uniforms. It must be skipped,
    // since the cast to an unsigned index would make it huge.
    for (const QXDescriptor& descriptor : QXDescriptors())
        if (descriptor.offset >= 0 && isContextParameter(descriptor.key))
            parameters[std::string(descriptor.key)] =
                ns::Value(QXUniformFloat(uniforms, static_cast<std::size_t>(descriptor.offset)));

    // No colour management reads as nil whether the state holds nil or an empty
    // dictionary (the asset state treats both as the same).
    ns::Value colorManagement = rootAssets.colorManagement();
    if (colorManagement.isDictionary() && colorManagement.count() == 0) colorManagement = ns::Value();

    ns::Dictionary state{
        {"look", stringOrNil(targetAssets.path(QXWorkspaceLUTSlot))},
        {"colorManagement", colorManagement},
        {"inputPath", stringOrNil(rootAssets.path("input"))},
        {"colorParameters", ns::Value(std::move(parameters))},
    };
    // The time sits beside the state and not in it, so a moved playhead and changed settings can
    // be told apart and refused with different messages.
    return ns::Value(ns::Dictionary{{"time", timeData(time)}, {"state", ns::Value(std::move(state))}});
}

ns::Value QXWorkspaceSelectionContext(fx::APIManager* target, const void* initiator) {
    auto* action = target ? target->api<fx::CustomParameterActionAPI_v4>() : nullptr;
    if (!action) return {};
    // The scope lives until the result has been built, so the time and the state are read within
    // the same host action.
    qx::QXHostEdit scope(action, initiator);
    return QXWorkspaceSelectionContextAtTime(target, action->currentTime());
}

std::optional<ns::Time> QXWorkspaceContextTime(const ns::Value& context) {
    const ns::Value& data = context["time"];
    // The exact length keeps the four copies below inside the buffer.
    if (!data.isData() || data.count() != kTimeLength) return std::nullopt;
    const std::uint8_t* bytes = data.bytes().data();
    ns::Time time;
    std::memcpy(&time.value, bytes, 8);
    std::memcpy(&time.timescale, bytes + 8, 4);
    std::memcpy(&time.flags, bytes + 12, 4);
    std::memcpy(&time.epoch, bytes + 16, 8);
    return time;
}

bool QXWorkspaceContextsMatch(const ns::Value& a, const ns::Value& b) {
    // The dictionary check stops two contexts without a state from matching, as nil would equal
    // nil.
    return a["state"].isDictionary() && a["state"] == b["state"];
}

bool QXWorkspaceCommitLUT(fx::APIManager* target, const std::string& path, const ns::Value& expected,
                          QXLUTLibrary* library, const void* initiator, qx::Error* error) {
    if (!QXWorkspaceLUTPathAcceptable(path)) return qx::fail(error, workspaceError(QXWorkspaceLUTPathMessage));
    auto* action = target ? target->api<fx::CustomParameterActionAPI_v4>() : nullptr;
    if (!action) return qx::fail(error, workspaceError(QXWorkspaceLUTNoActionMessage));

    auto* layer = dynamic_cast<QXToolManager*>(target);
    fx::APIManager* root = QXWorkspaceLUTRootHost(target);
    try {
        // A layer writes the tool document when its own action ends; the root's action
        // around it keeps that write and the undo group in one host action.
        qx::QXHostEdit outer(layer && root ? root->api<fx::CustomParameterActionAPI_v4>() : nullptr, initiator);
        // Declared after the outer scope, so an early return destroys the scopes in reverse order,
        // the undo group first and the root's action last, and the nesting holds.
        qx::QXHostEdit inner(action, initiator);

        const ns::Time now = action->currentTime();
        const std::optional<ns::Time> then = QXWorkspaceContextTime(expected);
        // Validity is tested as well as equality, so an invalid time is refused even if it equals
        // the other one. Time comes before state, so a moved playhead is what gets reported when
        // both have changed.
        if (!then || !then->isValid() || !now.isValid() || !(*then == now))
            return qx::fail(error, workspaceError(QXWorkspaceLUTPlayheadMessage));
        if (!QXWorkspaceContextsMatch(QXWorkspaceSelectionContextAtTime(target, now), expected))
            return qx::fail(error, workspaceError(QXWorkspaceLUTStateMessage));

        if (layer) {
            // The compared state holds neither node id nor type, so a match does not show that the
            // layer still exists or is still a look.
            const ns::Value node = layer->node();
            if (node.isNil() || !(node["type"] == ns::Value("look")))
                return qx::fail(error, workspaceError(QXWorkspaceLUTLayerGoneMessage));
        } else if (QXBaseToolRemoved(QXReadTools(root, now).document(), "look")) {
            return qx::fail(error, workspaceError(QXWorkspaceLUTBaseRemovedMessage));
        }

        QXAssetState assets = QXReadAssets(target, now);
        // Starts from the target's present paths and alters one slot, so the other slots are
        // written back as they were. Removal erases the key instead of storing an empty string.
        ns::Dictionary paths = assets.paths().mutableDictionary();
        if (path.empty())
            paths.erase(QXWorkspaceLUTSlot);
        else
            paths[QXWorkspaceLUTSlot] = ns::Value(path);
        assets.setPaths(ns::Value(std::move(paths)));
        // Taken from the asset state because the local dictionary has been moved from; the
        // read-back of a layer is compared with this value.
        const ns::Value expectedPaths = assets.paths();

        // Opened only after the checks, so a choice refused above starts no undo group.
        qx::QXHostEdit undo(target->api<fx::UndoAPI>(), QXWorkspaceLUTUndoName);
        if (!QXWriteAssets(target, assets, now)) return qx::fail(error, workspaceError(QXWorkspaceLUTRejectedMessage));
        if (layer) {
            // The layer is stored when its action ends; the host may still refuse the
            // document, so what counts is what it holds afterwards.
            inner.end();
            // Read through the root, whose document holds the layers. A layer that is absent and
            // one with other paths both count as not saved.
            const ns::Value stored = QXToolWithID(QXReadTools(root, now).document(), layer->nodeID());
            if (stored.isNil() || !(layerPaths(stored) == expectedPaths))
                return qx::fail(error, workspaceError(QXWorkspaceLUTLayerNotSavedMessage));
            // The inner action has ended by now, so the layer's write fell inside the undo group;
            // the group closes next and the root's action last.
            undo.end();
            outer.end();
        } else {
            // A base target needs no read-back: the group closes first, then the action that
            // surrounds it.
            undo.end();
            inner.end();
        }
    } catch (...) {
        // The exception itself is dropped here; the caller sees only the general message.
        return qx::fail(error, workspaceError(QXWorkspaceLUTUnfinishedMessage));
    }

    if (!path.empty() && library) library->recordUsedPath(path);
    // Posted once the edit scopes are gone, so an observer that reads the host at once does not do
    // so inside this commit's action.
    ns::NotificationCenter::defaultCenter().post(QXModelChanged, static_cast<const void*>(root));
    return true;
}
