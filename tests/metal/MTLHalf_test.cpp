// SPDX-License-Identifier: Apache-2.0
// Half conversion: known bit patterns, IEEE edge cases, the F16C path against the
// scalar path, and Python's struct 'e' packing as an outside oracle.
#include "metal/MTLHalf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "metal/MTLTypes.h"
#include "QXTestSupport.h"

namespace {

using qxtest::fromBits;
using qxtest::bitsOf;

// What the kernel header's `half` conversion gives (the path kernels take).
std::uint16_t kernelHalf(float f) {
    const mtl::half h = mtl::half(f);
    std::uint16_t b;
    std::memcpy(&b, &h, 2);
    return b;
}

TEST(MTLHalf, KnownPatternsAndEdgeCases) {
    struct Case {
        float value;
        std::uint16_t bits;
    };
    const Case cases[] = {
        {0.8f, 0x3A66}, {0.02f, 0x251F}, {0.03f, 0x27AE}, {0.7f, 0x399A}, {0.214f, 0x32D9}, {0.1328f, 0x3040},
        {1.0f, 0x3C00}, {-2.0f, 0xC000}, {0.0f, 0x0000}, {-0.0f, 0x8000}, {65504.0f, 0x7BFF},
        // Rounding to nearest even at a tie: 2049 lies halfway between 2048 and 2050.
        {2049.0f, 0x6800}, {2051.0f, 0x6802}, {1.0f + 0x1p-11f, 0x3C00}, {1.0f + 3 * 0x1p-11f, 0x3C02},
        // Overflow: 65520 is the tie above 65504 and goes to infinity.
        {65519.99f, 0x7BFF}, {65520.0f, 0x7C00}, {1e10f, 0x7C00}, {-1e10f, 0xFC00},
        {std::numeric_limits<float>::infinity(), 0x7C00}, {-std::numeric_limits<float>::infinity(), 0xFC00},
        // Subnormals: 2^-24 is the smallest; 2^-25 is a tie that goes to zero, 3 x 2^-25 to 2 units.
        {0x1p-24f, 0x0001}, {0x1p-25f, 0x0000}, {0x1.000002p-25f, 0x0001}, {3 * 0x1p-25f, 0x0002},
        {0x1p-14f, 0x0400}, {0x1.ffcp-15f, 0x0400}, {0x1.ff8p-15f, 0x03FF}, {-0x1p-24f, 0x8001}, {1e-30f, 0x0000},
        // NaN stays NaN with its top payload bits and the quiet bit.
        {fromBits(0x7FC00000), 0x7E00}, {fromBits(0xFFC00000), 0xFE00}, {fromBits(0x7F812345), 0x7E09},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "value bits 0x" << std::hex << bitsOf(c.value));
        std::uint16_t f16c = 0, scalar = 0;
        mtl::half_detail::floatToHalfScalar(&c.value, &scalar, 1);
        EXPECT_EQ(scalar, c.bits);
        EXPECT_EQ(mtl::halfFromFloat(c.value), c.bits);
        EXPECT_EQ(kernelHalf(c.value), c.bits);
        if (mtl::half_detail::processorHasF16C()) {
            mtl::half_detail::floatToHalfF16C(&c.value, &f16c, 1);
            EXPECT_EQ(f16c, c.bits);
        }
    }
    EXPECT_EQ(mtl::floatFromHalf(0x0001), 0x1p-24f);
    EXPECT_EQ(mtl::floatFromHalf(0x3A66), 0.7998046875f);
    EXPECT_TRUE(std::isnan(mtl::floatFromHalf(0x7E00)));
    EXPECT_EQ(mtl::floatFromHalf(0xFC00), -std::numeric_limits<float>::infinity());
}

