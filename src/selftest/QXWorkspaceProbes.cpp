// SPDX-License-Identifier: Apache-2.0
// The workspace top bar's raster probes (see QXWorkspaceProbes.h).
#include "selftest/QXWorkspaceProbes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "appkit/NSBitmapImageRep.h"
#include "appkit/NSColor.h"
#include "appkit/NSGraphicsContext.h"
#include "appkit/NSView.h"

namespace qx::diagnostics {

// Judges the header from pixels already painted. One probe counts those that differ from the
// corner pixel in a view's columns; the other draws the view again over the same bitmap and
// compares the bytes. Both convert the view's bounds to the root, so the view must share the
// root's hierarchy, and the bitmap must already show the header.
std::size_t QXWorkspaceHeaderInk(const ns::BitmapImageRep* bitmap, const ns::View& root, const ns::View& view) {
    if (!bitmap || bitmap->pixelsWide() <= 0 || bitmap->pixelsHigh() <= 0) return 0;
    const double rootWidth = root.bounds().width();
    if (!(rootWidth > 0)) return 0;
    const ns::RGBA reference = bitmap->colorAt(0, 0).rgba();
    const double scale = bitmap->pixelsWide() / rootWidth;
    const ns::Rect span = view.convertRectToView(view.bounds(), &root);
    // Rounding outward keeps partly covered columns: at scale 2 a span from 10.3 to 20.2 points
    // gives columns 20 to 40, as end 41 is excluded.
    const int first = std::max(0, static_cast<int>(std::floor(scale * span.minX())));
    const int end = std::min(bitmap->pixelsWide(), static_cast<int>(std::ceil(scale * span.maxX())));
    std::size_t ink = 0;
    for (int y = 0; y < bitmap->pixelsHigh(); ++y) {
        for (int x = first; x < end; ++x) {
            const ns::RGBA c = bitmap->colorAt(x, y).rgba();
            const double difference = std::fabs(c.red - reference.red) + std::fabs(c.green - reference.green) +
                                      std::fabs(c.blue - reference.blue);
            // The sum runs over three channels, so a grey shift of 0.05 in each makes 0.15 and
            // counts, while 0.03 makes 0.09 and does not.
            if (difference > 0.12) ++ink;
        }
    }
    return ink;
}

bool QXWorkspaceLargeDirtyPreservesHeader(ns::BitmapImageRep* bitmap, const ns::View& root, ns::View& view) {
    if (!bitmap || bitmap->pixelsWide() <= 0 || bitmap->pixelsHigh() <= 0) return false;
    // The drawing below writes into this same bitmap, so the bytes to compare against are copied
    // first.
    const std::vector<std::uint8_t> before(bitmap->bitmapData(), bitmap->bitmapData() + bitmap->dataLength());
    const double rootWidth = root.bounds().width();
    const double scale = rootWidth > 0 ? bitmap->pixelsWide() / rootWidth : 1;
    const double high = bitmap->pixelsHigh();
    const ns::Point origin = view.convertRectToView(view.bounds(), &root).origin;
    {
        ns::GraphicsContext::saveCurrentGraphicsState();
        const std::shared_ptr<ns::GraphicsContext> context = ns::GraphicsContext::graphicsContextWithBitmapImageRep(*bitmap);
        if (context) {
            ns::GraphicsContext::setCurrentContext(context);
            // The root's strip from y 0 (the bitmap's top row) to y 36 covers the
            // bitmap, and the view draws at its place in the root.
            context->translate(0, high);
            // The negative factor flips y: in a bitmap 72 pixels high, y 0 lands at 72, y 10 at 52
            // and y 36 at 0.
            context->scale(scale, -high / kWorkspaceHeaderHeight);
            context->translate(origin.x, origin.y);
            const ns::Rect b = view.bounds();
            view.drawRect({b.minX() - 200, b.minY() - 200, b.width() + 400, b.height() + 400});
        }
        ns::GraphicsContext::restoreCurrentGraphicsState();
        // Tested after the restore, so the saved graphics state is put back on this path too.
        if (!context) return false;
    }
    const bool same = std::memcmp(before.data(), bitmap->bitmapData(), before.size()) == 0;
    return same;
}

}  // namespace qx::diagnostics
