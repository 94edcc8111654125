// SPDX-License-Identifier: Apache-2.0
// The workspace's text button, shared by its header, toolbar, rows and the tracking
// panel.
#pragma once

#include <memory>
#include <string>

#include "appkit/NSButton.h"

// A header, toolbar, row or tracking button: plain title, bezel style 1, not bordered,
// system font 11, accessibility label = the title.
std::shared_ptr<ns::Button> QXWorkspaceButton(const std::string& title, ns::ControlAction action);
