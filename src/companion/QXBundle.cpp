// SPDX-License-Identifier: Apache-2.0
#include "companion/QXBundle.h"

#include <cmath>

#include "foundation/NSFileManager.h"
#include "foundation/NSPropertyList.h"

namespace qx::companion {

// Reads a bundle's Info.plist and turns loosely typed values into bounded whole numbers. A
// property list that parses but is not a dictionary gives nil, without this code filling in the
// error.
ns::Value QXReadInfoPlist(const std::string& bundlePath, qx::Error* error) {
    ns::ReadOptions options;
    options.maxSize = std::size_t{1} << 20;
    options.noFollow = true;
    const auto bytes = ns::readFile(ns::appendPathComponent(bundlePath, "Contents/Info.plist"), error, options);
    if (!bytes) return {};
    auto value = ns::readPropertyList(*bytes, error);
    if (!value || !value->isDictionary()) return {};
    return *value;
}

std::optional<long long> QXWholeNumber(const ns::Value& value, long long minimum, long long maximum) {
    long long number = 0;
    if (value.isString()) {
        const std::string& text = value.string();
        // Eighteen digits end at 999999999999999999, which fits in long long, so the loop cannot
        // overflow. Leading zeros count towards the limit: "007" gives 7.
        if (text.empty() || text.size() > 18) return std::nullopt;
        for (char c : text) {
            if (c < '0' || c > '9') return std::nullopt;
            number = number * 10 + (c - '0');
        }
    } else if (value.isInteger() && !value.isUnsigned()) {
        number = value.integerValue();
    } else if (value.isReal()) {
        // JSON does not tell 3 from 3.0: a real that is exactly whole counts as that
        // whole number; 2.5 does not.
        const double d = value.doubleValue();
        // The range is tested before the cast, because converting a double that does not fit is
        // undefined.
        if (!std::isfinite(d) || d != std::floor(d) || d < static_cast<double>(minimum) ||
            d > static_cast<double>(maximum)) {
            return std::nullopt;
        }
        number = static_cast<long long>(d);
    } else {
        return std::nullopt;  // booleans, strings of other kinds, containers
    }
    // Strings and integers get their range check here.
    if (number < minimum || number > maximum) return std::nullopt;
    return number;
}

}  // namespace qx::companion
