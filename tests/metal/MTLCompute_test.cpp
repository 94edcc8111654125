// SPDX-License-Identifier: Apache-2.0
// Compute dispatch, sampling, bindings, faults and counters of the software GPU.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "MTLTestSupport.h"
#include "QXTestSupport.h"
#include "foundation/NSDispatch.h"
#include "metal/MTLFaults.h"
#include "metal/MTLThreadPool.h"

namespace mtl_compute_test {

using namespace mtl;

namespace {

void qxTestCopy(texture2d<float, access::read> src, texture2d<float, access::write> dst, uint2 gid) {
    dst.write(src.read(gid), gid);
}
QX_REGISTER_FUNCTION(qxTestCopy)

void qxTestCopyHalf(texture2d<half, access::read> src, texture2d<half, access::write> dst, uint2 gid) {
    dst.write(src.read(gid), gid);
}
QX_REGISTER_FUNCTION(qxTestCopyHalf)

// Writes the sample at a coordinate taken from a buffer, one per thread.
struct SampleRequest {
    float2 uv[4];
};
void qxTestSample2D(texture2d<float> src, sampler s, const SampleRequest& request, float4* out, uint gid) {
    out[gid] = src.sample(s, request.uv[gid]);
}
QX_REGISTER_FUNCTION(qxTestSample2D)

void qxTestSample3D(texture3d<float> lut, sampler s, const float3& coordinate, float4* out, uint) {
    out[0] = lut.sample(s, coordinate);
}
QX_REGISTER_FUNCTION(qxTestSample3D)

// A position-dependent value with non-trivial arithmetic, written as half.
void qxTestPattern(texture2d<float, access::write> dst, const float& scale, uint2 gid) {
    const float2 p = float2(gid) * scale;
    const float3 c = float3(sin(p.x) * cos(p.y), pow(fract(p.x * 0.37f) + 0.01f, 2.2f), exp2(-p.y * 0.01f));
    dst.write(float4(normalize(c + 0.1f), dot(c, float3(0.2126f, 0.7152f, 0.0722f))), gid);
}
QX_REGISTER_FUNCTION(qxTestPattern)

// Every half pattern read as float, then through arithmetic and a trilinear
// lookup in a half 3D texture, written as half and as float.
void qxTestHalfArithmetic(texture2d<float, access::read> src, texture3d<float> lut, sampler s,
                          texture2d<float, access::write> toHalf, texture2d<float, access::write> toFloat, uint2 gid) {
    const float4 c = src.read(gid);
    toFloat.write(c, gid);
    toHalf.write(c * 1.0009765625f + lut.sample(s, saturate(c.xyz)), gid);
}
QX_REGISTER_FUNCTION(qxTestHalfArithmetic)

class MTLCompute : public testing::Test {
protected:
    void SetUp() override {
        faults::reset();
        faults::resetCounters();
        device = CreateSystemDefaultDevice();
        queue = device->newCommandQueue();
    }
    void TearDown() override {
        faults::reset();
        ThreadPool::shared().setThreadCount(ThreadPool::shared().capacity());
        ThreadPool::shared().setRowsPerChunk(16);
    }
    // One dispatch of `name` over w x h with the given textures; returns the buffer.
    std::shared_ptr<CommandBuffer> run(const char* name, std::vector<std::shared_ptr<Texture>> textures, GridSize grid,
                                       const void* bytes = nullptr, std::size_t length = 0) {
        auto cb = queue->commandBuffer();
        auto enc = cb->computeCommandEncoder();
        enc->setComputePipelineState(qxtest::pipeline(name));
        for (std::size_t i = 0; i < textures.size(); ++i) enc->setTexture(textures[i], i);
        if (bytes) enc->setBytes(bytes, length, 0);
        enc->dispatchThreads(grid, GridSize{16, 16, 1});
        enc->endEncoding();
        cb->commit();
        cb->waitUntilCompleted();
        return cb;
    }
    std::shared_ptr<Device> device;
    std::shared_ptr<CommandQueue> queue;
};

TEST_F(MTLCompute, CopyKernelIsBitExactForEveryFormatAndCountsDispatches) {
    for (PixelFormat format : {PixelFormat::RGBA16Float, PixelFormat::RGBA32Float}) {
        auto src = qxtest::makeTexture(format, 37, 23), dst = qxtest::makeTexture(format, 37, 23);
        std::vector<float> data(37 * 23 * 4);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::sin(float(i)) * 1000.0f;
        data[5] = std::nanf("");
        data[9] = -INFINITY;
        qxtest::upload(*src, data);
        auto cb = run("qxTestCopy", {src, dst}, GridSize{37, 23, 1});
        ASSERT_EQ(cb->status(), CommandBufferStatus::Completed);
        std::vector<unsigned char> a(37 * 23 * 16), b(37 * 23 * 16);
        const std::size_t row = 37 * bytesPerPixel(format);
        src->getBytes(a.data(), row, Region::make2D(0, 0, 37, 23), 0);
        dst->getBytes(b.data(), row, Region::make2D(0, 0, 37, 23), 0);
        EXPECT_EQ(0, std::memcmp(a.data(), b.data(), row * 23));
    }
    EXPECT_EQ(faults::counters().dispatchesOf("qxTestCopy"), 2u);
    EXPECT_EQ(faults::counters().commandBuffers, 2u);
}

TEST_F(MTLCompute, HalfKernelsMoveEveryHalfBitPatternUnchanged) {
    auto src = qxtest::makeTexture(PixelFormat::RGBA16Float, 128, 128), dst = qxtest::makeTexture(PixelFormat::RGBA16Float, 128, 128);
    std::vector<std::uint16_t> all(128 * 128 * 4);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = std::uint16_t(i);  // each pattern once, NaNs included
    src->replaceRegion(Region::make2D(0, 0, 128, 128), 0, all.data(), 128 * 8);
    ASSERT_EQ(run("qxTestCopyHalf", {src, dst}, GridSize{128, 128, 1})->status(), CommandBufferStatus::Completed);
    EXPECT_EQ(qxtest::downloadHalves(*dst), all);
}

TEST_F(MTLCompute, F16CAndPortableInstantiationsGiveTheSameBits) {
    if (!half_detail::processorHasF16C()) GTEST_SKIP() << "processor without F16C";
    auto src = qxtest::makeTexture(PixelFormat::RGBA16Float, 128, 128);
    std::vector<std::uint16_t> all(128 * 128 * 4);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = std::uint16_t(i * 40503u);  // every pattern, lanes mixed
    src->replaceRegion(Region::make2D(0, 0, 128, 128), 0, all.data(), 128 * 8);
    auto lut = qxtest::makeTexture(PixelFormat::RGBA16Float, 5, 5, 5);
    std::vector<float> lattice;
    for (int i = 0; i < 125; ++i) lattice.insert(lattice.end(), {std::sin(i * 0.7f), i / 124.0f, 0.3f, -0.25f});
    qxtest::upload(*lut, lattice);

    ArgumentTable table;
    table.textures[0] = src->view();
    table.textures[1] = lut->view();
    table.samplers[0] = sampler(filter::linear);
    table.samplerBound[0] = true;
    std::vector<RowRange> rows;
    for (uint y = 0; y < 128; ++y) rows.push_back(RowRange{0, 128, y, 0});
    using Kernel = mtl::abi::Adapter<&qxTestHalfArithmetic>;
    std::vector<std::uint16_t> halves[2];
    std::vector<std::uint32_t> floats[2];
    for (int path = 0; path < 2; ++path) {
        auto toHalf = qxtest::makeTexture(PixelFormat::RGBA16Float, 128, 128);
        auto toFloat = qxtest::makeTexture(PixelFormat::RGBA32Float, 128, 128);
        table.textures[2] = toHalf->view();
        table.textures[3] = toFloat->view();
        (path ? Kernel::runRowsF16C : Kernel::runRows)(table, rows.data(), rows.size());
        halves[path] = qxtest::downloadHalves(*toHalf);
        floats[path].resize(128 * 128 * 4);
        toFloat->getBytes(floats[path].data(), 128 * 16, Region::make2D(0, 0, 128, 128), 0);
    }
    EXPECT_EQ(halves[0], halves[1]);
    EXPECT_EQ(floats[0], floats[1]);
}

TEST(MTLKernelHeader, VectorSaturateIsTheScalarClampInEveryLane) {
    const float special[] = {std::nanf(""), -INFINITY, -1.0f, -0.0f, 0.0f, 1e-45f, 0.5f, 1.0f, 1.0000001f, INFINITY};
    auto bits = [](float x) {
        std::uint32_t b;
        std::memcpy(&b, &x, 4);
        return b;
    };
    for (float a : special)
        for (float b : special) {
            const float4 v = saturate(float4(a, b, b, a));
            const float3 w = saturate(float3(b, a, b));
            EXPECT_EQ(bits(v.x), bits(saturate(a)));
            EXPECT_EQ(bits(v.y), bits(saturate(b)));
            EXPECT_EQ(bits(w.y), bits(saturate(a)));
            EXPECT_EQ(bits(w.z), bits(saturate(b)));
        }
    EXPECT_EQ(bits(saturate(std::nanf(""))), 0u);
    EXPECT_EQ(bits(saturate(-0.0f)), 0u);
}

TEST_F(MTLCompute, BilinearSamplingMatchesHandComputedValuesWithClampToEdge) {
    // 2 x 2 texture: red channel 0, 1 / 2, 3 (rows top to bottom).
    auto tex = qxtest::makeTexture(PixelFormat::RGBA32Float, 2, 2);
    qxtest::upload(*tex, {0, 0, 0, 1, 1, 0, 0, 1, 2, 0, 0, 1, 3, 0, 0, 1});
    SamplerDescriptor linear;
    linear.minFilter = linear.magFilter = SamplerMinMagFilter::Linear;
    SamplerDescriptor nearest;
    struct Case {
        SamplerDescriptor sampler;
        float u, v, expected;
    };
    const Case cases[] = {
        // Texel centres are at 0.25 and 0.75.
        {linear, 0.25f, 0.25f, 0.0f},
        {linear, 0.5f, 0.5f, 1.5f},                  // the mean of all four
        {linear, 0.375f, 0.25f, 0.25f},              // a quarter of the way to texel 1
        {linear, 0.5f, 0.375f, 0.5f + 0.25f * 2.0f}, // x half-way (0.5), y a quarter down (+0.5)
        {linear, -3.0f, 0.75f, 2.0f},                // clamped to the left edge of row 1
        {linear, 0.1f, 0.1f, 0.0f},                  // inside the outer half texel: the corner value
        {linear, 5.0f, 5.0f, 3.0f},
        {nearest, 0.49f, 0.51f, 2.0f},
        {nearest, 0.51f, 0.49f, 1.0f},
        {nearest, 1.0f, 1.0f, 3.0f},                 // the far edge clamps to the last texel
    };
    auto out = device->newBuffer(sizeof(float4) * 4);
    for (const Case& c : cases) {
        SampleRequest request{};
        request.uv[0] = float2(c.u, c.v);
        auto cb = queue->commandBuffer();
        auto enc = cb->computeCommandEncoder();
        enc->setComputePipelineState(qxtest::pipeline("qxTestSample2D"));
        enc->setTexture(tex, 0);
        enc->setSamplerState(device->newSamplerState(c.sampler), 0);
        enc->setBytes(&request, sizeof request, 0);
        enc->setBuffer(out, 0, 1);
        enc->dispatchThreads(GridSize{1, 1, 1}, GridSize{1, 1, 1});
        enc->endEncoding();
        cb->commit();
        ASSERT_EQ(cb->status(), CommandBufferStatus::Completed);
        EXPECT_FLOAT_EQ(static_cast<float4*>(out->contents())[0][0], c.expected) << c.u << ", " << c.v;
    }
}

// One filter serves minification and magnification here (no level of detail is
// computed), so a sampler that asks for two different ones is refused rather
// than silently losing one.
TEST_F(MTLCompute, SamplerWithDifferentMinificationAndMagnificationFiltersIsRefused) {
    for (auto minFilter : {SamplerMinMagFilter::Nearest, SamplerMinMagFilter::Linear}) {
        for (auto magFilter : {SamplerMinMagFilter::Nearest, SamplerMinMagFilter::Linear}) {
            SamplerDescriptor d;
            d.minFilter = minFilter;
            d.magFilter = magFilter;
            auto state = device->newSamplerState(d);
            EXPECT_EQ(state != nullptr, minFilter == magFilter) << int(minFilter) << " " << int(magFilter);
        }
    }
}

TEST_F(MTLCompute, TrilinearSamplingMatchesHandComputedValue) {
    // 2 x 2 x 2 lattice whose red channel is r + 2g + 4b at lattice point (r, g, b).
    auto lut = qxtest::makeTexture(PixelFormat::RGBA32Float, 2, 2, 2);
    std::vector<float> data;
    for (int b = 0; b < 2; ++b)
        for (int g = 0; g < 2; ++g)
            for (int r = 0; r < 2; ++r) data.insert(data.end(), {float(r + 2 * g + 4 * b), 0, 0, 1});
    qxtest::upload(*lut, data);
    SamplerDescriptor linear;
    linear.minFilter = linear.magFilter = SamplerMinMagFilter::Linear;
    auto out = device->newBuffer(sizeof(float4));
    struct Case {
        float3 at;
        float expected;
    };
    // Lattice coordinate t maps to (t + 0.5) / 2; the field is linear, so the
    // trilinear value is r + 2g + 4b at the fractional lattice position.
    const Case cases[] = {{float3(0.5f, 0.5f, 0.5f), 3.5f},
                          {float3(0.375f, 0.625f, 0.5f), 0.25f + 2 * 0.75f + 4 * 0.5f},
                          {float3(0.0f, 1.0f, 0.25f), 0.0f + 2 * 1.0f + 4 * 0.0f},  // clamped to the edge on every axis
                          {float3(0.7f, 0.3f, 0.9f), 0.9f + 2 * 0.1f + 4 * 1.0f}};
    for (const Case& c : cases) {
        auto cb = queue->commandBuffer();
        auto enc = cb->computeCommandEncoder();
        enc->setComputePipelineState(qxtest::pipeline("qxTestSample3D"));
        enc->setTexture(lut, 0);
        enc->setSamplerState(device->newSamplerState(linear), 0);
        enc->setBytes(&c.at, sizeof c.at, 0);
        enc->setBuffer(out, 0, 1);
        enc->dispatchThreads(GridSize{1, 1, 1}, GridSize{1, 1, 1});
        enc->endEncoding();
        cb->commit();
        ASSERT_EQ(cb->status(), CommandBufferStatus::Completed);
        EXPECT_NEAR(static_cast<float4*>(out->contents())[0][0], c.expected, 2e-6f);
    }
}

TEST_F(MTLCompute, ResultsDoNotDependOnThreadsOrChunks) {
    const float scale = 0.173f;
    std::vector<std::uint16_t> reference;
    for (unsigned threads : {1u, 3u, 8u}) {
        for (std::size_t rows : {1u, 5u, 16u, 200u}) {
            ThreadPool::shared().setThreadCount(threads);
            ThreadPool::shared().setRowsPerChunk(rows);
            auto dst = qxtest::makeTexture(PixelFormat::RGBA16Float, 131, 97);
            ASSERT_EQ(run("qxTestPattern", {dst}, GridSize{131, 97, 1}, &scale, sizeof scale)->status(),
                      CommandBufferStatus::Completed);
            const auto halves = qxtest::downloadHalves(*dst);
            if (reference.empty()) reference = halves;
            EXPECT_EQ(halves, reference) << threads << " threads, " << rows << " rows per chunk";
        }
    }
}

TEST_F(MTLCompute, EncodingErrorsFailTheCommandBuffer) {
    auto src = qxtest::makeTexture(PixelFormat::RGBA16Float, 4, 4);
    // setBytes above 4 KB.
    std::vector<unsigned char> big(4097);
    auto cb = run("qxTestCopy", {src, src}, GridSize{4, 4, 1}, big.data(), big.size());
    EXPECT_EQ(cb->status(), CommandBufferStatus::Error);
    ASSERT_NE(cb->error(), nullptr);
    EXPECT_TRUE(cb->error()->is(kCommandBufferErrorDomain, CommandBufferErrorInvalidResource));
    EXPECT_NE(cb->error()->localizedDescription.find("4096"), std::string::npos);
    // Exactly 4096 bytes are allowed.
    std::vector<unsigned char> limit(4096);
    EXPECT_EQ(run("qxTestCopy", {src, qxtest::makeTexture(PixelFormat::RGBA16Float, 4, 4)}, GridSize{4, 4, 1},
                  limit.data(), limit.size())->status(),
              CommandBufferStatus::Completed);
    // A texture the kernel reads is missing: nothing runs.
    cb = run("qxTestCopy", {src}, GridSize{4, 4, 1});
    EXPECT_EQ(cb->status(), CommandBufferStatus::Error);
    EXPECT_NE(cb->error()->localizedDescription.find("qxTestCopy"), std::string::npos);
    EXPECT_EQ(faults::counters().dispatchesOf("qxTestCopy"), 1u);
    // A committed buffer takes no new encoder.
    EXPECT_EQ(cb->computeCommandEncoder(), nullptr);
}

TEST_F(MTLCompute, InjectedFaultsSurfaceAsMetalErrors) {
    // The second allocation from now fails.
    faults::failAllocation(2);
    EXPECT_NE(qxtest::makeTexture(PixelFormat::RGBA16Float, 4, 4), nullptr);
    EXPECT_EQ(qxtest::makeTexture(PixelFormat::RGBA16Float, 4, 4), nullptr);
    EXPECT_NE(device->newBuffer(16), nullptr);
    faults::failAllocation(1);
    EXPECT_EQ(device->newBuffer(16), nullptr);
    // A buffer over the caller's memory fails as an allocation too, and then
    // leaves the memory with the caller: its deallocator is dropped uncalled.
    int given = 0;
    std::vector<float> memory(64, 5.0f);
    faults::failAllocation(1);
    EXPECT_EQ(device->newBufferWithBytesNoCopy(memory.data(), 256, [&](void*, std::size_t) { ++given; }), nullptr);
    EXPECT_EQ(given, 0);

    // A named pipeline.
    faults::failPipeline("qxTestCopy");
    qx::Error error;
    EXPECT_EQ(qxtest::pipeline("qxTestCopy", &error), nullptr);
    EXPECT_EQ(error.domain, kLibraryErrorDomain);
    EXPECT_NE(error.localizedDescription.find("qxTestCopy"), std::string::npos);
    EXPECT_NE(qxtest::pipeline("qxTestPattern"), nullptr);
    faults::reset();

    // The second command buffer committed fails with the given code; nothing in it runs.
    faults::failCommandBuffer(2, CommandBufferErrorOutOfMemory);
    auto a = qxtest::makeTexture(PixelFormat::RGBA16Float, 4, 4), b = qxtest::makeTexture(PixelFormat::RGBA16Float, 4, 4);
    EXPECT_EQ(run("qxTestCopy", {a, b}, GridSize{4, 4, 1})->status(), CommandBufferStatus::Completed);
    auto failed = run("qxTestCopy", {a, b}, GridSize{4, 4, 1});
    EXPECT_EQ(failed->status(), CommandBufferStatus::Error);
    ASSERT_NE(failed->error(), nullptr);
    EXPECT_TRUE(failed->error()->is(kCommandBufferErrorDomain, CommandBufferErrorOutOfMemory));
    EXPECT_EQ(faults::counters().dispatchesOf("qxTestCopy"), 1u);
    EXPECT_EQ(run("qxTestCopy", {a, b}, GridSize{4, 4, 1})->status(), CommandBufferStatus::Completed);
}

// A buffer made over the caller's memory reads and writes that memory, neither
// copied nor cleared, and gives it back through its deallocator exactly once,
// when the last reference goes.
TEST_F(MTLCompute, ABufferOverTheCallersMemoryGivesItBackWhenReleased) {
    std::vector<float> memory(64, 5.0f);
    int given = 0;
    void* givenBytes = nullptr;
    std::size_t givenLength = 0;
    auto buffer = device->newBufferWithBytesNoCopy(memory.data(), 256, [&](void* bytes, std::size_t length) {
        ++given;
        givenBytes = bytes;
        givenLength = length;
    });
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->contents(), memory.data());
    EXPECT_EQ(buffer->length(), 256u);
    EXPECT_EQ(static_cast<float*>(buffer->contents())[63], 5.0f);  // not cleared
    auto held = buffer;
    buffer.reset();
    EXPECT_EQ(given, 0);
    held.reset();
    EXPECT_EQ(given, 1);
    EXPECT_EQ(givenBytes, memory.data());
    EXPECT_EQ(givenLength, 256u);
    EXPECT_EQ(device->newBufferWithBytesNoCopy(nullptr, 16, [](void*, std::size_t) {}), nullptr);
    EXPECT_EQ(device->newBufferWithBytesNoCopy(memory.data(), 0, [](void*, std::size_t) {}), nullptr);
}

TEST_F(MTLCompute, HostCommandsRunInOrderWithKernels) {
    auto a = qxtest::makeTexture(PixelFormat::RGBA32Float, 2, 1), b = qxtest::makeTexture(PixelFormat::RGBA32Float, 2, 1);
    qxtest::upload(*a, {1, 2, 3, 4, 5, 6, 7, 8});
    auto cb = queue->commandBuffer();
    std::vector<float> seen;
    auto enc = cb->computeCommandEncoder();
    enc->setComputePipelineState(qxtest::pipeline("qxTestCopy"));
    enc->setTexture(a, 0);
    enc->setTexture(b, 1);
    enc->dispatchThreads(GridSize{2, 1, 1}, GridSize{2, 1, 1});
    enc->endEncoding();
    cb->addHostCommand([&](qx::Error*) {
        seen = qxtest::download(*b);
        return true;
    });
    cb->addHostCommand([](qx::Error* e) {
        *e = qx::Error(kCommandBufferErrorDomain, CommandBufferErrorInternal, "host step failed");
        return false;
    });
    bool third = false;
    cb->addHostCommand([&](qx::Error*) { return third = true; });
    cb->commit();
    EXPECT_EQ(seen, (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_FALSE(third);
    EXPECT_EQ(cb->status(), CommandBufferStatus::Error);
    EXPECT_EQ(cb->error()->localizedDescription, "host step failed");
}

// An Empty texture holds no storage: the pool has it back at once, copies in and
// out do nothing and a dispatch that binds it fails. Made non-volatile again it
// has storage elsewhere, and work encoded before that finds it there, since
// bindings are read when the work runs. In one command buffer a texture made
// Empty after its last reader lends its storage to what a later command takes:
// no fresh pages.
TEST_F(MTLCompute, AnEmptyTextureGivesItsStorageBackAndLaterWorkFindsItsNewStorage) {
    const std::size_t w = 512, h = 512;  // 4 MiB each: mapped storage
    auto a = qxtest::makeTexture(PixelFormat::RGBA32Float, w, h), b = qxtest::makeTexture(PixelFormat::RGBA32Float, w, h);
    std::vector<float> values(w * h * 4);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = float(i % 1021) * 0.25f;
    qxtest::upload(*a, values);
    const std::size_t bytes = b->allocatedSize(), live = TextureStorage::liveBytes();
    EXPECT_EQ(b->setPurgeableState(PurgeableState::Empty), PurgeableState::NonVolatile);
    EXPECT_EQ(TextureStorage::liveBytes(), live - bytes);
    EXPECT_EQ(b->allocatedSize(), bytes);
    EXPECT_EQ(b->setPurgeableState(PurgeableState::KeepCurrent), PurgeableState::Empty);
    std::vector<float> texel{-1, -1, -1, -1};
    b->replaceRegion(Region::make2D(0, 0, 1, 1), 0, values.data(), 16);
    b->getBytes(texel.data(), 16, Region::make2D(0, 0, 1, 1), 0);
    EXPECT_EQ(texel, (std::vector<float>{-1, -1, -1, -1}));
    auto refused = run("qxTestCopy", {a, b}, GridSize{w, h, 1});
    EXPECT_EQ(refused->status(), CommandBufferStatus::Error);
    EXPECT_NE(refused->error()->localizedDescription.find("not bound"), std::string::npos);

    auto cb = queue->commandBuffer();
    cb->addHostCommand([b](qx::Error*) {
        return b->setPurgeableState(PurgeableState::NonVolatile) == PurgeableState::Empty;
    });
    auto enc = cb->computeCommandEncoder();
    enc->setComputePipelineState(qxtest::pipeline("qxTestCopy"));
    enc->setTexture(a, 0);
    enc->setTexture(b, 1);  // encoded while b has no storage
    enc->dispatchThreads(GridSize{w, h, 1}, GridSize{16, 16, 1});
    enc->endEncoding();
    cb->addHostCommand([a](qx::Error*) {
        a->setPurgeableState(PurgeableState::Empty);  // its last reader has run
        return true;
    });
    std::uint64_t freshTaken = 1;
    cb->addHostCommand([&](qx::Error*) {
        const std::uint64_t fresh = TextureStorage::freshBytes();
        const auto lent = TextureStorage::allocate(bytes);
        freshTaken = TextureStorage::freshBytes() - fresh;
        return lent != nullptr;
    });
    cb->commit();
    ASSERT_EQ(cb->status(), CommandBufferStatus::Completed);
    EXPECT_EQ(freshTaken, 0u);
    EXPECT_EQ(qxtest::download(*b), values);
    EXPECT_EQ(a->setPurgeableState(PurgeableState::KeepCurrent), PurgeableState::Empty);
}

TEST_F(MTLCompute, LibraryFindsFunctionsByNameAndManifestRoundTrips) {
    auto library = device->newDefaultLibrary();
    EXPECT_NE(library->newFunction("qxTestCopy"), nullptr);
    EXPECT_EQ(library->newFunction("qxNoSuchFunction"), nullptr);
    // A second function under a taken name is refused and remembered (the manifest
    // tool then fails the build); the first one stays.
    EXPECT_TRUE(refusedFunctionNames().empty());
    const FunctionExport* first = registeredFunction("qxTestCopy");
    const FunctionExport second = ::mtl::abi::Adapter<&qxTestCopyHalf>::describe("qxTestCopy");
    EXPECT_FALSE(registerFunction(second));
    EXPECT_EQ(refusedFunctionNames(), std::vector<std::string>{"qxTestCopy"});
    EXPECT_EQ(registeredFunction("qxTestCopy"), first);
    qxtest::TemporaryFolder folder("qx-metallib");
    ASSERT_FALSE(folder.path().empty());
    const std::string path = folder.file("test.metallib");
    {
        FILE* f = std::fopen(path.c_str(), "w");
        const std::string text = libraryManifest({"qxTestCopy", "qxNotRegistered"});
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    qx::Error error;
    auto fromFile = device->newLibrary(path, &error);
    ASSERT_NE(fromFile, nullptr);
    EXPECT_EQ(fromFile->functionNames(), std::vector<std::string>{"qxTestCopy"});
    EXPECT_EQ(fromFile->newFunction("qxTestPattern"), nullptr);  // registered, but not in this library
    EXPECT_EQ(device->newLibrary(path + ".missing", &error), nullptr);
    EXPECT_TRUE(error.is(kLibraryErrorDomain, LibraryErrorFileNotFound));
    EXPECT_FALSE(parseLibraryManifest("qx-metallib 1\nbad name\n", nullptr, &error));
}

TEST_F(MTLCompute, TexturesReportTheirAllocationRuleAndRefuseBadDescriptors) {
    auto t = qxtest::makeTexture(PixelFormat::RGBA16Float, 3840, 2160);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->allocatedSize(), 3840u * 8 * 2160);  // rows already a multiple of 64 bytes and of 4 KiB pages
    auto small = qxtest::makeTexture(PixelFormat::R8Unorm, 3, 3);
    EXPECT_EQ(small->allocatedSize(), 4096u);
    EXPECT_EQ(qxtest::makeTexture(PixelFormat::RGBA16Float, 16385, 4), nullptr);
    EXPECT_EQ(qxtest::makeTexture(PixelFormat::RGBA16Float, 0, 4), nullptr);
    EXPECT_EQ(qxtest::makeTexture(PixelFormat::RGBA32Float, 2049, 2, 2), nullptr);
    // Released storage is reused for the next texture of that size.
    const std::size_t pooled = TextureStorage::pooledBytes();
    t.reset();
    EXPECT_EQ(TextureStorage::pooledBytes(), pooled + 3840u * 8 * 2160);
    auto again = qxtest::makeTexture(PixelFormat::RGBA16Float, 3840, 2160);
    EXPECT_EQ(TextureStorage::pooledBytes(), pooled);
}

// Large storage is kept as free ranges of pages: a request takes the smallest
// free range that holds it, cut to its size, the rest staying free for requests of
// any size, and released storage joins the free ranges beside it, so what one size
// used serves another without fresh pages. The counters count the bytes asked for.
TEST_F(MTLCompute, ThePoolCutsFreeRangesToSizeAndJoinsThemAgain) {
    TextureStorage::trimPool();
    constexpr std::size_t kRow = 256 * 16;  // 256 RGBA32Float texels: one page
    auto make = [](std::size_t rows) { return qxtest::makeTexture(PixelFormat::RGBA32Float, 256, rows); };
    make(1024).reset();  // a 4 MiB range in the pool
    const std::uint64_t fresh = TextureStorage::freshBytes();
    const std::size_t live = TextureStorage::liveBytes();
    {
        auto a = make(384), b = make(384);  // 1.5 MiB each
        EXPECT_EQ(TextureStorage::pooledBytes(), 256 * kRow);
        auto c = make(256);
        EXPECT_EQ(TextureStorage::freshBytes(), fresh);
        EXPECT_EQ(TextureStorage::pooledBytes(), 0u);
        EXPECT_EQ(TextureStorage::liveBytes() - live, 1024 * kRow);
        // Three separate pieces: each keeps what was written to it.
        const std::vector<float> one(256 * 4, 1.0f), two(256 * 4, 2.0f), three(256 * 4, 3.0f);
        a->replaceRegion(Region::make2D(0, 383, 256, 1), 0, one.data(), kRow);
        b->replaceRegion(Region::make2D(0, 0, 256, 1), 0, two.data(), kRow);
        b->replaceRegion(Region::make2D(0, 383, 256, 1), 0, two.data(), kRow);
        c->replaceRegion(Region::make2D(0, 0, 256, 1), 0, three.data(), kRow);
        std::vector<float> back(256 * 4);
        a->getBytes(back.data(), kRow, Region::make2D(0, 383, 256, 1), 0);
        EXPECT_EQ(back, one);
        b->getBytes(back.data(), kRow, Region::make2D(0, 383, 256, 1), 0);
        EXPECT_EQ(back, two);
        // Released, the outer pieces stay apart; the middle one joins them both.
        a.reset();
        c.reset();
        EXPECT_EQ(TextureStorage::pooledBytes(), 640 * kRow);
        b.reset();
        EXPECT_EQ(TextureStorage::liveBytes(), live);
    }
    EXPECT_EQ(TextureStorage::pooledBytes(), 1024 * kRow);
    make(1024).reset();  // the whole range again: nothing fresh
    EXPECT_EQ(TextureStorage::freshBytes(), fresh);
    EXPECT_EQ(TextureStorage::pooledBytes(), 1024 * kRow);
    {
        // A cut that leaves less than a mebibyte free: the trim gives that rest back
        // as the mapped pages it is.
        auto most = make(1000);
        EXPECT_EQ(TextureStorage::pooledBytes(), 24 * kRow);
        TextureStorage::trimPool();
        EXPECT_EQ(TextureStorage::pooledBytes(), 0u);
    }

    // Below the size of mapped storage a request takes a heap block of its own size,
    // rounded up to the 64 bytes the heap's aligned blocks come in.
    TextureStorage::trimPool();
    make(32).reset();  // 128 KiB
    const std::uint64_t small = TextureStorage::freshBytes();
    make(24).reset();
    EXPECT_EQ(TextureStorage::freshBytes() - small, 24 * kRow);
    TextureStorage::trimPool();
    {
        const auto odd = TextureStorage::allocate(100);
        ASSERT_NE(odd, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(odd->data()) % 64, 0u);
    }
    EXPECT_EQ(TextureStorage::pooledBytes(), 128u);
    TextureStorage::trimPool();

    // Sizes no storage holds are refused, the largest among them too, whose
    // rounding to whole pages would wrap round to a block of a few bytes.
    const std::size_t liveBefore = TextureStorage::liveBytes();
    for (std::size_t huge : {SIZE_MAX, SIZE_MAX - 100, SIZE_MAX - 4095, SIZE_MAX / 2})
        EXPECT_EQ(TextureStorage::allocate(huge), nullptr) << huge;
    EXPECT_EQ(TextureStorage::liveBytes(), liveBefore);
}

// Released ranges that join the free range after them or before them leave no
// trace of their old selves: every size taken again gets storage of its own.
TEST_F(MTLCompute, JoinedFreeRangesAreHandedOutOnce) {
    TextureStorage::trimPool();
    constexpr std::size_t kMiB = std::size_t(1) << 20;
    TextureStorage::allocate(10 * kMiB).reset();  // one free range, cut in order below
    const std::vector<std::size_t> sizes = {2 * kMiB, 1 * kMiB, 3 * kMiB, 1 * kMiB, 3 * kMiB};
    std::vector<std::unique_ptr<TextureStorage>> held;
    for (std::size_t size : sizes) held.push_back(TextureStorage::allocate(size));
    // The second joins the first before it, the fourth stays apart, the third
    // joins both its neighbours; the last stays taken.
    for (std::size_t i : {0, 1, 3, 2}) held[i].reset();
    EXPECT_EQ(TextureStorage::pooledBytes(), 7 * kMiB);
    for (std::size_t size : sizes) held.push_back(TextureStorage::allocate(size));
    std::vector<std::pair<const unsigned char*, const unsigned char*>> spans;
    for (const auto& storage : held)
        if (storage) spans.emplace_back(storage->data(), storage->data() + storage->size());
    ASSERT_EQ(spans.size(), sizes.size() + 1);
    std::sort(spans.begin(), spans.end());
    for (std::size_t i = 1; i < spans.size(); ++i) EXPECT_LE(spans[i - 1].second, spans[i].first) << "span " << i;
    held.clear();
    TextureStorage::trimPool();
}

// Frames whose size changes every time (320 .. 3840 x 240 .. 2160, each request
// rounded to pages as callers do): after every release, live and free storage
// together stay within a quarter over what the largest frame had live at once,
// while the frame's storage is still live as well as once it is all released, and
// the free storage never passes 1 GiB, however many sizes went by. The storage is
// taken and given back without being touched.
TEST_F(MTLCompute, ThePoolStaysWithinTheLargestFrameWhateverTheSizes) {
    TextureStorage::trimPool();
    const std::size_t live = TextureStorage::liveBytes();
    TextureStorage::resetPeak();
    std::uint32_t seed = 77;
    auto next = [&seed](std::size_t low, std::size_t high) {
        seed = seed * 1664525u + 1013904223u;
        return low + std::size_t(seed >> 8) % (high - low + 1);
    };
    auto pages = [](std::size_t bytes) { return TextureStorage::allocate((bytes + 4095) / 4096 * 4096); };
    // Live (of this test) and free storage, and the most live at once so far.
    auto kept = [live] { return TextureStorage::liveBytes() - live + TextureStorage::pooledBytes(); };
    auto most = [live] { return TextureStorage::peakLiveBytes() - live; };
    for (int frame = 0; frame < 6000; ++frame) {
        const std::size_t w = next(320, 3840), h = next(240, 2160), pixels = w * h;
        // As a graded frame: a half-float copy and two float frames early, four
        // half-float frames and three float planes late, a small table at the end.
        std::vector<std::unique_ptr<TextureStorage>> early, late;
        early.push_back(pages(pixels * 8));
        early.push_back(pages(pixels * 16));
        early.push_back(pages(pixels * 16));
        early.erase(early.begin() + 1, early.end());
        ASSERT_LE(kept(), most() + most() / 4) << "early storage live, frame " << frame;
        for (int i = 0; i < 4; ++i) late.push_back(pages(pixels * 8));
        for (int i = 0; i < 3; ++i) late.push_back(pages(pixels * 4));
        early.clear();
        ASSERT_LE(kept(), most() + most() / 4) << "late storage live, frame " << frame;
        late.push_back(TextureStorage::allocate(next(1, 16000) * 64));
        for (const auto& storage : late) ASSERT_NE(storage, nullptr);
        late.clear();
        ASSERT_LE(kept(), most() + most() / 4) << "all released, frame " << frame;
        ASSERT_LE(TextureStorage::pooledBytes(), std::size_t(1) << 30) << "frame " << frame;
    }
    EXPECT_EQ(TextureStorage::liveBytes(), live);
    TextureStorage::trimPool();
}

// Free storage that no frame has needed for a while goes back: after large frames,
// small ones keep taking their storage from the large frames' pages, and once no
// large frame came for two windows of 30 s the pool comes down to what the small
// frames need and a quarter more. Before that, the large storage stays for the
// next large frame.
TEST_F(MTLCompute, FreeStorageNoFrameNeededLatelyIsGivenBack) {
    // Far past any uptime, so that the first window starts with the first frame.
    auto clock = std::make_shared<ns::ManualClock>(1e9);
    ns::ClockOverride override(clock);
    TextureStorage::trimPool();
    constexpr std::size_t kMiB = std::size_t(1) << 20;
    auto frame = [](std::size_t count, std::size_t size) {
        std::vector<std::unique_ptr<TextureStorage>> storage;
        for (std::size_t i = 0; i < count; ++i) storage.push_back(TextureStorage::allocate(size));
        for (const auto& s : storage) ASSERT_NE(s, nullptr);
    };
    for (int i = 0; i < 3; ++i) frame(3, 8 * kMiB);  // three large frames, a second apart
    for (int i = 0; i < 3; ++i) clock->advance(1.0), frame(3, 8 * kMiB);
    EXPECT_EQ(TextureStorage::pooledBytes(), 24 * kMiB);
    const std::uint64_t fresh = TextureStorage::freshBytes();
    // Small frames, one a second: for the first 30 s the large storage is kept
    // (and serves them); then it goes.
    std::vector<std::size_t> pooled;
    for (int second = 0; second < 70; ++second) {
        clock->advance(1.0);
        frame(2, kMiB);
        pooled.push_back(TextureStorage::pooledBytes());
    }
    EXPECT_EQ(pooled[25], 24 * kMiB);
    EXPECT_LE(pooled.back(), 2 * kMiB + 2 * kMiB / 4);
    EXPECT_GE(pooled.back(), 2 * kMiB);  // what the small frames need stays
    EXPECT_EQ(TextureStorage::freshBytes(), fresh) << "the small frames took no fresh pages";
    TextureStorage::trimPool();
}

// Past the allowance, the free storage released longest ago goes back first. Two
// blocks released one after the other, then, after an idle gap of two windows (in
// which the old most held no longer counts), a third taken and released: the
// pool may keep 1.25 x the third, so one block goes, the oldest, and the next
// request of its size takes fresh storage while the others are taken from the pool.
TEST_F(MTLCompute, TheOldestFreeStorageGoesBackFirst) {
    auto clock = std::make_shared<ns::ManualClock>(2e9);
    ns::ClockOverride override(clock);
    TextureStorage::trimPool();
    const std::size_t live = TextureStorage::liveBytes();
    ASSERT_LT(live, std::size_t(256) << 10) << "the sizes below assume little else is live";
    constexpr std::size_t kOldest = 256 << 10, kNewer = 64 << 10, kLast = 512 << 10;  // heap blocks
    {
        auto oldest = TextureStorage::allocate(kOldest), newer = TextureStorage::allocate(kNewer);
        ASSERT_TRUE(oldest && newer);
        oldest.reset();
        clock->advance(1.0);
    }
    clock->advance(60.0);
    TextureStorage::allocate(kLast).reset();
    EXPECT_EQ(TextureStorage::pooledBytes(), kNewer + kLast);
    const std::uint64_t fresh = TextureStorage::freshBytes();
    for (const std::size_t size : {kNewer, kLast}) EXPECT_NE(TextureStorage::allocate(size), nullptr);
    EXPECT_EQ(TextureStorage::freshBytes(), fresh) << "the two newest were given back";
    EXPECT_NE(TextureStorage::allocate(kOldest), nullptr);
    EXPECT_EQ(TextureStorage::freshBytes(), fresh + kOldest);
    TextureStorage::trimPool();
}

// After an idle gap of two windows or more, what was held before it no longer
// counts: a large frame's free storage goes back at the first release after the
// gap, down to what that release needs and a quarter more. Within one window it
// stays.
TEST_F(MTLCompute, AfterAnIdleGapOfTwoWindowsTheOldMostHeldNoLongerCounts) {
    auto clock = std::make_shared<ns::ManualClock>(3e9);
    ns::ClockOverride override(clock);
    TextureStorage::trimPool();
    constexpr std::size_t kMiB = std::size_t(1) << 20, kSmall = 64 << 10;
    for (const double gap : {29.0, 60.0, 300.0}) {
        SCOPED_TRACE(gap);
        TextureStorage::allocate(8 * kMiB).reset();
        ASSERT_EQ(TextureStorage::pooledBytes(), 8 * kMiB);
        clock->advance(gap);
        TextureStorage::allocate(kSmall).reset();
        if (gap < 30) EXPECT_EQ(TextureStorage::pooledBytes(), 8 * kMiB + kSmall);
        else EXPECT_LT(TextureStorage::pooledBytes(), kMiB);
        TextureStorage::trimPool();
    }
}

// The pool keeps what was once live at one time, so that the next frame of the
// same work takes no fresh pages; the accounting follows.
TEST_F(MTLCompute, ThePoolKeepsWhatOneFrameNeededAndAccountsForIt) {
    TextureStorage::trimPool();
    constexpr std::size_t kBlock = 1024u * 1024 * 16;  // 1024 x 1024 RGBA32Float
    auto frame = [] {
        std::vector<std::shared_ptr<Texture>> textures;
        for (int i = 0; i < 3; ++i) textures.push_back(qxtest::makeTexture(PixelFormat::RGBA32Float, 1024, 1024));
        textures.pop_back();  // one released in the middle of the frame
        textures.push_back(qxtest::makeTexture(PixelFormat::RGBA32Float, 1024, 1024));
        return textures.size();
    };
    const std::size_t live = TextureStorage::liveBytes();
    TextureStorage::resetPeak();
    const std::uint64_t fresh = TextureStorage::freshBytes();
    EXPECT_EQ(frame(), 3u);
    EXPECT_EQ(TextureStorage::freshBytes() - fresh, 3 * kBlock);
    EXPECT_EQ(TextureStorage::peakLiveBytes() - live, 3 * kBlock);
    EXPECT_EQ(TextureStorage::liveBytes(), live);
    EXPECT_EQ(TextureStorage::pooledBytes(), 3 * kBlock);

    // The second frame: every block from the pool, the peak as before.
    TextureStorage::resetPeak();
    EXPECT_EQ(frame(), 3u);
    EXPECT_EQ(TextureStorage::freshBytes() - fresh, 3 * kBlock);
    EXPECT_EQ(TextureStorage::peakLiveBytes() - live, 3 * kBlock);

    // A trim lets everything go, and the rule starts again from what is live.
    TextureStorage::trimPool();
    EXPECT_EQ(TextureStorage::pooledBytes(), 0u);
    auto one = qxtest::makeTexture(PixelFormat::RGBA32Float, 1024, 1024);
    one.reset();
    EXPECT_EQ(TextureStorage::pooledBytes(), kBlock);
}

}  // namespace

}  // namespace mtl_compute_test
