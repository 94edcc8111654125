// SPDX-License-Identifier: Apache-2.0
// The in-viewer parameter panel: geometry tables at backing scales 1 to 3, the
// parameter card's switches, choices, sliders, paging, collapse and layer chooser,
// the HSL, spider and colour-wheel pages (each edit one host undo group, a layer's
// edits never touching the base), values the host cannot have meant shown as
// defaults, goldens of every page and drawing on a second thread.
#include "viewer/QXViewerParameterPanel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "appkit/NSFont.h"
#include "appkit/NSStringDrawing.h"
#include "effect/QXSpiderMesh.h"
#include "ViewerRailFixture.h"

namespace {

using ns::Rect;
using ns::Time;
using qxtest::centre;
using qxtest::click;
using qxtest::drag;
using qxtest::expectRect;

TEST(QXViewerPanelGeometry, ScalesCurveAndCardAtBackingScalesOneToThree) {
    struct Case {
        ns::Size viewport;
        double backing;
        double s;
        Rect curve;  // default place
    };
    const Case cases[] = {
        {{1280, 720}, 1, 1, {1012, 465, 260, 214}},
        {{1280, 720}, 2, 2, {744, 210, 520, 428}},
        {{1280, 720}, 3, 3, {476, 24, 780, 573}},  // height-limited: 720 - 48 - 99
        {{3840, 2160}, 2, 2, {3304, 1650, 520, 428}},
        {{720, 460}, 2, 2, {184, 16, 520, 362}},
        // Narrower than 720: s follows the width, and the height limits the panel.
        {{719, 460}, 2, 719.0 / 360, {719 - 268 * 719.0 / 360, 8 * 719.0 / 360, 260 * 719.0 / 360,
                                      460 - 49 * 719.0 / 360}},
    };
    for (const Case& c : cases) {
        const std::string name = std::to_string(c.viewport.width) + "@" + std::to_string(c.backing);
        const double s = QXViewerPanelScale(c.backing, c.viewport);
        EXPECT_NEAR(s, c.s, 1e-12) << name;
        const Rect vp{0, 0, c.viewport.width, c.viewport.height};
        expectRect(QXViewerCurvePanelRect(vp, s, nullptr), c.curve, name);
    }
    // Moved panels keep to the default place's right and bottom and 8s from the top left.
    const Rect vp{0, 0, 1280, 720};
    const ns::Point far{2, 2};
    const ns::Point near{-1, -1};
    expectRect(QXViewerCurvePanelRect(vp, 1, &far), {1012, 465, 260, 214}, "limited bottom right");
    expectRect(QXViewerCurvePanelRect(vp, 1, &near), {8, 8, 260, 214}, "limited top left");
    EXPECT_TRUE(QXViewerCurvePanelRect({0, 0, 100, 60}, 0.6, nullptr).isEmpty());
    const auto areas = QXViewerCurvePanelAreas({1012, 465, 260, 214}, 1, true);
    ASSERT_EQ(areas.size(), 7u);
    expectRect(areas[1].rect, {1036, 465, 23, 18}, "R");
    expectRect(areas[4].rect, {1110, 465, 139, 20}, "grip");
    expectRect(areas[5].rect, {1012, 487, 260, 192}, "plot");
    expectRect(areas[6].rect, {1253, 465, 19, 18}, "delete");

    // The card's capacities (rows 1..5, layer entries 1..7) and its place.
    struct Card {
        ns::Size viewport;
        double backing;
        std::int64_t rows, entries;
        Rect card;  // four rows, open, at its first place
    };
    const Card cards[] = {
        {{1000, 400}, 1, 5, 7, {8, 8, 300, 284}},
        {{1000, 200}, 1, 2, 3, {8 * 200.0 / 230, 8 * 200.0 / 230, 300 * 200.0 / 230, 200 - 16 * 200.0 / 230}},
        {{1280, 720}, 2, 5, 7, {16, 16, 600, 568}},
        {{1280, 720}, 3, 2, 3, {24, 24, 900, 672}},
    };
    for (const Card& c : cards) {
        const double s = QXViewerPanelScale(c.backing, c.viewport);
        ns::Point position{8 * s / c.viewport.width, 8 * s / c.viewport.height};
        const QXViewerCardGeometry g =
            QXViewerCardGeometryFor({0, 0, c.viewport.width, c.viewport.height}, s, 4 * 46, true, &position);
        EXPECT_EQ(g.capacity, c.rows) << c.viewport.height << "@" << c.backing;
        EXPECT_EQ(g.catalogCapacity, c.entries) << c.viewport.height << "@" << c.backing;
        expectRect(g.panel, c.card, "card");
    }
    const Rect card{8, 8, 300, 378};
    const auto hsl = QXViewerHSLPageAreas(card, 80, 1);
    ASSERT_EQ(hsl.size(), 4u);
    expectRect(hsl[1].rect, {112, 80, 90, 23}, "saturation axis");
    expectRect(hsl[3].rect, {26, 114, 264, 221}, "hsl plot");
    const auto spider = QXViewerSpiderPageAreas(card, 80, 1, 6, 5);
    expectRect(spider[0].rect, {38.5, 80, 239, 239}, "spider plot");
    EXPECT_EQ(spider[4].title, "色相 6");
    EXPECT_EQ(spider[5].title, "环数 6");
    const auto wheels = QXViewerWheelPageAreas(card, 80, 1);
    expectRect(wheels[3].rect, {179.5, 236, 107, 107}, "global wheel");
}

TEST(QXViewerPanelGeometry, TheFooterHintClearsTheGraphButtonAndLabelsSitMidBox) {
    const Rect card{8, 8, 300, 378};
    const Rect button{8 + 300 - 110, 8 + 378 - 23, 66, 19};
    struct Hint {
        const char* what;
        double s;
        const Rect* button;
        Rect hint;
    };
    const Rect wide{16, 16, 600, 756};
    const Rect wideButton{16 + 600 - 220, 16 + 756 - 46, 132, 38};
    const Hint hints[] = {
        {"rows: centred under the content", 1, nullptr, {48, 364, 220, 18}},
        {"graph page at 1x: left of the button", 1, &button, {18, 364, 174, 18}},
        {"graph page at 2x", 2, &wideButton, {36, 728, 348, 36}},
    };
    for (const Hint& h : hints) {
        const Rect r = QXViewerCardHintRect(h.s == 1 ? card : wide, h.s, h.button);
        expectRect(r, h.hint, h.what);
        if (h.button) {
            EXPECT_LE(r.maxX(), h.button->minX() - 6 * h.s) << h.what;
        }
    }
    expectRect(QXViewerCentredLineRect({10, 100, 200, 40}, 16), {10, 112, 200, 16}, "switch row");
    expectRect(QXViewerCentredLineRect({190, 363, 66, 19}, 15.5), {190, 364.75, 66, 15.5}, "graph button");
}

class Panel : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(h.created); }
    void open(const char* type) {
        panel = std::make_unique<QXViewerParameterPanel>(type, &h.bridge);
        prepare();
    }
    void prepare(ns::Size size = {1280, 720}, double scale = 1) { panel->prepare(size, scale, h.now()); }
    void republish() {
        h.publish();
        prepare();
    }
    const QXViewerPanelArea& areaOf(const std::string& kind, const std::string& key = {}) {
        for (const auto& a : panel->areas()) {
            if (a.kind == kind && (key.empty() || (a.descriptor && a.descriptor->key == key))) return a;
        }
        ADD_FAILURE() << "no area " << kind << " " << key;
        static const QXViewerPanelArea none;
        return none;
    }
    // The panel drag of the self-test: press, drag, release, then republish.
    void panelDrag(ns::Point from, ns::Point to) {
        drag(*panel, from, to, h.now());
        h.settle();
        republish();
    }

    qxtest::RailHost h;
    std::unique_ptr<QXViewerParameterPanel> panel;
};

