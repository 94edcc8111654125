// SPDX-License-Identifier: Apache-2.0
// The graphic editors' writer against the fake host: limits, dropped values, the
// colour-management side effects, one undo group per drag, a drag that stops writing
// when its parameters change behind it or the playhead moves (and refreshes the views
// at its end), and the spider mesh's validity gate.
#include "inspector/QXGraphicWriter.h"

#include <gtest/gtest.h>

#include <cmath>

#include "effect/QXSpiderMesh.h"
#include "QXEditorTestHost.h"

namespace {

using qx::testing::EditorHost;

// A host whose current time can be moved, as a playhead.
class MovingHost : public qx::testing::CountingHost {
public:
    ns::Time currentTime() override { return now; }
    ns::Time now = ns::Time::zero();
};

TEST(QXGraphicWriter, LimitsDropsAndColourManagementSideEffects) {
    EditorHost f;
    f.host.set("cmbypassExposure", 1);
    int notices = 0;
    f.refresh = [&] { ++notices; };
    f.writer.writeGraphicValues({{"grade1_1", 250}, {"grade1_0", -5}, {"exposure", NAN}, {"noSuchKey", 1}});
    EXPECT_EQ(f.host.value("grade1_1"), 100);
    EXPECT_EQ(f.host.value("grade1_0"), 0);
    EXPECT_EQ(f.host.value("exposure"), QXDescriptorForKey("exposure")->defaultValue);
    EXPECT_EQ(f.host.value("cmbypassExposure"), 1);  // no "cm" key written
    EXPECT_EQ(f.host.actionStarts, 1);
    EXPECT_EQ(notices, 1);

    f.writer.writeGraphicValues({{"cmbalanceStrength", 3}});
    EXPECT_EQ(f.host.value("cmbalanceStrength"), 1);
    EXPECT_EQ(f.host.values[2236], 1);  // the colour-management marker
    EXPECT_EQ(f.host.value("cmbypassExposure"), 0);
    EXPECT_EQ(f.host.writesOutsideActions, 0);
}

TEST(QXGraphicWriter, GestureIsOneGroupAndBeginsOrEndsOnlyOnce) {
    EditorHost f;
    f.writer.graphicGesture(false, "");  // an end without a group does nothing
    EXPECT_EQ(f.host.actionStarts, 0);
    f.writer.graphicGesture(true, "");
    f.writer.graphicGesture(true, "again");  // a second begin does nothing
    f.writer.writeGraphicValues({{"grade0_0", 10}});
    f.writer.writeGraphicValues({{"grade0_0", 20}});
    f.writer.graphicGesture(false, "");
    EXPECT_EQ(f.host.undoStarts, 1);
    EXPECT_EQ(f.host.undoEnds, 1);
    ASSERT_EQ(f.host.undoTitles.size(), 1u);
    EXPECT_EQ(f.host.undoTitles[0], "调整颜色");
    EXPECT_EQ(f.host.value("grade0_0"), 20);
}

TEST(QXGraphicWriter, DragStopsWhenItsValueChangesBehindItAndRefreshesAtTheEnd) {
    EditorHost f;
    int notices = 0;
    f.refresh = [&] { ++notices; };
    f.writer.graphicGesture(true, "t");
    f.writer.writeGraphicValues({{"grade2_0", 30}});
    f.host.set("grade2_0", 77);  // an undo, another editor...
    f.writer.writeGraphicValues({{"grade2_0", 40}});
    f.writer.writeGraphicValues({{"grade2_0", 50}});
    EXPECT_EQ(f.host.value("grade2_0"), 77);
    EXPECT_TRUE(f.writer.graphicCancelled());
    EXPECT_EQ(notices, 1);
    f.writer.graphicGesture(false, "");
    EXPECT_EQ(notices, 2);  // the views go back to the host's values
    EXPECT_FALSE(f.host.undoActive);
}

TEST(QXGraphicWriter, DragPastTheRangeEndKeepsWriting) {
    EditorHost f;
    f.writer.graphicGesture(true, "t");
    f.writer.writeGraphicValues({{"grade1_1", 250}});  // the host holds 100
    f.writer.writeGraphicValues({{"grade1_1", 60}});
    EXPECT_FALSE(f.writer.graphicCancelled());
    EXPECT_EQ(f.host.value("grade1_1"), 60);
    f.writer.graphicGesture(false, "");
    f.expectGroups(1);
}

TEST(QXGraphicWriter, DragStopsWhenThePlayheadMoves) {
    MovingHost host;
    qx::QXGraphicWriter writer(&host);
    writer.graphicGesture(true, "t");
    writer.writeGraphicValues({{"grade3_1", 10}});
    host.now = ns::Time{1, 24, ns::Time::kValid, 0};
    writer.writeGraphicValues({{"grade3_1", 20}});
    EXPECT_EQ(host.value("grade3_1"), 10);
    writer.graphicGesture(false, "");
    EXPECT_EQ(host.undoEnds, 1);
}

TEST(QXGraphicWriter, SpiderMeshGate) {
    EditorHost f;
    qx::SpiderMesh bad = qx::defaultMesh();
    bad.pins[4] = 0;  // an outer-ring node unpinned
    qx::SpiderMesh tenHues = qx::defaultMesh();
    tenHues.hues = 10;
    for (const ns::Bytes& data : {qx::meshData(bad), qx::meshData(tenHues), ns::Bytes(4987, 0)}) {
        f.writer.writeSpiderMesh(data, true);
    }
    EXPECT_EQ(f.host.customWrites, 0);
    EXPECT_EQ(f.host.actionStarts, 0);

    const ns::Bytes good = qx::meshData(qx::neutralMesh(8, 8));
    f.writer.writeSpiderMesh(good, false);
    QXAssetState state = QXReadAssets(&f.host, ns::Time::zero());
    EXPECT_EQ(state.spiderMesh().bytes(), good);
    EXPECT_FALSE(state.spiderLinked());
    f.writer.writeSpiderMesh({}, true);  // empty clears
    state = QXReadAssets(&f.host, ns::Time::zero());
    EXPECT_TRUE(state.spiderMesh().isNil() || state.spiderMesh().bytes().empty());
}

}  // namespace
