// SPDX-License-Identifier: Apache-2.0
// Gaussian blur and Lanczos scaling (see MPSImageFilters.h).
#include "metal/MPSImageFilters.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "metal/MTLCPUFeatures.h"
#include "metal/MTLHalf.h"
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

void readRow(const TextureView& v, std::size_t y, float* out) {
    if (v.format == PixelFormat::RGBA16Float) {
        convertHalfToFloat(reinterpret_cast<const std::uint16_t*>(v.data + y * v.rowBytes), out, std::size_t(v.width) * 4);
        return;
    }
    if (v.format == PixelFormat::RGBA32Float) {
        std::memcpy(out, v.data + y * v.rowBytes, std::size_t(v.width) * 16);
        return;
    }
    detail::withFormat(v.format, [&]<PixelFormat F>() {
        const unsigned char* p = v.data + y * v.rowBytes;
        for (std::uint32_t x = 0; x < v.width; ++x) {
            const float4 c = detail::loadTexel<F>(p + x * bytesPerPixel(F), v.f16c);
            std::memcpy(out + x * 4, c.v, 16);
        }
    });
}

void writeRow(const TextureView& v, std::size_t y, const float* in) {
    if (v.format == PixelFormat::RGBA16Float) {
        convertFloatToHalf(in, reinterpret_cast<std::uint16_t*>(v.data + y * v.rowBytes), std::size_t(v.width) * 4);
        return;
    }
    if (v.format == PixelFormat::RGBA32Float) {
        std::memcpy(v.data + y * v.rowBytes, in, std::size_t(v.width) * 16);
        return;
    }
    detail::withFormat(v.format, [&]<PixelFormat F>() {
        unsigned char* p = v.data + y * v.rowBytes;
        for (std::uint32_t x = 0; x < v.width; ++x) {
            float4 c;
            std::memcpy(c.v, in + x * 4, 16);
            detail::storeTexel<F>(p + x * bytesPerPixel(F), c, v.f16c);
        }
    });
}

// ---- Gaussian -----------------------------------------------------------------------

// Up to this sigma the direct kernel (at most 25 taps) is exact and no dearer
// than the recursive filter.
constexpr float kDirectSigmaLimit = 3.0f;

struct GaussianPlan {
    bool recursive = false;
    std::vector<float> taps;  // direct: 2r + 1 normalised weights
    float b1 = 0, b2 = 0, b3 = 0, B = 0;
    std::size_t tail = 0;     // recursive: samples run past each end
};

GaussianPlan planGaussian(float sigma) {
    GaussianPlan plan;
    if (sigma <= kDirectSigmaLimit) {
        const int r = std::max(1, int(std::ceil(4.0f * sigma)));
        double sum = 0;
        std::vector<double> w(std::size_t(2 * r + 1));
        for (int i = -r; i <= r; ++i) sum += w[std::size_t(i + r)] = std::exp(-0.5 * double(i) * i / (double(sigma) * sigma));
        for (double x : w) plan.taps.push_back(float(x / sum));
        return plan;
    }
    // Young and van Vliet, "Recursive implementation of the Gaussian filter" (1995).
    const double s = sigma;
    const double q = s >= 2.5 ? 0.98711 * s - 0.96330 : 3.97156 - 4.14554 * std::sqrt(1.0 - 0.26891 * s);
    const double b0 = 1.57825 + 2.44413 * q + 1.4281 * q * q + 0.422205 * q * q * q;
    plan.recursive = true;
    plan.b1 = float((2.44413 * q + 2.85619 * q * q + 1.26661 * q * q * q) / b0);
    plan.b2 = float(-(1.4281 * q * q + 1.26661 * q * q * q) / b0);
    plan.b3 = float(0.422205 * q * q * q / b0);
    plan.B = 1.0f - (plan.b1 + plan.b2 + plan.b3);
    plan.tail = std::size_t(std::ceil(4.0 * s));
    return plan;
}

