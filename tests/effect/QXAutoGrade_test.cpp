// SPDX-License-Identifier: Apache-2.0
// Automatic grade and automatic white balance on synthetic previews: the pixel
// count threshold, ignored pixels, exposure direction and limits, and white
// balance that removes a cast through the composed colour tables.
#include "effect/QXAutoGrade.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "ColorTableSupport.h"
#include "QXTestSupport.h"
#include "effect/QXColorTables.h"

namespace {

struct Pixel {
    float r, g, b, a;
};

ns::Bytes preview(const std::vector<Pixel>& pixels) {
    ns::Bytes bytes(pixels.size() * 16);
    std::memcpy(bytes.data(), pixels.data(), bytes.size());
    return bytes;
}

// n pixels from a generator of index -> pixel.
ns::Bytes makePreview(std::size_t n, const std::function<Pixel(std::size_t)>& at) {
    std::vector<Pixel> pixels(n);
    for (std::size_t i = 0; i < n; ++i) pixels[i] = at(i);
    return preview(pixels);
}

// A grey ramp spanning lo..hi: a scene with shadows, midtones and highlights.
ns::Bytes ramp(float lo, float hi, std::size_t n = 320 * 18) {
    return makePreview(n, [&](std::size_t i) {
        const float v = lo + (hi - lo) * float(i) / float(n - 1);
        return Pixel{v, v, v, 1};
    });
}

void useBundleTables() { QXColorTables::setBundleDirectory(QX_BUNDLE_DIR); }

// The reference computation's answer for a preview: the ten values, or null.
nlohmann::json referenceGrade(const ns::Bytes& bytes) {
    const qxtest::TemporaryFolder folder("qx-autograde");
    const std::string path = folder.file("preview.bin");
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    const char* python = std::getenv("QX_TEST_PYTHON");
    const std::string command = std::string(python ? python : "python3") + " '" + QX_TEST_FIXTURES +
                                "/autograde/autograde_reference.py' '" + path + "'";
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
        EXPECT_EQ(pclose(pipe), 0) << command;
    } else {
        ADD_FAILURE() << "cannot run " << command;
    }
    return nlohmann::json::parse(output, nullptr, false);
}

// Deterministic pseudo-random numbers in 0..1.
struct Lcg {
    std::uint64_t state;
    float next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return float(state >> 40) / float(1u << 24);
    }
};

}  // namespace

TEST(QXAutoGrade, NeedsMoreThan128UsablePixels) {
    auto grey = [](std::size_t) { return Pixel{0.5f, 0.5f, 0.5f, 1}; };
    EXPECT_TRUE(QXAutoGrade(makePreview(128, grey)).isNil());
    EXPECT_TRUE(QXAutoGrade(makePreview(129, grey)).isDictionary());

    // Nearly transparent (alpha 8/255) and non-finite pixels do not count.
    std::vector<Pixel> pixels(128, Pixel{0.5f, 0.5f, 0.5f, 1});
    pixels.push_back({0.5f, 0.5f, 0.5f, 8.0f / 255.0f});
    pixels.push_back({NAN, 0.5f, 0.5f, 1});
    pixels.push_back({0.5f, 0.5f, 0.5f, INFINITY});
    EXPECT_TRUE(QXAutoGrade(preview(pixels)).isNil());
    pixels.push_back({0.5f, 0.5f, 0.5f, 9.0f / 255.0f});
    EXPECT_TRUE(QXAutoGrade(preview(pixels)).isDictionary());

    // Malformed data.
    EXPECT_TRUE(QXAutoGrade(nullptr, 0).isNil());
    ns::Bytes ragged = makePreview(200, grey);
    ragged.pop_back();
    EXPECT_TRUE(QXAutoGrade(ragged).isNil());
    EXPECT_TRUE(QXAutoWhiteBalance(ragged).isNil());
}

TEST(QXAutoGrade, MidGreyNeedsNothing) {
    const ns::Value result = QXAutoGrade(makePreview(500, [](std::size_t) { return Pixel{0.46f, 0.46f, 0.46f, 1}; }));
    ASSERT_TRUE(result.isDictionary());
    for (const char* key : {"exposure", "contrast", "highlights", "shadows", "whites", "blacks", "vibrance",
                            "saturation", "temperature", "tint"})
        EXPECT_TRUE(result[key].isReal()) << key;
    EXPECT_EQ(result["exposure"].doubleValue(), 0.0);
    EXPECT_EQ(result["temperature"].doubleValue(), 0.0);
    EXPECT_EQ(result["tint"].doubleValue(), 0.0);
}

