// SPDX-License-Identifier: Apache-2.0
// Self-test checks of complete presets as the inspector's preset action takes them:
// a document with one shared rectangle bound to two tools and tracked over time
// survives the JSON file with its author object unique, the spider mesh comes back
// byte for byte, and a project in the primary colour-space-transform chain stores its
// version-3 state. The two checks run inside the shared-mask and primary families.
#include <string>

#include "effect/QXCustomValues.h"
#include "effect/QXManagedColorState.h"
#include "effect/QXParameters.h"
#include "effect/QXSpiderMesh.h"
#include "effect/QXToolState.h"
#include "foundation/NSJSON.h"
#include "fxplug/testing/QXDiagnosticManager.h"
#include "inspector/QXOneShotActions.h"
#include "inspector/QXPreset.h"
#include "selftest/QXDiagnosticChecks.h"
#include "selftest/QXDiagnosticRun.h"
#include "selftest/QXDiagnosticTools.h"

namespace qx::diagnostics {

namespace {

// The snapshot written as JSON (no options) and parsed back, as a saved file reads.
ns::Value throughJSON(const ns::Value& snapshot) {
    const std::optional<std::string> text = snapshot ? ns::valueToJSON(snapshot, {}, nullptr) : std::nullopt;
    if (!text) return {};
    const std::optional<ns::Value> parsed = ns::jsonToValue(*text, nullptr);
    return parsed ? *parsed : ns::Value();
}

// The preset of a host as the standalone inspector takes it.
ns::Value presetOf(fx::APIManager* host) {
    QXOneShotActions::Context context;
    context.manager = host;
    return QXOneShotActions(context).presetSnapshot();
}

// Z: one shared rectangle G bound to the HSL tool and the spider warp, moved, then
// tracked from time zero to 2/24 s.
ns::Value sharedTrajectoryDocument(std::string* sharedID) {
    const ns::Time zero = ns::Time::zero();
    ns::Value z = emptyToolDocument();
    const ns::Value author = QXAddSharedMask(z, QXMaskKindRectangle);
    const std::string id = author["id"].string();
    QXSetSharedMaskAssigned(z, id, "base:hsl", true);
    QXSetSharedMaskAssigned(z, id, "base:spider", true);
    const QXMaskParameters moved =
        maskParametersAtZero(QXSharedMaskWithID(z, id), [](QXMaskParameters& p) { p.centerX = 0.72f; });
    z = withSharedMask(z, id, withMaskParameters(QXSharedMaskWithID(z, id), moved));
    QXMaskParameters later = moved;
    later.centerX = 0.28f;
    ns::Value mask = QXSharedMaskWithID(z, id);
    QXMergeTracking(mask,
                    ns::Value(ns::Array{QXMaskKey(zero, moved, true, 1.0f),
                                        QXMaskKey(ns::Time::make(2, 24), later, false, 0.92f)}),
                    ns::Time::invalid());
    *sharedID = id;
    return withSharedMask(z, id, mask);
}

// The fixture mesh: the default mesh with its inner nodes moved by (-0.045, 0.035).
ns::Value fixtureMesh() {
    const SpiderMesh neutral = neutralMesh(6, 6);
    SpiderSelection inner;
    for (int i = 0; i < neutral.hues * neutral.rings; ++i)
        if (i % neutral.rings != neutral.rings - 1) inner.set(std::size_t(i));
    return ns::Value::data(meshData(moveMesh(neutral, inner, -0.045, 0.035)));
}

}  // namespace

void QXDiagnosticsSharedMaskPreset(Context& context) {
    {
        std::string id;
        const ns::Value z = sharedTrajectoryDocument(&id);
        const ns::Value mesh = fixtureMesh();
        fx::testing::QXDiagnosticManager host;
        QXCreateParameters(&host, nullptr);
        QXAssetState assets;
        assets.setSpiderMesh(mesh);
        assets.setSpiderLinked(true);
        const bool stored = QXWriteTools(&host, z, ns::Time::zero()) && QXWriteAssets(&host, assets, ns::Time::zero());
        const ns::Value preset = throughJSON(presetOf(&host));
        const ns::Value decoded = QXPresetDecodedTools(preset["tools"]);
        context.record("preset-v7-json-roundtrip-preserves-unique-shared-object-and-trajectory",
                       stored && preset["version"] == ns::Value(7) &&
                           preset["format"] == ns::Value(QXPresetFormat) && QXValidToolDocument(decoded) &&
                           decoded == z && QXSharedMasks(decoded).count() == 1 &&
                           QXToolIDsForSharedMask(decoded, id).size() == 2 &&
                           QXSpiderFromJSON(preset["spider"]) == mesh,
                       {{"sharedMasks", ns::Value(static_cast<unsigned long long>(QXSharedMasks(decoded).count()))}});
    }
}

void QXDiagnosticsPrimaryPreset(Context& context) {
    {
        // The project of the primary chain: a new host holding the version-3 state.
        fx::testing::QXDiagnosticManager host;
        QXCreateParameters(&host, nullptr);
        QXAssetState assets;
        assets.setColorManagement(QXPrimaryColorDefaults());
        const bool stored = QXWriteAssets(&host, assets, ns::Time::zero());
        const ns::Value preset = presetOf(&host);
        context.record("primary-complete-preset-stores-v3-state",
                       stored && preset["colorManagement"] == QXPrimaryColorDefaults() &&
                           preset["version"] == ns::Value(7),
                       {{"stored", ns::Value(stored)}, {"version", preset["version"]}});
    }
}

}  // namespace qx::diagnostics
