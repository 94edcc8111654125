// SPDX-License-Identifier: Apache-2.0
// The on-screen control on the canvas probe (image at x 40..600, y 55..370 of a
// 640 x 400 canvas, y up), driven by host events: hit-test tables on fixed mask
// states, event scripts that draw, move, close and cancel masks, set a level line
// and place and move a clone stamp (each one undo group, none writing when the
// playhead moved), the overlay read back from the destination texture (transparent
// around the controls) and goldens of it, and the bad input a host can send.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "QXInkContrast.h"
#include "ViewerRailFixture.h"
#include "appkit/NSBitmapImageRep.h"
#include "effect/QXColorTables.h"
#include "effect/QXModel.h"
#include "effect/QXParameters.h"
#include "effect/QXToolState.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSRunLoop.h"
#include "fxplug/testing/QXDiagnosticManager.h"
#include "fxplug/testing/QXDiagnosticTile.h"
#include "fxplug/testing/QXOnScreenControlDriver.h"
#include "fxplug/testing/QXToolCanvasProbe.h"
#include "metal/MTLDevice.h"
#include "metal/MTLHalf.h"
#include "metal/MTLTexture.h"
#include "plugin/QXPlugIn.h"
#include "viewer/QXToolOSC.h"
#include "viewer/QXToolOSC+Geometry.h"
#include "viewer/QXViewerControls.h"
#include "viewer/QXViewerParameterPanel.h"

namespace {

using fx::testing::QXDiagnosticManager;
using fx::testing::QXDiagnosticTile;
using fx::testing::QXHostEvent;
using fx::testing::QXOnScreenControlDriver;
using fx::testing::QXToolCanvasProbe;

const ns::Time kZero = ns::Time::zero();

class CountingHost : public QXDiagnosticManager {
public:
    bool startUndoGroup(const std::string& name) override {
        titles.push_back(name);
        return QXDiagnosticManager::startUndoGroup(name);
    }
    bool setCustomParameterValue(const ns::Value& value, fx::ParameterID id, const ns::Time& time) override {
        if (id == QXToolsParameterID) ++documentWrites;
        return QXDiagnosticManager::setCustomParameterValue(value, id, time);
    }
    void startAction(const void* initiator) override {
        ++actionStarts;
        QXDiagnosticManager::startAction(initiator);
    }
    void endAction(const void* initiator) override {
        ++actionEnds;
        QXDiagnosticManager::endAction(initiator);
    }
    int documentWrites = 0;
    std::atomic<int> actionStarts{0}, actionEnds{0};
    std::vector<std::string> titles;
};

void pump(double seconds = 0.05) { ns::RunLoop::main().runUntil(ns::uptime() + seconds); }

// The host point of an image position (u right, v down, both 0..1).
struct HostPoint {
    double x, y;
};
HostPoint at(double u, double v) { return {40 + 560 * u, 370 - 315 * v}; }

QXHostEvent hostEvent(std::int64_t code, HostPoint p, ns::Time time = ns::Time::zero()) {
    QXHostEvent event;
    event.code = code;
    event.x = p.x;
    event.y = p.y;
    event.time = time;
    return event;
}

ns::Value boxMask(std::uint32_t kind, double cx, double cy, double w, double h) {
    ns::Value mask = QXNewMask(kind);
    QXMaskParameters p = QXMaskAtTime(mask, ns::Time::invalid());
    p.centerX = float(cx);
    p.centerY = float(cy);
    p.width = float(w);
    p.height = float(h);
    p.angle = 0;
    p.feather = 0;
    ns::Dictionary m = mask.mutableDictionary();
    m["parameters"] = QXMaskParametersData(p);
    return ns::Value(std::move(m));
}

ns::Value withNodes(ns::Value mask, const std::vector<std::array<float, 6>>& nodes) {
    ns::Bytes bytes(nodes.size() * 24);
    std::memcpy(bytes.data(), nodes.data(), bytes.size());
    ns::Dictionary m = mask.mutableDictionary();
    m["nodes"] = ns::Value::data(std::move(bytes));
    return ns::Value(std::move(m));
}

ns::Value documentWithHSL(const std::vector<ns::Value>& masks) {
    ns::Dictionary d = QXInitialToolDocument().mutableDictionary();
    d["baseMasks"] = ns::Value(ns::Dictionary{{"hsl", ns::Value(ns::Array(masks.begin(), masks.end()))}});
    return ns::Value(std::move(d));
}

class ToolOSC : public ::testing::Test {
protected:
    void SetUp() override {
        QXColorTables::setBundleDirectory(QX_BUNDLE_DIR);
        ASSERT_TRUE(QXCreateParameters(&host, nullptr));
        rect = boxMask(QXMaskKindRectangle, 0.5, 0.5, 0.4, 0.3);
        store(documentWithHSL({rect}));
        effect = std::make_unique<QXPlugIn>(&probe);
        effect->scheduleToolCanvasRegistration();
        pump();
        select(rect);
        control = std::make_unique<QXToolOSC>(&probe);
        driver = std::make_unique<QXOnScreenControlDriver>(*control);
        device = mtl::CopyAllDevices().front();
        tile = QXDiagnosticTile::create(device, 640, 400);
        ASSERT_NE(tile, nullptr);
        draw();
        reset();
    }
    void TearDown() override {
        pump(0.02);
        control.reset();
        effect.reset();
    }

    void store(const ns::Value& document) { ASSERT_TRUE(QXWriteTools(&host, document, kZero)); }
    ns::Value stored() { return QXReadTools(&host, kZero).document(); }
    void select(const ns::Value& mask, ns::Dictionary extra = {}) {
        extra["node"] = "base:hsl";
        extra["mask"] = mask["id"];
        extra["document"] = stored();
        ns::NotificationCenter::defaultCenter().post(QXToolCanvasSelection, &probe, ns::Value(std::move(extra)));
    }
    void reset() {
        host.documentWrites = 0;
        host.undoStarts = host.undoEnds = 0;
        host.titles.clear();
    }
    void draw(std::int64_t activePart = 0) { driver->draw(*tile, kZero, activePart); }
    std::int64_t hit(HostPoint p) { return driver->hitTest(p.x, p.y); }
    std::int64_t click(HostPoint p) { return driver->click(p.x, p.y); }
    std::int64_t dragFrom(HostPoint a, HostPoint b) { return driver->dragFrom(a.x, a.y, b.x, b.y); }
    bool key(std::uint16_t code) { return driver->key(code); }
    QXMaskParameters hsl(std::size_t i = 0) { return QXMaskAtTime(QXMasksForTool(stored(), "base:hsl")[i], kZero); }
    // What the render path does for the shown frame: the bridge gets its snapshot.
    void publishFrame() {
        ns::Bytes state;
        ASSERT_TRUE(effect->pluginState(&state, kZero, 0, nullptr));
    }
    // A frame rendered from a 16 : 9 source, as the image the probe shows: the tool
    // host learns the source's aspect from it.
    void renderFrame() {
        ns::Bytes state;
        ASSERT_TRUE(effect->pluginState(&state, kZero, 0, nullptr));
        const auto source = QXDiagnosticTile::create(device, 32, 18);
        const auto destination = QXDiagnosticTile::create(device, 32, 18);
        ASSERT_TRUE(source && destination);
        ASSERT_TRUE(effect->renderDestinationImage(destination.get(), {source.get()}, state, kZero, nullptr));
        ASSERT_NEAR(effect->toolSourceAspect(), 560.0 / 315.0, 1e-6);
    }
    // The host point of a drawing-space point (y down).
    static HostPoint fromDrawing(ns::Point p) { return {p.x, 400 - p.y}; }
    // Where a dragged handle is dropped: the middle of each rail button, then below
    // the canvas at each of `xs`.
    struct Drop {
        std::string what;
        HostPoint to;
    };
    std::vector<Drop> railAndBelowCanvas(const std::vector<double>& xs) {
        std::vector<Drop> drops;
        for (const QXViewerRailArea& a : control->viewerControls().areas())
            drops.push_back({a.title, fromDrawing({a.rect.midX(), a.rect.midY()})});
        EXPECT_EQ(drops.size(), 12u);
        for (const double x : xs) drops.push_back({"below the canvas at x " + std::to_string(int(x)), {x, -500}});
        return drops;
    }
    // The rail button of a kind with a title, in host coordinates.
    HostPoint railButton(const std::string& kind, const std::string& title) {
        for (const QXViewerRailArea& a : control->viewerControls().areas())
            if (a.kind == kind && a.title == title) return fromDrawing({a.rect.midX(), a.rect.midY()});
        ADD_FAILURE() << "no rail button " << title;
        return {0, 0};
    }
    void openPanel(const std::string& title) {
        publishFrame();
        draw();
        click(railButton("tool", title));
        draw();
    }
    // The nodes of a mask's path in host coordinates, as the control draws them.
    std::vector<HostPoint> drawnNodes() {
        std::vector<HostPoint> nodes;
        for (const QXOSCHandle& h : control->handles())
            if (h.part >= 1000 && (h.part - 1000) % 3 == 0) nodes.push_back(fromDrawing(h.point));
        return nodes;
    }
    void expectNothingWritten(const ns::Value& before) {
        EXPECT_EQ(stored(), before);
        EXPECT_EQ(host.documentWrites, 0);
        EXPECT_EQ(host.undoStarts, host.undoEnds);
    }
    void expectOneUndo(const std::string& title) {
        EXPECT_EQ(host.documentWrites, 1);
        EXPECT_EQ(host.undoStarts, 1);
        EXPECT_EQ(host.undoEnds, 1);
        EXPECT_EQ(host.titles, std::vector<std::string>{title});
    }

    // The destination as float RGBA, rows bottom first (the host's y).
    std::vector<float> readBack() {
        std::vector<std::uint16_t> halves(640 * 400 * 4);
        tile->texture->getBytes(halves.data(), 640 * 8, mtl::Region::make2D(0, 0, 640, 400), 0);
        std::vector<float> floats(halves.size());
        mtl::convertHalfToFloat(halves.data(), floats.data(), halves.size());
        return floats;
    }
    // The destination as an 8-bit bitmap with the canvas's top row first.
    std::shared_ptr<ns::BitmapImageRep> overlayBitmap() {
        const std::vector<float> pixels = readBack();
        auto bitmap = ns::BitmapImageRep::create(640, 400);
        for (int j = 0; j < 400; ++j) {
            std::uint8_t* row = bitmap->mutableBitmapData() + std::size_t(j) * bitmap->bytesPerRow();
            const float* source = &pixels[std::size_t(399 - j) * 640 * 4];
            for (int i = 0; i < 640 * 4; ++i)
                row[i] = std::uint8_t(std::lround(std::clamp(source[i], 0.0f, 1.0f) * 255.0f));
        }
        return bitmap;
    }
    float alphaAt(const std::vector<float>& pixels, HostPoint p) {
        return pixels[(std::size_t(p.y) * 640 + std::size_t(p.x)) * 4 + 3];
    }

