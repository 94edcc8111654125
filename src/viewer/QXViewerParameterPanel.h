// SPDX-License-Identifier: Apache-2.0
// QXViewerParameterPanel: a floating editor over the viewer image, opened by the tool
// rail (QXViewerControls). Tool type "curve": a compact curve graph with channel
// buttons, a drag grip and a live histogram of the graded output. Tool type "lens":
// a transparent grid over the image with two handles (optical centre, distortion
// strength). Any other tool type: a parameter card (header, layer chooser, switches,
// paged rows) with a graphic page for the tools "hsl", "spider" and "grading".
//
// Values come from the bridge's snapshot of the frame the host shows; every edit is
// one bridge gesture, which the bridge turns into host writes inside one undo group
// on the main queue. The panel itself never writes to the host.
//
// Drawing space as the rail's: points, origin top left, y downwards. Calls are
// serialised by the caller (the on-screen control's lock).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "appkit/NSBitmapImageRep.h"
#include "appkit/NSGeometry.h"
#include "appkit/NSStringDrawing.h"
#include "effect/QXModel.h"
#include "foundation/NSTime.h"
#include "foundation/NSValue.h"
#include "viewer/QXViewerEvent.h"

class QXViewerParameterBridge;

// Parts of a panel (all from 20000 up).
namespace QXPanelPart {
inline constexpr std::int64_t Header = 20000;  // card header or curve grip
inline constexpr std::int64_t Close = 20001;
inline constexpr std::int64_t Catalog = 20002;
inline constexpr std::int64_t MasterSwitch = 20003;
inline constexpr std::int64_t Previous = 20004;
inline constexpr std::int64_t Next = 20005;
inline constexpr std::int64_t Body = 20006;
inline constexpr std::int64_t ColorSwitch = 20007;
inline constexpr std::int64_t GraphMode = 20008;
inline constexpr std::int64_t FirstModule = 20100;
inline constexpr std::int64_t FirstRow = 21000;  // row i: 21000 + 3i, its reset 21001 + 3i
inline constexpr std::int64_t CurvePlot = 22000;
inline constexpr std::int64_t FirstChannel = 22010;
inline constexpr std::int64_t DeletePoint = 22020;
inline constexpr std::int64_t FirstWheel = 22100;
inline constexpr std::int64_t HSLPlot = 22200;
inline constexpr std::int64_t FirstHSLAxis = 22210;
inline constexpr std::int64_t SpiderPlot = 22300;
inline constexpr std::int64_t FirstSpiderAction = 22310;
inline constexpr std::int64_t LensFrame = 22400;
inline constexpr std::int64_t LensCenter = 22401;
inline constexpr std::int64_t LensStrength = 22402;
}  // namespace QXPanelPart

// One hit and draw area of a panel.
struct QXViewerPanelArea {
    ns::Rect rect;
    std::int64_t part = 0;
    std::string kind;
    std::string title;
    std::int64_t index = 0;
    const QXDescriptor* descriptor = nullptr;  // catalogue descriptor of a row, reset or switch
    std::string nodeID;                        // a layer chooser entry's node
};

// An editable instance of the panel's tool.
struct QXViewerPanelNode {
    std::string id;     // "base:" + type, or a layer's identifier
    std::string type;
    std::string title;
    bool layer = false;
};

// A soft plate of the viewer's buttons (the theme's soft control) whose glow and
// shadow are blurred only over the plate's neighbourhood, not the whole clip.
void QXViewerSoftControl(bool selected, bool primary, bool pressed, const ns::Rect& rect, double radius);
// Runs `draw` with a new transparent bitmap of size x backingScale pixels as the
// current graphics context, flipped so that drawing space is in points with y down;
// null for a size or scale that is not positive and finite.
std::shared_ptr<ns::BitmapImageRep> QXViewerDrawIntoBitmap(ns::Size size, double backingScale,
                                                           const std::function<void()>& draw);

// ---- geometry (pure) ---------------------------------------------------------------

