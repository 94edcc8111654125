// SPDX-License-Identifier: Apache-2.0
// One companion application per user: the lock, the local socket and its one request.
#include "companion/QXSingleInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "foundation/NSDispatch.h"
#include "foundation/NSFileManager.h"

namespace qx::companion {

namespace {

constexpr const char* kLockName = "quilo-color.lock";
constexpr const char* kSocketName = "quilo-color.socket";
constexpr const char* kShowRequest = "show\n";
constexpr const char* kAnswer = "ok\n";
// The longest line read from a client; anything longer is no request.
constexpr std::size_t kMaximumRequest = 16;

bool failInstance(qx::Error* error, const std::string& what, int code = errno) {
    return qx::fail(error, qx::kPOSIXErrorDomain, code, what + ": " + std::strerror(code));
}

// The user at the other end of a connected local socket is this process's user.
bool peerIsThisUser(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 && size == sizeof credentials &&
           credentials.uid == ::getuid();
}

void setTimeouts(int fd, double seconds) {
    timeval t{};
    t.tv_sec = static_cast<time_t>(seconds);
    t.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(t.tv_sec)) * 1e6);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
}

// One line of at most `limit` bytes (its end included), read within the socket's
// timeout; empty when none came.
std::string readLine(int fd, std::size_t limit) {
    std::string line;
    char c = 0;
    while (line.size() < limit) {
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1) return {};
        line.push_back(c);
        if (c == '\n') return line;
    }
    return {};
}

bool writeAll(int fd, const char* text) {
    std::size_t done = 0;
    const std::size_t size = std::strlen(text);
    while (done < size) {
        const ssize_t n = ::send(fd, text + done, size - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

struct QXSingleInstance::Listener {
    int socket = -1;
    int wake[2] = {-1, -1};
    std::string path;
    std::function<void()> show;
    std::thread thread;

    ~Listener() {
        if (wake[1] >= 0) {
            const char byte = 0;
            [[maybe_unused]] const ssize_t n = ::write(wake[1], &byte, 1);
        }
        if (thread.joinable()) thread.join();
        if (socket >= 0) ::close(socket);
        for (int fd : wake)
            if (fd >= 0) ::close(fd);
        if (!path.empty()) ::unlink(path.c_str());
    }

    void run() {
        for (;;) {
            pollfd fds[2] = {{socket, POLLIN, 0}, {wake[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            if (!(fds[0].revents & POLLIN)) continue;
            const int client = ::accept4(socket, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            answer(client);
            ::close(client);
        }
    }

    void answer(int client) {
        if (!peerIsThisUser(client)) return;
        setTimeouts(client, 1.0);
        if (readLine(client, kMaximumRequest) != kShowRequest) return;
        // The request is carried out where the windows live; the answer says only
        // that it was taken.
        std::function<void()> work = show;
        ns::mainQueue().async([work] { work(); });
        writeAll(client, kAnswer);
    }
};

QXSingleInstance::QXSingleInstance(std::string folder)
    : m_folder(folder.empty() ? defaultFolder() : std::move(folder)) {}

QXSingleInstance::~QXSingleInstance() {
    m_listener.reset();
    if (m_lock >= 0) ::close(m_lock);
}

std::string QXSingleInstance::defaultFolder() {
    const std::string runtime = ns::userRuntimeDirectory();
    if (!runtime.empty()) return ns::appendPathComponent(runtime, "quilo-color");
    return "/tmp/quilo-color-" + std::to_string(::getuid());
}

std::string QXSingleInstance::socketPath() const { return ns::appendPathComponent(m_folder, kSocketName); }

QXSingleInstance::Role QXSingleInstance::claim(qx::Error* error) {
    if (m_lock >= 0) return Role::First;
    if (!ns::preparePrivateDirectory(m_folder, error)) return Role::Unavailable;
    const std::string path = ns::appendPathComponent(m_folder, kLockName);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return failInstance(error, "Cannot open \"" + path + "\""), Role::Unavailable;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        ::close(fd);
        if (code == EWOULDBLOCK) return Role::Second;
        return failInstance(error, "Cannot lock \"" + path + "\"", code), Role::Unavailable;
    }
    m_lock = fd;
    return Role::First;
}

bool QXSingleInstance::listen(std::function<void()> show, qx::Error* error) {
    if (m_lock < 0) return qx::fail(error, qx::kPOSIXErrorDomain, ENOLCK, "The instance lock is not held");
    if (m_listener) return true;
    auto listener = std::make_unique<Listener>();
    listener->show = std::move(show);
    const std::string path = socketPath();
    sockaddr_un address{};
    if (!ns::fillUnixSocketAddress(path, &address))
        return qx::fail(error, qx::kPOSIXErrorDomain, ENAMETOOLONG, "The socket path \"" + path + "\" is too long");
    // A socket left by an earlier first process that ended; the lock says none runs.
    ::unlink(path.c_str());
    listener->socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener->socket < 0) return failInstance(error, "Cannot create the instance socket");
    if (::bind(listener->socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return failInstance(error, "Cannot bind \"" + path + "\"");
    listener->path = path;
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(listener->socket, 4) != 0)
        return failInstance(error, "Cannot listen on \"" + path + "\"");
    if (::pipe2(listener->wake, O_CLOEXEC) != 0) return failInstance(error, "Cannot create the wake-up pipe");
    Listener* running = listener.get();
    listener->thread = std::thread([running] { running->run(); });
    m_listener = std::move(listener);
    return true;
}

bool QXSingleInstance::requestShow(double wait, qx::Error* error) {
    sockaddr_un address{};
    const std::string path = socketPath();
    if (!ns::fillUnixSocketAddress(path, &address))
        return qx::fail(error, qx::kPOSIXErrorDomain, ENAMETOOLONG, "The socket path \"" + path + "\" is too long");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait);
    for (;;) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return failInstance(error, "Cannot create a socket");
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            bool answered = false;
            if (peerIsThisUser(fd)) {
                setTimeouts(fd, std::max(0.1, wait));
                answered = writeAll(fd, kShowRequest) && readLine(fd, kMaximumRequest) == kAnswer;
            }
            ::close(fd);
            if (answered) return true;
            return qx::fail(error, qx::kPOSIXErrorDomain, EPROTO, "The running application did not answer");
        }
        const int code = errno;
        ::close(fd);
        // The first process may not listen yet: it took the lock a moment ago.
        if ((code != ENOENT && code != ECONNREFUSED) || std::chrono::steady_clock::now() >= deadline)
            return failInstance(error, "Cannot reach the running application at \"" + path + "\"", code);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace qx::companion
