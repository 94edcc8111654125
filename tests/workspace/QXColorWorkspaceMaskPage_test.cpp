// SPDX-License-Identifier: Apache-2.0
// The workspace's mask page as a user sees it at the window's sizes: every control of
// the mask editor whole in the part shown at rest or wholly past it (reached by
// scrolling), never under the assignment column; and the page's check boxes readable
// in both palettes, the window taking the theme's appearance as the inspector does.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "appkit/NSBitmapImageRep.h"
#include "appkit/NSButton.h"
#include "appkit/NSScrollView.h"
#include "appkit/NSSlider.h"
#include "appkit/NSTableView.h"
#include "appkit/NSWindow.h"
#include "appkit/testing/NSEventBuilders.h"
#include "effect/QXParameters.h"
#include "effect/QXToolState.h"
#include "fxplug/testing/QXWorkspaceDiagnosticHost.h"
#include "inspector/QXTheme.h"
#include "inspector/QXToolMaskPanel.h"
#include "workspace/QXColorWorkspace.h"

#include "QXInkContrast.h"
#include "WorkspaceTestSupport.h"

namespace {

// The workspace host counting the parameter writes that reach it.
struct MaskPageCountingHost : fx::testing::QXWorkspaceDiagnosticHost {
    bool setFloatValue(double value, fx::ParameterID pid, const ns::Time& time) override {
        ++writes;
        return QXWorkspaceDiagnosticHost::setFloatValue(value, pid, time);
    }
    bool setCustomParameterValue(const ns::Value& value, fx::ParameterID pid, const ns::Time& time) override {
        ++writes;
        return QXWorkspaceDiagnosticHost::setCustomParameterValue(value, pid, time);
    }
    int writes = 0;
};

// A workspace in a window of the given size, on a host whose "base:hsl" tool holds
// one mask of the kind, shared and applied to that tool; the mask's row selected.
struct MaskPageFixture {
    MaskPageCountingHost host;
    ns::Window window;
    std::shared_ptr<QXColorWorkspace> workspace;

