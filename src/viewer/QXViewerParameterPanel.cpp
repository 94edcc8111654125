// SPDX-License-Identifier: Apache-2.0
// The in-viewer parameter panel: its geometry (pure functions), its model (nodes of
// its tool, values read from the bridge's snapshot) and its preparation. Editing is
// in QXViewerParameterPanel+Editing.cpp, drawing in QXViewerParameterPanel+Drawing.cpp.
#include "viewer/QXViewerParameterPanel.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "appkit/NSGraphicsContext.h"
#include "effect/QXSpiderMesh.h"
#include "effect/QXToolRemoval.h"
#include "effect/QXToolState.h"
#include "effect/QXUniforms.h"
#include "inspector/QXCurvePanel.h"
#include "inspector/QXFieldNumbers.h"
#include "plugin/QXViewerParameterBridge.h"

namespace {

// Tools whose card has a graphic page besides its rows, and therefore the button that switches
// between the two.
bool isGraphicTool(const std::string& type) { return type == "grading" || type == "hsl" || type == "spider"; }

// nodeID is left empty here. Only chooser entries fill it in afterwards, and event compares node
// ids only for areas that have one.
QXViewerPanelArea area(const ns::Rect& rect, std::int64_t part, std::string kind, std::string title = {},
                       std::int64_t index = 0, const QXDescriptor* descriptor = nullptr) {
    QXViewerPanelArea a;
    a.rect = rect;
    a.part = part;
    a.kind = std::move(kind);
    a.title = std::move(title);
    a.index = index;
    a.descriptor = descriptor;
    return a;
}

ns::Rect wholeCanvas(ns::Size size) { return {0, 0, size.width, size.height}; }

// A layer without a text type gives an empty string rather than failing.
std::string layerType(const ns::Value& layer) { return layer["type"].isString() ? layer["type"].string() : ""; }

}  // namespace

// ---- geometry ---------------------------------------------------------------------------

std::shared_ptr<ns::BitmapImageRep> QXViewerDrawIntoBitmap(ns::Size size, double backingScale,
                                                           const std::function<void()>& draw) {
    // The tests are written as !(x > 0) so that NaN is refused along with zero and negative sizes.
    // Refused input gives a null bitmap and draw is not called.
    if (!(backingScale > 0) || !std::isfinite(backingScale) || !(size.width > 0) || !(size.height > 0) ||
        !std::isfinite(size.width) || !std::isfinite(size.height))
        return nullptr;
    // Rounding up keeps a fractional last pixel: 100.5 points at scale 2 need 201 pixels.
    const double wide = std::ceil(size.width * backingScale);
    const double high = std::ceil(size.height * backingScale);
    // The limit is checked before the casts to int below, so a huge finite size does not reach
    // them.
    if (wide > 16384 || high > 16384) return nullptr;
    auto bitmap = ns::BitmapImageRep::create(int(wide), int(high));
    if (!bitmap) return nullptr;
    // The bitmap's size is set in points while its storage is in pixels, which records the scale
    // between them.
    bitmap->setSize(size);
    const auto context = ns::GraphicsContext::graphicsContextWithBitmapImageRep(*bitmap);
    if (!context) return nullptr;
    // The caller's current context is saved here and restored after drawing, so the drawing done
    // in between does not change where the caller draws next.
    ns::GraphicsContext::saveCurrentGraphicsState();
    ns::GraphicsContext::setCurrentContext(context);
    context->setBackingScaleFactor(backingScale);
    // Moves the origin to the top left with y growing downward, as the panel's layout expects. At
    // scale 2, a y of 10 lands 20 pixels below the top edge.
    context->translate(0, high);
    context->scale(backingScale, -backingScale);
    context->setFlipped(true);
    draw();
    context->flushGraphics();
    ns::GraphicsContext::restoreCurrentGraphicsState();
    return bitmap;
}

// The requested scale counts as at least 1, is reduced until a 360 by 230 panel would fit the
// viewport, and does not go below 0.6. A scale of 2 on a 540 by 460 viewport gives min(2, 1.5, 2)
// = 1.5. A scale that is not finite counts as 1.
double QXViewerPanelScale(double scale, ns::Size viewport) {
    const double base = std::isfinite(scale) ? std::max(scale, 1.0) : 1.0;
    return std::max(std::min({base, viewport.width / 360, viewport.height / 230}), 0.6);
}

// Wants 260 by 214 units with an 8-unit margin, plus 33 units kept free at the bottom. At scale 1
// on a 1000 by 600 viewport starting at the origin, the default place is (732, 345).
ns::Rect QXViewerCurvePanelRect(const ns::Rect& vp, double s, const ns::Point* position) {
    const double width = std::min(260 * s, vp.width() - 16 * s);
    const double height = std::min(214 * s, vp.height() - 16 * s - 33 * s);
    // Below 100 by 65 units the panel is not shown: prepare adds no areas for an empty rectangle.
    if (!(width >= 100 * s) || !(height >= 65 * s)) return ns::ZeroRect;
    const double defaultX = vp.maxX() - 8 * s - width;
    const double defaultY = vp.maxY() - 8 * s - 33 * s - height;
    double x = defaultX;
    double y = defaultY;
    // position is a fraction of the viewport. The default place is also the furthest right and
    // down the panel may go, and the left and top margins are applied last, so they win when space
    // is short.
    if (position) {
        x = std::max(std::min(vp.minX() + position->x * vp.width(), defaultX), vp.minX() + 8 * s);
        y = std::max(std::min(vp.minY() + position->y * vp.height(), defaultY), vp.minY() + 8 * s);
    }
    return {x, y, width, height};
}

