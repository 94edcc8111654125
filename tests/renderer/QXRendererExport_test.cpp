// SPDX-License-Identifier: Apache-2.0
// LUT export: the file's shape (line counts of both lattices, the comment lines,
// identity rows, red fastest, no locale in the numbers), the state line against
// Python's json, every refusal in the order the checks run, what the export hands
// the render entry (content tools off in the base and in every layer, the document,
// the managed state, host primaries 0, the exporting flag), failures that leave no
// file (an injected write failure among them), and the written cube applied by
// ffmpeg's lut3d and by OpenColorIO (as its ociochecklut applies it) against the renderer's own
// output for the same colours.
//
// Most tests run through a stand-in entry (a known per-pixel grade), so that they
// test the export whatever render paths exist. The tests on QXRenderer itself
// (identity, films, the oracles with a real grade) need the real top entry to say
// more than that the copy works.
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>

#include "QXOCIOLUTOracle.h"
#include "QXTestSupport.h"
#include "effect/QXColorTables.h"
#include "effect/QXLUTFile.h"
#include "effect/QXManagedColorState.h"
#include "effect/QXModel.h"
#include "effect/QXToolState.h"
#include "effect/QXUniforms.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSPropertyList.h"
#include "foundation/NSRunLoop.h"
#include "metal/MTLDevice.h"
#include "metal/MTLFaults.h"
#include "metal/MTLHalf.h"
#include "metal/MTLTexture.h"
#include "renderer/QXExportTile.h"
#include "renderer/QXFilm.h"
#include "renderer/QXLUTExport.h"
#include "renderer/QXRenderer.h"
#include "RendererTestSupport.h"

namespace qx_renderer_export_test {

namespace {

using qxtest::defaults;
// Returns the whole texture as packed RGBA floats in row order, so pixel (x, y) starts at index (y
// * width + x) * 4. Anything that is not RGBA32Float is read as four halves a pixel, so a caller
// must pass one of those two layouts.
std::vector<float> readFloats(const mtl::Texture& t) {
    std::vector<float> v(t.width() * t.height() * 4);
    const mtl::Region region = mtl::Region::make2D(0, 0, t.width(), t.height());
    if (t.pixelFormat() == mtl::PixelFormat::RGBA32Float) {
        // The row stride is 4 channels of 4 bytes, 16 bytes a pixel, with no padding between rows.
        // The vector has no room for a wider stride.
        t.getBytes(v.data(), t.width() * 16, region, 0);
    } else {
        // Half texels come over as 16-bit patterns, 8 bytes a pixel, into a buffer of their own
        // and are widened from there. Reading them straight into the floats would fill half of the
        // vector with meaningless values.
        std::vector<std::uint16_t> h(v.size());
        t.getBytes(h.data(), t.width() * 8, region, 0);
        mtl::convertHalfToFloat(h.data(), v.data(), v.size());
    }
    return v;
}

// The counterpart of readFloats. The vector must hold width * height * 4 values, because the
// texture call gets just a pointer and a stride and cannot check the length. In the half layout
// the values are rounded on the way in, so a value read back may differ slightly.
void writeFloats(mtl::Texture& t, const std::vector<float>& v) {
    const mtl::Region region = mtl::Region::make2D(0, 0, t.width(), t.height());
    if (t.pixelFormat() == mtl::PixelFormat::RGBA32Float) {
        t.replaceRegion(region, 0, v.data(), t.width() * 16);
    } else {
        // The narrowing needs a second buffer because the caller's floats are const.
        std::vector<std::uint16_t> h(v.size());
        mtl::convertFloatToHalf(v.data(), h.data(), v.size());
        t.replaceRegion(region, 0, h.data(), t.width() * 8);
    }
}

// A smooth grade with cross-talk and curvature, in linear light.
void knownGrade(float* p) {
    // The inputs are copied first because the pixel is graded in place and each output mixes all
    // three of them. Alpha, p[3], stays as it was.
    const float r = p[0], g = p[1], b = p[2];
    // The clamp keeps a negative sum out of pow, which returns NaN for a negative base with a
    // fractional exponent. Each row of weights sums to 1, so white (1, 1, 1) becomes about 1, 0.9
    // and 1.1: three different values, one of them above 1, which would show swapped channels or
    // an early clip.
    p[0] = std::pow(std::max(0.0f, 0.85f * r + 0.10f * g + 0.05f * b), 0.8f);
    p[1] = 0.9f * (0.05f * r + 0.90f * g + 0.05f * b);
    p[2] = 1.1f * std::pow(std::max(0.0f, 0.10f * r + 0.20f * g + 0.70f * b), 1.1f);
}

// Stands in for the top render entry: records what it was handed and grades each
// pixel with a known function (or fails, or writes NaN, on request).
class StandInRenderer : public QXRenderer {
public:
    // Records every argument before it can fail, so a failed render is still counted and its
    // arguments can still be looked at. The export reaches this through the virtual call, so the
    // lattice, the checks and the file writing around it are the real ones.
    bool renderSource(const fx::ImageTile& source, const fx::ImageTile& destination, QXUniforms uniforms,
                      const ns::Value& paths, const ns::Value& spider, const ns::Value& tools,
                      const ns::Value& colorManagement, std::int64_t hostPrimaries, qx::Error* error) override {
        ++calls;
        // Read during the call, since the flag is expected to be down again by the time exportLUT
        // returns.
        exportingDuringRender = isExporting();
        lastUniforms = uniforms;
        lastPaths = paths;
        lastSpider = spider;
        lastTools = tools;
        lastColorManagement = colorManagement;
        lastPrimaries = hostPrimaries;
        // The failure test expects this text to come out of exportLUT unchanged.
        if (fail) return QXRenderFail(error, "测试失败");
        // The device is looked up from the destination's registry ID and then used for both tiles,
        // so source and destination have to be available on that one device.
        QXDeviceEntryRef entry = device(destination.deviceRegistryID(), error);
        if (!entry) return false;
        const fx::TextureRef from = source.metalTextureForDevice(*entry->device);
        const fx::TextureRef to = destination.metalTextureForDevice(*entry->device);
        if (!from || !to) return QXRenderFail(error, "no texture");
        std::vector<float> pixels = readFloats(*from);
        for (std::size_t i = 0; i < pixels.size(); i += 4) {
            knownGrade(&pixels[i]);
            // Spoils one channel of one pixel: i advances by 4, so pixel 77 is reached at i = 308
            // and its green becomes NaN. Everything else stays finite, so the export must look at
            // each value and not at a sample.
            if (writeNaN && i == 4 * 77) pixels[i + 1] = NAN;
        }
        writeFloats(*to, pixels);
        return true;
    }
    // The refusal tests require this to stay at 0, which shows that the checks come before any
    // rendering.
    int calls = 0;
    bool fail = false;
    bool writeNaN = false;
    bool exportingDuringRender = false;
    QXUniforms lastUniforms{};
    ns::Value lastPaths, lastSpider, lastTools, lastColorManagement;
    // Starts at a value other than the 0 the export should hand over, so a call that never
    // happened cannot pass for a correct one.
    std::int64_t lastPrimaries = -2;
};

// An empty data blob, as opposed to a nil value. It is a function static, so the returned
// reference stays valid for the rest of the run.
const ns::Value& noSpider() {
    static const ns::Value empty = ns::Value::data(ns::Bytes());
    return empty;
}

// Splits the file into lines without their line feeds. It is read in binary so that no platform
// translates the line ends. A file that is missing or empty gives an empty list.
std::vector<std::string> fileLines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> lines;
    // Must come before the check of the last character, since back() on an empty string is
    // undefined.
    if (text.empty()) return lines;
    EXPECT_EQ(text.back(), '\n') << "every line ends in a line feed";
    std::size_t start = 0;
    // Each round looks for the line feed from the start of the current line, so "a\nb\n" gives "a"
    // and "b" and no empty line at the end. Text after the last line feed would be dropped, which
    // the check above reports.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

// Finds a catalogue key from the byte offset of its uniform, so a test can name the struct field
// and let the compiler check it rather than repeat the key as text. An offset without a slot fails
// the test but does not stop it, and the empty key is returned.
std::string keyAtOffset(std::size_t offset) {
    for (const QXDescriptor& d : QXDescriptors())
        if (d.hasSlot() && std::size_t(d.offset) == offset) return d.key;
    ADD_FAILURE() << "no catalogue key at " << offset;
    return {};
}
// Catalogue offsets count from the start of QXUniforms, so the offset inside the film settings is
// added to that of the film member.
std::string filmKey(std::size_t offsetInFilm) { return keyAtOffset(offsetof(QXUniforms, film) + offsetInFilm); }

// Adds or replaces one entry in a copy and returns the copy. The dictionary passed in keeps its
// value, which lets calls nest and lets several scenes start from one document.
ns::Value withEntry(const ns::Value& dictionary, const std::string& key, ns::Value value) {
    ns::Dictionary d = dictionary.mutableDictionary();
    d[key] = std::move(value);
    return ns::Value(std::move(d));
}

// A layer of `type` with these catalogue values.
ns::Value layerWith(const char* type, std::vector<std::pair<std::string, double>> values) {
    // Starts from a newly made tool, so whatever is not listed keeps the value the tool is created
    // with. The keys are not checked here, so a misspelt one would simply be added as an extra
    // entry.
    ns::Value layer = QXNewTool(type);
    ns::Dictionary v = layer["values"].mutableDictionary();
    for (const auto& [key, value] : values) v[key] = ns::Value(value);
    return withEntry(layer, "values", ns::Value(std::move(v)));
}

// Puts the layer last and keeps the order of those before it, so a test can find the first layer
// it appended at index 0 when the document started without layers.
ns::Value appendLayer(const ns::Value& document, const ns::Value& layer) {
    ns::Array layers = document["layers"].mutableArray();
    layers.push_back(layer);
    return withEntry(document, "layers", ns::Value(std::move(layers)));
}

// Gives each test a temporary folder of its own, so a look at the folder's contents sees just what
// that test wrote. Injected faults are process-wide state and are cleared both before and after,
// so a test that leaves early on an ASSERT cannot pass an armed fault on to the next.
class QXRendererExportTest : public ::testing::Test {
protected:
    void SetUp() override {
        QXColorTables::setBundleDirectory(QX_BUNDLE_DIR);
        mtl::faults::reset();
        ASSERT_FALSE(m_folder.path().empty());
    }
    void TearDown() override {
        mtl::faults::reset();
        // The deadline is the present moment, so the main run loop gets its turn without making
        // the test wait.
        ns::RunLoop::main().runUntil(ns::uptime());
    }
    std::string path(const char* name = "look.cube") const { return m_folder.file(name); }
    // The names come in whatever order the file system lists them. The callers compare with no
    // file or one file; a test that expects more would have to sort them first.
    std::vector<std::string> folderContents() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(m_folder.path()))
            names.push_back(entry.path().filename().string());
        return names;
    }

