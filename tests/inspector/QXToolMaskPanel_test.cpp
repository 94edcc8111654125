// SPDX-License-Identifier: Apache-2.0
// The tool-mask panel driven as a user drives it: clicks, menu choices and typed
// values through the window, each edit counted on the fake host (one host action,
// one named undo group), refusals (a moved playhead, a refused write, a full mask
// list, bad text) writing nothing, and the canvas and tracking notices both ways.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "appkit/NSApplication.h"
#include "appkit/NSWindow.h"
#include "appkit/testing/NSEventBuilders.h"
#include "appkit/testing/NSScriptedPresenters.h"
#include "effect/QXModel.h"
#include "effect/QXToolState.h"
#include "inspector/QXToolMaskPanel.h"
#include "effect/QXNotifications.h"

#include "QXEditorTestHost.h"
#include "InspectorTestSupport.h"

namespace {

using qxtest::withKey;
namespace t = ns::testing;
using qx::QXToolMaskPanel;

// The counting host with a playhead the test moves.
struct MaskHost : qx::testing::CountingHost {
    ns::Time now = ns::Time::make(10, 24);
    ns::Time currentTime() override { return now; }
};

ns::Value maskList(std::initializer_list<ns::Value> masks) { return ns::Value(ns::Array(masks)); }

QXMaskParameters parametersOf(const ns::Value& mask) { return *QXMaskParametersFromData(mask["parameters"]); }

struct MaskPanelFixture {
    MaskHost host;
    ns::Window window{{0, 0, 400, 1200}, ns::WindowStyleMaskBorderless};
    std::shared_ptr<QXFlippedView> root = std::make_shared<QXFlippedView>(ns::Rect{0, 0, 400, 1200});
    std::shared_ptr<QXToolMaskPanel> panel;
    t::ScriptedMenuPresenter menus;
    std::vector<ns::Notification> posted;  // canvas selections, commands and track requests
    std::vector<ns::ObserverToken> tokens;
    int modelChanges = 0;

    explicit MaskPanelFixture(std::string node = "base:curve", ns::Value document = {}) {
        if (!document.isNil()) {
            EXPECT_TRUE(QXWriteTools(&host, document, host.now));
        }
        window.setContentView(root);
        panel = std::make_shared<QXToolMaskPanel>(&host, node);
        panel->setFrame({0, 0, 320, 1150});
        root->addSubview(panel);
        auto& center = ns::NotificationCenter::defaultCenter();
        const void* sender = static_cast<fx::APIManager*>(&host);
        tokens.push_back(center.addObserver(QXModelChanged, sender, [this](const ns::Notification&) {
            ++modelChanges;
            refresh();
        }));
        for (const char* name : {QXToolCanvasSelection, QXToolCanvasCommand,
                                 QXToolTrack})
            tokens.push_back(center.addObserver(name, sender, [this](const ns::Notification& n) { posted.push_back(n); }));
        refresh();
        resetCounts();
    }
    ~MaskPanelFixture() {
        for (auto token : tokens) ns::NotificationCenter::defaultCenter().removeObserver(token);
    }

