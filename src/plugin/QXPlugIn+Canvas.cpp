// SPDX-License-Identifier: Apache-2.0
// Canvas editing in the tool host: the road of one edit from a viewer event to a new
// tool document. Events arrive with the point already in normalised source
// coordinates and the part of the on-screen control that was hit; the selected mask
// is copied into a draft that events edit under the effect's lock, and a finished
// draft is committed on the main queue in one host action and one undo group, only
// while the host still shows the frame the edit began on and the stored mask is
// still the one the draft started from. Clone stamps (shared ellipses with a source
// rectangle) and the horizon level (three top-level document keys) are saved here
// too.
//
// Threads: events and the commit request run on the on-screen control's threads
// under the effect's lock; host actions, document reads and writes, undo groups and
// notification posts run on the main queue without it.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "effect/QXFormat.h"
#include "effect/QXModel.h"
#include "effect/QXParameterEdit.h"
#include "effect/QXToolState.h"
#include "foundation/NSDispatch.h"
#include "foundation/NSLog.h"
#include "foundation/NSNotificationCenter.h"
#include "fxplug/FxParameterAPI.h"
#include "plugin/QXPlugIn+Private.h"
#include "plugin/QXPlugIn+Tracking.h"
#include "plugin/QXPlugIn.h"
#include "plugin/QXPlugIn+Values.h"

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

constexpr const char* kPlayheadMoved = "播放头已移动，请重新绘制。";
constexpr const char* kCancelled = "已取消绘制，保留原蒙版。";
constexpr std::size_t kNodeBytes = 24;
constexpr std::size_t kMaxNodes = 32;
// The stored format's bound on a pen coordinate in the mask frame.
constexpr float kMaxNodeCoordinate = 1000.0f;

using PenNode = std::array<float, 6>;  // position x, y; incoming x, y; outgoing x, y

std::vector<PenNode> penNodes(const ns::Value& mask) {
    const ns::Value& data = mask["nodes"];
    std::vector<PenNode> nodes;
    if (!data.isData()) return nodes;
    nodes.resize(data.count() / kNodeBytes);
    if (!nodes.empty()) std::memcpy(nodes.data(), data.bytes().data(), nodes.size() * kNodeBytes);
    return nodes;
}

ns::Value penData(const std::vector<PenNode>& nodes) {
    ns::Bytes bytes(nodes.size() * kNodeBytes);
    if (!nodes.empty()) std::memcpy(bytes.data(), nodes.data(), bytes.size());
    return ns::Value::data(std::move(bytes));
}

float clampCoordinate(double v) {
    return static_cast<float>(std::clamp(v, double(-kMaxNodeCoordinate), double(kMaxNodeCoordinate)));
}

// A source point in the mask's own frame (box -0.5..0.5, unrotated, x in units of
// the box width), bounded to what a stored pen node may hold.
std::array<float, 2> maskFramePoint(ns::Point point, const QXMaskParameters& p) {
    const double aspect = p.imageAspect;
    const double ox = (point.x - p.centerX) * aspect;
    const double oy = point.y - p.centerY;
    const double c = std::cos(double(p.angle));
    const double s = std::sin(double(p.angle));
    const double x = (ox * c + oy * s) / (double(p.width) * aspect);
    const double y = (-ox * s + oy * c) / double(p.height);
    return {clampCoordinate(std::isfinite(x) ? x : 0.0), clampCoordinate(std::isfinite(y) ? y : 0.0)};
}

ns::Point insideImage(ns::Point point) { return {std::clamp(point.x, 0.0, 1.0), std::clamp(point.y, 0.0, 1.0)}; }

bool hasStampSource(const ns::Value& mask) {
    const ns::Value& s = mask["stampSource"];
    if (!s.isArray() || s.count() != 4) return false;
    for (const ns::Value& v : s.array())
        if (!v.isNumber()) return false;
    return true;
}

// The node a part names (1000 + 3i: the node itself, not a handle) among `count`.
std::optional<std::size_t> penNodeIndex(std::int64_t part, std::size_t count) {
    if (part < 1000 || (part - 1000) % 3 != 0) return std::nullopt;
    const std::size_t index = std::size_t((part - 1000) / 3);
    return index < count ? std::optional<std::size_t>(index) : std::nullopt;
}

ns::Time keyTime(const ns::Value& key) {
    return ns::Time::makeWithEpoch(key["value"].integerValue(), static_cast<std::int32_t>(key["scale"].integerValue()),
                                   key["epoch"].integerValue());
}

// The mask a draft commits over the stored one: a moved stamp source as drawn; a
// resized stamp at the drawn size over the tracked target scale at the edit time; a
// keyframed mask with only its key at the edit time replaced; else the draft. None
// when the keys cannot be merged.
std::optional<ns::Value> committedMask(const ns::Value& draft, const ns::Value& stored, const ns::Time& editTime,
                                       bool stamp, bool sourceMove, bool stampResize) {
    if (sourceMove) return QXMutablePlist(draft);
    if (stampResize) {
        const QXMaskParameters drawn = QXMaskAtTime(draft, editTime);
        const QXStampMotion motion = QXStampMotionAtTime(stored, editTime);
        QXMaskParameters p = QXMaskAtTime(stored, ns::Time::invalid());
        p.width = drawn.width / (motion.targetScaleX > 0 ? motion.targetScaleX : 1.0f);
        p.height = drawn.height / (motion.targetScaleY > 0 ? motion.targetScaleY : 1.0f);
        ns::Dictionary n = draft.mutableDictionary();
        n["parameters"] = QXMaskParametersData(p);
        n["keys"] = stored["keys"].isArray() ? stored["keys"] : ns::Value(ns::Array{});
        return ns::Value(std::move(n));
    }
    if (!stored["keys"].isArray() || stored["keys"].count() == 0) return QXMutablePlist(draft);
    ns::Dictionary n = QXMutablePlist(draft).mutableDictionary();
    if (stamp) n["parameters"] = stored["parameters"];
    n["keys"] = ns::Value(ns::Array{});
    ns::Value merged(std::move(n));
    ns::Array keys;
    for (const ns::Value& key : stored["keys"].array())
        if (!(keyTime(key) == editTime)) keys.push_back(key);
    keys.push_back(
        QXStampKey(editTime, QXMaskAtTime(draft, editTime), true, 1.0f, QXStampMotionAtTime(stored, editTime)));
    std::stable_sort(keys.begin(), keys.end(),
                     [](const ns::Value& a, const ns::Value& b) { return ns::compare(keyTime(a), keyTime(b)) < 0; });
    if (!QXMergeTracking(merged, ns::Value(std::move(keys)), ns::Time::invalid())) return std::nullopt;
    return merged;
}

