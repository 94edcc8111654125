// SPDX-License-Identifier: Apache-2.0
// Evidence the transport gathers about its machine and process: the environment
// (model, operating system, cores, memory), resource use (resident memory, threads,
// CPU time), hang samples through the sampler tool, and crash reports.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>

#include "foundation/NSValue.h"

namespace qx::beta {

// `model`, `os_version`, `fcp_version`, `cpu_cores`, `memory_gb`.
ns::Dictionary environmentFields();

struct ProcessUsage {
    bool available = false;
    double residentBytes = 0;
    long long threads = 0;
    double cpuSeconds = 0;  // user + system
};
ProcessUsage processUsage();

struct SampleOutcome {
    std::string status;  // "captured", "no_frames", "unavailable", "timeout_or_disabled"
    std::string frames;
};
// Runs the sampler tool on `pid` into a new "sample-<uuid>" file of `folder` (deleted
// afterwards), polling every 50 ms while `enabled` holds, for at most `limit` seconds.
SampleOutcome runSampler(const std::string& tool, pid_t pid, const std::string& folder,
                         const std::atomic<bool>& enabled, double limit = 30.0);

}  // namespace qx::beta

// Digest of the hang sampler's text: the main thread's last frames and the
// product's frames of other threads; empty when none were found.
std::string QXBetaSampleFrames(const ns::Value& text);
// Digest of a crash report (header and body objects); nil for reports that are not
// ours or come from a self-test or sanitizer run.
ns::Value QXBetaCrashEvidence(const ns::Value& header, const ns::Value& body);
