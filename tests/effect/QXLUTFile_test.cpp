// SPDX-License-Identifier: Apache-2.0
// Tests of LUT reading: the .cube grammar and encodings, domain resampling, files
// written by OpenColorIO's ociobakelut, prepared (qxlut) files written by Python's
// zlib, the file-identity cache, pixel application, thumbnails and preparation.

#include "effect/QXLUTFile.h"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <locale.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/NSDispatch.h"
#include "foundation/NSProgress.h"
#include "foundation/NSRunLoop.h"
#include "QXTestSupport.h"

namespace {

// The trailing slash lets script names be appended directly, as in kFixtures + "write_qxlut.py".
const std::string kFixtures = std::string(QX_TEST_FIXTURES) + "/lut/";

using TempFolder = qxtest::TemporaryFolder;

// The temporary stream is destroyed at the end of the statement, so the bytes are flushed and the
// file closed before a reader opens it. Binary mode keeps the bytes exactly as given, and an
// existing file is truncated.
void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Returns the status from the shell, which is 0 when the command succeeded. Callers put single
// quotes around paths themselves, because the string goes to the shell unchanged.
int run(const std::string& command) { return std::system(command.c_str()); }

// An N³ identity lattice as .cube data lines, red fastest.
std::string identityLines(int n) {
    // The size n must be at least 2, because each coordinate is divided by n − 1. For n = 2 the
    // values print as exact zeros and ones, and for n = 33 index 16 prints as 0.50000000.
    std::string text;
    char line[96];
    for (int b = 0; b < n; ++b)
        for (int g = 0; g < n; ++g)
            for (int r = 0; r < n; ++r) {
                std::snprintf(line, sizeof line, "%.8f %.8f %.8f\n", r / double(n - 1), g / double(n - 1),
                              b / double(n - 1));
                text += line;
            }
    return text;
}

// The outcome of one in-memory parse. The table holds four floats per lattice point, so n = 2
// gives 2 × 2 × 2 × 4 = 32 values.
struct Parsed {
    bool ok = false;
    std::vector<float> values;
    std::uint32_t n = 0;
    qx::Error error;
};

// Passes the length explicitly, so text with embedded zero bytes arrives whole. The UTF-16 and
// UTF-32 cases depend on this, since ASCII characters carry zero bytes there.
Parsed parse(const std::string& bytes) {
    Parsed p;
    p.ok = QXLUTParseCubeData(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), nullptr, p.values,
                              p.n, &p.error);
    return p;
}

// Finds the four floats of a lattice point, with red varying fastest. For n = 2, point (1, 0, 1)
// starts at ((1 × 2 + 0) × 2 + 1) × 4 = 20. There is no bounds check, so callers first assert that
// parsing succeeded, and the pointer is valid only while p lives.
const float* point(const Parsed& p, int r, int g, int b) {
    const std::size_t n = p.n;
    return p.values.data() + ((b * n + g) * n + r) * 4;
}

// Encodes code units one by one without checking surrogate pairs, which is what lets the tests
// build broken UTF-16. For 'L' (0x4C), big-endian gives the bytes 00 4C and little-endian gives 4C
// 00.
std::string wide(const std::u16string& text, bool bigEndian, bool mark) {
    std::string out;
    auto put = [&](char16_t u) {
        const char hi = char(u >> 8), lo = char(u & 0xFF);
        if (bigEndian) out += {hi, lo};
        else out += {lo, hi};
    };
    // The mark goes through the same put as the text, so its byte order follows: FE FF for
    // big-endian, FF FE for little-endian.
    if (mark) put(0xFEFF);
    for (char16_t u : text) put(u);
    return out;
}

// The UTF-32 counterpart of wide, also without validation, so surrogates and values above 0x10FFFF
// pass through to the parser.
std::string wide32(const std::u32string& text, bool bigEndian, bool mark) {
    std::string out;
    auto put = [&](char32_t u) {
        // Big-endian shifts by 24, 16, 8 and 0 bits, little-endian by 0, 8, 16 and 24, so 'L'
        // becomes 00 00 00 4C or 4C 00 00 00.
        for (int i = 0; i < 4; ++i) out += char((u >> (bigEndian ? 8 * (3 - i) : 8 * i)) & 0xFF);
    };
    if (mark) put(0xFEFF);
    for (char32_t u : text) put(u);
    return out;
}

// Messages are compared as whole strings, so a change of wording in the reader must be repeated
// here. This one covers a malformed, out-of-range and repeated size alike.
const std::string kSize = "LUT 尺寸应为 2–128，且只能声明一次";
const std::string kDomain = "LUT DOMAIN 范围无效";
const std::string kCount = "LUT 数据数量与尺寸不符";
std::string lineMessage(int line) { return "LUT 第 " + std::to_string(line) + " 行含无效数字或多余内容"; }

}  // namespace

