// SPDX-License-Identifier: Apache-2.0
// The base pass's once-per-draw plane pass for the local-contrast stages
// (texture, clarity, dehaze): the planes of the original reference that the
// fragment reads, built by four dispatches (one without dehaze) into one
// command buffer before the draw (kernels in kernels/QXKernels+LocalContrast.cpp).
// The fragment finds them
// at buffer QXLocalPlanesBuffer and their setup at QXLocalPlanesSetupBuffer; a
// draw without them has no active local-contrast stage.
#pragma once

#include <memory>

#include "foundation/QXError.h"
#include "renderer/QXLocalPlanesMath.h"

namespace mtl {
class Buffer;
class CommandBuffer;
class Texture;
}  // namespace mtl
struct QXDeviceEntry;

inline constexpr int QXLocalPlanesBuffer = 9;
inline constexpr int QXLocalPlanesSetupBuffer = 10;

struct QXLocalPlanes {
    std::shared_ptr<mtl::Buffer> planes;  // kLocalPlanes planes of width x height floats
    qx::base::LocalPlanesSetup setup;
};

// Encodes the planes of `original` for the active sliders of `plan` into
// `commands`, with the radii of a picture of imageWidth x imageHeight (the whole
// image the original is a tile of; 0: the original's own size); `unpremultiply`: `original` is the host's premultiplied source,
// made straight as the working texture would hold it; `light`: `original` holds
// the host's light, read as the draw's code values. The kernels are built on
// first use and kept in the entry's passKernels. False with `error` set when a kernel is missing or cannot be
// built (Metal's error) or a buffer cannot be allocated ("无法分配调色缓冲区").
bool QXEncodeLocalPlanes(QXDeviceEntry& entry, mtl::CommandBuffer& commands, const std::shared_ptr<mtl::Texture>& original,
                         const qx::base::LocalContrastPlan& plan, bool unpremultiply, bool light, QXLocalPlanes* out,
                         qx::Error* error, int imageWidth = 0, int imageHeight = 0);
