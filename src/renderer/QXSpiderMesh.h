// SPDX-License-Identifier: Apache-2.0
// The spider stage's input: the displacement of every node of a spider mesh from
// its neutral position, as the GPU reads it (one pair of 32-bit floats a node).
#pragma once

#include <vector>

#include "effect/QXSpiderMesh.h"

namespace qx {

// For a mesh of H hues and R rings, H * R + 1 pairs (x offset, y offset) in node
// order with the centre last: 2 * H * R + 2 floats. Each pair is the node's
// position minus qx::neutralPosition of that node, so an undragged node gives
// exactly (0, 0) and a neutral mesh gives only zeros. A record whose counts are not
// allowed ones (never the case after decoding a blob) has no nodes to read and gives
// an empty vector.
std::vector<float> meshSamples(const SpiderMesh& mesh);

}  // namespace qx
