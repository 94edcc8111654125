// SPDX-License-Identifier: Apache-2.0
// The fast log2, exp2, pow, log, log10, exp and exp10 (and the single-precision
// family of run-time programs, with its atan2) against long double
// references across the whole float domain, their special values against C's functions, and the scalar,
// 4-wide and 8-wide forms bit for bit against each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "metal/MTLFastMath.h"
#include "QXTestSupport.h"

namespace {

using qxtest::fromBits;
using qxtest::bitsOf;
using mtl::fast::f32x4;
using mtl::fast::f32x8;

constexpr double kBound = 3e-6;

// Relative error against the exact value, for results in the normal range;
// results below it are held to the subnormal spacing instead.
double error(float got, long double exact) {
    if (std::isinf(exact) || std::fabs(exact) > 3.4028234663852886e38L) return std::isinf(got) && (got > 0) == (exact > 0) ? 0 : 1;
    if (std::fabs(exact) < 1.1754943508222875e-38L) return std::fabs((long double)got - exact) <= 0x1p-149L ? 0 : 1;
    return double(std::fabs(((long double)got - exact) / exact));
}

// Every `stride`-th bit pattern from `first` to `last` (inclusive).
std::vector<float> sweep(std::uint32_t first, std::uint32_t last, std::uint32_t stride) {
    std::vector<float> out;
    for (std::uint64_t b = first; b <= last; b += stride) out.push_back(fromBits(std::uint32_t(b)));
    out.push_back(fromBits(last));
    return out;
}

// The 8-wide and 4-wide forms over `in`, to compare with the scalar form.
template <class Eight, class Four> void wide(const std::vector<float>& in, std::vector<float>& eight, std::vector<float>& four,
                                             Eight e, Four f) {
    eight.resize(in.size());
    four.resize(in.size());
    for (std::size_t i = 0; i + 8 <= in.size(); i += 8) {
        f32x8 x, r;
        std::memcpy(&x, &in[i], 32);
        e(x, r);
        std::memcpy(&eight[i], &r, 32);
        for (int h = 0; h < 2; ++h) {
            f32x4 q;
            std::memcpy(&q, &in[i + 4 * h], 16);
            const f32x4 s = f(q);
            std::memcpy(&four[i + 4 * h], &s, 16);
        }
    }
}

template <class Scalar, class Eight, class Four, class Reference>
void checkUnary(const std::vector<float>& in, Scalar scalar, Eight e, Four f, Reference reference, const char* name,
                double bound = kBound) {
    std::vector<float> eight, four;
    wide(in, eight, four, e, f);
    double worst = 0;
    float worstAt = 0;
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const float r = scalar(in[i]);
        if (i < in.size() / 8 * 8 && (bitsOf(r) != bitsOf(eight[i]) || bitsOf(r) != bitsOf(four[i]))) ++mismatches;
        const double err = error(r, reference(in[i]));
        if (err > worst) {
            worst = err;
            worstAt = in[i];
        }
    }
    EXPECT_LE(worst, bound) << name << " worst at " << worstAt;
    EXPECT_EQ(mismatches, 0u) << name << ": scalar and vector forms differ";
}

TEST(MTLFastMath, Log2IsWithinTheBoundOnEveryPositiveFloatAndVectorFormsAgree) {
    // Every 211th positive pattern (subnormals, all binades, up to infinity), and
    // every float in [0.875, 1.125] where log2 passes through 0.
    std::vector<float> in = sweep(1, 0x7f800000u, 211);
    const std::vector<float> nearOne = sweep(bitsOf(0.875f), bitsOf(1.125f), 1);
    in.insert(in.end(), nearOne.begin(), nearOne.end());
    checkUnary(in, [](float x) { return mtl::fast::log2(x); }, [](const f32x8& x, f32x8& r) { mtl::fast::log2(x, r); },
               [](const f32x4& x) { return mtl::fast::log2(x); }, [](float x) { return std::log2(static_cast<long double>(x)); },
               "log2");
    EXPECT_EQ(mtl::fast::log2(1.0f), 0.0f);
    EXPECT_EQ(mtl::fast::log2(8.0f), 3.0f);
}

