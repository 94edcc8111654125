// SPDX-License-Identifier: Apache-2.0
// Colour profiles on the software GPU: parity with the CPU conversion on a frame with
// negatives, NaN and infinities; the identity copy; refusals, budgets and
// cancellation, with the output left untouched by every refusal.
#include "colormanagement/QXColorProfileGPU.h"

#include "metal/MTLDevice.h"
#include "metal/MTLRuntimeCompiler.h"
#include "metal/MTLTexture.h"
#include "QXTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

using qxtest::kNaN;
using qxtest::kInf;
// Renders small float textures through QXColorProfileGPU and compares the pixels read back with
// QXColorProfile::convertPixels on the same input, which serves as the reference. The fixture
// supplies the device and moves pixels in and out of textures; a shared 64-pixel frame supplies
// the ordinary and the odd values. The refusal test goes the other way: it fills the output with a
// marker, makes calls that must fail and checks that the marker survives. The budget here is 2^31
// bytes, large enough for the renders that should succeed.
constexpr std::uint64_t kBudget = std::uint64_t{1} << 31;

class ProfileGPUTest : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite, so the shared compiler has its cache
    // directory before a test creates a renderer.
    static void SetUpTestSuite() {
        mtl::RuntimeCompiler::shared().setCacheDirectory(QX_TEST_PROGRAM_CACHE);
    }

    std::shared_ptr<mtl::Device> device = mtl::CreateSystemDefaultDevice();

    // Pixels are uploaded with rows of w x 16 bytes, four floats a pixel, so they may be given
    // only with the RGBA32Float format and must number w x h. Without them the contents are not
    // set.
    std::shared_ptr<mtl::Texture> texture(std::size_t w, std::size_t h, const std::vector<QXCompositeRGBA>* pixels = nullptr,
                                          unsigned long usage = mtl::TextureUsageShaderRead | mtl::TextureUsageShaderWrite,
                                          mtl::PixelFormat format = mtl::PixelFormat::RGBA32Float) {
        mtl::TextureDescriptor d = mtl::TextureDescriptor::texture2D(format, w, h);
        d.usage = usage;
        auto t = device->newTexture(d);
        if (t && pixels) t->replaceRegion(mtl::Region::make2D(0, 0, w, h), 0, pixels->data(), w * 16);
        return t;
    }

    static std::vector<QXCompositeRGBA> read(const std::shared_ptr<mtl::Texture>& t) {
        std::vector<QXCompositeRGBA> out(t->width() * t->height());
        t->getBytes(out.data(), t->width() * 16, mtl::Region::make2D(0, 0, t->width(), t->height()), 0);
        return out;
    }
};

std::vector<QXCompositeRGBA> frame() {
    std::vector<QXCompositeRGBA> px;
    for (int i = 0; i < 56; ++i) {
        // A ramp from -0.3 at i = 0 to 1.2 at i = 55. Green runs the opposite way, from 1.3 to
        // -0.2, so both ends hold a negative channel and one above 1.
        const float v = -0.3f + 1.5f * static_cast<float>(i) / 55.0f;
        px.push_back({v, 1.0f - v, 0.5f * v, i % 2 ? 0.5f : 1.0f});
    }
    px.push_back({kNaN, 0.5f, 0.5f, 1.0f});
    px.push_back({kInf, -kInf, 0.5f, 0.5f});
    px.push_back({0.5f, 0.5f, 0.5f, kNaN});
    px.push_back({0.5f, 0.25f, 0.1f, 0.0f});
    px.push_back({1.0f, 1.0f, 1.0f, 1.0f});
    px.push_back({0.75f, 0.75f, 0.75f, 1.0f});
    px.push_back({-0.5f, 0.0f, 4.0f, 1.0f});
    px.push_back({0.0f, 0.0f, 0.0f, 1e-6f});
    return px;  // 8 x 8
}

std::shared_ptr<QXColorProfile> displayProfile(std::uint32_t output, const char* target) {
    qx::Error error;
    auto p = QXColorProfile::initWithDisplayOutput(output, cg::CGColorSpaceCreateWithName(target), &error);
    // A failure here does not stop the test; the null profile is returned, initWithDevice refuses
    // it, and the caller's ASSERT ends the test.
    EXPECT_NE(p, nullptr) << error.localizedDescription;
    return p;
}