// Runs `body` inside one undo group titled `title`, within the edit's host action; a
// body that throws counts as not written.
template <class Body>
bool inUndoGroup(qx::QXParameterEdit& edit, const char* title, Body body) {
    edit.scope().beginGroup(edit.manager() ? edit.manager()->api<fx::UndoAPI>() : nullptr, title);
    bool result = false;
    try {
        result = body();
    } catch (...) {
        result = false;
    }
    edit.scope().endGroup();
    return result;
}

// The host's displayed frame now, asked inside the caller's host action.
ns::Time hostDisplayedTime(fx::APIManager* manager, fx::CustomParameterActionAPI_v4* action) {
    return action ? QXHostDisplayedFrameTime(manager, action->currentTime()) : ns::Time::invalid();
}

// The host's displayed frame at the time the edit opened its action.
ns::Time hostDisplayedTime(const qx::QXParameterEdit& edit) {
    return edit.isOpen() ? QXHostDisplayedFrameTime(edit.manager(), edit.time()) : ns::Time::invalid();
}

// The tool document stored in parameter 9002 at the time, when it reads as one.
std::optional<QXToolDocument> readStoredDocument(fx::APIManager* manager, const ns::Time& time) {
    auto* retrieval = manager ? manager->api<fx::ParameterRetrievalAPI_v6>() : nullptr;
    ns::Value value;
    if (!retrieval || !retrieval->getCustomParameterValue(&value, QXToolsParameterID, time)) return std::nullopt;
    return QXToolDocument::unarchive(value);
}

constexpr const char* kLevelKeys[] = {"levelRotation", "levelReference", "levelMeasureOnly"};

// The status of a mask or stamp commit the host did not save.
std::string unsaved(bool stamp) {
    return stamp ? "宿主未保存图章修改，已保留上一次位置。" : "宿主未保存蒙版修改，请重试。";
}

ns::Value levelState(const ns::Value& document) {
    ns::Dictionary state;
    for (const char* key : kLevelKeys)
        if (document.contains(key)) state[key] = document[key];
    return ns::Value(std::move(state));
}

}  // namespace

// ---- Draft life cycle -----------------------------------------------------------------

void QXPlugIn::discardToolCanvasDraft(const std::optional<std::string>& message) {
    {
        Guard hold(m_lock);
        m_canvasDraft = ns::Value();
        m_canvasOriginal = ns::Value();
        m_drawingPen = false;
        m_drawingShape = false;
        m_hasHover = false;
        m_canvasEditTime = ns::Time::invalid();
        ++m_canvasRevision;
    }
    postToolCanvasStatus(message);
}

void QXPlugIn::captureToolCanvasHostTime() {
    ns::Value original;
    ns::Time editTime;
    {
        Guard hold(m_lock);
        m_canvasHostEditTime = ns::Time::invalid();
        original = m_canvasOriginal;
        editTime = m_canvasEditTime;
    }
    std::weak_ptr<QXPlugIn*> alive = m_alive;
    ns::mainQueue().async([alive, original, editTime]() {
        const std::shared_ptr<QXPlugIn*> effect = alive.lock();
        if (!effect) return;
        QXPlugIn& self = **effect;
        auto* action = self.m_apiManager ? self.m_apiManager->api<fx::CustomParameterActionAPI_v4>() : nullptr;
        if (!action) return;
        try {
            qx::plugin::ActionScope scope(action, &self);
            const ns::Time host = hostDisplayedTime(self.m_apiManager, action);
            Guard hold(self.m_lock);
            if (ns::sameObject(self.m_canvasOriginal, original) && ns::identical(self.m_canvasEditTime, editTime)) {
                self.m_canvasHostEditTime = host;
            }
        } catch (...) {
        }
    });
}

bool QXPlugIn::beginToolCanvasDraft(const ns::Time& time) {
    const ns::Value mask = toolMask(m_canvasMask, m_canvasNode, m_canvasDocument);
    if (mask.isNil()) return false;
    ++m_canvasRevision;
    m_canvasOriginal = QXMutablePlist(mask);
    QXMaskParameters p = QXMaskAtTime(mask, time);
    p.imageAspect = m_toolSourceAspect > 0 ? m_toolSourceAspect : 1.0f;
    ns::Dictionary draft = mask.mutableDictionary();
    draft["parameters"] = QXMaskParametersData(p);
    draft["keys"] = ns::Value(ns::Array{});
    if (m_drawingPen) draft["nodes"] = ns::Value::data(ns::Bytes{});
    m_canvasDraft = ns::Value(std::move(draft));
    m_canvasEditTime = time;
    captureToolCanvasHostTime();
    return true;
}

