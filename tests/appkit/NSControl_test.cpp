// SPDX-License-Identifier: Apache-2.0
// Controls driven as a user would drive them: scripted drags and clicks through the
// window's sendEvent, performClick, key equivalents, the scripted field editor,
// segmented selection, pop-up choices through the scripted menu presenter, and the
// responder chain's handling of what no view takes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "appkit/NSApplication.h"
#include "appkit/NSButton.h"
#include "appkit/NSMenu.h"
#include "appkit/NSPopUpButton.h"
#include "appkit/NSSegmentedControl.h"
#include "appkit/NSSlider.h"
#include "appkit/NSTextField.h"
#include "appkit/NSWindow.h"
#include "appkit/testing/NSEventBuilders.h"
#include "appkit/testing/NSScriptedPresenters.h"
#include "foundation/NSNotificationCenter.h"
#include "AppKitTestSupport.h"

namespace {

using qxtest::FlippedView;
using ns::Point;
using ns::Rect;
namespace t = ns::testing;

// A borderless window with a flipped content view, never ordered in.
struct ControlWindow {
    ns::Window window{{0, 0, 400, 300}, ns::WindowStyleMaskBorderless};
    std::shared_ptr<FlippedView> root = std::make_shared<FlippedView>();
    ControlWindow() { window.setContentView(root); }
};

// A slider from -1 to 3, 220 × 20 at (50, 100) in a control window, recording the
// value of every action it sends. Knob side 20: the knob's centre travels from x 10
// to x 210 of the slider.
struct ControlWindowSlider : ControlWindow {
    std::shared_ptr<ns::Slider> slider = std::make_shared<ns::Slider>(Rect{50, 100, 220, 20});
    std::vector<double> seen;
    ControlWindowSlider() {
        slider->setMinValue(-1);
        slider->setMaxValue(3);
        slider->setAction([this](ns::Control& sender) { seen.push_back(sender.doubleValue()); });
        root->addSubview(slider);
    }
};

TEST(NSSlider, ScriptedDragThroughSendEventSendsOneActionPerDragEvent) {
    ControlWindowSlider f;
    const std::shared_ptr<ns::Slider>& slider = f.slider;
    std::vector<double>& seen = f.seen;
    t::drag(*slider, {10, 10}, {210, 10}, 4);
    ASSERT_EQ(seen.size(), 5u);  // the press and four drags; the release sends nothing more
    EXPECT_DOUBLE_EQ(seen.front(), -1);
    EXPECT_DOUBLE_EQ(seen[1], 0);   // x 60: a quarter of the travel
    EXPECT_DOUBLE_EQ(seen[2], 1);
    EXPECT_DOUBLE_EQ(seen.back(), 3);
    EXPECT_DOUBLE_EQ(slider->doubleValue(), 3);
    // Drags keep going to the slider beyond its frame, clamped to the range.
    seen.clear();
    t::drag(*slider, {110, 10}, {-500, 300}, 1);
    EXPECT_EQ(seen, (std::vector<double>{1, -1}));
    // Setting the value sends nothing and is clamped.
    slider->setDoubleValue(99);
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_DOUBLE_EQ(slider->doubleValue(), 3);
    // Not continuous: one action, on release.
    slider->setContinuous(false);
    seen.clear();
    t::drag(*slider, {10, 10}, {110, 10}, 3);
    EXPECT_EQ(seen, (std::vector<double>{1}));
    EXPECT_EQ(slider->sliderCell()->knobRectFlipped(true), (Rect{100, 0, 20, 20}));
    // A disabled slider ignores the mouse.
    slider->setEnabled(false);
    t::drag(*slider, {10, 10}, {200, 10}, 2);
    EXPECT_EQ(seen.size(), 1u);
}

// A press on the knob grabs it where it is, off its centre too: the value moves only
// with the drag, by the drag's distance; a press on the track still jumps there.
TEST(NSSlider, APressOnTheKnobGrabsItWhereItIs) {
    ControlWindowSlider f;
    const std::shared_ptr<ns::Slider>& slider = f.slider;
    std::vector<double>& seen = f.seen;
    // Value 0.8: the knob spans x 90 .. 110 (centre 100); 200 points of travel are 4.
    const double start = 0.8;
    struct Case {
        const char* name;
        double press, release;
        double value;
    };
    const std::vector<Case> cases = {
        {"on the spot, just off the centre", 100.5, 100.5, start},
        {"on the spot, at the knob's left edge", 90, 90, start},
        {"on the spot, at its right edge", 109.9, 109.9, start},
        {"dragged 25 from its edge", 90, 115, start + 0.5},
        {"dragged back 50", 105, 55, start - 1},
        {"dragged past the end", 95, 400, 3},
        {"on the track beside the knob", 111, 111, 1.02},
        {"on the track far left", 30, 30, -0.6},
    };
    for (const bool continuous : {true, false}) {
        slider->setContinuous(continuous);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (continuous ? " (continuous)" : ""));
            slider->setDoubleValue(start);
            seen.clear();
            t::drag(*slider, {c.press, 10}, {c.release, 10}, 1);
            EXPECT_NEAR(slider->doubleValue(), c.value, 1e-12);
            ASSERT_FALSE(seen.empty());
            EXPECT_DOUBLE_EQ(seen.back(), slider->doubleValue());
            if (c.press == c.release && c.value == start) {
                for (double v : seen) EXPECT_EQ(v, start);  // never moved, not even on the press
            }
        }
    }
}