// The panel's user-interface scale: max(min(max(scale, 1), w / 360, h / 230), 0.6).
double QXViewerPanelScale(double scale, ns::Size viewport);
// The curve panel's rectangle (width L, height N) at its default place or, once moved,
// at `position` (fractions of the viewport); the zero rectangle when it does not fit
// (L < 100s or N < 65s).
ns::Rect QXViewerCurvePanelRect(const ns::Rect& viewport, double s, const ns::Point* position);
// The curve panel's areas for a panel rectangle: channels, grip, plot and, with a
// selected point, the delete button.
std::vector<QXViewerPanelArea> QXViewerCurvePanelAreas(const ns::Rect& panel, double s, bool selection);
// The lens overlay's areas for the viewport and the current centre and strength.
std::vector<QXViewerPanelArea> QXViewerLensAreas(const ns::Rect& viewport, double s, double centerX, double centerY,
                                                 double strength);
// What a lens handle's drawing covers: its square with the stroke's shadow and the
// label below it.
ns::Rect QXViewerLensHandleReach(const ns::Rect& handle, double s);

struct QXViewerCardGeometry {
    std::int64_t capacity = 1;         // rows per page, 1..5
    std::int64_t catalogCapacity = 1;  // layer entries per page, 1..7
    ns::Rect panel;                    // the card
};
// The card's capacities and rectangle for a content height h (points at scale 1),
// `open` or collapsed, at its first place or at `position` (then updated to the
// limited place).
QXViewerCardGeometry QXViewerCardGeometryFor(const ns::Rect& viewport, double s, double contentHeight, bool open,
                                             ns::Point* position);

// What a parameter card shows below its header: its parameter rows, its layer
// chooser's entries, or a graphic page.
enum class QXViewerCardMode { Rows, Catalog, Graphic };
struct QXViewerCardInput {
    ns::Rect viewport;
    double scale = 1;
    std::int64_t rows = 0;   // parameter rows of the current node
    std::int64_t nodes = 0;  // entries of the layer chooser
    QXViewerCardMode mode = QXViewerCardMode::Rows;
    bool open = true;
    std::int64_t page = 0;         // asked for; the layout limits it
    std::int64_t catalogPage = 0;  // likewise
    // The card's place as fractions of the viewport once placed; null before the
    // first layout, which puts it 8 points in from the top left.
    const ns::Point* position = nullptr;
    bool base = false;          // the base card: a narrower chooser beside the colour switch
    bool masterSwitch = false;  // the tool's on/off switch is shown
    bool colorSwitch = false;   // the base card's colour switch is shown
    bool graphicTool = false;   // the tool has a graphic page (and the switch to it)
    bool current = false;       // the chosen node exists, so its rows are laid out
};
// One parameter row: the slider, switch or choice, and its reset button.
struct QXViewerCardRow {
    ns::Rect control;
    ns::Rect reset;
};
// The card's frames in drawing space; a frame that is not shown is the zero rectangle.
struct QXViewerCardLayout {
    std::int64_t capacity = 1;         // rows per page
    std::int64_t catalogCapacity = 1;  // layer entries per page
    std::int64_t page = 0;             // limited to the pages there are
    std::int64_t catalogPage = 0;
    ns::Point position;  // where the card now stands, as fractions of the viewport
    ns::Rect panel;
    ns::Rect header;
    ns::Rect close;
    ns::Rect catalog;
    ns::Rect masterSwitch;
    ns::Rect colorSwitch;
    std::vector<ns::Rect> modules;       // the chooser's entries of the page shown
    std::vector<QXViewerCardRow> rows;   // the parameter rows of the page shown
    double contentTop = 0;               // where rows, entries or a graphic page begin
    ns::Rect graphMode;
    ns::Rect previous;
    ns::Rect next;
};
// The card's frames for the viewport, scale, number of rows and entries and mode.
QXViewerCardLayout QXViewerCardLayoutFor(const QXViewerCardInput& input);
// Areas of the graphic pages below the top y of the card (x, py, W, H).
// The card's footer hint: centred under the content, and beside the "参数 ›" button
// (its rectangle, when the card shows one) rather than under it.
ns::Rect QXViewerCardHintRect(const ns::Rect& card, double s, const ns::Rect* graphModeButton);
// One line of text of the given height centred vertically in a box.
ns::Rect QXViewerCentredLineRect(const ns::Rect& box, double lineHeight);
std::vector<QXViewerPanelArea> QXViewerHSLPageAreas(const ns::Rect& card, double top, double s);
std::vector<QXViewerPanelArea> QXViewerSpiderPageAreas(const ns::Rect& card, double top, double s, int hues,
                                                       int rings);
