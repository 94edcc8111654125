// SPDX-License-Identifier: Apache-2.0
// The film's glow blur (QXFilmGlowBlur, see QXFilm.h): the Gaussian of the
// halation's luminance or of the bloom's bright source, at full resolution.
//
// A glow blurred on a coarser grid depends on where its light sits in that
// grid: a lamp moved by a pixel changed its glow by up to a third of a stop.
// Here every pixel is filtered at its own place, with the recursive Gaussian
// (whose cost per pixel does not grow with the radius) along rows and then
// along columns, so content moved by n pixels gives a glow moved by n.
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
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "metal/MPSImageFilters.h"
#include "metal/MTLCommandBuffer.h"
#include "metal/MTLCPUFeatures.h"
#include "metal/MTLRowKernel.h"
#include "metal/MTLTexture.h"
#include "metal/MTLThreadPool.h"
#include "renderer/QXFilm.h"

namespace {

typedef float glow_f32x8 __attribute__((vector_size(32)));

constexpr std::size_t kGlowLanes = 8;
constexpr std::size_t kGlowStrip = 64;  // pixels a strip of the columns pass

// Eight rows of eight floats turned over: out[k][r] = in[r][k]. `in[r]` and
// `out + 8 k` need no alignment.
template <class Load, class Store> inline void turnEight(Load&& load, Store&& store) {
    glow_f32x8 r[8];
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
    const mtl::MPSGaussianLanes gaussian(sigma);
    const mtl::MPSImageEdgeMode mode = clampEdges ? mtl::MPSImageEdgeMode::Clamp : mtl::MPSImageEdgeMode::Zero;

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
                gaussian.run(mode, turned.data() + c * padded * kGlowLanes, blurred.data() + c * padded * kGlowLanes, width,
                             kGlowLanes, kGlowLanes, kGlowLanes, scratch);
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
                    gaussian.run(mode, planeRows + c * padded + x0 + f, column.data() + c * kGlowStrip + f, height, stride,
                                 strip, kGlowLanes, scratch);
            for (std::size_t i = 0; i < height; ++i) write(out, channels, column.data() + i * strip, x0, n, row(i));
        }
    });
    return true;
}