    // What the owner does on every model change.
    void refresh() {
        panel->refreshWithDocument(QXReadTools(&host, host.now).document(), host.now);
        root->layoutSubtreeIfNeeded();
    }
    ns::Value document() { return QXReadTools(&host, host.now).document(); }
    ns::Value masks(std::string_view node = "base:curve") { return QXMasksForTool(document(), node); }
    void resetCounts() {
        host.actionStarts = host.actionEnds = host.customWrites = host.floatWrites = host.writesOutsideActions = 0;
        host.undoStarts = host.undoEnds = 0;
        host.undoTitles.clear();
        posted.clear();
        modelChanges = 0;
    }
    // Exactly one host action and one undo group with the title, nothing outside.
    void expectOneEdit(const char* title) {
        EXPECT_EQ(host.actionStarts, 1);
        EXPECT_EQ(host.actionEnds, 1);
        EXPECT_EQ(host.undoTitles, std::vector<std::string>{title});
        EXPECT_EQ(host.undoEnds, 1);
        EXPECT_EQ(host.customWrites, 1);
        EXPECT_EQ(host.writesOutsideActions, 0);
    }
    void expectNoWrite() {
        EXPECT_EQ(host.customWrites, 0);
        EXPECT_TRUE(host.undoTitles.empty());
        EXPECT_EQ(host.actionStarts, host.actionEnds);
    }
    void clickCentre(ns::View& view) { t::click(view, {view.bounds().size.width / 2, view.bounds().size.height / 2}); }
    // Selects the field's text by deleting it, types the text and presses Return.
    void typeInto(ns::TextField& field, std::string_view text) {
        t::click(field, {4, 4});
        ASSERT_TRUE(field.currentEditor());
        const std::size_t length = field.currentEditor()->string().size();
        for (std::size_t i = 0; i < length; ++i) t::deliver(field, t::deleteKey(window.windowNumber()));
        t::typeText(field, text);
        t::deliver(field, t::returnKey(window.windowNumber()));
    }
};

ns::Value documentWith(std::string_view node, const ns::Value& masks) {
    ns::Value d = QXInitialToolDocument();
    EXPECT_TRUE(QXSetToolMasks(d, node, masks));
    return d;
}

TEST(QXToolMaskPanel, NodeWithoutMasksShowsNothingAndAddingAPenEntersDrawing) {
    MaskPanelFixture f;
    EXPECT_FALSE(f.panel->controlsBuilt());
    EXPECT_EQ(f.panel->contentHeight(), 0);
    EXPECT_FALSE(f.panel->selectedMaskID());

    // The card's mask button pops the add menu from itself.
    auto button = std::make_shared<ns::View>(ns::Rect{0, 0, 24, 24});
    f.menus.chooseTag(QXMaskKindPen);
    f.panel->addMenu(*button);
    ASSERT_EQ(f.menus.presentations().size(), 1u);
    EXPECT_EQ(f.menus.presentations()[0].titles,
              (std::vector<std::string>{"椭圆", "矩形", "钢笔", "线性渐变", "HSL 选区", "亮度选区"}));
    EXPECT_EQ(f.menus.presentations()[0].location.y, 24);
    f.expectOneEdit(qx::QXAddToolMaskUndoTitle);

    const ns::Value masks = f.masks();
    ASSERT_EQ(masks.count(), 1u);
    EXPECT_EQ(parametersOf(masks[0]).kind, QXMaskKindPen);
    EXPECT_EQ(f.panel->selectedMaskID(), masks[0]["id"].string());
    EXPECT_EQ(f.panel->list()->itemAtIndex(0)->title(), "钢笔 1");
    // The canvas is asked to draw the new pen (before and after the write) and the
    // panel follows its own request: drawing, so only finish and cancel work.
    ASSERT_EQ(f.posted.size(), 2u);
    for (const auto& note : f.posted) {
        EXPECT_EQ(note.name, QXToolCanvasSelection);
        EXPECT_EQ(note.userInfo["node"], ns::Value("base:curve"));
        EXPECT_EQ(note.userInfo["mask"], masks[0]["id"]);
        EXPECT_TRUE(note.userInfo["draw"].boolValue());
    }
    EXPECT_TRUE(f.panel->drawing());
    EXPECT_TRUE(f.panel->canvasActive());
    EXPECT_FALSE(f.panel->trackingButton(1)->isEnabled());
    EXPECT_FALSE(f.panel->clearButton()->isEnabled());
    EXPECT_TRUE(f.panel->finishButton()->isEnabled());
    EXPECT_TRUE(f.panel->cancelButton()->isEnabled());
    EXPECT_FALSE(f.panel->redrawButton()->isHidden());
    EXPECT_EQ(f.panel->status()->stringValue(), "重画钢笔后，点击起点或“完成绘制”闭合；取消或 Esc 保留原路径。");
    EXPECT_EQ(f.panel->contentHeight(), 136 + 58 * 8 + 184 + 84);

    // Finishing goes to the tool host with the panel's time; tracking is refused while drawing.
    f.posted.clear();
    f.clickCentre(*f.panel->finishButton());
    f.clickCentre(*f.panel->trackingButton(1));
    ASSERT_EQ(f.posted.size(), 1u);
    EXPECT_EQ(f.posted[0].name, QXToolCanvasCommand);
    EXPECT_EQ(f.posted[0].userInfo["command"], ns::Value("finish"));
    EXPECT_EQ(f.posted[0].userInfo["timeValue"], ns::Value(10));
    EXPECT_EQ(f.posted[0].userInfo["timeScale"], ns::Value(24));

    // The tool host reports the drawing over: tracking works again.
    ns::NotificationCenter::defaultCenter().post(
        QXToolCanvasState, static_cast<fx::APIManager*>(&f.host),
        ns::Value(ns::Dictionary{{"node", ns::Value("base:curve")}, {"mask", masks[0]["id"]}, {"drawing", ns::Value(false)}}));
    EXPECT_FALSE(f.panel->drawing());
    EXPECT_TRUE(f.panel->trackingButton(1)->isEnabled());
    f.posted.clear();
    f.clickCentre(*f.panel->trackingButton(-2));
    ASSERT_EQ(f.posted.size(), 2u);
    EXPECT_EQ(f.posted[1].name, QXToolTrack);
    EXPECT_EQ(f.posted[1].userInfo["direction"], ns::Value(-2));
    EXPECT_EQ(f.posted[1].userInfo["mask"], masks[0]["id"]);
}

TEST(QXToolMaskPanel, EachControlIsOneActionAndOneNamedUndoGroup) {
    MaskPanelFixture f("base:curve", documentWith("base:curve", maskList({QXNewMask(0), QXNewMask(0)})));
    ASSERT_TRUE(f.panel->controlsBuilt());
    EXPECT_EQ(f.panel->list()->itemAtIndex(0)->title(), "椭圆 1");
    EXPECT_EQ(f.panel->list()->itemAtIndex(1)->title(), "椭圆 2");
    EXPECT_EQ(f.panel->status()->stringValue(), "各蒙版只影响当前工具层");
    const std::string first = f.masks()[0]["id"].string();
    const std::string second = f.masks()[1]["id"].string();
    EXPECT_EQ(f.panel->selectedMaskID(), first);

    // Selecting in the list writes nothing; the canvas and the other views follow.
    f.menus.chooseIndex(1);
    f.clickCentre(*f.panel->list());
    f.expectNoWrite();
    EXPECT_EQ(f.panel->selectedMaskID(), second);
    EXPECT_EQ(f.modelChanges, 1);
    ASSERT_FALSE(f.posted.empty());
    EXPECT_EQ(f.posted.back().userInfo["mask"], ns::Value(second));
    EXPECT_FALSE(f.posted.back().userInfo["draw"].boolValue());

    struct Step {
        const char* title;
        std::function<void()> act;
        std::function<void(const ns::Value&)> check;
    };
    const Step steps[] = {
        {qx::QXEnableMaskUndoTitle, [&] { f.clickCentre(*f.panel->eye()); },
         [](const ns::Value& m) { EXPECT_FALSE(m["enabled"].boolValue()); }},
        {qx::QXCombineMaskUndoTitle,
         [&] {
             f.menus.chooseIndex(2);
             f.clickCentre(*f.panel->combinePopUp());
         },
         [](const ns::Value& m) { EXPECT_EQ(m["combine"], ns::Value(2)); }},
        {qx::QXInvertMaskUndoTitle, [&] { f.clickCentre(*f.panel->invertBox()); },
         [](const ns::Value& m) { EXPECT_EQ(parametersOf(m).flags & 1u, 1u); }},
        {qx::QXAdjustMaskUndoTitle, [&] { f.typeInto(*f.panel->rowField(1), " 0.25 \n"); },
         [](const ns::Value& m) { EXPECT_EQ(parametersOf(m).feather, 0.25f); }},
        {qx::QXAdjustMaskUndoTitle, [&] { f.typeInto(*f.panel->rowField(6), "90"); },
         [](const ns::Value& m) { EXPECT_FLOAT_EQ(parametersOf(m).angle, float(std::numbers::pi / 2)); }},
    };
    for (const Step& step : steps) {
        f.resetCounts();
        step.act();
        f.expectOneEdit(step.title);
        EXPECT_EQ(f.modelChanges, 1) << step.title;
        const ns::Value masks = f.masks();
        ASSERT_EQ(masks.count(), 2u);
        EXPECT_EQ(masks[1]["id"], ns::Value(second));
        step.check(masks[1]);
        // The other mask is untouched.
        EXPECT_TRUE(masks[0]["enabled"].boolValue());
        EXPECT_EQ(masks[0]["combine"], ns::Value(0));
    }
    // The refresh shows what was written.
    EXPECT_EQ(f.panel->rowField(6)->stringValue(), "90.000");
    EXPECT_EQ(f.panel->rowField(1)->stringValue(), "0.250");
    EXPECT_EQ(f.panel->eye()->state(), ns::ControlStateValueOff);
    EXPECT_EQ(f.panel->combinePopUp()->indexOfSelectedItem(), 2);

    // Removing the selected mask: one group, and the first mask is selected again.
    f.resetCounts();
    f.clickCentre(*f.panel->removeButton());
    f.expectOneEdit(qx::QXRemoveToolMaskUndoTitle);
    ASSERT_EQ(f.masks().count(), 1u);
    EXPECT_EQ(f.masks()[0]["id"], ns::Value(first));
    EXPECT_EQ(f.panel->selectedMaskID(), first);
}

TEST(QXToolMaskPanel, RefusedInputWritesNothingAndShowsTheHostsValue) {
    MaskPanelFixture f("base:curve", documentWith("base:curve", maskList({QXNewMask(0)})));
    ns::TextField& feather = *f.panel->rowField(1);
    const std::string shown = feather.stringValue();
    const ns::Value before = f.document();

    // Text that is not a number, a number with a unit, a non-finite number, hexadecimal.
    for (const char* text : {"abc", "50%", "1e999", "nan", "", "0x10", "５０％"}) {
        f.resetCounts();
        const auto beeps = ns::BeepCount();
        f.typeInto(feather, text);
        EXPECT_EQ(ns::BeepCount(), beeps + 1) << text;
        f.expectNoWrite();
        EXPECT_EQ(feather.stringValue(), shown) << text;
    }

    // A write the host refuses: no group left open, the host's value back on screen.
    f.host.refused.insert(QXToolsParameterID);
    f.resetCounts();
    f.typeInto(feather, "0.75");
    EXPECT_EQ(f.host.customWrites, 0);
    EXPECT_EQ(f.host.undoStarts, f.host.undoEnds);
    EXPECT_EQ(f.host.actionStarts, f.host.actionEnds);
    EXPECT_EQ(f.modelChanges, 0);
    EXPECT_EQ(feather.stringValue(), shown);
    f.host.refused.clear();

    // The playhead moved since the panel was drawn: nothing written, the panel shows
    // the new frame.
    f.host.now = ns::Time::make(20, 24);
    f.resetCounts();
    f.typeInto(feather, "0.75");
    EXPECT_EQ(f.host.customWrites, 0);
    EXPECT_TRUE(f.host.undoTitles.empty());
    EXPECT_EQ(f.panel->time(), f.host.now);
    EXPECT_EQ(f.document(), before);

    // A value the record refuses (strength above 1): the mask stays as it was and the
    // refresh shows the stored value.
    f.resetCounts();
    f.typeInto(*f.panel->rowField(0), "5");
    EXPECT_EQ(parametersOf(f.masks()[0]).strength, parametersOf(before["baseMasks"]["curve"][0]).strength);
    EXPECT_EQ(f.panel->rowField(0)->stringValue(), "1.000");
}

TEST(QXToolMaskPanel, TrackedGeometryGetsAManualKeyAndSelectionsWriteParameters) {
    const ns::Time t10 = ns::Time::make(10, 24), t20 = ns::Time::make(20, 24);
    ns::Value ellipse = QXNewMask(0);
    QXMaskParameters p = parametersOf(ellipse);
    QXMaskParameters q = p;
    q.centerX += 0.1f;
    ellipse = withKey(ellipse, "keys", maskList({QXMaskKey(t10, p, false, 0.8f), QXMaskKey(t20, q, false, 0.8f)}));
    ns::Value hsl = QXNewMask(QXMaskKindHSL);
    hsl = withKey(hsl, "keys", maskList({QXMaskKey(t10, parametersOf(hsl), false, 0.8f)}));
    MaskPanelFixture f("base:curve", documentWith("base:curve", maskList({ellipse, hsl})));
    EXPECT_EQ(f.panel->status()->stringValue(), "2 个轨迹键 · 修改几何会在当前帧建立手工键");
    EXPECT_TRUE(f.panel->clearButton()->isEnabled());

    f.typeInto(*f.panel->rowField(4), "0.8");
    f.expectOneEdit(qx::QXAdjustMaskUndoTitle);
    ns::Value edited = f.masks()[0];
    ASSERT_EQ(edited["keys"].count(), 2u);  // the key at 10 replaced, not added
    EXPECT_EQ(edited["keys"][0]["value"], ns::Value(10));
    EXPECT_TRUE(edited["keys"][0]["manual"].boolValue());
    EXPECT_EQ(parametersOf(edited["keys"][0]).width, 0.8f);
    EXPECT_FALSE(edited["keys"][1]["manual"].boolValue());
    EXPECT_EQ(edited["parameters"], ellipse["parameters"]);

    // Clearing the track: the current geometry becomes the untracked one.
    f.resetCounts();
    f.clickCentre(*f.panel->clearButton());
    f.expectOneEdit(qx::QXClearMaskTrackUndoTitle);
    edited = f.masks()[0];
    EXPECT_EQ(edited["keys"].count(), 0u);
    EXPECT_EQ(parametersOf(edited).width, 0.8f);

    // 色相中心 of a tracked HSL selection writes the record, with the selection flags.
    f.menus.chooseIndex(1);
    f.clickCentre(*f.panel->list());
    ASSERT_FALSE(f.panel->rowField(8)->isHidden());
    EXPECT_TRUE(f.panel->trackingTitle()->isHidden());
    f.resetCounts();
    f.typeInto(*f.panel->rowField(8), "180");
    f.expectOneEdit(qx::QXAdjustMaskUndoTitle);
    edited = f.masks()[1];
    EXPECT_EQ(edited["keys"].count(), 1u);
    EXPECT_EQ(edited["keys"][0], hsl["keys"][0]);
    EXPECT_FLOAT_EQ(parametersOf(edited).hueCenterTurns, 0.5f);
    EXPECT_EQ(parametersOf(edited).flags & 0b1110u, 0b1110u);
}

TEST(QXToolMaskPanel, LeavingAnUnchangedFieldKeepsTheTrackedKey) {
    const ns::Time t10 = ns::Time::make(10, 24);
    ns::Value ellipse = QXNewMask(0);
    QXMaskParameters p = parametersOf(ellipse);
    p.width = 0.1234567f;
    ellipse = withKey(ellipse, "keys", maskList({QXMaskKey(t10, p, false, 0.8f)}));
    MaskPanelFixture f("base:curve", documentWith("base:curve", maskList({ellipse})));
    ns::TextField& width = *f.panel->rowField(4);
    ns::TextField& height = *f.panel->rowField(5);
    ASSERT_EQ(width.stringValue(), "0.123");
    const ns::Value before = f.document();
    const auto key = [&](const ns::Event& event) { f.window.sendEvent(event); };
    f.resetCounts();
    // Return, Tab and a click into another field end the edit without a change.
    t::click(width, {4, 4});
    ASSERT_TRUE(width.isEditing());
    key(t::returnKey(f.window.windowNumber()));
    t::click(width, {4, 4});
    key(t::tabKey(f.window.windowNumber()));
    t::click(width, {4, 4});
    t::click(height, {4, 4});
    EXPECT_FALSE(width.isEditing());
    key(t::escapeKey(f.window.windowNumber()));
    f.expectNoWrite();
    EXPECT_EQ(f.host.actionStarts, 0);
    EXPECT_EQ(f.document(), before);
    EXPECT_FALSE(f.masks()[0]["keys"][0]["manual"].boolValue());

    // A changed text writes the value typed as the key at the playhead; full-width
    // digits and point read as their ASCII forms.
    f.typeInto(width, "０.１２３４");
    f.expectOneEdit(qx::QXAdjustMaskUndoTitle);
    EXPECT_EQ(parametersOf(f.masks()[0]["keys"][0]).width, 0.1234f);
    // A centre a hair left of zero shows as zero, without a sign.
    f.typeInto(*f.panel->rowField(2), "-0.0001");
    EXPECT_FLOAT_EQ(parametersOf(f.masks()[0]["keys"][0]).centerX, -0.0001f);
    EXPECT_EQ(f.panel->rowField(2)->stringValue(), "0.000");
}

TEST(QXToolMaskPanel, ASliderPressedAndReleasedWithoutMovingWritesNothing) {
    // A tracked key at the playhead, a width between the slider's stops, a centre and
    // an angle beyond them (the slider shows its stop, the record keeps its value).
    const ns::Time t10 = ns::Time::make(10, 24);
    ns::Value ellipse = QXNewMask(0);
    QXMaskParameters p = parametersOf(ellipse);
    p.width = 0.1234567f;
    p.centerX = 2.5f;
    p.angle = 4.0f;
    ellipse = withKey(ellipse, "keys", maskList({QXMaskKey(t10, p, false, 0.8f)}));
    MaskPanelFixture f("base:curve", documentWith("base:curve", maskList({ellipse})));
    const ns::Value before = f.document();
    for (std::size_t row : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{4}, std::size_t{6}}) {
        SCOPED_TRACE(row);
        ns::Slider& slider = *f.panel->rowSlider(row);
        ASSERT_FALSE(slider.isHidden());
        // Anywhere on the knob: its centre, half a point off it, at either edge.
        const double edge = slider.sliderCell()->knobThickness() / 2 - 0.05;
        for (const double off : {0.0, 0.5, -edge, edge}) {
            SCOPED_TRACE(off);
            const ns::Point centre = qxtest::knobCentre(slider);
            const ns::Point at{centre.x + off, centre.y};
            f.resetCounts();
            t::click(slider, at);
            // A drag away and back to where the press began is no change either.
            t::deliver(slider, t::mouseDown(slider, at));
            t::deliver(slider, t::mouseDragged(slider, {at.x + 30, at.y}));
            t::deliver(slider, t::mouseDragged(slider, at));
            t::deliver(slider, t::mouseUp(slider, at));
            f.expectNoWrite();
            EXPECT_EQ(f.host.actionStarts, 0);
            EXPECT_EQ(f.document(), before);
        }
    }
    EXPECT_FALSE(f.masks()[0]["keys"][0]["manual"].boolValue());

