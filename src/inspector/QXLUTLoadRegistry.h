// SPDX-License-Identifier: Apache-2.0
// The LUT loads in flight across every view of the process. A LUT picked in a view
// (the inspector's LUT rows and browsers, a layer editor's, the workspace's LUT page)
// is prepared in the background and written once the preparation ends; a reset made
// meanwhile, in that view or another, must not be undone by that late write.
//
// A load is registered under the slot it will write: the effect's host, the node
// whose asset paths hold the slot (empty for the effect's own asset state, the layer
// id for a tool layer) and the slot key ("input", "look0" .. "look4"). A reset of a
// slot, of a whole layer or of the whole effect cancels every registered load it
// covers and marks what it reset, so a load whose result was already on its way
// (its preparation done, the completion queued) is refused when it comes to write.
// Whichever view started the load then ends it as cancelled.
//
// Loads begin, are checked and are reset on the main thread; a load may end (its
// last reference go) on the thread that prepared it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/NSProgress.h"
#include "foundation/NSTime.h"
#include "foundation/QXError.h"
#include "fxplug/FxAPIManager.h"

namespace qx {

// Where a write of a slot lands.
struct QXLUTLoadSlot {
    fx::APIManager* host = nullptr;
    std::string node;
    std::string slot;
};

// The slot `key` of a manager: a layer's manager writes its layer's paths on its
// host, any other manager its own asset state.
QXLUTLoadSlot QXLUTLoadSlotFor(fx::APIManager* manager, std::string_view key);

// One load, registered while it lives.
class QXLUTLoad {
public:
    explicit QXLUTLoad(QXLUTLoadSlot slot);
    ~QXLUTLoad();
    QXLUTLoad(const QXLUTLoad&) = delete;
    QXLUTLoad& operator=(const QXLUTLoad&) = delete;

    // The load's preparation: a reset of its slot cancels it.
    void track(const std::shared_ptr<ns::Progress>& progress);
    // No reset has covered the slot since the load began.
    bool current() const;
    const QXLUTLoadSlot& slot() const { return m_slot; }
    std::shared_ptr<ns::Progress> progress() const { return m_progress.lock(); }

private:
    QXLUTLoadSlot m_slot;
    std::uint64_t m_began = 0;
    std::weak_ptr<ns::Progress> m_progress;
};

// Resets. Each cancels the loads it covers and refuses their late writes.
// These slots of the node (the effect's own asset state when the node is empty).
void QXLUTLoadsResetSlots(fx::APIManager* host, std::string_view node, std::initializer_list<std::string_view> slots);
// Every slot of the node: a tool layer reset as a whole.
void QXLUTLoadsResetNode(fx::APIManager* host, std::string_view node);
// Every slot of the effect and of all its layers: reset-all.
void QXLUTLoadsResetHost(fx::APIManager* host);

// Whether the tool that holds the slot is in the host's tool document at `time` (read
// inside the caller's host action): the layer, or for the effect's own paths the base
// tool the slot belongs to. An undo, a redo or a preset may take the tool away while
// a load is on its way, with no reset to void it; such a load must not land.
bool QXLUTLoadSlotPresent(const QXLUTLoadSlot& slot, const ns::Time& time);

// The error a load ends with when a reset cancelled it: the platform's user-cancelled
// error with "已取消 LUT 加载".
qx::Error QXLUTLoadCancelledError();

}  // namespace qx
