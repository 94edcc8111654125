// SPDX-License-Identifier: Apache-2.0
// QXAnalysisHostDriver: plays the host's side of a frame analysis against an
// effect's analyser, over a QXToolTrackingProbe. Each analysis the effect started
// on the probe (startForwardAnalysis / startBackwardAnalysis) is one pass the
// driver can play: the range request with the clip's input range, the set-up with
// the frame duration, one analysed frame per frame of the answered range in the
// start's direction (the tile painted for each frame first), and the clean-up, as
// a host does. A pass can be stopped by the host after some frames (the analysis
// state turns "interrupted" before the clean-up), and the host's playhead can be
// moved while it runs.
//
// Frames are numbered from time zero: frame k is at k x the frame duration. The
// driver runs on the calling thread; the effect's main-queue work (the end of a
// pass, a second half of a two-way request) runs when the caller pumps the main
// run loop, which playAll does between passes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "foundation/NSTime.h"
#include "foundation/QXError.h"
#include "fxplug/FxAnalyzer.h"
#include "fxplug/FxImageTile.h"
#include "fxplug/testing/QXToolTrackingProbe.h"

namespace fx::testing {

// What the host does during one pass besides analysing.
struct QXAnalysisPassOptions {
    // After this many analysed frames the host stops the pass: the analysis state
    // becomes interrupted and the clean-up is called; no further frame is analysed.
    std::optional<std::int32_t> stopAfterFrames;
    // After this many analysed frames the host's playhead moves to `playheadTime`
    // (the probe's current time); the pass goes on.
    std::optional<std::int32_t> movePlayheadAfterFrames;
    ns::Time playheadTime = ns::Time::invalid();
    // Frame indices to skip (a host that drops a frame): the driver does not
    // analyse them and goes on with the next.
    std::vector<std::int64_t> skipFrames;
    // Whether to call the clean-up at the end (a host always does; tests of the
    // effect's own ending may leave it out).
    bool cleanUp = true;
};

// What happened in one pass.
struct QXAnalysisPassRecord {
    bool backward = false;
    bool rangeAnswered = false;
    ns::TimeRange range = ns::TimeRange::invalid();
    bool setUp = false;
    // Every analysed frame in order: its index, time and answer.
    struct Frame {
        std::int64_t index = 0;
        ns::Time time;
        bool answered = false;
    };
    std::vector<Frame> frames;
    bool stopped = false;
    bool cleanedUp = false;
    // The first error the effect answered (range, set-up or frame), if any.
    std::optional<qx::Error> error;

    // Whether every analysed frame answered true and at least one was analysed.
    bool allFramesAnswered() const;
};

class QXAnalysisHostDriver {
public:
    // Paints frame `index` (at `time`) into the tile before it is analysed.
    using FramePainter = std::function<void(std::int64_t index, const ns::Time& time)>;

    // None of the references is owned; all must outlive the driver.
    QXAnalysisHostDriver(QXToolTrackingProbe& probe, Analyzer& analyzer, const ImageTile& tile, FramePainter paint,
                         ns::TimeRange inputRange, ns::Time frameDuration);

    // Analyses the effect started that the driver has not played yet.
    std::int32_t pendingPasses() const;
    // Plays the oldest pending pass; nothing (no call made) when none is pending.
    std::optional<QXAnalysisPassRecord> play(const QXAnalysisPassOptions& options = {});
    // Plays pending passes until none is left, pumping the main run loop for
    // `settleSeconds` after each (the effect ends a pass and may start the next on
    // the main queue). At most `maximumPasses`.
    std::vector<QXAnalysisPassRecord> playAll(const QXAnalysisPassOptions& options = {}, double settleSeconds = 0.05,
                                              std::int32_t maximumPasses = 4);

    // The frame index of a time (time / frame duration), nothing when it is not a
    // whole frame.
    std::optional<std::int64_t> frameIndex(const ns::Time& time) const;
    ns::Time frameTime(std::int64_t index) const;

private:
    QXToolTrackingProbe& m_probe;
    Analyzer& m_analyzer;
    const ImageTile& m_tile;
    FramePainter m_paint;
    ns::TimeRange m_inputRange;
    ns::Time m_frameDuration;
    std::int32_t m_playedForward = 0;
    std::int32_t m_playedBackward = 0;
};

}  // namespace fx::testing
