// SPDX-License-Identifier: Apache-2.0
// The run-time compiler (see MTLRuntimeCompiler.h).
#include "metal/MTLRuntimeCompiler.h"

#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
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

// The ELF header of the object this code is linked into, which the linker
// defines: the class, byte order and machine of this process.
extern "C" __attribute__((visibility("hidden"))) const ElfW(Ehdr) __ehdr_start;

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

// The whole file behind `fd`, `size` bytes long: 0, or -1 when the file changed
// its length meanwhile, or the error of a read that failed.
int readWhole(int fd, std::size_t size, std::string* bytes) {
    bytes->resize(size);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = pread(fd, bytes->data() + done, size - done, off_t(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return -1;
        done += std::size_t(n);
    }
    char more;
    const ssize_t n = pread(fd, &more, 1, off_t(size));
    return n == 0 ? 0 : n < 0 ? errno : -1;
}

bool writeAll(int fd, const std::string& bytes, off_t at, ssize_t (*write)(int, const void*, std::size_t, off_t) = ::pwrite) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done, at + off_t(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += std::size_t(n);
    }
    return true;
}

// The name the loader knows a program by: its descriptor's /proc name, made
// without allocating (a program is released from destructors).
struct DescriptorName {
    char text[32];
    explicit DescriptorName(int fd) noexcept { std::snprintf(text, sizeof text, "/proc/self/fd/%d", fd); }
    const char* c_str() const noexcept { return text; }
};

// Shortages of the process or the system: a load or a build that fails for one
// says so, and the file it read is left as it is.
bool shortage(int code) { return code == EMFILE || code == ENFILE || code == ENOMEM; }

bool endsWith(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

bool containsIgnoringCase(std::string_view text, std::string_view part) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return std::search(text.begin(), text.end(), part.begin(), part.end(),
                       [&](char a, char b) { return lower(a) == lower(b); }) != text.end();
}

// The shortage that stopped the loader, or 0. The loader leaves no errno: its
// message ends with the system's text for the error when it kept one, and
// otherwise names what it could not do for want of room: map a segment (an
// address-space limit or the map count, with no errno text), allocate, create or
// extend what it keeps of an object, open the object's name, or even allocate
// its message ("out of memory"). Its complaints about a file's contents (too
// short, an invalid header, an undefined symbol) are none of these. Every
// stored program reaching the loader has been read whole, matched its digest
// and is an object this process can load (see unloadableObject), and its folder
// lets programs run, so a shortage says nothing about the file.
int loaderShortage(std::string_view message) {
    for (const int code : {EMFILE, ENFILE, ENOMEM})
        if (endsWith(message, std::string(": ") + std::strerror(code))) return code;
    for (const std::string_view words :
         {"failed to map segment from shared object", "cannot map zero-fill pages", "cannot allocate", "cannot create",
          "cannot extend", "cannot open shared object file", "out of memory"})
        if (containsIgnoringCase(message, words)) return ENOMEM;
    return 0;
}

// Fills `error` without letting a failed allocation out: a request reports its
// failure and never throws. When even the text cannot be allocated, the domain
// and code still say what happened.
void reportFailure(qx::Error* error, const char* domain, std::int64_t code, const char* text) noexcept {
    if (!error) return;
    try {
        *error = qx::Error(domain, code, text);
    } catch (const std::bad_alloc&) {
        error->code = code;
        error->localizedDescription.clear();
        error->underlying.reset();
        error->filePath.clear();
        try {
            error->domain = domain;
        } catch (const std::bad_alloc&) {
            error->domain.clear();
        }
    }
}

// The largest file taken for a program: a colour program's object is a few
// hundred kilobytes, and nothing larger is read into memory.
constexpr off_t kMaxProgramBytes = off_t{64} << 20;

