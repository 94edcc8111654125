// SPDX-License-Identifier: Apache-2.0
// The tracking pass's state and the pieces of its arithmetic that tests reach
// directly (see QXPlugIn+Tracking.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "effect/QXToolState.h"
#include "foundation/NSDispatch.h"
#include "foundation/NSTime.h"
#include "foundation/NSValue.h"
#include "plugin/QXPlugIn.h"
#include "tracking/QXOpenCVTracker.h"

// The region's outline in the mask frame (centre 0, box -0.5..0.5) by the seed's
// kind: a rectangle's four corners; a pen path of 3..32 nodes as its closed cubic
// Bézier segments (one point for a straight segment, min(24, 256 / nodes) for a
// curved one); an ellipse (and any other kind) as 128 points on its edge. Empty for
// a pen path of another node count.
std::vector<qx::FlowPoint> QXTrackingOutline(const QXMaskParameters& seed, const ns::Value& nodes);
// The user's text for a tracker status that lost the region.
std::string QXTrackingLossReason(std::int32_t status);
// The range a pass asks the host for, from the clip's input range [I0, I1), the
// reference time R and the frame duration F: forward [R, I1), backward [I0, R + F),
// a single step forward [R, R + 2F), backward [max(R - F, I0), R + F), never past
// I1. Nothing when the times are not numeric, of different epochs, R lies outside
// [I0, I1) or F is not positive.
std::optional<ns::TimeRange> QXTrackingAnalysisRange(const ns::TimeRange& input, const ns::Time& reference,
                                                     const ns::Time& frameDuration, bool backward, bool single);

struct QXPlugIn::TrackingState {
    std::atomic<bool> finishing{false};
    std::atomic<bool> inFrame{false};
    std::atomic<bool> cancelled{false};

    // Guarded by the effect's lock.
    bool backward = false;
    bool both = false;
    bool single = false;
    bool flip = false;
    bool discard = false;
    std::uint64_t generation = 0;
    double started = 0;
    std::string node;
    std::string maskID;
    std::optional<std::string> message;
    ns::Value frozenMask;
    ns::Value candidate;
    std::vector<ns::Value> samples;
    ns::Time referenceTime = ns::Time::invalid();
    ns::Time frameDuration = ns::Time::invalid();
    ns::Time previousTime = ns::Time::invalid();
    ns::TimeRange previewInputRange = ns::TimeRange::invalid();
    std::uint64_t previewTotal = 0;
    std::uint64_t previewCompleted = 0;
    ns::Value previewFrame;
    bool previewQueued = false;
    QXMaskParameters seed{};
    QXStampMotion stampMotion;
    qx::TrackerROI stampSourceSeed;
    qx::OpenCVTracker toolTracker;
    qx::OpenCVTracker stampSourceTracker;
    ns::Timer pollTimer;
};
