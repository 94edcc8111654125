// SPDX-License-Identifier: Apache-2.0
// ns::SearchField: a text field whose value follows the typing and which sends its
// action at every change (the platform's immediate search), on Return, and when the
// cancel button clears it. A change from code sends nothing, as for every control.
#pragma once

#include <memory>
#include <string>

#include "appkit/NSTextField.h"

namespace ns {

class SearchField : public TextField {
public:
    explicit SearchField(Rect frame = {});
    static std::shared_ptr<SearchField> searchFieldWithPlaceholder(std::string placeholder);

    // The cancel button: empties the field (ending an edit) and sends the action.
    void cancelSearch();

    std::string accessibilityRole() const override { return "AXSearchField"; }

protected:
    void textDidChange() override;
};

}  // namespace ns
