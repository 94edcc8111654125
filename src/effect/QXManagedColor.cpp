// SPDX-License-Identifier: Apache-2.0
// The spaces offered, primary layers following the working space, and host tile spaces.
#include "effect/QXManagedColor.h"

#include <string>

#include "colorsync/CGColorSpace.h"
#include "colormanagement/QXColorSpaces.h"
#include "effect/QXParameters.h"
#include "effect/QXToolManager.h"
#include "effect/QXToolState.h"
#include "foundation/NSHash.h"
#include "foundation/NSPropertyList.h"

namespace {

// The three colour-space slots of a primary layer and their follow bits.
struct Slot {
    const char* name;
    std::int64_t bit;
};
constexpr Slot kSlots[] = {{"input", 1}, {"working", 2}, {"output", 4}};

std::string transferKey(const Slot& s) { return std::string("cm") + s.name + "Transfer"; }
std::string gamutKey(const Slot& s) { return std::string("cm") + s.name + "Gamut"; }

ns::Value withEntry(const ns::Value& dictionary, const std::string& key, ns::Value value) {
    ns::Dictionary d = dictionary.mutableDictionary();
    d[key] = std::move(value);
    return ns::Value(std::move(d));
}

std::string spaceLabel(const fx::ColorSpaceRef& space) {
    if (!space) return "未知空间";
    const std::string& name = space->name();
    if (name.find("LinearSRGB") != std::string::npos) return "线性 Rec.709";
    if (name.find("LinearITUR_2020") != std::string::npos) return "线性 Rec.2020";
    if (name.find("ACESCGLinear") != std::string::npos) return "线性 ACEScg";
    if (name.empty()) return "自定义 RGB 配置";
    std::string label = name;
    for (std::size_t at; (at = label.find("kCGColorSpace")) != std::string::npos;) label.erase(at, 13);
    return label;
}

// SHA-256 of the space's property list as a binary property list.
std::string spaceKey(const fx::ColorSpaceRef& space) {
    if (!space) return "unknown";
    const ns::Value plist = cg::CGColorSpaceCopyPropertyList(space);
    if (plist.isNil()) return "unknown";
    const std::optional<ns::Bytes> data = ns::writePropertyList(plist, ns::PropertyListFormat::Binary, nullptr);
    if (!data) return "unknown";
    return ns::hexString(ns::sha256(data->data(), data->size()));
}

ns::Value spaceList(bool outputs) {
    ns::Array list;
    auto add = [&](std::uint32_t id, std::string_view label) {
        list.emplace_back(ns::Dictionary{{"id", ns::Value(static_cast<long long>(id))}, {"name", ns::Value(label)}});
    };
    if (outputs) {
        for (const qxcm::OutputInfo& o : qxcm::outputs()) add(static_cast<std::uint32_t>(o.id), o.label);
    } else {
        for (const qxcm::SpaceInfo& s : qxcm::spaces()) add(static_cast<std::uint32_t>(s.id), s.label);
    }
    return ns::Value(std::move(list));
}

}  // namespace

const ns::Value& QXManagedInputSpaces() {
    static const ns::Value list = spaceList(false);
    return list;
}

const ns::Value& QXManagedOutputSpaces() {
    static const ns::Value list = spaceList(true);
    return list;
}

void QXSeedPrimaryWorkingSpace(ns::Value& layer, float transfer, float gamut) {
    if (!layer["type"].isString() || layer["type"].string() != "primary") return;
    ns::Value values = layer["values"].isDictionary() ? layer["values"] : ns::Value(ns::Dictionary{});
    std::int64_t follow = layer["primaryFollow"].integerValue();
    for (const Slot& s : kSlots) {
        const bool hasTransfer = values.contains(transferKey(s));
        const bool hasGamut = values.contains(gamutKey(s));
        if (!hasTransfer && !hasGamut) follow |= s.bit;
        if (!hasTransfer) values = withEntry(values, transferKey(s), ns::Value(transfer));
        if (!hasGamut) values = withEntry(values, gamutKey(s), ns::Value(gamut));
    }
    layer = withEntry(withEntry(layer, "values", values), "primaryFollow", ns::Value(static_cast<long long>(follow)));
}

void QXFollowPrimaryWorkingSpace(ns::Value& document, float transfer, float gamut) {
    ns::Array layers = document["layers"].mutableArray();
    for (ns::Value& layer : layers) {
        if (!layer["type"].isString() || layer["type"].string() != "primary") continue;
        const std::int64_t follow = layer["primaryFollow"].integerValue();
        ns::Value values = layer["values"].isDictionary() ? layer["values"] : ns::Value(ns::Dictionary{});
        for (const Slot& s : kSlots) {
            if (!(follow & s.bit)) continue;
            values = withEntry(values, transferKey(s), ns::Value(transfer));
            values = withEntry(values, gamutKey(s), ns::Value(gamut));
        }
        layer = withEntry(layer, "values", values);
    }
    document = withEntry(document, "layers", ns::Value(std::move(layers)));
}

bool QXPrimaryControlChanged(fx::APIManager* api, const ns::Time& time, std::string_view key) {
    // A tool layer's own colour-space rows are that layer's choice.
    if (dynamic_cast<QXToolManager*>(api)) return true;
    if (key != "cmworkingTransfer" && key != "cmworkingGamut") return false;
    if (!QXPrimaryColorState(QXReadAssets(api, time).colorManagement())) return false;
    QXUniforms record;
    QXReadUniforms(api, time, &record);
    ns::Value document = QXMutablePlist(QXReadTools(api, time).document());
    QXFollowPrimaryWorkingSpace(document, record.cm.workingTransfer, record.cm.workingGamut);
    return QXWriteTools(api, document, time);
}

fx::ColorSpaceRef QXManagedTileSpace(const fx::ImageTile* tile, std::int64_t hostPrimaries) {
    if (tile) {
        fx::ColorSpaceRef own = tile->colorSpace();
        if (own && cg::CGColorSpaceGetModel(own) == cg::ColorSpaceModel::RGB &&
            own->kind() != cg::ColorSpace::Kind::DeviceRGB)
            return own;
    }
    if (hostPrimaries == 1) return cg::CGColorSpaceCreateWithName(cg::kCGColorSpaceExtendedLinearITUR_2020);
    if (hostPrimaries == 0) return cg::CGColorSpaceCreateWithName(cg::kCGColorSpaceExtendedLinearSRGB);
    return nullptr;
}

ns::Value QXHostColorContext(const fx::ImageTile* source, const fx::ImageTile* destination,
                             std::int64_t hostPrimaries) {
    const fx::ColorSpaceRef from = QXManagedTileSpace(source, hostPrimaries);
    const fx::ColorSpaceRef to = QXManagedTileSpace(destination, hostPrimaries);
    return ns::Value(ns::Dictionary{
        {"primaries", ns::Value(static_cast<long long>(hostPrimaries))},
        {"source", ns::Value(spaceLabel(from))},
        {"destination", ns::Value(spaceLabel(to))},
        {"sourceKey", ns::Value(spaceKey(from))},
        {"destinationKey", ns::Value(spaceKey(to))},
        {"processing", ns::Value("RGB Linear")},
        {"alpha", ns::Value("premultiplied")},
    });
}
