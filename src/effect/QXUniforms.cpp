// SPDX-License-Identifier: Apache-2.0
// The default uniform record, and lane access by byte offset for code that fills
// the record from the parameter catalogue.
#include "effect/QXUniforms.h"

#include <cassert>
#include <cmath>
#include <cstring>

#include "effect/QXModel.h"

namespace {

// An offset must be a multiple of 4 and its four bytes must end inside the record, so 1340 is the
// last one accepted and 1344 is refused. The frame key at 1284 is refused because its integer bits
// would be misread as a float.
bool isFloatLane(std::size_t offset) {
    return offset % 4 == 0 && offset + 4 <= sizeof(QXUniforms) && offset != offsetof(QXUniforms, filmFrameKey);
}

}  // namespace

float QXUniformFloat(const QXUniforms& record, std::size_t offset) {
    assert(isFloatLane(offset));
    // The assert vanishes under NDEBUG; this check then still keeps a bad offset from reading
    // outside the record.
    if (!isFloatLane(offset)) return 0;
    float value;
    std::memcpy(&value, reinterpret_cast<const unsigned char*>(&record) + offset, sizeof value);
    return value;
}

void QXSetUniformFloat(QXUniforms* record, std::size_t offset, float value) {
    assert(isFloatLane(offset));
    if (!record || !isFloatLane(offset)) return;
    std::memcpy(reinterpret_cast<unsigned char*>(record) + offset, &value, sizeof value);
}

void QXDefaultUniforms(QXUniforms* record) {
    if (!record) return;
    std::memset(record, 0, sizeof *record);
    for (const QXDescriptor& d : QXDescriptors())
        if (d.hasSlot()) QXSetUniformFloat(record, static_cast<std::size_t>(d.offset), static_cast<float>(d.defaultValue));
    record->primariesM0 = {1, 0, 0, 0};
    record->primariesM1 = {0, 1, 0, 0};
    record->primariesM2 = {0, 0, 1, 0};
}

void QXAdmitUniforms(QXUniforms* record) {
    if (!record) return;
    // Building a second record from the defaults means that whatever the loop doesn't write
    // already holds its reset value.
    QXUniforms admitted;
    QXDefaultUniforms(&admitted);
    admitted.filmFrameKey = record->filmFrameKey;
    for (const QXDescriptor& d : QXDescriptors()) {
        if (!d.hasSlot()) continue;
        const auto offset = static_cast<std::size_t>(d.offset);
        const float value = QXUniformFloat(*record, offset);
        // A NaN or infinity is skipped, which leaves the default already in place.
        if (std::isfinite(value)) QXSetUniformFloat(&admitted, offset, static_cast<float>(QXAdmittedValue(d, value)));
    }
    *record = admitted;
}