// Why the compiler's object `object`, whole and matching its digest, can still
// never be loaded by this process, whatever memory is free; null when nothing
// in it says so. The loader words its refusal of such an object as it words a
// shortage (another machine's object "cannot open shared object file", a
// segment it cannot place "failed to map segment" or "cannot map zero-fill
// pages"), so it is told apart here, before the loader sees it: an object not
// of this process's class, byte order or machine (a cross compiler's, another
// machine's in a shared folder), or one with a load segment beyond the object,
// beyond the address space, or larger than any program may be (its segments
// spanning more than kMaxProgramBytes).
const char* unloadableObject(std::string_view object) {
    using Address = ElfW(Addr);
    const ElfW(Ehdr)& self = __ehdr_start;
    if (object.size() < EI_NIDENT || std::memcmp(object.data(), ELFMAG, SELFMAG) != 0) return "is no ELF object";
    if (static_cast<unsigned char>(object[EI_CLASS]) != self.e_ident[EI_CLASS] ||
        static_cast<unsigned char>(object[EI_DATA]) != self.e_ident[EI_DATA])
        return "is for another machine (its ELF class or byte order is not this process's)";
    ElfW(Ehdr) header;
    if (object.size() < sizeof header) return "is cut short";
    std::memcpy(&header, object.data(), sizeof header);
    if (header.e_machine != self.e_machine) return "is for another machine (its ELF machine is not this process's)";
    const std::size_t size = object.size();
    if (header.e_phentsize != sizeof(ElfW(Phdr)) || header.e_phoff > size ||
        header.e_phnum > (size - header.e_phoff) / sizeof(ElfW(Phdr)))
        return "has program headers beyond its end";
    const auto limit = static_cast<Address>(kMaxProgramBytes);
    Address lowest = std::numeric_limits<Address>::max(), highest = 0;
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        ElfW(Phdr) segment;
        std::memcpy(&segment, object.data() + header.e_phoff + i * sizeof segment, sizeof segment);
        if (segment.p_type != PT_LOAD) continue;
        if (segment.p_offset > size || segment.p_filesz > size - segment.p_offset)
            return "has a load segment beyond its end";
        if (segment.p_memsz > std::numeric_limits<Address>::max() - segment.p_vaddr)
            return "has a load segment beyond the address space";
        lowest = std::min<Address>(lowest, segment.p_vaddr);
        highest = std::max<Address>(highest, segment.p_vaddr + segment.p_memsz);
    }
    if (highest > lowest && highest - lowest > limit) return "has load segments larger than any program may be";
    return nullptr;
}

}  // namespace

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

