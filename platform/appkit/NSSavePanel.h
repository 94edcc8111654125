// SPDX-License-Identifier: Apache-2.0
// ns::SavePanel and ns::OpenPanel: the file panels, answered by a presenter.
//
// Running a panel is modal on the platform, so it goes through a presenter: the
// default one records the panel and cancels (nobody is there to choose); a scripted
// one (appkit/testing) answers with paths or a cancel. URLs here are absolute file
// paths. The panel holds the user to what it allows, as the platform's panel does:
// an open panel takes only existing-or-named files of an allowed type (when it may
// choose files), directories (when it may choose them) and more than one item only
// with multiple selection; a save panel takes one absolute path and adds the first
// allowed extension when the name has none of them. An answer that breaks these
// rules is a cancel. A sheet's completion runs on the main queue.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "appkit/NSAlert.h"

namespace ns {

class SavePanel;
class Window;

// What a panel showed and how it was answered.
struct PanelRecord {
    bool openPanel;
    std::string title;
    std::string message;
    std::vector<std::string> allowedContentTypes;
    bool allowsMultipleSelection;
    bool canChooseFiles;
    bool canChooseDirectories;
    std::string nameFieldStringValue;
    ModalResponse response;
    std::vector<std::string> URLs;
};

class PanelPresenter {
public:
    virtual ~PanelPresenter() = default;
    // Returns ModalResponseOK with the chosen paths in `URLs`, or ModalResponseCancel.
    virtual ModalResponse present(const SavePanel& panel, std::vector<std::string>& URLs) = 0;
};

class SavePanel {
public:
    SavePanel() = default;
    virtual ~SavePanel() = default;
    SavePanel(const SavePanel&) = delete;
    SavePanel& operator=(const SavePanel&) = delete;

    const std::string& title() const { return m_title; }
    void setTitle(std::string title) { m_title = std::move(title); }
    const std::string& message() const { return m_message; }
    void setMessage(std::string message) { m_message = std::move(message); }
    const std::string& prompt() const { return m_prompt; }
    void setPrompt(std::string prompt) { m_prompt = std::move(prompt); }
    const std::string& nameFieldStringValue() const { return m_name; }
    void setNameFieldStringValue(std::string name) { m_name = std::move(name); }
    const std::string& directoryURL() const { return m_directory; }
    void setDirectoryURL(std::string directory) { m_directory = std::move(directory); }
    // File name extensions without the dot ("cube", "json"); empty allows every type.
    const std::vector<std::string>& allowedContentTypes() const { return m_types; }
    void setAllowedContentTypes(std::vector<std::string> types) { m_types = std::move(types); }
    bool canCreateDirectories() const { return m_canCreateDirectories; }
    void setCanCreateDirectories(bool on) { m_canCreateDirectories = on; }

    virtual bool isOpenPanel() const { return false; }
    // The first chosen path after OK, else empty.
    std::string URL() const { return m_urls.empty() ? std::string() : m_urls.front(); }

    ModalResponse runModal();
    void beginSheetModalForWindow(Window* window, std::function<void(ModalResponse)> completion);

    static PanelPresenter& presenter();
    static void setPresenter(PanelPresenter* presenter);
    // The panels the default presenter cancelled, oldest first.
    static std::vector<PanelRecord> recordedPanels();
    static void clearRecordedPanels();
    PanelRecord record(ModalResponse response) const;

protected:
    bool hasAllowedType(const std::string& path) const;
    // Checks and completes the answer; false refuses it.
    virtual bool acceptAnswer(std::vector<std::string>& URLs) const;
    std::vector<std::string> m_urls;

private:
    std::string m_title;
    std::string m_message;
    std::string m_prompt;
    std::string m_name;
    std::string m_directory;
    std::vector<std::string> m_types;
    bool m_canCreateDirectories = true;
};

class OpenPanel : public SavePanel {
public:
    bool isOpenPanel() const override { return true; }
    bool canChooseFiles() const { return m_files; }
    void setCanChooseFiles(bool on) { m_files = on; }
    bool canChooseDirectories() const { return m_directories; }
    void setCanChooseDirectories(bool on) { m_directories = on; }
    bool allowsMultipleSelection() const { return m_multiple; }
    void setAllowsMultipleSelection(bool on) { m_multiple = on; }
    const std::vector<std::string>& URLs() const { return m_urls; }

protected:
    bool acceptAnswer(std::vector<std::string>& URLs) const override;

private:
    bool m_files = true;
    bool m_directories = false;
    bool m_multiple = false;
};

}  // namespace ns
