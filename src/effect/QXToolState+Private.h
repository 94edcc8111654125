// SPDX-License-Identifier: Apache-2.0
// Helpers shared by the files of the tool-document unit: typed reads of property-list
// values, the keyframe time of a key dictionary, the mask-list limit, and the cache
// of decoded documents (with the counters its tests read).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "effect/QXToolState.h"
#include "foundation/NSKeyedCoder.h"
#include "foundation/NSTime.h"
#include "foundation/NSValue.h"
#include "foundation/QXError.h"

namespace qx::tools {

inline constexpr std::string_view kBasePrefix = "base:";

// The kinds a stored document may hold, as its archive is decoded: numbers, strings,
// data, arrays and dictionaries (no dates). The validator refuses every other kind,
// so that what it accepts always decodes.
inline constexpr ns::KindSet kDocumentKinds =
    ns::KindSet::numbers() | ns::KindSet{ns::Kind::String, ns::Kind::Data, ns::Kind::Array, ns::Kind::Dictionary};

// The record of a new mask of the kind, centred, `size` wide and high.
QXMaskParameters defaultMaskParameters(std::uint32_t kind, float size);
// The tool type of a "base:" node; empty for any other node.
std::string_view baseType(std::string_view node);
// A string value's text, or empty.
inline std::string_view text(const ns::Value& v) { return v.isString() ? std::string_view(v.string()) : std::string_view(); }
// A number with a finite value.
bool finiteNumber(const ns::Value& v, double* out = nullptr);
// The time of a keyframe dictionary ("value", "scale", "epoch"); invalid when its
// fields are not numbers that fit the time's fields.
ns::Time keyTime(const ns::Value& key);
// A mask with "stampSource".
inline bool isCloneStamp(const ns::Value& mask) { return mask.isDictionary() && mask.contains("stampSource"); }
// A mask-list entry that is a shared-mask reference.
inline bool isSharedReference(const ns::Value& entry) { return entry.isDictionary() && entry.contains("sharedID"); }
// The stored mask list of a node ("base:" type or a layer id); nil when the node
// does not exist or has no list.
ns::Value storedMasks(const ns::Value& document, std::string_view node);
// A dictionary with one key replaced (or removed when the value is nil).
ns::Value withValue(const ns::Value& dictionary, std::string_view key, ns::Value value);

// Whether a mask list of a base tool or layer may hold `count` entries: the one
// statement of the limit, for the validator and every edit that adds to a list.
inline bool maskListFits(std::size_t count) { return count <= QXMaxMasksPerNode; }

// How many documents QXValidatedToolData has checked in this process.
std::uint64_t validationCount();

// The cache of decoded archives of parameter 9002 (see QXToolState+Cache.cpp).
inline constexpr std::size_t kDocumentCacheEntries = 32;
inline constexpr std::size_t kDocumentCacheBytes = std::size_t(64) << 20;
// What decoding an archive gave: the document, or the reason it was refused.
struct DecodedArchive {
    std::optional<QXToolDocument> document;
    qx::Error error;
};
// The remembered result for this archive (the same object, or one strictly equal to
// it); nothing when it has not been decoded lately.
std::optional<DecodedArchive> cachedArchive(const ns::Value& archive);
void rememberArchive(const ns::Value& archive, DecodedArchive decoded);
struct DocumentCacheUsage {
    std::size_t entries;
    std::size_t bytes;  // estimated size in memory of what the cache keeps alive
};
DocumentCacheUsage documentCacheUsage();
void clearDocumentCache();

}  // namespace qx::tools
