// SPDX-License-Identifier: Apache-2.0
// The scope references: which frame a host time shows (and that the product's rule
// for the displayed frame is the same), and the histogram of float RGBA pixels
// against a separate Python computation of the same bins.
#include "selftest/QXScopeReference.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../foundation/FoundationTestSupport.h"
#include "fxplug/FxHostServices.h"
#include "fxplug/testing/QXDiagnosticManager.h"
#include "plugin/QXViewerParameterBridge.h"

namespace {

using ns::Time;

struct DisplayCase {
    const char* what;
    Time time, start, duration, frameDuration, expected;
};

// The five scope-timing checks of the self-test (the first six rows), then the edges
// of the rule: a frame longer than the clip, values below 1, other epochs.
std::vector<DisplayCase> displayCases() {
    const Time zero = Time::zero();
    const Time clip = Time::make(100, 25);
    const Time frame = Time::make(1, 25);
    return {
        {"end on another timescale", Time::make(4, 1), zero, clip, frame, Time::make(99, 25)},
        {"interior", Time::make(50, 25), zero, clip, frame, Time::make(50, 25)},
        {"after the end", Time::make(101, 25), zero, clip, frame, Time::make(101, 25)},
        {"invalid frame", Time::make(4, 1), zero, clip, Time::invalid(), Time::make(4, 1)},
        {"zero frame", Time::make(4, 1), zero, clip, zero, Time::make(4, 1)},
        {"trimmed start", Time::make(6, 1), Time::make(2, 1), clip, frame, Time::make(149, 25)},
        {"frame longer than the clip", Time::make(4, 1), zero, clip, Time::make(5, 1), zero},
        {"frame value below 1", Time::make(4, 1), zero, clip, Time::make(0, 25), Time::make(4, 1)},
        {"negative frame", Time::make(4, 1), zero, clip, Time::make(-1, 25), Time::make(4, 1)},
        {"zero duration", zero, zero, Time::make(0, 25), frame, zero},
        {"negative duration", Time::make(-1, 25), zero, Time::make(-1, 25), frame, Time::make(-1, 25)},
        {"duration on another epoch", Time::make(4, 1), zero, Time::makeWithEpoch(100, 25, 1), frame, Time::make(4, 1)},
        {"frame on another epoch", Time::make(4, 1), zero, clip, Time::makeWithEpoch(1, 25, 1), Time::make(4, 1)},
        {"infinite time", Time::positiveInfinity(), zero, clip, frame, Time::positiveInfinity()},
        {"invalid start", Time::make(4, 1), Time::invalid(), clip, frame, Time::make(4, 1)},
    };
}

TEST(QXScopeReference, DisplayTimeMovesOnlyTheExclusiveEnd) {
    for (const DisplayCase& c : displayCases()) {
        const Time got = QXScopeDisplayTime(c.time, c.start, c.duration, c.frameDuration);
        EXPECT_EQ(ns::compare(got, c.expected), 0) << c.what << ": " << got.description();
    }
    // The last frame keeps the timescale the subtraction gives it.
    EXPECT_TRUE(ns::identical(QXScopeDisplayTime(Time::make(4, 1), Time::zero(), Time::make(100, 25),
                                                 Time::make(1, 25)),
                              Time::make(99, 25)));
}

// A host that answers the three timing questions of the displayed-frame rule.
class InputRangeHost : public fx::testing::QXDiagnosticManager, public fx::TimingAPI_v4 {
public:
    fx::HostAPI* apiForProtocol(std::string_view name) override {
        if (name == fx::TimingAPI_v4::kProtocolName) return static_cast<fx::TimingAPI_v4*>(this);
        return QXDiagnosticManager::apiForProtocol(name);
    }
    std::optional<Time> startTimeOfInputToFilter() override { return start; }
    std::optional<Time> durationTimeOfInputToFilter() override { return duration; }
    std::optional<Time> frameDuration() override { return frame; }
    Time start, duration, frame;
};

// The self-test judges the scopes' rule on its own copy of it; the viewer, the tool
// host and the bridge use the product's QXHostDisplayedFrameTime. Both must give the
// same time, to the timescale, on every row.
TEST(QXScopeReference, ProductDisplayedFrameTimeIsTheReferenceRule) {
    InputRangeHost host;
    for (const DisplayCase& c : displayCases()) {
        host.start = c.start;
        host.duration = c.duration;
        host.frame = c.frameDuration;
        const Time product = QXHostDisplayedFrameTime(&host, c.time);
        const Time reference = QXScopeDisplayTime(c.time, c.start, c.duration, c.frameDuration);
        EXPECT_TRUE(ns::identical(product, reference))
            << c.what << ": product " << product.description() << ", reference " << reference.description();
    }
}

TEST(QXScopeReference, HistogramMatchesAnIndependentBinning) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> pixels = {
        -0.25f, 1.75f, 0.5f, 1,                  // clamped; 0.5 bins at 127.5
        0.5f / 255, 1.5f / 255, 254.5f / 255, 1,  // near the bin edges
        0.2f, 0.4f, 0.6f, 0.5f,                  // binned as stored, not divided by alpha
        0.3f, 0.3f, 0.3f, 1e-45f,                // a subnormal alpha counts
        0.3f, 0.3f, 0.3f, 0,                     // alpha 0: not counted
        nan, 0.3f, 0.3f, 1,                      // non-finite colour: not counted
        0.3f, 0.3f, 0.3f, inf,                   // non-finite alpha: not counted
    };
    std::mt19937 random(7);
    std::uniform_real_distribution<float> value(-0.2f, 1.2f);
    for (int i = 0; i < 2000; ++i) pixels.insert(pixels.end(), {value(random), value(random), value(random), 1});

