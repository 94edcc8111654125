// SPDX-License-Identifier: Apache-2.0
// The tool layer manager on the fake host: one document write per outermost action,
// float values, follow bits, the layer's asset state and inspector folds.
#include "effect/QXToolManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "ToolDocumentSupport.h"
#include "effect/QXModel.h"
#include "effect/QXParameters.h"
#include "effect/QXSpiderMesh.h"
#include "effect/QXToolState.h"
#include "foundation/NSLog.h"
#include "fxplug/testing/QXDiagnosticManager.h"

namespace qx_tool_manager_test {

using namespace tooltest;

namespace {

// Counts the writes of the tool document and whether an undo group was open.
class CountingHost : public fx::testing::QXDiagnosticManager {
public:
    int toolWrites = 0;
    // Equals toolWrites when the tool document writes fell inside an open undo group.
    int writesInUndo = 0;
    int actionDepth = 0;
    bool refuseTools = false;
    // Other parameters pass straight through uncounted. A refused tool write returns before the
    // counters, so toolWrites counts attempts that reached the base host.
    bool setCustomParameterValue(const ns::Value& value, fx::ParameterID pid, const ns::Time& time) override {
        if (pid == QXToolsParameterID) {
            if (refuseTools) return false;
            ++toolWrites;
            writesInUndo += undoActive ? 1 : 0;
        }
        return QXDiagnosticManager::setCustomParameterValue(value, pid, time);
    }
    // Tracks the balance of starts and ends that the manager forwards; it must be back at 0 once
    // the outermost action is over.
    void startAction(const void*) override { ++actionDepth; }
    void endAction(const void*) override { --actionDepth; }
};

// The key must be in the descriptor table, since the lookup result is dereferenced directly.
const QXDescriptor& descriptor(std::string_view key) { return *QXDescriptorForKey(key); }

// Sets up a host whose tool document holds one inserted primary layer. Parameters are created
// before the document is written to one of them.
struct Fixture {
    CountingHost host;
    ns::Value layer;
    Fixture() {
        EXPECT_TRUE(QXCreateParameters(&host, nullptr));
        ns::Value d = QXInitialToolDocument();
        layer = QXInsertTool(d, "primary", "base:primary");
        EXPECT_TRUE(QXWriteTools(&host, d, ns::Time::zero()));
        // Forgets the write made by the setup, so tests count from zero.
        host.toolWrites = 0;
    }
    // Reads the document back from the host and finds the layer by its id, so it shows what was
    // really written and not the manager's pending edits.
    ns::Value stored() { return QXToolWithID(QXReadTools(&host, ns::Time::zero()).document(), layer["id"].string()); }
};

}  // namespace

TEST(QXToolManager, NestedEditsWriteOnceInOneUndoGroup) {
    Fixture f;
    QXToolManager manager(&f.host, f.layer);
    const std::uint32_t exposure = descriptor("exposure").pid;
    auto* undo = manager.api<fx::UndoAPI>();
    // The manager hands out the host's undo interface but puts itself in place of the setting
    // interface, which is how float writes are diverted to the layer.
    ASSERT_EQ(undo, static_cast<fx::UndoAPI*>(&f.host));  // undo is the host's own
    auto* setting = manager.api<fx::ParameterSettingAPI_v6>();
    ASSERT_EQ(setting, static_cast<fx::ParameterSettingAPI_v6*>(&manager));

    undo->startUndoGroup("曝光");
    // The action opens inside the undo group and closes before it, so the single write at its end
    // is undone with the group.
    manager.startAction(&f);
    EXPECT_EQ(f.host.actionDepth, 1);
    manager.startAction(&f);
    // The nested start is absorbed by the manager: the host still sees one open action.
    EXPECT_EQ(f.host.actionDepth, 1);
    EXPECT_TRUE(setting->setFloatValue(0.5, exposure, ns::Time::zero()));
    manager.endAction(&f);
    // Ending the inner action writes nothing; the edit stays pending until the outermost end.
    EXPECT_EQ(f.host.toolWrites, 0);
    double v = 0;
    // Within the action a read sees the pending value although the host's document does not have
    // it yet.
    EXPECT_TRUE(manager.getFloatValue(&v, exposure, ns::Time::zero()));
    EXPECT_EQ(v, 0.5);
    manager.endAction(&f);
    undo->endUndoGroup();
    EXPECT_EQ(f.host.toolWrites, 1);
    EXPECT_EQ(f.host.writesInUndo, 1);
    EXPECT_EQ(f.host.undoStarts, 1);
    EXPECT_EQ(f.host.actionDepth, 0);
    EXPECT_EQ(f.stored()["values"]["exposure"], ns::Value(0.5));
    // The host's own exposure is untouched.
    EXPECT_EQ(f.host.values[exposure], descriptor("exposure").hostDefault.value_or(descriptor("exposure").defaultValue));

    // Outside an action: reads come from the host's document, writes are refused.
    EXPECT_TRUE(manager.getFloatValue(&v, exposure, ns::Time::zero()));
    EXPECT_EQ(v, 0.5);
    EXPECT_FALSE(manager.setFloatValue(1, exposure, ns::Time::zero()));
    // An unmatched end is ignored; an action without change writes nothing.
    manager.endAction(&f);
    // This pair must still behave as a full action after the unmatched end, which therefore may
    // not leave the nesting count below zero.
    manager.startAction(&f);
    manager.endAction(&f);
    EXPECT_EQ(f.host.toolWrites, 1);
}

TEST(QXToolManager, ValuesDefaultsAndFollowBits) {
    Fixture f;
    QXToolManager manager(&f.host, f.layer);
    double v = -1;
    // The layer holds no value for this parameter yet, so the descriptor's default is returned; v
    // starts at -1 to show that it was filled in.
    EXPECT_TRUE(manager.getFloatValue(&v, QXCopyAutoGradeParameterID, ns::Time::zero()));
    EXPECT_EQ(v, descriptor("copyAutoGrade").defaultValue);
    // An id that is not one of the tool parameters fails instead of giving a default.
    EXPECT_FALSE(manager.getFloatValue(&v, 1, ns::Time::zero()));
    // A null output pointer is allowed and the call still reports success.
    EXPECT_TRUE(manager.getFloatValue(nullptr, descriptor("exposure").pid, ns::Time::zero()));

    manager.startAction(&f);
    ns::Value layer = manager.node();
    ASSERT_FALSE(layer.isNil());
    // NaN is refused even inside an action, unlike a finite value out of range, which is limited
    // and accepted.
    EXPECT_FALSE(manager.setFloatValue(NAN, descriptor("exposure").pid, ns::Time::zero()));
    manager.endAction(&f);

    // Put follow bits on the layer, then set the working gamut: bit 2 clears.
    ns::Value d = QXReadTools(&f.host, ns::Time::zero()).document();
    // 7 sets bits 1, 2 and 4. The gamut write clears 2, giving 7 - 2 = 5, and the tone mapping
    // write leaves the rest alone.
    d = setAt(d, {"layers", std::size_t{0}, "primaryFollow"}, ns::Value(7));
    ASSERT_TRUE(QXWriteTools(&f.host, d, ns::Time::zero()));
    manager.startAction(&f);
    const QXDescriptor& gamut = descriptor("cmworkingGamut");
    // Takes a value from the popup's own list, so it is stored unchanged.
    ASSERT_TRUE(manager.setFloatValue(gamut.values.back(), gamut.pid, ns::Time::zero()));
    ASSERT_TRUE(manager.setFloatValue(1, descriptor("cmtoneMapping").pid, ns::Time::zero()));
    manager.endAction(&f);
    EXPECT_EQ(f.stored()["primaryFollow"], ns::Value(5));
    EXPECT_EQ(f.stored()["values"]["cmworkingGamut"], ns::Value(gamut.values.back()));
}

// A layer write is limited as a write of the base parameter is read: out of range
// goes to the nearest end, a value whose popup list does not hold it to the
// default. One bad value must not make the action's document invalid and drop the
// good writes of the same action.
TEST(QXToolManager, OutOfRangeWritesAreLimitedAndTheActionsOtherWritesSurvive) {
    Fixture f;
    QXToolManager manager(&f.host, f.layer);
    auto write = [&](std::string_view key, double value) {
        return manager.setFloatValue(value, descriptor(key).pid, ns::Time::zero());
    };
    const QXDescriptor& popup = descriptor("cmworkingGamut");
    // Searches upwards from the minimum for a number missing from the popup list. It has to lie
    // within the range, so that the fallback to the default is caused by the list and not by the
    // limits.
    double unlisted = popup.min;
    while (std::find(popup.values.begin(), popup.values.end(), unlisted) != popup.values.end()) unlisted += 1;
    ASSERT_LE(unlisted, popup.max);

    manager.startAction(&f);
    ASSERT_TRUE(write("exposure", 0.5));
    ASSERT_TRUE(write("contrast", 500));
    ASSERT_TRUE(write("saturation", -1e9));
    ASSERT_TRUE(write("cmworkingGamut", unlisted));
    // For a popup the list rule wins over the range rule: the result is the default, not the
    // maximum.
    ASSERT_TRUE(write("cmoutputGamut", 1e6));  // neither listed nor in range
    manager.endAction(&f);
    // Five edits in one action still make one document write.
    EXPECT_EQ(f.host.toolWrites, 1);
    const ns::Value values = f.stored()["values"];
    EXPECT_EQ(values["exposure"], ns::Value(0.5));
    EXPECT_EQ(values["contrast"], ns::Value(descriptor("contrast").max));
    EXPECT_EQ(values["saturation"], ns::Value(descriptor("saturation").min));
    EXPECT_EQ(values["cmworkingGamut"], ns::Value(popup.defaultValue));
    EXPECT_EQ(values["cmoutputGamut"], ns::Value(descriptor("cmoutputGamut").defaultValue));

    // Whatever a write of any parameter is given, the document stays valid and is
    // written with the admitted value.
    for (const QXDescriptor& d : QXDescriptors()) {
        // Covers values just outside both ends, an offset from the default and huge magnitudes.
        // Each goes through its own action, so its result is written and compared before the next
        // one replaces it.
        for (double value : {d.min - 1, d.max + 1, d.defaultValue + 0.5, -1e30, 1e30}) {
            manager.startAction(&f);
            ASSERT_TRUE(manager.setFloatValue(value, d.pid, ns::Time::zero())) << d.key;
            manager.endAction(&f);
            EXPECT_EQ(f.stored()["values"][d.key], ns::Value(QXAdmittedValue(d, value))) << d.key << " " << value;
        }
    }
}

TEST(QXToolManager, RefusedDocumentIsLoggedAndLost) {
    Fixture f;
    QXToolManager manager(&f.host, f.layer);
    // Set after the fixture is built, because its setup has to write the document.
    f.host.refuseTools = true;
    ns::LogCapture capture;
    manager.startAction(&f);
    // The edit itself succeeds, since the host is not asked until the action ends.
    ASSERT_TRUE(manager.setFloatValue(0.25, descriptor("exposure").pid, ns::Time::zero()));
    manager.endAction(&f);
    // The refusal surfaces as one log line, as endAction returns nothing to the caller here.
    EXPECT_EQ(capture.linesContaining("quilo_tool_save_rejected kind=document").size(), 1u);
    // The pending edit is dropped, so the host keeps the document from before the action.
    EXPECT_FALSE(f.stored()["values"].contains("exposure"));

    // A layer that is gone: writes are refused, reads fall back to the type's record.
    QXToolManager gone(&f.host, QXNewTool("lens"));
    gone.startAction(&f);
    EXPECT_TRUE(gone.node().isNil());
    EXPECT_FALSE(gone.setFloatValue(1, descriptor("lensScale").pid, ns::Time::zero()));
    double v = 0;
    EXPECT_TRUE(gone.getFloatValue(&v, QXSectionForKey("lens")->enabled, ns::Time::zero()));
    EXPECT_EQ(v, 1.0);
    gone.endAction(&f);
}

TEST(QXToolManager, AssetStateAndInspectorFolds) {
    Fixture f;
    QXToolManager manager(&f.host, f.layer);
    // Fold states of the effect and its layers share one host parameter; a layer's keys carry its
    // id and a colon in front.
    const std::string prefix = f.layer["id"].string() + ":";
    QXInspectorToken effectToken;
    effectToken.setFolds(ns::Value(ns::Dictionary{{"card", ns::Value(1)}, {prefix + "row", ns::Value(0)}}));
    ASSERT_TRUE(f.host.setCustomParameterValue(effectToken.archive(), QXInspectorParameterID, ns::Time::zero()));

    ns::Value value;
    ASSERT_TRUE(manager.getCustomParameterValue(&value, QXInspectorParameterID, ns::Time::zero()));
    // The manager picks out the layer's own keys and strips the prefix, so the effect's card entry
    // does not show.
    EXPECT_EQ(QXInspectorToken::unarchive(value)->folds(), ns::Value(ns::Dictionary{{"row", ns::Value(0)}}));

    QXAssetState state;
    state.setPaths(ns::Value(ns::Dictionary{{"look0", ns::Value("/luts/a.cube")}}));
    state.setSpiderMesh(ns::Value::data(qx::meshData(qx::defaultMesh())));
    state.setSpiderLinked(false);
    QXInspectorToken layerToken;
    layerToken.setFolds(ns::Value(ns::Dictionary{{"row", ns::Value(1)}, {"other", ns::Value(1)}}));

    // Custom values follow the same rule as floats: outside an action they are refused.
    EXPECT_FALSE(manager.setCustomParameterValue(state.archive(), QXAssetsParameterID, ns::Time::zero()));
    manager.startAction(&f);
    ASSERT_TRUE(manager.setCustomParameterValue(state.archive(), QXAssetsParameterID, ns::Time::zero()));
    ASSERT_TRUE(manager.setCustomParameterValue(layerToken.archive(), QXInspectorParameterID, ns::Time::zero()));
    // A value of the wrong kind is refused and leaves the state accepted just before in place, as
    // the stored paths show.
    EXPECT_FALSE(manager.setCustomParameterValue(ns::Value("x"), QXAssetsParameterID, ns::Time::zero()));
    // The payload is the one accepted above, so here it is the parameter id that is refused.
    EXPECT_FALSE(manager.setCustomParameterValue(state.archive(), 9003, ns::Time::zero()));
    manager.endAction(&f);

    const ns::Value layer = f.stored();
    // The asset state is stored as separate layer fields for paths, mesh and the linked flag, and
    // reading it through the manager puts them together again into an equal state.
    EXPECT_EQ(layer["paths"], state.paths());
    EXPECT_EQ(layer["spider"], state.spiderMesh());
    EXPECT_EQ(layer["spiderLinked"], ns::Value(false));
    ASSERT_TRUE(manager.getCustomParameterValue(&value, QXAssetsParameterID, ns::Time::zero()));
    EXPECT_EQ(*QXAssetState::unarchive(value), state);

    // Folds go to the host's inspector parameter, not into the layer. The merge adds the prefix
    // again, changes row from 0 to 1, adds other and keeps the effect's card.
    const QXInspectorToken written = *QXInspectorToken::unarchive(f.host.custom.at(QXInspectorParameterID));
    EXPECT_EQ(written.folds(), ns::Value(ns::Dictionary{{"card", ns::Value(1)},
                                                        {prefix + "row", ns::Value(1)},
                                                        {prefix + "other", ns::Value(1)}}));
}

}  // namespace qx_tool_manager_test