TEST(QXAutoGrade, ExposureMovesTowardTheMiddle) {
    struct Case {
        const char* name;
        float lo, hi;
        double minExposure, maxExposure;
    };
    const Case cases[] = {
        {"under", 0.02f, 0.35f, 0.3, 1.1},
        {"over", 0.55f, 1.0f, -1.1, -0.3},
        {"very dark (median below 0.05)", 0.0f, 0.06f, 1.1, 1.1},
        {"blown out", 0.97f, 1.0f, -0.85, -0.7},
    };
    for (const Case& c : cases) {
        const ns::Value result = QXAutoGrade(ramp(c.lo, c.hi));
        ASSERT_TRUE(result.isDictionary()) << c.name;
        const double e = result["exposure"].doubleValue();
        EXPECT_GE(e, c.minExposure) << c.name;
        EXPECT_LE(e, c.maxExposure) << c.name;
        EXPECT_EQ(std::round(e * 100.0) / 100.0, e) << c.name;  // two decimals
    }
    // Under-exposure lifts shadows, over-exposure pulls highlights and whites down.
    const ns::Value under = QXAutoGrade(ramp(0.02f, 0.35f)), over = QXAutoGrade(ramp(0.55f, 1.0f));
    EXPECT_GT(under["shadows"].doubleValue(), 0.0);
    EXPECT_GT(under["whites"].doubleValue(), 0.0);
    EXPECT_LT(over["highlights"].doubleValue(), 0.0);
    EXPECT_LT(over["whites"].doubleValue(), 0.0);
    // Percentile clamps: a blown-out frame stops at the published limits.
    const ns::Value blown = QXAutoGrade(ramp(0.97f, 1.0f));
    EXPECT_EQ(blown["whites"].doubleValue(), -6.0);  // (0.93 - 1.0) x 92 = -6.44
    EXPECT_GE(blown["highlights"].doubleValue(), -55.0 - 2.0);
}

TEST(QXAutoGrade, WithoutNeutralPixelsTemperatureIsZeroAndWhiteBalanceDeclines) {
    useBundleTables();
    const ns::Bytes red = makePreview(400, [](std::size_t i) {
        const float v = 0.3f + 0.5f * float(i % 50) / 50.0f;
        return Pixel{v, v * 0.3f, v * 0.2f, 1};
    });
    const ns::Value result = QXAutoGrade(red);
    ASSERT_TRUE(result.isDictionary());
    EXPECT_EQ(result["temperature"].doubleValue(), 0.0);
    EXPECT_EQ(result["tint"].doubleValue(), 0.0);
    EXPECT_LT(result["saturation"].doubleValue(), 0.0);  // already very saturated
    EXPECT_TRUE(QXAutoWhiteBalance(red).isNil());
}

// A frame of near-greys with a cast: both automatic answers point the same way,
// and the automatic white balance removes the cast through the composed tables.
TEST(QXAutoGrade, CastsAreCorrectedInTheRightDirection) {
    useBundleTables();
    const QXColorTablesRef& tables = QXColorTables::sharedTables().tables;
    ASSERT_TRUE(tables) << QXColorTables::sharedTables().message;
    struct Case {
        const char* name;
        float r, g, b;  // multiplier of the cast
        int temperatureSign, tintSign;
    };
    const Case cases[] = {
        {"warm", 1.06f, 1.0f, 0.94f, -1, 0},
        {"cool", 0.94f, 1.0f, 1.06f, +1, 0},
        {"green", 0.95f, 1.06f, 0.95f, 0, +1},
        {"magenta", 1.05f, 0.93f, 1.05f, 0, -1},
    };
    for (const Case& c : cases) {
        const ns::Bytes frame = makePreview(2000, [&](std::size_t i) {
            const float v = 0.35f + 0.3f * float(i % 100) / 100.0f;
            return Pixel{v * c.r, v * c.g, v * c.b, 1};
        });
        const ns::Value grade = QXAutoGrade(frame), balance = QXAutoWhiteBalance(frame);
        ASSERT_TRUE(grade.isDictionary()) << c.name;
        ASSERT_TRUE(balance.isDictionary()) << c.name;
        const double gradeT = grade["temperature"].doubleValue(), gradeU = grade["tint"].doubleValue();
        const float t = balance["temperature"].floatValue(), u = balance["tint"].floatValue();
        if (c.temperatureSign) {
            EXPECT_EQ(gradeT > 0 ? 1 : -1, c.temperatureSign) << c.name << " " << gradeT;
            EXPECT_EQ(t > 0 ? 1 : -1, c.temperatureSign) << c.name << " " << t;
        }
        if (c.tintSign) {
            EXPECT_EQ(gradeU > 0 ? 1 : -1, c.tintSign) << c.name << " " << gradeU;
            EXPECT_EQ(u > 0 ? 1 : -1, c.tintSign) << c.name << " " << u;
        }

        // Measure on the composed lattice at the frame's mid grey.
        const QXColorTableColor castGrey{0.5f * c.r, 0.5f * c.g, 0.5f * c.b};
        const std::vector<float> balanced = QXComposeWhiteBalance(*tables, t, u);
        const std::vector<float> graded = QXComposeWhiteBalance(*tables, float(gradeT), float(gradeU));
        auto applied = [&](const std::vector<float>& lattice) {
            return qxtest::spread(qxtest::sampleLattice(lattice, castGrey));
        };
        const float before = qxtest::spread(castGrey);
        EXPECT_LT(applied(balanced), 0.2f * before) << c.name;
        // The grade's own temperature and tint are more cautious but never overshoot.
        EXPECT_LT(applied(graded), before) << c.name;
    }
}

