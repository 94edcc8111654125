// SPDX-License-Identifier: Apache-2.0
// The Core Image stand-in: both blurs against OpenCV's GaussianBlur (sigma =
// radius, replicated and constant borders), the vignette curve, flip, Lanczos
// downscale, the 8-bit sRGB raster, render validation and the creation fault.
#include "coreimage/CIContext.h"
#include "coreimage/CIImage.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "MTLTestSupport.h"
#include "metal/MTLFaults.h"

namespace {

using mtl::PixelFormat;

std::shared_ptr<ci::Context> context() {
    return ci::Context::contextWithMTLDevice(mtl::CreateSystemDefaultDevice(), ci::ContextOptions{});
}

// Renders `image` over `bounds` into a new texture of the bounds' size.
std::vector<float> render(const ci::Image& image, const ci::Rect& bounds, PixelFormat format = PixelFormat::RGBA32Float) {
    auto out = qxtest::makeTexture(format, std::size_t(bounds.width), std::size_t(bounds.height));
    auto cb = mtl::CreateSystemDefaultDevice()->newCommandQueue()->commandBuffer();
    qx::Error error;
    EXPECT_TRUE(context()->render(image, out, cb, bounds, &error)) << error.localizedDescription;
    cb->commit();
    EXPECT_EQ(cb->status(), mtl::CommandBufferStatus::Completed);
    return qxtest::download(*out);
}

// A test image with edges, gradients and a bright spot in every channel.
std::vector<float> pattern(int w, int h) {
    std::vector<float> v(std::size_t(w * h * 4));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float* p = &v[std::size_t((y * w + x) * 4)];
            p[0] = x < w / 3 ? 0.9f : 0.1f;
            p[1] = float(y) / float(h);
            p[2] = (x - 40) * (x - 40) + (y - 20) * (y - 20) < 30 ? 4.0f : 0.25f * float((x * 7 + y * 3) % 5);
            p[3] = (x + y) % 2 ? 1.0f : 0.5f;
        }
    return v;
}

TEST(CIGaussianBlur, MatchesOpenCVWithSigmaEqualToTheRadiusOnBothEdgeModes) {
    const int w = 131, h = 77;
    const auto data = pattern(w, h);
    auto source = qxtest::makeTexture(PixelFormat::RGBA32Float, w, h);
    qxtest::upload(*source, data);
    const ci::Image image = ci::Image::imageWithMTLTexture(source);
    const ci::Rect extent = image.extent();
    cv::Mat in(h, w, CV_32FC4, const_cast<float*>(data.data()));
    for (double radius : {0.7, 2.5, 4.0, 9.0, 30.0}) {
        for (bool clamped : {true, false}) {
            SCOPED_TRACE(testing::Message() << "radius " << radius << (clamped ? " clamped" : " zero edges"));
            const ci::Image blurred = clamped ? ci::gaussianBlur(image.imageByClampingToExtent(), radius)
                                              : ci::gaussianBlur(image, radius);
            const auto out = render(blurred.imageByCroppingToRect(extent), extent);
            cv::Mat expected;
            cv::GaussianBlur(in, expected, cv::Size(0, 0), radius, radius, clamped ? cv::BORDER_REPLICATE : cv::BORDER_CONSTANT);
            double worst = 0;
            for (int i = 0; i < w * h * 4; ++i)
                worst = std::max(worst, double(std::fabs(out[std::size_t(i)] - expected.ptr<float>()[i])));
            EXPECT_LT(worst, 1e-3);
        }
    }
}

