// SPDX-License-Identifier: Apache-2.0
// The self-test's gesture checks of the real inspector, run group by group after the
// catalogue group that prepares the run's fake host: every check is recorded, in the
// order the report lists them, and passes on the product's own views.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "QXTestSupport.h"
#include "appkit/NSImage.h"
#include "effect/QXColorTables.h"
#include "selftest/QXDiagnosticRun.h"

namespace {

using qx::diagnostics::Context;

// The names and verdicts a group records after the catalogue group.
struct GroupRun {
    // Only the results of the group under test, in the order they were recorded; those of the
    // catalogue and prerequisite groups are left out.
    std::vector<std::string> names;
    // The subset of names whose verdict was false, kept so that a test can compare it with an
    // empty list and print the culprits.
    std::vector<std::string> failed;
    // The verdict of the whole run, so a failure in the catalogue or a prerequisite group makes it
    // false even when names and failed look clean.
    bool pass = false;
};

// Runs the catalogue group, the prerequisites, then the group under test.
GroupRun runGroup(const char* name, std::initializer_list<const char*> prerequisites = {}) {
    // The balance puck's picture is the bundle's.
    ns::Image::setResourcesDirectory(QX_BUNDLE_DIR "/Resources");
    // The renders read the bundle's colour tables.
    QXColorTables::setBundleDirectory(QX_BUNDLE_DIR);
    // Run, folder and context are declared in this order because the context is built from the
    // other two; destruction goes the other way, so both outlive it.
    qx::diagnostics::Run run(nullptr);
    const qxtest::TemporaryFolder folder("qx-diagnostic-inspector-gestures");
    Context context(run, folder.path());
    // Looks a group up by its name among the default groups. A name that matches none runs nothing
    // and reports nothing here, so it only shows later, as missing results.
    const auto runNamed = [&](const char* groupName) {
        for (const qx::diagnostics::Group& group : qx::diagnostics::defaultGroups())
            if (std::string(group.name) == groupName) group.run(context);
    };
    // Has to come first, since it prepares the fake host that the later groups work on. All groups
    // share one context, so what one leaves behind is there for the next.
    runNamed("Catalogue");
    for (const char* prerequisite : prerequisites) runNamed(prerequisite);
    // Marks where the results of the group under test begin. If the earlier groups recorded 12
    // results, the loop below starts at index 12.
    const std::size_t before = run.results().size();
    runNamed(name);
    GroupRun result;
    for (std::size_t i = before; i < run.results().size(); ++i) {
        const ns::Dictionary& entry = run.results()[i];
        result.names.push_back(entry.at("name").string());
        // Prints the whole entry, details included, because the returned lists carry only names.
        // The failure is non-fatal, so the loop goes on and reports the remaining failed checks
        // too.
        if (!entry.at("pass").boolValue())
            ADD_FAILURE() << result.names.back() << ": " << ns::Value(entry).description();
        if (!entry.at("pass").boolValue()) result.failed.push_back(result.names.back());
    }
    result.pass = run.pass();
    return result;
}

TEST(QXDiagnosticInspectorGestures, BalanceWheelAndSpiderDiscChecksPassOnTheInspector) {
    const GroupRun run = runGroup("GraphicEditors");
    EXPECT_EQ(run.failed, std::vector<std::string>{});
    // Compares the full list, so a check that is added, dropped, renamed or moved fails here even
    // if each verdict is good.
    EXPECT_EQ(run.names, (std::vector<std::string>{
                             "primary-balance-wheel-restored-and-palette-loaded",
                             "single-primary-card-no-bypass-checkboxes",
                             "balance-wheel-reference-orientation-and-fine-drag",
                             "balance-drag-one-host-undo-group",
                             "balance-visible-reset-button",
                             "balance-button-resets-only-wheel-one-undo",
                             "balance-double-click-neutral",
                             "spider-default-six-by-six-31-nodes",
                             "spider-single-drag-spoke-following-and-pin",
                             "spider-drag-one-host-undo-group",
                             "spider-archive-retains-mesh-pins-and-lut-paths",
                             "complete-version-seven-preset-includes-mesh",
                             "spider-json-preset-exact-roundtrip",
                             "spider-json-rejects-unsupported-topology",
                             "spider-archive-rejects-nonfinite-coordinates",
                             "spider-independent-resolution-and-resample",
                             "spider-reset-preserves-density",
                             "spider-command-multiselect",
                             "spider-ring-selection",
                             "spider-spoke-selection",
                             "spider-shift-pin",
                             "spider-pinned-anchor-still-draggable",
                             "spider-right-click-reset-unpins",
                             "spider-escape-restores-coordinates-and-pins",
                             "native-interaction-window-never-visible",
                         }));
    EXPECT_TRUE(run.pass);
}

TEST(QXDiagnosticInspectorGestures, EveryBaseModuleDeletionCheckPasses) {
    // The Metal group runs between the catalogue and the group under test. Its results lie before
    // the starting index, so they are absent from names but still count towards pass.
    const GroupRun run = runGroup("DeletedTools", {"Metal"});
    EXPECT_EQ(run.failed, std::vector<std::string>{});
    // The minimum keeps the end iterator inside the vector. With only 7 names recorded, begin() +
    // 10 would be undefined behaviour; this way 7 names are compared with 10 and the test fails
    // normally.
    const std::vector<std::string> first(run.names.begin(),
                                         run.names.begin() + std::min<std::size_t>(10, run.names.size()));
    // Only the first ten names are pinned, in order. Whatever the group records after them is
    // still covered by the failed list and by pass.
    EXPECT_EQ(first, (std::vector<std::string>{
                         "all-fourteen-base-modules-have-delete-buttons-while-collapsed",
                         "deletion-resets-all-owned-values-and-keyframes-without-changing-neighbor",
                         "deletion-clears-only-owned-lut-or-spider-assets",
                         "each-base-deletion-is-one-balanced-undo-group",
                         "deleted-modules-persist-in-preset-archive-and-reopened-inspector",
                         "add-module-creates-initialized-independent-layer-without-inheriting-deleted-values",
                         "deleting-extra-layer-removes-its-state-and-keeps-child-and-neighbor",
                         "narrow-header-keeps-mask-add-delete-and-reset-within-card",
                         "deleting-basic-adjustment-preserves-independent-skin-switch-and-animation",
                         "deleted-skin-module-hides-its-shared-basic-adjustment-shortcut",
                     }));
    EXPECT_TRUE(run.pass);
}

TEST(QXDiagnosticInspectorGestures, InspectorStackChecksPassIncludingTheColourSettings) {
    const GroupRun run = runGroup("InspectorStack");
    EXPECT_EQ(run.failed, std::vector<std::string>{});
    // Gives the position of a name in the recorded order. A name that was not recorded gets the
    // position names.size(), one past the last valid index.
    const auto at = [&](const std::string& name) {
        return std::find(run.names.begin(), run.names.end(), name) - run.names.begin();
    };
    // The colour-settings checks run on the stack's own inspector, after its saved
    // disclosure and before the header widths.
    for (int version = 1; version <= 4; ++version) {
        const std::string name = "expanded-settings-preserve-CMS-version-" + std::to_string(version);
        EXPECT_GT(at(name), at("inspector-saved-disclosure-is-restored-without-grading-changes")) << name;
        EXPECT_LT(at(name), at("compact-header-controls-fit-280")) << name;
        // Shows that the check was recorded at all: an absent name has the position names.size()
        // and fails this bound. The cast makes both sides signed, as the position is an iterator
        // difference.
        EXPECT_LT(at(name), static_cast<std::ptrdiff_t>(run.names.size())) << name;
    }
    EXPECT_TRUE(run.pass);
}

}  // namespace
