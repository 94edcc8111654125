// SPDX-License-Identifier: Apache-2.0
// QXGraphicWriter: the graphic editors' writes to the host. It answers the three
// calls of QXGraphicDelegate over an effect's API manager: every write runs in its
// own host action at the action's current time and ends by posting QXModelChanged
// (object: the manager), so that every view of the effect refreshes from the host;
// a drag is bracketed by one host undo group named by its title. Values are limited
// to their descriptors like every other write, non-finite values and keys without a
// descriptor are dropped, and a drag whose parameters change behind it (an undo,
// another editor, the playhead moving) stops writing until it ends. The inspector
// owns one and forwards its delegate calls to it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "effect/QXHostEdit.h"
#include "foundation/NSTime.h"
#include "fxplug/FxAPIManager.h"
#include "inspector/QXGraphicDelegate.h"

namespace qx {

// The value an editor shows for a parameter value read from the host: limited to
// the descriptor's range, the descriptor's default when not finite; unknown keys
// give the value limited to nothing but finiteness (0 when not finite).
double QXGraphicShownValue(std::string_view key, double value);

class QXGraphicWriter final : public QXGraphicDelegate {
public:
    // `manager` is not owned and must outlive the writer (null writes nothing). The
    // change notice goes out with `changedObject` (the effect's API manager; the
    // manager itself when none is given), so that a tool layer's edits reach every view
    // of the effect.
    explicit QXGraphicWriter(fx::APIManager* manager, fx::APIManager* changedObject = nullptr)
        : m_manager(manager), m_changedObject(changedObject ? changedObject : manager) {}

    void writeGraphicValues(const QXGraphicValues& values) override;
    void graphicGesture(bool begin, const std::string& title) override;
    void writeSpiderMesh(const ns::Bytes& mesh, bool linked) override;

    bool graphicUndoOpen() const { return m_undo.isOpen(); }
    bool graphicCancelled() const { return m_cancelled; }

private:
    fx::APIManager* m_manager;
    fx::APIManager* m_changedObject;
    qx::QXUndoGesture m_undo;
    bool m_cancelled = false;
    ns::Time m_time;
    QXGraphicValues m_expected;
};

}  // namespace qx
