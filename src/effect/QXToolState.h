// SPDX-License-Identifier: Apache-2.0
// The tool document: tool layers, the masks of base tools and layers, shared masks,
// clone stamps, tracking keyframes, removed base tools, local mosaic and horizon
// level, kept as one property-list dictionary in custom parameter 9002.
//
// The document comes from project files, so it is outside data: QXValidatedToolData
// is the single gate every stored document passes, and the dictionary that is
// stored is always the one read back from its validated binary property list
// (numbers keep their property-list kinds, two documents with the same content
// compare equal).
//
// Editing. ns::Value containers are immutable and shared, so a "deep mutable copy"
// is simply a document Value owned by the editor: the edit functions below take
// such a value by reference and replace it with the edited dictionary; no other
// holder of the old document ever sees a change. Editors read the document at the
// host's time (QXReadTools), apply one or more edits to their copy and write it
// once (QXWriteTools), inside one host action.
//
// Node identifiers: "base:" + tool type for a base tool (its masks live in
// "baseMasks"[type]), a layer's "id", "shared" for the shared masks, "output" for
// the output transform in the render order, "tail" for the end of the order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "effect/QXModel.h"
#include "effect/QXUniforms.h"
#include "foundation/NSTime.h"
#include "foundation/NSValue.h"
#include "foundation/QXError.h"
#include "fxplug/FxAPIManager.h"

// ---------------------------------------------------------------------------
// Format

// The 15 tool types in display order; the index is the renderer's type index.
std::span<const std::string_view> QXToolTypes();
bool QXIsToolType(std::string_view type);
// The catalogue section whose key is the type; null when there is none.
const QXSection* QXToolSection(std::string_view type);
// The catalogue sections a tool of the type consists of: input, primary and output
// for "primary", base and colour for "base", the type's own section otherwise.
std::vector<std::string_view> QXBaseToolParts(std::string_view type);

// Limits of the stored document.
inline constexpr std::size_t QXMaxToolLayers = 32;
inline constexpr std::size_t QXMaxMasksPerNode = 16;
inline constexpr std::size_t QXMaxSharedMasks = 64;
inline constexpr std::size_t QXMaxMosaicMasks = 64;
inline constexpr std::size_t QXMaxKeysPerMask = 16384;
inline constexpr std::size_t QXMaxKeysPerDocument = 65536;
inline constexpr std::size_t QXMaxToolDocumentBytes = 25165824;  // 24 MiB of binary property list

struct QXMaskRange {
    float low;
    float high;
    float softLow;
    float softHigh;
};

// The 128-byte little-endian record of a mask's geometry and selection.
struct QXMaskParameters {
    std::uint32_t version;      // 1 or 2
    std::uint32_t kind;         // 0 ellipse .. 5 luminance selection
    std::uint32_t sourceStage;  // 0..2
    std::uint32_t flags;        // bit 0 inverted; further bits for selections
    float centerX;
    float centerY;
    float width;
    float height;
    float angle;
    float feather;
    float strength;
    float gradientWidth;
    float imageAspect;
    float reserved;
    float hueCenterTurns;
    float hueCoreHalfWidth;
    float hueSoftWidth;
    float neutralChromaLow;
    float neutralChromaHigh;
    QXMaskRange saturationRange;
    QXMaskRange lightnessRange;
    float inputBlack;
    float inputWhite;
    float inputGamma;
    float outputBlack;
    float outputWhite;
};
static_assert(sizeof(QXMaskParameters) == 128);
static_assert(offsetof(QXMaskParameters, centerX) == 16);
static_assert(offsetof(QXMaskParameters, saturationRange) == 76);
static_assert(offsetof(QXMaskParameters, lightnessRange) == 92);
static_assert(offsetof(QXMaskParameters, inputBlack) == 108);
static_assert(offsetof(QXMaskParameters, outputWhite) == 124);

// Mask kinds.
inline constexpr std::uint32_t QXMaskKindEllipse = 0;
inline constexpr std::uint32_t QXMaskKindRectangle = 1;
inline constexpr std::uint32_t QXMaskKindPen = 2;
inline constexpr std::uint32_t QXMaskKindLinearGradient = 3;
inline constexpr std::uint32_t QXMaskKindHSL = 4;
inline constexpr std::uint32_t QXMaskKindLuminance = 5;

