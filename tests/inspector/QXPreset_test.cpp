// SPDX-License-Identifier: Apache-2.0
// Presets: the snapshot, the file (read back by Python's json and plistlib), the
// stored versions 1 to 7 from fixtures, and every malformed form refused with its
// message and nothing written.
#include "inspector/QXPreset.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "QXEditorTestHost.h"
#include "QXTestSupport.h"
#include "effect/QXCustomValues.h"
#include "effect/QXManagedColorState.h"
#include "effect/QXModel.h"
#include "effect/QXParameters.h"
#include "effect/QXSpiderMesh.h"
#include "effect/QXToolState.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSJSON.h"
#include "foundation/NSPropertyList.h"
#include "InspectorTestSupport.h"

namespace {

using qxtest::writeText;
using qx::testing::CountingHost;

const std::string kFixtures = std::string(QX_TEST_FIXTURES) + "/presets/";

// Binary mode keeps the bytes as stored. A file that cannot be opened gives an empty string, so
// the failure shows later, when the reader refuses the text.
std::string fixture(const std::string& name) {
    std::ifstream in(kFixtures + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// An identity cube of two points a side, red changing fastest: after the size line come "0 0 0",
// "1 0 0", "0 1 0" and so on to "1 1 1".
std::string cubeText() {
    std::string text = "LUT_3D_SIZE 2\n";
    for (int b = 0; b < 2; ++b)
        for (int g = 0; g < 2; ++g)
            for (int r = 0; r < 2; ++r)
                text += std::to_string(r) + " " + std::to_string(g) + " " + std::to_string(b) + "\n";
    return text;
}

// Everything the host holds, to show that a refused load wrote nothing.
struct HostState {
    std::map<fx::ParameterID, double> values;
    std::map<fx::ParameterID, ns::Value> custom;
    bool operator==(const HostState&) const = default;
};
// The maps are copied, so later writes to the host do not reach a state taken earlier.
HostState stateOf(const CountingHost& host) { return {host.values, host.custom}; }

std::optional<qx::QXPresetContents> read(const std::string& text, qx::Error* error) {
    return qx::QXReadPreset(text, error);
}

// The result is dereferenced untested, so the text must be known to parse.
ns::Value parsed(const std::string& text) { return *ns::jsonToValue(text, nullptr); }
std::string json(const ns::Value& value) { return *ns::valueToJSON(value, {}, nullptr); }

// A mutable edit of a parsed preset at a key path ("spider.x"); nil removes.
ns::Value edited(const ns::Value& root, std::vector<std::string> path, const ns::Value& value) {
    // Works on a copy and leaves root as it was, so one parsed fixture can serve many edits. For
    // {"spider", "x"} the first call takes "spider" off its own copy of the path, the second
    // replaces "x" in the child, and the rebuilt child is stored under "spider". The path must
    // hold at least one key.
    ns::Dictionary d = root.mutableDictionary();
    const std::string key = path.front();
    if (path.size() == 1) {
        if (value.isNil())
            d.erase(key);
        else
            d[key] = value;
    } else {
        path.erase(path.begin());
        d[key] = edited(root[key], path, value);
    }
    return ns::Value(std::move(d));
}

// Each test gets a new fixture object, and so an empty folder and a host that no other test has
// written to.
class PresetTest : public ::testing::Test {
protected:
    qxtest::TemporaryFolder folder{"qx-preset"};
    CountingHost host;

    void applyFixture(const std::string& name) {
        qx::Error error;
        const auto preset = read(fixture(name), &error);
        ASSERT_TRUE(preset) << name << ": " << error.localizedDescription;
        ASSERT_TRUE(qx::QXApplyPreset(&host, *preset));
    }
};

// A whole grade survives snapshot -> file -> load into a changed instance.
TEST_F(PresetTest, RoundTripThroughTheFileRestoresEveryPart) {
    const std::string lut = folder / "look.cube";
    // The upper-case extension is deliberate input: the load below must accept it just as it
    // accepts ".cube".
    const std::string inputLUT = folder / "Input.CUBE";
    writeText(lut, cubeText());
    writeText(inputLUT, cubeText());

    host.set("exposure", 1.25);
    host.set("contrast", -12);
    host.set("filmMix", 0.4);
    ns::Value document = QXInitialToolDocument("look");
    // Inserting changes the document in place, so the edits below start from the document and not
    // from the returned layer.
    ns::Value layer = QXInsertTool(document, "look", "base:look");
    ASSERT_TRUE(layer);
    {
        // These are copies at each level, so the changed layer must be stored back into the array,
        // the array into the dictionary and that into the document. Leaving out a step would lose
        // the path.
        ns::Dictionary d = document.mutableDictionary();
        ns::Array layers = d["layers"].mutableArray();
        ns::Dictionary l = layers[0].mutableDictionary();
        l["paths"] = ns::Value(ns::Dictionary{{"look0", ns::Value(lut)}});
        layers[0] = ns::Value(std::move(l));
        d["layers"] = ns::Value(std::move(layers));
        document = ns::Value(std::move(d));
    }
    ASSERT_TRUE(QXWriteTools(&host, document, ns::Time::zero()));
    qx::SpiderMesh mesh = qx::neutralMesh(12, 8);
    qx::SpiderSelection selection;
    selection.set(3);
    // The offsets are 1/16 and -1/32, which a double holds exactly.
    mesh = qx::moveMesh(mesh, selection, 0.0625, -0.03125);
    QXAssetState assets;
    assets.setPaths(ns::Value(ns::Dictionary{{"look0", ns::Value(lut)}, {"input", ns::Value(inputLUT)}}));
    assets.setSpiderMesh(ns::Value::data(qx::meshData(mesh)));
    assets.setSpiderLinked(false);
    assets.setColorManagement(QXManagedColorDefaults());
    ASSERT_TRUE(QXWriteAssets(&host, assets, ns::Time::zero()));

    // Taken before the host is changed, as it is both what gets written and what the last
    // expectation compares with.
    const ns::Value snapshot = qx::QXPresetSnapshot(&host);
    ASSERT_TRUE(snapshot.isDictionary());
    const std::string file = folder / qx::QXPresetDefaultName;
    qx::Error error;
    ASSERT_TRUE(qx::QXWritePreset(file, snapshot, &error)) << error.localizedDescription;

    // The file as another program reads it: JSON of the stated form, the tools a
    // binary property list of the very document.
    const std::string script =
        "import json, base64, plistlib, sys\n"
        "p = json.load(open(sys.argv[1], encoding='utf-8'))\n"
        "doc = plistlib.loads(base64.b64decode(p['tools'], validate=True))\n"
        "s = p['spider']\n"
        "print(p['format'], p['version'], p['values']['exposure'], p['values']['contrast'],\n"
        "      sorted(p['paths']), p['colorManagement']['mode'], s['hues'], s['saturation'],\n"
        "      len(s['x']), sum(s['pins']), s['linked'], doc['starterTool'], len(doc['layers']),\n"
        "      doc['layers'][0]['paths']['look0'] == sys.argv[2])\n";
    writeText(folder / "check.py", script);
    const std::string out =
        qxtest::runCommand(qxtest::python() + " " + folder / "check.py" + " '" + file + "' '" + lut + "'");
    // Counts the pins from index 0 up to and including the centre, to match the sum the script
    // takes over the whole stored array.
    const int pins = [&] {
        int n = 0;
        for (int i = 0; i <= mesh.centre(); ++i) n += mesh.pins[i];
        return n;
    }();
    // Comparing the printed line also tests the types: Python prints -12.0 only if contrast was
    // written with a fraction part, and False only for a JSON boolean. The 85 entries of x equal
    // 12 * (8 - 1) + 1.
    EXPECT_EQ(out, "com.quilo.color.preset 7 1.25 -12.0 ['input', 'look0'] 1 12 8 85 " + std::to_string(pins) +
                       " False look 1 True\n");

    // Change everything, then load.
    host.set("exposure", 0);
    host.set("contrast", 0);
    host.set("filmMix", 1);
    // Without clearing the assets and tools here, a load that skipped them would still pass the
    // comparisons below.
    ASSERT_TRUE(QXWriteAssets(&host, QXAssetState(), ns::Time::zero()));
    ASSERT_TRUE(QXWriteTools(&host, QXInitialToolDocument("look"), ns::Time::zero()));

    const auto preset = qx::QXReadPresetFile(file, &error);
    ASSERT_TRUE(preset) << error.localizedDescription;
    // Both LUT files are still in the folder, so neither may be reported.
    EXPECT_TRUE(preset->missingLUTs.empty());
    ASSERT_TRUE(qx::QXApplyPreset(&host, *preset));

    EXPECT_EQ(host.value("exposure"), 1.25);
    EXPECT_EQ(host.value("contrast"), -12);
    // 0.4 has no exact binary form, so this equality needs the number's text in the file to read
    // back as the very same double.
    EXPECT_EQ(host.value("filmMix"), static_cast<double>(0.4));
    const QXAssetState loaded = QXReadAssets(&host, ns::Time::zero());
    EXPECT_EQ(loaded.paths(), assets.paths());
    EXPECT_EQ(loaded.spiderMesh(), assets.spiderMesh());
    EXPECT_FALSE(loaded.spiderLinked());
    EXPECT_EQ(loaded.colorManagement(), QXManagedColorDefaults());
    // Compared as a whole, which includes the LUT path put into the layer above.
    EXPECT_EQ(QXReadTools(&host, ns::Time::zero()).document(), document);
    // Every parameter the snapshot held is back.
    const ns::Value again = qx::QXPresetSnapshot(&host);
    EXPECT_EQ(again["values"], snapshot["values"]);
}

// The stored versions as each one is read.
TEST_F(PresetTest, StoredVersionsOneToSevenLoadAsTheirVersionReadsThem) {
    const QXDescriptor* exposure = QXDescriptorForKey("exposure");
    const QXDescriptor* filmMix = QXDescriptorForKey("filmMix");
    // The version 5 case rests on these two lying on either side of the reset offset: filmMix, at
    // or past it, returns to its default, while exposure, below it, keeps the instance's value. If
    // the descriptors moved, that case would no longer test the split.
    ASSERT_GE(filmMix->offset, qx::QXPresetResetOffset);
    ASSERT_LT(exposure->offset, qx::QXPresetResetOffset);
    const ns::Value starter = QXInitialToolDocument("look");

    struct Case {
        const char* file;
        std::function<void(CountingHost&)> check;
    };
    const std::vector<Case> cases = {
        {"v1.json",
         [](CountingHost& h) {
             EXPECT_EQ(h.value("exposure"), 0.5);
             // Legacy colour handling, whatever the file's black-and-white mix.
             EXPECT_EQ(h.values[2236], -1);
             EXPECT_EQ(h.values[2270], 1);
             EXPECT_FALSE(QXReadAssets(&h, ns::Time::zero()).spiderMesh());
         }},
        {"v2.json",
         [&](CountingHost& h) {
             EXPECT_EQ(h.value("exposure"), -0.25);
             // Its "tools" entry is ignored: an empty document keeping the starter.
             const ns::Value doc = QXReadTools(&h, ns::Time::zero()).document();
             EXPECT_EQ(doc["layers"].count(), 0u);
             EXPECT_EQ(doc["starterTool"], ns::Value("look"));
             // The map's operator[] yields 0 for a parameter that was not written, and that too
             // differs from the -1 of version 1.
             EXPECT_NE(h.values[2236], -1);
         }},
        {"v3.json",
         [](CountingHost& h) {
             const QXAssetState a = QXReadAssets(&h, ns::Time::zero());
             const qx::SpiderMesh m = QXSpiderMesh(a.spiderMesh());
             EXPECT_EQ(m.hues, 8);
             EXPECT_EQ(m.rings, 5);
             EXPECT_TRUE(m.pins[2]);
             EXPECT_FALSE(a.spiderLinked());
         }},
        {"v4.json",
         [](CountingHost& h) {
             EXPECT_EQ(h.value("exposure"), 1.5);
             EXPECT_EQ(h.value("filmMix"), 0.5);
         }},
        {"v5.json",
         [&](CountingHost& h) {
             // Film is reset; exposure, absent too, keeps the instance's value.
             EXPECT_EQ(h.value("filmMix"), filmMix->defaultValue);
             // The 2 was set on the host before the load, whereas contrast's 10 comes from the
             // file.
             EXPECT_EQ(h.value("exposure"), 2);
             EXPECT_EQ(h.value("contrast"), 10);
         }},
        {"v6.json",
         [](CountingHost& h) { EXPECT_FALSE(QXReadAssets(&h, ns::Time::zero()).colorManagement()); }},
        {"v7.json",
         [](CountingHost& h) {
             EXPECT_EQ(QXReadAssets(&h, ns::Time::zero()).colorManagement(), QXPrimaryColorDefaults());
             EXPECT_EQ(h.value("exposure"), -1);
             EXPECT_EQ(QXSpiderMesh(QXReadAssets(&h, ns::Time::zero()).spiderMesh()).hues, 12);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Each version loads into a host of its own, holding values chosen to tell the outcomes
        // apart. In the version 5 case exposure stays at 2, while filmMix has to leave 0.25 for
        // its default.
        CountingHost h;
        h.set("exposure", 2);
        h.set("filmMix", 0.25);
        QXAssetState state;
        // Colour management is present beforehand, so the version 6 check proves that the load
        // clears it and not merely that it was absent.
        state.setColorManagement(QXManagedColorDefaults());
        ASSERT_TRUE(QXWriteAssets(&h, state, ns::Time::zero()));
        ASSERT_TRUE(QXWriteTools(&h, starter, ns::Time::zero()));
        qx::Error error;
        const auto preset = read(fixture(c.file), &error);
        ASSERT_TRUE(preset) << error.localizedDescription;
        // Zeroed after the preparing writes, so the counts below belong to the load alone.
        h.actionStarts = h.actionEnds = h.writesOutsideActions = 0;
        ASSERT_TRUE(qx::QXApplyPreset(&h, *preset));
        // One host action, no undo group of its own.
        EXPECT_EQ(h.actionStarts, 1);
        EXPECT_EQ(h.actionEnds, 1);
        EXPECT_EQ(h.undoStarts, 0);
        EXPECT_EQ(h.writesOutsideActions, 0);
        c.check(h);
    }
}

// Each malformed form is refused with the message naming its part, and the host
// is left exactly as it was, with no action opened.
TEST_F(PresetTest, MalformedPresetsAreRefusedWithTheirMessageAndChangeNothing) {
    const ns::Value v7 = parsed(fixture("v7.json"));
    const ns::Value v3 = parsed(fixture("v3.json"));
    // The file exists, so its extension is what gets it refused. A path with an accepted extension
    // but no file behind it is listed as missing and does not stop a load.
    const std::string wrongExtension = folder / "look.png";
    writeText(wrongExtension, "x");
    ns::Array longX = v7["spider"]["x"].mutableArray();
    // Far more entries than the mesh has points; the shortened array below has one too few. Both
    // must be refused, as the count has to match exactly.
    longX.resize(200000, ns::Value(0.5));
    ns::Array shortX = v7["spider"]["x"].mutableArray();
    shortX.pop_back();
    ns::Array badPins = v7["spider"]["pins"].mutableArray();
    badPins[0] = ns::Value(2);
    const QXDescriptor* exposure = QXDescriptorForKey("exposure");
    // A listed-values parameter and a value inside its range that it does not list.
    const QXDescriptor* listed = nullptr;
    double unlisted = 0;
    for (const QXDescriptor& d : QXDescriptors()) {
        // Steps through the range by whole numbers from the minimum and stops at the first one not
        // listed: with a minimum of 0 and a list of 0, 1 and 3 it would find 2. Staying inside the
        // range means that the list, not the limits, must refuse the value.
        for (double v = d.min; !listed && v <= d.max; v += 1)
            if (!d.values.empty() && std::find(d.values.begin(), d.values.end(), v) == d.values.end()) {
                listed = &d;
                unlisted = v;
            }
        if (listed) break;
    }
    // The case table dereferences this pointer, so the test has to stop here if no descriptor
    // qualifies.
    ASSERT_TRUE(listed);

    // A tool layer whose LUT path holds a NUL, as the preset stores its document.
    ns::Value nulDocument = QXInitialToolDocument();
    ASSERT_TRUE(QXInsertTool(nulDocument, "look", "base:look"));
    {
        ns::Dictionary d = nulDocument.mutableDictionary();
        ns::Array layers = d["layers"].mutableArray();
        ns::Dictionary l = layers[0].mutableDictionary();
        // The explicit length of 12 counts six characters, the NUL and five more. Built from the
        // literal alone, the string would end at the NUL and the path would be a different one.
        l["paths"] = ns::Value(ns::Dictionary{{"look0", ns::Value(std::string("/tmp/a\0.cube", 12))}});
        layers[0] = ns::Value(std::move(l));
        d["layers"] = ns::Value(std::move(layers));
        nulDocument = ns::Value(std::move(d));
    }
    // Encoded in the form a preset stores, so that decoding succeeds and the path inside is what
    // gets refused.
    const std::string nulTools = qx::QXPresetBase64Encode(
        *ns::writePropertyList(nulDocument, ns::PropertyListFormat::Binary, nullptr));

    struct Case {
        const char* name;
        std::string text;
        const char* message;
    };
    const std::string full = fixture("v7.json");
    // Most entries are a valid preset with one part changed, which ties the expected message to
    // that part. Version 3 serves for the missing spider, and the literal texts cover input the
    // JSON writer would not produce, such as 1e999, above the largest double of about 1.8e308.
    const std::vector<Case> cases = {
        {"truncated", full.substr(0, full.size() / 2), qx::QXPresetInvalidMessage},
        {"not JSON", "format: preset", qx::QXPresetInvalidMessage},
        {"empty file", "", qx::QXPresetInvalidMessage},
        {"top level an array", "[1, 2]", qx::QXPresetInvalidMessage},
        {"nested beyond the reader's depth", std::string(100000, '[') + std::string(100000, ']'),
         qx::QXPresetInvalidMessage},
        {"version 8", json(edited(v7, {"version"}, ns::Value(8))), qx::QXPresetInvalidMessage},
        {"version 0", json(edited(v7, {"version"}, ns::Value(0))), qx::QXPresetInvalidMessage},
        {"version 6.5", json(edited(v7, {"version"}, ns::Value(6.5))), qx::QXPresetInvalidMessage},
        {"version a string", json(edited(v7, {"version"}, ns::Value("7"))), qx::QXPresetInvalidMessage},
        {"version missing", json(edited(v7, {"version"}, {})), qx::QXPresetInvalidMessage},
        {"another product", json(edited(v7, {"format"}, ns::Value("com.example.preset"))),
         qx::QXPresetInvalidMessage},
        {"values an array", json(edited(v7, {"values"}, ns::Value(ns::Array{}))), qx::QXPresetInvalidMessage},
        {"paths missing", json(edited(v7, {"paths"}, {})), qx::QXPresetInvalidMessage},
        {"colour management a string", json(edited(v7, {"colorManagement"}, ns::Value("aces"))),
         qx::QXPresetColorManagementMessage},
        {"colour management of an unknown mode",
         json(edited(v7, {"colorManagement", "mode"}, ns::Value(9))), qx::QXPresetColorManagementMessage},
        {"spider missing in version 3", json(edited(v3, {"spider"}, {})), qx::QXPresetSpiderMessage},
        {"spider of 10 hues", json(edited(v7, {"spider", "hues"}, ns::Value(10))), qx::QXPresetSpiderMessage},
        {"a pin of 2", json(edited(v7, {"spider", "pins"}, ns::Value(badPins))), qx::QXPresetSpiderMessage},
        {"x one short", json(edited(v7, {"spider", "x"}, ns::Value(shortX))), qx::QXPresetSpiderMessage},
        {"x a huge array", json(edited(v7, {"spider", "x"}, ns::Value(longX))), qx::QXPresetSpiderMessage},
        {"linked missing", json(edited(v7, {"spider", "linked"}, {})), qx::QXPresetSpiderMessage},
        {"tools not Base64", json(edited(v7, {"tools"}, ns::Value("@@@@"))), qx::QXPresetToolsMessage},
        {"tools empty", json(edited(v7, {"tools"}, ns::Value(""))), qx::QXPresetToolsMessage},
        {"tools a number", json(edited(v7, {"tools"}, ns::Value(4))), qx::QXPresetToolsMessage},
        {"tools Base64 of text", json(edited(v7, {"tools"}, ns::Value("aGVsbG8="))), qx::QXPresetToolsMessage},
        {"a layer's LUT path with a NUL", json(edited(v7, {"tools"}, ns::Value(nulTools))), qx::QXPresetToolsMessage},
        {"exposure above its maximum", json(edited(v7, {"values", "exposure"}, ns::Value(exposure->max + 1))),
         qx::QXPresetValuesMessage},
        {"exposure a string", json(edited(v7, {"values", "exposure"}, ns::Value("1"))), qx::QXPresetValuesMessage},
        {"exposure null", R"({"format":"com.quilo.color.preset","version":1,"values":{"exposure":null},"paths":{}})",
         qx::QXPresetValuesMessage},
        {"exposure beyond double range",
         R"({"format":"com.quilo.color.preset","version":1,"values":{"exposure":1e999},"paths":{}})",
         nullptr},
        {"a popup value it does not list", json(edited(v7, {"values", listed->key}, ns::Value(unlisted))),
         qx::QXPresetValuesMessage},
        {"a relative LUT path", json(edited(v7, {"paths", "look0"}, ns::Value("luts/look.cube"))),
         qx::QXPresetPathsMessage},
        {"a LUT of another extension", json(edited(v7, {"paths", "look0"}, ns::Value(wrongExtension))),
         qx::QXPresetPathsMessage},
        {"a LUT path a number", json(edited(v7, {"paths", "input"}, ns::Value(3))), qx::QXPresetPathsMessage},
        {"a LUT path with a NUL", json(edited(v7, {"paths", "look1"}, ns::Value(std::string("/tmp/a\0.cube", 12)))),
         qx::QXPresetPathsMessage},
    };
    // A value of its own makes the state worth comparing: a load that reset exposure would show.
    // The write counts are expected to be 0 at the end, so set() must not add to them.
    host.set("exposure", 0.125);
    const HostState before = stateOf(host);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qx::Error error;
        // Reading takes no host. Whatever can be refused is refused here, before QXApplyPreset has
        // anything to write.
        const auto preset = read(c.text, &error);
        ASSERT_FALSE(preset);
        if (c.message) {
            EXPECT_EQ(error.localizedDescription, c.message);
        } else {
            // Out of range for a double: the JSON reader's refusal or the value check's.
            EXPECT_TRUE(error.localizedDescription == qx::QXPresetInvalidMessage ||
                        error.localizedDescription == qx::QXPresetValuesMessage)
                << error.localizedDescription;
        }
        // Domain and code are the same for each refusal, so the message is what tells the parts
        // apart.
        EXPECT_EQ(error.domain, "com.quilo.color");
        EXPECT_EQ(error.code, 1);
    }
    // One comparison after the loop covers all the cases together.
    EXPECT_TRUE(stateOf(host) == before);
    EXPECT_EQ(host.actionStarts, 0);
    EXPECT_EQ(host.floatWrites + host.customWrites, 0);
}

// A switch or an unlisted pop-up holds a whole position: a preset's fraction is taken
// as the position it rounds to (halves away from zero), as a tool layer's values are,
// so the host, the check box and the record agree. A pop-up that lists its positions
// takes one of them exactly: a fraction, like a value beyond the range, refuses the
// preset.
TEST_F(PresetTest, FractionalSwitchAndMenuValuesLoadAsWholePositions) {
    const QXDescriptor* listed = nullptr;
    // There is no break, so the last descriptor that qualifies is used. It needs more than one
    // listed value and must not be a float.
    for (const QXDescriptor& d : QXDescriptors())
        if (!d.values.empty() && d.kind != QXParameterKind::Float && d.values.size() > 1) listed = &d;
    ASSERT_NE(listed, nullptr);
    const double first = listed->values[0];
    // Climbs from one above the first value until it leaves the list. For a list of 0, 1 and 2 it
    // ends at 3, and the case that subtracts 0.4 then offers 2.6.
    double unlisted = first + 1;
    while (std::find(listed->values.begin(), listed->values.end(), unlisted) != listed->values.end()) unlisted += 1;

    struct Case {
        std::string key;
        double value;
        std::optional<double> stored;  // nothing: the preset is refused
    };
    // The range is checked before rounding: inputProfile 17.2 is refused although it would round
    // to 17, which 16.6 does reach, and skinEnabled -0.2 is refused although it would round to 0.
    // Listed pop-ups are not rounded at all, so filmPrintLook takes 2 but refuses 2.4.
    const std::vector<Case> cases = {
        {"skinEnabled", 0.5, 1},
        {"skinEnabled", 0.49, 0},
        {"skinEnabled", 1, 1},
        {"cmConfigured", -0.5, -1},
        {"cmConfigured", -0.4, 0},
        {"cmConfigured", 0.5, 1},
        {"inputProfile", 1.5, 2},
        {"inputProfile", 16.6, 17},
        {"inputProfile", 17.2, std::nullopt},
        {"skinEnabled", -0.2, std::nullopt},
        {listed->key, first, first},
        {listed->key, first + 0.4, std::nullopt},
        {listed->key, unlisted - 0.4, std::nullopt},
        {"filmPrintLook", 2, 2},
        {"filmPrintLook", 2.4, std::nullopt},
        {"filmDensityMode", 1.6, std::nullopt},
        {"filmGrainHold", 2.6, std::nullopt},
        {"exposure", 0.5, 0.5},  // a slider keeps its fraction
    };
    const ns::Value v7 = parsed(fixture("v7.json"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key + " " + std::to_string(c.value));
        qx::Error error;
        const auto preset = read(json(edited(v7, {"values", c.key}, ns::Value(c.value))), &error);
        if (!c.stored) {
            ASSERT_FALSE(preset);
            EXPECT_EQ(error.localizedDescription, qx::QXPresetValuesMessage);
            // A refused preset has nothing to apply, so the host checks below are skipped.
            continue;
        }
        ASSERT_TRUE(preset) << error.localizedDescription;
        // An empty host for each case, so no value is left over from the one before.
        CountingHost loaded;
        ASSERT_TRUE(qx::QXApplyPreset(&loaded, *preset));
        const double host = loaded.values[QXDescriptorForKey(c.key)->pid];
        EXPECT_EQ(host, *c.stored);
        if (host == 0) {
            // -0.0 compares equal to 0, so the sign needs its own test. Rounding cmConfigured's
            // -0.4 with the usual functions gives -0.0, and the host must hold a plain zero.
            EXPECT_FALSE(std::signbit(host));
        }
        if (c.key != "cmConfigured") continue;
        // The record the stages read holds the same whole position.
        QXUniforms record{};
        QXReadUniforms(&loaded, ns::Time::zero(), &record);
        // The record's field is compared as a float, which holds -1, 0 and 1 exactly.
        EXPECT_EQ(record.cm.configured, static_cast<float>(*c.stored));
    }
}

// A load whose write the host refuses reports the failure, whichever write it was:
// a parameter value, the asset state or the tool document.
TEST_F(PresetTest, ALoadTheHostRefusesReportsTheFailure) {
    qx::Error error;
    // The preset itself is valid and is read once, so the failures below arise while it is being
    // applied.
    const auto preset = read(fixture("v7.json"), &error);
    ASSERT_TRUE(preset) << error.localizedDescription;
    const std::vector<std::pair<const char*, fx::ParameterID>> refusals{
        {"exposure", QXDescriptorForKey("exposure")->pid},
        {"the asset state", QXAssetsParameterID},
        {"the tool document", QXToolsParameterID},
    };
    for (const auto& [name, pid] : refusals) {
        SCOPED_TRACE(name);
        CountingHost refusing;
        // One parameter ID is refused per round, which shows that each of the three kinds of write
        // has its result checked.
        refusing.refused.insert(pid);
        EXPECT_FALSE(qx::QXApplyPreset(&refusing, *preset));
        EXPECT_EQ(refusing.actionStarts, 1);
        // The action must be closed on the failing path too, or the host would be left inside it.
        EXPECT_EQ(refusing.actionEnds, 1);
    }
    // The same preset succeeds on a host that refuses nothing, so the failures above come from the
    // refusals.
    CountingHost accepting;
    EXPECT_TRUE(qx::QXApplyPreset(&accepting, *preset));
}

// Keys no descriptor has and entries of other slots are ignored; a version of 7.0
// and a boolean where a number stands are read as the platform's JSON gives them.
TEST_F(PresetTest, UnknownEntriesAreIgnored) {
    ns::Value v7 = parsed(fixture("v7.json"));
    // A string under a known key such as exposure refuses the preset. Here it must not, so unknown
    // keys have to be dropped before their type is looked at.
    v7 = edited(v7, {"values", "noSuchParameter"}, ns::Value("anything"));
    // Likewise, a number under the real slot "input" is refused, while under "look9" it is passed
    // over.
    v7 = edited(v7, {"paths", "look9"}, ns::Value(7));
    v7 = edited(v7, {"values", "cmConfigured"}, ns::Value(true));
    qx::Error error;
    const auto preset = read(json(v7), &error);
    ASSERT_TRUE(preset) << error.localizedDescription;
    EXPECT_EQ(preset->version, 7);
    EXPECT_FALSE(preset->values.contains("noSuchParameter"));
    EXPECT_EQ(preset->paths.count(), 0u);
    // The boolean is turned into a number while reading, so code that uses the contents does not
    // meet a boolean here.
    EXPECT_EQ(preset->values["cmConfigured"], ns::Value(1.0));
}

// A missing LUT does not stop the load: the rest is applied and the file named.
TEST_F(PresetTest, MissingLUTFilesAreListedAndLeftOut) {
    const std::string present = folder / "present.cube";
    writeText(present, cubeText());
    ns::Value v7 = parsed(fixture("v7.json"));
    // Three outcomes in one preset: a file that is there, a path with nothing behind it, and a
    // path that leads to a folder.
    v7 = edited(v7, {"paths"},
                ns::Value(ns::Dictionary{{"look0", ns::Value(present)},
                                         {"look2", ns::Value(folder / "gone/Missing Look.cube")},
                                         {"look3", ns::Value(folder / "folder.cube")}}));
    // Created before the read, which is when the files are looked up. A folder counts as missing
    // even though the path exists and ends in ".cube".
    ASSERT_TRUE(ns::createDirectory(folder / "folder.cube", false, nullptr));
    qx::Error error;
    const auto preset = read(json(v7), &error);
    ASSERT_TRUE(preset) << error.localizedDescription;
    // Just the last part of each path is listed, so "gone/Missing Look.cube" appears without its
    // folder. The expected order is look2, then look3.
    EXPECT_EQ(preset->missingLUTs, (std::vector<std::string>{"Missing Look.cube", "folder.cube"}));
    ASSERT_TRUE(qx::QXApplyPreset(&host, *preset));
    const QXAssetState a = QXReadAssets(&host, ns::Time::zero());
    EXPECT_EQ(a.path("look0"), present);
    EXPECT_EQ(a.path("look2"), "");
    // A value from the fixture, showing that the missing files did not hold back the rest.
    EXPECT_EQ(host.value("exposure"), -1);
}

// A layer's LUT that is missing is taken out of the loaded document and listed.
TEST_F(PresetTest, MissingLayerLUTsAreRemovedFromTheDocument) {
    ns::Value document = QXInitialToolDocument();
    ASSERT_TRUE(QXInsertTool(document, "look", "base:look"));
    ns::Dictionary d = document.mutableDictionary();
    ns::Array layers = d["layers"].mutableArray();
    ns::Dictionary l = layers[0].mutableDictionary();
    l["paths"] = ns::Value(ns::Dictionary{{"look0", ns::Value(folder / "layer-missing.cube")}});
    layers[0] = ns::Value(std::move(l));
    d["layers"] = ns::Value(std::move(layers));
    // Stored through the host so that the snapshot below encodes the tools as it would for a real
    // grade.
    ASSERT_TRUE(QXWriteTools(&host, ns::Value(std::move(d)), ns::Time::zero()));
    const ns::Value snapshot = qx::QXPresetSnapshot(&host);
    qx::Error error;
    // Goes through JSON text in memory, with no preset file involved.
    const auto preset = read(*qx::QXPresetJSON(snapshot, nullptr), &error);
    ASSERT_TRUE(preset) << error.localizedDescription;
    EXPECT_EQ(preset->missingLUTs, std::vector<std::string>{"layer-missing.cube"});
    // The entry is removed from the layer's paths, and what remains must still pass the tool
    // document check.
    EXPECT_EQ(preset->tools["layers"][0]["paths"].count(), 0u);
    EXPECT_TRUE(QXValidToolDocument(preset->tools));
}

// 32 MiB is the limit: that many bytes are parsed, one more is refused unread.
TEST_F(PresetTest, FileSizeLimitIsExact) {
    // The padding is one long string under a key no descriptor has.
    std::string text = R"({"format":"com.quilo.color.preset","version":1,"paths":{},"values":{"pad":")";
    // Closes the string, the values and the preset: three bytes, which the padding has to leave
    // room for.
    const std::string tail = "\"}}";
    // Fills up to the limit less the tail. With a limit of 33,554,432 bytes the text grows to
    // 33,554,429, and the three bytes of the tail bring it to the limit exactly.
    text.resize(qx::QXPresetMaxFileSize - tail.size(), 'x');
    text += tail;
    const std::string atLimit = folder / "limit.json";
    writeText(atLimit, text);
    qx::Error error;
    EXPECT_TRUE(qx::QXReadPresetFile(atLimit, &error)) << error.localizedDescription;
    // White space after the closing brace is valid JSON, so the size alone can be the reason for
    // the refusal.
    text.push_back(' ');
    const std::string over = folder / "over.json";
    writeText(over, text);
    EXPECT_FALSE(qx::QXReadPresetFile(over, &error));
    EXPECT_EQ(error.localizedDescription, qx::QXPresetTooLargeMessage);
    EXPECT_FALSE(qx::QXReadPresetFile(folder / "absent.json", &error));
    // A file that cannot be opened reports the system's error domain, not the one used for
    // malformed presets.
    EXPECT_EQ(error.domain, qx::kPOSIXErrorDomain);
}

// A failed save leaves the earlier file whole.
TEST_F(PresetTest, FailedSaveKeepsTheOldFile) {
    const std::string file = folder / "grade.json";
    const std::string old = fixture("v1.json");
    writeText(file, old);
    // Armed after the old file is in place, so that the failure falls on the save under test.
    ns::testing::failNextAtomicWrite(64);
    qx::Error error;
    EXPECT_FALSE(qx::QXWritePreset(file, qx::QXPresetSnapshot(&host), &error));
    EXPECT_FALSE(error.localizedDescription.empty());
    qx::Error readError;
    // Compared with the whole earlier text, so a truncated or partly replaced file would fail.
    EXPECT_EQ(ns::readTextFile(file, &readError), old);
    const auto entries = ns::contentsOfDirectory(folder.path(), nullptr, true);
    ASSERT_TRUE(entries);
    // The one entry is the preset, so the failed save may not leave a partial or temporary file
    // beside it.
    EXPECT_EQ(entries->size(), 1u);
}

// Three bytes become four characters and a shorter end is padded: "f" gives two characters and two
// equals signs. The bytes ff fe fd split into the six-bit values 63, 63, 59 and 61, which covers
// the slash that plain letters do not produce.
TEST(PresetBase64, MatchesTheStandardForm) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe\xfd", "//79"}};
    for (const auto& [plain, encoded] : cases) {
        const ns::Bytes bytes(plain.begin(), plain.end());
        EXPECT_EQ(qx::QXPresetBase64Encode(bytes), encoded);
        // For the empty string this expects a result holding no bytes, which is not the same as
        // the empty result that marks a refusal.
        EXPECT_EQ(qx::QXPresetBase64Decode(encoded), bytes);
    }
    // Decoding is strict: a length that is not a multiple of four, white space or a line break
    // anywhere, too much padding, and padding before other characters are each refused, not
    // skipped.
    for (const char* bad : {"Zg=", "Zg==\n", "Z===", "=Zg=", "Zm9v\n", "Zm 9", "Zg=a"})
        EXPECT_FALSE(qx::QXPresetBase64Decode(bad)) << bad;
}

}  // namespace