void QXPlugIn::updateToolShapeDraftAtPoint(ns::Point point) {
    Guard hold(m_lock);
    if (!m_drawingShape || !m_canvasDraft.isDictionary()) return;
    // A shape is drawn inside the image: a drag that runs past its edge stops there.
    const ns::Point start = insideImage(m_dragStart), end = insideImage(point);
    QXMaskParameters p = m_dragParameters;
    p.centerX = static_cast<float>((start.x + end.x) * 0.5);
    p.centerY = static_cast<float>((start.y + end.y) * 0.5);
    p.width = static_cast<float>(std::max(std::fabs(end.x - start.x), 0.001));
    p.height = static_cast<float>(std::max(std::fabs(end.y - start.y), 0.001));
    p.angle = 0;
    if (qxValidMaskParameters(p)) m_canvasDraft = qx::plugin::values::withEntry(m_canvasDraft, "parameters", QXMaskParametersData(p));
}

void QXPlugIn::commitToolCanvasDraftAtTime(const ns::Time& time) {
    std::uint64_t revision = 0;
    std::string node, mask;
    ns::Value draft, original;
    bool stamp = false, sourceMove = false, stampResize = false, accepted = false;
    {
        Guard hold(m_lock);
        if (!m_canvasDraft.isDictionary() || !m_canvasOriginal.isDictionary()) return;
        if (!time.isNumeric() || !(time == m_canvasEditTime)) {
            m_canvasDraft = ns::Value();
            m_canvasOriginal = ns::Value();
            m_drawingPen = m_drawingShape = m_hasHover = false;
            m_canvasEditTime = ns::Time::invalid();
            revision = ++m_canvasRevision;
        } else {
            node = m_canvasNode;
            mask = m_canvasMask;
            draft = m_canvasDraft;
            original = m_canvasOriginal;
            stamp = draft.contains("stampSource");
            sourceMove = m_dragPart == 7;
            stampResize = stamp && m_dragPart >= 2 && m_dragPart <= 5;
            m_hasHover = false;
            m_drawingPen = false;
            m_drawingShape = false;
            revision = ++m_canvasRevision;
            m_commitPending = true;
            accepted = true;
        }
    }
    if (!accepted) {
        postToolCanvasStatus(std::string(kPlayheadMoved));
        return;
    }
    std::weak_ptr<QXPlugIn*> alive = m_alive;
    ns::mainQueue().async([alive, revision, node, mask, draft, original, stamp, sourceMove, stampResize]() {
        if (const std::shared_ptr<QXPlugIn*> effect = alive.lock()) {
            (*effect)->commitToolCanvasDraftOnMain(revision, node, mask, draft, original, stamp, sourceMove,
                                                   stampResize);
        }
    });
}

void QXPlugIn::commitToolCanvasDraftOnMain(std::uint64_t revision, const std::string& node, const std::string& maskID,
                                           const ns::Value& draft, const ns::Value& original, bool stamp,
                                           bool sourceMove, bool stampResize) {
    bool proceed = false;
    ns::Time hostEditTime, editTime;
    {
        Guard hold(m_lock);
        proceed = !trackingActive() && m_canvasRevision == revision && m_canvasNode == node && m_canvasMask == maskID;
        hostEditTime = m_canvasHostEditTime;
        editTime = m_canvasEditTime;
    }
    std::optional<std::string> message;
    if (proceed) {
        bool written = false, valid = false, refused = false;
        ns::Value adopted;
        try {
            // The notice follows the canvas taking the document, once the action has
            // closed; it goes out after a host that failed the write too, so that the
            // views show what the host holds.
            qx::QXParameterEdit edit(m_apiManager, this);
            try {
                const ns::Time host = hostDisplayedTime(edit);
                const std::size_t nodes = draft["nodes"].isData() ? draft["nodes"].count() / kNodeBytes : 0;
                ns::logEvent("quilo_pen_commit stamp=%d event=%.9f action=%.9f nodes=%lu", stamp ? 1 : 0,
                             qx::plugin::values::seconds(editTime), qx::plugin::values::seconds(host), static_cast<unsigned long>(nodes));
                if (!host.isNumeric() || (!stamp && !(hostEditTime.isNumeric() && hostEditTime == host))) {
                    message = "播放头已移动，本次蒙版草稿未写入其它帧。";
                    refused = true;
                } else {
                    ns::Value document = QXMutablePlist(QXReadTools(m_apiManager, host).document());
                    const std::string where =
                        QXSharedMaskWithID(document, maskID).isNil() ? node : std::string("shared");
                    const ns::Value stored = toolMask(maskID, where, document);
                    if (stored.isNil() || !(stored == original)) {
                        ns::logEvent("quilo_pen_commit conflict current=%d", stored.isNil() ? 0 : 1);
                        message = "蒙版已在其它位置修改，本次画面草稿未覆盖它。";
                        refused = true;
                    } else {
                        const std::optional<ns::Value> next =
                            committedMask(draft, stored, editTime, stamp, sourceMove, stampResize);
                        refused = !next;
                        valid = next && QXValidToolMask(*next);
                        if (valid && !(*next == stored)) {
                            const char* title =
                                sourceMove ? "移动图章取样点" : (stamp ? "编辑仿制图章" : "编辑工具蒙版");
                            written = inUndoGroup(edit, title, [&] {
                                return QXReplaceToolMask(document, where, maskID, *next) &&
                                       QXWriteTools(m_apiManager, document, host);
                            });
                            if (written) {
                                adopted = QXReadTools(m_apiManager, host).document();
                            } else {
                                message = unsaved(stamp);
                            }
                        }
                    }
                }
            } catch (...) {
                written = false;
                message = unsaved(stamp);
            }
            edit.close();
            if (!adopted.isNil()) adoptToolCanvasDocument(adopted);
            if (!refused) {
                ns::logEvent("quilo_pen_commit result=%d valid=%d", written ? 1 : 0, valid ? 1 : 0);
                if (written) {
                    message = sourceMove ? "图章取样点已移动 · 可一次撤销"
                                         : (stamp ? "图章已保存 · 可一次撤销" : "蒙版已保存 · 可一次撤销");
                }
                edit.noticeChange();
            }
        } catch (...) {
            // The host failed to open the action: nothing was written.
            message = unsaved(stamp);
        }
    }
    {
        Guard hold(m_lock);
        if (m_canvasRevision == revision) {
            m_canvasDraft = ns::Value();
            m_canvasOriginal = ns::Value();
            m_canvasEditTime = ns::Time::invalid();
        }
        m_commitPending = false;
    }
    postToolCanvasStatus(message);
}

