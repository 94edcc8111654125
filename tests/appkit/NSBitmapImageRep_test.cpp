// SPDX-License-Identifier: Apache-2.0
// PNG through libpng: straight alpha in the file, premultiplied in memory, atomic
// writes, refusal of damaged data; the file's pixels are checked by Python's zlib.
#include "appkit/NSBitmapImageRep.h"

#include "foundation/NSFileManager.h"
#include "QXTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Runs the script in a shell and returns what it prints to standard output. Script and argument
// are each wrapped in single quotes, so neither may contain one; kDecode uses only double quotes
// for that reason. The exit status is dropped: a failed Python assert shows up as missing output,
// which the caller's comparison then catches.
std::string runPython(const std::string& script, const std::string& argument) {
    const std::string command = qxtest::python() + " -c '" + script + "' '" + argument + "'";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        // Each pass takes at most 511 characters; a longer line arrives in pieces that the append
        // joins again.
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        ::pclose(pipe);
    }
    return out;
}

// Decodes an 8-bit RGBA, non-interlaced PNG with filters and prints its pixels.
constexpr const char* kDecode = R"PY(
import struct, sys, zlib
d = open(sys.argv[1], "rb").read()
assert d[:8] == b"\x89PNG\r\n\x1a\n"
pos, idat, w, h = 8, b"", 0, 0
while pos < len(d):
    n, kind = struct.unpack(">I4s", d[pos:pos + 8]); body = d[pos + 8:pos + 8 + n]; pos += 12 + n
    if kind == b"IHDR": w, h, depth, ctype, _, _, inter = struct.unpack(">IIBBBBB", body); assert (depth, ctype, inter) == (8, 6, 0)
    if kind == b"IDAT": idat += body
raw, out, prev = zlib.decompress(idat), [], bytearray(w * 4)
for y in range(h):
    f, line = raw[y * (w * 4 + 1)], bytearray(raw[y * (w * 4 + 1) + 1:(y + 1) * (w * 4 + 1)])
    for i in range(len(line)):
        a = line[i - 4] if i >= 4 else 0; b = prev[i]; c = prev[i - 4] if i >= 4 else 0
        if f == 1: line[i] = (line[i] + a) & 255
        elif f == 2: line[i] = (line[i] + b) & 255
        elif f == 3: line[i] = (line[i] + (a + b) // 2) & 255
        elif f == 4:
            p = a + b - c; pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
    out.append(line.hex()); prev = line
print(w, h, " ".join(out))
)PY";

TEST(NSBitmapImageRep, PNGStoresStraightAlphaAndReadsBackPremultiplied) {
    auto bitmap = ns::BitmapImageRep::create(2, 2, 16);  // padded rows are not written
    std::uint8_t* p = bitmap->mutableBitmapData();
    // The second pixel is premultiplied with alpha 128. Straight red is 64 * 255 / 128 = 127.5,
    // stored as 128 (80 in hex), and green is 32 * 255 / 128 = 63.75, stored as 64 (40 in hex),
    // hence 80400080 in the decoded text below.
    const std::uint8_t row0[8] = {255, 0, 0, 255, 64, 32, 0, 128};
    const std::uint8_t row1[8] = {0, 0, 0, 0, 10, 20, 30, 255};
    std::copy(row0, row0 + 8, p);
    std::copy(row1, row1 + 8, p + 16);
    // Byte 12 lies in the first row's padding (bytes 8 to 15), so this value must leave no trace
    // in the decoded pixels.
    p[12] = 0xEE;

    const qxtest::TemporaryFolder folder("qx-appkit-png");
    ASSERT_FALSE(folder.path().empty());
    const std::string path = folder.file("strip.png");
    qx::Error error;
    ASSERT_TRUE(bitmap->writePNGToFile(path, &error)) << error.localizedDescription;
    EXPECT_EQ(runPython(kDecode, path), "2 2 ff0000ff80400080 000000000a141eff\n");

    auto back = ns::BitmapImageRep::imageRepWithContentsOfFile(path, &error);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->pixelsWide(), 2);
    const std::uint8_t* q = back->bitmapData();
    // Premultiplying again restores the bytes: 128 * 128 / 255 rounds to 64 and 64 * 128 / 255 to
    // 32. The second row is read at offset 8 because the loaded bitmap's rows are expected without
    // padding.
    EXPECT_EQ(std::vector<std::uint8_t>(q, q + 8), std::vector<std::uint8_t>(row0, row0 + 8));
    EXPECT_EQ(std::vector<std::uint8_t>(q + 8, q + 16), std::vector<std::uint8_t>(row1, row1 + 8));
    EXPECT_EQ(ns::contentsOfDirectory(folder.path(), nullptr, true)->size(), 1u);  // no temporary left

    ns::Bytes damaged = *ns::readFile(path, nullptr);
    // Half the file still has the PNG signature but has lost at least its closing chunk.
    damaged.resize(damaged.size() / 2);
    EXPECT_FALSE(ns::BitmapImageRep::imageRepWithPNGData(damaged, &error));
    EXPECT_EQ(error.code, 259);
    EXPECT_FALSE(ns::BitmapImageRep::imageRepWithContentsOfFile(folder.file("missing.png"), &error));
    EXPECT_FALSE(error.filePath.empty());
    // A missing parent folder makes the write fail; it is not created on the way.
    EXPECT_FALSE(bitmap->writePNGToFile(folder.file("no/such/dir/x.png"), &error));
}

}  // namespace
