// SPDX-License-Identifier: Apache-2.0
// The eight-pixel types of run-time programs against the one-pixel functions of
// the kernel header, bit for bit and lane by lane, over values that test the
// rules: NaN, infinities, signed zeros, subnormals, negatives and the ordinary.
#include <gtest/gtest.h>

#include <cmath>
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

}  // namespace
