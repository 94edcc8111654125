// SPDX-License-Identifier: Apache-2.0
// Mask keyframes (evaluation at a time, keyframe dictionaries), the merge of a
// tracked run into a mask with clone-stamp smoothing, the per-frame render snapshot,
// and the uniform record and neutrality of one tool layer.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <numeric>

#include "effect/QXSpiderMesh.h"
#include "effect/QXToolState+Private.h"
#include "effect/QXToolState.h"

using namespace qx::tools;

namespace {

// Used before a mask's own parameters are read.
const QXMaskParameters kFallbackParameters = defaultMaskParameters(QXMaskKindEllipse, 0.3f);

// Points straight into the "keys" array of the mask it was built from, so a span must not outlive
// that mask or a change to its keys. A default-built span is empty, and callers then fall back on
// the mask's own values.
struct KeySpan {
    const ns::Value* left = nullptr;
    const ns::Value* right = nullptr;
    double fraction = 0;
    bool empty() const { return left == nullptr; }
};

// The keys around the time and the fraction between them. Before the first key the
// span is (first, first, 0), after the last (last, last, 0), exactly at key k it is
// (k - 1, k, 1).
KeySpan keySpan(const ns::Value& mask, const ns::Time& t) {
    const ns::Value& keys = mask["keys"];
    if (!keys.isArray() || keys.count() == 0 || !t.isNumeric()) return {};
    // Only the first key's epoch is compared. A time from another epoch gives an empty span rather
    // than being clamped to the first or last key.
    if (t.epoch != keyTime(keys[0]).epoch) return {};
    const ns::Array& a = keys.array();
    // The binary search relies on keys in ascending time order, which QXMergeTracking restores by
    // sorting before it stores them. It finds the first key not earlier than t. With keys at 0, 10
    // and 20 s and t = 15 s, lo is 2, so the span is keys 1 and 2 with fraction 0.5.
    const auto it = std::partition_point(a.begin(), a.end(), [&](const ns::Value& k) { return keyTime(k) < t; });
    const std::size_t lo = static_cast<std::size_t>(it - a.begin());
    KeySpan span;
    span.left = &a[lo == 0 ? 0 : lo - 1];
    span.right = &a[std::min(lo, a.size() - 1)];
    const ns::Time leftTime = keyTime(*span.left);
    const double dt = ns::subtract(keyTime(*span.right), leftTime).seconds();
    // Outside the keyed range left and right are the same key, so dt is 0. Skipping the division
    // then leaves the fraction at 0.
    if (dt > 0) span.fraction = std::clamp(ns::subtract(t, leftTime).seconds() / dt, 0.0, 1.0);
    return span;
}

// Reads the six numbers in the order QXStampKey writes them. A missing key, or one whose
// "stampMotion" is not an array of six, gives the default motion without setting active.
QXStampMotion keyMotion(const ns::Value* key) {
    QXStampMotion m;
    if (!key) return m;
    const ns::Value& v = (*key)["stampMotion"];
    if (!v.isArray() || v.count() != 6) return m;
    m = {v[0].floatValue(), v[1].floatValue(), v[2].floatValue(), v[3].floatValue(),
         v[4].floatValue(), v[5].floatValue(), true};
    return m;
}

QXStampMotion spanMotion(const KeySpan& span) {
    if (span.empty()) return {};
    const QXStampMotion a = keyMotion(span.left);
    const QXStampMotion b = keyMotion(span.right);
    // At either end the result is that key's motion alone, including its active flag. Strictly
    // between two keys one active side is enough, and the inactive side then contributes its
    // default values to the mix.
    if (span.fraction <= 0) return a;
    if (span.fraction >= 1) return b;
    const auto f = static_cast<float>(span.fraction);
    auto mix = [f](float x, float y) { return x + (y - x) * f; };
    return {mix(a.sourceOffsetX, b.sourceOffsetX), mix(a.sourceOffsetY, b.sourceOffsetY),
            mix(a.sourceScaleX, b.sourceScaleX),   mix(a.sourceScaleY, b.sourceScaleY),
            mix(a.targetScaleX, b.targetScaleX),   mix(a.targetScaleY, b.targetScaleY),
            a.active || b.active};
}

// A key with unreadable parameters is evaluated as the fallback ellipse, not as the mask's own
// parameters.
QXMaskParameters keyParameters(const ns::Value& key) {
    return QXMaskParametersFromData(key["parameters"]).value_or(kFallbackParameters);
}

ns::Value floatArray(std::initializer_list<float> values) {
    ns::Array a;
    for (float v : values) a.emplace_back(static_cast<double>(v));
    return ns::Value(std::move(a));
}

ns::Value numberArray(std::initializer_list<double> values) {
    ns::Array a(values.begin(), values.end());
    return ns::Value(std::move(a));
}

// Two times with the same key are the same instant (value and timescale reduced by
// their greatest common divisor, and the epoch).
std::string timeKey(const ns::Time& t) {
    const std::int64_t value = t.value;
    const std::int64_t scale = t.timescale;
    // The divisor from magnitudes: |value| does not fit for the smallest value.
    const std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : std::uint64_t(value);
    // Reducing the fraction makes 2/48 and 1/24 both read "1/24/0" in epoch 0, so equal instants
    // match as map keys. A zero value reduces to 0/1 whatever its timescale. A timescale below 1
    // is left unreduced.
    std::int64_t g = scale < 1 ? 1 : std::int64_t(std::gcd(magnitude, std::uint64_t(scale)));
    if (g == 0) g = 1;
    char buffer[80];
    std::snprintf(buffer, sizeof buffer, "%lld/%lld/%lld", static_cast<long long>(value / g),
                  static_cast<long long>(scale / g), static_cast<long long>(t.epoch));
    return buffer;
}

bool manualKey(const ns::Value& key) { return key["manual"].boolValue(); }

// Binomial smoothing of a tracked clone-stamp run: each interior key's centre,
// source offset and (logarithmic) scales averaged over a window of up to two keys on
// each side. Empty when a window holds invalid parameters.
std::optional<ns::Array> smoothedRun(const ns::Array& run) {
    // The caller must pass at least three keys: the first and last are copied unchanged around the
    // smoothed interior, so a single key would come out twice.
    const std::size_t n = run.size();
    std::vector<QXMaskParameters> params(n);
    std::vector<QXStampMotion> motions(n);
    // All keys are decoded before any averaging, so one unusable key rejects the whole run. The
    // averages below also read these originals and not the smoothed output, so a result does not
    // feed into the next window.
    for (std::size_t i = 0; i < n; ++i) {
        const std::optional<QXMaskParameters> p = QXMaskParametersFromData(run[i]["parameters"]);
        if (!p || !qxValidMaskParameters(*p)) return std::nullopt;
        params[i] = *p;
        motions[i] = keyMotion(&run[i]);
    }
    static constexpr double kWeights1[] = {1.0 / 4, 2.0 / 4, 1.0 / 4};
    static constexpr double kWeights2[] = {1.0 / 16, 4.0 / 16, 6.0 / 16, 4.0 / 16, 1.0 / 16};
    ns::Array out{run.front()};
    for (std::size_t i = 1; i + 1 < n; ++i) {
        // The window shrinks near the ends so that it stays inside the run and centred on key i.
        // For five keys the radii of the interior keys are 1, 2 and 1. With centres 0, 0, 16, 0, 0
        // the middle key becomes 6/16 of 16 = 6 and its neighbours 1/4 of 16 = 4.
        const std::size_t r = std::min({i, n - 1 - i, std::size_t{2}});
        const double* w = r == 1 ? kWeights1 : kWeights2;
        double cx = 0, cy = 0, ox = 0, oy = 0, ls[4] = {0, 0, 0, 0};
        for (std::size_t j = 0; j <= 2 * r; ++j) {
            const std::size_t k = i - r + j;
            const QXStampMotion& m = motions[k];
            cx += w[j] * params[k].centerX;
            cy += w[j] * params[k].centerY;
            ox += w[j] * m.sourceOffsetX;
            oy += w[j] * m.sourceOffsetY;
            // Averaging logarithms gives a weighted geometric mean, which treats enlarging and
            // shrinking alike. Scales 1, 4, 1 with weights 1/4, 2/4, 1/4 give 2, where a plain
            // average would give 2.5.
            ls[0] += w[j] * std::log(static_cast<double>(m.sourceScaleX));
            ls[1] += w[j] * std::log(static_cast<double>(m.sourceScaleY));
            ls[2] += w[j] * std::log(static_cast<double>(m.targetScaleX));
            ls[3] += w[j] * std::log(static_cast<double>(m.targetScaleY));
        }
        // Only the centre is replaced; size, feather and the other parameters stay those of key i.
        QXMaskParameters p = params[i];
        p.centerX = static_cast<float>(cx);
        p.centerY = static_cast<float>(cy);
        auto scale = [](double l) { return static_cast<float>(std::clamp(std::exp(l), 0.0625, 16.0)); };
        const QXStampMotion motion{static_cast<float>(ox), static_cast<float>(oy), scale(ls[0]), scale(ls[1]),
                                   scale(ls[2]), scale(ls[3]), true};
        // The key is rebuilt from its time, parameters, confidence and motion, so other entries of
        // the tracked key are not carried over. Writing manual as false loses nothing, since the
        // caller smooths only runs without manual keys.
        out.push_back(QXStampKey(keyTime(run[i]), p, false, run[i]["confidence"].floatValue(), motion));
    }
    out.push_back(run.back());
    return out;
}

// A mask list with every keyed mask baked at the time.
ns::Value bakedMask(const ns::Value& mask, const ns::Time& t) {
    if (mask["keys"].count() == 0) return mask;
    ns::Dictionary d = mask.mutableDictionary();
    d["parameters"] = QXMaskParametersData(QXMaskAtTime(mask, t));
    // Emptying the keys makes later evaluation of the baked mask return the stored parameters, so
    // motion is not applied a second time. Only the copy is emptied: the stamp evaluations below
    // still need the keys of the original mask.
    d["keys"] = ns::Value(ns::Array{});
    if (isCloneStamp(mask)) {
        d["stampSource"] = QXStampSourceAtTime(mask, t);
        ns::Value scale = QXStampSamplingScaleAtTime(mask, t);
        // The scale is nil when the mask stores none and no motion is active. The baked stamp then
        // gets an explicit 1, 1.
        d["stampSamplingScale"] = scale.isNil() ? numberArray({1, 1}) : scale;
    }
    return ns::Value(std::move(d));
}

ns::Value bakedList(const ns::Value& list, const ns::Time& t) {
    ns::Array out;
    for (const ns::Value& mask : list.array()) out.push_back(bakedMask(mask, t));
    return ns::Value(std::move(out));
}

}  // namespace

