#include "inspector/QXLUTAssetRow.h"
#include "appkit/NSAlert.h"
namespace qx {
void QXShowError(const std::optional<std::string>& message) {
    ns::Alert alert;
    alert.setMessageText("Quilo调色");
    alert.setInformativeText(message ? *message : std::string("操作未完成"));
    alert.addButtonWithTitle("好");
    alert.runModal();
}
}
