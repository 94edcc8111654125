// SPDX-License-Identifier: Apache-2.0
// The in-viewer tool rail: layout, hit testing, mouse handling and tool activation.
// Its drawing (buttons, drawn icons, tooltips) is in QXViewerControls+Drawing.cpp.
#include "viewer/QXViewerControls.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "effect/QXModel.h"
#include "effect/QXToolRemoval.h"
#include "effect/QXToolState.h"
#include "effect/QXUniforms.h"
#include "plugin/QXViewerParameterBridge.h"
#include "viewer/QXViewerParameterPanel.h"

namespace {

// The key ties a button to its behaviour: activateTool compares it with the tool names and, for a
// tool with a floating panel, passes it on as the panel's tool type.
struct ToolEntry {
    const char* key;
    const char* title;
    const char* symbol;
};

// Left to right on the rail.
constexpr ToolEntry kTools[] = {
    {"curve", "曲线", "point.topleft.down.to.point.bottomright.curvepath"},
    {"lens", "畸变修复", "pincushion-grid"},
    {"skin", "肤色", "person.crop.circle"},
    {"look", "LUT", "square.stack.3d.up"},
    {"whiteBalance", "白平衡吸管", "eyedropper"},
    {"cloneStamp", "仿制图章", "clone-stamp"},
    {"level", "水平校正", "level"},
    {"mosaic", "局部马赛克", "square.grid.3x3.fill"},
};

struct MaskEntry {
    std::int64_t kind;
    const char* title;
    const char* symbol;
};

// The order here is the order of the buttons, while kind is the number handed to requestMask: the
// first button has part 20010 but asks for kind 1.
constexpr MaskEntry kMasks[] = {{1, "矩形", "rectangle"}, {0, "椭圆", "circle"}, {2, "钢笔", "pencil.tip"}};
constexpr const char* kLevelTitles[] = {"水平", "垂直", "重置", "仅测量"};

bool finitePoint(ns::Point p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// The skin tool's uniform block for a node of the snapshot, when it can be read.
std::optional<QXUniforms> skinUniforms(const ns::Value& snapshot, const std::string& node) {
    // A base tool's values come from the snapshot's uniform bytes, a tool layer's from its entry
    // in the document. The byte count must equal the struct's size before the copy; otherwise the
    // answer is nullopt.
    if (node.rfind("base:", 0) == 0) {
        const ns::Value& data = snapshot["uniforms"];
        if (!data.isData() || data.bytes().size() != sizeof(QXUniforms)) return std::nullopt;
        QXUniforms u{};
        std::memcpy(&u, data.bytes().data(), sizeof u);
        return u;
    }
    const ns::Value layer = QXToolWithID(snapshot["document"], node);
    if (!layer.isDictionary()) return std::nullopt;
    return QXToolUniforms(layer);
}

}  // namespace

// A backing scale below 1 or not finite counts as 1. At backing 2, a viewport of 840 by 1050 gives
// min(2, 2, 3) = 2, while one of 210 by 350 gives 0.5, which the floor raises to 0.6.
double QXViewerRailScale(double backingScale, ns::Size viewport) {
    const double backing = std::isfinite(backingScale) ? std::max(backingScale, 1.0) : 1.0;
    return std::max(std::min({backing, viewport.width / 420, viewport.height / 350}), 0.6);
}

QXViewerRailLayout QXViewerRailLayoutFor(ns::Size canvas, double backingScale, const ns::Rect* viewport, bool hasBridge,
                                         bool levelMode) {
    QXViewerRailLayout layout;
    const ns::Rect whole{0, 0, canvas.width, canvas.height};
    layout.viewport = viewport ? ns::IntersectionRect(*viewport, whole) : whole;
    const ns::Rect& vp = layout.viewport;
    layout.scale = QXViewerRailScale(backingScale, vp.size);
    // The negated comparisons also turn away a size that is not a number. Viewport and scale are
    // already filled in here, because prepare hands both to the panels even when there are no
    // buttons.
    if (!hasBridge || !(vp.width() >= 100) || !(vp.height() >= 80)) return layout;

    // The row reaches 556 units in from the right edge, so dividing by 560 keeps it inside the
    // viewport even where the 0.6 floor holds the scale up. At backing 1 and a viewport of 280 by
    // 350, scale is 0.667 but v is 0.5, and the strip starts 2 points from the left edge.
    const double v = std::min(layout.scale, vp.width() / 560);
    layout.unit = v;
    const double right = vp.maxX();
    const double bottom = vp.maxY();
    layout.rail = {right - 556 * v, bottom - 33 * v, 436 * v, 25 * v};
    const ns::Rect& rail = layout.rail;
    for (std::size_t i = 0; i < std::size(kMasks); ++i) {
        QXViewerRailArea a;
        a.part = QXRailPart::FirstMask + std::int64_t(i);
        a.kind = "mask";
        a.rect = {rail.minX() + 40 * double(i) * v, rail.minY(), 36 * v, 25 * v};
        a.title = kMasks[i].title;
        a.symbol = kMasks[i].symbol;
        a.index = kMasks[i].kind;
        layout.areas.push_back(std::move(a));
    }
    for (std::size_t i = 0; i < std::size(kTools); ++i) {
        QXViewerRailArea a;
        a.part = QXRailPart::FirstTool + std::int64_t(i);
        a.kind = "tool";
        // Three masks at a pitch of 40 take the first 120 units. The eighth tool starts at 120 +
        // 280 = 400 and ends at 436, the strip's width, so a longer table needs a wider strip and
        // part codes that stay below FirstLevel.
        a.rect = {rail.minX() + (120 + 40 * double(i)) * v, rail.minY(), 36 * v, 25 * v};
        a.title = kTools[i].title;
        a.toolType = kTools[i].key;
        a.symbol = kTools[i].symbol;
        layout.areas.push_back(std::move(a));
    }
    if (levelMode) {
        for (int i = 0; i < 4; ++i) {
            QXViewerRailArea a;
            a.part = QXRailPart::FirstLevel + i;
            a.kind = "levelOption";
            // Four buttons of 62 units at a pitch of 66, standing 8 units clear above the strip.
            // The first starts 354 units from the right edge and the last ends 94 units from it.
            a.rect = {right - (354 - 66 * double(i)) * v, rail.minY() - 34 * v, 62 * v, 26 * v};
            a.title = kLevelTitles[i];
            // Numbered from 1 because the first two numbers become the level mode itself, where 0
            // means off.
            a.index = i + 1;
            layout.areas.push_back(std::move(a));
        }
    }
    QXViewerRailArea w;
    w.part = QXRailPart::Workspace;
    w.kind = "workspace";
    w.rect = {right - 108 * v, bottom - 35 * v, 100 * v, 27 * v};
    w.title = "控制面板";
    layout.areas.push_back(std::move(w));
    return layout;
}

QXViewerControls::QXViewerControls() = default;

QXViewerControls::~QXViewerControls() { finishCapture(); }

void QXViewerControls::setBridge(QXViewerParameterBridge* bridge) {
    if (bridge == m_bridge) return;
    // Gestures end while the panels still hold the old bridge, since ending one calls it. Only
    // then are the panels detached and dropped.
    finishCapture();
    for (const auto& panel : m_panels) panel->setBridge(nullptr);
    m_panels.clear();
    m_bridge = bridge;
    m_pendingSkinPreview = false;
    m_stampArmed = false;
    m_levelMode = 0;
    m_levelResetRequested = m_levelMeasureOnly = m_levelMeasureRequested = m_levelDirectionRequested = false;
}

// Takes effect at the next prepare. Until the first call here, prepare uses the whole canvas as
// the viewport.
void QXViewerControls::setViewport(const ns::Rect& viewport) {
    m_viewport = viewport;
    m_hasViewport = true;
}

void QXViewerControls::prepare(ns::Size size, double backingScale, const ns::Time& time) {
    m_size = size;
    m_time = time;
    m_backingScale = backingScale;
    // Finishes a skin button click that found no skin node: the preview is switched on once a
    // snapshot for this time has one. The flag is cleared first, so that toggleSkinPreview can set
    // it again if the node is gone by then. It reads m_time, which must therefore be set above.
    if (m_pendingSkinPreview && m_bridge && !skinNodeInSnapshot(m_bridge->snapshotAtTime(time)).empty()) {
        m_pendingSkinPreview = false;
        toggleSkinPreview();
    }
    const QXViewerRailLayout layout =
        QXViewerRailLayoutFor(size, backingScale, m_hasViewport ? &m_viewport : nullptr, m_bridge != nullptr,
                              m_levelMode != 0);
    // The clipped rectangle replaces the one from setViewport, so a canvas that grows needs a
    // fresh setViewport before it is prepared.
    m_viewport = layout.viewport;
    m_scale = layout.scale;

    for (std::size_t i = 0; i < m_panels.size();) {
        QXViewerParameterPanel* panel = m_panels[i].get();
        if (panel->visible()) {
            panel->setViewport(m_viewport);
            panel->prepare(size, m_scale, time);
            ++i;
            continue;
        }
        // A panel that is no longer visible is removed here. m_capture is a plain pointer into
        // m_panels and has to be cleared before the erase frees the panel.
        if (panel == m_capture) {
            panel->finishCapture();
            m_capture = nullptr;
        }
        panel->finishCapture();
        panel->setBridge(nullptr);
        m_panels.erase(m_panels.begin() + std::ptrdiff_t(i));
    }
    if (m_capture && !m_capture->capturing()) m_capture = nullptr;

    m_areas = layout.areas;
    m_rail = m_areas.empty() ? ns::ZeroRect : layout.rail;
}

// The rail's buttons come before its strip, because they lie on it, and both come before the
// panels. A gap between two buttons answers Strip, so a press there is used up without reaching a
// panel underneath.
std::int64_t QXViewerControls::partAtPoint(ns::Point point) const {
    if (!finitePoint(point) || !m_bridge) return 0;
    if (ns::PointInRect(point, m_viewport)) {
        for (const QXViewerRailArea& a : m_areas) {
            if (ns::PointInRect(point, a.rect)) return a.part;
        }
        if (!m_areas.empty() && ns::PointInRect(point, m_rail)) return QXRailPart::Strip;
    }
    // Panels answer for themselves: a lens handle at the image's edge reaches over
    // the canvas around it.
    if (m_levelMode != 0 || m_areas.empty()) return 0;
    // The last panel is the topmost, so the search runs backwards. Own part 20005 of the panel at
    // index 1 comes back as 90000 + 10000 + 20005 = 120005.
    for (std::size_t i = m_panels.size(); i-- > 0;) {
        const std::int64_t p = m_panels[i]->partAtPoint(point);
        if (p != 0) return QXRailPart::PanelBase + QXRailPart::PanelStride * std::int64_t(i) + p;
    }
    return 0;
}

bool QXViewerControls::headerAtPoint(ns::Point point) const {
    if (m_levelMode != 0 || !finitePoint(point)) return false;
    if (!m_areas.empty() && ns::PointInRect(point, m_rail)) return false;
    for (std::size_t i = m_panels.size(); i-- > 0;) {
        const std::int64_t p = m_panels[i]->partAtPoint(point);
        // The topmost panel with a part at the point decides: a title bar hidden under another
        // panel's body does not count.
        if (p != 0) return p == QXPanelPart::Header;
    }
    return false;
}

ns::Rect QXViewerControls::drawingBounds() const {
    if (m_areas.empty()) return ns::ZeroRect;
    ns::Rect bounds = m_rail;
    for (const QXViewerRailArea& a : m_areas) bounds = ns::UnionRect(bounds, a.rect);
    ns::Rect panels;
    if (m_levelMode == 0) {
        for (const auto& panel : m_panels) {
            const ns::Rect b = panel->drawingBounds();
            if (!b.isEmpty()) {
                bounds = ns::UnionRect(bounds, ns::IntersectionRect(b, m_viewport));
                panels = panels.isEmpty() ? b : ns::UnionRect(panels, b);
            }
        }
    }
    // A negative inset enlarges the rectangle. The 32 units added above also take in the tooltip,
    // whose top is 28 units over its button or over the level options.
    bounds = ns::IntersectionRect(ns::InsetRect(bounds, -24 * m_scale, -32 * m_scale), m_viewport);
    // What a panel draws beyond the image (a lens handle at its edge) stays on the canvas.
    if (!panels.isEmpty())
        bounds = ns::UnionRect(bounds, ns::IntersectionRect(panels, ns::Rect{0, 0, m_size.width, m_size.height}));
    return bounds;
}

ns::Rect QXViewerControls::tooltipRect() const {
    const double u = m_scale;
    for (const QXViewerRailArea& a : m_areas) {
        if (a.part != m_hover || a.symbol.empty()) continue;
        // With u and v both 1, the box of the level button spans 28 to 3 points above the strip
        // and would cover options that span 34 to 8. It moves up to 62, which leaves 3 points
        // between them.
        ns::Rect box{a.rect.midX() - 36 * u, a.rect.minY() - 28 * u, 72 * u, 25 * u};
        // The level button is still under the pointer when its options appear: the
        // tooltip stands over them, not on them.
        for (const QXViewerRailArea& option : m_areas)
            if (option.kind == "levelOption" && ns::IntersectsRect(box, option.rect))
                box.origin.y = std::min(box.origin.y, option.rect.minY() - 28 * u);
        return box;
    }
    return ns::ZeroRect;
}

std::shared_ptr<QXViewerParameterPanel> QXViewerControls::panelOfType(const std::string& toolType) const {
    for (const auto& panel : m_panels) {
        if (panel->toolType() == toolType) return panel;
    }
    return nullptr;
}

void QXViewerControls::prepareAgain(const ns::Time& time) { prepare(m_size, m_backingScale, time); }

void QXViewerControls::closePanel(std::size_t index) {
    // The local reference keeps the panel alive through the erase. Its gesture ends before the
    // bridge is taken away, so that the bridge still hears of it.
    const std::shared_ptr<QXViewerParameterPanel> panel = m_panels[index];
    if (panel.get() == m_capture) m_capture = nullptr;
    panel->finishCapture();
    panel->setBridge(nullptr);
    m_panels.erase(m_panels.begin() + std::ptrdiff_t(index));
}

bool QXViewerControls::event(QXViewerEvent type, ns::Point point, const ns::Time& time) {
    // A release at a point that is not a number cancels the gesture; other events
    // there reach nobody.
    if (!finitePoint(point)) return type == QXViewerEvent::MouseUp && finishCapture();
    // A press while a panel still holds a gesture: its mouse-up never came. The
    // gesture ends and the press is served as any other.
    if (m_capture && type == QXViewerEvent::MouseDown) finishCapture();
    // While a panel holds a gesture it gets the drags and the release wherever the pointer is.
    // When the gesture ends, the layout is redone, which also removes a panel that is no longer
    // visible.
    if (m_capture) {
        QXViewerParameterPanel* panel = m_capture;
        const bool handled = panel->event(type, point, time);
        if (!panel->capturing()) {
            m_capture = nullptr;
            prepareAgain(time);
        }
        return handled;
    }
    if (type == QXViewerEvent::MouseDown) {
        const std::int64_t part = partAtPoint(point);
        if (part == 0) return false;
        // A rail button acts on release, so the press just remembers its part.
        if (part < 100000) {
            m_pressed = part;
            return true;
        }
        if (part < QXRailPart::FirstPanelPart) return false;
        // Undoes the sum made in partAtPoint: for 120005, 20005 / 10000 is 2, less 1 gives index
        // 1. This holds while a panel's own parts lie from 20000 to 29999.
        const std::int64_t index = (part - 100000) / QXRailPart::PanelStride - 1;
        if (index < 0 || index >= std::int64_t(m_panels.size())) return false;
        // The pressed panel moves to the end of the list and so to the top. Indexes shift with it:
        // a panel part code taken before the press may name another panel afterwards.
        const std::shared_ptr<QXViewerParameterPanel> panel = m_panels[std::size_t(index)];
        m_panels.erase(m_panels.begin() + index);
        m_panels.push_back(panel);
        m_capture = panel.get();
        const bool handled = panel->event(type, point, time);
        if (!panel->capturing()) m_capture = nullptr;
        return handled;
    }
    if (m_pressed == 0) return false;
    if (type == QXViewerEvent::MouseDragged) return true;
    if (type != QXViewerEvent::MouseUp) return false;

    const std::int64_t pressed = m_pressed;
    m_pressed = 0;
    // Letting go on another part cancels the click, yet the release still counts as used. A press
    // on the bare strip gets this far too, but no area carries its code.
    if (partAtPoint(point) == pressed) {
        const auto found = std::find_if(m_areas.begin(), m_areas.end(),
                                        [&](const QXViewerRailArea& a) { return a.part == pressed; });
        if (found != m_areas.end()) {
            const QXViewerRailArea area = *found;
            if (area.kind == "tool") {
                activateTool(area.toolType);
            } else if (area.kind == "levelOption") {
                // Measuring and resetting raise a flag for the on-screen control to read and
                // clear, and leave the level mode alone. Options 1 and 2 become the mode.
                if (area.index == 4) {
                    m_levelMeasureRequested = true;
                } else if (area.index == 3) {
                    m_levelResetRequested = true;
                } else {
                    m_levelMode = area.index;
                    m_levelDirectionRequested = true;
                }
            } else if (area.kind == "mask") {
                m_stampArmed = false;
                m_levelMode = 0;
                if (m_bridge) m_bridge->requestMask(int(area.index));
            } else if (area.kind == "workspace") {
                m_levelMode = 0;
                if (m_bridge) m_bridge->requestWorkspace();
            }
        }
    }
    // The click may have changed the level mode, which decides whether the options and panels take
    // part, or opened a panel that has no layout yet.
    prepareAgain(time);
    return true;
}

void QXViewerControls::activateTool(const std::string& key) {
    if (key == "mosaic") {
        finishCapture();
        m_stampArmed = false;
        m_levelMode = 0;
        if (m_bridge) m_bridge->requestMosaicMenu();
        return;
    }
    if (key == "level") {
        finishCapture();
        m_stampArmed = false;
        // Entering picks option 1. A second click on the button leaves the mode, whichever
        // direction was chosen.
        m_levelMode = m_levelMode == 0 ? 1 : 0;
        return;
    }
    // Panels take no hits while the level mode is on. A click on a tool whose panel is already
    // open then brings that panel back by ending the mode; without the mode, the same click closes
    // it.
    const bool wasLevel = m_levelMode != 0;
    m_levelMode = 0;
    // The stamp button toggles its own arm, and the other tools that reach this line disarm it.
    m_stampArmed = key == "cloneStamp" ? !m_stampArmed : false;
    if (key == "cloneStamp") return;
    if (key == "look") {
        if (m_bridge) m_bridge->requestWorkspacePage("lut");
        return;
    }
    if (key == "skin") {
        toggleSkinPreview();
        return;
    }
    if (key == "whiteBalance") {
        if (m_bridge) m_bridge->requestWhiteBalanceAtTime(m_time);
        return;
    }
    for (std::size_t i = 0; i < m_panels.size(); ++i) {
        if (m_panels[i]->toolType() != key) continue;
        if (wasLevel) {
            if (m_bridge) m_bridge->requestTool(key);
        } else {
            closePanel(i);
        }
        return;
    }
    // From the rail, curve and lens end up here. The search above has found no panel with this
    // key, so a tool type has at most one.
    if (!m_bridge) return;
    m_bridge->requestTool(key);
    m_panels.push_back(std::make_shared<QXViewerParameterPanel>(key, m_bridge));
}

bool QXViewerControls::capturing() const { return m_pressed != 0 || (m_capture && m_capture->capturing()); }

bool QXViewerControls::finishCapture() {
    // Read before the loop, because ending the gestures clears what it reports.
    const bool was = capturing();
    for (const auto& panel : m_panels) panel->finishCapture();
    m_capture = nullptr;
    m_pressed = 0;
    return was;
}

bool QXViewerControls::mouseMoved(ns::Point point) {
    const std::int64_t part = partAtPoint(point);
    bool changed = part != m_hover;
    m_hover = part;
    // The panel call stands first in the expression so that it runs even when changed is already
    // true; swapped, a panel could keep an outdated hover.
    for (const auto& panel : m_panels) changed = panel->mouseMoved(point) || changed;
    return changed;
}

bool QXViewerControls::mouseExited() {
    bool changed = m_hover != 0;
    m_hover = 0;
    for (const auto& panel : m_panels) changed = panel->mouseExited() || changed;
    return changed;
}

// The selected node wins if it is a skin tool, then the base skin tool unless it was removed, then
// the first skin layer in display order. A null snapshot gives an empty answer.
std::string QXViewerControls::skinNodeInSnapshot(const ns::Value& snapshot) {
    const ns::Value& document = snapshot["document"];
    if (!document.isDictionary()) return {};
    const bool baseKept = !QXBaseToolRemoved(document, "skin");
    const ns::Value& selected = snapshot["selectedNode"];
    if (selected.isString()) {
        const std::string node = selected.string();
        if (node == "base:skin" && baseKept) return node;
        const ns::Value layer = QXToolWithID(document, node);
        if (layer.isDictionary() && layer["type"].isString() && layer["type"].string() == "skin") return node;
    }
    if (baseKept) return "base:skin";
    for (const std::string& id : QXToolDisplayOrder(document)) {
        if (id.rfind("base:", 0) == 0) continue;
        const ns::Value layer = QXToolWithID(document, id);
        if (layer.isDictionary() && layer["type"].isString() && layer["type"].string() == "skin") return id;
    }
    return {};
}

bool QXViewerControls::skinPreviewEnabled() const {
    if (!m_bridge) return false;
    const ns::Value snapshot = m_bridge->snapshotAtTime(m_time);
    const std::string node = skinNodeInSnapshot(snapshot);
    if (node.empty()) return false;
    const std::optional<QXUniforms> u = skinUniforms(snapshot, node);
    return u && u->skinVisualize > 0.5f;
}

void QXViewerControls::toggleSkinPreview() {
    if (!m_bridge) return;
    const ns::Value snapshot = m_bridge->snapshotAtTime(m_time);
    const std::string node = skinNodeInSnapshot(snapshot);
    // Also the case when the bridge has no snapshot for m_time. The tool is requested now and
    // prepare completes the toggle later.
    if (node.empty()) {
        m_pendingSkinPreview = true;
        m_bridge->requestTool("skin");
        return;
    }
    const QXDescriptor* d = QXDescriptorForKey("skinVisualize");
    if (!d) return;
    const std::optional<QXUniforms> u = skinUniforms(snapshot, node);
    // The switch is read with a threshold of 0.5: a current value of 0.3 writes 1, and 0.7 writes
    // 0. If the uniforms can't be read, the descriptor's default stands in.
    const double current = u ? double(u->skinVisualize) : d->defaultValue;
    // A click is a complete gesture: begin, one change and end must come in this order, since a
    // change outside a gesture is dropped.
    m_bridge->beginParameter(d, node, current, m_time);
    m_bridge->changeValue(current > 0.5 ? 0 : 1);
    m_bridge->endGesture();
}
