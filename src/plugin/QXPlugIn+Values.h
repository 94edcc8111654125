// SPDX-License-Identifier: Apache-2.0
// Small readers and writers of document values the effect's units share.
#pragma once

#include <string>
#include <utility>

#include "foundation/NSTime.h"
#include "foundation/NSValue.h"

namespace qx::plugin::values {

// The value's string, or an empty one when it holds none.
inline std::string text(const ns::Value& value) { return value.isString() ? value.string() : std::string(); }

// A time's seconds for logs and previews (0 for a time that is not numeric).
inline double seconds(const ns::Time& time) { return time.isNumeric() ? time.seconds() : 0.0; }

// A copy of the dictionary with `key` set to `value`.
inline ns::Value withEntry(const ns::Value& dictionary, const char* key, ns::Value value) {
    ns::Dictionary copy = dictionary.mutableDictionary();
    copy[key] = std::move(value);
    return ns::Value(std::move(copy));
}

}  // namespace qx::plugin::values
