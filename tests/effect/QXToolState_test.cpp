// SPDX-License-Identifier: Apache-2.0
// Tool document: validation rules as a table of documents, the constructors, the
// value object of parameter 9002 and its normalised form.
#include "effect/QXToolState.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <thread>

#include "QXTestSupport.h"
#include "ToolDocumentSupport.h"
#include "effect/QXParameters.h"
#include "effect/QXSpiderMesh.h"
#include "effect/QXToolState+Private.h"
#include "foundation/NSKeyedCoder.h"
#include "foundation/NSPropertyList.h"
#include "foundation/NSUUID.h"
#include "fxplug/testing/QXDiagnosticManager.h"

namespace qx_tool_state_test {

using namespace tooltest;

namespace {

// One row of the validation table. The edit gets the full document and returns the one to judge,
// and valid is the verdict expected from the validator and from the archive's decoder alike. The
// name is what a failed check prints.
struct Case {
    const char* name;
    // The edit takes its argument as const and returns a new value. Rows that ignore the argument
    // build a document of their own from the initial one, as the two layer-count rows do.
    std::function<ns::Value(const ns::Value&)> edit;
    bool valid;
};

// Changes the packed parameters of the mask at maskPath. They are binary data inside the document,
// so setAt cannot reach a single field: the block is unpacked, handed to change, packed again and
// put back whole. With kSharedPath and a change of version, the result differs from d only in
// sharedMasks[0].parameters.
ns::Value editParameters(const ns::Value& d, const std::vector<Step>& maskPath,
                         const std::function<void(QXMaskParameters&)>& change) {
    // A copy, because the caller's path is a shared constant and "parameters" is appended further
    // down.
    std::vector<Step> path = maskPath;
    ns::Value mask = d;
    // Walks down step by step: a string step looks up a dictionary key, any other step is read as
    // an array index. This is why the paths spell their indices as std::size_t.
    for (const Step& s : maskPath)
        mask = std::holds_alternative<std::string>(s) ? mask[std::get<std::string>(s)] : mask[std::get<std::size_t>(s)];
    QXMaskParameters p = parametersOf(mask);
    // The change may leave values the validator refuses. Nothing is checked here, so a bad field
    // reaches the document as the row set it.
    change(p);
    path.emplace_back(std::string("parameters"));
    return setAt(d, path, QXMaskParametersData(p));
}

// The mask that most parameter rows bend. Flag bit 4 is accepted on it and refused on the mask at
// kSharedPath, so the two paths are not interchangeable in those rows.
const std::vector<Step> kLayerMaskPath = {std::string("layers"), std::size_t{0}, std::string("masks"), std::size_t{0}};
const std::vector<Step> kSharedPath = {std::string("sharedMasks"), std::size_t{0}};
// The second shared mask is the clone stamp. Rows about key times work on its keys, and the row
// that gives it kind 1 expects a refusal.
const std::vector<Step> kStampPath = {std::string("sharedMasks"), std::size_t{1}};

// An entry of a mask list that points to a shared mask instead of holding one. It has sharedID as
// its single key; a row below adds a second key to such an entry and expects a refusal.
ns::Value reference(const std::string& id) { return ns::Value(ns::Dictionary{{"sharedID", ns::Value(id)}}); }

// Both ends of the range of key values and epochs. The rows that use them would catch a check that
// steps past an end or goes through a floating-point number.
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

// A key of the clone stamp's kind with the given time fields.
ns::Value keyWithTime(const ns::Value& d, const ns::Value& value, const ns::Value& epoch) {
    // Starts from the key at second 0 built from the stamp's own parameters, so kind and
    // parameters fit the mask and just the two time fields vary. They are passed as ns::Value to
    // let a row choose the kind of number too: signed, unsigned or real.
    const QXMaskParameters p = parametersOf(d["sharedMasks"][1]);
    return setAt(setAt(seconds(p, 0), {"value"}, value), {"epoch"}, epoch);
}

// Replaces the stamp's whole key list, so the keys already in the full document cannot clash in
// time or epoch with the ones under test.
ns::Value withStampKeys(const ns::Value& d, ns::Array keys) {
    return setAt(d, {"sharedMasks", std::size_t{1}, "keys"}, ns::Value(std::move(keys)));
}

// Layer B's mask list of n new ellipses.
ns::Value withLayerMasks(const ns::Value& d, int n) {
    // The new list replaces the old one instead of being added to it, so n is the exact number of
    // masks the validator counts.
    ns::Array masks;
    for (int i = 0; i < n; ++i) masks.push_back(QXNewMask(QXMaskKindEllipse));
    return setAt(d, {"layers", std::size_t{1}, "masks"}, ns::Value(std::move(masks)));
}

// The archive as the host keeps it: written as a binary property list and read back.
ns::Value storedArchive(const ns::Value& document) {
    // The archive is put together by hand under the class name of QXToolDocument, without passing
    // through that class. Its setDocument refuses invalid documents, and the table needs those in
    // an archive as well.
    ns::KeyedArchiver coder(QXToolDocument::kClassName);
    coder.encodeObject(document, "document");
    const std::optional<ns::Bytes> bytes = coder.archivedData(nullptr);
    // A failure to encode and a failure to read back both end in an empty value. Callers that
    // depend on the archive check isDictionary() first.
    return bytes ? ns::readPropertyList(*bytes, nullptr).value_or(ns::Value()) : ns::Value();
}

// The rows are edits of a document that ValidationTable first shows to be valid, so a refusal is
// the work of the edit. Many rows come in pairs on both sides of a limit; when a limit changes,
// both need to move.
std::vector<Case> cases() {
    // Parameters of a new mask of kind 0, used by the row for a key of another kind. That row
    // captures them by value because its lambda is called after this function has returned.
    const QXMaskParameters base = parametersOf(QXNewMask(0));
    return {
        {"full document", [](const ns::Value& d) { return d; }, true},
        {"schema 4", [](const ns::Value& d) { return setAt(d, {"schema"}, ns::Value(4)); }, false},
        {"schema as text", [](const ns::Value& d) { return setAt(d, {"schema"}, ns::Value("3")); }, false},
        {"no baseMasks", [](const ns::Value& d) { return setAt(d, {"baseMasks"}, {}); }, false},
        {"33 layers",
         [](const ns::Value&) {
             // Built on the initial document rather than the full one, so that the layer count
             // alone decides. The next row is the same with 32 layers and is accepted.
             ns::Array layers;
             for (int i = 0; i < 33; ++i) layers.push_back(QXNewTool("lens"));
             return setAt(QXInitialToolDocument(), {"layers"}, ns::Value(layers));
         },
         false},
        {"32 layers",
         [](const ns::Value&) {
             ns::Array layers;
             for (int i = 0; i < 32; ++i) layers.push_back(QXNewTool("lens"));
             return setAt(QXInitialToolDocument(), {"layers"}, ns::Value(layers));
         },
         true},
        {"after in schema 1",
         [](const ns::Value& d) {
             // The shared masks and the reference to them in layer 0 are taken out first, because
             // neither is allowed below schema 3. The next row makes the same removals with schema
             // 2 and is valid, so the schema number is the one difference between them.
             ns::Value e = setAt(setAt(d, {"schema"}, ns::Value(1)), {"sharedMasks"}, {});
             return setAt(e, {"layers", std::size_t{0}, "masks", std::size_t{1}}, {});
         },
         false},
        {"after in schema 2 without shared masks",
         [](const ns::Value& d) {
             ns::Value e = setAt(setAt(d, {"schema"}, ns::Value(2)), {"sharedMasks"}, {});
             return setAt(e, {"layers", std::size_t{0}, "masks", std::size_t{1}}, {});
         },
         true},
        {"layers after each other",
         [](const ns::Value& d) { return setAt(d, {"layers", std::size_t{0}, "after"}, ns::Value(kLayerB)); }, false},
        {"after tail", [](const ns::Value& d) { return setAt(d, {"layers", std::size_t{0}, "after"}, ns::Value("tail")); },
         false},
        {"after missing layer",
         [](const ns::Value& d) {
             // A freshly made UUID is well formed but belongs to no layer here, so the refusal
             // comes from the missing target and not from the identifier's format.
             return setAt(d, {"layers", std::size_t{0}, "after"}, ns::Value(ns::UUID::random().uuidString()));
         },
         false},
        {"after unknown base", [](const ns::Value& d) { return setAt(d, {"layers", std::size_t{0}, "after"}, ns::Value("base:x")); },
         false},
        {"mask id equals layer id",
         [](const ns::Value& d) { return setAt(d, {"baseMasks", "hsl", std::size_t{0}, "id"}, ns::Value(kLayerB)); }, false},
        {"lower-case identifier",
         [](const ns::Value& d) {
             // The same digits in lower case are a valid identifier, while the following row's
             // "L2" is not one at all.
             return setAt(d, {"layers", std::size_t{1}, "id"}, ns::Value("aaaaaaaa-0000-4000-8000-000000000009"));
         },
         true},
        {"identifier not a UUID", [](const ns::Value& d) { return setAt(d, {"layers", std::size_t{1}, "id"}, ns::Value("L2")); },
         false},
        {"reference with a second key",
         [](const ns::Value& d) {
             // Entry 1 of this list is the reference to the shared mask. An enabled flag is an
             // ordinary key, but a reference may not carry it.
             return setAt(d, {"layers", std::size_t{0}, "masks", std::size_t{1}, "enabled"}, ns::Value(true));
         },
         false},
        {"reference to a clone stamp",
         [](const ns::Value& d) { return setAt(d, {"layers", std::size_t{1}, "masks", std::size_t{0}}, reference(kStamp)); },
         false},
        {"reference twice in one list",
         [](const ns::Value& d) { return setAt(d, {"layers", std::size_t{0}, "masks", std::size_t{2}}, reference(kShared)); },
         false},
        {"reference in another list",
         [](const ns::Value& d) { return setAt(d, {"baseMasks", "skin"}, ns::Value(ns::Array{reference(kShared)})); }, true},
        {"reference in schema 2", [](const ns::Value& d) { return setAt(setAt(d, {"schema"}, ns::Value(2)), {"sharedMasks"}, {}); },
         false},
        {"shared masks in schema 2",
         [](const ns::Value& d) {
             // The counterpart of the row before: there the shared masks go and the reference
             // stays, here the reference goes and the shared masks stay. Under schema 2 either one
             // is enough for a refusal.
             ns::Value e = setAt(d, {"schema"}, ns::Value(2));
             return setAt(e, {"layers", std::size_t{0}, "masks", std::size_t{1}}, {});
         },
         false},
        {"clone stamp in a layer",
         [](const ns::Value& d) { return setAt(d, {"layers", std::size_t{1}, "masks", std::size_t{0}}, cloneStamp(ns::UUID::random().uuidString())); },
         false},
        {"clone stamp of kind 1",
         [](const ns::Value& d) { return editParameters(d, kStampPath, [](QXMaskParameters& p) { p.kind = 1; }); }, false},
        {"sampling scale without source",
         [](const ns::Value& d) { return setAt(d, {"sharedMasks", std::size_t{0}, "stampSamplingScale"}, ns::Value(ns::Array{1, 1})); },
         false},
        {"stamp source too small",
         [](const ns::Value& d) { return setAt(d, {"sharedMasks", std::size_t{1}, "stampSource", std::size_t{2}}, ns::Value(0.0005)); },
         false},
        {"key of another kind",
         [base](const ns::Value& d) {
             // A new mask's parameters with just the kind changed, so that the key is sound in
             // itself and fails because its kind differs from that of the mask holding it.
             QXMaskParameters p = base;
             p.kind = 1;
             return setAt(d, {"sharedMasks", std::size_t{0}, "keys"}, ns::Value(ns::Array{seconds(p, 0)}));
         },
         false},
        {"two keys at equal times",
         [](const ns::Value& d) {
             const QXMaskParameters p = parametersOf(d["sharedMasks"][1]);
             // Two identical keys at second 1: times must rise strictly, so equal ones are
             // refused. The next row uses seconds 0 and 1 and passes.
             return setAt(d, {"sharedMasks", std::size_t{1}, "keys"}, ns::Value(ns::Array{seconds(p, 1), seconds(p, 1)}));
         },
         false},
        {"two keys in order",
         [](const ns::Value& d) {
             const QXMaskParameters p = parametersOf(d["sharedMasks"][1]);
             return setAt(d, {"sharedMasks", std::size_t{1}, "keys"}, ns::Value(ns::Array{seconds(p, 0), seconds(p, 1)}));
         },
         true},
        {"keys of two epochs",
         [](const ns::Value& d) {
             const QXMaskParameters p = parametersOf(d["sharedMasks"][1]);
             // The second key is later by its value as well, so the pair is in order. What is
             // refused is the mix of epochs 0 and 1 within one list.
             ns::Value later = setAt(seconds(p, 1), {"epoch"}, ns::Value(1));
             return setAt(d, {"sharedMasks", std::size_t{1}, "keys"}, ns::Value(ns::Array{seconds(p, 0), later}));
         },
         false},
        {"key with confidence 2",
         [](const ns::Value& d) {
             const QXMaskParameters p = parametersOf(d["sharedMasks"][1]);
             return setAt(d, {"sharedMasks", std::size_t{1}, "keys"},
                          ns::Value(ns::Array{setAt(seconds(p, 0), {"confidence"}, ns::Value(2))}));
         },
         false},
        {"stamp motion outside a clone stamp",
         [](const ns::Value& d) {
             const QXMaskParameters p = parametersOf(d["sharedMasks"][0]);
             // The parameters are the mask's own, so the key's kind matches. The motion fields
             // that QXStampKey adds are what does not belong on a mask that is no clone stamp.
             ns::Value key = QXStampKey(ns::Time::zero(), p, false, 1, {0, 0, 1, 1, 2, 2, true});
             return setAt(d, {"sharedMasks", std::size_t{0}, "keys"}, ns::Value(ns::Array{key}));
         },
         false},
        {"value outside its range",
         [](const ns::Value& d) { return setAt(d, {"layers", std::size_t{1}, "values", "exposure"}, ns::Value(1e9)); }, false},
        {"unknown value key",
         [](const ns::Value& d) { return setAt(d, {"layers", std::size_t{1}, "values", "noSuchKey"}, ns::Value(0)); }, false},
        {"popup value rounding to an allowed one",
         [](const ns::Value& d) { return setAt(d, {"layers", std::size_t{0}, "values", "cmtoneMapping"}, ns::Value(0.7)); },
         true},
        {"popup value not allowed",
         [](const ns::Value& d) {
             // The first integer within the range that is not one of the allowed values.
             for (const QXDescriptor& desc : QXDescriptors()) {
                 // Descriptors without a list of values take any number in their range and offer
                 // nothing to test here.
                 if (desc.values.empty()) continue;
                 // Steps up from the minimum in whole numbers and returns the first one missing
                 // from the list: with a range of 0 to 3 and the values 0, 1 and 3 it would pick
                 // 2. Being inside the range, that number can be refused only because of the list.
                 for (double v = desc.min; v <= desc.max; ++v)
                     if (std::find(desc.values.begin(), desc.values.end(), v) == desc.values.end())
                         return setAt(d, {"layers", std::size_t{0}, "values", desc.key}, ns::Value(v));
             }
             // Reached when each popup allows all the whole steps of its range. There is then no
             // such value to try, and the row yields an empty value instead of a document.
             return ns::Value();
         },
         false},
        {"upper-case cube path",
         [](const ns::Value& d) { return setAt(d, {"layers", std::size_t{0}, "paths", "input"}, ns::Value("/luts/A.CUBE")); },
         true},
        {"relative path",
         [](const ns::Value& d) { return setAt(d, {"layers", std::size_t{0}, "paths", "input"}, ns::Value("luts/a.cube")); },
         false},
        {"other extension",
         [](const ns::Value& d) { return setAt(d, {"layers", std::size_t{0}, "paths", "look0"}, ns::Value("/luts/a.3dl")); },
         false},
        {"path with a NUL",
         [](const ns::Value& d) {
             // The length is given because the constructor would otherwise stop at the NUL.
             // "/luts/a" has 7 characters, the NUL is the 8th and ".cube" adds 5, which makes 13.
             // Cut short, the path would lack its extension and be refused for another reason.
             return setAt(d, {"layers", std::size_t{0}, "paths", "look0"}, ns::Value(std::string("/luts/a\0.cube", 13)));
         },
         false},
        {"unknown path slot",
         [](const ns::Value& d) { return setAt(d, {"layers", std::size_t{0}, "paths", "look5"}, ns::Value("/a.cube")); }, false},
        {"primaryFollow on a curve layer",
         [](const ns::Value& d) { return setAt(d, {"layers", std::size_t{1}, "primaryFollow"}, ns::Value(1)); }, false},
        {"primaryFollow 8",
         [](const ns::Value& d) { return setAt(d, {"layers", std::size_t{0}, "primaryFollow"}, ns::Value(8)); }, false},
        {"valid spider mesh",
         [](const ns::Value& d) {
             // The default mesh in its stored form is the accepted counterpart to the 100 bytes of
             // the next row.
             return setAt(d, {"layers", std::size_t{1}, "spider"}, ns::Value::data(qx::meshData(qx::defaultMesh())));
         },
         true},
        {"short spider mesh",
         [](const ns::Value& d) { return setAt(d, {"layers", std::size_t{1}, "spider"}, ns::Value::data(ns::Bytes(100))); },
         false},
        {"removed base with masks",
         [](const ns::Value& d) { return setAt(d, {"removedBase"}, ns::Value(ns::Array{"hsl"})); }, false},
        {"removed base twice",
         [](const ns::Value& d) { return setAt(d, {"removedBase"}, ns::Value(ns::Array{"skin", "skin"})); }, false},
        {"starter cst", [](const ns::Value& d) { return setAt(d, {"starterTool"}, ns::Value("cst")); }, true},
        {"starter unknown", [](const ns::Value& d) { return setAt(d, {"starterTool"}, ns::Value("x")); }, false},
        {"level rotation pi", [](const ns::Value& d) { return setAt(d, {"levelRotation"}, ns::Value(3.141592653589793)); },
         true},
        {"level rotation above pi", [](const ns::Value& d) { return setAt(d, {"levelRotation"}, ns::Value(3.1416)); }, false},
        {"level reference",
         [](const ns::Value& d) {
             // Four numbers make two points. The row after this one leaves out the last number and
             // changes nothing else.
             return setAt(d, {"levelReference"},
                          ns::Value(ns::Dictionary{{"points", ns::Value(ns::Array{0, 0, 1, 1})},
                                                   {"aspect", ns::Value(1.5)},
                                                   {"mode", ns::Value(2)}}));
         },
         true},
        {"level reference with 3 points",
         [](const ns::Value& d) {
             return setAt(d, {"levelReference"},
                          ns::Value(ns::Dictionary{{"points", ns::Value(ns::Array{0, 0, 1})},
                                                   {"aspect", ns::Value(1.5)},
                                                   {"mode", ns::Value(2)}}));
         },
         false},
        {"mosaic",
         [](const ns::Value& d) {
             return setAt(d, {"mosaic"},
                          ns::Value(ns::Dictionary{{"enabled", ns::Value(1)},
                                                   {"source", ns::Value("mask")},
                                                   {"size", ns::Value(16)},
                                                   {"maskIDs", ns::Value(ns::Array{ns::Value(kShared)})}}));
         },
         true},
        {"mosaic with repeated ids",
         [](const ns::Value& d) {
             // The same mosaic as in the row before, with the shared mask named twice. The
             // identifier exists, so it is the repetition that is refused.
             return setAt(d, {"mosaic"},
                          ns::Value(ns::Dictionary{{"enabled", ns::Value(1)},
                                                   {"source", ns::Value("mask")},
                                                   {"size", ns::Value(16)},
                                                   {"maskIDs", ns::Value(ns::Array{ns::Value(kShared), ns::Value(kShared)})}}));
         },
         false},
        {"mosaic cell 2",
         [](const ns::Value& d) {
             // Enabled is 0 here and the document is still expected to be refused: a mosaic that
             // is switched off is not exempt from the check.
             return setAt(d, {"mosaic"},
                          ns::Value(ns::Dictionary{{"enabled", ns::Value(0)}, {"source", ns::Value("face")}, {"size", ns::Value(2)}}));
         },
         false},
        {"outputAfter a layer", [](const ns::Value& d) { return setAt(d, {"outputAfter"}, ns::Value(kLayerB)); }, true},
        {"outputAfter unknown", [](const ns::Value& d) { return setAt(d, {"outputAfter"}, ns::Value("base:nope")); }, false},
        {"label of 101 characters",
         [](const ns::Value& d) {
             return setAt(d, {"sharedMasks", std::size_t{0}, "label"}, ns::Value(std::string(101, 'a')));
         },
         false},
        {"label of 100 Chinese characters",
         [](const ns::Value& d) {
             std::string label;
             // The character takes three bytes in UTF-8, so the label has 300 bytes and 100
             // characters. It passes because the limit counts characters; a limit on bytes would
             // refuse it.
             for (int i = 0; i < 100; ++i) label += "蒙";
             return setAt(d, {"sharedMasks", std::size_t{0}, "label"}, ns::Value(label));
         },
         true},
        {"combine 3", [](const ns::Value& d) { return setAt(d, {"sharedMasks", std::size_t{0}, "combine"}, ns::Value(3)); },
         false},
        {"combine 2.9", [](const ns::Value& d) { return setAt(d, {"sharedMasks", std::size_t{0}, "combine"}, ns::Value(2.9)); },
         true},
        {"pen nodes not a multiple of 24",
         [](const ns::Value& d) { return setAt(d, {"baseMasks", "hsl", std::size_t{0}, "nodes"}, ns::Value::data(ns::Bytes(25))); },
         false},
        {"pen node beyond 1000",
         [](const ns::Value& d) {
             // Six floats are one whole node of 24 bytes, so the length check passes and the
             // coordinate 1001 is what fails.
             float node[6] = {1001, 0, 0, 0, 0, 0};
             return setAt(d, {"baseMasks", "hsl", std::size_t{0}, "nodes"}, ns::Value::data(node, sizeof node));
         },
         false},
        {"parameters of 127 bytes",
         [](const ns::Value& d) { return setAt(d, {"sharedMasks", std::size_t{0}, "parameters"}, ns::Value::data(ns::Bytes(127))); },
         false},
        {"parameters version 3",
         [](const ns::Value& d) { return editParameters(d, kSharedPath, [](QXMaskParameters& p) { p.version = 3; }); }, false},
        {"flag bit 4 on an HSL mask",
         [](const ns::Value& d) {
             // 16 is 1 << 4, bit 4 alone. The version is set to 2 together with it, exactly as in
             // the next row, where the same pair is accepted on another kind of mask: the kind
             // decides.
             return editParameters(d, kSharedPath, [](QXMaskParameters& p) { p.version = 2; p.flags = 16; });
         },
         false},
        {"flag bit 4 on a rectangle",
         [](const ns::Value& d) {
             return editParameters(d, kLayerMaskPath, [](QXMaskParameters& p) { p.version = 2; p.flags = 16; });
         },
         true},
        {"width 0", [](const ns::Value& d) { return editParameters(d, kLayerMaskPath, [](QXMaskParameters& p) { p.width = 0; }); },
         false},
        {"angle 1000032",
         [](const ns::Value& d) { return editParameters(d, kLayerMaskPath, [](QXMaskParameters& p) { p.angle = 1000032; }); },
         true},
        {"NaN in reserved",
         [](const ns::Value& d) { return editParameters(d, kLayerMaskPath, [](QXMaskParameters& p) { p.reserved = NAN; }); },
         false},
        {"chroma low equals high",
         [](const ns::Value& d) {
             // Low and high end up equal, so the row pins a strict comparison: low has to lie
             // below high, not just at or below it.
             return editParameters(d, kLayerMaskPath, [](QXMaskParameters& p) { p.neutralChromaLow = p.neutralChromaHigh; });
         },
         false},
        {"input levels too close",
         [](const ns::Value& d) {
             // Gives the two levels a distance of 0. The rows further down narrow the limit to
             // neighbouring floats.
             return editParameters(d, kLayerMaskPath, [](QXMaskParameters& p) { p.inputWhite = p.inputBlack; });
         },
         false},
        {"output black above white",
         [](const ns::Value& d) {
             // Black at 1 and white at 0.5 put the outputs in reverse order, which is refused.
             return editParameters(d, kLayerMaskPath, [](QXMaskParameters& p) { p.outputBlack = 1; p.outputWhite = 0.5f; });
         },
         false},
        // The gamma's least value is the float the panel's slider stores at 0.01
        // (0.0099999998, just below 0.01): it passes, the float below it does not;
        // 100 passes and the float above it does not.
        {"gamma at the float nearest 0.01",
         [](const ns::Value& d) { return editParameters(d, kLayerMaskPath, [](QXMaskParameters& p) { p.inputGamma = 0.01f; }); },
         true},
        {"gamma at the float below the float nearest 0.01",
         [](const ns::Value& d) {
             // nextafter towards 0 gives the neighbouring float below, the closest value that can
             // fail. A limit written as a double 0.01 would refuse the accepted row above as well.
             return editParameters(d, kLayerMaskPath,
                                   [](QXMaskParameters& p) { p.inputGamma = std::nextafter(0.01f, 0.0f); });
         },
         false},
        {"gamma at 100",
         [](const ns::Value& d) { return editParameters(d, kLayerMaskPath, [](QXMaskParameters& p) { p.inputGamma = 100; }); },
         true},
        {"gamma at the float above 100",
         [](const ns::Value& d) {
             return editParameters(d, kLayerMaskPath,
                                   [](QXMaskParameters& p) { p.inputGamma = std::nextafter(100.0f, 1000.0f); });
         },
         false},
        // The input levels' distance holds in double precision: the float nearest
        // 0.000001 lies just below it and is refused, the next one up passes.
        {"input levels the float nearest 0.000001 apart",
         [](const ns::Value& d) {
             // With black at 0 the distance equals white exactly, so no rounding of a subtraction
             // enters. White is about 0.00000099999999748, short of the limit by far less than one
             // float step.
             return editParameters(d, kLayerMaskPath, [](QXMaskParameters& p) { p.inputBlack = 0; p.inputWhite = 1e-6f; });
         },
         false},
        {"input levels the next float above 0.000001 apart",
         [](const ns::Value& d) {
             return editParameters(d, kLayerMaskPath, [](QXMaskParameters& p) {
                 p.inputBlack = 0;
                 // One float step up from the refused value is about 0.00000100000011, just over
                 // the limit. Together the two rows leave no float between the refused and the
                 // accepted distance.
                 p.inputWhite = std::nextafter(1e-6f, 1.0f);
             });
         },
         true},
        {"input levels apart by a rounded float difference",
         [](const ns::Value& d) {
             // 1 + 2^-23 - 1 is exact; the difference 2^-23 is below 0.000001 either way.
             return editParameters(d, kLayerMaskPath, [](QXMaskParameters& p) {
                 p.inputBlack = 1;
                 p.inputWhite = std::nextafter(1.0f, 2.0f);
             });
         },
         false},
        // Key times are integers: the ends of the 64-bit range are times like any other.
        {"key values at the top of the integer range",
         [](const ns::Value& d) {
             // The two times differ by 1 at the very top. As doubles both would round to 2^63 and
             // look equal, so the row passes only if the order is decided on integers. Computing
             // the first time plus 1 is still possible here, the second plus 1 would overflow.
             return withStampKeys(d, {keyWithTime(d, ns::Value(kInt64Max - 1), ns::Value(0)),
                                      keyWithTime(d, ns::Value(kInt64Max), ns::Value(0))});
         },
         true},
        {"key epochs at the bottom of the integer range",
         [](const ns::Value& d) {
             // The lowest epoch with the two lowest values. These have to be compared directly:
             // the lowest 64-bit integer has no positive counterpart, so negating it, or
             // subtracting it from a larger number, can overflow.
             return withStampKeys(d, {keyWithTime(d, ns::Value(kInt64Min), ns::Value(kInt64Min)),
                                      keyWithTime(d, ns::Value(kInt64Min + 1), ns::Value(kInt64Min))});
         },
         true},
        {"key value -2^63 as a real",
         [](const ns::Value& d) { return withStampKeys(d, {keyWithTime(d, ns::Value(-0x1p63), ns::Value(0))}); }, true},
        {"key value 2^63 as a real",
         [](const ns::Value& d) { return withStampKeys(d, {keyWithTime(d, ns::Value(0x1p63), ns::Value(0))}); }, false},
        {"key epoch 2^63 as an unsigned integer",
         [](const ns::Value& d) {
             // 2^63 is one more than the largest signed 64-bit integer. It fits the unsigned kind,
             // and a plain conversion to signed would turn it into the lowest value, so the range
             // has to be checked before converting.
             return withStampKeys(d, {keyWithTime(d, ns::Value(0), ns::Value(std::uint64_t(1) << 63))});
         },
         false},
        // Only kinds the archive's decoder accepts, also under keys nobody checks.
        {"date under an unchecked key",
         [](const ns::Value& d) { return setAt(d, {"note"}, ns::Value::date(0)); }, false},
        {"date as a mask's status",
         [](const ns::Value& d) { return setAt(d, {"sharedMasks", std::size_t{0}, "status"}, ns::Value::date(1)); },
         false},
        {"date deep in an unchecked array",
         [](const ns::Value& d) {
             // The date sits two arrays down, so the check for decodable kinds must descend into
             // nested containers, including those under keys with no meaning to the validator.
             return setAt(d, {"carried"}, ns::Value(ns::Array{ns::Value(ns::Array{1, ns::Value::date(2)})}));
         },
         false},
        {"unchecked keys of decodable kinds",
         [](const ns::Value& d) {
             // Text, data, a boolean and a dictionary holding a real, nested in the same kind of
             // place as the refused date. Together the rows show that the kind of value matters
             // there, not the unknown key.
             return setAt(d, {"carried"},
                          ns::Value(ns::Array{ns::Value("a"), ns::Value::data(ns::Bytes(3)), ns::Value(true),
                                              ns::Value(ns::Dictionary{{"x", ns::Value(1.5)}})}));
         },
         true},
        // 16 masks per base tool or layer.
        {"16 masks in a layer", [](const ns::Value& d) { return withLayerMasks(d, 16); }, true},
        {"17 masks in a layer", [](const ns::Value& d) { return withLayerMasks(d, 17); }, false},
        {"saturation range low above high",
         [](const ns::Value& d) {
             // Both ends are ordinary fractions, and it is their order that is wrong.
             return editParameters(d, kLayerMaskPath, [](QXMaskParameters& p) { p.saturationRange.low = 0.8f; p.saturationRange.high = 0.2f; });
         },
         false},
    };
}

}  // namespace

// Every case also through the archive as the host stores it: the decoder accepts
// exactly what the validator accepts, so that no document is written with success
// and read back as the initial one.
TEST(QXToolState, ValidationTable) {
    // Without this check a broken full document would let the rows that expect a refusal pass for
    // the wrong reason.
    ASSERT_TRUE(QXValidToolDocument(fullDocument()));
    for (const Case& c : cases()) {
        const ns::Value d = c.edit(fullDocument());
        // An EXPECT, so that one failing row does not hide the rest of the table.
        EXPECT_EQ(QXValidToolDocument(d), c.valid) << c.name;
        const ns::Value archive = storedArchive(d);
        // An ASSERT, because without a proper archive the decoder would refuse for reasons
        // unrelated to the row, and rows expecting a refusal would seem to pass.
        ASSERT_TRUE(archive.isDictionary()) << c.name;
        const std::optional<QXToolDocument> decoded = QXToolDocument::unarchive(archive);
        EXPECT_EQ(decoded.has_value(), c.valid) << c.name;
        if (decoded) {
            // The comparison is with the edited document itself, so decoding must not tidy values
            // up: the popup value 0.7 and the combine value 2.9 are accepted and come back as 0.7
            // and 2.9, not as the whole numbers they stand for.
            EXPECT_EQ(decoded->document(), d) << c.name;
        }
    }
}

TEST(QXToolState, InitialDocumentAndStarters) {
    const ns::Value initial = QXInitialToolDocument();
    // Compared as a whole, so an extra key in the initial document fails the test too. Its schema
    // is 1, the one that allows neither shared masks nor a layer's "after".
    EXPECT_EQ(initial, ns::Value(ns::Dictionary{{"schema", ns::Value(1)},
                                                {"layers", ns::Value(ns::Array{})},
                                                {"baseMasks", ns::Value(ns::Dictionary{})}}));
    EXPECT_TRUE(QXValidToolDocument(initial));

    const ns::Value skin = QXInitialToolDocument("skin");
    EXPECT_EQ(skin["starterTool"], ns::Value("skin"));
    // A starter document removes the other base tools and keeps its own. The loop below checks
    // that the one kept is missing from the list of 14.
    EXPECT_EQ(skin["removedBase"].count(), 14u);
    for (const ns::Value& t : skin["removedBase"].array()) EXPECT_NE(t.string(), "skin");

    const ns::Value cst = QXInitialToolDocument("cst");
    EXPECT_EQ(cst["removedBase"].count(), 14u);
    // The cst starter keeps the primary base tool, not one that bears its own name.
    for (const ns::Value& t : cst["removedBase"].array()) EXPECT_NE(t.string(), "primary");
    EXPECT_TRUE(QXValidToolDocument(cst));
    // An unknown starter name is not an error: a document still comes back, without a starter.
    EXPECT_FALSE(QXInitialToolDocument("unknown").contains("starterTool"));
}

TEST(QXToolState, NewLayersAndMasks) {
    // An unknown tool name gives an empty value, which callers must test for before using the
    // layer.
    EXPECT_TRUE(QXNewTool("nope").isNil());
    const ns::Value skin = QXNewTool("skin");
    // The dictionary is compared whole: a new skin layer starts with this one value and lists no
    // others.
    EXPECT_EQ(skin["values"], ns::Value(ns::Dictionary{{"skinStrength", ns::Value(0)}}));
    EXPECT_EQ(QXNewTool("primary")["values"], ns::Value(ns::Dictionary{{"cmtoneMapping", ns::Value(0)}}));
    EXPECT_EQ(skin["spiderLinked"], ns::Value(true));
    EXPECT_TRUE(ns::UUID::isValidString(skin["id"].string()));
    // Two calls for the same tool must give different identifiers, since a document refuses an
    // identifier used twice, as the row with a mask id equal to a layer id shows.
    EXPECT_NE(skin["id"], QXNewTool("skin")["id"]);

    // Kinds run from 0 to 5, and the first number beyond them gives an empty value.
    EXPECT_TRUE(QXNewMask(6).isNil());
    for (std::uint32_t kind = 0; kind <= 5; ++kind) {
        const ns::Value mask = QXNewMask(kind);
        EXPECT_TRUE(QXValidToolMask(mask)) << kind;
        const QXMaskParameters p = parametersOf(mask);
        EXPECT_EQ(p.kind, kind);
        // Kind 4 starts with flag bit 1 set, which is the value 2; the other kinds start with no
        // flags.
        EXPECT_EQ(p.flags, kind == 4 ? 2u : 0u);
        // The floats nearest to 1/12 and 1/24. They are compared exactly because they are stored
        // constants, not computed results.
        EXPECT_EQ(p.hueCoreHalfWidth, 0.083333336f);
        EXPECT_EQ(p.hueSoftWidth, 0.041666668f);
        // 96 bytes are four nodes of 24 bytes each. Kinds other than 2 have no nodes, and count()
        // gives 0 for them.
        EXPECT_EQ(mask["nodes"].count(), kind == 2 ? 96u : 0u);
    }
    // The pen square: corners (-0.5, -0.5), (0.5, -0.5), (0.5, 0.5), (-0.5, 0.5), handles on the points.
    const ns::Value pen = QXNewMask(2);
    // Four nodes of six floats. The loop above has established the length of 96 bytes for this
    // kind, so the copy below stays within the data.
    float nodes[24];
    std::memcpy(nodes, pen["nodes"].bytes().data(), sizeof nodes);
    const float expected[24] = {-0.5f, -0.5f, -0.5f, -0.5f, -0.5f, -0.5f, 0.5f,  -0.5f, 0.5f,  -0.5f, 0.5f,  -0.5f,
                                0.5f,  0.5f,  0.5f,  0.5f,  0.5f,  0.5f,  -0.5f, 0.5f,  -0.5f, 0.5f,  -0.5f, 0.5f};
    EXPECT_EQ(0, std::memcmp(nodes, expected, sizeof nodes));
}

TEST(QXToolState, KeyframeTotalIsBounded) {
    // 5 masks of 16384 keys exceed the 65,536 keys of a document; 4 are allowed.
    const QXMaskParameters p = parametersOf(QXNewMask(0));
    ns::Array keys;
    // Times i/600 rise strictly, as the key check demands. The largest is 16383/600, and the list
    // has exactly the 16384 keys one mask may hold.
    for (int i = 0; i < 16384; ++i) keys.push_back(QXMaskKey(ns::Time::make(i, 600), p, false, 1));
    ns::Array shared;
    // The masks can hold the same key list because key times have to rise within one mask, not
    // across masks. 4 times 16384 is 65,536, exactly the total allowed.
    for (int i = 0; i < 4; ++i) shared.push_back(setAt(QXNewMask(0), {"keys"}, ns::Value(keys)));
    // The initial document has schema 1, where shared masks are refused. Without the change to 3
    // the document would fail whatever its number of keys.
    ns::Value d = setAt(setAt(QXInitialToolDocument(), {"schema"}, ns::Value(3)), {"sharedMasks"}, ns::Value(shared));
    EXPECT_TRUE(QXValidToolDocument(d));
    shared.push_back(setAt(QXNewMask(0), {"keys"}, ns::Value(keys)));
    // The fifth mask is valid by itself; with it the document has 81,920 keys, so the sum is what
    // gets refused.
    EXPECT_FALSE(QXValidToolDocument(setAt(d, {"sharedMasks"}, ns::Value(shared))));
    // 16385 keys in one mask are refused by the mask check.
    keys.push_back(QXMaskKey(ns::Time::make(16384, 600), p, false, 1));
    // The added key continues the series in time, so order is kept and the count is the one thing
    // wrong.
    EXPECT_FALSE(QXValidToolMask(setAt(QXNewMask(0), {"keys"}, ns::Value(keys))));
}

TEST(QXToolState, EncodedSizeIsBoundedByTheBinaryWriter) {
    const ns::Value d = fullDocument();
    const std::optional<ns::Bytes> data = QXValidatedToolData(d);
    ASSERT_TRUE(data);
    // The validated data is byte for byte what the plain binary writer gives, so the size limit
    // can be measured with that writer below.
    EXPECT_EQ(*data, *ns::writePropertyList(d, ns::PropertyListFormat::Binary, nullptr));

    // Unknown keys are carried along, and count towards the 24 MiB of the encoding.
    const std::size_t overhead = ns::writePropertyList(setAt(d, {"extra"}, ns::Value::data(ns::Bytes(1))),
                                                       ns::PropertyListFormat::Binary, nullptr)->size() - 1;
    // Wider offsets and lengths of a large list cost a few hundred bytes more.
    const std::size_t fits = QXMaxToolDocumentBytes - overhead - 4096;
    // Payload plus measured overhead comes to one byte over the limit. The wider offsets only add
    // to that, so this size is too large whatever they cost.
    const std::size_t over = QXMaxToolDocumentBytes - overhead + 1;
    for (std::size_t size : {fits, over}) {
        const ns::Value e = setAt(d, {"extra"}, ns::Value::data(ns::Bytes(size)));
        const std::size_t encoded = ns::writePropertyList(e, ns::PropertyListFormat::Binary, nullptr)->size();
        // Compares the verdict with the size really written, so the test does not rest on the
        // overhead estimate.
        EXPECT_EQ(QXValidToolDocument(e), encoded <= QXMaxToolDocumentBytes) << encoded;
    }
    // The loop would also pass if both sizes fell on the same side of the limit. These two lines
    // make sure that one is accepted and one refused.
    EXPECT_TRUE(QXValidToolDocument(setAt(d, {"extra"}, ns::Value::data(ns::Bytes(fits)))));
    EXPECT_FALSE(QXValidToolDocument(setAt(d, {"extra"}, ns::Value::data(ns::Bytes(over)))));
}

TEST(QXToolState, DocumentObjectNormalisesAndRefuses) {
    // A document object made without arguments already holds the initial document, so there is no
    // empty state to handle.
    QXToolDocument doc;
    EXPECT_EQ(doc.document(), QXInitialToolDocument());
    // A real 3.0 comes back as written; the stored form is the read-back of the plist.
    ns::Value d = setAt(fullDocument(), {"levelRotation"}, ns::Value(1.0));
    ASSERT_TRUE(doc.setDocument(d));
    EXPECT_EQ(doc.document(), d);
    // The equality above does not tell 1.0 from an integer 1, so the kind is checked separately.
    EXPECT_TRUE(doc.document()["levelRotation"].isReal());

    const ns::Value before = doc.document();
    EXPECT_FALSE(doc.setDocument(setAt(d, {"schema"}, ns::Value(9))));
    // Identity rather than equality: a refused document must leave the one already held in place,
    // not put an equal copy there.
    EXPECT_TRUE(ns::sameObject(doc.document(), before));

    QXToolDocument other;
    // Interpolation does not blend documents. The first one is kept for any weight tried here,
    // even for 1.0, where a numeric parameter would have reached the other.
    for (double w : {0.0, 0.3, 0.5, 1.0}) EXPECT_EQ(doc.interpolate(other, w).document(), d);

    const std::optional<QXToolDocument> back = QXToolDocument::unarchive(doc.archive());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, doc);
    // Equal objects must have equal hashes, also when one has been through an archive.
    EXPECT_EQ(back->hash(), doc.hash());