    // A release elsewhere on the track writes that value as the key at the playhead.
    ns::Slider& width = *f.panel->rowSlider(4);
    f.resetCounts();
    t::click(width, {width.bounds().size.width - 1, width.bounds().size.height / 2});
    f.expectOneEdit(qx::QXAdjustMaskUndoTitle);
    EXPECT_EQ(parametersOf(f.masks()[0]["keys"][0]).width, 2.0f);
    EXPECT_TRUE(f.masks()[0]["keys"][0]["manual"].boolValue());
}

TEST(QXToolMaskPanel, CloneStampRowsUseTheTargetScaleAndOnlyThePositionIsKeyed) {
    const ns::Time t10 = ns::Time::make(10, 24);
    ns::Value stamp = withKey(QXNewMask(QXMaskKindEllipse), "stampSource",
                              ns::Value(ns::Array{ns::Value(0.1), ns::Value(0.1), ns::Value(0.2), ns::Value(0.4)}));
    const QXMaskParameters p = parametersOf(stamp);
    const QXStampMotion motion{0, 0, 0.5f, 2, 2, 0.5f, true};
    stamp = withKey(stamp, "keys", maskList({QXStampKey(t10, p, true, 1.0f, motion)}));
    ASSERT_TRUE(QXValidToolMask(stamp));
    // Clone stamps live in the shared list.
    ns::Value d = QXInitialToolDocument();
    ASSERT_TRUE(QXSetToolMasks(d, "shared", maskList({stamp})));
    MaskPanelFixture f("shared", d);
    EXPECT_EQ(f.panel->list()->itemAtIndex(0)->title(), "仿制图章 1");
    EXPECT_EQ(f.panel->removeButton()->toolTip(), "删除仿制图章，可撤销");
    EXPECT_TRUE(f.panel->rowField(6)->isHidden());
    EXPECT_TRUE(f.panel->invertBox()->isHidden());
    EXPECT_TRUE(f.panel->combinePopUp()->isHidden());

    // 宽度 is shown scaled by the key's target scale and stored unscaled, untimed.
    f.typeInto(*f.panel->rowField(4), "0.8");
    f.expectOneEdit(qx::QXAdjustMaskUndoTitle);
    ns::Value edited = f.masks("shared")[0];
    EXPECT_FLOAT_EQ(parametersOf(edited).width, 0.4f);
    EXPECT_EQ(edited["keys"], stamp["keys"]);
    // 中心 X is keyed: the key at the panel's time is replaced, its motion kept.
    f.resetCounts();
    f.typeInto(*f.panel->rowField(2), "0.3");
    f.expectOneEdit(qx::QXAdjustMaskUndoTitle);
    edited = f.masks("shared")[0];
    ASSERT_EQ(edited["keys"].count(), 1u);
    EXPECT_FLOAT_EQ(parametersOf(edited["keys"][0]).centerX, 0.3f);
    EXPECT_EQ(edited["keys"][0]["stampMotion"], stamp["keys"][0]["stampMotion"]);
    // Clearing bakes the source scale into the source rectangle.
    f.resetCounts();
    f.clickCentre(*f.panel->clearButton());
    f.expectOneEdit(qx::QXClearMaskTrackUndoTitle);
    edited = f.masks("shared")[0];
    EXPECT_EQ(edited["keys"].count(), 0u);
    EXPECT_NEAR(edited["stampSource"][2].doubleValue(), 0.1, 1e-6);
    EXPECT_NEAR(edited["stampSource"][3].doubleValue(), 0.8, 1e-6);
    EXPECT_EQ(f.panel->status()->stringValue(), "分别跟踪取样与覆盖区域的位置和缩放。");
}

