// SPDX-License-Identifier: Apache-2.0
// Self-test checks of region tracking through the host's analysis, driven the way
// the host's analysis interface drives the effect: a request, the range and the
// set-up, one analysed frame per call and the clean-up that merges the keys and
// writes the document. A fake host with analysis, timing and the playhead stands
// in for the host, and synthetic textures with known motion for the footage: the
// mask family (results, one undo group, released working images, repeated and
// stale clean-ups, cancel, both directions), single steps, lost texture, seeds and
// 4K grey frames, shared masks, and the clone stamp's two independent tracks.
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "effect/QXParameters.h"
#include "effect/QXToolState.h"
#include "foundation/NSNotificationCenter.h"
#include "fxplug/testing/QXDiagnosticManager.h"
#include "fxplug/testing/QXDiagnosticTile.h"
#include "fxplug/testing/QXToolTrackingProbe.h"
#include "inspector/QXToolMaskPanel.h"
#include "metal/MTLDevice.h"
#include "metal/MTLHalf.h"
#include "metal/MTLTexture.h"
#include "plugin/QXPlugIn.h"
#include "selftest/QXDiagnosticGPU.h"
#include "selftest/QXDiagnosticRun.h"
#include "selftest/QXTrackingFrames.h"
#include "tracking/QXGrayFrame.h"

namespace qx::diagnostics {

namespace {

using fx::testing::QXDiagnosticManager;
using fx::testing::QXDiagnosticTile;
using fx::testing::QXToolTrackingProbe;

// The first argument of each Context::pause here, with the step below as the second. The checks
// read the document, the counters and the status log only after such a pause, which follows a
// clean-up, a cancel or a refused frame.
constexpr double kCleanupPause = 0.15;
constexpr double kPauseStep = 0.005;

// Times are built as whole units of 1/24000 second, so the checks can compare them for exact
// equality instead of with a tolerance.
ns::Time at(std::int64_t units) { return ns::Time::make(units, 24000); }
// A frame lasts 1001 units, which is about 23.976 frames a second. Frame 2 is at(2002) and frame 5
// is at(5005), about 0.2085 s; the literal times in the checks below are these products.
ns::Time frame(std::int64_t k) { return at(1001 * k); }

// Anything that is not a string gives an empty string, so ids can be compared without first
// testing their type.
std::string text(const ns::Value& v) { return v.isString() ? v.string() : std::string(); }

// A time's seconds for a check's details; null when the time is not numeric.
ns::Value seconds(const ns::Time& time) { return time.isNumeric() ? ns::Value(time.seconds()) : ns::Value(); }

// The mask record of 128-byte data, zeros when it is not one.
QXMaskParameters recordOf(const ns::Value& data) {
    // Data that cannot be read as a record gives an empty one, so a bad preview shows up as a
    // failed comparison of centres and the rest of the checks still run.
    if (const std::optional<QXMaskParameters> p = QXMaskParametersFromData(data)) return *p;
    return QXMaskParameters{};
}

// Everything the tracking checks share: the parameter host P, the probe K over it,
// the effect E on K, the 320 x 192 source and destination tiles and the status log.
struct TrackingBench {
    // The order of the members matters. The probe is built on the address of the host and the
    // effect is given the address of the probe, so both must be declared, and so constructed,
    // before their users. Destruction runs the other way round, which ends the observer before the
    // log it writes to, and the effect before the probe.
    QXDiagnosticManager host;
    QXToolTrackingProbe probe{&host};
    std::shared_ptr<mtl::Device> device;
    // One source tile serves all the 320 x 192 frames: each paint overwrites it. A frame must
    // therefore be analysed or rendered before the next one is painted.
    std::unique_ptr<QXDiagnosticTile> source, destination;
    std::unique_ptr<QXPlugIn> effect;
    std::vector<ns::Value> log;
    ns::ScopedObserver observer;
    // The starting rectangle without keys. Its id is what the plain request and trackedMask go by.
    ns::Value mask;       // R65
    // The starting document as read back from the host, used both to undo the effects of a pass
    // and to test that a pass changed nothing.
    ns::Value document;   // TD
    bool ready = false;

    void paint(std::int64_t k) { writeTrackingFrame(*source, *device, std::int32_t(k)); }
    void paintClone(std::int64_t k, bool lost) { writeCloneTrackingFrame(*source, *device, std::int32_t(k), lost); }

