// SPDX-License-Identifier: Apache-2.0
// Images in controls: template images (symbols) show their ink in the control's tint,
// other images draw as they are; both upright in flipped controls.
#include "appkit/NSControl+Private.h"
#include "appkit/NSImage.h"

namespace ns::look {

Size imageSize(const Image& image) { return image.size(); }

void drawImage(const Image& image, const Rect& rect, double fraction, const Color& tint) {
    if (image.isTemplate() && tint) {
        image.drawTintedInRect(rect, tint, fraction, true);
    } else {
        image.drawInRect(rect, ZeroRect, CompositingOperation::SourceOver, fraction, true);
    }
}

}  // namespace ns::look
