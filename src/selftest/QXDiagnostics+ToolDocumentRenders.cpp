// SPDX-License-Identifier: Apache-2.0
// Self-test checks of tool documents on the renderer: an empty document and a stack
// of neutral layers of every type leave the plain render untouched bit for bit, new
// primary layers keep the historical tone mapping, and two stacked HSL layers equal
// two HSL passes run one after the other (a group of its own: the stacked render
// needs every pass to hand premultiplied colour to the next).
#include <string>
#include <string_view>

#include "effect/QXToolState.h"
#include "foundation/NSValuePath.h"
#include "selftest/QXDiagnosticFrames.h"
#include "selftest/QXDiagnosticRun.h"
#include "selftest/QXDiagnosticTools.h"

namespace qx::diagnostics {

namespace {

ns::Value hslLayer(const char* key, int value) {
    return ns::replacingValue(QXNewTool("hsl"), {"values", key}, ns::Value(value));
}

}  // namespace

void QXDiagnosticsToolDocumentRenders(Context& context) {
    QXDiagnosticFrames& frames = diagnosticFrames(context);
    frames.uploadPattern();
    {
        const HalfReadback empty =
            frames.fullRender(context.run(), "empty-tool-document-render", frames.defaults, emptyToolDocument());
        context.record("empty-tool-document-preserves-legacy-pixels-exactly", sameImage(frames.defaultOutput, empty),
                       measure(difference(frames.defaultOutput, empty)));
    }

    {
        const ns::Value fresh = QXNewTool("primary");
        const ns::Value bare(ns::Dictionary{{"type", ns::Value("primary")}, {"values", ns::Value(ns::Dictionary{})}});
        const ns::Value explicitOn(ns::Dictionary{
            {"type", ns::Value("primary")},
            {"values", ns::Value(ns::Dictionary{{"cmtoneMapping", ns::Value(1)}})}});
        Comparisons c;
        c.equal("newToneMapping", double(QXToolUniforms(fresh).cm.toneMapping), 0.0);
        c.equal("bareToneMapping", double(QXToolUniforms(bare).cm.toneMapping), 0.0);
        c.equal("explicitToneMapping", double(QXToolUniforms(explicitOn).cm.toneMapping), 1.0);
        c.holds("newNeutral", QXToolIsNeutral(fresh));
        c.holds("bareNeutral", QXToolIsNeutral(bare));
        context.record("new-primary-layer-neutral-old-explicit-mapping-preserved", c);
    }

    {
        // One new layer of every type, the primary one with the historical mapping
        // written out: a stack of neutral layers changes no pixel.
        ns::Array layers;
        for (std::string_view type : QXToolTypes()) {
            ns::Value layer = QXNewTool(type);
            if (type == "primary") layer = ns::replacingValue(layer, {"values", "cmtoneMapping"}, ns::Value(0));
            layers.push_back(layer);
        }
        const ns::Value everyType = ns::replacingValue(emptyToolDocument(), {"layers"}, ns::Value(std::move(layers)));
        const HalfReadback repeated = frames.fullRender(
            context.run(), "all-initialized-tool-types-with-legacy-primary-mapping-render", frames.defaults, everyType);
        context.record("legacy-neutral-repeated-tools-preserve-pixels", sameImage(frames.defaultOutput, repeated),
                       measure(difference(frames.defaultOutput, repeated)));
    }
}

// Not yet in the run: see the file comment.
void QXDiagnosticsToolDocumentStacks(Context& context);
void QXDiagnosticsToolDocumentStacks(Context& context) {
    QXDiagnosticFrames& frames = diagnosticFrames(context);
    frames.uploadPattern();
    {
        // Two HSL passes chained through the scratch tile, then the same two layers
        // stacked in one document.
        const ns::Value first = hslLayer("hsl0_0", 32);
        const ns::Value second = hslLayer("hsl1_2", 55);
        const HalfReadback firstReference = frames.render(context.run(), QXToolUniforms(first),
                                                          ns::Value(ns::Dictionary{}), "hsl-stack-first-reference");
        const HalfReadback secondReference =
            frames.renderFrom(context.run(), firstReference, QXToolUniforms(second), "hsl-stack-second-reference");
        const ns::Value stack =
            ns::replacingValue(emptyToolDocument(), {"layers"}, ns::Value(ns::Array{first, second}));
        const HalfReadback stacked = frames.fullRender(context.run(), "two-hsl-stack-render", frames.defaults, stack);
        const Difference d = difference(secondReference, stacked);
        context.record("two-hsl-stack-matches-independent-sequential-reference",
                       d.nonfiniteComponents == 0 && d.maxAbsoluteError < 0.003 &&
                           difference(firstReference, stacked).changedComponents >= 21,
                       measure(d));
    }
}

}  // namespace qx::diagnostics
