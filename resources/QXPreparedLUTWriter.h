// SPDX-License-Identifier: Apache-2.0
// Writes a prepared LUT file (".qxlut") for the build-time resource generators: the
// magic "QXLT", the lattice side N and the payload's unpacked byte count as
// little-endian 32-bit words, zeros up to byte 36, then the zlib-packed N³ RGBA
// float32 points, red fastest. The effect's LUT reader reads it back.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace qxres {

inline bool writePreparedLUT(const std::string& path, std::uint32_t side, const std::vector<float>& rgba) {
    auto putLE32 = [](unsigned char* p, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
    };
    const uLong raw = uLong(rgba.size() * sizeof(float));
    uLongf packed = compressBound(raw);
    std::vector<unsigned char> file(36 + packed, 0);
    std::memcpy(file.data(), "QXLT", 4);
    putLE32(file.data() + 4, side);
    putLE32(file.data() + 8, std::uint32_t(raw));
    if (compress2(file.data() + 36, &packed, reinterpret_cast<const Bytef*>(rgba.data()), raw, 9) != Z_OK) return false;
    file.resize(36 + packed);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(file.data(), 1, file.size(), f) == file.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace qxres