TEST(MTLFastMath, Exp2IsWithinTheBoundOnEveryFloatAndVectorFormsAgree) {
    // Every 211th pattern of both signs up to |x| = 256, beyond which the result
    // is 0 or infinite; the sweep includes the subnormal results.
    std::vector<float> in = sweep(0, bitsOf(256.0f), 211);
    const std::vector<float> negative = sweep(0x80000000u, bitsOf(-256.0f), 211);
    in.insert(in.end(), negative.begin(), negative.end());
    checkUnary(in, [](float x) { return mtl::fast::exp2(x); }, [](const f32x8& x, f32x8& r) { mtl::fast::exp2(x, r); },
               [](const f32x4& x) { return mtl::fast::exp2(x); }, [](float x) { return std::exp2(static_cast<long double>(x)); },
               "exp2");
    EXPECT_EQ(mtl::fast::exp2(0.0f), 1.0f);
    EXPECT_EQ(mtl::fast::exp2(-3.0f), 0.125f);
    EXPECT_EQ(mtl::fast::exp2(-149.0f), 0x1p-149f);
}

// Logarithms' operands: every 1009th positive pattern and every 7th float near 1.
std::vector<float> logarithmOperands() {
    std::vector<float> positive = sweep(1, 0x7f800000u, 1009);
    const std::vector<float> nearOne = sweep(bitsOf(0.875f), bitsOf(1.125f), 7);
    positive.insert(positive.end(), nearOne.begin(), nearOne.end());
    return positive;
}

// Exponentials' operands: every 1009th pattern of both signs up to |x| = limit.
std::vector<float> bothSigns(float limit) {
    std::vector<float> in = sweep(0, bitsOf(limit), 1009);
    const std::vector<float> negative = sweep(0x80000000u, bitsOf(-limit), 1009);
    in.insert(in.end(), negative.begin(), negative.end());
    return in;
}

TEST(MTLFastMath, OtherBasesAreWithinTheBoundAndVectorFormsAgree) {
    // Exponentials up to where the result leaves the float range.
    const std::vector<float> positive = logarithmOperands();
    using mtl::fast::f32x4;
    checkUnary(positive, [](float x) { return mtl::fast::log(x); }, [](const f32x8& x, f32x8& r) { mtl::fast::log(x, r); },
               [](const f32x4& x) { return mtl::fast::log(x); }, [](float x) { return std::log(static_cast<long double>(x)); },
               "log");
    checkUnary(positive, [](float x) { return mtl::fast::log10(x); }, [](const f32x8& x, f32x8& r) { mtl::fast::log10(x, r); },
               [](const f32x4& x) { return mtl::fast::log10(x); },
               [](float x) { return std::log10(static_cast<long double>(x)); }, "log10");
    checkUnary(bothSigns(110.0f), [](float x) { return mtl::fast::exp(x); }, [](const f32x8& x, f32x8& r) { mtl::fast::exp(x, r); },
               [](const f32x4& x) { return mtl::fast::exp(x); }, [](float x) { return std::exp(static_cast<long double>(x)); },
               "exp");
    checkUnary(bothSigns(48.0f), [](float x) { return mtl::fast::exp10(x); }, [](const f32x8& x, f32x8& r) { mtl::fast::exp10(x, r); },
               [](const f32x4& x) { return mtl::fast::exp10(x); },
               [](float x) { return std::pow(10.0L, static_cast<long double>(x)); }, "exp10");
    EXPECT_EQ(mtl::fast::log(1.0f), 0.0f);
    EXPECT_EQ(mtl::fast::log10(1000.0f), 3.0f);
    EXPECT_EQ(mtl::fast::exp(0.0f), 1.0f);
    EXPECT_EQ(mtl::fast::exp10(2.0f), 100.0f);
}