TEST(NSButton, PerformClickTogglesAndSendsExactlyOnce) {
    auto button = ns::Button::buttonWithTitle("开关", {});
    button->setButtonType(ns::ButtonType::OnOff);
    int sent = 0;
    ns::ControlStateValue stateSeen = -2;
    button->setAction([&](ns::Control&) {
        ++sent;
        stateSeen = button->state();
    });
    button->performClick();
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(stateSeen, ns::ControlStateValueOn);  // the state changes before the action
    EXPECT_FALSE(button->isHighlighted());
    EXPECT_EQ(button->highlightCount(), 1u);
    button->performClick();
    EXPECT_EQ(sent, 2);
    EXPECT_EQ(button->state(), ns::ControlStateValueOff);
    // Mixed only when allowed.
    button->setAllowsMixedState(true);
    button->setState(ns::ControlStateValueOn);
    button->performClick();
    EXPECT_EQ(button->state(), ns::ControlStateValueMixed);
    // Disabled: nothing at all.
    button->setEnabled(false);
    button->performClick();
    EXPECT_EQ(sent, 3);
    EXPECT_EQ(button->state(), ns::ControlStateValueMixed);
    // A momentary push button does not change state.
    auto push = ns::Button::buttonWithTitle("复位", [&](ns::Control&) { ++sent; });
    push->performClick();
    EXPECT_EQ(push->state(), ns::ControlStateValueOff);
    EXPECT_EQ(sent, 4);
}

// Tab walks the keyboard focus over the controls that can take it in reading order
// (top row first, left to right within a row), round the end; Shift-Tab walks back.
// Hidden and disabled buttons are passed over, a click does not focus a button, and
// Space clicks the focused one.
TEST(NSWindow, TabMovesTheKeyboardFocusInReadingOrderAndSpaceClicks) {
    ControlWindow f;  // flipped root: y grows downward
    int clicks[4] = {};
    const auto button = [&](const char* title, Rect frame, int index) {
        auto b = ns::Button::buttonWithTitle(title, [&clicks, index](ns::Control&) { ++clicks[index]; });
        b->setFrame(frame);
        f.root->addSubview(b);
        return b;
    };
    // Added out of reading order on purpose.
    auto right = button("右", {200, 20, 80, 30}, 0);
    auto left = button("左", {20, 20, 80, 30}, 1);
    auto below = button("下", {20, 120, 80, 30}, 2);
    auto hidden = button("隐", {20, 70, 80, 30}, 3);
    hidden->setHidden(true);
    auto disabled = button("停", {200, 70, 80, 30}, 3);
    disabled->setEnabled(false);
    auto field = std::make_shared<ns::TextField>(Rect{200, 120, 80, 22});  // a selectable label
    field->setEditable(false);
    field->setSelectable(true);
    f.root->addSubview(field);

    const std::vector<ns::Responder*> forward{left.get(), right.get(), below.get(), field.get(), left.get()};
    for (ns::Responder* expected : forward) {
        f.window.sendEvent(t::tabKey(f.window.windowNumber()));
        EXPECT_EQ(f.window.firstResponder(), expected);
    }
    f.window.sendEvent(t::keyDown("\t", ns::KeyCodeTab, ns::EventModifierFlagShift, f.window.windowNumber()));
    EXPECT_EQ(f.window.firstResponder(), field.get());
    f.window.sendEvent(t::keyDown("\t", ns::KeyCodeTab, ns::EventModifierFlagShift, f.window.windowNumber()));
    EXPECT_EQ(f.window.firstResponder(), below.get());

    // Space clicks the focused button only; a click elsewhere leaves the focus.
    f.window.sendEvent(t::keyDown(" ", 49, 0, f.window.windowNumber()));
    EXPECT_EQ(clicks[2], 1);
    EXPECT_EQ(clicks[0] + clicks[1] + clicks[3], 0);
    t::click(*right, {40, 15});
    EXPECT_EQ(clicks[0], 1);
    EXPECT_EQ(f.window.firstResponder(), below.get());
    // Ctrl-Tab is no focus move.
    f.window.sendEvent(t::keyDown("\t", ns::KeyCodeTab, ns::EventModifierFlagCommand, f.window.windowNumber()));
    EXPECT_EQ(f.window.firstResponder(), below.get());
}

