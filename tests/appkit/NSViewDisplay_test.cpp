// SPDX-License-Identifier: Apache-2.0
// The display pass into bitmaps: views do not clip unless they ask, a clipping view's
// drawRect sees request ∩ bounds, the top-bar redraw probe tells a fill of dirty ∩
// bounds from a fill of the whole dirty rectangle, the probe's transform puts y 0 on
// the top row, alpha draws as a group, and the backing scale sizes cache bitmaps.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "appkit/NSBitmapImageRep.h"
#include "appkit/NSGraphicsContext.h"
#include "appkit/NSView.h"
#include "appkit/NSWindow.h"
#include "AppKitTestSupport.h"

namespace {

using qxtest::bytesOf;
using ns::Color;
using ns::Rect;
using ns::Size;

// Fills a rectangle in its own coordinates (or the dirty rectangle) with a colour,
// and remembers the dirty rectangles it was asked to draw.
class Painter : public ns::View {
public:
    Painter(Rect frame, Color color, bool flipped = true) : View(frame), m_color(color), m_flipped(flipped) {}
    bool isFlipped() const override { return m_flipped; }
    void drawRect(const Rect& dirty) override {
        dirties.push_back(dirty);
        m_color.setFill();
        ns::RectFillUsingOperation(fillWholeDirty ? dirty : (paint.isEmpty() ? bounds() : paint),
                                   ns::CompositingOperation::SourceOver);
    }
    Rect paint;  // empty: the bounds
    bool fillWholeDirty = false;
    std::vector<Rect> dirties;

private:
    Color m_color;
    bool m_flipped;
};

TEST(NSViewDisplay, ViewsDoNotClipUnlessTheyAsk) {
    const auto render = [](bool childClips, std::vector<Rect>* dirties) {
        auto root = std::make_shared<Painter>(Rect{0, 0, 40, 30}, Color::whiteColor());
        // The child paints 10 points beyond its right edge.
        auto child = std::make_shared<Painter>(Rect{5, 5, 10, 10}, Color::redColor());
        child->paint = {0, 0, 20, 10};
        child->setClipsToBounds(childClips);
        root->addSubview(child);
        auto bitmap = root->bitmapImageRepForCachingDisplayInRect(root->bounds());
        root->cacheDisplayInRect(root->bounds(), *bitmap);
        *dirties = child->dirties;
        return bitmap;
    };
    std::vector<Rect> open, clipped;
    const auto unclipped = render(false, &open);
    const auto clipping = render(true, &clipped);
    // Inside the child both are red; beyond its right edge only the non-clipping one is.
    EXPECT_GT(unclipped->colorAt(10, 10).redComponent(), 0.99);
    EXPECT_LT(unclipped->colorAt(20, 10).greenComponent(), 0.01);
    EXPECT_GT(clipping->colorAt(20, 10).greenComponent(), 0.99);
    EXPECT_NE(bytesOf(*unclipped), bytesOf(*clipping));
    // The dirty rectangle: the request in the child's coordinates, cut to its bounds when it clips.
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0], (Rect{-5, -5, 40, 30}));
    EXPECT_EQ(clipped[0], (Rect{0, 0, 10, 10}));
}

// The top-bar redraw probe: a strip bitmap of the root's top 36 points, then one
// view's drawRect replayed into it with a dirty rectangle 200 points larger on every
// side, through translate (0, H), scale (s, −H/36) and the view's origin in the root.
bool largeDirtyPreservesStrip(ns::BitmapImageRep& bitmap, const ns::View& root, ns::View& view) {
    const std::vector<std::uint8_t> before = bytesOf(bitmap);
    ns::GraphicsContext::saveCurrentGraphicsState();
    auto context = ns::GraphicsContext::graphicsContextWithBitmapImageRep(bitmap);
    ns::GraphicsContext::setCurrentContext(context);
    const double scale = bitmap.pixelsWide() / root.bounds().size.width;
    const ns::Point origin = view.convertRectToView(view.bounds(), &root).origin;
    context->translate(0, bitmap.pixelsHigh());
    context->scale(scale, -bitmap.pixelsHigh() / 36.0);
    context->translate(origin.x, origin.y);
    view.drawRect(ns::InsetRect(view.bounds(), -200, -200));
    ns::GraphicsContext::restoreCurrentGraphicsState();
    return bytesOf(bitmap) == before;
}

TEST(NSViewDisplay, LargeDirtyProbeTellsDirtyIntersectBoundsFromWholeDirty) {
    for (double backingScale : {1.0, 2.0}) {
        SCOPED_TRACE(backingScale);
        ns::Window window({0, 0, 300, 236}, ns::WindowStyleMaskBorderless);
        window.setBackingScaleFactor(backingScale);
        auto root = std::make_shared<Painter>(Rect{}, Color::colorWithWhite(0.145));
        root->setClipsToBounds(true);
        window.setContentView(root);
        auto pane = std::make_shared<Painter>(Rect{0, 36, 300, 200}, Color::colorWithWhite(0.88));
        pane->setClipsToBounds(true);
        root->addSubview(pane);
        auto strip = root->bitmapImageRepForCachingDisplayInRect({0, 0, 300, 36});
        ASSERT_TRUE(strip);
        EXPECT_EQ(strip->pixelsWide(), static_cast<int>(300 * backingScale));
        EXPECT_EQ(strip->pixelsHigh(), static_cast<int>(36 * backingScale));
        root->cacheDisplayInRect({0, 0, 300, 36}, *strip);
        // The pane below the strip fills only dirty ∩ bounds: the strip stays.
        EXPECT_TRUE(largeDirtyPreservesStrip(*strip, *root, *pane));
        // Filling the whole dirty rectangle reaches up into the strip.
        pane->fillWholeDirty = true;
        EXPECT_FALSE(largeDirtyPreservesStrip(*strip, *root, *pane));
    }
}

