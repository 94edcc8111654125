// SPDX-License-Identifier: Apache-2.0
// Frame counting for the film grain, against exact rational arithmetic in Python's
// fractions module, plus the cases that must not be counted at all.
#include "effect/QXFrameIndex.h"

#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../foundation/FoundationTestSupport.h"

namespace {

using ns::Time;

TEST(QXFrameIndex, CountsMatchExactRationalFloorDivision) {
    struct Case {
        Time time, start, duration;
    };
    std::vector<Case> cases = {
        {Time::make(-1, 1000000), Time::zero(), Time::make(1001, 30000)},
        {Time::make(0, 1), Time::make(17, 3), Time::make(1001, 30000)},
        {Time::make(std::numeric_limits<std::int64_t>::max(), 1), Time::zero(), Time::make(1, 1000)},
        {Time::make(std::numeric_limits<std::int64_t>::min(), 1), Time::zero(), Time::make(1, 1000)},
        {Time::make(std::numeric_limits<std::int64_t>::max(), 7), Time::zero(), Time::make(3, 2)},
    };
    std::mt19937_64 random(12345);
    const std::int32_t scales[] = {1, 24, 25, 30, 600, 1000, 24000, 30000, 48000, 90000};
    for (int i = 0; i < 300; ++i) {
        const std::int32_t ts = scales[random() % 10];
        const std::int32_t ss = scales[random() % 10];
        const std::int32_t ds = scales[random() % 10];
        const std::int64_t tv = static_cast<std::int64_t>(random() % 2000001) - 1000000;
        const std::int64_t sv = static_cast<std::int64_t>(random() % 20001) - 10000;
        const std::int64_t dv = static_cast<std::int64_t>(random() % 5000) + 1;
        cases.push_back({Time::make(tv, ts), Time::make(sv, ss), Time::make(dv, ds)});
    }
    std::ostringstream script;
    script << "from fractions import Fraction as F\nimport math\nlo, hi = -2**63, 2**63 - 1\n";
    std::vector<std::int64_t> ours;
    for (const Case& c : cases) {
        // The start is subtracted as time arithmetic does it; the oracle gets the exact
        // difference whenever that arithmetic is exact (every case here).
        const Time t = ns::subtract(c.time, c.start);
        ASSERT_FALSE(t.hasBeenRounded());
        script << "print(max(lo, min(hi, math.floor((F(" << c.time.value << "," << c.time.timescale << ")-F("
               << c.start.value << "," << c.start.timescale << "))/F(" << c.duration.value << ","
               << c.duration.timescale << ")))))\n";
        ours.push_back(QXFrameIndex(c.time, c.start, c.duration));
    }
    qxtest::TemporaryFolder folder("qx-frame-index");
    const std::string path = folder.file("oracle.py");
    FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs(script.str().c_str(), file);
    std::fclose(file);
    std::istringstream expected(qxtest::runCommand(qxtest::python() + " " + path));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        long long want = 0;
        ASSERT_TRUE(expected >> want) << "oracle stopped at case " << i;
        EXPECT_EQ(ours[i], want) << "case " << i << ": " << cases[i].time.description() << " from "
                                 << cases[i].start.description() << " by " << cases[i].duration.description();
    }
}

TEST(QXFrameIndex, WhatIsNotCountedAndWhatFallsBack) {
    const Time d = Time::make(1, 25);
    EXPECT_EQ(QXFrameIndex(Time::invalid(), Time::zero(), d), 0);
    EXPECT_EQ(QXFrameIndex(Time::positiveInfinity(), Time::zero(), d), 0);
    EXPECT_EQ(QXFrameIndex(Time::indefinite(), Time::zero(), d), 0);
    // A missing, zero or negative frame duration counts as 1/30 s.
    EXPECT_EQ(QXFrameIndex(Time::make(1, 1), Time::zero(), Time::invalid()), 30);
    EXPECT_EQ(QXFrameIndex(Time::make(1, 1), Time::zero(), Time::zero()), 30);
    EXPECT_EQ(QXFrameIndex(Time::make(1, 1), Time::zero(), Time::make(-1, 25)), 30);
    // The start counts only when it is numeric and on the time's epoch.
    EXPECT_EQ(QXFrameIndex(Time::make(2, 1), Time::make(1, 1), d), 25);
    EXPECT_EQ(QXFrameIndex(Time::make(2, 1), Time::invalid(), d), 50);
    EXPECT_EQ(QXFrameIndex(Time::make(2, 1), Time::makeWithEpoch(1, 1, 3), d), 50);
    EXPECT_EQ(QXFrameIndex(Time::makeWithEpoch(2, 1, 3), Time::makeWithEpoch(1, 1, 3), d), 25);
}

TEST(QXFrameIndex, GrainKeysHoldFloorAndWrap) {
    // Hold blocks floor for negative indices; hold rounds half away and is limited to 1..5.
    EXPECT_EQ(QXFilmHoldBlock(-1, 2), -1);
    EXPECT_EQ(QXFilmHoldBlock(-4, 2), -2);
    EXPECT_EQ(QXFilmHoldBlock(-5, 2), -3);
    EXPECT_EQ(QXFilmHoldBlock(7, 2.5), 2);   // hold 3
    EXPECT_EQ(QXFilmHoldBlock(7, 2.49), 3);  // hold 2
    EXPECT_EQ(QXFilmHoldBlock(7, 0), 7);
    EXPECT_EQ(QXFilmHoldBlock(7, std::numeric_limits<double>::quiet_NaN()), 7);
    EXPECT_EQ(QXFilmHoldBlock(100, 9), 20);
    EXPECT_EQ(QXFilmHoldBlock(std::numeric_limits<std::int64_t>::min(), 1), std::numeric_limits<std::int64_t>::min());
    // key = block + round(seed), truncated to 32 bits.
    EXPECT_EQ(QXFilmGrainKey(7, 2, 10.5), 3u + 11u);
    EXPECT_EQ(QXFilmGrainKey(-1, 1, 0), 0xFFFFFFFFu);
    EXPECT_EQ(QXFilmGrainKey(std::int64_t(1) << 32, 1, 5), 5u);
    EXPECT_EQ(QXFilmGrainKey(4, 3, -2.5), 0xFFFFFFFEu);  // 1 + (-3)
}

}  // namespace
