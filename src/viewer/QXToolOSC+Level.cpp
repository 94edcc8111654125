// SPDX-License-Identifier: Apache-2.0
// The level tool and the clone-stamp controls of the on-screen control: a reference
// line drawn along a horizon or a vertical edge becomes the level rotation; a
// source click and a dragged ellipse become a clone stamp. Both keep their gesture
// state here and hand the result to the effect, which writes on the main queue and
// calls back; a completion that arrives after the rail moved to another effect
// changes nothing but the saving flag.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "appkit/NSBezierPath.h"
#include "appkit/NSColor.h"
#include "appkit/NSFont.h"
#include "appkit/NSGraphicsContext.h"
#include "appkit/NSStringDrawing.h"
#include "effect/QXFormat.h"
#include "inspector/QXTheme.h"
#include "plugin/QXToolCanvasHost.h"
#include "viewer/QXToolOSC.h"
#include "viewer/QXViewerControls.h"
#include "viewer/QXToolOSC+Geometry.h"

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// One line in white: text too long for `rect` is cut at its tail, and the callers pass `size`
// already scaled to their panel.
void drawText(const std::string& text, const ns::Rect& rect, double size) {
    ns::TextAttributes attributes;
    attributes.font = ns::Font::systemFontOfSize(size);
    attributes.foregroundColor = ns::Color::whiteColor();
    attributes.paragraphStyle = ns::ParagraphStyle{ns::TextAlignment::Left, ns::LineBreakMode::TruncatingTail, 0};
    ns::AttributedString(text, attributes).drawInRect(rect, 1);
}

}  // namespace

// ---- Level ---------------------------------------------------------------------------------

void QXToolOSC::updateLevelFrom(QXToolCanvasHost* plugin) {
    // An image rectangle without area counts as square, which avoids a division by zero before the
    // first layout.
    const double aspect =
        m_imageRect.size.height > 0 && m_imageRect.size.width > 0 ? m_imageRect.size.width / m_imageRect.size.height : 1;
    ns::Value state(ns::Dictionary{});
    if (plugin) {
        m_level = plugin->toolCanvasLevelForAspect(aspect, &m_levelAngle);
        state = plugin->toolCanvasLevelState();
    } else {
        m_level = QXLevelTransform::make(aspect, 0);
        m_levelAngle = 0;
    }
    // Reloading the line drops a half-drawn one, so it happens only when the stored state differs
    // from the copy kept here; an update with an equal state leaves the gesture alone.
    if (!(state == m_levelState)) {
        m_levelState = state;
        restoreLevelReference();
    }
    const std::int64_t railMode = m_viewerControls->levelMode();
    // `m_levelMode` still holds the mode of the last update, so comparing it with the rail's shows
    // the tool being closed or opened. Closing drops an unfinished line in favour of the saved
    // one.
    if (m_levelMode != 0 && railMode == 0) restoreLevelReference();
    if (m_levelMode == 0 && railMode != 0) {
        restoreLevelReference();
        // On opening, the mode saved with the reference line replaces the one the rail came up in:
        // a line saved in mode 2 reopens in mode 2 even if the rail says 1. Any other stored value
        // leaves the rail's choice.
        const std::int64_t stored = m_levelState["levelReference"]["mode"].integerValue();
        if (stored == 1 || stored == 2) m_viewerControls->setLevelMode(stored);
    }
    // Read again instead of reusing `railMode`, since setLevelMode above may just have changed it.
    m_levelMode = m_viewerControls->levelMode();
    m_viewerControls->setLevelMeasureOnly(m_levelState["levelMeasureOnly"].boolValue());
}

// The end points keep their old values; the flags decide whether they count. The failure text goes
// too, so a caller that wants to show one must set it after this call.
void QXToolOSC::clearLevelLine() {
    m_levelPlaced = false;
    m_levelSecondPress = false;
    m_levelHasFirst = false;
    m_levelDown = false;
    m_levelEditingEnd = 0;
    m_levelFailure.reset();
}

void QXToolOSC::restoreLevelReference() {
    clearLevelLine();
    // The four numbers are x1, y1, x2, y2 in source coordinates, in the order commitLevelReference
    // writes them. Without a valid set no line is shown.
    const ns::Value& points = m_levelState["levelReference"]["points"];
    if (qx::osc::fourNumbers(points)) {
        m_levelFirst = ns::Point{points[0].doubleValue(), points[1].doubleValue()};
        m_levelLast = ns::Point{points[2].doubleValue(), points[3].doubleValue()};
        m_levelPlaced = true;
    }
}