TEST(CIGaussianBlur, ExtentGrowsUnlessClampedAndRadiusZeroPassesThrough) {
    auto source = qxtest::makeTexture(PixelFormat::RGBA16Float, 20, 10);
    const auto data = pattern(20, 10);
    qxtest::upload(*source, data);
    const ci::Image image = ci::Image::imageWithMTLTexture(source);
    EXPECT_EQ(ci::gaussianBlur(image, 2.0).extent(), ci::Rect::make(-6, -6, 32, 22));
    EXPECT_TRUE(ci::gaussianBlur(image.imageByClampingToExtent(), 2.0).extent().infinite);
    EXPECT_FALSE(ci::gaussianBlur(image, std::nan("")));
    EXPECT_FALSE(ci::gaussianBlur(image, -1.0));
    EXPECT_EQ(render(ci::gaussianBlur(image, 0.0), image.extent()), qxtest::download(*source));
    // A region beyond the extent of an unclamped image: the image blurred in from
    // the zero plane around it (OpenCV on the image padded with zeros).
    const auto beyond = render(ci::gaussianBlur(image, 2.0), ci::Rect::make(-8, 0, 4, 10));
    cv::Mat padded(10, 28, CV_32FC4, cv::Scalar::all(0)), expected;
    cv::Mat(10, 20, CV_32FC4, const_cast<float*>(qxtest::download(*source).data())).copyTo(padded(cv::Rect(8, 0, 20, 10)));
    cv::GaussianBlur(padded, expected, cv::Size(0, 0), 2.0, 2.0, cv::BORDER_CONSTANT);
    for (int y = 0; y < 10; ++y)
        for (int i = 0; i < 16; ++i) EXPECT_NEAR(beyond[std::size_t(y * 16 + i)], expected.ptr<float>(y)[i], 1e-4);
}

TEST(CIVignetteEffect, FollowsTheDocumentedCurve) {
    const int w = 64, h = 48;
    auto source = qxtest::makeTexture(PixelFormat::RGBA32Float, w, h);
    qxtest::upload(*source, std::vector<float>(std::size_t(w * h * 4), 0.8f));
    const ci::Image image = ci::Image::imageWithMTLTexture(source);
    struct Case {
        double intensity, radius, falloff;
    };
    for (const Case c : {Case{1.0, 20.0, 0.5}, Case{0.6, 12.0, 0.0}, Case{-0.5, 25.0, 1.0}, Case{2.0, 10.0, 0.25}}) {
        SCOPED_TRACE(testing::Message() << c.intensity << " " << c.radius << " " << c.falloff);
        const auto out = render(ci::vignetteEffect(image, 32.0, 24.0, c.intensity, c.radius, c.falloff), image.extent());
        for (int y = 0; y < h; y += 5)
            for (int x = 0; x < w; x += 3) {
                const double d = std::hypot(x + 0.5 - 32.0, y + 0.5 - 24.0);
                const double a = c.radius * (1 - c.falloff), b = c.radius * (1 + c.falloff);
                double v = d > a ? 1.0 : 0.0;
                if (b > a) {
                    const double s = std::clamp((d - a) / (b - a), 0.0, 1.0);
                    v = s * s * (3 - 2 * s);
                }
                const float* p = &out[std::size_t((y * w + x) * 4)];
                EXPECT_NEAR(p[0], 0.8 * std::max(0.0, 1 - c.intensity * v), 1e-6);
                EXPECT_EQ(p[3], 0.8f);
            }
    }
}

TEST(CIImage, FlipMirrorsRowsAndLanczosShrinksUniformly) {
    const int w = 16, h = 9;
    const auto data = pattern(w, h);
    auto source = qxtest::makeTexture(PixelFormat::RGBA32Float, w, h);
    qxtest::upload(*source, data);
    const ci::Image image = ci::Image::imageWithMTLTexture(source);
    const auto flipped = render(image.imageByFlippingVertically(), image.extent());
    for (int y = 0; y < h; ++y)
        for (int i = 0; i < w * 4; ++i)
            EXPECT_EQ(flipped[std::size_t(y * w * 4 + i)], data[std::size_t((h - 1 - y) * w * 4 + i)]);

    auto flat = qxtest::makeTexture(PixelFormat::RGBA16Float, 100, 60);
    qxtest::upload(*flat, std::vector<float>(100 * 60 * 4, 0.375f));
    const ci::Image small = ci::lanczosScale(ci::Image::imageWithMTLTexture(flat), 0.25);
    EXPECT_EQ(small.extent(), ci::Rect::make(0, 0, 25, 15));
    for (float v : render(small, small.extent())) EXPECT_NEAR(v, 0.375f, 1e-3f);
    EXPECT_FALSE(ci::lanczosScale(image, 1.5));
    EXPECT_FALSE(ci::lanczosScale(image.imageByClampingToExtent(), 0.5));
}

