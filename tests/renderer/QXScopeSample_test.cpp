// SPDX-License-Identifier: Apache-2.0
// The scope maths against outside answers: the measurement, the plot images and the
// canvas histogram of a 320 x 180 frame with negatives, NaN, infinities and alpha
// against a plain-Python reference; the canvas histogram against the self-test's
// histogram reference wherever the two must agree; the vectorscope colours against
// the BT.709 inverse written out in full.
#include "renderer/QXScopeSample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "QXScopeTestSupport.h"
#include "selftest/QXScopeReference.h"

namespace {

using qxtest::countsOf;
using qxtest::pixelData;
using qxtest::scopeFrame;

void expectMeasurement(const qxscope::Measurement& m, const std::vector<std::uint32_t>& histogram,
                       const std::uint64_t (&counters)[5], const float (&extremes)[2]) {
    EXPECT_EQ(m.histogram, histogram);
    EXPECT_EQ(m.valid, counters[0]);
    EXPECT_EQ(m.transparent, counters[1]);
    EXPECT_EQ(m.nonfinite, counters[2]);
    EXPECT_EQ(m.below, counters[3]);
    EXPECT_EQ(m.above, counters[4]);
    EXPECT_EQ(m.minimum, extremes[0]);
    EXPECT_EQ(m.maximum, extremes[1]);
}

QXScopeSample sampleOf(const std::vector<QXCompositeRGBA>& pixels) {
    return QXScopeSample(pixelData(pixels), ns::Dictionary{}, ns::Time::make(1, 1), 0, nullptr);
}

std::uint32_t sum(const std::vector<std::uint32_t>& v, std::size_t from, std::size_t count) {
    std::uint32_t total = 0;
    for (std::size_t i = from; i < from + count; ++i) total += v[i];
    return total;
}

}  // namespace

TEST(QXScopeMeasure, FrameMatchesThePlainPythonReference) {
    const std::vector<QXCompositeRGBA> frame = scopeFrame();
    const qxtest::ScopeReference ref = qxtest::runScopeReference(frame, 320, 180);
    ASSERT_TRUE(ref.complete);

    // The pixels as given.
    const qxscope::Measurement m = qxscope::measure(frame, 320, 180);
    EXPECT_EQ(m.waveform, ref.waveform);
    EXPECT_EQ(m.parade, ref.parade);
    EXPECT_EQ(m.vectorscope, ref.vectorscope);
    expectMeasurement(m, ref.histogram, ref.counters, ref.extremes);
    EXPECT_EQ(m.valid + m.transparent + m.nonfinite, 57600u);
    EXPECT_GT(m.nonfinite, 0u);
    EXPECT_GT(m.transparent, 0u);
    EXPECT_GT(m.below, 0u);
    EXPECT_GT(m.above, 0u);
    for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(sum(m.histogram, k * 256, 256), m.valid) << k;
    EXPECT_EQ(qxscope::vectorImage(m.vectorscope), ref.vectorImage);

    // The worker's path: un-premultiplied first, zeroed pixels moved back to non-finite.
    std::vector<QXCompositeRGBA> prepared = frame;
    const std::uint64_t zeroed = qxscope::unpremultiply(prepared);
    qxscope::Measurement w = qxscope::measure(prepared, 320, 180);
    w.nonfinite += zeroed;
    w.transparent -= zeroed;
    expectMeasurement(w, ref.workerHistogram, ref.workerCounters, ref.workerExtremes);
    EXPECT_EQ(qxscope::waveformImage(w.waveform), ref.workerWaveform);
    EXPECT_EQ(qxscope::paradeImage(w.parade), ref.workerParade);
    EXPECT_EQ(qxscope::vectorImage(w.vectorscope), ref.workerVector);

    // The output histogram divides by alpha itself.
    EXPECT_EQ(countsOf(sampleOf(frame).canvasHistogram()), ref.canvasHistogram);
}

