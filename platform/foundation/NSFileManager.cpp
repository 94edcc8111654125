// SPDX-License-Identifier: Apache-2.0
// Safe whole-file reads, atomic writes, folders, listings, path strings and the XDG
// folders of the user.
#include "foundation/NSFileManager.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace ns {

namespace {

bool posixFailure(qx::Error* error, int code, const std::string& what, const std::string& path) {
    return qx::fail(error, qx::Error(qx::kPOSIXErrorDomain, code, what + " \"" + path + "\": " + std::strerror(code))
                               .withFilePath(path));
}

bool cocoaFailure(qx::Error* error, std::int64_t code, const std::string& description, const std::string& path) {
    return qx::fail(error, qx::Error(qx::kCocoaErrorDomain, code, description).withFilePath(path));
}

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : m_fd(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }
    void reset() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }
    // close() with its result, for writes whose failure must be reported.
    int close() {
        const int r = ::close(m_fd);
        m_fd = -1;
        return r;
    }

private:
    int m_fd;
};

double toSeconds(const timespec& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9; }

FileInfo infoFrom(const std::string& name, const struct stat& st) {
    FileInfo info;
    info.name = name;
    info.isDirectory = S_ISDIR(st.st_mode);
    info.isSymbolicLink = S_ISLNK(st.st_mode);
    info.isRegularFile = S_ISREG(st.st_mode);
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.modificationTime = toSeconds(st.st_mtim);
    info.fileNumber = static_cast<std::uint64_t>(st.st_ino);
    return info;
}

std::string absoluteEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value && value[0] == '/') return value;
    return {};
}

}  // namespace

// ---------------------------------------------------------------------- reading

std::optional<Bytes> readFile(const std::string& path, qx::Error* error, ReadOptions options) {
    // O_NONBLOCK keeps a FIFO from blocking the open; only regular files are read.
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (options.noFollow ? O_NOFOLLOW : 0);
    int fd;
    do fd = ::open(path.c_str(), flags);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        posixFailure(error, errno, "Cannot open", path);
        return std::nullopt;
    }
    Descriptor file(fd);
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        posixFailure(error, errno, "Cannot inspect", path);
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        cocoaFailure(error, kFileReadUnknownError, "Not a regular file: \"" + path + "\"", path);
        return std::nullopt;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > options.maxSize) {
        cocoaFailure(error, kFileReadTooLargeError,
                     "File \"" + path + "\" is " + std::to_string(size) + " bytes, over the limit of " +
                         std::to_string(options.maxSize),
                     path);
        return std::nullopt;
    }
    Bytes bytes(static_cast<std::size_t>(size));
    std::size_t filled = 0;
    for (;;) {
        // The last round reads into a probe byte: any byte beyond the fstat size means
        // the file grew while it was read.
        std::uint8_t probe = 0;
        const bool probing = filled == bytes.size();
        const ssize_t n = probing ? ::read(fd, &probe, 1) : ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            posixFailure(error, errno, "Cannot read", path);
            return std::nullopt;
        }
        if (probing) {
            if (n == 0) break;
            cocoaFailure(error, kFileReadUnknownError, "File \"" + path + "\" grew while it was read", path);
            return std::nullopt;
        }
        if (n == 0) {
            cocoaFailure(error, kFileReadUnknownError, "File \"" + path + "\" shrank while it was read", path);
            return std::nullopt;
        }
        filled += static_cast<std::size_t>(n);
    }
    return bytes;
}

