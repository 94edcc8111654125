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
// to a third of a stop. Here every pixel is filtered at its own place, with the
// recursive Gaussian (whose cost per pixel does not grow with the radius) along
// rows and then along columns, so content moved by n pixels gives a glow moved
// by n.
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
#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "metal/MPSImageFilters.h"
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
constexpr std::size_t kGlowStrip = 64;  // pixels a strip of the columns pass
constexpr float kDirectSigmaLimit = 3.0f;  // the largest sigma the platform filters directly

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

// The glows' recursive Gaussian (sigmas past the direct kernel's): the
// fourth-order filter of van Vliet, Young and Verbeek ("Recursive Gaussian
// derivative filters", 1998), a causal pass down the signal then an anticausal
// one back up its result. Its poles are the published L2-optimal set for sigma
// 2 (1.13228 +- 1.28114i, 1.78534 +- 0.46763i), raised to the power 1 / q with q
// chosen so that the filter's variance is sigma^2. Within 0.3 % of the sampled
// Gaussian's peak everywhere and within 8 % of it out to 3 sigma (a third order
// filter fell short by 16 % in the halation 2.5 sigma out), at less than half
// the arithmetic of the platform's complex form. Each pass runs as two real
// second-order sections, one per pair of poles (w[i] = x[i] + c1 w[i-1] +
// c2 w[i-2], of gain 1 / b with b = 1 - c1 - c2 taken from the coefficients as
// rounded): as one fourth-order recursion its gain would rest on a difference
// of coefficients near 4 that at large sigmas lies under 1e-5.
//
// The edges (after Triggs and Sdika, "Boundary conditions for Young-van Vliet
// recursive filtering", 2006): the signal continues with its edge sample
// repeated, or with zeros, to either side for ever. The causal pass starts in
// the steady state of the left edge; the anticausal pass starts where it would
// stand had the causal one run on past the right edge: a linear map `m` of the
// causal sections' last two values each, less the edge's.
struct GlowRecursion {
    // Each section runs without its input gain b (w[i] = x[i] + c1 w[i-1] +
    // c2 w[i-2]): the four gains, (b1 b2)^2, scale the result once instead.
    float gain = 0, c1[2] = {}, c2[2] = {};
    // Per unit of an edge value: the steady state of the causal sections (w,
    // y) and of the anticausal ones (u, v) on a signal of that value.
    float steady[4] = {};
    float m[16] = {};
    explicit GlowRecursion(float sigma) {
        const std::complex<double> poles[2] = {{1.13228, 1.28114}, {1.78534, 0.46763}};
        auto variance = [&](double q) {
            double v = 0;
            for (const auto& d : poles) {
                const std::complex<double> e = std::pow(d, 1.0 / q);
                v += 2.0 * (2.0 * e / ((e - 1.0) * (e - 1.0))).real();  // the pole and its conjugate
            }
            return v;
        };
        // The variance grows with q: halve the bracket down to double precision.
        double lo = 1e-3, hi = 1e4;
        const double target = double(sigma) * sigma;
        for (int i = 0; i < 200 && hi - lo > 1e-12 * hi; ++i) (variance(0.5 * (lo + hi)) < target ? lo : hi) = 0.5 * (lo + hi);
        const double q = 0.5 * (lo + hi);
        double B[2], C1[2], C2[2], radius = 0;
        for (int k = 0; k < 2; ++k) {
            const std::complex<double> z = 1.0 / std::pow(poles[k], 1.0 / q);
            c1[k] = float(2.0 * z.real());
            c2[k] = float(-std::norm(z));
            // The section's gain from its coefficients as rounded: its response
            // to a constant is then that constant within float rounding.
            B[k] = 1.0 - double(c1[k]) - double(c2[k]), C1[k] = c1[k], C2[k] = c2[k];
            radius = std::max(radius, std::abs(z));
        }
        gain = float(B[0] * B[1] * B[0] * B[1]);
        steady[0] = float(1.0 / B[0]), steady[1] = float(1.0 / (B[0] * B[1])), steady[2] = float(1.0 / (B[0] * B[0] * B[1]));
        steady[3] = float(1.0 / (B[0] * B[1] * B[0] * B[1]));
        // The map m, column by column: past the edge the causal sections'
        // deviation from their steady state dies away along their homogeneous
        // recursions; the anticausal sections run back over that tail from far
        // enough out that it has died (below 2^-60 of where it started) give
        // their starting deviations.
        const std::size_t tail = std::size_t(std::ceil(-60.0 * std::log(2.0) / std::log(radius))) + 4;
        std::vector<double> w(tail + 2), y(tail + 2), u(tail + 2), v(tail + 2);
        for (int j = 0; j < 4; ++j) {
            for (auto* t : {&w, &y, &u, &v}) std::fill(t->begin(), t->end(), 0.0);
            // State j: w[1] the first section's last value, w[0] the one before; y the same for the second.
            (j < 2 ? w : y)[std::size_t(1 - j % 2)] = 1.0;
            for (std::size_t i = 2; i < tail; ++i) {
                w[i] = C1[0] * w[i - 1] + C2[0] * w[i - 2];
                y[i] = w[i] + C1[1] * y[i - 1] + C2[1] * y[i - 2];
            }
            for (std::size_t i = tail; i-- > 2;) {
                u[i] = y[i] + C1[0] * u[i + 1] + C2[0] * u[i + 2];
                v[i] = u[i] + C1[1] * v[i + 1] + C2[1] * v[i + 2];
            }
            // The anticausal state at the last sample: u and v one and two past it.
            m[0 * 4 + j] = float(u[2]), m[1 * 4 + j] = float(u[3]), m[2 * 4 + j] = float(v[2]), m[3 * 4 + j] = float(v[3]);
        }
    }
};

