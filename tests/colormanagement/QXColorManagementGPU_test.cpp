// SPDX-License-Identifier: Apache-2.0
// GPU transforms on the software GPU: every program compiled at run time against the
// CPU path on a frame with negatives, NaN and infinities; encoding refusals; the
// pipeline cache's bounds, sharing and eviction.
#include "colormanagement/QXColorManagementGPU.h"

#include "metal/MTLCommandBuffer.h"
#include "metal/MTLDevice.h"
#include "metal/MTLFaults.h"
#include "metal/MTLRuntimeCompiler.h"
#include "metal/MTLTexture.h"
#include "MTLTestSupport.h"
#include "QXTestSupport.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using qxtest::kNaN;
using qxtest::kInf;
using qxcm::Alpha;
using qxcm::Output;
using qxcm::Space;
using qxcm::Transform;

constexpr std::uint64_t kWorkspace = std::uint64_t{1} << 31;
// Pixels of one call of a program's batch form: four blocks of eight.
constexpr unsigned kGroupPixels = qxcm::kMetalBatchBlocks * qxcm::kMetalBatchPixels;

class GPUTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Generated programs are compiled into the tests' shared cache folder, so
        // that a second run (or another build tree) reuses them; the user's cache
        // is left alone.
        mtl::RuntimeCompiler::shared().setCacheDirectory(QX_TEST_PROGRAM_CACHE);
    }

    std::shared_ptr<mtl::Device> device = mtl::CreateSystemDefaultDevice();
    std::shared_ptr<mtl::CommandQueue> queue = device->newCommandQueue();

    std::shared_ptr<mtl::Texture> frame(std::size_t w, std::size_t h,
                                        mtl::PixelFormat format = mtl::PixelFormat::RGBA32Float,
                                        const std::shared_ptr<mtl::Device>& on = nullptr) {
        mtl::TextureDescriptor d = mtl::TextureDescriptor::texture2D(format, w, h);
        d.usage = mtl::TextureUsageShaderRead | mtl::TextureUsageShaderWrite;
        return (on ? on : device)->newTexture(d);
    }

    // Runs a compiled pipeline over the pixels.
    std::vector<QXCompositeRGBA> runGPU(const QXColorManagementGPU& gpu, const std::vector<QXCompositeRGBA>& pixels,
                                        Alpha alpha, std::size_t width) {
        const std::size_t height = pixels.size() / width;
        auto in = frame(width, height), out = frame(width, height);
        in->replaceRegion(mtl::Region::make2D(0, 0, width, height), 0, pixels.data(), width * 16);
        qx::Error error;
        auto cb = queue->commandBuffer();
        EXPECT_TRUE(gpu.encodeInput(in, out, alpha, cb, kWorkspace, &error)) << error.localizedDescription;
        cb->commit();
        cb->waitUntilCompleted();
        EXPECT_EQ(cb->status(), mtl::CommandBufferStatus::Completed);
        std::vector<QXCompositeRGBA> result(pixels.size());
        out->getBytes(result.data(), width * 16, mtl::Region::make2D(0, 0, width, height), 0);
        return result;
    }
};

// A frame over the useful range of every encoding, with out-of-range, negative and
// non-finite values, in straight and premultiplied alpha.
std::vector<QXCompositeRGBA> testFrame() {
    std::vector<QXCompositeRGBA> px;
    for (int i = 0; i < 120; ++i) {
        const float v = -0.2f + 1.6f * static_cast<float>(i) / 119.0f;
        px.push_back({v, 0.5f * v + 0.1f, 1.0f - v, i % 3 == 0 ? 1.0f : 0.5f});
    }
    px.push_back({kNaN, 0.2f, 0.3f, 1.0f});
    px.push_back({kInf, -kInf, 0.3f, 1.0f});
    px.push_back({0.2f, 0.3f, 0.4f, kNaN});
    px.push_back({0.2f, 0.3f, 0.4f, 0.0f});
    px.push_back({16.0f, 64.0f, 0.0f, 1.0f});
    px.push_back({-1.0f, -0.01f, 0.0f, 1.0f});
    px.push_back({1e-7f, 2e-5f, 0.18f, 1e-6f});
    px.push_back({0.18f, 0.18f, 0.18f, 1.0f});
    return px;  // 128 pixels
}

// Tolerance of GPU against CPU: single-precision shader arithmetic against the
// library's CPU renderer, relative above 1.
constexpr double kTolerance = 2e-3;