// Starts from the mask's own parameters and overwrites what the keys animate, so fields not mixed
// below keep the mask's own values. Without a usable span the mask's own parameters are the
// result, though a clone stamp's angle is still forced to 0.
QXMaskParameters QXMaskAtTime(const ns::Value& mask, const ns::Time& time) {
    QXMaskParameters p = QXMaskParametersFromData(mask["parameters"]).value_or(kFallbackParameters);
    const bool stamp = isCloneStamp(mask);
    if (stamp) p.angle = 0;
    const KeySpan span = keySpan(mask, time);
    if (span.empty()) return p;
    const QXMaskParameters a = keyParameters(*span.left);
    const QXMaskParameters b = keyParameters(*span.right);
    const auto f = static_cast<float>(span.fraction);
    auto mix = [f](float x, float y) { return x + (y - x) * f; };
    p.centerX = mix(a.centerX, b.centerX);
    p.centerY = mix(a.centerY, b.centerY);
    // An ordinary mask takes its size, angle, feather, strength and gradient width from the keys.
    // A clone stamp takes only its centre from them and keeps its own feather and strength, so
    // edits to those hold along the whole track.
    if (!stamp) {
        p.width = mix(a.width, b.width);
        p.height = mix(a.height, b.height);
        p.angle = mix(a.angle, b.angle);
        p.feather = mix(a.feather, b.feather);
        p.strength = mix(a.strength, b.strength);
        p.gradientWidth = mix(a.gradientWidth, b.gradientWidth);
    } else if (const QXStampMotion m = spanMotion(span); m.active) {
        // The tracked scale multiplies the mask's own size rather than replacing it: a width of
        // 0.2 with a target scale of 1.5 gives 0.3. The limits keep the size positive.
        p.width = std::clamp(p.width * m.targetScaleX, 0.001f, 4000.0f);
        p.height = std::clamp(p.height * m.targetScaleY, 0.001f, 4000.0f);
    }
    return p;
}

