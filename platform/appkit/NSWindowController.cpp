// SPDX-License-Identifier: Apache-2.0
// Window controllers.
#include "appkit/NSWindowController.h"

namespace ns {

void WindowController::showWindow() {
    if (m_window) m_window->makeKeyAndOrderFront();
}

void WindowController::close() {
    if (m_window) m_window->close();
}

}  // namespace ns
