// SPDX-License-Identifier: Apache-2.0
// View controllers.
#include "appkit/NSViewController.h"

namespace ns {

const std::shared_ptr<View>& ViewController::sharedView() {
    if (!m_view) loadView();
    return m_view;
}

View* ViewController::view() { return sharedView().get(); }

}  // namespace ns
