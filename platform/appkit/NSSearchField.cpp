// SPDX-License-Identifier: Apache-2.0
// Search fields.
#include "appkit/NSSearchField.h"

namespace ns {

SearchField::SearchField(Rect frame) : TextField(frame) {
    setEditable(true);
    setBezeled(true);
    textFieldCell()->setUsesSingleLineMode(true);
}

std::shared_ptr<SearchField> SearchField::searchFieldWithPlaceholder(std::string placeholder) {
    auto field = std::make_shared<SearchField>(Rect{0, 0, 200, 22});
    field->setPlaceholderString(std::move(placeholder));
    return field;
}

void SearchField::textDidChange() {
    // The value follows the editor without ending the edit (setting the value from
    // code would replace it).
    if (const FieldEditor* editor = currentEditor()) cell()->setStringValue(editor->string());
    sendAction();
}

void SearchField::cancelSearch() {
    const bool changed = !stringValue().empty() || isEditing();
    setStringValue({});
    if (changed) sendAction();
}

}  // namespace ns
