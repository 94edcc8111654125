// SPDX-License-Identifier: Apache-2.0
// A path with its symbolic links resolved, for comparing installed locations.
#pragma once

#include <climits>
#include <cstdlib>
#include <string>

namespace qx::companion {

// The path with symbolic links resolved; a path that cannot be resolved (missing)
// stands as it is, so that it can still equal the same text.
inline std::string resolvedPath(const std::string& path) {
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) ? std::string(buffer) : path;
}

}  // namespace qx::companion
