// SPDX-License-Identifier: Apache-2.0
// Shared by the scope tests: a 320 x 180 capture with every kind of pixel the scopes
// must sort (in and out of range, premultiplied, transparent, non-finite, colours
// whose division by alpha overflows), and the plain-Python reference's answer for it
// (tests/fixtures/renderer/scope_reference.py).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "QXTestSupport.h"
#include "colormanagement/QXColorSpaces.h"
#include "foundation/NSValue.h"

namespace qxtest {

// Deterministic pseudo-random numbers.
struct ScopeLcg {
    std::uint64_t state;
    // The multiplication and addition wrap modulo 2^64, which unsigned arithmetic defines.
    // Shifting by 33 keeps the top 31 bits, because the low bits of such a generator repeat after
    // short periods.
    std::uint32_t bits() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return std::uint32_t(state >> 33);
    }
    // Dropping 7 of the 31 bits leaves 24, which a float holds exactly, so the fraction is k /
    // 2^24 and stays below 1. With k = 2^23, the range -0.4 to 1.5 gives 0.55.
    float uniform(float lo, float hi) { return lo + (hi - lo) * float(bits() >> 7) / float(1u << 24); }
};

inline std::vector<QXCompositeRGBA> scopeFrame(std::uint64_t seed = 7) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    ScopeLcg lcg{seed};
    std::vector<QXCompositeRGBA> frame(320 * 180);
    for (QXCompositeRGBA& p : frame) {
        // Each pixel makes the same five draws whatever its kind, so editing one case leaves the
        // other pixels of the frame unchanged.
        const std::uint32_t kind = lcg.bits() % 20;
        const float r = lcg.uniform(-0.4f, 1.5f), g = lcg.uniform(-0.4f, 1.5f), b = lcg.uniform(-0.4f, 1.5f);
        const float a = lcg.uniform(0.0f, 1.0f);
        switch (kind) {
            case 0: p = {r, nan, b, 1}; break;
            case 1: p = {r, g, b, inf}; break;
            case 2: p = {r, g, -inf, 0.5f}; break;
            case 3: p = {r, g, b, 0}; break;
            case 4: p = {r, g, b, -a}; break;
            case 5: p = {r, g, b, 1e-7f}; break;
            // Positive, yet under the 0.000001 that alpha must exceed to count in the canvas
            // histogram.
            case 6: p = {3e38f, g * 1e-5f, b * 1e-5f, 1e-5f}; break;  // r / a overflows
            // All four stored values are finite, but 3e38 / 1e-5 = 3e43 is past the float maximum
            // of about 3.4e38. Green and blue divide back to about g and b.
            case 7: p = {0.5f, 0.5f, 0.5f, 0.5f}; break;
            case 8: p = {1, 0, 0, 1}; break;
            case 9: p = {0, 1, 0, 1}; break;
            case 10: p = {0, 0, 1, 1}; break;
            case 11: case 12: case 13: p = {r * a, g * a, b * a, a}; break;  // premultiplied
            default: p = {r, g, b, 1}; break;
        }
    }
    // A dark column band and a bright one, so the plots have crowded and sparse bins.
    for (std::size_t y = 0; y < 180; ++y) {
        // Written after the random pass, so these replace 360 of its pixels. They form columns
        // only at width 320; read 960 wide, the dark pixels fall in columns 3, 323 and 643.
        frame[y * 320 + 3] = {0.02f, 0.02f, 0.02f, 1};
        frame[y * 320 + 300] = {1.2f, 1.0f, 0.9f, 1};
    }
    return frame;
}

// The reference's answer, in the order the script writes it.
struct ScopeReference {
    std::vector<std::uint32_t> waveform, parade, vectorscope, histogram;
    std::uint64_t counters[5] = {};  // valid, transparent, nonfinite, below, above
    float extremes[2] = {};          // minimum, maximum
    ns::Bytes vectorImage;
    // The scope worker's result for the frame as a capture without colour space.
    std::vector<std::uint32_t> workerHistogram;
    // Pixels that un-premultiplying had to zero count here as nonfinite, not as transparent.
    std::uint64_t workerCounters[5] = {};
    float workerExtremes[2] = {};
    ns::Bytes workerWaveform, workerParade, workerVector;
    // Four blocks of 256 bins, then the number of counted pixels at index 1024.
    std::vector<std::uint32_t> canvasHistogram;
    bool complete = false;
};

