// SPDX-License-Identifier: Apache-2.0
// The spider disc: geometry, drawing, the edit operations, mouse and keys.
#include "inspector/QXSpiderDisc.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <string>

#include "appkit/NSBezierPath.h"
#include "appkit/NSEvent.h"
#include "appkit/NSWindow.h"
#include "inspector/QXEditorEvents.h"
#include "inspector/QXTheme.h"

namespace qx {

namespace {

// Turns mouse, key and accessibility input into edits of a polar mesh whose node index is spoke *
// rings + ring, with the centre as the last node. Mesh edits change m_mesh or m_pinned, then call
// notifyChange, which writes the pins into the mesh, refreshes the legacy grade and calls the
// changed block; selection edits stop at describeSelection. A press stores the mesh, grade, pins
// and selection, from which dragging and Escape work. Loading through setMeshData, setPinData or
// setGrade reports no change, so an owner can push state without getting it back.
constexpr int kLegacyHues = 16;
constexpr int kLegacyRings = 5;
constexpr float kHitRadius = 14;

bool sameBytes(const void* a, const void* b, std::size_t n) { return std::memcmp(a, b, n) == 0; }

}  // namespace

// A 332 x 300 view yields side 268 at origin (32, 16). Bounds under 32 points give a negative
// side, which is why drawing and dragging test for s > 0.
ns::Rect QXSpiderDiscRect(ns::Size bounds) {
    const double s = std::min(bounds.width, bounds.height) - 32;
    return {(bounds.width - s) / 2, (bounds.height - s) / 2, s, s};
}

ns::Point QXSpiderNodePoint(ns::Size bounds, const SpiderMesh& mesh, std::int64_t node) {
    const ns::Rect r = QXSpiderDiscRect(bounds);
    if (node < 0 || node >= kSpiderMaxNodes) return r.origin;
    return {r.origin.x + double(mesh.x[node]) * r.size.width, r.origin.y + double(mesh.y[node]) * r.size.width};
}

std::int64_t QXSpiderHitNode(ns::Size bounds, const SpiderMesh& mesh, ns::Point point) {
    const std::int64_t count = std::clamp<std::int64_t>(std::int64_t(mesh.hues) * mesh.rings + 1, 0, kSpiderMaxNodes);
    std::int64_t best = -1;
    float bestDistance = kHitRadius;
    for (std::int64_t n = 0; n < count; ++n) {
        const ns::Point p = QXSpiderNodePoint(bounds, mesh, n);
        const float d = static_cast<float>(std::hypot(p.x - point.x, p.y - point.y));
        if (d < bestDistance) {
            bestDistance = d;
            best = n;
        }
    }
    return best;
}

QXSpiderDisc::QXSpiderDisc(ns::Rect frame) : ns::View(frame) {
    // The grade comes before the grid because legacyGrid copies its node positions from m_grade.
    m_grade = neutralLegacyGrade();
    m_mesh = legacyGrid({});
    m_variableMesh = false;
    m_selected = -1;
    setPinData({});
    m_interactionEnabled = true;
    setAccessibilityElement(true);
    setAccessibilityRole("AXButton");
    setAccessibilityLabel("蜘蛛盘，拖动一点联动同列自由点");
    setAccessibilityHelp(std::string("拖动一点，同一色相列的自由点自动联动。固定点仍可直接拖动。") +
                         ns::EventCommandKeyName + " 多选，Shift 固定，右键复位。Tab 切点，方向键微调，Escape 取消。");
}

QXSpiderDisc::~QXSpiderDisc() { finishGesture(); }

// The centre needs its own test because the remainder misses it: with 16 spokes of 5 rings the
// outer nodes are 4, 9 and so on to 79, while the centre is 80 and 80 % 5 is 0.
bool QXSpiderDisc::isFixedNode(std::int64_t node) const {
    return node == std::int64_t(m_mesh.hues) * m_mesh.rings || node % m_mesh.rings == m_mesh.rings - 1;
}

SpiderMesh QXSpiderDisc::legacyGrid(const ns::Bytes& pins) const {
    SpiderMesh mesh{};
    mesh.hues = kLegacyHues;
    mesh.rings = kLegacyRings;
    std::copy_n(m_grade.spiderX, kLegacySpiderNodes, mesh.x);
    std::copy_n(m_grade.spiderY, kLegacySpiderNodes, mesh.y);
    const bool usePins = pins.size() == std::size_t(kLegacySpiderNodes);
    for (int i = 0; i < kLegacySpiderNodes; ++i) {
        const bool always = i == kLegacySpiderNodes - 1 || i % kLegacyRings == kLegacyRings - 1;
        mesh.pins[i] = (always || (usePins && pins[std::size_t(i)] != 0)) ? 1 : 0;
    }
    return mesh;
}

ns::Bytes QXSpiderDisc::meshData() const { return m_variableMesh ? qx::meshData(m_mesh) : ns::Bytes{}; }

void QXSpiderDisc::setMeshData(const ns::Bytes& data) {
    const int oldHues = m_mesh.hues;
    const int oldRings = m_mesh.rings;
    SpiderMesh candidate{};
    if (data.size() == kSpiderMeshSize) std::memcpy(&candidate, data.data(), kSpiderMeshSize);
    if (data.size() == kSpiderMeshSize && validMesh(candidate)) {
        m_mesh = candidate;
        m_variableMesh = true;
    } else {
        // pinData reads the old mesh before the assignment replaces it, so the pins carry over to
        // the legacy grid while the positions come from m_grade.
        m_mesh = legacyGrid(pinData());
        m_variableMesh = false;
    }
    // Selected indices lose their meaning when the resolution changes: node 7 is spoke 1, ring 2
    // with 5 rings, but spoke 0, ring 7 with 11. The drag is dropped too, as its stored start mesh
    // has the old layout.
    if (m_mesh.hues != oldHues || m_mesh.rings != oldRings) {
        m_marquee = false;
        m_dragging = false;
        finishGesture();
        m_selection.clear();
        m_selected = -1;
    }
    updatePins();
    setNeedsDisplay(true);
}

ns::Bytes QXSpiderDisc::pinData() const {
    const SpiderMesh legacy = resampleMesh(m_mesh, kLegacyHues, kLegacyRings + 1);
    return ns::Bytes(legacy.pins, legacy.pins + kLegacySpiderNodes);
}

void QXSpiderDisc::setPinData(const ns::Bytes& data) {
    if (!m_variableMesh) {
        m_mesh = legacyGrid(data);
        updatePins();
    }
    setNeedsDisplay(true);
}

void QXSpiderDisc::setGrade(const QXGrade& grade) {
    const bool moved = !sameBytes(grade.spiderX, m_grade.spiderX, sizeof grade.spiderX) ||
                       !sameBytes(grade.spiderY, m_grade.spiderY, sizeof grade.spiderY);
    // Must precede setMeshData, whose legacy grid reads m_grade. Unchanged positions leave the
    // mesh and its mode alone; changed ones drop a variable mesh.
    m_grade = grade;
    if (moved) setMeshData({});
    setNeedsDisplay(true);
}

void QXSpiderDisc::updatePins() {
    // m_pinned is a working copy of the mesh's pin flags. Refresh it after replacing m_mesh, or
    // notifyChange would write the previous mesh's pins into the new one.
    m_pinned.clear();
    for (std::int64_t i = 0; i < nodeCount(); ++i)
        if (m_mesh.pins[i]) m_pinned.insert(i);
}

void QXSpiderDisc::notifyChange() {
    // The pins go into the mesh before the block runs, because a listener may read meshData from
    // inside it. Fixed nodes are written as pinned even when m_pinned lacks them.
    for (std::int64_t i = 0; i < nodeCount(); ++i) m_mesh.pins[i] = (isFixedNode(i) || m_pinned.count(i)) ? 1 : 0;
    m_grade = meshLegacyGrade(m_grade, m_mesh);
    if (m_changed) m_changed(m_grade, pinData());
    describeSelection();
    setNeedsDisplay(true);
}

void QXSpiderDisc::describeSelection() {
    if (!m_selectionChanged) return;
    char text[256];
    std::snprintf(text, sizeof text, "拖动主点，同列自由点联动 · 已选 %lu 点\n%s 多选 · Shift 固定 · 右键复位",
                  static_cast<unsigned long>(m_selection.size()), ns::EventCommandKeyName);
    m_selectionChanged(text);
}

void QXSpiderDisc::finishGesture() {
    if (!m_gestureActive) return;
    // Clearing the flag before the call makes a nested or repeated finishGesture return early, so
    // one begin gets at most one end.
    m_gestureActive = false;
    if (m_gesture) m_gesture(false);
}

void QXSpiderDisc::viewWillMoveToWindow(ns::Window* window) {
    if (!window) finishGesture();
}

void QXSpiderDisc::moveFrom(const QXGrade& base, float dx, float dy) {
    if (m_selection.empty() || (dx == 0 && dy == 0)) return;
    SpiderSelection set;
    for (std::int64_t i : m_selection)
        if (i >= 0 && i < kSpiderMaxNodes) set.set(std::size_t(i));
    // A drag passes its whole displacement since the press, so it must start from the pressed
    // mesh; starting from m_mesh would add earlier movement again. Key nudges outside a drag build
    // on the current mesh.
    const SpiderMesh& from = m_dragging ? m_dragStartMesh : m_mesh;
    const SpiderMesh result = moveMesh(from, set, dx, dy);
    if (sameBytes(&result, &m_mesh, sizeof m_mesh)) return;
    m_mesh = result;
    m_grade = base;
    m_grade.spiderEnabled = 1;
    // The moved mesh brings its own pins; they are loaded first because notifyChange rewrites the
    // mesh's pins from m_pinned.
    updatePins();
    notifyChange();
}

void QXSpiderDisc::changeHueCount(std::int64_t hues, std::int64_t saturationPoints) {
    // Saturation points include the centre, so 12 by 12 becomes 12 spokes of 11 rings plus the
    // centre, 133 nodes. Asking for the current counts returns early and reports nothing.
    const auto allowed = [](std::int64_t n) { return n == 6 || n == 8 || n == 12 || n == 16 || n == 24; };
    if (!m_interactionEnabled || !allowed(hues) || !allowed(saturationPoints)) return;
    if (hues == hueCount() && saturationPoints == saturationCount()) return;
    finishGesture();
    m_marquee = false;
    m_dragging = false;
    m_mesh = resampleMesh(m_mesh, int(hues), int(saturationPoints));
    m_variableMesh = true;
    m_selection.clear();
    m_selected = -1;
    updatePins();
    notifyChange();
}

void QXSpiderDisc::resetMesh() {
    m_mesh = neutralMesh(m_mesh.hues, m_mesh.rings + 1);
    m_variableMesh = true;
    m_selection.clear();
    m_selected = -1;
    updatePins();
    notifyChange();
}

void QXSpiderDisc::resetSelected() {
    if (!m_interactionEnabled) return;
    const std::int64_t centre = nodeCount() - 1;
    for (std::int64_t n : m_selection) {
        if (n < 0 || n > centre) continue;
        // Ring -1 on spoke 0 addresses the centre. For the others, quotient and remainder split
        // the index: with 5 rings, node 17 is spoke 3, ring 2.
        const SpiderPoint p = n == centre ? neutralPosition(m_mesh.hues, m_mesh.rings, 0, -1)
                                          : neutralPosition(m_mesh.hues, m_mesh.rings, int(n / m_mesh.rings),
                                                            int(n % m_mesh.rings));
        m_mesh.x[n] = p.x;
        m_mesh.y[n] = p.y;
        if (!isFixedNode(n)) m_pinned.erase(n);
    }
    notifyChange();
}

void QXSpiderDisc::toggleLock() {
    if (!m_interactionEnabled || m_selection.empty()) return;
    // A mixed selection is pinned as a whole; unpinning needs it to be fully pinned already. With
    // nodes 1 and 4 of a 5-ring mesh pinned, the toggle frees 1 but keeps 4, which lies on the
    // outer ring.
    const bool allPinned =
        std::all_of(m_selection.begin(), m_selection.end(), [this](std::int64_t n) { return m_pinned.count(n) > 0; });
    for (std::int64_t n : m_selection) {
        if (!allPinned) m_pinned.insert(n);
        else if (!isFixedNode(n)) m_pinned.erase(n);
    }
    notifyChange();
}

void QXSpiderDisc::selectRing() {
    const std::int64_t rings = m_mesh.rings;
    const std::int64_t centre = nodeCount() - 1;
    // Collected apart so that the loop does not walk over the nodes it adds. The centre belongs to
    // no ring and is skipped. With 16 spokes of 5 rings, node 17 adds 2, 7, 12 and so on up to 77.
    QXIndexSet added;
    for (std::int64_t n : m_selection) {
        if (n < 0 || n >= centre) continue;
        for (std::int64_t s = 0; s < m_mesh.hues; ++s) added.insert(s * rings + n % rings);
    }
    m_selection.insert(added.begin(), added.end());
    describeSelection();
    setNeedsDisplay(true);
}

void QXSpiderDisc::selectSpoke() {
    const std::int64_t rings = m_mesh.rings;
    const std::int64_t centre = nodeCount() - 1;
    QXIndexSet added;
    for (std::int64_t n : m_selection) {
        if (n < 0 || n >= centre) continue;
        // Integer division drops the ring part: with 5 rings, node 17 gives 17 / 5 * 5 = 15, so
        // nodes 15 to 19 are added.
        for (std::int64_t r = 0; r < rings; ++r) added.insert(n / rings * rings + r);
    }
    m_selection.insert(added.begin(), added.end());
    describeSelection();
    setNeedsDisplay(true);
}

void QXSpiderDisc::drawRect(const ns::Rect&) {
    const ns::Rect disc = discRect();
    const double s = disc.size.width;
    if (!(s > 0)) return;
    const ns::Point c{disc.midX(), disc.midY()};
    const double radius = s / 2;
    const auto polar = [&](double r, double a) { return ns::Point{c.x + r * std::cos(a), c.y + r * std::sin(a)}; };

    // The hue/saturation background: 64 sectors x 5 bands; angles grow clockwise on
    // screen because y grows downward, like the node positions.
    for (int i = 0; i < 64; ++i) {
        const double a0 = i * std::numbers::pi / 32;
        const double a1 = (i + 1) * std::numbers::pi / 32;
        for (int j = 0; j < 5; ++j) {
            const double r0 = radius * j / 5;
            const double r1 = radius * (j + 1) / 5;
            ns::BezierPath cell;
            cell.moveToPoint(polar(r0, a0));
            cell.lineToPoint(polar(r1, a0));
            cell.lineToPoint(polar(r1, a1));
            cell.lineToPoint(polar(r0, a1));
            cell.closePath();
            ns::Color::colorWithCalibratedHue(i / 64.0, (j + 1) / 5.0, 0.47, 1).setFill();
            cell.fill();
        }
    }

    const int hues = m_mesh.hues;
    const int rings = m_mesh.rings;
    const std::int64_t centre = nodeCount() - 1;
    ns::Color::colorWithCalibratedWhite(1, 0.3).setStroke();
    for (int r = 0; r < rings; ++r) {
        ns::BezierPath ring;
        ring.moveToPoint(point(r));
        for (int k = 1; k < hues; ++k) ring.lineToPoint(point(std::int64_t(k) * rings + r));
        ring.lineToPoint(point(r));
        ring.stroke();
    }
    for (int k = 0; k < hues; ++k) {
        ns::BezierPath spoke;
        spoke.moveToPoint(point(centre));
        for (int r = 0; r < rings; ++r) spoke.lineToPoint(point(std::int64_t(k) * rings + r));
        spoke.stroke();
    }

    // Dots come after the lines so that they stay on top, and the bound includes the centre node.
    for (std::int64_t n = 0; n <= centre; ++n) {
        const ns::Point p = point(n);
        const bool isSelected = m_selection.count(n) > 0;
        const double r = isSelected ? 4.5 : 2.6;
        ns::BezierPath dot = ns::BezierPath::bezierPathWithOvalInRect({p.x - r, p.y - r, 2 * r, 2 * r});
        (isSelected ? QXThemeColor("accent") : ns::Color::colorWithCalibratedWhite(1, 0.85)).setFill();
        dot.fill();
        if (isSelected) {
            ns::Color::whiteColor().setStroke();
            dot.stroke();
        }
        if (m_pinned.count(n)) {
            ns::Color::blackColor().setFill();
            ns::BezierPath::fillRect({p.x - 1, p.y - 1, 2, 2});
        }
    }

    if (m_marquee) {
        ns::BezierPath box = ns::BezierPath::bezierPathWithRect(
            {std::min(m_dragOrigin.x, m_marqueeEnd.x), std::min(m_dragOrigin.y, m_marqueeEnd.y),
             std::fabs(m_marqueeEnd.x - m_dragOrigin.x), std::fabs(m_marqueeEnd.y - m_dragOrigin.y)});
        box.setLineWidth(1.25);
        QXThemeColor("accent").setStroke();
        box.stroke();
    }
}

void QXSpiderDisc::mouseDown(const ns::Event& event) {
    if (!m_interactionEnabled) return;
    if (ns::Window* w = window()) w->makeFirstResponder(this);
    const ns::Point p = QXLocalPoint(*this, event);
    const std::int64_t hit = hitPoint(p);
    m_dragOrigin = p;
    m_marqueeEnd = p;
    // Taken before the press changes anything: dragging moves from this mesh, the marquee adds to
    // this selection, and Escape restores from these copies.
    m_dragStartGrade = m_grade;
    m_dragStartMesh = m_mesh;
    m_selectionAtStart = m_selection;
    m_pinsAtStart = m_pinned;
    m_marquee = false;
    m_dragging = false;
    m_selected = hit;
    const ns::EventModifierFlags flags = event.modifierFlags();
    if (hit < 0) {
        m_marquee = true;
        // Without Command the stored selection is emptied too, since mouseDragged rebuilds the
        // selection from it; otherwise the old nodes would come back on the first movement.
        if (!(flags & ns::EventModifierFlagCommand)) {
            m_selection.clear();
            m_selectionAtStart.clear();
        }
    } else if (flags & ns::EventModifierFlagShift) {
        m_pinned.insert(hit);
        notifyChange();
    } else if (flags & ns::EventModifierFlagCommand) {
        if (!m_selection.erase(hit)) m_selection.insert(hit);
    } else {
        // A press on a node already selected keeps the group, so the whole group can be dragged.
        if (!m_selection.count(hit)) m_selection = {hit};
        // The second press of a double click resets instead of arming a drag. Arming sends no
        // gesture yet; mouseDragged does that on the first movement.
        if (event.clickCount() >= 2) resetSelected();
        else m_dragging = true;
    }
    describeSelection();
    setNeedsDisplay(true);
}

void QXSpiderDisc::mouseDragged(const ns::Event& event) {
    if (!m_interactionEnabled) return;
    const ns::Point p = QXLocalPoint(*this, event);
    if (m_marquee) {
        m_marqueeEnd = p;
        const ns::Rect box{std::min(m_dragOrigin.x, p.x), std::min(m_dragOrigin.y, p.y),
                           std::fabs(p.x - m_dragOrigin.x), std::fabs(p.y - m_dragOrigin.y)};
        // Restarting from the stored selection lets nodes drop out again when the box shrinks.
        m_selection = m_selectionAtStart;
        for (std::int64_t n = 0; n < nodeCount(); ++n) {
            const ns::Point q = point(n);
            if (q.x >= box.minX() && q.x <= box.maxX() && q.y >= box.minY() && q.y <= box.maxY()) m_selection.insert(n);
        }
        describeSelection();
        setNeedsDisplay(true);
    } else if (m_dragging) {
        // The begin call goes out once, ahead of the first mesh change, so the edits of the drag
        // fall inside the gesture. A click without movement opens none.
        if (!m_gestureActive) {
            m_gestureActive = true;
            if (m_gesture) m_gesture(true);
        }
        const double s = discRect().size.width;
        if (!(s > 0)) return;
        // Points become fractions of the disc side: with side 268, a movement of 26.8 points gives
        // 0.1.
        moveFrom(m_dragStartGrade, static_cast<float>((p.x - m_dragOrigin.x) / s),
                 static_cast<float>((p.y - m_dragOrigin.y) / s));
    }
}

void QXSpiderDisc::mouseUp(const ns::Event&) {
    if (!m_interactionEnabled) return;
    m_marquee = false;
    m_dragging = false;
    finishGesture();
    setNeedsDisplay(true);
}

void QXSpiderDisc::rightMouseDown(const ns::Event& event) {
    if (!m_interactionEnabled) return;
    const std::int64_t hit = hitPoint(QXLocalPoint(*this, event));
    if (hit < 0) return;
    m_selected = hit;
    // resetSelected works on m_selection, so the node is selected just for the reset. m_selected
    // keeps it afterwards, so Tab continues from there.
    m_selection = {hit};
    resetSelected();
    m_selection.clear();
    describeSelection();
}

void QXSpiderDisc::keyDown(const ns::Event& event) {
    if (!m_interactionEnabled) return;
    const bool shift = (event.modifierFlags() & ns::EventModifierFlagShift) != 0;
    const bool command = (event.modifierFlags() & ns::EventModifierFlagCommand) != 0;
    const float step = shift ? 0.02f : 0.005f;
    const char32_t key = QXKeyCharacter(event);
    const std::int64_t count = nodeCount();
    switch (key) {
        case 0x1B:  // Escape
            if (m_dragging) {
                // The restored mesh is reported while a begun gesture is still open, so the
                // cancellation belongs to it. m_pinned has to be restored with the mesh because
                // notifyChange writes the pins from it.
                m_grade = m_dragStartGrade;
                m_mesh = m_dragStartMesh;
                m_pinned = m_pinsAtStart;
                notifyChange();
            }
            if (m_marquee) m_selection = m_selectionAtStart;
            m_marquee = false;
            m_dragging = false;
            finishGesture();
            setNeedsDisplay(true);
            return;
        case 8:
        case 127: resetSelected(); return;
        case 9:
        case 0x19:  // Tab, and Shift-Tab's back-tab character
            // Adding multiples of count keeps the left operand of % from going negative. With 81
            // nodes, forward from 80 gives 162 % 81 = 0, and back from 0 gives 161 % 81 = 80.
            m_selected = shift || key == 0x19 ? (m_selected + 2 * count - 1) % count : (m_selected + 1 + count) % count;
            m_selection = {m_selected};
            describeSelection();
            setNeedsDisplay(true);
            return;
        case ' ': toggleLock(); return;
        case kUpArrowCharacter: moveFrom(m_grade, 0, -step); return;
        case kDownArrowCharacter: moveFrom(m_grade, 0, step); return;
        case kLeftArrowCharacter: moveFrom(m_grade, -step, 0); return;
        case kRightArrowCharacter: moveFrom(m_grade, step, 0); return;
        default: break;
    }
    if (command && (key == 'a' || key == 'A')) {
        for (std::int64_t n = 0; n < count; ++n) m_selection.insert(n);
        describeSelection();
        setNeedsDisplay(true);
        return;
    }
    ns::View::keyDown(event);
}

ns::Value QXSpiderDisc::accessibilityValue() const {
    // Without a primary node the lowest selected index stands in, as the set is ordered. The
    // number in the text is one-based: index 0 reads as 1.
    const std::int64_t primary = m_selected >= 0 ? m_selected : (m_selection.empty() ? -1 : *m_selection.begin());
    if (primary < 0 || primary >= nodeCount()) return ns::Value("拖动一点，周围自由点自动联动");
    char text[256];
    std::snprintf(text, sizeof text, "已选 %lu 点，主点 %ld，X %.4f，Y %.4f，固定点仍可拖动",
                  static_cast<unsigned long>(m_selection.size()), static_cast<long>(primary + 1),
                  double(m_mesh.x[primary]), double(m_mesh.y[primary]));
    return ns::Value(std::string(text));
}

bool QXSpiderDisc::accessibilityPerformPress() {
    if (ns::Window* w = window()) w->makeFirstResponder(this);
    // An empty selection gets node 0, so the arrow keys have something to move right after the
    // press.
    if (m_selection.empty()) {
        m_selected = 0;
        m_selection = {0};
    }
    describeSelection();
    setNeedsDisplay(true);
    return true;
}

}  // namespace qx
