// SPDX-License-Identifier: Apache-2.0
// ns::Alert: a message, an informative text and buttons, answered by a presenter.
//
// Running an alert is modal on the platform, so it goes through a presenter, as menus
// do: the default one records the alert and answers its first button (what pressing
// Return does); a scripted one (appkit/testing) answers from a queue. An alert without
// buttons gets one, "好", as the platform adds its default button. A sheet's answer is
// decided when it begins, and its completion runs on the main queue, so only when the
// main run loop steps, never inside beginSheetModalForWindow.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ns {

class Button;
class Window;

using ModalResponse = std::int64_t;
inline constexpr ModalResponse ModalResponseCancel = 0;
inline constexpr ModalResponse ModalResponseOK = 1;
inline constexpr ModalResponse AlertFirstButtonReturn = 1000;
inline constexpr ModalResponse AlertSecondButtonReturn = 1001;
inline constexpr ModalResponse AlertThirdButtonReturn = 1002;

enum class AlertStyle { Warning = 0, Informational = 1, Critical = 2 };

class Alert;

// What an alert showed and how it was answered.
struct AlertRecord {
    std::string messageText;
    std::string informativeText;
    std::vector<std::string> buttonTitles;
    AlertStyle style;
    bool sheet;  // begun as a sheet on a window
    ModalResponse response;
};

class AlertPresenter {
public:
    virtual ~AlertPresenter() = default;
    // The response: AlertFirstButtonReturn + the index of the button pressed.
    virtual ModalResponse present(const Alert& alert, const Window* sheetParent) = 0;
};

class Alert {
public:
    Alert();
    ~Alert();
    Alert(const Alert&) = delete;
    Alert& operator=(const Alert&) = delete;

    const std::string& messageText() const { return m_messageText; }
    void setMessageText(std::string text) { m_messageText = std::move(text); }
    const std::string& informativeText() const { return m_informativeText; }
    void setInformativeText(std::string text) { m_informativeText = std::move(text); }
    AlertStyle alertStyle() const { return m_style; }
    void setAlertStyle(AlertStyle style) { m_style = style; }
    // Buttons in the order added; the first is the default (Return).
    Button* addButtonWithTitle(std::string title);
    const std::vector<std::shared_ptr<Button>>& buttons() const { return m_buttons; }
    std::vector<std::string> buttonTitles() const;

    ModalResponse runModal();
    // The completion gets the response on the main queue.
    void beginSheetModalForWindow(Window* window, std::function<void(ModalResponse)> completion);

    // The process's presenter (the recording default when none is set).
    static AlertPresenter& presenter();
    static void setPresenter(AlertPresenter* presenter);
    // The alerts the default presenter answered, oldest first.
    static std::vector<AlertRecord> recordedAlerts();
    static void clearRecordedAlerts();

private:
    ModalResponse present(const Window* sheetParent);

    std::string m_messageText;
    std::string m_informativeText;
    AlertStyle m_style = AlertStyle::Warning;
    std::vector<std::shared_ptr<Button>> m_buttons;
};

}  // namespace ns
