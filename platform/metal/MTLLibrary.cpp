// SPDX-License-Identifier: Apache-2.0
// The function registry, libraries and the default.metallib manifest.
#include "metal/MTLLibrary.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "metal/MTLDevice.h"

namespace mtl {

namespace {
struct Registry {
    std::mutex mutex;
    std::map<std::string, FunctionExport> functions;
    std::vector<std::string> refused;
};
Registry& registry() {
    static Registry* r = new Registry;  // filled by static initialisers of any unit
    return *r;
}
constexpr const char* kManifestHeader = "qx-metallib 1";

bool validName(const std::string& name) {
    if (name.empty() || name.size() > 200) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
        if (!ok) return false;
    }
    return true;
}
}  // namespace

bool registerFunction(const FunctionExport& function) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const bool added = r.functions.emplace(function.name, function).second;
    if (!added) r.refused.emplace_back(function.name);
    return added;
}

std::vector<std::string> refusedFunctionNames() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.refused;
}

const FunctionExport* registeredFunction(const std::string& name) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto it = r.functions.find(name);
    return it == r.functions.end() ? nullptr : &it->second;  // map nodes are stable
}

std::vector<std::string> registeredFunctionNames() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::vector<std::string> names;
    for (const auto& entry : r.functions) names.push_back(entry.first);
    return names;
}

std::vector<std::string> Library::functionNames() const {
    std::vector<std::string> names;
    for (const auto* f : m_functions) names.emplace_back(f->name);
    std::sort(names.begin(), names.end());
    return names;
}

std::shared_ptr<Function> Library::newFunction(const std::string& name) const {
    for (const auto* f : m_functions)
        if (name == f->name) return std::make_shared<Function>(f, m_keepAlive);
    return nullptr;
}

std::string libraryManifest(const std::vector<std::string>& names) {
    std::string text = std::string(kManifestHeader) + "\n";
    for (const auto& n : names) text += n + "\n";
    return text;
}

bool parseLibraryManifest(const std::string& text, std::vector<std::string>* names, qx::Error* error) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kManifestHeader)
        return qx::fail(error, kLibraryErrorDomain, LibraryErrorUnsupported, "Invalid library file: not a function manifest");
    std::vector<std::string> result;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        if (!validName(line))
            return qx::fail(error, kLibraryErrorDomain, LibraryErrorUnsupported, "Invalid library file: bad function name");
        result.push_back(line);
    }
    if (names) *names = std::move(result);
    return true;
}

std::shared_ptr<Library> Device::newLibrary(const std::string& path, qx::Error* error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        qx::fail(error, kLibraryErrorDomain, LibraryErrorFileNotFound, "Library file not found: " + path);
        return nullptr;
    }
    std::ostringstream text;
    text << file.rdbuf();
    std::vector<std::string> names;
    if (!parseLibraryManifest(text.str(), &names, error)) return nullptr;
    std::vector<const FunctionExport*> functions;
    for (const auto& n : names)
        if (const FunctionExport* f = registeredFunction(n)) functions.push_back(f);
    return std::make_shared<Library>(std::move(functions), nullptr);
}

std::shared_ptr<Library> Device::newDefaultLibrary() {
    std::vector<const FunctionExport*> functions;
    for (const auto& n : registeredFunctionNames()) functions.push_back(registeredFunction(n));
    return std::make_shared<Library>(std::move(functions), nullptr);
}

}  // namespace mtl
