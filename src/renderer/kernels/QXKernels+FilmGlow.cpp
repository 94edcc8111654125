// SPDX-License-Identifier: Apache-2.0
// The film's glow kernels: the bloom's sparse pre-blur along rows
// (qxFilmSparseRows, and qxFilmHalationSparseRows with a waiting halation's
// chain pass in it), its bright source with the pre-blur along columns
// (qxFilmBloomSource, and row by row for the blur: QXFilmBloomSourcePlanes),
// the light of code values the halation blurs (qxFilmLight), and the glows'
// blur itself (QXFilmGlowBlur, see QXFilm.h).
//
// The blur is the Gaussian of the halation's luminance or of the bloom's bright
// source at full resolution. A glow blurred on a coarser grid depends on where
// its light sits in that grid: a lamp moved by a pixel changed its glow by up
// to a third of a stop. Here every pixel is filtered at its own place, with a
// Gaussian of sliding windowed sums (whose cost per pixel does not grow with
// the radius, see GlowKernel) along rows and then along columns, so content
// moved by n pixels gives a glow moved by n, and a glow that is Gaussian out to
// 5 sigma along each axis is round.
//
// Only the channels the glow uses are blurred: the halation reads nothing of its
// blur but the luminance, which the blur of the luminance gives as well (both
// are linear), so one plane instead of four; the bloom its colour, three. The
// rows pass takes eight rows at a time, turned so that each of the eight is one
// lane of 8-wide steps along the row; the columns pass runs down strips of
// columns, eight lanes a step. Each lane takes the same operations in the same
// order whatever its neighbours hold, and the groups of rows and strips of
// columns are fixed by the frame alone, so the result is the same bits on any
// thread count. One float plane of the frame (4 bytes a pixel for the halation,
// 12 for the bloom; each row its channels one after another) holds the rows
// pass's result for the columns pass.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "metal/MTLCommandBuffer.h"
#include "metal/MTLCPUFeatures.h"
#include "metal/MTLHalf.h"
#include "metal/MTLLibrary.h"
#include "metal/MTLRowKernel.h"
#include "metal/MTLTexture.h"
#include "metal/MTLThreadPool.h"
#include "renderer/QXFilm.h"
#include "renderer/kernels/QXFilmGlowParts.h"

namespace {

typedef float glow_f32x8 __attribute__((vector_size(32)));

constexpr std::size_t kGlowLanes = 8;
constexpr std::size_t kGlowStrip = 32;  // pixels a strip of the columns pass

// Eight rows of eight floats turned over: out[k][r] = in[r][k]. `in[r]` and
// `out + 8 k` need no alignment.
template <class Load, class Store> inline void turnEight(Load&& load, Store&& store) {
    glow_f32x8 r[8];
    // Unrolled, so that the rows go straight into registers (a loop took them through the stack).
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) load(i, r[i]);
    glow_f32x8 t[8], u[8];
    for (int i = 0; i < 4; ++i) {
        t[2 * i] = __builtin_shufflevector(r[2 * i], r[2 * i + 1], 0, 8, 1, 9, 4, 12, 5, 13);
        t[2 * i + 1] = __builtin_shufflevector(r[2 * i], r[2 * i + 1], 2, 10, 3, 11, 6, 14, 7, 15);
    }
    for (int i = 0; i < 2; ++i) {
        u[4 * i] = __builtin_shufflevector(t[4 * i], t[4 * i + 2], 0, 1, 8, 9, 4, 5, 12, 13);
        u[4 * i + 1] = __builtin_shufflevector(t[4 * i], t[4 * i + 2], 2, 3, 10, 11, 6, 7, 14, 15);
        u[4 * i + 2] = __builtin_shufflevector(t[4 * i + 1], t[4 * i + 3], 0, 1, 8, 9, 4, 5, 12, 13);
        u[4 * i + 3] = __builtin_shufflevector(t[4 * i + 1], t[4 * i + 3], 2, 3, 10, 11, 6, 7, 14, 15);
    }
    for (int i = 0; i < 4; ++i) {
        const glow_f32x8 low = __builtin_shufflevector(u[i], u[i + 4], 0, 1, 2, 3, 8, 9, 10, 11);
        const glow_f32x8 high = __builtin_shufflevector(u[i], u[i + 4], 4, 5, 6, 7, 12, 13, 14, 15);
        store(i, low);
        store(i + 4, high);
    }
}

// `rows` (8 rows of `stride` floats) into `across` (stride x 8: float j of row r
// at across[j * 8 + r]).
template <bool> inline void acrossRows(const float* rows, std::size_t stride, float* across) {
    for (std::size_t j = 0; j < stride; j += kGlowLanes)
        turnEight([&](int r, glow_f32x8& v) { std::memcpy(&v, rows + std::size_t(r) * stride + j, sizeof v); },
                  [&](int k, const glow_f32x8& v) { std::memcpy(across + (j + std::size_t(k)) * kGlowLanes, &v, sizeof v); });
}
// The way back, into the first `count` rows at `rows` (rows `stride` floats apart).
template <bool> inline void backToRows(const float* across, std::size_t stride, float* rows, std::size_t count) {
    for (std::size_t j = 0; j < stride; j += kGlowLanes)
        turnEight([&](int k, glow_f32x8& v) { std::memcpy(&v, across + (j + std::size_t(k)) * kGlowLanes, sizeof v); },
                  [&](int r, const glow_f32x8& v) {
                      if (std::size_t(r) < count) std::memcpy(rows + std::size_t(r) * stride + j, &v, sizeof v);
                  });
}
void acrossRowsPortable(const float* rows, std::size_t stride, float* across) { acrossRows<false>(rows, stride, across); }
[[gnu::target("avx2"), MTL_FLATTEN]] void acrossRowsAVX2(const float* rows, std::size_t stride, float* across) {
    acrossRows<true>(rows, stride, across);
}
void backToRowsPortable(const float* across, std::size_t stride, float* rows, std::size_t count) {
    backToRows<false>(across, stride, rows, count);
}
[[gnu::target("avx2"), MTL_FLATTEN]] void backToRowsAVX2(const float* across, std::size_t stride, float* rows,
                                                         std::size_t count) {
    backToRows<true>(across, stride, rows, count);
}

