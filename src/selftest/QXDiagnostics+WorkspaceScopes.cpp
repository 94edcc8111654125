// SPDX-License-Identifier: Apache-2.0
// Self-test checks of the workspace window's scope pane and tracking panel, and of
// the renderer's final-output scope samples as the pane uses them.
//
// The window is fixture A of the window group (the fake workspace host, a panel that
// is never ordered in, a real renderer), shown again: four plots that stay visible
// while tools are edited, each an image with an accessible title; the tracking panel
// that replaces the plots while a tracker runs, asks the analysis to stop, and gives
// the plots back. Then the renderer's samples: un-premultiplied and converted from the
// tile's real colour space, all four rasters published, one small sample kept while
// hidden and replayed only for its own time, never across renderer instances, and no
// old frame after a new session. The pane's checks run inside the window group, the
// samples are a group of their own after the workspace's LUT commits.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "appkit/NSApplication.h"
#include "appkit/NSButton.h"
#include "appkit/NSSegmentedControl.h"
#include "appkit/NSSplitView.h"
#include "colorsync/CGColorSpace.h"
#include "effect/QXNotifications.h"
#include "effect/QXToolState.h"
#include "foundation/NSNotificationCenter.h"
#include "fxplug/testing/QXDiagnosticTile.h"
#include "fxplug/testing/QXWorkspaceDiagnosticHost.h"
#include "metal/MTLDevice.h"
#include "metal/MTLHalf.h"
#include "metal/MTLTexture.h"
#include "renderer/QXRenderer.h"
#include "renderer/QXScopeSample.h"
#include "selftest/QXDiagnosticGPU.h"
#include "selftest/QXDiagnosticChecks.h"
#include "selftest/QXDiagnosticRun.h"
#include "selftest/QXWorkspaceFixtures.h"
#include "workspace/QXColorWorkspace.h"
#include "workspace/QXScopePlot.h"
#include "workspace/QXTrackingPreview.h"

