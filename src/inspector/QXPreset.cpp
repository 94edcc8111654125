// SPDX-License-Identifier: Apache-2.0
// Presets: the snapshot, the JSON file, its checks and the one-action write back.
#include "inspector/QXPreset.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <string_view>

#include "effect/QXCustomValues.h"
#include "effect/QXHostAction.h"
#include "effect/QXManagedColorState.h"
#include "effect/QXModel.h"
#include "effect/QXParameterEdit.h"
#include "effect/QXParameters.h"
#include "effect/QXSpiderMesh.h"
#include "effect/QXToolState.h"
#include "effect/QXUniforms.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSJSON.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSPropertyList.h"
#include "fxplug/FxParameterAPI.h"

namespace qx {

namespace {

constexpr std::array<std::string_view, 6> kAssetKeys{"input", "look0", "look1", "look2", "look3", "look4"};

bool refuse(qx::Error* error, const char* message) {
    return qx::fail(error, QXPresetErrorDomain, QXPresetErrorCode, message);
}

// An absolute path naming a .cube file: what a preset may point a LUT slot at. A
// NUL would cut the path short where the system opens it, so it is no path at all.
bool validLUTPath(const ns::Value& value) {
    if (!value.isString()) return false;
    const std::string& path = value.string();
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return false;
    std::string extension = ns::pathExtension(path);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == "cube";
}

// A file the effect can read: a regular file (links followed) open to reading. A
// folder named like a LUT is no LUT.
bool readable(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), R_OK) == 0;
}

// The version of a preset: an integral number from 1 to 7 (7.0 included; a JSON
// boolean reads as a number, as the platform's JSON reader gives it).
std::optional<int> presetVersion(const ns::Value& value) {
    if (!value.isNumber()) return std::nullopt;
    const double v = value.doubleValue();
    if (!std::isfinite(v) || v != std::trunc(v) || v < 1 || v > QXPresetVersion) return std::nullopt;
    return static_cast<int>(v);
}

// A preset's own value as the effect stores it, or nothing when the preset may not
// hold it: finite and within the range; where the descriptor lists its positions,
// exactly one of them; a switch or an unlisted pop-up at the whole position it rounds
// to (a stored 0.5 would be on for a tool layer, off for a stage reading the record,
// and whatever the host makes of it for the check box).
std::optional<double> admittedValue(const QXDescriptor& d, const ns::Value& value) {
    if (!value.isNumber()) return std::nullopt;
    const double v = value.doubleValue();
    if (!std::isfinite(v) || v < d.min || v > d.max) return std::nullopt;
    if (!d.values.empty()) {
        if (std::find(d.values.begin(), d.values.end(), v) == d.values.end()) return std::nullopt;
        return v + 0.0;
    }
    return QXWholePosition(d, v);
}

ns::Value spiderObject(const ns::Value& blob, bool linked) {
    const SpiderMesh mesh = QXSpiderMesh(blob);
    const int nodes = mesh.centre() + 1;
    ns::Array x, y, pins;
    x.reserve(nodes);
    y.reserve(nodes);
    pins.reserve(nodes);
    for (int i = 0; i < nodes; ++i) {
        x.emplace_back(mesh.x[i]);
        y.emplace_back(mesh.y[i]);
        pins.emplace_back(mesh.pins[i] ? 1 : 0);
    }
    return ns::Value(ns::Dictionary{
        {"hues", ns::Value(mesh.hues)},
        {"saturation", ns::Value(mesh.rings + 1)},
        {"x", ns::Value(std::move(x))},
        {"y", ns::Value(std::move(y))},
        {"pins", ns::Value(std::move(pins))},
        {"linked", ns::Value(linked)},
    });
}