// Each grammar rule of the .cube text, kept and broken, with the expected outcome.
TEST(QXLUTCube, GrammarTable) {
    const std::string id2 = identityLines(2);
    // Searching back from size − 2 skips the final newline, so rfind lands on the one that ends
    // line seven. The + 1 keeps that newline, and the eighth point is cut off.
    const std::string body7 = id2.substr(0, id2.rfind('\n', id2.size() - 2) + 1);  // seven data lines
    struct Case {
        const char* name;
        std::string text;
        std::string error;  // empty: valid
    };
    // The bad-row cases replace the first point by dropping it with id2.substr(id2.find('\n') +
    // 1), so the row count stays at eight and the refusal can come only from the row itself. In
    // the CR case, body7 already ends in a newline, so the lone "\r" after it forms a blank line
    // and the last point is ended by another bare CR.
    const Case cases[] = {
        {"plain", "LUT_3D_SIZE 2\n" + id2, ""},
        {"export form", "TITLE \"x\"\n# QUILO_CMS_STATE {\"a\":1}\nLUT_3D_SIZE 2\nDOMAIN_MIN 0 0 0\nDOMAIN_MAX 1 1 1\n" + id2, ""},
        {"size after data", id2 + "LUT_3D_SIZE 2\n", ""},
        {"crlf and cr breaks", "LUT_3D_SIZE 2\r\n" + body7 + "\r1 1 1\r", ""},
        {"comment and blanks", "\n  # c\nLUT_3D_SIZE 2 # two\n\t\n" + id2, ""},
        {"input range ignored", "LUT_3D_INPUT_RANGE 0 4\nLUT_3D_SIZE 2\n" + id2, ""},
        {"leading zeros", "LUT_3D_SIZE 002\n" + id2, ""},
        {"size with plus", "LUT_3D_SIZE +2\n" + id2, kSize},
        {"size with fraction", "LUT_3D_SIZE 2.0\n" + id2, kSize},
        {"size 1", "LUT_3D_SIZE 1\n0 0 0\n", kSize},
        {"size 129", "LUT_3D_SIZE 129\n", kSize},
        {"negative size", "LUT_3D_SIZE -2\n", kSize},
        {"size twice", "LUT_3D_SIZE 2\nLUT_3D_SIZE 2\n" + id2, kSize},
        {"size trailing word", "LUT_3D_SIZE 2 x\n" + id2, kSize},
        {"no size", id2, kCount},
        {"too few points", "LUT_3D_SIZE 2\n" + body7, kCount},
        {"too many points", "LUT_3D_SIZE 2\n" + id2 + "0 0 0\n", kCount},
        {"empty text", "", "LUT 文件为空"},
        {"only a mark", "\xEF\xBB\xBF", kCount},
        {"1D LUT", "LUT_1D_SIZE 2\n0 0 0\n1 1 1\n", "请选择三维 .cube LUT"},
        {"domain two numbers", "DOMAIN_MIN 0 0\nLUT_3D_SIZE 2\n" + id2, kDomain},
        {"domain extra", "DOMAIN_MAX 1 1 1 1\nLUT_3D_SIZE 2\n" + id2, kDomain},
        {"domain empty axis", "DOMAIN_MAX 0 1 1\nLUT_3D_SIZE 2\n" + id2, kDomain},
        {"domain inverted", "DOMAIN_MIN 0 2 0\nLUT_3D_SIZE 2\n" + id2, kDomain},
        {"domain infinite", "DOMAIN_MAX inf 1 1\nLUT_3D_SIZE 2\n" + id2, kDomain},
        {"word joined", "LUT_3D_SIZE 2\n0 0 0x\n" + id2.substr(id2.find('\n') + 1), lineMessage(2)},
        {"commas", "LUT_3D_SIZE 2\n0,0,0\n" + id2.substr(id2.find('\n') + 1), lineMessage(2)},
        {"two numbers", "LUT_3D_SIZE 2\n\n0 0\n" + id2.substr(id2.find('\n') + 1), lineMessage(3)},
        {"four numbers", "LUT_3D_SIZE 2\n0 0 0 0\n" + id2.substr(id2.find('\n') + 1), lineMessage(2)},
        {"word first", "LUT_3D_SIZE 2\nRGB 0 0 0\n" + id2.substr(id2.find('\n') + 1), lineMessage(2)},
        {"infinite value", "LUT_3D_SIZE 2\ninf 0 0\n" + id2.substr(id2.find('\n') + 1), lineMessage(2)},
        {"nan value", "LUT_3D_SIZE 2\n0 NaN 0\n" + id2.substr(id2.find('\n') + 1), lineMessage(2)},
        {"overflowing value", "LUT_3D_SIZE 2\n1e39 0 0\n" + id2.substr(id2.find('\n') + 1), lineMessage(2)},
        {"inf after three is no note", "LUT_3D_SIZE 2\n0 0 0 infinite\n" + id2.substr(id2.find('\n') + 1), lineMessage(2)},
        {"note not a letter", "LUT_3D_SIZE 2\n0 0 0 *\n" + id2.substr(id2.find('\n') + 1), lineMessage(2)},
        {"lowercase keyword is data", "lut_3d_size 2\n" + id2, lineMessage(1)},
    };
    for (const Case& c : cases) {
        const Parsed p = parse(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(p.ok) << c.name << ": " << p.error.localizedDescription;
            // Fatal on mismatch, because the point lookups below index the table using p.n.
            ASSERT_EQ(p.n, 2u) << c.name;
            EXPECT_EQ(p.values.size(), 32u) << c.name;
            // In an identity table, point (1, 0, 1) must hold its own coordinates. The fourth
            // float is not in the text; the parser fills it with 1.
            EXPECT_EQ(point(p, 1, 0, 1)[0], 1.0f) << c.name;
            EXPECT_EQ(point(p, 1, 0, 1)[1], 0.0f) << c.name;
            EXPECT_EQ(point(p, 1, 0, 1)[2], 1.0f) << c.name;
            EXPECT_EQ(point(p, 1, 0, 1)[3], 1.0f) << c.name;
        } else {
            EXPECT_FALSE(p.ok) << c.name;
            EXPECT_EQ(p.error.domain, QXLUTLibraryErrorDomain) << c.name;
            EXPECT_EQ(p.error.code, 1) << c.name;
            EXPECT_EQ(p.error.localizedDescription, c.error) << c.name;
            // A refused parse must leave no partial table, even when rows before the bad one were
            // valid.
            EXPECT_TRUE(p.values.empty()) << c.name;
        }
    }
}

// The numbers a data line may hold and what each reads as.
TEST(QXLUTCube, NumberFormsAndNotes) {
    struct Case {
        const char* line;
        float r, g, b;
    };
    // The nonzero values are sums of few powers of two, so they can be compared with == after
    // parsing. In hexadecimal, 0X.4p0 is 4/16 = 0.25 and 0x2p-4 is 2/16 = 0.125. The literal with
    // the wide spaces is split into pieces because a \x escape would otherwise swallow the digits
    // that follow it.
    const Case cases[] = {
        {"0.5 0.25 0.125", 0.5f, 0.25f, 0.125f},
        {"+0.5 -0.25 .125", 0.5f, -0.25f, 0.125f},
        {"5e-1 2.5E-1 1.25e-01", 0.5f, 0.25f, 0.125f},
        {"0x1p-1 0X.4p0 0x2p-4", 0.5f, 0.25f, 0.125f},
        {"1e-50 0 0", 0.0f, 0.0f, 0.0f},  // underflow reads as zero, as the C library reads it
        {"0.5 0.25 0.125 red", 0.5f, 0.25f, 0.125f},
        {"0.5 0.25 note", 0.5f, 0.25f, 0.0f},
        {"0.5 éclat", 0.5f, 0.0f, 0.0f},
        {"0.5 0.25 0.125 红", 0.5f, 0.25f, 0.125f},
        {"0.5\xE3\x80\x80" "0.25\xC2\xA0" "0.125", 0.5f, 0.25f, 0.125f},  // ideographic and no-break spaces
        {"\t0.5\t0.25\t0.125\t", 0.5f, 0.25f, 0.125f},
    };
    for (const Case& c : cases) {
        // The tested row comes first and seven zero rows complete the eight points. If a short row
        // borrowed numbers from the next one, the count would no longer fit.
        std::string body = "LUT_3D_SIZE 2\n" + std::string(c.line) + "\n";
        for (int i = 0; i < 7; ++i) body += "0 0 0\n";
        const Parsed p = parse(body);
        ASSERT_TRUE(p.ok) << c.line << ": " << p.error.localizedDescription;
        EXPECT_EQ(point(p, 0, 0, 0)[0], c.r) << c.line;
        EXPECT_EQ(point(p, 0, 0, 0)[1], c.g) << c.line;
        EXPECT_EQ(point(p, 0, 0, 0)[2], c.b) << c.line;
    }
}

