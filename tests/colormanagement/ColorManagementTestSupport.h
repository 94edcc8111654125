// SPDX-License-Identifier: Apache-2.0
// What the colour-management tests share.
#pragma once

#include <string>

namespace qxtest {

// The start of every transform's cache key: the key format, the OpenColorIO
// version and the configuration the transforms come from.
inline const std::string kKeyPrefix = "quilo-cms:1:OpenColorIO-2.5.2:studio-config-v2.2.0_aces-v1.3_ocio-v2.4:";

}  // namespace qxtest
