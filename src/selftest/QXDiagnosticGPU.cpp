// SPDX-License-Identifier: Apache-2.0
#include "selftest/QXDiagnosticGPU.h"

#include <cstdio>
#include <sstream>

#include "metal/MTLHalf.h"

namespace qx::diagnostics {

HalfReadback diagnosticBasePattern() {
    constexpr std::size_t width = QXDiagnosticGPU::kWidth, height = QXDiagnosticGPU::kHeight;
    HalfReadback pixels(width * height * 4);
    for (std::size_t i = 0; i < height; ++i) {
        for (std::size_t j = 0; j < width; ++j) {
            // Runs 0, 0.25, 0.5, 0.75, 1 and repeats: row 1, column 2 gives 3 % 5 * 0.25 = 0.75.
            const float a = static_cast<float>((i + j) % 5) * 0.25f;
            const float fi = static_cast<float>(i), fj = static_cast<float>(j);
            // Scaling by a premultiplies each colour and keeps it within alpha, as the factors
            // peak at 0.83, 0.85 and 0.75. The divisors 63 and 47 are the last column and row, so
            // they must follow kWidth and kHeight.
            const float rgba[4] = {a * (0.08f + 0.75f * fj / 63.0f), a * (0.05f + 0.8f * fi / 47.0f),
                                   a * (0.1f + 0.65f * static_cast<float>((3 * i + 7 * j) % 64) / 63.0f), a};
            for (int c = 0; c < 4; ++c) pixels[(i * width + j) * 4 + c] = mtl::halfFromFloat(rgba[c]);
        }
    }
    return pixels;
}

std::vector<float> spiderDisplacements(const qx::SpiderMesh& mesh) {
    std::vector<float> table;
    for (int i = 0; i <= mesh.centre(); ++i) {
        // Nodes lie hue by hue: with 5 rings, index 7 is hue 1, ring 2. The centre belongs to no
        // hue and is requested as ring -1.
        const qx::SpiderPoint n = i == mesh.centre()
                                      ? qx::neutralPosition(mesh.hues, mesh.rings, 0, -1)
                                      : qx::neutralPosition(mesh.hues, mesh.rings, i / mesh.rings, i % mesh.rings);
        table.push_back(mesh.x[i] - n.x);
        table.push_back(mesh.y[i] - n.y);
    }
    return table;
}

std::vector<float> cubeNumbers(const std::string& text) {
    std::vector<float> numbers;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        float r = 0, g = 0, b = 0;
        // A header word fails the first %f and a blank line gives EOF, so neither reaches 3.
        if (std::sscanf(line.c_str(), "%f %f %f", &r, &g, &b) == 3) numbers.insert(numbers.end(), {r, g, b});
    }
    return numbers;
}

}  // namespace qx::diagnostics
