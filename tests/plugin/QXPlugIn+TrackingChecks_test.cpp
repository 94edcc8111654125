// SPDX-License-Identifier: Apache-2.0
// The self-test's tracking checks on their own, as the suite runs them: every one
// passes on this build.
#include <gtest/gtest.h>

#include "QXTestSupport.h"
#include "effect/QXColorTables.h"
#include "foundation/NSValue.h"
#include "selftest/QXDiagnosticRun.h"

namespace qx::diagnostics {
void QXDiagnosticsTracking(Context& context);
}

namespace {

TEST(TrackingChecks, EveryCheckPasses) {
    QXColorTables::setBundleDirectory(QX_BUNDLE_DIR);
    qx::diagnostics::Run run(nullptr);
    const qxtest::TemporaryFolder folder("qx-tracking-checks");
    qx::diagnostics::Context context(run, folder.path());
    try {
        qx::diagnostics::QXDiagnosticsTracking(context);
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    EXPECT_GE(run.results().size(), 30u);
    for (const ns::Dictionary& result : run.results()) {
        EXPECT_TRUE(result.at("pass").boolValue()) << ns::Value(result).description();
    }
}

}  // namespace
