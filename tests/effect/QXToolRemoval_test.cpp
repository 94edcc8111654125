// SPDX-License-Identifier: Apache-2.0
// Base-tool removal: the catalogue of each tool's parameters, recording a removal,
// applying it to the frame's record and LUT paths, and resetting host parameters.
#include "effect/QXToolRemoval.h"

#include <gtest/gtest.h>

#include "ToolDocumentSupport.h"
#include "effect/QXToolState.h"
#include "fxplug/testing/QXDiagnosticManager.h"

namespace qx_tool_removal_test {

using namespace tooltest;

namespace {

// The key must exist in the descriptor table, as the result is dereferenced directly.
const QXDescriptor& descriptor(std::string_view key) { return *QXDescriptorForKey(key); }

// Reads a parameter's float from the frame record through the offset in its descriptor; the cast
// needs an offset that is not negative.
float lane(const QXUniforms& u, std::string_view key) {
    return QXUniformFloat(u, static_cast<std::size_t>(descriptor(key).offset));
}

// A host that refuses float writes to one parameter.
class RefusingHost : public fx::testing::QXDiagnosticManager {
public:
    std::uint32_t refused = 0;
    bool setFloatValue(double value, fx::ParameterID pid, const ns::Time& time) override {
        // Refuses before the base host stores anything, so the old value stays.
        if (pid == refused) return false;
        return QXDiagnosticManager::setFloatValue(value, pid, time);
    }
};

}  // namespace

TEST(QXToolRemoval, CatalogueOfTools) {
    const auto skin = QXBaseToolDescriptors("skin");
    ASSERT_FALSE(skin.empty());
    EXPECT_TRUE(std::any_of(skin.begin(), skin.end(), [](auto* d) { return d->key == "skinStrength"; }));
    // An unknown tool name gives an empty list, not an error.
    EXPECT_TRUE(QXBaseToolDescriptors("nope").empty());
    const auto primary = QXBaseToolDescriptors("primary");
    for (const char* key : {"cmtoneMapping", "inputProfile", "preLUTStrength"})
        EXPECT_TRUE(std::any_of(primary.begin(), primary.end(), [&](auto* d) { return d->key == key; })) << key;
    const auto base = QXBaseToolDescriptors("base");
    EXPECT_TRUE(std::any_of(base.begin(), base.end(), [](auto* d) { return d->key == "copyAutoGrade"; }));
    // Catalogue order is kept.
    for (std::size_t i = 1; i < primary.size(); ++i) EXPECT_LT(primary[i - 1], primary[i]);
    // A tool may have several switches in the record, and removal has to turn them off together.
    EXPECT_EQ(QXBaseToolSwitchOffsets("base").size(), 2u);
    EXPECT_EQ(QXBaseToolSwitchOffsets("primary").size(), 3u);
}

TEST(QXToolRemoval, RemovingSkinTurnsItOffInTheRecord) {
    ns::Value d = QXInitialToolDocument();
    // Gives skin a mask first, so that there is something for the removal to drop.
    d = setAt(d, {"baseMasks", "skin"}, ns::Value(ns::Array{QXNewMask(0)}));
    ASSERT_TRUE(QXSetBaseToolRemoved(d, "skin", true));
    EXPECT_FALSE(d["baseMasks"].contains("skin"));
    EXPECT_TRUE(QXBaseToolRemoved(d, "skin"));
    // Removing a tool twice succeeds and leaves a single entry in the list.
    ASSERT_TRUE(QXSetBaseToolRemoved(d, "skin", true));
    EXPECT_EQ(d["removedBase"], ns::Value(ns::Array{"skin"}));
    EXPECT_TRUE(QXValidToolDocument(d));

    QXUniforms u;
    QXDefaultUniforms(&u);
    // Moves the strength to 0.9 so that its return to the default can be seen.
    QXSetUniformFloat(&u, static_cast<std::size_t>(descriptor("skinStrength").offset), 0.9f);
    QXApplyRemovedBaseTools(&u, d);
    EXPECT_EQ(lane(u, "skinStrength"), static_cast<float>(descriptor("skinStrength").defaultValue));
    const QXSection* skin = QXSectionForKey("skin");
    // The section's switch goes to 0 whatever its default, while ordinary parameters go back to
    // their defaults.
    EXPECT_EQ(QXUniformFloat(u, static_cast<std::size_t>(QXDescriptorForPID(skin->enabled)->offset)), 0.0f);

    ASSERT_TRUE(QXSetBaseToolRemoved(d, "skin", false));
    // Restoring the last removed tool deletes the key itself instead of leaving an empty list.
    EXPECT_FALSE(d.contains("removedBase"));
    EXPECT_FALSE(QXSetBaseToolRemoved(d, "nope", true));
    // With schema 0 the document no longer validates, so the call fails and must leave it
    // unmodified.
    ns::Value invalid = setAt(d, {"schema"}, ns::Value(0));
    EXPECT_FALSE(QXSetBaseToolRemoved(invalid, "skin", true));
    EXPECT_FALSE(invalid.contains("removedBase"));
}

TEST(QXToolRemoval, PrimaryAndLookHideTheirPaths) {
    // The input path belongs to the primary tool and the numbered look paths to the look tool;
    // removing a tool hides its own paths.
    const ns::Value paths(ns::Dictionary{{"input", ns::Value("/a.cube")},
                                         {"look0", ns::Value("/b.cube")},
                                         {"look4", ns::Value("/c.cube")}});
    ns::Value d = QXInitialToolDocument();
    // With nothing removed the very same object comes back, without building a filtered
    // dictionary.
    EXPECT_TRUE(ns::sameObject(QXVisibleBaseToolPaths(paths, d), paths));
    ASSERT_TRUE(QXSetBaseToolRemoved(d, "look", true));
    EXPECT_EQ(QXVisibleBaseToolPaths(paths, d), ns::Value(ns::Dictionary{{"input", ns::Value("/a.cube")}}));
    ASSERT_TRUE(QXSetBaseToolRemoved(d, "primary", true));
    EXPECT_EQ(QXVisibleBaseToolPaths(paths, d), ns::Value(ns::Dictionary{}));
    // Nil paths still give an empty dictionary, so callers can look up keys without a nil check.
    EXPECT_EQ(QXVisibleBaseToolPaths(ns::Value(), d), ns::Value(ns::Dictionary{}));

    QXUniforms u;
    QXDefaultUniforms(&u);
    // Sets the lanes by hand; primary also owns the input profile and the strength before the LUT,
    // so its removal must clear them too.
    u.primarySectionEnabled = 1;
    u.inputProfile = 3;
    u.preLUTStrength = 1;
    QXApplyRemovedBaseTools(&u, d);
    EXPECT_EQ(u.primarySectionEnabled, 0.0f);
    EXPECT_EQ(u.inputProfile, 0.0f);
    EXPECT_EQ(u.preLUTStrength, 0.0f);
    EXPECT_EQ(u.inputSectionEnabled, 0.0f);
}

TEST(QXToolRemoval, ResetClearsKeyframesAndSetsDefaults) {
    RefusingHost host;
    const auto skin = QXBaseToolDescriptors("skin");
    for (const QXDescriptor* d : skin) {
        ASSERT_TRUE(host.addFloatSlider(d->key, d->pid, 0.5, d->min, d->max, d->min, d->max, d->step, 0));
        // Puts the current value at 0.5, so the reset has to write the descriptor's default and
        // cannot rely on the slider's initial value.
        host.values[d->pid] = 0.5;
    }
    const std::uint32_t strength = descriptor("skinStrength").pid;
    host.keyframes[strength] = 3;
    qx::Error error;
    ASSERT_TRUE(QXResetToolParameters(&host, skin, ns::Time::zero(), &error));
    // Keyframes must go as well, since a remaining animation would override the default.
    EXPECT_TRUE(host.keyframes.empty());
    for (const QXDescriptor* d : skin) EXPECT_EQ(host.values[d->pid], d->defaultValue) << d->key;

    // The same reset now fails at one parameter and reports it by its display title.
    host.refused = strength;
    EXPECT_FALSE(QXResetToolParameters(&host, skin, ns::Time::zero(), &error));
    EXPECT_TRUE(error.is(QXToolResetErrorDomain, QXToolResetErrorCode));
    EXPECT_EQ(error.localizedDescription, "未能还原“" + descriptor("skinStrength").title + "”，模块已保留。");

    // When the host cannot report keyframes the reset fails too, and its error comes through with
    // the domain probe. The float refusal is still set but is not the error returned.
    host.keyframeQueryFailure = true;
    EXPECT_FALSE(QXResetToolParameters(&host, skin, ns::Time::zero(), &error));
    EXPECT_EQ(error.domain, "probe");
}

}  // namespace qx_tool_removal_test