    CountingHost host;
    QXToolCanvasProbe probe{&host};
    std::unique_ptr<QXPlugIn> effect;
    std::unique_ptr<QXToolOSC> control;
    std::unique_ptr<QXOnScreenControlDriver> driver;
    std::shared_ptr<mtl::Device> device;
    std::unique_ptr<QXDiagnosticTile> tile;
    ns::Value rect;
};

// ---- Where a dragged handle is held --------------------------------------------------------

// The clear area a dragged handle is held to, against points worked out by hand: a
// circle of radius 10 kept off a 40 x 40 control (its grown square runs 90..150 on both
// axes) on a 400 x 300 canvas. On the rotation handle's circle the nearest clear turn
// is where the circle crosses a vertical edge of the grown square, on the upper
// crossing in one case and the lower in the other. A handle pulled far above or below
// the canvas under a rail across its corner is held to the canvas first, so it ends
// beside the rail (just below or above it), not at the far corner of its cover.
TEST(ToolOSCClearArea, HandlesEndAtTheNearestClearPointOnTheCanvasAndOnTheirCircle) {
    const qx::osc::ClearArea area({0, 0, 400, 300}, {{100, 100, 40, 40}}, 10);
    struct CircleCase {
        const char* what;
        ns::Point pointer, centre;
        ns::Point expected;
    };
    const CircleCase circles[] = {
        // Straight up from (115, 60) the turn meets the square at (115, 110); the
        // circle of radius 50 crosses x = 90 at y 60 ± 43.3, the upper crossing being
        // clear and 25.9 away (x = 150's is 37.8 away, y = 90's 44.7).
        {"turned up into the control, from below it", {115, 200}, {115, 60}, {90, 60 + std::sqrt(1875.0)}},
        // The mirror: from (115, 180) down, x = 90 is crossed at y 180 ± 43.3.
        {"turned down into the control, from above it", {115, 0}, {115, 180}, {90, 180 - std::sqrt(1875.0)}},
    };
    for (const CircleCase& c : circles) {
        SCOPED_TRACE(c.what);
        const std::optional<ns::Point> held = area.nearestOnCircle(c.pointer, c.centre, 50);
        ASSERT_TRUE(held);
        EXPECT_NEAR(held->x, c.expected.x, 1e-9);
        EXPECT_NEAR(held->y, c.expected.y, 1e-9);
    }

    // A rail 60 wide and 10 high at the top left (then the bottom left) of a 200 x 100
    // canvas; its cover, grown by 5, ends at y 85 (then begins at y 15) and x 65.
    struct HeldCase {
        const char* what;
        ns::Rect rail;
        ns::Point pointer, expected;
    };
    const HeldCase drops[] = {
        {"far above the canvas, under the rail", {0, 90, 60, 10}, {20, 300}, {20, 85}},
        {"far below the canvas, under the rail", {0, 0, 60, 10}, {20, -300}, {20, 15}},
    };
    for (const HeldCase& d : drops) {
        SCOPED_TRACE(d.what);
        const ns::Point held = qx::osc::ClearArea({0, 0, 200, 100}, {d.rail}, 5).nearest(d.pointer);
        EXPECT_DOUBLE_EQ(held.x, d.expected.x);
        EXPECT_DOUBLE_EQ(held.y, d.expected.y);
    }
}

// ---- Hit tests ---------------------------------------------------------------------------

struct HitCase {
    const char* what;
    HostPoint point;
    std::int64_t part;
};

TEST_F(ToolOSC, HitTestsFindTheRectanglesHandlesBodyAndNothingOutside) {
    // Rectangle centred at (0.5, 0.5), 0.4 x 0.3 of the image; the rotation handle
    // sits 0.68 of the height above the centre.
    const HitCase cases[] = {
        {"centre", at(0.5, 0.5), 1},
        {"top left corner", at(0.3, 0.35), 2},
        {"top right corner", at(0.7, 0.35), 3},
        {"bottom right corner", at(0.7, 0.65), 4},
        {"bottom left corner", at(0.3, 0.65), 5},
        {"rotation handle", at(0.5, 0.5 - 0.68 * 0.3), 6},
        {"8 pixels off a corner", {at(0.7, 0.65).x + 8, at(0.7, 0.65).y}, 4},
        {"inside, away from handles", at(0.4, 0.55), 1},
        {"in the image, outside the box", at(0.1, 0.1), 0},
        {"outside the image", {20, 20}, 0},
    };
    for (const HitCase& c : cases) EXPECT_EQ(hit(c.point), c.part) << c.what;
    EXPECT_EQ(control->imageRect(), ns::Rect(40, 30, 560, 315));
}

TEST_F(ToolOSC, HitTestsOfPenNodesHandlesButtonsGradientsAndStamps) {
    // A closed pen path: node 1's handles lie off the node, node 0's on it.
    const std::vector<std::array<float, 6>> nodes = {
        {-0.5f, -0.5f, -0.5f, -0.5f, -0.5f, -0.5f},
        {0.5f, -0.5f, 0.3f, -0.5f, 0.5f, -0.3f},
        {0.0f, 0.5f, 0.0f, 0.5f, 0.0f, 0.5f},
    };
    const ns::Value pen = withNodes(boxMask(QXMaskKindPen, 0.5, 0.5, 0.4, 0.3), nodes);
    const ns::Value gradient = boxMask(QXMaskKindLinearGradient, 0.5, 0.5, 0.4, 0.3);
    store(documentWithHSL({pen, gradient}));
    select(pen);
    draw();
    const HitCase penCases[] = {
        {"node 0", at(0.3, 0.35), 1000},
        {"node 1", at(0.7, 0.35), 1003},
        {"node 1 in-handle", at(0.62, 0.35), 1004},
        {"node 1 out-handle", at(0.7, 0.41), 1005},
        {"node 2", at(0.5, 0.65), 1006},
        {"anywhere else", at(0.1, 0.9), 1},
    };
    for (const HitCase& c : penCases) EXPECT_EQ(hit(c.point), c.part) << c.what;
    // A handle on its node is neither drawn nor hit.
    for (const QXOSCHandle& h : control->handles()) EXPECT_NE(h.part, 1001);

    // While drawing: the first node closes, the buttons finish and cancel.
    select(pen, {{"draw", true}});
    for (const HostPoint& p : {at(0.3, 0.35), at(0.7, 0.35), at(0.5, 0.65)}) click(p);
    draw();
    EXPECT_EQ(hit(at(0.3, 0.35)), 1000);
    EXPECT_EQ(hit(at(0.9, 0.2)), 1);
    EXPECT_EQ(hit({80, 104}), 10009);
    EXPECT_EQ(hit({148, 104}), 10010);
    key(27);

    select(gradient);
    draw();
    EXPECT_EQ(hit(at(0.05, 0.95)), 1);  // a gradient takes a click anywhere

    // A stamp: its source point and the track buttons; only the stop button while tracking.
    effect->addCloneStampFrom(ns::Point{0.25, 0.25}, ns::Rect{0.55, 0.4, 0.2, 0.2}, kZero, nullptr);
    pump();
    draw();
    EXPECT_EQ(hit(at(0.25, 0.25)), 7);
    const ns::Rect r = control->imageRect();
    const double s = std::min(1.0, r.width() / 360);
    for (int i = 0; i < 3; ++i) {
        const double x = r.minX() + (82 * i + 8) * s + 39 * s, y = r.minY() + r.height() - 62 * s + 12.5 * s;
        EXPECT_EQ(hit({x, 400 - y}), 10011 + i);
    }
    // The armed stamp takes the image; level mode takes it before anything else.
    control->viewerControls().setStampArmed(true);
    EXPECT_EQ(hit(at(0.5, 0.5)), 10014);
    control->viewerControls().setStampArmed(false);
    control->viewerControls().setLevelMode(1);
    EXPECT_EQ(hit(at(0.5, 0.5)), 10015);
}

// ---- Event scripts -------------------------------------------------------------------------

TEST_F(ToolOSC, AMaskDragIsOneUndoGroupAndNothingWhenThePlayheadMoved) {
    EXPECT_EQ(dragFrom(at(0.5, 0.5), at(0.55, 0.55)), 1);
    pump();
    expectOneUndo("编辑工具蒙版");
    EXPECT_NEAR(hsl().centerX, 0.55, 1e-5);
    EXPECT_NEAR(hsl().centerY, 0.55, 1e-5);

    // A quick flick on a host that sends no drag between the press and the release
    // takes the mask as far as the pointer went, in one undo step; then back.
    for (const auto& [x0, y0, x1, y1] : {std::array{0.55, 0.55, 0.6, 0.58}, std::array{0.6, 0.58, 0.55, 0.55}}) {
        reset();
        draw();
        EXPECT_EQ(driver->play(hostEvent(fx::testing::kHostMouseDown, at(x0, y0))).part, 1);
        driver->play(hostEvent(fx::testing::kHostMouseUp, at(x1, y1)));
        pump();
        expectOneUndo("编辑工具蒙版");
        EXPECT_NEAR(hsl().centerX, x1, 1e-5);
        EXPECT_NEAR(hsl().centerY, y1, 1e-5);
    }

    // The playhead moves during the gesture: nothing is written.
    reset();
    const ns::Value before = stored();
    draw();
    driver->play(hostEvent(fx::testing::kHostMouseDown, at(0.55, 0.55)));
    pump();
    probe.time = ns::Time::make(1, 24);
    driver->play(hostEvent(fx::testing::kHostMouseDragged, at(0.6, 0.6)));
    driver->play(hostEvent(fx::testing::kHostMouseUp, at(0.6, 0.6)));
    pump();
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(host.undoStarts, 0);
}

TEST_F(ToolOSC, RectangleAndEllipseAreDrawnOutEachInOneUndoGroup) {
    const ns::Value ellipse = boxMask(QXMaskKindEllipse, 0.5, 0.5, 0.2, 0.2);
    store(documentWithHSL({rect, ellipse}));
    reset();
    select(rect, {{"drawShape", true}});
    draw();
    EXPECT_TRUE(control->handles().empty());  // the default box is hidden
    EXPECT_EQ(dragFrom(at(0.2, 0.2), at(0.8, 0.7)), 1);
    pump();
    expectOneUndo("编辑工具蒙版");
    EXPECT_NEAR(hsl(0).centerX, 0.5, 1e-5);
    EXPECT_NEAR(hsl(0).width, 0.6, 1e-5);
    EXPECT_NEAR(hsl(0).height, 0.5, 1e-5);

    reset();
    select(ellipse, {{"drawShape", true}});
    draw();
    dragFrom(at(0.8, 0.7), at(0.3, 0.3));  // drawn backwards: positive extents
    pump();
    expectOneUndo("编辑工具蒙版");
    EXPECT_NEAR(hsl(1).centerX, 0.55, 1e-5);
    EXPECT_NEAR(hsl(1).centerY, 0.5, 1e-5);
    EXPECT_NEAR(hsl(1).width, 0.5, 1e-5);
    EXPECT_NEAR(hsl(1).height, 0.4, 1e-5);

    // Released after the host moved to another frame: nothing.
    reset();
    const ns::Value before = stored();
    select(ellipse, {{"drawShape", true}});
    driver->play(hostEvent(fx::testing::kHostMouseDown, at(0.2, 0.2)));
    pump();
    probe.time = ns::Time::make(1, 24);
    driver->play(hostEvent(fx::testing::kHostMouseUp, at(0.6, 0.6)));
    pump();
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(host.undoStarts, 0);
}

TEST_F(ToolOSC, APenPathClosesOnItsFirstAnchorAndEscapeReturnAndDeleteBehave) {
    const ns::Value pen = boxMask(QXMaskKindPen, 0.5, 0.5, 0.4, 0.3);
    store(documentWithHSL({rect, pen}));
    reset();
    const ns::Value before = stored();

    // Escape drops a path in progress.
    select(pen, {{"draw", true}});
    click(at(0.2, 0.2));
    click(at(0.8, 0.2));
    EXPECT_TRUE(key(27));
    pump();
    EXPECT_EQ(stored(), before);

    // Three points, then the first anchor closes: one undo group.
    select(pen, {{"draw", true}});
    click(at(0.2, 0.2));
    click(at(0.8, 0.2));
    click(at(0.5, 0.8));
    draw();
    EXPECT_EQ(click(at(0.2, 0.2)), 1000);
    pump();
    expectOneUndo("编辑工具蒙版");
    const ns::Value saved = QXMasksForTool(stored(), "base:hsl")[1];
    EXPECT_EQ(saved["nodes"].count(), 72u);

    // Return closes a path of four; grabbing an anchor and Delete removes it.
    reset();
    select(pen, {{"draw", true}});
    for (const HostPoint& p : {at(0.2, 0.2), at(0.8, 0.2), at(0.8, 0.8), at(0.2, 0.8)}) click(p);
    EXPECT_TRUE(key(13));
    pump();
    EXPECT_EQ(QXMasksForTool(stored(), "base:hsl")[1]["nodes"].count(), 96u);
    select(pen);
    draw();
    const HostPoint node = at(0.8, 0.2);
    EXPECT_EQ(dragFrom(node, node), 1003);
    pump();
    reset();
    EXPECT_TRUE(key(127));
    pump();
    expectOneUndo("编辑工具蒙版");
    EXPECT_EQ(QXMasksForTool(stored(), "base:hsl")[1]["nodes"].count(), 72u);
    // Letters never reach the router.
    EXPECT_FALSE(key('a'));
}

TEST_F(ToolOSC, TwoClicksSetALevelLineInOneUndoGroupAndEscapeDropsALonePoint) {
    control->viewerControls().setLevelMode(1);
    draw();
    EXPECT_EQ(click({150, 280}), 10015);
    EXPECT_EQ(click({390, 200}), 10015);
    pump();
    expectOneUndo("水平校正");
    // In the image the line runs 240 pixels right and 80 down.
    EXPECT_NEAR(stored()["levelRotation"].doubleValue(), -std::atan2(80.0, 240.0), 1e-6);
    EXPECT_EQ(stored()["levelReference"]["points"].count(), 4u);
    draw();
    EXPECT_TRUE(control->levelPlaced());

    reset();
    const ns::Value before = stored();
    click({180, 200});  // a lone first point away from both ends
    EXPECT_TRUE(key(27));
    pump();
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(host.undoStarts, 0);
    EXPECT_EQ(control->viewerControls().levelMode(), 0);
}

struct LevelCase {
    const char* what;
    std::int64_t mode;
    HostPoint first, second;
    double rotation;
};

TEST_F(ToolOSC, LevelLinesStoreTheirRotationWithExactZerosAndAPositiveQuarterTurn) {
    const LevelCase cases[] = {
        {"vertical reference drawn exactly vertical", 2, {200, 300}, {200, 100}, 0.0},
        {"horizontal reference drawn exactly horizontal", 1, {150, 200}, {450, 200}, 0.0},
        {"a quarter turn the other way is stored positive", 1, {200, 300}, {200, 100}, M_PI / 2},
        {"vertical reference 30 right, 120 down", 2, {200, 270}, {230, 150}, M_PI / 2 - std::atan2(120.0, 30.0)},
    };
    for (const LevelCase& c : cases) {
        SCOPED_TRACE(c.what);
        store(documentWithHSL({rect}));
        effect->adoptToolCanvasDocument(stored());  // as the host's change report does
        control->viewerControls().setLevelMode(0);
        draw();
        control->viewerControls().setLevelMode(c.mode);
        draw();
        click(c.first);
        click(c.second);
        pump();
        if (c.rotation == 0 || c.rotation == M_PI / 2) {
            EXPECT_EQ(stored()["levelRotation"].doubleValue(), c.rotation);
        } else {
            EXPECT_NEAR(stored()["levelRotation"].doubleValue(), c.rotation, 1e-12);
        }
        EXPECT_EQ(stored()["levelReference"]["mode"].integerValue(), c.mode);
    }
}

TEST_F(ToolOSC, ALevelPointLeftOnAnotherFrameAndATinyStampTargetSaveNothing) {
    control->viewerControls().setLevelMode(1);
    draw();
    driver->click(150, 280, kZero);
    driver->click(390, 200, ns::Time::make(1, 10));  // 0.1 s later: the line starts anew here
    pump();
    EXPECT_EQ(host.documentWrites, 0);
    EXPECT_FALSE(control->levelPlaced());
    driver->click(150, 280, ns::Time::make(1, 10));
    pump();
    EXPECT_EQ(host.documentWrites, 1);
    // From (390, 200) back to (150, 280): the same line, drawn the other way.
    EXPECT_NEAR(stored()["levelRotation"].doubleValue(), -std::atan2(80.0, 240.0), 1e-6);

    control->viewerControls().setLevelMode(0);
    control->viewerControls().setStampArmed(true);
    draw();
    reset();
    click(at(0.25, 0.25));
    const HostPoint from = at(0.5, 0.5);
    dragFrom(from, {from.x + 2, from.y - 2});  // 2 x 2 display pixels at scale 1
    EXPECT_FALSE(control->stampSaving());
    pump();
    EXPECT_EQ(host.documentWrites, 0);
    EXPECT_TRUE(control->viewerControls().stampArmed());
}

TEST_F(ToolOSC, AStampIsPlacedAndItsSourceMovedEachInOneUndoGroup) {
    control->viewerControls().setStampArmed(true);
    draw();
    EXPECT_EQ(click(at(0.25, 0.25)), 10014);
    EXPECT_TRUE(control->stampHasSource());
    dragFrom(at(0.55, 0.4), at(0.75, 0.6));
    EXPECT_TRUE(control->stampSaving());
    pump();
    expectOneUndo("创建仿制图章");
    EXPECT_FALSE(control->viewerControls().stampArmed());
    const ns::Value stamp = QXSharedMasks(stored())[0];
    EXPECT_NEAR(stamp["stampSource"][0].doubleValue(), 0.25, 1e-6);
    EXPECT_NEAR(QXMaskAtTime(stamp, kZero).centerX, 0.65, 1e-6);

    reset();
    draw();
    EXPECT_EQ(dragFrom(at(0.25, 0.25), at(0.35, 0.35)), 7);
    pump();
    expectOneUndo("移动图章取样点");
    const ns::Value moved = QXSharedMasks(stored())[0];
    EXPECT_NEAR(moved["stampSource"][0].doubleValue(), 0.35, 1e-6);
    EXPECT_EQ(moved["parameters"], stamp["parameters"]);

    // A quick flick on a host that sends no drag between the press and the release
    // moves the source as far as the pointer went: 30 px, 30 / 560 of the image.
    reset();
    draw();
    const HostPoint flicked{at(0.35, 0.35).x + 30, at(0.35, 0.35).y};
    EXPECT_EQ(driver->play(hostEvent(fx::testing::kHostMouseDown, at(0.35, 0.35))).part, 7);
    driver->play(hostEvent(fx::testing::kHostMouseUp, flicked));
    pump();
    expectOneUndo("移动图章取样点");
    EXPECT_NEAR(QXSharedMasks(stored())[0]["stampSource"][0].doubleValue(), 0.35 + 30.0 / 560, 1e-6);
    EXPECT_NEAR(QXSharedMasks(stored())[0]["stampSource"][1].doubleValue(), 0.35, 1e-6);

    // A source drag released at another frame writes nothing. (A stamp saves at the
    // host's displayed frame whatever its action clock says, so the move shows in
    // the event's time.)
    reset();
    draw();
    const ns::Value before = stored();
    EXPECT_EQ(driver->play(hostEvent(fx::testing::kHostMouseDown, flicked)).part, 7);
    pump();
    probe.time = ns::Time::make(1, 24);
    driver->play(hostEvent(fx::testing::kHostMouseUp, at(0.45, 0.45), ns::Time::make(1, 24)));
    pump();
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(host.undoStarts, 0);
}

// ---- The overlay -------------------------------------------------------------------------------

TEST_F(ToolOSC, TheOverlayIsTransparentAroundTheControls) {
    draw();
    const std::vector<float> pixels = readBack();
    std::size_t covered = 0;
    for (std::size_t i = 3; i < pixels.size(); i += 4) {
        ASSERT_TRUE(std::isfinite(pixels[i]));
        covered += pixels[i] > 0.01f;
    }
    EXPECT_GT(covered, 100u);
    EXPECT_LT(covered, 640u * 400u / 5u);
    EXPECT_EQ(alphaAt(pixels, {5, 5}), 0.0f);
    EXPECT_EQ(alphaAt(pixels, at(0.4, 0.55)), 0.0f);  // inside the box, away from its lines
    EXPECT_EQ(alphaAt(pixels, at(0.1, 0.1)), 0.0f);
    EXPECT_GT(alphaAt(pixels, at(0.5, 0.5)), 0.5f);  // the centre handle
    // The outline's top edge, where the host's canvas puts it.
    EXPECT_GT(alphaAt(pixels, {at(0.45, 0.35).x, std::round(at(0.45, 0.35).y)}), 0.5f);
}

TEST_F(ToolOSC, GoldenOverlays) {
    draw();
    qxtest::expectMatchesGolden(*overlayBitmap(), "osc-rectangle");

    const std::vector<std::array<float, 6>> nodes = {
        {-0.5f, -0.5f, -0.5f, -0.3f, -0.3f, -0.5f},
        {0.5f, -0.3f, 0.3f, -0.5f, 0.6f, 0.0f},
        {0.0f, 0.5f, 0.3f, 0.5f, -0.3f, 0.5f},
    };
    const ns::Value pen = withNodes(boxMask(QXMaskKindPen, 0.5, 0.5, 0.4, 0.3), nodes);
    store(documentWithHSL({pen}));
    select(pen);
    draw();
    qxtest::expectMatchesGolden(*overlayBitmap(), "osc-pen");

    // A path being drawn: its rubber band and the finish and cancel buttons on plates.
    select(pen, {{"draw", true}});
    click(at(0.3, 0.3));
    click(at(0.7, 0.35));
    bool update = false;
    control->mouseMoved(at(0.55, 0.7).x, at(0.55, 0.7).y, 0, 0, &update, kZero);
    draw();
    qxtest::expectMatchesGolden(*overlayBitmap(), "osc-pen-drawing");
    key(27);

    control->viewerControls().setLevelMode(1);
    draw();
    click({150, 280});
    click({390, 200});
    pump();
    draw();
    qxtest::expectMatchesGolden(*overlayBitmap(), "osc-level");
}

// The finish and cancel buttons read on any picture: over a bright (#f2f2f2) and a
// dark (#101010) frame, at 1x and 2x, each title is at least 4.5 : 1 against its plate.
TEST_F(ToolOSC, PenButtonsReadOnBrightAndDarkPictures) {
    const ns::Value pen = boxMask(QXMaskKindPen, 0.5, 0.5, 0.4, 0.3);
    store(documentWithHSL({rect, pen}));
    select(pen, {{"draw", true}});
    for (const double scale : {1.0, 2.0}) {
        probe.backingScale = scale;
        draw();
        const std::shared_ptr<ns::BitmapImageRep> overlay = overlayBitmap();
        for (const int picture : {0xf2, 0x10}) {
            // The overlay (premultiplied) over a plain picture.
            auto seen = ns::BitmapImageRep::create(640, 400);
            for (int j = 0; j < 400; ++j) {
                const std::uint8_t* from = overlay->bitmapData() + std::size_t(j) * overlay->bytesPerRow();
                std::uint8_t* to = seen->mutableBitmapData() + std::size_t(j) * seen->bytesPerRow();
                for (int i = 0; i < 640; ++i) {
                    const int alpha = from[4 * i + 3];
                    for (int k = 0; k < 3; ++k) to[4 * i + k] = std::uint8_t(from[4 * i + k] + picture * (255 - alpha) / 255);
                    to[4 * i + 3] = 255;
                }
            }
            for (const std::int64_t item : {9, 10}) {
                const ns::Rect r = control->toolbarRectForItem(item);
                ASSERT_FALSE(r.isEmpty());
                const double s = r.height() / 24;
                EXPECT_GE(qxtest::inkContrast(*seen, ns::InsetRect(r, 6 * s, 4 * s), {r.minX() + 3 * s, r.midY()}), 4.5)
                    << "item " << item << " at " << scale << "x on " << picture;
            }
        }
    }
    probe.backingScale = 1;
    key(27);
}

// ---- Faults a user met -----------------------------------------------------------------

TEST_F(ToolOSC, APressOnAPlacedPenNodeAddsNoNodeOverIt) {
    const ns::Value pen = boxMask(QXMaskKindPen, 0.5, 0.5, 0.4, 0.3);
    store(documentWithHSL({rect, pen}));
    reset();
    select(pen, {{"draw", true}});
    // A second click on a lone first node adds nothing.
    draw();
    click(at(0.2, 0.2));
    draw();
    EXPECT_EQ(click(at(0.2, 0.2)), 1000);
    EXPECT_EQ(effect->toolCanvasMaskAtTime(kZero)["nodes"].count(), 24u);
    // Two more points, then a double click on the third: its two presses land on it.
    for (const HostPoint& p : {at(0.8, 0.2), at(0.5, 0.8)}) {
        draw();
        click(p);
    }
    draw();
    EXPECT_EQ(click(at(0.5, 0.8)), 1006);
    EXPECT_EQ(click({at(0.5, 0.8).x + 4, at(0.5, 0.8).y}), 1006);
    EXPECT_TRUE(key(13));
    pump();
    expectOneUndo("编辑工具蒙版");
    EXPECT_EQ(QXMasksForTool(stored(), "base:hsl")[1]["nodes"].count(), 72u);
    // No two saved nodes are closer on screen than the hit radius.
    select(QXMasksForTool(stored(), "base:hsl")[1]);
    draw();
    const std::vector<HostPoint> nodes = drawnNodes();
    ASSERT_EQ(nodes.size(), 3u);
    for (std::size_t i = 0; i < nodes.size(); ++i)
        for (std::size_t j = i + 1; j < nodes.size(); ++j)
            EXPECT_GT(std::hypot(nodes[i].x - nodes[j].x, nodes[i].y - nodes[j].y), 10.0) << i << " " << j;
}

TEST_F(ToolOSC, DeleteAfterAnUndoRemovesOnlyANodeGrabbedAgain) {
    const std::vector<std::array<float, 6>> corners = {
        {-0.5f, -0.5f, -0.5f, -0.5f, -0.5f, -0.5f},
        {0.5f, -0.5f, 0.5f, -0.5f, 0.5f, -0.5f},
        {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f},
        {-0.5f, 0.5f, -0.5f, 0.5f, -0.5f, 0.5f},
    };
    const ns::Value pen = withNodes(boxMask(QXMaskKindPen, 0.5, 0.5, 0.4, 0.3), corners);
    store(documentWithHSL({pen}));
    select(pen);
    draw();
    reset();
    const ns::Value before = stored();
    // Node 3 dragged and saved, then undone: the host reports the earlier document.
    EXPECT_EQ(dragFrom(at(0.3, 0.65), at(0.25, 0.7)), 1009);
    pump();
    expectOneUndo("编辑工具蒙版");
    store(before);
    effect->adoptToolCanvasDocument(stored());
    reset();
    EXPECT_TRUE(key(127));
    pump();
    expectNothingWritten(before);
    // Grabbed again (and moved, so the tool host's own write is what it adopts),
    // Delete removes it in one undo group.
    draw();
    EXPECT_EQ(dragFrom(at(0.3, 0.65), at(0.28, 0.66)), 1009);
    pump();
    reset();
    EXPECT_TRUE(key(127));
    pump();
    expectOneUndo("编辑工具蒙版");
    EXPECT_EQ(QXMasksForTool(stored(), "base:hsl")[0]["nodes"].count(), 72u);
}

struct OutOfReachCase {
    const char* what;
    bool drawShape;
    HostPoint from, to;
    double centerX, width;
};

TEST_F(ToolOSC, AMaskDraggedPastTheImageKeepsItsCentreOnTheImage) {
    const OutOfReachCase cases[] = {
        {"body dragged to host x 3000", false, at(0.5, 0.5), {3000, at(0.5, 0.5).y}, 1.0, 0.4},
        {"body dragged to host x -3000", false, at(0.5, 0.5), {-3000, at(0.5, 0.5).y}, 0.0, 0.4},
        {"rectangle drawn out to host x 3000", true, at(0.2, 0.2), {3000, at(0.5, 0.7).y}, 0.6, 0.8},
    };
    for (const OutOfReachCase& c : cases) {
        SCOPED_TRACE(c.what);
        store(documentWithHSL({rect}));
        effect->adoptToolCanvasDocument(stored());
        select(rect, {{"drawShape", c.drawShape}});
        draw();
        reset();
        EXPECT_EQ(dragFrom(c.from, c.to), 1);
        pump();
        expectOneUndo("编辑工具蒙版");
        EXPECT_NEAR(hsl().centerX, c.centerX, 1e-5);
        EXPECT_NEAR(hsl().width, c.width, 1e-5);
        // The saved mask can be grabbed again at its centre.
        select(QXMasksForTool(stored(), "base:hsl")[0]);
        draw();
        EXPECT_EQ(hit(at(hsl().centerX, hsl().centerY)), 1);
    }
}

// Corner drags: the box resizes about its centre so that a corner ends under the
// pointer, held to the canvas the viewer shows. A box may grow past the image (its
// stored size follows the pointer there) and shrink back, and whatever the pointer
// does, the dragged corner ends where it can be grabbed again; turned boxes too,
// whether they start on the image or reach past it. The canvas is 640 x 400 (host y
// up) with the image at x 40..600, y 55..370.
struct CornerDragCase {
    const char* what;
    double centerX, centerY, width, height, degrees;
    HostPoint to;
    double expectWidth = 0, expectHeight = 0;  // 0: the size is not pinned
};

TEST_F(ToolOSC, ADraggedCornerEndsUnderThePointerHeldToTheCanvas) {
    renderFrame();  // the tool host's aspect is the drawn image's
    const CornerDragCase cases[] = {
        {"past the image's corner, inside the canvas", 0.5, 0.5, 0.4, 0.3, 0, {10, 10}, 1.1071429, 1.2857143},
        {"far outside the canvas", 0.5, 0.5, 0.4, 0.3, 0, {-3000, -3000}, 1.1428571, 1.3492063},
        {"a box larger than the frame, shrunk", 0.5, 0.5, 1.1, 1.2, 0, at(0.3, 0.65), 0.4, 0.3},
        {"37 degrees on the image, far outside", 0.5, 0.5, 0.4, 0.3, 37, {3000, -3000}},
        {"37 degrees past the top edge, pulled above the canvas", 0.5, 0.2, 0.4, 0.2, 37, {320, 3000}},
        {"37 degrees on the image, past the image inside the canvas", 0.5, 0.5, 0.4, 0.3, 37, {625, 30}},
        {"90 degrees on the image, far left", 0.5, 0.5, 0.4, 0.3, 90, {-3000, 200}},
        {"90 degrees past the right edge, inside the canvas", 0.95, 0.5, 0.2, 0.3, 90, {632, 380}},
        {"90 degrees past the right edge, far right", 0.95, 0.5, 0.2, 0.3, 90, {3000, 380}},
        {"180 degrees on the image, inside the image", 0.5, 0.5, 0.4, 0.3, 180, at(0.75, 0.3)},
        {"180 degrees past the bottom edge, far below", 0.5, 0.95, 0.4, 0.3, 180, {200, -3000}},
    };
    const auto cornerHandles = [&] {
        std::vector<std::pair<std::int64_t, HostPoint>> corners;
        for (const QXOSCHandle& h : control->handles())
            if (h.part >= 2 && h.part <= 5) corners.push_back({h.part, fromDrawing(h.point)});
        return corners;
    };
    for (const CornerDragCase& c : cases) {
        SCOPED_TRACE(c.what);
        ns::Value box = boxMask(QXMaskKindRectangle, c.centerX, c.centerY, c.width, c.height);
        QXMaskParameters p = QXMaskAtTime(box, ns::Time::invalid());
        p.angle = float(c.degrees * M_PI / 180);
        ns::Dictionary m = box.mutableDictionary();
        m["parameters"] = QXMaskParametersData(p);
        box = ns::Value(std::move(m));
        store(documentWithHSL({box}));
        effect->adoptToolCanvasDocument(stored());
        select(box);
        draw();
        reset();
        // The user pulls the corner nearest the pointer's way out; it lies on the canvas.
        const auto corners = cornerHandles();
        ASSERT_EQ(corners.size(), 4u);
        const auto nearest = std::min_element(corners.begin(), corners.end(), [&](const auto& a, const auto& b) {
            return std::hypot(a.second.x - c.to.x, a.second.y - c.to.y) <
                   std::hypot(b.second.x - c.to.x, b.second.y - c.to.y);
        });
        const HostPoint grabbed = nearest->second;
        ASSERT_TRUE(grabbed.x >= 0 && grabbed.x <= 640 && grabbed.y >= 0 && grabbed.y <= 400);
        EXPECT_EQ(dragFrom(grabbed, c.to), nearest->first);
        pump();
        expectOneUndo("编辑工具蒙版");
        EXPECT_NEAR(hsl().centerX, c.centerX, 1e-6);
        EXPECT_NEAR(hsl().centerY, c.centerY, 1e-6);
        EXPECT_NEAR(hsl().angle, p.angle, 1e-6);
        if (c.expectWidth > 0) {
            EXPECT_NEAR(hsl().width, c.expectWidth, 1e-5);
            EXPECT_NEAR(hsl().height, c.expectHeight, 1e-5);
        }
        // A corner of the stored box is drawn under the pointer held to the canvas, and
        // grabbed there again.
        const HostPoint held = {std::clamp(c.to.x, 0.0, 640.0), std::clamp(c.to.y, 0.0, 400.0)};
        select(QXMasksForTool(stored(), "base:hsl")[0]);
        draw();
        bool under = false;
        for (const auto& [part, point] : cornerHandles()) {
            if (std::hypot(point.x - held.x, point.y - held.y) > 0.01) continue;
            under = true;
            EXPECT_EQ(hit(point), part);
        }
        EXPECT_TRUE(under) << "no corner at " << held.x << ", " << held.y;
    }
}

// A press meets the rail before a mask's handles, so a corner dragged onto one of
// the rail's twelve buttons ends beside it, the whole drawn handle clear of it, and
// a press on the drawn corner grabs the corner again; so does one on a corner pulled
// below the canvas anywhere across its width. Each drag is one write in one undo
// group; the press and release on the corner that follow write nothing.
TEST_F(ToolOSC, ACornerDroppedOnTheRailOrTheCanvasBottomIsGrabbedAgain) {
    renderFrame();
    draw();
    std::vector<double> xs;
    for (int x = 0; x <= 640; x += 40) xs.push_back(x);
    const std::vector<Drop> drops = railAndBelowCanvas(xs);
    const ns::Value box = boxMask(QXMaskKindRectangle, 0.5, 0.5, 0.3, 0.2);
    for (const Drop& d : drops) {
        SCOPED_TRACE(d.what);
        store(documentWithHSL({box}));
        effect->adoptToolCanvasDocument(stored());
        select(box);
        draw();
        reset();
        const int actions = host.actionStarts;
        EXPECT_EQ(dragFrom(at(0.65, 0.6), d.to), 4);
        pump();
        expectOneUndo("编辑工具蒙版");
        EXPECT_EQ(host.actionStarts - actions, 2);  // the press's time, the write
        EXPECT_EQ(host.actionStarts, host.actionEnds);

        // The drawn corner nearest the drop lies within a few handles of it.
        select(QXMasksForTool(stored(), "base:hsl")[0]);
        draw();
        const HostPoint held = {std::clamp(d.to.x, 0.0, 640.0), std::clamp(d.to.y, 0.0, 400.0)};
        std::optional<QXOSCHandle> corner;
        for (const QXOSCHandle& h : control->handles()) {
            const auto away = [&](const QXOSCHandle& c) {
                const HostPoint p = fromDrawing(c.point);
                return std::hypot(p.x - held.x, p.y - held.y);
            };
            if (h.part >= 2 && h.part <= 5 && (!corner || away(h) < away(*corner))) corner = h;
        }
        ASSERT_TRUE(corner);
        const HostPoint drawn = fromDrawing(corner->point);
        EXPECT_LE(std::hypot(drawn.x - held.x, drawn.y - held.y), 18);
        const double radius = QXOSCMetricsForScale(control->uiScale()).handleDiameter / 2;
        for (const QXViewerRailArea& a : control->viewerControls().areas())
            EXPECT_FALSE(ns::IntersectsRect(a.rect, QXOSCCircleFrame(corner->point, radius - 1e-3))) << a.title;

        // A press there takes the corner, not the rail; it and its release write nothing.
        reset();
        const int before = host.actionStarts;
        EXPECT_EQ(driver->play(hostEvent(fx::testing::kHostMouseDown, drawn)).part, corner->part);
        EXPECT_EQ(control->viewerControls().pressed(), 0);
        driver->play(hostEvent(fx::testing::kHostMouseUp, drawn));
        pump();
        EXPECT_EQ(host.documentWrites, 0);
        EXPECT_EQ(host.undoStarts, 0);
        EXPECT_EQ(host.actionStarts - before, 1);  // the press's time; the release lets the draft go
        EXPECT_EQ(host.actionStarts, host.actionEnds);
    }
}

// A stamp's track buttons, too, are met before its handles: a corner of the stamp
// dragged onto each of them ends beside it and is grabbed again there.
TEST_F(ToolOSC, AStampsCornerDroppedOnItsTrackButtonsIsGrabbedAgain) {
    control->viewerControls().setStampArmed(true);
    draw();
    click(at(0.25, 0.25));
    dragFrom(at(0.3, 0.45), at(0.5, 0.65));
    pump();
    select(QXSharedMasks(stored())[0]);
    const ns::Rect r = control->imageRect();
    const double s = std::min(1.0, r.width() / 360);
    const auto away = [](ns::Point a, ns::Point b) { return std::hypot(a.x - b.x, a.y - b.y); };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const ns::Point button{r.minX() + (82 * i + 8) * s + 39 * s, r.maxY() - 62 * s + 12.5 * s};
        const auto nearestCorner = [&] {
            std::optional<QXOSCHandle> corner;
            for (const QXOSCHandle& h : control->handles())
                if (h.part >= 2 && h.part <= 5 &&
                    (!corner || away(h.point, button) < away(corner->point, button)))
                    corner = h;
            return corner;
        };
        draw();
        ASSERT_EQ(hit(fromDrawing(button)), 10011 + i);
        std::optional<QXOSCHandle> corner = nearestCorner();
        ASSERT_TRUE(corner);
        reset();
        EXPECT_EQ(dragFrom(fromDrawing(corner->point), fromDrawing(button)), corner->part);
        pump();
        expectOneUndo("编辑仿制图章");
        select(QXSharedMasks(stored())[0]);
        draw();
        corner = nearestCorner();
        ASSERT_TRUE(corner);
        EXPECT_LE(away(corner->point, button), 18);
        EXPECT_EQ(hit(fromDrawing(corner->point)), corner->part);
    }
}

