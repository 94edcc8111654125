// SPDX-License-Identifier: Apache-2.0
// The self-test's tools for real GPU output: a tile's texture read back as half
// floats, a frame rendered through the production renderer under a required
// check, and the comparison of two read-backs that every render check judges by.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "effect/QXUniforms.h"
#include "foundation/NSTime.h"
#include "foundation/NSValue.h"
#include "fxplug/FxImageTile.h"
#include "metal/MTLDevice.h"

class QXRenderer;

namespace qx::diagnostics {

class Run;

// A tile's texture as the GPU wrote it: binary16 bits, R G B A per pixel, rows in
// the texture's own order, row 0 first. Empty when the tile has no texture there.
using HalfReadback = std::vector<std::uint16_t>;

struct Difference {
    double maxAbsoluteError = 0.0;       // largest |r - c| over pairs both finite
    std::uint64_t changedComponents = 0;  // pairs both finite with |r - c| > 1e-5
    std::uint64_t nonfiniteComponents = 0;  // pairs with an infinity or NaN; 1 for a length mismatch
    std::uint64_t nonzeroComponents = 0;  // pairs both finite whose candidate is not zero
};

// Compares a reference read-back (first) with a candidate (second). Pure; two
// vectors of different lengths give only nonfiniteComponents = 1.
Difference difference(const HalfReadback& reference, const HalfReadback& candidate) noexcept;
// Equal in value in every component with nothing non-finite: no difference at all.
bool identical(const Difference& difference) noexcept;
// The detail dictionary of a check: the four fields under their names.
ns::Dictionary measure(Difference difference);
// The tile's texture for `device` read back (empty without one).
HalfReadback read(const fx::ImageTile& tile, const mtl::Device& device);
// Renders `source` into `destination` with a copy of `uniforms` and `paths`, no
// spider mesh and no tool document; records the required check `name` with the
// detail "error" (empty on success) and returns the destination's read-back. A
// failed render stops the run through the check.
HalfReadback render(Run& run, QXRenderer& renderer, const fx::ImageTile& source, const fx::ImageTile& destination,
                    const mtl::Device& device, QXUniforms uniforms, const ns::Value& paths, const std::string& name);

// The driver's objects a snapshot render reads at every call.
struct SnapshotBinding {
    QXRenderer& renderer;
    const fx::ImageTile& source;
    const fx::ImageTile& destination;
    const ns::Value& spider;  // the spider mesh record, as data
    Run& run;
    const mtl::Device& device;
};
// Renders the render-ready snapshot of `document` at `time` (when the snapshot is
// a valid tool document) with a copy of `uniforms`, no LUT paths and the bound
// spider mesh; records the required check `name` with the details "error" and
// "validSnapshot" and returns the bound destination's read-back. An invalid
// snapshot is not rendered and fails the check.
HalfReadback renderSnapshot(const SnapshotBinding& bound, const ns::Value& document, const ns::Time& time,
                            QXUniforms uniforms, const std::string& name);

// The driver's objects a bypass parity check reads at every call; `reference` is
// the frame rendered from the default uniform block.
struct BypassBinding {
    Run& run;
    QXRenderer& renderer;
    const fx::ImageTile& source;
    const fx::ImageTile& destination;
    const mtl::Device& device;
    const HalfReadback& reference;
};
// Clears the 32-bit lane at `laneOffset` in a copy of `uniforms`, renders it under
// the required check `name` + "-render", and records `name` as passed exactly when
// the frame equals the reference bit for bit in value (no difference, nothing
// non-finite). An offset whose lane lies outside the block is a driver fault and
// throws std::out_of_range before anything renders.
void recordBypassParity(const BypassBinding& bound, QXUniforms uniforms, std::uint64_t laneOffset,
                        const ns::Value& paths, const std::string& name);

}  // namespace qx::diagnostics