// Whether every field is within its range and every float finite.
bool qxValidMaskParameters(const QXMaskParameters& parameters);
// The record of 128-byte data; nothing for anything else.
std::optional<QXMaskParameters> QXMaskParametersFromData(const ns::Value& data);
ns::Value QXMaskParametersData(const QXMaskParameters& parameters);

// The clone-stamp motion at a time. The neutral motion: offsets 0, scales 1, inactive.
struct QXStampMotion {
    float sourceOffsetX = 0;
    float sourceOffsetY = 0;
    float sourceScaleX = 1;
    float sourceScaleY = 1;
    float targetScaleX = 1;
    float targetScaleY = 1;
    bool active = false;
};

// Binary property-list data of the dictionary when it is a valid tool document
// (every rule of the format, at most 24 MiB encoded); nothing otherwise.
std::optional<ns::Bytes> QXValidatedToolData(const ns::Value& document);
bool QXValidToolDocument(const ns::Value& document);
// Whether the value is a valid mask dictionary (per-tool mask, shared mask, clone
// stamp or mosaic mask).
bool QXValidToolMask(const ns::Value& mask);

// A new initial document {"schema": 1, "layers": [], "baseMasks": {}}. With a tool
// type or "cst" as starter, every other base tool is recorded as removed ("primary"
// stays for "cst") and the starter is kept as "starterTool". An empty starter is none.
ns::Value QXInitialToolDocument(std::string_view starter = {});
// A new layer of the type with a fresh identifier; nil for an unknown type.
ns::Value QXNewTool(std::string_view type);
// A new mask of the kind with a fresh identifier; nil for a kind above 5.
ns::Value QXNewMask(std::uint32_t kind);
// The editor's own copy of a document: the dictionary itself (values are never
// changed in place), or a new empty dictionary for nil or a non-dictionary.
ns::Value QXMutablePlist(const ns::Value& dictionary);

// The value object stored in parameter 9002: one immutable, validated document.
class QXToolDocument {
public:
    static constexpr const char* kClassName = "QXToolDocument";

    // The initial document without starter tool.
    QXToolDocument();

    const ns::Value& document() const { return m_document; }
    // Replaces the document with the read-back of its validated data when it is a
    // valid tool document; otherwise nothing changes. Answers whether it changed.
    bool setDocument(const ns::Value& document);
    // Stores the dictionary as it is: only for dictionaries just read back from
    // validated data.
    void setImmutableDocument(ns::Value document) { m_document = std::move(document); }

    // The document never interpolates: a copy of this value at every weight (mask
    // keyframes are evaluated by QXMaskAtTime).
    QXToolDocument interpolate(const QXToolDocument& other, double weight) const;

    bool operator==(const QXToolDocument& other) const { return m_document == other.m_document; }
    std::size_t hash() const { return m_document.hash(); }

    // The keyed archive: the document under "document".
    ns::Value archive() const;
    // Decodes an archive; nothing (with a reason when asked) when it is not an
    // archive of this class or the document fails validation.
    static std::optional<QXToolDocument> unarchive(const ns::Value& archive, qx::Error* error = nullptr);

private:
    ns::Value m_document;
};

// ---------------------------------------------------------------------------
// Reading, writing and editing

// The document of parameter 9002 at the time; the initial document when the stored
// value cannot be read or is not a valid tool document archive.
QXToolDocument QXReadTools(fx::APIManager* api, const ns::Time& time);
// Validates and writes the document to parameter 9002 (the only writer of it).
// False when validation or the host refuses; nothing is written then.
bool QXWriteTools(fx::APIManager* api, const ns::Value& document, const ns::Time& time);

