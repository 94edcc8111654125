// SPDX-License-Identifier: Apache-2.0
// Resampling the spider mesh and mirroring it onto the legacy grade's grid.
#include "inspector/QXSpiderResample.h"

#include <algorithm>
#include <cmath>

namespace qx {

namespace {

constexpr int kResampleLegacyHues = 16;
constexpr int kResampleLegacyRings = 5;

float limited(double v) { return static_cast<float>(std::clamp(v, -4.0, 4.0)); }

// The old node at ring level `level` (0: the centre, k >= 1: ring k - 1, capped at
// the outer ring) of spoke `spoke` (taken modulo the spoke count).
int nodeAtLevel(const SpiderMesh& mesh, int spoke, int level) {
    if (level < 1) return mesh.centre();
    const int s = ((spoke % mesh.hues) + mesh.hues) % mesh.hues;
    return s * mesh.rings + std::min(level, mesh.rings) - 1;
}

SpiderPoint neutralOf(const SpiderMesh& mesh, int node) {
    if (node == mesh.centre()) return neutralPosition(mesh.hues, mesh.rings, 0, -1);
    return neutralPosition(mesh.hues, mesh.rings, node / mesh.rings, node % mesh.rings);
}

struct Displacement {
    double dx = 0;
    double dy = 0;
};

// The old mesh's displacement field at fractional spoke u and fractional level v:
// the four surrounding nodes' displacements, weighted bilinearly.
Displacement displacementAt(const SpiderMesh& mesh, double u, double v) {
    const double a = std::floor(u);
    const double b = std::floor(v);
    const double fu = u - a;
    const double fv = v - b;
    Displacement sum;
    for (int dv = 0; dv < 2; ++dv)
        for (int du = 0; du < 2; ++du) {
            const double w = (dv ? fv : 1 - fv) * (du ? fu : 1 - fu);
            if (w == 0) continue;
            const int node = nodeAtLevel(mesh, int(a) + du, int(b) + dv);
            const SpiderPoint n = neutralOf(mesh, node);
            sum.dx += w * (double(mesh.x[node]) - double(n.x));
            sum.dy += w * (double(mesh.y[node]) - double(n.y));
        }
    return sum;
}

}  // namespace

QXGrade neutralLegacyGrade() {
    QXGrade grade{};
    for (int i = 0; i < kLegacySpiderNodes; ++i) {
        const SpiderPoint p = i == kResampleLegacyHues * kResampleLegacyRings
                                  ? neutralPosition(kResampleLegacyHues, kResampleLegacyRings, 0, -1)
                                  : neutralPosition(kResampleLegacyHues, kResampleLegacyRings, i / kResampleLegacyRings, i % kResampleLegacyRings);
        grade.spiderX[i] = p.x;
        grade.spiderY[i] = p.y;
    }
    return grade;
}

SpiderMesh resampleMesh(const SpiderMesh& mesh, int hues, int points) {
    const int rings = points - 1;
    if (!validSpokeCount(hues) || !validRingCount(rings)) return neutralMesh(hues, points);
    if (hues == mesh.hues && rings == mesh.rings) return mesh;
    SpiderMesh result = neutralMesh(hues, points);
    // An old mesh that is not valid has no displacement field worth keeping (and its
    // counts could not index it safely).
    if (!validMesh(mesh)) return result;

    const int count = hues * rings + 1;
    for (int j = 0; j < count; ++j) {
        double u = 0;
        double v = 0;
        if (j != result.centre()) {
            u = double(j / rings) / hues * mesh.hues;
            v = double(j % rings + 1) / rings * mesh.rings;
        }
        const Displacement d = displacementAt(mesh, u, v);
        result.x[j] = limited(double(result.x[j]) + d.dx);
        result.y[j] = limited(double(result.y[j]) + d.dy);

        const double ur = std::round(u);
        const double vr = std::round(v);
        if (std::fabs(u - ur) < 1e-5 && std::fabs(v - vr) < 1e-5) {
            result.pins[j] |= mesh.pins[nodeAtLevel(mesh, int(ur), int(vr))];
        }
    }
    return result;
}

QXGrade meshLegacyGrade(const QXGrade& grade, const SpiderMesh& mesh) {
    QXGrade result = grade;
    if (mesh.hues == kResampleLegacyHues && mesh.rings == kResampleLegacyRings) {
        std::copy_n(mesh.x, kLegacySpiderNodes, result.spiderX);
        std::copy_n(mesh.y, kLegacySpiderNodes, result.spiderY);
        return result;
    }
    if (!validMesh(mesh)) return result;
    const QXGrade neutral = neutralLegacyGrade();
    for (int i = 0; i < kLegacySpiderNodes; ++i) {
        double u = 0;
        double v = 0;
        if (i != kResampleLegacyHues * kResampleLegacyRings) {
            u = double(i / kResampleLegacyRings) / kResampleLegacyHues * mesh.hues;
            v = double(i % kResampleLegacyRings + 1) / kResampleLegacyRings * mesh.rings;
        }
        const Displacement d = displacementAt(mesh, u, v);
        result.spiderX[i] = limited(double(neutral.spiderX[i]) + d.dx);
        result.spiderY[i] = limited(double(neutral.spiderY[i]) + d.dy);
    }
    return result;
}

}  // namespace qx
