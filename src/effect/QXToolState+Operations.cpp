// SPDX-License-Identifier: Apache-2.0
// Reading and writing parameter 9002, the display and render order of base tools,
// layers and the output transform, and the edits of layers, mask lists and shared
// masks (with their expansion into per-tool copies).
#include <algorithm>
#include <cstdio>
#include <set>

#include "effect/QXModel.h"
#include "effect/QXToolState+Private.h"
#include "effect/QXToolState.h"
#include "foundation/NSHash.h"
#include "foundation/NSUUID.h"
#include "fxplug/FxParameterAPI.h"

using namespace qx::tools;

namespace {

// Computes display and render orders from a tool document and edits the document by building a
// changed copy and assigning it back. A node is either "base:" plus a tool type or a layer id;
// "after" links hang layers behind nodes, and the order of "layers" ranks layers that share a
// link. Stored mask lists mix full masks with references that carry just a "sharedID": queries
// resolve these into full masks, and QXSetToolMasks turns them back into references. To reach the
// host a document must pass setDocument, and after a successful write its decoded form is put in
// the cache that later reads use.
std::string baseNode(std::string_view type) { return std::string(kBasePrefix) + std::string(type); }

// Index of the layer with the id in "layers"; nothing when none.
std::optional<std::size_t> layerIndex(const ns::Value& document, std::string_view layerID) {
    const ns::Value& layers = document["layers"];
    // The first match wins, and a layer whose id is not a string is passed over rather than
    // treated as an error.
    for (std::size_t i = 0; i < layers.count(); ++i)
        if (layers[i]["id"].isString() && layers[i]["id"].string() == layerID) return i;
    return std::nullopt;
}

// An entry that is not a string reads as empty text, so it matches no real tool type.
bool baseRemoved(const ns::Value& document, std::string_view type) {
    for (const ns::Value& t : document["removedBase"].array())
        if (text(t) == type) return true;
    return false;
}

// Layers that follow `node`, depth first, in the order of "layers".
void appendFollowers(const ns::Value& layers, std::string_view node, std::set<std::string>& placed,
                     std::vector<std::string>& order) {
    for (const ns::Value& layer : layers.array()) {
        // A layer without "after" reads as empty text, so an empty node would otherwise claim
        // every unlinked layer; the test on node prevents that.
        if (text(layer["after"]) != node || node.empty() || !layer["id"].isString()) continue;
        const std::string& id = layer["id"].string();
        // Placing each id once ends the recursion when links form a loop and drops repeated ids.
        // This matters because the function may be given documents that no validator has passed.
        if (!placed.insert(id).second) continue;
        order.push_back(id);
        // Followers go in before the next sibling. With A and C after base:x and B after A, the
        // result is A, B, C. The id refers into the layers, not into the order, so growing the
        // order cannot invalidate it.
        appendFollowers(layers, id, placed, order);
    }
}

// Stores a node's mask list: a base tool that is not removed, or an existing layer.
bool storeMasks(ns::Value& document, std::string_view node, ns::Value list) {
    if (const std::string_view type = baseType(node); !type.empty()) {
        if (!QXIsToolType(type) || baseRemoved(document, type)) return false;
        // The inner call builds the new "baseMasks" from the old document before the outer one
        // replaces it. An empty list is stored as an empty array, since withValue drops a key just
        // for a nil value.
        document = withValue(document, "baseMasks", withValue(document["baseMasks"], type, std::move(list)));
        return true;
    }
    const std::optional<std::size_t> index = layerIndex(document, node);
    if (!index) return false;
    // The edit is made on a copy of the array, so the document keeps its old layers until the
    // final assignment.
    ns::Array layers = document["layers"].mutableArray();
    layers[*index] = withValue(layers[*index], "masks", std::move(list));
    document = withValue(document, "layers", ns::Value(std::move(layers)));
    return true;
}

// The reference must hold this one key and no other: the validator refuses a reference with more
// entries.
ns::Value sharedReference(std::string_view maskID) {
    return ns::Value(ns::Dictionary{{"sharedID", ns::Value(maskID)}});
}

bool referencesShared(const ns::Value& list, std::string_view maskID) {
    for (const ns::Value& entry : list.array())
        if (isSharedReference(entry) && text(entry["sharedID"]) == maskID) return true;
    return false;
}

// The validator accepts "sharedMasks" under schema 3 alone, so edits that add or replace shared
// masks raise the schema in the same step.
ns::Value withSchema3(const ns::Value& document) { return withValue(document, "schema", ns::Value(3)); }

}  // namespace