// measureOnly: the reference measures the pixels as given and stops there.
inline ScopeReference runScopeReference(const std::vector<QXCompositeRGBA>& frame, std::size_t width, std::size_t height,
                                        bool measureOnly = false) {
    ScopeReference ref;
    const TemporaryFolder folder("qx-scope-reference");
    const std::string input = folder / "pixels.bin", output = folder / "reference.bin";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the script opens it.
    std::ofstream(input, std::ios::binary)
        .write(reinterpret_cast<const char*>(frame.data()), std::streamsize(frame.size() * sizeof(QXCompositeRGBA)));
    const std::string command = python() + " '" + QX_TEST_FIXTURES + "/renderer/scope_reference.py' '" + input + "' " +
                                std::to_string(width) + " " + std::to_string(height) + " '" + output + "'" +
                                (measureOnly ? " measure" : "");
    // ADD_FAILURE records the failure without returning, since a function with a result cannot use
    // ASSERT. The caller sees complete still false.
    if (std::system(command.c_str()) != 0) {
        ADD_FAILURE() << "the reference failed: " << command;
        return ref;
    }
    std::ifstream in(output, std::ios::binary);
    // The extra parentheses stop this from being parsed as a function declaration. An absent
    // output file gives no bytes, so the first take fails.
    const ns::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t at = 0;
    bool ok = true;
    // Copies the next n bytes and advances. After a short read ok stays false, even if a later,
    // smaller read fits.
    auto take = [&](void* out, std::size_t n) {
        if (at + n > bytes.size()) {
            ok = false;
            return;
        }
        std::memcpy(out, bytes.data() + at, n);
        at += n;
    };
    auto counts = [&](std::vector<std::uint32_t>& v, std::size_t n) {
        v.resize(n);
        take(v.data(), n * 4);
    };
    auto raw = [&](ns::Bytes& v, std::size_t n) {
        v.resize(n);
        take(v.data(), n);
    };
    // The output carries no lengths or tags, so the order and sizes of these reads are the format
    // and must change together with the script.
    counts(ref.waveform, 256 * 320);
    counts(ref.parade, 256 * 960);
    counts(ref.vectorscope, 256 * 256);
    counts(ref.histogram, 1024);
    take(ref.counters, sizeof ref.counters);
    take(ref.extremes, sizeof ref.extremes);
    if (measureOnly) {
        // Equality also rejects surplus output: a measurement alone is exactly 1577008 bytes.
        ref.complete = ok && at == bytes.size();
        EXPECT_TRUE(ref.complete) << "the reference wrote " << bytes.size() << " bytes";
        return ref;
    }
    raw(ref.vectorImage, 256 * 256 * 4);
    counts(ref.workerHistogram, 1024);
    take(ref.workerCounters, sizeof ref.workerCounters);
    take(ref.workerExtremes, sizeof ref.workerExtremes);
    raw(ref.workerWaveform, 320 * 256 * 4);
    raw(ref.workerParade, 960 * 256 * 4);
    raw(ref.workerVector, 256 * 256 * 4);
    counts(ref.canvasHistogram, 1025);
    // A full run is exactly 3420260 bytes.
    ref.complete = ok && at == bytes.size();
    EXPECT_TRUE(ref.complete) << "the reference wrote " << bytes.size() << " bytes";
    return ref;
}

inline ns::Value pixelData(const std::vector<QXCompositeRGBA>& frame) {
    return ns::Value::data(frame.data(), frame.size() * sizeof(QXCompositeRGBA));
}

inline std::vector<std::uint32_t> countsOf(const ns::Value& data) {
    std::vector<std::uint32_t> counts(data.bytes().size() / 4);
    // An empty vector may return a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (!counts.empty()) std::memcpy(counts.data(), data.bytes().data(), counts.size() * 4);
    return counts;
}

}  // namespace qxtest
