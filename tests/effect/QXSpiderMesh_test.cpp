// SPDX-License-Identifier: Apache-2.0
// Spider mesh validation, blob decoding, neutral meshes and the linked move.
#include "effect/QXSpiderMesh.h"

#include <cstdio>
#include <optional>
#include <string>

#include "foundation/NSJSON.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

namespace {

using qx::SpiderMesh;
using qx::SpiderSelection;

// Compares raw storage, so slots past the centre count as well, and floats are matched by their
// bits: two NaNs with the same bits are equal, while 0.0 and -0.0 differ.
bool sameBytes(const SpiderMesh& a, const SpiderMesh& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(QXSpiderMesh, NeutralMeshGeometryAndPins) {
    // The second argument is one more than the ring count: 6 gives 5 rings, hence 8 * 5 = 40 nodes
    // stored spoke by spoke, with the centre after them at index 40.
    const SpiderMesh m = qx::neutralMesh(8, 6);
    EXPECT_EQ(m.hues, 8);
    EXPECT_EQ(m.rings, 5);
    EXPECT_TRUE(qx::validMesh(m));
    // Node 4 of spoke 0 is the outermost ring at angle 0.
    EXPECT_FLOAT_EQ(m.x[4], 1.0f);
    EXPECT_FLOAT_EQ(m.y[4], 0.5f);
    EXPECT_EQ(m.pins[4], 1);
    EXPECT_EQ(m.pins[3], 0);
    // Spoke 2 of 8 points straight up (pi / 2): ring 1 at radius 0.2.
    EXPECT_NEAR(m.x[2 * 5 + 1], 0.5f, 1e-7);
    // Ring r has radius 0.5 * (r + 1) / rings, here 0.5 * 2 / 5 = 0.2, added to the centre's y of
    // 0.5.
    EXPECT_NEAR(m.y[2 * 5 + 1], 0.7f, 1e-7);
    EXPECT_EQ(m.x[40], 0.5f);
    EXPECT_EQ(m.y[40], 0.5f);
    EXPECT_EQ(m.pins[40], 1);
    // Slots past the centre must be zero, or two meshes of the same shape could differ under
    // sameBytes.
    for (int i = 41; i < qx::kSpiderMaxNodes; ++i) EXPECT_TRUE(m.x[i] == 0 && m.y[i] == 0 && m.pins[i] == 0) << i;
    // Every node sits where the one neutral-position function puts it.
    for (int s = 0; s < 8; ++s)
        for (int r = 0; r < 5; ++r) {
            const qx::SpiderPoint p = qx::neutralPosition(8, 5, s, r);
            EXPECT_EQ(m.x[s * 5 + r], p.x);
            EXPECT_EQ(m.y[s * 5 + r], p.y);
        }
    EXPECT_TRUE(sameBytes(qx::defaultMesh(), qx::neutralMesh(6, 6)));
}

TEST(QXSpiderMesh, ValidationRules) {
    // Twelve spokes of 7 rings: the outer node of spoke s is s * 7 + 6 and the centre is 84. The
    // indices in the cases rely on this.
    const SpiderMesh good = qx::neutralMesh(12, 8);
    ASSERT_TRUE(qx::validMesh(good));
    struct Case {
        const char* name;
        void (*edit)(SpiderMesh&);
    };
    const Case cases[] = {
        {"spoke count 7", [](SpiderMesh& m) { m.hues = 7; }},
        {"ring count 6", [](SpiderMesh& m) { m.rings = 6; }},
        {"x NaN", [](SpiderMesh& m) { m.x[3] = std::numeric_limits<float>::quiet_NaN(); }},
        {"y infinite", [](SpiderMesh& m) { m.y[3] = std::numeric_limits<float>::infinity(); }},
        {"x beyond 4", [](SpiderMesh& m) { m.x[0] = 4.0001f; }},
        {"y below -4", [](SpiderMesh& m) { m.y[0] = -4.5f; }},
        {"pin byte 2", [](SpiderMesh& m) { m.pins[0] = 2; }},
        {"outer ring unpinned", [](SpiderMesh& m) { m.pins[5 * 7 + 6] = 0; }},
        {"centre unpinned", [](SpiderMesh& m) { m.pins[12 * 7] = 0; }},
        {"centre x NaN", [](SpiderMesh& m) { m.x[12 * 7] = std::numeric_limits<float>::quiet_NaN(); }},
    };
    for (const Case& c : cases) {
        // A new copy per case, so that a refusal comes from its own edit and not from an earlier
        // one.
        SpiderMesh m = good;
        c.edit(m);
        EXPECT_FALSE(qx::validMesh(m)) << c.name;
    }
    // The limits are inclusive: 4.0 passes where 4.0001 is refused. A pin on an inner node is
    // optional, unlike those on the outer ring and the centre.
    SpiderMesh edge = good;
    edge.x[0] = 4.0f;
    edge.y[1] = -4.0f;
    edge.pins[2] = 1;
    edge.x[100] = std::numeric_limits<float>::quiet_NaN();  // beyond the centre: not examined
    EXPECT_TRUE(qx::validMesh(edge));
}

TEST(QXSpiderMesh, BlobDecoding) {
    const SpiderMesh neutral8 = qx::neutralMesh(8, 8);
    ns::Bytes blob = qx::meshData(neutral8);
    ASSERT_EQ(blob.size(), 4988u);
    EXPECT_TRUE(sameBytes(QXSpiderMesh(blob), neutral8));

    ns::Bytes badCount = blob;
    // The size stays right, so it is the spoke count in the content that sends this blob to the
    // default mesh.
    badCount[0] = 7;  // hues 7, little-endian
    EXPECT_TRUE(sameBytes(QXSpiderMesh(badCount), qx::defaultMesh()));

    EXPECT_TRUE(sameBytes(QXSpiderMesh(ns::Bytes{}), qx::defaultMesh()));
    // The length must match exactly: one byte less or more gives the default mesh, with no padding
    // or truncation.
    ns::Bytes shortBlob(blob.begin(), blob.end() - 1);
    EXPECT_TRUE(sameBytes(QXSpiderMesh(shortBlob), qx::defaultMesh()));
    ns::Bytes longBlob = blob;
    longBlob.push_back(0);
    EXPECT_TRUE(sameBytes(QXSpiderMesh(longBlob), qx::defaultMesh()));

    // The overload for a Value decodes data in the same way; a string or nil yields the default
    // mesh rather than an error.
    EXPECT_TRUE(sameBytes(QXSpiderMesh(ns::Value::data(blob)), neutral8));
    EXPECT_TRUE(sameBytes(QXSpiderMesh(ns::Value("mesh")), qx::defaultMesh()));
    EXPECT_TRUE(sameBytes(QXSpiderMesh(ns::Value()), qx::defaultMesh()));
}

TEST(QXSpiderMesh, MovingTheOuterNodeDragsItsSpokeLinearly) {
    const SpiderMesh m = qx::neutralMesh(6, 6);
    SpiderSelection sel;
    sel.set(4);  // spoke 0, outermost ring
    // The unselected centre holds still and the outer node takes the whole offset, so ring r moves
    // by (r + 1) / 5 of it: 0.02 at ring 0 up to 0.1 at ring 4.
    const SpiderMesh moved = qx::moveMesh(m, sel, 0.1, 0);
    for (int r = 0; r < 5; ++r) {
        EXPECT_NEAR(moved.x[r] - m.x[r], 0.02 * (r + 1), 1e-6) << "ring " << r;
        EXPECT_EQ(moved.y[r], m.y[r]);
    }
    // Runs to 30 inclusive, which covers the other five spokes and the centre.
    for (int i = 5; i <= 30; ++i) EXPECT_TRUE(moved.x[i] == m.x[i] && moved.y[i] == m.y[i]) << i;
    EXPECT_EQ(moved.pins[4], 1);
    // A node that is merely dragged along stays unpinned, so it can still follow later moves.
    EXPECT_EQ(moved.pins[0], 0);
}

TEST(QXSpiderMesh, InnerAnchorsSplitTheSpoke) {
    SpiderMesh m = qx::neutralMesh(6, 6);
    m.pins[1] = 1;  // pinned, not selected: an anchor that stays
    SpiderSelection sel;
    // With this the fixed points of spoke 0 are the centre, ring 1, ring 3 and the pinned outer
    // ring; ring 2 is interpolated between its neighbours and ring 0 between the centre and ring
    // 1.
    sel.set(3);     // selected inner node
    sel.set(30);    // the centre
    const SpiderMesh moved = qx::moveMesh(m, sel, 0, 0.2);
    EXPECT_NEAR(moved.y[30] - m.y[30], 0.2, 1e-6);
    // Centre (moved) to pinned ring 1 (still): rings 0 and 1 move 0.1 and 0.
    EXPECT_NEAR(moved.y[0] - m.y[0], 0.1, 1e-6);
    EXPECT_EQ(moved.y[1], m.y[1]);
    // Ring 1 (still) to selected ring 3: ring 2 moves half, ring 3 fully.
    EXPECT_NEAR(moved.y[2] - m.y[2], 0.1, 1e-6);
    EXPECT_NEAR(moved.y[3] - m.y[3], 0.2, 1e-6);
    // Ring 3 (moved) to the outer ring (still).
    EXPECT_NEAR(moved.y[4] - m.y[4], 0.0, 1e-7);
    // Another spoke follows the moved centre to its outer ring.
    for (int r = 0; r < 5; ++r) EXPECT_NEAR(moved.y[5 + r] - m.y[5 + r], 0.2 * (1 - (r + 1) / 5.0), 1e-6);
    // Node 3 had no pin before; moving it as a selected node sets one.
    EXPECT_EQ(moved.pins[3], 1);
    EXPECT_EQ(moved.pins[30], 1);
    EXPECT_TRUE(qx::validMesh(moved));
}

TEST(QXSpiderMesh, MovesThatChangeNothingAndTheLimit) {
    const SpiderMesh m = qx::neutralMesh(6, 6);
    SpiderSelection none;
    EXPECT_TRUE(sameBytes(qx::moveMesh(m, none, 0.1, 0.1), m));
    SpiderSelection sel;
    sel.set(2);
    // A non-finite offset on either axis cancels the whole move. Node 2 is an unpinned inner node,
    // so the byte comparison also shows that it gains no pin.
    EXPECT_TRUE(sameBytes(qx::moveMesh(m, sel, std::nan(""), 0), m));
    EXPECT_TRUE(sameBytes(qx::moveMesh(m, sel, 0, std::numeric_limits<double>::infinity()), m));

    // Drops node 2, which would otherwise be a second selected anchor in the next move.
    sel.reset();
    sel.set(4);
    // Node 4 starts at (1, 0.5), so the offset would take it to (11, -9.5); the result is limited
    // to 4 and -4 and the mesh stays valid.
    const SpiderMesh far = qx::moveMesh(m, sel, 10, -10);
    EXPECT_EQ(far.x[4], 4.0f);
    EXPECT_EQ(far.y[4], -4.0f);
    EXPECT_TRUE(qx::validMesh(far));
}

}  // namespace

namespace {

// The preset object of a mesh as a preset file holds it, parsed from JSON text so
// that "linked" arrives as a JSON boolean and the numbers as JSON reals.
ns::Value presetFromText(const SpiderMesh& mesh, const std::string& linked = "true") {
    std::string xs;
    std::string ys;
    std::string pins;
    char buffer[64];
    // Includes the centre, so the arrays hold hues * rings + 1 entries.
    for (int i = 0; i <= mesh.centre(); ++i) {
        const char* comma = i ? "," : "";
        // Nine significant digits are enough to bring a float back exactly, which the byte
        // comparison of the round trip needs.
        std::snprintf(buffer, sizeof buffer, "%s%.9g", comma, double(mesh.x[i]));
        xs += buffer;
        std::snprintf(buffer, sizeof buffer, "%s%.9g", comma, double(mesh.y[i]));
        ys += buffer;
        pins += std::string(comma) + (mesh.pins[i] ? "1" : "0");
    }
    // The saturation field holds rings + 1, the same convention as the second argument of
    // neutralMesh.
    const std::string text = "{\"hues\":" + std::to_string(mesh.hues) + ",\"saturation\":" +
                             std::to_string(mesh.rings + 1) + ",\"linked\":" + linked + ",\"x\":[" + xs +
                             "],\"y\":[" + ys + "],\"pins\":[" + pins + "]}";
    const std::optional<ns::Value> object = ns::jsonToValue(text, nullptr);
    // Text that does not parse becomes nil, which the caller's dictionary check then catches.
    return object ? *object : ns::Value();
}

}  // namespace

TEST(QXSpiderMesh, PresetObjectsReadBackExactlyAndRefuseWhatIsNotAValidMesh) {
    SpiderSelection selection;
    selection.set(7);
    // Node 7 is ring 0 of spoke 1. The uneven offsets give coordinates with long fractions, a
    // harder round trip than neutral positions.
    const SpiderMesh moved = qx::moveMesh(qx::neutralMesh(12, 8), selection, -0.031, 0.047);
    const ns::Value preset = presetFromText(moved);
    ASSERT_TRUE(preset.isDictionary());
    const ns::Value blob = QXSpiderFromJSON(preset);
    ASSERT_TRUE(blob.isData());
    EXPECT_TRUE(sameBytes(QXSpiderMesh(blob), moved));
    // The number 0 is accepted for the linked field as well as a boolean; a string or a missing
    // field is refused below.
    EXPECT_TRUE(QXSpiderFromJSON(presetFromText(moved, "0")).isData());

    // Returns the preset with one key replaced, or removed when the value is nil, so that a
    // refusal can be put down to that key.
    auto with = [&](const char* key, const ns::Value& value) {
        ns::Dictionary d = preset.mutableDictionary();
        if (value.isNil()) {
            d.erase(key);
        } else {
            d[key] = value;
        }
        return ns::Value(std::move(d));
    };
    auto withElement = [&](const char* key, std::size_t index, const ns::Value& value) {
        ns::Array a = preset[key].mutableArray();
        a[index] = value;
        return with(key, ns::Value(std::move(a)));
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The preset has 12 spokes of 7 rings and arrays of 85 entries. Saturation must therefore be
    // 8, not 7, and 16 hues would need 16 * 7 + 1 = 113 entries. Index 6 is the outer node of
    // spoke 0 and 84 the centre. Values like 1e300 have to be refused before narrowing, as
    // converting them to int is undefined.
    const struct {
        const char* what;
        ns::Value object;
    } refused[] = {
        {"not a dictionary", ns::Value(ns::Array{})},
        {"no linked", with("linked", {})},
        {"linked a string", with("linked", ns::Value("yes"))},
        {"seven hues", with("hues", ns::Value(7))},
        {"fractional hues", with("hues", ns::Value(12.5))},
        {"non-finite hues", with("hues", ns::Value(nan))},
        {"hues beyond int's range", with("hues", ns::Value(1e300))},
        {"saturation beyond int's range", with("saturation", ns::Value(-1e300))},
        {"saturation that is a ring count", with("saturation", ns::Value(7))},
        {"hues that do not match the arrays", with("hues", ns::Value(16))},
        {"one x too few", with("x", ns::Value(ns::Array(preset["x"].array().begin(), preset["x"].array().end() - 1)))},
        {"a string coordinate", withElement("y", 3, ns::Value("0.5"))},
        {"a NaN coordinate", withElement("x", 3, ns::Value(nan))},
        {"a coordinate beyond the limit", withElement("x", 3, ns::Value(4.5))},
        {"a coordinate that overflows a float", withElement("y", 3, ns::Value(1e300))},
        {"a pin of 2", withElement("pins", 3, ns::Value(2))},
        {"a pin of 0.5", withElement("pins", 3, ns::Value(0.5))},
        {"an unpinned centre", withElement("pins", 84, ns::Value(0))},
        {"an unpinned outer node", withElement("pins", 6, ns::Value(0))},
    };
    // Refusal is reported as nil, whereas QXSpiderMesh replaces a bad blob with the default mesh.
    for (const auto& c : refused) EXPECT_TRUE(QXSpiderFromJSON(c.object).isNil()) << c.what;
}
