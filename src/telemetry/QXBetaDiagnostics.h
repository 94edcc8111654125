// SPDX-License-Identifier: Apache-2.0
// Beta telemetry: the calls the other subsystems make. Safe on any thread; they
// never report a failure, and do nothing while telemetry is off.
//
// Telemetry runs only in the two product processes (the plug-in service,
// "com.quilo.color.XPC", and the companion application, "com.quilo.color") and never
// under "--self-test"; in every other process spans are refused (identifier 0) and
// events vanish. The process names itself with QXBetaSetProcessIdentity before its
// first telemetry call. Recording, the journal and uploads run on the telemetry
// queue (QXBetaTransport.h), never on the caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/NSValue.h"
#include "foundation/QXError.h"
#include "telemetry/QXBetaFields.h"

// Posted on the main queue (object nil, no user info) after every status change.
inline constexpr std::string_view kQXBetaDiagnosticsChanged = "QXBetaDiagnosticsChanged";

// The main bundle identifier and the process arguments telemetry decides by; to be
// called before the first telemetry call (later calls have no effect once started).
// Without it the identifier is empty and the process records nothing.
void QXBetaSetProcessIdentity(std::string bundleIdentifier, std::vector<std::string> arguments);

// Starts the process's telemetry once; never active under "--self-test".
void QXBetaStart();
// Records "process_exit" and waits at most 0.5 s for the telemetry queue.
void QXBetaStop();
// The user's switch (true until the preference says otherwise).
bool QXBetaEnabled();
// Stores the switch in the shared preference and tells every telemetry process.
void QXBetaSetEnabled(bool enabled);
// The last published status: `installation_id`, `enabled`, `pending` and, after an
// upload, `last_upload`; empty before the transport has prepared.
ns::Dictionary QXBetaStatus();
// Records "diagnostic_summary" with the machine's description and uploads.
void QXBetaSendSummary();
// Records a named event with its fields (a dictionary, or nil for none).
void QXBetaEvent(std::string_view name, const ns::Value& fields = ns::Value());
// Opens a timed span; 0 when no span was opened (telemetry off, or 128 spans open).
std::uint64_t QXBetaSpanBegin(std::string_view stage, const ns::Value& fields = ns::Value());
// Closes a span with its end fields; identifier 0 is ignored.
void QXBetaSpanEnd(std::uint64_t span, const ns::Value& fields = ns::Value());
