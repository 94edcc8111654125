// SPDX-License-Identifier: Apache-2.0
// placeholder
#pragma once
#include <optional>
#include <string>
namespace qx {
void QXShowError(const std::optional<std::string>& message);
}
