// SPDX-License-Identifier: Apache-2.0
// User-defaults suites in property-list files, and distributed notifications over a
// per-user folder of datagram sockets.
#include "foundation/NSUserDefaults.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "foundation/NSDispatch.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSPropertyList.h"
#include "foundation/NSUUID.h"

namespace ns {

namespace {

constexpr const char* kDefaultsDomain = "com.quilo.foundation.UserDefaults";
constexpr std::size_t kSuiteFileMaxSize = std::size_t{64} << 20;

struct Globals {
    std::mutex mutex;
    std::string rootOverride;
    std::string standardName;
    std::map<std::string, std::shared_ptr<UserDefaults::Store>> stores;  // by file path
};
Globals& globals() {
    static auto* g = new Globals;
    return *g;
}

std::string defaultStandardName() {
    std::string name = program_invocation_short_name ? program_invocation_short_name : "";
    return UserDefaults::isValidSuiteName(name) ? name : "quilo-color";
}

bool defaultsFailure(qx::Error* error, std::string description) {
    return qx::fail(error, kDefaultsDomain, 1, std::move(description));
}

// Parses a whole string as a number; false when it is not one.
bool parseNumber(const std::string& s, double* out) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const double d = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size() || errno == ERANGE) return false;
    *out = d;
    return true;
}

std::string lowercase(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Locks a suite across processes for a read-modify-write of its file.
class SuiteFileLock {
public:
    explicit SuiteFileLock(const std::string& path) {
        m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (m_fd < 0) return;
        while (flock(m_fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                ::close(m_fd);
                m_fd = -1;
                return;
            }
        }
    }
    ~SuiteFileLock() {
        if (m_fd >= 0) {
            flock(m_fd, LOCK_UN);
            ::close(m_fd);
        }
    }
    bool locked() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

}  // namespace

struct UserDefaults::Store {
    std::string path;
    std::string lockPath;
    std::string folder;
    std::mutex mutex;
    Dictionary values;
    Dictionary registered;
    bool loaded = false;

    // Reads the file: nullopt with an error when it exists but is not a dictionary
    // property list; an empty dictionary when it does not exist.
    std::optional<Dictionary> readFromDisk(qx::Error* error) const {
        qx::Error readError;
        ReadOptions options;
        options.maxSize = kSuiteFileMaxSize;
        options.noFollow = true;
        auto bytes = readFile(path, &readError, options);
        if (!bytes) {
            if (readError.is(qx::kPOSIXErrorDomain, ENOENT)) return Dictionary{};
            qx::fail(error, std::move(readError));
            return std::nullopt;
        }
        auto value = readPropertyList(bytes->data(), bytes->size(), error);
        if (!value) return std::nullopt;
        if (!value->isDictionary()) {
            defaultsFailure(error, "The preferences file \"" + path + "\" does not hold a dictionary");
            return std::nullopt;
        }
        return value->dictionary();
    }

    void loadIfNeeded() {
        if (loaded) return;
        loaded = true;
        if (auto d = readFromDisk(nullptr)) values = std::move(*d);
    }
};

// ------------------------------------------------------------------ user defaults

UserDefaults& UserDefaults::standard() {
    static UserDefaults instance{StandardTag{}};
    return instance;
}

void UserDefaults::setStandardSuiteName(std::string name) {
    Globals& g = globals();
    std::lock_guard<std::mutex> guard(g.mutex);
    g.standardName = std::move(name);
}

UserDefaults::UserDefaults(std::string suiteName) : m_suiteName(std::move(suiteName)) {}
UserDefaults::UserDefaults(StandardTag) : m_standard(true) {}

bool UserDefaults::isValidSuiteName(std::string_view name) {
    if (name.empty() || name.size() > 200 || name.front() == '.') return false;
    if (name.find("..") != std::string_view::npos) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == '_';
    });
}

