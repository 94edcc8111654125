// SPDX-License-Identifier: Apache-2.0
// The mouse events the on-screen control forwards to the rail and its panels
// (the platform's left-mouse event codes).
#pragma once

#include <cstdint>

enum class QXViewerEvent : std::int64_t { MouseDown = 1, MouseUp = 2, MouseDragged = 6 };
