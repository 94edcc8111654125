// SPDX-License-Identifier: Apache-2.0
// The colour-management panel driven as a user drives it: pop-up choices and the
// check box through the window, the LUT mode through the file panel and the LUT
// target; each write one host action and one undo group, and what the host holds
// coming back through the refresh.
#include "inspector/QXManagedColorPanel.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QXEditorTestHost.h"
#include "appkit/NSWindow.h"
#include "appkit/testing/NSEventBuilders.h"
#include "appkit/testing/NSScriptedPresenters.h"
#include "effect/QXCustomValues.h"
#include "effect/QXManagedColor.h"
#include "effect/QXParameters.h"
#include "effect/QXToolState.h"
#include "foundation/NSRunLoop.h"

namespace {

namespace nt = ns::testing;
using qx::QXManagedColorPanel;

// Holds each LUT choice until the test completes it.
struct HeldTarget : qx::QXAssetTarget {
    struct Call {
        std::string path, key;
        qx::QXAssetCompletion completion;
    };
    std::vector<Call> calls;
    std::shared_ptr<ns::Progress> setAssetPath(const std::string& path, const std::string& key,
                                               qx::QXAssetCompletion completion) override {
        calls.push_back({path, key, std::move(completion)});
        return std::make_shared<ns::Progress>(1);
    }
};

class ManagedColorPanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        panel = std::make_shared<QXManagedColorPanel>(&editor.host, nullptr, &target);
        panel->setFrame({0, 0, 300, 240});
        window.setContentView(panel);
        // The inspector's refresh: the host's state comes back into the panel.
        editor.refresh = [this] {
            const QXAssetState assets = QXReadAssets(&editor.host, ns::Time::zero());
            panel->refreshWithState(assets.colorManagement(), {});
            panel->setInputLUTPath(assets.path("input"));
        };
    }

    ns::Value stored() { return QXReadAssets(&editor.host, ns::Time::zero()).colorManagement(); }

    void chooseMode(std::int64_t index) {
        nt::ScriptedMenuPresenter menus;
        menus.chooseIndex(index);
        nt::click(panel->modePopUp(), {20, 13});
    }

    static ns::Value versionTwo(int mode, bool compression = true) {
        ns::Dictionary d = QXManagedColorDefaults().mutableDictionary();
        d["mode"] = ns::Value(mode);
        d["gamutCompression"] = ns::Value(compression);
        return ns::Value(std::move(d));
    }

    qx::testing::EditorHost editor;
    HeldTarget target;
    ns::Window window{{0, 0, 300, 240}, ns::WindowStyleMaskBorderless};
    std::shared_ptr<QXManagedColorPanel> panel;
    nt::ScriptedPanelPresenter panels;
};

TEST_F(ManagedColorPanelTest, WithoutAStateTheLegacyModeShowsTheDefaultsHidden) {
    EXPECT_EQ(panel->identifier(), "managedColor");
    EXPECT_EQ(panel->modePopUp().indexOfSelectedItem(), 0);
    EXPECT_EQ(panel->modePopUp().itemTitles(),
              (std::vector<std::string>{"原有流程（默认）", "1.8 兼容 · 跟随 FCP", "1.8 兼容 · 相机 → ACES",
                                        "1.8 兼容 · LUT → ACES", "1.9 兼容 · 一级与印片后输出",
                                        "全链路 · 输出转换层"}));
    EXPECT_EQ(panel->inputPopUp().selectedItem()->representedObject(), ns::Value(109));
    EXPECT_EQ(panel->outputPopUp().selectedItem()->representedObject(), ns::Value(1));
    EXPECT_TRUE(panel->inputPopUp().isHidden());
    EXPECT_TRUE(panel->gamutCheckBox().isHidden());
    EXPECT_TRUE(panel->lutButton().isHidden());
    EXPECT_TRUE(panel->contextLabel().isHidden());
    EXPECT_EQ(panel->contentHeight(), 82);
    EXPECT_EQ(panel->helpLabel().stringValue(), "保留原有调色顺序。高级流程按需选择。");
    EXPECT_EQ(panel->helpLabel().frame(), (ns::Rect{2, 36, 296, 42}));
    EXPECT_EQ(panel->subviews().size(), 9u);
}

