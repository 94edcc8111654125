// SPDX-License-Identifier: Apache-2.0
// The theme's drawing: surfaces, the soft raised control and the flat workspace bezel.
//
// The soft control is a face gradient over one or two shadow passes, a rim ring of
// width e filled with the even-odd rule, and (light only) a hairline just inside the
// rim. Increased contrast drops the shadows, widens the rim to 1.3 and paints it solid;
// reduced transparency drops the shadows only. All its colours are in the tables below.
#include <algorithm>

#include "appkit/NSGradient.h"
#include "appkit/NSGraphicsContext.h"
#include "appkit/NSShadow.h"
#include "appkit/NSWorkspace.h"
#include "inspector/QXTheme.h"

namespace {

struct RGB {
    double r, g, b;
};

// The default alpha of 1 suits faces, rims and contrast colours; the shadow passes and the
// hairline hand in their own lower alpha.
ns::Color rgb(const RGB& c, double alpha = 1) { return ns::Color::colorWithCalibratedRed(c.r, c.g, c.b, alpha); }

// Face gradients (first, second) by palette and case; a primary row overrides the two
// general rows.
struct FaceColors {
    // The tables below fill these rows by position, so the member order must match the order of
    // their braces. Entry 0 is also the flat fill that casts the shadows.
    RGB active[2], rest[2], primaryPressed[2], primary[2];
};
constexpr FaceColors kDarkFace{{{0.045, 0.05, 0.065}, {0.095, 0.11, 0.13}},
                               {{0.17, 0.18, 0.205}, {0.1, 0.105, 0.12}},
                               {{0.25, 0.22, 0.43}, {0.1, 0.29, 0.35}},
                               {{0.35, 0.27, 0.62}, {0.12, 0.4, 0.48}}};
constexpr FaceColors kLightFace{{{0.79, 0.87, 0.93}, {0.91, 0.96, 0.99}},
                                {{0.96, 0.985, 1.0}, {0.85, 0.92, 0.97}},
                                {{0.66, 0.73, 0.9}, {0.5, 0.77, 0.83}},
                                {{0.76, 0.77, 0.96}, {0.55, 0.85, 0.9}}};

// Shadows.
constexpr RGB kDarkGlow{0.36, 0.72, 0.83};
constexpr RGB kLightDropShadow{0.37, 0.55, 0.66};

// Rims.
constexpr RGB kDarkContrastRim{0.65, 0.79, 0.88};
constexpr RGB kLightContrastRim{0.33, 0.49, 0.6};
constexpr RGB kDarkActiveRim[2] = {{0.15, 0.22, 0.29}, {0.41, 0.59, 0.69}};
constexpr RGB kLightActiveRim[2] = {{0.56, 0.71, 0.81}, {0.98, 1, 1}};
// The four stops are spread evenly along the diagonal, at 0, 1/3, 2/3 and 1. QXDrawSoftControl
// reads exactly four entries here but two from an active rim, so a changed length needs a change
// there too.
constexpr RGB kDarkRestRim[4] = {{0.7, 0.82, 0.91}, {0.28, 0.4, 0.51}, {0.16, 0.24, 0.29}, {0.38, 0.53, 0.61}};
constexpr RGB kLightRestRim[4] = {{1, 1, 1}, {0.8, 0.89, 0.95}, {0.55, 0.72, 0.83}, {0.96, 0.99, 1.0}};

// The light palette's hairline.
constexpr RGB kLightHairline{0.4, 0.6, 0.73};

ns::BezierPath roundedRect(const ns::Rect& rect, double radius) {
    return ns::BezierPath::bezierPathWithRoundedRect(rect, radius, radius);
}

}  // namespace

namespace qx {

void softGradient(const ns::BezierPath& path, const std::vector<ns::Color>& colors) {
    ns::GraphicsContext* ctx = ns::GraphicsContext::currentContext();
    if (!ctx) return;
    const ns::Rect b = path.bounds();
    ctx->saveGraphicsState();
    // The clip follows the path's own winding rule, which is how the even-odd rim gets colour in
    // its ring alone. It stays in force until the restore below.
    path.addClip();
    const bool flipped = ctx->isFlipped();
    // The larger y is the top in an unflipped context and the bottom in a flipped one. For bounds
    // 100 x 20 at the origin the run is (0,20) to (100,0) unflipped and (0,0) to (100,20) flipped.
    const ns::Point start = flipped ? ns::Point{b.minX(), b.minY()} : ns::Point{b.minX(), b.maxY()};
    const ns::Point end = flipped ? ns::Point{b.maxX(), b.maxY()} : ns::Point{b.maxX(), b.minY()};
    ns::Gradient(colors).drawFromPoint(start, end,
                                       ns::GradientDrawsBeforeStartingLocation | ns::GradientDrawsAfterEndingLocation);
    ctx->restoreGraphicsState();
}

void drawWorkspaceControl(const ns::Rect& rect, bool pressed) {
    ns::GraphicsContext* ctx = ns::GraphicsContext::currentContext();
    if (!ctx) return;
    const bool light = QXThemeIsLight();
    const bool contrast = ns::Workspace::shared().accessibilityDisplayShouldIncreaseContrast();
    // A 100 x 24 rect gives a 98 x 20 bezel at offset (1,2). The inset leaves room for the stroke,
    // which is centred on the path and reaches 0.75 outside it at the contrast width of 1.5.
    ns::BezierPath path = roundedRect(ns::InsetRect(rect, 1, 2), 3);
    ctx->saveGraphicsState();
    ns::Color::colorWithCalibratedWhite(light ? (pressed ? 0.72 : 0.81) : (pressed ? 0.19 : 0.25), 1).setFill();
    path.fill();
    ns::Color::colorWithCalibratedWhite(light ? 0.57 : 0.34, 1).setStroke();
    path.setLineWidth(contrast ? 1.5 : 0.5);
    path.stroke();
    ctx->restoreGraphicsState();
}

}  // namespace qx