std::optional<std::string> readTextFile(const std::string& path, qx::Error* error, ReadOptions options) {
    auto bytes = readFile(path, error, options);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

// ---------------------------------------------------------------------- writing

namespace {

// Temporaries of an atomic write are ".<name>.tmp-" and six characters of mkostemp.
constexpr std::string_view kTemporaryInfix = ".tmp-";
constexpr std::size_t kTemporaryRandomLength = 6;

bool isTemporaryOf(std::string_view entry, std::string_view name) {
    const std::size_t prefix = 1 + name.size() + kTemporaryInfix.size();
    if (entry.size() != prefix + kTemporaryRandomLength || entry[0] != '.' || entry.substr(1, name.size()) != name ||
        entry.substr(1 + name.size(), kTemporaryInfix.size()) != kTemporaryInfix)
        return false;
    return std::all_of(entry.begin() + static_cast<std::ptrdiff_t>(prefix), entry.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// Removes what earlier writes of `name` left behind in `folder` when they were killed
// before their rename: temporaries of this user that no writer holds any more. A
// writer holds an exclusive lock on its temporary from creation to rename, and the
// kernel lets go of it when the writer dies, so a lock that can be taken marks an
// orphan; a write in progress in another thread or process keeps its file. Best
// effort: whatever cannot be inspected is left alone.
void sweepOrphanedTemporaries(const std::string& folder, std::string_view name) {
    Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return;
    DIR* stream = ::fdopendir(::dup(dir.get()));
    if (!stream) return;
    std::vector<std::string> candidates;
    while (const dirent* entry = ::readdir(stream)) {
        if (isTemporaryOf(entry->d_name, name)) candidates.emplace_back(entry->d_name);
    }
    ::closedir(stream);
    for (const std::string& candidate : candidates) {
        Descriptor file(::openat(dir.get(), candidate.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
            continue;
        if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a live write
        // The name cannot have been taken by another file meanwhile (mkostemp never
        // reuses an existing name), but check before removing.
        struct stat named {};
        if (::fstatat(dir.get(), candidate.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_ino == st.st_ino &&
            named.st_dev == st.st_dev)
            ::unlinkat(dir.get(), candidate.c_str(), 0);
    }
}

// A new temporary for `name` in `folder`, locked for the writer (see above). A
// sweeper may remove the file between its creation and the lock; then the name no
// longer leads to it and another is made.
int createLockedTemporary(const std::string& folder, const std::string& name, std::string& temporary) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        temporary = appendPathComponent(folder, std::string(1, '.').append(name).append(kTemporaryInfix).append(
                                                    kTemporaryRandomLength, 'X'));
        const int fd = mkostemp(temporary.data(), O_CLOEXEC);
        if (fd < 0) return -1;
        struct stat opened {};
        struct stat named {};
        if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &opened) == 0 &&
            ::lstat(temporary.c_str(), &named) == 0 && opened.st_ino == named.st_ino && opened.st_dev == named.st_dev)
            return fd;
        ::close(fd);
    }
    errno = EAGAIN;
    return -1;
}

}  // namespace

namespace {
// Bytes the next atomic write may put down before its armed failure; -1: none armed.
std::atomic<long long> g_atomicWriteFault{-1};
}  // namespace

void testing::failNextAtomicWrite(std::size_t bytes) { g_atomicWriteFault.store(static_cast<long long>(bytes)); }

namespace {
bool writeAtomically(const std::string& path, const void* bytes, std::size_t length, qx::Error* error,
                     mode_t permissions, bool flush) {
    const std::string name = lastPathComponent(path);
    if (name.empty() || name == "." || name == "..")
        return cocoaFailure(error, kFileWriteUnknownError, "Not a file path: \"" + path + "\"", path);
    std::string folder = deletingLastPathComponent(path);
    if (folder.empty()) folder.push_back('.');
    sweepOrphanedTemporaries(folder, name);
    std::string temporary;
    const int fd = createLockedTemporary(folder, name, temporary);
    if (fd < 0) return posixFailure(error, errno, "Cannot create a temporary file for", path);
    Descriptor file(fd);
    auto abandon = [&](int code, const char* what) {
        file.reset();
        ::unlink(temporary.c_str());
        return posixFailure(error, code, what, path);
    };
    // Holds the lock past the close below, until the rename has taken the name away.
    Descriptor lock(::dup(fd));
    if (lock.get() < 0) return abandon(errno, "Cannot create a temporary file for");
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    std::size_t written = 0;
    const long long fault = g_atomicWriteFault.exchange(-1);
    if (fault >= 0) length = std::min(length, static_cast<std::size_t>(fault));
    while (written < length) {
        const ssize_t n = ::write(fd, p + written, length - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon(errno, "Cannot write");
        }
        written += static_cast<std::size_t>(n);
    }
    if (fault >= 0) return abandon(EIO, "Cannot write");
    if (fchmod(fd, permissions) != 0) return abandon(errno, "Cannot set permissions of");
    if (flush && fsync(fd) != 0) return abandon(errno, "Cannot flush");
    if (file.close() != 0) {
        const int code = errno;
        ::unlink(temporary.c_str());
        return posixFailure(error, code, "Cannot close", path);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int code = errno;
        ::unlink(temporary.c_str());
        return posixFailure(error, code, "Cannot replace", path);
    }
    if (!flush) return true;
    // The rename itself is durable only once the folder is flushed.
    Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) fsync(dir.get());
    return true;
}
}  // namespace

bool writeFileAtomically(const std::string& path, const void* bytes, std::size_t length, qx::Error* error,
                         mode_t permissions) {
    return writeAtomically(path, bytes, length, error, permissions, true);
}

bool writeFileAtomicallyUnflushed(const std::string& path, std::string_view text, qx::Error* error,
                                  mode_t permissions) {
    return writeAtomically(path, text.data(), text.size(), error, permissions, false);
}

// ---------------------------------------------------------------------- folders

bool createDirectory(const std::string& path, bool intermediates, qx::Error* error, mode_t permissions) {
    if (path.empty()) return posixFailure(error, ENOENT, "Cannot create folder", path);
    auto makeOne = [&](const std::string& p) -> int {
        if (::mkdir(p.c_str(), permissions) == 0) return 0;
        const int code = errno;
        struct stat st {};
        if (code == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
        return code == EEXIST ? ENOTDIR : code;
    };
    if (intermediates) {
        for (std::size_t i = 1; i < path.size(); ++i) {
            if (path[i] != '/') continue;
            const std::string prefix = path.substr(0, i);
            if (const int code = makeOne(prefix)) return posixFailure(error, code, "Cannot create folder", prefix);
        }
    }
    if (const int code = makeOne(path)) return posixFailure(error, code, "Cannot create folder", path);
    return true;
}

bool preparePrivateDirectory(const std::string& path, qx::Error* error) {
    if (!createDirectory(path, true, error, 0700)) return false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return posixFailure(error, errno, "Cannot inspect folder", path);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return qx::fail(error, qx::Error(qx::kPOSIXErrorDomain, EPERM, "\"" + path + "\" is not a folder of this user")
                                   .withFilePath(path));
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0)
        return posixFailure(error, errno, "Cannot restrict folder", path);
    return true;
}

bool fillUnixSocketAddress(const std::string& path, sockaddr_un* address) {
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    if (path.size() >= sizeof address->sun_path) return false;
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool removeItem(const std::string& path, qx::Error* error) {
    if (::unlink(path.c_str()) == 0) return true;
    int code = errno;
    if (code == ENOENT) return true;
    if (code == EISDIR || code == EPERM) {
        if (::rmdir(path.c_str()) == 0) return true;
        code = errno;
    }
    return posixFailure(error, code, "Cannot remove", path);
}

std::optional<FileInfo> fileInfo(const std::string& path, qx::Error* error) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        posixFailure(error, errno, "Cannot inspect", path);
        return std::nullopt;
    }
    return infoFrom(lastPathComponent(path), st);
}