TEST_F(ManagedColorPanelTest, EachChoiceIsOneActionAndOneUndoGroup) {
    chooseMode(2);
    EXPECT_EQ(stored(), versionTwo(2));
    editor.expectGroups(1);
    EXPECT_EQ(editor.host.undoTitles, std::vector<std::string>{"更改色彩管理方式"});
    EXPECT_EQ(editor.host.actionStarts, 1);
    // The refresh showed the host's state.
    EXPECT_EQ(panel->modePopUp().indexOfSelectedItem(), 2);
    EXPECT_FALSE(panel->inputPopUp().isHidden());
    EXPECT_TRUE(panel->gamutCheckBox().isEnabled());
    EXPECT_EQ(panel->contentHeight(), 238);
    EXPECT_EQ(panel->contextLabel().frame(), (ns::Rect{2, 198, 296, 36}));

    // The check box keeps the spaces and the mode.
    nt::click(panel->gamutCheckBox(), {5, 11});
    EXPECT_EQ(stored(), versionTwo(2, false));
    editor.expectGroups(2);

    // An output chosen from its pop-up.
    const ns::Value& outputs = QXManagedOutputSpaces();
    nt::ScriptedMenuPresenter menus;
    menus.chooseIndex(2);
    nt::click(panel->outputPopUp(), {20, 13});
    EXPECT_EQ(stored()["output"], outputs[2]["id"]);
    EXPECT_EQ(stored()["mode"], ns::Value(2));
    editor.expectGroups(3);

    chooseMode(0);
    EXPECT_FALSE(stored());
    editor.expectGroups(4);
    EXPECT_EQ(panel->contentHeight(), 82);
}

// One change notice per choice, once the group and the action have closed; a write
// the host refused gives one too, so that the panel goes back to what it holds.
TEST_F(ManagedColorPanelTest, EachChoiceNotifiesOnceAfterItsActionHasClosed) {
    std::vector<std::string> notices;
    const std::function<void()> refresh = editor.refresh;
    editor.refresh = [&] {
        notices.push_back(editor.host.actionDepth == 0 && !editor.host.undoActive ? "closed" : "open");
        refresh();
    };
    chooseMode(2);
    EXPECT_EQ(notices, std::vector<std::string>{"closed"});
    editor.host.refused.insert(QXAssetsParameterID);
    chooseMode(0);
    EXPECT_EQ(notices, (std::vector<std::string>{"closed", "closed"}));
    EXPECT_EQ(stored(), versionTwo(2));
    EXPECT_EQ(panel->modePopUp().indexOfSelectedItem(), 2);
    editor.expectGroups(2);
}

TEST_F(ManagedColorPanelTest, LUTModeWaitsForItsLUT) {
    chooseMode(1);
    editor.expectGroups(1);
    const std::string lut = "/luts/LogC to 709.cube";
    panels.choose({lut});
    chooseMode(3);
    // Nothing written yet; the previous mode is shown again.
    editor.expectGroups(1);
    EXPECT_EQ(panel->modePopUp().indexOfSelectedItem(), 1);
    ASSERT_EQ(target.calls.size(), 1u);
    EXPECT_EQ(target.calls[0].key, "input");
    EXPECT_EQ(target.calls[0].path, lut);
    EXPECT_EQ(panels.panels()[0].message, "选择输入 LUT，再指定 LUT 的输出编码");
    target.calls[0].completion(nullptr);
    EXPECT_EQ(stored()["mode"], ns::Value(3));
    editor.expectGroups(2);

    // A failed load leaves the mode alone.
    chooseMode(1);
    panels.choose({lut});
    chooseMode(3);
    const qx::Error failed("com.quilo.color", 1, "LUT 无效");
    target.calls.back().completion(&failed);
    EXPECT_EQ(stored()["mode"], ns::Value(1));

    // Another mode chosen while the LUT loads wins.
    panels.choose({lut});
    chooseMode(3);
    chooseMode(2);
    target.calls.back().completion(nullptr);
    EXPECT_EQ(stored()["mode"], ns::Value(2));

    // A cancelled panel writes nothing and asks for no LUT.
    const std::size_t calls = target.calls.size();
    const int groups = editor.host.undoStarts;
    panels.cancel();
    chooseMode(3);
    EXPECT_EQ(target.calls.size(), calls);
    EXPECT_EQ(editor.host.undoStarts, groups);
}

