// SPDX-License-Identifier: Apache-2.0
// Stand-in for the finishing selection of the version-2 managed path until that
// path is linked in: a weak definition, so the real one replaces it without a
// clash. It reports no finishing tools. Delete this file once the real one lands.
#include "renderer/QXPrimaryFinishing.h"

[[gnu::weak]] std::vector<std::string> QXManagedActiveFinishing(QXUniforms, const ns::Value&, const ns::Value&,
                                                                const ns::Value&) {
    return {};
}