// Channel buttons sit 24 units apart at the top left and the grip takes the rest of that strip,
// with 23 units left free at the right for the delete button. At 260 wide and scale 1 the grip
// runs from 98 to 237 and the delete button starts at 241.
std::vector<QXViewerPanelArea> QXViewerCurvePanelAreas(const ns::Rect& panel, double s, bool selection) {
    std::vector<QXViewerPanelArea> areas;
    const double x = panel.minX();
    const double y = panel.minY();
    const double L = panel.width();
    const double N = panel.height();
    static const char* const kChannels[] = {"Y", "R", "G", "B"};
    for (int i = 0; i < 4; ++i)
        areas.push_back(area({x + 24 * i * s, y, 23 * s, 18 * s}, QXPanelPart::FirstChannel + i, "channel",
                             kChannels[i], i));
    areas.push_back(area({x + 98 * s, y, std::max(L - 121 * s, 1.0), 20 * s}, QXPanelPart::Header, "curveGrip", "⠿"));
    // The plot fills the space under the strip but keeps at least 24 units of height, even if the
    // panel is shorter.
    areas.push_back(area({x, y + 22 * s, L, std::max(24 * s, N - 22 * s)}, QXPanelPart::CurvePlot, "curvePlot"));
    if (selection) areas.push_back(area({x + L - 19 * s, y, 19 * s, 18 * s}, QXPanelPart::DeletePoint, "deletePoint", "×"));
    return areas;
}

std::vector<QXViewerPanelArea> QXViewerLensAreas(const ns::Rect& vp, double s, double centerX, double centerY,
                                                 double strength) {
    const auto square = [&](double cx, double cy) { return ns::Rect{cx - 11 * s, cy - 11 * s, 22 * s, 22 * s}; };
    // The strength handle shows its value: a drag moves the strength by 400 per
    // viewport width, so the handle sits that far from its neutral place (three
    // quarters across) and stays under the pointer; ±100 keeps it on the viewport.
    const double shown = std::isfinite(strength) ? std::clamp(strength, -100.0, 100.0) : 0.0;
    // A strength of 40 sits at 0.75 + 40 / 400 = 0.85 of the width, and the clamped range covers
    // 0.5 to 1.0. The frame comes first and the strength handle last, so where the two handles
    // overlap partAtPoint, which searches from the end, finds the strength handle.
    return {area(vp, QXPanelPart::LensFrame, "lensFrame"),
            area(square(vp.minX() + centerX * vp.width(), vp.minY() + centerY * vp.height()), QXPanelPart::LensCenter,
                 "lensCenter"),
            area(square(vp.minX() + (0.75 + shown / 400) * vp.width(), vp.minY() + 0.5 * vp.height()),
                 QXPanelPart::LensStrength, "lensStrength")};
}

ns::Rect QXViewerCardHintRect(const ns::Rect& card, double s, const ns::Rect* graphModeButton) {
    const ns::Rect centred{card.minX() + 40 * s, card.maxY() - 22 * s, card.width() - 80 * s, 18 * s};
    if (!graphModeButton || graphModeButton->isEmpty()) return centred;
    // The button sits at the right of the footer: the hint takes the footer left of
    // it, 6 points clear.
    const double left = card.minX() + 10 * s;
    // On a 300-wide card at scale 1 the button starts 190 from the left, so the hint runs from 10
    // to 184. The width stops at zero when the button leaves no room.
    return {left, centred.minY(), std::max(graphModeButton->minX() - 6 * s - left, 0.0), centred.height()};
}

ns::Rect QXViewerCentredLineRect(const ns::Rect& box, double lineHeight) {
    return {box.minX(), box.midY() - lineHeight / 2, box.width(), lineHeight};
}

// Covers the handle with 4 extra units on each side, joined to a 108 by 26 strip below its centre.
// drawingBounds uses this reach, while the hit test uses only the handle's own square.
ns::Rect QXViewerLensHandleReach(const ns::Rect& handle, double s) {
    return ns::UnionRect(ns::InsetRect(handle, -4 * s, -4 * s),
                         {handle.midX() - 54 * s, handle.midY() + 8 * s, 108 * s, 26 * s});
}