void expectClose(const std::vector<QXCompositeRGBA>& gpu, const std::vector<QXCompositeRGBA>& cpu, const std::string& what) {
    ASSERT_EQ(gpu.size(), cpu.size()) << what;
    for (std::size_t i = 0; i < cpu.size(); ++i) {
        const float g[4] = {gpu[i].r, gpu[i].g, gpu[i].b, gpu[i].a};
        const float c[4] = {cpu[i].r, cpu[i].g, cpu[i].b, cpu[i].a};
        for (int k = 0; k < 4; ++k) {
            ASSERT_TRUE(std::isfinite(g[k])) << what << " pixel " << i << " channel " << k;
            ASSERT_NEAR(g[k], c[k], kTolerance * std::max(1.0, std::fabs(double(c[k])))) << what << " pixel " << i
                                                                                         << " channel " << k;
        }
    }
}

TEST_F(GPUTest, EveryProgramMatchesTheCPUPath) {
    const std::vector<QXCompositeRGBA> frame = testFrame();
    // Each distinct program is compiled once (ACEScg to ACEScct and the identity
    // come up twice in the lists below) and runs both alpha representations.
    std::map<std::string, Transform> transforms;
    auto add = [&](Transform t) { transforms.emplace(t.key(), std::move(t)); };
    for (const auto& row : qxcm::spaces()) {
        add(Transform::convert(row.id, Space::ACEScct));
        add(Transform::convert(Space::ACEScg, row.id));
    }
    for (const auto& row : qxcm::outputs()) add(Transform::display(Space::ACEScct, row.id, true));
    add(Transform::display(Space::ACEScc, Output::Rec709, false));
    add(Transform::displayLight(Space::ACEScct, Output::Rec709, true, 2.4));
    add(Transform::displayLight(Space::ACEScct, Output::P3D65Cinema, false, 2.6));
    for (const auto& [key, t] : transforms) {
        qx::Error error;
        const auto pipeline = QXColorManagementGPU::initWithDevice(device, t, &error);
        ASSERT_NE(pipeline, nullptr) << key << ": " << error.localizedDescription.substr(0, 4000);
        // Every program's text splits into the batch form.
        EXPECT_EQ(pipeline->pixelsPerThread(), t.isIdentity() ? 1u : kGroupPixels) << key;
        for (Alpha alpha : {Alpha::Straight, Alpha::Premultiplied}) {
            const std::vector<QXCompositeRGBA> gpu = runGPU(*pipeline, frame, alpha, 16);
            ASSERT_EQ(gpu.size(), frame.size()) << t.key();
            if (t.isIdentity()) {
                // The identity kernel copies pixels exactly, NaN included, as the CPU
                // path leaves them untouched.
                EXPECT_EQ(std::memcmp(gpu.data(), frame.data(), frame.size() * 16), 0) << t.key();
                continue;
            }
            std::vector<QXCompositeRGBA> cpu = frame;
            t.apply(cpu, alpha);
            expectClose(gpu, cpu, t.key());
        }
    }
}

// How far the batch form may stand from the one-pixel form where a table of a
// run of per-channel steps answers for the steps: absolute below 1, relative
// above, as the tolerance against the CPU path (which is 40 times wider). The
// tables themselves are within 2^-19 of the exact steps' values; at a
// program's output the largest deviation measured is 2.5e-5 relative (bright
// values through a matrix whose terms cancel) and 5e-6 absolute near black
// (after a display's power, whose slope there magnifies it).
constexpr double kTableBound = 5e-5;

// The largest deviation of `batched` from `exact`, absolute below 1 and
// relative above; colour channels only (alpha is the input's).
double largestTableDeviation(const std::vector<QXCompositeRGBA>& batched, const std::vector<QXCompositeRGBA>& exact) {
    double worst = 0.0;
    for (std::size_t i = 0; i < exact.size(); ++i) {
        const float a[3] = {batched[i].r, batched[i].g, batched[i].b}, b[3] = {exact[i].r, exact[i].g, exact[i].b};
        for (int c = 0; c < 3; ++c) {
            worst = std::max(worst, std::fabs(double(a[c]) - double(b[c])) / std::max(std::fabs(double(b[c])), 1.0));
        }
    }
    return worst;
}

