// SPDX-License-Identifier: Apache-2.0
// QXPlugIn: the effect object the host creates once per effect instance. It creates
// the host parameters, reacts to their changes, packs the values a frame needs into
// its plug-in state and renders every destination tile through the renderer; it
// also answers the automatic-grade, white-balance and viewer white-balance requests
// that other parts of the program post, and hosts the viewer tools' state.
//
// Threads. The host calls the frame methods (pluginState, renderDestinationImage,
// the tile rectangles) on its render threads, possibly several at once, and
// parameterChanged on any thread; notification handlers, applyValues and the
// sampler run on the main thread. Destroy the effect on the main thread.
// Nothing thrown inside reaches the host from a host-facing method.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "effect/QXCustomValues.h"
#include "effect/QXNotifications.h"
#include "effect/QXUniforms.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSTime.h"
#include "foundation/NSValue.h"
#include "foundation/QXError.h"
#include "fxplug/FxAPIManager.h"
#include "fxplug/FxAnalyzer.h"
#include "fxplug/FxImageTile.h"
#include "fxplug/FxTypes.h"
#include "tracking/QXGrayFrame.h"
#include "appkit/NSGeometry.h"
#include "effect/QXToolState.h"
#include "plugin/QXLevelTransform.h"
#include "plugin/QXToolCanvasHost.h"
#include "plugin/QXViewerParameterBridge.h"

class QXRenderer;
struct QXMaskParameters;
namespace qx {
class QXToolCapture;
struct TrackResult;
}  // namespace qx
namespace ns {
class View;
}


// The local path of a file URL ("file:///path" or "file://localhost/path", percent
// escapes decoded); nothing for any other value, a plain path string included,
// and for a folder (a trailing '/'). The file-URL form of the export request.
std::optional<std::string> QXLocalPathOfFileURL(const ns::Value& url);

// The alert texts of the effect.
inline constexpr const char* QXAlertTitle = "Quilo调色";
inline constexpr const char* QXAlertDefaultMessage = "操作未完成";
inline constexpr const char* QXAlertButton = "好";

// A colour as notifications carry it: {"red", "green", "blue", "alpha"} as numbers,
// sRGB components. A value of another shape is not a colour.
struct QXSampledColor {
    double red = 0, green = 0, blue = 0, alpha = 1;
};
ns::Value QXColorValue(const QXSampledColor& color);
std::optional<QXSampledColor> QXColorFromValue(const ns::Value& value);

// Shows one modal alert; the window layer implements it. Called on the main queue.
class QXAlertPresenter {
public:
    virtual ~QXAlertPresenter() = default;
    virtual void runModalAlert(const std::string& messageText, const std::string& informativeText,
                               const std::string& button) = 0;
};

// The system colour sampler; the window layer implements it. showSampler runs on the
// main thread and calls the handler exactly once, later, with the picked colour in
// sRGB or nothing when the user cancelled.
class QXColorSamplerPresenter {
public:
    using SelectionHandler = std::function<void(std::optional<QXSampledColor> color)>;
    virtual ~QXColorSamplerPresenter() = default;
    virtual void showSampler(SelectionHandler handler) = 0;
};

// Telemetry as the effect records it: by default the process's beta telemetry; tests
// stand in a recorder they can read.
class QXPlugInTelemetry {
public:
    virtual ~QXPlugInTelemetry() = default;
    virtual std::uint64_t spanBegin(const std::string& stage, const ns::Value& fields);
    virtual void spanEnd(std::uint64_t span, const ns::Value& fields);
    virtual void event(const std::string& name, const ns::Value& fields);
};

// What an effect is made with. Empty members take the defaults: a new QXRenderer,
// the process's telemetry, no alert or sampler (requests for them are dropped), and
// an empty view for parameter 9000 (until the inspector provides its factory).
struct QXPlugInServices {
    std::function<std::unique_ptr<QXRenderer>()> makeRenderer;
    std::shared_ptr<QXAlertPresenter> alerts;
    std::shared_ptr<QXColorSamplerPresenter> sampler;
    std::shared_ptr<QXPlugInTelemetry> telemetry;
    // The custom view of parameter 9000, made from the API manager and the renderer.
    std::function<std::shared_ptr<ns::View>(fx::APIManager* manager, QXRenderer* renderer)> inspectorView;
};

// The process's defaults, taken by every effect made afterwards for each member its
// own services leave empty: the window layer registers its presenters and the
// inspector its view factory here once at start-up. Main thread, before effects
// are made.
void QXSetDefaultPlugInServices(QXPlugInServices services);
// The process's defaults as they stand, to change one member of them.
const QXPlugInServices& QXDefaultPlugInServices();

