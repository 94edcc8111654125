// SPDX-License-Identifier: Apache-2.0
// Timing shared by the benchmark programs: wall time per iteration, reported as a
// ratio to a copy pass measured in the same run, since the machines are shared
// and absolute times wander.
#pragma once

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstddef>
#include <memory>
#include <string>

#include "metal/MTLCommandBuffer.h"
#include "metal/MTLDevice.h"
#include "metal/MTLEncoder.h"
#include "metal/MTLLibrary.h"

namespace qxbench {

// The folder of the running executable (run-time programs are cached beside it).
inline std::string executableDirectory() {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    path[n] = 0;
    const std::string s = path;
    return s.substr(0, s.rfind('/'));
}

// Runs `body` once to warm pooled storage and caches, then once per iteration;
// stores the mean in `copySeconds` when `isCopy`, and reports `ratio` (mean over
// the copy's mean) once a copy has been measured. The "copy" is whatever pass the
// program takes its ratios against.
template <class Body>
void measureAgainstCopy(benchmark::State& state, Body&& body, double& copySeconds, bool isCopy,
                        const char* ratio = "x_copy") {
    body();
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        body();
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const double mean = total / double(state.iterations());
    if (isCopy) copySeconds = mean;
    if (copySeconds > 0) state.counters[ratio] = mean / copySeconds;
}

// One compute pass of the library function `name` over a width x height grid
// (threadgroups of 16 x 16), its bindings set by `bind(encoder)`; waits for it.
template <class Bind>
void dispatchOnce(const std::shared_ptr<mtl::Device>& device, const std::shared_ptr<mtl::CommandQueue>& queue,
                  const char* name, std::size_t width, std::size_t height, Bind&& bind) {
    static auto library = device->newDefaultLibrary();
    auto state = device->newComputePipelineState(library->newFunction(name), nullptr);
    auto cb = queue->commandBuffer();
    auto enc = cb->computeCommandEncoder();
    enc->setComputePipelineState(state);
    bind(*enc);
    enc->dispatchThreads(mtl::GridSize{width, height, 1}, mtl::GridSize{16, 16, 1});
    enc->endEncoding();
    cb->commit();
    cb->waitUntilCompleted();
}

}  // namespace qxbench
