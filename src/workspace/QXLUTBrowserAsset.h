// SPDX-License-Identifier: Apache-2.0
// The workspace's LUT browser as the inspector's LUT rows open it: the factory the
// service registers with QXSetAssetBrowserFactory at start-up. Main thread.
#pragma once

#include "inspector/QXAssetBrowser.h"

namespace qx {

// Makes a QXLUTBrowser from the request and presents it as the rows ask.
QXAssetBrowserFactory QXLUTBrowserAssetFactory();

}  // namespace qx
