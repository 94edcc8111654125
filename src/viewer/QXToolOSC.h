// SPDX-License-Identifier: Apache-2.0
// QXToolOSC: the effect's on-screen control in the host's viewer. The host makes it
// apart from the effect, so before every draw, hit test and event it finds its
// effect through the canvas session identifier (string parameter 9003) in the
// process's session map. It draws, into the destination the host hands it, the
// outline and handles of the canvas mask, the finish and cancel buttons while a
// mask is drawn, the level and clone-stamp controls and the tool rail with its
// panels; every mouse and key event goes through one router that offers it to the
// level tool, the clone stamp, the rail and panels and finally the effect's tool
// host.
//
// Spaces: drawing space is the host canvas in pixels with the origin at the top
// left and y growing downwards (y = canvas height - host y); the image rectangle is
// where the source lies in it; display UV is the position inside that rectangle
// (0..1); source UV is display UV through the level transform.
//
// Threads: the host calls every method on threads of its own; each runs under the
// control's lock, and the effect's lock is only ever taken inside it. The control
// never writes to the project: the effect and the bridge do, on the main queue.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "appkit/NSBezierPath.h"
#include "appkit/NSColor.h"
#include "appkit/NSGeometry.h"
#include "foundation/NSTime.h"
#include "foundation/NSValue.h"
#include "fxplug/FxAPIManager.h"
#include "fxplug/FxOnScreenControl.h"
#include "plugin/QXLevelTransform.h"

class QXToolCanvasHost;
class QXViewerControls;
namespace mtl {
class CommandQueue;
class Device;
}  // namespace mtl
namespace ci {
class Context;
}

// Parts of the control beyond the tool host's (see QXPlugIn+Canvas.cpp).
namespace QXOSCPart {
inline constexpr std::int64_t Body = 1;
inline constexpr std::int64_t FirstCorner = 2;  // corners 2..5: a symmetric resize
inline constexpr std::int64_t LastCorner = 5;
inline constexpr std::int64_t Rotation = 6;
inline constexpr std::int64_t StampSource = 7;
inline constexpr std::int64_t FirstPenNode = 1000;
inline constexpr std::int64_t Finish = 10009;
inline constexpr std::int64_t Cancel = 10010;
inline constexpr std::int64_t TrackBackward = 10011;  // "停止跟踪" while tracking
inline constexpr std::int64_t TrackBoth = 10012;
inline constexpr std::int64_t TrackForward = 10013;
inline constexpr std::int64_t StampCanvas = 10014;
inline constexpr std::int64_t LevelCanvas = 10015;
inline constexpr std::int64_t LevelFirst = 10016;
inline constexpr std::int64_t LevelSecond = 10017;
inline constexpr std::int64_t FirstRail = 20000;
}  // namespace QXOSCPart

// The control's sizes in drawing space at a user-interface scale s (1 to 3). Every
// mark is stroked twice, a dark halo under the coloured line, so that it reads on any
// picture.
struct QXOSCMetrics {
    double haloWidth = 0;          // 3.5 s
    double lineWidth = 0;          // 1.5 s: mask outline, level line, stamp source cross
    double handleDiameter = 0;     // 8 s
    double handleRimWidth = 0;     // 1: the handle's white rim, the same at every scale
    double handleLineWidth = 0;    // 1 s: a pen node's lines to its control points
    double handleHitRadius = 0;    // 9 s
    double penNodeHitRadius = 0;   // 10 s: a placed node while a pen path is drawn
    double levelEndRadius = 0;     // 5 s
    double stampSourceRadius = 0;  // 8 s
    double markHitRadius = 0;      // 12 s: a level end or the stamp source
    double stampTargetWidth = 0;   // 2 s: the outline of a stamp's target
};
QXOSCMetrics QXOSCMetricsForScale(double s);
// The square a circle of that radius about `centre` is drawn in.
ns::Rect QXOSCCircleFrame(ns::Point centre, double radius);

// The level panel's rotation in degrees for an angle in radians, signed ("%+.2f°");
// an angle that rounds to zero reads "0.00°", never "-0.00°" or "+0.00°".
std::string QXLevelRotationText(double degrees);
// Strokes the path with the halo, then with the colour at `width`.
void QXOSCStrokeWithHalo(ns::BezierPath path, const QXOSCMetrics& metrics, const ns::Color& halo,
                         const ns::Color& color, double width);

struct QXOSCHandle {
    ns::Point point;  // drawing space
    std::int64_t part = 0;
};