// Works out how many entries fit and where the card goes. position is both input and output: it
// comes in as a fraction of the viewport and goes out as the place really used after clamping.
QXViewerCardGeometry QXViewerCardGeometryFor(const ns::Rect& vp, double s, double contentHeight, bool open,
                                             ns::Point* position) {
    QXViewerCardGeometry g;
    // 124 units of height are set aside before entries are counted. A viewport 300 high at scale 1
    // leaves 176: 176 / 46 gives 3 rows and 176 / 32 gives 5 chooser entries. At least one of each
    // remains, so later divisions by a capacity cannot be by zero.
    g.capacity = std::clamp<std::int64_t>(std::int64_t(std::floor((vp.height() - 124 * s) / (46 * s))), 1, 5);
    g.catalogCapacity = std::clamp<std::int64_t>(std::int64_t(std::floor((vp.height() - 124 * s) / (32 * s))), 1, 7);
    const double W = std::min(300 * s, vp.width() - 16 * s);
    // Five rows give 230 + 100 = 330 units when open. A collapsed card is just its 30-unit header.
    const double H = std::min(open ? (contentHeight + 100) * s : 30 * s, vp.height() - 16 * s);
    double x = vp.minX() + 8 * s;
    double y = vp.minY() + 8 * s;
    // The right and bottom limits are applied first and the left and top ones last, so a card too
    // large for its place keeps its header's corner in view. Writing the result back stops a
    // stored place from staying outside the reachable range.
    if (position) {
        x = std::max(std::min(vp.minX() + position->x * vp.width(), vp.maxX() - 8 * s - W), vp.minX() + 8 * s);
        y = std::max(std::min(vp.minY() + position->y * vp.height(), vp.maxY() - 8 * s - H), vp.minY() + 8 * s);
        *position = {(x - vp.minX()) / std::max(vp.width(), 1.0), (y - vp.minY()) / std::max(vp.height(), 1.0)};
    }
    g.panel = {x, y, W, H};
    return g;
}

// Calculates the whole card without touching the panel's state. The steps depend on each other:
// capacities decide the page, the page's entries decide the content height, the height decides the
// panel, and the parts are placed inside it.
QXViewerCardLayout QXViewerCardLayoutFor(const QXViewerCardInput& in) {
    const ns::Rect& vp = in.viewport;
    const double s = in.scale;
    QXViewerCardLayout l;
    // The content height is not known yet. This first call is made for the capacities alone, which
    // depend only on the viewport and the scale.
    const QXViewerCardGeometry capacities = QXViewerCardGeometryFor(vp, s, 0, in.open, nullptr);
    l.capacity = capacities.capacity;
    l.catalogCapacity = capacities.catalogCapacity;
    // Brings a page that no longer exists back to the last one: 12 rows at 5 a page allow pages 0
    // to (12 - 1) / 5 = 2. An empty list gives page 0.
    l.page = std::clamp<std::int64_t>(in.page, 0, std::max<std::int64_t>((in.rows - 1) / l.capacity, 0));
    l.catalogPage =
        std::clamp<std::int64_t>(in.catalogPage, 0, std::max<std::int64_t>((in.nodes - 1) / l.catalogCapacity, 0));

    // Content heights at scale 1: a chooser entry is 32 points, a row 46, a graphic
    // page 278.
    double contentHeight = 278;
    // The height follows the capacity rather than the entries on the current page, so the card
    // keeps its size when a shorter last page is shown.
    if (in.mode == QXViewerCardMode::Catalog)
        contentHeight = double(std::min(l.catalogCapacity, in.nodes)) * 32;
    else if (in.mode == QXViewerCardMode::Rows)
        contentHeight = double(std::min(l.capacity, in.rows)) * 46;
    // With no stored place the card starts 8 units from the top left, expressed as a fraction like
    // a stored one. The call below then clamps l.position in place.
    l.position = in.position ? *in.position
                             : ns::Point{(8 * s) / std::max(vp.width(), 1.0), (8 * s) / std::max(vp.height(), 1.0)};
    l.panel = QXViewerCardGeometryFor(vp, s, contentHeight, in.open, &l.position).panel;

    const double x = l.panel.minX();
    const double y = l.panel.minY();
    const double W = l.panel.width();
    const double H = l.panel.height();
    l.header = {x, y, W - 34 * s, 30 * s};
    l.close = {x + W - 30 * s, y + 3 * s, 26 * s, 24 * s};
    // A collapsed card has just its header and close button; the other rectangles stay as
    // constructed.
    if (!in.open) return l;

    const double y2 = y + 36 * s;
    // The chooser button is narrower for the base tool because two switches share its line. On a
    // 300-wide card at scale 1 it ends at 182 there, with the colour switch at 224 and the master
    // switch at 264.
    l.catalog = {x + 8 * s, y2, in.base ? W - 126 * s : W - 84 * s, 28 * s};
    if (in.masterSwitch) l.masterSwitch = {x + W - 36 * s, y2, 27 * s, 28 * s};
    if (in.base && in.colorSwitch) l.colorSwitch = {x + W - 76 * s, y2, 36 * s, 28 * s};

    l.contentTop = y + 72 * s;
    double listEnd = l.contentTop;
    std::int64_t listCount = 0;
    std::int64_t listCapacity = 1;
    if (in.mode == QXViewerCardMode::Catalog) {
        // The last page may be short: with 9 nodes at 7 a page, page 1 holds entries 7 and 8 only.
        for (std::int64_t i = 0; i < l.catalogCapacity && l.catalogPage * l.catalogCapacity + i < in.nodes; ++i)
            l.modules.push_back({x + 8 * s, l.contentTop + 32 * s * double(i), W - 16 * s, 27 * s});
        listEnd = l.contentTop + 32 * s * double(l.modules.size());
        listCount = in.nodes;
        listCapacity = l.catalogCapacity;
    } else if (in.mode == QXViewerCardMode::Rows && in.current) {
        // Each row gets a control and, to its right, a separate reset button. Rows are 46 units
        // apart and 40 high. Without a current node there are none.
        for (std::int64_t i = 0; i < l.capacity && l.page * l.capacity + i < in.rows; ++i) {
            const double rowY = l.contentTop + 46 * s * double(i);
            l.rows.push_back({{x + 10 * s, rowY, W - 46 * s, 40 * s}, {x + W - 31 * s, rowY + 5 * s, 23 * s, 29 * s}});
        }
        listEnd = l.contentTop + 46 * s * double(l.rows.size());
        listCount = in.rows;
        listCapacity = l.capacity;
    }
    // This button is tied to the card's bottom edge, unlike the paging buttons, which follow the
    // end of the list.
    if (in.graphicTool) l.graphMode = {x + W - 110 * s, y + H - 23 * s, 66 * s, 19 * s};
    // Paging appears only when the list does not fit on one page. A graphic page keeps listCount
    // at 0, so it has no paging.
    if (listCount > listCapacity) {
        l.previous = {x + 8 * s, listEnd, 29 * s, 23 * s};
        l.next = {x + W - 37 * s, listEnd, 29 * s, 23 * s};
    }
    return l;
}

