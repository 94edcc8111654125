// SPDX-License-Identifier: Apache-2.0
// QXViewerControls: the in-viewer tool rail that the on-screen control draws at the
// bottom right of the viewer: eight image tools, three shapes for a new mask, the
// entry to the workspace window and, while the level tool is on, four level
// options; above it the floating parameter panels it opened (QXViewerParameterPanel).
// It owns no project state: every request and edit goes through the viewer
// parameter bridge, which carries it out on the main queue.
//
// Drawing space: the on-screen control's canvas in points, origin at the top left,
// y growing downwards. The on-screen control serialises every call under its own
// lock (drawing happens on host threads); the rail reads the bridge only through its
// thread-safe snapshot and request calls.
//
// How the on-screen control uses it, per draw or event:
//   setBridge(effect's bridge); setViewport(image rectangle);
//   prepare(canvas size, backing scale, time);
//   draw() into a current, flipped graphics context (or drawIntoBitmap);
//   partAtPoint / headerAtPoint for hit tests; event(down/drag/up, point, time);
//   mouseMoved / mouseExited for hover; finishCapture when the control lets go.
// The rail has no keyboard handling of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "appkit/NSBitmapImageRep.h"
#include "appkit/NSGeometry.h"
#include "foundation/NSTime.h"
#include "foundation/NSValue.h"
#include "viewer/QXViewerEvent.h"

class QXViewerParameterBridge;
class QXViewerParameterPanel;

// The rail's parts. Parts of the panel at index i of `panels()` come back from
// partAtPoint as 90000 + 10000 * i + the panel's own part (all from 110000 up).
namespace QXRailPart {
inline constexpr std::int64_t Strip = 20000;
inline constexpr std::int64_t Workspace = 20001;
inline constexpr std::int64_t FirstMask = 20010;   // rectangle, ellipse, pen
inline constexpr std::int64_t FirstTool = 20020;   // curve ... mosaic
inline constexpr std::int64_t FirstLevel = 20031;  // 水平, 垂直, 重置, 仅测量
inline constexpr std::int64_t PanelBase = 90000;
inline constexpr std::int64_t PanelStride = 10000;
inline constexpr std::int64_t FirstPanelPart = 110000;
}  // namespace QXRailPart

// One button of the rail's current layout.
struct QXViewerRailArea {
    std::int64_t part = 0;
    std::string kind;  // "tool", "mask", "levelOption" or "workspace"
    ns::Rect rect;     // drawing space
    std::string title;
    std::string toolType;  // tools
    std::string symbol;    // tools and masks; empty for text buttons
    std::int64_t index = 0;  // masks: the mask kind (0 ellipse, 1 rectangle, 2 pen); level options: 1..4
};

// The rail's geometry for one preparation, a pure function of its inputs.
struct QXViewerRailLayout {
    ns::Rect viewport;  // the image rectangle clipped to the canvas
    double scale = 1;   // user-interface scale u of the panels and drawing
    double unit = 1;    // v: the rail's own unit, min(u, viewport width / 560)
    ns::Rect rail;      // the background strip (zero without buttons)
    std::vector<QXViewerRailArea> areas;  // masks, tools, level options (level mode), workspace
};

// `viewport`: the image rectangle, or null for the whole canvas. Without a bridge, or
// for a viewport narrower than 100 or lower than 80, there are no areas.
QXViewerRailLayout QXViewerRailLayoutFor(ns::Size canvas, double backingScale, const ns::Rect* viewport,
                                         bool hasBridge, bool levelMode);
// The user-interface scale of the rail: max(min(max(backing, 1), w / 420, h / 350), 0.6).
double QXViewerRailScale(double backingScale, ns::Size viewport);

class QXViewerControls {
public:
    QXViewerControls();
    ~QXViewerControls();
    QXViewerControls(const QXViewerControls&) = delete;
    QXViewerControls& operator=(const QXViewerControls&) = delete;

    // The current effect's bridge (not owned: the effect keeps it alive while its
    // on-screen control serves it). A different bridge ends every gesture, closes
    // every panel and clears the stamp arm, the level mode and the level requests.
    // Set nil before the bridge goes away: ending a gesture calls the bridge.
    void setBridge(QXViewerParameterBridge* bridge);
    QXViewerParameterBridge* bridge() const { return m_bridge; }

