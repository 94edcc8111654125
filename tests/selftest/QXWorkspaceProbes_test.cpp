// SPDX-License-Identifier: Apache-2.0
// The workspace's raster probes on small hand-made strips: where ink starts, which
// columns a view covers, and which redraws the oversized-dirty probe catches.
#include "selftest/QXWorkspaceProbes.h"

#include <gtest/gtest.h>

#include "appkit/NSBezierPath.h"
#include "appkit/NSColor.h"

namespace {

using qx::diagnostics::QXWorkspaceHeaderInk;
using qx::diagnostics::QXWorkspaceLargeDirtyPreservesHeader;

class Flipped : public ns::View {
public:
    using View::View;
    bool isFlipped() const override { return true; }
};

// Fills what it is asked to redraw: within its bounds only, or the whole request.
class Filler : public Flipped {
public:
    Filler(ns::Rect frame, bool clipToBounds) : Flipped(frame), m_clip(clipToBounds) {}
    void drawRect(const ns::Rect& dirty) override {
        ns::Color::colorWithSRGBRed(0.9, 0.2, 0.1).setFill();
        ns::BezierPath::fillRect(m_clip ? ns::IntersectionRect(dirty, bounds()) : dirty);
    }

private:
    bool m_clip;
};

// A strip of width × height opaque pixels of one grey.
std::shared_ptr<ns::BitmapImageRep> strip(int width, int height, int grey = 40, std::size_t bytesPerRow = 0) {
    auto bitmap = ns::BitmapImageRep::create(width, height, bytesPerRow);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = bitmap->mutableBitmapData() + y * bitmap->bytesPerRow() + 4 * x;
            p[0] = p[1] = p[2] = std::uint8_t(grey);
            p[3] = 255;
        }
    }
    return bitmap;
}

void setGrey(ns::BitmapImageRep& bitmap, int x, int y, int r, int g, int b) {
    std::uint8_t* p = bitmap.mutableBitmapData() + y * bitmap.bytesPerRow() + 4 * x;
    p[0] = std::uint8_t(r), p[1] = std::uint8_t(g), p[2] = std::uint8_t(b);
}

TEST(QXWorkspaceProbes, InkIsAColourDifferenceAboveTwelveHundredthsUnderTheView) {
    auto root = std::make_shared<Flipped>(ns::Rect{0, 0, 100, 36});
    auto view = std::make_shared<Flipped>(ns::Rect{10, 0, 20, 36});
    root->addSubview(view);
    auto bitmap = strip(100, 36);
    EXPECT_EQ(QXWorkspaceHeaderInk(bitmap.get(), *root, *view), 0u);  // nothing drawn
    // 30/255 (0.1176) in total is not ink, 31/255 (0.1216) is; alpha plays no part.
    setGrey(*bitmap, 12, 5, 40 + 10, 40 + 10, 40 + 10);
    setGrey(*bitmap, 13, 5, 40 + 31, 40, 40);
    setGrey(*bitmap, 14, 35, 40, 40 - 20, 40 + 11);
    bitmap->mutableBitmapData()[35 * bitmap->bytesPerRow() + 4 * 15 + 3] = 255;
    EXPECT_EQ(QXWorkspaceHeaderInk(bitmap.get(), *root, *view), 2u);
    // Ink outside the view's columns does not count, whatever its row.
    setGrey(*bitmap, 5, 5, 255, 255, 255);
    setGrey(*bitmap, 30, 5, 255, 255, 255);
    EXPECT_EQ(QXWorkspaceHeaderInk(bitmap.get(), *root, *view), 2u);

    EXPECT_EQ(QXWorkspaceHeaderInk(nullptr, *root, *view), 0u);
}

TEST(QXWorkspaceProbes, ColumnsAreRoundedOutwardAndFollowTheBackingScale) {
    const auto inkyStrip = [](int width) {
        auto bitmap = strip(width, 2);
        for (int x = 1; x < width; ++x) setGrey(*bitmap, x, 1, 255, 255, 255);  // every column but the reference
        return bitmap;
    };
    auto root = std::make_shared<Flipped>(ns::Rect{0, 0, 100, 36});
    struct Case {
        ns::Rect frame;
        int pixels;  // bitmap width for the 100-point root
        std::size_t ink;
    };
    const Case cases[] = {
        {{10.25, 0, 5.5, 36}, 100, 6},   // columns 10 .. 15
        {{10, 0, 26, 36}, 200, 52},      // a 26-point button at scale 2
        {{95, 0, 20, 36}, 100, 5},       // cut at the right edge
        {{-5, 0, 8, 36}, 100, 2},        // cut at the left edge: columns 0 .. 2
        {{120, 0, 10, 36}, 100, 0},      // outside
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame.minX());
        auto view = std::make_shared<Flipped>(c.frame);
        root->addSubview(view);
        EXPECT_EQ(QXWorkspaceHeaderInk(inkyStrip(c.pixels).get(), *root, *view), c.ink);
        view->removeFromSuperview();
    }
}

TEST(QXWorkspaceProbes, OversizedRedrawCatchesAViewThatPaintsOutsideItself) {
    auto root = std::make_shared<Flipped>(ns::Rect{0, 0, 300, 200});
    // A pane 40 points below the strip, whose drawing either keeps to its bounds or
    // fills whatever it is asked to.
    auto keeps = std::make_shared<Filler>(ns::Rect{150, 76, 100, 100}, true);
    auto spills = std::make_shared<Filler>(ns::Rect{150, 76, 100, 100}, false);
    root->addSubview(keeps);
    root->addSubview(spills);
    // Row padding is compared too.
    auto bitmap = strip(300, 36, 40, 300 * 4 + 16);
    EXPECT_TRUE(QXWorkspaceLargeDirtyPreservesHeader(bitmap.get(), *root, *keeps));
    EXPECT_FALSE(QXWorkspaceLargeDirtyPreservesHeader(bitmap.get(), *root, *spills));
    // A pane further below than the 200 extra points cannot reach the strip.
    auto far = std::make_shared<Filler>(ns::Rect{150, 240, 100, 100}, false);
    root->addSubview(far);
    EXPECT_TRUE(QXWorkspaceLargeDirtyPreservesHeader(strip(300, 36).get(), *root, *far));
    EXPECT_FALSE(QXWorkspaceLargeDirtyPreservesHeader(nullptr, *root, *keeps));
}

}  // namespace
