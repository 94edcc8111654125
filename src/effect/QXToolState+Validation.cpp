// SPDX-License-Identifier: Apache-2.0
// The single gate of the tool document: QXValidatedToolData and the mask checks it
// uses. Every rule bounds outside data (project files): identifiers, kinds, ranges,
// counts, order links, keyframe times, and the encoded size.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <set>
#include <unordered_map>

#include "effect/QXModel.h"
#include "effect/QXSpiderMesh.h"
#include "effect/QXToolState+Private.h"
#include "effect/QXToolState.h"
#include "foundation/NSPropertyList.h"
#include "foundation/NSUUID.h"

using namespace qx::tools;

namespace {

// Checks a tool document against every rule and returns its binary encoding, or nothing at the
// first rule broken; the document itself is never changed. QXValidatedToolData tests the top-level
// fields, then the shared masks, removed tools, base masks and layers, and last the order links,
// output anchor and encoded size. One Walk passes through the mask and layer checks and gathers
// used ids, shared masks tools may reference, and the key total. The order matters: references are
// checked against shared masks already seen, and links against layers already known to have unique
// ids.
constexpr double kPi = 3.141592653589793;
constexpr std::size_t kMaxLabelLength = 100;
constexpr std::size_t kMaxPathLength = 8192;
// At 24 bytes a node this allows 768 / 24 = 32 nodes in a mask.
constexpr std::size_t kMaxPenNodeBytes = 768;
constexpr std::size_t kPenNodeBytes = 24;

bool finite(float v) { return std::isfinite(v); }

// A plain count that guards no other data, so relaxed ordering is enough.
std::atomic<std::uint64_t> validations{0};

// Only kinds that the archive's decoder accepts, anywhere in the document: a date
// under a key nobody checks would otherwise be written with success and the whole
// document read back as the initial one.
bool decodableKinds(const ns::Value& root) {
    // A list of pending values replaces recursion, so deep nesting in a project file cannot
    // exhaust the call stack. The pointers refer into the document, which must not change during
    // the walk.
    std::vector<const ns::Value*> pending{&root};
    while (!pending.empty()) {
        const ns::Value& v = *pending.back();
        pending.pop_back();
        if (!kDocumentKinds.contains(v.kind())) return false;
        if (v.isArray())
            for (const ns::Value& e : v.array()) pending.push_back(&e);
        else if (v.isDictionary())
            for (const auto& [key, e] : v.dictionary()) pending.push_back(&e);
    }
    return true;
}

// Length as the platform's strings count it (UTF-16 code units).
std::size_t utf16Length(std::string_view s) {
    // Counts lead bytes: a two-byte "é" adds 1, and a four-byte emoji adds 2. Malformed UTF-8 is
    // counted, not refused.
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if ((c & 0xC0) == 0x80) continue;  // continuation byte
        n += c >= 0xF0 ? 2 : 1;            // four-byte sequences are surrogate pairs
    }
    return n;
}

bool validIdentifier(const ns::Value& v) { return v.isString() && ns::UUID::isValidString(v.string()); }

// Both bounds are inclusive. NaN and infinities are refused before the comparison, and the output
// is written just on success.
bool numberIn(const ns::Value& v, double lo, double hi, double* out = nullptr) {
    double d;
    if (!finiteNumber(v, &d) || d < lo || d > hi) return false;
    if (out) *out = d;
    return true;
}

// The comparison is exact, which suits the small whole numbers passed here.
bool numberIsOneOf(const ns::Value& v, std::initializer_list<double> allowed) {
    double d;
    if (!finiteNumber(v, &d)) return false;
    return std::find(allowed.begin(), allowed.end(), d) != allowed.end();
}

// The low and high ends may be equal. The two soft values are bounded separately and need not fit
// inside the range.
bool validRange(const QXMaskRange& r) {
    return finite(r.low) && finite(r.high) && finite(r.softLow) && finite(r.softHigh) && r.low >= 0 &&
           r.low <= r.high && r.high <= 1 && r.softLow >= 0 && r.softLow <= 1 && r.softHigh >= 0 && r.softHigh <= 1;
}