    // Paints frame k, puts the playhead on it and does one full render there, state first and
    // image second, because the render takes the state bytes just produced. The playhead matters
    // as much as the picture: a tracking request that follows starts from that frame.
    bool prime(std::int64_t k) {
        paint(k);
        probe.time = frame(k);
        ns::Bytes state;
        qx::Error error;
        return effect->pluginState(&state, frame(k), 0, &error) &&
               effect->renderDestinationImage(destination.get(), {source.get()}, state, frame(k), &error);
    }
    // Hands the request straight to one effect instead of posting it, so that a second effect on
    // the same probe is not asked too. The directions used below are 1 forward, -1 backward, 0
    // both ways, 2 and -2 a single step forward or backward, and 9 to cancel.
    void request(const std::string& node, const ns::Value& maskID, std::int64_t direction, QXPlugIn* target = nullptr) {
        // An earlier pass may have left the state at completed, so it is cleared before each new
        // request.
        probe.state = fx::kAnalysisStateNone;
        (target ? target : effect.get())
            ->toolTrackRequested(ns::Notification{
                QXToolTrack, &probe,
                ns::Value(ns::Dictionary{{"node", node}, {"mask", maskID}, {"direction", direction}})});
    }
    // Short form for the bench's own mask, addressed through the node that make assigned it to.
    void request(std::int64_t direction) { request("base:hsl", mask["id"], direction); }
    // Plays the two calls that precede the frames: the effect narrows the clip's range to what it
    // wants, then is set up with that answer. The range offered starts at zero and lasts 6006
    // units, six frames of 1001. A both-ways request needs this called twice, once for each pass.
    bool setUp(qx::Error* error, ns::TimeRange* answered = nullptr, QXPlugIn* target = nullptr) {
        QXPlugIn& e = target ? *target : *effect;
        ns::TimeRange range;
        if (!e.desiredAnalysisTimeRange(&range, ns::TimeRange::make(ns::Time::zero(), at(6006)), error)) return false;
        // Stored before the set-up call, so the caller can still report the range when the set-up
        // itself is refused.
        if (answered) *answered = range;
        return e.setupAnalysisForTimeRange(range, at(1001), error);
    }
    // Frames in the order given, stopping at the first refusal; true when all passed.
    bool analyse(const std::vector<std::int64_t>& frames, qx::Error* error, QXPlugIn* target = nullptr,
                 bool clone = false) {
        // The list gives the order of delivery, so a backward pass is written as {2, 1, 0}. Each
        // frame is painted immediately before it is analysed, and its time comes from the same k,
        // which keeps picture and time in step.
        for (const std::int64_t k : frames) {
            if (clone) paintClone(k, false);
            else paint(k);
            if (!(target ? target : effect.get())->analyzeFrame(*source, frame(k), error)) return false;
        }
        return true;
    }
    // Ends a pass as the host does and then waits, so callers can read the merged keys directly
    // afterwards. Checks that expect a pass to end by itself call Context::pause instead and leave
    // this out.
    void cleanUp(QXPlugIn* target = nullptr) {
        (target ? target : effect.get())->cleanupAnalysis(nullptr);
        Context::pause(kCleanupPause, kPauseStep);
    }
    // Reads through the parameter host each time, so it shows what has been committed and not what
    // a running pass still holds.
    ns::Value currentDocument() { return QXReadTools(&host, ns::Time::zero()).document(); }
    ns::Value trackedMask() {
        // The list is kept in a named value because the loop walks an array inside it; a temporary
        // here could be gone before the first comparison. A mask that is no longer in the document
        // gives an empty value.
        const ns::Value masks = QXMasksForTool(currentDocument(), "base:hsl");
        for (const ns::Value& m : masks.array())
            if (m["id"] == mask["id"]) return m;
        return {};
    }
    std::size_t keys() { return trackedMask()["keys"].count(); }
    // The canvas selection as the mask panels and the viewer post it, with the
    // document they hold.
    void selectCanvas(const std::string& node, const std::string& maskID, const ns::Value& shown) {
        ns::NotificationCenter::defaultCenter().post(
            QXToolCanvasSelection, &probe,
            ns::Value(ns::Dictionary{{"node", node}, {"mask", maskID}, {"document", shown}, {"draw", false}}));
    }
    // Writes the keyless document back, which drops the keys of the last pass. The undo counts
    // expected below include nothing for such direct writes: only the commits of the effect are
    // meant to raise them.
    void restore() { QXWriteTools(&host, document, ns::Time::zero()); }
};

// Builds the bench in dependency order: parameters, tiles, document, effect, observer. It returns
// false at the first step that fails, leaving a half-built bench that must not be used.
bool make(TrackingBench& b, const std::shared_ptr<mtl::Device>& device) {
    if (!QXCreateParameters(&b.host, nullptr)) return false;
    b.device = device;
    b.source = QXDiagnosticTile::create(device, kTrackingFrameWidth, kTrackingFrameHeight);
    b.destination = QXDiagnosticTile::create(device, kTrackingFrameWidth, kTrackingFrameHeight);
    if (!b.source || !b.destination) return false;
    ns::Value mask = QXNewMask(QXMaskKindRectangle);
    // The parameters are read out as a record, changed and stored back as data, since the mask
    // itself is a plist value and not the struct.
    QXMaskParameters p = QXMaskAtTime(mask, ns::Time::zero());
    p.width = 0.65f;
    p.height = 0.65f;
    p.feather = 0;
    ns::Dictionary m = mask.mutableDictionary();
    m["parameters"] = QXMaskParametersData(p);
    b.mask = ns::Value(std::move(m));
    ns::Dictionary d = QXInitialToolDocument().mutableDictionary();
    // The document files the mask under the bare name "hsl", while the functions that look masks
    // up and the tracking requests use the node name "base:hsl".
    d["baseMasks"] = ns::Value(ns::Dictionary{{"hsl", ns::Value(ns::Array{b.mask})}});
    if (!QXWriteTools(&b.host, ns::Value(std::move(d)), ns::Time::zero())) return false;
    // Taken from the host and not from the local value, so later equality checks compare two
    // documents that went through the same write and read.
    b.document = b.currentDocument();
    b.effect = std::make_unique<QXPlugIn>(&b.probe);
    b.effect->setToolCaptureEnabled(true);
    ns::NotificationCenter& center = ns::NotificationCenter::defaultCenter();
    // Only notes with a "tracking" entry reach the log. Plain status messages, such as the one
    // posted to the mask panel further down, stay out, and this keeps the positions counted from
    // the end of the log meaningful. The handler holds a reference to the bench, which must
    // therefore stay at its address while observed.
    b.observer = ns::ScopedObserver(center, center.addObserver(QXToolTrackingStatus, &b.probe,
                                                               [&b](const ns::Notification& note) {
                                                                   if (note.userInfo.contains("tracking"))
                                                                       b.log.push_back(note.userInfo);
                                                               },
                                                               &b));
    return true;
}

// The mask family.
void maskFamily(Context& context, TrackingBench& b) {
    // This render comes before any request, which is the condition of the next check: a render
    // alone must not have set up any capture device.
    context.need("tracking-renders-valid-source-before-analysis", b.prime(0));
    {
        Comparisons c;
        c.equal("captureDevices", static_cast<long long>(b.effect->toolCaptureDevices().count()), 0LL);
        context.record("inactive-tracking-avoids-full-frame-motion-readback", c);
    }

    // Each undo count is compared with a value taken beforehand, so earlier commits on the shared
    // host do not disturb it.
    const std::int32_t u1 = b.host.undoStarts;
    qx::Error error;
    b.request(1);
    // The calls are chained, so the first refusal stops the pass and leaves its error for the
    // details of the check.
    const bool ran = b.setUp(&error) && b.analyse({0, 1, 2, 3, 4, 5}, &error);
    // The clean-up is called with the state a host shows after it has delivered all its frames.
    b.probe.state = fx::kAnalysisStateCompleted;
    b.cleanUp();
    const ns::Value tracked = b.trackedMask();
    const QXMaskParameters at5 = QXMaskAtTime(tracked, at(5005));
    const std::size_t keyCount = tracked["keys"].count();
    // The expected centre is pixel 170 of 320 and pixel 101 of 192: 170 / 320 = 0.53125 and 101 /
    // 192 = 0.52604. From the middle of the frame, (160, 96), that is 2 pixels right and 1 down
    // for each of the five steps. The margin of 0.004 is 1.28 pixels across and 0.77 down.
    context.record("host-callback-opencv-tracking-six-exact-frames",
                   ran && keyCount == 6 && std::fabs(at5.centerX - 0.53125) <= 0.004 &&
                       std::fabs(at5.centerY - 0.5260416666666666) <= 0.004,
                   {{"keyCount", static_cast<long long>(keyCount)},
                    {"centerX", double(at5.centerX)},
                    {"centerY", double(at5.centerY)},
                    {"error", errorText(error)}});

    {
        Comparisons c;
        // The guard also protects the index below. The last post announces the end of tracking, so
        // the preview of the last frame is the one before it.
        if (c.atLeast("statusPosts", double(b.log.size()), 2)) {
            const ns::Value& g = b.log[b.log.size() - 2];
            const QXMaskParameters shape = recordOf(g["shape"]);
            c.equal("completed", g["completed"], ns::Value(6));
            c.equal("total", g["total"], ns::Value(6));
            c.near("time", g["time"].doubleValue(), 5005.0 / 24000.0, 1e-9);
            // The preview's picture is the whole frame at four bytes a pixel: 320 x 192 x 4 =
            // 245760.
            c.equal("rgbaBytes", static_cast<long long>(g["rgba"].count()), 245760LL);
            // These two are exact comparisons: the shape shown with a frame must be the one the
            // committed keys give at that frame's time.
            c.equal("shapeCenterX", double(shape.centerX), double(at5.centerX));
            c.equal("shapeCenterY", double(shape.centerY), double(at5.centerY));
            c.holds("noSourceShape", !g.contains("sourceShape"));
            c.holds("finalPostEndsTracking", !b.log.back()["tracking"].boolValue());
        }
        // A full pass must leave the playhead alone; only the single steps in stepFamily are
        // expected to seek. The counter is never reset, so the totals expected there build on this
        // zero.
        c.equal("seeks", b.probe.seekCount, 0);
        context.record("mask-analysis-emits-matching-frame-geometry-and-completed-progress", c);
    }
    {
        Comparisons c;
        c.equal("undoStarts", b.host.undoStarts, u1 + 1);
        // Equal counts mean that the one group that was opened has also been closed.
        c.equal("undoEnds", b.host.undoEnds, b.host.undoStarts);
        context.record("tracking-results-use-one-undo-action", c);
    }
    // Each capture device may stay listed, but without its working images. An empty list passes
    // too, and the device count in the details tells the two cases apart.
    bool released = true;
    const ns::Value devices = b.effect->toolCaptureDevices();
    for (const auto& [id, entry] : devices.dictionary())
        for (const char* key : {"encoded", "bytes", "buffer", "previewBuffer"}) released = released && !entry.contains(key);
    context.record("completed-tracking-releases-4k-gpu-analysis-working-images", released,
                   {{"devices", ns::Value(static_cast<long long>(devices.count()))}});

    const std::int32_t u2 = b.host.undoStarts;
    // Two more clean-ups with no pass in between. The keys were merged by the first one, so
    // neither may open another undo group.
    b.effect->cleanupAnalysis(nullptr);
    b.effect->cleanupAnalysis(nullptr);
    Context::pause(kCleanupPause, kPauseStep);
    {
        Comparisons c;
        c.equal("undoStarts", b.host.undoStarts, u2);
        context.record("duplicate-analysis-cleanup-never-commits-twice", c);
    }

    // A mask disabled while the pass runs is left as edited.
    b.restore();
    b.prime(0);
    b.request(1);
    error = qx::Error();
    // Three frames are tracked and held by the effect, so there are results waiting when the mask
    // is edited below.
    b.setUp(&error) && b.analyse({0, 1, 2}, &error);
    ns::Value edited = b.currentDocument();
    ns::Dictionary disabled = b.trackedMask().mutableDictionary();
    disabled["enabled"] = false;
    QXSetToolMasks(edited, "base:hsl", ns::Value(ns::Array{ns::Value(std::move(disabled))}));
    // Written straight to the host while the pass is still open, as an edit by the user would be.
    // The clean-up then finds a mask that differs from the one the pass began with and must drop
    // its results.
    QXWriteTools(&b.host, edited, ns::Time::zero());
    // Read before the clean-up, so that a write made by the clean-up would show as a difference.
    const ns::Value expected = b.currentDocument();
    b.cleanUp();
    {
        Comparisons c;
        c.holds("documentAsEdited", b.currentDocument() == expected);
        c.equal("undoStarts", b.host.undoStarts, u2);
        context.record("stale-analysis-cannot-overwrite-edited-mask", c);
    }
    b.restore();

    // Cancel keeps the contiguous trusted frames and ends the host's pass quietly.
    b.prime(0);
    b.request(1);
    error = qx::Error();
    const bool before = b.setUp(&error) && b.analyse({0, 1, 2}, &error);
    // Direction 9 stops the running pass. There is no cleanUp call in this check: the keys of
    // frames 0, 1 and 2 must be committed by the cancel or by the refusal of frame 3, in one undo
    // group.
    b.request(9);
    b.paint(3);
    qx::Error cancelError;
    const bool frame3 = b.effect->analyzeFrame(*b.source, at(3003), &cancelError);
    Context::pause(kCleanupPause, kPauseStep);
    {
        Comparisons c;
        c.holds("framesBeforeCancelAnswered", before);
        c.holds("frame3Refused", !frame3);
        c.equal("keys", static_cast<long long>(b.keys()), 3LL);
        c.equal("undoStarts", b.host.undoStarts, u2 + 1);
        context.record("cancel-keeps-only-contiguous-trusted-segment", c, {{"error", errorText(error)}});
    }
    {
        Comparisons c;
        // The refusal has to carry the host interface's own "analysis not running" code, which
        // ends the host's job without presenting a failure. The same pair is checked for single
        // steps, lost texture and late frames.
        c.equal("domain", cancelError.domain, std::string(fx::kFxPlugErrorDomain));
        c.equal("code", static_cast<long long>(cancelError.code), static_cast<long long>(fx::kFxErrorAnalysisNotRunning));
        context.record("cancel-sends-sdk-quiet-analysis-termination", c);
    }
    // The progress checks below walk the whole log, so entries of the earlier passes must go
    // first.
    b.log.clear();
    b.restore();

    // Both ways from frame 2.
    b.prime(2);
    // One request leads to two passes. Frames 2 to 5 go forward; their clean-up makes the effect
    // start the backward analysis by itself, and the second setUp follows without a new request.
    b.request(0);
    error = qx::Error();
    const bool forward = b.setUp(&error) && b.analyse({2, 3, 4, 5}, &error);
    b.probe.state = fx::kAnalysisStateCompleted;
    b.cleanUp();
    // Read before the second set-up, to show that the forward clean-up alone asked for the
    // backward pass. It is compared with 1 and not with an earlier count, so no check before this
    // one may start a backward analysis.
    const std::int32_t backwardStarts = b.probe.backwardStarts;
    const bool backward = b.setUp(&error) && b.analyse({2, 1, 0}, &error);
    b.probe.state = fx::kAnalysisStateCompleted;
    b.cleanUp();
    // The passes deliver 4 + 3 = 7 frames, but frame 2 is the reference of both, so 6 keys remain.
    // The undo count is u2 + 2: one for the cancelled pass above and one for both passes together.
    context.record("bidirectional-passes-share-reference-and-merge-once",
                   forward && backwardStarts == 1 && backward && b.keys() == 6 && b.host.undoStarts == u2 + 2,
                   {{"keyCount", static_cast<long long>(b.keys())}, {"error", errorText(error)}});
    std::int64_t completed = 0;
    bool monotonic = true, sawForward = false, sawBackward = false, any = false;
    for (const ns::Value& entry : b.log) {
        // Posts without a shape are not frame previews and have no progress to compare.
        if (!entry.contains("shape")) continue;
        any = true;
        // The count may stay level, as when the reference comes round again, but may not fall when
        // the direction changes. The total has to be 6 from the first preview on, in both passes.
        monotonic = monotonic && entry["completed"].integerValue() >= completed && entry["total"].integerValue() == 6;
        completed = entry["completed"].integerValue();
        (entry["backward"].boolValue() ? sawBackward : sawForward) = true;
    }
    {
        Comparisons c;
        c.holds("previews", any);
        c.holds("monotonicWithTotal6", monotonic);
        c.holds("sawForward", sawForward);
        c.holds("sawBackward", sawBackward);
        c.equal("completed", static_cast<long long>(completed), 6LL);
        context.record("bidirectional-progress-counts-reference-once-and-never-regresses", c);
    }
}

// Single steps, lost texture, seeds and 4K grey frames.
void stepFamily(Context& context, TrackingBench& b) {
    // Four seconds, the place of the clip on the timeline. It makes clip time and timeline time
    // differ, so a seek that confuses them is noticed.
    const ns::Time offset = ns::Time::make(4, 1);
    qx::Error error;

    b.restore();
    b.prime(2);
    // Set once and kept for the rest of the bench; the seek times expected below all include it.
    b.probe.timelineOffset = offset;
    b.request(-2);
    ns::TimeRange range;
    bool ok = b.setUp(&error, &range) && b.analyse({2, 1}, &error);
    b.paint(0);
    qx::Error stepError;
    // The step ends with frame 1, so frame 0 must be refused. No cleanUp is called here either:
    // the two keys have to be committed without it.
    const bool frame0 = b.effect->analyzeFrame(*b.source, ns::Time::zero(), &stepError);
    Context::pause(kCleanupPause, kPauseStep);
    {
        Comparisons c;
        c.holds("framesAnswered", ok);
        // Start 1001 and duration 2002 cover frames 1 and 2. The range runs upwards in time even
        // though the frames are then delivered as 2, 1.
        c.compare("range", range == ns::TimeRange::make(at(1001), at(2002)),
                  {{"start", seconds(range.start)}, {"duration", seconds(range.duration)}});
        c.holds("frame0Refused", !frame0);
        c.equal("keys", static_cast<long long>(b.keys()), 2LL);
        context.record("backward-single-step-includes-reference-and-one-neighbor", c, {{"error", errorText(error)}});
    }
    {
        Comparisons c;
        c.equal("domain", stepError.domain, std::string(fx::kFxPlugErrorDomain));
        c.equal("code", static_cast<long long>(stepError.code), static_cast<long long>(fx::kFxErrorAnalysisNotRunning));
        context.record("single-step-sends-sdk-quiet-analysis-termination", c);
    }
    {
        Comparisons c;
        // Seek counts are running totals over this function: 1 after this step, 3 after the two
        // forward steps and 5 after the two repeated ones. An extra single step put in between
        // would shift them all.
        c.equal("seeks", b.probe.seekCount, 1);
        // The seek is given in timeline time, 4 s + 1001/24000 s, about 4.0417 s, while the
        // playhead seen by the effect is in clip time, 1001/24000 s.
        c.compare("seekTime", b.probe.seekTime == offset + at(1001),
                  {{"actual", seconds(b.probe.seekTime)}, {"expected", seconds(offset + at(1001))}});
        c.compare("playhead", b.probe.time == at(1001),
                  {{"actual", seconds(b.probe.time)}, {"expected", seconds(at(1001))}});
        context.record("backward-single-step-seeks-timeline-with-clip-offset", c);
    }

    b.restore();
    b.prime(2);
    bool steps = true;
    // The second step has no prime of its own. It depends on the first having moved the playhead
    // to frame 3, so the test of the probe's time is also the precondition of the next round.
    // After a failure steps stays false and no further set-up is tried.
    for (const std::int64_t i : {2, 3}) {
        b.request(2);
        error = qx::Error();
        const bool step = steps && b.setUp(&error) && b.analyse({i, i + 1}, &error);
        b.cleanUp();
        steps = step && b.probe.time == frame(i + 1);
    }
    {
        Comparisons c;
        c.holds("stepsReachedNextFrames", steps);
        c.equal("seeks", b.probe.seekCount, 3);
        c.compare("seekTime", b.probe.seekTime == offset + at(4004),
                  {{"actual", seconds(b.probe.seekTime)}, {"expected", seconds(offset + at(4004))}});
        context.record("repeated-forward-single-step-continues-source-frames-at-offset-clip", c,
                       {{"error", errorText(error)}});
    }

    std::int32_t writesBefore = 0;
    bool last = false;
    // The same step from 2 to 3 is run twice with no restore between, so the second round finds
    // its result already in the document. It must still seek, but not write.
    for (int pass = 0; pass < 2; ++pass) {
        // Taken anew in each round, so the final comparison covers the second round only; the
        // first is free to write.
        writesBefore = b.host.undoStarts;
        b.prime(2);
        b.request(2);
        error = qx::Error();
        last = b.setUp(&error) && b.analyse({2, 3}, &error);
        b.cleanUp();
    }
    context.record("unchanged-single-step-still-advances-without-duplicate-author-write",
                   last && b.probe.seekCount == 5 && b.probe.time == at(3003) && b.host.undoStarts == writesBefore,
                   {{"seekCount", b.probe.seekCount},
                    {"writesBefore", writesBefore},
                    {"writesAfter", b.host.undoStarts}});

    b.restore();
    b.prime(0);
    b.request(1);
    error = qx::Error();
    ok = b.setUp(&error) && b.analyse({0, 1, 2}, &error);
    {
        // Every pixel gets the same values, which leaves the tracker nothing to hold on to. Each
        // pixel is four 16-bit values, so a row is 320 x 8 = 2560 bytes.
        std::vector<std::uint16_t> flat(std::size_t(kTrackingFrameWidth) * kTrackingFrameHeight * 4, 0x2E66);
        for (std::size_t i = 3; i < flat.size(); i += 4) flat[i] = 0x3C00;
        b.source->texture->replaceRegion(mtl::Region::make2D(0, 0, kTrackingFrameWidth, kTrackingFrameHeight), 0,
                                         flat.data(), kTrackingFrameWidth * 8);
    }
    qx::Error lossError;
    // The loss ends the pass at this frame. Keys 0, 1 and 2 from before it must be kept, again
    // without a cleanUp call.
    const bool flatFrame = b.effect->analyzeFrame(*b.source, at(3003), &lossError);
    Context::pause(kCleanupPause, kPauseStep);
    {
        Comparisons c;
        c.holds("framesBeforeLossAnswered", ok);
        c.holds("flatFrameRefused", !flatFrame);
        c.equal("keys", static_cast<long long>(b.keys()), 3LL);
        c.equal("domain", lossError.domain, std::string(fx::kFxPlugErrorDomain));
        c.equal("code", static_cast<long long>(lossError.code), static_cast<long long>(fx::kFxErrorAnalysisNotRunning));
        context.record("texture-loss-keeps-prefix-and-sends-sdk-quiet-termination", c,
                       {{"message", lossError.localizedDescription}});
    }

    b.restore();
    b.prime(0);
    // Backward from frame 0 has no earlier frame to go to. The effect must still answer with a
    // valid range, one frame long, that holds just the seed.
    b.request(-1);
    qx::Error seedError;
    ns::TimeRange seedRange;
    ok = b.setUp(&seedError, &seedRange) && seedRange == ns::TimeRange::make(ns::Time::zero(), at(1001));
    b.paint(0);
    ok = ok && b.effect->analyzeFrame(*b.source, ns::Time::zero(), &seedError);
    b.probe.state = fx::kAnalysisStateCompleted;
    b.cleanUp();
    {
        Comparisons c;
        c.holds("seedRangeAndFrameAnswered", ok);
        // An empty domain shows that neither the set-up nor the frame left an error behind.
        c.equal("errorDomain", seedError.domain, std::string());
        // The seed alone adds nothing to the mask, so the document must equal the starting one,
        // without even a single key.
        c.holds("documentUnchanged", b.currentDocument() == b.document);
        context.record("boundary-seed-only-range-completes-without-author-write-or-rejected-range", c);
    }
    qx::Error lateError;
    // The pass has already been cleaned up, so this frame belongs to no job. It has to be refused
    // with the quiet code and not with an ordinary error.
    const bool late = b.effect->analyzeFrame(*b.source, ns::Time::zero(), &lateError);
    {
        Comparisons c;
        c.holds("lateFrameRefused", !late);
        c.equal("domain", lateError.domain, std::string(fx::kFxPlugErrorDomain));
        c.equal("code", static_cast<long long>(lateError.code), static_cast<long long>(fx::kFxErrorAnalysisNotRunning));
        context.record("late-analysis-frame-also-terminates-host-job-quietly", c);
    }

    {
        b.restore();
        // A new effect on the same probe that has not rendered anything. The playhead is set by
        // hand in place of prime, since prime would render with the bench's own effect.
        QXPlugIn second(&b.probe);
        b.probe.time = frame(2);
        const std::int32_t starts = b.probe.forwardStarts;
        b.request("base:hsl", b.mask["id"], 1, &second);
        ns::TimeRange middle;
        error = qx::Error();
        // Compared before the set-up, so it tells whether the request alone was enough to start an
        // analysis.
        const bool grew = b.probe.forwardStarts == starts + 1;
        ok = b.setUp(&error, &middle, &second) && middle.start == at(2002) && b.analyse({2, 3, 4, 5}, &error, &second);
        b.cleanUp(&second);
        const ns::Value& keys = b.trackedMask()["keys"];
        // The key's time is a fraction, value over scale, compared by cross-multiplying so that
        // any time scale will do. A key stored as 1001/12000 also passes: 1001 x 24000 = 2002 x
        // 12000. The count is tested first, so an empty list is not indexed.
        const bool firstAt2 = keys.count() > 0 && keys[0]["value"].integerValue() * 24000 ==
                                                      2002 * keys[0]["scale"].integerValue();
        Comparisons c;
        c.holds("analysisStarted", grew);
        c.holds("middleRangeAndFramesAnswered", ok);
        c.equal("keys", static_cast<long long>(keys.count()), 4LL);
        c.holds("firstKeyAtFrame2", firstAt2);
        context.record("middle-frame-start-with-no-preview-render-cache", c, {{"error", errorText(error)}});
    }

    b.restore();
    b.prime(0);
    // Moved after the render, so the last rendered picture is frame 0 while the pass has to start
    // at frame 2. Four keys, for frames 2 to 5, show that the playhead decides.
    b.probe.time = frame(2);
    b.request(1);
    error = qx::Error();
    ok = b.setUp(&error) && b.analyse({2, 3, 4, 5}, &error);
    b.cleanUp();
    {
        Comparisons c;
        c.holds("framesAnswered", ok);
        c.equal("keys", static_cast<long long>(b.keys()), 4LL);
        context.record("middle-frame-start-ignores-stale-preview-cache", c, {{"error", errorText(error)}});
    }

    b.restore();
    b.prime(0);
    b.request(1);
    error = qx::Error();
    ok = b.setUp(&error);
    for (const std::int64_t k : {0, 1, 2}) {
        // The picture runs two frames ahead of its time: time 0 shows frame 2, though frame 0 was
        // rendered there. The pass has to take its reference from the analysed pixels, and the
        // motion between them is still regular.
        b.paint(k + 2);
        ok = ok && b.effect->analyzeFrame(*b.source, frame(k), &error);
    }
    b.cleanUp();
    {
        Comparisons c;
        c.holds("framesAnswered", ok);
        c.equal("keys", static_cast<long long>(b.keys()), 3LL);
        context.record("analysis-seed-does-not-require-preview-pixel-equality", c, {{"error", errorText(error)}});
    }
    b.restore();

    // 4K stripes: the grey frame keeps every column.
    const std::unique_ptr<QXDiagnosticTile> stripes = QXDiagnosticTile::create(b.device, 3840, 2160);
    qx::GrayFrame floats, bytes;
    if (stripes) {
        std::vector<std::uint16_t> row(3840 * 4);
        for (std::size_t x = 0; x < 3840; ++x) {
            // One column in three has its own level, so scaling down or blurring would mix
            // neighbouring columns and move the levels away from the expected ones.
            const std::uint16_t v = x % 3 == 1 ? 0x38D5 : 0x283D;
            row[x * 4] = row[x * 4 + 1] = row[x * 4 + 2] = v;
            row[x * 4 + 3] = 0x3C00;
        }
        for (std::size_t y = 0; y < 2160; ++y)
            stripes->texture->replaceRegion(mtl::Region::make2D(0, y, 3840, 1), 0, row.data(), 3840 * 8);
        // The first form is expected to fill pixels with floats, the second to fill bytes and
        // leave pixels empty.
        floats = b.effect->toolGrayFrame(*stripes, nullptr);
        bytes = b.effect->toolGrayFrame(*stripes, nullptr, nullptr);
    }
    // With no pixels the loop does not run, so the error starts at 1.0 to make the check fail.
    double worst = floats.pixels.empty() ? 1.0 : 0.0;
    for (std::size_t i = 0; i < floats.pixels.size(); ++i) {
        // The rows are packed without padding, so i % 3840 is the column: i = 3841 is column 1 of
        // the second row and must have the level 203 / 255. The limit of 0.002 is about half of
        // one grey level, 1 / 255 = 0.0039.
        const double expectedLevel = (i % 3840) % 3 == 1 ? 203.0 / 255.0 : 54.0 / 255.0;
        worst = std::max(worst, std::fabs(double(floats.pixels[i]) - expectedLevel));
    }
    context.record("tracking-4k-frame-preserves-full-detail-for-opencv",
                   floats.width == 3840 && floats.height == 2160 && floats.pixels.size() == 3840u * 2160u &&
                       worst < 0.002,
                   {{"width", floats.width}, {"height", floats.height}, {"maximumError", worst}});
    // One byte a pixel gives 3840 x 2160 = 8294400 bytes. The sizes are compared before the loop,
    // because it indexes both arrays with the same i.
    bool equal = bytes.width >= 16 && bytes.height >= 16 && bytes.pixels.empty() && bytes.bytes.size() == 8294400 &&
                 floats.pixels.size() == bytes.bytes.size();
    for (std::size_t i = 0; equal && i < bytes.bytes.size(); ++i)
        equal = float(bytes.bytes[i]) / 255.0f == floats.pixels[i];
    context.record("tracking-metal-gray8-compact-readback-matches-float-reference", equal,
                   {{"readbackBytes", static_cast<long long>(bytes.bytes.size())},
                    {"previousReadbackBytes", static_cast<long long>(floats.pixels.size() * sizeof(float))}});
}

// The clone document of the two-region texture: a shared ellipse stamp with its
// target on the right half and its source on the left.
struct CloneFixture {
    // The document holds the stamp, and id finds it again after each write, since later checks
    // read a fresh copy from the host.
    ns::Value document;
    std::string id;
};

// Starts from the default document and edits the stamp as a copy. The edits take effect only once
// the copy has been put back into the shared list and the list into the document.
CloneFixture cloneDocument() {
    CloneFixture f;
    f.document = QXMutablePlist(QXToolDocument().document());
    ns::Value stamp = QXAddSharedMask(f.document, QXMaskKindEllipse);
    f.id = text(stamp["id"]);
    QXMaskParameters p = QXMaskAtTime(stamp, ns::Time::zero());
    p.centerX = 0.75f;
    p.centerY = 0.5f;
    p.width = 0.32f;
    p.height = 0.54f;
    ns::Dictionary s = stamp.mutableDictionary();
    s["parameters"] = QXMaskParametersData(p);
    // Centre x, centre y, width and height, in that order. The size equals that of the target, so
    // both regions start at the same scale. In pixels the source spans about 29 to 131 and the
    // target 189 to 291, each inside its own half of the 320.
    s["stampSource"] = ns::Value(ns::Array{0.25, 0.5, 0.32, 0.54});
    ns::Value masks = QXSharedMasks(f.document);
    ns::Array list = masks.mutableArray();
    for (ns::Value& m : list)
        if (text(m["id"]) == f.id) m = ns::Value(std::move(s));
    QXSetToolMasks(f.document, "shared", ns::Value(std::move(list)));
    return f;
}

// The shared-mask passes, the clone preview and the clone-stamp
// tracking checks.
void sharedAndCloneFamily(Context& context, TrackingBench& b) {
    // A shared rectangle referenced by two modules; the canvas selection switches
    // between its aliases while the pass runs.
    ns::Value shared = QXMutablePlist(QXToolDocument().document());
    ns::Value sr = QXAddSharedMask(shared, QXMaskKindRectangle);
    const std::string srID = text(sr["id"]);
    {
        QXMaskParameters p = QXMaskAtTime(sr, ns::Time::zero());
        p.width = 0.65f;
        p.height = 0.65f;
        p.feather = 0;
        ns::Array list = QXSharedMasks(shared).mutableArray();
        for (ns::Value& m : list)
            if (text(m["id"]) == srID) {
                ns::Dictionary d = m.mutableDictionary();
                d["parameters"] = QXMaskParametersData(p);
                m = ns::Value(std::move(d));
            }
        QXSetToolMasks(shared, "shared", ns::Value(std::move(list)));
        // One mask object is given to two modules. Both must see the same keys afterwards, which
        // the first check below tests by identity and not just by equality.
        QXSetSharedMaskAssigned(shared, srID, "base:hsl", true);
        QXSetSharedMaskAssigned(shared, srID, "base:spider", true);
    }
    QXWriteTools(&b.host, shared, ns::Time::zero());
    b.prime(0);
    b.request("base:hsl", ns::Value(srID), 1);
    std::int32_t u = b.host.undoStarts;
    qx::Error error;
    bool first = b.setUp(&error) && b.analyse({0, 1, 2}, &error);
    // The selection goes through all three nodes that stand for the mask, halfway through the
    // pass. None of these posts may end it or change what it writes to.
    for (const char* node : {"shared", "base:spider", "base:hsl"}) b.selectCanvas(node, srID, b.currentDocument());
    const bool rest = first && b.analyse({3, 4, 5}, &error);
    b.probe.state = fx::kAnalysisStateCompleted;
    b.cleanUp();
    ns::Value doc = b.currentDocument();
    const ns::Value hslMasks = QXMasksForTool(doc, "base:hsl"), spiderMasks = QXMasksForTool(doc, "base:spider");
    // Six keys show that the pass outlived the switches; a single undo group shows that the two
    // modules did not each cause a commit.
    context.record("shared-tracking-same-mask-switches-global-hsl-spider-without-interruption",
                   rest && QXSharedMaskWithID(doc, srID)["keys"].count() == 6 && hslMasks.count() > 0 &&
                       spiderMasks.count() > 0 && ns::sameObject(hslMasks[0], spiderMasks[0]) &&
                       b.host.undoStarts == u + 1 && b.host.undoStarts == b.host.undoEnds,
                   {{"keyCount", static_cast<long long>(QXSharedMaskWithID(doc, srID)["keys"].count())},
                    {"error", errorText(error)}});

    // The module the pass started from is removed while it runs.
    ns::Value layered = shared;
    const ns::Value layer = QXInsertTool(layered, "hsl", "base:hsl");
    const std::string layerID = text(layer["id"]);
    // The assignment moves from the base module to the new layer, so the mask is now used by the
    // layer and by "base:spider". Once the layer is removed, a single referencing node must
    // remain.
    QXSetSharedMaskAssigned(layered, srID, "base:hsl", false);
    QXSetSharedMaskAssigned(layered, srID, layerID, true);
    QXWriteTools(&b.host, layered, ns::Time::zero());
    b.prime(0);
    b.request(layerID, ns::Value(srID), 1);
    u = b.host.undoStarts;
    error = qx::Error();
    first = b.setUp(&error) && b.analyse({0, 1, 2}, &error);
    // The removal takes away only the node that the request named. The mask itself is not edited,
    // so, unlike the disabled mask in maskFamily, the results must still be accepted at the
    // clean-up.
    ns::Value removed = b.currentDocument();
    const bool removal = QXRemoveTool(removed, layerID);
    QXWriteTools(&b.host, removed, ns::Time::zero());
    b.selectCanvas("base:spider", srID, removed);
    const bool remaining = first && b.analyse({3, 4, 5}, &error);
    b.probe.state = fx::kAnalysisStateCompleted;
    b.cleanUp();
    doc = b.currentDocument();
    const ns::Value spider = QXMasksForTool(doc, "base:spider");
    {
        Comparisons c;
        c.holds("removed", removal);
        c.holds("allFramesAnswered", remaining);
        c.holds("layerGone", QXToolWithID(doc, layerID).isNil());
        c.equal("keys", static_cast<long long>(QXSharedMaskWithID(doc, srID)["keys"].count()), 6LL);
        c.equal("spiderMask", spider.count() > 0 ? spider[0]["id"] : ns::Value(), ns::Value(srID));
        c.equal("referencingNodes", static_cast<long long>(QXToolIDsForSharedMask(doc, srID).size()), 1LL);
        c.equal("undoStarts", b.host.undoStarts, u + 1);
        c.equal("undoEnds", b.host.undoEnds, b.host.undoStarts);
        context.record("shared-tracking-survives-removing-original-module-and-commits-one-object", c,
                       {{"error", errorText(error)}});
    }

    // A module's mask panel over the shared mask: the canvas goes to the canonical
    // "shared" node, and a status posted for "shared" is the panel's own. Nothing
    // waits between the steps: both are taken while the notifications are posted.
    {
        const std::shared_ptr<QXToolMaskPanel> panel = std::make_shared<QXToolMaskPanel>(&b.probe, "base:spider");
        panel->refreshWithDocument(doc, ns::Time::zero());
        panel->canvas(nullptr);
        const bool canvasActive = panel->canvasActive();
        // Carries no "tracking" entry, so the bench's log ignores it and only the panel is tested.
        ns::NotificationCenter::defaultCenter().post(
            QXToolTrackingStatus, &b.probe,
            ns::Value(ns::Dictionary{{"node", "shared"}, {"mask", srID}, {"message", "共享跟踪状态"}}));
        const std::string status = panel->status() ? panel->status()->stringValue() : std::string();
        // The selection is a pair with the node first. The panel was made for "base:spider", so
        // "shared" here shows that the alias was resolved before the selection reached the effect.
        const std::string selected = b.effect->toolCanvasSelection().first;
        context.record("shared-mask-inspector-alias-activates-canvas-and-receives-canonical-status",
                       status == "共享跟踪状态" && canvasActive && selected == "shared",
                       {{"status", status}, {"canvasActive", canvasActive}, {"selectedToolNode", selected}});
    }

    // The clone stamp: the preview of the last frame carries both regions.
    const CloneFixture clone = cloneDocument();
    QXWriteTools(&b.host, clone.document, ns::Time::zero());
    // Kept for the last check, which has to start again from a stamp without keys.
    const ns::Value cloneBefore = b.currentDocument();
    const std::int32_t cloneUndo = b.host.undoStarts;
    // The playhead is set without a render, so these passes work from the analysed frames alone.
    b.probe.time = ns::Time::zero();
    b.log.clear();
    b.request("shared", ns::Value(clone.id), 1);
    error = qx::Error();
    const bool cloneRan = b.setUp(&error) && b.analyse({0, 1, 2, 3, 4, 5}, &error, nullptr, true);
    b.probe.state = fx::kAnalysisStateCompleted;
    b.cleanUp();
    doc = b.currentDocument();
    const ns::Value stamp = QXSharedMaskWithID(doc, clone.id);
    const QXMaskParameters m5 = QXMaskAtTime(stamp, at(5005));
    const ns::Value source5 = QXStampSourceAtTime(stamp, at(5005));
    const QXStampMotion motion5 = QXStampMotionAtTime(stamp, at(5005));
    bool preview = b.log.size() >= 2;
    if (preview) {
        // The same layout as in the plain mask pass: the final post comes last and the preview of
        // frame 5 just before it. This one must also have a sourceShape, which the plain mask must
        // not.
        const ns::Value& g = b.log[b.log.size() - 2];
        const QXMaskParameters shape = recordOf(g["shape"]), sourceShape = recordOf(g["sourceShape"]);
        preview = g["completed"].integerValue() == 6 && std::fabs(g["time"].doubleValue() - 5005.0 / 24000.0) <= 1e-9 &&
                  std::fabs(double(sourceShape.centerX) - source5[0].doubleValue()) <= 1e-6 &&
                  shape.centerX == m5.centerX && std::fabs(double(shape.width) - double(m5.width)) <= 1e-6 &&
                  g["rgba"].count() == 245760;
    }
    context.record("clone-analysis-preview-displays-both-regions-on-the-same-frame", cloneRan && preview,
                   {{"error", errorText(error)}});

    // In pixels the target goes from (240, 96) to (250, 92.25) and the source from (80, 96) to
    // (72.5, 101), while one grows to 1.175 and the other shrinks to 0.875. The two move and scale
    // in opposite senses, so one motion applied to both could not pass.
    context.record("host-clone-stamp-follows-two-independent-centers-and-scales",
                   cloneRan && stamp["keys"].count() == 6 && motion5.active &&
                       std::fabs(m5.centerX - 0.78125) <= 0.006 && std::fabs(m5.centerY - 0.48046875) <= 0.008 &&
                       std::fabs(source5[0].doubleValue() - 0.2265625) <= 0.006 &&
                       std::fabs(source5[1].doubleValue() - 0.5260416666666666) <= 0.008 &&
                       std::fabs(motion5.targetScaleX - 1.175) <= 0.045 &&
                       std::fabs(motion5.targetScaleY - 1.175) <= 0.045 &&
                       std::fabs(motion5.sourceScaleX - 0.875) <= 0.04 &&
                       std::fabs(motion5.sourceScaleY - 0.875) <= 0.04 && b.host.undoStarts == cloneUndo + 1,
                   {{"keys", static_cast<long long>(stamp["keys"].count())},
                    {"source", source5.isArray() ? source5 : ns::Value(ns::Array{})},
                    {"target", ns::Value(ns::Array{double(m5.centerX), double(m5.centerY)})},
                    {"sourceScale", ns::Value(ns::Array{double(motion5.sourceScaleX), double(motion5.sourceScaleY)})},
                    {"targetScale", ns::Value(ns::Array{double(motion5.targetScaleX), double(motion5.targetScaleY)})},
                    {"error", errorText(error)}});

    // Restarting from frame 2 keeps the paired scales stored there.
    const QXStampMotion at2 = QXStampMotionAtTime(stamp, at(2002));
    b.probe.time = at(2002);
    b.request("shared", ns::Value(clone.id), 1);
    error = qx::Error();
    const bool restarted = b.setUp(&error) && b.analyse({2, 3, 4, 5}, &error, nullptr, true);
    b.probe.state = fx::kAnalysisStateCompleted;
    b.cleanUp();
    const ns::Value again = QXSharedMaskWithID(b.currentDocument(), clone.id);
    const QXStampMotion after2 = QXStampMotionAtTime(again, at(2002));
    {
        Comparisons c;
        c.holds("framesAnswered", restarted);
        // The restart delivers four frames, 2 to 5. Six keys means that those of frames 0 and 1
        // were kept and the others replaced without duplicates.
        c.equal("keys", static_cast<long long>(again["keys"].count()), 6LL);
        c.holds("motionActive", after2.active);
        // Exact equality: the restart must begin with the stored scale of each region and not with
        // a fresh scale of 1.
        c.equal("sourceScaleX", double(after2.sourceScaleX), double(at2.sourceScaleX));
        c.equal("targetScaleX", double(after2.targetScaleX), double(at2.targetScaleX));
        context.record("host-clone-stamp-restarts-from-current-paired-scale", c, {{"error", errorText(error)}});
    }

    // A lost source ends both tracks at the last paired frame.
    QXWriteTools(&b.host, cloneBefore, ns::Time::zero());
    b.probe.time = ns::Time::zero();
    b.request("shared", ns::Value(clone.id), 1);
    error = qx::Error();
    const bool paired = b.setUp(&error) && b.analyse({0, 1, 2}, &error, nullptr, true);
    // The flag changes the picture of frame 3 only; frames 0 to 2 were painted with both regions
    // present.
    b.paintClone(3, true);
    qx::Error lost;
    const bool frame3 = b.effect->analyzeFrame(*b.source, at(3003), &lost);
    // Unlike the plain lost-texture check, this one also runs the clean-up after the refusal. It
    // must not add a key for frame 3, so the count stays at 3.
    b.probe.state = fx::kAnalysisStateCompleted;
    b.cleanUp();
    // The message must name the sampled region, so the user learns which of the two was lost.
    context.record("host-clone-stamp-source-loss-stops-both-tracks-at-last-paired-frame",
                   paired && !frame3 && QXSharedMaskWithID(b.currentDocument(), clone.id)["keys"].count() == 3 &&
                       lost.is(fx::kFxPlugErrorDomain, fx::kFxErrorAnalysisNotRunning) &&
                       lost.localizedDescription.find("取样区域") != std::string::npos,
                   {{"error", errorText(lost)}});
    b.restore();
}

}  // namespace

void QXDiagnosticsTracking(Context& context) {
    // The suite's device when an earlier group made it, else the system's.
    QXDiagnosticGPU& gpu = context.fixture<QXDiagnosticGPU>();
    const std::shared_ptr<mtl::Device> device = gpu.device ? gpu.device : mtl::CreateSystemDefaultDevice();
    TrackingBench bench;
    // The device is tested first because make needs it for its tiles. A failure is reported under
    // the name of maskFamily's first check, so that the name appears in the results either way.
    if (!device || !make(bench, device)) {
        context.need("tracking-renders-valid-source-before-analysis", false, {{"error", "跟踪测试宿主无法建立"}});
        return;
    }
    // The three families share one bench and must run in this order. The first expects a backward
    // start count of 1 and no seeks, the second counts its seeks from there and sets the timeline
    // offset, and both leave the starting document restored for what follows.
    maskFamily(context, bench);
    stepFamily(context, bench);
    sharedAndCloneFamily(context, bench);
}

}  // namespace qx::diagnostics