// Distances are taken on the canvas, so the reach of an end does not depend on how large the
// picture is shown. The ends are tested before the picture, and the first end wins where both are
// in reach.
std::int64_t QXToolOSC::levelPartAtPoint(ns::Point point) const {
    if (m_levelPlaced) {
        const double reach = QXOSCMetricsForScale(m_uiScale).markHitRadius;
        if (qx::osc::distance(canvasStampSource(m_levelFirst), point) <= reach) return QXOSCPart::LevelFirst;
        if (qx::osc::distance(canvasStampSource(m_levelLast), point) <= reach) return QXOSCPart::LevelSecond;
    }
    return qx::osc::contains(m_imageRect, point) ? QXOSCPart::LevelCanvas : 0;
}

// Returns true when the event is used up here. Two clicks and a single drag share one path: a
// press sets the first point if there is none, moves follow with the last point, and a release
// commits once the two are far enough apart.
bool QXToolOSC::handleLevelEvent(std::int64_t type, ns::Point point, std::int64_t part, std::uint16_t key,
                                 const ns::Time& time, QXToolCanvasHost* plugin) {
    if (!plugin || m_levelMode == 0) return false;
    if (type == QXCanvasKeyDown && key == 27) {
        restoreLevelReference();
        m_viewerControls->setLevelMode(0);
        // Set here as well as on the rail, so that the next updateLevelFrom finds both at 0 and
        // sees no change of mode.
        m_levelMode = 0;
        return true;
    }
    const bool down = type == QXCanvasMouseDown, up = type == QXCanvasMouseUp;
    // A line is drawn on one frame: a first point left on another is dropped.
    if ((down || up) && m_levelHasFirst && !levelSameFrame(time)) restoreLevelReference();
    if (down) {
        if (part != QXOSCPart::LevelCanvas && part != QXOSCPart::LevelFirst && part != QXOSCPart::LevelSecond)
            return false;
        // A press during a save is swallowed without setting `m_levelDown`, so the drag after it
        // cannot alter the line being saved.
        if (m_levelSaving) return true;
        m_levelFailure.reset();
        m_levelDown = true;
        // Must be read before `m_levelHasFirst` is set below: it tells a second click from the
        // first when the button comes up.
        m_levelSecondPress = m_levelHasFirst;
        m_levelEditingEnd = part == QXOSCPart::LevelFirst ? 1 : part == QXOSCPart::LevelSecond ? 2 : 0;
        if (m_levelEditingEnd != 0) {
            m_levelTime = time;
            return true;
        }
        // Hides the saved line while a new one is drawn. It stays in `m_levelState`, from which
        // restoreLevelReference brings it back on Esc or a failed attempt.
        m_levelPlaced = false;
        m_levelLast = sourceUVAt(point, true);
        if (!m_levelHasFirst) {
            m_levelFirst = m_levelLast;
            m_levelTime = time;
            m_levelHasFirst = true;
        }
        return true;
    }
    if ((type == QXCanvasMouseDragged || up) && m_levelDown) {
        // The end that follows the pointer: the first only when it was grabbed itself, otherwise
        // the last.
        ns::Point& end = m_levelEditingEnd == 1 ? m_levelFirst : m_levelLast;
        end = sourceUVAt(point, true);
        if (!up) return true;
        m_levelDown = false;
        // Measured on the canvas, so the threshold of 5 scaled units is the same hand movement at
        // any picture size.
        const double apart = qx::osc::distance(canvasStampSource(m_levelFirst), canvasStampSource(m_levelLast));
        if (apart >= 5 * m_uiScale) {
            // A first click released in place takes neither branch: its point stays in
            // `m_levelHasFirst` and the next press supplies the other end. Only a second click or
            // an edited end that lands too close is refused.
            commitLevelReference(plugin);
        } else if (m_levelSecondPress || m_levelEditingEnd != 0) {
            restoreLevelReference();
            // Set after the restore, which clears the failure text.
            m_levelFailure = "两点太近，请重新选择。";
        }
        return true;
    }
    return false;
}

