// SPDX-License-Identifier: Apache-2.0
// A product-role process for the telemetry tests that need more than one process.
//
//   telemetry_helper install ROOT          prepares telemetry in ROOT/Beta and prints
//                                          the installation identifier
//   telemetry_helper journal ROOT N        records N events, prints "ready" and waits
//                                          for its standard input to close
//   telemetry_helper stall ROOT CONNECT CA SAMPLER
//                                          uploads through CONNECT/CA; its main loop
//                                          stops answering while a manual clock moves
//                                          36 s, so that a stall and a hang sample
//                                          are recorded and uploaded; prints "done"
//   telemetry_helper crash ROOT            installs the crash writer, prints "ready"
//                                          and dies of SIGSEGV
//   telemetry_helper throw ROOT            the same, dying of an uncaught exception
//   telemetry_helper exit ROOT QUIT LINGER [HOLD [WRITE]]
//                                          as the product processes do: the process
//                                          recorder with its 3-second timer, stopped
//                                          QUIT seconds after the start; then main
//                                          returns and the exit lingers LINGER seconds
//                                          after telemetry's statics are destroyed.
//                                          With HOLD, once prepared and QUIT seconds
//                                          on, it records "lut_export" and stops while
//                                          that event's journal write is held HOLD
//                                          seconds, as a slow disk holds its fsyncs;
//                                          with WRITE "stop", it records nothing more
//                                          and the write held is the stop's own (the
//                                          one that carries "process_exit")
//
// ROOT also holds the preferences. The helper plays the plug-in service.
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <signal.h>
#include <time.h>

#include <memory>
#include <stdexcept>

#include "foundation/NSDispatch.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSRunLoop.h"
#include "foundation/NSUserDefaults.h"
#include "telemetry/QXBetaDiagnostics.h"
#include "telemetry/QXBetaTransport.h"

namespace {

qx::beta::Configuration configuration(const std::string& root) {
    auto c = qx::beta::Configuration::forProcess(qx::beta::kServiceBundleIdentifier, {});
    c.folder = ns::appendPathComponent(root, "Beta");
    c.crashReportFolder = ns::appendPathComponent(root, "DiagnosticReports");
    c.mainPulse = false;
    c.observePreferences = false;
    c.timer = false;
    return c;
}

double unixNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

int stall(const std::string& root, const std::string& connectTo, const std::string& ca, const std::string& sampler) {
    auto clock = std::make_shared<ns::ManualClock>(1000.0);
    ns::ClockOverride override(clock);
    auto c = configuration(root);
    c.uptimeClock = clock;
    const double offset = unixNow() - clock->now();
    c.unixTime = [clock, offset] { return offset + clock->now(); };
    c.route = {connectTo, ca};
    c.samplerTool = sampler;
    c.mainPulse = true;
    c.timer = true;
    auto recorder = qx::beta::Recorder::make(c);
    auto* transport = recorder->transport();
    if (!transport) return 3;
    transport->settle();
    // The main loop answers its first pulse, then stops servicing its run loop.
    clock->advance(1.0);
    ns::RunLoop::main().runUntil(ns::uptime());
    for (int step = 0; step < 12; ++step) {
        clock->advance(3.0);
        transport->settle();
    }
    std::printf("done\n");
    std::fflush(stdout);
    return 0;
}

int crash(const std::string& root, bool exception) {
    auto c = configuration(root);
    c.crashWriter = true;
    auto recorder = qx::beta::Recorder::make(c);
    if (!recorder->transport()) return 3;
    recorder->transport()->settle();
    std::printf("ready\n");
    std::fflush(stdout);
    if (exception) throw std::runtime_error("nobody catches this");
    // An address no mapping holds (not null, which the undefined-behaviour checks of
    // a sanitizer build would catch first).
    volatile std::uintptr_t nowhere = 64;
    *reinterpret_cast<volatile int*>(nowhere) = 1;
    return 0;
}

void pauseFor(double seconds) {
    const auto whole = static_cast<time_t>(seconds);
    const timespec pause{whole, static_cast<long>((seconds - static_cast<double>(whole)) * 1e9)};
    nanosleep(&pause, nullptr);
}

// A static whose destructor holds the exit for a while. Made before telemetry's
// statics, it is destroyed after them: telemetry work still running then would use
// what the exit already destroyed.
struct LingeringExit {
    double seconds = 0;
    ~LingeringExit() { pauseFor(seconds); }
};

// The journal write that the stop meets (exit ... HOLD).
std::atomic<bool> g_holdArmed{false}, g_holding{false};

int quitAfter(const std::string& root, double quit, double linger, double hold, bool holdStopWrite) {
    static LingeringExit lingering;
    lingering.seconds = linger;
    auto c = configuration(root);
    c.timer = true;
    c.route.connectTo = std::string(kQXBetaServerHost) + ":443:127.0.0.1:9";  // a closed port
    if (hold > 0) {
        c.beforeJournalWrite = [hold] {
            if (!g_holdArmed.exchange(false)) return;
            g_holding = true;
            pauseFor(hold);
        };
    }
    qx::beta::installProcessRecorder(c);
    QXBetaStart();
    QXBetaEvent("registration", ns::Value(ns::Dictionary{{"status", ns::Value("started")}}));
    if (hold > 0) {
        auto* transport = qx::beta::processRecorder().transport();
        if (!transport) return 3;
        transport->settle();
    }
    pauseFor(quit);
    if (hold > 0 && holdStopWrite) {
        g_holdArmed = true;
    } else if (hold > 0) {
        g_holdArmed = true;
        QXBetaEvent("lut_export", ns::Value(ns::Dictionary{{"status", ns::Value("passed")}}));
        for (int waited = 0; !g_holding.load(); ++waited) {
            if (waited == 10000) return 4;  // the write never came
            pauseFor(0.001);
        }
    }
    QXBetaStop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string mode = argv[1];
    const std::string root = argv[2];
    ns::UserDefaults::setRootDirectoryForTesting(ns::appendPathComponent(root, "preferences"));
    if (mode == "stall" && argc == 6) return stall(root, argv[3], argv[4], argv[5]);
    if (mode == "crash" || mode == "throw") return crash(root, mode == "throw");
    if (mode == "exit" && argc >= 5 && argc <= 7)
        return quitAfter(root, std::atof(argv[3]), std::atof(argv[4]), argc >= 6 ? std::atof(argv[5]) : 0.0,
                         argc == 7 && std::string(argv[6]) == "stop");
    auto recorder = qx::beta::Recorder::make(configuration(root));
    auto* transport = recorder->transport();
    if (!transport) return 3;
    transport->settle();
    if (mode == "install") {
        std::string id;
        transport->sync([&] { id = transport->installationID(); });
        std::printf("%s\n", id.c_str());
        return id.empty() ? 4 : 0;
    }
    if (mode == "journal" && argc >= 4) {
        const int count = std::atoi(argv[3]);
        for (int i = 0; i < count; ++i) recorder->event("registration", ns::Value(ns::Dictionary{{"count", ns::Value(i)}}));
        transport->settle();
        std::printf("ready\n");
        std::fflush(stdout);
        char buffer[16];
        while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
        }
        // Ends without cleaning up, as a crash would.
        _exit(0);
    }
    return 2;
}