// ---- Events ---------------------------------------------------------------------------

void QXPlugIn::toolCanvasEvent(std::int64_t event, ns::Point point, std::int64_t part, std::uint64_t modifiers,
                               std::uint16_t key, const ns::Time& time) {
    if (!std::isfinite(point.x) || !std::isfinite(point.y) || !time.isNumeric()) return;
    std::optional<std::string> message;
    {
        std::unique_lock<std::recursive_mutex> hold(m_lock);
        if (trackingActive() || m_canvasNode.empty() || m_canvasMask.empty()) return;
        if (m_commitPending) {
            // Behind the queued commit: the same event again once it has run, unless
            // the selection changed meanwhile.
            const std::string node = m_canvasNode, mask = m_canvasMask;
            std::weak_ptr<QXPlugIn*> alive = m_alive;
            ns::mainQueue().async([alive, node, mask, event, point, part, modifiers, key, time]() {
                const std::shared_ptr<QXPlugIn*> effect = alive.lock();
                if (!effect) return;
                if ((*effect)->toolCanvasSelection() != std::make_pair(node, mask)) return;
                (*effect)->toolCanvasEvent(event, point, part, modifiers, key, time);
            });
            return;
        }
        if (event == QXCanvasMouseDown && part >= 10000) {
            return toolCanvasControlPressed(hold, point, part, modifiers, time);
        }
        if (event == QXCanvasKeyDown && toolCanvasKeyPressed(hold, point, modifiers, key, time)) return;
        if (event == QXCanvasMouseMoved) return toolCanvasMouseMoved(hold, point, time);
        if (event != QXCanvasMouseDown) return editToolCanvasDraft(hold, event, point, time);
        message = toolCanvasMouseDown(hold, point, part, time);
    }
    if (message) postToolCanvasStatus(message);
}

// The control buttons: finish, the new-mask kinds, coverage, hide, cancel and done.
// Called and returns with the lock held unless it let it go.
void QXPlugIn::toolCanvasControlPressed(std::unique_lock<std::recursive_mutex>& hold, ns::Point point,
                                        std::int64_t part, std::uint64_t modifiers, const ns::Time& time) {
    if (part == 10000) {
        const bool closed = m_drawingPen && penNodes(m_canvasDraft).size() >= 3;
        hold.unlock();
        if (closed) {
            commitToolCanvasDraftAtTime(time);
        } else {
            discardToolCanvasDraft();
        }
        return;
    }
    if (part >= 10001 && part <= 10006) {
        static constexpr std::uint32_t kKinds[] = {QXMaskKindPen, QXMaskKindRectangle, QXMaskKindEllipse,
                                                   QXMaskKindLinearGradient, QXMaskKindHSL, QXMaskKindLuminance};
        const std::string node = m_canvasNode;
        hold.unlock();
        discardToolCanvasDraft();
        addToolCanvasMask(kKinds[part - 10001], node, time);
        return;
    }
    if (part == 10007) {
        m_showCoverage = !m_showCoverage;
        return;
    }
    if (part == 10008 || part == 10010) {
        if (part == 10008) m_canvasHidden = true;
        hold.unlock();
        discardToolCanvasDraft(std::string(kCancelled));
        return;
    }
    if (part == 10009) {
        hold.unlock();
        toolCanvasEvent(QXCanvasKeyDown, point, 1, modifiers, 13, time);
    }
    return;
}

// Escape, Enter and Delete; false for a key the draft editing below still sees.
bool QXPlugIn::toolCanvasKeyPressed(std::unique_lock<std::recursive_mutex>& hold, ns::Point point,
                                    std::uint64_t modifiers, std::uint16_t key, const ns::Time& time) {
    if (key == 27) {
        hold.unlock();
        discardToolCanvasDraft(std::string(kCancelled));
        return true;
    }
    const bool enter = key == 13 || key == 10 || key == 3;
    const bool remove = key == 8 || key == 127;
    if (m_drawingPen && enter) {
        const bool closed = penNodes(m_canvasDraft).size() >= 3;
        hold.unlock();
        if (closed) {
            commitToolCanvasDraftAtTime(time);
        } else {
            postToolCanvasStatus(std::string("至少放置三个点，再点首节点或完成绘制。"));
        }
        return true;
    }
    if (m_drawingPen && remove) {
        std::vector<PenNode> nodes = penNodes(m_canvasDraft);
        if (!nodes.empty()) {
            nodes.pop_back();
            m_canvasDraft = qx::plugin::values::withEntry(m_canvasDraft, "nodes", penData(nodes));
        }
        hold.unlock();
        postToolCanvasStatus(std::string("已移除最后一个钢笔点，继续点击放置。"));
        return true;
    }
    if (remove) {
        if (m_dragPart < 1000) return true;
        const ns::Value stored = toolMask(m_canvasMask, m_canvasNode, m_canvasDocument);
        if (stored.isNil() || QXMaskAtTime(stored, ns::Time::invalid()).kind != QXMaskKindPen) return true;
        const std::size_t index = std::size_t((m_dragPart - 1000) / 3);
        const std::size_t count = penNodes(stored).size();
        if (index >= count) return true;
        if (count <= 3) {
            hold.unlock();
            postToolCanvasStatus(std::string("闭合路径至少保留三个点；可使用重画钢笔重新绘制。"));
            return true;
        }
        const std::int64_t grabbed = m_dragPart;
        hold.unlock();
        toolCanvasEvent(QXCanvasMouseDown, point, grabbed, modifiers, 0, time);
        {
            Guard again(m_lock);
            // The removed node was the grab; the next Delete waits for a new one
            // (a held key repeats into the neighbours otherwise).
            m_dragPart = 0;
            if (!m_canvasDraft.isDictionary()) return true;
            std::vector<PenNode> nodes = penNodes(m_canvasDraft);
            if (index >= nodes.size()) return true;
            nodes.erase(nodes.begin() + std::ptrdiff_t(index));
            m_canvasDraft = qx::plugin::values::withEntry(m_canvasDraft, "nodes", penData(nodes));
        }
        commitToolCanvasDraftAtTime(time);
        return true;
    }
    return false;
}

