// SPDX-License-Identifier: Apache-2.0
// Spider meshes from outside: a stored blob (the raw bytes) and a preset's "spider"
// object (the bytes as JSON). A blob gives a valid mesh whose blob reads back the
// same; a preset object gives nil or the blob of a valid mesh.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "effect/QXSpiderMesh.h"
#include "foundation/NSJSON.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const qx::SpiderMesh mesh = QXSpiderMesh(std::span<const std::uint8_t>(data, size));
    if (!qx::validMesh(mesh)) std::abort();
    const ns::Bytes blob = qx::meshData(mesh);
    if (qx::meshData(QXSpiderMesh(std::span<const std::uint8_t>(blob))) != blob) std::abort();

    const auto object = ns::jsonToValue(std::string_view(reinterpret_cast<const char*>(data), size), nullptr);
    if (!object) return 0;
    const ns::Value preset = QXSpiderFromJSON(*object);
    if (preset.isNil()) return 0;
    if (!preset.isData()) std::abort();
    const qx::SpiderMesh fromPreset = QXSpiderMesh(preset);
    if (!qx::validMesh(fromPreset) || qx::meshData(fromPreset) != preset.bytes()) std::abort();
    return 0;
}
