// SPDX-License-Identifier: Apache-2.0
// Self-test checks of the tool document on its own: two layers of one type stay
// independent, the document survives archiving, the layer proxy batches writes and
// reads its own, the inspector shows the two layers as two HSL layer editors, the
// validator refuses duplicate identities and non-finite values, mask keys interpolate
// at rational times, tracking merges keep manual keys, render snapshots freeze masks.
// The checks on the renderer follow in QXDiagnostics+ToolDocumentRenders.cpp.
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "effect/QXToolManager.h"
#include "effect/QXToolState.h"
#include "foundation/NSPropertyList.h"
#include "fxplug/testing/QXDiagnosticManager.h"
#include "inspector/QXInspector.h"
#include "renderer/QXRenderer.h"
#include "selftest/QXDiagnosticGPU.h"
#include "selftest/QXDiagnosticChecks.h"
#include "selftest/QXDiagnosticRun.h"
#include "selftest/QXDiagnosticTools.h"

namespace qx::diagnostics {

namespace {

// The proxy checks write by host parameter id and then read the document by key, so these two ids
// and the keys "hsl0_0" and "hsl1_0" must go on naming the same fields.
constexpr fx::ParameterID kHueRed = 2068;        // hslHueA.x, the layer value "hsl0_0"
constexpr fx::ParameterID kSaturationRed = 2076; // hslSatA.x, the layer value "hsl1_0"

// The default tolerance leaves room for single-precision fields such as 0.6f, which misses 0.6 by
// about 2e-8. A NaN compares false and so is never near.
bool toolDocumentsNear(double a, double b, double tolerance = 1e-6) { return std::fabs(a - b) < tolerance; }

std::string layerID(const ns::Value& document, std::size_t index) { return document["layers"][index]["id"].string(); }

// Looks the layer up by its id rather than by a fixed position. A missing or non-numeric value
// yields NaN, which equals no expected number, whereas a default of 0 could be mistaken for a
// stored value.
double layerValue(const ns::Value& document, std::string_view id, const char* key) {
    const ns::Value& value = document["layers"][layerIndex(document, id)]["values"][key];
    return value.isNumber() ? value.doubleValue() : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

// The validator is a parameter so that the same checks can run with another one; here it is
// QXValidToolDocument.
void QXDiagnosticsToolDocuments(Context& context) { QXDiagnosticsToolDocumentsWith(context, &QXValidToolDocument); }

// The groups depend on their order. `document` is filled in, then written to the host; the proxy
// edits the host's copy; `mask` first gains keys, then has tracking merged into it, and is finally
// frozen in a snapshot. Moving a group changes the numbers that later groups expect.
void QXDiagnosticsToolDocumentsWith(Context& context, ToolDocumentValidator valid) {
    const ns::Time zero = ns::Time::zero();

    // D: two HSL layers, each with a value of its own.
    ns::Value document = emptyToolDocument();
    document = ns::replacingValue(document, {"layers"}, ns::Value(ns::Array{QXNewTool("hsl"), QXNewTool("hsl")}));
    // The ids are taken once, because every later edit and lookup finds its layer through them.
    // They must therefore be distinct before anything else runs.
    const std::string first = layerID(document, 0);
    const std::string second = layerID(document, 1);
    {
        Comparisons compared;
        const bool held = compared.holds("valid(document)", valid(document)) &&
                          compared.differ("first != second", first, second);
        context.need("tool-document-two-independent-hsl", held, compared.details());
    }
    // The layers get different keys as well as different numbers, so a write that reaches the
    // wrong layer shows up as a changed value.
    document = withLayerValue(document, first, "hsl0_0", ns::Value(32));
    document = withLayerValue(document, second, "hsl1_2", ns::Value(55));

    {
        QXToolDocument object;
        const bool set = object.setDocument(document);
        const std::optional<QXToolDocument> restored = archivedAndRestored(object);
        {
            Comparisons compared;
            // The order matters: && stops at the first failure, so `*restored` is dereferenced
            // only once the optional is known to hold a document.
            const bool held = compared.holds("set", set) &&
                              compared.holds("restored", restored) &&
                              compared.same("*restored == object", *restored, object) &&
                              compared.same("restored->hash() == object.hash()", restored->hash(), object.hash());
            context.record("tool-document-secure-archive-roundtrip", held, compared.details());
        }
    }

    fx::testing::QXDiagnosticManager& host = context.fixture<fx::testing::QXDiagnosticManager>();
    QXWriteTools(&host, document, zero);
    // The proxy is built from layer 0, so its parameter writes are expected to land in `first` and
    // leave `second` alone.
    QXToolManager proxy(&host, document["layers"][0]);
    ns::Value afterBatch;
    {
        // Both writes fall inside one action. If the second started from the document as it was
        // before the first, hsl0_0 would come back as 32 instead of 17. The 55 in the other layer
        // must survive as well.
        proxy.startAction(&proxy);
        proxy.setFloatValue(17, kHueRed, zero);
        proxy.setFloatValue(26, kSaturationRed, zero);
        proxy.endAction(&proxy);
        // Read from the host only after the action has ended. The result is also kept as the state
        // to return to after the edits below.
        afterBatch = QXReadTools(&host, zero).document();
        {
            Comparisons compared;
            const bool held = compared.same("layerValue(afterBatch, first, 'hsl0_0') == 17",
                                            layerValue(afterBatch, first, "hsl0_0"), 17) &&
                              compared.same("layerValue(afterBatch, first, 'hsl1_0') == 26",
                                            layerValue(afterBatch, first, "hsl1_0"), 26) &&
                              compared.same("layerValue(afterBatch, second, 'hsl1_2') == 55",
                                            layerValue(afterBatch, second, "hsl1_2"), 55);
            context.record("instance-proxy-batches-multiple-fields-without-clobber", held, compared.details());
        }
    }
    {
        // Both start at 0, which matches neither expected number. The 17 comes from the previous
        // group, and the 19 is read while the action is still open, so the proxy must see its own
        // write.
        double before = 0;
        double after = 0;
        proxy.startAction(&proxy);
        const bool readBefore = proxy.getFloatValue(&before, kHueRed, zero);
        proxy.setFloatValue(19, kHueRed, zero);
        const bool readAfter = proxy.getFloatValue(&after, kHueRed, zero);
        proxy.endAction(&proxy);
        {
            Comparisons compared;
            const bool held = compared.holds("readBefore", readBefore) &&
                              compared.holds("readAfter", readAfter) &&
                              compared.same("before == 17", before, 17) &&
                              compared.same("after == 19", after, 19);
            context.record("layer-snapshot-read-after-write-in-one-action", held, compared.details());
        }
    }
    {
        // This edit goes to the host directly, behind the proxy's back. The host held 19 and now
        // holds 23, so a proxy that kept its copy from the last action would still answer 19.
        const ns::Value stored = QXReadTools(&host, zero).document();
        QXWriteTools(&host, withLayerValue(stored, first, "hsl0_0", ns::Value(23)), zero);
        double seen = 0;
        proxy.startAction(&proxy);
        const bool read = proxy.getFloatValue(&seen, kHueRed, zero);
        proxy.endAction(&proxy);
        {
            Comparisons compared;
            const bool held = compared.holds("read", read) &&
                              compared.same("seen == 23", seen, 23);
            context.record("layer-snapshot-next-action-sees-external-edit", held, compared.details());
        }
        // Puts 17, 26 and 55 back, so the inspector is built over the batch result and not over
        // the external edit.
        QXWriteTools(&host, afterBatch, zero);
    }

    {
        // The real inspector over the host's two HSL layers: one embedded editor per
        // layer, each a single HSL card with its mask and repeat buttons.
        const std::shared_ptr<QXInspector> inspector =
            QXInspector::make(&host, context.fixture<QXDiagnosticGPU>().renderer.get());
        inspector->refresh();
        inspector->setFrameSize({360, 780});
        inspector->layoutNow();
        // The count has to be checked apart from the loop, since with no editors the loop body
        // would never run and `panels` would stay true.
        bool panels = inspector->stackViews().size() == 2;
        for (const auto& [id, editor] : inspector->stackViews()) {
            const auto& cards = editor->cards();
            // The size test comes first so that cards[0] is not touched when an editor has no
            // cards.
            panels = panels && cards.size() == 1 && cards[0].maskButton && cards[0].repeatButton &&
                     cards[0].section.key == "hsl";
        }
        context.record("two-native-hsl-panels-with-mask-and-repeat-buttons", panels,
                       {{"editors", ns::Value(static_cast<long long>(inspector->stackViews().size()))}});
    }

    // The changed copy goes straight to the validator and `document` keeps its two distinct ids
    // for the next check.
    context.record("tool-document-rejects-duplicate-identity",
                   !valid(ns::replacingValue(document, {"layers", std::size_t(1), "id"}, ns::Value(first))));
    // NaN still has a numeric type, so a validator that looks only at types would let it through.
    context.record("tool-document-rejects-nonfinite",
                   !valid(withLayerValue(document, first, "hsl0_0",
                                                       ns::Value(std::numeric_limits<double>::quiet_NaN()))));

    // M: a rectangle of half the frame, hard-edged.
    ns::Value mask = QXNewMask(QXMaskKindRectangle);
    const QXMaskParameters rectangle = maskParametersAtZero(mask, [](QXMaskParameters& p) {
        p.feather = 0;
        p.width = 0.5f;
        p.height = 0.5f;
    });
    mask = withMaskParameters(mask, rectangle);
    // On the 48000 timescale the keys lie at 2002 and 4004, and 3003 is exactly their mean.
    // Comparing raw numerators would put `middle` after both keys.
    const ns::Time t1 = ns::Time::make(1001, 24000);
    const ns::Time t2 = ns::Time::make(2002, 24000);
    const ns::Time middle = ns::Time::make(3003, 48000);  // half-way, on another timescale
    {
        QXMaskParameters moved = rectangle;
        moved.centerX = 0.7f;
        moved.width = 0.6f;
        moved.angle = 0.2f;
        // The third argument marks the key at t1 as one that a tracking merge must keep; the key
        // at t2, given false, may be replaced.
        mask = ns::replacingValue(mask, {"keys"},
                                  ns::Value(ns::Array{QXMaskKey(t1, rectangle, true, 1.0f),
                                                      QXMaskKey(t2, moved, false, 0.9f)}));
        // Half-way, centre x goes from 0.5 to 0.7 and gives 0.6, width from 0.5 to 0.6 gives 0.55,
        // and angle from 0 to 0.2 gives 0.1. The differing spans reveal a field that borrows
        // another's value.
        const QXMaskParameters between = QXMaskAtTime(mask, middle);
        context.record("mask-rational-time-interpolates-independent-geometry",
                       toolDocumentsNear(between.centerX, 0.6) && toolDocumentsNear(between.width, 0.55) && toolDocumentsNear(between.angle, 0.1),
                       {{"centerX", ns::Value(between.centerX)},
                        {"width", ns::Value(between.width)},
                        {"angle", ns::Value(between.angle)}});
    }
    {
        QXMaskParameters tracked = rectangle;
        tracked.centerX = 0.8f;
        const ns::Value run(ns::Array{QXMaskKey(t1, tracked, false, 0.8f), QXMaskKey(t2, tracked, false, 0.8f)});
        // The merge changes `mask` in place. The tracked run has centre x 0.8 at both times, but
        // t1 must keep its 0.5 and only t2 may move from 0.7 to 0.8.
        const bool merged = QXMergeTracking(mask, run, ns::Time::invalid());
        {
            Comparisons compared;
            const bool held = compared.holds("merged", merged) &&
                              compared.holds("near(QXMaskAtTime(mask, t1).centerX, 0.5)",
                                             toolDocumentsNear(QXMaskAtTime(mask, t1).centerX, 0.5)) &&
                              compared.holds("near(QXMaskAtTime(mask, t2).centerX, 0.8)",
                                             toolDocumentsNear(QXMaskAtTime(mask, t2).centerX, 0.8));
            context.record("tracking-merge-preserves-manual-keys", held, compared.details());
        }
    }
    {
        const ns::Value withMask =
            ns::replacingValue(emptyToolDocument(), {"baseMasks", "hsl"}, ns::Value(ns::Array{mask}));
        // At `middle` the merged keys 0.5 and 0.8 give 0.65. The frozen mask is then read at time
        // zero, before the first key, so finding 0.65 there shows that the value no longer depends
        // on time.
        const ns::Value snapshot = QXToolRenderSnapshot(withMask, middle);
        const ns::Value frozen = snapshot["baseMasks"]["hsl"][0];
        {
            // The frozen copy must have no keys, while the author's mask still has two: the
            // snapshot did not strip it, and the merge replaced the key at t2 instead of adding
            // another.
            Comparisons compared;
            const bool held = compared.holds("frozen.isDictionary()", frozen.isDictionary()) &&
                              compared.holds("near(QXMaskAtTime(frozen, zero).centerX, 0.65)",
                                             toolDocumentsNear(QXMaskAtTime(frozen, zero).centerX, 0.65)) &&
                              compared.same("frozen['keys'].count() == 0", frozen["keys"].count(), 0) &&
                              compared.same("mask['keys'].count() == 2", mask["keys"].count(), 2);
            context.record("render-snapshot-freezes-time-without-author-keys", held, compared.details());
        }
    }
}

}  // namespace qx::diagnostics