TEST_F(ProfileGPUTest, MatchesTheCPUConversion) {
    const std::vector<QXCompositeRGBA> px = frame();
    const std::shared_ptr<QXColorProfile> profiles[] = {
        displayProfile(1, cg::kCGColorSpaceExtendedLinearSRGB),
        displayProfile(3, cg::kCGColorSpaceExtendedLinearSRGB),
        displayProfile(6, cg::kCGColorSpaceExtendedLinearSRGB),
        displayProfile(7, cg::kCGColorSpaceExtendedLinearSRGB),
        displayProfile(7, cg::kCGColorSpaceITUR_2100_HLG),
        displayProfile(9, cg::kCGColorSpaceDisplayP3),
    };
    for (const auto& profile : profiles) {
        qx::Error error;
        auto gpu = QXColorProfileGPU::initWithDevice(device, profile, &error);
        ASSERT_NE(gpu, nullptr) << error.localizedDescription.substr(0, 3000);
        // 0 means straight colours, 1 colours already multiplied by alpha. With 1, a channel of
        // 0.25 at alpha 0.5 is converted as 0.5 and the result multiplied by 0.5 again.
        for (std::int32_t alpha : {0, 1}) {
            auto in = texture(8, 8, &px), out = texture(8, 8);
            ASSERT_TRUE(gpu->renderInput(in, out, alpha, kBudget, nullptr, &error)) << error.localizedDescription;
            auto cpu = profile->convertPixels(px, alpha, kBudget, nullptr, &error);
            ASSERT_TRUE(cpu);
            const auto result = read(out);
            for (std::size_t i = 0; i < px.size(); ++i) {
                const float g[4] = {result[i].r, result[i].g, result[i].b, result[i].a};
                const float c[4] = {(*cpu)[i].r, (*cpu)[i].g, (*cpu)[i].b, (*cpu)[i].a};
                for (int k = 0; k < 4; ++k) {
                    ASSERT_TRUE(std::isfinite(g[k])) << profile->key() << " pixel " << i;
                    // The tolerance is absolute up to 1 and relative above it: a CPU value of 0.2
                    // allows 1e-4, a value of 5 allows 5e-4.
                    ASSERT_NEAR(g[k], c[k], 1e-4 * std::max(1.0f, std::fabs(c[k]))) << profile->key() << " pixel " << i;
                }
            }
        }
    }
}

// Without the HLG decode the three steps run row by row, eight pixels at a time,
// through planes of a few hundred pixels: rows longer than one run and not a
// multiple of eight give the CPU conversion's bits, pixel for pixel, with every
// kind of alpha and non-finite channel in every lane position.
TEST_F(ProfileGPUTest, RowsGiveTheCPUConversionBitForBit) {
    const std::vector<QXCompositeRGBA> kinds = frame();
    // 269 is 33 x 8 + 5, so each row ends in a group of five pixels.
    const std::size_t w = 269, h = 3;
    std::vector<QXCompositeRGBA> px;
    for (std::size_t i = 0; i < w * h; ++i) {
        // 5 and 11 share no factor with the 64 kinds, so each index visits all of them in 64
        // pixels. Green comes from a different entry than the rest: the indices differ by 6i + 3,
        // which is odd and so never a multiple of 64. Pixel 1, for example, takes entry 5 with the
        // green of entry 14.
        QXCompositeRGBA p = kinds[(i * 5) % kinds.size()];
        p.g = kinds[(i * 11 + 3) % kinds.size()].g;
        px.push_back(p);
    }
    const std::shared_ptr<QXColorProfile> profiles[] = {
        displayProfile(1, cg::kCGColorSpaceExtendedLinearSRGB),
        displayProfile(9, cg::kCGColorSpaceDisplayP3),
        displayProfile(6, cg::kCGColorSpaceExtendedLinearSRGB),
    };
    for (const auto& profile : profiles) {
        qx::Error error;
        auto gpu = QXColorProfileGPU::initWithDevice(device, profile, &error);
        ASSERT_NE(gpu, nullptr) << error.localizedDescription.substr(0, 3000);
        for (std::int32_t alpha : {0, 1}) {
            auto in = texture(w, h, &px), out = texture(w, h);
            ASSERT_TRUE(gpu->renderInput(in, out, alpha, kBudget, nullptr, &error)) << error.localizedDescription;
            auto cpu = profile->convertPixels(px, alpha, kBudget, nullptr, &error);
            ASSERT_TRUE(cpu);
            const auto result = read(out);
            // Comparing bytes is stricter than comparing floats: 0.0 and -0.0 count as different.
            for (std::size_t i = 0; i < px.size(); ++i)
                ASSERT_EQ(std::memcmp(&result[i], &(*cpu)[i], 16), 0) << profile->key() << " alpha " << alpha << " pixel " << i;
        }
    }
}

TEST_F(ProfileGPUTest, IdentityCopiesExactly) {
    const std::vector<QXCompositeRGBA> px = frame();
    qx::Error error;
    auto same = QXColorProfile::initWithSource(cg::CGColorSpaceCreateWithName(cg::kCGColorSpaceSRGB),
                                               cg::CGColorSpaceCreateWithName(cg::kCGColorSpaceSRGB), &error);
    auto gpu = QXColorProfileGPU::initWithDevice(device, same, &error);
    ASSERT_NE(gpu, nullptr);
    auto in = texture(8, 8, &px), out = texture(8, 8);
    // Alpha mode 1 is the harder choice for a copy: a real conversion would clear the colour of
    // the pixel with alpha 0 and replace the NaN values, while an identity must keep both.
    ASSERT_TRUE(gpu->renderInput(in, out, 1, kBudget, nullptr, &error));
    EXPECT_EQ(std::memcmp(read(out).data(), px.data(), px.size() * 16), 0);
}

