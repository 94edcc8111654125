// SPDX-License-Identifier: Apache-2.0
// The run-time compiler (see MTLRuntimeCompiler.h).
#include "metal/MTLRuntimeCompiler.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <random>
#include <algorithm>
#include <sstream>
#include <utility>

#include "foundation/NSHash.h"
#include "metal/MTLCPUFeatures.h"
#include "metal/MTLFaults.h"
#include "metal/MTLLibrary.h"

extern char** environ;

#ifndef QX_METAL_INCLUDE_ROOT
#error "QX_METAL_INCLUDE_ROOT must name the platform/ folder of the source tree"
#endif
#ifndef QX_METAL_SHIM_DIR
#error "QX_METAL_SHIM_DIR must name the folder that holds metal_stdlib"
#endif

namespace mtl {

namespace {

constexpr const char* kHeaders[] = {"/metal/MTLTypes.h", "/metal/MTLFunctionABI.h", "/metal/MTLPixelFormat.h",
                                    "/metal/MTLCPUFeatures.h", "/metal/MTLFastMath.h", "/metal/MTLWideLanes.h"};

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The headers' text enters the cache key: a program built against an older
// header is never loaded by a newer build.
const std::string& headerFingerprint() {
    static const std::string fingerprint = [] {
        std::string all;
        for (const char* h : kHeaders) all += readFile(std::string(QX_METAL_INCLUDE_ROOT) + h);
        all += readFile(std::string(QX_METAL_SHIM_DIR) + "/metal_stdlib");
        return ns::hexString(ns::sha256(all));
    }();
    return fingerprint;
}

// The system compiler: the first executable "c++" on PATH.
std::string findCompiler() {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t end = dirs.find(':', start);
        const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty() && dir[0] == '/') {
            const std::string candidate = dir + "/c++";
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return {};
}

// -O3 and, when this processor has them (asked through the layer's one
// feature dispatch), AVX2, FMA and F16C: the object is built for this machine
// only, and the flags are part of its cache key. Contraction stays off, so FMA
// appears only where a program writes fma(); never -ffast-math, whose finite-
// only assumptions would break the programs' NaN and infinity handling.
std::vector<std::string> compilerFlags() {
    std::vector<std::string> flags = {"-std=c++20", "-O3", "-fPIC", "-shared", "-ffp-contract=off",
                                      "-fvisibility=hidden", "-Wno-attributes", "-w",
                                      std::string("-I") + QX_METAL_INCLUDE_ROOT, std::string("-I") + QX_METAL_SHIM_DIR};
    if (cpu::has(cpu::F16C)) flags.push_back("-mf16c");
    if (cpu::has(cpu::AVX2 | cpu::FMA | cpu::F16C)) flags.insert(flags.end(), {"-mavx2", "-mfma"});
    return flags;
}

std::string randomSuffix() {
    std::random_device rd;
    std::uniform_int_distribution<unsigned long long> d;
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", d(rd));
    return text;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    if (from.empty()) return;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

struct FileDescriptor {
    int fd = -1;
    FileDescriptor() = default;
    explicit FileDescriptor(int f) : fd(f) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor(FileDescriptor&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& o) noexcept {
        std::swap(fd, o.fd);
        return *this;
    }
    ~FileDescriptor() {
        if (fd >= 0) close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

// Every program carries its cache key under this name: the last check that the
// object the loader handed out is the program asked for.
constexpr const char* kProgramKeySymbol = "qxProgramKey";

// A stored program is the compiler's object followed by a trailer: this text,
// the program's key (64 hexadecimal digits) and the SHA-256 of every byte before
// the digest. The loader maps an object from the file itself, and an object cut
// short faults inside the loader (SIGBUS) before any check of ours could run;
// so the bytes are checked whole, as read through the descriptor that is then
// loaded, before the loader sees them. The loader reads an object by its headers
// and ignores what follows its sections.
constexpr std::string_view kTrailerMagic = "\nqx-program-digest 1\n";
constexpr std::size_t kKeyLength = 64;
constexpr std::size_t kTrailerSize = kTrailerMagic.size() + kKeyLength + 32;

std::string programTrailer(const std::string& object, const std::string& key) {
    std::string trailer = std::string(kTrailerMagic) + key;
    std::string signedPart = object + trailer;
    const ns::SHA256Digest digest = ns::sha256(signedPart);
    trailer.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    return trailer;
}

// Null when `bytes` are a whole stored program of `key`, else why not.
const char* programDamage(const std::string& bytes, const std::string& key) {
    if (bytes.size() < kTrailerSize + 64) return "is cut short";
    const std::size_t trailer = bytes.size() - kTrailerSize;
    if (bytes.compare(trailer, kTrailerMagic.size(), kTrailerMagic) != 0)
        return "has no digest (cut short, damaged or stored by an older build)";
    if (bytes.compare(trailer + kTrailerMagic.size(), kKeyLength, key) != 0) return "is another program";
    const ns::SHA256Digest digest = ns::sha256(std::string_view(bytes).substr(0, bytes.size() - 32));
    if (std::memcmp(digest.data(), bytes.data() + bytes.size() - 32, 32) != 0) return "does not match its digest";
    return nullptr;
}

// The whole file behind `fd`, `size` bytes long; false on a read error or a
// file that changed its length meanwhile.
bool readWhole(int fd, std::size_t size, std::string* bytes) {
    bytes->resize(size);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = pread(fd, bytes->data() + done, size - done, off_t(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += std::size_t(n);
    }
    char more;
    return pread(fd, &more, 1, off_t(size)) == 0;
}

bool writeAll(int fd, const std::string& bytes, off_t at) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done, at + off_t(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += std::size_t(n);
    }
    return true;
}

// Writes `text` to a new file that nobody else can have opened.
bool writeNewFile(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool written = writeAll(fd, text, 0);
    const int why = errno;
    if (close(fd) == 0 && written) return true;
    unlink(path.c_str());  // a part written to a full disk is not left behind
    errno = written ? errno : why;
    return false;
}

std::string descriptorName(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// A loaded program, shared by every library of it in the process and counted.
// The loader knows the object by the /proc/self/fd name of the descriptor it was
// loaded through, and compares names before it looks at files: that descriptor
// stays open exactly as long as the object is loaded, so no closed number ever
// names a loaded program, and a later file opened on a number is never taken for
// another one. Loading a program once per process is what makes this hold: a
// second load of one file would be handed the first object, which would then
// outlive the first load's descriptor.
struct LoadedProgram {
    std::string key;
    void* handle = nullptr;
    int fd = -1;
    std::vector<const FunctionExport*> functions;
    std::size_t users = 0;
};

// Programs by key. The lock covers every load and unload of a program, so that
// the count, the object and its descriptor change together.
struct ProgramRegistry {
    std::mutex mutex;
    std::map<std::string, LoadedProgram*> programs;
};

ProgramRegistry& programRegistry() {
    static ProgramRegistry* registry = new ProgramRegistry;  // libraries may outlive static destruction
    return *registry;
}

void releaseProgram(LoadedProgram* program) {
    ProgramRegistry& registry = programRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    if (--program->users != 0) return;
    dlclose(program->handle);
    // The loader keeps some objects for the life of the process (one that defines
    // a unique symbol is never unloaded). Such an object keeps its name, so it
    // keeps its descriptor, and the next user takes it as it stands.
    if (void* still = dlopen(descriptorName(program->fd).c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
        program->handle = still;
        return;
    }
    close(program->fd);
    registry.programs.erase(program->key);
    delete program;
}

// A library of `program`, counted as one more user. Called under the registry's lock.
std::shared_ptr<Library> shareProgram(LoadedProgram* program) {
    ++program->users;
    std::shared_ptr<const void> keepAlive(std::shared_ptr<LoadedProgram>(program, releaseProgram));
    return std::make_shared<Library>(program->functions, std::move(keepAlive));
}

// The program of `key` when this process has it loaded.
std::shared_ptr<Library> loadedProgram(const std::string& key) {
    ProgramRegistry& registry = programRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    const auto it = registry.programs.find(key);
    return it == registry.programs.end() ? nullptr : shareProgram(it->second);
}

// Keys of the program texts asked for lately, with the compiler and flags they
// were made for (a key names the text, the compiler, its flags and the headers,
// which do not change while the process runs).
struct RememberedKeys {
    std::mutex mutex;
    std::unordered_map<std::string, std::pair<std::string, std::string>> keys;  // text -> toolchain, key
};
constexpr std::size_t kRememberedKeys = 64;

RememberedKeys& rememberedKeys() {
    static RememberedKeys* keys = new RememberedKeys;
    return *keys;
}

std::string rememberedKey(const std::string& source, const std::string& toolchain) {
    RememberedKeys& r = rememberedKeys();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto it = r.keys.find(source);
    return it != r.keys.end() && it->second.first == toolchain ? it->second.second : std::string();
}

void rememberKey(const std::string& source, const std::string& toolchain, const std::string& key) {
    RememberedKeys& r = rememberedKeys();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.keys.size() >= kRememberedKeys) r.keys.clear();
    r.keys[source] = {toolchain, key};
}

// The program of cache key `key`, from the process when it is loaded, else from
// the file `name` in the cache folder `directory`: opened without following a
// link, checked to be a regular file of ours that nobody else may write, read
// whole and checked against its trailer, and then that very file (not the name
// again) is loaded. Nothing that fails a check reaches the loader.
std::shared_ptr<Library> loadProgram(int directory, const std::string& name, const std::string& key,
                                     qx::Error* error) {
    ProgramRegistry& registry = programRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    if (const auto it = registry.programs.find(key); it != registry.programs.end()) return shareProgram(it->second);
    FileDescriptor file(openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (file.fd < 0 || fstat(file.fd, &st) != 0) {
        qx::fail(error, qx::kPOSIXErrorDomain, errno, "Compiled program could not be opened");
        return nullptr;
    }
    const auto refuse = [&](const std::string& why) {
        qx::fail(error, kLibraryErrorDomain, LibraryErrorInternal, "Compiled program " + why + "; it is not loaded");
        return nullptr;
    };
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return refuse("is not a file of ours that only we may write");
    std::string bytes;
    if (!readWhole(file.fd, std::size_t(st.st_size), &bytes)) return refuse("could not be read whole");
    if (const char* damage = programDamage(bytes, key)) return refuse(damage);
    bytes = std::string();
    void* handle = dlopen(descriptorName(file.fd).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        return refuse(std::string("could not be loaded: ") + (why ? why : "unknown error"));
    }
    const auto* loadedKey = static_cast<const char*>(dlsym(handle, kProgramKeySymbol));
    const auto* exports = static_cast<const ProgramExports*>(dlsym(handle, "qxProgramFunctions"));
    const bool same = loadedKey && key == loadedKey;
    if (!same || !exports || exports->abiVersion != kProgramABIVersion) {
        dlclose(handle);
        return refuse(same ? "has no usable function table" : "is not the program asked for");
    }
    auto* program = new LoadedProgram{key, handle, file.release(), {}, 0};
    for (std::uint32_t i = 0; i < exports->count; ++i) program->functions.push_back(&exports->functions[i]);
    registry.programs.emplace(key, program);
    faults::countProgramLoad();
    return shareProgram(program);
}

// Stores the compiler's object `built` (a name in `directory`) as `name`: its
// trailer appended, made read-only, flushed to the disk, renamed into place, and
// the folder flushed, so that a power cut leaves the old name or the whole new
// program, never a part. `built` is gone afterwards, stored or not.
bool storeProgram(int directory, const std::string& built, const std::string& name, const std::string& key,
                  qx::Error* error) {
    FileDescriptor file(openat(directory, built.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    std::string object;
    const bool stored = file.fd >= 0 && fstat(file.fd, &st) == 0 && S_ISREG(st.st_mode) &&
                        readWhole(file.fd, std::size_t(st.st_size), &object) &&
                        writeAll(file.fd, programTrailer(object, key), st.st_size) && fchmod(file.fd, 0500) == 0 &&
                        fsync(file.fd) == 0 && close(file.release()) == 0 &&
                        renameat(directory, built.c_str(), directory, name.c_str()) == 0;
    const int why = errno;
    if (!stored) {
        unlinkat(directory, built.c_str(), 0);
        return qx::fail(error, qx::kPOSIXErrorDomain, why, "Compiled program could not be stored in the cache folder");
    }
    fsync(directory);  // the rename itself; a lost rename only costs a build
    return true;
}

// A folder that the cache may rely on: owned by root or by us, and writable by
// nobody else unless it is sticky (as /tmp is), where others cannot rename or
// remove what we create inside it.
bool trustedFolder(const struct stat& st) {
    if (!S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != 0 && st.st_uid != geteuid()) return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

// "/" followed by the first `count` components joined with "/".
std::string joinedPath(const std::vector<std::string>& parts, std::size_t count) {
    std::string path(1, '/');
    for (std::size_t i = 0; i < count; ++i) {
        if (i) path.push_back('/');
        path.append(parts[i]);
    }
    return path;
}

std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) out.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace

RuntimeCompiler& RuntimeCompiler::shared() {
    static RuntimeCompiler* compiler = new RuntimeCompiler(defaultCacheDirectory());
    return *compiler;
}

std::string RuntimeCompiler::defaultCacheDirectory() {
    // The XDG cache folder; a relative XDG_CACHE_HOME is ignored, as the XDG
    // base directory rules ask. Without either there is no private place for
    // programs that get loaded into this process: no folder, and compiling
    // fails with a clear error rather than falling back to a shared one.
    std::string base;
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    if (xdg && xdg[0] == '/') base = xdg;
    else if (home && home[0] == '/') base = std::string(home) + "/.cache";
    else return {};
    return base + "/com.quilo.color/metal-programs";
}

RuntimeCompiler::RuntimeCompiler(std::string cacheDirectory) : m_cacheDirectory(std::move(cacheDirectory)) {}

void RuntimeCompiler::setCacheDirectory(std::string directory) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cacheDirectory = std::move(directory);
}

std::string RuntimeCompiler::cacheDirectory() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_cacheDirectory;
}

std::uint64_t RuntimeCompiler::compilations() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_compilations;
}

namespace {

bool identifierChar(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// The source as tokens: identifiers, and every other non-space character alone;
// comments and string or character literals are skipped.
std::vector<std::string> tokens(const std::string& s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
            while (i < s.size() && s[i] != '\n') ++i;
        } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
            const std::size_t close = s.find("*/", i + 2);
            i = close == std::string::npos ? s.size() : close + 2;
        } else if (c == '"' || c == '\'') {
            for (++i; i < s.size() && s[i] != c; ++i)
                if (s[i] == '\\') ++i;
            ++i;
        } else if (identifierChar(c)) {
            const std::size_t begin = i;
            while (i < s.size() && identifierChar(s[i])) ++i;
            out.push_back(s.substr(begin, i - begin));
        } else {
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') out.push_back(std::string(1, c));
            ++i;
        }
    }
    return out;
}

bool isIdentifier(const std::string& t) { return !t.empty() && identifierChar(t[0]) && !(t[0] >= '0' && t[0] <= '9'); }

}  // namespace

// "kernel void NAME (" and "vertex|fragment TYPE NAME (", where TYPE is made of
// identifiers, "::", "<", ">" and ",".
std::vector<std::string> RuntimeCompiler::exportedFunctionNames(const std::string& source) {
    const std::vector<std::string> t = tokens(source);
    std::vector<std::string> names;
    auto add = [&](const std::string& name) {
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    };
    for (std::size_t i = 0; i + 3 < t.size(); ++i) {
        if (t[i] == "kernel") {
            if (t[i + 1] == "void" && isIdentifier(t[i + 2]) && t[i + 3] == "(") add(t[i + 2]);
        } else if (t[i] == "vertex" || t[i] == "fragment") {
            std::size_t j = i + 1;
            while (j < t.size() && (isIdentifier(t[j]) || t[j] == ":" || t[j] == "<" || t[j] == ">" || t[j] == ",")) ++j;
            if (j < t.size() && t[j] == "(" && j >= i + 3 && isIdentifier(t[j - 1])) add(t[j - 1]);
        }
    }
    return names;
}

// Opens the cache folder, creating each missing folder of its path (mode 0700).
// The part of the path that exists is followed to its real location, and every
// folder of that location from the root down must be one the cache can rely on
// (trustedFolder); every folder created must be ours and private, and so must
// the cache folder itself. `resolved` receives the path without links, whose
// folders nobody but root and we can change.
bool RuntimeCompiler::prepareDirectory(const std::string& directory, int* folder, std::string* resolved,
                                       qx::Error* error) const {
    auto refuse = [&](const std::string& text) { return qx::fail(error, kLibraryErrorDomain, LibraryErrorInternal, text); };
    if (directory.empty())
        return refuse("No folder for compiled programs: neither XDG_CACHE_HOME nor HOME is an absolute path");
    if (directory[0] != '/') return refuse("Program cache folder must be an absolute path");
    const std::vector<std::string> parts = components(directory);
    // The longest part of the path that exists, without links and . or ..
    // components, and the folders still wanted below it.
    std::size_t exists = parts.size();
    std::string existing;
    while (true) {
        if (char* real = realpath(joinedPath(parts, exists).c_str(), nullptr)) {
            existing = real;
            std::free(real);
            break;
        }
        if (errno != ENOENT || exists == 0)
            return qx::fail(error, qx::kPOSIXErrorDomain, errno, "Program cache folder cannot be reached");
        --exists;
    }
    const std::vector<std::string> wanted(parts.begin() + std::ptrdiff_t(exists), parts.end());
    for (const std::string& c : wanted)
        if (c == "." || c == "..") return refuse("Program cache folder must not contain . or .. below a missing folder");
    const std::vector<std::string> real = components(existing);
    if (real.empty() && wanted.empty()) return refuse("Program cache folder must not be the root folder");
    FileDescriptor current(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (current.fd < 0 || fstat(current.fd, &st) != 0 || !trustedFolder(st))
        return refuse("Program cache folder lies below a folder that others can change");
    std::string path;
    const std::size_t total = real.size() + wanted.size();
    for (std::size_t i = 0; i < total; ++i) {
        const bool create = i >= real.size();
        const std::string& name = create ? wanted[i - real.size()] : real[i];
        bool created = false;
        if (create) {
            if (mkdirat(current.fd, name.c_str(), 0700) == 0) created = true;
            else if (errno != EEXIST)
                return qx::fail(error, qx::kPOSIXErrorDomain, errno, "Program cache folder cannot be created");
        }
        FileDescriptor next(openat(current.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.fd < 0 || fstat(next.fd, &st) != 0)
            return qx::fail(error, qx::kPOSIXErrorDomain, errno, "Program cache folder cannot be opened");
        path += "/" + name;
        const bool last = i + 1 == total;
        if (created || last) {
            // Ours alone: made private if it is not (a folder we just made may
            // have lost bits to the umask).
            if (st.st_uid != geteuid() || !S_ISDIR(st.st_mode))
                return refuse("Program cache folder " + path + " is not a folder of ours");
            if ((st.st_mode & 07777) != 0700 && fchmod(next.fd, 0700) != 0)
                return qx::fail(error, qx::kPOSIXErrorDomain, errno, "Program cache folder cannot be made private");
        } else if (!trustedFolder(st)) {
            return refuse("Program cache folder lies below " + path + ", which others can change");
        }
        current = std::move(next);
    }
    *folder = std::exchange(current.fd, -1);
    *resolved = path;
    return true;
}

std::shared_ptr<Library> RuntimeCompiler::compile(const std::string& source, const CompileOptions& options, qx::Error* error) {
    if (options.fastMathEnabled) {
        qx::fail(error, kLibraryErrorDomain, LibraryErrorUnsupported,
                 "Fast math is not supported: programs keep IEEE semantics for non-finite values");
        return nullptr;
    }
    const std::string compiler = findCompiler();
    if (compiler.empty()) {
        qx::fail(error, kLibraryErrorDomain, LibraryErrorUnsupported, "No C++ compiler (c++) found on PATH");
        return nullptr;
    }
    // A program asked for again while it is loaded (another device's pipeline,
    // another renderer's converter) is found by its text, without reading the
    // text for its functions and hashing it again.
    const std::vector<std::string> flags = compilerFlags();  // a feature limit may change them at any time
    std::string toolchain = compiler;
    for (const auto& f : flags) toolchain += '\0' + f;
    if (const std::string known = rememberedKey(source, toolchain); !known.empty())
        if (auto library = loadedProgram(known)) return library;
    const std::vector<std::string> names = exportedFunctionNames(source);
    std::string program = source;
    program += "\n#line 1 \"qx-program-exports\"\n";
    if (!names.empty()) {
        program += "QX_PROGRAM_EXPORTS_BEGIN\n";
        for (const auto& n : names) program += "QX_PROGRAM_FUNCTION(" + n + ")\n";
        program += "QX_PROGRAM_EXPORTS_END\n";
    } else {
        program +=
            "extern \"C\" [[gnu::visibility(\"default\")]] const ::mtl::ProgramExports qxProgramFunctions = "
            "{::mtl::kProgramABIVersion, 0, nullptr};\n";
    }
    std::string keyText = program;
    keyText.push_back('\0');
    keyText += toolchain;
    keyText.push_back('\0');
    keyText += headerFingerprint();
    const std::string key = ns::hexString(ns::sha256(keyText));
    // The program carries its key, which every load of it checks (loadProgram).
    program += std::string("extern \"C\" [[gnu::visibility(\"default\")]] const char ") + kProgramKeySymbol +
               "[] = \"" + key + "\";\n";

    rememberKey(source, toolchain, key);
    // A program this process has loaded is shared, whichever cache folder it came from.
    if (auto library = loadedProgram(key)) return library;

    int folderFd = -1;
    std::string directory;
    if (!prepareDirectory(cacheDirectory(), &folderFd, &directory, error)) return nullptr;
    const FileDescriptor folder(folderFd);
    const std::string objectName = key + ".so";
    const auto cached = [&]() -> std::shared_ptr<Library> {
        struct stat st;
        if (fstatat(folder.fd, objectName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return nullptr;
        if (auto library = loadProgram(folder.fd, objectName, key, nullptr)) return library;
        // Refused before the loader saw it (cut short, damaged, an older build's,
        // another program, not ours, a link): removed, and built again.
        faults::countProgramRefused();
        unlinkat(folder.fd, objectName.c_str(), 0);
        return nullptr;
    };
    if (auto library = cached()) return library;
    // One build of a program at a time, across threads and processes: whoever
    // holds the program's lock builds it, the others wait and then load what it
    // stored. Processes that start together (a host's render services, a test
    // run) would otherwise each spend seconds building the same program. Without
    // the lock (it cannot be made) each builds its own copy, as before.
    const FileDescriptor buildLock(
        openat(folder.fd, (key + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (buildLock.fd >= 0) {
        while (flock(buildLock.fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        if (auto library = cached()) return library;
    }

    const std::string stemName = key + "." + randomSuffix();
    const std::string stem = directory + "/" + stemName;
    const std::string sourcePath = stem + ".cpp";
    const std::string outputPath = stem + ".so";
    const std::string logPath = stem + ".log";
    if (!writeNewFile(sourcePath, program)) {
        qx::fail(error, qx::kPOSIXErrorDomain, errno, "Program source could not be written to the cache folder");
        return nullptr;
    }
    std::vector<std::string> argv = {compiler};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.insert(argv.end(), {"-o", outputPath, sourcePath});
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, compiler.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned == 0) {
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    std::string diagnostics = readFile(logPath);
    unlink(sourcePath.c_str());
    unlink(logPath.c_str());
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_compilations;
    }
    faults::countProgramBuild();
    if (spawned != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        unlink(outputPath.c_str());
        replaceAll(diagnostics, sourcePath, "program_source");
        qx::fail(error, kLibraryErrorDomain, LibraryErrorCompileFailure,
                 spawned != 0 ? std::string("Compiler could not be started: ") + std::strerror(spawned)
                              : "Compilation failed: \n\n" + diagnostics);
        return nullptr;
    }
    if (!storeProgram(folder.fd, stemName + ".so", objectName, key, error)) return nullptr;
    return loadProgram(folder.fd, objectName, key, error);
}

}  // namespace mtl
