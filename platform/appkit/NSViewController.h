// SPDX-License-Identifier: Apache-2.0
// ns::ViewController: a view with a title and the content size it prefers, as
// popovers present it.
#pragma once

#include <memory>
#include <string>

#include "appkit/NSView.h"

namespace ns {

class ViewController {
public:
    ViewController() = default;
    virtual ~ViewController() = default;
    ViewController(const ViewController&) = delete;
    ViewController& operator=(const ViewController&) = delete;

    // The view, made by loadView on first use (the base makes an empty view).
    View* view();
    const std::shared_ptr<View>& sharedView();
    void setView(std::shared_ptr<View> view) { m_view = std::move(view); }
    bool isViewLoaded() const { return m_view != nullptr; }
    virtual void loadView() { m_view = std::make_shared<View>(); }

    const std::string& title() const { return m_title; }
    void setTitle(std::string title) { m_title = std::move(title); }
    // Zero: none preferred.
    Size preferredContentSize() const { return m_preferredContentSize; }
    void setPreferredContentSize(Size size) { m_preferredContentSize = size; }

private:
    std::shared_ptr<View> m_view;
    std::string m_title;
    Size m_preferredContentSize;
};

}  // namespace ns