// Three axis buttons across the top with the plot beneath. On a card 378 high with top at 72 and
// scale 1, the plot is 378 - 72 - 85 = 221 high and ends 51 above the bottom edge. It keeps at
// least 40 units on a low card.
std::vector<QXViewerPanelArea> QXViewerHSLPageAreas(const ns::Rect& card, double top, double s) {
    static const char* const kAxes[] = {"色相", "饱和度", "明亮度"};
    const double x = card.minX();
    const double W = card.width();
    std::vector<QXViewerPanelArea> areas;
    for (int i = 0; i < 3; ++i)
        areas.push_back(area({x + 12 * s + i * (W - 24 * s) / 3, top, (W - 30 * s) / 3, 23 * s},
                             QXPanelPart::FirstHSLAxis + i, "hslAxis", kAxes[i], i));
    areas.push_back(area({x + 18 * s, top + 34 * s, W - 36 * s, std::max(40 * s, card.maxY() - top - 85 * s)},
                         QXPanelPart::HSLPlot, "hslPlot"));
    return areas;
}

std::vector<QXViewerPanelArea> QXViewerSpiderPageAreas(const ns::Rect& card, double top, double s, int hues,
                                                       int rings) {
    const double x = card.minX();
    const double W = card.width();
    // The plot is a square limited by both width and height. On a 300 by 378 card with top at 72
    // and scale 1 it is min(264, 239) = 239 and ends at 311, clear of the action buttons at 325.
    const double m = std::max(30 * s, std::min(W - 36 * s, card.maxY() - top - 67 * s));
    std::vector<QXViewerPanelArea> areas;
    areas.push_back(area({x + (W - m) / 2, top, m, m}, QXPanelPart::SpiderPlot, "spiderPlot"));
    // The order of the titles must match the cases in spiderAction, since each button's index is
    // passed there unchanged. The ring count is shown as rings + 1.
    const std::string titles[] = {"全盘还原", "固定点", "还原点", "色相 " + std::to_string(hues),
                                  "环数 " + std::to_string(rings + 1)};
    for (int i = 0; i < 5; ++i)
        areas.push_back(area({x + 8 * s + i * (W - 16 * s) / 5, card.maxY() - 53 * s, (W - 20 * s) / 5, 23 * s},
                             QXPanelPart::FirstSpiderAction + i, "spiderAction", titles[i], i));
    return areas;
}

std::vector<QXViewerPanelArea> QXViewerWheelPageAreas(const ns::Rect& card, double top, double s) {
    static const char* const kWheels[] = {"阴影", "中间调", "高光", "全局"};
    const double x = card.minX();
    const double W = card.width();
    const double height = card.maxY() - top - 52 * s;
    // On a 300 by 378 card with top at 72 and scale 1, height is 254, so m = 107 beats row = 57
    // and the wheels stand 2 by 2. On a card 230 high, height is 106 and m falls to 33, so the
    // single row of 57 is used.
    const double m = std::max(20 * s, std::min((W - 48 * s) / 2, height / 2 - 20 * s));
    // A card cut short by a low viewer (2x on a small one) would shrink the 2 x 2
    // wheels below a usable size and cut their titles: the four stand in one row
    // instead whenever that makes them larger (same bottom margin, 12 pt apart).
    const double column = (W - 24 * s) / 4;
    const double row = std::min(column - 12 * s, height - 11 * s);
    std::vector<QXViewerPanelArea> areas;
    // The index ends up in the descriptor keys, "grade" + index + "_0" and "_1", so changing this
    // order would make a wheel edit another range.
    for (int i = 0; i < 4; ++i) {
        const ns::Rect r = row > m ? ns::Rect{x + 12 * s + column * (i + 0.5) - row / 2, top + 20 * s, row, row}
                                   : ns::Rect{x + W * (i % 2 == 0 ? 0.25 : 0.75) - m / 2,
                                              top + (i / 2) * (m + 29 * s) + 20 * s, m, m};
        areas.push_back(area(r, QXPanelPart::FirstWheel + i, "wheel", kWheels[i], i));
    }
    return areas;
}

// ---- the panel ------------------------------------------------------------------------------

QXViewerParameterPanel::QXViewerParameterPanel() = default;

QXViewerParameterPanel::QXViewerParameterPanel(std::string toolType, QXViewerParameterBridge* bridge)
    : m_bridge(bridge), m_toolType(std::move(toolType)) {}

// The bridge is held by pointer and not deleted here. If a press is open its gesture is ended on
// the bridge, so the bridge must still exist at that point.
QXViewerParameterPanel::~QXViewerParameterPanel() { finishCapture(); }