// The batch and one-pixel kernels of `t`; a null one where it could not be made
// (the failure printed).
std::pair<std::shared_ptr<QXColorManagementGPU>, std::shared_ptr<QXColorManagementGPU>> bothKernelForms(
    const std::shared_ptr<mtl::Device>& device, const Transform& t) {
    std::pair<std::shared_ptr<QXColorManagementGPU>, std::shared_ptr<QXColorManagementGPU>> forms;
    for (auto [form, slot] : {std::pair{QXColorManagementGPU::KernelForm::Batched, &forms.first},
                              std::pair{QXColorManagementGPU::KernelForm::PerPixel, &forms.second}}) {
        qx::Error error;
        *slot = QXColorManagementGPU::initWithDevice(device, t, kQXColorManagementTableBudget, form, &error);
        if (!*slot) ADD_FAILURE() << t.key() << ": " << error.localizedDescription.substr(0, 4000);
    }
    return forms;
}

// Transforms whose batch forms take every kind of step: masks, curves and
// tables of runs; the ACEScc decode and encode pixel by pixel; lookups of
// linearly interpolated tables pixel by pixel.
std::vector<Transform> batchFormTransforms() {
    return {
        Transform::display(Space::ACEScct, Output::Rec709, true),          // gamut compression, spline curves
        Transform::display(Space::ACEScc, Output::Rec709, false),          // the ACEScc decode
        Transform::convert(Space::CanonLog2CinemaGamutD55, Space::AppleLog),  // tables in both stages
        Transform::convert(Space::SRGB, Space::ACEScc),                    // the ACEScc encode
    };
}

TEST_F(GPUTest, BatchedKernelGivesThePerPixelBits) {
    // 130 pixels: rows of 1, 13 and 130 leave every tail length but 4, 6 and 7 of
    // a block, and the block's unused lanes must not leak into any pixel; rows
    // of 26, 65 and 130 end in a group of four blocks with one block (of 2 or 1
    // pixels) after three full ones, after none, or after full groups, and 13 in
    // one of a full block and a short one: the group's missing blocks must not
    // be written nor leak either.
    std::vector<QXCompositeRGBA> frame = testFrame();
    frame.push_back({0.02f, 3.0f, -0.5f, 0.25f});
    frame.push_back({100.0f, 0.001f, 0.5f, 1.0f});
    for (const Transform& t : batchFormTransforms()) {
        const auto [batched, perPixel] = bothKernelForms(device, t);
        ASSERT_TRUE(batched && perPixel) << t.key();
        ASSERT_EQ(batched->pixelsPerThread(), kGroupPixels) << t.key();
        ASSERT_EQ(perPixel->pixelsPerThread(), 1u) << t.key();
        // Where a run of steps goes through a table, its bits are the table's,
        // within the bound; everywhere else the one-pixel form's.
        const bool tables = batched->kernelSource().find("wide::ChannelTable qxTable") != std::string::npos;
        for (Alpha alpha : {Alpha::Straight, Alpha::Premultiplied}) {
            for (std::size_t width : {1u, 13u, 26u, 65u, 130u}) {
                const auto a = runGPU(*batched, frame, alpha, width), b = runGPU(*perPixel, frame, alpha, width);
                if (tables) {
                    EXPECT_LE(largestTableDeviation(a, b), kTableBound) << t.key() << " width " << width;
                    for (std::size_t i = 0; i < frame.size(); ++i) EXPECT_EQ(a[i].a, b[i].a) << t.key() << " " << i;
                } else {
                    EXPECT_EQ(std::memcmp(a.data(), b.data(), frame.size() * 16), 0) << t.key() << " width " << width;
                }
            }
        }
    }
}

