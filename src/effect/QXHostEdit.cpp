// SPDX-License-Identifier: Apache-2.0
#include "effect/QXHostEdit.h"

#include <utility>

#include "effect/QXModel.h"

namespace qx {

std::uint32_t QXParameterIDForKey(std::string_view key) {
    const QXDescriptor* d = QXDescriptorForKey(key);
    return d ? d->pid : 0;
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

QXHostEdit::~QXHostEdit() {
    try {
        endGroup();
    } catch (...) {
    }
    try {
        end();
    } catch (...) {
    }
}

bool QXHostEdit::beginGroup(fx::UndoAPI* undo, const std::string& title) { return m_group.begin(undo, title); }

void QXHostEdit::endGroup() { m_group.end(); }

void QXHostEdit::end() {
    endGroup();
    if (m_action) std::exchange(m_action, nullptr)->endAction(m_initiator);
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
