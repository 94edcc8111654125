// SPDX-License-Identifier: Apache-2.0
// The on-screen control: effect lookup, canvas geometry, drawing of the mask outline,
// handles and the pen buttons into the host's destination, the hit test and the
// event router. The level and clone-stamp controls are in QXToolOSC+Level.cpp.
#include "viewer/QXToolOSC.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "appkit/NSBitmapImageRep.h"
#include "appkit/NSColor.h"
#include "appkit/NSCursor.h"
#include "appkit/NSFont.h"
#include "appkit/NSGraphicsContext.h"
#include "appkit/NSStringDrawing.h"
#include "coreimage/CIContext.h"
#include "coreimage/CIImage.h"
#include "effect/QXModel.h"
#include "effect/QXToolState.h"
#include "foundation/NSLog.h"
#include "fxplug/FxHostServices.h"
#include "fxplug/FxParameterAPI.h"
#include "metal/MTLCommandBuffer.h"
#include "metal/MTLDevice.h"
#include "metal/MTLEncoder.h"
#include "metal/MTLTexture.h"
#include "plugin/QXToolCanvasHost.h"
#include "viewer/QXViewerControls.h"
#include "viewer/QXViewerParameterPanel.h"
#include "viewer/QXToolOSC+Geometry.h"

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

bool finitePoint(double x, double y) { return std::isfinite(x) && std::isfinite(y); }

// Each pen node is one 24-byte record of six floats: position, incoming handle, outgoing handle,
// as drawMask reads them. The count is rounded down, so 50 bytes give 2 nodes and the last 2 bytes
// are ignored. A value that is not data gives no nodes.
std::vector<std::array<float, 6>> penNodes(const ns::Value& data) {
    std::vector<std::array<float, 6>> nodes(data.isData() ? data.count() / 24 : 0);
    // The copy goes through memcpy because the bytes come untyped, and it is skipped when there is
    // no whole record to read.
    if (!nodes.empty()) std::memcpy(nodes.data(), data.bytes().data(), nodes.size() * 24);
    return nodes;
}

}  // namespace

// Sizes grow with the interface scale so the controls keep their apparent size: at scale 2 a line
// is 3 wide, its halo 7 and a handle 16 across. The handle rim alone stays at 1. The hit radius (9
// at scale 1) is more than twice the drawn radius (4), so a near miss still takes the handle.
QXOSCMetrics QXOSCMetricsForScale(double s) {
    QXOSCMetrics m;
    m.haloWidth = 3.5 * s;
    m.lineWidth = 1.5 * s;
    m.handleDiameter = 8 * s;
    m.handleRimWidth = 1;
    m.handleLineWidth = 1 * s;
    m.handleHitRadius = 9 * s;
    m.penNodeHitRadius = 10 * s;
    m.levelEndRadius = 5 * s;
    m.stampSourceRadius = 8 * s;
    m.markHitRadius = 12 * s;
    m.stampTargetWidth = 2 * s;
    return m;
}

// Takes a radius, not a diameter: centre (10, 10) with radius 4 gives a frame at (6, 6) of size 8
// by 8.
ns::Rect QXOSCCircleFrame(ns::Point centre, double radius) {
    return {centre.x - radius, centre.y - radius, 2 * radius, 2 * radius};
}

// The wide halo has to be stroked first, since the coloured line is laid over its middle. At scale
// 1 a 1.5 line on a 3.5 halo leaves 1 of halo visible on either side, which keeps the line
// readable on any picture.
void QXOSCStrokeWithHalo(ns::BezierPath path, const QXOSCMetrics& metrics, const ns::Color& halo,
                         const ns::Color& color, double width) {
    path.setLineWidth(metrics.haloWidth);
    halo.setStroke();
    path.stroke();
    path.setLineWidth(width);
    color.setStroke();
    path.stroke();
}

QXToolOSC::QXToolOSC(fx::APIManager* apiManager)
    : m_alive(std::make_shared<QXToolOSC*>(this)),
      m_viewerControls(std::make_unique<QXViewerControls>()),
      m_apiManager(apiManager) {
    ns::logEvent("quilo_tool_osc_init");
}

// Waits for the lock before dropping m_alive, so the drop cannot happen while another thread is
// inside a locked method. The guard is released at the end of the body, before m_lock itself is
// destroyed with the other members.
QXToolOSC::~QXToolOSC() {
    Guard hold(m_lock);
    m_alive.reset();
}

// ---- Lookup and geometry ---------------------------------------------------------------

QXToolCanvasHost* QXToolOSC::pluginAtTime(const ns::Time&) const {
    // The host is found through the session string kept in a parameter and is looked up again for
    // every call, not cached. The time plays no part in the lookup. Callers must expect null: a
    // missing API, a failed read and an empty session all end here.
    auto* retrieval = m_apiManager ? m_apiManager->api<fx::ParameterRetrievalAPI_v6>() : nullptr;
    std::string session;
    if (!retrieval || !retrieval->getStringParameterValue(&session, QXCanvasSessionParameterID) || session.empty())
        return nullptr;
    return QXToolCanvasHostForSession(session);
}

// Takes the canvas size and finds the image by converting two opposite corners of the object's
// unit square to canvas coordinates. Only drawOSC calls this, so hit tests and events work with
// the geometry of the latest draw.
void QXToolOSC::computeGeometry(double width, double height) {
    m_canvasWidth = width;
    m_height = height;
    auto* osc = m_apiManager ? m_apiManager->api<fx::OnScreenControlAPI_v4>() : nullptr;
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    if (osc && osc->convertPointFromSpace(fx::DrawingCoordinates::Object, 0, 0, fx::DrawingCoordinates::Canvas, &x0,
                                          &y0) &&
        osc->convertPointFromSpace(fx::DrawingCoordinates::Object, 1, 1, fx::DrawingCoordinates::Canvas, &x1, &y1) &&
        finitePoint(x0, y0) && finitePoint(x1, y1)) {
        // The host's canvas has y going up while drawing here has y going down, so the upper
        // corner becomes the origin. With a height of 1000, y0 = 100 and y1 = 850, the rect starts
        // at 150 and is 750 high.
        m_imageRect = ns::Rect{x0, m_height - y1, x1 - x0, y1 - y0};
    } else {
        // An empty rect marks unknown geometry. Drawing and event routing test for it, because the
        // mapping functions divide by its width and height.
        m_imageRect = ns::Rect{};
    }
    const std::optional<double> scale = osc ? osc->backingScaleFactor() : std::nullopt;
    // The finite test has to come before the clamp, which would let a NaN through. A scale of 0.5
    // becomes 1 and a scale of 4 becomes 3.
    m_uiScale = scale && std::isfinite(*scale) ? std::clamp(*scale, 1.0, 3.0) : 1.0;
}

