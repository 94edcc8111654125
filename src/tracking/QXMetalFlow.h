// SPDX-License-Identifier: Apache-2.0
// The GPU flow backend of the region tracker: a qx::FlowBackend that follows the
// tracker's points on the GPU (a float pyramid of up to 4 levels and one 32-thread
// group per point, kernels "qxTrackPyramid" and "qxTrackFlow") instead of pyramidal
// Lucas-Kanade on the CPU. The system exports the factory but installs no backend
// itself; trackers run with the CPU flow unless a caller hands one over.
//
// One backend serves one tracker: its buffers are reused from call to call.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/QXError.h"
#include "tracking/QXOpenCVTracker.h"

namespace qx {

inline constexpr const char* kTrackingErrorDomain = "com.quilo.color.tracking";

// The pyramid's shape handed to both kernels (64 bytes): level widths, heights
// and first-float offsets inside a pyramid buffer, and the level count.
struct TrackLevelTable {
    std::int32_t widths[5];
    std::int32_t heights[5];
    std::int32_t offsets[5];
    std::int32_t count;
};
static_assert(sizeof(TrackLevelTable) == 64);

// Level 0 is the frame; each further level halves the previous (integer division)
// while the previous is at least 80 x 80, at most 4 levels.
TrackLevelTable QXTrackLevels(std::int32_t width, std::int32_t height);

}  // namespace qx

// Makes the backend from the Metal library at `libraryURL` (a path to its
// default.metallib manifest). Empty, with an error of domain
// "com.quilo.color.tracking" code 1 unless the error already held one, when the
// device, queue or either pipeline is missing.
std::shared_ptr<qx::FlowBackend> QXToolCreateMetalFlow(const std::string& libraryURL, qx::Error* error);
