// SPDX-License-Identifier: Apache-2.0
// Region tracking through the host's frame analysis: a tracking request arms a pass
// and asks the host to analyse; the host calls the analyser (range, set-up, one
// call per frame, clean-up) on its analysis thread; each frame is captured as a
// grey frame and the mask's tracker (and for a clone stamp the source's tracker)
// follows the region; one key per frame is recorded. When a half ends, its keys are
// merged into a copy of the mask; a two-way request then runs the backward half
// from the same start; at the very end the merged mask is written in one host
// action and one undo group, unless the pass was discarded or the mask changed
// meanwhile. Nothing is written while a pass runs, so a pass that ends early (a
// cancel, a lost target, the host stopping its analysis) leaves its trusted keys,
// written whole, or nothing.
//
// Threads: requests, the poll and the end of a half run on the main thread; range,
// set-up and frames on the host's analysis thread; the clean-up on either. The
// atomic flags are the effect's; everything else of the pass is guarded by the
// effect's lock.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <numbers>

#include "effect/QXFormat.h"
#include "effect/QXModel.h"
#include "effect/QXToolState.h"
#include "foundation/NSDispatch.h"
#include "foundation/NSLog.h"
#include "foundation/NSNotificationCenter.h"
#include "fxplug/FxHostServices.h"
#include "fxplug/FxParameterAPI.h"
#include "plugin/QXPlugIn+Private.h"
#include "plugin/QXPlugIn+Tracking.h"
#include "plugin/QXPlugIn.h"
#include "renderer/QXRenderer.h"
#include "tracking/QXToolCapture.h"
#include "plugin/QXViewerParameterBridge.h"
#include "plugin/QXPlugIn+Values.h"

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// Counts the keys of one half, since set-up empties the samples before each half; a two-way run
// can therefore record up to twice this many.
constexpr std::size_t kMaxKeysPerHalf = 16384;
constexpr double kPollInterval = 0.3;
constexpr double kPreviewDelay = 0.033333333;
// Seconds the host may report no analysis at all after a start before the poll treats the half as
// over. The clock restarts when the backward half begins.
constexpr double kHostStartGrace = 2.0;
// Bounds on a clone stamp's combined scales, the scale at the start times the tracked change. A
// start scale of 4 with a tracked change of 5 gives 20, which is above 16 and ends the half.
constexpr float kMinimumStampScale = 1.0f / 16.0f;
constexpr float kMaximumStampScale = 16.0f;

// The mask with that id among the node's masks (shared masks resolved), or nil.
ns::Value maskIn(const ns::Value& document, const std::string& node, const std::string& maskID) {
    const ns::Value masks = QXMasksForTool(document, node);
    if (!masks.isArray()) return {};
    for (const ns::Value& mask : masks.array()) {
        if (qx::plugin::values::text(mask["id"]) == maskID) return mask;
    }
    return {};
}

// Times from different epochs lie on unrelated timelines, so comparing or subtracting them means
// nothing; callers check this first.
bool sameEpoch(const ns::Time& a, const ns::Time& b) { return a.epoch == b.epoch; }

}  // namespace

// ---- Outline points ---------------------------------------------------------------

std::vector<qx::FlowPoint> QXTrackingOutline(const QXMaskParameters& seed, const ns::Value& nodes) {
    std::vector<qx::FlowPoint> points;
    if (seed.kind == QXMaskKindRectangle) {
        return {{-0.5f, -0.5f}, {0.5f, -0.5f}, {0.5f, 0.5f}, {-0.5f, 0.5f}};
    }
    if (seed.kind == QXMaskKindPen) {
        // A pen node is six floats, 24 bytes; the integer division drops an incomplete tail. Fewer
        // than 3 nodes enclose no area, and above 32 the outline also comes back empty.
        const std::size_t count = nodes.isData() ? nodes.count() / 24 : 0;
        if (count < 3 || count > 32) return points;
        std::vector<std::array<float, 6>> node(count);
        // Copying the bytes into float arrays avoids any assumption about the alignment of the
        // data's buffer.
        std::memcpy(node.data(), nodes.bytes().data(), count * 24);
        // Holds the whole outline to 256 points however many nodes there are: 4 nodes get 24 steps
        // each (96 points), 32 nodes get 8 each (256 points).
        const std::size_t steps = std::min<std::size_t>(24, 256 / count);
        for (std::size_t j = 0; j < count; ++j) {
            const std::array<float, 6>& a = node[j];
            // The modulo closes the path by joining the last node to the first.
            const std::array<float, 6>& b = node[(j + 1) % count];
            // Anchor, incoming handle, outgoing handle: the segment runs from a's
            // anchor through a's outgoing and b's incoming handle to b's anchor.
            const float p0x = a[0], p0y = a[1], c1x = a[4], c1y = a[5], c2x = b[2], c2y = b[3], p3x = b[0], p3y = b[1];
            // With both handles sitting on their anchors the segment is a straight line, and its
            // start point alone describes it.
            const bool straight = c1x == p0x && c1y == p0y && c2x == p3x && c2y == p3y;
            const std::size_t k = straight ? 1 : steps;
            // t stops short of 1, because the end anchor is emitted as the first point of the next
            // segment; including it would duplicate every corner.
            for (std::size_t i = 0; i < k; ++i) {
                const float t = float(i) / float(k), u = 1.0f - t;
                // Cubic Bézier weights, which add up to 1 for every t. At t = 0.5 they are 0.125,
                // 0.375, 0.375 and 0.125.
                const float w0 = u * u * u, w1 = 3 * u * u * t, w2 = 3 * u * t * t, w3 = t * t * t;
                points.push_back({w0 * p0x + w1 * c1x + w2 * c2x + w3 * p3x, w0 * p0y + w1 * c1y + w2 * c2y + w3 * p3y});
            }
        }
        return points;
    }
    // The ellipse is 128 evenly spaced angles on a circle of radius 0.5. The last step stops
    // before the full turn, so the first point is not repeated.
    for (int i = 0; i < 128; ++i) {
        const double theta = double(i) * 2.0 * std::numbers::pi / 128.0;
        points.push_back({float(0.5 * std::cos(theta)), float(0.5 * std::sin(theta))});
    }
    return points;
}

