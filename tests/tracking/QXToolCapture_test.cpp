// SPDX-License-Identifier: Apache-2.0
// The capture of host tiles as grey frames on the software GPU: the row order for
// tiles whose rows run down and up (a wrong order hands the tracker a mirrored
// picture), grey levels against a double-precision model of the gamma encoding and
// the luma weights, the sizes (never enlarged, capped at 3840 x 2160) and the
// preview's, downscaling through the widened Lanczos, the refusals with their
// reasons, and the working objects kept between captures and released after.
#include "tracking/QXToolCapture.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "fxplug/FxImageTile.h"
#include "metal/MTLDevice.h"
#include "metal/MTLHalf.h"
#include "metal/MTLTexture.h"
#include "tracking/QXToolCaptureRows.h"

namespace {

// A whole-image tile over one texture, with the row origin and pixel aspect a
// test picks.
class TestTile final : public fx::ImageTile {
public:
    TestTile(std::shared_ptr<mtl::Texture> t, fx::ImageOrigin o) : texture(std::move(t)), origin(o) {
        bounds = fx::Rect{0, 0, std::int32_t(texture->width()), std::int32_t(texture->height())};
        tileBounds = bounds;
    }
    fx::Rect imagePixelBounds() const override { return bounds; }
    fx::Rect tilePixelBounds() const override { return tileBounds; }
    fx::ImageOrigin imageOrigin() const override { return origin; }
    double pixelAspect() const override { return aspect; }
    fx::ColorSpaceRef colorSpace() const override { return nullptr; }
    fx::SurfaceRef ioSurface() const override { return nullptr; }
    fx::TextureRef metalTextureForDevice(const mtl::Device& device) const override {
        return device.registryID() == texture->device()->registryID() ? texture : nullptr;
    }
    std::uint64_t deviceRegistryID() const override { return texture->device()->registryID(); }

    std::shared_ptr<mtl::Texture> texture;
    fx::ImageOrigin origin;
    fx::Rect bounds, tileBounds;
    double aspect = 1.0;
};

std::shared_ptr<mtl::Device> device() { return mtl::CopyAllDevices().front(); }

qx::QXToolCapture makeCapture() {
    return qx::QXToolCapture([] { return std::string(QX_BUNDLE_DIR) + "/Resources/default.metallib"; });
}

// An RGBA32Float texture whose texel (x, y) is `rgba(x, y)`.
template <class F> std::shared_ptr<mtl::Texture> floatTexture(std::size_t w, std::size_t h, F rgba) {
    auto t = device()->newTexture(mtl::TextureDescriptor::texture2D(mtl::PixelFormat::RGBA32Float, w, h));
    std::vector<float> texels(w * h * 4);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
            const std::array<float, 4> v = rgba(x, y);
            std::copy(v.begin(), v.end(), texels.begin() + std::ptrdiff_t((y * w + x) * 4));
        }
    t->replaceRegion(mtl::Region::make2D(0, 0, w, h), 0, texels.data(), w * 16);
    return t;
}

// The grey byte of a linear colour in double precision: each component held to
// 0..1, encoded v^(1/2.2), quantised to 8 bits, then BT.709's weights in 1/256ths.
int referenceGrey(double r, double g, double b) {
    const auto level = [](double v) { return int(std::lround(std::pow(std::clamp(v, 0.0, 1.0), 1.0 / 2.2) * 255.0)); };
    return (54 * level(r) + 183 * level(g) + 19 * level(b) + 128) >> 8;
}

