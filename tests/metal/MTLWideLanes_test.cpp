// SPDX-License-Identifier: Apache-2.0
// The eight-pixel types of run-time programs against the one-pixel functions of
// the kernel header, bit for bit and lane by lane, over values that test the
// rules: NaN, infinities, signed zeros, subnormals, negatives and the ordinary.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#define QX_METAL_PROGRAM_MATH 1
#include "metal/MTLTypes.h"
#include "metal/MTLWideLanes.h"
#include "QXTestSupport.h"

namespace {

using qxtest::bitsOf;

namespace wide = mtl::wide;

bool same(float a, float b) { return bitsOf(a) == bitsOf(b) || (std::isnan(a) && std::isnan(b)); }

const std::vector<float> kValues = {NAN,   -INFINITY, -3.5f, -1.0f, -0.25f, -0.0f,  0.0f,      1e-42f, 1e-10f,
                                    0.18f, 0.5f,      1.0f,  2.0f,  3.0f,   7.25f, 65504.0f, INFINITY};

// Every pair of values, eight lanes at a time.
void forEachPair(const std::function<void(const float*, const float*)>& check) {
    std::vector<float> xs, ys;
    for (float x : kValues)
        for (float y : kValues) xs.push_back(x), ys.push_back(y);
    while (xs.size() % 8) xs.push_back(1.0f), ys.push_back(1.0f);
    for (std::size_t i = 0; i < xs.size(); i += 8) check(&xs[i], &ys[i]);
}

wide::f1 load(const float* p) {
    wide::F8 v;
    for (int k = 0; k < 8; ++k) v[k] = p[k];
    return v;
}

TEST(MTLWideLanes, FunctionsGiveTheOnePixelBitsInEveryLane) {
    using Wide = std::function<wide::f1(const wide::f1&, const wide::f1&)>;
    using One = std::function<float(float, float)>;
    const std::vector<std::tuple<std::string, Wide, One>> cases = {
        {"+", [](auto& a, auto& b) { return a + b; }, [](float a, float b) { return a + b; }},
        {"-", [](auto& a, auto& b) { return a - b; }, [](float a, float b) { return a - b; }},
        {"*", [](auto& a, auto& b) { return a * b; }, [](float a, float b) { return a * b; }},
        {"/", [](auto& a, auto& b) { return a / b; }, [](float a, float b) { return a / b; }},
        {"neg", [](auto& a, auto&) { return -a; }, [](float a, float) { return -a; }},
        {"min", [](auto& a, auto& b) { return wide::min(a, b); }, [](float a, float b) { return mtl::min(a, b); }},
        {"max", [](auto& a, auto& b) { return wide::max(a, b); }, [](float a, float b) { return mtl::max(a, b); }},
        {"clamp", [](auto& a, auto& b) { return wide::clamp(a, b, wide::f1(2.0f)); },
         [](float a, float b) { return mtl::clamp(a, b, 2.0f); }},
        {"abs", [](auto& a, auto&) { return wide::abs(a); }, [](float a, float) { return mtl::abs(a); }},
        {"sqrt", [](auto& a, auto&) { return wide::sqrt(a); }, [](float a, float) { return mtl::sqrt(a); }},
        {"sign", [](auto& a, auto&) { return wide::sign(a); }, [](float a, float) { return mtl::sign(a); }},
        {"mix", [](auto& a, auto& b) { return wide::mix(a, b, wide::f1(0.25f)); },
         [](float a, float b) { return mtl::mix(a, b, 0.25f); }},
        {"select", [](auto& a, auto& b) { return wide::select(a, b, a < b); },
         [](float a, float b) { return mtl::select(a, b, a < b); }},
        {"!(a<b)", [](auto& a, auto& b) { return wide::f1(!(a < b)); }, [](float a, float b) { return float(!(a < b)); }},
        {"a>=b", [](auto& a, auto& b) { return wide::f1(a >= b); }, [](float a, float b) { return float(a >= b); }},
        {"a!=b", [](auto& a, auto& b) { return wide::f1(a != b); }, [](float a, float b) { return float(a != b); }},
        {"int", [](auto& a, auto&) { return wide::f1(wide::i1(wide::clamp(a, -8.0f, 8.0f))); },
         [](float a, float) { return float(int(mtl::clamp(a, -8.0f, 8.0f))); }},
        {"int==", [](auto& a, auto&) { return wide::f1(wide::i1(wide::clamp(a, -8.0f, 8.0f)) == 2); },
         [](float a, float) { return float(int(mtl::clamp(a, -8.0f, 8.0f)) == 2); }},
        {"pow", [](auto& a, auto& b) { return wide::pow(a, b); }, [](float a, float b) { return mtl::pow(a, b); }},
        {"atan2", [](auto& a, auto& b) { return wide::atan2(a, b); }, [](float a, float b) { return mtl::atan2(a, b); }},
        {"log", [](auto& a, auto&) { return wide::log(a); }, [](float a, float) { return mtl::log(a); }},
        {"log2", [](auto& a, auto&) { return wide::log2(a); }, [](float a, float) { return mtl::log2(a); }},
        {"log10", [](auto& a, auto&) { return wide::log10(a); }, [](float a, float) { return mtl::log10(a); }},
        {"exp", [](auto& a, auto&) { return wide::exp(a); }, [](float a, float) { return mtl::exp(a); }},
        {"exp2", [](auto& a, auto&) { return wide::exp2(a); }, [](float a, float) { return mtl::exp2(a); }},
        {"exp10", [](auto& a, auto&) { return wide::exp10(a); }, [](float a, float) { return mtl::exp10(a); }},
    };
    for (const auto& [name, wideFn, oneFn] : cases) {
        forEachPair([&](const float* x, const float* y) {
            const wide::f1 r = wideFn(load(x), load(y));
            for (int k = 0; k < 8; ++k)
                EXPECT_TRUE(same(r.v[k], oneFn(x[k], y[k]))) << name << "(" << x[k] << ", " << y[k] << ") = " << r.v[k];
        });
    }
}

TEST(MTLWideLanes, VectorsMatricesAndLayoutFollowTheOnePixelTypes) {
    // Eight pixels with their own float4 each.
    mtl::float4 pixels[8];
    for (int k = 0; k < 8; ++k)
        pixels[k] = mtl::float4(kValues[k + 2], kValues[k + 6] * 0.5f, 0.125f * float(k) - 0.3f, kValues[k + 8]);
    wide::f4 w;
    wide::load(pixels, w);
    const mtl::float4x4 m(0.7f, 0.04f, -0.005f, 0.0f, 0.14f, 0.86f, 0.004f, 0.0f, 0.16f, 0.09f, 1.001f, 0.0f, 0.0f, 0.0f,
                          0.0f, 1.0f);
    const wide::f3 gamma(wide::f1(0.41f), wide::f1(2.2f), wide::f1(1.0f));
    wide::f4 out = m * w;
    out.rgb = wide::pow(wide::max(wide::f3(0.0f, 0.0f, 0.0f), out.rgb), gamma) * out.rgb.g + out.rgb;
    out.rgb.r = out.rgb.r - wide::dot(w, out);
    out.a = wide::sign(out.rgb.b);
    mtl::float4 back[8];
    wide::store(out, back);
    for (int k = 0; k < 8; ++k) {
        mtl::float4 p = m * pixels[k];
        p.rgb = mtl::pow(mtl::max(mtl::float3(0.0f, 0.0f, 0.0f), p.rgb), mtl::float3(0.41f, 2.2f, 1.0f)) * p.rgb.g + p.rgb;
        p.rgb.r = p.rgb.r - mtl::dot(pixels[k], p);
        p.a = mtl::sign(p.rgb.b);
        for (int c = 0; c < 4; ++c) EXPECT_TRUE(same(back[k][c], p[c])) << "pixel " << k << " lane " << c;
    }
}

TEST(MTLWideLanes, QuadraticCurveTakesTheSegmentOrTangentOfEachLane) {
    // Curve 0 has no coefficients (the identity); curve 1 has the knots 0, 1, 2
    // and two segments: (t + 0.5) t on [0, 1), (2 t + 1.5) t + 1 on [1, 2].
    // Below 0 it follows 0.5 x; above 2 the tangent 5.5 (x - 2) + 4.5.
    const int knotsOffsets[] = {-1, 0, 0, 3};
    const float knots[] = {0.0f, 1.0f, 2.0f};
    const int coefsOffsets[] = {-1, 0, 0, 6};
    const float coefs[] = {1.0f, 2.0f, 0.5f, 1.5f, 0.0f, 1.0f};
    const float x[8] = {-1.0f, 0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, NAN};
    const float expected[8] = {-0.5f, 0.0f, 0.5f, 1.0f, 2.25f, 4.5f, 10.0f, NAN};
    const wide::f1 identity = wide::quadraticCurve(knotsOffsets, knots, coefsOffsets, coefs, 0, load(x));
    const wide::f1 curve = wide::quadraticCurve(knotsOffsets, knots, coefsOffsets, coefs, 1, load(x));
    for (int k = 0; k < 8; ++k) {
        EXPECT_TRUE(same(identity.v[k], x[k])) << x[k];
        EXPECT_TRUE(same(curve.v[k], expected[k])) << x[k] << " gives " << curve.v[k];
    }
}

TEST(MTLWideLanes, QuadraticCurveReadsEverySegmentOfShortAndLongTables) {
    // Curves of n constant segments (A = B = 0, C = j on [j, j + 1)): short
    // tables are picked from registers (up to 8 and up to 16 values), longer
    // ones read lane by lane; lanes spread over all the segments.
    for (const int n : {5, 13, 19}) {
        std::vector<float> knots, coefs(3 * std::size_t(n), 0.0f);
        for (int j = 0; j <= n; ++j) knots.push_back(float(j));
        for (int j = 0; j < n; ++j) coefs[2 * std::size_t(n) + std::size_t(j)] = float(j);
        const int knotsOffsets[] = {0, n + 1}, coefsOffsets[] = {0, 3 * n};
        for (int first = 0; first < n; first += 8) {
            float x[8];
            for (int k = 0; k < 8; ++k) x[k] = float((first + k) % n) + 0.5f;
            const wide::f1 r = wide::quadraticCurve(knotsOffsets, knots.data(), coefsOffsets, coefs.data(), 0, load(x));
            for (int k = 0; k < 8; ++k) EXPECT_EQ(r.v[k], float((first + k) % n)) << n << " segments, x " << x[k];
        }
    }
}

// The functions a channel table is built from in the tests below, one a
// channel, each worked out in double and rounded once: a display's power, a
// rational tone curve, an exponential, and a halved clamp with a corner at 0.3.
// Alpha's value at 1 (0.5) is none of the colour channels', so a table that
// answers alpha from a colour channel's lane or row shows it.
double channelTableTruth(int c, double v) {
    switch (c) {
        case 0: return std::pow(v, 1.0 / 2.4);
        case 1: return v / (v + 0.18);
        case 2: return std::exp2(3.9 * std::log2(10.0) * (v < 1.0 ? v : 1.0));
        default: return 0.5 * (v > 0.3 ? v : 0.3);
    }
}

struct ChannelTableFixture {
    std::unique_ptr<wide::ChannelTable> table = std::make_unique<wide::ChannelTable>([](float v) {
        mtl::float4 r;
        for (int c = 0; c < 4; ++c) r[c] = float(channelTableTruth(c, double(v)));
        return r;
    });
};

TEST(MTLWideLanes, ChannelTableAnswersWithinItsBoundWhereTheCurveIsSmooth) {
    // Values spread over every segment from 2^-20 to 2^20 (a fixed sequence of
    // bit patterns), against the functions in double: the smooth channels answer
    // everywhere, within 2^-19 relative; the clamp everywhere but in the
    // segment that holds its corner, where the lanes are left to the exact steps.
    const ChannelTableFixture f;
    const double corner = 0.3;
    double worst = 0.0;
    std::uint32_t bits = 0x3580'0000u;  // 2^-20
    std::uint32_t state = 12345u;
    while (bits < 0x4980'0000u) {  // 2^20
        float x[8];
        for (int k = 0; k < 8; ++k) {
            state = state * 1664525u + 1013904223u;
            x[k] = std::bit_cast<float>(bits + (state >> 15));  // within the segment
        }
        bits += 1u << 17;  // the next segment
        for (int c = 0; c < 4; ++c) {
            wide::F8 out;
            wide::I8 inside;
            f.table->lookup(c, load(x).v, out, inside);
            for (int k = 0; k < 8; ++k) {
                const double truth = channelTableTruth(c, double(x[k]));
                const std::uint32_t segment = (std::bit_cast<std::uint32_t>(x[k]) - 0x3580'0000u) >> 17;
                const bool atCorner = c == 3 && segment == (std::bit_cast<std::uint32_t>(float(corner)) - 0x3580'0000u) >> 17;
                if (atCorner) {
                    EXPECT_EQ(inside[k], 0) << "clamp's corner answered at " << x[k];
                    continue;
                }
                ASSERT_NE(inside[k], 0) << "channel " << c << " left out " << x[k];
                const double error = std::fabs(double(out[k]) - truth) / std::fabs(truth);
                worst = std::max(worst, error);
                ASSERT_LE(error, 0x1p-19) << "channel " << c << " at " << x[k] << ": " << out[k] << " for " << truth;
            }
        }
    }
    std::printf("largest relative error of the table: %.3g\n", worst);
}

TEST(MTLWideLanes, ChannelTableLeavesOutWhatItCannotBound) {
    // +0 is tabulated; -0, negatives, values below 2^-20 or from 2^20 on, NaN
    // and infinities are not. A value at a segment's start is the run's own.
    const ChannelTableFixture f;
    const float x[8] = {0.0f, -0.0f, -0.5f, 0x1p-21f, 0x1p20f, NAN, INFINITY, 1.0f};
    const bool answers[8] = {true, false, false, false, false, false, false, true};
    for (int c = 0; c < 4; ++c) {
        wide::F8 out;
        wide::I8 inside;
        f.table->lookupWithZero(c, load(x).v, out, inside);
        for (int k = 0; k < 8; ++k) EXPECT_EQ(inside[k] != 0, answers[k]) << "channel " << c << " value " << x[k];
        EXPECT_EQ(out[0], float(channelTableTruth(c, 0.0))) << c;
        EXPECT_EQ(out[7], float(channelTableTruth(c, 1.0))) << c;
    }
    // apply() takes the exact steps for the lanes left out and the table's values
    // for the others. Alpha of 1 in every lane takes the run's value at 1 without
    // a lookup; colour of 1 in every lane with other alphas must not.
    const auto exact = [](wide::f4& e) {
        for (int c = 0; c < 4; ++c) e.v[c] = wide::F8{} - 7.0f;
    };
    struct Case {
        const char* name;
        int varied;  // the channels that take x; the others take 1
    };
    const Case cases[] = {{"opaque", 0b0111}, {"white", 0b1000}, {"grey", 0b1111}};
    for (const Case& k : cases) {
        wide::f4 p;
        for (int c = 0; c < 4; ++c) p.v[c] = (k.varied >> c & 1) != 0 ? load(x).v : wide::F8{} + 1.0f;
        f.table->apply(p, exact);
        for (int l = 0; l < 8; ++l) {
            for (int c = 0; c < 4; ++c) {
                const float in = (k.varied >> c & 1) != 0 ? x[l] : 1.0f;
                const bool answered = in == 1.0f || answers[l];
                // A lane the table leaves out in any channel: the exact steps
                // answer only the channels the table left out.
                const float expected = answered ? float(channelTableTruth(c, double(in))) : -7.0f;
                EXPECT_EQ(p.v[c][l], expected) << k.name << " channel " << c << " value " << in;
            }
        }
    }
}

TEST(MTLWideLanes, ChannelTableLeavesAlphaAtOneToTheExactStepsWhereItCannotBoundIt) {
    // Alpha jumps inside the segment that starts at 1, so that segment is left
    // out; an alpha of 1 in every lane then takes the exact steps, and the
    // colours, which the table answers, keep the table's values.
    const wide::ChannelTable table([](float v) {
        const float alpha = v < 1.001f ? 0.5f : 2.0f * v;
        return mtl::float4(2.0f * v, 3.0f * v, 4.0f * v, alpha);
    });
    wide::f4 p;
    for (int c = 0; c < 4; ++c) p.v[c] = wide::F8{} + 1.0f;
    table.apply(p, [](wide::f4& e) {
        for (int c = 0; c < 4; ++c) e.v[c] = wide::F8{} - 7.0f;
    });
    for (int l = 0; l < 8; ++l) {
        EXPECT_EQ(p.v[0][l], 2.0f);
        EXPECT_EQ(p.v[1][l], 3.0f);
        EXPECT_EQ(p.v[2][l], 4.0f);
        EXPECT_EQ(p.v[3][l], -7.0f);
    }
}

}  // namespace