TEST_F(GPUTest, EveryBlockOfAGroupComesOutAsAlone) {
    // One block of eight pixels (NaN, infinities, zero and non-opaque alpha, black,
    // values past the tables' ends among them) at each place of a group of four,
    // beside blocks that take other paths (every alpha below 1, so that their
    // colours are divided by it; not a number; values far past the tables; an
    // ordinary ramp), against the block alone in its row: the blocks of a group
    // share no mask, table answer or alpha decision, so its bits are the same.
    const std::vector<QXCompositeRGBA> all = testFrame();
    const std::vector<QXCompositeRGBA> probe = {all[3],   all[60],  all[120], all[121],
                                                all[122], all[123], all[126], {1e6f, 2e-9f, 0.0f, 1.0f}};
    std::vector<std::vector<QXCompositeRGBA>> others(3);
    for (int i = 0; i < 8; ++i) {
        const float v = float(i) / 7.0f;
        others[0].push_back({0.3f + v, 0.2f, 0.1f * v, 0.25f + 0.05f * float(i)});
        others[1].push_back({i % 2 ? kNaN : kInf, -kInf, kNaN, 1.0f});
        others[2].push_back({3e30f * (1.0f + v), 1e25f, -2e30f, 1.0f});
    }
    std::vector<QXCompositeRGBA> rows;  // row k: the probe at block k of the group
    for (unsigned k = 0; k < qxcm::kMetalBatchBlocks; ++k) {
        for (unsigned b = 0, other = k; b < qxcm::kMetalBatchBlocks; ++b) {
            const std::vector<QXCompositeRGBA>& block = b == k ? probe : others[other++ % others.size()];
            rows.insert(rows.end(), block.begin(), block.end());
        }
    }
    for (const Transform& t : batchFormTransforms()) {
        qx::Error error;
        const auto batched = QXColorManagementGPU::initWithDevice(device, t, &error);
        ASSERT_NE(batched, nullptr) << t.key() << ": " << error.localizedDescription.substr(0, 4000);
        for (Alpha alpha : {Alpha::Straight, Alpha::Premultiplied}) {
            const std::vector<QXCompositeRGBA> alone = runGPU(*batched, probe, alpha, probe.size());
            const std::vector<QXCompositeRGBA> grouped = runGPU(*batched, rows, alpha, kGroupPixels);
            for (unsigned k = 0; k < qxcm::kMetalBatchBlocks; ++k) {
                EXPECT_EQ(std::memcmp(&grouped[k * kGroupPixels + k * probe.size()], alone.data(), probe.size() * 16), 0)
                    << t.key() << " block " << k << (alpha == Alpha::Straight ? " straight" : " premultiplied");
            }
        }
    }
}

TEST_F(GPUTest, TablesOfRunsStayWithinTheirBound) {
    // Dense ramps through the tables: 2^-22 to 2^22 in even steps of the exponent
    // (past both ends of the tables, whose lanes take the exact steps), and 0 to
    // 1 in even steps, each channel on its own course, against the one-pixel
    // form, which runs every step exactly. The largest deviation is printed.
    std::vector<QXCompositeRGBA> frame;
    for (int i = 0; i < 4096; ++i) {
        const float v = std::exp2(-22.0f + 44.0f * float(i) / 4095.0f), u = float(i) / 4095.0f;
        frame.push_back({v, 0.7f * v, 1.3f * v, 1.0f});
        frame.push_back({u, 1.0f - u, 0.25f + 0.5f * u, 1.0f});
    }
    const Transform transforms[] = {
        Transform::display(Space::ACEScct, Output::Rec709, true),
        Transform::display(Space::ACEScct, Output::DisplayP3, true),
        Transform::display(Space::ACEScct, Output::Rec2020PQ1000, true),
        Transform::convert(Space::SLog3SGamut3Cine, Space::ACEScct),
        Transform::convert(Space::ACEScct, Space::SRGB),
    };
    double worst = 0.0;
    for (const Transform& t : transforms) {
        const auto [batched, perPixel] = bothKernelForms(device, t);
        ASSERT_TRUE(batched && perPixel) << t.key();
        const double deviation = largestTableDeviation(runGPU(*batched, frame, Alpha::Straight, 128),
                                                       runGPU(*perPixel, frame, Alpha::Straight, 128));
        EXPECT_LE(deviation, kTableBound) << t.key();
        worst = std::max(worst, deviation);
    }
    // The ACES output for a Rec.709 display tabulates its tone curve.
    std::printf("largest deviation of a table from the exact steps: %.3g\n", worst);
}

std::string encodeFailure(const QXColorManagementGPU& gpu, const std::shared_ptr<mtl::Texture>& in,
                          const std::shared_ptr<mtl::Texture>& out, const std::shared_ptr<mtl::CommandBuffer>& cb,
                          Alpha alpha = Alpha::Straight, std::uint64_t budget = kWorkspace) {
    qx::Error error;
    if (gpu.encodeInput(in, out, alpha, cb, budget, &error)) return "ok";
    EXPECT_EQ(error.domain, "com.quilo.huedeck.cms");
    EXPECT_EQ(error.code, 1);
    return error.localizedDescription;
}