// The open gesture is ended while m_bridge still points to the old bridge. Released values go too,
// since their commit number came from that bridge.
void QXViewerParameterPanel::setBridge(QXViewerParameterBridge* bridge) {
    if (bridge == m_bridge) return;
    finishCapture();
    clearReleasedCurve();
    m_bridge = bridge;
}

void QXViewerParameterPanel::setViewport(const ns::Rect& viewport) {
    m_viewport = viewport;
    m_hasViewport = true;
}

// Ends the gesture before the id changes. Setting the same id again does nothing, so it does not
// interrupt a drag.
void QXViewerParameterPanel::setNodeID(std::string node) {
    if (node == m_nodeID) return;
    finishCapture();
    clearReleasedCurve();
    m_nodeID = std::move(node);
    m_selectedX.clear();
}

// The result points into m_nodes, which prepare clears and refills, so do not keep it across a
// prepare. Null means the current id is not in the list.
const QXViewerPanelNode* QXViewerParameterPanel::node() const {
    for (const QXViewerPanelNode& n : m_nodes) {
        if (n.id == m_nodeID) return &n;
    }
    return nullptr;
}

// The result points into m_areas and lasts until the next layout. Null is normal for the card's
// body, which has a part number but no area.
const QXViewerPanelArea* QXViewerParameterPanel::areaForPart(std::int64_t part) const {
    for (const QXViewerPanelArea& a : m_areas) {
        if (a.part == part) return &a;
    }
    return nullptr;
}

// Kinds may repeat, as with sliders and wheels; this returns the first one laid out.
const QXViewerPanelArea* QXViewerParameterPanel::areaOfKind(const std::string& kind) const {
    for (const QXViewerPanelArea& a : m_areas) {
        if (a.kind == kind) return &a;
    }
    return nullptr;
}

// Looks for the newest value first: the graphic draft, then released curve values, then the slider
// draft, then the snapshot, and finally the default. This lets the panel show an edit before the
// snapshot contains it.
double QXViewerParameterPanel::valueForDescriptor(const QXDescriptor* d) const {
    if (!d) return 0;
    if (const auto found = m_draftValues.find(d->key); found != m_draftValues.end()) return found->second;
    if (const auto found = m_releasedCurveValues.find(d->key); found != m_releasedCurveValues.end())
        return found->second;
    // A slider has a single draft value, so it applies to the descriptor of the pressed area
    // alone.
    if (m_hasDraft && m_pressed != 0 && m_captured.area.descriptor && m_captured.area.descriptor->pid == d->pid)
        return m_draftValue;
    const ns::Value& data = m_snapshot["uniforms"];
    // The bytes must be exactly one QXUniforms and the offset within bounds before a float is
    // copied out. Anything else falls through to the default.
    if (data.isData() && data.bytes().size() == sizeof(QXUniforms) && d->offset >= 0 && d->offset <= 1340) {
        float value = 0;
        // Nodes whose id starts with "base:" read straight from the snapshot's uniforms. Other
        // nodes are layers in the document, converted to the same structure first so that the same
        // offsets apply. A layer that cannot be found gives the default.
        if (m_nodeID.rfind("base:", 0) == 0) {
            std::memcpy(&value, data.bytes().data() + d->offset, sizeof value);
        } else {
            const ns::Value layer = QXToolWithID(m_snapshot["document"], m_nodeID);
            if (!layer.isDictionary()) return d->defaultValue;
            const QXUniforms u = QXToolUniforms(layer);
            std::memcpy(&value, reinterpret_cast<const std::uint8_t*>(&u) + d->offset, sizeof value);
        }
        // A value the host could not have stored (NaN, infinity) shows as the default;
        // it is never written back unless the user edits it.
        if (std::isfinite(value)) return value;
    }
    return d->defaultValue;
}

double QXViewerParameterPanel::graphicValue(const std::string& key) const {
    const QXDescriptor* d = QXDescriptorForKey(key);
    return d ? valueForDescriptor(d) : 0;
}

// Reads the channel's slots in slot order. The height is the diagonal plus the stored offset: x =
// 0.5 with an offset of 20 gives 0.7, clamped to 0 to 1. A missing x descriptor counts as an
// unused slot.
std::vector<QXViewerParameterPanel::CurvePoint> QXViewerParameterPanel::channelSlots(bool visibleOnly) const {
    std::vector<CurvePoint> points;
    for (const qx::QXCurveSlot& slot : qx::QXCurveSlots(m_channel)) {
        const QXDescriptor* dx = QXDescriptorForKey(slot.xKey);
        const double x = dx ? valueForDescriptor(dx) : -1;
        if (visibleOnly && !(x >= 0)) continue;
        const double y = graphicValue(slot.yKey);
        points.push_back({slot.xKey, slot.yKey, x, std::clamp(x + y / 100, 0.0, 1.0)});
    }
    return points;
}

// Sorted from left to right, with points at equal x staying in slot order. Each point carries its
// keys, so sorting does not lose which slot it came from.
std::vector<QXViewerParameterPanel::CurvePoint> QXViewerParameterPanel::curvePoints() const {
    std::vector<CurvePoint> points = channelSlots(true);
    std::stable_sort(points.begin(), points.end(), [](const CurvePoint& a, const CurvePoint& b) { return a.x < b.x; });
    return points;
}

