// SPDX-License-Identifier: Apache-2.0
// Binary and XML property lists from outside: any bytes either read with an error or
// give a tree that reads back equal from its binary form. XML keeps dates to the
// second, so there the text written from the read-back must be the text written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "foundation/NSPropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qx::Error error;
    const auto value = ns::readPropertyList(data, size, &error);
    if (!value) return 0;

    // A tree read from a list holds no nil, so the binary writer takes it whole.
    const auto binary = ns::writePropertyList(*value, ns::PropertyListFormat::Binary, &error);
    if (!binary) std::abort();
    const auto fromBinary = ns::readPropertyList(*binary, &error);
    if (!fromBinary || !(*fromBinary == *value)) std::abort();

    // The XML writer may refuse a string that XML cannot carry, nothing else.
    const auto xml = ns::writePropertyList(*value, ns::PropertyListFormat::XML, &error);
    if (!xml) return 0;
    const auto fromXML = ns::readPropertyList(*xml, &error);
    if (!fromXML) std::abort();
    const auto xmlAgain = ns::writePropertyList(*fromXML, ns::PropertyListFormat::XML, &error);
    if (!xmlAgain || *xmlAgain != *xml) std::abort();
    return 0;
}