TEST(MTLHalf, F16CAndScalarAgreeOnEveryHalfAndManyFloats) {
    if (!mtl::half_detail::processorHasF16C()) GTEST_SKIP() << "processor without F16C";
    std::vector<std::uint16_t> halves(65536);
    for (std::size_t i = 0; i < halves.size(); ++i) halves[i] = std::uint16_t(i);
    std::vector<float> a(halves.size()), b(halves.size());
    mtl::half_detail::halfToFloatF16C(halves.data(), a.data(), halves.size());
    mtl::half_detail::halfToFloatScalar(halves.data(), b.data(), halves.size());
    ASSERT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * 4));
    for (std::size_t i = 0; i < halves.size(); ++i) {
        mtl::half h;
        std::memcpy(&h, &halves[i], 2);
        const float k = float(h);
        ASSERT_EQ(bitsOf(k), bitsOf(a[i])) << "half 0x" << std::hex << i;
    }

    // Floats: a stride through all bit patterns plus every value one ulp around
    // each half and each midpoint between halves (where rounding decides).
    std::vector<float> floats;
    for (std::uint64_t bits = 0; bits < (1ull << 32); bits += 4099) floats.push_back(fromBits(std::uint32_t(bits)));
    for (std::uint32_t h = 0; h < 0x7C00; ++h) {
        const double lo = mtl::floatFromHalf(std::uint16_t(h)), hi = mtl::floatFromHalf(std::uint16_t(h + 1));
        for (double v : {lo, (lo + hi) / 2}) {
            const float f = float(v);
            for (float g : {std::nextafter(f, 0.0f), f, std::nextafter(f, 1e30f)}) {
                floats.push_back(g);
                floats.push_back(-g);
            }
        }
    }
    std::vector<std::uint16_t> x(floats.size()), y(floats.size()), z(floats.size());
    mtl::half_detail::floatToHalfF16C(floats.data(), x.data(), floats.size());
    mtl::half_detail::floatToHalfScalar(floats.data(), y.data(), floats.size());
    for (std::size_t i = 0; i < floats.size(); ++i) z[i] = kernelHalf(floats[i]);
    for (std::size_t i = 0; i < floats.size(); ++i) {
        ASSERT_EQ(x[i], y[i]) << "float bits 0x" << std::hex << bitsOf(floats[i]);
        ASSERT_EQ(x[i], z[i]) << "float bits 0x" << std::hex << bitsOf(floats[i]);
    }
}

// Python packs a double into binary16 with round to nearest even; the floats are
// exact doubles, so its result is the correctly rounded half of the float.
TEST(MTLHalf, MatchesPythonStructPacking) {
    std::mt19937 rng(7);
    std::vector<float> values;
    std::uniform_int_distribution<std::uint32_t> any;
    while (values.size() < 4000) {
        const float f = fromBits(any(rng) & 0xBFFFFFFFu);  // exponents up to 2^1, dense in the half range
        if (std::isfinite(f) && std::fabs(f) < 65520.0f) values.push_back(f);
    }
    for (int e = -26; e <= 15; ++e) values.push_back(std::ldexp(1.37f, e));
    qxtest::TemporaryFolder folder("qx-half");
    ASSERT_FALSE(folder.path().empty());
    const std::string path = folder.file("values.txt");
    {
        FILE* out = std::fopen(path.c_str(), "w");
        ASSERT_NE(out, nullptr);
        for (float f : values) std::fprintf(out, "%08x\n", bitsOf(f));
        std::fclose(out);
    }
    const std::string command =
        qxtest::python() + " -c \"import struct,sys\n"
        "for l in open(sys.argv[1]):\n"
        "  f=struct.unpack('<f',bytes.fromhex(l.strip())[::-1])[0]\n"
        "  print('%04x'%struct.unpack('<H',struct.pack('<e',f))[0])\" " +
        path;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::size_t i = 0;
    char line[32];
    while (std::fgets(line, sizeof line, pipe) && i < values.size()) {
        const auto expected = std::uint16_t(std::strtoul(line, nullptr, 16));
        ASSERT_EQ(mtl::halfFromFloat(values[i]), expected) << "float " << values[i];
        ++i;
    }
    EXPECT_EQ(pclose(pipe), 0);
    EXPECT_EQ(i, values.size());
}

}  // namespace
