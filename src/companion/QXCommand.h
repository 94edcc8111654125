// SPDX-License-Identifier: Apache-2.0
// Running a helper tool with a time limit: the registry tool, the package
// signature checker.
//
// The tool starts with posix_spawn in a session of its own (so that a tool that
// hangs is stopped with everything it started), its standard input on /dev/null and
// its standard output and error into one pipe. The pipe is drained while the tool
// runs: a tool that writes more than a pipe holds is not blocked into a false
// time-out. A tool still running at the limit is sent SIGTERM, then SIGKILL, and
// reaped before the call returns.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qx::companion {

struct CommandResult {
    enum class Status { Exited, FailedToStart, TimedOut, Signalled };
    Status status = Status::FailedToStart;
    int exitStatus = -1;  // when Exited
    std::string output;   // standard output and error together (at most the cap)
    std::string error;    // why it did not start (strerror), else empty
};

// `tool` is an absolute path (no search of PATH); `arguments` follow it as argv[1..].
// Output beyond `maximumOutput` bytes is read and dropped.
CommandResult runCommand(const std::string& tool, const std::vector<std::string>& arguments, double limit,
                         std::size_t maximumOutput = std::size_t{16} << 20);

// Starts a program detached from this process (a new session, standard streams on
// /dev/null) and does not wait for it; the child is reaped by a thread of its own.
// False with errno's text in `error` when it could not start.
bool launchDetached(const std::string& tool, const std::vector<std::string>& arguments, std::string* error);

}  // namespace qx::companion