namespace qx::diagnostics {

namespace {

// It accepts any metadata that is not nil, so it waits for a new sample only if the old metadata
// was cleared first; the callers below rely on a new scope session for that. They ignore the
// returned bool, because a wait that runs out leaves the metadata nil and the check that follows
// then fails.
bool waitForMetadata(const QXRenderer& renderer) {
    return Context::waitUntil([&] { return !renderer.scopeMetadata().isNil(); }, 5, 0.005);
}

// The value is the numerator over 24, so frames(8) is 8/24 of a second. The checks below look for
// that same numerator under "timeValue" in the metadata.
ns::Time frames(std::int64_t value) { return ns::Time::make(value, 24); }

// The tracker's first preview frame of a pass: an ellipse over one red pixel, half
// way through six frames.
ns::Dictionary firstTrackingFrame() {
    // Value-initialised, so the fields not assigned below are zero.
    QXMaskParameters p{};
    p.version = 1;
    p.kind = QXMaskKindEllipse;
    p.centerX = p.centerY = 0.5f;
    p.width = p.height = 0.3f;
    p.feather = 0.25f;
    p.strength = 1;
    p.gradientWidth = 0.3f;
    p.imageAspect = 1;
    p.hueCoreHalfWidth = 1.0f / 12;
    p.hueSoftWidth = 1.0f / 24;
    p.neutralChromaLow = 0.002f;
    p.neutralChromaHigh = 0.02f;
    p.saturationRange = {0, 1, 0, 0};
    p.lightnessRange = {0, 1, 0, 0};
    p.inputWhite = 1;
    p.inputGamma = 1;
    p.outputWhite = 1;
    // The entries must agree with each other and with the checks: 1 × 1 pixel needs the four
    // "rgba" bytes, 3 completed of 6 gives the progress of 0.5, and the time 0.08 is looked for as
    // "0.080" in the image's accessibility label.
    return {{"tracking", true},
            {"message", "正向 · 3 / 6 帧 · 50%"},
            {"shape", QXMaskParametersData(p)},
            {"rgba", ns::Value::data(std::vector<std::uint8_t>{255, 0, 0, 255})},
            {"width", 1},
            {"height", 1},
            {"time", 0.08},
            {"aspect", 1},
            {"total", 6},
            {"completed", 3}};
}

bool contains(const std::string& text, const char* fragment) { return text.find(fragment) != std::string::npos; }

// A 4 × 4 tile in extended linear sRGB, every pixel (0.125, 0.25, 0.375, 0.5)
// premultiplied by its alpha of 0.5.
std::unique_ptr<fx::testing::QXDiagnosticTile> scopeTile(const std::shared_ptr<mtl::Device>& device) {
    auto tile = fx::testing::QXDiagnosticTile::create(device, 4, 4);
    if (!tile) return tile;
    // The tile is tagged as linear, so a sample that skipped the colour conversion would keep its
    // linear numbers and miss the expected values.
    tile->setDiagnosticColorSpace(cg::CGColorSpaceCreateWithName(cg::kCGColorSpaceExtendedLinearSRGB));
    const float pixel[4] = {0.125f, 0.25f, 0.375f, 0.5f};
    // 4 × 4 pixels of four components make 64 halves. One row is 4 pixels of 8 bytes, which is the
    // 32 passed to replaceRegion.
    std::vector<std::uint16_t> halves(64);
    for (std::size_t i = 0; i < halves.size(); ++i) halves[i] = mtl::halfFromFloat(pixel[i % 4]);
    tile->texture->replaceRegion(mtl::Region::make2D(0, 0, 4, 4), 0, halves.data(), 32);
    return tile;
}

// The index counts floats, not pixels: with four floats a pixel, 0 to 3 are the first pixel's
// components. There is no range check here, so the caller must have checked the size of the data
// first. The copy avoids any demand on the alignment of the bytes.
double previewFloat(const ns::Value& preview, std::size_t index) {
    float value = 0;
    std::memcpy(&value, preview.bytes().data() + index * sizeof(float), sizeof(float));
    return value;
}

// Fixture A's window as the window group has it open.
struct ShownWorkspace {
    // These are references into the fixture and own nothing, so a ShownWorkspace must not outlive
    // it.
    fx::testing::QXWorkspaceDiagnosticHost& host;
    QXRenderer& renderer;
    QXColorWorkspace& workspace;
};

ShownWorkspace shownWorkspace(Context& context) {
    ns::Application::shared();
    // The three members are dereferenced at once, so the fixture must already hold its host,
    // renderer and workspace.
    QXWorkspaceFixture& a = QXWorkspaceFixtureA(context);
    return {*a.host, *a.renderer, *a.workspace};
}

}  // namespace

void QXDiagnosticsWorkspaceScopePlots(Context& context) {
    const ShownWorkspace shown = shownWorkspace(context);
    QXColorWorkspace* const workspace = &shown.workspace;
    QXRenderer& renderer = shown.renderer;
    QXWorkspaceRoot& root = *workspace->root();
    {
        bool tabs = false;
        // Only direct subviews of the root are looked at; a segmented control deeper in the tree,
        // such as one inside an editor, does not count as root tabs.
        for (const auto& view : root.subviews()) tabs = tabs || dynamic_cast<ns::SegmentedControl*>(view.get());
        // The split view is tested for null before its subviews are counted, so a missing one
        // fails the check instead of ending the run.
        const bool pass = !tabs && workspace->scopePlots().size() == 4 && !workspace->scopePane()->isHidden() &&
                          renderer.scopeEnabled() && workspace->splitView() &&
                          workspace->splitView()->subviews().size() == 3;
        context.record("workspace-layer-driven-editing-has-no-root-tabs-and-four-persistent-scopes", pass,
                       {{"rootTabs", ns::Value(tabs)},
                        {"plots", ns::Value(static_cast<long long>(workspace->scopePlots().size()))},
                        {"scopePaneHidden", ns::Value(workspace->scopePane()->isHidden())},
                        {"scopeEnabled", ns::Value(renderer.scopeEnabled())}});
    }
    {
        // Starting from the count keeps an empty list from passing, since the loop would then have
        // nothing to reject.
        bool pass = workspace->scopePlots().size() == 4;
        for (const auto& plot : workspace->scopePlots()) {
            pass = pass && plot->isAccessibilityElement() && !plot->accessibilityLabel().empty();
        }
        context.record("workspace-all-four-scope-images-have-accessible-titles", pass);
    }
}

void QXDiagnosticsWorkspaceScopeShortcut(Context& context) {
    const ShownWorkspace shown = shownWorkspace(context);
    // The editor mode is compared with 0, not with a value read beforehand, so this check needs
    // the window to arrive here in mode 0 with capture already on.
    shown.workspace.showPage("scopes");
    context.record("workspace-scope-shortcut-preserves-adjustment-editor-and-capture",
                   shown.workspace.editorMode() == 0 && shown.renderer.scopeEnabled(),
                   {{"editorMode", ns::Value(shown.workspace.editorMode())},
                    {"scopeEnabled", ns::Value(shown.renderer.scopeEnabled())}});
}

void QXDiagnosticsWorkspaceTrackingPreview(Context& context) {
    const ShownWorkspace shown = shownWorkspace(context);
    QXColorWorkspace* const workspace = &shown.workspace;
    fx::testing::QXWorkspaceDiagnosticHost& host = shown.host;
    // The tracking panel.
    ns::NotificationCenter& center = ns::NotificationCenter::defaultCenter();
    // Either pointer may be null. Each use below is guarded, so a missing panel or plot becomes a
    // failed check.
    QXTrackingPreview* tracking = workspace->trackingPreview();
    const QXScopePlot* firstPlot = workspace->plot();
    center.post(QXToolTrackingStatus, &host, ns::Value(firstTrackingFrame()));
    // The check below reads the image's frame, so the layout is brought up to date here instead of
    // being left to a later display pass.
    if (tracking) tracking->layoutSubtreeIfNeeded();
    {
        // The first plot stands for the plots as a whole: the panel must be visible and the plot
        // hidden at the same time. The image is dereferenced only once this holds.
        bool pass = tracking && firstPlot && !tracking->isHidden() && firstPlot->isHidden();
        if (pass) {
            const QXTrackingPreviewImage& image = *tracking->preview();
            // 3 / 6 is exactly representable as 0.5, so the progress can be compared without a
            // tolerance.
            pass = tracking->progress()->accessibilityValue().doubleValue() == 0.5 &&
                   contains(image.accessibilityLabel(), "0.080") && image.clipsToBounds() &&
                   image.frame().width() > 200 && image.frame().height() > 120;
        }
        context.record("workspace-tracking-preview-replaces-scopes-with-readable-progress-and-image", pass);
    }
    {
        bool cancelled = false;
        // The flag latches, so a later notification with another direction cannot clear it. It is
        // declared before the observer because the block captures it by reference and must not
        // outlast it.
        ns::ScopedObserver observer(center, center.addObserver(QXToolTrack, &host, [&](const ns::Notification& n) {
                                        cancelled = cancelled || n.userInfo["direction"].integerValue() == 9;
                                    }));
        bool pass = tracking && firstPlot;
        if (pass) {
            // The same button is clicked twice with different meanings. This first click, while
            // tracking runs, must post the stop request, which the observer recognises by
            // direction 9.
            tracking->actionButton()->performClick();
            // The observer goes away before the second click, so only the first one can set the
            // flag.
            observer.reset();
            // The check plays the analysis's part and reports the end of the pass. This status
            // carries no picture and no time, so a label that still says "0.080" shows that the
            // last frame was kept.
            center.post(QXToolTrackingStatus, &host,
                        ns::Value(ns::Dictionary{{"message", "已取消；保留最后连续可信轨迹"}, {"tracking", false}}));
            pass = !tracking->isHidden() && contains(tracking->preview()->accessibilityLabel(), "0.080") &&
                   tracking->actionButton()->title() == "返回示波器";
            // With tracking over, this click dismisses the panel, which must hide itself and bring
            // the plots back.
            tracking->actionButton()->performClick();
            pass = pass && cancelled && tracking->isHidden() && !firstPlot->isHidden();
        }
        context.record("workspace-preview-stop-routes-to-analysis-and-dismiss-restores-scopes", pass,
                       {{"cancelled", ns::Value(cancelled)}});
    }
}

void QXDiagnosticsWorkspaceScopeSession(Context& context) {
    QXRenderer& renderer = shownWorkspace(context).renderer;
    // A new session after a measured one shows neither its numbers nor its picture.
    renderer.setScopeEnabled(false);
    // No time is passed and no tile is captured after this, so anything the renderer still shows
    // would be left over from the earlier session.
    renderer.setScopeEnabled(true);
    {
        Comparisons compared;
        // The && stops at the first comparison that fails, so the details then hold nothing about
        // the ones after it.
        const bool held = compared.holds("renderer.scopeMetadata().isNil()", renderer.scopeMetadata().isNil()) &&
                          compared.holds("renderer.scopePreview().isNil()", renderer.scopePreview().isNil());
        context.record("workspace-new-scope-session-clears-old-frame", held, compared.details());
    }
    // Capture is switched off before the queue is waited for, so the next user of this shared
    // renderer does not start with scope work under way.
    renderer.setScopeEnabled(false);
    renderer.waitForScopeQueue();
    QXWorkspacePause();
}

void QXDiagnosticsWorkspaceFinalOutput(Context& context) {
    QXWorkspaceFixture& a = QXWorkspaceFixtureA(context);
    QXRenderer& renderer = *a.renderer;
    // The renderer's final-output samples.
    QXDiagnosticGPU& gpu = context.fixture<QXDiagnosticGPU>();
    const std::shared_ptr<mtl::Device> device = gpu.device ? gpu.device : mtl::CreateSystemDefaultDevice();
    // Without a tile nothing is captured and every sample check fails.
    const auto tile = scopeTile(device);

    renderer.setScopeEnabled(true);
    renderer.captureScopeTile(tile.get(), frames(7));
    waitForMetadata(renderer);
    // Kept beyond this check: the hidden capture of frame 8 below must leave the published
    // metadata equal to this.
    const ns::Value m1 = renderer.scopeMetadata();
    {
        const ns::Value preview = renderer.scopePreview();
        // 57600 pixels of four 4-byte floats make 921600 bytes. The size is settled before
        // previewFloat reads any of them.
        bool pass = m1["converted"].boolValue() && m1["valid"].integerValue() == 57600 && preview.isData() &&
                    preview.bytes().size() == 921600;
        if (pass) {
            // Dividing by the alpha of 0.5 turns 0.125, 0.25 and 0.375 into 0.25, 0.5 and 0.75,
            // and the sRGB curve takes these to about 0.5371, 0.7354 and 0.8808. Alpha is not a
            // colour and must come through as exactly 0.5.
            pass = std::abs(previewFloat(preview, 0) - 0.537099) <= 0.003 &&
                   std::abs(previewFloat(preview, 1) - 0.735357) <= 0.003 &&
                   std::abs(previewFloat(preview, 2) - 0.880825) <= 0.003 && previewFloat(preview, 3) == 0.5;
        }
        context.record("workspace-final-output-sample-unpremultiplies-and-converts-real-icc", pass);
    }
    // A missing raster, or one that is not data, has length zero, so it fails its comparison
    // instead of being read.
    const auto length = [](const ns::Value& metadata, const char* key) {
        return metadata[key].isData() ? metadata[key].bytes().size() : std::size_t{0};
    };
    {
        Comparisons compared;
        const bool held = compared.same("length(m1, 'waveform') == 327680", length(m1, "waveform"), 327680) &&
                          compared.same("length(m1, 'parade') == 983040", length(m1, "parade"), 983040) &&
                          compared.same("length(m1, 'histogram') == 4096", length(m1, "histogram"), 4096) &&
                          compared.same("length(m1, 'vectorscope') == 262144", length(m1, "vectorscope"), 262144) &&
                          compared.holds("m1['wholeImage'].boolValue()", m1["wholeImage"].boolValue());
        context.record("workspace-final-output-worker-publishes-real-scope-rasters", held, compared.details());
    }

    renderer.setScopeEnabled(false);
    // Captured while the scopes are off, and at another time than m1, so that a kept sample and a
    // published one can be told apart.
    renderer.captureScopeTile(tile.get(), frames(8));
    // The check expects that nothing happens, so there is no event to wait for; the pause gives
    // unwanted processing time to show itself.
    QXWorkspacePause();
    {
        const QXScopeSampleRef latest = renderer.scopeLatest();
        // Published metadata must still be frame 7's while the latest sample is already frame 8's,
        // with no work pending.
        const bool pass = renderer.scopeMetadata() == m1 && latest && latest->pixels().isData() &&
                          latest->pixels().bytes().size() == 921600 &&
                          latest->metadata()["timeValue"].integerValue() == 8 && !renderer.scopePending();
        context.record("workspace-hidden-scope-retains-only-one-small-final-sample-without-processing", pass);
    }

    // The requested time matches the kept sample and no tile is captured in between, so whatever
    // is published now can only come from the cache.
    renderer.setScopeEnabled(true, frames(8));
    waitForMetadata(renderer);
    {
        const ns::Value metadata = renderer.scopeMetadata();
        const bool pass = metadata["timeValue"].integerValue() == 8 && renderer.scopePreview().isData() &&
                          renderer.scopePreview().bytes().size() == 921600 && length(metadata, "vectorscope") == 262144;
        context.record("workspace-opening-paused-frame-replays-cached-final-output-without-render-or-parameter-edit",
                       pass);
    }

    renderer.setScopeEnabled(false);
    // The cache still holds frame 8, so a request for frame 9 must find nothing to replay.
    renderer.setScopeEnabled(true, frames(9));
    QXWorkspacePause();
    {
        Comparisons compared;
        const bool held = compared.holds("renderer.scopeMetadata().isNil()", renderer.scopeMetadata().isNil()) &&
                          compared.holds("renderer.scopePreview().isNil()", renderer.scopePreview().isNil());
        context.record("workspace-opening-another-time-never-presents-a-stale-frame", held, compared.details());
    }

    // The session opened for frame 9 is still on and its metadata is nil, so the wait below ends
    // with this capture.
    renderer.captureScopeTile(tile.get(), frames(9));
    waitForMetadata(renderer);
    {
        Comparisons compared;
        const bool held = compared.same("renderer.scopeMetadata()['timeValue'].integerValue() == 9",
                                        renderer.scopeMetadata()["timeValue"].integerValue(), 9);
        context.record("workspace-new-live-frame-replaces-rejected-cache", held, compared.details());
    }

    {
        // It asks for the very time the first renderer has just captured, so a cache shared
        // between instances would show up here.
        QXRenderer second;
        second.setScopeEnabled(true, frames(9));
        QXWorkspacePause();
        {
            Comparisons compared;
            const bool held = compared.holds("second.scopeMetadata().isNil()", second.scopeMetadata().isNil()) &&
                              compared.holds("second.scopePreview().isNil()", second.scopePreview().isNil());
            context.record("workspace-scope-cache-never-crosses-plugin-instances", held, compared.details());
        }
        second.setScopeEnabled(false);
    }

    // The fixture's renderer is left with capture off and its queue drained, as it was after the
    // session check.
    renderer.setScopeEnabled(false);
    renderer.waitForScopeQueue();
    QXWorkspacePause();
}

}  // namespace qx::diagnostics
