// SPDX-License-Identifier: Apache-2.0
// Rational media time: comparison and sums against an exact Python oracle, the
// ordering of non-numeric times, rounding, scaling and the dictionary forms.
#include "foundation/NSTime.h"

#include <gtest/gtest.h>

#include "QXTestSupport.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();

struct Case {
    const char* op;
    ns::Time a, b;
};

std::string formatResult(const ns::Time& t) {
    if (t.isPositiveInfinity()) return "+inf";
    if (t.isNegativeInfinity()) return "-inf";
    if (!t.isNumeric()) return "non-numeric " + t.description();
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%" PRId64 " %" PRId32 " %d", t.value, t.timescale, t.hasBeenRounded() ? 1 : 0);
    return buffer;
}

}  // namespace

// Comparison, addition and subtraction across timescales must agree with exact
// fractions, including int64 extremes and sums whose common timescale exceeds int32
// or whose value overflows int64 (forcing a rounded, halved timescale).
TEST(NSTime, ArithmeticAgreesWithExactFractions) {
    const std::vector<std::int64_t> values = {0, 1, -1, 2, 7, -7, 1001, 30000, 123456789, -987654321,
                                              kMax64, kMin64, kMax64 - 1, kMin64 + 1, kMax64 / 2, kMin64 / 2,
                                              std::int64_t{1} << 62, -(std::int64_t{1} << 62)};
    const std::vector<std::int32_t> scales = {1, 2, 3, 24, 25, 600, 1000, 1001, 24000, 30000, 44100, 48000, 90000,
                                              2147483647, 2147483646, 2147483629, 65536, 46341};
    std::vector<Case> cases;
    std::mt19937_64 random(20261213);
    auto pickValue = [&](int i) -> std::int64_t {
        switch (i % 3) {
        case 0: return values[random() % values.size()];
        case 1: return static_cast<std::int64_t>(random());
        default: return static_cast<std::int64_t>(random() % 2000001) - 1000000;
        }
    };
    auto pickScale = [&](int i) -> std::int32_t {
        if (i % 2) return scales[random() % scales.size()];
        return static_cast<std::int32_t>(1 + random() % 2147483647u);
    };
    const char* ops[] = {"cmp", "add", "sub"};
    for (int i = 0; i < 3000; ++i) {
        const ns::Time a = ns::Time::make(pickValue(i), pickScale(i));
        const ns::Time b = ns::Time::make(pickValue(i + 1), pickScale(i + 7));
        cases.push_back({ops[i % 3], a, b});
    }
    // Hand-picked edges: equal values in different timescales, extremes of both signs.
    cases.push_back({"cmp", ns::Time::make(1001, 30000), ns::Time::make(2002, 60000)});
    cases.push_back({"cmp", ns::Time::make(kMax64, 2147483647), ns::Time::make(kMax64, 2147483646)});
    cases.push_back({"cmp", ns::Time::make(kMin64, 1), ns::Time::make(kMin64, 2)});
    cases.push_back({"add", ns::Time::make(kMax64, 1), ns::Time::make(kMax64, 1)});
    cases.push_back({"sub", ns::Time::make(kMin64, 1), ns::Time::make(kMax64, 1)});
    cases.push_back({"sub", ns::Time::make(kMin64, 3), ns::Time::make(kMin64, 3)});
    cases.push_back({"add", ns::Time::make(1, 2147483647), ns::Time::make(1, 2147483646)});
    cases.push_back({"add", ns::Time::make(kMax64, 30000), ns::Time::make(1, 1001)});
    cases.push_back({"add", ns::Time::make(1, 3), ns::Time::make(1, 6)});

    qxtest::TemporaryFolder folder("qx-time-oracle");
    ASSERT_FALSE(folder.path().empty());
    const std::string path = folder.file("cases");
    {
        std::ofstream input(path);
        for (const auto& c : cases)
            input << c.op << ' ' << c.a.value << ' ' << c.a.timescale << ' ' << c.b.value << ' ' << c.b.timescale << '\n';
    }
    const std::string output =
        qxtest::runCommand(qxtest::python() + " '" + QX_TEST_FIXTURES + "/foundation/time_oracle.py' '" + path + "'");
    std::istringstream lines(output);
    std::string expected;
    size_t index = 0;
    while (std::getline(lines, expected)) {
        ASSERT_LT(index, cases.size());
        const Case& c = cases[index++];
        std::string actual;
        if (std::string(c.op) == "cmp") actual = std::to_string(ns::compare(c.a, c.b));
        else if (std::string(c.op) == "add") actual = formatResult(ns::add(c.a, c.b));
        else actual = formatResult(ns::subtract(c.a, c.b));
        EXPECT_EQ(actual, expected) << c.op << ' ' << c.a.description() << ' ' << c.b.description();
    }
    EXPECT_EQ(index, cases.size()) << "the oracle did not answer every case";
}

