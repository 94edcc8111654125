// SPDX-License-Identifier: Apache-2.0
// The workspace: the opener, registered applications and accessibility options.
#include "appkit/NSWorkspace.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/NSDispatch.h"

// Requests to open a URL, a path or an application all pass one check on the target, then go to
// the installed opener, or to xdg-open when none is set. Opening an application adds a completion
// that is queued on the main queue afterwards. The opener and the application table are plain
// members without a lock, while the accessibility flags are atomic and a real change to them is
// announced on the workspace's own centre.
extern char** environ;

namespace ns {

namespace {
constexpr const char* kDomain = qx::kCocoaErrorDomain;
constexpr std::int64_t kFileNoSuchFile = 4;     // the platform's "no such file" code
constexpr std::int64_t kFeatureUnsupported = 3328;

bool startsWith(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }
}  // namespace

Workspace& Workspace::shared() {
    static Workspace* workspace = new Workspace();  // lives as long as the process
    return *workspace;
}

void Workspace::setOpener(Opener opener) { m_opener = std::move(opener); }

bool Workspace::isOpenableTarget(const std::string& target) {
    for (const unsigned char c : target) {
        // The loop reads bytes as unsigned: with a signed char, the UTF-8 bytes of a non-ASCII
        // path would be negative and count as control characters.
        if (c < 0x20 || c == 0x7f) return false;
    }
    for (const std::string_view web : {"https://", "http://"}) {
        if (startsWith(target, web)) return target.size() > web.size();  // a host must follow
    }
    if (startsWith(target, "file:///")) return true;
    // An empty target or a relative path gets this far and is refused.
    return startsWith(target, "/");
}

bool Workspace::openURL(const std::string& url, qx::Error* error) {
    if (!isOpenableTarget(url)) {
        return qx::fail(error, kDomain, kFeatureUnsupported, "无法打开此地址：" + url);
    }
    return m_opener ? m_opener(url, error) : OpenWithXDGOpen(url, error);
}

std::optional<std::string> Workspace::URLForApplicationWithBundleIdentifier(const std::string& id) const {
    const auto it = m_applications.find(id);
    if (it == m_applications.end()) return std::nullopt;
    return it->second;
}

void Workspace::registerApplication(const std::string& id, std::string path) { m_applications[id] = std::move(path); }

void Workspace::unregisterApplication(const std::string& id) { m_applications.erase(id); }

void Workspace::openApplicationAtURL(const std::string& path, std::function<void(const qx::Error*)> completion) {
    qx::Error error;
    const bool opened = openURL(path, &error);
    if (!completion) return;
    // The error is captured by value because the local one is gone when the queue runs the block.
    // The pointer handed to the completion is valid only during that call.
    mainQueue().async([completion = std::move(completion), opened, error] { completion(opened ? nullptr : &error); });
}

void Workspace::setAccessibilityDisplayOptions(AccessibilityDisplayOptions options) {
    // The exchange stores the new flags and returns the old ones in one step, so setting the same
    // flags again posts nothing.
    if (m_options.exchange(options) == options) return;
    m_center.post(WorkspaceAccessibilityDisplayOptionsDidChangeNotification, this);
}

bool OpenWithXDGOpen(const std::string& target, qx::Error* error) {
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        return qx::fail(error, qx::kPOSIXErrorDomain, ENOMEM, "无法启动 xdg-open");
    }
    // The child must not write into the service's output or read its input.
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    }
    // The argument vector needs writable char pointers, so both strings are local copies that must
    // stay alive until the spawn call returns.
    std::string program = "xdg-open";
    std::string argument = target;
    std::vector<char*> argv{program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself, so rc is used here and not errno.
    if (rc != 0) {
        return qx::fail(error, qx::Error(kDomain, kFileNoSuchFile, "无法启动 xdg-open")
                                   .withUnderlying(qx::Error(qx::kPOSIXErrorDomain, rc, std::strerror(rc))));
    }
    // xdg-open may wait for the program it starts; reap it without blocking the caller.
    std::thread([pid] {
        // Without this wait the exited child would remain a zombie. The status is dropped, so a
        // failure inside xdg-open after it has started is not reported.
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

}  // namespace ns