    // An archive holding an invalid document yields no object.
    ns::Value archive = setAt(doc.archive(), {"document", "schema"}, ns::Value(0));
    qx::Error error;
    // Schema 0 is put straight into the archive, because setDocument would not let it in. The
    // reason for the refusal has to arrive in the error.
    EXPECT_FALSE(QXToolDocument::unarchive(archive, &error));
    EXPECT_FALSE(error.localizedDescription.empty());
    // An archive of a different class is refused too. No error pointer is passed, which is
    // allowed.
    EXPECT_FALSE(QXToolDocument::unarchive(QXInspectorToken().archive()));
}

TEST(QXToolState, NewEffectParameterHoldsTheInitialDocument) {
    fx::testing::QXDiagnosticManager host;
    ASSERT_TRUE(QXCreateParameters(&host, nullptr));
    // at() throws if the parameter was not created, so a missing parameter fails the test here
    // instead of being read as an empty value.
    const std::optional<QXToolDocument> doc = QXToolDocument::unarchive(host.custom.at(QXToolsParameterID));
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->document(), QXInitialToolDocument());
}

TEST(QXToolState, BinaryPlistReadsInPython) {
    // The stored bytes are a binary property list an outside reader accepts.
    const std::optional<ns::Bytes> data = QXValidatedToolData(fullDocument());
    ASSERT_TRUE(data);
    const qxtest::TemporaryFolder folder("qx-tools");
    ASSERT_FALSE(folder.path().empty());
    const std::string path = folder.file("tools.bplist");
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(data->data(), 1, data->size(), f);
    // The file is closed before Python starts, so that the buffered bytes are on disk when it
    // reads them.
    std::fclose(f);
    const std::string command = "python3 -c \"import plistlib,sys; d=plistlib.load(open('" + path +
                                "','rb')); print(d['schema'], len(d['layers']), len(d['sharedMasks']), "
                                "len(d['layers'][0]['masks']))\"";
    FILE* p = popen(command.c_str(), "r");
    ASSERT_TRUE(p);
    char line[128] = {};
    // If Python is missing or cannot load the file, nothing arrives on its standard output, fgets
    // returns null and the test stops here.
    ASSERT_TRUE(std::fgets(line, sizeof line, p));
    pclose(p);
    // In the order of the print call: schema 3, two layers, two shared masks and two entries in
    // the first layer's mask list, where a reference counts as an entry.
    EXPECT_STREQ(line, "3 2 2 2\n");
}