QXStampMotion QXStampMotionAtTime(const ns::Value& mask, const ns::Time& time) {
    return spanMotion(keySpan(mask, time));
}

// Returns the stored source unchanged when there is none or no motion is active. Otherwise the
// tracked offset is added to the first two numbers, each held within 0 to 1, so 0.9 plus 0.2 gives
// 1. The last two are copied.
ns::Value QXStampSourceAtTime(const ns::Value& mask, const ns::Time& time) {
    const ns::Value& s = mask["stampSource"];
    const QXStampMotion m = QXStampMotionAtTime(mask, time);
    if (s.isNil() || !m.active) return s;
    auto clamp01 = [](double v) { return std::clamp(v, 0.0, 1.0); };
    return numberArray({clamp01(s[0].doubleValue() + m.sourceOffsetX), clamp01(s[1].doubleValue() + m.sourceOffsetY),
                        s[2].doubleValue(), s[3].doubleValue()});
}

ns::Value QXStampSamplingScaleAtTime(const ns::Value& mask, const ns::Time& time) {
    const ns::Value& r = mask["stampSamplingScale"];
    const QXStampMotion m = QXStampMotionAtTime(mask, time);
    if (!m.active) return r;
    // A missing stored scale counts as 1 here, but without active motion the nil itself is
    // returned above, and bakedMask has to fill it in.
    const double r0 = r.isNil() ? 1 : r[0].doubleValue();
    const double r1 = r.isNil() ? 1 : r[1].doubleValue();
    auto limit = [](double v) { return std::clamp(v, 1.0 / 256, 256.0); };
    // Source growth raises the ratio and target growth lowers it. From 1, an unchanged source and
    // a target twice as large give 0.5; equal growth of both cancels out.
    return numberArray({limit(r0 * m.sourceScaleX / m.targetScaleX), limit(r1 * m.sourceScaleY / m.targetScaleY)});
}