// An array of exactly `count` numbers; their finite values in `out`.
bool numberArray(const ns::Value& v, std::size_t count, double* out) {
    // The length is tested first because the output has room for exactly that many. On failure it
    // may be partly filled.
    if (!v.isArray() || v.count() != count) return false;
    for (std::size_t i = 0; i < count; ++i)
        if (!finiteNumber(v[i], &out[i])) return false;
    return true;
}

bool validStampMotion(const ns::Value& v) {
    double m[6];
    if (!numberArray(v, 6, m)) return false;
    if (std::fabs(m[0]) > 1 || std::fabs(m[1]) > 1) return false;
    // The limits are reciprocal, 1/16 and 16, so a factor and its inverse are both accepted or
    // both refused.
    for (int i = 2; i < 6; ++i)
        if (m[i] < 0.0625 || m[i] > 16) return false;
    return true;
}

bool validKey(const ns::Value& key, std::uint32_t kind, bool cloneStamp) {
    if (!key.isDictionary()) return false;
    for (const char* field : {"value", "scale", "epoch", "manual"})
        if (!finiteNumber(key[field])) return false;
    if (!numberIn(key["confidence"], 0, 1)) return false;
    if (!keyTime(key).isNumeric()) return false;
    const std::optional<QXMaskParameters> p = QXMaskParametersFromData(key["parameters"]);
    // A key must have the kind of its mask, so a mask cannot change kind along its keyframes.
    if (!p || !qxValidMaskParameters(*p) || p->kind != kind) return false;
    // The motion field is refused on a mask that is not a clone stamp, even when its values are in
    // range.
    if (key.contains("stampMotion") && (!cloneStamp || !validStampMotion(key["stampMotion"]))) return false;
    return true;
}

// The validator's walk over one document: identifiers used so far, shared masks
// that tools may reference, and the running keyframe count.
struct Walk {
    bool schema3 = false;
    // Holds the ids of shared masks, base masks, layers and layer masks together, so a layer and a
    // mask cannot share one either.
    std::set<std::string, std::less<>> used;
    // Filled from the shared masks before any tool's list is checked; clone stamps are left out,
    // so no tool can reference them.
    std::set<std::string, std::less<>> assignable;
    std::size_t keyCount = 0;

    // Called after QXValidToolMask has passed, so "keys" is known to be an array of limited
    // length. Stopping as soon as the total is too high keeps the sum small.
    bool countKeys(const ns::Value& mask) {
        keyCount += mask["keys"].count();
        return keyCount <= QXMaxKeysPerDocument;
    }

    // Base masks and layer masks.
    bool validMaskList(const ns::Value& list) {
        if (!list.isArray() || !maskListFits(list.count())) return false;
        // Local to one list: several tools may reference the same shared mask, but each at most
        // once.
        std::set<std::string, std::less<>> referenced;
        for (const ns::Value& entry : list.array()) {
            if (isSharedReference(entry)) {
                // Extra fields beside "sharedID" are refused, so a reference cannot carry values
                // that would seem to override the shared mask.
                if (!schema3 || entry.count() != 1 || !entry["sharedID"].isString()) return false;
                const std::string& id = entry["sharedID"].string();
                if (!assignable.contains(id) || !referenced.insert(id).second) return false;
                continue;
            }
            // Clone stamps may stand in the shared list but not in the list of a tool or layer.
            if (!QXValidToolMask(entry) || isCloneStamp(entry)) return false;
            if (!used.insert(entry["id"].string()).second) return false;
            if (!countKeys(entry)) return false;
        }
        return true;
    }
};

bool validMosaic(const ns::Value& m) {
    if (!m.isDictionary()) return false;
    if (!numberIsOneOf(m["enabled"], {0, 1})) return false;
    if (text(m["source"]) != "face" && text(m["source"]) != "mask") return false;
    if (!numberIn(m["size"], 4, 128)) return false;
    // Just the form of the id is checked, here and in "maskIDs"; whether such a mask exists is not
    // tested.
    if (m.contains("maskID") && !validIdentifier(m["maskID"])) return false;
    if (m.contains("maskIDs")) {
        const ns::Value& ids = m["maskIDs"];
        if (!ids.isArray() || ids.count() > QXMaxMosaicMasks) return false;
        std::set<std::string, std::less<>> seen;
        for (const ns::Value& id : ids.array())
            if (!validIdentifier(id) || !seen.insert(id.string()).second) return false;
    }
    return true;
}

