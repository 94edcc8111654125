// SPDX-License-Identifier: Apache-2.0
// Row kernels against the per-pixel form: the same bits for copies and 3D-LUT
// passes on every half pattern and special value, every thread count and chunk
// size, both instantiations; grids clipped to the row-addressed textures.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include "MTLTestSupport.h"
#include "metal/MTLCPUFeatures.h"
#include "metal/MTLFaults.h"
#include "metal/MTLRowKernel.h"
#include "metal/MTLThreadPool.h"

namespace mtl_row_kernel_test {

using namespace mtl;

namespace {

void qxRowTestCopyPixels(texture2d<float, access::read> src, texture2d<float, access::write> dst, uint2 gid) {
    dst.write(src.read(gid), gid);
}
QX_REGISTER_FUNCTION(qxRowTestCopyPixels)

void qxRowTestCopyRows(pixels<access::read> src, pixels<access::write> dst, RowSpan span) {
    rows::forEachBlock(span, [&](uint x, uint n) { dst.store(src.load(x, span.y, n), x, span.y, n); });
}
QX_REGISTER_FUNCTION(qxRowTestCopyRows)

// The 3D-LUT pass of a grading stage: saturate, map onto the lattice's texel
// centres, trilinear lookup, alpha kept.
void qxRowTestLUTPixels(texture2d<float, access::read> src, texture2d<float, access::write> dst, texture3d<float> lut,
                        sampler s, uint2 gid) {
    const float4 p = src.read(gid);
    const float n = float(lut.get_width());
    const float3 coordinate = (saturate(p.rgb) * (n - 1.0f) + 0.5f) * (1.0f / n);
    dst.write(float4(lut.sample(s, coordinate).rgb, p.a), gid);
}
QX_REGISTER_FUNCTION(qxRowTestLUTPixels)

// Held: through the lookup for coordinates already held to [0, 1].
template <bool Held>
void lutRows(pixels<access::read>& src, pixels<access::write>& dst, texture3d<float>& lut, const RowSpan& span) {
    const rows::Lattice3D lattice(lut);
    const float n = float(lut.get_width());
    rows::forEachBlock(span, [&](uint x, uint count) {
        rows::Pixels8 p = src.load(x, span.y, count);
        rows::saturate(p.r);
        rows::saturate(p.g);
        rows::saturate(p.b);
        const rows::f32x8 u = (p.r * (n - 1.0f) + 0.5f) * (1.0f / n), v = (p.g * (n - 1.0f) + 0.5f) * (1.0f / n),
                          w = (p.b * (n - 1.0f) + 0.5f) * (1.0f / n);
        rows::Pixels8 q;
        if (Held) lattice.sampleHeld(u, v, w, q);
        else lattice.sample(u, v, w, q);
        q.a = p.a;
        dst.store(q, x, span.y, count);
    });
}
void qxRowTestLUTRows(pixels<access::read> src, pixels<access::write> dst, texture3d<float> lut, RowSpan span) {
    lutRows<false>(src, dst, lut, span);
}
QX_REGISTER_FUNCTION(qxRowTestLUTRows)
void qxRowTestLUTHeldRows(pixels<access::read> src, pixels<access::write> dst, texture3d<float> lut, RowSpan span) {
    lutRows<true>(src, dst, lut, span);
}
QX_REGISTER_FUNCTION(qxRowTestLUTHeldRows)

// Samples at raw normalised coordinates (NaN, infinities, far outside the
// lattice) in both forms.
void qxRowTestSamplePixels(texture2d<float, access::read> src, texture2d<float, access::write> dst, texture3d<float> lut,
                           sampler s, uint2 gid) {
    dst.write(lut.sample(s, src.read(gid).rgb), gid);
}
QX_REGISTER_FUNCTION(qxRowTestSamplePixels)

// Held: the colour held to [0, 1] first, then looked up through sampleHeld().
template <bool Held>
void sampleRows(pixels<access::read>& src, pixels<access::write>& dst, texture3d<float>& lut, const RowSpan& span) {
    const rows::Lattice3D lattice(lut);
    rows::forEachBlock(span, [&](uint x, uint n) {
        rows::Pixels8 p = src.load(x, span.y, n);
        rows::Pixels8 q;
        if (Held) {
            rows::saturate(p.r);
            rows::saturate(p.g);
            rows::saturate(p.b);
            lattice.sampleHeld(p.r, p.g, p.b, q);
        } else {
            lattice.sample(p.r, p.g, p.b, q);
        }
        dst.store(q, x, span.y, n);
    });
}
void qxRowTestSampleRows(pixels<access::read> src, pixels<access::write> dst, texture3d<float> lut, RowSpan span) {
    sampleRows<false>(src, dst, lut, span);
}
QX_REGISTER_FUNCTION(qxRowTestSampleRows)

// Coordinates held to [0, 1] (every edge cell and the lattice's ends) in both
// forms, the row form through the held lookup.
void qxRowTestSampleHeldPixels(texture2d<float, access::read> src, texture2d<float, access::write> dst,
                               texture3d<float> lut, sampler s, uint2 gid) {
    dst.write(lut.sample(s, saturate(src.read(gid).rgb)), gid);
}
QX_REGISTER_FUNCTION(qxRowTestSampleHeldPixels)

void qxRowTestSampleHeldRows(pixels<access::read> src, pixels<access::write> dst, texture3d<float> lut, RowSpan span) {
    sampleRows<true>(src, dst, lut, span);
}
QX_REGISTER_FUNCTION(qxRowTestSampleHeldRows)

// The LUT stages' lookup: the colour held to [0, 1], the lattice's ends at 0
// and 1 (sampleUnitBlocks), full blocks two at a time, the rest one by one;
// the lookup replaces r, g and b, and alpha stays the source's.
void qxRowTestUnitRows(pixels<access::read> src, pixels<access::write> dst, texture3d<float> lut, RowSpan span) {
    const rows::Lattice3D lattice(lut);
    auto held = [](const rows::Pixels8& p, rows::f32x8 (&c)[3]) {
        c[0] = p.r, c[1] = p.g, c[2] = p.b;
        for (rows::f32x8& x : c) rows::saturate(x);
    };
    uint from = span.x0;
    for (; span.x1 >= from && span.x1 - from >= 2 * rows::kBlock; from += 2 * rows::kBlock) {
        rows::Pixels8 pair[2] = {src.load(from, span.y, rows::kBlock), src.load(from + rows::kBlock, span.y, rows::kBlock)};
        rows::f32x8 colours[2][3];
        held(pair[0], colours[0]);
        held(pair[1], colours[1]);
        rows::Pixels8* const blocks[2] = {&pair[0], &pair[1]};
        lattice.sampleUnitBlocks(colours, blocks);
        dst.store(pair[0], from, span.y, rows::kBlock);
        dst.store(pair[1], from + rows::kBlock, span.y, rows::kBlock);
    }
    rows::forEachBlock(RowSpan{from, span.x1, span.y, span.z}, [&](uint x, uint n) {
        rows::Pixels8 p = src.load(x, span.y, n);
        rows::f32x8 colours[1][3];
        held(p, colours[0]);
        rows::Pixels8* const block[1] = {&p};
        lattice.sampleUnitBlocks(colours, block);
        dst.store(p, x, span.y, n);
    });
}
QX_REGISTER_FUNCTION(qxRowTestUnitRows)

// Each channel changed differently and red by the pixel's own column: a block
// that lost its pixel or channel order on the way in or out shows.
void qxRowTestPlacePixels(texture2d<float, access::read> src, texture2d<float, access::write> dst, uint2 gid) {
    const float4 p = src.read(gid);
    dst.write(float4(p.r + float(gid.x), p.g - float(gid.y), p.b * 0.5f, p.a * 2.0f), gid);
}
QX_REGISTER_FUNCTION(qxRowTestPlacePixels)

void qxRowTestPlaceRows(pixels<access::read> src, pixels<access::write> dst, RowSpan span) {
    rows::forEachBlock(span, [&](uint x, uint n) {
        rows::Pixels8 p = src.load(x, span.y, n);
        const rows::f32x8 lane = {0, 1, 2, 3, 4, 5, 6, 7};
        p.r = p.r + (lane + float(x));
        p.g = p.g - float(span.y);
        p.b = p.b * 0.5f;
        p.a = p.a * 2.0f;
        dst.store(p, x, span.y, n);
    });
}
QX_REGISTER_FUNCTION(qxRowTestPlaceRows)

// qxRowTestPlaceRows through forEachBlockGrouped in groups of two blocks: the
// grouped loop, then its tail block by block.
void qxRowTestPlaceGroupedRows(pixels<access::read> src, pixels<access::write> dst, RowSpan span) {
    struct Block {
        rows::Pixels8 p;
    };
    rows::forEachBlockGrouped<2, Block>(
        span, [&](uint x, uint n, Block& b) { b.p = src.load(x, span.y, n); },
        [&](uint x, uint n, Block& b) {
            const rows::f32x8 lane = {0, 1, 2, 3, 4, 5, 6, 7};
            b.p.r = b.p.r + (lane + float(x));
            b.p.g = b.p.g - float(span.y);
            b.p.b = b.p.b * 0.5f;
            b.p.a = b.p.a * 2.0f;
            dst.store(b.p, x, span.y, n);
        });
}
QX_REGISTER_FUNCTION(qxRowTestPlaceGroupedRows)

std::vector<unsigned char> bytesOf(const Texture& t) {
    const std::size_t row = t.width() * bytesPerPixel(t.pixelFormat());
    std::vector<unsigned char> out(row * t.height());
    t.getBytes(out.data(), row, Region::make2D(0, 0, t.width(), t.height()), 0);
    return out;
}

class MTLRowKernel : public testing::Test {
protected:
    void SetUp() override {
        device = CreateSystemDefaultDevice();
        queue = device->newCommandQueue();
        SamplerDescriptor d;
        d.minFilter = d.magFilter = SamplerMinMagFilter::Linear;
        linear = device->newSamplerState(d);
    }
    void TearDown() override {
        ThreadPool::shared().setThreadCount(ThreadPool::shared().capacity());
        ThreadPool::shared().setRowsPerChunk(16);
    }
    std::shared_ptr<CommandBuffer> run(const char* name, const std::vector<std::shared_ptr<Texture>>& textures, GridSize grid) {
        auto cb = queue->commandBuffer();
        auto enc = cb->computeCommandEncoder();
        enc->setComputePipelineState(qxtest::pipeline(name));
        for (std::size_t i = 0; i < textures.size(); ++i) enc->setTexture(textures[i], i);
        enc->setSamplerState(linear, 0);
        enc->dispatchThreads(grid, GridSize{16, 16, 1});
        enc->endEncoding();
        cb->commit();
        cb->waitUntilCompleted();
        return cb;
    }
    // Output bytes of `name` over the source's size into a fresh texture of `format`.
    std::vector<unsigned char> output(const char* name, const std::shared_ptr<Texture>& src, PixelFormat format,
                                      const std::shared_ptr<Texture>& lut = nullptr) {
        auto dst = qxtest::makeTexture(format, src->width(), src->height());
        std::vector<std::shared_ptr<Texture>> textures = {src, dst};
        if (lut) textures.push_back(lut);
        const auto cb = run(name, textures, GridSize{src->width(), src->height(), 1});
        EXPECT_EQ(cb->status(), CommandBufferStatus::Completed) << name;
        return bytesOf(*dst);
    }
    // Both instantiations of a row kernel called directly, whatever the processor.
    template <auto F> std::vector<unsigned char> instantiation(bool fast, const std::vector<std::shared_ptr<Texture>>& textures,
                                                              PixelFormat format) {
        auto dst = qxtest::makeTexture(format, textures[0]->width(), textures[0]->height());
        ArgumentTable table;
        table.textures[0] = textures[0]->view();
        table.textures[1] = dst->view();
        if (textures.size() > 1) table.textures[2] = textures[1]->view();
        table.threadsPerGrid = uint3(uint(dst->width()), uint(dst->height()), 1u);
        std::vector<RowRange> ranges;
        for (uint y = 0; y < dst->height(); ++y) ranges.push_back(RowRange{0, uint(dst->width()), y, 0});
        (fast ? mtl::abi::Adapter<F>::runRowsFast : mtl::abi::Adapter<F>::runRows)(table, ranges.data(), ranges.size());
        return bytesOf(*dst);
    }