namespace {

// A program being fetched (read from the cache folder, or built and stored
// first) by one thread, which the other threads that ask for it wait for.
struct ProgramFetch {
    bool finished = false;
    bool failed = false;
    qx::Error error;
};

// Programs by key, and those being fetched. The lock covers every change of the
// two maps and every unload, so that a program's count, object and descriptor
// change together; a fetch runs outside it, so that no request waits for
// another program's build, and one fetch of a key runs at a time.
struct ProgramRegistry {
    std::mutex mutex;
    std::condition_variable fetched;
    std::map<std::string, LoadedProgram*> programs;
    std::map<std::string, std::shared_ptr<ProgramFetch>> fetching;
};

ProgramRegistry& programRegistry() {
    static ProgramRegistry* registry = new ProgramRegistry;  // libraries may outlive static destruction
    return *registry;
}

// Called without the registry's lock, from destructors: allocates nothing.
void releaseProgram(LoadedProgram* program) noexcept {
    ProgramRegistry& registry = programRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    if (--program->users != 0) return;
    dlclose(program->handle);
    // The loader keeps some objects for the life of the process (one that defines
    // a unique symbol is never unloaded). Such an object keeps its name, so it
    // keeps its descriptor, and the next user takes it as it stands.
    if (void* still = dlopen(DescriptorName(program->fd).c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
        program->handle = still;
        return;
    }
    close(program->fd);
    registry.programs.erase(program->key);
    delete program;
}

// One user's count of a loaded program, released with the last library that
// holds it. It is allocated before the registry's lock is taken and counted
// under it: nothing allocated under the lock can fail once a program is counted
// (a failed shared_ptr would run its deleter, which takes the lock, at once).
struct ProgramHold {
    LoadedProgram* program = nullptr;
    ProgramHold() = default;
    ProgramHold(const ProgramHold&) = delete;
    ProgramHold& operator=(const ProgramHold&) = delete;
    ~ProgramHold() {
        if (program) releaseProgram(program);
    }
};

// A library of `program`, counted as one more user through `hold`. `lock` holds
// the registry's lock, and is released before the library is made: a failure
// to make it releases the hold without the lock held.
std::shared_ptr<Library> shareProgram(LoadedProgram* program, std::shared_ptr<ProgramHold> hold,
                                      std::unique_lock<std::mutex>& lock) {
    ++program->users;
    hold->program = program;
    lock.unlock();
    return std::make_shared<Library>(program->functions, std::move(hold));
}

// The program of `key` when this process has it loaded.
std::shared_ptr<Library> loadedProgram(const std::string& key) {
    auto hold = std::make_shared<ProgramHold>();
    ProgramRegistry& registry = programRegistry();
    std::unique_lock<std::mutex> lock(registry.mutex);
    const auto it = registry.programs.find(key);
    if (it == registry.programs.end()) return nullptr;
    return shareProgram(it->second, std::move(hold), lock);
}

// The program of `key`: the loaded one, or the one another thread is fetching
// once it has it (or its error), or else fetched by `fetch` on this thread.
std::shared_ptr<Library> shareOrFetch(const std::string& key, const std::function<LoadedProgram*(qx::Error*)>& fetch,
                                      qx::Error* error) {
    // All that this request may add to the registry is allocated before its lock
    // is taken (entries go in and out as node handles): what runs under the lock
    // allocates nothing, so a failed allocation leaves the registry as it was.
    auto hold = std::make_shared<ProgramHold>();
    auto mine = std::make_shared<ProgramFetch>();
    // What the waiters are told should this fetch end without a result of its
    // own (its thread cancelled, an exception of any kind).
    mine->error = qx::Error(kLibraryErrorDomain, LibraryErrorInternal, "Program could not be fetched: its fetch was stopped");
    std::map<std::string, std::shared_ptr<ProgramFetch>> fetchEntry;
    fetchEntry.emplace(key, mine);
    std::map<std::string, LoadedProgram*> programEntry;
    programEntry.emplace(key, nullptr);
    ProgramRegistry& registry = programRegistry();
    std::unique_lock<std::mutex> lock(registry.mutex);
    while (true) {
        if (const auto it = registry.programs.find(key); it != registry.programs.end())
            return shareProgram(it->second, std::move(hold), lock);
        const auto it = registry.fetching.find(key);
        if (it == registry.fetching.end()) break;
        const std::shared_ptr<ProgramFetch> other = it->second;
        registry.fetched.wait(lock, [&] { return other->finished; });
        if (other->failed) {
            lock.unlock();
            qx::fail(error, other->error);  // finished: nobody changes it any more
            return nullptr;
        }
        // Loaded; unless its users were all gone by now, and it with them.
    }
    registry.fetching.insert(fetchEntry.extract(fetchEntry.begin()));
    lock.unlock();
    // The fetch is finished on every way out of it: as a failure when it ends
    // without a program, whether it returned, threw, or its thread was cancelled
    // (a forced unwind), so that nobody waits for it for ever and the next
    // request fetches the program again.
    struct Finish {
        ProgramRegistry& registry;
        const std::string& key;
        ProgramFetch& fetch;
        bool done = false;
        // Under the registry's lock.
        void operator()() noexcept {
            registry.fetching.erase(key);
            fetch.finished = true;
            registry.fetched.notify_all();
            done = true;
        }
        ~Finish() {
            if (done) return;
            std::lock_guard<std::mutex> held(registry.mutex);
            fetch.failed = true;
            (*this)();
        }
    } finish{registry, key, *mine};
    qx::Error failure;
    LoadedProgram* program = fetch(&failure);
    lock.lock();
    if (!program) {
        mine->failed = true;
        mine->error = std::move(failure);
        finish();
        lock.unlock();
        qx::fail(error, mine->error);
        return nullptr;
    }
    auto entry = programEntry.extract(programEntry.begin());
    entry.mapped() = program;
    registry.programs.insert(std::move(entry));
    finish();
    return shareProgram(program, std::move(hold), lock);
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

// What became of a stored program's load.
enum class Stored { Loaded, Missing, Damaged, Unavailable };

struct StoredLoad {
    Stored outcome;
    LoadedProgram* program = nullptr;
};

// The program of cache key `key` from the file `name` in the cache folder
// `directory`. Only a regular file of a plausible size is opened (without
// following a link, and without waiting, should it be swapped for a pipe), and
// then checked to be ours and writable by nobody else, read whole and checked
// against its trailer; then that very file (not the name again) is loaded.
// Nothing that fails a check reaches the loader. Missing: no such file.
// Damaged: the entry is no whole program of ours (to be removed and built
// again). Unavailable: a shortage of descriptors or memory, or a failing read,
// stopped the load; the file may well be good and is left alone.
StoredLoad loadStoredProgram(int directory, const std::string& name, const std::string& key, qx::Error* error) {
    const auto damaged = [&](const std::string& why) {
        qx::fail(error, kLibraryErrorDomain, LibraryErrorInternal, "Compiled program " + why + "; it is not loaded");
        return StoredLoad{Stored::Damaged};
    };
    const auto unavailable = [&](int code, const std::string& what) {
        qx::fail(error, qx::kPOSIXErrorDomain, code, "Compiled program could not be " + what);
        return StoredLoad{Stored::Unavailable};
    };
    const auto plausible = [](const struct stat& st) { return st.st_size <= kMaxProgramBytes; };
    struct stat st;
    if (fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? StoredLoad{Stored::Missing} : unavailable(errno, "examined");
    if (!S_ISREG(st.st_mode)) return damaged("is not a regular file");
    if (!plausible(st)) return damaged("is larger than any program");
    FileDescriptor file;
    if (const auto fault = faults::consumeProgramLoadFault(faults::ProgramLoadCall::Open)) errno = fault->code;
    else file = FileDescriptor(openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.fd < 0) {
        const int why = errno;
        if (why == ENOENT) return {Stored::Missing};
        if (shortage(why) || why == EINTR || why == EIO) return unavailable(why, std::string("opened: ") + std::strerror(why));
        return damaged(std::string("cannot be opened (") + std::strerror(why) + ")");
    }
    if (fstat(file.fd, &st) != 0) return unavailable(errno, "examined");
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return damaged("is not a file of ours that only we may write");
    if (!plausible(st)) return damaged("is larger than any program");
    std::string bytes;
    int read = 0;
    if (const auto fault = faults::consumeProgramLoadFault(faults::ProgramLoadCall::Read)) {
        read = fault->code;
    } else {
        try {
            read = readWhole(file.fd, std::size_t(st.st_size), &bytes);
        } catch (const std::bad_alloc&) {
            return unavailable(ENOMEM, "read: no memory for it");
        }
    }
    if (read < 0) return damaged("changed while it was read");
    if (read > 0) return unavailable(read, std::string("read: ") + std::strerror(read));
    if (const char* damage = programDamage(bytes, key)) return damaged(damage);
    if (const char* why = unloadableObject(std::string_view(bytes).substr(0, bytes.size() - kTrailerSize)))
        return damaged(why);
    bytes = std::string();
    const auto loaderFault = faults::consumeProgramLoadFault(faults::ProgramLoadCall::Load);
    void* handle = loaderFault ? nullptr : dlopen(DescriptorName(file.fd).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = loaderFault ? loaderFault->loaderMessage.c_str() : dlerror();
        const std::string message = why ? why : "unknown error";
        if (const int code = loaderShortage(message)) return unavailable(code, "loaded: " + message);
        return damaged("could not be loaded: " + message);
    }
    const auto* loadedKey = static_cast<const char*>(dlsym(handle, kProgramKeySymbol));
    const auto* exports = static_cast<const ProgramExports*>(dlsym(handle, "qxProgramFunctions"));
    const bool same = loadedKey && key == loadedKey;
    if (!same || !exports || exports->abiVersion != kProgramABIVersion) {
        dlclose(handle);
        return damaged(same ? "has no usable function table" : "is not the program asked for");
    }
    LoadedProgram* program = nullptr;
    try {
        auto made = std::make_unique<LoadedProgram>(LoadedProgram{key, handle, -1, {}, 0});
        made->functions.reserve(exports->count);
        for (std::uint32_t i = 0; i < exports->count; ++i) made->functions.push_back(&exports->functions[i]);
        program = made.release();
    } catch (...) {
        // No memory to keep it by: unloaded again. An object the loader keeps
        // for good keeps its descriptor too (see LoadedProgram).
        dlclose(handle);
        if (dlopen(DescriptorName(file.fd).c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) file.release();
        throw;
    }
    program->fd = file.release();
    faults::countProgramLoad();
    return {Stored::Loaded, program};
}

// Stores the compiler's object `built` (a name in `directory`) as `name`: its
// trailer appended, made read-only, flushed to the disk, renamed into place, and
// the folder flushed, so that a power cut leaves the old name or the whole new
// program, never a part. `built` is gone afterwards, stored or not.
bool storeProgram(int directory, const std::string& built, const std::string& name, const std::string& key,
                  qx::Error* error) {
    const faults::ProgramStoreCalls calls = faults::programStoreCalls();
    FileDescriptor file(openat(directory, built.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    std::string object;
    const bool stored = file.fd >= 0 && fstat(file.fd, &st) == 0 && S_ISREG(st.st_mode) &&
                        st.st_size <= kMaxProgramBytes && readWhole(file.fd, std::size_t(st.st_size), &object) == 0 &&
                        writeAll(file.fd, programTrailer(object, key), st.st_size, calls.pwrite) &&
                        fchmod(file.fd, 0500) == 0 && calls.fsync(file.fd) == 0 && close(file.release()) == 0 &&
                        calls.renameat(directory, built.c_str(), directory, name.c_str()) == 0;
    const int why = errno;
    if (!stored) {
        unlinkat(directory, built.c_str(), 0);
        return qx::fail(error, qx::kPOSIXErrorDomain, why,
                        std::string("Compiled program could not be stored in the cache folder: ") + std::strerror(why));
    }
    calls.fsync(directory);  // the rename itself; a lost rename only costs a build
    return true;
}

// Whether `fd` is the file that `name` in `directory` names now.
bool namesFile(int directory, const std::string& name, int fd) {
    struct stat named, opened;
    return fstatat(directory, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &opened) == 0 &&
           named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

// A build's files are KEY.build-R.cpp, its source, and KEY.build-R.so, the
// compiler's object until it is stored as KEY.so (R: 16 hexadecimal digits). The
// build holds an exclusive lock on its source from before its first byte until
// the build is over, and hands a copy of the lock to the compiler, so that the
// lock lives exactly as long as the build's process or its compiler does: a
// source whose lock is free, once written, is a dead build's, and goes with its
// object. Builds of earlier versions named theirs KEY.R.cpp, KEY.R.log and
// KEY.R.so and locked nothing: those go once they are old enough that no build
// can still be running.
constexpr std::string_view kBuildTag = ".build-";
constexpr auto kDeadAge = std::chrono::minutes(10);

bool hexDigits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Removes what dead builds left in `directory`: the files of a build whose
// source's lock is free, files of an earlier version's builds older than
// kDeadAge, and the build locks that nobody holds. A lock file is removed only by
// a process that holds its lock, and whoever takes a lock checks that its name
// still names the file it locked (and opens the name again if not): so a process
// waiting on a lock that goes meanwhile is not left holding a lock of nothing.
void sweepDeadBuilds(int directory) {
    const int listing = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return;
    DIR* folder = fdopendir(listing);
    if (!folder) {
        close(listing);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = readdir(folder)) names.emplace_back(entry->d_name);
    closedir(folder);
    const std::set<std::string> present(names.begin(), names.end());
    const auto now = std::chrono::system_clock::now();
    const auto old = [&](const struct stat& st) {
        return now - std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) >= kDeadAge;
    };
    const auto lockFree = [&](const std::string& name, FileDescriptor* held, struct stat* st) {
        FileDescriptor file(openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (file.fd < 0 || fstat(file.fd, st) != 0 || !S_ISREG(st->st_mode) || flock(file.fd, LOCK_EX | LOCK_NB) != 0)
            return false;
        *held = std::move(file);
        return true;
    };
    for (const std::string& name : names) {
        if (name.size() < kKeyLength + 1 || !hexDigits(std::string_view(name).substr(0, kKeyLength))) continue;
        const std::string_view rest = std::string_view(name).substr(kKeyLength);
        struct stat st;
        FileDescriptor held;
        if (rest == ".lock") {
            if (lockFree(name, &held, &st) && namesFile(directory, name, held.fd)) unlinkat(directory, name.c_str(), 0);
        } else if (const std::size_t stemLength = kKeyLength + kBuildTag.size() + 16;
                   rest.substr(0, kBuildTag.size()) == kBuildTag && name.size() > stemLength &&
                   hexDigits(rest.substr(kBuildTag.size(), 16))) {
            // KEY.build-R.cpp and KEY.build-R.so: the extensions differ in length.
            const std::string stem = name.substr(0, stemLength);
            const std::string_view extension = std::string_view(name).substr(stemLength);
            if (extension == ".cpp") {
                if (lockFree(name, &held, &st) && (st.st_size > 0 || old(st))) {
                    unlinkat(directory, (stem + ".so").c_str(), 0);
                    unlinkat(directory, name.c_str(), 0);
                }
            } else if (extension == ".so" && !present.count(stem + ".cpp") &&
                       fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && old(st)) {
                unlinkat(directory, name.c_str(), 0);
            }
        } else if (rest.size() >= 18 && rest[0] == '.' && hexDigits(rest.substr(1, 16)) &&
                   (rest.substr(17) == ".cpp" || rest.substr(17) == ".log" || rest.substr(17) == ".so")) {
            if (fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && old(st))
                unlinkat(directory, name.c_str(), 0);
        }
    }
}

// The build lock of one program: KEY.lock, held (flock) by the one process that
// builds the program, and removed by it, still held, when it is done.
struct BuildLock {
    BuildLock(int folder, std::string lockName) : directory(folder), name(std::move(lockName)) {}
    BuildLock(const BuildLock&) = delete;
    BuildLock& operator=(const BuildLock&) = delete;
    int directory;
    std::string name;
    FileDescriptor file;
    bool held = false;
    ~BuildLock() {
        if (held && namesFile(directory, name, file.fd)) unlinkat(directory, name.c_str(), 0);
    }
};

// Creates the build's source `name` in `directory`, locked before its first
// byte (see kBuildTag) and written whole; the open, locked descriptor, or -1
// with errno set (nothing left behind).
int writeLockedSource(int directory, const std::string& name, const std::string& text) {
    FileDescriptor file(openat(directory, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.fd < 0) return -1;
    int locked;
    while ((locked = flock(file.fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (locked == 0 && writeAll(file.fd, text, 0)) return file.release();
    const int why = errno;
    unlinkat(directory, name.c_str(), 0);  // a part written to a full disk is not left behind
    errno = why;
    return -1;
}

// Runs the compiler; its exit status and what it printed (at most kMaxDiagnostics
// bytes, through a pipe, so that a full disk does not swallow them). The compiler
// gets a copy of `sourceLock` (see kBuildTag).
constexpr std::size_t kMaxDiagnostics = std::size_t{1} << 20;

// How long a compiler that is told to end (SIGTERM) has to end before it is
// killed, and how long its processes then have to go.
constexpr auto kCompilerEndGrace = std::chrono::seconds(2);
constexpr auto kCompilerKillWait = std::chrono::seconds(10);

// Whether every writer of the pipe whose read end is `fd` closed it within
// `limit` (what it still says is dropped). Allocates nothing.
bool writersGone(int fd, std::chrono::steady_clock::duration limit) noexcept {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char chunk[4096];
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) return false;
        struct pollfd ready = {fd, POLLIN, 0};
        const int n = poll(&ready, 1, int(left.count()) + 1);
        if (n < 0 && errno != EINTR) return false;
        if (n <= 0) continue;
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got == 0) return true;
        if (got < 0 && errno != EINTR && errno != EAGAIN) return false;
    }
}

// A running compiler: its driver's process, which leads a process group of its
// own that every process of the compiler belongs to, and the read end of their
// output. A build ended midway (its thread cancelled, an exception passing
// through) ends the whole group and reaps the driver on its way out, so that no
// compiler runs on or lingers as a zombie, and none writes its object after the
// build's files are gone: SIGTERM first, which lets the driver remove its
// temporary files, then SIGKILL to what is left. Every process of the compiler
// holds the output's write end, so the output's end tells when the last one has
// gone. The group is signalled only while its driver is not reaped: until then
// no other process can take its number.
struct CompilerProcess {
    pid_t pid;
    int output;
    bool reaped = false;
    CompilerProcess(pid_t p, int o) : pid(p), output(o) {}
    CompilerProcess(const CompilerProcess&) = delete;
    CompilerProcess& operator=(const CompilerProcess&) = delete;
    int wait() {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        reaped = true;
        return status;
    }
    ~CompilerProcess() {
        if (reaped) return;
        // The waits below are cancellation points: a cancelled thread would
        // leave them before the compiler is gone.
        int cancelState = 0;
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
        kill(-pid, SIGTERM);
        if (!writersGone(output, kCompilerEndGrace)) {
            kill(-pid, SIGKILL);
            writersGone(output, kCompilerKillWait);
        }
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        pthread_setcancelstate(cancelState, nullptr);
    }
};

int runCompiler(const std::string& compiler, std::vector<std::string> argv, int sourceLock, std::string* output) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) return -errno;
    FileDescriptor readEnd(pipeEnds[0]), writeEnd(pipeEnds[1]);
    // A process group of its own (see CompilerProcess), with no signal blocked
    // and SIGTERM at its default, whatever this thread blocks or this process
    // ignores.
    posix_spawnattr_t attributes;
    if (const int failed = posix_spawnattr_init(&attributes)) return -failed;
    sigset_t none, terminate;
    sigemptyset(&none);
    sigemptyset(&terminate);
    sigaddset(&terminate, SIGTERM);
    int spawned =
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (!spawned) spawned = posix_spawnattr_setpgroup(&attributes, 0);
    if (!spawned) spawned = posix_spawnattr_setsigmask(&attributes, &none);
    if (!spawned) spawned = posix_spawnattr_setsigdefault(&attributes, &terminate);
    posix_spawn_file_actions_t actions;
    if (!spawned) spawned = posix_spawn_file_actions_init(&actions);
    if (spawned) {
        posix_spawnattr_destroy(&attributes);
        return -spawned;
    }
    // Each action allocates: one that fails would start a compiler without its
    // output or the source's lock, so the build fails instead.
    spawned = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!spawned) spawned = posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, 1);
    if (!spawned) spawned = posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, 2);
    if (!spawned) spawned = posix_spawn_file_actions_adddup2(&actions, sourceLock, 3);
    pid_t pid = 0;
    if (!spawned) spawned = posix_spawn(&pid, compiler.c_str(), &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    writeEnd = FileDescriptor();
    if (spawned != 0) return -spawned;
    CompilerProcess running(pid, readEnd.fd);
    faults::programStep(faults::ProgramStep::Compile);
    char chunk[8192];
    while (true) {
        const ssize_t n = read(readEnd.fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        output->append(chunk, std::min(std::size_t(n), kMaxDiagnostics - std::min(kMaxDiagnostics, output->size())));
    }
    return running.wait();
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

void RuntimeCompiler::setWaitClock(WaitClock clock) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_waitClock = std::move(clock);
}

RuntimeCompiler::WaitClock RuntimeCompiler::waitClock() const {
    WaitClock clock;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        clock = m_waitClock;
    }
    if (!clock.now) clock.now = [] { return std::chrono::steady_clock::now(); };
    if (!clock.pause) clock.pause = [](std::chrono::steady_clock::duration d) { std::this_thread::sleep_for(d); };
    return clock;
}

void RuntimeCompiler::setBuildLockWait(std::chrono::milliseconds wait) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_buildLockWait = wait;
}

std::chrono::milliseconds RuntimeCompiler::buildLockWait() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_buildLockWait;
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
    if (current.fd < 0 || fstat(current.fd, &st) != 0)
        return qx::fail(error, qx::kPOSIXErrorDomain, errno, "Program cache folder cannot be opened");
    if (!trustedFolder(st))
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
    // Nothing thrown below leaves a request: a failed allocation is a shortage
    // of memory, reported as a load's is. A forced unwind (the thread cancelled)
    // and exceptions of other kinds go on: what they pass through is finished
    // on the way (see shareOrFetch).
    try {
        return request(source, options, error);
    } catch (const std::bad_alloc&) {
        reportFailure(error, qx::kPOSIXErrorDomain, ENOMEM, "Program could not be fetched: Cannot allocate memory");
    } catch (const std::exception& e) {
        try {
            qx::fail(error, kLibraryErrorDomain, LibraryErrorInternal, std::string("Program could not be fetched: ") + e.what());
        } catch (const std::bad_alloc&) {
            reportFailure(error, kLibraryErrorDomain, LibraryErrorInternal, "Program could not be fetched");
        }
    }
    return nullptr;
}

std::shared_ptr<Library> RuntimeCompiler::request(const std::string& source, const CompileOptions& options,
                                                  qx::Error* error) {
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
    faults::programStep(faults::ProgramStep::Request);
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
    // The program carries its key, which every load of it checks (loadStoredProgram).
    program += std::string("extern \"C\" [[gnu::visibility(\"default\")]] const char ") + kProgramKeySymbol +
               "[] = \"" + key + "\";\n";

    rememberKey(source, toolchain, key);
    // A program this process has loaded is shared, whichever cache folder it came from.
    std::vector<std::string> argv = {compiler};
    argv.insert(argv.end(), flags.begin(), flags.end());
    return shareOrFetch(key, [&](qx::Error* e) { return fetch(key, program, argv, e); }, error);
}

bool RuntimeCompiler::sweepDue(const std::string& directory) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto now = std::chrono::steady_clock::now();
    if (directory == m_sweptDirectory && now - m_lastSweep < kSweepInterval) return false;
    m_sweptDirectory = directory;
    m_lastSweep = now;
    return true;
}

// The program of `key` (whose text is `program`) from the cache folder, built
// and stored first when it is not there; called by one thread at a time for a
// key (shareOrFetch), outside every lock of the process.
LoadedProgram* RuntimeCompiler::fetch(const std::string& key, const std::string& program,
                                      const std::vector<std::string>& compilerCommand, qx::Error* error) {
    int folderFd = -1;
    std::string directory;
    if (!prepareDirectory(cacheDirectory(), &folderFd, &directory, error)) return nullptr;
    const FileDescriptor folder(folderFd);
    // A folder whose file system does not let programs run holds none that could
    // ever load: said so, before anything is built or removed, rather than as
    // the loader's failure to map a program, which reads as a shortage.
    unsigned long mountFlags = faults::programFolderMountFlags();
    if (struct statvfs mount; fstatvfs(folder.fd, &mount) == 0) mountFlags |= mount.f_flag;
    if (mountFlags & ST_NOEXEC) {
        qx::fail(error, qx::kPOSIXErrorDomain, EACCES,
                 "Program cache folder " + directory +
                     " is on a file system that does not allow running programs (mounted noexec)");
        return nullptr;
    }
    if (sweepDue(directory)) sweepDeadBuilds(folder.fd);
    const std::string objectName = key + ".so";
    LoadedProgram* loaded = nullptr;
    // The stored program; one found damaged is removed, to be built again.
    const auto stored = [&] {
        const StoredLoad load = loadStoredProgram(folder.fd, objectName, key, error);
        if (load.outcome == Stored::Damaged) {
            faults::countProgramRefused();
            if (unlinkat(folder.fd, objectName.c_str(), 0) != 0 && errno == EISDIR)
                unlinkat(folder.fd, objectName.c_str(), AT_REMOVEDIR);
        }
        loaded = load.program;
        return load.outcome;
    };
    if (const Stored s = stored(); s == Stored::Loaded || s == Stored::Unavailable) return loaded;

    // One build of a program at a time, across threads and processes: whoever
    // holds the program's lock builds it; the others wait, and load what it
    // stored. Processes that start together (a host's render services, a test
    // run) would otherwise each spend seconds building the same program. A lock
    // held longer than any build takes (its holder stopped, in a debugger or by
    // job control) holds nobody for good: after kDefaultBuildLockWait the waiter
    // builds a copy of its own, as it does when the lock cannot be made.
    // The pauses between looks start short and grow to kLongestBuildLockPause at
    // most: a program stored meanwhile is noticed within that of its arrival.
    BuildLock lock(folder.fd, key + ".lock");
    const WaitClock clock = waitClock();
    const auto deadline = clock.now() + buildLockWait();
    auto pause = std::chrono::milliseconds(2);
    while (true) {
        if (lock.file.fd < 0) {
            lock.file = FileDescriptor(
                openat(folder.fd, lock.name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
            if (lock.file.fd < 0) break;
        }
        if (flock(lock.file.fd, LOCK_EX | LOCK_NB) == 0) {
            if (namesFile(folder.fd, lock.name, lock.file.fd)) {
                lock.held = true;
                break;
            }
            lock.file = FileDescriptor();  // its last holder removed it: the name's lock now
            continue;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            lock.file = FileDescriptor();
            break;
        }
        if (const Stored s = stored(); s == Stored::Loaded || s == Stored::Unavailable) return loaded;
        const auto now = clock.now();
        if (now >= deadline) {
            lock.file = FileDescriptor();
            break;
        }
        clock.pause(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, kLongestBuildLockPause);
    }
    if (lock.held)
        if (const Stored s = stored(); s == Stored::Loaded || s == Stored::Unavailable) return loaded;

    faults::programStep(faults::ProgramStep::Build);
    sweepDeadBuilds(folder.fd);  // what killed builds of this program (and others) left
    const std::string stemName = key + std::string(kBuildTag) + randomSuffix();
    const std::string sourceName = stemName + ".cpp", outputName = stemName + ".so";
    const std::string sourcePath = directory + "/" + sourceName;
    FileDescriptor sourceLock(writeLockedSource(folder.fd, sourceName, program));
    if (sourceLock.fd < 0) {
        qx::fail(error, qx::kPOSIXErrorDomain, errno,
                 std::string("Program source could not be written to the cache folder: ") + std::strerror(errno));
        return nullptr;
    }
    // The build's files go when it is over, however it ends: the compiler's
    // object (stored or failed, it is no longer there; stopped midway, it is),
    // then the source last (see kBuildTag).
    struct BuildRemoval {
        int folder;
        const std::string& object;
        const std::string& source;
        ~BuildRemoval() {
            unlinkat(folder, object.c_str(), 0);
            unlinkat(folder, source.c_str(), 0);
        }
    } removeBuild{folder.fd, outputName, sourceName};
    std::vector<std::string> argv = compilerCommand;
    argv.insert(argv.end(), {"-o", directory + "/" + outputName, sourcePath});
    std::string diagnostics;
    const int status = runCompiler(argv[0], argv, sourceLock.fd, &diagnostics);
    if (status >= 0) {
        std::lock_guard<std::mutex> count(m_mutex);
        ++m_compilations;
    }
    if (status >= 0) faults::countProgramBuild();
    if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        replaceAll(diagnostics, sourcePath, "program_source");
        if (status < 0 && (shortage(-status) || -status == EAGAIN)) {
            // Short of descriptors, memory or processes: the program is fine, the
            // moment is not; reported as a load's shortage is.
            qx::fail(error, qx::kPOSIXErrorDomain, -status,
                     std::string("Compiler could not be started: ") + std::strerror(-status));
        } else if (status < 0) {
            qx::fail(error, kLibraryErrorDomain, LibraryErrorCompileFailure,
                     std::string("Compiler could not be started: ") + std::strerror(-status));
        } else {
            if (diagnostics.empty())
                diagnostics = WIFEXITED(status) ? "the compiler exited with status " + std::to_string(WEXITSTATUS(status))
                                                : "the compiler was ended by signal " + std::to_string(WTERMSIG(status));
            qx::fail(error, kLibraryErrorDomain, LibraryErrorCompileFailure, "Compilation failed: \n\n" + diagnostics);
        }
        return nullptr;
    }
    if (!storeProgram(folder.fd, outputName, objectName, key, error)) return nullptr;
    // Once per request: a program built just now that can never load here is
    // removed as a stored one is, and its failure reported.
    if (stored() == Stored::Missing)
        qx::fail(error, kLibraryErrorDomain, LibraryErrorInternal,
                 "Compiled program was removed from the cache folder before it could be loaded");
    return loaded;
}

}  // namespace mtl
