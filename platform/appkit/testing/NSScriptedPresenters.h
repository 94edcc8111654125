// SPDX-License-Identifier: Apache-2.0
// Scripted presenters: stand-ins for what the platform shows modally, answering from
// a queue of choices that a test or the self-test sets up. Installing one replaces the
// process's presenter until it is destroyed.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "appkit/NSAlert.h"
#include "appkit/NSColorSampler.h"
#include "appkit/NSMenu.h"
#include "appkit/NSSavePanel.h"

namespace ns::testing {

// Chooses menu items in order: by index (of the top menu), by title or by tag (the
// first match in the menu, then depth first in its submenus); with the queue empty it
// chooses nothing. A disabled, hidden or separator item, or one that opens a submenu,
// is not chosen. Every pop-up is recorded with the menu's item titles.
class ScriptedMenuPresenter final : public MenuPresenter {
public:
    ScriptedMenuPresenter();
    ~ScriptedMenuPresenter() override;
    ScriptedMenuPresenter(const ScriptedMenuPresenter&) = delete;
    ScriptedMenuPresenter& operator=(const ScriptedMenuPresenter&) = delete;

    void chooseIndex(std::int64_t index) { m_script.emplace_back(index); }
    // Out of line: GCC 12 inlines the move into the script's variant and warns of
    // a read past the string it cannot tell is short.
    void chooseTitle(std::string title);
    void chooseTag(std::int64_t tag) { m_script.emplace_back(Tag{tag}); }
    void chooseNothing() { m_script.emplace_back(Nothing{}); }

    struct Presentation {
        std::vector<std::string> titles;
        std::string positioningTitle;  // empty without a positioning item
        Point location;
        const View* view;
        std::int64_t chosen;       // index in the top menu; -1 when nothing there was chosen
        std::string chosenTitle;   // empty when nothing was chosen
    };
    const std::vector<Presentation>& presentations() const { return m_presentations; }
    std::size_t pendingChoices() const { return m_script.size(); }

    MenuItem* popUp(Menu& menu, const MenuItem* positioningItem, Point location, View* view) override;

private:
    struct Tag {
        std::int64_t tag;
    };
    struct Nothing {};
    std::deque<std::variant<std::int64_t, std::string, Tag, Nothing>> m_script;
    std::vector<Presentation> m_presentations;
};

// Answers alerts in order: by button index or title; with the queue empty, or for a
// title the alert does not have, the first button (the default). Every alert is
// recorded with its texts and the answer.
class ScriptedAlertPresenter final : public AlertPresenter {
public:
    ScriptedAlertPresenter();
    ~ScriptedAlertPresenter() override;
    ScriptedAlertPresenter(const ScriptedAlertPresenter&) = delete;
    ScriptedAlertPresenter& operator=(const ScriptedAlertPresenter&) = delete;

    void pressButton(std::int64_t index) { m_script.emplace_back(index); }
    void pressButtonTitled(std::string title) { m_script.emplace_back(std::move(title)); }
    const std::vector<AlertRecord>& alerts() const { return m_alerts; }

    ModalResponse present(const Alert& alert, const Window* sheetParent) override;

private:
    std::deque<std::variant<std::int64_t, std::string>> m_script;
    std::vector<AlertRecord> m_alerts;
};

// Answers open and save panels in order: with paths (OK) or a cancel; with the queue
// empty it cancels. Every panel is recorded with the paths it was given.
class ScriptedPanelPresenter final : public PanelPresenter {
public:
    ScriptedPanelPresenter();
    ~ScriptedPanelPresenter() override;
    ScriptedPanelPresenter(const ScriptedPanelPresenter&) = delete;
    ScriptedPanelPresenter& operator=(const ScriptedPanelPresenter&) = delete;

    void choose(std::vector<std::string> paths) { m_script.push_back(std::move(paths)); }
    void cancel() { m_script.emplace_back(std::nullopt); }
    const std::vector<PanelRecord>& panels() const { return m_panels; }

    ModalResponse present(const SavePanel& panel, std::vector<std::string>& URLs) override;

private:
    std::deque<std::optional<std::vector<std::string>>> m_script;
    std::vector<PanelRecord> m_panels;
};

// Holds each sampler's handler until the test delivers a colour or nil (cancel).
class ScriptedColorSamplerPresenter final : public ColorSamplerPresenter {
public:
    ScriptedColorSamplerPresenter();
    ~ScriptedColorSamplerPresenter() override;
    ScriptedColorSamplerPresenter(const ScriptedColorSamplerPresenter&) = delete;
    ScriptedColorSamplerPresenter& operator=(const ScriptedColorSamplerPresenter&) = delete;

    std::size_t pendingSamplers() const { return m_handlers.size(); }
    // Runs the oldest held handler with the colour (nil: cancelled); false when none
    // is held.
    bool deliver(const Color& color);

    void show(ColorSamplerHandler handler) override { m_handlers.push_back(std::move(handler)); }

private:
    std::deque<ColorSamplerHandler> m_handlers;
};

}  // namespace ns::testing
