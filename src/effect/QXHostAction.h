// A host action held open for the length of a scope.
#pragma once

#include "fxplug/FxParameterAPI.h"

namespace qx {

// startAction at construction and endAction at the end of the scope, also when a
// write inside throws (an endAction that throws is dropped: the scope is already
// unwinding or done). A null interface does nothing.
class QXHostActionScope {
public:
    QXHostActionScope(fx::CustomParameterActionAPI_v4* action, const void* initiator)
        : m_action(action), m_initiator(initiator) {
        if (m_action) m_action->startAction(m_initiator);
    }
    ~QXHostActionScope() {
        try {
            if (m_action) m_action->endAction(m_initiator);
        } catch (...) {
        }
    }
    QXHostActionScope(const QXHostActionScope&) = delete;
    QXHostActionScope& operator=(const QXHostActionScope&) = delete;

private:
    fx::CustomParameterActionAPI_v4* m_action;
    const void* m_initiator;
};

}  // namespace qx
