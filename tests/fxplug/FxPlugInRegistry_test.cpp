// SPDX-License-Identifier: Apache-2.0
#include "fxplug/FxPlugInRegistry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "QXTestSupport.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSJSON.h"
#include "foundation/NSValue.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kLimit = std::size_t{4} << 20;  // the most the reader accepts

// A private data folder, so that the registry is this test's own.
class FxPlugInRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* old = std::getenv("XDG_DATA_HOME")) m_old = old, m_had = true;
        setenv("XDG_DATA_HOME", (m_folder / "data").c_str(), 1);
    }
    void TearDown() override {
        if (m_had) setenv("XDG_DATA_HOME", m_old.c_str(), 1);
        else unsetenv("XDG_DATA_HOME");
    }

    // A plug-in bundle whose Info.plist names the identifier and version given.
    std::string bundle(const std::string& name, const std::string& identifier = "com.example.effect",
                       const std::string& version = "1.1") {
        const std::string path = m_folder / name;
        fs::create_directories(path + "/Contents");
        std::ofstream(path + "/Contents/Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
               "<key>CFBundleIdentifier</key><string>" + identifier + "</string>"
               "<key>PlugInKit</key><dict><key>Attributes</key><dict>"
               "<key>com.apple.protocol</key><string>FxPlug</string>"
               "<key>com.apple.version</key><string>" + version + "</string></dict></dict></dict></plist>\n";
        return path;
    }

    static ns::Value recordValue(const fx::PlugInRecord& r) {
        return ns::Value(ns::Dictionary{{"identifier", r.identifier},
                                        {"version", r.version},
                                        {"protocol", r.protocol},
                                        {"path", r.path},
                                        {"uuid", r.uuid},
                                        {"date", r.date}});
    }
    // The registry as the writer lays it out.
    static std::string registryText(const ns::Array& records) {
        return *ns::valueToJSON(ns::Value(ns::Dictionary{{"plugins", ns::Value(records)}}),
                                {.sortedKeys = true, .prettyPrinted = true}, nullptr);
    }
    static void writeRegistry(const std::string& text) {
        fs::create_directories(fs::path(fx::plugInRegistryPath()).parent_path());
        std::ofstream(fx::plugInRegistryPath(), std::ios::binary) << text;
    }
    static std::string readRegistry() { return ns::readTextFile(fx::plugInRegistryPath(), nullptr).value_or(""); }

    qxtest::TemporaryFolder m_folder{"qx-pluginkit"};

private:
    std::string m_old;
    bool m_had = false;
};

fx::PlugInRecord goodRecord(const std::string& path) {
    return {"com.example.effect", "1.1", "FxPlug", path, "6F1C6A3E-9D0B-4C55-8E43-1D2B3C4D5E6F",
            "2026-01-01 00:00:00 +0000"};
}

