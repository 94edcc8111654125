// SPDX-License-Identifier: Apache-2.0
// The asset state and inspector token: fields, keyed archives, equality and
// interpolation.
#include "effect/QXCustomValues.h"

#include <cstring>

#include "effect/QXManagedColorState.h"
#include "effect/QXSpiderMesh.h"
#include "foundation/NSKeyedCoder.h"

namespace {

constexpr std::string_view kColorManagementKey = "colorManagement";
constexpr std::string_view kPathsKey = "paths";
constexpr std::string_view kSpiderMeshKey = "spiderMesh";
constexpr std::string_view kSpiderLinkedKey = "spiderLinked";
constexpr std::string_view kSchemaKey = "schema";
constexpr std::string_view kFoldsKey = "folds";

const ns::Value& emptyData() {
    static const ns::Value value = ns::Value::data(ns::Bytes{});
    return value;
}

const ns::Value& emptyDictionary() {
    static const ns::Value value = ns::Value(ns::Dictionary{});
    return value;
}

// Nil stands for empty data (meshes) or an empty dictionary (states) when values
// are compared or hashed.
const ns::Value& orEmpty(const ns::Value& v, const ns::Value& empty) { return v.isNil() ? empty : v; }

}  // namespace

// MARK: - Asset state

void QXAssetState::setPaths(const ns::Value& paths) {
    if (!paths.isDictionary()) return;
    bool allStrings = true;
    for (const auto& [slot, value] : paths.dictionary()) allStrings = allStrings && value.isString();
    if (allStrings) {
        m_paths = paths;
        return;
    }
    ns::Dictionary kept;
    for (const auto& [slot, value] : paths.dictionary())
        if (value.isString()) kept.emplace(slot, value);
    m_paths = ns::Value(std::move(kept));
}

std::string QXAssetState::path(std::string_view slot) const {
    const ns::Value& v = m_paths[slot];
    return v.isString() ? v.string() : std::string();
}

void QXAssetState::setSpiderMesh(const ns::Value& data) {
    if (data.isNil() || (data.isData() && data.count() == 0)) {
        m_spiderMesh = data;
        return;
    }
    if (!data.isData() || data.count() != qx::kSpiderMeshSize) return;
    qx::SpiderMesh mesh{};
    std::memcpy(&mesh, data.bytes().data(), sizeof mesh);
    if (qx::validMesh(mesh)) m_spiderMesh = data;  // values are immutable: sharing is a copy
}

QXAssetState QXAssetState::interpolate(const QXAssetState& other, double weight) const {
    return weight < 0.5 ? *this : other;
}

bool QXAssetState::operator==(const QXAssetState& other) const {
    return m_paths == other.m_paths && orEmpty(m_spiderMesh, emptyData()) == orEmpty(other.m_spiderMesh, emptyData()) &&
           m_spiderLinked == other.m_spiderLinked &&
           orEmpty(m_colorManagement, emptyDictionary()) == orEmpty(other.m_colorManagement, emptyDictionary());
}

std::size_t QXAssetState::hash() const {
    return m_paths.hash() ^ orEmpty(m_spiderMesh, emptyData()).hash() ^
           orEmpty(m_colorManagement, emptyDictionary()).hash() ^ (m_spiderLinked ? 1u : 0u);
}

ns::Value QXAssetState::archive() const {
    ns::KeyedArchiver coder(kClassName);
    coder.encodeObject(m_colorManagement, kColorManagementKey);
    coder.encodeObject(m_paths, kPathsKey);
    coder.encodeObject(m_spiderMesh, kSpiderMeshKey);
    coder.encodeBool(m_spiderLinked, kSpiderLinkedKey);
    return coder.archive();
}

std::optional<QXAssetState> QXAssetState::unarchive(const ns::Value& archive, qx::Error* error) {
    std::optional<ns::KeyedUnarchiver> coder = ns::KeyedUnarchiver::make(archive, kClassName, error);
    if (!coder) return std::nullopt;

    QXAssetState state;
    const ns::Value paths = coder->decodeObject(kPathsKey, ns::KindSet{ns::Kind::Dictionary, ns::Kind::String});
    if (!paths.isNil()) state.setPaths(paths);

    if (coder->containsKey(kColorManagementKey)) {
        const ns::Value cm = coder->decodeObject(
            kColorManagementKey, ns::KindSet{ns::Kind::Dictionary, ns::Kind::String} | ns::KindSet::numbers());
        // An empty dictionary means "no colour management", as nil does: the validator
        // judges only states, so it is kept as read without being put to it.
        if (cm.isDictionary() && cm.count() > 0 && !QXManagedColorValid(cm, nullptr))
            coder->failWithError(qx::Error(QXManagedColorErrorDomain, QXManagedColorErrorCode, ""));
        else
            state.setColorManagement(cm);
    }

    if (coder->containsKey(kSpiderMeshKey)) state.setSpiderMesh(coder->decodeData(kSpiderMeshKey));

    if (coder->containsKey(kSpiderLinkedKey)) {
        const std::optional<bool> linked = coder->decodeBool(kSpiderLinkedKey);
        state.setSpiderLinked(linked.value_or(true));
    }

    if (coder->failed()) {
        if (error) *error = *coder->error();
        return std::nullopt;
    }
    return state;
}

// MARK: - Inspector token

void QXInspectorToken::setFolds(const ns::Value& folds) {
    if (folds.isDictionary()) m_folds = folds;
}

QXInspectorToken QXInspectorToken::interpolate(const QXInspectorToken&, double) const { return *this; }

bool QXInspectorToken::operator==(const QXInspectorToken& other) const {
    return m_schema == other.m_schema && m_folds == other.m_folds;
}

std::size_t QXInspectorToken::hash() const { return m_folds.hash(); }

ns::Value QXInspectorToken::archive() const {
    ns::KeyedArchiver coder(kClassName);
    coder.encodeInteger(m_schema, kSchemaKey);
    coder.encodeObject(m_folds, kFoldsKey);
    return coder.archive();
}

std::optional<QXInspectorToken> QXInspectorToken::unarchive(const ns::Value& archive, qx::Error* error) {
    std::optional<ns::KeyedUnarchiver> coder = ns::KeyedUnarchiver::make(archive, kClassName, error);
    if (!coder) return std::nullopt;

    QXInspectorToken token;
    if (coder->containsKey(kFoldsKey)) {
        const ns::Value folds =
            coder->decodeObject(kFoldsKey, ns::KindSet{ns::Kind::Dictionary, ns::Kind::String} | ns::KindSet::numbers());
        if (!folds.isNil()) token.setFolds(folds);
    }
    token.setSchema(coder->decodeInteger(kSchemaKey).value_or(0));

    if (coder->failed()) {
        if (error) *error = *coder->error();
        return std::nullopt;
    }
    return token;
}