// The first layer whose "id" equals the id; nil when none.
ns::Value QXToolWithID(const ns::Value& document, std::string_view layerID);
// Base tools in type order, each followed by the layers after it, then the tail
// layers (depth first). Layers whose chain is dangling or circular are left out.
std::vector<std::string> QXToolDisplayOrder(const ns::Value& document);
// The display order with "output" after the node "outputAfter" names (last when
// that is absent, "tail" or no node).
std::vector<std::string> QXUnifiedRenderOrder(const ns::Value& document);
// The base node a layer's chain ends at, "tail" for a chain ending at a layer
// without "after" (or an unknown id), nothing for a circular chain.
std::optional<std::string> QXToolRootAnchor(const ns::Value& document, std::string_view layerID);
// "sharedMasks" as stored (the same objects), or an empty array.
ns::Value QXSharedMasks(const ns::Value& document);
ns::Value QXSharedMaskWithID(const ns::Value& document, std::string_view maskID);
// The masks of a node with shared-mask references replaced by the very shared-mask
// objects they name (missing ones dropped); the stored list itself when it holds no
// reference; the shared masks for "shared".
ns::Value QXMasksForTool(const ns::Value& document, std::string_view node);
// Nodes of the display order whose stored list references the shared mask.
std::vector<std::string> QXToolIDsForSharedMask(const ns::Value& document, std::string_view maskID);
// The document with shared masks expanded into per-tool copies without keyframes;
// the document itself when its schema is not 3.
ns::Value QXResolvedToolDocument(const ns::Value& document);
// The expansion with or without keyframes (the render snapshot keeps them).
ns::Value QXExpandedToolDocument(const ns::Value& document, bool keepKeyframes);
// The identifier of shared mask `sharedID` expanded into `node`: a name-based UUID
// from SHA-256 of "<sharedID>/<node>", upper case.
std::string QXDerivedMaskID(std::string_view sharedID, std::string_view node);

// Edits. Each works on the editor's copy and leaves it unchanged on refusal (except
// QXRemoveSharedMask, which keeps the references it already removed).
// The new layer, inserted right after the anchor; nil on refusal.
ns::Value QXInsertTool(ns::Value& document, std::string_view type, std::string_view anchor);
bool QXRemoveTool(ns::Value& document, std::string_view layerID);
bool QXSetToolMasks(ns::Value& document, std::string_view node, const ns::Value& masks);
// The node's mask of that id replaced by `mask` in its list ("shared": the shared
// masks); false when no mask has that id or the edit is refused.
bool QXReplaceToolMask(ns::Value& document, std::string_view node, std::string_view maskID, const ns::Value& mask);
// The layer of the same "id" replaced by `layer` (unchecked: the caller writes the
// document through the validating writer); nothing changes when no layer has that id.
void QXReplaceToolLayer(ns::Value& document, const ns::Value& layer);
// The new shared mask; nil on refusal.
ns::Value QXAddSharedMask(ns::Value& document, std::uint32_t kind);
bool QXRemoveSharedMask(ns::Value& document, std::string_view maskID);
bool QXSetSharedMaskAssigned(ns::Value& document, std::string_view maskID, std::string_view node, bool assigned);
// The shared mask made of (or already holding) the node's mask; nil on refusal.
ns::Value QXShareToolMask(ns::Value& document, std::string_view node, std::string_view maskID);

// ---------------------------------------------------------------------------
// Keyframes, tracking merge, render snapshot, layer uniforms

// The mask's parameters at the time: its own record, with the keyed geometry
// interpolated between the keys around the time.
QXMaskParameters QXMaskAtTime(const ns::Value& mask, const ns::Time& time);
QXStampMotion QXStampMotionAtTime(const ns::Value& mask, const ns::Time& time);
// The stamp's source rectangle at the time (nil for a mask without one).
ns::Value QXStampSourceAtTime(const ns::Value& mask, const ns::Time& time);
// The stamp's sampling scale at the time, or the stored one (possibly nil).
ns::Value QXStampSamplingScaleAtTime(const ns::Value& mask, const ns::Time& time);
// Keyframe dictionaries.
ns::Value QXMaskKey(const ns::Time& time, const QXMaskParameters& parameters, bool manual, float confidence);
ns::Value QXStampKey(const ns::Time& time, const QXMaskParameters& parameters, bool manual, float confidence,
                     const QXStampMotion& motion);
// Merges a tracked run (keys in time order) into the mask; manual keys win. False
// (mask unchanged) when the merged mask would be invalid.
bool QXMergeTracking(ns::Value& mask, const ns::Value& tracked, const ns::Time& frameDuration);
// The document the renderer receives with a frame: masks expanded and baked at the
// time, mosaic masks chosen, clone stamps baked, "renderTime".
ns::Value QXToolRenderSnapshot(const ns::Value& document, const ns::Time& time);
// The uniform record of one layer: defaults, every section off but the layer's own.
QXUniforms QXToolUniforms(const ns::Value& layer);
// Whether the layer changes nothing.
bool QXToolIsNeutral(const ns::Value& layer);
