// SPDX-License-Identifier: Apache-2.0
// Tool types, the mask-parameter record's data form, the constructors of documents,
// layers and masks, and the value object of parameter 9002.
#include "effect/QXToolState.h"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "effect/QXToolState+Private.h"
#include "foundation/NSKeyedCoder.h"
#include "foundation/NSPropertyList.h"
#include "foundation/NSUUID.h"

namespace {

// Builds new tool documents, layers and masks as property-list values, turns mask records into raw
// bytes and back, and guards what a tool document value may hold. A candidate document passes
// through normalised, which validates it into binary data and reads that data back. The default
// constructor and setDocument use it directly, while unarchive reaches it through setDocument when
// the archive cache has no answer. Both decoded documents and failures go into that cache.
constexpr std::array<std::string_view, 15> kToolTypes = {
    "primary", "spider", "base",       "skin",    "look",  "hsl",   "curve", "grading",
    "primaries", "levels", "blackwhite", "balance", "mixer", "film", "lens",
};

ns::Value newIdentifier() { return ns::Value(ns::UUID::random().uuidString()); }

}  // namespace

namespace qx::tools {

std::string_view baseType(std::string_view node) {
    // A node shorter than the prefix just compares unequal, since substr clamps the length. The
    // bare prefix also gives an empty result, so callers can read empty as "not a base tool".
    if (node.substr(0, kBasePrefix.size()) != kBasePrefix) return {};
    return node.substr(kBasePrefix.size());
}

bool finiteNumber(const ns::Value& v, double* out) {
    if (!v.isNumber()) return false;
    const double d = v.doubleValue();
    // NaN and infinities are refused before out is touched, so the caller's variable keeps its old
    // value on failure. A null out makes this a pure test.
    if (!std::isfinite(d)) return false;
    if (out) *out = d;
    return true;
}

namespace {

// An integer field of a keyframe time. Integers are taken as integers (as doubles,
// every value within 512 of 2^63 would look like 2^63 and be refused); reals when
// their truncation fits. Nothing for a number that does not fit 64 bits.
std::optional<std::int64_t> integerField(const ns::Value& v) {
    if (v.isInteger()) {
        // An unsigned value such as 2^63 has no signed 64-bit form, so it is refused before the
        // signed read below.
        if (v.isUnsigned() && v.unsignedValue() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return v.integerValue();
    }
    if (v.isBoolean()) return v.integerValue();
    if (!v.isReal()) return std::nullopt;
    const double d = v.doubleValue();
    // The upper bound is exclusive because 2^63 itself does not fit, while -2^63 does. Casting a
    // double outside this range would be undefined. Inside it the cast truncates toward zero: 2.9
    // gives 2 and -2.9 gives -2.
    if (!(d >= -0x1p63 && d < 0x1p63)) return std::nullopt;  // also refuses NaN
    return static_cast<std::int64_t>(d);
}

}  // namespace

ns::Time keyTime(const ns::Value& key) {
    const std::optional<std::int64_t> value = integerField(key["value"]);
    const std::optional<std::int64_t> scale = integerField(key["scale"]);
    const std::optional<std::int64_t> epoch = integerField(key["epoch"]);
    // The fields are 64-, 32- and 64-bit integers; a number that does not fit is no
    // time at all rather than a wrapped one.
    if (!value || !scale || !epoch) return ns::Time::invalid();
    // The range test has to come before the narrowing cast: a scale of 4294967297 would otherwise
    // become 1 and pass as a plausible time. Zero and negative scales are refused too.
    if (*scale < 1 || *scale > std::numeric_limits<std::int32_t>::max()) return ns::Time::invalid();
    return ns::Time::makeWithEpoch(*value, static_cast<std::int32_t>(*scale), *epoch);
}

QXMaskParameters defaultMaskParameters(std::uint32_t kind, float size) {
    // The kind is stored unchecked; QXNewMask rejects unknown kinds before calling. Designated
    // initialisers must follow the declaration order of the struct.
    return QXMaskParameters{
        .version = 1,
        .kind = kind,
        .sourceStage = 0,
        // New HSL selections start with their selection bit set.
        .flags = kind == QXMaskKindHSL ? 2u : 0u,
        .centerX = 0.5f,
        .centerY = 0.5f,
        .width = size,
        .height = size,
        .angle = 0,
        .feather = 0.25f,
        .strength = 1,
        .gradientWidth = 0.3f,
        .imageAspect = 1,
        .reserved = 0,
        .hueCenterTurns = 0,
        .hueCoreHalfWidth = 1.0f / 12.0f,
        .hueSoftWidth = 1.0f / 24.0f,
        .neutralChromaLow = 0.002f,
        .neutralChromaHigh = 0.02f,
        .saturationRange = {0, 1, 0, 0},
        .lightnessRange = {0, 1, 0, 0},
        .inputBlack = 0,
        .inputWhite = 1,
        .inputGamma = 1,
        .outputBlack = 0,
        .outputWhite = 1,
    };
}

ns::Value storedMasks(const ns::Value& document, std::string_view node) {
    // "base:curve" reads the "curve" entry of "baseMasks"; any other node is looked up as a layer
    // id. The list comes back as stored, with shared-mask references not replaced.
    if (const std::string_view type = baseType(node); !type.empty()) return document["baseMasks"][type];
    return QXToolWithID(document, node)["masks"];
}

ns::Value withValue(const ns::Value& dictionary, std::string_view key, ns::Value value) {
    // The edit is made on a separate dictionary, so other holders of the original see no change. A
    // nil value removes the key instead of storing nil under it.
    ns::Dictionary d = dictionary.mutableDictionary();
    if (value.isNil())
        d.erase(std::string(key));
    else
        d[std::string(key)] = std::move(value);
    return ns::Value(std::move(d));
}

}  // namespace qx::tools

std::span<const std::string_view> QXToolTypes() { return kToolTypes; }

bool QXIsToolType(std::string_view type) {
    // The comparison is exact and case-sensitive. "cst" is not in the table, which is why
    // QXInitialToolDocument tests for it separately.
    for (std::string_view t : kToolTypes)
        if (t == type) return true;
    return false;
}

const QXSection* QXToolSection(std::string_view type) { return QXSectionForKey(type); }

std::vector<std::string_view> QXBaseToolParts(std::string_view type) {
    if (type == "primary") return {"input", "primary", "output"};
    if (type == "base") return {"base", "color"};
    // The view refers to the caller's characters, so the result must not outlive the string behind
    // type. An unknown type is returned as its own single part.
    return {type};
}

std::optional<QXMaskParameters> QXMaskParametersFromData(const ns::Value& data) {
    // The size test must precede the copy, which reads exactly 128 bytes. Only the length is
    // checked here; field ranges are the business of qxValidMaskParameters.
    if (!data.isData() || data.count() != sizeof(QXMaskParameters)) return std::nullopt;
    QXMaskParameters p;
    std::memcpy(&p, data.bytes().data(), sizeof p);
    return p;
}

ns::Value QXMaskParametersData(const QXMaskParameters& parameters) {
    // The in-memory layout is the data form, so reordering or resizing fields changes the meaning
    // of data already stored.
    return ns::Value::data(&parameters, sizeof parameters);
}

ns::Value QXInitialToolDocument(std::string_view starter) {
    ns::Dictionary d{
        {"schema", ns::Value(1)},
        {"layers", ns::Value(ns::Array{})},
        {"baseMasks", ns::Value(ns::Dictionary{})},
    };
    // An unknown starter is treated like an empty one: nothing is removed and no "starterTool" is
    // written.
    if (QXIsToolType(starter) || starter == "cst") {
        ns::Array removed;
        for (std::string_view type : kToolTypes) {
            // Starter "curve" leaves 14 removed types, all but itself. "cst" also leaves 14,
            // because it matches no table entry and only "primary" is spared.
            if (type == starter || (starter == "cst" && type == "primary")) continue;
            removed.emplace_back(type);
        }
        d["removedBase"] = ns::Value(std::move(removed));
        d["starterTool"] = ns::Value(starter);
    }
    return ns::Value(std::move(d));
}

ns::Value QXNewTool(std::string_view type) {
    if (!QXIsToolType(type)) return {};
    ns::Dictionary values;
    // Only these two types begin with an explicit value; the others get an empty "values"
    // dictionary.
    if (type == "skin") values["skinStrength"] = ns::Value(0);
    if (type == "primary") values["cmtoneMapping"] = ns::Value(0);
    return ns::Value(ns::Dictionary{
        {"id", newIdentifier()},
        {"type", ns::Value(type)},
        {"values", ns::Value(std::move(values))},
        {"paths", ns::Value(ns::Dictionary{})},
        {"spiderLinked", ns::Value(true)},
        {"masks", ns::Value(ns::Array{})},
    });
}

ns::Value QXNewMask(std::uint32_t kind) {
    if (kind > QXMaskKindLuminance) return {};
    const QXMaskParameters p = qx::tools::defaultMaskParameters(kind, 0.5f);
    ns::Bytes nodes;
    // Other kinds keep an empty "nodes" data value, so the key is present for every kind.
    if (kind == QXMaskKindPen) {
        // A square around the centre, each node's handles on its point.
        const float corners[4][2] = {{-0.5f, -0.5f}, {0.5f, -0.5f}, {0.5f, 0.5f}, {-0.5f, 0.5f}};
        for (const auto& c : corners) {
            // Six floats make 24 bytes per node, so the four corners give 96 bytes of data.
            const float node[6] = {c[0], c[1], c[0], c[1], c[0], c[1]};
            const auto* b = reinterpret_cast<const std::uint8_t*>(node);
            nodes.insert(nodes.end(), b, b + sizeof node);
        }
    }
    return ns::Value(ns::Dictionary{
        {"id", newIdentifier()},
        {"enabled", ns::Value(true)},
        {"combine", ns::Value(0)},
        {"parameters", QXMaskParametersData(p)},
        {"nodes", ns::Value::data(std::move(nodes))},
        {"keys", ns::Value(ns::Array{})},
    });
}

ns::Value QXMutablePlist(const ns::Value& dictionary) {
    return dictionary.isDictionary() ? dictionary : ns::Value(ns::Dictionary{});
}

// ---------------------------------------------------------------------------

namespace {

// The dictionary read back from validated data: the only form that is stored.
std::optional<ns::Value> normalised(const ns::Value& document) {
    // Failure at either step gives nothing, which lets callers keep the document they already
    // hold.
    const std::optional<ns::Bytes> data = QXValidatedToolData(document);
    if (!data) return std::nullopt;
    std::optional<ns::Value> back = ns::readPropertyList(*data, nullptr);
    if (!back || !back->isDictionary()) return std::nullopt;
    return back;
}

}  // namespace

QXToolDocument::QXToolDocument() {
    // Validation runs once, on first use, and later instances share the result. The unchecked
    // dereference requires the initial document to pass validation, so changes to
    // QXInitialToolDocument or to the format rules must keep that true.
    static const ns::Value initial = *normalised(QXInitialToolDocument());
    m_document = initial;
}

bool QXToolDocument::setDocument(const ns::Value& document) {
    // The result is built aside and moved in only on success. True means accepted, even when the
    // new content equals the old.
    std::optional<ns::Value> back = normalised(document);
    if (!back) return false;
    m_document = std::move(*back);
    return true;
}

QXToolDocument QXToolDocument::interpolate(const QXToolDocument&, double) const { return *this; }

ns::Value QXToolDocument::archive() const {
    ns::KeyedArchiver coder(kClassName);
    // The key and the class name must match those unarchive asks for, or archives written here
    // could not be read back.
    coder.encodeObject(m_document, "document");
    return coder.archive();
}

std::optional<QXToolDocument> QXToolDocument::unarchive(const ns::Value& archive, qx::Error* error) {
    // The same archive decodes to the same document: answer from the cache without
    // validating again.
    if (std::optional<qx::tools::DecodedArchive> known = qx::tools::cachedArchive(archive)) {
        // A remembered failure repeats its original reason. On success the caller's error is left
        // untouched.
        if (!known->document && error) *error = known->error;
        return known->document;
    }
    qx::tools::DecodedArchive decoded;
    // The reason for a failed make is received in decoded.error, so a missing coder needs no
    // branch of its own below.
    std::optional<ns::KeyedUnarchiver> coder = ns::KeyedUnarchiver::make(archive, kClassName, &decoded.error);
    if (coder) {
        const ns::Value document = coder->decodeDictionary("document", qx::tools::kDocumentKinds);
        // Checked before validation so that the coder's specific reason is reported, not the
        // general message for an invalid document.
        if (coder->failed()) {
            decoded.error = *coder->error();
        } else if (QXToolDocument result; result.setDocument(document)) {
            decoded.document = std::move(result);
        } else {
            decoded.error = qx::Error(qx::kCocoaErrorDomain, ns::kCoderReadCorruptError,
                                      "The tool document of the archive is not a valid tool document.");
        }
    }
    if (!decoded.document) {
        // The error is copied out first because the next statement moves decoded away. Remembering
        // the failure spares a repeated decode of the same bad archive.
        if (error) *error = decoded.error;
        qx::tools::rememberArchive(archive, std::move(decoded));
        return std::nullopt;
    }
    // Copied before decoded is moved into the cache; reading it afterwards would see a moved-from
    // value.
    const QXToolDocument result = *decoded.document;
    qx::tools::rememberArchive(archive, std::move(decoded));
    return result;
}
