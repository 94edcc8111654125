// SPDX-License-Identifier: Apache-2.0
// The blur against a true (sampled, normalised) Gaussian, edge modes, split
// independence; Lanczos scaling's identity, constancy and low-pass behaviour.
#include "metal/MPSImageFilters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "MTLTestSupport.h"
#include "metal/MTLThreadPool.h"

namespace mps_image_filters_test {

using namespace mtl;

namespace {

std::vector<float> blur(const std::vector<float>& rgba, std::size_t w, std::size_t h, float sigma, MPSImageEdgeMode mode) {
    auto src = qxtest::makeTexture(PixelFormat::RGBA32Float, w, h), dst = qxtest::makeTexture(PixelFormat::RGBA32Float, w, h);
    qxtest::upload(*src, rgba);
    auto device = CreateSystemDefaultDevice();
    auto cb = device->newCommandQueue()->commandBuffer();
    MPSImageGaussianBlur filter(device, sigma);
    filter.edgeMode = mode;
    filter.encode(cb, src, dst);
    cb->commit();
    EXPECT_EQ(cb->status(), CommandBufferStatus::Completed);
    return qxtest::download(*dst);
}

// The discrete Gaussian of a signal with the edge texel repeated, in double.
std::vector<double> trueGaussian(const std::vector<double>& x, double sigma) {
    const int r = int(std::ceil(8 * sigma)), n = int(x.size());
    std::vector<double> g(std::size_t(2 * r + 1));
    double sum = 0;
    for (int i = -r; i <= r; ++i) sum += g[std::size_t(i + r)] = std::exp(-0.5 * i * i / (sigma * sigma));
    std::vector<double> y(x.size());
    for (int i = 0; i < n; ++i) {
        double acc = 0;
        for (int k = -r; k <= r; ++k) acc += g[std::size_t(k + r)] / sum * x[std::size_t(std::clamp(i + k, 0, n - 1))];
        y[std::size_t(i)] = acc;
    }
    return y;
}

// Accuracy against the true Gaussian, measured on a step edge and an impulse in
// one row (the column direction sees a constant, which the blur keeps exactly):
// sigma <= 3 (direct kernel cut at 4 sigma): within 3e-5 on the step, 5e-5 of the peak;
// sigma > 3 (recursive filter): within 2e-4 of the step's unit height and within
// 0.2 % of the impulse's peak.
TEST(MPSImageGaussianBlur, MatchesATrueGaussianWithinTheStatedAccuracy) {
    struct Case {
        float sigma;
        double stepTolerance, impulsePeakTolerance;
    };
    for (const Case c : {Case{0.8f, 3e-5, 5e-5}, Case{2.0f, 3e-5, 5e-5}, Case{3.0f, 3e-5, 5e-5}, Case{5.0f, 2e-4, 2e-3},
                         Case{9.0f, 2e-4, 2e-3}, Case{20.0f, 2e-4, 2e-3}, Case{60.0f, 2e-4, 2e-3}}) {
        SCOPED_TRACE(testing::Message() << "sigma " << c.sigma);
        const std::size_t w = std::size_t(std::ceil(c.sigma * 24)) + 64, h = 3;
        std::vector<double> step(w), impulse(w, 0.0);
        for (std::size_t x = 0; x < w; ++x) step[x] = x >= w / 2 ? 1.0 : 0.0;
        impulse[w / 2] = 1.0;
        for (const auto* signal : {&step, &impulse}) {
            std::vector<float> rgba;
            for (std::size_t y = 0; y < h; ++y)
                for (std::size_t x = 0; x < w; ++x) rgba.insert(rgba.end(), {float((*signal)[x]), 0.5f, 0.0f, 1.0f});
            const auto out = blur(rgba, w, h, c.sigma, MPSImageEdgeMode::Clamp);
            const auto expected = trueGaussian(*signal, c.sigma);
            double maxError = 0;
            for (std::size_t x = 0; x < w; ++x) maxError = std::max(maxError, std::fabs(out[(w + x) * 4] - expected[x]));
            if (signal == &step) {
                EXPECT_LT(maxError, c.stepTolerance);
            } else {
                const double peak = expected[w / 2];
                EXPECT_LT(std::fabs(out[(w + w / 2) * 4] - peak) / peak, c.impulsePeakTolerance);
            }
            EXPECT_NEAR(out[(w + 7) * 4 + 1], 0.5f, 1e-5f);  // a constant channel stays constant
            EXPECT_NEAR(out[(w + 7) * 4 + 3], 1.0f, 1e-6f);
        }
    }
}

// The direct kernel's radius: 4 sigma rounded up, less outer taps under 2^-16 of
// the kernel (the grain's sigma 0.636 loses its tap 3, of 9e-6; sigma 0.8 its tap
// 4, of 2e-6), none past sigma 3; and on an impulse the cut kernel stays within
// 2^-14 of the true Gaussian's every tap (1.2e-5, a fifth of that, at 0.636).
TEST(MPSImageGaussianBlur, DirectKernelDropsOnlyNegligibleOuterTaps) {
    struct Case {
        float sigma;
        int radius;
    };
    for (const Case c : {Case{0.1f, 1}, Case{0.25f, 1}, Case{0.636f, 2}, Case{0.8f, 3}, Case{1.0f, 4}, Case{2.0f, 8},
                         Case{3.0f, 12}, Case{3.01f, 0}})
        EXPECT_EQ(MPSGaussianDirectRadius(c.sigma), c.radius) << c.sigma;
    for (const float sigma : {0.636f, 0.8f}) {
        const std::size_t w = 33, h = 1;
        std::vector<double> impulse(w, 0.0);
        impulse[w / 2] = 1.0;
        std::vector<float> rgba;
        for (std::size_t x = 0; x < w; ++x) rgba.insert(rgba.end(), {float(impulse[x]), 0.0f, 0.0f, 1.0f});
        const auto out = blur(rgba, w, h, sigma, MPSImageEdgeMode::Clamp);
        const auto expected = trueGaussian(impulse, sigma);
        for (std::size_t x = 0; x < w; ++x) EXPECT_NEAR(out[x * 4], expected[x], std::ldexp(1.0, -14)) << sigma << " at " << x;
    }
}

TEST(MPSImageGaussianBlur, EdgeModesAndSplitIndependence) {
    const std::size_t w = 97, h = 61;
    std::vector<float> ones(w * h * 4, 1.0f);
    for (float sigma : {2.0f, 10.0f}) {
        const auto clamp = blur(ones, w, h, sigma, MPSImageEdgeMode::Clamp);
        for (float v : clamp) EXPECT_NEAR(v, 1.0f, 1e-4f);
    }
    {
        // Zero edges: the corner keeps the share of the kernel inside the image
        // on both axes; the centre, far from every edge, keeps all of it.
        const auto zero = blur(ones, w, h, 2.0f, MPSImageEdgeMode::Zero);
        double inside = 0, all = 0;
        for (int i = -8; i <= 8; ++i) {
            const double g = std::exp(-0.5 * i * i / 4.0);
            all += g;
            if (i >= 0) inside += g;
        }
        EXPECT_NEAR(zero[0], (inside / all) * (inside / all), 1e-5);
        EXPECT_NEAR(zero[((h / 2) * w + w / 2) * 4], 1.0f, 1e-5f);
    }
    std::vector<float> noise(w * h * 4);
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = float((i * 2654435761u) % 1000) / 1000.0f;
    ThreadPool& pool = ThreadPool::shared();
    std::vector<float> reference;
    for (unsigned threads : {1u, 4u, pool.capacity()}) {
        pool.setThreadCount(threads);
        pool.setRowsPerChunk(threads == 4 ? 3 : 16);
        const auto out = blur(noise, w, h, 7.5f, MPSImageEdgeMode::Clamp);
        if (reference.empty()) reference = out;
        EXPECT_EQ(0, std::memcmp(out.data(), reference.data(), out.size() * 4)) << threads;
    }
    pool.setThreadCount(pool.capacity());
    pool.setRowsPerChunk(16);
}

// The blur runs in bands of rows whose height follows the pool's chunk of rows
// (the direct kernel: chunk x its radius; the recursive filter: chunk x 4). A
// chunk as tall as the frame makes one band, the whole-frame form; smaller chunks
// leave short last bands on 61 rows. Every split, every destination format and a
// blur in place give the same bits.
TEST(MPSImageGaussianBlur, BandsGiveTheWholeFrameBits) {
    const std::size_t w = 37, h = 61;
    std::vector<float> image(w * h * 4);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = float((i * 2654435761u) % 4096) / 1024.0f;  // 0 .. 4
    auto device = CreateSystemDefaultDevice();
    auto queue = device->newCommandQueue();
    ThreadPool& pool = ThreadPool::shared();
    struct Split {
        std::size_t chunk;
        unsigned threads;
    };
    // 0.636: the film grain's diffusion (radius 3); 2.5: radius 10; 3.5 and 9: the recursive filter.
    for (const float sigma : {0.636f, 2.5f, 3.5f, 9.0f}) {
        for (const auto mode : {MPSImageEdgeMode::Clamp, MPSImageEdgeMode::Zero}) {
            for (const auto format : {PixelFormat::RGBA32Float, PixelFormat::RGBA16Float}) {
                SCOPED_TRACE(testing::Message() << "sigma " << sigma << " mode " << int(mode) << " format " << int(format));
                auto src = qxtest::makeTexture(PixelFormat::RGBA32Float, w, h);
                qxtest::upload(*src, image);
                std::vector<float> whole;
                for (const Split split : {Split{h, 1}, Split{1, 1}, Split{1, pool.capacity()}, Split{2, 4}, Split{5, pool.capacity()}}) {
                    pool.setRowsPerChunk(split.chunk);
                    pool.setThreadCount(std::min(split.threads, pool.capacity()));
                    auto dst = qxtest::makeTexture(format, w, h);
                    qx::Error error;
                    ASSERT_TRUE(MPSRunGaussianBlur(sigma, mode, *src, *dst, &error)) << error.localizedDescription;
                    const auto out = qxtest::download(*dst);
                    if (whole.empty()) whole = out;
                    EXPECT_EQ(0, std::memcmp(out.data(), whole.data(), out.size() * 4)) << "chunk " << split.chunk;
                }
                if (format == PixelFormat::RGBA32Float) {
                    // In place: the source is the destination.
                    auto same = qxtest::makeTexture(format, w, h);
                    qxtest::upload(*same, image);
                    qx::Error error;
                    ASSERT_TRUE(MPSRunGaussianBlur(sigma, mode, *same, *same, &error));
                    const auto out = qxtest::download(*same);
                    EXPECT_EQ(0, std::memcmp(out.data(), whole.data(), out.size() * 4)) << "in place";
                }
            }
        }
    }
    pool.setThreadCount(pool.capacity());
    pool.setRowsPerChunk(16);
}

std::vector<float> scale(const std::vector<float>& rgba, std::size_t w, std::size_t h, std::size_t dw, std::size_t dh,
                         PixelFormat sourceFormat = PixelFormat::RGBA32Float) {
    auto src = qxtest::makeTexture(sourceFormat, w, h), dst = qxtest::makeTexture(PixelFormat::RGBA32Float, dw, dh);
    qxtest::upload(*src, rgba);
    auto device = CreateSystemDefaultDevice();
    auto cb = device->newCommandQueue()->commandBuffer();
    MPSImageLanczosScale(device).encode(cb, src, dst);
    cb->commit();
    EXPECT_EQ(cb->status(), CommandBufferStatus::Completed);
    return qxtest::download(*dst);
}

TEST(MPSImageLanczosScale, IdentityConstancyAndLowPass) {
    const std::size_t w = 40, h = 30;
    std::vector<float> ramp(w * h * 4);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = float(i % 97) / 97.0f;
    const auto same = scale(ramp, w, h, w, h);
    for (std::size_t i = 0; i < ramp.size(); ++i) EXPECT_NEAR(same[i], ramp[i], 1e-6f);

    std::vector<float> constant(w * h * 4, 0.375f);
    for (auto [dw, dh] : {std::pair{17, 9}, std::pair{123, 71}}) {
        for (float v : scale(constant, w, h, dw, dh)) EXPECT_NEAR(v, 0.375f, 1e-6f);
    }
    // Columns alternating 0 and 1 are at the new Nyquist limit after halving:
    // the widened kernel filters them to their mean instead of aliasing.
    std::vector<float> stripes(w * h * 4);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c) stripes[(y * w + x) * 4 + c] = float(x % 2);
    const auto half = scale(stripes, w, h, w / 2, h / 2);
    for (std::size_t x = 3; x + 3 < w / 2; ++x) EXPECT_NEAR(half[((h / 4) * (w / 2) + x) * 4], 0.5f, 0.02f) << x;
}

// The Lanczos-3 resampling of one channel in double, straight from its
// definition as a 2D sum: output (ox, oy) sits at source position
// c = (o + 0.5) in / out - 0.5 on each axis; a shrinking axis stretches the kernel
// by in / out; taps past an edge read the edge pixel; weights normalised.
std::vector<double> lanczosReference(const std::vector<float>& rgba, std::size_t w, std::size_t h, std::size_t dw,
                                     std::size_t dh, int channel) {
    const auto kernel = [](double t) {
        t = std::fabs(t);
        if (t < 1e-12) return 1.0;
        if (t >= 3.0) return 0.0;
        return 3.0 * std::sin(M_PI * t) * std::sin(M_PI * t / 3.0) / (M_PI * M_PI * t * t);
    };
    const auto axis = [&](std::size_t in, std::size_t out, std::size_t o) {
        std::vector<std::pair<std::size_t, double>> taps;
        if (in == out) return std::vector<std::pair<std::size_t, double>>{{o, 1.0}};
        const double stretch = std::min(1.0, double(out) / double(in));
        const double c = (double(o) + 0.5) * double(in) / double(out) - 0.5;
        const double reach = 3.0 / stretch;
        double sum = 0;
        for (long i = long(std::floor(c - reach)) - 1; i <= long(std::ceil(c + reach)) + 1; ++i) {
            const double v = kernel((double(i) - c) * stretch);
            if (v == 0.0) continue;
            taps.push_back({std::size_t(std::clamp(i, 0L, long(in) - 1)), v});
            sum += v;
        }
        for (auto& t : taps) t.second /= sum;
        return taps;
    };
    std::vector<double> out(dw * dh);
    for (std::size_t oy = 0; oy < dh; ++oy) {
        const auto ty = axis(h, dh, oy);
        for (std::size_t ox = 0; ox < dw; ++ox) {
            const auto tx = axis(w, dw, ox);
            double acc = 0;
            for (const auto& [j, wy] : ty)
                for (const auto& [i, wx] : tx) acc += wy * wx * double(rgba[(j * w + i) * 4 + std::size_t(channel)]);
            out[oy * dw + ox] = acc;
        }
    }
    return out;
}

// Against the double-precision reference on noise, for shrinking and growing
// axes of whole and fractional factors, each axis alone and both together, and
// with 1 to all threads (the bits must not change with the split).
TEST(MPSImageLanczosScale, MatchesDoublePrecisionReference) {
    const std::size_t w = 53, h = 37;
    std::vector<float> noise(w * h * 4);
    std::uint32_t state = 12345;
    for (float& v : noise) {
        state = state * 1664525u + 1013904223u;
        v = float(state >> 8) / float(1u << 24);
    }
    const std::pair<std::size_t, std::size_t> sizes[] = {{17, 37}, {53, 11}, {26, 18}, {20, 9}, {80, 37}, {53, 70}, {131, 5}};
    for (const auto& [dw, dh] : sizes) {
        const auto out = scale(noise, w, h, dw, dh);
        for (int c = 0; c < 4; ++c) {
            const auto ref = lanczosReference(noise, w, h, dw, dh, c);
            double worst = 0;
            for (std::size_t i = 0; i < dw * dh; ++i) worst = std::max(worst, std::fabs(double(out[i * 4 + std::size_t(c)]) - ref[i]));
            EXPECT_LT(worst, 2e-6) << dw << " x " << dh << " channel " << c;
        }
    }
    ThreadPool& pool = ThreadPool::shared();
    std::vector<float> first;
    for (unsigned threads : {1u, 3u, pool.capacity()}) {
        pool.setThreadCount(threads);
        pool.setRowsPerChunk(threads == 3 ? 5 : 16);
        const auto out = scale(noise, w, h, 20, 9);
        if (first.empty()) first = out;
        EXPECT_EQ(0, std::memcmp(out.data(), first.data(), out.size() * 4)) << threads;
    }
    pool.setThreadCount(pool.capacity());
    pool.setRowsPerChunk(16);
}

// A float source's inner rows are scaled where they lie and its first and last
// rows from a copy; a half source copies every row. Values a half holds exactly
// give the same bits either way, for shrinking and growing rows, a lone column,
// both kept axes, every thread count's split, and a source read bottom row first
// (the face raster's turned-over frame).
TEST(MPSImageLanczosScale, FloatRowsInPlaceMatchCopiedRows) {
    const std::size_t w = 45, h = 23;
    std::vector<float> noise(w * h * 4);
    std::uint32_t state = 777;
    for (float& v : noise) {
        state = state * 1664525u + 1013904223u;
        v = float(state >> 22) / 1024.0f - 0.25f;  // 10 bits: exact in a half
    }
    ThreadPool& pool = ThreadPool::shared();
    for (unsigned threads : {1u, pool.capacity()}) {
        pool.setThreadCount(threads);
        pool.setRowsPerChunk(threads == 1 ? 16 : 3);
        const std::pair<std::size_t, std::size_t> sizes[] = {{14, 9}, {90, 11}, {1, 7}, {22, 46}, {45, 23}};
        for (const auto& [dw, dh] : sizes) {
            const auto inPlace = scale(noise, w, h, dw, dh), copied = scale(noise, w, h, dw, dh, PixelFormat::RGBA16Float);
            ASSERT_EQ(inPlace.size(), copied.size());
            EXPECT_EQ(0, std::memcmp(inPlace.data(), copied.data(), inPlace.size() * 4)) << dw << " x " << dh << ", " << threads;
        }
        auto turnedOver = [&](PixelFormat format) {
            auto src = qxtest::makeTexture(format, w, h), dst = qxtest::makeTexture(PixelFormat::RGBA32Float, 14, 9);
            qxtest::upload(*src, noise);
            qx::Error error;
            EXPECT_TRUE(MPSRunLanczosScale(*src, *dst, &error, true));
            return qxtest::download(*dst);
        };
        EXPECT_EQ(turnedOver(PixelFormat::RGBA32Float), turnedOver(PixelFormat::RGBA16Float)) << threads;
    }
    pool.setThreadCount(pool.capacity());
    pool.setRowsPerChunk(16);
}

// An axis that keeps its size is copied bit for bit, also next to a scaled axis.
TEST(MPSImageLanczosScale, UnscaledAxisIsExact) {
    const std::size_t w = 24, h = 16;
    std::vector<float> values(w * h * 4);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = float(i % 13) * 0.1f + 1e-3f;
    EXPECT_EQ(scale(values, w, h, w, h), values);
    const auto rows = scale(values, w, h, w, 8);
    const auto ref = lanczosReference(values, w, h, w, 8, 0);
    for (std::size_t i = 0; i < w * 8; ++i) EXPECT_NEAR(rows[i * 4], ref[i], 2e-6);
}

// Each output is its taps' products added in float one after another in source
// order from 0, first along rows, then down columns, whichever outputs the
// passes take together. The weights come from the scale itself: an image of
// impulses (row i holds 1 at column i) scaled along one axis gives weight
// (output, source i) exactly, edge taps folded in, and each is held to the
// kernel's weight in double. Sizes: a shrink by 4 as the face raster's (taps
// unrolled, runs of pairs with one set of weights and the odd ones at the ends),
// by a fraction (runs of pairs each with its own), by more than the unrolled
// counts reach (40 to 3), and a growth.
TEST(MPSImageLanczosScale, AddsEachOutputsTapsInSourceOrder) {
    const auto weights = [](std::size_t in, std::size_t out) {
        std::vector<float> impulses(in * in * 4, 0.0f);
        for (std::size_t i = 0; i < in; ++i) std::fill_n(impulses.begin() + std::ptrdiff_t((i * in + i) * 4), 4, 1.0f);
        const auto rows = scale(impulses, in, in, out, in);  // row i: each output's weight of source i
        const auto kernel = lanczosReference(impulses, in, in, out, in, 0);
        std::vector<float> w(out * in);
        for (std::size_t o = 0; o < out; ++o)
            for (std::size_t i = 0; i < in; ++i) {
                w[o * in + i] = rows[(i * out + o) * 4];
                EXPECT_NEAR(w[o * in + i], kernel[i * out + o], 1e-6) << in << " to " << out << ": output " << o << ", source " << i;
            }
        return w;
    };
    // out(o) = sum over source i in order of w(o, i) v(i), v(i) at v[i * stride].
    const auto apply = [](const std::vector<float>& w, std::size_t in, std::size_t o, const float* v, std::size_t stride) {
        float acc = 0.0f;
        for (std::size_t i = 0; i < in; ++i)
            if (w[o * in + i] != 0.0f) acc += w[o * in + i] * v[i * stride];
        return acc;
    };
    const std::size_t w = 160, h = 44;
    std::vector<float> noise(w * h * 4);
    std::uint32_t state = 4242;
    for (float& v : noise) {
        state = state * 1664525u + 1013904223u;
        v = float(state >> 22) / 512.0f - 0.5f;  // exact in a half as well
    }
    const std::pair<std::size_t, std::size_t> sizes[] = {{40, 11}, {57, 13}, {3, 44}, {131, 44}, {40, 97}};
    for (const auto& [dw, dh] : sizes) {
        const std::vector<float> wx = weights(w, dw), wy = weights(h, dh);
        std::vector<float> rows(dw * h * 4), expected(dw * dh * 4);
        for (std::size_t y = 0; y < h; ++y)
            for (std::size_t x = 0; x < dw; ++x)
                for (std::size_t c = 0; c < 4; ++c) rows[(y * dw + x) * 4 + c] = apply(wx, w, x, &noise[y * w * 4 + c], 4);
        for (std::size_t y = 0; y < dh; ++y)
            for (std::size_t j = 0; j < dw * 4; ++j) expected[y * dw * 4 + j] = apply(wy, h, y, &rows[j], dw * 4);
        for (const PixelFormat format : {PixelFormat::RGBA32Float, PixelFormat::RGBA16Float}) {
            const auto out = scale(noise, w, h, dw, dh, format);
            EXPECT_EQ(0, std::memcmp(out.data(), expected.data(), out.size() * 4)) << dw << " x " << dh;
            // Handed over row by row instead of written to a texture: the same bits.
            auto src = qxtest::makeTexture(format, w, h);
            qxtest::upload(*src, noise);
            std::vector<float> handed(expected.size(), std::nanf(""));
            qx::Error error;
            EXPECT_TRUE(MPSRunLanczosScaleRows(*src, dw, dh, &error, false, [&](std::size_t y, const float* rgba) {
                std::memcpy(handed.data() + y * dw * 4, rgba, dw * 16);
            }));
            EXPECT_EQ(0, std::memcmp(handed.data(), expected.data(), handed.size() * 4)) << dw << " x " << dh << " in rows";
        }
    }
}

// A source or destination that is not 2D is refused with the error, and also
// when the caller has no error to fill in.
TEST(MPSImageLanczosScale, RefusesTexturesThatAreNot2D) {
    auto flat = qxtest::makeTexture(PixelFormat::RGBA32Float, 8, 8), volume = qxtest::makeTexture(PixelFormat::RGBA32Float, 4, 4, 4);
    const auto none = [](std::size_t, const float*) {};
    for (const auto& [source, destination] : {std::pair{volume, flat}, std::pair{flat, volume}}) {
        qx::Error error;
        EXPECT_FALSE(MPSRunLanczosScale(*source, *destination, &error));
        EXPECT_EQ(error.code, CommandBufferErrorInvalidResource);
        EXPECT_NE(error.localizedDescription.find("needs 2D textures"), std::string::npos);
        EXPECT_FALSE(MPSRunLanczosScale(*source, *destination, nullptr));
    }
    EXPECT_FALSE(MPSRunLanczosScaleRows(*volume, 2, 2, nullptr, false, none));
    qx::Error error;
    EXPECT_FALSE(MPSRunLanczosScaleRows(*volume, 2, 2, &error, false, none));
    EXPECT_EQ(error.code, CommandBufferErrorInvalidResource);
}

TEST(MPSImageLanczosScale, WritesEightBitDestinations) {
    auto src = qxtest::makeTexture(PixelFormat::RGBA16Float, 8, 8);
    qxtest::upload(*src, std::vector<float>(8 * 8 * 4, 0.5f));
    auto device = CreateSystemDefaultDevice();
    TextureDescriptor d = TextureDescriptor::texture2D(PixelFormat::RGBA8Unorm, 4, 4);
    auto dst = device->newTexture(d);
    auto cb = device->newCommandQueue()->commandBuffer();
    MPSImageLanczosScale(device).encode(cb, src, dst);
    cb->commit();
    ASSERT_EQ(cb->status(), CommandBufferStatus::Completed);
    unsigned char bytes[4 * 4 * 4];
    dst->getBytes(bytes, 16, Region::make2D(0, 0, 4, 4), 0);
    for (unsigned char b : bytes) EXPECT_EQ(b, 128);  // 0.5 x 255 = 127.5 rounds to even
}

}  // namespace

}  // namespace mps_image_filters_test