// Numbers are rounded once, to nearest with ties to even, exactly as the C library's
// strtof_l reads them in the "C" locale: halfway cases just above, at and below a tie,
// mantissas longer than any float, hexadecimal ties and the subnormal range.
TEST(QXLUTCube, NumbersAreCorrectlyRounded) {
    // Floats just above 1 are 2^-23 apart, so the first tie is 1 + 2^-24 and goes down to 1, whose
    // mantissa is even. The tie at 1 + 3 × 2^-24 lies between an odd and an even neighbour and
    // goes up to 1 + 2^-22. The two numbers near 7.0e-46 straddle 2^-150, half the smallest
    // subnormal: the first becomes 2^-149, the second zero.
    const char* const numbers[] = {
        "1.000000059604644775390625",               // exactly halfway above 1: ties to even, 1
        "1.00000005960464477539062500000000001",    // a hair above halfway: rounds up
        "1.00000005960464477539062499999999999",    // a hair below: rounds down
        "1.000000178813934326171875",               // halfway above an odd neighbour: rounds up
        "0x1.000001p0",                             // hexadecimal tie
        "0x1.0000010000000000000000001p0",          // hexadecimal just above the tie
        "0.1", "0.2", "0.3", "3.4028234663852886e38", "1.17549435e-38",
        "1e-40", "1.4e-45", "7.0064923216240862e-46", "7.006492321624085e-46",
        "0.333333333333333333333333333333333333333333333333333333333333333333333",
        "123456789012345678901234567890e-30",
    };
    // An explicit "C" locale keeps the reference values independent of the locale the test process
    // runs in, which could use a comma as its decimal point.
    locale_t c = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
    ASSERT_NE(c, static_cast<locale_t>(nullptr));
    for (const char* number : numbers) {
        std::string body = "LUT_3D_SIZE 2\n";
        body += number;
        // The row reads "number 0 -number", so the same digits are also checked with a minus sign
        // and must round symmetrically.
        body += " 0 -";
        body += number;
        body += "\n";
        for (int i = 0; i < 7; ++i) body += "0 0 0\n";
        const Parsed p = parse(body);
        ASSERT_TRUE(p.ok) << number << ": " << p.error.localizedDescription;
        const float expected = strtof_l(number, nullptr, c);
        // Comparing bytes demands the same bit pattern, which == does not: it treats 0 and −0 as
        // equal.
        EXPECT_EQ(std::memcmp(&point(p, 0, 0, 0)[0], &expected, sizeof expected), 0)
            << number << ": " << point(p, 0, 0, 0)[0] << " vs " << expected;
        // Plain equality is enough for the negated channel, and it also accepts either zero where
        // the number underflows.
        EXPECT_EQ(point(p, 0, 0, 0)[2], -expected) << number;
    }
    freelocale(c);
}

// Notes after the numbers of a row: the numbers before the note are kept, missing
// channels read 0 and nothing is pulled from the next row.
TEST(QXLUTCube, NotedRowsMatchTheirPlainForm) {
    // The notes contain digits on purpose (v3, 100, 99, 123). Once a note starts, they must not be
    // taken as channels, so "0.25 v3文字 100 分" reads as 0.25 0 0.
    const Parsed noted = parse("LUT_3D_SIZE 2\n0.25 v3文字 100 分\n1 0 说明99\n0 1 0 后记123\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n");
    const Parsed plain = parse("LUT_3D_SIZE 2\n0.25 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n");
    ASSERT_TRUE(noted.ok) << noted.error.localizedDescription;
    ASSERT_TRUE(plain.ok);
    EXPECT_EQ(noted.values, plain.values);
}

TEST(QXLUTCube, SizeWithLeadingZerosAndLargeTables) {
    // The leading zero must not switch to octal, where 033 would mean 27 and the 33³ rows would
    // not fit.
    const Parsed p = parse("LUT_3D_SIZE 033\n" + identityLines(33));
    ASSERT_TRUE(p.ok) << p.error.localizedDescription;
    EXPECT_EQ(p.n, 33u);
    // The inputs are 16/32 = 0.5 for red and 8/32 = 0.25 for blue.
    EXPECT_FLOAT_EQ(point(p, 16, 32, 8)[0], 0.5f);
    EXPECT_FLOAT_EQ(point(p, 16, 32, 8)[2], 0.25f);

    // One row more than a 128³ table holds, 2,097,153 rows of six bytes. No size is declared, so
    // the refusal comes from the cap on rows and has its own message, not the size mismatch one.
    std::string tooMany;
    tooMany.reserve(std::size_t{128 * 128 * 128 + 1} * 6);
    for (int i = 0; i < 128 * 128 * 128 + 1; ++i) tooMany += "0 0 0\n";
    const Parsed q = parse(tooMany);
    EXPECT_FALSE(q.ok);
    EXPECT_EQ(q.error.localizedDescription, "LUT 数据过多");
}

// Byte-order marks, unmarked UTF-16/UTF-32 and every refusal of the wide decoders.
TEST(QXLUTCube, Encodings) {
    // The text is pure ASCII, so it can be narrowed to char one unit at a time for the UTF-8 cases
    // below.
    const std::u16string text16 = u"LUT_3D_SIZE 2\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n";
    const std::u32string text32 = U"LUT_3D_SIZE 2\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n";
    // The separator matters: if it did not end the comment, the size declaration would be
    // swallowed by it and the parse would fail.
    const std::u16string comment16 = u"# made elsewhere\u2028" + text16;  // U+2028 ends a line
    struct Case {
        const char* name;
        std::string bytes;
        std::string error;
    };
    // Broken characters sit inside comments, where the grammar would ignore them, so a refusal
    // must come from the decoder. The NUL case gives its length of 3 explicitly, because a string
    // built from the bare literal would stop at the zero. One spare byte breaks UTF-16, and two
    // spare bytes leave half a UTF-32 unit.
    const Case cases[] = {
        {"UTF-8 mark", "\xEF\xBB\xBF" + std::string(text16.begin(), text16.end()), ""},
        {"UTF-16LE mark", wide(text16, false, true), ""},
        {"UTF-16BE mark", wide(text16, true, true), ""},
        {"UTF-16LE unmarked, L first", wide(text16, false, false), ""},
        {"UTF-16LE unmarked, # first", wide(comment16, false, false), ""},
        {"UTF-16BE unmarked after spaces", wide(u"\n\t " + text16, true, false), ""},
        {"UTF-32LE mark", wide32(text32, false, true), ""},
        {"UTF-32BE unmarked", wide32(text32, true, false), ""},
        {"UTF-16BE odd length", wide(text16, true, true) + "x", "UTF-16BE 编码损坏：文件结尾不完整"},
        {"UTF-32LE ragged", wide32(text32, false, true) + "xy", "UTF-32LE 编码损坏：文件结尾不完整"},
        {"lone low surrogate", wide(u"#\xDC00\n" + text16, false, true), "UTF-16LE 编码损坏：孤立的配对字符"},
        {"high surrogate at end", wide(text16 + u"#\xD800", false, true), "UTF-16LE 编码损坏：缺少配对字符"},
        {"high surrogate unpaired", wide(u"#\xD800x\n" + text16, true, true), "UTF-16BE 编码损坏：字符配对无效"},
        {"NUL character", wide(std::u16string(u"#\0\n", 3) + text16, false, true), "UTF-16LE 编码损坏：含无效字符"},
        {"UTF-32 beyond Unicode", wide32(std::u32string{U'#', char32_t(0x110000), U'\n'} + text32, false, true),
         "UTF-32LE 编码损坏：含无效字符"},
        {"UTF-32 surrogate", wide32(std::u32string{U'#', char32_t(0xD800), U'\n'} + text32, true, true),
         "UTF-32BE 编码损坏：孤立的配对字符"},
    };
    for (const Case& c : cases) {
        const Parsed p = parse(c.bytes);
        if (c.error.empty()) {
            ASSERT_TRUE(p.ok) << c.name << ": " << p.error.localizedDescription;
            EXPECT_EQ(p.n, 2u) << c.name;
            // Green at point (1, 1, 0) comes from the fourth data row, so this shows that rows
            // after the header were decoded too.
            EXPECT_EQ(point(p, 1, 1, 0)[1], 1.0f) << c.name;
        } else {
            EXPECT_FALSE(p.ok) << c.name;
            EXPECT_EQ(p.error.localizedDescription, c.error) << c.name;
        }
    }
    // A surrogate pair in a comment is one character and fine.
    EXPECT_TRUE(parse(wide(u"# \xD83C\xDFA8\n" + text16, false, true)).ok);
    // Plain ASCII is never mistaken for a wide encoding.
    EXPECT_TRUE(parse(std::string(text16.begin(), text16.end())).ok);
}

