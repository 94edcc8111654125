// SPDX-License-Identifier: Apache-2.0
// Self-test checks of the spider mesh's preset form: a mesh written as the preset's
// "spider" object reads back byte for byte, an unsupported topology is refused, and
// the mesh validity rule refuses non-finite coordinates.
#include <cmath>
#include <cstring>
#include <limits>

#include "effect/QXSpiderMesh.h"
#include "selftest/QXDiagnosticRun.h"

namespace qx::diagnostics {

namespace {

// The preset object of a mesh, built field by field: single-precision coordinates
// and byte pins, node order of the record.
ns::Value presetObject(const qx::SpiderMesh& mesh, bool linked) {
    ns::Array xs;
    ns::Array ys;
    ns::Array pins;
    for (int i = 0; i <= mesh.centre(); ++i) {
        xs.push_back(ns::Value(mesh.x[i]));
        ys.push_back(ns::Value(mesh.y[i]));
        pins.push_back(ns::Value(static_cast<unsigned int>(mesh.pins[i])));
    }
    return ns::Value(ns::Dictionary{{"hues", ns::Value(mesh.hues)},
                                    {"saturation", ns::Value(mesh.rings + 1)},
                                    {"x", ns::Value(std::move(xs))},
                                    {"y", ns::Value(std::move(ys))},
                                    {"pins", ns::Value(std::move(pins))},
                                    {"linked", ns::Value(linked)}});
}

}  // namespace

void QXDiagnosticsSpiderFormats(Context& context) {
    // A mesh as a node drag leaves it: node 2 moved by (0.05, 0.02), its spoke
    // neighbours following, node 2 pinned.
    qx::SpiderSelection selection;
    selection.set(2);
    const qx::SpiderMesh dragged = qx::moveMesh(qx::defaultMesh(), selection, 0.05, 0.02);
    const ns::Value blob = ns::Value::data(qx::meshData(dragged));

    const ns::Value preset = presetObject(dragged, true);
    const ns::Value restored = QXSpiderFromJSON(preset);
    context.record("spider-json-preset-exact-roundtrip", restored.isData() && restored == blob);

    ns::Dictionary sevenHues = preset.mutableDictionary();
    sevenHues["hues"] = ns::Value(7);
    context.record("spider-json-rejects-unsupported-topology", QXSpiderFromJSON(ns::Value(sevenHues)).isNil());

    qx::SpiderMesh broken = dragged;
    broken.x[0] = std::numeric_limits<float>::quiet_NaN();
    const ns::Bytes brokenData = qx::meshData(broken);
    qx::SpiderMesh decoded{};
    std::memcpy(&decoded, brokenData.data(), sizeof decoded);
    context.record("spider-archive-rejects-nonfinite-coordinates",
                   brokenData.size() == qx::kSpiderMeshSize && !qx::validMesh(decoded));
}

}  // namespace qx::diagnostics