// Turns a tracker status into text for the user. Several statuses share one wording, so the number
// cannot be recovered from it; the loss log keeps the raw status for that. An unknown status reads
// as inconsistent motion.
std::string QXTrackingLossReason(std::int32_t status) {
    switch (status) {
    case 1: return "源画面或跟踪引擎异常";
    case 2: return "区域内运动不一致";
    case 3: return "源画面或跟踪引擎异常";
    case 4: return "可用特征点不足";
    case 5: return "区域内运动不一致";
    case 6: return "运动可信度不足";
    case 7: return "运动变换过大";
    case 8: return "目标已离开画面";
    default: return "区域内运动不一致";
    }
}

// Works out which part of the input the host should analyse. Ranges include their start and
// exclude their end, so a backward pass must end at reference + one frame for the reference itself
// to be delivered. With input 0 to 10, reference 4 and frame length 1: forward is 4 to 10,
// backward 0 to 5, a single step forward 4 to 6 and a single step backward 3 to 5.
std::optional<ns::TimeRange> QXTrackingAnalysisRange(const ns::TimeRange& input, const ns::Time& reference,
                                                     const ns::Time& frameDuration, bool backward, bool single) {
    const ns::Time i0 = input.start, i1 = input.end(), r = reference, f = frameDuration;
    // The reference must lie inside the input, start included and end excluded, and share its
    // epoch. A zero or negative frame length is refused too, since the single-step ends and the
    // backward end are built from it.
    if (!i0.isNumeric() || !i1.isNumeric() || !r.isNumeric() || !sameEpoch(r, i0) || !sameEpoch(r, i1) ||
        !(i0 <= r) || !(r < i1) || !f.isNumeric() || f.value <= 0) {
        return std::nullopt;
    }
    ns::Time start, end;
    if (single) {
        // A single step covers two frames, the reference to seed the tracker and its neighbour to
        // follow. At the clip's first frame the backward neighbour is clamped away and only the
        // reference remains.
        start = backward ? ns::maximum(r - f, i0) : r;
        end = backward ? r + f : r + f + f;
    } else {
        start = backward ? i0 : r;
        end = backward ? r + f : i1;
    }
    // Keeps the end inside the clip: a forward step from the last frame shrinks to that one frame.
    end = ns::minimum(end, i1);
    return ns::TimeRange::fromTimeToTime(start, end);
}

// ---- Requests ---------------------------------------------------------------------

QXPlugIn::TrackingState& QXPlugIn::tracking() const { return *m_tracking; }

bool QXPlugIn::trackingActive() const { return m_trackingActive.load(std::memory_order_acquire); }

void QXPlugIn::setToolCaptureEnabled(bool enabled) {
    Guard hold(m_lock);
    m_toolCaptureEnabled = enabled;
}

qx::GrayFrame QXPlugIn::toolGrayFrame(const fx::ImageTile& tile, ns::Value* preview, qx::Error* error) {
    return m_capture->grayFrame(tile, preview, error);
}

qx::GrayFrame QXPlugIn::toolGrayFrame(const fx::ImageTile& tile, qx::Error* error) {
    return m_capture->floatGrayFrame(tile, error);
}

ns::Value QXPlugIn::toolCaptureDevices() const { return m_capture->devicesDescription(); }

void QXPlugIn::initializeTracking() {
    m_tracking = std::make_unique<TrackingState>();
    QXRenderer* renderer = m_renderer.get();
    // The capture asks for the library path through this callback rather than taking a copy now.
    // The callback holds a plain pointer, so the renderer must still exist whenever the capture
    // uses it.
    m_capture = std::make_unique<qx::QXToolCapture>([renderer]() { return renderer->shaderLibraryPath(); });
}

void QXPlugIn::tearDownTracking() {
    // Tearing down an effect whose tracking was never initialised does nothing.
    if (!m_tracking) return;
    TrackingState& t = *m_tracking;
    Guard hold(m_lock);
    t.pollTimer.cancel();
    t.pollTimer = ns::Timer();
    // A new generation makes blocks still queued on the main thread see a stale number and return
    // without acting.
    ++t.generation;
    t.toolTracker.stop();
    t.stampSourceTracker.stop();
}

