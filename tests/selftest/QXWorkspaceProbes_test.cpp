// SPDX-License-Identifier: Apache-2.0
// The workspace top bar's raster probes on hand-made bitmaps and views: the ink
// threshold (exactly 0.12 is not ink), a uniform bar, columns rounded outward at a
// fractional position and at a backing scale of 2, and the oversized redraw that a
// view clipping its fill to its bounds passes and one filling its dirty rectangle
// fails.
#include <gtest/gtest.h>

#include "appkit/NSBitmapImageRep.h"
#include "appkit/NSColor.h"
#include "appkit/NSGraphicsContext.h"
#include "appkit/NSView.h"
#include "selftest/QXWorkspaceProbes.h"

namespace {

using qx::diagnostics::QXWorkspaceHeaderInk;
using qx::diagnostics::QXWorkspaceLargeDirtyPreservesHeader;

std::shared_ptr<ns::BitmapImageRep> bar(int wide, int high, ns::Color fill) {
    auto bitmap = ns::BitmapImageRep::create(wide, high);
    for (int y = 0; y < high; ++y)
        for (int x = 0; x < wide; ++x) bitmap->setColorAt(x, y, fill);
    return bitmap;
}

class Flipped : public ns::View {
public:
    using View::View;
    bool isFlipped() const override { return true; }
};

// Fills the dirty rectangle as given, or only its part inside the bounds.
class Filler : public ns::View {
public:
    Filler(ns::Rect frame, bool clip) : View(frame), m_clip(clip) {}
    bool isFlipped() const override { return true; }
    void drawRect(const ns::Rect& dirty) override {
        ns::Color::colorWithSRGBRed(1, 0, 0, 1).setFill();
        ns::RectFill(m_clip ? ns::IntersectionRect(dirty, bounds()) : dirty);
    }

private:
    bool m_clip;
};

TEST(QXWorkspaceProbes, InkIsWhatStandsOutFromTheTopLeftPixelUnderTheView) {
    auto root = std::make_shared<Flipped>(ns::Rect{0, 0, 100, 36});
    auto view = std::make_shared<Flipped>(ns::Rect{10, 0, 20, 36});
    root->addSubview(view);
    // A uniform bar has no ink.
    auto uniform = bar(100, 36, ns::Color::colorWithSRGBRed(0.2, 0.2, 0.2, 1));
    EXPECT_EQ(QXWorkspaceHeaderInk(uniform.get(), *root, *view), 0u);
    EXPECT_EQ(QXWorkspaceHeaderInk(nullptr, *root, *view), 0u);

    // 51/255 + 51/255 + 0 = 0.4 against black is ink; a sum at the threshold is not.
    // (Levels k/255 with k = 10, 10, 10.6 cannot be made exactly; 0.12 · 255 = 30.6, so
    // 10 + 10 + 10 = 30 levels stays below and 10 + 10 + 11 = 31 is above.)
    auto black = bar(100, 36, ns::Color::colorWithSRGBRed(0, 0, 0, 1));
    black->setColorAt(12, 3, ns::Color::colorWithSRGBRed(51 / 255.0, 51 / 255.0, 0, 1));
    black->setColorAt(13, 3, ns::Color::colorWithSRGBRed(10 / 255.0, 10 / 255.0, 10 / 255.0, 1));
    black->setColorAt(14, 3, ns::Color::colorWithSRGBRed(10 / 255.0, 10 / 255.0, 11 / 255.0, 1));
    black->setColorAt(40, 3, ns::Color::colorWithSRGBRed(1, 1, 1, 1));  // outside the view
    EXPECT_EQ(QXWorkspaceHeaderInk(black.get(), *root, *view), 2u);
}

TEST(QXWorkspaceProbes, ColumnsAreRoundedOutwardAndFollowTheBackingScale) {
    auto root = std::make_shared<Flipped>(ns::Rect{0, 0, 100, 36});
    // Spans 10.5 … 20.5 points: columns 10 … 20 at scale 1.
    auto view = std::make_shared<Flipped>(ns::Rect{10.5, 0, 10, 36});
    root->addSubview(view);
    auto lit = bar(100, 1, ns::Color::colorWithSRGBRed(1, 1, 1, 1));
    lit->setColorAt(0, 0, ns::Color::colorWithSRGBRed(0, 0, 0, 1));  // the reference
    EXPECT_EQ(QXWorkspaceHeaderInk(lit.get(), *root, *view), 11u);
    // At 2 pixels per point a 26-point button at a whole point covers 52 columns.
    auto button = std::make_shared<Flipped>(ns::Rect{30, 0, 26, 27});
    root->addSubview(button);
    auto wide = bar(200, 1, ns::Color::colorWithSRGBRed(1, 1, 1, 1));
    wide->setColorAt(0, 0, ns::Color::colorWithSRGBRed(0, 0, 0, 1));
    EXPECT_EQ(QXWorkspaceHeaderInk(wide.get(), *root, *button), 52u);
    // A view beyond the bitmap counts nothing.
    auto outside = std::make_shared<Flipped>(ns::Rect{150, 0, 10, 10});
    root->addSubview(outside);
    EXPECT_EQ(QXWorkspaceHeaderInk(lit.get(), *root, *outside), 0u);
}

TEST(QXWorkspaceProbes, AnOversizedRedrawMustNotReachTheBar) {
    auto root = std::make_shared<Flipped>(ns::Rect{0, 0, 100, 300});
    auto clipped = std::make_shared<Filler>(ns::Rect{0, 40, 100, 200}, true);
    auto spilling = std::make_shared<Filler>(ns::Rect{0, 40, 100, 200}, false);
    root->addSubview(clipped);
    root->addSubview(spilling);
    auto header = bar(100, 36, ns::Color::colorWithSRGBRed(0.2, 0.2, 0.2, 1));
    EXPECT_TRUE(QXWorkspaceLargeDirtyPreservesHeader(header.get(), *root, *clipped));
    EXPECT_FALSE(QXWorkspaceLargeDirtyPreservesHeader(header.get(), *root, *spilling));
    EXPECT_FALSE(QXWorkspaceLargeDirtyPreservesHeader(nullptr, *root, *clipped));
}

}  // namespace
