// SPDX-License-Identifier: Apache-2.0
#include "fxplug/FxPlugInRegistry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string_view>

#include "foundation/NSFileManager.h"
#include "foundation/NSJSON.h"
#include "foundation/NSPropertyList.h"
#include "foundation/NSUUID.h"

namespace fx {

namespace {

constexpr const char* kDomain = "com.quilo.pluginkit";
constexpr std::size_t kMaximumRegistryBytes = std::size_t{4} << 20;
constexpr std::size_t kMaximumInfoBytes = std::size_t{1} << 20;

bool failWith(qx::Error* error, std::int64_t code, std::string message) {
    return qx::fail(error, kDomain, code, std::move(message));
}

std::string registryFolder() { return ns::appendPathComponent(ns::userDataDirectory(), "pluginkit"); }

std::string string(const ns::Value& v) { return v.isString() ? v.string() : std::string(); }

std::string utcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &parts);
    return text;
}

// The length of the character at `text[i]` when it is one a listing must never
// print, else 0: C0 controls (tab and line feed among them), DEL, C1 controls (NEL
// among them) and the Unicode line and paragraph separators, which line splitters
// honour as well.
std::size_t controlAt(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
    const unsigned c = byte(i);
    if (c < 0x20 || c == 0x7F) return 1;
    if (c == 0xC2 && byte(i + 1) >= 0x80 && byte(i + 1) <= 0x9F) return 2;
    if (c == 0xE2 && byte(i + 1) == 0x80 && (byte(i + 2) == 0xA8 || byte(i + 2) == 0xA9)) return 3;
    return 0;
}

bool holdsControl(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (controlAt(text, i)) return true;
    }
    return false;
}

// The field as a listing prints it: every control character becomes "?".
std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (const std::size_t n = controlAt(text, i)) {
            out += '?';
            i += n - 1;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Why the listing could not show the record faithfully, or empty when it can. The
// writer refuses such a bundle and the reader such a file, so that every record a
// registry holds prints as exactly one listing line whose first field ends with
// "(<version>)".
std::string unlistable(const PlugInRecord& r) {
    if (r.identifier.empty() || r.protocol.empty() || r.version.empty()) {
        return "no plug-in identifier, protocol and version";
    }
    for (const std::string* field : {&r.identifier, &r.version}) {
        if (holdsControl(*field) || field->find_first_of("()") != std::string::npos) {
            return "an identifier or version the listing cannot show: \"" + printable(*field) + "\"";
        }
    }
    if (r.path.empty() || r.path.front() != '/' || holdsControl(r.path)) {
        return "a path that is not absolute or holds a control character or line break: \"" + printable(r.path) + "\"";
    }
    for (const std::string* field : {&r.protocol, &r.uuid, &r.date}) {
        if (holdsControl(*field)) return "a control character in \"" + printable(*field) + "\"";
    }
    return {};
}

// A registry this code cannot read blocks every later registration: the message
// says how to get out of it.
bool failDamaged(qx::Error* error, const std::string& reason) {
    // The reason may quote the file (a parser's "last read"): printed as the listing prints.
    return failWith(error, 2,
                    "the plug-in registry " + printable(plugInRegistryPath()) + " is damaged (" + printable(reason) +
                        "); move it aside or delete it, then register each plug-in again with "
                        "quilo-color-pluginkit -a <bundle path>");
}

std::optional<std::vector<PlugInRecord>> parse(const std::string& text, qx::Error* error) {
    qx::Error cause;
    auto value = ns::jsonToValue(text, &cause);
    if (!value || !(*value)["plugins"].isArray()) {
        failDamaged(error, value ? "no list of plug-ins" : "not JSON: " + cause.localizedDescription);
        return std::nullopt;
    }
    std::vector<PlugInRecord> records;
    for (const auto& item : (*value)["plugins"].array()) {
        PlugInRecord r{string(item["identifier"]), string(item["version"]), string(item["protocol"]),
                       string(item["path"]),       string(item["uuid"]),    string(item["date"])};
        if (const std::string why = unlistable(r); !why.empty()) {
            failDamaged(error, "a record with " + why);
            return std::nullopt;
        }
        records.push_back(std::move(r));
    }
    return records;
}

std::optional<std::vector<PlugInRecord>> readUnlocked(qx::Error* error) {
    const std::string path = plugInRegistryPath();
    if (!ns::fileExists(path)) return std::vector<PlugInRecord>{};
    ns::ReadOptions options;
    options.maxSize = kMaximumRegistryBytes;
    options.noFollow = true;
    qx::Error cause;
    const auto text = ns::readTextFile(path, &cause, options);
    if (!text) {
        failDamaged(error, "unreadable: " + cause.localizedDescription);
        return std::nullopt;
    }
    return parse(*text, error);
}

// The exclusive lock of the registry for the life of the object.
class Lock {
public:
    explicit Lock(const std::string& path) { m_fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); }
    ~Lock() {
        if (m_fd >= 0) close(m_fd);  // closing releases the lock
    }
    bool acquire() {
        if (m_fd < 0) return false;
        while (flock(m_fd, LOCK_EX) != 0) {
            if (errno != EINTR) return false;
        }
        return true;
    }

private:
    int m_fd = -1;
};

}  // namespace