// Gives the viewer controls the current host, image rect and canvas size. Drawing, hit testing,
// events and mouse moves all call it before they ask the controls anything, so that layout and hit
// areas agree. Without a host the bridge is cleared.
void QXToolOSC::prepareRail(QXToolCanvasHost* plugin, const ns::Time& time) {
    m_viewerControls->setBridge(plugin ? plugin->viewerParameterBridge() : nullptr);
    m_viewerControls->setViewport(m_imageRect);
    m_viewerControls->prepare(ns::Size{m_canvasWidth, m_height}, m_uiScale, time);
}

// Maps a drawing point to fractions of the image, with (0, 0) at the top left. A point outside the
// image gives values below 0 or above 1, and an empty image rect would mean a division by zero, so
// callers check for that first.
ns::Point QXToolOSC::displayUV(ns::Point p) const {
    return {(p.x - m_imageRect.origin.x) / m_imageRect.size.width, (p.y - m_imageRect.origin.y) / m_imageRect.size.height};
}

ns::Point QXToolOSC::clampedDisplayUV(ns::Point p) const {
    const ns::Point uv = displayUV(p);
    return {std::clamp(uv.x, 0.0, 1.0), std::clamp(uv.y, 0.0, 1.0)};
}

// The inverse of displayUV: a uv of (0.5, 0.5) is the middle of the image rect.
ns::Point QXToolOSC::canvasDisplayPoint(ns::Point uv) const {
    return {m_imageRect.origin.x + uv.x * m_imageRect.size.width, m_imageRect.origin.y + uv.y * m_imageRect.size.height};
}

// Mask and stamp positions are stored in source coordinates, so the level correction is applied
// first and the result is then placed on the canvas. sourceUVAt runs the same two steps backwards.
ns::Point QXToolOSC::canvasStampSource(ns::Point source) const { return canvasDisplayPoint(m_level.toDisplay(source)); }

// Maps a point in the mask's own frame, where the box runs from -0.5 to 0.5 on both axes, to the
// canvas. An undecodable parameter value yields a default point.
ns::Point QXToolOSC::canvasPoint(double x, double y, const ns::Value& parameters) const {
    const std::optional<QXMaskParameters> p = QXMaskParametersFromData(parameters);
    if (!p) return {};
    const double a = p->imageAspect, w = p->width, h = p->height, c = std::cos(double(p->angle)),
                 s = std::sin(double(p->angle));
    // The x offset is multiplied by the aspect so that both axes are measured in image heights
    // while turning, then divided back. With aspect 2, width 0.2, centre (0.5, 0.5) and a quarter
    // turn, the local point (0.5, 0) lands at u = 0.5, v = 0.5 + 0.5 * 0.2 * 2 = 0.7. Turning
    // without the aspect would skew the shape on any image that is not square.
    const double u = p->centerX + (x * w * a * c - y * h * s) / a;
    const double v = p->centerY + x * w * a * s + y * h * c;
    return canvasStampSource(ns::Point{u, v});
}

// The clamped form pins the point to the image edge before the level correction is undone; the
// unclamped form lets a drag carry on past the edge.
ns::Point QXToolOSC::sourceUVAt(ns::Point point, bool clamped) const {
    const ns::Point uv = clamped ? clampedDisplayUV(point) : displayUV(point);
    return m_level.toSource(uv);
}

ns::Rect QXToolOSC::toolbarRectForItem(std::int64_t item) const {
    Guard hold(m_lock);
    // Items 9 and 10 are the finish and cancel buttons. They have a place only while a path is
    // being drawn, so the empty rect both hides them and keeps them from being hit.
    if ((item != 9 && item != 10) || !m_mask["drawing"].boolValue()) return ns::Rect{};
    // Uses the visible part of the image, so the buttons stay reachable when the picture is zoomed
    // beyond the canvas.
    const ns::Rect r = ns::IntersectionRect(m_imageRect, ns::Rect{0, 0, m_canvasWidth, m_height});
    // The buttons shrink when the visible area is under 300 wide or 100 high. At interface scale 1
    // and a visible area of 150 by 200 the factor is 0.5: two buttons of 32 by 12, starting 4 and
    // 38 from the left. The lower limit keeps the size above zero.
    const double s = std::max(std::min({m_uiScale, r.width() / 300, r.height() / 100}), 0.01);
    return ns::Rect{r.minX() + (item == 9 ? 8 : 76) * s, r.minY() + r.height() - 61 * s, 64 * s, 24 * s};
}

// ---- Drawing ---------------------------------------------------------------------------

void QXToolOSC::addHandle(ns::Point point, std::int64_t part) { m_handles.push_back(QXOSCHandle{point, part}); }