// Row order: texture row 0 bright, the rest a ramp. With rows running down
// (origin top-left) grey row 0 is the bright one; with rows running up (origin
// bottom-left) the bright texture row is the picture's bottom, grey row H - 1.
// The preview follows the same order.
TEST(QXToolCapture, GreyRowsRunFromThePictureTop) {
    const std::size_t w = 40, h = 24;
    const auto texture = floatTexture(w, h, [](std::size_t, std::size_t y) {
        const float v = y == 0 ? 1.0f : 0.05f * float(y) / 23.0f;
        return std::array<float, 4>{v, v, v, 1};
    });
    qx::QXToolCapture capture = makeCapture();
    for (const fx::ImageOrigin origin : {fx::kImageOriginTopLeft, fx::kImageOriginBottomLeft}) {
        SCOPED_TRACE(origin);
        TestTile tile(texture, origin);
        ns::Value preview;
        qx::Error error;
        const qx::GrayFrame frame = capture.grayFrame(tile, &preview, &error);
        ASSERT_TRUE(frame.valid()) << error.localizedDescription;
        ASSERT_EQ(frame.width, 40);
        ASSERT_EQ(frame.height, 24);
        const std::size_t brightRow = origin == fx::kImageOriginTopLeft ? 0 : h - 1;
        for (std::size_t y = 0; y < h; ++y) {
            const std::size_t textureRow = origin == fx::kImageOriginTopLeft ? y : h - 1 - y;
            const double v = textureRow == 0 ? 1.0 : 0.05 * double(textureRow) / 23.0;
            for (std::size_t x = 0; x < w; ++x) {
                ASSERT_EQ(frame.bytes[y * w + x], referenceGrey(v, v, v)) << x << ", " << y;
            }
        }
        EXPECT_EQ(frame.bytes[brightRow * w], 255);
        ASSERT_TRUE(preview.isDictionary());
        EXPECT_EQ(preview["width"].integerValue(), 40);
        EXPECT_EQ(preview["height"].integerValue(), 24);
        const ns::Bytes& rgba = preview["rgba"].bytes();
        ASSERT_EQ(rgba.size(), w * h * 4);
        EXPECT_EQ(rgba[brightRow * w * 4], 255);
        EXPECT_EQ(rgba[(h - 1 - brightRow) * w * 4], frame.bytes[(h - 1 - brightRow) * w]);
        for (std::size_t i = 3; i < rgba.size(); i += 4) ASSERT_EQ(rgba[i], 255);
    }
    // The one statement of the order, as the kernels use it.
    EXPECT_EQ(qx::QXToolCaptureSourceRow(0, 24, 0), 0u);
    EXPECT_EQ(qx::QXToolCaptureSourceRow(0, 24, 1), 23u);
}

// Grey levels of coloured, out-of-range and non-finite inputs, in both source
// formats, against the double-precision model; the 8-bit and float forms agree.
TEST(QXToolCapture, GreyLevelsMatchTheDoubleModel) {
    const std::size_t w = 64, h = 16;
    const auto colour = [](std::size_t x, std::size_t y) {
        const float r = float(x) / 63.0f, g = float(y) / 15.0f, b = float((x * 7 + y * 3) % 11) / 10.0f;
        if (x == 0 && y == 1) return std::array<float, 4>{NAN, 2.0f, -1.0f, 1};
        if (x == 1 && y == 1) return std::array<float, 4>{INFINITY, 0.5f, 0.25f, 1};
        return std::array<float, 4>{r, g, b, 1};
    };
    qx::QXToolCapture capture = makeCapture();
    const auto texture32 = floatTexture(w, h, colour);
    // The same picture in half floats: the model reads the halves.
    auto texture16 = device()->newTexture(mtl::TextureDescriptor::texture2D(mtl::PixelFormat::RGBA16Float, w, h));
    std::vector<std::uint16_t> halves(w * h * 4);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c) halves[(y * w + x) * 4 + std::size_t(c)] = mtl::halfFromFloat(colour(x, y)[std::size_t(c)]);
    texture16->replaceRegion(mtl::Region::make2D(0, 0, w, h), 0, halves.data(), w * 8);
    for (const auto& texture : {texture32, texture16}) {
        TestTile tile(texture, fx::kImageOriginTopLeft);
        qx::Error error;
        const qx::GrayFrame bytes = capture.grayFrame(tile, nullptr, &error);
        const qx::GrayFrame floats = capture.floatGrayFrame(tile, &error);
        ASSERT_TRUE(bytes.valid() && floats.valid()) << error.localizedDescription;
        ASSERT_TRUE(floats.bytes.empty());
        int worst = 0;
        for (std::size_t y = 0; y < h; ++y)
            for (std::size_t x = 0; x < w; ++x) {
                std::array<double, 3> v;
                for (int c = 0; c < 3; ++c) {
                    const double value = texture == texture16 ? double(mtl::floatFromHalf(halves[(y * w + x) * 4 + std::size_t(c)]))
                                                              : double(colour(x, y)[std::size_t(c)]);
                    v[std::size_t(c)] = std::isnan(value) ? 0.0 : value;
                }
                const int got = bytes.bytes[y * w + x];
                worst = std::max(worst, std::abs(got - referenceGrey(v[0], v[1], v[2])));
                ASSERT_EQ(floats.pixels[y * w + x], float(got) / 255.0f);
            }
        // The encoded colour is kept in half floats before it is quantised: at
        // most one level from the model, where the half lands across a rounding edge.
        EXPECT_LE(worst, 1);
    }
}