TEST(NSButton, MouseTrackingFiresOnReleaseInsideOnly) {
    ControlWindow f;
    int sent = 0;
    auto button = ns::Button::buttonWithTitle("好", [&](ns::Control&) { ++sent; });
    button->setFrame({10, 10, 80, 24});
    f.root->addSubview(button);
    t::click(*button, {40, 12});
    EXPECT_EQ(sent, 1);
    // Pressed, dragged off and released outside: nothing.
    t::deliver(*button, t::mouseDown(*button, {40, 12}));
    EXPECT_TRUE(button->isHighlighted());
    t::deliver(*button, t::mouseDragged(*button, {200, 12}));
    EXPECT_FALSE(button->isHighlighted());
    t::deliver(*button, t::mouseUp(*button, {200, 12}));
    EXPECT_EQ(sent, 1);
    button->setEnabled(false);
    t::click(*button, {40, 12});
    EXPECT_EQ(sent, 1);
}

// A header-like button that reads the click count in its own mouseDown.
class DoubleClickButton : public ns::Button {
public:
    using Button::Button;
    void mouseDown(const ns::Event& event) override {
        counts.push_back(event.clickCount());
        if (event.clickCount() == 2) return;
        Button::mouseDown(event);
    }
    std::vector<std::int64_t> counts;
};