class QXPlugIn : public fx::Analyzer, public QXToolCanvasHost {
public:
    // initWithAPIManager:. The manager is not owned; it outlives the effect.
    explicit QXPlugIn(fx::APIManager* apiManager, QXPlugInServices services = {});
    ~QXPlugIn() override;
    QXPlugIn(const QXPlugIn&) = delete;
    QXPlugIn& operator=(const QXPlugIn&) = delete;

    fx::APIManager* apiManager() const { return m_apiManager; }
    void setApiManager(fx::APIManager* manager) { m_apiManager = manager; }
    QXRenderer& renderer() const { return *m_renderer; }
    QXViewerParameterBridge* viewerParameterBridge() const override { return m_bridge.get(); }

    // ---- Host-facing calls ------------------------------------------------------

    // The plug-in properties; always answers.
    bool properties(ns::Value* properties, qx::Error* error) const;
    // Parameter 9000, every catalogue parameter, 9001, 9002, 9003; on failure
    // FxPlugErrorDomain code 5.
    bool addParameters(qx::Error* error);
    // The value classes the host may decode for a custom parameter.
    std::vector<std::string> classesForCustomParameterID(fx::ParameterID parameterID) const;
    // Schedules the canvas registration; the inspector for 9000, else an empty view.
    std::shared_ptr<ns::View> createViewForParameterID(fx::ParameterID parameterID);
    // Always true.
    bool parameterChanged(fx::ParameterID parameterID, const ns::Time& time, qx::Error* error);
    // The whole pixel bounds of source image 0 (false without a source).
    bool destinationImageRect(fx::Rect* rect, const std::vector<const fx::ImageTile*>& sources,
                              const fx::ImageTile* destination, const ns::Value& pluginState, const ns::Time& time,
                              qx::Error* error) const;
    // The whole pixel bounds of the indexed source (false for an index out of range).
    bool sourceTileRect(fx::Rect* rect, std::size_t sourceImageIndex,
                        const std::vector<const fx::ImageTile*>& sources, const fx::Rect& destinationTileRect,
                        const fx::ImageTile* destination, const ns::Value& pluginState, const ns::Time& time,
                        qx::Error* error) const;
    // The packed frame state at `time` (binary property list).
    bool pluginState(ns::Bytes* state, const ns::Time& time, std::uint64_t quality, qx::Error* error);
    // Renders source image 0 into the destination with a packed state.
    bool renderDestinationImage(const fx::ImageTile* destination, const std::vector<const fx::ImageTile*>& sources,
                                const ns::Bytes& pluginState, const ns::Time& time, qx::Error* error);

    // ---- Requests (main thread) -----------------------------------------------

    // Writes catalogue values (key -> number) in one host action and posts
    // QXModelChanged; nil shows the alert for a missing preview.
    void applyValues(const ns::Value& values);
    // Writes {"temperature", "tint"} as one viewer gesture on the node the viewer
    // targets, when the host still shows the picked frame.
    void applyCanvasWhiteBalance(const ns::Value& values, const ns::Time& time);
    // Shows the effect's alert with the message (the default message for nil/empty)
    // on the main queue. Any thread.
    void alert(const std::optional<std::string>& message);

    // ---- Tool host --------------------------------------------------------------

    // Keeps a copy of a tool document as the canvas document and keeps the canvas
    // selection on a mask that still exists. Nil is ignored. Any thread.
    void adoptToolCanvasDocument(const ns::Value& document);
    // Turns capture on and registers the canvas session on the main queue.
    void scheduleToolCanvasRegistration();
    ns::Value toolCanvasDocument() const;
    // The canvas selection: node and mask identifiers, empty when none.
    std::pair<std::string, std::string> toolCanvasSelection() const;
    void setToolCanvasSelection(std::string node, std::string mask);
    // The capture fields the frame render writes.
    float toolSourceAspect() const;
    ns::Time toolSourceTime() const;
    bool toolCaptureEnabled() const;
    void setToolCaptureEnabled(bool enabled);
    // The selection handler (QXToolCanvasSelection, main thread): {"node", "mask"}
    // required; optional "document" (adopted when valid), "hidden", "draw",
    // "drawShape".
    void toolCanvasSelection(const ns::Notification& note);
    // The canvas mask state at a time (the draft at its edit time while one
    // exists): {"id", "parameters", "nodes", "drawing", "drawShape", "shapeStarted",
    // "hover", "coverage", "stampSource", "tracking"}; nil when the canvas is hidden
    // or shows no mask. Any thread.
    ns::Value toolCanvasMaskAtTime(const ns::Time& time) override;
    // A node and a mask are selected and the canvas is not hidden.
    bool toolCanvasVisible() const override;
    // The one entry point of canvas editing (any thread): the event code, the point
    // in normalised source coordinates, the control part that was hit, the key of a
    // key event and the event's time. Non-finite points and times that are not
    // numeric are ignored. Edits stay in the draft; a commit runs on the main queue.
    void toolCanvasEvent(std::int64_t event, ns::Point point, std::int64_t part, std::uint64_t modifiers,
                         std::uint16_t key, const ns::Time& time) override;
    // Ends a canvas gesture the control could not finish (a release at a point that
    // is not a number, a mouse-up that never came): the draft of a drag or drawn
    // shape is dropped as Esc drops it; a pen path in progress stays. Any thread.
    void cancelToolCanvasGesture() override;
    // The host shows `time` (a draw's time): a drag's draft begun while it showed
    // another frame is dropped, since its mouse-up can no longer save it. Any thread.
    void endToolCanvasDraftOffFrame(const ns::Time& time) override;
    // The QXToolCanvasCommand handler (main thread).
    void toolCanvasCommand(const ns::Notification& note);
    // The revision of the canvas state: it grows on every selection change, draft
    // start, discard and commit.
    std::uint64_t toolCanvasRevision() const;