// Filters `lanes` interleaved signals of n samples (sample i of lane l at
// in[i * stride + l]) into out with the same layout. Rows of samples are the
// outer loop and lanes the inner one, so both passes stream through memory and
// the lanes vectorise. L is the lane count when known at compile time (4: one
// row of RGBA), else 0.
template <std::size_t L>
inline void filterLanesImpl(const GaussianPlan& plan, bool clamp, const float* in, float* out, std::size_t n,
                            std::size_t stride, std::size_t laneCount, std::vector<float>& scratch) {
    const std::size_t lanes = L ? L : laneCount;
    // The samples before and after the signal: the edge sample, or nothing.
    auto source = [&](std::ptrdiff_t i) -> const float* {
        if (i < 0) return clamp ? in : nullptr;
        if (i >= std::ptrdiff_t(n)) return clamp ? in + (n - 1) * stride : nullptr;
        return in + std::size_t(i) * stride;
    };
    if (!plan.recursive) {
        const std::ptrdiff_t r = std::ptrdiff_t(plan.taps.size() / 2);
        for (std::size_t i = 0; i < n; ++i) {
            float* o = out + i * stride;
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
    // Forward over the signal and a tail past its end, then backward from the
    // end of the tail, where the forward response has settled.
    const std::size_t total = n + plan.tail;
    scratch.resize((total + 3) * lanes);
    float* w = scratch.data() + 3 * lanes;  // w[-3 .. -1]: the steady state of a constant history
    for (std::size_t l = 0; l < lanes; ++l) {
        const float edge = clamp ? in[l] : 0.0f;
        w[l - lanes] = w[l - 2 * lanes] = w[l - 3 * lanes] = edge;
    }
    for (std::size_t i = 0; i < total; ++i) {
        const float* x = source(std::ptrdiff_t(i));
        float* wi = w + i * lanes;
        for (std::size_t l = 0; l < lanes; ++l) {
            const float xl = x ? x[l] : 0.0f;
            wi[l] = plan.B * xl + (plan.b1 * wi[l - lanes] + plan.b2 * wi[l - 2 * lanes] + plan.b3 * wi[l - 3 * lanes]);
        }
    }
    std::vector<float> state(3 * lanes);
    float* y1 = state.data();
    float* y2 = y1 + lanes;
    float* y3 = y2 + lanes;
    for (std::size_t l = 0; l < lanes; ++l) y1[l] = y2[l] = y3[l] = w[(total - 1) * lanes + l];
    for (std::size_t i = total; i-- > 0;) {
        const float* wi = w + i * lanes;
        float* o = i < n ? out + i * stride : nullptr;
        for (std::size_t l = 0; l < lanes; ++l) {
            const float y = plan.B * wi[l] + (plan.b1 * y1[l] + plan.b2 * y2[l] + plan.b3 * y3[l]);
            y3[l] = y2[l];
            y2[l] = y1[l];
            y1[l] = y;
            if (o) o[l] = y;
        }
    }
}

void filterLanesPortable(const GaussianPlan& plan, bool clamp, const float* in, float* out, std::size_t n,
                         std::size_t stride, std::size_t lanes, std::vector<float>& scratch) {
    if (lanes == 4) filterLanesImpl<4>(plan, clamp, in, out, n, stride, lanes, scratch);
    else filterLanesImpl<0>(plan, clamp, in, out, n, stride, lanes, scratch);
}
// The same loops compiled for AVX2; without contraction both give the same bits.
[[gnu::target("avx2"), gnu::flatten]] void filterLanesAVX2(const GaussianPlan& plan, bool clamp, const float* in, float* out,
                                                          std::size_t n, std::size_t stride, std::size_t lanes,
                                                          std::vector<float>& scratch) {
    if (lanes == 4) filterLanesImpl<4>(plan, clamp, in, out, n, stride, lanes, scratch);
    else filterLanesImpl<0>(plan, clamp, in, out, n, stride, lanes, scratch);
}
void filterLanes(const GaussianPlan& plan, bool clamp, const float* in, float* out, std::size_t n, std::size_t stride,
                 std::size_t lanes, std::vector<float>& scratch) {
    static const auto run = cpu::has(cpu::AVX2) ? &filterLanesAVX2 : &filterLanesPortable;
    run(plan, clamp, in, out, n, stride, lanes, scratch);
}

bool runGaussian(float sigma, MPSImageEdgeMode mode, const Texture& source, const Texture& destination, qx::Error* error) {
    if (source.textureType() != TextureType::Type2D || destination.textureType() != TextureType::Type2D ||
        source.width() != destination.width() || source.height() != destination.height()) {
        *error = filterError("MPSImageGaussianBlur needs 2D source and destination textures of one size");
        return false;
    }
    if (!(sigma >= 0.0f) || !std::isfinite(sigma)) {
        *error = filterError("MPSImageGaussianBlur sigma must be a finite value of at least 0");
        return false;
    }
    const std::size_t w = source.width(), h = source.height();
    const TextureView in = source.view(), out = destination.view();
    ThreadPool& pool = ThreadPool::shared();
    if (sigma == 0.0f) {
        pool.parallelFor(h, pool.rowsPerChunk(), [&](std::size_t a, std::size_t b) {
            std::vector<float> row(w * 4);
            for (std::size_t y = a; y < b; ++y) {
                readRow(in, y, row.data());
                writeRow(out, y, row.data());
            }
        });
        return true;
    }
    FloatImage horizontal;
    if (!FloatImage::make(w, h, &horizontal)) {
        *error = qx::Error(kCommandBufferErrorDomain, CommandBufferErrorOutOfMemory, "MPSImageGaussianBlur: out of memory");
        return false;
    }
    const GaussianPlan plan = planGaussian(sigma);
    const bool clamp = mode == MPSImageEdgeMode::Clamp;
    pool.parallelFor(h, pool.rowsPerChunk(), [&](std::size_t a, std::size_t b) {
        std::vector<float> row(w * 4), scratch;
        for (std::size_t y = a; y < b; ++y) {
            readRow(in, y, row.data());
            filterLanes(plan, clamp, row.data(), horizontal.row(y), w, 4, 4, scratch);
        }
    });
    // Vertically in strips of 16 columns: 64 lanes walk down the image together.
    constexpr std::size_t kStrip = 16;
    FloatImage vertical;
    if (!FloatImage::make(w, h, &vertical)) {
        *error = qx::Error(kCommandBufferErrorDomain, CommandBufferErrorOutOfMemory, "MPSImageGaussianBlur: out of memory");
        return false;
    }
    pool.parallelFor((w + kStrip - 1) / kStrip, 1, [&](std::size_t a, std::size_t b) {
        std::vector<float> scratch;
        for (std::size_t s = a; s < b; ++s) {
            const std::size_t x0 = s * kStrip, x1 = std::min(w, x0 + kStrip);
            filterLanes(plan, clamp, horizontal.row(0) + x0 * 4, vertical.row(0) + x0 * 4, h, w * 4, (x1 - x0) * 4, scratch);
        }
    });
    pool.parallelFor(h, pool.rowsPerChunk(), [&](std::size_t a, std::size_t b) {
        for (std::size_t y = a; y < b; ++y) writeRow(out, y, vertical.row(y));
    });
    return true;
}

// ---- Lanczos ------------------------------------------------------------------------

// For each output index: the first source index and the normalised weights.
struct Taps {
    std::vector<std::ptrdiff_t> first;
    std::vector<std::size_t> count;
    std::vector<float> weights;  // `width` per output
    std::size_t width = 0;
};

double lanczos3(double t) {
    t = std::fabs(t);
    if (t < 1e-12) return 1.0;
    if (t >= 3.0) return 0.0;
    const double pt = M_PI * t;
    return 3.0 * std::sin(pt) * std::sin(pt / 3.0) / (pt * pt);
}

Taps planLanczos(std::size_t in, std::size_t out) {
    Taps taps;
    const double scale = double(out) / double(in);
    const double support = scale < 1.0 ? 3.0 / scale : 3.0;
    const double stretch = scale < 1.0 ? scale : 1.0;
    taps.width = std::size_t(std::ceil(support) * 2 + 1);
    taps.first.resize(out);
    taps.count.resize(out);
    taps.weights.assign(out * taps.width, 0.0f);
    for (std::size_t o = 0; o < out; ++o) {
        const double centre = (double(o) + 0.5) / scale - 0.5;
        const auto lo = std::ptrdiff_t(std::ceil(centre - support));
        const auto hi = std::ptrdiff_t(std::floor(centre + support));
        std::vector<double> w;
        double sum = 0;
        for (std::ptrdiff_t i = lo; i <= hi && w.size() < taps.width; ++i) {
            const double v = lanczos3((double(i) - centre) * stretch);
            w.push_back(v);
            sum += v;
        }
        taps.first[o] = lo;
        taps.count[o] = w.size();
        for (std::size_t k = 0; k < w.size(); ++k) taps.weights[o * taps.width + k] = float(w[k] / sum);
    }
    return taps;
}

bool runLanczos(const Texture& source, const Texture& destination, qx::Error* error) {
    if (source.textureType() != TextureType::Type2D || destination.textureType() != TextureType::Type2D) {
        *error = filterError("MPSImageLanczosScale needs 2D textures");
        return false;
    }
    const std::size_t sw = source.width(), sh = source.height(), dw = destination.width(), dh = destination.height();
    const Taps tx = planLanczos(sw, dw), ty = planLanczos(sh, dh);
    FloatImage horizontal;
    if (!FloatImage::make(dw, sh, &horizontal)) {
        *error = qx::Error(kCommandBufferErrorDomain, CommandBufferErrorOutOfMemory, "MPSImageLanczosScale: out of memory");
        return false;
    }
    const TextureView in = source.view(), out = destination.view();
    ThreadPool& pool = ThreadPool::shared();
    pool.parallelFor(sh, pool.rowsPerChunk(), [&](std::size_t a, std::size_t b) {
        std::vector<float> row(sw * 4);
        for (std::size_t y = a; y < b; ++y) {
            readRow(in, y, row.data());
            float* o = horizontal.row(y);
            for (std::size_t x = 0; x < dw; ++x) {
                float acc[4] = {0, 0, 0, 0};
                for (std::size_t k = 0; k < tx.count[x]; ++k) {
                    const std::ptrdiff_t i = std::clamp<std::ptrdiff_t>(tx.first[x] + std::ptrdiff_t(k), 0, std::ptrdiff_t(sw) - 1);
                    const float w = tx.weights[x * tx.width + k];
                    for (int c = 0; c < 4; ++c) acc[c] += w * row[std::size_t(i) * 4 + c];
                }
                std::memcpy(o + x * 4, acc, 16);
            }
        }
    });
    pool.parallelFor(dh, pool.rowsPerChunk(), [&](std::size_t a, std::size_t b) {
        std::vector<float> row(dw * 4);
        for (std::size_t y = a; y < b; ++y) {
            std::fill(row.begin(), row.end(), 0.0f);
            for (std::size_t k = 0; k < ty.count[y]; ++k) {
                const std::ptrdiff_t i = std::clamp<std::ptrdiff_t>(ty.first[y] + std::ptrdiff_t(k), 0, std::ptrdiff_t(sh) - 1);
                const float w = ty.weights[y * ty.width + k];
                const float* src = horizontal.row(std::size_t(i));
                for (std::size_t j = 0; j < dw * 4; ++j) row[j] += w * src[j];
            }
            writeRow(out, y, row.data());
        }
    });
    return true;
}

}  // namespace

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
        return runGaussian(sigma, mode, *source, *destination, error);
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
        return runLanczos(*source, *destination, error);
    });
}

}  // namespace mtl