TEST(NSButton, ClickCountReachesMouseDownOverridesAndKeyEquivalentsClick) {
    ControlWindow f;
    auto header = std::make_shared<DoubleClickButton>(Rect{0, 0, 100, 30});
    header->setButtonType(ns::ButtonType::PushOnPushOff);
    int sent = 0;
    header->setAction([&](ns::Control&) { ++sent; });
    f.root->addSubview(header);
    t::click(*header, {5, 5}, 1);
    t::click(*header, {5, 5}, 2);
    EXPECT_EQ(header->counts, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(header->state(), ns::ControlStateValueOn);

    // Return reaches the button whose key equivalent it is, through the chain's end.
    auto done = ns::Button::buttonWithTitle("完成", [&](ns::Control&) { sent += 10; });
    done->setKeyEquivalent("\r");
    f.root->addSubview(done);
    const std::uint64_t beeps = ns::BeepCount();
    f.window.sendEvent(t::returnKey(f.window.windowNumber()));
    EXPECT_EQ(sent, 11);
    // An unhandled key beeps.
    f.window.sendEvent(t::keyDown("x", 7, 0, f.window.windowNumber()));
    EXPECT_EQ(ns::BeepCount(), beeps + 1);
    // Command keys go to the main menu after the view tree.
    auto menu = std::make_shared<ns::Menu>();
    int quits = 0;
    menu->addItemWithTitle("退出", [&](ns::MenuItem&) { ++quits; }, "q");
    menu->addItemWithTitle("关闭", [&](ns::MenuItem&) { ++quits; }, "w")->setEnabled(false);
    ns::Application::shared().setMainMenu(menu);
    f.window.sendEvent(t::keyDown("q", 12, ns::EventModifierFlagCommand, f.window.windowNumber()));
    f.window.sendEvent(t::keyDown("w", 13, ns::EventModifierFlagCommand, f.window.windowNumber()));
    f.window.sendEvent(t::keyDown("q", 12, 0, f.window.windowNumber()));  // no Command: not the equivalent
    EXPECT_EQ(quits, 1);
    ns::Application::shared().setMainMenu(nullptr);
}

TEST(NSTextField, ScriptedFieldEditorCommitsOnReturnTabAndResignAndAbortsOnEscape) {
    ControlWindow f;
    auto field = ns::TextField::textFieldWithString("12");
    std::vector<std::string> sent;
    field->setAction([&](ns::Control& sender) { sent.push_back(sender.stringValue()); });
    f.root->addSubview(field);
    field->setFrameOrigin({10, 10});

    // A click makes it first responder and begins an edit.
    t::click(*field, {5, 5});
    EXPECT_EQ(f.window.firstResponder(), field.get());
    ASSERT_TRUE(field->isEditing());
    t::typeText(*field, ".5");
    t::deliver(*field, t::deleteKey(f.window.windowNumber()));
    t::typeText(*field, "7°");
    t::deliver(*field, t::deleteKey(f.window.windowNumber()));  // a whole two-byte character
    EXPECT_EQ(field->currentEditor()->string(), "12.7");
    EXPECT_EQ(field->stringValue(), "12");  // not committed yet
    t::deliver(*field, t::returnKey(f.window.windowNumber()));
    EXPECT_EQ(sent, (std::vector<std::string>{"12.7"}));
    EXPECT_DOUBLE_EQ(field->doubleValue(), 12.7);
    EXPECT_FALSE(field->isEditing());

    // Typing starts a new edit; Escape aborts it.
    t::typeText(*field, "9");
    EXPECT_EQ(field->currentEditor()->string(), "12.79");
    t::deliver(*field, t::escapeKey(f.window.windowNumber()));
    EXPECT_EQ(field->stringValue(), "12.7");
    EXPECT_EQ(sent.size(), 1u);

    // Tab commits and gives up focus.
    t::typeText(*field, "1");
    t::deliver(*field, t::tabKey(f.window.windowNumber()));
    EXPECT_EQ(sent.back(), "12.71");
    EXPECT_EQ(f.window.firstResponder(), &f.window);

    // Resigning commits.
    f.window.makeFirstResponder(field.get());
    field->currentEditor()->insertText("3");
    f.window.makeFirstResponder(nullptr);
    EXPECT_EQ(sent.back(), "12.713");
    EXPECT_EQ(sent.size(), 3u);

    // A value set from code sends nothing and replaces an edit in progress.
    f.window.makeFirstResponder(field.get());
    field->setStringValue("0");
    EXPECT_FALSE(field->isEditing());
    EXPECT_EQ(sent.size(), 3u);

    // A label takes no focus and no typing.
    auto label = ns::TextField::labelWithString("滑块");
    f.root->addSubview(label);
    EXPECT_FALSE(label->acceptsFirstResponder());
    EXPECT_FALSE(label->isEditable());
    EXPECT_FALSE(label->beginEditing());
}

TEST(NSSegmentedControl, SettingSendsNothingAndAClickOnASegmentSendsOnce) {
    ControlWindow f;
    int sent = 0;
    auto channels = ns::SegmentedControl::segmentedControlWithLabels(
        {"亮度", "红", "绿", "蓝"}, ns::SegmentSwitchTracking::SelectOne, [&](ns::Control&) { ++sent; });
    channels->setFrame({0, 0, 200, 24});
    f.root->addSubview(channels);
    channels->setSelectedSegment(2);
    EXPECT_EQ(channels->selectedSegment(), 2);
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(channels->rectForSegment(1), (Rect{50, 0, 50, 24}));
    t::click(*channels, {60, 10});
    EXPECT_EQ(channels->selectedSegment(), 1);
    EXPECT_EQ(sent, 1);
    channels->setEnabled(false, 3);
    t::click(*channels, {190, 10});
    EXPECT_EQ(channels->selectedSegment(), 1);
    EXPECT_EQ(sent, 1);
    // A fixed-width segment leaves the others an equal share of the rest.
    channels->setWidth(80, 0);
    EXPECT_EQ(channels->rectForSegment(1), (Rect{80, 0, 40, 24}));
}

TEST(NSPopUpButton, ChoicesGoThroughThePresenterBeforeTheClickReturns) {
    ControlWindow f;
    auto popup = std::make_shared<ns::PopUpButton>(Rect{0, 0, 200, 25});
    f.root->addSubview(popup);
    std::vector<std::string> log;
    popup->setAction([&](ns::Control& sender) {
        log.push_back("button:" + static_cast<ns::PopUpButton&>(sender).titleOfSelectedItem());
    });
    popup->addItemsWithTitles({"方块大小：16", "方块大小：32", "方块大小：64"});
    popup->itemAtIndex(1)->setRepresentedObject(ns::Value(32));
    popup->itemAtIndex(1)->setAction(
        [&](ns::MenuItem& item) { log.push_back("item:" + std::to_string(item.representedObject().integerValue())); });
    popup->itemAtIndex(2)->setEnabled(false);
    EXPECT_EQ(popup->indexOfSelectedItem(), 0);

    // The default presenter records the menu and chooses nothing.
    ns::Menu::clearRecordedPopUps();
    popup->performClick();
    EXPECT_TRUE(log.empty());
    ASSERT_EQ(ns::Menu::recordedPopUps().size(), 1u);
    EXPECT_EQ(ns::Menu::recordedPopUps()[0], &popup->menu());

    {
        t::ScriptedMenuPresenter presenter;
        presenter.chooseTitle("方块大小：32");
        presenter.chooseIndex(2);  // disabled: cannot be chosen
        presenter.chooseTag(99);   // no such item
        t::click(*popup, {10, 10});
        EXPECT_EQ(log, (std::vector<std::string>{"item:32", "button:方块大小：32"}));
        popup->performClick();
        popup->performClick();
        EXPECT_EQ(log.size(), 2u);
        EXPECT_EQ(popup->indexOfSelectedItem(), 1);
        ASSERT_EQ(presenter.presentations().size(), 3u);
        EXPECT_EQ(presenter.presentations()[0].positioningTitle, "方块大小：16");
        EXPECT_EQ(presenter.presentations()[0].titles.size(), 3u);
    }
    // Selecting from code sends nothing.
    popup->selectItemWithTitle("方块大小：64");
    EXPECT_EQ(popup->titleOfSelectedItem(), "方块大小：64");
    EXPECT_EQ(log.size(), 2u);

    // A pull-down shows its first item as its title whatever is chosen.
    auto pull = std::make_shared<ns::PopUpButton>(Rect{0, 0, 240, 28}, true);
    pull->addItemWithTitle("＋ 添加模块");
    pull->addItemWithTitle("曲线");
    EXPECT_EQ(pull->title(), "＋ 添加模块");
    EXPECT_EQ(pull->indexOfSelectedItem(), -1);
    t::ScriptedMenuPresenter presenter;
    presenter.chooseIndex(1);
    pull->performClick();
    EXPECT_EQ(pull->title(), "＋ 添加模块");
    EXPECT_EQ(pull->titleOfSelectedItem(), "曲线");
}

// A view that takes right clicks and wheel events that its subviews leave.
class Catcher : public FlippedView {
public:
    using FlippedView::FlippedView;
    void rightMouseDown(const ns::Event&) override { ++rightClicks; }
    void scrollWheel(const ns::Event&) override { ++wheels; }
    int rightClicks = 0;
    int wheels = 0;
};

TEST(NSResponder, UnhandledRightClicksAndWheelsClimbTheChain) {
    ControlWindow f;
    auto catcher = std::make_shared<Catcher>(Rect{0, 0, 300, 200});
    auto inner = std::make_shared<ns::View>(Rect{10, 10, 50, 50});
    catcher->addSubview(inner);
    f.root->addSubview(catcher);
    EXPECT_EQ(inner->nextResponder(), catcher.get());
    EXPECT_EQ(f.root->nextResponder(), &f.window);
    t::deliver(*inner, t::rightMouseDown(*inner, {5, 5}));
    t::deliver(*inner, t::scrollWheel(*inner, {5, 5}, 0, -3));
    EXPECT_EQ(catcher->rightClicks, 1);
    EXPECT_EQ(catcher->wheels, 1);
    // A mouse down on a view that refuses focus leaves the first responder alone.
    t::click(*inner, {5, 5});
    EXPECT_EQ(f.window.firstResponder(), &f.window);
    EXPECT_EQ(ns::Application::shared().currentEvent(), nullptr);
    EXPECT_EQ(ns::Application::shared().windowWithWindowNumber(f.window.windowNumber()), &f.window);
}

TEST(NSWindow, HeadlessModelGeometryAndClose) {
    ns::Window window({80, 100, 900, 620}, ns::WindowStyleMaskTitled | ns::WindowStyleMaskClosable);
    EXPECT_EQ(window.frame(), (Rect{80, 100, 900, 648}));
    EXPECT_EQ(window.contentRectForFrameRect(window.frame()), (Rect{80, 100, 900, 620}));
    EXPECT_EQ(window.contentView()->frame(), (Rect{0, 0, 900, 620}));
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(window.backingScaleFactor(), 1);
    window.setFrame({140, 160, 1000, 700});
    EXPECT_EQ(window.contentView()->frame().size, (ns::Size{1000, 672}));
    EXPECT_EQ(window.convertRectFromScreen({150, 170, 10, 10}), (Rect{10, 10, 10, 10}));
    int closes = 0;
    auto& centre = ns::NotificationCenter::defaultCenter();
    ns::ScopedObserver o(centre, centre.addObserver(ns::WindowWillCloseNotification, &window,
                                                    [&](const ns::Notification&) { ++closes; }));
    window.close();
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(ns::Screen::main().frame(), (Rect{0, 0, 1920, 1080}));
}

}  // namespace
