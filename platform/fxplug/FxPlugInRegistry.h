// SPDX-License-Identifier: Apache-2.0
// The per-user plug-in registry: the stand-in for the system's registry of plug-in
// extensions, through which hosts discover plug-in services.
//
// One JSON file per user, "<XDG data folder>/pluginkit/registry.json" (0600 in a
// 0700 folder), changed only under an exclusive flock on "registry.lock" beside it
// and replaced atomically, so that concurrent registrations never lose each other
// and a reader never sees half a file. The registry tool (tools/FxPlugInKitTool.cpp)
// writes it; hosts, the fake hosts of the tests included, find plug-ins through
// discoverPlugIns(), so that a registered copy is a discoverable one.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "foundation/QXError.h"

namespace fx {

struct PlugInRecord {
    std::string identifier;  // CFBundleIdentifier
    std::string version;     // the PlugInKit attribute com.apple.version
    std::string protocol;    // the PlugInKit attribute com.apple.protocol
    std::string path;        // absolute path of the plug-in bundle as registered
    std::string uuid;        // new at every registration
    std::string date;        // registration time, "YYYY-MM-DD HH:MM:SS +0000"
};

// The registry file of this user.
std::string plugInRegistryPath();

// The records in the file (none when it does not exist yet), read by the rules the
// writer keeps (see plugInRecordForBundle). A file that is not a registry, or holds
// a record the writer would refuse, is an error that says how to recover, never
// taken for an empty one.
std::optional<std::vector<PlugInRecord>> readPlugInRegistry(qx::Error* error);

// Reads and validates a plug-in bundle's "Contents/Info.plist": a bundle identifier
// and the PlugInKit attributes com.apple.protocol and com.apple.version, all strings.
// The identifier and version hold no "(", ")" or control character (tab, line
// breaks, NUL, the Unicode line separators), nor does the path, so each record lists
// as one line. The record's uuid and date are left empty.
std::optional<PlugInRecord> plugInRecordForBundle(const std::string& path, qx::Error* error);

// Registers the bundle: replaces any record with the same path and drops those whose
// bundle folder no longer exists, under the lock. Refused (code 6) when the registry
// would grow past the 4 MiB the reader accepts.
std::optional<PlugInRecord> registerPlugIn(const std::string& path, qx::Error* error);

// One listing line as the registry tool prints it: with -v
// "+    <identifier>(<version>)\t<uuid>\t<date>\t<path>", without only the first
// field. A control character in a field is printed as "?".
std::string plugInListingLine(const PlugInRecord& record, bool verbose = true);

// The registered copies of `identifier` that a host can load now: the bundle still
// exists and still carries that identifier.
std::vector<PlugInRecord> discoverPlugIns(const std::string& identifier);

}  // namespace fx
