// SPDX-License-Identifier: Apache-2.0
// Self-test checks of the inspector's primary balance puck and spider disc, driven
// with synthesised mouse and key events handed to the views' own handlers. The views
// are the real inspector's, on a fake host with the effect's parameters, so every
// gesture is read back as host values and host undo groups. The inspector is the
// content of a borderless window that is never ordered in. The asset state the drags
// leave must survive the secure archive and the complete preset's JSON, its spider
// object must read back byte for byte, and a damaged mesh must be refused.
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <string_view>

#include "appkit/NSWindow.h"
#include "appkit/testing/NSEventBuilders.h"
#include "effect/QXModel.h"
#include "effect/QXParameters.h"
#include "effect/QXSpiderMesh.h"
#include "effect/QXToolState.h"
#include "foundation/NSJSON.h"
#include "foundation/NSPropertyList.h"
#include "fxplug/testing/QXDiagnosticManager.h"
#include "inspector/QXInspector.h"
#include "inspector/QXPrimaryBalanceWheel.h"
#include "inspector/QXSpiderPanel.h"
#include "selftest/QXDiagnosticRun.h"

namespace qx::diagnostics {

namespace {

namespace nt = ns::testing;

struct EditorFixture {
    fx::testing::QXDiagnosticManager host;
    std::shared_ptr<QXInspector> inspector;
    ns::Window window{{0, 0, 400, 780}, ns::WindowStyleMaskBorderless};
    QXPrimaryBalanceWheel* wheel = nullptr;
    QXSpiderPanel* spiderPanel = nullptr;

    EditorFixture() {
        QXCreateParameters(&host, nullptr);
        inspector = QXInspector::make(&host, nullptr);
        inspector->resetAll();
        inspector->refresh();
        window.setContentView(inspector);
        inspector->layoutSubtreeIfNeeded();
        inspector->layoutNow();
        for (ns::View* graphic : inspector->graphics())
            if (auto* puck = dynamic_cast<QXPrimaryBalanceWheel*>(graphic)) {
                wheel = puck;
                break;
            }
        spiderPanel = inspector->spiderPanel();
        if (wheel) wheel->setFrameSize({310, 232});
        if (spiderPanel) spiderPanel->disc()->setFrameSize({310, 300});
    }
    ~EditorFixture() {
        inspector->resetAll();
        inspector->refresh();
    }
    EditorFixture(const EditorFixture&) = delete;
    EditorFixture& operator=(const EditorFixture&) = delete;

    QXUniforms uniforms() {
        QXUniforms record{};
        QXReadUniforms(&host, ns::Time::zero(), &record);
        return record;
    }
    SpiderMesh assetMesh() { return QXSpiderMesh(QXReadAssets(&host, ns::Time::zero()).spiderMesh()); }

    // Both host undo counters rose by exactly one since (starts, ends) and none is open.
    bool oneGroupSince(std::int32_t starts, std::int32_t ends) const {
        const bool held = host.undoStarts == starts + 1 && host.undoEnds == ends + 1 && !host.undoActive;
        noteComparison("undoGroups", held,
                       {{"undoStarts", ns::Value(host.undoStarts)}, {"undoEnds", ns::Value(host.undoEnds)},
                        {"expectedStarts", ns::Value(starts + 1)}, {"expectedEnds", ns::Value(ends + 1)},
                        {"groupOpen", ns::Value(host.undoActive)}});
        return held;
    }