// A domain of 0..2 on every axis: the lattice point at input 1.0 holds the source's
// value at coordinate 0.5, and everything between is the trilinear lookup.
TEST(QXLUTCube, DomainIsResampledOntoUnitRange) {
    // Only DOMAIN_MAX is written, so the lower bound must default to 0 on each axis.
    std::string text = "LUT_3D_SIZE 3\nDOMAIN_MAX 2 2 2\n";
    std::vector<float> source;
    for (int b = 0; b < 3; ++b)
        for (int g = 0; g < 3; ++g)
            for (int r = 0; r < 3; ++r) {
                // Red is curved (0, 0.25, 1) and blue depends on two axes, so a wrong coordinate
                // shows up in the result. The values are multiples of 0.25 and survive the six
                // decimals of std::to_string exactly.
                const float v[3] = {float(r * r) / 4.0f, float(g) / 2.0f, float(b * r) / 4.0f};
                text += std::to_string(v[0]) + " " + std::to_string(v[1]) + " " + std::to_string(v[2]) + "\n";
                source.insert(source.end(), {v[0], v[1], v[2], 1.0f});
            }
    const Parsed p = parse(text);
    ASSERT_TRUE(p.ok) << p.error.localizedDescription;
    // Input 1 on each axis maps to 1 / 2 = 0.5, which is index 1 of three, so the corner of the
    // result equals the centre of the source: 0.25, 0.5, 0.25.
    const float* top = point(p, 2, 2, 2);
    const float* mid = source.data() + ((1 * 3 + 1) * 3 + 1) * 4;
    EXPECT_EQ(top[0], mid[0]);
    EXPECT_EQ(top[1], mid[1]);
    EXPECT_EQ(top[2], mid[2]);
    EXPECT_EQ(top[3], 1.0f);
    // Point (1, 0, 2) has inputs 0.5, 0 and 1, which the domain halves to 0.25, 0 and 0.5. Red
    // falls midway between source indices 0 and 1, giving 0.125, so this point needs real
    // interpolation.
    const float coordinate[3] = {0.25f, 0.0f, 0.5f};
    float expected[3];
    QXLUTSample(source.data(), 3, coordinate, expected);
    EXPECT_EQ(point(p, 1, 0, 2)[0], expected[0]);
    EXPECT_EQ(point(p, 1, 0, 2)[2], expected[2]);
}

// The input of lattice point r is r / (N − 1) computed as a float division. For
// N = 7 the product r × (1 / 6) is one bit off for r = 5, which a steep table turns
// into a visible difference; every point must equal the lookup at the divided
// coordinate, bit for bit.
TEST(QXLUTCube, DomainCoordinatesUseTrueDivision) {
    const int n = 7;
    // The axes have different ranges, one with a negative start, so swapping axes or dropping the
    // minimum would change the result.
    std::string text = "LUT_3D_SIZE 7\nDOMAIN_MIN -0.5 0 0\nDOMAIN_MAX 3 1.5 1\n";
    std::vector<float> source;
    for (int b = 0; b < n; ++b)
        for (int g = 0; g < n; ++g)
            for (int r = 0; r < n; ++r) {
                // Whole numbers are written to the text, so parsing adds no rounding and a
                // mismatch must come from resampling. Red climbs 1000 per step, which magnifies a
                // one-bit error in the coordinate.
                const float v[3] = {float(r * 1000 + g), float(g * 300), float(b * 7 + r)};
                text += std::to_string(int(v[0])) + " " + std::to_string(int(v[1])) + " " + std::to_string(int(v[2])) +
                        "\n";
                source.insert(source.end(), {v[0], v[1], v[2], 1.0f});
            }
    const Parsed p = parse(text);
    ASSERT_TRUE(p.ok) << p.error.localizedDescription;
    // Must repeat the DOMAIN lines of the text above.
    const float minimum[3] = {-0.5f, 0.0f, 0.0f}, maximum[3] = {3.0f, 1.5f, 1.0f};
    int mismatches = 0;
    for (int b = 0; b < n; ++b)
        for (int g = 0; g < n; ++g)
            for (int r = 0; r < n; ++r) {
                const int index[3] = {r, g, b};
                float coordinate[3];
                for (int axis = 0; axis < 3; ++axis) {
                    // Keep both steps in float and in this order, since the comparison is bitwise.
                    // For r = 5, x is about 0.8333 and the red coordinate is (0.8333 + 0.5) / 3.5,
                    // about 0.381.
                    const float x = float(index[axis]) / float(n - 1);
                    coordinate[axis] = (x - minimum[axis]) / (maximum[axis] - minimum[axis]);
                }
                float expected[3];
                QXLUTSample(source.data(), n, coordinate, expected);
                const float* got = point(p, r, g, b);
                // Mismatches are counted and checked once after the loop, so a systematic error
                // gives one failure and not up to 343.
                if (std::memcmp(got, expected, sizeof expected) != 0 || got[3] != 1.0f) ++mismatches;
            }
    EXPECT_EQ(mismatches, 0);
}

// Checks the lookup on a 4³ table with a different function on each axis: r² for red, g for green
// and 10 × b for blue. This makes a swapped axis visible.
TEST(QXLUTSample, LatticePointsEdgesAndNaN) {
    std::vector<float> table;
    for (int b = 0; b < 4; ++b)
        for (int g = 0; g < 4; ++g)
            for (int r = 0; r < 4; ++r) table.insert(table.end(), {float(r * r), float(g), float(b * 10), 1.0f});
    float out[3];
    // Multiplied by 3, these land on indices 1, 2 and 3, so the results are 1² = 1, 2 and 30.
    const float lattice[3] = {1.0f / 3.0f, 2.0f / 3.0f, 1.0f};
    QXLUTSample(table.data(), 4, lattice, out);
    EXPECT_FLOAT_EQ(out[0], 1.0f);
    EXPECT_FLOAT_EQ(out[1], 2.0f);
    EXPECT_FLOAT_EQ(out[2], 30.0f);
    // Inputs are clamped to 0..1 and NaN counts as 0: red takes the last index, 3² = 9, while
    // green and blue take index 0.
    const float outside[3] = {2.0f, -1.0f, NAN};
    QXLUTSample(table.data(), 4, outside, out);
    EXPECT_EQ(out[0], 9.0f);
    EXPECT_EQ(out[1], 0.0f);
    EXPECT_EQ(out[2], 0.0f);
    // The position is 0.5 × 3 = 1.5, so red is the mean of 1 and 4, not 1.5² = 2.25: the lookup is
    // linear between lattice points.
    const float between[3] = {0.5f, 0.5f, 0.5f};  // halfway between indices 1 and 2
    QXLUTSample(table.data(), 4, between, out);
    EXPECT_FLOAT_EQ(out[0], 2.5f);
    EXPECT_FLOAT_EQ(out[1], 1.5f);
    EXPECT_FLOAT_EQ(out[2], 15.0f);
}

