// SPDX-License-Identifier: Apache-2.0
// The service's self-test: runs the check groups in-process against fake hosts and
// prints one JSON report on standard output.
//
// Report keys (sorted, pretty-printed): "bundlePath", "checks" (the number of
// results), "gpu" (the device name, "unavailable" before a device was made),
// "limitations", "pass", "results" (every check in the order it ran: its details
// plus "name" and "pass"), "runtimePath" and "scope". A non-finite number in a
// check's details is written as the string "NaN", "Infinity" or "-Infinity" so that
// the report stays valid JSON and the value visible, but JSON cannot carry it as a
// number, so the run fails ("pass" false, exit status 1) whatever the check's own
// verdict. Bytes of a string that are not UTF-8 (a Linux path may hold them) become
// U+FFFD; only a report that still cannot be encoded (data or dates among the
// details) is replaced by the line
// {"pass":false,"error":"Unable to encode diagnostics JSON"}.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "selftest/QXDiagnosticRun.h"

// Returns the process exit status: 0 when every check passed and the report was
// written and flushed, 1 otherwise (a full device or a closed standard output
// included). Runs on the main thread.
int QXRunDiagnostics();

namespace qx::diagnostics {

struct SuiteOptions {
    std::FILE* output = stdout;   // the report
    // Progress lines under QUILO_DIAGNOSTICS_PROGRESS, and the one line that says why
    // the report could not be written.
    std::FILE* progress = stderr;
    // The per-user folder whose "com.quilo.color/verification-runtime" holds one new
    // folder per run; the user's cache folder when empty.
    std::string cacheDirectory;
    // The folder of the service's executable when empty.
    std::string bundlePath;
};

// The frame of a run over the given groups: runtime folder, groups in order until
// one stops the run, report, exit status.
int runSuite(const std::vector<Group>& groups, const SuiteOptions& options);

// The report as QXRunDiagnostics writes it (without the trailing newline); nullopt
// when it cannot be encoded.
std::optional<std::string> encodeReport(const Run& run, const std::string& gpu, const std::string& bundlePath,
                                        const std::string& runtimePath);

}  // namespace qx::diagnostics