// Mouse moved: the pen's hover point.
void QXPlugIn::toolCanvasMouseMoved(std::unique_lock<std::recursive_mutex>& hold, ns::Point point,
                                    const ns::Time& time) {
    const bool stale = m_canvasDraft.isDictionary() && !(time == m_canvasEditTime);
    if ((m_drawingShape || m_drawingPen) && stale) {
        // A pen path holds the user's clicks: say why it went, as a click would.
        const bool pen = m_drawingPen;
        hold.unlock();
        discardToolCanvasDraft(pen ? std::optional<std::string>(kPlayheadMoved) : std::nullopt);
        return;
    }
    if (m_drawingPen) {
        m_canvasHover = point;
        m_hasHover = !penNodes(m_canvasDraft).empty();
    }
    return;
}

// A press grabs a part of the draft (opening one) or places a pen node; the status
// to post once the lock is let go.
std::optional<std::string> QXPlugIn::toolCanvasMouseDown(std::unique_lock<std::recursive_mutex>& hold,
                                                         ns::Point point, std::int64_t part, const ns::Time& time) {
    std::optional<std::string> message;
    m_hasHover = false;
    if (part == 1000 && m_drawingPen && penNodes(m_canvasDraft).size() >= 3) {
        hold.unlock();
        commitToolCanvasDraftAtTime(time);
        return std::nullopt;
    }
    if (part == 7) {
        const ns::Value stored = toolMask(m_canvasMask, m_canvasNode, m_canvasDocument);
        if (!stored.isNil() && hasStampSource(stored)) {
            m_canvasDraft = ns::Value();
            m_canvasOriginal = ns::Value();
            m_drawingPen = m_drawingShape = false;
            ++m_canvasRevision;
            m_canvasOriginal = QXMutablePlist(stored);
            m_canvasDraft = QXMutablePlist(stored);
            m_canvasEditTime = time;
            m_dragStart = point;
            m_dragPart = 7;
            m_dragMoved = false;
            m_dragParameters = QXMaskAtTime(stored, time);
            captureToolCanvasHostTime();
            return std::nullopt;
        }
    }
    if (!m_canvasDraft.isDictionary() && !beginToolCanvasDraft(time)) return std::nullopt;
    if (!(time == m_canvasEditTime)) {
        hold.unlock();
        discardToolCanvasDraft(std::string(kPlayheadMoved));
        return std::nullopt;
    }
    m_dragStart = point;
    m_dragPart = part;
    m_dragMoved = false;
    m_dragParameters = QXMaskAtTime(m_canvasDraft, time);
    if (m_drawingShape) {
        updateToolShapeDraftAtPoint(point);
        message = "拖出蒙版区域，松开保存；Esc 取消。";
    } else if (m_drawingPen) {
        std::vector<PenNode> nodes = penNodes(m_canvasDraft);
        if (penNodeIndex(part, nodes.size())) {
            // A press on a placed node (a double click, a second click on the
            // last point) adds none: coincident nodes stack their hit targets.
        } else if (nodes.size() >= kMaxNodes) {
            message = "已达到32个钢笔点，请完成绘制。";
        } else {
            const std::array<float, 2> at = maskFramePoint(point, m_dragParameters);
            nodes.push_back({at[0], at[1], at[0], at[1], at[0], at[1]});
            m_canvasDraft = qx::plugin::values::withEntry(m_canvasDraft, "nodes", penData(nodes));
            message = QXFormat("钢笔已放置%lu个点 · 拖出曲柄；点首节点或完成绘制闭合。",
                             static_cast<unsigned long>(nodes.size()));
        }
    }
    return message;
}

