// SPDX-License-Identifier: Apache-2.0
// Self-test checks of the face-aware renderer on a real portrait (run only when
// QX_DIAGNOSTIC_FACE_FIXTURE names the image): the face detector finds the face and
// the renderer builds its support; face-limited skin protection changes the face and
// not a background of the same hue; the selection preview shows the real weight;
// both image origins protect the same region; an authored zero-strength mask and a
// skin layer are honoured; two people give two support regions; the face mosaic
// pixelates the face and nothing else and finds two faces from their rectangles,
// which the viewer's mosaic menu turns into two shared masks the user can choose
// from; and a frame without a face clears the earlier faces and protects nothing.
#include <algorithm>
#include <cmath>
#include <string>

#include "appkit/NSBitmapImageRep.h"
#include "appkit/NSMenu.h"
#include "effect/QXParameters.h"
#include "effect/QXToolState.h"
#include "foundation/NSValuePath.h"
#include "fxplug/testing/QXDiagnosticManager.h"
#include "fxplug/testing/QXToolCanvasProbe.h"
#include "renderer/QXRenderer.h"
#include "renderer/QXToolMask.h"
#include "selftest/QXDiagnosticFrames.h"
#include "selftest/QXDiagnosticGPU.h"
#include "selftest/QXDiagnosticRun.h"
#include "selftest/QXDiagnosticTools.h"
#include "plugin/QXViewerParameterBridge.h"

