// SPDX-License-Identifier: Apache-2.0
#include "effect/QXParameterEdit.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "effect/QXModel.h"
#include "foundation/NSNotificationCenter.h"
#include "fxplug/FxParameterAPI.h"

namespace qx {

namespace {

fx::CustomParameterActionAPI_v4* actionOf(fx::APIManager* manager) {
    return manager ? manager->api<fx::CustomParameterActionAPI_v4>() : nullptr;
}

// Equal to within a millionth of the host's value (of 1 near zero); never for a host
// value that is not finite. A drag holds its values while this is true.
bool hostStillHolds(double host, double expected) {
    // The scale never drops below 1: a host value of 2000 tolerates a difference of 0.002, and one
    // of 0.2 tolerates 0.000001.
    return std::isfinite(host) && std::fabs(host - expected) <= std::max(std::fabs(host), 1.0) * 0.000001;
}

}  // namespace

// Without a host action the edit stays closed and its writes return Refused. The exception count
// taken here is the baseline the destructor compares with.
QXParameterEdit::QXParameterEdit(fx::APIManager* manager, const void* initiator, fx::APIManager* changed)
    : m_manager(manager),
      m_changed(changed ? changed : manager),
      m_scope(actionOf(manager), initiator),
      m_exceptions(std::uncaught_exceptions()) {
    if (fx::CustomParameterActionAPI_v4* action = actionOf(manager)) {
        m_open = true;
        m_time = action->currentTime();
    }
}

QXParameterEdit::QXParameterEdit(fx::APIManager* manager, const void* initiator, const std::string& title,
                                 fx::APIManager* changed)
    : QXParameterEdit(manager, initiator, changed) {
    if (m_open) m_scope.beginGroup(manager->api<fx::UndoAPI>(), title);
}

QXParameterEdit::QXParameterEdit(fx::APIManager* manager, const void* initiator, QXParameterEdit& outer)
    : QXParameterEdit(manager, initiator, outer.m_changed) {
    // `end` reaches the outer edit through this plain pointer, so the outer edit must outlive this
    // one.
    m_outer = &outer;
}

QXParameterEdit::~QXParameterEdit() {
    // Compared with the baseline, not zero: an edit made while one exception already unwinds
    // (baseline 1) still ends normally at 1.
    if (std::uncaught_exceptions() > m_exceptions) {
        m_ended = true;
        return;  // the scope closes the group and the action
    }
    try {
        end();
    } catch (...) {
    }
}

QXEditWrite QXParameterEdit::writeValue(const QXDescriptor* descriptor, double value, QXCompanions companions) {
    if (!descriptor) return QXEditWrite::UnknownKey;
    // Tested before the clamp, which would let a NaN through to the host.
    if (!std::isfinite(value)) return QXEditWrite::NotFinite;
    if (!m_open) return QXEditWrite::Refused;
    auto* setting = m_manager->api<fx::ParameterSettingAPI_v6>();
    // Recorded before the host answers, so even a refused value counts as this edit's own when the
    // companions are written.
    m_written.insert(descriptor->pid);
    m_configures = m_configures || (companions == QXCompanions::Apply && QXConfiguresColorManagement(descriptor->key));
    const double limited = std::clamp(value, descriptor->min, descriptor->max);
    if (!setting || !setting->setFloatValue(limited, descriptor->pid, m_time)) return QXEditWrite::Refused;
    m_notice = true;
    m_wrote = true;
    return QXEditWrite::Written;
}

QXEditWrite QXParameterEdit::write(std::string_view key, double value, QXCompanions companions) {
    return writeValue(QXDescriptorForKey(key), value, companions);
}

QXEditWrite QXParameterEdit::writeParameter(std::uint32_t pid, double value, QXCompanions companions) {
    return writeValue(QXDescriptorForPID(pid), value, companions);
}

std::optional<double> QXParameterEdit::hostValue(std::string_view key) const {
    const QXDescriptor* descriptor = QXDescriptorForKey(key);
    auto* retrieval = m_manager ? m_manager->api<fx::ParameterRetrievalAPI_v6>() : nullptr;
    double host = 0;
    if (!descriptor || !retrieval || !retrieval->getFloatValue(&host, descriptor->pid, m_time)) return std::nullopt;
    return host;
}

bool QXParameterEdit::hostHolds(const QXEditValues& keys, const QXEditValues& expected) const {
    for (const auto& entry : keys) {
        const auto last = expected.find(entry.first);
        // Unknown keys and keys without an expected value are skipped, so a drag's first write,
        // with `expected` empty, passes. A failed read counts as changed.
        if (!QXDescriptorForKey(entry.first) || last == expected.end()) continue;
        const std::optional<double> host = hostValue(entry.first);
        if (!host || !hostStillHolds(*host, last->second)) return false;
    }
    return true;
}

QXEditWrite QXParameterEdit::writeDragged(const QXEditValues& values, QXEditValues& expected) {
    if (!hostHolds(values, expected)) return QXEditWrite::Stale;
    QXEditWrite outcome = QXEditWrite::Written;
    for (const auto& [key, value] : values) {
        // A failure does not stop the loop: if the second of three keys is refused, the first and
        // third are still written and the result is Refused.
        const QXEditWrite result = write(key, value);
        if (result == QXEditWrite::Written) {
            const QXDescriptor* descriptor = QXDescriptorForKey(key);
            // Holds the limited value, as sent to the host. With a range of 0 to 1, keeping a raw
            // 1.4 would make the next call compare it with 1 and return Stale.
            expected[key] = std::clamp(value, descriptor->min, descriptor->max);
        } else if (outcome == QXEditWrite::Written) {
            outcome = result;
        }
    }
    return outcome;
}

bool QXParameterEdit::writeCompanions() {
    if (m_companionsWritten) return true;
    // Set before the attempt, so a refusal is not retried; later calls return true whatever the
    // first one returned.
    m_companionsWritten = true;
    if (!m_open) return false;
    const bool written =
        QXWriteColorManagementCompanions(m_manager->api<fx::ParameterSettingAPI_v6>(), m_time, m_written);
    // The first of them may have been taken before a refusal stopped the rest.
    m_notice = true;
    m_wrote = true;
    return written;
}

void QXParameterEdit::close() {
    // The companions need the action still open. `m_ended` stays false, so a later `end` can still
    // post the notice.
    if (m_configures) writeCompanions();
    m_open = false;
    m_scope.close();
}

void QXParameterEdit::end() {
    if (m_ended) return;
    // Set first, so the destructor does not repeat an `end` that threw midway. The notice comes
    // after the scope has ended, so observers refresh once the action is closed.
    m_ended = true;
    if (m_configures) writeCompanions();
    m_scope.end();
    if (!m_notice) return;
    if (m_outer) {
        m_outer->noticeChange(std::move(m_noticeInfo));
    } else {
        ns::NotificationCenter::defaultCenter().post(QXModelChanged, m_changed, std::move(m_noticeInfo));
    }
}

bool QXWriteLegacyMonochromeMarker(QXParameterEdit& edit, std::optional<double> configured, QXUnreadMarker unread) {
    // A marker of 0 or -1 leads to writing -1, while 0.5 or 1 returns true with nothing written. A
    // NaN fails the comparison and so counts as configured.
    const bool neverConfigured = configured ? *configured < 0.5 : unread == QXUnreadMarker::NeverConfigured;
    if (!neverConfigured) return true;
    return edit.write("cmConfigured", -1, QXCompanions::None) == QXEditWrite::Written;
}

}  // namespace qx