class QXToolOSC final : public fx::OnScreenControl_v4 {
public:
    // initWithAPIManager:. The manager is not owned and outlives the control.
    explicit QXToolOSC(fx::APIManager* apiManager);
    ~QXToolOSC() override;
    QXToolOSC(const QXToolOSC&) = delete;
    QXToolOSC& operator=(const QXToolOSC&) = delete;

    // ---- The host's calls -------------------------------------------------------------
    fx::DrawingCoordinates drawingCoordinates() override { return fx::DrawingCoordinates::Canvas; }
    void drawOSC(std::int64_t width, std::int64_t height, std::int64_t activePart, const fx::ImageTile& destination,
                 const ns::Time& time) override;
    void hitTestOSC(std::int64_t* part, double x, double y, std::int64_t activePart, const ns::Time& time) override;
    void mouseDown(double x, double y, std::int64_t activePart, std::uint64_t modifiers, bool* forceUpdate,
                   const ns::Time& time) override;
    void mouseDragged(double x, double y, std::int64_t activePart, std::uint64_t modifiers, bool* forceUpdate,
                      const ns::Time& time) override;
    void mouseUp(double x, double y, std::int64_t activePart, std::uint64_t modifiers, bool* forceUpdate,
                 const ns::Time& time) override;
    void keyDown(double x, double y, std::uint16_t key, std::uint64_t modifiers, bool* forceUpdate, bool* didHandle,
                 const ns::Time& time) override;
    void keyUp(double x, double y, std::uint16_t key, std::uint64_t modifiers, bool* forceUpdate, bool* didHandle,
               const ns::Time& time) override;
    void mouseMoved(double x, double y, std::int64_t activePart, std::uint64_t modifiers, bool* forceUpdate,
                    const ns::Time& time) override;
    void mouseEntered(double x, double y, std::uint64_t modifiers, bool* forceUpdate, const ns::Time& time) override;
    void mouseExited(double x, double y, std::uint64_t modifiers, bool* forceUpdate, const ns::Time& time) override;

    // ---- Internals the tests and the self-test reach ----------------------------------
    fx::APIManager* apiManager() const { return m_apiManager; }
    // The canvas host of the effect registered under the session string parameter
    // 9003 holds; never cached.
    QXToolCanvasHost* pluginAtTime(const ns::Time& time) const;
    // The router (host y up); whether the event was handled.
    bool event(std::int64_t type, double x, double y, std::int64_t part, std::uint64_t modifiers, std::uint16_t key,
               const ns::Time& time);
    // The part at a drawing-space point, from the state of the last draw or hit test.
    std::int64_t partAtPoint(ns::Point point);
    ns::Point displayUV(ns::Point point) const;
    ns::Point clampedDisplayUV(ns::Point point) const;
    ns::Point canvasDisplayPoint(ns::Point uv) const;
    ns::Point canvasStampSource(ns::Point source) const;
    // A mask-local point through 128 bytes of mask parameters to drawing space.
    ns::Point canvasPoint(double x, double y, const ns::Value& parameters) const;
    // Items 9 and 10 (finish, cancel) while drawing; the zero rectangle otherwise.
    ns::Rect toolbarRectForItem(std::int64_t item) const;

    QXViewerControls& viewerControls() { return *m_viewerControls; }
    ns::Value mask() const;
    void setMask(ns::Value mask);
    std::vector<QXOSCHandle> handles() const;
    ns::Rect imageRect() const;
    void setImageRect(ns::Rect rect);
    double uiScale() const;
    void setUIScale(double scale);
    bool levelPlaced() const;
    ns::Point levelFirst() const;
    ns::Point levelLast() const;
    std::optional<std::string> levelFailure() const;
    bool stampSaving() const;
    bool stampHasSource() const;
    std::optional<std::string> stampFailure() const;

private:
    void prepareRail(QXToolCanvasHost* plugin, const ns::Time& time);
    void computeGeometry(double width, double height);
    void drawMask();
    void drawButtons();
    void addHandle(ns::Point point, std::int64_t part);
    // Drawing-space points of the shown pen path's nodes.
    std::vector<ns::Point> penNodePoints() const;
    // What a press meets before the handle of `part`: the rail's buttons and strip,
    // the shown stamp's track buttons and, for a handle other than the source, the
    // stamp's source mark (drawing space).
    std::vector<ns::Rect> controlsOverHandles(std::int64_t part) const;
    // The pointer of the captured drag passed on so that the handle it moves ends
    // where a press finds it again.
    ns::Point heldDragPoint(ns::Point point) const;
    // A mask, level or stamp drag is under way (its mouse-up has not come).
    bool gestureOpen() const;
    // Ends every open gesture as a cancel (panels close their undo groups, the
    // canvas draft of a drag is dropped); whether there was one.
    bool cancelOpenGestures(QXToolCanvasHost* plugin);
    // Notes, at a press that captures a mask gesture, what heldDragPoint needs of the
    // grabbed handle as it was drawn.
    void captureHandle(ns::Point press, std::int64_t part);
    bool routeToToolHost(QXToolCanvasHost* plugin, std::int64_t type, ns::Point point, std::int64_t part,
                         std::uint64_t modifiers, std::uint16_t key, const ns::Time& time);

