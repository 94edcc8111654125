// SPDX-License-Identifier: Apache-2.0
// Self-test checks of the local mosaic: it pixelates only the region its mask
// selects, follows the mask's tracking, leaves the frame untouched when its mask is
// missing, refuses a static `.cube` export, and a block size of 0 is invalid.
#include <algorithm>
#include <cmath>
#include <string>

#include "effect/QXToolState.h"
#include "foundation/NSUUID.h"
#include "renderer/QXRenderer.h"
#include "selftest/QXDiagnosticFrames.h"
#include "selftest/QXDiagnosticGPU.h"
#include "selftest/QXDiagnosticRun.h"
#include "selftest/QXDiagnosticTools.h"

namespace qx::diagnostics {

namespace {

// Renders one synthetic frame under a series of tool documents and compares each read-back with a
// baseline made from the initial tool document. A single document is carried through the checks:
// it gains a shared rectangle, a mosaic entry bound to that rectangle, tracking keys, and then an
// ID that matches no mask, so the blocks depend on their order. The export and block-size checks
// at the end reuse the document as the missing-mask step left it.
constexpr std::size_t kMosaicWidth = 128, kMosaicHeight = 96;

// Red and green name the position; blue alternates by column so that averaging
// over a block shows.
HalfReadback mosaicPattern() {
    return makeFrame(kMosaicWidth, kMosaicHeight, [](std::size_t x, std::size_t y) {
        // Odd columns hold blue 0.4 and even columns 0, so a mean over an even run of columns is
        // 0.2, which is 0.2 away from either value. A mosaic therefore shows in blue even where
        // the red and green ramps barely move.
        return std::array<float, 4>{float(x) / 128.0f, float(y) / 96.0f, x % 2 ? 0.4f : 0.0f, 1.0f};
    });
}

ns::Value mosaicEntry(const std::string& maskID, long long size) {
    return ns::Value(ns::Dictionary{{"source", ns::Value("mask")},
                                    {"maskID", ns::Value(maskID)},
                                    {"enabled", ns::Value(true)},
                                    {"size", ns::Value(size)}});
}

}  // namespace

void QXDiagnosticsMosaic(Context& context) {
    QXDiagnosticGPU& gpu = context.fixture<QXDiagnosticGPU>();
    const TilePair tiles = newTiles(gpu.device, kMosaicWidth, kMosaicHeight);
    upload(*tiles.source, mosaicPattern());
    QXRenderer renderer;
    QXUniforms uniforms{};
    QXDefaultUniforms(&uniforms);
    uniforms.skinProtection.x = 0.0f;
    uniforms.primarySectionEnabled = 0.0f;
    // Every render shares the source, destination and uniforms captured here, so two read-backs
    // differ only through the document passed in.
    auto render = [&](const ns::Value& tools, const std::string& name) {
        return dispatchRender(context.run(), renderer, *tiles.source, *tiles.destination, *gpu.device, uniforms, tools,
                              name);
    };
    const ns::Time zero = ns::Time::zero();
    const ns::Time second = ns::Time::make(1, 1);

    const HalfReadback baseline = render(QXInitialToolDocument(), "mosaic-baseline");

    ns::Value document = QXMutablePlist(QXInitialToolDocument());
    const ns::Value shared = QXAddSharedMask(document, QXMaskKindRectangle);
    const std::string maskID = shared["id"].string();
    // The centre lies at column 0.25 * 128 = 32 and row 0.5 * 96 = 48. Feather 0 gives the
    // selection a hard edge, which the exact comparison outside it needs.
    const QXMaskParameters region = maskParametersAtZero(shared, [](QXMaskParameters& p) {
        p.centerX = 0.25f;
        p.centerY = 0.5f;
        p.width = 0.4f;
        p.height = 0.4f;
        p.feather = 0.0f;
    });
    ns::Value mask = withMaskParameters(shared, region);
    document = withSharedMask(document, maskID, mask);
    document = ns::replacingValue(document, {"mosaic"}, mosaicEntry(maskID, 96));

    {
        const HalfReadback selected = render(QXToolRenderSnapshot(document, zero), "mosaic-shared-rectangle-render");
        // The four bounds are first and last column, then first and last row, all inclusive. This
        // window surrounds the centre (32, 48); the next one takes columns 76 to 127 over the full
        // height, clear of the rectangle.
        const double inside = largestChange(selected, baseline, kMosaicWidth, {16, 47, 36, 59});
        const double outside = largestChange(selected, baseline, kMosaicWidth, {76, 127, 0, kMosaicHeight - 1});
        context.record("mosaic-changes-selection-and-preserves-outside", inside > 0.05 && outside == 0.0,
                       {{"inside", ns::Value(inside)}, {"outside", ns::Value(outside)}});
    }
    {
        QXMaskParameters moved = region;
        moved.centerX = 0.75f;
        // The same mask gets a second key at one second with its centre at column 96, and the
        // mosaic entry still names it by ID, so the entry itself needs no change.
        mask = ns::replacingValue(mask, {"keys"},
                                  ns::Value(ns::Array{QXMaskKey(zero, region, true, 1.0f),
                                                      QXMaskKey(second, moved, true, 1.0f)}));
        document = withSharedMask(document, maskID, mask);
        const HalfReadback tracked = render(QXToolRenderSnapshot(document, second), "mosaic-follow-existing-tracking");
        Comparisons c;
        // Columns 31 and 95 sit beside the old and new centres and are both odd, so their source
        // blue is 0.4. At one second the first must equal the baseline again and the second must
        // not.
        c.equal("previousRegionBlue(31,48)", component(tracked, kMosaicWidth, 31, 48, 2), component(baseline, kMosaicWidth, 31, 48, 2));
        const double now = component(tracked, kMosaicWidth, 95, 48, 2), before = component(baseline, kMosaicWidth, 95, 48, 2);
        c.compare("newRegionBlue(95,48)", now != before, {{"actual", ns::Value(now)}, {"baseline", ns::Value(before)}});
        context.record("mosaic-tracked-selection-vacates-previous-region", c);
    }
    // A fresh random UUID matches no shared mask in the document, while the entry stays enabled
    // with size 96.
    document = ns::replacingValue(document, {"mosaic"}, mosaicEntry(ns::UUID::random().uuidString(), 96));
    {
        const HalfReadback missing = render(QXToolRenderSnapshot(document, zero), "mosaic-missing-mask");
        const Difference d = difference(missing, baseline);
        context.record("mosaic-missing-mask-does-not-cover-whole-frame", d.maxAbsoluteError == 0.0, measure(d));
    }
    {
        qx::Error error;
        const bool exported = renderer.exportLUT(context.runtimePath() + "/mosaic-refused.cube", uniforms,
                                                 ns::Value(ns::Dictionary{}), ns::Value(), document, ns::Value(), &error);
        context.record("mosaic-refuses-incomplete-cube-export", !exported && !error.domain.empty(),
                       {{"exported", ns::Value(exported)}, {"error", ns::Value(errorText(error))}});
    }
    context.record("mosaic-invalid-block-size-rejected",
                   !QXValidToolDocument(ns::replacingValue(document, {"mosaic", "size"}, ns::Value(0))));
}

}  // namespace qx::diagnostics