bool validLevelReference(const ns::Value& r) {
    if (!r.isDictionary()) return false;
    double points[4];
    if (!numberArray(r["points"], 4, points)) return false;
    for (double p : points)
        if (p < -4 || p > 4) return false;
    double aspect;
    // Zero is excluded as well as negative values, so the aspect can be used as a divisor.
    if (!finiteNumber(r["aspect"], &aspect) || aspect <= 0 || aspect > 100) return false;
    return numberIsOneOf(r["mode"], {1, 2});
}

bool validValues(const ns::Value& values) {
    if (!values.isDictionary() || values.count() > QXDescriptors().size()) return false;
    for (const auto& [key, value] : values.dictionary()) {
        // A key without a descriptor refuses the document, so misspelled or unknown settings do
        // not pass silently.
        const QXDescriptor* d = QXDescriptorForKey(key);
        double v;
        if (!d || !finiteNumber(value, &v) || v < d->min || v > d->max) return false;
        // The limits apply to the value as stored, the list of allowed values to the rounded one:
        // with 0, 1 and 2 allowed, 1.4 counts as 1.
        if (!d->values.empty() && std::find(d->values.begin(), d->values.end(), std::round(v)) == d->values.end())
            return false;
    }
    return true;
}

bool validPaths(const ns::Value& paths) {
    static constexpr std::string_view kSlots[] = {"input", "look0", "look1", "look2", "look3", "look4"};
    // Dictionary keys are unique, so more entries than slots would mean an unknown slot; this
    // refuses it without looking at the paths.
    if (!paths.isDictionary() || paths.count() > std::size(kSlots)) return false;
    for (const auto& [slot, path] : paths.dictionary()) {
        if (std::find(std::begin(kSlots), std::end(kSlots), slot) == std::end(kSlots)) return false;
        if (!path.isString()) return false;
        const std::string& p = path.string();
        // A NUL would cut the path short where the system opens it: no path at all.
        if (p.empty() || p.front() != '/' || p.find('\0') != std::string::npos || utf16Length(p) > kMaxPathLength)
            return false;
        // The extension of the last path component (trailing separators ignored).
        std::string_view name = p;
        while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
        // "/a/b.cube/" has been trimmed to "/a/b.cube", so this leaves "b.cube". A dot in a folder
        // name therefore cannot pass for the extension.
        name = name.substr(name.rfind('/') + 1);
        const std::size_t dot = name.rfind('.');
        if (dot == std::string_view::npos) return false;
        std::string ext(name.substr(dot + 1));
        // Upper case is accepted, as in "X.CUBE". Taking the character as unsigned matters because
        // tolower is undefined for negative values other than EOF.
        std::transform(ext.begin(), ext.end(), ext.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (ext != "cube") return false;
    }
    return true;
}

bool validSpider(const ns::Value& data) {
    // The size is tested before the bytes are copied, so the copy does not read from data of the
    // wrong length.
    if (!data.isData() || data.count() != qx::kSpiderMeshSize) return false;
    qx::SpiderMesh mesh;
    std::memcpy(&mesh, data.bytes().data(), sizeof mesh);
    return qx::validMesh(mesh);
}

bool validLayer(const ns::Value& layer, Walk& walk) {
    if (!layer.isDictionary() || !validIdentifier(layer["id"])) return false;
    // This runs before the layer's masks are walked, so a mask inside the layer cannot reuse the
    // layer's own id.
    if (!walk.used.insert(layer["id"].string()).second) return false;
    const std::string_view type = text(layer["type"]);
    if (!QXIsToolType(type)) return false;
    if (!validValues(layer["values"]) || !validPaths(layer["paths"])) return false;
    if (!walk.validMaskList(layer["masks"])) return false;
    if (layer.contains("primaryFollow")) {
        double follow;
        // A whole number from 0 to 7, and on a "primary" layer alone; 2.5 is in range but fails
        // the comparison with its truncated value.
        if (type != "primary" || !numberIn(layer["primaryFollow"], 0, 7, &follow) || std::trunc(follow) != follow)
            return false;
    }
    if (layer.contains("spider") && !validSpider(layer["spider"])) return false;
    return true;
}

// Following "after" from every layer ends at a valid base tool or a tail layer,
// never revisits a layer and never names a missing one.
bool validOrderLinks(const ns::Value& layers, bool schema1) {
    // Needs layers that have passed validLayer, so that each id is a string and unique. The keys
    // are views into the document and live as long as it does.
    std::unordered_map<std::string_view, const ns::Value*> byID;
    for (const ns::Value& layer : layers.array()) byID.emplace(layer["id"].string(), &layer);
    for (const ns::Value& layer : layers.array()) {
        if (!layer.contains("after")) continue;
        // Schema 1 has no order links, so the mere presence of the key is an error there.
        if (schema1) return false;
        // Seeding the set with the starting layer catches a layer linked to itself. With A after B
        // and B after A, the walk from A adds B and then fails on A.
        std::set<std::string_view> visited{layer["id"].string()};
        const ns::Value* current = &layer;
        // A layer without "after" ends the walk successfully: it is a tail layer.
        while (current->contains("after")) {
            const ns::Value& after = (*current)["after"];
            if (!after.isString()) return false;
            if (after.string().starts_with(kBasePrefix)) {
                if (!QXIsToolType(baseType(after.string()))) return false;
                break;
            }
            auto it = byID.find(after.string());
            if (it == byID.end() || !visited.insert(after.string()).second) return false;
            current = it->second;
        }
    }
    return true;
}

}  // namespace

