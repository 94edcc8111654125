// SPDX-License-Identifier: Apache-2.0
// Presets, LUT rows and the colour-management panel in the standalone inspector,
// driven through its own buttons in a window as a user drives them.
#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "InspectorTestSupport.h"
#include "QXEditorTestHost.h"
#include "QXTestSupport.h"
#include "appkit/NSWindow.h"
#include "appkit/testing/NSEventBuilders.h"
#include "appkit/testing/NSScriptedPresenters.h"
#include "effect/QXCustomValues.h"
#include "effect/QXManagedColorState.h"
#include "effect/QXParameters.h"
#include "foundation/NSRunLoop.h"
#include "inspector/QXInspector.h"
#include "inspector/QXPreset.h"

namespace {

namespace nt = ns::testing;
using qx::QXInspector;

// Member order matters: the host is declared before the window and the inspector, so both are
// destroyed while the host they use still exists. The window is as large as the inspector, 400 by
// 900, so clicks given in view coordinates reach laid-out controls.
class PresetInspectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        qxtest::inspectorDefaultsRoot();
        inspector = QXInspector::make(&editor.host, nullptr);
        inspector->setFrameSize({400, 900});
        window.setContentView(inspector);
        inspector->layoutNow();
    }
    // Gives work already due on the main run loop its turn while the inspector and host are alive,
    // since members are destroyed after TearDown.
    void TearDown() override { ns::RunLoop::main().runUntil(ns::uptime()); }

    // Reads the host afresh on each call, so an expectation tests what was stored and not what the
    // panel shows.
    ns::Value assetsCM() { return QXReadAssets(&editor.host, ns::Time::zero()).colorManagement(); }

    qxtest::TemporaryFolder folder{"qx-preset-inspector"};
    qx::testing::EditorHost editor;
    ns::Window window{{0, 0, 400, 900}, ns::WindowStyleMaskBorderless};
    std::shared_ptr<QXInspector> inspector;
    nt::ScriptedPanelPresenter panels;
    nt::ScriptedAlertPresenter alerts;
};

TEST_F(PresetInspectorTest, HeaderButtonsSaveAndLoadTheGrade) {
    editor.host.set("exposure", 1.5);
    const std::string file = folder / "grade.json";
    // The panel's answer has to be queued before the click that asks for it.
    panels.choose({file});
    inspector->saveButton()->performClick();
    ASSERT_TRUE(qx::QXReadPresetFile(file, nullptr));
    EXPECT_EQ(inspector->presetSnapshot()["values"]["exposure"], ns::Value(1.5));

    // With exposure at 0, the 1.5 expected below can come only from the file.
    editor.host.set("exposure", 0);
    editor.host.actionStarts = editor.host.undoStarts = 0;
    panels.choose({file});
    inspector->loadButton()->performClick();
    EXPECT_EQ(editor.host.value("exposure"), 1.5);
    EXPECT_EQ(editor.host.undoStarts, 0);

    // Valid JSON without a format or version, so the reader refuses it. The single alert also
    // shows that the good save and load raised none.
    std::ofstream(folder / "bad.json") << "{}";
    panels.choose({folder / "bad.json"});
    inspector->loadButton()->performClick();
    ASSERT_EQ(alerts.alerts().size(), 1u);
    EXPECT_EQ(alerts.alerts()[0].messageText, "Quilo调色");
    EXPECT_EQ(alerts.alerts()[0].informativeText, qx::QXPresetInvalidMessage);
}