namespace {

// The document that Python's property-list writer makes from the stored format.
std::optional<ns::Value> pythonDocument(bool broken) {
    // Runs the fixture script, reads the file it wrote and parses it. The result is empty if the
    // script fails, the file cannot be opened or the bytes do not parse. Validity is not judged
    // here, so that the broken variant can be handed on as well.
    const qxtest::TemporaryFolder folder("qx-tools");
    const std::string path = folder.file(broken ? "broken.bplist" : "python.bplist");
    const std::string command = std::string("python3 '") + QX_TEST_FIXTURES + "/tools/make_document.py' '" + path +
                                "'" + (broken ? " broken" : "");
    if (std::system(command.c_str()) != 0) return std::nullopt;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return std::nullopt;
    ns::Bytes bytes;
    std::uint8_t buffer[4096];
    // Appends just the bytes of each read, since the last block is usually shorter than the
    // buffer; a read of 0 ends the loop.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(f);
    return ns::readPropertyList(bytes, nullptr);
}

}  // namespace

TEST(QXToolState, DocumentWrittenByAnOutsideWriter) {
    const std::optional<ns::Value> d = pythonDocument(false);
    ASSERT_TRUE(d);
    // The document comes from Python's writer and not from this code's own, so the reader and the
    // validator are tested without relying on ns::writePropertyList.
    ASSERT_TRUE(QXValidToolDocument(*d));
    QXToolDocument doc;
    ASSERT_TRUE(doc.setDocument(*d));
    // The validator gives "carried" no meaning, yet setDocument must keep it, or data of an
    // unknown key would be lost on the next save.
    EXPECT_EQ(doc.document()["carried"], (*d)["carried"]);
    EXPECT_EQ(QXMasksForTool(doc.document(), "A1B2C3D4-0000-4000-8000-000000000001")[0]["id"],
              ns::Value("A1B2C3D4-0000-4000-8000-000000000002"));
    // Halfway between the stamp's keys: centre halfway, width scaled by the mixed target scale.
    const ns::Value stamp = doc.document()["sharedMasks"][1];
    // 300/600 is half a second.
    const QXMaskParameters p = QXMaskAtTime(stamp, ns::Time::make(300, 600));
    EXPECT_FLOAT_EQ(p.centerX, 0.5f);
    EXPECT_FLOAT_EQ(p.width, 0.75f);

    const std::optional<ns::Value> broken = pythonDocument(true);
    // The broken file must still parse as a property list. Only then does the refusal below come
    // from the validator and not from the reader.
    ASSERT_TRUE(broken);
    EXPECT_FALSE(QXValidToolDocument(*broken));
}