// Every handle a drag moves is held as a corner is: on the canvas, its whole drawn
// circle off what a press meets first (the rail's buttons and strip, a shown stamp's
// track buttons, and for a stamp's other handles its source mark), where a press
// grabs it again. Pen nodes and their handles end under the pointer held so, as does
// the handle pulled out of a node while a path is drawn; a stamp's source moves with
// the pointer and stays on the image, where the hit test looks for it; the rotation
// handle turns toward the pointer on its circle, to the nearest turn where it is
// clear, and where the pointer's own turn leaves it clear that turn is stored. Each
// drag is one write in one undo group; the press and release on the handle that
// follow write nothing. Dropped on each of the rail's twelve buttons and far below
// the canvas, and a stamp's corner on its own source mark.
enum class DraggedHandle { PenNode, PenHandle, PenPulledOut, StampSource, Rotation, StampCorner };

struct HeldHandleCase {
    const char* what;
    DraggedHandle handle;
    std::int64_t pressed, held;  // the part the press takes, the part of the handle it moves
    const char* undo;
};

TEST_F(ToolOSC, EveryDraggedHandleDroppedWhereAPressMeetsAControlIsGrabbedAgain) {
    renderFrame();
    draw();
    const std::vector<Drop> drops = railAndBelowCanvas({0, 320, 640});

    // A pen path whose node 1 has its handles off the node; a box near the bottom,
    // whose rotation handle reaches the rail when turned down; a stamp.
    const ns::Value pen = withNodes(boxMask(QXMaskKindPen, 0.5, 0.45, 0.4, 0.3),
                                    {{-0.5f, -0.5f, -0.5f, -0.5f, -0.5f, -0.5f},
                                     {0.5f, -0.5f, 0.3f, -0.5f, 0.5f, -0.3f},
                                     {0.0f, 0.5f, 0.0f, 0.5f, 0.0f, 0.5f}});
    const ns::Value low = boxMask(QXMaskKindRectangle, 0.5, 0.75, 0.3, 0.3);
    const HeldHandleCase cases[] = {
        {"a pen node", DraggedHandle::PenNode, 1003, 1003, "编辑工具蒙版"},
        {"a pen node's out-handle", DraggedHandle::PenHandle, 1005, 1005, "编辑工具蒙版"},
        {"the handle pulled out of a node placed", DraggedHandle::PenPulledOut, 1, 1008, "编辑工具蒙版"},
        {"a stamp's source", DraggedHandle::StampSource, 7, 7, "移动图章取样点"},
        {"the rotation handle", DraggedHandle::Rotation, 6, 6, "编辑工具蒙版"},
        {"a stamp's corner", DraggedHandle::StampCorner, 2, 2, "编辑仿制图章"},
    };
    const QXOSCMetrics metrics = QXOSCMetricsForScale(control->uiScale());
    const auto stampShown = [&] { return control->mask()["stampSource"].count() == 4; };
    const auto sourcePoint = [&] {
        const ns::Value s = control->mask()["stampSource"];
        return control->canvasStampSource(ns::Point{s[0].doubleValue(), s[1].doubleValue()});
    };
    const auto drawnHandle = [&](std::int64_t part) -> std::optional<ns::Point> {
        if (part == 7) return stampShown() ? std::optional<ns::Point>(sourcePoint()) : std::nullopt;
        for (const QXOSCHandle& h : control->handles())
            if (h.part == part) return h.point;
        return std::nullopt;
    };
    // What a press meets before the handle (drawing space).
    const auto controlsOver = [&](std::int64_t part) {
        std::vector<std::pair<std::string, ns::Rect>> covers;
        for (const QXViewerRailArea& a : control->viewerControls().areas()) covers.push_back({a.title, a.rect});
        covers.push_back({"the rail's strip", control->viewerControls().rail()});
        if (stampShown()) {
            const ns::Rect r = control->imageRect();
            const double s = std::min(1.0, r.width() / 360);
            for (int i = 0; i < 3; ++i)
                covers.push_back({"track button " + std::to_string(i),
                                  ns::Rect{r.minX() + (82 * i + 8) * s, r.maxY() - 62 * s, 78 * s, 25 * s}});
            if (part != 7)
                covers.push_back({"the source mark", QXOSCCircleFrame(sourcePoint(), metrics.markHitRadius)});
        }
        return covers;
    };
    const auto clearOfControls = [&](std::int64_t part, ns::Point at, double radius) {
        for (const auto& [what, rect] : controlsOver(part)) {
            if (ns::IntersectsRect(rect, QXOSCCircleFrame(at, radius - 1e-3)))
                return testing::AssertionFailure() << what;
        }
        return testing::AssertionSuccess();
    };
    for (const HeldHandleCase& c : cases) {
        SCOPED_TRACE(c.what);
        const bool stamp = c.handle == DraggedHandle::StampSource || c.handle == DraggedHandle::StampCorner;
        for (const Drop& d : drops) {
            SCOPED_TRACE(d.what);
            if (c.handle == DraggedHandle::StampCorner && &d != &drops.front()) break;  // once, on its source
            store(documentWithHSL({c.handle == DraggedHandle::Rotation ? low : pen}));
            effect->adoptToolCanvasDocument(stored());
            if (stamp) {
                effect->addCloneStampFrom(ns::Point{0.25, 0.25}, ns::Rect{0.55, 0.4, 0.2, 0.2}, kZero, nullptr);
                pump(0.01);
            } else if (c.handle == DraggedHandle::PenPulledOut) {
                // Two nodes placed; the press places the third and the drag pulls its handle.
                select(QXMasksForTool(stored(), "base:hsl")[0], {{"draw", true}});
                for (const HostPoint& p : {at(0.2, 0.15), at(0.8, 0.15)}) {
                    draw();
                    click(p);
                }
            } else {
                select(QXMasksForTool(stored(), "base:hsl")[0]);
            }
            draw();
            const auto mask = [&] {
                return stamp ? QXSharedMasks(stored())[0] : QXMasksForTool(stored(), "base:hsl")[0];
            };
            const HostPoint from = c.handle == DraggedHandle::PenPulledOut ? at(0.5, 0.55)
                                                                          : fromDrawing(drawnHandle(c.pressed).value());
            const HostPoint to = c.handle == DraggedHandle::StampCorner ? fromDrawing(sourcePoint()) : d.to;
            // Where the pointer's own turn puts the rotation handle.
            std::optional<ns::Point> turned, centre;
            double radius = 0;
            if (c.handle == DraggedHandle::Rotation) {
                const ns::Point handle = drawnHandle(6).value();
                centre = drawnHandle(1).value();
                radius = std::hypot(handle.x - centre->x, handle.y - centre->y);
                const ns::Point pointer{to.x, 400 - to.y};
                const double ratio = radius / std::hypot(pointer.x - centre->x, pointer.y - centre->y);
                turned = ns::Point{centre->x + (pointer.x - centre->x) * ratio,
                                   centre->y + (pointer.y - centre->y) * ratio};
            }
            reset();
            EXPECT_EQ(dragFrom(from, to), c.pressed);
            if (c.handle == DraggedHandle::PenPulledOut) {
                EXPECT_TRUE(key(13));
            }
            pump(0.01);
            expectOneUndo(c.undo);
            EXPECT_EQ(host.actionStarts, host.actionEnds);

            select(mask());
            draw();
            const std::optional<ns::Point> held = drawnHandle(c.held);
            if (!held) {
                ADD_FAILURE() << "not drawn";
                continue;
            }
            if (turned && clearOfControls(6, *turned, metrics.handleDiameter / 2)) {
                EXPECT_NEAR(held->x, turned->x, 1e-3);
                EXPECT_NEAR(held->y, turned->y, 1e-3);
            } else if (turned) {
                // Else the turn is the nearest clear one, found by walking the circle in
                // steps of a thousandth of a degree.
                std::vector<ns::Rect> covers;
                for (const auto& [what, rect] : controlsOver(6)) covers.push_back(rect);
                const auto clear = [&](ns::Point p) {
                    if (p.x < 0 || p.x > 640 || p.y < 0 || p.y > 400) return false;
                    const ns::Rect circle = QXOSCCircleFrame(p, metrics.handleDiameter / 2 - 1e-3);
                    return std::none_of(covers.begin(), covers.end(),
                                        [&](const ns::Rect& r) { return ns::IntersectsRect(r, circle); });
                };
                std::optional<ns::Point> nearest;
                const auto away = [&](ns::Point p) { return std::hypot(p.x - turned->x, p.y - turned->y); };
                constexpr int kSteps = 360000;
                for (int k = 0; k < kSteps; ++k) {
                    const double a = 2 * M_PI * k / kSteps;
                    const ns::Point p{centre->x + radius * std::cos(a), centre->y + radius * std::sin(a)};
                    if (clear(p) && (!nearest || away(p) < away(*nearest))) nearest = p;
                }
                // Held on the circle, as near the pointer's turn as that (either of two
                // equally near turns may be taken); its clearance is checked below.
                ASSERT_TRUE(nearest);
                EXPECT_NEAR(std::hypot(held->x - centre->x, held->y - centre->y), radius, 1e-3);
                EXPECT_NEAR(away(*held), away(*nearest), 0.02);
            }
            const double drawnRadius = c.held == 7 ? metrics.stampSourceRadius : metrics.handleDiameter / 2;
            EXPECT_TRUE(clearOfControls(c.held, *held, drawnRadius));
            // On the canvas (a source on the image), to the stored floats' precision.
            const ns::Rect within = c.held == 7 ? control->imageRect() : ns::Rect{0, 0, 640, 400};
            EXPECT_TRUE(held->x >= within.minX() - 1e-3 && held->x <= within.maxX() + 1e-3 &&
                        held->y >= within.minY() - 1e-3 && held->y <= within.maxY() + 1e-3)
                << held->x << ", " << held->y;

            // A press there takes the handle (a press that a control would take is not
            // made); it and its release write nothing.
            if (hit(fromDrawing(*held)) != c.held) {
                ADD_FAILURE() << "a press at " << held->x << ", " << held->y << " takes part "
                              << hit(fromDrawing(*held));
                continue;
            }
            reset();
            EXPECT_EQ(driver->play(hostEvent(fx::testing::kHostMouseDown, fromDrawing(*held))).part, c.held);
            EXPECT_EQ(control->viewerControls().pressed(), 0);
            driver->play(hostEvent(fx::testing::kHostMouseUp, fromDrawing(*held)));
            pump(0.01);
            EXPECT_EQ(host.documentWrites, 0);
            EXPECT_EQ(host.undoStarts, 0);
            EXPECT_EQ(host.actionStarts, host.actionEnds);
        }
    }
}

