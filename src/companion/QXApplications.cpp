// SPDX-License-Identifier: Apache-2.0
#include "companion/QXApplications.h"

#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <set>
#include <sstream>

#include "companion/QXBundle.h"
#include "companion/QXCommand.h"
#include "foundation/NSFileManager.h"
#include "companion/QXResolvedPath.h"

namespace qx::companion {

namespace {

// The value of `key` in the "[Desktop Entry]" group.
std::string desktopValue(const std::string& text, const std::string& key) {
    std::istringstream lines(text);
    std::string line;
    bool inEntry = false;
    while (std::getline(lines, line)) {
        // Files with CRLF line ends keep the '\r' after getline; left there, it would stop the
        // group header from matching and would end up in the values.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line.front() == '[') {
            // Any other group header switches matching off again, so a key of the same name in a
            // later group is not taken.
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        if (!inEntry) continue;
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        std::string name = line.substr(0, equals);
        while (!name.empty() && name.back() == ' ') name.pop_back();
        if (name != key) continue;
        // Only the first '=' separates, so a value may contain more of them. The first matching
        // key wins. For a value of blanks alone the search gives npos and the erase empties it.
        std::string value = line.substr(equals + 1);
        value.erase(0, value.find_first_not_of(' '));
        return value;
    }
    return {};
}

}  // namespace

QXApplications::QXApplications(std::vector<std::string> folders) : m_folders(std::move(folders)) {}

std::vector<std::string> QXApplications::standardFolders() {
    // The order counts: find() keeps it and open() starts the first match, so an application in
    // the user's own data folder comes before a system-wide one.
    std::vector<std::string> folders{ns::appendPathComponent(ns::userDataDirectory(), "applications")};
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    // An empty variable is treated like an unset one. Entries that are not absolute paths are
    // dropped below.
    std::string list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
    std::istringstream parts(list);
    std::string part;
    while (std::getline(parts, part, ':')) {
        if (!part.empty() && part.front() == '/') folders.push_back(ns::appendPathComponent(part, "applications"));
    }
    folders.push_back("/opt");
    return folders;
}

std::vector<QXApplication> QXApplications::find(const std::string& bundleIdentifier) const {
    std::vector<QXApplication> found;
    for (const auto& folder : m_folders) {
        const auto items = ns::contentsOfDirectory(folder, nullptr);
        // A folder that cannot be listed is passed over, so the others are still searched.
        if (!items) continue;
        for (const auto& item : *items) {
            const std::string path = ns::appendPathComponent(folder, item.name);
            const std::string extension = ns::pathExtension(item.name);
            if (extension == "app" && item.isDirectory) {
                const ns::Value info = QXReadInfoPlist(path);
                if (info["CFBundleIdentifier"] != ns::Value(bundleIdentifier) || !info["CFBundleExecutable"].isString()) continue;
                const std::string executable = info["CFBundleExecutable"].string();
                // The executable must be a plain name; a slash could lead out of "Contents/MacOS".
                if (executable.empty() || executable.find('/') != std::string::npos) continue;
                found.push_back({bundleIdentifier, path, ns::appendPathComponent(path, "Contents/MacOS/" + executable)});
            } else if (extension == "desktop" && item.isRegularFile) {
                ns::ReadOptions options;
                options.maxSize = 256 * 1024;
                const auto text = ns::readTextFile(path, nullptr, options);
                if (!text || desktopValue(*text, "X-Quilo-BundleIdentifier") != bundleIdentifier) continue;
                const std::string exec = desktopValue(*text, "Exec");
                // "/opt/tool/run %U" gives "/opt/tool/run"; without a space the whole value is
                // taken. A quoted path begins with a quotation mark, so the test for '/' below
                // passes over it.
                const std::string program = exec.substr(0, exec.find(' '));
                if (program.empty() || program.front() != '/') continue;
                found.push_back({bundleIdentifier, path, program});
            }
        }
    }
    return found;
}

bool QXApplications::isRunning(const std::string& bundleIdentifier) const {
    std::set<std::string> executables;
    // The kernel's "exe" links name the real file, so the found paths are resolved before they are
    // compared.
    for (const auto& application : find(bundleIdentifier)) executables.insert(resolvedPath(application.executable));
    if (executables.empty()) return false;
    DIR* proc = opendir("/proc");
    if (!proc) return false;
    bool running = false;
    while (dirent* entry = readdir(proc)) {
        const std::string name = entry->d_name;
        // Only the entries of /proc that consist of digits are processes.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        char buffer[PATH_MAX];
        const ssize_t n = readlink(("/proc/" + name + "/exe").c_str(), buffer, sizeof buffer - 1);
        // The link cannot be read for a process that has just ended or that we may not inspect;
        // such a process counts as no match. readlink() adds no terminator, so the string is built
        // from the length.
        if (n <= 0) continue;
        if (executables.count(std::string(buffer, static_cast<std::size_t>(n)))) {
            running = true;
            break;
        }
    }
    closedir(proc);
    return running;
}

bool QXApplications::open(const std::string& bundleIdentifier, const std::vector<std::string>& arguments,
                          std::string* error) const {
    const auto applications = find(bundleIdentifier);
    if (applications.empty()) {
        if (error) *error = "no application with the identifier " + bundleIdentifier;
        return false;
    }
    // Where several applications carry the identifier, the first one found is started.
    return launchDetached(applications.front().executable, arguments, error);
}

bool QXApplications::openURL(const std::string& url, std::string* error) {
    // Never an option of the opener.
    if (url.empty() || url.front() == '-') {
        if (error) *error = "not a URL or folder: " + url;
        return false;
    }
    return launchDetached("/usr/bin/xdg-open", {url}, error);
}

}  // namespace qx::companion