// Sizes: never enlarged, capped at 3840 x 2160 keeping the aspect; the preview at
// most 640 x 360.
TEST(QXToolCapture, SizesOfFramesAndPreviews) {
    const struct {
        std::int64_t w, h;
        std::int32_t gw, gh;
    } frames[] = {{4096, 2160, 3840, 2025}, {1920, 1080, 1920, 1080}, {7680, 4320, 3840, 2160}, {15, 100, 15, 100},
                  {321, 193, 321, 193}, {0, 100, 0, 0}};
    for (const auto& f : frames) {
        const qx::QXToolCaptureSize s = qx::QXToolCaptureScaledSize(f.w, f.h);
        EXPECT_EQ(s.width, f.gw) << f.w << " x " << f.h;
        EXPECT_EQ(s.height, f.gh) << f.w << " x " << f.h;
    }
    const struct {
        std::int32_t w, h, pw, ph;
    } previews[] = {{1920, 1080, 640, 360}, {1080, 1920, 202, 360}, {320, 192, 320, 192}, {3840, 16, 640, 2}};
    for (const auto& p : previews) {
        const qx::QXToolCaptureSize s = qx::QXToolPreviewSize(p.w, p.h);
        EXPECT_EQ(s.width, p.pw) << p.w << " x " << p.h;
        EXPECT_EQ(s.height, p.ph) << p.w << " x " << p.h;
    }
}

// A source wider than 3840 is scaled through the widened Lanczos: a smooth ramp
// keeps its levels, and at half the size columns alternating dark and bright come
// out as the mean of their encoded levels, not as aliased stripes. The preview
// carries the pixel aspect.
TEST(QXToolCapture, WideSourcesAreFilteredWhenScaledDown) {
    const std::size_t w = 4000, h = 40;
    qx::QXToolCapture capture = makeCapture();
    const auto ramp = floatTexture(w, h, [](std::size_t x, std::size_t) {
        const float v = float(x) / 3999.0f;
        return std::array<float, 4>{v, v, v, 1};
    });
    TestTile rampTile(ramp, fx::kImageOriginTopLeft);
    rampTile.aspect = 2.0;
    ns::Value preview;
    const qx::GrayFrame frame = capture.grayFrame(rampTile, &preview, nullptr);
    ASSERT_EQ(frame.width, 3840);
    ASSERT_EQ(frame.height, 38);
    for (std::size_t x = 8; x < 3832; x += 37) {
        const double centre = (double(x) + 0.5) * 4000.0 / 3840.0 - 0.5;
        EXPECT_NEAR(frame.bytes[x], referenceGrey(centre / 3999.0, centre / 3999.0, centre / 3999.0), 1) << x;
    }
    EXPECT_NEAR(preview["aspect"].doubleValue(), 3840.0 / 38.0 * 2.0, 1e-9);

    // Twice the widest frame: the alternating columns sit at the new grid's
    // frequency limit and the widened kernel removes them.
    const auto stripes = floatTexture(7680, 80, [](std::size_t x, std::size_t) {
        const float v = x % 2 ? 0.6f : 0.1f;
        return std::array<float, 4>{v, v, v, 1};
    });
    TestTile stripeTile(stripes, fx::kImageOriginTopLeft);
    const qx::GrayFrame striped = capture.grayFrame(stripeTile, nullptr, nullptr);
    ASSERT_TRUE(striped.valid());
    ASSERT_EQ(striped.width, 3840);
    const int dark = referenceGrey(0.1, 0.1, 0.1), bright = referenceGrey(0.6, 0.6, 0.6);
    for (std::size_t x = 8; x < 3832; ++x) {
        ASSERT_NEAR(striped.bytes[20 * 3840 + x], (dark + bright) / 2.0, 2.0) << x;
    }
}