// Reads of an unchanged document cost no validation: the archive the host holds is
// recognised by identity, or by content when the host hands out a copy. A new
// archive is validated once, on its first read.
TEST(QXToolState, ReadsOfAnUnchangedDocumentDoNotValidateAgain) {
    // The cache outlives a single test. An archive left over from an earlier one would be
    // recognised, and the counts below would come out too low.
    qx::tools::clearDocumentCache();
    fx::testing::QXDiagnosticManager host;
    ASSERT_TRUE(QXCreateParameters(&host, nullptr));
    const ns::Time t = ns::Time::zero();
    const ns::Value d = fullDocument();
    // Reads the parameter several times, checks the document each time and returns by how much the
    // validation counter rose. It works with the difference because the counter keeps running
    // across tests.
    auto validationsOf = [&](int reads, const ns::Value& expected) {
        const std::uint64_t before = qx::tools::validationCount();
        for (int i = 0; i < reads; ++i) EXPECT_EQ(QXReadTools(&host, t).document(), expected);
        return qx::tools::validationCount() - before;
    };

    ASSERT_TRUE(QXWriteTools(&host, d, t));
    EXPECT_EQ(validationsOf(10, d), 0u);  // the written archive is known already
    // Set directly in the host, past QXWriteTools, so this archive is a different object with the
    // same content, as when a host hands out a copy.
    host.custom[QXToolsParameterID] = storedArchive(d);
    EXPECT_EQ(validationsOf(10, d), 0u);  // an equal copy, found by content

    const ns::Value changed = setAt(d, {"levelRotation"}, ns::Value(1));
    host.custom[QXToolsParameterID] = storedArchive(changed);
    // Ten reads and one validation: the first read decodes, the other nine find the result in the
    // cache.
    EXPECT_EQ(validationsOf(10, changed), 1u);
    // Equal by value but not by kind: 1.0 is decoded anew and keeps its kind.
    host.custom[QXToolsParameterID] = storedArchive(setAt(d, {"levelRotation"}, ns::Value(1.0)));
    // The expected document holds the integer 1 and the one read holds 1.0; they compare equal.
    // The single validation shows that the cache did not take one for the other, and the next line
    // shows that the real was kept.
    EXPECT_EQ(validationsOf(3, changed), 1u);
    EXPECT_TRUE(QXReadTools(&host, t).document()["levelRotation"].isReal());

    // An archive that does not decode is remembered too, with its reason.
    const ns::Value invalid = storedArchive(setAt(d, {"schema"}, ns::Value(9)));
    host.custom[QXToolsParameterID] = invalid;
    // An archive that does not decode reads as the initial document. Five reads cost one
    // validation, so a refusal is cached like a success.
    EXPECT_EQ(validationsOf(5, QXInitialToolDocument()), 1u);
    qx::Error error;
    EXPECT_FALSE(QXToolDocument::unarchive(invalid, &error));
    // The archive was refused during the reads above, and the caller still gets the error code
    // when the refusal comes from the cache.
    EXPECT_EQ(error.code, ns::kCoderReadCorruptError);
}