bool QXToolOSC::levelSameFrame(const ns::Time& time) const {
    return time.epoch == m_levelTime.epoch && m_levelTime.isNumeric() && time.isNumeric() &&
           std::fabs(time.seconds() - m_levelTime.seconds()) <= 0.05;
}

void QXToolOSC::commitLevelReference(QXToolCanvasHost* plugin) {
    const double x1 = m_levelFirst.x, y1 = m_levelFirst.y, x2 = m_levelLast.x, y2 = m_levelLast.y;
    // The points are fractions of the picture, so the x difference is multiplied by the aspect to
    // get the true angle. Taking the remainder by pi makes the drawing direction irrelevant: at
    // aspect 2, (0.25, 0.5) to (0.75, 0.6) gives atan2(0.1, 1.0) = 0.0997 and r = -0.0997, and
    // with the ends swapped 3.0419 reduces to the same -0.0997. Mode 2 measures from the vertical
    // instead.
    double r = std::remainder((m_levelMode == 2 ? M_PI / 2 : 0.0) - std::atan2(y2 - y1, (x2 - x1) * m_level.aspect),
                              M_PI);
    // The remainder lies in -pi/2..pi/2, and both limits mean the same turn; folding the lower one
    // onto the upper gives a perpendicular line one value.
    if (r <= -1.5707963267938965) r = M_PI / 2;
    // Removes rounding residue, so a line that is already level stores exactly 0.
    if (std::fabs(r) < 1e-7) r = 0;
    m_levelPlaced = true;
    // Starts from a copy of the stored state so that its other keys, such as `levelMeasureOnly`,
    // survive the save.
    ns::Dictionary state = m_levelState.isDictionary() ? m_levelState.mutableDictionary() : ns::Dictionary{};
    state["levelRotation"] = r;
    state["levelReference"] = ns::Value(ns::Dictionary{
        {"points", ns::Value(ns::Array{x1, y1, x2, y2})},
        {"aspect", m_level.aspect},
        {"mode", ns::Value(static_cast<long long>(m_levelMode))},
    });
    commitLevelState(ns::Value(std::move(state)), plugin, "水平校正");
}

// One save at a time: a call made while another is pending is dropped. The effect receives both
// the new state and the one it replaces.
void QXToolOSC::commitLevelState(const ns::Value& state, QXToolCanvasHost* plugin, const std::string& title) {
    if (m_levelSaving || !plugin) return;
    m_levelSaving = true;
    const QXViewerParameterBridge* bridge = m_viewerControls->bridge();
    // The completion may run after the control is gone, so it holds a weak pointer rather than
    // `this` and returns untouched when that has expired.
    std::weak_ptr<QXToolOSC*> alive = m_alive;
    plugin->saveCanvasLevel(state, m_levelState.isDictionary() ? m_levelState : ns::Value(ns::Dictionary{}), title,
                            [alive, bridge, plugin](const std::optional<std::string>& message) {
                                const std::shared_ptr<QXToolOSC*> control = alive.lock();
                                if (!control) return;
                                QXToolOSC& self = **control;
                                Guard hold(self.m_lock);
                                // Cleared before the bridge is compared; otherwise a save finished
                                // after a change of effect would leave the flag set and block
                                // every later one.
                                self.m_levelSaving = false;
                                if (self.m_viewerControls->bridge() != bridge) return;
                                self.updateLevelFrom(plugin);
                                // Needed besides updateLevelFrom, which reloads the line only when
                                // the state changed: after a failed save the state is the same,
                                // and the rejected line would stay on screen. The message follows
                                // because the restore clears it.
                                self.restoreLevelReference();
                                self.m_levelFailure = message;
                            });
}

// Angles that would round to a signed zero print without a sign: -0.004 gives "0.00°", 1.5 gives
// "+1.50°". The negated comparison sends NaN the same way.
std::string QXLevelRotationText(double degrees) {
    if (!(std::fabs(degrees) >= 0.005)) return "0.00°";
    return QXFormat("%+.2f°", degrees);
}

