// SPDX-License-Identifier: Apache-2.0
// Mouse behaviour of the in-viewer parameter panel: curve points, channels and the
// grip; the lens handles; the card's header, switches, choices, sliders, paging and
// layer chooser; the HSL plot, colour wheels and spider mesh. Every value change is
// one gesture of the viewer parameter bridge; moving the panel and choosing what it
// shows are view state and write nothing.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "effect/QXSpiderMesh.h"
#include "inspector/QXCurvePanel.h"
#include "inspector/QXSpiderResample.h"
#include "plugin/QXViewerParameterBridge.h"
#include "viewer/QXViewerParameterPanel.h"

namespace {

// Packs key and number pairs into the dictionary that the bridge's beginParameters and
// changeValues receive, one entry per descriptor key.
ns::Value numbers(const std::map<std::string, double>& values) {
    ns::Dictionary d;
    for (const auto& [key, value] : values) d[key] = ns::Value(value);
    return ns::Value(std::move(d));
}

// Nodes are numbered along each spoke from the inside out, so index / rings is the spoke and index
// % rings the ring. With 6 hues and 3 rings, index 7 is spoke 2, ring 1: radius 2 * 0.5 / 3 =
// 0.333 at 120 degrees, which gives about (0.333, 0.789). The centre node is not covered; callers
// place it at (0.5, 0.5) themselves.
ns::Point neutralNode(int index, int hues, int rings) {
    const int spoke = index / rings;
    const int ring = index % rings;
    const double r = (ring + 1) * 0.5 / rings;
    const double angle = spoke * 2 * std::numbers::pi / hues;
    return {0.5 + r * std::cos(angle), 0.5 + r * std::sin(angle)};
}

// The next of 6, 12, 24 (and back to 6).
int nextCount(int count) { return count < 12 ? 12 : count < 24 ? 24 : 6; }

}  // namespace

void QXViewerParameterPanel::endBridgeGesture() {
    if (m_bridge) m_bridge->endGesture();
}

// Closes the open press, if there is one, and clears everything recorded for it; the result says
// whether a press was open. With no press the bridge is not called and only the fields are reset.
// Released curve values are left alone, as clearReleasedCurve has its own conditions.
bool QXViewerParameterPanel::finishCapture() {
    const bool was = m_pressed != 0;
    if (was) endBridgeGesture();
    m_pressed = 0;
    m_dragging = false;
    m_movingPanel = false;
    m_hasDraft = false;
    m_captured = Captured{};
    m_draftValues.clear();
    m_spiderDraft = ns::Value();
    return was;
}

void QXViewerParameterPanel::clearReleasedCurve() {
    m_releasedCurveValues.clear();
    m_curveCommit = 0;
    m_curveCommitTime = ns::Time::invalid();
}

// Keeps the dropped point's values on display after the release, tied to the current time and to
// the number endCurveGesture returns. valueForDescriptor reads them ahead of the snapshot until
// prepare sees another time or a gesture that is no longer pending. Without a bridge the number is
// 0, which prepare treats as nothing to hold.
void QXViewerParameterPanel::finishCurveWithValues(const std::map<std::string, double>& values) {
    clearReleasedCurve();
    m_releasedCurveValues = values;
    m_curveCommitTime = m_time;
    m_curveCommit = m_bridge ? m_bridge->endCurveGesture() : 0;
}

// The slider's track lies in the lower part of its 40-unit row. The press test and the value
// mapping both take it from here, so they agree on where the knob is.
ns::Rect QXViewerParameterPanel::trackForArea(const ns::Rect& r) const {
    const double s = m_scale;
    return {r.minX() + 5 * s, r.minY() + 28 * s, r.width() - 10 * s, 4 * s};
}

// Maps the pointer's x linearly onto the descriptor's range, clamped at both ends. m_knobOffset is
// the distance between the grab point and the knob's centre. For a track starting at 100 and 200
// wide, a range of -100 to 100 and an offset of 3, a pointer at 253 gives (253 - 3 - 100) / 200 =
// 0.75, so the value is 50.
void QXViewerParameterPanel::applySliderPoint(ns::Point point) {
    const QXDescriptor* d = m_captured.area.descriptor;
    if (!d || !m_bridge) return;
    const ns::Rect track = trackForArea(m_captured.area.rect);
    const double f = std::clamp((point.x - m_knobOffset - track.minX()) / std::max(track.width(), 1.0), 0.0, 1.0);
    m_draftValue = d->min + f * (d->max - d->min);
    m_bridge->changeValue(m_draftValue);
}