TEST_F(GPUTest, EncodingRefusals) {
    qx::Error error;
    EXPECT_EQ(QXColorManagementGPU::initWithDevice(nullptr, Transform::identity(), &error), nullptr);
    EXPECT_EQ(error.localizedDescription, "色彩管理需要可用的显卡");

    // A transform with tables; the same program as in the full comparison, so the
    // program cache of the build tree serves both.
    const Transform t = Transform::convert(Space::CanonLog2CinemaGamutD55, Space::ACEScct);
    auto gpu = QXColorManagementGPU::initWithDevice(device, t, &error);
    ASSERT_NE(gpu, nullptr) << error.localizedDescription;
    EXPECT_EQ(gpu->transformKey(), t.key());
    EXPECT_GE(gpu->retainedTextureBytes(), 4096u * 2u * 16u);
    auto a = frame(8, 8), b = frame(8, 8);
    const std::string independent = "色彩管理需要独立、同尺寸的 RGBA32Float 纹理";
    EXPECT_EQ(encodeFailure(*gpu, a, b, queue->commandBuffer(), static_cast<Alpha>(2)), "色彩管理透明度表示无效");
    EXPECT_EQ(encodeFailure(*gpu, a, a, queue->commandBuffer()), independent);
    EXPECT_EQ(encodeFailure(*gpu, a, frame(8, 9), queue->commandBuffer()), independent);
    EXPECT_EQ(encodeFailure(*gpu, a, frame(8, 8, mtl::PixelFormat::RGBA16Float), queue->commandBuffer()), independent);
    EXPECT_EQ(encodeFailure(*gpu, frame(16385, 1), frame(16385, 1), queue->commandBuffer()), independent);
    EXPECT_EQ(encodeFailure(*gpu, nullptr, b, queue->commandBuffer()), independent);
    auto other = mtl::Device::make("Second GPU", device->registryID() + 1);
    EXPECT_EQ(encodeFailure(*gpu, a, frame(8, 8, mtl::PixelFormat::RGBA32Float, other), queue->commandBuffer()),
              independent);
    mtl::TextureDescriptor readOnly = mtl::TextureDescriptor::texture2D(mtl::PixelFormat::RGBA32Float, 8, 8);
    readOnly.usage = mtl::TextureUsageShaderRead;
    EXPECT_EQ(encodeFailure(*gpu, a, device->newTexture(readOnly), queue->commandBuffer()), "色彩管理纹理缺少读写用途");

    auto committed = queue->commandBuffer();
    committed->commit();
    EXPECT_EQ(encodeFailure(*gpu, a, b, committed), "色彩管理帧命令不可写入");
    EXPECT_EQ(encodeFailure(*gpu, a, b, nullptr), "色彩管理帧命令不可写入");
    EXPECT_EQ(encodeFailure(*gpu, a, b, other->newCommandQueue()->commandBuffer()), "色彩管理帧命令不可写入");
    const std::uint64_t exact = gpu->retainedTextureBytes() + a->allocatedSize() + b->allocatedSize();
    EXPECT_EQ(encodeFailure(*gpu, a, b, queue->commandBuffer(), Alpha::Straight, exact - 1), "色彩管理超过图像预算");
    EXPECT_EQ(encodeFailure(*gpu, a, b, queue->commandBuffer(), Alpha::Straight, exact), "ok");

    EXPECT_EQ(QXColorManagementGPU::initWithDevice(device, t, 1000, &error), nullptr);
    EXPECT_EQ(error.localizedDescription, "色彩管理查找表超过预算");
}