std::string UserDefaults::rootDirectory() {
    {
        Globals& g = globals();
        std::lock_guard<std::mutex> guard(g.mutex);
        if (!g.rootOverride.empty()) return g.rootOverride;
    }
    return appendPathComponent(userConfigDirectory(), "quilo-color");
}

void UserDefaults::setRootDirectoryForTesting(std::string path) {
    // Restoring the default folder (as read from rootDirectory()) ends the redirection.
    if (path == appendPathComponent(userConfigDirectory(), "quilo-color")) path.clear();
    Globals& g = globals();
    std::lock_guard<std::mutex> guard(g.mutex);
    g.rootOverride = std::move(path);
}

std::string UserDefaults::suiteName() const {
    if (!m_standard) return m_suiteName;
    Globals& g = globals();
    std::lock_guard<std::mutex> guard(g.mutex);
    if (g.standardName.empty()) g.standardName = defaultStandardName();
    return g.standardName;
}

bool UserDefaults::isValid() const { return isValidSuiteName(suiteName()); }

std::string UserDefaults::filePath() const {
    const std::string name = suiteName();
    if (!isValidSuiteName(name)) return {};
    return appendPathComponent(rootDirectory(), name + ".plist");
}

std::shared_ptr<UserDefaults::Store> UserDefaults::store() const {
    const std::string name = suiteName();
    if (!isValidSuiteName(name)) return nullptr;
    const std::string root = rootDirectory();
    const std::string path = appendPathComponent(root, name + ".plist");
    Globals& g = globals();
    std::lock_guard<std::mutex> guard(g.mutex);
    auto& slot = g.stores[path];
    if (!slot) {
        slot = std::make_shared<Store>();
        slot->path = path;
        slot->folder = root;
        slot->lockPath = appendPathComponent(root, "." + name + ".lock");
    }
    return slot;
}

Value UserDefaults::objectForKey(std::string_view key) const {
    auto s = store();
    if (!s) return {};
    std::lock_guard<std::mutex> guard(s->mutex);
    s->loadIfNeeded();
    if (auto it = s->values.find(key); it != s->values.end()) return it->second;
    if (auto it = s->registered.find(key); it != s->registered.end()) return it->second;
    return {};
}

bool UserDefaults::boolForKey(std::string_view key) const {
    const Value v = objectForKey(key);
    if (v.isNumber()) return v.boolValue();
    if (v.isString()) {
        const std::string s = lowercase(v.string());
        if (s == "yes" || s == "true") return true;
        double d = 0;
        return parseNumber(s, &d) && d != 0;
    }
    return false;
}

std::int64_t UserDefaults::integerForKey(std::string_view key) const {
    const Value v = objectForKey(key);
    if (v.isNumber()) return v.integerValue();
    double d = 0;
    if (v.isString() && parseNumber(v.string(), &d)) return Value(d).integerValue();
    return 0;
}

double UserDefaults::doubleForKey(std::string_view key) const {
    const Value v = objectForKey(key);
    if (v.isNumber()) return v.doubleValue();
    double d = 0;
    if (v.isString() && parseNumber(v.string(), &d)) return d;
    return 0;
}

std::optional<std::string> UserDefaults::stringForKey(std::string_view key) const {
    const Value v = objectForKey(key);
    if (v.isString()) return v.string();
    return std::nullopt;
}

Value UserDefaults::arrayForKey(std::string_view key) const {
    Value v = objectForKey(key);
    return v.isArray() ? v : Value();
}

Value UserDefaults::dictionaryForKey(std::string_view key) const {
    Value v = objectForKey(key);
    return v.isDictionary() ? v : Value();
}

Value UserDefaults::dataForKey(std::string_view key) const {
    Value v = objectForKey(key);
    return v.isData() ? v : Value();
}

