// SPDX-License-Identifier: Apache-2.0
// The host's side of a frame analysis, played against an analyser.
#include "fxplug/testing/QXAnalysisHostDriver.h"

#include <algorithm>
#include <mutex>

#include "foundation/NSDispatch.h"
#include "foundation/NSRunLoop.h"

namespace fx::testing {

bool QXAnalysisPassRecord::allFramesAnswered() const {
    return !frames.empty() && std::all_of(frames.begin(), frames.end(), [](const Frame& f) { return f.answered; });
}

QXAnalysisHostDriver::QXAnalysisHostDriver(QXToolTrackingProbe& probe, Analyzer& analyzer, const ImageTile& tile,
                                           FramePainter paint, ns::TimeRange inputRange, ns::Time frameDuration)
    : m_probe(probe),
      m_analyzer(analyzer),
      m_tile(tile),
      m_paint(std::move(paint)),
      m_inputRange(inputRange),
      m_frameDuration(frameDuration) {}

std::int32_t QXAnalysisHostDriver::pendingPasses() const {
    std::lock_guard<std::recursive_mutex> hold(m_probe.lock);
    return (m_probe.forwardStarts - m_playedForward) + (m_probe.backwardStarts - m_playedBackward);
}

std::optional<std::int64_t> QXAnalysisHostDriver::frameIndex(const ns::Time& time) const {
    if (!time.isNumeric() || !m_frameDuration.isNumeric() || m_frameDuration.value <= 0) return std::nullopt;
    // time / F = (t.value / t.scale) / (F.value / F.scale), exact in 128 bits.
    const __int128 numerator = __int128(time.value) * m_frameDuration.timescale;
    const __int128 denominator = __int128(m_frameDuration.value) * time.timescale;
    if (numerator % denominator != 0) return std::nullopt;
    return std::int64_t(numerator / denominator);
}

ns::Time QXAnalysisHostDriver::frameTime(std::int64_t index) const {
    return ns::Time::make(index * m_frameDuration.value, m_frameDuration.timescale);
}

std::optional<QXAnalysisPassRecord> QXAnalysisHostDriver::play(const QXAnalysisPassOptions& options) {
    QXAnalysisPassRecord record;
    {
        std::lock_guard<std::recursive_mutex> hold(m_probe.lock);
        if (m_probe.forwardStarts > m_playedForward) {
            ++m_playedForward;
        } else if (m_probe.backwardStarts > m_playedBackward) {
            ++m_playedBackward;
            record.backward = true;
        } else {
            return std::nullopt;
        }
    }
    const auto keepError = [&record](const qx::Error& error) {
        if (!record.error) record.error = error;
    };
    const auto setState = [this](AnalysisState state) {
        std::lock_guard<std::recursive_mutex> hold(m_probe.lock);
        m_probe.state = state;
    };

    qx::Error error;
    ns::TimeRange range;
    record.rangeAnswered = m_analyzer.desiredAnalysisTimeRange(&range, m_inputRange, &error);
    if (record.rangeAnswered) record.range = range;
    else keepError(error);

    if (record.rangeAnswered) {
        error = qx::Error();
        record.setUp = m_analyzer.setupAnalysisForTimeRange(range, m_frameDuration, &error);
        if (!record.setUp) keepError(error);
    }

    std::optional<std::int64_t> first, last;
    if (record.setUp && range.duration.isNumeric() && range.duration.value > 0) {
        first = frameIndex(range.start);
        const std::optional<std::int64_t> end = frameIndex(range.end());
        if (first && end && *end > *first) last = *end - 1;
    }
    if (first && last) {
        const std::int64_t step = record.backward ? -1 : 1;
        std::int64_t index = record.backward ? *last : *first;
        std::int32_t analysed = 0;
        for (; index >= *first && index <= *last; index += step) {
            if (std::find(options.skipFrames.begin(), options.skipFrames.end(), index) != options.skipFrames.end()) {
                continue;
            }
            if (options.stopAfterFrames && analysed >= *options.stopAfterFrames) {
                record.stopped = true;
                break;
            }
            const ns::Time time = frameTime(index);
            if (m_paint) m_paint(index, time);
            error = qx::Error();
            const bool answered = m_analyzer.analyzeFrame(m_tile, time, &error);
            record.frames.push_back({index, time, answered});
            ++analysed;
            if (!answered) {
                keepError(error);
                break;
            }
            if (options.movePlayheadAfterFrames && analysed == *options.movePlayheadAfterFrames) {
                std::lock_guard<std::recursive_mutex> hold(m_probe.lock);
                m_probe.time = options.playheadTime;
            }
        }
    }
    setState(record.stopped ? kAnalysisStateInterrupted : kAnalysisStateCompleted);
    if (options.cleanUp) {
        error = qx::Error();
        record.cleanedUp = m_analyzer.cleanupAnalysis(&error);
        if (!record.cleanedUp) keepError(error);
    }
    return record;
}

std::vector<QXAnalysisPassRecord> QXAnalysisHostDriver::playAll(const QXAnalysisPassOptions& options,
                                                                double settleSeconds, std::int32_t maximumPasses) {
    std::vector<QXAnalysisPassRecord> records;
    const auto settle = [settleSeconds]() {
        ns::Clock& clock = ns::clock();
        if (clock.isManual()) {
            static_cast<ns::ManualClock&>(clock).advance(settleSeconds);
            ns::RunLoop::main().runUntil(ns::uptime());
        } else {
            ns::RunLoop::main().runUntil(ns::uptime() + settleSeconds);
        }
    };
    settle();
    while (std::int32_t(records.size()) < maximumPasses) {
        std::optional<QXAnalysisPassRecord> record = play(options);
        if (!record) break;
        records.push_back(std::move(*record));
        settle();
    }
    return records;
}

}  // namespace fx::testing
