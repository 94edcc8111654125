// SPDX-License-Identifier: Apache-2.0
// The render encoder's quad: pixel centres, the y conventions of normalised
// device and texture coordinates, viewports and load actions, and the state a
// row-form fragment function keeps per draw.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "MTLTestSupport.h"
#include "metal/MTLFaults.h"
#include "metal/MTLRowKernel.h"
#include "metal/MTLThreadPool.h"

namespace mtl_render_test {

using namespace mtl;

namespace {

struct QuadVertex {
    float2 position;  // normalised device coordinates, y up
    float2 uv;        // texture coordinates, origin top-left
};

RasterizerData qxTestVertex(uint vid, const QuadVertex* vertices) {
    RasterizerData out;
    out.position = float4(vertices[vid].position, 0, 1);
    out.texCoord = vertices[vid].uv;
    return out;
}
QX_REGISTER_FUNCTION(qxTestVertex)

float4 qxTestSampleFragment(RasterizerData in, texture2d<float> src, sampler s) { return src.sample(s, in.texCoord); }
QX_REGISTER_FUNCTION(qxTestSampleFragment)

float4 qxTestReadFragment(RasterizerData in, texture2d<float> src) { return src.read(uint2(in.position.xy)); }
QX_REGISTER_FUNCTION(qxTestReadFragment)

float4 qxTestCoordinateFragment(RasterizerData in) {
    return float4(in.position.x, in.position.y, in.texCoord.x, in.texCoord.y);
}
QX_REGISTER_FUNCTION(qxTestCoordinateFragment)

// What a row-form fragment makes once per draw: its gain binding, and the
// serial number of the make. Counts makes and drops.
struct MadeOnce {
    static inline std::atomic<int> made{0}, dropped{0};
    float gain = 0;
    int serial = 0;
    ~MadeOnce() { ++dropped; }
};

// Every pixel: the gain and serial of the draw's state, and its own row.
void qxTestDrawStateFragment(FragmentRow row, const float& gain, DrawState& draw) {
    const MadeOnce& once = draw.get<MadeOnce>([&](MadeOnce& m) {
        // A slow make: spans on other threads ask while it runs.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        m.gain = gain;
        m.serial = ++MadeOnce::made;
    });
    rows::Pixels8 p;
    p.r = rows::f32x8{} + once.gain;
    p.g = rows::f32x8{} + float(once.serial);
    p.b = rows::f32x8{} + float(row.y);
    p.a = rows::f32x8{} + 1.0f;
    for (uint x = row.x0; x < row.x1; x += rows::kBlock) row.store(p, x, std::min(rows::kBlock, row.x1 - x));
}
QX_REGISTER_FUNCTION(qxTestDrawStateFragment)

// The full-screen quad as a triangle strip: NDC (-1, 1) is the top-left corner
// and carries texture coordinate (0, 0).
const QuadVertex kQuad[4] = {{float2(-1, -1), float2(0, 1)},
                             {float2(1, -1), float2(1, 1)},
                             {float2(-1, 1), float2(0, 0)},
                             {float2(1, 1), float2(1, 0)}};

class MTLRender : public testing::Test {
protected:
    void SetUp() override { faults::reset(); }