// Eight interleaved signals of n samples (sample i of lane l at
// in[i * stride + l]) filtered into out (at out[i * outStride + l]): the causal
// pass writes `out`, the anticausal one runs back over it in place.
template <bool>
inline void recursionEightLanes(const GlowRecursion& g, bool clamp, const float* __restrict in, float* __restrict out,
                                std::size_t n, std::size_t stride, std::size_t outStride) {
    auto load = [](glow_f32x8& v, const float* p) { std::memcpy(&v, p, sizeof v); };
    const glow_f32x8 c10 = glow_f32x8{} + g.c1[0], c20 = glow_f32x8{} + g.c2[0];
    const glow_f32x8 c11 = glow_f32x8{} + g.c1[1], c21 = glow_f32x8{} + g.c2[1];
    glow_f32x8 edge{};
    if (clamp) load(edge, in);
    glow_f32x8 w1 = g.steady[0] * edge, w2 = w1, y1 = g.steady[1] * edge, y2 = y1;
    // Two steps a turn, the newer value of each section written over the older
    // one: the values move down the sections by renaming, not by copies.
    auto causal = [&](std::size_t i, glow_f32x8& wOld, const glow_f32x8& wNew, glow_f32x8& yOld, const glow_f32x8& yNew) {
        glow_f32x8 x;
        load(x, in + i * stride);
        wOld = x + (c10 * wNew + c20 * wOld);
        yOld = wOld + (c11 * yNew + c21 * yOld);
        std::memcpy(out + i * outStride, &yOld, sizeof yOld);
    };
    std::size_t i = 0;
    for (; i + 1 < n; i += 2) {
        causal(i, w2, w1, y2, y1);
        causal(i + 1, w1, w2, y1, y2);
    }
    if (i < n) {
        causal(i, w2, w1, y2, y1);
        std::swap(w1, w2), std::swap(y1, y2);
    }
    edge = glow_f32x8{};
    if (clamp) load(edge, in + (n - 1) * stride);
    const glow_f32x8 ws = g.steady[0] * edge, ys = g.steady[1] * edge;
    // After the loop w1 and y1 hold each section's last value, w2 and y2 the
    // one before it: the order of the map's columns.
    const glow_f32x8 e[4] = {w1 - ws, w2 - ws, y1 - ys, y2 - ys};
    glow_f32x8 s[4];
    for (int r = 0; r < 4; ++r)
        s[r] = g.steady[2 + r / 2] * edge +
               ((g.m[r * 4] * e[0] + g.m[r * 4 + 1] * e[1]) + (g.m[r * 4 + 2] * e[2] + g.m[r * 4 + 3] * e[3]));
    glow_f32x8 u1 = s[0], u2 = s[1], v1 = s[2], v2 = s[3];
    const glow_f32x8 gain = glow_f32x8{} + g.gain;
    auto anticausal = [&](std::size_t k, glow_f32x8& uOld, const glow_f32x8& uNew, glow_f32x8& vOld, const glow_f32x8& vNew) {
        float* const at = out + k * outStride;
        glow_f32x8 y;
        load(y, at);
        uOld = y + (c10 * uNew + c20 * uOld);
        vOld = uOld + (c11 * vNew + c21 * vOld);
        const glow_f32x8 result = gain * vOld;
        std::memcpy(at, &result, sizeof result);
    };
    std::size_t k = n;
    for (; k >= 2; k -= 2) {
        anticausal(k - 1, u2, u1, v2, v1);
        anticausal(k - 2, u1, u2, v1, v2);
    }
    if (k == 1) anticausal(0, u2, u1, v2, v1);
}