// Entry point for every tracking command. The direction selects the run: 1 (the default) forward,
// negative backward, 0 both ways starting with the forward half, 2 and -2 a single frame forward
// or backward, 9 cancel. All checks come before arming, so a refused request leaves the tracking
// state as it was.
void QXPlugIn::toolTrackRequested(const ns::Notification& note) {
    TrackingState& t = tracking();
    const ns::Value& info = note.userInfo;
    const std::int64_t direction = info["direction"].isNumber() ? info["direction"].integerValue() : 1;
    if (direction == 9) {
        // Cancelling only raises a flag. The next frame sees it and ends the half through the
        // normal path, which is how the keys recorded so far are kept.
        t.cancelled.store(true, std::memory_order_release);
        return;
    }
    bool drawing = false;
    {
        Guard hold(m_lock);
        drawing = m_drawingPen || m_drawingShape || m_commitPending;
    }
    // A track started now would freeze a mask whose draft is still to be written: one
    // of the two writes would find the mask changed under it and be lost.
    if (drawing) {
        postToolCanvasStatus("请先完成或取消蒙版绘制，再开始跟踪。");
        return;
    }
    if (trackingActive()) {
        toolStatus("请先取消当前跟踪");
        return;
    }
    auto* action = m_apiManager ? m_apiManager->api<fx::CustomParameterActionAPI_v4>() : nullptr;
    if (!action) return;
    try {
        qx::plugin::ActionScope scope(action, this);
        auto* analysis = m_apiManager->api<fx::AnalysisAPI>();
        if (!analysis) {
            toolStatus("宿主未就绪，请等待当前分析结束");
            return;
        }
        // The host may be analysing already, even when this effect has no pass active, so its own
        // state is asked as well.
        const fx::AnalysisState state = analysis->analysisStateForEffect();
        if (state == fx::kAnalysisStateQueued || state == fx::kAnalysisStateRunning) {
            toolStatus("宿主未就绪，请等待当前分析结束");
            return;
        }
        const ns::Time reference = action->currentTime();
        const ns::Value document = QXReadTools(m_apiManager, reference).document();
        const std::string maskID = qx::plugin::values::text(info["mask"]);
        std::string node = qx::plugin::values::text(info["node"]);
        // The request may name the node where the mask was picked; a shared mask is looked up
        // under "shared" instead, and that name is stored with the run.
        if (!maskID.empty() && !QXSharedMaskWithID(document, maskID).isNil()) node = "shared";
        const ns::Value mask = maskID.empty() ? ns::Value() : maskIn(document, node, maskID);
        if (mask.isNil() || !mask["enabled"].boolValue()) {
            toolStatus("请先选择当前工具的启用蒙版");
            return;
        }
        const QXMaskParameters seed = QXMaskAtTime(mask, reference);
        // A pen mask needs at least three nodes of 24 bytes, hence 72. Kinds without an enclosed
        // region give the tracker nothing to follow.
        const bool shaped = seed.kind == QXMaskKindEllipse || seed.kind == QXMaskKindRectangle ||
                            (seed.kind == QXMaskKindPen && mask["nodes"].isData() && mask["nodes"].count() >= 72);
        if (!shaped) {
            toolStatus("跟踪需要矩形、椭圆或闭合钢笔区域");
            return;
        }
        const ns::Time frameDuration = toolTrackFrameDuration();
        if (!frameDuration.isNumeric() || frameDuration.value <= 0) {
            toolStatus("宿主未提供精确帧长，跟踪未启动");
            return;
        }

        // The state must be complete before the host is asked to start, because its calls arrive
        // on another thread and read the reference time, direction and seed at once.
        const std::uint64_t generation =
            armToolTracking(node, maskID, mask, seed, reference, frameDuration, direction);
        ns::logEvent("quilo_tool_track_start direction=%lld reference=%.6f cached=%d", static_cast<long long>(direction),
                     qx::plugin::values::seconds(reference), 0);

        qx::Error error;
        const bool started = direction < 0 ? analysis->startBackwardAnalysis(fx::AnalysisLocation::GPU, &error)
                                           : analysis->startForwardAnalysis(fx::AnalysisLocation::GPU, &error);
        if (!started) {
            // The pass was armed before the start, so a refusal must disarm it; otherwise every
            // later request would be told to cancel a run that does not exist.
            m_trackingActive.store(false, std::memory_order_release);
            toolStatus(error.localizedDescription.empty() ? std::string("宿主未启动逐帧分析") : error.localizedDescription);
            return;
        }
        // A single step reports through the status line and does not open the tracking page.
        if (direction == 2 || direction == -2) {
            toolStatus("正在读取下一张源帧…");
        } else {
            openToolTrackingPreview(generation);
        }
        scheduleToolTrackingPoll();
    } catch (const std::exception& e) {
        // Covers an exception after arming, so the effect does not stay marked as tracking.
        m_trackingActive.store(false, std::memory_order_release);
        ns::logEvent("quilo_tool_track_failed reason=%s", e.what());
    }
}

// The timeline's exact frame length, invalid when the host gives none it can be trusted with.
ns::Time QXPlugIn::toolTrackFrameDuration() {
    ns::Time frameDuration = ns::Time::invalid();
    if (auto* timing = m_apiManager->api<fx::TimingAPI_v4>()) {
        const std::optional<std::uint64_t> n = timing->timelineFpsNumeratorForEffect(this);
        const std::optional<std::uint64_t> d = timing->timelineFpsDenominatorForEffect(this);
        // A frame lasts denominator / numerator seconds, so the two swap places: 30000/1001 frames
        // per second becomes 1001/30000 s, kept exact. The numerator becomes a 32-bit timescale
        // and is limited to 2147483647; the denominator must be non-zero and fit a signed 64-bit
        // value.
        if (n && d && *n >= 1 && *n <= 2147483647u && *d != 0 && *d <= std::uint64_t(INT64_MAX)) {
            frameDuration = ns::Time::make(std::int64_t(*d), std::int32_t(*n));
        }
    }
    return frameDuration;
}

// The tracking state set for a new run from the mask at the reference time; the run's generation.
std::uint64_t QXPlugIn::armToolTracking(const std::string& node, const std::string& maskID, const ns::Value& mask,
                                        const QXMaskParameters& seed, const ns::Time& reference,
                                        const ns::Time& frameDuration, std::int64_t direction) {
    TrackingState& t = tracking();
    Guard hold(m_lock);
    t.node = node;
    t.maskID = maskID;
    t.frozenMask = mask;
    t.candidate = QXMutablePlist(mask);
    t.samples.clear();
    t.message.reset();
    t.stampMotion = QXStampMotionAtTime(mask, reference);
    const ns::Value source = QXStampSourceAtTime(mask, reference);
    // Stamp tracking is switched on only when the mask yields a source of exactly four values;
    // otherwise the run follows the mask region alone.
    t.stampMotion.active = false;
    if (source.isArray() && source.count() == 4) {
        t.stampMotion.active = true;
        // The source region starts at its stored size times the scale already in force, limited to
        // 8. A width of 0.2 with scale 1.5 starts at 0.3.
        t.stampSourceSeed = qx::TrackerROI{
            source[0].floatValue(), source[1].floatValue(),
            std::min(source[2].floatValue() * t.stampMotion.sourceScaleX, 8.0f),
            std::min(source[3].floatValue() * t.stampMotion.sourceScaleY, 8.0f), 0.0f};
    }
    t.referenceTime = reference;
    t.frameDuration = frameDuration;
    t.seed = seed;
    t.backward = direction < 0;
    t.both = direction == 0;
    t.single = direction == 2 || direction == -2;
    t.flip = false;
    t.discard = false;
    t.cancelled.store(false, std::memory_order_release);
    t.finishing.store(false, std::memory_order_release);
    m_trackingActive.store(true, std::memory_order_release);
    // Raised under the lock with the rest of the state, so a block from an earlier run can never
    // match the new one.
    const std::uint64_t generation = ++t.generation;
    t.started = ns::uptime();
    t.previewInputRange = ns::TimeRange::invalid();
    t.previewTotal = 0;
    t.previewCompleted = 0;
    t.previewFrame = ns::Value();
    t.previousTime = ns::Time::invalid();
    return generation;
}