TEST(QXToolMaskPanel, SharedListRemovalTakesEveryReferenceInOneGroup) {
    ns::Value d = QXInitialToolDocument();
    const ns::Value shared = QXAddSharedMask(d, 1);
    ASSERT_FALSE(shared.isNil());
    ASSERT_TRUE(QXSetSharedMaskAssigned(d, shared["id"].string(), "base:curve", true));
    ASSERT_TRUE(QXSetSharedMaskAssigned(d, shared["id"].string(), "base:hsl", true));
    MaskPanelFixture f("shared", d);
    EXPECT_EQ(f.panel->list()->accessibilityLabel(), "共享蒙版");
    EXPECT_EQ(f.panel->addButton()->toolTip(), "添加共享蒙版");
    EXPECT_EQ(f.panel->removeButton()->toolTip(), "删除此共享蒙版及其模块关联，可撤销");
    EXPECT_EQ(f.panel->status()->stringValue(), "共享给 2 个模块 · 编辑与跟踪同步更新所有关联模块");

    // An edit from a tool's own panel changes the shared mask for every tool.
    {
        auto tool = std::make_shared<QXToolMaskPanel>(&f.host, "base:hsl");
        tool->setFrame({0, 0, 320, 900});
        f.root->addSubview(tool);
        tool->refreshWithDocument(f.document(), f.host.now);
        f.root->layoutSubtreeIfNeeded();
        EXPECT_EQ(tool->selectedMaskID(), shared["id"].string());
        f.resetCounts();
        f.typeInto(*tool->rowField(0), "0.5");
        f.expectOneEdit(qx::QXAdjustMaskUndoTitle);
        EXPECT_EQ(parametersOf(f.masks("base:curve")[0]).strength, 0.5f);
        EXPECT_EQ(parametersOf(QXSharedMaskWithID(f.document(), shared["id"].string())).strength, 0.5f);
        tool->removeFromSuperview();
    }

    f.resetCounts();
    f.clickCentre(*f.panel->removeButton());
    f.expectOneEdit(qx::QXRemoveToolMaskUndoTitle);
    EXPECT_EQ(f.masks("shared").count(), 0u);
    EXPECT_EQ(f.masks("base:curve").count(), 0u);
    EXPECT_EQ(f.masks("base:hsl").count(), 0u);
    EXPECT_EQ(f.panel->contentHeight(), 0);
}