void recursionEightLanesPortable(const GlowRecursion& g, bool clamp, const float* in, float* out, std::size_t n,
                                 std::size_t stride, std::size_t outStride) {
    recursionEightLanes<false>(g, clamp, in, out, n, stride, outStride);
}
[[gnu::target("avx2"), MTL_FLATTEN]] void recursionEightLanesAVX2(const GlowRecursion& g, bool clamp, const float* in,
                                                                  float* out, std::size_t n, std::size_t stride,
                                                                  std::size_t outStride) {
    recursionEightLanes<true>(g, clamp, in, out, n, stride, outStride);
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

// Row `y` of the strip of n pixels from x0 into `out`: channel c of pixel x0 + i
// at values[c * kGlowStrip + i]; one channel goes to every colour channel. Alpha 0.
// Three channels (the bloom's colour, blurred from light that is never negative)
// are held at 0 and above: far from its centre the recursive filter's response
// dips below zero by a few thousandths of its peak, which a glow of light must
// not take from the picture.
template <bool Fast>
inline void writeStrip(const mtl::TextureView& view, std::size_t channels, const float* values, std::size_t x0,
                       std::size_t n, std::size_t y) {
    mtl::pixels<mtl::access::write> out{view};
    out.view.f16c = out.view.avx2 = Fast;
    for (std::size_t i = 0; i < n; i += kGlowLanes) {
        mtl::rows::Pixels8 p{};
        std::memcpy(&p.r, values + i, sizeof p.r);
        std::memcpy(&p.g, values + (channels > 1 ? kGlowStrip : 0) + i, sizeof p.g);
        std::memcpy(&p.b, values + (channels > 1 ? 2 * kGlowStrip : 0) + i, sizeof p.b);
        if (channels > 1) {
            p.r = p.r > 0.0f ? p.r : glow_f32x8{};
            p.g = p.g > 0.0f ? p.g : glow_f32x8{};
            p.b = p.b > 0.0f ? p.b : glow_f32x8{};
        }
        out.store(p, mtl::uint(x0 + i), mtl::uint(y), mtl::uint(std::min(kGlowLanes, n - i)));
    }
}
void writeStripPortable(const mtl::TextureView& view, std::size_t channels, const float* values, std::size_t x0,
                        std::size_t n, std::size_t y) {
    writeStrip<false>(view, channels, values, x0, n, y);
}
[[gnu::target("avx2,fma,f16c"), MTL_FLATTEN]] void writeStripFast(const mtl::TextureView& view, std::size_t channels,
                                                                   const float* values, std::size_t x0, std::size_t n,
                                                                   std::size_t y) {
    writeStrip<true>(view, channels, values, x0, n, y);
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
    if (destination.width() != width || destination.height() != height || width == 0 || height == 0 ||
        !mtl::pixels<mtl::access::write>::accepts(out.format) || (channels != 1 && channels != 3) || !(sigma >= 0.0f) ||
        !std::isfinite(sigma)) {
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
                for (std::size_t x0 = 0; x0 < width; x0 += kGlowStrip) {
                    const std::size_t n = std::min(kGlowStrip, width - x0);
                    for (std::size_t c = 0; c < channels; ++c)
                        std::copy_n(rows[c] + x0, n, strip.data() + c * kGlowStrip);
                    write(out, channels, strip.data(), x0, n, y);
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
    // Up to sigma 3 the platform's direct kernel, past it the recursion above.
    const bool direct = sigma <= kDirectSigmaLimit;
    const std::unique_ptr<const mtl::MPSGaussianLanes> gaussian(direct ? new mtl::MPSGaussianLanes(sigma) : nullptr);
    const GlowRecursion recursion(direct ? kDirectSigmaLimit : sigma);
    const auto recursive = fast ? &recursionEightLanesAVX2 : &recursionEightLanesPortable;
    const mtl::MPSImageEdgeMode mode = clampEdges ? mtl::MPSImageEdgeMode::Clamp : mtl::MPSImageEdgeMode::Zero;
    // Eight lanes of n samples filtered (out never overlaps in).
    auto filter = [&](const float* in, float* o, std::size_t n, std::size_t inStride, std::size_t outStride,
                      std::vector<float>& scratch) {
        if (gaussian) gaussian->run(mode, in, o, n, inStride, outStride, kGlowLanes, scratch);
        else recursive(recursion, clampEdges, in, o, n, inStride, outStride);
    };

    // Along rows, eight at a time: row r of a group is lane r.
    pool.parallelFor((height + kGlowLanes - 1) / kGlowLanes, 1, [&](std::size_t a, std::size_t b) {
        thread_local std::vector<float> group, turned, blurred, scratch;
        // Grown, never cleared: the padding lanes past a row are never read back.
        if (group.size() < kGlowLanes * stride) group.resize(kGlowLanes * stride);
        if (turned.size() < stride * kGlowLanes) turned.resize(stride * kGlowLanes);
        if (blurred.size() < stride * kGlowLanes) blurred.resize(stride * kGlowLanes);
        for (std::size_t g = a; g < b; ++g) {
            const std::size_t i0 = g * kGlowLanes, count = std::min(kGlowLanes, height - i0);
            for (std::size_t r = 0; r < kGlowLanes; ++r) {
                float* const at = group.data() + r * stride;
                float* rows[3] = {at, at + padded, at + 2 * padded};
                if (r < count) source(row(i0 + r), rows);
                else std::fill(at, at + stride, 0.0f);
            }
            across(group.data(), stride, turned.data());
            for (std::size_t c = 0; c < channels; ++c)
                filter(turned.data() + c * padded * kGlowLanes, blurred.data() + c * padded * kGlowLanes, width, kGlowLanes,
                       kGlowLanes, scratch);
            back(blurred.data(), stride, planeRows + i0 * stride, count);
        }
    });

    // Along columns, in strips of 64 pixels: every float of a row is a signal of its own.
    pool.parallelFor((width + kGlowStrip - 1) / kGlowStrip, 1, [&](std::size_t a, std::size_t b) {
        thread_local std::vector<float> column, scratch;
        const std::size_t strip = channels * kGlowStrip;
        if (column.size() < height * strip) column.resize(height * strip);
        for (std::size_t s = a; s < b; ++s) {
            const std::size_t x0 = s * kGlowStrip, n = std::min(kGlowStrip, width - x0);
            for (std::size_t c = 0; c < channels; ++c)
                for (std::size_t f = 0; f < n; f += kGlowLanes)
                    filter(planeRows + c * padded + x0 + f, column.data() + c * kGlowStrip + f, height, stride, strip,
                           scratch);
            for (std::size_t i = 0; i < height; ++i) write(out, channels, column.data() + i * strip, x0, n, row(i));
        }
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

// Row `row` of a plane; null when the texture is no R32Float plane of an image
// of width x height.
inline float* planeRow(const TextureView& v, std::size_t width, std::size_t height, std::size_t row) {
    if (v.format != PixelFormat::R32Float || v.width != width || v.height != height) return nullptr;
    return reinterpret_cast<float*>(v.data + row * v.rowBytes);
}

// Eight floats from `from` into `out`, or the first n of them and zeros.
inline void loadFloats(const float* from, uint n, f32x8& out) {
    out = f32x8{};
    std::memcpy(&out, from, std::size_t(n) * sizeof(float));
}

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
void qxFilmHalationSparseRows(pixels<access::read> current, pixels<access::read> halationBlur,
                              pixels<access::write> output, texture2d<float, access::write> red,
                              texture2d<float, access::write> green, texture2d<float, access::write> blue,
                              const QXFilmSettings& settings, const std::uint32_t& codeValues,
                              const QXFilmToneFollow& toneFollow, RowSpan span) {
    const HalationGlow glow(settings);  // made before any store: the row stores could alias the bound bytes
    const bool f16c = output.view.f16c;
    const DisplayLight light(codeValues != 0, toneFollow, f16c);
    const bool half = output.view.format == PixelFormat::RGBA16Float;
    auto held = [&](uint x, uint n, Pixels8& p) {
        halationPart(glow, light, current.load(x, span.y, n), halationBlur.load(x, span.y, n), p);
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