std::vector<QXViewerPanelArea> QXViewerWheelPageAreas(const ns::Rect& card, double top, double s);

// ---- the panel ------------------------------------------------------------------------

class QXViewerParameterPanel {
public:
    QXViewerParameterPanel();
    QXViewerParameterPanel(std::string toolType, QXViewerParameterBridge* bridge);
    ~QXViewerParameterPanel();
    QXViewerParameterPanel(const QXViewerParameterPanel&) = delete;
    QXViewerParameterPanel& operator=(const QXViewerParameterPanel&) = delete;

    void setBridge(QXViewerParameterBridge* bridge);
    QXViewerParameterBridge* bridge() const { return m_bridge; }
    const std::string& toolType() const { return m_toolType; }
    void setToolType(std::string type) { m_toolType = std::move(type); }
    bool visible() const { return m_visible; }
    void setVisible(bool visible) { m_visible = visible; }

    void setViewport(const ns::Rect& viewport);
    void prepare(ns::Size size, double scale, const ns::Time& time);
    // Into the current, flipped graphics context.
    void draw() const;
    std::shared_ptr<ns::BitmapImageRep> drawIntoBitmap(ns::Size size, double backingScale) const;
    ns::Rect drawingBounds() const;
    std::int64_t partAtPoint(ns::Point point) const;
    const QXViewerPanelArea* areaForPart(std::int64_t part) const;
    const QXViewerPanelArea* areaOfKind(const std::string& kind) const;

    bool event(QXViewerEvent type, ns::Point point, const ns::Time& time);
    bool capturing() const { return m_pressed != 0; }
    // Ends the gesture (endGesture at the bridge when something was pressed).
    bool finishCapture();
    bool mouseMoved(ns::Point point);
    bool mouseExited();

    // Model.
    const QXViewerPanelNode* node() const;
    const std::string& nodeID() const { return m_nodeID; }
    // Binds the panel to a node; the next preparation keeps it when it exists.
    void setNodeID(std::string node);
    double valueForDescriptor(const QXDescriptor* descriptor) const;
    double graphicValue(const std::string& key) const;
    struct CurvePoint {
        std::string xKey;
        std::string yKey;
        double x = 0;
        double y = 0;
    };
    std::vector<CurvePoint> curvePoints() const;
    std::string valueText(const QXDescriptor* descriptor, double value) const;
    ns::Value spiderData() const;
    void spiderAction(std::int64_t action);

    const std::vector<QXViewerPanelArea>& areas() const { return m_areas; }
    const std::vector<QXViewerPanelNode>& nodes() const { return m_nodes; }
    const std::vector<const QXDescriptor*>& rows() const { return m_rows; }
    const ns::Value& snapshot() const { return m_snapshot; }
    ns::Rect panelRect() const { return m_panel; }
    double scale() const { return m_scale; }
    std::int64_t channel() const { return m_channel; }
    std::int64_t hslAxis() const { return m_hslAxis; }
    std::int64_t selectedSpider() const { return m_selectedSpider; }
    const std::string& selectedX() const { return m_selectedX; }
    bool open() const { return m_open; }
    bool catalogOpen() const { return m_catalog; }
    bool graphMode() const { return m_graphMode; }
    std::int64_t page() const { return m_page; }
    std::int64_t catalogPage() const { return m_catalogPage; }
    std::int64_t capacity() const { return m_capacity; }
    std::int64_t catalogCapacity() const { return m_catalogCapacity; }
    std::int64_t hover() const { return m_hover; }
    std::int64_t pressed() const { return m_pressed; }
    // The pressed area with the gesture's keys ("xKey", "yKey", "hslKey", "newPoint").
    struct Captured {
        QXViewerPanelArea area;
        std::string xKey;
        std::string yKey;
        std::string hslKey;
        bool newPoint = false;
        std::map<std::string, double> lensStart;
        ns::Value meshStart;
    };
    const Captured& captured() const { return m_captured; }

private:
    struct Impl;
    friend struct Impl;

