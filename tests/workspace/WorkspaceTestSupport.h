// SPDX-License-Identifier: Apache-2.0
// Shared helpers of the workspace tests: a private user-defaults root for the whole
// program, `.cube` files on disk, a library fixture and a wait that steps the main
// run loop until a condition holds (background work finishes in real time, delays
// under a manual clock only when the test advances it).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "effect/QXLUTLibrary.h"
#include "QXTestSupport.h"

namespace qxtest {

// A valid identity cube of size 2, and one whose red channel is inverted.
std::string identityCube();
std::string invertedRedCube();
// Writes the bytes, making the folders on the way.
void writeFile(const std::string& path, const std::string& bytes);

// Steps the main run loop (1 ms of real time between steps) until `done` or the real
// time limit; returns `done()`.
bool runMainUntil(const std::function<bool()>& done, double seconds = 10);
// Runs what the main queue holds now, a few times over (no waiting).
void drainMain();

// A library rooted in a fresh temporary folder, scanned.
struct LibraryFixture {
    LibraryFixture();
    std::string root() const { return library->rootURL(); }
    std::string add(const std::string& relativePath, const std::string& bytes = identityCube());
    void rescan();
    TemporaryFolder folder{"qx-workspace"};
    std::shared_ptr<QXLUTLibrary> library;
};

}  // namespace qxtest

namespace ns {
class BitmapImageRep;
class View;
}

namespace qxtest {

// Compares a raster with tests/fixtures/workspace/<name>.png (at most 2 levels off,
// on at most 0.5 % of the pixels); with QX_WORKSPACE_GOLDEN_OUTPUT set it writes the
// raster there instead (scripts/regenerate-appkit-goldens).
void expectMatchesWorkspaceGolden(const ns::BitmapImageRep& bitmap, const std::string& name);

// The view and its subviews drawn into a bitmap of its bounds, as the window would show it.
std::shared_ptr<ns::BitmapImageRep> cachedDisplay(ns::View& view);

}  // namespace qxtest