// ---------------------------------------------------------------------------
// Reading and writing

QXToolDocument QXReadTools(fx::APIManager* api, const ns::Time& time) {
    // A null manager, a missing retrieval interface, a failed read and an archive that does not
    // decode all end in the same default document; the caller cannot tell them apart.
    auto* retrieval = api ? api->api<fx::ParameterRetrievalAPI_v6>() : nullptr;
    ns::Value value;
    if (retrieval && retrieval->getCustomParameterValue(&value, QXToolsParameterID, time)) {
        if (std::optional<QXToolDocument> document = QXToolDocument::unarchive(value)) return *document;
    }
    return QXToolDocument();
}

bool QXWriteTools(fx::APIManager* api, const ns::Value& document, const ns::Time& time) {
    QXToolDocument value;
    // Checked before the host is touched, so a refused document leaves the stored parameter as it
    // was.
    if (!value.setDocument(document)) return false;
    auto* setting = api ? api->api<fx::ParameterSettingAPI_v6>() : nullptr;
    // One archive value serves both the host call and the cache, so the cache entry is keyed by
    // what was written. After a failed host write nothing is remembered.
    const ns::Value archive = value.archive();
    if (!setting || !setting->setCustomParameterValue(archive, QXToolsParameterID, time)) return false;
    // The next reads of the parameter (every frame) find the archive decoded already.
    rememberArchive(archive, DecodedArchive{std::move(value), {}});
    return true;
}

// ---------------------------------------------------------------------------
// Queries

ns::Value QXToolWithID(const ns::Value& document, std::string_view layerID) {
    const std::optional<std::size_t> index = layerIndex(document, layerID);
    return index ? document["layers"][*index] : ns::Value();
}

// Base tools come in the order of QXToolTypes, each followed by its chain of layers, then the
// layers without "after" and their followers. Removed base tools are listed too, so that layers
// hanging behind them keep their place. A layer whose chain loops or leads to a missing node does
// not appear.
std::vector<std::string> QXToolDisplayOrder(const ns::Value& document) {
    const ns::Value& layers = document["layers"];
    std::vector<std::string> order;
    std::set<std::string> placed;
    for (std::string_view type : QXToolTypes()) {
        // The node by value: appending followers may move the vector's strings.
        const std::string node = baseNode(type);
        order.push_back(node);
        appendFollowers(layers, node, placed, order);
    }
    for (const ns::Value& layer : layers.array()) {
        // The test is for the key, not for its text, so a layer with a broken link is left out
        // here instead of passing for a tail layer.
        if (layer.contains("after") || !layer["id"].isString()) continue;
        const std::string& id = layer["id"].string();
        if (!placed.insert(id).second) continue;
        order.push_back(id);
        appendFollowers(layers, id, placed, order);
    }
    return order;
}

std::vector<std::string> QXUnifiedRenderOrder(const ns::Value& document) {
    std::vector<std::string> order = QXToolDisplayOrder(document);
    const std::string_view after = text(document["outputAfter"]);
    // A missing, empty, "tail" or unknown anchor gives the end, which puts the output transform
    // last.
    auto it = after.empty() || after == "tail" ? order.end() : std::find(order.begin(), order.end(), after);
    // insert() places before the iterator, so it has to step past the anchor, but never past the
    // end. With base:a, L1, base:b and an anchor of L1 the result is base:a, L1, output, base:b.
    if (it != order.end()) ++it;
    order.insert(it, "output");
    return order;
}

