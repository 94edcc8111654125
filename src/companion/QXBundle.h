// SPDX-License-Identifier: Apache-2.0
// Bundles of the companion application: the embedded plug-in service's place, the
// identifiers, and reading a bundle's Info.plist.
#pragma once

#include <optional>
#include <string>

#include "foundation/NSValue.h"
#include "foundation/QXError.h"

namespace qx::companion {

inline constexpr const char* QXPluginRelativePath = "Contents/PlugIns/Quilo调色 XPC Service.pluginkit";
inline constexpr const char* kApplicationBundleIdentifier = "com.quilo.color";
inline constexpr const char* kPluginBundleIdentifier = "com.quilo.color.XPC";
inline constexpr const char* kPluginProtocol = "FxPlug";
inline constexpr const char* kPluginProtocolVersion = "1.1";

// "<bundle>/Contents/Info.plist" as a dictionary (XML or binary, at most 1 MiB); a
// missing, unreadable or malformed file, or one that is not a dictionary, is nil.
ns::Value QXReadInfoPlist(const std::string& bundlePath, qx::Error* error = nullptr);

// A whole number written as decimal digits only ("42"), within [minimum, maximum];
// nothing else (signs, spaces, fractions) passes.
std::optional<long long> QXWholeNumber(const ns::Value& value, long long minimum, long long maximum);

}  // namespace qx::companion