TEST_F(Panel, CardSwitchesChoicesAndResetsAreOneGestureEach) {
    open("skin");
    ASSERT_EQ(panel->rows().size(), 4u);
    const std::int32_t u = h.undoStarts();
    click(*panel, centre(areaOf("bool", "skinFaceOnly").rect), h.now());
    h.settle();
    republish();
    EXPECT_EQ(h.value("skinFaceOnly"), 0);
    EXPECT_EQ(h.undoStarts(), u + 1);
    EXPECT_EQ(h.undoEnds(), u + 1);

    // Slider: a press beside the knob grabs it and, released in place, writes nothing.
    const QXViewerPanelArea& row = areaOf("slider", "skinStrength");
    const double trackX = row.rect.minX() + 5;
    const double trackW = row.rect.width() - 10;
    const double knob = trackX + 0.6 * trackW;
    const double y = row.rect.minY() + 30;
    click(*panel, {knob + 3, y}, h.now());
    h.settle();
    EXPECT_EQ(h.undoStarts(), u + 1);
    // A press away from the knob moves the value to the pointer in one gesture.
    click(*panel, {knob + 20, y}, h.now());
    h.settle();
    republish();
    EXPECT_NEAR(h.value("skinStrength"), (knob + 20 - trackX) / trackW * 100, 1e-4);
    EXPECT_EQ(h.undoStarts(), u + 2);
    // Dragging the grabbed knob follows the pointer from where it was hit, live, in
    // one group closed at the release.
    const double at = trackX + (knob + 20 - trackX);  // the knob's place now
    panel->event(QXViewerEvent::MouseDown, {at + 2, y}, h.now());
    panel->event(QXViewerEvent::MouseDragged, {at + 2 - 0.1 * trackW, y}, h.now());
    h.settle();
    EXPECT_NEAR(h.value("skinStrength"), (at - 0.1 * trackW - trackX) / trackW * 100, 1e-4);
    EXPECT_EQ(h.undoStarts(), u + 3);
    EXPECT_EQ(h.undoEnds(), u + 2);
    panel->event(QXViewerEvent::MouseUp, {at + 2 - 0.1 * trackW, y}, h.now());
    h.settle();
    republish();
    EXPECT_EQ(h.undoEnds(), u + 3);
    click(*panel, centre(areaOf("reset", "skinStrength").rect), h.now());
    h.settle();
    republish();
    EXPECT_NEAR(h.value("skinStrength"), 60, 1e-6);
    EXPECT_EQ(h.undoStarts(), u + 4);
    EXPECT_EQ(h.undoEnds(), u + 4);

    // A choice steps through its allowed values: filmDensityMode [2, 1] at 2 writes 1.
    open("film");
    EXPECT_EQ(panel->capacity(), 5);
    click(*panel, centre(areaOf("previous").rect), h.now());
    EXPECT_EQ(panel->page(), 5);  // 29 rows: pages 0..5, wrapping
    click(*panel, centre(areaOf("next").rect), h.now());
    click(*panel, centre(areaOf("next").rect), h.now());
    EXPECT_EQ(panel->page(), 1);
    click(*panel, centre(areaOf("choice", "filmDensityMode").rect), h.now());
    h.settle();
    republish();
    EXPECT_EQ(h.value("filmDensityMode"), 1);
    EXPECT_EQ(h.undoStarts(), u + 5);
    // ... and at 1 wraps to the first allowed value, 2 (not to an option index).
    click(*panel, centre(areaOf("choice", "filmDensityMode").rect), h.now());
    h.settle();
    republish();
    EXPECT_EQ(h.value("filmDensityMode"), 2);
    EXPECT_EQ(h.undoStarts(), u + 6);
}

