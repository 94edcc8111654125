// SPDX-License-Identifier: Apache-2.0
// QXSpiderDisc: the interactive editor of the spider mesh. It draws the
// hue/saturation background, the spokes, the rings and the nodes, and lets the user
// select (click, Command-click, marquee, Tab), drag (the free nodes of a spoke
// follow), nudge, pin (Shift-click, Space) and reset (right click, double click,
// Delete) nodes; Escape during a drag restores the mesh and pins of the press. It
// keeps its own copy of the mesh and reports every edit through its `changed` block;
// its owner (the spider panel) writes the project from `meshData`.
//
// Modes: "variable mesh" once a valid mesh blob, a resolution change or a reset has
// been applied; before that the legacy mode shows the fixed 16 x 5 grid of the legacy
// grade record (and `meshData` is empty, meaning none).
//
// Geometry (flipped view): the disc is the square of side s = min(W, H) - 32 centred
// in the bounds; node n is drawn at origin + (x[n], y[n]) * s.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "appkit/NSView.h"
#include "effect/QXSpiderMesh.h"
#include "foundation/NSValue.h"
#include "inspector/QXSpiderResample.h"

namespace qx {

using QXIndexSet = std::set<std::int64_t>;

// Disc geometry as pure functions of the bounds size and the mesh.
ns::Rect QXSpiderDiscRect(ns::Size bounds);
ns::Point QXSpiderNodePoint(ns::Size bounds, const SpiderMesh& mesh, std::int64_t node);
// The node nearest to the point among those closer than 14 points (distance compared
// in float, strictly less; the lower index wins a tie), or -1.
std::int64_t QXSpiderHitNode(ns::Size bounds, const SpiderMesh& mesh, ns::Point point);

class QXSpiderDisc : public ns::View {
public:
    using ChangedBlock = std::function<void(const QXGrade& grade, const ns::Bytes& pinData)>;
    using SelectionChangedBlock = std::function<void(const std::string& status)>;
    using GestureBlock = std::function<void(bool begin)>;

    explicit QXSpiderDisc(ns::Rect frame = {});
    ~QXSpiderDisc() override;

    // The 4988-byte mesh in variable-mesh mode; empty (none) in legacy mode.
    ns::Bytes meshData() const;
    // A valid 4988-byte mesh becomes the mesh; anything else (empty included) rebuilds
    // the legacy grid. Never reports a change.
    void setMeshData(const ns::Bytes& data);
    const SpiderMesh& mesh() const { return m_mesh; }
    bool variableMesh() const { return m_variableMesh; }

    std::int64_t hueCount() const { return m_mesh.hues; }
    std::int64_t saturationCount() const { return m_mesh.rings + 1; }
    std::int64_t nodeCount() const { return std::int64_t(m_mesh.hues) * m_mesh.rings + 1; }

    // The mesh's pins on the legacy 16 x 6 grid (81 bytes).
    ns::Bytes pinData() const;
    void setPinData(const ns::Bytes& data);
    const QXGrade& grade() const { return m_grade; }
    void setGrade(const QXGrade& grade);

    // Edits.
    void changeHueCount(std::int64_t hues, std::int64_t saturationPoints);
    void resetMesh();
    void resetSelected();
    void toggleLock();
    void selectRing();
    void selectSpoke();
    void moveFrom(const QXGrade& base, float dx, float dy);

    ns::Rect discRect() const { return QXSpiderDiscRect(bounds().size); }
    ns::Point point(std::int64_t node) const { return QXSpiderNodePoint(bounds().size, m_mesh, node); }
    std::int64_t hitPoint(ns::Point p) const { return QXSpiderHitNode(bounds().size, m_mesh, p); }

    void updatePins();
    void notifyChange();
    void describeSelection();
    void finishGesture();

    std::int64_t selected() const { return m_selected; }
    void setSelected(std::int64_t selected) { m_selected = selected; }
    QXIndexSet& selection() { return m_selection; }
    QXIndexSet& pinned() { return m_pinned; }
    bool interactionEnabled() const { return m_interactionEnabled; }
    void setInteractionEnabled(bool enabled) { m_interactionEnabled = enabled; }
    bool isDragging() const { return m_dragging; }
    bool isMarqueeActive() const { return m_marquee; }

    void setChanged(ChangedBlock block) { m_changed = std::move(block); }
    void setSelectionChanged(SelectionChangedBlock block) { m_selectionChanged = std::move(block); }
    void setGesture(GestureBlock block) { m_gesture = std::move(block); }

    bool isFlipped() const override { return true; }
    bool acceptsFirstResponder() const override { return true; }
    void drawRect(const ns::Rect& dirtyRect) override;
    void mouseDown(const ns::Event& event) override;
    void mouseDragged(const ns::Event& event) override;
    void mouseUp(const ns::Event& event) override;
    void rightMouseDown(const ns::Event& event) override;
    void keyDown(const ns::Event& event) override;
    void viewWillMoveToWindow(ns::Window* window) override;
    ns::Value accessibilityValue() const override;
    bool accessibilityPerformPress();

private:
    SpiderMesh legacyGrid(const ns::Bytes& pins) const;
    bool isFixedNode(std::int64_t node) const;

    SpiderMesh m_mesh{};
    SpiderMesh m_dragStartMesh{};
    QXGrade m_dragStartGrade{};
    bool m_variableMesh = false;
    QXGrade m_grade{};
    QXIndexSet m_selection;
    std::int64_t m_selected = -1;
    QXIndexSet m_pinned;
    QXIndexSet m_selectionAtStart;
    QXIndexSet m_pinsAtStart;
    bool m_marquee = false;
    bool m_dragging = false;
    bool m_gestureActive = false;
    ns::Point m_dragOrigin;
    ns::Point m_marqueeEnd;
    bool m_interactionEnabled = true;
    ChangedBlock m_changed;
    SelectionChangedBlock m_selectionChanged;
    GestureBlock m_gesture;
};

}  // namespace qx