void QXToolOSC::drawLevelControls() {
    if (m_levelMode == 0) return;
    const ns::Rect r = ns::IntersectionRect(m_imageRect, ns::Rect{0, 0, m_canvasWidth, m_height});
    if (r.isEmpty()) return;
    // The panel is 400 units wide with an 8-unit inset, so it shrinks once the visible picture is
    // narrower than 420 scaled units: at 210 wide the scale is at most 0.5.
    const double s = std::min(m_uiScale, r.width() / 420);
    const double x = r.minX() + 8 * s, y = r.minY() + 8 * s;
    QXDrawSoftControl(false, false, false, ns::Rect{x, y, 400 * s, 72 * s}, 4 * s);
    // The first case that applies wins, so a failure text hides the other hints until a press or a
    // restore clears it.
    std::string hint = m_levelFailure ? *m_levelFailure
                       : m_levelSaving ? "正在保存水平校正…"
                       : m_levelPlaced ? "拖动端点修正 · 空白处重画 · Esc 收起"
                       : m_levelHasFirst ? "选择参考线终点 · Esc 取消"
                                         : "点击两点或拖出参考线 · Esc 收起";
    drawText(hint, ns::Rect{x + 6 * s, y + 5 * s, 388 * s, 18 * s}, 12 * s);
    const double a = m_level.aspect;
    // The enlargement at which the turned picture still covers its frame: |sin| x the
    // longer-to-shorter side ratio + |cos|. At 16:9 and 5 degrees this is 0.0872 x 1.778 + 0.9962
    // = 1.151, shown as 115.11% and an increase of 15.11%. The floor of 1 absorbs rounding.
    const double z = std::max(std::fabs(std::sin(m_levelAngle)) * std::max(a, 1 / a) + std::fabs(std::cos(m_levelAngle)), 1.0);
    drawText(QXFormat("FCP 旋转 %s    缩放 %.2f%%（增加 %.2f%%）", QXLevelRotationText(-m_levelAngle * 180 / M_PI).c_str(),
                      z * 100, (z - 1) * 100),
             ns::Rect{x + 6 * s, y + 27 * s, 388 * s, 18 * s}, 12 * s);
    drawText(m_viewerControls->levelMeasureOnly() ? "仅测量：数值用于原始变换；已有缩放请乘以上述比例。"
                                                  : "插件已应用；改用原始变换前，请切换「仅测量」。",
             ns::Rect{x + 6 * s, y + 49 * s, 388 * s, 16 * s}, 10 * s);
    if (m_levelHasFirst || m_levelPlaced) {
        ns::GraphicsContext* context = ns::GraphicsContext::currentContext();
        if (context) {
            context->saveGraphicsState();
            // Keeps the line, its halo and the end circles inside the visible picture. Save and
            // restore depend on the same context test, so they stay paired.
            context->clipToRect(r);
        }
        const ns::Point p1 = canvasStampSource(m_levelFirst), p2 = canvasStampSource(m_levelLast);
        ns::BezierPath path;
        path.moveToPoint(p1);
        path.lineToPoint(p2);
        const QXOSCMetrics metrics = QXOSCMetricsForScale(m_uiScale);
        for (const ns::Point& p : {p1, p2})
            path.appendBezierPathWithOvalInRect(QXOSCCircleFrame(p, metrics.levelEndRadius));
        QXOSCStrokeWithHalo(path, metrics, ns::Color::blackColor(), ns::Color::systemCyanColor(), metrics.lineWidth);
        if (context) context->restoreGraphicsState();
    }
}

// ---- Clone stamp ------------------------------------------------------------------------------

void QXToolOSC::clearStampCreation() {
    // `m_stampSaving` is left alone: a save under way still has to report back, and its completion
    // clears the flag.
    m_stampHasSource = false;
    m_stampDragging = false;
    m_stampFailure.reset();
}

// Slots are 78 units wide at a pitch of 82. Slots 0 to 2 are the tracking buttons; slot 3 only
// marks the right edge of the hint panel, at 8 + 3 x 82 + 78 = 332 units, inside the 360 the scale
// is fitted to.
ns::Rect QXToolOSC::stampControlRect(std::int64_t i) const {
    const ns::Rect r = ns::IntersectionRect(m_imageRect, ns::Rect{0, 0, m_canvasWidth, m_height});
    const double s = std::min(m_uiScale, r.width() / 360);
    return ns::Rect{r.minX() + (82 * double(i) + 8) * s, r.minY() + r.height() - 62 * s, 78 * s, 25 * s};
}

