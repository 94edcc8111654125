// SPDX-License-Identifier: Apache-2.0
// Text helpers the beta evidence and its fields share.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>

namespace qx::beta::text {

// `text` in lower case, byte by byte (ASCII letters only).
inline std::string lowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace qx::beta::text