bool fileExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool directoryExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::vector<FileInfo>> contentsOfDirectory(const std::string& path, qx::Error* error, bool includeHidden) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) {
        posixFailure(error, errno, "Cannot list", path);
        return std::nullopt;
    }
    std::vector<FileInfo> entries;
    const int dfd = ::dirfd(dir);
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if (!includeHidden && name[0] == '.') continue;
        struct stat st {};
        if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished meanwhile
        entries.push_back(infoFrom(name, st));
    }
    ::closedir(dir);
    std::sort(entries.begin(), entries.end(), [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
    return entries;
}

// ---------------------------------------------------------------------- path strings

std::string appendPathComponent(std::string_view base, std::string_view component) {
    while (!component.empty() && component.front() == '/') component.remove_prefix(1);
    std::string out(base);
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    if (out.empty()) return std::string(component);
    if (component.empty()) return out;
    if (out.back() != '/') out.push_back('/');
    out.append(component);
    return out;
}

std::string lastPathComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return "/";
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string deletingLastPathComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    if (slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

std::string pathExtension(std::string_view path) {
    const std::string name = lastPathComponent(path);
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
    return name.substr(dot + 1);
}

// ---------------------------------------------------------------------- XDG folders

std::string homeDirectory() {
    std::string home = absoluteEnvironment("HOME");
    if (!home.empty()) return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir &&
        result->pw_dir[0] == '/')
        return result->pw_dir;
    return "/";
}

namespace {
std::string xdgFolder(const char* variable, const char* defaultBelowHome) {
    std::string value = absoluteEnvironment(variable);
    if (!value.empty()) return value;
    return appendPathComponent(homeDirectory(), defaultBelowHome);
}
}  // namespace

std::string userDataDirectory() { return xdgFolder("XDG_DATA_HOME", ".local/share"); }
std::string userCacheDirectory() { return xdgFolder("XDG_CACHE_HOME", ".cache"); }
std::string userConfigDirectory() { return xdgFolder("XDG_CONFIG_HOME", ".config"); }
std::string userStateDirectory() { return xdgFolder("XDG_STATE_HOME", ".local/state"); }
std::string userRuntimeDirectory() { return absoluteEnvironment("XDG_RUNTIME_DIR"); }

std::string userVideosDirectory() {
    std::string value = absoluteEnvironment("XDG_VIDEOS_DIR");
    if (!value.empty()) return value;
    const std::string home = homeDirectory();
    // user-dirs.dirs holds lines XDG_VIDEOS_DIR="$HOME/Videos" (or an absolute path);
    // it is read as text and never run.
    ReadOptions options;
    options.maxSize = 64 * 1024;
    if (auto text = readTextFile(appendPathComponent(userConfigDirectory(), "user-dirs.dirs"), nullptr, options)) {
        std::size_t start = 0;
        std::string found;
        while (start < text->size()) {
            std::size_t end = text->find('\n', start);
            if (end == std::string::npos) end = text->size();
            std::string_view line(text->data() + start, end - start);
            start = end + 1;
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
            constexpr std::string_view key = "XDG_VIDEOS_DIR=";
            if (line.substr(0, key.size()) != key) continue;
            line.remove_prefix(key.size());
            while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
            if (line.size() < 2 || line.front() != '"' || line.back() != '"') continue;
            line = line.substr(1, line.size() - 2);
            if (line.substr(0, 5) == "$HOME" && (line.size() == 5 || line[5] == '/'))
                found = appendPathComponent(home, line.substr(5));
            else if (!line.empty() && line.front() == '/')
                found = std::string(line);
        }
        if (!found.empty()) return found;
    }
    return appendPathComponent(home, "Videos");
}

std::string temporaryDirectory() {
    std::string value = absoluteEnvironment("TMPDIR");
    return value.empty() ? "/tmp" : value;
}

}  // namespace ns
