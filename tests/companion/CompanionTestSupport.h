// SPDX-License-Identifier: Apache-2.0
// Helpers of the companion tests: files and fake tools in a private folder, bundles
// with their Info.plist, clients of a local socket, and stepping the main run loop
// until something happened.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "QXTestSupport.h"
#include "foundation/NSDispatch.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSRunLoop.h"

namespace qxtest {

inline void writeText(const std::string& path, const std::string& text, bool executable = false) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
    if (executable) chmod(path.c_str(), 0755);
}

// An XML Info.plist of string keys; "PlugInKit" adds the service's attributes.
inline std::string infoPlist(const std::string& identifier, const std::string& build, const std::string& version = "1.0",
                             bool plugInKit = false, const std::string& protocolVersion = "1.1") {
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>CFBundleIdentifier</key><string>" + identifier + "</string>"
        "<key>CFBundleVersion</key><string>" + build + "</string>"
        "<key>CFBundleShortVersionString</key><string>" + version + "</string>";
    if (plugInKit) {
        text += "<key>PlugInKit</key><dict><key>Attributes</key><dict>"
                "<key>com.apple.protocol</key><string>FxPlug</string>"
                "<key>com.apple.version</key><string>" + protocolVersion + "</string></dict></dict>";
    }
    return text + "</dict></plist>\n";
}

// The address of a socket path.
inline sockaddr_un addressOf(const std::string& path) {
    sockaddr_un address{};
    ns::fillUnixSocketAddress(path, &address);
    return address;
}

// A connected client of the socket, or -1.
inline int connectTo(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = addressOf(path);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
    return -1;
}

// Sends raw bytes to a local socket and returns what came back before it closed.
inline std::string exchange(const std::string& path, const std::string& bytes) {
    const int fd = connectTo(path);
    if (fd < 0) return "(no connection)";
    if (!bytes.empty()) [[maybe_unused]] const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    char buffer[64];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return answer;
}

// Steps the main run loop until `done` holds or about 30 s have passed.
inline bool runMainUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 3000 && !done(); ++i) ns::RunLoop::main().runUntil(ns::uptime() + 0.01);
    return done();
}

// Sets an environment variable for the life of the object.
class EnvironmentOverride {
public:
    EnvironmentOverride(const char* name, const std::string& value) : m_name(name) {
        if (const char* old = std::getenv(name)) m_old = old, m_had = true;
        setenv(name, value.c_str(), 1);
    }
    ~EnvironmentOverride() {
        if (m_had) setenv(m_name.c_str(), m_old.c_str(), 1);
        else unsetenv(m_name.c_str());
    }

private:
    std::string m_name, m_old;
    bool m_had = false;
};

}  // namespace qxtest