TEST(NSTime, NonNumericTimesSortAsCoreMediaSortsThem) {
    // -infinity < numeric < indefinite < +infinity < invalid; each kind equals itself
    // whatever its other fields hold.
    ns::Time oddInvalid = ns::Time::make(5, 7);
    oddInvalid.flags = 0;
    ns::Time oddInfinity = ns::Time::positiveInfinity();
    oddInfinity.value = 99;
    oddInfinity.epoch = 3;
    const ns::Time ordered[] = {ns::Time::negativeInfinity(), ns::Time::make(kMin64, 1), ns::Time::make(-1, 600),
                                ns::Time::zero(), ns::Time::make(kMax64, 1), ns::Time::indefinite(),
                                ns::Time::positiveInfinity(), ns::Time::invalid()};
    for (size_t i = 0; i < std::size(ordered); ++i)
        for (size_t j = 0; j < std::size(ordered); ++j)
            EXPECT_EQ(ns::compare(ordered[i], ordered[j]), (i > j) - (i < j)) << i << " vs " << j;
    EXPECT_EQ(ns::compare(oddInvalid, ns::Time::invalid()), 0);
    EXPECT_EQ(ns::compare(oddInfinity, ns::Time::positiveInfinity()), 0);
    // A hand-made "valid" time with timescale 0 is invalid, not a division by zero.
    ns::Time zeroScale{4, 0, ns::Time::kValid, 0};
    EXPECT_FALSE(zeroScale.isValid());
    EXPECT_EQ(ns::compare(zeroScale, ns::Time::invalid()), 0);
    // Epochs decide first between numeric times.
    EXPECT_LT(ns::Time::makeWithEpoch(100, 1, 0), ns::Time::makeWithEpoch(1, 1, 1));
    EXPECT_TRUE(ns::Time::make(1001, 30000) == ns::Time::make(2002, 60000));
    EXPECT_FALSE(ns::identical(ns::Time::make(1001, 30000), ns::Time::make(2002, 60000)));
    EXPECT_TRUE(ns::identical(ns::minimum(ns::Time::make(1, 2), ns::Time::make(2, 4)), ns::Time::make(1, 2)));
    EXPECT_TRUE(ns::maximum(ns::Time::zero(), ns::Time::invalid()).flags == 0);
}