// Returns true when the panel takes the event. A press records a copy of its area in m_captured,
// drags work from that copy, and the release either closes a value gesture or acts as a click.
bool QXViewerParameterPanel::event(QXViewerEvent type, ns::Point point, const ns::Time& time) {
    // A release at a point that is not a number ends the gesture as a cancel: its
    // undo group closes with the values already written and nothing more.
    if (!std::isfinite(point.x) || !std::isfinite(point.y)) return type == QXViewerEvent::MouseUp && finishCapture();
    // A press while a gesture is open: that gesture's mouse-up never came.
    if (type == QXViewerEvent::MouseDown) finishCapture();
    // The layout must match this time before the hit test. This call also ends an open press when
    // the time differs from the press time, after which the m_pressed test below turns the drag or
    // release away.
    prepare(m_size, m_scale, time);
    const std::int64_t part = partAtPoint(point);
    const double s = m_scale;

    if (type == QXViewerEvent::MouseDown) {
        if (part == 0) return false;
        // finishCapture reaches the bridge only when a press was open, so the bridge is told here
        // as well before a new gesture can begin.
        endBridgeGesture();
        m_pressed = part;
        m_down = point;
        m_downTime = time;
        m_panelStart = m_panel.origin;
        m_dragging = m_hasDraft = m_movingPanel = false;
        m_captured = Captured{};
        // The area is copied because prepare rebuilds m_areas on later events. The card's body has
        // no area of its own: only its part number is kept, the kind stays empty, and the press is
        // taken without doing anything.
        if (const QXViewerPanelArea* a = areaForPart(part))
            m_captured.area = *a;
        else
            m_captured.area.part = part;
        const std::string& kind = m_captured.area.kind;
        if (graphicKind(kind)) {
            beginGraphicAt(point);
        } else if (kind == "slider" && m_snapshot.isDictionary() && m_bridge && m_captured.area.descriptor) {
            const ns::Rect track = trackForArea(m_captured.area.rect);
            // Only presses within 8 units of the track start a slider gesture. Elsewhere in the
            // row m_hasDraft stays false and drags change nothing.
            if (ns::PointInRect(point, ns::InsetRect(track, -8 * s, -8 * s))) {
                const QXDescriptor* d = m_captured.area.descriptor;
                m_draftValue = m_downValue = valueForDescriptor(d);
                m_hasDraft = true;
                // The gesture opens with the value from before the press; applySliderPoint may
                // change it just below, so this has to come first.
                m_bridge->beginParameter(d, m_nodeID, m_draftValue, time);
                const double range = d->max - d->min;
                // A descriptor with an empty range puts the knob at the left end instead of
                // dividing by zero.
                const double kx = track.minX() + (range > 0 ? (m_draftValue - d->min) / range : 0) * track.width();
                // A press on the knob grabs it and leaves the value as it is. A press further
                // along the track centres the knob on the pointer and writes the new value at
                // once.
                if (std::fabs(point.x - kx) <= 8 * s) {
                    m_knobOffset = point.x - kx;
                } else {
                    m_knobOffset = 0;
                    applySliderPoint(point);
                }
            }
        }
        return true;
    }
    if (m_pressed == 0) return false;
    const std::string kind = m_captured.area.kind;
    // The curve grip and the card header both move their panel. A header press that does not move
    // falls through to clickArea and opens or collapses the card.
    const bool mover = kind == "curveGrip" || kind == "open";
    // Movement counts from just over 2 units on either axis. Once m_dragging is set it holds, so
    // returning to the press point is still a drag and not a click.
    const bool moved = m_dragging || std::fabs(point.x - m_down.x) > 2 * s || std::fabs(point.y - m_down.y) > 2 * s;

    if (type == QXViewerEvent::MouseDragged) {
        m_dragging = moved;
        if (!moved) return true;
        if (mover) {
            movePanelToPointer(point);
        } else if (graphicKind(kind)) {
            updateGraphicAt(point);
        } else if (kind == "slider" && m_hasDraft && m_snapshot.isDictionary()) {
            applySliderPoint(point);
        }
        return true;
    }
    if (type != QXViewerEvent::MouseUp) return false;

    m_dragging = moved;
    bool gesture = false;
    if (mover && moved) {
        movePanelToPointer(point);
        gesture = true;
    } else if (graphicKind(kind)) {
        // The release point is applied too, so the final value matches it even if no drag event
        // arrived there.
        if (moved) updateGraphicAt(point);
        // Only a curve press that produced draft values needs them held after the release.
        // Selecting a point without moving it leaves the draft empty and takes the plain ending.
        if (kind == "curvePlot" && !m_draftValues.empty()) {
            finishCurveWithValues(m_draftValues);
        } else {
            endBridgeGesture();
        }
        gesture = true;
    } else if (kind == "slider") {
        if (m_hasDraft && moved && m_snapshot.isDictionary()) applySliderPoint(point);
        endBridgeGesture();
        gesture = true;
    }
    // Copied before the reset below because clickArea still needs it. m_pressed is cleared before
    // the click, so a click that switches node finds no open press in finishCapture.
    const QXViewerPanelArea pressedArea = m_captured.area;
    const std::int64_t pressed = m_pressed;
    m_pressed = 0;
    m_dragging = m_hasDraft = m_movingPanel = false;
    m_captured = Captured{};
    m_spiderDraft = ns::Value();
    m_draftValues.clear();
    // Buttons act on release, and only when the pointer is still over the part that was pressed.
    if (!gesture && part == pressed) {
        bool sameNode = true;
        // Chooser entries take their part numbers from their place in the list, so the same number
        // may mean another node if the list changed during the press. Comparing node ids stops the
        // click from choosing the wrong one.
        if (!pressedArea.nodeID.empty()) {
            const QXViewerPanelArea* now = areaForPart(part);
            sameNode = now && now->nodeID == pressedArea.nodeID;
        }
        if (sameNode) clickArea(pressedArea);
    }
    // A click may have changed the page, the node or the open state, so the areas are rebuilt
    // before the next hit test.
    prepare(m_size, m_scale, time);
    return true;
}