TEST(CIContext, EightBitSRGBRasterEncodesColourAndKeepsAlphaLinear) {
    auto source = qxtest::makeTexture(PixelFormat::RGBA32Float, 4, 2);
    qxtest::upload(*source, {0.5f, 0.0031308f, 1.5f, 0.5f,  -1.0f, 0.0f, 1.0f, 1.0f,  0.18f, 0.001f, 0.25f, 0.0f,
                             std::nanf(""), 0.04f, 0.9f, 2.0f,  0.1f, 0.2f, 0.3f, 0.4f,  0.1f, 0.2f, 0.3f, 0.4f,
                             0.1f, 0.2f, 0.3f, 0.4f,  0.6f, 0.7f, 0.8f, 0.9f});
    const auto raster = context()->renderSRGBRaster(ci::Image::imageWithMTLTexture(source), ci::Rect::make(0, 0, 4, 2), nullptr);
    ASSERT_TRUE(raster);
    auto srgb = [](double v) {
        v = std::clamp(v, 0.0, 1.0);
        return int(std::lround(255 * (v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055)));
    };
    const std::vector<int> firstRow = {srgb(0.5), srgb(0.0031308), 255, 128, 0, 0, 255, 255,
                                       srgb(0.18), srgb(0.001), srgb(0.25), 0, 0, srgb(0.04), srgb(0.9), 255};
    for (std::size_t i = 0; i < firstRow.size(); ++i) EXPECT_EQ(int((*raster)[i]), firstRow[i]) << i;
    EXPECT_EQ(int((*raster)[31]), 230);  // 0.9 x 255 = 229.5 rounds away from zero

    // As a bitmap image the rows run top first: the row of the largest y leads.
    const cg::ImageRef bitmap = context()->createCGImage(ci::Image::imageWithMTLTexture(source), ci::Rect::make(0, 0, 4, 2), nullptr);
    ASSERT_TRUE(bitmap);
    EXPECT_EQ(bitmap->width, 4u);
    EXPECT_EQ(bitmap->height, 2u);
    EXPECT_EQ(bitmap->bytesPerRow, 16u);
    EXPECT_TRUE(std::equal(bitmap->data.begin(), bitmap->data.begin() + 16, raster->begin() + 16));
    EXPECT_TRUE(std::equal(bitmap->data.begin() + 16, bitmap->data.end(), raster->begin()));
    EXPECT_FALSE(context()->createCGImage(ci::Image(), ci::Rect::make(0, 0, 4, 2), nullptr));
}

// The raster's byte of a colour value as its definition reads, in single
// precision: IEC 61966-2-1's encoding of the value held to 0..1, times 255,
// rounded half away from zero.
int srgbByteInFloat(float v) {
    if (!(v > 0.0f)) return 0;
    v = std::min(v, 1.0f);
    const float e = v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
    return int(std::lround(std::min(std::max(e, 0.0f), 1.0f) * 255.0f));
}