namespace qx::diagnostics {

namespace {

// Renders one portrait under several uniform blocks and tool documents through a single
// QXRenderer, reads the destination back and compares pixel regions of the frames. The renderer
// and the two tile pairs are shared by the whole run, so its face entries and mosaic snapshot have
// to be read right after the render they belong to. A block that overwrites the single source puts
// the portrait back for the blocks after it, except the last one. The mosaic part hands its
// snapshot and live frame to importedFaceChecks, which drives a parameter host through the viewer
// bridge.
constexpr std::size_t kSide = 512;
// Bounds are x0, x1, y0, y1 and inclusive, so this is 100 by 120 pixels. It contains (220, 115),
// the pixel whose colour portraitPixels copies into the patch; the region and that pixel must move
// together.
constexpr PixelRegion kFace{175, 274, 65, 184};
constexpr PixelRegion kMosaicFace{200, 259, 85, 144};
// Lies ten pixels inside the 400 to 479 patch on every side, so samples here never touch the patch
// edge.
constexpr PixelRegion kBackground{410, 469, 410, 469};

// Decodes an sRGB component from 0 to 1 into linear light: 0.5 gives about 0.214, and values up to
// 0.04045 take the straight segment.
double linear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

// The portrait as linear half floats, with the lower-right patch painted in the
// colour of the face pixel (220, 115).
HalfReadback portraitPixels(const ns::BitmapImageRep& image) {
    const std::uint8_t* data = image.bitmapData();
    const std::size_t stride = image.bytesPerRow();
    auto at = [&](std::size_t x, std::size_t y, std::size_t c) { return double(data[y * stride + x * 4 + c]) / 255.0; };
    return makeFrame(kSide, kSide, [&](std::size_t x, std::size_t y) {
        const bool patch = x >= 400 && x <= 479 && y >= 400 && y <= 479;
        // Inside the patch every pixel samples the same point, giving a flat 80 by 80 area with
        // exactly the colour of the face. A selection by colour alone would treat it like the
        // face.
        const std::size_t u = patch ? 220 : x, v = patch ? 115 : y;
        return std::array<float, 4>{float(linear(at(u, v, 0))), float(linear(at(u, v, 1))), float(linear(at(u, v, 2))),
                                    1.0f};
    });
}

// Every row of the portrait repeated twice side by side.
HalfReadback twoPeople(const HalfReadback& portrait) {
    // Offsets count components, not pixels: a portrait row is 512 * 4 = 2048 of them and an output
    // row 4096. Row 1 of the second copy starts at 1 * 4096 + 2048 = 6144.
    HalfReadback pixels(portrait.size() * 2);
    const std::size_t row = kSide * 4;
    for (std::size_t y = 0; y < kSide; ++y)
        for (int copy = 0; copy < 2; ++copy)
            std::copy_n(portrait.begin() + std::ptrdiff_t(y * row), row,
                        pixels.begin() + std::ptrdiff_t(y * 2 * row + std::size_t(copy) * row));
    return pixels;
}

// The largest red over `region` of a `width`-pixel frame.
double largestRed(const HalfReadback& pixels, std::size_t width, PixelRegion region) {
    double largest = 0;
    for (std::size_t y = region.y0; y <= region.y1; ++y)
        for (std::size_t x = region.x0; x <= region.x1; ++x) largest = std::max(largest, component(pixels, width, x, y, 0));
    return largest;
}

// Reads the renderer's current entries, so the count has to be taken before another render.
// Entries of other types in the same list are skipped.
long long faceCount(const QXRenderer& renderer) {
    return std::count_if(renderer.faceEntries().begin(), renderer.faceEntries().end(),
                         [](const QXToolMaskEntry& e) { return e.type == QXFaceContourType; });
}

// Replaces the whole mosaic dictionary of an initial document, so the enabled and disabled
// variants differ in that one flag and can be compared pixel by pixel.
ns::Value faceMosaic(bool enabled) {
    return ns::replacingValue(QXMutablePlist(QXInitialToolDocument()), {"mosaic"},
                              ns::Value(ns::Dictionary{{"enabled", ns::Value(enabled)},
                                                       {"size", ns::Value(64)},
                                                       {"source", ns::Value("face")}}));
}

// Checks of the face mosaic's import into shared masks: two stable masks in one undo
// step, the same pixels as the live face mosaic, one person chosen with the other
// untouched, a secure save and reopen, and duplicate mask identities refused.
// `render(document, &rendered)` renders the document's snapshot at time zero on the
// two-person frame.
template <class Render>
void importedFaceChecks(Context& context, QXRenderer& renderer, const ns::Value& snapshot, const HalfReadback& live,
                        Render render) {
    // The bridge works on the probe, which wraps this host. The host is given an enabled face
    // mosaic first, and a failed setup shows in the first check through ready.
    fx::testing::QXDiagnosticManager host;
    const bool ready = QXCreateParameters(&host, nullptr) && QXWriteTools(&host, faceMosaic(true), ns::Time::zero());
    fx::testing::QXToolCanvasProbe probe(&host);
    QXViewerParameterBridge bridge(&probe);
    bridge.setRenderer(&renderer);
    // Plays one menu choice: the payload travels as the item's represented object, the bridge
    // applies it, and the document is read back through the probe. The result is what was stored,
    // not what was asked for.
    auto choose = [&](ns::Value payload) {
        ns::MenuItem item;
        item.setRepresentedObject(std::move(payload));
        bridge.applyMosaicMenu(item);
        return QXReadTools(&probe, ns::Time::zero()).document();
    };

    // Taken after the setup write, so an undo group opened there is not counted against the
    // import.
    const std::int32_t undoBefore = host.undoStarts;
    const ns::Value imported =
        choose(ns::Value(ns::Dictionary{{"importFaces", snapshot}, {"actionTime", snapshot["time"]}}));
    const ns::Value ids = imported["mosaic"]["maskIDs"];
    // One more undo start, with starts and ends equal, means both masks arrived in a single closed
    // undo group.
    context.record("mosaic-import-faces-creates-two-stable-masks-in-one-undo",
                   ready && ids.count() == 2 && QXSharedMasks(imported).count() == 2 &&
                       host.undoStarts == undoBefore + 1 && host.undoEnds == host.undoStarts);
    // The checks below index ids[0] and ids[1], so they are skipped when the import did not yield
    // two. This exit invalidates the bridge just as the normal end does.
    if (ids.count() != 2) return bridge.invalidate();

    {
        bool rendered = false;
        const HalfReadback masked = render(imported, &rendered);
        const Difference d = difference(masked, live);
        context.record("mosaic-imported-selection-matches-live-two-face-render",
                       rendered && d.maxAbsoluteError < 0.002 && d.nonfiniteComponents == 0);
    }
    // The import selected both masks, so toggling the second is expected to drop it and leave
    // ids[0]. The region checks below expect that one to be the left person.
    const ns::Value chosen = choose(ns::Value(ns::Dictionary{{"toggleMask", ids[1]}}));
    {
        bool one = false, none = false;
        const HalfReadback s1 = render(chosen, &one);
        const HalfReadback s0 = render(faceMosaic(false), &none);
        // x 0 to 511 is the left copy and 512 to 1023 the right one. The right half is held to
        // exactly zero, since a tolerance would hide a faint spill from the left.
        const double selectedChange = largestChange(s1, s0, 2 * kSide, {0, kSide - 1, 0, kSide - 1});
        const double unselectedChange = largestChange(s1, s0, 2 * kSide, {kSide, 2 * kSide - 1, 0, kSide - 1});
        context.record("mosaic-selects-one-person-with-other-person-pixel-identical",
                       one && none && selectedChange > 0.05 && unselectedChange == 0.0 &&
                           chosen["mosaic"]["maskIDs"].count() == 1,
                       {{"selectedChange", ns::Value(selectedChange)},
                        {"unselectedChange", ns::Value(unselectedChange)}});
    }
    {
        const QXToolDocument saved = QXReadTools(&probe, ns::Time::zero());
        const std::optional<QXToolDocument> reopened = archivedAndRestored(saved);
        context.record("mosaic-person-selection-survives-secure-save-and-reopen", reopened && *reopened == saved);
    }
    context.record("mosaic-duplicate-mask-identities-rejected",
                   !QXValidToolDocument(ns::replacingValue(chosen, {"mosaic", "maskIDs"},
                                                           ns::Value(ns::Array{ids[0], ids[0]}))));
    bridge.invalidate();
}

}  // namespace

void QXDiagnosticsFaces(Context& context) {
    const std::optional<std::string> fixture = Context::option("QX_DIAGNOSTIC_FACE_FIXTURE");
    if (!fixture) return;
    QXDiagnosticGPU& gpu = context.fixture<QXDiagnosticGPU>();
    const std::shared_ptr<ns::BitmapImageRep> image = ns::BitmapImageRep::imageRepWithContentsOfFile(*fixture);
    context.need("face-real-portrait-fixture-loaded",
                 image && image->pixelsWide() == int(kSide) && image->pixelsHigh() == int(kSide));

    const HalfReadback portrait = portraitPixels(*image);
    const TilePair single = newTiles(gpu.device, kSide, kSide);
    const TilePair pair = newTiles(gpu.device, 2 * kSide, kSide);
    upload(*single.source, portrait);
    upload(*pair.source, twoPeople(portrait));
    QXRenderer renderer;
    const ns::Value noPaths(ns::Dictionary{});

    QXUniforms face = QXToolUniforms(ns::Value(ns::Dictionary{{"type", ns::Value("hsl")}}));
    face.hslHueA = {40, 40, 40, 40};
    face.hslHueB = {40, 40, 40, 40};
    face.skinProtection = {1, 100, 28, 0};
    face.skinFaceOnly = 1;
    // face is complete before it is copied, so unprotected and preview each differ from it in a
    // single field. The x lane of skinProtection acts as the switch.
    QXUniforms unprotected = face;
    unprotected.skinProtection.x = 0;
    QXUniforms preview = face;
    preview.skinVisualize = 1;
    auto step = [&](const TilePair& tiles, const QXUniforms& uniforms, const std::string& name) {
        return render(context.run(), renderer, *tiles.source, *tiles.destination, *gpu.device, uniforms, noPaths, name);
    };
    // A render whose failure fails only the check it belongs to.
    auto attempt = [&](const TilePair& tiles, const QXUniforms& uniforms, const ns::Value& tools, bool* rendered) {
        qx::Error error;
        *rendered = renderer.renderSource(*tiles.source, *tiles.destination, uniforms, noPaths, ns::Value(), tools,
                                          ns::Value(), 0, &error);
        // The destination is read even after a failed render, so callers must combine the flag
        // with whatever they measure on the pixels.
        return read(*tiles.destination, *gpu.device);
    };

    const HalfReadback protectedFrame = step(single, face, "face-protected-production-render");
    {
        const long long faces = faceCount(renderer);
        const auto first = std::find_if(renderer.faceEntries().begin(), renderer.faceEntries().end(),
                                        [](const QXToolMaskEntry& e) { return e.type == QXFaceContourType; });
        // Without a contour entry the search returns end(), which must not be dereferenced; the
        // centre is then reported as 0, 0.
        const bool found = first != renderer.faceEntries().end();
        context.record("face-vision-finds-real-portrait-and-builds-support", faces >= 1,
                       {{"faces", ns::Value(faces)},
                        {"centerX", ns::Value(found ? double(first->parameters.centerX) : 0.0)},
                        {"centerY", ns::Value(found ? double(first->parameters.centerY) : 0.0)}});
    }
    {
        const HalfReadback plain = step(single, unprotected, "face-unprotected-reference-render");
        const double faceDifference = largestChange(protectedFrame, plain, kSide, kFace);
        // The patch has the colour of the face, so a near-zero difference here shows that
        // protection is bound by position and not by colour alone.
        const double backgroundDifference = largestChange(protectedFrame, plain, kSide, kBackground);
        context.record("face-protects-face-color-without-same-hue-background",
                       faceDifference > 0.005 && backgroundDifference < 0.002,
                       {{"faceDifference", ns::Value(faceDifference)},
                        {"backgroundDifference", ns::Value(backgroundDifference)}});
    }
    {
        const HalfReadback weights = step(single, preview, "face-actual-selection-preview-render");
        // Starting below zero lets even an all-black preview yield a position, (0, 0), and the
        // strict comparison keeps the first of equal peaks in row order. The peak is reported for
        // diagnosis and does not decide the check.
        double maximum = -1;
        std::size_t maxX = 0, maxY = 0;
        for (std::size_t y = 0; y < kSide; ++y)
            for (std::size_t x = 0; x < kSide; ++x)
                if (component(weights, kSide, x, y, 0) > maximum) {
                    maximum = component(weights, kSide, x, y, 0);
                    maxX = x, maxY = y;
                }
        const double faceWeight = largestRed(weights, kSide, kFace);
        const double backgroundWeight = largestRed(weights, kSide, kBackground);
        context.record("face-preview-shows-actual-weight-and-excludes-background",
                       faceWeight > 0.01 && backgroundWeight < 0.001,
                       {{"faceWeight", ns::Value(faceWeight)},
                        {"backgroundWeight", ns::Value(backgroundWeight)},
                        {"maximum", ns::Value(maximum)},
                        {"maxX", ns::Value(static_cast<long long>(maxX))},
                        {"maxY", ns::Value(static_cast<long long>(maxY))}});
    }
    {
        // The rows are reversed together with the declared origin, so the renderer is given the
        // same visual picture. Its result comes back upside down and is reversed again before the
        // comparison.
        upload(*single.source, reversedRows(portrait, kSide));
        single.source->setDiagnosticImageOrigin(fx::kImageOriginBottomLeft);
        single.destination->setDiagnosticImageOrigin(fx::kImageOriginBottomLeft);
        const HalfReadback flipped = step(single, face, "face-bottom-origin-production-render");
        // The single pair is shared, so origin and portrait are restored here; later blocks sample
        // kFace in top-down coordinates.
        single.source->setDiagnosticImageOrigin(fx::kImageOriginTopLeft);
        single.destination->setDiagnosticImageOrigin(fx::kImageOriginTopLeft);
        upload(*single.source, portrait);
        const Difference d = difference(protectedFrame, reversedRows(flipped, kSide));
        context.record("face-top-and-bottom-origins-protect-identical-visual-region",
                       d.maxAbsoluteError < 0.003 && d.nonfiniteComponents == 0,
                       {{"maximumError", ns::Value(d.maxAbsoluteError)}});
    }
    {
        const ns::Value mask = QXNewMask(QXMaskKindRectangle);
        // Strength is the one parameter altered. The same preview must exceed 0.01 on the face
        // without the mask, so staying under 0.001 over the whole frame shows that the mask
        // reached the skin weight.
        const ns::Value zeroMask =
            withMaskParameters(mask, maskParametersAtZero(mask, [](QXMaskParameters& p) { p.strength = 0; }));
        const ns::Value tools = ns::replacingValue(emptyToolDocument(), {"baseMasks"},
                                                   ns::Value(ns::Dictionary{{"skin", ns::Value(ns::Array{zeroMask})}}));
        qx::Error error;
        const bool rendered = renderer.renderSource(*single.source, *single.destination, preview, noPaths, ns::Value(),
                                                    tools, &error);
        const HalfReadback weights = read(*single.destination, *gpu.device);
        context.record("face-preview-respects-authored-zero-strength-mask",
                       rendered && largestRed(weights, kSide, {0, kSide - 1, 0, kSide - 1}) < 0.001,
                       {{"error", ns::Value(errorText(error))}});
    }
    {
        QXUniforms off = face;
        // With the base protection off and skinVisualize not set on the uniforms, a weight seen in
        // the frame has to come from the inserted layer's own settings.
        off.skinProtection.x = 0;
        ns::Value tools = emptyToolDocument();
        const std::string layer = QXInsertTool(tools, "skin", "base:skin")["id"].string();
        tools = withLayerValue(tools, layer, "skinStrength", ns::Value(100));
        tools = withLayerValue(tools, layer, "skinVisualize", ns::Value(1));
        qx::Error error;
        const bool rendered =
            renderer.renderSource(*single.source, *single.destination, off, noPaths, ns::Value(), tools, &error);
        const HalfReadback weights = read(*single.destination, *gpu.device);
        context.record("face-independent-layer-uses-own-preview-and-face-mask",
                       rendered && largestRed(weights, kSide, kFace) > 0.01 &&
                           largestRed(weights, kSide, kBackground) < 0.001,
                       {{"error", ns::Value(errorText(error))}});
    }
    {
        qx::Error error;
        const bool rendered =
            renderer.renderSource(*pair.source, *pair.destination, face, noPaths, ns::Value(), ns::Value(), &error);
        const long long faces = faceCount(renderer);
        context.record("face-multiple-people-build-independent-support-regions", rendered && faces == 2,
                       {{"faces", ns::Value(faces)}});
    }

    // The face mosaic.
    QXUniforms plain{};
    QXDefaultUniforms(&plain);
    plain.skinProtection.x = 0;
    plain.primarySectionEnabled = 0;
    {
        bool mosaicked = false, untouched = false;
        const HalfReadback a = attempt(single, plain, faceMosaic(true), &mosaicked);
        const HalfReadback b = attempt(single, plain, faceMosaic(false), &untouched);
        const double faceChange = largestChange(a, b, kSide, kMosaicFace);
        const double backgroundChange = largestChange(a, b, kSide, kBackground);
        context.record("mosaic-real-face-includes-feature-region-and-excludes-background",
                       mosaicked && untouched && faceChange > 0.05 && backgroundChange == 0.0,
                       {{"faceChange", ns::Value(faceChange)}, {"backgroundChange", ns::Value(backgroundChange)}});
    }
    bool liveRendered = false;
    // The frame goes through QXToolRenderSnapshot at time zero, as the imported documents do
    // later, so the two can be compared directly.
    const HalfReadback live = attempt(pair, plain, QXToolRenderSnapshot(faceMosaic(true), ns::Time::zero()), &liveRendered);
    // Fetched before another render can replace the detected boxes; importedFaceChecks sends it on
    // as the menu payload.
    const ns::Value snapshot = renderer.mosaicFaceSnapshot();
    const long long boxes = static_cast<long long>(snapshot["boxes"].count());
    context.record("mosaic-fast-rectangles-detect-two-faces-without-landmarks", liveRendered && boxes == 2,
                   {{"faces", ns::Value(boxes)}});
    if (boxes == 2) {
        // The two faces become shared masks through the viewer's mosaic menu, on a
        // host of their own over the canvas probe.
        auto twoPeopleRender = [&](const ns::Value& document, bool* rendered) {
            return attempt(pair, plain, QXToolRenderSnapshot(document, ns::Time::zero()), rendered);
        };
        importedFaceChecks(context, renderer, snapshot, live, twoPeopleRender);
    }

    // A frame without a face.
    {
        const float colour[4] = {0.35f, 0.18f, 0.1f, 1.0f};
        // A support region kept from an earlier frame could still shield part of this flat colour
        // and set the two renders apart. Nearly equal frames show that without a face the
        // protection acts nowhere, even though its switch is on.
        upload(*single.source, uniformFrame(kSide, kSide, colour));
        const HalfReadback guarded = step(single, face, "face-none-protected-render");
        const HalfReadback reference = step(single, unprotected, "face-none-unprotected-reference");
        const Difference d = difference(guarded, reference);
        context.record("face-no-detection-clears-prior-frame-and-fails-closed",
                       d.maxAbsoluteError < 0.002 && d.nonfiniteComponents == 0);
    }
}

}  // namespace qx::diagnostics