// Draws the controls into a bitmap on the CPU and composites that over the cleared destination
// texture. The same pass refreshes the geometry, mask, handles and outline that partAtPoint works
// from. The size is taken from the tile's bounds, not from the width and height arguments.
void QXToolOSC::drawOSC(std::int64_t width, std::int64_t height, std::int64_t, const fx::ImageTile& destination,
                        const ns::Time& time) {
    Guard hold(m_lock);
    try {
        const std::uint64_t registry = destination.deviceRegistryID();
        // The queue and the Core Image context belong to one device, so all three are replaced
        // together when the destination sits on another GPU. If no device matches, m_device stays
        // null and the search runs again on the next draw.
        if (!m_device || m_device->registryID() != registry) {
            m_device.reset();
            m_queue.reset();
            m_context.reset();
            for (const auto& device : mtl::CopyAllDevices()) {
                if (device->registryID() == registry) m_device = device;
            }
            if (m_device) {
                m_queue = m_device->newCommandQueue();
                m_context = ci::Context::contextWithMTLDevice(m_device, ci::ContextOptions{});
            }
        }
        if (!m_device || !m_queue) return;
        const fx::TextureRef texture = destination.metalTextureForDevice(*m_device);
        if (!texture) return;
        auto commandBuffer = m_queue->commandBuffer();
        if (!commandBuffer) return;
        mtl::RenderPassDescriptor pass;
        pass.colorAttachments[0].texture = texture;
        // The pass contains no draw calls; its load action alone makes the texture transparent. It
        // is encoded first, so every later exit through finish still delivers an empty overlay
        // instead of old pixels.
        pass.colorAttachments[0].loadAction = mtl::LoadAction::Clear;
        pass.colorAttachments[0].storeAction = mtl::StoreAction::Store;
        pass.colorAttachments[0].clearColor = mtl::ClearColor{0, 0, 0, 0};
        if (auto encoder = commandBuffer->renderCommandEncoder(pass)) encoder->endEncoding();
        // Waits for the GPU, so the destination is complete when drawOSC returns.
        auto finish = [&] {
            commandBuffer->commit();
            commandBuffer->waitUntilCompleted();
        };

        const fx::Rect bounds = destination.imagePixelBounds();
        computeGeometry(double(bounds.right - bounds.left), double(bounds.top - bounds.bottom));
        (void)width;
        (void)height;
        QXToolCanvasHost* plugin = pluginAtTime(time);
        // A drag whose mouse-up never came shows its unsaved state only while the host
        // shows the frame it began on.
        if (plugin) plugin->endToolCanvasDraftOffFrame(time);
        const ns::Value state = plugin ? plugin->toolCanvasMaskAtTime(time) : ns::Value();
        // The route is 0 without a host, 1 with a host but no mask and 3 with both. It is logged
        // for the first two draws and after that only when it changes, which keeps redraws from
        // filling the log.
        const std::int64_t route = (state.isNil() ? 0 : 2) + (plugin ? 1 : 0);
        if (route != m_lastRoute || m_drawCount < 2) {
            ns::logEvent("quilo_tool_osc_route plugin=%d mask=%d width=%.2f height=%.2f", plugin ? 1 : 0,
                         state.isNil() ? 0 : 1, m_imageRect.width(), m_imageRect.height());
            m_lastRoute = route;
        }
        ++m_drawCount;
        // The mask, handles and outline are replaced before the early exits below, so that a hit
        // test after an empty draw does not find handles that are no longer shown.
        m_mask = state;
        m_handles.clear();
        m_outline = ns::BezierPath();
        m_hasOutline = false;
        prepareRail(plugin, time);
        updateLevelFrom(plugin);

        // The limits are written as negated ranges so that a NaN fails too. They also bound the
        // bitmap that is allocated further down.
        if (!plugin || !(m_canvasWidth > 0 && m_canvasWidth < 16384) || !(m_height > 0 && m_height < 16384) ||
            m_imageRect.isEmpty()) {
            return finish();
        }
        const bool levelOn = m_levelMode != 0;
        const bool armed = m_viewerControls->stampArmed();
        ns::Rect overlay;
        // A mask, an armed stamp or the level tool can draw anywhere, so they get a bitmap of the
        // whole canvas. With only the rail to show, the bitmap is cut down to the rail's bounds.
        if ((!state.isNil() && !levelOn) || armed || levelOn) {
            overlay = ns::Rect{0, 0, m_canvasWidth, m_height};
        } else {
            const ns::Rect railBounds = m_viewerControls->drawingBounds();
            if (!railBounds.isEmpty()) {
                // Edges are rounded outward to whole pixels: 10.4 to 50.2 becomes 10 to 51.
                // Nothing is cut off at the border, and the later translation by whole numbers
                // keeps the pixels aligned.
                const double x0 = std::floor(railBounds.minX()), y0 = std::floor(railBounds.minY());
                overlay = ns::IntersectionRect(ns::Rect{x0, y0, std::ceil(railBounds.maxX()) - x0, std::ceil(railBounds.maxY()) - y0},
                                       ns::Rect{0, 0, m_canvasWidth, m_height});
            }
        }
        if (overlay.isEmpty() || !m_context) return finish();
        const int ow = int(std::lround(overlay.width())), oh = int(std::lround(overlay.height()));
        const auto bitmap = ns::BitmapImageRep::create(ow, oh);
        if (!bitmap) return finish();
        {
            const auto base = ns::GraphicsContext::graphicsContextWithBitmapImageRep(*bitmap);
            if (!base) return finish();
            // Drawing space onto the bitmap (whose origin is at its bottom left).
            base->translate(-overlay.minX(), overlay.minY() + overlay.height());
            // Together with the translation this turns y around: for an overlay from y 100 to 150,
            // drawing y 100 lands at 50, the top of the bitmap, and y 150 at 0, its bottom.
            base->scale(1, -1);
            // The transform alone would leave text upside down; the flipped flag tells AppKit that
            // y runs downward here.
            const auto flipped = ns::GraphicsContext::graphicsContextWithGraphicsContext(*base, true);
            ns::GraphicsContext::saveCurrentGraphicsState();
            ns::GraphicsContext::setCurrentContext(flipped);
            // An exception while drawing must not skip the restore below, or this thread would
            // keep a current context that points at the discarded bitmap. Whatever was drawn
            // before it is still composited.
            try {
                if (!state.isNil() && !levelOn) {
                    drawMask();
                    if (state["drawing"].boolValue()) drawButtons();
                }
                if (levelOn) {
                    drawLevelControls();
                } else {
                    drawStampControls();
                }
                // The rail comes last so that it lies above the mask and the stamp controls, in
                // line with partAtPoint, which asks it before them.
                m_viewerControls->draw();
            } catch (...) {
            }
            ns::GraphicsContext::restoreCurrentGraphicsState();
        }
        const std::uint8_t* bytes = bitmap->bitmapData();
        std::vector<std::uint8_t> data(bytes, bytes + bitmap->dataLength());
        // Core Image counts y from the bottom, so the overlay is moved up by what lies beneath it.
        // In a texture 1000 high, an overlay from y 100 to 150 moves up by 850.
        const ci::Image image =
            ci::Image::imageWithBitmapData(std::move(data), bitmap->bytesPerRow(), ow, oh)
                .imageByTranslating(std::int64_t(overlay.minX()),
                                    std::int64_t(texture->height()) - std::int64_t(overlay.minY() + overlay.height()));
        qx::Error error;
        // Rendering goes into the same command buffer as the clear pass, after it, so a single
        // commit runs both in the right order.
        m_context->render(image, texture, commandBuffer,
                          ci::Rect::make(0, 0, std::int64_t(texture->width()), std::int64_t(texture->height())), &error);
        finish();
    } catch (...) {
    }
}