// Adds the pointer's travel to the origin saved at the press, so the panel does not jump to the
// pointer. The place is kept as a fraction of the viewport: on one 1000 wide starting at 0, a
// 300-wide panel at scale 1 is limited to x from 10 to 690, and 690 is stored as 0.69.
void QXViewerParameterPanel::movePanelToPointer(ns::Point point) {
    const ns::Rect& vp = m_viewport;
    const double s = m_scale;
    double x = point.x + m_panelStart.x - m_down.x;
    double y = point.y + m_panelStart.y - m_down.y;
    x = std::min(std::max(x, vp.minX() + 10 * s), vp.maxX() - 10 * s - m_panel.width());
    y = std::min(std::max(y, vp.minY() + 10 * s), vp.maxY() - 10 * s - m_panel.height());
    m_position = {(x - vp.minX()) / std::max(vp.width(), 1.0), (y - vp.minY()) / std::max(vp.height(), 1.0)};
    m_positioned = true;
    m_movingPanel = true;
    prepare(m_size, m_scale, m_time);
}

// Opens the bridge gesture for the pressed graphic and records in m_captured what the drag needs.
// When it returns early those fields stay incomplete, and updateGraphicAt then writes nothing.
void QXViewerParameterPanel::beginGraphicAt(ns::Point point) {
    if (!m_snapshot.isDictionary() || !node() || !m_bridge) return;
    const std::string& kind = m_captured.area.kind;
    const ns::Rect r = m_captured.area.rect;
    const double s = m_scale;
    if (kind == "lensCenter" || kind == "lensStrength") {
        const std::vector<std::string> keys =
            kind == "lensCenter" ? std::vector<std::string>{"lensCenterX", "lensCenterY"}
                                 : std::vector<std::string>{"lensStrength"};
        std::vector<const QXDescriptor*> targets;
        for (const std::string& key : keys) {
            const QXDescriptor* d = QXDescriptorForKey(key);
            if (!d) return;
            targets.push_back(d);
            // Lens drags are measured from these start values, so pressing a handle off its centre
            // does not move it.
            m_captured.lensStart[key] = valueForDescriptor(d);
        }
        m_bridge->beginParameters(targets, m_nodeID, numbers(m_captured.lensStart), m_time);
        return;
    }
    if (kind == "curvePlot") {
        // Unused slots are included here; a negative x marks them.
        const std::vector<CurvePoint> slots = channelSlots(false);
        const CurvePoint* chosen = nullptr;
        double best = 12 * s;
        for (const CurvePoint& p : slots) {
            if (!(p.x >= 0)) continue;
            const ns::Point at{r.minX() + p.x * r.width(), r.minY() + (1 - p.y) * r.height()};
            const double distance = std::hypot(at.x - point.x, at.y - point.y);
            if (distance <= best) {
                if (!chosen || distance < best) chosen = &p;
                best = distance;
            }
        }
        // With no point within 12 units, the first unused slot becomes a new point. When every
        // slot is in use the press changes nothing.
        if (!chosen) {
            for (const CurvePoint& p : slots) {
                if (p.x < 0) {
                    chosen = &p;
                    break;
                }
            }
        }
        if (!chosen) return;
        // A non-empty selection also makes prepare lay out the delete button.
        m_selectedX = chosen->xKey;
        m_captured.newPoint = chosen->x < 0;
        const QXDescriptor* dx = QXDescriptorForKey(chosen->xKey);
        const QXDescriptor* dy = QXDescriptorForKey(chosen->yKey);
        if (!dx || !dy) return;
        m_captured.xKey = chosen->xKey;
        m_captured.yKey = chosen->yKey;
        m_bridge->beginParameters({dx, dy}, m_nodeID,
                                  numbers({{dx->key, valueForDescriptor(dx)}, {dy->key, valueForDescriptor(dy)}}),
                                  m_time);
        // A new point is placed by the press itself, so a plain click adds one. This must follow
        // beginParameters, which opens the gesture with the slot's stored values.
        if (m_captured.newPoint) updateGraphicAt(point);
        return;
    }
    if (kind == "hslPlot") {
        // The plot is split into eight equal columns. In a plot 320 wide, a press 130 from its
        // left gives 130 / 320 * 8 = 3.25, so band 3; the clamp brings the right edge, which
        // computes as 8, back to band 7.
        const std::int64_t band =
            std::clamp<std::int64_t>(std::int64_t(std::floor((point.x - r.minX()) / r.width() * 8)), 0, 7);
        const std::string key = "hsl" + std::to_string(m_hslAxis) + "_" + std::to_string(band);
        const QXDescriptor* d = QXDescriptorForKey(key);
        if (!d) return;
        m_captured.hslKey = key;
        m_bridge->beginParameter(d, m_nodeID, valueForDescriptor(d), m_time);
        return;
    }
    if (kind == "wheel") {
        const double m = r.width();
        // The wheel's area is a square, so its corners lie outside the disc; a press there starts
        // no gesture.
        if (std::hypot(point.x - r.midX(), point.y - r.midY()) > m / 2) return;
        const std::string i = std::to_string(m_captured.area.index);
        const QXDescriptor* dx = QXDescriptorForKey("grade" + i + "_0");
        const QXDescriptor* dy = QXDescriptorForKey("grade" + i + "_1");
        if (!dx || !dy) return;
        m_captured.xKey = dx->key;
        m_captured.yKey = dy->key;
        m_bridge->beginParameters({dx, dy}, m_nodeID,
                                  numbers({{dx->key, valueForDescriptor(dx)}, {dy->key, valueForDescriptor(dy)}}),
                                  m_time);
        updateGraphicAt(point);
        return;
    }
    if (kind == "spiderPlot") {
        const ns::Value data = spiderData();
        const qx::SpiderMesh mesh = QXSpiderMesh(data);
        std::int64_t chosen = -1;
        double best = 12 * s;
        // The centre is the last node, hence the inclusive bound. The nearest node within 12 units
        // wins, and of two equally near the lower index is kept.
        for (int k = 0; k <= mesh.centre(); ++k) {
            const double distance =
                std::hypot(r.minX() + mesh.x[k] * r.width() - point.x, r.minY() + mesh.y[k] * r.height() - point.y);
            if (distance < best || (distance == best && chosen < 0)) {
                best = distance;
                chosen = k;
            }
        }
        if (chosen < 0) return;
        m_selectedSpider = chosen;
        // Each drag step moves this copy by the whole travel since the press, so steps do not add
        // up on top of one another.
        m_captured.meshStart = ns::Value::data(qx::meshData(mesh));
        beginSpiderData();
    }
}

