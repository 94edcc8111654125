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
#include <random>
#include <algorithm>
#include <sstream>
#include <utility>

#include "foundation/NSHash.h"
#include "metal/MTLCPUFeatures.h"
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

// Writes `text` to a new file that nobody else can have opened.
bool writeNewFile(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            close(fd);
            return false;
        }
        done += std::size_t(n);
    }
    return close(fd) == 0;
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
};

// A loaded program. Its file stays open while it is loaded: the loader knows the
// object by the /proc/self/fd name it was opened under, and a later program opened
// under a reused descriptor number would otherwise be taken for this one.
// That alone does not cover a program loaded twice (two pipelines of one program,
// on two devices or under two transforms that generate the same text): the loader
// hands the second load the first one's object (the same file), which then stays
// loaded after the first load closed its descriptor, under that descriptor's name.
// loadProgram checks what it got (see kProgramKeySymbol).
struct Loaded {
    void* handle;
    FileDescriptor file;
    ~Loaded() { dlclose(handle); }
};

// Every program carries its cache key under this name, so that a load can tell
// the program it asked for from another one the loader handed out instead.
constexpr const char* kProgramKeySymbol = "qxProgramKey";
// Descriptor numbers tried for one load before giving up: each refused number
// names another program that is still loaded, and stays taken until the load
// ends, so that the next try has a number of its own.
constexpr int kLoadAttempts = 64;

// Loads the object named `name` in the cache folder `directory`, the program of
// cache key `key`: opened without following a link, checked to be a regular file
// of ours that nobody else may write, and then that very file (not the name
// again) is loaded. Where the loader already knows another program by the
// descriptor's name, the file is loaded under another number; a file that is
// itself not the program asked for is refused.
std::shared_ptr<Library> loadProgram(int directory, const std::string& name, const std::string& key,
                                     qx::Error* error) {
    FileDescriptor file(openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (file.fd < 0 || fstat(file.fd, &st) != 0) {
        qx::fail(error, qx::kPOSIXErrorDomain, errno, "Compiled program could not be opened");
        return nullptr;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        qx::fail(error, kLibraryErrorDomain, LibraryErrorInternal,
                 "Compiled program is not a file of ours that only we may write; it is not loaded");
        return nullptr;
    }
    const auto notTheProgram = [&] {
        qx::fail(error, kLibraryErrorDomain, LibraryErrorInternal,
                 "Compiled program is not the program asked for; it is not loaded");
        return nullptr;
    };
    std::vector<FileDescriptor> refused;
    void* handle = nullptr;
    for (int attempt = 0;; ++attempt) {
        const std::string opened = "/proc/self/fd/" + std::to_string(file.fd);
        // An object the loader already holds under this name (or this very file).
        void* known = dlopen(opened.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
        handle = dlopen(opened.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (known) dlclose(known);
        if (!handle) {
            const char* why = dlerror();
            qx::fail(error, kLibraryErrorDomain, LibraryErrorInternal,
                     std::string("Compiled program could not be loaded: ") + (why ? why : "unknown error"));
            return nullptr;
        }
        const auto* loadedKey = static_cast<const char*>(dlsym(handle, kProgramKeySymbol));
        if (loadedKey && key == loadedKey) break;
        dlclose(handle);
        if (!known) return notTheProgram();  // loaded from this file: the file is another program
        FileDescriptor other(fcntl(file.fd, F_DUPFD_CLOEXEC, 0));
        if (other.fd < 0 || attempt + 1 == kLoadAttempts) return notTheProgram();
        refused.push_back(std::exchange(file, std::move(other)));
    }
    std::shared_ptr<Loaded> loaded(new Loaded{handle, std::move(file)});
    const auto* exports = static_cast<const ProgramExports*>(dlsym(handle, "qxProgramFunctions"));
    if (!exports || exports->abiVersion != kProgramABIVersion) {
        qx::fail(error, kLibraryErrorDomain, LibraryErrorInternal, "Compiled program has no usable function table");
        return nullptr;
    }
    std::vector<const FunctionExport*> functions;
    for (std::uint32_t i = 0; i < exports->count; ++i) functions.push_back(&exports->functions[i]);
    return std::make_shared<Library>(std::move(functions), loaded);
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
    const std::vector<std::string> flags = compilerFlags();
    std::string keyText = program;
    keyText.push_back('\0');
    keyText += compiler;
    for (const auto& f : flags) {
        keyText.push_back('\0');
        keyText += f;
    }
    keyText.push_back('\0');
    keyText += headerFingerprint();
    const std::string key = ns::hexString(ns::sha256(keyText));
    // The program carries its key, which every load of it checks (loadProgram).
    program += std::string("extern \"C\" [[gnu::visibility(\"default\")]] const char ") + kProgramKeySymbol +
               "[] = \"" + key + "\";\n";

    int folderFd = -1;
    std::string directory;
    if (!prepareDirectory(cacheDirectory(), &folderFd, &directory, error)) return nullptr;
    const FileDescriptor folder(folderFd);
    const std::string objectName = key + ".so";
    const std::string object = directory + "/" + objectName;
    const auto cached = [&]() -> std::shared_ptr<Library> {
        struct stat st;
        if (fstatat(folder.fd, objectName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return nullptr;
        if (auto library = loadProgram(folder.fd, objectName, key, nullptr)) return library;
        unlinkat(folder.fd, objectName.c_str(), 0);  // unusable (truncated, stale, not ours, a link): build it again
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

    const std::string stem = directory + "/" + key + "." + randomSuffix();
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
    if (spawned != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        unlink(outputPath.c_str());
        replaceAll(diagnostics, sourcePath, "program_source");
        qx::fail(error, kLibraryErrorDomain, LibraryErrorCompileFailure,
                 spawned != 0 ? std::string("Compiler could not be started: ") + std::strerror(spawned)
                              : "Compilation failed: \n\n" + diagnostics);
        return nullptr;
    }
    // The linker leaves the umask's mode; only we may write what gets loaded.
    if (chmod(outputPath.c_str(), 0700) != 0 || rename(outputPath.c_str(), object.c_str()) != 0) {
        const int why = errno;
        unlink(outputPath.c_str());
        qx::fail(error, qx::kPOSIXErrorDomain, why, "Compiled program could not be stored in the cache folder");
        return nullptr;
    }
    return loadProgram(folder.fd, objectName, key, error);
}

}  // namespace mtl
