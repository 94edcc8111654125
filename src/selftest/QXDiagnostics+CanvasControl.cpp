// SPDX-License-Identifier: Apache-2.0
// Self-test checks of the viewer's canvas: an effect that loads a project selects its
// saved mask; the real on-screen control on a real texture (transparency around the
// controls, object-to-canvas hit tests, drags that commit once, Esc, the pen's two
// buttons); drag-out shapes and their commit rules; clone stamps made and moved in
// the viewer; pen paths drawn, closed, deleted from and cancelled; a shared pen
// closed once for both tools; and the level line of the level tool. Every check is
// recorded; none stops the run.
//
// Host coordinates: the canvas probe puts the 560 x 315 image at x 40..600 and y
// 55..370 of a 640 x 400 canvas (y up), so a point (x, y) has image UV
// ((x - 40) / 560, (370 - y) / 315) in the control's top-down convention.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "effect/QXModel.h"
#include "effect/QXParameters.h"
#include "effect/QXToolState.h"
#include "foundation/NSNotificationCenter.h"
#include "fxplug/testing/QXDiagnosticManager.h"
#include "fxplug/testing/QXDiagnosticTile.h"
#include "fxplug/testing/QXOnScreenControlDriver.h"
#include "fxplug/testing/QXToolCanvasProbe.h"
#include "fxplug/testing/QXWorkspaceDiagnosticHost.h"
#include "metal/MTLDevice.h"
#include "metal/MTLHalf.h"
#include "metal/MTLTexture.h"
#include "plugin/QXPlugIn.h"
#include "selftest/QXDiagnosticGPU.h"
#include "selftest/QXDiagnosticChecks.h"
#include "selftest/QXDiagnosticRun.h"
#include "viewer/QXToolOSC.h"
#include "viewer/QXViewerControls.h"
#include "viewer/QXViewerParameterPanel.h"

namespace qx::diagnostics {

namespace {

using fx::testing::QXHostEvent;
using Guard = std::lock_guard<std::recursive_mutex>;

// Plays mouse and key events into a real control, waits for queued work, and then compares three
// things: the document stored in the host, the effect's own canvas snapshot and the host's undo
// counters. The groups build a canvas with makeCanvas, act through its helpers and reset it at the
// end. Steps within a group build on the document that earlier steps saved, so their order
// matters. Time zero is the default time of the helpers; checks about differing clocks pass
// another time or move the probe's playhead.
const ns::Time kZero = ns::Time::zero();

// Parameter host M, canvas host P over it, effect E on P (registered, one plug-in
// state at 0, a wait), control O on P with driver D, and a 640 x 400 tile.
struct Canvas {
    // The member order is a lifetime rule. The probe takes the host's address, the effect and the
    // control are built with the probe's address, and the driver is built on the control. Members
    // are destroyed from the bottom up, so each user goes before what it uses.
    fx::testing::QXWorkspaceDiagnosticHost host;
    fx::testing::QXToolCanvasProbe probe{&host};
    std::unique_ptr<QXPlugIn> effect;
    std::unique_ptr<QXToolOSC> control;
    std::unique_ptr<fx::testing::QXOnScreenControlDriver> driver;
    std::unique_ptr<fx::testing::QXDiagnosticTile> tile;