void QXViewerParameterPanel::updateGraphicAt(ns::Point point) {
    if (!m_bridge) return;
    const std::string& kind = m_captured.area.kind;
    const ns::Rect r = m_captured.area.rect;
    std::map<std::string, double> values;
    if (kind == "lensCenter" && m_captured.lensStart.size() == 2) {
        const ns::Rect& vp = m_viewport;
        // Travel is taken as a share of the viewport: on one 800 wide, 80 to the right moves a
        // centre of 0.5 to 0.6.
        values["lensCenterX"] = std::clamp(
            m_captured.lensStart["lensCenterX"] + (point.x - m_down.x) / std::max(vp.width(), 1.0), 0.0, 1.0);
        values["lensCenterY"] = std::clamp(
            m_captured.lensStart["lensCenterY"] + (point.y - m_down.y) / std::max(vp.height(), 1.0), 0.0, 1.0);
    } else if (kind == "lensStrength" && m_captured.lensStart.size() == 1) {
        values["lensStrength"] = std::clamp(
            m_captured.lensStart["lensStrength"] + (point.x - m_down.x) / std::max(m_viewport.width(), 1.0) * 400,
            -100.0, 100.0);
    } else if (kind == "curvePlot" && !m_captured.xKey.empty()) {
        std::vector<qx::QXCurvePoint> others;
        for (const CurvePoint& p : curvePoints()) others.push_back({p.xKey, p.yKey, p.x, p.y});
        const qx::QXCurveDragValue v = qx::QXCurveDragAt(
            point, {r.origin, {std::max(r.width(), 1.0), std::max(r.height(), 1.0)}}, others, m_captured.xKey);
        // The second stored number is an offset from the diagonal in hundredths, not a height;
        // channelSlots turns it back into a height with x + offset / 100.
        values[m_captured.xKey] = v.x;
        values[m_captured.yKey] = v.offset;
    } else if (kind == "hslPlot" && !m_captured.hslKey.empty()) {
        // The middle line is 0 and the full height spans 200. In a plot 160 high, a pointer 40
        // above the middle gives 40 / 160 * 200 = 50.
        const double value = std::clamp((r.midY() - point.y) / r.height() * 200, -100.0, 100.0);
        m_draftValues[m_captured.hslKey] = value;
        m_bridge->changeValue(value);
        return;
    } else if (kind == "wheel" && !m_captured.xKey.empty()) {
        const double dx = point.x - r.midX();
        // Screen y grows downward, so it is negated to make angles run counter-clockwise from the
        // right. A pointer straight below the centre gives -90, stored as 270. The second value is
        // the distance as a percentage of the radius, capped at 100.
        const double dy = r.midY() - point.y;
        double angle = std::atan2(dy, dx) * 180 / std::numbers::pi;
        if (angle < 0) angle += 360;
        values[m_captured.xKey] = angle;
        values[m_captured.yKey] = std::min(std::hypot(dx, dy) / (r.width() / 2) * 100, 100.0);
    } else if (kind == "spiderPlot" && m_selectedSpider >= 0 && m_captured.meshStart.isData()) {
        const qx::SpiderMesh start = QXSpiderMesh(m_captured.meshStart);
        qx::SpiderSelection selection;
        selection.set(std::size_t(m_selectedSpider));
        const qx::SpiderMesh moved = qx::moveMesh(start, selection, (point.x - m_down.x) / r.width(),
                                                  (point.y - m_down.y) / r.height());
        m_spiderDraft = ns::Value::data(qx::meshData(moved));
        m_bridge->changeSpider(m_spiderDraft);
        return;
    } else {
        return;
    }
    // valueForDescriptor looks at the draft first, so the graphic follows the pointer before the
    // bridge's snapshot does.
    for (const auto& [key, value] : values) m_draftValues[key] = value;
    m_bridge->changeValues(numbers(values));
}