TEST(NSTime, NonNumericOperandsPropagate) {
    const ns::Time inf = ns::Time::positiveInfinity(), ninf = ns::Time::negativeInfinity();
    const ns::Time ind = ns::Time::indefinite(), bad = ns::Time::invalid(), one = ns::Time::make(1, 1);
    struct Row { ns::Time result; const char* expected; };
    const Row rows[] = {
        {inf + one, "{+INFINITY}"},   {one + ninf, "{-INFINITY}"},   {inf + ninf, "{INDEFINITE}"},
        {inf + inf, "{+INFINITY}"},   {ind + inf, "{INDEFINITE}"},   {bad + inf, "{INVALID}"},
        {ind + bad, "{INVALID}"},     {inf - inf, "{INDEFINITE}"},   {inf - ninf, "{+INFINITY}"},
        {one - inf, "{-INFINITY}"},   {one - ninf, "{+INFINITY}"},   {ninf - one, "{-INFINITY}"},
        {ns::Time::makeWithEpoch(1, 1, 1) + one, "{INVALID}"},
        {ns::multiply(inf, -2), "{-INFINITY}"}, {ns::multiply(ninf, 0), "{INDEFINITE}"},
        {ns::multiply(ns::Time::make(kMax64 / 2 + 1, 1), 2), "{+INFINITY}"},
        {ns::multiply(ns::Time::make(kMin64, 1), -1), "{+INFINITY}"},
        {ns::multiplyByFloat64(ninf, -0.5), "{+INFINITY}"},
        {ns::multiplyByFloat64(one, std::nan("")), "{INVALID}"},
        {ns::absoluteValue(ninf), "{+INFINITY}"}, {ns::absoluteValue(ns::Time::make(kMin64, 1)), "{+INFINITY}"},
        {ns::convertScale(inf, 600), "{+INFINITY}"}, {ns::convertScale(one, 0), "{INVALID}"},
        {ns::convertScale(ns::Time::make(kMax64, 1), 2), "{+INFINITY}"},
    };
    for (size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(rows[i].result.description(), rows[i].expected) << "row " << i;
}

TEST(NSTime, MakeWithSecondsRoundsHalfAwayFromZeroAndHalvesOnOverflow) {
    struct Row { double seconds; std::int32_t scale; const char* expected; };
    const Row rows[] = {
        {0.5, 1, "{1/1 = 1.000, rounded}"},
        {-0.5, 1, "{-1/1 = -1.000, rounded}"},
        {2.5, 1, "{3/1 = 3.000, rounded}"},
        {-3.25, 2, "{-7/2 = -3.500, rounded}"},
        {0.1, 600, "{60/600 = 0.100}"},          // gives back the same double: not rounded
        {1.0 / 3.0, 3, "{1/3 = 0.333}"},
        {2.0, 30000, "{60000/30000 = 2.000}"},
        // 1e15 s at 600000 overflows int64; 600000 halved 7 times is 4687.
        {1e15, 600000, "{4687000000000000000/4687 = 1000000000000000.000}"},
        {1e300, 600, "{+INFINITY}"},
        {-1e300, 600, "{-INFINITY}"},
        {INFINITY, 600, "{+INFINITY}"},
        {std::nan(""), 600, "{INVALID}"},
        {1.0, 0, "{INVALID}"},
        {1e-300, 600, "{0/600 = 0.000, rounded}"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(ns::Time::makeWithSeconds(r.seconds, r.scale).description(), r.expected) << r.seconds << " @ " << r.scale;
}

TEST(NSTime, ConvertScaleAppliesEachRoundingMethod) {
    using RM = ns::RoundingMethod;
    struct Row { std::int64_t value; std::int32_t from, to; RM method; std::int64_t expected; bool rounded; };
    const Row rows[] = {
        {7, 4, 2, RM::RoundHalfAwayFromZero, 4, true},   {-7, 4, 2, RM::RoundHalfAwayFromZero, -4, true},
        {7, 4, 2, RM::RoundTowardZero, 3, true},         {-7, 4, 2, RM::RoundTowardZero, -3, true},
        {7, 4, 2, RM::RoundAwayFromZero, 4, true},       {-7, 4, 2, RM::RoundAwayFromZero, -4, true},
        {7, 4, 2, RM::RoundTowardPositiveInfinity, 4, true}, {-7, 4, 2, RM::RoundTowardPositiveInfinity, -3, true},
        {7, 4, 2, RM::RoundTowardNegativeInfinity, 3, true}, {-7, 4, 2, RM::RoundTowardNegativeInfinity, -4, true},
        {5, 4, 2, RM::RoundHalfAwayFromZero, 3, true},   {6, 4, 2, RM::RoundTowardZero, 3, false},
        // QuickTime: toward zero into a coarser scale, away from zero into a finer one,
        // and a negative time never becomes zero.
        {19, 1000, 10, RM::QuickTime, 0, true},          {-1, 1000, 10, RM::QuickTime, -1, true},
        {1, 4, 6, RM::QuickTime, 2, true},               {1, 3, 6, RM::QuickTime, 2, false},
    };
    for (const Row& r : rows) {
        const ns::Time t = ns::convertScale(ns::Time::make(r.value, r.from), r.to, r.method);
        EXPECT_EQ(t.value, r.expected) << r.value << "/" << r.from << " -> " << r.to << " method " << int(r.method);
        EXPECT_EQ(t.timescale, r.to);
        EXPECT_EQ(t.hasBeenRounded(), r.rounded) << r.value << "/" << r.from << " -> " << r.to;
    }
}

TEST(NSTime, MultiplicationKeepsTheTimescaleUntilItOverflows) {
    EXPECT_EQ(ns::multiply(ns::Time::make(1001, 30000), 3).description(), "{3003/30000 = 0.100}");
    // 2^62 × 4 overflows at 30000; halving 30000 twice (7500) gives 2^62 exactly.
    const ns::Time big = ns::multiply(ns::Time::make(std::int64_t{1} << 62, 30000), 4);
    EXPECT_EQ(big.timescale, 7500);
    EXPECT_EQ(big.value, std::int64_t{1} << 62);
    EXPECT_FALSE(big.hasBeenRounded());
    EXPECT_EQ(ns::multiplyByFloat64(ns::Time::make(3, 10), 0.5).description(), "{2/10 = 0.200, rounded}");
    EXPECT_EQ(ns::multiplyByFloat64(ns::Time::make(100, 600), 1.5).description(), "{150/600 = 0.250}");
    EXPECT_EQ(ns::multiplyByFloat64(ns::Time::make(-3, 10), 0.5).description(), "{-2/10 = -0.200, rounded}");
    EXPECT_EQ(ns::multiplyByRatio(ns::Time::make(1, 30), 2, 3).description(), "{2/90 = 0.022}");
    EXPECT_EQ(ns::multiplyByRatio(ns::Time::make(3, 30), 1, 3).description(), "{1/30 = 0.033}");
    EXPECT_EQ(ns::multiplyByRatio(ns::Time::make(1, 30), 1, 0).description(), "{INVALID}");
    // The rounded flag marks a changed value, not a changed timescale: a sum whose
    // common timescale exceeds int32 lands on the largest timescale, exact or not.
    const ns::Time exactSum = ns::Time::make(0, 2) + ns::Time::make(0, 2147483647);
    EXPECT_EQ(exactSum.timescale, 2147483647);
    EXPECT_FALSE(exactSum.hasBeenRounded());
    const ns::Time roundedSum = ns::Time::make(1, 2) + ns::Time::make(1, 2147483647);
    EXPECT_EQ(roundedSum.timescale, 2147483647);
    EXPECT_TRUE(roundedSum.hasBeenRounded());
    // A rounded operand keeps the mark through later arithmetic.
    const ns::Time rounded = ns::Time::makeWithSeconds(0.5, 1);
    EXPECT_TRUE((rounded + ns::Time::make(1, 1)).hasBeenRounded());
    EXPECT_TRUE(ns::absoluteValue(ns::Time::make(-5, 3)) == ns::Time::make(5, 3));
    EXPECT_DOUBLE_EQ(ns::Time::make(1001, 30000).seconds(), 1001.0 / 30000.0);
    EXPECT_TRUE(std::isnan(ns::Time::indefinite().seconds()));
}

TEST(NSTime, DictionaryFormRoundTripsAndRefusesMalformedInput) {
    const ns::Time times[] = {ns::Time::zero(), ns::Time::makeWithEpoch(kMin64, 2147483647, -5),
                              ns::Time::makeWithSeconds(0.5, 1), ns::Time::positiveInfinity(),
                              ns::Time::negativeInfinity(), ns::Time::indefinite(), ns::Time::invalid()};
    for (const auto& t : times) {
        const ns::Value d = t.dictionary();
        ASSERT_TRUE(d["value"].isInteger() && d["timescale"].isInteger() && d["flags"].isInteger() && d["epoch"].isInteger());
        auto back = ns::Time::fromDictionary(d);
        ASSERT_TRUE(back.has_value()) << t.description();
        EXPECT_TRUE(ns::identical(*back, t)) << t.description();
    }
    EXPECT_EQ(ns::Time::zero().dictionary()["flags"].integerValue(), 1);
    EXPECT_EQ(ns::Time::positiveInfinity().dictionary()["flags"].integerValue(), 5);

    auto with = [](const char* key, ns::Value v) {
        ns::Dictionary d = ns::Time::make(1, 30).dictionary().mutableDictionary();
        if (v.isNil()) d.erase(key);
        else d[key] = v;
        return ns::Value(d);
    };
    const std::pair<ns::Value, const char*> bad[] = {
        {ns::Value("not a dictionary"), "not a dictionary"},
        {with("value", ns::Value()), "\"value\" missing"},
        {with("value", ns::Value(1.0)), "\"value\" is not an integer"},
        {with("timescale", ns::Value(true)), "\"timescale\" is not an integer"},
        {with("timescale", ns::Value(0)), "positive timescale"},
        {with("timescale", ns::Value(-30)), "positive timescale"},
        {with("timescale", ns::Value(2147483648LL)), "\"timescale\" out of range"},
        {with("flags", ns::Value(64)), "unknown flag bits"},
        {with("flags", ns::Value(-1)), "\"flags\" out of range"},
        {with("epoch", ns::Value("0")), "\"epoch\" is not an integer"},
    };
    for (const auto& [value, fragment] : bad) {
        std::string reason;
        EXPECT_FALSE(ns::Time::fromDictionary(value, &reason).has_value()) << fragment;
        EXPECT_NE(reason.find(fragment), std::string::npos) << reason;
    }
}

TEST(NSTime, TimeRangesContainIntersectAndUnite) {
    const ns::TimeRange r = ns::TimeRange::make(ns::Time::make(1, 1), ns::Time::make(2, 1));  // [1, 3)
    EXPECT_TRUE(r.isValid());
    EXPECT_TRUE(r.containsTime(ns::Time::make(30, 30)));
    EXPECT_TRUE(r.containsTime(ns::Time::make(2999, 1000)));
    EXPECT_FALSE(r.containsTime(ns::Time::make(3, 1)));
    EXPECT_FALSE(r.containsTime(ns::Time::make(999, 1000)));
    EXPECT_FALSE(r.containsTime(ns::Time::invalid()));
    EXPECT_FALSE(ns::TimeRange::make(ns::Time::zero(), ns::Time::make(-1, 1)).isValid());
    EXPECT_FALSE(ns::TimeRange::make(ns::Time::zero(), ns::Time::makeWithEpoch(1, 1, 2)).isValid());
    EXPECT_TRUE(ns::TimeRange::make(ns::Time::zero(), ns::Time::positiveInfinity()).containsTime(ns::Time::make(kMax64, 1)));

    const ns::TimeRange other = ns::TimeRange::make(ns::Time::make(2, 1), ns::Time::make(5, 1));  // [2, 7)
    const ns::TimeRange both = ns::intersection(r, other);
    EXPECT_TRUE(both.start == ns::Time::make(2, 1) && both.duration == ns::Time::make(1, 1)) << both.description();
    const ns::TimeRange all = ns::unionRange(r, other);
    EXPECT_TRUE(all.start == ns::Time::make(1, 1) && all.end() == ns::Time::make(7, 1)) << all.description();
    const ns::TimeRange apart = ns::intersection(r, ns::TimeRange::make(ns::Time::make(5, 1), ns::Time::make(1, 1)));
    EXPECT_TRUE(apart.isEmpty()) << apart.description();
    EXPECT_FALSE(ns::intersection(r, ns::TimeRange::invalid()).isValid());

    auto back = ns::TimeRange::fromDictionary(r.dictionary());
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(*back == r);
    ns::Dictionary broken = r.dictionary().mutableDictionary();
    broken.erase("duration");
    std::string reason;
    EXPECT_FALSE(ns::TimeRange::fromDictionary(ns::Value(broken), &reason).has_value());
    EXPECT_NE(reason.find("not a dictionary"), std::string::npos) << reason;
}
