// SPDX-License-Identifier: Apache-2.0
// Self-test checks of the clone stamp in production renders: the stamp copies its
// source exactly and nothing else; tracking moves the target while the source
// stays; legacy scale and rotation in keys are ignored; the paired motion remaps the
// source relative to the target scale; fractional zoom and translation interpolate
// continuously; a source crossing the image edge fades. Then retracking, smoothing
// and their independence of the analysis direction, a disabled stamp, and the
// refusal of a static `.cube` export.
#include <cmath>
#include <string>
#include <vector>

#include "effect/QXToolState.h"
#include "renderer/QXRenderer.h"
#include "selftest/QXDiagnosticFrames.h"
#include "selftest/QXDiagnosticGPU.h"
#include "selftest/QXDiagnosticRun.h"
#include "selftest/QXDiagnosticTools.h"

namespace qx::diagnostics {

namespace {

// Positions below are fractions of this size, taken at pixel centres: pixel (48, 24) is (48.5 /
// 64, 24.5 / 48) = (0.7578125, 0.5104167). A change of size invalidates the hand-computed pixel
// pairs.
constexpr std::size_t kCloneStampsWidth = 64, kCloneStampsHeight = 48;

// An active stamp motion: source offset, source scale, target scale.
QXStampMotion motion(float offsetX, float offsetY, float sourceX, float sourceY, float targetX, float targetY) {
    return QXStampMotion{offsetX, offsetY, sourceX, sourceY, targetX, targetY, true};
}

// The time is count / timescale seconds, so frames(1, 25) and frames(2, 50) are the same instant
// and frames(1, 50) is half of it.
ns::Time frames(std::int64_t count, std::int32_t timescale) { return ns::Time::make(count, timescale); }

}  // namespace

// Runs one stamp through a sequence of edits, rendering the document after each and comparing
// pixels with a render that has no stamp. The blocks depend on their order: stamp, shape and
// document carry over from one to the next.
void QXDiagnosticsCloneStamps(Context& context) {
    QXDiagnosticGPU& gpu = context.fixture<QXDiagnosticGPU>();
    const TilePair tiles = newTiles(gpu.device, kCloneStampsWidth, kCloneStampsHeight);
    // Red encodes the column and green the row, so a copied pixel reveals where it came from.
    // Neighbouring columns differ by 1/128, about 0.0078, well above the tolerances used below.
    upload(*tiles.source, makeFrame(kCloneStampsWidth, kCloneStampsHeight, [](std::size_t x, std::size_t y) {
               return std::array<float, 4>{float(x) / 128.0f, float(y) / 96.0f, 0.15f, 1.0f};
           }));
    QXRenderer renderer;
    const QXUniforms uniforms = QXToolUniforms(ns::Value(ns::Dictionary{{"type", ns::Value("lens")}}));
    // The reference uses the same uniforms but an empty tool state, so a difference in a later
    // render comes from the stamp and not from the rest of the pipeline.
    const HalfReadback ref = render(context.run(), renderer, *tiles.source, *tiles.destination, *gpu.device, uniforms,
                                    ns::Value(ns::Dictionary{}), "clone-stamp-reference-render");
    const ns::Time zero = ns::Time::zero(), frame = frames(1, 25), halfFrame = frames(1, 50);

    ns::Value document = emptyToolDocument();
    ns::Value stamp = QXAddSharedMask(document, QXMaskKindEllipse);
    const std::string stampID = stamp["id"].string();
    // The target sits on the centre of pixel (48, 24). A size of 0.25 spans 16 by 12 pixels, so
    // coverage reaches 8 pixels sideways and 6 up or down.
    QXMaskParameters shape = maskParametersAtZero(stamp, [](QXMaskParameters& p) {
        p.centerX = 0.7578125f;
        p.centerY = 0.5104167f;
        p.width = 0.25f;
        p.height = 0.25f;
    });
    stamp = withMaskParameters(stamp, shape);
    // The source centre is pixel (16, 12): 16.5 / 64 = 0.2578125 and 12.5 / 48 = 0.2604167. An
    // unmoved stamp thus copies from 32 columns left and 12 rows up. The last two values equal the
    // shape's width and height.
    stamp = ns::replacingValue(stamp, {"stampSource"},
                               ns::Value(ns::Array{ns::Value(0.2578125), ns::Value(0.2604167), ns::Value(0.25),
                                                   ns::Value(0.25)}));
    // Row 34, since 34.5 / 48 = 0.71875, which is ten rows below the first position. Size and
    // angle differ from the shape on purpose: they must have no effect when a key has no stamp
    // motion.
    QXMaskParameters tracked = shape;  // K1
    tracked.centerY = 0.71875f;
    tracked.width = 0.5f;
    tracked.height = 0.12f;
    tracked.angle = 0.65f;
    // Edits are made on stamp, while renders read document. Without a call to store after an edit,
    // the next render would still show the earlier stamp.
    auto store = [&] { document = withSharedMask(document, stampID, stamp); };
    // Replaces the whole key list, so no earlier key can influence the next check; an empty list
    // clears it.
    auto withKeys = [&](ns::Array keys) {
        stamp = ns::replacingValue(stamp, {"keys"}, ns::Value(std::move(keys)));
        store();
    };
    auto production = [&](const ns::Time& time, const std::string& name) {
        return dispatchRender(context.run(), renderer, *tiles.source, *tiles.destination, *gpu.device, uniforms,
                              QXToolRenderSnapshot(document, time), name);
    };
    // Pixel (x, y) of a render against pixel (u, v) of the reference: identical, or
    // within t; the comparison keeps the largest component difference.
    auto pixelLabel = [](std::size_t x, std::size_t y, std::size_t u, std::size_t v) {
        return "pixel(" + std::to_string(x) + "," + std::to_string(y) + ")~reference(" + std::to_string(u) + "," +
               std::to_string(v) + ")";
    };
    // Demands identical components; used where the sampling falls on whole pixels or where the
    // stamp must not touch the image.
    auto same = [&](Comparisons& c, const HalfReadback& out, std::size_t x, std::size_t y, std::size_t u,
                    std::size_t v) {
        return c.compare(pixelLabel(x, y, u, v), samePixel(out, x, y, ref, u, v, kCloneStampsWidth),
                         {{"difference", ns::Value(pixelError(out, x, y, ref, u, v, kCloneStampsWidth))}});
    };
    // Passes only while the largest component difference is strictly below t.
    auto within = [&](Comparisons& c, const HalfReadback& out, std::size_t x, std::size_t y, std::size_t u,
                      std::size_t v, double t) {
        const double error = pixelError(out, x, y, ref, u, v, kCloneStampsWidth);
        return c.compare(pixelLabel(x, y, u, v), error < t,
                         {{"difference", ns::Value(error)}, {"below", ns::Value(t)}});
    };
    auto red = [&](const HalfReadback& pixels, std::size_t x, std::size_t y) { return component(pixels, kCloneStampsWidth, x, y, 0); };

    {
        // These keys carry a mask shape but no stamp motion. The merge must still leave all four
        // source values in place.
        const bool merged = QXMergeTracking(
            stamp, ns::Value(ns::Array{QXMaskKey(zero, shape, false, 1.0f), QXMaskKey(frame, tracked, false, 1.0f)}),
            ns::Time());
        store();
        Comparisons c;
        c.holds("merged", merged);
        c.equal("stampSourceValues", static_cast<long long>(stamp["stampSource"].count()), 4LL);
        context.record("clone-stamp-preserves-source-through-tracking-merge", c);
    }
    const HalfReadback copied = production(zero, "clone-stamp-production-render");
    {
        Comparisons c;
        // The target centre must show the source centre. The corner lies outside the coverage, and
        // the source pixel itself must stay as it was.
        within(c, copied, 48, 24, 16, 12, 0.002);
        same(c, copied, 0, 0, 0, 0);
        same(c, copied, 16, 12, 16, 12);
        context.record("clone-stamp-copies-pixels-and-leaves-exterior-intact", c);
    }
    // At the second key the target centre is (48, 34) and still copies (16, 12). Pixel (48, 24) is
    // now ten rows away, beyond the reach of six, so it must show the reference again.
    const HalfReadback moved = production(frame, "clone-stamp-tracked-production-render");
    {
        Comparisons c;
        within(c, moved, 48, 34, 16, 12, 0.002);
        same(c, moved, 48, 24, 48, 24);
        context.record("clone-stamp-tracked-target-moves-while-sampling-the-same-source", c);
    }
    {
        const QXMaskParameters at = QXMaskAtTime(stamp, frame);
        Comparisons c;
        c.equal("angle", double(at.angle), 0.0);
        c.equal("width", double(at.width), double(shape.width));
        c.equal("height", double(at.height), double(shape.height));
        c.equal("centerY", double(at.centerY), 0.71875);
        // Three columns and one row from the target centre (48, 34) must map to the same step from
        // the source, (16 + 3, 12 + 1). Applying the tracked size or angle would sample another
        // pixel.
        same(c, moved, 51, 35, 19, 13);
        context.record("clone-stamp-ignores-legacy-tracking-scale-and-rotation", c);
    }
    {
        // Enlarging and turning the shape may change only which pixels are covered, not the
        // translation. Pixel (58, 24) is ten columns from the centre: outside the old reach of 8,
        // inside the new one, and it must copy (16 + 10, 12).
        QXMaskParameters larger = shape;
        larger.width = 0.5f;
        larger.height = 0.35f;
        larger.angle = 0.55f;
        stamp = withMaskParameters(stamp, larger);
        store();
        const HalfReadback resized = production(zero, "clone-stamp-resized-production-render");
        Comparisons c;
        same(c, resized, 51, 25, 19, 13);
        same(c, resized, 58, 24, 26, 12);
        c.compare("copied(58,24)~reference(58,24)", samePixel(copied, 58, 24, ref, 58, 24, kCloneStampsWidth),
                  {{"difference", ns::Value(pixelError(copied, 58, 24, ref, 58, 24, kCloneStampsWidth))}});
        context.record("clone-stamp-resize-extends-coverage-with-pixel-exact-translation", c);
        // Only width and height go back to 0.25; the angle of 0.55 stays in shape for the checks
        // that follow.
        shape = larger;
        shape.width = 0.25f;
        shape.height = 0.25f;
        stamp = withMaskParameters(stamp, shape);
    }
    const QXStampMotion still = motion(0, 0, 1, 1, 1, 1);
    // The source offset is 0.0625 * 64 = 4 columns and 0.0416667 * 48 = 2 rows, which moves the
    // source centre to (20, 14). The target scale of 2 doubles the coverage while the source scale
    // stays 1.
    const QXStampMotion paired = motion(0.0625f, 0.0416667f, 1, 1, 2, 2);
    withKeys({QXStampKey(zero, shape, false, 1.0f, still), QXStampKey(frame, tracked, false, 1.0f, paired)});
    {
        // Halfway between the keys each value is the plain mean: width (0.25 + 0.5) / 2 = 0.375,
        // and source x 0.2578125 + 0.0625 / 2 = 0.2890625.
        const QXMaskParameters at = QXMaskAtTime(stamp, halfFrame);
        const ns::Value source = QXStampSourceAtTime(stamp, halfFrame);
        Comparisons c;
        c.near("centerY", at.centerY, 0.6145833, 0.000001);
        c.near("width", at.width, 0.375, 0.000001);
        c.equal("sourceValues", static_cast<long long>(source.count()), 4LL);
        c.near("sourceX", source[0].doubleValue(), 0.2890625, 0.000001);
        c.near("sourceY", source[1].doubleValue(), 0.28125, 0.000001);
        context.record("clone-stamp-interpolates-both-centers-and-coverage-scale", c);
    }
    {
        // With source scale 1 and target scale 2, a step in the target is halved in the source.
        // Pixel (52, 38) is (4, 4) from the centre (48, 34), so it samples (20 + 2, 14 + 2) = (22,
        // 16). Pixel (60, 34) is 12 columns out and is covered only because the width has doubled.
        const HalfReadback scaled = production(frame, "clone-stamp-paired-scale-production-render");
        {
            Comparisons c;
            within(c, scaled, 48, 34, 20, 14, 0.001);
            within(c, scaled, 52, 38, 22, 16, 0.001);
            within(c, scaled, 60, 34, 26, 14, 0.001);
            same(c, scaled, 0, 0, 0, 0);
            context.record("clone-stamp-relative-scale-remaps-source-and-expands-target-coverage", c);
        }
        Comparisons c;
        // Five columns from the centre become 2.5 in the source, column 22.5, so red must be the
        // mean of columns 22 and 23.
        c.near("red(53,34)", red(scaled, 53, 34), (red(ref, 22, 14) + red(ref, 23, 14)) / 2, 0.001);
        context.record("clone-stamp-fractional-zoom-interpolates-adjacent-source-pixels", c);
    }
    {
        // Scaling source and target alike gives a ratio of 1, so the copy must be exact again:
        // (52, 38) takes (20 + 4, 14 + 4).
        withKeys({QXStampKey(frame, tracked, true, 1.0f, motion(0.0625f, 0.0416667f, 2, 2, 2, 2))});
        const HalfReadback equal = production(frame, "clone-stamp-equal-scale-production-render");
        Comparisons c;
        same(c, equal, 52, 38, 24, 18);
        context.record("clone-stamp-equal-zoom-preserves-pixel-exact-copy", c);
    }
    {
        // An offset of 0.0078125 is half a column, so the centre samples column 16.5. The second
        // render differs only by a source scale of 1.0002, which moves nothing at the centre; the
        // two must agree, or the picture would jump when the zoom passes through 1.
        withKeys({QXStampKey(frame, shape, false, 1.0f, motion(0.0078125f, 0, 1, 1, 1, 1))});
        const HalfReadback unit = production(frame, "clone-stamp-fractional-translation-at-unit-zoom");
        withKeys({QXStampKey(frame, shape, false, 1.0f, motion(0.0078125f, 0, 1.0002f, 1, 1, 1))});
        const HalfReadback nearUnit = production(frame, "clone-stamp-fractional-translation-near-unit-zoom");
        Comparisons c;
        c.near("red(48,24)", red(unit, 48, 24), (red(ref, 16, 12) + red(ref, 17, 12)) / 2, 0.0004);
        c.near("unitZoomAgainstNearUnit", pixelError(unit, 48, 24, nearUnit, 48, 24, kCloneStampsWidth), 0, 0.0004);
        context.record("clone-stamp-fractional-translation-is-continuous-through-unit-zoom", c);
    }
    {
        // The offset moves the source centre to x = 0, the image's left edge, half a pixel before
        // the centre of column 0. Half the result must come from column 0 and half from the
        // untouched target pixel, so the stamp fades out instead of cutting off.
        withKeys({QXStampKey(frame, shape, false, 1.0f, motion(-0.2578125f, 0, 1, 1, 1, 1))});
        const HalfReadback edge = production(frame, "clone-stamp-fractional-source-crossing-image-edge");
        Comparisons c;
        c.near("red(48,24)", red(edge, 48, 24), (red(ref, 0, 12) + red(ref, 48, 24)) / 2, 0.0005);
        context.record("clone-stamp-source-fades-continuously-at-image-edge", c);
    }

    // Retracking and smoothing. Automatic keys carry the analysis confidence.
    constexpr float analysed = 0.8f;
    {
        // The existing key is flagged as manual and the new one lies at 2/50, the same instant as
        // 1/25. The merge must keep one key with the manual target centre 0.71875, not 0.45, yet
        // take the new source scale 1.25 in place of 2.
        withKeys({QXStampKey(frame, tracked, true, 1.0f, motion(0.0625f, 0.0416667f, 2, 2, 2, 2))});
        QXMaskParameters result = shape;
        result.centerY = 0.45f;
        result.width = 0.5f;
        result.height = 0.12f;
        result.angle = 0.65f;
        const bool merged = QXMergeTracking(
            stamp,
            ns::Value(ns::Array{QXStampKey(frames(2, 50), result, false, analysed,
                                           motion(0.0625f, 0.0416667f, 1.25f, 2, 2, 2))}),
            ns::Time());
        store();
        Comparisons c;
        c.holds("merged", merged);
        c.equal("keys", static_cast<long long>(stamp["keys"].count()), 1LL);
        c.equal("centerY", double(QXMaskAtTime(stamp, frame).centerY), 0.71875);
        c.equal("sourceScaleX", double(QXStampMotionAtTime(stamp, frame).sourceScaleX), 1.25);
        context.record("clone-stamp-retracking-updates-paired-data-without-overwriting-manual-target", c);
    }
    {
        // In units of 1/150 s a frame is 6. The keys at -1 and 7 lie within half a frame of the
        // merged times 0 and 6, so they are replaced. The one at 1 is just as close but manual, so
        // it stays, as do those at -6 and 12, a full frame away.
        const ns::Value before = QXMaskKey(frames(-1, 25), shape, false, analysed);
        const ns::Value manual = QXMaskKey(frames(1, 150), shape, true, 1.0f);
        const ns::Value after = QXMaskKey(frames(2, 25), shape, false, analysed);
        withKeys({before, QXMaskKey(frames(-1, 150), shape, false, analysed), manual,
                  QXMaskKey(frames(7, 150), shape, false, analysed), after});
        const ns::Value first = QXStampKey(zero, shape, false, analysed, still);
        const ns::Value second = QXStampKey(frame, tracked, false, analysed, motion(0, 0, 1, 1, 2, 2));
        const bool merged = QXMergeTracking(stamp, ns::Value(ns::Array{first, second}), frame);
        store();
        Comparisons c;
        c.holds("merged", merged);
        // Keys hold their mask records as data, which the report cannot carry: the
        // comparison keeps the verdict and the counts.
        const ns::Value expected(ns::Array{before, first, manual, second, after});
        c.compare("keys", stamp["keys"] == expected,
                  {{"actualCount", ns::Value(static_cast<long long>(stamp["keys"].count()))},
                   {"expectedCount", ns::Value(static_cast<long long>(expected.count()))}});
        context.record("clone-stamp-replaces-same-frame-automatic-keys-from-offset-host-clock", c);
    }
    {
        // Seven frames of an even ramp with one outlier at frame 3. Its position is 0.03 + 0.04 =
        // 0.07 and its log scale 0.06 + 0.08 = 0.14; target scale y runs the opposite way.
        ns::Array ramp;
        for (int l = 0; l <= 6; ++l) {
            const double p = 0.01 * l + (l == 3 ? 0.04 : 0.0);
            const double logScale = 0.02 * l + (l == 3 ? 0.08 : 0.0);
            QXMaskParameters at = shape;
            at.centerX = float(shape.centerX + p);
            ramp.push_back(QXStampKey(frames(l, 25), at, false, analysed,
                                      motion(0, float(p), float(std::exp(logScale)), 1, 1, float(std::exp(-logScale)))));
        }
        // The list is emptied first, so the merge sees the ramp alone and must return exactly
        // seven keys.
        withKeys({});
        const bool merged = QXMergeTracking(stamp, ns::Value(ramp), frame);
        const ns::Value smoothed = stamp["keys"];
        const ns::Time third = frames(3, 25);
        const QXMaskParameters at = QXMaskAtTime(stamp, third);
        const QXStampMotion m = QXStampMotionAtTime(stamp, third);
        Comparisons c;
        c.holds("merged", merged);
        c.equal("keys", static_cast<long long>(smoothed.count()), 7LL);
        c.holds("firstKeyKept", smoothed.count() > 0 && smoothed[0] == ramp.front());
        c.holds("lastKeyKept", smoothed.count() > 6 && smoothed[6] == ramp.back());
        // Smoothing must keep 0.375 of the outlier: 0.03 + 0.375 * 0.04 = 0.045 for both
        // positions, and 0.06 + 0.375 * 0.08 = 0.09 for the log scales. Averaging the scales
        // themselves rather than their logarithms would miss these values.
        c.near("centerXMovement", double(at.centerX) - double(shape.centerX), 0.045, 0.000001);
        c.near("sourceOffsetY", m.sourceOffsetY, 0.045, 0.000001);
        c.near("logSourceScaleX", std::log(m.sourceScaleX), 0.09, 0.000001);
        c.near("logTargetScaleY", std::log(m.targetScaleY), -0.09, 0.000001);
        context.record("clone-stamp-smooths-both-positions-and-log-scales-and-keeps-analysis-endpoints", c);
        // Feeds the same keys in last to first. The smoothed list must be equal, including its
        // order in time.
        withKeys({});
        const bool reversed = QXMergeTracking(stamp, ns::Value(ns::Array(ramp.rbegin(), ramp.rend())), frame);
        Comparisons direction;
        direction.holds("merged", reversed);
        direction.compare("keys", stamp["keys"] == smoothed,
                          {{"actualCount", ns::Value(static_cast<long long>(stamp["keys"].count()))},
                           {"expectedCount", ns::Value(static_cast<long long>(smoothed.count()))}});
        context.record("clone-stamp-smoothing-is-independent-of-analysis-direction", direction);
        store();
    }
    {
        // The keys stay in place while the stamp is off, so the render must match the reference
        // because of the flag alone. The stamp is switched on again so that the export check meets
        // an active one.
        stamp = ns::replacingValue(stamp, {"enabled"}, ns::Value(false));
        store();
        const Difference d = difference(ref, production(frame, "clone-stamp-disabled-render"));
        context.record("clone-stamp-disabled-is-identical", identical(d), measure(d));
        stamp = ns::replacingValue(stamp, {"enabled"}, ns::Value(true));
        store();
    }
    {
        // A .cube table maps colour to colour and knows no pixel position, so it cannot express a
        // copy from elsewhere in the image. The export must fail and also fill in the error.
        qx::Error error;
        const bool exported =
            exportCube(renderer, context.runtimePath(), "unsupported-clone.cube", uniforms, document, &error);
        Comparisons c;
        c.holds("refused", !exported);
        c.holds("errorReported", !error.domain.empty());
        context.record("clone-stamp-spatial-state-refuses-static-cube-export", c, {{"error", errorText(error)}});
    }
}

}  // namespace qx::diagnostics