    std::shared_ptr<CommandBuffer> draw(const char* fragment, const std::shared_ptr<Texture>& target,
                                        const std::shared_ptr<Texture>& source, LoadAction load = LoadAction::DontCare,
                                        const Viewport* viewport = nullptr, const QuadVertex* quad = kQuad) {
        auto device = CreateSystemDefaultDevice();
        auto library = device->newDefaultLibrary();
        RenderPipelineDescriptor pd;
        pd.vertexFunction = library->newFunction("qxTestVertex");
        pd.fragmentFunction = library->newFunction(fragment);
        pd.colorAttachments[0].pixelFormat = target->pixelFormat();
        qx::Error error;
        auto state = device->newRenderPipelineState(pd, &error);
        EXPECT_NE(state, nullptr) << error.localizedDescription;
        RenderPassDescriptor pass;
        pass.colorAttachments[0].texture = target;
        pass.colorAttachments[0].loadAction = load;
        pass.colorAttachments[0].clearColor = ClearColor{0.25, 0.5, 0.75, 1.0};
        auto cb = device->newCommandQueue()->commandBuffer();
        auto enc = cb->renderCommandEncoder(pass);
        enc->setRenderPipelineState(state);
        if (viewport) enc->setViewport(*viewport);
        enc->setVertexBytes(quad, sizeof kQuad, 0);
        if (source) enc->setFragmentTexture(source, 0);
        enc->setFragmentSamplerState(device->newSamplerState(SamplerDescriptor{}), 0);
        enc->drawPrimitives(PrimitiveType::TriangleStrip, 0, 4);
        enc->endEncoding();
        cb->commit();
        cb->waitUntilCompleted();
        return cb;
    }
};

TEST_F(MTLRender, IdentityCopyIsBitExact) {
    for (const char* fragment : {"qxTestSampleFragment", "qxTestReadFragment"}) {
        for (auto [w, h] : {std::pair{64, 48}, std::pair{37, 19}, std::pair{1, 1}}) {
            auto src = qxtest::makeTexture(PixelFormat::RGBA16Float, w, h);
            auto dst = qxtest::makeTexture(PixelFormat::RGBA16Float, w, h);
            std::vector<std::uint16_t> halves(std::size_t(w) * h * 4);
            for (std::size_t i = 0; i < halves.size(); ++i) halves[i] = std::uint16_t(i * 2654435761u >> 7);
            src->replaceRegion(Region::make2D(0, 0, w, h), 0, halves.data(), std::size_t(w) * 8);
            auto cb = draw(fragment, dst, src);
            ASSERT_EQ(cb->status(), CommandBufferStatus::Completed);
            // NaN halves come back quiet; everything else bit for bit.
            auto out = qxtest::downloadHalves(*dst);
            for (std::size_t i = 0; i < halves.size(); ++i) {
                const bool nan = (halves[i] & 0x7C00) == 0x7C00 && (halves[i] & 0x03FF);
                ASSERT_EQ(out[i], nan ? std::uint16_t(halves[i] | 0x0200) : halves[i])
                    << fragment << " " << w << "x" << h << " at " << i;
            }
        }
    }
}

TEST_F(MTLRender, PixelCentresAndTextureCoordinatesFollowMetal) {
    auto dst = qxtest::makeTexture(PixelFormat::RGBA32Float, 8, 6);
    ASSERT_EQ(draw("qxTestCoordinateFragment", dst, nullptr)->status(), CommandBufferStatus::Completed);
    const auto out = qxtest::download(*dst);
    for (int y = 0; y < 6; ++y) {
        for (int x = 0; x < 8; ++x) {
            const float* p = &out[(std::size_t(y) * 8 + x) * 4];
            EXPECT_EQ(p[0], x + 0.5f);
            EXPECT_EQ(p[1], y + 0.5f);
            // Row 0 is the top of the image: NDC y = +1, texture v = 0.
            EXPECT_NEAR(p[2], (x + 0.5f) / 8, 1e-6f);
            EXPECT_NEAR(p[3], (y + 0.5f) / 6, 1e-6f);
        }
    }
}

TEST_F(MTLRender, ViewportLimitsThePixelsAndClearFillsTheRest) {
    auto dst = qxtest::makeTexture(PixelFormat::RGBA32Float, 8, 6);
    const Viewport viewport{2, 1, 4, 3, 0, 1};
    ASSERT_EQ(draw("qxTestCoordinateFragment", dst, nullptr, LoadAction::Clear, &viewport)->status(),
              CommandBufferStatus::Completed);
    const auto out = qxtest::download(*dst);
    for (int y = 0; y < 6; ++y) {
        for (int x = 0; x < 8; ++x) {
            const float* p = &out[(std::size_t(y) * 8 + x) * 4];
            const bool inside = x >= 2 && x < 6 && y >= 1 && y < 4;
            if (inside) {
                EXPECT_EQ(p[0], x + 0.5f);
                EXPECT_NEAR(p[2], (x - 2 + 0.5f) / 4, 1e-6f);  // the quad spans the viewport
                EXPECT_NEAR(p[3], (y - 1 + 0.5f) / 3, 1e-6f);
            } else {
                EXPECT_EQ(p[0], 0.25f);
                EXPECT_EQ(p[3], 1.0f);
            }
        }
    }
}

// Edges through pixel centres: a centre on a top or left edge is inside, one on
// a bottom or right edge is not, so a quad from 0.5 to 10.5 takes exactly the
// pixels 0 to 9 on each axis. The strip's diagonal runs either way.
TEST_F(MTLRender, QuadEdgesOnPixelCentresFollowTheTopLeftRule) {
    struct Case {
        double left, top, right, bottom;  // pixels, y down
        int x0, y0, x1, y1;               // the pixels expected inside, inclusive
    };
    const Case cases[] = {
        {0.5, 0.5, 10.5, 10.5, 0, 0, 9, 9},
        {2.5, 3.5, 7.5, 4.5, 2, 3, 6, 3},  // one row tall: its top row only
        {0.4, 0.4, 10.6, 10.6, 0, 0, 10, 10},
        {0.6, 0.6, 10.4, 10.4, 1, 1, 9, 9},
    };
    const int size = 16;
    // Pixel to normalised device coordinates; exact in binary for these sizes.
    auto ndc = [&](double x, double y) { return float2(float(2 * x / size - 1), float(1 - 2 * y / size)); };
    for (const Case& c : cases) {
        for (bool flipped : {false, true}) {
            QuadVertex quad[4] = {{ndc(c.left, c.bottom), float2(0, 1)},
                                  {ndc(c.right, c.bottom), float2(1, 1)},
                                  {ndc(c.left, c.top), float2(0, 0)},
                                  {ndc(c.right, c.top), float2(1, 0)}};
            if (flipped) {  // the other diagonal: top-left, bottom-left, top-right, bottom-right
                const QuadVertex s[4] = {quad[2], quad[0], quad[3], quad[1]};
                std::copy(s, s + 4, quad);
            }
            auto dst = qxtest::makeTexture(PixelFormat::RGBA32Float, size, size);
            ASSERT_EQ(draw("qxTestCoordinateFragment", dst, nullptr, LoadAction::Clear, nullptr, quad)->status(),
                      CommandBufferStatus::Completed);
            const auto out = qxtest::download(*dst);
            std::string drawn, expected;
            for (int y = 0; y < size; ++y) {
                for (int x = 0; x < size; ++x) {
                    drawn += out[(std::size_t(y) * size + x) * 4] == 0.25f ? '.' : '#';  // the clear colour's red
                    expected += x >= c.x0 && x <= c.x1 && y >= c.y0 && y <= c.y1 ? '#' : '.';
                }
                drawn += '\n';
                expected += '\n';
            }
            EXPECT_EQ(drawn, expected) << c.left << " " << c.top << " " << c.right << " " << c.bottom
                                       << (flipped ? " flipped" : "");
        }
    }
}

TEST_F(MTLRender, PipelineMismatchAndMissingBindingsFail) {
    auto dst = qxtest::makeTexture(PixelFormat::RGBA16Float, 4, 4);
    auto cb = draw("qxTestReadFragment", dst, nullptr);  // no fragment texture bound
    EXPECT_EQ(cb->status(), CommandBufferStatus::Error);
    EXPECT_TRUE(cb->error()->is(kCommandBufferErrorDomain, CommandBufferErrorInvalidResource));
    faults::failPipeline("qxTestCoordinateFragment");
    auto device = CreateSystemDefaultDevice();
    RenderPipelineDescriptor pd;
    pd.vertexFunction = device->newDefaultLibrary()->newFunction("qxTestVertex");
    pd.fragmentFunction = device->newDefaultLibrary()->newFunction("qxTestCoordinateFragment");
    pd.colorAttachments[0].pixelFormat = PixelFormat::RGBA16Float;
    qx::Error error;
    EXPECT_EQ(device->newRenderPipelineState(pd, &error), nullptr);
    EXPECT_EQ(error.domain, kLibraryErrorDomain);
    faults::reset();
    pd.fragmentFunction = pd.vertexFunction;
    EXPECT_EQ(device->newRenderPipelineState(pd, &error), nullptr);
}

// A row-form fragment's draw state is made once per draw from that draw's
// bindings, however many threads and chunks share the rows, and dropped when
// the draw is done: two draws in one command buffer, each with its own gain, on
// every thread with one row a chunk (two spans a row: the quad's triangles).
TEST_F(MTLRender, RowFragmentMakesItsDrawStateOncePerDraw) {
    ThreadPool& pool = ThreadPool::shared();
    const std::size_t chunk = pool.rowsPerChunk();
    const unsigned threads = pool.threadCount();
    pool.setRowsPerChunk(1);
    pool.setThreadCount(pool.capacity());
    const int madeBefore = MadeOnce::made, droppedBefore = MadeOnce::dropped;
    auto device = CreateSystemDefaultDevice();
    auto library = device->newDefaultLibrary();
    RenderPipelineDescriptor pd;
    pd.vertexFunction = library->newFunction("qxTestVertex");
    pd.fragmentFunction = library->newFunction("qxTestDrawStateFragment");
    pd.colorAttachments[0].pixelFormat = PixelFormat::RGBA32Float;
    qx::Error error;
    auto state = device->newRenderPipelineState(pd, &error);
    ASSERT_NE(state, nullptr) << error.localizedDescription;
    const std::size_t w = 37, h = 150;
    const float gains[2] = {0.25f, 0.75f};
    std::shared_ptr<Texture> targets[2];
    auto cb = device->newCommandQueue()->commandBuffer();
    for (int i = 0; i < 2; ++i) {
        targets[i] = qxtest::makeTexture(PixelFormat::RGBA32Float, w, h);
        RenderPassDescriptor pass;
        pass.colorAttachments[0].texture = targets[i];
        auto enc = cb->renderCommandEncoder(pass);
        enc->setRenderPipelineState(state);
        enc->setVertexBytes(kQuad, sizeof kQuad, 0);
        enc->setFragmentBytes(&gains[i], sizeof gains[i], 0);
        enc->drawPrimitives(PrimitiveType::TriangleStrip, 0, 4);
        enc->endEncoding();
    }
    cb->commit();
    cb->waitUntilCompleted();
    pool.setRowsPerChunk(chunk);
    pool.setThreadCount(threads);
    ASSERT_EQ(cb->status(), CommandBufferStatus::Completed);
    EXPECT_EQ(MadeOnce::made - madeBefore, 2);
    EXPECT_EQ(MadeOnce::dropped - droppedBefore, 2);
    std::set<float> serials;
    for (int i = 0; i < 2; ++i) {
        const auto out = qxtest::download(*targets[i]);
        const float serial = out[1];
        serials.insert(serial);
        for (std::size_t k = 0; k < w * h; ++k) {
            ASSERT_EQ(out[4 * k], gains[i]) << "draw " << i << " pixel " << k;
            ASSERT_EQ(out[4 * k + 1], serial) << "draw " << i << " pixel " << k;
            ASSERT_EQ(out[4 * k + 2], float(k / w)) << "draw " << i << " pixel " << k;
        }
    }
    EXPECT_EQ(serials.size(), 2u);
}

}  // namespace

}  // namespace mtl_render_test
