// SPDX-License-Identifier: Apache-2.0
// QXHostEdit: the one way a view or the effect writes to its host. An edit holds the
// host action and, inside it, the titled undo group of one gesture for the length of
// a scope; QXUndoGesture keeps a group open across the calls of a drag.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "foundation/NSTime.h"
#include "fxplug/FxParameterAPI.h"

struct QXDescriptor;

namespace qx {

// The host parameter that the catalogue names `key`; 0 (no host parameter) for a key
// it does not hold. Views write and read by key, never by a number of their own.
std::uint32_t QXParameterIDForKey(std::string_view key);

// Whether writing `key` configures the colour-space transform: a colour-management
// value that is neither a primary bypass flag, the configuration marker itself nor a
// switch.
bool QXConfiguresColorManagement(std::string_view key);
// The primary bypass flags, which a colour-management edit switches off.
std::span<const QXDescriptor* const> QXPrimaryBypassDescriptors();
// The companions of a colour-management edit, written inside its host action: the
// transform marked configured, then every primary bypass flag off. Parameters in
// `written` (the edit's own values) are left alone. Stops at the first write the host
// refuses and returns false.
bool QXWriteColorManagementCompanions(fx::ParameterSettingAPI_v6* setting, const ns::Time& time,
                                      const std::set<std::uint32_t>& written = {});

// An undo group spanning the calls of one gesture: opened by the first write of a
// drag, closed when the drag ends. It is a plain value that calls the host only when
// asked: an owner whose host is gone forgets it by resetting it, without a call.
class QXUndoGesture {
public:
    // Opens the titled group unless one is open; true when a group is open afterwards.
    bool begin(fx::UndoAPI* undo, const std::string& title);
    bool isOpen() const { return m_undo != nullptr; }
    // Closes the open group (the caller holds the host action around it).
    void end();

private:
    fx::UndoAPI* m_undo = nullptr;
};

// A host action and an undo group opened in that order and closed in the reverse
// order on every way out of the scope, early returns and throwing writes included.
// Either half is optional: a null action interface opens no action (the caller
// already holds one, or the site writes without one), and no group is opened until
// one is asked for. A group the host refused is never closed. A close that throws
// while the scope is being left is dropped, since the edit is failing already; `end`
// closes at once and lets such a failure through, `close` closes at once as leaving
// the scope does.
class QXHostEdit {
public:
    // The action alone (a read, or a write outside the undo history).
    QXHostEdit(fx::CustomParameterActionAPI_v4* action, const void* initiator);
    // The action, then the titled group.
    QXHostEdit(fx::CustomParameterActionAPI_v4* action, const void* initiator, fx::UndoAPI* undo,
               const std::string& title);
    // The titled group alone, inside an action the caller holds.
    QXHostEdit(fx::UndoAPI* undo, const std::string& title);
    ~QXHostEdit();
    QXHostEdit(const QXHostEdit&) = delete;
    QXHostEdit& operator=(const QXHostEdit&) = delete;

    // Opens the titled group inside this edit; true when a group is open afterwards.
    // A group already open stays as it is (nested gestures share the outer group).
    bool beginGroup(fx::UndoAPI* undo, const std::string& title);
    // Whether the host opened this edit's group.
    bool grouped() const { return m_group.isOpen(); }
    // Closes the group now; the action stays open.
    void endGroup();
    // Closes the group, then the action, now.
    void end();
    // The same, dropping a failure of the host as leaving the scope does: for work
    // that follows the action, whatever became of it, before the scope ends.
    void close() noexcept;

private:
    fx::CustomParameterActionAPI_v4* m_action = nullptr;
    const void* m_initiator = nullptr;
    QXUndoGesture m_group;
};

}  // namespace qx