bool UserDefaults::setObject(const Value& value, std::string_view key, qx::Error* error) {
    auto s = store();
    if (!s) return defaultsFailure(error, "Invalid preferences suite name \"" + suiteName() + "\"");
    std::lock_guard<std::mutex> guard(s->mutex);
    s->loadIfNeeded();
    if (!createDirectory(s->folder, true, error, 0700)) return false;
    // Re-read under the cross-process lock and change only this key, so that another
    // process's writes to other keys survive.
    SuiteFileLock lock(s->lockPath);
    if (!lock.locked()) return defaultsFailure(error, "Cannot lock the preferences file \"" + s->path + "\"");
    qx::Error readError;
    auto current = s->readFromDisk(&readError);
    // An unreadable file is replaced by what this process knows rather than refusing
    // every write for ever.
    Dictionary next = current ? std::move(*current) : s->values;
    if (value.isNil()) next.erase(std::string(key));
    else next[std::string(key)] = value;
    auto bytes = writePropertyList(Value(next), PropertyListFormat::Binary, error);
    if (!bytes) return false;
    if (!writeFileAtomically(s->path, *bytes, error, 0600)) return false;
    s->values = std::move(next);
    return true;
}

void UserDefaults::registerDefaults(const Dictionary& defaults) {
    auto s = store();
    if (!s) return;
    std::lock_guard<std::mutex> guard(s->mutex);
    for (const auto& [k, v] : defaults) s->registered[k] = v;
}

bool UserDefaults::synchronize(qx::Error* error) {
    auto s = store();
    if (!s) return defaultsFailure(error, "Invalid preferences suite name \"" + suiteName() + "\"");
    std::lock_guard<std::mutex> guard(s->mutex);
    auto d = s->readFromDisk(error);
    s->loaded = true;
    if (!d) return false;
    s->values = std::move(*d);
    return true;
}

Dictionary UserDefaults::dictionaryRepresentation() const {
    auto s = store();
    if (!s) return {};
    std::lock_guard<std::mutex> guard(s->mutex);
    s->loadIfNeeded();
    Dictionary all = s->registered;
    for (const auto& [k, v] : s->values) all[k] = v;
    return all;
}

// ------------------------------------------------------ distributed notifications

namespace {

constexpr std::size_t kMaxFieldLength = 1024;
constexpr char kMagic[4] = {'Q', 'X', 'D', 'N'};
constexpr std::uint8_t kVersion = 1;

void putLength(std::string& out, std::size_t n) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
}

bool getLength(const std::uint8_t*& p, const std::uint8_t* end, std::size_t* n) {
    if (end - p < 4) return false;
    *n = std::size_t(p[0]) | std::size_t(p[1]) << 8 | std::size_t(p[2]) << 16 | std::size_t(p[3]) << 24;
    p += 4;
    return true;
}

// magic, version, name length, name, object flag, [object length, object]
std::string encodeMessage(std::string_view name, const std::optional<std::string>& object) {
    std::string out(kMagic, sizeof kMagic);
    out.push_back(static_cast<char>(kVersion));
    putLength(out, name.size());
    out.append(name);
    out.push_back(object ? 1 : 0);
    if (object) {
        putLength(out, object->size());
        out.append(*object);
    }
    return out;
}

bool decodeMessage(const std::uint8_t* data, std::size_t size, std::string* name, std::optional<std::string>* object) {
    const std::uint8_t* p = data;
    const std::uint8_t* end = data + size;
    if (size < sizeof kMagic + 1 || std::memcmp(p, kMagic, sizeof kMagic) != 0 || p[4] != kVersion) return false;
    p += sizeof kMagic + 1;
    std::size_t n = 0;
    if (!getLength(p, end, &n) || n == 0 || n > kMaxFieldLength || std::size_t(end - p) < n) return false;
    name->assign(reinterpret_cast<const char*>(p), n);
    p += n;
    if (p == end) return false;
    const std::uint8_t hasObject = *p++;
    if (hasObject > 1) return false;
    object->reset();
    if (hasObject) {
        if (!getLength(p, end, &n) || n > kMaxFieldLength || std::size_t(end - p) < n) return false;
        *object = std::string(reinterpret_cast<const char*>(p), n);
        p += n;
    }
    return p == end;
}