TEST(CIContext, EightBitSRGBRasterGivesTheDefinitionsByteForEveryFloat) {
    // Values where the byte steps up (two floats either side of each of the 255
    // steps, found by bisection on the definition), a spread over every float
    // from 0 past 1, and the special values; an odd width leaves a tail pixel.
    std::vector<float> values;
    for (int k = 1; k <= 255; ++k) {
        std::uint32_t lo = 0, hi = 0x3f80'0000u;  // byte(lo) < k <= byte(hi)
        while (hi - lo > 1) {
            const std::uint32_t mid = lo + (hi - lo) / 2;
            (srgbByteInFloat(std::bit_cast<float>(mid)) < k ? lo : hi) = mid;
        }
        for (std::uint32_t b = hi - 2; b <= hi + 2; ++b) values.push_back(std::bit_cast<float>(b));
    }
    for (std::uint32_t b = 0; b < 0x3f90'0000u; b += 997) values.push_back(std::bit_cast<float>(b));
    for (float v : {-0.0f, -1.0f, -1e-30f, std::nanf(""), INFINITY, -INFINITY, 1.0f, 1.0000001f, 0x1p-14f, 0x1p-15f})
        values.push_back(v);
    const std::size_t width = 1023, height = (values.size() / 3 + width - 1) / width;
    std::vector<float> rgba(width * height * 4, 0.5f);
    for (std::size_t i = 0; i < values.size(); ++i) rgba[i / 3 * 4 + i % 3] = values[i];
    auto source = qxtest::makeTexture(PixelFormat::RGBA32Float, width, height);
    qxtest::upload(*source, rgba);
    const auto raster = context()->renderSRGBRaster(ci::Image::imageWithMTLTexture(source),
                                                    ci::Rect::make(0, 0, std::int64_t(width), std::int64_t(height)), nullptr);
    ASSERT_TRUE(raster);
    for (std::size_t i = 0; i < rgba.size(); ++i) {
        const int expected = i % 4 == 3 ? int(std::lround(rgba[i] * 255.0f)) : srgbByteInFloat(rgba[i]);
        ASSERT_EQ(int((*raster)[i]), expected) << "value " << rgba[i] << " (bits " << std::hex
                                               << std::bit_cast<std::uint32_t>(rgba[i]) << ")";
    }
}

TEST(CIImage, AreaScaleIsOpenCVsAreaResamplingAtWholeAndFractionalFactors) {
    // OpenCV's INTER_AREA weighs each input pixel by the part of it an output
    // pixel's footprint covers, with the footprint the input size over the output
    // size on each axis: the same resampling. Whole factors, fractional ones, and
    // sizes that round.
    const int w = 203, h = 117;
    const auto data = pattern(w, h);
    auto source = qxtest::makeTexture(PixelFormat::RGBA32Float, w, h);
    qxtest::upload(*source, data);
    const cv::Mat in(h, w, CV_32FC4, const_cast<float*>(data.data()));
    for (const double scale : {1.0, 0.5, 0.25, 0.3, 117.0 / 203.0, 0.05}) {
        const ci::Image scaled = ci::areaScale(ci::Image::imageWithMTLTexture(source), scale);
        const ci::Rect extent = scaled.extent();
        ASSERT_EQ(extent, ci::Rect::make(0, 0, std::lround(w * scale), std::lround(h * scale))) << scale;
        cv::Mat expected;
        cv::resize(in, expected, cv::Size(int(extent.width), int(extent.height)), 0, 0, cv::INTER_AREA);
        const std::vector<float> pixels = render(scaled, extent);
        ASSERT_EQ(pixels.size(), expected.total() * 4);
        const float* oracle = expected.ptr<float>();
        int reported = 0;
        for (std::size_t i = 0; i < pixels.size() && reported < 8; ++i)
            if (std::fabs(pixels[i] - oracle[i]) > 1e-5f * std::max(1.0f, std::fabs(oracle[i]))) {
                ADD_FAILURE() << "scale " << scale << ", value " << i << ": " << pixels[i] << " != " << oracle[i];
                ++reported;
            }
    }
    EXPECT_FALSE(ci::areaScale(ci::Image::imageWithMTLTexture(source), 1.5));
    EXPECT_FALSE(ci::areaScale(ci::Image::imageWithMTLTexture(source).imageByClampingToExtent(), 0.5));
}

TEST(CIImage, ScaleOfAFlipGivesTheBitsOfTheScaledFlippedCopy) {
    // Either scale reads a flipped input bottom row first instead of rendering the
    // flip: the same pixels as scaling a copy flipped beforehand.
    const int w = 203, h = 117;
    const auto data = pattern(w, h);
    std::vector<float> mirrored(data.size());
    for (int y = 0; y < h; ++y)
        std::copy_n(data.begin() + std::ptrdiff_t(y) * w * 4, w * 4, mirrored.begin() + std::ptrdiff_t(h - 1 - y) * w * 4);
    for (const PixelFormat format : {PixelFormat::RGBA16Float, PixelFormat::RGBA32Float}) {
        auto source = qxtest::makeTexture(format, w, h), copy = qxtest::makeTexture(format, w, h);
        qxtest::upload(*source, data);
        qxtest::upload(*copy, mirrored);
        for (const auto& [filter, scale] : {std::pair{&ci::lanczosScale, 0.5}, std::pair{&ci::lanczosScale, 0.3},
                                           std::pair{&ci::lanczosScale, 117.0 / 203.0}, std::pair{&ci::areaScale, 0.25},
                                           std::pair{&ci::areaScale, 117.0 / 203.0}}) {
            const ci::Image flipped = filter(ci::Image::imageWithMTLTexture(source).imageByFlippingVertically(), scale);
            const ci::Image expected = filter(ci::Image::imageWithMTLTexture(copy), scale);
            ASSERT_EQ(flipped.extent(), expected.extent());
            const std::vector<float> pixels = render(flipped, flipped.extent());
            EXPECT_EQ(pixels, render(expected, expected.extent())) << scale;
            // The 8-bit raster takes the scale's rows as they are made: the bytes
            // of the scale rendered to a texture first.
            const ci::Rect extent = flipped.extent();
            auto scaled = qxtest::makeTexture(PixelFormat::RGBA32Float, std::size_t(extent.width), std::size_t(extent.height));
            qxtest::upload(*scaled, pixels);
            const cg::ImageRef direct = context()->createCGImage(flipped, extent, nullptr);
            const cg::ImageRef viaTexture = context()->createCGImage(ci::Image::imageWithMTLTexture(scaled), extent, nullptr);
            ASSERT_TRUE(direct && viaTexture);
            EXPECT_EQ(direct->data, viaTexture->data) << scale;
        }
    }
}

TEST(CIImage, AreaScaleOfAFloatFrameGivesTheBitsOfItsHalfFloatCopy) {
    // A float frame's rows are summed where they lie, a half-float frame's are
    // converted first: on values both formats hold exactly, the two give the same
    // bits, upright and flipped, to a texture and to the 8-bit raster. The width
    // leaves padding at the end of each float row.
    const int w = 203, h = 117;
    auto half = qxtest::makeTexture(PixelFormat::RGBA16Float, w, h);
    qxtest::upload(*half, pattern(w, h));
    auto single = qxtest::makeTexture(PixelFormat::RGBA32Float, w, h);
    qxtest::upload(*single, qxtest::download(*half));
    for (const bool flip : {false, true})
        for (const double scale : {0.25, 117.0 / 203.0}) {
            ci::Image fromHalf = ci::Image::imageWithMTLTexture(half), fromSingle = ci::Image::imageWithMTLTexture(single);
            if (flip) {
                fromHalf = fromHalf.imageByFlippingVertically();
                fromSingle = fromSingle.imageByFlippingVertically();
            }
            fromHalf = ci::areaScale(fromHalf, scale);
            fromSingle = ci::areaScale(fromSingle, scale);
            const ci::Rect extent = fromSingle.extent();
            EXPECT_EQ(render(fromSingle, extent), render(fromHalf, extent)) << flip << " " << scale;
            const cg::ImageRef a = context()->createCGImage(fromSingle, extent, nullptr);
            const cg::ImageRef b = context()->createCGImage(fromHalf, extent, nullptr);
            ASSERT_TRUE(a && b);
            EXPECT_EQ(a->data, b->data) << flip << " " << scale;
        }
}

TEST(CIContext, CreationFaultAndRenderValidation) {
    ci::faults::reset();
    ci::faults::failContextCreation(2);
    EXPECT_TRUE(context());
    EXPECT_FALSE(context());
    EXPECT_TRUE(context());
    EXPECT_EQ(ci::faults::contextCreations(), 3u);
    ci::faults::reset();
    EXPECT_FALSE(ci::Context::contextWithMTLDevice(nullptr, {}));

    auto ctx = context();
    auto source = qxtest::makeTexture(PixelFormat::RGBA16Float, 8, 8);
    const ci::Image image = ci::Image::imageWithMTLTexture(source);
    auto cb = mtl::CreateSystemDefaultDevice()->newCommandQueue()->commandBuffer();
    qx::Error error;
    EXPECT_FALSE(ctx->render(ci::Image(), source, cb, image.extent(), &error));
    EXPECT_FALSE(ctx->render(image, source, cb, ci::Rect::make(0, 0, 9, 8), &error));
    EXPECT_FALSE(ctx->render(image, source, cb, ci::Rect::infiniteRect(), &error));
    EXPECT_FALSE(ctx->render(image, nullptr, cb, image.extent(), &error));
    EXPECT_FALSE(ci::Image::imageWithMTLTexture(nullptr));

    // A render is a host command: it runs when the buffer runs, in order.
    mtl::faults::resetCounters();
    auto out = qxtest::makeTexture(PixelFormat::RGBA16Float, 8, 8);
    ASSERT_TRUE(ctx->render(ci::vignetteEffect(image, 4, 4, 1, 2, 0), out, cb, image.extent(), &error));
    EXPECT_EQ(mtl::faults::counters().hostCommands, 0u);
    cb->commit();
    EXPECT_EQ(mtl::faults::counters().hostCommands, 1u);
}

}  // namespace

