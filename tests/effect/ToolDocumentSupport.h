// SPDX-License-Identifier: Apache-2.0
// Builders shared by the tool-document tests: nested edits of property-list values
// and a valid schema-3 document holding every kind of node, mask and link.
#pragma once

#include <string>
#include <vector>

#include "effect/QXToolState.h"
#include "foundation/NSValue.h"
#include "foundation/NSValuePath.h"

namespace tooltest {

using Step = ns::PathStep;

// The value with the element at `path` replaced (removed when `value` is nil).
inline ns::Value setAt(const ns::Value& root, const std::vector<Step>& path, const ns::Value& value) {
    return ns::replacingValue(root, path, value);
}

inline ns::Value withParameters(const ns::Value& mask, const QXMaskParameters& p) {
    return setAt(mask, {"parameters"}, QXMaskParametersData(p));
}

inline QXMaskParameters parametersOf(const ns::Value& mask) { return *QXMaskParametersFromData(mask["parameters"]); }

inline ns::Value seconds(const QXMaskParameters& p, double s, bool manual = true) {
    return QXMaskKey(ns::Time::makeWithSeconds(s, 600), p, manual, 1);
}

// Fixed identifiers, so that failures are readable.
inline const std::string kLayerA = "AAAAAAAA-0000-4000-8000-000000000001";
inline const std::string kLayerB = "AAAAAAAA-0000-4000-8000-000000000002";
inline const std::string kBaseMask = "BBBBBBBB-0000-4000-8000-000000000001";
inline const std::string kLayerMask = "BBBBBBBB-0000-4000-8000-000000000002";
inline const std::string kShared = "CCCCCCCC-0000-4000-8000-000000000001";
inline const std::string kStamp = "CCCCCCCC-0000-4000-8000-000000000002";

inline ns::Value maskWithID(std::uint32_t kind, const std::string& id) { return setAt(QXNewMask(kind), {"id"}, ns::Value(id)); }

inline ns::Value cloneStamp(const std::string& id) {
    ns::Value stamp = maskWithID(QXMaskKindEllipse, id);
    stamp = setAt(stamp, {"stampSource"}, ns::Value(ns::Array{0.1, 0.2, 0.3, 0.4}));
    return setAt(stamp, {"stampSamplingScale"}, ns::Value(ns::Array{1.0, 1.0}));
}

// Schema 3: layer A (primary) after "base:look", layer B (curve) after A; a pen mask
// on "base:hsl"; layer A holds a rectangle mask and a reference to shared mask S; a
// clone stamp among the shared masks.
inline ns::Value fullDocument() {
    ns::Value a = setAt(QXNewTool("primary"), {"id"}, ns::Value(kLayerA));
    a = setAt(a, {"after"}, ns::Value("base:look"));
    a = setAt(a, {"masks"},
              ns::Value(ns::Array{maskWithID(QXMaskKindRectangle, kLayerMask),
                                  ns::Value(ns::Dictionary{{"sharedID", ns::Value(kShared)}})}));
    ns::Value b = setAt(QXNewTool("curve"), {"id"}, ns::Value(kLayerB));
    b = setAt(b, {"after"}, ns::Value(kLayerA));
    ns::Value d = QXInitialToolDocument();
    d = setAt(d, {"schema"}, ns::Value(3));
    d = setAt(d, {"layers"}, ns::Value(ns::Array{a, b}));
    d = setAt(d, {"baseMasks", "hsl"}, ns::Value(ns::Array{maskWithID(QXMaskKindPen, kBaseMask)}));
    d = setAt(d, {"sharedMasks"}, ns::Value(ns::Array{maskWithID(QXMaskKindHSL, kShared), cloneStamp(kStamp)}));
    return d;
}

}  // namespace tooltest
