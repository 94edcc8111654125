// SPDX-License-Identifier: Apache-2.0
// One companion application per user: the folder, the lock, the local socket and its
// one request.
#include "companion/QXSingleInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include "foundation/NSDispatch.h"
#include "foundation/NSFileManager.h"

namespace qx::companion {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kLockName = "quilo-color.lock";
constexpr const char* kSocketName = "quilo-color.socket";
constexpr std::string_view kShowRequest = "show\n";
constexpr std::string_view kShownAnswer = "ok\n";
constexpr std::string_view kHeadlessAnswer = "headless\n";
// The longest line read, its end included; anything longer is no request.
constexpr std::size_t kMaximumLine = 16;
// A request line must arrive whole within this time of its connection.
constexpr double kRequestSeconds = 1.0;
// Pause between two tries while the first process is not (yet) taking connections.
constexpr auto kRetryPause = std::chrono::milliseconds(20);
// The most connections waiting for their line at once. A newer one drops the oldest,
// so that idle connections never take the process's last descriptors, which the
// window's show and everything else the process does need as well.
constexpr std::size_t kMaximumClients = 16;
// Out of descriptors with no client to drop, the listening socket is left alone this
// long before the next try instead of being polled again at once.
constexpr double kOutOfDescriptorsPause = 0.1;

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

Clock::time_point after(double seconds, Clock::time_point now = Clock::now()) {
    return now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Milliseconds for poll() until `deadline`, rounded up so that a wait never ends just
// before it; 0 once it has passed.
int millisecondsUntil(Clock::time_point deadline, Clock::time_point now = Clock::now()) {
    const double left = std::chrono::duration<double, std::milli>(deadline - now).count();
    return left <= 0 ? 0 : static_cast<int>(std::min(std::ceil(left), 1e9));
}

// Waits until `fd` has one of `events` or the deadline passes; false on the deadline.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, millisecondsUntil(deadline));
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return false;
    }
}

// Sends all of `text` on a non-blocking socket before the deadline.
bool sendAll(int fd, std::string_view text, Clock::time_point deadline) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(fd, POLLOUT, deadline)) return false;
        } else {
            return false;
        }
    }
    return true;
}

// The address of the socket in `folder`. A folder whose path leaves no room in a local
// socket's address (a home folder with a long path) is reached through a descriptor
// of it: the address is the socket's name under /proc/self/fd/N, short whatever the
// folder's path. The descriptor goes to `held` and must stay open until the address
// is used. It is opened without following a link and must be this user's folder, as
// the folder checks of claim() ask.
bool socketAddress(const std::string& folder, sockaddr_un* address, int* held, qx::Error* error) {
    const std::string path = ns::appendPathComponent(folder, kSocketName);
    if (ns::fillUnixSocketAddress(path, address)) return true;
    *held = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (*held < 0) return failInstance(error, "Cannot open \"" + folder + "\"");
    struct stat st {};
    if (::fstat(*held, &st) != 0) return failInstance(error, "Cannot inspect \"" + folder + "\"");
    if (st.st_uid != ::getuid())
        return qx::fail(error, qx::kPOSIXErrorDomain, EPERM, "\"" + folder + "\" is not a folder of this user");
    const std::string relative = "/proc/self/fd/" + std::to_string(*held) + "/" + kSocketName;
    if (!ns::fillUnixSocketAddress(relative, address))
        return qx::fail(error, qx::kPOSIXErrorDomain, ENAMETOOLONG, "The socket path \"" + path + "\" is too long");
    return true;
}

// A descriptor closed when it goes out of scope.
struct HeldDescriptor {
    int fd = -1;
    ~HeldDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// What a non-blocking read brought to a line being collected.
enum class LineState { Waiting, Complete, Refused };

// Reads what has arrived into `line`, at most up to the line limit: complete once it
// holds a line end (what follows it is ignored), refused when the limit is reached
// without one or the peer has gone or failed.
LineState readInto(int fd, std::string& line) {
    for (;;) {
        char buffer[kMaximumLine];
        const ssize_t n = ::read(fd, buffer, kMaximumLine - line.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return LineState::Waiting;
        if (n <= 0) return LineState::Refused;
        line.append(buffer, static_cast<std::size_t>(n));
        if (const auto end = line.find('\n'); end != std::string::npos) {
            line.resize(end + 1);
            return LineState::Complete;
        }
        if (line.size() >= kMaximumLine) return LineState::Refused;
    }
}

}  // namespace

struct QXSingleInstance::Listener {
    struct Client {
        int fd = -1;
        Clock::time_point deadline;
        std::string line;
    };

    // "show" carried out on the main queue, at most one waiting there at a time: a
    // flood of requests costs one show, and what the main queue is given after them
    // (the quit that SIGTERM posts) waits behind one show at most. Each request is
    // still answered; one that comes while a show waits is served by that show.
    struct Shows {
        std::function<void()> show;
        std::atomic<bool> waiting{false};
    };