// Grid columns map onto the 320 plot columns by column x 320 / width, whatever the width.
TEST(QXScopeMeasure, OtherGridWidthsMapOntoThePlotColumns) {
    const std::vector<QXCompositeRGBA> frame = scopeFrame(11);
    for (const auto& [width, height] : {std::pair<std::size_t, std::size_t>{960, 60}, {7, 8228}}) {
        const qxtest::ScopeReference ref = qxtest::runScopeReference(frame, width, height, true);
        ASSERT_TRUE(ref.complete);
        const qxscope::Measurement m = qxscope::measure(frame, width, height);
        EXPECT_EQ(m.waveform, ref.waveform) << width;
        EXPECT_EQ(m.parade, ref.parade) << width;
        expectMeasurement(m, ref.histogram, ref.counters, ref.extremes);
    }
}

TEST(QXScopeMeasure, LevelBinsAndDegenerateInput) {
    const struct {
        double value;
        std::size_t bin;
    } levels[] = {
        {-5.0, 0}, {-0.1, 0}, {-0.099, 0}, {0.0, 21}, {0.5, 128}, {1.0, 234}, {1.0999, 255}, {1.1, 255}, {7.0, 255},
        {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const auto& c : levels) EXPECT_EQ(qxscope::levelBin(c.value), c.bin) << c.value;

    const std::vector<QXCompositeRGBA> grey(12, QXCompositeRGBA{0.5f, 0.5f, 0.5f, 1});
    for (const auto& [width, height] : {std::pair<std::size_t, std::size_t>{4, 4}, {0, 3}, {4, 0}}) {
        const qxscope::Measurement m = qxscope::measure(grey, width, height);
        EXPECT_EQ(m.valid + m.transparent + m.nonfinite, 0u) << width << " x " << height;
        EXPECT_EQ(sum(m.histogram, 0, 1024), 0u);
        EXPECT_EQ(m.waveform.size(), 256u * 320u);
    }
    // A longer span is measured over its first width x height pixels.
    EXPECT_EQ(qxscope::measure(grey, 5, 2).valid, 10u);

    // Plots of the wrong size give no image; brightness ends.
    EXPECT_TRUE(qxscope::waveformImage(std::vector<std::uint32_t>(100)).empty());
    EXPECT_TRUE(qxscope::paradeImage(std::vector<std::uint32_t>(256 * 320)).empty());
    EXPECT_TRUE(qxscope::vectorImage(std::vector<std::uint32_t>(65535)).empty());
    EXPECT_EQ(qxscope::binBrightness(0, 9), 0.0);
    EXPECT_EQ(qxscope::binBrightness(3, 0), 0.0);
    EXPECT_EQ(qxscope::binBrightness(9, 9), 1.0);
}

// Every bin of a uniformly filled vectorscope shows the colour it stands for: the
// BT.709 inverse at Y = 0.5, green solved from the luma equation, scaled so that its
// largest channel is 1. The plot's 0.187324 / 0.468124 are that solution to six digits.
TEST(QXScopeMeasure, VectorscopeColoursFollowTheBT709Inverse) {
    const ns::Bytes image = qxscope::vectorImage(std::vector<std::uint32_t>(65536, 1));
    ASSERT_EQ(image.size(), 65536u * 4);
    int worst = 0;
    for (std::size_t i = 0; i < 65536; ++i) {
        const double cr = 0.6 - 1.2 * double(i / 256) / 255.0, cb = -0.6 + 1.2 * double(i % 256) / 255.0;
        const double r = 0.5 + 1.5748 * cr, b = 0.5 + 1.8556 * cb;
        const double g = (0.5 - 0.2126 * r - 0.0722 * b) / 0.7152;
        const double peak = std::max({r, g, b, 0.001});
        const double rgb[3] = {r, g, b};
        for (int c = 0; c < 3; ++c) {
            const double expected = std::round(std::clamp(rgb[c] / peak, 0.0, 1.0) * 255.0);
            worst = std::max(worst, int(std::abs(expected - image[i * 4 + c])));
        }
        ASSERT_EQ(image[i * 4 + 3], 255);
    }
    EXPECT_LE(worst, 1);
    // The centre (no colour difference) is neutral at full brightness.
    const std::size_t centre = (255 - 128) * 256 + 128;
    EXPECT_NEAR(image[centre * 4 + 0], 255, 3);
    EXPECT_NEAR(image[centre * 4 + 1], 255, 3);
    EXPECT_NEAR(image[centre * 4 + 2], 255, 3);
}

// ---- Canvas histogram --------------------------------------------------------------

// Where alpha is 1 (or the pixel is skipped by both) the canvas histogram is the
// self-test's reference histogram byte for byte: the nine-pixel fixture and a frame
// of opaque pixels in and out of range.
TEST(QXScopeCanvasHistogram, AgreesWithTheSelfTestReferenceOnOpaquePixels) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    const std::vector<QXCompositeRGBA> nine = {
        {0, 0, 0, 1}, {1, 1, 1, 1}, {1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1},
        {-0.5f, 2, 0.5f, 1}, {1, 1, 1, 0}, {nan, 0, 0, 1}, {0, 0, 0, inf},
    };
    std::vector<QXCompositeRGBA> opaqueFrame = scopeFrame(3);
    qxtest::ScopeLcg lcg{5};
    for (QXCompositeRGBA& p : opaqueFrame) p = {lcg.uniform(-0.3f, 1.3f), lcg.uniform(-0.3f, 1.3f), lcg.uniform(-0.3f, 1.3f), 1};
    const std::vector<QXCompositeRGBA>& opaque = opaqueFrame;
    for (const std::vector<QXCompositeRGBA>* pixels : {&nine, &opaque}) {
        const ns::Value data = pixelData(*pixels);
        const auto reference = QXHistogramFromRGBA(data.bytes());
        ASSERT_TRUE(reference.has_value());
        EXPECT_EQ(sampleOf(*pixels).canvasHistogram().bytes(), *reference) << pixels->size();
    }
    const std::vector<std::uint32_t> counts = countsOf(sampleOf(nine).canvasHistogram());
    EXPECT_EQ(counts[1024], 6u);
    EXPECT_EQ(counts[54] + counts[182] + counts[18], 3u);  // pure red, green, blue
    EXPECT_EQ(counts[256 + 0], 4u);
    EXPECT_EQ(counts[512 + 255], 3u);
    EXPECT_EQ(counts[768 + 128], 1u);
}

