// SPDX-License-Identifier: Apache-2.0
// The LUT page's write rule, apart from the window: which node a LUT target edits,
// the selection context a choice is made in, and the commit of the first look LUT
// ("look0") to exactly one target.
//
// A target is the effect's own host (whose node is the base look tool, "base:look")
// or a QXToolManager for one look layer. A choice remembers the context it was made
// in: the host time and the state the page showed (the target's look LUT, the
// project's colour management, the camera input LUT and every colour-management
// parameter). A commit writes only when both are still the same at the host's time
// now; otherwise the user's newer state is kept and the choice is refused with a
// message that says why. A commit is one host action with one undo group
// ("选择风格1 LUT") and one write; nothing is written when it is refused.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/NSTime.h"
#include "foundation/NSValue.h"
#include "foundation/QXError.h"
#include "fxplug/FxAPIManager.h"

class QXLUTLibrary;

// Errors of the workspace window: domain and the one code its failures carry.
inline constexpr const char* QXWorkspaceErrorDomain = "com.quilo.color.workspace";
inline constexpr std::int64_t QXWorkspaceErrorCode = 1;

// The slot the LUT page edits, the node of the effect's own look tool and the undo
// group of a commit.
inline constexpr const char* QXWorkspaceLUTSlot = "look0";
inline constexpr const char* QXWorkspaceBaseLookNode = "base:look";
inline constexpr const char* QXWorkspaceLUTUndoName = "选择风格1 LUT";

// Messages of a refused commit, in the order the commit checks.
inline constexpr const char* QXWorkspaceLUTPathMessage = "LUT 必须是完整路径的 .cube 文件，原来的选择已保留";
inline constexpr const char* QXWorkspaceLUTNoActionMessage = "宿主暂时无法应用 LUT，请重新选择当前效果后重试";
inline constexpr const char* QXWorkspaceLUTPlayheadMessage = "播放头已改变，未将先前的 LUT 选择写到新画面；请重新选择";
inline constexpr const char* QXWorkspaceLUTStateMessage = "载入期间风格1或色彩管理已改变，已保留最新设置；请重新选择 LUT";
inline constexpr const char* QXWorkspaceLUTLayerGoneMessage = "此风格图层已删除或不再可编辑，未修改其它图层";
inline constexpr const char* QXWorkspaceLUTBaseRemovedMessage = "基础风格工具已移除，请先恢复风格工具；未修改其它图层";
inline constexpr const char* QXWorkspaceLUTRejectedMessage = "宿主未接受此 LUT，原来的选择已保留";
inline constexpr const char* QXWorkspaceLUTLayerNotSavedMessage = "宿主未保存此风格图层的 LUT，原来的选择已保留；请重试";
inline constexpr const char* QXWorkspaceLUTUnfinishedMessage = "LUT 操作未完成";
// The page cannot read the target's look LUT to show the browser.
inline constexpr const char* QXWorkspaceLUTUnreadableMessage = "宿主暂时无法读取风格1";

// The node a target edits: the layer id of a QXToolManager, "base:look" for any other
// manager, "" for none.
std::string QXWorkspaceLUTTargetNode(fx::APIManager* target);
// The effect's own host behind a target: the layer manager's host, or the target.
fx::APIManager* QXWorkspaceLUTRootHost(fx::APIManager* target);

// Empty (no LUT) or an absolute path whose extension, lower-cased, is "cube".
bool QXWorkspaceLUTPathAcceptable(std::string_view path);

// The context at `time`; the caller holds a host action of the target:
//   "time":  24 bytes, the time's value (int64), timescale (int32), flags (uint32)
//            and epoch (int64) in the machine's byte order;
//   "state": {"look": the target's "look0", "colorManagement": the root's colour
//            management, "inputPath": the root's "input", "colorParameters": the
//            root's uniform of every catalogue parameter with a slot whose key
//            begins with "cm" or is "inputProfile" or "inputSectionEnabled"}.
// A missing value is nil.
ns::Value QXWorkspaceSelectionContextAtTime(fx::APIManager* target, const ns::Time& time);
// The context at the target's current time, inside one host action of the target;
// nil without the target's custom-parameter action interface.
ns::Value QXWorkspaceSelectionContext(fx::APIManager* target, const void* initiator);
// The time a context was taken at; nothing when "time" is not 24 bytes.
std::optional<ns::Time> QXWorkspaceContextTime(const ns::Value& context);
// Two contexts match when their states are equal (times are compared apart).
bool QXWorkspaceContextsMatch(const ns::Value& a, const ns::Value& b);

// Commits `path` (empty: remove the LUT) to the target's "look0" against the context
// the choice was made in. False with an error of QXWorkspaceErrorDomain, code 1, and
// one of the messages above, with nothing written, when the path is not acceptable,
// the target has no action interface, the time or the state changed, the layer is
// gone or is no look layer, the base look tool was removed, or the host refused or
// did not keep the write. A layer's write happens inside a host action of the root,
// so that the tool document is written once, inside the undo group. On success the
// library (may be null) records a non-empty path as recently used and QXModelChanged
// is posted with the root host as object.
bool QXWorkspaceCommitLUT(fx::APIManager* target, const std::string& path, const ns::Value& expected,
                          QXLUTLibrary* library, const void* initiator, qx::Error* error);