// Rebuilds the outline and the handle list from m_mask. The order in which handles are added
// matters beyond drawing: partAtPoint takes the first one within reach, so pen nodes win over the
// body handle added later.
void QXToolOSC::drawMask() {
    const ns::Value& state = m_mask;
    const std::optional<QXMaskParameters> stored = QXMaskParametersFromData(state["parameters"]);
    if (!stored) return;
    QXMaskParameters p = *stored;
    // The aspect of the image as shown replaces the stored one for this drawing only, so the shape
    // keeps its proportions on the canvas. penNodePoints does the same, which keeps nodes and
    // their hit areas together.
    p.imageAspect = float(m_imageRect.width() / m_imageRect.height());
    const ns::Value parameters = QXMaskParametersData(p);
    const bool drawing = state["drawing"].boolValue();
    const bool drawShape = state["drawShape"].boolValue();
    const QXOSCMetrics metrics = QXOSCMetricsForScale(m_uiScale);
    auto local = [&](double x, double y) { return canvasPoint(x, y, parameters); };
    ns::BezierPath outline;
    ns::BezierPath handleLines;
    if (p.kind == QXMaskKindPen) {
        const auto nodes = penNodes(state["nodes"]);
        for (std::size_t n = 0; n < nodes.size(); ++n) {
            const auto& node = nodes[n];
            const ns::Point at = local(node[0], node[1]);
            if (n == 0) {
                outline.moveToPoint(at);
            } else {
                const auto& previous = nodes[n - 1];
                // Each segment is a cubic curve that leaves along the previous node's outgoing
                // handle and arrives along this node's incoming one.
                outline.curveToPoint(at, local(previous[4], previous[5]), local(node[2], node[3]));
            }
            // Every node takes three consecutive part numbers: the node itself, then its incoming
            // and outgoing handles. Node 2 therefore owns FirstPenNode + 6, + 7 and + 8, and the
            // numbers hold even where a handle is left out.
            addHandle(at, QXOSCPart::FirstPenNode + 3 * std::int64_t(n));
            const ns::Point in = local(node[2], node[3]), out = local(node[4], node[5]);
            // A handle on its node (3 pixels or less) is neither drawn nor hit.
            if (qx::osc::distance(in, at) > 3) {
                handleLines.moveToPoint(at);
                handleLines.lineToPoint(in);
                addHandle(in, QXOSCPart::FirstPenNode + 3 * std::int64_t(n) + 1);
            }
            if (qx::osc::distance(out, at) > 3) {
                handleLines.moveToPoint(at);
                handleLines.lineToPoint(out);
                addHandle(out, QXOSCPart::FirstPenNode + 3 * std::int64_t(n) + 2);
            }
        }
        const ns::Value& hover = state["hover"];
        // While the path is open, a preview segment follows the pointer. The hover position is
        // already in source coordinates, so it skips the mask frame that the nodes go through, and
        // having no handle yet it serves as its own control point.
        if (!nodes.empty() && drawing && hover.isArray() && hover.count() == 2) {
            const ns::Point target = canvasStampSource(ns::Point{hover[0].doubleValue(), hover[1].doubleValue()});
            outline.curveToPoint(target, local(nodes.back()[4], nodes.back()[5]), target);
        }
        // Three nodes are the least that close into a shape. The closing segment is drawn as a
        // curve with the handles of the last and first nodes, since closePath alone would join
        // them with a straight line.
        if (nodes.size() >= 3 && !drawing) {
            outline.curveToPoint(local(nodes[0][0], nodes[0][1]), local(nodes.back()[4], nodes.back()[5]),
                                 local(nodes[0][2], nodes[0][3]));
            outline.closePath();
        }
    } else if ((p.kind == QXMaskKindEllipse || p.kind == QXMaskKindRectangle) &&
               !(drawShape && !state["shapeStarted"].boolValue())) {
        // A shape that is still to be dragged out has no outline until shapeStarted is set, so the
        // stored box does not show beforehand.
        if (p.kind == QXMaskKindEllipse) {
            // The ellipse is a polygon of 96 points, 3.75 degrees apart. Each goes through
            // canvasPoint, so rotation and level correction apply to it as they do to the corners
            // of a rectangle.
            for (int j = 0; j < 96; ++j) {
                const double t = 2 * M_PI * j / 96;
                const ns::Point at = local(std::cos(t) * 0.5, std::sin(t) * 0.5);
                if (j == 0) {
                    outline.moveToPoint(at);
                } else {
                    outline.lineToPoint(at);
                }
            }
        } else {
            outline.moveToPoint(local(-0.5, -0.5));
            outline.lineToPoint(local(0.5, -0.5));
            outline.lineToPoint(local(0.5, 0.5));
            outline.lineToPoint(local(-0.5, 0.5));
        }
        outline.closePath();
    } else if (p.kind == QXMaskKindLinearGradient) {
        // A gradient has no box outline; it shows as an open line through the centre along the
        // mask's own y axis, four box heights long.
        outline.moveToPoint(local(0, -2));
        outline.lineToPoint(local(0, 2));
    }
    if (!handleLines.isEmpty()) {
        handleLines.setLineWidth(metrics.handleLineWidth);
        ns::Color::colorWithCalibratedWhite(1, 0.55).setStroke();
        handleLines.stroke();
    }
    if (!outline.isEmpty()) {
        // The tint relies on the order of the kind constants: only kinds below the linear gradient
        // enclose an area. It is filled before the stroke so that the line stays clear.
        if (p.kind < QXMaskKindLinearGradient && state["coverage"].boolValue()) {
            ns::Color::colorWithCalibratedRed(1.0, 0.7, 0.05, 0.2).setFill();
            outline.fill();
        }
        QXOSCStrokeWithHalo(outline, metrics, ns::Color::colorWithCalibratedWhite(0, 0.8),
                            ns::Color::colorWithCalibratedRed(1.0, 0.8, 0.15, 1), metrics.lineWidth);
        // Kept for partAtPoint, which tests whether a press falls inside it.
        m_outline = outline;
        m_hasOutline = true;
    }
    if (p.kind <= QXMaskKindLinearGradient && !drawing && !drawShape) {
        // Part 1 is the body, which moves the whole mask. It goes in after the pen nodes, so a
        // node lying on the centre can still be grabbed.
        addHandle(local(0, 0), 1);
        if (p.kind != QXMaskKindPen) {
            const double corners[4][2] = {{-0.5, -0.5}, {0.5, -0.5}, {0.5, 0.5}, {-0.5, 0.5}};
            // Corners become parts 2 to 5, going round the box from (-0.5, -0.5): for example
            // (0.5, 0.5) is part 4.
            for (int i = 0; i < 4; ++i) addHandle(local(corners[i][0], corners[i][1]), 2 + i);
        }
        // The rotation handle sits 0.18 of the box height beyond the edge at y = -0.5. A mask with
        // a four-number stampSource gets none, and captureHandle then finds no circle to turn on.
        if (!qx::osc::fourNumbers(state["stampSource"])) addHandle(local(0, -0.68), QXOSCPart::Rotation);
    }
    // The discs are painted after the outline so that they cover the lines meeting under them.
    for (const QXOSCHandle& handle : m_handles) {
        ns::BezierPath circle =
            ns::BezierPath::bezierPathWithOvalInRect(QXOSCCircleFrame(handle.point, metrics.handleDiameter / 2));
        ns::Color::colorWithCalibratedWhite(0.1, 1).setFill();
        circle.fill();
        circle.setLineWidth(metrics.handleRimWidth);
        ns::Color::whiteColor().setStroke();
        circle.stroke();
    }
}