// The cache holds a bounded number of archives and, past the most recent one, a
// bounded estimate of their memory; the least recently read go first.
TEST(QXToolState, DocumentCacheIsBounded) {
    qx::tools::clearDocumentCache();
    std::vector<ns::Value> archives;
    // The loop includes its upper end, so there is one archive more than the cache has room for.
    // The number under "carried" makes their contents differ, otherwise they would be found as
    // copies of one another.
    for (std::size_t i = 0; i <= qx::tools::kDocumentCacheEntries; ++i)
        archives.push_back(storedArchive(setAt(QXInitialToolDocument(), {"carried"}, ns::Value(long(i)))));
    // Read from first to last, so the first archive is the least recently read when the last one
    // needs its place.
    for (const ns::Value& a : archives) ASSERT_TRUE(QXToolDocument::unarchive(a));
    EXPECT_EQ(qx::tools::documentCacheUsage().entries, qx::tools::kDocumentCacheEntries);
    std::uint64_t before = qx::tools::validationCount();
    ASSERT_TRUE(QXToolDocument::unarchive(archives.back()));
    EXPECT_EQ(qx::tools::validationCount() - before, 0u);
    ASSERT_TRUE(QXToolDocument::unarchive(archives.front()));  // evicted first
    // Counted from the same starting point as the check two lines up, where the newest archive
    // added nothing. The one validation therefore belongs to the evicted archive.
    EXPECT_EQ(qx::tools::validationCount() - before, 1u);

    // Three archives of 40 MiB each (refused, as too large, but remembered): the
    // oldest leaves so that the others stay within the budget.
    qx::tools::clearDocumentCache();
    // 40 MiB is above the 24 MiB a document may have, so these archives are refused whatever else
    // they hold.
    const std::size_t large = std::size_t(40) << 20;
    std::vector<ns::Value> big;
    for (int i = 0; i < 3; ++i) {
        ns::Value doc = setAt(QXInitialToolDocument(), {"schema"}, ns::Value(9 + i));
        // The document is put into the archive of a default object, because setDocument would
        // refuse it. The schemas 9, 10 and 11 keep the three archives from being equal in content.
        big.push_back(setAt(QXToolDocument().archive(), {"document"}, setAt(doc, {"extra"}, ns::Value::data(ns::Bytes(large)))));
        EXPECT_FALSE(QXToolDocument::unarchive(big.back()));
    }
    const qx::tools::DocumentCacheUsage usage = qx::tools::documentCacheUsage();
    EXPECT_EQ(usage.entries, 2u);
    // The most recent archive does not count against the budget, so the total may exceed it by one
    // large archive. The 4096 bytes leave room for the small parts around the payload.
    EXPECT_LE(usage.bytes, qx::tools::kDocumentCacheBytes + large + 4096);
    before = qx::tools::validationCount();
    // The two that stayed are read first. Reading big[0] before them would bring it back into the
    // cache and push out one of them, and the count of 0 would no longer hold.
    EXPECT_FALSE(QXToolDocument::unarchive(big[2]));
    EXPECT_FALSE(QXToolDocument::unarchive(big[1]));
    EXPECT_EQ(qx::tools::validationCount() - before, 0u);
    EXPECT_FALSE(QXToolDocument::unarchive(big[0]));
    // Just the archive that had left is validated again.
    EXPECT_EQ(qx::tools::validationCount() - before, 1u);
    // Lets go of the large archives, so that they do not hold memory during later tests.
    qx::tools::clearDocumentCache();
}