// Base nodes take the mesh stored at the top of the snapshot; a layer has its own.
ns::Value QXViewerParameterPanel::nodeSpider() const {
    if (m_nodeID.rfind("base:", 0) == 0) return m_snapshot["spider"];
    return QXToolWithID(m_snapshot["document"], m_nodeID)["spider"];
}

// While a node of the mesh is dragged, the draft stands in for the stored mesh.
ns::Value QXViewerParameterPanel::spiderData() const {
    if (m_spiderDraft.isData()) return m_spiderDraft;
    return nodeSpider();
}

// The press and the released values must go before the id changes. Released values are found by
// descriptor key alone, so they would otherwise show up as values of the new node.
void QXViewerParameterPanel::switchNode(const std::string& nodeID) {
    finishCapture();
    clearReleasedCurve();
    m_nodeID = nodeID;
    m_selectedX.clear();
}

// Lists this tool's nodes in the document's display order: its base node, unless removed, and each
// layer of its type. The number in a layer's title counts matching layers only, so layers of other
// tools do not leave gaps.
void QXViewerParameterPanel::prepareNodes() {
    m_nodes.clear();
    const ns::Value& document = m_snapshot["document"];
    if (!document.isDictionary()) return;
    const QXSection* section = QXToolSection(m_toolType);
    const std::string typeTitle = m_toolType == "base" ? "基础调整" : section ? section->title : m_toolType;
    std::int64_t running = 0;
    for (const std::string& id : QXToolDisplayOrder(document)) {
        if (id == "base:" + m_toolType) {
            if (QXBaseToolRemoved(document, m_toolType)) continue;
            m_nodes.push_back({id, m_toolType, typeTitle, false});
            continue;
        }
        if (id.rfind("base:", 0) == 0) continue;
        const ns::Value layer = QXToolWithID(document, id);
        if (layerType(layer) != m_toolType) continue;
        m_nodes.push_back({id, m_toolType, typeTitle + " · " + std::to_string(++running), true});
    }
}

// Collects the parameters shown as rows. The base tool joins two sections. A section that is not
// found is skipped, as are descriptors with pid 0 and the keys left out below.
void QXViewerParameterPanel::prepareRows() {
    m_rows.clear();
    const QXViewerPanelNode* current = node();
    const std::string type = current ? current->type : m_toolType;
    std::vector<const QXSection*> sections;
    if (type == "base") {
        sections = {QXSectionForKey("base"), QXSectionForKey("color")};
    } else {
        sections = {QXToolSection(type)};
    }
    for (const QXSection* section : sections) {
        if (!section) continue;
        for (const QXDescriptor* d : section->rows) {
            if (!d || d->pid == 0 || d->key.rfind("cmbypass", 0) == 0 || d->key == "copyAutoGrade") continue;
            m_rows.push_back(d);
        }
    }
}

// Rebuilds everything that depends on size, scale, time or snapshot; event calls it before its hit
// test. Stale gestures are ended first, then the snapshot is read, the node settled and the areas
// laid out, because each step uses the one before.
void QXViewerParameterPanel::prepare(ns::Size size, double scale, const ns::Time& time) {
    m_size = size;
    const ns::Rect canvas = wholeCanvas(size);
    const ns::Rect vp = m_hasViewport ? ns::IntersectionRect(m_viewport, canvas) : canvas;
    // The viewport is stored after being cut to the canvas. A larger canvas later does not widen
    // it again until setViewport is called.
    m_viewport = vp;
    m_hasViewport = true;
    const double s = QXViewerPanelScale(scale, vp.size);
    m_scale = s;
    m_time = time;
    // A gesture belongs to the time at which it was pressed. If the time changes or is not
    // numeric, it ends here, before values for another frame are read.
    if (m_pressed != 0 && !(time.isNumeric() && time == m_downTime)) finishCapture();
    // Released curve values are kept only for their own time and while the bridge still reports
    // their gesture as pending; after that the snapshot is shown.
    if (m_curveCommit == 0 || !(time == m_curveCommitTime) || !m_bridge || !m_bridge->gesturePending(m_curveCommit))
        clearReleasedCurve();
    m_snapshot = m_bridge ? m_bridge->snapshotAtTime(time) : ns::Value();
    // Without a document for the shown frame nothing is editable, but the panel keeps
    // its node until a document says otherwise.
    m_nodes.clear();
    if (m_snapshot["document"].isDictionary()) prepareNodes();

    // The panel follows the node chosen in the workspace window, and falls back to a
    // surviving node of its tool when its layer is deleted.
    const ns::Value& selected = m_snapshot["selectedNode"];
    const auto known = [&](const std::string& id) {
        return std::any_of(m_nodes.begin(), m_nodes.end(), [&](const QXViewerPanelNode& n) { return n.id == id; });
    };
    // A chosen node that belongs to another tool is not in m_nodes, so this panel keeps its own
    // node.
    if (selected.isString() && selected.string() != m_nodeID && known(selected.string())) {
        switchNode(selected.string());
    } else if (m_snapshot["document"].isDictionary() && !known(m_nodeID)) {
        switchNode(m_nodes.empty() ? std::string() : m_nodes.front().id);
    }

    // The areas and the panel start empty. Without a bridge, or on a viewport under 120 by 80,
    // they stay so, and nothing can be hit.
    m_areas.clear();
    m_panel = ns::ZeroRect;
    if (!m_bridge || !(vp.width() >= 120) || !(vp.height() >= 80)) return;
    const bool ready = m_snapshot.isDictionary() && node() != nullptr;
    if (m_toolType == "lens") {
        m_panel = vp;
        if (ready)
            m_areas = QXViewerLensAreas(vp, s, graphicValue("lensCenterX"), graphicValue("lensCenterY"),
                                        graphicValue("lensStrength"));
        return;
    }
    if (m_toolType == "curve") {
        // Until the user moves it the curve panel has no stored place and stays at its default
        // corner.
        m_panel = QXViewerCurvePanelRect(vp, s, m_positioned ? &m_position : nullptr);
        if (ready && !m_panel.isEmpty()) m_areas = QXViewerCurvePanelAreas(m_panel, s, !m_selectedX.empty());
        return;
    }
    prepareRows();
    layoutCard();
}