void QXToolOSC::drawButtons() {
    const char* titles[2] = {"✓ 完成", "取消"};
    // Index 0 and 1 map to items 9 and 10, so the titles must stay in the order toolbarRectForItem
    // uses.
    for (int i = 0; i < 2; ++i) {
        const ns::Rect r = toolbarRectForItem(9 + i);
        if (r.isEmpty()) continue;
        // On a plate like the rail's buttons: bare text vanishes on a bright picture.
        QXViewerSoftControl(false, false, false, r, 4 * r.height() / 24);
        const double size = 0.48 * r.height();
        ns::TextAttributes attributes;
        attributes.font = ns::Font::systemFontOfSize(size, ns::FontWeightMedium);
        attributes.foregroundColor = ns::Color::whiteColor();
        attributes.paragraphStyle = ns::ParagraphStyle{ns::TextAlignment::Center, ns::LineBreakMode::Clipping, 0};
        attributes.shadow = ns::TextShadow{ns::Size{0, 0}, 2, ns::Color::colorWithCalibratedWhite(0, 0.95)};
        // Centres the text with 3 spare for the line height: a button 24 high has text of 11.52
        // and an inset of 4.74. The limit at zero keeps very small buttons from getting a text box
        // larger than themselves.
        const double inset = std::max((r.height() - size - 3) / 2, 0.0);
        ns::AttributedString(titles[i], attributes)
            .drawInRect(ns::Rect{r.minX(), r.minY() + inset, r.width(), r.height() - 2 * inset});
    }
}

// ---- Hit test ----------------------------------------------------------------------------

std::int64_t QXToolOSC::partAtPoint(ns::Point point) {
    Guard hold(m_lock);
    // The tests below run in order of priority and the first match wins: path buttons, rail, level
    // tool, armed stamp, stamp controls, then the mask. A result of 0 means nothing was hit.
    const bool levelOn = m_levelMode != 0;
    const bool drawing = m_mask["drawing"].boolValue();
    if (drawing && !levelOn) {
        if (qx::osc::contains(toolbarRectForItem(9), point)) return QXOSCPart::Finish;
        if (qx::osc::contains(toolbarRectForItem(10), point)) return QXOSCPart::Cancel;
    }
    if (const std::int64_t rail = m_viewerControls->partAtPoint(point)) return rail;
    if (levelOn) return levelPartAtPoint(point);
    // With the stamp armed the whole image is one target, so handles of an existing mask cannot be
    // grabbed by accident while a source or target is being placed.
    if (m_viewerControls->stampArmed()) return qx::osc::contains(m_imageRect, point) ? QXOSCPart::StampCanvas : 0;
    // Stamp controls beat mask handles, which is why controlsOverHandles keeps a dragged handle
    // from ending beneath them.
    if (const std::int64_t stamp = stampPartAtPoint(point)) return stamp;
    if (m_mask.isNil()) return 0;
    if (m_mask["drawShape"].boolValue()) return qx::osc::contains(m_imageRect, point) ? 1 : 0;
    const std::optional<QXMaskParameters> p = QXMaskParametersFromData(m_mask["parameters"]);
    if (!drawing) {
        for (const QXOSCHandle& handle : m_handles)
            if (qx::osc::distance(handle.point, point) <= QXOSCMetricsForScale(m_uiScale).handleHitRadius) return handle.part;
        // These two kinds answer as the body wherever the press falls, since neither needs a
        // closed outline at this point. The other kinds must be hit inside their outline.
        if (p && (p->kind == QXMaskKindPen || p->kind == QXMaskKindLinearGradient)) return 1;
        return m_hasOutline && m_outline.containsPoint(point) ? 1 : 0;
    }
    // A placed node answers for itself: the first closes a path of three or more, a
    // press on any other adds no node over it.
    if (p && p->kind == QXMaskKindPen) {
        // Node positions are computed afresh from m_mask instead of read from m_handles, because
        // hitTestOSC may have fetched a newer mask than the last one drawn.
        const std::vector<ns::Point> placed = penNodePoints();
        std::optional<std::size_t> nearest;
        for (std::size_t n = 0; n < placed.size(); ++n) {
            const double d = qx::osc::distance(placed[n], point);
            // Among overlapping nodes the nearest is chosen. The strict comparison keeps the
            // earlier one on a tie, so when the last node lies exactly on the first, the press
            // still closes the path.
            if (d <= QXOSCMetricsForScale(m_uiScale).penNodeHitRadius && (!nearest || d < qx::osc::distance(placed[*nearest], point))) nearest = n;
        }
        if (nearest) return QXOSCPart::FirstPenNode + 3 * std::int64_t(*nearest);
    }
    return qx::osc::contains(m_imageRect, point) ? 1 : 0;
}

std::vector<ns::Point> QXToolOSC::penNodePoints() const {
    const std::optional<QXMaskParameters> stored = QXMaskParametersFromData(m_mask["parameters"]);
    if (!stored) return {};
    QXMaskParameters p = *stored;
    p.imageAspect = float(m_imageRect.width() / m_imageRect.height());
    const ns::Value parameters = QXMaskParametersData(p);
    std::vector<ns::Point> points;
    for (const auto& node : penNodes(m_mask["nodes"])) points.push_back(canvasPoint(node[0], node[1], parameters));
    return points;
}

// Refreshes the rail, mask and level state before testing, because parameters may have changed
// since the last draw. The canvas height and image rect still come from that draw. An exception or
// a point that is not finite reports part 0.
void QXToolOSC::hitTestOSC(std::int64_t* part, double x, double y, std::int64_t, const ns::Time& time) {
    Guard hold(m_lock);
    std::int64_t result = 0;
    try {
        if (finitePoint(x, y)) {
            QXToolCanvasHost* plugin = pluginAtTime(time);
            prepareRail(plugin, time);
            m_mask = plugin ? plugin->toolCanvasMaskAtTime(time) : ns::Value();
            updateLevelFrom(plugin);
            result = partAtPoint(ns::Point{x, m_height - y});
            // Only the first 16 tests are logged, as the host may ask on every pointer move.
            if (m_hitDiagnostics < 16) {
                ++m_hitDiagnostics;
                ns::logEvent("quilo_tool_osc_hit x=%.2f y=%.2f height=%.2f rect=%.2f,%.2f,%.2f,%.2f mask=%d hit=%ld", x,
                             y, m_height, m_imageRect.minX(), m_imageRect.minY(), m_imageRect.width(),
                             m_imageRect.height(), m_mask.isNil() ? 0 : 1, static_cast<long>(result));
            }
        }
    } catch (...) {
        result = 0;
    }
    if (part) *part = result;
}

// ---- Events ------------------------------------------------------------------------------