// Call this before m_spiderDraft is set: spiderData prefers the draft, and the gesture has to
// begin from the node's stored mesh.
void QXViewerParameterPanel::beginSpiderData() {
    if (!m_bridge) return;
    // A node without a stored mesh begins from "none" (empty data), as the bridge
    // compares the begin mesh with what the host holds.
    const ns::Value mesh = spiderData();
    m_bridge->beginSpider(mesh.isData() ? mesh : ns::Value::data(ns::Bytes{}), m_nodeID, graphicValue("spiderEnabled"),
                          m_time);
}

void QXViewerParameterPanel::deleteSelectedPoint() {
    const std::string selected = m_selectedX;
    m_selectedX.clear();
    if (!m_bridge) return;
    for (const CurvePoint& p : curvePoints()) {
        if (p.xKey != selected) continue;
        const QXDescriptor* dx = QXDescriptorForKey(p.xKey);
        const QXDescriptor* dy = QXDescriptorForKey(p.yKey);
        if (!dx || !dy) return;
        m_bridge->beginParameters({dx, dy}, m_nodeID,
                                  numbers({{dx->key, valueForDescriptor(dx)}, {dy->key, valueForDescriptor(dy)}}),
                                  m_time);
        // An x of -1 marks the slot as unused, so a point is deleted by writing values and its
        // slot can be taken again by a later press.
        const std::map<std::string, double> values{{p.xKey, -1.0}, {p.yKey, 0.0}};
        m_bridge->changeValues(numbers(values));
        finishCurveWithValues(values);
        return;
    }
}

