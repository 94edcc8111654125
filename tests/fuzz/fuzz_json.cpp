// SPDX-License-Identifier: Apache-2.0
// JSON from outside (presets, server replies, stored journals): any text either reads
// with an error or gives a value that writes and reads back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "foundation/NSJSON.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    qx::Error error;
    const auto value = ns::jsonToValue(text, &error);
    if (!value) return 0;
    for (const bool pretty : {false, true}) {
        const auto written = ns::valueToJSON(*value, {.sortedKeys = true, .prettyPrinted = pretty}, &error);
        // JSON gives no data, dates or non-finite reals, so whatever it read writes.
        if (!written) std::abort();
        const auto again = ns::jsonToValue(*written, &error);
        if (!again || !(*again == *value)) std::abort();
    }
    return 0;
}