    int socket = -1;
    int wake[2] = {-1, -1};
    std::string path;
    std::shared_ptr<Shows> shows = std::make_shared<Shows>();
    ListenerClock clock;
    struct {
        std::atomic<std::uint64_t> waits{0}, acceptAttempts{0}, accepted{0}, dropped{0};
    } counts;
    std::thread thread;

    Clock::time_point now() const { return clock ? clock() : Clock::now(); }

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

    // One poll over the listening socket, the wake-up pipe and every client: a client
    // is read as its bytes come and dropped at its deadline, whatever the others do.
    void run() {
        std::vector<Client> clients;
        std::vector<pollfd> fds;
        // While out of descriptors with no client to drop: when to try accepting again.
        Clock::time_point acceptAgain = Clock::time_point::min();
        for (;;) {
            const bool accepting = now() >= acceptAgain;
            fds.assign({{socket, static_cast<short>(accepting ? POLLIN : 0), 0}, {wake[0], POLLIN, 0}});
            Clock::time_point soonest = accepting ? Clock::time_point::max() : acceptAgain;
            for (const Client& client : clients) {
                fds.push_back({client.fd, POLLIN, 0});
                soonest = std::min(soonest, client.deadline);
            }
            const int timeout = soonest == Clock::time_point::max() ? -1 : millisecondsUntil(soonest, now());
            ++counts.waits;
            if (::poll(fds.data(), fds.size(), timeout) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[1].revents) break;
            const Clock::time_point turn = now();
            std::vector<Client> waiting;
            for (std::size_t i = 0; i < clients.size(); ++i) {
                Client& client = clients[i];
                bool keep = turn < client.deadline;
                if (fds[i + 2].revents) keep = serve(client) && keep;
                if (keep) waiting.push_back(std::move(client));
                else ::close(client.fd);
            }
            clients = std::move(waiting);
            if (fds[0].revents & POLLIN) acceptAgain = accept(clients);
        }
        for (const Client& client : clients) ::close(client.fd);
    }

    // Takes the waiting connections; returns when to accept again (at once unless out
    // of descriptors). Past kMaximumClients, or out of descriptors, the oldest client
    // (first in `clients`) is dropped to make room for the next connection: it has had
    // the longest to send its line, and a later launch queued behind many idle
    // connections is then taken within its time instead of after each of them has used
    // up its second. With no client to drop there is nothing to free: the socket rests
    // for a moment rather than being polled again at once.
    Clock::time_point accept(std::vector<Client>& clients) {
        for (;;) {
            ++counts.acceptAttempts;
            const int fd = ::accept4(socket, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                if (errno == EINTR) continue;
                if (errno != EMFILE && errno != ENFILE) return Clock::time_point::min();  // none left, or a failed one
                // The kernel takes the descriptor before it looks for a connection: at
                // the limit accept fails so with none waiting too, and the client just
                // taken (a launch whose line is on its way) must not make room for none.
                if (!connectionWaiting()) return Clock::time_point::min();
                if (clients.empty()) return after(kOutOfDescriptorsPause, now());
                dropOldest(clients);
                continue;
            }
            ++counts.accepted;
            if (!peerIsThisUser(fd)) {
                ::close(fd);
                continue;
            }
            // A launch sends its line as it connects: served here, it is not dropped
            // for the connections behind it before its turn comes.
            Client client{fd, after(kRequestSeconds, now()), {}};
            if (!serve(client)) {
                ::close(fd);
                continue;
            }
            if (clients.size() >= kMaximumClients) dropOldest(clients);
            clients.push_back(std::move(client));
        }
    }

    void dropOldest(std::vector<Client>& clients) {
        ::close(clients.front().fd);
        clients.erase(clients.begin());
        ++counts.dropped;
    }