// The time is kept as its integer value, timescale and epoch instead of seconds, so an instant
// such as 1/24 s is stored exactly and timeKey can match it later.
ns::Value QXMaskKey(const ns::Time& time, const QXMaskParameters& parameters, bool manual, float confidence) {
    return ns::Value(ns::Dictionary{
        {"value", ns::Value(static_cast<long long>(time.value))},
        {"scale", ns::Value(static_cast<int>(time.timescale))},
        {"epoch", ns::Value(static_cast<long long>(time.epoch))},
        {"parameters", QXMaskParametersData(parameters)},
        {"manual", ns::Value(manual)},
        {"confidence", ns::Value(confidence)},
    });
}

ns::Value QXStampKey(const ns::Time& time, const QXMaskParameters& parameters, bool manual, float confidence,
                     const QXStampMotion& motion) {
    ns::Value key = QXMaskKey(time, parameters, manual, confidence);
    // An inactive motion leaves the entry out altogether. QXMergeTracking relies on its presence,
    // both to decide on smoothing and to pass motion on to a manual key.
    if (!motion.active) return key;
    return withValue(key, "stampMotion",
                     floatArray({motion.sourceOffsetX, motion.sourceOffsetY, motion.sourceScaleX, motion.sourceScaleY,
                                 motion.targetScaleX, motion.targetScaleY}));
}