TEST(QXToolMaskPanel, FullListsShowAndEditButAddNoMore) {
    ns::Value d = QXInitialToolDocument();
    ns::Array own;
    for (int i = 0; i < 16; ++i) own.push_back(QXNewMask(static_cast<std::uint32_t>(i % 6)));
    ASSERT_TRUE(QXSetToolMasks(d, "base:curve", ns::Value(own)));
    for (int i = 0; i < 64; ++i) ASSERT_FALSE(QXAddSharedMask(d, 0).isNil());
    ASSERT_TRUE(QXValidToolDocument(d));

    for (const char* node : {"base:curve", "shared"}) {
        MaskPanelFixture f(node, d);
        const std::size_t count = std::string_view(node) == "shared" ? 64 : 16;
        ASSERT_EQ(f.panel->list()->numberOfItems(), static_cast<std::int64_t>(count)) << node;

        const auto beeps = ns::BeepCount();
        f.menus.chooseTag(0);
        f.clickCentre(*f.panel->addButton());
        EXPECT_EQ(ns::BeepCount(), beeps + 1) << node;
        f.expectNoWrite();

        // The last mask of the full list edits as any other.
        f.menus.chooseIndex(static_cast<std::int64_t>(count - 1));
        f.clickCentre(*f.panel->list());
        f.resetCounts();
        f.typeInto(*f.panel->rowField(0), "0.4");
        f.expectOneEdit(qx::QXAdjustMaskUndoTitle);
        EXPECT_EQ(parametersOf(f.masks(node)[count - 1]).strength, 0.4f) << node;
    }
}