    std::vector<std::uint8_t> bytes(pixels.size() * sizeof(float));
    std::memcpy(bytes.data(), pixels.data(), bytes.size());
    const std::optional<ns::Bytes> histogram = QXHistogramFromRGBA(bytes);
    ASSERT_TRUE(histogram);
    ASSERT_EQ(histogram->size(), 4100u);

    qxtest::TemporaryFolder folder("qx-histogram");
    FILE* file = std::fopen(folder.file("pixels.bin").c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    // Python rounds to nearest even; the bins round halves away from zero, so add 0.5
    // and floor instead. Luma with exact fused multiply-adds through fractions.
    const std::string script = R"(import struct, math, sys
from fractions import Fraction as F
data = open(sys.argv[1], 'rb').read()
counts = [0] * 1025
def fma(a, b, c): return float(F(a) * F(b) + F(c))
def bin_of(v): return math.floor(min(max(v, 0.0), 1.0) * 255 + 0.5)
for r, g, b, a in struct.iter_unpack('<4f', data):
    if not all(map(math.isfinite, (r, g, b, a))) or not a > 0: continue
    t = g * 0.7152; t = fma(r, 0.2126, t); t = fma(b, 0.0722, t)
    counts[bin_of(t)] += 1
    for ch, v in enumerate((r, g, b)):
        counts[256 + 256 * ch + bin_of(float(struct.unpack('<f', struct.pack('<f', min(max(v, 0.0), 1.0)))[0]))] += 1
    counts[1024] += 1
print(' '.join(map(str, counts)))
)";
    file = std::fopen(folder.file("oracle.py").c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs(script.c_str(), file);
    std::fclose(file);
    std::istringstream expected(
        qxtest::runCommand(qxtest::python() + " " + folder.file("oracle.py") + " " + folder.file("pixels.bin")));
    std::uint32_t counts[1025];
    std::memcpy(counts, histogram->data(), sizeof counts);
    for (int i = 0; i < 1025; ++i) {
        unsigned long want = 0;
        ASSERT_TRUE(expected >> want) << "oracle stopped at count " << i;
        EXPECT_EQ(counts[i], want) << "count " << i;
    }
    EXPECT_EQ(counts[1024], 2004u);
    // The first pixel alone: 0.5 is the one channel value whose bin is an exact half
    // (127.5), and goes up; 1.75 is clamped into the top bin and -0.25 into the bottom.
    const std::optional<ns::Bytes> one = QXHistogramFromRGBA(std::span<const std::uint8_t>(bytes.data(), 16));
    ASSERT_TRUE(one);
    std::memcpy(counts, one->data(), sizeof counts);
    EXPECT_EQ(counts[256 + 0], 1u);
    EXPECT_EQ(counts[512 + 255], 1u);
    EXPECT_EQ(counts[768 + 128], 1u);

    EXPECT_FALSE(QXHistogramFromRGBA(std::span<const std::uint8_t>(bytes.data(), 15)));
    const std::optional<ns::Bytes> empty = QXHistogramFromRGBA({});
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, ns::Bytes(4100, 0));
}

}  // namespace