TEST_F(Panel, ASliderReleasedAtAPointThatIsNotANumberClosesItsGesture) {
    open("skin");
    const QXViewerPanelArea& row = areaOf("slider", "skinStrength");
    const double trackX = row.rect.minX() + 5;
    const double trackW = row.rect.width() - 10;
    const double y = row.rect.minY() + 30;
    // Released where no point is: the gesture ends, its undo group closes and the row
    // writes nothing more.
    for (double v : {double(NAN), double(INFINITY), -double(INFINITY)}) {
        panel->event(QXViewerEvent::MouseDown, {trackX + 0.2 * trackW, y}, h.now());
        panel->event(QXViewerEvent::MouseDragged, {trackX + 0.3 * trackW, y}, h.now());
        EXPECT_TRUE(panel->event(QXViewerEvent::MouseUp, {v, y}, h.now())) << v;
        EXPECT_FALSE(panel->capturing()) << v;
        h.settle();
        republish();
        EXPECT_EQ(h.undoStarts(), h.undoEnds()) << v;
        EXPECT_NEAR(h.value("skinStrength"), 30, 1e-4) << v;
    }
    // A press while a slider gesture is open (its mouse-up never came) closes it first.
    const std::int32_t before = h.undoStarts();
    const ns::Point reset = centre(areaOf("reset", "skinStrength").rect);
    panel->event(QXViewerEvent::MouseDown, {trackX + 0.2 * trackW, y}, h.now());
    panel->event(QXViewerEvent::MouseDown, reset, h.now());
    h.settle();
    EXPECT_EQ(h.undoStarts(), before + 1);
    EXPECT_EQ(h.undoEnds(), before + 1);
    panel->event(QXViewerEvent::MouseUp, reset, h.now());
    h.settle();
    EXPECT_EQ(h.undoStarts(), h.undoEnds());
    EXPECT_FALSE(panel->capturing());
}

