// SPDX-License-Identifier: Apache-2.0
// A view drawn as the raster probes of the tests and the self-test draw it: its
// drawRect of its bounds, into a bitmap of the bounds' size made the current
// context between a save and a restore of the graphics state (no display pass, no
// subviews, no window).
#pragma once

#include <memory>

#include "appkit/NSBitmapImageRep.h"
#include "appkit/NSView.h"

namespace ns::testing {

std::shared_ptr<BitmapImageRep> drawViewDirectly(View& view);

}  // namespace ns::testing