    std::shared_ptr<Device> device;
    std::shared_ptr<CommandQueue> queue;
    std::shared_ptr<SamplerState> linear;
};

// Every half bit pattern once (NaNs, infinities, subnormals), lanes mixed.
std::shared_ptr<Texture> everyHalfPattern() {
    auto src = qxtest::makeTexture(PixelFormat::RGBA16Float, 131, 126);
    std::vector<std::uint16_t> halves(131 * 126 * 4);
    for (std::size_t i = 0; i < halves.size(); ++i) halves[i] = std::uint16_t(i * 40503u);
    src->replaceRegion(Region::make2D(0, 0, 131, 126), 0, halves.data(), 131 * 8);
    return src;
}

// Floats of every kind: specials, negatives, values past 1, a smooth ramp.
std::shared_ptr<Texture> mixedFloats(PixelFormat format, std::size_t w, std::size_t h) {
    auto src = qxtest::makeTexture(format, w, h);
    std::vector<float> data(w * h * 4);
    std::mt19937 random(7);
    std::uniform_real_distribution<float> around(-0.25f, 1.25f);
    const float special[] = {std::nanf(""), -INFINITY, INFINITY, -0.0f, 0.0f, 1.0f, 1e-42f, -3.0f, 65504.0f, 0.5f};
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = i % 7 == 3 ? special[(i / 7) % 10] : around(random);
    qxtest::upload(*src, data);
    return src;
}

std::shared_ptr<Texture> lattice(PixelFormat format, std::size_t n) {
    auto lut = qxtest::makeTexture(format, n, n, n);
    std::vector<float> data;
    const float last = float(n - 1);
    for (std::size_t b = 0; b < n; ++b)
        for (std::size_t g = 0; g < n; ++g)
            for (std::size_t r = 0; r < n; ++r)
                data.insert(data.end(), {std::pow(r / last, 0.8f), g / last * 0.9f + 0.05f * std::sin(float(r + b)),
                                         std::sqrt(b / last), 1.0f - r / last});
    qxtest::upload(*lut, data);
    return lut;
}

TEST_F(MTLRowKernel, CopyGivesThePerPixelBitsForEveryHalfPatternAndFloat) {
    const auto halves = everyHalfPattern();
    EXPECT_EQ(output("qxRowTestCopyRows", halves, PixelFormat::RGBA16Float),
              output("qxRowTestCopyPixels", halves, PixelFormat::RGBA16Float));
    const auto floats = mixedFloats(PixelFormat::RGBA32Float, 67, 9);
    for (PixelFormat to : {PixelFormat::RGBA16Float, PixelFormat::RGBA32Float})
        EXPECT_EQ(output("qxRowTestCopyRows", floats, to), output("qxRowTestCopyPixels", floats, to));
}

TEST_F(MTLRowKernel, BlocksKeepEveryPixelAndChannelInPlaceInBothInstantiations) {
    const auto ramp = mixedFloats(PixelFormat::RGBA32Float, 45, 3);
    for (PixelFormat format : {PixelFormat::RGBA16Float, PixelFormat::RGBA32Float}) {
        auto src = qxtest::makeTexture(format, 45, 3);
        std::vector<float> values(45 * 3 * 4);
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = float(i % 251) * 0.125f;
        qxtest::upload(*src, values);
        for (const auto& from : {src, ramp}) {
            const auto expected = output("qxRowTestPlacePixels", from, format);
            EXPECT_EQ(output("qxRowTestPlaceRows", from, format), expected) << int(format);
            EXPECT_EQ((instantiation<&qxRowTestPlaceRows>(false, {from}, format)), expected) << int(format);
            if (cpu::has(cpu::kRowKernelFeatures)) {
                EXPECT_EQ((instantiation<&qxRowTestPlaceRows>(true, {from}, format)), expected) << int(format);
            }
        }
    }
}

// Rows shorter than a block and a block and a bit: every tail length from one
// pixel to a full block, alone and after full blocks (a one-pixel tail that is
// dropped or written twice shows here), in every kernel form and instantiation.
TEST_F(MTLRowKernel, EveryTailLengthFromOnePixelToABlockIsKept) {
    const auto lut = lattice(PixelFormat::RGBA32Float, 5);
    std::vector<std::size_t> widths = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    for (std::size_t w = 16; w <= 25; ++w) widths.push_back(w);
    for (std::size_t w : widths) {
        SCOPED_TRACE(testing::Message() << "width " << w);
        for (PixelFormat format : {PixelFormat::RGBA16Float, PixelFormat::RGBA32Float}) {
            const auto src = mixedFloats(format, w, 3);
            const auto expected = output("qxRowTestPlacePixels", src, format);
            EXPECT_EQ(output("qxRowTestPlaceRows", src, format), expected) << int(format);
            EXPECT_EQ(output("qxRowTestPlaceGroupedRows", src, format), expected) << int(format);
            EXPECT_EQ(output("qxRowTestCopyRows", src, format), output("qxRowTestCopyPixels", src, format)) << int(format);
            EXPECT_EQ(output("qxRowTestLUTRows", src, format, lut), output("qxRowTestLUTPixels", src, format, lut))
                << int(format);
            EXPECT_EQ(output("qxRowTestSampleHeldRows", src, format, lut),
                      output("qxRowTestSampleHeldPixels", src, format, lut))
                << int(format);
            EXPECT_EQ((instantiation<&qxRowTestPlaceRows>(false, {src}, format)), expected) << int(format);
            if (cpu::has(cpu::kRowKernelFeatures)) {
                EXPECT_EQ((instantiation<&qxRowTestPlaceRows>(true, {src}, format)), expected) << int(format);
            }
        }
        // The LUT stages' lookup (pairs of blocks, then single blocks) on the first
        // w columns of a wide frame gives the wide frame's bits there.
        const auto wide = mixedFloats(PixelFormat::RGBA32Float, 45, 2);
        auto narrow = qxtest::makeTexture(PixelFormat::RGBA32Float, w, 2);
        const std::vector<float> all = qxtest::download(*wide);
        std::vector<float> part(w * 2 * 4);
        for (std::size_t y = 0; y < 2; ++y) std::memcpy(&part[y * w * 4], &all[y * 45 * 4], w * 16);
        qxtest::upload(*narrow, part);
        const std::vector<unsigned char> whole = output("qxRowTestUnitRows", wide, PixelFormat::RGBA32Float, lut);
        const std::vector<unsigned char> cut = output("qxRowTestUnitRows", narrow, PixelFormat::RGBA32Float, lut);
        for (std::size_t y = 0; y < 2; ++y)
            EXPECT_EQ(0, std::memcmp(&cut[y * w * 16], &whole[y * 45 * 16], w * 16)) << "row " << y;
    }
}

TEST_F(MTLRowKernel, LUTPassGivesThePerPixelBitsOnEveryThreadCountAndChunkSize) {
    const auto src = mixedFloats(PixelFormat::RGBA16Float, 203, 61);
    for (PixelFormat latticeFormat : {PixelFormat::RGBA32Float, PixelFormat::RGBA16Float}) {
        for (std::size_t n : {2u, 17u, 33u}) {
            const auto lut = lattice(latticeFormat, n);
            ThreadPool::shared().setThreadCount(1);
            const auto reference = output("qxRowTestLUTPixels", src, PixelFormat::RGBA16Float, lut);
            for (unsigned threads : {1u, 2u, 3u, 8u}) {
                for (std::size_t chunk : {1u, 5u, 16u, 200u}) {
                    ThreadPool::shared().setThreadCount(threads);
                    ThreadPool::shared().setRowsPerChunk(chunk);
                    for (const char* rows : {"qxRowTestLUTRows", "qxRowTestLUTHeldRows"})
                        EXPECT_EQ(output(rows, src, PixelFormat::RGBA16Float, lut), reference)
                            << rows << ", " << n << "^3 lattice, " << threads << " threads, " << chunk
                            << " rows per chunk";
                }
            }
        }
    }
}

TEST_F(MTLRowKernel, LatticeLookupMatchesTheSamplerAtAnyCoordinate) {
    // Raw coordinates: NaN, infinities, far outside, on texel centres and edges.
    const auto src = mixedFloats(PixelFormat::RGBA32Float, 45, 20);
    std::vector<float> extra(45 * 4);
    for (std::size_t i = 0; i < extra.size(); ++i) extra[i] = float(int(i % 11) - 2) / 8.0f;  // exact lattice steps
    src->replaceRegion(Region::make2D(0, 19, 45, 1), 0, extra.data(), 45 * 16);
    // And every lane of each full block inside the lattice (no neighbour clamped
    // along any axis, the usual case of a graded frame): a path of its own.
    auto inside = qxtest::makeTexture(PixelFormat::RGBA32Float, 45, 4);
    std::vector<float> values(45 * 4 * 4);
    std::mt19937 random(11);
    std::uniform_real_distribution<float> within(0.15f, 0.85f);
    for (float& v : values) v = within(random);
    // Rows 1 to 3: one lane of the second block sits on the top face of one axis
    // (red, green, blue) while every other lane lies inside: that block must not
    // blend the lane as if inside.
    for (int axis = 0; axis < 3; ++axis) values[((axis + 1) * 45 + 9 + axis) * 4 + axis] = 1.0f;
    qxtest::upload(*inside, values);
    for (const auto& from : {src, inside})
        for (PixelFormat latticeFormat : {PixelFormat::RGBA32Float, PixelFormat::RGBA16Float}) {
            const auto lut = lattice(latticeFormat, 5);
            EXPECT_EQ(output("qxRowTestSampleRows", from, PixelFormat::RGBA32Float, lut),
                      output("qxRowTestSamplePixels", from, PixelFormat::RGBA32Float, lut));
            // Held to [0, 1]: below the first texel centre, past the last, and on both ends.
            EXPECT_EQ(output("qxRowTestSampleHeldRows", from, PixelFormat::RGBA32Float, lut),
                      output("qxRowTestSampleHeldPixels", from, PixelFormat::RGBA32Float, lut));
        }
    // A lattice of another format takes the general path (texel by texel).
    auto bytes = qxtest::makeTexture(PixelFormat::RGBA8Unorm, 5, 4, 3);
    std::vector<unsigned char> texels(5 * 4 * 3 * 4);
    for (std::size_t i = 0; i < texels.size(); ++i) texels[i] = static_cast<unsigned char>(i * 37 + 11);
    bytes->replaceRegion(Region::make3D(0, 0, 0, 5, 4, 3), 0, texels.data(), 5 * 4, 5 * 4 * 4);
    EXPECT_EQ(output("qxRowTestSampleRows", src, PixelFormat::RGBA32Float, bytes),
              output("qxRowTestSamplePixels", src, PixelFormat::RGBA32Float, bytes));
}

// The LUT stages' lookup against trilinear interpolation in double at lattice
// position c (size - 1): NaN, infinities and out-of-range colours held to the
// ends, exact lattice steps, c = 1 on the last texel; lattices of both narrow
// formats, one a single texel wide, and one of another format (the general path).
// The lookup writes colour only: each pixel keeps its own alpha, bit for bit.
TEST_F(MTLRowKernel, UnitLatticeLookupIsTrilinearAtTheLatticePosition) {
    const auto src = mixedFloats(PixelFormat::RGBA32Float, 45, 20);
    std::vector<float> extra(45 * 4);
    for (std::size_t i = 0; i < extra.size(); ++i) extra[i] = float(int(i % 11) - 2) / 8.0f;
    src->replaceRegion(Region::make2D(0, 19, 45, 1), 0, extra.data(), 45 * 16);
    const std::vector<float> colours = qxtest::download(*src);

    auto bytes = qxtest::makeTexture(PixelFormat::RGBA8Unorm, 5, 4, 3);
    std::vector<unsigned char> texels(5 * 4 * 3 * 4);
    for (std::size_t i = 0; i < texels.size(); ++i) texels[i] = static_cast<unsigned char>(i * 37 + 11);
    bytes->replaceRegion(Region::make3D(0, 0, 0, 5, 4, 3), 0, texels.data(), 5 * 4, 5 * 4 * 4);
    std::vector<float> byteValues(texels.size());
    for (std::size_t i = 0; i < texels.size(); ++i) byteValues[i] = float(texels[i]) / 255.0f;
    auto flat = qxtest::makeTexture(PixelFormat::RGBA32Float, 1, 3, 4);
    std::vector<float> flatValues(3 * 4 * 4);
    for (std::size_t i = 0; i < flatValues.size(); ++i) flatValues[i] = float(i % 13) * 0.07f - 0.2f;
    qxtest::upload(*flat, flatValues);

    struct Case {
        const char* name;
        std::shared_ptr<Texture> lut;
        std::vector<float> values;  // RGBA, red fastest
    };
    std::vector<Case> cases = {{"float", lattice(PixelFormat::RGBA32Float, 5), {}},
                               {"half", lattice(PixelFormat::RGBA16Float, 5), {}},
                               {"one wide", flat, flatValues},
                               {"bytes", bytes, byteValues}};
    for (Case& c : cases)
        if (c.values.empty()) c.values = qxtest::download(*c.lut);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t size[3] = {c.lut->width(), c.lut->height(), c.lut->depth()};
        auto value = [&](const std::size_t (&at)[3], int ch) {
            return double(c.values[((at[2] * size[1] + at[1]) * size[0] + at[0]) * 4 + std::size_t(ch)]);
        };
        const std::vector<unsigned char> out = output("qxRowTestUnitRows", src, PixelFormat::RGBA32Float, c.lut);
        std::vector<float> got(out.size() / 4);
        std::memcpy(got.data(), out.data(), out.size());
        for (std::size_t p = 0; p < got.size() / 4; ++p) {
            std::size_t lower[3];
            double f[3];
            for (int a = 0; a < 3; ++a) {
                const float v = colours[p * 4 + std::size_t(a)];
                const double x = (v > 0.0f ? std::min(double(v), 1.0) : 0.0) * double(size[a] - 1);
                lower[a] = std::min(std::size_t(x), size[a] > 1 ? size[a] - 2 : 0);
                f[a] = x - double(lower[a]);
            }
            EXPECT_EQ(std::bit_cast<std::uint32_t>(got[p * 4 + 3]), std::bit_cast<std::uint32_t>(colours[p * 4 + 3]))
                << "alpha of pixel " << p;
            for (int ch = 0; ch < 3; ++ch) {
                double sum = 0.0;
                for (int corner = 0; corner < 8; ++corner) {
                    std::size_t at[3];
                    double w = 1.0;
                    for (int a = 0; a < 3; ++a) {
                        const bool up = (corner >> a & 1) != 0;
                        at[a] = std::min(lower[a] + (up ? 1 : 0), size[a] - 1);
                        w *= up ? f[a] : 1.0 - f[a];
                    }
                    sum += w * value(at, ch);
                }
                EXPECT_NEAR(got[p * 4 + std::size_t(ch)], sum, 2e-6) << "pixel " << p << " channel " << ch;
            }
        }
        if (cpu::has(cpu::kRowKernelFeatures)) {
            EXPECT_EQ((instantiation<&qxRowTestUnitRows>(false, {src, c.lut}, PixelFormat::RGBA32Float)),
                      (instantiation<&qxRowTestUnitRows>(true, {src, c.lut}, PixelFormat::RGBA32Float)));
        }
    }
}

// The hold to [0, 1] in its AVX form (max, then min) against the selects, bit
// for bit, where the two could part: NaN of either sign (a NaN let through
// would become a wild lattice offset), zeros of either sign, infinities,
// subnormals and the neighbours of 0 and 1.
TEST_F(MTLRowKernel, HoldToTheUnitIntervalIsTheSameInBothForms) {
    if (!cpu::has(cpu::kRowKernelFeatures)) GTEST_SKIP() << "processor without AVX2, FMA and F16C";
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const float values[16] = {nan,  -nan, -0.0f, 0.0f,  inf,   -inf,  1e-45f, -1e-45f, std::nextafter(1.0f, 0.0f),
                              std::nextafter(1.0f, 2.0f), 1.0f, -1.0f, 0.5f, 3e38f, -3e38f, std::nextafter(0.0f, 1.0f)};
    for (int block = 0; block < 2; ++block) {
        rows::f32x8 portable, fast;
        std::memcpy(&portable, values + 8 * block, sizeof portable);
        fast = portable;
        rows::saturate(portable);
        rows::saturateAVX(fast);
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(std::bit_cast<std::uint32_t>(fast[i]), std::bit_cast<std::uint32_t>(portable[i]))
                << "input " << values[8 * block + i];
    }
}

TEST_F(MTLRowKernel, PortableAndFastInstantiationsGiveTheSameBits) {
    if (!cpu::has(cpu::kRowKernelFeatures)) GTEST_SKIP() << "processor without AVX2, FMA and F16C";
    const auto halves = everyHalfPattern();
    EXPECT_EQ((instantiation<&qxRowTestCopyRows>(false, {halves}, PixelFormat::RGBA16Float)),
              (instantiation<&qxRowTestCopyRows>(true, {halves}, PixelFormat::RGBA16Float)));
    const auto src = mixedFloats(PixelFormat::RGBA16Float, 37, 11);
    for (PixelFormat latticeFormat : {PixelFormat::RGBA16Float, PixelFormat::RGBA32Float}) {
        const auto lut = lattice(latticeFormat, 9);
        for (PixelFormat to : {PixelFormat::RGBA16Float, PixelFormat::RGBA32Float}) {
            EXPECT_EQ((instantiation<&qxRowTestLUTRows>(false, {src, lut}, to)),
                      (instantiation<&qxRowTestLUTRows>(true, {src, lut}, to)));
            EXPECT_EQ((instantiation<&qxRowTestLUTHeldRows>(false, {src, lut}, to)),
                      (instantiation<&qxRowTestLUTHeldRows>(true, {src, lut}, to)));
        }
    }
}

TEST_F(MTLRowKernel, GridIsClippedToTheRowTexturesAndBadFormatsAreRefused) {
    // A grid wider and taller than the destination: pixels outside are not
    // written and nothing past the texture is touched.
    const auto src = mixedFloats(PixelFormat::RGBA32Float, 40, 12);
    auto dst = qxtest::makeTexture(PixelFormat::RGBA32Float, 29, 7);
    ASSERT_EQ(run("qxRowTestCopyRows", {src, dst}, GridSize{64, 20, 1})->status(), CommandBufferStatus::Completed);
    std::vector<float> expected(29 * 7 * 4), got = qxtest::download(*dst);
    const std::vector<float> all = qxtest::download(*src);
    for (std::size_t y = 0; y < 7; ++y) std::memcpy(&expected[y * 29 * 4], &all[y * 40 * 4], 29 * 16);
    EXPECT_EQ(0, std::memcmp(expected.data(), got.data(), got.size() * 4));

    auto r8 = qxtest::makeTexture(PixelFormat::R8Unorm, 40, 12);
    const auto cb = run("qxRowTestCopyRows", {src, r8}, GridSize{40, 12, 1});
    EXPECT_EQ(cb->status(), CommandBufferStatus::Error);
    ASSERT_NE(cb->error(), nullptr);
    EXPECT_NE(cb->error()->localizedDescription.find("RGBA16Float"), std::string::npos);
}

}  // namespace

}  // namespace mtl_row_kernel_test