TEST_F(Panel, CollapseCloseAndLayerChooserAreViewState) {
    open("skin");
    const auto values = h.values();
    const std::int32_t u = h.undoStarts();
    const std::string layer = h.insertLayer("skin", "base:skin");
    republish();
    ASSERT_EQ(panel->nodes().size(), 2u);
    EXPECT_EQ(panel->nodes()[1].title, panel->nodes()[0].title + " · 1");
    click(*panel, centre(areaOf("catalog").rect), h.now());
    ASSERT_TRUE(panel->catalogOpen());
    const QXViewerPanelArea* entry = nullptr;
    for (const auto& a : panel->areas())
        if (a.kind == "module" && a.nodeID == layer) entry = &a;
    ASSERT_TRUE(entry);
    click(*panel, centre(entry->rect), h.now());
    EXPECT_EQ(panel->nodeID(), layer);
    EXPECT_FALSE(panel->catalogOpen());

    click(*panel, centre(areaOf("open").rect), h.now());
    EXPECT_FALSE(panel->open());
    EXPECT_NEAR(panel->panelRect().height(), 30, 1e-9);
    for (const auto& a : panel->areas()) EXPECT_TRUE(a.kind == "open" || a.kind == "close") << a.kind;
    // Dragging the header moves the card and writes nothing.
    const Rect before = panel->panelRect();
    const Rect header = areaOf("open").rect;
    drag(*panel, {header.minX() + 20, header.midY()}, {header.minX() + 120, header.midY() + 50}, h.now());
    EXPECT_NEAR(panel->panelRect().minX() - before.minX(), 100, 1e-9);
    EXPECT_NEAR(panel->panelRect().minY() - before.minY(), 50, 1e-9);
    EXPECT_FALSE(panel->open());  // a drag is not a click
    click(*panel, centre(areaOf("close").rect), h.now());
    EXPECT_FALSE(panel->visible());
    EXPECT_EQ(panel->partAtPoint(centre(before)), 0);
    h.settle();
    EXPECT_EQ(h.undoStarts(), u);
    (void)values;
}

TEST_F(Panel, HslDragCapturesOutsideThePlotAndALayerNeverEditsTheBase) {
    open("hsl");
    ASSERT_TRUE(panel->graphMode());
    const std::int32_t u = h.undoStarts();
    Rect plot = areaOf("hslPlot").rect;
    panelDrag({plot.minX() + 0.3125 * plot.width(), plot.midY()}, {plot.minX() + 0.3125 * plot.width(), plot.minY() - 40});
    EXPECT_EQ(h.value("hsl0_2"), 100);
    EXPECT_EQ(h.undoStarts(), u + 1);
    EXPECT_EQ(h.undoEnds(), u + 1);

    const std::string layer = h.insertLayer("hsl", "base:hsl");
    republish();
    panel->setNodeID(layer);
    republish();
    EXPECT_EQ(panel->nodeID(), layer);
    const auto base = h.values();
    plot = areaOf("hslPlot").rect;
    panelDrag({plot.minX() + 0.3125 * plot.width(), plot.midY()},
              {plot.minX() + 0.3125 * plot.width(), plot.minY() + 0.25 * plot.height()});
    EXPECT_EQ(h.values(), base);
    EXPECT_NEAR(QXToolWithID(h.document(), layer)["values"]["hsl0_2"].doubleValue(), 50, 1e-5);

    // The axis buttons are view state.
    click(*panel, centre(areaOf("hslAxis").rect), h.now());
    click(*panel, centre(panel->areaForPart(22212)->rect), h.now());
    EXPECT_EQ(panel->hslAxis(), 2);
    EXPECT_EQ(h.values(), base);
}

