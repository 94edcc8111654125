// SPDX-License-Identifier: Apache-2.0
// Scope guards the effect's units share: a telemetry span and a host action that are
// closed on every way out of a scope, exceptions included.
#pragma once

#include <cstdint>

#include "foundation/NSValue.h"
#include "effect/QXHostAction.h"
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

using ActionScope = qx::QXHostActionScope;

}  // namespace qx::plugin