bool QXToolOSC::event(std::int64_t type, double x, double y, std::int64_t part, std::uint64_t modifiers,
                      std::uint16_t key, const ns::Time& time) {
    // The lock is recursive: mouseMoved already holds it when it calls in here. An event is
    // offered in turn to the level tool, the stamp, the viewer controls and the tool host, and
    // stops at the first that takes it.
    Guard hold(m_lock);
    // A point that is not a number reaches nobody. A release there ends the gesture
    // as a cancel, so that no undo group stays open; a key's position is not used.
    if (!finitePoint(x, y)) {
        if (type == QXCanvasMouseUp) return cancelOpenGestures(pluginAtTime(time));
        if (type != QXCanvasKeyDown) return false;
        x = y = 0;
    }
    const ns::Point point{x, m_height - y};
    QXToolCanvasHost* plugin = pluginAtTime(time);
    // A press while a gesture is still open: that gesture's mouse-up never came.
    if (type == QXCanvasMouseDown && gestureOpen()) cancelOpenGestures(plugin);
    if (m_eventDiagnostics < 12) {
        ++m_eventDiagnostics;
        ns::logEvent("quilo_tool_osc_event type=%ld part=%ld x=%.2f y=%.2f plugin=%d", static_cast<long>(type),
                     static_cast<long>(part), x, y, plugin ? 1 : 0);
    }
    prepareRail(plugin, time);
    // A gesture belongs to the host it began on. If the session now leads to another host or to
    // none, the capture is dropped and this event goes no further, so the new host never sees the
    // middle of a drag it did not start.
    if (m_maskCapturing && plugin != m_maskCaptureOwner) {
        m_maskCapturing = false;
        m_maskCaptureOwner = nullptr;
        return false;
    }
    updateLevelFrom(plugin);
    // While a stamp is being saved every remaining event is swallowed and reported as handled, so
    // nothing can alter the mask in the meantime.
    if (m_stampSaving) return true;
    if (handleLevelEvent(type, point, part, key, time, plugin)) return true;
    if (!m_viewerControls->stampArmed()) clearStampCreation();
    const bool escape = type == QXCanvasKeyDown && key == 27;
    // Escape undoes one thing at a time: it first disarms the stamp, then ends a rail drag further
    // down, and only otherwise reaches the tool host.
    if (escape && m_viewerControls->stampArmed()) {
        m_viewerControls->setStampArmed(false);
        clearStampCreation();
        return true;
    }
    if (type == QXCanvasMouseDown && part >= QXOSCPart::TrackBackward && part <= QXOSCPart::TrackForward) {
        if (plugin && m_mask["id"].isString()) {
            // The direction is the distance of the part from TrackBoth, so that part itself sends
            // 0. While tracking runs, a press on any of these parts sends 9 instead.
            plugin->trackCloneStamp(m_mask["id"].string(),
                                    m_mask["tracking"].boolValue() ? 9 : part - QXOSCPart::TrackBoth);
        }
        return true;
    }
    if (plugin && m_viewerControls->stampArmed() && !m_imageRect.isEmpty()) {
        if (handleStampEvent(type, point, part, time, plugin)) return true;
    }
    if (escape && m_viewerControls->capturing()) return m_viewerControls->finishCapture();
    const bool button = type == QXCanvasMouseDown && (part == QXOSCPart::Finish || part == QXOSCPart::Cancel);
    // A mask drag that passes over the rail must stay with the mask, and a press on finish or
    // cancel must not be taken by a rail beneath it. Both are therefore kept from the viewer
    // controls.
    const bool captured = m_maskCapturing && (type == QXCanvasMouseDragged || type == QXCanvasMouseUp);
    const bool mouse = type == QXCanvasMouseDown || type == QXCanvasMouseUp || type == QXCanvasMouseDragged;
    if (type != QXCanvasKeyDown && !button && !captured && mouse &&
        m_viewerControls->event(static_cast<QXViewerEvent>(type), point, time)) {
        // The control that took the event may have changed the level parameters, so the state is
        // read again before a request is built on it.
        updateLevelFrom(plugin);
        if (m_viewerControls->levelResetRequested()) {
            // Each request is a flag that the controls raise and this code lowers. Lowering it
            // before the commit makes sure one click is carried out once.
            m_viewerControls->setLevelResetRequested(false);
            commitLevelState(ns::Value(ns::Dictionary{}), plugin, "重置水平校正");
        } else if (m_viewerControls->levelMeasureRequested()) {
            m_viewerControls->setLevelMeasureRequested(false);
            // Starts from the existing dictionary so that only levelMeasureOnly flips and the
            // other entries survive.
            ns::Dictionary state = m_levelState.isDictionary() ? m_levelState.mutableDictionary() : ns::Dictionary{};
            state["levelMeasureOnly"] = !m_levelState["levelMeasureOnly"].boolValue();
            commitLevelState(ns::Value(std::move(state)), plugin, "水平校正");
        } else if (m_viewerControls->levelDirectionRequested()) {
            m_viewerControls->setLevelDirectionRequested(false);
            // A new direction needs a commit only when a reference line exists; otherwise there is
            // nothing to measure again.
            if (m_levelPlaced) commitLevelReference(plugin);
        }
        return true;
    }
    return routeToToolHost(plugin, type, point, part, modifiers, key, time);
}

// Lists the areas where a press would meet a control before a handle. heldDragPoint keeps dragged
// handles out of them, since a handle dropped there could not be picked up again.
std::vector<ns::Rect> QXToolOSC::controlsOverHandles(std::int64_t part) const {
    std::vector<ns::Rect> covers;
    for (const QXViewerRailArea& area : m_viewerControls->areas()) covers.push_back(area.rect);
    covers.push_back(m_viewerControls->rail());
    if (stampSourceShown()) {
        const bool tracking = m_mask["tracking"].boolValue();
        // While tracking runs only the first stamp control counts, otherwise all three do.
        for (std::int64_t i = 0; i < (tracking ? 1 : 3); ++i) covers.push_back(stampControlRect(i));
        // The source mark is left out when it is the thing being dragged, because it would
        // otherwise be pushed away from its own position.
        if (!tracking && part != QXOSCPart::StampSource)
            covers.push_back(QXOSCCircleFrame(shownStampSource(), QXOSCMetricsForScale(m_uiScale).markHitRadius));
    }
    return covers;
}

// Records how the handle was gripped, so that later moves are relative to the press. Grip and
// radius are reset first, so nothing carries over from an earlier drag.
void QXToolOSC::captureHandle(ns::Point press, std::int64_t part) {
    m_maskCaptureDrawing = m_mask["drawing"].boolValue();
    m_maskCapturePress = press;
    m_maskCaptureGrip = ns::Point{};
    m_maskCaptureRadius = 0;
    if (part == QXOSCPart::StampSource && stampSourceShown()) {
        const ns::Point source = shownStampSource();
        // The offset from pointer to mark keeps the mark from jumping to the pointer: a mark at
        // (105, 100) pressed at (100, 98) gives a grip of (5, 2).
        m_maskCaptureGrip = ns::Point{source.x - press.x, source.y - press.y};
    }
    if (part == QXOSCPart::Rotation) {
        const auto drawn = [&](std::int64_t handle) {
            return std::find_if(m_handles.begin(), m_handles.end(),
                                [&](const QXOSCHandle& h) { return h.part == handle; });
        };
        // The circle is taken from the handles as last drawn, so it matches what the user sees. If
        // either is not drawn, the radius stays 0.
        const auto centre = drawn(QXOSCPart::Body), handle = drawn(QXOSCPart::Rotation);
        if (centre != m_handles.end() && handle != m_handles.end()) {
            m_maskCaptureCentre = centre->point;
            m_maskCaptureRadius = qx::osc::distance(centre->point, handle->point);
        }
    }
}