TEST(QXScopeCanvasHistogram, DividesByAlphaAndSkipsTransparentAndMalformedData) {
    // (0.5, 0.5, 0.5, 0.5) is 1.0 grey once divided by alpha.
    const std::vector<std::uint32_t> half = countsOf(sampleOf({{0.5f, 0.5f, 0.5f, 0.5f}}).canvasHistogram());
    ASSERT_EQ(half.size(), 1025u);
    for (std::size_t block : {0u, 256u, 512u, 768u}) EXPECT_EQ(half[block + 255], 1u) << block;
    EXPECT_EQ(half[1024], 1u);

    // A transparent frame counts nothing; alpha must be above 0.000001.
    const std::vector<QXCompositeRGBA> clear(57600, QXCompositeRGBA{0.2f, 0.3f, 0.4f, 0.000001f});
    const ns::Value none = sampleOf(clear).canvasHistogram();
    ASSERT_EQ(none.bytes().size(), 4100u);
    EXPECT_EQ(sum(countsOf(none), 0, 1025), 0u);

    // Data that is not whole pixels gives nil, every time; an empty sample all zeros.
    const QXScopeSample odd(ns::Value::data(ns::Bytes(18)), ns::Dictionary{}, ns::Time::invalid(), 0, nullptr);
    EXPECT_TRUE(odd.canvasHistogram().isNil());
    EXPECT_TRUE(odd.canvasHistogram().isNil());
    const QXScopeSample empty(ns::Value(), ns::Dictionary{}, ns::Time::invalid(), 0, nullptr);
    EXPECT_EQ(empty.canvasHistogram().bytes(), ns::Bytes(4100, 0));

    // Built once and kept: the same data object on every request.
    const QXScopeSample sample = sampleOf(scopeFrame());
    EXPECT_TRUE(ns::sameObject(sample.canvasHistogram(), sample.canvasHistogram()));
}
