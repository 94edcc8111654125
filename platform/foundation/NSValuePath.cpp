// SPDX-License-Identifier: Apache-2.0
#include "foundation/NSValuePath.h"

namespace ns {

namespace {

Value replacingFrom(const Value& root, const std::vector<PathStep>& path, const Value& value, std::size_t depth) {
    if (depth == path.size()) return value;
    if (const auto* key = std::get_if<std::string>(&path[depth])) {
        Dictionary d = root.mutableDictionary();
        Value inner = replacingFrom(root[*key], path, value, depth + 1);
        if (inner.isNil()) {
            d.erase(*key);
        } else {
            d[*key] = std::move(inner);
        }
        return Value(std::move(d));
    }
    const std::size_t index = std::get<std::size_t>(path[depth]);
    Array a = root.mutableArray();
    Value inner = replacingFrom(root[index], path, value, depth + 1);
    if (index < a.size()) {
        if (inner.isNil()) {
            a.erase(a.begin() + static_cast<std::ptrdiff_t>(index));
        } else {
            a[index] = std::move(inner);
        }
    } else if (!inner.isNil()) {
        a.push_back(std::move(inner));
    }
    return Value(std::move(a));
}

}  // namespace

Value replacingValue(const Value& root, const std::vector<PathStep>& path, const Value& value) {
    return replacingFrom(root, path, value, 0);
}

}  // namespace ns