bool qxValidMaskParameters(const QXMaskParameters& p) {
    if (p.version != 1 && p.version != 2) return false;
    if (p.kind > QXMaskKindLuminance) return false;
    if (p.sourceStage > 2) return false;
    // Version 1 has four flag bits (up to 15), version 2 a fifth (up to 31); a higher bit refuses
    // the mask.
    if (p.flags > (p.version == 1 ? 15u : 31u)) return false;
    // The fifth flag has a meaning for ellipses and rectangles alone, so other kinds may not set
    // it.
    if ((p.flags & 16u) && p.kind != QXMaskKindEllipse && p.kind != QXMaskKindRectangle) return false;
    // Every float of the record (bytes 16..127) is finite.
    float floats[28];
    std::memcpy(floats, reinterpret_cast<const std::uint8_t*>(&p) + offsetof(QXMaskParameters, centerX), sizeof floats);
    // This has to come before the range tests: a comparison with NaN is false, so a test such as
    // fabs(x) > 1000 would let NaN through.
    for (float v : floats)
        if (!finite(v)) return false;
    if (std::fabs(p.centerX) > 1000 || std::fabs(p.centerY) > 1000) return false;
    if (!(p.width > 0 && p.width <= 4000) || !(p.height > 0 && p.height <= 4000)) return false;
    if (std::fabs(p.angle) > 1000032) return false;
    if (p.feather < 0 || p.feather > 1 || p.strength < 0 || p.strength > 1) return false;
    if (p.gradientWidth < 0 || p.gradientWidth > 4000) return false;
    if (!(p.imageAspect > 0 && p.imageAspect <= 10000)) return false;
    if (p.hueCenterTurns < 0 || p.hueCenterTurns > 1) return false;
    if (p.hueCoreHalfWidth < 0 || p.hueCoreHalfWidth > 0.5f || p.hueSoftWidth < 0 || p.hueSoftWidth > 0.5f)
        return false;
    // The low end must be strictly below the high one, so the span between them is never zero.
    if (!(p.neutralChromaLow >= 0 && p.neutralChromaLow < p.neutralChromaHigh && p.neutralChromaHigh <= 1))
        return false;
    if (!validRange(p.saturationRange) || !validRange(p.lightnessRange)) return false;
    // The input levels' distance is taken in double precision, where the difference
    // of two floats is exact (a float difference would round). The gamma is a float
    // and its least value is the float nearest 0.01 (0.0099999998), which is what
    // the mask panel's slider stores at its minimum: compared in float, that value
    // passes and every float below it is refused.
    if (p.inputBlack < -65504 || p.inputWhite > 65504) return false;
    // White must exceed black, so limiting black from below and white from above bounds both on
    // either side. Equal levels, such as 0.5 and 0.5, are refused.
    if (!(double(p.inputWhite) - double(p.inputBlack) >= 0.000001)) return false;
    if (!(p.inputGamma >= 0.01f && p.inputGamma <= 100.0f)) return false;
    // Unlike the input levels, the output levels may be equal.
    if (!(p.outputBlack >= 0 && p.outputBlack <= p.outputWhite && p.outputWhite <= 1)) return false;
    return true;
}

