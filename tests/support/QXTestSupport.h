// SPDX-License-Identifier: Apache-2.0
// Helpers shared by every test folder: private temporary folders (the tests run in
// parallel processes), the output of outside commands such as Python oracles, and
// the small float, file and exception helpers many test files would otherwise each
// define (they share a unit with each other in unity builds).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace qxtest {

// A fresh folder of its own under the temporary folder ($TMPDIR, else /tmp), made
// owner-only and removed with its contents when the object goes, also when the test
// fails or throws, and also when the test made folders in it read-only. The one
// helper for temporary files in every test folder. Every file a test writes goes below one of these: fixed names in
// the shared temporary folder collide between parallel runs and stay behind.
class TemporaryFolder {
public:
    explicit TemporaryFolder(const char* prefix = "qx-test") {
        std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + "-XXXXXX";
        if (mkdtemp(pattern.data())) m_path = pattern;
    }
    ~TemporaryFolder() {
        if (m_path.empty()) return;
        std::error_code ignored;
        // A test may leave a folder read-only or closed: each is opened to us again
        // before its contents can go.
        chmod(m_path.c_str(), 0700);
        for (auto it = std::filesystem::recursive_directory_iterator(m_path, ignored);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
            if (it->is_directory(ignored) && !it->is_symlink(ignored)) chmod(it->path().c_str(), 0700);
        }
        std::filesystem::remove_all(m_path, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    // Empty when the folder could not be made.
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }
    std::string operator/(const std::string& name) const { return file(name); }

private:
    std::string m_path;
};

// The special floats the tests feed to every stage.
inline constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
inline constexpr float kInf = std::numeric_limits<float>::infinity();

// A float's bit pattern and back, for tests that hold results to the bit.
inline std::uint32_t bitsOf(float f) { return std::bit_cast<std::uint32_t>(f); }
inline float fromBits(std::uint32_t b) { return std::bit_cast<float>(b); }

// A float in C's hexadecimal notation ("%a"): exact, for messages about bits.
inline std::string hexFloat(float v) {
    char text[64];
    std::snprintf(text, sizeof text, "%a", double(v));
    return text;
}

// The bytes of a file (none when it cannot be read).
inline std::vector<unsigned char> readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(file), {});
}

// What the exception of type E that `f` throws says, else "<no exception>".
template <class E, class F>
std::string messageOf(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "<no exception>";
}

// The Python interpreter CTest names, else python3.
inline std::string python() {
    const char* configured = std::getenv("QX_TEST_PYTHON");
    return configured && *configured ? configured : "python3";
}

// What a shell command prints on standard output.
inline std::string runCommand(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return output;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    pclose(pipe);
    return output;
}

// How a child process ended (waitpid's status; -1 when none could be started)
// and what it said.
struct ChildOutcome {
    int status = -1;
    std::string text;
};

// Runs `body` in a child process, which ends when it returns, and collects what
// it returned through a pipe: for tests that change what belongs to a whole
// process (its limits, its allocator) without touching the test's own.
inline ChildOutcome runInChildProcess(const std::function<std::string()>& body) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        const std::string text = body();
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = write(ends[1], text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += std::size_t(n);
        }
        _exit(0);
    }
    close(ends[1]);
    ChildOutcome outcome;
    char chunk[4096];
    for (ssize_t n; child > 0 && (n = read(ends[0], chunk, sizeof chunk)) > 0;) outcome.text.append(chunk, std::size_t(n));
    close(ends[0]);
    if (child > 0 && waitpid(child, &outcome.status, 0) != child) outcome.status = -1;
    return outcome;
}

// Whether the thread `tid` of this process has stayed asleep (blocked in a wait)
// over `looks` looks 10 ms apart, as /proc tells: how a test knows that another
// thread has reached a wait that it cannot see, such as a condition variable
// inside the code under test. A thread only passing through a brief lock is not
// seen asleep every time.
inline bool threadStaysAsleep(pid_t tid, int looks = 5) {
    for (int look = 0; look < looks; ++look) {
        if (look) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
        const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const std::size_t name = text.rfind(')');  // the state follows the name, which may hold anything
        if (name == std::string::npos || name + 2 >= text.size() || text[name + 2] != 'S') return false;
    }
    return true;
}

}  // namespace qxtest