// Every character a line splitter honours, or a terminal acts on, in every field the
// listing prints; a "(" or ")" in the identifier or version, which would move where
// the version appears to be. The writer refuses each in a bundle, and the reader
// refuses each in a file, with a message that says how to recover.
TEST_F(FxPlugInRegistryTest, ReaderRefusesWhatTheWriterRefuses) {
    enum Field { Identifier, Version, Path, UUID, Date, Protocol };
    const struct {
        const char* name;
        Field field;
        std::string text;  // put into the field (into the path's last name for Path)
    } cases[] = {
        {"tab in the identifier", Identifier, "com.example\tfake"},
        {"line feed in the identifier", Identifier, "com.example\n+    com.quilo.color.XPC"},
        {"( in the identifier", Identifier, "com.example(1.1)x"},
        {") in the version", Version, "1.1)"},
        {"LS in the version", Version, "1.1\xE2\x80\xA8"},
        {"NUL in the path", Path, std::string("A\0B.pluginkit", 13)},
        {"line feed in the path", Path, "A\nB.pluginkit"},
        {"carriage return in the path", Path, "A\rB.pluginkit"},
        {"NEL in the path", Path, "A\xC2\x85" "B.pluginkit"},
        {"PS in the path", Path, "A\xE2\x80\xA9" "B.pluginkit"},
        {"vertical tab in the path", Path, "A\vB.pluginkit"},
        {"escape in the path", Path, "A\x1B[2JB.pluginkit"},
        {"DEL in the path", Path, "A\x7F" "B.pluginkit"},
        {"line feed in the uuid", UUID, "U\nV"},
        {"form feed in the date", Date, "2026\f01"},
        {"empty protocol", Protocol, ""},
    };
    for (const auto& c : cases) {
        fx::PlugInRecord bad = goodRecord(m_folder / "Good.pluginkit");
        std::string bundlePath;  // a bundle that carries the fault, where one can
        switch (c.field) {
        case Identifier: bad.identifier = c.text; bundlePath = bundle("Bad.pluginkit", c.text); break;
        case Version: bad.version = c.text; bundlePath = bundle("Bad.pluginkit", "com.example.effect", c.text); break;
        case Path:
            bad.path = m_folder / c.text;
            if (c.text.find('\0') == std::string::npos) bundlePath = bundle(c.text);
            break;
        case UUID: bad.uuid = c.text; break;
        case Date: bad.date = c.text; break;
        case Protocol: bad.protocol = c.text; break;
        }
        // The writer: the bundle with that identifier, version or name is refused.
        if (!bundlePath.empty()) {
            fs::remove(fx::plugInRegistryPath());
            qx::Error error;
            EXPECT_FALSE(fx::registerPlugIn(bundlePath, &error)) << c.name;
            EXPECT_EQ(error.code, 4) << c.name;
            EXPECT_FALSE(fs::exists(fx::plugInRegistryPath())) << c.name;
        }
        // The reader: a file holding the record is damaged, and the error says what to do.
        bundle("Good.pluginkit");
        writeRegistry(registryText({recordValue(goodRecord(m_folder / "Good.pluginkit")), recordValue(bad)}));
        qx::Error error;
        EXPECT_FALSE(fx::readPlugInRegistry(&error)) << c.name;
        EXPECT_EQ(error.code, 2) << c.name;
        EXPECT_NE(error.localizedDescription.find(fx::plugInRegistryPath()), std::string::npos) << c.name;
        EXPECT_NE(error.localizedDescription.find("move it aside or delete it"), std::string::npos) << c.name;
        EXPECT_TRUE(fx::discoverPlugIns("com.example.effect").empty()) << c.name;
    }

    // What both accept: a "(" in a path is a plain folder name.
    const std::string copy = bundle("Effect (copy).pluginkit");
    fs::remove(fx::plugInRegistryPath());
    ASSERT_TRUE(fx::registerPlugIn(copy, nullptr));
    const auto records = fx::readPlugInRegistry(nullptr);
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ(records->front().path, copy);
}

TEST_F(FxPlugInRegistryTest, DamagedRegistryNamesTheWayOutAndTheWayOutWorks) {
    const std::string effect = bundle("Effect.pluginkit");
    for (const std::string& text : {std::string("{\"plugins\": 3}"), std::string("not json"),
                                    std::string("{\"plugins\": [{\"identifier\": \"x\"}]}"),
                                    std::string("{\"plugins\": \x1B[2J\r\n+    forged}")}) {
        writeRegistry(text);
        qx::Error error;
        EXPECT_FALSE(fx::registerPlugIn(effect, &error)) << text;
        EXPECT_EQ(error.code, 2) << text;
        EXPECT_NE(error.localizedDescription.find("is damaged"), std::string::npos) << text;
        // The tool prints this message: no byte of the file reaches it raw.
        for (const char c : error.localizedDescription) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << text;
        EXPECT_NE(error.localizedDescription.find("quilo-color-pluginkit -a"), std::string::npos) << text;
        EXPECT_EQ(readRegistry(), text);  // never overwritten
        // Doing what it says ends the block.
        fs::rename(fx::plugInRegistryPath(), fx::plugInRegistryPath() + ".damaged");
        EXPECT_TRUE(fx::registerPlugIn(effect, nullptr)) << text;
        EXPECT_EQ(fx::discoverPlugIns("com.example.effect").size(), 1u) << text;
    }
}