    qxtest::TemporaryFolder m_folder{"qx-export"};
};

// ---- The file --------------------------------------------------------------------------

TEST_F(QXRendererExportTest, LatticeTexelsHoldTheLinearLatticeColoursRedFastest) {
    // The colour expected at a lattice point is its sRGB code turned into linear light: red index
    // 16 of 33 points is code 16 / 32 = 0.5, or about 0.214 linear.
    const std::vector<float> lattice = QXExportLattice(33);
    ASSERT_EQ(lattice.size(), std::size_t(33 * 33 * 33 * 4));
    // The sRGB curve is written out here in double and not taken from the export's own conversion,
    // so a mistake in that one cannot cancel itself out.
    auto srgbToLinear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    // The points include all-equal and unequal indices. Unequal ones tell the axes apart: (1, 2,
    // 3) sits at texel 3 * 1089 + 2 * 33 + 1 = 3334, and with red and blue swapped the values read
    // there would not match.
    for (const auto [r, g, b] : {std::array<int, 3>{0, 0, 0}, {1, 2, 3}, {32, 0, 7}, {5, 32, 31}, {32, 32, 32}}) {
        const float* p = &lattice[(std::size_t(b) * 33 * 33 + std::size_t(g) * 33 + std::size_t(r)) * 4];
        EXPECT_NEAR(p[0], srgbToLinear(r / 32.0), 1e-6);
        EXPECT_NEAR(p[1], srgbToLinear(g / 32.0), 1e-6);
        EXPECT_NEAR(p[2], srgbToLinear(b / 32.0), 1e-6);
        EXPECT_EQ(p[3], 1.0f);
    }
}

// Holds with the copy entry and with the real one: a default grade changes no colour.
TEST_F(QXRendererExportTest, IdentityGradeWritesTheLatticeColoursInAnyLocale) {
    // A decimal comma in the process locale must not reach the file.
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    // The string setlocale returns may be overwritten by the next setlocale call, so it is copied
    // before the locale changes.
    const std::string saved = previous ? previous : "C";
    // On a machine without this locale the call returns null and leaves the locale alone. The test
    // still runs then, and the log says that the comma was not exercised.
    const bool commaLocale = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
    QXRenderer renderer;
    QXUniforms u = defaults();
    u.cm.configured = -1.0f;
    qx::Error error;
    const bool exported = renderer.exportLUT(path(), u, ns::Value(ns::Dictionary{}), noSpider(), ns::Value(),
                                             ns::Value(), &error);
    // Restored straight after the export and before any assertion, since a failing ASSERT returns
    // from the test and would leave the whole process in the comma locale. The sscanf calls below
    // also need the point as decimal sign.
    std::setlocale(LC_NUMERIC, saved.c_str());
    ASSERT_TRUE(exported) << error.localizedDescription;
    if (!commaLocale) GTEST_LOG_(INFO) << "no decimal-comma locale installed; the export ran in the C locale";

    const std::vector<std::string> lines = fileLines(path());
    // Five header lines and then 33 * 33 * 33 = 35937 rows, one for each lattice point.
    ASSERT_EQ(lines.size(), 5u + 35937u);
    EXPECT_EQ(lines[0], "TITLE \"Quilo调色\"");
    EXPECT_EQ(lines[1], "# 包含 CST 与逐像素颜色；不包含纹理、清晰度和逐画面分析。");
    EXPECT_EQ(lines[2], "LUT_3D_SIZE 33");
    EXPECT_EQ(lines[3], "DOMAIN_MIN 0 0 0");
    EXPECT_EQ(lines[4], "DOMAIN_MAX 1 1 1");
    EXPECT_EQ(lines[5], "0.00000000 0.00000000 0.00000000");
    EXPECT_EQ(lines.back(), "1.00000000 1.00000000 1.00000000");
    double worst = 0;
    for (std::size_t i = 0; i < 35937; ++i) {
        const std::string& row = lines[5 + i];
        ASSERT_EQ(row.find(','), std::string::npos) << row;
        double v[3];
        ASSERT_EQ(std::sscanf(row.c_str(), "%lf %lf %lf", &v[0], &v[1], &v[2]), 3) << row;
        // Undoes the row order, red fastest and blue slowest. Row 3334 gives red 3334 % 33 = 1,
        // green 101 % 33 = 2 and blue 3334 / 1089 = 3, so its colour should be 1/32, 2/32, 3/32.
        const std::size_t lattice[3] = {i % 33, (i / 33) % 33, i / (33 * 33)};
        for (int c = 0; c < 3; ++c) worst = std::max(worst, std::fabs(v[c] - double(lattice[c]) / 32.0));
        // Each number is one digit, a point and 8 decimals, 10 characters; three of them and two
        // spaces make 32. A minus sign, an exponent or a trailing space would change the length.
        ASSERT_EQ(row.size(), 32u) << "three fixed numbers of 8 decimals: " << row;
    }
    // The largest miss over all 107811 numbers is judged once, so a failure prints how far off the
    // worst one is.
    EXPECT_LT(worst, 1e-3);
}