// The workspace's tracking page, opened on the main queue while the run is still that one.
void QXPlugIn::openToolTrackingPreview(std::uint64_t generation) {
    // The block holds only a weak reference, so if the effect is gone by the time it runs, it does
    // nothing.
    std::weak_ptr<QXPlugIn*> alive = m_alive;
    fx::APIManager* manager = m_apiManager;
    ns::mainQueue().async([alive, generation, manager]() {
        const std::shared_ptr<QXPlugIn*> effect = alive.lock();
        if (!effect) return;
        QXPlugIn& self = **effect;
        {
            // The lock covers the check alone and is released before posting, so observers do not
            // hold up the analysis thread.
            Guard hold(self.m_lock);
            if (self.tracking().generation != generation || !self.trackingActive()) return;
        }
        ns::NotificationCenter::defaultCenter().post(QXColorWorkspaceRequested, manager,
                                                     ns::Value(ns::Dictionary{{"page", "tracking"}}));
        self.postTrackingPreview(ns::Value(), true, "正在读取宿主源帧…");
    });
}

// The poll of the host's analysis, once per effect.
void QXPlugIn::scheduleToolTrackingPoll() {
    TrackingState& t = tracking();
    Guard hold(m_lock);
    // The timer outlives a half: it keeps running through the backward half and is cancelled at
    // the very end, so a valid timer is reused and never doubled.
    if (!t.pollTimer.isValid()) {
        std::weak_ptr<QXPlugIn*> alive = m_alive;
        t.pollTimer = ns::mainQueue().scheduleTimer(kPollInterval, kPollInterval, [alive]() {
            if (const std::shared_ptr<QXPlugIn*> effect = alive.lock()) (*effect)->pollToolAnalysis();
        });
    }
}

// Ends a half when the host stops without calling the clean-up. It stays out while a frame is
// being worked on or an end is already under way, and calling the clean-up twice is harmless
// because the second call returns early.
void QXPlugIn::pollToolAnalysis() {
    TrackingState& t = tracking();
    if (!trackingActive() || t.finishing.load(std::memory_order_acquire) || t.inFrame.load(std::memory_order_acquire)) {
        return;
    }
    auto* action = m_apiManager ? m_apiManager->api<fx::CustomParameterActionAPI_v4>() : nullptr;
    auto* analysis = m_apiManager ? m_apiManager->api<fx::AnalysisAPI>() : nullptr;
    if (!analysis) return;
    fx::AnalysisState state = fx::kAnalysisStateNone;
    {
        qx::plugin::ActionScope scope(action, this);
        state = analysis->analysisStateForEffect();
    }
    double started = 0;
    {
        Guard hold(m_lock);
        started = t.started;
    }
    // No analysis at all is normal just after a start, so that state counts as an end only once
    // the grace period has passed.
    if (state == fx::kAnalysisStateCompleted || state == fx::kAnalysisStateInterrupted ||
        (state == fx::kAnalysisStateNone && ns::uptime() - started > kHostStartGrace)) {
        cleanupAnalysis(nullptr);
    }
}

// ---- Analyser -----------------------------------------------------------------------

bool QXPlugIn::desiredAnalysisTimeRange(ns::TimeRange* range, const ns::TimeRange& input, qx::Error* error) {
    TrackingState& t = tracking();
    std::optional<ns::TimeRange> answer;
    {
        Guard hold(m_lock);
        answer = QXTrackingAnalysisRange(input, t.referenceTime, t.frameDuration, t.backward, t.single);
        if (answer) {
            // The input range is kept for set-up, which needs the clip's limits to estimate the
            // number of frames.
            t.previewInputRange = input;
            // A backward-only run from the clip's first frame can deliver just the seed, so its
            // message is prepared here. A two-way run keeps its forward result and gets no such
            // note.
            if (t.backward && !t.both && t.referenceTime == input.start) t.message = "已到片段边界，未产生新轨迹";
        }
    }
    if (!answer) return stopToolAnalysis("跟踪起点或帧长无效", error);
    if (range) *range = *answer;
    return answer->duration.isNumeric() && answer->duration.value > 0;
}