    void setViewport(const ns::Rect& viewport);
    // Lays out the rail and its panels for the canvas (points), the backing scale and
    // the host time shown.
    void prepare(ns::Size size, double backingScale, const ns::Time& time);

    // 0 for nothing; the rail's parts below 100000, panel parts from 110000 up.
    std::int64_t partAtPoint(ns::Point point) const;
    // The point is on the title bar of the topmost panel that has a part there.
    bool headerAtPoint(ns::Point point) const;
    // What the rail and its panels cover (margins for shadows included), or the zero
    // rectangle when nothing is drawn.
    ns::Rect drawingBounds() const;
    // The tooltip box of the hovered icon button (zero when none): 28u above the
    // button, or above the level options when it would cover them.
    ns::Rect tooltipRect() const;
    // Draws the panels and the rail into the current graphics context, which must be
    // flipped (drawing space).
    void draw() const;
    // The same drawing into a new transparent bitmap of size × backingScale pixels.
    std::shared_ptr<ns::BitmapImageRep> drawIntoBitmap(ns::Size size, double backingScale) const;

    // Mouse down, drag and up in drawing space; YES when the rail used the event.
    bool event(QXViewerEvent type, ns::Point point, const ns::Time& time);
    void activateTool(const std::string& key);
    bool capturing() const;
    // Ends every panel's gesture; answers whether the rail was capturing.
    bool finishCapture();
    bool mouseMoved(ns::Point point);
    bool mouseExited();

    // The node whose skin preview the skin button shows, or empty.
    static std::string skinNodeInSnapshot(const ns::Value& snapshot);
    bool skinPreviewEnabled() const;
    void toggleSkinPreview();

    // State the on-screen control reads and clears.
    bool stampArmed() const { return m_stampArmed; }
    void setStampArmed(bool armed) { m_stampArmed = armed; }
    std::int64_t levelMode() const { return m_levelMode; }
    void setLevelMode(std::int64_t mode) { m_levelMode = mode; }
    bool levelResetRequested() const { return m_levelResetRequested; }
    void setLevelResetRequested(bool value) { m_levelResetRequested = value; }
    bool levelMeasureOnly() const { return m_levelMeasureOnly; }
    void setLevelMeasureOnly(bool value) { m_levelMeasureOnly = value; }
    bool levelMeasureRequested() const { return m_levelMeasureRequested; }
    void setLevelMeasureRequested(bool value) { m_levelMeasureRequested = value; }
    bool levelDirectionRequested() const { return m_levelDirectionRequested; }
    void setLevelDirectionRequested(bool value) { m_levelDirectionRequested = value; }

    const std::vector<QXViewerRailArea>& areas() const { return m_areas; }
    const std::vector<std::shared_ptr<QXViewerParameterPanel>>& panels() const { return m_panels; }
    // The open panel of that tool type, or null.
    std::shared_ptr<QXViewerParameterPanel> panelOfType(const std::string& toolType) const;
    ns::Rect rail() const { return m_rail; }
    ns::Rect viewport() const { return m_viewport; }
    double scale() const { return m_scale; }
    std::int64_t hover() const { return m_hover; }
    std::int64_t pressed() const { return m_pressed; }

private:
    bool buttonActive(const QXViewerRailArea& area) const;
    void drawButton(const QXViewerRailArea& area) const;
    void prepareAgain(const ns::Time& time);
    void closePanel(std::size_t index);

    QXViewerParameterBridge* m_bridge = nullptr;
    std::vector<std::shared_ptr<QXViewerParameterPanel>> m_panels;
    std::vector<QXViewerRailArea> m_areas;
    QXViewerParameterPanel* m_capture = nullptr;
    ns::Rect m_viewport;
    ns::Rect m_rail;
    ns::Size m_size;
    double m_scale = 1;
    double m_backingScale = 1;
    ns::Time m_time = ns::Time::invalid();
    std::int64_t m_pressed = 0;
    std::int64_t m_hover = 0;
    bool m_hasViewport = false;
    bool m_pendingSkinPreview = false;
    bool m_stampArmed = false;
    bool m_levelResetRequested = false;
    bool m_levelMeasureOnly = false;
    bool m_levelMeasureRequested = false;
    bool m_levelDirectionRequested = false;
    std::int64_t m_levelMode = 0;
};
