// SPDX-License-Identifier: Apache-2.0
// The software GPU on a 3840 x 2160 frame: a copy pass through a kernel (the
// memory-bound floor), a trilinear 33^3 3D-LUT pass, and the Gaussian blur at
// sigma 2 and 20. Every case also reports its time as a multiple of the copy
// pass ("x_copy"). Threads: QX_METAL_THREADS, else 8 (or the machine's count).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "metal/MPSImageFilters.h"
#include "metal/MTLBuffer.h"
#include "metal/MTLCommandBuffer.h"
#include "metal/MTLEncoder.h"
#include "metal/MTLHalf.h"
#include "metal/MTLLibrary.h"
#include "metal/MTLRowKernel.h"
#include "metal/MTLTexture.h"
#include "metal/MTLThreadPool.h"

#include "QXBenchSupport.h"

using namespace mtl;

namespace {

void qxBenchCopy(texture2d<half, access::read> src, texture2d<half, access::write> dst, uint2 gid) {
    dst.write(src.read(gid), gid);
}
QX_REGISTER_FUNCTION(qxBenchCopy)

void qxBenchLUT(texture2d<float, access::read> src, texture2d<float, access::write> dst, texture3d<float> lut, sampler s,
                uint2 gid) {
    const float4 p = src.read(gid);
    const float3 coordinate = (saturate(p.rgb) * 32.0f + 0.5f) * (1.0f / 33.0f);
    dst.write(float4(lut.sample(s, coordinate).rgb, p.a), gid);
}
QX_REGISTER_FUNCTION(qxBenchLUT)

void qxBenchCopyRows(pixels<access::read> src, pixels<access::write> dst, RowSpan span) {
    rows::forEachBlock(span, [&](uint x, uint n) { dst.store(src.load(x, span.y, n), x, span.y, n); });
}
QX_REGISTER_FUNCTION(qxBenchCopyRows)

// The same pass as qxBenchLUT in the row form: the same bits.
void qxBenchLUTRows(pixels<access::read> src, pixels<access::write> dst, texture3d<float> lut, RowSpan span) {
    const rows::Lattice3D lattice(lut);
    rows::forEachBlock(span, [&](uint x, uint n) {
        rows::Pixels8 p = src.load(x, span.y, n);
        rows::saturate(p.r);
        rows::saturate(p.g);
        rows::saturate(p.b);
        rows::Pixels8 q;
        lattice.sample((p.r * 32.0f + 0.5f) * (1.0f / 33.0f), (p.g * 32.0f + 0.5f) * (1.0f / 33.0f),
                       (p.b * 32.0f + 0.5f) * (1.0f / 33.0f), q);
        q.a = p.a;
        dst.store(q, x, span.y, n);
    });
}
QX_REGISTER_FUNCTION(qxBenchLUTRows)

constexpr std::size_t kWidth = 3840, kHeight = 2160;

struct Frame {
    std::shared_ptr<Device> device = CreateSystemDefaultDevice();
    std::shared_ptr<CommandQueue> queue = device->newCommandQueue();
    std::shared_ptr<Texture> source, destination, lut;
    std::shared_ptr<SamplerState> linear;
    Frame() {
        if (!std::getenv("QX_METAL_THREADS")) ThreadPool::shared().setThreadCount(8);
        TextureDescriptor d = TextureDescriptor::texture2D(PixelFormat::RGBA16Float, kWidth, kHeight);
        d.usage = TextureUsageShaderRead | TextureUsageShaderWrite;
        source = device->newTexture(d);
        destination = device->newTexture(d);
        std::vector<float> row(kWidth * 4);
        std::vector<std::uint16_t> halves(kWidth * 4);
        for (std::size_t y = 0; y < kHeight; ++y) {
            for (std::size_t x = 0; x < kWidth; ++x) {
                row[x * 4 + 0] = float(x) / kWidth;
                row[x * 4 + 1] = float(y) / kHeight;
                row[x * 4 + 2] = 0.5f + 0.5f * std::sin(float(x + y) * 0.01f);
                row[x * 4 + 3] = 1.0f;
            }
            convertFloatToHalf(row.data(), halves.data(), row.size());
            source->replaceRegion(Region::make2D(0, y, kWidth, 1), 0, halves.data(), kWidth * 8);
        }
        TextureDescriptor l;
        l.textureType = TextureType::Type3D;
        l.pixelFormat = PixelFormat::RGBA32Float;
        l.width = l.height = l.depth = 33;
        lut = device->newTexture(l);
        std::vector<float> lattice;
        for (int b = 0; b < 33; ++b)
            for (int g = 0; g < 33; ++g)
                for (int r = 0; r < 33; ++r)
                    lattice.insert(lattice.end(), {std::pow(r / 32.0f, 0.8f), g / 32.0f * 0.9f, std::sqrt(b / 32.0f), 1.0f});
        lut->replaceRegion(Region::make3D(0, 0, 0, 33, 33, 33), 0, lattice.data(), 33 * 16, 33 * 33 * 16);
        SamplerDescriptor s;
        s.minFilter = s.magFilter = SamplerMinMagFilter::Linear;
        linear = device->newSamplerState(s);
    }
    void dispatch(const char* name) {
        qxbench::dispatchOnce(device, queue, name, kWidth, kHeight, [&](ComputeCommandEncoder& enc) {
            enc.setTexture(source, 0);
            enc.setTexture(destination, 1);
            enc.setTexture(lut, 2);
            enc.setSamplerState(linear, 0);
        });
    }
};

Frame& frame() {
    static Frame f;
    return f;
}

double g_copySeconds = 0;

template <class Body> void measure(benchmark::State& state, Body body, bool isCopy) {
    Frame& f = frame();
    qxbench::measureAgainstCopy(state, [&] { body(f); }, g_copySeconds, isCopy);
    state.counters["threads"] = ThreadPool::shared().threadCount();
}

void BM_CopyRGBA16Float(benchmark::State& state) {
    measure(state, [](Frame& f) { f.dispatch("qxBenchCopy"); }, true);
}
void BM_CopyRowKernel(benchmark::State& state) {
    measure(state, [](Frame& f) { f.dispatch("qxBenchCopyRows"); }, false);
}
void BM_Trilinear33LUT(benchmark::State& state) {
    measure(state, [](Frame& f) { f.dispatch("qxBenchLUT"); }, false);
}
void BM_Trilinear33LUTRowKernel(benchmark::State& state) {
    measure(state, [](Frame& f) { f.dispatch("qxBenchLUTRows"); }, false);
}
void blur(benchmark::State& state, float sigma) {
    measure(state, [sigma](Frame& f) {
        auto cb = f.queue->commandBuffer();
        MPSImageGaussianBlur filter(f.device, sigma);
        filter.edgeMode = MPSImageEdgeMode::Clamp;
        filter.encode(cb, f.source, f.destination);
        cb->commit();
    }, false);
}
void BM_GaussianBlurSigma2(benchmark::State& state) { blur(state, 2.0f); }
void BM_GaussianBlurSigma20(benchmark::State& state) { blur(state, 20.0f); }

}  // namespace

BENCHMARK(BM_CopyRGBA16Float)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyRowKernel)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Trilinear33LUT)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Trilinear33LUTRowKernel)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GaussianBlurSigma2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GaussianBlurSigma20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
