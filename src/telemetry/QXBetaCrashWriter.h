// SPDX-License-Identifier: Apache-2.0
// The crash writer of both executables: on a fatal signal (SIGSEGV, SIGBUS, SIGILL,
// SIGFPE, SIGABRT, SIGTRAP) or an uncaught C++ exception it writes one crash report
// into the crash-report folder, in the layout the application's crash scan reads: a
// header JSON object on the first line ("bundleID", "incident_id", "app_version",
// "build_version", "timestamp") and a body JSON object on the rest ("pid",
// "exception", "termination", "faultingThread", "threads" with the faulting thread's
// frames as image index and offset, "usedImages" with each image's path and an
// identifier made from its build id, "osVersion", "bundleInfo").
//
// The handler is async-signal-safe: everything that allocates or reads files
// (the image table with build ids, the header, the file name, the incident
// identifier, a first backtrace that loads the unwinder) is done at installation;
// the handler only fills a preallocated buffer and write(2)s it. It runs on an
// alternate stack so that a stack overflow of the main thread is reported too.
// Frames are left unsymbolicated: image and offset are enough to symbolise later.
#pragma once

#include <string>

namespace qx::beta {

struct CrashWriterSetup {
    std::string folder;            // created with 0700 when missing
    std::string bundleIdentifier;  // "com.quilo.color" or "com.quilo.color.XPC"
    std::string version;
    long long build = 0;
    std::string osVersion;
};

// Installs the handlers once per process; later calls do nothing. Returns whether the
// writer is installed.
bool installCrashWriter(const CrashWriterSetup& setup);

}  // namespace qx::beta
