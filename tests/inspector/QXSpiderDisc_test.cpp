// SPDX-License-Identifier: Apache-2.0
// The spider disc and panel scripted as a user works them, through the window, with
// the panel writing through the graphic writer into the fake host: node drags with
// the spoke following, multi-select, ring and spoke selection, Shift pin, right-click
// reset, Escape mid-drag, resolution changes and the link, each gesture counted as
// one undo group; the disc geometry as tables; the mesh through the preset's JSON
// form; bad and refused meshes.
#include "inspector/QXSpiderPanel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>

#include "appkit/NSWindow.h"
#include "appkit/testing/NSEventBuilders.h"
#include "appkit/testing/NSViewProbes.h"
#include "foundation/NSJSON.h"
#include "QXEditorTestHost.h"

namespace {

namespace nt = ns::testing;
using qx::QXSpiderDisc;
using qx::QXSpiderPanel;
using qx::SpiderMesh;

TEST(QXSpiderDiscGeometry, DiscRectNodePointsAndHitTest) {
    EXPECT_EQ(qx::QXSpiderDiscRect({310, 300}), (ns::Rect{21, 16, 268, 268}));
    EXPECT_EQ(qx::QXSpiderDiscRect({200, 400}), (ns::Rect{16, 116, 168, 168}));
    const SpiderMesh m = qx::defaultMesh();
    const ns::Size size{310, 300};
    const ns::Point centre = qx::QXSpiderNodePoint(size, m, 30);
    EXPECT_EQ(centre.x, 155);
    EXPECT_EQ(centre.y, 150);
    // Node 4 (spoke 0, outer ring) at the right rim.
    const ns::Point rim = qx::QXSpiderNodePoint(size, m, 4);
    EXPECT_NEAR(rim.x, 289, 1e-5);
    EXPECT_NEAR(rim.y, 150, 1e-5);
    struct Case {
        ns::Point p;
        std::int64_t node;
    } cases[] = {
        {centre, 30},
        {{rim.x + 13.9, rim.y}, 4},
        {{rim.x + 14, rim.y}, -1},  // strictly closer than 14
        {{0, 0}, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(qx::QXSpiderHitNode(size, m, c.p), c.node) << c.p.x << "," << c.p.y;
    // Equal distance to two nodes: the lower index wins.
    SpiderMesh twin = m;
    twin.x[7] = twin.x[3];
    twin.y[7] = twin.y[3];
    EXPECT_EQ(qx::QXSpiderHitNode(size, twin, qx::QXSpiderNodePoint(size, twin, 7)), 3);
}

TEST(QXSpiderPanelGeometry, TheResolutionRowStaysInsideThePanel) {
    using Row = qx::QXSpiderResolutionRow;
    struct Case {
        double width, linkWidth;
        Row row;
    } cases[] = {
        // Wide enough for the row as it stands: the box flush right, or at 205 next to
        // the saturation pop-up.
        {344, 40, {{0, 307, 32, 20}, {33, 301, 60, 27}, {99, 307, 43, 20}, {142, 301, 60, 27}, {283, 304, 61, 23}}},
        {310, 40, {{0, 307, 32, 20}, {33, 301, 60, 27}, {99, 307, 43, 20}, {142, 301, 60, 27}, {249, 304, 61, 23}}},
        {266, 40, {{0, 307, 32, 20}, {33, 301, 60, 27}, {99, 307, 43, 20}, {142, 301, 60, 27}, {205, 304, 61, 23}}},
        // Narrower: the box at its own width, flush right; the pop-ups shrink only when
        // the box would otherwise meet the saturation pop-up.
        {264, 40, {{0, 307, 32, 20}, {33, 301, 60, 27}, {99, 307, 43, 20}, {142, 301, 60, 27}, {224, 304, 40, 23}}},
        {224, 40, {{0, 307, 32, 20}, {33, 301, 49.5, 27}, {88.5, 307, 43, 20}, {131.5, 301, 49.5, 27}, {184, 304, 40, 23}}},
        {224, 70, {{0, 307, 32, 20}, {33, 301, 39, 27}, {78, 307, 43, 20}, {121, 301, 39, 27}, {163, 304, 61, 23}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " " + std::to_string(c.linkWidth));
        const Row row = qx::QXLayoutSpiderResolutionRow(c.width, c.linkWidth);
        EXPECT_EQ(row.huesLabel, c.row.huesLabel);
        EXPECT_EQ(row.hues, c.row.hues);
        EXPECT_EQ(row.saturationLabel, c.row.saturationLabel);
        EXPECT_EQ(row.saturation, c.row.saturation);
        EXPECT_EQ(row.link, c.row.link);
    }
}

class QXSpiderPanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        content = std::make_shared<ns::View>(ns::Rect{0, 0, 400, 780});
        window.setContentView(content);
        panel = std::make_shared<QXSpiderPanel>(ns::Rect{0, 340, 310, 440});
        content->addSubview(panel);
        panel->layoutSubtreeIfNeeded();
        disc = panel->disc();
        panel->setDelegate(&fixture.writer);
        fixture.refresh = [this] {
            const QXAssetState state = QXReadAssets(&fixture.host, ns::Time());
            const ns::Value& mesh = state.spiderMesh();
            panel->setMesh(mesh.isData() ? mesh.bytes() : ns::Bytes{}, state.spiderLinked());
        };
        fixture.refresh();
    }

    // Every change report of the disc reaches the host as one mesh write.
    int changes() const { return fixture.host.customWrites; }

    SpiderMesh hostMesh() {
        return QXSpiderMesh(QXReadAssets(&fixture.host, ns::Time()).spiderMesh());
    }

    // Press on a node, drag half-way and all the way, release there.
    void dragNode(std::int64_t node, double dx, double dy, ns::EventModifierFlags flags = 0) {
        const ns::Point p = disc->point(node);
        nt::deliver(*disc, nt::mouseDown(*disc, p, 1, flags));
        nt::deliver(*disc, nt::mouseDragged(*disc, {p.x + dx / 2, p.y + dy / 2}));
        nt::deliver(*disc, nt::mouseDragged(*disc, {p.x + dx, p.y + dy}));
        nt::deliver(*disc, nt::mouseUp(*disc, {p.x + dx, p.y + dy}));
    }
    void clickNode(std::int64_t node, ns::EventModifierFlags flags = 0) {
        nt::click(*disc, disc->point(node), 1, flags);
    }

    qx::testing::EditorHost fixture;
    ns::Window window{{0, 0, 400, 780}, ns::WindowStyleMaskBorderless};
    std::shared_ptr<ns::View> content;
    std::shared_ptr<QXSpiderPanel> panel;
    std::shared_ptr<QXSpiderDisc> disc;
};

TEST_F(QXSpiderPanelTest, DefaultIsSixBySixWithThirtyOneNodes) {
    EXPECT_EQ(disc->frame(), (ns::Rect{0, 0, 310, 300}));
    EXPECT_EQ(disc->hueCount(), 6);
    EXPECT_EQ(disc->saturationCount(), 6);
    EXPECT_EQ(disc->nodeCount(), 31);
    EXPECT_TRUE(disc->variableMesh());
    EXPECT_EQ(panel->huesPopUp()->selectedTag(), 6);
    EXPECT_EQ(panel->saturationPopUp()->selectedTag(), 6);
    EXPECT_EQ(panel->link()->state(), ns::ControlStateValueOn);
    EXPECT_EQ(fixture.host.actionStarts, 0);
}

TEST_F(QXSpiderPanelTest, NodeDragMovesTheSpokeInOneUndoGroup) {
    const SpiderMesh before = disc->mesh();
    dragNode(2, 18, 8);
    const SpiderMesh after = hostMesh();
    EXPECT_GT(after.x[0], before.x[0]);
    EXPECT_GT(after.x[1], before.x[1]);
    EXPECT_GT(after.x[3], before.x[3]);
    EXPECT_EQ(after.x[4], before.x[4]);  // the pinned outer ring stays
    EXPECT_EQ(after.x[5], before.x[5]);  // the next spoke stays
    EXPECT_EQ(after.pins[2], 1);
    EXPECT_NEAR(after.x[2] - before.x[2], 18.0 / 268, 1e-6);
    EXPECT_NEAR(after.y[2] - before.y[2], 8.0 / 268, 1e-6);
    EXPECT_EQ(std::memcmp(&after, &disc->mesh(), sizeof after), 0);
    fixture.expectGroups(1);
    EXPECT_EQ(fixture.host.undoTitles.back(), "调整蜘蛛盘");
    EXPECT_EQ(changes(), 2);  // one write per drag step

    // A pinned anchor can still be dragged itself.
    clickNode(3, ns::EventModifierFlagShift);
    EXPECT_TRUE(disc->pinned().count(3));
    const float x3 = disc->mesh().x[3];
    dragNode(3, 8, 0);
    EXPECT_GT(disc->mesh().x[3], x3);
    EXPECT_GT(hostMesh().x[3], x3);
}

TEST_F(QXSpiderPanelTest, SelectionPinAndRightClickReset) {
    clickNode(1);
    clickNode(2, ns::EventModifierFlagCommand);
    EXPECT_EQ(disc->selection(), (qx::QXIndexSet{1, 2}));
    disc->selectRing();
    EXPECT_EQ(disc->selection().size(), 12u);
    disc->selection().clear();
    clickNode(0);
    disc->selectSpoke();
    EXPECT_EQ(disc->selection(), (qx::QXIndexSet{0, 1, 2, 3, 4}));
    EXPECT_EQ(fixture.host.actionStarts, 0);  // selecting writes nothing

    // Shift pins without touching the selection.
    clickNode(3, ns::EventModifierFlagShift);
    EXPECT_TRUE(disc->pinned().count(3));
    EXPECT_EQ(disc->selection().size(), 5u);
    EXPECT_EQ(hostMesh().pins[3], 1);

    // Right click: neutral and unpinned; a fixed node stays pinned.
    dragNode(3, 10, 10);
    nt::deliver(*disc, nt::rightMouseDown(*disc, disc->point(3)));
    const SpiderMesh neutral = qx::defaultMesh();
    EXPECT_EQ(disc->mesh().x[3], neutral.x[3]);
    EXPECT_EQ(disc->mesh().y[3], neutral.y[3]);
    EXPECT_FALSE(disc->pinned().count(3));
    EXPECT_EQ(hostMesh().pins[3], 0);
    EXPECT_TRUE(disc->selection().empty());
    nt::deliver(*disc, nt::rightMouseDown(*disc, disc->point(30)));
    EXPECT_TRUE(disc->pinned().count(30));
    EXPECT_TRUE(disc->pinned().count(4));

    // Right click on empty space does nothing.
    const int writes = fixture.host.customWrites;
    nt::deliver(*disc, nt::rightMouseDown(*disc, {2, 2}));
    EXPECT_EQ(fixture.host.customWrites, writes);
}

TEST_F(QXSpiderPanelTest, EscapeMidDragRestoresTheStartMeshAndPins) {
    dragNode(1, 5, 5);
    clickNode(3, ns::EventModifierFlagShift);
    const ns::Bytes start = disc->meshData();
    const ns::Point p = disc->point(2);
    nt::deliver(*disc, nt::mouseDown(*disc, p));
    nt::deliver(*disc, nt::mouseDragged(*disc, {p.x + 10, p.y + 5}));
    EXPECT_NE(disc->meshData(), start);
    EXPECT_TRUE(fixture.host.undoActive);
    window.sendEvent(nt::escapeKey());
    EXPECT_EQ(disc->meshData(), start);
    EXPECT_EQ(qx::meshData(hostMesh()), start);
    EXPECT_FALSE(disc->isDragging());
    fixture.expectGroups(2);
    nt::deliver(*disc, nt::mouseUp(*disc, {p.x + 10, p.y + 5}));
    fixture.expectGroups(2);
}

TEST_F(QXSpiderPanelTest, MarqueeSelectsAndEscapeRestoresTheSelection) {
    clickNode(0);
    const ns::Rect r = disc->discRect();
    // From empty space between spokes 0 and 1 around node 1 (spoke 0, ring 1) alone.
    nt::deliver(*disc, nt::mouseDown(*disc, {r.midX() + 40, r.midY() + 20}, 1, ns::EventModifierFlagCommand));
    EXPECT_TRUE(disc->isMarqueeActive());
    nt::deliver(*disc, nt::mouseDragged(*disc, {r.midX() + 60, r.midY() - 10}));
    EXPECT_EQ(disc->selection(), (qx::QXIndexSet{0, 1}));
    window.sendEvent(nt::escapeKey());
    EXPECT_EQ(disc->selection(), (qx::QXIndexSet{0}));
    EXPECT_EQ(fixture.host.actionStarts, 0);
}

TEST_F(QXSpiderPanelTest, ResolutionResetAndKeys) {
    dragNode(2, 18, 8);
    disc->changeHueCount(12, 8);
    SpiderMesh m = hostMesh();
    EXPECT_EQ(m.hues, 12);
    EXPECT_EQ(m.rings, 7);
    const auto dx = [&](int node) {
        return double(m.x[node]) - double(qx::neutralPosition(12, 7, node / 7, node % 7).x);
    };
    EXPECT_NE(0.8 * dx(3) + 0.2 * dx(4), 0);
    disc->resetMesh();
    m = hostMesh();
    EXPECT_EQ(m.hues, 12);
    EXPECT_EQ(m.rings, 7);
    EXPECT_EQ(m.x[2], qx::neutralPosition(12, 7, 0, 2).x);

    disc->changeHueCount(6, 6);
    window.makeFirstResponder(disc.get());
    window.sendEvent(nt::tabKey());
    EXPECT_EQ(disc->selected(), 0);
    window.sendEvent(nt::keyDown("\t", ns::KeyCodeTab, ns::EventModifierFlagShift));
    EXPECT_EQ(disc->selected(), 30);
    EXPECT_EQ(disc->selection(), (qx::QXIndexSet{30}));

    // Arrows with an empty selection change nothing and report nothing.
    disc->selection().clear();
    const int before = changes();
    window.sendEvent(nt::keyDown("\xEF\x9C\x80", 126));
    EXPECT_EQ(changes(), before);
    // An arrow nudge moves the selection from the current mesh, one write, no group.
    clickNode(1);
    const float y1 = disc->mesh().y[1];
    const int groups = fixture.host.undoStarts;
    window.sendEvent(nt::keyDown("\xEF\x9C\x80", 126));
    EXPECT_FLOAT_EQ(disc->mesh().y[1], y1 - 0.005f);
    EXPECT_EQ(hostMesh().y[1], disc->mesh().y[1]);
    EXPECT_EQ(fixture.host.undoStarts, groups);
    // Command-A selects every node; Space pins them all.
    window.sendEvent(nt::keyDown("a", 0, ns::EventModifierFlagCommand));
    EXPECT_EQ(disc->selection().size(), 31u);
    window.sendEvent(nt::keyDown(" ", 49));
    EXPECT_EQ(disc->pinned().size(), 31u);
}

TEST_F(QXSpiderPanelTest, DoubleClickAndDeleteResetTheSelection) {
    dragNode(2, 18, 8);
    ASSERT_NE(disc->mesh().x[2], qx::defaultMesh().x[2]);
    const int groups = fixture.host.undoStarts;
    nt::deliver(*disc, nt::mouseDown(*disc, disc->point(2), 2));
    nt::deliver(*disc, nt::mouseUp(*disc, disc->point(2)));
    EXPECT_EQ(hostMesh().x[2], qx::defaultMesh().x[2]);
    EXPECT_EQ(hostMesh().pins[2], 0);
    EXPECT_FALSE(disc->isDragging());
    EXPECT_EQ(fixture.host.undoStarts, groups);  // a reset, not a drag

    dragNode(1, -12, 4);
    window.sendEvent(nt::deleteKey());
    EXPECT_EQ(hostMesh().x[1], qx::defaultMesh().x[1]);
    EXPECT_EQ(disc->selection(), (qx::QXIndexSet{1}));  // the selection stays
}

TEST_F(QXSpiderPanelTest, LinkedResolutionAndTheLinkBox) {
    panel->saturationPopUp()->selectItemWithTag(12);
    const int writes = fixture.host.customWrites;
    panel->resolutionChanged(*panel->saturationPopUp());
    EXPECT_EQ(fixture.host.customWrites, writes + 1);
    EXPECT_EQ(hostMesh().hues, 12);
    EXPECT_EQ(hostMesh().rings, 11);

    panel->link()->performClick();  // off
    EXPECT_FALSE(QXReadAssets(&fixture.host, ns::Time()).spiderLinked());
    panel->huesPopUp()->selectItemWithTag(8);
    panel->resolutionChanged(*panel->huesPopUp());
    EXPECT_EQ(hostMesh().hues, 8);
    EXPECT_EQ(hostMesh().rings, 11);

    const int beforeLink = fixture.host.customWrites;
    panel->link()->performClick();  // on: 8 x 12 becomes 8 x 8, written once
    EXPECT_EQ(fixture.host.customWrites, beforeLink + 1);
    EXPECT_EQ(hostMesh().hues, 8);
    EXPECT_EQ(hostMesh().rings, 7);
    EXPECT_TRUE(QXReadAssets(&fixture.host, ns::Time()).spiderLinked());

    const ns::Bytes same = disc->meshData();
    panel->link()->performClick();  // off, then on while equal: the mesh unchanged
    panel->link()->performClick();
    EXPECT_EQ(qx::meshData(hostMesh()), same);
    EXPECT_TRUE(QXReadAssets(&fixture.host, ns::Time()).spiderLinked());
}

TEST_F(QXSpiderPanelTest, CommandButtons) {
    clickNode(1);
    panel->commandButton(201)->performClick();
    EXPECT_TRUE(disc->pinned().count(1));
    panel->commandButton(201)->performClick();
    EXPECT_FALSE(disc->pinned().count(1));
    panel->commandButton(203)->performClick();
    EXPECT_EQ(disc->selection().size(), 6u);
    panel->commandButton(204)->performClick();
    EXPECT_EQ(disc->selection().size(), 30u);  // every spoke of the ring
    dragNode(2, 10, 0);
    panel->commandButton(205)->performClick();
    EXPECT_EQ(disc->mesh().x[2], qx::defaultMesh().x[2]);
    dragNode(2, 10, 0);
    panel->commandButton(202)->performClick();
    EXPECT_EQ(qx::meshData(hostMesh()), qx::meshData(qx::defaultMesh()));
    EXPECT_EQ(panel->commandButton(203)->accessibilityLabel(), "选择整环");
    EXPECT_EQ(panel->commandButton(206), nullptr);
}

TEST_F(QXSpiderPanelTest, BadOrRefusedMeshesAreShownAsTheHostHasThem) {
    dragNode(2, 18, 8);
    const int writes = fixture.host.customWrites;
    const int actions = fixture.host.actionStarts;
    SpiderMesh bad = disc->mesh();
    bad.x[0] = NAN;
    for (const ns::Bytes& data : {qx::meshData(bad), ns::Bytes(4987, 0), ns::Bytes{}}) {
        panel->setMesh(data, true);
        EXPECT_EQ(disc->meshData(), qx::meshData(qx::defaultMesh()));
    }
    EXPECT_EQ(fixture.host.customWrites, writes);
    EXPECT_EQ(fixture.host.actionStarts, actions);

    // The host refuses the asset write: after the refresh the disc shows its mesh.
    fixture.refresh();
    const ns::Bytes stored = disc->meshData();
    fixture.host.refused.insert(QXAssetsParameterID);
    dragNode(1, -20, 0);
    EXPECT_EQ(disc->meshData(), stored);
    fixture.expectGroups(2);
}

TEST_F(QXSpiderPanelTest, MeshRoundTripsThroughThePresetJSON) {
    dragNode(2, 18, 8);
    clickNode(7, ns::EventModifierFlagShift);
    const SpiderMesh m = hostMesh();
    ns::Array xs, ys, pins;
    for (int i = 0; i <= m.centre(); ++i) {
        xs.emplace_back(m.x[i]);
        ys.emplace_back(m.y[i]);
        pins.emplace_back(int(m.pins[i]));
    }
    const ns::Value preset(ns::Dictionary{{"hues", m.hues}, {"saturation", m.rings + 1}, {"x", xs},
                                          {"y", ys}, {"pins", pins}, {"linked", true}});
    const auto text = ns::valueToJSON(preset, {}, nullptr);
    ASSERT_TRUE(text);
    const auto parsed = ns::jsonToValue(*text, nullptr);
    ASSERT_TRUE(parsed);
    const ns::Value blob = QXSpiderFromJSON(*parsed);
    ASSERT_TRUE(blob.isData());
    EXPECT_EQ(blob.bytes(), qx::meshData(m));

    // And back into the panel, then resampled and back: the positions survive.
    panel->setMesh(blob.bytes(), true);
    EXPECT_EQ(disc->meshData(), qx::meshData(m));
    const SpiderMesh there = qx::resampleMesh(qx::resampleMesh(m, 12, 6), 6, 6);
    for (int i = 0; i <= m.centre(); ++i) EXPECT_NEAR(there.x[i], m.x[i], 2e-7) << i;

    ns::Dictionary wrong = preset.mutableDictionary();
    wrong["hues"] = 7;
    EXPECT_TRUE(QXSpiderFromJSON(ns::Value(wrong)).isNil());
}

TEST(QXSpiderPanelLayout, VerticalAndHorizontalFrames) {
    auto shared = std::make_shared<QXSpiderPanel>(ns::Rect{0, 0, 310, 440});
    QXSpiderPanel& panel = *shared;
    panel.layoutSubtreeIfNeeded();
    EXPECT_EQ(panel.disc()->frame(), (ns::Rect{0, 0, 310, 300}));
    EXPECT_EQ(panel.viewWithTag(101)->frame(), (ns::Rect{0, 307, 32, 20}));
    EXPECT_EQ(panel.saturationPopUp()->frame(), (ns::Rect{142, 301, 60, 27}));
    EXPECT_EQ(panel.link()->frame(), (ns::Rect{249, 304, 61, 23}));
    EXPECT_EQ(panel.status()->frame(), (ns::Rect{2, 334, 306, 36}));
    EXPECT_EQ(panel.commandButton(202)->frame(), (ns::Rect{157.5, 375, 152.5, 27}));
    EXPECT_EQ(panel.commandButton(205)->frame(), (ns::Rect{2 * 105, 406, 100, 27}));

    auto row = std::make_shared<ns::View>();
    ns::View& accessory = *row;
    panel.addSubview(row);
    panel.setAccessoryRow(row.get());
    panel.setHorizontalLayout(true);
    panel.setFrame({0, 0, 600, 300});
    panel.layoutSubtreeIfNeeded();
    EXPECT_EQ(panel.disc()->frame(), (ns::Rect{0, 0, 288, 288}));
    EXPECT_EQ(panel.huesPopUp()->frame(), (ns::Rect{366, 2, 224, 26}));
    EXPECT_EQ(accessory.frame(), (ns::Rect{308, 89, 282, 33}));
    EXPECT_EQ(panel.commandButton(203)->frame(), (ns::Rect{308, 156, 138, 26}));
    EXPECT_EQ(panel.commandButton(204)->frame(), (ns::Rect{452, 156, 138, 26}));
    EXPECT_EQ(panel.status()->frame(), (ns::Rect{308, 218, 282, 82}));
    EXPECT_FALSE(panel.status()->isHidden());
    panel.setFrame({0, 0, 600, 237});
    panel.layoutSubtreeIfNeeded();
    EXPECT_TRUE(panel.status()->isHidden());
    EXPECT_EQ(panel.disc()->frame(), (ns::Rect{0, 0, 237, 237}));
}

// The rows of a label's own drawing that hold ink, first and last (-1 when none).
std::pair<int, int> spiderStatusInkRows(ns::TextField& label) {
    const auto bitmap = ns::testing::drawViewDirectly(label);
    const int w = bitmap->pixelsWide(), h = bitmap->pixelsHigh();
    const std::uint8_t* data = bitmap->bitmapData();
    int first = -1, last = -1;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (data[static_cast<std::size_t>(y) * bitmap->bytesPerRow() + 4 * static_cast<std::size_t>(x) + 3] > 40) {
                if (first < 0) first = y;
                last = y;
            }
    return {first, last};
}

TEST(QXSpiderPanelLayout, HintWrapsToTwoLinesAndNamesThisBuildsModifier) {
    for (const double width : {280.0, 320.0, 400.0}) {
        auto panel = std::make_shared<QXSpiderPanel>(ns::Rect{0, 0, width, 440});
        panel->layoutSubtreeIfNeeded();
        ns::TextField& status = *panel->status();
        const std::string hint = status.stringValue();
        EXPECT_NE(hint.find("Ctrl 多选"), std::string::npos) << hint;
        EXPECT_EQ(hint.find("⌘"), std::string::npos) << hint;
        // The whole hint, wrapped at the label's width by the text layer itself, fits the
        // 36-point frame: nothing after the first line is lost.
        auto measure = ns::TextField::wrappingLabelWithString(hint);
        measure->setFont(status.font());
        const double wrapped = measure->heightForWidth(status.frame().width());
        EXPECT_LE(wrapped, status.frame().height()) << width;
        // Drawn, the hint covers as many lines as it wraps to (two at 280), not one
        // truncated line.
        const double line = status.font().lineHeight();
        auto [first, last] = spiderStatusInkRows(status);
        ASSERT_GE(first, 0) << width;
        if (wrapped > 1.5 * line) {
            EXPECT_GT(last - first, 1.5 * line) << width;
        }
        EXPECT_EQ(width == 280, wrapped > 1.5 * line) << width;
        // The selection summary has two lines of its own and says Ctrl too.
        panel->disc()->selection() = {3};
        panel->disc()->selectRing();
        EXPECT_NE(status.stringValue().find("\nCtrl 多选"), std::string::npos) << status.stringValue();
        std::tie(first, last) = spiderStatusInkRows(status);
        EXPECT_GT(last - first, 1.5 * line) << width;
    }
}

}  // namespace

namespace {

TEST(QXSpiderDiscLegacy, LegacyGridGradeAndPinData) {
    auto disc = std::make_shared<QXSpiderDisc>(ns::Rect{0, 0, 310, 300});
    // A new disc shows the legacy 16 x 5 grid and has no mesh to write.
    EXPECT_FALSE(disc->variableMesh());
    EXPECT_EQ(disc->hueCount(), 16);
    EXPECT_EQ(disc->saturationCount(), 6);
    EXPECT_TRUE(disc->meshData().empty());
    EXPECT_EQ(disc->pinned().size(), 16u + 1u);  // the outer ring and the centre

    ns::Bytes pins(81, 0);
    pins[7] = 1;
    disc->setPinData(pins);
    EXPECT_TRUE(disc->pinned().count(7));
    EXPECT_EQ(disc->pinData()[7], 1);
    disc->setPinData(ns::Bytes(80, 1));  // not 81 bytes: only the fixed pins
    EXPECT_FALSE(disc->pinned().count(7));

    // A grade with moved spider lanes rebuilds the grid from them.
    qx::QXGrade grade = disc->grade();
    grade.spiderX[2] += 0.05f;
    disc->setGrade(grade);
    EXPECT_EQ(disc->mesh().x[2], grade.spiderX[2]);

    // A valid blob switches to the variable mesh; an edit mirrors it into the grade.
    qx::QXGrade seen{};
    int reports = 0;
    disc->setChanged([&](const qx::QXGrade& g, const ns::Bytes& p) {
        seen = g;
        ++reports;
        EXPECT_EQ(p.size(), 81u);
    });
    disc->setMeshData(qx::meshData(qx::neutralMesh(8, 8)));
    EXPECT_TRUE(disc->variableMesh());
    EXPECT_EQ(reports, 0);  // applying a mesh reports nothing
    disc->selection() = {3};
    disc->moveFrom(disc->grade(), 0.02f, 0);
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(seen.spiderEnabled, 1);
    const qx::QXGrade mirrored = qx::meshLegacyGrade(seen, disc->mesh());
    EXPECT_EQ(std::memcmp(mirrored.spiderX, seen.spiderX, sizeof seen.spiderX), 0);
    // A move that changes nothing reports nothing; interaction off gates the edits.
    disc->moveFrom(disc->grade(), 0, 0);
    disc->setInteractionEnabled(false);
    disc->resetSelected();
    disc->toggleLock();
    disc->changeHueCount(12, 12);
    EXPECT_EQ(reports, 1);
    disc->resetMesh();  // not gated
    EXPECT_EQ(reports, 2);
    EXPECT_EQ(disc->meshData(), qx::meshData(qx::neutralMesh(8, 8)));
}

TEST(QXSpiderDiscAccessibility, ValueAndPress) {
    auto disc = std::make_shared<QXSpiderDisc>(ns::Rect{0, 0, 310, 300});
    disc->setMeshData(qx::meshData(qx::defaultMesh()));
    EXPECT_EQ(disc->accessibilityValue().string(), "拖动一点，周围自由点自动联动");
    EXPECT_TRUE(disc->accessibilityPerformPress());
    EXPECT_EQ(disc->selection(), (qx::QXIndexSet{0}));
    disc->setSelected(-1);
    EXPECT_EQ(disc->accessibilityValue().string(), "已选 1 点，主点 1，X 0.6000，Y 0.5000，固定点仍可拖动");
}

}  // namespace