namespace {

// A bitmap's first row is its top: in Core Image's upward y it is the last row of
// the extent, and a translation by whole pixels moves it unchanged. Bytes pass as
// byte / 255 (no colour space) and everything outside is transparent black.
TEST(CIImage, BitmapsKeepTheirTopRowUpAndTranslateByWholePixels) {
    const int w = 3, h = 2, stride = 16;  // padded rows
    std::vector<std::uint8_t> bytes(std::size_t(stride * h), 0xEE);
    for (int r = 0; r < h; ++r)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c) bytes[std::size_t(r * stride + x * 4 + c)] = std::uint8_t(10 * r + 3 * x + c);
    const ci::Image bitmap = ci::Image::imageWithBitmapData(bytes, stride, w, h);
    ASSERT_TRUE(bitmap);
    EXPECT_EQ(bitmap.extent(), ci::Rect::make(0, 0, w, h));
    const ci::Image moved = bitmap.imageByTranslating(2, 1);
    EXPECT_EQ(moved.extent(), ci::Rect::make(2, 1, w, h));
    const std::vector<float> out = render(moved, ci::Rect::make(0, 0, 6, 4));
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x)
            for (int c = 0; c < 4; ++c) {
                const bool inside = x >= 2 && x < 2 + w && y >= 1 && y < 1 + h;
                const int row = h - 1 - (y - 1);  // the data row shown at y
                const float expected = inside ? float(10 * row + 3 * (x - 2) + c) / 255.0f : 0.0f;
                EXPECT_EQ(out[std::size_t((y * 6 + x) * 4 + c)], expected) << x << "," << y << "," << c;
            }
    EXPECT_FALSE(ci::Image::imageWithBitmapData(bytes, 8, w, h));           // rows too short
    EXPECT_FALSE(ci::Image::imageWithBitmapData(std::vector<std::uint8_t>(20), stride, w, h));  // too little data
    EXPECT_FALSE(ci::Image::imageWithBitmapData(bytes, stride, 0, h));
}

}  // namespace