// Turns the card's geometry into areas with parts, titles and descriptors. The order of insertion
// matters: partAtPoint searches from the end, so later areas win where two overlap.
void QXViewerParameterPanel::layoutCard() {
    const bool graphic = m_graphMode && isGraphicTool(m_toolType);
    const bool hasSnapshot = m_snapshot.isDictionary();
    const bool base = m_toolType == "base";
    const QXViewerPanelNode* current = node();
    const QXDescriptor* master =
        QXDescriptorForKey(m_toolType == "primary" ? std::string("primaryMasterEnabled") : m_toolType + "Enabled");
    const QXDescriptor* color = base ? QXDescriptorForKey("colorEnabled") : nullptr;

    QXViewerCardInput input;
    input.viewport = m_viewport;
    input.scale = m_scale;
    input.rows = std::int64_t(m_rows.size());
    input.nodes = std::int64_t(m_nodes.size());
    // The chooser takes precedence, so opening it hides the graphic page without leaving graph
    // mode.
    input.mode = m_catalog ? QXViewerCardMode::Catalog : graphic ? QXViewerCardMode::Graphic : QXViewerCardMode::Rows;
    input.open = m_open;
    input.page = m_page;
    input.catalogPage = m_catalogPage;
    input.position = m_positioned ? &m_position : nullptr;
    input.base = base;
    input.masterSwitch = master && hasSnapshot;
    input.colorSwitch = color && hasSnapshot;
    input.graphicTool = isGraphicTool(m_toolType);
    input.current = current != nullptr;
    const QXViewerCardLayout l = QXViewerCardLayoutFor(input);
    // The clamped results are written back because clickArea pages with these capacities and page
    // numbers, and the next layout starts from them. From the first layout on, the card has a
    // stored place.
    m_capacity = l.capacity;
    m_catalogCapacity = l.catalogCapacity;
    m_page = l.page;
    m_catalogPage = l.catalogPage;
    m_position = l.position;
    m_positioned = true;
    m_panel = l.panel;

    const QXSection* section = QXToolSection(m_toolType);
    m_areas.push_back(area(l.header, QXPanelPart::Header, "open",
                           std::string("⠿  ") + (section ? section->title : std::string("调色"))));
    m_areas.push_back(area(l.close, QXPanelPart::Close, "close", "×"));
    if (!m_open) return;

    // Three cases are told apart: no document yet, a current node, and a document that holds no
    // node of this tool.
    std::string catalogTitle = !m_snapshot["document"].isDictionary() ? "等待当前帧…"
                               : current                              ? current->title + " ▾"
                                                                      : "此工具已移除";
    m_areas.push_back(area(l.catalog, QXPanelPart::Catalog, "catalog", catalogTitle));
    if (input.masterSwitch)
        m_areas.push_back(area(l.masterSwitch, QXPanelPart::MasterSwitch, "headerBool", base ? "调" : "", 0, master));
    if (input.colorSwitch)
        m_areas.push_back(area(l.colorSwitch, QXPanelPart::ColorSwitch, "headerBool", "色", 0, color));

    if (m_catalog) {
        for (std::size_t i = 0; i < l.modules.size(); ++i) {
            // Turns the place on the page into a place in the whole list: entry 2 on page 1 at 7 a
            // page is node 9.
            const std::int64_t at = m_catalogPage * m_catalogCapacity + std::int64_t(i);
            QXViewerPanelArea a = area(l.modules[i], QXPanelPart::FirstModule + std::int64_t(i), "module",
                                       m_nodes[std::size_t(at)].title, at);
            a.nodeID = m_nodes[std::size_t(at)].id;
            m_areas.push_back(std::move(a));
        }
    } else if (graphic) {
        if (hasSnapshot && current) layoutGraphicAt(l.contentTop);
    } else {
        for (std::size_t i = 0; i < l.rows.size(); ++i) {
            const std::int64_t row = std::int64_t(i);
            // l.rows is filled only up to the number of rows given to the layout, so this index
            // stays inside m_rows.
            const QXDescriptor* d = m_rows[std::size_t(m_page * m_capacity + row)];
            const char* kind = d->kind == QXParameterKind::Bool    ? "bool"
                               : d->kind == QXParameterKind::Popup ? "choice"
                                                                   : "slider";
            // Each row reserves three part numbers: row 2 has its control at FirstRow + 6 and its
            // reset at FirstRow + 7.
            m_areas.push_back(area(l.rows[i].control, QXPanelPart::FirstRow + 3 * row, kind, d->title, row, d));
            m_areas.push_back(area(l.rows[i].reset, QXPanelPart::FirstRow + 3 * row + 1, "reset", "↺", row, d));
        }
    }
    if (input.graphicTool)
        m_areas.push_back(area(l.graphMode, QXPanelPart::GraphMode, "graphMode", m_graphMode ? "参数 ›" : "图形 ›"));
    // Both paging buttons are placed together, so testing one is enough.
    if (!l.previous.isEmpty()) {
        m_areas.push_back(area(l.previous, QXPanelPart::Previous, "previous", "‹"));
        m_areas.push_back(area(l.next, QXPanelPart::Next, "next", "›"));
    }
}