// Turns the pointer position into the one the tool host should see, so that the dragged handle
// stops where it can be pressed again. The rule depends on the captured part.
ns::Point QXToolOSC::heldDragPoint(ns::Point point) const {
    const std::int64_t part = m_maskCapturePart;
    const QXOSCMetrics metrics = QXOSCMetricsForScale(m_uiScale);
    const ns::Rect canvas{0, 0, m_canvasWidth, m_height};
    // Past the viewer's edge a handle could not be reached, and a press meets the
    // controls over the canvas before it; the whole drawn handle is kept clear of them.
    const std::vector<ns::Rect> covers = controlsOverHandles(part);
    // The margin is the drawn radius of a handle, so the whole disc stays visible and not just its
    // centre.
    const qx::osc::ClearArea onCanvas(canvas, covers, metrics.handleDiameter / 2);
    // A corner, a pen node or one of its handles ends under the pointer.
    if ((part >= QXOSCPart::FirstCorner && part <= QXOSCPart::LastCorner) || part >= QXOSCPart::FirstPenNode ||
        m_maskCaptureDrawing)
        return onCanvas.nearest(point);
    // The source moves as far as the pointer; a press finds it on the image only.
    if (part == QXOSCPart::StampSource) {
        const qx::osc::ClearArea onImage(ns::IntersectionRect(m_imageRect, canvas), covers, metrics.stampSourceRadius);
        const ns::Point source{point.x + m_maskCaptureGrip.x, point.y + m_maskCaptureGrip.y};
        // The limit applies to the mark, but the caller needs a pointer position, so the grip is
        // taken off again. With grip (5, 2) and a mark held at (190, 52), the result is (185, 50).
        const ns::Point held = onImage.nearest(source);
        return ns::Point{held.x - m_maskCaptureGrip.x, held.y - m_maskCaptureGrip.y};
    }
    // The rotation handle turns about the centre toward the pointer, at its distance.
    if (part == QXOSCPart::Rotation)
        return onCanvas.nearestOnCircle(point, m_maskCaptureCentre, m_maskCaptureRadius).value_or(point);
    // The body and the remaining parts follow the pointer without a limit here.
    return point;
}

bool QXToolOSC::gestureOpen() const { return m_maskCapturing || m_levelDown || m_stampDragging; }

// Ends whatever is in progress as if it had been abandoned and tells whether there was anything to
// end. The tool host is asked to cancel only if it is the one that owns the capture, so a
// different host is not told about a gesture it never had.
bool QXToolOSC::cancelOpenGestures(QXToolCanvasHost* plugin) {
    bool cancelled = m_viewerControls->finishCapture();
    if (m_levelDown) {
        restoreLevelReference();
        cancelled = true;
    }
    if (m_stampDragging) {
        m_stampDragging = false;
        cancelled = true;
    }
    if (m_maskCapturing) {
        if (plugin && plugin == m_maskCaptureOwner) plugin->cancelToolCanvasGesture();
        m_maskCapturing = false;
        m_maskCaptureOwner = nullptr;
        cancelled = true;
    }
    return cancelled;
}

bool QXToolOSC::routeToToolHost(QXToolCanvasHost* plugin, std::int64_t type, ns::Point point, std::int64_t part,
                                std::uint64_t modifiers, std::uint16_t key, const ns::Time& time) {
    // The level tool has the canvas to itself; mask editing stays off until it is closed.
    if (m_levelMode != 0) return false;
    if (!plugin || !plugin->toolCanvasVisible() || m_imageRect.isEmpty()) {
        m_maskCapturing = false;
        return false;
    }
    if (type == QXCanvasMouseDown) {
        // Only parts 1 to 9999 start a capture. A press on part 0 is still passed to the host
        // below, but the moves that follow it are not held or kept from the rail.
        m_maskCapturing = part >= 1 && part <= 9999;
        m_maskCaptureOwner = m_maskCapturing ? plugin : nullptr;
        m_maskCapturePart = m_maskCapturing ? part : 0;
        if (m_maskCapturing) captureHandle(point, part);
    }
    // A dragged handle is held where a press finds it again; one the pointer has not
    // moved stays where it was found. The box itself may reach past the image (a wide,
    // soft selection); the body drag keeps its centre on the image in the tool host.
    if (m_maskCapturing && (type == QXCanvasMouseDragged || type == QXCanvasMouseUp) &&
        !(point.x == m_maskCapturePress.x && point.y == m_maskCapturePress.y))
        point = heldDragPoint(point);
    // The point is not clamped to the image, so a box may be dragged partly beyond the edge.
    const ns::Point source = sourceUVAt(point, false);
    plugin->toolCanvasEvent(type, source, part, modifiers, key, time);
    // The capture is released only after the host has received the event, so the final position of
    // a release is still held like the moves before it.
    if (type == QXCanvasMouseUp || (type == QXCanvasKeyDown && key == 27)) {
        m_maskCapturing = false;
        m_maskCaptureOwner = nullptr;
    }
    return true;
}

// Like the other mouse callbacks, this stops exceptions before they reach the host application; a
// failed event counts as not handled. The out-pointer may be null.
void QXToolOSC::mouseDown(double x, double y, std::int64_t activePart, std::uint64_t modifiers, bool* forceUpdate,
                          const ns::Time& time) {
    bool handled = false;
    try {
        handled = event(QXCanvasMouseDown, x, y, activePart, modifiers, 0, time);
    } catch (...) {
    }
    if (forceUpdate) *forceUpdate = handled;
}

void QXToolOSC::mouseDragged(double x, double y, std::int64_t activePart, std::uint64_t modifiers, bool* forceUpdate,
                             const ns::Time& time) {
    bool handled = false;
    try {
        handled = event(QXCanvasMouseDragged, x, y, activePart, modifiers, 0, time);
    } catch (...) {
    }
    if (forceUpdate) *forceUpdate = handled;
}

void QXToolOSC::mouseUp(double x, double y, std::int64_t activePart, std::uint64_t modifiers, bool* forceUpdate,
                        const ns::Time& time) {
    bool handled = false;
    try {
        handled = event(QXCanvasMouseUp, x, y, activePart, modifiers, 0, time);
    } catch (...) {
    }
    if (forceUpdate) *forceUpdate = handled;
}

