// SPDX-License-Identifier: Apache-2.0
#include "appkit/testing/NSViewProbes.h"

#include "appkit/NSGraphicsContext.h"

namespace ns::testing {

std::shared_ptr<BitmapImageRep> drawViewDirectly(View& view) {
    const Size size = view.bounds().size;
    auto bitmap = BitmapImageRep::create(static_cast<int>(size.width), static_cast<int>(size.height));
    GraphicsContext::saveCurrentGraphicsState();
    GraphicsContext::setCurrentContext(GraphicsContext::graphicsContextWithBitmapImageRep(*bitmap));
    view.drawRect(view.bounds());
    GraphicsContext::restoreCurrentGraphicsState();
    return bitmap;
}

}  // namespace ns::testing