std::string plugInRegistryPath() { return ns::appendPathComponent(registryFolder(), "registry.json"); }

std::optional<std::vector<PlugInRecord>> readPlugInRegistry(qx::Error* error) {
    // Replacement is atomic, so a reader needs no lock.
    return readUnlocked(error);
}

std::optional<PlugInRecord> plugInRecordForBundle(const std::string& path, qx::Error* error) {
    if (!ns::directoryExists(path)) {
        failWith(error, 3, "no plug-in bundle at " + path);
        return std::nullopt;
    }
    ns::ReadOptions options;
    options.maxSize = kMaximumInfoBytes;
    const auto bytes = ns::readFile(ns::appendPathComponent(path, "Contents/Info.plist"), error, options);
    if (!bytes) return std::nullopt;
    const auto info = ns::readPropertyList(*bytes, error);
    if (!info) return std::nullopt;
    const ns::Value& attributes = (*info)["PlugInKit"]["Attributes"];
    PlugInRecord record;
    record.identifier = string((*info)["CFBundleIdentifier"]);
    record.protocol = string(attributes["com.apple.protocol"]);
    record.version = string(attributes["com.apple.version"]);
    std::error_code ignored;
    record.path = std::filesystem::absolute(path, ignored).lexically_normal().string();
    while (record.path.size() > 1 && record.path.back() == '/') record.path.pop_back();
    if (const std::string why = unlistable(record); !why.empty()) {
        failWith(error, 4, "the bundle " + printable(path) + " has " + why);
        return std::nullopt;
    }
    return record;
}

std::optional<PlugInRecord> registerPlugIn(const std::string& path, qx::Error* error) {
    auto record = plugInRecordForBundle(path, error);
    if (!record) return std::nullopt;
    record->uuid = ns::UUID::random().uuidString();
    record->date = utcNow();

    if (!ns::createDirectory(registryFolder(), true, error, 0700)) return std::nullopt;
    Lock lock(ns::appendPathComponent(registryFolder(), "registry.lock"));
    if (!lock.acquire()) {
        failWith(error, 5, std::string("cannot lock the plug-in registry: ") + std::strerror(errno));
        return std::nullopt;
    }
    auto records = readUnlocked(error);
    if (!records) return std::nullopt;
    // Records of bundles that are gone would only grow the file; a host cannot load
    // them anyway.
    std::erase_if(*records,
                  [&](const PlugInRecord& r) { return r.path == record->path || !ns::directoryExists(r.path); });
    records->push_back(*record);

    ns::Array list;
    for (const auto& r : *records) {
        list.push_back(ns::Value(ns::Dictionary{{"identifier", r.identifier},
                                                {"version", r.version},
                                                {"protocol", r.protocol},
                                                {"path", r.path},
                                                {"uuid", r.uuid},
                                                {"date", r.date}}));
    }
    const auto json = ns::valueToJSON(ns::Value(ns::Dictionary{{"plugins", ns::Value(list)}}),
                                      {.sortedKeys = true, .prettyPrinted = true}, error);
    if (!json) return std::nullopt;
    // Never write what the reader refuses: a registry past its limit would block every
    // later listing and registration.
    if (json->size() > kMaximumRegistryBytes) {
        failWith(error, 6,
                 "cannot register " + printable(record->path) + ": the plug-in registry would hold " +
                     std::to_string(records->size()) + " records in " + std::to_string(json->size()) +
                     " bytes, past its limit of " + std::to_string(kMaximumRegistryBytes) +
                     " bytes; remove plug-in bundles that are no longer used (their records go at the next "
                     "registration) and register again");
        return std::nullopt;
    }
    if (!ns::writeFileAtomically(plugInRegistryPath(), *json, error, 0600)) return std::nullopt;
    return record;
}

std::string plugInListingLine(const PlugInRecord& record, bool verbose) {
    std::string line = "+    ";
    line += printable(record.identifier);
    line += '(';
    line += printable(record.version);
    line += ')';
    if (verbose) {
        for (const std::string* field : {&record.uuid, &record.date, &record.path}) {
            line += '\t';
            line += printable(*field);
        }
    }
    return line;
}

std::vector<PlugInRecord> discoverPlugIns(const std::string& identifier) {
    std::vector<PlugInRecord> found;
    const auto records = readPlugInRegistry(nullptr);
    if (!records) return found;
    for (const auto& r : *records) {
        if (r.identifier != identifier) continue;
        const auto current = plugInRecordForBundle(r.path, nullptr);
        if (current && current->identifier == identifier) found.push_back(r);
    }
    return found;
}

}  // namespace fx
