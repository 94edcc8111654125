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

// The release server every telemetry upload and update request goes to.
inline constexpr std::string_view kQXBetaServerHost = "beta.quilocolor.com";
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
// The fields that describe an error: "stage" (the stage, or "unknown" without one),
// "error_domain" (or "unknown" without an error), "error_code", and "resource_kind"
// when the error names a file ("cube", "qxlut", "metallib" or "bin" by its extension,
// else "other_file").
ns::Dictionary QXBetaErrorFields(const qx::Error* error, std::optional<std::string_view> stage);

// The sanitiser every field dictionary passes: only the known keys, finite numbers
// and redacted, length-capped strings survive; anything else gives {}.
ns::Dictionary QXBetaSafeFields(const ns::Value& value);
// The allow-list of the release server: https, its host, no user information, port
// 443 or none, the upload prefix (updates false) or the update-package prefix
// (updates true), and no ".." path component.
bool QXBetaAllowedURL(std::string_view url, bool updates);
// The release server's update-check address for the application's build number. The
// build is percent-encoded, so that no text in it can add a query parameter or
// change the path.
std::string QXBetaUpdateCheckURL(std::string_view currentBuild);
// The value when it is a dictionary, else an empty dictionary.
ns::Dictionary QXBetaDictionary(const ns::Value& value);
// The value when it is a string, else "".
std::string QXBetaString(const ns::Value& value);
// Digest of the hang sampler's text: the main thread's last frames and the
// product's frames of other threads; empty when none were found.
std::string QXBetaSampleFrames(const ns::Value& text);
// Digest of a crash report (header and body objects); nil for reports that are not
// ours or come from a self-test or sanitizer run.
ns::Value QXBetaCrashEvidence(const ns::Value& header, const ns::Value& body);