bool channelFailure(qx::Error* error, std::string description) {
    return qx::fail(error, kDefaultsDomain, 2, std::move(description));
}

// The channel folder must be a real folder of this user that nobody else can enter.
bool prepareChannelDirectory(const std::string& directory, qx::Error* error) {
    qx::Error reason;
    if (preparePrivateDirectory(directory, &reason)) return true;
    return channelFailure(error, "The notification folder cannot be used: " + reason.localizedDescription);
}

}  // namespace

struct DistributedNotificationCenter::Impl : std::enable_shared_from_this<DistributedNotificationCenter::Impl> {
    struct Observer {
        std::string name;
        Handler handler;
    };
    std::mutex mutex;
    std::map<std::uint64_t, Observer> observers;
    std::uint64_t nextID = 1;
    int socketFd = -1;
    int wakePipe[2] = {-1, -1};
    std::string socketPath;
    std::thread listener;

    ~Impl() { stopListening(); }

    bool startListening(qx::Error* error) {
        if (socketFd >= 0) return true;
        const std::string directory = DistributedNotificationCenter::channelDirectory();
        if (!prepareChannelDirectory(directory, error)) return false;
        const std::string path = appendPathComponent(
            directory, std::to_string(getpid()) + "-" + UUID::random().lowercaseString().substr(0, 8) + ".sock");
        sockaddr_un address{};
        if (!fillUnixSocketAddress(path, &address))
            return channelFailure(error, "The notification socket path \"" + path + "\" is too long");
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return channelFailure(error, std::string("Cannot create a notification socket: ") + std::strerror(errno));
        // The kernel attaches each sender's credentials, so messages of other users
        // are recognised and dropped.
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            const int code = errno;
            ::close(fd);
            return channelFailure(error, "Cannot bind the notification socket \"" + path + "\": " + std::strerror(code));
        }
        ::chmod(path.c_str(), 0600);
        if (::pipe2(wakePipe, O_CLOEXEC) != 0) {
            ::close(fd);
            ::unlink(path.c_str());
            return channelFailure(error, "Cannot create the notification wake-up pipe");
        }
        socketFd = fd;
        socketPath = path;
        std::weak_ptr<Impl> weak = weak_from_this();
        listener = std::thread([this, weak] { listen(weak); });
        return true;
    }

    void stopListening() {
        if (socketFd < 0) return;
        const char byte = 0;
        const ssize_t n = ::write(wakePipe[1], &byte, 1);
        (void)n;
        if (listener.joinable()) listener.join();
        ::close(socketFd);
        ::close(wakePipe[0]);
        ::close(wakePipe[1]);
        ::unlink(socketPath.c_str());
        socketFd = -1;
    }

    void listen(const std::weak_ptr<Impl>& weak) {
        std::vector<std::uint8_t> buffer(64 * 1024);
        for (;;) {
            pollfd fds[2] = {{socketFd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            if (!(fds[0].revents & POLLIN)) continue;
            iovec io{buffer.data(), buffer.size()};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
            msghdr message{};
            message.msg_iov = &io;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(socketFd, &message, MSG_DONTWAIT);
            if (n < 0) continue;
            bool sameUser = false;
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
                    ucred cred{};
                    std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
                    sameUser = cred.uid == getuid();
                }
            }
            std::string name;
            std::optional<std::string> object;
            if (!sameUser || (message.msg_flags & MSG_TRUNC) ||
                !decodeMessage(buffer.data(), static_cast<std::size_t>(n), &name, &object))
                continue;
            // Handlers run on the main queue; each is looked up again there so that an
            // observer removed meanwhile is not called.
            mainQueue().async([weak, name, object] {
                auto self = weak.lock();
                if (!self) return;
                std::vector<std::uint64_t> ids;
                {
                    std::lock_guard<std::mutex> guard(self->mutex);
                    for (const auto& [id, o] : self->observers)
                        if (o.name == name) ids.push_back(id);
                }
                for (std::uint64_t id : ids) {
                    Handler handler;
                    {
                        std::lock_guard<std::mutex> guard(self->mutex);
                        auto it = self->observers.find(id);
                        if (it == self->observers.end()) continue;
                        handler = it->second.handler;
                    }
                    handler(name, object);
                }
            });
        }
    }
};

