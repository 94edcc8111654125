// SPDX-License-Identifier: Apache-2.0
// A product-role process for the telemetry tests that need more than one process.
//
//   telemetry_helper install ROOT          prepares telemetry in ROOT/Beta and prints
//                                          the installation identifier
//   telemetry_helper journal ROOT N        records N events, prints "ready" and waits
//                                          for its standard input to close
//
// ROOT also holds the preferences. The helper plays the plug-in service.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/NSFileManager.h"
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string mode = argv[1];
    const std::string root = argv[2];
    ns::UserDefaults::setRootDirectoryForTesting(ns::appendPathComponent(root, "preferences"));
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
