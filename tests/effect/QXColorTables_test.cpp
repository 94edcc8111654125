// SPDX-License-Identifier: Apache-2.0
// Colour tables: the container against Python's lzma, the delta coding at its
// edges, decoding errors, identity compositions, stage building, the white-balance
// neutral search measured on composed lattices, the colour models' directions and
// the primaries matrix.
#include "effect/QXColorTables.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "ColorTableSupport.h"
#include "QXTestSupport.h"
#include "foundation/NSHash.h"
#include "foundation/NSLZMA.h"
#include "metal/MTLDevice.h"
#include "metal/MTLFaults.h"
#include "metal/MTLTexture.h"

namespace {

using qxtest::sampleLattice;
using qxtest::spread;

const std::string kOracle = std::string(QX_TEST_FIXTURES) + "/colortables/colortables_oracle.py";
const std::string kBundleTables = std::string(QX_BUNDLE_DIR) + "/Resources/QuiloColorTables.bin";

std::string runPython(const std::string& arguments) {
    const char* python = std::getenv("QX_TEST_PYTHON");
    const std::string command = std::string(python ? python : "python3") + " '" + kOracle + "' " + arguments;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << "cannot run " << command;
        return {};
    }
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0) << command;
    return output;
}

ns::Bytes readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return ns::Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const std::string& path, const ns::Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A table file around `payload`, compressed by Python in the given form ("xz" or
// "alone", the legacy .lzma form).
ns::Bytes containerFor(const ns::Bytes& payload, const char* form) {
    const qxtest::TemporaryFolder folder("qx-colortables");
    const std::string raw = folder.file("payload.bin"), packed = folder.file("payload.pack");
    writeAll(raw, payload);
    runPython(std::string("compress ") + form + " '" + raw + "' '" + packed + "'");
    const ns::Bytes compressed = readAll(packed);
    // Lattice 17, 763 tables, delta scale 1.
    const std::uint8_t header[10] = {'C', 'R', 'T', '3', 17, 0, 763 & 0xFF, 763 >> 8, 1, 0};
    ns::Bytes file(sizeof header + compressed.size());
    std::memcpy(file.data(), header, sizeof header);
    if (!compressed.empty()) std::memcpy(file.data() + sizeof header, compressed.data(), compressed.size());
    return file;
}

const QXColorTableData& bundleTables() {
    QXColorTables::setBundleDirectory(QX_BUNDLE_DIR);
    const QXColorTablesLoad& load = QXColorTables::sharedTables();
    if (!load.tables) {
        ADD_FAILURE() << "bundle tables missing: " << load.message;
        static const QXColorTableData empty;
        return empty;
    }
    return *load.tables;
}

float maxIdentityError(const std::vector<float>& lattice) {
    float worst = 0;
    for (int z = 0; z < 33; ++z)
        for (int y = 0; y < 33; ++y)
            for (int x = 0; x < 33; ++x) {
                const float* t = &lattice[((std::size_t(z) * 33 + std::size_t(y)) * 33 + std::size_t(x)) * 4];
                worst = std::max({worst, std::fabs(t[0] - float(x) / 32), std::fabs(t[1] - float(y) / 32),
                                  std::fabs(t[2] - float(z) / 32), std::fabs(t[3] - 1.0f)});
            }
    return worst;
}

// ------------------------------------------------------------------------------ container

TEST(QXColorTables, BundleFileDecodesLikeAnIndependentReader) {
    const ns::Bytes file = readAll(kBundleTables);
    ASSERT_FALSE(file.empty()) << kBundleTables;
    qx::Error error;
    const QXColorTablesRef tables = QXDecodeColorTables(file, &error);
    ASSERT_TRUE(tables) << error.localizedDescription;
    ASSERT_EQ(tables->size(), QXColorTablesByteCount);

    const int probe[] = {0, 40, 72, 80, 290, 404, 455, 600, 742, 743, 762};
    std::string arguments = "decode '" + kBundleTables + "'";
    for (int t : probe) {
        arguments += ' ';
        arguments += std::to_string(t);
    }
    const nlohmann::json oracle = nlohmann::json::parse(runPython(arguments), nullptr, false);
    ASSERT_TRUE(oracle.is_object());
    EXPECT_EQ(oracle["magic"], "CRT3");
    EXPECT_EQ(oracle["lattice"], 17);
    EXPECT_EQ(oracle["count"], 763);
    EXPECT_EQ(oracle["payload"], QXColorTablesByteCount);
    for (int t : probe) {
        const auto digest = ns::sha256(tables->data() + std::size_t(t) * QXColorTableStride, QXColorTableStride);
        EXPECT_EQ(ns::hexString(digest), oracle["tables"][std::to_string(t)].get<std::string>()) << "table " << t;
    }
}

// The running sum wraps modulo 256 and is read as signed; the delta scale reaches
// past the 0..255 limits, which clamp.
TEST(QXColorTables, DeltaCodingEdgesInBothLZMAForms) {
    ns::Bytes payload(QXColorTablesByteCount, 0);
    // Table 5, red plane: node 0 (r = 0) steps +127; node 1 adds +1 (wraps to -128);
    // node 2 adds -1 (back to +127), node 3 adds 129 (127 + 129 = 256 = 0).
    std::uint8_t* red = payload.data() + 5 * QXColorTableStride;
    red[0] = 127;
    red[1] = 1;
    red[2] = 0xFF;
    red[3] = 129;
    // Table 762, blue plane: node 16 (b = 16, base 255) steps -128; the sum then
    // holds at -128 for the rest of the plane.
    std::uint8_t* blue = payload.data() + 762 * QXColorTableStride + 2 * QXColorTableNodeCount;
    blue[16] = 0x80;

    for (const char* form : {"xz", "alone"}) {
        ns::Bytes file = containerFor(payload, form);
        for (unsigned delta : {1u, 2u}) {
            SCOPED_TRACE(std::string(form) + " delta " + std::to_string(delta));
            file[8] = std::uint8_t(delta);
            qx::Error error;
            const QXColorTablesRef tables = QXDecodeColorTables(file, &error);
            ASSERT_TRUE(tables) << error.localizedDescription;
            const std::uint8_t* t5 = tables->data() + 5 * QXColorTableStride;
            const int d = int(delta);
            EXPECT_EQ(t5[0], std::min(255, 127 * d));  // r = 0: 0 + 127 d
            EXPECT_EQ(t5[3], 0);                       // r = 0: 0 - 128 d, clamped
            EXPECT_EQ(t5[6], std::min(255, 127 * d));
            EXPECT_EQ(t5[9], 0);  // sum back at 0
            // Node 289 is the first with r = 1 (base 16); the sum stays 0 there.
            EXPECT_EQ(t5[3 * 289], 16);
            const std::uint8_t* t762 = tables->data() + 762 * QXColorTableStride;
            EXPECT_EQ(t762[3 * 16 + 2], std::max(0, 255 - 128 * d));  // b = 16
            EXPECT_EQ(t762[3 * 17 + 2], 0);                            // b = 0, -128 d clamped
            EXPECT_EQ(t762[3 * 25 + 2], std::max(0, 128 - 128 * d));   // b = 8, base round(127.5) = 128
            // Untouched planes decode to the identity lattice.
            EXPECT_EQ(t5[3 * 17 * 3 + 1], 48);  // node 51: g = 3, round(47.8125)
        }
    }
}

TEST(QXColorTables, DamagedFilesAreClearErrors) {
    const ns::Bytes good = readAll(kBundleTables);
    ASSERT_GT(good.size(), 100u);
    struct Case {
        const char* name;
        ns::Bytes data;
        const char* message;
    };
    auto patched = [&](std::size_t at, std::uint8_t value) {
        ns::Bytes b = good;
        b[at] = value;
        return b;
    };
    const Case cases[] = {
        {"empty", {}, "调色数据头无效"},
        {"ten bytes", ns::Bytes(good.begin(), good.begin() + 10), "调色数据头无效"},
        {"magic", patched(3, '2'), "调色数据头无效"},
        {"lattice", patched(4, 16), "调色数据尺寸不兼容"},
        {"count", patched(6, 0xFA), "调色数据尺寸不兼容"},
        {"delta zero", [&] { ns::Bytes b = good; b[8] = 0; b[9] = 0; return b; }(), "调色数据尺寸不兼容"},
    };
    for (const Case& c : cases) {
        qx::Error error;
        EXPECT_FALSE(QXDecodeColorTables(c.data, &error)) << c.name;
        EXPECT_TRUE(error.is(QXColorTablesErrorDomain, 1)) << c.name;
        EXPECT_EQ(error.localizedDescription, c.message) << c.name;
    }

    // Truncated and corrupted payloads fail in the decoder, whose own error is
    // handed on.
    for (const ns::Bytes& broken : {ns::Bytes(good.begin(), good.end() - 40), patched(good.size() / 2, 0x5A),
                                    ns::Bytes(good.begin(), good.begin() + 11)}) {
        qx::Error error;
        EXPECT_FALSE(QXDecodeColorTables(broken, &error));
        EXPECT_TRUE(error.is(qx::kCocoaErrorDomain, ns::kDecompressionFailedError)) << error.domain;
        EXPECT_FALSE(error.localizedDescription.empty());
    }

    // A payload one byte short or one byte long has the wrong length.
    for (std::size_t size : {QXColorTablesByteCount - 1, QXColorTablesByteCount + 1}) {
        qx::Error error;
        EXPECT_FALSE(QXDecodeColorTables(containerFor(ns::Bytes(size, 0), "xz"), &error)) << size;
        EXPECT_TRUE(error.is(QXColorTablesErrorDomain, 1));
        EXPECT_EQ(error.localizedDescription, "调色数据解压长度错误");
    }
}

TEST(QXColorTables, MissingFileIsReportedAndKept) {
    const qxtest::TemporaryFolder folder("qx-colortables");
    ASSERT_FALSE(folder.path().empty());
    const std::string empty = folder.path();
    const QXColorTablesLoad load = QXColorTables::loadTables(empty);
    EXPECT_FALSE(load.tables);
    EXPECT_EQ(load.message, "缺少 QuiloColorTables.bin 调色数据");

    // A folder named like the file is not the file: the one under Resources/ is.
    const std::string shadowed = empty + "/QuiloColorTables.bin", resources = empty + "/Resources";
    ::mkdir(shadowed.c_str(), 0755);
    ::mkdir(resources.c_str(), 0755);
    writeAll(resources + "/QuiloColorTables.bin", readAll(kBundleTables));
    const QXColorTablesLoad found = QXColorTables::loadTables(empty);
    EXPECT_TRUE(found.tables) << found.message;

    // The build's bundle keeps the file under Resources/.
    const QXColorTablesLoad bundle = QXColorTables::loadTables(QX_BUNDLE_DIR);
    EXPECT_TRUE(bundle.tables) << bundle.message;
}

// ------------------------------------------------------------------------------ sampling and stages

TEST(QXColorTables, SamplingEdges) {
    const QXColorTableData& tables = bundleTables();
    ASSERT_FALSE(tables.empty());
    const QXColorTableColor c{0.3f, 0.6f, 0.9f};
    EXPECT_EQ(QXSampleColorTable(tables, -1, c), c);
    EXPECT_EQ(QXSampleColorTable(tables, 763, c), (QXColorTableColor{0, 0, 0}));
    // Out-of-range and NaN inputs are limited first; the identity table hands the
    // limited colour back (to its 8-bit node rounding).
    const QXColorTableColor limited = QXSampleColorTable(tables, 40, {-0.5f, NAN, 2.0f});
    EXPECT_NEAR(limited[0], 0.0f, 1e-6);
    EXPECT_NEAR(limited[1], 0.0f, 1e-6);
    EXPECT_NEAR(limited[2], 1.0f, 1e-6);
}

TEST(QXColorTables, IdentityEntriesComposeToIdentity) {
    const QXColorTableData& tables = bundleTables();
    ASSERT_FALSE(tables.empty());
    // The white-balance centre adds no stage, as in the texture: the exact identity.
    // Its table 40 holds the decoder's base values round(n 255 / 16), within half
    // an 8-bit step of the input.
    EXPECT_EQ(maxIdentityError(QXComposeWhiteBalance(tables, 0, 0)), 0.0f);
    EXPECT_LT(maxIdentityError(QXComposeColorTables(tables, {QXWhiteBalanceStage(0, 0)})), 0.5f / 255.0f + 1e-6f);
    // Values are limited like the colour section's: beyond 100 is 100, NaN is 0.
    EXPECT_EQ(QXComposeWhiteBalance(tables, 150, NAN), QXComposeWhiteBalance(tables, 100, 0));
    const float zero8[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    const float zero14[14] = {};
    EXPECT_EQ(maxIdentityError(QXComposeHSL(tables, zero8, zero8, zero8)), 0.0f);
    EXPECT_EQ(maxIdentityError(QXComposeGrading(tables, zero14)), 0.0f);
    // The level-0 tables of the two-table families are identities too.
    for (int index : {285 + 2, 285 + 40 + 5 * 3 + 2, 285 + 80 + 5 * 7 + 2, 743 + 2, 743 + 15 + 2}) {
        for (float v : {0.0f, 0.17f, 0.5f, 0.83f, 1.0f}) {
            const QXColorTableColor c{v, 1.0f - v, 0.5f * v};
            const QXColorTableColor s = QXSampleColorTable(tables, index, c);
            for (std::size_t ch = 0; ch < 3; ++ch) EXPECT_NEAR(s[ch], c[ch], 0.5f / 255.0f + 1e-6f) << index;
        }
    }
}

TEST(QXColorTables, StageBuildersFollowTheGrids) {
    // Temperature 100, tint -100: the far corner of the grid, weight 1 on table 72.
    const QXColorTableStage corner = QXWhiteBalanceStage(100, -100);
    ASSERT_EQ(corner.parts.size(), 4u);
    float onCorner = 0, elsewhere = 0;
    for (const auto& p : corner.parts) (p.index == 72 ? onCorner : elsewhere) += p.weight;
    EXPECT_FLOAT_EQ(onCorner, 1.0f);
    EXPECT_FLOAT_EQ(elsewhere, 0.0f);
    // Non-finite values count as the low end (table 0).
    EXPECT_EQ(QXWhiteBalanceStage(NAN, NAN).parts[0].index, 0);

    // HSL: values of 1e-7 add nothing; one band value adds one pair stage.
    float hue[8] = {}, sat[8] = {}, lum[8] = {};
    hue[3] = 1e-7f;
    EXPECT_TRUE(QXHSLStages(hue, sat, lum).empty());
    sat[2] = 75;
    const auto hsl = QXHSLStages(hue, sat, lum);
    ASSERT_EQ(hsl.size(), 1u);
    EXPECT_TRUE(hsl[0].pairMode);
    EXPECT_EQ(hsl[0].parts[0].index, 285 + 40 + 10 + 3);
    EXPECT_FLOAT_EQ(hsl[0].parts[1].weight, 0.5f);

    // Grading: blending 100 uses set 2 alone for shadows; saturation 10 blends the
    // unchanged input (0.6) with level 1 (0.4).
    float g[14] = {};
    g[3] = 0;    // shadow hue
    g[4] = 10;   // shadow saturation
    g[12] = 100;
    const auto grading = QXGradingStages(g);
    ASSERT_EQ(grading.size(), 1u);
    float identity = 0, level1 = 0, other = 0;
    for (const auto& p : grading[0].parts) {
        if (!(p.weight > 0)) continue;
        if (p.index == -1)
            identity += p.weight;
        else if (p.index == 671 + 0 + 0)
            level1 += p.weight;
        else
            other += p.weight;
    }
    EXPECT_NEAR(identity, 0.6f, 1e-6);
    EXPECT_NEAR(level1, 0.4f, 1e-6);
    EXPECT_EQ(other, 0.0f);

    // Lightness sliders come first, shadows before midtones; balance -100 silences
    // the highlights wheel (gain 1 - 1.4 < 0).
    float h[14] = {};
    h[2] = 20;   // midtone lightness
    h[5] = -30;  // shadow lightness
    h[7] = 80;   // highlight saturation
    h[13] = -100;
    const auto ordered = QXGradingStages(h);
    ASSERT_EQ(ordered.size(), 2u);
    EXPECT_EQ(ordered[0].parts[0].index, 743 + 1);  // shadows, -30 between -50 and 0
    EXPECT_EQ(ordered[1].parts[0].index, 743 + 5 + 2);
}

// Wheel stages against weights worked out by hand from the index map: sector wrap
// below 0 degrees, balance gains, blend sets between 0 and 1, the unchanged input
// at level 0, and the midtones and global blocks of set 1.
TEST(QXColorTables, WheelStagesFollowTheIndexMap) {
    struct Case {
        const char* name;
        float values[14];  // hue, saturation, lightness: midtones, shadows, highlights, global; blending, balance
        std::map<int, float> weights;
    };
    const Case cases[] = {
        {"global -15 degrees, saturation 75",
         {0, 0, 0, 0, 0, 0, 0, 0, 0, -15, 75, 0, 50, 0},
         {{527 + 108 + 33 + 1, 0.25f}, {527 + 108 + 33 + 2, 0.25f}, {527 + 108 + 1, 0.25f}, {527 + 108 + 2, 0.25f}}},
        {"highlights 45 degrees, saturation 40, balance 50, blending 25",
         {0, 0, 0, 0, 0, 0, 45, 40, 0, 0, 0, 0, 25, 50},
         // gain 2 gives v 80, level 2.6; sectors 1 and 2 halved; sets 0 and 1 halved.
         {{455 + 36 + 3 + 1, 0.1f}, {455 + 36 + 3 + 2, 0.15f}, {455 + 36 + 6 + 1, 0.1f}, {455 + 36 + 6 + 2, 0.15f},
          {527 + 36 + 3 + 1, 0.1f}, {527 + 36 + 3 + 2, 0.15f}, {527 + 36 + 6 + 1, 0.1f}, {527 + 36 + 6 + 2, 0.15f}}},
        {"shadows at balance 50: gain 0.3",
         {0, 0, 0, 90, 40, 0, 0, 0, 0, 0, 0, 0, 0, 50},
         // v 12, level 0.48; sector 3; set 0 alone.
         {{-1, 0.52f}, {455 + 9, 0.48f}}},
        {"midtones 360 degrees, saturation 10",
         {360, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 100, 0},
         {{-1, 0.6f}, {527 + 72, 0.4f}}},
    };
    for (const Case& c : cases) {
        const auto stages = QXGradingStages(c.values);
        ASSERT_EQ(stages.size(), 1u) << c.name;
        EXPECT_FALSE(stages[0].pairMode);
        std::map<int, float> weights;
        for (const auto& p : stages[0].parts)
            if (p.weight > 0) weights[p.index] += p.weight;
        ASSERT_EQ(weights.size(), c.weights.size()) << c.name;
        for (const auto& [index, weight] : c.weights) EXPECT_NEAR(weights[index], weight, 1e-6f) << c.name << " " << index;
    }
    // Wheels run global, midtones, highlights, shadows.
    const float all[14] = {0, 30, 0, 0, 30, 0, 0, 30, 0, 0, 30, 0, 50, 0};
    const auto order = QXGradingStages(all);
    ASSERT_EQ(order.size(), 4u);
    const int blocks[4] = {527 + 108, 527 + 72, 527 + 36, 527};
    for (int i = 0; i < 4; ++i) {
        int first = 9999;
        for (const auto& p : order[std::size_t(i)].parts)
            if (p.index >= 0 && p.weight > 0) first = std::min(first, p.index);
        EXPECT_EQ(first, blocks[i]) << i;
    }
}

// ------------------------------------------------------------------------------ white balance

// A cast's white balance, found by the neutral search, removes it when the
// composed white-balance lattice is applied; the signs say warm casts cool down and
// green casts go toward magenta.
TEST(QXColorTables, NeutralSearchRemovesCasts) {
    const QXColorTableData& tables = bundleTables();
    ASSERT_FALSE(tables.empty());
    struct Case {
        const char* name;
        QXColorTableColor cast;
        int temperatureSign, tintSign;
    };
    const Case cases[] = {
        {"warm", {0.58f, 0.50f, 0.42f}, -1, 0},
        {"cool", {0.42f, 0.50f, 0.58f}, +1, 0},
        {"green", {0.47f, 0.55f, 0.47f}, 0, +1},
        {"magenta", {0.55f, 0.47f, 0.55f}, 0, -1},
        {"warm highlight", {0.85f, 0.78f, 0.66f}, -1, 0},
    };
    for (const Case& c : cases) {
        float temperature = 999, tint = 999;
        ASSERT_TRUE(QXColorTables::neutralizeColor(c.cast, &temperature, &tint)) << c.name;
        EXPECT_LE(std::fabs(temperature), 100.0f);
        EXPECT_LE(std::fabs(tint), 100.0f);
        if (c.temperatureSign) {
            EXPECT_EQ(temperature > 0 ? 1 : -1, c.temperatureSign) << c.name << " " << temperature;
        }
        if (c.tintSign) {
            EXPECT_EQ(tint > 0 ? 1 : -1, c.tintSign) << c.name << " " << tint;
        }
        const QXColorTableColor corrected = sampleLattice(QXComposeWhiteBalance(tables, temperature, tint), c.cast);
        EXPECT_LT(spread(corrected), 0.012f) << c.name << " T " << temperature << " U " << tint;
        EXPECT_LT(spread(corrected), 0.15f * spread(c.cast)) << c.name;
    }

    // A grey is already neutral: the search stays at (0, 0).
    float t = 5, u = 5;
    ASSERT_TRUE(QXColorTables::neutralizeColor({0.5f, 0.5f, 0.5f}, &t, &u));
    EXPECT_EQ(t, 0.0f);
    EXPECT_EQ(u, 0.0f);
}

TEST(QXColorTables, NeutralSearchRefusesDarkAndNonFiniteColours) {
    ASSERT_FALSE(bundleTables().empty());
    const QXColorTableColor refused[] = {
        {0.5f, 0.00001f, 0.5f}, {0.0f, 0.0f, 0.0f}, {0.5f, 0.5f, 1e-4f}, {NAN, 0.5f, 0.5f}, {INFINITY, 0.5f, 0.5f}};
    for (const auto& c : refused) {
        float t = 7, u = 7;
        EXPECT_FALSE(QXColorTables::neutralizeColor(c, &t, &u)) << c[0] << " " << c[1] << " " << c[2];
        EXPECT_EQ(t, 7.0f);
        EXPECT_EQ(u, 7.0f);
    }
    // Either output may be omitted.
    EXPECT_TRUE(QXColorTables::neutralizeColor({0.6f, 0.5f, 0.4f}, nullptr, nullptr));
}

// ------------------------------------------------------------------------------ colour models

// The generated HSL, wheel and lightness tables move colours the way their
// controls say; greys stay put under the HSL mixer.
TEST(QXColorTables, ModelsMoveColoursTheRightWay) {
    const QXColorTableData& tables = bundleTables();
    ASSERT_FALSE(tables.empty());
    const QXColorTableColor red{0.85f, 0.15f, 0.12f}, grey{0.5f, 0.5f, 0.5f}, blue{0.15f, 0.25f, 0.8f};
    auto hsl = [&](int component, int band, float value, QXColorTableColor c) {
        float v[3][8] = {};
        v[component][band] = value;
        // QXHSLStages takes hue, saturation, lightness.
        return sampleLattice(QXComposeHSL(tables, v[2], v[1], v[0]), c);
    };
    // Saturation -100 on the red band greys red, and leaves grey and blue alone.
    EXPECT_LT(spread(hsl(1, 0, -100, red)), 0.03f);
    EXPECT_LT(spread(hsl(1, 0, -100, grey)), 0.005f);
    EXPECT_NEAR(hsl(1, 0, -100, blue)[2], blue[2], 0.01f);
    // Lightness on the blue band: +100 lighter, -100 darker.
    auto luma = [](QXColorTableColor c) { return 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2]; };
    EXPECT_GT(luma(hsl(0, 5, 100, blue)), luma(blue) + 0.05f);
    EXPECT_LT(luma(hsl(0, 5, -100, blue)), luma(blue) - 0.05f);
    // Hue +100 on red turns it toward orange (green rises), -100 toward magenta.
    EXPECT_GT(hsl(2, 0, 100, red)[1], red[1] + 0.05f);
    EXPECT_GT(hsl(2, 0, -100, red)[2], red[2] + 0.05f);

    // A red shadow wheel reddens a dark grey, barely touches a light one.
    float g[14] = {};
    g[3] = 0;
    g[4] = 100;
    g[12] = 50;
    const auto shadows = QXComposeGrading(tables, g);
    const QXColorTableColor dark = sampleLattice(shadows, {0.2f, 0.2f, 0.2f});
    const QXColorTableColor light = sampleLattice(shadows, {0.85f, 0.85f, 0.85f});
    EXPECT_GT(dark[0] - dark[2], 0.03f);
    EXPECT_LT(spread(light), 0.01f);
    // A blue global wheel (240 degrees) makes a grey bluish.
    float b[14] = {};
    b[9] = 240;
    b[10] = 60;
    const QXColorTableColor bluish = sampleLattice(QXComposeGrading(tables, b), grey);
    EXPECT_GT(bluish[2] - bluish[0], 0.03f);

    // Lightness sliders: shadows +100 lifts a dark grey; highlights -100 lowers a
    // light grey; black and white stay.
    float l[14] = {};
    l[5] = 100;   // shadows
    l[8] = -100;  // highlights
    const auto tone = QXComposeGrading(tables, l);
    EXPECT_GT(sampleLattice(tone, {0.2f, 0.2f, 0.2f})[1], 0.23f);
    EXPECT_LT(sampleLattice(tone, {0.8f, 0.8f, 0.8f})[1], 0.77f);
    EXPECT_NEAR(sampleLattice(tone, {0, 0, 0})[1], 0.0f, 0.003f);
    EXPECT_NEAR(sampleLattice(tone, {1, 1, 1})[1], 1.0f, 0.003f);
}

// ------------------------------------------------------------------------------ primaries

TEST(QXColorTables, PrimariesMatrixKeepsWhite) {
    QXUniforms u{};
    QXColorTables::fillPrimaries(&u);
    EXPECT_EQ(u.primariesM0.x, 1.0f);
    EXPECT_EQ(u.primariesM1.y, 1.0f);
    EXPECT_EQ(u.primariesM2.z, 1.0f);
    EXPECT_EQ(u.primariesM0.y + u.primariesM0.z + u.primariesM1.x + u.primariesM2.x, 0.0f);

    struct Case {
        float rh, rs, gh, gs, bh, bs;
    };
    const Case cases[] = {{40, 0, 0, 0, 0, 0}, {0, 50, 0, 0, 0, 0}, {-60, 30, 25, -40, 80, 10}, {0, 100, 0, 100, 0, 100}};
    for (const Case& c : cases) {
        u = {};
        u.redPrimaryHue = c.rh;
        u.redPrimarySaturation = c.rs;
        u.greenPrimaryHue = c.gh;
        u.greenPrimarySaturation = c.gs;
        u.bluePrimaryHue = c.bh;
        u.bluePrimarySaturation = c.bs;
        QXColorTables::fillPrimaries(&u);
        // Columns: M (1, 1, 1) = M0 + M1 + M2 must stay white.
        EXPECT_NEAR(u.primariesM0.x + u.primariesM1.x + u.primariesM2.x, 1.0f, 1e-4f);
        EXPECT_NEAR(u.primariesM0.y + u.primariesM1.y + u.primariesM2.y, 1.0f, 1e-4f);
        EXPECT_NEAR(u.primariesM0.z + u.primariesM1.z + u.primariesM2.z, 1.0f, 1e-4f);
        EXPECT_EQ(u.primariesM0.w, 0.0f);
        float dev = 0;
        const QXFloat4* cols[3] = {&u.primariesM0, &u.primariesM1, &u.primariesM2};
        for (int k = 0; k < 3; ++k) {
            const float col[3] = {cols[k]->x, cols[k]->y, cols[k]->z};
            for (int r = 0; r < 3; ++r) dev = std::max(dev, std::fabs(col[r] - (r == k ? 1.0f : 0.0f)));
        }
        EXPECT_GT(dev, 0.01f);
        EXPECT_LE(dev, 1.0f);
    }

    // Non-finite values never reach the shader as a NaN matrix.
    for (float bad : {NAN, INFINITY}) {
        u = {};
        u.greenPrimarySaturation = bad;
        QXColorTables::fillPrimaries(&u);
        EXPECT_EQ(u.primariesM0.x, 1.0f);
        EXPECT_EQ(u.primariesM1.y, 1.0f);
        EXPECT_EQ(u.primariesM2.z, 1.0f);
        EXPECT_EQ(u.primariesM1.x, 0.0f);
    }

    // Saturation 50 on red alone: A = I + (0.275 / |d|^2) d d^T, d = (2/3, -1/3, -1/3).
    u = {};
    u.redPrimarySaturation = 50;
    QXColorTables::fillPrimaries(&u);
    const double k = 0.275 / (6.0 / 9.0);
    EXPECT_NEAR(u.primariesM0.x, 1 + k * 4.0 / 9.0, 1e-6);
    EXPECT_NEAR(u.primariesM1.x, -k * 2.0 / 9.0, 1e-6);
    EXPECT_NEAR(u.primariesM1.y, 1 + k / 9.0, 1e-6);
}

// ------------------------------------------------------------------------------ textures

class QXColorTablesTextures : public ::testing::Test {
protected:
    void SetUp() override {
        mtl::faults::reset();
        ASSERT_FALSE(bundleTables().empty());
        QXDefaultUniforms(&m_uniforms);
    }
    void TearDown() override { mtl::faults::reset(); }

    static std::vector<float> contents(const mtl::Texture& texture) {
        std::vector<float> out(QXColorTextureFloatCount);
        texture.getBytes(out.data(), 528, 17424, mtl::Region::make3D(0, 0, 0, 33, 33, 33), 0);
        return out;
    }

    std::shared_ptr<mtl::Device> m_device = mtl::CreateSystemDefaultDevice();
    QXUniforms m_uniforms{};
};

TEST_F(QXColorTablesTextures, UploadsTheComposedLattice) {
    QXColorTables tables;
    m_uniforms.temperature = 35;
    m_uniforms.tint = -20;
    const auto texture = tables.whiteBalanceForDevice(*m_device, m_uniforms);
    ASSERT_TRUE(texture) << tables.lastError();
    EXPECT_EQ(texture->textureType(), mtl::TextureType::Type3D);
    EXPECT_EQ(texture->pixelFormat(), mtl::PixelFormat::RGBA32Float);
    EXPECT_EQ(texture->width(), 33u);
    EXPECT_EQ(texture->height(), 33u);
    EXPECT_EQ(texture->depth(), 33u);
    EXPECT_EQ(texture->storageMode(), mtl::StorageMode::Shared);
    EXPECT_EQ(texture->usage(), static_cast<unsigned long>(mtl::TextureUsageShaderRead));
    EXPECT_EQ(texture->label(), "Quilo调色 WhiteBalance");
    EXPECT_EQ(contents(*texture), QXComposeWhiteBalance(bundleTables(), 35, -20));
    EXPECT_EQ(tables.lastError(), "");

    // The three sources read their own fields, in the documented order.
    m_uniforms.hslHueA.x = 28;
    m_uniforms.hslSatA.y = 45;
    m_uniforms.hslLumB.z = -18;
    float hue[8] = {28}, sat[8] = {0, 45}, lum[8] = {0, 0, 0, 0, 0, 0, -18};
    const auto hsl = tables.hslForDevice(*m_device, m_uniforms);
    ASSERT_TRUE(hsl);
    EXPECT_EQ(hsl->label(), "Quilo调色 HSL");
    EXPECT_EQ(contents(*hsl), QXComposeHSL(bundleTables(), hue, sat, lum));

    m_uniforms.colorGradingHueSatA = {210, 42, 30, 60};  // midtone hue/sat, shadow hue/sat
    m_uniforms.colorGradingHueSatB = {90, 20, 0, 0};     // highlight hue/sat
    m_uniforms.colorGradingLuma = {18, -10, 5, 0};       // midtone, shadow, highlight lightness
    m_uniforms.colorGradingGlobal = {300, 15, -7, 0};
    m_uniforms.colorGradingBlending = 70;
    m_uniforms.colorGradingBalance = -25;
    const float values[14] = {210, 42, 18, 30, 60, -10, 90, 20, 5, 300, 15, -7, 70, -25};
    const auto grading = tables.gradingForDevice(*m_device, m_uniforms);
    ASSERT_TRUE(grading);
    EXPECT_EQ(contents(*grading), QXComposeGrading(bundleTables(), values));
}

TEST_F(QXColorTablesTextures, SwitchedOffSectionsAreTheIdentity) {
    QXColorTables tables;
    const auto neutral = tables.whiteBalanceForDevice(*m_device, m_uniforms);
    ASSERT_TRUE(neutral);
    EXPECT_EQ(maxIdentityError(contents(*neutral)), 0.0f);

    // Values set but switched off: the same key as all zero, so the same texture.
    QXUniforms off = m_uniforms;
    off.temperature = 60;
    off.colorSectionEnabled = 0;
    EXPECT_EQ(tables.whiteBalanceForDevice(*m_device, off), neutral);
    off = m_uniforms;
    off.tint = 40;
    off.tintEnabled = 0;
    EXPECT_EQ(tables.whiteBalanceForDevice(*m_device, off), neutral);

    off = m_uniforms;
    off.hslSatB.w = 80;
    off.hslSectionEnabled = 0;
    const auto hsl = tables.hslForDevice(*m_device, off);
    ASSERT_TRUE(hsl);
    EXPECT_EQ(maxIdentityError(contents(*hsl)), 0.0f);
    off = m_uniforms;
    off.colorGradingGlobal.y = 80;
    off.colorGradingSectionEnabled = 0;
    const auto grading = tables.gradingForDevice(*m_device, off);
    ASSERT_TRUE(grading);
    EXPECT_EQ(maxIdentityError(contents(*grading)), 0.0f);
}

TEST_F(QXColorTablesTextures, KeepsTheTwelveMostRecent) {
    QXColorTables tables;
    auto request = [&](int value, mtl::Device& device) {
        QXUniforms u = m_uniforms;
        u.temperature = float(value);
        return tables.whiteBalanceForDevice(device, u);
    };
    std::vector<std::shared_ptr<mtl::Texture>> first;
    for (int v = 1; v <= 12; ++v) first.push_back(request(v, *m_device));
    mtl::faults::resetCounters();
    EXPECT_EQ(request(1, *m_device), first[0]);  // hit: now the most recent
    EXPECT_EQ(mtl::faults::counters().allocations, 0u);
    request(13, *m_device);                       // evicts value 2, the least recent
    EXPECT_EQ(request(1, *m_device), first[0]);
    EXPECT_EQ(request(3, *m_device), first[2]);
    mtl::faults::resetCounters();
    EXPECT_NE(request(2, *m_device), first[1]);   // composed again
    EXPECT_EQ(mtl::faults::counters().allocations, 1u);

    // Another device has entries of its own.
    const auto second = mtl::Device::make("second", m_device->registryID() + 1000);
    const auto other = request(1, *second);
    ASSERT_TRUE(other);
    EXPECT_NE(other, first[0]);
    EXPECT_EQ(other->device(), second);
}

TEST_F(QXColorTablesTextures, FailuresAreReportedAndCleared) {
    QXColorTables tables;
    m_uniforms.tint = 12;
    mtl::faults::failAllocation(1);
    EXPECT_FALSE(tables.whiteBalanceForDevice(*m_device, m_uniforms));
    EXPECT_EQ(tables.lastError(), "无法创建调色 LUT 纹理");
    EXPECT_TRUE(tables.whiteBalanceForDevice(*m_device, m_uniforms));
    EXPECT_EQ(tables.lastError(), "");
    // A cached answer after a failure clears the message as well.
    m_uniforms.tint = 13;
    mtl::faults::failAllocation(1);
    EXPECT_FALSE(tables.whiteBalanceForDevice(*m_device, m_uniforms));
    m_uniforms.tint = 12;
    EXPECT_TRUE(tables.whiteBalanceForDevice(*m_device, m_uniforms));
    EXPECT_EQ(tables.lastError(), "");

    // Without tables every request fails with the loading message, even the
    // identity.
    QXColorTables missing(QXColorTablesLoad{nullptr, "缺少 QuiloColorTables.bin 调色数据"});
    QXDefaultUniforms(&m_uniforms);
    EXPECT_FALSE(missing.whiteBalanceForDevice(*m_device, m_uniforms));
    EXPECT_FALSE(missing.hslForDevice(*m_device, m_uniforms));
    EXPECT_EQ(missing.lastError(), "缺少 QuiloColorTables.bin 调色数据");
}

}  // namespace
