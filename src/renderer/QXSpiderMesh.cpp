// SPDX-License-Identifier: Apache-2.0
// The spider mesh samples the spider stage reads.
#include "renderer/QXSpiderMesh.h"

namespace qx {

std::vector<float> meshSamples(const SpiderMesh& mesh) {
    if (!validSpokeCount(mesh.hues) || !validRingCount(mesh.rings)) return {};
    const int rings = mesh.rings;
    const int centre = mesh.centre();
    std::vector<float> samples(2 * static_cast<std::size_t>(centre) + 2);
    for (int i = 0; i <= centre; ++i) {
        // The neutral positions come from the one function that also builds the
        // neutral mesh, so the float subtraction below is exactly 0 for an
        // undragged node.
        const SpiderPoint n = i == centre ? neutralPosition(mesh.hues, rings, 0, -1)
                                          : neutralPosition(mesh.hues, rings, i / rings, i % rings);
        samples[2 * static_cast<std::size_t>(i)] = mesh.x[i] - n.x;
        samples[2 * static_cast<std::size_t>(i) + 1] = mesh.y[i] - n.y;
    }
    return samples;
}

}  // namespace qx