// Climbs the "after" links to where the chain starts: L2 after L1 after base:x gives "base:x".
// Unlike the display order, it answers "tail" for an unknown layer and for a chain that breaks at
// a missing one.
std::optional<std::string> QXToolRootAnchor(const ns::Value& document, std::string_view layerID) {
    std::set<std::string, std::less<>> visited;
    std::string current(layerID);
    for (;;) {
        const ns::Value layer = QXToolWithID(document, current);
        if (layer.isNil()) return "tail";
        // Meeting a layer twice means the links form a loop, which has no root; nothing is
        // returned, so callers can tell this from "tail".
        if (!visited.insert(current).second) return std::nullopt;
        if (!layer["after"].isString()) return "tail";
        current = layer["after"].string();
        // The base node is returned as written, without checking that its type is a known tool.
        if (current.starts_with(kBasePrefix)) return current;
    }
}

ns::Value QXSharedMasks(const ns::Value& document) {
    const ns::Value& shared = document["sharedMasks"];
    return shared.isArray() ? shared : ns::Value(ns::Array{});
}

ns::Value QXSharedMaskWithID(const ns::Value& document, std::string_view maskID) {
    for (const ns::Value& mask : document["sharedMasks"].array())
        if (text(mask["id"]) == maskID) return mask;
    return {};
}

ns::Value QXMasksForTool(const ns::Value& document, std::string_view node) {
    // "shared" is a pseudo-node that stands for the document's own list of shared masks.
    if (node == "shared") return QXSharedMasks(document);
    const ns::Value stored = storedMasks(document, node);
    if (!stored.isArray()) return ns::Value(ns::Array{});
    // Without references the stored value can be returned as it is, with no new array.
    if (std::none_of(stored.array().begin(), stored.array().end(), isSharedReference)) return stored;
    ns::Array masks;
    for (const ns::Value& entry : stored.array()) {
        if (!isSharedReference(entry)) {
            // A reference to a shared mask that does not exist is dropped, so the result can be
            // shorter than the stored list and its indices need not match.
            masks.push_back(entry);
        } else if (ns::Value shared = QXSharedMaskWithID(document, text(entry["sharedID"])); !shared.isNil()) {
            masks.push_back(std::move(shared));
        }
    }
    return ns::Value(std::move(masks));
}

// Looks at the stored lists, because the resolved ones no longer show which masks were references.
// The nodes come in display order.
std::vector<std::string> QXToolIDsForSharedMask(const ns::Value& document, std::string_view maskID) {
    std::vector<std::string> nodes;
    for (std::string& node : QXToolDisplayOrder(document))
        if (referencesShared(storedMasks(document, node), maskID)) nodes.push_back(std::move(node));
    return nodes;
}

// The same mask and node give the same id on each expansion, so a copy can be recognised from one
// expansion to the next. Different nodes give different names to hash, which keeps the copies of
// one shared mask apart.
std::string QXDerivedMaskID(std::string_view sharedID, std::string_view node) {
    const std::string name = std::string(sharedID) + "/" + std::string(node);
    const ns::SHA256Digest digest = ns::sha256(name);
    std::array<std::uint8_t, 16> bytes;
    std::copy_n(digest.begin(), 16, bytes.begin());
    // These two bytes carry the version and variant of a UUID: 0xAB in byte 6 becomes 0x5B, and
    // 0xC7 in byte 8 becomes 0x87.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x50);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return ns::UUID(bytes).uuidString();
}