void QXViewerParameterPanel::layoutGraphicAt(double top) {
    const double s = m_scale;
    // A card under 180 units in either direction gets no graphic page; its header and buttons
    // remain usable.
    if (!m_snapshot.isDictionary() || !node() || m_panel.width() < 180 * s || m_panel.height() < 180 * s) return;
    std::vector<QXViewerPanelArea> page;
    if (m_toolType == "hsl") {
        page = QXViewerHSLPageAreas(m_panel, top, s);
    } else if (m_toolType == "spider") {
        const qx::SpiderMesh mesh = QXSpiderMesh(spiderData());
        page = QXViewerSpiderPageAreas(m_panel, top, s, mesh.hues, mesh.rings);
    } else if (m_toolType == "grading") {
        page = QXViewerWheelPageAreas(m_panel, top, s);
    }
    m_areas.insert(m_areas.end(), page.begin(), page.end());
}

// These kinds are handled by beginGraphicAt and updateGraphicAt, and their release ends a gesture
// instead of counting as a click.
bool QXViewerParameterPanel::graphicKind(const std::string& kind) const {
    return kind == "curvePlot" || kind == "wheel" || kind == "hslPlot" || kind == "spiderPlot" ||
           kind == "lensFrame" || kind == "lensCenter" || kind == "lensStrength";
}

ns::Rect QXViewerParameterPanel::drawingBounds() const {
    if (m_areas.empty()) return ns::ZeroRect;
    // The lens handles sit on the image's edge at the extremes: they are drawn whole,
    // over the canvas around the image.
    ns::Rect bounds = m_panel;
    for (const QXViewerPanelArea& a : m_areas) {
        if (a.kind == "lensCenter" || a.kind == "lensStrength")
            bounds = ns::UnionRect(bounds, QXViewerLensHandleReach(a.rect, m_scale));
    }
    return bounds;
}

std::int64_t QXViewerParameterPanel::partAtPoint(ns::Point p) const {
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || !m_visible || !m_bridge) return 0;
    // A handle drawn beyond the panel is grabbable wherever it is drawn on the canvas.
    ns::Rect reach = m_panel;
    for (const QXViewerPanelArea& a : m_areas) {
        if (a.kind == "lensCenter" || a.kind == "lensStrength") reach = ns::UnionRect(reach, a.rect);
    }
    // The reach is cut to the canvas, so the part of a handle outside it cannot be pressed.
    if (!ns::PointInRect(p, ns::IntersectionRect(reach, wholeCanvas(m_size)))) return 0;
    // Searching backwards finds the area added last, which lies on top.
    for (auto a = m_areas.rbegin(); a != m_areas.rend(); ++a) {
        // The lens frame covers the whole viewport. Skipping it lets presses between the handles
        // pass through to the viewer.
        if (a->kind == "lensFrame") continue;
        if (ns::PointInRect(p, a->rect)) return a->part;
    }
    // Gaps between an open card's controls still belong to the card, so a press there does not
    // reach the image below. The curve and lens panels let such presses through.
    if (m_toolType != "curve" && m_toolType != "lens" && m_open && !m_areas.empty()) return QXPanelPart::Body;
    return 0;
}

// Returns true only when the hovered part changes; moves within one part report nothing new.
bool QXViewerParameterPanel::mouseMoved(ns::Point point) {
    const std::int64_t part = partAtPoint(point);
    const bool changed = part != m_hover;
    m_hover = part;
    return changed;
}

bool QXViewerParameterPanel::mouseExited() {
    const bool changed = m_hover != 0;
    m_hover = 0;
    return changed;
}

std::string QXViewerParameterPanel::valueText(const QXDescriptor* d, double value) const {
    if (!d) return "—";
    if (d->kind == QXParameterKind::Bool) return value > 0.5 ? "开启" : "关闭";
    if (d->kind == QXParameterKind::Popup) {
        if (!std::isfinite(value)) return "—";
        const double rounded = std::round(value);
        std::int64_t index = -1;
        // With a value list the rounded value is looked up and its position names the option.
        // Without one the rounded value is itself the index, so 1.4 shows option 1.
        if (!d->values.empty()) {
            for (std::size_t i = 0; i < d->values.size(); ++i) {
                if (d->values[i] == rounded) {
                    index = std::int64_t(i);
                    break;
                }
            }
        } else if (std::fabs(rounded) < 1e9) {
            // The magnitude test comes before this cast because converting a very large double to
            // an integer is undefined.
            index = std::int64_t(rounded);
        }
        if (index < 0 || index >= std::int64_t(d->options.size())) return "—";
        return d->options[std::size_t(index)];
    }
    // The inspector's rows show the same numbers; a value that rounds to zero has no sign.
    return qx::QXFieldNumberText(d->max - d->min > 20 ? "%.1f" : "%.2f", value);
}
