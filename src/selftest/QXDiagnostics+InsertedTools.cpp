// SPDX-License-Identifier: Apache-2.0
// Self-test checks of tool layers inserted into the native stage order: anchors are
// validated, a repeat splices right after the clicked node, new layers start with
// their own empty values, the order survives archiving, unknown and cyclic anchors
// are refused, removing a layer re-links its follower in place, a historical tail
// layer keeps its root, and a new layer that changes nothing changes no pixel.
#include <string>
#include <vector>

#include "effect/QXToolState.h"
#include "foundation/NSPropertyList.h"
#include "selftest/QXDiagnosticFrames.h"
#include "selftest/QXDiagnosticChecks.h"
#include "selftest/QXDiagnosticRun.h"
#include "selftest/QXDiagnosticTools.h"

namespace qx::diagnostics {

namespace {

// The entries of the display order that follow `node`.
std::vector<std::string> after(const ns::Value& document, const std::string& node, std::size_t count) {
    const std::vector<std::string> order = QXToolDisplayOrder(document);
    std::vector<std::string> result;
    for (std::size_t i = 0; i < order.size(); ++i) {
        // Only the first match counts, as the break below ends the search. An unknown node gives
        // an empty list, and a node near the end gives fewer than `count` entries, so a caller's
        // comparison fails on length instead of reading past the end.
        if (order[i] != node) continue;
        for (std::size_t j = i + 1; j < order.size() && result.size() < count; ++j) result.push_back(order[j]);
        break;
    }
    return result;
}

}  // namespace

// The checks share one document, `inserted`, and run in order: the removal changes it in place, so
// the order, value, archive and anchor checks, which need all three layers, come before it. The
// tail and render checks at the end start again from the untouched `base`.
void QXDiagnosticsInsertedTools(Context& context) {
    const ns::Value base = emptyToolDocument();

    // H1 after the HSL stage, H2 after H1, then H3 after the HSL stage again.
    ns::Value inserted = base;
    // QXInsertTool changes the document it is given and returns the new layer, whose id is kept as
    // the anchor for the next insertion.
    const std::string h1 = QXInsertTool(inserted, "hsl", "base:hsl")["id"].string();
    const std::string h2 = QXInsertTool(inserted, "hsl", h1)["id"].string();
    // h3 takes the same anchor that h1 was given, so it has to land between the HSL stage and h1,
    // pushing h1 and h2 down.
    const std::string h3 = QXInsertTool(inserted, "hsl", "base:hsl")["id"].string();
    {
        Comparisons compared;
        const bool held = compared.holds("QXValidToolDocument(inserted)", QXValidToolDocument(inserted)) &&
                          compared.same("inserted['schema'] == ns::Value(2)", inserted["schema"], ns::Value(2));
        context.need("inserted-tool-documents-have-validated-anchors", held, compared.details());
    }

    const std::vector<std::string> order = QXToolDisplayOrder(inserted);
    {
        Comparisons compared;
        // Four entries are asked for although three layers were added: the fourth, `base:curve`,
        // shows that all of them stayed ahead of the next native stage.
        const bool held = compared.same("after(inserted, 'base:hsl', 4) == std::vector<std::string>{h3, h1, h2, 'base:curve'}",
                                        after(inserted, "base:hsl", 4), std::vector<std::string>{h3, h1, h2, "base:curve"});
        context.record("repeat-splices-immediately-after-clicked-base-or-extra", held, compared.details());
    }

    {
        Comparisons compared;
        // h2 was inserted on h1, so values copied from its source would show up here as a count
        // above 0.
        const bool held = compared.same("QXToolWithID(inserted, h1)['values'].count() == 0",
                                        QXToolWithID(inserted, h1)["values"].count(), 0) &&
                          compared.same("QXToolWithID(inserted, h2)['values'].count() == 0",
                                        QXToolWithID(inserted, h2)["values"].count(), 0) &&
                          compared.same("QXToolWithID(inserted, h3)['values'].count() == 0",
                                        QXToolWithID(inserted, h3)["values"].count(), 0) &&
                          compared.holds("!h1.empty()", !h1.empty()) &&
                          compared.differ("h1 != h2", h1, h2);
        context.record("inserted-tools-start-with-independent-initial-values", held, compared.details());
    }

    {
        QXToolDocument object;
        object.setDocument(inserted);
        const std::optional<QXToolDocument> restored = archivedAndRestored(object);
        {
            Comparisons compared;
            // `restored` is tested first because && stops there when nothing came back, before the
            // optional is dereferenced. The order is compared with the list taken before
            // archiving.
            const bool held = compared.holds("restored", restored) &&
                              compared.same("*restored == object", *restored, object) &&
                              compared.same("QXToolDisplayOrder(restored->document()) == order",
                                            QXToolDisplayOrder(restored->document()), order);
            context.record("inserted-order-secure-archive-roundtrip", held, compared.details());
        }
    }

    // replacingValue yields a changed copy, so `inserted` itself stays valid for the removal
    // below.
    context.record("insertion-rejects-unknown-base-anchor",
                   !QXValidToolDocument(ns::replacingValue(inserted, {"layers", std::size_t(0), "after"}, ns::Value("base:unknown"))));
    // The first stored layer is anchored to its own id, the shortest possible cycle.
    context.record("insertion-rejects-cyclic-anchor",
                   !QXValidToolDocument(ns::replacingValue(inserted, {"layers", std::size_t(0), "after"}, inserted["layers"][0]["id"])));

    {
        const bool removed = QXRemoveTool(inserted, h1);
        {
            Comparisons compared;
            // The order was h3, h1, h2. With h1 gone, h2 must close up to h3 and the document must
            // still validate, so no anchor may go on naming h1.
            const bool held = compared.holds("removed", removed) &&
                              compared.holds("QXValidToolDocument(inserted)", QXValidToolDocument(inserted)) &&
                              compared.same("after(inserted, 'base:hsl', 2) == std::vector<std::string>{h3, h2}",
                                            after(inserted, "base:hsl", 2), std::vector<std::string>{h3, h2});
            context.record("delete-reconnects-child-without-moving-to-bottom", held, compared.details());
        }
    }
    // The inspector lays such a card out between its source and the next module.
    QXDiagnosticsInspectorCardPlacement(context);

    {
        // A schema-1 tail layer: appended without an anchor.
        const ns::Value tail = QXNewTool("hsl");
        const std::string x = tail["id"].string();
        ns::Value document = ns::replacingValue(base, {"layers", std::size_t(0)}, tail);
        // y hangs on x and not on a native stage, so its root has to be found through x, which
        // resolves to `tail`.
        const std::string y = QXInsertTool(document, "hsl", x)["id"].string();
        const std::vector<std::string> display = QXToolDisplayOrder(document);
        {
            Comparisons compared;
            const bool held = compared.same("QXToolRootAnchor(document, x) == std::optional<std::string>('tail')",
                                            QXToolRootAnchor(document, x), std::optional<std::string>("tail")) &&
                              compared.same("QXToolRootAnchor(document, y) == std::optional<std::string>('tail')",
                                            QXToolRootAnchor(document, y), std::optional<std::string>("tail")) &&
                              compared.holds("!display.empty()", !display.empty()) &&
                              compared.same("display.back() == y", display.back(), y);
            context.record("schema-one-tail-layer-retains-tail-root-with-new-child", held, compared.details());
        }
    }

    {
        QXDiagnosticFrames& frames = diagnosticFrames(context);
        // Both renders below use this one uploaded pattern and the same uniforms, so the added
        // layer is the sole difference in their input.
        frames.uploadPattern();
        const QXUniforms u0 = insertionUniforms();
        const HalfReadback fused = frames.fullRender(context.run(), "insertion-original-fused-oracle", u0, base);
        ns::Value withNeutral = base;
        QXInsertTool(withNeutral, "hsl", "base:hsl");
        const HalfReadback split = frames.fullRender(context.run(), "insertion-neutral-child-render", u0, withNeutral);
        {
            Comparisons compared;
            // There is no tolerance: a single pixel value that differs at all makes the maximum
            // nonzero and fails the check.
            const bool held = compared.same("difference(fused, split).maxAbsoluteError == 0",
                                            difference(fused, split).maxAbsoluteError, 0);
            context.record("untouched-inserted-tool-preserves-original-fused-pixels-exactly", held, compared.details());
        }
    }
}

}  // namespace qx::diagnostics