// Mouse up, drag and the keys not handled above edit an open draft.
void QXPlugIn::editToolCanvasDraft(std::unique_lock<std::recursive_mutex>& hold, std::int64_t event,
                                   ns::Point point, const ns::Time& time) {
    if (!m_canvasDraft.isDictionary()) return;
    if (!(time == m_canvasEditTime)) {
        hold.unlock();
        discardToolCanvasDraft();
        return;
    }
    const bool up = event == QXCanvasMouseUp;
    const bool drag = event == QXCanvasMouseDragged;
    if (m_drawingShape && (up || drag)) {
        updateToolShapeDraftAtPoint(point);
        if (!up) return;
        const QXMaskParameters p = QXMaskAtTime(m_canvasDraft, m_canvasEditTime);
        hold.unlock();
        if (p.width <= 0.001f || p.height <= 0.001f) {
            discardToolCanvasDraft(std::string("未拖出有效区域，原蒙版已保留。"));
        } else {
            commitToolCanvasDraftAtTime(time);
        }
        return;
    }
    if (drag) m_dragMoved = true;
    // A handle pressed and let go where it was, with no drag between, is a click the
    // user made to look or to pick: the draft holds only what the press read (the
    // source's aspect, for a keyed mask the motion at the press), so it is dropped and
    // nothing is written, no key added and no save told. A drag back to its start
    // still commits, and pen mode's clicks place and close the path as before.
    if (up && !m_drawingPen && !m_dragMoved && point == m_dragStart) {
        hold.unlock();
        discardToolCanvasDraft();
        return;
    }
    if (m_dragPart == 7 && (up || drag)) {
        const ns::Value& from = m_canvasOriginal["stampSource"];
        if (hasStampSource(m_canvasOriginal)) {
            // The pointer's travel first: a press released where it was made leaves the
            // source as it was, to the last bit, and writes nothing.
            const double x = std::clamp(from[0].doubleValue() + (point.x - m_dragStart.x), 0.0, 1.0);
            const double y = std::clamp(from[1].doubleValue() + (point.y - m_dragStart.y), 0.0, 1.0);
            m_canvasDraft = qx::plugin::values::withEntry(m_canvasDraft, "stampSource",
                                      ns::Value(ns::Array{ns::Value(x), ns::Value(y), from[2], from[3]}));
        }
        if (up) {
            hold.unlock();
            commitToolCanvasDraftAtTime(time);
        }
        return;
    }
    if (up) {
        if (m_drawingPen) return;
        // The handle ends under the release: a quick flick on a host that sends no
        // drag between press and release moves it as far as the pointer went (as a
        // stamp's source above), where the press's draft alone would write the mask
        // as it was.
        dragToolCanvasDraft(point);
        hold.unlock();
        commitToolCanvasDraftAtTime(time);
        return;
    }
    if (!drag) return;
    dragToolCanvasDraft(point);
}

// A drag moves the grabbed pen node or handle, turns, sizes or moves the shape.
void QXPlugIn::dragToolCanvasDraft(ns::Point point) {
    m_hasHover = false;
    QXMaskParameters p = m_dragParameters;
    std::vector<PenNode> nodes = penNodes(m_canvasDraft);
    if ((m_drawingPen || m_dragPart >= 1000) && !nodes.empty()) {
        const std::array<float, 2> at = maskFramePoint(point, p);
        if (m_drawingPen) {
            // Pulling handles acts on the node just placed or grabbed as the
            // last one; a press on an earlier node moves nothing.
            const std::optional<std::size_t> grabbed = penNodeIndex(m_dragPart, nodes.size());
            if (grabbed && *grabbed + 1 != nodes.size()) return;
            PenNode& last = nodes.back();
            last[4] = at[0];
            last[5] = at[1];
            last[2] = clampCoordinate(2.0 * last[0] - at[0]);
            last[3] = clampCoordinate(2.0 * last[1] - at[1]);
        } else {
            const std::size_t index = std::size_t((m_dragPart - 1000) / 3);
            const std::int64_t which = (m_dragPart - 1000) % 3;
            if (index < nodes.size()) {
                PenNode& n = nodes[index];
                if (which == 1) {
                    n[2] = at[0];
                    n[3] = at[1];
                } else if (which == 2) {
                    n[4] = at[0];
                    n[5] = at[1];
                } else {
                    const double dx = double(at[0]) - n[0], dy = double(at[1]) - n[1];
                    n = {at[0], at[1], clampCoordinate(n[2] + dx), clampCoordinate(n[3] + dy),
                         clampCoordinate(n[4] + dx), clampCoordinate(n[5] + dy)};
                }
            }
        }
        m_canvasDraft = qx::plugin::values::withEntry(m_canvasDraft, "nodes", penData(nodes));
    } else if (m_dragPart == 6) {
        p.angle = static_cast<float>(std::atan2(point.y - p.centerY, (point.x - p.centerX) * p.imageAspect) +
                                     M_PI / 2);
    } else if (m_dragPart >= 2 && m_dragPart <= 5) {
        // A symmetric resize that puts a corner of the turned box under the point; the
        // viewer holds a corner's point to the canvas it shows, so the box may grow
        // past the image and still be grabbed again.
        const double t = (point.x - p.centerX) * p.imageAspect;
        const double u = point.y - p.centerY;
        const double c = std::cos(double(p.angle)), s = std::sin(double(p.angle));
        p.width = static_cast<float>(std::max(std::fabs(t * c + u * s) * 2.0 / p.imageAspect, 0.001));
        p.height = static_cast<float>(std::max(std::fabs(-t * s + u * c) * 2.0, 0.001));
    } else {
        // The centre stays on the image, so the mask can always be grabbed again.
        const ns::Point centre = insideImage(ns::Point{m_dragParameters.centerX + (point.x - m_dragStart.x),
                                                       m_dragParameters.centerY + (point.y - m_dragStart.y)});
        p.centerX = static_cast<float>(centre.x);
        p.centerY = static_cast<float>(centre.y);
    }
    if (qxValidMaskParameters(p)) m_canvasDraft = qx::plugin::values::withEntry(m_canvasDraft, "parameters", QXMaskParametersData(p));
}

void QXPlugIn::cancelToolCanvasGesture() {
    {
        Guard hold(m_lock);
        // A pen path is built of finished clicks and stays; a pending commit is
        // already on its way.
        if (m_commitPending || !m_canvasDraft.isDictionary() || m_drawingPen) return;
    }
    discardToolCanvasDraft(std::string(kCancelled));
}

void QXPlugIn::endToolCanvasDraftOffFrame(const ns::Time& time) {
    if (!time.isNumeric()) return;
    // The frame the host shows for the draw's time, as the commit will ask for it.
    const ns::Time shown = QXHostDisplayedFrameTime(m_apiManager, time);
    {
        Guard hold(m_lock);
        // Only a mask drag's draft whose host frame is known, the same rule its commit
        // applies: a stamp saves at whatever frame the host shows, and a pen path ends
        // at its next click on another frame.
        if (m_commitPending || !m_canvasDraft.isDictionary() || m_drawingPen || m_canvasDraft.contains("stampSource") ||
            !m_canvasHostEditTime.isNumeric() || shown == m_canvasHostEditTime)
            return;
    }
    discardToolCanvasDraft(std::string(kPlayheadMoved));
}