// Refusals: each an empty frame, the tracking domain's capture code and a reason
// that names what was refused; nothing is made on the GPU for a partial tile.
TEST(QXToolCapture, RefusalsNameTheirReason) {
    qx::QXToolCapture capture = makeCapture();
    const auto good = floatTexture(32, 32, [](std::size_t, std::size_t) { return std::array<float, 4>{0.5f, 0.5f, 0.5f, 1}; });

    TestTile partial(good, fx::kImageOriginTopLeft);
    partial.tileBounds = fx::Rect{0, 0, 16, 32};
    qx::Error error;
    EXPECT_TRUE(capture.grayFrame(partial, nullptr, &error).empty());
    EXPECT_TRUE(error.is(qx::QXTrackingErrorDomain, qx::QXToolCaptureErrorCode));
    EXPECT_NE(error.localizedDescription.find("一部分"), std::string::npos);
    EXPECT_TRUE(capture.devicesDescription().dictionary().empty());

    const auto narrow = floatTexture(15, 64, [](std::size_t, std::size_t) { return std::array<float, 4>{0, 0, 0, 1}; });
    TestTile narrowTile(narrow, fx::kImageOriginTopLeft);
    error = qx::Error();
    EXPECT_TRUE(capture.grayFrame(narrowTile, nullptr, &error).empty());
    EXPECT_NE(error.localizedDescription.find("15 x 64"), std::string::npos) << error.localizedDescription;

    for (const mtl::PixelFormat format : {mtl::PixelFormat::RGBA8Unorm, mtl::PixelFormat::R32Float}) {
        auto texture = device()->newTexture(mtl::TextureDescriptor::texture2D(format, 32, 32));
        TestTile tile(texture, fx::kImageOriginTopLeft);
        error = qx::Error();
        EXPECT_TRUE(capture.grayFrame(tile, nullptr, &error).empty());
        EXPECT_NE(error.localizedDescription.find("像素格式"), std::string::npos) << error.localizedDescription;
    }

    // A tile of a device that does not exist.
    auto other = mtl::Device::make("elsewhere", 0xfeed);
    auto foreign = other->newTexture(mtl::TextureDescriptor::texture2D(mtl::PixelFormat::RGBA16Float, 32, 32));
    TestTile foreignTile(foreign, fx::kImageOriginTopLeft);
    error = qx::Error();
    EXPECT_TRUE(capture.grayFrame(foreignTile, nullptr, &error).empty());
    EXPECT_TRUE(error.is(qx::QXTrackingErrorDomain, qx::QXToolCaptureErrorCode));

    // A library without the capture kernels.
    qx::QXToolCapture missing([] { return std::string("/nonexistent/default.metallib"); });
    TestTile tile(good, fx::kImageOriginTopLeft);
    error = qx::Error();
    EXPECT_TRUE(missing.grayFrame(tile, nullptr, &error).empty());
    EXPECT_FALSE(error.localizedDescription.empty());
    EXPECT_TRUE(missing.devicesDescription().dictionary().empty());
}

// The working objects are made by the first capture, kept across captures and
// dropped by the release, which keeps the device entry.
TEST(QXToolCapture, WorkingObjectsAreReleasedAfterAPass) {
    qx::QXToolCapture capture = makeCapture();
    const auto texture = floatTexture(64, 32, [](std::size_t x, std::size_t) {
        const float v = float(x % 5) / 5.0f;
        return std::array<float, 4>{v, v, v, 1};
    });
    TestTile tile(texture, fx::kImageOriginTopLeft);
    ns::Value preview;
    ASSERT_TRUE(capture.grayFrame(tile, &preview, nullptr).valid());
    const ns::Value devices = capture.devicesDescription();
    ASSERT_EQ(devices.count(), 1u);
    const ns::Value& entry = devices.dictionary().begin()->second;
    for (const char* key : {"device", "gray", "gamma", "queue", "scale", "previewPipeline", "encoded", "bytes", "buffer",
                            "previewBuffer"}) {
        EXPECT_TRUE(entry.contains(key)) << key;
    }
    capture.releaseWorkingResources();
    const ns::Value after = capture.devicesDescription();
    const ns::Value& released = after.dictionary().begin()->second;
    for (const char* key : {"encoded", "bytes", "buffer", "previewBuffer"}) EXPECT_FALSE(released.contains(key)) << key;
    EXPECT_TRUE(released.contains("gray"));
    EXPECT_TRUE(capture.grayFrame(tile, nullptr, nullptr).valid());
}

}  // namespace