// The glows' Gaussian along one axis. Its kernel is the sampled Gaussian over
// a window of +-R = 5.375 sigma (rounded up), written as a constant and seven
// cosines of the window's harmonics (period 2R + 1), whose weights are fitted
// by least squares to the Gaussian's relative error out to 5 sigma (absolute
// beyond): within 0.9 % of the Gaussian out to 5 sigma for every sigma, and
// from sigma 6 to 100 (the widest glow) within 0.35 % to 4.5 sigma and 0.8 % to
// 5 (below 1.3 the window has too few samples for seven cosines, and the fit is
// the sampled Gaussian itself). A glow's outer ring is then Gaussian in both
// axes, and rows then columns give a round glow: a fourth-order recursive
// filter held 0.3 % of the peak but its tail was nine times the Gaussian's at
// 4 sigma, so the outer glow of a very bright light was a cross.
//
// Each cosine's windowed sum C(n) = sum_{|k| <= R} x[n + k] cos(theta k)
// (theta = 2 pi m / (2R + 1)) slides along the signal at a cost that does not
// grow with sigma: the sample entering and the one leaving share one phase
// over a whole period, so with d(n) = x[n + R + 1] - x[n - R],
//   C(n + 1) = 2 cos(theta) C(n) - C(n - 1) + cos(theta R) (d(n) - d(n - 1)),
// and the constant's sum moves by d(n). Such sums never forget: what rounding
// leaves of a light that passed stays. In floats a lamp 10^5 times its ground
// left a ripple along the rest of its row and column of about 10^-7 of its
// light, which a display mapping of the dark ground showed; so the sums run in
// double (four lanes a vector), where it is 10^-16. They see the signal only
// through d, so a flat frame moves none of them and comes back exact. Up to
// R = 16 (sigma about 3) the same kernel is applied as taps instead: a channel's
// blur costs about 10 instructions a pixel and 0.72 more a tap, the sums about
// 22.7 at any R, so the two meet there. One kernel either way, so a radius
// passing 3 moves the glow by rounding alone.
//
// The edges: the signal continues with its edge sample repeated, or with zeros,
// past either end, and the window reads that continuation.
constexpr int kGlowTerms = 7;            // cosines besides the constant
constexpr double kGlowReach = 5.375;     // the window's half-width in sigmas
constexpr double kGlowFitTo = 5.0;       // sigmas out to which the relative error is fitted
constexpr std::size_t kGlowTapsUpTo = 16;  // the largest R applied as taps

typedef double glow_f64x4 __attribute__((vector_size(32)));
typedef float glow_f32x4 __attribute__((vector_size(16)));

struct GlowKernel {
    std::size_t reach = 0;    // R
    bool sliding = false;     // the windowed sums; else the taps
    // The taps' tails T(m) = K(m) + .. + K(R), m = 1 .. R, each in eight lanes at [(m - 1) * 8].
    std::vector<float> tails;
    double box = 0;           // the constant's weight, 1 / (2R + 1)
    // Per cosine: 2 cos(theta), and a cos(theta R) with its weight a.
    double twoCos[kGlowTerms] = {}, step[kGlowTerms] = {};

    explicit GlowKernel(float sigma) {
        const double s = sigma;
        reach = std::size_t(std::max(1.0, std::ceil(kGlowReach * s)));
        const std::size_t R = reach, period = 2 * R + 1;
        const std::size_t terms = std::min<std::size_t>(kGlowTerms, R), unknowns = terms + 1;
        auto phase = [&](std::size_t m, double k) { return 2.0 * M_PI * double(m) * k / double(period); };
        // Weighted least squares by Householder reflections, rows k = 0..R (each
        // k > 0 standing for +-k), on columns cos(theta_m k). With terms = R the
        // cosines span every even kernel of the window: the sampled Gaussian.
        std::vector<double> a((R + 1) * unknowns), b(R + 1);
        const double floor = std::exp(-0.5 * kGlowFitTo * kGlowFitTo);
        for (std::size_t k = 0; k <= R; ++k) {
            const double g = std::exp(-0.5 * double(k) * double(k) / (s * s));
            const double weight = (k ? std::sqrt(2.0) : 1.0) / std::max(g, floor);
            for (std::size_t m = 0; m < unknowns; ++m) a[k * unknowns + m] = weight * std::cos(phase(m, double(k)));
            b[k] = weight * g;
        }
        for (std::size_t j = 0; j < unknowns; ++j) {
            double norm = 0;
            for (std::size_t i = j; i <= R; ++i) norm += a[i * unknowns + j] * a[i * unknowns + j];
            norm = std::sqrt(norm);
            const double alpha = a[j * unknowns + j] > 0 ? -norm : norm;
            std::vector<double> v(R + 1, 0.0);
            for (std::size_t i = j; i <= R; ++i) v[i] = a[i * unknowns + j];
            v[j] -= alpha;
            double vv = 0;
            for (std::size_t i = j; i <= R; ++i) vv += v[i] * v[i];
            if (vv == 0) continue;
            auto reflect = [&](auto&& at) {
                double dot = 0;
                for (std::size_t i = j; i <= R; ++i) dot += v[i] * at(i);
                dot *= 2.0 / vv;
                for (std::size_t i = j; i <= R; ++i) at(i) -= dot * v[i];
            };
            for (std::size_t c = j; c < unknowns; ++c) reflect([&](std::size_t i) -> double& { return a[i * unknowns + c]; });
            reflect([&](std::size_t i) -> double& { return b[i]; });
        }
        std::vector<double> weights(unknowns);
        for (std::size_t j = unknowns; j-- > 0;) {
            double sum = b[j];
            for (std::size_t c = j + 1; c < unknowns; ++c) sum -= a[j * unknowns + c] * weights[c];
            weights[j] = sum / a[j * unknowns + j];
        }
        // Normalised: the cosines sum to nothing over their period, so the
        // kernel sums to (2R + 1) times the constant's weight.
        const double scale = 1.0 / (weights[0] * double(period));
        for (double& w : weights) w *= scale;
        sliding = R > kGlowTapsUpTo;
        if (!sliding) {
            // The taps' tails, summed from the window's end in double.
            tails.resize(R * kGlowLanes);
            double tail = 0;
            for (std::size_t k = R; k >= 1; --k) {
                double tap = weights[0];
                for (std::size_t m = 1; m < unknowns; ++m) tap += weights[m] * std::cos(phase(m, double(k)));
                tail += tap;
                std::fill_n(tails.begin() + std::ptrdiff_t((k - 1) * kGlowLanes), kGlowLanes, float(tail));
            }
            return;
        }
        box = weights[0];
        for (std::size_t m = 1; m <= kGlowTerms; ++m) {
            twoCos[m - 1] = 2.0 * std::cos(phase(m, 1.0));
            step[m - 1] = weights[m] * std::cos(phase(m, double(R)));
        }
    }
    // Floats of scratch the filter of n samples takes (eight lanes): the taps'
    // padded signal; the sums read the signal as it stands.
    std::size_t scratchFloats(std::size_t n) const { return sliding ? 0 : (n + 2 * reach + 1) * kGlowLanes; }
};

