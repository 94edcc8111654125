// SPDX-License-Identifier: Apache-2.0
// A request for a generated program under failing allocations: each allocation
// of one request made to fail in turn, as strict overcommit or an address-space
// limit makes malloc fail in a host. This program counts allocations with a
// malloc of its own (in front of the C library's), so it is a test program of
// its own: the count would otherwise run under every suite linked with it.
#include "metal/MTLRuntimeCompiler.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "MTLTestSupport.h"
#include "metal/MTLFaults.h"
#include "QXTestSupport.h"

// The sanitizers own malloc: a malloc of this program's would take their place
// and hide every allocation from them. Under them the test is skipped.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QX_FAILING_MALLOC 0
#else
#define QX_FAILING_MALLOC 1
#endif

#if QX_FAILING_MALLOC
extern "C" {
void* __libc_malloc(std::size_t size) noexcept;
void* __libc_calloc(std::size_t count, std::size_t size) noexcept;
void* __libc_realloc(void* block, std::size_t size) noexcept;
}

namespace {

// Allocations until the one that fails (0: none fails), and whether it came.
// Set only in a child process of one thread.
std::uint64_t allocationsToFailure = 0;
bool allocationFailed = false;

bool allocationFails() noexcept {
    if (allocationsToFailure == 0 || --allocationsToFailure != 0) return false;
    allocationFailed = true;
    errno = ENOMEM;
    return true;
}

}  // namespace

extern "C" {
// The C library, the loader, OpenSSL and operator new all allocate through these.
void* malloc(std::size_t size) noexcept { return allocationFails() ? nullptr : __libc_malloc(size); }
void* calloc(std::size_t count, std::size_t size) noexcept {
    return allocationFails() ? nullptr : __libc_calloc(count, size);
}
void* realloc(void* block, std::size_t size) noexcept { return allocationFails() ? nullptr : __libc_realloc(block, size); }
}
#endif

namespace mtl_runtime_compiler_allocations_test {

using namespace mtl;

namespace {

#if QX_FAILING_MALLOC
// Asks for `source` with the 1st, 2nd, ... allocation of the request failing,
// until a request makes fewer allocations than that: each request either gets
// the program or fails with ENOMEM in the POSIX domain, returned; the next
// request, with memory again, gets the program. `folderOf(n)` is the cache
// folder of the nth request. Problems go to `report`; returns the allocations
// of a request.
template <class FolderOf>
std::uint64_t failEachAllocation(const std::string& source, FolderOf folderOf, std::string* report) {
    for (std::uint64_t n = 1; n < 100000; ++n) {
        const std::string folder = folderOf(n);
        RuntimeCompiler compiler(folder);
        qx::Error error;
        allocationFailed = false;
        allocationsToFailure = n;
        std::shared_ptr<Library> library = compiler.compile(source, CompileOptions{}, &error);
        allocationsToFailure = 0;
        const bool failed = allocationFailed;
        if (!library && (error.domain != qx::kPOSIXErrorDomain || error.code != ENOMEM))
            *report += "allocation " + std::to_string(n) + " failed: " + error.domain + " " + std::to_string(error.code) +
                       " " + error.localizedDescription + "\n";
        library.reset();
        qx::Error again;
        if (!compiler.compile(source, CompileOptions{}, &again))
            *report += "after allocation " + std::to_string(n) + " failed, the next request failed: " +
                       again.localizedDescription + "\n";
        if (!failed) return n - 1;
    }
    return 0;
}
#endif

// Every allocation of a request for a program, failing in turn, for a stored
// program and for a new one: the request returns the program or a shortage of
// memory (ENOMEM in the POSIX domain); it never throws, aborts or hangs, removes
// no stored program, and the next request gets the program (stored programs
// without a build). Run in a child process with a time limit.
TEST(MTLRuntimeCompilerAllocations, AFailedAllocationIsAShortageAndRemovesNothing) {
#if !QX_FAILING_MALLOC
    GTEST_SKIP() << "a malloc of the test's own cannot stand in front of a sanitizer's";
#else
    qxtest::TemporaryFolder scratch{"qx-metal-allocations"};
    ASSERT_FALSE(scratch.path().empty());
    // A build costs a copy: every allocation of a request for a new program is
    // made to fail in turn, and each request builds.
    const std::string tools = qxtest::installCopyingCompiler(scratch.path());
    ASSERT_FALSE(tools.empty());
    const std::string source = "#include <metal_stdlib>\nusing namespace metal;\n"
                               "kernel void qxUnderFailingAllocations(texture2d<float, access::write> dst [[texture(0)]],"
                               " uint2 gid [[thread_position_in_grid]]) { dst.write(float4(0.5f), gid); }\n";
    const qxtest::ChildOutcome child = qxtest::runInChildProcess([&] {
        alarm(120);  // a hang ends the child with SIGALRM
        std::string report;
        setenv("PATH", (tools + ":" + std::getenv("PATH")).c_str(), 1);
        const std::string stored = scratch.path() + "/stored";
        qx::Error error;
        if (!RuntimeCompiler(stored).compile(source, CompileOptions{}, &error))
            report += "the program was not built: " + error.localizedDescription + "\n";
        struct stat before {};
        std::string program;
        for (const auto& entry : std::filesystem::directory_iterator(stored))
            if (entry.path().extension() == ".so") program = entry.path();
        stat(program.c_str(), &before);
        faults::resetCounters();
        const std::uint64_t storedAllocations =
            failEachAllocation(source, [&](std::uint64_t) { return stored; }, &report);
        const Counters counters = faults::counters();
        if (counters.programsRefused || counters.programBuilds)
            report += "the stored program was refused " + std::to_string(counters.programsRefused) + " times and built " +
                      std::to_string(counters.programBuilds) + " times\n";
        struct stat after {};
        if (stat(program.c_str(), &after) != 0 || after.st_ino != before.st_ino) report += "the stored program is gone\n";
        const std::uint64_t newAllocations = failEachAllocation(
            source, [&](std::uint64_t n) { return scratch.path() + "/new/" + std::to_string(n); }, &report);
        if (faults::counters().programsRefused) report += "a new program was refused\n";
        return report + "done " + std::to_string(storedAllocations) + " " + std::to_string(newAllocations) + "\n";
    });
    ASSERT_TRUE(WIFEXITED(child.status)) << "the child ended with signal "
                                         << (WIFSIGNALED(child.status) ? WTERMSIG(child.status) : 0)
                                         << " (SIGALRM: it hung; SIGABRT: it aborted)";
    const std::string& report = child.text;
    const std::size_t done = report.rfind("done ");
    ASSERT_NE(done, std::string::npos) << report;
    EXPECT_EQ(report.substr(0, done), "");
    std::uint64_t storedAllocations = 0, newAllocations = 0;
    std::sscanf(report.c_str() + done, "done %lu %lu", &storedAllocations, &newAllocations);
    // Each request allocates, so each kind of request was tried many times.
    EXPECT_GT(storedAllocations, 20u);
    EXPECT_GT(newAllocations, storedAllocations);
#endif
}

}  // namespace

}  // namespace mtl_runtime_compiler_allocations_test