// Works on copies and assigns the mask only at the end, so a false result leaves it as it was. An
// empty track counts as success without a change.
bool QXMergeTracking(ns::Value& mask, const ns::Value& tracked, const ns::Time& frameDuration) {
    if (tracked.count() == 0) return true;
    if (!tracked.isArray() || !mask.isDictionary()) return false;
    ns::Array run = tracked.array();
    ns::Time lo = keyTime(run.front());
    ns::Time hi = keyTime(run.back());
    // A run tracked backwards arrives in descending order. Only the bounds are swapped; the keys
    // themselves are put in order by the sort further down.
    if (lo > hi) std::swap(lo, hi);

    const bool stamp = isCloneStamp(mask);
    const bool frameStep = frameDuration.isNumeric() && frameDuration.value >= 1;
    if (stamp && frameStep && run.size() >= 3 &&
        std::all_of(run.begin(), run.end(), [](const ns::Value& k) { return k.contains("stampMotion") && !manualKey(k); })) {
        // If smoothing refuses the run, the unsmoothed keys are merged instead. Smoothing keeps
        // the key times, so the bounds taken above remain valid.
        if (std::optional<ns::Array> smoothed = smoothedRun(run)) run = std::move(*smoothed);
    }
    if (stamp && frameStep) {
        // Half a frame on each side, so that a tracked key at the run's ends is
        // replaced even when its time was rounded differently.
        const ns::Time half = ns::multiplyByRatio(frameDuration, 1, 2);
        lo = ns::subtract(lo, half);
        hi = ns::add(hi, half);
    }

    ns::Array merged;
    std::map<std::string, std::size_t> manualAt;
    // Manual keys survive wherever they lie. Automatic keys survive only outside the run's bounds,
    // inclusive, so tracking a stretch again replaces its earlier result.
    for (const ns::Value& key : mask["keys"].array()) {
        const ns::Time t = keyTime(key);
        if (manualKey(key)) {
            // Stores a position in merged, which stays valid because the list is only appended to
            // until the sort. Sorting earlier would make the motion below land on the wrong keys.
            manualAt[timeKey(t)] = merged.size();
            merged.push_back(key);
        } else if (t < lo || t > hi) {
            merged.push_back(key);
        }
    }
    for (const ns::Value& key : run) {
        // The match is by exact instant: a manual key at 1/24 meets a tracked key at 2/48, but one
        // slightly beside a tracked key leaves both in the list.
        auto it = manualAt.find(timeKey(keyTime(key)));
        if (it == manualAt.end()) {
            merged.push_back(key);
        } else if (key.contains("stampMotion")) {
            // The user's geometry wins; the tracked motion is adopted.
            merged[it->second] = withValue(merged[it->second], "stampMotion", key["stampMotion"]);
        }
    }
    // Evaluation searches the keys by bisection and needs this order.
    std::stable_sort(merged.begin(), merged.end(),
                     [](const ns::Value& a, const ns::Value& b) { return keyTime(a) < keyTime(b); });
    ns::Value candidate = withValue(mask, "keys", ns::Value(std::move(merged)));
    if (!QXValidToolMask(candidate)) return false;
    mask = std::move(candidate);
    return true;
}

// Bakes masks at the frame's time, so the renderer finds fixed parameters instead of keys. Edits
// go to the copy r, while expanded stays untouched because the mosaic IDs below are views into its
// strings.
ns::Value QXToolRenderSnapshot(const ns::Value& document, const ns::Time& time) {
    const ns::Value shared = QXSharedMasks(document);
    const ns::Value expanded = QXExpandedToolDocument(document, true);
    ns::Dictionary r = expanded.mutableDictionary();

    const ns::Value& mosaic = expanded["mosaic"];
    std::vector<std::string_view> mosaicIDs;
    // An array in "maskIDs" takes precedence even when it is empty, in which case "maskID" is not
    // consulted and no mosaic mask is selected.
    if (mosaic["maskIDs"].isArray()) {
        for (const ns::Value& id : mosaic["maskIDs"].array()) mosaicIDs.push_back(text(id));
    } else if (mosaic["maskID"].isString()) {
        mosaicIDs.push_back(mosaic["maskID"].string());
    }
    ns::Array mosaicMasks;
    ns::Array stamps;
    for (const ns::Value& mask : shared.array()) {
        // Tested before the mosaic IDs, so a clone stamp goes to the stamps even if the mosaic
        // names it. Shared masks that are neither are not collected here.
        if (isCloneStamp(mask)) {
            stamps.push_back(bakedMask(mask, time));
        } else if (std::find(mosaicIDs.begin(), mosaicIDs.end(), text(mask["id"])) != mosaicIDs.end()) {
            mosaicMasks.push_back(bakedMask(mask, time));
        }
    }
    r["mosaicRenderMasks"] = ns::Value(std::move(mosaicMasks));
    r.erase("mosaicRenderMask");
    if (time.isNumeric()) r["renderTime"] = time.dictionary();

    ns::Dictionary base;
    for (const auto& [type, list] : expanded["baseMasks"].dictionary()) base[type] = bakedList(list, time);
    r["baseMasks"] = ns::Value(std::move(base));
    ns::Array layers;
    for (const ns::Value& layer : expanded["layers"].array())
        layers.push_back(withValue(layer, "masks", bakedList(layer["masks"], time)));
    r["layers"] = ns::Value(std::move(layers));

    // With at least one stamp, "sharedMasks" is replaced by the baked stamps alone. Without
    // stamps, the schema and shared masks stay as the expansion left them.
    if (!stamps.empty()) {
        r["schema"] = ns::Value(3);
        r["sharedMasks"] = ns::Value(std::move(stamps));
    }
    return ns::Value(std::move(r));
}

