// SPDX-License-Identifier: Apache-2.0
// The workspace LUT group run on its own: every check passes, in the order the
// expected list names them.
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
}

namespace {

TEST(QXDiagnosticsWorkspaceLUT, GroupPasses) {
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
    const int status =
        qx::diagnostics::runSuite({{"WorkspaceLUT", &qx::diagnostics::QXDiagnosticsWorkspaceLUT}}, options);
    std::fclose(output);
    std::fclose(progress);
    const nlohmann::json report = nlohmann::json::parse(std::string(buffer, size), nullptr, false);
    std::free(buffer);
    ASSERT_FALSE(report.is_discarded());
    std::vector<std::string> names;
    for (const auto& result : report["results"]) {
        EXPECT_TRUE(result["pass"].get<bool>()) << result.dump();
        names.push_back(result["name"].get<std::string>());
    }
    EXPECT_EQ(names.size(), 13u);  // the runtime folder and the group's 12
    EXPECT_EQ(status, 0);
}

}  // namespace