// Opening the colour settings shows the panel above the cards and changes nothing of
// the grade; a mode chosen there comes back through the inspector's refresh.
TEST_F(PresetInspectorTest, ColourSettingsShowThePanelWithoutChangingThePreset) {
    for (const ns::Value& state :
         {ns::Value(), QXManagedColorDefaults(), QXPrimaryColorDefaults(), QXUnifiedColorDefaults()}) {
        QXAssetState assets;
        assets.setColorManagement(state);
        ASSERT_TRUE(QXWriteAssets(&editor.host, assets, ns::Time::zero()));
        inspector->refresh();
        const ns::Value before = inspector->presetSnapshot();
        // One click opens the panel and the second closes it, so each state starts with it hidden,
        // as does the part after the loop.
        nt::click(*inspector->colorSettingsButton(), {5, 5});
        inspector->layoutNow();
        EXPECT_EQ(inspector->presetSnapshot(), before);
        nt::click(*inspector->colorSettingsButton(), {5, 5});
    }
    ASSERT_TRUE(QXWriteAssets(&editor.host, QXAssetState(), ns::Time::zero()));
    inspector->refresh();

    qx::QXManagedColorPanel* panel = inspector->managedPanel();
    ASSERT_TRUE(panel);
    EXPECT_TRUE(panel->isHidden());
    inspector->colorSettingsButton()->performClick();
    inspector->layoutNow();
    EXPECT_FALSE(panel->isHidden());
    EXPECT_EQ(panel->frame().origin.y, 8);
    // The panel spans y 8 to 90.
    EXPECT_EQ(panel->frame().size.height, 82);

    editor.host.undoStarts = editor.host.undoEnds = 0;
    {
        // The scripted menu must exist, with its choice queued, before the click opens the pop-up.
        nt::ScriptedMenuPresenter menus;
        menus.chooseIndex(4);
        nt::click(panel->modePopUp(), {20, 13});
    }
    EXPECT_EQ(assetsCM(), QXPrimaryColorDefaults());
    EXPECT_EQ(editor.host.undoStarts, 1);
    EXPECT_EQ(editor.host.undoEnds, 1);
    EXPECT_EQ(panel->modePopUp().indexOfSelectedItem(), 4);
    EXPECT_EQ(inspector->tab("primaryCMS"), 1);
}

// A look row of the card: a file chosen through its menu is prepared, committed and
// shown by the inspector's refresh.
TEST_F(PresetInspectorTest, LookRowLoadsAFileThroughItsMenu) {
    // This iterator is used again after the load and the removal, so the button map must keep the
    // entry across refreshes.
    const auto it = inspector->assetButtons().find("look0");
    ASSERT_NE(it, inspector->assetButtons().end());
    const std::string lut = folder / "Warm Look.cube";
    {
        std::ofstream out(lut);
        out << "LUT_3D_SIZE 2\n";
        // The bits of i give an identity cube with red changing fastest: i = 3 writes "1 1 0".
        for (int i = 0; i < 8; ++i) out << (i & 1) << " " << ((i >> 1) & 1) << " " << ((i >> 2) & 1) << "\n";
    }
    nt::ScriptedMenuPresenter menus;
    menus.chooseTitle("载入 LUT 文件…");
    panels.choose({lut});
    it->second.choose->performClick();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The load finishes through the run loop, so it is turned in 5 ms steps until the path
    // arrives. After five seconds the loop gives up and the expectation below fails instead of the
    // test hanging.
    while (QXReadAssets(&editor.host, ns::Time::zero()).path("look0") != lut &&
           std::chrono::steady_clock::now() < deadline)
        ns::RunLoop::main().runUntil(ns::uptime() + 0.005);
    EXPECT_EQ(QXReadAssets(&editor.host, ns::Time::zero()).path("look0"), lut);
    // The title is the file's name without folder or extension.
    EXPECT_EQ(it->second.choose->title(), "Warm Look");
    EXPECT_TRUE(it->second.remove->isEnabled());
    // Removal is checked without turning the run loop, so it must be complete when the click
    // returns.
    it->second.remove->performClick();
    EXPECT_EQ(QXReadAssets(&editor.host, ns::Time::zero()).path("look0"), "");
    EXPECT_EQ(it->second.choose->title(), "无");
}

}  // namespace