// Prepares one half. Clearing the samples does not lose the forward half, whose keys are already
// merged into the candidate by then.
bool QXPlugIn::setupAnalysisForTimeRange(const ns::TimeRange& /*range*/, const ns::Time& frameDuration,
                                         qx::Error* error) {
    TrackingState& t = tracking();
    if (!frameDuration.isNumeric() || frameDuration.value < 1 || frameDuration.epoch != 0) {
        return stopToolAnalysis("宿主分析帧长无效", error);
    }
    Guard hold(m_lock);
    // From here on the host's analysis frame length replaces the timeline's; both the check of the
    // frame order and the merge of the keys rely on it.
    t.frameDuration = frameDuration;
    t.previousTime = ns::Time::invalid();
    t.flip = false;
    t.samples.clear();
    const ns::TimeRange& input = t.previewInputRange;
    if (!t.single && input.start.isNumeric() && input.duration.isNumeric() && input.duration.epoch == 0 &&
        input.duration.value >= 0) {
        const double f = frameDuration.seconds();
        const double r = qx::plugin::values::seconds(t.referenceTime);
        // Frames from the reference to the clip's end, reference included; the line below counts
        // those before it. The small tolerance stops rounding from adding or losing a frame. With
        // input 0 to 10, reference 4 and frame length 1, a is 6 and b is 4: forward shows 6,
        // backward 5 (the reference counts again) and two-way 10.
        const double a = std::max(1.0, std::ceil((qx::plugin::values::seconds(input.end()) - r) / f - 1e-7));
        const double b = std::floor((r - qx::plugin::values::seconds(input.start)) / f + 1e-7);
        const double total = t.both ? a + b : (t.backward ? b + 1 : a);
        t.previewTotal = std::uint64_t(std::clamp(total, 1.0, 2147483647.0));
    }
    // Both trackers get the same outline; the ROI given at their reset on the first frame places
    // it on the target or on the source.
    const std::vector<qx::FlowPoint> points = QXTrackingOutline(t.seed, t.candidate["nodes"]);
    if (t.stampMotion.active) t.stampSourceTracker.setMask(points);
    t.toolTracker.setMask(points);
    return true;
}