TEST_F(Panel, SpiderDragMovesTheRealMeshAndActionsAreOneGesture) {
    open("spider");
    h.publish();
    prepare();
    const std::int32_t u = h.undoStarts();
    Rect plot = areaOf("spiderPlot").rect;
    const ns::Point node1{plot.minX() + 0.7 * plot.width(), plot.minY() + 0.5 * plot.height()};
    panelDrag(node1, {node1.x + 9, node1.y - 6});
    const ns::Value m1 = QXReadAssets(&h.probe, h.now()).spiderMesh();
    ASSERT_TRUE(m1.isData());
    ASSERT_EQ(m1.bytes().size(), qx::kSpiderMeshSize);
    EXPECT_GT(std::fabs(QXSpiderMesh(m1).x[1] - 0.7), 0.001);
    EXPECT_EQ(h.undoStarts(), u + 1);
    EXPECT_EQ(h.undoEnds(), u + 1);

    // A press far from every node selects nothing and writes nothing.
    panelDrag({plot.minX() + 2, plot.minY() + 2}, {plot.minX() + 30, plot.minY() + 30});
    EXPECT_EQ(h.undoStarts(), u + 1);

    // "色相 6" resamples to 12 hues in one gesture and clears the selection.
    click(*panel, centre(panel->areaForPart(22313)->rect), h.now());
    h.settle();
    republish();
    EXPECT_EQ(QXSpiderMesh(QXReadAssets(&h.probe, h.now()).spiderMesh()).hues, 12);
    EXPECT_EQ(panel->selectedSpider(), -1);
    EXPECT_EQ(h.undoStarts(), u + 2);
    EXPECT_EQ(h.undoEnds(), u + 2);
    EXPECT_EQ(panel->areaForPart(22313)->title, "色相 12");
}

TEST_F(Panel, WheelPressOutsideDoesNothingInsideJumpsInOneGesture) {
    open("grading");
    const std::int32_t u = h.undoStarts();
    const Rect wheel = panel->areaForPart(22103)->rect;
    click(*panel, {wheel.minX() + 1, wheel.minY() + 1}, h.now());
    h.settle();
    EXPECT_EQ(h.undoStarts(), u);
    click(*panel, {wheel.midX(), wheel.midY() - wheel.height() / 4}, h.now());
    h.settle();
    republish();
    EXPECT_NEAR(h.value("grade3_0"), 90, 1e-4);
    EXPECT_NEAR(h.value("grade3_1"), 50, 1e-4);
    EXPECT_EQ(h.undoStarts(), u + 1);
    EXPECT_EQ(h.undoEnds(), u + 1);
}

// The colour wheels keep a usable size and whole titles on every viewer, the low
// 640 x 400 one at 2x (a card cut short by its height) included: at least 40 pt
// across, inside the card, apart from each other, each title narrower than its box.
TEST_F(Panel, WheelsStayUsableWithWholeTitlesOnALowViewer) {
    struct Viewer {
        ns::Size size;
        double backing;
    };
    for (const Viewer v : {Viewer{{640, 400}, 2}, Viewer{{640, 400}, 1}, Viewer{{1280, 720}, 1}, Viewer{{1280, 720}, 2}}) {
        SCOPED_TRACE(std::to_string(v.size.width) + "x" + std::to_string(v.size.height) + "@" + std::to_string(v.backing));
        open("grading");
        prepare(v.size, v.backing);
        const double s = panel->scale();
        const Rect card = panel->drawingBounds();
        std::vector<Rect> wheels;
        for (const auto& a : panel->areas())
            if (a.kind == "wheel") wheels.push_back(a.rect);
        ASSERT_EQ(wheels.size(), 4u);
        for (std::size_t i = 0; i < wheels.size(); ++i) {
            const Rect& w = wheels[i];
            EXPECT_GE(w.width(), 40 * s) << i;
            EXPECT_TRUE(ns::ContainsRect(card, w)) << i;
            for (std::size_t j = i + 1; j < wheels.size(); ++j) EXPECT_FALSE(ns::IntersectsRect(w, wheels[j])) << i << j;
            ns::TextAttributes font;
            font.font = ns::Font::systemFontOfSize(10 * s, ns::FontWeightMedium);
            const std::string title = panel->areaForPart(22100 + std::int64_t(i))->title;
            EXPECT_LE(ns::SizeWithAttributes(title, font).width, w.width()) << title;
        }
    }
}