bool QXValidToolMask(const ns::Value& m) {
    if (!m.isDictionary() || !validIdentifier(m["id"])) return false;
    if (!finiteNumber(m["enabled"])) return false;
    double combine;
    // The fraction is ignored before the range test: 2.7 passes as 2 and -0.5 as 0, while 3 is
    // refused.
    if (!finiteNumber(m["combine"], &combine) || std::trunc(combine) < 0 || std::trunc(combine) > 2) return false;
    if (m.contains("label") && (!m["label"].isString() || utf16Length(m["label"].string()) > kMaxLabelLength))
        return false;
    const std::optional<QXMaskParameters> p = QXMaskParametersFromData(m["parameters"]);
    if (!p || !qxValidMaskParameters(*p)) return false;
    const ns::Value& nodes = m["nodes"];
    // The data must be present but may be empty; 48 bytes make two nodes, and 50 are refused.
    if (!nodes.isData() || nodes.count() % kPenNodeBytes != 0 || nodes.count() > kMaxPenNodeBytes) return false;
    const bool cloneStamp = m.contains("stampSource");
    if (cloneStamp) {
        double s[4];
        if (p->kind != QXMaskKindEllipse || !numberArray(m["stampSource"], 4, s)) return false;
        // The first two values may be zero, but the last two need at least 0.001, so the source
        // never shrinks to nothing.
        if (s[0] < 0 || s[1] < 0 || s[2] < 0.001 || s[3] < 0.001) return false;
        for (double v : s)
            if (v > 1) return false;
        if (m.contains("stampSamplingScale")) {
            double r[2];
            if (!numberArray(m["stampSamplingScale"], 2, r)) return false;
            for (double v : r)
                if (v < 1.0 / 256 || v > 256) return false;
        }
    } else if (m.contains("stampSamplingScale")) {
        // A sampling scale has no meaning without a stamp source, so it is refused alone.
        return false;
    }
    // The length is a multiple of 24, so each read of four bytes stays inside the data. Copying
    // avoids relying on its alignment.
    for (std::size_t i = 0; i < nodes.count(); i += sizeof(float)) {
        float v;
        std::memcpy(&v, nodes.bytes().data() + i, sizeof v);
        if (!finite(v) || std::fabs(v) > 1000) return false;
    }
    const ns::Value& keys = m["keys"];
    if (!keys.isArray() || keys.count() > QXMaxKeysPerMask) return false;
    ns::Time previous = ns::Time::invalid();
    for (const ns::Value& key : keys.array()) {
        if (!validKey(key, p->kind, cloneStamp)) return false;
        const ns::Time t = keyTime(key);
        // Times must rise strictly within one epoch, so two keys at the same time are refused. The
        // first key has nothing before it to be compared with.
        if (previous.isValid() && (t.epoch != previous.epoch || ns::compare(t, previous) <= 0)) return false;
        previous = t;
    }
    return true;
}

std::uint64_t qx::tools::validationCount() { return validations.load(std::memory_order_relaxed); }

