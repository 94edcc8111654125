// SPDX-License-Identifier: Apache-2.0
// LUT files from outside: the same bytes as a `.cube` text (any supported encoding)
// and as a prepared LUT. Each either fails with the library's error or gives N³
// finite RGBA points with N within the allowed sizes; a lookup then stays finite.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "effect/QXLUTFile.h"

namespace {

void check(bool ok, const std::vector<float>& values, std::uint32_t n, const qx::Error& error) {
    if (!ok) {
        if (error.domain != QXLUTLibraryErrorDomain) std::abort();
        return;
    }
    if (n < QXLUTMinimumDimension || n > QXLUTMaximumDimension) std::abort();
    if (values.size() != std::size_t{n} * n * n * 4) std::abort();
    for (const float v : values)
        if (!std::isfinite(v)) std::abort();
    const float probes[][3] = {{0, 0, 0}, {1, 1, 1}, {0.3f, 0.6f, 0.9f}, {-1, 2, NAN}};
    for (const auto& rgb : probes) {
        float out[3];
        QXLUTSample(values.data(), n, rgb, out);
        if (!std::isfinite(out[0]) || !std::isfinite(out[1]) || !std::isfinite(out[2])) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<float> values;
    std::uint32_t n = 0;
    qx::Error error;
    bool ok = QXLUTParseCubeData(data, size, nullptr, values, n, &error);
    check(ok, values, n, error);

    values.clear();
    n = 0;
    error = {};
    ok = QXLUTParsePreparedData(data, size, values, n, &error);
    check(ok, values, n, error);
    return 0;
}