TEST(QXToolMaskPanel, TrackingStatusAndCanvasNoticesForOtherNodesAreIgnored) {
    MaskPanelFixture f("base:curve", documentWith("base:curve", maskList({QXNewMask(0)})));
    const ns::Value id = f.masks()[0]["id"];
    auto* sender = static_cast<fx::APIManager*>(&f.host);
    auto& center = ns::NotificationCenter::defaultCenter();
    const auto status = [&](ns::Dictionary info) {
        center.post(QXToolTrackingStatus, sender, ns::Value(std::move(info)));
        return f.panel->status()->stringValue();
    };
    EXPECT_EQ(status({{"node", ns::Value("base:curve")}, {"mask", id}, {"message", ns::Value("跟踪到第 3 帧")}}),
              "跟踪到第 3 帧");
    EXPECT_EQ(status({{"node", ns::Value("base:hsl")}, {"message", ns::Value("别的")}}), "跟踪到第 3 帧");
    EXPECT_EQ(status({{"node", ns::Value("base:curve")}, {"mask", ns::Value("other")}, {"message", ns::Value("别的")}}),
              "跟踪到第 3 帧");
    EXPECT_EQ(status({{"node", ns::Value("base:curve")}, {"extra", ns::Value(1)}}), "");

    // Another node's canvas selection makes this panel inactive.
    f.panel->canvas(nullptr);
    EXPECT_TRUE(f.panel->canvasActive());
    center.post(QXToolCanvasSelection, sender,
                ns::Value(ns::Dictionary{{"node", ns::Value("base:hsl")}, {"mask", ns::Value("x")}, {"draw", ns::Value(true)}}));
    EXPECT_FALSE(f.panel->canvasActive());
    EXPECT_FALSE(f.panel->drawing());
    // A drawing state while inactive changes nothing.
    center.post(QXToolCanvasState, sender,
                ns::Value(ns::Dictionary{{"node", ns::Value("base:curve")}, {"mask", id}, {"drawing", ns::Value(true)}}));
    EXPECT_FALSE(f.panel->drawing());
}

