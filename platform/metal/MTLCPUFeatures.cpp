// SPDX-License-Identifier: Apache-2.0
// CPUID and XGETBV, asked once (see MTLCPUFeatures.h), and the tests' limit on
// what they offer (MTLCPUFeatureLimit.h).
#include "metal/MTLCPUFeatures.h"
#include "metal/MTLCPUFeatureLimit.h"

#include <atomic>

#include <cpuid.h>

namespace mtl::cpu {

namespace {

std::uint32_t probe() noexcept {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
    const bool osxsave = (c & bit_OSXSAVE) != 0, avx = (c & bit_AVX) != 0;
    if (!osxsave || !avx) return 0;
    // The operating system saves the SSE and AVX registers on context switches.
    unsigned lo = 0, hi = 0;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    if ((lo & 0x6u) != 0x6u) return 0;
    std::uint32_t found = 0;
    if (c & bit_F16C) found |= F16C;
    if (c & bit_FMA) found |= FMA;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_AVX2)) found |= AVX2;
    return found;
}

std::atomic<std::uint32_t> allowedFeatures{~0u};

}  // namespace

std::uint32_t features() noexcept {
    static const std::uint32_t found = probe();
    return found & allowedFeatures.load(std::memory_order_relaxed);
}

FeatureLimit::FeatureLimit(std::uint32_t allowed) noexcept
    : m_previous(allowedFeatures.exchange(allowed, std::memory_order_relaxed)) {}

FeatureLimit::~FeatureLimit() { allowedFeatures.store(m_previous, std::memory_order_relaxed); }

}  // namespace mtl::cpu