// Operand pairs for pow. x: every binade, both signs, random mantissas; y:
// integers, halves, the display and camera exponents, and random values scaled
// to keep y log2|x| inside and just past the float range.
void powOperands(std::vector<float>& xs, std::vector<float>& ys) {
    std::mt19937 random(12);
    const float fixedY[] = {0.0f, 1.0f, -1.0f, 2.0f, 3.0f, -3.0f, 0.5f, 2.4f, 1.0f / 2.4f, 2.6f, 0.45f, 0.1593017578125f,
                            78.84375f, 1.0f / 78.84375f, 2.2f, -0.5f, 7.0f, 33.0f, -33.0f, 1e-7f, 16777215.0f};
    std::uniform_int_distribution<std::uint32_t> mantissa(0, 0x7fffff);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    for (std::uint32_t exponent = 0; exponent < 255; ++exponent) {
        for (int k = 0; k < 24; ++k) {
            const float x = fromBits((exponent << 23) | mantissa(random)) * (k % 4 == 3 ? -1.0f : 1.0f);
            const float ax = std::fabs(x);
            const double l = std::log2(double(ax));
            for (float y : fixedY) {
                xs.push_back(x);
                ys.push_back(y);
            }
            for (int j = 0; j < 8; ++j) {
                xs.push_back(ax);
                // Alternately across the whole range and within |y log2 x| <= 16.
                const double reach = j % 2 ? 160.0 : 16.0;
                ys.push_back(l != 0 ? float(unit(random) * reach / std::fabs(l)) : unit(random) * 100.0f);
            }
        }
    }
    while (xs.size() % 8) {
        xs.push_back(1.5f);
        ys.push_back(2.0f);
    }
}

// Each of the scalar, 4-wide and 8-wide forms of a pow over powOperands: the
// same bits, NaN where C's is, and a relative error within bound(|y log2|x||);
// results in the subnormal range within half their spacing, or with
// `subnormalAsNormal` within the bound relative to the smallest normal float.
template <class Scalar, class Four, class Eight, class Bound>
void checkPow(Scalar scalar, Four four, Eight eight, Bound bound, const char* name, bool subnormalAsNormal = false) {
    std::vector<float> xs, ys;
    powOperands(xs, ys);
    double worstExcess = 0;
    float worstX = 0, worstY = 0;
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < xs.size(); i += 8) {
        f32x8 x, y, r8;
        std::memcpy(&x, &xs[i], 32);
        std::memcpy(&y, &ys[i], 32);
        eight(x, y, r8);
        for (int lane = 0; lane < 8; ++lane) {
            const float r = scalar(xs[i + lane], ys[i + lane]);
            const f32x4 r4 = four(f32x4{xs[i + lane]}, f32x4{ys[i + lane]});
            if (bitsOf(r) != bitsOf(r8[lane]) || bitsOf(r) != bitsOf(r4[0])) ++mismatches;
            const long double exact = std::pow(static_cast<long double>(xs[i + lane]), static_cast<long double>(ys[i + lane]));
            if (std::isnan(exact)) {
                EXPECT_TRUE(std::isnan(r)) << name << " " << xs[i + lane] << " ^ " << ys[i + lane];
                continue;
            }
            const double t = std::fabs(double(ys[i + lane]) * std::log2(std::fabs(double(xs[i + lane]))));
            double excess = error(r, exact) / bound(t);
            // A result below the normal range keeps the error of the smallest
            // normal one, in absolute terms, beyond its own half spacing.
            if (subnormalAsNormal && std::fabs(exact) < 1.1754943508222875e-38L)
                excess = std::fabs((long double)r - exact) <= 0x1p-149L + bound(t) * 0x1p-126L ? 0 : 2;
            if (excess > worstExcess) {
                worstExcess = excess;
                worstX = xs[i + lane];
                worstY = ys[i + lane];
            }
        }
    }
    EXPECT_LE(worstExcess, 1.0) << name << " worst at " << worstX << " ^ " << worstY;
    EXPECT_EQ(mismatches, 0u) << name << ": scalar and vector forms differ";
}

TEST(MTLFastMath, PowIsWithinTheBoundAcrossBothOperandsAndVectorFormsAgree) {
    checkPow([](float x, float y) { return mtl::fast::pow(x, y); },
             [](const f32x4& x, const f32x4& y) { return mtl::fast::pow(x, y); },
             [](const f32x8& x, const f32x8& y, f32x8& r) { mtl::fast::pow(x, y, r); }, [](double) { return kBound; },
             "pow");
}

