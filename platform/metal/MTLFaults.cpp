// SPDX-License-Identifier: Apache-2.0
// Fault injection and counters (see MTLFaults.h).
#include "metal/MTLFaults.h"

#include <unistd.h>
#include <stdio.h>

#include <mutex>
#include <set>
#include <utility>

namespace mtl::faults {

namespace {
// Keeps one process-wide state, behind a single mutex, that lets tests arm failures and read back
// what the software GPU did. Tests arm a countdown, a name, a load fault or mount flags; the GPU
// layer then asks the matching consume or query function at the point of failure. Countdowns and
// load faults are used up when they fire, while pipeline names and mount flags persist until
// reset(). Counters, the step hook and the store calls live in the same state but have their own
// resets or setters.
ProgramStoreCalls systemStoreCalls() { return {::pwrite, ::fsync, ::renameat}; }

struct State {
    std::mutex mutex;
    // Zero means disarmed, so a countdown that reaches zero fires once and then stays quiet.
    std::uint64_t allocationCountdown = 0;
    std::set<std::string> failingPipelines;
    std::uint64_t commandBufferCountdown = 0;
    std::int64_t commandBufferCode = 1;
    Counters counters;
    std::function<void(ProgramStep)> programStepHook;
    ProgramStoreCalls storeCalls = systemStoreCalls();
    std::optional<ProgramLoadFault> programLoadFault;
    unsigned long programFolderMountFlags = 0;
};
State& state() {
    // Never deleted, so the mutex and containers outlive static destruction.
    static State* s = new State;  // used from static destructors of textures too
    return *s;
}
}  // namespace

void failAllocation(std::uint64_t nth) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().allocationCountdown = nth;
}
void failPipeline(const std::string& functionName) {
    std::lock_guard<std::mutex> lock(state().mutex);
    // Names accumulate, and adding one twice has no further effect.
    state().failingPipelines.insert(functionName);
}
void failCommandBuffer(std::uint64_t nth, std::int64_t code) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().commandBufferCountdown = nth;
    state().commandBufferCode = code;
}
// Leaves the counters, step hook and store calls as they are. The command buffer code also stays,
// but it is read only after failCommandBuffer has set it anew.
void reset() {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().allocationCountdown = 0;
    state().failingPipelines.clear();
    state().commandBufferCountdown = 0;
    state().programLoadFault.reset();
    state().programFolderMountFlags = 0;
}
Counters counters() {
    std::lock_guard<std::mutex> lock(state().mutex);
    // Returns a copy, dispatch map included, so the caller can read it without the lock.
    return state().counters;
}
void resetCounters() {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().counters = Counters{};
}
bool consumeAllocationFault() {
    std::lock_guard<std::mutex> lock(state().mutex);
    if (state().allocationCountdown == 0) return false;
    // Armed with 3, successive calls return false, false, true; the count is then 0 and later
    // calls stop at the check above.
    return --state().allocationCountdown == 0;
}
bool pipelineFails(const std::string& functionName) {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().failingPipelines.count(functionName) != 0;
}
std::optional<std::int64_t> consumeCommandBufferFault() {
    std::lock_guard<std::mutex> lock(state().mutex);
    if (state().commandBufferCountdown == 0) return std::nullopt;
    if (--state().commandBufferCountdown != 0) return std::nullopt;
    return state().commandBufferCode;
}
void countDispatch(const std::string& functionName) {
    std::lock_guard<std::mutex> lock(state().mutex);
    // A name's first dispatch creates its entry at zero before the increment.
    ++state().counters.dispatches[functionName];
}
void countDraw() {
    std::lock_guard<std::mutex> lock(state().mutex);
    ++state().counters.draws;
}
void countCommandBuffer() {
    std::lock_guard<std::mutex> lock(state().mutex);
    ++state().counters.commandBuffers;
}
void countAllocation() {
    std::lock_guard<std::mutex> lock(state().mutex);
    ++state().counters.allocations;
}
void countHostCommand() {
    std::lock_guard<std::mutex> lock(state().mutex);
    ++state().counters.hostCommands;
}

void countProgramBuild() {
    std::lock_guard<std::mutex> lock(state().mutex);
    ++state().counters.programBuilds;
}
void countProgramLoad() {
    std::lock_guard<std::mutex> lock(state().mutex);
    ++state().counters.programLoads;
}
void countProgramRefused() {
    std::lock_guard<std::mutex> lock(state().mutex);
    ++state().counters.programsRefused;
}

void setProgramStepHook(std::function<void(ProgramStep)> hook) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().programStepHook = std::move(hook);
}
// The hook is copied under the lock but run after its release. It may block for long or call back
// into these functions, which would deadlock on the non-recursive mutex if it were still held.
void programStep(ProgramStep step) {
    std::function<void(ProgramStep)> hook;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        hook = state().programStepHook;
    }
    if (hook) hook(step);
}

void failProgramLoad(ProgramLoadFault fault) {
    std::lock_guard<std::mutex> lock(state().mutex);
    // Only one load fault is held; arming another replaces it.
    state().programLoadFault = std::move(fault);
}
std::optional<ProgramLoadFault> consumeProgramLoadFault(ProgramLoadCall call) {
    std::lock_guard<std::mutex> lock(state().mutex);
    // A fault armed for a different call stays armed: one set for Read survives the Open query
    // before it.
    if (!state().programLoadFault || state().programLoadFault->call != call) return std::nullopt;
    return std::exchange(state().programLoadFault, std::nullopt);
}

void addProgramFolderMountFlags(unsigned long flags) {
    std::lock_guard<std::mutex> lock(state().mutex);
    // Flags are combined with earlier ones, so repeated calls add up.
    state().programFolderMountFlags |= flags;
}
unsigned long programFolderMountFlags() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().programFolderMountFlags;
}

ProgramStoreCalls programStoreCalls() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().storeCalls;
}
void setProgramStoreCalls(const ProgramStoreCalls& calls) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().storeCalls = calls;
}
// Takes no lock itself, because setProgramStoreCalls locks the same mutex.
void resetProgramStoreCalls() { setProgramStoreCalls(systemStoreCalls()); }

}  // namespace mtl::faults