void QXPlugIn::toolCanvasCommand(const ns::Notification& note) {
    const ns::Value& info = note.userInfo;
    const std::string command = qx::plugin::values::text(info["command"]);
    if (command != "finish" && command != "cancel") return;
    {
        Guard hold(m_lock);
        if (m_canvasNode.empty() || qx::plugin::values::text(info["node"]) != m_canvasNode || qx::plugin::values::text(info["mask"]) != m_canvasMask) return;
    }
    ns::Time time = ns::Time::makeWithEpoch(info["timeValue"].integerValue(),
                                            static_cast<std::int32_t>(info["timeScale"].integerValue()),
                                            info["timeEpoch"].integerValue());
    if (auto* action = m_apiManager ? m_apiManager->api<fx::CustomParameterActionAPI_v4>() : nullptr) {
        try {
            qx::plugin::ActionScope scope(action, this);
            time = hostDisplayedTime(m_apiManager, action);
        } catch (...) {
            return;
        }
    }
    {
        Guard hold(m_lock);
        if (m_canvasDraft.isDictionary() && m_canvasEditTime.isNumeric()) time = m_canvasEditTime;
    }
    if (!time.isNumeric()) return;
    toolCanvasEvent(QXCanvasKeyDown, ns::Point{0, 0}, 1, 0, command == "finish" ? 13 : 27, time);
}

void QXPlugIn::addToolCanvasMask(std::uint32_t kind, const std::string& node, const ns::Time& time) {
    std::weak_ptr<QXPlugIn*> alive = m_alive;
    ns::mainQueue().async([alive, kind, node, time]() {
        const std::shared_ptr<QXPlugIn*> effect = alive.lock();
        if (!effect) return;
        QXPlugIn& self = **effect;
        {
            Guard hold(self.m_lock);
            if (self.trackingActive() || self.m_canvasNode != node) return;
        }
        ns::Value document;
        std::string maskID;
        bool written = false;
        try {
            // The notice follows the selection of the new mask, once the action has closed.
            qx::QXParameterEdit edit(self.m_apiManager, &self);
            document = QXMutablePlist(QXReadTools(self.m_apiManager, time).document());
            const ns::Value masks = QXMasksForTool(document, node);
            // A tool holds at most 16 masks; the buttons add nothing beyond that.
            if (!masks.isArray() || masks.count() >= QXMaxMasksPerNode) return;
            const ns::Value mask = QXNewMask(kind);
            ns::Array list = masks.mutableArray();
            list.push_back(mask);
            if (!QXSetToolMasks(document, node, ns::Value(std::move(list)))) return;
            maskID = qx::plugin::values::text(mask["id"]);
            written =
                inUndoGroup(edit, "添加工具蒙版", [&] { return QXWriteTools(self.m_apiManager, document, time); });
            edit.close();
            if (written) {
                ns::NotificationCenter::defaultCenter().post(
                    QXToolCanvasSelection, self.m_apiManager,
                    ns::Value(ns::Dictionary{{"node", node},
                                             {"mask", maskID},
                                             {"draw", kind == QXMaskKindPen},
                                             {"document", QXReadTools(self.m_apiManager, time).document()}}));
                edit.noticeChange();
            }
        } catch (...) {
            written = false;
        }
        if (!written) self.postToolCanvasStatus(std::string("宿主未保存蒙版修改，请重试。"));
    });
}

// ---- Clone stamps -----------------------------------------------------------------------

void QXPlugIn::addCloneStampFrom(ns::Point source, ns::Rect target, const ns::Time& time,
                                 QXCanvasCompletion completion) {
    std::weak_ptr<QXPlugIn*> alive = m_alive;
    ns::mainQueue().async([alive, source, target, time, completion]() {
        const std::shared_ptr<QXPlugIn*> effect = alive.lock();
        if (!effect) return;
        QXPlugIn& self = **effect;
        auto finish = [&](const std::optional<std::string>& message) {
            if (completion) completion(message);
        };
        if (self.trackingActive()) return finish(std::string("请先停止跟踪，再绘制图章。"));
        auto* action = self.m_apiManager ? self.m_apiManager->api<fx::CustomParameterActionAPI_v4>() : nullptr;
        if (!action) return finish(std::string("宿主暂时无法保存图章，请重试。"));
        std::optional<std::string> message;
        std::string maskID;
        ns::Value written;
        try {
            // The notice goes out as soon as the action has closed, before the selection.
            qx::QXParameterEdit edit(self.m_apiManager, &self);
            const ns::Time host = hostDisplayedTime(edit);
            const std::optional<QXToolDocument> stored =
                host.isNumeric() ? readStoredDocument(self.m_apiManager, host) : std::nullopt;
            if (!stored) {
                message = "宿主暂时无法读取当前图章，请重试。";
            } else {
                ns::Value document = QXMutablePlist(stored->document());
                const std::size_t existing = QXSharedMasks(document).count();
                const ns::Value mask = QXAddSharedMask(document, QXMaskKindEllipse);
                if (mask.isNil()) {
                    message = existing > 63 ? "已达到蒙版与图章数量上限。" : "无法在当前效果中创建图章。";
                } else {
                    maskID = qx::plugin::values::text(mask["id"]);
                    QXMaskParameters p = QXMaskAtTime(mask, ns::Time::invalid());
                    p.centerX = static_cast<float>(target.origin.x + target.size.width * 0.5);
                    p.centerY = static_cast<float>(target.origin.y + target.size.height * 0.5);
                    p.width = static_cast<float>(target.size.width);
                    p.height = static_cast<float>(target.size.height);
                    ns::Dictionary m = mask.mutableDictionary();
                    m["parameters"] = QXMaskParametersData(p);
                    // Source and target start with the same size.
                    m["stampSource"] = ns::Value(ns::Array{ns::Value(source.x), ns::Value(source.y),
                                                           ns::Value(target.size.width),
                                                           ns::Value(target.size.height)});
                    const ns::Value stamp(std::move(m));
                    if (!QXValidToolMask(stamp) || !QXReplaceToolMask(document, "shared", maskID, stamp)) {
                        message = "无法在当前效果中创建图章。";
                    } else if (!inUndoGroup(edit, "创建仿制图章", [&] {
                                   return QXWriteTools(self.m_apiManager, document, host);
                               })) {
                        message = "宿主未保存图章，请重新拖出覆盖区。";
                    } else {
                        written = QXReadTools(self.m_apiManager, host).document();
                        edit.noticeChange();
                    }
                }
            }
            ns::logEvent("quilo_clone_commit accepted=%d osc=%.9f action=%.9f", written.isNil() ? 0 : 1,
                         qx::plugin::values::seconds(time), qx::plugin::values::seconds(host));
            edit.close();
        } catch (...) {
            message = "宿主未保存图章，请重新拖出覆盖区。";
            written = ns::Value();
        }
        if (written.isNil()) {
            if (!message) message = "宿主未保存图章，请重新拖出覆盖区。";
            self.postToolCanvasStatus(message);
            return finish(message);
        }
        ns::NotificationCenter& center = ns::NotificationCenter::defaultCenter();
        center.post(QXToolCanvasSelection, self.m_apiManager,
                    ns::Value(ns::Dictionary{{"node", "shared"}, {"mask", maskID}, {"document", written}}));
        self.postToolCanvasStatus(std::string("仿制图章已保存 · 可跟踪取样与覆盖区域"));
        finish(std::nullopt);
    });
}