// The single-precision family of programs compiled at run time, at the bounds
// its header states: log2 and log within 3e-7, log10 within 4e-7, exp2, exp
// and exp10 within 2e-7, pow within 2e-7 + 1.8e-7 |y log2|x||.
TEST(MTLFastMath, SingleFamilyIsWithinItsBoundsAndVectorFormsAgree) {
    namespace single = mtl::fast::single;
    const std::vector<float> positive = logarithmOperands();
    checkUnary(positive, [](float x) { return single::log2(x); }, [](const f32x8& x, f32x8& r) { single::log2(x, r); },
               [](const f32x4& x) { return single::log2(x); }, [](float x) { return std::log2(static_cast<long double>(x)); },
               "single log2", 3e-7);
    checkUnary(bothSigns(256.0f), [](float x) { return single::exp2(x); }, [](const f32x8& x, f32x8& r) { single::exp2(x, r); },
               [](const f32x4& x) { return single::exp2(x); }, [](float x) { return std::exp2(static_cast<long double>(x)); },
               "single exp2", 2e-7);
    checkUnary(positive, [](float x) { return single::log(x); }, [](const f32x8& x, f32x8& r) { single::log(x, r); },
               [](const f32x4& x) { return single::log(x); }, [](float x) { return std::log(static_cast<long double>(x)); },
               "single log", 3e-7);
    checkUnary(positive, [](float x) { return single::log10(x); }, [](const f32x8& x, f32x8& r) { single::log10(x, r); },
               [](const f32x4& x) { return single::log10(x); },
               [](float x) { return std::log10(static_cast<long double>(x)); }, "single log10", 4e-7);
    checkUnary(bothSigns(110.0f), [](float x) { return single::exp(x); }, [](const f32x8& x, f32x8& r) { single::exp(x, r); },
               [](const f32x4& x) { return single::exp(x); }, [](float x) { return std::exp(static_cast<long double>(x)); },
               "single exp", 2e-7);
    checkUnary(bothSigns(48.0f), [](float x) { return single::exp10(x); }, [](const f32x8& x, f32x8& r) { single::exp10(x, r); },
               [](const f32x4& x) { return single::exp10(x); },
               [](float x) { return std::pow(10.0L, static_cast<long double>(x)); }, "single exp10", 2e-7);
    checkPow([](float x, float y) { return single::pow(x, y); },
             [](const f32x4& x, const f32x4& y) { return single::pow(x, y); },
             [](const f32x8& x, const f32x8& y, f32x8& r) { single::pow(x, y, r); },
             [](double t) { return 2e-7 + 1.8e-7 * t; }, "single pow", true);
    EXPECT_EQ(single::log(1.0f), 0.0f);
    EXPECT_EQ(single::exp(0.0f), 1.0f);
    EXPECT_EQ(single::exp10(2.0f), 100.0f);
    EXPECT_EQ(single::pow(2.0f, 10.0f), 1024.0f);
}

TEST(MTLFastMath, SingleAtan2IsWithinItsBoundAndSpecialValuesFollowC) {
    // Every quadrant and ratio: random pairs in the unit square, random bit
    // patterns over the whole range (subnormal and underflowing ratios), and every
    // ratio around the reduction point tan(pi / 12) and 1.
    std::mt19937 g(7);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::vector<std::pair<float, float>> pairs;
    for (int i = 0; i < 2000000; ++i) pairs.emplace_back(unit(g), unit(g));
    for (int i = 0; i < 1000000; ++i) {
        const float y = fromBits(std::uint32_t(g())), x = fromBits(std::uint32_t(g()));
        if (!std::isnan(y) && !std::isnan(x)) pairs.emplace_back(y, x);
    }
    for (float a = 0.26f; a < 0.28f; a = std::nextafter(a, 1.0f)) pairs.emplace_back(a, 1.0f);
    for (float a = 0.999f; a <= 1.0f; a = std::nextafter(a, 2.0f)) pairs.emplace_back(-1.0f, -a);
    double worst = 0;
    for (const auto& [y, x] : pairs) {
        const float got = mtl::fast::single::atan2(y, x);
        const long double exact = std::atan2((long double)y, (long double)x);
        ASSERT_EQ(std::signbit(got), std::signbit(exact)) << y << ", " << x;
        worst = std::max(worst, exact == 0 ? double(got != 0) : error(got, exact));
    }
    EXPECT_LE(worst, 4e-7);

    const float inf = INFINITY, nan = std::nanf("");
    const float values[] = {nan, -inf, -2.0f, -1.0f, -0.0f, 0.0f, 1e-45f, 1.0f, 3.0f, inf};
    for (float y : values)
        for (float x : values) pairs.emplace_back(y, x);
    // The 8-wide form, eight pairs at a time, gives the scalar form's bits.
    for (std::size_t i = 0; i + 8 <= pairs.size(); i += 8) {
        f32x8 y8, x8, r8;
        for (int k = 0; k < 8; ++k) y8[k] = pairs[i + k].first, x8[k] = pairs[i + k].second;
        mtl::fast::single::atan2(y8, x8, r8);
        for (int k = 0; k < 8; ++k) {
            const float scalar = mtl::fast::single::atan2(pairs[i + k].first, pairs[i + k].second);
            ASSERT_TRUE(bitsOf(r8[k]) == bitsOf(scalar) || (std::isnan(r8[k]) && std::isnan(scalar)))
                << pairs[i + k].first << ", " << pairs[i + k].second;
        }
    }
    for (float y : values) {
        for (float x : values) {
            const float got = mtl::fast::single::atan2(y, x), expected = std::atan2(y, x);
            if (std::isnan(expected)) EXPECT_TRUE(std::isnan(got)) << y << ", " << x;
            else if (std::fabs(expected) < 1e-38f) EXPECT_EQ(bitsOf(got), bitsOf(expected)) << y << ", " << x;  // zeros, subnormals
            else EXPECT_LE(error(got, std::atan2((long double)y, (long double)x)), 4e-7) << y << ", " << x;
        }
    }
}