// The lookup is bit-exact: corner weights (1 − f or f) multiplied red × green × blue,
// corners k = 0..7 (bit 0 red, bit 1 green, bit 2 blue) summed in that order with
// fused multiply-adds. The GPU textures and the CPU path must agree to the last bit,
// so any other arrangement of the same maths (lerps, a different corner order) fails.
TEST(QXLUTSample, BitExactCornerSum) {
    const std::uint32_t n = 5;
    std::vector<float> table;
    // A fixed seed makes the table and the inputs the same in each run, so a failure can be
    // reproduced.
    std::uint32_t seed = 12345;
    const auto next = [&] {
        // The unsigned product wraps modulo 2^32 by definition, so the sequence does not depend on
        // the platform.
        seed = seed * 1664525u + 1013904223u;
        // The shift leaves 24 bits, which a float holds exactly, so the result lies in 0 ≤ x < 1
        // without rounding.
        return float(seed >> 8) / float(1 << 24);
    };
    // Elements of a braced list are evaluated left to right, which fixes the order of the calls to
    // next(). Red covers −1 to 2, so negative entries are tested, and blue reaches nearly 100.
    for (std::uint32_t i = 0; i < n * n * n; ++i) table.insert(table.end(), {next() * 3 - 1, next(), next() * 100, 1.0f});
    int mismatches = 0;
    for (int trial = 0; trial < 2000; ++trial) {
        // Red runs from −0.1 to about 1.1 to exercise clamping on both sides. Each seventh trial
        // sets blue to exactly 1, the upper edge of the lattice.
        const float rgb[3] = {next() * 1.2f - 0.1f, next(), trial % 7 == 0 ? 1.0f : next()};
        float expected[3] = {0.0f, 0.0f, 0.0f};
        std::uint32_t i0[3];
        float f[3];
        for (int a = 0; a < 3; ++a) {
            const float t = std::min(std::max(rgb[a], 0.0f), 1.0f) * float(n - 1);
            // Capping the lower index at n − 2 keeps its upper neighbour inside the table. At
            // input 1, t = 4, so the index is 3 and the fraction 1, which puts the full weight on
            // the last lattice point.
            i0[a] = std::min(std::uint32_t(t), n - 2);
            f[a] = t - float(i0[a]);
        }
        // For k = 5 (binary 101), red and blue take the upper neighbour and green the lower, so
        // the weight is f[0] × (1 − f[1]) × f[2].
        for (int k = 0; k < 8; ++k) {
            float w = 1.0f;
            std::uint32_t index[3];
            for (int a = 0; a < 3; ++a) {
                const bool high = (k >> a) & 1;
                w *= high ? f[a] : 1.0f - f[a];
                index[a] = i0[a] + (high ? 1 : 0);
            }
            const float* corner = table.data() + ((index[2] * n + index[1]) * n + index[0]) * 4;
            // std::fma rounds once for the product and sum together. A separate multiply and add
            // would round twice and could differ in the last bit.
            for (int c = 0; c < 3; ++c) expected[c] = std::fma(w, corner[c], expected[c]);
        }
        float out[3];
        QXLUTSample(table.data(), n, rgb, out);
        if (std::memcmp(out, expected, sizeof out) != 0) ++mismatches;
    }
    EXPECT_EQ(mismatches, 0);
}

// .cube files written by OpenColorIO: an ASC CDL baked by ociobakelut matches the
// CDL formula, and a LUT with a 0..2 input domain, applied by OpenColorIO, matches
// our resampled table point for point.
TEST(QXLUTOracle, OpenColorIOBakedCubes) {
    // The external baker is optional, so a machine without it skips the test and does not fail it.
    if (run("command -v ociobakelut >/dev/null 2>&1") != 0) GTEST_SKIP() << "ociobakelut not installed";
    TempFolder folder;
    const std::string cdl = folder.file("cdl.cube");
    ASSERT_EQ(run("ociobakelut --slope 0.8 0.7 0.9 --offset 0.1 0.05 0.02 --power 1.2 0.8 1.0 --format iridas_cube "
                  "--cubesize 17 '" + cdl + "' >/dev/null"),
              0);
    std::vector<float> values;
    std::uint32_t n = 0;
    qx::Error error;
    ASSERT_TRUE(QXLUTReadCube(cdl, values, n, &error)) << error.localizedDescription;
    ASSERT_EQ(n, 17u);
    const double slope[3] = {0.8, 0.7, 0.9}, offset[3] = {0.1, 0.05, 0.02}, power[3] = {1.2, 0.8, 1.0};
    double worst = 0;
    for (std::uint32_t b = 0; b < n; ++b)
        for (std::uint32_t g = 0; g < n; ++g)
            for (std::uint32_t r = 0; r < n; ++r) {
                const std::uint32_t index[3] = {r, g, b};
                for (int c = 0; c < 3; ++c) {
                    const double x = index[c] / double(n - 1);
                    // The base of the power stays positive, being at least the offset, and the
                    // results stay below 1: the largest base is 0.92. Clamping therefore plays no
                    // part in the comparison.
                    const double expected = std::pow(x * slope[c] + offset[c], power[c]);
                    // Only the largest error is kept and checked, which covers 17³ × 3 values with
                    // a single assertion.
                    worst = std::max(worst, std::abs(values[((b * n + g) * n + r) * 4 + c] - expected));
                }
            }
    EXPECT_LT(worst, 2e-6);  // six printed decimals plus OpenColorIO's float maths

    // The same domain file is resampled in two ways: by our reader directly, and by OpenColorIO
    // when it bakes a new cube of size 3. Equal sizes allow a comparison float by float, alpha
    // included.
    const std::string domain = folder.file("domain.cube");
    const std::string baked = folder.file("baked.cube");
    ASSERT_EQ(run(qxtest::python() + " '" + kFixtures + "write_domain_cube.py' '" + domain + "'"), 0);
    ASSERT_EQ(run("ociobakelut --lut '" + domain + "' --format iridas_cube --cubesize 3 '" + baked + "' >/dev/null"), 0);
    std::vector<float> ours, theirs;
    std::uint32_t n1 = 0, n2 = 0;
    ASSERT_TRUE(QXLUTReadCube(domain, ours, n1, &error)) << error.localizedDescription;
    ASSERT_TRUE(QXLUTReadCube(baked, theirs, n2, &error)) << error.localizedDescription;
    ASSERT_EQ(n1, 3u);
    ASSERT_EQ(n2, 3u);
    for (std::size_t i = 0; i < ours.size(); ++i) EXPECT_NEAR(ours[i], theirs[i], 1e-6) << "float " << i;

    // A shaper LUT in front of the cube is a 1D LUT, which is refused plainly.
    const std::string shaped = folder.file("shaped.cube");
    ASSERT_EQ(run("ociobakelut --slope 0.8 0.7 0.9 --format resolve_cube --cubesize 3 '" + shaped + "' >/dev/null"), 0);
    EXPECT_FALSE(QXLUTReadCube(shaped, values, n, &error));
    EXPECT_EQ(error.localizedDescription, "请选择三维 .cube LUT");
}