    // The driver is not tested here because makeCanvas creates it right after the control and
    // before the tile; a canvas with a tile therefore has a driver too.
    bool ready() const { return effect && control && tile; }
    // Counts are compared as differences from a value read before the gesture, so undo groups left
    // by earlier steps do not disturb a check.
    std::int32_t undoStarts() {
        Guard hold(host.lock);
        return host.undoStarts;
    }
    // Holds when exactly `count` groups were opened since `before` and as many groups were closed
    // as opened overall. With before 3 and count 2, starts and ends must both be 5; a group still
    // open fails the check. Both counters are read under one lock so that they belong to the same
    // moment.
    bool oneUndoSince(std::int32_t before, std::int32_t count = 1) {
        Guard hold(host.lock);
        const bool held = host.undoStarts == before + count && host.undoEnds == host.undoStarts;
        noteComparison("undoGroups", held,
                       {{"undoStarts", ns::Value(host.undoStarts)},
                        {"undoEnds", ns::Value(host.undoEnds)},
                        {"expectedStarts", ns::Value(before + count)}});
        return held;
    }
    // Reads the stored document from the host at time zero on each call. A draft that lives only
    // in the effect or the control does not show up here, which is how the checks tell a preview
    // from a commit.
    ns::Value document() { return QXReadTools(&host, kZero).document(); }
    // The comparisons of the checks, noted with what they saw (the document only as
    // a verdict: it holds data, which the report cannot carry).
    bool undosAre(std::int32_t expected) {
        // The count is read once into a local, so the noted number and the verdict cannot differ
        // if another group starts in between.
        const std::int32_t now = undoStarts();
        noteComparison("undoStarts", now == expected, {{"actual", ns::Value(now)}, {"expected", ns::Value(expected)}});
        return now == expected;
    }
    bool documentIs(const ns::Value& expected) {
        const bool held = document() == expected;
        noteComparison("storedDocumentAsExpected", held, {});
        return held;
    }
    bool hitIs(double x, double y, std::int64_t expected) {
        const std::int64_t part = hit(x, y);
        noteComparison("hitPart", part == expected,
                       {{"x", ns::Value(x)}, {"y", ns::Value(y)}, {"actual", ns::Value(static_cast<long long>(part))},
                        {"expected", ns::Value(static_cast<long long>(expected))}});
        return part == expected;
    }
    // Posts the selection with this canvas's probe as the notification object, along with the
    // document as stored right now. The three keys are set after the caller's extras, so an extra
    // with the same name is overwritten; extras serve for flags such as "draw" or "drawShape".
    void select(const std::string& node, const ns::Value& maskID, ns::Dictionary extra = {}) {
        extra["node"] = node;
        extra["mask"] = maskID;
        extra["document"] = document();
        ns::NotificationCenter::defaultCenter().post(QXToolCanvasSelection, &probe, ns::Value(std::move(extra)));
    }
    void draw(const ns::Time& time = kZero, std::int64_t part = 0) {
        if (ready()) driver->draw(*tile, time, part);
    }
    // Gives -1 on a canvas that is not ready. The parts expected by the checks are positive, so a
    // failed setup shows as a failed hit and not as a crash.
    std::int64_t hit(double x, double y) { return ready() ? driver->hitTest(x, y) : -1; }
    // Sends one host event through the driver. `part` defaults to 1 and is not looked up here; a
    // gesture that should act on whatever lies under the pointer must pass the result of hit()
    // itself.
    void event(std::int64_t code, double x, double y, std::int64_t part = 1, const ns::Time& time = kZero,
               std::uint16_t key = 0) {
        if (!ready()) return;
        QXHostEvent e;
        e.code = code;
        e.x = x;
        e.y = y;
        e.part = part;
        e.key = key;
        e.time = time;
        driver->play(e);
    }
    // Press and release at the same point with no drag between, both with part 1. For the pen this
    // places a point; for a drawn shape it describes a box without area.
    void click(double x, double y, const ns::Time& time = kZero) {
        event(fx::testing::kHostMouseDown, x, y, 1, time);
        event(fx::testing::kHostMouseUp, x, y, 1, time);
    }
    // Tells whether the control handled the key, and false when the canvas is not ready. The
    // checks use the codes 27 (Esc), 13 (Return) and 127 (Delete).
    bool key(std::uint16_t code, double x = 0, double y = 0, const ns::Time& time = kZero) {
        return ready() && driver->key(code, x, y, time);
    }
    // The effect's in-memory view of the mask on the canvas, including drafts that are not yet
    // stored. Comparing it with document() separates what is shown from what is saved.
    ns::Value canvasMask(const ns::Time& time = kZero) { return effect ? effect->toolCanvasMaskAtTime(time) : ns::Value(); }
};

// Builds the canvas in dependency order: host parameters, stored document, effect, wait, control,
// driver, tile. The returned pointer is not null even when a step fails; the canvas is then only
// partly filled, ready() is false, and the checks record failures without touching missing
// objects.
std::unique_ptr<Canvas> makeCanvas(Context& context, const ns::Value& document, double wait) {
    // Lives on the heap because the probe, the effect and the control are given addresses of
    // members; the object must stay in one place while they exist.
    auto canvas = std::make_unique<Canvas>();
    if (!QXCreateParameters(&canvas->host, nullptr)) return canvas;
    // A nil document skips the write, so the canvas starts with just the created parameters. The
    // toolbar and level checks rely on that.
    if (!document.isNil() && !QXWriteTools(&canvas->host, document, kZero)) return canvas;
    // Kept in a local until pluginState has succeeded. If that call fails, the effect is destroyed
    // on return and canvas->effect stays empty, which makes ready() false.
    auto effect = std::make_unique<QXPlugIn>(&canvas->probe);
    effect->scheduleToolCanvasRegistration();
    ns::Bytes state;
    if (!effect->pluginState(&state, kZero, 0, nullptr)) return canvas;
    // The registration above is only scheduled, so time is given for it to run before the control
    // is created and used.
    Context::pause(wait, 0.005);
    canvas->effect = std::move(effect);
    canvas->control = std::make_unique<QXToolOSC>(&canvas->probe);
    canvas->driver = std::make_unique<fx::testing::QXOnScreenControlDriver>(*canvas->control);
    canvas->tile = fx::testing::QXDiagnosticTile::create(context.fixture<QXDiagnosticGPU>().device, 640, 400);
    return canvas;
}

// Replaces the whole "baseMasks" dictionary of the initial document, so "hsl" is the one base node
// listed there afterwards. The order of `masks` is kept; checks read the first or the last entry
// by position.
ns::Value documentWithHSL(const ns::Array& masks) {
    ns::Dictionary d = QXInitialToolDocument().mutableDictionary();
    d["baseMasks"] = ns::Value(ns::Dictionary{{"hsl", ns::Value(masks)}});
    return ns::Value(std::move(d));
}

QXMaskParameters maskParameters(const ns::Value& mask) { return QXMaskAtTime(mask, kZero); }

// The bound is inclusive. A NaN on either side makes the comparison false, so a broken value fails
// the check.
bool within(double a, double b, double tolerance) { return std::fabs(a - b) <= tolerance; }

// The same test as within(), but it also notes both values and the tolerance, so that a failed
// check in the report shows how far off it was.
bool canvasNear(double a, double b, double tolerance) {
    const bool held = within(a, b, tolerance);
    noteComparison("near", held,
                   {{"actual", ns::Value(a)}, {"expected", ns::Value(b)}, {"tolerance", ns::Value(tolerance)}});
    return held;
}

// Compares a mask box, given as centre and full size in image UV, with 1e-5 allowed per component.
// Corners (0.2, 0.2) and (0.7, 0.6) correspond to centre (0.45, 0.4) and size 0.5 by 0.4. One
// combined comparison is noted, holding all four numbers of both sides.
bool centreAndSize(const QXMaskParameters& p, double cx, double cy, double w, double h) {
    const bool held = within(p.centerX, cx, 1e-5) && within(p.centerY, cy, 1e-5) && within(p.width, w, 1e-5) &&
                      within(p.height, h, 1e-5);
    const auto four = [](double a, double b, double c, double e) {
        return ns::Value(ns::Array{ns::Value(a), ns::Value(b), ns::Value(c), ns::Value(e)});
    };
    noteComparison("centreAndSize", held,
                   {{"actual", four(p.centerX, p.centerY, p.width, p.height)},
                    {"expected", four(cx, cy, w, h)},
                    {"tolerance", ns::Value(1e-5)}});
    return held;
}

std::vector<float> readAlpha(Canvas& canvas) {
    // The tile is read as four half floats a pixel, which is 8 bytes; hence 640 * 8 as the row
    // stride, and index i * 4 + 3 for the alpha of pixel i. The sizes must match the tile made in
    // makeCanvas.
    std::vector<std::uint16_t> halves(640 * 400 * 4);
    canvas.tile->texture->getBytes(halves.data(), 640 * 8, mtl::Region::make2D(0, 0, 640, 400), 0);
    std::vector<float> alpha(640 * 400);
    for (std::size_t i = 0; i < alpha.size(); ++i) alpha[i] = mtl::floatFromHalf(halves[i * 4 + 3]);
    return alpha;
}

// Nil when the node has no masks or the result is not an array, so reading a key of the answer
// leads to a failed comparison instead of an index before the start.
ns::Value lastMask(const ns::Value& document, const char* node) {
    const ns::Value masks = QXMasksForTool(document, node);
    return masks.isArray() && masks.count() > 0 ? masks[masks.count() - 1] : ns::Value();
}

// Clicks the rail area of that part at its centre (nothing when there is none).
void clickRail(Canvas& canvas, std::int64_t part) {
    if (!canvas.ready()) return;
    for (const QXViewerRailArea& area : canvas.control->viewerControls().areas()) {
        if (area.part != part) continue;
        // Rail rectangles count y from the top, host events from the bottom, so y is flipped
        // within the canvas height of 400: a midpoint 30 below the top is host y 370.
        const double x = area.rect.midX(), y = 400 - area.rect.midY();
        // The part sent is the one a real hit test finds at that point, not the requested number.
        // If something else covered the area, the click would go to that instead, as it would for
        // a user.
        const std::int64_t hit = canvas.hit(x, y);
        canvas.event(fx::testing::kHostMouseDown, x, y, hit);
        canvas.event(fx::testing::kHostMouseUp, x, y, hit);
        return;
    }
}

}  // namespace

// ---- Canvas load and control basics -----------------------------------------------------------

void QXDiagnosticsCanvasControl(Context& context) {
    // The mask is stored before the effect exists, so the first check can only pass if the effect
    // picks it up from the loaded document; no selection has been posted at that point.
    const ns::Value mask = QXNewMask(QXMaskKindRectangle);
    const ns::Value document = documentWithHSL({mask});
    std::unique_ptr<Canvas> canvas = makeCanvas(context, document, 0.1);
    Canvas& c = *canvas;
    {
        const ns::Value state = c.canvasMask();
        {
            // The comparisons are joined with &&, so the first one that fails stops the rest and
            // the details end there. The quoted text is only a label for the report and has to be
            // kept in step with the expression beside it by hand.
            Comparisons compared;
            const bool held = compared.holds("c.ready()", c.ready()) &&
                              compared.same("state['id'] == mask['id']", state["id"], mask["id"]) &&
                              compared.same("state['parameters'].count() == 128", state["parameters"].count(), 128);
            context.record("canvas-cold-load-selects-saved-mask-from-immutable-snapshot", held, compared.details());
        }
    }
    c.select("base:hsl", mask["id"]);
    c.draw();
    {
        // An empty vector stands for a canvas that is not ready; `finite` then starts as false and
        // the check fails.
        const std::vector<float> alpha = c.ready() ? readAlpha(c) : std::vector<float>();
        std::size_t covered = 0;
        bool finite = !alpha.empty();
        for (float a : alpha) {
            finite = finite && std::isfinite(a);
            covered += a > 0.01f;
        }
        // The bounds ask for something drawn but mostly transparency: more than 100 pixels above
        // 0.01 alpha, and fewer than 51200, a fifth of the 640 x 400 canvas.
        context.record("native-osc-real-metal-overlay-transparent-around-controls",
                       finite && covered > 100 && covered < 640 * 400 / 5,
                       {{"coveredPixels", ns::Value(static_cast<unsigned long long>(covered))}});
    }
    context.record("native-osc-object-to-canvas-center-hit", c.hitIs(320, 212.5, 1));

    // The baseline must be read before the press. The drag then moves the pointer by 28 to the
    // right and 15.75 down, which is 28 / 560 = 0.05 and 15.75 / 315 = 0.05 of the image, taking
    // the centre from 0.5 to 0.55 on both axes.
    std::int32_t before = c.undoStarts();
    c.event(fx::testing::kHostMouseDown, 320, 212.5);
    c.event(fx::testing::kHostMouseDragged, 348, 196.75);
    c.event(fx::testing::kHostMouseUp, 348, 196.75);
    // The write is looked for after a pause, because the commit comes after the mouse callback has
    // returned and not inside it.
    Context::pause(0.1, 0.005);
    {
        const QXMaskParameters p = maskParameters(lastMask(c.document(), "base:hsl"));
        context.record("native-osc-drag-writes-independent-normalized-geometry",
                       c.ready() && canvasNear(p.centerX, 0.55, 1e-5) && canvasNear(p.centerY, 0.55, 1e-5),
                       {{"x", ns::Value(double(p.centerX))}, {"y", ns::Value(double(p.centerY))}});
    }
    context.record("native-osc-drag-commits-one-undo-after-callback", c.ready() && c.oneUndoSince(before));

    before = c.undoStarts();
    const ns::Value copy = c.document();
    // Hands the effect the stored document before the next gesture. The mask now sits at UV (0.55,
    // 0.55), which is the point (348, 196.75), so the next press lands on its centre.
    if (c.effect) c.effect->adoptToolCanvasDocument(copy);
    c.event(fx::testing::kHostMouseDown, 348, 196.75);
    c.event(fx::testing::kHostMouseDragged, 370, 180);
    // Esc arrives while the button is still down, as no release was sent. The draft must be
    // dropped: the stored document equals the copy read earlier and no undo group was opened.
    c.key(27);
    Context::pause(0.1, 0.005);
    context.record("native-osc-escape-discards-draft-without-host-edit",
                   c.ready() && c.documentIs(copy) && c.undosAre(before));

    // A mask drag that ends over an open viewer panel still belongs to the mask.
    {
        // Uses its own mask and canvas, so the moved mask and the undo count of the outer canvas
        // have no part in the expected numbers.
        const ns::Value own = QXNewMask(QXMaskKindRectangle);
        std::unique_ptr<Canvas> fresh = makeCanvas(context, documentWithHSL({own}), 0.06);
        Canvas& f = *fresh;
        f.draw();
        bool opened = false;
        if (f.ready()) {
            // Looks up the curve button by its tool type and clicks it through a hit test. If
            // there is no such area the loop does nothing, the panel list stays empty and the
            // check fails through `found`.
            for (const QXViewerRailArea& area : f.control->viewerControls().areas()) {
                if (area.toolType != "curve") continue;
                const double x = area.rect.midX(), y = 400 - area.rect.midY();
                const std::int64_t part = f.hit(x, y);
                f.event(fx::testing::kHostMouseDown, x, y, part);
                f.event(fx::testing::kHostMouseUp, x, y, part);
                break;
            }
            // Draws once more after the click, before the panel list and the panel's bounds are
            // read.
            f.draw();
            opened = !f.control->viewerControls().panels().empty();
        }
        // A point of the panel over the image, in host coordinates.
        double px = 0, py = 0;
        bool found = false;
        if (opened) {
            // Panel bounds and image rectangle both count y from the top. The search steps by 4
            // and takes the first point that is strictly inside the image and whose part is at
            // least FirstRail; only there do the mask and the panel compete for the pointer. The
            // point is stored with y flipped for the host.
            const ns::Rect bounds = f.control->viewerControls().panels().front()->drawingBounds();
            const ns::Rect image = f.control->imageRect();
            for (double y = bounds.minY() + 4; y < bounds.maxY() && !found; y += 4) {
                for (double x = bounds.minX() + 4; x < bounds.maxX() && !found; x += 4) {
                    if (x <= image.minX() || x >= image.maxX() || y <= image.minY() || y >= image.maxY()) continue;
                    if (f.control->viewerControls().partAtPoint(ns::Point{x, y}) >= QXOSCPart::FirstRail) {
                        px = x;
                        py = 400 - y;
                        found = true;
                    }
                }
            }
        }
        const std::int32_t undo = f.undoStarts();
        // The press is off the mask's centre, at UV (0.393, 0.5), so the check also shows that the
        // drag moves the mask by the pointer's travel and does not snap its centre to the pointer.
        // The part found here is passed on for the drag and the release.
        const std::int64_t down = f.hit(260, 212.5);
        f.event(fx::testing::kHostMouseDown, 260, 212.5, down);
        // A hit test in the middle of the gesture confirms that the panel really is under the end
        // point. Without it the check could pass on a path that avoided the panel.
        const std::int64_t over = found ? f.hit(px, py) : 0;
        f.event(fx::testing::kHostMouseDragged, px, py, down);
        f.event(fx::testing::kHostMouseUp, px, py, down);
        Context::pause(0.06, 0.005);
        const QXMaskParameters p = maskParameters(lastMask(f.document(), "base:hsl"));
        // Expected centre: the old 0.5 plus the pointer's travel over the image size. The y term
        // is reversed since host y grows upwards and mask y downwards. An end at (400, 149.5)
        // would give 0.5 + 140 / 560 = 0.75 and 0.5 + 63 / 315 = 0.7.
        const double ex = 0.5 + (px - 260) / 560, ey = 0.5 + (212.5 - py) / 315;
        context.record("native-osc-mask-gesture-keeps-capture-when-crossing-the-open-viewer-panel",
                       found && over >= QXOSCPart::FirstRail && canvasNear(p.centerX, ex, 1e-5) && canvasNear(p.centerY, ey, 1e-5) &&
                           f.oneUndoSince(undo),
                       {{"part", ns::Value(over)}, {"x", ns::Value(double(p.centerX))}, {"y", ns::Value(double(p.centerY))}});
        fresh.reset();
    }

    bool noBackgroundButtons = c.ready();
    for (std::int64_t item = 0; item <= 8 && c.ready(); ++item)
        noBackgroundButtons = noBackgroundButtons && c.control->toolbarRectForItem(item).isEmpty();
    context.record("native-osc-removes-all-nine-background-mask-toolbar-buttons", noBackgroundButtons);

    // Starts from ready(), so a failed setup is recorded as a failure even though the block below
    // is skipped.
    bool bounded = c.ready();
    if (c.ready()) {
        // Puts the control into drawing state directly, without a document or a selection, as only
        // the layout of items 9 and 10 is examined.
        c.control->setMask(ns::Value(ns::Dictionary{{"drawing", true}}));
        c.control->setUIScale(2);
        // Image rectangles that are awkward to lay buttons out in: one running past the right and
        // bottom edges of the canvas, one only 120 x 80, and one starting at negative coordinates.
        // For the third, the visible part is x 0..300 and y 0..250, and both buttons must fit
        // inside it.
        const ns::Rect rects[] = {{400, 310, 480, 100}, {0, 0, 120, 80}, {-100, -50, 400, 300}};
        for (const ns::Rect& r : rects) {
            c.control->setImageRect(r);
            // Clips the image to the 640 x 400 canvas. The allowance of 1e-9 in the test only
            // absorbs rounding for a button that touches an edge.
            const double x0 = std::max(r.minX(), 0.0), y0 = std::max(r.minY(), 0.0);
            const double x1 = std::min(r.maxX(), 640.0), y1 = std::min(r.maxY(), 400.0);
            for (std::int64_t item : {9, 10}) {
                const ns::Rect b = c.control->toolbarRectForItem(item);
                bounded = bounded && !b.isEmpty() && b.minX() >= x0 - 1e-9 && b.minY() >= y0 - 1e-9 &&
                          b.maxX() <= x1 + 1e-9 && b.maxY() <= y1 + 1e-9;
            }
        }
    }
    context.record("native-osc-keeps-only-two-pen-actions-bounded-at-bottom", bounded);
    canvas.reset();
    Context::pause(0.02, 0.005);
}

// ---- Drawn shapes and viewer clone stamps ------------------------------------------------------------

void QXDiagnosticsCanvasShapes(Context& context) {
    ns::Value document = QXInitialToolDocument();
    // QXAddSharedMask changes `document` in place and returns the new mask. Its id is then
    // assigned to two base tools, so a later commit can be checked in both places.
    const ns::Value shared = QXAddSharedMask(document, QXMaskKindRectangle);
    const std::string id = shared.isNil() ? std::string() : shared["id"].string();
    QXSetSharedMaskAssigned(document, id, "base:hsl", true);
    QXSetSharedMaskAssigned(document, id, "base:spider", true);
    std::unique_ptr<Canvas> canvas = makeCanvas(context, document, 0.07);
    Canvas& c = *canvas;
    // Posts the shared mask again with the shape-drawing flag. Each attempt below needs this call,
    // since a commit or a cancel takes the canvas out of drawing mode.
    auto selectForDrawing = [&] { c.select("shared", ns::Value(id), {{"drawShape", true}}); };
    auto sharedMask = [&](const ns::Value& d) { return QXSharedMaskWithID(d, id); };

    selectForDrawing();
    c.draw();
    {
        // Before the press the canvas is in drawing mode but has no shape started, and the control
        // offers no handles. Part 1 at UV (0.2, 0.2) means a drag may begin there.
        const ns::Value state = c.canvasMask();
        context.record("native-osc-new-shape-can-start-anywhere-and-hides-default-box",
                       c.hitIs(152, 307, 1) && state["drawShape"].boolValue() && !state["shapeStarted"].boolValue() &&
                           c.ready() && c.control->handles().empty());
    }
    ns::Value before = c.document();
    std::int32_t undo = c.undoStarts();
    c.event(fx::testing::kHostMouseDown, 152, 307);
    c.event(fx::testing::kHostMouseDragged, 432, 181);
    {
        // Looked at while the button is still down. The press at UV (0.2, 0.2) and the pointer at
        // (0.7, 0.6) give centre (0.45, 0.4) and size 0.5 by 0.4, in the snapshot only; the stored
        // document and the undo count must be as before.
        const ns::Value state = c.canvasMask();
        const std::optional<QXMaskParameters> p = QXMaskParametersFromData(state["parameters"]);
        context.record("native-osc-shape-drag-updates-local-bbox-without-author-or-undo-write",
                       state["shapeStarted"].boolValue() && p && centreAndSize(*p, 0.45, 0.4, 0.5, 0.4) &&
                           c.documentIs(before) && c.undosAre(undo));
    }
    // The release is deliberately at another point than the last drag. UV (0.8, 0.7) gives centre
    // (0.5, 0.45) and size 0.6 by 0.5, so a commit that used the last dragged box would be caught.
    c.event(fx::testing::kHostMouseUp, 488, 149.5);
    Context::pause(0.07, 0.005);
    {
        const ns::Value d = c.document();
        // Both tools must resolve to the same object and not just to equal masks; that shows one
        // shared mask was written, not a copy for each tool.
        const ns::Value a = QXMasksForTool(d, "base:hsl")[0], b = QXMasksForTool(d, "base:spider")[0];
        const QXMaskParameters p = maskParameters(a);
        context.record("native-osc-shape-release-commits-final-bbox-once-to-all-shared-modules",
                       c.ready() && ns::sameObject(a, b) && p.kind == QXMaskKindRectangle &&
                           centreAndSize(p, 0.5, 0.45, 0.6, 0.5) && c.oneUndoSince(undo) &&
                           !c.canvasMask()["drawShape"].boolValue());
    }

    // Baseline for the next four attempts: Esc, a click without area, a moved playhead, and a
    // playhead moved while the commit is queued. None of them may write, so the same document and
    // undo count are compared throughout without being read again.
    before = c.document();
    undo = c.undoStarts();
    selectForDrawing();
    c.event(fx::testing::kHostMouseDown, 180, 280);
    c.event(fx::testing::kHostMouseDragged, 400, 160);
    const bool escaped = c.key(27);
    Context::pause(0.07, 0.005);
    context.record("native-osc-shape-escape-keeps-author-and-all-shared-bindings",
                   escaped && c.documentIs(before) && c.undosAre(undo) &&
                       !c.canvasMask()["drawShape"].boolValue());

    selectForDrawing();
    // Press and release at one point give a box of zero width and height, which must end without a
    // write or an undo group.
    c.click(180, 280);
    Context::pause(0.07, 0.005);
    context.record("native-osc-shape-click-without-area-does-not-write-or-create-undo",
                   c.ready() && c.documentIs(before) && c.undosAre(undo));

    const ns::Time next = ns::Time::make(1, 24);
    selectForDrawing();
    c.event(fx::testing::kHostMouseDown, 180, 280);
    c.event(fx::testing::kHostMouseDragged, 400, 160);
    // The playhead moves while the button is down, and the snapshot is asked for at the new time
    // before the release. The draft belongs to time zero, so the release must not store it at 1/24
    // s.
    c.probe.time = next;
    c.canvasMask(next);
    c.event(fx::testing::kHostMouseUp, 400, 160, 1, next);
    Context::pause(0.07, 0.005);
    context.record("native-osc-shape-playhead-change-cancels-before-write",
                   c.ready() && c.documentIs(before) && c.undosAre(undo) &&
                       !c.canvasMask(next)["drawShape"].boolValue());

    c.probe.time = kZero;
    selectForDrawing();
    // Here the release still happens at the old playhead and the box has a real area, so a commit
    // may be queued. The playhead moves after the release and before the pause that lets the queue
    // run, which means only a second look at the time just before writing can stop the commit.
    c.event(fx::testing::kHostMouseDown, 180, 280);
    Context::pause(0.07, 0.005);
    c.event(fx::testing::kHostMouseUp, 400, 160);
    c.probe.time = next;
    Context::pause(0.07, 0.005);
    context.record("native-osc-queued-shape-commit-rechecks-host-playhead",
                   c.ready() && c.documentIs(before) && c.undosAre(undo));

    c.probe.time = kZero;
    {
        ns::Value d = c.document();
        ns::Value m = sharedMask(d);
        QXMaskParameters p = QXMaskAtTime(m, ns::Time::invalid());
        // Turns the shared mask into an ellipse by writing to the host directly. This happens
        // before the undo baseline is read again, so the edit itself is not counted in the next
        // check.
        p.kind = QXMaskKindEllipse;
        ns::Dictionary edited = m.mutableDictionary();
        edited["parameters"] = QXMaskParametersData(p);
        QXSetToolMasks(d, "shared", ns::Value(ns::Array{ns::Value(std::move(edited))}));
        QXWriteTools(&c.host, d, kZero);
    }
    undo = c.undoStarts();
    selectForDrawing();
    // Drawn from the lower right, UV (0.8, 0.7), to the upper left, UV (0.3, 0.3). The box must be
    // ordered before it is stored: centre (0.55, 0.5) and size 0.5 by 0.4, not a negative width
    // and height.
    c.event(fx::testing::kHostMouseDown, 488, 149.5);
    c.event(fx::testing::kHostMouseUp, 208, 275.5);
    Context::pause(0.07, 0.005);
    {
        const QXMaskParameters p = maskParameters(sharedMask(c.document()));
        context.record("native-osc-ellipse-draws-reverse-direction-with-positive-shared-extents",
                       c.ready() && p.kind == QXMaskKindEllipse && centreAndSize(p, 0.55, 0.5, 0.5, 0.4) &&
                           c.oneUndoSince(undo));
    }

    // 39/25 is 1.56 s. The playhead and the redraw use this time while the mouse events keep their
    // default time of zero, so the clocks disagree on purpose. The draft must survive that
    // difference, unlike the real playhead move tested above.
    const ns::Time clock = ns::Time::make(39, 25);
    c.probe.time = clock;
    selectForDrawing();
    c.event(fx::testing::kHostMouseDown, 152, 307);
    Context::pause(0.07, 0.005);
    c.event(fx::testing::kHostMouseDragged, 432, 181);
    c.draw(clock, 1);
    {
        Comparisons compared;
        const bool held = compared.holds("c.ready()", c.ready()) &&
                          compared.holds("c.canvasMask(clock)['shapeStarted'].boolValue()",
                                         c.canvasMask(clock)["shapeStarted"].boolValue());
        context.record("native-osc-shape-keeps-draft-across-different-redraw-clock", held, compared.details());
    }
    // Read again just before the release, so the count covers the commit and nothing from the
    // press or the drag.
    undo = c.undoStarts();
    c.event(fx::testing::kHostMouseUp, 488, 149.5);
    Context::pause(0.07, 0.005);
    {
        const ns::Value d = QXReadTools(&c.host, clock).document();
        context.record("native-osc-mask-release-saves-with-different-action-clock",
                       c.ready() && centreAndSize(maskParameters(sharedMask(d)), 0.5, 0.45, 0.6, 0.5) &&
                           c.oneUndoSince(undo));
        const std::optional<QXToolDocument> reopened = QXToolDocument::unarchive(QXReadTools(&c.host, clock).archive());
        {
            Comparisons compared;
            // `reopened` is tested first, and && stops there when it is empty; the next line may
            // then dereference it.
            const bool held = compared.holds("reopened", reopened) &&
                              compared.same("reopened->document() == QXReadTools(&c.host, clock).document()",
                                            reopened->document(), QXReadTools(&c.host, clock).document());
            context.record("native-osc-drawn-mask-persists-after-secure-reopen", held, compared.details());
        }
    }

    // The viewer's curve histogram follows the final output of the same frame.
    {
        // A host, probe and effect of its own with 16 x 16 tiles, because this check renders whole
        // frames and needs no on-screen control.
        fx::testing::QXDiagnosticManager host;
        fx::testing::QXToolCanvasProbe probe{&host};
        const std::shared_ptr<mtl::Device> device = context.fixture<QXDiagnosticGPU>().device;
        auto source = fx::testing::QXDiagnosticTile::create(device, 16, 16);
        auto destination = fx::testing::QXDiagnosticTile::create(device, 16, 16);
        bool histogramsDiffer = false, sized = false, otherFrameEmpty = false;
        if (QXCreateParameters(&host, nullptr) && source && destination) {
            // A flat grey frame: all channels are set to 0.18, then every fourth value, the alpha,
            // to 1. Rows are 16 pixels of 8 bytes.
            std::vector<std::uint16_t> grey(16 * 16 * 4, mtl::halfFromFloat(0.18f));
            for (std::size_t i = 3; i < grey.size(); i += 4) grey[i] = mtl::halfFromFloat(1.0f);
            source->texture->replaceRegion(mtl::Region::make2D(0, 0, 16, 16), 0, grey.data(), 16 * 8);
            QXPlugIn effect(&probe);
            auto render = [&] {
                ns::Bytes state;
                qx::Error error;
                return effect.pluginState(&state, kZero, 0, &error) &&
                       effect.renderDestinationImage(destination.get(), {source.get()}, state, kZero, &error);
            };
            // Two renders at the same time with a curve edit between them. A histogram kept per
            // time without being refreshed would come out equal and fail. If either descriptor is
            // missing no edit is made, and the check fails in the same way.
            const bool first = render();
            const ns::Value firstHistogram = effect.viewerParameterBridge()->canvasHistogramAtTime(kZero);
            const QXDescriptor* masterX0 = QXDescriptorForKey("masterX0");
            const QXDescriptor* curveY0 = QXDescriptorForKey("curveY0");
            if (masterX0 && curveY0) {
                host.setFloatValue(0.5, masterX0->pid, kZero);
                host.setFloatValue(32, curveY0->pid, kZero);
            }
            const bool second = render();
            const ns::Value after = effect.viewerParameterBridge()->canvasHistogramAtTime(kZero);
            sized = first && second && firstHistogram.count() == 4100 && after.count() == 4100;
            histogramsDiffer = !(firstHistogram == after);
            // No frame was rendered at 1/24 s, so the histogram asked for at that time must be nil
            // and not the one of time zero.
            otherFrameEmpty = effect.viewerParameterBridge()->canvasHistogramAtTime(ns::Time::make(1, 24)).isNil();
        }
        {
            Comparisons compared;
            const bool held = compared.holds("sized", sized) &&
                              compared.holds("histogramsDiffer", histogramsDiffer) &&
                              compared.holds("otherFrameEmpty", otherFrameEmpty);
            context.record("canvas-curve-histogram-updates-from-final-output-at-the-same-playhead", held,
                           compared.details());
        }
    }

    // Without a canvas mask only the rail is rendered, on a transparent texture.
    {
        std::unique_ptr<Canvas> bare = makeCanvas(context, ns::Value(), 0.07);
        bare->draw();
        std::size_t opaque = 0;
        bool centreClear = false;
        ns::Rect button;
        if (bare->ready()) {
            const std::vector<float> alpha = readAlpha(*bare);
            for (float a : alpha) opaque += a > 0.01f;
            // Pixel (320, 200), the middle of the canvas, must have an alpha of exactly zero. The
            // rail as a whole must cover more than 100 pixels but under 8 percent of the canvas,
            // which is 20480.
            centreClear = alpha[200 * 640 + 320] == 0.0f;
            for (const QXViewerRailArea& area : bare->control->viewerControls().areas())
                if (area.toolType == "cloneStamp") button = area.rect;
        }
        context.record("native-osc-renders-the-cropped-toolbar-on-a-transparent-texture",
                       opaque > 100 && opaque < 640 * 400 * 8 / 100 && !button.isEmpty() && centreClear,
                       {{"opaquePixels", ns::Value(static_cast<unsigned long long>(opaque))}});
        bare.reset();
    }

    // Clone stamps made in the viewer.
    c.probe.time = kZero;
    c.draw();
    undo = c.undoStarts();
    // Counts all shared masks, the drawn ellipse included, so the new stamp is recognised by the
    // count going up and not by an absolute number.
    const std::size_t stampsBefore = QXSharedMasks(c.document()).count();
    if (c.ready()) c.control->viewerControls().setStampArmed(true);
    c.draw();
    // The first click picks the source at UV (0.25, 0.25). The second gesture spans the target
    // from (0.55, 0.4) to (0.75, 0.6), whose centre is (0.65, 0.5); these are the numbers checked
    // after the save.
    c.event(fx::testing::kHostMouseDown, 180, 291.25, c.hit(180, 291.25));
    c.event(fx::testing::kHostMouseUp, 180, 291.25, 10014);
    const std::int64_t target = c.hit(348, 244);
    c.event(fx::testing::kHostMouseDown, 348, 244, target);
    c.event(fx::testing::kHostMouseDragged, 460, 181, target);
    c.draw(clock, target);
    // The playhead changes before the release, whereas the mouse events keep time zero. Saving
    // must go by the gesture and must not be dropped because the redraw runs at another time.
    c.probe.time = clock;
    c.event(fx::testing::kHostMouseUp, 460, 181, target);
    c.draw(clock, target);
    {
        // Checked without a pause after the release, while the write is still outstanding: the
        // stamp is marked as saving, stays armed with its source, and the number of stored masks
        // has not changed yet.
        const bool saving = c.ready() && c.control->stampSaving() && c.control->viewerControls().stampArmed() &&
                            c.control->stampHasSource();
        {
            Comparisons compared;
            const bool held = compared.holds("saving", saving) &&
                              compared.same("QXSharedMasks(c.document()).count() == stampsBefore",
                                            QXSharedMasks(c.document()).count(), stampsBefore);
            context.record("native-osc-stamp-preview-survives-async-save-and-different-render-time", held,
                           compared.details());
        }
    }
    Context::pause(0.07, 0.005);
    ns::Value stamp;
    {
        const ns::Value masks = QXSharedMasks(c.document());
        // The new stamp is expected at the end of the shared masks. If none was added the value is
        // nil, and the count of its source fails the check.
        stamp = masks.count() > stampsBefore ? masks[masks.count() - 1] : ns::Value();
        const ns::Value& source = stamp["stampSource"];
        const QXMaskParameters p = maskParameters(stamp);
        context.record("native-osc-creates-one-stamp-and-one-undo-from-source-click-and-drag",
                       source.count() == 4 && canvasNear(source[0].doubleValue(), 0.25, 1e-6) &&
                           canvasNear(source[1].doubleValue(), 0.25, 1e-6) && canvasNear(p.centerX, 0.65, 1e-6) &&
                           canvasNear(p.centerY, 0.5, 1e-6) && c.oneUndoSince(undo));
    }
    {
        Comparisons compared;
        // After the save the canvas must show the new stamp, asked for at the playhead time
        // although the gesture ran at zero. Both the armed and the saving state must be over.
        const bool held = compared.holds("c.ready()", c.ready()) &&
                          compared.holds("!stamp.isNil()", !stamp.isNil()) &&
                          compared.same("c.canvasMask(clock)['id'] == stamp['id']",
                                        c.canvasMask(clock)["id"], stamp["id"]) &&
                          compared.holds("!c.control->viewerControls().stampArmed()",
                                         !c.control->viewerControls().stampArmed()) &&
                          compared.holds("!c.control->stampSaving()", !c.control->stampSaving());
        context.record("native-osc-stamp-selects-saved-overlay-when-action-time-differs", held, compared.details());
    }

    // The stamp's source handle moves only the source and keeps its tracking keys.
    c.probe.time = kZero;
    c.draw();
    ns::Array keys;
    {
        ns::Value d = c.document();
        ns::Value s = QXSharedMaskWithID(d, stamp["id"].isString() ? stamp["id"].string() : "");
        QXMaskParameters p = QXMaskAtTime(s, ns::Time::invalid());
        // Two tracking keys, the second at 1/25 s with its centre 0.05 further right. They differ
        // from each other, so losing, merging or rewriting one shows in the comparisons below.
        keys.push_back(QXMaskKey(kZero, p, false, 1));
        p.centerX += 0.05f;
        keys.push_back(QXMaskKey(ns::Time::make(1, 25), p, false, 1));
        ns::Dictionary edited = s.mutableDictionary();
        edited["keys"] = ns::Value(keys);
        ns::Array list = QXSharedMasks(d).mutableArray();
        // Swaps the entry with the stamp's id for the edited one and leaves the other shared masks
        // and their order alone.
        for (ns::Value& entry : list)
            if (entry["id"] == stamp["id"]) entry = ns::Value(edited);
        QXSetToolMasks(d, "shared", ns::Value(std::move(list)));
        QXWriteTools(&c.host, d, kZero);
        ns::Bytes state;
        // The document was written straight to the host, so the effect's state is built once more
        // before the next draw and hit test.
        if (c.effect) c.effect->pluginState(&state, kZero, 0, nullptr);
    }
    // Looks the stamp up by id in the document as stored at the moment of the call; a value kept
    // from before a gesture would hide its result.
    auto storedStamp = [&] {
        return QXSharedMaskWithID(c.document(), stamp["id"].isString() ? stamp["id"].string() : "");
    };
    const ns::Value keyed = storedStamp();
    c.draw();
    undo = c.undoStarts();
    {
        const std::int64_t part = c.hit(180, 291.25);
        c.event(fx::testing::kHostMouseDown, 180, 291.25, part);
        c.event(fx::testing::kHostMouseDragged, 236, 259.75, part);
        // The source as shown in the middle of the drag. The stored one must equal it exactly, so
        // the release may not shift the source after the last preview.
        const ns::Value shown = c.canvasMask()["stampSource"];
        c.event(fx::testing::kHostMouseUp, 236, 259.75, part);
        Context::pause(0.07, 0.005);
        // The pointer moved by 56 and 31.5, a tenth of the image on both axes, taking the source
        // from 0.25 to 0.35. Parameters and keys are compared with the values from before the
        // drag, which shows that the target and its track stayed put.
        const ns::Value moved = storedStamp();
        const ns::Value& source = moved["stampSource"];
        context.record("native-osc-drag-moves-only-the-stamp-source-and-keeps-tracking-keys",
                       part == 7 && source.count() == 4 && canvasNear(source[0].doubleValue(), 0.35, 1e-6) &&
                           canvasNear(source[1].doubleValue(), 0.35, 1e-6) && source == shown &&
                           moved["parameters"] == keyed["parameters"] && moved["keys"] == ns::Value(keys) &&
                           c.oneUndoSince(undo),
                       {{"part", ns::Value(part)},
                        {"source", source.isArray() ? source : ns::Value(ns::Array{})},
                        {"keys", ns::Value(static_cast<unsigned long long>(moved["keys"].count()))},
                        {"undoGroups", ns::Value(c.undoStarts() - undo)}});
    }
    c.draw();
    undo = c.undoStarts();
    {
        const ns::Value source = storedStamp()["stampSource"];
        const std::int64_t part = c.hit(236, 259.75);
        c.event(fx::testing::kHostMouseDown, 236, 259.75, part);
        c.event(fx::testing::kHostMouseDragged, 270, 240, part);
        // Esc with the button still down. The source must be the one stored before the press, and
        // the undo count must not move.
        const bool handled = c.key(27, 270, 240);
        Context::pause(0.07, 0.005);
        context.record("native-osc-escape-cancels-the-stamp-source-drag-without-another-undo",
                       handled && storedStamp()["stampSource"] == source && c.undosAre(undo));
    }
    c.draw();
    {
        bool rotationHandle = false;
        if (c.ready())
            for (const QXOSCHandle& h : c.control->handles()) rotationHandle = rotationHandle || h.part == 6;
        const QXMaskParameters was = maskParameters(storedStamp());
        // (348, 244) is UV (0.55, 0.4), the upper left corner of the stamp's 0.2 by 0.2 box.
        // Dragging it outwards must make both sides longer while the centre stays exactly where it
        // was, so the box grows on all sides.
        const std::int64_t part = c.hit(348, 244);
        c.event(fx::testing::kHostMouseDown, 348, 244, part);
        c.event(fx::testing::kHostMouseDragged, 320, 260, part);
        c.event(fx::testing::kHostMouseUp, 320, 260, part);
        Context::pause(0.07, 0.005);
        const ns::Value resized = storedStamp();
        const QXMaskParameters now = maskParameters(resized);
        {
            Comparisons compared;
            const bool held = compared.same("part == 2", part, 2) &&
                              compared.holds("!rotationHandle", !rotationHandle) &&
                              compared.ordered("now.width > was.width", now.width, ">", was.width) &&
                              compared.ordered("now.height > was.height", now.height, ">", was.height) &&
                              compared.same("now.centerX == was.centerX", now.centerX, was.centerX) &&
                              compared.same("now.centerY == was.centerY", now.centerY, was.centerY) &&
                              compared.same("resized['keys'] == ns::Value(keys)", resized["keys"], ns::Value(keys));
            context.record("native-osc-stamp-resizes-coverage-without-rotation-handle-or-track-changes", held,
                           compared.details());
        }
    }
    c.draw();
    undo = c.undoStarts();
    {
        // The press is on the stamp's centre, UV (0.65, 0.5), and the drag adds 0.1 and 0.05. On a
        // tracked stamp the key at time zero takes the move and becomes manual; the count stays at
        // two and the key at 1/25 s must be untouched.
        const std::int64_t part = c.hit(404, 212.5);
        c.event(fx::testing::kHostMouseDown, 404, 212.5, part);
        c.event(fx::testing::kHostMouseDragged, 460, 196.75, part);
        c.event(fx::testing::kHostMouseUp, 460, 196.75, part);
        Context::pause(0.07, 0.005);
        const ns::Value moved = storedStamp();
        const QXMaskParameters p = maskParameters(moved);
        const ns::Value& k = moved["keys"];
        context.record("native-osc-stamp-target-move-saves-the-canvas-key-with-a-different-action-time",
                       part == 1 && canvasNear(p.centerX, 0.75, 1e-6) && canvasNear(p.centerY, 0.55, 1e-6) && k.count() == 2 &&
                           k[0]["manual"].boolValue() && k[1] == keys[1] && c.oneUndoSince(undo));
    }

    c.probe.time = kZero;
    c.draw();
    undo = c.undoStarts();
    // The button's place is worked out from the image rectangle, with a scale that shrinks below
    // an image width of 360. For the 560 x 315 image at (40, 30) from the top, s is 1 and the
    // point is (251, 295.5), or y 104.5 for the host. The part found there is kept, so the check
    // also proves that the right button was hit.
    const std::int64_t forward = [&] {
        const ns::Rect r = c.ready() ? c.control->imageRect() : ns::Rect{};
        const double s = std::min(1.0, r.width() / 360);
        const double x = r.minX() + (82 * 2 + 8) * s + 39 * s, y = r.minY() + r.height() - 62 * s + 12.5 * s;
        const std::int64_t part = c.hit(x, 400 - y);
        c.event(fx::testing::kHostMouseDown, x, 400 - y, part);
        c.event(fx::testing::kHostMouseUp, x, 400 - y, part);
        return part;
    }();
    Context::pause(0.07, 0.005);
    {
        // The counters are read under the probe's lock. One forward start and no backward start
        // are expected from the single click.
        Guard hold(c.probe.lock);
        {
            Comparisons compared;
            const bool held = compared.same("forward == 10013", forward, 10013) &&
                              compared.same("c.probe.forwardStarts == 1", c.probe.forwardStarts, 1) &&
                              compared.same("c.probe.backwardStarts == 0", c.probe.backwardStarts, 0);
            context.record("native-osc-stamp-forward-action-starts-the-existing-host-tracker", held,
                           compared.details());
        }
    }
    // Ends the analysis begun by the forward button before the next baseline document is read.
    if (c.effect) c.effect->cleanupAnalysis(nullptr);
    Context::pause(0.07, 0.005);

    // A refused stamp write keeps the armed stamp, its source and a visible failure;
    // the next release saves once.
    const ns::Value noted = c.document();
    {
        // The lock covers only the change of the flag. It is released before the events and the
        // pause, during which the write is tried.
        Guard hold(c.host.lock);
        c.host.rejectToolsWrites = true;
    }
    c.draw();
    for (const QXViewerRailArea& area : c.ready() ? c.control->viewerControls().areas() : std::vector<QXViewerRailArea>{}) {
        if (area.toolType != "cloneStamp") continue;
        const double x = area.rect.midX(), y = 400 - area.rect.midY();
        const std::int64_t part = c.hit(x, y);
        c.event(fx::testing::kHostMouseDown, x, y, part);
        c.event(fx::testing::kHostMouseUp, x, y, part);
        break;
    }
    // Goes on with an armed stamp whatever the rail click did, since the refusal test needs a
    // stamp in hand.
    if (c.ready() && !c.control->viewerControls().stampArmed()) c.control->viewerControls().setStampArmed(true);
    c.draw();
    c.event(fx::testing::kHostMouseDown, 180, 291.25, c.hit(180, 291.25));
    c.event(fx::testing::kHostMouseUp, 180, 291.25, 10014);
    c.event(fx::testing::kHostMouseDown, 348, 244, c.hit(348, 244));
    c.event(fx::testing::kHostMouseUp, 460, 181, 10014);
    Context::pause(0.07, 0.005);
    // After the refusal the stored document is the old one, while the control still holds the
    // armed stamp, its source and a failure to show. The retry below depends on all of this being
    // kept.
    context.record("native-osc-stamp-rejected-write-keeps-the-draft-and-existing-document",
                   c.ready() && c.documentIs(noted) && c.control->viewerControls().stampArmed() &&
                       c.control->stampHasSource() && c.control->stampFailure().has_value());
    {
        Guard hold(c.host.lock);
        c.host.rejectToolsWrites = false;
    }
    // Only the target gesture is repeated; no source is picked. The saved source can be UV (0.25,
    // 0.25) only if it was kept from the refused attempt.
    c.event(fx::testing::kHostMouseDown, 348, 244, c.hit(348, 244));
    c.event(fx::testing::kHostMouseUp, 460, 181, 10014);
    Context::pause(0.07, 0.005);
    ns::Value retried;
    {
        const ns::Value masks = QXSharedMasks(c.document());
        retried = masks.count() > 0 ? masks[masks.count() - 1] : ns::Value();
        const ns::Value& source = retried["stampSource"];
        // Exactly one more mask than before the refusal, so the first attempt was not stored late
        // in addition to the second.
        context.record("native-osc-stamp-retries-with-the-same-source-and-saves-once",
                       c.ready() && masks.count() == QXSharedMasks(noted).count() + 1 && source.count() == 4 &&
                           canvasNear(source[0].doubleValue(), 0.25, 1e-6) && canvasNear(source[1].doubleValue(), 0.25, 1e-6) &&
                           !c.control->viewerControls().stampArmed());
    }
    c.draw();
    // The playhead is at 1.56 s and the events at zero again, this time for a stamp without keys.
    // The move must change the stamp's own parameters and must not create a key.
    c.probe.time = clock;
    undo = c.undoStarts();
    {
        const std::int64_t part = c.hit(404, 212.5);
        c.event(fx::testing::kHostMouseDown, 404, 212.5, part);
        c.event(fx::testing::kHostMouseDragged, 460, 196.75, part);
        c.event(fx::testing::kHostMouseUp, 460, 196.75, part);
        Context::pause(0.07, 0.005);
        const ns::Value saved = QXSharedMaskWithID(c.document(), retried["id"].isString() ? retried["id"].string() : "");
        const QXMaskParameters p = maskParameters(saved);
        context.record("native-osc-untracked-stamp-target-saves-in-place-with-a-different-action-time",
                       part == 1 && canvasNear(p.centerX, 0.75, 1e-6) && canvasNear(p.centerY, 0.55, 1e-6) &&
                           saved["keys"].count() == 0 && saved["stampSource"] == retried["stampSource"] &&
                           c.oneUndoSince(undo));
    }
    c.probe.time = kZero;
    canvas.reset();
    Context::pause(0.02, 0.005);
}

// ---- Pen paths ----------------------------------------------------------------------------------

void QXDiagnosticsCanvasPen(Context& context) {
    // The ellipse comes first and the pen last, so lastMask() finds the pen and index 0 the
    // neighbour that pen commits must leave unchanged.
    const ns::Value first = QXNewMask(QXMaskKindEllipse);
    const ns::Value pen = QXNewMask(QXMaskKindPen);
    std::unique_ptr<Canvas> canvas = makeCanvas(context, documentWithHSL({first, pen}), 0.1);
    Canvas& c = *canvas;
    const ns::Value H = pen["id"];
    auto selectForDrawing = [&] { c.select("base:hsl", H, {{"draw", true}}); };
    // Posts a command the way the inspector would, with the probe as the object and time zero
    // split into value, scale and epoch. No key event is involved, so it works without the viewer
    // having the keyboard.
    auto command = [&](const char* name) {
        ns::NotificationCenter::defaultCenter().post(
            QXToolCanvasCommand, &c.probe,
            ns::Value(ns::Dictionary{{"node", "base:hsl"}, {"mask", H}, {"command", name}, {"timeValue", 0},
                                     {"timeScale", 1}, {"timeEpoch", 0}}));
    };
    selectForDrawing();
    const ns::Value D1 = c.document();
    {
        const ns::Value state = c.canvasMask();
        {
            Comparisons compared;
            const bool held = compared.holds("c.ready()", c.ready()) &&
                              compared.holds("state['drawing'].boolValue()", state["drawing"].boolValue()) &&
                              compared.same("state['nodes'].count() == 0", state["nodes"].count(), 0) &&
                              compared.same("state['id'] == H", state["id"], H);
            context.record("inspector-add-pen-enters-empty-drawing-mode", held, compared.details());
        }
    }
    c.draw();
    context.record("pen-can-start-anywhere-in-image-outside-default-shape", c.hitIs(152, 307, 1));
    // Starting count for the pen group; the later expectations U + 1, U + 2 and U + 3 add one for
    // each path that is saved, and nothing for a cancelled one.
    const std::int32_t U = c.undoStarts();
    // There is no pause before the next check, so the new point must be in the snapshot as soon as
    // the click returns. A node takes 24 bytes, six floats, so a count of 24 is one point and 72
    // is three.
    c.click(152, 307);
    context.record("pen-point-snapshot-updates-before-main-queue-without-author-write",
                   c.canvasMask()["nodes"].count() == 24 && c.undosAre(U) && c.documentIs(D1));
    bool update = false;
    // Calls the control directly, because hovering is not a press, drag or release. It must ask
    // for a redraw and leave a two-number hover point in the snapshot.
    if (c.ready()) c.control->mouseMoved(240, 280, 1, 0, &update, kZero);
    context.record("pen-cursor-previews-next-segment-without-parameter-or-undo-writes",
                   update && c.canvasMask()["hover"].count() == 2 && c.undosAre(U) && c.documentIs(D1));
    // Places the second point by dragging, which pulls handles out of it; the first and the third
    // are plain clicks.
    c.event(fx::testing::kHostMouseDown, 488, 307);
    c.event(fx::testing::kHostMouseDragged, 509, 290);
    c.event(fx::testing::kHostMouseUp, 509, 290);
    c.click(320, 118);
    {
        const ns::Value nodes = c.canvasMask()["nodes"];
        bool mirrored = nodes.count() == 72;
        if (mirrored) {
            float n[6];
            // Offset 24 skips the first node. The floats are the anchor and then two handles,
            // which must lie opposite each other. For an anchor x of 0.8 and a handle at 0.8375
            // the other is at 0.7625: their sum, 1.6, is twice the anchor. The last test rejects
            // handles that merely sit on the anchor.
            std::memcpy(n, nodes.bytes().data() + 24, sizeof n);
            mirrored = std::fabs(n[2] + n[4] - 2 * n[0]) < 1e-5 && std::fabs(n[3] + n[5] - 2 * n[1]) < 1e-5 &&
                       std::fabs(n[4] - n[0]) > 0.01;
        }
        context.record("pen-drag-creates-mirrored-cubic-handles", mirrored);
    }
    c.draw();
    // The same place gave part 1 before drawing began. With three points down it answers with the
    // closing part, 1000, and the press alone closes the path; no release is sent.
    context.record("pen-first-anchor-hit-closes-path-after-three-points", c.hitIs(152, 307, 1000));
    c.event(fx::testing::kHostMouseDown, 152, 307, 1000);
    Context::pause(0.1, 0.005);
    const ns::Value D2 = c.document();
    // Three points, a handle drag and the closing press add up to one undo group. Drawing mode
    // must be over and the neighbouring ellipse unchanged.
    context.record("pen-closed-cubic-path-persists-once-and-keeps-neighbor-mask",
                   lastMask(D2, "base:hsl")["nodes"].count() == 72 && c.undosAre(U + 1) &&
                       QXMasksForTool(D2, "base:hsl")[0] == first && !c.canvasMask()["drawing"].boolValue());
    {
        const std::optional<QXToolDocument> reopened = QXToolDocument::unarchive(QXReadTools(&c.host, kZero).archive());
        {
            Comparisons compared;
            const bool held = compared.holds("reopened", reopened) &&
                              compared.same("reopened->document() == D2", reopened->document(), D2);
            context.record("pen-cubic-nodes-survive-secure-document-roundtrip", held, compared.details());
        }
    }
    selectForDrawing();
    c.click(180, 280);
    c.click(420, 280);
    // Delete takes back the last of two uncommitted points, leaving one node of 24 bytes, and the
    // draft stays open until Esc below.
    const bool deleted = c.key(127, 420, 280);
    {
        Comparisons compared;
        const bool held = compared.holds("deleted", deleted) &&
                          compared.same("c.canvasMask()['nodes'].count() == 24", c.canvasMask()["nodes"].count(), 24);
        context.record("pen-delete-removes-last-uncommitted-point", held, compared.details());
    }
    c.key(27, 180, 280);
    Context::pause(0.1, 0.005);
    context.record("pen-escape-cancels-without-overwriting-saved-curve",
                   c.ready() && c.documentIs(D2) && c.undosAre(U + 1));
    selectForDrawing();
    c.click(180, 280);
    c.click(450, 260);
    c.click(330, 145);
    command("finish");
    Context::pause(0.1, 0.005);
    const ns::Value D3 = c.document();
    // The saved path must differ from the previous one and still have three nodes, which shows
    // that the draft replaced the old path and was not appended to it.
    context.record("pen-inspector-finish-commits-without-viewer-keyboard-focus",
                   c.ready() && !(D3 == D2) && c.undosAre(U + 2) &&
                       lastMask(D3, "base:hsl")["nodes"].count() == 72);
    selectForDrawing();
    c.click(160, 270);
    command("cancel");
    Context::pause(0.1, 0.005);
    context.record("pen-inspector-cancel-preserves-saved-curve-and-undo-count",
                   c.ready() && c.documentIs(D3) && c.undosAre(U + 2));
    selectForDrawing();
    c.click(190, 280);
    c.click(460, 280);
    c.click(300, 150);
    // Return has to report that it was handled, besides closing the path and saving it as the
    // third undo group.
    const bool closed = c.key(13, 300, 150);
    Context::pause(0.1, 0.005);
    context.record("pen-return-closes-and-saves-native-path",
                   closed && c.undosAre(U + 3) && !c.canvasMask()["drawing"].boolValue());
    selectForDrawing();
    c.click(170, 275);
    c.click(445, 275);
    c.click(300, 140);
    const std::int32_t B = c.undoStarts();
    // Return and the next drag follow each other without a pause, so the drag starts while the
    // closed path may still be waiting to be written. Two undo groups and a centre of 0.55 prove
    // both arrived: losing the path would cost a group, and losing the drag would leave the centre
    // where it was.
    c.key(13, 300, 140);
    c.event(fx::testing::kHostMouseDown, 320, 212.5);
    c.event(fx::testing::kHostMouseDragged, 348, 196.75);
    c.event(fx::testing::kHostMouseUp, 348, 196.75);
    Context::pause(0.1, 0.005);
    const ns::Value D4 = c.document();
    {
        const QXMaskParameters p = maskParameters(lastMask(D4, "base:hsl"));
        context.record("pen-finish-and-next-gesture-serialize-without-dropping-either",
                       c.undosAre(B + 2) && canvasNear(p.centerX, 0.55, 1e-5) && canvasNear(p.centerY, 0.55, 1e-5));
    }
    selectForDrawing();
    c.click(170, 275);
    c.click(445, 275);
    c.click(300, 140);
    const ns::Time later = ns::Time::make(1, 25);
    // The points were placed at time zero but Return carries 1/25 s. The draft belongs to another
    // frame, so it must be dropped, with the document and the undo count of the last save intact.
    c.key(13, 300, 140, later);
    Context::pause(0.1, 0.005);
    context.record("pen-refuses-to-finish-stale-draft-after-playhead-moves",
                   c.ready() && c.documentIs(D4) && c.undosAre(B + 2) &&
                       !c.canvasMask(later)["drawing"].boolValue());

    // A shared pen closed once for both tools.
    ns::Value d = c.document();
    const ns::Value shared = QXAddSharedMask(d, QXMaskKindPen);
    const ns::Value S = shared["id"];
    QXSetSharedMaskAssigned(d, S.isString() ? S.string() : "", "base:hsl", true);
    QXSetSharedMaskAssigned(d, S.isString() ? S.string() : "", "base:spider", true);
    // The new shared pen and its two assignments are written to the host first, since select()
    // sends along the document it reads back from there.
    QXWriteTools(&c.host, d, kZero);
    c.select("shared", S, {{"draw", true}});
    c.click(170, 275);
    c.click(445, 275);
    c.click(300, 140);
    std::int32_t u = c.undoStarts();
    c.key(13, 300, 140);
    // Taken before the pause, so it shows the closed path in the snapshot while the undo count is
    // still unchanged. The same value is then compared with what was stored.
    const ns::Value closing = c.canvasMask();
    {
        const std::optional<QXMaskParameters> p = QXMaskParametersFromData(closing["parameters"]);
        context.record("shared-pen-close-keeps-three-point-bezier-before-author-write",
                       p && p->kind == QXMaskKindPen && closing["nodes"].count() == 72 &&
                           !closing["drawing"].boolValue() && c.undosAre(u));
    }
    Context::pause(0.1, 0.005);
    {
        const ns::Value saved = c.document();
        const ns::Value sharedSaved = QXSharedMaskWithID(saved, S.isString() ? S.string() : "");
        // The stored nodes, the snapshot before the write and the snapshot after it must all
        // match, and both tools must still refer to the mask. One undo group covers the shared
        // change.
        context.record("shared-pen-close-persists-same-path-and-both-module-references-once",
                       c.ready() && sharedSaved["nodes"] == closing["nodes"] &&
                           QXToolIDsForSharedMask(saved, S.isString() ? S.string() : "").size() == 2 &&
                           c.undosAre(u + 1) && c.canvasMask()["nodes"] == closing["nodes"]);
    }

    // Between the two closes: a burst of host parameter changes (its own fixture).
    QXDiagnosticsParameterBurst(context);

    // The last frame of a clip whose host range ends at an exclusive boundary.
    c.probe.boundaryTiming = true;
    c.probe.time = ns::Time::make(4, 1);
    // 99/25 is 3.96 s, one frame of 1/25 s before the playhead's 4 s. The draft must be saved at
    // this last frame although the host reports the end of the clip.
    const ns::Time T = ns::Time::make(99, 25);
    c.select("base:hsl", H, {{"draw", true}});
    c.click(170, 275, T);
    c.click(445, 275, T);
    c.click(300, 140, T);
    u = c.undoStarts();
    c.key(13, 300, 140, T);
    Context::pause(0.1, 0.005);
    {
        ns::Value found;
        const ns::Value masks = QXMasksForTool(QXReadTools(&c.host, T).document(), "base:hsl");
        // Searches by id because a shared pen has been assigned to the same tool in the meantime,
        // so the position in the list no longer identifies this mask.
        for (const ns::Value& m : masks.array())
            if (m["id"] == H) found = m;
        const ns::Value state = c.canvasMask(T);
        context.record("pen-last-frame-close-saves-three-authored-nodes-at-exclusive-host-end",
                       c.ready() && found["nodes"].count() == 72 && c.undosAre(u + 1) &&
                           !state["drawing"].boolValue(),
                       {{"nodes", ns::Value(static_cast<unsigned long long>(found["nodes"].count() / 24))},
                        {"undoBefore", ns::Value(u)},
                        {"undoAfter", ns::Value(c.undoStarts())},
                        {"snapshotNodes", ns::Value(static_cast<unsigned long long>(state["nodes"].count() / 24))},
                        {"drawing", ns::Value(state["drawing"].boolValue())}});
    }
    canvas.reset();
    Context::pause(0.02, 0.005);
}

// ---- The level line on the on-screen control -------------------------------------------------------

void QXDiagnosticsCanvasLevel(Context& context) {
    std::unique_ptr<Canvas> canvas = makeCanvas(context, ns::Value(), 0.07);
    Canvas& c = *canvas;
    c.draw();
    auto wait = [] { Context::pause(0.07, 0.002); };
    // Read from the stored document, so an angle that is only previewed does not count.
    auto rotation = [&] { return c.document()["levelRotation"].doubleValue(); };
    // Hit tests first and sends the part it finds, since the level tool's canvas parts are not the
    // default part 1.
    auto clickHit = [&](double x, double y) {
        const std::int64_t part = c.hit(x, y);
        c.event(fx::testing::kHostMouseDown, x, y, part);
        c.event(fx::testing::kHostMouseUp, x, y, part);
    };
    const std::int32_t U = c.undoStarts();
    clickRail(c, 20026);
    clickHit(150, 280);
    clickHit(390, 200);
    wait();
    // The line runs 240 to the right and 80 down. To make it horizontal the image turns by minus
    // atan2(80, 240), about -0.3217 radians. The two clicks together form one undo group.
    context.record("level-osc-two-points-horizontal-one-undo",
                   c.ready() && std::fabs(rotation() + std::atan2(80.0, 240.0)) < 1e-6 && c.oneUndoSince(U));
    const ns::Value D1 = c.document();
    {
        Comparisons compared;
        const bool held = compared.same("D1['levelReference']['points'].count() == 4",
                                        D1["levelReference"]["points"].count(), 4) &&
                          compared.holds("c.ready()", c.ready()) &&
                          compared.holds("c.control->levelPlaced()", c.control->levelPlaced());
        context.record("level-placed-line-is-persisted-with-reference-points", held, compared.details());
    }

    c.draw();
    std::int64_t part = -1;
    if (c.ready()) {
        const ns::Point f = c.control->levelFirst();
        // Finds where the retained first point is drawn now. The image is turned by theta and
        // enlarged by z so that it still fills its frame; for theta -0.3217 and an aspect of 560 /
        // 315, z is about 1.51. Offsets from the centre are scaled to equal units by the aspect,
        // rotated, scaled back and placed in the image rectangle.
        const ns::Rect r = c.control->imageRect();
        const double theta = rotation(), a = r.width() / r.height();
        const double z = std::max(1.0, std::fabs(std::sin(theta)) * std::max(a, 1 / a) + std::fabs(std::cos(theta)));
        const double x = (f.x - 0.5) * a * z, y = (f.y - 0.5) * z;
        const double u = (std::cos(theta) * x - std::sin(theta) * y) / a + 0.5;
        const double v = std::sin(theta) * x + std::cos(theta) * y + 0.5;
        const double ex = r.minX() + u * r.width(), ey = 400 - (r.minY() + v * r.height());
        part = c.hit(ex, ey);
        // Press on the endpoint and release slightly off it, without drag events. The part must be
        // that of the endpoint, and the stored reference must change.
        c.event(fx::testing::kHostMouseDown, ex, ey, part);
        c.event(fx::testing::kHostMouseUp, ex + 6, ey + 10, part);
    }
    wait();
    // Both edits are counted from the start of the group, hence two undo groups: the first line
    // and this change.
    context.record("level-retained-endpoint-edits-with-one-undo",
                   part == 10016 && c.oneUndoSince(U, 2) && !(c.document()["levelReference"] == D1["levelReference"]));
    clickRail(c, 20034);
    wait();
    {
        Comparisons compared;
        const bool held = compared.holds("c.document()['levelMeasureOnly'].boolValue()",
                                         c.document()["levelMeasureOnly"].boolValue()) &&
                          compared.same("c.document()['levelReference']['points'].count() == 4",
                                        c.document()["levelReference"]["points"].count(), 4);
        context.record("level-measure-toggle-preserves-line-and-angle", held, compared.details());
    }
    // Presses the same rail part twice and expects the line to be placed afterwards. No points are
    // set in between, so it can only come from what was kept.
    clickRail(c, 20026);
    clickRail(c, 20026);
    wait();
    {
        Comparisons compared;
        const bool held = compared.holds("c.ready()", c.ready()) &&
                          compared.holds("c.control->levelPlaced()", c.control->levelPlaced());
        context.record("level-reopening-restores-saved-line", held, compared.details());
    }
    const std::int32_t V = c.undoStarts();
    clickRail(c, 20033);
    wait();
    clickRail(c, 20032);
    {
        // Drawn from (200, 270) to (230, 150), 30 across and 120 down. Taken as a vertical, the
        // line is off by pi / 2 - atan2(120, 30), about 0.245 radians, and that is the stored
        // rotation.
        const std::int64_t p = c.hit(200, 270);
        c.event(fx::testing::kHostMouseDown, 200, 270, p);
        c.event(fx::testing::kHostMouseUp, 230, 150, p);
    }
    wait();
    context.record("level-osc-reset-and-vertical-drag-each-create-one-undo",
                   std::fabs(rotation() - (M_PI / 2 - std::atan2(120.0, 30.0))) < 1e-6 && c.oneUndoSince(V, 2));
    const double R = rotation();
    // Sets a single point and cancels it with Esc. Half a line must not alter the angle, which is
    // compared exactly as no new value may have been written.
    clickHit(180, 200);
    const bool handled = c.key(27, 250, 225);
    wait();
    context.record("level-osc-escape-discards-uncommitted-point",
                   handled && rotation() == R && c.undosAre(V + 2));
    canvas.reset();
    wait();
}

}  // namespace qx::diagnostics