// acc += a b, and a b - c, fused: the same bits on either instantiation.
[[gnu::target("avx2,fma")]] inline void fusedAVX2(glow_f32x8& acc, const glow_f32x8& a, const glow_f32x8& b) {
    acc = __builtin_ia32_vfmaddps256(a, b, acc);
}
[[gnu::target("avx2,fma")]] inline void fusedAVX2(glow_f64x4& acc, const glow_f64x4& a, const glow_f64x4& b) {
    acc = __builtin_ia32_vfmaddpd256(a, b, acc);
}
[[gnu::target("avx2,fma")]] inline void fusedLessAVX2(glow_f64x4& r, const glow_f64x4& a, const glow_f64x4& b,
                                                     const glow_f64x4& c) {
    r = __builtin_ia32_vfmaddpd256(a, b, -c);  // negating is exact: a b - c, rounded once (clang has no fused-subtract builtin)
}
template <class V> inline void fusedPortable(V& acc, const V& a, const V& b) {
    for (std::size_t i = 0; i < sizeof(V) / sizeof(acc[0]); ++i) acc[i] = std::fma(a[i], b[i], acc[i]);
}
inline void fusedLessPortable(glow_f64x4& r, const glow_f64x4& a, const glow_f64x4& b, const glow_f64x4& c) {
    for (int i = 0; i < 4; ++i) r[i] = std::fma(a[i], b[i], -c[i]);
}
// Four floats widened to doubles. The generic conversion went through halves
// of two (five instructions for one): the signal's widening was a sixth of the blur.
[[gnu::target("avx2,fma")]] inline void widenAVX2(const glow_f32x4& v, glow_f64x4& out) {
#if defined(__clang__)
    // clang (the fuzz preset) has no builtin for it, and makes the one instruction of
    // the generic conversion.
    out = __builtin_convertvector(v, glow_f64x4);
#else
    out = __builtin_ia32_cvtps2pd256(v);
#endif
}
template <bool Fast> inline void widen(const glow_f32x4& v, glow_f64x4& out) {
    if constexpr (Fast) widenAVX2(v, out);
    else out = __builtin_convertvector(v, glow_f64x4);
}
template <bool Fast, class V> inline void fused(V& acc, const V& a, const V& b) {
    if constexpr (Fast) fusedAVX2(acc, a, b);
    else fusedPortable(acc, a, b);
}
template <bool Fast> inline void fusedLess(glow_f64x4& r, const glow_f64x4& a, const glow_f64x4& b, const glow_f64x4& c) {
    if constexpr (Fast) fusedLessAVX2(r, a, b, c);
    else fusedLessPortable(r, a, b, c);
}

// The sums along four lanes of a signal of n samples (sample s of lane l at
// in[s * stride + l]), continued past its left end by `left` and past its right
// end by `right` (its edge samples, or zeros): output i, stored as floats to
// out[i * outStride], is the constant's share and the cosines'. The samples
// are widened as they are read; `out` may not be `in` (a sample leaves the
// window 2R + 1 steps after its output would have overwritten it).
//
// The sums start at sample -R - 1, whose window (and the one before) holds the
// left continuation alone: every cosine's sum is nothing there and the
// constant's share is `left` itself. They slide R + 1 steps to sample 0 with
// no output, the same steps as along the signal. The constant's share is kept
// times its weight, so a flat signal comes back exact and each step saves the
// product.
template <bool Fast>
inline void cosineSums(const GlowKernel& g, const float* in, std::size_t stride, std::size_t n, float* out,
                       std::ptrdiff_t outStride, const glow_f64x4& left, const glow_f64x4& right) {
    const std::ptrdiff_t R = std::ptrdiff_t(g.reach), N = std::ptrdiff_t(n);
    glow_f64x4 twoCos[kGlowTerms], step[kGlowTerms];
    for (int m = 0; m < kGlowTerms; ++m) twoCos[m] = glow_f64x4{} + g.twoCos[m], step[m] = glow_f64x4{} + g.step[m];
    const glow_f64x4 box = glow_f64x4{} + g.box;
    // The sums at sample s (`now`) and at s - 1 (`other`), the constant's share
    // at s, and d(s - 1) = x[s + R] - x[s - R - 1].
    glow_f64x4 now[kGlowTerms] = {}, other[kGlowTerms] = {}, share = left, last{};
    auto sample = [](const float* at, glow_f64x4& v) {
        glow_f32x4 x;
        std::memcpy(&x, at, sizeof x);
        widen<Fast>(x, v);
    };
    // Steps s = from .. to - 1 along one stretch, where the sample entering
    // (s + R + 1) lies in the signal or past its right end throughout, and the
    // one leaving (s - R) in the signal or before its left end; with `Output`,
    // output s first. Each step turns `older` (the sums at s - 1) into the
    // sums at s + 1, so the two arrays take turns with no copies; the samples
    // and the output are pointers moved a sample a step.
    auto stretch = [&](auto output, auto entersSignal, auto leavesSignal, std::ptrdiff_t from, std::ptrdiff_t to) {
        if (from >= to) return;
        const float* entering = entersSignal ? in + std::size_t(from + R + 1) * stride : nullptr;
        const float* leaving = leavesSignal ? in + std::size_t(from - R) * stride : nullptr;
        float* at = output ? out + from * outStride : nullptr;
        auto one = [&](const glow_f64x4 (&sums)[kGlowTerms], glow_f64x4 (&older)[kGlowTerms]) {
            if constexpr (decltype(output)::value) {
                glow_f64x4 y = share;
                for (int m = 0; m < kGlowTerms; ++m) y += sums[m];
                const glow_f32x4 result = __builtin_convertvector(y, glow_f32x4);
                std::memcpy(at, &result, sizeof result);
                at += outStride;
            }
            glow_f64x4 enter = right, leave = left;
            if constexpr (decltype(entersSignal)::value) {
                sample(entering, enter);
                entering += stride;
            }
            if constexpr (decltype(leavesSignal)::value) {
                sample(leaving, leave);
                leaving += stride;
            }
            const glow_f64x4 d = enter - leave, change = d - last;
            last = d;
            fused<Fast>(share, box, d);
            for (int m = 0; m < kGlowTerms; ++m) {
                fusedLess<Fast>(older[m], twoCos[m], sums[m], older[m]);
                fused<Fast>(older[m], step[m], change);
            }
        };
        std::ptrdiff_t count = to - from;
        for (; count >= 2; count -= 2) {
            one(now, other);
            one(other, now);
        }
        if (count) {
            one(now, other);
            for (int m = 0; m < kGlowTerms; ++m) std::swap(now[m], other[m]);
        }
    };
    // The stretches: output from s = 0, the leaving sample in the signal from
    // s = R, the entering one past its end from s = N - R - 1.
    const std::ptrdiff_t first = -R - 1, bounds[3] = {0, R, std::max(first, N - R - 1)};
    std::ptrdiff_t cuts[5] = {first, bounds[0], bounds[1], bounds[2], N};
    std::sort(cuts + 1, cuts + 4);
    using yes = std::true_type;
    using no = std::false_type;
    for (int k = 0; k < 4; ++k) {
        const std::ptrdiff_t from = cuts[k], to = std::min(cuts[k + 1], N);
        const bool output = from >= 0, leaves = from >= R, enters = from < N - R - 1;
        auto go = [&](auto o) {
            if (enters && leaves) stretch(o, yes{}, yes{}, from, to);
            else if (enters) stretch(o, yes{}, no{}, from, to);
            else if (leaves) stretch(o, no{}, yes{}, from, to);
            else stretch(o, no{}, no{}, from, to);
        };
        if (output) go(yes{});
        else go(no{});
    }
}