DistributedNotificationCenter& DistributedNotificationCenter::defaultCenter() {
    // Destroyed at exit: the listening thread ends and the socket file is removed.
    static DistributedNotificationCenter center;
    return center;
}

DistributedNotificationCenter::DistributedNotificationCenter() : m_impl(std::make_shared<Impl>()) {}

DistributedNotificationCenter::~DistributedNotificationCenter() { m_impl->stopListening(); }

std::string DistributedNotificationCenter::channelDirectory() {
    bool redirected = false;
    {
        Globals& g = globals();
        std::lock_guard<std::mutex> guard(g.mutex);
        redirected = !g.rootOverride.empty();
    }
    const std::string runtime = userRuntimeDirectory();
    if (redirected || runtime.empty()) return appendPathComponent(UserDefaults::rootDirectory(), ".notifications");
    return appendPathComponent(runtime, "quilo-color/notifications");
}

ObserverToken DistributedNotificationCenter::addObserver(std::string name, Handler handler, qx::Error* error) {
    if (name.empty() || name.size() > kMaxFieldLength || !handler) {
        channelFailure(error, "Invalid distributed notification observer");
        return {};
    }
    std::lock_guard<std::mutex> guard(m_impl->mutex);
    if (!m_impl->startListening(error)) return {};
    const std::uint64_t id = m_impl->nextID++;
    m_impl->observers[id] = Impl::Observer{std::move(name), std::move(handler)};
    return ObserverToken{id};
}

void DistributedNotificationCenter::removeObserver(ObserverToken token) {
    Handler dropped;
    std::lock_guard<std::mutex> guard(m_impl->mutex);
    auto it = m_impl->observers.find(token.id);
    if (it == m_impl->observers.end()) return;
    dropped = std::move(it->second.handler);
    m_impl->observers.erase(it);
}

bool DistributedNotificationCenter::post(std::string_view name, const std::optional<std::string>& object,
                                         qx::Error* error) {
    if (name.empty() || name.size() > kMaxFieldLength || (object && object->size() > kMaxFieldLength))
        return channelFailure(error, "Distributed notification name or object too long");
    const std::string directory = channelDirectory();
    struct stat st {};
    if (::lstat(directory.c_str(), &st) != 0) return true;  // nobody has ever listened
    if (!S_ISDIR(st.st_mode) || st.st_uid != getuid())
        return channelFailure(error, "The notification folder \"" + directory + "\" is not a folder of this user");
    auto entries = contentsOfDirectory(directory, error, false);
    if (!entries) return false;
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return channelFailure(error, std::string("Cannot create a notification socket: ") + std::strerror(errno));
    const std::string message = encodeMessage(name, object);
    for (const FileInfo& entry : *entries) {
        if (pathExtension(entry.name) != "sock") continue;
        const std::string path = appendPathComponent(directory, entry.name);
        sockaddr_un address{};
        if (!fillUnixSocketAddress(path, &address)) continue;
        // Never block on a receiver whose queue is full: it misses this one message.
        const ssize_t n = ::sendto(fd, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                   reinterpret_cast<const sockaddr*>(&address), sizeof address);
        if (n < 0 && errno == ECONNREFUSED) {
            // Left by a process that ended without cleaning up.
            struct stat sst {};
            if (::lstat(path.c_str(), &sst) == 0 && S_ISSOCK(sst.st_mode) && sst.st_uid == getuid())
                ::unlink(path.c_str());
        }
    }
    ::close(fd);
    return true;
}

}  // namespace ns
