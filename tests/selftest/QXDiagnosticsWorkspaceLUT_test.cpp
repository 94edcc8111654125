// SPDX-License-Identifier: Apache-2.0
// The workspace LUT groups run on their own: every check passes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "selftest/QXDiagnostics.h"
#include "QXTestSupport.h"

namespace qx::diagnostics {
void QXDiagnosticsWorkspaceLUT(Context& context);
void QXDiagnosticsWorkspaceLUTLayers(Context& context);
}

namespace qx_diagnostics_workspace_lut_test {

namespace {

// Runs the groups in a fresh runtime folder; every result passes. Returns the number of
// results (the runtime folder's check included).
std::size_t runGroups(const std::vector<qx::diagnostics::Group>& groups) {
    qxtest::TemporaryFolder folder{"qx-workspace-lut"};
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* output = open_memstream(&buffer, &size);
    std::FILE* progress = std::tmpfile();
    qx::diagnostics::SuiteOptions options;
    options.output = output;
    options.progress = progress;
    options.cacheDirectory = folder.file("cache");
    options.bundlePath = "/opt/quilo/bundle";
    const int status = qx::diagnostics::runSuite(groups, options);
    std::fclose(output);
    std::fclose(progress);
    const nlohmann::json report = nlohmann::json::parse(std::string(buffer, size), nullptr, false);
    std::free(buffer);
    EXPECT_FALSE(report.is_discarded());
    if (report.is_discarded()) return 0;
    for (const auto& result : report["results"]) EXPECT_TRUE(result["pass"].get<bool>()) << result.dump();
    EXPECT_EQ(status, 0);
    return report["results"].size();
}

TEST(QXDiagnosticsWorkspaceLUT, CommitGroupPasses) {
    EXPECT_EQ(runGroups({{"WorkspaceLUT", &qx::diagnostics::QXDiagnosticsWorkspaceLUT}}), 13u);
}

TEST(QXDiagnosticsWorkspaceLUT, LayerGroupPasses) {
    EXPECT_EQ(runGroups({{"WorkspaceLUTLayers", &qx::diagnostics::QXDiagnosticsWorkspaceLUTLayers}}), 8u);
}

}  // namespace

}  // namespace qx_diagnostics_workspace_lut_test