ns::Value QXExpandedToolDocument(const ns::Value& document, bool keepKeyframes) {
    // References are valid under schema 3 alone, so other documents need no expansion and come
    // back unchanged.
    if (!(document["schema"] == ns::Value(3))) return document;
    auto expand = [&](const ns::Value& list, std::string_view owner) {
        ns::Array out;
        for (const ns::Value& entry : list.array()) {
            if (!isSharedReference(entry)) {
                out.push_back(entry);
                continue;
            }
            const ns::Value shared = QXSharedMaskWithID(document, text(entry["sharedID"]));
            if (shared.isNil()) continue;
            ns::Dictionary copy = shared.mutableDictionary();
            copy["sourceSharedID"] = shared["id"];
            // The id is derived from the shared mask, not the copy, and replaces the original
            // because ids must be unique across a document.
            copy["id"] = ns::Value(QXDerivedMaskID(text(shared["id"]), owner));
            // The list is emptied rather than removed, since a valid mask must have a "keys"
            // array.
            if (!keepKeyframes) copy["keys"] = ns::Value(ns::Array{});
            out.emplace_back(std::move(copy));
        }
        return ns::Value(std::move(out));
    };
    ns::Dictionary result = document.mutableDictionary();
    if (document["baseMasks"].isDictionary()) {
        ns::Dictionary base;
        // The dictionary is keyed by bare tool type; the prefix is added so that the derived id
        // uses the same node name as the rest of the document.
        for (const auto& [type, list] : document["baseMasks"].dictionary()) base[type] = expand(list, baseNode(type));
        result["baseMasks"] = ns::Value(std::move(base));
    }
    if (document["layers"].isArray()) {
        ns::Array layers;
        for (const ns::Value& layer : document["layers"].array())
            layers.push_back(layer.isDictionary() && layer["masks"].isArray()
                                 ? withValue(layer, "masks", expand(layer["masks"], text(layer["id"])))
                                 : layer);
        result["layers"] = ns::Value(std::move(layers));
    }
    // With the references gone the result fits schema 2, which still allows "after" links but not
    // "sharedMasks", so that key has to go as well.
    result["schema"] = ns::Value(2);
    result.erase("sharedMasks");
    return ns::Value(std::move(result));
}

ns::Value QXResolvedToolDocument(const ns::Value& document) { return QXExpandedToolDocument(document, false); }

// ---------------------------------------------------------------------------
// Edits

ns::Value QXInsertTool(ns::Value& document, std::string_view type, std::string_view anchor) {
    // The arguments may point into the document this edit replaces.
    const ns::Value keep = document;
    // Every refusal comes before the document is assigned, so an empty result means it is
    // unchanged.
    if (!QXValidToolDocument(document) || document["layers"].count() >= QXMaxToolLayers) return {};
    const std::string_view anchorType = baseType(anchor);
    const std::optional<std::size_t> anchorIndex = layerIndex(document, anchor);
    // A base anchor needs a known type, even if that tool is removed; any other anchor must be an
    // existing layer.
    if (!(anchorType.empty() ? anchorIndex.has_value() : QXIsToolType(anchorType))) return {};
    ns::Value layer = QXNewTool(type);
    if (layer.isNil()) return {};
    layer = withValue(layer, "after", ns::Value(anchor));
    const ns::Value& id = layer["id"];

    ns::Array layers = document["layers"].mutableArray();
    // Layers that followed the anchor now follow the new one, which puts it directly behind the
    // anchor. If A is after base:x, inserting N there gives base:x, N, A.
    for (ns::Value& other : layers)
        if (text(other["after"]) == anchor) other = withValue(other, "after", id);
    // The array position agrees with the links: just behind an anchoring layer, or at the front
    // for a base tool.
    const std::size_t index = std::min(anchorType.empty() ? *anchorIndex + 1 : 0, layers.size());
    layers.insert(layers.begin() + static_cast<std::ptrdiff_t>(index), layer);

    ns::Dictionary d = document.mutableDictionary();
    d["layers"] = ns::Value(std::move(layers));
    // Schema 1 allows no "after" links, so it must rise to 2; schema 3 stays, since shared masks
    // depend on it.
    if (!(document["schema"] == ns::Value(3))) d["schema"] = ns::Value(2);
    document = ns::Value(std::move(d));
    return layer;
}

