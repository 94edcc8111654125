// SPDX-License-Identifier: Apache-2.0
// The tool-layer logic of the inspector: which layers the tool document holds and in
// what order the stack shows them, how each is numbered and titled, and the edits a
// card's buttons ask for (add a layer after a card, remove a layer or a base tool,
// reset a layer, ask for a mask, reveal a tool a viewer asked for). Each edit is one
// host action with one named undo group on the effect's own API manager.
//
// The inspector shell owns the views: it builds one embedded layer editor per layer
// of the stack this controller reports, sets the titles it gives and calls the edits
// from its buttons. Nothing here holds a view; everything runs on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/NSTime.h"
#include "foundation/NSValue.h"
#include "foundation/QXError.h"
#include "fxplug/FxAPIManager.h"

namespace qx {

// Undo-group titles and messages of the layer edits.
inline constexpr const char* QXRepeatToolUndoTitle = "再加一层初始化工具";
inline constexpr const char* QXRemoveToolUndoTitle = "删除模块并还原参数";
inline constexpr const char* QXResetRepeatedToolUndoTitle = "还原独立工具层";
inline constexpr const char* QXRevealViewerToolUndoTitle = "添加画布工具";
inline constexpr const char* QXToolLayerLimitMessage = "最多可添加 32 个独立工具层。";
inline constexpr const char* QXToolRemovalErrorDomain = "com.quilo.color.ToolRemoval";
inline constexpr std::int64_t QXToolRemovalErrorCode = 1;
inline constexpr const char* QXToolRemovalErrorMessage = "未能完成删除，模块已保留。可撤销本次参数还原。";
// Appended to a layer's title for its remove button's accessibility label.
inline constexpr const char* QXRemoveLayerLabelSuffix = "删除此层";

// One layer of the stack as the inspector shows it.
struct QXToolLayerEntry {
    std::string layerID;
    std::string type;  // a section key
    // The node the layer's chain is anchored after: "base:" + a section key, or "tail".
    std::string root;
    // 1-based number within its type: the first layer of a type is 2 while that
    // type's base tool is present, 1 once it is removed.
    std::int64_t number = 0;
    // "%@ %ld" of the section's title and the number (曲线 2); the remove button's
    // accessibility label is the title followed by QXRemoveLayerLabelSuffix.
    std::string title;
    std::string removeLabel;

    bool operator==(const QXToolLayerEntry&) const = default;
};

// The stack of a document, in display order: every layer the display order reaches,
// numbered and titled. A document the validators refuse has no stack: nothing, so
// that the caller shows none of it rather than half of it.
// `title` gives a section's title for a type (the catalogue section's title when
// none is given).
std::optional<std::vector<QXToolLayerEntry>> QXToolLayerStack(
    const ns::Value& document, const std::function<std::string(std::string_view)>& title = {});

// The node an edit from a card refers to: the layer's id in an embedded layer editor,
// "base:" + section key for a base card.
std::string QXToolNodeID(std::string_view sectionKey, std::string_view layerID);

// What changed in the stack at a synchronisation.
struct QXToolLayerSync {
    std::vector<QXToolLayerEntry> entries;  // the new stack in display order
    std::vector<std::string> added;         // ids with no editor before (build one)
    std::vector<std::string> removed;       // ids whose editors go
    bool documentValid = true;              // false: the stored document was refused
};

class QXToolLayerController {
public:
    // `host` is the effect's API manager (not owned; it outlives the inspector).
    explicit QXToolLayerController(fx::APIManager* host);

    fx::APIManager* host() const { return m_host; }

    // synchronizeTools: reads the tool document in a short host action of its own and
    // brings stackOrder and stackRoots to it. Nothing is ever written here.
    QXToolLayerSync synchronizeTools();
    const std::vector<std::string>& stackOrder() const { return m_stackOrder; }
    const std::map<std::string, std::string>& stackRoots() const { return m_stackRoots; }
    const std::vector<QXToolLayerEntry>& stack() const { return m_stack; }
    // The entry of a layer id in the last synchronised stack, or null.
    const QXToolLayerEntry* entry(std::string_view layerID) const;

    // repeatTool: adds a layer of the type right after `anchor` (a layer id, or
    // "base:" + type). At 32 layers `showError` gets QXToolLayerLimitMessage and
    // nothing is written. The new layer is seeded with the project's working space
    // when its colour management is a primary-transform state. After an insertion
    // QXModelChanged is posted with {"scrollToTool": id}. Answers the new id.
    std::optional<std::string> repeatTool(std::string_view type, std::string_view anchor);
    // addModule: a layer of the type right after its base card.
    std::optional<std::string> addModule(std::string_view type) { return repeatTool(type, QXToolNodeID(type, {})); }

    // removeTool: a layer id removes that layer; "base:" + type removes the base
    // tool (its parameters reset, its LUT paths and spider cleared, its switches off,
    // recorded as removed). The caller cancels LUT loads and closes the LUT browser
    // first. QXModelChanged and any error message go out on the next turn of the main
    // queue. Answers whether the document was written.
    bool removeTool(std::string_view node);

    // resetRepeatedTool: the layer's values back to a new tool's, paths and spider
    // cleared, in the group "还原独立工具层".
    bool resetRepeatedTool(std::string_view layerID);

    // toolMask: posts QXWorkspaceToolSelection {"node", "source": "inspector"}. The
    // caller then opens the card's mask panel's add menu.
    void toolMask(std::string_view node);

    // revealViewerTool: the type becomes visible in the workspace's tool list and,
    // when its base tool is removed and no layer of it exists, one layer is added in
    // the group "添加画布工具". Unknown types do nothing. Answers whether a layer
    // was added.
    bool revealViewerTool(const ns::Value& userInfo);

    // Where errors are shown (the inspector's alert); none drops them.
    void setShowError(std::function<void(const std::string&)> showError) { m_showError = std::move(showError); }
    // The titles of the sections by type (the shell's card titles).
    void setSectionTitle(std::function<std::string(std::string_view)> title) { m_sectionTitle = std::move(title); }
    // Called when removing the look base tool leaves one look row to show.
    void setLookRowsReset(std::function<void()> reset) { m_lookRowsReset = std::move(reset); }

private:
    void showError(const std::string& message);

    fx::APIManager* m_host;
    std::vector<std::string> m_stackOrder;
    std::map<std::string, std::string> m_stackRoots;
    std::vector<QXToolLayerEntry> m_stack;
    std::function<void(const std::string&)> m_showError;
    std::function<std::string(std::string_view)> m_sectionTitle;
    std::function<void()> m_lookRowsReset;
};

}  // namespace qx
