// SPDX-License-Identifier: Apache-2.0
// The custom parameter values the host hands back (asset state, inspector token, tool
// document, colour-management state): the bytes are read as the host's property list
// and decoded by each class. Whatever decodes archives, and the archive decodes to an
// equal value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "colormanagement/QXColorManagementState.h"
#include "effect/QXCustomValues.h"
#include "effect/QXToolState.h"
#include "foundation/NSPropertyList.h"

namespace {

template <typename T>
void roundTrip(const ns::Value& archive) {
    const auto value = T::unarchive(archive);
    if (!value) return;
    const auto again = T::unarchive(value->archive());
    if (!again || !(*again == *value)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ns::Bytes bytes(data, data + size);
    qx::Error error;
    if (const auto state = QXColorManagementState::stateFromArchiveData(bytes, &error)) {
        const auto archived = state->archiveDataWithError(&error);
        if (!archived) std::abort();
        const auto again = QXColorManagementState::stateFromArchiveData(*archived, &error);
        if (!again || !(*again == *state)) std::abort();
    }
    const auto archive = ns::readPropertyList(bytes, &error);
    if (!archive) return 0;
    roundTrip<QXAssetState>(*archive);
    roundTrip<QXInspectorToken>(*archive);
    roundTrip<QXToolDocument>(*archive);
    return 0;
}
