// SPDX-License-Identifier: Apache-2.0
// quilo-color-sample: the hang sampler telemetry runs on its own process.
//
//   quilo-color-sample PID SECONDS INTERVAL_MS -file OUTPUT
//
// Takes the stacks of every thread of PID once with eu-stack (elfutils), or with
// gdb in batch mode when eu-stack is missing, and writes them to OUTPUT (created
// new, 0600) in the sampler layout the telemetry digest reads:
//
//   Call graph:
//       1 Thread_<tid>   DispatchQueue_1: com.apple.main-thread  (serial)
//       + 1 <function>  (in <image file name>)  [0x<address>]
//       ...
//   Total number in stack (recursive counted multiple, when >=5):
//
// Frames are written outermost first, as a call graph reads; the main thread is
// the one whose identifier is the process's. SECONDS and INTERVAL_MS are accepted
// for the sampler's command line; one snapshot is taken. Exit status 0 when the
// file was written, 1 otherwise.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Frame {
    std::string function;
    std::string image;
    std::string address;
};

struct Thread {
    long tid = 0;
    std::vector<Frame> frames;  // innermost first, as the tools print them
};

// Runs a tool and returns its standard output (empty when it could not run).
std::string capture(std::vector<std::string> arguments) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t child = -1;
    const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    if (spawned == 0) {
        char buffer[65536];
        ssize_t n;
        while ((n = read(out[0], buffer, sizeof buffer)) > 0 && text.size() < (std::size_t{16} << 20)) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
        int status = 0;
        waitpid(child, &status, 0);
    }
    close(out[0]);
    return text;
}

std::string baseName(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// eu-stack -m: "TID n:" then "#k  0xADDR function - /path/image" (function may be
// missing).
std::vector<Thread> parseEuStack(const std::string& text) {
    std::vector<Thread> threads;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("TID ", 0) == 0) {
            threads.push_back(Thread{std::strtol(line.c_str() + 4, nullptr, 10), {}});
            continue;
        }
        if (threads.empty() || line.rfind("#", 0) != 0) continue;
        std::istringstream fields(line);
        std::string index, address;
        fields >> index >> address;
        std::string rest;
        std::getline(fields, rest);
        Frame frame{"???", "???", address};
        const auto dash = rest.rfind(" - ");
        std::string function = dash == std::string::npos ? rest : rest.substr(0, dash);
        if (dash != std::string::npos) frame.image = baseName(rest.substr(dash + 3));
        const auto first = function.find_first_not_of(' ');
        if (first != std::string::npos) frame.function = function.substr(first);
        threads.back().frames.push_back(frame);
    }
    return threads;
}

// gdb "thread apply all bt": "Thread N (Thread 0x... (LWP tid) ...):" then
// "#k  0xADDR in function (args) from /path/image" or "#k  function (args) at file:line".
std::vector<Thread> parseGdb(const std::string& text) {
    std::vector<Thread> threads;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("Thread ", 0) == 0) {
            const auto lwp = line.find("(LWP ");
            if (lwp == std::string::npos) continue;
            threads.push_back(Thread{std::strtol(line.c_str() + lwp + 5, nullptr, 10), {}});
            continue;
        }
        if (threads.empty() || line.rfind("#", 0) != 0) continue;
        std::istringstream fields(line);
        std::string index, word;
        fields >> index >> word;
        Frame frame{"???", "???", ""};
        if (word.rfind("0x", 0) == 0) {
            frame.address = word;
            fields >> word;  // "in"
            fields >> word;
        }
        frame.function = word;
        const auto from = line.rfind(" from ");
        if (from != std::string::npos) frame.image = baseName(line.substr(from + 6));
        threads.back().frames.push_back(frame);
    }
    return threads;
}

bool executable(const char* path) { return access(path, X_OK) == 0; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6 || std::strcmp(argv[4], "-file") != 0) {
        std::fprintf(stderr, "usage: quilo-color-sample PID SECONDS INTERVAL_MS -file OUTPUT\n");
        return 1;
    }
    char* end = nullptr;
    const long pid = std::strtol(argv[1], &end, 10);
    if (!end || *end != '\0' || pid <= 0) return 1;
    const std::string pidText = std::to_string(pid);

    std::vector<Thread> threads;
    if (executable("/usr/bin/eu-stack")) threads = parseEuStack(capture({"/usr/bin/eu-stack", "-m", "-p", pidText}));
    if (threads.empty() && executable("/usr/bin/gdb")) {
        threads = parseGdb(capture({"/usr/bin/gdb", "-nx", "-batch", "-p", pidText, "-ex", "thread apply all bt"}));
    }
    if (threads.empty()) return 1;

    std::string out = "Analysis of sampling " + pidText + " every 1 millisecond\nCall graph:\n";
    for (const Thread& thread : threads) {
        out += "    1 Thread_" + std::to_string(thread.tid);
        out += thread.tid == pid ? "   DispatchQueue_1: com.apple.main-thread  (serial)\n" : "\n";
        std::string indent = "    + ";
        for (auto frame = thread.frames.rbegin(); frame != thread.frames.rend(); ++frame) {
            out += indent + "1 " + frame->function + "  (in " + frame->image + ")";
            if (!frame->address.empty()) out += "  [" + frame->address + "]";
            out += "\n";
            indent += "  ";
        }
    }
    out += "\nTotal number in stack (recursive counted multiple, when >=5):\n";

    const int fd = open(argv[5], O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return 1;
    std::size_t written = 0;
    while (written < out.size()) {
        const ssize_t n = write(fd, out.data() + written, out.size() - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    close(fd);
    return written == out.size() ? 0 : 1;
}
