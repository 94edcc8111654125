// SPDX-License-Identifier: Apache-2.0
#include "plugin/QXPlatformAlerts.h"

#include "appkit/NSAlert.h"

// Builds a fresh local alert on each call, so no text or button carries over from an earlier one.
void QXPlatformAlertPresenter::runModalAlert(const std::string& messageText, const std::string& informativeText,
                                             const std::string& button) {
    ns::Alert alert;
    alert.setMessageText(messageText);
    alert.setInformativeText(informativeText);
    alert.addButtonWithTitle(button);
    // Comes last, once texts and button are set.
    alert.runModal();
}
