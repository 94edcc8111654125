// SPDX-License-Identifier: Apache-2.0
#include "renderer/QXSpiderMesh.h"

namespace qx {

std::vector<float> meshSamples(const SpiderMesh& mesh) {
    const int nodes = mesh.hues * mesh.rings;
    if (mesh.hues <= 0 || mesh.rings <= 0 || nodes + 1 > kSpiderMaxNodes) return {};
    std::vector<float> samples(2 * std::size_t(nodes + 1));
    for (int i = 0; i <= nodes; ++i) {
        const SpiderPoint neutral =
            i < nodes ? neutralPosition(mesh.hues, mesh.rings, i / mesh.rings, i % mesh.rings)
                      : neutralPosition(mesh.hues, mesh.rings, 0, -1);
        samples[2 * std::size_t(i)] = mesh.x[i] - neutral.x;
        samples[2 * std::size_t(i) + 1] = mesh.y[i] - neutral.y;
    }
    return samples;
}

}  // namespace qx
