// SPDX-License-Identifier: Apache-2.0
// The spider mesh: a polar mesh of nodes on spokes (hue directions) and rings
// (saturation steps) around a centre, each node with a position the user can drag
// and a pin flag. The record is stored byte for byte (little-endian) as the spider
// mesh blob of the asset state, the plug-in state and the tool layers, and the
// renderer resamples it on the GPU. Everything here is pure value code.
//
// Node i < hues * rings lies on spoke i / rings and ring i % rings (ring 0
// innermost); node hues * rings is the centre; entries beyond it are zero.
// Positions live in a plane where the neutral mesh is centred on (0.5, 0.5) with
// the outermost ring at radius 0.5; valid positions are finite and within -4..4.
#pragma once

#include <bit>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <span>

#include "foundation/NSValue.h"

namespace qx {

inline constexpr int kSpiderMaxNodes = 553;  // 24 spokes x 23 rings + the centre
inline constexpr std::size_t kSpiderMeshSize = 4988;

struct SpiderMesh {
    std::int32_t hues;
    std::int32_t rings;
    float x[kSpiderMaxNodes];
    float y[kSpiderMaxNodes];
    std::uint8_t pins[kSpiderMaxNodes];
    std::uint8_t padding[3];

    int centre() const { return hues * rings; }
};

static_assert(std::endian::native == std::endian::little, "the mesh blob is the little-endian record");
static_assert(sizeof(SpiderMesh) == kSpiderMeshSize);
static_assert(offsetof(SpiderMesh, rings) == 4);
static_assert(offsetof(SpiderMesh, x) == 8);
static_assert(offsetof(SpiderMesh, y) == 2220);
static_assert(offsetof(SpiderMesh, pins) == 4432);
static_assert(offsetof(SpiderMesh, padding) == 4985);

// Bit i selects node i.
using SpiderSelection = std::bitset<kSpiderMaxNodes>;

struct SpiderPoint {
    float x;
    float y;
};

// The neutral position of a node of a mesh with `hues` spokes and `rings` rings:
// (0.5 + rho cos phi, 0.5 + rho sin phi) with phi = spoke * 2 pi / hues and
// rho = (ring + 1) * 0.5 / rings. `ring` == -1 gives the centre (0.5, 0.5). This is
// the one place the neutral positions are computed: the model, the renderer and
// the editors all call it, so that a neutral mesh compares equal to itself bit
// for bit wherever it is built.
SpiderPoint neutralPosition(int hues, int rings, int spoke, int ring);

// Spoke and ring counts a mesh may have.
bool validSpokeCount(int hues);
bool validRingCount(int rings);

// Valid: allowed spoke and ring counts; for every node up to the centre finite
// positions within -4..4 and a pin byte of 0 or 1; the centre and every node of the
// outermost ring pinned.
bool validMesh(const SpiderMesh& mesh);

// The neutral mesh with `spokes` spokes and `points` - 1 rings: every node at its
// neutral position, exactly the outermost ring and the centre pinned. Counts that
// are not allowed give the default mesh.
SpiderMesh neutralMesh(int spokes, int points);

// The default mesh: the neutral mesh of 6 spokes and 5 rings.
SpiderMesh defaultMesh();

// Linked move by (mx, my) of the selected nodes: free nodes between two anchors
// (the centre, pinned or selected nodes, the outermost ring) follow the anchors'
// moves linearly along their spoke; coordinates stay within -4..4; every selected
// node becomes pinned. An empty selection or a non-finite offset changes nothing.
SpiderMesh moveMesh(const SpiderMesh& mesh, const SpiderSelection& selection, double mx, double my);

// The blob of a record (4988 bytes).
ns::Bytes meshData(const SpiderMesh& mesh);

}  // namespace qx

// The record held by a spider mesh blob: the blob's record when it is exactly 4988
// bytes and valid, the default mesh otherwise (an empty blob included).
qx::SpiderMesh QXSpiderMesh(std::span<const std::uint8_t> data);
// The same for a property-list value: anything but data gives the default mesh.
qx::SpiderMesh QXSpiderMesh(const ns::Value& data);

// The mesh blob of a preset's "spider" object, or nil. The object is a dictionary
// with the numbers "hues", "saturation" (rings + 1) and "linked" and the arrays "x",
// "y" and "pins" of exactly hues x rings + 1 numbers (node order of the record); the
// counts must be allowed ones, every pin exactly 0 or 1, and the resulting mesh must
// be valid. Unlike reading a stored blob, nothing falls back to the default mesh: a
// preset that does not describe a valid mesh is refused.
ns::Value QXSpiderFromJSON(const ns::Value& object);
