// SPDX-License-Identifier: Apache-2.0
// SHA-256 (CommonCrypto's CC_SHA256 stands in here through OpenSSL's libcrypto).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ns {

using SHA256Digest = std::array<std::uint8_t, 32>;

// Throws std::bad_alloc when the digest cannot be computed for want of memory
// (the only way it fails).
SHA256Digest sha256(const void* bytes, std::size_t length);
inline SHA256Digest sha256(std::string_view text) { return sha256(text.data(), text.size()); }

// Lower-case hexadecimal of any byte run (64 characters for a digest).
std::string hexString(const void* bytes, std::size_t length);
inline std::string hexString(const SHA256Digest& digest) { return hexString(digest.data(), digest.size()); }

}  // namespace ns
