// SPDX-License-Identifier: Apache-2.0
// Property-list reading and writing, checked against Python's plistlib as the
// outside oracle (both directions, and byte for byte for the writers), plus a
// table of hostile inputs that must each fail with a clear error.
#include "foundation/NSPropertyList.h"

#include <gtest/gtest.h>

#include "QXTestSupport.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ns::Bytes;
using ns::Kind;
using ns::PropertyListFormat;
using ns::Value;

// ---------------------------------------------------------------------------------
// Helpers

// Kinds, bits of reals and the unsigned mark must all agree: Value's own equality
// would let 1 stand for 1.0 and hide a kind lost in a round trip.
::testing::AssertionResult identical(const Value& a, const Value& b, const std::string& path = "$") {
    const auto differ = [&](const std::string& what) {
        return ::testing::AssertionFailure() << path << ": " << what << ": " << a.description() << " vs "
                                             << b.description();
    };
    if (a.kind() != b.kind()) return differ("kinds differ");
    switch (a.kind()) {
    case Kind::Integer:
        if (a.isUnsigned() != b.isUnsigned() || a.unsignedValue() != b.unsignedValue()) return differ("integers differ");
        break;
    case Kind::Real:
    case Kind::Date: {
        const double x = a.isDate() ? a.dateValue() : a.doubleValue();
        const double y = b.isDate() ? b.dateValue() : b.doubleValue();
        if (std::isnan(x) != std::isnan(y) || (!std::isnan(x) && std::memcmp(&x, &y, sizeof x) != 0))
            return differ("reals differ");
        break;
    }
    case Kind::Array:
        if (a.count() != b.count()) return differ("counts differ");
        for (std::size_t i = 0; i < a.count(); ++i) {
            auto r = identical(a[i], b[i], path + "[" + std::to_string(i) + "]");
            if (!r) return r;
        }
        break;
    case Kind::Dictionary: {
        if (a.count() != b.count()) return differ("counts differ");
        for (const auto& [key, value] : a.dictionary()) {
            if (!b.contains(key)) return differ("key \"" + key + "\" missing");
            auto r = identical(value, b[key], path + "." + key);
            if (!r) return r;
        }
        break;
    }
    default:
        if (!(a == b)) return differ("values differ");
    }
    return ::testing::AssertionSuccess();
}

using TempDir = qxtest::TemporaryFolder;

void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs a Python script (the folder is its first argument) and returns what it
// printed, errors included.
std::string runPython(const TempDir& dir, const std::string& script) {
    const std::string scriptPath = dir.file("script.py");
    std::ofstream(scriptPath) << script;
    return qxtest::runCommand(qxtest::python() + " '" + scriptPath + "' '" + dir.file("") + "' 2>&1");
}

// The sample both sides build: every scalar edge the format has, Chinese text,
// nesting, repeats that the writers unique, and sizes that need 2-byte references
// and 4-byte offsets.
const char* const kPythonSample = R"PY(
import datetime, math, plistlib, sys
folder = sys.argv[1]
sample = {
    "ints": [0, 1, -1, 255, 256, 65535, 65536, 2**32, 2**63 - 1, -2**63, 2**64 - 1, -255],
    "reals": [0.1, -0.0, 1e300, 1.0, -2.5, 5e-324],
    "bools": [True, False],
    "data": [b"", b"\x00\x01\xff", bytes(range(256))],
    "strings": ["", "ascii", "调色", "emoji \U0001F600", "a&b<c>d", "tab\tnewline\n", "x" * 40],
    "date": datetime.datetime(2020, 1, 2, 3, 4, 5),
    "nested": {"a": [{"b": [1, [2, [3]]]}], "empty": {}, "emptyArray": []},
    "调色": "中文键",
    "repeated": ["same", "same", 7, 7, 7.0, True, 1],
    "many": list(range(1000)),
    "big": b"\x5a" * 70000,
    # Around the length marker: up to 14 elements the count sits in the object's own
    # byte, from 15 on it follows as an integer. Strings count UTF-16 units.
    "lengths": {
        "ascii": ["a" * 14, "b" * 15, "c" * 16],
        "unicode": ["调" * 14, "色" * 15, "中" * 16, "\U0001F600" * 7, "\U0001F600" * 7 + "x", "\U0001F600" * 8],
        "data": [b"\x01" * 14, b"\x02" * 15, b"\x03" * 16],
        "arrays": [list(range(100, 100 + n)) for n in (14, 15, 16)],
        "dicts": [{"k%02d" % i: -i for i in range(n)} for n in (14, 15, 16)],
    },
}
def same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b
)PY";