// Layer LUTs whose files cannot be read are dropped, their names listed.
ns::Value withoutMissingLayerLUTs(const ns::Value& document, std::vector<std::string>& missing) {
    ns::Value copy = QXMutablePlist(document);
    if (!copy["layers"].isArray()) return copy;
    ns::Dictionary d = copy.mutableDictionary();
    ns::Array layers = copy["layers"].mutableArray();
    bool changed = false;
    for (ns::Value& layer : layers) {
        if (!layer["paths"].isDictionary() || layer["paths"].count() == 0) continue;
        ns::Dictionary paths = layer["paths"].mutableDictionary();
        for (auto it = paths.begin(); it != paths.end();) {
            const std::string path = it->second.string();
            if (readable(path)) {
                ++it;
                continue;
            }
            missing.push_back(ns::lastPathComponent(path));
            it = paths.erase(it);
            changed = true;
        }
        ns::Dictionary l = layer.mutableDictionary();
        l["paths"] = ns::Value(std::move(paths));
        layer = ns::Value(std::move(l));
    }
    if (!changed) return copy;
    d["layers"] = ns::Value(std::move(layers));
    return ns::Value(std::move(d));
}

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Digit(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string QXPresetBase64Encode(const ns::Bytes& bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kBase64Alphabet[(n >> shift) & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t n = bytes[i] << 16;
        if (rest == 2) n |= bytes[i + 1] << 8;
        out.push_back(kBase64Alphabet[(n >> 18) & 63]);
        out.push_back(kBase64Alphabet[(n >> 12) & 63]);
        out.push_back(rest == 2 ? kBase64Alphabet[(n >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::optional<ns::Bytes> QXPresetBase64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    ns::Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        std::uint32_t n = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const bool pad = last && j >= 4 - padding;
            const int digit = pad ? 0 : base64Digit(text[i + j]);
            if (digit < 0) return std::nullopt;
            n = (n << 6) | static_cast<std::uint32_t>(digit);
        }
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        if (!last || padding < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
        if (!last || padding < 1) out.push_back(static_cast<std::uint8_t>(n));
    }
    return out;
}

ns::Value QXPresetDecodedTools(const ns::Value& tools) {
    if (!tools.isString()) return {};
    const std::optional<ns::Bytes> bytes = QXPresetBase64Decode(tools.string());
    if (!bytes) return {};
    std::optional<ns::Value> document = ns::readPropertyList(*bytes, nullptr);
    return document ? *document : ns::Value();
}

ns::Value QXPresetSnapshot(fx::APIManager* manager) {
    auto* action = manager ? manager->api<fx::CustomParameterActionAPI_v4>() : nullptr;
    if (!action) return {};
    try {
        QXHostActionScope scope(action, manager);
        const ns::Time time = action->currentTime();
        auto* retrieval = manager->api<fx::ParameterRetrievalAPI_v6>();

        ns::Dictionary values;
        for (const QXDescriptor& d : QXDescriptors()) {
            double value = d.defaultValue;
            double read = 0;
            if (retrieval && retrieval->getFloatValue(&read, d.pid, time)) value = read;
            if (std::isfinite(value)) values[d.key] = ns::Value(value);
        }
        // The renderer sees these two as the uniform record holds them (a legacy
        // project's migration included), so the preset stores them so too.
        QXUniforms record;
        QXReadUniforms(manager, time, &record);
        for (const char* key : {"cmConfigured", "blackWhiteMix"}) {
            const QXDescriptor* d = QXDescriptorForKey(key);
            values[key] = ns::Value(QXUniformFloat(record, static_cast<std::size_t>(d->offset)));
        }

        const QXAssetState assets = QXReadAssets(manager, time);
        const ns::Value colorManagement =
            assets.colorManagement() ? assets.colorManagement() : ns::Value(ns::Dictionary{});

        std::string tools;
        if (std::optional<ns::Bytes> data = ns::writePropertyList(QXReadTools(manager, time).document(),
                                                                  ns::PropertyListFormat::Binary, nullptr))
            tools = QXPresetBase64Encode(*data);

        return ns::Value(ns::Dictionary{
            {"format", ns::Value(QXPresetFormat)},
            {"version", ns::Value(QXPresetVersion)},
            {"values", ns::Value(std::move(values))},
            {"paths", assets.paths()},
            {"colorManagement", colorManagement},
            {"spider", spiderObject(assets.spiderMesh(), assets.spiderLinked())},
            {"tools", ns::Value(std::move(tools))},
        });
    } catch (...) {
        // A host that throws out of a read: no snapshot rather than a partial one.
        return {};
    }
}

std::optional<std::string> QXPresetJSON(const ns::Value& snapshot, qx::Error* error) {
    ns::JSONWriteOptions options;
    options.prettyPrinted = true;
    return ns::valueToJSON(snapshot, options, error);
}

bool QXWritePreset(const std::string& path, const ns::Value& snapshot, qx::Error* error) {
    const std::optional<std::string> json = QXPresetJSON(snapshot, error);
    if (!json) return false;
    return ns::writeFileAtomically(path, *json, error);
}

std::optional<QXPresetContents> QXReadPreset(std::string_view bytes, qx::Error* error) {
    if (bytes.size() > QXPresetMaxFileSize) return refuse(error, QXPresetTooLargeMessage), std::nullopt;
    const std::optional<ns::Value> parsed = ns::jsonToValue(bytes, nullptr);
    if (!parsed || !parsed->isDictionary()) return refuse(error, QXPresetInvalidMessage), std::nullopt;
    const ns::Value& file = *parsed;
    const std::optional<int> version = presetVersion(file["version"]);
    if (!file["format"].isString() || file["format"].string() != QXPresetFormat || !version ||
        !file["values"].isDictionary() || !file["paths"].isDictionary())
        return refuse(error, QXPresetInvalidMessage), std::nullopt;

    QXPresetContents preset;
    preset.version = *version;

    if (preset.version >= 7 && file.contains("colorManagement")) {
        const ns::Value& state = file["colorManagement"];
        if (!state.isDictionary() || (state.count() > 0 && !QXManagedColorValid(state, nullptr)))
            return refuse(error, QXPresetColorManagementMessage), std::nullopt;
        if (state.count() > 0) preset.colorManagement = state;
    }

    if (preset.version >= 3) {
        preset.spiderMesh = QXSpiderFromJSON(file["spider"]);
        if (!preset.spiderMesh.isData()) return refuse(error, QXPresetSpiderMessage), std::nullopt;
        preset.spiderLinked = file["spider"]["linked"].boolValue();
    }

    ns::Value tools = QXToolDocument().document();
    if (preset.version >= 4) {
        tools = QXPresetDecodedTools(file["tools"]);
        if (!tools || !QXValidToolDocument(tools)) return refuse(error, QXPresetToolsMessage), std::nullopt;
    }

    ns::Dictionary values;
    const ns::Value& fileValues = file["values"];
    for (const QXDescriptor& d : QXDescriptors()) {
        if (!fileValues.contains(d.key)) continue;
        const std::optional<double> value = admittedValue(d, fileValues[d.key]);
        if (!value) return refuse(error, QXPresetValuesMessage), std::nullopt;
        values[d.key] = ns::Value(*value);
    }
    preset.values = ns::Value(std::move(values));

    ns::Dictionary paths;
    for (std::string_view key : kAssetKeys) {
        if (!file["paths"].contains(key)) continue;
        const ns::Value& path = file["paths"][key];
        if (!validLUTPath(path)) return refuse(error, QXPresetPathsMessage), std::nullopt;
        if (readable(path.string()))
            paths[std::string(key)] = path;
        else
            preset.missingLUTs.push_back(ns::lastPathComponent(path.string()));
    }
    preset.paths = ns::Value(std::move(paths));
    preset.tools = withoutMissingLayerLUTs(tools, preset.missingLUTs);
    return preset;
}

std::optional<QXPresetContents> QXReadPresetFile(const std::string& path, qx::Error* error) {
    qx::Error readError;
    ns::ReadOptions options;
    options.maxSize = QXPresetMaxFileSize;
    const std::optional<std::string> text = ns::readTextFile(path, &readError, options);
    if (!text) {
        if (readError.is(qx::kCocoaErrorDomain, ns::kFileReadTooLargeError))
            return refuse(error, QXPresetTooLargeMessage), std::nullopt;
        return qx::fail(error, std::move(readError)), std::nullopt;
    }
    return QXReadPreset(*text, error);
}

bool QXApplyPreset(fx::APIManager* manager, const QXPresetContents& preset) {
    if (!manager || !manager->api<fx::CustomParameterActionAPI_v4>()) return false;
    bool accepted = true;
    try {
        QXParameterEdit edit(manager, manager);
        const ns::Time time = edit.time();
        // A preset holds the transform's values and its marker as they were saved: none
        // of them asks for the colour-management companions.
        const auto set = [&](std::string_view key, double value) {
            if (edit.write(key, value, QXCompanions::None) != QXEditWrite::Written) accepted = false;
        };
        for (const QXDescriptor& d : QXDescriptors()) {
            if (preset.values.contains(d.key))
                set(d.key, preset.values[d.key].doubleValue());
            else if (d.offset >= QXPresetResetOffset)
                set(d.key, d.defaultValue);
        }
        // The first presets predate configurable colour management: such a grade
        // is shown as the legacy chain did it, whatever its black-and-white mix.
        if (preset.version == 1 && !preset.values.contains("cmConfigured")) {
            set("cmConfigured", -1);
            set("blackWhiteMix", 1);
        }

        QXAssetState assets;
        assets.setPaths(preset.paths);
        assets.setColorManagement(preset.colorManagement);
        if (preset.spiderMesh.isData()) {
            assets.setSpiderMesh(preset.spiderMesh);
            assets.setSpiderLinked(preset.spiderLinked);
        }
        if (!QXWriteAssets(manager, assets, time)) accepted = false;

        const ns::Value current = QXReadTools(manager, time).document();
        ns::Dictionary document = preset.tools.mutableDictionary();
        if (current.contains("starterTool"))
            document["starterTool"] = current["starterTool"];
        else
            document.erase("starterTool");
        if (!QXWriteTools(manager, ns::Value(std::move(document)), time)) accepted = false;
        edit.noticeChange();
    } catch (...) {
        // The edit failed part-way and has closed; the views still go back to what the
        // host holds.
        ns::NotificationCenter::defaultCenter().post(QXModelChanged, manager);
        accepted = false;
    }
    return accepted;
}

}  // namespace qx