TEST_F(GPUTest, CacheSharesBoundsAndEvicts) {
    const Transform canon = Transform::convert(Space::CanonLog2CinemaGamutD55, Space::ACEScct);
    const Transform slog = Transform::convert(Space::SLog3SGamut3Cine, Space::ACEScct);
    const Transform display = Transform::display(Space::ACEScct, Output::Rec709, true);
    qx::Error error;

    QXColorManagementGPUCache cache(2, kQXColorManagementTableBudget);
    auto first = cache.pipelineWithDevice(device, canon, kWorkspace, &error);
    ASSERT_NE(first, nullptr) << error.localizedDescription;
    EXPECT_EQ(cache.pipelineWithDevice(device, canon, kWorkspace, &error), first);
    auto other = mtl::Device::make("Second GPU", device->registryID() + 1);
    auto onOther = cache.pipelineWithDevice(other, canon, kWorkspace, &error);
    ASSERT_NE(onOther, nullptr);
    EXPECT_NE(onOther, first);
    QXColorManagementCacheStatistics s = cache.statistics();
    EXPECT_EQ(s.builds, 2u);
    EXPECT_EQ(s.hits, 1u);
    EXPECT_EQ(s.entries, 2u);
    EXPECT_EQ(s.retainedTextureBytes, first->retainedTextureBytes() + onOther->retainedTextureBytes());

    // A smaller budget than the cached tables: refused, entry and order untouched.
    EXPECT_EQ(cache.pipelineWithDevice(device, canon, 1000, &error), nullptr);
    EXPECT_EQ(error.localizedDescription, "色彩管理查找表超过预算");
    EXPECT_EQ(cache.statistics().hits, 1u);
    EXPECT_EQ(cache.statistics().entries, 2u);

    // Least recently used goes first; a hit moves its key to the end.
    EXPECT_EQ(cache.pipelineWithDevice(device, canon, kWorkspace, &error), first);  // order: other, canon
    ASSERT_NE(cache.pipelineWithDevice(device, slog, kWorkspace, &error), nullptr);  // evicts other
    s = cache.statistics();
    EXPECT_EQ(s.evictions, 1u);
    EXPECT_EQ(s.entries, 2u);
    EXPECT_EQ(cache.pipelineWithDevice(device, canon, kWorkspace, &error), first);
    EXPECT_EQ(cache.statistics().evictions, 1u);

    // Byte bound: a cache whose limit is below the canon tables keeps none of them.
    QXColorManagementGPUCache small(4, first->retainedTextureBytes() - 1);
    auto uncached = small.pipelineWithDevice(device, canon, kWorkspace, &error);
    ASSERT_NE(uncached, nullptr);
    EXPECT_EQ(small.statistics().entries, 0u);
    ASSERT_NE(small.pipelineWithDevice(device, display, kWorkspace, &error), nullptr);  // no tables: cached
    EXPECT_EQ(small.statistics().entries, 1u);

    // Count 0 keeps nothing; every request builds.
    QXColorManagementGPUCache none(0, kQXColorManagementTableBudget);
    auto one = none.pipelineWithDevice(device, display, kWorkspace, &error);
    auto two = none.pipelineWithDevice(device, display, kWorkspace, &error);
    ASSERT_TRUE(one && two);
    EXPECT_NE(one, two);
    EXPECT_EQ(none.statistics().builds, 2u);
    EXPECT_EQ(none.statistics().entries, 0u);

    cache.removeAllObjects();
    s = cache.statistics();
    EXPECT_EQ(s.entries, 0u);
    EXPECT_EQ(s.retainedTextureBytes, 0u);
    EXPECT_EQ(s.builds, 3u);
    EXPECT_EQ(QXColorManagementGPUCache::sharedCache().statistics().builds, 0u);
}

// A state whose pipeline is cached keeps rendering while another state's program
// is being built: the build (held here as long as the test wants) holds no lock
// that the cached state's renders take. Progress is counted in renders made while
// the build is held; the limit only keeps a failing run from hanging.
TEST_F(GPUTest, ACachedStateRendersWhileAnotherStateBuilds) {
    QXColorManagementGPUCache cache(8, kQXColorManagementTableBudget);
    const Transform loaded = Transform::identity();
    const Transform building = Transform::convert(Space::CanonLog2CinemaGamutD55, Space::ACEScct);
    qx::Error error;
    ASSERT_NE(cache.pipelineWithDevice(device, loaded, kWorkspace, &error), nullptr) << error.localizedDescription;
    auto in = frame(64, 16), out = frame(64, 16);
    std::atomic<std::uint64_t> renders{0};
    std::atomic<bool> stop{false}, renderFailed{false};
    qxtest::ProgramStepLatch latch(mtl::faults::ProgramStep::Request);
    std::thread renderer([&] {
        while (!stop) {
            qx::Error e;
            auto gpu = cache.pipelineWithDevice(device, loaded, kWorkspace, &e);
            auto cb = queue->commandBuffer();
            if (!gpu || !gpu->encodeInput(in, out, Alpha::Straight, cb, kWorkspace, &e)) {
                renderFailed = true;
                return;
            }
            cb->commit();
            cb->waitUntilCompleted();
            ++renders;
        }
    });
    std::shared_ptr<QXColorManagementGPU> built;
    qx::Error buildError;
    std::thread builder([&] { built = cache.pipelineWithDevice(device, building, kWorkspace, &buildError); });
    const bool held = latch.awaitArrivals(1);
    const std::uint64_t atHold = renders;
    constexpr std::uint64_t kWanted = 20;
    for (int waited = 0; renders < atHold + kWanted && waited < 30000 && !renderFailed; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::uint64_t whileHeld = renders - atHold;
    latch.release();
    builder.join();
    stop = true;
    renderer.join();
    EXPECT_TRUE(held);
    EXPECT_FALSE(renderFailed);
    EXPECT_GE(whileHeld, kWanted) << "renders of the cached state stopped while another state's program was built";
    EXPECT_NE(built, nullptr) << buildError.localizedDescription;
    EXPECT_EQ(cache.statistics().builds, 2u);
}

// Requests for one state while its pipeline is being built wait for that build
// and share its result: one program request, one build, the rest hits.
TEST_F(GPUTest, RequestsForAStateBeingBuiltShareItsBuild) {
    QXColorManagementGPUCache cache(8, kQXColorManagementTableBudget);
    const Transform t = Transform::convert(Space::CanonLog2CinemaGamutD55, Space::ACEScct);
    constexpr int kRequests = 4;
    std::vector<std::shared_ptr<QXColorManagementGPU>> results(kRequests);
    std::atomic<int> started{0};
    qxtest::ProgramStepLatch latch(mtl::faults::ProgramStep::Request);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRequests; ++i)
        threads.emplace_back([&, i] {
            ++started;
            qx::Error e;
            results[std::size_t(i)] = cache.pipelineWithDevice(device, t, kWorkspace, &e);
        });
    const bool held = latch.awaitArrivals(1);
    while (started < kRequests) std::this_thread::yield();
    // Time for the other requests to reach the compiler, were they to build too.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int requests = latch.arrivals();
    latch.release();
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(held);
    EXPECT_EQ(requests, 1);
    ASSERT_NE(results[0], nullptr);
    for (const auto& r : results) EXPECT_EQ(r.get(), results[0].get());
    const QXColorManagementCacheStatistics s = cache.statistics();
    EXPECT_EQ(s.builds, 1u);
    EXPECT_EQ(s.hits, std::uint64_t(kRequests - 1));
    EXPECT_EQ(s.entries, 1u);
}