// Every value against a reference computation written apart from the code, on
// scenes that reach the limits, the highlight roll-off above P90 0.93, casts of
// either sign, ignored pixels and channel values on 8-bit rounding halves.
TEST(QXAutoGrade, MatchesTheReferenceComputation) {
    struct Scene {
        const char* name;
        std::function<Pixel(Lcg&, std::size_t)> pixel;
        std::size_t count;
    };
    const Scene scenes[] = {
        {"broad random", [](Lcg& r, std::size_t) { return Pixel{r.next(), r.next(), r.next(), 1}; }, 3000},
        {"dark warm with neutrals",
         [](Lcg& r, std::size_t i) {
             const float v = 0.05f + 0.4f * r.next();
             if (i % 3 == 0) return Pixel{v * 1.6f, v * 1.5f, v * 1.4f, 1};
             return Pixel{v * r.next(), v * r.next(), v, 1};
         },
         2000},
        {"high key cool",
         [](Lcg& r, std::size_t) {
             const float v = 0.8f + 0.25f * r.next();
             return Pixel{v * 0.93f, v * 0.97f, v, 1};
         },
         1500},
        {"green cast, ignored pixels",
         [](Lcg& r, std::size_t i) {
             const float v = 0.2f + 0.6f * r.next();
             if (i % 7 == 0) return Pixel{v, v, v, 8.0f / 255.0f};
             if (i % 11 == 0) return Pixel{NAN, v, v, 1};
             return Pixel{v * 0.96f, v * 1.04f, v * 0.95f, 0.5f + 0.5f * r.next()};
         },
         2500},
        {"rounding halves",
         [](Lcg& r, std::size_t) {
             // (k + 0.5) / 255 lands on a rounding half of the 8-bit grid.
             auto half = [&] { return (std::floor(r.next() * 254.0f) + 0.5f) / 255.0f; };
             return Pixel{half(), half(), half(), 1};
         },
         1000},
        // 130 pixels: the median position (n - 1) / 2 = 64.5 rounds away from zero to
        // 65, the first pixel at 0.6 (to even it would be 64, the last at 0.2).
        {"median on a rounding half",
         [](Lcg&, std::size_t i) {
             const float v = i < 65 ? 0.2f : 0.6f;
             return Pixel{v, v, v, 1};
         },
         130},
        {"magenta shadows, saturated",
         [](Lcg& r, std::size_t i) {
             const float v = 0.01f + 0.3f * r.next();
             if (i % 2) return Pixel{v * 1.05f, v * 0.9f, v * 1.05f, 1};
             return Pixel{v * 3.0f, v * 0.2f, v * 0.1f, 1};
         },
         800},
    };
    std::uint64_t seed = 7;
    for (const Scene& scene : scenes) {
        Lcg random{seed++};
        std::vector<Pixel> pixels(scene.count);
        for (std::size_t i = 0; i < scene.count; ++i) pixels[i] = scene.pixel(random, i);
        const ns::Bytes bytes = preview(pixels);
        const ns::Value result = QXAutoGrade(bytes);
        const nlohmann::json reference = referenceGrade(bytes);
        ASSERT_TRUE(reference.is_object()) << scene.name;
        ASSERT_TRUE(result.isDictionary()) << scene.name;
        for (const auto& [key, value] : reference.items())
            EXPECT_EQ(result[key].doubleValue(), value.get<double>()) << scene.name << " " << key;
    }
    // Too few usable pixels: both answer nothing.
    const ns::Bytes few = preview(std::vector<Pixel>(128, Pixel{0.4f, 0.5f, 0.6f, 1}));
    EXPECT_TRUE(QXAutoGrade(few).isNil());
    EXPECT_TRUE(referenceGrade(few).is_null());
}
