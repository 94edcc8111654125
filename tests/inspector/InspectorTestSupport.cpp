// SPDX-License-Identifier: Apache-2.0
// The inspector tests' shared set-up: every program of them keeps its user defaults in
// a private folder from before the first test to the end.
#include "InspectorTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "foundation/NSUserDefaults.h"
#include "inspector/QXTheme.h"

#include "QXTestSupport.h"

namespace qxtest {

namespace {

class DefaultsEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        m_folder = std::make_unique<TemporaryFolder>("qx-inspector");
        ns::UserDefaults::setRootDirectoryForTesting(m_folder->path());
    }
    void TearDown() override {
        ns::UserDefaults::setRootDirectoryForTesting("");
        m_folder.reset();
    }
    const std::string& root() const { return m_folder->path(); }

private:
    std::unique_ptr<TemporaryFolder> m_folder;
};

DefaultsEnvironment* const environment =
    static_cast<DefaultsEnvironment*>(::testing::AddGlobalTestEnvironment(new DefaultsEnvironment));

}  // namespace

const std::string& inspectorDefaultsRoot() { return environment->root(); }

ScopedTheme::ScopedTheme(std::int64_t index) : m_previous(QXThemeIndex()) { QXSetThemeIndex(index); }
ScopedTheme::~ScopedTheme() { QXSetThemeIndex(m_previous); }

}  // namespace qxtest

namespace qxtest {

void expectMatchesGolden(const ns::BitmapImageRep& bitmap, const std::string& name) {
    SCOPED_TRACE(name);
    if (const char* output = std::getenv("QX_INSPECTOR_GOLDEN_OUTPUT"); output && *output) {
        ASSERT_TRUE(bitmap.writePNGToFile(std::string(output) + "/" + name + ".png"));
        return;
    }
    qx::Error error;
    const auto golden =
        ns::BitmapImageRep::imageRepWithContentsOfFile(std::string(QX_TEST_FIXTURES "/inspector/") + name + ".png", &error);
    ASSERT_TRUE(golden) << error.localizedDescription;
    ASSERT_EQ(golden->pixelsWide(), bitmap.pixelsWide());
    ASSERT_EQ(golden->pixelsHigh(), bitmap.pixelsHigh());
    int differing = 0, worst = 0;
    for (int y = 0; y < bitmap.pixelsHigh(); ++y) {
        const std::uint8_t* a = bitmap.bitmapData() + y * bitmap.bytesPerRow();
        const std::uint8_t* b = golden->bitmapData() + y * golden->bytesPerRow();
        for (int x = 0; x < bitmap.pixelsWide(); ++x) {
            int d = 0;
            for (int c = 0; c < 4; ++c) d = std::max(d, std::abs(a[4 * x + c] - b[4 * x + c]));
            differing += d > 0;
            worst = std::max(worst, d);
        }
    }
    EXPECT_LE(worst, 2);
    EXPECT_LE(differing, bitmap.pixelsWide() * bitmap.pixelsHigh() / 200) << differing << " pixels differ";
}

}  // namespace qxtest