// Applies one button's change to a copy of the mesh and sends it as a complete gesture. Cases that
// cannot act return before beginSpiderData, so no gesture is left open.
void QXViewerParameterPanel::spiderAction(std::int64_t action) {
    if (!m_bridge || !m_snapshot.isDictionary() || !node()) return;
    qx::SpiderMesh mesh = QXSpiderMesh(spiderData());
    const int hues = mesh.hues;
    const int rings = mesh.rings;
    const int centre = mesh.centre();
    // The centre and the outermost ring stay pinned in every action that sets pins here. With 3
    // rings the outer nodes are 2, 5, 8 and so on.
    const auto outer = [&](std::int64_t i) { return i == centre || i % rings == rings - 1; };
    switch (action) {
    case 0:
        for (int i = 0; i < centre; ++i) {
            const ns::Point p = neutralNode(i, hues, rings);
            mesh.x[i] = float(p.x);
            mesh.y[i] = float(p.y);
            mesh.pins[i] = outer(i) ? 1 : 0;
        }
        mesh.x[centre] = mesh.y[centre] = 0.5f;
        mesh.pins[centre] = 1;
        break;
    case 1:
        if (m_selectedSpider < 0 || m_selectedSpider > centre) return;
        mesh.pins[m_selectedSpider] = outer(m_selectedSpider) ? 1 : (mesh.pins[m_selectedSpider] ? 0 : 1);
        break;
    case 2:
        if (m_selectedSpider < 0 || m_selectedSpider > centre) return;
        if (m_selectedSpider == centre) {
            mesh.x[centre] = mesh.y[centre] = 0.5f;
        } else {
            const ns::Point p = neutralNode(int(m_selectedSpider), hues, rings);
            mesh.x[m_selectedSpider] = float(p.x);
            mesh.y[m_selectedSpider] = float(p.y);
        }
        break;
    case 3:
        // Ring counts are passed as rings + 1, the number the button's title shows, so this keeps
        // the rings while stepping the hues. The selection is dropped because node numbers depend
        // on both counts.
        mesh = qx::resampleMesh(mesh, nextCount(hues), rings + 1);
        m_selectedSpider = -1;
        break;
    case 4:
        mesh = qx::resampleMesh(mesh, hues, nextCount(rings + 1));
        m_selectedSpider = -1;
        break;
    default:
        return;
    }
    beginSpiderData();
    m_bridge->changeSpider(ns::Value::data(qx::meshData(mesh)));
    m_bridge->endGesture();
}

