// SPDX-License-Identifier: Apache-2.0
// Tool document operations: reading and writing parameter 9002, display and render
// order, layer insertion and removal, mask lists, shared masks and their expansion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "QXTestSupport.h"
#include "ToolDocumentSupport.h"
#include "effect/QXToolState.h"
#include "foundation/NSKeyedCoder.h"
#include "foundation/NSPropertyList.h"
#include "foundation/NSUUID.h"
#include "fxplug/testing/QXDiagnosticManager.h"

namespace qx_tool_state_operations_test {

using namespace tooltest;

namespace {

using Order = std::vector<std::string>;

// Builds the order of a document without layers: "base:" plus the type name, in the sequence
// QXToolTypes() gives. The tests compare against this list instead of a hard-coded one, so a new
// tool type does not break them.
Order baseOrder() {
    Order order;
    for (std::string_view t : QXToolTypes()) order.push_back("base:" + std::string(t));
    return order;
}

// Takes the order by value, so the caller's list stays as it was. The name in after must occur in
// the order: for a missing name find() gives end(), and it + 1 would then be out of range.
Order inserted(Order order, const std::string& after, const Order& nodes) {
    auto it = std::find(order.begin(), order.end(), after);
    order.insert(it + 1, nodes.begin(), nodes.end());
    return order;
}

// Computes a derived mask identifier without the C++ code under test: the first 16 bytes of the
// SHA-256 of "shared/node", with the version and variant bits set as in a UUID. Byte 6 keeps its
// low four bits under a 5, so 0xAB becomes 0x5B; byte 8 keeps its low six bits under binary 10, so
// 0xFF becomes 0xBF. The result is upper case because the comparison with QXDerivedMaskID is by
// exact string.
std::string pythonDerivedID(const std::string& shared, const std::string& node) {
    const std::string command = qxtest::python() + " -c \"import hashlib,uuid; b=bytearray(hashlib.sha256(('" + shared + "/" +
                                node +
                                "').encode()).digest()[:16]); b[6]=(b[6]&0x0F)|0x50; b[8]=(b[8]&0x3F)|0x80; "
                                "print(str(uuid.UUID(bytes=bytes(b))).upper())\"";
    FILE* p = popen(command.c_str(), "r");
    // A UUID is 36 characters; with the newline from print and the terminating zero it takes 38 of
    // the 64 bytes.
    char line[64] = {};
    if (!p || !std::fgets(line, sizeof line, p)) return {};
    pclose(p);
    // Drops the newline that print adds, which would otherwise make the comparison fail.
    return std::string(line, std::strlen(line) - 1);
}

}  // namespace

TEST(QXToolStateOperations, InsertComesDirectlyAfterTheAnchor) {
    ns::Value d = QXInitialToolDocument();
    // The insert edits d in place and returns the new layer; a nil value means it was refused.
    const ns::Value l = QXInsertTool(d, "curve", "base:look");
    ASSERT_FALSE(l.isNil());
    EXPECT_EQ(d["schema"], ns::Value(2));
    // A second insert at the same anchor goes between the anchor and the earlier layer. The
    // earlier layer must then be relinked to follow the new one, or two layers would claim the
    // same place.
    const ns::Value n = QXInsertTool(d, "skin", "base:look");
    ASSERT_FALSE(n.isNil());
    EXPECT_EQ(n["after"], ns::Value("base:look"));
    EXPECT_EQ(QXToolWithID(d, l["id"].string())["after"], n["id"]);
    EXPECT_EQ(d["layers"][0]["id"], n["id"]);
    EXPECT_EQ(QXToolDisplayOrder(d), inserted(baseOrder(), "base:look", {n["id"].string(), l["id"].string()}));
    EXPECT_TRUE(QXValidToolDocument(d));

    // After a layer: right behind it in storage and in display.
    const ns::Value m = QXInsertTool(d, "lens", n["id"].string());
    ASSERT_FALSE(m.isNil());
    EXPECT_EQ(d["layers"][1]["id"], m["id"]);
    EXPECT_EQ(QXToolDisplayOrder(d),
              inserted(baseOrder(), "base:look", {n["id"].string(), m["id"].string(), l["id"].string()}));
    // The root anchor is found by following the "after" links: l follows m, m follows n, and n
    // follows base:look.
    EXPECT_EQ(QXToolRootAnchor(d, l["id"].string()), "base:look");
}

TEST(QXToolStateOperations, InsertRefusals) {
    ns::Value d = QXInitialToolDocument();
    // A document takes 32 layers. They share one anchor here, so every insert after the first also
    // relinks the layer that stood there before.
    for (int i = 0; i < 32; ++i) ASSERT_FALSE(QXInsertTool(d, "lens", "base:lens").isNil());
    const ns::Value full = d;
    EXPECT_TRUE(QXInsertTool(d, "lens", "base:lens").isNil());
    // A refused edit leaves the very same object in place, not merely an equal copy.
    EXPECT_TRUE(ns::sameObject(d, full));

    ns::Value e = QXInitialToolDocument();
    EXPECT_TRUE(QXInsertTool(e, "nope", "base:lens").isNil());
    EXPECT_TRUE(QXInsertTool(e, "lens", "base:nope").isNil());
    // "tail" is a valid value for "outputAfter", but an insert does not accept it as an anchor.
    EXPECT_TRUE(QXInsertTool(e, "lens", "tail").isNil());
    EXPECT_EQ(e, QXInitialToolDocument());
}

TEST(QXToolStateOperations, RemoveRelinksFollowersAndOutput) {
    ns::Value d = fullDocument();
    d = setAt(d, {"outputAfter"}, ns::Value(kLayerA));
    ASSERT_TRUE(QXValidToolDocument(d));
    // The output stands directly behind the node it names, ahead of the layers that follow that
    // node. With A named, the order after base:look is A, output, B.
    EXPECT_EQ(QXUnifiedRenderOrder(d), inserted(baseOrder(), "base:look", {kLayerA, "output", kLayerB}));
    // Removing A hands its own anchor to whatever pointed at A: here both the output and layer B
    // move to base:look, so no link is left to a missing layer.
    ASSERT_TRUE(QXRemoveTool(d, kLayerA));
    EXPECT_EQ(d["outputAfter"], ns::Value("base:look"));
    EXPECT_EQ(QXToolWithID(d, kLayerB)["after"], ns::Value("base:look"));
    EXPECT_TRUE(QXValidToolDocument(d));
    EXPECT_FALSE(QXRemoveTool(d, kLayerA));

    // A tail layer named by "outputAfter": the output goes to the tail.
    ns::Value t = QXInitialToolDocument();
    ns::Value tail = setAt(QXNewTool("lens"), {"id"}, ns::Value(kLayerA));
    // The first layer has no "after" and so hangs at the tail; the second follows it.
    ns::Value follower = setAt(setAt(QXNewTool("lens"), {"id"}, ns::Value(kLayerB)), {"after"}, ns::Value(kLayerA));
    t = setAt(setAt(t, {"schema"}, ns::Value(2)), {"layers"}, ns::Value(ns::Array{tail, follower}));
    t = setAt(t, {"outputAfter"}, ns::Value(kLayerA));
    ASSERT_TRUE(QXValidToolDocument(t));
    EXPECT_EQ(QXUnifiedRenderOrder(t).back(), kLayerB);
    ASSERT_TRUE(QXRemoveTool(t, kLayerA));
    EXPECT_EQ(t["outputAfter"], ns::Value("tail"));
    // The follower takes over the removed layer's place, and a place at the tail is written by
    // leaving the key out, not by storing "tail".
    EXPECT_FALSE(QXToolWithID(t, kLayerB).contains("after"));
    // Before the removal the end of the order was A, output, B. With the output at the tail it
    // comes behind B.
    EXPECT_EQ(QXUnifiedRenderOrder(t).back(), "output");
}

TEST(QXToolStateOperations, RootAnchorsAndBrokenChains) {
    const ns::Value d = fullDocument();
    EXPECT_EQ(QXToolRootAnchor(d, kLayerB), "base:look");
    // An unknown identifier counts as the tail, whereas a circular chain below gives no anchor at
    // all; callers can tell the two apart.
    EXPECT_EQ(QXToolRootAnchor(d, "missing"), "tail");
    // B already follows A, so making A follow B closes the loop.
    const ns::Value circular = setAt(d, {"layers", std::size_t{0}, "after"}, ns::Value(kLayerB));
    EXPECT_EQ(QXToolRootAnchor(circular, kLayerA), std::nullopt);
    // Circular layers are left out of the display order.
    EXPECT_EQ(QXToolDisplayOrder(circular), baseOrder());
}

TEST(QXToolStateOperations, MaskListsStoreReferencesForSharedCopies) {
    ns::Value d = fullDocument();
    const ns::Value shared = QXSharedMaskWithID(d, kShared);
    const ns::Value own = QXNewMask(1);
    // The list is passed in with the full shared mask in it. Storing it replaces that entry by a
    // reference, while the layer's own mask is kept whole.
    ASSERT_TRUE(QXSetToolMasks(d, kLayerB, ns::Value(ns::Array{shared, own})));
    const ns::Value stored = d["layers"][1]["masks"];
    EXPECT_EQ(stored[0], ns::Value(ns::Dictionary{{"sharedID", ns::Value(kShared)}}));
    EXPECT_EQ(stored[1], own);
    // Resolving hands out the very shared-mask object.
    EXPECT_TRUE(ns::sameObject(QXMasksForTool(d, kLayerB)[0], shared));
    EXPECT_TRUE(QXValidToolDocument(d));
    // Layer A already refers to the mask in the full document, so B is added as the second user.
    EXPECT_EQ(QXToolIDsForSharedMask(d, kShared), (Order{kLayerA, kLayerB}));

    const ns::Value before = d;
    // Refused in turn: the same mask twice in one list, a reference to a shared mask that does not
    // exist, an unknown base tool and an unknown layer.
    EXPECT_FALSE(QXSetToolMasks(d, kLayerB, ns::Value(ns::Array{own, own})));
    EXPECT_FALSE(QXSetToolMasks(d, kLayerB, ns::Value(ns::Array{ns::Value(ns::Dictionary{{"sharedID", ns::Value("x")}})})));
    EXPECT_FALSE(QXSetToolMasks(d, "base:nope", ns::Value(ns::Array{})));
    EXPECT_FALSE(QXSetToolMasks(d, "missing", ns::Value(ns::Array{})));
    EXPECT_TRUE(ns::sameObject(d, before));

    // A list without references is handed out as stored.
    EXPECT_TRUE(ns::sameObject(QXMasksForTool(d, "base:hsl"), d["baseMasks"]["hsl"]));
}

TEST(QXToolStateOperations, SharedMaskAssignment) {
    ns::Value d = fullDocument();
    // A clone stamp lives among the shared masks but cannot be assigned to a layer.
    EXPECT_FALSE(QXSetSharedMaskAssigned(d, kStamp, kLayerB, true));
    ASSERT_TRUE(QXSetSharedMaskAssigned(d, kShared, "base:skin", true));
    // Assigning twice succeeds and still leaves one reference, so callers need not check first.
    ASSERT_TRUE(QXSetSharedMaskAssigned(d, kShared, "base:skin", true));
    EXPECT_EQ(d["baseMasks"]["skin"].count(), 1u);
    EXPECT_TRUE(QXValidToolDocument(d));
    ASSERT_TRUE(QXSetSharedMaskAssigned(d, kShared, "base:skin", false));
    EXPECT_EQ(d["baseMasks"]["skin"].count(), 0u);

    // A base tool listed in "removedBase" takes no assignment, even though its name is a known
    // one.
    ns::Value removed = setAt(d, {"removedBase"}, ns::Value(ns::Array{"skin"}));
    EXPECT_FALSE(QXSetSharedMaskAssigned(removed, kShared, "base:skin", true));
    // "shared" names the shared list itself in QXSetToolMasks; it is not a node that can hold a
    // reference.
    EXPECT_FALSE(QXSetSharedMaskAssigned(d, kShared, "shared", true));
    EXPECT_FALSE(QXSetSharedMaskAssigned(d, kShared, "missing", true));

    ns::Array sixteen;
    for (int i = 0; i < 16; ++i) sixteen.push_back(QXNewMask(0));
    ASSERT_TRUE(QXSetToolMasks(d, kLayerB, ns::Value(sixteen)));
    // A reference counts towards the 16 masks of a node just as an own mask does, so this would be
    // the 17th.
    EXPECT_FALSE(QXSetSharedMaskAssigned(d, kShared, kLayerB, true));
}

TEST(QXToolStateOperations, AddShareAndRemoveSharedMasks) {
    ns::Value d = QXInitialToolDocument();
    const ns::Value added = QXAddSharedMask(d, 3);
    ASSERT_FALSE(added.isNil());
    // Adding a shared mask raises the schema to 3; expanding the shared masks away brings it back
    // to 2, as the expansion test shows.
    EXPECT_EQ(d["schema"], ns::Value(3));
    EXPECT_TRUE(QXAddSharedMask(d, 6).isNil());

    // Sharing a layer's own mask moves it to the shared masks, same id, and leaves a reference.
    ns::Value f = fullDocument();
    const ns::Value mask = QXShareToolMask(f, kLayerA, kLayerMask);
    ASSERT_FALSE(mask.isNil());
    EXPECT_EQ(mask["id"], ns::Value(kLayerMask));
    EXPECT_EQ(f["layers"][0]["masks"][0], ns::Value(ns::Dictionary{{"sharedID", ns::Value(kLayerMask)}}));
    EXPECT_TRUE(QXValidToolDocument(f));
    // This mask is already shared, so the call returns the existing shared object instead of
    // making a second one.
    EXPECT_TRUE(ns::sameObject(QXShareToolMask(f, "base:hsl", kLayerMask), QXSharedMaskWithID(f, kLayerMask)));
    EXPECT_TRUE(QXShareToolMask(f, "shared", "nothing").isNil());
    EXPECT_TRUE(QXShareToolMask(f, kLayerB, "nothing").isNil());

    // Puts a second reference beside the one in layer A, so the removal has to clear references
    // from layers and base tools alike.
    ASSERT_TRUE(QXSetSharedMaskAssigned(f, kShared, "base:skin", true));
    ASSERT_TRUE(QXRemoveSharedMask(f, kShared));
    EXPECT_TRUE(QXSharedMaskWithID(f, kShared).isNil());
    EXPECT_TRUE(QXToolIDsForSharedMask(f, kShared).empty());
    EXPECT_TRUE(QXValidToolDocument(f));
    EXPECT_FALSE(QXRemoveSharedMask(f, kShared));

    // Replacing the shared list drops the missing masks with their references.
    ns::Value g = fullDocument();
    ASSERT_TRUE(QXSetToolMasks(g, "shared", ns::Value(ns::Array{QXSharedMaskWithID(g, kStamp)})));
    // Layer A held its own mask and a reference to kShared; the reference went with the mask, and
    // the own mask remains.
    EXPECT_EQ(g["layers"][0]["masks"].count(), 1u);
    EXPECT_TRUE(QXValidToolDocument(g));
}

TEST(QXToolStateOperations, ExpansionGivesStableDerivedIdentifiers) {
    ns::Value d = fullDocument();
    ASSERT_TRUE(QXSetSharedMaskAssigned(d, kShared, "base:hsl", true));
    const ns::Value r1 = QXResolvedToolDocument(d);
    // Expanding twice must give equal documents, which random identifiers for the copies would
    // break.
    const ns::Value r2 = QXResolvedToolDocument(d);
    EXPECT_EQ(r1, r2);
    EXPECT_EQ(r1["schema"], ns::Value(2));
    EXPECT_FALSE(r1.contains("sharedMasks"));
    const ns::Value inLayer = r1["layers"][0]["masks"][1];
    const ns::Value inBase = r1["baseMasks"]["hsl"][1];
    EXPECT_EQ(inLayer["sourceSharedID"], ns::Value(kShared));
    // The node is part of the hashed text, so copies of one shared mask in two nodes get different
    // identifiers.
    EXPECT_NE(inLayer["id"], inBase["id"]);
    EXPECT_EQ(inLayer["id"].string(), QXDerivedMaskID(kShared, kLayerA));
    EXPECT_EQ(inBase["id"].string(), QXDerivedMaskID(kShared, "base:hsl"));
    // The derived identifier, computed independently.
    EXPECT_EQ(QXDerivedMaskID(kShared, kLayerA), pythonDerivedID(kShared, kLayerA));
    EXPECT_TRUE(QXValidToolDocument(r1));

    // With no shared masks left to expand, the same object comes back without a copy.
    const ns::Value schema2 = QXResolvedToolDocument(r1);
    EXPECT_TRUE(ns::sameObject(schema2, r1));
}

TEST(QXToolStateOperations, ReadAndWriteParameter9002) {
    fx::testing::QXDiagnosticManager host;
    ASSERT_TRUE(host.addCustomParameter("tools", QXToolsParameterID, ns::Value("garbage"), 3));
    // A stored value that is not a tool document reads as the initial document, not as an error.
    EXPECT_EQ(QXReadTools(&host, ns::Time::zero()).document(), QXInitialToolDocument());

    const ns::Value d = fullDocument();
    ASSERT_TRUE(QXWriteTools(&host, d, ns::Time::zero()));
    EXPECT_EQ(QXReadTools(&host, ns::Time::zero()).document(), d);

    // Keeps the stored object, to show that a refused write does not touch the parameter.
    const ns::Value stored = host.custom.at(QXToolsParameterID);
    EXPECT_FALSE(QXWriteTools(&host, setAt(d, {"schema"}, ns::Value(7)), ns::Time::zero()));
    EXPECT_TRUE(ns::sameObject(host.custom.at(QXToolsParameterID), stored));
    EXPECT_FALSE(QXWriteTools(nullptr, d, ns::Time::zero()));
}

// A base tool or layer holds up to 16 masks: 16 are stored, written, and read back
// from the bytes the host keeps; a 17th is refused by every way in.
TEST(QXToolStateOperations, SixteenMasksPerNodeSurviveASaveAndReload) {
    fx::testing::QXDiagnosticManager host;
    ASSERT_TRUE(host.addCustomParameter("tools", QXToolsParameterID, QXToolDocument().archive(), 3));
    ns::Value d = fullDocument();
    ns::Array sixteen;
    for (int i = 0; i < 16; ++i) sixteen.push_back(QXNewMask(i % 6));
    ASSERT_TRUE(QXSetToolMasks(d, kLayerB, ns::Value(sixteen)));
    ns::Array fifteen(sixteen.begin(), sixteen.end() - 1);
    // The copies would otherwise carry the identifiers of the masks already in layer B.
    for (ns::Value& m : fifteen) m = setAt(m, {"id"}, ns::Value(ns::UUID::random().uuidString()));
    ASSERT_TRUE(QXSetToolMasks(d, "base:skin", ns::Value(fifteen)));
    ASSERT_TRUE(QXSetSharedMaskAssigned(d, kShared, "base:skin", true));  // the 16th entry
    ASSERT_TRUE(QXWriteTools(&host, d, ns::Time::zero()));

    // Encodes the document to bytes and puts the parsed property list back into the host, so the
    // next read has to decode it as after a reload instead of returning the object held in memory.
    ns::KeyedArchiver coder(QXToolDocument::kClassName);
    coder.encodeObject(QXReadTools(&host, ns::Time::zero()).document(), "document");
    host.custom[QXToolsParameterID] = *ns::readPropertyList(*coder.archivedData(nullptr), nullptr);
    const ns::Value back = QXReadTools(&host, ns::Time::zero()).document();
    EXPECT_EQ(back, d);
    EXPECT_EQ(QXToolWithID(back, kLayerB)["masks"].count(), 16u);
    EXPECT_EQ(back["baseMasks"]["skin"].count(), 16u);

    ns::Array seventeen = sixteen;
    seventeen.push_back(QXNewMask(0));
    ns::Value e = back;
    EXPECT_FALSE(QXSetToolMasks(e, kLayerB, ns::Value(seventeen)));
    EXPECT_FALSE(QXSetToolMasks(e, "base:curve", ns::Value(seventeen)));
    EXPECT_FALSE(QXSetSharedMaskAssigned(e, kShared, kLayerB, true));
    EXPECT_EQ(e, back);
    // Builds the oversized list directly, bypassing QXSetToolMasks, so that validation and the
    // write have to catch it themselves.
    const ns::Value over = setAt(back, {"baseMasks", "curve"}, ns::Value(seventeen));
    EXPECT_FALSE(QXValidToolDocument(over));
    EXPECT_FALSE(QXWriteTools(&host, over, ns::Time::zero()));
    EXPECT_EQ(QXReadTools(&host, ns::Time::zero()).document(), d);
}

TEST(QXToolStateOperations, ArgumentsReadFromTheEditedDocument) {
    // Identifiers and lists taken from the document itself stay valid while the edit
    // replaces that document.
    ns::Value d = fullDocument();
    ASSERT_TRUE(QXSetToolMasks(d, "shared", ns::Value(ns::Array{d["sharedMasks"][1]})));
    // Both the identifier and the list come from the document being replaced. Layers A and B hold
    // the same mask until A is removed in the next step, which is why validity is checked after
    // that.
    ASSERT_TRUE(QXSetToolMasks(d, d["layers"][1]["id"].string(), d["layers"][0]["masks"]));
    ASSERT_TRUE(QXRemoveTool(d, d["layers"][0]["id"].string()));
    ASSERT_TRUE(QXValidToolDocument(d)) << d.description();
    // With A gone, index 0 is layer B.
    ASSERT_FALSE(QXInsertTool(d, "lens", d["layers"][0]["id"].string()).isNil());
    ASSERT_FALSE(QXAddSharedMask(d, 0).isNil());
    // The stamp is at index 0 and the new mask at index 1, which is the one that can be assigned.
    ASSERT_TRUE(QXSetSharedMaskAssigned(d, d["sharedMasks"][1]["id"].string(), d["layers"][0]["id"].string(), true));
    // The identifier passed in belongs to the mask being removed, so it must outlast the removal
    // of its owner while references are cleared.
    ASSERT_TRUE(QXRemoveSharedMask(d, d["sharedMasks"][1]["id"].string()));
    EXPECT_TRUE(QXValidToolDocument(d));
}

}  // namespace qx_tool_state_operations_test
