// SPDX-License-Identifier: Apache-2.0
// Colour profiles on the CPU: output spaces, refusals, the HLG reference decode,
// alpha, budgets and cancellation, named spaces at published points, an ICC profile
// written by lcms2, and the HDR outputs agreeing on one light scale.
#include "colormanagement/QXColorProfile.h"

#include "colormanagement/QXColorTransform.h"
#include "colorsync/CGColorMath.h"
#include "colorsync/CGColorSpace.h"
#include "QXTestSupport.h"

#include <gtest/gtest.h>
#include <lcms2.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace qx_color_profile_test {

namespace {

using qxtest::kNaN;
using qxcm::Output;
constexpr std::uint64_t kLarge = std::uint64_t{1} << 30;

cg::ColorSpaceRef named(const char* name) { return cg::CGColorSpaceCreateWithName(name); }

std::shared_ptr<QXColorProfile> profile(const char* from, const char* to) {
    qx::Error error;
    auto p = QXColorProfile::initWithSource(named(from), named(to), &error);
    EXPECT_NE(p, nullptr) << error.localizedDescription;
    return p;
}

QXCompositeRGBA convertOne(const QXColorProfile& p, QXCompositeRGBA px, std::int32_t alpha = 0) {
    qx::Error error;
    auto out = p.convertPixels(std::span(&px, 1), alpha, kLarge, nullptr, &error);
    EXPECT_TRUE(out.has_value()) << error.localizedDescription;
    return out ? out->front() : QXCompositeRGBA{kNaN, kNaN, kNaN, kNaN};
}

std::string failureOf(const QXColorProfile& p, std::span<const QXCompositeRGBA> px, std::int32_t alpha,
                      std::uint64_t budget, const std::atomic<bool>* cancelled = nullptr) {
    qx::Error error;
    auto out = p.convertPixels(px, alpha, budget, cancelled, &error);
    if (out) return "ok";
    EXPECT_EQ(error.domain, "com.quilo.huedeck.profile");
    EXPECT_EQ(error.code, 1);
    return error.localizedDescription;
}

TEST(QXColorProfile, OutputSpaces) {
    for (std::uint32_t o = 1; o <= 10; ++o) EXPECT_NE(QXCreateCMSOutputColorSpace(static_cast<Output>(o)), nullptr) << o;
    EXPECT_EQ(QXCreateCMSOutputColorSpace(static_cast<Output>(0)), nullptr);
    EXPECT_EQ(QXCreateCMSOutputColorSpace(static_cast<Output>(11)), nullptr);
    EXPECT_TRUE(cg::CFEqual(QXCreateCMSOutputColorSpace(Output::Rec709), QXCreateCMSOutputColorSpace(Output::Rec709D60Sim)));
    // RP 177 for Rec.709 and D65 gives the familiar sRGB matrix.
    const cg::ColorSpaceRef rec709 = QXCreateCMSOutputColorSpace(Output::Rec709);
    const auto& m = rec709->parametric().toXYZ;
    const double expected[9] = {0.4124, 0.3576, 0.1805, 0.2126, 0.7152, 0.0722, 0.0193, 0.1192, 0.9505};
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(m[i], expected[i], 1e-4) << i;
    const cg::ColorSpaceRef p3d60Space = QXCreateCMSOutputColorSpace(Output::P3D60Cinema);
    const auto& p3d60 = p3d60Space->parametric();
    EXPECT_NEAR(p3d60.white[0], 0.9526460745698463, 1e-12);
    EXPECT_NEAR(p3d60.white[2], 1.0088251843515859, 1e-12);
    EXPECT_EQ(p3d60.gamma[0], 2.6);
}

// The outputs that name a power decode into extended linear sRGB by that power
// alone (the managed render then stops their transform at the light); every
// other output's decoding is more than a power of its codes (a matrix, a curve).
TEST(QXColorProfile, OutputsDecodedIntoLinearSRGBByAPowerAlone) {
    const std::vector<QXCompositeRGBA> codes = {{0.0f, 0.02f, 0.18f, 1.0f}, {0.5f, 0.3f, 0.9f, 1.0f},
                                                {1.0f, 0.75f, 0.05f, 1.0f}, {1.2f, 0.4f, 0.6f, 1.0f}};
    const auto linear = named(cg::kCGColorSpaceExtendedLinearSRGB);
    int powers = 0;
    for (std::uint32_t o = 1; o <= 10; ++o) {
        const double power = QXCMSOutputLinearSRGBPower(static_cast<Output>(o));
        qx::Error error;
        const auto decoded = QXColorProfile::initWithDisplayOutput(o, linear, &error)
                                 ->convertPixels(codes, 0, kLarge, nullptr, &error);
        ASSERT_TRUE(decoded) << o << ": " << error.localizedDescription;
        double worst = 0.0;
        for (std::size_t i = 0; i < codes.size(); ++i) {
            const float in[3] = {codes[i].r, codes[i].g, codes[i].b};
            const float out[3] = {(*decoded)[i].r, (*decoded)[i].g, (*decoded)[i].b};
            for (int c = 0; c < 3; ++c) {
                const double expected = std::pow(double(in[c]), power > 0.0 ? power : 2.4);
                worst = std::max(worst, std::fabs(out[c] - expected) / std::max(expected, 1e-3));
            }
        }
        if (power > 0.0) {
            ++powers;
            EXPECT_LT(worst, 1e-6) << o;
        } else {
            EXPECT_GT(worst, 1e-3) << o;
        }
    }
    EXPECT_EQ(powers, 2);
}

TEST(QXColorProfile, RefusedSpacesAndOutputs) {
    struct Case {
        cg::ColorSpaceRef source;
        const char* message;
    };
    const Case cases[] = {
        {nullptr, "颜色转换需要明确的 RGB 配置"},
        {cg::CGColorSpaceCreateDeviceGray(), "颜色转换需要明确的 RGB 配置"},
        {named(cg::kCGColorSpaceGenericGrayGamma2_2), "颜色转换需要明确的 RGB 配置"},
        {cg::CGColorSpaceCreateDeviceRGB(), "Device RGB 没有明确的原色和传递函数"},
    };
    for (const Case& c : cases) {
        qx::Error error;
        EXPECT_EQ(QXColorProfile::initWithSource(c.source, named(cg::kCGColorSpaceSRGB), &error), nullptr);
        EXPECT_EQ(error.localizedDescription, c.message);
        EXPECT_EQ(error.domain, "com.quilo.huedeck.profile");
        error = {};
        EXPECT_EQ(QXColorProfile::initWithSource(named(cg::kCGColorSpaceSRGB), c.source, &error), nullptr);
        EXPECT_EQ(error.localizedDescription, c.message);
    }
    for (std::uint32_t o : {0u, 11u}) {
        qx::Error error;
        EXPECT_EQ(QXColorProfile::initWithDisplayOutput(o, named(cg::kCGColorSpaceSRGB), &error), nullptr);
        EXPECT_EQ(error.localizedDescription, "颜色转换需要明确的 RGB 配置");
    }
}

TEST(QXColorProfile, KeysAndIdentity) {
    auto same = profile(cg::kCGColorSpaceSRGB, cg::kCGColorSpaceSRGB);
    EXPECT_TRUE(same->identity());
    const std::string fp = qxcm::fingerprint(same->sourceDescription());
    EXPECT_EQ(fp.size(), 64u);
    EXPECT_EQ(same->key(), "quilo-profile:1:" + fp + ":" + fp);
    const QXCompositeRGBA odd[2] = {{kNaN, -INFINITY, 2.0f, kNaN}, {0.1f, 0.2f, 0.3f, 0.0f}};
    qx::Error error;
    auto copy = same->convertPixels(odd, 1, kLarge, nullptr, &error);
    ASSERT_TRUE(copy);
    EXPECT_EQ(std::memcmp(copy->data(), odd, sizeof odd), 0);

    auto hlg = QXColorProfile::initWithDisplayOutput(7, named(cg::kCGColorSpaceITUR_2100_HLG), &error);
    ASSERT_NE(hlg, nullptr);
    EXPECT_FALSE(hlg->identity());
    EXPECT_TRUE(hlg->decodeHLG());
    EXPECT_TRUE(cg::CFEqual(hlg->conversionSource(), named(cg::kCGColorSpaceExtendedLinearITUR_2020)));
    EXPECT_TRUE(cg::CFEqual(hlg->source(), named(cg::kCGColorSpaceITUR_2100_HLG)));
    const std::string suffix = ":reference-hlg:1000:203:v1";
    EXPECT_EQ(hlg->key().substr(hlg->key().size() - suffix.size()), suffix);
    auto pq = QXColorProfile::initWithDisplayOutput(6, named(cg::kCGColorSpaceExtendedLinearSRGB), &error);
    ASSERT_NE(pq, nullptr);
    EXPECT_FALSE(pq->decodeHLG());
    EXPECT_EQ(pq->key().find("reference-hlg"), std::string::npos);
}

TEST(QXColorProfile, HLGReferenceDecode) {
    float r = 0.75f, g = 0.75f, b = 0.75f;
    qxcm::hlgReferenceDecode(r, g, b);
    EXPECT_NEAR(r, 1.0007, 1e-4);
    r = g = b = 1.0f;
    qxcm::hlgReferenceDecode(r, g, b);
    EXPECT_NEAR(r, 4.9261, 1e-4);
    r = -0.5f, g = 0.0f, b = 0.5f;
    qxcm::hlgReferenceDecode(r, g, b);
    EXPECT_LT(r, 0.0f);
    EXPECT_EQ(g, 0.0f);
    EXPECT_NEAR(r, -b, 1e-7);
}

TEST(QXColorProfile, AlphaAndNonFiniteValues) {
    auto p = profile(cg::kCGColorSpaceSRGB, cg::kCGColorSpaceExtendedLinearSRGB);
    const QXCompositeRGBA straight = convertOne(*p, {0.5f, 0.5f, 0.5f, kNaN}, 0);
    EXPECT_EQ(straight.a, 0.0f);
    EXPECT_NEAR(straight.r, 0.2140, 1e-4);
    const QXCompositeRGBA half = convertOne(*p, {0.25f, 0.25f, 0.25f, 0.5f}, 1);
    EXPECT_NEAR(half.r, 0.2140 * 0.5, 1e-4);
    EXPECT_EQ(half.a, 0.5f);
    const QXCompositeRGBA clear = convertOne(*p, {0.3f, 0.2f, 0.1f, 0.0f}, 1);
    EXPECT_EQ(clear.r, 0.0f);
    EXPECT_EQ(clear.g, 0.0f);
    EXPECT_EQ(clear.b, 0.0f);
    EXPECT_EQ(clear.a, 0.0f);
    const QXCompositeRGBA odd = convertOne(*p, {kNaN, INFINITY, -INFINITY, 1.0f}, 0);
    EXPECT_EQ(odd.r, 0.0f);
    EXPECT_EQ(odd.g, 0.0f);
    EXPECT_EQ(odd.b, 0.0f);
}

TEST(QXColorProfile, ChecksInOrderBudgetsAndCancellation) {
    auto p = profile(cg::kCGColorSpaceSRGB, cg::kCGColorSpaceDisplayP3);
    auto same = profile(cg::kCGColorSpaceSRGB, cg::kCGColorSpaceSRGB);
    const QXCompositeRGBA one{0.5f, 0.5f, 0.5f, 1.0f};
    std::atomic<bool> cancelled{true};
    EXPECT_EQ(failureOf(*p, std::span(&one, 1), 2, kLarge, &cancelled), "颜色配置透明度表示无效");
    EXPECT_EQ(failureOf(*p, std::span(&one, 1), 0, kLarge, &cancelled), "颜色配置转换已取消");
    EXPECT_EQ(failureOf(*same, std::span(&one, 1), 0, kLarge, &cancelled), "颜色配置转换已取消");
    EXPECT_EQ(failureOf(*p, {}, 0, kLarge), "颜色转换输入大小无效");

    // The scope worker's 32 MiB: 1,048,576 pixels pass the copy check, 349,525 the
    // working-set check of a conversion that is not an identity.
    constexpr std::uint64_t kScopeBudget = 33554432;
    std::vector<QXCompositeRGBA> pixels(1048577, one);
    EXPECT_EQ(failureOf(*same, pixels, 0, kScopeBudget), "颜色转换副本超过预算");
    EXPECT_EQ(failureOf(*same, std::span(pixels).first(1048576), 0, kScopeBudget), "ok");
    EXPECT_EQ(failureOf(*p, std::span(pixels).first(349526), 0, kScopeBudget), "颜色配置转换的估算工作集超过预算");
    EXPECT_EQ(failureOf(*p, std::span(pixels).first(349525), 0, kScopeBudget), "ok");
    // The renderer's 2 GiB workspace: at most 22,369,621 pixels.
    EXPECT_EQ(std::uint64_t{2147483648} / 96, 22369621u);
}

TEST(QXColorProfile, NamedSpacesAtPublishedPoints) {
    // Display P3 red in linear sRGB (same white, so no adaptation).
    const QXCompositeRGBA p3Red =
        convertOne(*profile(cg::kCGColorSpaceExtendedLinearDisplayP3, cg::kCGColorSpaceExtendedLinearSRGB),
                   {1.0f, 0.0f, 0.0f, 1.0f});
    EXPECT_NEAR(p3Red.r, 1.2249, 1e-3);
    EXPECT_NEAR(p3Red.g, -0.0421, 1e-3);
    EXPECT_NEAR(p3Red.b, -0.0196, 1e-3);
    // BT.2087 first column.
    const QXCompositeRGBA red2020 =
        convertOne(*profile(cg::kCGColorSpaceExtendedLinearITUR_2020, cg::kCGColorSpaceExtendedLinearSRGB),
                   {1.0f, 0.0f, 0.0f, 1.0f});
    EXPECT_NEAR(red2020.r, 1.6605, 1e-3);
    EXPECT_NEAR(red2020.g, -0.1246, 1e-3);
    EXPECT_NEAR(red2020.b, -0.0182, 1e-3);
    // ST 2084: 100 and 1000 cd/m2 at their published code values, 203 cd/m2 = 1.0.
    auto pq = profile(cg::kCGColorSpaceITUR_2100_PQ, cg::kCGColorSpaceExtendedLinearITUR_2020);
    EXPECT_NEAR(convertOne(*pq, {0.5080784f, 0.7518271f, 0.0f, 1.0f}).r, 100.0 / 203.0, 1e-4);
    EXPECT_NEAR(convertOne(*pq, {0.5080784f, 0.7518271f, 0.0f, 1.0f}).g, 1000.0 / 203.0, 1e-3);
    EXPECT_NEAR(convertOne(*pq, {0.0f, 0.0f, 0.0f, 1.0f}).r, 0.0, 1e-9);
    // BT.2100 HLG through the named space equals the reference decode.
    auto hlg = profile(cg::kCGColorSpaceITUR_2100_HLG, cg::kCGColorSpaceExtendedLinearITUR_2020);
    EXPECT_NEAR(convertOne(*hlg, {0.75f, 0.75f, 0.75f, 1.0f}).r, 1.0007, 1e-4);
    // Round trip through an encoded space, negatives mirrored.
    auto there = profile(cg::kCGColorSpaceExtendedLinearSRGB, cg::kCGColorSpaceITUR_709);
    auto back = profile(cg::kCGColorSpaceITUR_709, cg::kCGColorSpaceExtendedLinearSRGB);
    const QXCompositeRGBA code = convertOne(*there, {-0.25f, 0.18f, 1.5f, 1.0f});
    EXPECT_NEAR(code.g, 1.099 * std::pow(0.18, 0.45) - 0.099, 1e-5);
    EXPECT_NEAR(code.r, -(1.099 * std::pow(0.25, 0.45) - 0.099), 1e-5);
    const QXCompositeRGBA round = convertOne(*back, code);
    EXPECT_NEAR(round.r, -0.25, 1e-5);
    EXPECT_NEAR(round.b, 1.5, 1e-5);
}

TEST(QXColorProfile, ICCProfileFromOutside) {
    // lcms2 writes an sRGB profile; converting it to linear sRGB must follow the
    // IEC 61966-2-1 curve.
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsUInt32Number size = 0;
    ASSERT_TRUE(cmsSaveProfileToMem(srgb, nullptr, &size));
    std::vector<std::uint8_t> bytes(size);
    ASSERT_TRUE(cmsSaveProfileToMem(srgb, bytes.data(), &size));
    cmsCloseProfile(srgb);
    const cg::ColorSpaceRef icc = cg::CGColorSpaceCreateWithICCData(bytes.data(), bytes.size());
    ASSERT_NE(icc, nullptr);
    qx::Error error;
    auto p = QXColorProfile::initWithSource(icc, named(cg::kCGColorSpaceExtendedLinearSRGB), &error);
    ASSERT_NE(p, nullptr) << error.localizedDescription;
    EXPECT_FALSE(p->identity());
    const QXCompositeRGBA out = convertOne(*p, {0.5f, 0.04045f, 1.0f, 1.0f});
    EXPECT_NEAR(out.r, 0.21404, 2e-3);
    EXPECT_NEAR(out.g, 0.04045 / 12.92, 2e-4);
    EXPECT_NEAR(out.b, 1.0, 2e-3);
    EXPECT_EQ(cg::CGColorSpaceCreateWithICCData("not a profile", 13), nullptr);
    // A colour-space field that names no known space (and lies beyond the range of
    // lcms2's enumeration) is neither RGB nor grey.
    bytes[16] = 0xfe;
    bytes[17] = bytes[18] = bytes[19] = 0xff;
    EXPECT_EQ(cg::CGColorSpaceCreateWithICCData(bytes.data(), bytes.size()), nullptr);
}

TEST(QXColorProfile, HDROutputsShareOneLightScale) {
    // The PQ and HLG outputs encode the same 1,000-nit rendering; decoded into linear
    // Rec.2020 (203 cd/m2 = 1.0) they must agree. Values stay inside HLG's [0, 1]
    // code range, which OpenColorIO 2.1 clamps.
    std::vector<QXCompositeRGBA> scene = {{0.18f, 0.18f, 0.18f, 1.0f}, {0.5f, 0.3f, 0.1f, 1.0f}, {2.0f, 2.0f, 2.0f, 1.0f}};
    std::vector<QXCompositeRGBA> pqCodes = scene, hlgCodes = scene;
    qxcm::Transform::display(qxcm::Space::ACEScg, Output::Rec2020PQ1000, false).apply(pqCodes, qxcm::Alpha::Straight);
    qxcm::Transform::display(qxcm::Space::ACEScg, Output::Rec2020HLG1000, false).apply(hlgCodes, qxcm::Alpha::Straight);
    const auto linear = named(cg::kCGColorSpaceExtendedLinearITUR_2020);
    qx::Error error;
    auto fromPQ = QXColorProfile::initWithDisplayOutput(6, linear, &error)->convertPixels(pqCodes, 0, kLarge, nullptr, &error);
    auto fromHLG = QXColorProfile::initWithDisplayOutput(7, linear, &error)->convertPixels(hlgCodes, 0, kLarge, nullptr, &error);
    ASSERT_TRUE(fromPQ && fromHLG);
    for (std::size_t i = 0; i < scene.size(); ++i) {
        EXPECT_NEAR((*fromHLG)[i].r, (*fromPQ)[i].r, 2e-3 * (1.0 + (*fromPQ)[i].r)) << i;
        EXPECT_NEAR((*fromHLG)[i].g, (*fromPQ)[i].g, 2e-3 * (1.0 + (*fromPQ)[i].g)) << i;
        EXPECT_NEAR((*fromHLG)[i].b, (*fromPQ)[i].b, 2e-3 * (1.0 + (*fromPQ)[i].b)) << i;
    }
}

}  // namespace

