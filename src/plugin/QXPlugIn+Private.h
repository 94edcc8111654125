// SPDX-License-Identifier: Apache-2.0
// Scope guards the effect's units share: a telemetry span and a host action that are
// closed on every way out of a scope, exceptions included.
#pragma once

#include <cstdint>

#include "foundation/NSValue.h"
#include "fxplug/FxParameterAPI.h"
#include "plugin/QXPlugIn.h"

namespace qx::plugin {

// Ends the span with `fields` (nil unless set) when the scope ends.
class SpanScope {
public:
    SpanScope(QXPlugInTelemetry& telemetry, std::uint64_t span) : m_telemetry(telemetry), m_span(span) {}
    ~SpanScope() {
        try {
            if (m_span != 0) m_telemetry.spanEnd(m_span, m_fields);
        } catch (...) {
        }
    }
    SpanScope(const SpanScope&) = delete;
    SpanScope& operator=(const SpanScope&) = delete;
    void setFields(ns::Value fields) { m_fields = std::move(fields); }

private:
    QXPlugInTelemetry& m_telemetry;
    std::uint64_t m_span;
    ns::Value m_fields;
};

// startAction at construction and endAction at the end of the scope, also when a
// write inside throws. A null interface does nothing.
class ActionScope {
public:
    ActionScope(fx::CustomParameterActionAPI_v4* action, const void* initiator)
        : m_action(action), m_initiator(initiator) {
        if (m_action) m_action->startAction(m_initiator);
    }
    ~ActionScope() {
        try {
            if (m_action) m_action->endAction(m_initiator);
        } catch (...) {
        }
    }
    ActionScope(const ActionScope&) = delete;
    ActionScope& operator=(const ActionScope&) = delete;

private:
    fx::CustomParameterActionAPI_v4* m_action;
    const void* m_initiator;
};

}  // namespace qx::plugin
