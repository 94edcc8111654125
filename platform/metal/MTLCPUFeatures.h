// SPDX-License-Identifier: Apache-2.0
// The one CPU-feature dispatch of the software GPU. Every fast path of the layer
// (half conversion rows, the F16C and AVX2 kernel instantiations, the filters'
// AVX2 loops, the flags of run-time compiled programs) asks here, and nothing
// else in the layer probes the processor: no target_clones (their resolvers run
// before main, which ThreadSanitizer cannot follow), no __builtin_cpu_supports.
//
// The processor is asked once, on first use, with CPUID and XGETBV (AVX state
// must be enabled by the operating system as well as present). Every fast path
// gives the same bits as its portable fallback: the choice changes speed only.
#pragma once

#include <cstdint>

// The fast instantiations are flattened (everything they call is inlined and
// compiled for their target) in optimised builds. Sanitizer builds leave the
// inlining to the compiler: a flattened fragment body instrumented for the
// address sanitizer takes GCC tens of minutes to compile, and inlining changes
// no bits here (contraction is off), only speed.
// GCC says so with __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__, clang (the fuzz
// preset) only through __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MTL_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MTL_SANITIZED_BUILD 1
#endif
#endif
#ifdef MTL_SANITIZED_BUILD
#define MTL_FLATTEN
#else
#define MTL_FLATTEN gnu::flatten
#endif

namespace mtl::cpu {

enum Feature : std::uint32_t {
    F16C = 1u << 0,  // VCVTPH2PS / VCVTPS2PH (implies AVX)
    AVX2 = 1u << 1,
    FMA = 1u << 2,
};

// What the fast instantiation of a row kernel is compiled for.
inline constexpr std::uint32_t kRowKernelFeatures = F16C | AVX2 | FMA;

// The features this processor and operating system offer (a mask of Feature).
std::uint32_t features() noexcept;
// True when every feature of `mask` is offered.
inline bool has(std::uint32_t mask) noexcept { return (features() & mask) == mask; }

}  // namespace mtl::cpu