TEST(NSViewDisplay, DisplayIntoTheCurrentContextIsUpright) {
    for (bool flipped : {true, false}) {
        auto view = std::make_shared<Painter>(Rect{0, 0, 20, 20}, Color::clearColor(), flipped);
        // A child in the view's top half, whichever way the view's y runs.
        auto top = std::make_shared<Painter>(Rect{0, flipped ? 0.0 : 10.0, 20, 10}, Color::redColor(), flipped);
        view->addSubview(top);
        auto bitmap = ns::BitmapImageRep::create(20, 20);
        ns::GraphicsContext::saveCurrentGraphicsState();
        ns::GraphicsContext::setCurrentContext(ns::GraphicsContext::graphicsContextWithBitmapImageRep(*bitmap));
        view->displayRectIgnoringOpacity(view->bounds());
        ns::GraphicsContext::restoreCurrentGraphicsState();
        EXPECT_GT(bitmap->colorAt(10, 2).redComponent(), 0.99) << flipped;
        EXPECT_EQ(bitmap->colorAt(10, 17).alphaComponent(), 0) << flipped;
    }
}

TEST(NSViewDisplay, ProbeTransformPutsYZeroOnTheTopRow) {
    auto bitmap = ns::BitmapImageRep::create(50, 36);
    ns::GraphicsContext::saveCurrentGraphicsState();
    auto context = ns::GraphicsContext::graphicsContextWithBitmapImageRep(*bitmap);
    ns::GraphicsContext::setCurrentContext(context);
    context->translate(0, bitmap->pixelsHigh());
    context->scale(1, -bitmap->pixelsHigh() / 36.0);
    Color::blueColor().setFill();
    ns::RectFill({0, 0, 50, 1});
    ns::GraphicsContext::restoreCurrentGraphicsState();
    for (int y : {0, 1, 35}) {
        const double blue = bitmap->colorAt(25, y).blueComponent();
        if (y == 0) {
            EXPECT_GT(blue, 0.99) << "row " << y;
        } else {
            EXPECT_EQ(bitmap->colorAt(25, y).alphaComponent(), 0) << "row " << y;
        }
    }
}

TEST(NSViewDisplay, FlippedAndUnflippedRootsAndAlphaGroups) {
    // An unflipped root: y 0 is the bottom row of the cached bitmap.
    auto root = std::make_shared<Painter>(Rect{0, 0, 20, 20}, Color::clearColor(), false);
    auto bottom = std::make_shared<Painter>(Rect{0, 0, 20, 5}, Color::greenColor(), false);
    root->addSubview(bottom);
    auto bitmap = root->bitmapImageRepForCachingDisplayInRect(root->bounds());
    root->cacheDisplayInRect(root->bounds(), *bitmap);
    EXPECT_GT(bitmap->colorAt(10, 19).greenComponent(), 0.99);
    EXPECT_EQ(bitmap->colorAt(10, 0).alphaComponent(), 0);

    // Two overlapping opaque children under a half-transparent parent: the overlap is
    // no darker than the rest, because the parent draws as one group.
    auto parent = std::make_shared<Painter>(Rect{0, 0, 30, 10}, Color::clearColor());
    parent->setAlphaValue(0.5);
    parent->addSubview(std::make_shared<Painter>(Rect{0, 0, 20, 10}, Color::blackColor()));
    parent->addSubview(std::make_shared<Painter>(Rect{10, 0, 20, 10}, Color::blackColor()));
    auto holder = std::make_shared<Painter>(Rect{0, 0, 30, 10}, Color::whiteColor());
    holder->addSubview(parent);
    auto group = holder->bitmapImageRepForCachingDisplayInRect(holder->bounds());
    holder->cacheDisplayInRect(holder->bounds(), *group);
    const double single = group->colorAt(5, 5).redComponent();
    const double overlap = group->colorAt(15, 5).redComponent();
    EXPECT_NEAR(single, 0.5, 0.01);
    EXPECT_NEAR(overlap, single, 1.0 / 255);
    // A hidden view and its subviews draw nothing.
    parent->setHidden(true);
    auto hidden = holder->bitmapImageRepForCachingDisplayInRect(holder->bounds());
    holder->cacheDisplayInRect(holder->bounds(), *hidden);
    EXPECT_GT(hidden->colorAt(15, 5).redComponent(), 0.99);
}

TEST(NSViewDisplay, LayerBackgroundUnderDrawRectAndRoundedMask) {
    auto view = std::make_shared<Painter>(Rect{0, 0, 10, 10}, Color::blueColor());
    view->paint = {20, 20, 1, 1};  // outside the bounds, masked away
    view->setWantsLayer(true);
    view->layer()->backgroundColor = Color::redColor();
    view->layer()->masksToBounds = true;
    auto bitmap = view->bitmapImageRepForCachingDisplayInRect(view->bounds());
    view->cacheDisplayInRect(view->bounds(), *bitmap);
    EXPECT_GT(bitmap->colorAt(5, 5).redComponent(), 0.99);
    EXPECT_EQ(view->dirties.back(), (Rect{0, 0, 10, 10}));
    // A corner radius rounds what the view draws when the layer masks.
    view->layer()->cornerRadius = 5;
    view->layer()->backgroundColor = Color();
    view->paint = {0, 0, 10, 10};
    auto rounded = view->bitmapImageRepForCachingDisplayInRect(view->bounds());
    view->cacheDisplayInRect(view->bounds(), *rounded);
    EXPECT_EQ(rounded->colorAt(0, 0).alphaComponent(), 0);
    EXPECT_GT(rounded->colorAt(5, 5).blueComponent(), 0.99);
}

}  // namespace