// A press on a handle let go where it was made, with no drag between, writes nothing
// on any handle of a mask just made (whose stored aspect, 1, is not the 16 : 9
// source's) nor of a keyed mask pressed away from its keys, nor on a stamp's source
// clicked right after another handle's drag: no undo step, no key, no word of a save;
// the press only reads the host's time. A drag that comes back to where it began is
// a change the user made, and commits as one undo step; a stamp's source brought back
// is where it was, and its commit finds nothing to write.
TEST_F(ToolOSC, APlainClickOnAHandleWritesNothingAndADragBackToItsStartCommits) {
    renderFrame();
    std::vector<std::string> messages;
    ns::ScopedObserver status(ns::NotificationCenter::defaultCenter(),
                              ns::NotificationCenter::defaultCenter().addObserver(
                                  QXToolTrackingStatus, &probe, [&](const ns::Notification& note) {
                                      if (note.userInfo["message"].isString())
                                          messages.push_back(note.userInfo["message"].string());
                                  }));
    const ns::Value fresh = boxMask(QXMaskKindRectangle, 0.5, 0.5, 0.4, 0.3);
    ASSERT_EQ(QXMaskAtTime(fresh, kZero).imageAspect, 1.0f);
    const ns::Value pen = withNodes(boxMask(QXMaskKindPen, 0.5, 0.45, 0.4, 0.3),
                                    {{-0.5f, -0.5f, -0.5f, -0.5f, -0.5f, -0.5f},
                                     {0.5f, -0.5f, 0.3f, -0.5f, 0.5f, -0.3f},
                                     {0.0f, 0.5f, 0.0f, 0.5f, 0.0f, 0.5f}});
    // Keys at one and two seconds; the playhead (zero) is on neither.
    ns::Value keyed = boxMask(QXMaskKindRectangle, 0.5, 0.5, 0.4, 0.3);
    {
        QXMaskParameters a = QXMaskAtTime(keyed, kZero), b = a;
        b.centerX = 0.6f;
        ns::Dictionary m = keyed.mutableDictionary();
        m["keys"] = ns::Value(ns::Array{QXMaskKey(ns::Time::make(600, 600), a, true, 1),
                                        QXMaskKey(ns::Time::make(1200, 600), b, true, 1)});
        keyed = ns::Value(std::move(m));
    }
    const auto saved = [&] {
        return std::count_if(messages.begin(), messages.end(),
                             [](const std::string& m) { return m.ends_with("可一次撤销"); });
    };
    struct Case {
        const char* what;
        ns::Value mask;  // nil: a stamp, made as the viewer makes one
        std::int64_t part;
        const char* dragBack;  // the undo step of a drag back to the start; null: none
    };
    const char* const edit = "编辑工具蒙版";
    const Case cases[] = {
        {"a new mask's corner", fresh, 3, edit},
        {"a new mask's rotation handle", fresh, 6, edit},
        {"a new mask's body", fresh, 1, edit},
        {"a stamp's source, after another handle's drag", ns::Value(), 7, nullptr},
        {"a new pen mask's node", pen, 1003, edit},
        {"a new pen mask's out-handle", pen, 1005, edit},
        {"a keyed mask's corner", keyed, 3, edit},
        {"a keyed mask's rotation handle", keyed, 6, edit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool stamp = c.mask.isNil();
        store(documentWithHSL(stamp ? std::vector<ns::Value>{} : std::vector<ns::Value>{c.mask}));
        effect->adoptToolCanvasDocument(stored());
        if (stamp) {
            effect->addCloneStampFrom(ns::Point{0.25, 0.25}, ns::Rect{0.55, 0.4, 0.2, 0.2}, kZero, nullptr);
            pump(0.01);
        } else {
            select(c.mask);
        }
        draw();
        std::optional<HostPoint> handle;
        if (stamp) {
            const ns::Value s = control->mask()["stampSource"];
            ASSERT_EQ(s.count(), 4u);
            handle = fromDrawing(control->canvasStampSource(ns::Point{s[0].doubleValue(), s[1].doubleValue()}));
        } else {
            for (const QXOSCHandle& h : control->handles())
                if (h.part == c.part) handle = fromDrawing(h.point);
        }
        ASSERT_TRUE(handle);
        ASSERT_EQ(hit(*handle), c.part);
        const ns::Value before = stored();
        reset();
        messages.clear();
        const int actions = host.actionStarts;
        EXPECT_EQ(click(*handle), c.part);
        pump();
        expectNothingWritten(before);
        EXPECT_EQ(host.undoStarts, 0);
        EXPECT_EQ(host.actionStarts - actions, 1);  // the press's time
        EXPECT_EQ(host.actionStarts, host.actionEnds);
        EXPECT_EQ(saved(), 0);

        // Out and back again before the release: one undo step, or none where nothing
        // differs from what is stored.
        draw();
        reset();
        messages.clear();
        const HostPoint away{handle->x + 30, handle->y + 20};
        EXPECT_EQ(driver->play(hostEvent(fx::testing::kHostMouseDown, *handle)).part, c.part);
        driver->play({hostEvent(fx::testing::kHostMouseDragged, away),
                      hostEvent(fx::testing::kHostMouseDragged, *handle),
                      hostEvent(fx::testing::kHostMouseUp, *handle)});
        pump();
        if (c.dragBack) {
            expectOneUndo(c.dragBack);
        } else {
            expectNothingWritten(before);
            EXPECT_EQ(host.undoStarts, 0);
        }
        EXPECT_EQ(host.actionStarts, host.actionEnds);
        EXPECT_EQ(saved(), c.dragBack ? 1 : 0);
    }
}

// Delete removes the grabbed pen node and lets go of it: a second Delete, or a held
// key's repeats, write nothing until a node is picked again.
TEST_F(ToolOSC, DeleteRemovesTheGrabbedPenNodeOnceUntilANodeIsPickedAgain) {
    const auto ring = [](int count) {
        std::vector<std::array<float, 6>> nodes;
        for (int i = 0; i < count; ++i) {
            const float x = float(0.5 * std::cos(2 * M_PI * i / count)), y = float(0.5 * std::sin(2 * M_PI * i / count));
            nodes.push_back({x, y, x, y, x, y});
        }
        return nodes;
    };
    const auto nodeCount = [&] { return QXMasksForTool(stored(), "base:hsl")[0]["nodes"].count() / 24; };
    for (const int count : {5, 10}) {
        SCOPED_TRACE(count);
        const ns::Value pen = withNodes(boxMask(QXMaskKindPen, 0.5, 0.5, 0.4, 0.3), ring(count));
        store(documentWithHSL({pen}));
        effect->adoptToolCanvasDocument(stored());
        select(pen);
        draw();
        const HostPoint node = drawnNodes().at(2);
        EXPECT_EQ(click(node), 1006);
        pump();
        reset();
        const int presses = count == 5 ? 2 : 8;  // twice, or a held key repeating
        for (int i = 0; i < presses; ++i) EXPECT_TRUE(key(127));
        pump();
        expectOneUndo("编辑工具蒙版");
        EXPECT_EQ(nodeCount(), std::size_t(count - 1));
        reset();
        EXPECT_TRUE(key(127));
        pump();
        EXPECT_EQ(host.documentWrites, 0);
        EXPECT_EQ(host.undoStarts, 0);
        // A node picked again is removed by the next Delete.
        draw();
        EXPECT_EQ(click(drawnNodes().at(0)), 1000);
        pump();
        reset();
        EXPECT_TRUE(key(127));
        pump();
        expectOneUndo("编辑工具蒙版");
        EXPECT_EQ(nodeCount(), std::size_t(count - 2));
    }
}

// A pen path in progress dropped by the first move after the playhead changed says
// so, as a click in that state does; nothing is written either way.
TEST_F(ToolOSC, APenPathDroppedByAMoveOnAnotherFrameSaysWhy) {
    const ns::Value pen = boxMask(QXMaskKindPen, 0.5, 0.5, 0.4, 0.3);
    store(documentWithHSL({rect, pen}));
    std::vector<std::string> messages;
    ns::NotificationCenter::defaultCenter().addObserver(
        QXToolTrackingStatus, &probe,
        [&](const ns::Notification& note) {
            if (note.userInfo["message"].isString()) messages.push_back(note.userInfo["message"].string());
        },
        &messages);
    const ns::Time later = ns::Time::make(1, 24);
    for (const bool move : {true, false}) {
        SCOPED_TRACE(move ? "a move" : "a click");
        probe.time = kZero;
        select(pen, {{"draw", true}});
        for (const HostPoint& p : {at(0.2, 0.2), at(0.8, 0.2), at(0.5, 0.8)}) click(p);
        pump();
        reset();
        const ns::Value before = stored();
        messages.clear();
        probe.time = later;
        if (move) {
            bool update = false;
            control->mouseMoved(at(0.4, 0.4).x, at(0.4, 0.4).y, 0, 0, &update, later);
        } else {
            driver->click(at(0.4, 0.4).x, at(0.4, 0.4).y, later);
        }
        pump();
        EXPECT_FALSE(effect->toolCanvasMaskAtTime(later)["drawing"].boolValue());
        EXPECT_EQ(messages, std::vector<std::string>{"播放头已移动，请重新绘制。"});
        expectNothingWritten(before);
        EXPECT_EQ(host.actionStarts.load(), host.actionEnds.load());
    }
    ns::NotificationCenter::defaultCenter().removeObserver(&messages);
}

// A press 9.5 px from a placed pen node lands on it (its hit radius is 10 px, wider
// than the 9 px of the other handles): on a middle node it adds nothing, on the
// first it closes the path in one undo group; 10.5 px away it places a node.
TEST_F(ToolOSC, APressWithinTenPixelsOfAPlacedPenNodeLandsOnIt) {
    const ns::Value pen = boxMask(QXMaskKindPen, 0.5, 0.5, 0.4, 0.3);
    store(documentWithHSL({rect, pen}));
    reset();
    select(pen, {{"draw", true}});
    for (const HostPoint& p : {at(0.2, 0.2), at(0.8, 0.2), at(0.5, 0.8)}) {
        draw();
        click(p);
    }
    draw();
    const auto placed = [&] { return effect->toolCanvasMaskAtTime(kZero)["nodes"].count() / 24; };
    const HostPoint second = at(0.8, 0.2), first = at(0.2, 0.2);
    EXPECT_EQ(hit({second.x + 10.5, second.y}), 1);
    EXPECT_EQ(click({second.x, second.y - 9.5}), 1003);
    EXPECT_EQ(placed(), 3u);
    draw();
    EXPECT_EQ(click({first.x + 9.5 * std::cos(0.6), first.y + 9.5 * std::sin(0.6)}), 1000);
    pump();
    expectOneUndo("编辑工具蒙版");
    EXPECT_EQ(QXMasksForTool(stored(), "base:hsl")[1]["nodes"].count(), 72u);
}

TEST_F(ToolOSC, AReleaseAtAPointThatIsNotANumberCancelsTheGesture) {
    const HostPoint from = at(0.5, 0.5), to = at(0.6, 0.6);
    for (double v : {double(NAN), double(INFINITY), -double(INFINITY)}) {
        SCOPED_TRACE(v);
        bool update = false;
        const ns::Value before = stored();
        // A drawn-out shape loses its draft; the mask stays as stored.
        select(rect, {{"drawShape", true}});
        draw();
        reset();
        driver->play(hostEvent(fx::testing::kHostMouseDown, at(0.2, 0.2)));
        driver->play(hostEvent(fx::testing::kHostMouseDragged, at(0.7, 0.7)));
        control->mouseUp(v, 200, 1, 0, &update, kZero);
        EXPECT_TRUE(update);
        pump();
        expectNothingWritten(before);
        EXPECT_FALSE(effect->toolCanvasMaskAtTime(kZero)["shapeStarted"].boolValue());
        // A body drag: the shown mask is the stored one again.
        select(rect);
        draw();
        driver->play(hostEvent(fx::testing::kHostMouseDown, from));
        driver->play(hostEvent(fx::testing::kHostMouseDragged, to));
        control->mouseUp(300, v, 1, 0, &update, kZero);
        pump();
        expectNothingWritten(before);
        EXPECT_EQ(effect->toolCanvasMaskAtTime(kZero)["parameters"], QXMasksForTool(before, "base:hsl")[0]["parameters"]);
        // A later release at a real point writes nothing either.
        driver->play(hostEvent(fx::testing::kHostMouseUp, to));
        pump();
        expectNothingWritten(before);
    }
}

TEST_F(ToolOSC, APanelGestureReleasedAtAPointThatIsNotANumberClosesItsUndoGroup) {
    openPanel("曲线");
    const auto panel = control->viewerControls().panelOfType("curve");
    ASSERT_TRUE(panel);
    for (double v : {double(NAN), double(INFINITY), -double(INFINITY)}) {
        SCOPED_TRACE(v);
        bool update = false;
        publishFrame();
        draw();
        ASSERT_TRUE(panel->areaOfKind("curvePlot"));
        const ns::Rect plot = panel->areaOfKind("curvePlot")->rect;
        const ns::Rect grip = panel->areaOfKind("curveGrip")->rect;
        // A curve point dragged, released at a point that is not a number.
        reset();
        driver->play(hostEvent(fx::testing::kHostMouseDown, fromDrawing({plot.minX() + 0.4 * plot.width(), plot.midY()})));
        driver->play(hostEvent(fx::testing::kHostMouseDragged, fromDrawing({plot.midX(), plot.minY() + 20})));
        pump();
        EXPECT_EQ(host.undoStarts, 1);
        control->mouseUp(v, v, 0, 0, &update, kZero);
        pump();
        EXPECT_EQ(host.undoStarts, host.undoEnds);
        EXPECT_FALSE(control->viewerControls().capturing());
        EXPECT_FALSE(panel->capturing());
        // The grip: the panel stops moving.
        driver->play(hostEvent(fx::testing::kHostMouseDown, fromDrawing({grip.midX(), grip.midY()})));
        driver->play(hostEvent(fx::testing::kHostMouseDragged, fromDrawing({grip.midX() - 30, grip.midY()})));
        control->mouseUp(v, 100, 0, 0, &update, kZero);
        EXPECT_FALSE(control->viewerControls().capturing());
        pump();
        EXPECT_EQ(host.undoStarts, host.undoEnds);
    }
}

TEST_F(ToolOSC, ADragWhoseMouseUpNeverComesEndsWhenThePlayheadMovesOrTheToolChanges) {
    const ns::Value before = stored();
    // The draft shows while the host shows its frame; once the playhead moves the
    // stored mask shows.
    driver->play(hostEvent(fx::testing::kHostMouseDown, at(0.5, 0.5)));
    pump();
    driver->play(hostEvent(fx::testing::kHostMouseDragged, at(0.6, 0.5)));
    draw();
    EXPECT_NEAR(QXMaskParametersFromData(control->mask()["parameters"])->centerX, 0.6, 1e-5);
    probe.time = ns::Time::make(1, 24);
    driver->draw(*tile, ns::Time::make(1, 24));
    EXPECT_NEAR(QXMaskParametersFromData(control->mask()["parameters"])->centerX, 0.5, 1e-5);
    probe.time = kZero;
    draw();
    EXPECT_NEAR(QXMaskParametersFromData(control->mask()["parameters"])->centerX, 0.5, 1e-5);
    driver->play(hostEvent(fx::testing::kHostMouseUp, at(0.6, 0.5)));
    pump();
    expectNothingWritten(before);

    // A tool chosen on the rail ends the drag too; its release writes nothing.
    driver->play(hostEvent(fx::testing::kHostMouseDown, at(0.5, 0.5)));
    driver->play(hostEvent(fx::testing::kHostMouseDragged, at(0.6, 0.5)));
    click(railButton("tool", "水平校正"));
    EXPECT_EQ(control->viewerControls().levelMode(), 1);
    draw();
    control->viewerControls().setLevelMode(0);
    draw();
    EXPECT_NEAR(QXMaskParametersFromData(control->mask()["parameters"])->centerX, 0.5, 1e-5);
    driver->play(hostEvent(fx::testing::kHostMouseUp, at(0.6, 0.5)));
    pump();
    expectNothingWritten(before);
}

TEST_F(ToolOSC, EachLevelActionTitlesItsOwnUndoGroup) {
    control->viewerControls().setLevelMode(1);
    draw();
    click({150, 280});
    click({390, 200});
    pump();
    draw();
    click(railButton("levelOption", "重置"));
    pump();
    draw();
    click(railButton("levelOption", "仅测量"));
    pump();
    EXPECT_EQ(host.titles, (std::vector<std::string>{"水平校正", "重置水平校正", "水平校正"}));
    EXPECT_EQ(host.undoStarts, host.undoEnds);
    EXPECT_TRUE(stored()["levelMeasureOnly"].boolValue());
}

// Rotated shapes: where the control draws and hits their handles, checked against
// the box turned on screen (pixel offsets from the centre rotated by the angle, y
// down), and drags of those handles.
struct RotatedCase {
    const char* what;
    double degrees;
    std::uint32_t kind;
};

TEST_F(ToolOSC, RotatedMasksAreHitAndDraggedWhereTheyAreDrawn) {
    const RotatedCase cases[] = {{"a quarter turn", 90, QXMaskKindRectangle},
                                 {"an odd angle", 37, QXMaskKindRectangle},
                                 {"a pen mask at an odd angle", 37, QXMaskKindPen}};
    for (const RotatedCase& c : cases) {
        SCOPED_TRACE(c.what);
        const double a = c.degrees * M_PI / 180;
        ns::Value turned = boxMask(c.kind, 0.5, 0.5, 0.4, 0.3);
        QXMaskParameters p = QXMaskAtTime(turned, ns::Time::invalid());
        p.angle = float(a);
        ns::Dictionary m = turned.mutableDictionary();
        m["parameters"] = QXMaskParametersData(p);
        turned = ns::Value(std::move(m));
        store(documentWithHSL({turned}));
        renderFrame();
        if (c.kind == QXMaskKindPen) {
            // Nodes clicked on the turned mask are saved, drawn and grabbed where they
            // were clicked; a node dragged lands under the pointer.
            const std::vector<HostPoint> clicks = {at(0.3, 0.3), at(0.75, 0.35), at(0.55, 0.75)};
            select(turned, {{"draw", true}});
            for (const HostPoint& q : clicks) {
                draw();
                click(q);
            }
            reset();
            EXPECT_TRUE(key(13));
            pump();
            expectOneUndo("编辑工具蒙版");
            select(QXMasksForTool(stored(), "base:hsl")[0]);
            draw();
            std::vector<HostPoint> drawn = drawnNodes();
            ASSERT_EQ(drawn.size(), clicks.size());
            for (std::size_t i = 0; i < clicks.size(); ++i) {
                EXPECT_NEAR(drawn[i].x, clicks[i].x, 0.01) << i;
                EXPECT_NEAR(drawn[i].y, clicks[i].y, 0.01) << i;
                EXPECT_EQ(hit({clicks[i].x + 6, clicks[i].y}), 1000 + 3 * std::int64_t(i)) << i;
            }
            reset();
            const HostPoint to = at(0.8, 0.55);
            EXPECT_EQ(dragFrom(clicks[1], to), 1003);
            pump();
            expectOneUndo("编辑工具蒙版");
            select(QXMasksForTool(stored(), "base:hsl")[0]);
            draw();
            drawn = drawnNodes();
            ASSERT_EQ(drawn.size(), clicks.size());
            EXPECT_NEAR(drawn[1].x, to.x, 0.01);
            EXPECT_NEAR(drawn[1].y, to.y, 0.01);
            EXPECT_NEAR(hsl().angle, a, 1e-5);
            continue;
        }
        select(turned);
        draw();
        // A mask-local point (box -0.5..0.5) of a w x h box on screen: its pixel offset
        // from the centre (y down) turned by the angle.
        const HostPoint centre = at(0.5, 0.5);
        const auto turn = [&](double px, double py, double angle) {
            return HostPoint{centre.x + px * std::cos(angle) - py * std::sin(angle),
                             centre.y - (px * std::sin(angle) + py * std::cos(angle))};
        };
        double boxWidth = 0.4, boxHeight = 0.3;
        const auto onScreen = [&](double x, double y) { return turn(x * boxWidth * 560, y * boxHeight * 315, a); };
        const HitCase hits[] = {
            {"corner 2", onScreen(-0.5, -0.5), 2},
            {"corner 3", onScreen(0.5, -0.5), 3},
            {"corner 4", onScreen(0.5, 0.5), 4},
            {"corner 5", onScreen(-0.5, 0.5), 5},
            {"rotation handle", onScreen(0, -0.68), 6},
            {"inside along the turned width", onScreen(0.35, 0.1), 1},
            {"outside beyond the turned height", onScreen(0.1, 0.8), 0},
        };
        for (const HitCase& h : hits) EXPECT_EQ(hit(h.point), h.part) << h.what;

        // Corner 2 dragged to the turned (-0.65, -0.6): the box grows to 0.52 x 0.36.
        // (Corner 4 pulled the same way would end on the rail at a quarter turn, and
        // be held beside it.)
        reset();
        EXPECT_EQ(dragFrom(onScreen(-0.5, -0.5), onScreen(-0.65, -0.6)), 2);
        pump();
        expectOneUndo("编辑工具蒙版");
        EXPECT_NEAR(hsl().width, 0.52, 1e-4);
        EXPECT_NEAR(hsl().height, 0.36, 1e-4);
        EXPECT_NEAR(hsl().angle, a, 1e-5);
        // The rotation handle of the grown box, turned a further 20 degrees about the centre.
        boxWidth = 0.52;
        boxHeight = 0.36;
        select(QXMasksForTool(stored(), "base:hsl")[0]);
        draw();
        const double b = 20 * M_PI / 180;
        reset();
        EXPECT_EQ(dragFrom(onScreen(0, -0.68), turn(0, -0.68 * boxHeight * 315, a + b)), 6);
        pump();
        expectOneUndo("编辑工具蒙版");
        EXPECT_NEAR(std::remainder(hsl().angle - (a + b), 2 * M_PI), 0, 1e-4);
    }
}

TEST_F(ToolOSC, ARailButtonPressedWhileTheStampIsArmedActsOnItsRelease) {
    control->viewerControls().setStampArmed(true);
    draw();
    EXPECT_EQ(click(at(0.25, 0.25)), 10014);
    // The stamp's own button disarms it; the release is the rail's, not the stamp's.
    click(railButton("tool", "仿制图章"));
    EXPECT_FALSE(control->viewerControls().stampArmed());
    EXPECT_FALSE(control->viewerControls().capturing());
    EXPECT_EQ(host.documentWrites, 0);
}

// Any sequence of host events at any coordinates: scripts drawn from a fixed seed
// mix presses, drags, releases, moves and keys at points on and off the image, far
// away and not numbers, at two frames, with rail tools chosen and pen and shape
// drawing begun between them. After every script each undo group and host action
// is closed and the stored document is valid.
TEST_F(ToolOSC, AnyEventSequenceLeavesGroupsAndActionsClosedAndTheDocumentValid) {
    const ns::Value pen = boxMask(QXMaskKindPen, 0.5, 0.5, 0.4, 0.3);
    store(documentWithHSL({rect, pen}));
    const std::vector<HostPoint> points = {
        at(0.5, 0.5), at(0.3, 0.35), at(0.7, 0.65), at(0.2, 0.8), at(0.9, 0.1), {3000, 200}, {-1e6, 1e6},
        {NAN, 200}, {300, INFINITY}, {-INFINITY, -INFINITY}, {620, 390}, {5, 5},
    };
    const std::vector<std::pair<std::string, std::string>> tools = {
        {"tool", "曲线"}, {"tool", "畸变修复"}, {"tool", "水平校正"}, {"tool", "仿制图章"}};
    const std::uint16_t keys[] = {27, 13, 127, 8};
    std::mt19937 random(68);
    for (int script = 0; script < 16; ++script) {
        SCOPED_TRACE(script);
        publishFrame();
        const int start = int(random() % 4);
        if (start == 1) select(QXMasksForTool(stored(), "base:hsl").count() > 1 ? QXMasksForTool(stored(), "base:hsl")[1] : rect, {{"draw", true}});
        if (start == 2) select(QXMasksForTool(stored(), "base:hsl")[0], {{"drawShape", true}});
        for (int step = 0; step < 24; ++step) {
            const HostPoint p = points[random() % points.size()];
            const ns::Time time = random() % 5 == 0 ? ns::Time::make(1, 24) : kZero;
            bool update = false, handled = false;
            switch (random() % 8) {
            case 0:
            case 1: {
                std::int64_t part = 0;
                control->hitTestOSC(&part, p.x, p.y, 0, time);
                control->mouseDown(p.x, p.y, part, 0, &update, time);
                break;
            }
            case 2:
            case 3:
                control->mouseDragged(p.x, p.y, 1, 0, &update, time);
                break;
            case 4:
                // Whatever the point, a release leaves no gesture open.
                control->mouseUp(p.x, p.y, 1, 0, &update, time);
                pump(0.01);
                EXPECT_FALSE(control->viewerControls().capturing()) << step;
                EXPECT_EQ(host.undoStarts, host.undoEnds) << step;
                break;
            case 5:
                control->mouseMoved(p.x, p.y, 0, 0, &update, time);
                break;
            case 6:
                control->keyDown(p.x, p.y, keys[random() % 4], 0, &update, &handled, time);
                break;
            default: {
                const auto& [kind, title] = tools[random() % tools.size()];
                draw();
                click(railButton(kind, title));
                break;
            }
            }
            if (random() % 4 == 0) driver->draw(*tile, time);
            if (random() % 4 == 0) pump(0.005);
        }
        // The user lets go outside the image and presses Esc.
        control->mouseUp(5, 5, 0, 0, nullptr, kZero);
        key(27);
        control->viewerControls().setLevelMode(0);
        control->viewerControls().setStampArmed(false);
        pump();
        EXPECT_EQ(host.undoStarts, host.undoEnds);
        EXPECT_EQ(host.actionStarts.load(), host.actionEnds.load());
        EXPECT_FALSE(control->viewerControls().capturing());
        EXPECT_TRUE(QXValidToolDocument(stored()));
    }
}

// The host draws and hit-tests on threads of its own while events arrive on another.
TEST_F(ToolOSC, DrawsOnAHostThreadWhileAGestureRuns) {
    auto second = QXDiagnosticTile::create(device, 640, 400);
    ASSERT_NE(second, nullptr);
    std::atomic<bool> stop{false};
    std::thread host([&] {
        while (!stop.load()) {
            driver->draw(*second, kZero, 1);
            std::int64_t part = 0;
            control->hitTestOSC(&part, 320, 212.5, 0, kZero);
        }
    });
    const HostPoint from = at(0.5, 0.5);
    driver->play(hostEvent(fx::testing::kHostMouseDown, from));
    for (int i = 1; i <= 20; ++i) driver->play(hostEvent(fx::testing::kHostMouseDragged, at(0.5 + 0.0025 * i, 0.5)));
    driver->play(hostEvent(fx::testing::kHostMouseUp, at(0.55, 0.5)));
    stop.store(true);
    host.join();
    pump();
    expectOneUndo("编辑工具蒙版");
    EXPECT_NEAR(hsl().centerX, 0.55, 1e-5);
}

// ---- Bad input -----------------------------------------------------------------------------------

TEST_F(ToolOSC, NonFiniteEventsAndAGoneSessionEndTheGestureWithoutAWriteOrCrash) {
    const ns::Value before = stored();
    bool update = true, handled = true;
    for (double v : {NAN, INFINITY, -INFINITY}) {
        control->mouseDown(v, 200, 1, 0, &update, kZero);
        EXPECT_FALSE(update);
        control->mouseDragged(300, v, 1, 0, &update, kZero);
        control->mouseUp(v, v, 1, 0, &update, kZero);
        control->keyDown(v, 0, 27, 0, &update, &handled, kZero);
        control->mouseMoved(v, 10, 1, 0, &update, kZero);
        std::int64_t part = 99;
        control->hitTestOSC(&part, v, 10, 0, kZero);
        EXPECT_EQ(part, 0);
    }
    // A gesture whose drag turns non-finite is not finished by that drag.
    driver->play(hostEvent(fx::testing::kHostMouseDown, at(0.5, 0.5)));
    control->mouseDragged(NAN, 200, 1, 0, &update, kZero);
    pump();
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(host.undoStarts, 0);
    key(27);

    // The effect is gone while its session string stays in the host.
    effect.reset();
    pump();
    control->mouseDown(at(0.5, 0.5).x, at(0.5, 0.5).y, 1, 0, &update, kZero);
    EXPECT_FALSE(update);
    EXPECT_EQ(hit(at(0.5, 0.5)), 0);
    draw();
    const std::vector<float> pixels = readBack();
    for (std::size_t i = 3; i < pixels.size(); i += 4 * 997) EXPECT_EQ(pixels[i], 0.0f);
    EXPECT_EQ(stored(), before);
}

}  // namespace