// Puts the drag in order whichever way it ran: from (0.6, 0.7) to (0.4, 0.5) gives origin (0.4,
// 0.5) and size 0.2 x 0.2.
ns::Rect QXToolOSC::stampTarget() const {
    return ns::Rect{std::min(m_stampStart.x, m_stampEnd.x), std::min(m_stampStart.y, m_stampEnd.y),
                    std::fabs(m_stampEnd.x - m_stampStart.x), std::fabs(m_stampEnd.y - m_stampStart.y)};
}

bool QXToolOSC::stampSourceShown() const { return qx::osc::fourNumbers(m_mask["stampSource"]); }

// Reads the numbers unchecked, so stampSourceShown must have returned true first.
ns::Point QXToolOSC::shownStampSource() const {
    const ns::Value& s = m_mask["stampSource"];
    return canvasStampSource(ns::Point{s[0].doubleValue(), s[1].doubleValue()});
}

std::int64_t QXToolOSC::stampPartAtPoint(ns::Point point) const {
    if (!stampSourceShown()) return 0;
    const bool tracking = m_mask["tracking"].boolValue();
    // While tracking, slot 0 alone is live, as the stop button, and it reports the `TrackBackward`
    // part. The other parts come from adding the slot number, so their constants must stay
    // consecutive and in the order of the titles in drawStampControls.
    for (std::int64_t i = 0; i < (tracking ? 1 : 3); ++i)
        if (qx::osc::contains(stampControlRect(i), point)) return QXOSCPart::TrackBackward + i;
    if (tracking || !qx::osc::contains(m_imageRect, point)) return 0;
    return qx::osc::distance(shownStampSource(), point) <= QXOSCMetricsForScale(m_uiScale).markHitRadius
               ? QXOSCPart::StampSource
               : 0;
}

// Two steps: the first press picks the source, the next one starts the ellipse, whose release
// hands both to the effect.
bool QXToolOSC::handleStampEvent(std::int64_t type, ns::Point point, std::int64_t part, const ns::Time& time,
                                 QXToolCanvasHost* plugin) {
    const ns::Point uv = sourceUVAt(point, true);
    // Held to the picture, so a drag that runs past its edge ends on the edge.
    const ns::Point at{std::clamp(uv.x, 0.0, 1.0), std::clamp(uv.y, 0.0, 1.0)};
    if (type == QXCanvasMouseDown && part == QXOSCPart::StampCanvas) {
        m_stampFailure.reset();
        if (!m_stampHasSource) {
            m_stampSource = at;
            m_stampHasSource = true;
        } else {
            m_stampStart = m_stampEnd = at;
            m_stampDragging = true;
        }
        return true;
    }
    if ((type == QXCanvasMouseDragged || type == QXCanvasMouseUp) && m_stampDragging) {
        m_stampEnd = at;
        if (type == QXCanvasMouseDragged) return true;
        m_stampDragging = false;
        const ns::Rect target = stampTarget();
        // The ellipse must be big enough both as a fraction and on screen: on a picture 1000 wide
        // at scale 1, a width of 0.002 is only 2 units and is refused. A refused drag keeps the
        // source, so the next press can draw again.
        if (target.width() >= 0.001 && target.height() >= 0.001 &&
            target.width() * m_imageRect.width() >= 3 * m_uiScale &&
            target.height() * m_imageRect.height() >= 3 * m_uiScale) {
            m_stampSaving = true;
            const QXViewerParameterBridge* bridge = m_viewerControls->bridge();
            std::weak_ptr<QXToolOSC*> alive = m_alive;
            plugin->addCloneStampFrom(m_stampSource, target, time,
                                      [alive, bridge](const std::optional<std::string>& message) {
                                          const std::shared_ptr<QXToolOSC*> control = alive.lock();
                                          if (!control) return;
                                          QXToolOSC& self = **control;
                                          Guard hold(self.m_lock);
                                          self.m_stampSaving = false;
                                          // The result counts only while the rail has the same
                                          // bridge and the stamp is still armed. A failure then
                                          // keeps source and ellipse on screen with the message;
                                          // success disarms the stamp and clears the gesture.
                                          if (self.m_viewerControls->bridge() == bridge &&
                                              self.m_viewerControls->stampArmed()) {
                                              self.m_stampNeedsRedraw = true;
                                              if (message) {
                                                  self.m_stampFailure = message;
                                              } else {
                                                  self.m_viewerControls->setStampArmed(false);
                                                  self.clearStampCreation();
                                              }
                                          } else {
                                              self.clearStampCreation();
                                          }
                                      });
        }
        return true;
    }
    // Other releases end here, but for one of a rail button or panel pressed while the
    // stamp is armed: that press is the rail's to finish.
    return type == QXCanvasMouseUp && !m_viewerControls->capturing();
}