    // A connection waits on the listening socket to be taken.
    bool connectionWaiting() const {
        pollfd p{socket, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
    }

    // Reads what the client sent; false once it is done with (answered or refused).
    bool serve(Client& client) {
        const LineState state = readInto(client.fd, client.line);
        if (state == LineState::Waiting) return true;
        if (state == LineState::Complete && client.line == kShowRequest) {
            // The request is carried out where the windows live; the answer says only
            // whether it can be.
            const bool canShow = static_cast<bool>(shows->show);
            if (canShow && !shows->waiting.exchange(true)) {
                ns::mainQueue().async([shows = shows] {
                    // Cleared first: a request that comes during the show gets one more.
                    shows->waiting = false;
                    shows->show();
                });
            }
            // A few bytes into an empty socket buffer: the send does not wait.
            sendAll(client.fd, canShow ? kShownAnswer : kHeadlessAnswer, Clock::now());
        }
        return false;
    }
};

QXSingleInstance::QXSingleInstance(std::string folder)
    : QXSingleInstance(folder.empty() ? defaultFolders() : std::vector<std::string>{std::move(folder)}) {}

QXSingleInstance::QXSingleInstance(std::vector<std::string> folders) : m_folders(std::move(folders)) {
    if (!m_folders.empty()) m_folder = m_folders.front();
}

QXSingleInstance::~QXSingleInstance() {
    m_listener.reset();
    if (m_lock >= 0) ::close(m_lock);
}

std::vector<std::string> QXSingleInstance::defaultFolders() {
    const std::string runtime = ns::userRuntimeDirectory();
    std::vector<std::string> folders;
    folders.push_back(runtime.empty() ? "/tmp/quilo-color-" + std::to_string(::getuid())
                                      : ns::appendPathComponent(runtime, "quilo-color"));
    folders.push_back(ns::appendPathComponent(ns::appendPathComponent(ns::userCacheDirectory(), "com.quilo.color"),
                                              "Instance"));
    return folders;
}

std::string QXSingleInstance::socketPath() const { return ns::appendPathComponent(m_folder, kSocketName); }

QXSingleInstance::Role QXSingleInstance::claim(qx::Error* error) {
    if (m_lock >= 0) return Role::First;
    if (m_folders.empty()) return qx::fail(error, qx::kPOSIXErrorDomain, ENOENT, "No instance folder"), Role::Unavailable;
    m_refused.clear();
    for (std::size_t i = 0; i < m_folders.size(); ++i) {
        m_folder = m_folders[i];
        qx::Error refusal;
        const Role role = claimIn(m_folder, &refusal);
        if (role != Role::Unavailable) return role;
        if (i + 1 == m_folders.size()) return qx::fail(error, refusal), Role::Unavailable;
        m_refused.push_back(std::move(refusal));
    }
    return Role::Unavailable;
}

QXSingleInstance::Role QXSingleInstance::claimIn(const std::string& folder, qx::Error* error) {
    if (!ns::preparePrivateDirectory(folder, error)) return Role::Unavailable;
    const std::string path = ns::appendPathComponent(folder, kLockName);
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
    listener->shows->show = std::move(show);
    listener->clock = m_listenerClock;
    const std::string path = socketPath();
    sockaddr_un address{};
    HeldDescriptor folder;
    if (!socketAddress(m_folder, &address, &folder.fd, error)) return false;
    // A socket left by an earlier first process that ended; the lock says none runs.
    ::unlink(path.c_str());
    listener->socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener->socket < 0) return failInstance(error, "Cannot create the instance socket");
    if (::bind(listener->socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return failInstance(error, "Cannot bind \"" + path + "\"");
    listener->path = path;
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(listener->socket, SOMAXCONN) != 0)
        return failInstance(error, "Cannot listen on \"" + path + "\"");
    if (::pipe2(listener->wake, O_CLOEXEC) != 0) return failInstance(error, "Cannot create the wake-up pipe");
    Listener* running = listener.get();
    listener->thread = std::thread([running] { running->run(); });
    m_listener = std::move(listener);
    return true;
}

QXSingleInstance::ListenerCounts QXSingleInstance::listenerCounts() const {
    ListenerCounts counts;
    if (!m_listener) return counts;
    counts.waits = m_listener->counts.waits;
    counts.acceptAttempts = m_listener->counts.acceptAttempts;
    counts.accepted = m_listener->counts.accepted;
    counts.dropped = m_listener->counts.dropped;
    return counts;
}

bool QXSingleInstance::requestShow(double wait, qx::Error* error) {
    sockaddr_un address{};
    const std::string path = socketPath();
    HeldDescriptor folder;
    if (!socketAddress(m_folder, &address, &folder.fd, error)) return false;
    const Clock::time_point deadline = after(wait);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", wait);
    const std::string silent = std::string("The running application did not answer within ") + seconds + " s";
    int fd = -1;
    for (;;) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return failInstance(error, "Cannot create a socket");
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
        const int code = errno;
        ::close(fd);
        // A local connection does not wait: it is made at once or refused. The first
        // process may not listen yet (it took the lock a moment ago), or its queue of
        // connections is full because it is busy or stopped: try again until the time
        // is up.
        const bool later = code == ENOENT || code == ECONNREFUSED || code == EAGAIN || code == EINTR;
        if (later && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::min<Clock::duration>(kRetryPause, deadline - Clock::now()));
            continue;
        }
        if (code == EAGAIN) return qx::fail(error, qx::kPOSIXErrorDomain, ETIMEDOUT, silent);
        return failInstance(error, "Cannot reach the running application at \"" + path + "\"", code);
    }
    std::string answer;
    LineState state = LineState::Refused;
    if (peerIsThisUser(fd) && sendAll(fd, kShowRequest, deadline)) {
        while ((state = readInto(fd, answer)) == LineState::Waiting && waitFor(fd, POLLIN, deadline)) {}
    }
    ::close(fd);
    if (state == LineState::Complete && answer == kShownAnswer) return true;
    if (state == LineState::Complete && answer == kHeadlessAnswer)
        return qx::fail(error, qx::kPOSIXErrorDomain, ENXIO,
                        "The running application has no display and cannot show its window");
    if (state == LineState::Waiting) return qx::fail(error, qx::kPOSIXErrorDomain, ETIMEDOUT, silent);
    return qx::fail(error, qx::kPOSIXErrorDomain, EPROTO, "The running application did not answer");
}

}  // namespace qx::companion