// Prepared LUTs written by Python's zlib round-trip exactly; every defect is refused
// with its message.
TEST(QXLUTPrepared, PythonWrittenFiles) {
    TempFolder folder;
    // Each row names the defect the script plants, the size to write and the expected message. The
    // two "none" rows are refused for their sizes alone, 1 and 129.
    const struct {
        const char* defect;
        int n;
        const char* message;
    } defects[] = {
        {"magic", 3, "输入 LUT 格式损坏"},       {"short", 3, "输入 LUT 格式损坏"},
        {"none", 1, "输入 LUT 尺寸无效"},        {"none", 129, "输入 LUT 尺寸无效"},
        {"length", 3, "输入 LUT 尺寸无效"},      {"extra-byte", 3, "输入 LUT 解压失败"},
        {"missing-byte", 3, "输入 LUT 解压失败"}, {"corrupt", 3, "输入 LUT 解压失败"},
        {"nan", 3, "输入 LUT 含无效数字"},
    };
    // One Python run writes every file.
    std::string command = qxtest::python() + " '" + kFixtures + "write_qxlut.py' '" + folder.file("good.qxlut") + "' 5 none '" +
                          folder.file("upper.QXLUT") + "' 2 none";
    for (std::size_t i = 0; i < std::size(defects); ++i) {
        // Files are numbered by row and not named after the defect, because "none" occurs twice.
        // The checking loop below relies on the same numbering.
        command += " '" + folder.file("bad" + std::to_string(i) + ".qxlut") + "' " + std::to_string(defects[i].n) + " " +
                   defects[i].defect;
    }
    ASSERT_EQ(run(command), 0);

    std::vector<float> values;
    std::uint32_t n = 0;
    qx::Error error;
    ASSERT_TRUE(QXLUTReadCube(folder.file("good.qxlut"), values, n, &error)) << error.localizedDescription;
    ASSERT_EQ(n, 5u);
    ASSERT_EQ(values.size(), 5u * 5 * 5 * 4);
    // The offset is ((3 × 5 + 2) × 5 + 1) × 4 = 344. Alpha is 0.5 here, so a reader that filled in
    // 1, as happens for .cube text, would be caught.
    const float* p = values.data() + ((3 * 5 + 2) * 5 + 1) * 4;  // r = 1, g = 2, b = 3
    EXPECT_EQ(p[0], 0.25f);
    EXPECT_EQ(p[1], 0.25f);
    EXPECT_EQ(p[2], 0.25f);
    EXPECT_EQ(p[3], 0.5f);  // alpha is kept as stored
    // A capitalised extension must be read like the lower-case one.
    EXPECT_TRUE(QXLUTReadCube(folder.file("upper.QXLUT"), values, n, &error)) << error.localizedDescription;

    for (std::size_t i = 0; i < std::size(defects); ++i) {
        const auto& d = defects[i];
        // The previous successful read left a table in values and a size in n, so the empty result
        // checked below shows that failure clears both outputs.
        EXPECT_FALSE(QXLUTReadCube(folder.file("bad" + std::to_string(i) + ".qxlut"), values, n, &error)) << d.defect;
        EXPECT_EQ(error.localizedDescription, d.message) << d.defect << " " << d.n;
        EXPECT_TRUE(values.empty());
        EXPECT_EQ(n, 0u);
    }
}

// The cache keys on the standardized path, modification time, size and file number.
TEST(QXLUTCache, KeysOnFileIdentity) {
    // Changes one part of the file's identity at a time and compares handles by pointer: the same
    // object means a cache hit, a different one means a fresh read.
    TempFolder folder;
    const std::string path = folder.file("a.cube");
    writeFile(path, "LUT_3D_SIZE 2\n" + identityLines(2));
    qx::Error error;
    const QXLUTTableRef first = QXLUTReadPreparedTable(path, nullptr, &error);
    ASSERT_TRUE(first) << error.localizedDescription;
    EXPECT_EQ(first->path(), path);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    char mtime[64];
    // Repeat this arithmetic exactly as the reader does it. A double of this magnitude moves in
    // steps of about 1e-7, so the nine printed decimals include rounding, and another order of
    // operations could print different digits.
    std::snprintf(mtime, sizeof mtime, "%.9f",
                  double(st.st_mtim.tv_sec) - 978307200.0 + double(st.st_mtim.tv_nsec) / 1e9);
    EXPECT_EQ(first->revision(), path + "|" + mtime + "|" + std::to_string(st.st_size) + "|" + std::to_string(st.st_ino));

    // The same file by another spelling is the same cached object.
    const std::string spelled = folder.path() + "//./a.cube";
    const QXLUTTableRef again = QXLUTReadPreparedTable(spelled, nullptr, &error);
    EXPECT_EQ(again.get(), first.get());

    // Touching gives a new modification time, a new key and a fresh read.
    const timespec times[2] = {{0, UTIME_OMIT}, {st.st_mtim.tv_sec + 5, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    const QXLUTTableRef touched = QXLUTReadPreparedTable(path, nullptr, &error);
    ASSERT_TRUE(touched);
    EXPECT_NE(touched.get(), first.get());
    EXPECT_NE(touched->revision(), first->revision());

    // Replacing the file by another of the same size and time: only the file number differs.
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const std::string other = folder.file("b.cube");
    // Both files exist at once here, so they must have different file numbers. The rename then
    // puts the new number under the old path, with size and time unchanged.
    writeFile(other, "LUT_3D_SIZE 2\n" + identityLines(2));
    const timespec same[2] = {{0, UTIME_OMIT}, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), same, 0), 0);
    ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
    const QXLUTTableRef replaced = QXLUTReadPreparedTable(path, nullptr, &error);
    ASSERT_TRUE(replaced);
    EXPECT_NE(replaced.get(), touched.get());
    EXPECT_NE(replaced->revision(), touched->revision());
    // Only the upper bound is checked, because the cache is shared by the whole process and may
    // still hold tables from other tests.
    EXPECT_LE(QXLUTCachedTableCount(), 12u);
}

TEST(QXLUTCache, BoundedToTwelveTables) {
    TempFolder folder;
    // Fourteen distinct paths overfill the cache by at least two. Each table has only 8 × 16 = 128
    // bytes, so these tables come nowhere near the limit on memory.
    for (int i = 0; i < 14; ++i) {
        const std::string path = folder.file(std::to_string(i) + ".cube");
        writeFile(path, "LUT_3D_SIZE 2\n" + identityLines(2));
        ASSERT_TRUE(QXLUTReadPreparedTable(path, nullptr, nullptr));
    }
    EXPECT_EQ(QXLUTCachedTableCount(), 12u);
}