void QXPlugIn::trackCloneStamp(const std::string& maskID, std::int64_t direction) {
    if (maskID.empty()) return;
    fx::APIManager* manager = m_apiManager;
    ns::mainQueue().async([manager, maskID, direction]() {
        ns::NotificationCenter::defaultCenter().post(
            QXToolTrack, manager,
            ns::Value(ns::Dictionary{{"node", "shared"}, {"mask", maskID}, {"direction", ns::Value(direction)}}));
    });
}

// ---- Horizon level ----------------------------------------------------------------------

QXLevelTransform QXPlugIn::toolCanvasLevelForAspect(double aspect, double* rotation) const {
    Guard hold(m_lock);
    const ns::Value& stored = m_canvasDocument["levelRotation"];
    const double theta = stored.isNumber() && std::isfinite(stored.doubleValue()) ? stored.doubleValue() : 0.0;
    if (rotation) *rotation = theta;
    const double angle = m_canvasDocument["levelMeasureOnly"].boolValue() ? 0.0 : theta;
    const double shown = m_toolSourceAspect > 0 ? double(m_toolSourceAspect) : aspect;
    return QXLevelTransform::make(shown > 0 && std::isfinite(shown) ? shown : 1.0, angle);
}

ns::Value QXPlugIn::toolCanvasLevelState() const {
    Guard hold(m_lock);
    return levelState(m_canvasDocument);
}

void QXPlugIn::saveCanvasLevel(const ns::Value& state, const ns::Value& replacing, const std::string& title,
                               QXCanvasCompletion completion) {
    std::weak_ptr<QXPlugIn*> alive = m_alive;
    ns::mainQueue().async([alive, state, replacing, title, completion]() {
        const std::shared_ptr<QXPlugIn*> effect = alive.lock();
        if (!effect) return;
        QXPlugIn& self = **effect;
        auto* action = self.m_apiManager ? self.m_apiManager->api<fx::CustomParameterActionAPI_v4>() : nullptr;
        if (!action) {
            if (completion) completion(std::string("宿主暂时无法保存水平校正。"));
            return;
        }
        std::optional<std::string> message;
        bool changed = false;
        ns::Value adopted;
        try {
            // The notice follows the canvas taking the document, once the action has closed.
            qx::QXParameterEdit edit(self.m_apiManager, &self);
            const ns::Time host = hostDisplayedTime(edit);
            const std::optional<QXToolDocument> stored =
                host.isNumeric() ? readStoredDocument(self.m_apiManager, host) : std::nullopt;
            const ns::Value wanted = state.isDictionary() ? levelState(state) : ns::Value(ns::Dictionary{});
            const ns::Value expected = replacing.isDictionary() ? levelState(replacing) : ns::Value(ns::Dictionary{});
            if (!stored || !(levelState(stored->document()) == expected)) {
                message = "水平校正状态已变化，请重试。";
            } else if (!(wanted == levelState(stored->document()))) {
                ns::Dictionary d = QXMutablePlist(stored->document()).mutableDictionary();
                for (const char* key : kLevelKeys) {
                    if (wanted.contains(key)) {
                        d[key] = wanted[key];
                    } else {
                        d.erase(std::string(key));
                    }
                }
                const ns::Value document(std::move(d));
                changed = inUndoGroup(edit, title.c_str(),
                                      [&] { return QXWriteTools(self.m_apiManager, document, host); });
                if (changed) {
                    adopted = QXReadTools(self.m_apiManager, host).document();
                } else {
                    message = "宿主未保存水平校正，请重试。";
                }
            }
            edit.close();
            if (!adopted.isNil()) self.adoptToolCanvasDocument(adopted);
            if (!message) edit.noticeChange();
        } catch (...) {
            message = "宿主未保存水平校正，请重试。";
        }
        if (completion) completion(message);
    });
}

// Defined with the effect, which keeps the session map: the on-screen control sees
// only the canvas host.
QXToolCanvasHost* QXToolCanvasHostForSession(const std::string& sessionID) {
    return QXPlugIn::effectForCanvasSession(sessionID);
}