namespace {

// The platform's conversion between parametric spaces, written again in double
// precision from the standards' formulas: the curves of IEC 61966-2-1, BT.709,
// a pure power and ST 2084 (203 cd/m2 at 1.0), negative values mirrored, and the
// primaries' matrices through Bradford-adapted D50 XYZ.
enum class Curve { Linear, SRGB, BT709, Gamma26, PQ };
struct Space {
    const char* name;
    cg::Primaries primaries;
    cg::Chromaticity white;
    Curve curve;
};

double curveOf(Curve c, double v, bool encode) {
    const double a = std::fabs(v);
    double r = a;
    constexpr double m1 = 2610.0 / 16384.0, m2 = 2523.0 / 4096.0 * 128.0, c1 = 3424.0 / 4096.0, c2 = 2413.0 / 4096.0 * 32.0,
                     c3 = 2392.0 / 4096.0 * 32.0;
    switch (c) {
    case Curve::Linear: break;
    case Curve::SRGB: r = encode ? (a <= 0.0031308 ? a * 12.92 : 1.055 * std::pow(a, 1 / 2.4) - 0.055)
                                 : (a <= 0.04045 ? a / 12.92 : std::pow((a + 0.055) / 1.055, 2.4)); break;
    case Curve::BT709: r = encode ? (a < 0.018 ? a * 4.5 : 1.099 * std::pow(a, 0.45) - 0.099)
                                  : (a < 0.081 ? a / 4.5 : std::pow((a + 0.099) / 1.099, 1 / 0.45)); break;
    case Curve::Gamma26: r = std::pow(a, encode ? 1 / 2.6 : 2.6); break;
    case Curve::PQ:
        if (encode) {
            const double y = std::pow(a * 203.0 / 10000.0, m1);
            r = std::pow((c1 + c2 * y) / (1 + c3 * y), m2);
        } else {
            const double p = std::pow(a, 1 / m2);
            r = std::pow(std::max(p - c1, 0.0) / (c2 - c3 * p), 1 / m1) * 10000.0 / 203.0;
        }
        break;
    }
    return v < 0 ? -r : r;
}

cg::Matrix3 toD50(const Space& s) {
    return cg::multiply(cg::bradford(cg::whiteXYZ(s.white), cg::kD50XYZ), cg::rgbToXYZ(s.primaries, s.white));
}

}  // namespace

