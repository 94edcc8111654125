// SPDX-License-Identifier: Apache-2.0
// The finishing selection of the primary colour-space path: switches folded into
// values, looks that apply nothing dropped from the paths, and the document's
// layers seen through the same rules.
#include "renderer/QXPrimaryFinishing.h"

#include <gtest/gtest.h>

#include <cmath>

#include "effect/QXModel.h"
#include "effect/QXToolState.h"
#include "RendererTestSupport.h"

namespace qx_primary_finishing_test {

namespace {

using qxtest::defaults;

ns::Value withValues(ns::Value layer, ns::Dictionary values, ns::Value paths = {}) {
    ns::Dictionary d = layer.mutableDictionary();
    ns::Dictionary merged = d["values"].isDictionary() ? d["values"].mutableDictionary() : ns::Dictionary{};
    for (auto& [key, value] : values) merged[key] = value;
    d["values"] = ns::Value(std::move(merged));
    if (paths) d["paths"] = paths;
    return ns::Value(std::move(d));
}

}  // namespace

// A row counts only when its own switch is on and its section above 0.5: the
// colour rows follow the colour section, the others the base section.
TEST(QXPrimaryFinishing, NormalisationFoldsSwitchesIntoValues) {
    QXUniforms u = defaults();
    u.exposure = 1.5f;
    u.exposureEnabled = 0.0f;  // own switch off
    u.contrast = 20.0f;        // kept: switch and base section on
    u.temperature = 12.0f;
    u.colorSectionEnabled = 0.0f;  // colour rows off
    u.dehaze = 7.0f;
    u.dehazeEnabled = 0.49f;
    u.postLUTStrength = 0.0f;
    u.extraPostLUTStrengths = {0.0f, 0.2f, 0.0f, 0.0f};
    u.extraLookSectionEnableds = {0.0f, 0.0f, 1.0f, 0.0f};
    QXUniforms n = QXNormalizedUniforms(u);
    EXPECT_EQ(n.exposure, 0.0f);
    EXPECT_EQ(n.contrast, 20.0f);
    EXPECT_EQ(n.temperature, 0.0f);
    EXPECT_EQ(n.dehaze, 0.0f);
    for (float s : {n.exposureEnabled, n.contrastEnabled, n.temperatureEnabled, n.dehazeEnabled}) EXPECT_EQ(s, 1.0f);
    EXPECT_EQ(n.postLUTStrength, 1.0f);
    for (float s : {n.extraPostLUTStrengths.x, n.extraPostLUTStrengths.w, n.extraLookSectionEnableds.x,
                    n.extraLookSectionEnableds.y})
        EXPECT_EQ(s, 1.0f);

    // A section switch of exactly 0.5 is not on; the colour section leaves the
    // base rows alone.
    u = defaults();
    u.contrast = 20.0f;
    u.saturation = 30.0f;
    u.baseSectionEnabled = 0.5f;
    n = QXNormalizedUniforms(u);
    EXPECT_EQ(n.contrast, 0.0f);
    EXPECT_EQ(n.saturation, 30.0f);
    // Defaults stay defaults.
    const QXUniforms d = defaults();
    n = QXNormalizedUniforms(d);
    EXPECT_EQ(n.exposure, d.exposure);
    EXPECT_EQ(n.saturation, d.saturation);
}

// Which look paths survive: the section switch, each look's strength, and an extra
// look's own switch (its strength counts only while the switch is on).
TEST(QXPrimaryFinishing, LookPathsThatApplyNothingAreDropped) {
    const ns::Value paths(ns::Dictionary{{"input", "in.cube"}, {"look0", "a.cube"}, {"look1", "b.cube"},
                                         {"look2", "c.cube"}, {"look3", "d.cube"}, {"look4", "e.cube"}});
    QXUniforms u = defaults();
    u.lookSectionEnabled = 1.0f;
    u.postLUTStrength = 0.4f;
    u.extraPostLUTStrengths = {0.5f, 0.5f, -0.1f, std::nanf("")};
    u.extraLookSectionEnableds = {1.0f, 0.4f, 1.0f, 1.0f};
    const ns::Value reduced = QXActiveLookPaths(paths, u);
    EXPECT_EQ(reduced, ns::Value(ns::Dictionary{{"input", "in.cube"}, {"look0", "a.cube"}, {"look1", "b.cube"}}));

    u.lookSectionEnabled = 0.4f;
    EXPECT_EQ(QXActiveLookPaths(paths, u), ns::Value(ns::Dictionary{{"input", "in.cube"}}));
    u.lookSectionEnabled = 1.0f;
    u.postLUTStrength = 0.0f;
    EXPECT_FALSE(QXActiveLookPaths(paths, u).contains("look0"));
    EXPECT_EQ(QXActiveLookPaths(ns::Value(), u), ns::Value(ns::Dictionary{}));
}

// Layers carry their normalised values, and lose the looks their own (not
// normalised) record applies nothing with; the host record's looks follow it.
TEST(QXPrimaryFinishing, LayersAreSeenThroughTheSameRules) {
    const ns::Value base = withValues(QXNewTool("base"), {{"exposure", 2.0}, {"exposureEnabled", 0.0}, {"contrast", 30.0}});
    const ns::Value look = withValues(QXNewTool("look"), {{"look2Enabled", 0.0}, {"look2Strength", 0.7}},
                                      ns::Value(ns::Dictionary{{"look0", "a.cube"}, {"look1", "b.cube"}}));
    ns::Dictionary document = QXToolDocument().document().mutableDictionary();
    document["layers"] = ns::Value(ns::Array{base, look});
    QXUniforms u = defaults();
    u.lookSectionEnabled = 1.0f;
    u.postLUTStrength = 0.0f;
    const ns::Value paths(ns::Dictionary{{"look0", "host.cube"}});

    const QXPrimaryFinishingInputs inputs = QXPrimaryFinishingSelection(u, paths, ns::Value(document));
    EXPECT_EQ(inputs.paths, ns::Value(ns::Dictionary{}));
    EXPECT_EQ(inputs.uniforms.postLUTStrength, 1.0f);
    const ns::Value& layers = inputs.document["layers"];
    ASSERT_EQ(layers.count(), 2u);
    EXPECT_EQ(layers[0]["values"]["exposure"].doubleValue(), 0.0);
    EXPECT_EQ(layers[0]["values"]["exposureEnabled"].doubleValue(), 1.0);
    EXPECT_EQ(layers[0]["values"]["contrast"].doubleValue(), 30.0);
    EXPECT_EQ(layers[0]["id"], base["id"]);
    EXPECT_EQ(layers[1]["paths"], ns::Value(ns::Dictionary{{"look0", "a.cube"}}));  // look1 is "look2" of the UI, off
    EXPECT_EQ(layers[1]["values"]["look2Strength"].doubleValue(), 1.0);  // strengths live in the paths now
    EXPECT_EQ(layers[1]["values"]["look2Enabled"].doubleValue(), 1.0);
}

}  // namespace qx_primary_finishing_test
