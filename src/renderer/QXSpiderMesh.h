// SPDX-License-Identifier: Apache-2.0
// The renderer's view of a spider mesh: the offset of every node from its
// neutral position, as the spider warp reads them.
#pragma once

#include <vector>

#include "effect/QXSpiderMesh.h"

namespace qx {

// For a mesh of H hues and R rings: H x R + 1 pairs (x offset, y offset), node
// order of the record (the centre last). Each offset is the node's coordinate
// minus its neutral position from qx::neutralPosition, so that every node of a
// neutral mesh gives exactly zero.
std::vector<float> meshSamples(const SpiderMesh& mesh);

}  // namespace qx
