// SPDX-License-Identifier: Apache-2.0
// fx::Analyzer: the plug-in side of the host's frame analysis. After the effect
// asks the host to start an analysis (AnalysisAPI), the host calls, on its
// analysis thread:
//
//   1. desiredAnalysisTimeRange with the clip's input range: the effect answers the
//      range it wants analysed (it may be shorter than the input);
//   2. setupAnalysisForTimeRange with that range and the host's frame duration;
//   3. analyzeFrame once per frame of the range, in the direction the analysis was
//      started (forward: earliest first; backward: latest first), until the range
//      is done or a call answers false, which ends the pass;
//   4. cleanupAnalysis once when the pass ends, however it ended (the host may also
//      call it after an interruption, and more than once).
//
// A false answer carries an error: code kFxErrorAnalysisNotRunning of the FxPlug
// domain ends the host's pass quietly; any other error is shown to the user.
#pragma once

#include "foundation/NSTime.h"
#include "foundation/QXError.h"
#include "fxplug/FxImageTile.h"

namespace fx {

class Analyzer {
public:
    virtual ~Analyzer() = default;

    // False (with an error) when the effect wants no analysis; `range` is written
    // only on success.
    virtual bool desiredAnalysisTimeRange(ns::TimeRange* range, const ns::TimeRange& inputTimeRange,
                                          qx::Error* error) = 0;
    virtual bool setupAnalysisForTimeRange(const ns::TimeRange& range, const ns::Time& frameDuration,
                                           qx::Error* error) = 0;
    // The frame at `time` as the host's source tile of the whole image.
    virtual bool analyzeFrame(const ImageTile& frame, const ns::Time& time, qx::Error* error) = 0;
    virtual bool cleanupAnalysis(qx::Error* error) = 0;

protected:
    Analyzer() = default;
    Analyzer(const Analyzer&) = default;
    Analyzer& operator=(const Analyzer&) = default;
};

}  // namespace fx
