// SPDX-License-Identifier: Apache-2.0
#include "fxplug/FxPlugInRegistry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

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

std::optional<std::vector<PlugInRecord>> parse(const std::string& text, qx::Error* error) {
    auto value = ns::jsonToValue(text, nullptr);
    if (!value || !(*value)["plugins"].isArray()) {
        failWith(error, 2, "the plug-in registry is damaged");
        return std::nullopt;
    }
    std::vector<PlugInRecord> records;
    for (const auto& item : (*value)["plugins"].array()) {
        PlugInRecord r{string(item["identifier"]), string(item["version"]), string(item["protocol"]),
                       string(item["path"]),       string(item["uuid"]),    string(item["date"])};
        if (r.identifier.empty() || r.path.empty()) {
            failWith(error, 2, "the plug-in registry is damaged");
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
    const auto text = ns::readTextFile(path, error, options);
    if (!text) return std::nullopt;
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
    if (record.identifier.empty() || record.protocol.empty() || record.version.empty()) {
        failWith(error, 4, "the bundle's Info.plist names no plug-in identifier, protocol and version");
        return std::nullopt;
    }
    for (const std::string* field : {&record.identifier, &record.version}) {
        if (field->find_first_of("\t\r\n()") != std::string::npos) {
            failWith(error, 4, "the bundle's Info.plist holds an identifier or version the listing cannot show");
            return std::nullopt;
        }
    }
    if (path.find_first_of("\t\r\n") != std::string::npos) {
        failWith(error, 4, "the bundle's path holds a tab or line break");
        return std::nullopt;
    }
    std::error_code ignored;
    record.path = std::filesystem::absolute(path, ignored).lexically_normal().string();
    while (record.path.size() > 1 && record.path.back() == '/') record.path.pop_back();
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
    std::erase_if(*records, [&](const PlugInRecord& r) { return r.path == record->path; });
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
    if (!json || !ns::writeFileAtomically(plugInRegistryPath(), *json, error, 0600)) return std::nullopt;
    return record;
}

std::string plugInListingLine(const PlugInRecord& record) {
    return "+    " + record.identifier + "(" + record.version + ")\t" + record.uuid + "\t" + record.date + "\t" +
           record.path;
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