TEST(QXToolMaskPanel, WorkspaceEditorLaysOutByItsOwnTable) {
    MaskHost host;
    ns::Value d = documentWith("base:curve", maskList({QXNewMask(QXMaskKindPen)}));
    const std::shared_ptr<QXToolMaskPanel> panel = qx::QXCreateWorkspaceMaskEditor(&host, "base:curve");
    EXPECT_TRUE(panel->workspaceMode());
    panel->setFrame({0, 0, 900, 200});
    panel->refreshWithDocument(d, host.now);
    panel->layoutSubtreeIfNeeded();
    const qx::QXMaskPanelFrames expected = qx::QXMaskPanelWorkspaceLayout({900, 200}, panel->shape());
    EXPECT_EQ(panel->rowField(6)->frame(), expected.rows[6]->field);
    EXPECT_EQ(panel->redrawButton()->frame(), *expected.redraw);
    // Each tracking button in its own slot: 反向单帧 正向单帧 / 反向跟踪 正向跟踪 / 双向跟踪 取消跟踪.
    const std::pair<std::int64_t, std::size_t> slots[] = {{-2, 0}, {2, 1}, {-1, 2}, {1, 3}, {0, 4}, {9, 5}};
    for (const auto& [direction, slot] : slots)
        EXPECT_EQ(panel->trackingButton(direction)->frame(), *expected.trackingSlots[slot]) << direction;
    EXPECT_EQ(panel->status()->frame(), expected.status);
    EXPECT_EQ(panel->contentHeight(), 200);
    EXPECT_EQ(panel->contentWidth(), 1000);

    // selectMaskID: an unknown id changes nothing.
    const auto selected = panel->selectedMaskID();
    panel->selectMaskID("nope");
    EXPECT_EQ(panel->selectedMaskID(), selected);
}

}  // namespace

