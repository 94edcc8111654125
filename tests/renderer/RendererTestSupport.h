// SPDX-License-Identifier: Apache-2.0
// What the renderer's tests share: the bundle's kernel library, the fixtures folder,
// the default uniforms and a parameter block's bytes.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "effect/QXUniforms.h"

namespace qxtest {

inline const std::string kLibrary = std::string(QX_BUNDLE_DIR) + "/Resources/default.metallib";
inline const std::string kFixtures = std::string(QX_TEST_FIXTURES) + "/";

// The uniforms of a new instance of the effect.
inline QXUniforms defaults() {
    QXUniforms u;
    QXDefaultUniforms(&u);
    return u;
}

// A parameter block's bytes as the kernel receives them.
template <class Block>
std::vector<unsigned char> blockBytes(const Block& block) {
    std::vector<unsigned char> bytes(sizeof block);
    std::memcpy(bytes.data(), &block, sizeof block);
    return bytes;
}

}  // namespace qxtest
