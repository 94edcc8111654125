// SPDX-License-Identifier: Apache-2.0
// The document-value helper the inspector's units share.
#pragma once

#include <utility>

#include "foundation/NSValue.h"

namespace qx::inspector {

// A copy of the dictionary with `key` set to `value`.
inline ns::Value withKey(const ns::Value& dictionary, const char* key, ns::Value value) {
    ns::Dictionary d = dictionary.mutableDictionary();
    d[key] = std::move(value);
    return ns::Value(std::move(d));
}

}  // namespace qx::inspector