// The pure powers of the display outputs' curves (gamma 2.4 and 2.6, and their
// inverses) come from tables. Against pow in double, each channel stays within
// 6e-7 of the exact value itself wherever that is a normal float, over every
// octave a float holds (a channel next to one 2^100 times larger included: the
// spaces share primaries and white, so no matrix mixes them); within 2^-146
// below the normal range; infinite above it. Inputs outside the tables (zero,
// subnormal, infinite, NaN) keep the fast pow's results (3e-6 relative), and
// negative values mirror. The planar form gives the packed form's bits, a short
// last block included.
TEST(CGConvertPixels, PowerCurvesFromTablesStayNearPowInDouble) {
    struct Case {
        Output output;
        const char* linear;
        double gamma;
    };
    const Case cases[] = {{Output::Rec709, cg::kCGColorSpaceExtendedLinearSRGB, 2.4},
                          {Output::P3D65Cinema, cg::kCGColorSpaceExtendedLinearDisplayP3, 2.6}};
    constexpr float kInf = std::numeric_limits<float>::infinity();
    for (const Case& c : cases) {
        const cg::ColorSpaceRef display = QXCreateCMSOutputColorSpace(c.output), linear = named(c.linear);
        for (const bool decode : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.linear << (decode ? " decode" : " encode"));
            const double y = decode ? c.gamma : 1.0 / c.gamma;
            std::vector<float> values = {0.0f, -0.0f, 1.0f, 2.0f, 0.5f, 1e-40f, 1.17549435e-38f, 3.4028235e38f, -0.75f, kInf, -kInf, kNaN};
            std::uint32_t state = 12345;
            while (values.size() < 30000) {
                state = state * 1664525u + 1013904223u;
                const std::uint32_t bits = 0x00800000u + state % 0x7f000000u;  // a normal positive float
                float v;
                std::memcpy(&v, &bits, 4);
                values.push_back(values.size() % 5 == 0 ? -v : v);
            }
            std::vector<float> pixels;
            for (std::size_t i = 0; i < values.size(); ++i)
                pixels.insert(pixels.end(), {values[i], values[(i * 7 + 3) % values.size()], values[(i * 13 + 5) % values.size()], 0.25f});
            const std::vector<float> input = pixels;
            ASSERT_TRUE(cg::CGConvertPixels(decode ? display : linear, decode ? linear : display, pixels.data(), pixels.size() / 4));
            for (std::size_t i = 0; i < pixels.size(); ++i) {
                const float v = input[i], r = pixels[i];
                if (i % 4 == 3) {
                    ASSERT_EQ(r, 0.25f);
                    continue;
                }
                const double expected = std::copysign(std::pow(std::fabs(double(v)), y), v);
                if (std::isnan(v)) {
                    EXPECT_TRUE(std::isnan(r));
                } else if (v == 0.0f || std::fabs(expected) > 3.4028235e38) {
                    EXPECT_EQ(r, float(expected)) << v;
                } else if (std::fabs(v) < 1.17549435e-38f) {
                    EXPECT_LE(std::fabs(r - expected), 3e-6 * std::fabs(expected) + 1e-45) << v;
                } else if (std::fabs(expected) < 1.17549435e-38) {
                    EXPECT_LE(std::fabs(r - expected), 0x1p-146) << v;
                } else {
                    ASSERT_LE(std::fabs(r - expected), 6e-7 * std::fabs(expected)) << v;
                }
            }
            // The planar form, 13 pixels: one block and a short one.
            for (std::size_t first : {std::size_t{0}, std::size_t{4321}}) {
                float planes[3][13];
                for (std::size_t i = 0; i < 13; ++i)
                    for (int k = 0; k < 3; ++k) planes[k][i] = input[(first + i) * 4 + std::size_t(k)];
                const cg::ColorConversionInfoRef info = cg::CGColorConversionInfoCreate(decode ? display : linear, decode ? linear : display);
                ASSERT_NE(info, nullptr);
                cg::CGColorConversionInfoConvertPlanes(*info, planes[0], planes[1], planes[2], 13);
                for (std::size_t i = 0; i < 13; ++i)
                    for (int k = 0; k < 3; ++k)
                        EXPECT_EQ(std::memcmp(&planes[k][i], &pixels[(first + i) * 4 + std::size_t(k)], 4), 0) << first + i << " " << k;
            }
        }
    }
    EXPECT_EQ(cg::CGColorConversionInfoCreate(named(cg::kCGColorSpaceSRGB), cg::CGColorSpaceCreateDeviceRGB()), nullptr);
}

