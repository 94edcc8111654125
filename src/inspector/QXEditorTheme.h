// SPDX-License-Identifier: Apache-2.0
// The few theme roles the graphic editors draw with ("text", "secondary", "accent")
// and whether the light palette is current, in one place, so that the editors follow
// the theme through a single seam.
#pragma once

#include <string_view>

#include "appkit/NSColor.h"
#include "appkit/NSGeometry.h"

namespace qx {

bool QXEditorThemeIsLight();
ns::Color QXEditorThemeColor(std::string_view role);
// The sunken well a plot sits in.
void QXEditorDrawWell(const ns::Rect& rect, double radius);

}  // namespace qx
