// SPDX-License-Identifier: Apache-2.0
// Small text and document-value helpers the inspector's units share.
#pragma once

#include <string_view>
#include <utility>

#include "foundation/NSValue.h"

namespace qx::inspector {

inline bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// A copy of the dictionary with `key` set to `value`.
inline ns::Value withKey(const ns::Value& dictionary, const char* key, ns::Value value) {
    ns::Dictionary d = dictionary.mutableDictionary();
    d[key] = std::move(value);
    return ns::Value(std::move(d));
}

}  // namespace qx::inspector