// Eight interleaved signals of n samples (sample i of lane l at
// in[i * stride + l]) filtered into out (at out[i * outStride + l]; out may not
// be in). `scratch` holds g.scratchFloats(n) floats, 32-byte aligned.
template <bool Fast>
inline void gaussianEightLanes(const GlowKernel& g, bool clamp, const float* in, float* out, std::size_t n,
                               std::size_t stride, std::ptrdiff_t outStride, float* __restrict scratch) {
    auto load = [](auto& v, const auto* p) { std::memcpy(&v, p, sizeof v); };
    auto store = [](auto* p, const auto& v) { std::memcpy(p, &v, sizeof v); };
    const std::size_t R = g.reach;
    glow_f32x8 e{}, right{};
    if (clamp) {
        load(e, in);
        load(right, in + (n - 1) * stride);
    }

    if (!g.sliding) {
        // As taps, in the signal's steps d(j) = x[j + 1] - x[j]: output i is
        //   x[i] + sum_m T(m) d(i + m - 1) - sum_m T(m) d(i - m),  m = 1 .. R,
        // with T(m) = K(m) + .. + K(R) (the sum over k of K(k) (x[i - k] + x[i + k]
        // - 2 x[i]), each difference written as the steps between). Every step
        // read lies in the output's own window, so the rounding is that of the
        // values there: against one value for the whole signal (its edge sample),
        // a bright light cut by the frame's edge rounded every other sample of its
        // row to the light's float spacing and streaked the row. A flat signal has
        // no steps and comes back exact. A tap is a fused multiply-add on a step as
        // it lies in memory, and the two sides are summed apart: a mirrored signal
        // has the steps of this one negated and swapped, so its sums are these
        // negated and swapped and the output the same to the bit.
        // d(j) for j = -R .. n + R - 2 at steps[j * 8]: none within either
        // continuation, and the steps onto and off the signal at j = -1 and n - 1.
        float* const steps = scratch + R * kGlowLanes;
        const std::ptrdiff_t N = std::ptrdiff_t(n), L = std::ptrdiff_t(kGlowLanes);
        for (std::size_t j = 0; j + 1 < R; ++j) store(scratch + j * kGlowLanes, glow_f32x8{});
        glow_f32x8 previous = e;
        for (std::ptrdiff_t j = -1; j + 1 < N; ++j) {
            glow_f32x8 x;
            load(x, in + std::size_t(j + 1) * stride);
            store(steps + j * L, x - previous);
            previous = x;
        }
        store(steps + (N - 1) * L, right - previous);
        for (std::ptrdiff_t j = N; j + 1 < N + std::ptrdiff_t(R); ++j) store(steps + j * L, glow_f32x8{});
        // Outputs i .. i + C - 1, each its own sums in the same order.
        auto outputs = [&](std::ptrdiff_t i, auto count) {
            constexpr std::ptrdiff_t C = decltype(count)::value;
            glow_f32x8 ahead[C] = {}, behind[C] = {};
            // d(i + m - 1) and d(i - m), and T(m), as m goes up.
            const float* forward = steps + i * L;
            const float* backward = steps + (i - 1) * L;
            const float* tail = g.tails.data();
            const float* const end = tail + R * kGlowLanes;
#pragma GCC unroll 2
            for (; tail != end; tail += kGlowLanes, forward += L, backward -= L) {
                glow_f32x8 weight;
                load(weight, tail);
                for (std::ptrdiff_t j = 0; j < C; ++j) {
                    glow_f32x8 a, b;
                    load(a, forward + j * L);
                    load(b, backward + j * L);
                    fused<Fast>(ahead[j], weight, a);
                    fused<Fast>(behind[j], weight, b);
                }
            }
            for (std::ptrdiff_t j = 0; j < C; ++j) {
                glow_f32x8 x;
                load(x, in + std::size_t(i + j) * stride);
                store(out + (i + j) * outStride, x + (ahead[j] - behind[j]));
            }
        };
        std::ptrdiff_t i = 0;
        for (; i + 4 <= N; i += 4) outputs(i, std::integral_constant<std::ptrdiff_t, 4>{});
        for (; i < N; ++i) outputs(i, std::integral_constant<std::ptrdiff_t, 1>{});
        return;
    }

    // Four lanes at a time: the sums of both halves would not stay in registers.
    for (int h = 0; h < 2; ++h) {
        glow_f64x4 before, after;
        widen<Fast>(h ? __builtin_shufflevector(e, e, 4, 5, 6, 7) : __builtin_shufflevector(e, e, 0, 1, 2, 3), before);
        widen<Fast>(h ? __builtin_shufflevector(right, right, 4, 5, 6, 7) : __builtin_shufflevector(right, right, 0, 1, 2, 3),
                    after);
        cosineSums<Fast>(g, in + 4 * h, stride, n, out + 4 * h, outStride, before, after);
    }
}

// GCC's predictive commoning carries the steps one output's taps share with
// the next in registers from one tap to the next: four register moves and a
// spill a tap for loads that a fused multiply-add takes from memory for
// nothing (the taps cost half as much again).
#if defined(__clang__)
#define QX_GLOW_TAPS_AS_WRITTEN
#else
#define QX_GLOW_TAPS_AS_WRITTEN gnu::optimize("no-predictive-commoning")
#endif
void gaussianEightLanesPortable(const GlowKernel& g, bool clamp, const float* in, float* out, std::size_t n,
                                std::size_t stride, std::ptrdiff_t outStride, float* scratch) {
    gaussianEightLanes<false>(g, clamp, in, out, n, stride, outStride, scratch);
}
[[gnu::target("avx2,fma"), MTL_FLATTEN, QX_GLOW_TAPS_AS_WRITTEN]] void gaussianEightLanesAVX2(const GlowKernel& g, bool clamp, const float* in,
                                                                     float* out, std::size_t n, std::size_t stride,
                                                                     std::ptrdiff_t outStride, float* scratch) {
    gaussianEightLanes<true>(g, clamp, in, out, n, stride, outStride, scratch);
}

