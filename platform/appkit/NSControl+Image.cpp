// SPDX-License-Identifier: Apache-2.0
// Images in controls. The image layer is not part of this library yet, so controls
// lay images out at no size and draw nothing for them.
#include "appkit/NSControl+Private.h"

namespace ns::look {

Size imageSize(const Image& /*image*/) { return {0, 0}; }

void drawImage(const Image& /*image*/, const Rect& /*rect*/, double /*fraction*/) {}

}  // namespace ns::look
