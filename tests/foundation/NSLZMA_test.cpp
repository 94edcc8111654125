// SPDX-License-Identifier: Apache-2.0
// LZMA decompression against Python's lzma module: both containers, the output cap,
// truncated, corrupt and trailing data.
#include "foundation/NSLZMA.h"

#include <gtest/gtest.h>

#include "QXTestSupport.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

ns::Bytes readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return ns::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Python writes the raw data and its compressed forms into a fresh folder, once for
// the suite.
class LZMAFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        temporary = new qxtest::TemporaryFolder("qx-lzma");
        folder = temporary->path();
        if (folder.empty()) return;
        const std::string script =
            "import lzma, sys, os\n"
            "d = sys.argv[1]\n"
            "raw = bytes((i * 7 + i // 13) % 251 for i in range(300000)) + 'Quilo调色'.encode()\n"
            "open(os.path.join(d, 'raw'), 'wb').write(raw)\n"
            "open(os.path.join(d, 'xz'), 'wb').write(lzma.compress(raw, format=lzma.FORMAT_XZ))\n"
            "open(os.path.join(d, 'alone'), 'wb').write(lzma.compress(raw, format=lzma.FORMAT_ALONE))\n"
            "open(os.path.join(d, 'bomb'), 'wb').write(lzma.compress(bytes(16 << 20), format=lzma.FORMAT_XZ))\n"
            "open(os.path.join(d, 'empty'), 'wb').write(lzma.compress(b'', format=lzma.FORMAT_XZ))\n";
        std::ofstream(folder + "/make.py") << script;
        if (std::system((qxtest::python() + " '" + folder + "/make.py' '" + folder + "'").c_str()) != 0) return;
        raw = readAll(folder + "/raw");
    }
    static void TearDownTestSuite() {
        delete temporary;
        temporary = nullptr;
    }
    void SetUp() override { ASSERT_EQ(raw.size(), 300000u + 11u) << "Python could not write the fixtures"; }
    static qxtest::TemporaryFolder* temporary;
    static std::string folder;
    static ns::Bytes raw;
};
qxtest::TemporaryFolder* LZMAFixture::temporary = nullptr;
std::string LZMAFixture::folder;
ns::Bytes LZMAFixture::raw;

TEST_F(LZMAFixture, DecodesBothContainersAndHonoursTheCap) {
    for (const char* name : {"xz", "alone"}) {
        const ns::Bytes packed = readAll(folder + "/" + name);
        qx::Error error;
        auto out = ns::lzmaDecompress(packed.data(), packed.size(), &error, 1 << 20);
        ASSERT_TRUE(out) << name << ": " << error.localizedDescription;
        EXPECT_TRUE(*out == raw) << name;
        // A cap of exactly the output size is enough; one byte less is not.
        EXPECT_TRUE(ns::lzmaDecompress(packed.data(), packed.size(), nullptr, raw.size())) << name;
        EXPECT_FALSE(ns::lzmaDecompress(packed.data(), packed.size(), &error, raw.size() - 1)) << name;
        EXPECT_TRUE(error.is(qx::kCocoaErrorDomain, ns::kDecompressionFailedError));
        EXPECT_NE(error.localizedDescription.find("exceeds the limit"), std::string::npos);
    }
    const ns::Bytes bomb = readAll(folder + "/bomb");
    EXPECT_LT(bomb.size(), 16u * 1024);  // 16 MiB of zeros packs into a few kilobytes
    qx::Error error;
    EXPECT_FALSE(ns::lzmaDecompress(bomb.data(), bomb.size(), &error, 1 << 20));
    EXPECT_NE(error.localizedDescription.find("exceeds the limit of 1048576 bytes"), std::string::npos);
    const ns::Bytes empty = readAll(folder + "/empty");
    auto none = ns::lzmaDecompress(empty.data(), empty.size(), nullptr, 16);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST_F(LZMAFixture, RefusesTruncatedCorruptAndTrailingData) {
    const ns::Bytes packed = readAll(folder + "/xz");
    struct Row { ns::Bytes input; const char* fragment; };
    ns::Bytes truncated(packed.begin(), packed.begin() + packed.size() / 2);
    ns::Bytes corrupt = packed;
    corrupt[corrupt.size() / 2] ^= 0x55;
    ns::Bytes trailing = packed;
    trailing.push_back('!');
    const ns::Bytes garbage = {'n', 'o', 't', ' ', 'l', 'z', 'm', 'a', 0, 1, 2, 3, 4, 5, 6, 7, 8};
    const Row rows[] = {{truncated, "truncated"},
                        {corrupt, "corrupt"},
                        {trailing, "trailing data"},
                        {garbage, "neither .xz nor .lzma"}};
    for (const Row& r : rows) {
        qx::Error error;
        EXPECT_FALSE(ns::lzmaDecompress(r.input.data(), r.input.size(), &error, 1 << 20)) << r.fragment;
        EXPECT_EQ(error.code, ns::kDecompressionFailedError);
        EXPECT_NE(error.localizedDescription.find(r.fragment), std::string::npos) << error.localizedDescription;
    }
}

}  // namespace