bool QXPlugIn::analyzeFrame(const fx::ImageTile& frame, const ns::Time& time, qx::Error* error) {
    TrackingState& t = tracking();
    // Once an end has begun, late frames are turned away, so nothing is added to samples that are
    // being merged.
    if (!trackingActive() || t.finishing.load(std::memory_order_acquire)) {
        return qx::fail(error, fx::makeError(fx::kFxErrorAnalysisNotRunning));
    }
    // Marks a frame in progress for the poll. Clearing the flag in the destructor covers every
    // return and exception; a flag left set would keep the poll from ever ending the pass.
    struct InFrame {
        std::atomic<bool>& flag;
        explicit InFrame(std::atomic<bool>& f) : flag(f) { flag.store(true, std::memory_order_release); }
        ~InFrame() { flag.store(false, std::memory_order_release); }
    } inFrame(t.inFrame);
    QXPlugInTelemetry& telemetry = *m_services.telemetry;
    qx::plugin::SpanScope span(telemetry, telemetry.spanBegin("tracking_frame", ns::Value()));
    try {
        // Held for the whole frame. The finish and stop helpers called below take the lock again
        // on this thread, which works only because the mutex is recursive.
        Guard hold(m_lock);
        if (t.cancelled.load(std::memory_order_acquire)) return finishToolAnalysis("已取消；保留最后连续可信轨迹", error);
        // Two samples, the seed and its neighbour, complete a single step; a further frame ends it
        // without a message.
        if (t.single && t.samples.size() > 1) return finishToolAnalysis(std::nullopt, error);
        if (t.samples.size() >= kMaxKeysPerHalf) return finishToolAnalysis("轨迹已到数量上限，保留已完成部分", error);

        const bool first = !t.previousTime.isValid();
        // The first frame must be the reference itself, and each later one exactly one frame
        // length from the previous. The comparison has no tolerance, since the tracker's motion is
        // only meaningful between neighbouring frames. With reference 4 and frame length 1, a
        // backward half expects 4, 3, 2.
        const ns::Time expected = first ? t.referenceTime
                                        : (t.backward ? t.previousTime - t.frameDuration : t.previousTime + t.frameDuration);
        if (!time.isNumeric() || !sameEpoch(time, expected) || !(time == expected)) {
            return stopToolAnalysis("宿主帧序列不连续，停在最后可信帧", error);
        }
        ns::Value preview;
        // A single step shows no preview, so none is requested from the capture.
        qx::GrayFrame grey = m_capture->grayFrame(frame, t.single ? nullptr : &preview, nullptr);
        if (!grey.valid()) return stopToolAnalysis("宿主未返回完整源画面", error);
        if (first) {
            ns::logEvent("quilo_tool_track_seed width=%d height=%d flip=%d time=%.6f", grey.width, grey.height,
                         t.flip ? 1 : 0, qx::plugin::values::seconds(time));
        }
        if (t.flip) grey.flipVertically();

        const bool stamp = t.stampMotion.active;
        qx::TrackResult mask, source;
        if (first) {
            const qx::TrackerROI roi{t.seed.centerX, t.seed.centerY, t.seed.width, t.seed.height, t.seed.angle};
            // The seed frame must give both trackers enough to hold on to. If either refuses, no
            // sample exists yet, so this half adds no keys.
            if (!t.toolTracker.reset(grey, roi)) {
                return finishToolAnalysis(stamp ? "覆盖区域内纹理不足，原图章已保留" : "蒙版内纹理不足，原蒙版已保留", error);
            }
            if (stamp && !t.stampSourceTracker.reset(grey, t.stampSourceSeed)) {
                return finishToolAnalysis("取样区域内纹理不足，原图章已保留", error);
            }
            mask = t.toolTracker.result();
            if (stamp) source = t.stampSourceTracker.result();
        } else {
            mask = t.toolTracker.track(grey);
            // A lost frame returns before the sample is stored, so the keys end at the last frame
            // that tracked. For a stamp, losing either region ends the half, because a key needs
            // both.
            if (!mask.valid) return finishToolTrackingLoss(mask, stamp ? "覆盖区域" : nullptr, time, error);
            if (stamp) {
                source = t.stampSourceTracker.track(grey);
                if (!source.valid) return finishToolTrackingLoss(source, "取样区域", time, error);
            }
        }

        // For a plain mask the parameters not overwritten below come from the mask at this frame's
        // time, so their existing animation carries into the new key.
        QXMaskParameters p = QXMaskAtTime(t.frozenMask, stamp ? ns::Time::invalid() : time);
        p.centerX = mask.cx;
        p.centerY = mask.cy;
        float confidence = mask.confidence;
        QXStampMotion motion = t.stampMotion;
        if (!stamp) {
            // Scale and angle are applied to the seed, not to the previous key, so they count as
            // the total change since the reference: a seed width of 0.2 with scale 1.5 gives 0.3
            // at any frame.
            p.width = t.seed.width * mask.scaleX;
            p.height = t.seed.height * mask.scaleY;
            p.angle = t.seed.angle + mask.angle;
        } else {
            const QXStampMotion& m = t.stampMotion;
            // A stamp leaves the mask's width, height and angle alone and puts the change in its
            // motion, on top of the scale in force at the reference.
            motion.sourceScaleX = m.sourceScaleX * source.scaleX;
            motion.sourceScaleY = m.sourceScaleY * source.scaleY;
            motion.targetScaleX = m.targetScaleX * mask.scaleX;
            motion.targetScaleY = m.targetScaleY * mask.scaleY;
            for (const float s : {motion.sourceScaleX, motion.sourceScaleY, motion.targetScaleX, motion.targetScaleY}) {
                // The finite test comes first because a NaN would pass both comparisons.
                if (!std::isfinite(s) || s < kMinimumStampScale || s > kMaximumStampScale) {
                    return finishToolAnalysis("图章缩放超出跟踪范围，已保留连续可信轨迹", error);
                }
            }
            const ns::Value& stored = t.frozenMask["stampSource"];
            // The offset is measured from the source position stored in the mask: stored x 0.30
            // and tracked x 0.35 give 0.05.
            motion.sourceOffsetX = source.cx - stored[0].floatValue();
            motion.sourceOffsetY = source.cy - stored[1].floatValue();
            motion.active = true;
            // The pair is only as reliable as its weaker region.
            confidence = std::min(mask.confidence, source.confidence);
        }
        if (!qxValidMaskParameters(p)) return stopToolAnalysis("跟踪变换无效，未写入错误结果", error);

        // The sample and the previous time move together, after the last check, so the next
        // expected frame is always counted from a stored key.
        t.samples.push_back(QXStampKey(time, p, false, confidence, motion));
        t.previousTime = time;

        if (!t.single) {
            // Both halves of a two-way run deliver the reference frame. It was counted in the
            // forward half, so the backward half skips it; otherwise the count would end one above
            // the estimate.
            const bool sharedStart = t.backward && t.both && t.samples.size() == 1 && t.previewCompleted != 0;
            if (!sharedStart) ++t.previewCompleted;
            ns::Dictionary frameInfo = preview.isDictionary() ? preview.mutableDictionary() : ns::Dictionary{};
            QXMaskParameters shape = p;
            if (stamp) {
                // The key keeps a stamp's scale apart from its size, so the preview shape has to
                // multiply them to show the region as tracked.
                shape.width = p.width * motion.targetScaleX;
                shape.height = p.height * motion.targetScaleY;
                QXMaskParameters sourceShape = p;
                sourceShape.centerX = source.cx;
                sourceShape.centerY = source.cy;
                sourceShape.width = t.stampSourceSeed.width * source.scaleX;
                sourceShape.height = t.stampSourceSeed.height * source.scaleY;
                frameInfo["sourceShape"] = QXMaskParametersData(sourceShape);
            }
            frameInfo["shape"] = QXMaskParametersData(shape);
            const ns::Value& nodes = t.frozenMask["nodes"];
            if (nodes.isData() && nodes.count() > 0) frameInfo["nodes"] = nodes;
            frameInfo["flip"] = t.flip;
            frameInfo["time"] = qx::plugin::values::seconds(time);
            frameInfo["completed"] = static_cast<long long>(t.previewCompleted);
            // The total is an estimate; taking the larger value keeps the displayed progress from
            // passing 100%.
            frameInfo["total"] = static_cast<long long>(std::max(t.previewTotal, t.previewCompleted));
            frameInfo["backward"] = t.backward;
            queueTrackingPreview(ns::Value(std::move(frameInfo)));
        }
        if (stamp && (t.samples.size() == 1 || t.samples.size() % 15 == 0)) {
            ns::logEvent("quilo_stamp_track_pair time=%.6f target=%.5f,%.5f source=%.5f,%.5f target_scale=%.4f,%.4f "
                         "source_scale=%.4f,%.4f",
                         qx::plugin::values::seconds(time), double(mask.cx), double(mask.cy), double(source.cx), double(source.cy),
                         double(motion.targetScaleX), double(motion.targetScaleY), double(motion.sourceScaleX),
                         double(motion.sourceScaleY));
        }
        return true;
    } catch (const std::exception& e) {
        return stopToolAnalysis(std::string("跟踪失败：") + e.what(), error);
    }
}

// Logs the tracker's figures, builds the user's message with the number of keys kept, and ends the
// half. The region name is given for a stamp, to tell which of its two regions was lost.
bool QXPlugIn::finishToolTrackingLoss(const qx::TrackResult& result, const char* region, const ns::Time& time,
                                      qx::Error* error) {
    std::string reason = QXTrackingLossReason(result.status);
    ns::logEvent("quilo_tool_track_loss region=%s time=%.6f reason=%d features=%d matches=%d inliers=%d "
                 "confidence=%.3f residual=%.3f",
                 region ? region : "蒙版", qx::plugin::values::seconds(time), result.status, result.features, result.matches, result.inliers,
                 double(result.confidence), double(result.residual));
    if (region) reason = QXFormat("%s失去跟踪（%s）", region, reason.c_str());
    std::size_t keys = 0;
    {
        Guard hold(m_lock);
        keys = tracking().samples.size();
    }
    return finishToolAnalysis(QXFormat("%s，已保留 %lu 帧可信轨迹；可调整区域后从此处继续", reason.c_str(),
                                     static_cast<unsigned long>(keys)),
                              error);
}