    // Level and clone stamp (QXToolOSC+Level.cpp).
    void updateLevelFrom(QXToolCanvasHost* plugin);
    void restoreLevelReference();
    void clearLevelLine();
    bool handleLevelEvent(std::int64_t type, ns::Point point, std::int64_t part, std::uint16_t key,
                          const ns::Time& time, QXToolCanvasHost* plugin);
    void commitLevelReference(QXToolCanvasHost* plugin);
    // Saves a level state in one undo group titled after the action.
    void commitLevelState(const ns::Value& state, QXToolCanvasHost* plugin, const std::string& title);
    // Within the level tool's tolerance of the time its line began on.
    bool levelSameFrame(const ns::Time& time) const;
    std::int64_t levelPartAtPoint(ns::Point point) const;
    void drawLevelControls();
    void clearStampCreation();
    ns::Rect stampControlRect(std::int64_t index) const;
    ns::Rect stampTarget() const;
    bool handleStampEvent(std::int64_t type, ns::Point point, std::int64_t part, const ns::Time& time,
                          QXToolCanvasHost* plugin);
    std::int64_t stampPartAtPoint(ns::Point point) const;
    void drawStampSource(ns::Point source);
    void drawStampControls();
    bool stampSourceShown() const;
    // The shown stamp's source point in drawing space (when stampSourceShown()).
    ns::Point shownStampSource() const;
    ns::Point sourceUVAt(ns::Point point, bool clamped) const;

    mutable std::recursive_mutex m_lock;
    // Shared with completion blocks, which may arrive after the control is gone.
    std::shared_ptr<QXToolOSC*> m_alive;
    std::shared_ptr<mtl::Device> m_device;
    std::shared_ptr<mtl::CommandQueue> m_queue;
    std::shared_ptr<ci::Context> m_context;
    std::unique_ptr<QXViewerControls> m_viewerControls;
    double m_height = 0;
    double m_canvasWidth = 0;
    double m_uiScale = 1;
    bool m_maskCapturing = false;
    const QXToolCanvasHost* m_maskCaptureOwner = nullptr;
    // The part the captured gesture's mouse-down grabbed.
    std::int64_t m_maskCapturePart = 0;
    // The press pulls a node's handle out of a pen path being drawn.
    bool m_maskCaptureDrawing = false;
    // Where the press was; the grabbed handle's drawn point less the press point (it
    // moves with the pointer); the centre the rotation handle turns about, and its
    // distance from it.
    ns::Point m_maskCapturePress, m_maskCaptureGrip, m_maskCaptureCentre;
    double m_maskCaptureRadius = 0;
    ns::Rect m_imageRect;
    ns::Value m_mask;
    std::vector<QXOSCHandle> m_handles;
    ns::BezierPath m_outline;
    bool m_hasOutline = false;
    std::int64_t m_lastRoute = -1;
    std::uint64_t m_drawCount = 0, m_hitDiagnostics = 0, m_eventDiagnostics = 0;

    bool m_stampHasSource = false, m_stampDragging = false, m_stampSaving = false, m_stampNeedsRedraw = false;
    ns::Point m_stampSource, m_stampStart, m_stampEnd;
    std::optional<std::string> m_stampFailure;

    std::optional<std::string> m_levelFailure;
    QXLevelTransform m_level;
    double m_levelAngle = 0;
    std::int64_t m_levelMode = 0;
    ns::Time m_levelTime = ns::Time::invalid();
    bool m_levelHasFirst = false, m_levelDown = false, m_levelSecondPress = false, m_levelSaving = false,
         m_levelPlaced = false;
    std::int64_t m_levelEditingEnd = 0;
    ns::Value m_levelState;
    ns::Point m_levelFirst, m_levelLast;

    fx::APIManager* m_apiManager;
};