// ---------------------------------------------------------------------------
// Layer uniforms

namespace {

void setSwitch(QXUniforms& u, std::uint32_t pid, float value) {
    // Writes each descriptor that carries the pid, not just the first, and changes nothing when
    // none has a slot.
    for (const QXDescriptor& d : QXDescriptors())
        if (d.pid == pid && d.hasSlot()) QXSetUniformFloat(&u, static_cast<std::size_t>(d.offset), value);
}

float sectionSwitch(const QXUniforms& u, std::string_view section) {
    const QXSection* s = QXToolSection(section);
    // An unknown section reads as off, which makes QXToolIsNeutral treat such a layer as neutral.
    if (!s) return 0;
    const QXDescriptor* d = QXDescriptorForPID(s->enabled);
    return d && d->hasSlot() ? QXUniformFloat(u, static_cast<std::size_t>(d->offset)) : 0;
}

// Whether the layer's spider mesh moves any node off its neutral position: such a
// mesh displaces colours, a neutral mesh displaces none.
bool spiderMoves(const ns::Value& data) {
    if (!data.isData() || data.count() == 0) return false;
    const qx::SpiderMesh mesh = QXSpiderMesh(data);
    for (int ring = 0; ring < mesh.rings; ++ring)
        for (int spoke = 0; spoke < mesh.hues; ++spoke) {
            // Nodes are stored spoke by spoke: with 4 rings, spoke 2 and ring 1 is node 2 * 4 + 1
            // = 9. The centre is not part of this grid and is compared separately below, as ring
            // -1.
            const int node = spoke * mesh.rings + ring;
            const qx::SpiderPoint n = qx::neutralPosition(mesh.hues, mesh.rings, spoke, ring);
            // The comparison is exact, so even the smallest displacement counts as a move.
            if (mesh.x[node] != n.x || mesh.y[node] != n.y) return true;
        }
    const qx::SpiderPoint c = qx::neutralPosition(mesh.hues, mesh.rings, 0, -1);
    return mesh.x[mesh.centre()] != c.x || mesh.y[mesh.centre()] != c.y;
}

}  // namespace

// The order matters: defaults first, then all sections off, then the sections of this layer's type
// on, and the stored values last. Stored values can therefore override what the earlier steps set,
// including a section switch.
QXUniforms QXToolUniforms(const ns::Value& layer) {
    QXUniforms u;
    QXDefaultUniforms(&u);
    for (const QXSection& s : QXSections()) setSwitch(u, s.enabled, 0);
    u.primarySectionEnabled = 0;
    u.cm.configured = -1;
    u.inputProfile = 0;
    u.preLUTStrength = 0;
    u.skinProtection.x = 0;
    const std::string_view type = text(layer["type"]);
    for (std::string_view part : QXBaseToolParts(type))
        if (const QXSection* s = QXToolSection(part)) setSwitch(u, s->enabled, 1);
    if (type == "primary") {
        // A fresh primary layer converts from and to the same space.
        u.primarySectionEnabled = 1;
        u.cm.configured = 1;
        // With input copied from output the conversion cancels out, until a stored value changes
        // one side.
        u.cm.inputTransfer = u.cm.outputTransfer;
        u.cm.inputGamut = u.cm.outputGamut;
        u.cm.toneMapping = 0;
    }
    // A layer's values are admitted as the host's are: whoever reads the record gets
    // lanes within their ranges, also from a layer no validation has seen; a value
    // that is not finite leaves the layer's own default. A switch or a menu holds a
    // whole number, as the host's check boxes and pop-up menus read: a stored 0.5 is
    // taken as the position it rounds to (halves away from zero), never half a switch.
    for (const auto& [key, value] : layer["values"].dictionary()) {
        const QXDescriptor* d = QXDescriptorForKey(key);
        if (!d || !d->hasSlot() || !value.isNumber() || !std::isfinite(value.doubleValue())) continue;
        const double v = QXWholePosition(*d, value.doubleValue());
        QXSetUniformFloat(&u, static_cast<std::size_t>(d->offset), static_cast<float>(QXAdmittedValue(*d, v)));
    }
    return u;
}

