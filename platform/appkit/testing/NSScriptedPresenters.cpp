// SPDX-License-Identifier: Apache-2.0
// The scripted menu presenter.
#include "appkit/testing/NSScriptedPresenters.h"

#include <algorithm>
#include <functional>

namespace ns::testing {

// Answers menus, alerts and file panels from queued choices, and holds colour sampler handlers
// until a colour is delivered. Each presenter installs itself when constructed and must stay alive
// while it is installed. A menu, alert or panel call uses up at most one queued choice, settles
// the result and appends a record, with a fixed fallback when the queue is empty.
ScriptedMenuPresenter::ScriptedMenuPresenter() { Menu::setPresenter(this); }

ScriptedMenuPresenter::~ScriptedMenuPresenter() {
    // Uninstalls only itself: if a newer presenter has taken over, destroying this one leaves the
    // newer in place. A presenter that was installed earlier is not put back.
    if (&Menu::presenter() == this) Menu::setPresenter(nullptr);
}

void ScriptedMenuPresenter::chooseTitle(std::string title) { m_script.emplace_back(std::move(title)); }

namespace {

// Depth first: the menu's own items, then each submenu in order.
MenuItem* findItem(const Menu& menu, const std::function<bool(const MenuItem&)>& match) {
    for (const auto& item : menu.items()) {
        if (match(*item)) return item.get();
    }
    for (const auto& item : menu.items()) {
        if (item->hasSubmenu()) {
            if (MenuItem* found = findItem(*item->submenu(), match)) return found;
        }
    }
    return nullptr;
}

}  // namespace

MenuItem* ScriptedMenuPresenter::popUp(Menu& menu, const MenuItem* positioningItem, Point location, View* view) {
    // Titles are copied, so the record outlives changes to the menu, but the view is kept as a
    // bare pointer.
    Presentation shown{{}, positioningItem ? positioningItem->title() : std::string(), location, view, -1, {}};
    for (const auto& item : menu.items()) shown.titles.push_back(item->title());
    MenuItem* chosen = nullptr;
    if (!m_script.empty()) {
        // Moved out first because pop_front destroys the element. The choice is used up even when
        // it matches nothing, and a Nothing entry falls through the branches below with no item
        // chosen.
        const auto choice = std::move(m_script.front());
        m_script.pop_front();
        if (const auto* index = std::get_if<std::int64_t>(&choice)) {
            chosen = menu.itemAtIndex(*index);
        } else if (const auto* title = std::get_if<std::string>(&choice)) {
            chosen = findItem(menu, [&](const MenuItem& item) { return item.title() == *title; });
        } else if (const auto* tag = std::get_if<Tag>(&choice)) {
            // Separators are skipped during the search, so one that shares the tag cannot hide a
            // real item further on.
            chosen = findItem(menu, [&](const MenuItem& item) { return item.tag() == tag->tag && !item.isSeparatorItem(); });
        }
    }
    // With no match chosen is null here, so isChoosable has to reject null before hasSubmenu is
    // called. A rejected match is not replaced by a later item with the same title or tag.
    if (!Menu::isChoosable(chosen) || chosen->hasSubmenu()) chosen = nullptr;
    if (chosen) {
        // The index is looked up in the top menu only, so an item from a submenu is recorded by
        // its title with index -1.
        shown.chosen = menu.indexOfItem(chosen);
        shown.chosenTitle = chosen->title();
    }
    m_presentations.push_back(std::move(shown));
    return chosen;
}

ScriptedAlertPresenter::ScriptedAlertPresenter() { Alert::setPresenter(this); }

ScriptedAlertPresenter::~ScriptedAlertPresenter() {
    if (&Alert::presenter() == this) Alert::setPresenter(nullptr);
}

ModalResponse ScriptedAlertPresenter::present(const Alert& alert, const Window* sheetParent) {
    const std::vector<std::string> titles = alert.buttonTitles();
    // The first button stands unless a valid choice replaces it: with three buttons, index 3 fails
    // the range check and the answer stays 0.
    std::int64_t index = 0;
    if (!m_script.empty()) {
        const auto choice = std::move(m_script.front());
        m_script.pop_front();
        if (const auto* i = std::get_if<std::int64_t>(&choice)) {
            if (*i >= 0 && *i < static_cast<std::int64_t>(titles.size())) index = *i;
        } else {
            const auto it = std::find(titles.begin(), titles.end(), std::get<std::string>(choice));
            if (it != titles.end()) index = it - titles.begin();
        }
    }
    // Responses are consecutive, so the third button, index 2, gives AlertFirstButtonReturn + 2.
    const ModalResponse response = AlertFirstButtonReturn + index;
    m_alerts.push_back({alert.messageText(), alert.informativeText(), titles, alert.alertStyle(),
                        sheetParent != nullptr, response});
    return response;
}

ScriptedPanelPresenter::ScriptedPanelPresenter() { SavePanel::setPresenter(this); }

ScriptedPanelPresenter::~ScriptedPanelPresenter() {
    if (&SavePanel::presenter() == this) SavePanel::setPresenter(nullptr);
}

ModalResponse ScriptedPanelPresenter::present(const SavePanel& panel, std::vector<std::string>& URLs) {
    // An empty queue and a queued cancel both leave this without a value, which means Cancel. A
    // queued empty list still counts as OK, with no paths.
    std::optional<std::vector<std::string>> answer;
    if (!m_script.empty()) {
        answer = std::move(m_script.front());
        m_script.pop_front();
    }
    const ModalResponse response = answer ? ModalResponseOK : ModalResponseCancel;
    PanelRecord shown = panel.record(response);
    if (answer) URLs = *answer;
    // After a cancel this records whatever the caller's list already held, since it was left
    // untouched.
    shown.URLs = URLs;
    m_panels.push_back(std::move(shown));
    return response;
}

ScriptedColorSamplerPresenter::ScriptedColorSamplerPresenter() { ColorSampler::setPresenter(this); }

ScriptedColorSamplerPresenter::~ScriptedColorSamplerPresenter() {
    if (&ColorSampler::presenter() == this) ColorSampler::setPresenter(nullptr);
}

bool ScriptedColorSamplerPresenter::deliver(const Color& color) {
    if (m_handlers.empty()) return false;
    // Taken off the queue before it runs, so a handler that shows another sampler can add to the
    // queue without disturbing the one being called.
    const ColorSamplerHandler handler = std::move(m_handlers.front());
    m_handlers.pop_front();
    handler(color);
    return true;
}

}  // namespace ns::testing
