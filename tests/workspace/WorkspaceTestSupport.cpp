// SPDX-License-Identifier: Apache-2.0
// The workspace tests' shared set-up (see the header).
#include "WorkspaceTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "appkit/NSBitmapImageRep.h"
#include "appkit/NSView.h"
#include "foundation/NSDispatch.h"
#include "foundation/NSRunLoop.h"
#include "foundation/NSUserDefaults.h"
#include "QXGoldenImage.h"

namespace qxtest {

namespace {

// Registered once for the whole program, so the tests in a run share one defaults root and can see
// what earlier tests stored there.
class DefaultsEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        m_folder = std::make_unique<TemporaryFolder>("qx-workspace-defaults");
        ns::UserDefaults::setRootDirectoryForTesting(m_folder->path());
    }
    void TearDown() override {
        // The root is reset before the folder goes, so the defaults never point at a deleted
        // directory.
        ns::UserDefaults::setRootDirectoryForTesting("");
        m_folder.reset();
    }

private:
    std::unique_ptr<TemporaryFolder> m_folder;
};

// GoogleTest takes ownership of the raw pointer. Registering from a static initializer gets it in
// before the tests start.
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new DefaultsEnvironment);

std::string cube(bool invertRed) {
    std::string text = "TITLE \"test\"\nLUT_3D_SIZE 2\n";
    for (int i = 0; i < 8; ++i) {
        // Red varies fastest, as the .cube format orders its rows: i = 1 gives "1 0 0", or "0 0 0"
        // with red inverted, and i = 6 gives "0 1 1".
        const int r = i & 1, g = (i >> 1) & 1, b = i >> 2;
        text += std::to_string(invertRed ? 1 - r : r) + " " + std::to_string(g) + " " + std::to_string(b) + "\n";
    }
    return text;
}

}  // namespace

std::string identityCube() { return cube(false); }
std::string invertedRedCube() { return cube(true); }

void writeFile(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The temporary stream closes at the end of the statement, so a reader can open the file
    // straight after.
    std::ofstream(path, std::ios::binary) << bytes;
}

// `done` can run twice in a pass, so it must bear repeated calls; it is asked at least once, even
// with a limit of zero.
bool runMainUntil(const std::function<bool()>& done, double seconds) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        ns::RunLoop::main().runUntil(ns::uptime());
        // Asking again here skips the sleep when the step just run met the condition.
        if (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void drainMain() {
    // Later passes pick up work that earlier ones queued; a chain more than four deep may be left
    // over.
    for (int i = 0; i < 4; ++i) ns::RunLoop::main().runUntil(ns::uptime());
}

// `folder` is declared before `library`, so it exists here and outlives the fixture's own
// reference to the library.
LibraryFixture::LibraryFixture() { library = QXLUTLibrary::create(folder.path() + "/library"); }

// Only writes the file; call rescan() to have the library reload.
std::string LibraryFixture::add(const std::string& relativePath, const std::string& bytes) {
    const std::string path = library->rootURL() + "/" + relativePath;
    writeFile(path, bytes);
    return path;
}

void LibraryFixture::rescan() {
    qx::Error error;
    // A failed reload marks the test as failed but lets it carry on.
    EXPECT_TRUE(library->reload(&error)) << error.localizedDescription;
}

}  // namespace qxtest

namespace qxtest {

void expectMatchesWorkspaceGolden(const ns::BitmapImageRep& bitmap, const std::string& name) {
    qxtest::expectMatchesGoldenImage(bitmap, "workspace", "QX_WORKSPACE_GOLDEN_OUTPUT", name + ".png");
}

std::shared_ptr<ns::BitmapImageRep> cachedDisplay(ns::View& view) {
    auto bitmap = view.bitmapImageRepForCachingDisplayInRect(view.bounds());
    view.cacheDisplayInRect(view.bounds(), *bitmap);
    return bitmap;
}

}  // namespace qxtest