// Ends the half at once and reports an error in the tracking domain. A missing message leaves an
// earlier one in place. The result is always false, so callers can return it straight to the host.
bool QXPlugIn::stopToolAnalysis(const std::optional<std::string>& message, qx::Error* error) {
    {
        Guard hold(m_lock);
        if (message) tracking().message = *message;
    }
    qx::fail(error, qx::QXTrackingErrorDomain, 2, message.value_or(std::string()));
    cleanupAnalysis(nullptr);
    return false;
}

bool QXPlugIn::finishToolAnalysis(const std::optional<std::string>& message, qx::Error* error) {
    // Passes no error, so the one set next, telling the host that the analysis is no longer
    // running, is the one reported.
    stopToolAnalysis(message, nullptr);
    qx::fail(error, fx::makeError(fx::kFxErrorAnalysisNotRunning, message.value_or("本次跟踪已结束")));
    return false;
}

// Ends a half exactly once, whoever gets here first: the host, the poll or a frame that stopped.
// It merges the keys, then leaves the rest to the main thread.
bool QXPlugIn::cleanupAnalysis(qx::Error* /*error*/) {
    TrackingState& t = tracking();
    if (!trackingActive()) return true;
    // The atomic exchange lets one caller through; a second merge of the same samples is thereby
    // ruled out.
    if (t.finishing.exchange(true, std::memory_order_acq_rel)) return true;
    bool continueBackward = false;
    std::uint64_t generation = 0;
    {
        Guard hold(m_lock);
        // A lone sample is just the seed and shows no motion, so it is not merged and the mask's
        // keys stay equal to the frozen ones.
        if (t.samples.size() > 1 && !t.discard) {
            ns::Array run(t.samples.begin(), t.samples.end());
            // A backward half records its frames newest first; reversing them hands the merge a
            // run in ascending time.
            if (t.backward) std::reverse(run.begin(), run.end());
            if (!QXMergeTracking(t.candidate, ns::Value(std::move(run)), t.frameDuration)) {
                t.message = "轨迹合并失败，原蒙版已保留";
                t.discard = true;
            }
        }
        t.toolTracker.stop();
        if (t.stampMotion.active) t.stampSourceTracker.stop();
        // The backward half follows only a forward half of a two-way run that was neither
        // cancelled nor discarded. A forward half that merely lost its target still continues
        // backward from the reference.
        continueBackward = t.both && !t.backward && !t.cancelled.load(std::memory_order_acquire) && !t.discard;
        generation = t.generation;
    }
    std::weak_ptr<QXPlugIn*> alive = m_alive;
    ns::mainQueue().async([alive, generation, continueBackward]() {
        if (const std::shared_ptr<QXPlugIn*> effect = alive.lock()) (*effect)->finishTrackingOnMain(generation, continueBackward);
    });
    return true;
}

// ---- End of a half (main queue) ---------------------------------------------------

void QXPlugIn::finishTrackingOnMain(std::uint64_t generation, bool continueBackward) {
    TrackingState& t = tracking();
    {
        Guard hold(m_lock);
        if (t.generation != generation) return;
    }
    bool single = false;
    {
        Guard hold(m_lock);
        single = t.single;
    }
    // Flushes a preview still waiting for its delay, while the pass counts as active; afterwards
    // it would be dropped.
    if (!single) publishTrackingPreview();
    auto* action = m_apiManager ? m_apiManager->api<fx::CustomParameterActionAPI_v4>() : nullptr;

    if (continueBackward) {
        {
            // Direction, flag and clock are set before the host starts, since its first calls read
            // them: with the finishing flag still up, every backward frame would be refused.
            Guard hold(m_lock);
            t.backward = true;
            t.finishing.store(false, std::memory_order_release);
            t.started = ns::uptime();
        }
        bool started = false;
        if (auto* analysis = m_apiManager ? m_apiManager->api<fx::AnalysisAPI>() : nullptr) {
            qx::plugin::ActionScope scope(action, this);
            started = analysis->startBackwardAnalysis(fx::AnalysisLocation::GPU, nullptr);
        }
        if (started) {
            toolStatus("正向完成，正在从同一起点反向跟踪…");
            return;
        }
        // The host refused the backward half. The flag goes back up to keep frames and the poll
        // out, and the code falls through to write the forward half's keys.
        t.finishing.store(true, std::memory_order_release);
    }

    std::string message;
    std::string node, maskID;
    ns::Value candidate, frozen;
    bool discard = false, cancelled = false;
    std::size_t samples = 0;
    ns::Time previousTime, reference;
    {
        Guard hold(m_lock);
        const std::size_t keys = t.candidate["keys"].count();
        message = t.message ? *t.message
                            : QXFormat("%s跟踪完成 · %lu 个轨迹键", t.both ? "双向" : (t.backward ? "反向" : "正向"),
                                     static_cast<unsigned long>(keys));
        node = t.node;
        maskID = t.maskID;
        candidate = t.candidate;
        frozen = t.frozenMask;
        discard = t.discard;
        cancelled = t.cancelled.load(std::memory_order_acquire);
        samples = t.samples.size();
        previousTime = t.previousTime;
        reference = t.referenceTime;
    }

    // Equal keys mean that no motion was added, so the document is not touched and no undo step
    // appears.
    if (!discard && !(candidate["keys"] == frozen["keys"])) {
        try {
            qx::plugin::ActionScope scope(action, this);
            // The keys carry their own times, so they are written into the document
            // as it stands now, wherever the playhead went and however the pass
            // ended; only a mask changed meanwhile keeps them out.
            const ns::Time now = action ? action->currentTime() : reference;
            ns::Value document = QXMutablePlist(QXReadTools(m_apiManager, now).document());
            // Looked up again in the present document, because the mask may have become shared
            // since the run began.
            const std::string where = QXSharedMaskWithID(document, maskID).isNil() ? node : std::string("shared");
            const ns::Value current = maskIn(document, where, maskID);
            if (current.isNil() || !(current == frozen)) {
                message = "目标工具或蒙版已更改，已丢弃过期跟踪结果";
            } else {
                // The message is stored as the mask's status as well as shown; if the write then
                // fails, only the shown message changes.
                const ns::Value written = qx::plugin::values::withEntry(candidate, "status", ns::Value(message));
                scope.beginGroup(m_apiManager->api<fx::UndoAPI>(),
                                 frozen.contains("stampSource") ? "仿制图章跟踪" : "蒙版区域跟踪");
                const bool edited = QXReplaceToolMask(document, where, maskID, written);
                if (!edited || !QXWriteTools(m_apiManager, document, now)) message = "宿主未接受轨迹，原蒙版已保留";
                scope.endGroup();
            }
        } catch (const std::exception& e) {
            message = "宿主未接受轨迹，原蒙版已保留";
        }
    }
    // The capture's resources are released before the pass is marked inactive, so a new request
    // cannot begin until they are gone.
    m_capture->releaseWorkingResources();
    m_trackingActive.store(false, std::memory_order_release);

    // A finished single step moves the playhead to the last tracked frame, so the command can be
    // repeated from there. After a cancel or a failed merge it stays put.
    if (single && !discard && !cancelled && previousTime.isNumeric() && samples > 0) {
        qx::plugin::ActionScope scope(action, this);
        auto* timing = m_apiManager->api<fx::TimingAPI_v4>();
        // The sample time is in the input's terms, while the playhead moves in timeline time, so
        // it has to be converted. A failed conversion is added to the message and leaves the keys
        // alone.
        const std::optional<ns::Time> timeline = timing ? timing->timelineTime(previousTime) : std::nullopt;
        if (!timeline || !timeline->isNumeric()) {
            message += "；宿主未提供有效播放头位置";
        } else if (auto* command = m_apiManager->api<fx::CommandAPI_v2>()) {
            qx::Error error;
            if (!command->movePlayheadToTime(*timeline, &error)) {
                ns::logEvent("quilo_tool_track_seek timeline=%.6f code=%lld", qx::plugin::values::seconds(*timeline),
                             static_cast<long long>(error.code));
            }
        }
    }
    {
        Guard hold(m_lock);
        t.pollTimer.cancel();
        t.pollTimer = ns::Timer();
    }
    ns::NotificationCenter::defaultCenter().post(QXModelChanged, m_apiManager);
    if (single) {
        toolStatus(message);
    } else {
        postTrackingPreview(ns::Value(), false, message);
    }
}

