// SPDX-License-Identifier: Apache-2.0
// The run-time compiler for generated program text (the colour-management and
// frame programs): the exact text is compiled by the system C++ compiler against
// the kernel header into a shared object, cached under the SHA-256 of the text,
// the flags and the header, and loaded. A compile failure is a library error
// (MTLLibraryErrorDomain, CompileFailure) whose text holds the diagnostics, with
// the file named "program_source" as Metal names it.
//
// Safety: the generator's text is the only input. It is written to a file in a
// private cache folder (mode 0700, below folders that only root or we can
// change) and compiled with posix_spawn and a fixed argument vector; no shell
// runs. A compiled object is stored with a trailer (its key and a SHA-256 of
// its bytes), written to a temporary name, flushed and renamed; it is loaded
// only after its open file was checked to be ours and writable by nobody else
// and its bytes, read through that descriptor, matched the trailer. A program
// that fails a check is removed and built again; the loader never sees it.
// Function names found in the text (kernel, vertex and fragment functions) are
// identifiers by construction; the compiler appends an export table naming them
// after the text.
//
// A program is loaded once per process and shared, counted, by every library
// of it (every device, pipeline and converter): the loader knows a loaded object
// by the descriptor name it was loaded under, so that descriptor stays open
// exactly as long as the object is loaded. A program is fetched (loaded from the
// cache folder, or built first) by one thread at a time, which the others asking
// for it wait for, and outside every lock of the process: a request for a loaded
// program never waits for another program's build. A stored program is removed
// only when reading it found it damaged, or an object that this process can
// never load (another machine's, or with a segment beyond its file, the address
// space or the size of any program), which is built again once per request; a
// load stopped by a shortage of descriptors, memory or address space (a failed
// open, read, allocation or mapping) is reported as that, in the POSIX domain,
// and so is a build whose compiler could not be started for one. A cache folder
// on a file system where programs cannot run (mounted noexec) is reported as
// that (EACCES, naming the folder) before anything is built or removed. A
// request never throws: a failed allocation anywhere on its way is a returned
// shortage (ENOMEM). A fetch ended any other way (its thread cancelled, an
// exception of any kind) is finished as a failure, so that a later request
// fetches the program again; a compiler it started is ended with every process
// of its group and reaped before the fetch is left, and the build's files are
// removed after it. What killed builds leave behind is removed by later builds
// (see sweepDeadBuilds).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/QXError.h"
#include "metal/MTLDevice.h"

namespace mtl {

class Library;
struct LoadedProgram;

class RuntimeCompiler {
public:
    static RuntimeCompiler& shared();

    // $XDG_CACHE_HOME (or ~/.cache) + "/com.quilo.color/metal-programs"; empty
    // when neither variable holds an absolute path (compiling then fails).
    static std::string defaultCacheDirectory();

    explicit RuntimeCompiler(std::string cacheDirectory);

    // Tests point the cache at a temporary folder.
    void setCacheDirectory(std::string directory);
    std::string cacheDirectory() const;

    std::shared_ptr<Library> compile(const std::string& source, const CompileOptions& options, qx::Error* error);

    // Names of the kernel, vertex and fragment functions the text declares.
    static std::vector<std::string> exportedFunctionNames(const std::string& source);

    // Compiles run so far by this compiler that did not come from the cache
    // (tests check reuse; the process-wide count is in mtl::faults::counters()).
    std::uint64_t compilations() const;

    // How long a build waits for another process that builds the same program
    // before it builds a copy of its own: longer than a build takes on a busy
    // machine. Tests shorten it.
    static constexpr std::chrono::milliseconds kDefaultBuildLockWait{180000};
    void setBuildLockWait(std::chrono::milliseconds wait);
    std::chrono::milliseconds buildLockWait() const;
    // The clock of that wait: the time now, and a pause of the given length
    // between looks at the lock and the stored program. Tests put in a simulated
    // one, so that minutes of waiting take none; an empty member is the steady
    // clock's (or a real sleep).
    struct WaitClock {
        std::function<std::chrono::steady_clock::time_point()> now;
        std::function<void(std::chrono::steady_clock::duration)> pause;
    };
    void setWaitClock(WaitClock clock);

private:
    // How often a folder in use is searched for what dead builds left.
    static constexpr std::chrono::seconds kSweepInterval{60};
    // The longest pause between two looks of a build-lock wait.
    static constexpr std::chrono::milliseconds kLongestBuildLockPause{100};

    std::shared_ptr<Library> request(const std::string& source, const CompileOptions& options, qx::Error* error);
    WaitClock waitClock() const;

    bool prepareDirectory(const std::string& directory, int* folder, std::string* resolved, qx::Error* error) const;
    LoadedProgram* fetch(const std::string& key, const std::string& program, const std::vector<std::string>& compilerCommand,
                         qx::Error* error);
    bool sweepDue(const std::string& directory);

    mutable std::mutex m_mutex;
    std::string m_cacheDirectory;
    std::uint64_t m_compilations = 0;
    std::chrono::milliseconds m_buildLockWait = kDefaultBuildLockWait;
    WaitClock m_waitClock;
    std::string m_sweptDirectory;
    std::chrono::steady_clock::time_point m_lastSweep;
};

}  // namespace mtl