TEST_F(ManagedColorPanelTest, TheLUTButtonChoosesWithoutSwitching) {
    panel->setInputLUTPath("/luts/Camera.cube");
    EXPECT_EQ(panel->lutButton().title(), "Camera.cube");
    EXPECT_EQ(panel->lutButton().toolTip(), "/luts/Camera.cube");
    EXPECT_EQ(panel->lutButton().accessibilityLabel(), "输入 LUT：Camera.cube");
    panels.choose({"/luts/Other.cube"});
    panel->chooseLUT();
    ASSERT_EQ(target.calls.size(), 1u);
    target.calls[0].completion(nullptr);
    EXPECT_FALSE(stored());
    panel->setInputLUTPath("");
    EXPECT_EQ(panel->lutButton().title(), "选择输入 LUT…");
    EXPECT_EQ(panel->lutButton().accessibilityLabel(), "选择输入 LUT");
}

TEST_F(ManagedColorPanelTest, EnteringAPrimaryChainSeedsPrimaryLayersOnce) {
    ns::Value document = QXInitialToolDocument();
    ASSERT_TRUE(QXInsertTool(document, "primary", "base:primary"));
    ASSERT_TRUE(QXWriteTools(&editor.host, document, ns::Time::zero()));
    editor.host.writesOutsideActions = 0;  // the set-up's own write
    editor.host.set("cmworkingTransfer", 2);
    editor.host.set("cmworkingGamut", 3);
    chooseMode(1);
    const int toolWrites = editor.host.customWrites;
    chooseMode(4);
    EXPECT_EQ(stored(), QXPrimaryColorDefaults());
    editor.expectGroups(2);
    ns::Value expected = QXMutablePlist(document);
    {
        ns::Dictionary d = expected.mutableDictionary();
        ns::Array layers = expected["layers"].mutableArray();
        for (ns::Value& layer : layers) QXSeedPrimaryWorkingSpace(layer, 2, 3);
        d["layers"] = ns::Value(std::move(layers));
        expected = ns::Value(std::move(d));
    }
    QXFollowPrimaryWorkingSpace(expected, 2, 3);
    const ns::Value seeded = QXReadTools(&editor.host, ns::Time::zero()).document();
    EXPECT_EQ(seeded, expected);
    EXPECT_NE(seeded["layers"][0]["primaryFollow"].integerValue(), 0);
    EXPECT_EQ(editor.host.customWrites, toolWrites + 2);  // asset state and document

    const int before = editor.host.customWrites;
    chooseMode(5);
    EXPECT_EQ(stored(), QXUnifiedColorDefaults());
    EXPECT_EQ(editor.host.customWrites, before + 1) << "no second seeding";
    EXPECT_EQ(panel->contextLabel().stringValue(), "输入 → 工作域节点 → 输出转换层 → 宿主");
}

TEST_F(ManagedColorPanelTest, ContextChainAndInvalidStates) {
    panel->refreshWithState(versionTwo(1), ns::Value(ns::Dictionary{{"source", ns::Value("Rec. 709")}}));
    EXPECT_EQ(panel->contextLabel().stringValue(), "Rec. 709 → ACEScct → 未知");
    EXPECT_EQ(panel->contextLabel().toolTip(), "Rec. 709 → ACEScct → 未知");
    EXPECT_EQ(panel->contentHeight(), 110);
    panel->refreshWithState(QXPrimaryColorDefaults(), {});
    EXPECT_EQ(panel->contextLabel().stringValue(), "输入 CST → 工作域调色与印片 → 输出 CST");
    EXPECT_NE(panel->contextLabel().toolTip(), panel->contextLabel().stringValue());

    // An invalid state is not written, and nothing is opened for it.
    ns::Dictionary bad = versionTwo(2).mutableDictionary();
    bad["input"] = ns::Value(99999);
    panel->writeState(ns::Value(std::move(bad)));
    EXPECT_EQ(editor.host.actionStarts, 0);
    EXPECT_EQ(editor.host.undoStarts, 0);
    // While refreshing, the controls' actions are ignored: a refresh writes nothing.
    panel->refreshWithState(versionTwo(2), {});
    EXPECT_EQ(editor.host.actionStarts, 0);
}

}  // namespace
