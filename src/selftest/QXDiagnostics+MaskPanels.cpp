// SPDX-License-Identifier: Apache-2.0
// Self-test checks of the tool-mask panel inside the real inspector, for every mask
// kind on the HSL card: readable fonts and touch targets at the narrow native width,
// a layout that fits without overlaps at 220, 300 and 420 points, pen actions shown
// only for the pen, pen buttons routed to the panel's own mask, and tracking that
// stays disabled while a pen path is drawn (also through an inspector refresh) and
// comes back when the canvas reports the end of drawing for that mask.
#include <algorithm>

#include "appkit/NSFont.h"
#include "effect/QXParameters.h"
#include "effect/QXToolState.h"
#include "foundation/NSNotificationCenter.h"
#include "fxplug/testing/QXDiagnosticManager.h"
#include "inspector/QXInspector.h"
#include "inspector/QXToolMaskPanel.h"
#include "renderer/QXRenderer.h"
#include "effect/QXNotifications.h"
#include "selftest/QXDiagnosticGPU.h"
#include "selftest/QXDiagnosticRun.h"

namespace qx::diagnostics {

namespace {

// Puts one mask of each kind on the HSL node, builds a fresh inspector over the host and measures
// the resulting panel at these three widths. Failures from all kinds gather in three flags that
// are recorded once, after the loop. The pen kind goes on to two further checks, which talk to the
// panel through the notification centre with the host as sender. Those two depend on their order:
// the button clicks leave the panel in its drawing state, and the tracking check starts from
// there.
constexpr double kWidths[] = {220, 300, 420};

bool inside(const ns::Rect& bounds, const ns::Rect& r) {
    // A view with no width or height fails even when its origin is in bounds, so a collapsed
    // control counts as a layout that does not fit. Touching the edge of the bounds is allowed.
    return r.size.width > 0 && r.size.height > 0 && r.origin.x >= bounds.origin.x && r.origin.y >= bounds.origin.y &&
           r.origin.x + r.size.width <= bounds.origin.x + bounds.size.width &&
           r.origin.y + r.size.height <= bounds.origin.y + bounds.size.height;
}

bool intersects(const ns::Rect& a, const ns::Rect& b) {
    // Strict comparisons let neighbours share an edge: a frame spanning 0 to 80 and one starting
    // at 80 do not overlap.
    return a.origin.x < b.origin.x + b.size.width && b.origin.x < a.origin.x + a.size.width &&
           a.origin.y < b.origin.y + b.size.height && b.origin.y < a.origin.y + a.size.height;
}

double pointSize(const ns::Control& control) { return control.font().pointSize(); }

bool readableButton(const ns::Button& button) {
    return pointSize(button) >= 13 && button.frame().size.width >= 100 && button.frame().size.height >= 32;
}

// The HSL card's panel of a new inspector on the host (the last card of that key).
std::shared_ptr<QXToolMaskPanel> hslPanel(const QXInspector& inspector) {
    // Stays null when no card has the key, which the caller counts as a failure.
    std::shared_ptr<QXToolMaskPanel> panel;
    for (const QXInspectorCard& card : inspector.cards())
        if (card.section.key == "hsl") panel = card.maskPanel;
    return panel;
}

}  // namespace

void QXDiagnosticsMaskPanels(Context& context) {
    fx::testing::QXDiagnosticManager& host = context.fixture<fx::testing::QXDiagnosticManager>();
    // Borrowed from the shared fixture, which owns the renderer. QXDiagnosticsMetal creates it, so
    // that has to run first.
    QXRenderer* renderer = context.fixture<QXDiagnosticGPU>().renderer.get();
    const ns::Time zero = ns::Time::zero();
    bool readable = true, fits = true, penVisibility = true;
    ns::Value lastDocument;

    // The upper bound is inclusive and names the last kind visited; a kind numbered after it would
    // not be tested.
    for (std::uint32_t kind = 0; kind <= QXMaskKindLuminance; ++kind) {
        ns::Value document = QXMutablePlist(QXToolDocument().document());
        const ns::Value mask = QXNewMask(kind);
        QXSetToolMasks(document, "base:hsl", ns::Value(ns::Array{mask}));
        // The document goes to the host before the inspector is made, so the first refresh finds
        // this kind's mask.
        QXWriteTools(&host, document, zero);
        lastDocument = document;
        const std::shared_ptr<QXInspector> inspector = QXInspector::make(&host, renderer);
        inspector->refresh();
        const std::shared_ptr<QXToolMaskPanel> panel = hslPanel(*inspector);
        if (!panel || !panel->controlsBuilt()) {
            // Without a built panel there is nothing to measure, so all three flags fail and the
            // loop moves on to the next kind.
            readable = fits = penVisibility = false;
            continue;
        }
        QXToolMaskPanel& P = *panel;

        const bool pen = kind == QXMaskKindPen;
        const bool penShown = !P.redrawButton()->isHidden();
        // Redraw is compared with the kind, and the other two buttons with redraw, so the three
        // must appear and disappear together.
        if (penShown != pen || P.finishButton()->isHidden() != !penShown || P.cancelButton()->isHidden() != !penShown)
            penVisibility = false;

        for (double width : kWidths) {
            P.setFrameSize({width, P.contentHeight()});
            // Forces the layout now, because the frames are read straight afterwards and would
            // otherwise still belong to the previous size.
            P.layoutSubtreeIfNeeded();
            const ns::Rect bounds = P.bounds();
            for (const auto& view : P.subviews())
                if (!view->isHidden() && !inside(bounds, view->frame())) fits = false;
            for (std::size_t row = 0; row < QXMaskRowCount; ++row) {
                ns::TextField& label = *P.rowLabel(row);
                // A hidden label marks a row this kind does not use, so its field and slider are
                // not measured either.
                if (label.isHidden()) continue;
                ns::TextField& field = *P.rowField(row);
                ns::Slider& slider = *P.rowSlider(row);
                if (pointSize(label) < 13 || pointSize(field) < 13 || field.frame().size.width < 80 ||
                    field.frame().size.height < 30 || slider.frame().size.height < 24)
                    readable = false;
                // Compares the three controls of one row with each other, pair by pair.
                if (intersects(label.frame(), field.frame()) || intersects(label.frame(), slider.frame()) ||
                    intersects(field.frame(), slider.frame()))
                    fits = false;
            }
            for (const QXMaskTrackingInfo& info : QXMaskTrackingButtons()) {
                ns::Button& button = *P.trackingButton(info.direction);
                if (!button.isHidden() && !readableButton(button)) readable = false;
            }
            if (pen && !(readableButton(*P.redrawButton()) && readableButton(*P.finishButton()) &&
                         readableButton(*P.cancelButton())))
                readable = false;
        }

        if (!pen) continue;
        // Routing: the pen buttons speak for the panel's own mask, with the panel's time.
        std::vector<std::pair<std::string, ns::Value>> notes;
        ns::NotificationCenter& center = ns::NotificationCenter::defaultCenter();
        // The cast fixes which address stands for the host. Under multiple inheritance a base can
        // sit at another address than the whole object, and the observers and the posts below must
        // name the same sender.
        const void* sender = static_cast<fx::APIManager*>(&host);
        {
            // Both observers append to the same list, so it keeps the order of arrival across the
            // two names. They are removed at the end of the block, before the refresh and the
            // posts of the next check.
            ns::ScopedObserver selection(center, center.addObserver(QXToolCanvasSelection, sender,
                                                                    [&](const ns::Notification& n) {
                                                                        notes.emplace_back(n.name, n.userInfo);
                                                                    }));
            ns::ScopedObserver command(center, center.addObserver(QXToolCanvasCommand, sender,
                                                                  [&](const ns::Notification& n) {
                                                                      notes.emplace_back(n.name, n.userInfo);
                                                                  }));
            // The click order fixes the indices tested below: 0 is the redraw selection, 1 finish
            // and 2 cancel.
            P.redrawButton()->performClick();
            P.finishButton()->performClick();
            P.cancelButton()->performClick();
        }
        const ns::Value& id = mask["id"];
        // The count comes first so that the indexing after it is short-circuited when a
        // notification is missing. The same flag guards notes.back() further down.
        bool routed = notes.size() == 3 && notes[0].second["draw"].boolValue() &&
                      notes[0].second["node"] == ns::Value("base:hsl") && notes[0].second["document"] == document &&
                      notes[1].second["command"] == ns::Value("finish") &&
                      notes[2].second["command"] == ns::Value("cancel");
        for (const auto& note : notes) routed = routed && note.second["mask"] == id;
        // The command carries the time the host reported to the inspector.
        const ns::Time reported = host.currentTime();
        routed = routed && notes.back().second["timeScale"].integerValue() == reported.timescale &&
                 notes.back().second["timeValue"].integerValue() == reported.value;
        context.record("native-pen-panel-routes-redraw-finish-and-cancel-to-own-mask", routed,
                       {{"notifications", ns::Value(static_cast<long long>(notes.size()))}});

        // Refreshed while the path is still being drawn: the finish and cancel clicks only sent
        // commands, and the canvas has not yet reported an end.
        inspector->refresh();
        const auto tracking = [&](bool enabled) {
            // One button in the other state is enough to return false, so tracking(false) means
            // that every tracking button is disabled, not merely that some are.
            for (const QXMaskTrackingInfo& info : QXMaskTrackingButtons())
                if (P.trackingButton(info.direction)->isEnabled() != enabled) return false;
            return true;
        };
        const bool drawingAfterRefresh = P.drawing() && tracking(false) && !P.clearButton()->isEnabled();
        // Same node but another mask id: the panel has to match on the mask as well, and keep
        // drawing.
        center.post(QXToolCanvasState, sender,
                    ns::Value(ns::Dictionary{{"drawing", ns::Value(false)},
                                             {"mask", ns::Value("different-mask")},
                                             {"node", ns::Value("base:hsl")}}));
        const bool otherMaskIgnored = P.drawing();
        // Now the panel's own mask id is reported, which must end the drawing state, enable
        // tracking again and disable finish and cancel.
        center.post(QXToolCanvasState, sender,
                    ns::Value(ns::Dictionary{{"node", ns::Value("base:hsl")}, {"mask", id}, {"drawing", ns::Value(false)}}));
        const bool ended = !P.drawing() && tracking(true) && !P.finishButton()->isEnabled() &&
                           !P.cancelButton()->isEnabled();
        context.record("pen-panel-disables-tracking-through-refresh-and-restores-after-own-finish",
                       drawingAfterRefresh && otherMaskIgnored && ended,
                       {{"drawingAfterRefresh", ns::Value(drawingAfterRefresh)},
                        {"otherMaskIgnored", ns::Value(otherMaskIgnored)},
                        {"ended", ns::Value(ended)}});
    }

    context.record("mask-panel-readable-fields-and-button-targets-at-native-narrow-width", readable);
    context.record("six-mask-panel-layouts-fit-220-300-and-420-point-widths", fits);
    context.record("pen-drawing-actions-visible-only-for-bezier-mask", penVisibility);
    // Leaves the host with the document of the last kind tested.
    QXWriteTools(&host, lastDocument, zero);
}

}  // namespace qx::diagnostics