std::string repeated(const std::string& piece, int times) {
    std::string result;
    for (int i = 0; i < times; ++i) result += piece;
    return result;
}

// Strings, data, arrays and dictionaries of 14, 15 and 16 elements (see the Python
// sample).
Value lengthMarkerSample() {
    const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
    ns::Array arrays;
    ns::Array dictionaries;
    for (int n : {14, 15, 16}) {
        ns::Array array;
        ns::Dictionary dictionary;
        for (int i = 0; i < n; ++i) {
            array.push_back(Value(100 + i));
            char key[16];
            std::snprintf(key, sizeof key, "k%02d", i);
            dictionary[key] = Value(-i);
        }
        arrays.push_back(Value(std::move(array)));
        dictionaries.push_back(Value(std::move(dictionary)));
    }
    return Value(ns::Dictionary{
        {"ascii", ns::Array{std::string(14, 'a'), std::string(15, 'b'), std::string(16, 'c')}},
        {"unicode", ns::Array{repeated("调", 14), repeated("色", 15), repeated("中", 16), repeated(emoji, 7),
                              repeated(emoji, 7) + "x", repeated(emoji, 8)}},
        {"data", ns::Array{Value::data(Bytes(14, 1)), Value::data(Bytes(15, 2)), Value::data(Bytes(16, 3))}},
        {"arrays", Value(std::move(arrays))},
        {"dicts", Value(std::move(dictionaries))},
    });
}

Value cppSample() {
    ns::Array many;
    for (int i = 0; i < 1000; ++i) many.push_back(i);
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    return Value(ns::Dictionary{
        {"ints", ns::Array{0, 1, -1, 255, 256, 65535, 65536, std::int64_t{1} << 32,
                           std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(),
                           std::numeric_limits<std::uint64_t>::max(), -255}},
        {"reals", ns::Array{0.1, -0.0, 1e300, 1.0, -2.5, 5e-324}},
        {"bools", ns::Array{true, false}},
        {"data", ns::Array{Value::data(Bytes{}), Value::data("\x00\x01\xff", 3), Value::data(all)}},
        {"strings", ns::Array{"", "ascii", "调色", "emoji \xF0\x9F\x98\x80", "a&b<c>d", "tab\tnewline\n",
                              std::string(40, 'x')}},
        {"date", Value::date(599627045.0)},
        {"nested", ns::Dictionary{{"a", ns::Array{ns::Dictionary{{"b", ns::Array{1, ns::Array{2, ns::Array{3}}}}}}},
                                  {"empty", ns::Dictionary{}},
                                  {"emptyArray", ns::Array{}}}},
        {"调色", "中文键"},
        {"repeated", ns::Array{"same", "same", 7, 7, 7.0, true, 1}},
        {"many", Value(std::move(many))},
        {"big", Value::data(Bytes(70000, 0x5a))},
        {"lengths", lengthMarkerSample()},
    });
}

// Assembles a binary property list from raw objects, so that each hostile case
// below is one small, visible change to an otherwise valid file.
struct RawPlist {
    std::vector<Bytes> objects;
    unsigned offsetSize = 1;
    unsigned refSize = 1;
    std::uint64_t top = 0;