// ---- Status ---------------------------------------------------------------------------

void QXPlugIn::toolStatus(const std::string& message) {
    std::string node, mask;
    {
        Guard hold(m_lock);
        if (trackingActive() || !tracking().node.empty()) {
            node = tracking().node;
            mask = tracking().maskID;
        } else {
            node = m_canvasNode;
            mask = m_canvasMask;
        }
    }
    fx::APIManager* manager = m_apiManager;
    ns::Value info(ns::Dictionary{{"node", node}, {"mask", mask}, {"message", message}});
    ns::mainQueue().async([manager, info]() {
        ns::NotificationCenter::defaultCenter().post(QXToolTrackingStatus, manager, info);
    });
}

// Merges the frame's details with the run's node, mask and message, then posts at once on the
// calling thread, so callers must already be on the main one. An empty frame sends the message
// alone.
void QXPlugIn::postTrackingPreview(const ns::Value& frame, bool active, const std::string& message) {
    ns::Dictionary info = frame.isDictionary() ? frame.mutableDictionary() : ns::Dictionary{};
    {
        Guard hold(m_lock);
        info["node"] = tracking().node;
        info["mask"] = tracking().maskID;
    }
    info["tracking"] = active;
    info["message"] = message;
    ns::NotificationCenter::defaultCenter().post(QXToolTrackingStatus, m_apiManager, ns::Value(std::move(info)));
}

// Thins the previews out: each new frame replaces the one waiting, and a post is scheduled only if
// none is pending. If three frames arrive within one delay, only the third is shown.
void QXPlugIn::queueTrackingPreview(const ns::Value& frame) {
    TrackingState& t = tracking();
    Guard hold(m_lock);
    t.previewFrame = frame;
    if (t.previewQueued) return;
    t.previewQueued = true;
    const std::uint64_t generation = t.generation;
    std::weak_ptr<QXPlugIn*> alive = m_alive;
    ns::mainQueue().asyncAfter(kPreviewDelay, [alive, generation]() {
        const std::shared_ptr<QXPlugIn*> effect = alive.lock();
        if (!effect) return;
        QXPlugIn& self = **effect;
        {
            Guard held(self.m_lock);
            if (self.tracking().generation != generation) return;
        }
        self.publishTrackingPreview();
    });
}

void QXPlugIn::publishTrackingPreview() {
    TrackingState& t = tracking();
    ns::Value frame;
    std::string message;
    {
        Guard hold(m_lock);
        t.previewQueued = false;
        frame = t.previewFrame;
        // Taking the frame out means each is shown once; if the end of the half has already
        // flushed it, the delayed block finds nothing and posts nothing.
        t.previewFrame = ns::Value();
        if (frame.isNil() || !trackingActive()) return;
        const std::uint64_t completed = std::uint64_t(frame["completed"].integerValue());
        const std::uint64_t total = std::uint64_t(frame["total"].integerValue());
        const char* word = frame["backward"].boolValue() ? "反向" : "正向";
        // For example, 3 completed of 12 reads as 25%. Without a total only the count is shown,
        // which also avoids dividing by zero.
        message = total != 0 ? QXFormat("%s · %lu / %lu 帧 · %.0f%%", word, static_cast<unsigned long>(completed),
                                      static_cast<unsigned long>(total), double(completed) * 100.0 / double(total))
                             : QXFormat("%s · 已分析 %lu 帧", word, static_cast<unsigned long>(completed));
    }
    postTrackingPreview(frame, true, message);
}
