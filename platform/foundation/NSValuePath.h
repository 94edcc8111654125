// SPDX-License-Identifier: Apache-2.0
// Editing one element deep inside an immutable property-list value: the value with
// the element at a path of dictionary keys and array indexes replaced. Every
// container on the path is copied; everything off the path stays shared, so the
// result keeps the identity of the untouched parts (ns::sameObject).
#pragma once

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "foundation/NSValue.h"

namespace ns {

// A dictionary key or an array index.
using PathStep = std::variant<std::string, std::size_t>;

// `root` with the element at `path` set to `value`. A nil value removes a dictionary
// entry or an array element; an index equal to the array's length appends; a key
// on a value that is not a dictionary, or an index on one that is not an array,
// starts an empty container of the right kind there.
Value replacingValue(const Value& root, const std::vector<PathStep>& path, const Value& value);

}  // namespace ns