// `source` is in source coordinates and only its centre is converted, so the mark keeps its size
// however large the picture is shown.
void QXToolOSC::drawStampSource(ns::Point source) {
    const ns::Point c = canvasStampSource(source);
    const QXOSCMetrics metrics = QXOSCMetricsForScale(m_uiScale);
    const double radius = metrics.stampSourceRadius;
    ns::BezierPath path = ns::BezierPath::bezierPathWithOvalInRect(QXOSCCircleFrame(c, radius));
    path.moveToPoint(ns::Point{c.x - radius, c.y});
    path.lineToPoint(ns::Point{c.x + radius, c.y});
    path.moveToPoint(ns::Point{c.x, c.y - radius});
    path.lineToPoint(ns::Point{c.x, c.y + radius});
    QXOSCStrokeWithHalo(path, metrics, ns::Color::blackColor(), ns::Color::systemCyanColor(), metrics.lineWidth);
}

void QXToolOSC::drawStampControls() {
    if (m_viewerControls->stampArmed()) {
        const ns::Rect a = stampControlRect(0), b = stampControlRect(3);
        const ns::Rect panel{a.minX(), a.minY(), b.maxX() - a.minX(), a.height()};
        QXDrawSoftControl(false, false, false, panel, 4);
        const std::string hint = m_stampSaving         ? "正在保存仿制图章…"
                                 : m_stampFailure      ? *m_stampFailure
                                 : m_stampHasSource    ? "拖出要覆盖的椭圆 · Esc 取消"
                                                       : "点击画面选择取样中心 · Esc 取消";
        drawText(hint, ns::Rect{panel.minX() + 6, panel.minY() + 4, panel.width() - 12, panel.height() - 8},
                 std::max(0.48 * panel.height(), 8.0));
        if (m_stampHasSource) drawStampSource(m_stampSource);
        if (m_stampDragging || m_stampSaving || m_stampFailure) {
            const ns::Rect t = stampTarget();
            ns::BezierPath ellipse;
            // Each of the 64 points is mapped to the canvas on its own, so the outline follows the
            // mapping without assuming that the ellipse's axes stay parallel to the canvas.
            for (int j = 0; j < 64; ++j) {
                const double angle = 2 * M_PI * j / 64;
                const ns::Point p = canvasStampSource(ns::Point{t.midX() + t.width() / 2 * std::cos(angle),
                                                                t.midY() + t.height() / 2 * std::sin(angle)});
                if (j == 0) {
                    ellipse.moveToPoint(p);
                } else {
                    ellipse.lineToPoint(p);
                }
            }
            ellipse.closePath();
            ellipse.setLineWidth(QXOSCMetricsForScale(m_uiScale).stampTargetWidth);
            ns::Color::systemCyanColor().setStroke();
            ellipse.stroke();
        }
        return;
    }
    if (!stampSourceShown()) return;
    const ns::Value& s = m_mask["stampSource"];
    drawStampSource(ns::Point{s[0].doubleValue(), s[1].doubleValue()});
    const bool tracking = m_mask["tracking"].boolValue();
    const char* titles[3] = {"向后跟踪", "双向跟踪", "向前跟踪"};
    // Must offer the same slots as stampPartAtPoint, or a drawn button would not react.
    for (std::int64_t i = 0; i < (tracking ? 1 : 3); ++i) {
        const ns::Rect rect = stampControlRect(i);
        QXDrawSoftControl(false, false, false, rect, 4);
        ns::TextAttributes attributes;
        attributes.font = ns::Font::systemFontOfSize(std::max(0.48 * rect.height(), 8.0));
        attributes.foregroundColor = ns::Color::whiteColor();
        attributes.paragraphStyle = ns::ParagraphStyle{ns::TextAlignment::Center, ns::LineBreakMode::Clipping, 0};
        ns::AttributedString(tracking ? "停止跟踪" : titles[i], attributes)
            .drawInRect(ns::Rect{rect.minX() + 6, rect.minY() + 4, rect.width() - 12, rect.height() - 8}, 1);
    }
}
