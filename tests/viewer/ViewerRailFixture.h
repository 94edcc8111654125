// SPDX-License-Identifier: Apache-2.0
// The rail and panel tests' host: the effect's parameters in an in-memory host,
// behind the canvas probe (whose clock is the playhead), a real bridge on it, and
// the steps the render path and the on-screen control perform (publishing the host's
// state, clicking and dragging in drawing space, running the main queue).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <set>
#include <string>

#include "appkit/NSBitmapImageRep.h"
#include "effect/QXModel.h"
#include "effect/QXParameters.h"
#include "effect/QXToolState.h"
#include "effect/QXUniforms.h"
#include "foundation/NSRunLoop.h"
#include "fxplug/testing/QXDiagnosticManager.h"
#include "fxplug/testing/QXToolCanvasProbe.h"
#include "viewer/QXViewerControls.h"
#include "plugin/QXViewerParameterBridge.h"
#include "viewer/QXViewerParameterPanel.h"
#include "QXGoldenImage.h"

namespace qxtest {

// Runs what the main run loop holds now, without waiting.
inline void drain() { ns::RunLoop::main().runUntil(ns::uptime()); }

// Refuses the writes of chosen parameters, as a host refuses a locked or foreign one.
class RefusingHost : public fx::testing::QXDiagnosticManager {
public:
    bool setFloatValue(double value, fx::ParameterID pid, const ns::Time& time) override {
        if (refused.contains(pid)) return false;
        ++floatWrites;
        return QXDiagnosticManager::setFloatValue(value, pid, time);
    }
    std::set<fx::ParameterID> refused;
    int floatWrites = 0;
};

struct RailHost {
    RailHost() : probe(&host), bridge(&probe) {
        created = QXCreateParameters(&host, nullptr);
        publish();
    }
    ~RailHost() { bridge.invalidate(); }

    ns::Time now() const { return probe.time; }
    // What the render path does for the shown frame: uniforms first, then the assets.
    void publish() {
        QXUniforms record;
        QXReadUniforms(&probe, now(), &record);
        bridge.publishUniforms(&record, QXReadTools(&probe, now()).document(), now());
        bridge.publishAssets(QXReadAssets(&probe, now()), now());
    }
    void settle() { ns::RunLoop::main().runUntil(ns::uptime() + 0.01); }
    double value(const char* key) {
        const QXDescriptor* d = QXDescriptorForKey(key);
        double v = std::numeric_limits<double>::quiet_NaN();
        if (!d || !host.getFloatValue(&v, d->pid, now())) return std::numeric_limits<double>::quiet_NaN();
        return v;
    }
    std::int32_t undoStarts() {
        std::lock_guard<std::recursive_mutex> hold(host.lock);
        return host.undoStarts;
    }
    std::int32_t undoEnds() {
        std::lock_guard<std::recursive_mutex> hold(host.lock);
        return host.undoEnds;
    }
    std::map<fx::ParameterID, double> values() {
        std::lock_guard<std::recursive_mutex> hold(host.lock);
        return host.values;
    }
    ns::Value document() { return QXReadTools(&probe, now()).document(); }
    // Inserts a layer of the type after the anchor and writes the document; its id.
    std::string insertLayer(const char* type, const char* anchor) {
        ns::Value doc = QXMutablePlist(document());
        const ns::Value layer = QXInsertTool(doc, type, anchor);
        EXPECT_TRUE(layer.isDictionary());
        EXPECT_TRUE(QXWriteTools(&probe, doc, now()));
        return layer["id"].string();
    }
    void removeLayer(const std::string& id) {
        ns::Value doc = QXMutablePlist(document());
        EXPECT_TRUE(QXRemoveTool(doc, id));
        EXPECT_TRUE(QXWriteTools(&probe, doc, now()));
    }

    RefusingHost host;
    fx::testing::QXToolCanvasProbe probe;
    QXViewerParameterBridge bridge;
    bool created = false;
};

inline ns::Point centre(const ns::Rect& r) { return {r.midX(), r.midY()}; }

template <typename Target>
void click(Target& target, ns::Point p, const ns::Time& time) {
    target.event(QXViewerEvent::MouseDown, p, time);
    target.event(QXViewerEvent::MouseUp, p, time);
}

template <typename Target>
void drag(Target& target, ns::Point from, ns::Point to, const ns::Time& time) {
    target.event(QXViewerEvent::MouseDown, from, time);
    target.event(QXViewerEvent::MouseDragged, to, time);
    target.event(QXViewerEvent::MouseUp, to, time);
}

inline const QXViewerRailArea* railArea(const QXViewerControls& rail, const std::string& kind,
                                        const std::string& toolType = {}) {
    for (const QXViewerRailArea& a : rail.areas()) {
        if (a.kind == kind && (toolType.empty() || a.toolType == toolType)) return &a;
    }
    return nullptr;
}

// A frame equal to the expected one within 1e-9 in each of its four numbers.
inline void expectRect(const ns::Rect& actual, const ns::Rect& expected, const std::string& what) {
    EXPECT_NEAR(actual.minX(), expected.minX(), 1e-9) << what;
    EXPECT_NEAR(actual.minY(), expected.minY(), 1e-9) << what;
    EXPECT_NEAR(actual.width(), expected.width(), 1e-9) << what;
    EXPECT_NEAR(actual.height(), expected.height(), 1e-9) << what;
}

// Compares with tests/fixtures/viewer/<name>.png, or writes it there when
// QX_VIEWER_GOLDEN_OUTPUT names a folder (scripts/regenerate-appkit-goldens).
inline void expectMatchesGolden(const ns::BitmapImageRep& bitmap, const std::string& name) {
    expectMatchesGoldenImage(bitmap, "viewer", "QX_VIEWER_GOLDEN_OUTPUT", name + ".png");
}

}  // namespace qxtest