// Between parametric spaces the conversion runs in single precision; against the
// double-precision computation every channel stays within 3e-6 of the pixel's
// largest channel (or of 1 when all are smaller), 2e-5 when encoding PQ, on
// every curve, over negative, small, ordinary and bright values.
TEST(CGConvertPixels, ParametricSpacesInSinglePrecisionStayNearADoubleComputation) {
    const Space spaces[] = {
        {cg::kCGColorSpaceSRGB, cg::kRec709Primaries, cg::kD65, Curve::SRGB},
        {cg::kCGColorSpaceExtendedLinearSRGB, cg::kRec709Primaries, cg::kD65, Curve::Linear},
        {cg::kCGColorSpaceITUR_709, cg::kRec709Primaries, cg::kD65, Curve::BT709},
        {cg::kCGColorSpaceDCIP3, cg::kP3Primaries, cg::kDCIWhite, Curve::Gamma26},
        {cg::kCGColorSpaceITUR_2100_PQ, cg::kRec2020Primaries, cg::kD65, Curve::PQ},
        {cg::kCGColorSpaceACESCGLinear, cg::kAP1Primaries, cg::kD60, Curve::Linear},
        {cg::kCGColorSpaceDisplayP3, cg::kP3Primaries, cg::kD65, Curve::SRGB},
    };
    std::vector<float> values;
    for (int i = -40; i <= 200; ++i) values.push_back(float(i) / 100.0f);
    for (float v : {1e-6f, 3e-4f, 0.0031308f, 0.018f, 0.04045f, 0.081f, 0.3f, 4.0f, 10.0f, 49.0f}) values.push_back(v);
    for (const Space& from : spaces) {
        for (const Space& to : spaces) {
            if (&from == &to) continue;
            SCOPED_TRACE(testing::Message() << from.name << " to " << to.name);
            std::vector<float> pixels;
            for (std::size_t i = 0; i < values.size(); ++i) {
                // PQ code values lie in 0..1 (beyond 1 its curve has no meaning).
                auto value = [&](std::size_t k) { return from.curve == Curve::PQ ? std::fabs(values[k]) / 49.0f : values[k]; };
                pixels.insert(pixels.end(), {value(i), value((i * 7 + 3) % values.size()), value((i * 13 + 5) % values.size()), 1.0f});
            }
            const std::vector<float> input = pixels;
            ASSERT_TRUE(cg::CGConvertPixels(named(from.name), named(to.name), pixels.data(), pixels.size() / 4));
            const cg::Matrix3 m = cg::multiply(cg::inverse(toD50(to)), toD50(from));
            for (std::size_t i = 0; i < pixels.size(); i += 4) {
                const cg::Vector3 linear = cg::multiply(m, cg::Vector3{curveOf(from.curve, input[i], false), curveOf(from.curve, input[i + 1], false),
                                                            curveOf(from.curve, input[i + 2], false)});
                cg::Vector3 expected;
                double scale = 1.0;
                for (std::size_t c = 0; c < 3; ++c) {
                    expected[c] = curveOf(to.curve, linear[c], true);
                    scale = std::max(scale, std::fabs(expected[c]));
                }
                for (std::size_t c = 0; c < 3; ++c) {
                    // BT.709's two segments miss each other by 2.4e-4 at 0.018: a value
                    // that float rounding moves across the break lands on the other one.
                    if (to.curve == Curve::BT709 && std::fabs(std::fabs(linear[c]) - 0.018) < 1e-6) continue;
                    const double error = std::fabs(pixels[i + c] - expected[c]) / scale;
                    EXPECT_LE(error, to.curve == Curve::PQ ? 2e-5 : 3e-6) << input[i] << " " << input[i + 1] << " " << input[i + 2] << " channel " << c;
                }
                EXPECT_EQ(pixels[i + 3], 1.0f);
            }
        }
    }
}

}  // namespace qx_color_profile_test