// Requests that wait for another request's build of their state are answered
// by their own budget: a failed build's failure is theirs when they allow no
// more tables than it did (nothing is built again), and a pipeline built under a
// larger budget is refused to a request whose budget its tables exceed.
TEST_F(GPUTest, RequestsWaitingForABuildAreAnsweredByTheirOwnBudget) {
    const Transform t = Transform::convert(Space::CanonLog2CinemaGamutD55, Space::ACEScct);
    struct Round {
        const char* name;
        bool buildFails;
        std::uint64_t waiterBudget;
    };
    const Round rounds[] = {{"a failed build, waiters of the same budget", true, kWorkspace},
                            {"a pipeline built, waiters of a budget its tables exceed", false, 1000}};
    constexpr int kWaiters = 3;
    for (const Round& round : rounds) {
        QXColorManagementGPUCache cache(8, kQXColorManagementTableBudget);
        if (round.buildFails) mtl::faults::failPipeline("qxCMSFrame");
        std::shared_ptr<QXColorManagementGPU> built;
        qx::Error builderError;
        std::vector<std::atomic<pid_t>> tids(kWaiters);
        std::vector<std::shared_ptr<QXColorManagementGPU>> results(kWaiters);
        std::vector<qx::Error> errors(kWaiters);
        int requests = 0;
        {
            qxtest::ProgramStepLatch latch(mtl::faults::ProgramStep::Request);
            std::thread builder([&] { built = cache.pipelineWithDevice(device, t, kWorkspace, &builderError); });
            EXPECT_TRUE(latch.awaitArrivals(1)) << round.name;
            std::vector<std::thread> waiters;
            for (int i = 0; i < kWaiters; ++i)
                waiters.emplace_back([&, i] {
                    tids[std::size_t(i)] = gettid();
                    results[std::size_t(i)] =
                        cache.pipelineWithDevice(device, t, round.waiterBudget, &errors[std::size_t(i)]);
                });
            for (const auto& tid : tids) {
                int looks = 0;
                while ((tid == 0 || !qxtest::threadStaysAsleep(tid)) && ++looks < 6000)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                EXPECT_LT(looks, 6000) << round.name << ": a request did not come to wait for the build";
            }
            latch.release();
            builder.join();
            for (auto& w : waiters) w.join();
            requests = latch.arrivals();
        }
        mtl::faults::reset();
        EXPECT_EQ(requests, 1) << round.name << ": programs asked for";
        EXPECT_EQ(built == nullptr, round.buildFails) << round.name << ": " << builderError.localizedDescription;
        EXPECT_EQ(cache.statistics().builds, round.buildFails ? 0u : 1u) << round.name;
        for (int i = 0; i < kWaiters; ++i) {
            EXPECT_EQ(results[std::size_t(i)], nullptr) << round.name;
            const std::string expected =
                round.buildFails ? builderError.localizedDescription : std::string("色彩管理查找表超过预算");
            EXPECT_EQ(errors[std::size_t(i)].localizedDescription, expected) << round.name;
        }
    }
}

