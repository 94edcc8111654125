// SPDX-License-Identifier: Apache-2.0
// Helpers of the telemetry tests: a product-role recorder in a private folder on a
// manual clock, the loopback release server, and child processes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../support/QXTestSupport.h"
#include "foundation/NSDispatch.h"
#include "foundation/NSJSON.h"
#include "foundation/NSUserDefaults.h"
#include "telemetry/QXBetaDiagnostics.h"
#include "telemetry/QXBetaTransport.h"

extern char** environ;

namespace qxtest {

inline double realUnixTime() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A child process with a pipe to its standard input and one from its standard output.
class Child {
public:
    explicit Child(std::vector<std::string> arguments) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<char*> argv;
        for (auto& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        m_input = in[1];
        m_output = fdopen(out[0], "r");
    }
    ~Child() {
        closeInput();
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            wait();
        }
        if (m_output) fclose(m_output);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return m_pid; }
    // The next line of its output without the line end; empty at its end.
    std::string readLine() {
        if (!m_output) return {};
        char buffer[4096];
        if (!std::fgets(buffer, sizeof buffer, m_output)) return {};
        std::string line(buffer);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        return line;
    }
    void closeInput() {
        if (m_input >= 0) close(m_input);
        m_input = -1;
    }
    // Waits for the end; the exit status, or 128 + signal.
    int wait() {
        if (m_pid <= 0) return -1;
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    void killNow() {
        if (m_pid > 0) kill(m_pid, SIGKILL);
    }

private:
    pid_t m_pid = -1;
    int m_input = -1;
    FILE* m_output = nullptr;
};

// The loopback release server (release_server.py) with its throw-away CA.
class ReleaseServer {
public:
    ReleaseServer() : m_folder("qx-release-server") {
        m_process = std::make_unique<Child>(
            std::vector<std::string>{python(), QX_TELEMETRY_SOURCE_DIR "/release_server.py", m_folder.path()});
        const std::string line = m_process->readLine();
        if (line.rfind("port ", 0) == 0) m_port = std::stoi(line.substr(5));
    }
    ~ReleaseServer() {
        m_process->closeInput();
        m_process->wait();
    }
    bool isRunning() const { return m_port > 0; }
    // A file in the server's folder (the answers it serves).
    std::string file(const std::string& name) const { return m_folder.file(name); }
    qx::beta::UploadRoute route() const {
        return {std::string(kQXBetaServerHost) + ":443:127.0.0.1:" + std::to_string(m_port), m_folder.file("ca.pem")};
    }
    // The answers of the coming requests (see release_server.py).
    void setScenario(const std::vector<std::string>& steps) {
        ns::Array list;
        for (const auto& s : steps) list.push_back(ns::Value(s));
        std::ofstream(m_folder.file("scenario.json")) << *ns::valueToJSON(ns::Value(list), {}, nullptr);
    }
    // One dictionary per request received so far.
    std::vector<ns::Value> requests() const {
        std::vector<ns::Value> out;
        std::ifstream log(m_folder.file("received.jsonl"));
        std::string line;
        while (std::getline(log, line)) {
            if (auto v = ns::jsonToValue(line, nullptr)) out.push_back(*v);
        }
        return out;
    }

private:
    TemporaryFolder m_folder;
    std::unique_ptr<Child> m_process;
    int m_port = 0;
};

// A private telemetry folder, preferences root and manual clock for one test.
class TelemetryEnvironment {
public:
    TelemetryEnvironment()
        : m_clock(std::make_shared<ns::ManualClock>(1000.0)), m_override(m_clock), m_realStart(realUnixTime()) {
        ns::UserDefaults::setRootDirectoryForTesting(m_folder.file("preferences"));
    }
    ~TelemetryEnvironment() { ns::UserDefaults::setRootDirectoryForTesting(""); }

    // A product-role configuration ("com.quilo.color.XPC": the plug-in role, which
    // reads no crash reports; `app` for the application role).
    qx::beta::Configuration configuration(bool app = false) const {
        qx::beta::Configuration c;
        c.bundleIdentifier = app ? qx::beta::kProductBundleIdentifier : qx::beta::kServiceBundleIdentifier;
        c.folder = m_folder.file("Beta");
        c.crashReportFolder = m_folder.file("DiagnosticReports");
        c.version = "1.2";
        c.build = 42;
        c.pid = getpid();
        c.uptimeClock = m_clock;
        // Unix time moves with the manual clock, from the real time at set-up, so that
        // file dates compare with it.
        auto clock = m_clock;
        const double offset = m_realStart - m_clock->now();
        c.unixTime = [clock, offset] { return offset + clock->now(); };
        c.mainPulse = false;
        c.observePreferences = false;
        c.timer = false;  // tests call tick() themselves
        // Never the real server: without a loopback server of their own, uploads go
        // to a closed local port and fail at once.
        c.route.connectTo = std::string(kQXBetaServerHost) + ":443:127.0.0.1:9";
        return c;
    }

    ns::ManualClock& clock() { return *m_clock; }
    std::string folder() const { return m_folder.file("Beta"); }
    std::string path(const std::string& name) const { return m_folder.file(name); }
    const std::string& root() const { return m_folder.path(); }

private:
    TemporaryFolder m_folder{"qx-telemetry"};
    std::shared_ptr<ns::ManualClock> m_clock;
    ns::ClockOverride m_override;
    double m_realStart;
};

// The events of a journal file ({} when it cannot be read).
inline ns::Value readJournal(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return ns::jsonToValue(text.str(), nullptr).value_or(ns::Value());
}

// The events pending in a recorder's transport with this name, once it settled.
inline std::vector<ns::Value> pendingNamed(qx::beta::Recorder& recorder, const std::string& name) {
    std::vector<ns::Value> out;
    recorder.transport()->settle();
    recorder.transport()->sync([&] {
        for (const ns::Value& event : recorder.transport()->pending()) {
            if (event["event"].string() == name) out.push_back(event);
        }
    });
    return out;
}

}  // namespace qxtest