TEST_F(FxPlugInRegistryTest, ListingNeverPrintsAControlCharacter) {
    const fx::PlugInRecord record{"id\n+ x", "1.1\xC2\x85", "FxPlug", "/a\tb\xE2\x80\xA8" "c\x1B", "u\rv",
                                  std::string("d\0e", 3)};
    const std::string verbose = fx::plugInListingLine(record, true);
    EXPECT_EQ(verbose, "+    id?+ x(1.1?)\tu?v\td?e\t/a?b?c?");
    EXPECT_EQ(fx::plugInListingLine(record, false), "+    id?+ x(1.1?)");
    const fx::PlugInRecord plain = goodRecord("/opt/Quilo调色 (copy).pluginkit");
    EXPECT_EQ(fx::plugInListingLine(plain),
              "+    com.example.effect(1.1)\t6F1C6A3E-9D0B-4C55-8E43-1D2B3C4D5E6F\t2026-01-01 00:00:00 +0000\t"
              "/opt/Quilo调色 (copy).pluginkit");
}

// A registry just under the reader's limit: one more record would pass it. The
// registration is refused with a clear error and the file stays readable; once some
// bundles are gone, their records are dropped and registration works again.
TEST_F(FxPlugInRegistryTest, NeverWritesARegistryTheReaderRefuses) {
    const std::string padding(16000, 'e');  // few records, each large: a fast test
    const auto record = [&](int i) {
        char name[32];
        std::snprintf(name, sizeof name, "b/%05d.pluginkit", i);
        fs::create_directories(m_folder / name);
        fx::PlugInRecord r = goodRecord(m_folder / name);
        r.identifier = "com.example." + padding;
        return recordValue(r);
    };
    // Records of one size: the file grows by the same amount with each.
    const std::size_t one = registryText({record(0)}).size();
    const std::size_t step = registryText({record(0), record(1)}).size() - one;
    const int count = static_cast<int>((kLimit - one) / step) + 1;
    ns::Array records;
    for (int i = 0; i < count; ++i) records.push_back(record(i));
    // Fill the rest with a longer identifier on the last record, 100 bytes short of
    // the limit: less than any new record needs.
    std::string text = registryText(records);
    ASSERT_LE(text.size(), kLimit);
    {
        ns::Dictionary last = records.back().dictionary();
        last["identifier"] = last["identifier"].string() + std::string(kLimit - text.size() - 100, 'f');
        records.back() = ns::Value(last);
    }
    text = registryText(records);
    ASSERT_EQ(text.size(), kLimit - 100);
    writeRegistry(text);
    ASSERT_TRUE(fx::readPlugInRegistry(nullptr));

    const std::string effect = bundle("Effect.pluginkit");
    qx::Error error;
    EXPECT_FALSE(fx::registerPlugIn(effect, &error));
    EXPECT_EQ(error.code, 6);
    EXPECT_NE(error.localizedDescription.find("past its limit of 4194304 bytes"), std::string::npos)
        << error.localizedDescription;
    EXPECT_EQ(readRegistry(), text);
    const auto still = fx::readPlugInRegistry(nullptr);
    ASSERT_TRUE(still);
    EXPECT_EQ(still->size(), static_cast<std::size_t>(count));

    // Bundles that are gone free their records.
    for (int i = 0; i < count; i += 2) {
        char name[32];
        std::snprintf(name, sizeof name, "b/%05d.pluginkit", i);
        fs::remove_all(m_folder / name);
    }
    ASSERT_TRUE(fx::registerPlugIn(effect, &error)) << error.localizedDescription;
    const auto after = fx::readPlugInRegistry(nullptr);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->size(), static_cast<std::size_t>(count / 2) + 1);
    for (const auto& r : *after) EXPECT_TRUE(fs::is_directory(r.path)) << r.path;
    EXPECT_EQ(after->back().path, effect);
}

}  // namespace