bool QXRemoveTool(ns::Value& document, std::string_view layerID) {
    // The arguments may point into the document this edit replaces.
    const ns::Value keep = document;
    const std::optional<std::size_t> index = layerIndex(document, layerID);
    if (!index) return false;
    // Copied out before the layer is erased. It is nil for a tail layer.
    const ns::Value previous = document["layers"][*index]["after"];
    ns::Dictionary d = document.mutableDictionary();
    // The output transform moves to the removed layer's predecessor, or to "tail" when there was
    // none; otherwise its anchor would name a missing node.
    if (text(document["outputAfter"]) == layerID) d["outputAfter"] = previous.isNil() ? ns::Value("tail") : previous;
    ns::Array layers = document["layers"].mutableArray();
    layers.erase(layers.begin() + static_cast<std::ptrdiff_t>(*index));
    // Followers inherit the predecessor: with B after A after base:x, removing A leaves B after
    // base:x. A nil predecessor removes their "after" key and makes them tail layers.
    for (ns::Value& other : layers)
        if (text(other["after"]) == layerID) other = withValue(other, "after", previous);
    d["layers"] = ns::Value(std::move(layers));
    document = ns::Value(std::move(d));
    return true;
}

// Neither validates the layer nor reports a missing id; when no id matches, the layers stay as
// they were.
void QXReplaceToolLayer(ns::Value& document, const ns::Value& layer) {
    ns::Array layers = document["layers"].mutableArray();
    for (ns::Value& entry : layers)
        if (entry["id"] == layer["id"]) entry = layer;
    ns::Dictionary d = document.mutableDictionary();
    d["layers"] = ns::Value(std::move(layers));
    document = ns::Value(std::move(d));
}

bool QXReplaceToolMask(ns::Value& document, std::string_view node, std::string_view maskID, const ns::Value& mask) {
    const ns::Value masks = QXMasksForTool(document, node);
    if (!masks.isArray()) return false;
    ns::Array list = masks.mutableArray();
    bool found = false;
    for (ns::Value& entry : list) {
        if (entry["id"].isString() && entry["id"].string() == maskID) {
            entry = mask;
            found = true;
        }
    }
    // Through a tool's node a shared mask is stored as a reference again, so its contents are
    // changed through the node "shared".
    return found && QXSetToolMasks(document, node, ns::Value(std::move(list)));
}

bool QXSetToolMasks(ns::Value& document, std::string_view node, const ns::Value& newMasks) {
    // The arguments may point into the document this edit replaces.
    const ns::Value keep = document;
    const ns::Value masks = newMasks;
    if (!masks.isArray()) return false;
    if (node == "shared") {
        if (masks.count() > QXMaxSharedMasks) return false;
        std::set<std::string, std::less<>> ids;
        for (const ns::Value& mask : masks.array())
            if (!QXValidToolMask(mask) || !ids.insert(mask["id"].string()).second) return false;
        const ns::Value previous = QXSharedMasks(document);
        // Shared masks missing from the new list are removed first, which also clears the
        // references tools hold to them. The loop runs over a copy because each removal replaces
        // the document.
        for (const ns::Value& old : previous.array())
            if (!ids.contains(text(old["id"]))) QXRemoveSharedMask(document, text(old["id"]));
        document = withValue(withSchema3(document), "sharedMasks", masks);
        return true;
    }
    if (!maskListFits(masks.count())) return false;
    ns::Array list;
    std::set<std::string, std::less<>> seen;
    for (const ns::Value& entry : masks.array()) {
        // A reference and a full mask with the same id share one key, so a list cannot hold both.
        const ns::Value& key = entry["sharedID"].isString() ? entry["sharedID"] : entry["id"];
        if (!entry.isDictionary() || !key.isString() || !seen.insert(key.string()).second) return false;
        if (!QXSharedMaskWithID(document, key.string()).isNil()) {
            // A full copy of a shared mask turns back into a reference.
            list.push_back(sharedReference(key.string()));
        } else if (entry.contains("sharedID") || !QXValidToolMask(entry)) {
            // One unknown reference or invalid mask refuses the whole list, before anything is
            // stored.
            return false;
        } else {
            list.push_back(entry);
        }
    }
    return storeMasks(document, node, ns::Value(std::move(list)));
}

