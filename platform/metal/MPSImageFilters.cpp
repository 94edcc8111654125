// SPDX-License-Identifier: Apache-2.0
// Gaussian blur and Lanczos scaling (see MPSImageFilters.h).
#include "metal/MPSImageFilters.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "metal/MTLCPUFeatures.h"
#include "metal/MTLHalf.h"
#include "metal/MTLTexelRows.h"
#include "metal/MTLThreadPool.h"
#include "metal/MTLTypes.h"

namespace mtl {

namespace {

qx::Error filterError(const std::string& text) {
    return qx::Error(kCommandBufferErrorDomain, CommandBufferErrorInvalidResource, text);
}

// RGBA float planes of one image, in pooled storage (a 4K frame is 133 MB, and
// fresh pages cost far more than the filter itself).
struct FloatImage {
    std::unique_ptr<TextureStorage> storage;
    std::size_t width = 0, height = 0;
    float* row(std::size_t y) const { return reinterpret_cast<float*>(storage->data()) + y * width * 4; }
    static bool make(std::size_t w, std::size_t h, FloatImage* out) {
        out->storage = TextureStorage::allocate((w * h * 16 + 4095) / 4096 * 4096);
        out->width = w;
        out->height = h;
        return out->storage != nullptr;
    }
};

// Whole rows as floats.
void readRow(const TextureView& v, std::size_t y, float* out) { readTexelRow(v, y, 0, v.width, out); }
void writeRow(const TextureView& v, std::size_t y, const float* in) { writeTexelRow(v, y, 0, v.width, in); }

// ---- Gaussian -----------------------------------------------------------------------

// Up to this sigma the direct kernel (at most 25 taps) is exact and no dearer
// than the recursive filter.
constexpr float kDirectSigmaLimit = 3.0f;

// Deriche's fourth-order recursive Gaussian ("Recursively implementing the
// Gaussian and its derivatives", 1993). For x >= 0 in units of sigma,
//   exp(-x^2 / 2) ~ (a0 cos(w0 x) + a1 sin(w0 x)) e^(-b0 x) + (c0 cos(w1 x) + c1 sin(w1 x)) e^(-b1 x)
// with the published constants below (largest deviation 5.2e-4 of the peak). Each
// bracket a cos(w x) + a' sin(w x) is Re[A e^(-(b - i w) x)] with A = a - i a', so the filter runs as two
// complex first-order recursions per direction: the causal part sums h(m) x[n - m]
// for m >= 0, the anticausal part h(m) x[n + m] for m >= 1, and the sum of the
// kernel over all m normalises. Complex first-order steps stay stable for any
// sigma (a real fourth-order form loses digits when the poles crowd near 1). On
// a unit step it lands within 1e-4 of the sampled Gaussian.
struct DerichePole {
    float ar, ai;  // A
    float pr, pi;  // p = e^(-(b - i w) / sigma)
    float sr, si;  // A p / (1 - p): the anticausal sum of a unit constant
    float cr, ci;  // A / (1 - p): the causal sum of a unit constant
    float qr, qi;  // A p: the anticausal input tap
};

struct GaussianPlan {
    bool recursive = false;
    std::vector<float> taps;  // direct: 2r + 1 normalised weights
    DerichePole poles[2];     // recursive, taps already divided by the kernel's sum
};

GaussianPlan planGaussian(float sigma) {
    GaussianPlan plan;
    if (sigma <= kDirectSigmaLimit) {
        const int r = MPSGaussianDirectRadius(sigma);
        double sum = 0;
        std::vector<double> w(std::size_t(2 * r + 1));
        for (int i = -r; i <= r; ++i) sum += w[std::size_t(i + r)] = std::exp(-0.5 * double(i) * i / (double(sigma) * sigma));
        for (double x : w) plan.taps.push_back(float(x / sum));
        return plan;
    }
    plan.recursive = true;
    struct Term {
        double a, c, b, w;
    };
    const Term terms[2] = {{1.680, 3.735, 1.783, 0.6318}, {-0.6803, -0.2598, 1.723, 1.997}};
    std::complex<double> A[2], p[2], total = 0;
    for (int k = 0; k < 2; ++k) {
        A[k] = {terms[k].a, -terms[k].c};
        p[k] = std::exp(std::complex<double>(-terms[k].b, terms[k].w) / double(sigma));
        total += A[k] * (1.0 + p[k]) / (1.0 - p[k]);  // causal (m >= 0) plus anticausal (m >= 1)
    }
    const double norm = total.real();
    for (int k = 0; k < 2; ++k) {
        const std::complex<double> a = A[k] / norm, s = a * p[k] / (1.0 - p[k]), c = a / (1.0 - p[k]);
        const std::complex<double> ap = a * p[k];
        plan.poles[k] = {float(a.real()), float(a.imag()), float(p[k].real()), float(p[k].imag()), float(s.real()),
                         float(s.imag()), float(c.real()), float(c.imag()), float(ap.real()), float(ap.imag())};
    }
    return plan;
}

// One backward step of the anticausal recursion for every lane, from sample x:
// v[i - 1] = A p x[i] + p v[i]. Both the whole signal's pass and the banded pass
// take it, so they run the same operations in the same order.
[[gnu::always_inline]] inline void anticausalStep(const DerichePole& q0, const DerichePole& q1, const float* __restrict x,
                                                  std::size_t lanes, float* __restrict u0r, float* __restrict u0i,
                                                  float* __restrict u1r, float* __restrict u1i) {
    for (std::size_t l = 0; l < lanes; ++l) {
        const float vr0 = q0.pr * u0r[l] - q0.pi * u0i[l], vi0 = q0.pr * u0i[l] + q0.pi * u0r[l];
        const float vr1 = q1.pr * u1r[l] - q1.pi * u1i[l], vi1 = q1.pr * u1i[l] + q1.pi * u1r[l];
        u0r[l] = q0.qr * x[l] + vr0;
        u0i[l] = q0.qi * x[l] + vi0;
        u1r[l] = q1.qr * x[l] + vr1;
        u1i[l] = q1.qi * x[l] + vi1;
    }
}

// The causal part of the recursion over n samples from `state` (see the bands below).
template <std::size_t L>
inline void causalBandImpl(const GaussianPlan& plan, const float* __restrict in, std::size_t n, std::size_t stride,
                           std::size_t laneCount, float* __restrict state, float* __restrict causal, std::size_t causalStride) {
    const std::size_t lanes = L ? L : laneCount;
    const DerichePole& q0 = plan.poles[0];
    const DerichePole& q1 = plan.poles[1];
    float *u0r = state, *u0i = state + lanes, *u1r = state + 2 * lanes, *u1i = state + 3 * lanes;
    for (std::size_t i = 0; i < n; ++i) {
        const float* x = in + i * stride;
        float* c = causal + i * causalStride;
        for (std::size_t l = 0; l < lanes; ++l) {
            // u = A x + p u_previous
            const float r0 = q0.ar * x[l] + (q0.pr * u0r[l] - q0.pi * u0i[l]);
            const float i0 = q0.ai * x[l] + (q0.pr * u0i[l] + q0.pi * u0r[l]);
            const float r1 = q1.ar * x[l] + (q1.pr * u1r[l] - q1.pi * u1i[l]);
            const float i1 = q1.ai * x[l] + (q1.pr * u1i[l] + q1.pi * u1r[l]);
            u0r[l] = r0;
            u0i[l] = i0;
            u1r[l] = r1;
            u1i[l] = i1;
            c[l] = r0 + r1;
        }
    }
}

// filterLanesImpl's recursion for eight lanes held in 8-wide registers: the
// state stays in registers where the per-lane loops kept it in memory. The same
// operations in the same order for every lane, so the same bits.
[[gnu::always_inline]] inline void recursiveEightLanes(const GaussianPlan& plan, bool clamp, const float* __restrict in,
                                                       float* __restrict out, std::size_t n, std::size_t stride,
                                                       std::size_t outStride, std::vector<float>& scratch) {
    typedef float v8 __attribute__((vector_size(32)));
    // 8-wide values are never returned (the ABI differs with and without AVX).
    auto load = [](v8& v, const float* p) { std::memcpy(&v, p, sizeof v); };
    // The poles' terms splatted once into locals: read through the plan, every
    // step would load them again (the stores through `out` may alias it).
    struct Pole {
        v8 ar, ai, pr, pi, sr, si, cr, ci, qr, qi;
    };
    auto splat = [](const DerichePole& q) {
        return Pole{v8{} + q.ar, v8{} + q.ai, v8{} + q.pr, v8{} + q.pi, v8{} + q.sr,
                    v8{} + q.si, v8{} + q.cr, v8{} + q.ci, v8{} + q.qr, v8{} + q.qi};
    };
    const Pole q0 = splat(plan.poles[0]), q1 = splat(plan.poles[1]);
    scratch.resize(n * 8 + 8);
    float* __restrict causal = scratch.data();
    v8 edge{};
    if (clamp) load(edge, in);
    v8 u0r = q0.cr * edge, u0i = q0.ci * edge, u1r = q1.cr * edge, u1i = q1.ci * edge;
    for (std::size_t i = 0; i < n; ++i) {
        v8 x;
        load(x, in + i * stride);
        const v8 r0 = q0.ar * x + (q0.pr * u0r - q0.pi * u0i);
        const v8 i0 = q0.ai * x + (q0.pr * u0i + q0.pi * u0r);
        const v8 r1 = q1.ar * x + (q1.pr * u1r - q1.pi * u1i);
        const v8 i1 = q1.ai * x + (q1.pr * u1i + q1.pi * u1r);
        u0r = r0, u0i = i0, u1r = r1, u1i = i1;
        const v8 c = r0 + r1;
        std::memcpy(causal + i * 8, &c, sizeof c);
    }
    edge = v8{};
    if (clamp) load(edge, in + (n - 1) * stride);
    u0r = q0.sr * edge, u0i = q0.si * edge, u1r = q1.sr * edge, u1i = q1.si * edge;
    for (std::size_t i = n; i-- > 0;) {
        v8 o;
        load(o, causal + i * 8);
        o = o + (u0r + u1r);
        std::memcpy(out + i * outStride, &o, sizeof o);
        if (i == 0) break;
        v8 x;
        load(x, in + i * stride);
        const v8 vr0 = q0.pr * u0r - q0.pi * u0i, vi0 = q0.pr * u0i + q0.pi * u0r;
        const v8 vr1 = q1.pr * u1r - q1.pi * u1i, vi1 = q1.pr * u1i + q1.pi * u1r;
        u0r = q0.qr * x + vr0;
        u0i = q0.qi * x + vi0;
        u1r = q1.qr * x + vr1;
        u1i = q1.qi * x + vi1;
    }
}

// Filters `lanes` interleaved signals of n samples (sample i of lane l at
// in[i * stride + l]) into out (sample i at out[i * outStride + l]). Rows of samples are the
// outer loop and lanes the inner one, so both passes stream through memory and
// the lanes vectorise. L is the lane count when known at compile time (16: four
// rows of RGBA side by side), else 0. Each lane runs the same operations in the
// same order whatever L is, so the lanes' grouping never changes a bit.
template <std::size_t L>
inline void filterLanesImpl(const GaussianPlan& plan, bool clamp, const float* __restrict in, float* __restrict out,
                            std::size_t n, std::size_t stride, std::size_t outStride, std::size_t laneCount,
                            std::vector<float>& scratch) {
    const std::size_t lanes = L ? L : laneCount;
    if constexpr (L == 8) {
        if (plan.recursive) return recursiveEightLanes(plan, clamp, in, out, n, stride, outStride, scratch);
    }
    // The samples before and after the signal: the edge sample, or nothing.
    auto source = [&](std::ptrdiff_t i) -> const float* {
        if (i < 0) return clamp ? in : nullptr;
        if (i >= std::ptrdiff_t(n)) return clamp ? in + (n - 1) * stride : nullptr;
        return in + std::size_t(i) * stride;
    };
    if (!plan.recursive) {
        const std::ptrdiff_t r = std::ptrdiff_t(plan.taps.size() / 2);
        for (std::size_t i = 0; i < n; ++i) {
            float* o = out + i * outStride;
            for (std::size_t l = 0; l < lanes; ++l) o[l] = 0.0f;
            for (std::ptrdiff_t k = -r; k <= r; ++k) {
                const float* src = source(std::ptrdiff_t(i) + k);
                if (!src) continue;
                const float w = plan.taps[std::size_t(k + r)];
                for (std::size_t l = 0; l < lanes; ++l) o[l] += w * src[l];
            }
        }
        return;
    }
    // Causal pass into the scratch row (input and output are different rows), then the
    // anticausal pass from the end, adding the scratch. State per lane: the real
    // and imaginary parts of both poles. The history before and after the signal
    // is a constant (the edge sample, or zero), whose sums the plan holds.
    const DerichePole& q0 = plan.poles[0];
    const DerichePole& q1 = plan.poles[1];
    scratch.resize((n + 8) * lanes);
    float* __restrict causal = scratch.data();
    // 4 x lanes: u0r, u0i, u1r, u1i; on the stack when the lane count is known,
    // where the compiler keeps it in registers.
    alignas(32) float fixedState[L ? 4 * L : 1];
    float* __restrict state = L ? fixedState : causal + n * lanes;
    float *u0r = state, *u0i = state + lanes, *u1r = state + 2 * lanes, *u1i = state + 3 * lanes;
    for (std::size_t l = 0; l < lanes; ++l) {
        const float edge = clamp ? in[l] : 0.0f;
        u0r[l] = q0.cr * edge;
        u0i[l] = q0.ci * edge;
        u1r[l] = q1.cr * edge;
        u1i[l] = q1.ci * edge;
    }
    causalBandImpl<L>(plan, in, n, stride, lanes, state, causal, lanes);
    for (std::size_t l = 0; l < lanes; ++l) {
        const float edge = clamp ? in[(n - 1) * stride + l] : 0.0f;
        u0r[l] = q0.sr * edge;
        u0i[l] = q0.si * edge;
        u1r[l] = q1.sr * edge;
        u1i[l] = q1.si * edge;
    }
    for (std::size_t i = n; i-- > 0;) {
        float* o = out + i * outStride;
        const float* c = causal + i * lanes;
        for (std::size_t l = 0; l < lanes; ++l) o[l] = c[l] + (u0r[l] + u1r[l]);
        if (i == 0) break;
        anticausalStep(q0, q1, in + i * stride, lanes, u0r, u0i, u1r, u1i);
    }
}

void filterLanesPortable(const GaussianPlan& plan, bool clamp, const float* in, float* out, std::size_t n,
                         std::size_t stride, std::size_t outStride, std::size_t lanes, std::vector<float>& scratch) {
    if (lanes == 16) filterLanesImpl<16>(plan, clamp, in, out, n, stride, outStride, lanes, scratch);
    else if (lanes == 8) filterLanesImpl<8>(plan, clamp, in, out, n, stride, outStride, lanes, scratch);
    else if (lanes == 4) filterLanesImpl<4>(plan, clamp, in, out, n, stride, outStride, lanes, scratch);
    else filterLanesImpl<0>(plan, clamp, in, out, n, stride, outStride, lanes, scratch);
}
// The same loops compiled for AVX2; without contraction both give the same bits.
[[gnu::target("avx2"), MTL_FLATTEN]] void filterLanesAVX2(const GaussianPlan& plan, bool clamp, const float* in, float* out,
                                                          std::size_t n, std::size_t stride, std::size_t outStride,
                                                          std::size_t lanes, std::vector<float>& scratch) {
    if (lanes == 16) filterLanesImpl<16>(plan, clamp, in, out, n, stride, outStride, lanes, scratch);
    else if (lanes == 8) filterLanesImpl<8>(plan, clamp, in, out, n, stride, outStride, lanes, scratch);
    else if (lanes == 4) filterLanesImpl<4>(plan, clamp, in, out, n, stride, outStride, lanes, scratch);
    else filterLanesImpl<0>(plan, clamp, in, out, n, stride, outStride, lanes, scratch);
}
void filterLanes(const GaussianPlan& plan, bool clamp, const float* in, float* out, std::size_t n, std::size_t stride,
                 std::size_t outStride, std::size_t lanes, std::vector<float>& scratch) {
    static const auto run = cpu::has(cpu::AVX2) ? &filterLanesAVX2 : &filterLanesPortable;
    run(plan, clamp, in, out, n, stride, outStride, lanes, scratch);
}

// The recursion of filterLanesImpl cut into bands of n samples, for a signal too
// long to keep whole: `state` (4 x lanes floats: u0r, u0i, u1r, u1i) holds the
// recursion between bands. The causal part runs forward and writes its sums to
// causal (sample i at causal[i * causalStride + l]). The anticausal part runs
// backward: with `causal` given it adds it and writes the output over it, and
// stops at the band's first sample; without, it only carries its state past the
// band's first sample, to where the band above starts. Per lane the same
// operations in the same order as the whole signal's pass, so the bits match.
template <std::size_t L>
inline void anticausalBandImpl(const GaussianPlan& plan, const float* __restrict in, std::size_t n, std::size_t stride,
                               std::size_t laneCount, float* __restrict state, float* __restrict causal,
                               std::size_t causalStride) {
    const std::size_t lanes = L ? L : laneCount;
    const DerichePole& q0 = plan.poles[0];
    const DerichePole& q1 = plan.poles[1];
    float *u0r = state, *u0i = state + lanes, *u1r = state + 2 * lanes, *u1i = state + 3 * lanes;
    for (std::size_t i = n; i-- > 0;) {
        if (causal) {
            float* o = causal + i * causalStride;
            for (std::size_t l = 0; l < lanes; ++l) o[l] = o[l] + (u0r[l] + u1r[l]);
            if (i == 0) break;
        }
        anticausalStep(q0, q1, in + i * stride, lanes, u0r, u0i, u1r, u1i);
    }
}
// Both parts in one entry: forward when `forward`, else backward.
template <std::size_t L>
inline void bandLanesImpl(bool forward, const GaussianPlan& plan, const float* in, std::size_t n, std::size_t stride,
                          std::size_t lanes, float* state, float* causal, std::size_t causalStride) {
    if (forward) causalBandImpl<L>(plan, in, n, stride, lanes, state, causal, causalStride);
    else anticausalBandImpl<L>(plan, in, n, stride, lanes, state, causal, causalStride);
}
void bandLanesPortable(bool forward, const GaussianPlan& plan, const float* in, std::size_t n, std::size_t stride,
                       std::size_t lanes, float* state, float* causal, std::size_t causalStride) {
    if (lanes == 64) bandLanesImpl<64>(forward, plan, in, n, stride, lanes, state, causal, causalStride);
    else bandLanesImpl<0>(forward, plan, in, n, stride, lanes, state, causal, causalStride);
}
[[gnu::target("avx2"), MTL_FLATTEN]] void bandLanesAVX2(bool forward, const GaussianPlan& plan, const float* in, std::size_t n,
                                                        std::size_t stride, std::size_t lanes, float* state, float* causal,
                                                        std::size_t causalStride) {
    if (lanes == 64) bandLanesImpl<64>(forward, plan, in, n, stride, lanes, state, causal, causalStride);
    else bandLanesImpl<0>(forward, plan, in, n, stride, lanes, state, causal, causalStride);
}
void bandLanes(bool forward, const GaussianPlan& plan, const float* in, std::size_t n, std::size_t stride, std::size_t lanes,
               float* state, float* causal, std::size_t causalStride) {
    static const auto run = cpu::has(cpu::AVX2) ? &bandLanesAVX2 : &bandLanesPortable;
    run(forward, plan, in, n, stride, lanes, state, causal, causalStride);
}

}  // namespace

namespace {

typedef float f32x4 __attribute__((vector_size(16)));
typedef float f32x8 __attribute__((vector_size(32)));

// 8-wide values are never returned from a function (the ABI differs with and
// without AVX): loaded in place.
inline void load8(f32x8& v, const float* p) { std::memcpy(&v, p, sizeof v); }
inline f32x4 load4(const float* p) {
    f32x4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The inner loops of the direct blur, compiled twice (portable and AVX2) like
// filterLanes; without contraction both give the same bits.
struct BlurLoops {
    // The most taps a direct kernel has (radius 12).
    static constexpr std::size_t kMaxTaps = 25;

    // out[x] = sum over k < count of taps[k] padded[x + k], x < w (RGBA texels), from 0 on.
    // N > 0 is the tap count known at compile time: the tap loop unrolls, the
    // weights are splatted once into registers (the stores through `out` may
    // alias the caller's array, which would make every step load them again),
    // and each step makes four pixels, two 8-wide sums side by side. N = 0 takes
    // `count`. The same sums in the same order either way.
    template <std::size_t N>
    static inline void horizontal(const float* taps, std::size_t count, const float* padded, float* out, std::size_t w) {
        std::size_t x = 0;
        if constexpr (N > 0) {
            f32x8 weight[N];
            for (std::size_t k = 0; k < N; ++k) weight[k] = f32x8{} + taps[k];
            for (; x + 4 <= w; x += 4) {
                f32x8 lo = {}, hi = {};
                for (std::size_t k = 0; k < N; ++k) {
                    f32x8 a, b;
                    load8(a, padded + (x + k) * 4);
                    load8(b, padded + (x + 2 + k) * 4);
                    lo += weight[k] * a;
                    hi += weight[k] * b;
                }
                std::memcpy(out + x * 4, &lo, sizeof lo);
                std::memcpy(out + x * 4 + 8, &hi, sizeof hi);
            }
        }
        const std::size_t n = N ? N : count;
        for (; x + 2 <= w; x += 2) {
            f32x8 acc = {};
            for (std::size_t k = 0; k < n; ++k) {
                f32x8 v;
                load8(v, padded + (x + k) * 4);
                acc += taps[k] * v;
            }
            std::memcpy(out + x * 4, &acc, sizeof acc);
        }
        for (; x < w; ++x) {
            f32x4 acc = {};
            for (std::size_t k = 0; k < n; ++k) acc += taps[k] * load4(padded + (x + k) * 4);
            std::memcpy(out + x * 4, &acc, sizeof acc);
        }
    }
    // out[j] = sum over k < count of weights[k] rows[k][j], j < n (a multiple of 4), from 0 on.
    // N as for horizontal: weights and row pointers held in registers, sixteen
    // floats a step.
    template <std::size_t N>
    static inline void vertical(const float* const* rows, const float* weights, std::size_t count, float* out, std::size_t n) {
        std::size_t j = 0;
        if constexpr (N > 0) {
            f32x8 weight[N];
            const float* from[N];
            for (std::size_t k = 0; k < N; ++k) {
                weight[k] = f32x8{} + weights[k];
                from[k] = rows[k];
            }
            for (; j + 16 <= n; j += 16) {
                f32x8 lo = {}, hi = {};
                for (std::size_t k = 0; k < N; ++k) {
                    f32x8 a, b;
                    load8(a, from[k] + j);
                    load8(b, from[k] + j + 8);
                    lo += weight[k] * a;
                    hi += weight[k] * b;
                }
                std::memcpy(out + j, &lo, sizeof lo);
                std::memcpy(out + j + 8, &hi, sizeof hi);
            }
        }
        const std::size_t taps = N ? N : count;
        for (; j + 8 <= n; j += 8) {
            f32x8 acc = {};
            for (std::size_t k = 0; k < taps; ++k) {
                f32x8 v;
                load8(v, rows[k] + j);
                acc += weights[k] * v;
            }
            std::memcpy(out + j, &acc, sizeof acc);
        }
        for (; j < n; j += 4) {
            f32x4 acc = {};
            for (std::size_t k = 0; k < taps; ++k) acc += weights[k] * load4(rows[k] + j);
            std::memcpy(out + j, &acc, sizeof acc);
        }
    }
    // The loop of `count` taps: unrolled for every count up to kMaxTaps.
    template <std::size_t N = 1>
    static inline void horizontalTaps(const float* taps, std::size_t count, const float* padded, float* out, std::size_t w) {
        if constexpr (N <= kMaxTaps) {
            if (count == N) return horizontal<N>(taps, count, padded, out, w);
            horizontalTaps<N + 1>(taps, count, padded, out, w);
        } else {
            horizontal<0>(taps, count, padded, out, w);
        }
    }
    template <std::size_t N = 1>
    static inline void verticalTaps(const float* const* rows, const float* weights, std::size_t count, float* out, std::size_t n) {
        if constexpr (N <= kMaxTaps) {
            if (count == N) return vertical<N>(rows, weights, count, out, n);
            verticalTaps<N + 1>(rows, weights, count, out, n);
        } else {
            vertical<0>(rows, weights, count, out, n);
        }
    }
};

void horizontalPortable(const float* taps, std::size_t count, const float* padded, float* out, std::size_t w) {
    BlurLoops::horizontalTaps(taps, count, padded, out, w);
}
[[gnu::target("avx2"), MTL_FLATTEN]] void horizontalAVX2(const float* taps, std::size_t count, const float* padded, float* out,
                                                         std::size_t w) {
    BlurLoops::horizontalTaps(taps, count, padded, out, w);
}
void verticalPortable(const float* const* rows, const float* weights, std::size_t count, float* out, std::size_t n) {
    BlurLoops::verticalTaps(rows, weights, count, out, n);
}
[[gnu::target("avx2"), MTL_FLATTEN]] void verticalAVX2(const float* const* rows, const float* weights, std::size_t count,
                                                       float* out, std::size_t n) {
    BlurLoops::verticalTaps(rows, weights, count, out, n);
}
struct BlurDispatch {
    decltype(&horizontalPortable) horizontal;
    decltype(&verticalPortable) vertical;
};
const BlurDispatch& blurLoops() {
    static const BlurDispatch loops = cpu::has(cpu::AVX2) ? BlurDispatch{&horizontalAVX2, &verticalAVX2}
                                                          : BlurDispatch{&horizontalPortable, &verticalPortable};
    return loops;
}

// The separable blur of a w x h RGBA float image whose rows come from
// `read(y, out)` (w x 4 floats) and go to `write(y, x0, n, in)` (texels
// [x0, x0 + n) of row y). The direct kernel needs no frame-sized plane: its
// vertical pass of row y reads the horizontal rows y - r .. y + r only, so each
// band of rows keeps them in a ring of 2r + 1 rows of its own. The recursive
// filter's horizontal pass goes through a float plane.
template <class Read, class Write>
bool blurRows(const GaussianPlan& plan, bool clamp, std::size_t w, std::size_t h, Read&& read, Write&& write,
              qx::Error* error) {
    ThreadPool& pool = ThreadPool::shared();
    if (!plan.recursive) {
        // Direct kernel: every output sums its taps from the leftmost (topmost) on,
        // starting at 0; past an edge a tap reads the edge texel (clamp) or zero.
        // Two pixels per 8-wide step along a row, eight floats of a row per step
        // down the columns. A band also makes the r horizontal rows on either side
        // of it that its neighbours make: bands of r times the pool's chunk of rows
        // (16 r unless a test shrinks the chunk) hold that to an eighth of the
        // horizontal work.
        const std::size_t r = plan.taps.size() / 2, ring = 2 * r + 1, n = w * 4;
        const float* taps = plan.taps.data();
        const BlurDispatch& loops = blurLoops();
        const std::size_t band = pool.rowsPerChunk() * r;
        pool.parallelFor(h, band, [&](std::size_t a, std::size_t b) {
            thread_local std::vector<float> padded, rows, line;
            thread_local std::vector<const float*> sources;
            padded.resize((w + 2 * r) * 4);
            rows.resize(ring * n);
            line.resize(n);
            sources.resize(ring);
            float* row = padded.data() + r * 4;
            // Horizontal row y into ring row y mod (2r + 1): rows y - r .. y + r never share one.
            auto horizontalRow = [&](std::size_t y) {
                read(y, row);
                for (std::size_t i = 0; i < r; ++i) {
                    for (std::size_t c = 0; c < 4; ++c) {
                        padded[i * 4 + c] = clamp ? row[c] : 0.0f;
                        row[(w + i) * 4 + c] = clamp ? row[(w - 1) * 4 + c] : 0.0f;
                    }
                }
                loops.horizontal(taps, ring, padded.data(), rows.data() + (y % ring) * n, w);
            };
            for (std::size_t y = a > r ? a - r : 0; y < std::min(h, a + r); ++y) horizontalRow(y);
            for (std::size_t y = a; y < b; ++y) {
                if (y + r < h) horizontalRow(y + r);
                std::size_t count = 0;
                float weights[64];
                for (std::size_t k = 0; k < ring; ++k) {
                    const std::ptrdiff_t yy = std::ptrdiff_t(y + k) - std::ptrdiff_t(r);
                    if (!clamp && (yy < 0 || yy >= std::ptrdiff_t(h))) continue;
                    const std::size_t source = std::size_t(std::clamp<std::ptrdiff_t>(yy, 0, std::ptrdiff_t(h) - 1));
                    sources[count] = rows.data() + (source % ring) * n;
                    weights[count++] = taps[k];
                }
                loops.vertical(sources.data(), weights, count, line.data(), n);
                write(y, 0, w, line.data());
            }
        });
        return true;
    }
    // Recursive filter. Along rows: four rows at a time, interleaved so that their
    // 16 channels form the lanes of one recursion (a single row's four lanes leave
    // most of a vector unit idle while the recursion's chain of dependent steps
    // sets the pace). Down the columns: strips of 16 columns, 64 lanes walking
    // down together. The rows go through in bands, not through a frame-sized
    // plane (133 MB at 4K): a band's horizontal rows are made into a band buffer,
    // and the causal part of the column recursion carries its state from band to
    // band. The anticausal part runs from the bottom up, so its state at a band's
    // lower edge depends on every row below: a first sweep from the bottom band
    // up makes the rows again and keeps only that state at each band's edge, and
    // the top-down sweep restarts each band's anticausal part from it. The same
    // operations per value as one pass over whole columns, so the same bits, for
    // one more horizontal pass (but over the first band) and one more anticausal sweep.
    constexpr std::size_t kRows = 4, kStrip = 16, kStripLanes = kStrip * 4, kState = 4 * kStripLanes;
    const std::size_t band = pool.rowsPerChunk() * kRows, bands = (h + band - 1) / band;
    const std::size_t strips = (w + kStrip - 1) / kStrip, stateFloats = strips * kState, n = w * 4;
    FloatImage rows, causal;
    const auto states = TextureStorage::allocate(((bands + 1) * stateFloats * sizeof(float) + 4095) / 4096 * 4096);
    if (!states || !FloatImage::make(w, std::min(band, h), &rows) || !FloatImage::make(w, std::min(band, h), &causal)) {
        *error = qx::Error(kCommandBufferErrorDomain, CommandBufferErrorOutOfMemory, "MPSImageGaussianBlur: out of memory");
        return false;
    }
    // State block b < bands: the anticausal state at the last row of band b. Block
    // `bands`: the causal state, carried down.
    float* const stateBlocks = reinterpret_cast<float*>(states->data());
    auto anticausalAt = [&](std::size_t b, std::size_t s) { return stateBlocks + b * stateFloats + s * kState; };
    auto causalState = [&](std::size_t s) { return stateBlocks + bands * stateFloats + s * kState; };
    auto stripOf = [&](std::size_t s, std::size_t& x0, std::size_t& lanes) {
        x0 = s * kStrip;
        lanes = (std::min(w, x0 + kStrip) - x0) * 4;
    };
    // The horizontal rows y0 .. y0 + count - 1 into the band buffer.
    auto horizontalBand = [&](std::size_t y0, std::size_t count) {
        pool.parallelFor((count + kRows - 1) / kRows, 1, [&](std::size_t a, std::size_t b) {
            // Working rows kept per thread: made afresh per chunk, zeroing them cost
            // as much as a tenth of the blur.
            thread_local std::vector<float> row, in16, out16, scratch;
            row.resize(w * 4);
            in16.resize(w * 4 * kRows);
            out16.resize(w * 4 * kRows);
            for (std::size_t g = a; g < b; ++g) {
                const std::size_t first = g * kRows, count4 = std::min(kRows, count - first), lanes = 4 * count4;
                for (std::size_t r = 0; r < count4; ++r) {
                    read(y0 + first + r, row.data());
                    for (std::size_t i = 0; i < w; ++i) std::memcpy(&in16[i * lanes + r * 4], &row[i * 4], 16);
                }
                filterLanes(plan, clamp, in16.data(), out16.data(), w, lanes, lanes, lanes, scratch);
                for (std::size_t r = 0; r < count4; ++r) {
                    float* to = rows.row(first + r);
                    for (std::size_t i = 0; i < w; ++i) std::memcpy(to + i * 4, &out16[i * lanes + r * 4], 16);
                }
            }
        });
    };
    // Where the recursions start: a constant history before and after the column
    // (its edge sample, or zero), whose sums the plan holds.
    auto startStates = [&](const float* edgeRow, bool anticausal, auto&& block) {
        const DerichePole& q0 = plan.poles[0];
        const DerichePole& q1 = plan.poles[1];
        for (std::size_t s = 0; s < strips; ++s) {
            std::size_t x0, lanes;
            stripOf(s, x0, lanes);
            float* u = block(s);
            for (std::size_t l = 0; l < lanes; ++l) {
                const float edge = clamp ? edgeRow[x0 * 4 + l] : 0.0f;
                u[l] = (anticausal ? q0.sr : q0.cr) * edge;
                u[lanes + l] = (anticausal ? q0.si : q0.ci) * edge;
                u[2 * lanes + l] = (anticausal ? q1.sr : q1.cr) * edge;
                u[3 * lanes + l] = (anticausal ? q1.si : q1.ci) * edge;
            }
        }
    };
    auto bandRows = [&](std::size_t b, std::size_t& y0, std::size_t& count) {
        y0 = b * band;
        count = std::min(band, h - y0);
    };
    // Bottom-up: the anticausal state at the last row of every band.
    for (std::size_t b = bands; b-- > 0;) {
        std::size_t y0, count;
        bandRows(b, y0, count);
        horizontalBand(y0, count);
        if (b == bands - 1) startStates(rows.row(count - 1), true, [&](std::size_t s) { return anticausalAt(b, s); });
        if (b == 0) break;
        pool.parallelFor(strips, 1, [&](std::size_t a, std::size_t e) {
            for (std::size_t s = a; s < e; ++s) {
                std::size_t x0, lanes;
                stripOf(s, x0, lanes);
                float* to = anticausalAt(b - 1, s);
                std::memcpy(to, anticausalAt(b, s), kState * sizeof(float));
                bandLanes(false, plan, rows.row(0) + x0 * 4, count, n, lanes, to, nullptr, 0);
            }
        });
    }
    // Top-down: each band's rows again (the first band's are still in the band
    // buffer, the bottom-up sweep's last), the causal part carried on, the
    // anticausal part from the band's kept state, the output written.
    for (std::size_t b = 0; b < bands; ++b) {
        std::size_t y0, count;
        bandRows(b, y0, count);
        if (b > 0) horizontalBand(y0, count);
        if (b == 0) startStates(rows.row(0), false, causalState);
        pool.parallelFor(strips, 1, [&](std::size_t a, std::size_t e) {
            for (std::size_t s = a; s < e; ++s) {
                std::size_t x0, lanes;
                stripOf(s, x0, lanes);
                bandLanes(true, plan, rows.row(0) + x0 * 4, count, n, lanes, causalState(s), causal.row(0) + x0 * 4, n);
                bandLanes(false, plan, rows.row(0) + x0 * 4, count, n, lanes, anticausalAt(b, s), causal.row(0) + x0 * 4, n);
            }
        });
        pool.parallelFor(count, pool.rowsPerChunk(), [&](std::size_t a, std::size_t e) {
            for (std::size_t y = a; y < e; ++y) write(y0 + y, 0, w, causal.row(y));
        });
    }
    return true;
}

}  // namespace

// Out to 4 sigma, less the outermost pairs of taps that weigh under 2^-16 of the
// kernel each: a small sigma's last tap can lie well past 4 sigma (at sigma 0.64,
// the film grain's, tap 3 weighs 9e-6 of the kernel), and dropping it saves two of
// seven taps while it moves a result by less than 2^-14 of the largest input.
int MPSGaussianDirectRadius(float sigma) {
    if (!(sigma <= kDirectSigmaLimit)) return 0;
    int r = std::max(1, int(std::ceil(4.0f * sigma)));
    auto weight = [&](int i) { return std::exp(-0.5 * double(i) * i / (double(sigma) * sigma)); };
    double total = weight(0);
    for (int i = 1; i <= r; ++i) total += 2.0 * weight(i);
    while (r > 1 && weight(r) / total < 1.0 / 65536.0) --r;
    return r;
}

namespace {

bool validSigma(float sigma, qx::Error* error) {
    if (sigma >= 0.0f && std::isfinite(sigma)) return true;
    *error = filterError("MPSImageGaussianBlur sigma must be a finite value of at least 0");
    return false;
}

// The blur of a w x h image whose rows come from `read(y, out)` into `out` (that
// size), reading no row that it writes; sigma valid.
template <class Read>
bool blurInto(float sigma, MPSImageEdgeMode mode, std::size_t w, std::size_t h, Read&& read, const TextureView& out,
              qx::Error* error) {
    if (sigma == 0.0f) {
        ThreadPool& pool = ThreadPool::shared();
        pool.parallelFor(h, pool.rowsPerChunk(), [&](std::size_t a, std::size_t b) {
            std::vector<float> row(w * 4);
            for (std::size_t y = a; y < b; ++y) {
                read(y, row.data());
                writeRow(out, y, row.data());
            }
        });
        return true;
    }
    const bool clamp = mode == MPSImageEdgeMode::Clamp;
    return blurRows(
        planGaussian(sigma), clamp, w, h, read,
        [&](std::size_t y, std::size_t x0, std::size_t n, const float* row) { writeTexelRow(out, y, x0, n, row); }, error);
}

}  // namespace

bool MPSRunGaussianBlur(float sigma, MPSImageEdgeMode mode, const Texture& source, const Texture& destination, qx::Error* error) {
    if (source.textureType() != TextureType::Type2D || destination.textureType() != TextureType::Type2D ||
        source.width() != destination.width() || source.height() != destination.height()) {
        *error = filterError("MPSImageGaussianBlur needs 2D source and destination textures of one size");
        return false;
    }
    if (!validSigma(sigma, error)) return false;
    const std::size_t w = source.width(), h = source.height();
    const TextureView in = source.view(), out = destination.view();
    // Every row is read before it is written, except in the banded blurs: there
    // bands read rows that their neighbours write, so a blur in place reads a copy.
    const bool banded = sigma != 0.0f;
    TextureView from = in;
    std::unique_ptr<TextureStorage> copy;
    if (banded && in.data == out.data) {
        const std::size_t bytes = in.rowBytes * h;
        copy = TextureStorage::allocate((bytes + 4095) / 4096 * 4096);
        if (!copy) {
            *error = qx::Error(kCommandBufferErrorDomain, CommandBufferErrorOutOfMemory, "MPSImageGaussianBlur: out of memory");
            return false;
        }
        std::memcpy(copy->data(), in.data, bytes);
        from.data = copy->data();
    }
    return blurInto(
        sigma, mode, w, h, [&](std::size_t y, float* row) { readRow(from, y, row); }, out, error);
}

namespace {

// ---- Lanczos ------------------------------------------------------------------------
//
// Separable Lanczos-3. Output pixel o of an axis scaled by s = out / in sits at
// source position c = (o + 0.5) / s - 0.5 (pixel centres line up). Upscaling weighs
// the source pixels i with L((i - c)) over |i - c| < 3; downscaling widens the
// kernel to L((i - c) s) over |i - c| < 3 / s, so that it also removes what the
// smaller grid cannot hold instead of aliasing it. Weights are normalised to sum 1;
// taps past an edge land on the edge pixel (the edge repeats). An axis whose size
// does not change is copied, not filtered: identity never rests on arithmetic.
//
// The plan is made once per call in double precision, with the edge folded in, so
// the passes read only pixels inside the row and check no bounds: the horizontal
// pass accumulates four channels at a time per output pixel, the vertical pass
// walks whole rows in blocks of 8 floats.

// For each output index: the first source index and `count` normalised weights.
struct Taps {
    std::vector<std::size_t> first;
    std::vector<std::size_t> count;
    std::vector<float> weights;  // `width` per output
    std::size_t width = 0;
    bool identity = false;
    // Outputs are taken in pairs where two neighbours have as many taps (see
    // scaleRow): for the first of such a pair, `pairAt` is where its weights
    // start in `pairWeights`, eight a tap (four of each output); kSingle for an
    // output taken alone. A pair whose weights are those of the pair before it
    // (every pair inside a row shrunk by a whole factor, as the face raster's by
    // 4) shares their place: the row pass then reads its weights from the
    // nearest cache instead of streaming a table of the whole row (370 KB for
    // that raster) through it for every row.
    static constexpr std::size_t kSingle = ~std::size_t{0};
    std::vector<std::size_t> pairAt;
    std::vector<float> pairWeights;
    // Runs of kGroup pairs with as many taps each are taken together (see
    // LanczosLoops::pairGroup): for the first output of such a run, how its pairs
    // hold their weights, in one shared place or in places one after another (the
    // plan lays them out in order); kNoGroup elsewhere. Decided here once, not
    // for every row.
    static constexpr std::size_t kGroup = 4;
    enum GroupWeights : std::uint8_t { kNoGroup, kSharedWeights, kWeightsInTurn };
    std::vector<GroupWeights> group;
};

double lanczos3(double t) {
    t = std::fabs(t);
    if (t < 1e-12) return 1.0;
    if (t >= 3.0) return 0.0;
    // sin(pi k) is 0 at every whole k, which sin() of a rounded pi does not give.
    if (t == std::floor(t)) return 0.0;
    const double pt = M_PI * t;
    return 3.0 * std::sin(pt) * std::sin(pt / 3.0) / (pt * pt);
}

Taps planLanczos(std::size_t in, std::size_t out) {
    Taps taps;
    if (in == out) {
        taps.identity = true;
        return taps;
    }
    const double scale = double(out) / double(in);
    const double support = scale < 1.0 ? 3.0 / scale : 3.0;
    const double stretch = scale < 1.0 ? scale : 1.0;
    taps.width = std::min<std::size_t>(std::size_t(std::ceil(support) * 2 + 1), in);
    taps.first.resize(out);
    taps.count.resize(out);
    taps.weights.assign(out * taps.width, 0.0f);
    std::vector<double> folded(taps.width);
    const auto last = std::ptrdiff_t(in) - 1;
    for (std::size_t o = 0; o < out; ++o) {
        const double centre = (double(o) + 0.5) / scale - 0.5;
        const auto lo = std::ptrdiff_t(std::ceil(centre - support));
        const auto hi = std::ptrdiff_t(std::floor(centre + support));
        const std::ptrdiff_t a = std::clamp<std::ptrdiff_t>(lo, 0, last), b = std::clamp<std::ptrdiff_t>(hi, 0, last);
        const std::size_t n = std::min(std::size_t(b - a + 1), taps.width);
        std::fill(folded.begin(), folded.end(), 0.0);
        double sum = 0;
        for (std::ptrdiff_t i = lo; i <= hi; ++i) {
            const double v = lanczos3((double(i) - centre) * stretch);
            const std::size_t k = std::size_t(std::clamp<std::ptrdiff_t>(i, a, a + std::ptrdiff_t(n) - 1) - a);
            folded[k] += v;
            sum += v;
        }
        taps.first[o] = std::size_t(a);
        taps.count[o] = n;
        for (std::size_t k = 0; k < n; ++k) taps.weights[o * taps.width + k] = float(folded[k] / sum);
    }
    taps.pairAt.assign(out, Taps::kSingle);
    taps.pairWeights.resize((out / 2) * taps.width * 8);
    std::size_t used = 0, previous = Taps::kSingle, previousCount = 0;
    for (std::size_t o = 0; o < out;) {
        const std::size_t n = taps.count[o];
        if (o + 1 == out || taps.count[o + 1] != n) {
            ++o;
            continue;
        }
        float* const block = taps.pairWeights.data() + used;
        for (std::size_t k = 0; k < n; ++k) {
            std::fill_n(block + k * 8, 4, taps.weights[o * taps.width + k]);
            std::fill_n(block + k * 8 + 4, 4, taps.weights[(o + 1) * taps.width + k]);
        }
        const bool same = previous != Taps::kSingle && previousCount == n &&
                          std::equal(block, block + n * 8, taps.pairWeights.data() + previous);
        if (same) {
            taps.pairAt[o] = previous;
        } else {
            taps.pairAt[o] = previous = used;
            previousCount = n;
            used += n * 8;
        }
        o += 2;
    }
    taps.pairWeights.resize(used);
    taps.group.assign(out, Taps::kNoGroup);
    for (std::size_t x = 0; x + 2 * Taps::kGroup <= out; ++x) {
        const std::size_t n = taps.count[x];
        bool shared = true, inTurn = true;
        for (std::size_t g = 0; g < Taps::kGroup && (shared || inTurn); ++g) {
            const std::size_t at = taps.pairAt[x + 2 * g];
            const bool paired = at != Taps::kSingle && taps.count[x + 2 * g] == n;
            shared = shared && paired && at == taps.pairAt[x];
            inTurn = inTurn && paired && at == taps.pairAt[x] + g * n * 8;
        }
        taps.group[x] = shared ? Taps::kSharedWeights : inTurn ? Taps::kWeightsInTurn : Taps::kNoGroup;
    }
    return taps;
}

// The plan of an axis from `in` to `out` texels, made once for the last few
// sizes asked for: the face raster scales every new frame of a clip between the
// same sizes, and a plan's weights (two sines a tap, in double) cost as much as
// a tenth of the row pass.
std::shared_ptr<const Taps> lanczosPlan(std::size_t in, std::size_t out) {
    constexpr std::size_t kKept = 4;
    struct Kept {
        std::size_t in, out;
        std::shared_ptr<const Taps> taps;
    };
    static std::mutex lock;
    static std::vector<Kept> kept;  // the latest last
    {
        std::lock_guard<std::mutex> hold(lock);
        for (std::size_t i = 0; i < kept.size(); ++i)
            if (kept[i].in == in && kept[i].out == out) {
                std::rotate(kept.begin() + std::ptrdiff_t(i), kept.begin() + std::ptrdiff_t(i) + 1, kept.end());
                return kept.back().taps;
            }
    }
    auto taps = std::make_shared<const Taps>(planLanczos(in, out));
    std::lock_guard<std::mutex> hold(lock);
    if (kept.size() == kKept) kept.erase(kept.begin());
    kept.push_back({in, out, taps});
    return taps;
}

// The two passes' loops, compiled twice (portable and AVX2) like the blur's;
// without contraction both give the same bits.
// Floats of room before and after a source row that scaleRow reads (one pixel).
constexpr std::size_t kRowSlack = 4;

struct LanczosLoops {
    // Two outputs of `count` taps each at once, one in each half of an 8-wide
    // register: out[0..3] = sum_k w[8k..8k+3] p[k], out[4..7] = sum_k w[8k+4..8k+7] p1[k].
    // Each lane adds its products in the order it would alone, so the bits are
    // those of one output at a time. N > 0 is the count known at compile time.
    template <std::size_t N>
    static inline void pair(const float* p, const float* p1, const float* w, std::size_t count, float* out) {
        const std::size_t n = N ? N : count;
        f32x8 acc = {};
        for (std::size_t k = 0; k < n; ++k) {
            // Pixel k of p and pixel k of p1 from two 8-wide loads and one blend
            // (the loads reach a pixel past p's and before p1's, see scaleRow).
            f32x8 a, b;
            load8(a, p + k * 4);
            load8(b, p1 + k * 4 - 4);
            const f32x8 v = __builtin_shufflevector(a, b, 0, 1, 2, 3, 12, 13, 14, 15);
            f32x8 weight;
            load8(weight, w + k * 8);
            acc += weight * v;
        }
        std::memcpy(out, &acc, sizeof acc);
    }
    // kGroup pairs of N taps side by side, outputs x .. x + 2 kGroup - 1: one
    // pair's sum is a chain of dependent additions that waits on each, and
    // independent chains run in the gaps. Each lane adds in the order of pair<N>,
    // so the bits are the same. Shared: the pairs share one place of weights,
    // else their places follow one another from w.
    static constexpr std::size_t kGroup = Taps::kGroup;
    template <std::size_t N, bool Shared>
    static inline void pairGroup(const Taps& tx, const float* in, std::size_t x, const float* w, float* out) {
        const float* p[kGroup];
        const float* p1[kGroup];
        f32x8 acc[kGroup];
        for (std::size_t g = 0; g < kGroup; ++g) {
            p[g] = in + tx.first[x + 2 * g] * 4;
            p1[g] = in + tx.first[x + 2 * g + 1] * 4;
            acc[g] = f32x8{};
        }
        // Two taps a turn: the loop's own count, compare and branch come once for
        // eight products instead of four.
#pragma GCC unroll 2
        for (std::size_t k = 0; k < N; ++k)
            for (std::size_t g = 0; g < kGroup; ++g) {
                f32x8 weight;
                load8(weight, w + ((Shared ? 0 : g * N) + k) * 8);
                const f32x4 a = load4(p[g] + k * 4), b = load4(p1[g] + k * 4);
                acc[g] += weight * __builtin_shufflevector(a, b, 0, 1, 2, 3, 4, 5, 6, 7);
            }
        for (std::size_t g = 0; g < kGroup; ++g) std::memcpy(out + (x + 2 * g) * 4, &acc[g], sizeof acc[g]);
    }
    // One row of `dw` RGBA pixels from one of `sw`: out[x] = sum_k w[x][k] in[first[x] + k],
    // two outputs at a time where the plan pairs them, and kGroup pairs at a time
    // where they follow one another with their weights shared or in turn. Pairs
    // of N taps run unrolled (N > 0), others through the loop. `in` has a pixel of
    // room before and after the row (kRowSlack), which pairs read but do not use.
    template <std::size_t N> static void scaleRowOf(const Taps& tx, const float* in, float* out, std::size_t dw) {
        std::size_t x = 0;
        while (x < dw) {
            const float* p = in + tx.first[x] * 4;
            const std::size_t n = tx.count[x];
            if constexpr (N > 0) {
                if (tx.group[x] != Taps::kNoGroup && n == N) {
                    const float* w = tx.pairWeights.data() + tx.pairAt[x];
                    if (tx.group[x] == Taps::kSharedWeights) pairGroup<N, true>(tx, in, x, w, out);
                    else pairGroup<N, false>(tx, in, x, w, out);
                    x += 2 * kGroup;
                    continue;
                }
            }
            if (tx.pairAt[x] != Taps::kSingle) {
                const float* p1 = in + tx.first[x + 1] * 4;
                const float* w = tx.pairWeights.data() + tx.pairAt[x];
                if (n == N) pair<N>(p, p1, w, n, out + x * 4);
                else pair<0>(p, p1, w, n, out + x * 4);
                x += 2;
                continue;
            }
            const float* w = tx.weights.data() + x * tx.width;
            f32x4 acc = {0, 0, 0, 0};
            for (std::size_t k = 0; k < n; ++k) acc += w[k] * load4(p + k * 4);
            std::memcpy(out + x * 4, &acc, sizeof acc);
            ++x;
        }
    }
    // The row unrolled for the count of most of its outputs (that of the middle
    // one), for every count up to the blur's kMaxTaps.
    template <std::size_t N = 1>
    static void scaleRowTaps(std::size_t common, const Taps& tx, const float* in, float* out, std::size_t dw) {
        if constexpr (N <= BlurLoops::kMaxTaps) {
            if (common == N) return scaleRowOf<N>(tx, in, out, dw);
            scaleRowTaps<N + 1>(common, tx, in, out, dw);
        } else {
            scaleRowOf<0>(tx, in, out, dw);
        }
    }
    static void scaleRow(const Taps& tx, const float* in, float* out, std::size_t dw) {
        scaleRowTaps(tx.count[dw / 2], tx, in, out, dw);
    }
};

void scaleRowPortable(const Taps& tx, const float* in, float* out, std::size_t dw) { LanczosLoops::scaleRow(tx, in, out, dw); }
[[gnu::target("avx2"), MTL_FLATTEN]] void scaleRowAVX2(const Taps& tx, const float* in, float* out, std::size_t dw) {
    LanczosLoops::scaleRow(tx, in, out, dw);
}

void scaleRow(const Taps& tx, const float* in, float* out, std::size_t dw) {
    static const auto run = cpu::has(cpu::AVX2) ? &scaleRowAVX2 : &scaleRowPortable;
    run(tx, in, out, dw);
}

}  // namespace

namespace {

// The scale of `source` to dw x dh, its rows handed to `sink`: sink.place(y,
// scratch) says where row y's dw RGBA floats are to go (`scratch` or a place of
// the sink's own), sink.done(y, values) takes the row once it is there.
template <class Sink>
bool lanczosScale(const Texture& source, std::size_t dw, std::size_t dh, qx::Error* error, bool sourceFlipped, const Sink& sink) {
    const std::size_t sw = source.width(), sh = source.height();
    if (sw == 0 || sh == 0 || dw == 0 || dh == 0) return true;
    const std::shared_ptr<const Taps> columns = lanczosPlan(sw, dw), lines = lanczosPlan(sh, dh);
    const Taps &tx = *columns, &ty = *lines;
    const TextureView in = source.view();
    auto sourceRow = [&](std::size_t y) { return sourceFlipped ? sh - 1 - y : y; };
    ThreadPool& pool = ThreadPool::shared();
    if (ty.identity) {
        // One pass, row to row.
        pool.parallelFor(sh, pool.rowsPerChunk(), [&](std::size_t a, std::size_t b) {
            std::vector<float> row(sw * 4 + 2 * kRowSlack), scaled(dw * 4);
            float* const line = row.data() + kRowSlack;
            for (std::size_t y = a; y < b; ++y) {
                readRow(in, sourceRow(y), line);
                if (tx.identity) {
                    sink.done(y, line);
                } else {
                    float* const target = sink.place(y, scaled.data());
                    scaleRow(tx, line, target, dw);
                    sink.done(y, target);
                }
            }
        });
        return true;
    }
    FloatImage horizontal;
    if (!FloatImage::make(dw, sh, &horizontal))
        return qx::fail(error, qx::Error(kCommandBufferErrorDomain, CommandBufferErrorOutOfMemory,
                                         "MPSImageLanczosScale: out of memory"));
    // A float source's inner rows are scaled where they lie, without a copy: the
    // pixel of room either side that the pairs read (and do not use) is then the
    // last of the row above or the first of the row below, inside the texture's
    // storage. Its first and last rows, whose room would lie outside, are copied.
    const bool inPlace = in.format == PixelFormat::RGBA32Float;
    pool.parallelFor(sh, pool.rowsPerChunk(), [&](std::size_t a, std::size_t b) {
        // Not zeroed: each row is read over it whole, and only the room either side
        // is set once.
        std::unique_ptr<float[]> row(tx.identity ? nullptr : new float[sw * 4 + 2 * kRowSlack]);
        if (row) {
            std::fill_n(row.get(), kRowSlack, 0.0f);
            std::fill_n(row.get() + kRowSlack + sw * 4, kRowSlack, 0.0f);
        }
        for (std::size_t y = a; y < b; ++y) {
            const std::size_t from = sourceRow(y);
            if (tx.identity) {
                readRow(in, from, horizontal.row(y));
            } else if (inPlace && from > 0 && from + 1 < sh) {
                scaleRow(tx, reinterpret_cast<const float*>(in.data + from * in.rowBytes), horizontal.row(y), dw);
            } else {
                readRow(in, from, row.get() + kRowSlack);
                scaleRow(tx, row.get() + kRowSlack, horizontal.row(y), dw);
            }
        }
    });
    pool.parallelFor(dh, pool.rowsPerChunk(), [&](std::size_t a, std::size_t b) {
        std::vector<float> scratch(dw * 4);
        std::vector<const float*> rows(ty.width);
        for (std::size_t y = a; y < b; ++y) {
            for (std::size_t k = 0; k < ty.count[y]; ++k) rows[k] = horizontal.row(ty.first[y] + k);
            float* const target = sink.place(y, scratch.data());
            // The blur's vertical loop: row = sum_k w[k] rows[k], in the order of k.
            blurLoops().vertical(rows.data(), ty.weights.data() + y * ty.width, ty.count[y], target, dw * 4);
            sink.done(y, target);
        }
    });
    return true;
}

// Rows into a texture: a float destination takes them in place.
struct TextureSink {
    TextureView out;
    float* rowOf(std::size_t y) const { return reinterpret_cast<float*>(out.data + y * out.rowBytes); }
    float* place(std::size_t y, float* scratch) const { return out.format == PixelFormat::RGBA32Float ? rowOf(y) : scratch; }
    void done(std::size_t y, const float* values) const {
        if (values != rowOf(y)) writeRow(out, y, values);
    }
};

// Rows to the caller's function, from the filter's own row.
struct FunctionSink {
    const std::function<void(std::size_t y, const float* rgba)>& row;
    float* place(std::size_t, float* scratch) const { return scratch; }
    void done(std::size_t y, const float* values) const { row(y, values); }
};

}  // namespace

bool MPSRunLanczosScale(const Texture& source, const Texture& destination, qx::Error* error, bool sourceFlipped) {
    if (source.textureType() != TextureType::Type2D || destination.textureType() != TextureType::Type2D)
        return qx::fail(error, filterError("MPSImageLanczosScale needs 2D textures"));
    return lanczosScale(source, destination.width(), destination.height(), error, sourceFlipped,
                        TextureSink{destination.view()});
}

bool MPSRunLanczosScaleRows(const Texture& source, std::size_t width, std::size_t height, qx::Error* error,
                            bool sourceFlipped, const std::function<void(std::size_t y, const float* rgba)>& row) {
    if (source.textureType() != TextureType::Type2D) return qx::fail(error, filterError("MPSImageLanczosScale needs 2D textures"));
    return lanczosScale(source, width, height, error, sourceFlipped, FunctionSink{row});
}

void MPSImageGaussianBlur::encode(const std::shared_ptr<CommandBuffer>& commandBuffer, const std::shared_ptr<Texture>& source,
                                  const std::shared_ptr<Texture>& destination) const {
    if (!commandBuffer) return;
    const float sigma = m_sigma;
    const MPSImageEdgeMode mode = edgeMode;
    commandBuffer->addHostCommand([sigma, mode, source, destination](qx::Error* error) {
        if (!source || !destination) {
            *error = filterError("MPSImageGaussianBlur needs a source and a destination texture");
            return false;
        }
        return MPSRunGaussianBlur(sigma, mode, *source, *destination, error);
    });
}

void MPSImageLanczosScale::encode(const std::shared_ptr<CommandBuffer>& commandBuffer, const std::shared_ptr<Texture>& source,
                                  const std::shared_ptr<Texture>& destination) const {
    if (!commandBuffer) return;
    commandBuffer->addHostCommand([source, destination](qx::Error* error) {
        if (!source || !destination) {
            *error = filterError("MPSImageLanczosScale needs a source and a destination texture");
            return false;
        }
        return MPSRunLanczosScale(*source, *destination, error);
    });
}

}  // namespace mtl
