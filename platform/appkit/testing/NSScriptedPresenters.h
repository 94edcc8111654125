// SPDX-License-Identifier: Apache-2.0
// Scripted presenters: stand-ins for what the platform shows modally, answering from
// a queue of choices that a test or the self-test sets up. Installing one replaces the
// process's presenter until it is destroyed.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <variant>
#include <vector>

#include "appkit/NSMenu.h"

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
    void chooseTitle(std::string title) { m_script.emplace_back(std::move(title)); }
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

}  // namespace ns::testing
