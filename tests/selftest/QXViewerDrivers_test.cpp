// SPDX-License-Identifier: Apache-2.0
// The viewer gesture drivers of the self-test, and the viewer rail group run on its
// own: clickRailPart turns a rail part into the host's bottom-left coordinates and
// sends the part the hit test reported; dragViewerPanel commits one drag and shows
// the host's state afterwards; every check of the group passes.
#include "selftest/QXViewerDrivers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "effect/QXParameters.h"
#include "effect/QXToolState.h"
#include "fxplug/testing/QXDiagnosticManager.h"
#include "selftest/QXDiagnostics.h"
#include "QXTestSupport.h"

namespace qx::diagnostics {
// Plays mouse gestures on the viewer's rail and parameter panel against a diagnostic host and
// checks what arrives. The fixture creates the parameters, reads them back through a probe and
// publishes them to a bridge, from which the controls work; a control is prepared with a size
// before its areas are looked up. The last test instead runs a whole check group through the suite
// runner and judges its JSON report.
void QXDiagnosticsViewerRail(Context& context);
}

namespace {

using ns::Time;

struct Host {
    // The probe points at the host and the bridge at the probe, so the members must stay declared
    // in this order: construction follows it and destruction reverses it.
    Host() : probe(&host), bridge(&probe) {
        // The parameters must exist before the reads below; the result is kept because ASSERT
        // macros cannot be used in a constructor.
        created = QXCreateParameters(&host, nullptr);
        QXUniforms record;
        QXReadUniforms(&probe, Time::zero(), &record);
        bridge.publishUniforms(&record, QXReadTools(&probe, Time::zero()).document(), Time::zero());
        bridge.publishAssets(QXReadAssets(&probe, Time::zero()), Time::zero());
    }
    ~Host() { bridge.invalidate(); }
    fx::testing::QXDiagnosticManager host;
    fx::testing::QXToolCanvasProbe probe;
    QXViewerParameterBridge bridge;
    bool created = false;
};

TEST(QXViewerDrivers, ClickRailPartSendsTheHitPartInHostCoordinates) {
    Host h;
    QXViewerControls rail;
    rail.setBridge(&h.bridge);
    rail.prepare({640, 400}, 1, Time::zero());
    struct Call {
        std::string what;
        double x, y;
        std::int64_t part;
    };
    std::vector<Call> calls;
    qx::diagnostics::QXRailClickTarget target;
    target.hitTest = [&](double x, double y, const Time&) {
        calls.push_back({"hit", x, y, 0});
        // Undoes the driver's flip: a rail y of 30 arrives as 370 and becomes 30 again. The 400
        // must match the height given to prepare.
        return rail.partAtPoint({x, 400 - y});
    };
    target.mouseDown = [&](double x, double y, std::int64_t part, bool*, const Time&) {
        calls.push_back({"down", x, y, part});
        // The part number is only logged; the rail finds its target from the point.
        rail.event(QXViewerEvent::MouseDown, {x, 400 - y}, h.probe.time);
    };
    target.mouseUp = [&](double x, double y, std::int64_t part, bool*, const Time&) {
        calls.push_back({"up", x, y, part});
        rail.event(QXViewerEvent::MouseUp, {x, 400 - y}, h.probe.time);
    };
    const QXViewerRailArea* level = qx::diagnostics::findArea(rail, "tool", "level");
    ASSERT_TRUE(level);
    const ns::Rect button = level->rect;  // the click lays the rail out again
    qx::diagnostics::clickRailPart(rail, target, 20026);
    // One click is a hit test, a press and a release, in that order.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].x, button.midX());
    EXPECT_EQ(calls[0].y, 400 - button.midY());
    EXPECT_EQ(calls[1].part, 20026);
    EXPECT_EQ(calls[2].part, 20026);
    EXPECT_EQ(rail.levelMode(), 1);
    // A level option exists only now; an unknown part sends nothing.
    qx::diagnostics::clickRailPart(rail, target, 20034);
    EXPECT_TRUE(rail.levelMeasureRequested());
    calls.clear();
    // The log was cleared first, so an empty one shows that not even a hit test was made.
    qx::diagnostics::clickRailPart(rail, target, 12345);
    EXPECT_TRUE(calls.empty());
}

TEST(QXViewerDrivers, DragViewerPanelCommitsAndShowsTheHostsState) {
    Host h;
    ASSERT_TRUE(h.created);
    QXViewerParameterPanel e("hsl", &h.bridge);
    e.prepare({1280, 720}, 1, Time::zero());
    QXViewerParameterPanel* panel = &e;
    fx::testing::QXToolCanvasProbe* probe = &h.probe;
    QXViewerParameterBridge* bridge = &h.bridge;
    const qx::diagnostics::QXViewerPanelDriver driver{panel, probe, bridge};
    const QXViewerPanelArea* plot = qx::diagnostics::findArea(e, "hslPlot");
    ASSERT_TRUE(plot);
    // Both ends of the drag share this x, so only the height changes; the checks below expect it
    // to reach hsl0_2.
    const double x = plot->rect.minX() + 0.3125 * plot->rect.width();
    driver.dragViewerPanel({x, plot->rect.midY()}, {x, plot->rect.minY()});
    const QXDescriptor* d = QXDescriptorForKey("hsl0_2");
    double stored = 0;
    // Reads the host directly, apart from the panel's own view of the value checked below, so a
    // drag that changed only the display would fail.
    ASSERT_TRUE(h.host.getFloatValue(&stored, d->pid, Time::zero()));
    EXPECT_EQ(stored, 100);
    EXPECT_EQ(e.valueForDescriptor(d), 100);
    EXPECT_FALSE(e.capturing());
}

TEST(QXViewerDrivers, ViewerRailGroupPasses) {
    qxtest::TemporaryFolder folder{"qx-viewer-rail"};
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* output = open_memstream(&buffer, &size);
    std::FILE* progress = std::tmpfile();
    qx::diagnostics::SuiteOptions options;
    options.output = output;
    options.progress = progress;
    options.cacheDirectory = folder.file("cache");
    options.bundlePath = "/opt/quilo/bundle";
    const int status =
        qx::diagnostics::runSuite({{"ViewerRail", &qx::diagnostics::QXDiagnosticsViewerRail}}, options);
    // The memory stream's buffer and size are final only after a flush or close, so this must come
    // before the parse. The buffer is then ours to free.
    std::fclose(output);
    std::fclose(progress);
    // With exceptions off, malformed JSON gives a discarded value, which the assertion below
    // reports.
    const nlohmann::json report = nlohmann::json::parse(std::string(buffer, size), nullptr, false);
    std::free(buffer);
    ASSERT_FALSE(report.is_discarded());
    for (const auto& result : report["results"]) EXPECT_TRUE(result["pass"].get<bool>()) << result.dump();
    // The loop above passes on an empty list, so the exact count is what catches checks that never
    // ran; it changes whenever the group gains or loses one.
    EXPECT_EQ(report["checks"], 41);  // the runtime folder and the group's 40
    EXPECT_EQ(status, 0);
}

}  // namespace