    void prepareNodes();
    void prepareRows();
    void layoutCard();
    void layoutGraphicAt(double top);
    bool graphicKind(const std::string& kind) const;
    void beginGraphicAt(ns::Point point);
    void updateGraphicAt(ns::Point point);
    void movePanelToPointer(ns::Point point);
    void clickArea(const QXViewerPanelArea& area);
    void deleteSelectedPoint();
    void finishCurveWithValues(const std::map<std::string, double>& values);
    void clearReleasedCurve();
    void applySliderPoint(ns::Point point);
    ns::Rect trackForArea(const ns::Rect& rect) const;
    void switchNode(const std::string& node);
    void beginSpiderData();
    void endBridgeGesture();
    std::vector<CurvePoint> channelSlots(bool visibleOnly) const;
    ns::Value nodeSpider() const;

    void drawText(const std::string& text, const ns::Rect& rect, double size, const ns::Color& color,
                  ns::TextAlignment alignment, bool shadow) const;
    // A label centred in its box on both axes.
    void drawLabel(const std::string& text, const ns::Rect& box, double size, const ns::Color& color,
                   bool shadow) const;
    void drawGraphic(const QXViewerPanelArea& area) const;
    void drawCurvePlot(const ns::Rect& rect) const;
    void drawHSLPlot(const ns::Rect& rect) const;
    void drawSpiderPlot(const ns::Rect& rect) const;
    void drawWheel(const QXViewerPanelArea& area) const;
    void drawCardArea(const QXViewerPanelArea& area) const;

    QXViewerParameterBridge* m_bridge = nullptr;
    ns::Value m_snapshot;
    std::vector<QXViewerPanelNode> m_nodes;
    std::vector<const QXDescriptor*> m_rows;
    std::vector<QXViewerPanelArea> m_areas;
    std::string m_nodeID = "base:base";
    std::string m_toolType;
    std::string m_selectedX;
    std::map<std::string, double> m_draftValues;
    std::int64_t m_channel = 0;
    std::int64_t m_hslAxis = 0;
    std::int64_t m_selectedSpider = -1;
    ns::Value m_spiderDraft;
    bool m_graphMode = true;
    bool m_visible = true;
    ns::Size m_size;
    ns::Rect m_panel;
    ns::Rect m_viewport;
    bool m_hasViewport = false;
    double m_scale = 1;
    bool m_open = true;
    bool m_catalog = false;
    bool m_dragging = false;
    bool m_hasDraft = false;
    bool m_positioned = false;
    bool m_movingPanel = false;
    ns::Point m_position;
    ns::Point m_panelStart;
    std::int64_t m_page = 0;
    std::int64_t m_catalogPage = 0;
    std::int64_t m_capacity = 1;
    std::int64_t m_catalogCapacity = 1;
    std::int64_t m_hover = 0;
    std::int64_t m_pressed = 0;
    ns::Point m_down;
    Captured m_captured;
    double m_draftValue = 0;
    double m_downValue = 0;
    double m_knobOffset = 0;
    ns::Time m_time = ns::Time::invalid();
    ns::Time m_downTime = ns::Time::invalid();
    std::map<std::string, double> m_releasedCurveValues;
    std::uint64_t m_curveCommit = 0;
    ns::Time m_curveCommitTime = ns::Time::invalid();
};
