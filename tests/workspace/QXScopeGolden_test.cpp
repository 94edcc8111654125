// SPDX-License-Identifier: Apache-2.0
// The scope pane's views as the user sees them, drawn by their own classes in the
// light and the dark appearance: the four plots of one measurement in the pane's
// 2 × 2 grid, and the tracking panel during a clone-stamp pass.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "appkit/NSBitmapImageRep.h"
#include "effect/QXToolState.h"
#include "WorkspaceTestSupport.h"
#include "workspace/QXScopePlot.h"
#include "workspace/QXTrackingPreview.h"
#include "workspace/QXWorkspaceLayout.h"

namespace {

using qxtest::cachedDisplay;
// Root view for the snapshots, standing in for the workspace pane that holds the plots and the
// panel.
class Pane : public ns::View {
public:
    using View::View;
    // Puts the origin at the top left, so subview frames with a larger y lie further down.
    bool isFlipped() const override { return true; }
};

// Only this root view is given the appearance; the tests set none on the views they add to it. The
// grey backing follows the same flag.
std::shared_ptr<Pane> pane(ns::Size size, bool dark) {
    auto view = std::make_shared<Pane>(ns::Rect{{0, 0}, size});
    view->setAppearanceName(dark ? ns::NSAppearanceNameDarkAqua : ns::NSAppearanceNameAqua);
    // Comes before the colour is set, since the next line writes to the layer.
    view->setWantsLayer(true);
    view->layer()->backgroundColor = ns::Color::colorWithWhite(dark ? 0.145 : 0.88);
    return view;
}

// A raster of width × 256 transparent pixels with a trace per column: a ramp that
// rises across each of `bands` equal bands, in that band's colour.
ns::Value traces(int width, int bands) {
    // Zero filled, so pixels off the trace keep alpha 0.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(width) * 256 * 4, 0);
    // The width must divide evenly by the bands, or the last columns would get a band number past
    // the end. Both uses give 320 columns a band: 320 / 1 and 960 / 3.
    const int bandWidth = width / bands;
    for (int x = 0; x < width; ++x) {
        const int band = x / bandWidth;
        // Dividing by bandWidth - 1 makes t reach exactly 1 in a band's last column; a band one
        // column wide would divide by zero.
        const double t = double(x % bandWidth) / (bandWidth - 1);
        // Row 0 is the top, so y falls from 230 to 30 as t rises. With the two rows of thickness
        // either side the trace spans rows 28 to 232, inside the 256.
        const int y = 230 - static_cast<int>(std::lround(t * 200));
        for (int dy = -2; dy <= 2; ++dy) {
            std::uint8_t* p = &bytes[(static_cast<std::size_t>(y + dy) * width + x) * 4];
            // A single band lights all three channels and gives a near-white trace; otherwise each
            // band lights its own channel, in the order red, green, blue.
            p[0] = bands == 1 || band == 0 ? 200 : 40;
            p[1] = bands == 1 || band == 1 ? 220 : 40;
            p[2] = bands == 1 || band == 2 ? 200 : 40;
            p[3] = 255;
        }
    }
    return ns::Value::data(std::move(bytes));
}

// A vectorscope raster: a cloud of warm points around the skin-tone direction.
ns::Value cloud() {
    std::vector<std::uint8_t> bytes(256 * 256 * 4, 0);
    for (int i = 0; i < 400; ++i) {
        // The radius runs from 20 to 78.5 and the angle from 1.9 to 2.284 radians, so every point
        // lies up and to the left of the centre and well inside the raster. The periods 40 and 97
        // share no factor, so no radius and angle pair repeats within 400 points.
        const double r = 20 + (i % 40) * 1.5, a = 2.1 + 0.004 * (i % 97) - 0.2;
        const int x = 128 + static_cast<int>(std::lround(r * std::cos(a)));
        // Subtracted because rows count downwards while the angle is measured counterclockwise.
        const int y = 128 - static_cast<int>(std::lround(r * std::sin(a)));
        std::uint8_t* p = &bytes[(static_cast<std::size_t>(y) * 256 + x) * 4];
        p[0] = 235, p[1] = 190, p[2] = 150, p[3] = 255;
    }
    return ns::Value::data(std::move(bytes));
}

// Four channels of 256 bins, stored one after another as 32-bit counts: 4096 bytes. Each is a bell
// peaking at 5000, centred on bin 80, 110, 140 or 170 so that the curves overlap without
// coinciding.
ns::Value counts() {
    std::vector<std::uint32_t> all(1024, 0);
    for (int c = 0; c < 4; ++c) {
        const double centre = 80 + 30 * c;
        for (int j = 0; j < 256; ++j) {
            all[static_cast<std::size_t>(c * 256 + j)] =
                static_cast<std::uint32_t>(std::lround(5000 * std::exp(-std::pow((j - centre) / 35, 2))));
        }
    }
    return ns::Value::data(all.data(), all.size() * 4);
}

TEST(QXScopeGolden, FourPlotsOfOneMeasurementInBothAppearances) {
    // The raster widths have to be the ones each mode expects, because a plot makes no picture
    // from data of another length.
    const ns::Value metadata(ns::Dictionary{{"waveform", traces(320, 1)},
                                            {"parade", traces(960, 3)},
                                            {"vectorscope", cloud()},
                                            {"histogram", counts()},
                                            {"domain", "sRGB 显示参考"},
                                            {"valid", 57600}});
    for (const bool dark : {false, true}) {
        const auto view = pane({480, 300}, dark);
        const QXWorkspaceScopeFrames frames = QXWorkspaceScopeLayout(480, 300);
        // The mode number also indexes the layout's frames, so each plot lands in its own cell.
        for (int mode = 0; mode < 4; ++mode) {
            auto plot = std::make_shared<QXScopePlot>(frames.plots[mode], mode);
            plot->setMetadata(metadata);
            view->addSubview(plot);
        }
        qxtest::expectMatchesWorkspaceGolden(*cachedDisplay(*view), dark ? "scope-plots-dark" : "scope-plots-light");
    }
    // Before the first measurement every plot waits for a picture.
    const auto waiting = pane({240, 150}, true);
    auto plot = std::make_shared<QXScopePlot>(ns::Rect{0, 0, 240, 150}, QXScopeModeVectorscope);
    plot->setMetadata(ns::Value());
    waiting->addSubview(plot);
    qxtest::expectMatchesWorkspaceGolden(*cachedDisplay(*waiting), "scope-plot-waiting");
}

TEST(QXScopeGolden, TrackingPanelDuringAStampPassInBothAppearances) {
    std::vector<std::uint8_t> rgba;
    for (int y = 0; y < 36; ++y) {
        for (int x = 0; x < 64; ++x) {
            // Red grows to the right (60 to 186) and green downwards (80 to 185), so a mirrored or
            // turned picture would differ from the golden. No value exceeds a byte.
            rgba.insert(rgba.end(), {std::uint8_t(60 + 2 * x), std::uint8_t(80 + 3 * y), std::uint8_t(140), 255});
        }
    }
    QXMaskParameters target{};
    target.version = 1;
    target.kind = QXMaskKindEllipse;
    target.centerX = 0.62f, target.centerY = 0.45f, target.width = 0.25f, target.height = 0.35f, target.angle = 0.3f;
    target.strength = 1, target.imageAspect = 16.0f / 9.0f;
    // Copied after the shared fields are set, so the source keeps the target's kind, size,
    // strength and aspect and differs only in centre and angle.
    QXMaskParameters source = target;
    source.centerX = 0.3f, source.centerY = 0.55f, source.angle = 0;
    // Having a sourceShape is what makes the panel show a stamp pass instead of a plain mask. The
    // width and height must match the byte count, 64 × 36 × 4, and 3 of 6 fills half the bar.
    const ns::Value status(ns::Dictionary{{"tracking", true},
                                          {"mask", "stamp-1"},
                                          {"message", "正向 · 3 / 6 帧 · 50%"},
                                          {"rgba", ns::Value::data(std::move(rgba))},
                                          {"width", 64},
                                          {"height", 36},
                                          {"aspect", 16.0 / 9.0},
                                          {"time", 1.25},
                                          {"shape", QXMaskParametersData(target)},
                                          {"sourceShape", QXMaskParametersData(source)},
                                          {"completed", 3},
                                          {"total", 6}});
    for (const bool dark : {false, true}) {
        const auto view = pane({320, 280}, dark);
        auto panel = QXTrackingPreview::create([](ns::Control&) {});
        panel->setFrame(view->bounds());
        view->addSubview(panel);
        // A new panel starts hidden, so it has to be shown before it is drawn.
        panel->setHidden(false);
        panel->applyUpdate(status);
        // Gives the panel's subviews their frames before the snapshot is taken.
        view->layoutSubtreeIfNeeded();
        qxtest::expectMatchesWorkspaceGolden(*cachedDisplay(*view), dark ? "tracking-preview-dark" : "tracking-preview-light");
    }
}

}  // namespace
