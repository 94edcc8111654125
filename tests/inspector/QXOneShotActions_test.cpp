// SPDX-License-Identifier: Apache-2.0
// The inspector's whole-effect actions as a user drives them: presets through the
// scripted file panels with every failure in the product's alert, automatic grade
// and white balance, the colour sampler, and LUT export through the effect object
// and its renderer.
#include "inspector/QXOneShotActions.h"

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "QXEditorTestHost.h"
#include "QXTestSupport.h"
#include "appkit/testing/NSScriptedPresenters.h"
#include "effect/QXAutoGrade.h"
#include "effect/QXColorTables.h"
#include "effect/QXCustomValues.h"
#include "effect/QXParameters.h"
#include "effect/QXToolState.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSRunLoop.h"
#include "inspector/QXLUTAssetRow.h"
#include "inspector/QXPreset.h"
#include "plugin/QXPlatformAlerts.h"
#include "plugin/QXPlugIn.h"
#include "renderer/QXRenderer.h"
#include "InspectorTestSupport.h"

namespace {

using qxtest::writeText;
using qx::testing::EditorHost;

// Binary mode keeps the bytes as they are for exact comparison. A file that cannot be opened gives
// an empty string and no error, so two missing files would compare equal.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The deadline is the present moment, so this handles work that is already due and does not wait
// for anything later.
void drain() { ns::RunLoop::main().runUntil(ns::uptime()); }

// Counts the notifications of one name sent for the host.
struct Observed {
    // The parameter type turns the host into an fx::APIManager pointer before it becomes a bare
    // address. That matters for a class with several bases, where the address depends on the base
    // and a different one would match no notification.
    Observed(const char* name, const fx::APIManager* sender) {
        token = ns::NotificationCenter::defaultCenter().addObserver(
            name, static_cast<const void*>(sender), [this](const ns::Notification& note) { notes.push_back(note); });
    }
    // The observer block holds this, so it has to be removed before the object goes. For the same
    // reason an Observed must not be copied or moved.
    ~Observed() { ns::NotificationCenter::defaultCenter().removeObserver(token); }
    std::vector<ns::Notification> notes;
    ns::ObserverToken token;
};

// A grey preview with a warm cast, enough pixels for both automatic functions.
std::shared_ptr<const ns::Bytes> warmPreview() {
    auto bytes = std::make_shared<ns::Bytes>(QXPreviewBytes);
    float* p = reinterpret_cast<float*>(bytes->data());
    for (std::size_t i = 0; i < QXPreviewWidth * QXPreviewHeight; ++i) {
        // Each row is the same ramp from 0.2 to just under 0.7. In the middle column the level is
        // 0.45, which gives red 0.486, green 0.45 and blue 0.405; the highest red stays below
        // 0.756, so nothing clips.
        const float level = 0.2f + 0.5f * static_cast<float>(i % QXPreviewWidth) / QXPreviewWidth;
        p[4 * i + 0] = level * 1.08f;
        p[4 * i + 1] = level;
        p[4 * i + 2] = level * 0.9f;
        p[4 * i + 3] = 1;
    }
    return bytes;
}

class OneShotTest : public ::testing::Test {
protected:
    void SetUp() override { QXColorTables::setBundleDirectory(QX_BUNDLE_DIR); }
    // Queued work is handled here, before the members it may refer to are destroyed.
    void TearDown() override { drain(); }

    qxtest::TemporaryFolder folder{"qx-oneshot"};
    EditorHost editor;
    ns::testing::ScriptedPanelPresenter panels;
    ns::testing::ScriptedAlertPresenter alerts;
    int cancels = 0;
    // The false makes these the standalone actions, which send requests to the effect. Tests of
    // the embedded form build their own object with true. The last callback stands for cancelling
    // LUT loads and is only counted.
    qx::QXOneShotActions actions{{&editor.host, false, &editor.writer, nullptr, [this] { ++cancels; }}};

