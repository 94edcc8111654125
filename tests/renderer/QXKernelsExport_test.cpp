// SPDX-License-Identifier: Apache-2.0
// qxLUTExportKernel, a row kernel, against the same pass written per pixel: the
// same bits on half and float images with NaN, infinities and values outside
// 0..1, on lattices of 2, 17 and 33 points, every thread count and chunk size,
// and in both of its instantiations (portable, and AVX2 with FMA and F16C).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "metal/MTLCPUFeatures.h"
#include "metal/MTLCommandBuffer.h"
#include "metal/MTLDevice.h"
#include "metal/MTLEncoder.h"
#include "metal/MTLHalf.h"
#include "metal/MTLLibrary.h"
#include "metal/MTLPipeline.h"
#include "metal/MTLTexture.h"
#include "metal/MTLThreadPool.h"
#include "renderer/kernels/QXLUTExportPixels.h"

namespace qx_kernels_export_test {

namespace {

using namespace mtl;

// Registers the per-pixel pass under a name of its own, so that run() can look it up by string
// just as it does the row kernel, and both go through the same encoder and texture slots.
QX_REGISTER_FUNCTION_AS(qxTestLUTExportPixels, qxLUTExportPixels)

std::shared_ptr<Texture> makeTexture(PixelFormat format, std::size_t w, std::size_t h, std::size_t d = 1) {
    TextureDescriptor desc = TextureDescriptor::texture2D(format, w, h);
    // A depth of 1 keeps the 2D descriptor; a lattice, even the smallest with n = 2, becomes a 3D
    // texture.
    if (d > 1) {
        desc.textureType = TextureType::Type3D;
        desc.depth = d;
    }
    desc.usage = TextureUsageShaderRead | TextureUsageShaderWrite;
    return CreateSystemDefaultDevice()->newTexture(desc);
}

// Expects four floats per pixel, tightly packed with x fastest, then y, then z. The strides follow
// from that: 4 halves make w * 8 bytes a row, 4 floats w * 16, and a slice is h such rows. A
// format other than RGBA16Float is taken to be 32-bit float.
void upload(Texture& t, const std::vector<float>& rgba) {
    const std::size_t w = t.width(), h = t.height(), d = t.depth();
    if (t.pixelFormat() == PixelFormat::RGBA16Float) {
        std::vector<std::uint16_t> halves(rgba.size());
        convertFloatToHalf(rgba.data(), halves.data(), rgba.size());
        t.replaceRegion(Region::make3D(0, 0, 0, w, h, d), 0, halves.data(), w * 8, w * h * 8);
    } else {
        t.replaceRegion(Region::make3D(0, 0, 0, w, h, d), 0, rgba.data(), w * 16, w * h * 16);
    }
}

// Values of every kind: specials, negatives, values past 1, a ramp across 0..1;
// every fourth row only colours below 1, so that whole blocks take the lookup's
// paths for blocks where no pixel's upper neighbour is clamped.
std::shared_ptr<Texture> image(PixelFormat format, std::size_t w, std::size_t h) {
    std::vector<float> data(w * h * 4);
    // The fixed seed gives the same image for the same size on each call, so a failure can be
    // repeated.
    std::mt19937 random(11);
    std::uniform_real_distribution<float> around(-0.25f, 1.25f), inside(0.0f, 0.96f);
    const float special[] = {std::nanf(""), -INFINITY, INFINITY, -0.0f, 0.0f, 1.0f, 1e-40f, -3.0f, 65504.0f, 0.999f};
    // i / (w * 4) is the row, so rows 1, 5, 9 and so on take the plain colours. Elsewhere the
    // period of 5 against 4 channels moves the specials across channels: i = 2 puts NaN in pixel
    // 0's blue, i = 7 puts -inf in pixel 1's alpha, i = 12 puts +inf in pixel 3's red. The 0.96
    // limit keeps the upper neighbour on the lattice: with 17 points 0.96 * 16 = 15.36, between
    // points 15 and 16.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = i / (w * 4) % 4 == 1 ? inside(random)
                  : i % 5 == 2    ? special[(i / 5) % 10]
                  : i % 5 == 4    ? float(i % 997) / 996.0f
                                  : around(random);
    auto t = makeTexture(format, w, h);
    upload(*t, data);
    return t;
}

// Needs n of at least 2, since last divides. Red is the innermost loop and so lies along x, green
// along y, blue along z. The three output curves differ and two of them mix red with blue, so
// swapped axes would change the result; blue output falls to -0.2 at b = 0, r = last, which puts
// negatives in the lattice too.
std::shared_ptr<Texture> cube(std::size_t n) {
    std::vector<float> data;
    const float last = float(n - 1);
    for (std::size_t b = 0; b < n; ++b)
        for (std::size_t g = 0; g < n; ++g)
            for (std::size_t r = 0; r < n; ++r)
                data.insert(data.end(), {std::pow(r / last, 0.7f) * 0.9f + 0.1f * float(b) / last, g / last * g / last,
                                         std::sqrt(b / last) - 0.2f * float(r) / last, 0.25f});
    auto t = makeTexture(PixelFormat::RGBA32Float, n, n, n);
    upload(*t, data);
    return t;
}

// Returns the destination's raw bytes in tight rows, so comparing two results also tells apart NaN
// payloads and the sign of zero, which a float comparison would not. Thread count and chunk size
// come from the shared pool, so callers set them first.
std::vector<unsigned char> run(const char* kernel, const std::shared_ptr<Texture>& source,
                               const std::shared_ptr<Texture>& lut, PixelFormat to) {
    auto device = CreateSystemDefaultDevice();
    auto destination = makeTexture(to, source->width(), source->height());
    auto cb = device->newCommandQueue()->commandBuffer();
    auto encoder = cb->computeCommandEncoder();
    encoder->setComputePipelineState(device->newComputePipelineState(device->newDefaultLibrary()->newFunction(kernel), nullptr));
    encoder->setTexture(source, 0);
    encoder->setTexture(lut, 1);
    encoder->setTexture(destination, 2);
    encoder->dispatchThreads(GridSize{source->width(), source->height(), 1}, GridSize{16, 16, 1});
    encoder->endEncoding();
    cb->commit();
    // The read-back below has to wait for this, as commit() only submits the work.
    cb->waitUntilCompleted();
    EXPECT_EQ(cb->status(), CommandBufferStatus::Completed) << kernel;
    const std::size_t rowBytes = source->width() * bytesPerPixel(to);
    std::vector<unsigned char> out(rowBytes * source->height());
    destination->getBytes(out.data(), rowBytes, Region::make2D(0, 0, source->width(), source->height()), 0);
    return out;
}

class QXKernelsExport : public testing::Test {
protected:
    // The pool is shared by the whole process; without this the last settings of the loops, 8
    // threads and 100 rows per chunk, would carry over into later tests.
    void TearDown() override {
        ThreadPool::shared().setThreadCount(ThreadPool::shared().capacity());
        ThreadPool::shared().setRowsPerChunk(16);
    }
};

TEST_F(QXKernelsExport, LUTExportGivesThePerPixelBitsOnEveryThreadCountAndChunkSize) {
    for (PixelFormat from : {PixelFormat::RGBA16Float, PixelFormat::RGBA32Float}) {
        const auto source = image(from, 141, 37);  // 17 blocks and a tail of 5 per row
        for (std::size_t n : {2u, 17u, 33u}) {
            const auto lut = cube(n);
            for (PixelFormat to : {PixelFormat::RGBA16Float, PixelFormat::RGBA32Float}) {
                // The reference is made once per combination of formats and lattice, on a single
                // thread, and then held against all 16 pool settings.
                ThreadPool::shared().setThreadCount(1);
                ThreadPool::shared().setRowsPerChunk(16);
                const auto reference = run("qxTestLUTExportPixels", source, lut, to);
                for (unsigned threads : {1u, 2u, 3u, 8u}) {
                    // Of the 37 rows, chunks of 7 leave a last one of 2 rows, chunks of 16 a last
                    // one of 5, and 100 takes the image in one piece.
                    for (std::size_t chunk : {1u, 7u, 16u, 100u}) {
                        ThreadPool::shared().setThreadCount(threads);
                        ThreadPool::shared().setRowsPerChunk(chunk);
                        EXPECT_EQ(run("qxLUTExportKernel", source, lut, to), reference)
                            << n << "^3 lattice, " << threads << " threads, " << chunk << " rows per chunk";
                    }
                }
            }
        }
    }
}

TEST_F(QXKernelsExport, LUTExportInstantiationsGiveTheSameBits) {
    // The fast instantiation is called directly below, and its instructions would fault on a
    // processor that lacks them.
    if (!cpu::has(cpu::kRowKernelFeatures)) GTEST_SKIP() << "processor without AVX2, FMA and F16C";
    const FunctionExport* kernel = registeredFunction("qxLUTExportKernel");
    ASSERT_NE(kernel, nullptr);
    ASSERT_TRUE(kernel->rowKernel);
    const auto lut = cube(17);
    for (PixelFormat from : {PixelFormat::RGBA16Float, PixelFormat::RGBA32Float}) {
        const auto source = image(from, 75, 9);  // two groups of four blocks, a block and a tail of 3
        for (PixelFormat to : {PixelFormat::RGBA16Float, PixelFormat::RGBA32Float}) {
            const auto reference = run("qxTestLUTExportPixels", source, lut, to);
            for (bool fast : {false, true}) {
                // A new destination for each instantiation: in a shared one, the portable pass's
                // correct pixels could hide ones the fast pass failed to write.
                auto destination = makeTexture(to, 75, 9);
                // Filled by hand, with the slots run() uses, so that the test itself picks the
                // instantiation through the function pointers.
                ArgumentTable table;
                table.textures[0] = source->view();
                table.textures[1] = lut->view();
                table.textures[2] = destination->view();
                table.threadsPerGrid = uint3(75u, 9u, 1u);
                std::vector<RowRange> ranges;
                // One range per row, each across the full width of 75, all nine handed over in a
                // single call.
                for (uint y = 0; y < 9; ++y) ranges.push_back(RowRange{0, 75, y, 0});
                (fast ? kernel->runRowsFast : kernel->runRows)(table, ranges.data(), ranges.size());
                std::vector<unsigned char> out(75 * 9 * bytesPerPixel(to));
                destination->getBytes(out.data(), 75 * bytesPerPixel(to), Region::make2D(0, 0, 75, 9), 0);
                EXPECT_EQ(out, reference) << (fast ? "AVX2" : "portable") << ", formats " << int(from) << " to " << int(to);
            }
        }
    }
}

}  // namespace

}  // namespace qx_kernels_export_test
