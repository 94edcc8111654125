// SPDX-License-Identifier: Apache-2.0
// The removal catalogue of base tools and the functions that record and apply a
// removal.
#include "effect/QXToolRemoval.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "effect/QXToolState.h"
#include "fxplug/FxParameterAPI.h"

namespace {

struct ToolEntry {
    std::vector<const QXDescriptor*> values;
    std::vector<std::int32_t> switches;
};

// Parameters a base tool owns beyond its sections' rows.
bool ownsByKey(std::string_view type, std::string_view key) {
    if (type == "primary")
        return key.starts_with("cm") || key == "primaryMasterEnabled" || key == "inputProfile" ||
               key == "preLUTStrength";
    if (type == "base") return key == "copyAutoGrade";
    if (type == "look") return key.starts_with("look") || key == "postLUTStrength";
    if (type == "film") return key.starts_with("film");
    return false;
}

ToolEntry buildEntry(std::string_view type) {
    ToolEntry entry;
    std::set<std::uint32_t> pids;
    const std::vector<std::string_view> parts = QXBaseToolParts(type);
    for (std::string_view part : parts) {
        const QXSection* s = QXSectionForKey(part);
        if (!s) continue;
        pids.insert(s->enabled);
        for (const QXDescriptor* row : s->rows) {
            pids.insert(row->pid);
            if (row->enabled) pids.insert(*row->enabled);
        }
    }
    for (const QXDescriptor& d : QXDescriptors())
        if (pids.contains(d.pid) || ownsByKey(type, d.key)) entry.values.push_back(&d);
    for (std::string_view part : parts) {
        const QXSection* s = QXSectionForKey(part);
        if (!s) continue;
        for (const QXDescriptor* d : entry.values)
            if (d->pid == s->enabled) entry.switches.push_back(d->offset);
    }
    return entry;
}

const std::map<std::string, ToolEntry, std::less<>>& catalog() {
    static const std::map<std::string, ToolEntry, std::less<>> table = [] {
        std::map<std::string, ToolEntry, std::less<>> t;
        for (std::string_view type : QXToolTypes()) t.emplace(std::string(type), buildEntry(type));
        return t;
    }();
    return table;
}

const ToolEntry* entryFor(std::string_view type) {
    auto it = catalog().find(type);
    return it == catalog().end() ? nullptr : &it->second;
}

}  // namespace

std::span<const QXDescriptor* const> QXBaseToolDescriptors(std::string_view type) {
    const ToolEntry* e = entryFor(type);
    return e ? std::span<const QXDescriptor* const>(e->values) : std::span<const QXDescriptor* const>();
}

std::span<const std::int32_t> QXBaseToolSwitchOffsets(std::string_view type) {
    const ToolEntry* e = entryFor(type);
    return e ? std::span<const std::int32_t>(e->switches) : std::span<const std::int32_t>();
}

bool QXBaseToolRemoved(const ns::Value& document, std::string_view type) {
    for (const ns::Value& t : document["removedBase"].array())
        if (t.isString() && t.string() == type) return true;
    return false;
}

bool QXSetBaseToolRemoved(ns::Value& document, std::string_view type, bool removed) {
    if (!QXValidToolDocument(document) || !QXIsToolType(type)) return false;
    ns::Array list;
    for (const ns::Value& t : document["removedBase"].array())
        if (!(t.isString() && t.string() == type)) list.push_back(t);
    ns::Dictionary d = document.mutableDictionary();
    if (removed) {
        list.emplace_back(type);
        // A removed tool keeps no masks.
        ns::Dictionary masks = d["baseMasks"].mutableDictionary();
        masks.erase(std::string(type));
        d["baseMasks"] = ns::Value(std::move(masks));
    }
    if (list.empty())
        d.erase("removedBase");
    else
        d["removedBase"] = ns::Value(std::move(list));
    document = ns::Value(std::move(d));
    return true;
}

void QXApplyRemovedBaseTools(QXUniforms* record, const ns::Value& document) {
    for (const ns::Value& t : document["removedBase"].array()) {
        if (!t.isString()) continue;
        for (const QXDescriptor* d : QXBaseToolDescriptors(t.string()))
            if (d->hasSlot())
                QXSetUniformFloat(record, static_cast<std::size_t>(d->offset), static_cast<float>(d->defaultValue));
        for (std::int32_t offset : QXBaseToolSwitchOffsets(t.string()))
            QXSetUniformFloat(record, static_cast<std::size_t>(offset), 0);
        if (t.string() == "primary") {
            record->primarySectionEnabled = 0;
            record->inputProfile = 0;
            record->preLUTStrength = 0;
        }
    }
}

ns::Value QXVisibleBaseToolPaths(const ns::Value& paths, const ns::Value& document) {
    const bool primary = QXBaseToolRemoved(document, "primary");
    const bool look = QXBaseToolRemoved(document, "look");
    if (!primary && !look) return paths;
    ns::Dictionary visible = paths.mutableDictionary();
    if (primary) visible.erase("input");
    if (look)
        for (int i = 0; i <= 4; ++i) visible.erase("look" + std::to_string(i));
    return ns::Value(std::move(visible));
}

bool QXResetToolParameters(fx::APIManager* api, std::span<const QXDescriptor* const> descriptors,
                           const ns::Time& time, qx::Error* error) {
    if (auto* keyframes = api ? api->api<fx::KeyframeAPI_v3>() : nullptr) {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> keyed;
        for (const QXDescriptor* d : descriptors) {
            if (d->notAnimatable) continue;
            std::uint32_t channels = 0;
            if (!keyframes->channelCount(&channels, d->pid, error)) return false;
            for (std::uint32_t c = 0; c < channels; ++c) {
                std::uint32_t count = 0;
                if (!keyframes->keyframeCount(&count, d->pid, c, error)) return false;
                if (count > 0) keyed.emplace_back(d->pid, c);
            }
        }
        for (const auto& [pid, channel] : keyed)
            if (!keyframes->removeAllKeyframes(pid, channel, error)) return false;
    }
    auto* setting = api ? api->api<fx::ParameterSettingAPI_v6>() : nullptr;
    for (const QXDescriptor* d : descriptors) {
        if (setting && setting->setFloatValue(d->defaultValue, d->pid, time)) continue;
        const std::string& name = d->title.empty() ? d->key : d->title;
        return qx::fail(error, QXToolResetErrorDomain, QXToolResetErrorCode, "未能还原“" + name + "”，模块已保留。");
    }
    return true;
}