    void expectAlert(std::size_t index, const std::string& message) {
        // An ASSERT in a helper leaves only the helper, so the calling test goes on. It still
        // keeps the index below from reading past the recorded alerts. The index counts from the
        // start of the test.
        ASSERT_GT(alerts.alerts().size(), index);
        const ns::AlertRecord& alert = alerts.alerts()[index];
        EXPECT_EQ(alert.messageText, "Quilo调色");
        EXPECT_EQ(alert.informativeText, message);
        EXPECT_EQ(alert.buttonTitles, std::vector<std::string>{"好"});
    }
};

TEST_F(OneShotTest, SaveAndLoadThroughThePanels) {
    editor.host.set("exposure", 0.75);
    const std::string file = folder / "grade.json";
    // The answer has to be scripted before the action, which runs its panel and acts on the result
    // within the call.
    panels.choose({file});
    actions.savePreset();
    ASSERT_EQ(panels.panels().size(), 1u);
    EXPECT_FALSE(panels.panels()[0].openPanel);
    EXPECT_EQ(panels.panels()[0].nameFieldStringValue, "Quilo调色预设.json");
    EXPECT_EQ(panels.panels()[0].allowedContentTypes, std::vector<std::string>{"json"});
    ASSERT_TRUE(qx::QXReadPresetFile(file, nullptr));

    // The value is cleared after saving, so 0.75 can come back only from the file. The action
    // counts are cleared too, so that the check below counts the load alone.
    editor.host.set("exposure", 0);
    editor.host.actionStarts = editor.host.actionEnds = 0;
    panels.choose({file});
    actions.loadPreset();
    const ns::testing::ScriptedPanelPresenter& p = panels;
    ASSERT_EQ(p.panels().size(), 2u);
    EXPECT_TRUE(p.panels()[1].openPanel);
    EXPECT_FALSE(p.panels()[1].allowsMultipleSelection);
    EXPECT_FALSE(p.panels()[1].canChooseDirectories);
    EXPECT_EQ(editor.host.value("exposure"), 0.75);
    // The single cancel belongs to the load, which must stop LUT loads that could overwrite the
    // preset's paths. Saving leaves them running.
    EXPECT_EQ(cancels, 1);
    // One host action and no undo group of its own.
    EXPECT_EQ(editor.host.actionStarts, 1);
    editor.expectGroups(0);
    EXPECT_TRUE(alerts.alerts().empty());
}

TEST_F(OneShotTest, CancelledPanelsDoNothing) {
    panels.cancel();
    actions.savePreset();
    panels.cancel();
    actions.loadPreset();
    const auto entries = ns::contentsOfDirectory(folder.path(), nullptr, true);
    EXPECT_TRUE(entries && entries->empty());
    EXPECT_TRUE(alerts.alerts().empty());
    // Both kinds of write are added, so neither cancelled panel may have touched the host.
    EXPECT_EQ(editor.host.floatWrites + editor.host.customWrites, 0);
    EXPECT_EQ(cancels, 0);
}

TEST_F(OneShotTest, RefusedLoadsAndFailedSavesReachTheAlert) {
    const std::string bad = folder / "bad.json";
    // Format and version are right and only the value has the wrong type, so it is the check of
    // the values that refuses the file.
    writeText(bad, R"({"format":"com.quilo.color.preset","version":2,"values":{"exposure":"x"},"paths":{}})");
    editor.host.set("exposure", 0.5);
    panels.choose({bad});
    actions.loadPreset();
    expectAlert(0, qx::QXPresetValuesMessage);
    EXPECT_EQ(editor.host.value("exposure"), 0.5);
    // The file is checked in full before anything is opened or cancelled, so a bad preset leaves
    // the host and any running LUT loads as they were.
    EXPECT_EQ(editor.host.actionStarts, 0);
    EXPECT_EQ(cancels, 0);

    const std::string missing = folder / "absent.json";
    panels.choose({missing});
    actions.loadPreset();
    ASSERT_EQ(alerts.alerts().size(), 2u);
    EXPECT_NE(alerts.alerts()[1].informativeText.find("absent.json"), std::string::npos)
        << alerts.alerts()[1].informativeText;

    const std::string kept = folder / "kept.json";
    writeText(kept, "old");
    // Set just before the save so that the failure falls on the preset's write. The old text must
    // survive, which shows that a failed save does not truncate or replace the existing file.
    ns::testing::failNextAtomicWrite(10);
    panels.choose({kept});
    actions.savePreset();
    ASSERT_EQ(alerts.alerts().size(), 3u);
    EXPECT_FALSE(alerts.alerts()[2].informativeText.empty());
    EXPECT_EQ(readAll(kept), "old");
}

TEST_F(OneShotTest, MissingLUTsAreNamedAfterTheLoad) {
    const std::string file = folder / "missing.json";
    writeText(file, R"({"format":"com.quilo.color.preset","version":2,"values":{"exposure":0.25},)"
                    R"("paths":{"look0":"/nonexistent/quilo/Film Look.cube","input":"/nonexistent/quilo/LogC.cube"}})");
    panels.choose({file});
    actions.loadPreset();
    EXPECT_EQ(editor.host.value("exposure"), 0.25);
    // The input LUT is named before look0 although the JSON lists look0 first, so the order does
    // not follow the file. Only file names appear, without their folders.
    expectAlert(0, "调色参数已恢复，以下 LUT 文件需要重新选择：\nLogC.cube\nFilm Look.cube");
    EXPECT_EQ(QXReadAssets(&editor.host, ns::Time::zero()).paths().count(), 0u);
}

TEST_F(OneShotTest, StandaloneAutomaticActionsAreRequestsToTheEffect) {
    // No effect object exists in this test, so the requests are only counted. The inspector itself
    // must write no parameter in this form.
    Observed grade(QXAutoGradeRequested, &editor.host);
    Observed balance(QXAutoWhiteBalanceRequested, &editor.host);
    actions.autoGrade();
    actions.autoWhiteBalance();
    EXPECT_EQ(grade.notes.size(), 1u);
    EXPECT_EQ(balance.notes.size(), 1u);
    EXPECT_EQ(editor.host.floatWrites, 0);
}

TEST_F(OneShotTest, EmbeddedAutomaticGradeWritesFromThePreview) {
    std::shared_ptr<const ns::Bytes> preview;
    // The preview is captured by reference and asked for at each call, so the same object first
    // finds none and later the one assigned below.
    qx::QXOneShotActions embedded({&editor.host, true, &editor.writer, [&] { return preview; }, nullptr});
    Observed grade(QXAutoGradeRequested, &editor.host);
    embedded.autoGrade();
    embedded.autoWhiteBalance();
    EXPECT_EQ(editor.host.floatWrites, 0) << "no preview yet";

    preview = warmPreview();
    const ns::Value expected = QXAutoGrade(*preview);
    ASSERT_TRUE(expected.isDictionary());
    embedded.autoGrade();
    for (const auto& [key, value] : expected.dictionary())
        EXPECT_DOUBLE_EQ(editor.host.value(key), qx::QXGraphicShownValue(key, value.doubleValue())) << key;
    EXPECT_TRUE(grade.notes.empty());
}

TEST_F(OneShotTest, ColourSamplerWritesOnceAndACancelWritesNothing) {
    ns::testing::ScriptedColorSamplerPresenter sampler;
    qx::QXOneShotActions embedded({&editor.host, true, &editor.writer, nullptr, nullptr});
    embedded.sampleWhiteBalance();
    embedded.sampleWhiteBalance();
    EXPECT_EQ(sampler.pendingSamplers(), 1u) << "a second click while open is ignored";
    // A default-made colour is how the sampler reports a cancel. It must also end the sampling
    // state, or the next click would be ignored like the second one above.
    ASSERT_TRUE(sampler.deliver(ns::Color()));
    EXPECT_EQ(editor.host.floatWrites, 0);
    EXPECT_FALSE(embedded.sampling());

    embedded.sampleWhiteBalance();
    ASSERT_EQ(sampler.pendingSamplers(), 1u);
    const ns::Color warm = ns::Color::colorWithSRGBRed(0.6, 0.5, 0.4, 1);
    ASSERT_TRUE(sampler.deliver(warm));
    float temperature = 0, tint = 0;
    ASSERT_TRUE(QXColorTables::neutralizeColor({0.6f, 0.5f, 0.4f}, &temperature, &tint));
    EXPECT_DOUBLE_EQ(editor.host.value("temperature"), qx::QXGraphicShownValue("temperature", temperature));
    EXPECT_DOUBLE_EQ(editor.host.value("tint"), qx::QXGraphicShownValue("tint", tint));

    embedded.sampleCustomColor();
    // These components are exact in binary, so they can be compared with the stored values without
    // rounding getting in the way.
    ASSERT_TRUE(sampler.deliver(ns::Color::colorWithSRGBRed(0.25, 0.5, 0.75, 1)));
    EXPECT_DOUBLE_EQ(editor.host.value("sample0"), 0.25);
    EXPECT_DOUBLE_EQ(editor.host.value("sample1"), 0.5);
    EXPECT_DOUBLE_EQ(editor.host.value("sample2"), 0.75);

    // Standalone: the picked colour goes to the effect in the form it reads.
    Observed picked(QXWhiteBalanceColor, &editor.host);
    // The fixture's standalone object posts the colour instead of writing it. Reading it back with
    // QXColorFromValue checks that sender and effect agree on the form.
    actions.sampleWhiteBalance();
    ASSERT_TRUE(sampler.deliver(warm));
    ASSERT_EQ(picked.notes.size(), 1u);
    const std::optional<QXSampledColor> color = QXColorFromValue(picked.notes[0].userInfo["color"]);
    ASSERT_TRUE(color);
    EXPECT_DOUBLE_EQ(color->red, 0.6);
    EXPECT_DOUBLE_EQ(color->blue, 0.4);

    // A sampler answered after its inspector went writes nowhere.
    const int writes = editor.host.floatWrites;
    {
        // The inner scope destroys the object while its sampler is still open. The sampler can
        // still be answered afterwards, so its callback must not rely on the object being there.
        qx::QXOneShotActions gone({&editor.host, true, &editor.writer, nullptr, nullptr});
        gone.sampleCustomColor();
    }
    ASSERT_TRUE(sampler.deliver(warm));
    EXPECT_EQ(editor.host.floatWrites, writes);
}

TEST(OneShotFileURL, TheEffectReadsBackThePath) {
    // The paths hold characters with a meaning of their own in a URL: a bare # would start the
    // fragment, ? the query and % an escape. Without escaping, the effect would read back a
    // shortened or different path.
    for (const std::string path : {"/tmp/a b/调色 #1%.cube", "/plain/path.cube", "/tmp/x?y.cube"}) {
        const std::string url = qx::QXFileURLForPath(path);
        EXPECT_EQ(QXLocalPathOfFileURL(ns::Value(url)), path) << url;
    }
}

// Export from the inspector is the effect's export: the same .cube as the renderer
// writes when called directly, and each refusal in the product's alert.
class ExportTest : public OneShotTest {
protected:
    // The effect's alerts shown as the window layer's alert, as the service binds them.
    std::unique_ptr<QXPlugIn> makeEffect() {
        QXPlugInServices services;
        // This presenter leads the effect's alerts to the scripted alerts of the fixture, where
        // expectAlert can find them.
        services.alerts = std::make_shared<QXPlatformAlertPresenter>();
        return std::make_unique<QXPlugIn>(&editor.host, services);
    }