    // Clone stamps and the horizon level (any thread; the writes run on the main
    // queue). A stamp: a new shared ellipse over `target` (normalised source
    // coordinates, origin and size) sampling around `source`.
    void addCloneStampFrom(ns::Point source, ns::Rect target, const ns::Time& time,
                           QXCanvasCompletion completion) override;
    // Posts QXToolTrack for the shared stamp on the main queue.
    void trackCloneStamp(const std::string& maskID, std::int64_t direction) override;
    // The level transform of the adopted document; the stored rotation through
    // `rotation` when given.
    QXLevelTransform toolCanvasLevelForAspect(double aspect, double* rotation) const override;
    // The level keys ("levelRotation", "levelReference", "levelMeasureOnly") the
    // adopted document holds.
    ns::Value toolCanvasLevelState() const override;
    // Writes a new level state when the stored one still equals `replacing`, in one
    // undo group named after the user's action ("水平校正", "重置水平校正").
    void saveCanvasLevel(const ns::Value& state, const ns::Value& replacing, const std::string& title,
                         QXCanvasCompletion completion) override;

    // The canvas session identifier (string parameter 9003), empty until registered.
    std::string canvasSessionID() const;
    // The effect registered under a canvas session identifier, or null.
    static QXPlugIn* effectForCanvasSession(const std::string& sessionID);

    // ---- Region tracking through the host's analysis (QXPlugIn+Tracking.cpp) ----

    // A QXToolTrack request (main thread): arms a pass and starts the host's analysis.
    void toolTrackRequested(const ns::Notification& note);
    ns::Time toolTrackFrameDuration();
    std::uint64_t armToolTracking(const std::string& node, const std::string& maskID, const ns::Value& mask,
                                  const QXMaskParameters& seed, const ns::Time& reference, const ns::Time& frameDuration,
                                  std::int64_t direction);
    void openToolTrackingPreview(std::uint64_t generation);
    void scheduleToolTrackingPoll();
    // The analyser the host calls (analysis thread). Errors: the FxPlug domain with
    // code 24 ends the host's pass quietly (no pass runs, or the pass finished: the
    // message in the description); "com.quilo.color.tracking" code 2 stops it with
    // a message.
    bool desiredAnalysisTimeRange(ns::TimeRange* range, const ns::TimeRange& inputTimeRange,
                                  qx::Error* error) override;
    bool setupAnalysisForTimeRange(const ns::TimeRange& range, const ns::Time& frameDuration,
                                   qx::Error* error) override;
    bool analyzeFrame(const fx::ImageTile& frame, const ns::Time& time, qx::Error* error) override;
    bool cleanupAnalysis(qx::Error* error) override;
    bool trackingActive() const;
    // toolGrayFrame:preview:error: (bytes) and toolGrayFrame:error: (floats); see
    // QXToolCapture.h.
    qx::GrayFrame toolGrayFrame(const fx::ImageTile& tile, ns::Value* preview, qx::Error* error);
    qx::GrayFrame toolGrayFrame(const fx::ImageTile& tile, qx::Error* error);
    // The capture's per-device resources, as QXToolCapture::devicesDescription.
    ns::Value toolCaptureDevices() const;

    struct TrackingState;

private:
    void exportRequested(const ns::Notification& note);
    void autoRequested(const ns::Notification& note);
    void whiteBalanceRequested(const ns::Notification& note);
    void canvasWhiteBalanceRequested(const ns::Notification& note);
    void postModelChanged();

