// SPDX-License-Identifier: Apache-2.0
// Spider mesh validation, neutral and default meshes, blob decoding and the linked
// move used when nodes are dragged.
#include "effect/QXSpiderMesh.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace qx {

namespace {

constexpr float kLimit = 4.0f;

float limited(double v) { return static_cast<float>(std::clamp(v, -double(kLimit), double(kLimit))); }

}  // namespace

bool validSpokeCount(int hues) { return hues == 6 || hues == 8 || hues == 12 || hues == 16 || hues == 24; }
bool validRingCount(int rings) { return rings == 5 || rings == 7 || rings == 11 || rings == 15 || rings == 23; }

SpiderPoint neutralPosition(int hues, int rings, int spoke, int ring) {
    if (ring < 0 || hues <= 0 || rings <= 0) return {0.5f, 0.5f};
    // Evaluated in double and rounded to float once, so every caller gets the
    // same bits for the same node.
    const double phi = double(spoke) * (2.0 * std::numbers::pi) / double(hues);
    const double rho = double(ring + 1) * 0.5 / double(rings);
    return {static_cast<float>(0.5 + rho * std::cos(phi)), static_cast<float>(0.5 + rho * std::sin(phi))};
}

bool validMesh(const SpiderMesh& mesh) {
    if (!validSpokeCount(mesh.hues) || !validRingCount(mesh.rings)) return false;
    const int centre = mesh.centre();
    for (int i = 0; i <= centre; ++i) {
        const float x = mesh.x[i];
        const float y = mesh.y[i];
        if (!std::isfinite(x) || !std::isfinite(y) || std::fabs(x) > kLimit || std::fabs(y) > kLimit) return false;
        if (mesh.pins[i] > 1) return false;
        const bool mustPin = (i == centre) || (i % mesh.rings == mesh.rings - 1);
        if (mustPin && mesh.pins[i] != 1) return false;
    }
    return true;
}

SpiderMesh neutralMesh(int spokes, int points) {
    const int rings = points - 1;
    if (!validSpokeCount(spokes) || !validRingCount(rings)) return defaultMesh();
    SpiderMesh mesh{};
    mesh.hues = spokes;
    mesh.rings = rings;
    for (int s = 0; s < spokes; ++s)
        for (int r = 0; r < rings; ++r) {
            const int i = s * rings + r;
            const SpiderPoint p = neutralPosition(spokes, rings, s, r);
            mesh.x[i] = p.x;
            mesh.y[i] = p.y;
            mesh.pins[i] = (r == rings - 1) ? 1 : 0;
        }
    const SpiderPoint c = neutralPosition(spokes, rings, 0, -1);
    mesh.x[mesh.centre()] = c.x;
    mesh.y[mesh.centre()] = c.y;
    mesh.pins[mesh.centre()] = 1;
    return mesh;
}

SpiderMesh defaultMesh() { return neutralMesh(6, 6); }

SpiderMesh moveMesh(const SpiderMesh& mesh, const SpiderSelection& selection, double mx, double my) {
    SpiderMesh moved = mesh;
    if (selection.none() || !std::isfinite(mx) || !std::isfinite(my)) return moved;
    if (!validSpokeCount(mesh.hues) || !validRingCount(mesh.rings)) return moved;

    const int rings = mesh.rings;
    const int centre = mesh.centre();
    if (selection.test(centre)) {
        moved.x[centre] = limited(double(mesh.x[centre]) + mx);
        moved.y[centre] = limited(double(mesh.y[centre]) + my);
    }

    for (int s = 0; s < mesh.hues; ++s) {
        // Position p (1..rings) is ring p - 1 of the spoke; position 0 is the centre.
        auto nodeAt = [&](int p) { return p == 0 ? centre : s * rings + (p - 1); };
        int h = 0;
        for (int k = 1; k <= rings; ++k) {
            const int node = nodeAt(k);
            const bool anchor = (k == rings) || selection.test(node) || mesh.pins[node] != 0;
            if (!anchor) continue;
            // d0 and d1: the moves of the previous and of this anchor.
            const bool from = selection.test(nodeAt(h));
            const bool to = selection.test(node);
            const double d0x = from ? mx : 0.0, d0y = from ? my : 0.0;
            const double d1x = to ? mx : 0.0, d1y = to ? my : 0.0;
            const int span = k - h;
            for (int t = 1; t <= span; ++t) {
                const int n = nodeAt(h + t);
                moved.x[n] = limited(double(mesh.x[n]) + d0x + (d1x - d0x) * double(t) / double(span));
                moved.y[n] = limited(double(mesh.y[n]) + d0y + (d1y - d0y) * double(t) / double(span));
            }
            h = k;
        }
    }

    for (int i = 0; i <= centre; ++i)
        if (selection.test(i)) moved.pins[i] = 1;
    return moved;
}

ns::Bytes meshData(const SpiderMesh& mesh) {
    ns::Bytes bytes(sizeof mesh);
    std::memcpy(bytes.data(), &mesh, sizeof mesh);
    return bytes;
}

}  // namespace qx

qx::SpiderMesh QXSpiderMesh(std::span<const std::uint8_t> data) {
    if (data.size() != qx::kSpiderMeshSize) return qx::defaultMesh();
    qx::SpiderMesh mesh{};
    std::memcpy(&mesh, data.data(), sizeof mesh);
    return qx::validMesh(mesh) ? mesh : qx::defaultMesh();
}

qx::SpiderMesh QXSpiderMesh(const ns::Value& data) {
    return data.isData() ? QXSpiderMesh(std::span<const std::uint8_t>(data.bytes())) : qx::defaultMesh();
}

ns::Value QXSpiderFromJSON(const ns::Value& object) {
    if (!object.isDictionary()) return {};
    const ns::Value& hues = object["hues"];
    const ns::Value& saturation = object["saturation"];
    if (!hues.isNumber() || !saturation.isNumber() || !object["linked"].isNumber()) return {};
    // Whole numbers only (6.5 hues is not 6 hues); the saturation point counts are
    // the spoke counts, so the ring counts are one less.
    // The range check comes before the conversion: a count beyond int's range (1e300)
    // would make the conversion undefined.
    const double h = hues.doubleValue();
    const double s = saturation.doubleValue();
    const auto count = [](double v) { return std::isfinite(v) && v == std::floor(v) && v >= 0 && v <= 1024; };
    if (!count(h) || !count(s)) return {};
    if (!qx::validSpokeCount(static_cast<int>(h)) || !qx::validSpokeCount(static_cast<int>(s))) return {};
    const int spokes = static_cast<int>(h);
    const int points = static_cast<int>(s);
    const std::size_t nodes = static_cast<std::size_t>(spokes * (points - 1) + 1);
    const ns::Value& xs = object["x"];
    const ns::Value& ys = object["y"];
    const ns::Value& pins = object["pins"];
    if (!xs.isArray() || !ys.isArray() || !pins.isArray()) return {};
    if (xs.count() != nodes || ys.count() != nodes || pins.count() != nodes) return {};

    qx::SpiderMesh mesh = qx::neutralMesh(spokes, points);
    for (std::size_t i = 0; i < nodes; ++i) {
        if (!xs[i].isNumber() || !ys[i].isNumber() || !pins[i].isNumber()) return {};
        const double pin = pins[i].doubleValue();
        if (pin != 0 && pin != 1) return {};
        mesh.x[i] = xs[i].floatValue();
        mesh.y[i] = ys[i].floatValue();
        mesh.pins[i] = static_cast<std::uint8_t>(pin);
    }
    if (!qx::validMesh(mesh)) return {};
    return ns::Value::data(qx::meshData(mesh));
}