std::optional<ns::Bytes> QXValidatedToolData(const ns::Value& d) {
    // Counts every call, including those that end in a refusal.
    validations.fetch_add(1, std::memory_order_relaxed);
    // Unknown keys at the top level are allowed, provided that everything below them has an
    // accepted kind.
    if (!d.isDictionary() || !decodableKinds(d)) return std::nullopt;
    double schema;
    if (!finiteNumber(d["schema"], &schema) || (schema != 1 && schema != 2 && schema != 3)) return std::nullopt;
    const ns::Value& layers = d["layers"];
    const ns::Value& baseMasks = d["baseMasks"];
    if (!layers.isArray() || layers.count() > QXMaxToolLayers) return std::nullopt;
    if (!baseMasks.isDictionary() || baseMasks.count() > QXToolTypes().size()) return std::nullopt;

    if (d.contains("mosaic") && !validMosaic(d["mosaic"])) return std::nullopt;
    if (d.contains("mosaicRenderMask") && !QXValidToolMask(d["mosaicRenderMask"])) return std::nullopt;
    if (d.contains("mosaicRenderMasks")) {
        const ns::Value& masks = d["mosaicRenderMasks"];
        if (!masks.isArray() || masks.count() > QXMaxMosaicMasks) return std::nullopt;
        for (const ns::Value& m : masks.array())
            if (!QXValidToolMask(m)) return std::nullopt;
    }
    if (d.contains("starterTool") && !QXIsToolType(text(d["starterTool"])) && text(d["starterTool"]) != "cst")
        return std::nullopt;
    if (d.contains("levelRotation") && !numberIn(d["levelRotation"], -kPi, kPi)) return std::nullopt;
    if (d.contains("levelMeasureOnly") && !numberIsOneOf(d["levelMeasureOnly"], {0, 1})) return std::nullopt;
    if (d.contains("levelReference") && !validLevelReference(d["levelReference"])) return std::nullopt;

    Walk walk;
    walk.schema3 = schema == 3;
    if (d.contains("sharedMasks")) {
        const ns::Value& shared = d["sharedMasks"];
        // Under schema 1 or 2 even an empty shared list is refused, which is why the edits raise
        // the schema with it.
        if (!walk.schema3 || !shared.isArray() || shared.count() > QXMaxSharedMasks) return std::nullopt;
        for (const ns::Value& m : shared.array()) {
            // A full mask with a "sharedID" key would be taken for a reference by
            // isSharedReference, so the key is refused here.
            if (!QXValidToolMask(m) || m.contains("sharedID")) return std::nullopt;
            if (!walk.used.insert(m["id"].string()).second) return std::nullopt;
            // A clone stamp still takes up its id and counts toward the keys, but tools may not
            // name it.
            if (!isCloneStamp(m)) walk.assignable.insert(m["id"].string());
            if (!walk.countKeys(m)) return std::nullopt;
        }
    }
    if (d.contains("removedBase")) {
        const ns::Value& removed = d["removedBase"];
        if (!removed.isArray() || removed.count() > QXToolTypes().size()) return std::nullopt;
        std::set<std::string, std::less<>> seen;
        for (const ns::Value& type : removed.array()) {
            if (!QXIsToolType(text(type)) || !seen.insert(type.string()).second) return std::nullopt;
            // A removed tool may keep an empty mask list but no masks, so none can stay behind
            // unseen.
            if (baseMasks[type.string()].count() > 0) return std::nullopt;
        }
    }
    // Must follow the shared masks, whose ids decide which references are valid here and in the
    // layers.
    for (const auto& [type, list] : baseMasks.dictionary())
        if (!QXIsToolType(type) || !walk.validMaskList(list)) return std::nullopt;
    for (const ns::Value& layer : layers.array())
        if (!validLayer(layer, walk)) return std::nullopt;
    // Runs after every layer has passed, because it reads their ids without checking them again.
    if (!validOrderLinks(layers, schema == 1)) return std::nullopt;
    if (d.contains("outputAfter")) {
        const ns::Value& after = d["outputAfter"];
        if (!after.isString()) return std::nullopt;
        if (after.string() != "tail") {
            // With the links known to be sound, this order contains every layer, so an anchor
            // missing from it names no node at all.
            const std::vector<std::string> order = QXToolDisplayOrder(d);
            if (std::find(order.begin(), order.end(), after.string()) == order.end()) return std::nullopt;
        }
    }
    // The key total is counted as the lists are walked (shared, base, layer masks).
    if (walk.keyCount > QXMaxKeysPerDocument) return std::nullopt;

    // Encoding comes last, so documents refused by the rules above never cost it. The size limit
    // applies to these bytes, which are returned so that callers need not encode again.
    std::optional<ns::Bytes> data = ns::writePropertyList(d, ns::PropertyListFormat::Binary, nullptr);
    if (!data || data->size() > QXMaxToolDocumentBytes) return std::nullopt;
    return data;
}

// Does the full check, encoding included, and drops the bytes; a caller that needs them should use
// QXValidatedToolData instead.
bool QXValidToolDocument(const ns::Value& document) { return QXValidatedToolData(document).has_value(); }