// Render threads read while the main thread writes: every read gives one of the
// documents written, whole.
TEST(QXToolState, ConcurrentReadsSeeWholeDocuments) {
    qx::tools::clearDocumentCache();
    fx::testing::QXDiagnosticManager host;
    ASSERT_TRUE(QXCreateParameters(&host, nullptr));
    const ns::Value a = fullDocument();
    // Differs from the first document in levelRotation alone. A read that mixed parts of both, or
    // fell back to the initial document, would be counted as wrong.
    const ns::Value b = setAt(fullDocument(), {"levelRotation"}, ns::Value(0.5));
    // Written before the readers start. Otherwise they could correctly read the initial document,
    // which equals neither a nor b, and count it as wrong.
    ASSERT_TRUE(QXWriteTools(&host, a, ns::Time::zero()));
    std::atomic<bool> done{false};
    // Readers just count their mismatches; the check is made on the main thread once they have
    // finished.
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r)
        readers.emplace_back([&] {
            while (!done.load()) {
                const ns::Value read = QXReadTools(&host, ns::Time::zero()).document();
                // The document is read once and compared twice. Reading again for the second
                // comparison could return a newer document and compare two different states.
                if (!(read == a) && !(read == b)) ++wrong;
            }
        });
    // In steps of four: write b, copy of a, write a, copy of b. Both documents thus arrive in both
    // ways, and the content changes on every second step.
    for (int i = 0; i < 200; ++i) {
        // Alternate between writes (known archives) and copies (found by content).
        if (i % 2)
            host.setCustomParameterValue(storedArchive(i % 4 == 1 ? a : b), QXToolsParameterID, ns::Time::zero());
        else
            ASSERT_TRUE(QXWriteTools(&host, i % 4 ? a : b, ns::Time::zero()));
    }
    done = true;
    // Joined before the count is read, so that the last reads are included.
    for (std::thread& r : readers) r.join();
    EXPECT_EQ(wrong.load(), 0);
    // The limit on entries must also hold after reads and writes from several threads at once.
    EXPECT_LE(qx::tools::documentCacheUsage().entries, qx::tools::kDocumentCacheEntries);
}

}  // namespace qx_tool_state_test
