// SPDX-License-Identifier: Apache-2.0
// Raster probes of the workspace window's real drawing, for its self-test checks.
//
// The bitmap is a strip of the workspace root's top 36 points, as the root caches its
// display into it. An ink pixel is one whose device-RGB colour differs from the
// strip's top-left pixel by more than 0.12 in the sum of its red, green and blue
// differences (alpha plays no part).
#pragma once

#include <cstddef>

#include "appkit/NSBitmapImageRep.h"
#include "appkit/NSView.h"

namespace qx::diagnostics {

// The ink pixels in every row of the bitmap under the view's horizontal extent (its
// bounds in the root's coordinates at the bitmap's pixels per point, rounded outward
// and cut to the bitmap). 0 for a missing or empty bitmap.
std::size_t QXWorkspaceHeaderInk(const ns::BitmapImageRep* bitmap, const ns::View& root, const ns::View& view);

// Replays the view's own drawRect into the bitmap, placed where it sits in the root,
// with a dirty rectangle 200 points larger than its bounds on every side and no clip;
// true when every byte of the bitmap (row padding included) stayed the same. False
// for a missing bitmap.
bool QXWorkspaceLargeDirtyPreservesHeader(ns::BitmapImageRep* bitmap, const ns::View& root, ns::View& view);

}  // namespace qx::diagnostics