TEST(MTLFastMath, SpecialValuesFollowC) {
    const float inf = INFINITY, nan = std::nanf("");
    const float values[] = {nan, -inf, -2.0f, -1.0f, -0.5f, -0.0f, 0.0f, 1e-45f, 0.5f, 1.0f, 2.0f, 3.0f, inf};
    auto same = [](float a, float b) { return (std::isnan(a) && std::isnan(b)) || bitsOf(a) == bitsOf(b); };
    for (float x : values) {
        EXPECT_TRUE(same(mtl::fast::log2(x), std::log2(x)) || (std::isfinite(std::log2(x)) && x > 0)) << "log2 " << x;
        EXPECT_TRUE(same(mtl::fast::exp2(x), std::exp2(x)) || std::isfinite(x)) << "exp2 " << x;
        EXPECT_TRUE(same(mtl::fast::log(x), std::log(x)) || (std::isfinite(std::log(x)) && x > 0)) << "log " << x;
        EXPECT_TRUE(same(mtl::fast::log10(x), std::log10(x)) || (std::isfinite(std::log10(x)) && x > 0)) << "log10 " << x;
        EXPECT_TRUE(same(mtl::fast::exp(x), std::exp(x)) || std::isfinite(x)) << "exp " << x;
        EXPECT_TRUE(same(mtl::fast::exp10(x), std::pow(10.0f, x)) || std::isfinite(x)) << "exp10 " << x;
        EXPECT_TRUE(same(mtl::fast::single::log2(x), std::log2(x)) || (std::isfinite(std::log2(x)) && x > 0)) << "single log2 " << x;
        EXPECT_TRUE(same(mtl::fast::single::exp2(x), std::exp2(x)) || std::isfinite(x)) << "single exp2 " << x;
        EXPECT_TRUE(same(mtl::fast::single::log(x), std::log(x)) || (std::isfinite(std::log(x)) && x > 0)) << "single log " << x;
        EXPECT_TRUE(same(mtl::fast::single::log10(x), std::log10(x)) || (std::isfinite(std::log10(x)) && x > 0))
            << "single log10 " << x;
        EXPECT_TRUE(same(mtl::fast::single::exp(x), std::exp(x)) || std::isfinite(x)) << "single exp " << x;
        EXPECT_TRUE(same(mtl::fast::single::exp10(x), std::pow(10.0f, x)) || std::isfinite(x)) << "single exp10 " << x;
        for (float y : values) {
            const float expected = std::pow(x, y);
            for (const float got : {mtl::fast::pow(x, y), mtl::fast::single::pow(x, y)}) {
                // Finite, non-trivial results are held to the bounds above; here
                // every NaN, infinity, zero and exact 1 must be C's.
                if (std::isnan(expected) || std::isinf(expected) || expected == 0.0f || expected == 1.0f)
                    EXPECT_TRUE(same(got, expected)) << "pow(" << x << ", " << y << ") = " << got << ", C gives " << expected;
                else
                    EXPECT_LE(error(got, std::pow((long double)x, (long double)y)), kBound) << x << " ^ " << y;
            }
        }
    }
}

}  // namespace