    // Reads the same host state at the same time as the reference export and hands it to a fresh
    // renderer, so that its file and its error text can serve as the expected result.
    bool directExport(const std::string& path, qx::Error* error) {
        QXUniforms record;
        QXReadUniforms(&editor.host, ns::Time::zero(), &record);
        const QXAssetState assets = QXReadAssets(&editor.host, ns::Time::zero());
        QXRenderer renderer;
        return renderer.exportLUT(path, record, assets.paths(), assets.spiderMesh(),
                                  QXReadTools(&editor.host, ns::Time::zero()).document(), assets.colorManagement(),
                                  error);
    }
};

TEST_F(ExportTest, WritesTheRenderersCubeAndShowsItsRefusals) {
    // Nothing calls the effect by name, but it has to live through the whole test: the standalone
    // action only sends a request, and this object answers it.
    auto effect = makeEffect();
    // Face-only skin protection is spatial and refused by a cube; off for the grade.
    editor.host.set("skinFaceOnly", 0);
    editor.host.set("exposure", 0.5);
    editor.host.set("saturation", 20);
    const std::string target = folder / "导出 look.cube";
    panels.choose({target});
    actions.exportLUT();
    // The export is finished on the run loop, so neither the file nor an alert may be looked at
    // before this.
    drain();
    ASSERT_EQ(panels.panels().size(), 1u);
    EXPECT_EQ(panels.panels()[0].nameFieldStringValue, "Quilo调色.cube");
    EXPECT_EQ(panels.panels()[0].allowedContentTypes, std::vector<std::string>{"cube"});
    EXPECT_EQ(panels.panels()[0].message, qx::QXExportLUTMessage);
    EXPECT_TRUE(alerts.alerts().empty());
    const std::string direct = folder / "direct.cube";
    qx::Error error;
    ASSERT_TRUE(directExport(direct, &error)) << error.localizedDescription;
    const std::string written = readAll(target);
    // 35937 is 33 × 33 × 33, and the shortest possible row, three digits with two spaces and a
    // line end, has 6 bytes. The check asks for more than 215622 bytes, which also rules out two
    // empty strings comparing equal below.
    EXPECT_GT(written.size(), 35937u * 6);
    EXPECT_EQ(written, readAll(direct));

    // Refusals: a colour-management state the export cannot use, and a folder that
    // does not exist; each reaches the alert with the renderer's own text.
    QXAssetState damaged;
    damaged.setColorManagement(ns::Value("not a state"));
    ASSERT_TRUE(QXWriteAssets(&editor.host, damaged, ns::Time::zero()));
    // The direct call comes first because it supplies the error text that the alert has to repeat.
    ASSERT_FALSE(directExport(folder / "refused.cube", &error));
    panels.choose({folder / "refused.cube"});
    actions.exportLUT();
    drain();
    expectAlert(0, error.localizedDescription);
    EXPECT_FALSE(ns::fileExists(folder / "refused.cube"));

    // The damaged state is replaced first, so that the missing folder is the only reason left for
    // a refusal.
    ASSERT_TRUE(QXWriteAssets(&editor.host, QXAssetState(), ns::Time::zero()));
    ASSERT_FALSE(directExport(folder / "no/such/folder.cube", &error));
    panels.choose({folder / "no/such/folder.cube"});
    actions.exportLUT();
    drain();
    expectAlert(1, error.localizedDescription);
}

}  // namespace