// The luminance of row y of `image`; `Fast` as for the kernels' instantiations.
template <bool Fast> inline void luminanceRow(const mtl::Texture& image, std::size_t y, float* out) {
    mtl::pixels<mtl::access::read> in{image.view()};
    in.view.f16c = in.view.avx2 = Fast;
    mtl::rows::forEachBlock(mtl::RowSpan{0, in.get_width(), mtl::uint(y), 0}, [&](mtl::uint x, mtl::uint n) {
        const mtl::rows::Pixels8 p = in.load(x, mtl::uint(y), n);
        const glow_f32x8 v = 0.2126f * p.r + 0.7152f * p.g + 0.0722f * p.b;
        std::memcpy(out + x, &v, sizeof v);
    });
}
void luminanceRowPortable(const mtl::Texture& image, std::size_t y, float* out) { luminanceRow<false>(image, y, out); }
[[gnu::target("avx2,fma,f16c"), MTL_FLATTEN]] void luminanceRowFast(const mtl::Texture& image, std::size_t y, float* out) {
    luminanceRow<true>(image, y, out);
}

// Rows of the strip of n pixels from x0 into `out`: image row i (of `count`)
// is texture row `top + i` (or `top - i` when `bottomUp`), its values at
// values[i * kGlowStrip * 3]: red of pixel x0 + k at [k], green at
// [kGlowStrip + k], blue at [2 kGlowStrip + k]. Alpha 0. The colour (the
// bloom's, blurred from light that is never negative) is held at 0 and above:
// past 5 sigma the fitted kernel and the sliding sums' rounding may dip below
// zero by a hair, which a glow of light must not take from the picture. All
// the strip's rows in one call: a call a row spent a sixth of its work on
// setting out.
template <bool Fast>
inline void writeStrip(const mtl::TextureView& view, const float* values, std::size_t x0, std::size_t n, std::size_t top,
                       std::size_t count, bool bottomUp) {
    mtl::pixels<mtl::access::write> out{view};
    out.view.f16c = out.view.avx2 = Fast;
    for (std::size_t r = 0; r < count; ++r, values += 3 * kGlowStrip) {
        const mtl::uint y = mtl::uint(bottomUp ? top - r : top + r);
        for (std::size_t i = 0; i < n; i += kGlowLanes) {
            mtl::rows::Pixels8 p{};
            std::memcpy(&p.r, values + i, sizeof p.r);
            std::memcpy(&p.g, values + kGlowStrip + i, sizeof p.g);
            std::memcpy(&p.b, values + 2 * kGlowStrip + i, sizeof p.b);
            p.r = p.r > 0.0f ? p.r : glow_f32x8{};
            p.g = p.g > 0.0f ? p.g : glow_f32x8{};
            p.b = p.b > 0.0f ? p.b : glow_f32x8{};
            out.store(p, mtl::uint(x0 + i), y, mtl::uint(std::min(kGlowLanes, n - i)));
        }
    }
}
void writeStripPortable(const mtl::TextureView& view, const float* values, std::size_t x0, std::size_t n,
                        std::size_t top, std::size_t count, bool bottomUp) {
    writeStrip<false>(view, values, x0, n, top, count, bottomUp);
}
[[gnu::target("avx2,fma,f16c"), MTL_FLATTEN]] void writeStripFast(const mtl::TextureView& view, const float* values,
                                                                   std::size_t x0, std::size_t n, std::size_t top,
                                                                   std::size_t count, bool bottomUp) {
    writeStrip<true>(view, values, x0, n, top, count, bottomUp);
}

}  // namespace

void QXFilmLuminanceRow(const mtl::Texture& image, std::size_t y, float* luminance) {
    static const bool fast = mtl::cpu::has(mtl::cpu::kRowKernelFeatures);
    if (fast) luminanceRowFast(image, y, luminance);
    else luminanceRowPortable(image, y, luminance);
}

