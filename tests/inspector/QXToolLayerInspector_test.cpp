// SPDX-License-Identifier: Apache-2.0
// Tool layers and their masks in the whole inspector, driven through its buttons and
// the window as a user drives them: a layer added from a card's repeat button, a
// second one from the layer's own editor, a mask added from the layer card's mask
// button and edited in the layer's panel, each counted on the fake host as one
// writing host action and one named undo group; a moved playhead and a refused write
// leave the host's value on screen.
#include <gtest/gtest.h>

#include "appkit/NSApplication.h"
#include "appkit/NSWindow.h"
#include "appkit/testing/NSEventBuilders.h"
#include "appkit/testing/NSScriptedPresenters.h"
#include "effect/QXToolState.h"
#include "foundation/NSRunLoop.h"
#include "inspector/QXInspector.h"
#include "inspector/QXToolLayerController.h"
#include "inspector/QXToolMaskPanel.h"

#include "InspectorTestSupport.h"
#include "QXEditorTestHost.h"

namespace {

namespace t = ns::testing;
using qx::QXInspector;

struct LayerHost : qx::testing::CountingHost {
    ns::Time now = ns::Time::zero();
    ns::Time currentTime() override { return now; }
};

class QXToolLayerInspectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        qxtest::inspectorDefaultsRoot();
        inspector = QXInspector::make(&host, nullptr);
        window.setContentView(inspector);
        inspector->setFrameSize({360, 4000});
        inspector->layoutNow();
        zero();
    }
    void zero() {
        host.actionStarts = host.actionEnds = host.actionsWithWrites = 0;
        host.floatWrites = host.customWrites = host.writesOutsideActions = 0;
        host.undoStarts = host.undoEnds = 0;
        host.undoTitles.clear();
    }
    void settle() {
        ns::RunLoop::main().runUntil(ns::uptime());
        inspector->layoutNow();
        for (const auto& [id, editor] : inspector->stackViews()) editor->layoutNow();
    }
    void expectOneEdit(const char* title) {
        EXPECT_EQ(host.actionsWithWrites, 1);
        EXPECT_EQ(host.undoTitles, std::vector<std::string>{title});
        EXPECT_EQ(host.undoStarts, host.undoEnds);
        EXPECT_FALSE(host.undoActive);
        EXPECT_EQ(host.actionStarts, host.actionEnds);
        EXPECT_EQ(host.writesOutsideActions, 0);
    }
    static void clickCentre(ns::View& view) {
        t::click(view, {view.bounds().size.width / 2, view.bounds().size.height / 2});
    }
    void typeInto(ns::TextField& field, std::string_view text) {
        t::click(field, {4, 4});
        ASSERT_TRUE(field.currentEditor());
        const std::size_t length = field.currentEditor()->string().size();
        for (std::size_t i = 0; i < length; ++i) t::deliver(field, t::deleteKey(window.windowNumber()));
        t::typeText(field, text);
        t::deliver(field, t::returnKey(window.windowNumber()));
    }
    ns::Value document() { return QXReadTools(&host, host.now).document(); }
    // The editor of a layer, by its place in the stack.
    QXInspector& editorAt(std::size_t index) { return *inspector->stackViews().at(inspector->stackOrder().at(index)); }

    LayerHost host;
    ns::Window window{{0, 0, 360, 4000}, ns::WindowStyleMaskBorderless};
    std::shared_ptr<QXInspector> inspector;
    t::ScriptedMenuPresenter menus;
};

TEST_F(QXToolLayerInspectorTest, LayersAndTheirMasksThroughTheCardsButtons) {
    // The HSL card's repeat button: a layer right after the base card.
    clickCentre(*inspector->cardForKey("hsl")->repeatButton);
    expectOneEdit(qx::QXRepeatToolUndoTitle);
    settle();
    ASSERT_EQ(inspector->stackOrder().size(), 1u);
    const std::string first = inspector->stackOrder()[0];
    EXPECT_EQ(editorAt(0).cards().front().header->title(), "HSL 混色 2");

    // The layer's own repeat button: the next layer follows that layer.
    zero();
    clickCentre(*editorAt(0).cards().front().repeatButton);
    expectOneEdit(qx::QXRepeatToolUndoTitle);
    settle();
    ASSERT_EQ(inspector->stackOrder().size(), 2u);
    EXPECT_EQ(inspector->stackOrder()[0], first);
    EXPECT_EQ(editorAt(1).cards().front().header->title(), "HSL 混色 3");
    EXPECT_EQ(QXToolWithID(document(), inspector->stackOrder()[1])["after"], ns::Value(first));

    // The first layer's mask button: the add menu at the button, one group, the
    // workspace told which node.
    std::vector<ns::Value> selections;
    ns::ObserverToken token = ns::NotificationCenter::defaultCenter().addObserver(
        "QXWorkspaceToolSelection", static_cast<fx::APIManager*>(&host),
        [&](const ns::Notification& note) { selections.push_back(note.userInfo); });
    zero();
    menus.chooseTag(QXMaskKindEllipse);
    clickCentre(*editorAt(0).cards().front().maskButton);
    ns::NotificationCenter::defaultCenter().removeObserver(token);
    expectOneEdit(qx::QXAddToolMaskUndoTitle);
    ASSERT_EQ(selections.size(), 1u);
    EXPECT_EQ(selections[0]["node"], ns::Value(first));
    EXPECT_EQ(QXMasksForTool(document(), first).count(), 1u);
    EXPECT_EQ(QXMasksForTool(document(), inspector->stackOrder()[1]).count(), 0u);
    settle();

    // The layer's panel edits its own mask.
    qx::QXToolMaskPanel& panel = *editorAt(0).cards().front().maskPanel;
    ASSERT_TRUE(panel.controlsBuilt());
    ASSERT_GT(panel.frame().size.height, 0);
    zero();
    typeInto(*panel.rowField(0), "0.5");
    expectOneEdit(qx::QXAdjustMaskUndoTitle);
    EXPECT_EQ(QXMaskParametersFromData(QXMasksForTool(document(), first)[0]["parameters"])->strength, 0.5f);
    settle();
    EXPECT_EQ(panel.rowField(0)->stringValue(), "0.500");

    // A refused write: nothing stays on screen that the host does not hold.
    host.refused.insert(QXToolsParameterID);
    zero();
    clickCentre(*panel.eye());
    EXPECT_EQ(host.customWrites, 0);
    EXPECT_EQ(host.undoStarts, host.undoEnds);
    EXPECT_EQ(panel.eye()->state(), ns::ControlStateValueOn);
    host.refused.clear();

    // A moved playhead: the typed value is not written.
    host.now = ns::Time::make(12, 24);
    zero();
    typeInto(*panel.rowField(0), "0.25");
    EXPECT_EQ(host.customWrites, 0);
    EXPECT_TRUE(host.undoTitles.empty());
    EXPECT_EQ(panel.rowField(0)->stringValue(), "0.500");
}

}  // namespace