// Three 128³ tables cost 32 MiB each and fill the 96 MiB bound; a 64³ table (4 MiB)
// more evicts the least recently used one (with every smaller table of earlier
// tests), which is then read afresh.
TEST(QXLUTCache, BoundedToNinetySixMebibytes) {
    TempFolder folder;
    // Writes one file per argument: a magic, size and payload length as little-endian 32-bit
    // integers, 24 zero bytes, then the zlib stream. The payload repeats a single pixel, so it
    // compresses to a small file although it unpacks to 32 MiB. The fourth file, index 3, is the
    // 64³ one.
    const std::string script =
        "import struct, sys, zlib\n"
        "for i, out in enumerate(sys.argv[1:]):\n"
        "    n = 64 if i == 3 else 128\n"
        "    payload = struct.pack('<4f', i / 8, 0.5, 0.25, 1.0) * (n ** 3)\n"
        "    open(out, 'wb').write(b'QXLT' + struct.pack('<II', n, len(payload)) + bytes(24) + zlib.compress(payload, 1))\n";
    writeFile(folder.file("write.py"), script);
    const auto file = [&](int i) { return folder.file(std::to_string(i) + ".qxlut"); };
    std::string command = qxtest::python() + " '" + folder.file("write.py") + "'";
    for (int i = 0; i < 4; ++i) command += " '" + file(i) + "'";
    ASSERT_EQ(run(command), 0);
    // The handles are kept so that later reads can be compared with them by pointer.
    std::vector<QXLUTTableRef> tables;
    for (int i = 0; i < 4; ++i) {
        qx::Error error;
        tables.push_back(QXLUTReadPreparedTable(file(i), nullptr, &error));
        ASSERT_TRUE(tables.back()) << error.localizedDescription;
        // Red is i / 8, which a float holds exactly, so it identifies the file a table came from.
        EXPECT_EQ(tables.back()->values()[0], float(i) / 8);
    }
    // Adding 4 MiB to 96 MiB exceeds the limit, so table 0 has gone and tables 1, 2 and 3 remain,
    // 68 MiB together.
    EXPECT_EQ(QXLUTCachedTableCount(), 3u);
    // The order of these reads is part of the test. Reading 2 and then 3 finds both in the cache
    // and marks them as recently used, which leaves table 1 as the oldest. Reading 0 afresh would
    // then bring the total to 100 MiB, so table 1 is dropped.
    EXPECT_EQ(QXLUTReadPreparedTable(file(2), nullptr, nullptr).get(), tables[2].get());
    EXPECT_EQ(QXLUTReadPreparedTable(file(3), nullptr, nullptr).get(), tables[3].get());
    EXPECT_NE(QXLUTReadPreparedTable(file(0), nullptr, nullptr).get(), tables[0].get());
    // Reading table 0 again pushed out the least recently used one, table 1.
    EXPECT_NE(QXLUTReadPreparedTable(file(1), nullptr, nullptr).get(), tables[1].get());
}

// Readers on many threads share the cache safely and agree on every value.
TEST(QXLUTCache, ConcurrentReads) {
    TempFolder folder;
    for (int i = 0; i < 4; ++i) writeFile(folder.file(std::to_string(i) + ".cube"), "LUT_3D_SIZE 9\n" + identityLines(9));
    // The vector has its full size before the threads start, so each index writes only its own
    // slot and no lock is needed.
    std::vector<QXLUTTableRef> tables(64);
    ns::parallelFor(tables.size(), [&](std::size_t i) {
        // Sixteen indices share each of the four files, which mixes first reads with repeated
        // reads of the same path.
        tables[i] = QXLUTReadPreparedTable(folder.file(std::to_string(i % 4) + ".cube"), nullptr, nullptr);
    });
    for (std::size_t i = 0; i < tables.size(); ++i) {
        ASSERT_TRUE(tables[i]) << i;
        // Contents are compared and not pointers, so the test does not demand that simultaneous
        // first reads return one object. The slot i % 4 is never after i, so it has already been
        // checked for null.
        EXPECT_EQ(tables[i]->values(), tables[i % 4]->values());
        EXPECT_EQ(tables[i]->revision(), tables[i % 4]->revision());
    }
}

// What the reader refuses before parsing anything.
TEST(QXLUTRead, FileRefusals) {
    TempFolder folder;
    const std::string good = folder.file("good.cube");
    writeFile(good, "LUT_3D_SIZE 2\n" + identityLines(2));
    qx::Error error;
    // The outputs start with stale data, so finding them empty and zero shows that even the
    // earliest refusal resets them.
    std::vector<float> values{1.0f};
    std::uint32_t n = 7;

    EXPECT_FALSE(QXLUTReadCube("", values, n, &error));
    EXPECT_EQ(error.localizedDescription, "未选择 LUT 文件");
    EXPECT_TRUE(values.empty());
    EXPECT_EQ(n, 0u);

    // The target is a valid LUT, so the refusal is due to the link itself and not to what it
    // points to.
    const std::string link = folder.file("link.cube");
    ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
    EXPECT_FALSE(QXLUTReadCube(link, values, n, &error));
    EXPECT_EQ(error.localizedDescription, "LUT 必须是普通文件");

    // Opening a FIFO for reading normally waits for a writer, and there is none here, so a
    // careless open would hang the test.
    const std::string fifo = folder.file("fifo.cube");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(QXLUTReadCube(fifo, values, n, &error));  // refused, never blocks
    EXPECT_EQ(error.localizedDescription, "LUT 必须是普通文件");
    EXPECT_FALSE(QXLUTReadCube(folder.path(), values, n, &error));
    EXPECT_EQ(error.localizedDescription, "LUT 必须是普通文件");

    // Failures of the system call are passed on as POSIX errors with their errno, not turned into
    // a LUT message.
    EXPECT_FALSE(QXLUTReadCube(folder.file("missing.cube"), values, n, &error));
    EXPECT_EQ(error.domain, qx::kPOSIXErrorDomain);
    EXPECT_EQ(error.code, ENOENT);

    const std::string huge = folder.file("huge.cube");  // sparse: costs no disk
    // The comma expression creates the file first, because truncate needs an existing one. The
    // size is 268,435,456 + 1 bytes, a single byte over the limit.
    ASSERT_EQ(::truncate((writeFile(huge, ""), huge).c_str(), (off_t{256} << 20) + 1), 0);
    EXPECT_FALSE(QXLUTReadCube(huge, values, n, &error));
    EXPECT_EQ(error.localizedDescription, "LUT 文件超过 256 MB 限制");

    // A file whose contents do not match its size (as procfs files report 0 bytes)
    // is refused as changed while read, never half read.
    if (::access("/proc/self/status", R_OK) == 0) {
        EXPECT_FALSE(QXLUTReadCube("/proc/self/status", values, n, &error));
        EXPECT_EQ(error.localizedDescription, "LUT 文件在读取时被修改");
    }

    const std::string empty = folder.file("empty.cube");
    writeFile(empty, "");
    EXPECT_FALSE(QXLUTReadCube(empty, values, n, &error));
    EXPECT_EQ(error.localizedDescription, "LUT 文件为空");

    // The file itself is valid, so the failure can come only from the progress object, which was
    // cancelled before the read began.
    ns::Progress cancelled(1);
    cancelled.cancel();
    EXPECT_FALSE(QXLUTReadCancellable(good, values, n, &cancelled, &error));
    EXPECT_TRUE(error.is(qx::kCocoaErrorDomain, qx::kUserCancelledError));
    EXPECT_EQ(error.localizedDescription, "已取消 LUT 加载");
}

