// SPDX-License-Identifier: Apache-2.0
// The effect's alerts shown as the window layer's alert: the message, the
// informative text and the one button, run modally. The service registers it as the
// effects' default presenter; tests keep presenters of their own.
#pragma once

#include <string>

#include "plugin/QXPlugIn.h"

class QXPlatformAlertPresenter final : public QXAlertPresenter {
public:
    void runModalAlert(const std::string& messageText, const std::string& informativeText,
                       const std::string& button) override;
};