void QXViewerParameterPanel::clickArea(const QXViewerPanelArea& a) {
    const std::string& kind = a.kind;
    if (kind == "channel") {
        m_channel = a.index;
        m_selectedX.clear();
        return;
    }
    if (kind == "deletePoint") {
        deleteSelectedPoint();
        return;
    }
    if (kind == "close") {
        m_visible = false;
        return;
    }
    if (kind == "open") {
        // Either way the chooser closes, so an opened card shows its rows or graphic.
        m_open = !m_open;
        m_catalog = false;
        return;
    }
    if (kind == "graphMode") {
        m_graphMode = !m_graphMode;
        return;
    }
    if (kind == "catalog") {
        m_catalog = !m_catalog;
        return;
    }
    if (kind == "module") {
        for (const QXViewerPanelNode& n : m_nodes) {
            if (n.id != a.nodeID) continue;
            switchNode(n.id);
            m_catalog = false;
            m_page = 0;
            return;
        }
        return;
    }
    // The same buttons page the chooser or the rows, whichever is showing, and wrap at both ends.
    // Twelve rows at five a page make (12 + 4) / 5 = 3 pages, so previous from page 0 goes to (0 -
    // 1 + 3) % 3 = 2.
    if (kind == "previous" || kind == "next") {
        const std::int64_t count = m_catalog ? std::int64_t(m_nodes.size()) : std::int64_t(m_rows.size());
        const std::int64_t capacity = std::max<std::int64_t>(m_catalog ? m_catalogCapacity : m_capacity, 1);
        const std::int64_t pages = std::max<std::int64_t>((count + capacity - 1) / capacity, 1);
        std::int64_t& page = m_catalog ? m_catalogPage : m_page;
        page = kind == "previous" ? (page - 1 + pages) % pages : (page + 1) % pages;
        return;
    }
    if (kind == "hslAxis") {
        m_hslAxis = a.index;
        return;
    }
    if (kind == "spiderAction") {
        spiderAction(a.index);
        return;
    }
    const QXDescriptor* d = a.descriptor;
    // The kinds below edit a value and need a descriptor, a snapshot and a bridge. Areas without a
    // descriptor, such as the curve grip, end here.
    if (!d || !m_snapshot.isDictionary() || !m_bridge) return;
    const double current = valueForDescriptor(d);
    double next = current;
    if (kind == "reset") {
        next = d->defaultValue;
    } else if (kind == "bool" || kind == "headerBool") {
        next = current > 0.5 ? 0 : 1;
    } else if (kind == "choice") {
        if (d->options.empty()) return;
        if (!d->values.empty()) {
            // The search starts at the last index, so with lists of equal length a current value
            // that is not listed moves on to the first. With values 4, 8, 16 and a current 8, the
            // next is 16.
            std::size_t at = d->values.size() - 1;
            for (std::size_t i = 0; i < d->values.size(); ++i) {
                if (d->values[i] == std::round(current)) at = i;
            }
            next = d->values[(at + 1) % std::min(d->values.size(), d->options.size())];
        } else {
            const std::int64_t count = std::int64_t(d->options.size());
            const std::int64_t index = std::isfinite(current) ? std::int64_t(std::llround(current)) : -1;
            // Without a value list the value is the option's index. The second modulo keeps a
            // negative index in range: with 3 options, -5 gives (-4 % 3 + 3) % 3 = 2, and a value
            // that is not finite leads to option 0.
            next = double(((index + 1) % count + count) % count);
        }
    }
    // The gesture opens with the current value and closes at once, so one click is one gesture.
    m_bridge->beginParameter(d, m_nodeID, current, m_time);
    m_bridge->changeValue(next);
    m_bridge->endGesture();
}
