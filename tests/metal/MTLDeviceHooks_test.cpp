// SPDX-License-Identifier: Apache-2.0
// The software GPU's hooks for the renderer's edge cases: a settable working-set
// size, an emptied device list, framebuffer-only textures and group kernels (the
// form a threadgroup reduction takes without threadgroup memory).
#include <gtest/gtest.h>

#include <cstring>

#include "MTLTestSupport.h"
#include "metal/MTLThreadPool.h"

namespace mtl_device_hooks_test {

using namespace mtl;

namespace {

// Sums the red channel of one row of texels per threadgroup, in thread order, into
// output[group]: the shape of a 256-thread reduction written in group form.
static void qxTestGroupSum(texture2d<float, access::read> src, float* output, threadgroup_position tp) {
    const uint groupThreads = tp.threadsPerThreadgroup[0] * tp.threadsPerThreadgroup[1] * tp.threadsPerThreadgroup[2];
    float sum = 0.0f;
    for (uint i = 0; i < groupThreads; ++i) {
        const uint3 p = tp.thread(i);
        if (p[0] >= tp.threadsPerGrid[0] || p[1] >= tp.threadsPerGrid[1]) continue;
        sum += src.read(uint2(p[0], p[1])).r;
    }
    const uint groupsPerRow = (tp.threadsPerGrid[0] + tp.threadsPerThreadgroup[0] - 1) / tp.threadsPerThreadgroup[0];
    output[tp.group[1] * groupsPerRow + tp.group[0]] += sum;  // += shows a group that ran twice
}
QX_REGISTER_FUNCTION(qxTestGroupSum)

struct PoolSettings {
    unsigned threads = ThreadPool::shared().threadCount();
    std::size_t rows = ThreadPool::shared().rowsPerChunk();
    ~PoolSettings() {
        ThreadPool::shared().setThreadCount(threads);
        ThreadPool::shared().setRowsPerChunk(rows);
    }
};

std::vector<float> groupSums(const std::shared_ptr<Texture>& src, GridSize grid, GridSize group, std::size_t outputs) {
    auto device = CreateSystemDefaultDevice();
    auto buffer = device->newBuffer(outputs * sizeof(float));
    auto cb = device->newCommandQueue()->commandBuffer();
    auto enc = cb->computeCommandEncoder();
    enc->setComputePipelineState(qxtest::pipeline("qxTestGroupSum"));
    enc->setTexture(src, 0);
    enc->setBuffer(buffer, 0, 0);
    enc->dispatchThreads(grid, group);
    enc->endEncoding();
    cb->commit();
    EXPECT_EQ(cb->status(), CommandBufferStatus::Completed);
    std::vector<float> out(outputs);
    std::memcpy(out.data(), buffer->contents(), outputs * sizeof(float));
    return out;
}

}  // namespace

TEST(MTLDeviceHooks, WorkingSetSizeIsSettable) {
    auto device = Device::make("Working set", 77);
    EXPECT_GT(device->recommendedMaxWorkingSetSize(), 0u);
    device->setRecommendedMaxWorkingSetSize(1610612736ull);
    EXPECT_EQ(device->recommendedMaxWorkingSetSize(), 1610612736ull);
}

TEST(MTLDeviceHooks, DeviceListCanBeEmptiedAndRestored) {
    auto second = Device::make("Second GPU", 42);
    {
        DeviceListOverride none({});
        EXPECT_TRUE(CopyAllDevices().empty());
        {
            DeviceListOverride two({CreateSystemDefaultDevice(), second});
            ASSERT_EQ(CopyAllDevices().size(), 2u);
            EXPECT_EQ(CopyAllDevices()[1]->registryID(), 42u);
        }
        EXPECT_TRUE(CopyAllDevices().empty());
        EXPECT_NE(CreateSystemDefaultDevice(), nullptr);  // the default device stays
    }
    ASSERT_EQ(CopyAllDevices().size(), 1u);
    EXPECT_EQ(CopyAllDevices()[0], CreateSystemDefaultDevice());
}

TEST(MTLDeviceHooks, FramebufferOnlyTexturesAreNeitherBoundNorCopied) {
    auto device = CreateSystemDefaultDevice();
    TextureDescriptor d = TextureDescriptor::texture2D(PixelFormat::RGBA32Float, 4, 4);
    d.usage = TextureUsageRenderTarget;
    d.framebufferOnly = true;
    auto texture = device->newTexture(d);
    ASSERT_NE(texture, nullptr);
    EXPECT_TRUE(texture->isFramebufferOnly());
    EXPECT_FALSE(qxtest::makeTexture(PixelFormat::RGBA32Float, 4, 4)->isFramebufferOnly());

    std::vector<float> in(64, 1.0f), out(64, 7.0f);
    texture->replaceRegion(Region::make2D(0, 0, 4, 4), 0, in.data(), 64);
    texture->getBytes(out.data(), 64, Region::make2D(0, 0, 4, 4), 0);
    EXPECT_EQ(out[0], 7.0f);

    auto cb = device->newCommandQueue()->commandBuffer();
    auto enc = cb->computeCommandEncoder();
    enc->setComputePipelineState(qxtest::pipeline("qxTestGroupSum"));
    enc->setTexture(texture, 0);
    enc->setBuffer(device->newBuffer(16), 0, 0);
    enc->dispatchThreads(GridSize{4, 4, 1}, GridSize{4, 1, 1});
    enc->endEncoding();
    cb->commit();
    EXPECT_EQ(cb->status(), CommandBufferStatus::Error);
    ASSERT_NE(cb->error(), nullptr);
    EXPECT_NE(cb->error()->localizedDescription.find("framebuffer-only"), std::string::npos);
}

// Each group runs exactly once, with the same sums whatever the thread count and
// chunk size; partial groups at the grid's edge are cut.
TEST(MTLDeviceHooks, GroupKernelsRunOncePerThreadgroup) {
    PoolSettings restore;
    const std::size_t w = 300, h = 3;
    auto src = qxtest::makeTexture(PixelFormat::RGBA32Float, w, h);
    std::vector<float> rgba(w * h * 4, 0.0f);
    for (std::size_t i = 0; i < w * h; ++i) rgba[i * 4] = float(i % 97) * 0.25f;
    qxtest::upload(*src, rgba);
    std::vector<float> expected(2 * h, 0.0f);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) expected[y * 2 + x / 256] += rgba[(y * w + x) * 4];

    for (unsigned threads : {1u, 2u, ThreadPool::shared().capacity()}) {
        for (std::size_t rows : {1u, 16u}) {
            ThreadPool::shared().setThreadCount(threads);
            ThreadPool::shared().setRowsPerChunk(rows);
            EXPECT_EQ(groupSums(src, GridSize{w, h, 1}, GridSize{256, 1, 1}, 2 * h), expected)
                << threads << " threads, " << rows << " rows per chunk";
        }
    }
    // One group of 256 x 1 x 1, the shape of the whites statistic's dispatch.
    auto line = qxtest::makeTexture(PixelFormat::RGBA32Float, 256, 1);
    qxtest::upload(*line, std::vector<float>(256 * 4, 1.0f));
    EXPECT_EQ(groupSums(line, GridSize{256, 1, 1}, GridSize{256, 1, 1}, 1)[0], 256.0f);
}

}  // namespace mtl_device_hooks_test