    Bytes build() const {
        Bytes out{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
        std::vector<std::uint64_t> offsets;
        for (const Bytes& o : objects) {
            offsets.push_back(out.size());
            out.insert(out.end(), o.begin(), o.end());
        }
        const std::uint64_t table = out.size();
        for (std::uint64_t offset : offsets) put(out, offset, offsetSize);
        out.insert(out.end(), 5, 0);
        out.push_back(0);  // sort version
        out.push_back(static_cast<std::uint8_t>(offsetSize));
        out.push_back(static_cast<std::uint8_t>(refSize));
        put(out, objects.size(), 8);
        put(out, top, 8);
        put(out, table, 8);
        return out;
    }

    static void put(Bytes& out, std::uint64_t v, unsigned size) {
        for (unsigned k = size; k-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
    }
};

// Trailer fields, counted from the end of the file.
void patchTrailer(Bytes& file, std::size_t fromEnd, std::uint64_t value, unsigned size = 8) {
    for (unsigned k = 0; k < size; ++k)
        file[file.size() - fromEnd + k] = static_cast<std::uint8_t>(value >> (8 * (size - 1 - k)));
}
constexpr std::size_t kObjectCountField = 24, kTopObjectField = 16, kTableOffsetField = 8;

// A chain of `levels` one-element arrays around an integer, with 2-byte references.
RawPlist nestedArrays(unsigned levels) {
    RawPlist p;
    p.refSize = 2;
    p.offsetSize = 2;
    for (unsigned i = 0; i < levels; ++i)
        p.objects.push_back(Bytes{0xA1, static_cast<std::uint8_t>((i + 1) >> 8), static_cast<std::uint8_t>(i + 1)});
    p.objects.push_back(Bytes{0x10, 0x01});
    return p;
}

Value nestedValue(unsigned levels) {
    Value v(1);
    for (unsigned i = 0; i < levels; ++i) v = Value(ns::Array{v});
    return v;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

const std::string kXMLHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";

std::string xmlPlist(const std::string& body) { return kXMLHeader + "<plist version=\"1.0\">\n" + body + "\n</plist>\n"; }

// ---------------------------------------------------------------------------------
// Round trips with plistlib

TEST(NSPropertyList, PlistlibOutputReadsBackExactly) {
    TempDir dir;
    const std::string output = runPython(dir, std::string(kPythonSample) + R"PY(
with open(folder + "/theirs.bin", "wb") as f:
    f.write(plistlib.dumps(sample, fmt=plistlib.FMT_BINARY))
with open(folder + "/theirs.xml", "wb") as f:
    f.write(plistlib.dumps(sample, fmt=plistlib.FMT_XML))
print("written")
)PY");
    ASSERT_EQ(output, "written\n");
    const Value expected = cppSample();
    for (const auto& [name, format] : {std::pair{"theirs.bin", PropertyListFormat::Binary},
                                       std::pair{"theirs.xml", PropertyListFormat::XML}}) {
        qx::Error error;
        PropertyListFormat detected{};
        const std::optional<Value> value = ns::readPropertyList(readFile(dir.file(name)), &error, &detected);
        ASSERT_TRUE(value) << name << ": " << error.localizedDescription;
        EXPECT_EQ(detected, format) << name;
        EXPECT_TRUE(identical(*value, expected)) << name;
    }
}

// The writers follow the same object order, uniquing, integer widths and XML
// layout as plistlib, so for content without NaN the files are identical.
TEST(NSPropertyList, WritersMatchPlistlibByteForByte) {
    TempDir dir;
    for (const auto& [name, format] : {std::pair{"ours.bin", PropertyListFormat::Binary},
                                       std::pair{"ours.xml", PropertyListFormat::XML}}) {
        qx::Error error;
        const std::optional<Bytes> bytes = ns::writePropertyList(cppSample(), format, &error);
        ASSERT_TRUE(bytes) << error.localizedDescription;
        writeFile(dir.file(name), *bytes);
    }
    const std::string output = runPython(dir, std::string(kPythonSample) + R"PY(
for name, fmt in (("ours.bin", plistlib.FMT_BINARY), ("ours.xml", plistlib.FMT_XML)):
    data = open(folder + "/" + name, "rb").read()
    back = plistlib.loads(data)
    print(name, "reads back" if same(back, sample) else "differs: %r" % back)
    print(name, "identical" if data == plistlib.dumps(sample, fmt=fmt) else "bytes differ")
)PY");
    EXPECT_EQ(output,
              "ours.bin reads back\nours.bin identical\n"
              "ours.xml reads back\nours.xml identical\n");
}

TEST(NSPropertyList, NonFiniteRealsAndNegativeZeroSurviveBothWays) {
    TempDir dir;
    const Value specials(ns::Array{-0.0, std::nan(""), INFINITY, -INFINITY, 0.0});
    for (const auto& [name, format] : {std::pair{"ours.bin", PropertyListFormat::Binary},
                                       std::pair{"ours.xml", PropertyListFormat::XML}}) {
        const std::optional<Bytes> bytes = ns::writePropertyList(specials, format, nullptr);
        ASSERT_TRUE(bytes);
        writeFile(dir.file(name), *bytes);
        const std::optional<Value> back = ns::readPropertyList(*bytes, nullptr);
        ASSERT_TRUE(back);
        EXPECT_TRUE(identical(*back, specials)) << name;
    }
    const std::string output = runPython(dir, R"PY(
import math, plistlib, sys
folder = sys.argv[1]
for name in ("ours.bin", "ours.xml"):
    v = plistlib.loads(open(folder + "/" + name, "rb").read())
    ok = (math.copysign(1, v[0]) < 0 and v[0] == 0 and math.isnan(v[1]) and v[2] == math.inf
          and v[3] == -math.inf and math.copysign(1, v[4]) > 0)
    print(name, ok)
    for fmt, suffix in ((plistlib.FMT_BINARY, "bin"), (plistlib.FMT_XML, "xml")):
        open(folder + "/theirs." + suffix, "wb").write(plistlib.dumps([-0.0, math.nan, math.inf, -math.inf], fmt=fmt))
)PY");
    EXPECT_EQ(output, "ours.bin True\nours.xml True\n");
    for (const char* name : {"theirs.bin", "theirs.xml"}) {
        const std::optional<Value> v = ns::readPropertyList(readFile(dir.file(name)), nullptr);
        ASSERT_TRUE(v) << name;
        EXPECT_TRUE(identical(*v, Value(ns::Array{-0.0, std::nan(""), INFINITY, -INFINITY}))) << name;
    }
}

// ---------------------------------------------------------------------------------
// Hostile input

TEST(NSPropertyList, HostileBinaryInputFailsWithAClearError) {
    const Bytes valid = RawPlist{{Bytes{0xA1, 0x01}, Bytes{0x10, 0x05}}}.build();
    ASSERT_TRUE(ns::readPropertyList(valid, nullptr));

    Bytes truncated(valid.begin(), valid.end() - 5);
    Bytes tableOutside = valid;
    patchTrailer(tableOutside, kTableOffsetField, 0xFFFFFFFFull);
    Bytes countTooLarge = valid;
    patchTrailer(countTooLarge, kObjectCountField, std::uint64_t{1} << 40);
    Bytes topOutside = valid;
    patchTrailer(topOutside, kTopObjectField, 7);
    Bytes zeroOffsetSize = valid;
    zeroOffsetSize[zeroOffsetSize.size() - 26] = 0;
    Bytes offsetInHeader = RawPlist{{Bytes{0x10, 0x01}}}.build();
    offsetInHeader[10] = 0x02;  // the only offset-table entry
    Bytes otherVersion = valid;
    otherVersion[7] = '1';
    RawPlist exponential;  // object i = [i+1, i+1]: 2^60 objects when expanded
    for (std::uint8_t i = 0; i < 60; ++i)
        exponential.objects.push_back(Bytes{0xA2, static_cast<std::uint8_t>(i + 1), static_cast<std::uint8_t>(i + 1)});
    exponential.objects.push_back(Bytes{0x09});

    RawPlist byteBomb;  // one 1 MiB data object referenced 2000 times: 2 GB expanded
    byteBomb.offsetSize = 2;
    byteBomb.objects.push_back(Bytes{0xAF, 0x11, 0x07, 0xD0});
    byteBomb.objects.front().insert(byteBomb.objects.front().end(), 2000, 0x01);
    byteBomb.objects.push_back(Bytes{0x4F, 0x12, 0x00, 0x10, 0x00, 0x00});
    byteBomb.objects.back().resize(byteBomb.objects.back().size() + (1u << 20), 0xAB);

    struct Case {
        const char* name;
        Bytes bytes;
        const char* fragment;
    };
    const Case cases[] = {
        {"header only", text("bplist00"), "truncated"},
        {"truncated trailer", truncated, ""},
        {"offset table out of bounds", tableOutside, "offset table"},
        {"object count larger than the file", countTooLarge, "more than the offset table can hold"},
        {"top object out of range", topOutside, "top object"},
        {"offset size zero", zeroOffsetSize, "offset size"},
        {"unknown version", otherVersion, "version"},
        {"object offset inside the header", offsetInHeader, "outside the object area"},
        {"object ref out of range", RawPlist{{Bytes{0xA1, 0x05}}}.build(), "refers to object 5"},
        {"array containing itself", RawPlist{{Bytes{0xA1, 0x00}}}.build(), "cycle"},
        {"indirect cycle", RawPlist{{Bytes{0xA1, 0x01}, Bytes{0xD1, 0x02, 0x00}, Bytes{0x51, 'k'}}}.build(), "cycle"},
        {"nesting beyond the limit", nestedArrays(513).build(), "nested more than 512"},
        {"shared subtree expanding exponentially", exponential.build(), "expands to more than"},
        {"shared data expanding to gigabytes", byteBomb.build(), "bytes of strings and data"},
        {"huge data length", RawPlist{{Bytes{0x4F, 0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}}.build(),
         "more than the data holds"},
        {"array count overflowing with 8-byte refs",
         RawPlist{{Bytes{0xAF, 0x13, 0x20, 0, 0, 0, 0, 0, 0, 1}}, 1, 8}.build(), "more than the data holds"},
        {"length field of the wrong type", RawPlist{{Bytes{0x5F, 0x23, 0x40}}}.build(), "malformed length"},
        {"unpaired high surrogate", RawPlist{{Bytes{0x61, 0xD8, 0x00}}}.build(), "surrogate"},
        {"lone low surrogate", RawPlist{{Bytes{0x62, 0x00, 0x41, 0xDC, 0x00}}}.build(), "surrogate"},
        {"non-ASCII byte in an ASCII string", RawPlist{{Bytes{0x51, 0xC3}}}.build(), "non-ASCII"},
        {"non-string key", RawPlist{{Bytes{0xD1, 0x01, 0x02}, Bytes{0x10, 0x01}, Bytes{0x10, 0x02}}}.build(),
         "not a string"},
        {"null object", RawPlist{{Bytes{0x00}}}.build(), "null"},
        {"keyed-archive UID", RawPlist{{Bytes{0x80, 0x01}}}.build(), "UID"},
        {"set", RawPlist{{Bytes{0xC0}}}.build(), "set"},
        {"integer wider than 64 bits",
         RawPlist{{Bytes{0x14, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}}}.build(), "64-bit"},
        {"real of three bytes", RawPlist{{Bytes{0x21, 0, 0}}}.build(), "real"},
        {"integer running into the offset table", RawPlist{{Bytes{0x13, 0x01}}}.build(), "runs past"},
    };
    for (const Case& c : cases) {
        qx::Error error;
        const std::optional<Value> value = ns::readPropertyList(c.bytes, &error);
        EXPECT_FALSE(value) << c.name << " gave " << value->description();
        EXPECT_TRUE(error.is("NSCocoaErrorDomain", 3840)) << c.name;
        EXPECT_NE(error.localizedDescription.find(c.fragment), std::string::npos)
            << c.name << ": " << error.localizedDescription;
    }
}

// Seeded random corruption of valid files (byte changes, cuts, splices): every
// result is a value or a read error, never a crash (the sanitizer build watches
// for stray reads).
TEST(NSPropertyList, CorruptedFilesNeverCrash) {
    const Value sample(ns::Dictionary{
        {"ints", ns::Array{0, -1, 70000, std::numeric_limits<std::uint64_t>::max()}},
        {"text", ns::Array{"调色", "ascii", std::string(20, 'y')}},
        {"more", ns::Dictionary{{"data", Value::data("\x00\x01\x02", 3)}, {"date", Value::date(1.5)}, {"r", 0.25}}},
        {"bools", ns::Array{true, false, ns::Array{}}},
    });
    std::mt19937 random(20240601);
    for (PropertyListFormat format : {PropertyListFormat::Binary, PropertyListFormat::XML}) {
        const std::optional<Bytes> valid = ns::writePropertyList(sample, format, nullptr);
        ASSERT_TRUE(valid);
        for (int round = 0; round < 4000; ++round) {
            Bytes bytes = *valid;
            const int edits = 1 + static_cast<int>(random() % 4);
            for (int e = 0; e < edits && !bytes.empty(); ++e) {
                const std::size_t at = random() % bytes.size();
                switch (random() % 4) {
                case 0: bytes[at] = static_cast<std::uint8_t>(random()); break;
                case 1: bytes[at] ^= static_cast<std::uint8_t>(1u << (random() % 8)); break;
                case 2: bytes.resize(at); break;
                default: bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes[random() % bytes.size()]);
                }
            }
            qx::Error error;
            const std::optional<Value> value = ns::readPropertyList(bytes, &error);
            if (!value) {
                ASSERT_TRUE(error.is("NSCocoaErrorDomain", 3840)) << "round " << round;
                ASSERT_FALSE(error.localizedDescription.empty());
            }
        }
    }
}

TEST(NSPropertyList, SharedSubtreesAreDecodedOnceAndShared) {
    RawPlist dag;  // 16 levels of [i+1, i+1]: 2^17 objects expanded, 17 in the file
    for (std::uint8_t i = 0; i < 16; ++i)
        dag.objects.push_back(Bytes{0xA2, static_cast<std::uint8_t>(i + 1), static_cast<std::uint8_t>(i + 1)});
    dag.objects.push_back(Bytes{0x55, 'l', 'e', 'a', 'f', '!'});
    const std::optional<Value> v = ns::readPropertyList(dag.build(), nullptr);
    ASSERT_TRUE(v);
    EXPECT_TRUE(ns::sameObject((*v)[0], (*v)[1]));
    EXPECT_EQ((*v)[1][1][1][1][1][1][1][1][1][1][1][1][1][1][1][0], Value("leaf!"));
}

TEST(NSPropertyList, DepthLimitIsTheSameForReadersAndWriters) {
    for (PropertyListFormat format : {PropertyListFormat::Binary, PropertyListFormat::XML}) {
        const std::optional<Bytes> deepest = ns::writePropertyList(nestedValue(512), format, nullptr);
        ASSERT_TRUE(deepest);
        const std::optional<Value> back = ns::readPropertyList(*deepest, nullptr);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, nestedValue(512));
        qx::Error error;
        EXPECT_FALSE(ns::writePropertyList(nestedValue(513), format, &error));
        EXPECT_TRUE(error.is("NSCocoaErrorDomain", 3851));
        EXPECT_NE(error.localizedDescription.find("nested"), std::string::npos);
    }
    EXPECT_TRUE(ns::readPropertyList(nestedArrays(512).build(), nullptr));
    // A subtree decoded shallow first and referenced again deeper must still count:
    // the root holds the 399-deep chain directly (fine) and again below 120
    // wrappers (too deep).
    RawPlist shared = nestedArrays(400);  // objects 0..399 arrays, 400 the integer
    shared.objects.front() = Bytes{0xA2, 0x00, 0x01, 0x01, 0x91};  // [object 1, object 401]
    for (unsigned i = 401; i < 520; ++i)
        shared.objects.push_back(Bytes{0xA1, static_cast<std::uint8_t>((i + 1) >> 8), static_cast<std::uint8_t>(i + 1)});
    shared.objects.push_back(Bytes{0xA1, 0x00, 0x01});  // object 520 = [object 1]
    qx::Error error;
    EXPECT_FALSE(ns::readPropertyList(shared.build(), &error));
    EXPECT_NE(error.localizedDescription.find("nested"), std::string::npos) << error.localizedDescription;
}

TEST(NSPropertyList, HostileXMLFailsWithAClearError) {
    std::string deep;
    for (int i = 0; i < 600; ++i) deep += "<array>";
    struct Case {
        const char* name;
        std::string text;
        const char* fragment;
    };
    const Case cases[] = {
        {"billion laughs",
         "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [\n<!ENTITY lol \"lol\">\n"
         "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">\n"
         "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">\n]>\n"
         "<plist><string>&lol3;</string></plist>",
         "declares an entity"},
        {"external entity",
         "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [<!ENTITY xxe SYSTEM \"file:///etc/passwd\">]>\n"
         "<plist><string>&xxe;</string></plist>",
         "declares an entity"},
        {"parameter entity", "<!DOCTYPE plist [<!ENTITY % p \"x\">]><plist><true/></plist>", "declares an entity"},
        {"undefined entity under the usual DOCTYPE", xmlPlist("<string>&nbsp;</string>"), "undefined entity"},
        {"nesting beyond the limit", xmlPlist(deep), "nested more than 512"},
        {"malformed integer", xmlPlist("<integer>12a</integer>"), "integer"},
        {"integer above 64 bits", xmlPlist("<integer>18446744073709551616</integer>"), "64-bit"},
        {"integer below 64 bits", xmlPlist("<integer>-9223372036854775809</integer>"), "64-bit"},
        {"empty integer", xmlPlist("<integer></integer>"), "integer"},
        {"malformed real", xmlPlist("<real>1.5x</real>"), "real"},
        {"key without value", xmlPlist("<dict><key>a</key></dict>"), "has no value"},
        {"value without key", xmlPlist("<dict><string>x</string></dict>"), "without a key"},
        {"two keys in a row", xmlPlist("<dict><key>a</key><key>b</key><true/></dict>"), "two keys"},
        {"key outside a dictionary", xmlPlist("<array><key>a</key></array>"), "outside a dictionary"},
        {"bad base64", xmlPlist("<data>!!!!</data>"), "base64"},
        {"base64 after padding", xmlPlist("<data>QQ==QQ==</data>"), "base64"},
        {"impossible date", xmlPlist("<date>2021-02-29T00:00:00Z</date>"), "date"},
        {"unknown element", xmlPlist("<set><true/></set>"), "unknown element"},
        {"text between elements", xmlPlist("<array>stray<true/></array>"), "unexpected text"},
        {"element inside a string", xmlPlist("<string>a<true/></string>"), "inside a value"},
        {"text inside true", xmlPlist("<true>yes</true>"), "must be empty"},
        {"two values in plist", xmlPlist("<true/><false/>"), "more than one"},
        {"empty plist", xmlPlist(""), "no value"},
        {"unclosed element", kXMLHeader + "<plist><array><true/></plist>", "malformed XML"},
        {"neither format", "hello", "neither"},
        {"empty data", "", "empty"},
    };
    for (const Case& c : cases) {
        qx::Error error;
        const std::optional<Value> value = ns::readPropertyList(text(c.text), &error);
        EXPECT_FALSE(value) << c.name << " gave " << value->description();
        EXPECT_TRUE(error.is("NSCocoaErrorDomain", 3840)) << c.name;
        EXPECT_NE(error.localizedDescription.find(c.fragment), std::string::npos)
            << c.name << ": " << error.localizedDescription;
    }
}

TEST(NSPropertyList, XMLReaderAcceptsTheFormsWritersUse) {
    struct Case {
        const char* body;
        Value expected;
    };
    const Case cases[] = {
        {"<string>&lt;&amp;&#x8C03;&#33394;&gt;</string>", Value("<&调色>")},
        {"<string><![CDATA[a<b]]></string>", Value("a<b")},
        {"<string>line&#13;end</string>", Value("line\rend")},
        {"<integer> 0x10 </integer>", Value(16)},
        {"<integer>-9223372036854775808</integer>", Value(std::numeric_limits<std::int64_t>::min())},
        {"<real>1E3</real>", Value(1000.0)},
        {"<real>.5</real>", Value(0.5)},
        {"<real>-infinity</real>", Value(-INFINITY)},
        {"<real>inf</real>", Value(INFINITY)},
        {"<real>1e-400</real>", Value(0.0)},
        {"<real>1e400</real>", Value(INFINITY)},
        {"<date>2001-01-01T00:00:00Z</date>", Value::date(0.0)},
        {"<date>1970-01-01T00:00:00Z</date>", Value::date(-978307200.0)},
        {"<data>\n\tAAEC\n\t/w==\n</data>", Value::data("\x00\x01\x02\xff", 4)},
        {"<!-- note --><dict><key>k</key><true/><key>k</key><false/></dict>", Value(ns::Dictionary{{"k", false}})},
    };
    for (const Case& c : cases) {
        qx::Error error;
        const std::optional<Value> value = ns::readPropertyList(text(xmlPlist(c.body)), &error);
        ASSERT_TRUE(value) << c.body << ": " << error.localizedDescription;
        EXPECT_TRUE(identical(*value, c.expected)) << c.body;
    }
    // A value as the document element, without <plist>, as older writers produce.
    const std::optional<Value> bare = ns::readPropertyList(text("  <array><integer>1</integer></array>"), nullptr);
    ASSERT_TRUE(bare);
    EXPECT_TRUE(identical(*bare, Value(ns::Array{1})));
}

TEST(NSPropertyList, WritersRefuseWhatTheFormatCannotHold) {
    struct Case {
        const char* name;
        Value value;
        bool binaryFails;
        const char* fragment;
    };
    const Case cases[] = {
        {"nil at the top", Value(), true, "nil"},
        {"nil in a dictionary", Value(ns::Dictionary{{"a", Value()}}), true, "nil"},
        {"nil in an array", Value(ns::Array{1, Value()}), true, "nil"},
        {"invalid UTF-8", Value(std::string("\xC3\x28")), true, "UTF-8"},
        {"control character in XML", Value("bell\x07"), false, "U+0007"},
        {"control character in a key", Value(ns::Dictionary{{std::string("k\x01"), 1}}), false, "U+0001"},
        {"non-finite date in XML", Value::date(NAN), false, "date"},
        {"date beyond year 9999 in XML", Value::date(1e12), false, "date"},
    };
    for (const Case& c : cases) {
        qx::Error error;
        EXPECT_FALSE(ns::writePropertyList(c.value, PropertyListFormat::XML, &error)) << c.name;
        EXPECT_TRUE(error.is("NSCocoaErrorDomain", 3851)) << c.name;
        EXPECT_NE(error.localizedDescription.find(c.fragment), std::string::npos)
            << c.name << ": " << error.localizedDescription;
        EXPECT_EQ(!ns::writePropertyList(c.value, PropertyListFormat::Binary, nullptr), c.binaryFails) << c.name;
    }
    // What binary can hold and XML cannot still round-trips in binary.
    const Value control(ns::Array{"bell\x07", Value::date(NAN), std::string("nul\0!", 5)});
    const std::optional<Bytes> bytes = ns::writePropertyList(control, PropertyListFormat::Binary, nullptr);
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(identical(*ns::readPropertyList(*bytes, nullptr), control));
}

TEST(NSPropertyList, OutputDependsOnlyOnContent) {
    const Value leaf(ns::Dictionary{{"x", "调色"}, {"y", 2.5}});
    const Value shared(ns::Array{leaf, leaf});
    const Value separate(ns::Array{Value(leaf.mutableDictionary()), Value(leaf.mutableDictionary())});
    for (PropertyListFormat format : {PropertyListFormat::Binary, PropertyListFormat::XML}) {
        const std::optional<Bytes> a = ns::writePropertyList(shared, format, nullptr);
        const std::optional<Bytes> b = ns::writePropertyList(separate, format, nullptr);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(*a, *b);
        EXPECT_EQ(*a, *ns::writePropertyList(shared, format, nullptr));
    }
    // A tree of shared nodes is held to the reader's expanded-size limits.
    const Value mebibyte(std::string(std::size_t{1} << 20, 'a'));
    const Value sharedBomb(ns::Array(1100, mebibyte));
    for (PropertyListFormat format : {PropertyListFormat::Binary, PropertyListFormat::XML}) {
        qx::Error error;
        EXPECT_FALSE(ns::writePropertyList(sharedBomb, format, &error));
        EXPECT_NE(error.localizedDescription.find("bytes of strings and data"), std::string::npos)
            << error.localizedDescription;
    }
    // Equal scalars are written once per kind: 1, 1.0 and true stay three objects
    // and come back with their kinds.
    const Value kinds(ns::Array{1, 1.0, true, 1, 1.0, true});
    const std::optional<Bytes> bytes = ns::writePropertyList(kinds, PropertyListFormat::Binary, nullptr);
    ASSERT_TRUE(bytes);
    EXPECT_EQ((*bytes)[bytes->size() - 17], 4) << "array + three distinct numbers";
    EXPECT_TRUE(identical(*ns::readPropertyList(*bytes, nullptr), kinds));
}

TEST(NSPropertyList, XMLLayout) {
    const Value v(ns::Dictionary{
        {"a", 1},
        {"b", ns::Array{true, 0.5, 2.0}},
        {"c", Value::data("hello", 5)},
        {"d", ns::Dictionary{}},
        {"e", "x<y"},
    });
    const std::optional<Bytes> bytes = ns::writePropertyList(v, PropertyListFormat::XML, nullptr);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), kXMLHeader + R"(<plist version="1.0">
<dict>
	<key>a</key>
	<integer>1</integer>
	<key>b</key>
	<array>
		<true/>
		<real>0.5</real>
		<real>2.0</real>
	</array>
	<key>c</key>
	<data>
	aGVsbG8=
	</data>
	<key>d</key>
	<dict/>
	<key>e</key>
	<string>x&lt;y</string>
</dict>
</plist>
)");
}

TEST(NSPropertyList, OversizedInputIsRefusedBeforeParsing) {
    // The cap is checked on the length alone; no 256 MiB buffer is needed.
    static const char header[] = "bplist00";
    qx::Error error;
    EXPECT_FALSE(ns::readPropertyList(header, ns::kPropertyListMaxInputSize + 1, &error));
    EXPECT_NE(error.localizedDescription.find("limit"), std::string::npos);
}

}  // namespace
