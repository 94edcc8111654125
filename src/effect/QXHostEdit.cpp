// SPDX-License-Identifier: Apache-2.0
#include "effect/QXHostEdit.h"

#include <utility>
#include <vector>

#include "effect/QXModel.h"

namespace qx {

std::uint32_t QXParameterIDForKey(std::string_view key) {
    const QXDescriptor* d = QXDescriptorForKey(key);
    return d ? d->pid : 0;
}

bool QXConfiguresColorManagement(std::string_view key) {
    return key.starts_with("cm") && !key.starts_with("cmbypass") && key != "cmConfigured" &&
           !key.ends_with("Enabled");
}

std::span<const QXDescriptor* const> QXPrimaryBypassDescriptors() {
    static const std::vector<const QXDescriptor*> flags = [] {
        std::vector<const QXDescriptor*> found;
        for (const QXDescriptor& d : QXDescriptors())
            if (std::string_view(d.key).starts_with("cmbypass")) found.push_back(&d);
        return found;
    }();
    return flags;
}

bool QXWriteColorManagementCompanions(fx::ParameterSettingAPI_v6* setting, const ns::Time& time,
                                      const std::set<std::uint32_t>& written) {
    if (!setting) return false;
    const std::uint32_t configured = QXParameterIDForKey("cmConfigured");
    if (!written.contains(configured) && !setting->setFloatValue(1, configured, time)) return false;
    for (const QXDescriptor* flag : QXPrimaryBypassDescriptors())
        if (!written.contains(flag->pid) && !setting->setFloatValue(0, flag->pid, time)) return false;
    return true;
}

QXHostEdit::QXHostEdit(fx::CustomParameterActionAPI_v4* action, const void* initiator)
    : m_action(action), m_initiator(initiator) {
    if (m_action) m_action->startAction(m_initiator);
}

QXHostEdit::QXHostEdit(fx::CustomParameterActionAPI_v4* action, const void* initiator, fx::UndoAPI* undo,
                       const std::string& title)
    : QXHostEdit(action, initiator) {
    beginGroup(undo, title);
}

QXHostEdit::QXHostEdit(fx::UndoAPI* undo, const std::string& title) { beginGroup(undo, title); }

QXHostEdit::~QXHostEdit() { close(); }

bool QXHostEdit::beginGroup(fx::UndoAPI* undo, const std::string& title) { return m_group.begin(undo, title); }

void QXHostEdit::endGroup() { m_group.end(); }

void QXHostEdit::end() {
    endGroup();
    if (m_action) std::exchange(m_action, nullptr)->endAction(m_initiator);
}

void QXHostEdit::close() noexcept {
    try {
        endGroup();
    } catch (...) {
    }
    try {
        end();
    } catch (...) {
    }
}

bool QXUndoGesture::begin(fx::UndoAPI* undo, const std::string& title) {
    if (m_undo) return true;
    if (undo && undo->startUndoGroup(title)) m_undo = undo;
    return m_undo != nullptr;
}

void QXUndoGesture::end() {
    if (m_undo) std::exchange(m_undo, nullptr)->endUndoGroup();
}

}  // namespace qx
