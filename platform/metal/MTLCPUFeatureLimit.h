// SPDX-License-Identifier: Apache-2.0
// A limit on the CPU-feature dispatch (MTLCPUFeatures.h, whose feature bits it
// takes), for tests: every fast path gives the bits of its portable fallback, and
// with a limit in place the portable forms run on a machine that has the fast
// ones, so a test can hold the two to each other. Callers of cpu::has ask again
// for each dispatch (a draw, a kernel, a row of a pre-pass) rather than keeping
// the answer, so a limit set between two dispatches holds for the next.
#pragma once

#include <cstdint>

namespace mtl::cpu {

// While one lives, features() offers only what the processor has and `allowed`
// keeps (FeatureLimit{0}: every portable form). Limits nest; each restores the
// one before it. Process-wide (the thread pool's workers follow it), so set it
// between draws, never while one runs.
class FeatureLimit {
public:
    explicit FeatureLimit(std::uint32_t allowed) noexcept;
    ~FeatureLimit();
    FeatureLimit(const FeatureLimit&) = delete;
    FeatureLimit& operator=(const FeatureLimit&) = delete;

private:
    std::uint32_t m_previous;
};

}  // namespace mtl::cpu
