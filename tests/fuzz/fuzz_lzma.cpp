// SPDX-License-Identifier: Apache-2.0
// .xz and .lzma streams from outside: any bytes decompress within the output limit
// or fail with the decompression error, never past the limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "foundation/NSLZMA.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kLimit = std::size_t{1} << 20;
    qx::Error error;
    const auto out = ns::lzmaDecompress(data, size, &error, kLimit);
    if (out ? out->size() > kLimit : error.code != ns::kDecompressionFailedError) std::abort();
    return 0;
}