// Exports once with each kind of managed state to the same path, the second file replacing the
// first. The uniforms are the same both times, so what differs in the header comes from the state
// handed in.
TEST_F(QXRendererExportTest, ManagedExportsWriteTheirBlockTheStateLineAnd65Points) {
    struct Case {
        const char* name;
        ns::Value state;
        // The comment lines that come before the state line. The test finds every later header
        // line relative to this count.
        std::size_t blockLines;
    };
    const Case cases[] = {{"version 2", QXManagedColorDefaults(), 1}, {"version 3", QXPrimaryColorDefaults(), 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StandInRenderer renderer;
        QXUniforms u = defaults();
        u.primarySectionEnabled = 1.0f;
        u.inputSectionEnabled = 0.0f;
        u.cm.workingTransfer = 3.0f;
        u.cm.workingGamut = 4.0f;
        u.cm.outputEnabled = 1.0f;
        // The fraction tells truncation from rounding: the header must say 1002, where rounding
        // would give 1003.
        u.cm.outputTransfer = 1002.9f;
        u.cm.outputGamut = 2.0f;
        u.cm.toneMapping = 1.0f;
        qx::Error error;
        ASSERT_TRUE(renderer.exportLUT(path(), u, ns::Value(ns::Dictionary{}), noSpider(), ns::Value(), c.state, &error))
            << error.localizedDescription;
        EXPECT_TRUE(renderer.lastColorManagement == c.state);
        const std::vector<std::string> lines = fileLines(path());
        // The state's own lines, the state line, the five header lines and 65 * 65 * 65 = 274625
        // rows: 274632 lines for version 2 and 274633 for version 3.
        ASSERT_EQ(lines.size(), c.blockLines + 1 + 5 + 274625u);
        if (c.blockLines == 1) {
            EXPECT_EQ(lines[0], "# V2 input: declared camera/LUT code values, or sRGB in host mode. Output: sRGB / Rec.709.");
        } else {
            EXPECT_EQ(lines[0], "# V3 input/output: code values defined by enabled primary CST stages; a disabled primary "
                                "passes unmanaged host code values.");
            // Input off: the working pair stands in; output on: its own pair, truncated.
            EXPECT_EQ(lines[1], "# PRIMARY_CST enabled=1 input=3/4 working=3/4 output=1002/2 mapping=1");
        }
        // A search backwards from position 0 can match at the very start and nowhere else, so this
        // is a test for a prefix.
        EXPECT_EQ(lines[c.blockLines].rfind("# QUILO_CMS_STATE {", 0), 0u);
        EXPECT_EQ(lines[c.blockLines + 1], "TITLE \"Quilo调色\"");
        EXPECT_EQ(lines[c.blockLines + 3], "LUT_3D_SIZE 65");
        // The last point is white through the known grade.
        float white[4] = {1, 1, 1, 1};
        knownGrade(white);
        double v[3];
        ASSERT_EQ(std::sscanf(lines.back().c_str(), "%lf %lf %lf", &v[0], &v[1], &v[2]), 3);
        // The grade turns white into about 1, 0.9 and 1.1, and a half cannot hold 0.9 to within
        // 1e-6 (the nearest is about 1e-4 away). The managed export therefore has to keep float
        // precision from the lattice to the text for this to pass.
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(v[k], QXExportLinearToSRGB(white[k]), 1e-6);
        // The effect's own reader takes the file back, comment lines and all.
        std::vector<float> values;
        std::uint32_t dimension = 0;
        ASSERT_TRUE(QXLUTReadCube(path(), values, dimension, &error)) << error.localizedDescription;
        EXPECT_EQ(dimension, 65u);
        // The number of values per point is left open: the total just has to divide evenly by the
        // number of points.
        ASSERT_EQ(values.size() % (65u * 65u * 65u), 0u);
    }
}

// Hands the same state to Python as a property list and compares its JSON with the export's byte
// for byte. Key order, number format and escapes all have to match, for instance
// {"Z":1,"a":false,"b":true} for the flags, where capitals sort before small letters.
TEST_F(QXRendererExportTest, StateLineEqualsPythonsSortedCompactJSON) {
    // The real default state through a whole export, and a value that exercises the
    // writer: non-ASCII, escapes, control characters, reals of every scale, nesting.
    const ns::Value rich(ns::Dictionary{
        {"名称", ns::Value("调色 \"引号\" \\ / 换行\n制表\t\x01")},
        {"reals", ns::Value(ns::Array{ns::Value(0.1), ns::Value(1e-7), ns::Value(1e20), ns::Value(-0.0), ns::Value(2.5),
                                      ns::Value(123456789.125), ns::Value(1.0 / 3.0)})},
        {"ints", ns::Value(ns::Array{ns::Value(0), ns::Value(-7), ns::Value(9007199254740993LL)})},
        {"flags", ns::Value(ns::Dictionary{{"b", ns::Value(true)}, {"a", ns::Value(false)}, {"Z", ns::Value(1)}})},
        {"", ns::Value(ns::Array{})},
    });
    StandInRenderer renderer;
    qx::Error error;
    ASSERT_TRUE(renderer.exportLUT(path(), defaults(), ns::Value(ns::Dictionary{}), noSpider(), ns::Value(),
                                   QXManagedColorDefaults(), &error))
        << error.localizedDescription;
    // A version 2 state has a single line of its own, so the state line is the second line of the
    // file.
    const std::string exported = fileLines(path())[1];
    const std::string prefix = "# QUILO_CMS_STATE ";
    ASSERT_EQ(exported.rfind(prefix, 0), 0u);

    // The default state's line is cut from a real file, while the rich value goes straight to the
    // JSON writer. If the writer gives nothing, the empty string cannot equal Python's output and
    // the comparison fails.
    for (const auto& [name, state, line] :
         {std::tuple<const char*, ns::Value, std::string>{"default state", QXManagedColorDefaults(),
                                                          exported.substr(prefix.size())},
          {"rich value", rich, QXExportStateJSON(rich).value_or("")}}) {
        SCOPED_TRACE(name);
        // The binary property list keeps integers, reals and booleans apart. That matters here
        // because JSON writes 1, 1.0 and true differently.
        const std::optional<ns::Bytes> plist = ns::writePropertyList(state, ns::PropertyListFormat::Binary, &error);
        ASSERT_TRUE(plist);
        const std::string plistPath = path("state.plist");
        ASSERT_TRUE(ns::writeFileAtomically(plistPath, *plist, &error));
        const std::string script = path("dump.py");
        // The stream is a temporary, so the script is flushed and closed at the end of this
        // statement, before Python is asked to run it.
        std::ofstream(script) << "import json, plistlib, sys\n"
                                 "state = plistlib.load(open(sys.argv[1], 'rb'))\n"
                                 "sys.stdout.buffer.write(json.dumps(state, sort_keys=True, separators=(',', ':'), "
                                 "ensure_ascii=False).encode('utf-8'))\n";
        EXPECT_EQ(line, qxtest::runCommand(qxtest::python() + " '" + script + "' '" + plistPath + "'"));
    }
}

// ---- Refusals --------------------------------------------------------------------------

struct Scene {
    // The inputs the edits below work on, starting from ones an export accepts. The managed state
    // starts nil, so a scene is unmanaged unless an edit sets one.
    QXUniforms u = defaults();
    ns::Value tools = QXInitialToolDocument();
    ns::Value cm;
};

// One reason to refuse and the message it must give. The edit has to work both on a fresh scene
// and on one that the edits of later cases have already changed.
struct Refusal {
    const char* message;
    std::function<void(Scene&)> apply;
};

// The refusals in the order the checks run. Each edit keeps the document valid
// unless it is the invalid-document case itself.
const std::vector<Refusal>& refusals() {
    // Positions count here: the tests treat index 4 as the one invalid document and take index 12
    // as the film case. A case added or moved has to keep the order of the checks, and those two
    // numbers must follow it.
    static const std::vector<Refusal> list = {
        {"色彩管理状态无效。", [](Scene& s) { s.cm = ns::Value("managed"); }},
        {"PQ/HLG 交付需要明确的亮度与范围，请保存完整预设；当前静态 Cube 输出为 sRGB。",
         [](Scene& s) {
             // Both entries are needed for the refusal. The same output with mode 1 is exported,
             // as the near misses show.
             s.cm = withEntry(withEntry(QXManagedColorDefaults(), "output", ns::Value(6)), "mode", ns::Value(2));
         }},
        {"纹理、清晰度或去朦胧依赖画面内容，不能完整保存到 Cube；请保存完整预设。",
         [](Scene& s) {
             // Clarity is refused under a managed state. Without one, the same settings export
             // with the switch turned off, so this edit has to make sure that a state is there.
             if (s.cm.isNil()) s.cm = QXManagedColorDefaults();
             s.u.baseSectionEnabled = 1;
             s.u.clarityEnabled = 1;
             s.u.clarity = 40;
         }},
        {"局部马赛克属于空间处理，请保存完整预设。",
         [](Scene& s) {
             s.tools = withEntry(s.tools, "mosaic",
                                 ns::Value(ns::Dictionary{{"enabled", ns::Value(1)}, {"source", ns::Value("face")},
                                                          {"size", ns::Value(16)}}));
         }},
        {"工具或蒙版数据损坏，未更改原工程", [](Scene& s) { s.tools = withEntry(s.tools, "levelRotation", ns::Value(10.0)); }},
        {"水平校正属于空间处理，请保存完整预设。", [](Scene& s) { s.tools = withEntry(s.tools, "levelRotation", ns::Value(0.3)); }},
        {"仿制图章属于空间处理，请保存完整预设。",
         [](Scene& s) {
             // A shared mask with a stamp source is refused while it is enabled. The near misses
             // hold the same mask with enabled set to false, and that one exports.
             ns::Value stamp = QXNewMask(QXMaskKindEllipse);
             stamp = withEntry(stamp, "stampSource",
                               ns::Value(ns::Array{ns::Value(0.1), ns::Value(0.1), ns::Value(0.2), ns::Value(0.2)}));
             stamp = withEntry(stamp, "enabled", ns::Value(true));
             s.tools = withEntry(withEntry(s.tools, "sharedMasks", ns::Value(ns::Array{stamp})), "schema", ns::Value(3));
         }},
        {"镜头修复与肤色区域显示无法保存到 Cube，请保存完整预设。",
         [](Scene& s) {
             s.u.lensSectionEnabled = 1;
             s.u.lensStrength = 0.5f;
         }},
        {"镜头修复与肤色区域显示无法保存到 Cube，请保存完整预设。",
         [](Scene& s) {
             // Gives the same message as the lens case before it, by another condition. The round
             // that starts at this case, and the one where it stands alone, show that it refuses
             // without the lens.
             s.u.skinProtection.x = 1;
             s.u.skinVisualize = 1;
         }},
        {"镜头畸变属于空间处理，请保存完整预设。",
         [](Scene& s) { s.tools = appendLayer(s.tools, layerWith("lens", {{"lensStrength", 0.4}})); }},
        {"人脸限定肤色保护属于空间选区，Cube 无法保存。请保存完整预设，或关闭人脸限定后导出。",
         [](Scene& s) {
             // These three values do not refuse by themselves: a near miss sets exactly the same
             // ones with no grade active, and it exports.
             s.u.skinProtection.x = 1;
             s.u.skinProtection.y = 60;
             s.u.skinFaceOnly = 1;
             // Something to protect skin from, so that the protection is not idle.
             s.u.baseSectionEnabled = 1;
             s.u.exposureEnabled = 1;
             s.u.exposure = 0.5f;
         }},
        {"新增肤色层含人脸空间选区，请保存完整预设。",
         [](Scene& s) {
             s.tools = appendLayer(s.tools, layerWith("skin", {{"skinStrength", 50}, {"skinFaceOnly", 1}}));
         }},
        {"当前胶片含晕光、辉光、颗粒或暗角，无法完整保存到静态 Cube。请保存完整预设，或关闭这些处理后再导出。",
         [](Scene& s) {
             // Grain is the one spatial part switched on, and its size must be above 0 for it to
             // count.
             s.u.film.enabled = 1;
             s.u.film.mix = 1;
             s.u.film.grainEnabled = 1;
             s.u.film.grainAmount = 0.3f;
             s.u.film.grainSize = 1;
         }},
        {"新增胶片层含空间或时间处理，无法完整保存到静态 Cube。请保存完整预设。",
         [](Scene& s) {
             s.tools = appendLayer(s.tools, layerWith("film", {{filmKey(offsetof(QXFilmSettings, mix)), 1},
                                                               {filmKey(offsetof(QXFilmSettings, vignetteEnabled)), 1},
                                                               {filmKey(offsetof(QXFilmSettings, vignetteIntensity)), 0.4}}));
         }},
        {"当前调色含空间蒙版或跟踪，Cube 无法保存这些信息。请先保存完整预设，或移除蒙版后导出。",
         [](Scene& s) {
             // The mask belongs to a base tool and not to an added layer, which is the next case
             // with its own message. An empty list under the same key is accepted.
             s.tools = withEntry(s.tools, "baseMasks",
                                 ns::Value(ns::Dictionary{{"curve", ns::Value(ns::Array{QXNewMask(QXMaskKindRectangle)})}}));
         }},
        {"新增工具含蒙版，无法完整导出为 Cube。请保存完整预设。",
         [](Scene& s) {
             ns::Value layer = withEntry(QXNewTool("curve"), "masks", ns::Value(ns::Array{QXNewMask(QXMaskKindEllipse)}));
             s.tools = appendLayer(s.tools, layer);
         }},
    };
    return list;
}

TEST_F(QXRendererExportTest, EachRefusalHasItsMessageAndComesBeforeEveryLaterOne) {
    // Case k carries its own condition and the conditions of every later case: the
    // export must stop at k. Later edits are applied first so that an earlier one
    // wins where two touch the same value.
    const std::vector<Refusal>& list = refusals();
    for (std::size_t k = 0; k < list.size(); ++k) {
        SCOPED_TRACE(testing::Message() << "case " << k << ": " << list[k].message);
        Scene scene;
        // The index drops in the condition itself, so the body sees the last case down to k. With
        // 16 cases and k = 14 it applies 15 and then 14, and with k = 0 the unsigned index is not
        // used again after it reaches 0.
        for (std::size_t j = list.size(); j-- > k;) list[j].apply(scene);
        // Case 4 makes the document invalid; every case after it keeps it valid.
        if (k > 4) {
            // An invalid document would be refused earlier with the message of case 4, so a later
            // case would then fail for the wrong reason. This points to the fixture instead.
            EXPECT_TRUE(QXValidToolDocument(scene.tools)) << "the fixture's document must stay valid";
        }
        StandInRenderer renderer;
        qx::Error error;
        EXPECT_FALSE(renderer.exportLUT(path(), scene.u, ns::Value(ns::Dictionary{}), noSpider(), scene.tools, scene.cm,
                                        &error));
        EXPECT_EQ(error.localizedDescription, list[k].message);
        EXPECT_EQ(error.domain, "com.quilo.color");
        EXPECT_EQ(renderer.calls, 0);
        EXPECT_TRUE(folderContents().empty());
        // Alone, the condition refuses with the same message.
        Scene alone;
        // Run by itself, the case shows that its own edit is enough and that it did not lean on
        // the edits of later cases.
        list[k].apply(alone);
        EXPECT_FALSE(renderer.exportLUT(path(), alone.u, ns::Value(ns::Dictionary{}), noSpider(), alone.tools, alone.cm,
                                        &error));
        EXPECT_EQ(error.localizedDescription, list[k].message);
    }
    // The writer's own film check, for callers that skip the document checks.
    Scene film;
    // The film case again, through the short form of exportLUT that takes no document and no
    // managed state. Its message is a different one, which tells the two checks apart.
    list[12].apply(film);
    StandInRenderer renderer;
    qx::Error error;
    EXPECT_FALSE(renderer.exportLUT(path(), film.u, ns::Value(ns::Dictionary{}), &error));
    EXPECT_EQ(error.localizedDescription, "胶片空间和颗粒处理不能保存到静态 Cube，请保存完整预设。");
    EXPECT_EQ(renderer.calls, 0);
}

// Each case comes close to a refusal but leaves out a condition it needs, so a check that became
// too broad would fail here.
TEST_F(QXRendererExportTest, NearMissesOfTheRefusalsExport) {
    struct Case {
        const char* name;
        std::function<void(Scene&)> apply;
    };
    const Case cases[] = {
        {"PQ output in mode 1",
         [](Scene& s) { s.cm = withEntry(withEntry(QXManagedColorDefaults(), "output", ns::Value(6)), "mode", ns::Value(1)); }},
        {"clarity without colour management", [](Scene& s) {
             s.u.skinFaceOnly = 0;  // the grade wakes skin protection, limited to faces by default
             s.u.baseSectionEnabled = 1;
             s.u.clarityEnabled = 1;
             s.u.clarity = 40;
         }},
        {"clarity with the base section off", [](Scene& s) {
             s.cm = QXManagedColorDefaults();
             s.u.baseSectionEnabled = 0;
             s.u.clarityEnabled = 1;
             s.u.clarity = 40;
         }},
        {"rotation only measured", [](Scene& s) {
             s.tools = withEntry(withEntry(s.tools, "levelRotation", ns::Value(0.3)), "levelMeasureOnly", ns::Value(true));
         }},
        {"disabled stamp", [](Scene& s) {
             ns::Value stamp = QXNewMask(QXMaskKindEllipse);
             stamp = withEntry(stamp, "stampSource",
                               ns::Value(ns::Array{ns::Value(0.1), ns::Value(0.1), ns::Value(0.2), ns::Value(0.2)}));
             s.tools = withEntry(s.tools, "sharedMasks", ns::Value(ns::Array{withEntry(stamp, "enabled", ns::Value(false))}));
             s.tools = withEntry(s.tools, "schema", ns::Value(3));
         }},
        {"neutral lens layer", [](Scene& s) { s.tools = appendLayer(s.tools, QXNewTool("lens")); }},
        {"face-only skin left idle", [](Scene& s) {
             s.u.skinProtection.x = 1;
             s.u.skinProtection.y = 60;
             s.u.skinFaceOnly = 1;
         }},
        {"film subtractive only", [](Scene& s) {
             // The film is on at full mix but has just its per-pixel colour part, which a cube can
             // hold.
             s.u.film.enabled = 1;
             s.u.film.mix = 1;
             s.u.film.subtractiveEnabled = 1;
             s.u.film.density = 0.4f;
         }},
        {"empty mask lists", [](Scene& s) {
             s.tools = withEntry(s.tools, "baseMasks", ns::Value(ns::Dictionary{{"curve", ns::Value(ns::Array{})}}));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        c.apply(scene);
        StandInRenderer renderer;
        qx::Error error;
        EXPECT_TRUE(renderer.exportLUT(path(), scene.u, ns::Value(ns::Dictionary{}), noSpider(), scene.tools, scene.cm,
                                       &error))
            << error.localizedDescription;
        // The renderer is new for each case, so this counts the one render of this export.
        EXPECT_EQ(renderer.calls, 1);
    }
}

// ---- What the entry receives -------------------------------------------------------------

TEST_F(QXRendererExportTest, TheEntrySeesAnExportWithContentToolsOffEverywhere) {
    Scene scene;
    // The grade below would otherwise wake skin protection that is limited to faces, and the
    // export would be refused before it rendered.
    scene.u.skinFaceOnly = 0;
    scene.u.baseSectionEnabled = 1;
    scene.u.textureEnabled = scene.u.clarityEnabled = scene.u.dehazeEnabled = 1;
    scene.u.texture = 20;
    scene.u.clarity = 40;
    scene.u.dehaze = -30;
    scene.tools = appendLayer(scene.tools, layerWith("base", {{"clarity", 40}, {"texture", 15}, {"dehaze", 10}}));
    // A layer with none of the content tools set, so the checks below also cover a layer that had
    // nothing to switch off.
    scene.tools = appendLayer(scene.tools, layerWith("curve", {}));
    ASSERT_TRUE(QXValidToolDocument(scene.tools));
    // Makes sure there is something to switch off. If the layer started with the switch off, the
    // checks after the export would pass without the export having done anything.
    ASSERT_TRUE(QXToolUniforms(scene.tools["layers"][0]).clarityEnabled > 0.5f) << "the layer's own switch starts on";
    // The spider base tool removed: its blob is dropped.
    scene.tools = withEntry(scene.tools, "removedBase", ns::Value(ns::Array{ns::Value("spider")}));
    ASSERT_TRUE(QXValidToolDocument(scene.tools));

    StandInRenderer renderer;
    // Three bytes, so that a dropped blob (count 0) can be told from one passed through.
    const ns::Value spider = ns::Value::data(ns::Bytes{1, 2, 3});
    qx::Error error;
    ASSERT_TRUE(renderer.exportLUT(path(), scene.u, ns::Value(ns::Dictionary{}), spider, scene.tools, ns::Value(), &error))
        << error.localizedDescription;
    // With the next line this shows both halves of the flag's life: up while the entry renders,
    // down once the export is over.
    EXPECT_TRUE(renderer.exportingDuringRender);
    EXPECT_FALSE(renderer.isExporting());
    EXPECT_EQ(renderer.lastPrimaries, 0);
    EXPECT_TRUE(renderer.lastColorManagement.isNil());
    EXPECT_EQ(renderer.lastSpider.count(), 0u);
    const QXUniforms& u = renderer.lastUniforms;
    EXPECT_EQ(u.textureEnabled, 0.0f);
    EXPECT_EQ(u.clarityEnabled, 0.0f);
    EXPECT_EQ(u.dehazeEnabled, 0.0f);
    EXPECT_EQ(u.clarity, 40.0f) << "only the switches change";
    ASSERT_EQ(renderer.lastTools["layers"].count(), 2u);
    // The layers are decoded through the same function as in the check before the export, so both
    // look at the switches in the same way.
    for (const ns::Value& layer : renderer.lastTools["layers"].array()) {
        const QXUniforms l = QXToolUniforms(layer);
        EXPECT_EQ(l.textureEnabled, 0.0f);
        EXPECT_EQ(l.clarityEnabled, 0.0f);
        EXPECT_EQ(l.dehazeEnabled, 0.0f);
    }
    // Switching tools off rewrites the document. It must still pass validation, and the entries
    // that have nothing to do with those tools must still be there.
    EXPECT_TRUE(QXValidToolDocument(renderer.lastTools));
    EXPECT_EQ(renderer.lastTools["removedBase"], scene.tools["removedBase"]);

    // The document and the managed state were for that export only.
    ASSERT_TRUE(renderer.exportLUT(path(), defaults(), ns::Value(ns::Dictionary{}), noSpider(), ns::Value(),
                                   QXManagedColorDefaults(), &error));
    // The short form names no document and no managed state. It follows a managed export on the
    // same renderer, so a state left over from that one would show up in the two checks below.
    ASSERT_TRUE(renderer.exportLUT(path(), defaults(), ns::Value(ns::Dictionary{}), &error));
    EXPECT_TRUE(renderer.lastTools.isNil());
    EXPECT_TRUE(renderer.lastColorManagement.isNil());
    // Back to 33 points and five header lines, where the managed export just before wrote 65
    // points to the same path.
    EXPECT_EQ(fileLines(path()).size(), 5u + 35937u);
}

// ---- Failures leave nothing behind -------------------------------------------------------------

TEST_F(QXRendererExportTest, FailuresWriteNoFileAndKeepAnOldOne) {
    struct Case {
        const char* name;
        std::function<void(StandInRenderer&)> arm;
        const char* message;  // empty: any message
    };
    // A row takes 32 characters and a line feed, so the 33-point file is at least 35937 * 33 =
    // 1185921 bytes. A write that fails at 600000 therefore stops about half way, and one that
    // fails at 0 stops before anything is written.
    const Case cases[] = {
        {"render failure", [](StandInRenderer& r) { r.fail = true; }, "测试失败"},
        {"non-finite output", [](StandInRenderer& r) { r.writeNaN = true; }, "LUT 输出含无效值"},
        {"lattice allocation", [](StandInRenderer&) { mtl::faults::failAllocation(2); }, "无法分配 LUT 色格"},
        {"write failure half way", [](StandInRenderer&) { ns::testing::failNextAtomicWrite(600000); }, ""},
        {"write failure at once", [](StandInRenderer&) { ns::testing::failNextAtomicWrite(0); }, ""},
    };
    for (bool existing : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << (existing ? " over an old file" : ""));
            // Starts each round from an empty folder, since a round with an old file leaves that
            // file behind on purpose.
            std::filesystem::remove_all(m_folder.path());
            std::filesystem::create_directory(m_folder.path());
            if (existing) std::ofstream(path()) << "old";
            StandInRenderer renderer;
            // Entry first, so that an armed allocation fault hits the lattice.
            {
                qx::Error ignored;
                ASSERT_TRUE(renderer.device(0, &ignored));
            }
            c.arm(renderer);
            qx::Error error;
            EXPECT_FALSE(renderer.exportLUT(path(), defaults(), ns::Value(ns::Dictionary{}), noSpider(), ns::Value(),
                                            ns::Value(), &error));
            // Cleared before the file checks, so that an allocation fault that was armed but not
            // reached cannot hit the next case.
            mtl::faults::reset();
            EXPECT_FALSE(error.localizedDescription.empty());
            // The first character is the terminator when the message is empty, which means that
            // any text will do. For the failed writes just the presence of a message is required.
            if (*c.message) {
                EXPECT_EQ(error.localizedDescription, c.message);
            }
            EXPECT_FALSE(renderer.isExporting());
            const std::vector<std::string> names = folderContents();
            if (existing) {
                // The whole list is compared, so a temporary file left beside the old one would
                // fail this as well.
                EXPECT_EQ(names, std::vector<std::string>{"look.cube"});
                std::ifstream in(path());
                std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                EXPECT_EQ(text, "old");
            } else {
                // The name is streamed just when the check fails, which means the list has an
                // element then. front() is not evaluated on an empty list.
                EXPECT_TRUE(names.empty()) << names.front();
            }
        }
    }
}

// ---- The file applied by other tools ------------------------------------------------------------

// `colours` colours (a multiple of 10): components k / 65535, so that a 16-bit
// image holds them exactly.
std::vector<std::uint16_t> oracleCodes(std::size_t colours = 100) {
    // The seed is fixed and the standard defines this generator's sequence, so every run and every
    // platform tests the same colours.
    std::mt19937 rng(26);
    std::vector<std::uint16_t> codes(colours * 3);
    for (std::uint16_t& c : codes) c = std::uint16_t(rng() % 65536);
    // The first two colours are replaced by black and white, the two ends of the lattice, so at
    // least two colours are needed.
    codes[0] = codes[1] = codes[2] = 0;
    codes[3] = codes[4] = codes[5] = 65535;
    return codes;
}

// The renderer's own output for the colours, sRGB-encoded: the linear colours in
// a tile of the export's format, through the top entry with the export's arguments.
std::vector<double> renderedColours(QXRenderer& renderer, const QXUniforms& u, const std::vector<std::uint16_t>& codes) {
    // Ten colours to a row: 100 colours make a 10 by 10 texture and 3000 make 10 by 300. A number
    // that is not a multiple of 10 would leave the texture smaller than the data.
    const std::size_t colours = codes.size() / 3;
    auto device = mtl::CreateSystemDefaultDevice();
    mtl::TextureDescriptor d =
        mtl::TextureDescriptor::texture2D(mtl::PixelFormat::RGBA16Float, 10, static_cast<std::uint32_t>(colours / 10));
    d.usage = mtl::TextureUsageShaderRead | mtl::TextureUsageShaderWrite | mtl::TextureUsageRenderTarget;
    auto input = device->newTexture(d), output = device->newTexture(d);
    // Filling with 1 sets alpha for every pixel, since the loop below writes just the three colour
    // channels.
    std::vector<float> rgba(colours * 4, 1.0f);
    for (std::size_t i = 0; i < colours; ++i)
        for (int c = 0; c < 3; ++c) rgba[i * 4 + c] = QXExportSRGBToLinear(float(codes[i * 3 + c]) / 65535.0f);
    writeFloats(*input, rgba);
    QXExportTile source(input, device->registryID()), destination(output, device->registryID());
    qx::Error error;
    // The export turns these three off before it renders. The comparison has to do the same, or it
    // would measure clarity and not the cube.
    QXUniforms copy = u;
    copy.textureEnabled = copy.clarityEnabled = copy.dehazeEnabled = 0;
    // As the export renders: no per-frame analysis (the whites statistic stays neutral).
    renderer.setExporting(true);
    EXPECT_TRUE(renderer.renderSource(source, destination, copy, ns::Value(ns::Dictionary{}), noSpider(), ns::Value(),
                                      ns::Value(), 0, &error))
        << error.localizedDescription;
    // Reached even when the render fails, because an EXPECT does not leave the function, so the
    // renderer does not stay in its exporting state.
    renderer.setExporting(false);
    const std::vector<float> out = readFloats(*output);
    std::vector<double> encoded(colours * 3);
    for (std::size_t i = 0; i < colours; ++i)
        for (int c = 0; c < 3; ++c) encoded[i * 3 + c] = QXExportLinearToSRGB(out[i * 4 + c]);
    return encoded;
}

// Takes exactly 100 colours: the image size and the 300 components are fixed here. The expected
// values are sRGB-encoded and may lie outside 0 to 1, so each tool is compared in its own way.
void expectOraclesAgree(const std::string& cube, const std::string& folder, const std::vector<std::uint16_t>& codes,
                        const std::vector<double>& expected) {
    // ffmpeg's lut3d, trilinear, on a 16-bit image.
    const std::string in = folder + "/colours.rgb48", out = folder + "/graded.rgb48";
    {
        // The inner scope closes the file, so everything is on disk before ffmpeg opens it. The
        // codes go out in the machine's byte order, which has to be little-endian to match
        // rgb48le.
        std::ofstream file(in, std::ios::binary);
        file.write(reinterpret_cast<const char*>(codes.data()), std::streamsize(codes.size() * 2));
    }
    // The filter is in double quotes for the shell, with the path in single quotes inside it for
    // ffmpeg, so the path must not contain a quote. Standard error is joined to the output so that
    // the log can explain a missing result.
    const std::string command = "ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt rgb48le -s 10x10 -i '" + in +
                                "' -vf \"lut3d=file='" + cube + "':interp=trilinear\" -f rawvideo -pix_fmt rgb48le '" +
                                out + "' 2>&1";
    const std::string log = qxtest::runCommand(command);
    std::ifstream result(out, std::ios::binary);
    std::vector<std::uint16_t> graded(300);
    result.read(reinterpret_cast<char*>(graded.data()), std::streamsize(graded.size() * 2));
    // 300 components of 2 bytes. If ffmpeg wrote nothing the count is 0, and the test stops with
    // its log before it compares zeros.
    ASSERT_EQ(result.gcount(), std::streamsize(600)) << log;
    double worstFFmpeg = 0, worstOCIO = 0;
    for (std::size_t i = 0; i < 300; ++i) {
        const double v = graded[i] / 65535.0;
        // A 16-bit image cannot go below 0 or above 1, so the expected value is clipped the same
        // way. The bound of 2e-3 is about 131 of the 65535 steps.
        worstFFmpeg = std::max(worstFFmpeg, std::fabs(v - std::clamp(expected[i], 0.0, 1.0)));
        EXPECT_NEAR(v, std::clamp(expected[i], 0.0, 1.0), 2e-3) << "ffmpeg, colour " << i / 3 << " channel " << i % 3;
    }
    // OpenColorIO, as its ociochecklut applies the file.
    std::vector<float> colours(300);
    for (std::size_t i = 0; i < 300; ++i) colours[i] = float(codes[i] / 65535.0);
    const std::vector<float> looked = qxtest::ocioApplyLUTFile(cube, colours);
    for (std::size_t i = 0; i < 300; ++i) {
        // OpenColorIO works in floats here, so the comparison is with the unclipped value. A cube
        // that had lost values above 1 would pass the ffmpeg check and fail this one.
        worstOCIO = std::max(worstOCIO, std::fabs(looked[i] - expected[i]));
        EXPECT_NEAR(looked[i], expected[i], 2e-3) << "OpenColorIO, colour " << i / 3 << " channel " << i % 3;
    }
    GTEST_LOG_(INFO) << "largest difference: ffmpeg " << worstFFmpeg << ", OpenColorIO " << worstOCIO;
}

// ffmpeg's lut3d (trilinear, 16-bit image, 10 colours a row) against the render,
// both clipped to 0 to 1 as a display shows them: the 99th percentile and the
// largest difference over every channel of every colour.
void expectFFmpegAgreesAfterClipping(const std::string& cube, const std::string& folder,
                                     const std::vector<std::uint16_t>& codes, const std::vector<double>& expected,
                                     double p99Bound, double largestBound) {
    // The size follows from the codes, unlike the fixed 100 colours of the check above, and the
    // bounds apply to the spread of the differences instead of to each channel.
    const std::size_t colours = codes.size() / 3;
    const std::string in = folder + "/colours.rgb48", out = folder + "/graded.rgb48";
    {
        std::ofstream file(in, std::ios::binary);
        file.write(reinterpret_cast<const char*>(codes.data()), std::streamsize(codes.size() * 2));
    }
    const std::string command = "ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt rgb48le -s 10x" +
                                std::to_string(colours / 10) + " -i '" + in + "' -vf \"lut3d=file='" + cube +
                                "':interp=trilinear\" -f rawvideo -pix_fmt rgb48le '" + out + "' 2>&1";
    const std::string log = qxtest::runCommand(command);
    std::ifstream result(out, std::ios::binary);
    std::vector<std::uint16_t> graded(codes.size());
    result.read(reinterpret_cast<char*>(graded.data()), std::streamsize(graded.size() * 2));
    // A short or missing result would leave zeros in the buffer, so the length is checked before
    // anything is compared.
    ASSERT_EQ(result.gcount(), std::streamsize(graded.size() * 2)) << log;
    std::vector<double> differences(codes.size());
    for (std::size_t i = 0; i < codes.size(); ++i)
        differences[i] = std::fabs(graded[i] / 65535.0 - std::clamp(expected[i], 0.0, 1.0));
    std::sort(differences.begin(), differences.end());
    // The multiplication comes first, since 99 / 100 is 0 in integers. With 9000 channels the
    // index is 8910, which leaves 89 differences above the percentile.
    const double p99 = differences[differences.size() * 99 / 100], largest = differences.back();
    EXPECT_LE(p99, p99Bound);
    EXPECT_LE(largest, largestBound);
    GTEST_LOG_(INFO) << "ffmpeg after clipping: p99 " << p99 << ", largest " << largest;
}

// The export and the comparison both go through the same known grade, so what is left between them
// comes from the lattice, the text and the interpolation of the other tool.
TEST_F(QXRendererExportTest, OtherToolsApplyTheCubeAsTheEntryRendersAKnownGrade) {
    StandInRenderer renderer;
    qx::Error error;
    ASSERT_TRUE(renderer.exportLUT(path(), defaults(), ns::Value(ns::Dictionary{}), noSpider(), ns::Value(), ns::Value(),
                                   &error))
        << error.localizedDescription;
    const std::vector<std::uint16_t> codes = oracleCodes();
    expectOraclesAgree(path(), m_folder.path(), codes, renderedColours(renderer, defaults(), codes));
}

// A grade the 33-point lattice holds closely (exposure: smooth in the lattice's
// sRGB-encoded input), rendered for real through the top entry.
TEST_F(QXRendererExportTest, OtherToolsApplyTheCubeAsTheRendererGrades) {
    QXUniforms u = defaults();
    u.cm.configured = -1.0f;
    u.baseSectionEnabled = 1;
    u.exposureEnabled = 1;
    u.exposure = 0.4f;
    u.clarityEnabled = 1;
    u.clarity = 40;  // switched off by the export, and by the comparison render
    u.skinProtection.x = 0;  // face-limited by default, which a LUT cannot hold
    QXRenderer renderer;
    qx::Error error;
    ASSERT_TRUE(renderer.exportLUT(path(), u, ns::Value(ns::Dictionary{}), noSpider(), ns::Value(), ns::Value(), &error))
        << error.localizedDescription;
    const std::vector<std::uint16_t> codes = oracleCodes();
    // Uses the same renderer for the comparison, so the cube is measured against the very grade it
    // was made from.
    expectOraclesAgree(path(), m_folder.path(), codes, renderedColours(renderer, u, codes));
}

// A realistic colour grade (exposure, contrast, warmth and saturation +25) on
// 3,000 colours across the cube. Saturation moves many in-gamut colours toward the
// gamut's edge; unheld, a channel went through zero, where the display power's
// slope is unbounded, and the cube missed the render by up to 0.43 after clipping.
// Held, the channel bends toward 0 and stays above it: within 0.015 for 99 % of
// the channels and 0.07 at the worst, where a lattice cell spans that bend (the
// same grade without saturation: 0.004 and 0.013, contrast near black).
TEST_F(QXRendererExportTest, OtherToolsApplyTheCubeOfAColourGradeAsTheRendererGrades) {
    QXUniforms u = defaults();
    u.cm.configured = -1.0f;
    u.baseSectionEnabled = 1;
    u.exposureEnabled = u.contrastEnabled = 1;
    u.exposure = 0.4f;
    u.contrast = 20;
    u.colorSectionEnabled = 1;
    u.temperatureEnabled = u.saturationEnabled = 1;
    u.temperature = 15;
    u.saturation = 25;
    // Skin protection is limited to faces by default, and with this grade active the export would
    // be refused.
    u.skinProtection.x = 0;
    QXRenderer renderer;
    qx::Error error;
    ASSERT_TRUE(renderer.exportLUT(path(), u, ns::Value(ns::Dictionary{}), noSpider(), ns::Value(), ns::Value(), &error))
        << error.localizedDescription;
    const std::vector<std::uint16_t> codes = oracleCodes(3000);
    // 3000 colours give 9000 channels, enough for a 99th percentile to mean something. The limits
    // are the measured ones given above.
    expectFFmpegAgreesAfterClipping(path(), m_folder.path(), codes, renderedColours(renderer, u, codes), 0.015, 0.07);
}

// Holds with the copy entry; with the real one the film stage must run on the lattice.
TEST_F(QXRendererExportTest, SubtractiveOnlyAndPrintOnlyFilmsExport) {
    // The two parts of the film that work on colour alone, each by itself, since a film with both
    // would not show which of them was refused.
    for (const bool print : {false, true}) {
        SCOPED_TRACE(print ? "print only" : "subtractive only");
        QXUniforms u = defaults();
        u.cm.configured = -1.0f;
        u.film.enabled = 1;
        u.film.mix = 1;
        if (print) {
            u.filmPrint.x = 1;
            u.filmPrint.y = 1;
        } else {
            u.film.subtractiveEnabled = 1;
            u.film.density = 0.3f;
            u.film.gammaCyan = 1.2f;
        }
        // The conditions that make this a test: the film has to be doing something, and it must
        // have no spatial part, or the export would pass for an idle film or be refused.
        ASSERT_TRUE(QXFilmActive(u));
        ASSERT_FALSE(QXFilmSpatialActive(u.film));
        QXRenderer renderer;
        qx::Error error;
        // Passes a real initial document and not a nil one, so the document checks run here as
        // well.
        ASSERT_TRUE(renderer.exportLUT(path(), u, ns::Value(ns::Dictionary{}), noSpider(), QXInitialToolDocument(),
                                       ns::Value(), &error))
            << error.localizedDescription;
        EXPECT_EQ(fileLines(path()).size(), 5u + 35937u);
    }
}

// Needs neither a renderer nor a folder, so it uses no fixture.
TEST(QXFilmSpatial, EachSpatialPartCountsAndTheColourPartsDoNot) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the edits below capture nothing.
        void (*edit)(QXFilmSettings&);
        bool spatial;
    };
    // Several cases come in pairs around one condition: halation with the same scatter counts with
    // a dye transmission of 0.2 and not with 0, and grain counts with a size of 0.5 and not with
    // 0. The vignette counts with a negative intensity too, as long as its switch is on.
    const Case cases[] = {
        {"nothing", [](QXFilmSettings&) {}, false},
        {"subtractive", [](QXFilmSettings& f) { f.subtractiveEnabled = 1; f.density = 1; }, false},
        {"halation", [](QXFilmSettings& f) { f.halationEnabled = 1; f.scatter = 0.5f; f.boost = 0; f.dyeTransmission = 0.2f; }, true},
        {"halation without light", [](QXFilmSettings& f) { f.halationEnabled = 1; f.scatter = 0.5f; f.boost = 0; f.dyeTransmission = 0; }, false},
        {"bloom", [](QXFilmSettings& f) { f.bloomEnabled = 1; f.intensity = 0.1f; }, true},
        {"grain", [](QXFilmSettings& f) { f.grainEnabled = 1; f.grainAmount = 0.2f; f.grainSize = 0.5f; }, true},
        {"grain of size 0", [](QXFilmSettings& f) { f.grainEnabled = 1; f.grainAmount = 0.2f; f.grainSize = 0; }, false},
        {"vignette darkening", [](QXFilmSettings& f) { f.vignetteEnabled = 1; f.vignetteIntensity = -0.3f; }, true},
        {"vignette switched off", [](QXFilmSettings& f) { f.vignetteEnabled = 0; f.vignetteIntensity = 0.3f; }, false},
    };
    for (const Case& c : cases) {
        QXFilmSettings f = defaults().film;
        // All four spatial parts are turned off first, so the edit of the case decides the result
        // whatever the defaults switch on.
        f.halationEnabled = f.bloomEnabled = f.grainEnabled = f.vignetteEnabled = 0;
        c.edit(f);
        EXPECT_EQ(QXFilmSpatialActive(f), c.spatial) << c.name;
    }
}

}  // namespace

}  // namespace qx_renderer_export_test
