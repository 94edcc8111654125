// SPDX-License-Identifier: Apache-2.0
// Synthetic frames with known motion for the tracking checks: 320 x 192 grey
// textures of hashed lattice cells, as RGBA binary16 pixels (rows packed, row 0
// first), deterministic for every index.
//
// - The tracking frame moves a texture of 3 x 3-pixel cells 2 pixels right and 1
//   down per index.
// - The clone tracking frame shows two textures of one 4-pixel lattice, bilinearly
//   interpolated: the left half (the clone source) shifts by (-1.5, +1) per index
//   and scales by 1 - 0.025 per index about its moving centre; the right half (the
//   target) by (+2, -0.75) and 1 + 0.035. With `sourceLost` the left half is flat.
#pragma once

#include <cstdint>
#include <vector>

#include "fxplug/testing/QXDiagnosticTile.h"
#include "metal/MTLDevice.h"

namespace qx::diagnostics {

inline constexpr int kTrackingFrameWidth = 320;
inline constexpr int kTrackingFrameHeight = 192;
// The flat grey of a lost clone source, 0.1328125 as binary16.
inline constexpr std::uint16_t kLostSourceHalf = 0x3040;

// The display grey of lattice cell (cx, cy): 0.15 .. 0.85 from a hash of the cell.
float trackingCellGrey(std::int32_t cx, std::int32_t cy);

// The frames' pixels, 320 x 192 x 4 binary16 values.
std::vector<std::uint16_t> trackingFramePixels(std::int32_t frameIndex);
std::vector<std::uint16_t> cloneTrackingFramePixels(std::int32_t frameIndex, bool sourceLost);

// Paint a frame into the tile's texture for the device (a CPU copy into shared
// storage: the tile holds the frame when the call returns). A tile without a
// texture for the device keeps its pixels.
void writeTrackingFrame(const fx::testing::QXDiagnosticTile& tile, const mtl::Device& device,
                        std::int32_t frameIndex);
void writeCloneTrackingFrame(const fx::testing::QXDiagnosticTile& tile, const mtl::Device& device,
                             std::int32_t frameIndex, bool sourceLost);

}  // namespace qx::diagnostics