TEST_F(Panel, ValueTextAndValuesTheHostCannotHaveMeant) {
    open("film");
    struct Case {
        const char* key;
        double value;
        const char* text;
    };
    const Case cases[] = {
        {"filmHalation", 0.7, "开启"}, {"filmHalation", 0.5, "关闭"}, {"filmDensityMode", 1, nullptr},
        {"filmDensityMode", 3, "—"},   {"filmScatter", 12.345, "12.3"}, {"filmMix", 0.126, "0.13"},
        {"filmGrainHold", std::numeric_limits<double>::quiet_NaN(), "—"},
        // A value that rounds to zero shows no sign; one that does not keeps it.
        {"filmMix", -0.004, "0.00"},   {"filmMix", -0.0, "0.00"},       {"filmScatter", -0.04, "0.0"},
        {"filmMix", -0.006, "-0.01"},
    };
    for (const Case& c : cases) {
        const QXDescriptor* d = QXDescriptorForKey(c.key);
        ASSERT_TRUE(d);
        const std::string text = panel->valueText(d, c.value);
        if (c.text)
            EXPECT_EQ(text, c.text) << c.key;
        else
            EXPECT_EQ(text, d->options[1]) << c.key;  // 1 is the second allowed value
    }
    // A non-finite value in the published block shows as the default and is not
    // written back.
    QXUniforms record;
    QXReadUniforms(&h.probe, h.now(), &record);
    const QXDescriptor* mix = QXDescriptorForKey("filmMix");
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::memcpy(reinterpret_cast<std::uint8_t*>(&record) + mix->offset, &nan, sizeof nan);
    h.bridge.publishUniforms(&record, QXReadTools(&h.probe, h.now()).document(), h.now());
    prepare();
    EXPECT_EQ(panel->valueForDescriptor(mix), mix->defaultValue);
    const auto values = h.values();
    panel->draw();
    h.settle();
    EXPECT_EQ(h.values(), values);
    // Without a snapshot for the shown frame the card waits with no rows; the curve
    // panel lays out, draws and hits nothing.
    panel->prepare({1280, 720}, 1, Time::make(7, 24));
    EXPECT_EQ(areaOf("catalog").title, "等待当前帧…");
    for (const auto& a : panel->areas()) EXPECT_FALSE(a.descriptor) << a.kind;
    open("curve");
    panel->prepare({1280, 720}, 1, Time::make(7, 24));
    EXPECT_TRUE(panel->areas().empty());
    EXPECT_EQ(panel->partAtPoint({1100, 600}), 0);
    EXPECT_FALSE(panel->event(QXViewerEvent::MouseDown, {1100, 600}, Time::make(7, 24)));
}