    void initializeToolHost();
    void postToolCanvasStatus(const std::optional<std::string>& message);
    void discardToolCanvasDraft(const std::optional<std::string>& message = std::nullopt);
    void captureToolCanvasHostTime();
    void commitToolCanvasDraftAtTime(const ns::Time& time);
    void commitToolCanvasDraftOnMain(std::uint64_t revision, const std::string& node, const std::string& mask,
                                     const ns::Value& draft, const ns::Value& original, bool stamp,
                                     bool sourceMove, bool stampResize);
    void updateToolShapeDraftAtPoint(ns::Point point);
    void toolCanvasControlPressed(std::unique_lock<std::recursive_mutex>& hold, ns::Point point, std::int64_t part,
                                  std::uint64_t modifiers, const ns::Time& time);
    bool toolCanvasKeyPressed(std::unique_lock<std::recursive_mutex>& hold, ns::Point point, std::uint64_t modifiers,
                              std::uint16_t key, const ns::Time& time);
    void toolCanvasMouseMoved(std::unique_lock<std::recursive_mutex>& hold, ns::Point point, const ns::Time& time);
    std::optional<std::string> toolCanvasMouseDown(std::unique_lock<std::recursive_mutex>& hold, ns::Point point,
                                                   std::int64_t part, const ns::Time& time);
    void editToolCanvasDraft(std::unique_lock<std::recursive_mutex>& hold, std::int64_t event, ns::Point point,
                             const ns::Time& time);
    void dragToolCanvasDraft(ns::Point point);
    bool beginToolCanvasDraft(const ns::Time& time);
    void addToolCanvasMask(std::uint32_t kind, const std::string& node, const ns::Time& time);
    ns::Value toolMask(const std::string& maskID, const std::string& node, const ns::Value& document) const;
    void tearDownToolHost();
    void registerCanvasSession();
    void initializeTracking();
    void tearDownTracking();
    TrackingState& tracking() const;
    void pollToolAnalysis();
    bool stopToolAnalysis(const std::optional<std::string>& message, qx::Error* error);
    bool finishToolAnalysis(const std::optional<std::string>& message, qx::Error* error);
    bool finishToolTrackingLoss(const qx::TrackResult& result, const char* region, const ns::Time& time,
                                qx::Error* error);
    void finishTrackingOnMain(std::uint64_t generation, bool continueBackward);
    void toolStatus(const std::string& message);
    void postTrackingPreview(const ns::Value& frame, bool active, const std::string& message);
    void queueTrackingPreview(const ns::Value& frame);
    void publishTrackingPreview();

    fx::APIManager* m_apiManager;
    QXPlugInServices m_services;
    std::unique_ptr<QXRenderer> m_renderer;
    std::unique_ptr<QXViewerParameterBridge> m_bridge;
    std::vector<ns::ScopedObserver> m_observers;
    // Tasks queued on the main queue hold this weakly and do nothing once it is gone.
    std::shared_ptr<QXPlugIn*> m_alive;
    // Shared with queued model-change posts, which may run after the effect is gone.
    std::shared_ptr<std::atomic<bool>> m_modelRefreshPending;
    std::atomic<bool> m_betaFirstRenderStarted{false};
    bool m_samplerOpen = false;  // main thread

    // Guarded by m_lock (the effect's recursive lock).
    mutable std::recursive_mutex m_lock;
    bool m_copyAnalyzed = false;
    float m_toolSourceAspect = 0;
    qx::GrayFrame m_toolSourceFrame;
    ns::Time m_toolSourceTime = ns::Time::invalid();
    ns::Time m_canvasEditTime = ns::Time::invalid();
    ns::Time m_canvasHostEditTime = ns::Time::invalid();
    ns::Value m_canvasDraft;
    ns::Value m_canvasOriginal;
    ns::Point m_canvasHover;
    ns::Point m_dragStart;
    QXMaskParameters m_dragParameters{};
    std::int64_t m_dragPart = 0;
    // A drag event came since the press that grabbed `m_dragPart`.
    bool m_dragMoved = false;
    std::uint64_t m_canvasRevision = 0;
    bool m_canvasHidden = false;
    bool m_drawingPen = false;
    bool m_drawingShape = false;
    bool m_showCoverage = false;
    bool m_commitPending = false;
    bool m_hasHover = false;
    bool m_toolCaptureEnabled = false;
    ns::Value m_canvasDocument;
    std::string m_canvasNode;
    std::string m_canvasMask;
    std::string m_canvasSessionID;
    std::atomic<bool> m_trackingActive{false};
    std::unique_ptr<TrackingState> m_tracking;
    std::unique_ptr<qx::QXToolCapture> m_capture;
};
