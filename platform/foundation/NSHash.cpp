// SPDX-License-Identifier: Apache-2.0
// SHA-256 digests through OpenSSL and their lowercase hexadecimal text.
#include "foundation/NSHash.h"

#include <openssl/evp.h>

#include <new>

namespace ns {

SHA256Digest sha256(const void* bytes, std::size_t length) {
    SHA256Digest digest{};
    unsigned int size = 0;
    // EVP_Digest fails only when OpenSSL cannot allocate its context. A digest
    // that silently stayed zero would alias every key, so the failure is the
    // allocation failure it is, reported as any allocation in C++ reports one
    // and left to the caller's handling of a shortage.
    if (EVP_Digest(bytes, length, digest.data(), &size, EVP_sha256(), nullptr) != 1 || size != digest.size())
        throw std::bad_alloc();
    return digest;
}

std::string hexString(const void* bytes, std::size_t length) {
    static const char digits[] = "0123456789abcdef";
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    std::string out(length * 2, '0');
    for (std::size_t i = 0; i < length; ++i) {
        out[2 * i] = digits[p[i] >> 4];
        out[2 * i + 1] = digits[p[i] & 15];
    }
    return out;
}

}  // namespace ns
