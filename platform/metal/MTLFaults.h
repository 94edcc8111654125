// SPDX-License-Identifier: Apache-2.0
// Fault injection and counters of the software GPU, for tests of failure paths
// and of "does not dispatch" rules. Process-wide; tests reset them in SetUp.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <sys/types.h>

namespace mtl {

struct Counters {
    std::map<std::string, std::uint64_t> dispatches;  // kernel name -> dispatches run
    std::uint64_t draws = 0;                          // draw calls run
    std::uint64_t commandBuffers = 0;                 // command buffers created
    std::uint64_t allocations = 0;                    // textures and buffers created
    std::uint64_t hostCommands = 0;                   // host commands run (filters included)
    std::uint64_t programBuilds = 0;                  // generated programs compiled (none from the cache)
    std::uint64_t programLoads = 0;                   // compiled programs the system loader mapped
    std::uint64_t programsRefused = 0;                // cached programs refused (damaged, another's, an older build's)
    std::uint64_t dispatchesOf(const std::string& name) const {
        const auto it = dispatches.find(name);
        return it == dispatches.end() ? 0 : it->second;
    }
};

namespace faults {

// The Nth texture or buffer allocation from now (1 = the next) returns null.
void failAllocation(std::uint64_t nth);
// Building a compute or render pipeline from a function of this name fails.
void failPipeline(const std::string& functionName);
// The Nth command buffer committed from now completes with status Error and
// this MTLCommandBufferErrorDomain code.
void failCommandBuffer(std::uint64_t nth, std::int64_t code = 1);
// Clears every armed fault (program load faults and folder mount flags included).
void reset();

Counters counters();
void resetCounters();

// Hooks for the objects of this layer.
bool consumeAllocationFault();
bool pipelineFails(const std::string& functionName);
std::optional<std::int64_t> consumeCommandBufferFault();
void countDispatch(const std::string& functionName);
void countDraw();
void countCommandBuffer();
void countAllocation();
void countHostCommand();
void countProgramBuild();
void countProgramLoad();
void countProgramRefused();

// Points on the way of a generated program, where a test may hold the requesting
// thread (to stand for a long build) or stop or kill the process: Request as a
// program is asked for, before anything is looked up; Build while the program's
// build lock is held (or its wait ran out), before the source is written;
// Compile while the compiler runs.
enum class ProgramStep { Request, Build, Compile };
// Runs `hook` at every step from now on; an empty function removes it.
void setProgramStepHook(std::function<void(ProgramStep)> hook);
void programStep(ProgramStep step);

// The next load of a stored program fails at `call`: opening or reading the file
// fails with errno `code`, or the system loader refuses it with `loaderMessage`
// (as dlerror words it). A test of how each failure is judged: a shortage that
// leaves the program, or damage that removes it.
enum class ProgramLoadCall { Open, Read, Load };
struct ProgramLoadFault {
    ProgramLoadCall call = ProgramLoadCall::Open;
    int code = 0;
    std::string loaderMessage;
};
void failProgramLoad(ProgramLoadFault fault);
// The armed fault of `call`, consumed; nothing when none is armed for it.
std::optional<ProgramLoadFault> consumeProgramLoadFault(ProgramLoadCall call);

// The cache folder's file system is taken as mounted with these flags as well
// (statvfs's ST_ flags, such as ST_NOEXEC) until reset: a test of how a folder
// where programs cannot run is answered, without a mount of its own.
void addProgramFolderMountFlags(unsigned long flags);
unsigned long programFolderMountFlags();

// The system calls that store a built program, in one place so that a test can
// record what reaches the disk and in which order. Set them only while no
// program is being built.
struct ProgramStoreCalls {
    ssize_t (*pwrite)(int fd, const void* bytes, std::size_t count, off_t at);
    int (*fsync)(int fd);
    int (*renameat)(int fromFolder, const char* from, int toFolder, const char* to);
};
ProgramStoreCalls programStoreCalls();
void setProgramStoreCalls(const ProgramStoreCalls& calls);
// Back to the system's own.
void resetProgramStoreCalls();

}  // namespace faults
}  // namespace mtl
