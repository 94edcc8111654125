// SPDX-License-Identifier: Apache-2.0
// The mask-panel checks of the self-test, run on their own after the catalogue group
// that prepares the run's fake host: every check is recorded, in the order the report
// lists them, and passes on the product's own panel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QXTestSupport.h"
#include "selftest/QXDiagnosticRun.h"

namespace {

using qx::diagnostics::Context;

TEST(QXDiagnosticMaskPanels, EveryCheckIsRecordedAndPasses) {
    qx::diagnostics::Run run(nullptr);
    const qxtest::TemporaryFolder folder("qx-diagnostic-mask-panels");
    Context context(run, folder.path());
    const auto runGroup = [&](const char* name) {
        for (const qx::diagnostics::Group& group : qx::diagnostics::defaultGroups())
            if (std::string(group.name) == name) group.run(context);
    };
    runGroup("Catalogue");
    const std::size_t before = run.results().size();
    runGroup("MaskPanels");
    std::vector<std::string> names;
    for (std::size_t i = before; i < run.results().size(); ++i) {
        const ns::Dictionary& entry = run.results()[i];
        names.push_back(entry.at("name").string());
        EXPECT_TRUE(entry.at("pass").boolValue()) << names.back();
    }
    EXPECT_EQ(names, (std::vector<std::string>{
                         "native-pen-panel-routes-redraw-finish-and-cancel-to-own-mask",
                         "pen-panel-disables-tracking-through-refresh-and-restores-after-own-finish",
                         "mask-panel-readable-fields-and-button-targets-at-native-narrow-width",
                         "six-mask-panel-layouts-fit-220-300-and-420-point-widths",
                         "pen-drawing-actions-visible-only-for-bezier-mask",
                     }));
    EXPECT_TRUE(run.pass());
}

}  // namespace