// First asks whether the layer is switched off, then applies the test of its type to the finished
// record. Types without a test of their own fall through to comparing the stored values with their
// defaults.
bool QXToolIsNeutral(const ns::Value& layer) {
    const QXUniforms u = QXToolUniforms(layer);
    const std::string_view type = text(layer["type"]);
    if (type == "primary") {
        if (u.primarySectionEnabled <= 0.5f) return true;
        if (u.cm.toneMapping > 0.5f) return false;
    } else if (type == "base") {
        // This type has two switches, and one of them being on is enough to go on to the value
        // comparison.
        if (u.baseSectionEnabled <= 0.5f && u.colorSectionEnabled <= 0.5f) return true;
    } else if (sectionSwitch(u, type) <= 0.5f) {
        return true;
    }
    if (type == "lens") return u.lensScale == 1 && u.lensStrength == 0;
    if (type == "mixer") {
        if (u.mixerSectionEnabled <= 0.5f || u.mixerMix <= 0) return true;
        auto row = [](const QXFloat4& v, float x, float y, float z) { return v.x == x && v.y == y && v.z == z; };
        // The identity matrix: each output channel takes exactly its own input channel.
        return row(u.mixerRed, 1, 0, 0) && row(u.mixerGreen, 0, 1, 0) && row(u.mixerBlue, 0, 0, 1);
    }
    if (type == "film") {
        const QXFilmSettings& f = u.film;
        if (!(f.enabled > 0.5f && f.mix > 0)) return true;
        const bool subtractive = f.subtractiveEnabled > 0.5f &&
                                 (f.gammaAll != 1 || f.gammaCyan != 1 || f.gammaMagenta != 1 || f.gammaYellow != 1 ||
                                  f.density != 0);
        // Each effect counts only with its switch on and amounts that give it something to do.
        // Halation with scatter 0.5 but both boost and dyeTransmission at 0 leaves the layer
        // neutral.
        const bool halation = f.halationEnabled > 0.5f && f.scatter > 0 && (f.boost > 0 || f.dyeTransmission > 0);
        const bool bloom = f.bloomEnabled > 0.5f && f.intensity > 0;
        const bool grain = f.grainEnabled > 0.5f && f.grainAmount > 0 && f.grainSize > 0;
        const bool vignette = f.vignetteEnabled > 0.5f && f.vignetteIntensity != 0;
        const bool print = u.filmPrint.x >= 1 && u.filmPrint.x <= 8 && u.filmPrint.y > 0;
        return !(subtractive || halation || bloom || grain || vignette || print);
    }
    if (type == "skin") return u.skinVisualize < 0.5f && u.skinProtection.y == 0;
    // The mesh lies outside "values", so the loop below would miss a moved node. An unmoved mesh
    // does not settle the matter, and the stored values are still compared.
    if (type == "spider" && spiderMoves(layer["spider"])) return false;
    if (layer["paths"].count() > 0) return false;
    for (const auto& [key, value] : layer["values"].dictionary()) {
        // QXToolUniforms already sets tone mapping to 0 for a primary layer, so a stored 0 changes
        // nothing, whatever the descriptor's default is.
        if (type == "primary" && key == "cmtoneMapping" && value.doubleValue() == 0) continue;
        const QXDescriptor* d = QXDescriptorForKey(key);
        // Both sides are compared as floats, so a default of 0.1 still matches a stored 0.1 that
        // went through float precision. Keys without a descriptor are ignored, as they do not
        // reach the record either.
        if (d && value.floatValue() != static_cast<float>(d->defaultValue)) return false;
    }
    return true;
}
