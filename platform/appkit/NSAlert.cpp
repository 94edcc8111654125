// SPDX-License-Identifier: Apache-2.0
// Alerts and their presenter.
#include "appkit/NSAlert.h"

#include "appkit/NSButton.h"
#include "appkit/NSPresenter+Private.h"
#include "foundation/NSDispatch.h"

namespace ns {

namespace {

// The default presenter: nobody is there to choose, so the default button answers.
class RecordingAlertPresenter final : public AlertPresenter {
public:
    // The record's response is the same constant that is returned, and a null sheetParent is
    // logged as a plain modal alert.
    ModalResponse present(const Alert& alert, const Window* sheetParent) override {
        log.add({alert.messageText(), alert.informativeText(), alert.buttonTitles(), alert.alertStyle(),
                 sheetParent != nullptr, AlertFirstButtonReturn});
        return AlertFirstButtonReturn;
    }
    PresenterLog<AlertRecord> log;
};

// One instance serves both presenter() and recordedAlerts(), so the log stays readable after
// another presenter is set.
RecordingAlertPresenter& recordingPresenter() {
    static RecordingAlertPresenter presenter;
    return presenter;
}

// Not owned: a presenter must outlive its use here, or be replaced first. Null selects the
// recording one.
AlertPresenter* g_alertPresenter = nullptr;

}  // namespace

Alert::Alert() = default;
Alert::~Alert() = default;

Button* Alert::addButtonWithTitle(std::string title) {
    auto button = Button::buttonWithTitle(std::move(title), {});
    // The first button is the default one and answers Return.
    if (m_buttons.empty()) button->setKeyEquivalent("\r");
    // The tag is taken before the button is appended, so it equals the response for that button:
    // the third one finds two in the list and gets 1002.
    button->setTag(AlertFirstButtonReturn + static_cast<std::int64_t>(m_buttons.size()));
    m_buttons.push_back(button);
    return button.get();
}

std::vector<std::string> Alert::buttonTitles() const {
    std::vector<std::string> titles;
    for (const auto& button : m_buttons) titles.push_back(button->title());
    return titles;
}

ModalResponse Alert::present(const Window* sheetParent) {
    // Added before presenting, so the presenter sees the button. It stays in the alert, so
    // presenting again adds no second one.
    if (m_buttons.empty()) addButtonWithTitle("好");
    const ModalResponse response = presenter().present(*this, sheetParent);
    // An answer outside the buttons would be a button the alert does not have.
    const auto count = static_cast<ModalResponse>(m_buttons.size());
    // With two buttons, 1000 and 1001 pass through; 0 (ModalResponseCancel) or 1002 becomes 1000.
    return response >= AlertFirstButtonReturn && response < AlertFirstButtonReturn + count ? response
                                                                                          : AlertFirstButtonReturn;
}

ModalResponse Alert::runModal() { return present(nullptr); }

// The response is captured by value and the alert is not captured, so the alert may be gone when
// the completion runs. An empty completion still presents the alert.
void Alert::beginSheetModalForWindow(Window* window, std::function<void(ModalResponse)> completion) {
    const ModalResponse response = present(window);
    if (completion) mainQueue().async([completion = std::move(completion), response] { completion(response); });
}

AlertPresenter& Alert::presenter() { return g_alertPresenter ? *g_alertPresenter : recordingPresenter(); }

void Alert::setPresenter(AlertPresenter* presenter) { g_alertPresenter = presenter; }

std::vector<AlertRecord> Alert::recordedAlerts() { return recordingPresenter().log.records(); }

void Alert::clearRecordedAlerts() { recordingPresenter().log.clear(); }

}  // namespace ns
