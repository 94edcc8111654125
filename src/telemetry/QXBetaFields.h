// SPDX-License-Identifier: Apache-2.0
// The fields every telemetry record passes through and the release server's
// addresses: the sanitiser, error fields, the allow-list of URLs and the small value
// helpers. They depend on nothing else of telemetry, so that the evidence, the
// transport and the HTTP client use them without reaching back to the calls the
// other subsystems make (QXBetaDiagnostics.h, which offers them too).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "foundation/NSValue.h"
#include "foundation/QXError.h"

// The release server every telemetry upload and update request goes to.
inline constexpr std::string_view kQXBetaServerHost = "beta.quilocolor.com";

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