// A build ended midway leaves nothing in flight, whether the requesting thread
// is cancelled (a forced unwind through the build), an exception of a kind the
// build does not know passes through it, or a standard exception of a kind the
// program request does not expect (which it answers as an error): a request
// that waits for that build is answered with the build's own failure, or, when
// the build ended without one, with the cache's "build was stopped", never with
// an empty error; the state asked for again, through the same cache, is built
// again. Within generous limits: a request left waiting for the build would
// wait for ever.
TEST_F(GPUTest, ABuildEndedMidwayIsBuiltAgainWhenAskedFor) {
    using qxtest::RequestEnding;
    // Shared with the requests, which outlive the test should one wait for ever.
    struct Cache {
        QXColorManagementGPUCache cache{8, kQXColorManagementTableBudget};
        std::shared_ptr<mtl::Device> device;
        Transform transform = Transform::convert(Space::SLog3SGamut3Cine, Space::ACEScct);
    };
    struct Request {
        std::shared_ptr<Cache> shared;
        std::atomic<pid_t> tid{0};
        std::shared_ptr<QXColorManagementGPU> result;
        qx::Error error;
        bool stopped = false;
        void ask() {
            tid = gettid();
            try {
                result = shared->cache.pipelineWithDevice(shared->device, shared->transform, kWorkspace, &error);
            } catch (const qxtest::RequestStopped&) {
                stopped = true;
            }
        }
    };
    // Asks on a thread of its own; answered once `request` is.
    const auto ask = [](const std::shared_ptr<Request>& request) {
        auto answered = std::make_shared<std::promise<void>>();
        std::future<void> answer = answered->get_future();
        std::thread([request, answered] {
            request->ask();
            answered->set_value();
        }).detach();
        return answer;
    };
    for (const RequestEnding how : qxtest::requestEndings()) {
        const char* name = qxtest::requestEndingName(how);
        const auto shared = std::make_shared<Cache>();
        shared->device = device;
        const auto first = std::make_shared<Request>(), second = std::make_shared<Request>(),
                   third = std::make_shared<Request>();
        first->shared = second->shared = third->shared = shared;
        {
            qxtest::StoppedRequest stop(mtl::faults::ProgramStep::Request, how);
            pthread_t thread;
            ASSERT_EQ(pthread_create(
                          &thread, nullptr,
                          [](void* asked) -> void* {
                              static_cast<Request*>(asked)->ask();
                              return nullptr;
                          },
                          first.get()),
                      0)
                << name;
            ASSERT_TRUE(stop.awaitParked()) << name << ": the build was not reached";
            std::future<void> waited = ask(second);
            int looks = 0;
            while ((second->tid == 0 || !qxtest::threadStaysAsleep(second->tid)) && ++looks < 6000)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_LT(looks, 6000) << name << ": the second request did not come to wait for the build";
            stop.end(thread);
            void* result = nullptr;
            ASSERT_EQ(pthread_join(thread, &result), 0);
            EXPECT_EQ(result, how == RequestEnding::Cancelled ? PTHREAD_CANCELED : nullptr) << name;
            ASSERT_EQ(waited.wait_for(std::chrono::seconds(60)), std::future_status::ready)
                << name << ": the waiting request waits for the stopped build for ever";
        }
        EXPECT_EQ(first->stopped, how == RequestEnding::Exception) << name;
        EXPECT_EQ(second->result, nullptr) << name;
        if (how == RequestEnding::StandardException) {
            EXPECT_EQ(first->result, nullptr) << name;
            EXPECT_FALSE(first->error.domain.empty()) << name;
            EXPECT_EQ(second->error.domain, first->error.domain) << name;
            EXPECT_EQ(second->error.localizedDescription, first->error.localizedDescription) << name;
        } else {
            EXPECT_EQ(second->error.domain, kQXColorManagementErrorDomain) << name;
            EXPECT_EQ(second->error.localizedDescription, "Colour-management pipeline build was stopped") << name;
        }
        ASSERT_EQ(ask(third).wait_for(std::chrono::seconds(60)), std::future_status::ready)
            << name << ": the request waits for the stopped build for ever";
        EXPECT_NE(third->result, nullptr) << name << ": " << third->error.localizedDescription;
        EXPECT_EQ(shared->cache.statistics().builds, 1u) << name;
    }
}

}  // namespace
