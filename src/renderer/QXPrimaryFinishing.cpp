// SPDX-License-Identifier: Apache-2.0
// The finishing selection of the primary colour-space path (see QXPrimaryFinishing.h).
#include "renderer/QXPrimaryFinishing.h"

#include <cstddef>
#include <string>

#include "effect/QXModel.h"
#include "effect/QXToolRemoval.h"
#include "effect/QXToolState.h"

namespace {

// The thirteen basic rows and their switches lie in two runs of the record.
constexpr std::size_t kBasicRows = 13;
constexpr std::size_t kFirstBasicRow = offsetof(QXUniforms, exposure);
constexpr std::size_t kFirstBasicSwitch = offsetof(QXUniforms, exposureEnabled);
// Thirteen floats of 4 bytes put the last row 48 bytes after the first. The loop in
// QXNormalizedUniforms steps through the record by this offset, so moving either end of the run
// stops the build here.
static_assert(offsetof(QXUniforms, dehaze) == kFirstBasicRow + 4 * (kBasicRows - 1));
static_assert(offsetof(QXUniforms, dehazeEnabled) == kFirstBasicSwitch + 4 * (kBasicRows - 1));

// Rows 6 to 9 (temperature, tint, saturation, vibrance) belong to the colour section.
bool inColorSection(std::size_t row) { return row >= 6 && row <= 9; }

// The index must be 0 to 3; nothing checks it.
float lane(const QXFloat4& v, std::size_t i) {
    const float lanes[4] = {v.x, v.y, v.z, v.w};
    return lanes[i];
}

}  // namespace

// Folds the switches into the values: a row that is switched off takes its neutral value, then its
// switch is set to a fixed state. Two records that differ only in the stored value of a
// switched-off row therefore come out alike in that row. The argument is a copy, so the caller's
// record keeps its switches.
QXUniforms QXNormalizedUniforms(QXUniforms u) {
    for (std::size_t i = 0; i < kBasicRows; ++i) {
        const std::size_t row = kFirstBasicRow + 4 * i, rowSwitch = kFirstBasicSwitch + 4 * i;
        const float section = inColorSection(i) ? u.colorSectionEnabled : u.baseSectionEnabled;
        // A row switch of exactly 0.5 counts as on, but a section switch of exactly 0.5 counts as
        // off. The negated test also turns the row off when the section value is NaN.
        if (QXUniformFloat(u, rowSwitch) < 0.5f || !(section > 0.5f)) QXSetUniformFloat(&u, row, 0.0f);
        QXSetUniformFloat(&u, rowSwitch, 1.0f);
    }
    for (const QXSection& section : QXSections()) {
        for (const QXDescriptor* row : section.rows) {
            // Rows without a switch keep their value.
            if (!row->enabled) continue;
            const QXDescriptor* rowSwitch = QXDescriptorForPID(*row->enabled);
            if (!rowSwitch || !rowSwitch->hasSlot()) continue;
            const std::size_t switchOffset = std::size_t(rowSwitch->offset);
            // The switch has to be read before the line below overwrites it.
            if (QXUniformFloat(u, switchOffset) < 0.5f && row->hasSlot())
                QXSetUniformFloat(&u, std::size_t(row->offset), float(row->defaultValue));
            QXSetUniformFloat(&u, switchOffset, float(rowSwitch->defaultValue));
        }
    }
    // These strengths become 1 whatever they were, so whether a look is active can only be told
    // from the record before normalization.
    u.postLUTStrength = 1.0f;
    u.extraPostLUTStrengths = QXFloat4{1.0f, 1.0f, 1.0f, 1.0f};
    u.extraLookSectionEnableds = QXFloat4{1.0f, 1.0f, 1.0f, 1.0f};
    return u;
}

// Works on a copy and drops the path of each look that has no effect; paths that are not a
// dictionary give an empty one.
ns::Value QXActiveLookPaths(const ns::Value& paths, const QXUniforms& u) {
    ns::Dictionary reduced = paths.isDictionary() ? paths.mutableDictionary() : ns::Dictionary{};
    for (std::size_t i = 0; i < 5; ++i) {
        float strength = u.postLUTStrength;
        // Look 0 has its own strength field, while looks 1 to 4 use lanes 0 to 3: look 2 reads the
        // y lane of both vectors. A look whose own section is off counts as strength 0.
        if (i > 0) strength = lane(u.extraLookSectionEnableds, i - 1) >= 0.5f ? lane(u.extraPostLUTStrengths, i - 1) : 0.0f;
        if (u.lookSectionEnabled < 0.5f || !(strength > 0.0f)) reduced.erase("look" + std::to_string(i));
    }
    return ns::Value(std::move(reduced));
}

QXPrimaryFinishingInputs QXPrimaryFinishingSelection(const QXUniforms& uniforms, const ns::Value& paths,
                                                     const ns::Value& document) {
    // The paths are filtered with the original uniforms, because the normalized ones hold strength
    // 1 for every look and would keep a look set to 0.
    QXPrimaryFinishingInputs inputs{QXNormalizedUniforms(uniforms), QXActiveLookPaths(paths, uniforms), document};
    if (!document.isDictionary() || !document["layers"].isArray()) return inputs;
    ns::Dictionary copy = document.mutableDictionary();
    ns::Array layers = document["layers"].mutableArray();
    for (ns::Value& layer : layers) {
        if (!layer.isDictionary()) continue;
        const QXUniforms own = QXToolUniforms(layer);
        const QXUniforms normalized = QXNormalizedUniforms(own);
        // The layer's values are rebuilt from an empty dictionary, so only keys of its type's
        // descriptors that have a slot remain.
        ns::Dictionary values;
        for (const QXDescriptor* d : QXBaseToolDescriptors(layer["type"].string()))
            if (d->hasSlot()) values[d->key] = ns::Value(QXUniformFloat(normalized, std::size_t(d->offset)));
        ns::Dictionary edited = layer.mutableDictionary();
        edited["values"] = ns::Value(std::move(values));
        // Again the layer's record from before normalization decides which looks stay.
        if (layer.contains("paths")) edited["paths"] = QXActiveLookPaths(layer["paths"], own);
        layer = ns::Value(std::move(edited));
    }
    copy["layers"] = ns::Value(std::move(layers));
    inputs.document = ns::Value(std::move(copy));
    return inputs;
}

// Normalizes the inputs first, so the selection it calls sees switched-off tools as neutral
// values; `spider` is passed on unchanged.
std::vector<std::string> QXPrimaryActiveFinishing(QXUniforms uniforms, const ns::Value& paths, const ns::Value& spider,
                                                  const ns::Value& document) {
    const QXPrimaryFinishingInputs inputs = QXPrimaryFinishingSelection(uniforms, paths, document);
    return QXManagedActiveFinishing(inputs.uniforms, inputs.paths, spider, inputs.document);
}