TEST_F(ProfileGPUTest, RefusalsLeaveTheOutputAlone) {
    qx::Error error;
    EXPECT_EQ(QXColorProfileGPU::initWithDevice(nullptr, displayProfile(1, cg::kCGColorSpaceSRGB), &error), nullptr);
    EXPECT_EQ(error.localizedDescription, "颜色配置或显卡缺失");
    EXPECT_EQ(QXColorProfileGPU::initWithDevice(device, nullptr, &error), nullptr);

    auto gpu = QXColorProfileGPU::initWithDevice(device, displayProfile(2, cg::kCGColorSpaceExtendedLinearSRGB), &error);
    ASSERT_NE(gpu, nullptr);
    const std::vector<QXCompositeRGBA> px = frame();
    // 9 occurs nowhere in the input frame, so a stray write of copied pixels would show.
    const std::vector<QXCompositeRGBA> marker(64, QXCompositeRGBA{9, 9, 9, 9});
    auto in = texture(8, 8, &px);
    auto failureOf = [&](const std::shared_ptr<mtl::Texture>& input, const std::shared_ptr<mtl::Texture>& output,
                         std::int32_t alpha = 0, std::uint64_t budget = kBudget, const std::atomic<bool>* cancel = nullptr) {
        qx::Error e;
        if (gpu->renderInput(input, output, alpha, budget, cancel, &e)) return std::string("ok");
        EXPECT_EQ(e.domain, "com.quilo.huedeck.profile");
        return e.localizedDescription;
    };
    const std::string dependent = "颜色转换需要同设备、同尺寸且独立的 RGBA32Float 纹理";
    auto out = texture(8, 8, &marker);
    std::atomic<bool> cancelled{true};
    EXPECT_EQ(failureOf(in, out, 2), "颜色配置透明度表示无效");
    EXPECT_EQ(failureOf(in, out, 0, kBudget, &cancelled), "颜色配置转换已取消");
    EXPECT_EQ(failureOf(in, in), dependent);
    EXPECT_EQ(failureOf(in, texture(8, 4)), dependent);
    EXPECT_EQ(failureOf(in, nullptr), dependent);
    EXPECT_EQ(failureOf(in, texture(8, 8, nullptr, mtl::TextureUsageShaderWrite, mtl::PixelFormat::RGBA16Float)), dependent);
    // A different registry ID makes this a second device, so its texture differs from a valid
    // output only in its owner.
    auto other = mtl::Device::make("Second GPU", device->registryID() + 1);
    mtl::TextureDescriptor d = mtl::TextureDescriptor::texture2D(mtl::PixelFormat::RGBA32Float, 8, 8);
    d.usage = mtl::TextureUsageShaderRead | mtl::TextureUsageShaderWrite;
    EXPECT_EQ(failureOf(in, other->newTexture(d)), dependent);
    EXPECT_EQ(failureOf(in, texture(8, 8, nullptr, mtl::TextureUsageShaderRead)), "颜色转换纹理缺少读写用途");
    // One byte less than the input texture alone takes up.
    EXPECT_EQ(failureOf(in, out, 0, in->allocatedSize() - 1), "颜色转换纹理超过预算");
    // A budget that holds the two given textures: 64 x 64 pixels need 96 bytes each
    // for the estimate; 8 x 8 pixels pass the estimate, but the four real textures
    // (rounded up to whole pages) plus 32 bytes a pixel do not fit.
    auto bigIn = texture(64, 64), bigOut = texture(64, 64);
    // The estimate is 64 x 64 x 96 = 393,216 bytes, while the pixels of both textures come to 2 x
    // 65,536 = 131,072.
    EXPECT_EQ(failureOf(bigIn, bigOut, 0, bigIn->allocatedSize() + bigOut->allocatedSize()),
              "颜色配置转换的估算工作集超过预算");
    const std::uint64_t both = in->allocatedSize() + out->allocatedSize();
    // Guards the next case: the budget must cover the estimate of 6,144 bytes, or the earlier
    // message would appear. The pixels alone are only 2 x 1,024 bytes, so this relies on the
    // rounding to pages.
    ASSERT_GE(both, 64u * 96u);
    EXPECT_EQ(failureOf(in, out, 0, both), "颜色转换实际纹理及估算系统工作区超过预算");
    EXPECT_EQ(std::memcmp(read(out).data(), marker.data(), marker.size() * 16), 0);
    // Has to stay last, because a successful render overwrites the marker. It also shows that
    // these two textures were acceptable all along.
    EXPECT_EQ(failureOf(in, out), "ok");
}

}  // namespace
