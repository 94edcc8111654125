// SPDX-License-Identifier: Apache-2.0
// Colour-conversion references: the single-precision sRGB curves at their edges, half
// rounding, identities, alpha 0, and the camera source round trip.
#include "colormanagement/QXCMReference.h"

#include "colormanagement/QXColorTransform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

namespace qxcm_reference_test {

using namespace qxcm::reference;
using qxcm::Space;

HalfReadback tile() {
    // 3072 pixels; alpha 1 at every seventh pixel, 0.5 elsewhere; colours spread
    // over [-0.05, 1.2] including exact curve edges.
    HalfReadback values(kReferencePixels * 4);
    for (std::size_t i = 0; i < kReferencePixels; ++i) {
        const float a = i % 7 == 0 ? 1.0f : 0.5f;
        for (int c = 0; c < 3; ++c) {
            // The index runs through 0 to 999 and wraps, three steps per pixel. Pixel 0 starts at
            // -0.05; pixel 333 has 1.2 in red and, after the wrap, -0.05 in green.
            const float v = -0.05f + 1.25f * static_cast<float>((i * 3 + static_cast<std::size_t>(c)) % 1000) / 999.0f;
            // Colours are stored premultiplied, so the code under test has to divide by alpha
            // before it applies a curve.
            values[4 * i + static_cast<std::size_t>(c)] = halfFromFloat(v * a);
        }
        values[4 * i + 3] = halfFromFloat(a);
    }
    return values;
}

TEST(QXCMReference, CurvesAndHalfRounding) {
    // The edge value itself belongs to the linear segment, hence exact equality with the product.
    EXPECT_EQ(srgbEncode(0.0031308f), 12.92f * 0.0031308f);
    // Negative input stays on the linear segment; it is neither clamped nor mirrored through the
    // power curve.
    EXPECT_EQ(srgbEncode(-0.5f), 12.92f * -0.5f);
    EXPECT_TRUE(std::isnan(srgbEncode(std::numeric_limits<float>::quiet_NaN())));
    EXPECT_NEAR(srgbEncode(0.18f), 0.4613561, 1e-6);
    EXPECT_EQ(srgbDecode(0.04045f), 0.04045f / 12.92f);
    EXPECT_EQ(srgbDecode(-0.2f), -0.2f / 12.92f);
    EXPECT_TRUE(std::isnan(srgbDecode(std::numeric_limits<float>::quiet_NaN())));
    EXPECT_NEAR(srgbDecode(srgbEncode(0.5f)), 0.5f, 1e-6);

    EXPECT_EQ(halfFromFloat(65504.0f), 0x7bffu);
    // 65520 is halfway between 65504, the largest finite half, and 65536. The tie goes to the even
    // side, which is infinity.
    EXPECT_EQ(halfFromFloat(65520.0f), 0x7c00u);  // rounds up beyond the range
    EXPECT_EQ(halfFromFloat(-1e9f), 0xfc00u);
    EXPECT_EQ(halfFromFloat(1.0f / 3.0f), 0x3555u);
    EXPECT_EQ(halfFromFloat(std::ldexp(1.0f, -24)), 0x0001u);
    EXPECT_EQ(halfFromFloat(std::ldexp(1.0f, -25)), 0x0000u);      // tie to even
    // One and a half of the smallest steps is a tie between 1 and 2, and 2 is even. The line above
    // is the tie between 0 and 1.
    EXPECT_EQ(halfFromFloat(3.0f * std::ldexp(1.0f, -25)), 0x0002u);  // tie to even
    EXPECT_EQ(floatFromHalf(0x3c00u), 1.0f);
}

TEST(QXCMReference, SourceToWorkingIdentityKeepsEncodedPixels) {
    const HalfReadback source = tile();
    const auto pixels = convertSourceToWorking(source, ns::Value(ns::Dictionary{{"input", ns::Value(4)}}));
    ASSERT_EQ(pixels.size(), kReferencePixels);
    // A stride of 97 is no multiple of 7, so the sample meets both alpha values: pixel 0 has 1,
    // pixel 97 has 0.5.
    for (std::size_t i = 0; i < kReferencePixels; i += 97) {
        const float a = floatFromHalf(source[4 * i + 3]);
        // Divide by alpha, encode, multiply again. Equality can be exact because the same float
        // steps are repeated in the same order from the stored halves.
        EXPECT_EQ(pixels[i].r, srgbEncode(floatFromHalf(source[4 * i]) / a) * a);
        EXPECT_EQ(pixels[i].a, a);
    }
}

TEST(QXCMReference, AlphaZeroBecomesNaNThenZero) {
    HalfReadback source = tile();
    source[3] = halfFromFloat(0.0f);  // pixel 0 transparent
    const auto identity = convertSourceToWorking(source, ns::Value(ns::Dictionary{{"input", ns::Value(4)}}));
    // Pixel 0 has a red of about -0.05. Divided by alpha 0 it becomes minus infinity, stays so
    // through the linear segment, and times 0 gives NaN.
    EXPECT_TRUE(std::isnan(identity[0].r));
    const auto converted = convertSourceToWorking(source, ns::Value(ns::Dictionary{{"input", ns::Value(109)}}));
    // This input goes through a real conversion, whose result for a transparent pixel is zero
    // instead of NaN.
    EXPECT_EQ(converted[0].r, 0.0f);
    EXPECT_EQ(converted[0].a, 0.0f);

    const HalfReadback camera = encodeCameraSource({{0.2f, 0.1f, 0.05f, 0.0f}});
    EXPECT_TRUE(std::isnan(floatFromHalf(camera[0])));
}

TEST(QXCMReference, CameraSourceRoundTrip) {
    std::vector<QXCompositeRGBA> scene;
    // Red runs from 0.01 to 0.64 before premultiplying, green is half of it and blue is fixed at
    // 0.18, so the channels cannot be swapped unnoticed.
    for (int i = 0; i < 64; ++i) {
        const float a = i % 7 == 0 ? 1.0f : 0.5f;
        const float v = 0.01f * static_cast<float>(i + 1);
        scene.push_back({v * a, 0.5f * v * a, 0.18f * a, a});
    }
    const HalfReadback camera = encodeCameraSource(scene);
    // Target 109 is the identity: the sRGB-encoded tile comes back unchanged.
    const auto codes = decodeCameraSource(Space::SLog3SGamut3Cine, scene.size(), camera);
    for (std::size_t i = 0; i < scene.size(); ++i) {
        const float a = floatFromHalf(camera[4 * i + 3]);
        // The expected value starts from the stored halves, so their rounding is on both sides and
        // does not spoil exact equality.
        EXPECT_EQ(codes[i].g, srgbEncode(floatFromHalf(camera[4 * i + 1]) / a) * a);
    }
    const auto back = decodeCameraSource(Space::ACEScg, scene.size(), camera);
    for (std::size_t i = 0; i < scene.size(); ++i) {
        // This path does include the half rounding of the camera tile. The allowance grows with
        // the value, up to 3e-3 * 1.64, about 4.9e-3, for the brightest pixel.
        EXPECT_NEAR(back[i].r, scene[i].r, 3e-3 * (1.0f + scene[i].r)) << i;
        EXPECT_NEAR(back[i].b, scene[i].b, 3e-3) << i;
        // Alpha is 1 or 0.5, both exact in half precision, so no tolerance is needed.
        EXPECT_EQ(back[i].a, scene[i].a);
    }
}

TEST(QXCMReference, WorkingToOutputThroughTheDisplaySpace) {
    const HalfReadback source = tile();
    const auto working = convertSourceToWorking(source, ns::Value(ns::Dictionary{{"input", ns::Value(109)}}));
    std::optional<qx::Error> slot;
    const HalfReadback srgbOut = convertWorkingToOutput(working, 2, source.size(), slot);
    EXPECT_FALSE(slot.has_value());
    // Output 2 is encoded in sRGB; into extended linear sRGB that is the sRGB decode.
    std::vector<QXCompositeRGBA> codes = working;
    // The transform works in place, which is why it runs on a copy: the loop over the outputs
    // below still needs the unconverted working pixels.
    qxcm::Transform::display(Space::ACEScct, qxcm::Output::SRGB, true).apply(codes, qxcm::Alpha::Premultiplied);
    for (std::size_t i = 0; i < kReferencePixels; i += 61) {
        const float a = codes[i].a;
        // The curve applies to straight colour, so alpha is divided out before decoding and
        // multiplied back in.
        const double expected = a * srgbDecode(codes[i].r / a);
        EXPECT_NEAR(floatFromHalf(srgbOut[4 * i]), expected, 2e-3 * (1.0 + std::fabs(expected))) << i;
    }
    for (std::int32_t output = 1; output <= 10; ++output) {
        const HalfReadback out = convertWorkingToOutput(working, output, source.size(), slot);
        EXPECT_FALSE(slot.has_value()) << output;
        // A fatal check, as one bad output could otherwise report thousands of values. It also
        // rejects infinities from half overflow, not just NaN.
        for (std::uint16_t h : out) ASSERT_TRUE(std::isfinite(floatFromHalf(h))) << output;
    }
}

}  // namespace

}  // namespace qxcm_reference_test