bool QXFilmGlowBlur(float sigma, bool clampEdges, std::size_t channels, bool bottomUp, std::size_t width,
                    std::size_t height, const QXFilmGlowRows& source, const mtl::Texture& destination, qx::Error* error) {
    const mtl::TextureView out = destination.view();
    // One channel goes to a plane: image row i at `top + i * down`.
    float* const top = channels == 1 && height ? qxfilm::glow::planeRow(out, width, height, bottomUp ? height - 1 : 0)
                                               : nullptr;
    const std::ptrdiff_t down = std::ptrdiff_t(out.rowBytes / sizeof(float)) * (bottomUp ? -1 : 1);
    if (destination.width() != width || destination.height() != height || width == 0 || height == 0 ||
        (channels == 1 ? !top || out.rowBytes % sizeof(float)
                       : channels != 3 || !mtl::pixels<mtl::access::write>::accepts(out.format)) ||
        !(sigma >= 0.0f) || !std::isfinite(sigma)) {
        *error = qx::Error(mtl::kCommandBufferErrorDomain, mtl::CommandBufferErrorInvalidResource,
                           "film glow: no blur of that size, format or radius");
        return false;
    }
    static const bool fast = mtl::cpu::has(mtl::cpu::kRowKernelFeatures);
    const auto across = fast ? &acrossRowsAVX2 : &acrossRowsPortable;
    const auto back = fast ? &backToRowsAVX2 : &backToRowsPortable;
    const auto write = fast ? &writeStripFast : &writeStripPortable;
    // Image row i (top first) is texture row `row(i)`.
    auto row = [&](std::size_t i) { return bottomUp ? height - 1 - i : i; };
    mtl::ThreadPool& pool = mtl::ThreadPool::shared();
    // A channel's row in whole lanes.
    const std::size_t padded = (width + kGlowLanes - 1) / kGlowLanes * kGlowLanes;
    if (sigma == 0.0f) {
        // No blur: the channels as they come.
        pool.parallelFor(height, pool.rowsPerChunk(), [&](std::size_t a, std::size_t b) {
            std::vector<float> values(channels * padded), strip(channels * kGlowStrip);
            for (std::size_t y = a; y < b; ++y) {
                float* rows[3] = {values.data(), values.data() + padded, values.data() + 2 * padded};
                source(y, rows);
                if (channels == 1) {
                    std::copy_n(rows[0], width, top + std::ptrdiff_t(bottomUp ? height - 1 - y : y) * down);
                    continue;
                }
                for (std::size_t x0 = 0; x0 < width; x0 += kGlowStrip) {
                    const std::size_t n = std::min(kGlowStrip, width - x0);
                    for (std::size_t c = 0; c < channels; ++c)
                        std::copy_n(rows[c] + x0, n, strip.data() + c * kGlowStrip);
                    write(out, strip.data(), x0, n, y, 1, false);
                }
            }
        });
        return true;
    }
    // The plane: each row its channels one after another, each `padded` floats;
    // its rows in the image's order, top first, whatever the texture's, so that
    // the filter runs down the image alike for either.
    const std::size_t stride = channels * padded;
    const auto plane = mtl::TextureStorage::allocate((stride * height * sizeof(float) + 4095) / 4096 * 4096);
    if (!plane) {
        *error = qx::Error(mtl::kCommandBufferErrorDomain, mtl::CommandBufferErrorOutOfMemory, "film glow: out of memory");
        return false;
    }
    float* const planeRows = reinterpret_cast<float*>(plane->data());
    const GlowKernel kernel(sigma);
    const auto filter = fast ? &gaussianEightLanesAVX2 : &gaussianEightLanesPortable;
    // Working memory: one piece per thread taking part, for the blur's length
    // only (kept per thread for the process's life, the rows of a 4K bloom held
    // 22 MB that a long session never got back). A piece serves one worker:
    // each worker takes groups or strips from a shared counter, and what a
    // group or strip gives does not depend on which worker took it or what its
    // memory held before.
    const std::size_t groupFloats = kGlowLanes * stride;  // eight rows, and the same turned
    const std::size_t strip = channels * kGlowStrip;
    const std::size_t pieceFloats = std::max(2 * groupFloats + kernel.scratchFloats(width),
                                             height * strip + kernel.scratchFloats(height));
    const std::size_t workers = std::max(1u, pool.threadCount());
    std::vector<std::unique_ptr<float[]>> pieces(workers);
    for (auto& piece : pieces)
        if (!(piece = std::unique_ptr<float[]>(new (std::nothrow) float[pieceFloats]))) {
            *error = qx::Error(mtl::kCommandBufferErrorDomain, mtl::CommandBufferErrorOutOfMemory, "film glow: out of memory");
            return false;
        }
    auto eachWorker = [&](std::size_t units, const std::function<void(std::size_t unit, float* memory)>& body) {
        std::atomic<std::size_t> next{0};
        pool.parallelFor(workers, 1, [&](std::size_t a, std::size_t b) {
            for (std::size_t w = a; w < b; ++w) {
                float* const memory = pieces[w].get();
                for (std::size_t u; (u = next.fetch_add(1, std::memory_order_relaxed)) < units;) body(u, memory);
            }
        });
    };

    // Along rows, eight at a time: row r of a group is lane r.
    eachWorker((height + kGlowLanes - 1) / kGlowLanes, [&](std::size_t g, float* memory) {
        float* const group = memory;
        float* const turned = memory + groupFloats;
        float* const scratch = memory + 2 * groupFloats;
        const std::size_t i0 = g * kGlowLanes, count = std::min(kGlowLanes, height - i0);
        for (std::size_t r = 0; r < kGlowLanes; ++r) {
            float* const at = group + r * stride;
            float* rows[3] = {at, at + padded, at + 2 * padded};
            if (r < count) source(row(i0 + r), rows);
            else std::fill(at, at + stride, 0.0f);
        }
        across(group, stride, turned);
        // Filtered back into the group's memory, turned as it is.
        for (std::size_t c = 0; c < channels; ++c) {
            const std::size_t lanes = c * padded * kGlowLanes;
            filter(kernel, clampEdges, turned + lanes, group + lanes, width, kGlowLanes, kGlowLanes, scratch);
        }
        back(group, stride, planeRows + i0 * stride, count);
    });

    // Along columns, in strips of 32 pixels: every float of a row is a signal of its own.
    eachWorker((width + kGlowStrip - 1) / kGlowStrip, [&](std::size_t s, float* memory) {
        float* const column = memory;
        float* const scratch = memory + height * strip;
        const std::size_t x0 = s * kGlowStrip, n = std::min(kGlowStrip, width - x0);
        if (channels == 1) {
            // Whole lanes straight to the plane, a last part through the strip.
            std::size_t f = 0;
            for (; f + kGlowLanes <= n; f += kGlowLanes)
                filter(kernel, clampEdges, planeRows + x0 + f, top + x0 + f, height, stride, down, scratch);
            if (f < n) {
                filter(kernel, clampEdges, planeRows + x0 + f, column, height, stride, kGlowLanes, scratch);
                for (std::size_t i = 0; i < height; ++i)
                    std::copy_n(column + i * kGlowLanes, n - f, top + std::ptrdiff_t(i) * down + std::ptrdiff_t(x0 + f));
            }
            return;
        }
        for (std::size_t c = 0; c < channels; ++c)
            for (std::size_t f = 0; f < n; f += kGlowLanes)
                filter(kernel, clampEdges, planeRows + c * padded + x0 + f, column + c * kGlowStrip + f, height, stride,
                       std::ptrdiff_t(strip), scratch);
        write(out, column, x0, n, row(0), height, bottomUp);
    });
    return true;
}