namespace {

// The panel shows what its owner hands it; a malformed document (which no validated
// read produces) must neither crash it nor make it write.
TEST(QXToolMaskPanel, MalformedDocumentsAreShownWithoutWriting) {
    MaskPanelFixture f("base:curve", documentWith("base:curve", maskList({QXNewMask(0)})));
    const ns::Value junk[] = {
        ns::Value("junk"),
        ns::Value(ns::Dictionary{{"baseMasks", ns::Value(ns::Dictionary{{"curve", ns::Value(7)}})}}),
        ns::Value(ns::Dictionary{{"baseMasks", ns::Value(ns::Dictionary{{"curve", maskList({ns::Value(ns::Dictionary{
                                                                             {"id", ns::Value(5)},
                                                                             {"parameters", ns::Value("x")},
                                                                             {"keys", ns::Value(3)}})})}})}}),
        ns::Value(ns::Dictionary{{"baseMasks", ns::Value(ns::Dictionary{{"curve", maskList({ns::Value(1), ns::Value()})}})}}),
    };
    for (const ns::Value& document : junk) {
        f.resetCounts();
        f.panel->refreshWithDocument(document, f.host.now);
        f.root->layoutSubtreeIfNeeded();
        f.panel->canvas(nullptr);
        f.panel->selectMaskID("anything");
        f.expectNoWrite();
        EXPECT_GE(f.panel->contentHeight(), 0);
    }
}

}  // namespace