    MaskPageFixture(ns::Size size, std::uint32_t kind) : window({{0, 0}, size}, ns::WindowStyleMaskBorderless) {
        QXCreateParameters(&host, nullptr);
        ns::Value document = QXMutablePlist(QXReadTools(&host, ns::Time::zero()).document());
        const ns::Value mask = QXAddSharedMask(document, kind);
        EXPECT_TRUE(QXSetSharedMaskAssigned(document, mask["id"].string(), "base:hsl", true));
        host.startAction(&host);
        EXPECT_TRUE(QXWriteTools(&host, document, ns::Time::zero()));
        host.endAction(&host);
        host.parent = window.contentView();
        workspace = QXColorWorkspace::create(&host, nullptr, nullptr, "原片段");
        workspace->showRelativeToView(nullptr);
        qxtest::drainMain();
        const auto& rows = workspace->layerRows();
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (rows[i].node == "base:hsl" && !rows[i].mask.empty())
                workspace->layerTable()->selectRowIndexes({static_cast<std::int64_t>(i)}, false);
        workspace->root()->layoutSubtreeIfNeeded();
    }
    ~MaskPageFixture() { workspace->close(); }
    qx::QXToolMaskPanel* panel() const { return dynamic_cast<qx::QXToolMaskPanel*>(workspace->maskEditor()); }
};

TEST(QXColorWorkspaceMaskPage, EveryControlIsWholeOrScrolledAwayAtTheWindowSizes) {
    const ns::Size sizes[] = {{840, 300}, {1120, 360}, {1120, 300}, {1440, 360}, {2400, 1200}};
    for (const ns::Size size : sizes) {
        for (std::uint32_t kind = 0; kind <= 5; ++kind) {
            const std::string at = std::to_string(size.width) + " x " + std::to_string(size.height) + " kind " +
                                   std::to_string(kind);
            MaskPageFixture f(size, kind);
            ASSERT_NE(f.panel(), nullptr) << at;
            ns::ScrollView& masks = *f.workspace->maskScroll();
            ns::ScrollView& assignments = *f.workspace->assignmentScroll();
            EXPECT_LE(masks.frame().maxX(), assignments.frame().minX()) << at;
            const ns::Size shown = masks.contentSize();
            for (const auto& control : f.workspace->maskEditorView()->subviews()) {
                if (control->isHidden()) continue;
                const ns::Rect r = control->frame();
                EXPECT_TRUE(r.maxX() <= shown.width || r.minX() >= shown.width)
                    << at << " " << control->accessibilityLabel() << " at " << r.minX() << " … " << r.maxX()
                    << " across " << shown.width;
                EXPECT_LE(r.maxY(), shown.height) << at << " " << control->accessibilityLabel();
                // What lies past the shown part can be scrolled to.
                EXPECT_LE(r.maxX(), f.workspace->maskEditorView()->frame().width()) << at;
            }
            // The assignment list's check boxes fit its column.
            for (const auto& box : f.workspace->assignmentBoxes())
                EXPECT_LE(box->frame().maxX(), assignments.contentSize().width) << at;
        }
    }
}

// A press on a slider's knob of the mask editor grabs it where it is: pressed and
// released anywhere on the knob it writes nothing; dragged, it moves by the drag only.
TEST(QXColorWorkspaceMaskPage, APressOnASlidersKnobWritesNothing) {
    namespace t = ns::testing;
    MaskPageFixture f({1440, 360}, 0);
    ASSERT_NE(f.panel(), nullptr);
    const ns::Value before = QXReadTools(&f.host, ns::Time::zero()).document();
    int sliders = 0;
    for (std::size_t row = 0; row < 16; ++row) {
        ns::Slider* slider = f.panel()->rowSlider(row);
        if (!slider || slider->isHiddenOrHasHiddenAncestor()) continue;
        ++sliders;
        slider->scrollRectToVisible(slider->bounds());
        const ns::Rect knob = slider->sliderCell()->knobRectFlipped(slider->isFlipped());
        for (const double off : {0.5, 0.05, knob.size.width - 0.05}) {
            SCOPED_TRACE(std::to_string(row) + " at " + std::to_string(off));
            const ns::Point at{knob.origin.x + off, knob.origin.y + knob.size.height / 2};
            // The press reaches the slider, nothing lies over it.
            ASSERT_EQ(f.window.contentView()->hitTest(slider->convertPointToView(at, nullptr)), slider);
            f.host.writes = 0;
            t::click(*slider, at);
            EXPECT_EQ(f.host.writes, 0);
            EXPECT_EQ(f.host.undoStarts, 0);
        }
    }
    EXPECT_GE(sliders, 3);
    EXPECT_EQ(QXReadTools(&f.host, ns::Time::zero()).document(), before);

    // Grabbed 3 points left of its centre and dragged a quarter of the travel.
    ns::Slider& slider = *f.panel()->rowSlider(4);
    const ns::Rect knob = slider.sliderCell()->knobRectFlipped(slider.isFlipped());
    const double travel = slider.sliderCell()->barRectFlipped(slider.isFlipped()).size.width;
    const double start = slider.doubleValue();
    const double x = knob.origin.x + knob.size.width / 2 - 3, y = knob.origin.y + knob.size.height / 2;
    f.host.writes = 0;
    t::drag(slider, {x, y}, {x + travel / 4, y}, 2);
    EXPECT_GE(f.host.writes, 1);
    EXPECT_EQ(f.host.undoStarts, 1);
    EXPECT_NEAR(slider.doubleValue(), start + (slider.maxValue() - slider.minValue()) / 4, 1e-5);
}

// The "反转" title of the mask editor and a module's title in "应用到模块", and the
// square of each unchecked box, against the page, as drawn by the window's views, in
// the dark and then the light palette (the theme changed while the window is open).
TEST(QXColorWorkspaceMaskPage, CheckBoxTitlesReadInBothPalettes) {
    const std::int64_t previous = QXThemeIndex();
    QXSetThemeIndex(QXThemeDarkIndex);
    {
        MaskPageFixture f({1440, 360}, 0);
        for (const std::int64_t theme : {QXThemeDarkIndex, QXThemeLightIndex}) {
            QXSetThemeIndex(theme);
            f.workspace->root()->layoutSubtreeIfNeeded();
            const auto bitmap = qxtest::cachedDisplay(*f.workspace->root());
            ASSERT_FALSE(f.workspace->assignmentBoxes().empty());
            const ns::Button* boxes[] = {f.panel()->invertBox(), f.workspace->assignmentBoxes().front().get()};
            for (const ns::Button* box : boxes) {
                const ns::Rect frame = box->convertRectToView(box->bounds(), f.workspace->root());
                const ns::Rect title{frame.minX() + 18, frame.minY(), frame.width() - 18, frame.height()};
                EXPECT_GE(qxtest::inkContrast(*bitmap, title, {frame.maxX() - 1, frame.minY() + 1}), 4.5)
                    << box->title() << " in theme " << theme;
                // An unchecked box shows its square: its border at least 3 : 1 against the
                // page, or it reads as a bare title.
                ASSERT_EQ(box->state(), ns::ControlStateValueOff) << box->title();
                const ns::Rect square{frame.minX() + 1, frame.midY() - 7, 14, 14};
                EXPECT_GE(qxtest::inkContrast(*bitmap, square, {frame.maxX() - 1, frame.minY() + 1}), 3)
                    << box->title() << "'s square in theme " << theme;
            }
        }
    }
    QXSetThemeIndex(previous);
}

}  // namespace
