// SPDX-License-Identifier: Apache-2.0
// QXParameterEdit: one edit of an effect's parameters, as a view or the effect asks for
// it. It holds the host action of the parameter host (and, when asked, the titled undo
// group) for its scope, writes values by catalogue key limited to their descriptors,
// checks during a drag that the host still holds what the drag last wrote, writes the
// colour-management companions once, and posts QXModelChanged once when it ends
// having written something the host took (or when asked: after a refused write the
// views go back to the host's value).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "effect/QXHostEdit.h"
#include "foundation/NSTime.h"
#include "foundation/NSValue.h"
#include "fxplug/FxAPIManager.h"

struct QXDescriptor;

namespace qx {

// Values by catalogue key, as an editor hands them over.
using QXEditValues = std::map<std::string, double>;

// What a write came to.
enum class QXEditWrite {
    Written,     // the host took the value (limited to its descriptor)
    UnknownKey,  // the catalogue holds no such key: nothing was written
    NotFinite,   // NaN or an infinity: nothing was written
    Refused,     // the host refused it, offers no setting interface, or opened no action
    Stale,       // a drag's value changed behind it: nothing was written
};

// Whether a write may ask for the colour-management companions.
enum class QXCompanions { Apply, None };

class QXParameterEdit {
public:
    // Opens the host action of `manager` (when it offers one) at its current time. The
    // change notice names `changed` (the manager itself when null): a tool layer's edit
    // names the effect's host so that every view of the effect refreshes.
    QXParameterEdit(fx::APIManager* manager, const void* initiator, fx::APIManager* changed = nullptr);
    // The action, then the titled undo group of the manager's host.
    QXParameterEdit(fx::APIManager* manager, const void* initiator, const std::string& title,
                    fx::APIManager* changed = nullptr);
    // An edit inside `outer`'s action on another parameter host (a tool layer's): it
    // opens that host's own action (which stores the layer when it ends) and hands its
    // notice to `outer`, which posts it once when it ends.
    QXParameterEdit(fx::APIManager* manager, const void* initiator, QXParameterEdit& outer);
    // Ends the edit (see `end`); a failure of the host while leaving is dropped. An edit
    // left by an exception is failing: its group and action close, but it writes no
    // companions and posts no notice.
    ~QXParameterEdit();
    QXParameterEdit(const QXParameterEdit&) = delete;
    QXParameterEdit& operator=(const QXParameterEdit&) = delete;

    // Whether the host opened an action: without one nothing may be written.
    bool isOpen() const { return m_open; }
    fx::APIManager* manager() const { return m_manager; }
    // The time the edit writes and reads at: the host's current time when it opened.
    const ns::Time& time() const { return m_time; }
    // A gesture pinned to its own frame writes there.
    void setTime(const ns::Time& time) { m_time = time; }
    // The action and group, for an edit that opens its group late or ends it early.
    QXHostEdit& scope() { return m_scope; }

    // Writes `value`, limited to the descriptor's range, to the parameter the catalogue
    // names `key`. A colour-management value asks for the companions, unless
    // `companions` is None: a member of a batch that did not move, or a reset that
    // sets the companions itself.
    QXEditWrite write(std::string_view key, double value, QXCompanions companions = QXCompanions::Apply);
    // The same for the catalogue's parameter `pid` (a section's or a row's switch).
    QXEditWrite writeParameter(std::uint32_t pid, double value, QXCompanions companions = QXCompanions::Apply);
    // A drag's write: nothing is written unless the host still holds, for every key of
    // `values` that `expected` knows, the value the drag last wrote (Stale). Each value
    // written is then what `expected` holds for its key.
    QXEditWrite writeDragged(const QXEditValues& values, QXEditValues& expected);
    // Whether the host still holds `expected` for every key of `keys` that it knows.
    bool hostHolds(const QXEditValues& keys, const QXEditValues& expected) const;
    // The host's value of the parameter the catalogue names `key`, at the edit's time;
    // none for a key it does not hold or a read the host refused.
    std::optional<double> hostValue(std::string_view key) const;

    // Writes the colour-management companions now (the transform marked configured,
    // the primary bypass flags off), leaving alone the parameters this edit wrote
    // itself. They are written once per edit: a later call, and the end, do nothing.
    // False when the host refused one of them.
    bool writeCompanions();
    // Whether a value this edit wrote configures colour management.
    bool configuresColorManagement() const { return m_configures; }

    // The change notice goes out when the edit ends, even if the host took nothing (a
    // refused write, a drag that stopped writing: the views go back to the host's
    // values), or for what the edit wrote besides values (documents, assets). `info`
    // goes with it (a layer to scroll to).
    void noticeChange(ns::Value info = {}) {
        m_notice = true;
        if (!info.isNil()) m_noticeInfo = std::move(info);
    }
    // The edit put back what it wrote (a roll-back in the same action): no companions
    // are written for it and no notice goes out.
    void rolledBack() {
        m_notice = false;
        m_configures = false;
    }
    bool wroteAnything() const { return m_wrote; }

    // Writes the companions a colour-management value asked for and not yet written,
    // closes the group and the action, then posts the change notice when due. Once.
    void end();
    // The same without the notice, which waits for the end: for a writer whose notice
    // follows work done once the action has closed (the canvas taking the document it
    // wrote, a selection notice). A failure of the host while closing is dropped, as
    // leaving the scope does; nothing more is written in this edit.
    void close();

private:
    QXEditWrite writeValue(const QXDescriptor* descriptor, double value, QXCompanions companions);

    fx::APIManager* m_manager = nullptr;
    fx::APIManager* m_changed = nullptr;
    QXParameterEdit* m_outer = nullptr;
    ns::Value m_noticeInfo;
    QXHostEdit m_scope;
    ns::Time m_time;
    bool m_open = false;
    bool m_ended = false;
    bool m_wrote = false;
    bool m_notice = false;
    bool m_configures = false;
    bool m_companionsWritten = false;
    int m_exceptions = 0;
    std::set<std::uint32_t> m_written;
};

// What a failed read of the transform's marker counts as for the legacy monochrome rule.
enum class QXUnreadMarker {
    Configured,       // nothing is written
    NeverConfigured,  // the marker is written
};

// The legacy monochrome rule, for a monochrome mix written in a project from before
// the colour-space transform (the caller knows it from the inspector token): the
// transform is marked as never configured (-1), as that project had it, unless its
// marker `configured` (none: the read failed, counted as `unread`) says it is
// configured (0.5 or more). The marker is written through `edit`, asking for no
// companions. False only when the host refused it.
bool QXWriteLegacyMonochromeMarker(QXParameterEdit& edit, std::optional<double> configured, QXUnreadMarker unread);

}  // namespace qx