void QXToolOSC::keyDown(double x, double y, std::uint16_t key, std::uint64_t modifiers, bool* forceUpdate,
                        bool* didHandle, const ns::Time& time) {
    bool handled = false;
    // Only these six key codes are passed on. Any other is reported as not handled, which leaves
    // the host's own shortcuts working.
    if (key == 3 || key == 8 || key == 10 || key == 13 || key == 27 || key == 127) {
        try {
            handled = event(QXCanvasKeyDown, x, y, 1, modifiers, key, time);
        } catch (...) {
        }
    }
    if (forceUpdate) *forceUpdate = handled;
    if (didHandle) *didHandle = handled;
}

void QXToolOSC::keyUp(double, double, std::uint16_t, std::uint64_t, bool* forceUpdate, bool* didHandle,
                      const ns::Time&) {
    if (forceUpdate) *forceUpdate = false;
    if (didHandle) *didHandle = false;
}

// Picks the cursor, keeps hover states current and asks for a redraw only when something visible
// has changed. The mask is read into a local value, so the m_mask snapshot is left as it was.
void QXToolOSC::mouseMoved(double x, double y, std::int64_t activePart, std::uint64_t modifiers, bool* forceUpdate,
                           const ns::Time& time) {
    Guard hold(m_lock);
    bool update = false;
    try {
        if (!finitePoint(x, y)) {
            if (forceUpdate) *forceUpdate = false;
            return;
        }
        const ns::Point point{x, m_height - y};
        QXToolCanvasHost* plugin = pluginAtTime(time);
        prepareRail(plugin, time);
        updateLevelFrom(plugin);
        const std::int64_t railPart = m_viewerControls->partAtPoint(point);
        const bool changed = m_viewerControls->mouseMoved(point);
        const ns::Value state = plugin ? plugin->toolCanvasMaskAtTime(time) : ns::Value();
        const bool drawing = state["drawing"].boolValue();
        if (auto* osc = m_apiManager ? m_apiManager->api<fx::OnScreenControlAPI_v4>() : nullptr) {
            // The order decides: the rail's header and buttons come before whatever part the host
            // reports. Parts above 9999 must be tested before those from 1000 up, or they would
            // get the crosshair too.
            const ns::Cursor* cursor = ns::Cursor::arrow();
            if (m_viewerControls->headerAtPoint(point)) {
                cursor = m_viewerControls->capturing() ? ns::Cursor::closedHand() : ns::Cursor::openHand();
            } else if (railPart != 0) {
                cursor = ns::Cursor::pointingHand();
            } else if (activePart == QXOSCPart::StampCanvas || activePart == QXOSCPart::LevelCanvas) {
                cursor = ns::Cursor::crosshair();
            } else if (activePart > 9999) {
                cursor = ns::Cursor::pointingHand();
            } else if (activePart >= 1000 || drawing || state["drawShape"].boolValue()) {
                cursor = ns::Cursor::crosshair();
            } else if (activePart != 0) {
                cursor = ns::Cursor::openHand();
            }
            osc->setCursor(cursor);
        }
        if (m_levelMode == 0) {
            // The move is forwarded only while a path is being drawn, so the host can update its
            // preview segment, and not while the pointer is over the rail.
            if (drawing && railPart == 0) event(QXCanvasMouseMoved, x, y, activePart, modifiers, 0, time);
        } else if (m_levelHasFirst && !m_levelDown && activePart == QXOSCPart::LevelCanvas && !m_levelSaving &&
                   railPart == 0) {
            // With the first point of the level line set, the other end follows the pointer,
            // clamped to the image. The early return leaves m_stampNeedsRedraw set for a later
            // move.
            m_levelLast = sourceUVAt(point, true);
            if (forceUpdate) *forceUpdate = true;
            return;
        }
        // In level mode the mask is not drawn, so a path in progress is no reason to redraw.
        // Outside it, each move during drawing counts, because the preview segment follows the
        // pointer.
        update = changed || (m_levelMode != 0 ? m_stampNeedsRedraw : (drawing || m_stampNeedsRedraw));
        m_stampNeedsRedraw = false;
    } catch (...) {
        update = false;
    }
    if (forceUpdate) *forceUpdate = update;
}

// Treated as a move with no active part, so the cursor and hover states are right from the first
// moment.
void QXToolOSC::mouseEntered(double x, double y, std::uint64_t modifiers, bool* forceUpdate, const ns::Time& time) {
    mouseMoved(x, y, 0, modifiers, forceUpdate, time);
}

void QXToolOSC::mouseExited(double, double, std::uint64_t, bool* forceUpdate, const ns::Time&) {
    Guard hold(m_lock);
    bool changed = false;
    try {
        changed = m_viewerControls->mouseExited();
    } catch (...) {
    }
    if (forceUpdate) *forceUpdate = changed;
}

// ---- State for tests -------------------------------------------------------------------------

ns::Value QXToolOSC::mask() const {
    Guard hold(m_lock);
    return m_mask;
}
// The value lasts only until the next drawOSC or hitTestOSC, which both read the mask from the
// host again.
void QXToolOSC::setMask(ns::Value mask) {
    Guard hold(m_lock);
    m_mask = std::move(mask);
}
// The list is as the last drawing left it, in drawing coordinates with y going down.
std::vector<QXOSCHandle> QXToolOSC::handles() const {
    Guard hold(m_lock);
    return m_handles;
}
ns::Rect QXToolOSC::imageRect() const {
    Guard hold(m_lock);
    return m_imageRect;
}
// Hit tests and events use this rect until the next draw computes it anew.
void QXToolOSC::setImageRect(ns::Rect rect) {
    Guard hold(m_lock);
    m_imageRect = rect;
}
double QXToolOSC::uiScale() const {
    Guard hold(m_lock);
    return m_uiScale;
}
// Stores the scale as given, without the limits of 1 to 3 that computeGeometry applies.
void QXToolOSC::setUIScale(double scale) {
    Guard hold(m_lock);
    m_uiScale = scale;
}
bool QXToolOSC::levelPlaced() const {
    Guard hold(m_lock);
    return m_levelPlaced;
}
ns::Point QXToolOSC::levelFirst() const {
    Guard hold(m_lock);
    return m_levelFirst;
}
// In source coordinates, as sourceUVAt returns them, not canvas pixels.
ns::Point QXToolOSC::levelLast() const {
    Guard hold(m_lock);
    return m_levelLast;
}
std::optional<std::string> QXToolOSC::levelFailure() const {
    Guard hold(m_lock);
    return m_levelFailure;
}
// While this is true, event swallows nearly everything it is sent.
bool QXToolOSC::stampSaving() const {
    Guard hold(m_lock);
    return m_stampSaving;
}
bool QXToolOSC::stampHasSource() const {
    Guard hold(m_lock);
    return m_stampHasSource;
}
std::optional<std::string> QXToolOSC::stampFailure() const {
    Guard hold(m_lock);
    return m_stampFailure;
}