namespace {

using namespace mtl;
using namespace qxfilm::glow;

// ---- Bloom source -----------------------------------------------------------------------

// The bloom's pre-blur: two separable passes (along rows, then along columns) of
// a sparse seven-tap Gaussian: taps every 4 pixels out to 12, weights
// e^(-k^2 / 4.5) for k = -3..3, normalised; edges repeat. A wide, cheap pre-blur
// that keeps single bright pixels from sparkling in the bloom. Only the colour
// channels are blurred (the bloom source has no alpha), and the row pass hands
// the column pass three float planes, red, green and blue, each an R32Float
// texture of the image's size: the column taps are then plain loads.
constexpr int kSparseStride = 4;
constexpr int kSparseReach = 3 * kSparseStride;
constexpr float kSparseWeights[7] = {0.0276766f, 0.111357f, 0.2476155f, 0.3267016f, 0.2476155f, 0.111357f, 0.0276766f};

// A float rounded to half and back, as a store to an RGBA16Float texture and a
// load from it would give it (round to nearest even).
[[gnu::target("f16c")]] inline void roundToHalfF16C(f32x8& v) {
    v = __builtin_ia32_vcvtph2ps256(__builtin_ia32_vcvtps2ph256(v, 0));
}
inline void roundToHalf(bool f16c, f32x8& v) {
    typedef half f16x8 __attribute__((vector_size(16)));
    if (f16c) roundToHalfF16C(v);
    else v = __builtin_convertvector(__builtin_convertvector(v, f16x8), f32x8);
}

// The row pass: each channel of the span's row, with 12 pixels either side
// (edges repeated), is converted once into a row of floats; each tap is then a
// load at a fixed offset. `pixelsAt(x, n, p)` gives the row's pixels x .. x + n - 1.
template <class PixelsAt>
void sparseRows(PixelsAt&& pixelsAt, int width, std::size_t height, texture2d<float, access::write> red,
                texture2d<float, access::write> green, texture2d<float, access::write> blue, RowSpan span) {
    float* const out[3] = {planeRow(red.view, std::size_t(width), height, span.y),
                           planeRow(green.view, std::size_t(width), height, span.y),
                           planeRow(blue.view, std::size_t(width), height, span.y)};
    if (!out[0] || !out[1] || !out[2]) return;
    const int from = int(span.x0) - kSparseReach, to = int(span.x1) + kSparseReach;
    const std::size_t stride = std::size_t(to - from) + rows::kBlock;  // a full block may be stored or read past the end
    thread_local std::vector<float> row;
    if (row.size() < 3 * stride) row.resize(3 * stride);
    float* const channel[3] = {row.data(), row.data() + stride, row.data() + 2 * stride};
    const int first = std::max(from, 0), last = std::min(to, width);
    for (int x = first; x < last; x += int(rows::kBlock)) {
        Pixels8 p;
        pixelsAt(uint(x), uint(std::min(last - x, int(rows::kBlock))), p);
        // Spelled out: as a loop over the channels the copies went through memory twice.
        std::memcpy(channel[0] + (x - from), &p.r, sizeof(f32x8));
        std::memcpy(channel[1] + (x - from), &p.g, sizeof(f32x8));
        std::memcpy(channel[2] + (x - from), &p.b, sizeof(f32x8));
    }
    for (int c = 0; c < 3; ++c) {
        std::fill(channel[c], channel[c] + (first - from), channel[c][first - from]);
        std::fill(channel[c] + (last - from), channel[c] + (to - from), channel[c][last - 1 - from]);
    }
    rows::forEachBlock(span, [&](uint x, uint n) {
        // The block's leftmost tap: pixel x - 12, at x - 12 - from = x - span.x0 in the row.
        const std::size_t leftmost = x - span.x0;
        for (int c = 0; c < 3; ++c) {
            const float* const taps = channel[c] + leftmost;
            f32x8 acc = {};
            for (int k = 0; k < 7; ++k) {
                f32x8 p;
                std::memcpy(&p, taps + k * kSparseStride, sizeof p);
                acc += kSparseWeights[k] * p;
            }
            std::memcpy(out[c] + x, &acc, std::size_t(n) * sizeof(float));
        }
    });
}

// `codeValues` 1: the input holds Rec.709 Gamma 2.4 code values, and the planes
// take the light they encode.
void qxFilmSparseRows(pixels<access::read> input, texture2d<float, access::write> red, texture2d<float, access::write> green,
                      texture2d<float, access::write> blue, const std::uint32_t& codeValues, RowSpan span) {
    const DisplayLight light(codeValues != 0);
    sparseRows(
        [&](uint x, uint n, Pixels8& p) {
            p = input.load(x, span.y, n);
            light.toLight(p);
        },
        int(input.get_width()), input.get_height(), red, green, blue, span);
}

// The halation's chain pass (qxFilmChain with the halation alone) and the row
// pass above in one: the row pass takes each pixel it reads (the span and 12
// pixels either side) as the held halation rounded to half, as it would load it
// from `output`, and the blocks that lie in the span go to `output` on the way.
// No pass writes outside its span: the pixels beside it are its neighbours'
// (computed again there), and the span's pixels that no such block covers (a
// span starting inside the row: the row pass's blocks start 12 pixels before
// it) are written on their own.
void qxFilmHalationSparseRows(pixels<access::read> current, texture2d<float, access::read> halationBlur,
                              pixels<access::write> output, texture2d<float, access::write> red,
                              texture2d<float, access::write> green, texture2d<float, access::write> blue,
                              const QXFilmSettings& settings, const std::uint32_t& codeValues,
                              const QXFilmToneFollow& toneFollow, RowSpan span) {
    const HalationGlow glow(settings);  // made before any store: the row stores could alias the bound bytes
    const bool f16c = output.view.f16c;
    const DisplayLight light(codeValues != 0, toneFollow, f16c);
    const bool half = output.view.format == PixelFormat::RGBA16Float;
    const float* const blurred = planeRow(halationBlur.view, current.get_width(), current.get_height(), span.y);
    if (!blurred) return;
    auto held = [&](uint x, uint n, Pixels8& p) {
        f32x8 y;
        loadFloats(blurred + x, n, y);
        halationPart(glow, light, current.load(x, span.y, n), y, p);
    };
    // The blocks come left to right: those in the span cover [coveredFrom, coveredTo).
    bool covered = false;
    uint coveredFrom = span.x1, coveredTo = span.x1;
    sparseRows(
        [&](uint x, uint n, Pixels8& p) {
            held(x, n, p);
            if (x >= span.x0 && x + n <= span.x1) {
                output.store(p, x, span.y, n);
                if (!covered) coveredFrom = x;
                covered = true;
                coveredTo = x + n;
            }
            if (half) {
                roundToHalf(f16c, p.r);
                roundToHalf(f16c, p.g);
                roundToHalf(f16c, p.b);
            }
            light.toLight(p);
        },
        int(current.get_width()), current.get_height(), red, green, blue, span);
    for (const RowSpan rest : {RowSpan{span.x0, coveredFrom, span.y, span.z}, RowSpan{coveredTo, span.x1, span.y, span.z}})
        rows::forEachBlock(rest, [&](uint x, uint n) {
            Pixels8 p;
            held(x, n, p);
            output.store(p, x, span.y, n);
        });
}

// The bright part of the image: the mean of the pixel and its sparse blur,
// weighted by a soft threshold on its luminance Y: w = smoothstep over
// [T - 0.5, T + 0.5] with T = 1 - sensitivity / 100, so that sensitivity 0 blooms
// only what lies above mid-grey and 100 lets every lit pixel glow. Alpha 0: the
// bloom adds light only. The column pass of the pre-blur runs here, from the row
// pass's planes.
class BloomSource {
public:
    // Row y of the source of a width x height image; none (valid() false) when
    // the planes are no R32Float planes of that size with one layout.
    BloomSource(const TextureView& red, const TextureView& green, const TextureView& blue, const QXFilmSettings& f,
                bool codeValues, std::size_t width, std::size_t height, uint y)
        : m_threshold(1.0f - f.sensitivity / 100.0f), m_light(codeValues) {
        const TextureView* planes[3] = {&red, &green, &blue};
        // The planes share one layout: each tap is its plane's first row plus the
        // tap row's offset, seven offsets and three bases rather than 21 pointers.
        for (int c = 0; c < 3; ++c) {
            m_base[c] = planeRow(*planes[c], width, height, 0);
            if (!m_base[c] || planes[c]->rowBytes != planes[0]->rowBytes) return;
        }
        const std::size_t stride = planes[0]->rowBytes / sizeof(float);
        for (int k = -3; k <= 3; ++k)
            m_offset[k + 3] = std::size_t(std::clamp(int(y) + k * kSparseStride, 0, int(height) - 1)) * stride;
        m_valid = true;
    }
    bool valid() const { return m_valid; }