// An unknown role comes back from QXThemeColor as white, so these four names must stay in step
// with the palette tables.
void QXDrawThemeSurface(const ns::BezierPath& path, bool card) {
    if (!ns::GraphicsContext::currentContext()) return;
    const ns::Gradient gradient(QXThemeColor(card ? "card" : "background"),
                                QXThemeColor(card ? "cardEnd" : "backgroundEnd"));
    gradient.drawInBezierPath(path, 35);
}

// The layers go from back to front: shadows, face, rim, hairline. The face has to follow the
// shadow passes because it covers their flat fill.
void QXDrawSoftControl(bool selected, bool primary, bool pressed, const ns::Rect& rect, double radius) {
    ns::GraphicsContext* ctx = ns::GraphicsContext::currentContext();
    if (!ctx) return;
    const ns::Workspace& workspace = ns::Workspace::shared();
    const bool contrast = workspace.accessibilityDisplayShouldIncreaseContrast();
    const bool reduce = contrast || workspace.accessibilityDisplayShouldReduceTransparency();
    const bool dark = QXThemeIndex() == QXThemeDarkIndex;
    const bool active = selected || pressed;
    const ns::BezierPath outer = roundedRect(rect, radius);

    const FaceColors& face = dark ? kDarkFace : kLightFace;
    // A primary control that is selected but not pressed keeps its normal primary face; selection
    // then shows only in the missing shadows and the active rim.
    const RGB* pair = primary ? (pressed ? face.primaryPressed : face.primary) : (active ? face.active : face.rest);
    const ns::Color first = rgb(pair[0]);
    const ns::Color second = rgb(pair[1]);

    ctx->saveGraphicsState();
    if (!pressed && !selected && !reduce) {
        // "Down the screen" is +y in a flipped context.
        const double down = ctx->isFlipped() ? 1 : -1;
        // Each pass has its own saved state, since a shadow left set would also apply to the next
        // pass and to the gradients that follow.
        auto shadowPass = [&](ns::Color colour, ns::Size offset, double blur) {
            ctx->saveGraphicsState();
            ns::Shadow shadow;
            shadow.setShadowColor(std::move(colour));
            shadow.setShadowOffset(offset);
            shadow.setShadowBlurRadius(blur);
            shadow.set();
            first.setFill();
            outer.fill();
            ctx->restoreGraphicsState();
        };
        if (dark) {
            shadowPass(rgb(kDarkGlow, primary ? 0.42 : 0.21), {0, 0}, primary ? 4 : 3);
        } else {
            // With `down` at 1 the offsets are (2,2) and (-1.5,-1.5); at -1 they are (2,-2) and
            // (-1.5,1.5), so the tinted and the white shadow fall on opposite corners.
            shadowPass(rgb(kLightDropShadow, 0.28), {2, 2 * down}, 3.5);
            shadowPass(ns::Color::colorWithCalibratedWhite(1, 0.9), {-1.5, -1.5 * down}, 2.5);
        }
    }

    qx::softGradient(outer, {first, second});

    const double e = contrast ? 1.3 : 1.0;
    ns::BezierPath rim = outer;
    // Reducing the radius by the inset keeps the ring equally wide round the corners: radius 6
    // becomes 5, or 4.7 with increased contrast. The floor of 0 covers radii smaller than the
    // inset.
    rim.appendBezierPath(roundedRect(ns::InsetRect(rect, e, e), std::max(radius - e, 0.0)));
    // Points inside both outlines are counted twice and so left out. Under the non-zero rule two
    // outlines running the same way would fill completely and hide the face.
    rim.setWindingRule(ns::WindingRule::EvenOdd);
    if (contrast) {
        rgb(dark ? kDarkContrastRim : kLightContrastRim).setFill();
        rim.fill();
    } else if (active) {
        const RGB* c = dark ? kDarkActiveRim : kLightActiveRim;
        qx::softGradient(rim, {rgb(c[0]), rgb(c[1])});
    } else {
        const RGB* c = dark ? kDarkRestRim : kLightRestRim;
        qx::softGradient(rim, {rgb(c[0]), rgb(c[1]), rgb(c[2]), rgb(c[3])});
    }

    if (!dark) {
        // Centred 1.5 in and 0.5 wide, the line covers 1.25 to 1.75 from the edge, clear of the
        // normal rim that ends at 1.
        ns::BezierPath line = roundedRect(ns::InsetRect(rect, 1.5, 1.5), std::max(radius - 1.5, 0.0));
        line.setLineWidth(0.5);
        rgb(kLightHairline, contrast ? 0.35 : 0.12).setStroke();
        line.stroke();
    }
    ctx->restoreGraphicsState();
}