// The ink of a button's label sits in the middle of its box: the "参数 ›" button and
// a switch row, measured on the drawn card (light label pixels on a dark surface).
TEST_F(Panel, DrawnValuesOfNegativeZeroShowNoSign) {
    // The HSL plot's point labels and the lens strength handle's label: negative zero
    // sits where zero sits, so the two drawings differ only if a label shows a sign.
    struct Page {
        const char* type;
        std::vector<std::string> keys;
    };
    const Page pages[] = {
        {"hsl", {"hsl0_0", "hsl0_1", "hsl0_2", "hsl0_3", "hsl0_4", "hsl0_5", "hsl0_6", "hsl0_7"}},
        {"lens", {"lensStrength"}},
    };
    for (const Page& page : pages) {
        SCOPED_TRACE(page.type);
        std::vector<std::shared_ptr<ns::BitmapImageRep>> drawn;
        for (const double zero : {0.0, -0.0}) {
            for (const std::string& key : page.keys)
                ASSERT_TRUE(h.host.setFloatValue(zero, QXDescriptorForKey(key)->pid, h.now()));
            h.publish();
            open(page.type);
            if (std::string(page.type) == "lens") panel->mouseMoved(centre(areaOf("lensStrength").rect));
            drawn.push_back(panel->drawIntoBitmap({1280, 720}, 1));
            ASSERT_TRUE(drawn.back());
        }
        ASSERT_EQ(drawn[0]->dataLength(), drawn[1]->dataLength());
        EXPECT_EQ(std::memcmp(drawn[0]->bitmapData(), drawn[1]->bitmapData(), drawn[0]->dataLength()), 0);
    }
}

TEST_F(Panel, ButtonLabelsAreDrawnMidBox) {
    struct Box {
        const char* type;
        const char* kind;
        const char* key;
    };
    for (const Box& b : {Box{"hsl", "graphMode", ""}, Box{"skin", "bool", "skinFaceOnly"}}) {
        SCOPED_TRACE(b.kind);
        open(b.type);
        prepare({640, 400}, 1);
        const Rect r = areaOf(b.kind, b.key).rect;
        const auto bitmap = panel->drawIntoBitmap({640, 400}, 1);
        ASSERT_TRUE(bitmap);
        double top = 1e9, bottom = -1e9;
        for (int y = int(r.minY()) + 3; y < int(r.maxY()) - 3; ++y) {
            for (int x = int(r.minX()) + 6; x < int(r.maxX()) - 6; ++x) {
                const std::uint8_t* px = bitmap->bitmapData() + y * bitmap->bytesPerRow() + 4 * x;
                if (px[0] > 170 && px[1] > 170 && px[2] > 170) {
                    top = std::min(top, double(y));
                    bottom = std::max(bottom, double(y + 1));
                }
            }
        }
        ASSERT_LT(top, bottom);
        EXPECT_NEAR((top + bottom) / 2, r.midY(), 1.5) << top << ".." << bottom << " in " << r.minY() << ".." << r.maxY();
    }
}

TEST_F(Panel, PagesDrawTheSameBytesOnAHostThreadAndMatchTheirGoldens) {
    struct Page {
        const char* type;
        const char* name;
    };
    struct Drawn {
        std::unique_ptr<QXViewerParameterPanel> panel;
        double scale;
        std::string name;
        std::shared_ptr<ns::BitmapImageRep> main;
    };
    const ns::Size canvas{640, 400};
    std::vector<Drawn> drawn;
    for (const Page& page : {Page{"skin", "card-rows"}, Page{"hsl", "card-hsl"}, Page{"spider", "card-spider"},
                             Page{"grading", "card-wheels"}, Page{"lens", "lens"}, Page{"curve", "curve"}}) {
        for (const double scale : {1.0, 2.0}) {
            open(page.type);
            prepare(canvas, scale);
            ASSERT_FALSE(panel->areas().empty()) << page.name;
            auto main = panel->drawIntoBitmap(canvas, scale);
            ASSERT_TRUE(main);
            const std::string name = std::string("panel-") + page.name + "-" + std::to_string(int(scale)) + "x";
            qxtest::expectMatchesGolden(*main, name);
            drawn.push_back({std::move(panel), scale, name, std::move(main)});
        }
    }
    // One host thread draws every page again (its own font map, as the on-screen
    // control's thread has).
    std::vector<std::shared_ptr<ns::BitmapImageRep>> other;
    std::thread([&] {
        for (const Drawn& d : drawn) other.push_back(d.panel->drawIntoBitmap(canvas, d.scale));
    }).join();
    ASSERT_EQ(other.size(), drawn.size());
    for (std::size_t i = 0; i < drawn.size(); ++i) {
        ASSERT_TRUE(other[i]);
        EXPECT_EQ(std::memcmp(drawn[i].main->bitmapData(), other[i]->bitmapData(), drawn[i].main->dataLength()), 0)
            << drawn[i].name;
    }
}

}  // namespace
