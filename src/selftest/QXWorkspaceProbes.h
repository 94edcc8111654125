// SPDX-License-Identifier: Apache-2.0
// Raster probes of the workspace window's top bar. They look at what the views really
// paint rather than at the view tree: how many ink pixels a control leaves in a bitmap
// of the 36-point top strip, and whether one view's own drawing, replayed with a dirty
// rectangle far larger than the view, leaves that bitmap byte for byte unchanged.
// Stateless, main thread only.
#pragma once

#include <cstddef>

namespace ns {
class BitmapImageRep;
class View;
}  // namespace ns

namespace qx::diagnostics {

// The height in points of the strip both probes look at.
inline constexpr double kWorkspaceHeaderHeight = 36;

// Pixels of the bitmap, in every row and in the columns under the view's horizontal
// extent (converted to the root, scaled by pixels per point and rounded outward), whose
// |ΔR| + |ΔG| + |ΔB| against the top-left pixel exceeds 0.12. 0 without a bitmap.
std::size_t QXWorkspaceHeaderInk(const ns::BitmapImageRep* bitmap, const ns::View& root, const ns::View& view);

// Draws the view's drawRect (not its subviews, no clip) into the bitmap, placed where
// it lies in the root's top strip, with its bounds grown by 200 points on every side
// as the dirty rectangle; true when every byte of the bitmap stayed the same (a view
// that paints outside its frame changes it). False without a bitmap.
bool QXWorkspaceLargeDirtyPreservesHeader(ns::BitmapImageRep* bitmap, const ns::View& root, ns::View& view);

}  // namespace qx::diagnostics