    // Press on a node, drag to half and to the whole offset, release (all from the
    // press point, which is taken once).
    void dragSpiderNode(std::int64_t node, double dx, double dy) {
        QXSpiderDisc& disc = *spiderPanel->disc();
        const ns::Point p = disc.point(node);
        disc.mouseDown(nt::mouseDown(disc, p));
        disc.mouseDragged(nt::mouseDragged(disc, {p.x + 0.5 * dx, p.y + 0.5 * dy}));
        disc.mouseDragged(nt::mouseDragged(disc, {p.x + dx, p.y + dy}));
        disc.mouseUp(nt::mouseUp(disc, {p.x + dx, p.y + dy}));
    }
    void clickNode(std::int64_t node, ns::EventModifierFlags flags) {
        QXSpiderDisc& disc = *spiderPanel->disc();
        const ns::Point p = disc.point(node);
        disc.mouseDown(nt::mouseDown(disc, p, 1, flags));
        disc.mouseUp(nt::mouseUp(disc, p, flags));
    }
};

double neutralX(const SpiderMesh& mesh, int node) {
    return 0.5 + std::cos(2 * std::numbers::pi * (node / mesh.rings) / mesh.hues) * (node % mesh.rings + 1) / (2.0 * mesh.rings);
}

void balanceChecks(Context& context, EditorFixture& f) {
    {
        Comparisons compared;
        const bool held = compared.holds("f.wheel", f.wheel) &&
                          compared.differ("f.wheel->wheel() != nullptr", f.wheel->wheel(), nullptr);
        context.need("primary-balance-wheel-restored-and-palette-loaded", held, compared.details());
    }
    QXPrimaryBalanceWheel& wheel = *f.wheel;
    {
        // One primary card first, then the spider card, one card per tool type and the
        // output card, which stays hidden outside the unified chain; no bypass boxes.
        const std::vector<QXInspectorCard>& cards = f.inspector->cards();
        bool pass = cards.size() == QXToolTypes().size() + 1 && cards[0].section.key == "primary" &&
                    cards[1].section.key == "spider";
        for (const QXInspectorCard& card : cards)
            if (card.section.key == "output") pass = pass && card.view->isHidden();
        for (const auto& [pid, control] : f.inspector->controls())
            pass = pass && !(control.descriptor && std::string_view(control.descriptor->key).starts_with("cmbypass"));
        context.record("single-primary-card-no-bypass-checkboxes", pass,
                       {{"cards", ns::Value(static_cast<std::int64_t>(cards.size()))}});
    }

    std::int32_t starts = f.host.undoStarts, ends = f.host.undoEnds;
    wheel.mouseDown(nt::mouseDown(wheel, {155, 126}));
    wheel.mouseDragged(nt::mouseDragged(wheel, {180, 136}));
    wheel.mouseUp(nt::mouseUp(wheel, {205, 146}));
    const QXUniforms dragged = f.uniforms();
    // The reference: single-precision hypot, atan2 and fmod, degrees in double.
    const float strength = std::hypot(10.0f, 4.0f) / 90.0f;
    const float angle = std::fmod(float(double(std::atan2(4.0f, 10.0f)) * (180.0 / std::numbers::pi)) + 360.0f - 104.0f, 360.0f);
    context.record("balance-wheel-reference-orientation-and-fine-drag",
                   std::fabs(dragged.cm.balanceStrength - strength) < 1e-5f &&
                       std::fabs(dragged.cm.balanceAngle - angle) < 1e-4f && dragged.cm.balanceAngle > 1,
                   {{"angleDegrees", ns::Value(dragged.cm.balanceAngle)},
                    {"strength", ns::Value(dragged.cm.balanceStrength)}});
    context.record("balance-drag-one-host-undo-group", f.oneGroupSince(starts, ends));

    const ns::Button& reset = *wheel.reset();
    {
        Comparisons compared;
        const bool held = compared.same("reset.title() == '复位'", reset.title(), "复位") &&
                          compared.same("reset.accessibilityLabel() == '复位一级白平衡'",
                                        reset.accessibilityLabel(), "复位一级白平衡");
        context.need("balance-visible-reset-button", held, compared.details());
    }

    QXUniforms expected = f.uniforms();
    starts = f.host.undoStarts;
    ends = f.host.undoEnds;
    wheel.reset()->performClick();
    expected.cm.balanceAngle = 0;
    expected.cm.balanceStrength = 0;
    const QXUniforms afterReset = f.uniforms();
    context.record("balance-button-resets-only-wheel-one-undo",
                   std::memcmp(&expected, &afterReset, sizeof expected) == 0 && f.oneGroupSince(starts, ends));

    wheel.mouseDown(nt::mouseDown(wheel, {155, 126}, 2));
    const QXUniforms neutral = f.uniforms();
    Comparisons c;
    c.equal("balanceAngle", double(neutral.cm.balanceAngle), 0.0);
    c.equal("balanceStrength", double(neutral.cm.balanceStrength), 0.0);
    context.record("balance-double-click-neutral", c);
}

void spiderChecks(Context& context, EditorFixture& f) {
    QXSpiderDisc& disc = *f.spiderPanel->disc();
    const SpiderMesh initial = QXSpiderMesh(disc.meshData());
    {
        Comparisons c;
        c.equal("hues", initial.hues, 6);
        c.equal("rings", initial.rings, 5);
        c.equal("nodes", static_cast<long long>(disc.nodeCount()), 31LL);
        context.record("spider-default-six-by-six-31-nodes", c);
    }

    std::int32_t starts = f.host.undoStarts, ends = f.host.undoEnds;
    f.dragSpiderNode(2, 18, 8);
    const SpiderMesh dragged = f.assetMesh();
    {
        Comparisons compared;
        const bool held = compared.ordered("dragged.x[0] > initial.x[0]", dragged.x[0], ">", initial.x[0]) &&
                          compared.ordered("dragged.x[1] > initial.x[1]", dragged.x[1], ">", initial.x[1]) &&
                          compared.ordered("dragged.x[3] > initial.x[3]", dragged.x[3], ">", initial.x[3]) &&
                          compared.same("dragged.x[4] == initial.x[4]", dragged.x[4], initial.x[4]) &&
                          compared.same("dragged.x[5] == initial.x[5]", dragged.x[5], initial.x[5]) &&
                          compared.same("dragged.pins[2] == 1", dragged.pins[2], 1);
        context.record("spider-single-drag-spoke-following-and-pin", held, compared.details());
    }
    context.record("spider-drag-one-host-undo-group", f.oneGroupSince(starts, ends));

    // The dragged state through the secure archive, as the host keeps it in a project.
    const QXAssetState state = QXReadAssets(&f.host, ns::Time::zero());
    {
        qx::Error error;
        std::optional<QXAssetState> decoded;
        if (const std::optional<ns::Bytes> bytes =
                ns::writePropertyList(state.archive(), ns::PropertyListFormat::Binary, &error))
            if (const std::optional<ns::Value> read = ns::readPropertyList(*bytes, &error))
                decoded = QXAssetState::unarchive(*read, &error);
        context.record("spider-archive-retains-mesh-pins-and-lut-paths", decoded && *decoded == state,
                       {{"error", ns::Value(errorText(error))}});
    }
    {
        // The inspector's complete preset, written as JSON and read back.
        const ns::Value snapshot = f.inspector->presetSnapshot();
        const std::optional<std::string> text = snapshot ? ns::valueToJSON(snapshot, {}, nullptr) : std::nullopt;
        const std::optional<ns::Value> preset = text ? ns::jsonToValue(*text, nullptr) : std::nullopt;
        {
            Comparisons compared;
            const bool held = compared.holds("preset", preset) &&
                              compared.same("(*preset)['version'] == ns::Value(7)",
                                            (*preset)["version"], ns::Value(7)) &&
                              compared.same("QXSpiderFromJSON((*preset)['spider']) == state.spiderMesh()",
                                            QXSpiderFromJSON((*preset)["spider"]), state.spiderMesh());
            context.record("complete-version-seven-preset-includes-mesh", held, compared.details());
        }
    }
    {
        // The preset's "spider" object built by hand from the stored mesh: single-
        // precision coordinates and byte pins in node order. It reads back byte for
        // byte; a topology the mesh does not support is refused.
        const SpiderMesh stored = QXSpiderMesh(state.spiderMesh());
        ns::Array xs, ys, pins;
        for (int i = 0; i <= stored.centre(); ++i) {
            xs.push_back(ns::Value(stored.x[i]));
            ys.push_back(ns::Value(stored.y[i]));
            pins.push_back(ns::Value(static_cast<unsigned int>(stored.pins[i])));
        }
        ns::Dictionary object{{"hues", ns::Value(stored.hues)},
                              {"saturation", ns::Value(stored.rings + 1)},
                              {"x", ns::Value(std::move(xs))},
                              {"y", ns::Value(std::move(ys))},
                              {"pins", ns::Value(std::move(pins))},
                              {"linked", ns::Value(state.spiderLinked())}};
        const ns::Value restored = QXSpiderFromJSON(ns::Value(object));
        {
            Comparisons compared;
            const bool held = compared.holds("state.spiderMesh().isData()", state.spiderMesh().isData()) &&
                              compared.holds("restored.isData()", restored.isData()) &&
                              compared.same("restored == state.spiderMesh()", restored, state.spiderMesh());
            context.record("spider-json-preset-exact-roundtrip", held, compared.details());
        }
        object["hues"] = ns::Value(7);
        context.record("spider-json-rejects-unsupported-topology", QXSpiderFromJSON(ns::Value(object)).isNil());

        // The dragged mesh with a non-finite coordinate, as a damaged archive holds it.
        SpiderMesh broken = dragged;
        broken.x[0] = std::numeric_limits<float>::quiet_NaN();
        const ns::Bytes brokenData = meshData(broken);
        SpiderMesh decoded{};
        if (brokenData.size() == sizeof decoded) std::memcpy(&decoded, brokenData.data(), sizeof decoded);
        {
            Comparisons compared;
            const bool held = compared.same("brokenData.size() == kSpiderMeshSize",
                                            brokenData.size(), kSpiderMeshSize) &&
                              compared.holds("!validMesh(decoded)", !validMesh(decoded));
            context.record("spider-archive-rejects-nonfinite-coordinates", held, compared.details());
        }
    }

    disc.changeHueCount(12, 8);
    const SpiderMesh resampled = f.assetMesh();
    const double field = 0.8 * (resampled.x[3] - neutralX(resampled, 3)) + 0.2 * (resampled.x[4] - neutralX(resampled, 4));
    {
        Comparisons c;
        c.equal("hues", resampled.hues, 12);
        c.equal("rings", resampled.rings, 7);
        c.compare("resampledField", field != 0 && !std::isnan(field),
                  {{"actual", std::isfinite(field) ? ns::Value(field) : ns::Value()}});
        context.record("spider-independent-resolution-and-resample", c);
    }

    disc.resetMesh();
    const SpiderMesh reset = f.assetMesh();
    {
        Comparisons c;
        c.equal("hues", reset.hues, 12);
        c.equal("rings", reset.rings, 7);
        c.equal("x2", double(reset.x[2]), double(neutralPosition(12, 7, 0, 2).x));
        context.record("spider-reset-preserves-density", c);
    }

    disc.changeHueCount(6, 6);
    f.clickNode(1, 0);
    f.clickNode(2, ns::EventModifierFlagCommand);
    {
        Comparisons c;
        c.equal("selected", static_cast<long long>(disc.selection().size()), 2LL);
        context.record("spider-command-multiselect", c);
    }
    disc.selectRing();
    {
        Comparisons c;
        c.equal("selected", static_cast<long long>(disc.selection().size()), 12LL);
        context.record("spider-ring-selection", c);
    }
    disc.selection().clear();
    f.clickNode(0, 0);
    disc.selectSpoke();
    {
        Comparisons c;
        c.equal("selected", static_cast<long long>(disc.selection().size()), 5LL);
        context.record("spider-spoke-selection", c);
    }
    f.clickNode(3, ns::EventModifierFlagShift);
    {
        Comparisons compared;
        const bool held = compared.same("disc.pinned().count(3) == 1", disc.pinned().count(3), 1);
        context.record("spider-shift-pin", held, compared.details());
    }
    const float x3 = disc.mesh().x[3];
    f.dragSpiderNode(3, 8, 0);
    context.record("spider-pinned-anchor-still-draggable", disc.mesh().x[3] > x3,
                   {{"x3", ns::Value(double(disc.mesh().x[3]))}, {"before", ns::Value(double(x3))}});
    disc.rightMouseDown(nt::rightMouseDown(disc, disc.point(3)));
    context.record("spider-right-click-reset-unpins", disc.mesh().pins[3] == 0,
                   {{"pin3", ns::Value(static_cast<long long>(disc.mesh().pins[3]))}});

    disc.resetMesh();
    const ns::Bytes before = disc.meshData();
    const ns::Point p = disc.point(2);
    disc.mouseDown(nt::mouseDown(disc, p));
    disc.mouseDragged(nt::mouseDragged(disc, {p.x + 10, p.y + 5}));
    disc.keyDown(nt::escapeKey(f.window.windowNumber()));
    {
        Comparisons compared;
        const bool held = compared.same("disc.meshData() == before", disc.meshData(), before);
        context.record("spider-escape-restores-coordinates-and-pins", held, compared.details());
    }
    disc.mouseUp(nt::mouseUp(disc, {p.x + 10, p.y + 5}));
}

}  // namespace

void QXDiagnosticsGraphicEditors(Context& context) {
    {
        EditorFixture fixture;
        balanceChecks(context, fixture);
        if (!fixture.spiderPanel)
            throw DiagnosticException("spider-default-six-by-six-31-nodes", "the inspector has no spider disc");
        spiderChecks(context, fixture);
        context.record("native-interaction-window-never-visible", !fixture.window.isVisible());
    }
}

}  // namespace qx::diagnostics