TEST(QXLUTTransform, PixelRules) {
    // One row of five pixels: zero alpha, alpha above 1, NaN in red, infinite alpha, and colours
    // outside 0..1 with ordinary alpha.
    const float pixels[5][4] = {
        {0.2f, 0.4f, 0.6f, 0.0f}, {0.2f, 0.4f, 0.6f, 1.5f}, {NAN, 0.4f, 0.6f, 1.0f}, {0.2f, 0.4f, 0.6f, INFINITY},
        {2.0f, -1.0f, 0.5f, 0.5f}};
    ns::Bytes source(sizeof pixels);
    std::memcpy(source.data(), pixels, sizeof pixels);
    qx::Error error;
    // An empty path means no LUT, which isolates the pixel rules from the lookup.
    const auto plain = QXLUTTransformRGBA(source, 5, 1, "", &error);
    ASSERT_TRUE(plain);
    float out[5][4];
    std::memcpy(out, plain->data(), sizeof out);
    // Zero alpha clears the colour as well. The NaN and infinite-alpha pixels checked below also
    // turn into four zeros, while alpha 1.5 is merely limited to 1.
    for (int c = 0; c < 4; ++c) EXPECT_EQ(out[0][c], 0.0f);
    EXPECT_EQ(out[1][0], 0.2f);
    EXPECT_EQ(out[1][3], 1.0f);
    for (int c = 0; c < 4; ++c) EXPECT_EQ(out[2][c], 0.0f);
    for (int c = 0; c < 4; ++c) EXPECT_EQ(out[3][c], 0.0f);
    EXPECT_EQ(out[4][0], 2.0f);  // no LUT: RGB as stored

    TempFolder folder;
    const std::string invert = folder.file("invert.cube");
    std::string text = "LUT_3D_SIZE 2\n";
    // Two points per axis are enough, since 1 − x is linear: interpolation gives 0.8 for 0.2 and
    // 0.4 for 0.6.
    for (int b = 0; b < 2; ++b)
        for (int g = 0; g < 2; ++g)
            for (int r = 0; r < 2; ++r) text += std::to_string(1 - r) + " " + std::to_string(1 - g) + " " + std::to_string(1 - b) + "\n";
    writeFile(invert, text);
    const auto graded = QXLUTTransformRGBA(source, 5, 1, invert, &error);
    ASSERT_TRUE(graded) << error.localizedDescription;
    std::memcpy(out, graded->data(), sizeof out);
    EXPECT_FLOAT_EQ(out[1][0], 0.8f);
    EXPECT_FLOAT_EQ(out[1][2], 0.4f);
    // Red 2 is clamped to 1 and inverted to 0, and green −1 is clamped to 0 and inverted to 1.
    // Alpha does not go through the table.
    EXPECT_EQ(out[4][0], 0.0f);  // clamped input
    EXPECT_EQ(out[4][1], 1.0f);
    EXPECT_EQ(out[4][3], 0.5f);

    // The buffer holds five pixels, 80 bytes, but a 4 × 1 image needs 64, so the size must match
    // exactly and not merely suffice.
    EXPECT_FALSE(QXLUTTransformRGBA(source, 4, 1, "", &error));
    EXPECT_EQ(error.localizedDescription, "缩略图源必须是有效的 float RGBA 图像");
    // Here the byte count does match the dimensions, so it is the width of 8193 that is refused.
    EXPECT_FALSE(QXLUTTransformRGBA(ns::Bytes(16 * 8193), 8193, 1, "", &error));
    EXPECT_FALSE(QXLUTTransformRGBA(source, 5, 1, folder.file("missing.cube"), &error));
    EXPECT_EQ(error.code, ENOENT);
}

TEST(QXLUTThumbnailTest, SizesAndFallbackChart) {
    qx::Error error;
    // A width of 0.4 would round to 0 pixels.
    EXPECT_FALSE(QXLUTThumbnail("", nullptr, 0, 0, 0.4, 10, &error));
    EXPECT_EQ(error.localizedDescription, "缩略图尺寸无效");
    // 2048.01 would round to 2048 and is still refused, so the upper limit applies to the
    // requested size before rounding.
    EXPECT_FALSE(QXLUTThumbnail("", nullptr, 0, 0, 10, 2048.01, &error));
    EXPECT_FALSE(QXLUTThumbnail("", nullptr, 0, 0, NAN, 10, &error));
    // With no source image, a built-in chart is drawn, and it must survive being scaled to one
    // pixel.
    const auto one = QXLUTThumbnail("", nullptr, 0, 0, 1, 1, &error);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->pixelsWide, 1);
    EXPECT_EQ(one->rgba.size(), 4u);

    // At the chart's own size the thumbnail is the chart, quantised.
    const auto full = QXLUTThumbnail("", nullptr, 0, 0, 320, 180, &error);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->pixelsHigh, 180);
    // Pixels are four bytes each in rows of 320, so (x, y) starts at (y × 320 + x) × 4.
    const auto at = [&](int x, int y, int c) { return int(full->rgba[(std::size_t(y) * 320 + x) * 4 + c]); };
    EXPECT_EQ(at(0, 0, 0), 0);
    EXPECT_EQ(at(319, 10, 1), 255);
    EXPECT_EQ(at(0, 60, 1), 255);
    EXPECT_EQ(at(10, 60, 2), 79);               // 0.31 × 255 = 79.05
    EXPECT_EQ(at(20, 100, 0), 189);             // first bar, 0.74
    EXPECT_EQ(at(300, 100, 2), 84);             // last bar, 0.33
    EXPECT_EQ(at(319, 150, 2), 255);            // √1
    // Green follows x² in this band: (160 / 319)² × 255 is about 64.15, which rounds to 64.
    EXPECT_EQ(at(160, 150, 1), int(std::lround(160.0 / 319 * 160.0 / 319 * 255)));
    EXPECT_EQ(at(5, 5, 3), 255);

    // Rounded size, bilinear sampling of a 2 × 1 source.
    const float src[2][4] = {{0, 0, 0, 1}, {1, 1, 1, 1}};
    ns::Bytes source(sizeof src);
    std::memcpy(source.data(), src, sizeof src);
    // The width 4.4 rounds to 4. Pixel centres map to (x + 0.5) × 2 / 4 − 0.5, so x = 1 samples at
    // 0.25, giving 63.75, which rounds to 64.
    const auto scaled = QXLUTThumbnail("", &source, 2, 1, 4.4, 1, &error);
    ASSERT_TRUE(scaled);
    ASSERT_EQ(scaled->pixelsWide, 4);
    const int expected[4] = {0, 64, 191, 255};  // positions −0.25→0, 0.25, 0.75, 1.25→1
    for (int x = 0; x < 4; ++x) EXPECT_EQ(scaled->rgba[x * 4], expected[x]) << x;
}

TEST(QXLUTPrepare, CompletesOnTheMainQueue) {
    TempFolder folder;
    const std::string path = folder.file("warm.cube");
    writeFile(path, "LUT_3D_SIZE 2\n" + identityLines(2));

    bool called = false;
    bool succeeded = false;
    bool onMain = false;
    // The callback captures local flags by reference, so the test has to stay in this scope until
    // the completion has run.
    const auto progress = QXLUTPrepareAsync(path, [&](const qx::Error* error) {
        called = true;
        succeeded = error == nullptr;
        onMain = ns::isMainThread();
    });
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->totalUnitCount(), 1);
    EXPECT_EQ(progress->localizedDescription(), "正在载入 LUT…");
    // The completion arrives on the main thread, which must therefore run its loop. The wait is up
    // to 500 slices of 10 ms, about five seconds, and ends as soon as the flag is set.
    for (int i = 0; i < 500 && !called; ++i) ns::RunLoop::main().runUntil(ns::uptime() + 0.01);
    ASSERT_TRUE(called);
    EXPECT_TRUE(succeeded);
    EXPECT_TRUE(onMain);
    EXPECT_EQ(progress->completedUnitCount(), 1);

    // The error is copied inside the callback so that it can be examined after the callback has
    // returned.
    qx::Error seen;
    called = false;
    const auto cancelled = QXLUTPrepareAsync(path, [&](const qx::Error* error) {
        called = true;
        if (error) seen = *error;
    });
    // Cancelling happens before the run loop turns again, so the completion has not been delivered
    // yet. It must report the cancellation even though the first half has already loaded this same
    // file.
    cancelled->cancel();
    for (int i = 0; i < 500 && !called; ++i) ns::RunLoop::main().runUntil(ns::uptime() + 0.01);
    ASSERT_TRUE(called);
    EXPECT_TRUE(seen.is(qx::kCocoaErrorDomain, qx::kUserCancelledError));
}