    // Pixels x .. x + n - 1 of the row, `image` the image's there.
    void block(const Pixels8& image, uint x, uint n, Pixels8& s) const {
        Pixels8 c = image;
        m_light.toLight(c);
        Pixels8 b{};
        f32x8* const sums[3] = {&b.r, &b.g, &b.b};
        // The centre tap, then the taps k and -k of one weight added first: the
        // same sum whichever way the rows run.
        for (int ch = 0; ch < 3; ++ch) {
            const float* const column = m_base[ch] + x;
            f32x8 centre;
            loadFloats(column + m_offset[3], n, centre);
            *sums[ch] = kSparseWeights[3] * centre;
            for (int k = 1; k <= 3; ++k) {
                f32x8 above, below;
                loadFloats(column + m_offset[3 - k], n, above);
                loadFloats(column + m_offset[3 + k], n, below);
                *sums[ch] += kSparseWeights[3 + k] * (above + below);
            }
        }
        s = Pixels8{0.5f * (b.r + c.r), 0.5f * (b.g + c.g), 0.5f * (b.b + c.b), f32x8{}};
        f32x8 y;
        luma(s, y);
        f32x8 t = y - (m_threshold - 0.5f);
        clamp01(t);
        const f32x8 w = t * t * (3.0f - 2.0f * t);
        s.r = QX_MAX(s.r, f32x8{}) * w;
        s.g = QX_MAX(s.g, f32x8{}) * w;
        s.b = QX_MAX(s.b, f32x8{}) * w;
        finiteColour(s);
    }

private:
    float m_threshold;
    DisplayLight m_light;
    const float* m_base[3] = {};
    std::size_t m_offset[7] = {};
    bool m_valid = false;
};

void qxFilmBloomSource(texture2d<float> red, texture2d<float> green, texture2d<float> blue, pixels<access::read> current,
                       pixels<access::write> output, const QXFilmSettings& f, const std::uint32_t& codeValues, RowSpan span) {
    const BloomSource source(red.view, green.view, blue.view, f, codeValues != 0, current.get_width(), current.get_height(),
                             span.y);
    if (!source.valid()) return;
    rows::forEachBlock(span, [&](uint x, uint n) {
        Pixels8 s;
        source.block(current.load(x, span.y, n), x, n, s);
        output.store(s, x, span.y, n);
    });
}

// Row y of qxFilmBloomSource's output as its RGBA16Float texture would hold
// it, each colour channel a row of floats of its own (`channels[c]`, whole
// blocks of 8: the row's last block is written whole, zeros past the row). `Fast`
// as for the kernels' instantiations (see MTLFunctionABI.h).
template <bool Fast>
inline void bloomSourcePlanes(const mtl::Texture& red, const mtl::Texture& green, const mtl::Texture& blue,
                              const mtl::Texture& current, const QXFilmSettings& f, bool codeValues, std::size_t y,
                              float* const* channels) {
    pixels<access::read> image{current.view()};
    image.view.f16c = image.view.avx2 = Fast;
    const std::size_t width = image.get_width();
    const BloomSource source(red.view(), green.view(), blue.view(), f, codeValues, width, image.get_height(), uint(y));
    rows::forEachBlock(RowSpan{0, uint(width), uint(y), 0}, [&](uint x, uint n) {
        Pixels8 s{};
        if (source.valid()) source.block(image.load(x, uint(y), n), x, n, s);
        roundToHalf(Fast, s.r);
        roundToHalf(Fast, s.g);
        roundToHalf(Fast, s.b);
        std::memcpy(channels[0] + x, &s.r, sizeof s.r);
        std::memcpy(channels[1] + x, &s.g, sizeof s.g);
        std::memcpy(channels[2] + x, &s.b, sizeof s.b);
    });
}
void bloomSourcePlanesPortable(const mtl::Texture& red, const mtl::Texture& green, const mtl::Texture& blue,
                               const mtl::Texture& current, const QXFilmSettings& f, bool codeValues, std::size_t y,
                               float* const* channels) {
    bloomSourcePlanes<false>(red, green, blue, current, f, codeValues, y, channels);
}
[[gnu::target("avx2,fma,f16c"), MTL_FLATTEN]] void bloomSourcePlanesFast(const mtl::Texture& red, const mtl::Texture& green,
                                                                          const mtl::Texture& blue, const mtl::Texture& current,
                                                                          const QXFilmSettings& f, bool codeValues,
                                                                          std::size_t y, float* const* channels) {
    bloomSourcePlanes<true>(red, green, blue, current, f, codeValues, y, channels);
}

// ---- Light of code values ------------------------------------------------------------------

// The light that Rec.709 Gamma 2.4 code values encode, held to the finite half
// range; alpha as it is. What the halation blurs when the film is handed code
// values.
void qxFilmLight(pixels<access::read> input, pixels<access::write> output, RowSpan span) {
    const DisplayLight light(true);
    rows::forEachBlock(span, [&](uint x, uint n) {
        Pixels8 p = input.load(x, span.y, n);
        light.toLight(p);
        finiteColour(p);
        output.store(p, x, span.y, n);
    });
}

}  // namespace

void QXFilmBloomSourcePlanes(const mtl::Texture& red, const mtl::Texture& green, const mtl::Texture& blue,
                             const mtl::Texture& current, const QXFilmSettings& f, bool codeValues, std::size_t y,
                             float* const* channels) {
    static const bool fast = mtl::cpu::has(mtl::cpu::kRowKernelFeatures);
    if (fast) bloomSourcePlanesFast(red, green, blue, current, f, codeValues, y, channels);
    else bloomSourcePlanesPortable(red, green, blue, current, f, codeValues, y, channels);
}

QX_REGISTER_KERNEL(qxFilmSparseRows, qxFilmSparseRows)
QX_REGISTER_KERNEL(qxFilmHalationSparseRows, qxFilmHalationSparseRows)
QX_REGISTER_KERNEL(qxFilmBloomSource, qxFilmBloomSource)
QX_REGISTER_KERNEL(qxFilmLight, qxFilmLight)
