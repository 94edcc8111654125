// SPDX-License-Identifier: Apache-2.0
#include "companion/QXCommand.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

// Starts external programs, either waiting for them with captured output and a deadline or leaving
// them to run by themselves. Both ways go through one spawn helper, where the descriptor passed in
// decides whether the output goes to a pipe or to /dev/null. The waiting way alternates between
// draining the pipe and polling for the child's exit, and on a time-out stops the child's whole
// process group.
extern char** environ;

namespace qx::companion {

namespace {

using Clock = std::chrono::steady_clock;

struct Spawned {
    pid_t pid = -1;
    int error = 0;
};

// On failure pid is -1 and error holds the code that posix_spawn returns directly; errno is not
// consulted.
Spawned spawn(const std::string& tool, const std::vector<std::string>& arguments, int outputFD) {
    std::vector<std::string> argvStrings;
    argvStrings.push_back(tool);
    argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers refer into argvStrings, so they are taken only once it is full; a later
    // push_back could move the strings.
    for (auto& a : argvStrings) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (outputFD >= 0) {
        // dup2 copies do not inherit close-on-exec, so the child keeps these two while the
        // original pipe ends close at exec.
        posix_spawn_file_actions_adddup2(&actions, outputFD, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, outputFD, STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A session of its own: the whole group is stopped on a time-out, and a program
    // opened for the user outlives nothing of ours it should not.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    sigset_t none, all;
    // An empty mask and default handlers keep signals this process blocks or ignores, SIGTERM
    // included, from being blocked or ignored in the child.
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    Spawned result;
    result.error = posix_spawn(&result.pid, tool.c_str(), &actions, &attributes, argv.data(), environ);
    if (result.error != 0) result.pid = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return result;
}

// With a cap of 10 and 8 bytes held, a chunk of 5 adds 2. The size test also keeps the subtraction
// from wrapping.
void append(std::string& output, const char* data, std::size_t length, std::size_t cap) {
    if (output.size() < cap) output.append(data, std::min(length, cap - output.size()));
}

}  // namespace

CommandResult runCommand(const std::string& tool, const std::vector<std::string>& arguments, double limit,
                         std::size_t maximumOutput) {
    CommandResult result;
    int pipeFDs[2];
    if (pipe2(pipeFDs, O_CLOEXEC) != 0) {
        result.error = std::strerror(errno);
        return result;
    }
    const Spawned child = spawn(tool, arguments, pipeFDs[1]);
    // While this copy of the write end stayed open, read would never report end of file.
    close(pipeFDs[1]);
    if (child.pid < 0) {
        close(pipeFDs[0]);
        result.error = std::strerror(child.error);
        return result;
    }

    // The steady clock keeps changes of the system time from stretching or shortening the limit.
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit));
    int status = 0;
    bool exited = false;
    bool pipeOpen = true;
    char buffer[65536];
    // Drain the pipe while waiting: the tool may write more than the pipe holds.
    while (!exited) {
        const auto now = Clock::now();
        if (now >= deadline) break;
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        // Waits 1 to 50 ms: 2000 ms left gives 50, 20 gives 20, and a remainder truncated to 0
        // gives 1. The cap bounds how late the exit of a silent tool is noticed.
        const int wait = static_cast<int>(std::min<long long>(50, std::max<long long>(1, remaining)));
        if (pipeOpen) {
            pollfd entry{pipeFDs[0], POLLIN, 0};
            if (poll(&entry, 1, wait) > 0) {
                const ssize_t n = read(pipeFDs[0], buffer, sizeof buffer);
                if (n > 0) append(result.output, buffer, static_cast<std::size_t>(n), maximumOutput);
                else if (n == 0 || (errno != EINTR && errno != EAGAIN)) pipeOpen = false;
            }
        } else {
            // A closed pipe would make poll return at once, so sleeping keeps the loop from
            // spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        }
        if (waitpid(child.pid, &status, WNOHANG) == child.pid) exited = true;
    }

    if (!exited) {
        // A negative pid addresses the process group, which the child leads because it began its
        // own session.
        kill(-child.pid, SIGTERM);
        kill(child.pid, SIGTERM);
        const auto grace = Clock::now() + std::chrono::milliseconds(200);
        while (Clock::now() < grace && waitpid(child.pid, &status, WNOHANG) != child.pid) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Sent even when the tool has already ended, to reach descendants that ignored SIGTERM.
        kill(-child.pid, SIGKILL);
        kill(child.pid, SIGKILL);
        waitpid(child.pid, &status, 0);
        close(pipeFDs[0]);
        // Output gathered before the limit stays in the result; exitStatus remains -1.
        result.status = CommandResult::Status::TimedOut;
        return result;
    }

    // What is left in the pipe. Something the tool started may still hold the write
    // end: read only what is there now, never wait for it.
    if (pipeOpen) {
        const int flags = fcntl(pipeFDs[0], F_GETFL);
        fcntl(pipeFDs[0], F_SETFL, flags | O_NONBLOCK);
        for (;;) {
            const ssize_t n = read(pipeFDs[0], buffer, sizeof buffer);
            if (n > 0) append(result.output, buffer, static_cast<std::size_t>(n), maximumOutput);
            else if (n < 0 && errno == EINTR) continue;
            else break;
        }
    }
    close(pipeFDs[0]);
    if (WIFEXITED(status)) {
        result.status = CommandResult::Status::Exited;
        result.exitStatus = WEXITSTATUS(status);
    } else {
        result.status = CommandResult::Status::Signalled;
    }
    return result;
}

bool launchDetached(const std::string& tool, const std::vector<std::string>& arguments, std::string* error) {
    const Spawned child = spawn(tool, arguments, -1);
    if (child.pid < 0) {
        if (error) *error = std::strerror(child.error);
        return false;
    }
    // Without this wait the ended child would stay a zombie for as long as this process runs.
    std::thread([pid = child.pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }).detach();
    return true;
}

}  // namespace qx::companion