ns::Value QXAddSharedMask(ns::Value& document, std::uint32_t kind) {
    // The new mask belongs to no tool yet; QXSetSharedMaskAssigned adds the references.
    if (!QXValidToolDocument(document) || QXSharedMasks(document).count() >= QXMaxSharedMasks) return {};
    ns::Value mask = QXNewMask(kind);
    if (mask.isNil()) return {};
    ns::Array shared = QXSharedMasks(document).mutableArray();
    shared.push_back(mask);
    document = withValue(withSchema3(document), "sharedMasks", ns::Value(std::move(shared)));
    return mask;
}

bool QXSetSharedMaskAssigned(ns::Value& document, std::string_view maskID, std::string_view node, bool assigned) {
    // The arguments may point into the document this edit replaces.
    const ns::Value keep = document;
    const ns::Value shared = QXSharedMaskWithID(document, maskID);
    // Clone stamps live in the shared list but are never referenced by a tool, the same rule the
    // validator applies.
    if (shared.isNil() || isCloneStamp(shared) || node == "shared") return false;
    if (const std::string_view type = baseType(node); !type.empty()) {
        if (!QXIsToolType(type) || baseRemoved(document, type)) return false;
    } else if (!layerIndex(document, node)) {
        return false;
    }
    const ns::Value stored = storedMasks(document, node);
    ns::Array list = stored.mutableArray();
    const bool present = referencesShared(stored, maskID);
    if (assigned) {
        // Assigning twice succeeds without a second reference, since a list may name a shared mask
        // once.
        if (present) return true;
        if (!maskListFits(list.size() + 1)) return false;
        list.push_back(sharedReference(maskID));
    } else {
        // Removing an absent reference is not an error; the list is stored again as it was.
        std::erase_if(list, [&](const ns::Value& e) { return isSharedReference(e) && text(e["sharedID"]) == maskID; });
    }
    return storeMasks(document, node, ns::Value(std::move(list)));
}

bool QXRemoveSharedMask(ns::Value& document, std::string_view maskID) {
    // The arguments may point into the document this edit replaces.
    const ns::Value keep = document;
    if (QXSharedMaskWithID(document, maskID).isNil()) return false;
    // References go while the mask is still in the shared list, because the unassign step looks it
    // up there and would fail once it was gone.
    for (const std::string& node : QXToolIDsForSharedMask(document, maskID))
        if (!QXSetSharedMaskAssigned(document, maskID, node, false)) return false;
    ns::Array shared = QXSharedMasks(document).mutableArray();
    std::erase_if(shared, [&](const ns::Value& m) { return text(m["id"]) == maskID; });
    document = withValue(document, "sharedMasks", ns::Value(std::move(shared)));
    return true;
}

ns::Value QXShareToolMask(ns::Value& document, std::string_view node, std::string_view maskID) {
    // The arguments may point into the document this edit replaces.
    const ns::Value keep = document;
    // Sharing a mask that is already shared returns it and changes nothing, whatever the node.
    if (ns::Value existing = QXSharedMaskWithID(document, maskID); !existing.isNil()) return existing;
    if (node == "shared") return {};
    if (!QXValidToolDocument(document) || QXSharedMasks(document).count() >= QXMaxSharedMasks) return {};
    const ns::Value stored = storedMasks(document, node);
    ns::Array list = stored.mutableArray();
    auto it = std::find_if(list.begin(), list.end(), [&](const ns::Value& e) {
        return !isSharedReference(e) && text(e["id"]) == maskID;
    });
    if (it == list.end()) return {};
    // Taken before the entry is overwritten by the reference. The mask keeps its id, which simply
    // moves from the tool's list to the shared one.
    const ns::Value mask = *it;
    *it = sharedReference(maskID);
    // The steps work on a copy, so a failure to store the list cannot leave a reference without
    // its shared mask.
    ns::Value edited = document;
    if (!storeMasks(edited, node, ns::Value(std::move(list)))) return {};
    ns::Array shared = QXSharedMasks(edited).mutableArray();
    shared.push_back(mask);
    document = withValue(withSchema3(edited), "sharedMasks", ns::Value(std::move(shared)));
    return mask;
}
