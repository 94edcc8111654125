// SPDX-License-Identifier: Apache-2.0
// File panels and their presenter.
#include "appkit/NSSavePanel.h"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "appkit/NSPresenter+Private.h"
#include "foundation/NSDispatch.h"

namespace ns {

namespace {

// Runs save and open panels through a replaceable presenter that supplies the response and the
// paths. runModal passes an OK answer to the panel's own acceptAnswer, and only an accepted one
// reaches m_urls. The presenter used by default logs a PanelRecord and cancels. The log and the
// installed presenter are shared by the whole process. A sheet takes the same route, with its
// completion queued for later.
class RecordingPanelPresenter final : public PanelPresenter {
public:
    ModalResponse present(const SavePanel& panel, std::vector<std::string>&) override {
        log.add(panel.record(ModalResponseCancel));
        return ModalResponseCancel;
    }
    PresenterLog<PanelRecord> log;
};

// Built on first use. The recorded panels are read from this presenter even while another is
// installed, and that one does not add to its log.
RecordingPanelPresenter& recordingPresenter() {
    static RecordingPanelPresenter presenter;
    return presenter;
}

// Not owned; null selects the recording presenter.
PanelPresenter* g_savePanelPresenter = nullptr;

std::string lowercase(std::string s) {
    // std::tolower is undefined for negative values other than EOF, hence the unsigned char
    // parameter.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

PanelRecord SavePanel::record(ModalResponse response) const {
    // Null for a save panel, which is then recorded as choosing files but neither directories nor
    // several items. runModal clears the URLs before presenting, so a record taken during the
    // presentation has none.
    const auto* open = dynamic_cast<const OpenPanel*>(this);
    return {isOpenPanel(),
            m_title,
            m_message,
            m_types,
            open && open->allowsMultipleSelection(),
            !open || open->canChooseFiles(),
            open && open->canChooseDirectories(),
            m_name,
            response,
            m_urls};
}

bool SavePanel::hasAllowedType(const std::string& path) const {
    if (m_types.empty()) return true;
    // The extension without its dot, compared without regard to case.
    const std::string extension = lowercase(std::filesystem::path(path).extension().string());
    // No extension gives an empty string and a trailing dot gives just the dot; neither can match.
    // "notes.TXT" is compared as "txt".
    if (extension.size() < 2) return false;
    const std::string_view bare = std::string_view(extension).substr(1);
    return std::any_of(m_types.begin(), m_types.end(), [&](const std::string& type) { return bare == lowercase(type); });
}

bool SavePanel::acceptAnswer(std::vector<std::string>& URLs) const {
    if (URLs.size() != 1 || !std::filesystem::path(URLs[0]).is_absolute()) return false;
    const std::filesystem::path path(URLs[0]);
    // A path ending in a slash has no file name, so it cannot name a file to save.
    if (!path.has_filename() || path.filename() == "." || path.filename() == "..") return false;
    // The first type is added after any extension already there: with only "png" allowed,
    // "/tmp/a.txt" becomes "/tmp/a.txt.png". The list cannot be empty here, since an empty one
    // allows every path.
    if (!hasAllowedType(URLs[0])) URLs[0] += "." + m_types.front();
    return true;
}

bool OpenPanel::acceptAnswer(std::vector<std::string>& URLs) const {
    if (URLs.empty() || (URLs.size() > 1 && !m_multiple)) return false;
    for (const std::string& url : URLs) {
        if (!std::filesystem::path(url).is_absolute()) return false;
        std::error_code ec;
        // The error_code form does not throw; a path that cannot be examined counts as a file.
        // Allowed types are checked for files only, not for directories.
        const bool directory = std::filesystem::is_directory(url, ec);
        if (directory ? !m_directories : (!m_files || !hasAllowedType(url))) return false;
    }
    return true;
}

ModalResponse SavePanel::runModal() {
    std::vector<std::string> answer;
    // Cleared up front, so a cancelled or refused run does not leave the URLs of an earlier one.
    m_urls.clear();
    const ModalResponse response = presenter().present(*this, answer);
    // An OK whose answer fails the checks is reported as a cancel.
    if (response != ModalResponseOK || !acceptAnswer(answer)) return ModalResponseCancel;
    m_urls = std::move(answer);
    return ModalResponseOK;
}

void SavePanel::beginSheetModalForWindow(Window* /*window*/, std::function<void(ModalResponse)> completion) {
    const ModalResponse response = runModal();
    // Queued rather than called directly, so a caller on the main thread gets control back before
    // its completion runs. The closure carries the response but not the panel.
    if (completion) mainQueue().async([completion = std::move(completion), response] { completion(response); });
}

PanelPresenter& SavePanel::presenter() { return g_savePanelPresenter ? *g_savePanelPresenter : recordingPresenter(); }

// The caller must keep the presenter alive while it is installed; null brings the recording one
// back.
void SavePanel::setPresenter(PanelPresenter* presenter) { g_savePanelPresenter = presenter; }

std::vector<PanelRecord> SavePanel::recordedPanels() { return recordingPresenter().log.records(); }

void SavePanel::clearRecordedPanels() { recordingPresenter().log.clear(); }

}  // namespace ns
