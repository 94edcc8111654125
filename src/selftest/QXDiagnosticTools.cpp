// SPDX-License-Identifier: Apache-2.0
#include "selftest/QXDiagnosticTools.h"

#include "foundation/NSPropertyList.h"
#include "foundation/NSUUID.h"

namespace qx::diagnostics {

// Makes changed copies of tool documents and masks for the checks. The inputs arrive by const
// reference, ns::replacingValue sets one path, and the result is handed back to the caller. A
// search by id that finds nothing leaves the document unedited, so a caller sees a wrong id only
// by comparing. The independent masks start from the empty tool document, and the archive round
// trip goes through binary property-list bytes.
std::size_t layerIndex(const ns::Value& document, std::string_view layerID) {
    const ns::Value& layers = document["layers"];
    for (std::size_t i = 0; i < layers.count(); ++i) {
        if (layers[i]["id"].isString() && layers[i]["id"].string() == layerID) return i;
    }
    return layers.count();
}

ns::Value withLayerValue(const ns::Value& document, std::string_view layerID, const std::string& key,
                         const ns::Value& value) {
    const std::size_t index = layerIndex(document, layerID);
    // The layer count is layerIndex's answer for an unknown id; without this test the path below
    // would point one past the last layer.
    if (index == document["layers"].count()) return document;
    return ns::replacingValue(document, {"layers", index, "values", key}, value);
}

ns::Value withMaskParameters(const ns::Value& mask, const QXMaskParameters& parameters) {
    return ns::replacingValue(mask, {"parameters"}, QXMaskParametersData(parameters));
}

ns::Value withSharedMask(const ns::Value& document, std::string_view maskID, const ns::Value& mask) {
    const ns::Value& shared = document["sharedMasks"];
    for (std::size_t i = 0; i < shared.count(); ++i) {
        if (shared[i]["id"].isString() && shared[i]["id"].string() == maskID)
            return ns::replacingValue(document, {"sharedMasks", i}, mask);
    }
    return document;
}

ns::Value makeIndependentMaskDocument(const ns::Value& mask) {
    ns::Value document = emptyToolDocument();
    for (const char* node : {"hsl", "spider"}) {
        const ns::Value copy = mask.isDictionary() ? QXMutablePlist(mask) : ns::Value(ns::Dictionary{});
        // The identifier is drawn inside the loop, so the "hsl" copy and the "spider" copy get
        // different ones and count as two masks.
        const ns::Value withID = ns::replacingValue(copy, {"id"}, ns::Value(ns::UUID::random().uuidString()));
        document = ns::replacingValue(document, {"baseMasks", node}, ns::Value(ns::Array{withID}));
    }
    return document;
}

std::optional<QXToolDocument> archivedAndRestored(const QXToolDocument& document) {
    const ns::Value archive = document.archive();
    // A nil archive ends the trip here, before the writer is given anything.
    if (archive.isNil()) return std::nullopt;
    const std::optional<ns::Bytes> bytes = ns::writePropertyList(archive, ns::PropertyListFormat::Binary, nullptr);
    if (!bytes) return std::nullopt;
    const std::optional<ns::Value> read = ns::readPropertyList(*bytes, nullptr);
    if (!read) return std::nullopt;
    return QXToolDocument::unarchive(*read);
}


}  // namespace qx::diagnostics
